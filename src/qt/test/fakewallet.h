/*
 * Answers the wallet interface from public members, with no keys, file or chain behind it. Readers
 * hand out copies of those members, while the encryption, address-book and payment-request calls
 * change them, so an edit shows up in the next read. Address-book edits first draw on a shared
 * write budget and then raise the book signal, through which a subscribed model hears of them.
 * Subscriptions go through the handle* methods, which connect callbacks to signals kept in a
 * separately owned struct. Calls with no state behind them give a fixed answer. Apart from the
 * atomic busy switch the data members have no locking, so a test must not change them while
 * another thread reads them.
 */
#ifndef HALMIRET_QT_TEST_FAKEWALLET_H
#define HALMIRET_QT_TEST_FAKEWALLET_H

// An in-memory wallet for the interface's tests: transactions with their statuses, balances, an
// address book, stored payment requests and the encryption state, all plain members the test
// sets. A switch makes the two try-readers report a busy wallet lock, and the raise* helpers fire
// the notifications from whatever thread calls them, as the wallet's own threads do. Calls the
// tests watch are counted.

#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <script/key_io.h>

#include <boost/signals2/signal.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class FakeWallet : public interfaces::Wallet
{
public:
    // What the tests set.
    std::map<uint256, interfaces::WalletTx> m_txs;
    // Kept apart from m_txs: a transaction listed there but absent here has a record, yet
    // tryGetTxStatus fails for it.
    std::map<uint256, interfaces::WalletTxStatus> m_statuses;
    interfaces::WalletBalances m_balances;
    // Goes out together with the balances in tryComputeBalances; computeBalances does not report
    // it.
    uint256 m_last_block;
    // Atomic, so one thread may flip it while another polls. Only tryGetTxStatus and
    // tryComputeBalances look at it; the plain readers answer even when it is set.
    std::atomic<bool> m_busy{false};
    std::vector<interfaces::WalletAddress> m_addresses;
    /** Address-book edits raise the wallet's notification, as the wallet does. */
    bool m_notify_book_edits{true};
    /** How many more address-book writes the file takes before every one fails and changes
     *  nothing, as on a disk that fills; negative: no end. */
    int m_book_writes_left{-1};
    /** (address text, id) to value, in that order. */
    std::map<std::pair<std::string, std::string>, std::string> m_requests;
    // When false, setReceiveRequest refuses before it touches m_requests.
    bool m_store_ok{true};
    // Results for newReceiveDestination, used up from the front, one per call. An entry may itself
    // be an error, which is then handed to the caller as it is; an empty queue gives an error too.
    std::deque<util::Result<CTxDestination>> m_new_destinations;
    bool m_encrypted{false};
    // Has a meaning only together with m_encrypted: isWalletLocked needs both to be true.
    bool m_locked{false};
    bool m_private_keys_disabled{false};
    bool m_watch_only{false};
    SecureString m_passphrase;
    /** When set, a passphrase change with the right old passphrase fails with this write error. */
    std::string m_change_write_error;
    // Address texts that hasAddressUsage reports as used; the match is on the exact string.
    std::vector<std::string> m_used_addresses;
    /** Runs inside listTransactionRecords, as if the wallet changed during the table's load. */
    std::function<void()> m_on_list;

    // What the tests read.
    int m_status_reads{0};
    // Counts successful reads only, as m_status_reads does: a call turned away by m_busy leaves it
    // alone.
    int m_balance_reads{0};
    // Counts lookups that find nothing as well.
    int m_book_lookups{0};
    // Counts attempts, including those the write budget refuses and those made by
    // newReceiveDestination and moveAddressBookEntry.
    int m_set_book_calls{0};
    // Counts each relock call, even on an unencrypted wallet where the call returns false.
    int m_relocks{0};

    /** The notification signals; shared, so a test thread may keep raising them after the
     *  wallet went with its model. */
    struct Signals {
        boost::signals2::signal<void()> unload;
        boost::signals2::signal<void(const std::string&, int)> progress;
        boost::signals2::signal<void()> status;
        // Arguments in order: destination, label, whether the purpose is RECEIVE, purpose, kind of
        // change. A deletion passes an empty label and false.
        boost::signals2::signal<void(const CTxDestination&, const std::string&, bool, wallet::AddressPurpose, ChangeType)> book;
        boost::signals2::signal<void(const uint256&, ChangeType)> tx_changed;
        boost::signals2::signal<void(bool)> watch_only_changed;
        boost::signals2::signal<void()> can_get_addresses;
    };
    // Must stay declared above the references below, which are bound to its contents during
    // construction in declaration order. A thread that outlives the wallet has to hold its own
    // copy of this pointer.
    std::shared_ptr<Signals> m_signals{std::make_shared<Signals>()};
    // Shorthand for the signals. These references keep nothing alive and cannot be rebound, so
    // pointing m_signals at another struct would leave them on the old one.
    decltype(Signals::unload)& m_unload{m_signals->unload};
    decltype(Signals::progress)& m_progress{m_signals->progress};
    decltype(Signals::status)& m_status{m_signals->status};
    decltype(Signals::book)& m_book{m_signals->book};
    decltype(Signals::tx_changed)& m_tx_changed{m_signals->tx_changed};
    decltype(Signals::watch_only_changed)& m_watch_only_changed{m_signals->watch_only_changed};
    decltype(Signals::can_get_addresses)& m_can_get_addresses{m_signals->can_get_addresses};

    // Leaves the wallet locked, so unlockWithPassphrase has to follow before it counts as open. No
    // status signal is raised here or by the lock calls below; a test that wants a model to react
    // fires m_status itself.
    util::Result<void> encryptWithPassphrase(const SecureString& passphrase) override
    {
        m_encrypted = true;
        m_locked = true;
        m_passphrase = passphrase;
        return {};
    }
    bool isEncrypted() override { return m_encrypted; }
    bool relock() override
    {
        ++m_relocks;
        // Without encryption there is nothing to lock. An encrypted wallet that is locked already
        // still returns true.
        if (!m_encrypted) return false;
        m_locked = true;
        return true;
    }
    bool unlockWithPassphrase(const SecureString& passphrase) override
    {
        if (!m_encrypted || passphrase != m_passphrase) return false;
        m_locked = false;
        return true;
    }
    bool isWalletLocked() override { return m_encrypted && m_locked; }
    // Has three outcomes: false for a wrong old passphrase, an error for a failed write, true for
    // success. The passphrase is checked first, so m_change_write_error shows only when the old
    // one is right, and the stored passphrase is then unchanged. The lock state is not touched.
    util::Result<bool> changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase) override
    {
        if (old_passphrase != m_passphrase) return false;
        if (!m_change_write_error.empty()) return util::Error{Untranslated(m_change_write_error)};
        m_passphrase = new_passphrase;
        return true;
    }
    void requestRescanAbort() override {}
    bool canWriteDumpBackup() override { return true; }
    bool backupToFile(const std::string&, int, bilingual_str&) override { return false; }
    std::string walletName() override { return "fake"; }
    util::Result<CTxDestination> newReceiveDestination(OutputType, const std::string& label) override
    {
        if (m_new_destinations.empty()) return util::Error{Untranslated("no destination")};
        // Moved out before the pop, which destroys the queue's element.
        auto result{std::move(m_new_destinations.front())};
        m_new_destinations.pop_front();
        // Only a real destination enters the book. The outcome of the book write is not passed on:
        // with m_book_writes_left at 0 the caller still receives the destination, but no entry is
        // added and no notification goes out.
        if (result) setAddressBookEntry(*result, label, wallet::AddressPurpose::RECEIVE);
        return result;
    }
    bool pubKeyFromScript(const CScript&, const CKeyID&, CPubKey&) override { return false; }
    SigningResult signMessageWithKey(MessageSignatureFormat, const std::string&, const CTxDestination&, std::string&) override
    {
        return SigningResult::KEY_NOT_AVAILABLE;
    }
    bool isMineDestination(const CTxDestination&) override { return false; }
    bool hasWatchOnlyScripts() override { return m_watch_only; }
    // Inserts or updates, keyed by destination, so a repeated call relabels the entry instead of
    // adding a second one.
    bool setAddressBookEntry(const CTxDestination& dest, const std::string& label, wallet::AddressPurpose purpose) override
    {
        // Counted ahead of the budget check, so that refused writes are seen too.
        ++m_set_book_calls;
        if (!TakeBookWrite()) return false;
        ChangeType change{CT_NEW};
        auto it{FindAddress(dest)};
        if (it != m_addresses.end()) {
            it->label = label;
            it->purpose = purpose;
            change = CT_UPDATED;
        } else {
            // Ownership follows from the purpose: a RECEIVE entry becomes spendable, any other
            // purpose is not ours.
            m_addresses.emplace_back(dest, purpose == wallet::AddressPurpose::RECEIVE ? wallet::ISMINE_SPENDABLE : wallet::ISMINE_NO,
                                     purpose, label);
        }
        // Raised after the list has changed, because slots run inside this call and may read the
        // book back.
        if (m_notify_book_edits) m_book(dest, label, purpose == wallet::AddressPurpose::RECEIVE, purpose, change);
        return true;
    }
    bool deleteAddressBookEntry(const CTxDestination& dest) override
    {
        // The budget is charged before the search, so deleting an unknown address uses up a write
        // as well.
        if (!TakeBookWrite()) return false;
        auto it{FindAddress(dest)};
        if (it == m_addresses.end()) return false;
        // Copied out because the erase invalidates the iterator, and the notification still needs
        // the purpose.
        const auto purpose{it->purpose};
        m_addresses.erase(it);
        if (m_notify_book_edits) m_book(dest, "", false, purpose, CT_DELETED);
        return true;
    }
    // Charges one write to the budget. Starting from 2, two calls succeed and leave 1 and then 0,
    // and the third returns false. A negative budget is never counted down, so it does not run
    // out.
    bool TakeBookWrite()
    {
        if (m_book_writes_left == 0) return false;
        if (m_book_writes_left > 0) --m_book_writes_left;
        return true;
    }
    bool moveAddressBookEntry(const CTxDestination& from, const CTxDestination& to, const std::string& label,
                              wallet::AddressPurpose purpose) override
    {
        // One write, as the wallet's: all of it or nothing.
        if (FindAddress(from) == m_addresses.end() || !TakeBookWrite()) return false;
        // The move has been charged once by now, so the budget is lifted while the two inner edits
        // run. With 1 left, the charge makes it 0; without the lift the delete would be refused.
        // Subscribers see two notifications, a deletion of the old address and then a new or
        // updated entry for the other.
        const int left{std::exchange(m_book_writes_left, -1)};
        const bool moved{deleteAddressBookEntry(from) && setAddressBookEntry(to, label, purpose)};
        // Puts back what remained after the single charge, 0 in that example; otherwise later
        // writes would be unlimited.
        m_book_writes_left = left;
        return moved;
    }
    // Each output pointer may be null when the caller does not want that field. On a miss none of
    // them is written.
    bool lookupAddressBookEntry(const CTxDestination& dest, std::string* label, wallet::isminetype* is_mine,
                                wallet::AddressPurpose* purpose) override
    {
        ++m_book_lookups;
        auto it{FindAddress(dest)};
        if (it == m_addresses.end()) return false;
        if (label) *label = it->label;
        if (is_mine) *is_mine = it->is_mine;
        if (purpose) *purpose = it->purpose;
        return true;
    }
    std::vector<interfaces::WalletAddress> getAddresses() override { return m_addresses; }
    // Returns the values without their keys, in map order: by address text, then by id compared as
    // text, so id "10" comes before id "2".
    std::vector<std::string> listReceiveRequests() override
    {
        std::vector<std::string> values;
        for (const auto& [key, value] : m_requests) values.push_back(value);
        return values;
    }
    bool setReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) override
    {
        if (!m_store_ok) return false;
        const std::pair<std::string, std::string> key{DestinationToAddress(dest), id};
        // An empty value means removal. Removing a request that is not there still counts as
        // success.
        if (value.empty()) {
            m_requests.erase(key);
        } else {
            m_requests[key] = value;
        }
        return true;
    }
    util::Result<void> showAddressOnSigner(const CTxDestination&) override { return {}; }
    // True as soon as one of the given addresses is in m_used_addresses; an empty list gives
    // false.
    bool hasAddressUsage(const std::vector<std::string>& addresses) override
    {
        for (const auto& address : addresses) {
            for (const auto& used : m_used_addresses) {
                if (address == used) return true;
            }
        }
        return false;
    }
    bool findAddressUsage(const std::vector<std::string>&,
                          std::function<void(const std::string&, const interfaces::WalletTx&, uint32_t)>) override
    {
        return false;
    }
    bool lockOutput(const COutPoint&, bool) override { return false; }
    bool unlockOutput(const COutPoint&) override { return false; }
    bool isOutputLocked(const COutPoint&) override { return false; }
    void listLockedOutputs(std::vector<COutPoint>&) override {}
    util::Result<CTransactionRef> buildTransaction(const std::vector<wallet::CRecipient>&, const wallet::CCoinControl&, bool,
                                                   int&, CAmount&) override
    {
        return util::Error{Untranslated("not built")};
    }
    // Reports success but records nothing: m_txs stays as it was and no transaction signal is
    // raised.
    util::Result<void> commitBuiltTransaction(CTransactionRef, interfaces::WalletValueMap,
                                              interfaces::WalletOrderForm) override
    {
        return {};
    }
    bool canAbandonTransaction(const uint256&) override { return false; }
    bool abandonTransaction(const uint256&) override { return false; }
    bool canBumpFee(const uint256&) override { return false; }
    bool createFeeBump(const uint256&, const wallet::CCoinControl&, std::vector<bilingual_str>&, CAmount&, CAmount&,
                       CMutableTransaction&) override
    {
        return false;
    }
    bool signFeeBump(CMutableTransaction&) override { return false; }
    bool commitFeeBump(const uint256&, CMutableTransaction&&, std::vector<bilingual_str>&, uint256&) override { return false; }
    CTransactionRef findTransaction(const uint256& txid) override
    {
        auto it{m_txs.find(txid)};
        return it == m_txs.end() ? nullptr : it->second.tx;
    }
    // An unknown id gives a default-constructed record, where findTransaction gives a null
    // pointer.
    interfaces::WalletTx getTransactionRecord(const uint256& txid) override
    {
        auto it{m_txs.find(txid)};
        return it == m_txs.end() ? interfaces::WalletTx{} : it->second;
    }
    std::set<interfaces::WalletTx> listTransactionRecords() override
    {
        // Runs before the copying starts, so what the hook adds to or removes from m_txs is
        // reflected in the returned set, and the loop's iterators are not disturbed.
        if (m_on_list) m_on_list();
        std::set<interfaces::WalletTx> records;
        for (const auto& [txid, wtx] : m_txs) records.insert(wtx);
        return records;
    }
    // Fails both for a busy lock and for an id without a status, and the caller cannot tell which.
    // On failure the outputs keep their values and the read is not counted.
    bool tryGetTxStatus(const uint256& txid, interfaces::WalletTxStatus& tx_status, int& num_blocks, int64_t& block_time) override
    {
        if (m_busy) return false;
        auto it{m_statuses.find(txid)};
        if (it == m_statuses.end()) return false;
        ++m_status_reads;
        tx_status = it->second;
        num_blocks = 0;
        block_time = 0;
        return true;
    }
    // Fills in none of its output arguments; they keep what the caller put there.
    interfaces::WalletTx getTransactionDetails(const uint256& txid, interfaces::WalletTxStatus&, interfaces::WalletOrderForm&,
                                               bool&, int&) override
    {
        return getTransactionRecord(txid);
    }
    std::optional<common::PSBTError> fillPsbt(int, bool, bool, size_t*, PartiallySignedTransaction&, bool&) override
    {
        return common::PSBTError::SIGNER_NOT_FOUND;
    }
    interfaces::WalletBalances computeBalances() override { return m_balances; }
    // While busy, returns false and leaves both outputs alone, so a poller keeps its previous
    // balances and tries again later.
    bool tryComputeBalances(interfaces::WalletBalances& balances, uint256& block_hash) override
    {
        if (m_busy) return false;
        ++m_balance_reads;
        balances = m_balances;
        block_hash = m_last_block;
        return true;
    }
    CAmount getSpendableBalance() override { return m_balances.trusted; }
    CAmount availableBalanceFor(const wallet::CCoinControl&) override { return 0; }
    wallet::isminetype isMineInput(const CTxIn&) override { return wallet::ISMINE_NO; }
    wallet::isminetype isMineOutput(const CTxOut&) override { return wallet::ISMINE_NO; }
    CAmount getInputDebit(const CTxIn&, wallet::isminetype) override { return 0; }
    CAmount getOutputCredit(const CTxOut&, wallet::isminetype) override { return 0; }
    CoinsList listCoinsByAddress() override { return {}; }
    // One default entry per requested outpoint, so results line up with the request by index:
    // three outpoints give three entries.
    std::vector<interfaces::WalletTxOut> getCoinsForOutpoints(const std::vector<COutPoint>& outputs) override
    {
        return std::vector<interfaces::WalletTxOut>(outputs.size());
    }
    CAmount requiredFee(unsigned int) override { return 0; }
    CAmount minimumFee(unsigned int, const wallet::CCoinControl&, int*, FeeReason*) override { return 0; }
    unsigned int confirmTarget() override { return 6; }
    bool usesHdDerivation() override { return true; }
    // Fixed, whatever m_new_destinations holds: an empty queue shows only as an error from
    // newReceiveDestination.
    bool canProduceAddresses() override { return true; }
    bool privateKeysDisabled() override { return m_private_keys_disabled; }
    bool canProduceBech32m() override { return true; }
    bool hasExternalSigner() override { return false; }
    OutputType defaultAddressType() override { return OutputType::MLDSA87; }
    bool canProduceAddressType(OutputType) override { return true; }
    CAmount defaultMaxTxFee() override { return 10'000'000; }
    // Raises no unload signal; a test fires m_unload to play a wallet going away.
    bool unloadWallet() override { return false; }
    bool isLegacyWallet() override { return false; }
    // As in the other handle* methods, the returned handler controls the connection, so the
    // subscriber has to keep it for as long as it wants callbacks.
    std::unique_ptr<interfaces::Handler> handleUnload(std::function<void()> fn) override
    {
        return interfaces::MakeSignalHandler(m_unload.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleShowProgress(std::function<void(const std::string&, int)> fn) override
    {
        return interfaces::MakeSignalHandler(m_progress.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleStatusChanged(std::function<void()> fn) override
    {
        return interfaces::MakeSignalHandler(m_status.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(
        std::function<void(const CTxDestination&, const std::string&, bool, wallet::AddressPurpose, ChangeType)> fn) override
    {
        return interfaces::MakeSignalHandler(m_book.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleTransactionChanged(std::function<void(const uint256&, ChangeType)> fn) override
    {
        return interfaces::MakeSignalHandler(m_tx_changed.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleWatchOnlyChanged(std::function<void(bool)> fn) override
    {
        return interfaces::MakeSignalHandler(m_watch_only_changed.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleCanGetAddressesChanged(std::function<void()> fn) override
    {
        return interfaces::MakeSignalHandler(m_can_get_addresses.connect(fn));
    }
    wallet::CWallet* walletObject() override { return nullptr; }

private:
    // Linear search that returns end() when nothing matches. The iterator must not be used after
    // an insertion into or erasure from m_addresses.
    std::vector<interfaces::WalletAddress>::iterator FindAddress(const CTxDestination& dest)
    {
        return std::find_if(m_addresses.begin(), m_addresses.end(), [&](const auto& entry) { return entry.dest == dest; });
    }
};

#endif

#ifndef HALMIRET_INTERFACES_WALLET_H
#define HALMIRET_INTERFACES_WALLET_H

// The wallet interfaces: the graphical interface's only road to the wallets, and the chain client
// that loads, starts, flushes and stops them with the node.
//
// `Wallet` stands for one loaded wallet. It keeps the wallet alive while it exists, runs every
// operation synchronously on the caller's thread and hands out plain records (below) instead of
// the wallet's own. Each operation's comment says what it does with the wallet lock:
//   [held] takes the wallet lock for its whole run (the lock is re-entrant);
//   [try]  tries to take it and returns false at once, outputs untouched, when another thread
//          holds it: the interface's periodic polling uses only these, so it never waits behind a
//          rescan or a transaction creation;
//   no mark: takes no lock of its own; the wallet code it calls locks where it needs to.
// The handle* registrations connect a copy of the callback to one of the wallet's notification
// signals and never call it while registering. Callbacks run on the thread that raises the
// notification, often one holding the wallet lock: they must not touch a widget and must not
// wait for anything that needs the wallet lock. Destroying the returned Handler ends the
// registration; destroying the Wallet does not end registrations still held.
//
// `WalletLoader` creates, loads, restores and migrates wallets, lists the wallet directory and
// the loaded wallets, tells subscribers about every wallet loaded later, and registers the
// wallet's RPC commands with the node. There is one per process.
//
// Wallet types appear here only where a record or an argument carries them by value; the
// wallet's objects (CWallet, CCoinControl, the context) stay opaque.

#include <common/change_type.h>
#include <common/messages.h>
#include <common/signmessage.h>
#include <interfaces/chain.h>
#include <primitives/transaction.h>
#include <script/addresstype.h>
#include <script/outputtype.h>
#include <script/script.h>
#include <util/amount.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/secure.h>
#include <util/translation.h>
#include <util/uint256.h>
#include <wallet/addressbook.h>
#include <wallet/ismine.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class ArgsManager;
class CKeyID;
class CPubKey;
class CRPCCommand;
class CScheduler;
struct PartiallySignedTransaction;
namespace wallet {
class CCoinControl;
class CWallet;
struct CRecipient;
struct WalletContext;
} // namespace wallet

namespace interfaces {

class Handler;
struct WalletAddress;
struct WalletBalances;
struct WalletTx;
struct WalletTxOut;
struct WalletTxStatus;
using WalletOrderForm = std::vector<std::pair<std::string, std::string>>;
using WalletValueMap = std::map<std::string, std::string>;

class Wallet
{
public:
    virtual ~Wallet() = default;

    /** Encrypts an unencrypted wallet for the first time. An error when the wallet is encrypted
     *  already, or when the file did not take the encryption (naming the file and the system's
     *  reason), which leaves the wallet unencrypted, as the file holds it. */
    [[nodiscard]] virtual util::Result<void> encryptWithPassphrase(const SecureString& passphrase) = 0;
    virtual bool isEncrypted() = 0;
    /** Forgets the in-memory master key; false when the wallet is not encrypted. */
    virtual bool relock() = 0;
    [[nodiscard]] virtual bool unlockWithPassphrase(const SecureString& passphrase) = 0;
    virtual bool isWalletLocked() = 0;
    /** True once the new passphrase is stored, false for a wrong old one; an error (naming the
     *  file and the system's reason) when the file did not take the new one, which leaves the
     *  old one standing. */
    [[nodiscard]] virtual util::Result<bool> changePassphrase(const SecureString& old_passphrase,
                                                              const SecureString& new_passphrase) = 0;
    /** Asks a running rescan to stop (an atomic flag; no lock). */
    virtual void requestRescanAbort() = 0;
    /** Whether `backupToFile` kind 1 (a dump) is offered: true unless the format is "bdb". */
    virtual bool canWriteDumpBackup() = 0;
    /** Kind 0 copies the wallet file, kind 1 writes a dump; any other kind writes nothing and
     *  returns false. For the window's save dialog, which asks before replacing: an existing
     *  file is replaced whole only when it is a plain file outside the data and wallet
     *  directories and no loaded wallet's (wallet/backup_destination.h). A failure's message
     *  goes to `error`. */
    [[nodiscard]] virtual bool backupToFile(const std::string& filename, int kind, bilingual_str& error) = 0;
    virtual std::string walletName() = 0;

    /** [held] A new receiving destination of the type, labelled; the wallet's error unchanged. */
    virtual util::Result<CTxDestination> newReceiveDestination(OutputType type, const std::string& label) = 0;
    /** [held] The public key of `key_id` among the solving data of `script`. */
    virtual bool pubKeyFromScript(const CScript& script, const CKeyID& key_id, CPubKey& pub_key) = 0;
    virtual SigningResult signMessageWithKey(MessageSignatureFormat format, const std::string& message,
                                             const CTxDestination& dest, std::string& signature) = 0;
    /** [held] True only for a destination the wallet can spend from (watch-only gives false). */
    virtual bool isMineDestination(const CTxDestination& dest) = 0;
    /** [held] Whether a legacy key manager holds watch-only scripts. */
    virtual bool hasWatchOnlyScripts() = 0;
    /** False when the file did not take the entry; the entry is then as it was. */
    [[nodiscard]] virtual bool setAddressBookEntry(const CTxDestination& dest, const std::string& label,
                                                   wallet::AddressPurpose purpose) = 0;
    /** False for an owned destination, or when the file did not take the removal; the entry then
     *  stays. */
    [[nodiscard]] virtual bool deleteAddressBookEntry(const CTxDestination& dest) = 0;
    /** Moves the entry of `from` (not owned) to `to` with `label` and `purpose` in one write:
     *  false, with both entries as they were, when the file did not take it. */
    [[nodiscard]] virtual bool moveAddressBookEntry(const CTxDestination& from, const CTxDestination& to,
                                                    const std::string& label, wallet::AddressPurpose purpose) = 0;
    /** [held] False (outputs untouched) without an entry or for a change entry. Each output is
     *  filled only when its pointer is not null; a missing purpose is derived from ownership. */
    virtual bool lookupAddressBookEntry(const CTxDestination& dest, std::string* label,
                                        wallet::isminetype* is_mine, wallet::AddressPurpose* purpose) = 0;
    /** [held] Every labelled entry in destination order; change entries are skipped. */
    virtual std::vector<WalletAddress> getAddresses() = 0;
    /** [held] The stored payment-request values, by destination then by id. */
    virtual std::vector<std::string> listReceiveRequests() = 0;
    /** [held] An empty value erases the request of that destination and id. */
    [[nodiscard]] virtual bool setReceiveRequest(const CTxDestination& dest, const std::string& id,
                                                 const std::string& value) = 0;
    /** [held] */
    virtual util::Result<void> showAddressOnSigner(const CTxDestination& dest) = 0;
    /** [held] Whether any of the address texts was paid to before; invalid texts match nothing. */
    virtual bool hasAddressUsage(const std::vector<std::string>& addresses) = 0;
    /** [held] Calls `callback` once per wallet output paying one of the addresses, while the lock
     *  is held; true when it was called at all. */
    virtual bool findAddressUsage(const std::vector<std::string>& addresses,
                                  std::function<void(const std::string& address, const WalletTx& wtx, uint32_t output_index)> callback) = 0;
    /** [held] With `persist` false the lock lives in memory only. False when the file did not
     *  take a persistent lock's record; the output is then as it was. */
    [[nodiscard]] virtual bool lockOutput(const COutPoint& output, bool persist) = 0;
    /** [held] False when the file did not take the erasure of the lock's record; the output then
     *  stays locked. */
    [[nodiscard]] virtual bool unlockOutput(const COutPoint& output) = 0;
    /** [held] */
    virtual bool isOutputLocked(const COutPoint& output) = 0;
    /** [held] */
    virtual void listLockedOutputs(std::vector<COutPoint>& outputs) = 0;

    /** [held] `change_pos` -1 requests no position; on success it becomes the change output's
     *  position (or -1) and `fee` the fee; on failure both stay and the error is returned. */
    virtual util::Result<CTransactionRef> buildTransaction(const std::vector<wallet::CRecipient>& recipients,
                                                           const wallet::CCoinControl& coin_control, bool sign,
                                                           int& change_pos, CAmount& fee) = 0;
    /** [held] Stores and broadcasts a built transaction. A transaction the wallet could not
     *  store is an error and leaves the wallet as it was; one that could not be broadcast is
     *  not. */
    virtual util::Result<void> commitBuiltTransaction(CTransactionRef tx, WalletValueMap value_map,
                                                      WalletOrderForm order_form) = 0;
    virtual bool canAbandonTransaction(const uint256& txid) = 0;
    /** [held] False for a transaction the wallet does not have or cannot abandon, and when the
     *  file did not take the new states (nothing is then changed). */
    [[nodiscard]] virtual bool abandonTransaction(const uint256& txid) = 0;
    virtual bool canBumpFee(const uint256& txid) = 0;
    /** A replacement of the wallet's own transaction with no new outputs. */
    [[nodiscard]] virtual bool createFeeBump(const uint256& txid, const wallet::CCoinControl& coin_control,
                                             std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                             CMutableTransaction& mtx) = 0;
    [[nodiscard]] virtual bool signFeeBump(CMutableTransaction& mtx) = 0;
    [[nodiscard]] virtual bool commitFeeBump(const uint256& txid, CMutableTransaction&& mtx,
                                             std::vector<bilingual_str>& errors, uint256& bumped_txid) = 0;
    /** [held] Null when the wallet has no such transaction. */
    virtual CTransactionRef findTransaction(const uint256& txid) = 0;
    /** [held] The empty record when the wallet has no such transaction. */
    virtual WalletTx getTransactionRecord(const uint256& txid) = 0;
    /** [held] Every wallet transaction, ordered by raw txid bytes. */
    virtual std::set<WalletTx> listTransactionRecords() = 0;
    /** [try] False when busy or when the wallet lacks the transaction. */
    virtual bool tryGetTxStatus(const uint256& txid, WalletTxStatus& tx_status, int& num_blocks, int64_t& block_time) = 0;
    /** [held] For an unknown txid: the empty record, the four outputs untouched. */
    virtual WalletTx getTransactionDetails(const uint256& txid, WalletTxStatus& tx_status, WalletOrderForm& order_form,
                                           bool& in_mempool, int& num_blocks) = 0;
    /** Fills, signs when asked and finalises; an empty result is success. */
    virtual std::optional<common::PSBTError> fillPsbt(int sighash_type, bool sign, bool bip32derivs, size_t* n_signed,
                                                      PartiallySignedTransaction& psbtx, bool& complete) = 0;
    /** The balance tally locks for itself; the watch-only question after it takes the lock. */
    virtual WalletBalances computeBalances() = 0;
    /** [try] The balances and the hash of the last block they reflect. */
    virtual bool tryComputeBalances(WalletBalances& balances, uint256& block_hash) = 0;
    virtual CAmount getSpendableBalance() = 0;
    /** [held] The selected inputs (a failed fetch counts nothing) plus, when allowed, the rest. */
    virtual CAmount availableBalanceFor(const wallet::CCoinControl& coin_control) = 0;
    /** [held] */
    virtual wallet::isminetype isMineInput(const CTxIn& txin) = 0;
    /** [held] */
    virtual wallet::isminetype isMineOutput(const CTxOut& txout) = 0;
    /** [held] */
    virtual CAmount getInputDebit(const CTxIn& txin, wallet::isminetype filter) = 0;
    /** [held] */
    virtual CAmount getOutputCredit(const CTxOut& txout, wallet::isminetype filter) = 0;
    using CoinsList = std::map<CTxDestination, std::vector<std::tuple<COutPoint, WalletTxOut>>>;
    /** [held] The spendable coins grouped by the address they belong to. */
    virtual CoinsList listCoinsByAddress() = 0;
    /** [held] One record per outpoint in order; unknown or conflicted ones keep the defaults. */
    virtual std::vector<WalletTxOut> getCoinsForOutpoints(const std::vector<COutPoint>& outputs) = 0;
    virtual CAmount requiredFee(unsigned int tx_bytes) = 0;
    /** Each of `returned_target` and `reason` is filled only when not null. */
    virtual CAmount minimumFee(unsigned int tx_bytes, const wallet::CCoinControl& coin_control, int* returned_target,
                               FeeReason* reason) = 0;
    virtual unsigned int confirmTarget() = 0;
    /** [held] */
    virtual bool usesHdDerivation() = 0;
    /** Whether receiving addresses can be made. */
    virtual bool canProduceAddresses() = 0;
    virtual bool privateKeysDisabled() = 0;
    /** [held] False for a legacy wallet. */
    virtual bool canProduceBech32m() = 0;
    virtual bool hasExternalSigner() = 0;
    /** [held] (the settings window may change it while the wallet runs) */
    virtual OutputType defaultAddressType() = 0;
    /** [held] Whether an active receiving key manager of the type exists. */
    virtual bool canProduceAddressType(OutputType type) = 0;
    virtual CAmount defaultMaxTxFee() = 0;
    /** Removes the wallet from the loaded ones (and from the start-up list); true when it was
     *  loaded. This object stays valid; a second call returns false. */
    virtual bool unloadWallet() = 0;
    virtual bool isLegacyWallet() = 0;

    /** The wallet is being removed: let go of this interface. */
    virtual std::unique_ptr<Handler> handleUnload(std::function<void()> fn) = 0;
    /** A rescan's progress (0 to 100). */
    virtual std::unique_ptr<Handler> handleShowProgress(std::function<void(const std::string& title, int progress)> fn) = 0;
    /** The encryption or lock state changed. */
    virtual std::unique_ptr<Handler> handleStatusChanged(std::function<void()> fn) = 0;
    virtual std::unique_ptr<Handler> handleAddressBookChanged(
        std::function<void(const CTxDestination& dest, const std::string& label, bool is_mine,
                           wallet::AddressPurpose purpose, ChangeType status)> fn) = 0;
    virtual std::unique_ptr<Handler> handleTransactionChanged(std::function<void(const uint256& txid, ChangeType status)> fn) = 0;
    virtual std::unique_ptr<Handler> handleWatchOnlyChanged(std::function<void(bool have_watch_only)> fn) = 0;
    /** Whether addresses can be made may have changed. */
    virtual std::unique_ptr<Handler> handleCanGetAddressesChanged(std::function<void()> fn) = 0;

    /** The wallet behind the interface (not owned); the settings model changes two of its options
     *  through the wallet's own setters, which take the wallet lock. */
    virtual wallet::CWallet* walletObject() = 0;
};

/** A wallet's balances; the watch-only amounts are 0 unless `has_watch_only`. */
struct WalletBalances {
    CAmount trusted{0};
    CAmount untrusted_pending{0};
    CAmount immature{0};
    bool has_watch_only{false};
    CAmount watch_only_trusted{0};
    CAmount watch_only_untrusted_pending{0};
    CAmount watch_only_immature{0};

    bool operator==(const WalletBalances&) const = default;
};

/** One wallet transaction with everything the history shows about it. */
struct WalletTx {
    CTransactionRef tx;
    std::vector<wallet::isminetype> input_mine;
    std::vector<wallet::isminetype> output_mine;
    std::vector<bool> output_is_change;
    /** The empty destination where an output script has none. */
    std::vector<CTxDestination> output_destination;
    /** ISMINE_NO where no destination was extracted. */
    std::vector<wallet::isminetype> output_destination_mine;
    CAmount credit{0};
    CAmount debit{0};
    CAmount change{0};
    int64_t time{0};
    WalletValueMap metadata;
    bool is_coinbase{false};

    /** By the 32 stored txid bytes, as unsigned values; a null transaction sorts first. */
    bool operator<(const WalletTx& other) const
    {
        if (!tx || !other.tx) return !tx && other.tx;
        return tx->GetHash() < other.tx->GetHash();
    }
};

/** Where a wallet transaction stands in the chain. */
struct WalletTxStatus {
    /** The confirming or conflicting block's height; INT32_MAX otherwise. */
    int block_height{std::numeric_limits<int>::max()};
    int blocks_to_maturity{0};
    /** Positive when confirmed, negative when conflicted by a block, else 0. */
    int depth{0};
    unsigned int time_received{0};
    uint32_t lock_time{0};
    bool is_trusted{false};
    bool is_abandoned{false};
    bool is_coinbase{false};
    bool is_confirmed{false};
    /** Confirmed in a block that background validation has not validated yet. */
    bool is_ahead_of_sync{false};
};

/** One wallet output. */
struct WalletTxOut {
    /** The null output (amount -1) when unknown. */
    CTxOut txout;
    int64_t time{0};
    int depth{-1};
    bool is_spent{false};
};

/** One address-book entry. */
struct WalletAddress {
    CTxDestination dest;
    wallet::isminetype is_mine{wallet::ISMINE_NO};
    wallet::AddressPurpose purpose{wallet::AddressPurpose::SEND};
    std::string label;

    WalletAddress(CTxDestination dest_in, wallet::isminetype is_mine_in, wallet::AddressPurpose purpose_in,
                  std::string label_in)
        : dest{std::move(dest_in)}, is_mine{is_mine_in}, purpose{purpose_in}, label{std::move(label_in)} {}
};

/** What a successful migration made. */
struct WalletMigrationResult {
    std::unique_ptr<Wallet> wallet;
    std::optional<std::string> watch_only_wallet_name;
    std::optional<std::string> solvables_wallet_name;
    fs::path backup_path;
    /** Set when the migration is done but a stop cut short the load of its wallets: the text
     *  says so, and no wallet is given. */
    std::optional<bilingual_str> load_interrupted;
};

class WalletLoader : public ChainClient
{
public:
    /** Creates and loads a new wallet (its name must be free); warnings are appended in success
     *  and failure alike. The passphrase is copied only into locked memory. */
    virtual util::Result<std::unique_ptr<Wallet>> createWallet(const std::string& name, const SecureString& passphrase,
                                                               uint64_t wallet_creation_flags,
                                                               std::vector<bilingual_str>& warnings) = 0;
    /** Loads an existing wallet by name. */
    virtual util::Result<std::unique_ptr<Wallet>> loadWallet(const std::string& name,
                                                             std::vector<bilingual_str>& warnings) = 0;
    virtual std::string getWalletDir() = 0;
    /** Restores a backup file under a new name and loads it. */
    virtual util::Result<std::unique_ptr<Wallet>> restoreWallet(const fs::path& backup_file, const std::string& wallet_name,
                                                                std::vector<bilingual_str>& warnings) = 0;
    /** Migrates a legacy wallet to descriptors; its error unchanged. */
    virtual util::Result<WalletMigrationResult> migrateWallet(const std::string& name, const SecureString& passphrase) = 0;
    /** A loaded wallet's state, else the stored master-key record; false for an unknown name. */
    virtual bool walletIsEncrypted(const std::string& name) = 0;
    /** The wallet databases under the wallet directory: (path text, format name). */
    virtual std::vector<std::pair<std::string, std::string>> listWalletDir() = 0;
    /** A new interface for each loaded wallet, in load order. */
    virtual std::vector<std::unique_ptr<Wallet>> getWallets() = 0;
    /** `fn` gets a new interface for every wallet loaded from now on. */
    virtual std::unique_ptr<Handler> handleLoadWallet(std::function<void(std::unique_ptr<Wallet> wallet)> fn) = 0;
    /** The loader's wallet context (owned by the loader). */
    virtual wallet::WalletContext* walletContext() = 0;
};

} // namespace interfaces

namespace wallet {

/** An interface over `wallet` (kept alive by it); null for a null wallet. */
std::unique_ptr<interfaces::Wallet> MakeWalletInterface(WalletContext& context, const std::shared_ptr<CWallet>& wallet);

/** The process's wallet loader over the node's chain and argument store. */
std::unique_ptr<interfaces::WalletLoader> MakeWalletLoader(interfaces::Chain& chain, ArgsManager& args);

/** The wallet's RPC command table, which the loader registers entry by entry. */
std::span<const CRPCCommand> GetWalletRPCCommands();

} // namespace wallet

#endif

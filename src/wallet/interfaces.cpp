// The per-wallet interface: `WalletImpl` forwards each operation of `interfaces::Wallet` to the
// wallet object, to the free functions of the wallet engine and to the spending code, builds the
// interface's plain records from the wallet's own, and hands out the wallet's notification signals
// as handler objects. Which operations take the wallet lock, and which only try it, is written in
// the interface's header next to each operation.

#include <common/interfaces.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <policy/fees.h>
#include <psbt.h>
#include <rpc/register.h>
#include <script/key_io.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <wallet/backup_destination.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/dump.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using interfaces::FoundBlock;
using interfaces::Handler;
using interfaces::WalletAddress;
using interfaces::WalletBalances;
using interfaces::WalletOrderForm;
using interfaces::WalletTx;
using interfaces::WalletTxOut;
using interfaces::WalletTxStatus;
using interfaces::WalletValueMap;

namespace wallet {
namespace {

/** The history record of one wallet transaction. Takes the wallet lock. */
WalletTx MakeWalletTx(CWallet& wallet, const CWalletTx& wtx)
{
    // Callers in this file such as findAddressUsage already hold this lock, and tryComputeBalances
    // likewise locks twice through computeBalances. Both work only because the wallet mutex is
    // recursive; a plain mutex would hang here.
    LOCK(wallet.m_wallet_mutex);
    WalletTx result;
    result.tx = wtx.tx;
    result.input_mine.reserve(wtx.tx->vin.size());
    // The record's vectors run parallel to the transaction: input_mine to its inputs, the four
    // output vectors to its outputs. With 2 inputs and 3 outputs, input_mine has 2 entries and
    // each output vector 3, so every pass of these loops must add exactly one entry to each of its
    // vectors.
    for (const CTxIn& txin : wtx.tx->vin) {
        result.input_mine.push_back(InputIsMine(wallet, txin));
    }
    const size_t outputs = wtx.tx->vout.size();
    result.output_mine.reserve(outputs);
    result.output_is_change.reserve(outputs);
    result.output_destination.reserve(outputs);
    result.output_destination_mine.reserve(outputs);
    for (const CTxOut& txout : wtx.tx->vout) {
        result.output_mine.push_back(wallet.IsMineOutput(txout));
        result.output_is_change.push_back(OutputIsChange(wallet, txout));
        // The entry is added before the script is decoded and then filled in place. An output
        // without a destination therefore still takes up its index, with ISMINE_NO beside it,
        // while output_mine keeps the answer the wallet gave for the output itself.
        result.output_destination.emplace_back();
        if (ExtractDestination(txout.scriptPubKey, result.output_destination.back())) {
            result.output_destination_mine.push_back(wallet.IsMineDestination(result.output_destination.back()));
        } else {
            result.output_destination_mine.push_back(ISMINE_NO);
        }
    }
    // ISMINE_ALL counts watch-only amounts together with spendable ones, so credit and debit can
    // be non-zero for a transaction the wallet cannot spend from.
    result.credit = CachedTxGetCredit(wallet, wtx, ISMINE_ALL);
    result.debit = CachedTxGetDebit(wallet, wtx, ISMINE_ALL);
    result.change = CachedTxGetChange(wallet, wtx);
    result.time = wtx.GetDisplayTime();
    result.metadata = wtx.mapValue;
    result.is_coinbase = wtx.IsCoinBase();
    return result;
}

/** Where a wallet transaction stands. */
WalletTxStatus MakeWalletTxStatus(const CWallet& wallet, const CWalletTx& wtx)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    WalletTxStatus result;
    // The height depends on the state: a confirmed transaction reports its own block, and one that
    // lost to a block reports the block that conflicts with it. Anything else, such as a
    // transaction still in the mempool, gets the largest int, which compares higher than any real
    // block height.
    if (const auto* confirmed = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
        result.block_height = confirmed->confirmed_block_height;
    } else if (const auto* conflicted = std::get_if<TxStateBlockConflicted>(&wtx.m_state)) {
        result.block_height = conflicted->conflicting_block_height;
    } else {
        result.block_height = std::numeric_limits<int>::max();
    }
    result.blocks_to_maturity = wallet.GetTxBlocksToMaturity(wtx);
    result.depth = wallet.GetTxDepthInMainChain(wtx);
    result.time_received = wtx.nTimeReceived;
    result.lock_time = wtx.tx->nLockTime;
    result.is_trusted = CachedTxIsTrusted(wallet, wtx);
    result.is_abandoned = wtx.isAbandoned();
    result.is_coinbase = wtx.IsCoinBase();
    result.is_confirmed = wtx.isConfirmed();
    result.is_ahead_of_sync = wallet.IsTxAheadOfSync(wtx);
    return result;
}

/** Output `n` of a wallet transaction at `depth`. */
WalletTxOut MakeWalletTxOut(const CWallet& wallet, const CWalletTx& wtx, unsigned int n, int depth)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    WalletTxOut result;
    // The index is not checked here, and an n beyond the last output would read outside the
    // vector. getCoinsForOutpoints compares it with the output count before calling.
    result.txout = wtx.tx->vout[n];
    result.time = wtx.GetDisplayTime();
    // The depth comes from the caller, who has already worked it out to turn down negative values,
    // so it is not computed a second time.
    result.depth = depth;
    result.is_spent = wallet.IsOutputSpent(COutPoint(wtx.GetHash(), n));
    return result;
}

/** A listed coin. */
WalletTxOut MakeWalletTxOut(const CWallet& wallet, const COutput& output)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // A listed coin carries its own output, time and depth, so no wallet transaction is looked up;
    // only the spent state is asked of the wallet.
    WalletTxOut result;
    result.txout = output.txout;
    result.time = output.time;
    result.depth = output.depth;
    result.is_spent = wallet.IsOutputSpent(output.outpoint);
    return result;
}

/** The output scripts of the address texts; a text that is no address adds the empty script. */
std::set<CScript> ScriptsOfAddresses(const std::vector<std::string>& addresses)
{
    std::set<CScript> scripts;
    for (const std::string& address : addresses) {
        // Being a set, the result holds one script per distinct destination. Two copies of one
        // address and one unreadable text give two scripts: the address's own and the empty one.
        scripts.insert(ScriptForDestination(AddressToDestination(address)));
    }
    return scripts;
}

/** The recorded purpose, else RECEIVE for a destination the wallet owns in any way and SEND
 *  for one it does not. */
AddressPurpose PurposeOf(const std::optional<AddressPurpose>& recorded, isminetype is_mine)
{
    // A recorded purpose is not compared with ownership: an entry stored as SEND stays SEND even
    // if the wallet owns the destination.
    if (recorded) return *recorded;
    return is_mine != ISMINE_NO ? AddressPurpose::RECEIVE : AddressPurpose::SEND;
}

// Adapter between the interface and one wallet. It caches nothing, so each call reads the wallet's
// present state. Methods that gather several facts hold the lock across all of them so that the
// facts agree; pointers found in the wallet's maps are used only under that lock, and what goes
// back to the caller is a copy or a shared reference. The raw pointer from walletObject is the
// exception.
class WalletImpl : public interfaces::Wallet
{
public:
    // The shared pointer is copied, which keeps the wallet object alive as long as this adapter.
    // The context is held by reference only and must outlive it.
    explicit WalletImpl(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
        : m_context{context}, m_wallet{wallet}
    {
    }

    util::Result<void> encryptWithPassphrase(const SecureString& passphrase) override
    {
        return m_wallet->EncryptWallet(passphrase);
    }
    bool isEncrypted() override { return m_wallet->IsCrypted(); }
    bool relock() override { return m_wallet->Relock(); }
    bool unlockWithPassphrase(const SecureString& passphrase) override
    {
        return m_wallet->UnlockWithPassphrase(passphrase);
    }
    bool isWalletLocked() override { return m_wallet->IsWalletLocked(); }
    // Folds three outcomes into a result: true for changed, false for a wrong old passphrase, and
    // an error when the change could not be stored. Since false is a value and not an error, a
    // caller must first test whether the result holds a value and then read it.
    util::Result<bool> changePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase) override
    {
        // There is no default branch, so a compiler that warns about switches can point out a
        // newly added outcome. Until it is handled, such an outcome ends in the error below.
        switch (m_wallet->ChangePassphrase(old_passphrase, new_passphrase)) {
        case PassphraseChange::CHANGED: return true;
        case PassphraseChange::WRONG_PASSPHRASE: return false;
        case PassphraseChange::NOT_STORED: break;
        }
        return util::Error{Untranslated(m_wallet->GetDatabase().WriteFailureText())};
    }
    // Sets a flag without taking the wallet lock, so the request need not wait for a thread that
    // holds it. The call returns at once and does not wait for a running rescan to stop.
    void requestRescanAbort() override { m_wallet->m_abort_rescan.store(true); }
    // Decided by the database format alone. backupToFile does not ask this itself before it writes
    // a dump.
    bool canWriteDumpBackup() override { return m_wallet->GetDatabase().Format() != "bdb"; }
    // Kind 0 copies the wallet file and kind 1 writes a dump. Both go through
    // WriteBackupReplacing, which is handed a writer function and the target name; any other kind
    // writes nothing and leaves the error text as it was.
    bool backupToFile(const std::string& filename, int kind, bilingual_str& error) override
    {
        // The window's save dialog has asked before a file is replaced.
        switch (kind) {
        case 0:
            // The writer must use the path it is handed, not the filename captured around it,
            // because WriteBackupReplacing decides where the data goes.
            return WriteBackupReplacing(
                m_context, filename,
                [&](const std::string& path, bilingual_str& copy_error) {
                    const util::Result<void> copied = m_wallet->CopyWalletFile(path);
                    // CopyWalletFile reports through a result, while the writer has to answer with
                    // a bool and a text, so the error is moved across by hand. On success the text
                    // is not touched.
                    if (!copied) copy_error = util::ErrorString(copied);
                    return bool{copied};
                },
                error);
        case 1:
            return WriteBackupReplacing(m_context, filename, [&](const std::string& path, bilingual_str& dump_error) {
                return WriteWalletDump(m_wallet->GetDatabase(), dump_error, path);
            }, error);
        default:
            return false;
        }
    }
    std::string walletName() override { return m_wallet->m_name; }
    util::Result<CTxDestination> newReceiveDestination(OutputType type, const std::string& label) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->NewReceiveDestination(type, label);
    }
    // False has two causes: the wallet has no solving data for the script, in which case pub_key
    // is left untouched, or the data holds no public key under this key id.
    bool pubKeyFromScript(const CScript& script, const CKeyID& key_id, CPubKey& pub_key) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        const std::unique_ptr<SigningProvider> provider = m_wallet->SolvingDataForScript(script);
        if (!provider) return false;
        return provider->GetPubKey(key_id, pub_key);
    }
    SigningResult signMessageWithKey(MessageSignatureFormat format, const std::string& message,
                                     const CTxDestination& dest, std::string& signature) override
    {
        return m_wallet->SignMessageWithKey(format, message, dest, signature);
    }
    bool isMineDestination(const CTxDestination& dest) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // Masking with ISMINE_SPENDABLE makes a watch-only destination answer false here. The
        // address book methods below are wider: PurposeOf treats any kind of ownership as the
        // wallet's own.
        return (m_wallet->IsMineDestination(dest) & ISMINE_SPENDABLE) != 0;
    }
    bool hasWatchOnlyScripts() override
    {
        // The look-up reads the key-manager maps, which need the wallet lock, without taking it.
        LOCK(m_wallet->m_wallet_mutex);
        const LegacyScriptPubKeyMan* legacy = m_wallet->LegacyKeyManager();
        // A wallet without a legacy key manager yields a null pointer and so answers false.
        return legacy && legacy->HasWatchOnlyScripts();
    }
    bool setAddressBookEntry(const CTxDestination& dest, const std::string& label, AddressPurpose purpose) override
    {
        return m_wallet->SetAddressBookEntry(dest, label, purpose);
    }
    bool deleteAddressBookEntry(const CTxDestination& dest) override { return m_wallet->DelAddressBook(dest); }
    bool moveAddressBookEntry(const CTxDestination& from, const CTxDestination& to, const std::string& label,
                              AddressPurpose purpose) override
    {
        return m_wallet->MoveAddressBookEntry(from, to, label, purpose);
    }
    // Each of the three output pointers may be null. When there is no entry, the method returns
    // false and writes to none of them.
    bool lookupAddressBookEntry(const CTxDestination& dest, std::string* label, isminetype* is_mine,
                                AddressPurpose* purpose) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        const AddressBookEntry* entry = m_wallet->LookupAddressBookEntry(dest, /*allow_change=*/false);
        if (!entry) return false;
        // An entry may exist without a label; the caller then gets an empty string and cannot tell
        // it from a label that is empty.
        if (label) *label = entry->m_label.value_or("");
        // Ownership is worked out only when it is needed: for is_mine itself, or for purpose,
        // which falls back on it when none was recorded. A caller that wants only the label is
        // spared the look-up.
        if (!is_mine && !purpose) return true;
        const isminetype mine = m_wallet->IsMineDestination(dest);
        if (is_mine) *is_mine = mine;
        if (purpose) *purpose = PurposeOf(entry->m_purpose, mine);
        return true;
    }
    std::vector<WalletAddress> getAddresses() override
    {
        LOCK(m_wallet->m_wallet_mutex);
        std::vector<WalletAddress> result;
        // The lock annotation sits on the lambda because thread-safety analysis checks its body as
        // a separate function and does not see the lock taken above. Change entries are skipped,
        // in line with lookupAddressBookEntry, which does not allow them either.
        m_wallet->VisitAddressBook([&](const CTxDestination& dest, const std::string& label, bool is_change,
                                       const std::optional<AddressPurpose>& purpose)
                                       EXCLUSIVE_LOCKS_REQUIRED(m_wallet->m_wallet_mutex) {
                                           if (is_change) return;
                                           const isminetype mine = m_wallet->IsMineDestination(dest);
                                           result.emplace_back(dest, mine, PurposeOf(purpose, mine), label);
                                       });
        return result;
    }
    std::vector<std::string> listReceiveRequests() override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->GetAddressReceiveRequests();
    }
    bool setReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        WalletBatch batch{m_wallet->GetDatabase()};
        // An empty value is the order to erase: id "7" with "" removes request 7, and with any
        // other text stores it. An empty request can therefore not be saved through this method.
        return value.empty() ? m_wallet->EraseReceiveRequest(batch, dest, id)
                             : m_wallet->SetReceiveRequest(batch, dest, id, value);
    }
    util::Result<void> showAddressOnSigner(const CTxDestination& dest) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // The window waits on this call with the wallet locked: a hung signer must not hold both
        // for ever.
        return m_wallet->ShowAddressOnSigner(dest, ENUMERATE_SIGNERS_TIMEOUT);
    }
    bool hasAddressUsage(const std::vector<std::string>& addresses) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // The monostate stands in the place of the callback that findAddressUsage passes, so this
        // caller gets the yes or no and no details.
        return m_wallet->FindAddressUsage(ScriptsOfAddresses(addresses), std::monostate{});
    }
    bool findAddressUsage(const std::vector<std::string>& addresses,
                          std::function<void(const std::string&, const WalletTx&, uint32_t)> callback) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // Runs with the wallet lock held, so the caller's function must not wait for another
        // thread that needs this lock. The search works on scripts, which is why the address text
        // is rebuilt from the output rather than taken from the argument; its spelling may differ
        // from what the caller passed.
        const std::function<void(const CWalletTx&, uint32_t)> per_output = [&](const CWalletTx& wtx, uint32_t n) {
            CTxDestination dest;
            const bool success = ExtractDestination(wtx.tx->vout[n].scriptPubKey, dest);
            Assert(success);
            callback(DestinationToAddress(dest), MakeWalletTx(*m_wallet, wtx), n);
        };
        return m_wallet->FindAddressUsage(ScriptsOfAddresses(addresses), per_output);
    }
    bool lockOutput(const COutPoint& output, bool persist) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // Without persist no batch is passed, so the lock is held in memory only and is not
        // written to the database.
        if (!persist) return m_wallet->LockOutput(output, nullptr);
        WalletBatch batch{m_wallet->GetDatabase()};
        return m_wallet->LockOutput(output, &batch);
    }
    bool unlockOutput(const COutPoint& output) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // Unlocking opens a batch in every case, because the caller does not say whether the lock
        // was a stored one.
        WalletBatch batch{m_wallet->GetDatabase()};
        return m_wallet->UnlockOutput(output, &batch);
    }
    bool isOutputLocked(const COutPoint& output) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->IsOutputLocked(output);
    }
    void listLockedOutputs(std::vector<COutPoint>& outputs) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        m_wallet->ListLockedOutputs(outputs);
    }

    // change_pos works in both directions. Going in, -1 leaves the position open and any other
    // value requests it; coming out, it is the actual index, or -1 if there is no change output.
    // For example, -1 may come back as 1 when change became the second output. On failure neither
    // change_pos nor fee is altered.
    util::Result<CTransactionRef> buildTransaction(const std::vector<CRecipient>& recipients,
                                                   const CCoinControl& coin_control, bool sign, int& change_pos,
                                                   CAmount& fee) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        std::optional<unsigned int> requested_pos;
        // Only -1 has a meaning among the negative numbers: -2 would be converted to a huge
        // unsigned position.
        if (change_pos != -1) requested_pos = static_cast<unsigned int>(change_pos);
        auto created = CreateTransaction(*m_wallet, recipients, requested_pos, coin_control, sign);
        if (!created) return util::Error{util::ErrorString(created)};
        fee = created->fee;
        change_pos = created->change_pos ? static_cast<int>(*created->change_pos) : -1;
        return created->tx;
    }
    util::Result<void> commitBuiltTransaction(CTransactionRef tx, WalletValueMap value_map,
                                              WalletOrderForm order_form) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        try {
            // Success means that the commit did not throw. With a null broadcast_warning, nothing
            // about the broadcast itself is reported back. Only exceptions derived from
            // std::runtime_error are turned into an error result; others pass through to the
            // caller.
            m_wallet->CommitTransaction(std::move(tx), std::move(value_map), std::move(order_form),
                                        /*broadcast_warning=*/nullptr);
        } catch (const std::runtime_error& e) {
            // The window has no handler of its own: the error is its to show, not to die of.
            return util::Error{Untranslated(e.what())};
        }
        return {};
    }
    bool canAbandonTransaction(const uint256& txid) override { return m_wallet->CanAbandonTx(txid); }
    bool abandonTransaction(const uint256& txid) override
    {
        // Held from the look-up to the end of the call, so that the entry found cannot vanish
        // before it is abandoned.
        LOCK(m_wallet->m_wallet_mutex);
        // The wallet stops the process for an id it does not hold; an interface caller may name
        // any id (a stale row of the history), and the honest answer is that nothing was done.
        CWalletTx* wtx = m_wallet->FindWalletTx(txid);
        if (!wtx) return false;
        // Every outcome other than ABANDONED is reported as false; the caller does not learn which
        // one it was.
        return m_wallet->AbandonTransaction(*wtx) == AbandonResult::ABANDONED;
    }
    // A snapshot only: the transaction can confirm between this answer and the bump, so the later
    // steps report their own success.
    bool canBumpFee(const uint256& txid) override
    {
        return feebumper::CanBump(*m_wallet, Txid::FromUint256(txid));
    }
    // First of three steps, followed by signFeeBump and commitFeeBump. The caller carries mtx from
    // one to the next, as nothing is kept in this object between them.
    bool createFeeBump(const uint256& txid, const CCoinControl& coin_control, std::vector<bilingual_str>& errors,
                       CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx) override
    {
        // Left empty, and with no change index beside it: this interface offers a new fee, not a
        // new set of outputs.
        const std::vector<CTxOut> outputs;
        return feebumper::CreateFeeRateBump(*m_wallet, Txid::FromUint256(txid), coin_control, errors, old_fee, new_fee,
                                            mtx, /*require_mine=*/true, outputs,
                                            /*original_change_index=*/std::nullopt) == feebumper::BumpResult::OK;
    }
    bool signFeeBump(CMutableTransaction& mtx) override { return feebumper::SignBump(*m_wallet, mtx); }
    bool commitFeeBump(const uint256& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors,
                       uint256& bumped_txid) override
    {
        Txid bumped;
        const feebumper::BumpResult result =
            feebumper::CommitBump(*m_wallet, Txid::FromUint256(txid), std::move(mtx), errors, bumped);
        // Assigned whatever the outcome, so bumped_txid has a meaning only when the method returns
        // true.
        bumped_txid = bumped.ToUint256();
        return result == feebumper::BumpResult::OK;
    }
    CTransactionRef findTransaction(const uint256& txid) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        const CWalletTx* wtx = m_wallet->FindWalletTx(txid);
        // The shared reference keeps the transaction valid after the lock is released, which a
        // pointer to the wallet's entry would not guarantee. An unknown id gives null.
        return wtx ? wtx->tx : nullptr;
    }
    WalletTx getTransactionRecord(const uint256& txid) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        const CWalletTx* wtx = m_wallet->FindWalletTx(txid);
        // An unknown id yields a default record whose tx is null, which is how a caller can
        // recognise it.
        return wtx ? MakeWalletTx(*m_wallet, *wtx) : WalletTx{};
    }
    std::set<WalletTx> listTransactionRecords() override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // Sorting the ids first lets each record go in at the end of the set: inserting in hash
        // order would compare through two transaction objects scattered in memory at every step.
        std::vector<std::pair<uint256, const CWalletTx*>> ordered;
        ordered.reserve(m_wallet->mapWallet.size());
        // Only pointers are collected, which avoids copying whole wallet entries; they stay valid
        // because the lock is held until the last record is built.
        for (const auto& [txid, wtx] : m_wallet->mapWallet) ordered.emplace_back(txid, &wtx);
        std::sort(ordered.begin(), ordered.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::set<WalletTx> result;
        for (const auto& [txid, wtx] : ordered) {
            // The end hint pays off only while the set orders records the same way as the sort
            // above. If the two orders ever differ, the set is still correct but each insertion
            // costs a search again.
            result.emplace_hint(result.end(), MakeWalletTx(*m_wallet, *wtx));
        }
        return result;
    }
    // Never waits for the wallet lock, for callers that must not stall. False means either that
    // the lock was busy or that the id is unknown, and in both cases the outputs are untouched, so
    // the caller may keep its old values and try again later.
    bool tryGetTxStatus(const uint256& txid, WalletTxStatus& tx_status, int& num_blocks, int64_t& block_time) override
    {
        TRY_LOCK(m_wallet->m_wallet_mutex, locked_wallet);
        if (!locked_wallet) return false;
        const CWalletTx* wtx = m_wallet->FindWalletTx(txid);
        if (!wtx) return false;
        // This is the height of the last block the wallet has processed, not a count: with the
        // first block at height 0, a height of 100 stands for 101 blocks.
        num_blocks = m_wallet->GetLastBlockHeight();
        // Preset so that block_time has a defined value before the look-up. CHECK_NONFATAL throws
        // if the block is not found, and by then num_blocks and block_time have already been
        // written, though tx_status has not.
        block_time = -1;
        CHECK_NONFATAL(m_wallet->chain().findBlock(m_wallet->GetLastBlockHash(), FoundBlock().time(block_time)));
        tx_status = MakeWalletTxStatus(*m_wallet, *wtx);
        return true;
    }
    // Waits for the lock, unlike tryGetTxStatus. One lock covers all the reads, so the depth in
    // tx_status and num_blocks refer to the same chain tip. For an unknown id the record is empty
    // and the reference arguments keep their old values.
    WalletTx getTransactionDetails(const uint256& txid, WalletTxStatus& tx_status, WalletOrderForm& order_form,
                                   bool& in_mempool, int& num_blocks) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        const CWalletTx* wtx = m_wallet->FindWalletTx(txid);
        if (!wtx) return {};
        num_blocks = m_wallet->GetLastBlockHeight();
        in_mempool = wtx->IsInMempool();
        order_form = wtx->vOrderForm;
        tx_status = MakeWalletTxStatus(*m_wallet, *wtx);
        return MakeWalletTx(*m_wallet, *wtx);
    }
    // An empty return value means that no error occurred, not that the transaction is finished;
    // that is reported through complete.
    std::optional<common::PSBTError> fillPsbt(int sighash_type, bool sign, bool bip32derivs, size_t* n_signed,
                                              PartiallySignedTransaction& psbtx, bool& complete) override
    {
        int signed_count{0};
        auto result = m_wallet->FillPSBT(psbtx, complete, sighash_type, sign, bip32derivs, &signed_count,
                                         /*finalize=*/true, /*errors=*/nullptr);
        // Written even when an error is returned. The counter starts at 0, so it is defined in any
        // case, and the conversion is needed because the wallet counts in int.
        if (n_signed) *n_signed = static_cast<size_t>(signed_count);
        return result;
    }
    WalletBalances computeBalances() override
    {
        // Tallied before this method takes the lock. When the caller does not already hold it, the
        // wallet may change between the tally and the watch-only look-up below; tryComputeBalances
        // avoids that by holding the lock around the whole call.
        const Balance balance = TallyBalance(*m_wallet, /*min_depth=*/0, /*avoid_reuse=*/true);
        WalletBalances result;
        result.trusted = balance.m_mine_trusted;
        result.untrusted_pending = balance.m_mine_untrusted_pending;
        result.immature = balance.m_mine_immature;
        // The look-up reads the key-manager maps, which need the wallet lock, without taking it.
        LOCK(m_wallet->m_wallet_mutex);
        const LegacyScriptPubKeyMan* legacy = m_wallet->LegacyKeyManager();
        if (!legacy) return result;
        result.has_watch_only = legacy->HasWatchOnlyScripts();
        // The watch-only amounts are copied only if there are watch-only scripts; otherwise those
        // fields keep their defaults, as they do for a wallet without a legacy key manager.
        if (result.has_watch_only) {
            result.watch_only_trusted = balance.m_watchonly_trusted;
            result.watch_only_untrusted_pending = balance.m_watchonly_untrusted_pending;
            result.watch_only_immature = balance.m_watchonly_immature;
        }
        return result;
    }
    bool tryComputeBalances(WalletBalances& balances, uint256& block_hash) override
    {
        TRY_LOCK(m_wallet->m_wallet_mutex, locked_wallet);
        if (!locked_wallet) return false;
        // The hash is read under the same lock as the balances, so the caller can take the
        // balances as those at this block and skip a recount while the hash is unchanged. If the
        // lock is busy, neither output is written.
        block_hash = m_wallet->GetLastBlockHash();
        balances = computeBalances();
        return true;
    }
    CAmount getSpendableBalance() override
    {
        // The same figure as the trusted field of computeBalances, from the same tally arguments,
        // but without the watch-only look-up.
        return TallyBalance(*m_wallet, /*min_depth=*/0, /*avoid_reuse=*/true).m_mine_trusted;
    }
    // Adds up two sources: the coins picked by hand, and the other available coins if the coin
    // control allows adding inputs. With 3 from picked coins and 5 from the list, the answer is 8,
    // or 3 when adding is not allowed. With neither source it is 0.
    CAmount availableBalanceFor(const CCoinControl& coin_control) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        CAmount total{0};
        if (coin_control.HasSelectedInputs()) {
            FastRandomContext rng;
            // All fee rates are zero because this is a sum of coin values: at rate 0, spending an
            // input costs nothing and no fee is taken off its amount.
            const CoinSelectionSettings settings{.m_rng = rng,
                                                 .m_effective_feerate = CFeeRate{0},
                                                 .m_long_term_feerate = CFeeRate{0},
                                                 .m_discard_feerate = CFeeRate{0},
                                                 .m_max_tx_weight = std::nullopt};
            const auto preset = ResolvePreselectedInputs(*m_wallet, coin_control, settings);
            // If the picked coins cannot be resolved, they count as 0 and the reason is dropped,
            // since this method has no way to return an error.
            if (preset) total = preset->m_total_amount;
        }
        if (coin_control.m_add_inputs) {
            total += ListAvailableCoins(*m_wallet, &coin_control).m_total_amount;
        }
        return total;
    }
    isminetype isMineInput(const CTxIn& txin) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return InputIsMine(*m_wallet, txin);
    }
    isminetype isMineOutput(const CTxOut& txout) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->IsMineOutput(txout);
    }
    CAmount getInputDebit(const CTxIn& txin, isminetype filter) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->GetInputDebit(txin, filter);
    }
    // The filter selects which kinds of ownership count: with ISMINE_SPENDABLE a watch-only output
    // contributes 0, with ISMINE_ALL it contributes its value.
    CAmount getOutputCredit(const CTxOut& txout, isminetype filter) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return OutputGetCredit(*m_wallet, txout, filter);
    }
    CoinsList listCoinsByAddress() override
    {
        LOCK(m_wallet->m_wallet_mutex);
        CoinsList result;
        for (const auto& [dest, coins] : ListCoinsByAddress(*m_wallet)) {
            auto& group = result[dest];
            // Room is added to what the group already holds, so a destination that turns up more
            // than once is extended and not replaced.
            group.reserve(group.size() + coins.size());
            for (const COutput& coin : coins) {
                group.emplace_back(coin.outpoint, MakeWalletTxOut(*m_wallet, coin));
            }
        }
        return result;
    }
    // The result matches the request position by position. For three outpoints of which the second
    // is unknown, three entries come back and the second holds defaults, so callers can pair the
    // two lists by index.
    std::vector<WalletTxOut> getCoinsForOutpoints(const std::vector<COutPoint>& outputs) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        std::vector<WalletTxOut> result;
        result.reserve(outputs.size());
        for (const COutPoint& output : outputs) {
            // Added before any check, so that each early continue leaves a default entry in place
            // and the positions stay aligned.
            result.emplace_back();
            const CWalletTx* wtx = m_wallet->FindWalletTx(output.hash);
            // An index beyond the transaction's outputs names no coin: it keeps the defaults.
            if (!wtx || output.n >= wtx->tx->vout.size()) continue;
            const int depth = m_wallet->GetTxDepthInMainChain(*wtx);
            // A negative depth marks a transaction that conflicts with the chain, and its coins
            // keep the defaults. Depth 0, unconfirmed, is accepted.
            if (depth >= 0) result.back() = MakeWalletTxOut(*m_wallet, *wtx, output.n, depth);
        }
        return result;
    }
    CAmount requiredFee(unsigned int tx_bytes) override { return RequiredFee(*m_wallet, tx_bytes); }
    CAmount minimumFee(unsigned int tx_bytes, const CCoinControl& coin_control, int* returned_target,
                       FeeReason* reason) override
    {
        SmartFeeDetails fee_calc;
        // Target and reason come out of the same calculation as the fee, so they describe exactly
        // the amount returned. Either pointer may be null.
        const CAmount fee = MinimumTxFee(*m_wallet, tx_bytes, coin_control, &fee_calc);
        if (returned_target) *returned_target = fee_calc.usedTarget;
        if (reason) *reason = fee_calc.reason;
        return fee;
    }
    unsigned int confirmTarget() override { return m_wallet->m_confirm_target; }
    bool usesHdDerivation() override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->UsesHDDerivation();
    }
    bool canProduceAddresses() override { return m_wallet->CanProduceAddresses(/*internal=*/false); }
    bool privateKeysDisabled() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }
    bool canProduceBech32m() override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // Legacy wallets are turned down before any key manager is asked. canProduceAddressType
        // makes no such exception and relies on the active key manager alone.
        if (m_wallet->IsLegacyWallet()) return false;
        return m_wallet->ActiveKeyManager(OutputType::BECH32M, /*internal=*/false) != nullptr;
    }
    bool hasExternalSigner() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER); }
    OutputType defaultAddressType() override
    {
        // The settings window changes it on a running wallet, under the lock.
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->m_default_address_type;
    }
    bool canProduceAddressType(OutputType type) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->ActiveKeyManager(type, /*internal=*/false) != nullptr;
    }
    CAmount defaultMaxTxFee() override { return m_wallet->m_default_max_tx_fee; }
    // Passing false for load_on_start asks that the wallet also stay unloaded at the next start,
    // so this does more than close it for the present session.
    bool unloadWallet() override { return RemoveWallet(m_context, m_wallet, /*load_on_start=*/false); }
    bool isLegacyWallet() override { return m_wallet->IsLegacyWallet(); }

    // This and the handle methods after it connect a function to a wallet signal and give the
    // connection to the returned handler. Nothing is remembered here, so ending the subscription
    // is up to whoever holds the handler. The function runs on the thread that raises the signal,
    // which need not be the caller's.
    std::unique_ptr<Handler> handleUnload(std::function<void()> fn) override
    {
        return common::MakeSignalConnectionHandler(m_wallet->NotifyUnload.connect(fn));
    }
    std::unique_ptr<Handler> handleShowProgress(std::function<void(const std::string&, int)> fn) override
    {
        return common::MakeSignalConnectionHandler(m_wallet->ShowProgress.connect(fn));
    }
    std::unique_ptr<Handler> handleStatusChanged(std::function<void()> fn) override
    {
        // The signal passes the wallet pointer, which is dropped because the subscriber's function
        // takes no argument. fn is captured by copy: the parameter is gone once this method
        // returns, while the connection lives on.
        return common::MakeSignalConnectionHandler(m_wallet->NotifyStatusChanged.connect([fn](CWallet*) { fn(); }));
    }
    std::unique_ptr<Handler> handleAddressBookChanged(
        std::function<void(const CTxDestination&, const std::string&, bool, AddressPurpose, ChangeType)> fn) override
    {
        return common::MakeSignalConnectionHandler(m_wallet->NotifyAddressBookChanged.connect(
            [fn](const CTxDestination& dest, const std::string& label, bool is_mine, AddressPurpose purpose,
                 ChangeType status) { fn(dest, label, is_mine, purpose, status); }));
    }
    std::unique_ptr<Handler> handleTransactionChanged(std::function<void(const uint256&, ChangeType)> fn) override
    {
        return common::MakeSignalConnectionHandler(m_wallet->NotifyTransactionChanged.connect(
            [fn](const uint256& txid, ChangeType status) { fn(txid, status); }));
    }
    std::unique_ptr<Handler> handleWatchOnlyChanged(std::function<void(bool)> fn) override
    {
        return common::MakeSignalConnectionHandler(m_wallet->NotifyWatchonlyChanged.connect(fn));
    }
    std::unique_ptr<Handler> handleCanGetAddressesChanged(std::function<void()> fn) override
    {
        return common::MakeSignalConnectionHandler(m_wallet->NotifyCanGetAddressesChanged.connect(fn));
    }
    // A borrowed pointer: the caller must not delete it, nor use it after the last shared owner
    // has let go of the wallet.
    CWallet* walletObject() override { return m_wallet.get(); }

private:
    /** The context the wallet is registered in; only unloading uses it. */
    WalletContext& m_context;
    // Never null: MakeWalletInterface refuses a null wallet before it builds the object, and the
    // methods above dereference this without a check.
    std::shared_ptr<CWallet> m_wallet;
};

} // namespace

// The class is local to this file, so outside code obtains one only through this function. The
// context must outlive the returned object, which keeps a reference to it.
std::unique_ptr<interfaces::Wallet> MakeWalletInterface(WalletContext& context, const std::shared_ptr<CWallet>& wallet)
{
    // Passing null on lets a caller hand over the outcome of a failed look-up directly and test
    // just the returned pointer.
    if (!wallet) return nullptr;
    return std::make_unique<WalletImpl>(context, wallet);
}

} // namespace wallet

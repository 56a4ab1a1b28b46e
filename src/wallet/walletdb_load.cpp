// The record loop, the order of the load with its repairs once everything has been read, and the
// small record groups (address book, active key managers, master keys).

#include <wallet/walletdb_load.h>

#include <interfaces/chain.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <util/check.h>
#include <util/clientversion.h>
#include <util/tinyformat.h>
#include <wallet/addressbook.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletdb_records.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <exception>
#include <ios>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

namespace wallet {

namespace {

/** The value of the single record of `type` (a key without fields), when it exists and
 *  decodes. */
template <typename T>
std::optional<T> ReadSingleValue(DatabaseBatch& batch, const std::string& type)
{
    // Absent and undecodable records both give nullopt, so the caller can't tell them apart. An
    // unreadable "version", for instance, is handled like a missing one: the load goes on and the
    // record is marked to be written again.
    DataStream value;
    if (!batch.ReadKey(RecordPrefix(type), value)) return std::nullopt;
    try {
        T out;
        value >> out;
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

// A wallet without a chain interface has no node to ask, so its load is not interrupted by this
// check.
bool LoadStopRequested(const CWallet& wallet) { return wallet.m_chain && wallet.m_chain->shutdownRequested(); }

DataStream RecordPrefix(const std::string& type)
{
    // The string is serialized with its length in front, so types that merely begin alike, such as
    // "key" and "keymeta", have different prefixes and a scan for one does not pick up the other.
    DataStream prefix;
    prefix << type;
    return prefix;
}

LoadResult LoadRecords(CWallet* pwallet, DatabaseBatch& batch, const std::string& type, DataStream& prefix,
                       const LoadFunc& load_func)
{
    LoadResult result;
    // The cursor is given a view of the bytes in `prefix`, not a stream of its own, so `prefix`
    // has to stay alive and unchanged while the loop runs.
    std::unique_ptr<DatabaseCursor> cursor =
        batch.GetNewPrefixCursor(std::span<const std::byte>{prefix.data(), prefix.size()});
    if (!cursor) {
        pwallet->WalletLogPrintf("Error getting database cursor for '%s' records\n", type);
        result.m_code = DBErrors::CORRUPTED;
        return result;
    }
    // A record with a bad code does not end the loop: the remaining ones are still read, so one
    // pass logs each problem it finds. Only the end of the records, a failed cursor step or an
    // exception leaves it early.
    while (true) {
        DataStream key;
        DataStream value;
        const DatabaseCursor::Status status = cursor->Next(key, value);
        if (status == DatabaseCursor::Status::DONE) break;
        if (status == DatabaseCursor::Status::FAIL) {
            pwallet->WalletLogPrintf("Error reading next '%s' record for wallet database\n", type);
            // This assignment bypasses WorseOf: once a step fails, the group's code is CORRUPTED
            // whatever the earlier records gave. `m_count` keeps the number handed over before the
            // failure.
            result.m_code = DBErrors::CORRUPTED;
            break;
        }
        std::string record_type;
        // Reading the type moves the key stream on to the record's own fields, where `load_func`
        // starts. The type has to equal `type`, because the cursor yields only keys that begin
        // with its whole serialized form, length included.
        key >> record_type;
        Assert(record_type == type);
        std::string error;
        const DBErrors record_result = load_func(pwallet, key, value, error);
        if (record_result != DBErrors::LOADED_OK) pwallet->WalletLogPrintf("%s\n", error);
        result.m_code = WorseOf(result.m_code, record_result);
        // Records that gave an error code are counted too; one whose `load_func` throws is not,
        // since the exception leaves the function with the whole result.
        ++result.m_count;
    }
    return result;
}

LoadResult LoadRecords(CWallet* pwallet, DatabaseBatch& batch, const std::string& type, const LoadFunc& load_func)
{
    // A named local rather than a temporary, because the other overload takes the prefix by
    // non-const reference and uses it until its loop has ended.
    DataStream prefix = RecordPrefix(type);
    return LoadRecords(pwallet, batch, type, prefix, load_func);
}

DBErrors LoadAddressBookRecords(CWallet* pwallet, DatabaseBatch& batch)
{
    AssertLockHeld(pwallet->m_wallet_mutex);
    DBErrors result = DBErrors::LOADED_OK;

    const LoadResult names = LoadRecords(pwallet, batch, DBKeys::NAME,
                                         [](CWallet* wallet, DataStream& key, DataStream& value, std::string&) {
                                             AssertLockHeld(wallet->m_wallet_mutex);
                                             std::string address;
                                             std::string label;
                                             key >> address;
                                             value >> label;
                                             // Indexing creates the entry when it is absent. The
                                             // three groups of this function all reach entries
                                             // this way, so none depends on another having run
                                             // first, and a purpose or data record without a label
                                             // still gets its entry.
                                             wallet->m_address_book[AddressToDestination(address)].m_label = label;
                                             return DBErrors::LOADED_OK;
                                         });
    result = WorseOf(result, names.m_code);

    const LoadResult purposes = LoadRecords(
        pwallet, batch, DBKeys::PURPOSE, [](CWallet* wallet, DataStream& key, DataStream& value, std::string&) {
            AssertLockHeld(wallet->m_wallet_mutex);
            std::string address;
            std::string text;
            key >> address;
            value >> text;
            AddressBookEntry& entry = wallet->m_address_book[AddressToDestination(address)];
            const std::optional<AddressPurpose> purpose = PurposeFromString(text);
            // An unknown purpose is only worth a warning: the entry stays, its purpose is left
            // empty and the record counts as LOADED_OK, so the load still qualifies for the
            // upgrades that need a clean result.
            if (!purpose) {
                wallet->WalletLogPrintf("Warning: nonstandard purpose string '%s' for address '%s'\n", text, address);
            }
            entry.m_purpose = purpose;
            return DBErrors::LOADED_OK;
        });
    result = WorseOf(result, purposes.m_code);

    const LoadResult data = LoadRecords(pwallet, batch, DBKeys::DESTDATA,
                                        [](CWallet* wallet, DataStream& key, DataStream& value, std::string&) {
                                            AssertLockHeld(wallet->m_wallet_mutex);
                                            std::string address;
                                            std::string data_key;
                                            key >> address >> data_key;
                                            const CTxDestination dest = AddressToDestination(address);
                                            // Indexed only for its side effect: the entry exists
                                            // before either call below, and also when `data_key`
                                            // is of a kind not handled here, which is otherwise
                                            // skipped without an error.
                                            wallet->m_address_book[dest];
                                            if (data_key == "used") {
                                                wallet->LoadUsedMark(dest);
                                            } else if (data_key.size() >= 2 && data_key.starts_with("rr")) {
                                                std::string request;
                                                value >> request;
                                                // The request id is what follows the two-letter
                                                // mark: a `data_key` of "rr12" gives id "12". For
                                                // "used" the value is not read at all, as the
                                                // presence of the record is the information.
                                                wallet->LoadReceiveRequest(dest, data_key.substr(2), request);
                                            }
                                            return DBErrors::LOADED_OK;
                                        });
    return WorseOf(result, data.m_code);
}

DBErrors LoadActiveSPKMs(CWallet* pwallet, DatabaseBatch& batch)
{
    AssertLockHeld(pwallet->m_wallet_mutex);
    DBErrors result = DBErrors::LOADED_OK;
    // Declared outside the loop and keyed by type and side, so one output type may have both an
    // external and an internal manager, but not two on the same side.
    std::set<std::pair<OutputType, bool>> seen;
    for (const bool internal : {false, true}) {
        const std::string& type = internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK;
        const LoadResult loaded = LoadRecords(
            pwallet, batch, type,
            [&seen, internal](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
                AssertLockHeld(wallet->m_wallet_mutex);
                uint8_t type_byte;
                uint256 id;
                key >> type_byte;
                value >> id;
                // The byte names an output type only up to the last real one; anything else
                // cannot be made active.
                if (type_byte >= static_cast<uint8_t>(OutputType::UNKNOWN)) {
                    err = tinyformat::format("Error reading wallet database: unknown output type %u for an active "
                                    "ScriptPubKeyMan",
                                    type_byte);
                    return DBErrors::CORRUPTED;
                }
                const OutputType output_type = static_cast<OutputType>(type_byte);
                // Database keys are distinct, so two records with the same type byte must differ
                // in bytes after it, which are not read here. Without this check the later record
                // would silently compete with the first.
                if (!seen.emplace(output_type, internal).second) {
                    err = "Multiple ScriptpubKeyMans specified for a single type";
                    return DBErrors::CORRUPTED;
                }
                if (!wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                    // Thrown rather than returned, so it ends the whole load through the catch in
                    // LoadAllRecords instead of letting the loop go on. The test relies on the
                    // wallet flags having been adopted before this group is read.
                    throw std::runtime_error("LoadActiveSPKMs: active ScriptPubKeyMan in a legacy wallet");
                }
                wallet->LoadActiveScriptPubKeyMan(id, output_type, internal);
                return DBErrors::LOADED_OK;
            });
        result = WorseOf(result, loaded.m_code);
    }
    return result;
}

DBErrors LoadDecryptionKeys(CWallet* pwallet, DatabaseBatch& batch)
{
    // LoadAllRecords already holds this mutex when it calls here, so the lock is taken a second
    // time by the same thread; the mutex has to be recursive.
    LOCK(pwallet->m_wallet_mutex);
    const LoadResult loaded = LoadRecords(
        pwallet, batch, DBKeys::MASTER_KEY, [](CWallet* wallet, DataStream& key, DataStream& value, std::string& err) {
            AssertLockHeld(wallet->m_wallet_mutex);
            uint32_t id;
            key >> id;
            if (wallet->m_master_keys.contains(id)) {
                err = tinyformat::format("Error reading wallet database: duplicate CMasterKey id %u", id);
                return DBErrors::CORRUPTED;
            }
            CMasterKey master_key;
            // A master key that does not decode is turned into a code with its text, so the
            // following ones are still examined. A key too short to hold the id throws above,
            // outside this block, and ends the load.
            try {
                value >> master_key;
            } catch (const std::exception& e) {
                if (err.empty()) err = e.what();
                return DBErrors::CORRUPTED;
            }
            wallet->LoadMasterKey(id, master_key);
            return DBErrors::LOADED_OK;
        });
    return loaded.m_code;
}

DBErrors WalletBatch::LoadAllRecords(CWallet* pwallet, LoadUpgrades* deferred)
{
    LOCK(pwallet->m_wallet_mutex);
    DatabaseBatch& batch = *m_batch;

    // Without a readable "version" the record loaders are told the current client wrote the file,
    // so `last_client` gives them no sign of an older one.
    int last_client = CLIENT_VERSION;
    const std::optional<int32_t> stored_version = ReadSingleValue<int32_t>(batch, DBKeys::VERSION);
    if (stored_version) {
        last_client = *stored_version;
        pwallet->WalletLogPrintf("Last client version = %d\n", last_client);
    }

    DBErrors result = DBErrors::LOADED_OK;
    std::vector<uint256> upgraded_txs;
    bool any_unordered = false;
    try {
        if (const auto min_version = ReadSingleValue<int32_t>(batch, DBKeys::MINVERSION)) {
            pwallet->WalletLogPrintf("Wallet file version = %d\n", *min_version);
            // Checked before any record group is read, so a file that demands a newer format is
            // refused with nothing of its contents interpreted.
            if (*min_version > FEATURE_CURRENT) return DBErrors::WALLET_TOO_NEW;
            pwallet->m_wallet_version = *min_version;
        }
        // Flags come before the record groups because those depend on them: the descriptor flag
        // decides whether legacy records are loaded or only probed for, and whether an active key
        // manager is acceptable.
        if (const auto flags = ReadSingleValue<uint64_t>(batch, DBKeys::FLAGS)) {
            if (!pwallet->AdoptWalletFlags(*flags)) {
                pwallet->WalletLogPrintf("Error reading wallet database: Unknown non-tolerable wallet flags found\n");
                return DBErrors::WALLET_TOO_NEW;
            }
        }

        result = WorseOf(result, LoadLegacyWalletRecords(pwallet, batch, last_client));
        result = WorseOf(result, LoadDescriptorWalletRecords(pwallet, batch, last_client));
        // An unparseable descriptor alone stops here: the rest may depend on what it would have
        // produced. A worse code found together with it still lets the other groups be read.
        if (result == DBErrors::UNRECOGNIZED_DESCRIPTOR) return result;
        result = WorseOf(result, LoadAddressBookRecords(pwallet, batch));
        const std::optional<CBlockLocator> stored_best =
            ReadSingleValue<CBlockLocator>(batch, DBKeys::BESTBLOCK_NOMERKLE);
        // A stored best block the block index does not know at all (a reindex has emptied it)
        // is taken to be ahead of the chain: its height cannot be told until the block is back.
        bool chain_behind = false;
        if (pwallet->m_chain && stored_best && !stored_best->IsNull()) {
            const std::optional<int> stored_height = LocatorTipHeight(*pwallet->m_chain, *stored_best);
            // With a stored height of 800, a tip at 750 counts as behind and a tip at 800 does
            // not. A chain with no tip counts as -1, below even a stored height of 0.
            chain_behind = !stored_height || pwallet->m_chain->getTipHeight().value_or(-1) < *stored_height;
            if (chain_behind) pwallet->HoldStoredBestBlock(*stored_best);
        }
        result = WorseOf(result, LoadTxRecords(pwallet, batch, upgraded_txs, any_unordered, chain_behind));
        // A stop between the groups of changes: the next load goes on from what they left.
        if (result == DBErrors::INTERRUPTED) return result;
        result = WorseOf(result, LoadActiveSPKMs(pwallet, batch));
        result = WorseOf(result, LoadDecryptionKeys(pwallet, batch));
    } catch (...) {
        // Codes gathered so far are replaced, and nothing already loaded into `pwallet` is rolled
        // back, so after this result the object holds only part of the wallet.
        return DBErrors::CORRUPTED;
    }

    // Nothing is rewritten or upgraded in a wallet that showed any problem.
    if (result != DBErrors::LOADED_OK) return result;

    // The comparison is for inequality, not age: a file last written by a newer client is also
    // marked, and gets this client's number.
    LoadUpgrades upgrades{std::move(upgraded_txs), !stored_version || *stored_version != CLIENT_VERSION, any_unordered};
    // Filled in only here, after a clean load. On every earlier return `deferred` keeps what the
    // caller put in it, so the returned code must be checked before its contents are applied.
    if (deferred) {
        *deferred = std::move(upgrades);
        return result;
    }
    return ApplyLoadUpgrades(pwallet, upgrades);
}

DBErrors WalletBatch::ApplyLoadUpgrades(CWallet* pwallet, const LoadUpgrades& upgrades)
{
    // Taken here as well because deferred upgrades are applied after LoadAllRecords has returned
    // and released its own lock.
    LOCK(pwallet->m_wallet_mutex);
    DBErrors result = DBErrors::LOADED_OK;
    // A record not written is upgraded again at the next load. Bounded groups, each one database
    // transaction: not one synced write per record, and a stop is answered between them.
    const std::vector<uint256>& upgraded = upgrades.upgraded_txs;
    // With 600 upgraded transactions the groups are 0 to 255, 256 to 511 and 512 to 599; the
    // minimum below cuts the last one short. An empty list skips the loop, stop check included.
    for (size_t first = 0; first < upgraded.size(); first += LOAD_CHANGE_GROUP) {
        if (LoadStopRequested(*pwallet)) return DBErrors::INTERRUPTED;
        const size_t last = std::min(upgraded.size(), first + LOAD_CHANGE_GROUP);
        (void)RunWithinTxn(*this, "storing upgraded transactions", [&](WalletBatch& batch) {
            AssertLockHeld(pwallet->m_wallet_mutex);
            // `at` throws for an unknown id, so the listed transactions must still be in
            // `mapWallet` when deferred upgrades are applied. A failed store is ignored and the
            // group still asks to commit, keeping the others.
            for (size_t i = first; i < last; ++i) (void)batch.StoreTx(pwallet->mapWallet.at(upgraded[i]));
            return true;
        });
    }

    // Written after the transaction groups: a stop among them returns first and leaves the old
    // number, so the next load still passes the older client to the record loaders. A failed write
    // shows up as a mismatch then.
    if (upgrades.store_version) (void)StoreVersion(CLIENT_VERSION);


    // Every step here only writes what was read and found sound: a failure is the disk's.
    if (upgrades.any_unordered) {
        // Every transaction may move: all of them in one database transaction. One the file did
        // not take leaves the old order, renumbered again at the next load.
        DBErrors renumbered{DBErrors::LOAD_FAILED};
        // Two outcomes are tested: whether the transaction committed, and the code
        // RenumberTransactions gave, which reaches this scope only through the captured variable.
        // Its starting value is a failure, so a callback that never ran can't pass for success.
        const bool committed =
            pwallet->RunInSharedTxn("renumbering transactions", [&] { renumbered = pwallet->RenumberTransactions(); });
        if (!committed || renumbered != DBErrors::LOADED_OK) result = DBErrors::WRITE_FAILED;
    }
    // Each upgrade has its own try block, so a failure in one is recorded in `result` and the next
    // is still attempted.
    try {
        pwallet->UpgradeLegacyKeyMetadata();
    } catch (...) {
        result = DBErrors::WRITE_FAILED;
    }
    try {
        pwallet->UpgradeAllDescriptorCaches();
    } catch (...) {
        result = DBErrors::WRITE_FAILED;
    }

    // All three conditions are needed. The last one matters most: while any encrypted key exists,
    // erasing the master keys would make it impossible to decrypt.
    if (pwallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) && pwallet->HasMasterKeys() &&
        !pwallet->HasEncryptedKeys()) {
        pwallet->WalletLogPrintf("Detected extraneous encryption keys in this wallet without private keys. Removing "
                                 "extraneous encryption keys.\n");
        // A read-only legacy file cannot erase; its records go when it is moved into SQLite,
        // whose load erases them. Forgetting them here keeps such a wallet loadable.
        if (m_wallet_database.Format() != "bdb_ro") {
            for (const auto& [id, master_key] : pwallet->m_master_keys) {
                // Only the database record is erased here; the map being iterated is not touched
                // until the loop is done. A failure returns before the clearing below, so memory
                // keeps the full set of master keys.
                if (!DeleteMasterKey(id)) {
                    pwallet->WalletLogPrintf("Error: Unable to remove extraneous encryption key '%u'.\n", id);
                    return DBErrors::WRITE_FAILED;
                }
            }
        }
        // The map, the highest id and the flag describe the same set of keys and are reset
        // together, so that none still speaks of keys the others have forgotten.
        pwallet->m_master_keys.clear();
        pwallet->m_master_key_max_id = 0;
        pwallet->m_has_master_keys = false;
    }
    return result;
}

} // namespace wallet

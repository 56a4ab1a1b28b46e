// The wallet object's stored form: loading every record, the minimum version and the upgrade,
// moving a legacy file's records into SQLite, and the key birth times of a legacy wallet.

#include <wallet/wallet.h>

#include <util/check.h>
#include <util/clientversion.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/db_open.h>
#include <wallet/migrate_mark.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletdb_load.h>
#include <wallet/walletutil.h>

#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace wallet {

namespace {

/** The key prefix of the old key-pool records: the serialized type "pool". */
constexpr std::string_view POOL_PREFIX{"\x04pool", 5};

/** How far below the last processed block a key without a creation time is taken to be born
 *  at the latest. */
constexpr int KEY_BIRTH_SAFETY_BLOCKS{144};
/** Seconds taken off a key's birth block time, for clocks that ran ahead. */
constexpr int64_t KEY_BIRTH_SAFETY_SECONDS{7200};

} // namespace

DBErrors CWallet::LoadWallet(int do_init_used_flag, LoadUpgrades* deferred)
{
    LOCK(m_wallet_mutex);
    Assert(m_spk_managers.empty());
    Assert(m_wallet_flags == 0);

    DBErrors result;
    {
        WalletBatch batch{GetDatabase()};
        result = batch.LoadAllRecords(this, deferred);
    }

    if (result == DBErrors::REWRITE_REQUIRED) {
        if (GetDatabase().Rewrite(POOL_PREFIX)) {
            // The rewrite settles what made it necessary; without the current "version" the
            // next load would ask for it again, forever.
            WalletBatch batch{GetDatabase()};
            // A failed write only makes the next load rewrite the file again.
            (void)batch.StoreVersion(CLIENT_VERSION);
            for (const auto& [id, spkm] : m_spk_managers) spkm->OnDatabaseRewritten();
        }
        if (!m_spk_managers.empty()) return result;
    }

    if (m_spk_managers.empty()) {
        Assert(m_external_spk_managers.empty());
        Assert(m_internal_spk_managers.empty());
    }

    if (result == DBErrors::LOADED_OK && do_init_used_flag == 0) {
        for (const auto& [hash, wtx] : mapWallet) MarkPaidDestinations(wtx);
        if (LegacyScriptPubKeyMan* legacy = LegacyKeyManager()) {
            // A key handed out whose pool entry could not be erased (a sweep keeps its
            // destination once the transaction is out) is used all the same, as one seen on the
            // chain is.
            const std::map<CScript, int64_t> pool = legacy->PoolScripts();
            std::set<int64_t> paid;
            for (const auto& [hash, wtx] : mapWallet) {
                for (const CTxOut& txout : wtx.tx->vout) {
                    if (const auto it = pool.find(txout.scriptPubKey); it != pool.end()) paid.insert(it->second);
                }
            }
            for (auto it = paid.rbegin(); it != paid.rend(); ++it) legacy->MarkPoolEntryUsed(*it);
        }
    }
    return result;
}

bool CWallet::UpgradeWallet(int version, bilingual_str& error)
{
    int prev_version;
    {
        LOCK(m_wallet_mutex);
        prev_version = m_wallet_version;
    }
    if (version == 0) {
        WalletLogPrintf("Performing wallet upgrade to %i\n", FEATURE_CURRENT);
        version = FEATURE_CURRENT;
    } else {
        WalletLogPrintf("Allowing wallet upgrade up to %i\n", version);
    }
    if (version < prev_version) {
        error = tinyformat::FormatBilingual(
            TranslateLiteral("Cannot downgrade wallet from version %i to version %i. Wallet version unchanged."),
            prev_version, version);
        return false;
    }

    LOCK(m_wallet_mutex);
    if (!CanSupportFeature(FEATURE_HD_SPLIT) && version >= FEATURE_HD_SPLIT && version < FEATURE_CURRENT) {
        error = tinyformat::FormatBilingual(
            TranslateLiteral("Cannot upgrade a non HD split wallet from version %i to version %i without upgrading to "
                             "support pre-split keypool. Please use version %i or no version specified."),
            prev_version, version, static_cast<int>(FEATURE_CURRENT));
        return false;
    }

    RaiseMinVersion(ClosestWalletFeature(version), nullptr);

    for (ScriptPubKeyMan* spkm : ActiveKeyManagers()) {
        if (!spkm->Upgrade(prev_version, version, error)) return false;
    }
    return true;
}

bool CWallet::MigrateToSQLite(bilingual_str& error)
{
    LOCK(m_wallet_mutex);
    WalletLogPrintf("Migrating wallet storage database from BerkeleyDB to SQLite.\n");
    if (m_database->Format() == "sqlite") {
        error = TranslateLiteral("Error: This wallet already uses SQLite");
        return false;
    }

    // Every record, in cursor order. The copies may hold secrets: their buffers are wiped when
    // released.
    std::vector<std::pair<SerializeData, SerializeData>> records;
    {
        std::unique_ptr<DatabaseBatch> batch = m_database->MakeBatch();
        std::unique_ptr<DatabaseCursor> cursor = batch->GetNewCursor();
        if (!cursor) {
            error = TranslateLiteral("Error: Unable to begin reading all records in the database");
            return false;
        }
        DatabaseCursor::Status status;
        while (true) {
            DataStream key;
            DataStream value;
            status = cursor->Next(key, value);
            if (status != DatabaseCursor::Status::MORE) break;
            records.emplace_back(SerializeData{key.begin(), key.end()}, SerializeData{value.begin(), value.end()});
        }
        if (status != DatabaseCursor::Status::DONE) {
            error = TranslateLiteral("Error: Unable to read all records in the database");
            return false;
        }
    }

    // The new database is built beside the legacy file under a name of its own; the legacy file
    // stays as it is until the migration puts the new one in its place as its last step.
    const MigrationPaths paths = MigrationPathsOfName(m_name);
    const auto cannot_create = [&](const std::string& reason) {
        const std::string text = tinyformat::format("Error: Unable to create the new SQLite database %s: %s",
                                                    fs::PathToString(paths.new_file), reason);
        error = Untranslated(text);
        return false;
    };
    std::error_code ec;
    if (fs::exists(fs::symlink_status(paths.new_file, ec))) {
        return cannot_create("it exists");
    }
    DatabaseOptions options;
    options.must_create = true;
    options.required_format = DatabaseFormat::SQLITE;
    std::unique_ptr<WalletDatabase> new_database;
    const auto remove_new = [&] {
        new_database.reset();
        fs::remove(paths.new_file, ec);
        fs::path journal = paths.new_file;
        journal += "-journal";
        fs::remove(journal, ec);
    };
    try {
        new_database = std::make_unique<SQLiteDatabase>(paths.new_file.parent_path(), paths.new_file, options);
    } catch (const std::exception& e) {
        remove_new();
        return cannot_create(e.what());
    }

    bool written = false;
    {
        std::unique_ptr<DatabaseBatch> batch = new_database->MakeBatch();
        if (batch->TxnBegin()) {
            written = true;
            for (const auto& [key, value] : records) {
                // The new file starts empty: a key met twice means the records are not what
                // they should be.
                if (!batch->WriteKey(DataStream{std::span<const std::byte>{key.data(), key.size()}},
                                    DataStream{std::span<const std::byte>{value.data(), value.size()}},
                                    /*overwrite=*/false)) {
                    written = false;
                    break;
                }
            }
            if (written) {
                written = batch->TxnCommit();
            } else {
                (void)batch->TxnAbort(); // the failed write is what is reported
            }
        }
        batch->Close();
    }
    if (!written) {
        remove_new();
        error = TranslateLiteral("Error: Unable to write the wallet's records into the new SQLite database");
        return false;
    }

    m_database->Close();
    m_database = std::move(new_database);
    return true;
}

void CWallet::GetKeyBirthTimes(std::vector<std::pair<CKeyID, int64_t>>& births) const
{
    births.clear();

    const int last_height = GetLastBlockHeight();
    const int safe_height = last_height > KEY_BIRTH_SAFETY_BLOCKS ? last_height - KEY_BIRTH_SAFETY_BLOCKS : 0;
    uint256 safe_hash;
    CHECK_NONFATAL(chain().findAncestorByHeight(GetLastBlockHash(), safe_height,
                                                interfaces::FoundBlock{}.hash(safe_hash)));

    const LegacyScriptPubKeyMan* spkm = LegacyKeyManager();
    Assert(spkm != nullptr);

    // Keys without a creation time: the lowest block known to pay them, starting at the safe one.
    // Their place in `births` waits for the block's time.
    struct BirthBlock {
        int height;
        uint256 hash;
        size_t position;
    };
    std::map<CKeyID, BirthBlock> by_block;
    {
        LOCK(spkm->StoreLock());
        // The metadata and the keys are both in key id order: one merged walk, and `births`
        // comes out in that order too.
        const std::map<CKeyID, CKeyMetadata>& metadata = spkm->KeyMetadataWhileLocked();
        births.reserve(metadata.size());
        auto meta = metadata.begin();
        const auto take_metadata_before = [&](const CKeyID* bound) {
            for (; meta != metadata.end() && (!bound || meta->first < *bound); ++meta) {
                if (meta->second.nCreateTime != 0) births.emplace_back(meta->first, meta->second.nCreateTime);
            }
        };
        spkm->ForEachKeyWhileLocked([&](const CKeyID& key_id, const CKey*) {
            take_metadata_before(&key_id);
            if (meta != metadata.end() && meta->first == key_id && meta->second.nCreateTime != 0) return;
            by_block.emplace_hint(by_block.end(), key_id, BirthBlock{safe_height, safe_hash, births.size()});
            births.emplace_back(key_id, 0);
        });
        take_metadata_before(nullptr);
    }
    if (by_block.empty()) return;

    for (const auto& [hash, wtx] : mapWallet) {
        const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state);
        if (!conf) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            for (const CKeyID& key_id : KeyIdsOfScript(txout.scriptPubKey, *spkm)) {
                const auto it = by_block.find(key_id);
                if (it != by_block.end() && conf->confirmed_block_height < it->second.height) {
                    it->second.height = conf->confirmed_block_height;
                    it->second.hash = conf->confirmed_block_hash;
                }
            }
        }
    }

    for (const auto& [key_id, block] : by_block) {
        int64_t block_time = 0;
        CHECK_NONFATAL(chain().findBlock(block.hash, interfaces::FoundBlock{}.time(block_time)));
        births[block.position].second = block_time - KEY_BIRTH_SAFETY_SECONDS;
    }
}

} // namespace wallet

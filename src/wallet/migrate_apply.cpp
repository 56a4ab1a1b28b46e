// The migration proper of a converted legacy wallet: the companions for its watched and solvable
// scripts, and the move of its keys, transactions and address book into descriptor form inside
// one database transaction.

#include <wallet/migrate.h>
#include <wallet/migrate_mark.h>

#include <script/addresstype.h>
#include <script/descriptor.h>
#include <script/key_io.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
namespace {

/** An entry that holds something the address-book records store (a bare paid-to mark is rebuilt
 *  at every load and says nothing). */
bool HasStoredData(const AddressBookEntry& entry)
{
    return entry.m_label.has_value() || entry.m_purpose.has_value() || entry.m_used || !entry.m_receive_requests.empty();
}

/** Writes `entry` of `dest` through `batch`: purpose, label, receive requests and the used mark. */
bool StoreEntry(WalletBatch& batch, const CTxDestination& dest, const AddressBookEntry& entry)
{
    const std::string address = DestinationToAddress(dest);
    if (entry.m_purpose && !batch.StorePurpose(address, PurposeToString(*entry.m_purpose))) return false;
    if (entry.m_label && !batch.StoreLabel(address, *entry.m_label)) return false;
    for (const auto& [id, request] : entry.m_receive_requests) {
        if (!batch.StoreReceiveRequest(dest, id, request)) return false;
    }
    if (entry.m_used && !batch.StoreAddressUsed(dest, true)) return false;
    return true;
}

/** One companion wallet of the migration, made in a private context and filled with the
 *  descriptors of `descriptors`. Null with `error` on failure. */
std::shared_ptr<CWallet> MakeCompanion(CWallet& wallet, WalletContext& context, const std::string& name,
                                       const std::vector<std::pair<std::string, int64_t>>& descriptors,
                                       const std::function<bool(const std::string&)>& before_making,
                                       bilingual_str& error)
{
    WalletContext private_context;
    private_context.args = context.args;

    DatabaseOptions options;
    if (context.args) ReadDatabaseOptionsFromArgs(*context.args, options);
    options.must_create = true;
    options.required_format = DatabaseFormat::SQLITE;
    options.create_flags = WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DESCRIPTORS;
    options.create_flags |= wallet.m_wallet_flags & (WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_KEY_ORIGIN_METADATA);

    // The opener accepts an existing empty directory as a place for a new wallet, as a creation
    // does (a restore cut short leaves one); the migration must not take over (and, on a
    // rollback, remove) anything else it did not make. What a migration cut short began, and
    // no record owns, is set aside instead of blocking every later migration.
    const util::Result<fs::path> path = ResolveWalletPath(name);
    if (path) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(*path, ec);
        const bool empty_dir = status.type() == fs::file_type::directory && fs::is_empty(*path, ec) && !ec;
        std::string taken;
        if (!empty_dir && !SetAsideHalfMadeCompanion(context, name, *path, taken)) {
            error =
                tinyformat::FormatBilingual(TranslateLiteral("Wallet file creation failed: %s"), Untranslated(taken));
            return nullptr;
        }
    }

    if (before_making && !before_making(name)) {
        error = TranslateLiteral("Error: Failed to create new watchonly wallet");
        return nullptr;
    }

    DatabaseStatus status;
    bilingual_str open_error;
    std::unique_ptr<WalletDatabase> database = OpenNamedWalletDatabase(name, options, status, open_error);
    if (!database) {
        error = tinyformat::FormatBilingual(TranslateLiteral("Wallet file creation failed: %s"), open_error);
        return nullptr;
    }
    // Proof that this folder is the migration's own until the migration is finished.
    if (path && !WriteCompanionMark(*path)) {
        error = Untranslated(tinyformat::format("Error: Unable to write the companion mark %s",
                                                fs::PathToString(CompanionMarkOf(*path))));
        return nullptr;
    }
    std::vector<bilingual_str> warnings;
    bilingual_str create_error;
    std::shared_ptr<CWallet> companion =
        CWallet::Create(private_context, name, std::move(database), options.create_flags, create_error, warnings);
    if (!companion) {
        error = TranslateLiteral("Error: Failed to create new watchonly wallet");
        return nullptr;
    }

    {
        LOCK(companion->m_wallet_mutex);
        for (const auto& [text, creation_time] : descriptors) {
            FlatSigningProvider keys;
            std::string parse_error;
            std::vector<std::unique_ptr<Descriptor>> parsed = ParseDescriptors(text, keys, parse_error, /*require_checksum=*/true);
            CHECK_NONFATAL(parsed.size() == 1);
            CHECK_NONFATAL(!parsed.front()->IsRange());
            WalletDescriptor w_desc{std::move(parsed.front()), creation_time, 0, 0, 0};
            // A script dropped here would be a watched script lost with the legacy file.
            if (!companion->AddWalletDescriptor(w_desc, keys, "", /*internal=*/false)) {
                error = TranslateLiteral("Error: Failed to create new watchonly wallet");
                return companion;
            }
        }
    }
    // Entered into the start-up setting by the frame, once the main wallet is in place.
    return companion;
}

} // namespace

bool DoMigration(CWallet& wallet, WalletContext& context, bilingual_str& error, MigrationResult& result,
                 const std::function<bool(const std::string&)>& before_companion)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    std::optional<MigrationData> data = wallet.GetDescriptorsForLegacy(error);
    if (!data) return false;

    const std::string prefix = MigrationPrefix(wallet.m_name);
    if (!data->watchonly_descriptors.empty()) {
        wallet.WalletLogPrintf("Making a new watchonly wallet containing the watched scripts\n");
        result.watchonly_wallet =
            MakeCompanion(wallet, context, prefix + "_watchonly", data->watchonly_descriptors, before_companion, error);
        if (!error.empty()) return false;
        MigrationStepDone("watch-only companion made");
        data->watchonly_wallet = result.watchonly_wallet;
    }
    if (!data->solvable_descriptors.empty()) {
        wallet.WalletLogPrintf("Making a new watchonly wallet containing the unwatched solvable scripts\n");
        result.solvables_wallet =
            MakeCompanion(wallet, context, prefix + "_solvables", data->solvable_descriptors, before_companion, error);
        if (!error.empty()) return false;
        MigrationStepDone("solvables companion made");
        data->solvables_wallet = result.solvables_wallet;
    }

    return RunWithinTxn(wallet.GetDatabase(), "apply migration process", [&](WalletBatch& batch) {
        AssertLockHeld(wallet.m_wallet_mutex);
        util::Result<void> applied;
        try {
            applied = wallet.ApplyMigrationData(batch, *data);
        } catch (const std::exception& e) {
            // A throwing step must abandon the transaction like a failing one.
            applied = util::Error{Untranslated(e.what())};
        }
        if (!applied) {
            error = util::ErrorString(applied);
            return false;
        }
        wallet.WalletLogPrintf("Wallet migration complete.\n");
        return true;
    });
}

util::Result<void> CWallet::ApplyMigrationData(WalletBatch& batch, MigrationData& data)
{
    LegacyDataSPKM* legacy = LegacyDataKeyManager();
    if (!legacy) {
        return util::Error{
            Untranslated(FormatInternalBugMessage("Error: Legacy wallet data missing", __FILE__, __LINE__, __func__))};
    }
    const bool has_spendables = !data.descriptor_managers.empty() || data.hd_master_key.key.IsValid();

    // Watched scripts the legacy store never counted as its own: their address-book entries may
    // go without a home.
    std::set<CTxDestination> not_migrated;
    for (const CScript& script : legacy->UnownedWatchScripts()) {
        CTxDestination dest;
        if (ExtractDestination(script, dest)) not_migrated.insert(dest);
    }

    for (std::unique_ptr<DescriptorScriptPubKeyMan>& spkm : data.descriptor_managers) {
        const uint256 id = spkm->GetDescriptorId();
        if (m_spk_managers.contains(id)) {
            return util::Error{
                TranslateLiteral("Error: Duplicate descriptors created during migration. Your wallet may be corrupted.")};
        }
        RegisterKeyManager(id, std::move(spkm));
    }

    if (!legacy->DeleteRecordsInBatch(batch)) return util::Error{TranslateLiteral("Error: cannot remove legacy wallet records")};
    m_spk_managers.erase(legacy->GetDescriptorId());
    legacy = nullptr;
    m_external_spk_managers.clear();
    m_internal_spk_managers.clear();

    SetWalletFlagWithDB(batch, WALLET_FLAG_DESCRIPTORS);

    if (has_spendables && !IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        if (data.hd_master_key.key.IsValid()) {
            SetupDefaultDescriptorScriptPubKeyMans(batch, data.hd_master_key);
        } else {
            SetupOwnDescriptorScriptPubKeyMans(batch);
        }
    }

    CBlockLocator best_block;
    if (!batch.FetchBestBlock(best_block)) {
        return util::Error{TranslateLiteral("Error: Unable to read wallet's best block locator record")};
    }

    struct Companion {
        std::shared_ptr<CWallet> wallet;
        std::unique_ptr<WalletBatch> batch;
    };
    std::vector<Companion> companions;
    companions.reserve(2); // `watchonly` below points into it
    const auto begin = [&](const std::shared_ptr<CWallet>& companion, const char* locator_error, bool copy_order)
                           EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) -> util::Result<void> {
        auto companion_batch = std::make_unique<WalletBatch>(companion->GetDatabase());
        if (!companion_batch->TxnBeginRaw()) {
            return util::Error{tinyformat::FormatBilingual(
                TranslateLiteral("Error: database transaction cannot be executed for wallet %s"), companion->m_name)};
        }
        if (copy_order) {
            LOCK(companion->m_wallet_mutex);
            companion->m_order_pos_next = m_order_pos_next;
            if (!companion_batch->StoreOrderPosNext(companion->m_order_pos_next)) {
                return util::Error{tinyformat::FormatBilingual(
                    TranslateLiteral("Error: Unable to write data to disk for wallet %s"), companion->m_name)};
            }
        }
        if (!companion_batch->StoreBestBlock(best_block)) return util::Error{TranslateLiteral(locator_error)};
        companions.push_back(Companion{companion, std::move(companion_batch)});
        return {};
    };
    // A companion whose transaction was begun and not committed gives it up when this returns.
    struct AbortOpen {
        std::vector<Companion>& companions;
        ~AbortOpen()
        {
            for (Companion& c : companions) {
                if (c.batch && c.batch->HasActiveTxn()) std::ignore = c.batch->TxnAbortRaw();
            }
        }
    } abort_open{companions};

    if (data.watchonly_wallet) {
        if (auto begun = begin(data.watchonly_wallet, "Error: Unable to write watchonly wallet best block locator record",
                               /*copy_order=*/true);
            !begun) {
            return begun;
        }
    }
    Companion* const watchonly = data.watchonly_wallet ? &companions.front() : nullptr;
    if (data.solvables_wallet) {
        if (auto begun = begin(data.solvables_wallet, "Error: Unable to write solvable wallet best block locator record",
                               /*copy_order=*/false);
            !begun) {
            return begun;
        }
    }

    // Transactions, oldest first, so that a spend follows what it spends.
    std::vector<uint256> txids_to_delete;
    for (const auto& [pos, wtx] : m_tx_ordered) {
        const uint256 hash = wtx->GetHash().ToUint256();
        const bool is_mine = TxHasMineOutput(*wtx->tx) || TxSpendsMineOutput(*wtx->tx);
        if (watchonly) {
            CWallet& wo = *watchonly->wallet;
            LOCK(wo.m_wallet_mutex);
            if (wo.TxHasMineOutput(*wtx->tx) || wo.TxSpendsMineOutput(*wtx->tx)) {
                if (!wo.InsertLoadedTransaction(hash, MigrationCopy(*wtx)) || !watchonly->batch->StoreTx(wo.mapWallet.at(hash))) {
                    return util::Error{tinyformat::FormatBilingual(
                        TranslateLiteral("Error: Could not add watchonly tx %s to watchonly wallet"), hash.GetHex())};
                }
                if (!is_mine) txids_to_delete.push_back(hash);
                continue;
            }
        }
        if (!is_mine) {
            return util::Error{tinyformat::FormatBilingual(
                TranslateLiteral("Error: Transaction %s in wallet cannot be identified to belong to migrated wallets"),
                hash.GetHex())};
        }
    }
    if (!txids_to_delete.empty()) {
        if (util::Result<void> removed = RemoveTxs(batch, txids_to_delete); !removed) {
            return util::Error{TranslateLiteral("Error: Could not delete watchonly transactions. ") +
                               util::ErrorString(removed)};
        }
    }

    // The address book: receive entries the wallet no longer owns move to the first companion
    // owning them; every other entry is copied to each companion and stays.
    std::vector<CTxDestination> dests_to_delete;
    std::set<CTxDestination> received_by_companion;
    for (const auto& [dest, entry] : m_address_book) {
        const bool transfer = entry.m_purpose == AddressPurpose::RECEIVE && IsMineDestination(dest) == ISMINE_NO;
        bool taken = false;
        for (Companion& c : companions) {
            LOCK(c.wallet->m_wallet_mutex);
            if (transfer && c.wallet->IsMineDestination(dest) == ISMINE_NO) continue;
            AddressBookEntry& copy = c.wallet->m_address_book[dest];
            copy = entry;
            copy.m_paid_to = false;
            if (!StoreEntry(*c.batch, dest, entry)) {
                return util::Error{tinyformat::FormatBilingual(
                    TranslateLiteral("Error: Unable to write data to disk for wallet %s"), c.wallet->m_name)};
            }
            received_by_companion.insert(dest);
            if (transfer) {
                dests_to_delete.push_back(dest);
                taken = true;
                break;
            }
        }
        if (transfer && !taken) {
            if (!not_migrated.contains(dest)) {
                return util::Error{
                    TranslateLiteral("Error: Address book data in wallet cannot be identified to belong to migrated wallets")};
            }
            dests_to_delete.push_back(dest);
        }
    }

    for (Companion& c : companions) {
        if (!c.batch->TxnCommitRaw()) {
            return util::Error{tinyformat::FormatBilingual(
                TranslateLiteral("Error: Unable to write data to disk for wallet %s"), c.wallet->m_name)};
        }
    }

    for (const CTxDestination& dest : dests_to_delete) {
        if (!DelAddressBookWithDB(batch, dest)) {
            return util::Error{TranslateLiteral("Error: Unable to remove watchonly address book data")};
        }
    }

    if (!has_spendables) {
        // Nothing may be left behind that no wallet took: the file goes once this returns.
        for (const auto& [dest, entry] : m_address_book) {
            if (HasStoredData(entry) && !received_by_companion.contains(dest)) {
                return util::Error{TranslateLiteral("Error: Not all address book records were migrated")};
            }
        }
        // The removed transactions leave the map only when the transaction commits.
        if (mapWallet.size() > txids_to_delete.size()) {
            return util::Error{TranslateLiteral("Error: Not all transaction records were migrated")};
        }
    }
    return {};
}

} // namespace wallet

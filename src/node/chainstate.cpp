// The chain-state load steps, with the chain state of a UTXO snapshot found in the data
// directory: dropped on a rebuild, completed and cleaned up once its background validation has
// reached the base.

#include <node/chainstate.h>

#include <dbwrapper.h>
#include <dbwrapper_faults.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <node/undo.h>
#include <node/utxo_snapshot.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <txdb.h>
#include <util/arith_uint256.h>
#include <util/check.h>
#include <util/endian.h>
#include <util/fs.h>
#include <util/logging.h>
#include <util/result.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <validation.h>
#include <validation_disconnect.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace node {
namespace {

ChainstateLoadResult Fail(ChainstateLoadStatus status, const char* message)
{
    return {status, TranslateLiteral(message)};
}

/** A failure whose message is not meant for translation. */
ChainstateLoadResult FailUntranslated(ChainstateLoadStatus status, const char* message)
{
    return {status, Untranslated(message)};
}

/** Removes the temporary files that operations killed before they finished left behind, as
 *  recorded in the block-tree database; only regular files are removed. */
void RemoveAbandonedTemporaryFiles(kernel::BlockTreeDB& db)
{
    for (const std::string& text : db.TemporaryFiles()) {
        const fs::path path = fs::PathFromString(text);
        std::error_code ec;
        if (fs::symlink_status(path, ec).type() == fs::file_type::regular) {
            fs::remove(path, ec);
            if (ec) {
                LogWarning("Could not remove %s, left by an unfinished UTXO-set dump: %s", text, ec.message());
                continue;
            }
            LogInfo("Removed %s, left by an unfinished UTXO-set dump\n", text);
        }
        db.ForgetTemporaryFile(text);
    }
}

/** What MendUnreadableRecord did. */
enum class Mended {
    //! The record is read, or no longer looked for, by the next pass of the check.
    DONE,
    //! Nothing could be done: the check ends with its finding.
    NOTHING,
    //! The undo record was made again but cannot be written: the check ends, the entry as it was.
    NOT_WRITTEN,
};

/** Mends a record the start-up check could not read, so that the check can go on: a block's
 *  data is dropped, to be fetched again from a peer (the chain state keeps the block: it cannot
 *  be disconnected without it, and does not need it to go on); undo data is made again from the
 *  blocks, or else dropped with a warning, since no peer serves it. */
Mended MendUnreadableRecord(ChainstateManager& chainman, Chainstate& chainstate,
                            const CVerifyDB::UnreadableRecord& record) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    BlockManager& blockman = chainman.m_blockman;
    if (!record.entry) return Mended::NOTHING;
    CBlockIndex* entry = blockman.LookupBlockIndex(record.entry->GetBlockHash());
    if (!entry) return Mended::NOTHING;
    if (!record.undo) {
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) return Mended::NOTHING;
        blockman.DropUnreadableBlockData(*entry);
        return Mended::DONE;
    }
    if (!(entry->nStatus & BLOCK_HAVE_UNDO)) return Mended::NOTHING;
    CBlock block;
    const bool block_read = blockman.ReadBlock(block, *entry);
    switch (RemakeBlockUndo(chainstate, *entry, block_read ? &block : nullptr)) {
    case UndoRemake::MADE:
    case UndoRemake::IMPOSSIBLE: return Mended::DONE;
    case UndoRemake::WAITS_FOR_BLOCK:
        // The next pass would find the same record again: nothing is served before the check
        // ends, so the start cannot wait for the block below.
        DropUndoData(blockman, *entry);
        return Mended::DONE;
    case UndoRemake::NOT_WRITTEN: return Mended::NOT_WRITTEN;
    case UndoRemake::INTERRUPTED:
    case UndoRemake::CHANGED: return Mended::NOTHING;
    }
    return Mended::NOTHING;
}

/** Drops, as unreadable, the data of every block whose record lies wholly or partly past the end
 *  of its block file: a file cut short keeps nothing of them, however far below the blocks the
 *  start-up check reads they lie. Only the record that starts last in each file can run past its
 *  end, so one record header per file is read. A file that is missing is CheckBlockFilesPresent's. */
void DropRecordsPastFileEnds(BlockManager& blockman) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    std::map<int, std::optional<uint64_t>> sizes;
    std::map<int, CBlockIndex*> last_inside;
    std::vector<CBlockIndex*> past_end;
    for (CBlockIndex* entry : blockman.AllBlockIndexEntries()) {
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) continue;
        auto [it, inserted] = sizes.try_emplace(entry->nFile);
        if (inserted) {
            std::error_code ec;
            const uintmax_t size = fs::file_size(blockman.BlockFilePath(FlatFilePos{entry->nFile, 0}), ec);
            if (!ec) it->second = size;
        }
        if (!it->second) continue;
        if (entry->nDataPos > *it->second) {
            past_end.push_back(entry);
            continue;
        }
        CBlockIndex*& last = last_inside[entry->nFile];
        if (!last || last->nDataPos < entry->nDataPos) last = entry;
    }
    for (const auto& [file_num, entry] : last_inside) {
        if (entry->nDataPos < STORAGE_HEADER_BYTES) continue;
        AutoFile file{blockman.OpenBlockFile(FlatFilePos{file_num, entry->nDataPos - STORAGE_HEADER_BYTES},
                                             /*read_only=*/true)};
        std::array<std::byte, STORAGE_HEADER_BYTES> header;
        // A header that cannot be read is left to the reads of the start-up check.
        if (file.IsNull() || file.detail_fread(header) != header.size()) continue;
        const uint64_t length = ReadLE64(reinterpret_cast<const unsigned char*>(header.data()) + 4);
        if (length > *sizes.at(file_num) - entry->nDataPos) past_end.push_back(entry);
    }
    for (CBlockIndex* entry : past_end) blockman.DropUnreadableBlockData(*entry);
}

/** Drops the genesis block's data when its record does not read whole: the key check at the
 *  start judges the first record by its header and bytes alone, so that a record damaged under the right
 *  key is a damaged record, dropped like any other, and not a reason to doubt the key. Whole means
 *  a length taken up exactly by this network's genesis block. */
void DropUnreadableGenesisRecord(BlockManager& blockman, const uint256& genesis_hash)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    CBlockIndex* genesis = blockman.LookupBlockIndex(genesis_hash);
    if (!genesis || !(genesis->nStatus & BLOCK_HAVE_DATA)) return;
    std::vector<std::byte> raw;
    bool whole = blockman.ReadRawBlock(raw, FlatFilePos{genesis->nFile, genesis->nDataPos});
    if (whole) {
        try {
            SpanReader reader{raw};
            ParamsStream with_witness{reader, TX_WITH_WITNESS};
            CBlock block;
            with_witness >> block;
            BlockValidationState state;
            // A header that hashes right over transactions that do not match it is damage too.
            whole = reader.empty() && GetBlockIdentity(block) == genesis_hash && CheckMerkleCommitment(block, state);
        } catch (const std::exception&) {
            whole = false;
        }
    }
    if (!whole) blockman.DropUnreadableBlockData(*genesis);
}

/** The refusal of the coin database in `folder` for its failure `e` at the open or the load of its
 *  tip: its damage, mended by a rebuild of the chain state; a failing, full or read-only disk,
 *  which the same rebuild would meet; anything else is taken for damage, since the block files are
 *  its source. */
ChainstateLoadResult RefuseCoinsDB(const dbwrapper_error& e, const fs::path& folder, bool pruned)
{
    const std::string error = e.what();
    LogError("%s\n", error);
    if (UnmendableCause(error)) {
        return {ChainstateLoadStatus::FatalFailure,
                Untranslated(tinyformat::format("Error opening coins database in %s: %s; mend it and restart",
                                                fs::PathToString(folder), WriteFailureCause(error)))};
    }
    // A read of the loaded database words its damage already.
    if (ShowsDamage(error) || dynamic_cast<const dbwrapper_damage_error*>(&e)) {
        return {ChainstateLoadStatus::CoinsDamage, Untranslated(CoinsDamageText(error, folder, pruned))};
    }
    return {
        ChainstateLoadStatus::CoinsDamage,
        Untranslated(tinyformat::format("Error opening coins database in %s (%s); restart with %s",
                                        fs::PathToString(folder), error, pruned ? "-reindex" : "-reindex-chainstate"))};
}

/** Opens the coin database of `chainstate` (wiped when `wipe`), replays an unfinished write of it
 *  and loads its tip. The database's failures are thrown, for the caller to refuse the start with;
 *  everything else is the result. */
ChainstateLoadResult LoadCoinsAndTip(Chainstate& chainstate, const ChainstateLoadOptions& options, bool wipe,
                                     size_t db_cache, size_t tip_cache) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    chainstate.InitCoinsDB(db_cache, options.keep_coins_db_in_memory, wipe, "chainstate");
    if (options.on_coins_read_error) {
        chainstate.CoinsErrorCatcher().RegisterReadErrorCallback(options.on_coins_read_error);
    }
    if (chainstate.CoinsDB().HasLegacyCoinRecords()) {
        return Fail(ChainstateLoadStatus::IncompatibleDatabase,
                    "Unsupported chainstate database format found. Please restart with -reindex-chainstate. "
                    "This will rebuild the chainstate database.");
    }
    const CBlockIndex* damaged{nullptr};
    if (!chainstate.ReplayBlocks(&damaged)) {
        // Run before the network is up, the replay cannot wait for the block from a peer;
        // a rebuild of the chain state connects up to it and then does.
        if (damaged) {
            return {ChainstateLoadStatus::Failure,
                    tinyformat::FormatBilingual(
                        TranslateLiteral("The stored data of block %s at height %d is damaged; the coin database "
                                         "cannot be finished without it. It is fetched again from a peer once the "
                                         "coin database is rebuilt with -reindex-chainstate"),
                        damaged->GetBlockHash().ToString(), damaged->nHeight)};
        }
        return Fail(ChainstateLoadStatus::Failure,
                    "Unable to replay blocks. You will need to rebuild the database using -reindex-chainstate.");
    }
    chainstate.InitCoinsCache(tip_cache);
    Assert(chainstate.CanFlushToDisk());
    if (!wipe && !chainstate.CoinsTip().GetBestBlock().IsNull()) {
        if (!chainstate.LoadChainTip()) return Fail(ChainstateLoadStatus::Failure, "Error initializing block database");
        Assert(chainstate.m_chain.Tip() != nullptr);
    }
    return {ChainstateLoadStatus::Success, {}};
}

/** Whether the block files hold data: the first one exists and is not empty. */
bool BlockFilesHoldData(BlockManager& blockman)
{
    std::error_code ec;
    const uintmax_t size = fs::file_size(blockman.BlockFilePath(FlatFilePos{0, 0}), ec);
    return !ec && size > 0;
}

/** Whether the block index holds the flag of a reindex that has not finished. A flag that cannot
 *  be read is left to the block index's load, which names the failure. */
bool StoredReindexPending(BlockManager& blockman)
{
    bool reindexing{false};
    try {
        blockman.BlockTreeDatabase().HasReindexFlag(reindexing);
    } catch (const dbwrapper_error&) {
        return false;
    }
    return reindexing;
}

} // namespace

ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    if (static_cast<bool>(chainman.m_interrupt)) return {ChainstateLoadStatus::Interrupted, {}};

    if (util::Result<void> loaded = chainman.LoadBlockIndexState(); !loaded) {
        if (static_cast<bool>(chainman.m_interrupt)) return {ChainstateLoadStatus::Interrupted, {}};
        // The cause follows as a sentence of its own: the start adds the way out after it.
        bilingual_str message = TranslateLiteral("Error loading block database");
        const bilingual_str cause = util::ErrorString(loaded);
        if (!cause.empty()) message += Untranslated(". ") + cause;
        // A disk that fails the reads would fail the rebuild's too.
        if (const std::optional<std::string> disk = UnmendableCause(cause.original)) {
            return {ChainstateLoadStatus::FatalFailure,
                    message + Untranslated(tinyformat::format(". The cause is that %s; mend it and restart", *disk))};
        }
        return {ChainstateLoadStatus::Failure, message};
    }
    BlockManager& blockman = chainman.m_blockman;
    // Files that are elsewhere come back with their disk, and a key file the disk cannot store
    // is the disk's to mend: neither is cured by a rebuild.
    if (util::Result<void> present = blockman.CheckBlockFilesPresent(); !present) {
        return {ChainstateLoadStatus::FatalFailure, util::ErrorString(present)};
    }
    // Records a file cut short no longer holds are as unreadable as a torn one, wherever they lie.
    if (blockman.m_files_indexed) {
        DropRecordsPastFileEnds(blockman);
        DropUnreadableGenesisRecord(blockman, chainman.GetConsensus().hashGenesisBlock);
    }
    RemoveAbandonedTemporaryFiles(blockman.BlockTreeDatabase());
    // An empty index over block files that hold data is a reindex stopped between its wipe and
    // its stored flag (or a write-back that lost the index): taken for a new chain, the block
    // files would be written over and the coin database rebuilt from genesis without them. A new
    // node stopped in its first start reads its genesis block again, which does no harm.
    ChainstateLoadOptions resumed{options};
    if (blockman.m_files_indexed && blockman.BlockIndexSize() == 0 && BlockFilesHoldData(blockman)) {
        LogWarning("The block index in %s is empty while the block files hold blocks: the reindex is resumed",
                   fs::PathToString(chainman.m_options.datadir / "blocks" / "index"));
        try {
            blockman.BlockTreeDatabase().SetReindexFlag(true);
        } catch (const dbwrapper_error& e) {
            return {ChainstateLoadStatus::FatalFailure,
                    Untranslated(tinyformat::format("Error writing block database: %s; mend it and restart",
                                                    WriteFailureCause(e.what())))};
        }
        blockman.m_files_indexed = false;
        resumed.wipe_coins_db = true;
    }
    if (blockman.BlockIndexSize() != 0 &&
        !blockman.LookupBlockIndex(chainman.GetConsensus().hashGenesisBlock)) {
        return Fail(ChainstateLoadStatus::IncompatibleDatabase,
                    "Incorrect or no genesis block found. Wrong datadir for network?");
    }
    if (blockman.m_have_pruned && !options.prune_mode) {
        return Fail(ChainstateLoadStatus::Failure,
                    "You need to rebuild the database using -reindex to go back to unpruned mode.  This will "
                    "redownload the entire blockchain");
    }
    // During a reindex the genesis block comes back from the block files with the rest.
    if (blockman.m_files_indexed && !chainman.ActiveChainstate().LoadGenesisBlock()) {
        return Fail(ChainstateLoadStatus::Failure, "Error initializing block database");
    }

    Assert(chainman.m_total_coinstip_cache > 0);
    Assert(chainman.m_total_coinsdb_cache > 0);
    const std::vector<Chainstate*> chainstates = chainman.GetAll();
    const double share = chainstates.size() > 1 ? 0.2 : 1.0;
    for (Chainstate* chainstate : chainstates) {
        LogInfo("Initializing chainstate %s\n", chainstate->Describe());
        ChainstateLoadResult loaded;
        try {
            loaded = LoadCoinsAndTip(*chainstate, options, resumed.wipe_coins_db,
                                     static_cast<size_t>(chainman.m_total_coinsdb_cache * share),
                                     static_cast<size_t>(chainman.m_total_coinstip_cache * share));
        } catch (const dbwrapper_access_error& e) {
            // The database may well be intact: a rebuild would meet the same refusal.
            return {
                ChainstateLoadStatus::FatalFailure,
                Untranslated(tinyformat::format("Error opening coins database: %s; mend it and restart", e.what()))};
        } catch (const dbwrapper_error& e) {
            // Met by the open or by the reads of the tip's load: the same database, the same way out.
            return RefuseCoinsDB(e, chainman.m_options.datadir / "chainstate", options.prune_mode);
        }
        if (std::get<0>(loaded) != ChainstateLoadStatus::Success) return loaded;
    }
    for (const Chainstate* chainstate : chainstates) {
        if (chainstate->NeedsWitnessRedownload()) {
            return {ChainstateLoadStatus::Failure,
                    tinyformat::FormatBilingual(
                        TranslateLiteral("Witness data for blocks after height %d requires validation. Please restart with -reindex."),
                        chainman.GetConsensus().DeploymentHeight(Consensus::BURIED_SEGWIT))};
        }
    }
    chainman.MaybeRebalanceCaches();
    return {ChainstateLoadStatus::Success, {}};
}

ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes,
                                    const ChainstateLoadOptions& options)
{
    const uint256& assumed_valid = chainman.AssumedValidBlock();
    if (!assumed_valid.IsNull()) {
        LogInfo("Assuming ancestors of block %s have valid signatures.\n", assumed_valid.GetHex());
    } else {
        LogInfo("Validating signatures for all blocks.\n");
    }
    LogInfo("Setting nMinimumChainWork=%s\n", chainman.MinimumChainWork().GetHex());
    const arith_uint256 default_work = BlobToArithUint256(chainman.GetConsensus().nMinimumChainWork);
    if (chainman.MinimumChainWork() < default_work) {
        LogWarning("nMinimumChainWork set below default value of %s", default_work.GetHex());
    }
    const uint64_t prune_target = chainman.m_blockman.GetPruneTarget();
    if (prune_target == std::numeric_limits<uint64_t>::max()) {
        LogInfo("Block pruning enabled.  Use RPC call pruneblockchain(height) to manually prune block and undo files.\n");
    } else if (prune_target != 0) {
        LogInfo("Prune configured to target %u MiB on disk for block and undo files.\n", prune_target / (1024 * 1024));
    }

    // A reindex stopped before it wiped the coin database left the stored flag, and a coin
    // database naming blocks the emptied index no longer has: the reindex is resumed in full.
    ChainstateLoadOptions load_options{options};
    if (!load_options.wipe_coins_db && StoredReindexPending(chainman.m_blockman)) {
        LogInfo("A reindex is pending: the coins database is rebuilt as well\n");
        load_options.wipe_coins_db = true;
    }

    LOCK(::cs_main);
    chainman.m_total_coinstip_cache = cache_sizes.coins_cache_bytes;
    chainman.m_total_coinsdb_cache = cache_sizes.coins_db_bytes;
    chainman.InitializeChainstate(load_options.mempool);
    if (!chainman.m_options.datadir.empty()) RemoveUnfinishedSnapshotLoad(chainman.m_options.datadir);
    if (chainman.DetectSnapshotChainstate() && load_options.wipe_coins_db) {
        LogInfo("[snapshot] deleting snapshot chainstate due to reindexing\n");
        if (!chainman.DeleteSnapshotChainstate()) {
            return FailUntranslated(ChainstateLoadStatus::FatalFailure, "Couldn't remove snapshot chainstate.");
        }
    }
    if (ChainstateLoadResult result = CompleteChainstateInitialization(chainman, load_options);
        std::get<0>(result) != ChainstateLoadStatus::Success) {
        return result;
    }

    switch (chainman.MaybeCompleteSnapshotValidation()) {
    case SnapshotCompletionResult::SKIPPED:
        break;
    case SnapshotCompletionResult::SUCCESS: {
        LogInfo("[snapshot] cleaning up unneeded background chainstate, then reinitializing\n");
        if (!chainman.ValidatedSnapshotCleanup()) {
            return FailUntranslated(ChainstateLoadStatus::FatalFailure, "Background chainstate cleanup failed unexpectedly.");
        }
        Assert(chainman.GetAll().empty());
        Assert(!chainman.IsSnapshotValidated());
        chainman.InitializeChainstate(load_options.mempool);
        Assert(!chainman.IsSnapshotActive());
        chainman.ActiveChainstate().ClearCandidates();
        if (ChainstateLoadResult result = CompleteChainstateInitialization(chainman, load_options);
            std::get<0>(result) != ChainstateLoadStatus::Success) {
            return result;
        }
        break;
    }
    default:
        return Fail(ChainstateLoadStatus::FatalFailure,
                    "UTXO snapshot failed to validate. Restart to resume normal initial block download, or try "
                    "loading a different snapshot.");
    }
    return {ChainstateLoadStatus::Success, {}};
}

ChainstateLoadResult VerifyLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options)
{
    LOCK(::cs_main);
    for (Chainstate* chainstate : chainman.GetAll()) {
        if (options.wipe_coins_db || chainstate->CoinsTip().GetBestBlock().IsNull()) continue;
        const CBlockIndex* tip = chainstate->m_chain.Tip();
        if (tip && int64_t{tip->nTime} > GetTimeSeconds() + 2 * 60 * 60) {
            return Fail(ChainstateLoadStatus::Failure,
                        "The block database contains a block which appears to be from the future. This may be due "
                        "to your computer's date and time being set incorrectly. Only rebuild the block database if "
                        "you are sure that your computer's date and time are correct");
        }
        VerifyDBResult result;
        bool mended{false};
        bool bad_block_data{false};
        bool coins_inconsistent{false};
        std::optional<CVerifyDB::UnreadableRecord> not_written;
        while (true) {
            CVerifyDB verifier{chainman.GetNotifications()};
            result = verifier.VerifyDB(*chainstate, chainman.GetConsensus(), chainstate->CoinsDB(),
                                       static_cast<int>(options.verify_level), static_cast<int>(options.verify_depth));
            bad_block_data = verifier.BadBlockData();
            coins_inconsistent = verifier.CoinsInconsistent();
            if (result != VerifyDBResult::VERIFY_UNREADABLE) break;
            // Each record mended is read, or no longer looked for, by the next pass.
            const Mended outcome = MendUnreadableRecord(chainman, *chainstate, verifier.Unreadable());
            if (outcome == Mended::NOT_WRITTEN) not_written = verifier.Unreadable();
            if (outcome != Mended::DONE) break;
            mended = true;
        }
        // What was mended is on disk before the node goes on.
        if (mended) chainstate->ForceFlushStateToDisk();
        if (not_written) {
            // The record stays named by its entry, so that the next start makes it again; a
            // rebuild would meet the same undo file.
            const CBlockIndex& entry = *not_written->entry;
            return {ChainstateLoadStatus::FatalFailure,
                    Untranslated(tinyformat::format(
                        "The undo data of block %s at height %d cannot be read, and made again it cannot be written "
                        "to %s",
                        entry.GetBlockHash().ToString(), entry.nHeight,
                        fs::PathToString(chainman.m_blockman.UndoFilePath(FlatFilePos{entry.nFile, 0}))))};
        }
        switch (result) {
        case VerifyDBResult::VERIFY_OK:
        case VerifyDBResult::VERIFY_SKIPPED_MISSING_BLOCKS:
            break;
        case VerifyDBResult::VERIFY_CORRUPTED:
            if (coins_inconsistent) {
                // The blocks read and connect: what disagrees with them is the coin set.
                return {ChainstateLoadStatus::CoinsDamage,
                        Untranslated(
                            CoinsDamageText("Corruption: its coins disagree with the undo data of the recent blocks",
                                            chainman.m_options.datadir / "chainstate", options.prune_mode))};
            }
            return Fail(bad_block_data ? ChainstateLoadStatus::UnreadableBlockData : ChainstateLoadStatus::Failure,
                        "Corrupted block database detected");
        case VerifyDBResult::VERIFY_UNREADABLE:
            return Fail(ChainstateLoadStatus::UnreadableBlockData,
                        "Block or undo data of the recent blocks cannot be read from the block files");
        case VerifyDBResult::VERIFY_INTERRUPTED:
            return Fail(ChainstateLoadStatus::Interrupted, "Block verification was interrupted");
        case VerifyDBResult::VERIFY_SKIPPED_LEVEL3:
            if (options.full_verification_required) {
                return Fail(ChainstateLoadStatus::InsufficientDbCache, "Insufficient dbcache for block verification");
            }
            break;
        }
    }
    // A step of the start may have dropped the genesis block's data after it was first looked at.
    if (chainman.m_blockman.m_files_indexed) chainman.ActiveChainstate().RestoreGenesisBlockData();
    // Said at every start, not only at the one that found the damage, until the blocks are back.
    const CChain& active = chainman.ActiveChain();
    const auto missing = std::ranges::count_if(chainman.m_blockman.m_dropped_data,
                                               [&](const CBlockIndex* entry) { return active.Contains(entry); });
    if (missing > 0) {
        LogWarning("%d %s of the active chain %s no readable data; %s being fetched again from a peer", missing,
                   missing == 1 ? "block" : "blocks", missing == 1 ? "has" : "have",
                   missing == 1 ? "it is" : "they are");
    }
    return {ChainstateLoadStatus::Success, {}};
}

} // namespace node

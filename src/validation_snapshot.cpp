// The chain state of a UTXO snapshot beside the normal one: finding it again at start-up,
// completing its validation once the background chain state reaches its base, dropping it, and
// writing and removing its coins database.

#include <validation.h>

#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <node/utxo_snapshot.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

void FlushSnapshotToDisk(CCoinsViewCache& coins_cache, bool snapshot_loaded)
{
    VLLog::Timer<std::chrono::milliseconds> timer{
        "FlushSnapshotToDisk",
        tinyformat::format("%s (%.2f MB)", snapshot_loaded ? "saving snapshot chainstate" : "flushing coins cache",
                           double(coins_cache.DynamicMemoryUsage() / 1000000)),
        VLLog::LogFlags::ALL, /*msg_on_completion=*/false};
    // A failed write has already been reported as fatal by the database layer.
    (void)coins_cache.FlushToBase();
}

bool DeleteCoinsDBFromDisk(const fs::path& db_path, bool is_snapshot)
{
    if (is_snapshot) {
        const fs::path base_blockhash_path = db_path / node::SNAPSHOT_BLOCKHASH_FILENAME;
        try {
            if (!fs::remove(base_blockhash_path)) {
                LogWarning("[snapshot] snapshot chainstate dir being removed lacks %s file",
                           node::SNAPSHOT_BLOCKHASH_FILENAME);
            }
        } catch (const fs::filesystem_error& e) {
            LogInfo("[snapshot] failed to remove file %s: %s\n", fs::PathToString(base_blockhash_path), e.what());
        }
    }
    const std::string path_str = fs::PathToString(db_path);
    LogInfo("Removing leveldb dir at %s\n", path_str);
    if (!DestroyLevelDB(path_str)) {
        LogError("leveldb DestroyDB call failed on %s", path_str);
        return false;
    }
    std::error_code ec;
    return !fs::exists(db_path, ec) && !ec;
}

bool ChainstateManager::IsSnapshotActive() const
{
    LOCK(::cs_main);
    return m_snapshot_chainstate && m_active_chainstate == m_snapshot_chainstate.get();
}

bool ChainstateManager::DetectSnapshotChainstate()
{
    LOCK(::cs_main);
    Assert(m_ibd_chainstate && !m_snapshot_chainstate);
    const std::optional<fs::path> path = node::FindSnapshotChainstateDir(m_options.datadir);
    if (!path) return false;
    const std::optional<uint256> base_blockhash = node::ReadSnapshotBaseBlockhash(*path);
    if (!base_blockhash) return false;
    LogInfo("[snapshot] detected active snapshot chainstate (%s) - loading\n", fs::PathToString(*path));

    // The active chain state owns the memory pool: the background one only validates history.
    m_snapshot_chainstate = std::make_unique<Chainstate>(m_ibd_chainstate->m_mempool, m_blockman, *this, *base_blockhash);
    m_ibd_chainstate->m_mempool = nullptr;
    SetActiveChainstate(m_snapshot_chainstate.get());
    return true;
}

bool ChainstateManager::DeleteSnapshotChainstate()
{
    LOCK(::cs_main);
    Assert(m_snapshot_chainstate && m_ibd_chainstate);
    const std::optional<fs::path> path = node::FindSnapshotChainstateDir(m_options.datadir);

    // The database must be closed before its files can go; the normal chain state takes the
    // pool back before the snapshot chain state it belonged to is destroyed.
    m_snapshot_chainstate->ResetCoinsViews();
    m_ibd_chainstate->m_mempool = m_snapshot_chainstate->m_mempool;
    SetActiveChainstate(m_ibd_chainstate.get());
    m_snapshot_chainstate.reset();
    m_snapshot_validated = false;

    // Nothing on disk (an in-memory snapshot database) leaves nothing to remove.
    if (!path) return true;
    if (!DeleteCoinsDBFromDisk(*path, /*is_snapshot=*/true)) {
        LogError("[snapshot] could not remove the snapshot chainstate dir %s\n", fs::PathToString(*path));
        return false;
    }
    return true;
}

SnapshotCompletionResult ChainstateManager::MaybeCompleteSnapshotValidation()
{
    LOCK(::cs_main);
    if (!m_snapshot_chainstate || m_snapshot_chainstate->m_disabled || !m_ibd_chainstate ||
        m_ibd_chainstate->m_disabled || m_snapshot_validated) {
        return SnapshotCompletionResult::SKIPPED;
    }
    const uint256& base_hash = *Assert(m_snapshot_chainstate->m_from_snapshot_blockhash);
    const CBlockIndex* base = m_blockman.LookupBlockIndex(base_hash);
    if (!base || m_ibd_chainstate->m_chain.Tip() != base) return SnapshotCompletionResult::SKIPPED;

    const int base_height = base->nHeight;
    LogInfo("[snapshot] snapshot base block %s reached by the background chainstate at height %d; comparing UTXO set hashes\n",
            base_hash.ToString(), base_height);
    const std::vector<SnapshotPoint>& points = GetParams().SnapshotPoints();
    const auto point = std::find_if(points.begin(), points.end(),
                                    [&](const SnapshotPoint& p) { return p.blockHash == base_hash; });
    if (point == points.end()) {
        LogError("[snapshot] the network lists no snapshot at block %s\n", base_hash.ToString());
        SetSnapshotInvalid();
        return SnapshotCompletionResult::MISSING_CHAINPARAMS;
    }

    m_ibd_chainstate->ForceFlushStateToDisk();
    std::optional<kernel::CCoinsStats> stats;
    try {
        stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &m_ibd_chainstate->CoinsDB(), base,
                                         [this] {
                                             if (static_cast<bool>(m_interrupt)) throw StopHashingException{};
                                         });
    } catch (const StopHashingException&) {
        // A shutdown says nothing about the snapshot: the next start compares again.
        return SnapshotCompletionResult::SKIPPED;
    }
    if (!stats) {
        LogError("[snapshot] failed to hash the background chainstate's coins at height %d\n", base_height);
        SetSnapshotInvalid();
        return SnapshotCompletionResult::STATS_FAILED;
    }
    if (stats->hash_serialized != point->utxoSetHash) {
        LogError("[snapshot] hash mismatch: the background chainstate has %s at height %d, the snapshot %s\n",
                 stats->hash_serialized.ToString(), base_height, point->utxoSetHash.ToString());
        SetSnapshotInvalid();
        return SnapshotCompletionResult::HASH_MISMATCH;
    }

    LogInfo("[snapshot] snapshot beginning at %s has been fully validated\n", base_hash.ToString());
    m_snapshot_validated = true;
    m_ibd_chainstate->m_disabled = true;
    return SnapshotCompletionResult::SUCCESS;
}

void ChainstateManager::SetSnapshotInvalid()
{
    // The normal chain state carries on from what it validated itself, with the pool.
    m_snapshot_chainstate->m_disabled = true;
    m_ibd_chainstate->m_mempool = m_snapshot_chainstate->m_mempool;
    m_snapshot_chainstate->m_mempool = nullptr;
    SetActiveChainstate(m_ibd_chainstate.get());
    // Closed first, so that its directory can move.
    m_snapshot_chainstate->ResetCoinsViews();

    if (const std::optional<fs::path> path = node::FindSnapshotChainstateDir(m_options.datadir)) {
        fs::path invalid_path = *path;
        invalid_path += "_INVALID";
        std::error_code ec;
        // An older invalid snapshot is of no more use than this one.
        fs::remove_all(invalid_path, ec);
        fs::rename(*path, invalid_path, ec);
        if (ec) {
            LogError("[snapshot] Error renaming path (%s) -> (%s): %s\n", fs::PathToString(*path),
                     fs::PathToString(invalid_path), ec.message());
        } else {
            LogWarning("[snapshot] moved the invalid snapshot chainstate dir to %s", fs::PathToString(invalid_path));
        }
    }
    ReportFatalError("UTXO snapshot failed to validate. Restart to resume normal initial block download, or try "
                     "loading a different snapshot.");
}

// The chain state of a UTXO snapshot beside the normal one: finding it again at start-up,
// dropping it, and writing and removing its coins database.

#include <validation.h>

#include <dbwrapper.h>
#include <node/utxo_snapshot.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/logging.h>

#include <chrono>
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
    m_active_chainstate = m_snapshot_chainstate.get();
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
    m_active_chainstate = m_ibd_chainstate.get();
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

// Writing the chain state down: block and undo files, the block index and the coin cache, and the
// budgets of the coin caches.

#include <validation.h>

#include <kernel/mempool_options.h>
#include <node/validation_signals.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>
#include <util/random.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

namespace {

//! Mean gap between periodic writes, and the random spread added to it.
constexpr std::chrono::minutes DATABASE_WRITE_INTERVAL_MIN{50};
constexpr std::chrono::minutes DATABASE_WRITE_INTERVAL_SPREAD{20};
//! A cache this close to its budget counts as large, however big the budget.
constexpr int64_t MAX_BLOCK_COINSDB_USAGE_MARGIN{10 * 1024 * 1024};
//! Disk space a coin flush may need per cached coin.
constexpr uint64_t COIN_FLUSH_DISK_BYTES_PER_COIN{192};
constexpr size_t LARGE_COINS_FLUSH_WARNING_BYTES{size_t{1} << 30};

NodeClock::time_point NextWriteTime(NodeClock::time_point now)
{
    const int64_t spread = std::chrono::nanoseconds{DATABASE_WRITE_INTERVAL_SPREAD}.count();
    return now + DATABASE_WRITE_INTERVAL_MIN + NodeClock::duration{FastRandomContext{}.randrange<int64_t>(spread)};
}

} // namespace

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState()
{
    const size_t pool_limit = m_mempool ? static_cast<size_t>(m_mempool->CopyOptions().max_size_bytes) : 0;
    return GetCoinsCacheSizeState(m_coinstip_cache_size_bytes, pool_limit);
}

CoinsCacheSizeState Chainstate::GetCoinsCacheSizeState(size_t max_coins_cache_size_bytes, size_t max_mempool_size_bytes)
{
    const int64_t pool_usage = m_mempool ? static_cast<int64_t>(m_mempool->DynamicMemoryUsage()) : 0;
    const int64_t cache_size = static_cast<int64_t>(CoinsTip().DynamicMemoryUsage());
    // The unused part of the pool's budget lends itself to the coin cache.
    const int64_t total_space =
        static_cast<int64_t>(max_coins_cache_size_bytes) +
        std::max<int64_t>(static_cast<int64_t>(max_mempool_size_bytes) - pool_usage, 0);
    if (cache_size > total_space) {
        LogInfo("Cache size (%s) exceeds total space (%s)\n", cache_size, total_space);
        return CoinsCacheSizeState::CRITICAL;
    }
    const int64_t large_threshold = std::max(9 * total_space / 10, total_space - MAX_BLOCK_COINSDB_USAGE_MARGIN);
    return cache_size > large_threshold ? CoinsCacheSizeState::LARGE : CoinsCacheSizeState::OK;
}

namespace {

/** Whether the disks have room for a flush of `coins_count` coins that keeps the reserves: the
 *  block folder its own, the data folder the coins beside its own. */
bool RoomToFlush(const fs::path& blocks_dir, const fs::path& datadir, uint64_t coins_count)
{
    return HasEnoughDiskSpace(blocks_dir) && HasEnoughDiskSpace(datadir, COIN_FLUSH_DISK_BYTES_PER_COIN * coins_count);
}

} // namespace

bool Chainstate::FlushStateToDisk(BlockValidationState& state, FlushStateMode mode, int manual_prune_height)
{
    LOCK(::cs_main);
    Assert(this->CanFlushToDisk());
    CCoinsViewCache& coins = CoinsTip();
    bool coins_written{false};
    try {
        const uint32_t coins_count = coins.CachedCoinCount();
        const size_t coins_mem_usage = coins.DynamicMemoryUsage();
        const CoinsCacheSizeState cache_state = GetCoinsCacheSizeState();
        LOCK(m_blockman.cs_LastBlockFile);

        std::set<int> files_to_prune;
        if (m_blockman.IsPruneMode() && m_blockman.m_files_indexed) {
            // A manual height is never above the chain; at height 0 there is nothing to prune.
            const int manual_height = std::min(manual_prune_height, m_chain.Height());
            const auto prune_manually = [&] {
                VLLog::Timer<std::chrono::milliseconds> t{"FlushStateToDisk", "find files to prune (manual)",
                                                          VLLog::LogFlags::BENCH};
                m_blockman.FindFilesToPruneManual(files_to_prune, manual_height, *this, m_chainman);
            };
            if (m_blockman.m_check_pruning) {
                if (manual_height > 0) {
                    prune_manually();
                } else {
                    VLLog::Timer<std::chrono::milliseconds> t{"FlushStateToDisk", "find files to prune",
                                                              VLLog::LogFlags::BENCH};
                    m_blockman.FindFilesToPrune(files_to_prune, m_chain.Height(), *this, m_chainman);
                    m_blockman.m_check_pruning = false;
                }
            } else if (manual_height > 0) {
                prune_manually();
            }
        }
        const bool prune_flush{!files_to_prune.empty()};
        if (prune_flush && !m_blockman.m_have_pruned) {
            m_blockman.BlockTreeDatabase().StoreFlag("prunedblockfiles", true);
            m_blockman.m_have_pruned = true;
        }

        const auto now = NodeClock::now();
        const bool cache_large = mode == FlushStateMode::PERIODIC && cache_state >= CoinsCacheSizeState::LARGE;
        const bool cache_critical = mode == FlushStateMode::IF_NEEDED &&
                                    (cache_state >= CoinsCacheSizeState::CRITICAL || SystemNeedsMemoryReleased());
        const bool periodic_write = mode == FlushStateMode::PERIODIC && now >= m_next_write;
        const bool empty_cache = cache_large || mode == FlushStateMode::ALWAYS || cache_critical;

        const fs::path blocks_dir = m_blockman.BlockFilePath(FlatFilePos{0, 0}).parent_path();
        const bool stopping{static_cast<bool>(m_chainman.m_interrupt)};
        if (!periodic_write && !empty_cache && !prune_flush) {
            // The node stops taking blocks at the free space at which a flush would be refused,
            // so that none is taken that could not be written. The block just connected stays:
            // the flush of the stop may use the reserves, as refusing it would lose every block
            // taken since the last flush.
            if (mode != FlushStateMode::NONE && !stopping &&
                !RoomToFlush(blocks_dir, m_chainman.m_options.datadir, coins_count)) {
                m_chainman.ReportFatalError("Disk space is too low!");
            }
            if (m_next_write == NodeClock::time_point::max()) {
                m_next_write = NextWriteTime(now);
            }
            if (m_next_index_write == NodeClock::time_point::max()) ScheduleIndexWrite(now);
            // The coins may stay in memory until their write is due, but the block index may
            // not: a crash would lose every block it does not name, to be downloaded again. The
            // coins lost are only replayed from blocks on disk.
            const bool index_due =
                mode != FlushStateMode::NONE &&
                (now >= m_next_index_write || m_chain.Height() >= m_index_written_height + INDEX_WRITE_BLOCKS) &&
                m_blockman.HasUnwrittenIndexChanges();
            if (!index_due) return true;
            if (!WriteBlockFilesAndIndex(state)) return false;
            ScheduleIndexWrite(now);
            return true;
        }

        // A stopping node's flush, and one whose point is to delete pruned files (the way out of
        // a full disk), may use the reserves; each still needs the room of what it writes.
        const bool keep_reserve{!stopping && !(prune_flush && !periodic_write && !empty_cache)};
        if (!HasEnoughDiskSpace(blocks_dir, 0, keep_reserve)) {
            m_chainman.ReportFatalError("Disk space is too low!");
            return state.Error("Disk space is too low!");
        }
        if (!WriteBlockFilesAndIndex(state)) return false;
        ScheduleIndexWrite(now);
        if (!coins.GetBestBlock().IsNull()) {
            if (coins_mem_usage >= LARGE_COINS_FLUSH_WARNING_BYTES) {
                LogWarning("Flushing large (%d GiB) UTXO set to disk, it may take several minutes",
                           coins_mem_usage >> 30);
            }
            VLLog::Timer<std::chrono::milliseconds> t{
                "FlushStateToDisk",
                tinyformat::format("write coins cache to disk (%d coins, %.2fKiB)", coins_count, coins_mem_usage >> 10),
                VLLog::LogFlags::BENCH};
            if (!HasEnoughDiskSpace(m_chainman.m_options.datadir, COIN_FLUSH_DISK_BYTES_PER_COIN * coins_count,
                                    keep_reserve)) {
                m_chainman.ReportFatalError("Disk space is too low!");
                return state.Error("Disk space is too low!");
            }
            const bool ok = empty_cache ? coins.FlushToBase() : coins.SyncToBase();
            if (!ok) {
                m_chainman.ReportFatalError("Failed to write to coin database.");
                return state.Error("Failed to write to coin database.");
            }
            coins_written = true;
        }
        if (prune_flush) {
            // Only now may the index say the chosen files are gone: until the last batch of the
            // coins is synced, a power cut leaves the coins' previous state and a replay from it,
            // which reads every block above that state, the chosen ones among them. The files
            // go once the index no longer names them.
            for (const int file : files_to_prune) m_blockman.ForgetBlockFile(file);
            if (!WriteBlockFilesAndIndex(state)) return false;
            VLLog::Timer<std::chrono::milliseconds> t{"FlushStateToDisk", "unlink pruned files", VLLog::LogFlags::BENCH};
            m_blockman.UnlinkPrunedFiles(files_to_prune);
        }
        m_next_write = NextWriteTime(now);
    } catch (const std::runtime_error& e) {
        const std::string message = tinyformat::format("System error while flushing: %s", e.what());
        m_chainman.ReportFatalError(message);
        return state.Error(message);
    }

    if (coins_written) {
        if (ValidationSignals* signals = m_chainman.m_options.signals) {
            signals->ChainStateFlushed(CurrentRole(), LocatorForIndex(m_chain.Tip()));
        }
    }
    return true;
}

void Chainstate::ScheduleIndexWrite(NodeClock::time_point now)
{
    m_next_index_write = now + INDEX_WRITE_INTERVAL;
    m_index_written_height = m_chain.Height();
}

bool Chainstate::WriteBlockFilesAndIndex(BlockValidationState& state)
{
    {
        VLLog::Timer<std::chrono::milliseconds> t{"FlushStateToDisk", "write block and undo data to disk",
                                                  VLLog::LogFlags::BENCH};
        if (!m_blockman.FlushCurrentBlockFile(m_chain.Height())) {
            LogWarning("%s: Failed to flush block file.\n", "FlushStateToDisk");
            // The index and the coins must never point at block or undo data that may not be on
            // disk: stop before writing them (the sync failure was reported).
            return state.Error("Failed to flush block file.");
        }
    }
    VLLog::Timer<std::chrono::milliseconds> t{"FlushStateToDisk", "write block index to disk", VLLog::LogFlags::BENCH};
    if (!m_blockman.WriteDirtyIndexEntries()) {
        // A failed write of the database stopped the node already, with its cause.
        if (!m_blockman.BlockTreeDatabase().WriteFailed())
            m_chainman.ReportFatalError("Failed to write to block index database.");
        return state.Error("Failed to write to block index database.");
    }
    return true;
}

void Chainstate::ForceFlushStateToDisk()
{
    BlockValidationState state;
    if (!FlushStateToDisk(state, FlushStateMode::ALWAYS)) {
        LogWarning("Failed to force flush state (%s)", state.ToString());
    }
}

void Chainstate::PruneAndFlush()
{
    BlockValidationState state;
    m_blockman.m_check_pruning = true;
    if (!FlushStateToDisk(state, FlushStateMode::NONE)) {
        LogWarning("Failed to flush state (%s)", state.ToString());
    }
}

bool Chainstate::ResizeCoinsCaches(size_t coinstip_size, size_t coinsdb_size)
{
    LOCK(::cs_main);
    if (coinstip_size == m_coinstip_cache_size_bytes && coinsdb_size == m_coinsdb_cache_size_bytes) return true;
    const bool grew = coinstip_size > m_coinstip_cache_size_bytes;
    m_coinstip_cache_size_bytes = coinstip_size;
    m_coinsdb_cache_size_bytes = coinsdb_size;
    CoinsDB().ReopenWithCacheSize(coinsdb_size);
    LogInfo("[%s] resized coinsdb cache to %.1f MiB\n", Describe(), coinsdb_size * (1.0 / 1024 / 1024));
    LogInfo("[%s] resized coinstip cache to %.1f MiB\n", Describe(), coinstip_size * (1.0 / 1024 / 1024));
    BlockValidationState state;
    // A smaller budget empties the cache at once; a larger one can wait. A cache that holds no
    // coin and names its database's block, with every index change written, has nothing to
    // empty: that flush would only sync files and rewrite records that are already durable.
    if (!grew && NothingToFlush()) return true;
    return FlushStateToDisk(state, grew ? FlushStateMode::IF_NEEDED : FlushStateMode::ALWAYS);
}

bool Chainstate::NothingToFlush()
{
    LOCK(::cs_main);
    CCoinsViewCache& coins = CoinsTip();
    if (coins.CachedCoinCount() != 0 || m_blockman.HasUnwrittenIndexChanges()) return false;
    const uint256 best = coins.GetBestBlock();
    return !best.IsNull() && best == CoinsDB().GetBestBlock();
}

void ChainstateManager::MaybeRebalanceCaches()
{
    LOCK(::cs_main);
    const bool ibd_usable = m_ibd_chainstate && !m_ibd_chainstate->m_disabled;
    const bool snapshot_usable = m_snapshot_chainstate && !m_snapshot_chainstate->m_disabled;
    Assert(ibd_usable || snapshot_usable);
    if (ibd_usable && !snapshot_usable) {
        m_ibd_chainstate->ResizeCoinsCaches(m_total_coinstip_cache, m_total_coinsdb_cache);
    } else if (snapshot_usable && !ibd_usable) {
        LogInfo("[snapshot] allocating all cache to the snapshot chainstate\n");
        m_snapshot_chainstate->ResizeCoinsCaches(m_total_coinstip_cache, m_total_coinsdb_cache);
    } else {
        // The busier chain state gets most of the memory: the snapshot one while the node catches
        // up, the background one afterwards. The smaller share is set first.
        const auto share = [](size_t total, double fraction) { return static_cast<size_t>(double(total) * fraction); };
        Chainstate& small = InInitialBlockDownload() ? *m_ibd_chainstate : *m_snapshot_chainstate;
        Chainstate& large = InInitialBlockDownload() ? *m_snapshot_chainstate : *m_ibd_chainstate;
        small.ResizeCoinsCaches(share(m_total_coinstip_cache, 0.05), share(m_total_coinsdb_cache, 0.05));
        large.ResizeCoinsCaches(share(m_total_coinstip_cache, 0.95), share(m_total_coinsdb_cache, 0.95));
    }
}

// Choosing the block files to prune, automatically against the disk budget of a chain state or
// manually up to a height. Both only choose; the flush marks the files as pruned in the index once
// the coins no longer need their blocks, and deletes them after that.

#include <validation.h>

#include <kernel/chainparams.h>
#include <util/logging.h>
#include <util/translation.h>

#include <cstdint>

namespace node {

namespace {

/** One 16 MiB block-file allocation step and one 1 MiB undo-file step: the growth the files may
 *  see before the next prune check. */
constexpr uint64_t PRUNE_BUFFER_BYTES{BLOCKFILE_CHUNK_SIZE + UNDOFILE_CHUNK_SIZE};
/** The bytes assumed for each block still to be downloaded during initial sync. */
constexpr uint64_t PRUNE_BYTES_PER_BLOCK_AHEAD{1'000'000};

} // namespace

void BlockManager::FindFilesToPrune(std::set<int>& set_files_to_prune, int last_prune, const Chainstate& chain,
                                    ChainstateManager& chainman)
{
    LOCK2(::cs_main, cs_LastBlockFile);
    const uint64_t target = PruneTargetForChainstate(chainman.GetAll().size(), chain.m_from_snapshot_blockhash.has_value(),
                                                     chainman.InInitialBlockDownload());
    const int height = chain.m_chain.Height();
    const int best_header_height = chainman.m_best_header ? chainman.m_best_header->nHeight : height;
    if (height < 0 || target == 0) return;
    if (static_cast<uint64_t>(height) <= m_opts.chainparams.MinPruneHeight()) return;

    const auto [min_block_to_prune, max_block_to_prune] = chainman.GetPruneRange(chain, last_prune);

    uint64_t usage = TotalBlockFileBytes();
    DropLocksPastTarget(usage, target);
    uint64_t buffer = PRUNE_BUFFER_BYTES;
    int count = 0;
    if (usage + buffer >= target) {
        // During initial sync the coming blocks will fill the disk fast: make room for them now
        // rather than in many small passes.
        if (chainman.InInitialBlockDownload() && static_cast<uint64_t>(height) < static_cast<uint64_t>(best_header_height)) {
            buffer += static_cast<uint64_t>(best_header_height - height) * PRUNE_BYTES_PER_BLOCK_AHEAD;
        }
        const int max_file = MaxCursorFile();
        for (int file = 0; file < max_file; ++file) {
            const CBlockFileInfo& info = m_blockfile_info[file];
            if (info.nDataBytes == 0) continue;
            if (usage + buffer < target) break;
            if (info.nLastHeight > static_cast<uint32_t>(max_block_to_prune) ||
                info.nFirstHeight < static_cast<uint32_t>(min_block_to_prune)) {
                continue;
            }
            if (DoPruneLocksForbidPruning(info) || HasPendingWrite(file)) continue;
            set_files_to_prune.insert(file);
            ++count;
            usage -= uint64_t{info.nDataBytes} + info.nUndoBytes;
        }
    }
    LogDebug(VLLog::PRUNE,
             "[%s] target=%dMiB actual=%dMiB diff=%dMiB min_height=%d max_prune_height=%d removed %d blk/rev pairs\n",
             chain.CurrentRole(), target / 1024 / 1024, usage / 1024 / 1024,
             (static_cast<int64_t>(target) - static_cast<int64_t>(usage)) / 1024 / 1024, min_block_to_prune,
             max_block_to_prune, count);
}

void BlockManager::FindFilesToPruneManual(std::set<int>& set_files_to_prune, int nManualPruneHeight,
                                          const Chainstate& chain, ChainstateManager& chainman)
{
    Assert(IsPruneMode() && nManualPruneHeight > 0);
    LOCK2(::cs_main, cs_LastBlockFile);
    if (chain.m_chain.Height() < 0) return;
    const auto [min_block_to_prune, max_block_to_prune] = chainman.GetPruneRange(chain, nManualPruneHeight);
    int count = 0;
    const int max_file = MaxCursorFile();
    for (int file = 0; file < max_file; ++file) {
        const CBlockFileInfo& info = m_blockfile_info[file];
        if (info.nDataBytes == 0) continue;
        if (info.nLastHeight > static_cast<uint32_t>(max_block_to_prune) ||
            info.nFirstHeight < static_cast<uint32_t>(min_block_to_prune)) {
            continue;
        }
        if (DoPruneLocksForbidPruning(info) || HasPendingWrite(file)) continue;
        set_files_to_prune.insert(file);
        ++count;
    }
    LogInfo("[%s] Prune (Manual): prune_height=%d removed %d blk/rev pairs\n", chain.CurrentRole(), max_block_to_prune,
            count);
}

} // namespace node

util::Result<void> PruneBlockFilesManual(Chainstate& active_chainstate, int nManualPruneHeight)
{
    BlockValidationState state;
    if (!active_chainstate.FlushStateToDisk(state, FlushStateMode::NONE, nManualPruneHeight)) {
        LogWarning("Failed to flush state after manual prune (%s)", state.ToString());
        return util::Error{Untranslated(state.ToString())};
    }
    return {};
}

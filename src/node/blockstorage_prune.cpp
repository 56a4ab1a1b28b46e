// The block manager's side of pruning that needs no chain state: which files a prune lock keeps,
// deleting pruned files, the start-up clean-up of files an earlier run pruned, and the clean-up of
// the blocks directory before a reindex in prune mode. Choosing files is in validation_prune.cpp.

#include <node/blockstorage.h>

#include <util/check.h>
#include <util/logging.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <system_error>

namespace node {

namespace {

//! The height_first of a lock that protects nothing.
constexpr uint64_t INACTIVE_LOCK_HEIGHT{std::numeric_limits<uint64_t>::max()};
//! Blocks kept on either side of a lock's range, so that a short reorganisation cannot take an
//! index below what it still needs.
constexpr uint64_t PRUNE_LOCK_BUFFER{10};

/** Whether `name` is exactly `prefix` (3 letters), five ASCII digits and ".dat": the only names
 *  this node gives its block and undo files. */
bool IsNumberedFileName(const std::string& name, const char* prefix)
{
    if (name.size() != 12 || name.compare(0, 3, prefix) != 0 || name.compare(8, 4, ".dat") != 0) return false;
    for (size_t i = 3; i < 8; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

} // namespace

void BlockManager::DropLocksPastTarget(uint64_t usage, uint64_t target)
{
    const uint64_t file_size = m_opts.fast_prune ? MAX_BLOCKFILE_SIZE_FASTPRUNE : MAX_BLOCKFILE_SIZE;
    // Compared without a sum: manual pruning's target is the largest value, which a file's size
    // added to would wrap to almost nothing.
    if (usage <= target || usage - target <= file_size) return;
    std::erase_if(m_prune_locks, [&](const auto& entry) {
        const auto& [name, lock] = entry;
        if (!lock.bounded_by_target || lock.height_first == INACTIVE_LOCK_HEIGHT) return false;
        LogWarning("Pruning no longer keeps the blocks from height %d for %s: they would take the block files more "
                   "than one file past the prune target",
                   lock.height_first, lock.desc);
        return true;
    });
}

bool BlockManager::DoPruneLocksForbidPruning(const CBlockFileInfo& block_file_info)
{
    for (const auto& [name, lock] : m_prune_locks) {
        if (lock.height_first == INACTIVE_LOCK_HEIGHT) continue;
        // The lowest height the lock keeps, less one: a file whose blocks all lie at or below it
        // may go.
        const uint64_t lock_height = lock.height_first <= PRUNE_LOCK_BUFFER + 1 ? 1 : lock.height_first - PRUNE_LOCK_BUFFER - 1;
        const bool bounded = lock.height_last <= INACTIVE_LOCK_HEIGHT - PRUNE_LOCK_BUFFER;
        if (bounded && block_file_info.nFirstHeight > lock.height_last + PRUNE_LOCK_BUFFER) continue;
        if (lock_height >= block_file_info.nLastHeight) continue;
        LogDebug(VLLog::PRUNE, "%s limited pruning to height %d\n", name, lock_height);
        return true;
    }
    return false;
}

void BlockManager::UnlinkPrunedFiles(const std::set<int>& set_files_to_prune)
{
    for (const int file : set_files_to_prune) {
        const FlatFilePos pos{file, 0};
        // A descriptor kept past the removal would keep the file's space, and commit it instead
        // of a file made again under the same name.
        m_block_kept.Forget(file);
        m_undo_kept.Forget(file);
        std::error_code ec;
        const bool removed_block = fs::remove(m_block_files.FileName(pos), ec);
        const bool removed_undo = fs::remove(m_undo_files.FileName(pos), ec);
        if (removed_block || removed_undo) {
            LogDebug(VLLog::BLOCKSTORAGE, "Prune: %s deleted blk/rev (%05u)\n", "UnlinkPrunedFiles", file);
        }
    }
}

void BlockManager::RemoveAlreadyPrunedFiles()
{
    std::set<int> pruned;
    {
        LOCK(cs_LastBlockFile);
        if (!m_have_pruned) return;
        const int max_file = MaxCursorFile();
        for (int file = 0; file < max_file && static_cast<size_t>(file) < m_blockfile_info.size(); ++file) {
            if (m_blockfile_info[file].nDataBytes == 0) pruned.insert(file);
        }
    }
    UnlinkPrunedFiles(pruned);
}

void BlockManager::CleanupBlockRevFiles() const
{
    LogInfo("Removing unusable blk?????.dat and rev?????.dat files for -reindex with -prune\n");
    // Block files by their five digits; the byte order of equal-length digit strings is the
    // numeric order.
    std::map<std::string, fs::path> block_files;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_opts.blocks_dir)) {
        if (!fs::is_regular_file(entry.status())) continue;
        const std::string name = fs::PathToString(entry.path().filename());
        if (IsNumberedFileName(name, "blk")) {
            block_files.emplace(name.substr(3, 5), entry.path());
        } else if (IsNumberedFileName(name, "rev")) {
            fs::remove(entry.path());
        }
    }
    // A reindex reads block files from 0 up to the first gap; anything after it would never be
    // read, and its blocks would stay counted against the prune budget.
    int contiguous = 0;
    for (const auto& [digits, path] : block_files) {
        if (std::atoi(digits.c_str()) == contiguous) {
            ++contiguous;
        } else {
            fs::remove(path);
        }
    }
}

std::optional<int> GetPruneHeight(const BlockManager& blockman, const CChain& chain)
{
    const CBlockIndex* first_block = chain[1];
    const CBlockIndex* chain_tip = chain.Tip();
    if (!first_block || !chain_tip) return std::nullopt;

    // A tip without data or undo data means every block below it is gone as well.
    if ((chain_tip->nStatus & BLOCK_HAVE_MASK) != BLOCK_HAVE_MASK) return chain_tip->nHeight;

    const CBlockIndex& first_unpruned = *CHECK_NONFATAL(blockman.GetFirstBlock(*chain_tip, BLOCK_HAVE_MASK, first_block));
    // The genesis block has no undo data, so the run that matters starts at height 1.
    if (&first_unpruned == first_block) return std::nullopt;
    return CHECK_NONFATAL(first_unpruned.pprev)->nHeight;
}

} // namespace node

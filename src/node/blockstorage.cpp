#include <node/blockstorage.h>

#include <node/blocksdir_key.h>

#include <consensus/validation.h>
#include <crypto/hash.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <kernel/pow.h>
#include <kernel/signet.h>
#include <node/undo.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/result.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/syscall_priority.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace node {

std::ostream& operator<<(std::ostream& os, const BlockfileType& type)
{
    switch (type) {
    case BlockfileType::NORMAL: os << "normal"; break;
    case BlockfileType::ASSUMED: os << "assumed"; break;
    default: os.setstate(std::ios_base::failbit);
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const BlockfileCursor& cursor)
{
    os << tinyformat::format("BlockfileCursor(file_num=%d, undo_height=%d)", cursor.file_num, cursor.undo_height);
    return os;
}

namespace {
//! The smallest page the system gives back: a recycled range starts on such a boundary.
constexpr uint64_t RECYCLE_PAGE_BYTES{4096};
//! Where a range given back after `recycled_to` starts: on the page that holds it.
constexpr uint64_t RecyclePageStart(uint64_t recycled_to) { return recycled_to - recycled_to % RECYCLE_PAGE_BYTES; }

void FatalError(kernel::Notifications& notifications, const bilingual_str& message)
{
    LogError("%s\n", message.original);
    notifications.reportFatalError(message);
}

void FatalError(kernel::Notifications& notifications, BlockValidationState& state, const bilingual_str& message)
{
    FatalError(notifications, message);
    state.Error(message.original);
}
} // namespace

bool BlockIndexWorkOrder::operator()(const CBlockIndex* a, const CBlockIndex* b) const
{
    if (a->nChainWork != b->nChainWork) return a->nChainWork < b->nChainWork;
    if (a->nSequenceId != b->nSequenceId) return a->nSequenceId > b->nSequenceId;
    return a > b;
}

BlockManager::BlockManager(const util::SignalInterrupt& interrupt, Options opts)
    : m_interrupt{interrupt}, m_prune_mode{opts.prune_target != 0}, m_blocks_key_unstored{HoldsBackNewXorKey(opts)},
      m_blocks_key{InitBlocksdirXorKey(opts, /*store_new=*/!m_blocks_key_unstored)}, m_opts{std::move(opts)},
      m_block_files{m_opts.blocks_dir, "blk",
                    m_opts.fast_prune ? BLOCKFILE_CHUNK_SIZE_FASTPRUNE : BLOCKFILE_CHUNK_SIZE},
      m_undo_files{m_opts.blocks_dir, "rev", UNDOFILE_CHUNK_SIZE}
{
    m_blockfile_cursors[static_cast<size_t>(BlockfileType::NORMAL)] = BlockfileCursor{};
    DBParams block_tree_params = m_opts.block_tree_db_params;
    // The database takes no write after a failed one until it is opened again, and other threads
    // read it at any time, so it cannot be reopened under them: the node stops at the failure,
    // with its cause, rather than run on towards an index write it would refuse.
    block_tree_params.on_write_failure = [this](const std::string& error) {
        FatalError(m_opts.notifications, Untranslated("Failed to write to block index database. " + error));
    };
    // A rebuild starts the index afresh from the block files, but the temporary files the old
    // index recorded are still on disk: their records go over to the new database, so that the
    // start removes those files all the same.
    std::vector<std::string> temporary_files;
    std::error_code ec;
    if (block_tree_params.wipe && !block_tree_params.in_memory && fs::exists(block_tree_params.path, ec)) {
        DBParams old_params = block_tree_params;
        old_params.wipe = false;
        try {
            temporary_files = kernel::BlockTreeDB{old_params}.TemporaryFiles();
        } catch (const std::exception& e) {
            LogWarning("Could not read the temporary files recorded in %s before its rebuild: %s\n",
                       fs::PathToString(block_tree_params.path), e.what());
        }
    }
    m_block_tree_db = std::make_unique<kernel::BlockTreeDB>(block_tree_params);
    for (const std::string& file : temporary_files) m_block_tree_db->RecordTemporaryFile(file);
    if (m_opts.block_tree_db_params.wipe) {
        m_block_tree_db->SetReindexFlag(true);
        m_files_indexed = false;
        if (m_prune_mode) CleanupBlockRevFiles();
    }
}

CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash)
{
    const auto it = m_block_index.find(hash);
    return it == m_block_index.end() ? nullptr : &it->second;
}

const CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash) const
{
    const auto it = m_block_index.find(hash);
    return it == m_block_index.end() ? nullptr : &it->second;
}

CBlockIndex* BlockManager::EntryForHash(const uint256& hash)
{
    if (hash.IsNull()) return nullptr;
    auto [it, inserted] = m_block_index.try_emplace(hash);
    if (inserted) it->second.phashBlock = &it->first;
    return &it->second;
}

CBlockIndex* BlockManager::InsertHeader(const CBlockHeader& header, CBlockIndex*& best_header)
{
    return InsertHeader(header, GetBlockIdentity(header), best_header);
}

CBlockIndex* BlockManager::InsertHeader(const CBlockHeader& header, const uint256& hash, CBlockIndex*& best_header)
{
    auto [it, inserted] = m_block_index.try_emplace(hash, header);
    CBlockIndex& entry = it->second;
    if (!inserted) return &entry;
    entry.phashBlock = &it->first;
    if (auto prev = m_block_index.find(header.hashPrevBlock); prev != m_block_index.end() && &prev->second != &entry) {
        entry.pprev = &prev->second;
        entry.nHeight = entry.pprev->nHeight + 1;
    }
    entry.LinkSkipAncestor();
    entry.m_work_scale = WorkScaleForHeader(entry.pprev, header, m_opts.chainparams.GetConsensus());
    entry.nTimeMax = entry.pprev ? std::max(entry.pprev->nTimeMax, entry.nTime) : entry.nTime;
    entry.nChainWork = (entry.pprev ? entry.pprev->nChainWork : arith_uint256{}) + GetBlockWork(entry);
    entry.nSequenceId = 1;
    entry.RaiseValidity(BLOCK_VALID_TREE);
    if (!best_header || best_header->nChainWork < entry.nChainWork) best_header = &entry;
    m_dirty_entries.insert(&entry);
    return &entry;
}

void BlockManager::DropUnreadableBlockData(CBlockIndex& entry)
{
    if (!(entry.nStatus & BLOCK_HAVE_DATA)) return;
    LogWarning("The data of block %s at height %d cannot be read from %s; it is fetched again from a peer",
               entry.GetBlockHash().ToString(), entry.nHeight,
               fs::PathToString(BlockFilePath(FlatFilePos{entry.nFile, entry.nDataPos})));
    entry.nStatus &= ~BLOCK_HAVE_DATA;
    entry.nDataPos = 0;
    // Without undo data the entry needs no file either.
    if (!(entry.nStatus & BLOCK_HAVE_UNDO)) entry.nFile = 0;
    m_dropped_data.insert(&entry);
    m_dirty_entries.insert(&entry);
    // A block that waited for this one waits again, for the copy to come.
    std::erase_if(m_unlinked, [&](const auto& link) { return link.second == &entry; });
}

void BlockManager::AddUnlinkedBlock(CBlockIndex* entry)
{
    auto [first, last] = m_unlinked.equal_range(entry->pprev);
    for (auto it = first; it != last; ++it) {
        if (it->second == entry) return;
    }
    m_unlinked.emplace_hint(last, entry->pprev, entry);
}

std::vector<CBlockIndex*> BlockManager::AllBlockIndexEntries()
{
    std::vector<CBlockIndex*> out;
    out.reserve(m_block_index.size());
    for (auto& [_, entry] : m_block_index) out.push_back(&entry);
    return out;
}

const CBlockIndex* BlockManager::GetFirstBlock(const CBlockIndex& upper, uint32_t status_mask, const CBlockIndex* lower) const
{
    const CBlockIndex* last_block = &upper;
    assert((last_block->nStatus & status_mask) == status_mask);
    while (last_block->pprev && (last_block->pprev->nStatus & status_mask) == status_mask) {
        if (lower) {
            if (last_block == lower) return last_block;
            assert(last_block->nHeight >= lower->nHeight);
        }
        last_block = last_block->pprev;
    }
    return last_block;
}

bool BlockManager::HasContiguousBlockData(const CBlockIndex& upper, const CBlockIndex& lower) const
{
    if (!(upper.nStatus & BLOCK_HAVE_DATA)) return false;
    return GetFirstBlock(upper, BLOCK_HAVE_DATA, &lower) == &lower;
}

bool BlockManager::IsBlockDataPruned(const CBlockIndex& entry) const
{
    return m_have_pruned && !(entry.nStatus & BLOCK_HAVE_DATA) && entry.nTx > 0;
}

CBlockIndex* BlockManager::LastCheckpointIndex(const std::map<int, uint256>& checkpoints)
{
    for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
        if (CBlockIndex* entry = LookupBlockIndex(it->second)) return entry;
    }
    return nullptr;
}

void BlockManager::ForgetBlockFile(int file_num)
{
    LOCK(cs_LastBlockFile);
    for (auto& [_, entry] : m_block_index) {
        if (entry.nFile != file_num) continue;
        entry.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
        entry.nFile = 0;
        entry.nDataPos = 0;
        entry.nUndoPos = 0;
        m_dirty_entries.insert(&entry);
        auto [first, last] = m_unlinked.equal_range(entry.pprev);
        for (auto it = first; it != last;) {
            it = it->second == &entry ? m_unlinked.erase(it) : std::next(it);
        }
    }
    m_blockfile_info.at(file_num) = CBlockFileInfo{};
    m_dirty_files.insert(file_num);
}

BlockfileType BlockManager::FileTypeForHeight(int height) const
{
    return m_snapshot_height && height >= *m_snapshot_height ? BlockfileType::ASSUMED : BlockfileType::NORMAL;
}

AutoFile BlockManager::OpenBlockFile(const FlatFilePos& pos, bool read_only) const
{
    return AutoFile{m_block_files.Open(pos, read_only), m_blocks_key};
}

AutoFile BlockManager::OpenUndoFile(const FlatFilePos& pos, bool read_only) const
{
    return AutoFile{m_undo_files.Open(pos, read_only), m_blocks_key};
}

fs::path BlockManager::BlockFilePath(const FlatFilePos& pos) const
{
    return m_block_files.FileName(pos);
}

fs::path BlockManager::UndoFilePath(const FlatFilePos& pos) const { return m_undo_files.FileName(pos); }

namespace {
bilingual_str FlushFailed(bool undo)
{
    return undo ? TranslateLiteral("Flushing undo file to disk failed. This is likely the result of an I/O error.")
                : TranslateLiteral("Flushing block file to disk failed. This is likely the result of an I/O error.");
}
} // namespace

bool BlockManager::NoteCommit(int file_num, bool undo, FlatFileSeq::Flushed flushed)
{
    // Read after the commit: a give-back that took the file's report before the commit's
    // sync holds the lock until it has noted it.
    LOCK(m_writeback_mutex);
    std::set<int>& failed = undo ? m_writeback_failed_undo_files : m_writeback_failed_block_files;
    if (flushed == FlatFileSeq::Flushed::SYNC_FAILED) failed.insert(file_num);
    return flushed == FlatFileSeq::Flushed::YES && !failed.contains(file_num);
}

bool BlockManager::CommitKept(int file_num, bool undo)
{
    FlatFileKeeper& keeper = undo ? m_undo_kept : m_block_kept;
    const FlatFileSeq& files = undo ? m_undo_files : m_block_files;
    const FlatFilePos pos{file_num, 0};
    const FlatFileSeq::Flushed flushed =
        keeper.Flush(pos, /*finalize=*/false, [&] { return CommitFaulted(files.FileName(pos), undo); });
    if (!NoteCommit(file_num, undo, flushed)) {
        m_opts.notifications.reportFlushError(FlushFailed(undo));
        return false;
    }
    return true;
}

bool BlockManager::FlushUndoFile(int file_num)
{
    LOCK(cs_LastBlockFile);
    if (file_num < 0 || static_cast<size_t>(file_num) >= m_blockfile_info.size()) return true;
    return WITH_LOCK(m_kept_room_mutex, return CommitKept(file_num, /*undo=*/true));
}

bool BlockManager::FlushBlockFile(int file_num)
{
    LOCK(cs_LastBlockFile);
    if (m_blockfile_info.empty()) return true;
    assert(static_cast<int>(m_blockfile_info.size()) > file_num);
    bool success = WITH_LOCK(m_kept_room_mutex, return CommitKept(file_num, /*undo=*/false));
    if (!FlushUndoFile(file_num)) success = false;
    return success;
}

std::optional<FlatFileKeeper::Writing> BlockManager::BeginFileWrite(int file_num, bool undo)
{
    FlatFileKeeper& keeper = undo ? m_undo_kept : m_block_kept;
    if (auto writing = keeper.BeginKeptWrite(file_num)) return writing;
    //! Files committed to make room: (file, undo).
    std::vector<std::pair<int, bool>> committed;
    std::optional<FlatFileKeeper::Writing> writing = [&]() -> std::optional<FlatFileKeeper::Writing> {
        LOCK(m_kept_room_mutex);
        // Only the holder of this lock opens a descriptor, and every commit holds it too, so there
        // is at most one commit's own descriptor beside the kept ones, and the count is exact.
        const auto full = [&] { return m_block_kept.Count() + m_undo_kept.Count() + 2 > BLOCKFILE_KEPT_DESCRIPTORS; };
        if (full()) {
            // The lowest files first: the files being written to are the highest, and committing
            // one of them would only have its next record open it again.
            std::vector<std::pair<int, bool>> idle;
            for (const bool u : {false, true}) {
                for (const int n : (u ? m_undo_kept : m_block_kept).Idle()) idle.emplace_back(n, u);
            }
            std::ranges::sort(idle);
            for (const auto& [n, u] : idle) {
                if (!full()) break;
                // A failure is latched and reported, and stops the node: the flush will say so again.
                if (!CommitKept(n, u)) return std::nullopt;
                committed.emplace_back(n, u);
            }
        }
        // Only writes under way hold every descriptor: as many as the bound cannot run at once.
        if (full() && !keeper.Keeps(file_num)) {
            LogError("No descriptor left for %s file %05i: every kept one is being written to", undo ? "undo" : "block",
                     file_num);
            return std::nullopt;
        }
        return keeper.BeginWrite(file_num);
    }();
    if (!committed.empty()) {
        LOCK(cs_LastBlockFile);
        for (const auto& [n, u] : committed) {
            // Still kept: a write began during or after the commit, and the flush covers it.
            if ((u ? m_undo_kept : m_block_kept).Keeps(n)) continue;
            (u ? m_unsynced_undo_files : m_unsynced_block_files).erase(n);
        }
    }
    return writing;
}

void BlockManager::LeaveBlockFile(int file_num, bool finalize_undo)
{
    // Truncating without the commit loses nothing in a crash: at worst the file keeps the space
    // allocated ahead, zeros a reindex skips, and the index never names a block not committed.
    // The commit is the next flush's, or that of the write that next needs a descriptor: never
    // this thread's, which places the blocks peers send.
    const CBlockFileInfo& info = m_blockfile_info[file_num];
    if (!m_block_files.Truncate(FlatFilePos{file_num, info.nDataBytes})) {
        LogPrintLevel_(VLLog::BLOCKSTORAGE, VLLog::Level::WARNING, true,
                       "Failed to truncate previous block file %05i before opening a new one\n", file_num);
    }
    m_unsynced_block_files.insert(file_num);
    if (finalize_undo) {
        if (!m_undo_files.Truncate(FlatFilePos{file_num, info.nUndoBytes})) {
            LogPrintLevel_(VLLog::BLOCKSTORAGE, VLLog::Level::WARNING, true, "Failed to truncate undo file %05i\n",
                           file_num);
        }
        m_unsynced_undo_files.insert(file_num);
    }
}

bool BlockManager::FlushCurrentBlockFile(int tip_height)
{
    LOCK(cs_LastBlockFile);
    const auto& cursor = m_blockfile_cursors[static_cast<size_t>(FileTypeForHeight(tip_height))];
    bool ok = true;
    if (cursor) {
        // Flushing the block file also syncs that file's undo data.
        ok = FlushBlockFile(cursor->file_num);
        if (ok) m_unsynced_undo_files.erase(cursor->file_num);
    }
    // A file whose sync failed stays listed, and every later flush of it fails too (NoteCommit):
    // no index record that points into it is written again in this process.
    for (auto it = m_unsynced_block_files.begin(); it != m_unsynced_block_files.end();) {
        if (FlushBlockFile(*it)) {
            m_unsynced_undo_files.erase(*it);
            it = m_unsynced_block_files.erase(it);
        } else {
            ok = false;
            ++it;
        }
    }
    for (auto it = m_unsynced_undo_files.begin(); it != m_unsynced_undo_files.end();) {
        if (FlushUndoFile(*it)) {
            it = m_unsynced_undo_files.erase(it);
        } else {
            ok = false;
            ++it;
        }
    }
    // A failure a give-back noted in a file no longer listed (its last commit came before the
    // report) still means bytes the index may name are missing.
    bool block_failed, undo_failed;
    {
        LOCK(m_writeback_mutex);
        block_failed = !m_writeback_failed_block_files.empty();
        undo_failed = !m_writeback_failed_undo_files.empty();
    }
    if (ok && (block_failed || undo_failed)) {
        m_opts.notifications.reportFlushError(FlushFailed(/*undo=*/!block_failed));
        ok = false;
    }
    return ok;
}

bool BlockManager::FindUndoPos(BlockValidationState& state, int file_num, FlatFilePos& pos, unsigned add_size)
{
    {
        LOCK(cs_LastBlockFile);
        if (static_cast<size_t>(file_num) >= m_blockfile_info.size()) m_blockfile_info.resize(file_num + 1);
        pos = FlatFilePos{file_num, m_blockfile_info[file_num].nUndoBytes};
        m_blockfile_info[file_num].nUndoBytes += add_size;
        m_dirty_files.insert(file_num);
    }
    bool out_of_space;
    const size_t allocated = m_undo_files.Allocate(pos, add_size, out_of_space);
    if (out_of_space) {
        FatalError(m_opts.notifications, state, TranslateLiteral("Disk space is too low!"));
        return false;
    }
    if (allocated && IsPruneMode()) m_check_pruning = true;
    return true;
}

uint64_t BlockManager::TotalBlockFileBytes() const
{
    LOCK(cs_LastBlockFile);
    uint64_t total = 0;
    for (const auto& info : m_blockfile_info) total += info.nDataBytes + info.nUndoBytes;
    return total;
}

const CBlockFileInfo* BlockManager::FileInfoAt(size_t n) const
{
    LOCK(cs_LastBlockFile);
    return n < m_blockfile_info.size() ? &m_blockfile_info[n] : nullptr;
}

int BlockManager::MaxCursorFile() const
{
    int max_file = 0;
    for (const auto& cursor : m_blockfile_cursors) {
        if (cursor) max_file = std::max(max_file, cursor->file_num);
    }
    return max_file;
}

void BlockManager::AddToFileInfo(CBlockFileInfo& info, unsigned height, uint64_t time) const
{
    if (info.nBlockCount == 0 || info.nFirstHeight > height) info.nFirstHeight = height;
    if (info.nBlockCount == 0 || info.nFirstTime > time) info.nFirstTime = time;
    if (info.nBlockCount == 0 || info.nLastHeight < height) info.nLastHeight = height;
    if (info.nBlockCount == 0 || info.nLastTime < time) info.nLastTime = time;
    ++info.nBlockCount;
}

FlatFilePos BlockManager::FindNextBlockPos(uint64_t add_size, unsigned height, uint64_t time)
{
    LOCK(cs_LastBlockFile);
    const BlockfileType chain_type = FileTypeForHeight(static_cast<int>(height));
    auto& cursor = m_blockfile_cursors[static_cast<size_t>(chain_type)];
    if (!cursor) {
        assert(chain_type == BlockfileType::ASSUMED);
        cursor = BlockfileCursor{MaxCursorFile() + 1, 0};
        LogDebug(VLLog::BLOCKSTORAGE, "[%s] initializing blockfile cursor to %s\n", chain_type, *cursor);
    }
    const int last_blockfile = cursor->file_num;
    int num = last_blockfile;
    if (m_blockfile_info.size() <= static_cast<size_t>(num)) m_blockfile_info.resize(num + 1);

    uint64_t max_size = m_opts.fast_prune ? MAX_BLOCKFILE_SIZE_FASTPRUNE : MAX_BLOCKFILE_SIZE;
    if (add_size >= max_size) {
        if (add_size == std::numeric_limits<uint64_t>::max()) {
            FatalError(m_opts.notifications, TranslateLiteral("Block is too large to store on this platform."));
            return {};
        }
        // A record larger than the usual limit gets a file to itself.
        max_size = add_size + 1;
    }
    bool finalize_undo = false;
    std::optional<BlockfileCursor::Tail> left_tail;
    while (m_blockfile_info[num].nDataBytes + add_size >= max_size) {
        finalize_undo = m_blockfile_info[num].nLastHeight == static_cast<uint32_t>(cursor->undo_height);
        // The old file's records not yet given back; those whose writes end later stay cached.
        if (num == last_blockfile && !cursor->written_ends.empty()) {
            left_tail = BlockfileCursor::Tail{last_blockfile, RecyclePageStart(cursor->recycled_to),
                                              *std::ranges::max_element(cursor->written_ends)};
        }
        num = MaxCursorFile() + 1;
        cursor = BlockfileCursor{num, 0};
        if (m_blockfile_info.size() <= static_cast<size_t>(num)) m_blockfile_info.resize(num + 1);
    }
    FlatFilePos pos{num, m_blockfile_info[num].nDataBytes};

    if (num != last_blockfile) {
        LogDebug(VLLog::BLOCKSTORAGE, "Leaving block file %i: %s (onto %i) (height %i)\n",
                 last_blockfile, m_blockfile_info[last_blockfile].ToString(), num, height);
        LeaveBlockFile(last_blockfile, finalize_undo);
        cursor = BlockfileCursor{num, 0};
        if (left_tail && left_tail->to > left_tail->from) cursor->previous_tail = left_tail;
    }

    AddToFileInfo(m_blockfile_info[num], height, time);
    m_blockfile_info[num].nDataBytes += add_size;

    bool out_of_space;
    const size_t allocated = m_block_files.Allocate(pos, add_size, out_of_space);
    if (out_of_space) {
        ReleaseBlockPos(pos, add_size);
        FatalError(m_opts.notifications, TranslateLiteral("Disk space is too low!"));
        return {};
    }
    if (allocated && IsPruneMode()) m_check_pruning = true;
    m_dirty_files.insert(num);
    return pos;
}

void BlockManager::ReleaseBlockPos(const FlatFilePos& record, uint64_t add_size)
{
    LOCK(cs_LastBlockFile);
    if (record.IsNull() || static_cast<size_t>(record.nFile) >= m_blockfile_info.size()) return;
    CBlockFileInfo& info = m_blockfile_info[record.nFile];
    if (info.nBlockCount > 0) --info.nBlockCount;
    // The span of heights and times cannot shrink back past other blocks; it stays as wide as
    // it was, which only keeps the file from pruning a little longer. An empty file starts over.
    if (info.nBlockCount == 0) {
        info.nFirstHeight = info.nLastHeight = 0;
        info.nFirstTime = info.nLastTime = 0;
    }
    if (info.nDataBytes == record.nPos + add_size) info.nDataBytes = record.nPos;
    m_dirty_files.insert(record.nFile);
}

void BlockManager::SetFileFaults(BlockFileFaults faults)
{
    LOCK(m_faults_mutex);
    m_faults = std::move(faults);
}

void BlockManager::SetCommitHook(BlockFileCommits commits)
{
    LOCK(m_faults_mutex);
    m_commits = std::move(commits);
}

void BlockManager::SetDescriptorWatch(std::function<void(const fs::path& file, bool opened)> watch)
{
    m_block_kept.SetWatch(watch);
    m_undo_kept.SetWatch(std::move(watch));
}

bool BlockManager::Faulted(BlockFileCall call, bool undo) const
{
    LOCK(m_faults_mutex);
    return m_faults && m_faults(call, undo);
}

bool BlockManager::CommitHooked(const fs::path& file) const
{
    LOCK(m_faults_mutex);
    return m_commits && m_commits(file);
}

bool BlockManager::CommitFaulted(const fs::path& file, bool undo) const
{
    return Faulted(BlockFileCall::SYNC, undo) || CommitHooked(file);
}

void BlockManager::ReleaseUndoPos(const FlatFilePos& pos, uint64_t add_size)
{
    LOCK(cs_LastBlockFile);
    CBlockFileInfo& info = m_blockfile_info[pos.nFile];
    if (info.nUndoBytes == pos.nPos + add_size) info.nUndoBytes = pos.nPos;
}

void BlockManager::NoteWriteOutcome(bool written, const bilingual_str& message)
{
    if (written) {
        if (m_write_failed.exchange(false)) m_opts.notifications.clearWarning(kernel::Warning::BLOCK_STORAGE);
        return;
    }
    LogError("%s\n", message.original);
    m_write_failed = true;
    m_opts.notifications.raiseWarning(kernel::Warning::BLOCK_STORAGE, message, /*overwrite=*/true);
}

FlatFilePos BlockManager::WriteBlock(const CBlock& block, int height)
{
    uint64_t size{0};
    const FlatFilePos record = ReserveBlockPos(block, height, size);
    if (record.IsNull()) return {};
    const FlatFilePos pos = WriteBlockAt(block, record, size);
    EndReservation(record);
    return pos;
}

FlatFilePos BlockManager::ReserveBlockPos(const CBlock& block, int height, uint64_t& size)
{
    size = CheckedSerializeSize(block, TX_WITH_WITNESS);
    LOCK(cs_LastBlockFile);
    const FlatFilePos pos = FindNextBlockPos(size + STORAGE_HEADER_BYTES, static_cast<unsigned>(height), block.nTime);
    if (pos.IsNull()) {
        LogError("FindNextBlockPos failed for %s while writing block", pos.ToString());
    } else {
        ++m_pending_writes[pos.nFile];
    }
    return pos;
}

void BlockManager::PrepareBlockPos(uint64_t size)
{
    const uint64_t add_size = size + STORAGE_HEADER_BYTES;
    std::vector<FlatFilePos> ends;
    {
        LOCK(cs_LastBlockFile);
        const uint64_t max_size = m_opts.fast_prune ? MAX_BLOCKFILE_SIZE_FASTPRUNE : MAX_BLOCKFILE_SIZE;
        // Which cursor the block goes to depends on its height, known under the main lock only:
        // each open file gets the room, and the one the block does not take keeps it for later.
        for (const auto& cursor : m_blockfile_cursors) {
            if (!cursor || static_cast<size_t>(cursor->file_num) >= m_blockfile_info.size()) continue;
            const uint64_t used = m_blockfile_info[cursor->file_num].nDataBytes;
            if (used + add_size >= max_size) continue;
            ends.push_back(FlatFilePos{cursor->file_num, used});
        }
    }
    for (const FlatFilePos& end : ends) m_block_files.AllocateAhead(end, add_size);
}

bool BlockManager::HasPendingWrite(int file_num) const { return m_pending_writes.contains(file_num); }

void BlockManager::EndReservation(const FlatFilePos& record)
{
    LOCK(cs_LastBlockFile);
    const auto it = m_pending_writes.find(record.nFile);
    if (it != m_pending_writes.end() && --it->second == 0) m_pending_writes.erase(it);
}

FlatFilePos BlockManager::WriteBlockAt(const CBlock& block, const FlatFilePos& record, uint64_t size,
                                       std::span<std::byte> serialized)
{
    // Until the record is whole in its file, the file's record must not count it: a block whose
    // write failed has not been received, and a later start must not find it claimed.
    struct Reservation {
        BlockManager& blockman;
        const FlatFilePos& record;
        uint64_t add_size;
        bool kept{false};
        ~Reservation()
        {
            if (!kept) blockman.ReleaseBlockPos(record, add_size);
        }
    } reservation{*this, record, size + STORAGE_HEADER_BYTES};
    // What the record costs this thread, its open, write, writeback and recycling together, is
    // what chooses whether the next ones give pages back.
    const bool by_cost = m_opts.recycle_pages == RecyclePages::BY_COST;
    const std::chrono::nanoseconds cpu_start = by_cost ? ThreadCpuTimeNanos() : std::chrono::nanoseconds{0};
    const bool recycles = m_opts.recycle_pages == RecyclePages::ALWAYS || (by_cost && m_recycling_choice.Recycles());
    FlatFilePos pos = record;
    // A file that cannot be opened (out of descriptors even after the HTTP server gave some
    // back, or refused by the file system) or written drops the block, not the node: the
    // block is asked for again, and the bytes already written are claimed by no record.
    const bilingual_str failed = TranslateLiteral("Failed to write block.");
    // The descriptor the file is committed through is open before the first byte is written.
    std::optional<FlatFileKeeper::Writing> writing{
        Faulted(BlockFileCall::OPEN, /*undo=*/false) ? std::nullopt : BeginFileWrite(pos.nFile, /*undo=*/false)};
    AutoFile file{writing ? OpenBlockFile(pos, /*read_only=*/false) : AutoFile{nullptr}};
    if (file.IsNull()) {
        LogError("OpenBlockFile failed for %s while writing block", pos.ToString());
        NoteWriteOutcome(/*written=*/false, failed);
        return {};
    }
    bool written{!Faulted(BlockFileCall::WRITE, /*undo=*/false)};
    if (written) {
        // The whole record goes to the file in one write: on common file systems a write call
        // costs far more than the copy of its bytes, and a block handed over 64 KiB at a time
        // cost the storing thread (during a sync, the message handler) twice as much. The bytes
        // a block arrived as are written where they are, after the header, in a few large
        // writes: a block's encoding is canonical (each count in its shortest form, a witness
        // marker only before witnesses), so they are its serialisation, and the size guards
        // against a caller handing in more or less than the block.
        const bool as_received = serialized.size() == size;
        LOCK(m_record_buffer_mutex);
        m_record_buffer.clear();
        VectorWriter writer{m_record_buffer, 0};
        ParamsStream ps{writer, TX_WITH_WITNESS};
        ps << m_opts.chainparams.MessageStart() << size;
        if (!as_received) ps << block;
        try {
            file.write_buffer(MakeWritableByteSpan(m_record_buffer));
            if (as_received) file.write_buffer(serialized);
        } catch (const std::ios_base::failure& e) {
            LogError("Failed to write block file %s: %s", pos.ToString(), e.what());
            written = false;
        }
    }
    pos.nPos += STORAGE_HEADER_BYTES;
    if (file.fclose() != 0 && written) {
        LogError("Failed to close block file %s: %s", pos.ToString(), SystemErrorString(errno));
        written = false;
    }
    writing.reset();
    if (!written) {
        NoteWriteOutcome(/*written=*/false, failed);
        return {};
    }
    reservation.kept = true;
    NoteWriteOutcome(/*written=*/true, {});
    const uint64_t record_end = pos.nPos + size;
    std::optional<uint64_t> writeback_from;
    std::optional<std::pair<uint64_t, uint64_t>> recycle;
    std::optional<BlockfileCursor::Tail> previous_tail;
    bool counts_for_choice{false};
    {
        LOCK(cs_LastBlockFile);
        const auto cursor = std::find_if(m_blockfile_cursors.begin(), m_blockfile_cursors.end(),
                                         [&](const auto& c) { return c && c->file_num == pos.nFile; });
        if (cursor == m_blockfile_cursors.end()) {
            m_unsynced_block_files.insert(pos.nFile);
        } else {
            BlockfileCursor& c = **cursor;
            if (record_end >= c.writeback_from + (m_opts.fast_prune ? BLOCKFILE_WRITEBACK_BYTES_FASTPRUNE
                                                                    : BLOCKFILE_WRITEBACK_BYTES)) {
                // Records finish out of order when several threads write: bytes of the range
                // still being written are simply left to the commit.
                writeback_from = c.writeback_from;
                c.writeback_from = record_end;
            }
            // The first records of a file have none of their own behind them to give back, and
            // the first also gives back the previous file's last ones: they would only blur the
            // choice.
            counts_for_choice = c.written_ends.size() >= BLOCKFILE_RECYCLE_RECORDS_BEHIND;
            if (m_opts.recycle_pages != RecyclePages::NEVER) recycle = RecycleBehind(c, record_end, recycles);
            if (recycles) previous_tail = c.previous_tail;
            c.previous_tail.reset();
        }
    }
    // The commit before the next index write stays what makes the bytes durable; this only
    // spreads its work over the sync instead of stalling the chain's activation at the end.
    if (writeback_from) {
        const FlatFilePos from{pos.nFile, *writeback_from};
        if (Faulted(BlockFileCall::WRITEBACK, /*undo=*/false) ||
            !m_block_files.StartWriteback(from, record_end - *writeback_from)) {
            LogDebug(VLLog::BLOCKSTORAGE, "Could not start the writeback of block file %05i up to %u\n", pos.nFile,
                     record_end);
        }
    }
    if (recycle) RecycleRecords(FlatFilePos{pos.nFile, recycle->first}, recycle->second - recycle->first);
    if (previous_tail) {
        RecycleRecords(FlatFilePos{previous_tail->file_num, previous_tail->from},
                       previous_tail->to - previous_tail->from);
    }
    if (by_cost && counts_for_choice) {
        m_recycling_choice.Note(recycles, ThreadCpuTimeNanos() - cpu_start, size + STORAGE_HEADER_BYTES);
    }
    return pos;
}

void BlockManager::RecycleRecords(const FlatFilePos& pos, uint64_t length)
{
    using Recycled = FlatFileSeq::Recycled;
    Recycled recycled{Recycled::NO};
    if (!Faulted(BlockFileCall::RECYCLE, /*undo=*/false)) {
        // The wait and the noting of its report are one step for a flush (NoteCommit).
        LOCK(m_writeback_mutex);
        recycled = Faulted(BlockFileCall::RECYCLE_WAIT, /*undo=*/false) ? Recycled::WRITEBACK_FAILED
                                                                        : m_block_files.RecyclePages(pos, length);
        if (recycled == Recycled::WRITEBACK_FAILED) m_writeback_failed_block_files.insert(pos.nFile);
    }
    if (recycled == Recycled::WRITEBACK_FAILED) {
        LogError("Block file %05i could not be written to disk up to %u: its blocks since its last commit are not "
                 "stored, and its flushes fail from now on",
                 pos.nFile, pos.nPos + length);
    } else if (recycled == Recycled::NO) {
        LogDebug(VLLog::BLOCKSTORAGE, "Could not give back the pages of block file %05i up to %u\n", pos.nFile,
                 pos.nPos + length);
    }
}

std::optional<std::pair<uint64_t, uint64_t>> BlockManager::RecycleBehind(BlockfileCursor& cursor, uint64_t record_end,
                                                                         bool recycles)
{
    cursor.written_ends.push_back(record_end);
    if (cursor.written_ends.size() <= BLOCKFILE_RECYCLE_RECORDS_BEHIND) return std::nullopt;
    const uint64_t behind = cursor.written_ends.front();
    cursor.written_ends.pop_front();
    if (behind <
        cursor.recycled_to + (m_opts.fast_prune ? BLOCKFILE_RECYCLE_BYTES_FASTPRUNE : BLOCKFILE_RECYCLE_BYTES)) {
        return std::nullopt;
    }
    // From the start of the page that holds the last range's end: the system gives back whole
    // pages only, and the rest of that one is written now too.
    const uint64_t from = RecyclePageStart(cursor.recycled_to);
    cursor.recycled_to = behind;
    if (!recycles) return std::nullopt;
    return std::pair{from, behind};
}

void BlockManager::StoreBlock(const CBlock& block, unsigned height, const FlatFilePos& pos)
{
    LOCK(cs_LastBlockFile);
    auto& cursor = m_blockfile_cursors[static_cast<size_t>(FileTypeForHeight(static_cast<int>(height)))];
    if (!cursor || cursor->file_num < pos.nFile) cursor = BlockfileCursor{pos.nFile, 0};
    const uint64_t block_size = CheckedSerializeSize(block, TX_WITH_WITNESS);
    if (m_blockfile_info.size() <= static_cast<size_t>(pos.nFile)) m_blockfile_info.resize(pos.nFile + 1);
    CBlockFileInfo& info = m_blockfile_info[pos.nFile];
    AddToFileInfo(info, height, block.nTime);
    info.nDataBytes = std::max(info.nDataBytes, pos.nPos + block_size);
    m_dirty_files.insert(pos.nFile);
}

namespace {
// Puts the calling thread into the idle I/O class for one read and restores it on every path.
class IdleIoPriorityScope
{
    std::optional<int> m_saved;

public:
    explicit IdleIoPriorityScope(bool enable)
    {
        if (!enable) return;
        const int prio = GetIoPriority();
        if (prio >= 0 && SetIdleIoPriority() == 0) m_saved = prio;
    }
    ~IdleIoPriorityScope()
    {
        if (m_saved && SetIoPriority(*m_saved) != 0) LogInfo("failed to restore ioprio\n");
    }
    IdleIoPriorityScope(const IdleIoPriorityScope&) = delete;
    IdleIoPriorityScope& operator=(const IdleIoPriorityScope&) = delete;
};
} // namespace

bool BlockManager::ReadBlockRecord(const FlatFilePos& pos, bool low_priority,
                                   const std::function<std::span<std::byte>(size_t)>& buffer_for) const
{
    if (pos.nPos < STORAGE_HEADER_BYTES) {
        LogError("%s: OpenBlockFile failed for %s\n", "ReadRawBlock", pos.ToString());
        return false;
    }
    IdleIoPriorityScope io_priority{low_priority};
    const FlatFileReader file{m_block_files, pos};
    if (file.IsNull()) {
        LogError("%s: OpenBlockFile failed for %s\n", "ReadRawBlock", pos.ToString());
        return false;
    }
    const auto read_failed = [&](const std::string& why) {
        LogError("%s: Read from block file failed: %s for %s\n", "ReadRawBlock", why, pos.ToString());
        return false;
    };
    std::array<std::byte, STORAGE_HEADER_BYTES> header;
    if (auto error = file.Read(header, pos.nPos - STORAGE_HEADER_BYTES, m_blocks_key)) return read_failed(*error);
    MessageStartChars magic;
    std::memcpy(magic.data(), header.data(), magic.size());
    if (magic != m_opts.chainparams.MessageStart()) {
        LogError("%s: Block magic mismatch for %s: %s versus expected %s\n", "ReadRawBlock", pos.ToString(),
                 HexStr(magic), HexStr(m_opts.chainparams.MessageStart()));
        return false;
    }
    const uint64_t block_size = ReadLE64(reinterpret_cast<const unsigned char*>(header.data()) + magic.size());
    // Check against the file size before allocating, so a damaged length cannot ask for
    // unbounded memory.
    const std::optional<uint64_t> end = file.Size();
    if (!end) return read_failed(SystemErrorString(errno));
    if (*end < pos.nPos || *end - pos.nPos < block_size) {
        LogError("%s: Block length %llu exceeds remaining file bytes for %s\n", "ReadRawBlock",
                 static_cast<unsigned long long>(block_size), pos.ToString());
        return false;
    }
    if (auto error = file.Read(buffer_for(block_size), pos.nPos, m_blocks_key)) return read_failed(*error);
    return true;
}

bool BlockManager::ReadRawBlock(std::vector<std::byte>& block, const FlatFilePos& pos, bool low_priority) const
{
    return ReadBlockRecord(pos, low_priority, [&](size_t size) {
        block.resize(size);
        return std::span{block};
    });
}

bool BlockManager::ReadRawBlock(std::vector<unsigned char>& block, const FlatFilePos& pos, bool low_priority) const
{
    return ReadBlockRecord(pos, low_priority, [&](size_t size) {
        block.resize(size);
        return std::as_writable_bytes(std::span{block});
    });
}

bool BlockManager::ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash, bool low_priority) const
{
    block.SetNull();
    // Left uninitialised: the read overwrites every byte, so zeroing it first would be one more
    // pass over megabytes.
    std::unique_ptr<std::byte[]> raw;
    size_t raw_size{0};
    if (!ReadBlockRecord(pos, low_priority, [&](size_t size) {
            raw = std::make_unique_for_overwrite<std::byte[]>(size);
            raw_size = size;
            return std::span{raw.get(), size};
        })) {
        return false;
    }
    try {
        SpanReader reader{std::span{raw.get(), raw_size}};
        ParamsStream ps{reader, TX_WITH_WITNESS};
        ps >> block;
    } catch (const std::exception& e) {
        block.SetNull();
        LogError("%s: Deserialize or I/O error - %s at %s\n", "ReadBlock", e.what(), pos.ToString());
        return false;
    }
    const uint256 identity = GetBlockIdentity(block);
    if (!CheckProofOfWork(block, m_opts.chainparams.GetConsensus())) {
        LogError("%s: Errors in block header at %s\n", "ReadBlock", pos.ToString());
        return false;
    }
    if (m_opts.chainparams.GetConsensus().fSignetBlocks && !CheckSignetBlockSolution(block, m_opts.chainparams.GetConsensus())) {
        LogError("%s: Errors in block solution at %s\n", "ReadBlock", pos.ToString());
        return false;
    }
    if (expected_hash && identity != *expected_hash) {
        LogError("GetHash() doesn't match index at %s while reading block (%s != %s)", pos.ToString(),
                 identity.ToString(), expected_hash->ToString());
        return false;
    }
    return true;
}

bool BlockManager::ReadBlock(CBlock& block, const CBlockIndex& index, bool low_priority) const
{
    // Pruning may clear the entry's position at any time: copy it under the lock, read without.
    FlatFilePos pos;
    {
        LOCK(::cs_main);
        if (index.nStatus & BLOCK_HAVE_DATA) pos = FlatFilePos{index.nFile, index.nDataPos};
    }
    return ReadBlock(block, pos, index.GetBlockHash(), low_priority);
}

bool BlockManager::WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block)
{
    const size_t cursor_index = static_cast<size_t>(FileTypeForHeight(block.nHeight));
    WITH_LOCK(cs_LastBlockFile, assert(m_blockfile_cursors[cursor_index].has_value()));
    if ((block.nStatus & BLOCK_HAVE_UNDO) && block.nFile != -1) return true;

    const uint64_t undo_size = CheckedSerializeSize(blockundo);
    FlatFilePos pos;
    if (undo_size > std::numeric_limits<unsigned>::max() - UNDO_DATA_DISK_OVERHEAD ||
        !FindUndoPos(state, block.nFile, pos, static_cast<unsigned>(undo_size + UNDO_DATA_DISK_OVERHEAD))) {
        LogError("FindUndoPos failed for %s while writing block undo", pos.ToString());
        return false;
    }
    // As for a block file: the room goes back, and the block stays unconnected until its undo
    // data can be written.
    const auto not_written = [&] {
        ReleaseUndoPos(pos, undo_size + UNDO_DATA_DISK_OVERHEAD);
        const bilingual_str message = TranslateLiteral("Failed to write undo data.");
        NoteWriteOutcome(/*written=*/false, message);
        state.Error(message.original);
        return false;
    };
    std::optional<FlatFileKeeper::Writing> writing{
        Faulted(BlockFileCall::OPEN, /*undo=*/true) ? std::nullopt : BeginFileWrite(pos.nFile, /*undo=*/true)};
    AutoFile file{writing ? OpenUndoFile(pos, /*read_only=*/false) : AutoFile{nullptr}};
    if (file.IsNull()) {
        LogError("OpenUndoFile failed for %s while writing block undo", pos.ToString());
        return not_written();
    }
    bool written{!Faulted(BlockFileCall::WRITE, /*undo=*/true)};
    if (written) {
        try {
            BufferedWriter writer{file};
            writer << m_opts.chainparams.MessageStart() << undo_size;
            HashWriter hasher;
            hasher << (block.pprev ? block.pprev->GetBlockHash() : uint256{}) << blockundo;
            writer << blockundo << hasher.GetHash();
            writer.flush();
        } catch (const std::ios_base::failure& e) {
            LogError("Failed to write block undo file %s: %s", pos.ToString(), e.what());
            written = false;
        }
    }
    if (file.fclose() != 0 && written) {
        LogError("Failed to close block undo file %s: %s", pos.ToString(), SystemErrorString(errno));
        written = false;
    }
    writing.reset();
    if (!written) return not_written();
    pos.nPos += STORAGE_HEADER_BYTES;
    {
        LOCK(cs_LastBlockFile);
        auto& cursor = m_blockfile_cursors[cursor_index];
        m_unsynced_undo_files.insert(pos.nFile);
        if (pos.nFile < cursor->file_num && static_cast<uint32_t>(block.nHeight) == m_blockfile_info[pos.nFile].nLastHeight) {
            // The writer has left this file and its last block is now connected: nothing more
            // will be appended to its undo file.
            // Listed above, it is committed by the next flush, before the index points at it.
            if (!m_undo_files.Truncate(FlatFilePos{pos.nFile, m_blockfile_info[pos.nFile].nUndoBytes})) {
                LogPrintLevel_(VLLog::BLOCKSTORAGE, VLLog::Level::WARNING, true, "Failed to truncate undo file %05i\n",
                               pos.nFile);
            }
        } else if (pos.nFile == cursor->file_num && block.nHeight > cursor->undo_height) {
            cursor->undo_height = block.nHeight;
        }
    }
    block.nStatus |= BLOCK_HAVE_UNDO;
    block.nUndoPos = static_cast<uint32_t>(pos.nPos);
    m_dirty_entries.insert(&block);
    NoteWriteOutcome(/*written=*/true, {});
    return true;
}

bool BlockManager::ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index) const
{
    FlatFilePos pos;
    {
        LOCK(::cs_main);
        if (index.nStatus & BLOCK_HAVE_UNDO) pos = FlatFilePos{index.nFile, index.nUndoPos};
    }
    AutoFile file{OpenUndoFile(pos, /*read_only=*/true)};
    if (file.IsNull()) {
        LogError("OpenUndoFile failed for %s while reading block undo", pos.ToString());
        return false;
    }
    try {
        BufferedReader reader{file};
        HashVerifier verifier{reader};
        verifier << (index.pprev ? index.pprev->GetBlockHash() : uint256{});
        blockundo.vtxundo.clear();
        verifier >> blockundo;
        uint256 checksum;
        reader >> checksum;
        if (checksum != verifier.GetHash()) {
            LogError("%s: Checksum mismatch at %s\n", "ReadBlockUndo", pos.ToString());
            return false;
        }
    } catch (const std::exception& e) {
        LogError("Deserialize or I/O error - %s at %s while reading block undo", e.what(), pos.ToString());
        return false;
    }
    return true;
}

namespace {
// Runs one prune-lock change of the block-tree database; a database failure becomes false with
// the error line, so a caller's lock change fails without an exception.
template <typename Fn>
bool PruneLockStore(const char* caller, const char* action, const std::string& name, Fn&& fn)
{
    try {
        if (fn()) return true;
    } catch (const dbwrapper_error& e) {
        LogError("%s: %s\n", caller, e.what());
    }
    LogError("%s: failed to %s prune lock '%s'\n", caller, action, name);
    return false;
}
} // namespace

bool BlockManager::UpdatePruneLock(const std::string& name, const PruneLockInfo& lock, bool sync)
{
    if (const auto it = m_prune_locks.find(name); it != m_prune_locks.end() && it->second.holder != lock.holder) {
        LogWarning("Prune lock '%s' is %s; it is not replaced by %s", name,
                   it->second.holder.empty() ? "not a client's" : "held by " + it->second.holder,
                   lock.holder.empty() ? "a lock of no client" : "the lock of " + lock.holder);
        return false;
    }
    if (sync && !PruneLockStore("UpdatePruneLock", "write", name, [&] { return m_block_tree_db->WritePruneLock(name, lock); })) {
        return false;
    }
    PruneLockInfo& entry = m_prune_locks[name];
    if (lock.temporary && !entry.temporary &&
        !PruneLockStore("UpdatePruneLock", "erase", name, [&] { return m_block_tree_db->ErasePruneLock(name); })) {
        return false;
    }
    entry = lock;
    return true;
}

bool BlockManager::DeletePruneLock(const std::string& name)
{
    m_prune_locks.erase(name);
    return PruneLockStore("DeletePruneLock", "erase", name, [&] { return m_block_tree_db->ErasePruneLock(name); });
}

uint64_t BlockManager::PruneTargetForChainstate(size_t chainstate_count, bool assumed_valid, bool in_ibd) const
{
    const uint64_t n = chainstate_count;
    const uint64_t floor = n * MIN_DISK_SPACE_FOR_BLOCK_FILES;
    const uint64_t target = std::max<uint64_t>(m_opts.prune_target, floor);
    if (m_opts.prune_target_during_init < 0 || !in_ibd) return target / n;
    const uint64_t during_init = static_cast<uint64_t>(m_opts.prune_target_during_init);
    if (during_init <= target) return std::max(during_init, floor) / n;
    // The extra allowance of initial sync goes to the chain state that downloads the history.
    return assumed_valid ? target / n : target / n + (during_init - target);
}

bool BlockManager::HasUnwrittenIndexChanges() const
{
    if (!m_dirty_entries.empty()) return true;
    LOCK(cs_LastBlockFile);
    return !m_dirty_files.empty() || !m_unsynced_block_files.empty() || !m_unsynced_undo_files.empty();
}

bool BlockManager::WriteDirtyIndexEntries(bool end_reindex)
{
    // File statistics are copied under their lock and written without it: the synchronous
    // write may take long, and block writers must not wait for it.
    std::set<int> dirty_files;
    std::vector<CBlockFileInfo> infos;
    int last_file;
    {
        LOCK(cs_LastBlockFile);
        dirty_files.swap(m_dirty_files);
        infos.reserve(dirty_files.size());
        for (const int n : dirty_files) infos.push_back(m_blockfile_info.at(n));
        last_file = MaxCursorFile();
    }
    std::vector<std::pair<int, const CBlockFileInfo*>> files;
    files.reserve(infos.size());
    size_t i = 0;
    for (const int n : dirty_files) files.emplace_back(n, &infos[i++]);
    EraseSpentHolds();
    std::set<CBlockIndex*> dirty_entries;
    dirty_entries.swap(m_dirty_entries);
    const std::vector<const CBlockIndex*> entries(dirty_entries.begin(), dirty_entries.end());
    try {
        const std::unordered_map<const CBlockIndex*, uint32_t> held = HeldStatuses(entries);
        if (!m_block_tree_db->WriteIndexBatch(files, last_file, entries, held, m_prune_locks, end_reindex)) {
            return false;
        }
        for (CBlockIndex* entry : dirty_entries) {
            if (held.contains(entry)) m_written_held.insert(entry);
        }
        return true;
    } catch (const std::exception& e) {
        // Dropping the sets here would let a later flush persist coins whose tip entries never
        // reached the index; keep them for the retry.
        LogError("Failed to write the block index: %s\n", e.what());
        m_dirty_entries.merge(dirty_entries);
        LOCK(cs_LastBlockFile);
        m_dirty_files.merge(dirty_files);
        return false;
    }
}

uint64_t BlockManager::HoldTemporaryRollback(const CBlockIndex& root)
{
    RollbackHold hold{.handle = m_next_rollback_handle++, .root = &root, .failures_before = {}};
    for (const CBlockIndex* entry : AllBlockIndexEntries()) {
        if ((entry->nStatus & BLOCK_FAILED_MASK) && entry->GetAncestor(root.nHeight) == &root) {
            hold.failures_before.emplace(entry, entry->nStatus & BLOCK_FAILED_MASK);
        }
    }
    m_rollback_holds.push_back(std::move(hold));
    return m_rollback_holds.back().handle;
}

namespace {
/** The failure marks `entry` had when `hold` began. */
template <typename Hold>
uint32_t FailuresBefore(const Hold& hold, const CBlockIndex* entry)
{
    const auto it = hold.failures_before.find(entry);
    return it == hold.failures_before.end() ? 0 : it->second;
}

/** Whether the root of an ended hold is back to the marks it had: nothing is left to keep off
 *  the disk then. */
template <typename Hold>
bool HoldSpent(const Hold& hold) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    return hold.ended && (hold.root->nStatus & BLOCK_FAILED_MASK) == FailuresBefore(hold, hold.root);
}
} // namespace

void BlockManager::EndTemporaryRollback(uint64_t handle)
{
    for (RollbackHold& hold : m_rollback_holds) {
        if (hold.handle == handle) hold.ended = true;
    }
    EraseSpentHolds();
}

void BlockManager::EraseSpentHolds()
{
    if (std::erase_if(m_rollback_holds, [](const RollbackHold& hold)
                                            EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { return HoldSpent(hold); }) == 0)
        return;
    // A hold still in force writes them with its status again.
    m_dirty_entries.merge(m_written_held);
    m_written_held.clear();
}

std::unordered_map<const CBlockIndex*, uint32_t> BlockManager::FailuresBeforeRollback(uint64_t handle) const
{
    for (const RollbackHold& hold : m_rollback_holds) {
        if (hold.handle == handle) return hold.failures_before;
    }
    return {};
}

std::unordered_map<const CBlockIndex*, uint32_t>
BlockManager::HeldStatuses(const std::vector<const CBlockIndex*>& entries)
{
    EraseSpentHolds();
    std::unordered_map<const CBlockIndex*, uint32_t> stored;
    if (m_rollback_holds.empty()) return stored;
    for (const CBlockIndex* entry : entries) {
        // The oldest hold saw the marks from before every later one.
        for (const RollbackHold& hold : m_rollback_holds) {
            if (entry->GetAncestor(hold.root->nHeight) != hold.root) continue;
            const uint32_t status = (entry->nStatus & ~uint32_t{BLOCK_FAILED_MASK}) | FailuresBefore(hold, entry);
            if (status != entry->nStatus) stored.emplace(entry, status);
            break;
        }
    }
    return stored;
}

namespace {
/** A refusal of the block index load: logged with the way out, and carried as the cause the
 *  start's error names. */
util::Result<void> RefuseLoad(const std::string& cause)
{
    LogError("%s; restart with -reindex\n", cause);
    return util::Error{Untranslated(cause)};
}

/** The refusal for a record of the block-tree database that did not read (its reader logged
 *  which); none while the load was interrupted. */
util::Result<void> RefuseUnreadableRecord(const util::SignalInterrupt& interrupt, const std::string& folder)
{
    if (interrupt) return util::Error{};
    return RefuseLoad(tinyformat::format("The block database in %s holds a record that cannot be read", folder));
}
} // namespace

util::Result<void> BlockManager::LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash)
{
    const std::string folder = fs::PathToString(m_opts.block_tree_db_params.path);
    if (!m_block_tree_db->LoadBlockIndexGuts(
            m_opts.chainparams.GetConsensus(),
            [this](const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { return EntryForHash(hash); },
            m_interrupt)) {
        return RefuseUnreadableRecord(m_interrupt, folder);
    }
    if (!m_block_tree_db->LoadPruneLocks(m_prune_locks, m_interrupt)) {
        return RefuseUnreadableRecord(m_interrupt, folder);
    }

    if (snapshot_blockhash) {
        const auto& points = m_opts.chainparams.SnapshotPoints();
        const auto point = std::find_if(points.begin(), points.end(), [&](const SnapshotPoint& p) { return p.blockHash == *snapshot_blockhash; });
        if (point == points.end()) {
            m_opts.notifications.reportFatalError(tinyformat::FormatBilingual(
                TranslateLiteral("Assumeutxo data not found for the given blockhash '%s'."), snapshot_blockhash->ToString()));
            return util::Error{};
        }
        CBlockIndex* base = LookupBlockIndex(*snapshot_blockhash);
        if (!base) {
            return RefuseLoad(tinyformat::format("The snapshot's base block %s is not in the block database in %s",
                                                 snapshot_blockhash->ToString(), folder));
        }
        m_snapshot_height = point->snapshotHeight;
        base->m_chain_tx_count = point->chainTxCount;
        LogInfo("[snapshot] set m_chain_tx_count=%d for %s\n", point->chainTxCount, snapshot_blockhash->ToString());
    } else {
        m_snapshot_height.reset();
    }
    assert(m_snapshot_height.has_value() == snapshot_blockhash.has_value());

    std::vector<CBlockIndex*> entries = AllBlockIndexEntries();
    std::sort(entries.begin(), entries.end(), BlockIndexHeightOrder{});
    const CBlockIndex* previous = nullptr;
    for (CBlockIndex* entry : entries) {
        if (m_interrupt) return util::Error{};
        if (previous && entry->nHeight - 1 > previous->nHeight) {
            return RefuseLoad(tinyformat::format("The block database in %s has no entry of height %d", folder,
                                                 previous->nHeight + 1));
        }
        previous = entry;
        // Heights run one up from a parent to its child, from a root at height 0: a chain built
        // by walking back from a tip (sized by the tip's height), and the work added up in
        // height order, take that for granted.
        if (!entry->pprev && entry->nHeight != 0) {
            return RefuseLoad(
                tinyformat::format("The block database in %s places block %s at height %d without a parent", folder,
                                   entry->GetBlockHash().ToString(), entry->nHeight));
        }
        if (entry->pprev && entry->pprev->nHeight != entry->nHeight - 1) {
            return RefuseLoad(tinyformat::format(
                "The block database in %s places block %s at height %d and its parent %s at height %d", folder,
                entry->GetBlockHash().ToString(), entry->nHeight, entry->pprev->GetBlockHash().ToString(),
                entry->pprev->nHeight));
        }
        entry->nChainWork = (entry->pprev ? entry->pprev->nChainWork : arith_uint256{}) + GetBlockWork(*entry);
        entry->LinkSkipAncestor();
        if (!entry->pprev) {
            entry->nTimeMax = entry->nTime;
            if (entry->nTx > 0) entry->m_chain_tx_count = entry->nTx;
            continue;
        }
        entry->nTimeMax = std::max(entry->pprev->nTimeMax, entry->nTime);
        if (entry->nTx > 0) {
            if (m_snapshot_height && entry->nHeight == *m_snapshot_height && entry->GetBlockHash() == *snapshot_blockhash) {
                // The snapshot vouches for the count of the chain below, which is not stored.
                assert(entry->m_chain_tx_count > 0);
            } else if (entry->pprev->m_chain_tx_count > 0) {
                entry->m_chain_tx_count = entry->pprev->m_chain_tx_count + entry->nTx;
            } else {
                entry->m_chain_tx_count = 0;
                if (entry->nStatus & BLOCK_HAVE_DATA) AddUnlinkedBlock(entry);
            }
        }
        if (!(entry->nStatus & BLOCK_FAILED_MASK) && (entry->pprev->nStatus & BLOCK_FAILED_MASK)) {
            entry->nStatus |= BLOCK_FAILED_CHILD;
            m_dirty_entries.insert(entry);
        }
    }
    return {};
}

util::Result<void> BlockManager::LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash)
{
    const std::string folder = fs::PathToString(m_opts.block_tree_db_params.path);
    try {
        if (util::Result<void> loaded = LoadBlockIndex(snapshot_blockhash); !loaded) return loaded;

        int last_file = 0;
        m_block_tree_db->LoadLastFileNumber(last_file);
        std::map<int, CBlockFileInfo> files;
        if (!m_block_tree_db->LoadFileInfos(files, m_interrupt)) return RefuseUnreadableRecord(m_interrupt, folder);
        // The table of files is sized by the records there are. A last-file number none of them
        // bears out would cost time and memory in its own proportion and put the write cursor on
        // a file nothing was ever written to.
        const int highest = files.empty() ? 0 : files.rbegin()->first;
        if (highest >= MAX_BLOCK_FILES) {
            return RefuseLoad(tinyformat::format(
                "The block database in %s holds a record of block file %d, beyond the largest block file number %d",
                folder, highest, MAX_BLOCK_FILES - 1));
        }
        if (last_file < 0 || last_file > highest) {
            return RefuseLoad(tinyformat::format(
                "The block database's last block file number %d has no file record in %s (the highest recorded is %d)",
                last_file, folder, highest));
        }
        {
            LOCK(cs_LastBlockFile);
            m_blockfile_info.resize(static_cast<size_t>(highest) + 1);
            for (const auto& [n, info] : files) m_blockfile_info[n] = info;
            LogInfo("%s: last block file = %i\n", "LoadBlockIndexDB", last_file);
            LogInfo("%s: last block file info: %s\n", "LoadBlockIndexDB", m_blockfile_info[last_file].ToString());
            // The writes that follow index the table by these numbers.
            for (const auto& [_, entry] : m_block_index) {
                if (!(entry.nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) ||
                    (entry.nFile >= 0 && static_cast<size_t>(entry.nFile) < m_blockfile_info.size())) {
                    continue;
                }
                return RefuseLoad(tinyformat::format(
                    "The block database in %s places block %s in block file %d, which has no file record", folder,
                    entry.GetBlockHash().ToString(), entry.nFile));
            }
        }

        {
            LOCK(cs_LastBlockFile);
            for (size_t n = 0; n < m_blockfile_info.size(); ++n) {
                const BlockfileType type = FileTypeForHeight(static_cast<int>(m_blockfile_info[n].nLastHeight));
                m_blockfile_cursors[static_cast<size_t>(type)] = BlockfileCursor{static_cast<int>(n), 0};
            }
        }

        m_block_tree_db->LoadFlag("prunedblockfiles", m_have_pruned);
        if (m_have_pruned) LogInfo("LoadBlockIndexDB(): Block files have previously been pruned\n");
        m_dropped_data.clear();
        for (auto& [_, entry] : m_block_index) {
            if (entry.nTx == 0 || (entry.nStatus & BLOCK_HAVE_DATA)) continue;
            // Pruning takes a block's undo data with it; a record dropped as unreadable leaves it.
            if (!m_have_pruned || (entry.nStatus & BLOCK_HAVE_UNDO)) m_dropped_data.insert(&entry);
        }

        bool reindexing = false;
        m_block_tree_db->HasReindexFlag(reindexing);
        if (reindexing) m_files_indexed = false;
        return {};
    } catch (const dbwrapper_error& e) {
        return RefuseLoad(tinyformat::format("The block database in %s cannot be read: %s", folder, e.what()));
    }
}

util::Result<void> BlockManager::CheckBlockFilesPresent()
{
    LogInfo("Checking all blk files are present...\n");
    std::set<int> files_with_data;
    for (const auto& [_, entry] : m_block_index) {
        if (entry.nStatus & BLOCK_HAVE_DATA) files_with_data.insert(entry.nFile);
    }
    std::vector<int> missing;
    for (const int n : files_with_data) {
        AutoFile file{OpenBlockFile(FlatFilePos{n, 0}, /*read_only=*/true)};
        if (file.IsNull()) {
            missing.push_back(n);
            continue;
        }
        if (file.fclose() != 0) LogError("Failed to close file: %s\n", SystemErrorString(errno));
    }
    std::error_code ec;
    const bool folder_exists = fs::is_directory(m_opts.blocks_dir, ec);
    if (!missing.empty() || !folder_exists) {
        // Files the index names are gone all at once when their disk is not mounted: a rebuild
        // would download the chain again into whatever folder is there in its place.
        const std::string folder = fs::PathToString(m_opts.blocks_dir);
        const bilingual_str where =
            folder_exists ? Untranslated(folder)
                          : tinyformat::FormatBilingual(TranslateLiteral("%s, which does not exist"), folder);
        const bilingual_str message =
            missing.empty()
                ? tinyformat::FormatBilingual(TranslateLiteral("The blocks folder %s does not exist. Is the disk that "
                                                               "holds it mounted? Start again once it is back."),
                                              folder)
                : tinyformat::FormatBilingual(
                      TranslateLiteral("Block file %s is missing from %s: %u of the %u block files the block index "
                                       "names are not there. Is the disk that holds them mounted? Start again once "
                                       "they are back."),
                      fs::PathToString(BlockFilePath(FlatFilePos{missing.front(), 0}).filename()), where,
                      missing.size(), files_with_data.size());
        LogError("%s\n", message.original);
        return util::Error{message};
    }
    if (m_blocks_key_unstored) {
        // A key file that cannot be written is the disk's to mend, not a rebuild's: the start
        // stops with the file and the cause.
        try {
            StoreXorKey(m_opts.blocks_dir / XOR_KEY_FILENAME, m_blocks_key);
        } catch (const std::runtime_error& e) {
            LogError("%s\n", e.what());
            return util::Error{Untranslated(e.what())};
        }
        m_blocks_key_unstored = false;
    }
    return {};
}

} // namespace node

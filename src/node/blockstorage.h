// Block storage: the blocks-directory XOR key, block records in the numbered "blk" files, and
// node::BlockManager, the owner of the in-memory block index and of the block-file statistics.
//
// Every byte of a block file is stored XORed with the 8-byte key of "xor.dat" by its absolute
// file offset. A block record is message start (4) | u64 length (8) | block with witness data;
// the data position kept for a block points 12 bytes past the record start.
//
// Ownership: the manager owns every CBlockIndex in its map; entries never move or go away, so
// pointers handed out stay valid for the manager's life. It also owns the block-tree database
// (node/blocktreedb.h) from which the map is loaded and into which its changes are flushed.
//
// Threading: the map, its entries and m_dirty_entries belong to the caller's main chain lock
// (cs_main), which callers hold around every call unless said otherwise. The file statistics
// and cursors have their own lock, cs_LastBlockFile, taken after cs_main. Bytes are appended and
// read outside both locks: each writer appends only to the range it reserved. The files whose
// write-back failed have m_writeback_mutex, taken after both (cs_main → cs_LastBlockFile →
// m_writeback_mutex → m_faults_mutex): a page give-back holds it over its wait. The faults'
// lock is the last of all, taken also under an index's database lock (a filter file's commit).
// The descriptors kept for the commits (FlatFileKeeper) have a lock of their own, taken after
// cs_main and cs_LastBlockFile and never held while another is taken. Their count has
// m_kept_room_mutex, held by every commit and by every write that opens a descriptor to keep,
// taken after cs_LastBlockFile and before m_writeback_mutex.
//
// Failures: reads of damaged or foreign files return false with an error line and change
// nothing. Writes that cannot go on (disk full, unopenable file) report a fatal error through the
// kernel notifications and return a null position.
#ifndef HALMIRET_NODE_BLOCKSTORAGE_H
#define HALMIRET_NODE_BLOCKSTORAGE_H

#include <dbwrapper.h>
#include <kernel/blockfileinfo.h>
#include <kernel/chain.h>
#include <kernel/cs_main.h>
#include <node/blocktreedb.h>
#include <node/flatfile.h>
#include <node/page_recycling.h>
#include <util/endian.h>
#include <util/fs.h>
#include <util/obfuscation.h>
#include <util/result.h>
#include <util/sync.h>
#include <util/uint256.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class AutoFile;
class BlockValidationState;
class CBlock;
class CBlockHeader;
class CBlockUndo;
struct bilingual_str;
class CChainParams;
class Chainstate;
class ChainstateManager;
namespace kernel {
class Notifications;
}
namespace util {
class SignalInterrupt;
}

namespace node {

/** Bytes of a record header: message start and the 64-bit length. */
static constexpr uint32_t STORAGE_HEADER_BYTES{4 + 8};
/** Bytes an undo record adds to its data: the record header and the 32-byte checksum. */
static constexpr uint32_t UNDO_DATA_DISK_OVERHEAD{STORAGE_HEADER_BYTES + 32};
static constexpr uint64_t MAX_BLOCKFILE_SIZE{128 * 1024 * 1024};
//! More block files than a data directory ever holds (32 TiB of blocks in files of the largest
//! size); the block database's file numbers stay below it.
static constexpr int MAX_BLOCK_FILES{1 << 18};
static constexpr uint64_t MAX_BLOCKFILE_SIZE_FASTPRUNE{64 * 1024};
static constexpr uint64_t BLOCKFILE_CHUNK_SIZE{16 * 1024 * 1024};
static constexpr uint64_t BLOCKFILE_CHUNK_SIZE_FASTPRUNE{16 * 1024};
static constexpr uint64_t UNDOFILE_CHUNK_SIZE{1024 * 1024};
/** Descriptors the block and undo files hold open at once for their commits (FlatFileKeeper), a
 *  commit's own of a file not kept included: part of the descriptors the node keeps free for its
 *  files. A write that would open one more first has the kept files committed, the lowest first,
 *  on its own thread. Beside them, each thread that stores blocks or undo data holds at most one
 *  short-lived descriptor of its own at a time (its write's stream, or the open that allocates,
 *  truncates or starts a write-back), mostly on a file already kept: during a sync, where the
 *  message handler places blocks, the writer stores them and the activation their undo data, the
 *  block and undo files' descriptors number BLOCKFILE_KEPT_DESCRIPTORS + 3 at most, readers aside. */
static constexpr size_t BLOCKFILE_KEPT_DESCRIPTORS{16};
/** Bytes appended to the current block file after which the disk's writeback of them is started,
 *  so that the commit before an index write does not have to write hundreds of megabytes at once
 *  while the main lock is held. Large enough that the system call costs nothing next to the
 *  writes, however small the blocks. */
static constexpr uint64_t BLOCKFILE_WRITEBACK_BYTES{8 * 1024 * 1024};
static constexpr uint64_t BLOCKFILE_WRITEBACK_BYTES_FASTPRUNE{16 * 1024};
/** Records written to the current block file behind which the pages of the ones before are
 *  written back and given back to the system (FlatFileSeq::RecyclePages), so that a sync writes
 *  into pages freed moments ago, not into new ones, which a virtual machine's host may have taken
 *  back and the system then zeroes first. A block is kept in memory from its write to its
 *  connection, so none of those is read back. */
static constexpr size_t BLOCKFILE_RECYCLE_RECORDS_BEHIND{8};
/** Bytes given back at least at once, so that small blocks do not cost system calls each. */
static constexpr uint64_t BLOCKFILE_RECYCLE_BYTES{1024 * 1024};
static constexpr uint64_t BLOCKFILE_RECYCLE_BYTES_FASTPRUNE{16 * 1024};
static constexpr bool DEFAULT_XOR_BLOCKSDIR{true};
/** The most recent blocks a pruned node always keeps, for peers that reorganise. */
static constexpr int MIN_BLOCKS_TO_KEEP{288};

enum class BlockfileType {
    NORMAL = 0,
    ASSUMED = 1,
    NUM_TYPES = 2,
};
/** "normal" or "assumed"; any other value writes nothing and sets the stream's fail state. */
std::ostream& operator<<(std::ostream& os, const BlockfileType& type);

struct BlockfileCursor {
    int file_num{0};
    int undo_height{0};
    //! The file offset up to which the disk's writeback of the block file was started.
    uint64_t writeback_from{0};
    //! The ends of the last records written to the file, oldest first.
    std::deque<uint64_t> written_ends{};
    //! The file offset below which the pages of the written records were given back.
    uint64_t recycled_to{0};
    //! The last records of the file the cursor moved off, whose pages were not given back: the
    //! first record written here gives them back, so that the next ones reuse those pages.
    struct Tail {
        int file_num;
        uint64_t from;
        uint64_t to;
    };
    std::optional<Tail> previous_tail{};
};
std::ostream& operator<<(std::ostream& os, const BlockfileCursor& cursor);

/** A named height range that pruning must keep: the blocks from `height_first` to `height_last`
 *  and 10 more on either side. The defaults form an inactive, temporary lock. */
struct PruneLockInfo {
    std::string desc;
    //! The largest value marks an inactive lock.
    uint64_t height_first{std::numeric_limits<uint64_t>::max()};
    //! Any value above the largest minus 10 means unbounded.
    uint64_t height_last{std::numeric_limits<uint64_t>::max()};
    //! Lives only in memory, never in the block-tree database.
    bool temporary{true};
    //! Dropped, with a warning naming `desc`, by a prune pass that finds the block files more
    //! than one file past the prune target.
    bool bounded_by_target{false};
    //! The client that keeps this temporary lock through the chain interface ("wallet [w]");
    //! empty for a lock a user or an index set. Never stored.
    std::string holder{};
};

enum class RecyclePages {
    NEVER,
    //! while it costs the writer less than writing into new pages (PageRecyclingChoice)
    BY_COST,
    ALWAYS,
};

struct BlockManagerOpts {
    const CChainParams& chainparams;
    bool use_xor{DEFAULT_XOR_BLOCKSDIR};
    uint64_t prune_target{0};
    int64_t prune_target_during_init{-1};
    bool fast_prune{false};
    //! Whether the pages of written records are given back (BLOCKFILE_RECYCLE_RECORDS_BEHIND):
    //! as their cost chooses; never or always only to measure or test either way.
    RecyclePages recycle_pages{RecyclePages::BY_COST};
    fs::path blocks_dir{};
    kernel::Notifications& notifications;
    //! The block-tree database; start-up points it at "blocks/index". The default keeps it in
    //! memory, for tools and tests that never reload the index.
    DBParams block_tree_db_params{.path = {}, .cache_size = 2 << 20, .in_memory = true};
};

/** The block- and undo-file calls whose failure the node must survive. */
enum class BlockFileCall {
    OPEN,  //!< opening a file to append a record
    WRITE, //!< writing a record's bytes, its close included
    SYNC,  //!< committing a file to disk
    //! starting the disk's writeback of a block file's newest bytes, a hint whose failure is no
    //! write failure
    WRITEBACK,
    //! writing older records of a block file back and giving their pages back, a hint too
    RECYCLE,
    //! the give-back's wait for that write-back: failing, it is the disk's report that bytes of
    //! the file were not stored, which the system gives to the first call that waits on any
    //! descriptor of the file and then to none
    RECYCLE_WAIT,
};
/** Asked before each such call (`undo` for an undo file) whether it fails as if the system had
 *  refused it. A test aid: a node runs without one. */
using BlockFileFaults = std::function<bool(BlockFileCall call, bool undo)>;
/** Asked before each commit of a block or undo file, and of a block filter index's filter file,
 *  with its path, whether the commit fails as if the system had refused it; a test aid beside
 *  BlockFileFaults for tests that must know what each file held when it was last committed (a
 *  power cut keeps only that). */
using BlockFileCommits = std::function<bool(const fs::path& file)>;

/** The floor of the disk budget automatic pruning leaves one chain state (550 MiB). */
static constexpr uint64_t MIN_DISK_SPACE_FOR_BLOCK_FILES{550ULL * 1024 * 1024};

/** Reads the blocks directory's key from "xor.dat", or makes one: random for a fresh directory
 *  with the key enabled, zeros otherwise, stored in a new file unless `store_new` is false.
 *  Throws std::runtime_error or the stream failure of a short or unreadable key file. */
Obfuscation InitBlocksdirXorKey(const BlockManagerOpts& opts, bool store_new = true);

/** Candidate order: less work first; at equal work, the later sequence id first; then the higher
 *  address first. The last element of a set is the best candidate. */
struct BlockIndexWorkOrder {
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
};
/** Block ids are hash outputs already, so their first 8 bytes spread evenly without salting. */
struct BlockIdHasher {
    size_t operator()(const uint256& hash) const { return static_cast<size_t>(ReadLE64(hash.data())); }
};

struct BlockIndexHeightOrder {
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const { return a->nHeight < b->nHeight; }
};

class BlockManager
{
public:
    using Options = BlockManagerOpts;

    BlockManager(const util::SignalInterrupt& interrupt, Options opts);
    BlockManager(const BlockManager&) = delete;
    BlockManager& operator=(const BlockManager&) = delete;

    CBlockIndex* LookupBlockIndex(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    const CBlockIndex* LookupBlockIndex(const uint256& hash) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Null for the zero hash; else the entry of `hash`, created empty when missing. */
    CBlockIndex* EntryForHash(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The entry of the header's identity, added and linked when new; `best_header` follows the
     *  entry of most chain work. */
    CBlockIndex* InsertHeader(const CBlockHeader& header, CBlockIndex*& best_header)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The same with the identity already computed: `hash` must be GetBlockIdentity(header). */
    CBlockIndex* InsertHeader(const CBlockHeader& header, const uint256& hash, CBlockIndex*& best_header)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    void AddUnlinkedBlock(CBlockIndex* entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    std::vector<CBlockIndex*> AllBlockIndexEntries() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    size_t BlockIndexSize() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main) { return m_block_index.size(); }

    /** The lowest ancestor of `upper` reached through blocks that all have `status_mask`,
     *  stopping at `lower` when given. */
    const CBlockIndex* GetFirstBlock(const CBlockIndex& upper, uint32_t status_mask,
                                     const CBlockIndex* lower = nullptr) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool HasContiguousBlockData(const CBlockIndex& upper, const CBlockIndex& lower) const
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool IsBlockDataPruned(const CBlockIndex& entry) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The highest checkpoint whose block is in the index, or null. */
    CBlockIndex* LastCheckpointIndex(const std::map<int, uint256>& checkpoints) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    bool HasPruneLock(const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
    {
        return m_prune_locks.count(name) > 0;
    }
    /** Sets the named lock; with `sync` a lasting lock is stored at once. Turning a stored lock
     *  temporary erases its record. False (table unchanged) when the database refuses, or when
     *  the lock would replace one of another holder: a client's lock (one with a holder) one no
     *  client set or another client's, or the other way round. None may take another's blocks
     *  from it. */
    [[nodiscard]] bool UpdatePruneLock(const std::string& name, const PruneLockInfo& lock, bool sync)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Removes the named lock from the table and its record from the database. */
    [[nodiscard]] bool DeletePruneLock(const std::string& name) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** The share of the prune budget of one of `chainstate_count` chain states (two while a
     *  snapshot is validated); `assumed_valid` for the snapshot chain state, `in_ibd` during
     *  initial block download (when -pruneduringinit may widen the budget). */
    uint64_t PruneTargetForChainstate(size_t chainstate_count, bool assumed_valid, bool in_ibd) const;

    /** Builds the in-memory index from the block-tree database: entries, prune locks, chain
     *  work, transaction counts, unlinked blocks and failure propagation. The error names the
     *  cause and the database's folder (none after an interrupt). */
    [[nodiscard]] util::Result<void> LoadBlockIndex(const std::optional<uint256>& snapshot_blockhash)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** LoadBlockIndex, then the file statistics, the write cursors, the pruned flag and the
     *  reindex flag. An error on any failure, an undecodable 'f' or 'l' record included, naming
     *  its cause as LoadBlockIndex does. */
    [[nodiscard]] util::Result<void> LoadBlockIndexDB(const std::optional<uint256>& snapshot_blockhash)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Whether the blocks folder and every blk file the loaded index has data in are there; the
     *  error names the first missing file and the folder. Once they are, stores a key the
     *  constructor held back (a block index existed, "xor.dat" did not): nothing is written into
     *  a folder the index does not match. When that store fails, the error names the key file
     *  and the system's cause. */
    [[nodiscard]] util::Result<void> CheckBlockFilesPresent() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Writes every changed entry, file record and lasting prune lock in one synchronous batch,
     *  with `end_reindex` erasing the reindex flag in it. On failure both change sets are
     *  restored, so that the next flush writes everything. */
    [[nodiscard]] bool WriteDirtyIndexEntries(bool end_reindex = false) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** True while an entry or a file record changed since the last WriteDirtyIndexEntries, or a
     *  block or undo file awaits its sync. */
    bool HasUnwrittenIndexChanges() const EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Keeps the failure marks of a rollback meant to last only as long as the process (the
     *  invalidation of `root` for a historical dump) out of the block-tree database: until the
     *  hold ends, `root` and its descendants are written with just the failure marks they had
     *  when the hold began. A crash before the chain is back so leaves the stored index able to
     *  reach the old tip again, while marks a user or validation set earlier stay. Returns the
     *  handle for EndTemporaryRollback. */
    uint64_t HoldTemporaryRollback(const CBlockIndex& root) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Ends the hold once `root` carries no failure mark in memory; while it still does (the
     *  chain did not come back), the hold lasts until that mark is cleared or the process ends. */
    void EndTemporaryRollback(uint64_t handle) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** The failure marks the subtree of the hold's root carried when the hold began, by entry
     *  (entries without a mark are absent); empty for an unknown handle. */
    std::unordered_map<const CBlockIndex*, uint32_t> FailuresBeforeRollback(uint64_t handle) const
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    kernel::BlockTreeDB& BlockTreeDatabase() { return *m_block_tree_db; }

    /** Forgets the data of `entry`, whose record cannot be read, so that the block is fetched
     *  again like one not yet stored. The entry keeps what was learned from the block (its
     *  transaction count and validity) and its undo record, as a pruned block does, and is listed
     *  in m_dropped_data until the block is stored anew. The record's bytes stay counted in their
     *  file: no later write goes there, and the entry no longer points at them. */
    void DropUnreadableBlockData(CBlockIndex& entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    /** Marks every block of file `file_num` as gone and resets the file's statistics. */
    void ForgetBlockFile(int file_num) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

    // --- Pruning (choosing files: validation_prune.cpp; the rest: node/blockstorage_prune.cpp)

    /** Chooses block files to prune so that usage stays under the chain state's budget, never
     *  touching the last 288 blocks, blocks above `last_prune` or blocks a prune lock keeps;
     *  adds their numbers to `set_files_to_prune`. Only a choice: the caller forgets them
     *  (ForgetBlockFile) once nothing durable needs their blocks. */
    void FindFilesToPrune(std::set<int>& set_files_to_prune, int last_prune, const Chainstate& chain,
                          ChainstateManager& chainman);
    /** Chooses every block file whose blocks all lie at or below `nManualPruneHeight` (and
     *  outside the 288 most recent blocks and every prune lock). Prune mode, height above 0.
     *  Only a choice, as FindFilesToPrune's. */
    void FindFilesToPruneManual(std::set<int>& set_files_to_prune, int nManualPruneHeight, const Chainstate& chain,
                                ChainstateManager& chainman);
    /** Drops, each with a warning, the locks bounded by the target when the block files take
     *  `usage` bytes, more than one file past `target`. */
    void DropLocksPastTarget(uint64_t usage, uint64_t target) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** True while a record reserved in block file `file_num` is still to be written. */
    bool HasPendingWrite(int file_num) const EXCLUSIVE_LOCKS_REQUIRED(cs_LastBlockFile);
    /** True when a prune lock keeps a block of the file `block_file_info` describes. */
    bool DoPruneLocksForbidPruning(const CBlockFileInfo& block_file_info) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Deletes the block and undo files of the given numbers, ignoring file-system errors. Call
     *  only once nothing written refers to them any more. */
    void UnlinkPrunedFiles(const std::set<int>& set_files_to_prune);
    /** At start-up: deletes files that an earlier run pruned from the index but not from disk. */
    void RemoveAlreadyPrunedFiles() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** Before a reindex in prune mode: deletes every undo file and every block file after the
     *  first gap in the numbering. Only names "blk" or "rev", five ASCII digits, ".dat" of
     *  regular files are touched. Throws fs::filesystem_error. */
    void CleanupBlockRevFiles() const;

    BlockfileType FileTypeForHeight(int height) const;
    bool IsPruneMode() const { return m_prune_mode; }
    /** The byte target of automatic pruning; all ones when only manual pruning is on. */
    uint64_t GetPruneTarget() const { return m_opts.prune_target; }
    const Obfuscation& BlocksKey() const { return m_blocks_key; }

    AutoFile OpenBlockFile(const FlatFilePos& pos, bool read_only = false) const;
    AutoFile OpenUndoFile(const FlatFilePos& pos, bool read_only = false) const;
    fs::path BlockFilePath(const FlatFilePos& pos) const;
    fs::path UndoFilePath(const FlatFilePos& pos) const;

    /** Commits a block file and its undo file to disk. False, with the flush error reported,
     *  when the commit fails and at every later call for a file whose write-back failed once in
     *  this process, whichever call was told (a page give-back's wait, an earlier commit): the
     *  system reports a failed write-back once and marks the pages clean, so a commit after it
     *  succeeds over bytes that were never stored. */
    [[nodiscard]] bool FlushBlockFile(int file_num);
    [[nodiscard]] bool FlushUndoFile(int file_num);
    /** Truncates a block file the writer left (and its undo file with `finalize_undo`) and lists
     *  them for the next FlushCurrentBlockFile to commit, unless a write that needs a descriptor
     *  commits them first (BeginFileWrite). Syncs nothing. */
    void LeaveBlockFile(int file_num, bool finalize_undo) EXCLUSIVE_LOCKS_REQUIRED(cs_LastBlockFile);
    /** Syncs the current block file and every undo file written since the last call, so that
     *  an index write that follows never points at bytes still in the page cache. False while
     *  any block or undo file's write-back failed in this process (FlushBlockFile): the index
     *  and the coins are then never written again over blocks that may be missing. */
    [[nodiscard]] bool FlushCurrentBlockFile(int tip_height);

    /** Reserves `add_size` bytes at the end of undo file `file_num`; false (with a fatal error
     *  reported into `state`) when the disk is full. */
    [[nodiscard]] bool FindUndoPos(BlockValidationState& state, int file_num, FlatFilePos& pos, unsigned add_size);

    uint64_t TotalBlockFileBytes() const;
    const CBlockFileInfo* FileInfoAt(size_t n) const;

    /** Appends the block's record; the data position of the block, null on failure. */
    FlatFilePos WriteBlock(const CBlock& block, int height);
    /** Before ReserveBlockPos, without the main lock: has the file system find the disk space
     *  that a record of `size` bytes (a block's serialised size) will take at the end of the
     *  current block files, so that the reservation, under the main lock, does not wait for it.
     *  Best effort; a record that would open a new file is left to the reservation. */
    void PrepareBlockPos(uint64_t size) LOCKS_EXCLUDED(cs_LastBlockFile);
    /** WriteBlock in two steps, for a caller that writes without the locks it holds around the
     *  rest: the position of the block's record at the end of its block file, reserved (`size`
     *  receives the block's size), null on failure; then the record written there, with the data
     *  position of the block as the result, null on failure. A file left behind between the two
     *  is listed again for the next flush's commit, so that no index entry for the block is
     *  written before its bytes are committed.
     *  A record that is not written whole (on any path out, a thrown write included) is taken
     *  back out of its file's record, so that it counts only what is stored. A block file that
     *  cannot be opened even after the HTTP server gave descriptors back is no fatal error: the
     *  block is as if not received and the storage warning stands until a record is written
     *  again; so does a write or close that fails, whose bytes no record claims.
     *  `serialized`, when it holds `size` bytes, is taken for the block's serialisation with
     *  witnesses (the bytes it arrived as) and written instead of one made again; the key of the
     *  files is applied to it in place, so it is the caller's no more. */
    FlatFilePos ReserveBlockPos(const CBlock& block, int height, uint64_t& size);
    FlatFilePos WriteBlockAt(const CBlock& block, const FlatFilePos& record, uint64_t size,
                             std::span<std::byte> serialized = {});
    /** Ends the reservation ReserveBlockPos made at `record`, once the index records the block
     *  written there or its write failed: until then pruning keeps the record's file. */
    void EndReservation(const FlatFilePos& record);
    /** Accounts for a block already stored at `pos` (a reindex); writes nothing. */
    void StoreBlock(const CBlock& block, unsigned height, const FlatFilePos& pos);

    // The reads need no lock: they may run on any thread, with or without cs_main.
    [[nodiscard]] bool ReadRawBlock(std::vector<std::byte>& block, const FlatFilePos& pos,
                                    bool low_priority = false) const;
    //! The same into a message payload, which a block sent to a peer is read into directly.
    [[nodiscard]] bool ReadRawBlock(std::vector<unsigned char>& block, const FlatFilePos& pos,
                                    bool low_priority = false) const;
    [[nodiscard]] bool ReadBlock(CBlock& block, const FlatFilePos& pos, const std::optional<uint256>& expected_hash,
                                 bool low_priority = false) const;
    /** Takes cs_main only to copy the entry's data position. */
    [[nodiscard]] bool ReadBlock(CBlock& block, const CBlockIndex& index, bool low_priority = false) const;

    /** Appends the block's undo record to the undo file of the block's file number, with a
     *  checksum tying it to the block's parent. True when the record exists afterwards. An undo
     *  file that cannot be opened, written or closed gives its reserved room back and, like a
     *  block file, raises the storage warning instead of a fatal error: the block then stays
     *  unconnected. */
    [[nodiscard]] bool WriteBlockUndo(const CBlockUndo& blockundo, BlockValidationState& state, CBlockIndex& block)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    /** False (and `blockundo` unusable) for a missing record, damaged bytes or a record made
     *  for another parent. Takes cs_main only to copy the entry's undo position. */
    [[nodiscard]] bool ReadBlockUndo(CBlockUndo& blockundo, const CBlockIndex& index) const;

    mutable RecursiveMutex cs_LastBlockFile ACQUIRED_AFTER(::cs_main);
    std::set<CBlockIndex*> m_dirty_entries GUARDED_BY(::cs_main);
    std::set<int> m_dirty_files GUARDED_BY(cs_LastBlockFile);
    std::multimap<CBlockIndex*, CBlockIndex*> m_unlinked GUARDED_BY(::cs_main);
    std::optional<int> m_snapshot_height;
    bool m_have_pruned GUARDED_BY(::cs_main){false};
    //! Processed blocks whose data was dropped as unreadable and is not stored again yet. Loaded
    //! from the index as every processed entry without data, on a node that pruned as every one
    //! that kept its undo data.
    std::set<CBlockIndex*> m_dropped_data GUARDED_BY(::cs_main);
    std::unordered_map<std::string, PruneLockInfo> m_prune_locks GUARDED_BY(::cs_main);
    bool m_check_pruning{false};
    //! Shutdown request, polled by long loops over the block files.
    const util::SignalInterrupt& m_interrupt;
    //! An import of block files is running.
    std::atomic<bool> m_importing{false};
    //! False while the block files still have to be reindexed.
    std::atomic<bool> m_files_indexed{true};
    /** An import or reindex runs, or the block files are not yet indexed. */
    bool LoadingBlocks() const { return m_importing || !m_files_indexed; }

    /** Installs `faults` (empty: none) for every later block- and undo-file call. */
    void SetFileFaults(BlockFileFaults faults);
    /** Installs `commits` (empty: none) for every later commit of a block or undo file, and of
     *  a filter file. */
    void SetCommitHook(BlockFileCommits commits);
    /** Installs `watch` (empty: none), told of every later open (`opened`) and close of a
     *  descriptor that a block or undo file is committed through; the commit hook is asked with
     *  it open. A test aid, for tests that must know which descriptor a commit uses. */
    void SetDescriptorWatch(std::function<void(const fs::path& file, bool opened)> watch);
    /** Whether the installed commit hook fails the commit of `file`: asked by the files committed
     *  beside the block files (the block filter index's), which the block-file faults leave
     *  alone. */
    bool CommitHooked(const fs::path& file) const LOCKS_EXCLUDED(m_faults_mutex);

    /** Position of the next record of `add_size` bytes (its start, not its data); null on
     *  failure. Rolls over to a new file, finalizing the one left. */
    FlatFilePos FindNextBlockPos(uint64_t add_size, unsigned height, uint64_t time);

private:
    const bool m_prune_mode;
    //! The key is not in its file yet: see CheckBlockFilesPresent.
    bool m_blocks_key_unstored GUARDED_BY(::cs_main);
    const Obfuscation m_blocks_key;
    const Options m_opts;
    const FlatFileSeq m_block_files;
    const FlatFileSeq m_undo_files;
    //! The descriptors each block and undo file's unsynced range is written under and committed
    //! through (FlatFileKeeper): the failed write-back of its bytes is heard by the flush however
    //! many other descriptors, of this process or another, were told of it first.
    FlatFileKeeper m_block_kept{m_block_files};
    FlatFileKeeper m_undo_kept{m_undo_files};
    //! Held over each commit of a block or undo file and over each open of a descriptor to keep,
    //! so that the descriptors counted cannot grow behind the count: between two flushes a node
    //! may leave many small files, each of which would hold one.
    mutable Mutex m_kept_room_mutex ACQUIRED_AFTER(cs_LastBlockFile);
    /** To be held over a write to block (`undo`: undo) file `file_num`, as
     *  FlatFileKeeper::BeginWrite. Where that opens a descriptor, kept files are committed first
     *  (the lowest first, those no write holds) until one more stays within
     *  BLOCKFILE_KEPT_DESCRIPTORS with one to spare for a commit of a file not kept; the files
     *  those commits closed are no longer listed for the next flush. None when the descriptor
     *  cannot be opened or a commit failed (latched and reported as the flush's). */
    [[nodiscard]] std::optional<FlatFileKeeper::Writing> BeginFileWrite(int file_num, bool undo)
        LOCKS_EXCLUDED(cs_LastBlockFile, m_kept_room_mutex);
    /** Commits block (`undo`: undo) file `file_num` through its keeper and notes the outcome;
     *  false, with the flush error reported, as FlushBlockFile. */
    [[nodiscard]] bool CommitKept(int file_num, bool undo) EXCLUSIVE_LOCKS_REQUIRED(m_kept_room_mutex);
    std::vector<CBlockFileInfo> m_blockfile_info GUARDED_BY(cs_LastBlockFile);
    //! Undo files appended to since the last FlushCurrentBlockFile; an undo write may go to an
    //! older file than the current one, and each must be durable before the index points at it.
    std::set<int> m_unsynced_undo_files GUARDED_BY(cs_LastBlockFile);
    //! Block files left for a new one since the last FlushCurrentBlockFile. Their commit waits for
    //! that flush, which must make them durable before the index points at them anyway: committing
    //! a full file the moment it is left stalled the storing thread, under the main lock, for as
    //! long as the disk took to write the whole file.
    std::set<int> m_unsynced_block_files GUARDED_BY(cs_LastBlockFile);
    //! Records reserved and not yet written (or given back), by file: pruning leaves such a file
    //! alone, since forgetting it would let the write recreate a file the index no longer knows.
    std::map<int, int> m_pending_writes GUARDED_BY(cs_LastBlockFile);
    std::array<std::optional<BlockfileCursor>, static_cast<size_t>(BlockfileType::NUM_TYPES)>
        m_blockfile_cursors GUARDED_BY(cs_LastBlockFile);
    std::unordered_map<uint256, CBlockIndex, BlockIdHasher> m_block_index GUARDED_BY(::cs_main);
    struct RollbackHold {
        uint64_t handle;
        const CBlockIndex* root;
        //! The entries of the subtree that carried failure marks when the hold began, with them.
        std::unordered_map<const CBlockIndex*, uint32_t> failures_before;
        bool ended{false};
    };
    //! Oldest first.
    std::vector<RollbackHold> m_rollback_holds GUARDED_BY(::cs_main);
    //! Entries written with a held status other than their own: written again once a hold ends,
    //! so that the disk follows memory again.
    std::set<CBlockIndex*> m_written_held GUARDED_BY(::cs_main);
    /** Drops the holds that are spent; their entries' own statuses are due to be written. */
    void EraseSpentHolds() EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    uint64_t m_next_rollback_handle GUARDED_BY(::cs_main){1};
    /** The status each entry in `entries` is to be stored with where a hold changes it. */
    std::unordered_map<const CBlockIndex*, uint32_t> HeldStatuses(const std::vector<const CBlockIndex*>& entries)
        EXCLUSIVE_LOCKS_REQUIRED(::cs_main);
    std::unique_ptr<kernel::BlockTreeDB> m_block_tree_db;
    //! The record of the block being written. Kept between writes at the size of the largest
    //! block written, so that a write neither allocates nor faults in fresh pages for it.
    Mutex m_record_buffer_mutex;
    std::vector<unsigned char> m_record_buffer GUARDED_BY(m_record_buffer_mutex);

    //! The last block or undo record could not be written: the storage warning stands.
    std::atomic<bool> m_write_failed{false};

    //! Held by a page give-back over its wait for the write-back and the noting of what the
    //! wait reported, and taken by a flush after its own commit to read the failures: a flush
    //! whose commit succeeded because a give-back had taken the file's one report still sees it.
    //! Taken after cs_LastBlockFile (a flush holds that) and before m_faults_mutex.
    mutable Mutex m_writeback_mutex ACQUIRED_AFTER(cs_LastBlockFile, m_kept_room_mutex);
    //! Block and undo files whose write-back failed in this process: what was written to them
    //! since their last good commit counts as not stored, and no later flush of them succeeds.
    std::set<int> m_writeback_failed_block_files GUARDED_BY(m_writeback_mutex);
    std::set<int> m_writeback_failed_undo_files GUARDED_BY(m_writeback_mutex);
    /** Notes the outcome of a commit of block (`undo`: undo) file `file_num`; whether it
     *  committed the file and the file's write-back has never failed in this process. A failed
     *  sync counts as a failed write-back; a file that could not even be opened does not. */
    bool NoteCommit(int file_num, bool undo, FlatFileSeq::Flushed flushed) LOCKS_EXCLUDED(m_writeback_mutex);

    mutable Mutex m_faults_mutex ACQUIRED_AFTER(m_writeback_mutex);
    BlockFileFaults m_faults GUARDED_BY(m_faults_mutex);
    BlockFileCommits m_commits GUARDED_BY(m_faults_mutex);
    //! Whether the installed faults make this call fail.
    bool Faulted(BlockFileCall call, bool undo) const;
    //! Whether the commit of `file` fails, by the installed faults or the commit hook.
    bool CommitFaulted(const fs::path& file, bool undo) const;
    /** Takes back the `add_size` bytes reserved at `pos` of an undo file when nothing was
     *  reserved behind them. */
    void ReleaseUndoPos(const FlatFilePos& pos, uint64_t add_size);

    int MaxCursorFile() const EXCLUSIVE_LOCKS_REQUIRED(cs_LastBlockFile);
    /** Notes a record written up to `record_end` in the cursor's file; the range whose pages are
     *  now to be given back, if one is due and `recycles`. Without, the range is passed over all
     *  the same, so that recycling when it starts gives back only the records newly behind. */
    std::optional<std::pair<uint64_t, uint64_t>> RecycleBehind(BlockfileCursor& cursor, uint64_t record_end,
                                                               bool recycles)
        EXCLUSIVE_LOCKS_REQUIRED(cs_LastBlockFile);
    /** Gives back the pages of `length` bytes at `pos` of a block file, logging a refusal; a
     *  failed write-back its wait reports fails the file's flushes from then on. */
    void RecycleRecords(const FlatFilePos& pos, uint64_t length) LOCKS_EXCLUDED(m_writeback_mutex);
    //! What the block writes cost with pages given back and without (RecyclePages::BY_COST).
    PageRecyclingChoice m_recycling_choice;
    /** Takes back the reservation of the `add_size`-byte record at `record`, which was not
     *  written: the file's record stops counting the block, and its bytes are free again unless
     *  a later record was reserved behind them. */
    void ReleaseBlockPos(const FlatFilePos& record, uint64_t add_size);
    /** Raises the storage warning with `message` on a failed write, clears it on a good one. */
    void NoteWriteOutcome(bool written, const bilingual_str& message);
    /** Reads the block record's bytes at `pos` into the buffer `buffer_for` hands out for the
     *  stored length, after checking the record header and the length against the file. */
    [[nodiscard]] bool ReadBlockRecord(const FlatFilePos& pos, bool low_priority,
                                       const std::function<std::span<std::byte>(size_t)>& buffer_for) const;
    void AddToFileInfo(CBlockFileInfo& info, unsigned height, uint64_t time) const;
};

/** The height of the last block of `chain` whose data was pruned, or none when nothing between
 *  height 1 and the tip is missing. */
std::optional<int> GetPruneHeight(const BlockManager& blockman, const CChain& chain)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

} // namespace node

#endif

#ifndef HALMIRET_INDEX_BLOCKFILTERINDEX_H
#define HALMIRET_INDEX_BLOCKFILTERINDEX_H

// BlockFilterIndex: for every block of the active chain, the compact filter of one type, its hash
// and the filter header that chains it to the previous block's; and the process-wide table that
// holds one such index per enabled type.
//
// Directory "indexes/blockfilter/<type name>": the filter files fltr00000.dat, ... (each at most
// 16 MiB, grown in 1 MiB chunks) and the database "db", which holds besides the locator:
//   'P'                          -> write position: VarInt file number, VarInt offset
//   't' | height (4, big-endian) -> block hash (32) | entry
//   's' | block hash (32)        -> entry, for blocks a rewind disconnected and its new tip
// An entry is the filter hash (32), the filter header (32) and the record's position (two
// VarInts). A filter record is block hash (32) | CompactSize length | encoded filter; nothing in
// a file marks where a record starts, and the filter hash serves as its checksum when read.
//
// A record is complete and its file closed before the height entry that points at it exists, so
// the queries, which run on any thread beside the framework's operations, never see a half
// written record. The write position and the locator reach the database in one batch after the
// current file was synced, so every record before the stored position is on disk. A rewind never
// moves the write position back: the records of disconnected blocks stay, reachable by hash.
//
// The table is filled by the start-up before other threads use it and emptied by the shutdown
// after the indexes stopped; it has no lock.

#include <blockfilter.h>
#include <index/base.h>
#include <node/flatfile.h>
#include <util/endian.h>
#include <util/sync.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class AutoFile;

static constexpr uint64_t FILTER_FILE_MAX_SIZE{16 * 1024 * 1024};
static constexpr uint64_t FILTER_FILE_CHUNK_SIZE{1024 * 1024};
//! Filter headers of every this many heights are kept in memory once asked for.
static constexpr int HEADER_CACHE_INTERVAL{1000};
static constexpr size_t HEADER_CACHE_MAX_ENTRIES{2000};

struct HeaderCacheHasher {
    size_t operator()(const uint256& hash) const { return static_cast<size_t>(ReadLE64(hash.data())); }
};

class BlockFilterIndex final : public BaseIndex
{
private:
    const BlockFilterType m_filter_type;
    DBLocation m_db_location;
    std::unique_ptr<BaseIndex::DB> m_filter_db GUARDED_BY(m_db_mutex);
    FlatFilePos m_write_pos;
    std::unique_ptr<FlatFileSeq> m_filter_files;
    //! A commit of a filter file failed: the system reports a failed write-back once, so a later
    //! commit's success says nothing of the records written before it, and no later commit
    //! records a position or a locator in this process.
    std::atomic<bool> m_commit_failed{false};

    mutable Mutex m_header_cache_mutex;
    mutable std::unordered_map<uint256, uint256, HeaderCacheHasher>
        m_checkpoint_headers GUARDED_BY(m_header_cache_mutex);

    //! The header of the last block appended: the previous header of the next one.
    uint256 m_tip_header;

    bool AllowPrune() const override { return true; }

    /** Commits `file`, the filter file of `pos`, to disk; on failure no later commit of this
     *  index succeeds (m_commit_failed). The block manager's commit hook can fail it, as a test
     *  aid. */
    [[nodiscard]] bool CommitFilterFile(AutoFile& file, const FlatFilePos& pos);

    /** Appends the record of `filter` at `pos`, first moving to the next file when it would end
     *  beyond FILTER_FILE_MAX_SIZE. The record size; on failure, the file and the reason. */
    [[nodiscard]] util::Result<size_t> WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter);
    /** Writes the record and its height entry, then advances the write position. */
    [[nodiscard]] util::Result<void> StoreFilter(const BlockFilter& filter, int height, const uint256& filter_header)
        SHARED_LOCKS_REQUIRED(m_db_mutex);
    /** The filter header of `expected_block_hash` at `height`: from the height entry while that
     *  height holds the block, else from the block's hash entry; none when neither has it. */
    std::optional<uint256> ReadFilterHeader(int height, const uint256& expected_block_hash)
        SHARED_LOCKS_REQUIRED(m_db_mutex);
    /** Reads and checks the record at `pos` of the block `block_hash`. False with `damage` saying
     *  why when it does not read back, does not hash to `filter_hash` or names another block;
     *  false with `damage` empty when its file cannot be opened. The encoding is not decoded. */
    [[nodiscard]] bool ReadFilterFromDisk(const FlatFilePos& pos, const uint256& filter_hash, const uint256& block_hash,
                                          BlockFilter& filter, std::string& damage) const;
    /** A lookup found the record of `block_hash` damaged (`damage`): for a block the index has
     *  reached, the index is damaged (MarkCorrupted); an entry past the last commit is what a
     *  crash left, and the index writes it again when it gets there. Without the lookup's lock. */
    void ReportRecordDamage(const uint256& block_hash, const std::string& damage) const;

protected:
    [[nodiscard]] bool CustomInit(const std::optional<interfaces::BlockRef>& block)
        SHARED_LOCKS_REQUIRED(m_db_mutex) override;
    [[nodiscard]] bool HoldsEntriesOf(const BaseIndex::DB& db, const CBlockIndex& block) const override;
    [[nodiscard]] util::Result<void> CustomAppend(const interfaces::BlockInfo& block)
        SHARED_LOCKS_REQUIRED(m_db_mutex) override;
    [[nodiscard]] bool CustomCommit(CDBBatch& batch) SHARED_LOCKS_REQUIRED(m_db_mutex) override;
    [[nodiscard]] bool CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip)
        SHARED_LOCKS_REQUIRED(m_db_mutex) override;
    BaseIndex::DB& GetDB() const SHARED_LOCKS_REQUIRED(m_db_mutex) override { return *m_filter_db; }
    void ReplaceWithEmptyDB() EXCLUSIVE_LOCKS_REQUIRED(m_db_mutex) override;

public:
    /** The name of the index of `filter_type`: its type's name and " block filter index". */
    static std::string IndexName(BlockFilterType filter_type);
    /** The user text naming the setting that turns the index of `filter_type` off. */
    static bilingual_str DisableHint(BlockFilterType filter_type);

    /** Throws std::invalid_argument("unknown filter_type") for a type without a name, and
     *  dbwrapper_error when the database cannot be opened. */
    BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type, size_t n_cache_size,
                     bool f_memory = false, bool f_wipe = false);
    ~BlockFilterIndex() override;

    BlockFilterType GetFilterType() const { return m_filter_type; }

    /** The filter of `block_index`; false when the index does not hold it or its record is
     *  damaged (which takes the index out of use, see ReportRecordDamage), as is a missing entry
     *  of a block of the index's chain at or below its best block (ReportMissingEntry). No filter
     *  returned names another block than the one asked for. */
    [[nodiscard]] bool LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const;
    /** Headers of checkpoint blocks (heights divisible by HEADER_CACHE_INTERVAL) are cached. A
     *  missing entry is as for LookupFilter. */
    [[nodiscard]] bool LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out) const;
    /** The filters of the ancestors of `stop_index` from `start_height` up, in height order; false
     *  as for LookupFilter when one of them cannot be given. */
    [[nodiscard]] bool LookupFilterRange(int start_height, const CBlockIndex* stop_index,
                                         std::vector<BlockFilter>& filters_out) const;
    /** The same blocks' filter hashes, false as for LookupFilterRange; `hashes_out` is left as it
     *  was on failure. */
    [[nodiscard]] bool LookupFilterHashRange(int start_height, const CBlockIndex* stop_index,
                                             std::vector<uint256>& hashes_out) const;

    bilingual_str GetDisableHint() const override;
};

/** The index of `filter_type`, or null. */
BlockFilterIndex* GetBlockFilterIndex(BlockFilterType filter_type);

/** Calls `fn` with every index, in ascending order of the type's value. */
void VisitBlockFilterIndexes(const std::function<void(BlockFilterIndex&)>& fn);

/** Creates the index of `filter_type` with a chain interface from `make_chain`; false, creating
 *  nothing, when the table already holds one of that type. Construction failures pass through. */
[[nodiscard]] bool InitBlockFilterIndex(const std::function<std::unique_ptr<interfaces::Chain>()>& make_chain,
                                        BlockFilterType filter_type, size_t n_cache_size, bool f_memory = false,
                                        bool f_wipe = false);

/** Destroys every index of the table; they must have been stopped. */
void ClearBlockFilterIndexes();

#endif

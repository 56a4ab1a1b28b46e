#include <index/blockfilterindex.h>

#include <crypto/hash.h>
#include <index/db_key.h>
#include <index/records.h>
#include <node/blockstorage.h>
#include <node/undo.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/streams.h>
#include <validation.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <tuple>

namespace {

using index_db::DB_FILTER_POS;
using index_db::FilterKeyTag;
using HeightKey = index_db::FilterHeightKey;
using index_db::HashKey;
using DBVal = index_db::FilterEntry;

/** The entry of `block_index`: by height while that height still holds it, else by hash. */
bool LookupEntry(const BaseIndex::DB& db, const CBlockIndex* block_index, DBVal& result)
{
    std::pair<uint256, DBVal> read_out;
    if (!db.ReadIfDecodes(HeightKey{block_index->nHeight}, read_out)) return false;
    if (read_out.first == block_index->GetBlockHash()) {
        result = std::move(read_out.second);
        return true;
    }
    return db.ReadIfDecodes(HashKey{block_index->GetBlockHash()}, result);
}

/** The entries of the ancestors of `stop_index` from `start_height` up, in height order: one pass
 *  of one iterator over the height entries, reads by hash for blocks off the index's chain. When
 *  a block has no entry, `missing` is set to it. */
bool LookupRange(const BaseIndex::DB& db, const std::string& index_name, int start_height,
                 const CBlockIndex* stop_index, std::vector<DBVal>& results, const CBlockIndex*& missing)
{
    if (start_height < 0) {
        LogError("%s: start height (%d) is negative\n", "LookupRange", start_height);
        return false;
    }
    if (start_height > stop_index->nHeight) {
        LogError("%s: start height (%d) is greater than stop height (%d)\n", "LookupRange", start_height, stop_index->nHeight);
        return false;
    }

    const size_t results_size = static_cast<size_t>(stop_index->nHeight - start_height + 1);
    std::vector<std::pair<uint256, DBVal>> values(results_size);

    std::unique_ptr<CDBIterator> db_it{db.NewIterator()};
    db_it->SeekToKey(HeightKey{start_height});
    for (int height = start_height; height <= stop_index->nHeight; ++height) {
        HeightKey key;
        if (!db_it->IsValid() || !db_it->ReadKey(key) || key.height != height) {
            // A gap LevelDB passed over is damage, not a height the index lacks.
            db_it->CheckStatus();
            missing = stop_index->GetAncestor(height);
            return false;
        }
        const size_t i = static_cast<size_t>(height - start_height);
        if (!db_it->ReadValue(values[i])) {
            LogError("%s: unable to read value in %s at key (%c, %d)\n", "LookupRange", index_name,
                     index_db::DB_BLOCK_HEIGHT, height);
            return false;
        }
        db_it->Advance();
    }
    db_it->CheckStatus();

    results.resize(results_size);
    for (const CBlockIndex* block_index = stop_index; block_index && block_index->nHeight >= start_height;
         block_index = block_index->pprev) {
        const uint256& block_hash = block_index->GetBlockHash();
        const size_t i = static_cast<size_t>(block_index->nHeight - start_height);
        if (block_hash == values[i].first) {
            results[i] = std::move(values[i].second);
            continue;
        }
        if (!db.ReadIfDecodes(HashKey{block_hash}, results[i])) {
            LogError("%s: unable to read value in %s at key (%c, %s)\n", "LookupRange", index_name,
                     index_db::DB_BLOCK_HASH, block_hash.ToString());
            missing = block_index;
            return false;
        }
    }
    return true;
}

std::map<BlockFilterType, BlockFilterIndex> g_block_filter_indexes;

} // namespace

BlockFilterIndex::BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type,
                                   size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex{std::move(chain), IndexName(filter_type)}, m_filter_type{filter_type}
{
    const std::string& filter_name = BlockFilterTypeName(filter_type);
    if (filter_name.empty()) throw std::invalid_argument("unknown filter_type");

    const fs::path path = IndexesDir() / "blockfilter" / fs::u8path(filter_name);
    fs::create_directories(path);
    m_db_location = {.path = path / "db", .cache_size = n_cache_size, .in_memory = f_memory};
    m_filter_db = OpenDB<BaseIndex::DB>(m_db_location, f_wipe);
    m_filter_files = std::make_unique<FlatFileSeq>(path, "fltr", FILTER_FILE_CHUNK_SIZE);
}

void BlockFilterIndex::ReplaceWithEmptyDB()
{
    // The old database goes first: it holds the directory's lock. The filter files are written
    // again from their start. The cached checkpoint headers stay: a block's filter header is the
    // same however often it is built.
    m_filter_db.reset();
    m_filter_db = OpenDB<BaseIndex::DB>(m_db_location, /*wipe=*/true);
    m_write_pos = FlatFilePos{0, 0};
    m_tip_header = uint256{};
}

BlockFilterIndex::~BlockFilterIndex()
{
    // The sync thread and the notifications must be gone before the files and the database.
    Interrupt();
    Stop();
}

std::string BlockFilterIndex::IndexName(BlockFilterType filter_type)
{
    return BlockFilterTypeName(filter_type) + " block filter index";
}

bilingual_str BlockFilterIndex::DisableHint(BlockFilterType filter_type)
{
    return tinyformat::FormatBilingual(TranslateLiteral("remove \"%s\" from -blockfilterindex"), BlockFilterTypeName(filter_type));
}

bilingual_str BlockFilterIndex::GetDisableHint() const
{
    return DisableHint(m_filter_type);
}

bool BlockFilterIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    if (!m_filter_db->ReadIfDecodes(DB_FILTER_POS, Using<index_db::FlatFilePosFormatter>(m_write_pos))) {
        if (m_filter_db->Exists(DB_FILTER_POS)) {
            LogError("%s: Cannot read current %s state; index may be corrupted\n", "CustomInit", GetName());
            return false;
        }
        m_write_pos = FlatFilePos{0, 0};
    }
    if (!block) return true;

    const std::optional<uint256> header = ReadFilterHeader(block->height, block->hash);
    if (!header) {
        LogError("Cannot read last block filter header; index may be corrupted\n");
        return false;
    }
    m_tip_header = *header;
    return true;
}

bool BlockFilterIndex::CustomCommit(CDBBatch& batch)
{
    const FlatFilePos& pos = m_write_pos;
    // A filter file that cannot be made durable is a file of the index that cannot be written:
    // the index goes out of use, and no later commit is tried.
    const auto cannot_commit = [&](const std::string& what) {
        MarkUnwritable(
            tinyformat::format("the filter file %s%s", fs::PathToString(m_filter_files->FileName(pos)), what));
        return false;
    };
    if (m_commit_failed) {
        LogError("%s: filter file %d, or one before it, could not be committed earlier\n", "CustomCommit", pos.nFile);
        return cannot_commit(", or one before it, could not be committed");
    }
    AutoFile file{m_filter_files->Open(pos)};
    if (file.IsNull()) {
        LogError("%s: Failed to open filter file %d\n", "CustomCommit", pos.nFile);
        return cannot_commit(" cannot be opened: " + SystemErrorString(errno));
    }
    if (!CommitFilterFile(file, pos)) {
        const std::string reason = SystemErrorString(errno);
        LogError("%s: Failed to commit filter file %d: %s\n", "CustomCommit", pos.nFile, reason);
        (void)file.fclose();
        return cannot_commit(" cannot be committed: " + reason);
    }
    if (file.fclose() != 0) {
        const std::string reason = SystemErrorString(errno);
        LogError("Failed to close filter file %d after commit: %s", pos.nFile, reason);
        return cannot_commit(" cannot be closed after its commit: " + reason);
    }
    batch.Write(DB_FILTER_POS, Using<index_db::FlatFilePosFormatter>(m_write_pos));
    return true;
}

bool BlockFilterIndex::CommitFilterFile(AutoFile& file, const FlatFilePos& pos)
{
    bool committed{false};
    if (m_chainstate->m_blockman.CommitHooked(m_filter_files->FileName(pos))) {
        // A failed commit as the kernel reports a failed write-back.
        errno = EIO;
    } else {
        committed = file.Commit();
    }
    if (!committed) m_commit_failed = true;
    return committed;
}

bool BlockFilterIndex::ReadFilterFromDisk(const FlatFilePos& pos, const uint256& filter_hash, const uint256& block_hash,
                                          BlockFilter& filter, std::string& damage) const
{
    damage.clear();
    AutoFile file{m_filter_files->Open(pos, /*read_only=*/true)};
    if (file.IsNull()) return false;
    const std::string where =
        tinyformat::format("%s at offset %u", fs::PathToString(m_filter_files->FileName(pos)), pos.nPos);

    uint256 stored_block_hash;
    std::vector<unsigned char> encoded_filter;
    try {
        // The vector read refuses a length above MAX_SIZE and grows by bounded steps, so a damaged
        // length cannot allocate much more than the bytes the file holds.
        file >> stored_block_hash >> encoded_filter;
    } catch (const std::exception& e) {
        damage = tinyformat::format("the filter record of block %s in %s cannot be read: %s", block_hash.ToString(),
                                    where, e.what());
        return false;
    }
    // The filter is keyed by its block's hash: one built with another hash matches nothing the
    // block holds.
    if (stored_block_hash != block_hash) {
        damage = tinyformat::format("the filter record of block %s in %s names block %s", block_hash.ToString(), where,
                                    stored_block_hash.ToString());
        return false;
    }
    if (Hash(encoded_filter) != filter_hash) {
        damage =
            tinyformat::format("the filter of block %s in %s does not match its hash", block_hash.ToString(), where);
        return false;
    }
    filter = BlockFilter(GetFilterType(), block_hash, std::move(encoded_filter), /*skip_decode_check=*/true);
    return true;
}

void BlockFilterIndex::ReportRecordDamage(const uint256& block_hash, const std::string& damage) const
{
    if (damage.empty()) return;
    LogError("%s: %s\n", GetName(), damage);
    if (HasReached(block_hash)) MarkCorrupted(damage);
}

util::Result<size_t> BlockFilterIndex::WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter)
{
    // What failed, on which file, and the system's reason, read before anything else can change it.
    const auto failed = [&](const char* what, const FlatFilePos& at) -> util::Error {
        const std::string reason = SystemErrorString(errno);
        return util::Error{Untranslated(
            tinyformat::format("Cannot %s %s: %s", what, fs::PathToString(m_filter_files->FileName(at)), reason))};
    };
    Assert(filter.GetFilterType() == GetFilterType());

    const std::vector<unsigned char>& encoded = filter.EncodedFilter();
    const size_t data_size = uint256::size() + GetSizeOfCompactSize(encoded.size()) + encoded.size();

    // A record that would end beyond the maximum starts the next file; this one is cut to its
    // last record and made durable first.
    if (pos.nPos + data_size > FILTER_FILE_MAX_SIZE) {
        AutoFile last_file{m_filter_files->Open(pos)};
        if (last_file.IsNull()) return failed("open", pos);
        if (!last_file.Truncate(static_cast<unsigned>(pos.nPos))) return failed("truncate", pos);
        if (!CommitFilterFile(last_file, pos)) return failed("sync", pos);
        if (last_file.fclose() != 0) return failed("close", pos);
        pos.nFile++;
        pos.nPos = 0;
    }

    bool out_of_space;
    m_filter_files->Allocate(pos, data_size, out_of_space);
    if (out_of_space) {
        return util::Error{
            Untranslated("Disk space is too low for " + fs::PathToString(m_filter_files->FileName(pos)))};
    }

    AutoFile fileout{m_filter_files->Open(pos)};
    if (fileout.IsNull()) return failed("open", pos);
    try {
        fileout << filter.GetBlockHash() << encoded;
    } catch (const std::ios_base::failure&) {
        return failed("write", pos);
    }
    // The records are buffered: a full disk shows only here.
    if (fileout.fclose() != 0) return failed("write", pos);
    return data_size;
}

std::optional<uint256> BlockFilterIndex::ReadFilterHeader(int height, const uint256& expected_block_hash)
{
    std::pair<uint256, DBVal> read_out;
    if (!m_filter_db->ReadIfDecodes(HeightKey{height}, read_out)) return std::nullopt;
    if (read_out.first == expected_block_hash) return read_out.second.header;
    // A reorganisation the node did not live through to its end leaves the height entry naming
    // the other branch's block; the rewind away from this block kept its entry by hash.
    LogInfo("%s: previous block header belongs to unexpected block %s; expected %s\n", "ReadFilterHeader",
            read_out.first.ToString(), expected_block_hash.ToString());
    DBVal by_hash;
    if (!m_filter_db->ReadIfDecodes(HashKey{expected_block_hash}, by_hash)) {
        LogError("%s: previous block header not found; expected %s\n", "ReadFilterHeader", expected_block_hash.ToString());
        return std::nullopt;
    }
    return by_hash.header;
}

util::Result<void> BlockFilterIndex::StoreFilter(const BlockFilter& filter, int height, const uint256& filter_header)
{
    const util::Result<size_t> bytes_written = WriteFilterToDisk(m_write_pos, filter);
    if (!bytes_written) {
        // The index's own file cannot be written: the index goes out of use, not the node.
        MarkUnwritable(util::ErrorString(bytes_written).original);
        return util::Error{util::ErrorString(bytes_written)};
    }

    // The record is complete and its file closed before an entry points at it.
    std::pair<uint256, DBVal> value;
    value.first = filter.GetBlockHash();
    value.second.hash = filter.FilterHash();
    value.second.header = filter_header;
    value.second.pos = m_write_pos;
    CDBBatch batch{*m_filter_db};
    batch.Write(HeightKey{height}, value);
    m_filter_db->WriteBatch(batch);

    m_write_pos.nPos += *bytes_written;
    return {};
}

bool BlockFilterIndex::HoldsEntriesOf(const BaseIndex::DB& db, const CBlockIndex& block) const
{
    // Height entries are never erased: a rewind keeps them, and the new branch overwrites them.
    return db.Exists(HeightKey{block.nHeight});
}

util::Result<void> BlockFilterIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    CBlockUndo block_undo;
    if (block.height > 0) {
        const CBlockIndex* pindex = WITH_LOCK(::cs_main, return m_chainstate->m_blockman.LookupBlockIndex(block.hash));
        if (!pindex || !m_chainstate->m_blockman.ReadBlockUndo(block_undo, *pindex)) {
            return util::Error{Untranslated("its undo data cannot be read")};
        }
    }
    const BlockFilter filter{m_filter_type, *Assert(block.data), block_undo};
    const uint256 header = filter.FilterHeader(m_tip_header);
    if (util::Result<void> stored = StoreFilter(filter, block.height, header); !stored) return stored;
    m_tip_header = header;
    return {};
}

bool BlockFilterIndex::CustomRewind(const interfaces::BlockRef& current_tip, const interfaces::BlockRef& new_tip)
{
    CDBBatch batch{*m_filter_db};
    std::unique_ptr<CDBIterator> db_it{m_filter_db->NewIterator()};
    if (!index_db::CopyHeightIndexToHashIndex<FilterKeyTag, DBVal>(*db_it, batch, GetName(), new_tip.height,
                                                                   current_tip.height)) {
        return false;
    }
    // The write position stays: the disconnected blocks' records remain behind their hash entries.
    batch.Write(DB_FILTER_POS, Using<index_db::FlatFilePosFormatter>(m_write_pos));
    m_filter_db->WriteBatch(batch);

    const std::optional<uint256> header = ReadFilterHeader(new_tip.height, new_tip.hash);
    if (!header)
        throw dbwrapper_damage_error{"the filter header of block " + new_tip.hash.ToString() + " cannot be read"};
    m_tip_header = *header;
    return true;
}

bool BlockFilterIndex::LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const
{
    // The record is read under the lookup's lock too: a rebuild writes the files again from their
    // start, and an entry read before must not lead to another block's record.
    std::string damage;
    bool missing{false};
    const bool found = GuardedLookup(false, [&](const BaseIndex::DB& db) {
        DBVal entry;
        missing = !LookupEntry(db, block_index, entry);
        return !missing && ReadFilterFromDisk(entry.pos, entry.hash, block_index->GetBlockHash(), filter_out, damage);
    });
    ReportRecordDamage(block_index->GetBlockHash(), damage);
    if (missing) ReportMissingEntry(*block_index);
    return found;
}

bool BlockFilterIndex::LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out) const
{
    LOCK(m_header_cache_mutex);
    const bool is_checkpoint = block_index->nHeight % HEADER_CACHE_INTERVAL == 0;
    if (is_checkpoint) {
        const auto header = m_checkpoint_headers.find(block_index->GetBlockHash());
        if (header != m_checkpoint_headers.end()) {
            header_out = header->second;
            return true;
        }
    }

    DBVal entry;
    bool missing{false};
    if (!GuardedLookup(false, [&](const BaseIndex::DB& db) {
            missing = !LookupEntry(db, block_index, entry);
            return !missing;
        })) {
        if (missing) ReportMissingEntry(*block_index);
        return false;
    }
    if (is_checkpoint && m_checkpoint_headers.size() < HEADER_CACHE_MAX_ENTRIES) {
        m_checkpoint_headers.emplace(block_index->GetBlockHash(), entry.header);
    }
    header_out = entry.header;
    return true;
}

bool BlockFilterIndex::LookupFilterRange(int start_height, const CBlockIndex* stop_index,
                                         std::vector<BlockFilter>& filters_out) const
{
    std::string damage;
    uint256 damaged_block;
    const CBlockIndex* missing{nullptr};
    const bool found = GuardedLookup(false, [&](const BaseIndex::DB& db) {
        std::vector<DBVal> entries;
        if (!LookupRange(db, GetName(), start_height, stop_index, entries, missing)) return false;
        std::vector<BlockFilter> filters(entries.size());
        // From the stop block down: entry i is the ancestor at start_height + i.
        const CBlockIndex* block = stop_index;
        for (size_t i = entries.size(); i-- > 0; block = block->pprev) {
            if (!ReadFilterFromDisk(entries[i].pos, entries[i].hash, block->GetBlockHash(), filters[i], damage)) {
                damaged_block = block->GetBlockHash();
                return false;
            }
        }
        filters_out = std::move(filters);
        return true;
    });
    ReportRecordDamage(damaged_block, damage);
    if (missing) ReportMissingEntry(*missing);
    return found;
}

bool BlockFilterIndex::LookupFilterHashRange(int start_height, const CBlockIndex* stop_index,
                                             std::vector<uint256>& hashes_out) const
{
    std::vector<DBVal> entries;
    const CBlockIndex* missing{nullptr};
    if (!GuardedLookup(false, [&](const BaseIndex::DB& db) {
            return LookupRange(db, GetName(), start_height, stop_index, entries, missing);
        })) {
        if (missing) ReportMissingEntry(*missing);
        return false;
    }

    hashes_out.clear();
    hashes_out.reserve(entries.size());
    for (const DBVal& entry : entries) hashes_out.push_back(entry.hash);
    return true;
}

BlockFilterIndex* GetBlockFilterIndex(BlockFilterType filter_type)
{
    const auto it = g_block_filter_indexes.find(filter_type);
    return it != g_block_filter_indexes.end() ? &it->second : nullptr;
}

void VisitBlockFilterIndexes(const std::function<void(BlockFilterIndex&)>& fn)
{
    for (auto& [type, index] : g_block_filter_indexes) fn(index);
}

bool InitBlockFilterIndex(const std::function<std::unique_ptr<interfaces::Chain>()>& make_chain, BlockFilterType filter_type,
                          size_t n_cache_size, bool f_memory, bool f_wipe)
{
    // Checked before constructing: a second index of the type would open the same database,
    // which fails on its lock instead of answering false.
    if (g_block_filter_indexes.count(filter_type)) return false;
    auto result = g_block_filter_indexes.emplace(std::piecewise_construct, std::forward_as_tuple(filter_type),
                                                 std::forward_as_tuple(make_chain(), filter_type, n_cache_size, f_memory, f_wipe));
    return result.second;
}

void ClearBlockFilterIndexes()
{
    g_block_filter_indexes.clear();
}

/*
 * Keeps the block index, block file records, prune locks, flags and temporary file paths in one
 * key-value database and loads them back. The first byte of a key tells the kind of record; the
 * loaders seek to that byte and walk until another kind begins. Small structs define the stored
 * form of the larger values, with one serialization routine for both directions. WriteIndexBatch
 * saves the index state as one batch, and LoadBlockIndexGuts rebuilds the linked entries through
 * the caller's callback while checking their proof of work in windows.
 */
#include <node/blocktreedb.h>

#include <consensus/params.h>
#include <kernel/chain.h>
#include <kernel/pow.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <util/logging.h>
#include <util/signalinterrupt.h>

#include <cstddef>
#include <span>

namespace kernel {

namespace {

// These bytes are part of the stored format: changing one hides the records already written under
// it. They must stay distinct, and several differ only in case ('f' and 'F', 'l' and 'L').
// DB_REINDEX_FLAG and DB_LAST_BLOCK are whole keys; the others are followed by a name, path,
// number or hash.
constexpr uint8_t DB_BLOCK_FILES{'f'};
constexpr uint8_t DB_BLOCK_INDEX{'b'};
constexpr uint8_t DB_FLAG{'F'};
constexpr uint8_t DB_REINDEX_FLAG{'R'};
constexpr uint8_t DB_LAST_BLOCK{'l'};
constexpr uint8_t DB_PRUNE_LOCK{'L'};
constexpr uint8_t DB_TEMPORARY_FILE{'T'};

//! Headers whose proof of work is checked together: enough to keep every worker busy, few
//! enough that a large index never holds more than a small window of headers at once.
constexpr size_t POW_CHECK_WINDOW{4096};

// The stored form of one block-index entry. Writing reads the entry; reading fills the fields
// and the header, which LoadBlockIndexGuts copies into the entry.
struct DiskBlockIndex {
    // The zero defaults matter when reading: a position field that the status says was not stored
    // keeps its zero.
    int32_t height{0};
    uint32_t status{0};
    uint32_t tx{0};
    int32_t file{0};
    uint32_t data_pos{0};
    uint32_t undo_pos{0};
    uint64_t weight_limit{0};
    uint32_t full_blocks{0};
    uint32_t empty_blocks{0};
    uint256 work_scale;
    CBlockHeader header;

    DiskBlockIndex() = default;
    explicit DiskBlockIndex(const CBlockIndex& entry)
        : height{entry.nHeight}, status{entry.nStatus}, tx{entry.nTx}, file{entry.nFile}, data_pos{entry.nDataPos},
          undo_pos{entry.nUndoPos}, weight_limit{entry.m_weight_limit}, full_blocks{entry.m_full_blocks},
          empty_blocks{entry.m_empty_blocks}, work_scale{ArithUint256ToBlob(entry.m_work_scale)},
          header{entry.GetBlockHeader()} {}

    SERIALIZE_METHODS(DiskBlockIndex, obj)
    {
        // Takes a place in the record, but the value read back goes into this local and is not
        // looked at.
        int32_t version = BLOCK_TREE_CLIENT_VERSION;
        READWRITE(Using<VarIntFormatter<VarIntMode::NONNEGATIVE_SIGNED>>(version));
        READWRITE(Using<VarIntFormatter<VarIntMode::NONNEGATIVE_SIGNED>>(obj.height));
        READWRITE(Using<VarIntFormatter<>>(obj.status));
        READWRITE(Using<VarIntFormatter<>>(obj.tx));
        // The status must come before these fields, since on reading it decides which of them
        // follow. An entry with undo data but no block data, for instance, stores file and
        // undo_pos and leaves out data_pos.
        if (obj.status & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) READWRITE(Using<VarIntFormatter<VarIntMode::NONNEGATIVE_SIGNED>>(obj.file));
        if (obj.status & BLOCK_HAVE_DATA) READWRITE(Using<VarIntFormatter<>>(obj.data_pos));
        if (obj.status & BLOCK_HAVE_UNDO) READWRITE(Using<VarIntFormatter<>>(obj.undo_pos));
        READWRITE(obj.weight_limit, obj.full_blocks, obj.empty_blocks, obj.work_scale, obj.header);
    }
};

// Borrows the record it serializes, so that record must outlive it. The pointer is not const
// because the same routine also fills the record on reading, which is why writers hand it a copy.
struct DiskFileInfo {
    CBlockFileInfo* info;
    SERIALIZE_METHODS(DiskFileInfo, obj)
    {
        READWRITE(Using<VarIntFormatter<>>(obj.info->nBlockCount), Using<VarIntFormatter<>>(obj.info->nDataBytes),
                  Using<VarIntFormatter<>>(obj.info->nUndoBytes), Using<VarIntFormatter<>>(obj.info->nFirstHeight),
                  Using<VarIntFormatter<>>(obj.info->nLastHeight), Using<VarIntFormatter<>>(obj.info->nFirstTime),
                  Using<VarIntFormatter<>>(obj.info->nLastTime));
    }
};

struct DiskPruneLock {
    node::PruneLockInfo* lock;
    SERIALIZE_METHODS(DiskPruneLock, obj)
    {
        // Only these three fields reach the disk. The temporary mark needs no place, because
        // temporary locks are skipped on writing.
        READWRITE(obj.lock->desc, Using<VarIntFormatter<>>(obj.lock->height_first), Using<VarIntFormatter<>>(obj.lock->height_last));
    }
};

// The identity is computed with the entry's own height, whatever the stored height field says.
CBlockHeader RebuiltHeader(const DiskBlockIndex& disk)
{
    CBlockHeader header{disk.header};
    // Example: a header_v2 entry stored with height 500 is hashed with height 500, while an entry
    // without header_v2 is hashed with 0.
    header.height = header.header_v2 ? disk.height : 0;
    return header;
}

// The two vectors run in parallel: entries[i] must be the entry of headers[i], or the log names
// the wrong block. Both are emptied whatever the result, so the caller can fill the next window at
// once.
bool CheckWindow(std::vector<CBlockHeader>& headers, std::vector<const CBlockIndex*>& entries, const Consensus::Params& params)
{
    if (headers.empty()) return true;
    bool ok = CheckProofOfWorkBatch(headers, params);
    if (!ok) {
        // The batch does not say which header failed: find it for the log.
        for (size_t i = 0; i < headers.size(); ++i) {
            // This second pass only serves the log; the batch result alone decides what is
            // returned.
            if (!CheckProofOfWork(headers[i], params)) {
                LogError("%s: CheckProofOfWork failed: %s\n", "LoadBlockIndexGuts", entries[i]->ToString());
                break;
            }
        }
    }
    headers.clear();
    entries.clear();
    return ok;
}

} // namespace

BlockTreeDB::BlockTreeDB(const DBParams& params)
    : CDBWrapper{[&] {
          // The base class takes its parameters at construction, so the setting has to be made on
          // a copy before that constructor runs.
          DBParams synchronous{params};
          synchronous.all_writes_synchronous = true;
          return synchronous;
      }()}
{}

void BlockTreeDB::SetReindexFlag(bool reindexing)
{
    if (reindexing) {
        // On disk before anything the reindex wipes can be missed: an emptied index without the
        // flag would be taken for a node without blocks.
        Write(DB_REINDEX_FLAG, uint8_t{'1'}, /*fSync=*/true);
    } else {
        Erase(DB_REINDEX_FLAG);
    }
}

void BlockTreeDB::HasReindexFlag(bool& reindexing) const
{
    // Only the record's presence counts, so clearing the flag means erasing it, not writing
    // another value.
    reindexing = Exists(DB_REINDEX_FLAG);
}

void BlockTreeDB::StoreFlag(const std::string& name, bool value)
{
    Write(std::make_pair(DB_FLAG, name), static_cast<uint8_t>(value ? '1' : '0'));
}

bool BlockTreeDB::LoadFlag(const std::string& name, bool& value) const
{
    uint8_t ch;
    // A missing record leaves value untouched, so a caller can set its default beforehand and tell
    // "not stored" from "stored as false".
    if (!Read(std::make_pair(DB_FLAG, name), ch)) return false;
    value = ch == '1';
    return true;
}

bool BlockTreeDB::LoadLastFileNumber(int& file_number) const
{
    int32_t n;
    if (!Read(DB_LAST_BLOCK, n)) return false;
    file_number = n;
    return true;
}

bool BlockTreeDB::LoadFileInfo(int file_number, CBlockFileInfo& info) const
{
    // Decoded into a local first, so the caller's info changes only when the read succeeds.
    CBlockFileInfo read;
    DiskFileInfo disk{&read};
    if (!Read(std::make_pair(DB_BLOCK_FILES, int32_t{file_number}), disk)) return false;
    info = read;
    return true;
}

// Returns false both on interrupt and on a record that does not decode; files then holds what was
// read up to that point.
bool BlockTreeDB::LoadFileInfos(std::map<int, CBlockFileInfo>& files, const util::SignalInterrupt& interrupt) const
{
    constexpr size_t KEY_SIZE{1 + sizeof(int32_t)};
    std::unique_ptr<CDBIterator> cursor{NewIterator()};
    for (cursor->SeekToKey(DB_BLOCK_FILES); cursor->IsValid(); cursor->Advance()) {
        if (interrupt) return false;
        const std::span<const std::byte> key_bytes = cursor->KeyBytes();
        if (key_bytes.empty() || key_bytes[0] != std::byte{DB_BLOCK_FILES}) break;
        // The record of file N has exactly this key; a shorter, longer or negative one is no
        // file's, and the records after it are still to come.
        std::pair<uint8_t, int32_t> key;
        // The length is tested before decoding: one prefix byte and four for the number make 5.
        // Skipping with continue still advances the cursor through the loop header.
        if (key_bytes.size() != KEY_SIZE || !cursor->ReadKey(key) || key.second < 0) continue;
        CBlockFileInfo read;
        DiskFileInfo disk{&read};
        if (!cursor->ReadValue(disk)) {
            LogError("%s: the record of block file %d does not decode\n", "LoadFileInfos", key.second);
            return false;
        }
        files[key.second] = read;
    }
    // The loop also ends when the cursor turns invalid, so its status is checked before the result
    // counts as complete.
    cursor->CheckStatus();
    return true;
}

bool BlockTreeDB::WritePruneLock(const std::string& name, const node::PruneLockInfo& lock)
{
    // A temporary lock counts as success without being written, so it lasts no longer than the
    // process.
    if (lock.temporary) return true;
    node::PruneLockInfo copy{lock};
    Write(std::make_pair(DB_PRUNE_LOCK, name), DiskPruneLock{&copy});
    return true;
}

bool BlockTreeDB::ErasePruneLock(const std::string& name)
{
    Erase(std::make_pair(DB_PRUNE_LOCK, name));
    return true;
}

void BlockTreeDB::RecordTemporaryFile(const std::string& path)
{
    // The path is part of the key and the value is a mere placeholder, so recording the same path
    // twice leaves one record.
    Write(std::make_pair(DB_TEMPORARY_FILE, path), uint8_t{'1'}, /*fSync=*/true);
}

void BlockTreeDB::ForgetTemporaryFile(const std::string& path)
{
    Erase(std::make_pair(DB_TEMPORARY_FILE, path), /*fSync=*/true);
}

std::vector<std::string> BlockTreeDB::TemporaryFiles() const
{
    std::vector<std::string> paths;
    std::unique_ptr<CDBIterator> cursor{NewIterator()};
    for (cursor->SeekToKey(DB_TEMPORARY_FILE); cursor->IsValid(); cursor->Advance()) {
        std::pair<uint8_t, std::string> key;
        // Any key that does not decode as this prefix and a string ends the list.
        if (!cursor->ReadKey(key) || key.first != DB_TEMPORARY_FILE) break;
        paths.push_back(std::move(key.second));
    }
    cursor->CheckStatus();
    return paths;
}

// Everything goes into one batch, so file records, index entries and locks cannot reach the disk
// without each other. Locks are only added or overwritten here; removing one takes ErasePruneLock.
bool BlockTreeDB::WriteIndexBatch(const std::vector<std::pair<int, const CBlockFileInfo*>>& file_info, int last_file,
                                  const std::vector<const CBlockIndex*>& entries,
                                  const std::unordered_map<const CBlockIndex*, uint32_t>& stored_status,
                                  const std::unordered_map<std::string, node::PruneLockInfo>& prune_locks,
                                  bool end_reindex)
{
    CDBBatch batch{*this};
    for (const auto& [file, info] : file_info) {
        CBlockFileInfo copy{*info};
        batch.Write(std::make_pair(DB_BLOCK_FILES, int32_t{file}), DiskFileInfo{&copy});
    }
    batch.Write(DB_LAST_BLOCK, int32_t{last_file});
    for (const CBlockIndex* entry : entries) {
        DiskBlockIndex disk{*entry};
        // The replacement has to happen before serialization, because the status selects the
        // position fields. If the map gives a status without the data and undo bits, the record
        // carries no file or position, even though the entry in memory has them.
        if (const auto it = stored_status.find(entry); it != stored_status.end()) disk.status = it->second;
        batch.Write(std::make_pair(DB_BLOCK_INDEX, entry->GetBlockHash()), disk);
    }
    for (const auto& [name, lock] : prune_locks) {
        if (lock.temporary) continue;
        node::PruneLockInfo copy{lock};
        batch.Write(std::make_pair(DB_PRUNE_LOCK, name), DiskPruneLock{&copy});
    }
    // Erased together with the final index write, so the flag does not disappear before the index
    // it vouches for is stored.
    if (end_reindex) batch.Erase(DB_REINDEX_FLAG);
    return WriteBatch(batch, /*fSync=*/true);
}

// False can mean an interrupt, an unreadable record or failed proof of work. Entries made through
// the callback before that remain, so the caller must not use a partly loaded index.
bool BlockTreeDB::LoadBlockIndexGuts(const Consensus::Params& consensus_params,
                                     const std::function<CBlockIndex*(const uint256&)>& insert_block_index,
                                     const util::SignalInterrupt& interrupt)
{
    std::unique_ptr<CDBIterator> cursor{NewIterator()};
    cursor->SeekToKey(std::make_pair(DB_BLOCK_INDEX, uint256{}));

    // Proof-of-work checks dominate a large load (fp8gym headers take milliseconds each), so
    // they run in windows on the batch checker's workers; the order of failures does not matter
    // because any failure fails the load.
    std::vector<CBlockHeader> window_headers;
    std::vector<const CBlockIndex*> window_entries;
    window_headers.reserve(POW_CHECK_WINDOW);
    window_entries.reserve(POW_CHECK_WINDOW);

    while (cursor->IsValid()) {
        if (interrupt) return false;
        std::pair<uint8_t, uint256> key;
        if (!cursor->ReadKey(key) || key.first != DB_BLOCK_INDEX) break;

        DiskBlockIndex disk;
        if (!cursor->ReadValue(disk)) {
            LogError("%s: failed to read value\n", "LoadBlockIndexGuts");
            return false;
        }
        const CBlockHeader header = RebuiltHeader(disk);
        // The identity is recomputed from the header, and the hash in the key is not compared with
        // it.
        const uint256 id = GetBlockIdentity(header);
        CBlockIndex* entry = insert_block_index(id);
        // Records come in key order, not by height, so a parent may be requested before its own
        // record is read. The callback must therefore return the same entry each time it gets the
        // same hash; the parent's fields are filled when its record comes up.
        entry->pprev = insert_block_index(header.hashPrevBlock);
        entry->nHeight = disk.height;
        entry->nFile = disk.file;
        entry->nDataPos = disk.data_pos;
        entry->nUndoPos = disk.undo_pos;
        entry->header_v2 = header.header_v2;
        entry->nVersion = header.nVersion;
        entry->hashMerkleRoot = header.hashMerkleRoot;
        entry->nTime = header.nTime;
        entry->nBits = header.nBits;
        entry->nNonce = header.nNonce;
        entry->nonce2 = header.nonce2;
        entry->nonce3 = header.nonce3;
        entry->extranonce = header.extranonce;
        entry->header_flags = header.header_flags;
        entry->time_offset = header.time_offset;
        entry->xor_key_mask_clear_bits = header.xor_key_mask_clear_bits;
        entry->xor_key = header.xor_key;
        entry->mm_rhs = header.mm_rhs;
        entry->txcount = header.txcount;
        entry->nStatus = disk.status;
        entry->nTx = disk.tx;
        entry->m_weight_limit = disk.weight_limit;
        entry->m_full_blocks = disk.full_blocks;
        entry->m_empty_blocks = disk.empty_blocks;
        entry->m_work_scale = BlobToArithUint256(disk.work_scale);
        // A stored scale of zero is loaded as 1, so no entry leaves here with a zero scale.
        if (entry->m_work_scale == 0) entry->m_work_scale = 1;

        // The genesis block is the network's fixed starting point, not a claim of work.
        if (id != consensus_params.hashGenesisBlock) {
            // The header is taken back from the entry, so the fields above must be set first; the
            // check then covers what was loaded into memory.
            window_headers.push_back(entry->GetBlockHeader());
            window_entries.push_back(entry);
            // Only a full window is checked here. With 10,000 entries besides genesis, this runs
            // twice for 8,192 headers, and the call after the loop takes the remaining 1,808.
            if (window_headers.size() == POW_CHECK_WINDOW && !CheckWindow(window_headers, window_entries, consensus_params)) return false;
        }
        cursor->Advance();
    }
    cursor->CheckStatus();
    return CheckWindow(window_headers, window_entries, consensus_params);
}

bool BlockTreeDB::LoadPruneLocks(std::unordered_map<std::string, node::PruneLockInfo>& prune_locks,
                                 const util::SignalInterrupt& interrupt)
{
    std::unique_ptr<CDBIterator> cursor{NewIterator()};
    cursor->SeekToKey(DB_PRUNE_LOCK);
    while (cursor->IsValid()) {
        if (interrupt) return false;
        std::pair<uint8_t, std::string> key;
        if (!cursor->ReadKey(key) || key.first != DB_PRUNE_LOCK) break;
        node::PruneLockInfo& lock = prune_locks[key.second];
        node::PruneLockInfo read;
        DiskPruneLock disk{&read};
        if (!cursor->ReadValue(disk)) {
            LogError("%s: failed to %s prune lock '%s'\n", "LoadPruneLocks", "read", key.second);
            return false;
        }
        lock = read;
        // Whatever comes from disk was stored as a lasting lock, and it replaces an entry of the
        // same name already in the map.
        lock.temporary = false;
        cursor->Advance();
    }
    cursor->CheckStatus();
    return true;
}

} // namespace kernel

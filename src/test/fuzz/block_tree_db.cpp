// Fuzz target for the block-tree database's records, as a damaged disk or another program may
// have left them:
//   block_tree_db  the input is a list of records (key and value, each with a two-byte length),
//                  written as they are into an empty in-memory database, which the node's
//                  loaders then read: the block-index records (with their proof-of-work check
//                  and parent links), the block-file records, the last file number, the reindex
//                  and named flags, and the prune locks. A record that does not parse makes a
//                  loader answer false or throw dbwrapper_error, never crash.
//   block_index_load  such records under the block manager's load as a start makes it, in a
//                  blocks folder whose key file holds less than a key (so that the key is read back
//                  from the first block file, which the input gives): the load answers false or
//                  leaves an index whose parents sit one height below their children and whose
//                  block files each have a record, in time and memory in proportion to the
//                  records, whatever numbers they hold; then the checks of the files it names.
#include <test/fuzz/fuzz.h>

#include <crypto/muhash.h>
#include <dbwrapper.h>
#include <index/base.h>
#include <index/db_key.h>
#include <index/records.h>
#include <kernel/blockfileinfo.h>
#include <kernel/chain.h>
#include <kernel/chainparams_select.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/blocktreedb.h>
#include <test/util/tempdir.h>
#include <util/endian.h>
#include <util/fs.h>
#include <util/obfuscation.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <validation.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

/** Bytes written as they are, without a length. */
struct RawBytes {
    std::span<const uint8_t> bytes;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(bytes));
    }
};

/** The records of `in`, as they are, into `db`: up to 256, each a key and a value with two-byte
 *  lengths; the keys written, in order. */
template <typename DB>
std::vector<std::vector<uint8_t>> WriteRecords(FuzzInput& in, DB& db)
{
    std::vector<std::vector<uint8_t>> keys;
    for (int records = 0; !in.Empty() && records < 256; ++records) {
        std::vector<uint8_t> key = in.Chunk();
        const std::vector<uint8_t> value = in.Chunk();
        if (key.empty()) continue;
        db.Write(RawBytes{key}, RawBytes{value});
        keys.push_back(std::move(key));
    }
    return keys;
}

/** The entries of heights `start` to `stop` copied to hash entries, as a rewind copies them; each
 *  hash entry written reads back as an entry. (A height key is read as its first five bytes, so
 *  the copy walks the keys as an iterator meets them, and so does the check.) */
template <typename Tag, typename Entry>
void CopyAndReadBack(BaseIndex::DB& db, int start, int stop)
{
    CDBBatch batch{db};
    std::unique_ptr<CDBIterator> it{db.NewIterator()};
    try {
        if (!index_db::CopyHeightIndexToHashIndex<Tag, Entry>(*it, batch, "fuzz", start, stop)) return;
    } catch (const dbwrapper_damage_error&) {
        // A missing, misplaced or undecodable height entry is damage, which the copy refuses.
        return;
    }
    db.WriteBatch(batch);
    std::unique_ptr<CDBIterator> walk{db.NewIterator()};
    walk->SeekToKey(index_db::HeightKey<Tag>{start});
    for (int height = start; height <= stop; ++height, walk->Advance()) {
        index_db::HeightKey<Tag> key;
        std::pair<uint256, Entry> by_height;
        Check(walk->IsValid() && walk->ReadKey(key) && key.height == height && walk->ReadValue(by_height));
        Entry by_hash;
        Check(db.ReadIfDecodes(index_db::HashKey{by_height.first}, by_hash));
    }
}

} // namespace

FUZZ_TARGET_INIT(block_tree_db, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    kernel::BlockTreeDB db{DBParams{.path = "", .cache_size = 1 << 16, .in_memory = true}};
    (void)WriteRecords(in, db);
    static const util::SignalInterrupt interrupt;
    // As the block manager keeps them: null for the null hash, each entry pointing at its key.
    std::map<uint256, CBlockIndex> entries;
    try {
        LOCK(::cs_main);
        (void)db.LoadBlockIndexGuts(Params().GetConsensus(), [&](const uint256& hash) -> CBlockIndex* {
            if (hash.IsNull()) return nullptr;
            auto [it, inserted] = entries.try_emplace(hash);
            if (inserted) it->second.phashBlock = &it->first;
            return &it->second;
        }, interrupt);
    } catch (const dbwrapper_error&) {
    }
    const auto guarded = [](auto&& read) {
        try {
            read();
        } catch (const dbwrapper_error&) {
        }
    };
    guarded([&] {
        int last{0};
        if (db.LoadLastFileNumber(last)) {
            CBlockFileInfo info;
            (void)db.LoadFileInfo(last, info);
        }
        CBlockFileInfo first;
        (void)db.LoadFileInfo(0, first);
    });
    guarded([&] {
        bool reindexing{false};
        db.HasReindexFlag(reindexing);
        bool pruned{false};
        (void)db.LoadFlag("prunedblockfiles", pruned);
    });
    guarded([&] {
        std::unordered_map<std::string, node::PruneLockInfo> locks;
        (void)db.LoadPruneLocks(locks, interrupt);
    });
}

namespace {
/** Writes `bytes` as the whole of `path`. */
void WriteWholeFile(const fs::path& path, std::span<const uint8_t> bytes)
{
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    Check(!file.fail());
}
} // namespace

FUZZ_TARGET_INIT(block_index_load, FuzzInitRegtest)
{
    // The key file's length (a whole key, or less, which makes the start read the key back),
    // the first block file, then the records.
    FuzzInput in{buffer};
    const size_t key_bytes = in.Byte() % (Obfuscation::KEY_SIZE + 1);
    const std::vector<uint8_t> first_file = in.Chunk();
    static const test::TempDir dir;
    const fs::path blocks = dir / "blocks";
    fs::remove_all(blocks);
    fs::create_directories(blocks);
    WriteWholeFile(blocks / "blk00000.dat", first_file);
    std::vector<uint8_t> key(first_file.begin(), first_file.begin() + std::min(key_bytes, first_file.size()));
    key.resize(key_bytes);
    WriteWholeFile(blocks / "xor.dat", key);

    static const util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    std::unique_ptr<node::BlockManager> blockman;
    try {
        blockman = std::make_unique<node::BlockManager>(
            interrupt,
            node::BlockManager::Options{.chainparams = Params(), .blocks_dir = blocks, .notifications = notifications});
    } catch (const std::runtime_error&) {
        return; // the key could not be read back, which the start reports
    }
    (void)WriteRecords(in, blockman->BlockTreeDatabase());

    LOCK(::cs_main);
    if (!blockman->LoadBlockIndexDB(std::nullopt)) return;
    const std::vector<CBlockIndex*> entries = blockman->AllBlockIndexEntries();
    CBlockIndex* best = nullptr;
    for (CBlockIndex* entry : entries) {
        if (entry->pprev) Check(entry->pprev->nHeight == entry->nHeight - 1);
        if (entry->nStatus & (BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO)) Check(blockman->FileInfoAt(entry->nFile) != nullptr);
        // What the start's walks rely on: each ancestor at its own height.
        for (int height = entry->nHeight; height >= 0 && height > entry->nHeight - 64; --height) {
            const CBlockIndex* ancestor = entry->GetAncestor(height);
            if (ancestor) Check(ancestor->nHeight == height);
        }
        if (!best || node::BlockIndexWorkOrder{}(best, entry)) best = entry;
    }
    if (best) {
        CChain chain;
        chain.SetTipIndex(best);
        Check(chain.Tip() == best && chain.Contains(best));
    }
    blockman->RemoveAlreadyPrunedFiles();
    (void)blockman->CheckBlockFilesPresent();
}

FUZZ_TARGET(index_records)
{
    FuzzInput in{buffer};
    // The run of heights the copy takes, then the records. A chain's heights stay far below the
    // largest int, which the copy's loop may not pass.
    const int start = static_cast<int>(in.U32() % (std::numeric_limits<int>::max() - 256));
    const int stop = start + in.Byte();
    BaseIndex::DB db{"", 1 << 16, /*f_memory=*/true, /*f_wipe=*/false, /*f_obfuscate=*/false, nullptr};
    const std::vector<std::vector<uint8_t>> keys = WriteRecords(in, db);

    CBlockLocator locator;
    if (!db.ReadLocator(locator)) Check(locator.IsNull());
    FlatFilePos write_pos;
    if (db.ReadIfDecodes(index_db::DB_FILTER_POS, Using<index_db::FlatFilePosFormatter>(write_pos))) {
        Check(write_pos.nFile >= 0);
    }
    MuHash3072 muhash;
    (void)db.ReadIfDecodes(index_db::DB_MUHASH, muhash);
    for (const std::vector<uint8_t>& key : keys) {
        uint256 hash;
        if (key.size() > hash.size()) std::copy(key.begin() + 1, key.begin() + 1 + hash.size(), hash.begin());
        if (key[0] == index_db::DB_TXINDEX && key.size() == 33) {
            TxDiskPos pos;
            if (db.ReadIfDecodes(std::pair{index_db::DB_TXINDEX, hash}, Using<index_db::TxDiskPosFormatter>(pos))) {
                Check(pos.nFile >= 0);
            }
        } else if (key[0] == index_db::DB_BLOCK_HEIGHT && key.size() == 5) {
            const int height = static_cast<int>(ReadBE32(key.data() + 1));
            std::pair<uint256, index_db::FilterEntry> filter;
            if (db.ReadIfDecodes(index_db::FilterHeightKey{height}, filter)) Check(filter.second.pos.nFile >= 0);
            std::pair<uint256, index_db::CoinStatsEntry> stats;
            (void)db.ReadIfDecodes(index_db::CoinStatsHeightKey{height}, stats);
        } else if (key[0] == index_db::DB_BLOCK_HASH && key.size() == 33) {
            index_db::FilterEntry filter;
            if (db.ReadIfDecodes(index_db::HashKey{hash}, filter)) Check(filter.pos.nFile >= 0);
            index_db::CoinStatsEntry stats;
            (void)db.ReadIfDecodes(index_db::HashKey{hash}, stats);
        }
    }
    CopyAndReadBack<index_db::FilterKeyTag, index_db::FilterEntry>(db, start, stop);
    CopyAndReadBack<index_db::CoinStatsKeyTag, index_db::CoinStatsEntry>(db, start, stop);
}

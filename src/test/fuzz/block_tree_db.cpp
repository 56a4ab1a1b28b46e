// Fuzz target for the block-tree database's records, as a damaged disk or another program may
// have left them:
//   block_tree_db  the input is a list of records (key and value, each with a two-byte length),
//                  written as they are into an empty in-memory database, which the node's
//                  loaders then read: the block-index records (with their proof-of-work check
//                  and parent links), the block-file records, the last file number, the reindex
//                  and named flags, and the prune locks. A record that does not parse makes a
//                  loader answer false or throw dbwrapper_error, never crash.
#include <test/fuzz/fuzz.h>

#include <dbwrapper.h>
#include <kernel/blockfileinfo.h>
#include <kernel/chain.h>
#include <kernel/chainparams_select.h>
#include <node/blockstorage.h>
#include <node/blocktreedb.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <validation.h>

#include <map>
#include <span>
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

} // namespace

FUZZ_TARGET_INIT(block_tree_db, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    kernel::BlockTreeDB db{DBParams{.path = "", .cache_size = 1 << 16, .in_memory = true}};
    for (int records = 0; !in.Empty() && records < 256; ++records) {
        const std::vector<uint8_t> key = in.Chunk();
        const std::vector<uint8_t> value = in.Chunk();
        if (key.empty()) continue;
        db.Write(RawBytes{key}, RawBytes{value});
    }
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

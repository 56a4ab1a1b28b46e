// UTXO snapshots: dumptxoutset of a one-million-coin set (the hashing pass and the streamed
// write), loadtxoutset of the same set into a fresh node, and ChainstateManager::ActivateSnapshot
// of 100,000 coins. The coins are synthetic: one to three key-hash outputs per transaction, at
// heights 0 and 1, so that block 1 can serve as the snapshot's base.

#include <bench/bench_quick.h>
#include <bench/bench_util.h>

#include <addrman.h>
#include <coins/coin.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <kernel/caches.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <netgroup.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/utxo_snapshot.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

/** Regtest with one snapshot record. */
class SnapshotParams : public CChainParams
{
public:
    SnapshotParams(const CChainParams& base, std::optional<SnapshotPoint> point) : CChainParams{base}
    {
        // The copied network may bring its own snapshot records. Dropping them leaves the given
        // point as the only one, or none when `point` is empty.
        snapshotPoints.clear();
        if (point) snapshotPoints.push_back(*point);
    }
};

/** A node over a temporary data directory with the chain commands over its components. */
class BenchSnapshotNode
{
public:
    // Builds the parts in dependency order: directories, arguments, pool, chain manager, chain
    // state, connections, and last the command table. Each caller creates `params` before the
    // node, so they outlive it.
    explicit BenchSnapshotNode(const CChainParams& params) : m_dir{UniqueTempPath("halmiret_bench_snapshot_")}
    {
        fs::create_directories(m_dir / "regtest" / "blocks");
        // The data directory and network must be set before the directory is resolved, since the
        // chain manager and block storage take their paths from the result.
        m_args.ForceSetValue("-datadir", fs::PathToString(m_dir));
        m_args.SetActiveNetwork("regtest");
        const fs::path datadir = m_args.ResolveDataDir(/*net_specific=*/true);
        bilingual_str error;
        m_mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        m_chainman = std::make_unique<ChainstateManager>(
            m_interrupt,
            ChainstateManager::Options{.chainparams = params, .datadir = datadir, .check_block_index = 0,
                                       .notifications = m_notifications, .script_cache_bytes = 1 << 20,
                                       .sig_cache_bytes = 1 << 20},
            node::BlockManager::Options{.chainparams = params, .blocks_dir = datadir / "blocks",
                                        .notifications = m_notifications,
                                        .block_tree_db_params = {.path = datadir / "blocks" / "index", .cache_size = 1 << 20}});
        const kernel::CacheSizes sizes{.block_index_db_bytes = 1 << 20, .coins_db_bytes = 16 << 20, .coins_cache_bytes = 64 << 20};
        node::ChainstateLoadOptions options;
        // The chain state is given a plain pointer to the pool, so the pool has to exist before
        // loading and outlast the chain manager.
        options.mempool = m_mempool.get();
        (void)node::LoadChainstate(*m_chainman, sizes, options);
        // On an empty directory this connects the genesis block. BaseHeader dereferences the tip
        // and relies on that having happened.
        BlockValidationState state;
        m_chainman->ActiveChainstate().ActivateBestChain(state);

        m_connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, params);
        m_node.args = &m_args;
        // The context's smart pointers take the same raw pointers that the members already own, so
        // each object has two owners for the node's lifetime. The destructor has to release the
        // context's copies, or each object would be deleted twice.
        m_node.chainman.reset(m_chainman.get());
        m_node.mempool.reset(m_mempool.get());
        m_node.connman.reset(m_connman.get());
        // The warm-up state belongs to the process, not to a node. Several nodes are built in one
        // run, so it is ended only if it is still on.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        RegisterBlockchainRpcCommands(m_table);
    }
    ~BenchSnapshotNode()
    {
        (void)m_node.connman.release();
        (void)m_node.mempool.release();
        (void)m_node.chainman.release();
        // Runs after the releases above, which leave the members as sole owners. The chain manager
        // goes before the directory is removed, so its databases are closed by then. The pool it
        // points to is destroyed later, with the remaining members.
        m_connman.reset();
        m_chainman.reset();
        fs::remove_all(m_dir);
    }

    // Runs a command directly through the table, with no server or network in between. The handler
    // reaches this node's components through the context pointer, and an error thrown by a command
    // passes on to the benchmark.
    UniValue Call(const std::string& method, UniValue params)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = std::move(params);
        request.context = &m_node;
        // A login with access to every wallet: the snapshot commands refuse wallet-bound ones.
        request.wallet_restriction.clear();
        return m_table.execute(request);
    }

    fs::path m_dir;
    ArgsManager m_args;
    // Declaration order matters here: the interrupt and the notifications are handed to the chain
    // manager, and the group manager to the address manager, so each must be constructed earlier
    // and destroyed later than its user.
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    NetGroupManager m_netgroupman{{}};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<CTxMemPool> m_mempool;
    std::unique_ptr<ChainstateManager> m_chainman;
    std::unique_ptr<CConnman> m_connman;
    node::NodeContext m_node;
    CRPCCommandTable m_table;
};

/** Fills the active chain state's coins database with `count` coins at heights 0 and 1. */
void AddCoins(ChainstateManager& chainman, uint64_t count)
{
    LOCK(::cs_main);
    Chainstate& chainstate = chainman.ActiveChainstate();
    CCoinsViewCache& coins = chainstate.CoinsTip();
    // The fixed seed makes equal counts give equal coin sets in every node and every run.
    FastRandomContext rng{/*deterministic=*/true};
    uint64_t added = 0;
    while (added < count) {
        uint256 id;
        rng.FillBytes(std::as_writable_bytes(std::span{id.data(), id.size()}));
        const Txid txid = Txid::FromUint256(id);
        // The last transaction is cut short so that exactly `count` coins are added: with 9,999 of
        // 10,000 in place, a draw of three outputs becomes one. The callers compare against the
        // exact count.
        const uint32_t outputs = static_cast<uint32_t>(std::min<uint64_t>(1 + rng.randrange(3), count - added));
        for (uint32_t n = 0; n < outputs; ++n) {
            // Amounts run from 1,000 to 1,000,999. The height is the parity of the running count,
            // so it alternates from coin to coin, even within one transaction. No overwrite is
            // expected, because each random id is used for one transaction and n is distinct
            // within it.
            coins.AddCoin(COutPoint{txid, n}, Coin{CTxOut{static_cast<CAmount>(1000 + rng.randrange(1'000'000)),
                                                          KeyHashOutput(static_cast<unsigned char>(added))},
                                                   static_cast<int>(added & 1), /*coinbase=*/false},
                          /*possible_overwrite=*/false);
            ++added;
        }
        // True when this transaction reached or passed a multiple of 200,000: going from 199,999
        // to 200,002 leaves 2, which is less than 3. A test for a remainder of zero would miss
        // such steps. The flush keeps the cache from growing with the whole set.
        if (added % 200'000 < outputs) chainstate.ForceFlushStateToDisk();
    }
    // SnapshotFile hashes and walks the database itself, so coins left only in the cache would be
    // missing from its file.
    chainstate.ForceFlushStateToDisk();
}

/** Block 1 after the genesis block of `node` as a header only: the base of the synthetic snapshots. */
CBlockHeader BaseHeader(BenchSnapshotNode& node)
{
    const CChainParams& params = node.m_chainman->GetParams();
    // The lock covers only reading the tip. The tip must still be genesis here, which holds
    // because AddCoins adds coins without adding blocks.
    const CBlockIndex* genesis = WITH_LOCK(::cs_main, return node.m_chainman->ActiveChain().Tip());
    CBlock block = BlockAfter(*genesis, params.GetConsensus());
    while (!CheckProofOfWork(block, params.GetConsensus())) ++block.nNonce;
    return block.GetBlockHeader();
}

/** A snapshot file of `count` synthetic coins based on block 1, and the network that lists it. */
struct SnapshotFile {
    explicit SnapshotFile(uint64_t count) : regtest{MakeRegTestParams({})}
    {
        // The source node lives only as long as this constructor and takes its directory with it;
        // the snapshot file is therefore written to a separate temporary path.
        BenchSnapshotNode source{*regtest};
        base = BaseHeader(source);
        AddCoins(*source.m_chainman, count);
        // Held from the hashing to the end of the file, so the hash, the count in the header and
        // the coins written describe the same state. It is declared after `source` and so is
        // released before that node is torn down.
        LOCK(::cs_main);
        Chainstate& chainstate = source.m_chainman->ActiveChainstate();
        const auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &chainstate.CoinsDB(),
                                                    chainstate.m_chain.Tip());
        path = UniqueTempPath("halmiret_bench_snapshot_file_");
        AutoFile file{fsbridge::fopen(path, "wb")};
        {
            BufferedWriter out{file};
            out << node::SnapshotMetadata{regtest->MessageStart(), GetBlockIdentity(base), stats->coins_count};
            std::vector<std::pair<uint32_t, Coin>> group;
            Txid current;
            uint64_t written = 0;
            // The database returns keys in sorted order, which puts the outputs of one transaction
            // side by side. For A:0, A:1, B:0 the group of A is written when B:0 arrives, and the
            // group of B after the loop.
            for (auto cursor = chainstate.CoinsDB().DBCursor(); cursor->IsValid(); cursor->Advance()) {
                COutPoint key;
                Coin coin;
                cursor->ReadOutpoint(key);
                cursor->ReadCoin(coin);
                // The empty check covers the first coin, when `current` does not yet name a
                // transaction.
                if (!group.empty() && key.hash != current) {
                    node::WriteCoinGroup(out, current, group, written);
                    group.clear();
                }
                current = key.hash;
                group.emplace_back(key.n, std::move(coin));
            }
            // No further key arrives to trigger the last group. Without this line its coins would
            // be counted in the header but absent from the file.
            if (!group.empty()) node::WriteCoinGroup(out, current, group, written);
            // The buffer has to be emptied before the file is closed below.
            out.flush();
        }
        file.fclose();
        // Comes last because the record needs the computed hash. It names the same base block as
        // the file's metadata, so a node on this network can match the two.
        params.emplace(*regtest, SnapshotPoint{.snapshotHeight = 1, .utxoSetHash = stats->hash_serialized,
                                               .chainTxCount = 2, .blockHash = GetBlockIdentity(base)});
    }
    ~SnapshotFile() { fs::remove(path); }

    std::unique_ptr<const CChainParams> regtest;
    CBlockHeader base;
    // Optional because the class has no default constructor and its values are known only at the
    // end of the constructor.
    std::optional<SnapshotParams> params;
    fs::path path;
};

/** A fresh node of the snapshot's network that knows the base header. */
std::unique_ptr<BenchSnapshotNode> TargetNode(const SnapshotFile& snapshot)
{
    auto node = std::make_unique<BenchSnapshotNode>(*snapshot.params);
    BlockValidationState state;
    // Activation looks up the snapshot's base block among the known headers, so the header has to
    // be accepted before any load.
    node->m_chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{snapshot.base}, true, state);
    return node;
}

void DumpTxoutset1M(benchmark::State& state)
{
    // The same constant fills the node, checks the result and sets the rate, so the three agree at
    // either scale.
    const uint64_t COINS{bench::Scaled<uint64_t>(1'000'000, 10'000)};
    const auto params = MakeRegTestParams({});
    BenchSnapshotNode node{*params};
    AddCoins(*node.m_chainman, COINS);
    const fs::path path = node.m_args.ResolveDataDir(true) / "dump.dat";
    for (auto _ : state) {
        UniValue args{UniValue::VARR};
        args.Append(fs::PathToString(path));
        args.Append("latest");
        const UniValue result = node.Call("dumptxoutset", std::move(args));
        if (result["coins_written"].getInt<uint64_t>() != COINS) {
            state.SkipWithError("the dump did not write every coin");
            return;
        }
        state.PauseTiming();
        // The command refuses to write over an existing file, so each pass has to clear the path,
        // outside the timing.
        fs::remove(path);
        state.ResumeTiming();
    }
    // The total number of coins is divided by elapsed time: CPU time by default, wall-clock time
    // where the registration asks for it, as the load does.
    state.counters["coins/s"] = benchmark::Counter(static_cast<double>(COINS) * state.iterations(), benchmark::Counter::kIsRate);
}

void LoadTxoutset1M(benchmark::State& state)
{
    const uint64_t COINS{bench::Scaled<uint64_t>(1'000'000, 10'000)};
    // Built once and only read afterwards, so every pass loads the same file.
    const SnapshotFile snapshot{COINS};
    for (auto _ : state) {
        state.PauseTiming();
        // A node accepts one snapshot in its lifetime, so each pass needs a new one. Building it
        // and tearing it down are not timed.
        auto node = TargetNode(snapshot);
        UniValue args{UniValue::VARR};
        args.Append(fs::PathToString(snapshot.path));
        state.ResumeTiming();
        const UniValue result = node->Call("loadtxoutset", std::move(args));
        state.PauseTiming();
        if (result["coins_loaded"].getInt<uint64_t>() != COINS) {
            state.SkipWithError("the load did not take every coin");
            // Leaving early still cleans up: the destructors remove the node's directory and the
            // snapshot file.
            return;
        }
        node.reset();
        state.ResumeTiming();
    }
    state.counters["coins/s"] = benchmark::Counter(static_cast<double>(COINS) * state.iterations(), benchmark::Counter::kIsRate);
}

void ActivateSnapshot100k(benchmark::State& state)
{
    const uint64_t COINS{bench::Scaled<uint64_t>(100'000, 2'000)};
    const SnapshotFile snapshot{COINS};
    for (auto _ : state) {
        state.PauseTiming();
        auto node = TargetNode(snapshot);
        // Opened again for each pass, because reading moves the position. The metadata is read
        // first, which leaves the stream at the first coin, where ActivateSnapshot continues.
        AutoFile file{fsbridge::fopen(snapshot.path, "rb")};
        node::SnapshotMetadata metadata{snapshot.params->MessageStart()};
        file >> metadata;
        state.ResumeTiming();
        // With in_memory false the coins go to a database on disk, and that writing is part of the
        // measured time.
        const auto activated = node->m_chainman->ActivateSnapshot(file, metadata, /*in_memory=*/false);
        state.PauseTiming();
        if (!activated) {
            state.SkipWithError(util::ErrorString(activated).original.c_str());
            return;
        }
        file.fclose();
        node.reset();
        state.ResumeTiming();
    }
    state.counters["coins/s"] = benchmark::Counter(static_cast<double>(COINS) * state.iterations(), benchmark::Counter::kIsRate);
}

} // namespace

// The name is fixed text, while the number of coins follows bench::Scaled. The fixed iteration
// count keeps the costly filling of the node to one run.
BENCHMARK(DumpTxoutset1M)->Name("DumpTxoutset/1M")->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(3));
// Real time: the load writes the coins database on a thread of its own.
BENCHMARK(LoadTxoutset1M)
    ->Name("LoadTxoutset/1M")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(2))
    ->UseRealTime();
BENCHMARK(ActivateSnapshot100k)
    ->Name("ActivateSnapshot/100k")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));

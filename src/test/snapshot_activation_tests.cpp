// UTXO snapshots end to end over the two commands: a dump on one node, loaded into a fresh node
// whose network records the snapshot; the node follows the chain from the base while its normal
// chain state validates the history in the background, completes, and a restart leaves one
// normal chain state on the snapshot's directory; a restart before that keeps the snapshot chain
// state. Every refusal of the loader, from crafted files and node states, leaves nothing behind,
// and what a load stopped inside its population leaves is removed at the next start.
// The dump's rollback, text and failure paths.

#include <rpc/blockchain.h>

#include <addrman.h>
#include <coins/coin.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <kernel/caches.h>
#include <kernel/chainparams.h>
#include <kernel/coinstats.h>
#include <kernel/mempool_options.h>
#include <net.h>
#include <netgroup.h>
#include <node/chainstate.h>
#include <node/context.h>
#include <node/utxo_snapshot.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>
#include <test/util/ecc.h>
#include <test/util/log_capture.h>
#include <test/util/rpc_call.h>
#include <test/util/small_filesystem.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/amount.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/translation.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using test_chain::ChainBuilder;

namespace {

constexpr int BASE_HEIGHT{110};
constexpr int TIP_HEIGHT{120};

/** The parameters of another network with one snapshot record added. */
class ParamsWithSnapshot : public CChainParams
{
public:
    ParamsWithSnapshot(const CChainParams& base, const SnapshotPoint& point) : CChainParams{base}
    {
        snapshotPoints = {point};
    }
};

using test::Json;

std::string ReadFile(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, {}};
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream{path, std::ios::binary | std::ios::trunc}.write(bytes.data(), bytes.size());
}

/**
 * A node over a data directory that a later instance can open again: chain-state manager with
 * its block index and coins on disk, memory pool, a connection manager without threads, and the
 * chain commands over a node context that borrows them.
 */
class SnapshotNode
{
public:
    SnapshotNode(const CChainParams& params, const fs::path& basedir) : m_params{params}
    {
        EnsureEccStarted();
        fs::create_directories(basedir / "regtest" / "blocks");
        m_args.ForceSetValue("-datadir", fs::PathToString(basedir));
        m_args.SetActiveNetwork("regtest");
        m_datadir = m_args.ResolveDataDir(/*net_specific=*/true);

        bilingual_str error;
        m_mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        ChainstateManager::Options options{
            .chainparams = params,
            .datadir = m_datadir,
            .notifications = m_notifications,
            .script_cache_bytes = 1 << 20,
            .sig_cache_bytes = 1 << 20,
        };
        node::BlockManager::Options blockman_options{
            .chainparams = params,
            .blocks_dir = m_datadir / "blocks",
            .notifications = m_notifications,
            .block_tree_db_params = {.path = m_datadir / "blocks" / "index", .cache_size = 1 << 20},
        };
        m_chainman = std::make_unique<ChainstateManager>(m_interrupt, std::move(options), std::move(blockman_options));
        m_connman = std::make_unique<CConnman>(1, 2, m_addrman, m_netgroupman, params);
        CConnman::Options connman_options;
        connman_options.m_local_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS);
        m_connman->ApplyOptions(connman_options);

        m_node.args = &m_args;
        m_node.chainman.reset(m_chainman.get());
        m_node.mempool.reset(m_mempool.get());
        m_node.connman.reset(m_connman.get());
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        RegisterBlockchainRpcCommands(m_table);
    }

    ~SnapshotNode()
    {
        {
            LOCK(::cs_main);
            for (Chainstate* chainstate : m_chainman->GetAll()) {
                if (chainstate->CanFlushToDisk()) chainstate->ForceFlushStateToDisk();
            }
        }
        (void)m_node.connman.release();
        (void)m_node.mempool.release();
        (void)m_node.chainman.release();
        m_connman.reset();
        m_chainman.reset();
    }

    /** The start-up load, then the genesis block connected on a fresh directory. */
    node::ChainstateLoadResult Load()
    {
        const kernel::CacheSizes sizes{.block_index_db_bytes = 1 << 20, .coins_db_bytes = 8 << 20, .coins_cache_bytes = 8 << 20};
        node::ChainstateLoadOptions options;
        options.mempool = m_mempool.get();
        node::ChainstateLoadResult result = node::LoadChainstate(*m_chainman, sizes, options);
        if (std::get<0>(result) != node::ChainstateLoadStatus::Success) return result;
        for (Chainstate* chainstate : m_chainman->GetAll()) {
            BlockValidationState state;
            EXPECT_TRUE(chainstate->ActivateBestChain(state)) << state.ToString();
        }
        return result;
    }

    void Headers(const std::vector<CBlock>& blocks)
    {
        std::vector<CBlockHeader> headers(blocks.begin(), blocks.end());
        BlockValidationState state;
        ASSERT_TRUE(m_chainman->ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state)) << state.ToString();
    }

    /** Blocks at heights [first, last] of `blocks` (blocks[i] at height i + 1). */
    void Process(const std::vector<CBlock>& blocks, int first, int last)
    {
        for (int height = first; height <= last; ++height) {
            ASSERT_TRUE(m_chainman->ProcessNewBlock(std::make_shared<const CBlock>(blocks[height - 1]),
                                                    /*force_processing=*/true, /*min_pow_checked=*/true, nullptr))
                << height;
        }
    }

    /** The result; a JSON error fails the test and comes back as null. */
    UniValue Call(const std::string& method, const std::string& params)
    {
        try {
            return Execute(method, params);
        } catch (const UniValue& error) {
            ADD_FAILURE() << method << " " << params << ": " << error.Serialize();
        }
        return {};
    }

    /** The compact JSON result, or "code message" of the error. */
    std::string Outcome(const std::string& method, const std::string& params)
    {
        try {
            return Execute(method, params).Serialize();
        } catch (const UniValue& error) {
            return std::to_string(error["code"].getInt<int>()) + " " + error["message"].AsString();
        } catch (const std::exception& e) {
            return std::string{"exception: "} + e.what();
        }
    }

    ChainstateManager& Chainman() { return *m_chainman; }
    CTxMemPool& Mempool() { return *m_mempool; }
    util::SignalInterrupt& Interrupt() { return m_interrupt; }
    CConnman& Connman() { return *m_connman; }
    node::NodeContext& Context() { return m_node; }
    test_chain::RecordingNotifications& Notifications() { return m_notifications; }
    const fs::path& Datadir() const { return m_datadir; }
    int Height() { return WITH_LOCK(::cs_main, return m_chainman->ActiveChain().Height()); }
    CBlockIndex* Tip() { return WITH_LOCK(::cs_main, return m_chainman->ActiveChain().Tip()); }

    /** The serialized hash of the active chain state's coins. */
    uint256 UtxoHash()
    {
        LOCK(::cs_main);
        Chainstate& chainstate = m_chainman->ActiveChainstate();
        chainstate.ForceFlushStateToDisk();
        const auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &chainstate.CoinsDB(),
                                                    chainstate.m_chain.Tip());
        return stats ? stats->hash_serialized : uint256{};
    }

private:
    UniValue Execute(const std::string& method, const std::string& params)
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = Json(params);
        request.context = &m_node;
        // A login with access to every wallet: the snapshot commands refuse wallet-bound ones.
        request.wallet_restriction.clear();
        return m_table.execute(request);
    }

    const CChainParams& m_params;
    ArgsManager m_args;
    fs::path m_datadir;
    util::SignalInterrupt m_interrupt;
    test_chain::RecordingNotifications m_notifications;
    NetGroupManager m_netgroupman{{}};
    AddrMan m_addrman{m_netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<CTxMemPool> m_mempool;
    std::unique_ptr<ChainstateManager> m_chainman;
    std::unique_ptr<CConnman> m_connman;
    node::NodeContext m_node;
    CRPCCommandTable m_table;
};

/** A chain whose blocks after coinbase maturity each split a coin into three outputs, so that
 *  the coin set holds transactions with several unspent outputs. */
std::vector<CBlock> BuildChain(ChainBuilder& chain, int height, const test_chain::BlockOptions& options = {})
{
    std::vector<CBlock> blocks;
    while (chain.Tip()->nHeight < height) {
        std::vector<CTransactionRef> txs;
        if (!chain.Spendable().empty()) txs.push_back(chain.Split(chain.TakeCoin(), 3, 1000));
        blocks.push_back(chain.MakeBlock(chain.Tip(), txs, options));
        chain.Add(blocks.back());
    }
    return blocks;
}

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

/** The snapshot record of a dump's result. */
SnapshotPoint PointOf(const UniValue& dump)
{
    return SnapshotPoint{.snapshotHeight = dump["base_height"].getInt<int32_t>(),
                         .utxoSetHash = uint256::FromHex(dump["txoutset_hash"].AsString()).value(),
                         .chainTxCount = dump["nchaintx"].getInt<uint64_t>(),
                         .blockHash = uint256::FromHex(dump["base_hash"].AsString()).value()};
}

/** One chain, dumped at the base by a node that stopped there; shared by the tests below. */
class SnapshotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_blocks = BuildChain(m_chain, TIP_HEIGHT);
        m_source.emplace(m_chain.Params(), m_dir / "source");
        ASSERT_EQ(std::get<0>(m_source->Load()), node::ChainstateLoadStatus::Success);
        m_source->Process(m_blocks, 1, BASE_HEIGHT);
        m_snapshot_path = m_source->Datadir() / "snapshot.dat";
        m_dump = m_source->Call("dumptxoutset", "[\"snapshot.dat\", \"latest\"]");
        m_params.emplace(m_chain.Params(), PointOf(m_dump));
    }

    /** A fresh node of the snapshot's network in its own directory, with every header. */
    SnapshotNode& FreshNode(const std::string& name, bool with_headers = true)
    {
        SnapshotNode& node = *m_nodes.emplace_back(std::make_unique<SnapshotNode>(*m_params, m_dir / name));
        EXPECT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::Success);
        if (with_headers) node.Headers(m_blocks);
        return node;
    }

    std::string Load(SnapshotNode& node, const fs::path& path)
    {
        return node.Outcome("loadtxoutset", "[" + Quote(fs::PathToString(path)) + "]");
    }

    const uint256& BaseHash() const { return m_params->SnapshotPoints()[0].blockHash; }

    test::TempDir m_dir;
    ChainBuilder m_chain;
    std::vector<CBlock> m_blocks;
    std::optional<SnapshotNode> m_source;
    std::optional<ParamsWithSnapshot> m_params;
    std::vector<std::unique_ptr<SnapshotNode>> m_nodes;
    fs::path m_snapshot_path;
    UniValue m_dump;
};

TEST_F(SnapshotTest, LoadedSnapshotFollowsTheChainValidatesInTheBackgroundAndIsCleanedUpAtRestart)
{
    EXPECT_EQ(m_dump["base_height"].getInt<int>(), BASE_HEIGHT);
    EXPECT_EQ(m_dump["path"].AsString(), fs::PathToString(m_snapshot_path));
    EXPECT_FALSE(fs::exists(fs::PathToString(m_snapshot_path) + ".incomplete"));
    const uint64_t coins = m_dump["coins_written"].getInt<uint64_t>();
    // Header, then at least one group of 32 + 1 bytes and a coin of 4 or more per coin.
    EXPECT_GT(fs::file_size(m_snapshot_path), node::SNAPSHOT_HEADER_SIZE + coins * 4);

    const fs::path dir = m_dir / "target";
    auto target = std::make_unique<SnapshotNode>(*m_params, dir);
    ASSERT_EQ(std::get<0>(target->Load()), node::ChainstateLoadStatus::Success);
    target->Headers(m_blocks);

    const std::string loaded = Load(*target, m_snapshot_path);
    EXPECT_EQ(loaded, tinyformat::format(R"({"coins_loaded":%d,"tip_hash":"%s","base_height":%d,"path":"%s"})", coins,
                                         BaseHash().GetHex(), BASE_HEIGHT, fs::PathToString(m_snapshot_path)));
    ChainstateManager& chainman = target->Chainman();
    EXPECT_TRUE(chainman.IsSnapshotActive());
    EXPECT_EQ(chainman.GetAll().size(), 2u);
    EXPECT_EQ(target->Height(), BASE_HEIGHT);
    EXPECT_EQ(target->UtxoHash(), m_params->SnapshotPoints()[0].utxoSetHash);
    const ServiceFlags services = target->Connman().GetLocalServices();
    EXPECT_FALSE(services & NODE_NETWORK);
    EXPECT_TRUE(services & NODE_NETWORK_LIMITED);
    EXPECT_TRUE(fs::exists(dir / "regtest" / "chainstate_snapshot" / "base_blockhash"));

    EXPECT_EQ(Load(*target, m_snapshot_path),
              "-32603 Unable to load UTXO snapshot: Can't activate a snapshot-based chainstate more than once. (" +
                  fs::PathToString(m_snapshot_path) + ")");

    // The node follows the chain from the base at once...
    target->Process(m_blocks, BASE_HEIGHT + 1, TIP_HEIGHT);
    EXPECT_EQ(target->Height(), TIP_HEIGHT);
    EXPECT_FALSE(WITH_LOCK(::cs_main, return chainman.IsSnapshotValidated()));
    // ...and the history, once there, is validated up to the base and compared.
    int completions = 0;
    chainman.snapshot_completion_callback = [&] { ++completions; };
    target->Process(m_blocks, 1, BASE_HEIGHT);
    EXPECT_TRUE(WITH_LOCK(::cs_main, return chainman.IsSnapshotValidated()));
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(chainman.GetAll().size(), 1u);
    EXPECT_TRUE(target->Notifications().FatalErrors().empty());

    m_source->Process(m_blocks, BASE_HEIGHT + 1, TIP_HEIGHT);
    const uint256 tip_hash = m_source->UtxoHash();
    EXPECT_EQ(target->UtxoHash(), tip_hash);

    // The next start moves the snapshot's coins into the normal place and drops the rest.
    target.reset();
    target = std::make_unique<SnapshotNode>(*m_params, dir);
    ASSERT_EQ(std::get<0>(target->Load()), node::ChainstateLoadStatus::Success);
    EXPECT_EQ(target->Chainman().GetAll().size(), 1u);
    EXPECT_FALSE(target->Chainman().IsSnapshotActive());
    EXPECT_FALSE(WITH_LOCK(::cs_main, return target->Chainman().ActiveChainstate().m_from_snapshot_blockhash.has_value()));
    EXPECT_FALSE(fs::exists(dir / "regtest" / "chainstate_snapshot"));
    EXPECT_FALSE(fs::exists(dir / "regtest" / "chainstate_todelete"));
    EXPECT_EQ(target->Height(), TIP_HEIGHT);
    EXPECT_EQ(target->UtxoHash(), tip_hash);

    // And so does every start after it.
    target.reset();
    target = std::make_unique<SnapshotNode>(*m_params, dir);
    ASSERT_EQ(std::get<0>(target->Load()), node::ChainstateLoadStatus::Success);
    EXPECT_EQ(target->Height(), TIP_HEIGHT);
    EXPECT_EQ(target->UtxoHash(), tip_hash);
}

TEST_F(SnapshotTest, ARestartBeforeTheHistoryIsValidatedKeepsTheSnapshot)
{
    // The blocks up to the base are not stored yet: their entries carry no witness mark, which
    // must not read as blocks stored without their witnesses.
    const fs::path dir = m_dir / "restarted";
    {
        SnapshotNode target{*m_params, dir};
        ASSERT_EQ(std::get<0>(target.Load()), node::ChainstateLoadStatus::Success);
        target.Headers(m_blocks);
        ASSERT_EQ(Load(target, m_snapshot_path).rfind(R"({"coins_loaded":)", 0), 0u);
        target.Process(m_blocks, BASE_HEIGHT + 1, TIP_HEIGHT);
    }
    SnapshotNode again{*m_params, dir};
    const auto [status, message] = again.Load();
    EXPECT_EQ(status, node::ChainstateLoadStatus::Success) << message.original;
    EXPECT_TRUE(again.Chainman().IsSnapshotActive());
    EXPECT_EQ(again.Height(), TIP_HEIGHT);
}

/** The coins of the source node's coins database, by transaction, in cursor order. */
std::vector<std::pair<Txid, std::vector<std::pair<uint32_t, Coin>>>> CoinGroups(SnapshotNode& node)
{
    std::vector<std::pair<Txid, std::vector<std::pair<uint32_t, Coin>>>> groups;
    LOCK(::cs_main);
    Chainstate& chainstate = node.Chainman().ActiveChainstate();
    chainstate.ForceFlushStateToDisk();
    for (auto cursor = chainstate.CoinsDB().DBCursor(); cursor->IsValid(); cursor->Advance()) {
        COutPoint key;
        Coin coin;
        EXPECT_TRUE(cursor->ReadOutpoint(key) && cursor->ReadCoin(coin));
        if (groups.empty() || groups.back().first != key.hash) groups.emplace_back(key.hash, std::vector<std::pair<uint32_t, Coin>>{});
        groups.back().second.emplace_back(key.n, coin);
    }
    return groups;
}

std::string SnapshotBytes(const MessageStartChars& start, const uint256& base, uint64_t count,
                          const std::vector<std::pair<Txid, std::vector<std::pair<uint32_t, Coin>>>>& groups)
{
    DataStream stream;
    stream << node::SnapshotMetadata{start, base, count};
    uint64_t written = 0;
    for (const auto& [txid, coins] : groups) node::WriteCoinGroup(stream, txid, coins, written);
    return {reinterpret_cast<const char*>(stream.data()), stream.size()};
}

TEST_F(SnapshotTest, EveryRefusalLeavesTheNodeAsItWas)
{
    auto groups = CoinGroups(*m_source);
    uint64_t total = 0;
    for (const auto& g : groups) total += g.second.size();
    ASSERT_EQ(total, m_dump["coins_written"].getInt<uint64_t>());
    // Coins in database order are hashed while they are read; any other order is hashed by a
    // walk over the loaded database. The refusals below that depend on the coins come in both.
    const auto in_key_order = groups;
    // A group of several coins first, so that a header count of one is exceeded by a group.
    std::stable_partition(groups.begin(), groups.end(), [](const auto& g) { return g.second.size() > 1; });
    ASSERT_GT(groups.front().second.size(), 1u);

    const MessageStartChars& start = m_params->MessageStart();
    const uint256& base = BaseHash();
    const std::string valid = SnapshotBytes(start, base, total, groups);
    ASSERT_EQ(valid.size(), fs::file_size(m_snapshot_path));
    const std::string valid_in_key_order = SnapshotBytes(start, base, total, in_key_order);
    ASSERT_EQ(valid_in_key_order, ReadFile(m_snapshot_path));

    auto tampered = groups;
    tampered.back().second.back().second.out.nValue += 1;
    auto tampered_in_key_order = in_key_order;
    tampered_in_key_order.back().second.back().second.out.nValue += 1;
    auto late = groups;
    late.front().second.front().second.nHeight = BASE_HEIGHT + 1;
    auto rich = groups;
    rich.front().second.front().second.out.nValue = MAX_MONEY + 1;
    const uint256 other_block = GetBlockIdentity(m_blocks[BASE_HEIGHT - 2]);

    // A longer branch from below the base, known only by its headers.
    ChainBuilder fork_chain;
    BuildChain(fork_chain, BASE_HEIGHT - 5);
    test_chain::BlockOptions fork_options;
    fork_options.coinbase_extra = {0x52};
    const std::vector<CBlock> fork_blocks = BuildChain(fork_chain, TIP_HEIGHT + 5, fork_options);

    // A network whose record puts the base block at another height.
    SnapshotPoint moved = m_params->SnapshotPoints()[0];
    moved.snapshotHeight = BASE_HEIGHT + 1;
    const ParamsWithSnapshot moved_params{m_chain.Params(), moved};

    const std::string prefix = "-32603 Unable to load UTXO snapshot: ";
    const std::string population = prefix + "Population failed: ";
    const std::string n = std::to_string(total);
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected; //!< a prefix of the outcome
        std::function<void(SnapshotNode&)> prepare{};
        bool headers{true};
        const CChainParams* params{nullptr};
    };
    const std::vector<Case> cases{
        {"tampered amount", SnapshotBytes(start, base, total, tampered),
         population + "Bad snapshot content hash: expected " + m_params->SnapshotPoints()[0].utxoSetHash.ToString() +
             ", got "},
        {"tampered amount, coins in key order", SnapshotBytes(start, base, total, tampered_in_key_order),
         population + "Bad snapshot content hash: expected " + m_params->SnapshotPoints()[0].utxoSetHash.ToString() +
             ", got "},
        {"more coins announced than the file holds", SnapshotBytes(start, base, total + 1, groups),
         population + "Bad snapshot format or truncated snapshot after deserializing " + n + " coins. ("},
        // Nothing is sized from the count: a count no memory could hold fails at the end of the file.
        {"coin count of 2^64 - 1", SnapshotBytes(start, base, std::numeric_limits<uint64_t>::max(), groups),
         population + "Bad snapshot format or truncated snapshot after deserializing " + n + " coins. ("},
        {"group larger than the coins left", SnapshotBytes(start, base, 1, groups),
         population + "Mismatch in coins count in snapshot metadata and actual snapshot data. ("},
        {"coin above the base", SnapshotBytes(start, base, total, late),
         population + "Bad snapshot data after deserializing 0 coins. ("},
        {"amount above the money supply", SnapshotBytes(start, base, total, rich),
         population + "Bad snapshot data after deserializing 0 coins - bad tx out value. ("},
        {"one trailing byte", valid + std::string(1, '\0'),
         population + "Bad snapshot - coins left over after deserializing " + n + " coins. ("},
        {"base the network does not list", SnapshotBytes(start, other_block, total, groups),
         prefix + "assumeutxo block hash in snapshot metadata not recognized (hash: " + other_block.ToString() +
             "). The following snapshot heights are available: " + std::to_string(BASE_HEIGHT) + ". ("},
        {"base header unknown",
         valid,
         prefix + "The base block header (" + base.ToString() +
             ") must appear in the headers chain. Make sure all headers are syncing, and call loadtxoutset again. (",
         {},
         /*headers=*/false},
        {"base header invalid", valid,
         prefix + "The base block header (" + base.ToString() + ") is part of an invalid chain. (",
         [&](SnapshotNode& node) {
             CBlockIndex* entry = WITH_LOCK(::cs_main, return node.Chainman().m_blockman.LookupBlockIndex(base));
             BlockValidationState state;
             EXPECT_TRUE(node.Chainman().ActiveChainstate().InvalidateBlock(state, entry));
         }},
        {"forked header chain with more work", valid,
         prefix + "A forked headers-chain with more work than the chain with the snapshot base block header exists. "
                  "Please proceed to sync without AssumeUtxo.. (",
         [&](SnapshotNode& node) { node.Headers(fork_blocks); }},
        {"normal chain already past the base", valid, prefix + "work does not exceed active chainstate. (",
         [&](SnapshotNode& node) { node.Process(m_blocks, 1, TIP_HEIGHT); }},
        {"memory pool not empty", valid, prefix + "Can't activate a snapshot when mempool not empty. (",
         [&](SnapshotNode& node) {
             CMutableTransaction mtx;
             mtx.vin.emplace_back(COutPoint{Txid::FromUint256(base), 0});
             mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
             CTxMemPool& pool = node.Mempool();
             LOCK2(::cs_main, pool.cs);
             auto changes = CTxMemPool::StagedChanges::Create(pool);
             changes->StageNewEntry(MakeTransactionRef(std::move(mtx)), /*fee=*/1000, /*time=*/1, /*entry_height=*/1,
                                    pool.GetSequence(), {}, false, 0, /*sigops_cost=*/0, LockPoints{});
             changes->Commit();
         }},
        {"shutdown requested", valid, population + "Aborting after an interrupt was requested. (",
         [&](SnapshotNode& node) { ASSERT_TRUE(node.Interrupt()()); }},
        {"shutdown requested by a fatal error", valid,
         population + "Aborting after an interrupt was requested by the fatal error \"Disk space is too low!\". (",
         [&](SnapshotNode& node) {
             node.Chainman().ReportFatalError("Disk space is too low!");
             ASSERT_TRUE(node.Interrupt()());
         }},
        {"shutdown requested, coins in key order", valid_in_key_order,
         population + "Aborting after an interrupt was requested. (",
         [&](SnapshotNode& node) { ASSERT_TRUE(node.Interrupt()()); }},
        {"record at another height",
         valid,
         population + "Assumeutxo height in snapshot metadata not recognized (" + std::to_string(BASE_HEIGHT) +
             ") - refusing to load snapshot. (",
         {},
         true,
         &moved_params},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path dir = m_dir / ("refusal" + std::to_string(i));
        SnapshotNode node{c.params ? *c.params : *m_params, dir};
        ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::Success);
        if (c.headers) node.Headers(m_blocks);
        if (c.prepare) c.prepare(node);
        const int height = node.Height();
        const fs::path file = dir / "crafted.dat";
        WriteFile(file, c.bytes);

        const std::string outcome = Load(node, file);
        EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << outcome;
        EXPECT_FALSE(node.Chainman().IsSnapshotActive());
        EXPECT_EQ(node.Chainman().GetAll().size(), 1u);
        EXPECT_EQ(node.Height(), height);
        EXPECT_FALSE(fs::exists(dir / "regtest" / "chainstate_snapshot"));
        EXPECT_TRUE(node.Connman().GetLocalServices() & NODE_NETWORK);
        EXPECT_FALSE(node.Connman().GetLocalServices() & NODE_NETWORK_LIMITED);
    }

    // The untouched file still loads on a node of the right network.
    SnapshotNode& good = FreshNode("good");
    EXPECT_EQ(Load(good, m_snapshot_path).substr(0, 16), "{\"coins_loaded\":");
}

// The same coins in another order leave the same database: those read in key order go straight
// into it, the rest through the cache, and the walk over the result finds the recorded hash. A
// file whose order breaks after its first coins, and one out of order from the start, both load.
TEST_F(SnapshotTest, CoinsOutOfKeyOrderLoadToTheSameCoins)
{
    auto groups = CoinGroups(*m_source);
    uint64_t total = 0;
    for (const auto& g : groups) total += g.second.size();
    ASSERT_GT(groups.size(), 4u);
    auto late_break = groups;
    std::swap(late_break[late_break.size() - 1], late_break[late_break.size() - 3]);
    auto reversed = groups;
    std::reverse(reversed.begin(), reversed.end());
    for (auto& [_, coins] : reversed) std::reverse(coins.begin(), coins.end());

    for (const auto& [name, order] : {std::pair{"order broken near the end", &late_break}, std::pair{"reversed", &reversed}}) {
        SCOPED_TRACE(name);
        SnapshotNode& node = FreshNode(std::string{"order_"} + (order == &reversed ? "reversed" : "late"));
        const fs::path file = node.Datadir() / "reordered.dat";
        WriteFile(file, SnapshotBytes(m_params->MessageStart(), BaseHash(), total, *order));
        EXPECT_EQ(Load(node, file).substr(0, 16), "{\"coins_loaded\":");
        EXPECT_TRUE(node.Chainman().IsSnapshotActive());
        EXPECT_EQ(node.UtxoHash(), m_params->SnapshotPoints()[0].utxoSetHash);
        const auto stats = WITH_LOCK(::cs_main, return kernel::ComputeUTXOStats(kernel::CoinStatsHashType::NONE,
                                                                                &node.Chainman().ActiveChainstate().CoinsDB(),
                                                                                node.Tip()));
        ASSERT_TRUE(stats.has_value());
        EXPECT_EQ(stats->coins_count, total);
    }
}

TEST_F(SnapshotTest, LoaderRefusesWhatIsNoSnapshotOfThisNetworkBeforeAnyCoinIsRead)
{
    SnapshotNode& node = FreshNode("loader");
    EXPECT_EQ(Load(node, m_dir / "missing.dat"),
              "-8 Couldn't open file " + fs::PathToString(m_dir / "missing.dat") + " for reading.");
    // A relative path is taken inside the network's data directory.
    EXPECT_EQ(node.Outcome("loadtxoutset", "[\"missing.dat\"]"),
              "-8 Couldn't open file " + fs::PathToString(node.Datadir() / "missing.dat") + " for reading.");

    const UniValue text = m_source->Call("dumptxoutset", "[\"coins.txt\", \"latest\", {\"format\": []}]");
    const std::string text_outcome = Load(node, text["path"].AsString());
    const std::string magic = std::string{"-22 Unable to parse metadata: "} + node::SNAPSHOT_MAGIC_ERROR;
    EXPECT_EQ(text_outcome.substr(0, magic.size()), magic);

    // A snapshot of the main network on this regtest node names both networks.
    std::string main_file = ReadFile(m_snapshot_path);
    main_file[7] = '\xfc', main_file[8] = '\xe1', main_file[9] = '\x1e', main_file[10] = '\xc1';
    WriteFile(m_dir / "main.dat", main_file);
    const std::string main_outcome = Load(node, m_dir / "main.dat");
    const std::string mismatch{"-22 Unable to parse metadata: The network of the snapshot (main) does not match the "
                               "network of this node (regtest)."};
    EXPECT_EQ(main_outcome.substr(0, mismatch.size()), mismatch);
    EXPECT_FALSE(node.Chainman().IsSnapshotActive());
}

// --- The dump ----------------------------------------------------------------------------------

TEST_F(SnapshotTest, TextDumpWritesTheChosenFieldsOneCoinPerLine)
{
    SnapshotNode& source = *m_source;
    const uint64_t coins = m_dump["coins_written"].getInt<uint64_t>();

    const UniValue pairs = source.Call("dumptxoutset", "[\"pairs.txt\", [\"txid\", \"vout\"], false, \":\"]");
    EXPECT_EQ(pairs["coins_written"].getInt<uint64_t>(), coins);
    std::istringstream lines{ReadFile(source.Datadir() / "pairs.txt")};
    std::string line;
    uint64_t count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), 66u) << line;
        EXPECT_EQ(line[64], ':');
    }
    EXPECT_EQ(count, coins);

    source.Call("dumptxoutset", "[\"all.txt\", \"latest\", {\"format\": []}]");
    const std::string all = ReadFile(source.Datadir() / "all.txt");
    EXPECT_EQ(all.substr(0, all.find('\n')),
              "#(blockhash " + BaseHash().GetHex() + " ) txid,vout,value,coinbase,height,scriptPubKey");

    EXPECT_EQ(source.Outcome("dumptxoutset", "[\"x.dat\", [\"txid\", \"amount\"]]"), "-8 unable to find item 'amount'");
    EXPECT_EQ(source.Outcome("dumptxoutset", "[\"x.dat\"]"),
              "-8 Invalid snapshot type \"\" specified. Please specify \"rollback\" or \"latest\"");
    EXPECT_EQ(source.Outcome("dumptxoutset", "[\"x.dat\", [\"txid\"], {\"rollback\": 5}]"),
              "-8 Invalid snapshot type \"latest\" specified with rollback option");
    EXPECT_EQ(source.Outcome("dumptxoutset", "[\"x.dat\", \"latest\", true]").substr(0, 3), "-3 ");
    // Regtest lists no snapshot heights for "rollback" without a target.
    const std::string no_heights = source.Outcome("dumptxoutset", "[\"x.dat\", \"rollback\"]");
    EXPECT_EQ(no_heights.substr(0, 50), "-1 Internal bug detected: snapshot_heights.size() ") << no_heights;
    EXPECT_EQ(source.Outcome("dumptxoutset", "[\"snapshot.dat\", \"latest\"]"),
              "-8 " + fs::PathToString(m_snapshot_path) +
                  " already exists. If you are sure this is what you want, move it out of the way first");
    EXPECT_FALSE(fs::exists(source.Datadir() / "x.dat"));
    EXPECT_FALSE(fs::exists(source.Datadir() / "x.dat.incomplete"));
}

TEST_F(SnapshotTest, ALoadThatNeverFinishedIsRemovedAtTheNextStart)
{
    // The load reads from a pipe fed half the snapshot, so that it is caught inside the
    // population; the directory copied then is what a kill at that moment leaves.
    const fs::path dir = m_dir / "loading";
    const fs::path at_kill = m_dir / "killed";
    const fs::path fifo = m_dir / "pipe";
    ASSERT_EQ(mkfifo(fs::PathToString(fifo).c_str(), 0600), 0);
    const std::string bytes = ReadFile(m_snapshot_path);
    {
        SnapshotNode target{*m_params, dir};
        ASSERT_EQ(std::get<0>(target.Load()), node::ChainstateLoadStatus::Success);
        target.Headers(m_blocks);
        std::string outcome;
        bool caught = false;
        std::string copy_error;
        std::thread loader{[&] { outcome = Load(target, fifo); }};
        {
            std::ofstream pipe{fifo, std::ios::binary};
            pipe.write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
            pipe.flush();
            const fs::path snapshot_dir = target.Datadir() / "chainstate_snapshot";
            for (int i = 0; i < 3000 && !fs::exists(snapshot_dir / "CURRENT"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds{10});
            }
            caught = fs::exists(snapshot_dir / "CURRENT");
            // The load goes on while the directory is copied, and a file it removes in between
            // (a log its compaction is done with) fails the copy; a kill leaves either state, so
            // the copy is made again. Nothing may throw here while the loader runs.
            for (int attempt = 0; caught && attempt < 100; ++attempt) {
                std::error_code ec;
                fs::remove_all(at_kill, ec);
                fs::copy(dir, at_kill, fs::copy_options::recursive, ec);
                if (!ec) {
                    copy_error.clear();
                    break;
                }
                copy_error = ec.message();
            }
        }
        loader.join();
        ASSERT_TRUE(caught) << outcome;
        ASSERT_TRUE(copy_error.empty()) << "copying " << fs::PathToString(dir) << ": " << copy_error;
        EXPECT_EQ(outcome.rfind("-32603 Unable to load UTXO snapshot: Population failed: Bad snapshot format", 0), 0u)
            << outcome;
    }
    test::LogCapture log;
    SnapshotNode again{*m_params, at_kill};
    const auto [status, message] = again.Load();
    ASSERT_EQ(status, node::ChainstateLoadStatus::Success) << message.original;
    EXPECT_FALSE(again.Chainman().IsSnapshotActive());
    EXPECT_FALSE(fs::exists(again.Datadir() / "chainstate_snapshot"));
    EXPECT_FALSE(fs::exists(again.Datadir() / "chainstate_snapshot.loading"));
    EXPECT_NE(log.Text().find("removed " + fs::PathToString(again.Datadir() / "chainstate_snapshot") +
                              ", left by a snapshot load that did not finish"),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(log.Text().find("malformed"), std::string::npos) << log.Text();
    // The next load starts from nothing and completes.
    EXPECT_EQ(Load(again, m_snapshot_path).rfind(R"({"coins_loaded":)", 0), 0u);
    EXPECT_FALSE(fs::exists(again.Datadir() / "chainstate_snapshot.loading"));
}

TEST_F(SnapshotTest, DumpIntoAFifoWritesItDirectly)
{
    const fs::path fifo = m_source->Datadir() / "pipe";
    ASSERT_EQ(mkfifo(fs::PathToString(fifo).c_str(), 0600), 0);
    std::string received;
    std::thread reader{[&] { received = ReadFile(fifo); }};
    // The tip has not moved since the fixture's dump: the same bytes come out.
    const UniValue result = m_source->Call("dumptxoutset", "[" + Quote(fs::PathToString(fifo)) + ", \"latest\"]");
    reader.join();
    EXPECT_EQ(result["path"].AsString(), fs::PathToString(fifo));
    EXPECT_EQ(received, ReadFile(m_snapshot_path));
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_FALSE(fs::exists(fs::PathToString(fifo) + ".incomplete"));
}

TEST_F(SnapshotTest, FileThatAppearsDuringTheDumpIsNeverReplaced)
{
    const fs::path path = m_source->Datadir() / "raced.dat";
    m_source->Context().rpc_interruption_point = [&] {
        if (!fs::exists(path)) WriteFile(path, "someone else's");
    };
    const std::string outcome = m_source->Outcome("dumptxoutset", "[\"raced.dat\", \"latest\"]");
    const std::string expected = "-1 Failed to rename " + fs::PathToString(path) + ".incomplete to " + fs::PathToString(path) + ": ";
    EXPECT_EQ(outcome.substr(0, expected.size()), expected) << outcome;
    EXPECT_EQ(ReadFile(path), "someone else's");
    EXPECT_FALSE(fs::exists(fs::PathToString(path) + ".incomplete"));
}

TEST_F(SnapshotTest, DumpOntoAFullDiskNamesTheFileAndTheReasonAndLeavesNothing)
{
    const fs::path dir = m_source->Datadir() / "full";
    test::SmallFileSystem disk{dir, 256};
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
    disk.Fill();
    const fs::path path = dir / "snap.dat";
    for (const std::string options : {"", ", {\"format\": []}"}) {
        SCOPED_TRACE(options);
        EXPECT_EQ(
            m_source->Outcome("dumptxoutset", "[" + Quote(fs::PathToString(path)) + ", \"latest\"" + options + "]"),
            "-1 Unable to write " + fs::PathToString(path) + ".incomplete: No space left on device (28)");
        EXPECT_EQ(disk.Entries(), std::vector<std::string>{"filler"});
    }
    // With room again the same dump succeeds.
    ASSERT_TRUE(disk.Resize(4096));
    EXPECT_EQ(m_source->Call("dumptxoutset", "[" + Quote(fs::PathToString(path)) + ", \"latest\"]")["coins_written"]
                  .getInt<uint64_t>(),
              m_dump["coins_written"].getInt<uint64_t>());
}

TEST(SnapshotDump, RollbackDumpsAnEarlierStateAndRestoresTipAndNetworking)
{
    test::TempDir dir;
    ChainBuilder chain;
    const std::vector<CBlock> blocks = BuildChain(chain, 150);
    SnapshotNode node{chain.Params(), dir / "node"};
    ASSERT_EQ(std::get<0>(node.Load()), node::ChainstateLoadStatus::Success);
    node.Process(blocks, 1, 150);
    const uint256 tip = node.Tip()->GetBlockHash();

    const UniValue rolled = node.Call("dumptxoutset", "[\"rolled.dat\", \"rollback\", {\"rollback\": 110}]");
    EXPECT_EQ(rolled["base_height"].getInt<int>(), 110);
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip);
    EXPECT_TRUE(node.Connman().GetNetworkActive());

    // The same bytes as the dump of a node that stopped at that height.
    SnapshotNode stopped{chain.Params(), dir / "stopped"};
    ASSERT_EQ(std::get<0>(stopped.Load()), node::ChainstateLoadStatus::Success);
    stopped.Process(blocks, 1, 110);
    const UniValue latest = stopped.Call("dumptxoutset", "[\"latest.dat\", \"latest\"]");
    EXPECT_EQ(latest["txoutset_hash"].AsString(), rolled["txoutset_hash"].AsString());
    EXPECT_EQ(latest["nchaintx"].getInt<uint64_t>(), rolled["nchaintx"].getInt<uint64_t>());
    EXPECT_EQ(ReadFile(stopped.Datadir() / "latest.dat"), ReadFile(node.Datadir() / "rolled.dat"));

    // With networking off, it is neither suspended nor switched on afterwards.
    node.Connman().SetNetworkActive(false);
    node.Call("dumptxoutset", "[\"off.dat\", \"\", {\"rollback\": 120}]");
    EXPECT_FALSE(node.Connman().GetNetworkActive());
    node.Connman().SetNetworkActive(true);
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip);

    // A block of a side branch has no path down the active chain: refused before anything moves.
    test_chain::BlockOptions side_options;
    side_options.coinbase_extra = {0x53};
    ChainBuilder side_chain;
    const std::vector<CBlock> side = BuildChain(side_chain, 141, side_options);
    node.Headers(side);
    const uint256 side_hash = GetBlockIdentity(side.back());
    EXPECT_EQ(node.Outcome("dumptxoutset", "[\"side.dat\", \"rollback\", {\"rollback\": " + Quote(side_hash.GetHex()) + "}]"),
              "-8 Could not roll back to block " + side_hash.GetHex() + ": it is not in the active chain");
    EXPECT_TRUE(node.Connman().GetNetworkActive());
    EXPECT_FALSE(fs::exists(node.Datadir() / "side.dat.incomplete"));

    // A rollback that cannot be undone is an error, not a success, and networking comes back.
    node.Context().rpc_interruption_point = [&] { (void)node.Interrupt()(); };
    const std::string stuck = node.Outcome("dumptxoutset", "[\"stuck.dat\", \"\", {\"rollback\": 130}]");
    const std::string restore_error = "-1 Could not restore chain tip (the invalidated block is not back in the active chain). ";
    EXPECT_EQ(stuck.substr(0, restore_error.size()), restore_error) << stuck;
    EXPECT_EQ(node.Height(), 130);
    EXPECT_TRUE(node.Connman().GetNetworkActive());
    ASSERT_TRUE(node.Interrupt().Reset());
    node.Call("reconsiderblock", "[" + Quote(GetBlockIdentity(blocks[130]).GetHex()) + "]");
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip);

    // A dump that fails half-way removes its partial file and still restores tip and networking.
    node.Context().rpc_interruption_point = [] { throw MakeRpcErrorObject(RPC_SHUTTING_DOWN, "Shutting down"); };
    EXPECT_EQ(node.Outcome("dumptxoutset", "[\"cut.dat\", \"\", {\"rollback\": 100}]"), "-9 Shutting down");
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip);
    EXPECT_TRUE(node.Connman().GetNetworkActive());
    EXPECT_FALSE(fs::exists(node.Datadir() / "cut.dat.incomplete"));
    EXPECT_FALSE(fs::exists(node.Datadir() / "cut.dat"));
}

} // namespace

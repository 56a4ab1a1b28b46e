/*
 * Builds a regtest node around a synthetic coin set and runs RPC commands against it in-process.
 * The constructor starts the scheduler thread first, then the signals that use it, the memory pool
 * and the chain-state manager, and finally writes the coins and fills the command table. Coin
 * placement and the expected swept total come from the same index and amount functions, so they
 * cannot drift apart. Teardown drains the pending notifications while the scheduler still runs,
 * then releases the parts in dependency order.
 */
#include <bench/coin_set_node.h>

#include <bench/bench_util.h>
#include <bench/ecc.h>
#include <coins/coins.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <node/blockstorage.h>
#include <node/validation_signals.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <script/addresstype.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/threadnames.h>
#include <util/translation.h>
#include <validation.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace bench_coins {
namespace {

// Coin i is output i % 2 of transaction i / 2, so coins 6 and 7 are outputs 0 and 1 of transaction
// 3.
constexpr uint32_t OUTPUTS_PER_TX{2};

/** The index of coin `c` of swept key `k`: spread over the walk (the last below three quarters of
 *  it), clear of the middle coin that the scan benchmark looks for. */
uint32_t SweptCoinIndex(int k, int c)
{
    // With 1,000,000 coins the start is 100,003 and the step 130,001. Key 1, coin 0 is slot 1 * 3
    // + 0 = 3, giving 100,003 + 390,003 = 490,006. Distinct slots give distinct indexes, so no
    // coin is claimed by two keys.
    return COIN_COUNT / 10 + 3 + static_cast<uint32_t>(k * COINS_PER_SWEPT_KEY + c) * (COIN_COUNT / 100 * 13 + 1);
}

// Amounts differ from coin to coin, so a total also reflects which coins were found.
CAmount CoinAmount(uint32_t i) { return 1000 + i; }

} // namespace

CScript CoinScript(uint32_t i)
{
    std::vector<unsigned char> program(20, 0x5a);
    // The index goes in lowest byte first: 1,000,000 (0x0f4240) becomes 40 42 0f, followed by the
    // filler. Three bytes keep scripts distinct for indexes below 2^24.
    program[0] = static_cast<unsigned char>(i);
    program[1] = static_cast<unsigned char>(i >> 8);
    program[2] = static_cast<unsigned char>(i >> 16);
    return CScript() << OP_0 << program;
}

CKey SweptKey(int k)
{
    std::array<unsigned char, 32> secret;
    secret.fill(static_cast<unsigned char>(0x31 + k));
    CKey key;
    key.SetSecret(secret, /*compressed=*/true);
    if (!key.IsValid()) throw std::logic_error("swept key out of range");
    return key;
}

CAmount SweptTotal()
{
    // With 1,000,000 coins the six indexes add up to 2,550,033, and the base of 1000 per coin
    // brings the total to 2,556,033.
    CAmount total{0};
    for (int k = 0; k < SWEPT_KEYS; ++k) {
        for (int c = 0; c < COINS_PER_SWEPT_KEY; ++c) total += CoinAmount(SweptCoinIndex(k, c));
    }
    return total;
}

CoinSetNode::CoinSetNode() : m_params{MakeRegTestParams({})}, m_dir{UniqueTempPath("halmiret_bench_rpc_utxo_")}
{
    // Comes before SweptKey(k).GetPubKey() below, which needs the elliptic-curve code running.
    EnsureBenchEccStarted();
    fs::create_directories(m_dir / "blocks");
    m_node.scheduler = std::make_unique<CScheduler>();
    CScheduler& scheduler = *m_node.scheduler;
    // The thread captures the scheduler by reference, so the scheduler must be stopped before it
    // is destroyed.
    scheduler.m_service_thread = std::thread{&util::RunNamedThread, "scheduler", [&scheduler] { scheduler.ServiceQueue(); }};
    m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    bilingual_str error;
    m_node.mempool = std::make_unique<CTxMemPool>(
        kernel::MemPoolOptions{.scheduler = &scheduler, .signals = m_node.validation_signals.get()}, error);
    if (!error.empty()) throw std::runtime_error(error.original);
    m_node.chainman = std::make_unique<ChainstateManager>(
        m_interrupt,
        ChainstateManager::Options{.chainparams = *m_params, .datadir = m_dir, .notifications = m_notifications,
                                   .signals = m_node.validation_signals.get()},
        node::BlockManager::Options{.chainparams = *m_params, .blocks_dir = m_dir / "blocks", .notifications = m_notifications});

    LOCK(::cs_main);
    const CBlockIndex* genesis = StartChainAtGenesis(*m_node.chainman, m_node.mempool.get());
    std::vector<CScript> swept_scripts;
    for (int k = 0; k < SWEPT_KEYS; ++k) swept_scripts.push_back(ScriptForDestination(WitnessV0KeyHash{SweptKey(k).GetPubKey()}));
    // Zero means no swept key and k + 1 means key k; coin 490,006 holds 2 and takes
    // `swept_scripts[1]`.
    std::vector<uint32_t> swept_at(COIN_COUNT, 0);
    for (int k = 0; k < SWEPT_KEYS; ++k) {
        for (int c = 0; c < COINS_PER_SWEPT_KEY; ++c) swept_at[SweptCoinIndex(k, c)] = k + 1;
    }
    CCoinsViewDB& db = m_node.chainman->ActiveChainstate().CoinsDB();
    CCoinsViewCache fill{&db};
    for (uint32_t i = 0; i < COIN_COUNT; ++i) {
        uint256 hash;
        const uint32_t tx = i / OUTPUTS_PER_TX;
        // Ids spread over the whole range, as real ones are.
        const uint32_t spread = tx * 2654435761u;
        // The multiplication wraps modulo 2^32: transaction 2 gives 1,013,904,226. The plain
        // number is stored next to it, which by itself keeps the ids unique.
        std::memcpy(hash.data(), &spread, sizeof(spread));
        std::memcpy(hash.data() + 4, &tx, sizeof(tx));
        const CScript script = swept_at[i] ? swept_scripts[swept_at[i] - 1] : CoinScript(i);
        fill.AddCoin(COutPoint{Txid::FromUint256(hash), i % OUTPUTS_PER_TX}, Coin{CTxOut{CoinAmount(i), script}, 0, false}, false);
    }
    // Set before the flush, which passes this hash down with the coins, so the database names the
    // same block as the chain's tip.
    fill.SetBestBlockHash(genesis->GetBlockHash());
    if (!fill.FlushToBase()) throw std::runtime_error("coin write failed");
    RegisterBlockchainUtxoRpcCommands(m_table);
    RegisterBlockchainScanRpcCommands(m_table);
    // Warmup is process-wide, not per table, so it is ended only if still on.
    if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
}

CoinSetNode::~CoinSetNode()
{
    // Needs the scheduler thread alive to run the queue, hence before Stop(). The manager and pool
    // hold pointers to the signals, and the signals' task runner refers to the scheduler, so each
    // goes before what it uses.
    m_node.validation_signals->SyncWithValidationInterfaceQueue();
    m_node.scheduler->Stop();
    m_node.chainman.reset();
    m_node.mempool.reset();
    m_node.validation_signals.reset();
    m_node.scheduler.reset();
    fs::remove_all(m_dir);
}

UniValue CoinSetNode::Call(const std::string& method, const std::string& params, const std::string& uri)
{
    JSONRPCRequest request;
    request.method = method;
    if (!request.params.Parse(params)) throw std::runtime_error("bad params");
    request.uri = uri;
    request.wallet_restriction = ""; // an unrestricted caller
    request.context = &m_node;
    return m_table.execute(request);
}

CoinSetNode& SharedCoinSetNode()
{
    // Initialised once even under concurrent first calls; if the constructor throws, the next call
    // tries again.
    static CoinSetNode node;
    return node;
}

} // namespace bench_coins

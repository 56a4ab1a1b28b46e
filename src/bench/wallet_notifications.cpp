// A wallet following the chain: a connected block of 200 transactions that do not concern the
// wallet, one of 200 new transactions paying it (in memory and on disk, where committing the
// block's records once instead of per record is what counts), and storing one new transaction
// inside an open database transaction.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <kernel/block_info.h>
#include <kernel/chainparams_select.h>
#include <primitives/block.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Times how a wallet takes in whole blocks and single transactions. The fixture creates the wallet
// and hands out one receive address per block transaction; MakeBlock pays those addresses or a
// foreign script, and Connect delivers the result as a chain notification. A block's hash is
// derived from the height it is given, not from its contents, which is what lets MakeBlock and
// Connect agree on it. Heights run on from 1000, where the fixture leaves the wallet, and the two
// block benchmarks check mapWallet afterwards, so a run that stored the wrong transactions reports
// an error.
const size_t BLOCK_TXS{bench::Scaled<size_t>(200, 10)};

/** A descriptor wallet with 200 given-out receive addresses, over a chain without a node. */
struct BenchWallet {
    explicit BenchWallet(const char* tag, const char* base)
        : dir{tag, base}
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        wallet::DatabaseOptions options;
        options.must_create = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::CreateSQLiteDatabase(dir.path() / "w", options, status, error);
        if (!db) std::abort();
        w = std::make_unique<wallet::CWallet>(&chain, "bench", std::move(db));
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        // Has to be set before the managers are set up, because the setup fills the pools to this
        // size. With 200 transactions that is 300 positions, enough for the 200 addresses handed
        // out below.
        w->m_keypool_size = static_cast<int64_t>(BLOCK_TXS * 3 / 2);
        LOCK(w->m_wallet_mutex);
        w->SetupDescriptorScriptPubKeyMans();
        for (size_t i = 0; i < BLOCK_TXS; ++i) {
            auto dest = w->ActiveKeyManager(OutputType::BECH32, false)->GetNewDestination(OutputType::BECH32);
            if (!dest) std::abort();
            mine.push_back(ScriptForDestination(*dest));
        }
        // Connect reports a chain time of 1'700'000'000; a birth time of zero keeps the blocks
        // later than the wallet's birthday, whatever the clock says.
        w->m_birth_time = 0;
        w->SetLastBlockProcessedInMem(1000, Hash(1000));
    }

    // Four SplitMix words fill the 32 bytes. The inputs for different n do not overlap (5 uses 20
    // to 23, 6 uses 24 to 27), and the same n gives the same hash in each run.
    static uint256 Hash(uint64_t n)
    {
        uint256 h;
        for (int i = 0; i < 4; ++i) {
            const uint64_t word = SplitMix(n * 4 + i);
            std::memcpy(h.begin() + 8 * i, &word, 8);
        }
        return h;
    }

    /** A block at `height` of 200 transactions from fresh outpoints, paying the wallet's
     *  addresses or a foreign script; the chain knows it. */
    CBlock MakeBlock(int height, bool paying_wallet)
    {
        CBlock block;
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint{});
        coinbase.vin[0].scriptSig = CScript{} << OP_1 << std::vector<unsigned char>{1, 2, 3, 4};
        // The low byte of the height, eight times over, varies the coinbase from one height to the
        // next: 1001 gives 233.
        coinbase.vin[0].scriptSig << std::vector<unsigned char>(8, static_cast<unsigned char>(height));
        coinbase.vout.emplace_back(50 * COIN, CScript{} << OP_TRUE);
        block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        const CScript foreign = CScript{} << OP_0 << std::vector<unsigned char>(20, 0x77);
        for (size_t i = 0; i < BLOCK_TXS; ++i) {
            CMutableTransaction mtx;
            // The running counter gives each transaction its own txid, even where a later block
            // repeats the address and amounts. It starts at a million to stay clear of the hashes
            // made from block heights.
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Hash(++m_outpoints)), 0});
            mtx.vout.emplace_back(10'000, paying_wallet ? mine[i] : foreign);
            mtx.vout.emplace_back(20'000, foreign);
            block.vtx.push_back(MakeTransactionRef(std::move(mtx)));
        }
        CBlockLocator locator;
        locator.vHave = {Hash(height)};
        chain.blocks[Hash(height)] = test::FakeChain::Block{.height = height, .time = 1'700'000'000, .locator = locator};
        return block;
    }

    // MakeBlock fills in no header, so the wallet learns hash and height from `info` alone. `info`
    // points at `prev` and `block`, which therefore have to outlive the call.
    void Connect(const CBlock& block, int height)
    {
        const uint256 hash = Hash(height);
        const uint256 prev = Hash(height - 1);
        interfaces::BlockInfo info{hash};
        info.prev_hash = &prev;
        info.height = height;
        info.data = &block;
        info.chain_time_max = 1'700'000'000;
        w->blockConnected(ChainstateRole::NORMAL, info);
    }

    // Members are destroyed in reverse order: the wallet goes before the chain it points to and
    // before the directory that holds its file.
    ShmDir dir;
    test::FakeChain chain;
    std::unique_ptr<wallet::CWallet> w;
    std::vector<CScript> mine;
    uint64_t m_outpoints{1'000'000};
};

/** Heights that are not multiples of 144, where nothing forces a best-block write. */
int NextHeight(int& height)
{
    // From 1007 the step reaches 1008, which is 7 * 144, and so moves on to 1009.
    if (++height % 144 == 0) ++height;
    return height;
}

void BlockConnected200Unrelated(benchmark::State& state)
{
    BenchWallet b{"notify_unrelated", "/dev/shm"};
    int height = 1000;
    std::vector<CBlock> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(b.MakeBlock(NextHeight(height), /*paying_wallet=*/false));
    size_t n = 0;
    // The 64 prepared blocks took heights 1001 to 1065 without 1008. The timed loop starts over at
    // 1001 and, from its 65th round, connects the same blocks again under new heights, which works
    // because the wallet stores nothing from them.
    height = 1000;
    for (auto _ : state) {
        b.Connect(blocks[n++ % blocks.size()], NextHeight(height));
    }
    if (!WITH_LOCK(b.w->m_wallet_mutex, return b.w->mapWallet.empty())) state.SkipWithError("stored a foreign transaction");
}

void BlockConnected200Mine(benchmark::State& state, const char* base)
{
    BenchWallet b{"notify_mine", base};
    int height = 1000;
    for (auto _ : state) {
        // Each round needs a block of new payments, since repeated ones would already be in the
        // wallet; building it stays outside the timing.
        state.PauseTiming();
        const int h = NextHeight(height);
        const CBlock block = b.MakeBlock(h, /*paying_wallet=*/true);
        state.ResumeTiming();
        b.Connect(block, h);
    }
    const size_t stored = WITH_LOCK(b.w->m_wallet_mutex, return b.w->mapWallet.size());
    // The coinbase pays no wallet address, so 30 rounds of 200 payments must leave exactly 6,000
    // entries.
    if (stored != BLOCK_TXS * state.iterations()) state.SkipWithError("not every payment was stored");
}

void AddToWalletNew(benchmark::State& state)
{
    BenchWallet b{"store_new", "/dev/shm"};
    // Payments to the wallet from outpoints nobody else spends.
    std::vector<CTransactionRef> txs;
    // One transaction is used up per iteration, so the list must hold at least max_iterations of
    // them. Reusing height 1001 does no harm: only the transactions are kept, without the
    // coinbase.
    while (txs.size() < static_cast<size_t>(state.max_iterations)) {
        const CBlock block = b.MakeBlock(1001, /*paying_wallet=*/true);
        txs.insert(txs.end(), block.vtx.begin() + 1, block.vtx.end());
    }
    LOCK(b.w->m_wallet_mutex);
    // The timed loop sits inside the callback, so opening and finishing the database transaction
    // stay out of the figure.
    b.w->RunInSharedTxn("bench", [&] {
        size_t i = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(b.w->AddToWallet(txs[i++], wallet::TxStateInMempool{}, nullptr, false));
        }
    });
}

} // namespace

BENCHMARK(BlockConnected200Unrelated)->Name("WalletNotify/BlockConnected200Unrelated")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BlockConnected200Mine, shm, "/dev/shm")
    ->Name("WalletNotify/BlockConnected200Mine")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(30));
BENCHMARK_CAPTURE(BlockConnected200Mine, disk, "/tmp")
    ->Name("WalletNotify/BlockConnected200Mine/disk")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(10));
BENCHMARK(AddToWalletNew)
    ->Name("WalletStore/AddToWalletNew")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(bench::Iterations(20000));

// A wallet's rescans beside the floor of finding and reading the same blocks through the chain
// interface. The wallet has six default descriptors topped up to 1,000. Two stored chains: 5,000
// blocks of 200 small transactions in which one output in 100 pays the wallet (the difference
// is the wallet's work per transaction), and 200 full blocks of ML-DSA-44 spends (about 0.6 MB
// each) in which one block in 100 pays the wallet, scanned slowly and with a basic block filter
// index (the difference is the wallet's work per byte, and what the filters save).

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/stored_chain.h>
#include <bench/wallet_bench_util.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <kernel/chainparams_select.h>
#include <script/addresstype.h>
#include <script/key.h>
#include <script/mldsa_spend.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/scan.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

const int CHAIN_BLOCKS{bench::Scaled(5000, 30)};
const int TXS_PER_BLOCK{bench::Scaled(200, 10)};
const int FULL_BLOCKS{bench::Scaled(200, 60)};
// 160 spends of one ML-DSA-44 witness item each fill a block to about 0.6 MB.
const int FULL_TXS_PER_BLOCK{bench::Scaled(160, 4)};
const int KEYPOOL{bench::Scaled(1000, 10)};

CExtKey MasterKey()
{
    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{0x5a});
    master.SetMasterSeed(seed);
    return master;
}

/** A descriptor wallet of the fixed master key with the tip (if any) as its last block. */
std::unique_ptr<wallet::CWallet> MakeWallet(interfaces::Chain* chain, const fs::path& file)
{
    wallet::DatabaseOptions options;
    options.must_create = true;
    options.unsafe_sync = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::CreateSQLiteDatabase(file, options, status, error);
    if (!db) std::abort();
    auto w = std::make_unique<wallet::CWallet>(chain, "bench", std::move(db));
    w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    w->m_keypool_size = KEYPOOL;
    LOCK(w->m_wallet_mutex);
    wallet::WalletBatch batch{w->GetDatabase()};
    w->SetupDefaultDescriptorScriptPubKeyMans(batch, MasterKey());
    if (chain) {
        const int tip = *chain->getTipHeight();
        w->SetLastBlockProcessedInMem(tip, chain->getBlockHash(tip));
    }
    return w;
}

/** A stored chain whose outputs pay the wallet where `pays_wallet(height, i)` says so. */
struct RescanChain {
    using PaysWallet = std::function<bool(int height, int i)>;

    RescanChain(int blocks, int txs_per_block, PaysWallet pays_wallet,
                std::vector<std::vector<unsigned char>> witness = bench::P2wpkhWitnessShape())
        : blocks{blocks}
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        {
            auto probe = MakeWallet(nullptr, dir.path() / "probe");
            LOCK(probe->m_wallet_mutex);
            // The receiving addresses in the order the wallet hands them out. Iterating the
            // manager's script set instead would follow its per-process hash salt, so which
            // index a payment used, and how far the scan must top up, would change every run.
            for (const OutputType type : {OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32}) {
                wallet::ScriptPubKeyMan* spkm = probe->ActiveKeyManager(type, false);
                for (int index = 0; index < KEYPOOL; ++index) {
                    const auto dest = spkm->GetNewDestination(type);
                    if (!dest) std::abort();
                    wallet_scripts.push_back(ScriptForDestination(*dest));
                }
            }
        }
        stored = std::make_unique<bench::StoredChain>(
            blocks, txs_per_block,
            [this, txs_per_block, pays_wallet](int height, int i) {
                if (i < txs_per_block && pays_wallet(height, i)) {
                    return wallet_scripts[(height * 2 + i / 100) % wallet_scripts.size()];
                }
                return bench::ScriptFor(height, i);
            },
            std::move(witness));
        chain = interfaces::MakeChainInterface(stored->Node());
    }

    const int blocks;
    ShmDir dir{"wallet_rescan"};
    /** Wallet files made so far in `dir`: each rescan gets a new one. */
    int wallets{0};
    std::vector<CScript> wallet_scripts;
    std::unique_ptr<bench::StoredChain> stored;
    std::unique_ptr<interfaces::Chain> chain;
};

RescanChain& Chain()
{
    static RescanChain chain{CHAIN_BLOCKS, TXS_PER_BLOCK, [](int, int i) { return i % 100 == 0; }};
    return chain;
}

RescanChain& FullChain()
{
    static RescanChain chain{FULL_BLOCKS, FULL_TXS_PER_BLOCK, [](int height, int i) { return height % 100 == 50 && i == 0; },
                             {std::vector<unsigned char>(MLDSA44_WITNESS_ITEM_BYTES, 0x44)}};
    return chain;
}

/** Finds and reads every block of the chain through the chain interface. */
void BareRead(benchmark::State& state, RescanChain& rescan)
{
    interfaces::Chain& chain = *rescan.chain;
    for (auto _ : state) {
        uint256 hash = chain.getBlockHash(0);
        int blocks = 0;
        while (true) {
            CBlock block;
            uint256 next_hash;
            interfaces::FoundBlock next;
            next.hash(next_hash);
            if (!chain.findBlock(hash, interfaces::FoundBlock{}.data(block).nextBlock(next))) std::abort();
            benchmark::DoNotOptimize(block.vtx.data());
            ++blocks;
            if (!next.found) break;
            hash = next_hash;
        }
        if (blocks != rescan.blocks + 1) std::abort();
    }
}

/** A full rescan from the genesis block by a new wallet whose last block is the tip. */
void Rescan(benchmark::State& state, RescanChain& rescan)
{
    size_t stored{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto w = MakeWallet(rescan.chain.get(), rescan.dir.path() / ("w" + std::to_string(rescan.wallets++)));
        wallet::WalletRescanReserver reserver{*w};
        if (!reserver.reserve()) std::abort();
        state.ResumeTiming();
        const auto result = w->ScanForWalletTransactions(rescan.chain->getBlockHash(0), 0, std::nullopt, reserver,
                                                         /*update=*/true, /*save_progress=*/false);
        if (result.status != wallet::CWallet::ScanResult::SUCCESS) std::abort();
        state.PauseTiming();
        stored = WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.size());
        w.reset();
        state.ResumeTiming();
    }
    state.counters["wallet_transactions"] = static_cast<double>(stored);
}

void BareRead5000(benchmark::State& state) { BareRead(state, Chain()); }
void Slow5000(benchmark::State& state) { Rescan(state, Chain()); }
void BareRead200Full(benchmark::State& state) { BareRead(state, FullChain()); }
void Slow200Full(benchmark::State& state) { Rescan(state, FullChain()); }

void Filter200Full(benchmark::State& state)
{
    RescanChain& rescan = FullChain();
    // The index lives only for this benchmark: with it the slow ones would take the fast road.
    node::NodeContext& node = rescan.stored->Node();
    if (!InitBlockFilterIndex([&node] { return interfaces::MakeChainInterface(node); }, BlockFilterType::BASIC,
                              1 << 20, /*f_memory=*/false, /*f_wipe=*/true)) {
        std::abort();
    }
    BlockFilterIndex& index = *GetBlockFilterIndex(BlockFilterType::BASIC);
    if (!index.Init() || !index.StartBackgroundSync()) std::abort();
    while (!index.BlockUntilSyncedToCurrentChain()) std::this_thread::sleep_for(std::chrono::milliseconds{1});
    Rescan(state, rescan);
    index.Interrupt();
    index.Stop();
    ClearBlockFilterIndexes();
}

} // namespace

BENCHMARK(BareRead5000)
    ->Name("WalletRescan/BareRead5000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Iterations(2));
BENCHMARK(Slow5000)
    ->Name("WalletRescan/Slow5000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Iterations(2));
BENCHMARK(BareRead200Full)
    ->Name("WalletRescan/BareRead200Full")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Iterations(3));
BENCHMARK(Slow200Full)
    ->Name("WalletRescan/Slow200Full")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Iterations(3));
BENCHMARK(Filter200Full)
    ->Name("WalletRescan/Filter200Full")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Iterations(3));

// A wallet's slow rescan of a stored chain of 5,000 blocks of 200 transactions in which one
// output in 100 pays the wallet (six default descriptors topped up to 1,000), beside the floor of
// finding and reading the same blocks through the chain interface. The difference is the
// wallet's work per transaction.

#include <bench/ecc.h>
#include <bench/stored_chain.h>
#include <bench/wallet_bench_util.h>
#include <interfaces/chain.h>
#include <kernel/chainparams_select.h>
#include <script/key.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/scan.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int CHAIN_BLOCKS{5000};
constexpr int TXS_PER_BLOCK{200};
constexpr int KEYPOOL{1000};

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

/** The chain, with the wallet's receive scripts in one output in 100. */
struct RescanChain {
    RescanChain()
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        {
            auto probe = MakeWallet(nullptr, dir.path() / "probe");
            LOCK(probe->m_wallet_mutex);
            for (const OutputType type : {OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32}) {
                for (const CScript& script : probe->ActiveKeyManager(type, false)->ScriptPubKeySet()) {
                    wallet_scripts.push_back(script);
                }
            }
        }
        stored = std::make_unique<bench::StoredChain>(CHAIN_BLOCKS, TXS_PER_BLOCK, [this](int height, int i) {
            if (i < TXS_PER_BLOCK && i % 100 == 0) return wallet_scripts[(height * 2 + i / 100) % wallet_scripts.size()];
            return bench::ScriptFor(height, i);
        });
        chain = interfaces::MakeChainInterface(stored->Node());
    }

    ShmDir dir{"wallet_rescan"};
    std::vector<CScript> wallet_scripts;
    std::unique_ptr<bench::StoredChain> stored;
    std::unique_ptr<interfaces::Chain> chain;
};

RescanChain& Chain()
{
    static RescanChain chain;
    return chain;
}

void BareRead5000(benchmark::State& state)
{
    interfaces::Chain& chain = *Chain().chain;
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
        if (blocks != CHAIN_BLOCKS + 1) std::abort();
    }
}

void Slow5000(benchmark::State& state)
{
    RescanChain& rescan = Chain();
    int n{0};
    size_t stored{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto w = MakeWallet(rescan.chain.get(), rescan.dir.path() / ("w" + std::to_string(n++)));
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

} // namespace

BENCHMARK(BareRead5000)->Name("WalletRescan/BareRead5000")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(Slow5000)->Name("WalletRescan/Slow5000")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

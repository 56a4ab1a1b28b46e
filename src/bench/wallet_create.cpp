// Creating a new wallet from an empty database: the whole of wallet creation (load, first run with
// the six default descriptors, options, a key pool of 1,000 per descriptor, birth time), beside
// the floor of the same BIP 32 derivations and ML-DSA key generations done without a wallet.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <script/descriptor_impl.h>
#include <script/key.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>
#include <util/random.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int KEYPOOL{1000};

std::unique_ptr<wallet::WalletDatabase> NewDatabase(const fs::path& file)
{
    wallet::DatabaseOptions options;
    options.must_create = true;
    options.unsafe_sync = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::CreateSQLiteDatabase(file, options, status, error);
    if (!db) std::abort();
    return db;
}

void CreateDefault(benchmark::State& state)
{
    EnsureBenchEccStarted();
    ChooseChainParams(ChainType::REGTEST);
    ShmDir dir{"wallet_create_default"};
    ArgsManager args;
    wallet::WalletContext context;
    context.args = &args;
    int n{0};
    std::shared_ptr<wallet::CWallet> w;
    const uint64_t keygens_before = descriptor_internal::MlDsaKeyGenerationCount();
    for (auto _ : state) {
        state.PauseTiming();
        w.reset();
        auto db = NewDatabase(dir.path() / ("w" + std::to_string(n++)));
        state.ResumeTiming();
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        w = wallet::CWallet::Create(context, "bench", std::move(db), wallet::WALLET_FLAG_DESCRIPTORS, error, warnings);
        if (!w) std::abort();
    }
    state.counters["keygens_per_iteration"] = static_cast<double>(descriptor_internal::MlDsaKeyGenerationCount() -
                                                                  keygens_before) /
                                              static_cast<double>(state.iterations());
}

void KeygenFloor(benchmark::State& state)
{
    EnsureBenchEccStarted();
    ChooseChainParams(ChainType::REGTEST);
    const uint64_t keygens_before = descriptor_internal::MlDsaKeyGenerationCount();
    for (auto _ : state) {
        std::vector<std::byte> seed(32);
        FillStrongRandomBytes(seed);
        CExtKey master;
        master.SetMasterSeed(seed);
        FlatSigningProvider keys;
        keys.key_by_id[master.key.GetPubKey().GetID()] = master.key;
        keys.mldsa_extra_data.assign(master.key.begin(), master.key.end());
        for (const bool internal : {false, true}) {
            for (const OutputType type : {OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32}) {
                const wallet::WalletDescriptor desc =
                    wallet::GenerateWalletDescriptor(master.ToExtPubKey(), type, internal);
                // As a top-up derives: from the cached parent keys where it can, else from the
                // secret, keeping what that derivation caches. A new ML-DSA position has no
                // cached program, so it goes to the secret straight away.
                const bool mldsa = type != OutputType::BECH32;
                DescriptorCache cache;
                for (int i = 0; i < KEYPOOL; ++i) {
                    std::vector<CScript> scripts;
                    FlatSigningProvider out;
                    if (mldsa || !desc.descriptor->ExpandFromCache(i, cache, scripts, out)) {
                        scripts.clear();
                        out = FlatSigningProvider{};
                        DescriptorCache scratch;
                        if (!desc.descriptor->Expand(i, keys, scripts, out, &scratch)) std::abort();
                        cache.MergeAndDiff(scratch);
                    }
                    benchmark::DoNotOptimize(scripts.data());
                }
            }
        }
    }
    state.counters["keygens_per_iteration"] = static_cast<double>(descriptor_internal::MlDsaKeyGenerationCount() -
                                                                  keygens_before) /
                                              static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK(CreateDefault)->Name("WalletCreate/Default")->Unit(benchmark::kMillisecond)->Iterations(bench::Iterations(3));
BENCHMARK(KeygenFloor)
    ->Name("WalletCreate/KeygenFloor")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));

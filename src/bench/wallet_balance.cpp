// What the interface's balance polling and the address commands cost on a large wallet: the
// balance tally with warm and with cleared amount caches, address balances and groupings over
// 100,000 transactions, and the spent question for one outpoint.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <kernel/chainparams_select.h>
#include <script/key.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/receive.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Builds one wallet of 100,000 transactions in a scratch directory and times balance, address and
// spent-output queries against it. Each benchmark fetches the wallet through Shared() before its
// loop, so building it stays out of the figures. The wallet and its amount caches outlive a single
// benchmark, so the two tallies set up the cache state they need: one fills the caches before its
// loop, the other clears them before each round.
constexpr int TX_COUNT{100'000};
constexpr int TIP_HEIGHT{200'000};

uint256 TipHash()
{
    uint256 hash;
    *hash.begin() = 1;
    return hash;
}

/** A descriptor wallet with one bech32 receive manager of 1,000 addresses and 100,000 confirmed
 *  transactions: each pays one of those addresses and a foreign one, and every second one also
 *  spends the owned output of the one before (so spends, debits and groupings have work). */
class LargeWallet
{
public:
    LargeWallet() : m_dir{"wallet_balance"}
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        wallet::DatabaseOptions options;
        options.must_create = true;
        options.unsafe_sync = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::CreateSQLiteDatabase(m_dir.path() / "w", options, status, error);
        if (!db) std::abort();
        w = std::make_unique<wallet::CWallet>(nullptr, "bench", std::move(db));
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        // Must be set before the key manager is set up below, because the pool size decides how
        // many addresses it derives, and those addresses become `owned`.
        w->m_keypool_size = 1000;

        LOCK(w->m_wallet_mutex);
        CExtKey master;
        const std::byte seed[32]{std::byte{42}};
        master.SetMasterSeed(seed);
        {
            wallet::WalletBatch batch(w->GetDatabase());
            w->SetupDescriptorScriptPubKeyMan(batch, master, OutputType::BECH32, /*internal=*/false);
        }
        const wallet::ScriptSet owned_set = w->ActiveKeyManager(OutputType::BECH32, false)->ScriptPubKeySet();
        // Copied from the set into a vector so the loop can pick a script by position.
        const std::vector<CScript> owned(owned_set.begin(), owned_set.end());
        w->SetLastBlockProcessedInMem(TIP_HEIGHT, TipHash());

        CTransactionRef prev;
        for (int i = 0; i < TX_COUNT; ++i) {
            CMutableTransaction mtx;
            const uint64_t mix = SplitMix(i);
            // Transactions come in pairs: 1 spends output 1 of 0, 3 spends output 1 of 2, and so
            // on. An even one starts a new pair from a foreign outpoint, so half of the owned
            // outputs end up spent and half unspent.
            if (prev && i % 2 == 1) {
                mtx.vin.emplace_back(COutPoint{prev->GetHash(), 1});
            } else {
                // SplitMix maps different inputs to different values, so no two even transactions
                // spend the same foreign outpoint.
                uint256 foreign;
                *reinterpret_cast<uint64_t*>(foreign.begin()) = mix;
                mtx.vin.emplace_back(COutPoint{Txid::FromUint256(foreign), 0});
            }
            CScript foreign_script = CScript{} << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(mix));
            mtx.vout.emplace_back(1'000 + static_cast<CAmount>(mix % 1000), foreign_script);
            mtx.vout.emplace_back(50'000 + static_cast<CAmount>(mix % 5000), owned[mix % owned.size()]);
            prev = MakeTransactionRef(std::move(mtx));
            // Spreads the heights evenly below the tip: i = 0 gives 1 and i = 99,999 gives
            // 199,998. The product reaches about 2 * 10^10, which is why it is computed in 64
            // bits.
            const int height = static_cast<int>(1 + int64_t{i} * (TIP_HEIGHT - 1) / TX_COUNT);
            auto [it, inserted] = w->mapWallet.emplace(
                prev->GetHash().ToUint256(), wallet::CWalletTx{prev, wallet::TxStateConfirmed{TipHash(), height, 0}});
            it->second.nOrderPos = w->m_order_pos_next++;
            // This index holds a pointer to the entry inside mapWallet, not to a temporary, so the
            // entry must be in the map first and stay there.
            w->m_tx_ordered.emplace(it->second.nOrderPos, &it->second);
            w->LinkSpends(it->second);
            w->AddTxSpends(it->second);
            // Overwritten by each odd transaction, so it ends as output 1 of transaction 99,998,
            // which transaction 99,999 spends.
            if (i % 2 == 1) m_spent = COutPoint{it->second.tx->vin[0].prevout};
        }
    }

    std::unique_ptr<wallet::CWallet> w;
    COutPoint m_spent;

private:
    ShmDir m_dir;
};

LargeWallet& Shared()
{
    // Constructed by the first benchmark that asks and reused by the later ones. A change made to
    // the wallet in one benchmark is therefore visible to the next.
    static LargeWallet wallet;
    return wallet;
}

void TallyWarm(benchmark::State& state)
{
    wallet::CWallet& w = *Shared().w;
    benchmark::DoNotOptimize(wallet::TallyBalance(w));
    for (auto _ : state) benchmark::DoNotOptimize(wallet::TallyBalance(w));
}

void TallyCold(benchmark::State& state)
{
    wallet::CWallet& w = *Shared().w;
    for (auto _ : state) {
        state.PauseTiming();
        // Clearing is done with the clock stopped, so the figure holds only the tally that has to
        // work out the amounts again.
        w.InvalidateTxCaches();
        state.ResumeTiming();
        benchmark::DoNotOptimize(wallet::TallyBalance(w));
    }
}

void AddressGroupings(benchmark::State& state)
{
    wallet::CWallet& w = *Shared().w;
    for (auto _ : state) {
        // Taken anew in each round, so locking is part of this figure.
        LOCK(w.m_wallet_mutex);
        benchmark::DoNotOptimize(wallet::GetAddressGroupings(w));
    }
}

void AddressBalances(benchmark::State& state)
{
    wallet::CWallet& w = *Shared().w;
    for (auto _ : state) benchmark::DoNotOptimize(wallet::GetAddressBalances(w));
}

void IsOutputSpent(benchmark::State& state)
{
    LargeWallet& large = Shared();
    // Held across the whole loop: a lookup timed in nanoseconds would otherwise be blurred by the
    // cost of locking.
    LOCK(large.w->m_wallet_mutex);
    for (auto _ : state) benchmark::DoNotOptimize(large.w->IsOutputSpent(large.m_spent));
}

} // namespace

BENCHMARK(TallyWarm)->Name("WalletBalance/Tally/100k_tx_warm")->Unit(benchmark::kMillisecond);
// The fixed count keeps the library from repeating the slow rounds, and their untimed clearing,
// until its minimum time is reached.
BENCHMARK(TallyCold)
    ->Name("WalletBalance/Tally/100k_tx_cold")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));
BENCHMARK(AddressGroupings)
    ->Name("WalletBalance/AddressGroupings/100k_tx")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));
BENCHMARK(AddressBalances)
    ->Name("WalletBalance/AddressBalances/100k_tx")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));
BENCHMARK(IsOutputSpent)->Name("WalletOwnership/IsOutputSpent")->Unit(benchmark::kNanosecond);

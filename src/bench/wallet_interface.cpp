// What the window's calls into a wallet cost, measured through interfaces::Wallet on descriptor
// wallets of confirmed payments: the balance poll and the status poll of one transaction on a
// 10,000-transaction wallet, a full history refresh of 100,000 records, one address-usage search
// over those 100,000 transactions, and the coin-control listing of 10,000 unspent coins.

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/wallet_bench_util.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams_select.h>
#include <script/key.h>
#include <script/key_io.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int TIP_HEIGHT{200'000};

// A fixed hash that differs from the all-zero one, used both for the chain's block and for the
// wallet's last processed block, which must agree.
uint256 TipHash()
{
    uint256 hash;
    *hash.begin() = 1;
    return hash;
}

/**
 * A descriptor wallet with one bech32 receive manager of 1,000 addresses and `tx_count`
 * confirmed transactions, each paying one of those addresses and a foreign one from a foreign
 * outpoint, so that every owned output is an unspent coin. The chain knows the tip's time.
 */
class InterfaceWallet
{
public:
    InterfaceWallet(const char* tag, int tx_count) : m_dir{tag}
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        // The only block the chain knows. It must be there before the wallet is told that this is
        // its tip.
        m_chain.blocks[TipHash()] = test::FakeChain::Block{.height = TIP_HEIGHT, .time = 1'700'000'000, .locator = {}};
        wallet::DatabaseOptions options;
        options.must_create = true;
        options.unsafe_sync = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::CreateSQLiteDatabase(m_dir.path() / "w", options, status, error);
        if (!db) std::abort();
        m_wallet = std::make_shared<wallet::CWallet>(&m_chain, "bench", std::move(db));
        m_wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        // Set before the descriptor manager is made, so that the manager's range comes to the
        // 1,000 addresses the transactions pay to.
        m_wallet->m_keypool_size = 1000;

        // Held to the end of the constructor, because everything below changes the wallet's state
        // directly.
        LOCK(m_wallet->m_wallet_mutex);
        CExtKey master;
        // The first byte is 43 and the rest are zero, so each run derives the same keys and
        // addresses.
        const std::byte seed[32]{std::byte{43}};
        master.SetMasterSeed(seed);
        {
            wallet::WalletBatch batch(m_wallet->GetDatabase());
            m_wallet->SetupDescriptorScriptPubKeyMan(batch, master, OutputType::BECH32, /*internal=*/false);
        }
        const wallet::ScriptSet owned_set = m_wallet->ActiveKeyManager(OutputType::BECH32, false)->ScriptPubKeySet();
        // Copied into a vector because the loop picks scripts by index.
        const std::vector<CScript> owned(owned_set.begin(), owned_set.end());
        m_wallet->SetLastBlockProcessedInMem(TIP_HEIGHT, TipHash());

        for (int i = 0; i < tx_count; ++i) {
            // One mixed value per transaction decides its input, its amounts and the address it
            // pays, so the wallet's contents are repeatable.
            const uint64_t mix = SplitMix(i);
            CMutableTransaction mtx;
            uint256 foreign;
            *reinterpret_cast<uint64_t*>(foreign.begin()) = mix;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(foreign), 0});
            // Output 0 pays a 20-byte witness program made of one repeated byte, which stands for
            // somebody else's address. It gets 1,000 to 1,999, well below the owned output.
            mtx.vout.emplace_back(1'000 + static_cast<CAmount>(mix % 1000),
                                  CScript{} << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(mix)));
            const CScript& paid = owned[mix % owned.size()];
            // Output 1 is the wallet's own and gets 50,000 to 54,999.
            mtx.vout.emplace_back(50'000 + static_cast<CAmount>(mix % 5000), paid);
            const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
            // Spreads the transactions evenly from height 1 to just below the tip: of 10,000,
            // number 5,000 lands at height 100,000 and the last at 199,980. The product needs 64
            // bits, since 99,999 × 199,999 is about 20 billion and would overflow an `int`.
            const int height = static_cast<int>(1 + int64_t{i} * (TIP_HEIGHT - 1) / tx_count);
            // Every transaction names the tip's hash as its block, whatever its height, because
            // that is the one block the chain can look up.
            auto [it, inserted] = m_wallet->mapWallet.emplace(
                tx->GetHash().ToUint256(), wallet::CWalletTx{tx, wallet::TxStateConfirmed{TipHash(), height, 0}});
            it->second.nOrderPos = m_wallet->m_order_pos_next++;
            // The ordered index stores a pointer to the entry inside `mapWallet`, so it can be
            // filled only after the insertion.
            m_wallet->m_tx_ordered.emplace(it->second.nOrderPos, &it->second);
            // The entry went into the map directly, so the records of spends and of paid
            // destinations are brought up to date by hand.
            m_wallet->LinkSpends(it->second);
            m_wallet->AddTxSpends(it->second);
            m_wallet->MarkPaidDestinations(it->second);
            // The transaction halfway through serves the status poll, and the address it pays
            // serves the usage search.
            if (i == tx_count / 2) {
                m_middle_txid = tx->GetHash().ToUint256();
                CTxDestination dest;
                ExtractDestination(paid, dest);
                m_paid_address = DestinationToAddress(dest);
            }
        }
        // The interface is made last, over a wallet that is already complete.
        m_interface = wallet::MakeWalletInterface(m_context, m_wallet);
    }

    interfaces::Wallet& Interface() { return *m_interface; }
    uint256 m_middle_txid;
    /** An owned address that about one transaction in a thousand pays. */
    std::string m_paid_address;

private:
    // Members are destroyed in reverse order: the interface and the wallet go first, then the
    // context and the chain, and the directory with the database files last.
    ShmDir m_dir;
    test::FakeChain m_chain;
    wallet::WalletContext m_context;
    std::shared_ptr<wallet::CWallet> m_wallet;
    std::unique_ptr<interfaces::Wallet> m_interface;
};

// Built on the first call and then shared by the benchmarks that use it, so a run that selects
// none of them doesn't pay for it. Callers fetch it before their timed loop, which keeps the
// construction out of the figures.
InterfaceWallet& Small()
{
    static InterfaceWallet wallet{"wallet_interface_10k", 10'000};
    return wallet;
}

// As `Small`, with ten times the transactions; the history and address searches share it.
InterfaceWallet& Large()
{
    static InterfaceWallet wallet{"wallet_interface_100k", 100'000};
    return wallet;
}

void TryComputeBalances(benchmark::State& state)
{
    interfaces::Wallet& w = Small().Interface();
    interfaces::WalletBalances balances;
    uint256 block_hash;
    for (auto _ : state) {
        // A poll that returns false has produced no result, so it ends the run and is not counted
        // as a fast one.
        if (!w.tryComputeBalances(balances, block_hash)) std::abort();
        benchmark::DoNotOptimize(balances);
    }
}

void TryGetTxStatus(benchmark::State& state)
{
    InterfaceWallet& small = Small();
    interfaces::Wallet& w = small.Interface();
    interfaces::WalletTxStatus status;
    int blocks{0};
    int64_t block_time{0};
    for (auto _ : state) {
        if (!w.tryGetTxStatus(small.m_middle_txid, status, blocks, block_time)) std::abort();
        benchmark::DoNotOptimize(status);
    }
}

void ListTransactionRecords(benchmark::State& state)
{
    interfaces::Wallet& w = Large().Interface();
    for (auto _ : state) {
        auto records = w.listTransactionRecords();
        // One record is expected for each transaction: the inputs are foreign and just one of the
        // two outputs belongs to the wallet.
        if (records.size() != 100'000) std::abort();
        benchmark::DoNotOptimize(records);
    }
}

void FindAddressUsage(benchmark::State& state)
{
    InterfaceWallet& large = Large();
    interfaces::Wallet& w = large.Interface();
    const std::vector<std::string> addresses{large.m_paid_address};
    for (auto _ : state) {
        size_t calls{0};
        // The callback only counts, so the figure is mostly the search. With 100,000 transactions
        // over 1,000 addresses, about 100 calls are expected.
        if (!w.findAddressUsage(addresses, [&](const std::string&, const interfaces::WalletTx&, uint32_t) { ++calls; })) {
            std::abort();
        }
        benchmark::DoNotOptimize(calls);
    }
}

void ListCoinsByAddress(benchmark::State& state)
{
    interfaces::Wallet& w = Small().Interface();
    for (auto _ : state) {
        auto coins = w.listCoinsByAddress();
        // Guards against timing an empty listing; the number of coins isn't checked.
        if (coins.empty()) std::abort();
        benchmark::DoNotOptimize(coins);
    }
}

} // namespace

BENCHMARK(TryComputeBalances)->Name("WalletInterface/TryComputeBalances/10k_tx")->Unit(benchmark::kMillisecond);
BENCHMARK(TryGetTxStatus)->Name("WalletInterface/TryGetTxStatus")->Unit(benchmark::kMicrosecond);
// A small fixed count keeps the run short, as each iteration builds 100,000 records.
BENCHMARK(ListTransactionRecords)
    ->Name("WalletInterface/ListTransactionRecords/100k")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(3));
BENCHMARK(FindAddressUsage)
    ->Name("WalletInterface/FindAddressUsage/100k_tx")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));
BENCHMARK(ListCoinsByAddress)
    ->Name("WalletInterface/ListCoinsByAddress/10k_utxos")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::Iterations(5));

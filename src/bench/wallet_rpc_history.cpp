// The history commands on large wallets whose managers have derived the key pool of a wallet in
// use: listtransactions (its scan stops once the window is filled, so the 100k figure should
// stay near the 1k one; listing everything should cost the same per entry at 5k and at 50k),
// gettransaction (one map look-up), listsinceblock from the tip (a pass over every transaction)
// and listreceivedbyaddress over 10,000 labelled addresses (one pass over the transactions and
// one over the address book).

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <bench/rpc_bench_call.h>
#include <bench/wallet_bench_scripts.h>
#include <bench/wallet_bench_util.h>
#include <kernel/chainparams_select.h>
#include <rpc/request.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <wallet/addressbook.h>
#include <wallet/context.h>
#include <wallet/rpc/transactions.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds regtest wallets of confirmed receives on a fake chain and times history commands against
// them. Each wallet is filled once, in its constructor: blocks first, then scripts and labels,
// then transactions that refer to both, and last its registration in the context. A benchmark
// picks a shared wallet, builds the parameters and passes both to Run, which repeats the request
// through the wallet's Call. The wallets are function-local statics, so benchmarks naming the same
// one read the same history and its construction stays outside the timed calls.
constexpr int HISTORY_TIP{1000};
// Blocks span heights 500 to 1000, while receives use only 500 to 999, so the tip block holds
// none.
constexpr int HISTORY_BLOCKS{500};

// Writes n little-endian into the first four bytes and the tag into the fifth, leaving the rest
// zero: n = 1000 with tag 1 gives e8 03 00 00 01. Tag 1 marks block hashes and tag 2 the outputs
// that receives spend, so equal numbers in the two series never collide.
uint256 HistoryId(uint32_t n, uint8_t tag)
{
    uint256 h;
    for (int b = 0; b < 4; ++b) *(h.begin() + b) = static_cast<uint8_t>(n >> (8 * b));
    *(h.begin() + 4) = tag;
    return h;
}

/** Blocks of the active chain only; their common ancestor is the lower one. */
class HistoryChain : public test::FakeChain
{
public:
    bool commonAncestorOf(const uint256& a, const uint256& b, const interfaces::FoundBlock& ancestor,
                          const interfaces::FoundBlock& block1, const interfaces::FoundBlock& block2) override
    {
        // An unknown hash ends the query here, which also keeps the at() calls below from
        // throwing.
        if (!blocks.contains(a) || !blocks.contains(b)) return false;
        findBlock(blocks.at(a).height <= blocks.at(b).height ? a : b, ancestor);
        findBlock(a, block1);
        findBlock(b, block2);
        return true;
    }
};

/** A loaded wallet of `count` confirmed receives spread over `labels` labelled destinations of
 *  its three managers in turn, each manager derived to USED_WALLET_DERIVED positions. */
struct HistoryWallet {
    ShmDir dir;
    // The chain and the directory are declared before the context and the wallet, so they are
    // destroyed after them; the wallet is given a pointer to the one and a path in the other.
    HistoryChain chain;
    wallet::WalletContext context;
    std::shared_ptr<wallet::CWallet> wallet;
    std::string name;
    uint256 last_txid;
    // Each transaction has one output paying the wallet, so the transaction count also serves as
    // the number of entries in the per-entry figure.
    size_t entries;

    HistoryWallet(const char* tag, int count, int labels) : dir{tag}, name{tag}, entries{static_cast<size_t>(count)}
    {
        EnsureBenchEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        context.chain = &chain;
        wallet = std::shared_ptr<wallet::CWallet>{test::MakeTestWallet(dir.path() / "w", &chain, name).release()};
        wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        // The bound is inclusive, making 501 blocks, because the tip itself must be known to the
        // chain.
        for (int b = 0; b <= HISTORY_BLOCKS; ++b) {
            const int height = HISTORY_TIP - HISTORY_BLOCKS + b;
            chain.blocks[HistoryId(height, 1)] = test::FakeChain::Block{height, 1'600'000'000 + height, 0, 0, true, {}};
        }
        // Rounds up so that three kinds cover all labels: 100 labels need 34 scripts per kind, and
        // the last, l = 99, reads kinds[0][33].
        const int per_type = (labels + 2) / 3;
        const std::vector<std::vector<CScript>> kinds =
            AddThreeKindsOfScripts(*wallet, 44, per_type, USED_WALLET_DERIVED);
        std::vector<CScript> scripts;
        for (int l = 0; l < labels; ++l) scripts.push_back(kinds[l % 3][l / 3]);
        {
            LOCK(wallet->m_wallet_mutex);
            wallet->SetLastBlockProcessedInMem(HISTORY_TIP, HistoryId(HISTORY_TIP, 1));
            for (int l = 0; l < labels; ++l) {
                CTxDestination dest;
                Check(ExtractDestination(scripts[l], dest));
                // Label names repeat after 1000, so with 10,000 addresses each name is shared by
                // ten of them.
                wallet->SetAddressBookEntry(dest, "label" + std::to_string(l % 1000), wallet::AddressPurpose::RECEIVE);
            }
        }
        for (int c = 0; c < count; ++c) {
            CMutableTransaction mtx;
            // The distinct outpoint gives each transaction its own txid even when scripts repeat.
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(HistoryId(c, 2)), 0});
            mtx.vout.emplace_back(1'000'000 + c, scripts[c % labels]);
            // Heights cycle through the blocks: c = 0 gives 500, c = 499 gives 999 and c = 500
            // gives 500 again. The block hash below must come from the same height and tag as the
            // chain's entry.
            const int height = HISTORY_TIP - HISTORY_BLOCKS + c % HISTORY_BLOCKS;
            const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
            test::PutWalletTx(*wallet, tx, wallet::TxStateConfirmed{HistoryId(height, 1), height, c}, 1000 + c);
            last_txid = tx->GetHash().ToUint256();
        }
        if (!wallet::AddWallet(context, wallet)) std::abort();
    }

    UniValue Call(const RPCHelpMan& command, const UniValue& params)
    {
        JSONRPCRequest request;
        request.params = params;
        // Selects the wallet by the name it was created and registered under, so the two must stay
        // equal.
        request.uri = "/wallet/" + name;
        request.wallet_restriction = "";
        request.context = &context;
        request.method = command.m_name;
        return command.HandleRequest(request);
    }
};

HistoryWallet& Small()
{
    static HistoryWallet w{"wallet_rpc_history_1k", bench::Scaled(1'000, 40), bench::Scaled(100, 10)};
    return w;
}

HistoryWallet& Large()
{
    static HistoryWallet w{"wallet_rpc_history_100k", bench::Scaled(100'000, 200), bench::Scaled(10'000, 30)};
    return w;
}

HistoryWallet& Wallet5k()
{
    static HistoryWallet w{"wallet_rpc_history_5k", bench::Scaled(5'000, 50), bench::Scaled(1'000, 10)};
    return w;
}

HistoryWallet& Wallet50k()
{
    static HistoryWallet w{"wallet_rpc_history_50k", bench::Scaled(50'000, 100), bench::Scaled(1'000, 10)};
    return w;
}

UniValue Params(std::initializer_list<UniValue> values)
{
    // Starts as an array so that an empty list still yields positional parameters rather than
    // null.
    UniValue params{UniValue::VARR};
    for (const UniValue& v : values) params.Append(v);
    return params;
}

void Run(benchmark::State& state, HistoryWallet& w, const RPCHelpMan& command, const UniValue& params)
{
    // Capturing by reference is enough because the callers' temporary command and parameters live
    // until Run returns.
    RunRpcCalls(state, [&] { return w.Call(command, params); });
}

void ListTransactions1kCount10(benchmark::State& state)
{
    Run(state, Small(), wallet::listtransactions(), Params({"*", 10}));
}
void ListTransactions100kCount10(benchmark::State& state)
{
    Run(state, Large(), wallet::listtransactions(), Params({"*", 10}));
}
void ListTransactions100kCount1000(benchmark::State& state)
{
    Run(state, Large(), wallet::listtransactions(), Params({"*", 1000}));
}
/** Every entry of the wallet: the cost per entry must not depend on the wallet's size. */
void ListTransactionsAll(benchmark::State& state, HistoryWallet& w)
{
    const size_t entries = w.entries;
    // The count exceeds the 50,000 entries of the larger wallet using it, so the window never
    // fills and the scan reaches the end.
    Run(state, w, wallet::listtransactions(), Params({"*", 100'000}));
    state.counters["entries"] = static_cast<double>(entries);
    // Set after the run, when the iteration count is final. The inverted rate is seconds per
    // entry: 10 iterations over 5,000 entries in 0.5 s give 10 microseconds.
    state.counters["per_entry"] =
        benchmark::Counter(static_cast<double>(state.iterations() * entries), benchmark::Counter::kIsRate |
                                                                                  benchmark::Counter::kInvert);
}
void ListTransactions5kAll(benchmark::State& state) { ListTransactionsAll(state, Wallet5k()); }
void ListTransactions50kAll(benchmark::State& state) { ListTransactionsAll(state, Wallet50k()); }
void GetTransaction1k(benchmark::State& state)
{
    Run(state, Small(), wallet::gettransaction(), Params({Small().last_txid.GetHex()}));
}
void GetTransaction100k(benchmark::State& state)
{
    Run(state, Large(), wallet::gettransaction(), Params({Large().last_txid.GetHex()}));
}
void ListSinceBlock100kTip(benchmark::State& state)
{
    // Every receive lies below the named block, so the pass visits them without any falling after
    // it.
    Run(state, Large(), wallet::listsinceblock(), Params({HistoryId(HISTORY_TIP, 1).GetHex()}));
}
void ListReceivedByAddress100k(benchmark::State& state)
{
    Run(state, Large(), wallet::listreceivedbyaddress(), Params({}));
}

} // namespace

// The first benchmark to run on a wallet builds it, and it then stays in memory until exit; a
// filtered run builds only the wallets it needs.
BENCHMARK(ListTransactions1kCount10)->Name("WalletRpc/listtransactions/1k_count10")->Unit(benchmark::kMillisecond);
BENCHMARK(ListTransactions100kCount10)->Name("WalletRpc/listtransactions/100k_count10")->Unit(benchmark::kMillisecond);
BENCHMARK(ListTransactions100kCount1000)->Name("WalletRpc/listtransactions/100k_count1000")->Unit(benchmark::kMillisecond);
BENCHMARK(ListTransactions5kAll)->Name("WalletRpc/listtransactions/5k_all")->Unit(benchmark::kMillisecond);
BENCHMARK(ListTransactions50kAll)->Name("WalletRpc/listtransactions/50k_all")->Unit(benchmark::kMillisecond);
BENCHMARK(GetTransaction1k)->Name("WalletRpc/gettransaction/1k")->Unit(benchmark::kMillisecond);
BENCHMARK(GetTransaction100k)->Name("WalletRpc/gettransaction/100k")->Unit(benchmark::kMillisecond);
BENCHMARK(ListSinceBlock100kTip)->Name("WalletRpc/listsinceblock/100k_tip")->Unit(benchmark::kMillisecond);
BENCHMARK(ListReceivedByAddress100k)->Name("WalletRpc/listreceivedbyaddress/100k_10klabels")->Unit(benchmark::kMillisecond);

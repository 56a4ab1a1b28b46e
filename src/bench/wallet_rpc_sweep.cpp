// sweepprivkeys as an RPC caller meets it: two keys whose six coins lie among the million coins
// of the coin-set node (the same node and walk as ScanTxoutset/1M), swept into a descriptor
// wallet of the node's wallet loader, through the node's command table. Each call walks the
// coin database, signs, waits for the pool's acceptance to reach the wallet, and keeps a fresh
// receiving address; the pool is emptied again outside the timing, so every call finds the same
// coins unspent.

#include <bench/coin_set_node.h>
#include <bench/wallet_bench_util.h>
#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams_select.h>
#include <node/validation_signals.h>
#include <policy/policy.h>
#include <script/key_io.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/rpc/sweep.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* SWEEP_WALLET{"sweep"};

/** The node's wallet side, as start-up wires it: a chain interface over the node, the wallet
 *  loader in the node context, and one loaded descriptor wallet. */
class SweepWallet
{
public:
    explicit SweepWallet(bench_coins::CoinSetNode& node) : m_node{node}
    {
        ChooseChainParams(ChainType::REGTEST);
        g_args.ForceSetValue("-walletdir", fs::PathToString(m_dir.path()));
        // One key per descriptor: the creation's ML-DSA key generation is not what is measured.
        g_args.ForceSetValue("-keypool", "1");
        node::NodeContext& context = m_node.Context();
        context.args = &g_args;
        m_chain = interfaces::MakeChainInterface(context);
        m_loader = wallet::MakeWalletLoader(*m_chain, g_args);
        context.wallet_loader = m_loader.get();
        wallet::RegisterSweepRpcCommand(m_node.Table());
        // Made in the loader's context without a load-on-start choice: this node has no data
        // directory, so no settings file to keep one in.
        wallet::DatabaseOptions options;
        options.must_create = true;
        options.create_flags = wallet::WALLET_FLAG_DESCRIPTORS;
        options.required_format = wallet::DatabaseFormat::SQLITE;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        m_wallet = wallet::CreateWallet(*m_loader->walletContext(), SWEEP_WALLET, std::nullopt, options, status, error, warnings);
        Check(m_wallet != nullptr);
        for (int k = 0; k < bench_coins::SWEPT_KEYS; ++k) {
            m_params += (k ? ",\"" : "\"") + EncodeSecret(bench_coins::SweptKey(k)) + "\"";
        }
        m_params = "[{\"privkeys\":[" + m_params + "],\"label\":\"swept\"}]";
    }
    ~SweepWallet()
    {
        m_wallet.reset();
        m_node.Context().wallet_loader = nullptr;
        m_loader.reset();
        m_chain.reset();
        m_node.Context().args = nullptr;
        for (const char* name : {"-walletdir", "-keypool"}) g_args.ForceSetValue(name, common::SettingsValue{});
    }
    SweepWallet(const SweepWallet&) = delete;
    SweepWallet& operator=(const SweepWallet&) = delete;

    /** One sweep of both keys; the transaction id it answered. */
    std::string Sweep() { return m_node.Call("sweepprivkeys", m_params, std::string{"/wallet/"} + SWEEP_WALLET).AsString(); }

    /** Whether the pool holds `txid`, spending every swept coin into the wallet with the fee the
     *  wallet asks for its size: at least the fee of its own size, at most that of a size one
     *  byte per input larger (a signature may be a byte shorter than in the pass before). */
    bool SweptRight(const std::string& txid) const
    {
        const std::optional<uint256> id = uint256::FromHex(txid);
        if (!id) return false;
        const CTransactionRef tx = m_node.Context().mempool->get(*id);
        if (!tx || tx->vin.size() != bench_coins::SWEPT_KEYS * bench_coins::COINS_PER_SWEPT_KEY || tx->vout.size() != 1) {
            return false;
        }
        const wallet::CWallet& w = *m_wallet;
        if (!WITH_LOCK(w.m_wallet_mutex, return w.IsMineOutput(tx->vout[0]))) return false;
        const CAmount fee = bench_coins::SweptTotal() - tx->vout[0].nValue;
        const int64_t vsize = GetTransactionVirtualSize(*tx, 0, 0);
        const wallet::CCoinControl coin_control;
        return fee >= wallet::MinimumTxFee(w, static_cast<uint32_t>(vsize), coin_control, nullptr) &&
               fee <= wallet::MinimumTxFee(w, static_cast<uint32_t>(vsize + tx->vin.size()), coin_control, nullptr);
    }

    /** Takes the sweep out of the pool again and lets the wallet hear of it. */
    void Unspend(const std::string& txid)
    {
        CTxMemPool& pool = *m_node.Context().mempool;
        {
            LOCK2(::cs_main, pool.cs);
            const CTransactionRef tx = pool.get(*uint256::FromHex(txid));
            Check(tx != nullptr);
            pool.removeRecursive(*tx, MemPoolRemovalReason::EXPIRY);
            pool.RemoveUnbroadcastTx(tx->GetHash().ToUint256());
        }
        m_node.Context().validation_signals->SyncWithValidationInterfaceQueue();
    }

private:
    bench_coins::CoinSetNode& m_node;
    ShmDir m_dir{"wallet_rpc_sweep"};
    std::unique_ptr<interfaces::Chain> m_chain;
    std::unique_ptr<interfaces::WalletLoader> m_loader;
    std::shared_ptr<wallet::CWallet> m_wallet;
    std::string m_params;
};

void SweepPrivKeys(benchmark::State& state)
{
    // Made after the node, so gone before it at exit.
    static SweepWallet sweep{bench_coins::SharedCoinSetNode()};
    std::string warm;
    try {
        warm = sweep.Sweep(); // warms the database's caches, as the scan's first call does
    } catch (const UniValue& error) {
        state.SkipWithError(error.Serialize().c_str());
        return;
    }
    Check(sweep.SweptRight(warm));
    sweep.Unspend(warm);
    for (auto _ : state) {
        const std::string txid = sweep.Sweep();
        state.PauseTiming();
        Check(sweep.SweptRight(txid));
        sweep.Unspend(txid);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{bench_coins::COIN_COUNT});
}

} // namespace

BENCHMARK(SweepPrivKeys)->Name("WalletRpc/sweepprivkeys/1M_utxo")->Unit(benchmark::kMillisecond)->UseRealTime();

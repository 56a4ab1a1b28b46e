#ifndef HALMIRET_BENCH_COIN_SET_NODE_H
#define HALMIRET_BENCH_COIN_SET_NODE_H

// The node of the benchmarks that walk the whole coin set (gettxoutsetinfo, scantxoutset,
// sweepprivkeys): a regtest chain state at the genesis block over a warm in-memory coins
// database of COIN_COUNT coins, a memory pool, and the validation notifications on a scheduler
// thread, with the blockchain commands in a command table of its own. A few of the coins pay the
// version-0 witness key hashes of the fixed keys SweptKey(k), so that a sweep of those keys finds
// something among the million; every other coin pays CoinScript of its index.
//
// Built once per process on first use (SharedCoinSetNode) and removed with its scratch directory
// at exit. Not thread-safe beyond what the node's own locks give: one benchmark at a time.

#include <bench/bench_quick.h>
#include <json/univalue.h>
#include <kernel/notifications_interface.h>
#include <node/context.h>
#include <rpc/server.h>
#include <script/key.h>
#include <script/script.h>
#include <util/amount.h>
#include <util/fs.h>
#include <util/scheduler.h>
#include <util/signalinterrupt.h>

#include <cstdint>
#include <memory>
#include <string>

class CChainParams;

namespace bench_coins {

inline const uint32_t COIN_COUNT{bench::Scaled<uint32_t>(1'000'000, 20'000)};
//! The keys whose coins are among the million, and how many coins each of them has.
constexpr int SWEPT_KEYS{2};
constexpr int COINS_PER_SWEPT_KEY{3};

/** The script of coin `i` when it pays none of the swept keys: a key-hash program of 20 bytes
 *  spread from the index. Indexes from COIN_COUNT on name scripts no coin has. */
CScript CoinScript(uint32_t i);

/** Swept key `k` (0 <= k < SWEPT_KEYS), compressed, from a fixed secret. */
CKey SweptKey(int k);

/** The sum of the amounts of every coin paying a swept key. */
CAmount SweptTotal();

class CoinSetNode
{
public:
    CoinSetNode();
    ~CoinSetNode();
    CoinSetNode(const CoinSetNode&) = delete;
    CoinSetNode& operator=(const CoinSetNode&) = delete;

    node::NodeContext& Context() { return m_node; }
    CRPCCommandTable& Table() { return m_table; }

    /** Runs `method` with the JSON parameter list `params` through the table as an unrestricted
     *  caller, on the wallet path `uri` when one is given; a refusal is thrown as its JSON error
     *  object. */
    UniValue Call(const std::string& method, const std::string& params, const std::string& uri = "");

private:
    std::unique_ptr<const CChainParams> m_params;
    kernel::Notifications m_notifications;
    util::SignalInterrupt m_interrupt;
    fs::path m_dir;
    node::NodeContext m_node;
    CRPCCommandTable m_table;
};

/** The process's one node, built on first use. */
CoinSetNode& SharedCoinSetNode();

} // namespace bench_coins

#endif // HALMIRET_BENCH_COIN_SET_NODE_H

#ifndef HALMIRET_NODE_CONTEXT_H
#define HALMIRET_NODE_CONTEXT_H

// The owner of the node's components. Start-up fills the members, shutdown empties them; RPC,
// REST, the interfaces and the tests reach the components through it, and any member may be
// empty (a test builds only what it needs, a failed start-up stops half way).
//
// The members keep their declaration order on purpose: the destructor releases them in reverse,
// so the notification hub goes before the scheduler its queue runs on, and each component goes
// before what it depends on. A new member is inserted at its place in that order, never appended
// out of it. The constructor and destructor are defined above every layer whose components the
// context owns (halmiret_node_context); every layer may read the members.
//
// The struct itself has no lock; the start-up thread fills it before other threads use it, and
// each component guards its own state. The one exception is what an interrupt reaches (see
// `interrupt_mutex`): a shutdown may be requested, and the node interrupted from another thread,
// while start-up still runs.

#include <util/sync.h>
#include <util/uint256.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class AddrMan;
class ArgsManager;
class BanMan;
class BaseIndex;
class CBlockPolicyEstimator;
class CConnman;
class PeerManager;
class CScheduler;
class CTxMemPool;
class ChainstateManager;
class NetGroupManager;
class ValidationSignals;
namespace interfaces {
class Chain;
class ChainClient;
class Init;
class Mining;
class WalletLoader;
} // namespace interfaces
namespace leveldb {
class Env;
}
namespace util {
class SignalInterrupt;
}

namespace node {

class KernelNotifications;
class Warnings;

struct NodeContext {
    //! Held while start-up or shutdown sets `notifications`, `indexes` or `connman`, and by an
    //! interrupt while it reads them; nothing else is taken under it but those components' locks.
    Mutex interrupt_mutex;
    //! The executable's initialisation object (not owned), which makes the interfaces; null in
    //! a context that no executable set up.
    interfaces::Init* init{nullptr};
    //! Asks the node to shut down; true when the request was delivered. May be empty.
    std::function<bool()> shutdown_request;
    //! The process's shutdown signal (not owned).
    util::SignalInterrupt* shutdown_signal{nullptr};
    std::unique_ptr<NetGroupManager> netgroupman;
    //! After the group manager, which it refers to.
    std::unique_ptr<AddrMan> addrman;
    std::unique_ptr<BanMan> banman;
    //! Announces a pool transaction (txid, wtxid) to every peer; the peer manager installs it.
    //! Empty while there is none: broadcasting then enters the pool without announcing.
    std::function<void(const uint256& txid, const uint256& wtxid)> relay_transaction;
    //! The process-wide option store (not owned).
    ArgsManager* args{nullptr};
    //! The running indexes, in start order (not owned).
    std::vector<BaseIndex*> indexes;
    //! Test aid: the LevelDB environment of the indexes' databases (not owned); null: the default.
    leveldb::Env* index_db_env{nullptr};
    //! Test aid: the LevelDB environment of the block index and the coin database (not owned);
    //! null: the default.
    leveldb::Env* chain_db_env{nullptr};
    std::unique_ptr<CScheduler> scheduler;
    std::unique_ptr<KernelNotifications> notifications;
    std::unique_ptr<ValidationSignals> validation_signals;
    //! The process's exit status; a fatal error sets it to 1.
    std::atomic<int> exit_status{EXIT_SUCCESS};
    std::unique_ptr<node::Warnings> warnings;
    //! Before the pool, which refers to it.
    std::unique_ptr<CBlockPolicyEstimator> fee_estimator;
    std::unique_ptr<CTxMemPool> mempool;
    //! After the pool, the notifications and the notification hub, which it refers to.
    std::unique_ptr<ChainstateManager> chainman;
    //! After the chain-state manager, the pool, the address book and the ban list it refers to.
    std::unique_ptr<PeerManager> peerman;
    //! The mining interface; it reaches the components through this context and holds none.
    std::unique_ptr<interfaces::Mining> mining;
    //! The chain interface the chain clients reach the node through.
    std::unique_ptr<interfaces::Chain> chain;
    //! The chain clients (the wallet loader among them), driven by start-up and shutdown. After
    //! the chain interface and every component they use, so they go before all of them.
    std::vector<std::unique_ptr<interfaces::ChainClient>> chain_clients;
    //! The wallet loader among the chain clients (not owned); null without wallets.
    interfaces::WalletLoader* wallet_loader{nullptr};
    //! Ends an RPC call early when the node shuts down; may be empty.
    std::function<void()> rpc_interruption_point;
    //! The "initload" thread of start-up; joined by Shutdown.
    std::thread background_init_thread;
    //! Last, so it goes first: its destructor stops its threads and hands each remaining
    //! connection back to the peer manager, which must still exist.
    std::unique_ptr<CConnman> connman;

    NodeContext();
    ~NodeContext();
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;
};

} // namespace node

#endif

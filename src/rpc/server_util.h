#ifndef HALMIRET_RPC_SERVER_UTIL_H
#define HALMIRET_RPC_SERVER_UTIL_H

// Access to the node's components from an RPC handler. A handler receives the request's
// type-erased context, which normally holds a pointer to the node context; a node may run without
// some components, and a request may arrive without a node at all. These accessors turn a missing
// piece into a JSON-RPC error object (thrown as a UniValue) that the handler simply lets escape,
// so no handler ever touches a null component.
//
// They only read pointers that start-up sets and shutdown clears; no lock, no change, any thread.

#include <any>

class ArgsManager;
class CBlockPolicyEstimator;
class CTxMemPool;
class ChainstateManager;
class PeerManager;
namespace interfaces {
class Mining;
}
namespace node {
struct NodeContext;
}

/** The node context the request's context points at; -32603 "Node context not found" when it
 *  holds anything but a non-null node::NodeContext pointer. */
node::NodeContext& EnsureAnyNodeContext(const std::any& context);

/** The node's option store; -32603 "Node args not found" when it has none. */
ArgsManager& EnsureArgsman(const node::NodeContext& node);
ArgsManager& EnsureAnyArgsman(const std::any& context);

/** The chain-state manager; -32603 "Node chainman not found" when the node has none. */
ChainstateManager& EnsureChainman(const node::NodeContext& node);
ChainstateManager& EnsureAnyChainman(const std::any& context);

/** The memory pool; -33 "Mempool disabled or instance not found" when the node has none. */
CTxMemPool& EnsureMempool(const node::NodeContext& node);
CTxMemPool& EnsureAnyMempool(const std::any& context);

/** The fee estimator; -32603 "Fee estimation disabled" when the node has none. */
CBlockPolicyEstimator& EnsureFeeEstimator(const node::NodeContext& node);
CBlockPolicyEstimator& EnsureAnyFeeEstimator(const std::any& context);

/** The mining interface; -32603 "Node miner not found" when the node has none. */
interfaces::Mining& EnsureMining(const node::NodeContext& node);

/** The peer manager; -31 "Error: Peer-to-peer functionality missing or disabled" when the node has none. */
PeerManager& EnsurePeerman(const node::NodeContext& node);

#endif // HALMIRET_RPC_SERVER_UTIL_H

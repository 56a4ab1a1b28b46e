#include <rpc/server_util.h>

#include <interfaces/mining.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/request.h>

node::NodeContext& EnsureAnyNodeContext(const std::any& context)
{
    // The exact pointer type only: a context of any other type is as good as none.
    const auto* node = std::any_cast<node::NodeContext*>(&context);
    if (!node || !*node) throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Node context not found");
    return **node;
}

ArgsManager& EnsureArgsman(const node::NodeContext& node)
{
    if (!node.args) throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Node args not found");
    return *node.args;
}

ArgsManager& EnsureAnyArgsman(const std::any& context)
{
    return EnsureArgsman(EnsureAnyNodeContext(context));
}

ChainstateManager& EnsureChainman(const node::NodeContext& node)
{
    if (!node.chainman) throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Node chainman not found");
    return *node.chainman;
}

ChainstateManager& EnsureAnyChainman(const std::any& context)
{
    return EnsureChainman(EnsureAnyNodeContext(context));
}

CTxMemPool& EnsureMempool(const node::NodeContext& node)
{
    if (!node.mempool) throw MakeRpcErrorObject(RPC_MEMPOOL_DISABLED, "Mempool disabled or instance not found");
    return *node.mempool;
}

CTxMemPool& EnsureAnyMempool(const std::any& context)
{
    return EnsureMempool(EnsureAnyNodeContext(context));
}

CBlockPolicyEstimator& EnsureFeeEstimator(const node::NodeContext& node)
{
    if (!node.fee_estimator) throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Fee estimation disabled");
    return *node.fee_estimator;
}

CBlockPolicyEstimator& EnsureAnyFeeEstimator(const std::any& context)
{
    return EnsureFeeEstimator(EnsureAnyNodeContext(context));
}

interfaces::Mining& EnsureMining(const node::NodeContext& node)
{
    if (!node.mining) throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Node miner not found");
    return *node.mining;
}

PeerManager& EnsurePeerman(const node::NodeContext& node)
{
    if (!node.peerman) throw MakeRpcErrorObject(RPC_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
    return *node.peerman;
}

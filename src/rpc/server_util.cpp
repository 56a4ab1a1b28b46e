#include <rpc/server_util.h>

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

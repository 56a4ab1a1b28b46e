#ifndef HALMIRET_RPC_NET_H
#define HALMIRET_RPC_NET_H

// The node's network components as RPC handlers reach them: each accessor throws the JSON error
// of a node running without that component (−31 for the network, −20 for the ban list).

#include <any>

class AddrMan;
class BanMan;
class CConnman;
namespace node {
struct NodeContext;
}

CConnman& EnsureConnman(const node::NodeContext& node);
BanMan& EnsureBanman(const node::NodeContext& node);
AddrMan& EnsureAddrman(const node::NodeContext& node);
CConnman& EnsureAnyConnman(const std::any& context);
BanMan& EnsureAnyBanman(const std::any& context);
AddrMan& EnsureAnyAddrman(const std::any& context);

#endif // HALMIRET_RPC_NET_H

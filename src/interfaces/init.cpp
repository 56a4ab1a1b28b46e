/*
 * Defines the do-nothing base of Init; the interface headers are included because a unique_ptr can
 * only be destroyed where its type is complete, while ipc() returns a raw pointer and needs none.
 */
#include <interfaces/init.h>

#include <interfaces/chain.h>
#include <interfaces/echo.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>

namespace interfaces {

Init::~Init() = default;
std::unique_ptr<Node> Init::makeNode() { return nullptr; }
std::unique_ptr<Chain> Init::makeChain() { return nullptr; }
std::unique_ptr<Mining> Init::makeMining() { return nullptr; }
std::unique_ptr<WalletLoader> Init::makeWalletLoader(Chain&) { return nullptr; }
std::unique_ptr<Echo> Init::makeEcho() { return nullptr; }
Ipc* Init::ipc() { return nullptr; }
bool Init::canListenIpc() { return false; }

} // namespace interfaces

// The wallet's command table: one fixed list, registered entry by entry by the wallet loader.

#include <interfaces/wallet.h>
#include <rpc/server.h>

namespace wallet {

std::span<const CRPCCommand> GetWalletRPCCommands()
{
    return {};
}

} // namespace wallet

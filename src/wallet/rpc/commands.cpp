// The wallet's command table: one fixed list, registered entry by entry by the wallet loader.

#include <interfaces/wallet.h>
#include <rpc/server.h>
#include <wallet/rpc/addresses.h>

namespace wallet {

std::span<const CRPCCommand> GetWalletRPCCommands()
{
    static const CRPCCommand commands[]{
        {"wallet", &addmultisigaddress},
        {"wallet", &getaddressesbylabel},
        {"wallet", &getaddressinfo},
        {"wallet", &getnewaddress},
        {"wallet", &getrawchangeaddress},
        {"wallet", &keypoolrefill},
        {"wallet", &listaddressgroupings},
        {"wallet", &listlabels},
        {"wallet", &newkeypool},
        {"wallet", &setlabel},
        {"wallet", &walletdisplayaddress},
    };
    return commands;
}

} // namespace wallet

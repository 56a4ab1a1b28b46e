// The wallet's command table: one fixed list, registered entry by entry by the wallet loader.
//
// The entries stand in their registration order, which the help listing shows: fundrawtransaction
// first (category "rawtransactions"), then the wallet commands, alphabetical except where a
// command follows its sibling. A command joins the table at its place in that order.

#include <interfaces/wallet.h>
#include <rpc/server.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/balances.h>
#include <wallet/rpc/feerate.h>
#include <wallet/rpc/send.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/wallets.h>

namespace wallet {

std::span<const CRPCCommand> GetWalletRPCCommands()
{
    // Built on first use, under the guard of function-local statics.
    static const CRPCCommand commands[]{
        {"wallet", &abandontransaction},
        {"wallet", &addmultisigaddress},
        {"wallet", &createwallet},
        {"wallet", &getaddressesbylabel},
        {"wallet", &getaddressinfo},
        {"wallet", &getbalance},
        {"wallet", &getnewaddress},
        {"wallet", &getrawchangeaddress},
        {"wallet", &getreceivedbyaddress},
        {"wallet", &getreceivedbylabel},
        {"wallet", &gettransaction},
        {"wallet", &getunconfirmedbalance},
        {"wallet", &getbalances},
        {"wallet", &getwalletinfo},
        {"wallet", &keypoolrefill},
        {"wallet", &listaddressgroupings},
        {"wallet", &listlabels},
        {"wallet", &listreceivedbyaddress},
        {"wallet", &listreceivedbylabel},
        {"wallet", &listsinceblock},
        {"wallet", &listtransactions},
        {"wallet", &listwalletdir},
        {"wallet", &listwallets},
        {"wallet", &loadwallet},
        {"wallet", &newkeypool},
        {"wallet", &sendmany},
        {"wallet", &sendtoaddress},
        {"wallet", &setlabel},
        {"wallet", &setfeerate},
        {"wallet", &settxfee},
        {"wallet", &setwalletflag},
        {"wallet", &unloadwallet},
        {"wallet", &walletdisplayaddress},
    };
    return commands;
}

} // namespace wallet

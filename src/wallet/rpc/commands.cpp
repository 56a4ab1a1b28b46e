// The wallet's command table: one fixed list, registered entry by entry by the wallet loader.
//
// The entries stand in their registration order, which the help listing shows: fundrawtransaction
// first (category "rawtransactions"), then the wallet commands, alphabetical except where a
// command follows its sibling. A command joins the table at its place in that order.

#include <interfaces/wallet.h>
#include <rpc/server.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/backup_import.h>
#include <wallet/rpc/balances.h>
#include <wallet/rpc/bumpfee.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/feerate.h>
#include <wallet/rpc/fund.h>
#include <wallet/rpc/hdkeys.h>
#include <wallet/rpc/import_multi.h>
#include <wallet/rpc/keydump.h>
#include <wallet/rpc/rescan.h>
#include <wallet/rpc/send.h>
#include <wallet/rpc/sendall.h>
#include <wallet/rpc/send_general.h>
#include <wallet/rpc/sign_inputs.h>
#include <wallet/rpc/signing.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/upgrade.h>
#include <wallet/rpc/wallets.h>

namespace wallet {

// Hands the loader a read-only view of a table that lives until the process ends, so the span and
// pointers into it stay valid after the call and nobody frees them. An entry pairs a help category
// with the address of a builder, and the command's name is taken from the description that builder
// returns, so the name users type is not repeated here. Adding a command takes two edits: the
// include of the header that declares its builder, and one line in the list. listunspent, for
// instance, comes in through coins.h and sits between listtransactions and listwalletdir.
std::span<const CRPCCommand> GetWalletRPCCommands()
{
    // Built on first use, under the guard of function-local statics.
    static const CRPCCommand commands[]{
        {"rawtransactions", &fundrawtransaction},
        {"wallet", &abandontransaction},
        {"wallet", &abortrescan},
        {"wallet", &addmultisigaddress},
        {"wallet", &backupwallet},
        {"wallet", &bumpfee},
        {"wallet", &psbtbumpfee},
        {"wallet", &createwallet},
        {"wallet", &createwalletdescriptor},
        {"wallet", &restorewallet},
        {"wallet", &dumpprivkey},
        {"wallet", &dumpmasterprivkey},
        {"wallet", &dumpwallet},
        {"wallet", &encryptwallet},
        {"wallet", &getaddressesbylabel},
        {"wallet", &getaddressinfo},
        {"wallet", &getbalance},
        {"wallet", &gethdkeys},
        {"wallet", &getnewaddress},
        {"wallet", &getrawchangeaddress},
        {"wallet", &getreceivedbyaddress},
        {"wallet", &getreceivedbylabel},
        {"wallet", &gettransaction},
        {"wallet", &getunconfirmedbalance},
        {"wallet", &getbalances},
        {"wallet", &getwalletinfo},
        {"wallet", &importaddress},
        {"wallet", &importdescriptors},
        {"wallet", &importmulti},
        {"wallet", &importprivkey},
        {"wallet", &importprunedfunds},
        {"wallet", &importpubkey},
        {"wallet", &importwallet},
        {"wallet", &keypoolrefill},
        {"wallet", &listaddressgroupings},
        {"wallet", &listdescriptors},
        {"wallet", &listlabels},
        {"wallet", &listlockunspent},
        {"wallet", &listreceivedbyaddress},
        {"wallet", &listreceivedbylabel},
        {"wallet", &listsinceblock},
        {"wallet", &listtransactions},
        {"wallet", &listunspent},
        {"wallet", &listwalletdir},
        {"wallet", &listwallets},
        {"wallet", &loadwallet},
        {"wallet", &lockunspent},
        {"wallet", &migratewallet},
        {"wallet", &newkeypool},
        {"wallet", &removeprunedfunds},
        {"wallet", &rescanblockchain},
        {"wallet", &send},
        {"wallet", &sendmany},
        {"wallet", &sendtoaddress},
        {"wallet", &sethdseed},
        {"wallet", &setlabel},
        {"wallet", &setfeerate},
        {"wallet", &settxfee},
        {"wallet", &setwalletflag},
        {"wallet", &signmessage},
        {"wallet", &signrawtransactionwithwallet},
        {"wallet", &simulaterawtransaction},
        {"wallet", &sendall},
        {"wallet", &unloadwallet},
        {"wallet", &upgradewallet},
        {"wallet", &walletcreatefundedpsbt},
        {"wallet", &walletdisplayaddress},
        {"wallet", &walletlock},
        {"wallet", &walletpassphrase},
        {"wallet", &walletpassphrasechange},
        {"wallet", &walletprocesspsbt},
    };
    // The array converts to a span that carries its length, which the compiler deduces from the
    // initializer, so no count has to be kept in step when an entry is added or removed. The
    // static storage is what makes this return valid: with an automatic array the span would point
    // at destroyed entries as soon as the function ended. Later calls skip the construction and
    // return a view of the same entries in the same order. Since the elements are const, a caller
    // cannot reorder or replace them through the span.
    return commands;
}

} // namespace wallet

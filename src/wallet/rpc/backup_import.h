#ifndef HALMIRET_WALLET_RPC_BACKUP_IMPORT_H
#define HALMIRET_WALLET_RPC_BACKUP_IMPORT_H

// The single-key commands of legacy wallets: dumpprivkey and dumpmasterprivkey reveal a key,
// importprivkey, importpubkey and importaddress add a key, a watched public key, or a watched
// address or script, and sethdseed replaces the HD seed. Only importaddress also serves a
// descriptor wallet (one with private keys disabled), through the descriptor import request.
// Every wallet that createwallet makes is a descriptor wallet, so the rest answer -4 "Only legacy
// wallets are supported by this command" there.
//
// RescanAfterImport is the rescan step every import command ends with. Handlers throw JSON-RPC
// error objects (wallet/rpc/util.h). Imports store before they rescan: a failed rescan leaves
// what was imported in place and only reports.

#include <rpc/util.h>

#include <cstdint>

namespace wallet {

class CWallet;
class WalletRescanReserver;

/** Rescans from `time_begin` (less 7200 s) with the held reservation: -1 "Rescan aborted by
 *  user." when the user aborted it, else -4 "Rescan was unable to fully rescan the blockchain.
 *  Some transactions may be missing." when a block could not be read. Without the wallet lock. */
void RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t time_begin, bool update);

RPCHelpMan dumpprivkey();
RPCHelpMan dumpmasterprivkey();
RPCHelpMan importprivkey();
RPCHelpMan importpubkey();
RPCHelpMan importaddress();
RPCHelpMan sethdseed();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_BACKUP_IMPORT_H

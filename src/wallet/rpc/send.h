#ifndef HALMIRET_WALLET_RPC_SEND_H
#define HALMIRET_WALLET_RPC_SEND_H

// The wallet's two simple payment commands, sendtoaddress and sendmany, and the step they end
// in: one transaction built from the wallet's coins, signed, stored with its notes and handed to
// the node for relay, all within the call.
//
// Builders return the full command description with its handler and have no side effects.
// Handlers throw JSON-RPC error objects; a refusal before the commit leaves the wallet as it was.
// They wait for pending chain notifications without the wallet lock, then hold the wallet lock
// through building and commit.

#include <json/univalue.h>
#include <rpc/util.h>
#include <wallet/recipient.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <vector>

namespace wallet {

class CCoinControl;
class CWallet;

RPCHelpMan sendtoaddress();
RPCHelpMan sendmany();

/**
 * Shuffles `recipients` in place (a fresh generator per call), builds and signs one transaction
 * paying them, commits it with `map_value` and returns its id, or with `verbose` {"txid",
 * "fee_reason"}. -13 locked, -4 private keys disabled, -6 with the builder's text when building
 * fails.
 */
UniValue SendToRecipients(CWallet& wallet, const CCoinControl& coin_control, std::vector<CRecipient>& recipients,
                          mapValue_t map_value, bool verbose) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_SEND_H

#ifndef HALMIRET_WALLET_RPC_BALANCES_H
#define HALMIRET_WALLET_RPC_BALANCES_H

// The wallet's reading commands for amounts: the balance classes (getbalance, getbalances,
// getunconfirmedbalance) and the gross amount an address or a label received
// (getreceivedbyaddress, getreceivedbylabel). Nothing here writes.
//
// Handlers wait for pending chain notifications without the wallet lock, so that an answer
// covers every block the caller could already have seen, then compute under one holding of the
// wallet lock. They throw JSON-RPC error objects.

#include <json/univalue.h>
#include <rpc/util.h>
#include <util/amount.h>
#include <wallet/wallet.h>

namespace wallet {

class CWallet;

RPCHelpMan getbalance();
RPCHelpMan getunconfirmedbalance();
RPCHelpMan getbalances();
RPCHelpMan getreceivedbyaddress();
RPCHelpMan getreceivedbylabel();

/**
 * What the wallet's own scripts among the destinations named by params[0] (an address, or with
 * `by_label` every address-book entry of a label) received in transactions of at least
 * params[1] confirmations (default 1), immature coinbases only with params[2]; spends are not
 * subtracted. -5 an invalid address, -11 the label "*", -4 "Label not found in wallet" or
 * "Address not found in wallet" (never a zero for someone else's address).
 */
CAmount ReceivedByScripts(const CWallet& wallet, const UniValue& params, bool by_label)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_BALANCES_H

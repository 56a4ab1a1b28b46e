#ifndef HALMIRET_WALLET_RPC_TRANSACTIONS_H
#define HALMIRET_WALLET_RPC_TRANSACTIONS_H

// The wallet's transaction history over RPC: the shared description of a wallet transaction
// (its depth, block, identifiers, conflicts, times, replaceability and stored annotations), its
// split into per-output "send"/"receive"/"generate"/"immature"/"orphan" entries, and the
// commands built on them: listtransactions, listsinceblock, gettransaction, abandontransaction,
// listreceivedbyaddress and listreceivedbylabel.
//
// The builders of the JSON vocabulary need the caller to hold the wallet lock; the wallet calls
// they make take it again (it is recursive). Every command waits for the wallet to catch up with
// the chain before it takes the lock, then builds its whole answer under one holding of it.
//
// Failure: a confirmed transaction whose block the chain no longer knows is a non-fatal check
// failure (the framework answers -1 with its text); user errors are JSON-RPC error objects.
//
// Stored annotations come from the wallet file, which may have been made elsewhere: one whose key
// is already set by the computed fields is skipped, so it can never change what the listings
// show. The keys the wallet itself writes ("comment", "to", "replaced_by_txid",
// "replaces_txid") never collide with a computed field.

#include <json/univalue.h>
#include <rpc/util.h>
#include <script/addresstype.h>
#include <wallet/ismine.h>
#include <wallet/wallet.h>

#include <optional>
#include <string>
#include <vector>

namespace wallet {

class CWallet;
class CWalletTx;

/** Adds the whole-transaction fields to the object `entry`, in their fixed order. */
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry);

/**
 * Appends the per-output entries of `wtx` to `out`: "send" entries only without a label filter,
 * whatever the depth; receive-side entries only at a depth of at least `min_depth` and, with a
 * label filter, only for destinations carrying exactly that label ("" matching unlabelled ones).
 * With `long_form` each entry carries the fields of WalletTxToJSON as well.
 */
void AppendWalletTxEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth, bool long_form,
                           std::vector<UniValue>& out, const isminefilter& filter,
                           const std::optional<std::string>& label_filter, bool include_change);

/** Sets "address" in `entry` when `dest` has an address text; adds nothing otherwise. */
void AppendAddressIfValid(UniValue& entry, const CTxDestination& dest);

/** The result nodes of the fields WalletTxToJSON writes, in their order (rebuilt per call). */
std::vector<RPCResult> WalletTxResultDoc();

/** The tally of received outputs behind listreceivedbyaddress (`by_label` false) and
 *  listreceivedbylabel (`by_label` true); `params` are the request's positional arguments. -4
 *  for an invalid address filter. */
UniValue ListReceived(const CWallet& wallet, const UniValue& params, bool by_label, bool include_immature_coinbase)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

RPCHelpMan listtransactions();
RPCHelpMan listsinceblock();
RPCHelpMan gettransaction();
RPCHelpMan abandontransaction();
RPCHelpMan listreceivedbyaddress();
RPCHelpMan listreceivedbylabel();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_TRANSACTIONS_H

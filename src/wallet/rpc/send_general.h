#ifndef HALMIRET_WALLET_RPC_SEND_GENERAL_H
#define HALMIRET_WALLET_RPC_SEND_GENERAL_H

// The general payment command send, and the finishing step it shares with sendall: the funded
// transaction is filled and signed as a PSBT, then either committed (stored and relayed) or
// handed back as a PSBT and, when complete, as hex.
//
// send holds the wallet lock from the funding to the commit, so two payments at once never
// choose the same coins. A refusal before the commit leaves the wallet as it was, also the
// coins this call locked with "lock_unspents". A committing send refuses outputs (and a change
// address) of a kind the network refuses; one that returns a PSBT or hex builds them.

#include <json/univalue.h>
#include <rpc/util.h>

struct CMutableTransaction;

namespace wallet {

class CWallet;

/**
 * Sets the anti-fee-sniping lock time unless `options` holds "locktime", fills the PSBT of `tx`
 * (derivation paths, no signing), fills it again signing, and finalizes it. Commits exactly when
 * it is complete, "add_to_wallet" is not false and "psbt" is not true. Returns {"warnings"
 * (when any), "psbt" (when wanted, incomplete or not added), "txid" (when complete), "hex" (when
 * complete and not committed), "complete"}. A PSBT error is thrown as MakePsbtRpcError gives it.
 * The wallet lock is taken inside (it is recursive; callers may hold it).
 */
UniValue FinishSpendTransaction(CWallet& wallet, const UniValue& options, CMutableTransaction tx);

/** The reply of send and sendall, as FinishSpendTransaction builds it. */
RPCResult FinishSpendResult();

RPCHelpMan send();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_SEND_GENERAL_H

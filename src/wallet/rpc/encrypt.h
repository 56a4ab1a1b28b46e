#ifndef HALMIRET_WALLET_RPC_ENCRYPT_H
#define HALMIRET_WALLET_RPC_ENCRYPT_H

// The passphrase commands: encrypting a wallet for the first time, unlocking it for a while with
// an automatic relock, locking it at once, and changing its passphrase.
//
// Passphrases are copied out of the request into locked memory that is wiped on every exit; they
// are never logged or echoed back. The relock is a named RPC timer "lockwallet(<name>)" (a later
// unlock replaces it); when it expires it only hands the relock to the wallet context's
// scheduler thread, so a long rescan holding the lock-state mutex never stalls the thread that
// serves the RPC timers. The relock there never waits for that mutex: while it is held the relock
// tries again a second later. A relock finds the wallet by weak reference (an unloaded wallet is
// left alone) and does nothing when a later unlock or a walletlock changed `m_relock_time`.
//
// Lock order: `m_unlock_mutex` (walletpassphrase only), then `m_relock_mutex`, then the wallet
// lock. Handlers throw JSON-RPC error objects (wallet/rpc/util.h).

#include <rpc/util.h>

#include <cstdint>
#include <memory>

class CScheduler;

namespace wallet {

class CWallet;

RPCHelpMan walletpassphrase();
RPCHelpMan walletlock();
RPCHelpMan walletpassphrasechange();
RPCHelpMan encryptwallet();

/**
 * The relock task of a timed unlock that stored `relock_time`: locks the wallet and zeroes
 * `m_relock_time` when the wallet is still loaded and the time is unchanged. With a scheduler
 * it never blocks: while `m_relock_mutex` is held elsewhere it reschedules itself there a second
 * later. Without one (no wallet context scheduler) it waits for the mutex.
 */
void RelockWhenDue(const std::weak_ptr<CWallet>& wallet, int64_t relock_time, CScheduler* scheduler);

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_ENCRYPT_H

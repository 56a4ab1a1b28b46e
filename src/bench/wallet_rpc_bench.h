#ifndef HALMIRET_BENCH_WALLET_RPC_BENCH_H
#define HALMIRET_BENCH_WALLET_RPC_BENCH_H

// A stand-in for a long wallet rescan for the serving benchmarks: an encrypted wallet loaded in
// a wallet context of its own, its lock-state mutex held by a thread (as a rescan holds it for
// the whole scan), and a relock that has fallen due through walletpassphrase with timeout 0 on
// the process's installed RPC timer service. The relock keeps waiting on the wallets' scheduler
// thread until the object is destroyed, which lets the mutex go, waits for the relock, drops the
// spent timer and then unloads the wallet: the process is left as it was found.

#include <memory>

namespace bench_wallet {

class RescanWithDueRelock
{
public:
    /** Needs an installed RPC timer interface (a started HTTP RPC server) to fire the relock. */
    RescanWithDueRelock();
    ~RescanWithDueRelock();
    RescanWithDueRelock(const RescanWithDueRelock&) = delete;
    RescanWithDueRelock& operator=(const RescanWithDueRelock&) = delete;

    /** Whether the relock is still waiting (the wallet unlocked) while the rescan holds on. */
    bool RelockWaiting() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace bench_wallet

#endif // HALMIRET_BENCH_WALLET_RPC_BENCH_H

#ifndef HALMIRET_WALLET_SCAN_H
#define HALMIRET_WALLET_SCAN_H

// What one rescan of the chain holds besides the wallet: the reservation that keeps a second
// rescan of the same wallet out, and the block-filter state of a descriptor wallet's fast rescan.
//
// `WalletRescanReserver` is a guard. `reserve` succeeds for one guard at a time per wallet (the
// wallet's `m_scanning` flag, set and tested atomically); the guard that reserved gives the
// wallet back when it is destroyed. Its clock is the steady clock unless a test sets another;
// the rescan measures its progress intervals and its duration with it.
//
// `FastWalletRescanFilter` holds the raw bytes of every output script the wallet's descriptor
// key managers have derived, and for each ranged one the end of the range already in the set.
// A rescan asks it, block by block, whether the block's basic filter matches any script; before
// each question the managers whose range grew (because a matched block used their addresses)
// have their new scripts added. It is used on the rescan's thread only, and takes the wallet lock
// while it reads the key managers.

#include <blockfilter.h>
#include <util/uint256.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CWallet;
class DescriptorScriptPubKeyMan;

/** Block times may run up to two hours ahead of the real time, so a rescan from a time starts
 *  this many seconds earlier. */
inline constexpr int64_t BLOCK_TIME_WINDOW{7200};

/** The first block of the active chain a scan from `time` reads (hash and height): the first one
 *  at most BLOCK_TIME_WINDOW older than `time`; none when no block is that new. */
std::optional<std::pair<uint256, int>> FirstBlockToScan(interfaces::Chain& chain, int64_t time);

/** Test only: with -testscancrashafter=<n> on regtest, the n-th call in the process stops it as a
 *  crash would (SIGKILL). Called after each block a scan has done and each request an import has
 *  stored; nothing otherwise. */
void TestCrashPoint();

class WalletRescanReserver
{
public:
    using Clock = std::chrono::steady_clock;
    using NowFn = std::function<Clock::time_point()>;

    explicit WalletRescanReserver(CWallet& wallet) : m_wallet{wallet} {}
    /** Gives the wallet back when this guard reserved it; the blocks its scan left undone stay
     *  owed (the stored best block stays below them until the next load). */
    ~WalletRescanReserver();
    WalletRescanReserver(const WalletRescanReserver&) = delete;
    WalletRescanReserver& operator=(const WalletRescanReserver&) = delete;

    /** False when a rescan already holds the wallet; otherwise marks the wallet as scanning
     *  (with or without a passphrase), notes the start and resets the progress. */
    bool reserve(bool with_passphrase = false);
    /** This guard reserved the wallet and the wallet is still marked as scanning. */
    bool isReserved() const;
    /** Replaces the clock (tests). */
    void setNow(NowFn now) { m_now = std::move(now); }
    Clock::time_point now() const { return m_now ? m_now() : Clock::now(); }

private:
    CWallet& m_wallet;
    bool m_could_reserve{false};
    NowFn m_now;
};

class FastWalletRescanFilter
{
public:
    /** Every script of every key manager; a legacy wallet, or a manager that is not a descriptor
     *  manager, stops the process. */
    explicit FastWalletRescanFilter(const CWallet& wallet);

    /** Adds the scripts of the ranged managers whose range end passed the recorded one. */
    void UpdateIfNeeded();
    /** Whether the block's basic filter matches a script of the set; none when the block's
     *  filter is not available. */
    std::optional<bool> MatchesBlock(const uint256& block_hash) const;
    /** Adds the scripts `spkm` derived at `minimum_index` or above. */
    void AddScripts(const DescriptorScriptPubKeyMan& spkm, int32_t minimum_index);

    const FilterElementSet& Scripts() const { return m_filter_set; }

private:
    const CWallet& m_wallet;
    FilterElementSet m_filter_set;
    std::map<uint256, int32_t> m_last_range_ends;
};

} // namespace wallet

#endif // HALMIRET_WALLET_SCAN_H

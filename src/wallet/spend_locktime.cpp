// The anti-fee-sniping lock time.

#include <wallet/spend.h>

#include <interfaces/chain.h>
#include <policy/policy.h>
#include <script/sigchecker.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <chrono>

namespace wallet {
namespace {

bool AllowsLockTime(uint32_t sequence) { return sequence == 0xFFFFFFFE || sequence == 0xFFFFFFFD; }

/** Not in initial download, and `block_hash` no older than MAX_ANTI_FEE_SNIPING_TIP_AGE. */
bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash)
{
    if (chain.inInitialBlockDownload()) return false;
    int64_t block_time{0};
    NonFatalCheckBool(chain.findBlock(block_hash, interfaces::FoundBlock().time(block_time)), __FILE__, __LINE__,
                      __func__, "chain.findBlock(block_hash, FoundBlock().time(block_time))");
    return block_time >= GetTimeSeconds() - MAX_ANTI_FEE_SNIPING_TIP_AGE;
}

} // namespace

void DiscourageFeeSniping(CMutableTransaction& tx, FastRandomContext& rng_fast, interfaces::Chain& chain,
                          const uint256& block_hash, int block_height)
{
    Assert(!tx.vin.empty());
    Assert(block_height >= 0);
    if (IsCurrentForAntiFeeSniping(chain, block_hash)) {
        tx.nLockTime = static_cast<uint32_t>(block_height);
        // Now and then go back further, so that transactions delayed after signing (those of
        // high-latency mixers, say) do not stand out by their lock time.
        if (rng_fast.randrange(10) == 0) {
            tx.nLockTime = static_cast<uint32_t>(std::max(0, block_height - static_cast<int>(rng_fast.randrange(100))));
        }
    } else {
        tx.nLockTime = 0;
    }
    // Nodes refuse this lock time as a parasite pattern by default; the block before does as well
    // against fee sniping.
    if (tx.nLockTime == PARASITE_CAT21_LOCKTIME) tx.nLockTime = PARASITE_CAT21_LOCKTIME - 1;
    Assert(tx.nLockTime < LOCKTIME_THRESHOLD);
    Assert(tx.nLockTime <= static_cast<uint64_t>(block_height));
    for (const CTxIn& in : tx.vin) {
        Assert(in.nSequence != CTxIn::SEQUENCE_FINAL);
        Assert(AllowsLockTime(in.nSequence));
    }
}

void ApplyAntiFeeSniping(const CWallet& wallet, CMutableTransaction& tx)
{
    if (!std::all_of(tx.vin.begin(), tx.vin.end(), [](const CTxIn& in) { return AllowsLockTime(in.nSequence); })) {
        return;
    }
    FastRandomContext rng_fast;
    LOCK(wallet.m_wallet_mutex);
    DiscourageFeeSniping(tx, rng_fast, wallet.chain(), wallet.m_last_block_processed_hash,
                         wallet.m_last_block_processed_height);
}

} // namespace wallet

// The second chance of the transactions the start-up resubmission could not place in the memory
// pool. After a crash the node's chain state can restart some blocks behind what the wallet had
// processed: the wallet's unconfirmed transactions that spend outputs of those blocks (or are
// not yet final, or spend a coinbase not yet mature there) are refused until the chain catches
// up, and the next scheduled resend is half a day to a day and a half away. Meanwhile their
// coins count as spent and the payments sit unbroadcast.

#include <wallet/wallet.h>

#include <interfaces/chain.h>
#include <kernel/chain.h>
#include <script/sigchecker.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <variant>

namespace wallet {

std::optional<int> LocatorTipHeight(interfaces::Chain& chain, const CBlockLocator& locator)
{
    int64_t offset{0};
    int64_t step{1};
    for (size_t i = 0; i < locator.vHave.size(); ++i) {
        int height{-1};
        if (chain.findBlock(locator.vHave[i], interfaces::FoundBlock{}.height(height))) {
            return static_cast<int>(std::min<int64_t>(height + offset, std::numeric_limits<int>::max()));
        }
        offset += step;
        if (i >= 10 && step < (int64_t{1} << 32)) step *= 2;
    }
    return std::nullopt;
}

void CWallet::NoteStartupRefusals()
{
    LOCK(m_wallet_mutex);
    m_startup_refused.clear();
    m_startup_retry_height = -1;
    m_startup_unknown_best.clear();
    if (!m_broadcast_transactions) return;
    for (const auto& [txid, wtx] : mapWallet) {
        if (wtx.isUnconfirmed() && !wtx.IsInMempool() && !wtx.IsCoinBase()) m_startup_refused.insert(txid);
    }
    if (m_startup_refused.empty()) return;
    // Where the wallet had got to before this start: the best block it stored (the catch-up at
    // attach rewrites it only when the chain left it for another branch).
    // The stored block is written only for blocks that touch the wallet, so the wallet may have
    // been higher: a payment is locked to the tip it was made at, and the pool takes it only once
    // the chain is back there. Ended below that, the list would let it wait for the next resend.
    for (const uint256& txid : m_startup_refused) {
        const uint32_t lock_time = mapWallet.at(txid).tx->nLockTime;
        if (lock_time < LOCKTIME_THRESHOLD) {
            m_startup_retry_height = std::max(m_startup_retry_height, static_cast<int>(lock_time));
        }
    }
    WalletBatch batch{GetDatabase()};
    CBlockLocator locator;
    if (!batch.FetchBestBlock(locator) || locator.IsNull()) return;
    if (const std::optional<int> height = LocatorTipHeight(chain(), locator)) {
        m_startup_retry_height = std::max(m_startup_retry_height, *height);
    } else {
        // A reindex has emptied the block index: the wallet's height is known once it is back.
        m_startup_unknown_best = std::move(locator.vHave);
    }
}

void CWallet::ResolveStartupBestBlock()
{
    if (m_startup_unknown_best.empty()) return;
    const std::optional<int> height =
        LocatorTipHeight(chain(), CBlockLocator{std::vector<uint256>{m_startup_unknown_best}});
    if (height) {
        m_startup_retry_height = std::max(m_startup_retry_height, *height);
    } else if (chain().isLoadingBlocks()) {
        return;
    }
    // Known now, or lost with the blocks the reindex did not find: the list ends as after any
    // start, from what is known.
    m_startup_unknown_best.clear();
}

int CWallet::RetryRefused(const std::function<bool(const CWalletTx&)>& which)
{
    // Parents before children, as the resubmission itself goes.
    std::map<int64_t, CWalletTx*> to_submit;
    for (const uint256& txid : m_startup_refused) {
        const auto it = mapWallet.find(txid);
        if (it == mapWallet.end() || !it->second.isUnconfirmed() || it->second.IsInMempool()) continue;
        if (which(it->second)) to_submit.emplace(it->second.nOrderPos, &it->second);
    }
    int submitted{0};
    for (auto& [pos, wtx] : to_submit) {
        if (SubmitPuttingBack(*wtx)) {
            ++submitted;
            m_startup_refused.erase(wtx->GetHash().ToUint256());
        }
    }
    if (submitted > 0) WalletLogPrintf("RetryStartupRefusals: resubmit %u unconfirmed transactions\n", submitted);
    return submitted;
}

void CWallet::RetryStartupRefusals(int connected_height)
{
    if (m_startup_refused.empty()) return;
    ResolveStartupBestBlock();
    const int submitted = RetryRefused([](const CWalletTx&) { return true; });
    // Once the chain is back where the wallet was, a refusal is the pool's own answer and the
    // regular resend takes over; but a pass that still placed some may have made way for the
    // others (their children), so the list ends only with a pass that placed none.
    if (m_startup_unknown_best.empty() && connected_height >= m_startup_retry_height && submitted == 0) {
        m_startup_refused.clear();
    }
}

void CWallet::RetryStartupRefusalsSpending(const Txid& parent)
{
    if (m_startup_refused.empty() || m_replaying_mempool) return;
    // The parent may have come through another wallet's retry after this wallet's pass for the
    // block: its children would otherwise wait for the next block, or for the regular resend.
    RetryRefused([&parent](const CWalletTx& wtx) {
        const auto& inputs = wtx.tx->vin;
        return std::any_of(inputs.begin(), inputs.end(), [&](const CTxIn& in) { return in.prevout.hash == parent; });
    });
}

} // namespace wallet

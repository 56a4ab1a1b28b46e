// The second chance of the transactions the start-up resubmission could not place in the memory
// pool. After a crash the node's chain state can restart some blocks behind what the wallet had
// processed: the wallet's unconfirmed transactions that spend outputs of those blocks (or are
// not yet final, or spend a coinbase not yet mature there) are refused until the chain catches
// up, and the next scheduled resend is half a day to a day and a half away. Meanwhile their
// coins count as spent and the payments sit unbroadcast.

#include <wallet/wallet.h>

#include <interfaces/chain.h>
#include <kernel/chain.h>
#include <kernel/tx_verify.h>
#include <script/sigchecker.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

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

namespace {

/** The first height of the chain's tip at which the pool can take `tx` as far as its input
 *  `in` goes, spending an output of `parent`, which is in the block at `parent_height`. */
int FirstValidHeightFor(const CTransaction& tx, const CTxIn& in, const CWalletTx& parent, int parent_height)
{
    // The pool judges a transaction as part of the next block.
    int height = parent.IsCoinBase() ? parent_height + COINBASE_MATURITY - 1 : parent_height;
    if (tx.version >= 2 && !(in.nSequence & SEQUENCE_LOCKTIME_DISABLE_FLAG) &&
        !(in.nSequence & SEQUENCE_LOCKTIME_TYPE_FLAG)) {
        height = std::max(height, parent_height + static_cast<int>(in.nSequence & SEQUENCE_LOCKTIME_MASK) - 1);
    }
    return height;
}

} // namespace

void CWallet::ScheduleStartupRetry(const uint256& txid, int known_from)
{
    const CTransaction& tx = *mapWallet.at(txid).tx;
    int height{-1};
    bool locked{false};
    for (const CTxIn& in : tx.vin) {
        locked |= in.nSequence != CTxIn::SEQUENCE_FINAL;
        const auto it = mapWallet.find(in.prevout.hash.ToUint256());
        // Another's output: only the pool can tell, at the wallet's own height.
        if (it == mapWallet.end()) continue;
        const CWalletTx& parent = it->second;
        if (const auto* confirmed = std::get_if<TxStateConfirmed>(&parent.m_state)) {
            height = std::max(height, FirstValidHeightFor(tx, in, parent, confirmed->confirmed_block_height));
        } else if (!parent.IsInMempool()) {
            // Its block not connected yet, or it is one of the refused: the block, or the parent's
            // entry into the pool (RetryStartupRefusalsSpending), says more.
            m_startup_waiting.insert(txid);
            return;
        }
    }
    // A time lock waits for the blocks' times, which the pass at the wallet's height covers.
    if (locked && tx.nLockTime < LOCKTIME_THRESHOLD) height = std::max(height, static_cast<int>(tx.nLockTime));
    m_startup_waiting.erase(txid);
    if (height > known_from) m_startup_retry_at.emplace(height, txid);
}

void CWallet::NoteStartupRefusals()
{
    LOCK(m_wallet_mutex);
    m_startup_refused.clear();
    m_startup_retry_at.clear();
    m_startup_waiting.clear();
    m_startup_retry_height = -1;
    m_startup_unknown_best.clear();
    if (!m_broadcast_transactions) return;
    for (const auto& [txid, wtx] : mapWallet) {
        if (wtx.isUnconfirmed() && !wtx.IsInMempool() && !wtx.IsCoinBase()) m_startup_refused.insert(txid);
    }
    if (m_startup_refused.empty()) return;
    // Each is tried again where it can first be valid, not at every block: a reindex connects
    // hundreds of thousands of blocks, and each try takes the pool's lock.
    for (const uint256& txid : m_startup_refused) ScheduleStartupRetry(txid, m_last_block_processed_height);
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
    // Copied: scheduling a waiting one changes the set.
    for (const uint256& txid : std::vector<uint256>{m_startup_waiting.begin(), m_startup_waiting.end()}) {
        if (m_startup_refused.contains(txid)) {
            ScheduleStartupRetry(txid, connected_height - 1);
        } else {
            m_startup_waiting.erase(txid);
        }
    }
    std::set<uint256> due;
    while (!m_startup_retry_at.empty() && m_startup_retry_at.begin()->first <= connected_height) {
        due.insert(m_startup_retry_at.begin()->second);
        m_startup_retry_at.erase(m_startup_retry_at.begin());
    }
    const bool at_wallet_height = m_startup_unknown_best.empty() && connected_height >= m_startup_retry_height;
    if (!at_wallet_height && due.empty()) return;
    const int submitted =
        RetryRefused([&](const CWalletTx& wtx) { return at_wallet_height || due.contains(wtx.GetHash().ToUint256()); });
    // Once the chain is back where the wallet was, a refusal is the pool's own answer and the
    // regular resend takes over; but a pass that still placed some may have made way for the
    // others (their children), so the list ends only with a pass that placed none, and not
    // before the heights still to come. A parent whose block has not come by then is waited for
    // only while the node is still loading blocks.
    if (at_wallet_height && submitted == 0 && m_startup_retry_at.empty() &&
        (m_startup_waiting.empty() || !(chain().isLoadingBlocks() || chain().inInitialBlockDownload()))) {
        m_startup_refused.clear();
        m_startup_waiting.clear();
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

// The second chance of the transactions the start-up resubmission could not place in the memory
// pool. After a crash the node's chain state can restart some blocks behind what the wallet had
// processed: the wallet's unconfirmed transactions that spend outputs of those blocks (or are
// not yet final, or spend a coinbase not yet mature there) are refused until the chain catches
// up, and the next scheduled resend is half a day to a day and a half away. Meanwhile their
// coins count as spent and the payments sit unbroadcast.

#include <wallet/wallet.h>

#include <algorithm>
#include <map>
#include <variant>

namespace wallet {

void CWallet::NoteStartupRefusals()
{
    LOCK(m_wallet_mutex);
    m_startup_refused.clear();
    m_startup_retry_height = -1;
    if (!m_broadcast_transactions) return;
    for (const auto& [txid, wtx] : mapWallet) {
        // The highest block the wallet saw confirm one of its transactions: the chain must get
        // there again before their spenders can enter the pool.
        if (const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
            m_startup_retry_height = std::max(m_startup_retry_height, conf->confirmed_block_height);
        }
        if (wtx.isUnconfirmed() && !wtx.IsInMempool() && !wtx.IsCoinBase()) m_startup_refused.insert(txid);
    }
}

void CWallet::RetryStartupRefusals(int connected_height)
{
    if (m_startup_refused.empty()) return;
    // Parents before children, as the resubmission itself goes.
    std::map<int64_t, CWalletTx*> to_submit;
    for (const uint256& txid : m_startup_refused) {
        const auto it = mapWallet.find(txid);
        if (it != mapWallet.end() && it->second.isUnconfirmed() && !it->second.IsInMempool()) {
            to_submit.emplace(it->second.nOrderPos, &it->second);
        }
    }
    int submitted{0};
    for (auto& [pos, wtx] : to_submit) {
        std::string unused;
        if (SubmitToMempool(*wtx, unused, /*relay=*/false)) {
            ++submitted;
            m_startup_refused.erase(wtx->GetHash().ToUint256());
        }
    }
    if (submitted > 0) WalletLogPrintf("%s: resubmit %u unconfirmed transactions\n", __func__, submitted);
    // Once the chain is back where the wallet was, a refusal is the pool's own answer: the
    // regular resend takes over.
    if (connected_height >= m_startup_retry_height) m_startup_refused.clear();
}

} // namespace wallet

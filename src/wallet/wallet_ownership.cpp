// Which scripts, outputs and transactions are the wallet's, how much of its money a transaction
// spends, which of its outputs are spent, which transactions conflict, and the spends index that
// answers the last two.

#include <wallet/wallet.h>

#include <consensus/amount.h>
#include <util/check.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <stdexcept>

namespace wallet {

isminetype CWallet::IsMineScript(const CScript& script) const
{
    if (const auto it = m_script_spk_cache.find(script); it != m_script_spk_cache.end() && !it->second.empty()) {
        isminetype best{ISMINE_NO};
        for (const ScriptPubKeyMan* spkm : it->second) best = std::max(best, spkm->IsMine(script));
        return best;
    }
    if (const LegacyScriptPubKeyMan* legacy = LegacyKeyManager()) return legacy->IsMine(script);
    return ISMINE_NO;
}

isminetype CWallet::IsMineOutput(const CTxOut& txout) const { return IsMineScript(txout.scriptPubKey); }

isminetype CWallet::IsMineDestination(const CTxDestination& dest) const
{
    return IsMineScript(ScriptForDestination(dest));
}

isminetype CWallet::IsMineOutPoint(const COutPoint& outpoint) const
{
    const CWalletTx* wtx = FindWalletTx(outpoint.hash);
    if (!wtx || outpoint.n >= wtx->tx->vout.size()) return ISMINE_NO;
    return IsMineOutput(wtx->tx->vout[outpoint.n]);
}

bool CWallet::TxHasMineOutput(const CTransaction& tx) const
{
    return std::any_of(tx.vout.begin(), tx.vout.end(),
                       [&](const CTxOut& txout) { return IsMineOutput(txout) != ISMINE_NO; });
}

bool CWallet::TxSpendsMineOutput(const CTransaction& tx) const
{
    LOCK(m_wallet_mutex);
    return std::any_of(tx.vin.begin(), tx.vin.end(),
                       [&](const CTxIn& txin) { return IsMineOutPoint(txin.prevout) != ISMINE_NO; });
}

CAmount CWallet::GetInputDebit(const CTxIn& txin, const isminefilter& filter) const
{
    LOCK(m_wallet_mutex);
    const CWalletTx* prev = FindWalletTx(txin.prevout.hash);
    if (!prev || txin.prevout.n >= prev->tx->vout.size()) return 0;
    const CTxOut& spent = prev->tx->vout[txin.prevout.n];
    return (IsMineOutput(spent) & filter) ? spent.nValue : 0;
}

CAmount CWallet::GetDebit(const CTransaction& tx, const isminefilter& filter) const
{
    CAmount debit{0};
    for (const CTxIn& txin : tx.vin) {
        debit += GetInputDebit(txin, filter);
        if (!MoneyRange(debit)) throw std::runtime_error("GetDebit: value out of range");
    }
    return debit;
}

const CWalletTx* CWallet::FindWalletTx(const uint256& hash) const
{
    const auto it = mapWallet.find(hash);
    return it == mapWallet.end() ? nullptr : &it->second;
}

CWalletTx* CWallet::FindWalletTx(const uint256& hash)
{
    const auto it = mapWallet.find(hash);
    return it == mapWallet.end() ? nullptr : &it->second;
}

void CWallet::InvalidateSpentTxCaches(const CTransaction& tx)
{
    for (const CTxIn& txin : tx.vin) {
        if (const CWalletTx* spent = FindWalletTx(txin.prevout.hash)) spent->MarkDirty();
    }
}

bool CWallet::CanAbandonTx(const uint256& hash) const
{
    LOCK(m_wallet_mutex);
    const CWalletTx* wtx = FindWalletTx(hash);
    return wtx && !wtx->isAbandoned() && GetTxDepthInMainChain(*wtx) == 0 && !wtx->IsInMempool();
}

std::set<uint256> CWallet::TxConflictIds(const uint256& hash) const
{
    std::set<uint256> ids;
    const CWalletTx* wtx = FindWalletTx(hash);
    if (!wtx) return ids;
    for (const CTxIn& txin : wtx->tx->vin) {
        if (m_tx_spends.count(txin.prevout) <= 1) continue;
        const auto [first, last] = m_tx_spends.equal_range(txin.prevout);
        for (auto it = first; it != last; ++it) ids.insert(it->second);
    }
    return ids;
}

std::set<uint256> CWallet::TxConflicts(const CWalletTx& wtx) const
{
    std::set<uint256> ids = TxConflictIds(wtx.GetHash().ToUint256());
    ids.erase(wtx.GetHash().ToUint256());
    return ids;
}

bool CWallet::IsOutputSpent(const COutPoint& outpoint) const
{
    const auto [first, last] = m_tx_spends.equal_range(outpoint);
    for (auto it = first; it != last; ++it) {
        const CWalletTx* spender = FindWalletTx(it->second);
        if (!spender || !spender->m_mempool_conflicts.empty()) continue;
        if (spender->isAbandoned() || spender->isBlockConflicted()) continue;
        return true;
    }
    return false;
}

bool CWallet::TxOutputsSpentInWallet(const CTransaction& tx) const
{
    const Txid& txid = tx.GetHash();
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsOutputSpent(COutPoint{txid, i})) return true;
    }
    return false;
}

void CWallet::AddOutpointSpend(const COutPoint& outpoint, const uint256& spender, WalletBatch* batch)
{
    m_tx_spends.emplace(outpoint, spender);
    if (IsOutputLocked(outpoint)) {
        if (batch) {
            UnlockOutput(outpoint, batch);
        } else {
            WalletBatch temporary(GetDatabase());
            UnlockOutput(outpoint, &temporary);
        }
    }
    SyncSpendMetadata(m_tx_spends.equal_range(outpoint));
}

void CWallet::AddTxSpends(const CWalletTx& wtx, WalletBatch* batch)
{
    if (wtx.IsCoinBase()) return;
    const uint256 spender = wtx.GetHash().ToUint256();
    for (const CTxIn& txin : wtx.tx->vin) AddOutpointSpend(txin.prevout, spender, batch);
}

void CWallet::SyncSpendMetadata(std::pair<TxSpends::iterator, TxSpends::iterator> range)
{
    const CWalletTx* oldest{nullptr};
    for (auto it = range.first; it != range.second; ++it) {
        const CWalletTx* wtx = FindWalletTx(it->second);
        if (wtx && (!oldest || wtx->nOrderPos < oldest->nOrderPos)) oldest = wtx;
    }
    if (!oldest) return;
    for (auto it = range.first; it != range.second; ++it) {
        CWalletTx* copy = FindWalletTx(it->second);
        if (!copy || copy == oldest || !copy->SameExceptSignatureScripts(*oldest)) continue;
        copy->mapValue = oldest->mapValue;
        copy->vOrderForm = oldest->vOrderForm;
        copy->nTimeSmart = oldest->nTimeSmart;
        copy->fFromMe = oldest->fFromMe;
    }
}

} // namespace wallet

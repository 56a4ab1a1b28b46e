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
#include <vector>

namespace wallet {

// Decides what belongs to the wallet and which of its outputs are spent, starting from a script
// and working up to outputs, outpoints and whole transactions. Ownership of an input is found by
// looking up its parent transaction in mapWallet. Spending is held twice: m_tx_spends maps an
// outpoint to spender ids, even for transactions the wallet lacks, while m_spenders on a stored
// parent points straight at its spenders. AddOutpointSpend feeds both, LinkSpends rebuilds the
// links once a transaction is stored, and UnlinkSpends takes them out again. Conflict queries read
// the index; spent queries prefer the links and fall back to the index.
isminetype CWallet::IsMineScript(const CScript& script) const
{
    if (const auto it = m_script_spk_cache.find(script); it != m_script_spk_cache.end() && !it->second.empty()) {
        isminetype best{ISMINE_NO};
        // Several managers may know the script; the numerically highest isminetype wins, so the
        // result depends on the order of the enum's values.
        for (const ScriptPubKeyMan* spkm : it->second) best = std::max(best, spkm->IsMine(script));
        return best;
    }
    // Reached when the cache has no manager for the script. Without a legacy manager, such a
    // script is not ours.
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
    // The index comes from another transaction's input and may exceed the parent's outputs: with
    // two outputs, n = 2 is already refused.
    if (!wtx || outpoint.n >= wtx->tx->vout.size()) return ISMINE_NO;
    return IsMineOutput(wtx->tx->vout[outpoint.n]);
}

bool CWallet::TxHasMineOutput(const CTransaction& tx) const
{
    return std::any_of(tx.vout.begin(), tx.vout.end(),
                       [&](const CTxOut& txout)
                           EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) { return IsMineOutput(txout) != ISMINE_NO; });
}

bool CWallet::TxSpendsMineOutput(const CTransaction& tx) const
{
    LOCK(m_wallet_mutex);
    return std::any_of(tx.vin.begin(), tx.vin.end(), [&](const CTxIn& txin) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        return IsMineOutPoint(txin.prevout) != ISMINE_NO;
    });
}

CAmount CWallet::GetInputDebit(const CTxIn& txin, const isminefilter& filter) const
{
    LOCK(m_wallet_mutex);
    const CWalletTx* prev = FindWalletTx(txin.prevout.hash);
    if (!prev || txin.prevout.n >= prev->tx->vout.size()) return 0;
    const CTxOut& spent = prev->tx->vout[txin.prevout.n];
    // The filter is a bit mask: an output of ours whose ownership kind is not among its bits adds
    // 0, just like a foreign one.
    return (IsMineOutput(spent) & filter) ? spent.nValue : 0;
}

CAmount CWallet::GetDebit(const CTransaction& tx, const isminefilter& filter) const
{
    CAmount debit{0};
    for (const CTxIn& txin : tx.vin) {
        debit += GetInputDebit(txin, filter);
        // Checked after each addition rather than once at the end, so an out-of-range partial sum
        // throws before another input is added to it.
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
        // Parents the wallet does not hold have no cached amounts here and are skipped.
        if (const CWalletTx* spent = FindWalletTx(txin.prevout.hash)) spent->MarkDirty();
    }
}

bool CWallet::CanAbandonTx(const uint256& hash) const
{
    LOCK(m_wallet_mutex);
    const CWalletTx* wtx = FindWalletTx(hash);
    // The depth must be exactly 0, so a positive or a negative depth both refuse.
    return wtx && !wtx->isAbandoned() && GetTxDepthInMainChain(*wtx) == 0 && !wtx->IsInMempool();
}

// The result includes `hash` itself whenever an input is shared. If A and B both spend X, the
// index holds two entries for X and either id gives {A, B}; TxConflicts then drops the one asked
// about.
std::set<uint256> CWallet::TxConflictIds(const uint256& hash) const
{
    std::set<uint256> ids;
    const CWalletTx* wtx = FindWalletTx(hash);
    if (!wtx) return ids;
    for (const CTxIn& txin : wtx->tx->vin) {
        // A single entry is this transaction's own spend, so there is no rival to collect.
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

namespace {

/** Abandoned and conflicted spenders may never confirm, so the output stays spendable. */
bool SpenderCounts(const CWalletTx& spender)
{
    return spender.m_mempool_conflicts.empty() && !spender.isAbandoned() && !spender.isBlockConflicted();
}

} // namespace

bool CWallet::IsOutputSpent(const COutPoint& outpoint) const
{
    // Both paths apply SpenderCounts, so they agree as long as the links mirror the index.
    if (const CWalletTx* wtx = FindWalletTx(outpoint.hash)) return IsOutputSpent(*wtx, outpoint.n);
    // An output of a transaction the wallet does not hold has no links; the index answers.
    const auto [first, last] = m_tx_spends.equal_range(outpoint);
    for (auto it = first; it != last; ++it) {
        const CWalletTx* spender = FindWalletTx(it->second);
        if (spender && SpenderCounts(*spender)) return true;
    }
    return false;
}

bool CWallet::IsOutputSpent(const CWalletTx& wtx, uint32_t n) const
{
    return std::any_of(wtx.m_spenders.begin(), wtx.m_spenders.end(),
                       [&](const SpenderLink& link) { return link.n == n && SpenderCounts(*link.spender); });
}

bool CWallet::TxOutputsSpentInWallet(const CTransaction& tx) const
{
    if (const CWalletTx* wtx = FindWalletTx(tx.GetHash())) {
        return std::any_of(wtx->m_spenders.begin(), wtx->m_spenders.end(),
                           [&](const SpenderLink& link) { return link.n < tx.vout.size() && SpenderCounts(*link.spender); });
    }
    const Txid& txid = tx.GetHash();
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        // Without a stored entry there are no links to scan, so each output is looked up in the
        // index by its outpoint.
        if (IsOutputSpent(COutPoint{txid, i})) return true;
    }
    return false;
}

// `wtx` must already be in mapWallet under its final address: parents keep a raw pointer to it.
// Works in two directions, first the spenders of its outputs, then its own place among its
// parents' links.
void CWallet::LinkSpends(CWalletTx& wtx)
{
    wtx.m_spenders.clear();
    const Txid& txid = wtx.GetHash();
    for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
        const auto [first, last] = m_tx_spends.equal_range(COutPoint{txid, i});
        for (auto it = first; it != last; ++it) {
            // A spender known only by id gets no link yet; its own LinkSpends call adds it when it
            // is stored.
            if (CWalletTx* spender = FindWalletTx(it->second)) wtx.m_spenders.push_back({i, spender});
        }
    }
    // Entries naming `wtx` as spender before it is indexed come from an entry filled again or
    // from callers that record a spend ahead of storing its transaction; links made for them
    // earlier are made again. Each outpoint once: an input repeated (a hostile record) already
    // has one index entry per repetition.
    std::vector<COutPoint> spent;
    spent.reserve(wtx.tx->vin.size());
    for (const CTxIn& txin : wtx.tx->vin) spent.push_back(txin.prevout);
    std::sort(spent.begin(), spent.end());
    spent.erase(std::unique(spent.begin(), spent.end()), spent.end());
    const uint256& id = txid.ToUint256();
    for (const COutPoint& outpoint : spent) {
        CWalletTx* parent = FindWalletTx(outpoint.hash);
        // A transaction cannot spend its own outputs; a record claiming so was linked above.
        if (!parent || parent == &wtx) continue;
        auto& links = parent->m_spenders;
        for (auto it = links.begin(); it != links.end();) {
            // Matching on n as well keeps links to the parent's other outputs. If `wtx` spends
            // outputs 0 and 1, the pass for 0 leaves those for 1 alone.
            it = it->spender == &wtx && it->n == outpoint.n ? links.erase(it) : std::next(it);
        }
        const auto [first, last] = m_tx_spends.equal_range(outpoint);
        for (auto it = first; it != last; ++it) {
            // Rival spenders of the same outpoint keep the links they already have, so only
            // entries naming `wtx` are added.
            if (it->second == id) parent->m_spenders.push_back({outpoint.n, &wtx});
        }
    }
}

// Must run before the transaction leaves mapWallet, or its parents would keep dangling pointers.
// Index entries are not touched.
void CWallet::UnlinkSpends(const CWalletTx& wtx)
{
    if (!wtx.tx) return;
    for (const CTxIn& txin : wtx.tx->vin) {
        CWalletTx* parent = FindWalletTx(txin.prevout.hash);
        if (!parent) continue;
        auto& links = parent->m_spenders;
        for (auto it = links.begin(); it != links.end();) {
            // Matches on the spender alone, so one pass clears its links to every output of this
            // parent.
            it = it->spender == &wtx ? links.erase(it) : std::next(it);
        }
    }
}

void CWallet::AddOutpointSpend(const COutPoint& outpoint, const uint256& spender, WalletBatch* batch)
{
    // The sizes are read before the insertion because NoteRelevanceKey is given the state from
    // before the index grew.
    const RelevanceSizes before = CurrentRelevanceSizes();
    m_tx_spends.emplace(outpoint, spender);
    NoteRelevanceKey(TxRelevanceFilter::KeyOf(outpoint.hash), before);
    if (CWalletTx* parent = FindWalletTx(outpoint.hash)) {
        // Needs both ends stored; otherwise only the index records the spend until LinkSpends
        // runs.
        if (CWalletTx* spending = FindWalletTx(spender)) parent->m_spenders.push_back({outpoint.n, spending});
    }
    // A lock on an output is dropped once a spend of it is recorded. A temporary batch is opened
    // only if the caller gave none.
    if (IsOutputLocked(outpoint)) {
        if (batch) {
            UnlockOutput(outpoint, batch);
        } else {
            WalletBatch temporary(GetDatabase());
            UnlockOutput(outpoint, &temporary);
        }
    }
    // The range is taken after the insertion, so the new spender takes part in the sync.
    SyncSpendMetadata(m_tx_spends.equal_range(outpoint));
}

void CWallet::AddTxSpends(const CWalletTx& wtx, WalletBatch* batch)
{
    // A coinbase input has a null prevout. Indexing it would put all coinbases under one key and
    // make them look like conflicts of each other.
    if (wtx.IsCoinBase()) return;
    const uint256 spender = wtx.GetHash().ToUint256();
    for (const CTxIn& txin : wtx.tx->vin) AddOutpointSpend(txin.prevout, spender, batch);
}

// Spreads the details of the earliest spender to its copies. With order positions 7 and 4, the one
// at 4 is the source and the one at 7 is overwritten.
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
        // Only transactions that differ in nothing but signature scripts are copies; a true double
        // spend keeps its own details.
        if (!copy || copy == oldest || !copy->SameExceptSignatureScripts(*oldest)) continue;
        copy->mapValue = oldest->mapValue;
        copy->vOrderForm = oldest->vOrderForm;
        copy->nTimeSmart = oldest->nTimeSmart;
        copy->fFromMe = oldest->fFromMe;
    }
}

} // namespace wallet

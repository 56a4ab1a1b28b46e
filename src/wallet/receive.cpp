#include <wallet/receive.h>

#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <util/check.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace wallet {

namespace {

/** Scripts longer than this can never be spent. */
constexpr size_t UNSPENDABLE_SCRIPT_SIZE{10'000};
/** Lock times up to this are heights; larger ones are times. */
constexpr uint32_t LOCKTIME_HEIGHT_LIMIT{499'999'999};

void CheckMoneyRange(CAmount value, const char* function)
{
    if (!MoneyRange(value)) throw std::runtime_error(std::string{function} + ": value out of range");
}

void CheckFilter(const isminefilter& filter) { Assert(filter < ISMINE_FILTER_COUNT); }

bool IsProvablyUnspendableScript(const CScript& script)
{
    return !script.empty() && (script[0] == OP_RETURN || script.size() > UNSPENDABLE_SCRIPT_SIZE);
}

/** How far ahead of the entry at work a balance pass asks for the next ones: far enough that a
 *  fetch is done by the entry's turn, near enough that its lines are still in the cache. */
constexpr std::ptrdiff_t BALANCE_PREFETCH_DISTANCE{8};

/** Asks for what a balance pass reads of a transaction whose amounts are cached: its state and
 *  its amount cache (one word per slot, both ends asked so that a cache across two lines is
 *  whole). The entries lie scattered in memory, and on a large wallet taking
 *  their misses one after another is most of the pass. */
void PrefetchBalanceLines(const CWalletTx& wtx)
{
    __builtin_prefetch(&wtx.m_state);
    const auto* cache = reinterpret_cast<const unsigned char*>(&wtx.m_amount_caches);
    __builtin_prefetch(cache);
    __builtin_prefetch(cache + sizeof(FilterAmountCache) - 1);
}

} // namespace

isminetype InputIsMine(const CWallet& wallet, const CTxIn& txin)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    return wallet.IsMineOutPoint(txin.prevout);
}

bool AllInputsMine(const CWallet& wallet, const CTransaction& tx, const isminefilter& filter)
{
    LOCK(wallet.m_wallet_mutex);
    for (const CTxIn& txin : tx.vin) {
        if (!(InputIsMine(wallet, txin) & filter)) return false;
    }
    return true;
}

CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout, const isminefilter& filter)
{
    CheckMoneyRange(txout.nValue, "OutputGetCredit");
    LOCK(wallet.m_wallet_mutex);
    return (wallet.IsMineOutput(txout) & filter) ? txout.nValue : 0;
}

CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx, const isminefilter& filter)
{
    CAmount credit{0};
    for (const CTxOut& txout : tx.vout) {
        credit += OutputGetCredit(wallet, txout, filter);
        CheckMoneyRange(credit, "TxGetCredit");
    }
    return credit;
}

bool ScriptIsChange(const CWallet& wallet, const CScript& script)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    if (wallet.IsMineScript(script) == ISMINE_NO) return false;
    CTxDestination dest;
    if (!ExtractDestination(script, dest)) return true;
    return wallet.LookupAddressBookEntry(dest, /*allow_change=*/false) == nullptr;
}

bool OutputIsChange(const CWallet& wallet, const CTxOut& txout) { return ScriptIsChange(wallet, txout.scriptPubKey); }

CAmount OutputGetChange(const CWallet& wallet, const CTxOut& txout)
{
    CheckMoneyRange(txout.nValue, "OutputGetChange");
    return OutputIsChange(wallet, txout) ? txout.nValue : 0;
}

CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx)
{
    LOCK(wallet.m_wallet_mutex);
    CAmount change{0};
    for (const CTxOut& txout : tx.vout) {
        change += OutputGetChange(wallet, txout);
        CheckMoneyRange(change, "TxGetChange");
    }
    return change;
}

CAmount CachedTxGetChange(const CWallet& wallet, const CWalletTx& wtx)
{
    if (wtx.m_change_cached) return wtx.m_change_amount;
    wtx.m_change_amount = TxGetChange(wallet, *wtx.tx);
    wtx.m_change_cached = true;
    return wtx.m_change_amount;
}

CAmount GetCachedAmount(const CWallet& wallet, const CWalletTx& wtx, CWalletTx::AmountKind kind,
                        const isminefilter& filter)
{
    CheckFilter(filter);
    if (const auto cached = wtx.m_amount_caches.Find(kind, filter)) return *cached;
    const CAmount amount = kind == CWalletTx::DEBIT ? wallet.GetDebit(*wtx.tx, filter) : TxGetCredit(wallet, *wtx.tx, filter);
    if (wtx.m_amount_caches.Set(kind, filter, amount)) wtx.m_caches_empty = false;
    return amount;
}

CAmount CachedTxGetDebit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter)
{
    CheckFilter(filter);
    // A coinbase's one input spends nothing, so it has no debit either.
    if (wtx.tx->vin.empty() || wtx.IsCoinBase()) return 0;
    const isminefilter own = filter & ISMINE_ALL;
    if (!own) return 0;
    return GetCachedAmount(wallet, wtx, CWalletTx::DEBIT, own);
}

bool CachedTxIsFromMe(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter)
{
    return CachedTxGetDebit(wallet, wtx, filter) > 0;
}

CAmount CachedTxGetCredit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    CheckFilter(filter);
    if (wallet.IsImmatureCoinbaseTx(wtx)) return 0;
    const isminefilter own = filter & ISMINE_ALL;
    if (!own) return 0;
    return GetCachedAmount(wallet, wtx, CWalletTx::CREDIT, own);
}

CAmount CachedTxGetImmatureCredit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    CheckFilter(filter);
    if (wallet.IsImmatureCoinbaseTx(wtx) && wtx.isConfirmed()) {
        return GetCachedAmount(wallet, wtx, CWalletTx::IMMATURE_CREDIT, filter);
    }
    return 0;
}

CAmount CachedTxGetAvailableCredit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    CheckFilter(filter);
    // Both-ownership and no-ownership filters are asked rarely; keeping them out leaves the cache
    // to the single-ownership passes of the balance.
    const isminefilter own = filter & ISMINE_ALL;
    const bool allow_cache = own == ISMINE_WATCH_ONLY || own == ISMINE_SPENDABLE;
    if (wallet.IsImmatureCoinbaseTx(wtx)) return 0;

    if (allow_cache) {
        if (const auto cached = wtx.m_amount_caches.Find(CWalletTx::AVAILABLE_CREDIT, filter)) return *cached;
    }

    const bool allow_used = (filter & ISMINE_USED) || !wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE);
    CAmount credit{0};
    for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
        const CTxOut& txout = wtx.tx->vout[i];
        if (wallet.IsOutputSpent(wtx, i)) continue;
        if (!allow_used && wallet.IsUsedScript(txout.scriptPubKey)) continue;
        credit += OutputGetCredit(wallet, txout, filter);
        if (!MoneyRange(credit)) throw std::runtime_error("CachedTxGetAvailableCredit : value out of range");
    }
    if (allow_cache && wtx.m_amount_caches.Set(CWalletTx::AVAILABLE_CREDIT, filter, credit)) wtx.m_caches_empty = false;
    return credit;
}

bool CachedTxIsTrusted(const CWallet& wallet, const CWalletTx& wtx, std::set<uint256>& trusted_parents)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    if (wtx.isConfirmed()) return true;
    if (wtx.isBlockConflicted()) return false;
    if (!wallet.m_spend_zero_conf_change) return false;
    if (!CachedTxIsFromMe(wallet, wtx, ISMINE_ALL)) return false;
    if (!wtx.IsInMempool()) return false;
    for (const CTxIn& txin : wtx.tx->vin) {
        const CWalletTx* parent = wallet.FindWalletTx(txin.prevout.hash);
        if (!parent) return false;
        if (txin.prevout.n >= parent->tx->vout.size()) return false;
        if (wallet.IsMineOutput(parent->tx->vout[txin.prevout.n]) != ISMINE_SPENDABLE) return false;
        const uint256& parent_id = parent->GetHash().ToUint256();
        if (trusted_parents.contains(parent_id)) continue;
        if (!CachedTxIsTrusted(wallet, *parent, trusted_parents)) return false;
        trusted_parents.insert(parent_id);
    }
    return true;
}

bool CachedTxIsTrusted(const CWallet& wallet, const CWalletTx& wtx)
{
    LOCK(wallet.m_wallet_mutex);
    std::set<uint256> trusted_parents;
    return CachedTxIsTrusted(wallet, wtx, trusted_parents);
}

Balance TallyBalance(const CWallet& wallet, int min_depth, bool avoid_reuse)
{
    Balance balance;
    const isminefilter reuse = avoid_reuse ? ISMINE_NO : ISMINE_USED;
    LOCK(wallet.m_wallet_mutex);
    std::set<uint256> trusted_parents;
    const auto end = wallet.mapWallet.end();
    for (auto it = wallet.mapWallet.begin(); it != end; ++it) {
        if (end - it > BALANCE_PREFETCH_DISTANCE) PrefetchBalanceLines(it[BALANCE_PREFETCH_DISTANCE].second);
        const CWalletTx& wtx = it->second;
        const bool trusted = CachedTxIsTrusted(wallet, wtx, trusted_parents);
        const int depth = wallet.GetTxDepthInMainChain(wtx);
        const CAmount mine = CachedTxGetAvailableCredit(wallet, wtx, ISMINE_SPENDABLE | reuse);
        const CAmount watch = CachedTxGetAvailableCredit(wallet, wtx, ISMINE_WATCH_ONLY | reuse);
        if (trusted && depth >= min_depth) {
            balance.m_mine_trusted += mine;
            balance.m_watchonly_trusted += watch;
        } else if (!trusted && depth == 0 && wtx.IsInMempool()) {
            balance.m_mine_untrusted_pending += mine;
            balance.m_watchonly_untrusted_pending += watch;
        }
        balance.m_mine_immature += CachedTxGetImmatureCredit(wallet, wtx, ISMINE_SPENDABLE);
        balance.m_watchonly_immature += CachedTxGetImmatureCredit(wallet, wtx, ISMINE_WATCH_ONLY);
    }
    return balance;
}

void CWalletTx::GetAmounts(const CWallet& wallet, std::vector<COutputEntry>& received, std::vector<COutputEntry>& sent,
                           CAmount& fee, const isminefilter& filter, bool include_change) const
{
    fee = 0;
    received.clear();
    sent.clear();
    const CAmount debit = CachedTxGetDebit(wallet, *this, filter);
    if (debit > 0) fee = debit - tx->GetValueOut();

    LOCK(wallet.m_wallet_mutex);
    for (uint32_t i = 0; i < tx->vout.size(); ++i) {
        const CTxOut& txout = tx->vout[i];
        const isminetype mine = wallet.IsMineOutput(txout);
        if (debit > 0) {
            if (!include_change && OutputIsChange(wallet, txout)) continue;
        } else if (!(mine & filter)) {
            continue;
        }
        CTxDestination address;
        if (!ExtractDestination(txout.scriptPubKey, address) && !IsProvablyUnspendableScript(txout.scriptPubKey)) {
            wallet.WalletLogPrintf("CWalletTx::GetAmounts: Unknown transaction type found, txid %s\n", GetHash().ToString());
            address = CNoDestination{};
        }
        const COutputEntry entry{address, txout.nValue, static_cast<int>(i)};
        if (debit > 0) sent.push_back(entry);
        if (mine & filter) received.push_back(entry);
    }
}

namespace {

/** The owned destinations a walk over the wallet's outputs meets, each with a `T` of the walk's
 *  own. Most outputs pay a script met before (a change chain, a reused receiving address), so
 *  each distinct script is matched against the key managers and decoded once per walk, and each
 *  later meeting is one hash lookup instead of the managers' lookups, two template matches and
 *  an ordered search by destination. */
template <typename T>
class OwnedDestinations
{
public:
    using Entry = std::pair<const CTxDestination, T>;

    /** The entry of the destination `script` pays (made with `T{}` when first met), when the
     *  wallet owns the script and it has an address; null otherwise. */
    Entry* Find(const CWallet& wallet, const CScript& script) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
    {
        const auto [it, inserted] = m_scripts.try_emplace(script, nullptr);
        if (inserted) {
            CTxDestination dest;
            // Two scripts may decode to one destination; they share its entry.
            if (wallet.IsMineScript(script) != ISMINE_NO && ExtractDestination(script, dest)) {
                it->second = &*m_entries.try_emplace(std::move(dest)).first;
            }
        }
        return it->second;
    }

    /** Every destination met, with its `T`. */
    std::map<CTxDestination, T>& Entries() { return m_entries; }

private:
    std::unordered_map<CScript, Entry*, ScriptSaltedHasher> m_scripts;
    std::map<CTxDestination, T> m_entries;
};

} // namespace

std::map<CTxDestination, CAmount> GetAddressBalances(const CWallet& wallet)
{
    LOCK(wallet.m_wallet_mutex);
    OwnedDestinations<CAmount> balances;
    std::set<uint256> trusted_parents;
    for (const auto& [hash, wtx] : wallet.mapWallet) {
        if (!CachedTxIsTrusted(wallet, wtx, trusted_parents)) continue;
        if (wallet.IsImmatureCoinbaseTx(wtx)) continue;
        const int depth = wallet.GetTxDepthInMainChain(wtx);
        if (depth < (CachedTxIsFromMe(wallet, wtx, ISMINE_ALL) ? 0 : 1)) continue;
        for (uint32_t i = 0; i < wtx.tx->vout.size(); ++i) {
            const CTxOut& txout = wtx.tx->vout[i];
            auto* const entry = balances.Find(wallet, txout.scriptPubKey);
            if (entry && !wallet.IsOutputSpent(wtx, i)) entry->second += txout.nValue;
        }
    }
    return std::move(balances.Entries());
}

namespace {

/** Disjoint sets of destination numbers, merged by union by size with path halving, so that a
 *  wallet of many linked transactions is grouped in near-linear time. */
class DestinationUnion
{
public:
    /** A new set of its own; numbers are handed out from 0 on. */
    size_t Add()
    {
        m_parent.push_back(m_parent.size());
        m_size.push_back(1);
        return m_parent.size() - 1;
    }
    void Join(size_t a, size_t b)
    {
        a = Find(a);
        b = Find(b);
        if (a == b) return;
        if (m_size[a] < m_size[b]) std::swap(a, b);
        m_parent[b] = a;
        m_size[a] += m_size[b];
    }
    /** The sets, each number read as `dests[number]`. */
    std::set<std::set<CTxDestination>> Groups(const std::vector<const CTxDestination*>& dests)
    {
        std::map<size_t, std::set<CTxDestination>> by_root;
        for (size_t number = 0; number < m_parent.size(); ++number) by_root[Find(number)].insert(*dests[number]);
        std::set<std::set<CTxDestination>> groups;
        for (auto& [root, group] : by_root) groups.insert(std::move(group));
        return groups;
    }

private:
    size_t Find(size_t i)
    {
        while (m_parent[i] != i) {
            m_parent[i] = m_parent[m_parent[i]];
            i = m_parent[i];
        }
        return i;
    }
    std::vector<size_t> m_parent;
    std::vector<size_t> m_size;
};

} // namespace

std::set<std::set<CTxDestination>> GetAddressGroupings(const CWallet& wallet)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    // Each owned destination gets a number for the union when first met, and is asked once
    // whether it has a label (an output paid to a labelled destination is no change).
    OwnedDestinations<std::optional<size_t>> owned;
    DestinationUnion groups;
    std::vector<const CTxDestination*> dests;
    std::vector<bool> labelled;
    const auto number_of = [&](const CScript& script) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex) {
        auto* const entry = owned.Find(wallet, script);
        if (!entry) return std::optional<size_t>{};
        if (!entry->second) {
            entry->second = groups.Add();
            dests.push_back(&entry->first);
            labelled.push_back(wallet.LookupAddressBookEntry(entry->first, /*allow_change=*/false) != nullptr);
        }
        return entry->second;
    };
    // One pass reads each transaction and looks none up by id (on a large wallet, a lookup per
    // input would be most of the time: a hash and misses at scattered places). The inputs that
    // spend an owned output are the output's spender links, which the wallet keeps for every
    // input whose spent transaction it holds; the spends and the change they join are then
    // matched by spender in two lists sorted by transaction. Every owned output is a destination
    // of its own group at least.
    using ByTx = std::pair<const CWalletTx*, size_t>;
    std::vector<ByTx> spent;      // (spender, destination number of the output it spends)
    std::vector<ByTx> unlabelled; // (transaction, destination number of an unlabelled owned output)
    std::vector<std::optional<size_t>> numbers;
    for (const auto& [hash, wtx] : wallet.mapWallet) {
        numbers.clear();
        for (const CTxOut& txout : wtx.tx->vout) {
            const std::optional<size_t> number = number_of(txout.scriptPubKey);
            numbers.push_back(number);
            if (number && !labelled[*number]) unlabelled.emplace_back(&wtx, *number);
        }
        for (const SpenderLink& link : wtx.m_spenders) {
            if (link.n < numbers.size() && numbers[link.n]) spent.emplace_back(link.spender, *numbers[link.n]);
        }
    }
    // A transaction that spends some of the wallet's outputs joins them and its unlabelled
    // owned outputs (its change) in one group.
    const auto by_tx = [](const ByTx& a, const ByTx& b) { return std::less<const CWalletTx*>{}(a.first, b.first); };
    std::sort(spent.begin(), spent.end(), by_tx);
    std::sort(unlabelled.begin(), unlabelled.end(), by_tx);
    auto change = unlabelled.begin();
    for (auto it = spent.begin(); it != spent.end();) {
        const CWalletTx* const spender = it->first;
        const size_t group = it->second;
        for (; it != spent.end() && it->first == spender; ++it) groups.Join(group, it->second);
        while (change != unlabelled.end() && by_tx(*change, {spender, 0})) ++change;
        for (; change != unlabelled.end() && change->first == spender; ++change) groups.Join(group, change->second);
    }
    return groups.Groups(dests);
}

CAmount TallyFlowBalance(const CWallet& wallet, const isminefilter& filter, int min_depth)
{
    LOCK(wallet.m_wallet_mutex);
    CAmount balance{0};
    const int tip_height = wallet.GetLastBlockHeight();
    std::optional<int64_t> tip_mtp;
    const auto median_time_past = [&]() {
        if (!tip_mtp) {
            int64_t mtp{0};
            if (!wallet.chain().findBlock(wallet.GetLastBlockHash(), interfaces::FoundBlock().mtpTime(mtp))) {
                throw NonFatalCheckError("this->chain().findBlock(tip_blockhash, interfaces::FoundBlock().mtpTime(tip_mtp))",
                                         __FILE__, __LINE__, __func__);
            }
            tip_mtp = mtp;
        }
        return *tip_mtp;
    };
    const auto is_final = [&](const CTransaction& tx) {
        if (tx.nLockTime <= static_cast<uint32_t>(tip_height)) return true;
        const bool all_final = std::all_of(tx.vin.begin(), tx.vin.end(),
                                           [](const CTxIn& txin) { return txin.nSequence == CTxIn::SEQUENCE_FINAL; });
        if (all_final) return true;
        if (tx.nLockTime <= LOCKTIME_HEIGHT_LIMIT) return false;
        return static_cast<int64_t>(tx.nLockTime) < median_time_past();
    };

    for (const auto& [hash, wtx] : wallet.mapWallet) {
        const int depth = wallet.GetTxDepthInMainChain(wtx);
        if (depth < 0 || wallet.IsImmatureCoinbaseTx(wtx)) continue;
        if (depth == 0 && !wtx.tx->vin.empty()) {
            bool skip{false};
            for (const CTxIn& txin : wtx.tx->vin) {
                if (wallet.m_tx_spends.count(txin.prevout) >= 2) {
                    skip = !wtx.IsInMempool();
                    break;
                }
            }
            if (skip || !is_final(*wtx.tx)) continue;
        }
        const CAmount debit = wallet.GetDebit(*wtx.tx, filter);
        CAmount net = debit;
        for (const CTxOut& txout : wtx.tx->vout) {
            if (debit > 0 && OutputIsChange(wallet, txout)) {
                net -= txout.nValue;
            } else if ((wallet.IsMineOutput(txout) & filter) && depth >= min_depth) {
                balance += txout.nValue;
            }
        }
        if (debit > 0) balance -= net;
    }
    return balance;
}

} // namespace wallet

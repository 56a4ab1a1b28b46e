/*
 * Ranks pool entries by fee rate, answers queries about them, and keeps side tables and totals in
 * step as links change and entries leave. Lookups go through mapTx by txid or witness id and give
 * copies, or handles and pointers that hold while the entry stays in the pool. Methods that lock
 * cs can call one another because the mutex is recursive. UpdateChild and UpdateParent book link
 * memory in cachedInnerUsage; removeUnchecked takes back an entry's share of the tables and totals
 * and erases the entry itself last, since the earlier steps read from it.
 */
#include <txmempool.h>

#include <node/validation_signals.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/scheduler.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>

namespace {
// Memory estimates: an entry with its container node, a spent-outpoint node, a prioritisation
// node, and one parent or child link.
constexpr uint64_t ENTRY_USAGE{512};
constexpr uint64_t NEXT_TX_USAGE{64};
constexpr uint64_t DELTA_USAGE{96};
// Charged per side: a parent and child that refer to each other cost 2 × 64 = 128.
constexpr uint64_t LINK_USAGE{64};

constexpr int32_t MAX_CHECK_RATIO{1'000'000};
constexpr std::chrono::milliseconds DUST_TASK_PERIOD{900'000};

/** (fee, size) with the higher rate of the entry alone and with its descendants. */
std::pair<double, double> DescendantScore(const CTxMemPoolEntry& e)
{
    // Rates are compared by cross-multiplying, without division. With fee 100 and size 200 alone,
    // and 900 and 600 with descendants, 100 × 600 = 60,000 is below 900 × 200 = 180,000, so (900,
    // 600) is returned. Doubles keep large products from overflowing an integer, at the price of
    // rounding.
    const double f1 = static_cast<double>(e.GetModifiedFee()) * static_cast<double>(e.GetSizeWithDescendants());
    const double f2 = static_cast<double>(e.GetModFeesWithDescendants()) * static_cast<double>(e.GetTxSize());
    if (f1 < f2) return {static_cast<double>(e.GetModFeesWithDescendants()), static_cast<double>(e.GetSizeWithDescendants())};
    return {static_cast<double>(e.GetModifiedFee()), static_cast<double>(e.GetTxSize())};
}

/** (fee, size) with the lower rate of the entry alone and with its ancestors. */
std::pair<double, double> AncestorScore(const CTxMemPoolEntry& e)
{
    // The mirror case: fee 900 and size 300 alone, 1,000 and 500 with ancestors, give 450,000 >
    // 300,000, so (1,000, 500) is returned. A high-fee child is thus held down by the cheap
    // parents it needs.
    const double f1 = static_cast<double>(e.GetModifiedFee()) * static_cast<double>(e.GetSizeWithAncestors());
    const double f2 = static_cast<double>(e.GetModFeesWithAncestors()) * static_cast<double>(e.GetTxSize());
    if (f1 > f2) return {static_cast<double>(e.GetModFeesWithAncestors()), static_cast<double>(e.GetSizeWithAncestors())};
    return {static_cast<double>(e.GetModifiedFee()), static_cast<double>(e.GetTxSize())};
}

MempoolTransactionInfo InfoOf(const CTxMemPoolEntry& e)
{
    // The last field is the prioritisation share: base fee 1,000 with modified fee 1,500 gives
    // 500.
    return MempoolTransactionInfo{e.GetSharedTx(), e.GetTime(), e.GetFee(), e.GetTxSize(), e.GetModifiedFee() - e.GetFee()};
}
} // namespace

// The sort keys are fees and totals stored in the entry. Changing them for an entry inside mapTx
// has to go through the container's modify, or the ordered indexes go stale; the same holds for
// AncestorFeerateLess.
bool DescendantFeerateLess::operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
{
    const auto [a_fee, a_size] = DescendantScore(a);
    const auto [b_fee, b_size] = DescendantScore(b);
    const double f1 = a_fee * b_size;
    const double f2 = a_size * b_fee;
    if (f1 == f2) return a.GetTime() >= b.GetTime();
    return f1 < f2;
}

bool AncestorFeerateLess::operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
{
    const auto [a_fee, a_size] = AncestorScore(a);
    const auto [b_fee, b_size] = AncestorScore(b);
    const double f1 = a_fee * b_size;
    const double f2 = a_size * b_fee;
    if (f1 == f2) return a.GetTx().GetHash() < b.GetTx().GetHash();
    return f1 > f2;
}

bool DepthAndFeerateLess::operator()(const CTxMemPoolEntry& a, const CTxMemPoolEntry& b) const
{
    const auto a_count = static_cast<uint64_t>(a.GetCountWithAncestors());
    const auto b_count = static_cast<uint64_t>(b.GetCountWithAncestors());
    // A child has at least one ancestor more than its parent, so this test alone puts parents
    // ahead of their children.
    if (a_count != b_count) return a_count < b_count;
    // Uses the base fee, so a prioritisation does not move an entry in this order.
    const double g = static_cast<double>(a.GetFee()) * static_cast<double>(b.GetTxSize());
    const double h = static_cast<double>(b.GetFee()) * static_cast<double>(a.GetTxSize());
    if (g != h) return g > h;
    return b.GetTx().GetHash() < a.GetTx().GetHash();
}

// The dust rate is read from m_opts because opts has been moved from by then. Members are
// initialised in declaration order, so m_opts must stay declared before m_dust_relay_fee_per_k.
CTxMemPool::CTxMemPool(Options opts, bilingual_str& error)
    : m_last_rolling_fee_update{GetTimeSeconds()},
      m_opts{std::move(opts)},
      m_dust_relay_fee_per_k{m_opts.dust_relay_feerate.GetFeePerK()}
{
    // Out-of-range ratios are pulled in rather than refused: -1 becomes 0 and 5,000,000 becomes
    // 1,000,000.
    m_opts.check_ratio = std::clamp<int32_t>(m_opts.check_ratio, 0, MAX_CHECK_RATIO);
    // 40 × the descendant size limit, in whole megabytes rounded up. 128-bit so that no option
    // value can overflow the comparison.
    const __int128 minimum{std::max<__int128>(0, __int128{40} * m_opts.limits.descendant_size_vbytes)};
    if (__int128{m_opts.max_size_bytes} < minimum) {
        // A descendant limit of 101,000 vbytes needs 4,040,000 bytes; adding 999,999 before the
        // division makes the message say 5 MB, not 4.
        const int64_t megabytes = static_cast<int64_t>((minimum + 999'999) / 1'000'000);
        error = tinyformat::FormatBilingual(TranslateLiteral("-maxmempool must be at least %d MB"), megabytes);
    }
    // Keeps the configured rate separately, as dust_relay_feerate may be changed later.
    m_opts.dust_relay_feerate_floor = m_opts.dust_relay_feerate;
    if (m_opts.scheduler) {
        // Runs every 15 minutes. The task holds a bare `this`, so the pool must outlive the
        // scheduler's use of it.
        m_opts.scheduler->scheduleEvery([this] { UpdateDynamicDustFeerate(); }, DUST_TASK_PERIOD);
    } else {
        // A dynamic dust target relies on the periodic task, so setting one without a scheduler
        // aborts at construction.
        Assert(m_opts.scheduler || !m_opts.dust_relay_target);
    }
}

CTxMemPool::~CTxMemPool() = default;

size_t CTxMemPool::size() const
{
    LOCK(cs);
    return mapTx.size();
}

uint64_t CTxMemPool::GetTotalTxSize() const
{
    LOCK(cs);
    return totalTxSize;
}

CAmount CTxMemPool::GetTotalFee() const
{
    LOCK(cs);
    return m_total_fee;
}

// Gives the number the next event will take, not the last one used.
uint64_t CTxMemPool::GetSequence() const
{
    LOCK(cs);
    return m_next_sequence;
}

// removeUnchecked draws from the same counter, so additions and removals fall into one sequence.
uint64_t CTxMemPool::GetAndIncrementSequence()
{
    LOCK(cs);
    return m_next_sequence++;
}

bool CTxMemPool::exists(const GenTxid& gtxid) const
{
    LOCK(cs);
    if (gtxid.IsWtxid()) return mapTx.get<by_wtxid>().count(gtxid.GetHash()) != 0;
    return mapTx.count(gtxid.GetHash()) != 0;
}

// The shared pointer keeps the transaction alive even if its entry leaves the pool after the lock
// is released.
CTransactionRef CTxMemPool::get(const uint256& txid) const
{
    LOCK(cs);
    const auto it = mapTx.find(txid);
    return it == mapTx.end() ? nullptr : it->GetSharedTx();
}

// The pointer refers into mapTx and dies with the entry, so it must not be kept after cs is
// released.
const CTxMemPoolEntry* CTxMemPool::GetEntry(const uint256& txid) const
{
    const auto it = mapTx.find(txid);
    return it == mapTx.end() ? nullptr : &*it;
}

std::optional<CTxMemPool::txiter> CTxMemPool::GetIter(const uint256& txid) const
{
    const auto it = mapTx.find(txid);
    if (it == mapTx.end()) return std::nullopt;
    return it;
}

CTxMemPool::setEntries CTxMemPool::FindEntryIters(const std::set<uint256>& txids) const
{
    setEntries result;
    for (const uint256& txid : txids) {
        if (const auto it = GetIter(txid)) result.insert(*it);
    }
    return result;
}

std::vector<CTxMemPool::txiter> CTxMemPool::FindEntryIterVector(const std::vector<uint256>& txids) const
{
    std::vector<txiter> result;
    result.reserve(txids.size());
    for (const uint256& txid : txids) {
        const auto it = GetIter(txid);
        // One miss discards the handles already found. An empty result therefore also comes from
        // an empty request, which callers have to tell apart themselves.
        if (!it) return {};
        result.push_back(*it);
    }
    return result;
}

namespace {
template <typename Index>
std::optional<CTxMemPool::txiter> Lookup(const Index& index, const CTxMemPool::EntryIndex& map_tx, const GenTxid& gtxid)
{
    if (gtxid.IsWtxid()) {
        const auto& by_wtxid = index.template get<CTxMemPool::by_wtxid>();
        const auto it = by_wtxid.find(gtxid.GetHash());
        if (it == by_wtxid.end()) return std::nullopt;
        // The witness-id index has its own iterator type; project turns the hit into the index 0
        // handle that txiter stands for.
        return map_tx.project<0>(it);
    }
    const auto it = map_tx.find(gtxid.GetHash());
    if (it == map_tx.end()) return std::nullopt;
    return it;
}
} // namespace

MempoolTransactionInfo CTxMemPool::EntryInfo(const GenTxid& gtxid) const
{
    LOCK(cs);
    const auto it = Lookup(mapTx, mapTx, gtxid);
    // A missing transaction gives a default record, recognisable by its null tx.
    return it ? InfoOf(**it) : MempoolTransactionInfo{};
}

MempoolTransactionInfo CTxMemPool::RelayInfo(const GenTxid& gtxid, uint64_t last_sequence) const
{
    LOCK(cs);
    const auto it = Lookup(mapTx, mapTx, gtxid);
    // The bound is exclusive: an entry with sequence 7 is reported for last_sequence 8 but not for
    // 7.
    if (!it || (*it)->GetSequence() >= last_sequence) return {};
    return InfoOf(**it);
}

std::vector<CTxMemPool::txiter> CTxMemPool::EntriesByDepthAndFeerate() const
{
    std::vector<txiter> result;
    result.reserve(mapTx.size());
    for (auto it = mapTx.begin(); it != mapTx.end(); ++it) result.push_back(it);
    // None of the container's indexes has this order, so each call sorts all handles while cs is
    // held.
    std::sort(result.begin(), result.end(), [](txiter a, txiter b) { return DepthAndFeerateLess{}(*a, *b); });
    return result;
}

std::vector<std::reference_wrapper<const CTxMemPoolEntry>> CTxMemPool::AllEntries() const
{
    std::vector<std::reference_wrapper<const CTxMemPoolEntry>> result;
    result.reserve(mapTx.size());
    for (const txiter it : EntriesByDepthAndFeerate()) result.emplace_back(*it);
    return result;
}

std::vector<MempoolTransactionInfo> CTxMemPool::AllTransactionInfo() const
{
    LOCK(cs);
    std::vector<MempoolTransactionInfo> result;
    result.reserve(mapTx.size());
    for (const txiter it : EntriesByDepthAndFeerate()) result.push_back(InfoOf(*it));
    return result;
}

bool CTxMemPool::DepthAndFeerateBefore(const uint256& a, const uint256& b, bool wtxid) const
{
    LOCK(cs);
    const GenTxid ga{wtxid, a};
    const GenTxid gb{wtxid, b};
    const auto j = Lookup(mapTx, mapTx, gb);
    // Missing transactions rank ahead of present ones, and two missing ones are equal. Testing b
    // first makes the answer false in both directions for such a pair, as a strict ordering
    // requires.
    if (!j) return false;
    const auto i = Lookup(mapTx, mapTx, ga);
    if (!i) return true;
    return DepthAndFeerateLess{}(**i, **j);
}

// Climbs the parent links to the roots, the entries without pool parents, and returns the largest
// descendant count among them. With two roots counting 3 and 5 the result is 5; an entry without
// parents yields its own count.
uint64_t CTxMemPool::MaxRootDescendantCount(txiter entry) const
{
    std::vector<txiter> stack{entry};
    setEntries seen{entry};
    uint64_t result{0};
    while (!stack.empty()) {
        const txiter it = stack.back();
        stack.pop_back();
        const auto& parents = it->GetMemPoolParentsConst();
        if (parents.empty()) {
            result = std::max(result, static_cast<uint64_t>(it->GetCountWithDescendants()));
            continue;
        }
        for (const CTxMemPoolEntry& parent : parents) {
            const txiter parent_it = mapTx.iterator_to(parent);
            // An ancestor reachable by several paths is queued once, which bounds the walk.
            if (seen.insert(parent_it).second) stack.push_back(parent_it);
        }
    }
    return result;
}

void CTxMemPool::GetAncestryCounts(const uint256& txid, size_t& ancestors, size_t& descendants,
                                   size_t* ancestor_size, CAmount* ancestor_fees) const
{
    LOCK(cs);
    const auto it = mapTx.find(txid);
    ancestors = descendants = 0;
    // For an unknown txid both counts are 0 and the optional outputs are left untouched.
    if (it == mapTx.end()) return;
    ancestors = static_cast<size_t>(it->GetCountWithAncestors());
    if (ancestor_size) *ancestor_size = static_cast<size_t>(it->GetSizeWithAncestors());
    if (ancestor_fees) *ancestor_fees = it->GetModFeesWithAncestors();
    // This is the largest count seen from a root above the entry, which can exceed the entry's own
    // descendant count.
    descendants = static_cast<size_t>(MaxRootDescendantCount(it));
}

// Entries already in the set are skipped along with everything below them. A set reused across
// calls must therefore already hold the descendants of each member, which is the state this walk
// leaves behind.
void CTxMemPool::CollectDescendants(txiter entry, setEntries& descendants) const
{
    if (descendants.count(entry)) return;
    setEntries stage{entry};
    while (!stage.empty()) {
        const txiter it = *stage.begin();
        descendants.insert(it);
        stage.erase(stage.begin());
        for (const CTxMemPoolEntry& child : it->GetMemPoolChildrenConst()) {
            const txiter child_it = mapTx.iterator_to(child);
            if (!descendants.count(child_it)) stage.insert(child_it);
        }
    }
}

bool CTxMemPool::IsOutpointSpent(const COutPoint& outpoint) const
{
    LOCK(cs);
    return mapNextTx.count(outpoint) != 0;
}

const CTransaction* CTxMemPool::GetSpendingTx(const COutPoint& outpoint) const
{
    const auto it = mapNextTx.find(outpoint);
    return it == mapNextTx.end() ? nullptr : it->second;
}

bool CTxMemPool::SpendsNoMempoolOutputs(const CTransaction& tx) const
{
    for (const CTxIn& in : tx.vin) {
        // exists locks separately for each input, so a caller that needs one consistent answer for
        // all inputs must hold cs.
        if (exists(GenTxid::Txid(in.prevout.hash.ToUint256()))) return false;
    }
    return true;
}

void CTxMemPool::FindOutputsPayingScripts(const std::set<CScript>& scripts, std::map<COutPoint, Coin>& coins) const
{
    LOCK(cs);
    for (const CTxMemPoolEntry& entry : mapTx) {
        const CTransaction& tx = entry.GetTx();
        for (size_t i = tx.vout.size(); i-- > 0;) {
            if (!scripts.count(tx.vout[i].scriptPubKey)) continue;
            // emplace leaves a coin already present for the outpoint as it is. Outputs that
            // another pool transaction spends are reported too.
            coins.emplace(COutPoint{tx.GetHash(), static_cast<uint32_t>(i)}, Coin{tx.vout[i], MEMPOOL_HEIGHT, false});
        }
    }
}

void CTxMemPool::AddPrioritisationDeltas(const uint256& txid, double& priority_delta, CAmount& fee_delta) const
{
    const auto it = m_deltas.find(txid);
    if (it == m_deltas.end()) return;
    // Adds to the caller's values instead of setting them, so both must be initialised beforehand.
    priority_delta += it->second.first;
    fee_delta += it->second.second;
}

void CTxMemPool::ErasePrioritisation(const uint256& txid)
{
    m_deltas.erase(txid);
}

std::vector<PrioritisationInfo> CTxMemPool::ListPrioritisations() const
{
    LOCK(cs);
    std::vector<PrioritisationInfo> result;
    result.reserve(m_deltas.size());
    for (const auto& [txid, delta] : m_deltas) {
        const auto it = mapTx.find(txid);
        const bool in_mempool = it != mapTx.end();
        std::optional<CAmount> modified_fee;
        // Records may exist for transactions outside the pool; those are listed without a modified
        // fee.
        if (in_mempool) modified_fee = it->GetModifiedFee();
        result.push_back(PrioritisationInfo{in_mempool, delta.second, delta.first, modified_fee, txid});
    }
    return result;
}

uint64_t CTxMemPool::DynamicMemoryUsage() const
{
    LOCK(cs);
    // Computed from container sizes, not measured. Two entries with three spent outpoints and no
    // deltas count 2 × 512 + 3 × 64 = 1,216 bytes, plus the vector's buffer and the inner usage.
    // The vector counts by capacity, which is why removeUnchecked shrinks it.
    return ENTRY_USAGE * mapTx.size() + NEXT_TX_USAGE * mapNextTx.size() + DELTA_USAGE * m_deltas.size() +
           MallocUsage(txns_randomized.capacity() * sizeof(CTransactionRef)) + cachedInnerUsage;
}

void CTxMemPool::AddUnbroadcastTx(const uint256& txid)
{
    LOCK(cs);
    // Txids outside the pool are ignored. Together with the erase in removeUnchecked this keeps
    // the set a subset of the pool.
    if (exists(GenTxid::Txid(txid))) m_unbroadcast_set.insert(txid);
}

std::set<uint256> CTxMemPool::GetUnbroadcastTxs() const
{
    LOCK(cs);
    return m_unbroadcast_set;
}

bool CTxMemPool::IsUnbroadcastTx(const uint256& txid) const
{
    LOCK(cs);
    return m_unbroadcast_set.count(txid) != 0;
}

// `unchecked` affects the log text alone, and a txid not in the set is silently ignored.
void CTxMemPool::RemoveUnbroadcastTx(const uint256& txid, bool unchecked)
{
    LOCK(cs);
    if (m_unbroadcast_set.erase(txid) != 0) {
        LogDebug(VLLog::LogFlags::MEMPOOL, "Removed %i from set of unbroadcast txns%s\n", txid.GetHex(),
                 unchecked ? " before confirmation that txn was sent out" : "");
    }
}

void CTxMemPool::SetLoadAttempted(bool load_attempted)
{
    LOCK(cs);
    m_load_attempted = load_attempted;
}

bool CTxMemPool::LoadAttempted() const
{
    LOCK(cs);
    return m_load_attempted;
}

void CTxMemPool::UpdateChild(txiter entry, txiter child, bool add)
{
    auto& children = entry->GetMemPoolChildren();
    if (add) {
        // Usage moves only when the set really changed, so repeating an add or a removal cannot
        // skew cachedInnerUsage.
        if (children.insert(*child).second) cachedInnerUsage += LINK_USAGE;
    } else if (children.erase(*child) != 0) {
        cachedInnerUsage -= LINK_USAGE;
    }
}

// Changes the child's side alone; the parent's side needs its own UpdateChild call.
void CTxMemPool::UpdateParent(txiter entry, txiter parent, bool add)
{
    auto& parents = entry->GetMemPoolParents();
    if (add) {
        if (parents.insert(*parent).second) cachedInnerUsage += LINK_USAGE;
    } else if (parents.erase(*parent) != 0) {
        cachedInnerUsage -= LINK_USAGE;
    }
}

// The entry's own child set stays filled. removeUnchecked uses its size when taking back the link
// memory.
void CTxMemPool::UnlinkFromChildren(txiter entry)
{
    // Copied: UpdateParent leaves the child's parent set, not this one, but the loop must not
    // depend on that.
    const CTxMemPoolEntry::Children children = entry->GetMemPoolChildrenConst();
    for (const CTxMemPoolEntry& child : children) UpdateParent(mapTx.iterator_to(child), entry, false);
}

void CTxMemPool::removeUnchecked(txiter it, MemPoolRemovalReason reason)
{
    // A number is used up for every removal, including those for a block, which are not announced
    // from here.
    const uint64_t sequence = m_next_sequence++;
    if (reason != MemPoolRemovalReason::BLOCK && m_opts.signals) {
        m_opts.signals->TransactionRemovedFromMempool(it->GetSharedTx(), reason, sequence);
    }
    // The reference belongs to the entry's transaction, so it is good until mapTx.erase below.
    const CTransaction& tx = it->GetTx();
    for (const CTxIn& in : tx.vin) mapNextTx.erase(in.prevout);

    RemoveUnbroadcastTx(tx.GetHash().ToUint256(), /*unchecked=*/true);

    // Removal in constant time: the last element moves into the freed slot. Removing index 1 of 5
    // gives the entry at index 4 the index 1, then drops the tail.
    if (txns_randomized.size() > 1) {
        // Looked up before the move empties the tail pointer. The assertion holds the rule that
        // each listed transaction has an entry in mapTx.
        const CTxMemPoolEntry* last = GetEntry(txns_randomized.back()->GetHash().ToUint256());
        Assert(last);
        last->m_randomized_index = it->m_randomized_index;
        txns_randomized[it->m_randomized_index] = std::move(txns_randomized.back());
        txns_randomized.pop_back();
        // Shrinks once less than half is used: with capacity 8, size 4 stays and size 3
        // reallocates.
        if (txns_randomized.size() * 2 < txns_randomized.capacity()) {
            try {
                txns_randomized.shrink_to_fit();
            } catch (const std::bad_alloc&) {
                // Keeping the larger buffer is harmless.
            }
        }
    } else {
        txns_randomized.clear();
    }

    for (const auto& [key, flags] : it->GetSpkReuseKeys()) {
        auto& slots = m_spk_reuse_map[key];
        // Slots are matched by object address, so a slot that belongs to another transaction
        // survives.
        if (slots.first == &tx) slots.first = nullptr;
        if (slots.second == &tx) slots.second = nullptr;
        // Dropping the key when both slots are null also removes a pair that operator[] may just
        // have created. `slots` dangles afterwards and must not be used.
        if (!slots.first && !slots.second) m_spk_reuse_map.erase(key);
    }

    totalTxSize -= static_cast<uint64_t>(it->GetTxSize());
    m_total_fee -= it->GetFee();
    // Takes back the link sets this entry holds plus its inner memory: one parent and two children
    // make 3 × 64 = 192. The relatives' links back to it are booked separately by UpdateParent and
    // UpdateChild.
    cachedInnerUsage -= LINK_USAGE * (it->GetMemPoolParentsConst().size() + it->GetMemPoolChildrenConst().size()) +
                        it->DynamicMemoryUsage();
    mapTx.erase(it);
    ++m_transactions_updated;
}

/*
 * Stores orphan transactions so that they can be found by wtxid and by each outpoint they spend,
 * and charges their weight to the peers that announced them. AddTx links a new orphan into the
 * list, both tables and the peer's state; EraseTx undoes all of that and is the one way out, used
 * for departed peers, expiry, random eviction and blocks alike. Once a parent is accepted,
 * AddChildrenToWorkSet queues its spenders and TakeWorkForPeer hands them out one by one. Work
 * sets hold wtxids instead of pointers, so an orphan may be erased while it is queued.
 */
#include <txorphanage.h>

#include <util/check.h>
#include <util/logging.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>

namespace {
// The narrowing cannot lose bits for a stored orphan, because AddTx has refused anything above
// MAX_ORPHAN_WEIGHT, which is far below the 32-bit limit.
uint32_t OrphanWeight(const CTransaction& tx)
{
    return static_cast<uint32_t>(GetTransactionWeight(tx));
}

int64_t NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()).count();
}
} // namespace

bool TxOrphanage::AddTx(const CTransactionRef& tx, NodeId peer)
{
    const Txid& txid = tx->GetHash();
    const Wtxid& wtxid = tx->GetWitnessId();

    // Checked first: the same wtxid means the same bytes, so an overweight transaction is never
    // stored and cannot be a known orphan. Compared before narrowing, so no weight can wrap below
    // the limit.
    const int64_t full_weight = GetTransactionWeight(*tx);
    if (full_weight > int64_t{MAX_ORPHAN_WEIGHT}) {
        LogDebug(VLLog::LogFlags::TXPACKAGES, "ignoring large orphan tx (size: %u, txid: %s, wtxid: %s)\n",
                 full_weight, txid.ToString(), wtxid.ToString());
        return false;
    }
    const uint32_t weight = static_cast<uint32_t>(full_weight);

    const uint64_t hash = m_wtxid_hasher(wtxid.ToUint256());
    // The hash only narrows the search; two wtxids may share one, so the full wtxid decides.
    OrphanEntry* known = m_orphans_by_wtxid.Find(hash, [&](const OrphanEntry& e) { return e.m_wtxid == wtxid; });
    if (known) {
        AddAnnouncerTo(*known, peer);
        return false;
    }
    // The list size is read before the element is appended, so it equals the index the entry will
    // get: with three orphans stored, the new one records position 3.
    auto& stored = m_orphan_list.emplace_back(std::make_unique<OrphanEntry>(
        OrphanEntry{wtxid, hash, tx, std::set<NodeId>{peer}, NowSeconds() + ORPHAN_LIFETIME, m_orphan_list.size()}));
    m_orphans_by_wtxid.Insert(hash, stored.get());
    for (const CTxIn& txin : tx->vin) {
        const uint64_t outpoint_hash = OutPointHash(txin.prevout);
        SpenderSet* spenders = FindSpenders(txin.prevout, outpoint_hash);
        if (!spenders) {
            // A spender set is created together with its first spender and deleted by EraseTx with
            // its last, so no empty set stays in the table.
            spenders = new SpenderSet{txin.prevout, {}};
            m_spenders_by_outpoint.Insert(outpoint_hash, spenders);
        }
        spenders->m_orphans.insert(stored.get());
    }

    m_usage_total += weight;
    m_announcement_total += 1;
    // The lookup creates the peer's state on its first orphan.
    m_peer_state[peer].m_usage += weight;

    LogDebug(VLLog::LogFlags::TXPACKAGES, "stored orphan tx %s (wtxid=%s), weight: %u (mapsz %u outsz %u)\n",
             txid.ToString(), wtxid.ToString(), weight, m_orphans_by_wtxid.size(), m_spenders_by_outpoint.size());
    return true;
}

TxOrphanage::~TxOrphanage()
{
    m_spenders_by_outpoint.ForEach([](SpenderSet* spenders) { delete spenders; });
}

TxOrphanage::OrphanEntry* TxOrphanage::FindOrphan(const Wtxid& wtxid) const
{
    return m_orphans_by_wtxid.Find(m_wtxid_hasher(wtxid.ToUint256()),
                                   [&](const OrphanEntry& e) { return e.m_wtxid == wtxid; });
}

TxOrphanage::SpenderSet* TxOrphanage::FindSpenders(const COutPoint& outpoint, uint64_t hash) const
{
    return m_spenders_by_outpoint.Find(hash, [&](const SpenderSet& s) { return s.m_outpoint == outpoint; });
}

bool TxOrphanage::AddAnnouncer(const Wtxid& wtxid, NodeId peer)
{
    OrphanEntry* orphan = FindOrphan(wtxid);
    return orphan != nullptr && AddAnnouncerTo(*orphan, peer);
}

// The insertion result guards the accounting, so a repeated announcement charges nothing. An
// orphan of weight 800 announced by two peers adds 800 to each peer's usage and 2 to the
// announcement total, but only 800 to m_usage_total.
bool TxOrphanage::AddAnnouncerTo(OrphanEntry& orphan, NodeId peer)
{
    if (!orphan.m_announcers.insert(peer).second) return false;
    m_peer_state[peer].m_usage += OrphanWeight(*orphan.m_tx);
    m_announcement_total += 1;
    LogDebug(VLLog::LogFlags::TXPACKAGES, "added peer=%d as announcer of orphan tx %s\n", peer, orphan.m_wtxid.ToString());
    return true;
}

int TxOrphanage::EraseTx(const Wtxid& wtxid)
{
    OrphanEntry* const self = FindOrphan(wtxid);
    if (!self) return 0;
    OrphanEntry& entry = *self;

    for (const CTxIn& txin : entry.m_tx->vin) {
        const uint64_t outpoint_hash = OutPointHash(txin.prevout);
        SpenderSet* spenders = FindSpenders(txin.prevout, outpoint_hash);
        // A transaction that lists the same outpoint twice gets here on the second pass if the
        // first one already deleted the set.
        if (!spenders) continue;
        // The set orders its pointers by the wtxid they point to, so the orphan must leave it
        // while the entry is still alive.
        spenders->m_orphans.erase(self);
        if (spenders->m_orphans.empty()) {
            m_spenders_by_outpoint.Erase(outpoint_hash, spenders);
            delete spenders;
        }
    }

    const uint32_t weight = OrphanWeight(*entry.m_tx);
    m_usage_total -= weight;
    m_announcement_total -= entry.m_announcers.size();
    for (const NodeId peer : entry.m_announcers) {
        const auto state = m_peer_state.find(peer);
        if (state != m_peer_state.end()) state->second.m_usage -= weight;
    }

    // The time of storing is not kept but derived from the expiry: an entry that expires at second
    // 2200 was stored at second 1000.
    const auto stored = std::chrono::seconds{entry.m_expiry - ORPHAN_LIFETIME};
    const auto age = NodeClock::now().time_since_epoch() - std::chrono::duration_cast<std::chrono::nanoseconds>(stored);
    LogDebug(VLLog::LogFlags::TXPACKAGES, "   removed orphan tx %s (wtxid=%s) after %ds\n",
             entry.m_tx->GetHash().ToString(), wtxid.ToString(),
             std::chrono::duration_cast<std::chrono::seconds>(age).count());

    m_orphans_by_wtxid.Erase(entry.m_hash, self);
    // The last orphan of the list takes the erased one's slot; the entry is freed with its slot.
    const size_t old_pos = entry.m_list_pos;
    Assert(m_orphan_list[old_pos].get() == self);
    // Erasing position 1 of A, B, C, D gives A, D, C, and D's m_list_pos changes from 3 to 1. The
    // assignment frees the erased entry, so neither entry nor self may be used after it. If the
    // erased orphan is itself the last, pop_back alone frees it.
    if (old_pos + 1 != m_orphan_list.size()) {
        m_orphan_list[old_pos] = std::move(m_orphan_list.back());
        m_orphan_list[old_pos]->m_list_pos = old_pos;
    }
    m_orphan_list.pop_back();
    return 1;
}

void TxOrphanage::EraseForPeer(NodeId peer)
{
    // Dropping the state discards the peer's whole usage at once, so the loop below has no weights
    // to subtract.
    m_peer_state.erase(peer);

    std::vector<Wtxid> orphaned;
    for (const auto& entry : m_orphan_list) {
        if (entry->m_announcers.erase(peer) == 0) continue;
        m_announcement_total -= 1;
        // The wtxids are collected first because EraseTx reorders m_orphan_list, which this loop
        // is walking. EraseTx then finds no announcers left and does not lower the announcement
        // total a second time.
        if (entry->m_announcers.empty()) orphaned.push_back(entry->m_wtxid);
    }
    // Erased in wtxid order: the order decides which slots of the eviction list the survivors
    // take, so it must not depend on the order of that list.
    std::sort(orphaned.begin(), orphaned.end());
    int erased{0};
    for (const Wtxid& wtxid : orphaned) erased += EraseTx(wtxid);
    if (erased > 0) {
        LogDebug(VLLog::LogFlags::TXPACKAGES, "Erased %d orphan transaction(s) from peer=%d\n", erased, peer);
    }
}

void TxOrphanage::LimitOrphans(uint32_t max_orphans, FastRandomContext& rng)
{
    const int64_t now = NowSeconds();
    if (now >= m_next_sweep) {
        int expired{0};
        // This start value caps the next sweep at now + 1200 seconds, even when nothing is stored.
        // If the earliest remaining expiry is now + 100, the next sweep is due at now + 400, which
        // lets orphans that expire close together go in one pass.
        int64_t earliest = now + ORPHAN_LIFETIME - ORPHAN_SWEEP_INTERVAL;
        std::vector<Wtxid> due;
        for (const auto& entry : m_orphan_list) {
            if (entry->m_expiry <= now) {
                due.push_back(entry->m_wtxid);
            } else {
                earliest = std::min(earliest, entry->m_expiry);
            }
        }
        // In wtxid order, for the same reason as in EraseForPeer.
        std::sort(due.begin(), due.end());
        for (const Wtxid& wtxid : due) expired += EraseTx(wtxid);
        m_next_sweep = earliest + ORPHAN_SWEEP_INTERVAL;
        if (expired > 0) LogDebug(VLLog::LogFlags::TXPACKAGES, "Erased %d orphan tx due to expiration\n", expired);
    }

    unsigned evicted{0};
    // The list holds at least one orphan whenever the loop runs, so randrange gets a non-zero
    // range. A max_orphans of zero empties the orphanage.
    while (m_orphans_by_wtxid.size() > max_orphans) {
        const size_t pos = rng.randrange(m_orphan_list.size());
        // The wtxid is copied because EraseTx frees the entry that holds the original.
        EraseTx(Wtxid{m_orphan_list[pos]->m_wtxid});
        ++evicted;
    }
    if (evicted > 0) LogDebug(VLLog::LogFlags::TXPACKAGES, "orphanage overflow, removed %u tx\n", evicted);
}

void TxOrphanage::EraseForBlock(const CBlock& block)
{
    if (m_orphans_by_wtxid.empty()) return;

    std::vector<Wtxid> to_erase;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxIn& txin : tx->vin) {
            const SpenderSet* spenders = FindSpenders(txin.prevout);
            if (!spenders) continue;
            // Erasing here would change or delete the set being iterated. An orphan that matches
            // on two inputs is listed twice, but the second EraseTx returns 0, so the count stays
            // right. An orphan contained in the block matches through its own inputs.
            for (const OrphanIt& orphan : spenders->m_orphans) to_erase.push_back(orphan->m_wtxid);
        }
    }
    if (to_erase.empty()) return;

    int erased{0};
    for (const Wtxid& wtxid : to_erase) erased += EraseTx(wtxid);
    LogDebug(VLLog::LogFlags::TXPACKAGES, "Erased %d orphan transaction(s) included or conflicted by block\n", erased);
}

void TxOrphanage::AddChildrenToWorkSet(const CTransaction& tx, FastRandomContext& rng)
{
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const SpenderSet* spenders = FindSpenders(COutPoint{tx.GetHash(), i});
        if (!spenders) continue;
        for (const OrphanIt& orphan : spenders->m_orphans) {
            const auto& announcers = orphan->m_announcers;
            // Announcers are never empty here: AddTx starts with one, and EraseForPeer erases an
            // orphan that loses its last.
            const NodeId peer = *std::next(announcers.begin(), rng.randrange(announcers.size()));
            m_peer_state[peer].m_work_set.insert(orphan->m_wtxid);
            LogDebug(VLLog::LogFlags::TXPACKAGES, "added %s (wtxid=%s) to peer %d workset\n",
                     orphan->m_tx->GetHash().ToString(), orphan->m_wtxid.ToString(), peer);
        }
    }
}

bool TxOrphanage::HasWorkForPeer(NodeId peer) const
{
    const auto state = m_peer_state.find(peer);
    return state != m_peer_state.end() && !state->second.m_work_set.empty();
}

// Each wtxid leaves the work set before it is looked up, so those of erased orphans are discarded
// on the way. The orphan handed out remains stored until something erases it.
CTransactionRef TxOrphanage::TakeWorkForPeer(NodeId peer)
{
    const auto state = m_peer_state.find(peer);
    if (state == m_peer_state.end()) return nullptr;
    auto& work_set = state->second.m_work_set;
    while (!work_set.empty()) {
        const Wtxid wtxid = *work_set.begin();
        work_set.erase(work_set.begin());
        if (const OrphanEntry* orphan = FindOrphan(wtxid)) return orphan->m_tx;
    }
    return nullptr;
}

CTransactionRef TxOrphanage::Lookup(const Wtxid& wtxid) const
{
    const OrphanEntry* orphan = FindOrphan(wtxid);
    return orphan ? orphan->m_tx : nullptr;
}

bool TxOrphanage::HasAnnouncer(const Wtxid& wtxid, NodeId peer) const
{
    const OrphanEntry* orphan = FindOrphan(wtxid);
    return orphan != nullptr && orphan->m_announcers.count(peer) > 0;
}

std::vector<CTransactionRef> TxOrphanage::ChildrenAnnouncedBy(const CTransactionRef& parent, NodeId peer) const
{
    std::vector<const OrphanEntry*> children;
    for (uint32_t i = 0; i < parent->vout.size(); ++i) {
        const SpenderSet* spenders = FindSpenders(COutPoint{parent->GetHash(), i});
        if (!spenders) continue;
        for (const OrphanIt& orphan : spenders->m_orphans) {
            if (orphan->m_announcers.count(peer)) children.push_back(orphan);
        }
    }
    // All orphans get the same lifetime, so the latest expiry means the most recently stored. Ties
    // are broken by address, which puts repeats of an orphan that spends several outputs side by
    // side, as std::unique needs.
    std::sort(children.begin(), children.end(), [](const OrphanEntry* a, const OrphanEntry* b) {
        if (a->m_expiry != b->m_expiry) return a->m_expiry > b->m_expiry;
        return std::less<const OrphanEntry*>{}(a, b);
    });
    children.erase(std::unique(children.begin(), children.end()), children.end());

    std::vector<CTransactionRef> result;
    result.reserve(children.size());
    for (const OrphanEntry* child : children) result.push_back(child->m_tx);
    return result;
}

std::vector<TxOrphanage::OrphanInfo> TxOrphanage::ListOrphans() const
{
    std::vector<const OrphanEntry*> sorted;
    sorted.reserve(m_orphan_list.size());
    // The list order depends on past erasures, so it is sorted on a copy of the pointers.
    for (const auto& orphan : m_orphan_list) sorted.push_back(orphan.get());
    std::sort(sorted.begin(), sorted.end(), [](const OrphanEntry* a, const OrphanEntry* b) { return a->m_wtxid < b->m_wtxid; });
    std::vector<OrphanInfo> result;
    result.reserve(sorted.size());
    for (const OrphanEntry* entry : sorted) result.push_back(OrphanInfo{entry->m_tx, entry->m_announcers, entry->m_expiry});
    return result;
}

uint64_t TxOrphanage::UsageByPeer(NodeId peer) const
{
    const auto state = m_peer_state.find(peer);
    return state == m_peer_state.end() ? 0 : state->second.m_usage;
}

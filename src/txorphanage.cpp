#include <txorphanage.h>

#include <util/check.h>
#include <util/logging.h>
#include <util/time.h>

#include <algorithm>
#include <chrono>

namespace {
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

    // One hash lookup both finds a known orphan and stores a new one.
    auto ret = m_orphans_by_wtxid.try_emplace(wtxid, tx, std::set<NodeId>{peer}, NowSeconds() + ORPHAN_LIFETIME,
                                              m_orphan_list.size());
    if (!ret.second) {
        AddAnnouncerTo(*ret.first, peer);
        return false;
    }
    const OrphanIt stored = &*ret.first;
    m_orphan_list.push_back(stored);
    for (const CTxIn& txin : tx->vin) {
        m_spenders_by_outpoint[txin.prevout].insert(stored);
    }

    m_usage_total += weight;
    m_announcement_total += 1;
    m_peer_state[peer].m_usage += weight;

    LogDebug(VLLog::LogFlags::TXPACKAGES, "stored orphan tx %s (wtxid=%s), weight: %u (mapsz %u outsz %u)\n",
             txid.ToString(), wtxid.ToString(), weight, m_orphans_by_wtxid.size(), m_spenders_by_outpoint.size());
    return true;
}

bool TxOrphanage::AddAnnouncer(const Wtxid& wtxid, NodeId peer)
{
    const auto it = m_orphans_by_wtxid.find(wtxid);
    return it != m_orphans_by_wtxid.end() && AddAnnouncerTo(*it, peer);
}

bool TxOrphanage::AddAnnouncerTo(OrphanMap::value_type& orphan, NodeId peer)
{
    if (!orphan.second.m_announcers.insert(peer).second) return false;
    m_peer_state[peer].m_usage += OrphanWeight(*orphan.second.m_tx);
    m_announcement_total += 1;
    LogDebug(VLLog::LogFlags::TXPACKAGES, "added peer=%d as announcer of orphan tx %s\n", peer, orphan.first.ToString());
    return true;
}

int TxOrphanage::EraseTx(const Wtxid& wtxid)
{
    const auto it = m_orphans_by_wtxid.find(wtxid);
    if (it == m_orphans_by_wtxid.end()) return 0;
    OrphanEntry& entry = it->second;
    const OrphanIt self = &*it;

    for (const CTxIn& txin : entry.m_tx->vin) {
        const auto spenders = m_spenders_by_outpoint.find(txin.prevout);
        if (spenders == m_spenders_by_outpoint.end()) continue;
        spenders->second.erase(self);
        if (spenders->second.empty()) m_spenders_by_outpoint.erase(spenders);
    }

    const uint32_t weight = OrphanWeight(*entry.m_tx);
    m_usage_total -= weight;
    m_announcement_total -= entry.m_announcers.size();
    for (const NodeId peer : entry.m_announcers) {
        const auto state = m_peer_state.find(peer);
        if (state != m_peer_state.end()) state->second.m_usage -= weight;
    }

    const size_t old_pos = entry.m_list_pos;
    Assert(m_orphan_list[old_pos] == self);
    if (old_pos + 1 != m_orphan_list.size()) {
        OrphanIt moved = m_orphan_list.back();
        m_orphan_list[old_pos] = moved;
        moved->second.m_list_pos = old_pos;
    }
    m_orphan_list.pop_back();

    const auto stored = std::chrono::seconds{entry.m_expiry - ORPHAN_LIFETIME};
    const auto age = NodeClock::now().time_since_epoch() - std::chrono::duration_cast<std::chrono::nanoseconds>(stored);
    LogDebug(VLLog::LogFlags::TXPACKAGES, "   removed orphan tx %s (wtxid=%s) after %ds\n",
             entry.m_tx->GetHash().ToString(), wtxid.ToString(),
             std::chrono::duration_cast<std::chrono::seconds>(age).count());
    m_orphans_by_wtxid.erase(it);
    return 1;
}

void TxOrphanage::EraseForPeer(NodeId peer)
{
    m_peer_state.erase(peer);

    std::vector<Wtxid> orphaned;
    for (auto& [wtxid, entry] : m_orphans_by_wtxid) {
        if (entry.m_announcers.erase(peer) == 0) continue;
        m_announcement_total -= 1;
        if (entry.m_announcers.empty()) orphaned.push_back(wtxid);
    }
    // Erased in wtxid order: the order decides which slots of the eviction list the survivors
    // take, so it must not depend on the table's salt.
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
        int64_t earliest = now + ORPHAN_LIFETIME - ORPHAN_SWEEP_INTERVAL;
        std::vector<Wtxid> due;
        for (const auto& [wtxid, entry] : m_orphans_by_wtxid) {
            if (entry.m_expiry <= now) {
                due.push_back(wtxid);
            } else {
                earliest = std::min(earliest, entry.m_expiry);
            }
        }
        // In wtxid order, for the same reason as in EraseForPeer.
        std::sort(due.begin(), due.end());
        for (const Wtxid& wtxid : due) expired += EraseTx(wtxid);
        m_next_sweep = earliest + ORPHAN_SWEEP_INTERVAL;
        if (expired > 0) LogDebug(VLLog::LogFlags::TXPACKAGES, "Erased %d orphan tx due to expiration\n", expired);
    }

    unsigned evicted{0};
    while (m_orphans_by_wtxid.size() > max_orphans) {
        const size_t pos = rng.randrange(m_orphan_list.size());
        EraseTx(m_orphan_list[pos]->first);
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
            const auto spenders = m_spenders_by_outpoint.find(txin.prevout);
            if (spenders == m_spenders_by_outpoint.end()) continue;
            for (const OrphanIt& orphan : spenders->second) to_erase.push_back(orphan->first);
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
        const auto spenders = m_spenders_by_outpoint.find(COutPoint{tx.GetHash(), i});
        if (spenders == m_spenders_by_outpoint.end()) continue;
        for (const OrphanIt& orphan : spenders->second) {
            const auto& announcers = orphan->second.m_announcers;
            const NodeId peer = *std::next(announcers.begin(), rng.randrange(announcers.size()));
            m_peer_state[peer].m_work_set.insert(orphan->first);
            LogDebug(VLLog::LogFlags::TXPACKAGES, "added %s (wtxid=%s) to peer %d workset\n",
                     orphan->second.m_tx->GetHash().ToString(), orphan->first.ToString(), peer);
        }
    }
}

bool TxOrphanage::HasWorkForPeer(NodeId peer) const
{
    const auto state = m_peer_state.find(peer);
    return state != m_peer_state.end() && !state->second.m_work_set.empty();
}

CTransactionRef TxOrphanage::TakeWorkForPeer(NodeId peer)
{
    const auto state = m_peer_state.find(peer);
    if (state == m_peer_state.end()) return nullptr;
    auto& work_set = state->second.m_work_set;
    while (!work_set.empty()) {
        const Wtxid wtxid = *work_set.begin();
        work_set.erase(work_set.begin());
        const auto orphan = m_orphans_by_wtxid.find(wtxid);
        if (orphan != m_orphans_by_wtxid.end()) return orphan->second.m_tx;
    }
    return nullptr;
}

CTransactionRef TxOrphanage::Lookup(const Wtxid& wtxid) const
{
    const auto it = m_orphans_by_wtxid.find(wtxid);
    return it == m_orphans_by_wtxid.end() ? nullptr : it->second.m_tx;
}

bool TxOrphanage::HasAnnouncer(const Wtxid& wtxid, NodeId peer) const
{
    const auto it = m_orphans_by_wtxid.find(wtxid);
    return it != m_orphans_by_wtxid.end() && it->second.m_announcers.count(peer) > 0;
}

std::vector<CTransactionRef> TxOrphanage::ChildrenAnnouncedBy(const CTransactionRef& parent, NodeId peer) const
{
    std::vector<const OrphanMap::value_type*> children;
    for (uint32_t i = 0; i < parent->vout.size(); ++i) {
        const auto spenders = m_spenders_by_outpoint.find(COutPoint{parent->GetHash(), i});
        if (spenders == m_spenders_by_outpoint.end()) continue;
        for (const OrphanIt& orphan : spenders->second) {
            if (orphan->second.m_announcers.count(peer)) children.push_back(orphan);
        }
    }
    std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
        if (a->second.m_expiry != b->second.m_expiry) return a->second.m_expiry > b->second.m_expiry;
        return std::less<const OrphanEntry*>{}(&a->second, &b->second);
    });
    children.erase(std::unique(children.begin(), children.end()), children.end());

    std::vector<CTransactionRef> result;
    result.reserve(children.size());
    for (const auto& child : children) result.push_back(child->second.m_tx);
    return result;
}

std::vector<TxOrphanage::OrphanInfo> TxOrphanage::ListOrphans() const
{
    std::vector<const OrphanMap::value_type*> sorted;
    sorted.reserve(m_orphans_by_wtxid.size());
    for (const auto& orphan : m_orphans_by_wtxid) sorted.push_back(&orphan);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::vector<OrphanInfo> result;
    result.reserve(sorted.size());
    for (const auto* orphan : sorted) {
        const OrphanEntry& entry = orphan->second;
        result.push_back(OrphanInfo{entry.m_tx, entry.m_announcers, entry.m_expiry});
    }
    return result;
}

uint64_t TxOrphanage::UsageByPeer(NodeId peer) const
{
    const auto state = m_peer_state.find(peer);
    return state == m_peer_state.end() ? 0 : state->second.m_usage;
}

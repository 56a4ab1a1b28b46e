#ifndef HALMIRET_TXORPHANAGE_H
#define HALMIRET_TXORPHANAGE_H

// Transactions from peers whose parents are not known yet (orphans), kept until a parent arrives,
// they expire, a block makes them obsolete, or space runs out.
//
// Each orphan is stored once per wtxid and remembers every peer that announced it; per peer the
// orphanage keeps the weight it is charged for and a work set of orphans to reconsider once a
// parent was accepted. Eviction is uniform over all orphans, so a peer cannot protect its own
// orphans by making them heavy, old or widely announced.
//
// A plain single-threaded container: the caller serialises every call (and its use of the
// FastRandomContext it passes in) under its own lock.

#include <net_transport.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <util/hasher.h>
#include <util/pointertable.h>
#include <util/random.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

class TxOrphanage
{
public:
    /** An orphan expires this long after it was stored. */
    static constexpr int64_t ORPHAN_LIFETIME{20 * 60};
    /** Slack after the earliest expiry before the next expiry sweep. */
    static constexpr int64_t ORPHAN_SWEEP_INTERVAL{5 * 60};
    /** Heavier orphans are refused (the standard transaction weight limit). */
    static constexpr uint32_t MAX_ORPHAN_WEIGHT{2'392'000};

    struct OrphanInfo {
        CTransactionRef m_tx;
        std::set<NodeId> m_announcers;
        int64_t m_expiry;
    };

    TxOrphanage() = default;
    ~TxOrphanage();
    // Its tables point into its own entries: a copy would point into the original.
    TxOrphanage(const TxOrphanage&) = delete;
    TxOrphanage& operator=(const TxOrphanage&) = delete;

    /** Stores tx for peer; true if a new orphan was stored. A known wtxid only adds peer as an
     *  announcer (and returns false); an overweight orphan is refused with a log line. */
    bool AddTx(const CTransactionRef& tx, NodeId peer);
    /** Adds peer to a stored orphan's announcers; false if absent or already listed. */
    bool AddAnnouncer(const Wtxid& wtxid, NodeId peer);
    /** 1 if the orphan was erased, else 0. Work sets keep the wtxid. */
    int EraseTx(const Wtxid& wtxid);
    /** Drops the peer's state and its announcements; erases orphans left with no announcer. */
    void EraseForPeer(NodeId peer);
    /** Sweeps expired orphans when due, then evicts uniformly at random down to max_orphans. */
    void LimitOrphans(uint32_t max_orphans, FastRandomContext& rng);
    /** Erases every orphan that spends an outpoint also spent by the block. */
    void EraseForBlock(const CBlock& block);
    /** Queues each orphan spending an output of tx for one of its announcers, chosen by rng. */
    void AddChildrenToWorkSet(const CTransaction& tx, FastRandomContext& rng);
    /** The peer's work set is non-empty (its orphans may be gone meanwhile). */
    bool HasWorkForPeer(NodeId peer) const;
    /** Takes the smallest queued wtxid that still names an orphan; null if none. */
    CTransactionRef TakeWorkForPeer(NodeId peer);

    bool Contains(const Wtxid& wtxid) const { return FindOrphan(wtxid) != nullptr; }
    CTransactionRef Lookup(const Wtxid& wtxid) const;
    bool HasAnnouncer(const Wtxid& wtxid, NodeId peer) const;
    /** Orphans spending outputs of parent that peer announced, most recently stored first. */
    std::vector<CTransactionRef> ChildrenAnnouncedBy(const CTransactionRef& parent, NodeId peer) const;
    /** One record per orphan, in wtxid order. */
    std::vector<OrphanInfo> ListOrphans() const;

    size_t Size() const { return m_orphans_by_wtxid.size(); }
    /** Sum of the weights of all orphans. */
    uint64_t TotalOrphanUsage() const { return m_usage_total; }
    /** Sum of the weights of the orphans the peer announced; 0 for an unknown peer. */
    uint64_t UsageByPeer(NodeId peer) const;
    /** Sum over all orphans of their announcer counts. */
    uint64_t AnnouncementTotal() const { return m_announcement_total; }

private:
    struct OrphanEntry {
        Wtxid m_wtxid;
        uint64_t m_hash; // salted hash of m_wtxid, its key in m_orphans_by_wtxid
        CTransactionRef m_tx;
        std::set<NodeId> m_announcers;
        int64_t m_expiry;
        size_t m_list_pos;
    };
    // Orphans are reached through their address: it stays valid until the orphan is erased.
    using OrphanIt = OrphanEntry*;

    struct IterByWtxid {
        bool operator()(const OrphanIt& a, const OrphanIt& b) const { return a->m_wtxid < b->m_wtxid; }
    };

    struct SpenderSet {
        COutPoint m_outpoint;
        std::set<OrphanIt, IterByWtxid> m_orphans;
    };

    struct PeerOrphanState {
        std::set<Wtxid> m_work_set;
        // 64 bits: a peer may announce every orphan, and a large -maxorphantx times the weight
        // limit does not fit in 32.
        uint64_t m_usage{0};
    };

    bool AddAnnouncerTo(OrphanEntry& orphan, NodeId peer);
    OrphanEntry* FindOrphan(const Wtxid& wtxid) const;
    SpenderSet* FindSpenders(const COutPoint& outpoint, uint64_t hash) const;
    SpenderSet* FindSpenders(const COutPoint& outpoint) const { return FindSpenders(outpoint, OutPointHash(outpoint)); }
    uint64_t OutPointHash(const COutPoint& outpoint) const { return m_outpoint_hasher(outpoint.hash.ToUint256(), outpoint.n); }

    uint64_t m_usage_total{0};
    uint64_t m_announcement_total{0};
    // Both tables are keyed by salted hashes, so a peer cannot choose wtxids or outpoints that
    // pile up in one run of slots. The entries are owned by m_orphan_list; the spender sets are
    // freed by the orphanage when their last spender goes, and by its destructor.
    IdSaltedHasher m_wtxid_hasher;
    OutPointSaltedHasher m_outpoint_hasher;
    PointerTable<OrphanEntry> m_orphans_by_wtxid;
    std::map<NodeId, PeerOrphanState> m_peer_state;
    PointerTable<SpenderSet> m_spenders_by_outpoint;
    // Every orphan once, in no particular order: uniform random eviction picks an index.
    std::vector<std::unique_ptr<OrphanEntry>> m_orphan_list;
    int64_t m_next_sweep{0};
};

#endif

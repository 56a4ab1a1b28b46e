#ifndef HALMIRET_ADDRMAN_IMPL_H
#define HALMIRET_ADDRMAN_IMPL_H

// The address book's entries, tables and their invariants (see addrman.h for the contract).
//
// Invariants between public operations, verified by CheckConsistency: every id in a slot names an
// entry of mapInfo; a tried entry sits in exactly the tried slot its hashes give; a new entry sits
// in nRefCount (1 to 8) new slots, each at the slot its hash gives for that bucket; mapIdByAddr
// and mapInfo are inverse, as are vRandom and the entries' nRandomIndex; the counters agree with
// the tables.

#include <addrman.h>
#include <netgroup.h>
#include <protocol.h>
#include <util/random.h>
#include <util/sync.h>
#include <util/uint256.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

using nid_type = int64_t;

static constexpr int TRIED_TABLE_BUCKETS{256};
static constexpr int NEW_TABLE_BUCKETS{1024};
static constexpr int BUCKET_SLOTS{64};
static constexpr int TRIED_GROUP_SPREAD{8};
static constexpr int NEW_SOURCE_GROUP_SPREAD{64};
static constexpr int MAX_NEW_REFERENCES{8};
static constexpr std::chrono::seconds STALE_AGE{std::chrono::hours{24 * 30}};
static constexpr std::chrono::seconds FUTURE_TOLERANCE{std::chrono::minutes{10}};
static constexpr std::chrono::seconds RECENT_TRY_SHIELD{60};
static constexpr int MAX_ATTEMPTS_NEVER_SUCCEEDED{3};
static constexpr int MAX_FAILED_ATTEMPTS{10};
static constexpr std::chrono::seconds FAILURE_AGE{std::chrono::hours{24 * 7}};
static constexpr std::chrono::seconds REPLACEMENT_GUARD{std::chrono::hours{4}};
static constexpr std::chrono::seconds COLLISION_TEST_WINDOW{std::chrono::minutes{40}};
static constexpr size_t MAX_PENDING_COLLISIONS{10};
static constexpr std::chrono::seconds CONNECTED_UPDATE_INTERVAL{std::chrono::minutes{20}};

/** The node's clock in whole seconds. */
NodeSeconds AddrManNow();

/** One entry of the book. */
class AddrInfo : public CAddress
{
public:
    NodeSeconds nLastTry{};          //!< last connection attempt (memory only)
    NodeSeconds nLastCountAttempt{}; //!< last attempt counted as a failure (memory only)
    CNetAddr sourceAddr;             //!< who told us about this address
    NodeSeconds nLastSuccess{};      //!< last successful connection
    int nFailedAttempts{0};          //!< counted failures since the last success
    int nRefCount{0};                //!< new slots holding this entry; 0 while tried
    bool fInTried{false};
    mutable int nRandomIndex{-1}; //!< position in vRandom

    AddrInfo() = default;
    AddrInfo(const CAddress& addrIn, const CNetAddr& addrSource) : CAddress{addrIn}, sourceAddr{addrSource} {}

    int TriedBucket(const uint256& key, const NetGroupManager& netgroupman) const;
    /** The new bucket for announcements from `src`. */
    int NewBucket(const uint256& key, const CNetAddr& src, const NetGroupManager& netgroupman) const;
    /** The entry's own new bucket (for its stored source). */
    int NewBucket(const uint256& key, const NetGroupManager& netgroupman) const
    {
        return NewBucket(key, sourceAddr, netgroupman);
    }
    int SlotInBucket(const uint256& key, bool fNew, int bucket) const;

    /** Not worth keeping in a contested slot or sending to peers. */
    bool IsUnusable(NodeSeconds now) const;
    /** Relative chance of being picked by Select, in (0, 1]. */
    double SelectionChance(NodeSeconds now) const;
};

/** Hashes addresses with port for mapIdByAddr (SipHash with per-book random keys). */
class ServiceSaltedHasher
{
public:
    ServiceSaltedHasher();
    size_t operator()(const CService& service) const noexcept;

private:
    uint64_t m_k0, m_k1;
};

class AddrManImpl
{
public:
    AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrManImpl();
    AddrManImpl(const AddrManImpl&) = delete;
    AddrManImpl& operator=(const AddrManImpl&) = delete;

    template <typename Stream>
    void Serialize(Stream& s) const LOCKS_EXCLUDED(m_mutex);
    template <typename Stream>
    void Unserialize(Stream& s) LOCKS_EXCLUDED(m_mutex);

    size_t Size(std::optional<Network> net, std::optional<bool> in_new) const LOCKS_EXCLUDED(m_mutex);
    bool Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
        LOCKS_EXCLUDED(m_mutex);
    bool Good(const CService& addr, NodeSeconds time) LOCKS_EXCLUDED(m_mutex);
    void Attempt(const CService& addr, bool fCountFailure, NodeSeconds time) LOCKS_EXCLUDED(m_mutex);
    void ResolveCollisions() LOCKS_EXCLUDED(m_mutex);
    std::pair<CAddress, NodeSeconds> SelectTriedCollision() LOCKS_EXCLUDED(m_mutex);
    std::pair<CAddress, NodeSeconds> Select(bool new_only, const std::unordered_set<Network>& networks) const
        LOCKS_EXCLUDED(m_mutex);
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                  bool filtered) const LOCKS_EXCLUDED(m_mutex);
    std::vector<std::pair<AddrInfo, AddressPosition>> GetEntries(bool from_tried) const LOCKS_EXCLUDED(m_mutex);
    size_t CountUsableWithServices(ServiceFlags services, size_t limit) const LOCKS_EXCLUDED(m_mutex);
    void Connected(const CService& addr, NodeSeconds time) LOCKS_EXCLUDED(m_mutex);
    void SetServices(const CService& addr, ServiceFlags nServices) LOCKS_EXCLUDED(m_mutex);
    std::optional<AddressPosition> FindEntryPosition(const CService& addr) const LOCKS_EXCLUDED(m_mutex);

    /** The full consistency check: 0, or the negative code of the first fault met. */
    int CheckConsistency() const LOCKS_EXCLUDED(m_mutex);

    /** For tests: the id in a slot, -1 when empty or out of range. */
    nid_type IdAtSlot(bool tried, int bucket, int position) const LOCKS_EXCLUDED(m_mutex);

    friend class AddrManTestAccess;

private:
    struct NetworkTableCounts {
        size_t n_new{0};
        size_t n_tried{0};
    };

    mutable Mutex m_mutex;
    mutable FastRandomContext m_rng GUARDED_BY(m_mutex);
    uint256 m_bucket_key GUARDED_BY(m_mutex);
    nid_type nNextId GUARDED_BY(m_mutex){0};
    std::unordered_map<nid_type, AddrInfo> mapInfo GUARDED_BY(m_mutex);
    std::unordered_map<CService, nid_type, ServiceSaltedHasher> mapIdByAddr GUARDED_BY(m_mutex);
    /** Every entry once, in the order random draws permute. It holds the entries themselves (the
     *  map's nodes never move), so a draw swaps pointers without looking ids up. */
    mutable std::vector<AddrInfo*> vRandom GUARDED_BY(m_mutex);
    int nTried GUARDED_BY(m_mutex){0};
    std::array<std::array<nid_type, BUCKET_SLOTS>, TRIED_TABLE_BUCKETS> vvTried GUARDED_BY(m_mutex);
    int nNew GUARDED_BY(m_mutex){0};
    std::array<std::array<nid_type, BUCKET_SLOTS>, NEW_TABLE_BUCKETS> vvNew GUARDED_BY(m_mutex);
    NodeSeconds m_last_good_time GUARDED_BY(m_mutex){std::chrono::seconds{1}};
    std::set<nid_type> m_collision_ids GUARDED_BY(m_mutex);
    const int32_t m_check_ratio;
    const NetGroupManager& m_group_manager;
    std::unordered_map<Network, NetworkTableCounts> m_counts_by_network GUARDED_BY(m_mutex);

    AddrInfo* FindEntry(const CService& addr, nid_type* pnId = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    const AddrInfo* FindEntry(const CService& addr, nid_type* pnId = nullptr) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    AddrInfo* CreateEntry(const CAddress& addr, const CNetAddr& addrSource, nid_type* pnId = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Exchanges two positions of vRandom; returns the entry now at the first position. */
    const AddrInfo& SwapRandom(unsigned int nRandomPos1, unsigned int nRandomPos2) const
        EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void Delete(nid_type nId) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void ClearNew(int nUBucket, int nUBucketPos) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void MakeTried(AddrInfo& info, nid_type nId) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    bool AddSingle(const CAddress& addr, const CNetAddr& source, std::chrono::seconds time_penalty)
        EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    bool Good_(const CService& addr, bool test_before_evict, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    bool Add_(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
        EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void Attempt_(const CService& addr, bool fCountFailure, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::pair<CAddress, NodeSeconds> Select_(bool new_only, const std::unordered_set<Network>& networks) const
        EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::vector<CAddress> GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                   bool filtered) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::vector<std::pair<AddrInfo, AddressPosition>> GetEntries_(bool from_tried) const
        EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void Connected_(const CService& addr, NodeSeconds time) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void SetServices_(const CService& addr, ServiceFlags nServices) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void ResolveCollisions_() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::pair<CAddress, NodeSeconds> SelectTriedCollision_() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::optional<AddressPosition> FindEntryPosition_(const CService& addr) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    size_t Size_(std::optional<Network> net, std::optional<bool> in_new) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    size_t CountUsableWithServices_(ServiceFlags services, size_t limit) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    int CheckConsistency_() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    nid_type IdAtSlot_(bool tried, int bucket, int position) const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    /** Runs CheckConsistency once per m_check_ratio calls on average; aborts on a fault. */
    void Check() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
};

#endif // HALMIRET_ADDRMAN_IMPL_H

/*
 * Keeps the node's book of peer addresses. Each entry lives in mapInfo under a numeric id;
 * mapIdByAddr finds the id by address, vRandom lists the entries in a shuffled order, and vvNew
 * and vvTried hold ids in bucket slots chosen by keyed hashes, so a slot can be recomputed instead
 * of remembered. Add puts addresses into the new table, Good moves them to the tried table,
 * Attempt records failures, and Select and GetAddr hand addresses out. Functions ending in an
 * underscore expect m_mutex to be held; the public ones lock and delegate, nearly all with a Check
 * on either side.
 */
#include <addrman.h>
#include <addrman_impl.h>

#include <addrdb.h>
#include <config/halmiret-config.h>
#include <crypto/hash.h>
#include <crypto/siphash.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/streams.h>
#include <util/time.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

/** Format of the peers.dat body this program writes. */
constexpr uint8_t FILE_FORMAT{4};
/** The compatibility byte is this plus the lowest format a reader must understand. */
constexpr uint8_t INCOMPATIBILITY_BASE{32};
/** Marks a stored bucket count (format 1 and above). */
constexpr int32_t ADDRMAN_NEW_BUCKET_MARK{1 << 30};

/** "peers.dat" format 3 is the first with BIP 155 addresses; 2 the first with the AS-map checksum. */
constexpr uint8_t FORMAT_V2_ASMAP{2};
// Unserialize picks the address encoding by this: a body of format 2 is read as V1, one of format
// 3 or 4 as V2.
constexpr uint8_t FORMAT_V3_BIP155{3};

// Most buckets of a sparse book are empty; comparing whole rows skips them in a few instructions.
constexpr std::array<nid_type, BUCKET_SLOTS> EMPTY_BUCKET = [] {
    // The braces alone would give zeros, and 0 is a valid id (the first record of a loaded file),
    // so the row is filled with the empty mark -1.
    std::array<nid_type, BUCKET_SLOTS> row{};
    row.fill(-1);
    return row;
}();

// Empty when the address maps to AS number 0, so such log lines carry no suffix.
std::string MappedAsSuffix(const NetGroupManager& groups, const CNetAddr& addr)
{
    const uint32_t asn = groups.GetMappedAS(addr);
    return asn != 0 ? tinyformat::format(" mapped to AS%i", asn) : std::string{};
}

} // namespace

// Whole seconds, the resolution in which entries keep their times.
NodeSeconds AddrManNow()
{
    return NodeSeconds{std::chrono::seconds{GetTimeSeconds()}};
}

// ---- Entries ------------------------------------------------------------------------------------

int AddrInfo::TriedBucket(const uint256& key, const NetGroupManager& netgroupman) const
{
    // Placement takes two hashes. The first covers the whole address but is cut down to fewer than
    // TRIED_GROUP_SPREAD values; the second sees only the group and that small number. One network
    // group therefore reaches at most TRIED_GROUP_SPREAD tried buckets, however many addresses it
    // has.
    const uint64_t hash1 = (HashWriter{} << key << GetKey()).GetCheapHash();
    const uint64_t hash2 = (HashWriter{} << key << netgroupman.GetGroup(*this) << (hash1 % TRIED_GROUP_SPREAD)).GetCheapHash();
    return hash2 % TRIED_TABLE_BUCKETS;
}

int AddrInfo::NewBucket(const uint256& key, const CNetAddr& src, const NetGroupManager& netgroupman) const
{
    // Here the source's group enters both hashes, so everything announced from one source group
    // lands in at most NEW_SOURCE_GROUP_SPREAD buckets. The same address heard from another group
    // may get another bucket, which is how one entry comes to hold several references.
    const std::vector<unsigned char> source_group = netgroupman.GetGroup(src);
    const uint64_t hash1 = (HashWriter{} << key << netgroupman.GetGroup(*this) << source_group).GetCheapHash();
    const uint64_t hash2 = (HashWriter{} << key << source_group << (hash1 % NEW_SOURCE_GROUP_SPREAD)).GetCheapHash();
    return hash2 % NEW_TABLE_BUCKETS;
}

// Gives the single slot an address may take in a given bucket, so that finding it there needs one
// comparison and no scan. The table letter and the bucket number are hashed too, which makes the
// position differ from table to table and from bucket to bucket.
int AddrInfo::SlotInBucket(const uint256& key, bool fNew, int bucket) const
{
    const uint64_t hash1 =
        (HashWriter{} << key << static_cast<uint8_t>(fNew ? 'N' : 'K') << static_cast<int32_t>(bucket) << GetKey()).GetCheapHash();
    return hash1 % BUCKET_SLOTS;
}

bool AddrInfo::IsUnusable(NodeSeconds now) const
{
    // A connection attempt is running or just happened: do not throw the entry away under it.
    if (now - nLastTry <= RECENT_TRY_SHIELD) return false;
    // A last-seen time too far in the future cannot be genuine, and it would make the entry look
    // fresh for a long time.
    if (m_time > now + FUTURE_TOLERANCE) return true;
    if (now - m_time > STALE_AGE) return true;
    // A last success at the epoch means there has never been one. Such entries are given up by
    // their failure count alone, while the next line also requires the last success to be old.
    if (nLastSuccess == NodeSeconds{} && nFailedAttempts >= MAX_ATTEMPTS_NEVER_SUCCEEDED) return true;
    if (now - nLastSuccess > FAILURE_AGE && nFailedAttempts >= MAX_FAILED_ATTEMPTS) return true;
    return false;
}

double AddrInfo::SelectionChance(NodeSeconds now) const
{
    double chance = 1.0;
    // Tried in the last 10 minutes: strongly prefer others, but do not exclude it.
    if (now - nLastTry < std::chrono::minutes{10}) chance *= 0.01;
    // Each failure cuts the chance to 66 percent: two failures give 0.4356, and together with a
    // try in the last ten minutes 0.004356. The exponent stops at 8, about 0.036, so an entry that
    // fails often stays selectable.
    chance *= std::pow(0.66, std::min(nFailedAttempts, 8));
    return chance;
}

// Draws fresh random keys for each hasher built this way, so the order of a container using it is
// not the same from run to run.
ServiceSaltedHasher::ServiceSaltedHasher()
{
    FastRandomContext rng0, rng1;
    m_k0 = rng0.rand64();
    m_k1 = rng1.rand64();
}

// Network and port are mixed in ahead of the address bytes, so equal bytes on another network or
// port give another hash input. Equal services must take the same branch and yield the same hash,
// or lookups in mapIdByAddr would miss.
size_t ServiceSaltedHasher::operator()(const CService& service) const noexcept
{
    CSipHasher hasher{m_k0, m_k1};
    hasher.Write(static_cast<uint64_t>(service.GetNetwork()));
    hasher.Write(static_cast<uint64_t>(service.GetPort()));
    if (service.IsAddrV1Compatible()) {
        // The 16-byte form without allocating: this runs for every lookup of the book.
        uint8_t bytes[ADDR_IPV6_SIZE];
        service.SerializeV1Array(bytes);
        hasher.WriteBytes(bytes);
    } else {
        hasher.WriteBytes(service.GetAddrBytes());
    }
    return static_cast<size_t>(hasher.Finalize());
}

// ---- The book -----------------------------------------------------------------------------------

AddrManImpl::AddrManImpl(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_rng{deterministic}, m_check_ratio{consistency_check_ratio}, m_group_manager{netgroupman}
{
    // -1 marks an empty slot; id 0 belongs to an entry.
    for (auto& bucket : vvNew) bucket.fill(-1);
    for (auto& bucket : vvTried) bucket.fill(-1);
    if (deterministic) {
        // A fixed key makes placement repeatable. It must not be null, because CheckConsistency_
        // answers a null key with -16.
        m_bucket_key = uint256{};
        m_bucket_key.data()[0] = 1;
    } else {
        // The key is saved with the book and read back by Unserialize, so that recorded buckets
        // keep their meaning after a restart.
        m_rng.FillBytes(std::span{m_bucket_key.data(), m_bucket_key.size()});
    }
}

AddrManImpl::~AddrManImpl() = default;

// Goes from address to id to entry. On an unknown address `*pnId` is left unset, so callers must
// test the returned pointer before they use the id. The pointer is good until that entry is
// deleted.
AddrInfo* AddrManImpl::FindEntry(const CService& addr, nid_type* pnId)
{
    const auto it = mapIdByAddr.find(addr);
    if (it == mapIdByAddr.end()) return nullptr;
    if (pnId) *pnId = it->second;
    const auto it2 = mapInfo.find(it->second);
    return it2 == mapInfo.end() ? nullptr : &it2->second;
}

const AddrInfo* AddrManImpl::FindEntry(const CService& addr, nid_type* pnId) const
{
    // The other overload modifies nothing, so calling it on a const book changes no state.
    return const_cast<AddrManImpl*>(this)->FindEntry(addr, pnId);
}

nid_type AddrManImpl::IdAtSlot_(bool tried, int bucket, int position) const
{
    // An out-of-range position answers like an empty slot, so callers cannot tell the two apart.
    if (position < 0 || position >= BUCKET_SLOTS || bucket < 0) return -1;
    if (tried) return bucket < TRIED_TABLE_BUCKETS ? vvTried[bucket][position] : -1;
    return bucket < NEW_TABLE_BUCKETS ? vvNew[bucket][position] : -1;
}

// The address must not be in the book yet. The new entry counts as new at once but has no
// reference: the caller must give it a slot or call Delete, otherwise the consistency check fails
// with -4.
AddrInfo* AddrManImpl::CreateEntry(const CAddress& addr, const CNetAddr& addrSource, nid_type* pnId)
{
    const nid_type nId = nNextId++;
    AddrInfo& info = mapInfo.try_emplace(nId, addr, addrSource).first->second;
    mapIdByAddr[addr] = nId;
    // Taken before push_back, when the size equals the index the entry is about to get.
    info.nRandomIndex = static_cast<int>(vRandom.size());
    vRandom.push_back(&info);
    ++nNew;
    ++m_counts_by_network[addr.GetNetwork()].n_new;
    if (pnId) *pnId = nId;
    return &info;
}

// Exchanges two places of vRandom and updates both back-indexes, so that
// vRandom[info.nRandomIndex] keeps pointing at its entry. Returns the entry that now stands at the
// first position. It is const because the order of vRandom carries no meaning for callers.
const AddrInfo& AddrManImpl::SwapRandom(unsigned int nRndPos1, unsigned int nRndPos2) const
{
    Assert(nRndPos1 < vRandom.size() && nRndPos2 < vRandom.size());
    AddrInfo* const info1 = vRandom[nRndPos1];
    AddrInfo* const info2 = vRandom[nRndPos2];
    if (nRndPos1 == nRndPos2) return *info2;

    info1->nRandomIndex = static_cast<int>(nRndPos2);
    info2->nRandomIndex = static_cast<int>(nRndPos1);
    vRandom[nRndPos1] = info2;
    vRandom[nRndPos2] = info1;
    return *info2;
}

// Removes an entry that is in neither table. Pointers and references to it are dead afterwards.
void AddrManImpl::Delete(nid_type nId)
{
    const auto it = mapInfo.find(nId);
    Assert(it != mapInfo.end());
    AddrInfo& info = it->second;
    Assert(!info.fInTried);
    Assert(info.nRefCount == 0);

    // Moving the entry to the end lets pop_back remove it without shifting the others.
    SwapRandom(info.nRandomIndex, vRandom.size() - 1);
    --m_counts_by_network[info.GetNetwork()].n_new;
    vRandom.pop_back();
    // `info` lives inside mapInfo, so each use of it, this one included, must come before the
    // erase of `it`.
    mapIdByAddr.erase(info);
    mapInfo.erase(it);
    --nNew;
}

// Empties one new slot, or does nothing if it is empty already. The entry itself goes when this
// was its last reference.
void AddrManImpl::ClearNew(int nUBucket, int nUBucketPos)
{
    const nid_type nIdDelete = vvNew[nUBucket][nUBucketPos];
    if (nIdDelete == -1) return;
    AddrInfo& infoDelete = mapInfo[nIdDelete];
    Assert(infoDelete.nRefCount > 0);
    --infoDelete.nRefCount;
    vvNew[nUBucket][nUBucketPos] = -1;
    // Logged before Delete, after which infoDelete may no longer exist.
    LogDebug(VLLog::ADDRMAN, "Removed %s from new[%i][%i]\n", infoDelete.ToStringAddrPort(), nUBucket, nUBucketPos);
    if (infoDelete.nRefCount == 0) Delete(nIdDelete);
}

void AddrManImpl::MakeTried(AddrInfo& info, nid_type nId)
{
    // Out of every new slot, starting from its own bucket: usually the references sit nearby.
    const int start_bucket = info.NewBucket(m_bucket_key, m_group_manager);
    // Each bucket has only one slot where the entry can be, so a full search costs one comparison
    // per bucket. It ends as soon as the last reference is found: with nRefCount 2, at the second
    // hit.
    for (int n = 0; n < NEW_TABLE_BUCKETS && info.nRefCount > 0; ++n) {
        const int bucket = (start_bucket + n) % NEW_TABLE_BUCKETS;
        const int pos = info.SlotInBucket(m_bucket_key, /*fNew=*/true, bucket);
        if (vvNew[bucket][pos] == nId) {
            vvNew[bucket][pos] = -1;
            --info.nRefCount;
        }
    }
    // The entry has left the new counts before an evicted one is added to them below.
    --nNew;
    --m_counts_by_network[info.GetNetwork()].n_new;
    Assert(info.nRefCount == 0);

    const int nKBucket = info.TriedBucket(m_bucket_key, m_group_manager);
    const int nKBucketPos = info.SlotInBucket(m_bucket_key, /*fNew=*/false, nKBucket);

    if (vvTried[nKBucket][nKBucketPos] != -1) {
        // The occupant goes back to the new table, in its own new slot.
        const nid_type nIdEvict = vvTried[nKBucket][nKBucketPos];
        Assert(mapInfo.count(nIdEvict) == 1);
        AddrInfo& infoOld = mapInfo[nIdEvict];

        infoOld.fInTried = false;
        vvTried[nKBucket][nKBucketPos] = -1;
        --nTried;
        --m_counts_by_network[infoOld.GetNetwork()].n_tried;

        const int nUBucket = infoOld.NewBucket(m_bucket_key, m_group_manager);
        const int nUBucketPos = infoOld.SlotInBucket(m_bucket_key, /*fNew=*/true, nUBucket);
        // This may delete the entry holding that slot. It cannot be `info`, whose new references
        // were all removed above.
        ClearNew(nUBucket, nUBucketPos);
        Assert(vvNew[nUBucket][nUBucketPos] == -1);

        // Tried entries carry a reference count of 0, so the evicted one starts again with this
        // single slot.
        infoOld.nRefCount = 1;
        vvNew[nUBucket][nUBucketPos] = nIdEvict;
        ++nNew;
        ++m_counts_by_network[infoOld.GetNetwork()].n_new;
        LogDebug(VLLog::ADDRMAN, "Moved %s from tried[%i][%i] to new[%i][%i] to make space\n",
                 infoOld.ToStringAddrPort(), nKBucket, nKBucketPos, nUBucket, nUBucketPos);
    }
    Assert(vvTried[nKBucket][nKBucketPos] == -1);

    vvTried[nKBucket][nKBucketPos] = nId;
    ++nTried;
    info.fInTried = true;
    ++m_counts_by_network[info.GetNetwork()].n_tried;
}

// True only when the address gained a slot in the new table. On false, the stored time and
// services of a known entry may still have been updated.
bool AddrManImpl::AddSingle(const CAddress& addr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    if (!addr.IsRoutable()) return false;

    nid_type nId;
    AddrInfo* pinfo = FindEntry(addr, &nId);

    // Someone announcing itself is no hearsay.
    if (static_cast<const CNetAddr&>(addr) == source) time_penalty = std::chrono::seconds{0};

    if (pinfo) {
        const bool currently_online = NodeClock::now() - addr.m_time < std::chrono::hours{24};
        const std::chrono::seconds update_interval{currently_online ? std::chrono::hours{1} : std::chrono::hours{24}};
        // An example: an address seen two hours ago counts as online, so the interval is one hour.
        // With a penalty of two hours, the stored time must be more than three hours older than
        // the announced one, and it is then set to the announced time minus two hours.
        if (pinfo->m_time < addr.m_time - update_interval - time_penalty) {
            // The lower bound keeps a small time minus the penalty from falling before the epoch,
            // which is where entries mark "never".
            pinfo->m_time = std::max(NodeSeconds{}, addr.m_time - time_penalty);
        }
        // Announcements can only add service flags; SetServices_ replaces them.
        pinfo->m_services = static_cast<ServiceFlags>(pinfo->m_services | addr.m_services);

        if (addr.m_time <= pinfo->m_time) return false;
        if (pinfo->fInTried) return false;
        if (pinfo->nRefCount == MAX_NEW_REFERENCES) return false;
        // Each further reference is twice as hard to gain as the one before.
        if (pinfo->nRefCount > 0) {
            // With one reference the odds of another are 1 in 2, with two 1 in 4, with three 1 in
            // 8.
            const uint64_t factor = uint64_t{1} << pinfo->nRefCount;
            if (m_rng.randrange(factor) != 0) return false;
        }
    } else {
        pinfo = CreateEntry(addr, source, &nId);
        pinfo->m_time = std::max(NodeSeconds{}, pinfo->m_time - time_penalty);
    }

    // The bucket follows this announcement's source, not the one stored with the entry, so a
    // repeated announcement can lead to a further slot.
    const int nUBucket = pinfo->NewBucket(m_bucket_key, source, m_group_manager);
    const int nUBucketPos = pinfo->SlotInBucket(m_bucket_key, /*fNew=*/true, nUBucket);
    const nid_type occupant = vvNew[nUBucket][nUBucketPos];
    // The entry already holds this slot. It cannot be one created just now, so nothing has to be
    // undone.
    if (occupant == nId) return false;

    if (occupant != -1) {
        const AddrInfo& infoExisting = mapInfo[occupant];
        // An occupant yields when it is unusable, or when it has other slots to live on and the
        // newcomer has none at all.
        const bool overwrite = infoExisting.IsUnusable(AddrManNow()) ||
                               (infoExisting.nRefCount > 1 && pinfo->nRefCount == 0);
        if (!overwrite) {
            // A freshly created entry that found no slot must go again, because entries without a
            // reference are not allowed.
            if (pinfo->nRefCount == 0) Delete(nId);
            return false;
        }
    }
    // The old occupant may be deleted here, so infoExisting must not be used beyond this point.
    ClearNew(nUBucket, nUBucketPos);
    ++pinfo->nRefCount;
    vvNew[nUBucket][nUBucketPos] = nId;
    LogDebug(VLLog::ADDRMAN, "Added %s%s to new[%i][%i]\n", addr.ToStringAddrPort(), MappedAsSuffix(m_group_manager, addr),
             nUBucket, nUBucketPos);
    return true;
}

bool AddrManImpl::Good_(const CService& addr, bool test_before_evict, NodeSeconds time)
{
    // Recorded even for an address the book does not know: any success shows that this node is
    // online, and Attempt_ relies on that.
    m_last_good_time = time;

    nid_type nId;
    AddrInfo* pinfo = FindEntry(addr, &nId);
    if (!pinfo) return false;
    AddrInfo& info = *pinfo;

    // The last-seen time m_time is not touched here; Connected_ raises it.
    info.nLastSuccess = time;
    info.nLastTry = time;
    info.nFailedAttempts = 0;

    if (info.fInTried) return false;
    if (info.nRefCount <= 0) return false;

    const int tried_bucket = info.TriedBucket(m_bucket_key, m_group_manager);
    const int tried_bucket_pos = info.SlotInBucket(m_bucket_key, /*fNew=*/false, tried_bucket);

    // The occupant is not evicted on the spot. The newcomer stays in the new table and its id
    // waits for ResolveCollisions_, which decides by how the occupant has fared lately.
    if (test_before_evict && vvTried[tried_bucket][tried_bucket_pos] != -1) {
        // When the set is full the id is not queued; a later success of the same address can queue
        // it then.
        if (m_collision_ids.size() < MAX_PENDING_COLLISIONS) m_collision_ids.insert(nId);
        // Looked up with find, because operator[] would insert an empty entry for an unknown id.
        const auto colliding = mapInfo.find(vvTried[tried_bucket][tried_bucket_pos]);
        LogDebug(VLLog::ADDRMAN, "Collision with %s while attempting to move %s to tried table. Collisions=%d\n",
                 colliding != mapInfo.end() ? colliding->second.ToStringAddrPort() : "", addr.ToStringAddrPort(),
                 m_collision_ids.size());
        return false;
    }

    MakeTried(info, nId);
    LogDebug(VLLog::ADDRMAN, "Moved %s%s to tried[%i][%i]\n", addr.ToStringAddrPort(), MappedAsSuffix(m_group_manager, addr),
             tried_bucket, tried_bucket_pos);
    return true;
}

bool AddrManImpl::Add_(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    int added{0};
    // Entries are judged one by one, so a refused address does not stop the rest; the call reports
    // success if at least one got a slot.
    for (const CAddress& addr : vAddr) added += AddSingle(addr, source, time_penalty) ? 1 : 0;
    if (added > 0) {
        LogDebug(VLLog::ADDRMAN, "Added %i addresses (of %i) from %s: %i tried, %i new\n", added, vAddr.size(),
                 source.ToStringAddr(), nTried, nNew);
    }
    return added > 0;
}

void AddrManImpl::Attempt_(const CService& addr, bool fCountFailure, NodeSeconds time)
{
    AddrInfo* pinfo = FindEntry(addr);
    if (!pinfo) return;
    AddrInfo& info = *pinfo;
    // Set for uncounted failures too, since SelectionChance and IsUnusable work from the time of
    // the last try.
    info.nLastTry = time;
    // At most one counted failure per entry between two successes anywhere: a node that lost
    // its own connectivity must not write off its whole book.
    if (fCountFailure && info.nLastCountAttempt < m_last_good_time) {
        // With the last success at time 100, a failure at 110 is counted and one at 120 is not,
        // because 110 is no longer before 100. After a success at 130 the next failure counts
        // again.
        info.nLastCountAttempt = time;
        ++info.nFailedAttempts;
    }
}

std::pair<CAddress, NodeSeconds> AddrManImpl::Select_(bool new_only, const std::unordered_set<Network>& networks) const
{
    if (vRandom.empty()) return {};

    // These totals pick the table and also guarantee that the search loop ends: a table is
    // searched only if it holds at least one entry of a wanted network.
    size_t new_count = static_cast<size_t>(nNew);
    size_t tried_count = static_cast<size_t>(nTried);
    if (!networks.empty()) {
        new_count = 0;
        tried_count = 0;
        for (const Network network : networks) {
            const auto it = m_counts_by_network.find(network);
            if (it == m_counts_by_network.end()) continue;
            new_count += it->second.n_new;
            tried_count += it->second.n_tried;
        }
    }
    if (new_only && new_count == 0) return {};
    if (new_count + tried_count == 0) return {};

    bool search_tried;
    if (new_only || tried_count == 0) {
        search_tried = false;
    } else if (new_count == 0) {
        search_tried = true;
    } else {
        // Both tables get even odds whatever their sizes, so a large new table does not crowd out
        // the tried one.
        search_tried = m_rng.randbool();
    }

    const int bucket_count = search_tried ? TRIED_TABLE_BUCKETS : NEW_TABLE_BUCKETS;
    double chance_factor = 1.0;
    const NodeSeconds now = AddrManNow();
    while (true) {
        const int bucket = m_rng.randrange(bucket_count);
        // The walk starts at a random slot and wraps round, so that entries at low positions gain
        // no advantage.
        const int initial_position = m_rng.randrange(BUCKET_SLOTS);
        nid_type node_id{-1};
        for (int i = 0; i < BUCKET_SLOTS; ++i) {
            const int position = (initial_position + i) % BUCKET_SLOTS;
            const nid_type id = IdAtSlot_(search_tried, bucket, position);
            if (id == -1) continue;
            if (!networks.empty()) {
                const auto it = mapInfo.find(id);
                if (it == mapInfo.end() || !networks.contains(it->second.GetNetwork())) continue;
            }
            node_id = id;
            break;
        }
        // An empty bucket is no rejection: the factor grows only for candidates passed over.
        if (node_id == -1) continue;

        const auto it_found = mapInfo.find(node_id);
        Assert(it_found != mapInfo.end());
        const AddrInfo& info = it_found->second;
        // The left side is uniform over 0 to 2^30 - 1, so the candidate is accepted with
        // probability chance_factor times its own chance, and with certainty once that product
        // reaches 1.
        if (m_rng.randbits(30) < chance_factor * info.SelectionChance(now) * (1 << 30)) {
            LogDebug(VLLog::ADDRMAN, "Selected %s from %s\n", info.ToStringAddrPort(), search_tried ? "tried" : "new");
            return {info, info.nLastTry};
        }
        // The growing factor bounds the wait for poor candidates: with a chance of 0.01
        // throughout, 26 rejections raise it to about 114, and the next candidate is taken for
        // certain.
        chance_factor *= 1.2;
    }
}

std::vector<CAddress> AddrManImpl::GetAddr_(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                            bool filtered) const
{
    size_t nNodes = vRandom.size();
    // Zero means no limit for either argument, and the smaller limit wins. With 2500 entries, 23
    // percent allows 575 addresses, so a maximum of 1000 changes nothing.
    if (max_pct != 0) nNodes = nNodes * std::min<size_t>(max_pct, 100) / 100;
    if (max_addresses != 0) nNodes = std::min(nNodes, max_addresses);

    const NodeSeconds now = AddrManNow();
    std::vector<CAddress> addresses;
    addresses.reserve(nNodes);
    for (unsigned int n = 0; n < vRandom.size() && addresses.size() < nNodes; ++n) {
        // A partial shuffle: position n gets a random entry from the part not visited yet, so no
        // entry is looked at twice. For an empty book the loop body does not run, and randrange is
        // not asked for a number out of zero.
        const int nRndPos = m_rng.randrange(vRandom.size() - n) + n;
        const AddrInfo& ai = SwapRandom(n, nRndPos);
        // Entries passed over do not count towards the limit; the loop goes on until enough are
        // found or the book is exhausted.
        if (network && ai.GetNetworkClass() != *network) continue;
        if (filtered && ai.IsUnusable(now)) continue;
        addresses.push_back(ai);
    }
    LogDebug(VLLog::ADDRMAN, "GetAddr returned %d random addresses\n", addresses.size());
    return addresses;
}

// Walks slots rather than entries, so an address with three new references appears three times,
// each time with its own position.
std::vector<std::pair<AddrInfo, AddressPosition>> AddrManImpl::GetEntries_(bool from_tried) const
{
    const int bucket_count = from_tried ? TRIED_TABLE_BUCKETS : NEW_TABLE_BUCKETS;
    std::vector<std::pair<AddrInfo, AddressPosition>> infos;
    for (int bucket = 0; bucket < bucket_count; ++bucket) {
        for (int position = 0; position < BUCKET_SLOTS; ++position) {
            const nid_type id = IdAtSlot_(from_tried, bucket, position);
            if (id == -1) continue;
            const AddrInfo& info = mapInfo.at(id);
            infos.emplace_back(info, AddressPosition{from_tried, from_tried ? 1 : info.nRefCount, bucket, position});
        }
    }
    return infos;
}

void AddrManImpl::Connected_(const CService& addr, NodeSeconds time)
{
    AddrInfo* pinfo = FindEntry(addr);
    if (!pinfo) return;
    // Raised only when the stored time is older than the interval, so a long connection does not
    // rewrite it on each call.
    if (time - pinfo->m_time > CONNECTED_UPDATE_INTERVAL) pinfo->m_time = time;
}

void AddrManImpl::SetServices_(const CService& addr, ServiceFlags nServices)
{
    AddrInfo* pinfo = FindEntry(addr);
    if (!pinfo) return;
    // Replaces the flags outright, so bits learned from earlier announcements can disappear.
    pinfo->m_services = nServices;
}

// Goes through the queued ids and settles each one for which the occupant's fate is known. An id
// stays queued while a test of the occupant is still possible or was begun less than a minute ago.
void AddrManImpl::ResolveCollisions_()
{
    for (auto it = m_collision_ids.begin(); it != m_collision_ids.end();) {
        const nid_type id_new = *it;
        bool erase_collision{false};

        const auto it_new = mapInfo.find(id_new);
        // The newcomer was deleted from the book while it waited.
        if (it_new == mapInfo.end()) {
            erase_collision = true;
        } else {
            AddrInfo& info_new = it_new->second;
            // Computed afresh, since the queue stores only ids.
            const int tried_bucket = info_new.TriedBucket(m_bucket_key, m_group_manager);
            const int tried_bucket_pos = info_new.SlotInBucket(m_bucket_key, /*fNew=*/false, tried_bucket);
            if (!info_new.IsValid()) {
                erase_collision = true;
            } else if (vvTried[tried_bucket][tried_bucket_pos] != -1) {
                const nid_type id_old = vvTried[tried_bucket][tried_bucket_pos];
                const AddrInfo& info_old = mapInfo[id_old];
                const NodeSeconds now = AddrManNow();

                // The order of these tests matters: a recent success beats a recent try, because a
                // try that succeeded sets both times.
                if (now - info_old.nLastSuccess < REPLACEMENT_GUARD) {
                    // The old entry worked recently: it stays.
                    erase_collision = true;
                } else if (now - info_old.nLastTry < REPLACEMENT_GUARD) {
                    // Tried recently without success since: give the test a minute, then replace.
                    if (now - info_old.nLastTry > std::chrono::seconds{60}) {
                        LogDebug(VLLog::ADDRMAN, "Replacing %s with %s in tried table\n", info_old.ToStringAddrPort(),
                                 info_new.ToStringAddrPort());
                        // Passing false makes Good_ evict the occupant, and it also keeps Good_
                        // from inserting into m_collision_ids while this loop walks that set.
                        Good_(info_new, /*test_before_evict=*/false, now);
                        erase_collision = true;
                    }
                } else if (now - info_new.nLastSuccess > COLLISION_TEST_WINDOW) {
                    // No test was possible for a long time; the newcomer's success is getting old.
                    LogDebug(VLLog::ADDRMAN, "Unable to test; replacing %s with %s in tried table anyway\n",
                             info_old.ToStringAddrPort(), info_new.ToStringAddrPort());
                    Good_(info_new, /*test_before_evict=*/false, now);
                    erase_collision = true;
                }
            } else {
                // The slot emptied: move in without a test.
                Good_(info_new, /*test_before_evict=*/false, AddrManNow());
                erase_collision = true;
            }
        }

        if (erase_collision) {
            // erase returns the next element, so the iterator is advanced here or in the other
            // branch, but not in the loop header.
            it = m_collision_ids.erase(it);
        } else {
            ++it;
        }
    }
}

// Picks a waiting collision at random and returns the occupant of the contested tried slot, not
// the newcomer. The occupant is the one whose connection has to be tested before
// ResolveCollisions_ can decide.
std::pair<CAddress, NodeSeconds> AddrManImpl::SelectTriedCollision_()
{
    if (m_collision_ids.empty()) return {};

    auto it = m_collision_ids.begin();
    std::advance(it, m_rng.randrange(m_collision_ids.size()));
    const nid_type id_new = *it;

    const auto it_new = mapInfo.find(id_new);
    if (it_new == mapInfo.end()) {
        m_collision_ids.erase(it);
        return {};
    }
    const AddrInfo& newInfo = it_new->second;
    const int tried_bucket = newInfo.TriedBucket(m_bucket_key, m_group_manager);
    const int tried_bucket_pos = newInfo.SlotInBucket(m_bucket_key, /*fNew=*/false, tried_bucket);
    // An empty slot gives -1, which is not an id in mapInfo, so that case ends in the empty result
    // below. The id stays queued for ResolveCollisions_ to move in.
    const auto it_old = mapInfo.find(vvTried[tried_bucket][tried_bucket_pos]);
    if (it_old == mapInfo.end()) return {};
    return {it_old->second, it_old->second.nLastTry};
}

std::optional<AddressPosition> AddrManImpl::FindEntryPosition_(const CService& addr) const
{
    const AddrInfo* addr_info = FindEntry(addr);
    if (!addr_info) return std::nullopt;
    if (addr_info->fInTried) {
        const int bucket = addr_info->TriedBucket(m_bucket_key, m_group_manager);
        return AddressPosition{/*tried=*/true, /*slot_count=*/1, bucket,
                               addr_info->SlotInBucket(m_bucket_key, /*fNew=*/false, bucket)};
    }
    // An entry can sit in several new buckets; this reports only the one computed without a
    // separate source. The count beside it tells how many slots there are.
    const int bucket = addr_info->NewBucket(m_bucket_key, m_group_manager);
    return AddressPosition{/*tried=*/false, addr_info->nRefCount, bucket,
                           addr_info->SlotInBucket(m_bucket_key, /*fNew=*/true, bucket)};
}

size_t AddrManImpl::Size_(std::optional<Network> net, std::optional<bool> in_new) const
{
    if (!net) {
        if (!in_new) return vRandom.size();
        return *in_new ? nNew : nTried;
    }
    const auto it = m_counts_by_network.find(*net);
    // A network that was never counted has no record, which means zero entries.
    if (it == m_counts_by_network.end()) return 0;
    if (!in_new) return it->second.n_new + it->second.n_tried;
    return *in_new ? it->second.n_new : it->second.n_tried;
}

size_t AddrManImpl::CountUsableWithServices_(ServiceFlags services, size_t limit) const
{
    // Without this a limit of 0 would return 1, because the loop counts before it compares.
    if (limit == 0) return 0;
    const NodeSeconds now = AddrManNow();
    size_t count{0};
    for (const auto& [id, info] : mapInfo) {
        // All requested flags must be present: an entry with only one of two wanted bits is
        // skipped.
        if ((info.m_services & services) != services || info.IsUnusable(now)) continue;
        if (++count >= limit) break;
    }
    return count;
}

void AddrManImpl::Check() const
{
    if (m_check_ratio == 0) return;
    // A ratio of 1 checks each time and a ratio of 100 about once in 100 calls. The scan covers
    // the whole book, so a low ratio is costly.
    if (m_rng.randrange(m_check_ratio) != 0) return;
    if (const int err = CheckConsistency_(); err != 0) {
        LogError("ADDRMAN CONSISTENCY CHECK FAILED!!! err=%i\n", err);
        Assert(false);
    }
}

// Recounts the book from mapInfo and compares the result with the other structures. Returns 0, or
// a negative code that names the first broken rule.
int AddrManImpl::CheckConsistency_() const
{
    VLLog::Timer<std::chrono::milliseconds> timer{
        "CheckAddrman", tinyformat::format("new %i, tried %i, total %u", nNew, nTried, vRandom.size()), VLLog::ADDRMAN};

    // Both collections list what the tables should contain. Walking the tables takes entries out
    // again, so whatever is left at the end has too few slots.
    std::unordered_set<nid_type> setTried;
    std::unordered_map<nid_type, int> mapNew;
    std::unordered_map<Network, NetworkTableCounts> local_counts;

    if (vRandom.size() != static_cast<size_t>(nTried + nNew)) return -7;

    for (const auto& [n, info] : mapInfo) {
        if (info.fInTried) {
            if (info.nLastSuccess == NodeSeconds{}) return -1;
            if (info.nRefCount) return -2;
            setTried.insert(n);
            ++local_counts[info.GetNetwork()].n_tried;
        } else {
            if (info.nRefCount < 0 || info.nRefCount > MAX_NEW_REFERENCES) return -3;
            if (!info.nRefCount) return -4;
            mapNew[n] = info.nRefCount;
            ++local_counts[info.GetNetwork()].n_new;
        }
        // The address must lead back to this very id; two entries with one address would fail
        // here.
        const auto it = mapIdByAddr.find(info);
        if (it == mapIdByAddr.end() || it->second != n) return -5;
        if (info.nRandomIndex < 0 || static_cast<size_t>(info.nRandomIndex) >= vRandom.size() ||
            vRandom[info.nRandomIndex] != &info) {
            return -14;
        }
        if (info.nLastTry < NodeSeconds{}) return -6;
        if (info.nLastSuccess < NodeSeconds{}) return -8;
    }

    if (setTried.size() != static_cast<size_t>(nTried)) return -9;
    if (mapNew.size() != static_cast<size_t>(nNew)) return -10;

    for (int n = 0; n < TRIED_TABLE_BUCKETS; ++n) {
        if (vvTried[n] == EMPTY_BUCKET) continue;
        for (int i = 0; i < BUCKET_SLOTS; ++i) {
            const nid_type id = vvTried[n][i];
            if (id == -1) continue;
            // Ids are removed once seen, so this also catches one that occupies a second tried
            // slot.
            if (!setTried.contains(id)) return -11;
            const auto it = mapInfo.find(id);
            if (it == mapInfo.end() || it->second.TriedBucket(m_bucket_key, m_group_manager) != n) return -17;
            if (it->second.SlotInBucket(m_bucket_key, /*fNew=*/false, n) != i) return -18;
            setTried.erase(id);
        }
    }

    for (int n = 0; n < NEW_TABLE_BUCKETS; ++n) {
        if (vvNew[n] == EMPTY_BUCKET) continue;
        for (int i = 0; i < BUCKET_SLOTS; ++i) {
            const nid_type id = vvNew[n][i];
            if (id == -1) continue;
            const auto it_new = mapNew.find(id);
            if (it_new == mapNew.end()) return -12;
            const auto it = mapInfo.find(id);
            // Only the slot within the bucket is verified. The bucket itself depends on the source
            // of each announcement, which is not kept per reference.
            if (it == mapInfo.end() || it->second.SlotInBucket(m_bucket_key, /*fNew=*/true, n) != i) return -19;
            // Uses up one reference per slot. An entry with two references fails with -12 if it
            // turns up in a third slot, and with -15 if it is found in only one.
            if (--it_new->second == 0) mapNew.erase(it_new);
        }
    }

    if (!setTried.empty()) return -13;
    if (!mapNew.empty()) return -15;
    if (m_bucket_key.IsNull()) return -16;

    // There may be more stored records than recounted networks, since a counter that fell to zero
    // is not removed. The loop below compares those with an empty recount.
    if (m_counts_by_network.size() < local_counts.size()) return -20;
    for (const auto& [net, counts] : m_counts_by_network) {
        const auto it = local_counts.find(net);
        const NetworkTableCounts recount = it == local_counts.end() ? NetworkTableCounts{} : it->second;
        if (counts.n_new != recount.n_new || counts.n_tried != recount.n_tried) return -21;
    }
    return 0;
}

// ---- File body ----------------------------------------------------------------------------------

namespace {

// The order and widths of these fields are the file format, and UnserializeRecord must mirror
// them. The last try is not stored.
template <typename Stream>
void SerializeRecord(Stream& s, const AddrInfo& info, NetAddrEncoding enc)
{
    SerializeDiskAddress(s, info, enc);
    SerializeNetAddr(s, info.sourceAddr, enc);
    ::Serialize(s, static_cast<int64_t>(info.nLastSuccess.time_since_epoch().count()));
    ::Serialize(s, static_cast<int32_t>(info.nFailedAttempts));
}

template <typename Stream>
void UnserializeRecord(Stream& s, AddrInfo& info, NetAddrEncoding enc)
{
    UnserializeDiskAddress(s, info, enc);
    UnserializeNetAddr(s, info.sourceAddr, enc);
    int64_t last_success;
    ::Unserialize(s, last_success);
    // The number is taken as it stands; a time before the epoch is refused by the consistency
    // check that ends Unserialize.
    info.nLastSuccess = NodeSeconds{std::chrono::seconds{last_success}};
    int32_t attempts;
    ::Unserialize(s, attempts);
    info.nFailedAttempts = attempts;
}

} // namespace

template <typename Stream>
void AddrManImpl::Serialize(Stream& s) const
{
    LOCK(m_mutex);

    ::Serialize(s, FILE_FORMAT);
    ::Serialize(s, static_cast<uint8_t>(INCOMPATIBILITY_BASE + FILE_FORMAT));
    ::Serialize(s, m_bucket_key);
    ::Serialize(s, static_cast<int32_t>(nNew));
    ::Serialize(s, static_cast<int32_t>(nTried));
    ::Serialize(s, static_cast<int32_t>(NEW_TABLE_BUCKETS ^ ADDRMAN_NEW_BUCKET_MARK));

    constexpr NetAddrEncoding enc{NetAddrEncoding::V2};
    // The file refers to new entries by their place among the written records. If the walk meets
    // id 12 and then id 7, the bucket lists call them 0 and 1.
    std::unordered_map<nid_type, int> mapUnkIds;
    int nIds{0};
    for (const auto& [id, info] : mapInfo) {
        mapUnkIds[id] = nIds;
        if (info.nRefCount) {
            // The header has already announced nNew records, so one more would shift everything a
            // reader finds after them.
            Assert(nIds != nNew);
            SerializeRecord(s, info, enc);
            ++nIds;
        }
    }
    nIds = 0;
    // The lock is held throughout, so the map cannot change between the two walks.
    for (const auto& [id, info] : mapInfo) {
        if (info.fInTried) {
            Assert(nIds != nTried);
            SerializeRecord(s, info, enc);
            ++nIds;
        }
    }
    for (int bucket = 0; bucket < NEW_TABLE_BUCKETS; ++bucket) {
        // Each list states its length and then its entries. Slot positions are not written,
        // because a reader recomputes them from the key and the bucket number.
        int32_t nSize{0};
        for (int i = 0; i < BUCKET_SLOTS; ++i) {
            if (vvNew[bucket][i] != -1) ++nSize;
        }
        ::Serialize(s, nSize);
        for (int i = 0; i < BUCKET_SLOTS; ++i) {
            if (vvNew[bucket][i] != -1) ::Serialize(s, static_cast<int32_t>(mapUnkIds[vvNew[bucket][i]]));
        }
    }
    ::Serialize(s, m_group_manager.GetAsmapChecksum());
}

template <typename Stream>
void AddrManImpl::Unserialize(Stream& s)
{
    LOCK(m_mutex);
    // Loading does not merge into existing entries. An exception can leave the book half filled,
    // so the caller must discard the object then.
    Assert(vRandom.empty());

    uint8_t format;
    ::Unserialize(s, format);
    const NetAddrEncoding enc = format >= FORMAT_V3_BIP155 ? NetAddrEncoding::V2 : NetAddrEncoding::V1;

    uint8_t compat;
    ::Unserialize(s, compat);
    if (compat < INCOMPATIBILITY_BASE) {
        throw std::ios_base::failure(
            tinyformat::format("Corrupted addrman database: The compat value (%u) is lower than the expected minimum value %u.",
                               compat, INCOMPATIBILITY_BASE));
    }
    // This program writes 32 + 4 = 36. A byte of 37 means that readers need at least format 5 and
    // is refused as too new, 31 is corrupt, and a higher format number with a byte of 36 or less
    // is still read.
    const uint8_t lowest_compatible = compat - INCOMPATIBILITY_BASE;
    if (lowest_compatible > FILE_FORMAT) {
        throw InvalidAddrManVersionError(tinyformat::format(
            "Unsupported format of addrman database: %u. It is compatible with formats >=%u, but the maximum supported "
            "by this version of %s is %u.",
            format, lowest_compatible, PACKAGE_NAME, FILE_FORMAT));
    }

    ::Unserialize(s, m_bucket_key);
    int32_t new_count, tried_count, bucket_word;
    ::Unserialize(s, new_count);
    ::Unserialize(s, tried_count);
    ::Unserialize(s, bucket_word);
    // The same XOR that set the mark removes it: a count of 1024 is stored as 1073742848 and comes
    // back as 1024.
    const int32_t bucket_count = format >= 1 ? (bucket_word ^ ADDRMAN_NEW_BUCKET_MARK) : bucket_word;

    // The cast turns negative counts into very large ones, so one comparison checks both ends. It
    // must come before the count is used to size new_record_kept.
    if (static_cast<uint32_t>(new_count) > NEW_TABLE_BUCKETS * BUCKET_SLOTS) {
        throw std::ios_base::failure(tinyformat::format("Corrupt AddrMan serialization: nNew=%d, should be in [0, %d]",
                                                        new_count, NEW_TABLE_BUCKETS * BUCKET_SLOTS));
    }
    if (static_cast<uint32_t>(tried_count) > TRIED_TABLE_BUCKETS * BUCKET_SLOTS) {
        throw std::ios_base::failure(tinyformat::format("Corrupt AddrMan serialization: nTried=%d, should be in [0, %d]",
                                                        tried_count, TRIED_TABLE_BUCKETS * BUCKET_SLOTS));
    }

    // New records: ids 0 to new_count - 1 in file order. A record repeating an earlier address
    // is dropped (and counted as lost) instead of replacing that address's id, which would
    // leave the earlier entry unreachable and fail the final check.
    int lost_new_duplicates{0};
    std::vector<bool> new_record_kept(new_count, true);
    for (int n = 0; n < new_count; ++n) {
        AddrInfo info;
        UnserializeRecord(s, info, enc);
        if (mapIdByAddr.contains(info)) {
            new_record_kept[n] = false;
            ++lost_new_duplicates;
            continue;
        }
        AddrInfo& stored = mapInfo[n];
        stored = info;
        // Maps and vRandom must refer to the copy inside mapInfo; the local record ends with this
        // pass.
        mapIdByAddr[stored] = n;
        stored.nRandomIndex = static_cast<int>(vRandom.size());
        vRandom.push_back(&stored);
        ++m_counts_by_network[stored.GetNetwork()].n_new;
    }
    nNew = new_count - lost_new_duplicates;
    // Ids of dropped duplicates stay unused, so a record's id remains equal to its index in the
    // bucket lists. Tried entries are numbered after them.
    nNextId = new_count;

    int lost_tried{0};
    for (int n = 0; n < tried_count; ++n) {
        AddrInfo info;
        UnserializeRecord(s, info, enc);
        const int nKBucket = info.TriedBucket(m_bucket_key, m_group_manager);
        const int nKBucketPos = info.SlotInBucket(m_bucket_key, /*fNew=*/false, nKBucket);
        // A tried entry has only one slot, so it is lost if the address is invalid, the slot is
        // taken or the address was loaded before.
        if (info.IsValid() && vvTried[nKBucket][nKBucketPos] == -1 && !mapIdByAddr.contains(info)) {
            info.nRandomIndex = static_cast<int>(vRandom.size());
            info.fInTried = true;
            AddrInfo& stored = mapInfo[nNextId];
            stored = info;
            vRandom.push_back(&stored);
            mapIdByAddr[info] = nNextId;
            vvTried[nKBucket][nKBucketPos] = nNextId;
            ++nNextId;
            ++m_counts_by_network[info.GetNetwork()].n_tried;
        } else {
            ++lost_tried;
        }
    }
    nTried = tried_count - lost_tried;

    // Placement needs every new entry, so the lists are kept and applied afterwards.
    std::vector<std::pair<int, nid_type>> bucket_entries;
    for (int32_t bucket = 0; bucket < bucket_count; ++bucket) {
        int32_t num_entries;
        ::Unserialize(s, num_entries);
        for (int32_t n = 0; n < num_entries; ++n) {
            int32_t entry_index;
            ::Unserialize(s, entry_index);
            // Indices outside the records or naming a dropped duplicate are skipped, but only
            // after being read, which keeps the stream in step.
            if (entry_index >= 0 && entry_index < new_count && new_record_kept[entry_index]) {
                bucket_entries.emplace_back(bucket, entry_index);
            }
        }
    }

    const uint256 supplied_asmap_checksum = m_group_manager.GetAsmapChecksum();
    uint256 serialized_asmap_checksum;
    if (format >= FORMAT_V2_ASMAP) ::Unserialize(s, serialized_asmap_checksum);
    // Recorded buckets hold good only if their number is unchanged and the same AS map is in use,
    // because the map decides the groups that are hashed into bucket numbers.
    const bool restore_bucketing = bucket_count == NEW_TABLE_BUCKETS && serialized_asmap_checksum == supplied_asmap_checksum;
    if (!restore_bucketing) {
        LogDebug(VLLog::ADDRMAN, "Bucketing method was updated, re-bucketing addrman entries from disk\n");
    }

    for (const auto& [bucket, entry_index] : bucket_entries) {
        AddrInfo& info = mapInfo[entry_index];
        if (!info.IsValid()) continue;
        // Further references beyond the limit are ignored, as AddSingle would refuse them.
        if (info.nRefCount >= MAX_NEW_REFERENCES) continue;

        const int bucket_position = info.SlotInBucket(m_bucket_key, /*fNew=*/true, bucket);
        if (restore_bucketing && vvNew[bucket][bucket_position] == -1) {
            ++info.nRefCount;
            vvNew[bucket][bucket_position] = entry_index;
            continue;
        }
        // Reached when re-bucketing or when the recorded slot is taken. The bucket now comes from
        // the entry itself, so when re-bucketing, several references of one entry shrink to one:
        // the second finds the slot already filled.
        const int own_bucket = info.NewBucket(m_bucket_key, m_group_manager);
        const int own_position = info.SlotInBucket(m_bucket_key, /*fNew=*/true, own_bucket);
        if (vvNew[own_bucket][own_position] == -1) {
            ++info.nRefCount;
            vvNew[own_bucket][own_position] = entry_index;
        }
    }

    // Entries no slot took (invalid, collided, or named by no list).
    int lost_new{lost_new_duplicates};
    for (auto it = mapInfo.begin(); it != mapInfo.end();) {
        if (!it->second.fInTried && it->second.nRefCount == 0) {
            // The iterator moves on before Delete erases the element it stood on.
            const nid_type id = (it++)->first;
            Delete(id);
            ++lost_new;
        } else {
            ++it;
        }
    }
    if (lost_new + lost_tried > 0) {
        LogDebug(VLLog::ADDRMAN, "addrman lost %i new and %i tried addresses due to collisions or invalid addresses\n",
                 lost_new, lost_tried);
    }

    // Runs whatever the check ratio is. It throws instead of asserting, because the fault lies in
    // the data that was read and LoadAddrman can report it.
    if (const int check_code = CheckConsistency_(); check_code != 0) {
        throw std::ios_base::failure(tinyformat::format("Corrupt data. Consistency check failed with code %s", check_code));
    }
}

// ---- Locked entry points ------------------------------------------------------------------------

size_t AddrManImpl::Size(std::optional<Network> net, std::optional<bool> in_new) const
{
    // The locked functions below follow one pattern. A Check before the work shows damage left by
    // an earlier call, and the one after it ties new damage to this call.
    LOCK(m_mutex);
    Check();
    const size_t ret = Size_(net, in_new);
    Check();
    return ret;
}

bool AddrManImpl::Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    LOCK(m_mutex);
    Check();
    const bool ret = Add_(vAddr, source, time_penalty);
    Check();
    return ret;
}

bool AddrManImpl::Good(const CService& addr, NodeSeconds time)
{
    LOCK(m_mutex);
    Check();
    // Callers from outside cannot force an eviction; only ResolveCollisions_ passes false.
    const bool ret = Good_(addr, /*test_before_evict=*/true, time);
    Check();
    return ret;
}

void AddrManImpl::Attempt(const CService& addr, bool fCountFailure, NodeSeconds time)
{
    LOCK(m_mutex);
    Check();
    Attempt_(addr, fCountFailure, time);
    Check();
}

void AddrManImpl::ResolveCollisions()
{
    LOCK(m_mutex);
    Check();
    ResolveCollisions_();
    Check();
}

std::pair<CAddress, NodeSeconds> AddrManImpl::SelectTriedCollision()
{
    LOCK(m_mutex);
    Check();
    auto ret = SelectTriedCollision_();
    Check();
    return ret;
}

std::pair<CAddress, NodeSeconds> AddrManImpl::Select(bool new_only, const std::unordered_set<Network>& networks) const
{
    LOCK(m_mutex);
    Check();
    // The result is a copy, so it stays valid after the lock is released.
    auto ret = Select_(new_only, networks);
    Check();
    return ret;
}

std::vector<CAddress> AddrManImpl::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                           bool filtered) const
{
    LOCK(m_mutex);
    Check();
    auto ret = GetAddr_(max_addresses, max_pct, network, filtered);
    Check();
    return ret;
}

std::vector<std::pair<AddrInfo, AddressPosition>> AddrManImpl::GetEntries(bool from_tried) const
{
    LOCK(m_mutex);
    Check();
    auto ret = GetEntries_(from_tried);
    Check();
    return ret;
}

size_t AddrManImpl::CountUsableWithServices(ServiceFlags services, size_t limit) const
{
    LOCK(m_mutex);
    Check();
    const size_t ret = CountUsableWithServices_(services, limit);
    Check();
    return ret;
}

void AddrManImpl::Connected(const CService& addr, NodeSeconds time)
{
    LOCK(m_mutex);
    Check();
    Connected_(addr, time);
    Check();
}

void AddrManImpl::SetServices(const CService& addr, ServiceFlags nServices)
{
    LOCK(m_mutex);
    Check();
    SetServices_(addr, nServices);
    Check();
}

std::optional<AddressPosition> AddrManImpl::FindEntryPosition(const CService& addr) const
{
    LOCK(m_mutex);
    Check();
    auto ret = FindEntryPosition_(addr);
    Check();
    return ret;
}

int AddrManImpl::CheckConsistency() const
{
    LOCK(m_mutex);
    // Hands the code to the caller, where Check would assert on it.
    return CheckConsistency_();
}

nid_type AddrManImpl::IdAtSlot(bool tried, int bucket, int position) const
{
    LOCK(m_mutex);
    return IdAtSlot_(tried, bucket, position);
}

// ---- Facade -------------------------------------------------------------------------------------

AddrMan::AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio)
    : m_impl{std::make_unique<AddrManImpl>(netgroupman, deterministic, consistency_check_ratio)}
{
}

// Defined here because destroying m_impl needs the complete AddrManImpl.
AddrMan::~AddrMan() = default;

template <typename Stream>
void AddrMan::Serialize(Stream& s) const
{
    m_impl->Serialize(s);
}

template <typename Stream>
void AddrMan::Unserialize(Stream& s)
{
    m_impl->Unserialize(s);
}

// The template bodies are visible only in this file, so each stream type used elsewhere needs a
// line here; one that is missing shows up as a link error.
template void AddrMan::Serialize(HashedSourceWriter<AutoFile>&) const;
template void AddrMan::Serialize(DataStream&) const;
template void AddrMan::Unserialize(AutoFile&);
template void AddrMan::Unserialize(HashVerifier<AutoFile>&);
template void AddrMan::Unserialize(DataStream&);
template void AddrMan::Unserialize(HashVerifier<DataStream>&);

size_t AddrMan::Size(std::optional<Network> net, std::optional<bool> in_new) const { return m_impl->Size(net, in_new); }

bool AddrMan::Add(const std::vector<CAddress>& vAddr, const CNetAddr& source, std::chrono::seconds time_penalty)
{
    return m_impl->Add(vAddr, source, time_penalty);
}

bool AddrMan::Good(const CService& addr, NodeSeconds time) { return m_impl->Good(addr, time); }

void AddrMan::Attempt(const CService& addr, bool fCountFailure, NodeSeconds time)
{
    m_impl->Attempt(addr, fCountFailure, time);
}

void AddrMan::ResolveCollisions() { m_impl->ResolveCollisions(); }

std::pair<CAddress, NodeSeconds> AddrMan::SelectTriedCollision() { return m_impl->SelectTriedCollision(); }

std::pair<CAddress, NodeSeconds> AddrMan::Select(bool new_only, const std::unordered_set<Network>& networks) const
{
    return m_impl->Select(new_only, networks);
}

std::vector<CAddress> AddrMan::GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                       bool filtered) const
{
    return m_impl->GetAddr(max_addresses, max_pct, network, filtered);
}

std::vector<std::pair<AddrInfo, AddressPosition>> AddrMan::GetEntries(bool from_tried) const
{
    return m_impl->GetEntries(from_tried);
}

size_t AddrMan::CountUsableWithServices(ServiceFlags services, size_t limit) const
{
    return m_impl->CountUsableWithServices(services, limit);
}

void AddrMan::Connected(const CService& addr, NodeSeconds time) { m_impl->Connected(addr, time); }

void AddrMan::SetServices(const CService& addr, ServiceFlags nServices) { m_impl->SetServices(addr, nServices); }

std::optional<AddressPosition> AddrMan::FindEntryPosition(const CService& addr) const
{
    return m_impl->FindEntryPosition(addr);
}

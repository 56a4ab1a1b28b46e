#ifndef HALMIRET_ADDRMAN_H
#define HALMIRET_ADDRMAN_H

// The address book: peer addresses the node has heard of, for its outbound connections and for
// answering peers that ask for addresses.
//
// Two fixed tables of 64-slot buckets: "tried" (256 buckets) for addresses an outbound connection
// reached, "new" (1024 buckets) for all others. Keyed hashes of network groups choose the buckets
// an address may enter, so one source group reaches at most 64 new buckets and one address group
// at most 8 tried buckets: an attacker controlling a few networks cannot fill either table. A new
// address may sit in up to 8 new slots; moving to tried takes it out of all of them. A tried slot
// is only taken over after a test connection to its occupant failed or could not be made
// (ResolveCollisions).
//
// The whole book is stored in "peers.dat" (addrdb.h); the body this class writes is:
//   format 1 byte (4), compatibility 1 byte (32 + lowest readable format: 36),
//   bucket key 32 bytes, nNew int32, nTried int32, bucket count int32 (1024 ^ 0x40000000),
//   nNew new records, nTried tried records,
//   per new bucket: int32 count, then count int32 indexes into the new records (slot order),
//   AS-map checksum 32 bytes.
// A record is the disk CAddress, the source CNetAddr, last success int64 and attempts int32.
//
// Thread safety: every member function takes the book's one mutex, the innermost lock of the
// peer layer (only the logger is used under it). With a check ratio above 0 the full consistency
// check runs before and after operations; a failure aborts the process. Times are seconds of the
// node's clock; callers pass the current time.

#include <netaddress.h>
#include <protocol.h>

#include <chrono>
#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

class AddrInfo;
class AddrManImpl;
class NetGroupManager;

/** Thrown when peers.dat needs a newer reader; LoadAddrman then moves the file aside. */
class InvalidAddrManVersionError : public std::ios_base::failure
{
public:
    explicit InvalidAddrManVersionError(const std::string& msg) : std::ios_base::failure(msg) {}
};

/** Where an entry sits in the book. */
struct AddressPosition {
    bool tried;
    int slot_count; //!< 1 for a tried entry, the number of new slots it holds otherwise
    int bucket;
    int position;

    friend bool operator==(const AddressPosition&, const AddressPosition&) = default;
};

/** Default of "-checkaddrman": never run the consistency check. */
static constexpr int32_t DEFAULT_ADDRMAN_CONSISTENCY_CHECKS{0};

class AddrMan
{
    const std::unique_ptr<AddrManImpl> m_impl;

public:
    /** `netgroupman` must outlive the book. `deterministic` fixes the random choices and the
     *  bucket key (tests); `consistency_check_ratio` runs the full check once per that many
     *  operations on average (0: never). */
    AddrMan(const NetGroupManager& netgroupman, bool deterministic, int32_t consistency_check_ratio);
    ~AddrMan();
    AddrMan(const AddrMan&) = delete;
    AddrMan& operator=(const AddrMan&) = delete;

    /** Writes the body of peers.dat. */
    template <typename Stream>
    void Serialize(Stream& s) const;
    /** Reads a body into a freshly made book; throws std::ios_base::failure (or
     *  InvalidAddrManVersionError) on bad or too new data, leaving the book unusable. */
    template <typename Stream>
    void Unserialize(Stream& s);

    /** Entries of one network and/or table; all entries without arguments. */
    size_t Size(std::optional<Network> net = std::nullopt, std::optional<bool> in_new = std::nullopt) const;

    /** Learns addresses announced by `source`; true when at least one took a new slot. */
    bool Add(const std::vector<CAddress>& vAddr, const CNetAddr& source,
             std::chrono::seconds time_penalty = std::chrono::seconds{0});

    /** A connection to `addr` succeeded; true when the entry moved to the tried table. */
    bool Good(const CService& addr, NodeSeconds time);
    /** A connection attempt; `fCountFailure` counts it as a failure (once per Good of the book). */
    void Attempt(const CService& addr, bool fCountFailure, NodeSeconds time);
    /** Moves waiting entries into the tried table where their test allows it. */
    void ResolveCollisions();
    /** A tried entry that a waiting newcomer would displace (to test with a feeler), with its
     *  last-try time; an invalid address when there is none. */
    std::pair<CAddress, NodeSeconds> SelectTriedCollision();

    /** An address for an outbound connection, from the new table only or from both, of the given
     *  networks (all when empty), with its last-try time; an invalid address when there is none. */
    std::pair<CAddress, NodeSeconds> Select(bool new_only = false, const std::unordered_set<Network>& networks = {}) const;

    /** A random sample: at most `max_addresses` (0: no limit) and `max_pct` percent (0: no limit)
     *  of all entries, of the given network class only, without unusable entries when `filtered`. */
    std::vector<CAddress> GetAddr(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                  bool filtered = true) const;

    /** Every slot of one table in bucket and slot order, with its entry. */
    std::vector<std::pair<AddrInfo, AddressPosition>> GetEntries(bool from_tried) const;

    /** Usable entries offering all of `services`, counted up to `limit`. */
    size_t CountUsableWithServices(ServiceFlags services, size_t limit) const;

    /** The peer was connected: refreshes the last-seen time when it is older than 20 minutes. */
    void Connected(const CService& addr, NodeSeconds time);
    /** Replaces the entry's services. */
    void SetServices(const CService& addr, ServiceFlags nServices);

    /** The table, bucket and slot of `addr` (for a new entry: the slot of its own source). */
    std::optional<AddressPosition> FindEntryPosition(const CService& addr) const;
};

#endif // HALMIRET_ADDRMAN_H

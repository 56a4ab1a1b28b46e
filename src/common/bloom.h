#ifndef HALMIRET_COMMON_BLOOM_H
#define HALMIRET_COMMON_BLOOM_H

// Probabilistic sets. CBloomFilter is the BIP 37 filter a light client loads into its
// connection: membership may report keys never inserted but never misses an inserted one, and
// MatchAndUpdate can add the outpoints of matched outputs so later spends match as well. A filter
// read from a peer is untrusted: IsWithinSizeLimits must hold before it is used, which bounds its
// memory and the work per test. CRollingBloomFilter remembers roughly the last N keys in fixed
// memory, forgetting the oldest third of its capacity at each generation change.
//
// Neither type locks; an owner sharing one between threads guards it itself.

#include <primitives/transaction.h>
#include <util/serialize.h>
#include <util/span.h>

#include <cstdint>
#include <memory>
#include <vector>

static constexpr unsigned int BLOOM_FILTER_MAX_BYTES = 36000;
static constexpr unsigned int BLOOM_FILTER_MAX_HASH_FUNCS = 50;

enum BloomFlags : uint8_t {
    BLOOM_UPDATE_NONE = 0,
    BLOOM_UPDATE_ALL = 1,
    BLOOM_UPDATE_P2PUBKEY_ONLY = 2,
    BLOOM_UPDATE_MASK = 3,
};

class CBloomFilter
{
    std::vector<unsigned char> m_data;
    uint32_t m_hash_funcs{0};
    uint32_t m_tweak{0};
    uint8_t m_flags{0};

    uint64_t Position(uint32_t n, Span<const unsigned char> key) const;

public:
    /** An empty filter, which matches everything (also the state before deserialisation). */
    CBloomFilter() = default;
    CBloomFilter(uint32_t elements, double fp_rate, uint32_t tweak, uint8_t flags);

    SERIALIZE_METHODS(CBloomFilter, obj) { READWRITE(obj.m_data, obj.m_hash_funcs, obj.m_tweak, obj.m_flags); }

    void insert(Span<const unsigned char> key);
    void insert(const COutPoint& outpoint);
    bool contains(Span<const unsigned char> key) const;
    bool contains(const COutPoint& outpoint) const;

    /** At most 36,000 bytes and 50 hash functions. */
    bool IsWithinSizeLimits() const;
    /** Whether the transaction is relevant; adds outpoints of matched outputs per the flags. */
    bool MatchAndUpdate(const CTransaction& tx);

    size_t DataSize() const { return m_data.size(); }
    uint32_t HashFuncs() const { return m_hash_funcs; }
};

class CRollingBloomFilter
{
    uint32_t m_entries_per_generation;
    uint32_t m_entries_this_generation{0};
    uint32_t m_generation{1};
    //! Pairs of words (a two-bit generation per position). Not a vector: a vector is zeroed
    //! word by word, which an instrumented build runs as a loop; this is zeroed in one call.
    std::unique_ptr<uint64_t[]> m_data;
    size_t m_words{0};
    uint32_t m_tweak{0};
    int m_hash_funcs;

public:
    /** `elements` >= 1, 0 < `fp_rate` < 1. */
    CRollingBloomFilter(uint32_t elements, double fp_rate);

    void insert(Span<const unsigned char> key);
    bool contains(Span<const unsigned char> key) const;
    /** Forgets every key and draws a new tweak. */
    void reset();

    uint32_t Tweak() const { return m_tweak; }
};

#endif // HALMIRET_COMMON_BLOOM_H

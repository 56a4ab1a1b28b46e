#ifndef HALMIRET_HEADERSPOWCACHE_H
#define HALMIRET_HEADERSPOWCACHE_H

// A bounded set of headers whose proof of work has passed, least recently used out.
//
// The proof-of-work hash of some kinds costs milliseconds per header, and a peer may send the same
// headers again and again (replays of one low-work batch, which never reach the block index). The
// set lets each such header be checked once. Its key is the SHA-256 of the header's whole byte
// form: a block identity would not do, since for some kinds it leaves out bytes (sha256d: txcount
// and height) that a different header with the same identity could change.
//
// Not thread-safe; the peer manager uses it from its message-handler thread only.

#include <primitives/block.h>
#include <util/hasher.h>
#include <util/uint256.h>

#include <cstddef>
#include <list>
#include <unordered_map>

class HeadersPowCache
{
public:
    static constexpr size_t DEFAULT_CAPACITY{200'000};

    explicit HeadersPowCache(size_t capacity = DEFAULT_CAPACITY) : m_capacity{capacity} {}
    HeadersPowCache(const HeadersPowCache&) = delete;
    HeadersPowCache& operator=(const HeadersPowCache&) = delete;

    /** The key of a header: the SHA-256 of its byte form (80 or 166 bytes). */
    static uint256 Key(const CBlockHeader& header);

    /** True when `key` is held; a hit makes it the most recently used. */
    bool Contains(const uint256& key);
    /** Adds `key` as the most recently used, dropping the least recently used beyond the capacity. */
    void Insert(const uint256& key);
    size_t Size() const { return m_map.size(); }

private:
    const size_t m_capacity;
    //! Most recently used first.
    std::list<uint256> m_order;
    std::unordered_map<uint256, std::list<uint256>::iterator, IdSaltedHasher> m_map;
};

#endif // HALMIRET_HEADERSPOWCACHE_H

#ifndef HALMIRET_UTIL_HASHSET_CACHE_H
#define HALMIRET_UTIL_HASHSET_CACHE_H

// A fixed-size set of 32-byte entries that are already uniformly random (salted hashes), the
// shared design of the script-execution cache and the signature cache.
//
// Each entry has eight candidate slots, slot i = (word i of the entry × size) / 2^32 with word i the
// i-th little-endian 32-bit word, so a lookup reads at most eight slots and never allocates. An
// insert takes a free candidate slot, or displaces an occupant to one of its own other candidates
// (cuckoo style), at most floor(log2(size)) times; when that runs out the last displaced entry is
// dropped, which only costs a re-verification later. Every slot has a collection flag (set = the
// slot may be reused). Entries are aged in epochs: once about 45% of the table was inserted in the
// current epoch, everything older becomes reusable, so a full cache forgets its oldest entries
// first.
//
// Thread safety: the owner must serialise writers (Setup, Insert) against all other calls, e.g.
// with a reader/writer lock. Contains may run on any number of threads at once; its erase marks
// are atomic. Memory is fixed at setup; nothing here fails.

#include <util/endian.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

template <typename Element>
class HashSetCache
{
public:
    HashSetCache() = default;
    HashSetCache(const HashSetCache&) = delete;
    HashSetCache& operator=(const HashSetCache&) = delete;

    /** Sizes the table for max(2, `elements`) entries, all reusable, and returns that number. */
    uint32_t SetupBytes(uint32_t elements)
    {
        m_size = std::max<uint32_t>(2, elements);
        m_table.assign(m_size, Element{});
        m_collection_flags = std::make_unique<std::atomic<uint8_t>[]>((m_size + 7) / 8);
        for (uint32_t i = 0; i < (m_size + 7) / 8; ++i) m_collection_flags[i].store(0xff, std::memory_order_relaxed);
        m_epoch_flags.assign(m_size, false);
        m_depth_limit = 0;
        for (uint32_t s = m_size; s > 1; s >>= 1) ++m_depth_limit;
        m_epoch_size = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{45} * m_size / 100));
        m_epoch_counter = m_epoch_size;
        return m_size;
    }

    /** Puts `e` into one of its candidate slots, displacing older entries when needed. */
    void Insert(Element e)
    {
        CheckEpoch();
        std::array<uint32_t, 8> locs = Locations(e);
        // Already present: refresh it into the current epoch.
        for (uint32_t loc : locs) {
            if (m_table[loc] == e) {
                ClearCollect(loc);
                m_epoch_flags[loc] = true;
                return;
            }
        }
        bool epoch = true;
        uint32_t last_loc = locs[7];
        for (uint32_t depth = 0; depth <= m_depth_limit; ++depth) {
            for (uint32_t loc : locs) {
                if (!IsCollectable(loc)) continue;
                m_table[loc] = std::move(e);
                ClearCollect(loc);
                m_epoch_flags[loc] = epoch;
                return;
            }
            // Move to the candidate after the slot this entry was just placed into, so a chain of
            // displacements does not bounce between the same two slots.
            const size_t idx = std::find(locs.begin(), locs.end(), last_loc) - locs.begin();
            last_loc = locs[(idx + 1) & 7];
            std::swap(m_table[last_loc], e);
            bool displaced_epoch = m_epoch_flags[last_loc];
            m_epoch_flags[last_loc] = epoch;
            epoch = displaced_epoch;
            locs = Locations(e);
        }
    }

    /** Whether `e` is held in a slot that has not been released. With `erase` the slot is marked
     *  reusable. Safe concurrently with other Contains calls. */
    bool Contains(const Element& e, bool erase) const
    {
        for (uint32_t loc : Locations(e)) {
            if (m_table[loc] == e && !IsCollectable(loc)) {
                if (erase) AllowCollect(loc);
                return true;
            }
        }
        return false;
    }

    uint32_t Size() const { return m_size; }

private:
    std::array<uint32_t, 8> Locations(const Element& e) const
    {
        std::array<uint32_t, 8> out;
        const unsigned char* p = e.data();
        for (int i = 0; i < 8; ++i) {
            out[i] = static_cast<uint32_t>((uint64_t{ReadLE32(p + 4 * i)} * m_size) >> 32);
        }
        return out;
    }

    bool IsCollectable(uint32_t loc) const
    {
        return (m_collection_flags[loc >> 3].load(std::memory_order_relaxed) >> (loc & 7)) & 1;
    }
    void AllowCollect(uint32_t loc) const
    {
        m_collection_flags[loc >> 3].fetch_or(static_cast<uint8_t>(1u << (loc & 7)), std::memory_order_relaxed);
    }
    void ClearCollect(uint32_t loc)
    {
        m_collection_flags[loc >> 3].fetch_and(static_cast<uint8_t>(~(1u << (loc & 7))), std::memory_order_relaxed);
    }

    /** Every m_epoch_size inserts, ages the table if the current epoch is full enough. */
    void CheckEpoch()
    {
        if (--m_epoch_counter != 0) return;
        uint32_t live_new = 0;
        for (uint32_t i = 0; i < m_size; ++i) {
            if (m_epoch_flags[i] && !IsCollectable(i)) ++live_new;
        }
        if (live_new >= m_epoch_size) {
            // Release the previous epoch and start a new one: what was new becomes old.
            for (uint32_t i = 0; i < m_size; ++i) {
                if (!m_epoch_flags[i]) AllowCollect(i);
                m_epoch_flags[i] = false;
            }
            m_epoch_counter = m_epoch_size;
        } else {
            // Check again after about half the remaining room has been filled.
            m_epoch_counter = std::max<uint32_t>(1, (m_epoch_size - live_new) / 2);
        }
    }

    std::vector<Element> m_table;
    uint32_t m_size{0};
    std::unique_ptr<std::atomic<uint8_t>[]> m_collection_flags;
    std::vector<bool> m_epoch_flags;
    uint32_t m_depth_limit{0};
    uint32_t m_epoch_size{1};
    uint32_t m_epoch_counter{1};
};

#endif // HALMIRET_UTIL_HASHSET_CACHE_H

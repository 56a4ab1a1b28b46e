#ifndef HALMIRET_UTIL_POINTERTABLE_H
#define HALMIRET_UTIL_POINTERTABLE_H

// PointerTable<T>: a hash index over elements that live elsewhere and do not move. Each slot holds
// an element's address and its full 64-bit hash, all in one array probed linearly, so a look-up
// usually reads a single cache line and touches an element only when the whole hash matches, and
// growing moves slots without touching an element or hashing anything again.
//
// The caller hashes (with a salted hash when others can choose the keys: the slot is taken from
// the low bits of the hash) and decides equality; the table never owns or frees an element. Erasing
// shifts the following slots of the run back, so no tombstones build up. At most half of the slots
// are in use. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <vector>

template <typename T>
class PointerTable
{
public:
    /** The element with this hash that `match` accepts, or null. */
    template <typename Match>
    T* Find(uint64_t hash, Match match) const
    {
        if (m_count == 0) return nullptr;
        for (size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
            const Slot& slot = m_slots[i];
            if (slot.ptr == nullptr) return nullptr;
            if (slot.hash == hash && match(*slot.ptr)) return slot.ptr;
        }
    }

    /** Adds an element. The caller makes sure that no element of equal key is stored. */
    void Insert(uint64_t hash, T* ptr)
    {
        if (2 * (m_count + 1) > m_slots.size()) Resize(m_slots.empty() ? MIN_SLOTS : 2 * m_slots.size());
        Place(hash, ptr);
        ++m_count;
    }

    /** Removes the element at `ptr` stored under `hash`; false if it is not stored. */
    bool Erase(uint64_t hash, const T* ptr)
    {
        if (m_count == 0 || ptr == nullptr) return false;
        size_t hole = hash & m_mask;
        while (m_slots[hole].ptr != ptr) {
            if (m_slots[hole].ptr == nullptr) return false;
            hole = (hole + 1) & m_mask;
        }
        // A later slot of the run moves into the hole unless the hole lies before its home slot,
        // where a look-up for it would never start.
        for (size_t i = (hole + 1) & m_mask; m_slots[i].ptr != nullptr; i = (i + 1) & m_mask) {
            const size_t from_home = (i - (m_slots[i].hash & m_mask)) & m_mask;
            const size_t from_hole = (i - hole) & m_mask;
            if (from_home >= from_hole) {
                m_slots[hole] = m_slots[i];
                hole = i;
            }
        }
        m_slots[hole] = Slot{};
        --m_count;
        return true;
    }

    /** Makes room for `count` elements without growing again. */
    void Reserve(size_t count)
    {
        size_t slots = m_slots.empty() ? MIN_SLOTS : m_slots.size();
        while (slots < 2 * count) slots *= 2;
        if (slots != m_slots.size()) Resize(slots);
    }

    /** Calls f with every stored element, in no particular order. */
    template <typename F>
    void ForEach(F f) const
    {
        for (const Slot& slot : m_slots) {
            if (slot.ptr != nullptr) f(slot.ptr);
        }
    }

    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }

private:
    static constexpr size_t MIN_SLOTS{16};

    struct Slot {
        uint64_t hash{0};
        T* ptr{nullptr};
    };

    void Place(uint64_t hash, T* ptr)
    {
        size_t i = hash & m_mask;
        while (m_slots[i].ptr != nullptr) i = (i + 1) & m_mask;
        m_slots[i] = Slot{hash, ptr};
    }

    void Resize(size_t slots)
    {
        std::vector<Slot> old(slots);
        old.swap(m_slots);
        m_mask = slots - 1;
        for (const Slot& slot : old) {
            if (slot.ptr != nullptr) Place(slot.hash, slot.ptr);
        }
    }

    std::vector<Slot> m_slots;
    size_t m_mask{0};
    size_t m_count{0};
};

#endif

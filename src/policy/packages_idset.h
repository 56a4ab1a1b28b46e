#ifndef HALMIRET_POLICY_PACKAGES_IDSET_H
#define HALMIRET_POLICY_PACKAGES_IDSET_H

// The hash sets of the package checks: a few dozen ids or outpoints at most, built and dropped
// within one check. Open addressing in one block, sized once for the expected count, so that
// building a set costs one allocation instead of one per key and a bucket array.
//
// Not thread-safe; one set belongs to one check.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

template <typename Key, typename Hasher>
class PackageHashSet
{
public:
    explicit PackageHashSet(size_t expected = 0) { Reserve(expected); }
    PackageHashSet(std::initializer_list<Key> keys)
    {
        Reserve(keys.size());
        for (const Key& key : keys) insert(key);
    }

    /** Room for `count` keys without growing. */
    void Reserve(size_t count)
    {
        size_t capacity = MIN_CAPACITY;
        while (capacity < count * 2) capacity *= 2;
        if (capacity > m_slots.size()) Rehash(capacity);
    }
    void reserve(size_t count) { Reserve(count); }

    /** True when the key was not there. */
    bool insert(const Key& key)
    {
        if ((m_used + 1) * 2 > m_slots.size()) Rehash(m_slots.size() * 2);
        const size_t mask = m_slots.size() - 1;
        size_t reuse = m_slots.size();
        for (size_t i = m_hasher(key) & mask;; i = (i + 1) & mask) {
            Slot& slot = m_slots[i];
            if (slot.state == EMPTY) {
                if (reuse == m_slots.size()) {
                    reuse = i;
                    ++m_used;
                }
                break;
            }
            if (slot.state == FULL && slot.key == key) return false;
            if (slot.state == ERASED && reuse == m_slots.size()) reuse = i;
        }
        m_slots[reuse].key = key;
        m_slots[reuse].state = FULL;
        ++m_size;
        return true;
    }

    bool contains(const Key& key) const { return Find(key) != m_slots.size(); }
    size_t count(const Key& key) const { return contains(key) ? 1 : 0; }

    /** True when the key was there. */
    bool erase(const Key& key)
    {
        const size_t i = Find(key);
        if (i == m_slots.size()) return false;
        m_slots[i].state = ERASED;
        --m_size;
        return true;
    }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

private:
    static constexpr size_t MIN_CAPACITY{16};
    enum : uint8_t { EMPTY = 0, FULL = 1, ERASED = 2 };
    struct Slot {
        Key key{};
        uint8_t state{EMPTY};
    };

    size_t Find(const Key& key) const
    {
        const size_t mask = m_slots.size() - 1;
        for (size_t i = m_hasher(key) & mask;; i = (i + 1) & mask) {
            const Slot& slot = m_slots[i];
            if (slot.state == EMPTY) return m_slots.size();
            if (slot.state == FULL && slot.key == key) return i;
        }
    }

    void Rehash(size_t capacity)
    {
        std::vector<Slot> old(capacity);
        old.swap(m_slots);
        m_size = 0;
        m_used = 0;
        for (const Slot& slot : old) {
            if (slot.state == FULL) insert(slot.key);
        }
    }

    Hasher m_hasher;
    std::vector<Slot> m_slots;
    //! Keys held.
    size_t m_size{0};
    //! Slots that are not empty: held keys and erased ones, which lookups must step over.
    size_t m_used{0};
};

#endif

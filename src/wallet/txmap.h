#ifndef HALMIRET_WALLET_TXMAP_H
#define HALMIRET_WALLET_TXMAP_H

// The wallet's transactions by transaction id, with a dense iteration order.
//
// Lookups go through a salted hash table whose nodes never move, so a pointer or reference to an
// entry stays valid until that entry is erased; the wallet keeps such pointers in its order
// index and spender links. Beside the table lies a contiguous array of pointers to the entries,
// and iteration walks that array. A pass over every transaction (balances, address usage) can
// then see the entries ahead of the one it is working on and fetch them in parallel, where a
// walk of the table's own node list would wait on each node before it learns the next.
//
// Order: entries are visited in the order they were inserted, except that erasing an entry puts
// the last one in its place. The order is otherwise not defined and differs between two maps
// holding the same entries.
//
// Iterators: inserting may invalidate every iterator (never a pointer or reference to an entry);
// erasing invalidates iterators to the erased entry and to the last one. `erase` returns an
// iterator to the entry now at the erased one's place, so the loop
//     for (auto it = map.begin(); it != map.end();) it = drop(*it) ? map.erase(it) : std::next(it);
// visits every entry exactly once.
//
// Not thread-safe; the wallet guards its map with its lock.

#include <util/hasher.h>
#include <util/uint256.h>
#include <wallet/transaction.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wallet {

class WalletTxMap
{
public:
    using key_type = uint256;
    using mapped_type = CWalletTx;
    using value_type = std::pair<const uint256, CWalletTx>;
    using size_type = size_t;

private:
    /** A table node's payload: the entry and where the iteration array points to it. The
     *  table hands out its elements as const, and neither member takes part in the hash or
     *  the comparison (the key inside `value` is const itself), hence mutable. */
    struct Entry {
        template <typename... Args>
        explicit Entry(Args&&... args) : value(std::forward<Args>(args)...)
        {
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        mutable value_type value;
        mutable size_t pos{0};
    };

    struct EntryHash {
        using is_transparent = void;
        IdSaltedHasher hasher;
        size_t operator()(const uint256& id) const noexcept { return hasher(id); }
        size_t operator()(const Entry& entry) const noexcept { return hasher(entry.value.first); }
    };

    struct EntryEqual {
        using is_transparent = void;
        static const uint256& Key(const uint256& id) { return id; }
        static const uint256& Key(const Entry& entry) { return entry.value.first; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const noexcept
        {
            return Key(a) == Key(b);
        }
    };

    template <bool Const>
    class Iterator
    {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = WalletTxMap::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;

        Iterator() = default;
        // A template, so that it never stands in for the copy constructor.
        template <bool OtherConst>
            requires(Const && !OtherConst)
        Iterator(const Iterator<OtherConst>& other) : m_slot{other.m_slot}
        {
        }

        reference operator*() const { return (*m_slot)->value; }
        pointer operator->() const { return &(*m_slot)->value; }
        reference operator[](difference_type n) const { return m_slot[n]->value; }

        Iterator& operator++()
        {
            ++m_slot;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator old{*this};
            ++m_slot;
            return old;
        }
        Iterator& operator--()
        {
            --m_slot;
            return *this;
        }
        Iterator operator--(int)
        {
            Iterator old{*this};
            --m_slot;
            return old;
        }
        Iterator& operator+=(difference_type n)
        {
            m_slot += n;
            return *this;
        }
        Iterator& operator-=(difference_type n)
        {
            m_slot -= n;
            return *this;
        }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) { return a.m_slot - b.m_slot; }
        friend bool operator==(const Iterator&, const Iterator&) = default;
        friend std::strong_ordering operator<=>(const Iterator&, const Iterator&) = default;

    private:
        friend class WalletTxMap;
        friend class Iterator<true>;
        explicit Iterator(const Entry* const* slot) : m_slot{slot} {}
        const Entry* const* m_slot{nullptr};
    };

public:
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    WalletTxMap() = default;
    // The array points into this map's own table: a copy would point into the original.
    WalletTxMap(const WalletTxMap&) = delete;
    WalletTxMap& operator=(const WalletTxMap&) = delete;

    iterator begin() { return iterator{m_order.data()}; }
    iterator end() { return iterator{m_order.data() + m_order.size()}; }
    const_iterator begin() const { return const_iterator{m_order.data()}; }
    const_iterator end() const { return const_iterator{m_order.data() + m_order.size()}; }

    size_t size() const { return m_order.size(); }
    bool empty() const { return m_order.empty(); }

    /** Makes room for `count` entries in the table and the array, so that a loader that knows
     *  its count does not rehash or regrow on the way. */
    void reserve(size_t count)
    {
        m_table.reserve(count);
        m_order.reserve(count);
    }
    /** The table's bucket count: how much room it holds, whatever its size. */
    size_t bucket_count() const { return m_table.bucket_count(); }

    iterator find(const uint256& id) { return iterator{Slot(id)}; }
    const_iterator find(const uint256& id) const { return const_iterator{Slot(id)}; }
    bool contains(const uint256& id) const { return m_table.contains(id); }
    size_t count(const uint256& id) const { return contains(id) ? 1 : 0; }

    /** The transaction with this id; throws std::out_of_range when there is none. */
    CWalletTx& at(const uint256& id) { return const_cast<CWalletTx&>(std::as_const(*this).at(id)); }
    const CWalletTx& at(const uint256& id) const
    {
        const auto it = m_table.find(id);
        if (it == m_table.end()) throw std::out_of_range("WalletTxMap::at");
        return it->value.second;
    }

    /** Builds a `value_type` from the arguments (key and transaction, or the piecewise form)
     *  and adds it unless its key is already present. Returns the entry of that key and whether
     *  it was added; when it was not, the arguments may have been moved from, as with a
     *  standard map's emplace. */
    template <typename... Args>
    std::pair<iterator, bool> emplace(Args&&... args)
    {
        // Growing first leaves nothing to fail between adding to the table and to the array.
        if (m_order.size() == m_order.capacity()) m_order.reserve(std::max<size_t>(16, 2 * m_order.capacity()));
        const auto [it, inserted] = m_table.emplace(std::forward<Args>(args)...);
        if (inserted) {
            it->pos = m_order.size();
            m_order.push_back(&*it);
        }
        return {iterator{m_order.data() + it->pos}, inserted};
    }

    /** Removes the entry at `pos`; the last entry takes its place in the iteration order.
     *  Returns an iterator to that place (the end when `pos` was the last entry). */
    iterator erase(const_iterator pos)
    {
        const Entry* const gone = *pos.m_slot;
        const size_t at = gone->pos;
        const auto node = m_table.find(gone->value.first);
        const Entry* const last = m_order.back();
        m_order[at] = last;
        last->pos = at;
        m_order.pop_back();
        m_table.erase(node);
        return iterator{m_order.data() + at};
    }

    /** Removes the entry with this id, if any; returns how many were removed (0 or 1). */
    size_t erase(const uint256& id)
    {
        const auto it = find(id);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }

    void clear()
    {
        m_order.clear();
        m_table.clear();
    }

    /** The table's hasher, whose salt is drawn per map. */
    IdSaltedHasher hash_function() const { return m_table.hash_function().hasher; }

private:
    /** The array slot of the entry with this id, or the end slot. */
    const Entry* const* Slot(const uint256& id) const
    {
        const auto it = m_table.find(id);
        return m_order.data() + (it == m_table.end() ? m_order.size() : it->pos);
    }

    std::unordered_set<Entry, EntryHash, EntryEqual> m_table;
    std::vector<const Entry*> m_order;
};

// The walks index ahead of their position, and standard algorithms run over the map.
static_assert(std::random_access_iterator<WalletTxMap::iterator>);
static_assert(std::random_access_iterator<WalletTxMap::const_iterator>);

} // namespace wallet

#endif // HALMIRET_WALLET_TXMAP_H

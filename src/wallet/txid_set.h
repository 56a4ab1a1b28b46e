#ifndef HALMIRET_WALLET_TXID_SET_H
#define HALMIRET_WALLET_TXID_SET_H

// An ordered set of transaction ids that costs one pointer while it is empty.
//
// Every wallet transaction carries one (its memory-pool conflicts), and nearly all of them stay
// empty for life; an empty std::set alone is six words, which on a wallet of many transactions
// is a measurable share of what the wallet keeps resident. The elements live in a std::set made
// on the first insert and freed when the last element leaves. Copies are deep. Not thread-safe:
// the owner's lock guards it like any other member.

#include <primitives/transaction.h>

#include <cstddef>
#include <memory>
#include <set>

namespace wallet {

class TxidSet
{
public:
    using const_iterator = std::set<Txid>::const_iterator;

    TxidSet() = default;
    TxidSet(const TxidSet& other) : m_ids{other.m_ids ? std::make_unique<std::set<Txid>>(*other.m_ids) : nullptr} {}
    TxidSet(TxidSet&&) noexcept = default;
    TxidSet& operator=(const TxidSet& other)
    {
        if (this != &other) *this = TxidSet{other};
        return *this;
    }
    TxidSet& operator=(TxidSet&&) noexcept = default;
    ~TxidSet() = default;

    bool empty() const { return !m_ids; }
    size_t size() const { return m_ids ? m_ids->size() : 0; }
    bool contains(const Txid& id) const { return m_ids && m_ids->contains(id); }

    /** Adds `id`; true when it was not there yet. */
    bool insert(const Txid& id)
    {
        if (!m_ids) m_ids = std::make_unique<std::set<Txid>>();
        return m_ids->insert(id).second;
    }
    /** Removes `id`; the number of elements removed (0 or 1). */
    size_t erase(const Txid& id)
    {
        if (!m_ids) return 0;
        const size_t erased = m_ids->erase(id);
        if (m_ids->empty()) m_ids.reset();
        return erased;
    }
    void clear() { m_ids.reset(); }

    /** The ids in ascending order. */
    const_iterator begin() const { return m_ids ? m_ids->cbegin() : Empty().cbegin(); }
    const_iterator end() const { return m_ids ? m_ids->cend() : Empty().cend(); }

    bool operator==(const TxidSet& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }
    bool operator==(const std::set<Txid>& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

private:
    /** What an empty set's iterators point into, so that they compare equal. */
    static const std::set<Txid>& Empty()
    {
        static const std::set<Txid> empty;
        return empty;
    }

    std::unique_ptr<std::set<Txid>> m_ids;
};

} // namespace wallet

#endif // HALMIRET_WALLET_TXID_SET_H

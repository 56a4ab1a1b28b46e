#ifndef HALMIRET_WALLET_RELEVANCE_FILTER_H
#define HALMIRET_WALLET_RELEVANCE_FILTER_H

// A compact set that answers "certainly not the wallet's" for most transactions of a block while
// touching one small array, so that the exact lookups (the transaction map, the spends index,
// the script cache) run only for the few that may concern the wallet.
//
// It holds 64-bit keys: one for every transaction id the wallet stores or spends from, and one
// for every output script its key managers know (a hash of the script's bytes). `MayContain` never answers false for a key that
// was added; it may answer true for one that was not (about 1 in 300 at full capacity). Keys are
// never removed: a key whose entry left the wallet only costs an exact lookup. The set has room
// for a fixed number of keys, chosen when it is reset; `Add` beyond that room leaves the set
// marked full, and its owner rebuilds it larger from its maps.
//
// Each key sets two bits of one 64-bit word, so a test reads one word. The key's mixing is
// salted per set, so nobody outside can aim many transactions at the wallet's bits; a crafted
// collision would only cost an exact lookup anyway.
//
// Not thread-safe: the wallet guards it with its lock.

#include <primitives/transaction_identifier.h>
#include <script/script.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wallet {

class TxRelevanceFilter
{
public:
    TxRelevanceFilter();

    /** Empties the set and gives it room for at least `capacity` keys. */
    void Reset(size_t capacity);
    /** Whether the set was ever filled (a fresh set answers true to everything). */
    bool Built() const { return !m_words.empty(); }
    /** More keys were added than the room allows; answers stay exact but grow weaker. */
    bool Full() const { return m_count > m_capacity; }
    size_t Count() const { return m_count; }

    void Add(uint64_t key);
    bool MayContain(uint64_t key) const;

    /** A transaction id's first eight bytes: they are already uniformly spread. */
    static uint64_t KeyOf(const uint256& txid) { return txid.GetUint64(0); }
    static uint64_t KeyOf(const Txid& txid) { return KeyOf(txid.ToUint256()); }
    /** A hash of every byte of the script. */
    static uint64_t KeyOf(const CScript& script);

private:
    uint64_t Mix(uint64_t key) const;

    std::vector<uint64_t> m_words;
    unsigned m_shift{64};
    size_t m_capacity{0};
    size_t m_count{0};
    uint64_t m_salt;
};

} // namespace wallet

#endif // HALMIRET_WALLET_RELEVANCE_FILTER_H

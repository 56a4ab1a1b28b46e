#ifndef HALMIRET_WALLET_TRANSACTION_H
#define HALMIRET_WALLET_TRANSACTION_H

// A wallet transaction as stored in the "tx" record, and the state it is in.
//
// Value layout, in order:
//   transaction (witness form) | block hash (uint256) | empty hash list (CompactSize 0) |
//   index (int32) | empty list of old ancestor transactions (CompactSize 0) |
//   map values (CompactSize count, string pairs in key order) | order form (string pairs) |
//   time-received-is-tx-time (uint32) | time received (uint32) | from me (bool) | 0 (uint8)
//
// The state travels as its (block hash, index) pair (wallet/transaction_state.h); a pair that
// matches no kind is kept as unrecognized and written back unchanged. The order position and
// the smart time have no fields of their own: the writer adds "n" and "timesmart" to a copy of
// the map values, together with "fromaccount"; the reader takes them out again, and drops
// "spent" too.
//
// Reading throws the stream's std::ios_base::failure on malformed bytes; the object is then
// valid but its contents unspecified.
//
// The amount caches (`m_amount_caches` … `m_change_amount`) are not stored: they live with the
// object, are filled by the read-only amount queries (hence mutable) and cleared by the wallet
// whenever what they depend on changes. They are read and written under the wallet lock.

#include <primitives/transaction.h>
#include <script/addresstype.h>
#include <util/amount.h>
#include <util/prevector.h>
#include <util/serialize.h>
#include <util/uint256.h>
#include <wallet/ismine.h>
#include <wallet/transaction_state.h>
#include <wallet/txid_set.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class CWallet;

using mapValue_t = std::map<std::string, std::string>;

/** The amounts a transaction has cached, each under its kind (`CWalletTx::AmountKind`, 0 to 3)
 *  and ownership filter (0 to 7). One slot is one word: the key (kind × 8 + filter + 1) in the top
 *  byte over the amount, which a cached amount leaves room for (never below 0 or above the money
 *  range). A key that finds neither its slot nor a free one, or an amount that does not fit, is
 *  not stored, and its reader computes the amount each time: the answer is the same, only slower.
 *  Between two clearings the wallet's callers ask few keys of a transaction (a both-ownership
 *  debit, one or two credits, the available credit per ownership with or without used outputs),
 *  so eight slots keep them cached while the cache costs 64 bytes instead of one amount for each
 *  of the 32 keys; the wallet keeps one per transaction. */
class FilterAmountCache
{
public:
    static constexpr size_t SLOTS{8};

    /** The amount stored for `filter` of `kind`, or nullopt when it is not cached. */
    std::optional<CAmount> Find(unsigned int kind, unsigned int filter) const
    {
        const uint64_t key = Key(kind, filter);
        for (const uint64_t slot : m_slots) {
            if (slot == 0) break; // slots fill from the front
            if ((slot & ~VALUE_MASK) == key) return static_cast<CAmount>(slot & VALUE_MASK);
        }
        return std::nullopt;
    }
    bool Has(unsigned int kind, unsigned int filter) const { return Find(kind, filter).has_value(); }
    /** Stores `value` for `filter` of `kind` in its slot or the first free one; false when every
     *  slot holds another key or the value does not fit, and nothing is stored. */
    bool Set(unsigned int kind, unsigned int filter, CAmount value)
    {
        if (value < 0 || static_cast<uint64_t>(value) > VALUE_MASK) return false;
        const uint64_t key = Key(kind, filter);
        for (uint64_t& slot : m_slots) {
            if (slot != 0 && (slot & ~VALUE_MASK) != key) continue;
            slot = key | static_cast<uint64_t>(value);
            return true;
        }
        return false;
    }
    void Reset() { m_slots = {}; }

private:
    static constexpr unsigned int VALUE_BITS{56};
    static constexpr uint64_t VALUE_MASK{(uint64_t{1} << VALUE_BITS) - 1};
    static uint64_t Key(unsigned int kind, unsigned int filter) { return uint64_t{kind * 8 + filter + 1} << VALUE_BITS; }

    std::array<uint64_t, SLOTS> m_slots{};
};

/** An entry of the wallet's spends index seen from the spent side: output `n` is spent by
 *  `spender`, a transaction of the same wallet. */
struct SpenderLink {
    uint32_t n;
    CWalletTx* spender;
};

/** The spender links of one entry of a wallet's transaction map. They point into that map, so a
 *  copied or moved-to transaction starts without any: the wallet links each entry itself. */
class SpenderLinks : public prevector<1, SpenderLink>
{
public:
    SpenderLinks() = default;
    SpenderLinks(const SpenderLinks&) noexcept : prevector{} {}
    SpenderLinks(SpenderLinks&&) noexcept : prevector{} {}
    SpenderLinks& operator=(const SpenderLinks&) noexcept
    {
        clear();
        return *this;
    }
    SpenderLinks& operator=(SpenderLinks&&) noexcept
    {
        clear();
        return *this;
    }
    ~SpenderLinks() = default;
};

/** One output as a balance or history line sees it. */
struct COutputEntry {
    CTxDestination destination;
    CAmount amount{0};
    int vout{0};
};

/** The "tx" record's content. The wallet engine builds its own bookkeeping around it. */
class CWalletTx
{
public:
    CTransactionRef tx;
    TxState m_state;
    // Declared here, not beside its stored neighbours, to fill the room the state leaves: the
    // wallet keeps one of these per transaction.
    unsigned int fTimeReceivedIsTxTime{0};
    mapValue_t mapValue;
    std::vector<std::pair<std::string, std::string>> vOrderForm;
    unsigned int nTimeReceived{0};
    unsigned int nTimeSmart{0};
    bool fFromMe{false};
    /** No amount has been cached since the last clearing (see `m_amount_caches`). */
    mutable bool m_caches_empty{true};
    mutable bool m_change_cached{false};
    int64_t nOrderPos{-1};

    /** Pool transactions that spend one of the same outputs (not stored). */
    TxidSet m_mempool_conflicts;

    /** One link per entry of the wallet's spends index that names an output of this transaction
     *  and a spender the wallet holds (not stored). The wallet keeps it in step with the index and
     *  the transaction map, so the spent test of an output reads its spenders' states without a
     *  hash lookup; most transactions have no spent output or one, which fits inline. */
    SpenderLinks m_spenders;

    /** The kinds of cached amount, keying `m_amount_caches` with the ownership filter. */
    enum AmountKind { DEBIT = 0, CREDIT = 1, IMMATURE_CREDIT = 2, AVAILABLE_CREDIT = 3, AMOUNTKIND_MAX };
    mutable FilterAmountCache m_amount_caches;
    /** The change, valid while `m_change_cached` is set. */
    mutable CAmount m_change_amount{0};

    /** Forgets every cached amount and the cached change. */
    void MarkDirty() const
    {
        m_amount_caches.Reset();
        m_caches_empty = true;
        m_change_cached = false;
    }

    /** What the transaction moves for `filter`: with a debit above 0 the fee is the debit less
     *  all outputs and every output (change only with `include_change`) is sent; outputs whose
     *  ownership matches the filter are received. Both lists keep output order. Takes the wallet
     *  lock after computing the debit. Throws the range errors of the amounts it uses. */
    void GetAmounts(const CWallet& wallet, std::vector<COutputEntry>& received, std::vector<COutputEntry>& sent,
                    CAmount& fee, const isminefilter& filter, bool include_change) const;

    CWalletTx(CTransactionRef arg, const TxState& state) : tx{std::move(arg)}, m_state{state} {}

    const Txid& GetHash() const { return tx->GetHash(); }
    bool IsCoinBase() const { return tx->IsCoinBase(); }
    bool IsInMempool() const { return m_state.index() == 1; }
    bool isConfirmed() const { return m_state.index() == 0; }
    bool isBlockConflicted() const { return m_state.index() == 2; }
    bool isAbandoned() const
    {
        const auto* inactive = std::get_if<TxStateInactive>(&m_state);
        return inactive && inactive->abandoned;
    }
    /** Conflicted by a block or by a pool transaction. */
    bool isConflicted() const { return isBlockConflicted() || !m_mempool_conflicts.empty(); }
    /** Neither confirmed, abandoned nor conflicted. */
    bool isUnconfirmed() const { return !isConfirmed() && !isAbandoned() && !isConflicted(); }
    /** The smart time once computed, else the receive time. */
    unsigned int GetDisplayTime() const { return nTimeSmart ? nTimeSmart : nTimeReceived; }
    /** The same transaction once every input's signature script and witness is emptied in both. */
    bool SameExceptSignatureScripts(const CWalletTx& other) const;
    /** Looks a loaded confirmed or block-conflicted state's block up, taking its height; a block
     *  unknown or off the active chain makes the state inactive. */
    void RefreshStateFromChain(interfaces::Chain& chain);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const mapValue_t values = StoredMapValues();
        ParamsStream ps{s, TX_WITH_WITNESS};
        ps << *tx;
        ps << TxStateSerializedBlockHash(m_state);
        WriteCompactSize(s, 0); // old merkle branch
        ps << int32_t{TxStateSerializedIndex(m_state)};
        WriteCompactSize(s, 0); // old ancestor transactions
        WriteCompactSize(s, values.size());
        for (const auto& [k, v] : values) s << k << v;
        s << vOrderForm << fTimeReceivedIsTxTime << nTimeReceived << fFromMe << uint8_t{0};
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        Clear();
        ParamsStream ps{s, TX_WITH_WITNESS};
        ps >> tx;
        TxStateUnrecognized pair;
        ps >> pair.block_hash;
        std::vector<uint256> merkle_branch;
        ps >> merkle_branch;
        int32_t index;
        ps >> index;
        pair.index = index;
        // Old ancestor transactions: each a transaction, a block hash, a hash list and an index,
        // all read only to be skipped.
        const uint64_t ancestors = ReadCompactSize(s);
        for (uint64_t i = 0; i < ancestors; ++i) {
            CTransactionRef old_tx;
            uint256 old_hash;
            std::vector<uint256> old_branch;
            int32_t old_index;
            ps >> old_tx >> old_hash >> old_branch >> old_index;
        }
        const uint64_t count = ReadCompactSize(s);
        for (uint64_t i = 0; i < count; ++i) {
            std::string k, v;
            s >> k >> v;
            mapValue.emplace(std::move(k), std::move(v)); // a repeated key keeps its first value
        }
        uint8_t unused;
        s >> vOrderForm >> fTimeReceivedIsTxTime >> nTimeReceived >> fFromMe >> unused;
        m_state = TxStateFromSerialized(pair);
        TakeReservedValues();
    }

private:
    void Clear();
    /** The map values with the reserved entries the record carries. */
    mapValue_t StoredMapValues() const;
    /** Moves "n" and "timesmart" into their fields and drops every reserved entry. */
    void TakeReservedValues();
};

} // namespace wallet

#endif // HALMIRET_WALLET_TRANSACTION_H

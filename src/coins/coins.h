// Layered views of the unspent-output set.
//
// CCoinsView is the abstract view; CCoinsViewBacked forwards to a view below (not owned);
// CCoinsViewCache keeps loaded and changed coins in memory and writes its changes down with
// FlushToBase (emptying itself) or SyncToBase (keeping the unspent coins for reading);
// CCoinsViewErrorCatcher ends the process on a read error below, so that a failed read never
// looks like a missing coin.
//
// Cache entries carry DIRTY (may differ from below) and FRESH (below holds no unspent coin, so a
// spent FRESH entry is simply dropped). Flagged entries are chained in a list in order of first
// flagging, so flushes walk only the changes. No locks: a view is used by one thread at a time.
// Misuse by callers throws std::logic_error; broken internal invariants are fatal assertions.
#ifndef HALMIRET_COINS_COINS_H
#define HALMIRET_COINS_COINS_H

#include <coins/chunked_pool.h>
#include <coins/coin.h>
#include <coins/pooled_hash_map.h>
#include <primitives/transaction.h>
#include <util/hasher.h>
#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct CoinCacheEntry;

/** SipHash of the outpoint under the cache's keys (random unless fixed ones are asked for). */
struct CoinOutPointHasher {
    OutPointSaltedHasher m_hasher;
    explicit CoinOutPointHasher(bool fixed_keys = false) : m_hasher{fixed_keys} {}
    size_t operator()(const COutPoint& o) const noexcept { return m_hasher(o.hash.ToUint256(), o.n); }
};

#if defined(__GLIBCXX__)
// SipHash costs far more than the 8 bytes of keeping its result: let standard containers keyed by
// outpoints store each entry's hash, so a lookup that meets other entries of its bucket compares
// stored hashes first instead of hashing those entries' keys again. (The cache's own map always
// keeps the hash.)
template <>
struct std::__is_fast_hash<CoinOutPointHasher> : std::false_type {
};
#endif

/** Outpoint equality for the cache: the index first, then the txid as four words, inline. The
 *  defaulted operator== compares the txid through a library memcmp call, a visible cost on a
 *  path that runs once per input. */
struct CoinOutPointEqual {
    bool operator()(const COutPoint& a, const COutPoint& b) const noexcept
    {
        if (a.n != b.n) return false;
        uint64_t x[4], y[4];
        std::memcpy(x, a.hash.data(), sizeof(x));
        std::memcpy(y, b.hash.data(), sizeof(y));
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
    }
};

using CoinCacheMap = PooledHashMap<COutPoint, CoinCacheEntry, CoinOutPointHasher, CoinOutPointEqual>;
using CoinCachePair = std::pair<const COutPoint, CoinCacheEntry>;

struct CoinCacheEntry {
private:
    CoinCachePair* m_prev{nullptr};
    CoinCachePair* m_next{nullptr};
    uint8_t m_flags{0};

    static void AddFlags(uint8_t flags, CoinCachePair& self, CoinCachePair& sentinel) noexcept
    {
        if (!self.second.m_flags) {
            // Link at the tail, just before the sentinel.
            self.second.m_prev = sentinel.second.m_prev;
            self.second.m_next = &sentinel;
            sentinel.second.m_prev->second.m_next = &self;
            sentinel.second.m_prev = &self;
        }
        self.second.m_flags |= flags;
    }

public:
    Coin coin;

    enum Flags : uint8_t {
        DIRTY = 1,
        FRESH = 2,
    };

    CoinCacheEntry() noexcept = default;
    explicit CoinCacheEntry(Coin&& coin_in) noexcept : coin{std::move(coin_in)} {}
    CoinCacheEntry(const CoinCacheEntry&) = delete;
    CoinCacheEntry& operator=(const CoinCacheEntry&) = delete;
    ~CoinCacheEntry() { SetClean(); }

    static void SetDirty(CoinCachePair& pair, CoinCachePair& sentinel) noexcept { AddFlags(DIRTY, pair, sentinel); }
    static void SetFresh(CoinCachePair& pair, CoinCachePair& sentinel) noexcept { AddFlags(FRESH, pair, sentinel); }

    /** Unlinks a flagged entry and clears its flags. */
    void SetClean() noexcept
    {
        if (!m_flags) return;
        m_next->second.m_prev = m_prev;
        m_prev->second.m_next = m_next;
        m_flags = 0;
        m_prev = m_next = nullptr;
    }
    bool IsDirty() const noexcept { return m_flags & DIRTY; }
    bool IsFresh() const noexcept { return m_flags & FRESH; }
    CoinCachePair* Next() const noexcept { return m_next; }
    CoinCachePair* Prev() const noexcept { return m_prev; }

    /** Makes `pair` (the sentinel) a one-element circular list that is permanently DIRTY. */
    static void InitSentinel(CoinCachePair& pair) noexcept
    {
        pair.second.m_flags = DIRTY;
        pair.second.m_next = pair.second.m_prev = &pair;
    }
};

/** The walk over a cache's flagged entries that BatchWrite consumes. With will-erase the source
 *  is about to be emptied, so coins may be moved out; without it, the walk itself drops spent
 *  entries and unflags the rest. */
struct CoinsViewCacheCursor {
    CoinsViewCacheCursor(size_t& usage, CoinCachePair& sentinel, CoinCacheMap& map, bool will_erase) noexcept
        : m_usage{usage}, m_sentinel{sentinel}, m_map{map}, m_will_erase{will_erase} {}

    CoinCachePair* FirstEntry() const noexcept { return m_sentinel.second.Next(); }
    CoinCachePair* EndEntry() const noexcept { return &m_sentinel; }
    CoinCachePair* AdvanceAndMaybeErase(CoinCachePair& current) noexcept;
    bool MayTakeCoin(const CoinCachePair& current) const noexcept { return m_will_erase || current.second.coin.IsSpent(); }

private:
    size_t& m_usage;
    CoinCachePair& m_sentinel;
    CoinCacheMap& m_map;
    bool m_will_erase;
};

/** A walk over every coin of a bottom view; the coins database provides one. */
class CCoinsViewCursor
{
public:
    virtual ~CCoinsViewCursor() = default;
};

class CCoinsView
{
public:
    virtual std::optional<Coin> GetCoin(const COutPoint& outpoint) const;
    virtual bool HaveCoin(const COutPoint& outpoint) const;
    virtual uint256 GetBestBlock() const;
    virtual std::vector<uint256> GetHeadBlockHashes() const;
    [[nodiscard]] virtual bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& best_block);
    virtual std::unique_ptr<CCoinsViewCursor> Cursor() const;
    virtual ~CCoinsView() = default;
    virtual uint64_t EstimateDiskSize() const;
};

class CCoinsViewBacked : public CCoinsView
{
protected:
    CCoinsView* base;

public:
    explicit CCoinsViewBacked(CCoinsView* view) : base{view} {}
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetHeadBlockHashes() const override;
    [[nodiscard]] bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& best_block) override;
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;
    uint64_t EstimateDiskSize() const override;
    void RebindBase(CCoinsView& view) { base = &view; }
};

class CCoinsViewCache : public CCoinsViewBacked
{
    const bool m_fixed_hash_keys;

protected:
    mutable uint256 hashBlock;
    std::unique_ptr<ChunkedPool> m_pool;
    mutable CoinCachePair m_flagged_head;
    mutable CoinCacheMap cacheCoins;
    mutable size_t cachedCoinsUsage{0};

    /** The entry of `outpoint`, loaded from below when not cached; null when below has none. */
    CoinCachePair* FindOrLoad(const COutPoint& outpoint) const;

public:
    explicit CCoinsViewCache(CCoinsView* base_in, bool fixed_hash_keys = false);
    CCoinsViewCache(const CCoinsViewCache&) = delete;
    CCoinsViewCache& operator=(const CCoinsViewCache&) = delete;

    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    void SetBestBlockHash(const uint256& hash) { hashBlock = hash; }
    [[nodiscard]] bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& best_block) override;
    /** Throws std::logic_error: a cache cannot be iterated. */
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;

    bool IsCoinCached(const COutPoint& outpoint) const;
    /** The coin (spent or not) of `outpoint`, or a shared empty coin. */
    const Coin& CoinAt(const COutPoint& outpoint) const;

    /** Adds an unspent coin; unspendable scripts are never cached. Throws std::logic_error when an
     *  unspent coin would be replaced without `possible_overwrite`. */
    void AddCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite);
    /** Spends the coin, moving it into `moveto` when given; false when there was none. */
    bool SpendOutput(const COutPoint& outpoint, Coin* moveto = nullptr);
    void EmplaceSnapshotCoin(COutPoint&& outpoint, Coin&& coin);

    /** Writes every change down and empties the cache. */
    [[nodiscard]] bool FlushToBase();
    /** Writes every change down, keeping the unspent coins cached and unflagged. */
    [[nodiscard]] bool SyncToBase();
    /** Drops an entry that carries no change. */
    void EvictUnmodified(const COutPoint& outpoint);

    size_t PoolChunkCount() const { return m_pool->NumChunks(); }
    uint32_t CachedCoinCount() const { return static_cast<uint32_t>(cacheCoins.size()); }
    size_t DynamicMemoryUsage() const;
    bool HasAllInputs(const CTransaction& tx) const;
    const Coin& FindUnspentOutputOfTxid(const Txid& txid, uint32_t bound) const;
    /** Gives the map's memory back; the cache must be empty. */
    void ReallocateCache();
    /** Fatal when any flag, list or usage invariant is broken. */
    void SanityCheck() const;
};

/** Adds every output of `tx`; with `check_for_overwrite`, an output may replace a coin only when
 *  the cache has one, else only a coinbase may replace. */
void AddTransactionOutputsToCache(CCoinsViewCache& cache, const CTransaction& tx, int height, bool check_for_overwrite = false);

class CCoinsViewErrorCatcher final : public CCoinsViewBacked
{
public:
    explicit CCoinsViewErrorCatcher(CCoinsView* view) : CCoinsViewBacked{view} {}
    //! A callback gets the failed read's text: it names the database's file and the way out
    //! (the rebuild that mends damage, or the disk to mend), which the user must see before the end.
    using ReadErrorCallback = std::function<void(const std::string& error)>;
    void RegisterReadErrorCallback(ReadErrorCallback f) { m_read_error_callbacks.emplace_back(std::move(f)); }
    std::optional<Coin> GetCoin(const COutPoint& outpoint) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;

private:
    std::vector<ReadErrorCallback> m_read_error_callbacks;
};

#endif

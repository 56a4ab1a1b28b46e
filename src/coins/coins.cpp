/*
 * Answers coin lookups from the topmost view downwards and carries changed coins back the same
 * way. Lookups that may load go through FindOrLoad, which keeps what it fetched from base in
 * cacheCoins. Adding, spending or merging a coin touches its map entry, its place in the list
 * behind m_flagged_head and the total in cachedCoinsUsage, and these must stay in step;
 * SanityCheck recomputes them. FlushToBase and SyncToBase hand the list to base->BatchWrite as a
 * cursor, so the receiving view does the merging while the cursor tidies the source.
 */
#include <coins/coins.h>

#include <util/logging.h>

#include <cassert>
#include <cstdlib>
#include <stdexcept>

namespace {
// Handed out by reference when a lookup finds nothing, so it needs static lifetime. It counts as
// spent, which lets callers test IsSpent instead of a null pointer.
const Coin g_empty_coin;

bool IsUnspendable(const CScript& script)
{
    // The emptiness test has to precede script[0]. A script of exactly MAX_COMPRESSED_SCRIPT_SIZE
    // bytes is still kept; one byte more makes AddCoin drop the output.
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_COMPRESSED_SCRIPT_SIZE;
}
} // namespace

std::optional<Coin> CCoinsView::GetCoin(const COutPoint&) const { return std::nullopt; }
// Built on the virtual GetCoin, so a view that overrides only GetCoin gets a matching HaveCoin.
bool CCoinsView::HaveCoin(const COutPoint& outpoint) const { return GetCoin(outpoint).has_value(); }
uint256 CCoinsView::GetBestBlock() const { return uint256{}; }
std::vector<uint256> CCoinsView::GetHeadBlockHashes() const { return {}; }
// Refuses the write, so a flush into a plain CCoinsView reports failure.
bool CCoinsView::BatchWrite(CoinsViewCacheCursor&, const uint256&) { return false; }
std::unique_ptr<CCoinsViewCursor> CCoinsView::Cursor() const { return nullptr; }
uint64_t CCoinsView::EstimateDiskSize() const { return 0; }

// The forwarders read base on each call, so RebindBase takes effect from the next one; base must
// not be null.
std::optional<Coin> CCoinsViewBacked::GetCoin(const COutPoint& outpoint) const { return base->GetCoin(outpoint); }
bool CCoinsViewBacked::HaveCoin(const COutPoint& outpoint) const { return base->HaveCoin(outpoint); }
uint256 CCoinsViewBacked::GetBestBlock() const { return base->GetBestBlock(); }
std::vector<uint256> CCoinsViewBacked::GetHeadBlockHashes() const { return base->GetHeadBlockHashes(); }
bool CCoinsViewBacked::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& best_block) { return base->BatchWrite(cursor, best_block); }
std::unique_ptr<CCoinsViewCursor> CCoinsViewBacked::Cursor() const { return base->Cursor(); }
uint64_t CCoinsViewBacked::EstimateDiskSize() const { return base->EstimateDiskSize(); }

CoinCachePair* CoinsViewCacheCursor::AdvanceAndMaybeErase(CoinCachePair& current) noexcept
{
    // Read first, because erasing or cleaning the entry unlinks it and the way onward would be
    // lost.
    CoinCachePair* next = current.second.Next();
    // Under will-erase the entries and the usage total are left alone, since the source clears its
    // whole map afterwards.
    if (!m_will_erase) {
        if (current.second.coin.IsSpent()) {
            m_usage -= current.second.coin.DynamicMemoryUsage();
            m_map.erase(current.first);
        } else {
            current.second.SetClean();
        }
    }
    return next;
}

// Member order matters: the pool and the list head are declared before cacheCoins, so they outlive
// it. Entry destructors unlink themselves through the head, and the map allocates from the pool.
CCoinsViewCache::CCoinsViewCache(CCoinsView* base_in, bool fixed_hash_keys)
    : CCoinsViewBacked{base_in},
      m_fixed_hash_keys{fixed_hash_keys},
      m_pool{std::make_unique<ChunkedPool>()},
      cacheCoins{*m_pool, CoinOutPointHasher{fixed_hash_keys}}
{
    CoinCacheEntry::InitSentinel(m_flagged_head);
}

CoinCachePair* CCoinsViewCache::FindOrLoad(const COutPoint& outpoint) const
{
    // One call serves as search and insertion. On a miss the empty entry is removed again if base
    // has no coin, so absence is not remembered and the next query for that outpoint asks base
    // again.
    auto [it, inserted] = cacheCoins.try_emplace(outpoint);
    if (!inserted) return &*it;
    std::optional<Coin> coin = base->GetCoin(outpoint);
    if (!coin) {
        cacheCoins.erase(it);
        return nullptr;
    }
    it->second.coin = std::move(*coin);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
    // Below answered with a spent coin: nothing there needs deleting if this is spent again.
    if (it->second.coin.IsSpent()) CoinCacheEntry::SetFresh(*it, m_flagged_head);
    return &*it;
}

std::optional<Coin> CCoinsViewCache::GetCoin(const COutPoint& outpoint) const
{
    const CoinCachePair* pair = FindOrLoad(outpoint);
    if (pair && !pair->second.coin.IsSpent()) return pair->second.coin;
    return std::nullopt;
}

bool CCoinsViewCache::HaveCoin(const COutPoint& outpoint) const
{
    // Loads the coin into the cache as a side effect, unlike IsCoinCached, so a following spend
    // finds it here.
    const CoinCachePair* pair = FindOrLoad(outpoint);
    return pair && !pair->second.coin.IsSpent();
}

uint256 CCoinsViewCache::GetBestBlock() const
{
    // A null hash means not yet known. A non-null answer from base is kept until SetBestBlockHash
    // or BatchWrite replaces it.
    if (hashBlock.IsNull()) hashBlock = base->GetBestBlock();
    return hashBlock;
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewCache::Cursor() const
{
    throw std::logic_error("CCoinsViewCache cursor iteration not supported.");
}

bool CCoinsViewCache::IsCoinCached(const COutPoint& outpoint) const
{
    const auto it = cacheCoins.find(outpoint);
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

// The reference may point into the map, so it must not be used after a spend, eviction or flush
// that could erase the entry.
const Coin& CCoinsViewCache::CoinAt(const COutPoint& outpoint) const
{
    const CoinCachePair* pair = FindOrLoad(outpoint);
    return pair ? pair->second.coin : g_empty_coin;
}

void CCoinsViewCache::AddCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite)
{
    assert(!coin.IsSpent());
    if (IsUnspendable(coin.out.scriptPubKey)) return;
    auto [it, inserted] = cacheCoins.try_emplace(outpoint);
    bool fresh = false;
    if (!possible_overwrite) {
        // A new entry holds an empty coin and passes. Base is not asked, so a caller passing false
        // must know that no unspent coin exists below; otherwise FRESH would be wrong.
        if (!it->second.coin.IsSpent()) {
            throw std::logic_error("Attempted to overwrite an unspent coin (when possible_overwrite is false)");
        }
        // A spent DIRTY entry is a deletion still to be written below; FRESH would lose it.
        fresh = !it->second.IsDirty();
    }
    if (!inserted) cachedCoinsUsage -= it->second.coin.DynamicMemoryUsage();
    it->second.coin = std::move(coin);
    CoinCacheEntry::SetDirty(*it, m_flagged_head);
    if (fresh) CoinCacheEntry::SetFresh(*it, m_flagged_head);
    cachedCoinsUsage += it->second.coin.DynamicMemoryUsage();
}

void CCoinsViewCache::EmplaceSnapshotCoin(COutPoint&& outpoint, Coin&& coin)
{
    // Measured before try_emplace, which moves the coin away. If the outpoint is already cached,
    // the existing entry stays and the total does not change.
    const size_t usage = coin.DynamicMemoryUsage();
    auto [it, inserted] = cacheCoins.try_emplace(std::move(outpoint), std::move(coin));
    if (inserted) {
        CoinCacheEntry::SetDirty(*it, m_flagged_head);
        cachedCoinsUsage += usage;
    }
}

void AddTransactionOutputsToCache(CCoinsViewCache& cache, const CTransaction& tx, int height, bool check_for_overwrite)
{
    const bool coinbase = tx.IsCoinBase();
    const Txid& txid = tx.GetHash();
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const COutPoint outpoint{txid, static_cast<uint32_t>(i)};
        // With the check, HaveCoin also searches below, at the cost of a lookup per output.
        // Without it, an ordinary transaction passes false, which lets AddCoin mark its outputs
        // FRESH.
        const bool overwrite = check_for_overwrite ? cache.HaveCoin(outpoint) : coinbase;
        cache.AddCoin(outpoint, Coin{tx.vout[i], height, coinbase}, overwrite);
    }
}

bool CCoinsViewCache::SpendOutput(const COutPoint& outpoint, Coin* moveto)
{
    CoinCachePair* pair = FindOrLoad(outpoint);
    if (!pair) return false;
    // Subtracted while the script is still in place; after the move its size would be lost.
    cachedCoinsUsage -= pair->second.coin.DynamicMemoryUsage();
    if (moveto) *moveto = std::move(pair->second.coin);
    // A coin created and spent between two flushes is typically FRESH and vanishes here, so base
    // never hears of it. A coin loaded from base stays as a spent DIRTY entry, which carries the
    // deletion down.
    if (pair->second.IsFresh()) {
        cacheCoins.erase(pair->first);
    } else {
        CoinCacheEntry::SetDirty(*pair, m_flagged_head);
        pair->second.coin.MakeEmpty();
    }
    return true;
}

bool CCoinsViewCache::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& best_block)
{
    // The step expression also runs after each continue, so during a sync the cursor tidies
    // skipped entries too.
    for (CoinCachePair* it = cursor.FirstEntry(); it != cursor.EndEntry(); it = cursor.AdvanceAndMaybeErase(*it)) {
        if (!it->second.IsDirty()) continue;
        auto parent = cacheCoins.find(it->first);
        if (parent == cacheCoins.end()) {
            if (it->second.IsFresh() && it->second.coin.IsSpent()) continue;
            auto [entry, _] = cacheCoins.try_emplace(it->first);
            // A sync keeps unspent coins readable in the source, so those are copied; everything
            // else may be moved.
            if (cursor.MayTakeCoin(*it)) {
                entry->second.coin = std::move(it->second.coin);
            } else {
                entry->second.coin = it->second.coin;
            }
            cachedCoinsUsage += entry->second.coin.DynamicMemoryUsage();
            CoinCacheEntry::SetDirty(*entry, m_flagged_head);
            // The source's FRESH says that this view showed no unspent coin. With no entry here,
            // that holds for the layer below as well, so the flag carries over.
            if (it->second.IsFresh()) CoinCacheEntry::SetFresh(*entry, m_flagged_head);
            continue;
        }
        if (it->second.IsFresh() && !parent->second.coin.IsSpent()) {
            throw std::logic_error("FRESH flag misapplied to coin that exists in parent cache");
        }
        // The layer below has no unspent coin for a FRESH parent entry, so the spend cancels it
        // and no deletion needs to travel further.
        if (parent->second.IsFresh() && it->second.coin.IsSpent()) {
            cachedCoinsUsage -= parent->second.coin.DynamicMemoryUsage();
            cacheCoins.erase(parent);
            continue;
        }
        cachedCoinsUsage -= parent->second.coin.DynamicMemoryUsage();
        if (cursor.MayTakeCoin(*it)) {
            parent->second.coin = std::move(it->second.coin);
        } else {
            parent->second.coin = it->second.coin;
        }
        cachedCoinsUsage += parent->second.coin.DynamicMemoryUsage();
        // Never FRESH here: the spent state might otherwise never reach the layer further below.
        CoinCacheEntry::SetDirty(*parent, m_flagged_head);
    }
    hashBlock = best_block;
    return true;
}

bool CCoinsViewCache::FlushToBase()
{
    CoinsViewCacheCursor cursor{cachedCoinsUsage, m_flagged_head, cacheCoins, /*will_erase=*/true};
    const bool ok = base->BatchWrite(cursor, hashBlock);
    if (ok) {
        // Must come first, as ReallocateCache asserts an empty map.
        cacheCoins.clear();
        ReallocateCache();
    }
    cachedCoinsUsage = 0;
    return ok;
}

bool CCoinsViewCache::SyncToBase()
{
    CoinsViewCacheCursor cursor{cachedCoinsUsage, m_flagged_head, cacheCoins, /*will_erase=*/false};
    const bool ok = base->BatchWrite(cursor, hashBlock);
    // A full walk erases spent entries and unflags the others, leaving the head linked to itself.
    // Any remaining link means base reported success without finishing the walk.
    if (ok && m_flagged_head.second.Next() != &m_flagged_head) {
        throw std::logic_error("Not all unspent flagged entries were cleared");
    }
    return ok;
}

void CCoinsViewCache::EvictUnmodified(const COutPoint& outpoint)
{
    const auto it = cacheCoins.find(outpoint);
    // Evicting a spent DIRTY entry would lose the deletion and make the coin below look unspent
    // again.
    if (it != cacheCoins.end() && !it->second.IsDirty() && !it->second.IsFresh()) {
        cachedCoinsUsage -= it->second.coin.DynamicMemoryUsage();
        cacheCoins.erase(it);
    }
}

// With 8-byte pointers, one chunk counts as 262160 bytes plus 48 for its list node, 262208 in all.
// Only script buffers come from cachedCoinsUsage.
size_t CCoinsViewCache::DynamicMemoryUsage() const
{
    // Nodes and small bucket arrays live in the pool's chunks; each chunk also costs its list node.
    return m_pool->NumChunks() * (MallocUsage(ChunkedPool::CHUNK_SIZE) + MallocUsage(3 * sizeof(void*))) +
           MallocUsage(sizeof(void*) * cacheCoins.bucket_count()) + cachedCoinsUsage;
}

bool CCoinsViewCache::HasAllInputs(const CTransaction& tx) const
{
    // A coinbase input refers to no earlier output, so there is nothing to look up.
    if (tx.IsCoinBase()) return true;
    for (const auto& in : tx.vin) {
        if (!HaveCoin(in.prevout)) return false;
    }
    return true;
}

const Coin& CCoinsViewCache::FindUnspentOutputOfTxid(const Txid& txid, uint32_t bound) const
{
    // Tries indexes 0 to bound - 1, and each uncached one goes to base, so the bound limits the
    // cost. A bound of 0 yields the empty coin.
    for (uint32_t n = 0; n < bound; ++n) {
        const Coin& coin = CoinAt(COutPoint{txid, n});
        if (!coin.IsSpent()) return coin;
    }
    return g_empty_coin;
}

void CCoinsViewCache::ReallocateCache()
{
    assert(cacheCoins.size() == 0);
    // A new pool gives every chunk back at once, and the map draws new hash keys. The map moves
    // to the new pool while the old one still exists, so it can release its buckets into it.
    auto pool = std::make_unique<ChunkedPool>();
    cacheCoins.Rebuild(*pool, CoinOutPointHasher{m_fixed_hash_keys});
    m_pool = std::move(pool);
}

void CCoinsViewCache::SanityCheck() const
{
    size_t recomputed_usage = 0;
    size_t count_flagged = 0;
    for (const auto& [_, entry] : cacheCoins) {
        const unsigned attr = (entry.IsDirty() ? 1 : 0) + (entry.IsFresh() ? 2 : 0) + (entry.coin.IsSpent() ? 4 : 0);
        // The sum encodes DIRTY as 1, FRESH as 2 and spent as 4. Ruled out are 2 (FRESH, unspent,
        // unchanged), 4 (spent without a flag) and 7 (a spent FRESH change, which should have been
        // dropped). A spent coin loaded from below gives 6 and is valid.
        assert(attr != 2 && attr != 4 && attr != 7);
        recomputed_usage += entry.coin.DynamicMemoryUsage();
        if (entry.IsDirty() || entry.IsFresh()) ++count_flagged;
    }
    size_t count_linked = 0;
    for (const CoinCachePair* it = m_flagged_head.second.Next(); it != &m_flagged_head; it = it->second.Next()) {
        assert(it->second.Next()->second.Prev() == it);
        assert(it->second.Prev()->second.Next() == it);
        assert(it->second.IsDirty() || it->second.IsFresh());
        ++count_linked;
    }
    // Equal counts show that no flagged map entry is missing from the list.
    assert(count_linked == count_flagged);
    assert(recomputed_usage == cachedCoinsUsage);
}

std::optional<Coin> CCoinsViewErrorCatcher::GetCoin(const COutPoint& outpoint) const
{
    try {
        return CCoinsViewBacked::GetCoin(outpoint);
    } catch (const std::runtime_error& e) {
        for (const auto& f : m_read_error_callbacks) f(e.what());
        LogError("Error reading from database: %s\n", e.what());
        // Going on would treat an unreadable coin as missing and could fork the node off.
        std::abort();
    }
}

bool CCoinsViewErrorCatcher::HaveCoin(const COutPoint& outpoint) const
{
    try {
        return CCoinsViewBacked::HaveCoin(outpoint);
    } catch (const std::runtime_error& e) {
        // Callbacks run in order of registration and before the abort, so they are the last chance
        // to inform the user.
        for (const auto& f : m_read_error_callbacks) f(e.what());
        LogError("Error reading from database: %s\n", e.what());
        std::abort();
    }
}

#include <kernel/coinstats.h>

#include <coins/coins.h>
#include <crypto/hash.h>
#include <crypto/muhash.h>
#include <kernel/chain.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <txdb.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/secure_wipe.h>
#include <util/serialize.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

namespace kernel {

namespace {

// The bytes both set hashes consume for one coin.
template <typename Sink>
void WriteCoinBytes(Sink& out, const COutPoint& outpoint, const Coin& coin)
{
    out << outpoint.hash << outpoint.n << uint32_t{coin.Code()} << coin.out.nValue << coin.out.scriptPubKey;
}

// One coin serialized for the set hash, in a buffer of its own on the stack (a heap buffer only
// for scripts of more than 461 bytes, far beyond the common output types), so that a walk over
// millions of coins allocates nothing per coin. Wiped when released: coin bytes are not secret, but scripts may hold data a
// user would rather not leave behind in memory.
class CoinBytes
{
public:
    CoinBytes(const COutPoint& outpoint, const Coin& coin)
    {
        const std::size_t script_size = coin.out.scriptPubKey.size();
        const std::size_t size = FIXED_SIZE + GetSizeOfCompactSize(script_size) + script_size;
        if (size > m_inline.size()) m_heap.resize(size);
        m_bytes = m_heap.empty() ? std::span<std::byte>{m_inline}.first(size) : std::span<std::byte>{m_heap};
        WriteCoinBytes(*this, outpoint, coin);
        Assert(m_pos == size);
    }
    ~CoinBytes() { SecureWipe(m_bytes.data(), m_bytes.size()); }
    CoinBytes(const CoinBytes&) = delete;
    CoinBytes& operator=(const CoinBytes&) = delete;

    std::span<const std::byte> Bytes() const { return m_bytes; }

    void write(std::span<const std::byte> src)
    {
        Assert(src.size() <= m_bytes.size() - m_pos);
        std::memcpy(m_bytes.data() + m_pos, src.data(), src.size());
        m_pos += src.size();
    }
    template <typename T>
    CoinBytes& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

private:
    //! Transaction id, output index, height code and value.
    static constexpr std::size_t FIXED_SIZE = 32 + 4 + 4 + 8;

    std::array<std::byte, 512> m_inline; // left uninitialised: only the used part is written and wiped
    std::vector<std::byte> m_heap;
    std::span<std::byte> m_bytes;
    std::size_t m_pos{0};
};

void CloseGroup(CCoinsStats& stats, const Txid& txid, std::vector<std::pair<uint32_t, Coin>>& outputs, HashWriter* hasher,
                MuHash3072* muhash)
{
    // Database keys order the outputs by index except across lengths of the index encoding.
    const auto by_index = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(outputs.begin(), outputs.end(), by_index)) std::sort(outputs.begin(), outputs.end(), by_index);
    ApplyStats(stats, txid, outputs);
    if (hasher) {
        for (const auto& [n, coin] : outputs) AddCoinToSerializedHash(*hasher, COutPoint{txid, n}, coin);
    } else if (muhash) {
        for (const auto& [n, coin] : outputs) AddCoinToMuHash(*muhash, COutPoint{txid, n}, coin);
    }
}

} // namespace

uint64_t CoinBogoSize(const Coin& coin)
{
    return 50 + coin.out.scriptPubKey.size();
}

void ApplyStats(CCoinsStats& stats, const Txid& txid, TxOutputs outputs)
{
    (void)txid;
    ++stats.transaction_count;
    for (const auto& [_, coin] : outputs) {
        ++stats.transaction_output_count;
        if (stats.total_amount) {
            CAmount sum;
            if (__builtin_add_overflow(*stats.total_amount, coin.out.nValue, &sum)) {
                stats.total_amount.reset();
            } else {
                stats.total_amount = sum;
            }
        }
        stats.bogo_size += CoinBogoSize(coin);
    }
}

void AddCoinToSerializedHash(HashWriter& hasher, const COutPoint& outpoint, const Coin& coin)
{
    WriteCoinBytes(hasher, outpoint, coin);
}

void AddCoinToMuHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    muhash.Insert(CoinBytes{outpoint, coin}.Bytes());
}

void RemoveCoinFromMuHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    muhash.Remove(CoinBytes{outpoint, coin}.Bytes());
}

std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view, const CBlockIndex* pindex,
                                            const std::function<void()>& interruption_point)
{
    Assert(pindex);
    CCoinsStats stats{pindex->nHeight, pindex->GetBlockHash()};

    std::optional<HashWriter> hasher;
    std::optional<MuHash3072> muhash;
    switch (hash_type) {
    case CoinStatsHashType::HASH_SERIALIZED: hasher.emplace(); break;
    case CoinStatsHashType::MUHASH: muhash.emplace(); break;
    case CoinStatsHashType::NONE: break;
    default: Assert(false);
    }

    Txid group_txid;
    // Reused from one transaction to the next, so that the walk allocates nothing per coin.
    std::vector<std::pair<uint32_t, Coin>> group;
    try {
        // Making the cursor reads the database already: the best block, and the first coin.
        std::unique_ptr<CCoinsViewCursor> owned = view->Cursor();
        // Only the coins database can be walked; its cursor yields the outputs of one transaction
        // together, which the grouping below relies on.
        auto* pcursor = dynamic_cast<CCoinsViewDBCursor*>(owned.get());
        Assert(pcursor);
        while (pcursor->IsValid()) {
            if (interruption_point) interruption_point();
            COutPoint key;
            Coin coin;
            if (!pcursor->ReadOutpoint(key) || !pcursor->ReadCoin(coin)) {
                LogError("%s: unable to read value\n", "ComputeUTXOStats");
                return std::nullopt;
            }
            if (!group.empty() && key.hash != group_txid) {
                CloseGroup(stats, group_txid, group, hasher ? &*hasher : nullptr, muhash ? &*muhash : nullptr);
                group.clear();
            }
            group_txid = key.hash;
            group.emplace_back(key.n, std::move(coin));
            ++stats.coins_count;
            pcursor->Advance();
        }
    } catch (const dbwrapper_error& e) {
        LogError("%s: unable to read value: %s\n", "ComputeUTXOStats", e.what());
        return std::nullopt;
    }
    if (!group.empty()) CloseGroup(stats, group_txid, group, hasher ? &*hasher : nullptr, muhash ? &*muhash : nullptr);

    if (hasher) {
        stats.hash_serialized = hasher->GetHash();
    } else if (muhash) {
        muhash->Finalize(stats.hash_serialized);
    }
    stats.disk_size = view->EstimateDiskSize();
    return stats;
}

std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view, node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point)
{
    uint256 best;
    try {
        best = view->GetBestBlock();
    } catch (const dbwrapper_damage_error& e) {
        // Damage met where a walk starts is the walk's to tell, as the cursor tells its own.
        if (const auto* db = dynamic_cast<const CCoinsViewDB*>(view)) (void)db->ReportDamage(e.what());
        LogError("%s: unable to read the best block: %s\n", "ComputeUTXOStats", e.what());
        return std::nullopt;
    } catch (const dbwrapper_error& e) {
        LogError("%s: unable to read the best block: %s\n", "ComputeUTXOStats", e.what());
        return std::nullopt;
    }
    const CBlockIndex* pindex = WITH_LOCK(::cs_main, return blockman.LookupBlockIndex(best));
    return ComputeUTXOStats(hash_type, view, Assert(pindex), interruption_point);
}

} // namespace kernel

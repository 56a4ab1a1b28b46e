#include <kernel/coinstats.h>

#include <coins/coins.h>
#include <crypto/hash.h>
#include <crypto/muhash.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <txdb.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/serialize.h>

#include <array>
#include <cstring>
#include <vector>

namespace kernel {

namespace {

// The bytes both set hashes consume for one coin, written into `out` (cleared first). The
// buffer is reused across coins so that a walk over millions of coins allocates once.
template <typename Sink>
void WriteCoinBytes(Sink& out, const COutPoint& outpoint, const Coin& coin)
{
    out << outpoint.hash << outpoint.n << uint32_t{coin.Code()} << coin.out.nValue << coin.out.scriptPubKey;
}

// A byte buffer that wipes itself when released: coin bytes are not secret, but scripts may hold
// data a user would rather not leave in freed memory.
struct WipedBuffer {
    std::vector<std::byte> bytes;
    void write(std::span<const std::byte> src) { bytes.insert(bytes.end(), src.begin(), src.end()); }
    template <typename T>
    WipedBuffer& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
    ~WipedBuffer() { std::memset(bytes.data(), 0, bytes.size()); }
};

void CloseGroup(CCoinsStats& stats, const Txid& txid, const std::map<uint32_t, Coin>& outputs, HashWriter* hasher, MuHash3072* muhash)
{
    ApplyStats(stats, txid, outputs);
    if (hasher) {
        for (const auto& [n, coin] : outputs) WriteCoinBytes(*hasher, COutPoint{txid, n}, coin);
    } else if (muhash) {
        for (const auto& [n, coin] : outputs) AddCoinToMuHash(*muhash, COutPoint{txid, n}, coin);
    }
}

} // namespace

uint64_t CoinBogoSize(const Coin& coin)
{
    return 50 + coin.out.scriptPubKey.size();
}

void ApplyStats(CCoinsStats& stats, const Txid& txid, const std::map<uint32_t, Coin>& outputs)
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

void AddCoinToMuHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    WipedBuffer buf;
    WriteCoinBytes(buf, outpoint, coin);
    muhash.Insert(std::span<const std::byte>{buf.bytes});
}

void RemoveCoinFromMuHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    WipedBuffer buf;
    WriteCoinBytes(buf, outpoint, coin);
    muhash.Remove(std::span<const std::byte>{buf.bytes});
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

    std::unique_ptr<CCoinsViewCursor> owned = view->Cursor();
    // Only the coins database can be walked; its cursor yields the outputs of one transaction
    // together, which the grouping below relies on.
    auto* pcursor = dynamic_cast<CCoinsViewDBCursor*>(owned.get());
    Assert(pcursor);

    Txid group_txid;
    std::map<uint32_t, Coin> group;
    try {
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
            group.insert_or_assign(key.n, std::move(coin));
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
    const CBlockIndex* pindex = blockman.LookupBlockIndex(view->GetBestBlock());
    return ComputeUTXOStats(hash_type, view, Assert(pindex), interruption_point);
}

} // namespace kernel

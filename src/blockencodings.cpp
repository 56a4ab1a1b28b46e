/*
 * Turns a block into short transaction ids keyed by its header and nonce, and rebuilds a block
 * from such a form. InitData puts the prefilled transactions in their slots, maps each short id to
 * one of the remaining slots, then hashes pool and extra transactions under the same keys to fill
 * them. Slots left empty are what the caller has to obtain, and FillBlock takes them in order and
 * checks the result. A set header marks the object as in use, so InitData must succeed before
 * FillBlock, and FillBlock clears it again.
 */
#include <blockencodings.h>

#include <consensus/weight_limit.h>
#include <crypto/sha256.h>
#include <crypto/siphash.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/endian.h>
#include <util/logging.h>
#include <util/sync.h>
#include <validation.h>

#include <algorithm>
#include <limits>

namespace {
// Six bytes give 2^48 - 1. The shift is done on a 64-bit one, as shifting a 32-bit int by 48 would
// be undefined.
constexpr uint64_t SHORT_ID_MASK{(uint64_t{1} << (8 * SHORTTXIDS_LENGTH)) - 1};

/** The smallest prime at least `n` (n >= 2). Trial division: n is bounded by the count a
 *  compact block may carry, so this costs microseconds. */
uint64_t NextPrime(uint64_t n)
{
    // Only odd divisors up to the square root are tried. For n = 8 the search passes 8 (even), 9
    // (3 * 3) and 10 (even), and stops at 11.
    const auto is_prime = [](uint64_t v) {
        if (v < 4) return v >= 2;
        if (v % 2 == 0) return false;
        for (uint64_t d = 3; d * d <= v; d += 2) {
            if (v % d == 0) return false;
        }
        return true;
    };
    while (!is_prime(n)) ++n;
    return n;
}

/**
 * Short id to slot number. Chained buckets keyed by the id itself modulo a prime bucket count
 * no smaller than the number of ids: a peer that picks ids crowding one bucket is caught by the
 * per-bucket bound instead of slowing every lookup.
 */
class ShortIdTable
{
    // Chains link by index into m_nodes, so they stay valid when the vector grows; NONE ends a
    // chain.
    struct Node {
        uint64_t id;
        uint32_t slot;
        uint32_t next;
    };
    static constexpr uint32_t NONE{std::numeric_limits<uint32_t>::max()};

    std::vector<uint32_t> m_heads;
    // Eight bits suffice because InitData gives up at the first bucket reaching 13 entries.
    std::vector<uint8_t> m_bucket_sizes;
    std::vector<Node> m_nodes;
    uint64_t m_bucket_count;

public:
    // At least 2, which NextPrime requires and which keeps the modulus nonzero when there are no
    // ids.
    explicit ShortIdTable(size_t ids) : m_bucket_count{NextPrime(std::max<uint64_t>(ids, 2))}
    {
        m_heads.assign(m_bucket_count, NONE);
        m_bucket_sizes.assign(m_bucket_count, 0);
        m_nodes.reserve(ids);
    }

    /** Maps `id` to `slot` (an equal id overwrites); false when its bucket now holds more than
     *  MAX_SHORT_ID_BUCKET_SIZE entries. */
    bool Insert(uint64_t id, uint32_t slot)
    {
        const uint64_t bucket = id % m_bucket_count;
        for (uint32_t n = m_heads[bucket]; n != NONE; n = m_nodes[n].next) {
            if (m_nodes[n].id == id) {
                m_nodes[n].slot = slot;
                return true;
            }
        }
        m_nodes.push_back({id, slot, m_heads[bucket]});
        m_heads[bucket] = static_cast<uint32_t>(m_nodes.size() - 1);
        // The entry stays in the table even when this returns false: the 12th in a bucket is
        // accepted, the 13th reported.
        return ++m_bucket_sizes[bucket] <= MAX_SHORT_ID_BUCKET_SIZE;
    }

    // The pointer refers into m_nodes, so an Insert that makes the vector grow would invalidate
    // it. InitData looks up only after its last Insert.
    const uint32_t* Find(uint64_t id) const
    {
        for (uint32_t n = m_heads[id % m_bucket_count]; n != NONE; n = m_nodes[n].next) {
            if (m_nodes[n].id == id) return &m_nodes[n].slot;
        }
        return nullptr;
    }

    size_t size() const { return m_nodes.size(); }
};

/** Where a slot's transaction came from during matching. */
enum class Match : uint8_t { NONE, POOL, EXTRA };
} // namespace

CBlockHeaderAndShortTxIDs::CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce)
    : m_nonce{nonce}, m_header{block.GetBlockHeader()}
{
    Assert(!block.vtx.empty());
    // Must come before the loop below, since ShortIdOf reads the keys set here.
    ComputeShortIdKeys();
    m_prefilled.push_back({0, block.vtx[0]});
    m_short_ids.reserve(block.vtx.size() - 1);
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        m_short_ids.push_back(ShortIdOf(block.vtx[i]->GetWitnessId().ToUint256()));
    }
}

void CBlockHeaderAndShortTxIDs::ComputeShortIdKeys()
{
    // Sized for the longer header form. The nonce goes right after the bytes actually written, so
    // an 80-byte header hashes 88 bytes.
    unsigned char buf[BLOCK_HEADER_V2_SERIALIZED_SIZE + 8];
    const size_t header_len = m_header.WriteBytes(buf);
    WriteLE64(buf + header_len, m_nonce);
    unsigned char digest[SHA256Hasher::OUTPUT_SIZE];
    SHA256Hasher{}.Write(buf, header_len + 8).Finalize(digest);
    m_sip_k0 = ReadLE64(digest);
    m_sip_k1 = ReadLE64(digest + 8);
}

uint64_t CBlockHeaderAndShortTxIDs::ShortIdOf(const uint256& wtxid) const
{
    return SipHashOfUint256(m_sip_k0, m_sip_k1, wtxid) & SHORT_ID_MASK;
}

ReadStatus PartiallyDownloadedBlock::InitData(const CBlockHeaderAndShortTxIDs& cmpctblock,
                                              const std::vector<CTransactionRef>& extra_txn)
{
    if (IsNullHeader(cmpctblock.m_header) || (cmpctblock.m_short_ids.empty() && cmpctblock.m_prefilled.empty())) {
        return READ_INVALID;
    }
    // Checked before the resize below, so a peer's count cannot demand an unbounded slot vector.
    if (cmpctblock.TotalTxCount() > BlockWeightLimits{CurrentBlockWeightLimit()}.max_compact_block_transactions) {
        return READ_INVALID;
    }
    if (!IsNullHeader(m_header) || !txn_available.empty()) return READ_INVALID;

    // From here the header is set, so a failure further down leaves an object that refuses another
    // InitData.
    m_header = cmpctblock.m_header;
    txn_available.resize(cmpctblock.TotalTxCount());

    // Starting at -1 makes the first index absolute: indexes 0 and 2 give positions 0 and 0 + 2 +
    // 1 = 3.
    int64_t position{-1};
    for (size_t i = 0; i < cmpctblock.m_prefilled.size(); ++i) {
        const CTransactionRef& tx = cmpctblock.m_prefilled[i].m_tx;
        if (!tx || (tx->vin.empty() && tx->vout.empty())) return READ_INVALID;
        position += int64_t{cmpctblock.m_prefilled[i].m_index} + 1;
        // At most every short id and the i earlier prefilled transactions can precede this one.
        // With 3 short ids the second entry (i = 1) may sit at position 4 at most, which also
        // keeps the write below within the vector.
        if (position > int64_t{std::numeric_limits<uint32_t>::max()} ||
            static_cast<uint64_t>(position) > cmpctblock.m_short_ids.size() + i) {
            return READ_INVALID;
        }
        txn_available[position] = tx;
    }
    m_prefilled_count = cmpctblock.m_prefilled.size();

    ShortIdTable table{cmpctblock.m_short_ids.size()};
    // Counts the prefilled slots passed so far. With slots 0 and 3 prefilled, three short ids land
    // in slots 1, 2 and 4.
    size_t offset{0};
    for (size_t i = 0; i < cmpctblock.m_short_ids.size(); ++i) {
        while (txn_available[i + offset]) ++offset;
        if (!table.Insert(cmpctblock.m_short_ids[i], static_cast<uint32_t>(i + offset))) return READ_FAILED;
    }
    // A repeated short id overwrites its entry instead of adding one, so a smaller table means two
    // slots share an id.
    if (table.size() != cmpctblock.m_short_ids.size()) return READ_FAILED;

    // Kept apart from txn_available because a slot emptied by a collision must still count as
    // matched.
    std::vector<Match> matched(txn_available.size(), Match::NONE);
    if (m_pool && table.size() > 0) {
        LOCK(m_pool->cs);
        for (const CTransactionRef& tx : m_pool->RandomizedTransactions()) {
            const uint32_t* slot = table.Find(cmpctblock.ShortIdOf(tx->GetWitnessId().ToUint256()));
            if (!slot) continue;
            if (matched[*slot] == Match::NONE) {
                txn_available[*slot] = tx;
                matched[*slot] = Match::POOL;
                ++m_mempool_count;
            } else if (txn_available[*slot]) {
                // Two pool transactions share the id: leave the slot to be requested, and keep it
                // marked so that no later candidate fills it.
                txn_available[*slot].reset();
                --m_mempool_count;
            }
            // Ends the scan once every short id has a transaction. A later one with the same id
            // then goes unseen, and a wrong match is left for FillBlock's check to find.
            if (m_mempool_count == table.size()) break;
        }
    }
    for (const CTransactionRef& tx : extra_txn) {
        if (m_mempool_count == table.size()) break;
        if (!tx) continue;
        const uint32_t* slot = table.Find(cmpctblock.ShortIdOf(tx->GetWitnessId().ToUint256()));
        if (!slot) continue;
        if (matched[*slot] == Match::NONE) {
            txn_available[*slot] = tx;
            matched[*slot] = Match::EXTRA;
            ++m_mempool_count;
            // An extra match counts in both totals, so a collision has to take it out of both.
            ++m_extra_count;
        } else if (txn_available[*slot] && txn_available[*slot]->GetWitnessId() != tx->GetWitnessId()) {
            // The same transaction found again in both places is no collision.
            if (matched[*slot] == Match::EXTRA) --m_extra_count;
            txn_available[*slot].reset();
            --m_mempool_count;
        }
    }

    // Tested first so that the hash and the serialised size are computed only when they will be
    // logged.
    if (LogAcceptCategory(VLLog::LogFlags::CMPCTBLOCK, VLLog::Level::DEBUG)) {
        LogDebug(VLLog::LogFlags::CMPCTBLOCK,
                 "Initialized PartiallyDownloadedBlock for block %s using a cmpctblock of size %lu\n",
                 GetBlockIdentity(m_header).ToString(), CheckedSerializeSize(cmpctblock));
    }
    return READ_OK;
}

bool PartiallyDownloadedBlock::IsTxAvailable(size_t index) const
{
    if (IsNullHeader(m_header)) return false;
    Assert(index < txn_available.size());
    return txn_available[index] != nullptr;
}

ReadStatus PartiallyDownloadedBlock::FillBlock(CBlock& block, const std::vector<CTransactionRef>& vtx_missing,
                                               bool segwit_active)
{
    if (IsNullHeader(m_header)) return READ_INVALID;
    // Too few transactions leave the object untouched, so count the gaps before moving anything.
    const size_t gaps = static_cast<size_t>(std::count(txn_available.begin(), txn_available.end(), nullptr));
    if (vtx_missing.size() < gaps) return READ_INVALID;

    block = m_header;
    block.vtx.resize(txn_available.size());
    size_t next_missing{0};
    for (size_t i = 0; i < txn_available.size(); ++i) {
        // Slots [A, empty, C, empty] with missing [X, Y] give A, X, C, Y. The gap count above
        // keeps next_missing within vtx_missing.
        block.vtx[i] = txn_available[i] ? std::move(txn_available[i]) : vtx_missing[next_missing++];
    }
    // Cleared before the two checks below, so their failures consume the object too; the slots
    // have been moved out already.
    m_header.SetNull();
    txn_available.clear();

    if (vtx_missing.size() != next_missing) return READ_INVALID;
    // READ_FAILED rather than READ_INVALID, because a pool transaction that merely shares a short
    // id can cause this without any fault of the peer.
    if (IsBlockMutated(block, segwit_active)) return READ_FAILED;

    if (LogAcceptCategory(VLLog::LogFlags::CMPCTBLOCK, VLLog::Level::DEBUG)) {
        const uint256 hash = GetBlockIdentity(block);
        LogDebug(VLLog::LogFlags::CMPCTBLOCK,
                 "Successfully reconstructed block %s with %lu txn prefilled, %lu txn from mempool (incl at least %lu "
                 "from extra pool) and %lu txn requested\n",
                 hash.ToString(), m_prefilled_count, m_mempool_count, m_extra_count, vtx_missing.size());
        if (vtx_missing.size() <= 4) {
            for (const CTransactionRef& tx : vtx_missing) {
                LogDebug(VLLog::LogFlags::CMPCTBLOCK, "Reconstructed block %s required tx %s\n", hash.ToString(),
                         tx->GetHash().ToString());
            }
        }
    }
    return READ_OK;
}

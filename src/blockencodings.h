#ifndef HALMIRET_BLOCKENCODINGS_H
#define HALMIRET_BLOCKENCODINGS_H

// Compact blocks (BIP 152, witness form): the records sent as "cmpctblock", "getblocktxn" and
// "blocktxn", the short transaction id, and the rebuilding of a block from a compact block, the
// memory pool and a list of extra transactions.
//
// Wire forms, integers little-endian:
//   cmpctblock:  header (80 or 166 bytes) | nonce (8) | CompactSize n | n x 6-byte short id
//                | CompactSize m | m x (CompactSize index, witness-form transaction)
//                Prefilled indexes are differential: the first is absolute, each later one is its
//                position minus the previous position minus 1.
//   getblocktxn: block hash (32) | CompactSize n | n x CompactSize index, differential as above
//   blocktxn:    block hash (32) | CompactSize n | n x witness-form transaction
// Positions are 32-bit (no 16-bit limit). The short-id keys are the first 16 bytes of one
// SHA-256 over the header's wire bytes followed by the nonce; a short id is SipHash-2-4 under
// those keys of the witness hash, cut to 48 bits.
//
// Reading malformed bytes throws the stream failure of util/serialize.h ("differential value
// overflow" for a bad index sequence); nothing here bounds the transaction count while reading:
// InitData does, against the current block-weight limit. A compact block built for relay is
// immutable and may be shared between threads. A PartiallyDownloadedBlock belongs to one thread
// (the message handler, under cs_main), is initialised once and filled once.

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <util/serialize.h>
#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class CTxMemPool;

/** Bytes of a short transaction id on the wire. */
inline constexpr int SHORTTXIDS_LENGTH{6};
/** Short-id table buckets holding more entries than this make reconstruction give up. */
inline constexpr size_t MAX_SHORT_ID_BUCKET_SIZE{12};

/** A transaction sent whole inside a compact block; `m_index` is differential, as on the wire. */
struct PrefilledTx {
    uint32_t m_index{0};
    CTransactionRef m_tx;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << Using<CompactSizeFormatter<true>>(m_index);
        ParamsStream ps{s, TX_WITH_WITNESS};
        ps << m_tx;
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s >> Using<CompactSizeFormatter<true>>(m_index);
        ParamsStream ps{s, TX_WITH_WITNESS};
        ps >> m_tx;
    }
};

/** The payload of "getblocktxn": positions strictly increasing. Writing indexes that do not
 *  increase, or reading ones that pass 2^32 - 1, throws "differential value overflow". */
struct BlockTxnRequest {
    uint256 m_block_hash;
    std::vector<uint32_t> m_indexes;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << m_block_hash;
        WriteCompactSize(s, m_indexes.size());
        uint64_t next{0};
        for (const uint32_t index : m_indexes) {
            if (index < next) ThrowStreamFailure("differential value overflow");
            WriteCompactSize(s, index - next);
            next = uint64_t{index} + 1;
        }
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s >> m_block_hash;
        uint64_t next{0};
        ser_detail::ReadElementsBounded(s, m_indexes, ReadCompactSize(s), [&](Stream& st, uint32_t& index) {
            const uint64_t delta = ReadCompactSize(st);
            // `next` is at most 2^32 and `delta` at most MAX_SIZE, so the sum cannot wrap.
            const uint64_t value = next + delta;
            if (value > 0xFFFFFFFF) ThrowStreamFailure("differential value overflow");
            index = static_cast<uint32_t>(value);
            next = value + 1;
        });
    }
};

/** The payload of "blocktxn": the transactions asked for, in the order of the request. */
struct BlockTransactions {
    uint256 m_block_hash;
    std::vector<CTransactionRef> m_txs;

    BlockTransactions() = default;
    /** An answer to `req` with one empty slot per requested index. */
    explicit BlockTransactions(const BlockTxnRequest& req) : m_block_hash{req.m_block_hash}, m_txs(req.m_indexes.size()) {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << m_block_hash;
        ParamsStream ps{s, TX_WITH_WITNESS};
        ps << m_txs;
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s >> m_block_hash;
        ParamsStream ps{s, TX_WITH_WITNESS};
        ps >> m_txs;
    }
};

/** The result of a reconstruction step. */
enum ReadStatus {
    READ_OK,
    //! The peer's data is inconsistent; the caller punishes it.
    READ_INVALID,
    //! Reconstruction failed without a provable fault (colliding short ids, or a rebuilt block
    //! that does not match its header); the caller fetches the full block.
    READ_FAILED,
};

/** The compact form of a block: header, nonce, the short ids of the transactions not sent and
 *  the prefilled ones. */
class CBlockHeaderAndShortTxIDs
{
    // Derived from the header and the nonce, never on the wire.
    uint64_t m_sip_k0{0};
    uint64_t m_sip_k1{0};

public:
    uint64_t m_nonce{0};
    //! Short ids of the transactions not sent whole, in block order; each below 2^48.
    std::vector<uint64_t> m_short_ids;
    std::vector<PrefilledTx> m_prefilled;
    CBlockHeader m_header;

    /** An empty compact block to read into. */
    CBlockHeaderAndShortTxIDs() = default;
    /** The compact form of `block` (which has at least its coinbase): the coinbase prefilled at
     *  position 0, every later transaction as its short id. */
    CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce);

    /** Sets the keys from the header's wire bytes and the nonce; call after changing either. */
    void ComputeShortIdKeys();
    /** The 48-bit short id of a witness hash. */
    uint64_t ShortIdOf(const uint256& wtxid) const;
    /** The number of transactions of the block. */
    size_t TotalTxCount() const { return m_short_ids.size() + m_prefilled.size(); }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << m_header << m_nonce << Using<VectorFormatter<CustomUintFormatter<SHORTTXIDS_LENGTH>>>(m_short_ids)
          << m_prefilled;
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s >> m_header >> m_nonce >> Using<VectorFormatter<CustomUintFormatter<SHORTTXIDS_LENGTH>>>(m_short_ids) >>
            m_prefilled;
        ComputeShortIdKeys();
    }
};

/** The rebuilding of one block from its compact form. Not copyable; used once: InitData, then
 *  FillBlock. */
class PartiallyDownloadedBlock
{
public:
    /** `pool` (not owned) must outlive the object; null searches no pool. */
    explicit PartiallyDownloadedBlock(CTxMemPool* pool) : m_pool{pool} {}
    PartiallyDownloadedBlock(const PartiallyDownloadedBlock&) = delete;
    PartiallyDownloadedBlock& operator=(const PartiallyDownloadedBlock&) = delete;

    /**
     * Places the prefilled transactions, then matches the short ids against the pool (under its
     * lock) and `extra_txn` (empty entries skipped). READ_INVALID for a null or empty compact
     * block, one with more transactions than the current weight limit / 40, a bad prefilled
     * position or a second call; READ_FAILED for colliding short ids or an overfull bucket. A
     * failed call may leave the object half set; it cannot be initialised again.
     */
    ReadStatus InitData(const CBlockHeaderAndShortTxIDs& cmpctblock, const std::vector<CTransactionRef>& extra_txn);
    /** Whether slot `index` (below the block's transaction count) holds a transaction. */
    bool IsTxAvailable(size_t index) const;
    /**
     * Builds the block into `block`, taking the empty slots in order from `vtx_missing`.
     * READ_INVALID when the object holds no header (never initialised, or already filled) or
     * `vtx_missing` has too few or too many transactions; READ_FAILED when the result does not
     * match the header's merkle root or, with `segwit_active`, its witness commitment. Too few
     * leaves the object as it was; every other outcome consumes it.
     */
    ReadStatus FillBlock(CBlock& block, const std::vector<CTransactionRef>& vtx_missing, bool segwit_active);

    //! The header; null (nBits 0) before InitData and after FillBlock.
    CBlockHeader m_header;

    size_t PrefilledCount() const { return m_prefilled_count; }
    size_t MempoolCount() const { return m_mempool_count; }
    size_t ExtraCount() const { return m_extra_count; }

private:
    std::vector<CTransactionRef> txn_available;
    size_t m_prefilled_count{0};
    //! Slots filled from the pool or the extra transactions.
    size_t m_mempool_count{0};
    //! Of those, the slots filled from the extra transactions.
    size_t m_extra_count{0};
    CTxMemPool* m_pool;
};

/** A header is null while its nBits is 0. */
inline bool IsNullHeader(const CBlockHeader& header) { return header.nBits == 0; }

#endif // HALMIRET_BLOCKENCODINGS_H

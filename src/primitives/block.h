#ifndef HALMIRET_PRIMITIVES_BLOCK_H
#define HALMIRET_PRIMITIVES_BLOCK_H

// Block headers (the classic 80-byte form and the 166-byte version-2 form), blocks, the block
// hash and the block identity.
//
// Header byte form, all integers little-endian (offset: size field):
//     0: 4 WireVersion (bit 31 set = version-2 header)
//     4: 32 hashPrevBlock          36: 32 hashMerkleRoot
//    68: 4 WireTime                72: 4 nBits               76: 4 nNonce
//   -- a classic header ends here; the version-2 extension follows --
//    80: 4 nonce2                  84: 4 nonce3              88: 16 extranonce
//   104: 4 time_offset            108: 4 txcount            112: 1 header_flags
//   113: 1 xor_key_mask_clear_bits 114: 16 xor_key           130: 4 height
//   134: 32 mm_rhs
// The wire order is not the declaration order of the fields. In memory nTime is always the true
// time; on the wire it is WireTime (nTime - time_offset mod 2^32 while header flag bit 2 is set).
// A block is the header, a CompactSize transaction count and the transactions, in the form the
// stream's TransactionSerParams select.
//
// Reading never validates a header; a short stream throws the stream's end-of-data failure and
// a classic header reads back with every extension field zero. Hashing cannot fail and caches
// nothing: GetHash and GetBlockIdentity recompute on every call. Headers and blocks are plain
// values; hashing keeps no shared mutable state and may run on any thread.

#include <primitives/transaction.h>
#include <util/serialize.h>
#include <util/uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

static constexpr size_t BLOCK_HEADER_CLASSIC_SERIALIZED_SIZE = 80;
static constexpr size_t BLOCK_HEADER_V2_SERIALIZED_SIZE = 166;

/** Wire-version bit that marks a version-2 header. */
static constexpr uint32_t BLOCK_HEADER_V2_BIT = 0x80000000;
/** header_flags bit: nTime is written as nTime - time_offset. */
static constexpr uint8_t HEADER_FLAG_TIME_OFFSET = 0x04;
/** header_flags bits 0-1: which of the four input layouts the final BLAKE2b step uses. */
static constexpr uint8_t HEADER_FLAGS_ASIC_PROFILE_MASK = 0x03;

/** The header fields a block-index entry keeps: all of a header but the parent's id and the
 *  height, which an entry derives from its predecessor and its own position. One set of fields,
 *  so an entry, a header and a buffered header copy each other as one slice. */
struct BlockHeaderFields {
    bool header_v2{false};
    /** Bits 0-30 of the version; bit 31 lives in header_v2. */
    int32_t nVersion{0};
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};
    uint32_t nonce2{0};
    uint32_t nonce3{0};
    std::array<unsigned char, 16> extranonce{};
    uint8_t header_flags{0};
    uint32_t time_offset{0};
    uint8_t xor_key_mask_clear_bits{0};
    std::array<unsigned char, 16> xor_key{};
    uint256 mm_rhs;
    uint32_t txcount{0};

    /** The version as written: bits 0-30 of nVersion, with bit 31 set for a version-2 header.
     *  Bit 31 of nVersion itself never reaches the wire, since a reader would take it for the
     *  version-2 mark and expect 86 more bytes. */
    uint32_t WireVersion() const
    {
        return (static_cast<uint32_t>(nVersion) & ~BLOCK_HEADER_V2_BIT) | (header_v2 ? BLOCK_HEADER_V2_BIT : 0);
    }

    friend bool operator==(const BlockHeaderFields&, const BlockHeaderFields&) = default;
};

class CBlockHeader : public BlockHeaderFields
{
public:
    uint256 hashPrevBlock;
    int32_t height{0};

    /** The time as written: nTime - time_offset mod 2^32 while header flag bit 2 is set. */
    uint32_t WireTime() const { return (header_flags & HEADER_FLAG_TIME_OFFSET) ? nTime - time_offset : nTime; }

    /** Writes the byte form to `out`; returns its length (80 or 166). */
    size_t WriteBytes(unsigned char out[BLOCK_HEADER_V2_SERIALIZED_SIZE]) const;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        unsigned char buf[BLOCK_HEADER_V2_SERIALIZED_SIZE];
        const size_t len = WriteBytes(buf);
        s.write(std::as_bytes(std::span{buf, len}));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        unsigned char buf[BLOCK_HEADER_V2_SERIALIZED_SIZE];
        s.read(std::as_writable_bytes(std::span{buf, BLOCK_HEADER_CLASSIC_SERIALIZED_SIZE}));
        const bool v2 = (buf[3] & 0x80) != 0;
        if (v2) {
            s.read(std::as_writable_bytes(std::span{buf + BLOCK_HEADER_CLASSIC_SERIALIZED_SIZE,
                                                    BLOCK_HEADER_V2_SERIALIZED_SIZE - BLOCK_HEADER_CLASSIC_SERIALIZED_SIZE}));
        }
        ReadBytes(buf, v2);
    }

    void SetNull() { *this = CBlockHeader{}; }

    /** The block hash: double SHA-256 of a classic header; for a version-2 header the tagged
     *  SHA-256 chain ending in two BLAKE2b-256 steps, whitened by the XOR mask. */
    uint256 GetHash() const;

    friend bool operator==(const CBlockHeader&, const CBlockHeader&) = default;

private:
    /** Fills every field from the byte form in `buf` (166 bytes when `v2`, else 80). */
    void ReadBytes(const unsigned char* buf, bool v2);
};

/** The identity under which the block index, the store and the peers know a block: GetHash for a
 *  classic header and the blake2b kind; double SHA-256 of the first 80 bytes for the sha256d kind;
 *  double SHA-256 of all 166 bytes for the fp8gym and poseidon2 kinds. The kind is read straight
 *  from nVersion bits 8-9. */
uint256 GetBlockIdentity(const CBlockHeader& header);

/** The byte form of a header: 166 bytes for a version-2 header, 80 for a classic one. */
std::vector<unsigned char> SerializeHeaderV2(const CBlockHeader& header);

/** The intermediate values of a version-2 block hash, for tests that pin which field reaches
 *  which step. Names follow the steps: K key commitment, M mask, P reversed previous hash, Q
 *  previous-hash commitment, H1 header commitment, MM merge-mining hook, A extranonce digest, B
 *  final digest. */
struct HeaderHashSteps {
    uint256 K, M, P, Q, H1, MM, A, B;
};

/** The block hash of a version-2 header together with its intermediate values. */
uint256 ComputeHeaderV2Hash(const CBlockHeader& header, HeaderHashSteps* steps = nullptr);

/** A header with its transactions. */
class CBlock : public CBlockHeader
{
public:
    std::vector<CTransactionRef> vtx;

    // Memory only, never serialized: checks of block validation that already passed.
    mutable bool m_context_free_valid{false};
    mutable bool m_witness_commitment_valid{false};
    mutable bool m_merkle_valid{false};

    CBlock() = default;
    /** A block with this header and no transactions. */
    explicit CBlock(const CBlockHeader& header) : CBlockHeader{header} {}
    /** Takes the header; the transactions and the check marks, which belonged to the old
     *  header, are dropped. */
    CBlock& operator=(const CBlockHeader& header)
    {
        SetNull();
        CBlockHeader::operator=(header);
        return *this;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        CBlockHeader::Serialize(s);
        s << vtx;
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        SetNull();
        CBlockHeader::Unserialize(s);
        std::vector<CMutableTransaction> txs;
        if constexpr (requires { s.UnreadBytes(); }) {
            // The stream holds the block's bytes (a received message, a block file record read
            // whole): each transaction's span of them is kept for hashing its witness form.
            std::vector<std::span<const std::byte>> wire;
            ser_detail::ReadElementsBounded(s, txs, ReadCompactSize(s), [&](Stream& st, CMutableTransaction& tx) {
                const std::span<const std::byte> before = st.UnreadBytes();
                st >> tx;
                wire.push_back(before.first(before.size() - st.UnreadBytes().size()));
            });
            vtx = MakeTransactionRefs(std::move(txs), wire);
        } else {
            s >> txs;
            vtx = MakeTransactionRefs(std::move(txs));
        }
    }

    void SetNull()
    {
        CBlockHeader::SetNull();
        vtx.clear();
        m_context_free_valid = false;
        m_witness_commitment_valid = false;
        m_merkle_valid = false;
    }

    const CBlockHeader& GetBlockHeader() const { return *this; }

    /** The block's summary line, then "  " + each transaction's text + "\n". */
    std::string ToString() const;
};

#endif

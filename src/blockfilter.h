#ifndef HALMIRET_BLOCKFILTER_H
#define HALMIRET_BLOCKFILTER_H

// Compact block filters: the Golomb-coded set of a block's output scripts (GCSFilter), the filter
// of one block with its hash and header (BlockFilter), and the filter types with their names.
//
// "basic" (type 0) is the basic filter of BIP 158, hashed and chained as BIP 157 says. "v0"
// (type 2) is built and coded exactly alike but keeps only witness version-0 programs of 20 or
// 32 bytes.
//
// Encoded filter, the bytes stored and sent: the element count N as CompactSize, then for each
// element value in ascending order the Golomb-Rice code (P remainder bits) of its difference from
// the previous value (the first from 0), packed most significant bit first, the last byte padded
// with zero bits. An empty set is the single byte 0x00.
//
// Filters are immutable values, safe to read from any thread. Failures are exceptions:
// std::invalid_argument for a set too large or a type without parameters, std::ios_base::failure
// for bytes that do not decode, std::out_of_range for a bit count above 64. Callers that take
// bytes from disk or peers construct filters inside their own error handling. The type table is
// read-only; the joined list of names is built once, safely against concurrent first calls.

#include <primitives/block.h>
#include <util/hasher.h>
#include <util/serialize.h>
#include <util/uint256.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

class CBlockUndo;

enum class BlockFilterType : uint8_t {
    BASIC = 0,
    V0 = 2,
    //! The type of a filter that was never given one.
    UNKNOWN = 255,
};

/** The type's name, or the empty text for a value that names no type. */
const std::string& BlockFilterTypeName(BlockFilterType filter_type);

/** Fills `filter_type` and answers true when `name` is exactly the name of a type. */
bool BlockFilterTypeFromName(const std::string& name, BlockFilterType& filter_type);

/** Every type's name in type order, joined by ", ". */
const std::string& ListBlockFilterTypes();

/** One element is one whole script; equal scripts collapse. */
using FilterElementSet = std::unordered_set<std::vector<unsigned char>, VectorSaltedHasher>;

struct GCSParams {
    uint64_t m_siphash_k0{0};
    uint64_t m_siphash_k1{0};
    //! Remainder bits of the Golomb-Rice code.
    uint8_t m_P{0};
    //! Inverse of the false-positive rate.
    uint32_t m_M{1};
};

class GCSFilter
{
public:
    /** The empty filter: N 0, F 0, encoded { 0x00 }. */
    explicit GCSFilter(const GCSParams& params = {});
    /** Adopts `encoded_filter` and reads N from it; unless `skip_decode_check`, decodes every
     *  value and refuses trailing bytes. Throws std::ios_base::failure. */
    GCSFilter(const GCSParams& params, std::vector<unsigned char> encoded_filter, bool skip_decode_check);
    /** Builds and encodes the filter of `elements`. Throws std::invalid_argument above 2^32 - 1
     *  elements. */
    GCSFilter(const GCSParams& params, const FilterElementSet& elements);

    const GCSParams& GetParams() const { return m_params; }
    uint32_t GetN() const { return m_N; }
    const std::vector<unsigned char>& GetEncoded() const { return m_encoded; }

    /** True when at least one element's value occurs in the filter: always for the filter's own
     *  elements, for others only on a value collision. One decoding pass, stopping at the first
     *  hit. Throws std::ios_base::failure for an adopted filter that turns out short. */
    bool MatchAny(const FilterElementSet& elements) const;

    /** The element's value in [0, N * M). */
    uint64_t HashElement(std::span<const unsigned char> element) const;
    /** The values of all elements, ascending (equal values all kept). */
    std::vector<uint64_t> HashElementSet(const FilterElementSet& elements) const;

private:
    GCSParams m_params;
    uint32_t m_N{0};
    uint64_t m_F{0};
    std::vector<unsigned char> m_encoded;

    /** The values of all elements, in no particular order. */
    std::vector<uint64_t> HashValues(const FilterElementSet& elements) const;
    /** The matching walk over ascending `element_hashes`. */
    bool MatchInternal(const uint64_t* element_hashes, size_t size) const;
};

/** The scripts a block's filter covers: every output script that is neither empty nor OP_RETURN,
 *  and every non-empty script the block spends (from its undo data); with `v0_only`, only those
 *  that are witness version-0 programs of 20 or 32 bytes. */
FilterElementSet BlockFilterElements(const CBlock& block, const CBlockUndo& block_undo, bool v0_only);

class BlockFilter
{
public:
    /** Type 255, all-zero block hash, an empty filter with default parameters. */
    BlockFilter() = default;
    /** Builds the filter of `filter_type` for `block`, keyed and named by the block's identity.
     *  Throws std::invalid_argument("unknown filter_type") for a type without parameters. */
    BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo);
    /** Wraps stored or received filter bytes. Throws std::invalid_argument("unknown filter_type")
     *  and, unless `skip_decode_check`, the decoding failures of GCSFilter. */
    BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter,
                bool skip_decode_check);

    BlockFilterType GetFilterType() const { return m_filter_type; }
    const uint256& GetBlockHash() const { return m_block_hash; }
    const GCSFilter& Filter() const { return m_filter; }
    const std::vector<unsigned char>& EncodedFilter() const { return m_filter.GetEncoded(); }

    /** Double SHA-256 of the encoded filter. */
    uint256 FilterHash() const;
    /** Double SHA-256 of the filter hash followed by `prev_header`. */
    uint256 FilterHeader(const uint256& prev_header) const;

    /** The parameters of `filter_type` for `block_hash`; false for a type without any. */
    static bool MakeParams(BlockFilterType filter_type, const uint256& block_hash, GCSParams& params);

    /** The "cfilter" body: type, block hash, encoded filter as a byte vector. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << static_cast<uint8_t>(m_filter_type) << m_block_hash << m_filter.GetEncoded();
    }

private:
    BlockFilterType m_filter_type{BlockFilterType::UNKNOWN};
    uint256 m_block_hash;
    GCSFilter m_filter;
};

#endif

/*
 * Mines runs of linked regtest headers and serialises or cuts them for the tests. Each header
 * takes the identity of the one before it, so a run is built strictly in order and a change to one
 * header changes all that follow. The inputs alone decide the result: the same base, count, kind
 * and salt give the same headers again.
 */
#include <test/util/header_chain.h>

#include <consensus/params.h>
#include <consensus/work/work_kind.h>
#include <kernel/pow.h>
#include <util/endian.h>
#include <util/serialize.h>
#include <util/streams.h>

#include <algorithm>

namespace test {

std::vector<CBlockHeader> MineHeadersAfter(const CBlockIndex& base, const CBlockHeader& prev, size_t count,
                                           const Consensus::Params& params, uint8_t kind, uint32_t salt)
{
    std::vector<CBlockHeader> headers;
    headers.reserve(count);
    uint256 prev_id = GetBlockIdentity(prev);
    int32_t height = prev.height;
    uint32_t time = prev.nTime;
    // Zero means not asked yet; the first pass fills it in and later headers reuse it.
    uint32_t bits{0};
    for (size_t i = 0; i < count; ++i) {
        CBlockHeader h;
        h.nVersion = 0x20000000;
        SetWorkKind(h, kind);
        h.hashPrevBlock = prev_id;
        // Raised before use: after a `prev` at height 10 the first header gets 11.
        h.height = ++height;
        h.nTime = (time += 720);
        h.txcount = 1;
        // The salt fills root bytes 0 to 3 and the height bytes 4 to 7, so two salts already
        // differ in the first header's identity.
        WriteLE32(h.hashMerkleRoot.data(), salt);
        WriteLE32(h.hashMerkleRoot.data() + 4, static_cast<uint32_t>(height));
        // Regtest never retargets: the bits after the base are the bits of the whole chain.
        if (bits == 0) bits = NextBitsForHeader(&base, h, params);
        // Set before the nonce search, which checks the hash against the target these bits encode.
        h.nBits = bits;
        while (!CheckProofOfWork(h, params)) ++h.nNonce;
        // Taken only once the nonce is final, since the identity covers it.
        prev_id = GetBlockIdentity(h);
        headers.push_back(h);
    }
    return headers;
}

std::vector<CBlockHeader> MineHeaders(const CBlockIndex& base, size_t count, const Consensus::Params& params,
                                      uint8_t kind, uint32_t salt)
{
    return MineHeadersAfter(base, base.GetBlockHeader(), count, params, kind, salt);
}

std::vector<unsigned char> HeadersPayload(const std::vector<CBlockHeader>& headers)
{
    std::vector<unsigned char> out;
    VectorWriter w{out, 0};
    WriteCompactSize(w, headers.size());
    for (const CBlockHeader& h : headers) {
        w << h;
        // In a "headers" message a transaction count follows each header, and it is zero.
        WriteCompactSize(w, 0);
    }
    return out;
}

std::vector<CBlockHeader> Slice(const std::vector<CBlockHeader>& v, size_t from, size_t n)
{
    // The end is clamped: with 5 headers, from 3 and n 4, min(5, 7) leaves the two at 3 and 4.
    return {v.begin() + from, v.begin() + std::min(v.size(), from + n)};
}

} // namespace test

/*
 * Converts block headers to and from their byte form and derives two digests from them: the block
 * hash and the identity. WriteBytes and ReadBytes are mirror images working at fixed offsets, and
 * the serializer and every hash over raw header bytes go through WriteBytes. ComputeHeaderV2Hash
 * works from the fields instead, feeding each step's digest into the next and choosing the last
 * layout from the header flags. GetBlockIdentity sits on top and picks a digest by version bits.
 * The tag hashers are the one piece of shared state, built on first use and constant afterwards.
 */
#include <primitives/block.h>

#include <crypto/blake2b.h>
#include <crypto/hash.h>
#include <crypto/sha256.h>
#include <util/check.h>
#include <util/endian.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <cstring>
#include <string_view>

// For a classic header the bytes of `out` from 80 on stay unwritten, so a caller must go by the
// returned length. Offsets here have to change together with those in ReadBytes.
size_t CBlockHeader::WriteBytes(unsigned char out[BLOCK_HEADER_V2_SERIALIZED_SIZE]) const
{
    WriteLE32(out + 0, WireVersion());
    std::memcpy(out + 4, hashPrevBlock.data(), 32);
    std::memcpy(out + 36, hashMerkleRoot.data(), 32);
    // With the offset flag set, nTime 100 and time_offset 300 are written as 4294967096; the
    // reader adds 300, wraps and gets 100 back.
    WriteLE32(out + 68, WireTime());
    WriteLE32(out + 72, nBits);
    WriteLE32(out + 76, nNonce);
    if (!header_v2) return BLOCK_HEADER_CLASSIC_SERIALIZED_SIZE;
    WriteLE32(out + 80, nonce2);
    WriteLE32(out + 84, nonce3);
    std::memcpy(out + 88, extranonce.data(), 16);
    WriteLE32(out + 104, time_offset);
    WriteLE32(out + 108, txcount);
    out[112] = header_flags;
    out[113] = xor_key_mask_clear_bits;
    std::memcpy(out + 114, xor_key.data(), 16);
    WriteLE32(out + 130, static_cast<uint32_t>(height));
    std::memcpy(out + 134, mm_rhs.data(), 32);
    return BLOCK_HEADER_V2_SERIALIZED_SIZE;
}

void CBlockHeader::ReadBytes(const unsigned char* buf, bool v2)
{
    const uint32_t wire_version = ReadLE32(buf + 0);
    header_v2 = v2;
    // Bit 31 is kept in header_v2 alone, so nVersion is never negative after a read.
    nVersion = static_cast<int32_t>(wire_version & ~BLOCK_HEADER_V2_BIT);
    std::memcpy(hashPrevBlock.data(), buf + 4, 32);
    std::memcpy(hashMerkleRoot.data(), buf + 36, 32);
    const uint32_t wire_time = ReadLE32(buf + 68);
    nBits = ReadLE32(buf + 72);
    nNonce = ReadLE32(buf + 76);
    if (!v2) {
        nTime = wire_time;
        // Each extension field is reset because the object may still hold values from an earlier
        // version-2 header, which would break equality with a fresh classic one.
        nonce2 = nonce3 = 0;
        extranonce.fill(0);
        time_offset = 0;
        txcount = 0;
        header_flags = 0;
        xor_key_mask_clear_bits = 0;
        xor_key.fill(0);
        height = 0;
        mm_rhs.SetNull();
        return;
    }
    nonce2 = ReadLE32(buf + 80);
    nonce3 = ReadLE32(buf + 84);
    std::memcpy(extranonce.data(), buf + 88, 16);
    time_offset = ReadLE32(buf + 104);
    txcount = ReadLE32(buf + 108);
    header_flags = buf[112];
    xor_key_mask_clear_bits = buf[113];
    std::memcpy(xor_key.data(), buf + 114, 16);
    height = static_cast<int32_t>(ReadLE32(buf + 130));
    std::memcpy(mm_rhs.data(), buf + 134, 32);
    // Wraps like the writer's subtraction, so every wire time reads back to the time it came from;
    // a wrapped time is then the time rules' business, not the reader's.
    nTime = (header_flags & HEADER_FLAG_TIME_OFFSET) ? wire_time + time_offset : wire_time;
}

namespace {

/** SHA-256 after absorbing SHA-256(tag) twice: one 64-byte block, compressed once per process
 *  instead of once per hash. */
SHA256Hasher TagMidstate(std::string_view tag)
{
    unsigned char tag_hash[SHA256Hasher::OUTPUT_SIZE];
    SHA256Hasher().Write(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Finalize(tag_hash);
    SHA256Hasher hasher;
    hasher.Write(tag_hash, sizeof(tag_hash)).Write(tag_hash, sizeof(tag_hash));
    return hasher;
}

struct HeaderTagMidstates {
    SHA256Hasher xor_key{TagMidstate("Vorlane block hash PoW XOR key")};
    SHA256Hasher xor_mask{TagMidstate("Vorlane block hash PoW XOR mask")};
    SHA256Hasher prev_block{TagMidstate("Vorlane prevblock header, hashed")};
    SHA256Hasher header1{TagMidstate("Vorlane block header 1")};
    SHA256Hasher merge_mining{TagMidstate("Merge-mining hook")};
};

// The function-local static is initialised once even when several threads arrive together; later
// calls just read it.
const HeaderTagMidstates& TagMidstates()
{
    static const HeaderTagMidstates midstates;
    return midstates;
}

template <size_t N>
uint256 TaggedHash(const SHA256Hasher& midstate, const unsigned char (&data)[N])
{
    uint256 out;
    // Works on a copy, since writing into the shared midstate would corrupt every later hash under
    // that tag.
    SHA256Hasher hasher = midstate;
    hasher.Write(data, N).Finalize(out.data());
    return out;
}

// N comes from the array type, so the whole array is hashed and a buffer's declared size is part
// of the hash input. Resizing one changes the result.
template <size_t N>
uint256 Blake2b256(const unsigned char (&data)[N])
{
    uint256 out;
    // The digest is computed inside the Assert expression, so the code relies on that argument
    // being evaluated in every build.
    Assert(blake2b_nokey(out.data(), out.size(), data, N) == 0);
    return out;
}

// Copies n bytes and returns the position just after them, so calls chain. There is no bounds
// check; callers compare the final pointer with the buffer's end.
unsigned char* Put(unsigned char* p, const void* src, size_t n)
{
    std::memcpy(p, src, n);
    return p + n;
}

unsigned char* PutLE32(unsigned char* p, uint32_t v)
{
    WriteLE32(p, v);
    return p + 4;
}

} // namespace

uint256 ComputeHeaderV2Hash(const CBlockHeader& header, HeaderHashSteps* steps)
{
    const HeaderTagMidstates& tags = TagMidstates();

    unsigned char key_data[16];
    std::memcpy(key_data, header.xor_key.data(), 16);
    const uint256 K = TaggedHash(tags.xor_key, key_data);

    uint256 M;
    // K is computed for every key, but M needs a key with a nonzero byte. Without one the
    // clear-bit count masks nothing, though it still enters H1.
    if (std::any_of(header.xor_key.begin(), header.xor_key.end(), [](unsigned char b) { return b != 0; })) {
        M = TaggedHash(tags.xor_mask, key_data);
        // Clearing from the most significant bit keeps the mask off the leading bits that the
        // proof-of-work comparison reads (B is stored reversed below).
        const unsigned c = header.xor_key_mask_clear_bits;
        // With c = 20, bytes 0 and 1 become zero and byte 2 is ANDed with 0x0F, which clears 20
        // leading bits. The count is one byte, so at most 255 bits are cleared and the last bit of
        // M survives.
        std::fill(M.begin(), M.begin() + c / 8, 0);
        if (c / 8 < 32) M.data()[c / 8] &= static_cast<unsigned char>(0xFF >> (c % 8));
    }

    uint256 P;
    std::reverse_copy(header.hashPrevBlock.begin(), header.hashPrevBlock.end(), P.begin());
    unsigned char p_data[32];
    std::memcpy(p_data, P.data(), 32);
    const uint256 Q = TaggedHash(tags.prev_block, p_data);

    // 119 bytes: five 4-byte integers, three 32-byte values and three single bytes. The nonces and
    // extranonce are absent, so changing them leaves H1 and MM as they were.
    unsigned char d1[119];
    {
        unsigned char* p = d1;
        p = PutLE32(p, header.WireVersion());
        p = Put(p, P.data(), 32);
        p = PutLE32(p, static_cast<uint32_t>(header.height));
        p = Put(p, header.hashMerkleRoot.data(), 32);
        // Raising nTime and time_offset by the same amount while the offset flag is set keeps this
        // value, and so H1, unchanged.
        p = PutLE32(p, header.WireTime());
        *p++ = 0;
        p = PutLE32(p, header.nBits);
        p = PutLE32(p, header.txcount);
        *p++ = header.header_flags;
        *p++ = header.xor_key_mask_clear_bits;
        p = Put(p, K.data(), 32);
        Assert(p == d1 + sizeof(d1));
    }
    const uint256 H1 = TaggedHash(tags.header1, d1);

    // The middle 32 bytes, between H1 and mm_rhs, stay zero and are hashed as such.
    unsigned char mm_data[96]{};
    std::memcpy(mm_data, H1.data(), 32);
    std::memcpy(mm_data + 64, header.mm_rhs.data(), 32);
    const uint256 MM = TaggedHash(tags.merge_mining, mm_data);

    // Four zero bytes lead, then MM and the extranonce: 4 + 32 + 16 = 52.
    unsigned char a_data[52]{};
    std::memcpy(a_data + 4, MM.data(), 32);
    std::memcpy(a_data + 36, header.extranonce.data(), 16);
    const uint256 A = Blake2b256(a_data);

    // The four ASIC profiles lay the same values out differently; profile 1 alone puts nonce3
    // before time_offset.
    uint256 B;
    switch (header.header_flags & HEADER_FLAGS_ASIC_PROFILE_MASK) {
    case 0: {
        unsigned char f[80]{};
        // The first six bytes of Q are replaced by zeros. This is the one layout that takes Q; the
        // others reach the previous hash through MM, which this one takes in through A.
        unsigned char* p = Put(f + 6, Q.data() + 6, 26);
        p = PutLE32(p, header.nNonce);
        p = PutLE32(p, header.nonce2);
        p = PutLE32(p, header.time_offset);
        p = PutLE32(p, header.nonce3);
        p = Put(p, A.data(), 32);
        Assert(p == f + sizeof(f));
        B = Blake2b256(f);
        break;
    }
    case 1: {
        // Needs no zero fill, as the writes cover all 80 bytes: 16 + 32 + 32.
        unsigned char f[80];
        unsigned char* p = PutLE32(f, header.nNonce);
        p = PutLE32(p, header.nonce2);
        p = PutLE32(p, header.nonce3);
        p = PutLE32(p, header.time_offset);
        p = Put(p, A.data(), 32);
        p = Put(p, MM.data(), 32);
        Assert(p == f + sizeof(f));
        B = Blake2b256(f);
        break;
    }
    case 2: {
        // 48 zero bytes, then MM, the four integers and A: 48 + 32 + 16 + 32 = 128.
        unsigned char f[128]{};
        unsigned char* p = Put(f + 48, MM.data(), 32);
        p = PutLE32(p, header.nNonce);
        p = PutLE32(p, header.nonce2);
        p = PutLE32(p, header.time_offset);
        p = PutLE32(p, header.nonce3);
        p = Put(p, A.data(), 32);
        Assert(p == f + sizeof(f));
        B = Blake2b256(f);
        break;
    }
    default: {
        // Profile 3, the last value the two-bit mask allows: the same fields as profile 2 behind
        // 80 zero bytes, 160 in all.
        unsigned char f[160]{};
        unsigned char* p = Put(f + 80, MM.data(), 32);
        p = PutLE32(p, header.nNonce);
        p = PutLE32(p, header.nonce2);
        p = PutLE32(p, header.time_offset);
        p = PutLE32(p, header.nonce3);
        p = Put(p, A.data(), 32);
        Assert(p == f + sizeof(f));
        B = Blake2b256(f);
        break;
    }
    }

    // Reversed so that, read as a number least significant byte first, B[0] is the most
    // significant byte.
    uint256 hash;
    for (int i = 0; i < 32; ++i) hash.data()[31 - i] = B.data()[i] ^ M.data()[i];

    if (steps) *steps = HeaderHashSteps{K, M, P, Q, H1, MM, A, B};
    return hash;
}

uint256 CBlockHeader::GetHash() const
{
    if (header_v2) return ComputeHeaderV2Hash(*this);
    unsigned char buf[BLOCK_HEADER_V2_SERIALIZED_SIZE];
    const size_t len = WriteBytes(buf);
    return Hash(std::span{buf, len});
}

uint256 GetBlockIdentity(const CBlockHeader& header)
{
    if (!header.header_v2) return header.GetHash();
    // nVersion 0x100 gives 1 and 0x300 gives 3; values 2 and 3 share the default branch.
    switch ((header.nVersion >> 8) & 3) {
    case 0:
        return header.GetHash();
    case 1: {
        // Only the classic 80 bytes: txcount, height and the other extension fields can change
        // without changing this identity. A block whose extension fields disagree with its
        // contents or its position must therefore be treated as a mutated copy of the block that
        // carries this identity, never as proof that the identity itself is invalid.
        unsigned char buf[BLOCK_HEADER_V2_SERIALIZED_SIZE];
        header.WriteBytes(buf);
        return Hash(std::span{buf, BLOCK_HEADER_CLASSIC_SERIALIZED_SIZE});
    }
    default: {
        unsigned char buf[BLOCK_HEADER_V2_SERIALIZED_SIZE];
        const size_t len = header.WriteBytes(buf);
        return Hash(std::span{buf, len});
    }
    }
}

std::vector<unsigned char> SerializeHeaderV2(const CBlockHeader& header)
{
    unsigned char buf[BLOCK_HEADER_V2_SERIALIZED_SIZE];
    const size_t len = header.WriteBytes(buf);
    return std::vector<unsigned char>(buf, buf + len);
}

// The hash printed is GetHash, which for a version-2 header can differ from GetBlockIdentity. The
// version is the wire form, while nTime is the true time.
std::string CBlock::ToString() const
{
    std::string str = tinyformat::format(
        "CBlock(hash=%s, ver=0x%08x, hashPrevBlock=%s, hashMerkleRoot=%s, nTime=%u, nBits=%08x, nNonce=%u, vtx=%u)\n",
        GetHash().ToString(), WireVersion(), hashPrevBlock.ToString(), hashMerkleRoot.ToString(), nTime, nBits, nNonce,
        vtx.size());
    for (const CTransactionRef& tx : vtx) str += "  " + tx->ToString() + "\n";
    return str;
}

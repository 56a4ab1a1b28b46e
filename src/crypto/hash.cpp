/*
 * Finishes SHA-256 streams in single, double and tagged form, and derives BIP 32 child hashes with
 * HMAC-SHA512.
 */
#include <crypto/hash.h>

#include <crypto/hmac_sha512.h>
#include <util/endian.h>

uint256 HashWriter::GetHash() const
{
    uint256 result;
    // Finalizing works on a copy, so the writer's own state can keep absorbing data.
    SHA256Hasher ctx = m_ctx;
    ctx.Finalize(result.data());
    // Input and output share one buffer, which works because Write absorbs the digest before
    // Finalize overwrites it.
    ctx.Reset().Write(result.data(), result.size()).Finalize(result.data());
    return result;
}

uint256 HashWriter::GetSHA256() const
{
    uint256 result;
    SHA256Hasher ctx = m_ctx;
    ctx.Finalize(result.data());
    return result;
}

uint64_t HashWriter::GetCheapHash() const
{
    return ReadLE64(GetHash().data());
}

HashWriter MakeTaggedHashWriter(std::string_view tag)
{
    unsigned char taghash[SHA256Hasher::OUTPUT_SIZE];
    SHA256Hasher().Write(reinterpret_cast<const unsigned char*>(tag.data()), tag.size()).Finalize(taghash);
    HashWriter writer;
    // Two 32-byte digests fill exactly one 64-byte SHA-256 block.
    writer.write(std::as_bytes(std::span{taghash}));
    writer.write(std::as_bytes(std::span{taghash}));
    return writer;
}

uint256 Sha256Of32Bytes(const uint256& input)
{
    uint256 result;
    SHA256Hasher().Write(input.data(), input.size()).Finalize(result.data());
    return result;
}

void Bip32ChildHash(const uint256& chain_code, uint32_t child, unsigned char header, const unsigned char data[32],
                    unsigned char output[64])
{
    unsigned char num[4];
    WriteBE32(num, child);
    HMACSHA512(chain_code.data(), chain_code.size()).Write(&header, 1).Write(data, 32).Write(num, 4).Finalize(output);
}

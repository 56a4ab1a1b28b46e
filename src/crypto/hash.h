// Hash streams and the composite hashes built on SHA-256.
//
// CHash256 is double SHA-256 (ids, checksums); CHash160 is RIPEMD-160 of SHA-256 (key and script
// ids). HashWriter is a serialization sink that feeds every byte into SHA-256; its results do not
// consume it, so a writer may keep growing after GetHash(), and a copy continues independently
// from the copied midstate (tagged-hash prefixes are built once and copied per use).
// HashVerifier and HashedSourceWriter wrap another stream and hash what passes through; they hold
// a reference to it, which must outlive them.
//
// Nothing here fails except through the wrapped stream (whose exceptions pass unchanged). None of
// these objects is thread-safe; distinct objects may be used on distinct threads.
#ifndef HALMIRET_CRYPTO_HASH_H
#define HALMIRET_CRYPTO_HASH_H

#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <util/check.h>
#include <util/serialize.h>
#include <util/span.h>
#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

/** Double SHA-256: SHA-256 of the 32-byte SHA-256 digest of everything written. */
class CHash256
{
public:
    static constexpr std::size_t OUTPUT_SIZE = SHA256Hasher::OUTPUT_SIZE;

    CHash256& Write(std::span<const unsigned char> input)
    {
        m_sha.Write(input.data(), input.size());
        return *this;
    }
    //! Writes the digest to `output` (exactly OUTPUT_SIZE bytes, a fatal assertion otherwise); the
    //! hasher must be Reset() before further use.
    void Finalize(std::span<unsigned char> output)
    {
        Assert(output.size() == OUTPUT_SIZE);
        unsigned char buf[SHA256Hasher::OUTPUT_SIZE];
        m_sha.Finalize(buf);
        m_sha.Reset().Write(buf, sizeof(buf)).Finalize(output.data());
    }
    CHash256& Reset()
    {
        m_sha.Reset();
        return *this;
    }

private:
    SHA256Hasher m_sha;
};

/** RIPEMD-160 of the SHA-256 digest of everything written. */
class CHash160
{
public:
    static constexpr std::size_t OUTPUT_SIZE = RIPEMD160Hasher::OUTPUT_SIZE;

    CHash160& Write(std::span<const unsigned char> input)
    {
        m_sha.Write(input.data(), input.size());
        return *this;
    }
    //! Writes the digest to `output` (exactly OUTPUT_SIZE bytes, a fatal assertion otherwise); the
    //! hasher must be Reset() before further use.
    void Finalize(std::span<unsigned char> output)
    {
        Assert(output.size() == OUTPUT_SIZE);
        unsigned char buf[SHA256Hasher::OUTPUT_SIZE];
        m_sha.Finalize(buf);
        RIPEMD160Hasher().Write(buf, sizeof(buf)).Finalize(output.data());
    }
    CHash160& Reset()
    {
        m_sha.Reset();
        return *this;
    }

private:
    SHA256Hasher m_sha;
};

/** Double SHA-256 of the bytes of one or two byte containers, concatenated. */
template <typename T>
inline uint256 Hash(const T& in)
{
    uint256 result;
    CHash256().Write(MakeUCharSpan(in)).Finalize(result);
    return result;
}
template <typename T1, typename T2>
inline uint256 Hash(const T1& in1, const T2& in2)
{
    uint256 result;
    CHash256().Write(MakeUCharSpan(in1)).Write(MakeUCharSpan(in2)).Finalize(result);
    return result;
}

/** RIPEMD-160(SHA-256(bytes)) of a byte container. */
template <typename T>
inline uint160 Hash160(const T& in)
{
    uint160 result;
    CHash160().Write(MakeUCharSpan(in)).Finalize(result);
    return result;
}

/** A serialization sink feeding SHA-256. */
class HashWriter
{
public:
    void write(std::span<const std::byte> src) { m_ctx.Write(UCharCast(src.data()), src.size()); }

    //! Double SHA-256 of everything written so far; the writer is unchanged.
    uint256 GetHash() const;
    //! Single SHA-256 of everything written so far (the tagged-hash result); the writer is unchanged.
    uint256 GetSHA256() const;
    //! The first 8 bytes of GetHash() as a little-endian integer.
    uint64_t GetCheapHash() const;
    //! Bytes written so far (including a tagged writer's 64-byte prefix).
    uint64_t Size() const { return m_ctx.Size(); }

    template <typename T>
    HashWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

private:
    SHA256Hasher m_ctx;
};

/** Reads from `Source` and hashes every byte read. Bytes written to it go into the hash only. */
template <typename Source>
class HashVerifier : public HashWriter
{
public:
    explicit HashVerifier(Source& source) : m_source{source} {}

    void read(std::span<std::byte> dst)
    {
        m_source.read(dst);
        this->write(dst);
    }

    template <typename T>
    HashVerifier& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

private:
    Source& m_source;
};

/** Writes to `Source` and hashes every byte written. */
template <typename Source>
class HashedSourceWriter : public HashWriter
{
public:
    explicit HashedSourceWriter(Source& source) : m_source{source} {}

    void write(std::span<const std::byte> src)
    {
        m_source.write(src);
        HashWriter::write(src);
    }

    template <typename T>
    HashedSourceWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

private:
    Source& m_source;
};

/** A writer that has absorbed SHA-256(tag) twice, so that GetSHA256() is the BIP 340 tagged hash
 *  of what is written to it afterwards. */
HashWriter MakeTaggedHashWriter(std::string_view tag);

/** Single SHA-256 of a 32-byte value. */
uint256 Sha256Of32Bytes(const uint256& input);

/** BIP 32 child derivation hash: HMAC-SHA512 keyed with the chain code over
 *  header ‖ data[0..32) ‖ BE32(child). */
void Bip32ChildHash(const uint256& chain_code, uint32_t child, unsigned char header, const unsigned char data[32],
                    unsigned char output[64]);

#endif // HALMIRET_CRYPTO_HASH_H

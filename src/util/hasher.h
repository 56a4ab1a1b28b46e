#ifndef HALMIRET_UTIL_HASHER_H
#define HALMIRET_UTIL_HASHER_H

// Salted hash functors for unordered containers whose keys an attacker chooses (transaction and
// block ids, outpoints, scripts). Each object draws two 64-bit SipHash-2-4 keys from a fresh
// FastRandomContext when it is made, so collisions cannot be precomputed and differ per
// container and per run. Hashing is pure: a functor may be shared between threads once made.
//
// OutPointSaltedHasher has a deterministic form with fixed keys, for tests that need a stable
// iteration order. It is never used for a container of the running node.

#include <crypto/siphash.h>
#include <util/span.h>
#include <util/uint256.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

/** Hashes 256-bit identifiers (SipHash-2-4 of their 32 bytes). */
class IdSaltedHasher
{
public:
    IdSaltedHasher();
    size_t operator()(const uint256& id) const noexcept { return SipHashOfUint256(m_k0, m_k1, id); }

private:
    uint64_t m_k0, m_k1;
};

/**
 * Hashes an outpoint given as (transaction id, output index): SipHash-2-4 of the 32 id bytes
 * followed by the index as 4 little-endian bytes. Any type with members `hash` (uint256) and
 * `n` (uint32_t) is accepted directly, so the hasher needs no transaction types.
 */
class OutPointSaltedHasher
{
public:
    /** Keys of the deterministic form: the first two SHA-512 initial words (fractional parts of
     *  the square roots of 2 and 3), chosen to be visibly arbitrary. */
    static constexpr uint64_t DETERMINISTIC_K0{0x6a09e667f3bcc908};
    static constexpr uint64_t DETERMINISTIC_K1{0xbb67ae8584caa73b};

    explicit OutPointSaltedHasher(bool deterministic = false);

    size_t operator()(const uint256& txid, uint32_t index) const noexcept
    {
        return SipHashOfUint256Extra(m_k0, m_k1, txid, index);
    }
    template <typename OutPoint>
        requires requires(const OutPoint& o) {
            { o.hash } -> std::convertible_to<const uint256&>;
            { o.n } -> std::convertible_to<uint32_t>;
        }
    size_t operator()(const OutPoint& outpoint) const noexcept
    {
        return (*this)(outpoint.hash, outpoint.n);
    }

private:
    uint64_t m_k0, m_k1;
};

/** Hashes byte strings held in a std::vector. */
class VectorSaltedHasher
{
public:
    VectorSaltedHasher();
    size_t operator()(const std::vector<unsigned char>& v) const noexcept
    {
        return CSipHasher(m_k0, m_k1).WriteBytes(v).Finalize();
    }

private:
    uint64_t m_k0, m_k1;
};

/** Hashes any contiguous byte string (scripts, serialized keys). */
class SpanSaltedHasher
{
public:
    SpanSaltedHasher();
    size_t operator()(Span<const unsigned char> bytes) const noexcept
    {
        return CSipHasher(m_k0, m_k1).WriteBytes(bytes).Finalize();
    }
    size_t operator()(Span<const std::byte> bytes) const noexcept { return (*this)(UCharSpanCast(bytes)); }

private:
    uint64_t m_k0, m_k1;
};

#endif

// SipHash-2-4 with a 128-bit key (two 64-bit words), the keyed hash behind the node's hash
// tables (coin cache, mempool and request maps) and BIP 152 short ids.
//
// CSipHasher is a plain value: Finalize() does not end the state, so more data may follow and a
// copy continues independently. Write(uint64) feeds a word as its 8 little-endian bytes and is
// allowed only at an 8-byte boundary of the data fed so far (an assertion; a programming error
// otherwise). SipHashOfUint256 and SipHashOfUint256Extra are unrolled forms of the same hash of a
// 32-byte value and of the 36 bytes value || LE32(extra). Nothing here fails; objects are not
// shared between threads without a lock.
#ifndef HALMIRET_CRYPTO_SIPHASH_H
#define HALMIRET_CRYPTO_SIPHASH_H

#include <util/span.h>

#include <cstddef>
#include <cstdint>

class uint256;

class CSipHasher
{
public:
    CSipHasher(uint64_t k0, uint64_t k1) noexcept;
    //! Feeds the 8 little-endian bytes of data; only at an 8-byte boundary.
    CSipHasher& Write(uint64_t data) noexcept;
    CSipHasher& WriteBytes(Span<const unsigned char> data) noexcept;
    CSipHasher& WriteBytes(Span<const std::byte> data) noexcept { return WriteBytes(UCharSpanCast(data)); }
    //! The hash of everything fed so far; the state is unchanged.
    uint64_t Finalize() const noexcept;

private:
    uint64_t m_v[4];
    uint64_t m_tmp{0};   //!< pending bytes of the current word, little-endian
    uint64_t m_count{0}; //!< bytes fed so far
};

uint64_t SipHashOfUint256(uint64_t k0, uint64_t k1, const uint256& val) noexcept;
uint64_t SipHashOfUint256Extra(uint64_t k0, uint64_t k1, const uint256& val, uint32_t extra) noexcept;

#endif // HALMIRET_CRYPTO_SIPHASH_H

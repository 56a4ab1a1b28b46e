/*
 * Absorbs bytes into the Keccak state as little-endian 64-bit lanes and reads the digest from its
 * first four lanes. Write XORs complete lanes in at m_pos and permutes after every 17; leftover
 * bytes wait in m_buffer across calls, so the way input is split does not change the digest.
 */
#include <crypto/sha3.h>

#include <crypto/keccak.h>
#include <util/check.h>
#include <util/endian.h>

#include <algorithm>
#include <cstring>

SHA3_256& SHA3_256::Write(std::span<const unsigned char> data) noexcept
{
    if (m_bufsize && m_bufsize + data.size() >= sizeof(m_buffer)) {
        const std::size_t take = sizeof(m_buffer) - m_bufsize;
        std::memcpy(m_buffer + m_bufsize, data.data(), take);
        data = data.subspan(take);
        m_state[m_pos++] ^= ReadLE64(m_buffer);
        m_bufsize = 0;
        if (m_pos == RATE_LANES) {
            KeccakF1600(m_state);
            m_pos = 0;
        }
    }
    const unsigned char* p = data.data();
    std::size_t len = data.size();
    // A buffer still occupied here means the input was too short to complete its lane, so the
    // bytes are only appended below.
    if (m_bufsize == 0) {
        while (len >= 8) {
            if (m_pos == 0 && len >= 8 * RATE_LANES) {
                // A whole block straight from the input.
                for (unsigned i = 0; i < RATE_LANES; ++i) m_state[i] ^= ReadLE64(p + 8 * i);
                KeccakF1600(m_state);
                p += 8 * RATE_LANES;
                len -= 8 * RATE_LANES;
                continue;
            }
            m_state[m_pos++] ^= ReadLE64(p);
            p += 8;
            len -= 8;
            if (m_pos == RATE_LANES) {
                KeccakF1600(m_state);
                m_pos = 0;
            }
        }
    }
    if (len) {
        std::memcpy(m_buffer + m_bufsize, p, len);
        m_bufsize += len;
    }
    return *this;
}

SHA3_256& SHA3_256::Finalize(std::span<unsigned char> output) noexcept
{
    Assert(output.size() == OUTPUT_SIZE);
    std::memset(m_buffer + m_bufsize, 0, sizeof(m_buffer) - m_bufsize);
    // At most seven bytes are pending between calls, so this byte fits.
    m_buffer[m_bufsize] ^= 0x06; // the SHA-3 domain bits, then the first bit of pad10*1
    m_state[m_pos] ^= ReadLE64(m_buffer);
    // Closing pad bit, in the last byte of the rate. After 135 message bytes both marks share that
    // byte, giving 0x86, which is why they are XORed in.
    m_state[RATE_LANES - 1] ^= 0x8000000000000000ull;
    KeccakF1600(m_state);
    for (unsigned i = 0; i < 4; ++i) WriteLE64(output.data() + 8 * i, m_state[i]);
    return *this;
}

SHA3_256& SHA3_256::Reset() noexcept
{
    std::fill(std::begin(m_state), std::end(m_state), 0);
    m_bufsize = 0;
    m_pos = 0;
    return *this;
}

#include <wallet/relevance_filter.h>

#include <util/endian.h>
#include <util/random.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace wallet {

namespace {

/** Bits of array per key: with two bits per key in one word this keeps false answers near 0.3 %
 *  at full capacity. */
constexpr size_t BITS_PER_KEY{32};
constexpr size_t MIN_WORDS{256};

} // namespace

TxRelevanceFilter::TxRelevanceFilter() : m_salt{FastRandomContext{}.rand64() | 1} {}

void TxRelevanceFilter::Reset(size_t capacity)
{
    const size_t words = std::max(MIN_WORDS, std::bit_ceil((capacity * BITS_PER_KEY + 63) / 64));
    m_words.assign(words, 0);
    m_shift = 64 - static_cast<unsigned>(std::countr_zero(words));
    m_capacity = words * 64 / BITS_PER_KEY;
    m_count = 0;
}

uint64_t TxRelevanceFilter::Mix(uint64_t key) const
{
    // One multiply-xorshift round: the word index comes from the top bits, the two bit
    // positions from lower ones, so the three are independent enough for a filter.
    uint64_t h = (key ^ m_salt) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    return h * 0xBF58476D1CE4E5B9ULL;
}

void TxRelevanceFilter::Add(uint64_t key)
{
    if (!Built()) return;
    const uint64_t h = Mix(key);
    m_words[h >> m_shift] |= (uint64_t{1} << (h & 63)) | (uint64_t{1} << ((h >> 6) & 63));
    ++m_count;
}

bool TxRelevanceFilter::MayContain(uint64_t key) const
{
    if (!Built()) return true;
    const uint64_t h = Mix(key);
    const uint64_t mask = (uint64_t{1} << (h & 63)) | (uint64_t{1} << ((h >> 6) & 63));
    return (m_words[h >> m_shift] & mask) == mask;
}

uint64_t TxRelevanceFilter::KeyOf(const CScript& script)
{
    // Every byte counts: scripts that share a prefix or a tail (data carriers, numbered test
    // scripts) must not all fall on one key.
    constexpr uint64_t K{0x9E3779B97F4A7C15ULL};
    uint64_t key = script.size();
    const unsigned char* p = script.data();
    size_t n = script.size();
    for (; n >= 8; p += 8, n -= 8) {
        key = (key ^ ReadLE64(p)) * K;
        key ^= key >> 32;
    }
    uint64_t tail{0};
    if (n > 0) std::memcpy(&tail, p, n);
    key = (key ^ tail) * K;
    return key ^ (key >> 32);
}

} // namespace wallet

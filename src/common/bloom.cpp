#include <common/bloom.h>

#include <script/script.h>
#include <script/solver.h>
#include <util/endian.h>
#include <util/murmurhash3.h>
#include <util/random.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

constexpr double LN2SQUARED = 0.4804530139182014246671025263266649717305529515945455;
constexpr double LN2 = 0.6931471805599453094172321214581765680755001343602552;
constexpr uint32_t HASH_SEED_STEP = 0xFBA4C795;

uint32_t BloomHash(uint32_t n, uint32_t tweak, Span<const unsigned char> key)
{
    return MurmurHash3(n * HASH_SEED_STEP + tweak, key);
}

std::array<unsigned char, 36> OutPointKey(const COutPoint& outpoint)
{
    std::array<unsigned char, 36> key;
    std::copy(outpoint.hash.begin(), outpoint.hash.end(), key.begin());
    WriteLE32(key.data() + 32, outpoint.n);
    return key;
}

} // namespace

CBloomFilter::CBloomFilter(uint32_t elements, double fp_rate, uint32_t tweak, uint8_t flags)
    : m_tweak{tweak}, m_flags{flags}
{
    // The double is clamped before conversion: a rate of 0 or a huge count would otherwise make
    // the cast undefined.
    const double bits = std::min(-1.0 / LN2SQUARED * elements * std::log(fp_rate), double(BLOOM_FILTER_MAX_BYTES * 8 + 1));
    const uint64_t bit_count = bits > 0 ? static_cast<uint64_t>(bits) : 0;
    m_data.assign(bit_count > BLOOM_FILTER_MAX_BYTES * 8 ? BLOOM_FILTER_MAX_BYTES : bit_count / 8, 0);
    if (!m_data.empty() && elements > 0) {
        const double funcs = double(m_data.size() * 8 / elements) * LN2;
        m_hash_funcs = std::min<uint32_t>(static_cast<uint32_t>(funcs), BLOOM_FILTER_MAX_HASH_FUNCS);
    }
}

uint64_t CBloomFilter::Position(uint32_t n, Span<const unsigned char> key) const
{
    return uint64_t{BloomHash(n, m_tweak, key)} % (uint64_t{m_data.size()} * 8);
}

void CBloomFilter::insert(Span<const unsigned char> key)
{
    if (m_data.empty()) return;
    for (uint32_t n = 0; n < m_hash_funcs; ++n) {
        const uint64_t pos = Position(n, key);
        m_data[pos >> 3] |= static_cast<unsigned char>(1 << (pos & 7));
    }
}

void CBloomFilter::insert(const COutPoint& outpoint)
{
    insert(OutPointKey(outpoint));
}

bool CBloomFilter::contains(Span<const unsigned char> key) const
{
    if (m_data.empty()) return true;
    for (uint32_t n = 0; n < m_hash_funcs; ++n) {
        const uint64_t pos = Position(n, key);
        if (!(m_data[pos >> 3] & (1 << (pos & 7)))) return false;
    }
    return true;
}

bool CBloomFilter::contains(const COutPoint& outpoint) const
{
    return contains(OutPointKey(outpoint));
}

bool CBloomFilter::IsWithinSizeLimits() const
{
    return m_data.size() <= BLOOM_FILTER_MAX_BYTES && m_hash_funcs <= BLOOM_FILTER_MAX_HASH_FUNCS;
}

bool CBloomFilter::MatchAndUpdate(const CTransaction& tx)
{
    if (m_data.empty()) return true;
    const Txid& txid = tx.GetHash();
    bool found = contains(Span<const unsigned char>(txid.begin(), txid.end()));

    std::vector<unsigned char> data;
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const CScript& spk = tx.vout[i].scriptPubKey;
        CScript::const_iterator pc = spk.begin();
        opcodetype op;
        while (pc < spk.end() && spk.GetOp(pc, op, data)) {
            if (data.empty() || !contains(data)) continue;
            found = true;
            const uint8_t mode = m_flags & BLOOM_UPDATE_MASK;
            if (mode == BLOOM_UPDATE_ALL) {
                insert(COutPoint{txid, i});
            } else if (mode == BLOOM_UPDATE_P2PUBKEY_ONLY) {
                std::vector<std::vector<unsigned char>> solutions;
                const TxoutType type = SolveScriptTemplate(spk, solutions);
                if (type == TxoutType::PUBKEY || type == TxoutType::MULTISIG) insert(COutPoint{txid, i});
            }
            break;
        }
    }
    if (found) return true;

    for (const CTxIn& in : tx.vin) {
        if (contains(in.prevout)) return true;
        const CScript& sig = in.scriptSig;
        CScript::const_iterator pc = sig.begin();
        opcodetype op;
        while (pc < sig.end() && sig.GetOp(pc, op, data)) {
            if (!data.empty() && contains(data)) return true;
        }
    }
    return false;
}

CRollingBloomFilter::CRollingBloomFilter(uint32_t elements, double fp_rate)
{
    const double log_rate = std::log(fp_rate);
    m_hash_funcs = std::max(1, std::min(static_cast<int>(std::round(log_rate / std::log(0.5))), 50));
    m_entries_per_generation = (elements + 1) / 2;
    const uint32_t max_elements = m_entries_per_generation * 3;
    const uint32_t bits = static_cast<uint32_t>(
        std::ceil(-1.0 * m_hash_funcs * max_elements / std::log(1.0 - std::exp(log_rate / m_hash_funcs))));
    m_words = (size_t{bits} + 63) / 64 * 2;
    // Zeroed here already: reset() would clear the filter a second time.
    m_data = std::make_unique<uint64_t[]>(m_words);
    m_tweak = FastRandomContext{}.rand32();
}

namespace {

struct RollingPos {
    size_t pair; // index of the first word of the pair
    int bit;
};

RollingPos Locate(uint32_t h, size_t words)
{
    // Multiply-and-shift maps h uniformly onto [0, words) without a division.
    const size_t index = static_cast<size_t>((uint64_t{h} * words) >> 32);
    return {index & ~size_t{1}, static_cast<int>(h & 63)};
}

} // namespace

void CRollingBloomFilter::insert(Span<const unsigned char> key)
{
    if (m_entries_this_generation == m_entries_per_generation) {
        m_entries_this_generation = 0;
        m_generation = m_generation == 3 ? 1 : m_generation + 1;
        const uint64_t mask1 = (m_generation & 1) ? ~uint64_t{0} : 0;
        const uint64_t mask2 = (m_generation & 2) ? ~uint64_t{0} : 0;
        for (size_t p = 0; p < m_words; p += 2) {
            const uint64_t p1 = m_data[p], p2 = m_data[p + 1];
            const uint64_t keep = (p1 ^ mask1) | (p2 ^ mask2);
            m_data[p] = p1 & keep;
            m_data[p + 1] = p2 & keep;
        }
    }
    ++m_entries_this_generation;
    for (int n = 0; n < m_hash_funcs; ++n) {
        const RollingPos pos = Locate(BloomHash(n, m_tweak, key), m_words);
        const uint64_t bit = uint64_t{1} << pos.bit;
        m_data[pos.pair] = (m_data[pos.pair] & ~bit) | ((m_generation & 1) ? bit : 0);
        m_data[pos.pair + 1] = (m_data[pos.pair + 1] & ~bit) | ((m_generation >> 1) ? bit : 0);
    }
}

bool CRollingBloomFilter::contains(Span<const unsigned char> key) const
{
    for (int n = 0; n < m_hash_funcs; ++n) {
        const RollingPos pos = Locate(BloomHash(n, m_tweak, key), m_words);
        if (!(((m_data[pos.pair] | m_data[pos.pair + 1]) >> pos.bit) & 1)) return false;
    }
    return true;
}

void CRollingBloomFilter::reset()
{
    FastRandomContext rng;
    m_tweak = rng.rand32();
    m_entries_this_generation = 0;
    m_generation = 1;
    std::memset(m_data.get(), 0, m_words * sizeof(uint64_t));
}

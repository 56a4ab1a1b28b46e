#include <script/descriptor_derive.h>

#include <crypto/hash.h>
#include <util/check.h>
#include <util/endian.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t WINDOW_BITS = PublicChildDeriver::WINDOW_BITS;
constexpr size_t FULL_WINDOWS = PublicChildDeriver::FULL_WINDOWS;
constexpr size_t TOP_ENTRIES = PublicChildDeriver::TOP_ENTRIES;
constexpr size_t WINDOW_MASK = (size_t{1} << WINDOW_BITS) - 1;
/** Largest magnitude of a signed digit: digits run from -HALF to HALF - 1. */
constexpr size_t HALF = size_t{1} << (WINDOW_BITS - 1);
/** Points per window of the shared table: m * B for m = 1 .. HALF, then their negations. */
constexpr size_t ROW = 2 * HALF;

/** The generator, compressed. */
constexpr unsigned char GENERATOR[33] = {0x02, 0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0,
                                         0x62, 0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d,
                                         0xce, 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};

/** The group order, big-endian: a tweak at or above it has no child. */
constexpr unsigned char ORDER[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                     0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

struct alignas(64) TablePoint {
    secp256k1_pubkey key;
};

/** Multiples of the generator. Window w has base B = 2^(10 w) * G and holds m * B, then -m * B,
 *  for m = 1 .. 512; the top row holds d * 2^(10 FULL_WINDOWS) * G for d = 1 .. 2^TOP_BITS, from
 *  which each deriver makes its own top table. About 1.6 MiB, built on first use from about
 *  12,800 additions (the negations are cheap). */
struct GeneratorTable {
    std::vector<TablePoint> full;
    std::vector<TablePoint> top;

    GeneratorTable() : full(FULL_WINDOWS * ROW), top(TOP_ENTRIES - 1)
    {
        const secp256k1_context* ctx = secp256k1_context_static;
        secp256k1_pubkey base;
        Assert(secp256k1_ec_pubkey_parse(ctx, &base, GENERATOR, sizeof(GENERATOR)));
        for (size_t w = 0; w < FULL_WINDOWS; ++w) {
            TablePoint* row = &full[w * ROW];
            row[0].key = base;
            for (size_t m = 1; m < HALF; ++m) {
                const secp256k1_pubkey* pair[2] = {&row[m - 1].key, &base};
                Assert(secp256k1_ec_pubkey_combine(ctx, &row[m].key, pair, 2));
            }
            for (size_t m = 0; m < HALF; ++m) {
                row[HALF + m] = row[m];
                Assert(secp256k1_ec_pubkey_negate(ctx, &row[HALF + m].key));
            }
            // The next window's base: HALF B + (HALF - 1) B + B.
            const secp256k1_pubkey* terms[3] = {&row[HALF - 1].key, &row[HALF - 2].key, &base};
            secp256k1_pubkey next;
            Assert(secp256k1_ec_pubkey_combine(ctx, &next, terms, 3));
            base = next;
        }
        top[0].key = base;
        for (size_t d = 1; d < top.size(); ++d) {
            const secp256k1_pubkey* pair[2] = {&top[d - 1].key, &base};
            Assert(secp256k1_ec_pubkey_combine(ctx, &top[d].key, pair, 2));
        }
    }
};

const GeneratorTable& Table()
{
    // Never destroyed: a derivation may still run on another thread while the process exits.
    static const GeneratorTable* const table{new GeneratorTable};
    return *table;
}

/** Window `w` of the tweak, whose 64-bit limbs are given least significant first. */
size_t Digit(const uint64_t limbs[4], size_t w)
{
    const size_t bit = w * WINDOW_BITS;
    const size_t limb = bit / 64, shift = bit % 64;
    uint64_t v = limbs[limb] >> shift;
    if (shift + WINDOW_BITS > 64 && limb + 1 < 4) v |= limbs[limb + 1] << (64 - shift);
    return static_cast<size_t>(v & WINDOW_MASK);
}

} // namespace

PublicChildDeriver::PublicChildDeriver(const CExtPubKey& parent)
    : m_parent(parent), m_child_hash(parent.chaincode.data(), parent.chaincode.size())
{
    std::memset(m_top.data(), 0, sizeof(m_top));
    std::memset(m_fingerprint, 0, sizeof(m_fingerprint));
    if (m_parent.pubkey.size() != CPubKey::COMPRESSED_SIZE) return;
    const secp256k1_context* ctx = secp256k1_context_static;
    if (!secp256k1_ec_pubkey_parse(ctx, &m_top[0].key, m_parent.pubkey.data(), m_parent.pubkey.size())) return;
    m_top_present[0] = true;
    const GeneratorTable& table = Table();
    for (size_t d = 1; d < TOP_ENTRIES; ++d) {
        const secp256k1_pubkey* pair[2] = {&m_top[0].key, &table.top[d - 1].key};
        m_top_present[d] = secp256k1_ec_pubkey_combine(ctx, &m_top[d].key, pair, 2);
    }
    m_child_hash.Write(m_parent.pubkey.data(), m_parent.pubkey.size());
    const CKeyID id = m_parent.pubkey.GetID();
    std::memcpy(m_fingerprint, id.begin(), 4);
    m_valid = true;
}

bool PublicChildDeriver::Derive(uint32_t n_child, CExtPubKey& out) const
{
    Assert(m_valid);
    Assert((n_child >> 31) == 0);
    if (m_parent.nDepth == 255) return false;
    {
        LOCK(m_last_mutex);
        if (m_last && m_last->first == n_child) {
            out = m_last->second;
            return true;
        }
    }
    unsigned char hash[64];
    unsigned char num[4];
    WriteBE32(num, n_child);
    HMACSHA512(m_child_hash).Write(num, sizeof(num)).Finalize(hash);
    if (std::memcmp(hash, ORDER, 32) >= 0) return false;

    const uint64_t limbs[4] = {ReadBE64(hash + 24), ReadBE64(hash + 16), ReadBE64(hash + 8), ReadBE64(hash)};
    const GeneratorTable& table = Table();
    std::array<const secp256k1_pubkey*, FULL_WINDOWS + 1> terms;
    size_t n = 0;
    // Signed digits: a window at or above half its range stands for that value minus the full
    // range, and carries one into the next window.
    size_t carry = 0;
    for (size_t w = 0; w < FULL_WINDOWS; ++w) {
        const size_t v = Digit(limbs, w) + carry;
        carry = v >= HALF;
        const TablePoint* row = &table.full[w * ROW];
        if (!carry) {
            if (v) terms[n++] = &row[v - 1].key;
        } else if (v < ROW) {
            terms[n++] = &row[HALF + (ROW - v) - 1].key;
        }
    }
    // At most 2^TOP_BITS: the tweak is below the group order.
    const size_t top = static_cast<size_t>(limbs[3] >> (64 - TOP_BITS)) + carry;
    if (m_top_present[top]) terms[n++] = &m_top[top].key;
    // The points lie scattered over a table larger than the caches: fetch them all at once
    // rather than one at a time as the sum reaches them.
    for (size_t i = 0; i < n; ++i) __builtin_prefetch(terms[i]);
    secp256k1_pubkey child;
    // The sum is the point at infinity exactly where the tweak addition fails too.
    if (n == 0 || !secp256k1_ec_pubkey_combine(secp256k1_context_static, &child, terms.data(), n)) return false;
    unsigned char ser[CPubKey::COMPRESSED_SIZE];
    size_t len = sizeof(ser);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, ser, &len, &child, SECP256K1_EC_COMPRESSED);

    out = m_parent;
    out.nDepth = static_cast<unsigned char>(m_parent.nDepth + 1);
    std::memcpy(out.vchFingerprint, m_fingerprint, 4);
    out.nChild = n_child;
    std::memcpy(out.chaincode.begin(), hash + 32, 32);
    out.pubkey.Set(std::span<const unsigned char>{ser, len});
    LOCK(m_last_mutex);
    m_last.emplace(n_child, out);
    return true;
}

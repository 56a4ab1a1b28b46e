#include <script/descriptor_derive.h>

#include <crypto/hash.h>
#include <util/check.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr size_t WINDOWS = 32;
constexpr size_t DIGITS = 255;

/** The generator, compressed. */
constexpr unsigned char GENERATOR[33] = {0x02, 0x79, 0xbe, 0x66, 0x7e, 0xf9, 0xdc, 0xbb, 0xac, 0x55, 0xa0,
                                         0x62, 0x95, 0xce, 0x87, 0x0b, 0x07, 0x02, 0x9b, 0xfc, 0xdb, 0x2d,
                                         0xce, 0x28, 0xd9, 0x59, 0xf2, 0x81, 0x5b, 0x16, 0xf8, 0x17, 0x98};

/** The group order, big-endian: a tweak at or above it has no child. */
constexpr unsigned char ORDER[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                     0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

/** Entry (w, d - 1) is d * 256^w * G: one byte of a scalar picks one point per window. 510 KiB,
 *  built on first use from additions alone (about 8,000 of them). */
const std::vector<secp256k1_pubkey>& GeneratorTable()
{
    static const std::vector<secp256k1_pubkey> table = [] {
        const secp256k1_context* ctx = secp256k1_context_static;
        std::vector<secp256k1_pubkey> t(WINDOWS * DIGITS);
        secp256k1_pubkey base;
        Assert(secp256k1_ec_pubkey_parse(ctx, &base, GENERATOR, sizeof(GENERATOR)));
        for (size_t w = 0; w < WINDOWS; ++w) {
            secp256k1_pubkey* row = &t[w * DIGITS];
            row[0] = base;
            for (size_t d = 1; d < DIGITS; ++d) {
                const secp256k1_pubkey* pair[2] = {&row[d - 1], &base};
                Assert(secp256k1_ec_pubkey_combine(ctx, &row[d], pair, 2));
            }
            // The next window's base is 256 times this one's: 255 B + B.
            const secp256k1_pubkey* pair[2] = {&row[DIGITS - 1], &base};
            secp256k1_pubkey next;
            Assert(secp256k1_ec_pubkey_combine(ctx, &next, pair, 2));
            base = next;
        }
        return t;
    }();
    return table;
}

} // namespace

PublicChildDeriver::PublicChildDeriver(const CExtPubKey& parent) : m_parent(parent)
{
    std::memset(&m_point, 0, sizeof(m_point));
    std::memset(m_fingerprint, 0, sizeof(m_fingerprint));
    if (m_parent.pubkey.size() != CPubKey::COMPRESSED_SIZE) return;
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &m_point, m_parent.pubkey.data(), m_parent.pubkey.size())) return;
    const CKeyID id = m_parent.pubkey.GetID();
    std::memcpy(m_fingerprint, id.begin(), 4);
    GeneratorTable();
    m_valid = true;
}

bool PublicChildDeriver::Derive(uint32_t n_child, CExtPubKey& out) const
{
    Assert(m_valid);
    Assert((n_child >> 31) == 0);
    if (m_parent.nDepth == 255) return false;
    unsigned char hash[64];
    Bip32ChildHash(m_parent.chaincode, n_child, m_parent.pubkey[0], m_parent.pubkey.data() + 1, hash);
    if (std::memcmp(hash, ORDER, 32) >= 0) return false;

    const auto& table = GeneratorTable();
    std::array<const secp256k1_pubkey*, WINDOWS + 1> terms;
    size_t n = 0;
    terms[n++] = &m_point;
    for (size_t w = 0; w < WINDOWS; ++w) {
        const unsigned char digit = hash[31 - w];
        if (digit) terms[n++] = &table[w * DIGITS + digit - 1];
    }
    secp256k1_pubkey child;
    // Fails only when the sum is the point at infinity, where the tweak addition fails too.
    if (!secp256k1_ec_pubkey_combine(secp256k1_context_static, &child, terms.data(), n)) return false;
    unsigned char ser[CPubKey::COMPRESSED_SIZE];
    size_t len = sizeof(ser);
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, ser, &len, &child, SECP256K1_EC_COMPRESSED);

    out = m_parent;
    out.nDepth = static_cast<unsigned char>(m_parent.nDepth + 1);
    std::memcpy(out.vchFingerprint, m_fingerprint, 4);
    out.nChild = n_child;
    std::memcpy(out.chaincode.begin(), hash + 32, 32);
    out.pubkey.Set(std::span<const unsigned char>{ser, len});
    return true;
}

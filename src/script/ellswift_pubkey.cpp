#include <script/ellswift_pubkey.h>

#include <crypto/ellswift.h>
#include <util/check.h>

#include <algorithm>

EllSwiftPubKey::EllSwiftPubKey(std::span<const std::byte> ellswift)
{
    Assert(ellswift.size() == SIZE);
    std::copy(ellswift.begin(), ellswift.end(), m_pubkey.begin());
}

CPubKey EllSwiftPubKey::Decode() const
{
    // The maps give x and the parity directly; no curve operation is needed to form the
    // compressed key, and x is a curve point by construction.
    const ellswift::DecodedX d = ellswift::DecodeToX(reinterpret_cast<const unsigned char*>(m_pubkey.data()));
    unsigned char vch_bytes[CPubKey::COMPRESSED_SIZE];
    vch_bytes[0] = d.odd_y ? 0x03 : 0x02;
    d.x.ToBytes(vch_bytes + 1);
    CPubKey result(vch_bytes);
    Assert(result.size() == sizeof(vch_bytes));
    return result;
}

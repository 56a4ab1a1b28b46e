#ifndef HALMIRET_SCRIPT_ELLSWIFT_PUBKEY_H
#define HALMIRET_SCRIPT_ELLSWIFT_PUBKEY_H

// The 64-byte ElligatorSwift encoding of a public key that BIP 324 peers exchange. Any 64 bytes
// form a valid encoding: decoding is total, so a peer cannot make it fail. Plain value.

#include <script/pubkey.h>

#include <array>
#include <cstddef>
#include <span>

class EllSwiftPubKey
{
public:
    static constexpr size_t SIZE = 64;

    EllSwiftPubKey() noexcept = default;
    /** Takes exactly 64 bytes (a fatal assertion otherwise). */
    explicit EllSwiftPubKey(std::span<const std::byte> ellswift);

    /** The 33-byte key encoded here; y has the parity of the encoding's t. */
    CPubKey Decode() const;

    const std::byte* data() const { return m_pubkey.data(); }
    static constexpr size_t size() { return SIZE; }
    auto begin() const { return m_pubkey.cbegin(); }
    auto end() const { return m_pubkey.cend(); }

    friend bool operator==(const EllSwiftPubKey&, const EllSwiftPubKey&) = default;

private:
    std::array<std::byte, SIZE> m_pubkey{};
};

#endif // HALMIRET_SCRIPT_ELLSWIFT_PUBKEY_H

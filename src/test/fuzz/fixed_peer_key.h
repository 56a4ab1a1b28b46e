#ifndef HALMIRET_TEST_FUZZ_FIXED_PEER_KEY_H
#define HALMIRET_TEST_FUZZ_FIXED_PEER_KEY_H

// The keys of the peers that the wire targets run in-process: fixed (every secret byte `FILL`,
// the encoding's entropy zero) so that runs repeat, and made once, as making a key and its
// encoding costs as much as many inputs under the sanitizers.

#include <script/key.h>

#include <array>
#include <cstddef>
#include <cstdint>

template <uint8_t FILL>
const CKey& FixedPeerKey()
{
    static const CKey key = [] {
        std::array<unsigned char, 32> secret{};
        secret.fill(FILL);
        CKey k;
        k.SetSecret(secret, true);
        return k;
    }();
    return key;
}

template <uint8_t FILL>
const EllSwiftPubKey& FixedPeerPubKey()
{
    static const EllSwiftPubKey pubkey = FixedPeerKey<FILL>().EllSwiftCreate(std::array<std::byte, 32>{});
    return pubkey;
}

#endif // HALMIRET_TEST_FUZZ_FIXED_PEER_KEY_H

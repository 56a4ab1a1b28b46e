#include <consensus/mldsa_seed.h>

#include <crypto/blake2b.h>
#include <util/check.h>
#include <util/secure_wipe.h>

#include <cstring>
#include <vector>

namespace {
constexpr char PERSONALISATION[] = "Halmiret/ml-dsa-seed/v1";
constexpr uint64_t INDEX_LIMIT = 0x80000000u;
} // namespace

bool DeriveMlDsaSeed(std::span<const unsigned char> secret, uint8_t kind, uint32_t index,
                     std::span<unsigned char> seed_out)
{
    if (secret.empty() || seed_out.size() != 32) return false;
    constexpr size_t plen = sizeof(PERSONALISATION) - 1;
    std::vector<unsigned char> input(plen + secret.size() + 1 + 4);
    std::memcpy(input.data(), PERSONALISATION, plen);
    std::memcpy(input.data() + plen, secret.data(), secret.size());
    unsigned char* tail = input.data() + plen + secret.size();
    tail[0] = kind;
    tail[1] = index & 0xff;
    tail[2] = (index >> 8) & 0xff;
    tail[3] = (index >> 16) & 0xff;
    tail[4] = (index >> 24) & 0xff;
    const int ret = blake2b_nokey(seed_out.data(), 32, input.data(), input.size());
    SecureWipe(input.data(), input.size());
    return ret == 0;
}

namespace Consensus {
uint32_t MlDsaKdfIndex(uint32_t pos, bool internal)
{
    Assert(pos < 0x80000000u);
    return internal ? (pos | 0x80000000u) : pos;
}

std::optional<uint32_t> TryMlDsaKdfIndex(uint64_t pos, bool internal)
{
    if (pos >= INDEX_LIMIT) return std::nullopt;
    return MlDsaKdfIndex(static_cast<uint32_t>(pos), internal);
}

std::optional<uint32_t> MlDsaPolicyKdfPos(uint64_t position, uint32_t j)
{
    // A position is usable only when its last key (j = 11) stays in range, so that a policy never
    // has some keys derived and others refused. Comparing the position keeps 12·position far from
    // 64-bit overflow.
    if (j >= 12 || position > (INDEX_LIMIT - 12) / 12) return std::nullopt;
    return static_cast<uint32_t>(12 * position + j);
}
} // namespace Consensus

/*
 * Gives the salted hashers their two keys at construction, through one helper except in the
 * fixed-key case. Nothing here changes them later, since a container relies on equal inputs
 * hashing alike.
 */
#include <util/hasher.h>

#include <util/random.h>

#include <tuple>
#include <utility>

namespace {
std::pair<uint64_t, uint64_t> FreshKeys()
{
    FastRandomContext rng;
    const uint64_t k0 = rng.rand64();
    return {k0, rng.rand64()};
}
} // namespace

IdSaltedHasher::IdSaltedHasher() { std::tie(m_k0, m_k1) = FreshKeys(); }

OutPointSaltedHasher::OutPointSaltedHasher(bool deterministic)
{
    if (deterministic) {
        m_k0 = DETERMINISTIC_K0;
        m_k1 = DETERMINISTIC_K1;
    } else {
        std::tie(m_k0, m_k1) = FreshKeys();
    }
}

VectorSaltedHasher::VectorSaltedHasher() { std::tie(m_k0, m_k1) = FreshKeys(); }

SpanSaltedHasher::SpanSaltedHasher() { std::tie(m_k0, m_k1) = FreshKeys(); }

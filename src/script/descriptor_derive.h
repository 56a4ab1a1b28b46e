#ifndef HALMIRET_SCRIPT_DESCRIPTOR_DERIVE_H
#define HALMIRET_SCRIPT_DESCRIPTOR_DERIVE_H

// Public BIP 32 child derivation from one fixed parent, for ranged key expressions that derive
// position after position from the same key (internal to the descriptor module). It gives the
// same children as CExtPubKey::DeriveChild at a fraction of the cost: the parent's fingerprint
// and the keyed HMAC state of its chain code and key are computed once, and the tweak times the
// generator is a sum of precomputed points (one per signed 10-bit window of the tweak, the
// parent's point folded into the table of the top window) with one inversion, instead of a
// general multiplication. Like the library's tweak addition it is not constant-time in the tweak,
// which public derivation needs no more than it did.
//
// The last child derived is kept: expanding a position first from a cache and then, when the
// cache lacks what the position needs beyond its key, with keys derives the same child twice in
// a row. Apart from that kept child (under its own lock) immutable after construction; safe for
// concurrent use from several threads.

#include <crypto/hmac_sha512.h>
#include <script/extpubkey.h>
#include <util/sync.h>

#include <secp256k1.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

class PublicChildDeriver
{
public:
    /** Bits of the tweak that one precomputed point stands for; each window is read as a signed
     *  digit, so the shared table holds the multiples up to half the window and their negations,
     *  and costs half the additions to build. */
    static constexpr size_t WINDOW_BITS = 10;
    /** Windows of the shared table of multiples of the generator; the remaining top bits of the
     *  tweak, plus the carry of the signed digits below, pick a point from the deriver's own
     *  table, which includes the parent's point. */
    static constexpr size_t FULL_WINDOWS = 256 / WINDOW_BITS;
    static constexpr size_t TOP_BITS = 256 - FULL_WINDOWS * WINDOW_BITS;
    static constexpr size_t TOP_ENTRIES = (size_t{1} << TOP_BITS) + 1;

    /** A deriver for `parent`; IsValid() is false when its key does not parse. */
    explicit PublicChildDeriver(const CExtPubKey& parent);

    bool IsValid() const { return m_valid; }
    const CExtPubKey& Parent() const { return m_parent; }

    /** The child `n_child` (below 2^31) into `out`, exactly as m_parent.DeriveChild(out,
     *  n_child) with `out` a copy of the parent would give it; false where that fails. */
    bool Derive(uint32_t n_child, CExtPubKey& out) const;

private:
    /** One cache line per point, so that fetching a point costs one memory access. */
    struct alignas(64) Point {
        secp256k1_pubkey key;
    };

    CExtPubKey m_parent;
    /** The HMAC of the chain code with the parent's key already written: each child adds only
     *  its number. */
    HMACSHA512 m_child_hash;
    /** Entry d is the parent's point plus d * 2^(256 - TOP_BITS) * G; absent where that sum is
     *  the point at infinity (which only a parent built for it can reach). */
    std::array<Point, TOP_ENTRIES> m_top;
    std::array<bool, TOP_ENTRIES> m_top_present{};
    unsigned char m_fingerprint[4];
    bool m_valid{false};
    mutable Mutex m_last_mutex;
    mutable std::optional<std::pair<uint32_t, CExtPubKey>> m_last GUARDED_BY(m_last_mutex);
};

#endif // HALMIRET_SCRIPT_DESCRIPTOR_DERIVE_H

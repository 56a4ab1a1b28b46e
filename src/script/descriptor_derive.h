#ifndef HALMIRET_SCRIPT_DESCRIPTOR_DERIVE_H
#define HALMIRET_SCRIPT_DESCRIPTOR_DERIVE_H

// Public BIP 32 child derivation from one fixed parent, for ranged key expressions that derive
// position after position from the same key (internal to the descriptor module). It gives the
// same children as CExtPubKey::DeriveChild at about a third of the cost: the parent's point and
// fingerprint are computed once, and the tweak times the generator is a sum of precomputed
// points (32 additions and one inversion) instead of a general multiplication. Like the
// library's tweak addition it is not constant-time in the tweak, which public derivation
// needs no more than it did.
//
// Immutable after construction; safe for concurrent use from several threads.

#include <script/extpubkey.h>

#include <secp256k1.h>

#include <cstdint>

class PublicChildDeriver
{
public:
    /** A deriver for `parent`; IsValid() is false when its key does not parse. */
    explicit PublicChildDeriver(const CExtPubKey& parent);

    bool IsValid() const { return m_valid; }
    const CExtPubKey& Parent() const { return m_parent; }

    /** The child `n_child` (below 2^31) into `out`, exactly as m_parent.DeriveChild(out,
     *  n_child) with `out` a copy of the parent would give it; false where that fails. */
    bool Derive(uint32_t n_child, CExtPubKey& out) const;

private:
    CExtPubKey m_parent;
    secp256k1_pubkey m_point;
    unsigned char m_fingerprint[4];
    bool m_valid{false};
};

#endif // HALMIRET_SCRIPT_DESCRIPTOR_DERIVE_H

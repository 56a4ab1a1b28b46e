#ifndef HALMIRET_SCRIPT_KEY_BATCH_H
#define HALMIRET_SCRIPT_KEY_BATCH_H

// Making many new keys at the cost of one elliptic-curve multiplication each.
//
// A new key's public key is computed once from its secret; checking that the pair belongs
// together, and writing the legacy DER private-key form (which embeds the public key), would
// each cost another multiplication if done per key. KeyPairBatch computes the public keys and
// checks all pairs at once: the sum of the public keys it handed out must be the public key of
// the sum of their secrets: one multiplication for the whole batch, on a scalar no single key
// was made from, so a wrong public key shows up unless other wrong ones cancel it exactly.
// PrivKeyForm writes the private-key form around an already computed public key.
//
// A batch keeps the running sum of the secrets in locked memory, wiped when the batch goes; it
// carries no lock. Both need ECC_Start, as every operation with a secret does.

#include <script/key.h>
#include <script/pubkey.h>

#include <secp256k1.h>

#include <cstddef>
#include <vector>

/** The DER private-key form of `key` (as CKey::GetPrivKey) around `pubkey`, which must be the
 *  key's own public key, computed before and checked by the caller, compressed as the key is. */
CPrivKey PrivKeyForm(const CKey& key, const CPubKey& pubkey);

class KeyPairBatch
{
public:
    KeyPairBatch();
    KeyPairBatch(const KeyPairBatch&) = delete;
    KeyPairBatch& operator=(const KeyPairBatch&) = delete;

    /** The public key of a valid `key`, compressed as the key is; remembered for Verify(). */
    CPubKey PubKeyOf(const CKey& key);

    /** True when every public key PubKeyOf handed out belongs to its secret (true for none).
     *  False too in the case, of probability about 2^-256, that the secrets sum to zero. */
    [[nodiscard]] bool Verify();

private:
    /** Points summed with one inversion at a time. */
    static constexpr size_t FOLD_SIZE = 1024;
    void Fold();

    CPrivKey m_secret_sum;
    size_t m_count{0};
    bool m_degenerate{false};
    std::vector<secp256k1_pubkey> m_points;
    secp256k1_pubkey m_point_sum{};
    bool m_have_point_sum{false};
};

#endif // HALMIRET_SCRIPT_KEY_BATCH_H

#ifndef HALMIRET_SCRIPT_MLDSA_MEMO_H
#define HALMIRET_SCRIPT_MLDSA_MEMO_H

// The ML-DSA signer checks that passed during one memory-pool acceptance attempt.
//
// Acceptance runs a transaction's scripts twice over the same precomputed signature hashes: under
// the policy flags, then under the next block's flags. The process-wide signature cache holds no
// ML-DSA results, so without help every ML-DSA signature of the transaction would be verified twice,
// and it is by far the dearest step of such a transaction. A signer check is a pure function of the
// kind, key hash, public key, signature and message; the flags only decide which checks run and
// which message is hashed. So the second run may take the answer of an identical call from the
// first: the memo compares every byte of the call, and a different message, key or key hash simply
// misses. A hit also spares the second run the key hash, which costs a tenth of a verification.
// Only successes are kept; a failure is checked again whenever it is asked.
//
// The key and signature of a call are copies the interpreter made of the input's witness, gone
// when its run ends. A caller may name byte strings that outlive the memo (the witness items of the
// transaction being judged): a passed call whose key and signature it finds there, each as a whole
// item or as the head or tail of one, is remembered by reference to them; anything else is copied.
//
// One memo belongs to one acceptance attempt and one thread, and is dropped with the attempt. Its
// size is bounded by the attempt's own witness bytes.

#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class ModernSigKind;

class MlDsaVerificationMemo
{
public:
    /** A check behind the memo: must answer as kind.VerifyKeyed does. */
    using Check = bool (*)(const void* context, const ModernSigKind& kind, const uint256& key_hash,
                           std::span<const unsigned char> pubkey, std::span<const unsigned char> sig,
                           std::span<const unsigned char> msg);

    /** Whether `pubkey` hashes to `key_hash` and `sig` is its valid signature of `msg` under
     *  `kind`, asking the kind only when no identical call has passed before. `held` are byte
     *  strings that must stay unchanged for the memo's whole life. A `check` given replaces
     *  kind.VerifyKeyed, called with `context`. */
    bool Verify(const ModernSigKind& kind, const uint256& key_hash, std::span<const unsigned char> pubkey,
                std::span<const unsigned char> sig, std::span<const unsigned char> msg,
                std::span<const std::vector<unsigned char>> held = {}, Check check = nullptr,
                const void* context = nullptr);

    /** Number of remembered successes. */
    size_t Size() const { return m_entries.size(); }
    /** Number of remembered successes whose key and signature were copied. */
    size_t CopiedCount() const;

private:
    struct Entry {
        const ModernSigKind* kind;
        uint256 key_hash;
        size_t msg_size;
        size_t pubkey_size;
        size_t sig_size;
        //! Where `held` has the key or the signature; null where `owned` has a copy.
        const unsigned char* held_pubkey;
        const unsigned char* held_sig;
        //! The message, then the key and the signature unless held, in that order.
        std::vector<unsigned char> owned;
    };

    bool Contains(const ModernSigKind& kind, const uint256& key_hash, std::span<const unsigned char> pubkey,
                  std::span<const unsigned char> sig, std::span<const unsigned char> msg) const;

    std::vector<Entry> m_entries;
};

#endif // HALMIRET_SCRIPT_MLDSA_MEMO_H

#ifndef HALMIRET_SCRIPT_MLDSA_MEMO_H
#define HALMIRET_SCRIPT_MLDSA_MEMO_H

// The ML-DSA verifications that passed during one memory-pool acceptance attempt.
//
// Acceptance runs a transaction's scripts twice over the same precomputed signature hashes: under
// the policy flags, then under the next block's flags. The process-wide signature cache holds no
// ML-DSA results, so without help every ML-DSA signature of the transaction would be verified twice,
// and it is by far the dearest step of such a transaction. A verification is a pure function of the
// kind, key hash, public key, signature and message; the flags only decide which checks run and
// which message is hashed. So the second run may take the answer of an identical call from the
// first: the memo compares every byte of the call, and a different message, key or key hash simply
// misses. A hit also spares the second run the key hash, which costs a tenth of a verification.
// Only successes are kept; a failure is checked again whenever it is asked.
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
    /** Whether `pubkey` hashes to `key_hash` and `sig` is its valid signature of `msg` under
     *  `kind`, asking the kind only when no identical call has passed before. */
    bool Verify(const ModernSigKind& kind, const uint256& key_hash, std::span<const unsigned char> pubkey,
                std::span<const unsigned char> sig, std::span<const unsigned char> msg);

    /** Number of remembered successes. */
    size_t Size() const { return m_entries.size(); }

private:
    struct Entry {
        const ModernSigKind* kind;
        uint256 key_hash;
        size_t msg_size;
        size_t pubkey_size;
        //! Message, public key and signature, in that order.
        std::vector<unsigned char> bytes;
    };

    bool Contains(const ModernSigKind& kind, const uint256& key_hash, std::span<const unsigned char> pubkey,
                  std::span<const unsigned char> sig, std::span<const unsigned char> msg) const;

    std::vector<Entry> m_entries;
};

#endif // HALMIRET_SCRIPT_MLDSA_MEMO_H

#ifndef HALMIRET_SCRIPT_MODERNSIG_H
#define HALMIRET_SCRIPT_MODERNSIG_H

// Modern (post-quantum) output scripts and the signature kinds they name.
//
// Two bare script forms commit to 32-byte ML-DSA key hashes:
//   single key (36 bytes):  0x20 <key hash> <version OP_n> <kind OP_n> OP_CHECKMODERNSIG
//   policy (33·n + 5 bytes, at most 401):
//     <k OP_n> (0x20 <key hash>){n, strictly ascending} <n OP_n> <version OP_n> <kind OP_n>
//     OP_CHECKMODERNPOLICY,  with 1 <= k <= n <= 12
// Version 1 kind 1 is ML-DSA-44, version 1 kind 2 is ML-DSA-87. The matchers accept any version and
// kind 1..16 as to shape; only GetModernSigKind knows which pairs exist.
//
// ModernSigKind is the interface through which the interpreter, signing code and the wallet use a
// signature kind without knowing its parameter set. The kind objects are process-lifetime
// immutable singletons: callers hold plain pointers and never own them; every operation is
// reentrant. Matchers read untrusted scripts and report no match for anything malformed; builders
// return nothing for bad k, n or duplicate hashes and assert on a version or kind above 16.

#include <script/mldsa_spend.h>
#include <script/script.h>
#include <util/secure.h>
#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

/** Secret-key bytes: locked memory, wiped on release. */
using MlDsaSecretKeyBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;

class ModernSigKind
{
public:
    virtual ~ModernSigKind() = default;

    virtual size_t PubKeySize() const = 0;
    virtual size_t SignatureSize() const = 0;
    /** Public key followed by signature: the item of a present policy signer. */
    virtual size_t WitnessItemSize() const = 0;
    virtual size_t MaxPolicyKeys() const = 0;
    /** The largest witness or stack item accepted for the kind. */
    virtual size_t MaxWitnessItemSize() const = 0;
    /** Stores the key hash in `out` when it exists (right key size) and says whether it does. */
    virtual bool KeyHash(std::span<const unsigned char> pubkey, uint256& out) const = 0;
    virtual bool Verify(std::span<const unsigned char> pubkey, std::span<const unsigned char> sig,
                        std::span<const unsigned char> msg) const = 0;
    /** Whether `pubkey` hashes to `key_hash` and `sig` is a valid signature of `msg` under it. */
    virtual bool VerifyKeyed(const uint256& key_hash, std::span<const unsigned char> pubkey,
                             std::span<const unsigned char> sig, std::span<const unsigned char> msg) const = 0;
    virtual bool VerifySingle(const uint256& key_hash, const std::vector<std::vector<unsigned char>>& witness,
                              std::span<const unsigned char> msg) const = 0;
    virtual bool VerifyPolicy(uint8_t k, const uint256* key_hashes, size_t n,
                              const std::vector<std::vector<unsigned char>>& items,
                              std::span<const unsigned char> msg) const = 0;
    /** The two witness checks with every signer's check done by `verify(context, ...)`, which
     *  must answer as VerifyKeyed does; the interpreter routes them through its checker this way. */
    virtual bool VerifySingle(const uint256& key_hash, const std::vector<std::vector<unsigned char>>& witness,
                              std::span<const unsigned char> msg, MlDsaVerifier verify, const void* context) const = 0;
    virtual bool VerifyPolicy(uint8_t k, const uint256* key_hashes, size_t n,
                              const std::vector<std::vector<unsigned char>>& items, std::span<const unsigned char> msg,
                              MlDsaVerifier verify, const void* context) const = 0;
    virtual size_t SeedSize() const = 0;
    virtual size_t SecretKeySize() const = 0;
    /** The key pair of a seed; the outputs are written only on success. */
    virtual bool KeyGenFromSeed(std::span<const unsigned char> seed, std::vector<unsigned char>& pubkey_out,
                                MlDsaSecretKeyBytes& secret_out) const = 0;
    /** Deterministic signature of `msg`. On any failure `sig_out` is left empty, so a caller that
     *  ignores the result never ships a half-written or stale signature. */
    virtual bool Sign(std::span<const unsigned char> secret, std::span<const unsigned char> msg,
                      std::vector<unsigned char>& sig_out) const = 0;
    /** KeyGenFromSeed's key pair, for signing: its public key is kept expanded for the
     *  signatures and checks to come (MlDsa44KeyGenForSigning). */
    virtual bool KeyGenForSigning(std::span<const unsigned char> seed, std::vector<unsigned char>& pubkey_out,
                                  MlDsaSecretKeyBytes& secret_out) const = 0;
    /** Sign's signature made with a whole key pair (public key, then secret key), the public key
     *  expanded once for all later signatures and checks by the signer (MlDsa44SignWithPair).
     *  False, with `sig_out` empty, for a wrong size or a public half of another key. */
    virtual bool SignWithKeyPair(std::span<const unsigned char> pair, std::span<const unsigned char> msg,
                                 std::vector<unsigned char>& sig_out) const = 0;
    /** VerifyKeyed's answer for a signer checking what it has signed, taking the key's expansion
     *  kept by SignWithKeyPair (MlDsa44VerifyKeyedAsSigner). */
    virtual bool VerifyKeyedAsSigner(const uint256& key_hash, std::span<const unsigned char> pubkey,
                                     std::span<const unsigned char> sig, std::span<const unsigned char> msg) const = 0;
};

/** The ML-DSA-44 object for (1, 1), the ML-DSA-87 object for (1, 2), null otherwise. */
const ModernSigKind* GetModernSigKind(int version, int kind);

struct MlDsaKeyMatch {
    uint256 key_hash;
    int version{0};
    int kind{0};
    const ModernSigKind* kind_object{nullptr};
};

struct MlDsaPolicyMatch {
    uint8_t k{0};
    std::vector<uint256> key_hashes;
    uint8_t n{0};
    int version{0};
    int kind{0};
    const ModernSigKind* kind_object{nullptr};
};

using ModernScriptMatch = std::optional<std::variant<MlDsaKeyMatch, MlDsaPolicyMatch>>;

std::optional<MlDsaKeyMatch> MatchMlDsaKeyScript(const CScript& script);
std::optional<MlDsaPolicyMatch> MatchMlDsaPolicyScript(const CScript& script);
/** The single-key match if there is one, else the policy match, else nothing. */
ModernScriptMatch MatchModernScript(const CScript& script);
/** Either form, whatever its version and kind. */
bool HasModernScriptShape(const CScript& script);
/** A form naming a known kind (version 1, kind 1 or 2). */
bool IsModernSigScript(const CScript& script);

/** The 36-byte single-key script. */
CScript MlDsaKeyScript(const uint256& key_hash, int version, int kind);
/** The policy script with the hashes sorted; empty unless 1 <= k <= n <= 12 and no duplicates. */
std::optional<CScript> MlDsaPolicyScript(uint8_t k, const uint256* key_hashes, size_t n, int version, int kind);

#endif // HALMIRET_SCRIPT_MODERNSIG_H

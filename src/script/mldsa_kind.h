// The two ML-DSA parameter sets as the script code sees them, one table for both sides: the
// signing and verification code of script/mldsa_spend.cpp, templated over it, and the kind objects
// of script/modernsig.h, which reach those functions through it.
//
// Per set: the key, secret-key and signature sizes (FIPS 204, from mldsa/mldsa.h), the tag the
// key hash is taken under, the kind number scripts name it by, the FIPS 204 functions bound to
// the system's context string (Fips*), and the spend functions of script/mldsa_spend.h.

#ifndef HALMIRET_SCRIPT_MLDSA_KIND_H
#define HALMIRET_SCRIPT_MLDSA_KIND_H

#include <mldsa/expanded.h>
#include <mldsa/mldsa.h>
#include <script/mldsa_spend.h>

#include <cstddef>
#include <cstdint>
#include <span>

// Turns a kind type into compile-time constants and static functions, so one template serves both
// parameter sets. The primary template is only declared, so using a kind without a specialization
// stops the build. The Fips* wrappers bind the same context bytes and length in the plain and the
// expanded-key forms, so both forms sign and verify under one context. Code in
// script/mldsa_spend.cpp builds on the sizes, the tag and these wrappers, and the later members
// lead back to the public functions it defines. VerifySingle and VerifyPolicy are written as
// wrappers because an auto constant cannot take the address of an overloaded name.
template <typename Kind>
struct MlDsaKindTraits;

// The two sets differ only in their number, which names their functions and constants.
#define HALMIRET_MLDSA_KIND_TRAITS(SET, KIND_NUMBER)                                                                 \
    template <>                                                                                                      \
    struct MlDsaKindTraits<Consensus::MlDsa##SET##Kind> {                                                            \
        using Bytes = std::span<const unsigned char>;                                                                \
        using Stack = MlDsaWitnessStack;                                                                             \
                                                                                                                     \
        static constexpr size_t PK = MLDSA##SET##_PUBLICKEY_BYTES;                                                   \
        static constexpr size_t SK = MLDSA##SET##_SECRETKEY_BYTES;                                                   \
        static constexpr size_t SIG = MLDSA##SET##_SIGNATURE_BYTES;                                                  \
        static constexpr char TAG[] = "HLM-MLDSA" #SET "-KEY";                                                       \
        static constexpr int KIND = KIND_NUMBER;                                                                     \
                                                                                                                     \
        using Expanded = MlDsa##SET##ExpandedPublicKey;                                                              \
        static int FipsKeyPair(uint8_t* pk, uint8_t* sk) { return MlDsa##SET##KeyPair(pk, sk); }                     \
        static int FipsKeyPairExpanded(uint8_t* pk, uint8_t* sk, Expanded& key)                                      \
        {                                                                                                            \
            return MlDsa##SET##KeyPairExpanded(pk, sk, key);                                                         \
        }                                                                                                            \
        static int FipsSign(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk)          \
        {                                                                                                            \
            return MlDsa##SET##SignatureCtx(sig, siglen, m, mlen, MLDSA_CONTEXT, sizeof(MLDSA_CONTEXT), sk);         \
        }                                                                                                            \
        static int FipsVerify(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen, const uint8_t* pk)   \
        {                                                                                                            \
            return MlDsa##SET##VerifyCtx(sig, siglen, m, mlen, MLDSA_CONTEXT, sizeof(MLDSA_CONTEXT), pk);            \
        }                                                                                                            \
        static void FipsExpand(Expanded& out, const unsigned char* pk) { MlDsa##SET##ExpandPublicKey(out, pk); }     \
        static int FipsSignExpanded(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen, const uint8_t* sk,  \
                                    const Expanded& key)                                                             \
        {                                                                                                            \
            return MlDsa##SET##SignatureExpandedCtx(sig, siglen, m, mlen, MLDSA_CONTEXT, sizeof(MLDSA_CONTEXT), sk,  \
                                                    key);                                                            \
        }                                                                                                            \
        static int FipsVerifyExpanded(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen,              \
                                      const Expanded& key)                                                           \
        {                                                                                                            \
            return MlDsa##SET##VerifyExpandedCtx(sig, siglen, m, mlen, MLDSA_CONTEXT, sizeof(MLDSA_CONTEXT), key);   \
        }                                                                                                            \
                                                                                                                     \
        static constexpr auto KeyHash = Consensus::ComputeMlDsa##SET##KeyHash;                                       \
        static constexpr auto Verify = MlDsa##SET##Verify;                                                           \
        static constexpr auto VerifyKeyed = MlDsa##SET##VerifyKeyed;                                                 \
        static bool VerifySingle(const uint256& key_hash, const Stack& witness, Bytes msg)                           \
        {                                                                                                            \
            return MlDsa##SET##VerifySingleWitness(key_hash, witness, msg);                                          \
        }                                                                                                            \
        static bool VerifyPolicy(uint8_t k, const uint256* key_hashes, size_t n, const Stack& items, Bytes msg)      \
        {                                                                                                            \
            return MlDsa##SET##VerifyPolicyWitness(k, key_hashes, n, items, msg);                                    \
        }                                                                                                            \
        static bool VerifySingleWith(const uint256& key_hash, const Stack& witness, Bytes msg, MlDsaVerifier verify, \
                                     const void* context)                                                            \
        {                                                                                                            \
            return MlDsa##SET##VerifySingleWitness(key_hash, witness, msg, verify, context);                         \
        }                                                                                                            \
        static bool VerifyPolicyWith(uint8_t k, const uint256* key_hashes, size_t n, const Stack& items, Bytes msg,  \
                                     MlDsaVerifier verify, const void* context)                                      \
        {                                                                                                            \
            return MlDsa##SET##VerifyPolicyWitness(k, key_hashes, n, items, msg, verify, context);                   \
        }                                                                                                            \
        static constexpr auto KeyGen = MlDsa##SET##KeyGenFromSeed;                                                   \
        static constexpr auto Sign = MlDsa##SET##Sign;                                                               \
        static constexpr auto KeyGenForSigning = MlDsa##SET##KeyGenForSigning;                                       \
        static constexpr auto SignWithPair = MlDsa##SET##SignWithPair;                                               \
        static constexpr auto VerifyKeyedAsSigner = MlDsa##SET##VerifyKeyedAsSigner;                                 \
    };

// The set number is pasted into each name and made text for the tag. 44 gives MlDsa44KeyPair,
// MLDSA44_PUBLICKEY_BYTES, the tag HLM-MLDSA44-KEY and KIND 1; 87 gives the same names with 87,
// and KIND 2. Both tags are 15 characters long, which ComputeKeyHash asserts at compile time, so a
// set with a three-digit number would not build there. The tag is part of the hashed bytes and
// KIND is passed on to the policy script builder, so changing either changes the key hashes or
// that builder's input for existing keys.
HALMIRET_MLDSA_KIND_TRAITS(44, 1)
HALMIRET_MLDSA_KIND_TRAITS(87, 2)

#undef HALMIRET_MLDSA_KIND_TRAITS

#endif // HALMIRET_SCRIPT_MLDSA_KIND_H

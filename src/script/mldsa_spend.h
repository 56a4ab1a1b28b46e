#ifndef HALMIRET_SCRIPT_MLDSA_SPEND_H
#define HALMIRET_SCRIPT_MLDSA_SPEND_H

// ML-DSA spending rules: whether an ML-DSA output (single key or k-of-n policy) is validly spent
// by its witness, and the thin layer every other part of the node uses to make and check ML-DSA
// keys and signatures; beside them, the one check of a classic pay-to-witness-public-key-hash
// spend signed under the unified signature hash.
//
// Every signature and verification uses the fixed context "Halmiret". The message of every check
// is the 32-byte unified signature hash of the spending input (hash type 0x21); ML-DSA signatures
// carry no hash-type byte. The 32-byte key hash that scripts commit to is BLAKE2b-256 of
// 0x0F ‖ "HLM-MLDSA44-KEY" (or "HLM-MLDSA87-KEY") ‖ public key.
//
// Witness items come from peers. Every size is checked before any hashing or lattice arithmetic,
// and every check answers false without a reason (the interpreter picks the script error). Pure
// functions of their arguments, safe on any number of threads; key generation sets the calling
// thread's ML-DSA seed source only for the duration of the call. Secret keys passed in are not
// copied except into buffers that are wiped before return.
//
// This lives in script/ rather than consensus/ because the signature checker and the modern
// signature kinds (script/) call it and it needs the script layer's keys and encodings;
// <consensus/mldsa_spend.h> forwards here.

#include <script/pubkey.h>
#include <script/script.h>
#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

using MlDsaWitnessStack = std::vector<std::vector<unsigned char>>;

constexpr size_t MLDSA_SEED_BYTES = 32;
constexpr size_t MLDSA_KEY_HASH_BYTES = 32;
constexpr size_t MLDSA_MAX_POLICY_KEYS = 12;
constexpr size_t MLDSA44_KEYBUF_BYTES = 1312 + 2560;
constexpr size_t MLDSA87_KEYBUF_BYTES = 2592 + 4896;
constexpr size_t MLDSA44_WITNESS_ITEM_BYTES = 1312 + 2420;
constexpr size_t MLDSA87_WITNESS_ITEM_BYTES = 2592 + 4627;

/** The context string of every ML-DSA signature of the system. */
inline constexpr unsigned char MLDSA_CONTEXT[] = {'H', 'a', 'l', 'm', 'i', 'r', 'e', 't'};

namespace Consensus {
/** Tag types naming the two parameter sets. */
struct MlDsa44Kind {};
struct MlDsa87Kind {};

/** The key hash of a public key of exactly the parameter set's size; empty otherwise. */
std::optional<uint256> ComputeMlDsa44KeyHash(std::span<const unsigned char> pubkey);
std::optional<uint256> ComputeMlDsa87KeyHash(std::span<const unsigned char> pubkey);
/** As above for a key the caller knows to have the right size (a fatal assertion otherwise). */
uint256 MlDsa44KeyHash(std::span<const unsigned char> pubkey);
uint256 MlDsa87KeyHash(std::span<const unsigned char> pubkey);
} // namespace Consensus

/** One parsed item of a policy witness. An absent signer has `present` false and nothing else. */
struct MlDsaWitnessSlot {
    uint256 key_hash;
    bool present{false};
    std::vector<unsigned char> pubkey;
    std::vector<unsigned char> signature;
};

/** The slots of a policy witness in witness order. */
struct MlDsaWitnessSlots {
    std::vector<MlDsaWitnessSlot> slots;
    int32_t present_count{0};
    bool valid{false};
};

/** Key pair from exactly 32 seed bytes into `keybuf` (public key, then secret key; at least
 *  3872 / 7488 bytes). A pure function of the seed. On failure the buffer is wiped. */
bool MlDsa44KeyGenFromSeed(std::span<const unsigned char> seed, std::span<unsigned char> keybuf);
bool MlDsa87KeyGenFromSeed(std::span<const unsigned char> seed, std::span<unsigned char> keybuf);

/** Deterministic signature of `msg` with the secret key part of `keybuf` into `sig`, which must be
 *  exactly 2420 / 4627 bytes (else false, nothing signed). */
bool MlDsa44Sign(std::span<const unsigned char> keybuf, std::span<const unsigned char> msg, std::span<unsigned char> sig);
bool MlDsa87Sign(std::span<const unsigned char> keybuf, std::span<const unsigned char> msg, std::span<unsigned char> sig);

/** Whether `sig` is a valid signature of `msg` (any length) under `pubkey`; false for wrong sizes. */
bool MlDsa44Verify(std::span<const unsigned char> pubkey, std::span<const unsigned char> sig, std::span<const unsigned char> msg);
bool MlDsa87Verify(std::span<const unsigned char> pubkey, std::span<const unsigned char> sig, std::span<const unsigned char> msg);
bool MlDsa44VerifySpans(std::span<const unsigned char> pubkey, std::span<const unsigned char> sig, std::span<const unsigned char> msg);
bool MlDsa87VerifySpans(std::span<const unsigned char> pubkey, std::span<const unsigned char> sig, std::span<const unsigned char> msg);

/**
 * The signer's forms, over a whole key pair (public key, then secret key; 3872 / 7488 bytes) and
 * the process's cache of expanded signer keys (script/mldsa_key_cache.h), which keeps the public
 * key's expansion and hash from the first signature on. They give exactly the bytes and answers of
 * MlDsa44Sign / MlDsa44VerifyKeyed and their ML-DSA-87 twins. Validation never uses them.
 *
 * KeyGenForSigning: MlDsa44KeyGenFromSeed's key pair, its public key kept expanded from the
 * matrix the key generation computes anyway.
 * Sign: false, nothing signed, for wrong sizes or a public half that is not the secret key's own.
 * VerifyKeyedAsSigner: the check a signer runs on what it has just signed; a key not in the cache
 * is checked the plain way, and is not added.
 */
bool MlDsa44KeyGenForSigning(std::span<const unsigned char> seed, std::span<unsigned char> keybuf);
bool MlDsa87KeyGenForSigning(std::span<const unsigned char> seed, std::span<unsigned char> keybuf);
bool MlDsa44SignWithPair(std::span<const unsigned char> pair, std::span<const unsigned char> msg,
                         std::span<unsigned char> sig);
bool MlDsa87SignWithPair(std::span<const unsigned char> pair, std::span<const unsigned char> msg,
                         std::span<unsigned char> sig);
bool MlDsa44VerifyKeyedAsSigner(const uint256& key_hash, std::span<const unsigned char> pubkey,
                                std::span<const unsigned char> sig, std::span<const unsigned char> msg);
bool MlDsa87VerifyKeyedAsSigner(const uint256& key_hash, std::span<const unsigned char> pubkey,
                                std::span<const unsigned char> sig, std::span<const unsigned char> msg);
/** Keys the signer cache of each kind keeps (at most 128), and a way to drop them all (tests). */
size_t MlDsa44SignerKeysKept();
size_t MlDsa87SignerKeysKept();
void ForgetMlDsaSignerKeys();

/** ML-DSA verifications (of either kind) run so far on the calling thread; lets tests check that
 *  a verification already made is not repeated. */
uint64_t MlDsaVerificationsOnThisThread();
/** Key hashes (of either kind) computed so far on the calling thread, likewise. */
uint64_t MlDsaKeyHashesOnThisThread();

/** Whether `pubkey` hashes to `key_hash` and `sig` is a valid signature of `msg` under it: the
 *  check of one signer of a witness. The key hash comes first, so a key the script does not commit
 *  to costs no lattice arithmetic. False for wrong sizes. */
bool MlDsa44VerifyKeyed(const uint256& key_hash, std::span<const unsigned char> pubkey,
                        std::span<const unsigned char> sig, std::span<const unsigned char> msg);
bool MlDsa87VerifyKeyed(const uint256& key_hash, std::span<const unsigned char> pubkey,
                        std::span<const unsigned char> sig, std::span<const unsigned char> msg);

/** The check of one signer inside the witness checks, for callers that route it through a memo of
 *  earlier answers; it must answer exactly as MlDsa44VerifyKeyed / MlDsa87VerifyKeyed for the kind. */
using MlDsaVerifier = bool (*)(const void* context, const uint256& key_hash, std::span<const unsigned char> pubkey,
                               std::span<const unsigned char> sig, std::span<const unsigned char> msg);

/** Single-key spend: exactly [public key, signature], the key hashing to `key_hash`. */
bool MlDsa44VerifySingleWitness(const uint256& key_hash, const MlDsaWitnessStack& witness, std::span<const unsigned char> msg);
bool MlDsa87VerifySingleWitness(const uint256& key_hash, const MlDsaWitnessStack& witness, std::span<const unsigned char> msg);
/** As above, with the signer's check done by `verify(context, ...)`. */
bool MlDsa44VerifySingleWitness(const uint256& key_hash, const MlDsaWitnessStack& witness,
                                std::span<const unsigned char> msg, MlDsaVerifier verify, const void* context);
bool MlDsa87VerifySingleWitness(const uint256& key_hash, const MlDsaWitnessStack& witness,
                                std::span<const unsigned char> msg, MlDsaVerifier verify, const void* context);

/** k-of-n policy spend: 1 <= k <= n <= 12, strictly ascending key hashes, exactly n items, and
 *  exactly k of them present, each a valid signature by the key at its own position. */
bool MlDsa44VerifyPolicyWitness(uint8_t k, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& items,
                                std::span<const unsigned char> msg);
bool MlDsa87VerifyPolicyWitness(uint8_t k, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& items,
                                std::span<const unsigned char> msg);
/** As above, with each present signer's check done by `verify(context, ...)`. */
bool MlDsa44VerifyPolicyWitness(uint8_t k, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& items,
                                std::span<const unsigned char> msg, MlDsaVerifier verify, const void* context);
bool MlDsa87VerifyPolicyWitness(uint8_t k, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& items,
                                std::span<const unsigned char> msg, MlDsaVerifier verify, const void* context);

/** The policy script of version 1 and kind 1 / 2; empty for bad k, n or duplicate hashes. */
std::optional<CScript> MlDsa44BuildPolicyScript(uint8_t k, const uint256* key_hashes, size_t n);
std::optional<CScript> MlDsa87BuildPolicyScript(uint8_t k, const uint256* key_hashes, size_t n);

/** Parses a policy witness into slots; valid when every item parsed and there are 1..12 slots. */
MlDsaWitnessSlots ParseMlDsa44WitnessSlots(const MlDsaWitnessStack& witness);
MlDsaWitnessSlots ParseMlDsa87WitnessSlots(const MlDsaWitnessStack& witness);
/** The witness of `slots` in order: an absent slot as an empty item, a present one as its public
 *  key followed by its signature. The inverse of the parse for a valid slot list. */
MlDsaWitnessStack MlDsaWitnessFromSlots(const std::vector<MlDsaWitnessSlot>& slots);

/** Appends one non-empty item as a present slot; false (nothing appended) for a wrong length. */
bool MlDsa44AddWitnessSlot(MlDsaWitnessSlots& slots, std::span<const unsigned char> item);
bool MlDsa87AddWitnessSlot(MlDsaWitnessSlots& slots, std::span<const unsigned char> item);

/** 0: the single-key form; 1: a well-formed slot list; 2: neither. */
int ClassifyMlDsa44Witness(const MlDsaWitnessStack& witness);
int ClassifyMlDsa87Witness(const MlDsaWitnessStack& witness);

/**
 * Merges partial policy witnesses of one input: every stack must parse, every present signature
 * must verify over the 32-byte `msg`, all stacks must have the same number of slots and agree on
 * the key at every position where two are present. Empty on any failure. The result is not checked
 * against a script: whoever spends it still meets the policy check.
 */
std::optional<MlDsaWitnessStack> MergeMlDsa44Witnesses(const std::vector<MlDsaWitnessStack>& stacks,
                                                       std::span<const unsigned char> msg);
std::optional<MlDsaWitnessStack> MergeMlDsa87Witnesses(const std::vector<MlDsaWitnessStack>& stacks,
                                                       std::span<const unsigned char> msg);

/** Shape of a unified P2WPKH witness: [signature of 9..73 bytes ending in 0x21, 33-byte key]. */
bool IsUnifiedP2WPKHWitness(const MlDsaWitnessStack& witness);

/**
 * Unified P2WPKH spend of `program` (the 20-byte key id) with signature hash `sighash` (the
 * unified hash with hash type 0x21, computed by the caller): a compressed valid key hashing to the
 * program, a strictly DER-encoded signature, valid under lax parsing with S normalised. A high-S
 * signature is valid here by consensus.
 */
bool VerifyUnifiedP2WPKHWitness(const CKeyID& program, const MlDsaWitnessStack& witness,
                                std::span<const unsigned char> sighash);

/** The final ECDSA verification of a unified P2WPKH spend, for callers that route it through a
 *  cache; it must answer exactly as CPubKey::VerifySignature. */
using UnifiedEcdsaVerifier = bool (*)(const void* context, std::span<const unsigned char> der, const CPubKey& pubkey,
                                      const uint256& sighash);
/** As above, with the last step done by `verify(context, ...)`. */
bool VerifyUnifiedP2WPKHWitness(const CKeyID& program, const MlDsaWitnessStack& witness,
                                std::span<const unsigned char> sighash, UnifiedEcdsaVerifier verify,
                                const void* context);

#endif // HALMIRET_SCRIPT_MLDSA_SPEND_H

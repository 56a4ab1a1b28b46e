/*
 * Makes ML-DSA keys, signs, and checks the witnesses that spend to ML-DSA key hashes, with each
 * operation written once as a template and exposed per set by thin functions further down. The
 * checks run from cheap to dear: sizes and shape first, then the key hash, then the signature. A
 * signer's path shares a process-wide cache of expanded keys per set, filled by KeyGenForSigning
 * and SignWithPair and read by VerifyKeyedAsSigner. Policy witnesses are split into slots, merged
 * and joined again by a second group of functions. The last functions check the ECDSA witness
 * form, with the signature check handed in by the caller.
 */
#include <script/mldsa_spend.h>

#include <crypto/blake2b.h>
#include <mldsa/expanded.h>
#include <mldsa/mldsa.h>
#include <script/mldsa_key_cache.h>
#include <script/mldsa_kind.h>
#include <script/modernsig.h>
#include <script/sigencoding.h>
#include <util/check.h>
#include <util/secure_wipe.h>

#include <algorithm>
#include <cstring>

namespace {

using Params44 = MlDsaKindTraits<Consensus::MlDsa44Kind>;
using Params87 = MlDsaKindTraits<Consensus::MlDsa87Kind>;

template <typename P>
using SignerKeyCache = MlDsaExpandedKeyCache<typename P::Expanded, P::PK>;

/** The signer's process-wide cache of expanded keys of one kind. Never destroyed: a signer may
 *  still hold an entry while the process exits. */
template <typename P>
SignerKeyCache<P>& SignerKeys()
{
    // Each template instance has its own static, so the two sets have separate caches. The
    // language makes the first call create it exactly once, even when threads race.
    static auto& cache = *new SignerKeyCache<P>;
    return cache;
}

using Bytes = std::span<const unsigned char>;

// Fills `keybuf` with the public key followed directly by the secret key, the layout Sign and
// SignWithPair read. Set 44 needs 1312 + 2560 = 3872 bytes; a longer buffer is accepted and its
// rest left alone. The signer cache is not touched.
template <typename P>
bool KeyGenFromSeed(Bytes seed, std::span<unsigned char> keybuf)
{
    if (seed.size() != MLDSA_SEED_BYTES || keybuf.size() < P::PK + P::SK) return false;
    int ret;
    size_t remaining;
    {
        MlDsaSeedScope scope(seed.data(), seed.size());
        ret = P::FipsKeyPair(keybuf.data(), keybuf.data() + P::PK);
        // Read while the scope is still open, since the count belongs to the seed source the scope
        // set up.
        remaining = MlDsaSeedSourceRemaining();
    }
    // The key pair must come from exactly the 32 seed bytes, or it is not the one the wallet
    // will regenerate later.
    const bool ok = ret == 0 && remaining == 0;
    // A failed run may already have written secret bytes, so the caller gets the buffer back
    // wiped.
    if (!ok) SecureWipe(keybuf.data(), P::PK + P::SK);
    return ok;
}

template <typename P>
bool Sign(Bytes keybuf, Bytes msg, std::span<unsigned char> sig)
{
    // The signing function is given no buffer capacity, so the exact size must be settled here
    // before it writes to `sig`.
    if (sig.size() != P::SIG || keybuf.size() < P::PK + P::SK) return false;
    size_t siglen = 0;
    const int ret = P::FipsSign(sig.data(), &siglen, msg.data(), msg.size(), keybuf.data() + P::PK);
    return ret == 0 && siglen == P::SIG;
}

// Counts signature checks started, whether they pass or fail; calls turned away for a wrong size
// are not counted. Being per thread, it needs no lock and shows a caller only its own work.
thread_local uint64_t t_verifications{0};

template <typename P>
bool Verify(Bytes pubkey, Bytes sig, Bytes msg)
{
    // The public key goes on as a bare pointer without a length, so a short one must be stopped
    // here or it would be read past its end.
    if (sig.size() != P::SIG || pubkey.size() != P::PK) return false;
    ++t_verifications;
    return P::FipsVerify(sig.data(), sig.size(), msg.data(), msg.size(), pubkey.data()) == 0;
}

// Counts key hashes taken on this thread; a key of the wrong size is refused before the count.
thread_local uint64_t t_key_hashes{0};

// BLAKE2b over one length byte, the tag and the key. For set 44 that is 1 + 15 + 1312 = 1328
// bytes, for set 87 it is 1 + 15 + 2592 = 2608. As the tag names the set, the two sets hash
// different prefixes. Empty for a key of the wrong size or a failed hash.
template <typename P>
std::optional<uint256> ComputeKeyHash(Bytes pubkey)
{
    if (pubkey.size() != P::PK) return std::nullopt;
    ++t_key_hashes;
    // Leaves out the terminating zero that sizeof counts in a string literal.
    constexpr size_t TAG_LEN = sizeof(P::TAG) - 1;
    // The tag length is itself hashed as the first byte, so a tag of another length would change
    // each key hash. The assert turns that into a build error.
    static_assert(TAG_LEN == 15);
    unsigned char buf[1 + TAG_LEN + P::PK];
    buf[0] = TAG_LEN;
    std::memcpy(buf + 1, P::TAG, TAG_LEN);
    std::memcpy(buf + 1 + TAG_LEN, pubkey.data(), P::PK);
    uint256 out;
    if (blake2b_nokey(out.data(), out.size(), buf, sizeof(buf)) != 0) return std::nullopt;
    return out;
}

// Both sizes are checked before hashing, so a malformed call costs no hash, and a key that does
// not match `key_hash` costs no signature check.
template <typename P>
bool VerifyKeyed(const uint256& key_hash, Bytes pubkey, Bytes sig, Bytes msg)
{
    if (pubkey.size() != P::PK || sig.size() != P::SIG) return false;
    const auto hash = ComputeKeyHash<P>(pubkey);
    if (!hash || *hash != key_hash) return false;
    return Verify<P>(pubkey, sig, msg);
}

// Writes the same layout as KeyGenFromSeed under the same seed rule, and also keeps the expanded
// public key, so that a following SignWithPair or VerifyKeyedAsSigner can find it instead of
// expanding or hashing again.
template <typename P>
bool KeyGenForSigning(Bytes seed, std::span<unsigned char> keybuf)
{
    if (seed.size() != MLDSA_SEED_BYTES || keybuf.size() < P::PK + P::SK) return false;
    auto made = SignerKeys<P>().MakeEntry();
    int ret;
    size_t remaining;
    {
        MlDsaSeedScope scope(seed.data(), seed.size());
        ret = P::FipsKeyPairExpanded(keybuf.data(), keybuf.data() + P::PK, made->key);
        remaining = MlDsaSeedSourceRemaining();
    }
    const Bytes pubkey{keybuf.data(), P::PK};
    // The hash is taken only after a good key generation that used up the seed. Each failure thus
    // ends as an empty hash and passes through the one wipe below, and the unfinished entry is
    // dropped without entering the cache.
    const auto hash = ret == 0 && remaining == 0 ? ComputeKeyHash<P>(pubkey) : std::nullopt;
    if (!hash) {
        SecureWipe(keybuf.data(), P::PK + P::SK);
        return false;
    }
    // Key bytes and hash must both be set before Keep: VerifyKeyedAsSigner trusts the stored hash
    // instead of hashing the key again.
    std::memcpy(made->pubkey.data(), pubkey.data(), P::PK);
    made->key_hash = *hash;
    SignerKeys<P>().Keep(std::move(made));
    return true;
}

// Signs with the cached expansion of the public key. `pair` must be exactly public key plus secret
// key, 3872 bytes for set 44, where Sign also takes a longer buffer.
template <typename P>
bool SignWithPair(Bytes pair, Bytes msg, std::span<unsigned char> sig)
{
    if (sig.size() != P::SIG || pair.size() != P::PK + P::SK) return false;
    const Bytes pubkey = pair.first(P::PK);
    // Looking up by key bytes first means a cached key costs no hash. Only a miss pays for the
    // hash and hands Get the function that expands the key.
    auto entry = SignerKeys<P>().Find(pubkey);
    if (!entry) {
        const auto hash = ComputeKeyHash<P>(pubkey);
        if (!hash) return false;
        entry = SignerKeys<P>().Get(pubkey, *hash, &P::FipsExpand);
    }
    // Refused when the public half is not the secret key's own: the expansion would be another key's.
    size_t siglen = 0;
    const int ret = P::FipsSignExpanded(sig.data(), &siglen, msg.data(), msg.size(), pair.data() + P::PK, entry->key);
    return ret == 0 && siglen == P::SIG;
}

// Gives the signer a cheaper check of its own signatures: with the key in the cache, neither the
// key hash nor the expansion is computed. A miss falls back to VerifyKeyed and adds nothing to the
// cache.
template <typename P>
bool VerifyKeyedAsSigner(const uint256& key_hash, Bytes pubkey, Bytes sig, Bytes msg)
{
    const auto entry = SignerKeys<P>().Find(pubkey);
    if (!entry) return VerifyKeyed<P>(key_hash, pubkey, sig, msg);
    // The entry's key hash is the hash of these very bytes, taken when it was made.
    if (sig.size() != P::SIG || entry->key_hash != key_hash) return false;
    // This path does not go through Verify, so it has to count itself.
    ++t_verifications;
    return P::FipsVerifyExpanded(sig.data(), sig.size(), msg.data(), msg.size(), entry->key) == 0;
}

/** The signer's check of the plain witness checks: the check itself. */
template <typename P>
bool DirectVerify(const void*, const uint256& key_hash, Bytes pubkey, Bytes sig, Bytes msg)
{
    return VerifyKeyed<P>(key_hash, pubkey, sig, msg);
}

// Expects exactly two items, the key and then the signature: 1312 and 2420 bytes for set 44.
// `verify` is called only with items of these sizes, and it must check the key hash as well as the
// signature, because nothing here compares them.
template <typename P>
bool VerifySingleWitness(const uint256& key_hash, const MlDsaWitnessStack& witness, Bytes msg, MlDsaVerifier verify,
                         const void* context)
{
    if (witness.size() != 2) return false;
    if (witness[0].size() != P::PK || witness[1].size() != P::SIG) return false;
    return verify(context, key_hash, witness[0], witness[1], msg);
}

// Checks a k-of-n witness with one item per key hash, in the order of the hashes. An item is empty
// where that key did not sign, else the key followed by its signature. `key_hashes` must point to
// at least n hashes.
template <typename P>
bool VerifyPolicyWitness(uint8_t k, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& items, Bytes msg,
                         MlDsaVerifier verify, const void* context)
{
    if (n < 1 || n > MLDSA_MAX_POLICY_KEYS || k < 1 || k > n) return false;
    if (items.size() != n) return false;
    // Strictly rising hashes allow one order per set of keys and no duplicates, so one signer
    // cannot fill two places. For n = 3 the pairs (0,1) and (1,2) are compared; for n = 1 there is
    // none.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (!(key_hashes[i] < key_hashes[i + 1])) return false;
    }
    size_t valid = 0;
    for (size_t j = 0; j < n; ++j) {
        const auto& item = items[j];
        if (item.empty()) continue;
        if (item.size() != P::PK + P::SIG) return false;
        const Bytes pubkey{item.data(), P::PK};
        const Bytes sig{item.data() + P::PK, P::SIG};
        // A bad signature fails the whole witness; it is not passed over as if the place were
        // empty.
        if (!verify(context, key_hashes[j], pubkey, sig, msg)) return false;
        ++valid;
    }
    // Exactly k: extra signatures would let a relay strip some and change the wtxid.
    return valid == k;
}

// Splits one key-and-signature item into a slot and appends it, taking the key hash from the key
// itself. The signature is not verified. On failure `slots` stays as it was, and `valid` is left
// to the caller in both cases.
template <typename P>
bool AddWitnessSlot(MlDsaWitnessSlots& slots, Bytes item)
{
    if (item.size() != P::PK + P::SIG) return false;
    const Bytes pubkey{item.data(), P::PK};
    const auto hash = ComputeKeyHash<P>(pubkey);
    if (!hash) return false;
    MlDsaWitnessSlot slot;
    slot.key_hash = *hash;
    slot.present = true;
    slot.pubkey.assign(pubkey.begin(), pubkey.end());
    slot.signature.assign(item.begin() + P::PK, item.end());
    slots.slots.push_back(std::move(slot));
    slots.present_count++;
    return true;
}

// Reads a policy witness into slots by size alone, without checking signatures or any policy. At
// the first malformed item it returns with `valid` false and only the slots read so far, so
// callers must look at `valid` before using them.
template <typename P>
MlDsaWitnessSlots ParseWitnessSlots(const MlDsaWitnessStack& witness)
{
    MlDsaWitnessSlots result;
    for (const auto& item : witness) {
        if (item.empty()) {
            // A default slot holds the place, so slot i still stands for witness item i.
            result.slots.emplace_back();
            continue;
        }
        if (!AddWitnessSlot<P>(result, item)) {
            result.valid = false;
            return result;
        }
    }
    // A witness with no items is invalid, while one whose items are all empty is valid: nobody has
    // signed yet.
    result.valid = !result.slots.empty() && result.slots.size() <= MLDSA_MAX_POLICY_KEYS;
    return result;
}

// Returns 0 for the key-and-signature pair, 1 for a policy witness and 2 for neither, judging by
// sizes. The forms cannot be confused: a policy item is empty or 3732 bytes for set 44, never the
// 1312 of a bare key. Passing the second test also hashes each key present, which shows in the
// hash counter.
template <typename P>
int ClassifyWitness(const MlDsaWitnessStack& witness)
{
    if (witness.size() == 2 && witness[0].size() == P::PK && witness[1].size() == P::SIG) return 0;
    return ParseWitnessSlots<P>(witness).valid ? 1 : 2;
}

// Joins partly signed policy witnesses over one message into one. Slots A, empty, empty and empty,
// empty, C become A, empty, C. One malformed stack or bad signature refuses the whole merge. No
// policy is passed in, so neither k nor the order of the key hashes is checked, and the result can
// hold more signatures than a policy's k.
template <typename P>
std::optional<MlDsaWitnessStack> MergeWitnesses(const std::vector<MlDsaWitnessStack>& stacks, Bytes msg)
{
    if (msg.size() != 32 || stacks.empty()) return std::nullopt;
    std::vector<MlDsaWitnessSlots> parsed;
    parsed.reserve(stacks.size());
    for (const auto& stack : stacks) {
        MlDsaWitnessSlots slots = ParseWitnessSlots<P>(stack);
        if (!slots.valid) return std::nullopt;
        for (const auto& slot : slots.slots) {
            // Verify is enough without a key hash check, because the slot's hash was computed from
            // this same key.
            if (slot.present && !Verify<P>(slot.pubkey, slot.signature, msg)) return std::nullopt;
        }
        parsed.push_back(std::move(slots));
    }
    std::vector<MlDsaWitnessSlot> merged = std::move(parsed[0].slots);
    for (size_t s = 1; s < parsed.size(); ++s) {
        auto& later = parsed[s].slots;
        // Slots are matched by position, so stacks of different length cannot belong together.
        if (later.size() != merged.size()) return std::nullopt;
        for (size_t i = 0; i < merged.size(); ++i) {
            if (merged[i].present && later[i].present) {
                // Two different keys at one place mean the stacks are for different policies. With
                // the same key the earlier signature stays, even if the later one has other bytes.
                if (merged[i].key_hash != later[i].key_hash) return std::nullopt;
            } else if (later[i].present) {
                merged[i] = std::move(later[i]);
            }
        }
    }
    return MlDsaWitnessFromSlots(merged);
}

// The set enters only through P::KIND. `k`, `n` and the hashes are passed on unchecked, so any
// refusal, seen as an empty result, comes from MlDsaPolicyScript.
template <typename P>
std::optional<CScript> BuildPolicyScript(uint8_t k, const uint256* key_hashes, size_t n)
{
    return MlDsaPolicyScript(k, key_hashes, n, 1, P::KIND);
}

} // namespace

namespace Consensus {
std::optional<uint256> ComputeMlDsa44KeyHash(Bytes pubkey) { return ComputeKeyHash<Params44>(pubkey); }
std::optional<uint256> ComputeMlDsa87KeyHash(Bytes pubkey) { return ComputeKeyHash<Params87>(pubkey); }
// For callers that already know the key has the right length: a wrong one fails the Assert here,
// where ComputeMlDsa44KeyHash returns an empty result.
uint256 MlDsa44KeyHash(Bytes pubkey)
{
    const auto hash = ComputeKeyHash<Params44>(pubkey);
    Assert(hash.has_value());
    return *hash;
}
uint256 MlDsa87KeyHash(Bytes pubkey)
{
    const auto hash = ComputeKeyHash<Params87>(pubkey);
    Assert(hash.has_value());
    return *hash;
}
} // namespace Consensus

// From here on each public function picks the parameter set and passes its arguments on; the rules
// are those of the templates above.
bool MlDsa44KeyGenFromSeed(Bytes seed, std::span<unsigned char> keybuf) { return KeyGenFromSeed<Params44>(seed, keybuf); }
bool MlDsa87KeyGenFromSeed(Bytes seed, std::span<unsigned char> keybuf) { return KeyGenFromSeed<Params87>(seed, keybuf); }
bool MlDsa44Sign(Bytes keybuf, Bytes msg, std::span<unsigned char> sig) { return Sign<Params44>(keybuf, msg, sig); }
bool MlDsa87Sign(Bytes keybuf, Bytes msg, std::span<unsigned char> sig) { return Sign<Params87>(keybuf, msg, sig); }
bool MlDsa44Verify(Bytes pubkey, Bytes sig, Bytes msg) { return Verify<Params44>(pubkey, sig, msg); }
bool MlDsa87Verify(Bytes pubkey, Bytes sig, Bytes msg) { return Verify<Params87>(pubkey, sig, msg); }
bool MlDsa44VerifySpans(Bytes pubkey, Bytes sig, Bytes msg) { return MlDsa44Verify(pubkey, sig, msg); }
bool MlDsa87VerifySpans(Bytes pubkey, Bytes sig, Bytes msg) { return MlDsa87Verify(pubkey, sig, msg); }

bool MlDsa44KeyGenForSigning(Bytes seed, std::span<unsigned char> keybuf)
{
    return KeyGenForSigning<Params44>(seed, keybuf);
}
bool MlDsa87KeyGenForSigning(Bytes seed, std::span<unsigned char> keybuf)
{
    return KeyGenForSigning<Params87>(seed, keybuf);
}
bool MlDsa44SignWithPair(Bytes pair, Bytes msg, std::span<unsigned char> sig) { return SignWithPair<Params44>(pair, msg, sig); }
bool MlDsa87SignWithPair(Bytes pair, Bytes msg, std::span<unsigned char> sig) { return SignWithPair<Params87>(pair, msg, sig); }
bool MlDsa44VerifyKeyedAsSigner(const uint256& key_hash, Bytes pubkey, Bytes sig, Bytes msg)
{
    return VerifyKeyedAsSigner<Params44>(key_hash, pubkey, sig, msg);
}
bool MlDsa87VerifyKeyedAsSigner(const uint256& key_hash, Bytes pubkey, Bytes sig, Bytes msg)
{
    return VerifyKeyedAsSigner<Params87>(key_hash, pubkey, sig, msg);
}
// Reports how many expanded keys the cache holds now. The first call for a set creates its cache,
// which is then empty.
size_t MlDsa44SignerKeysKept() { return SignerKeys<Params44>().Size(); }
size_t MlDsa87SignerKeysKept() { return SignerKeys<Params87>().Size(); }
// Empties the caches of both sets. Signing still works afterwards: SignWithPair expands the key
// again on its next call, and VerifyKeyedAsSigner takes the full check until then.
void ForgetMlDsaSignerKeys()
{
    SignerKeys<Params44>().Clear();
    SignerKeys<Params87>().Clear();
}

bool MlDsa44VerifyKeyed(const uint256& key_hash, Bytes pubkey, Bytes sig, Bytes msg)
{
    return VerifyKeyed<Params44>(key_hash, pubkey, sig, msg);
}
bool MlDsa87VerifyKeyed(const uint256& key_hash, Bytes pubkey, Bytes sig, Bytes msg)
{
    return VerifyKeyed<Params87>(key_hash, pubkey, sig, msg);
}

// The counters only go up and nothing here resets them, so a caller measures a piece of work by
// the difference of two readings taken on the same thread.
uint64_t MlDsaVerificationsOnThisThread() { return t_verifications; }
uint64_t MlDsaKeyHashesOnThisThread() { return t_key_hashes; }

// Without a verifier the witness is checked by VerifyKeyed through DirectVerify, which ignores its
// null context.
bool MlDsa44VerifySingleWitness(const uint256& key_hash, const MlDsaWitnessStack& witness, Bytes msg)
{
    return VerifySingleWitness<Params44>(key_hash, witness, msg, DirectVerify<Params44>, nullptr);
}
bool MlDsa87VerifySingleWitness(const uint256& key_hash, const MlDsaWitnessStack& witness, Bytes msg)
{
    return VerifySingleWitness<Params87>(key_hash, witness, msg, DirectVerify<Params87>, nullptr);
}
// The given verifier replaces the key hash and signature check, for example to answer from a memo.
// The number and sizes of the items are still checked before it is called.
bool MlDsa44VerifySingleWitness(const uint256& key_hash, const MlDsaWitnessStack& witness, Bytes msg,
                                MlDsaVerifier verify, const void* context)
{
    return VerifySingleWitness<Params44>(key_hash, witness, msg, verify, context);
}
bool MlDsa87VerifySingleWitness(const uint256& key_hash, const MlDsaWitnessStack& witness, Bytes msg,
                                MlDsaVerifier verify, const void* context)
{
    return VerifySingleWitness<Params87>(key_hash, witness, msg, verify, context);
}
bool MlDsa44VerifyPolicyWitness(uint8_t k, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& items, Bytes msg)
{
    return VerifyPolicyWitness<Params44>(k, key_hashes, n, items, msg, DirectVerify<Params44>, nullptr);
}
bool MlDsa87VerifyPolicyWitness(uint8_t k, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& items, Bytes msg)
{
    return VerifyPolicyWitness<Params87>(k, key_hashes, n, items, msg, DirectVerify<Params87>, nullptr);
}
// Here `verify` is called once per filled item, in slot order, up to the first refusal. The bounds
// on k and n, the order of the hashes and the exact count stay with this code.
bool MlDsa44VerifyPolicyWitness(uint8_t k, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& items, Bytes msg,
                                MlDsaVerifier verify, const void* context)
{
    return VerifyPolicyWitness<Params44>(k, key_hashes, n, items, msg, verify, context);
}
bool MlDsa87VerifyPolicyWitness(uint8_t k, const uint256* key_hashes, size_t n, const MlDsaWitnessStack& items, Bytes msg,
                                MlDsaVerifier verify, const void* context)
{
    return VerifyPolicyWitness<Params87>(k, key_hashes, n, items, msg, verify, context);
}
std::optional<CScript> MlDsa44BuildPolicyScript(uint8_t k, const uint256* key_hashes, size_t n)
{
    return BuildPolicyScript<Params44>(k, key_hashes, n);
}
std::optional<CScript> MlDsa87BuildPolicyScript(uint8_t k, const uint256* key_hashes, size_t n)
{
    return BuildPolicyScript<Params87>(k, key_hashes, n);
}
MlDsaWitnessSlots ParseMlDsa44WitnessSlots(const MlDsaWitnessStack& witness) { return ParseWitnessSlots<Params44>(witness); }
MlDsaWitnessSlots ParseMlDsa87WitnessSlots(const MlDsaWitnessStack& witness) { return ParseWitnessSlots<Params87>(witness); }
// The reverse of parsing: a present slot becomes key followed by signature, an absent one an empty
// item, so positions survive a round trip. The slot's key hash is not written, since parsing
// derives it again from the key.
MlDsaWitnessStack MlDsaWitnessFromSlots(const std::vector<MlDsaWitnessSlot>& slots)
{
    MlDsaWitnessStack result;
    result.reserve(slots.size());
    for (const MlDsaWitnessSlot& slot : slots) {
        std::vector<unsigned char> item;
        if (slot.present) {
            item.reserve(slot.pubkey.size() + slot.signature.size());
            item.insert(item.end(), slot.pubkey.begin(), slot.pubkey.end());
            item.insert(item.end(), slot.signature.begin(), slot.signature.end());
        }
        result.push_back(std::move(item));
    }
    return result;
}
bool MlDsa44AddWitnessSlot(MlDsaWitnessSlots& slots, Bytes item) { return AddWitnessSlot<Params44>(slots, item); }
bool MlDsa87AddWitnessSlot(MlDsaWitnessSlots& slots, Bytes item) { return AddWitnessSlot<Params87>(slots, item); }
int ClassifyMlDsa44Witness(const MlDsaWitnessStack& witness) { return ClassifyWitness<Params44>(witness); }
int ClassifyMlDsa87Witness(const MlDsaWitnessStack& witness) { return ClassifyWitness<Params87>(witness); }
std::optional<MlDsaWitnessStack> MergeMlDsa44Witnesses(const std::vector<MlDsaWitnessStack>& stacks, Bytes msg)
{
    return MergeWitnesses<Params44>(stacks, msg);
}
std::optional<MlDsaWitnessStack> MergeMlDsa87Witnesses(const std::vector<MlDsaWitnessStack>& stacks, Bytes msg)
{
    return MergeWitnesses<Params87>(stacks, msg);
}

// Tests the shape only: a signature item, then a compressed public key. The 9 to 73 bytes are a
// DER signature of 8 to 72 plus the hash type byte at the end. The size tests must stay ahead of
// back(), which is undefined on an empty vector.
bool IsUnifiedP2WPKHWitness(const MlDsaWitnessStack& witness)
{
    return witness.size() == 2 && witness[1].size() == CPubKey::COMPRESSED_SIZE && witness[0].size() >= 9 &&
           witness[0].size() <= 73 && witness[0].back() == 0x21;
}

// Checks a key-hash spend in rising order of cost: shape, key form, key hash, signature encoding,
// and last the verifier, which may be a cached one. The message hash comes from the caller; the
// hash type byte is checked here but not used to compute it.
bool VerifyUnifiedP2WPKHWitness(const CKeyID& program, const MlDsaWitnessStack& witness, Bytes sighash,
                                UnifiedEcdsaVerifier verify, const void* context)
{
    // The 32-byte test guards the uint256 built from `sighash` at the end, which needs exactly
    // that many bytes.
    if (!IsUnifiedP2WPKHWitness(witness) || sighash.size() != 32) return false;
    const CPubKey pubkey(witness[1]);
    // The curve-point test is left to the verification, which fails for a key the library does not
    // parse: the answer is the same, and a cached verification then costs no curve arithmetic.
    if (!pubkey.IsValid() || !pubkey.IsCompressed()) return false;
    // Ties the key to the output being spent; without it any valid key and signature would do.
    if (pubkey.GetID() != program) return false;
    // Strict DER and a defined hash type, but no low-S rule: consensus accepts both halves.
    if (!CheckSigEncoding(witness[0], SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_UNIFIED_SIGHASH,
                          nullptr)) {
        return false;
    }
    // Drops the hash type byte, which is not part of the DER signature: an item of 71 bytes leaves
    // 70. The shape test has already ruled out an empty item.
    const Bytes der{witness[0].data(), witness[0].size() - 1};
    return verify(context, der, pubkey, uint256(sighash));
}

// Uses the key's own signature check as the verifier. The lambda captures nothing, so it can
// convert to a plain function pointer, and it ignores the null context.
bool VerifyUnifiedP2WPKHWitness(const CKeyID& program, const MlDsaWitnessStack& witness, Bytes sighash)
{
    return VerifyUnifiedP2WPKHWitness(
        program, witness, sighash,
        [](const void*, Bytes der, const CPubKey& pubkey, const uint256& hash) { return pubkey.VerifySignature(hash, der); },
        nullptr);
}

/*
 * Runs the ML-DSA spending functions on deterministic keys and checks both what they accept and
 * what they refuse: key hashes, single and policy witnesses, slot parsing and merging, the cache
 * of expanded signer keys, and seed derivation. Make44 and Make87 turn a one-byte tag into a
 * Signer, and Signers44 keeps twelve of them in ascending key hash order, which the policy check
 * demands. Policy tests place the signers' items by position and hand the stack to a verifier. The
 * signer-key tests count entries in a cache that outlives a single test, so they empty it before
 * they start and again when done.
 */
#include <consensus/mldsa_seed.h>
#include <consensus/mldsa_spend.h>

#include <mldsa/mldsa.h>
#include <test/util/secp256k1_signer.h>
#include <test/util/source_paths.h>
#include <util/check.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** One ML-DSA-44 or -87 key pair from a seed, its key hash and a signature over MSG. */
struct Signer {
    // Public key first, secret key behind it; the makers copy the prefix into pubkey, and the
    // foreign-halves test overwrites just that prefix.
    Bytes keybuf;
    Bytes pubkey;
    uint256 key_hash;
    Bytes sig;
    // One filled position of a policy witness: public key, then signature, with no separator or
    // length. For ML-DSA-44 that is 1312 + 2420 = 3732 bytes, so a verifier can split it by size
    // alone.
    Bytes Item() const
    {
        Bytes item = pubkey;
        item.insert(item.end(), sig.begin(), sig.end());
        return item;
    }
};

// 32 bytes long because the functions under test take a hash-sized message; the merge, for one,
// refuses 31 bytes.
const Bytes MSG(32, 0x5c);

// The tag fills all 32 seed bytes, so equal tags give equal keys and signatures. Tests that need
// distinct keys must pick distinct tags.
Signer Make44(unsigned char tag)
{
    Signer s;
    s.keybuf.resize(MLDSA44_KEYBUF_BYTES);
    const Bytes seed(32, tag);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a Signer.
    EXPECT_TRUE(MlDsa44KeyGenFromSeed(seed, s.keybuf));
    s.pubkey.assign(s.keybuf.begin(), s.keybuf.begin() + MLDSA44_PUBLICKEY_BYTES);
    // The hash comes back as an optional that is empty for a wrong key length. The dereference
    // relies on pubkey having been cut to the exact size just above.
    s.key_hash = *Consensus::ComputeMlDsa44KeyHash(s.pubkey);
    s.sig.resize(MLDSA44_SIGNATURE_BYTES);
    EXPECT_TRUE(MlDsa44Sign(s.keybuf, MSG, s.sig));
    return s;
}

// Same steps as Make44 with the larger parameter set; a tag shared between the two gives them the
// same seed but unrelated key sizes.
Signer Make87(unsigned char tag)
{
    Signer s;
    s.keybuf.resize(MLDSA87_KEYBUF_BYTES);
    const Bytes seed(32, tag);
    EXPECT_TRUE(MlDsa87KeyGenFromSeed(seed, s.keybuf));
    s.pubkey.assign(s.keybuf.begin(), s.keybuf.begin() + MLDSA87_PUBLICKEY_BYTES);
    s.key_hash = *Consensus::ComputeMlDsa87KeyHash(s.pubkey);
    s.sig.resize(MLDSA87_SIGNATURE_BYTES);
    EXPECT_TRUE(MlDsa87Sign(s.keybuf, MSG, s.sig));
    return s;
}

/** Twelve ML-DSA-44 signers sorted by key hash, built once for the whole file. */
const std::vector<Signer>& Signers44()
{
    // Built on first use and then shared, since key generation and signing twelve times would
    // otherwise be repeated by each test.
    static const std::vector<Signer> signers = [] {
        std::vector<Signer> v;
        for (unsigned char i = 1; i <= 12; ++i) v.push_back(Make44(i));
        // Policy verification refuses hashes that are not strictly ascending. Sorting here lets
        // any leading run of signers serve as a valid policy; the price is that index i no longer
        // tells which tag made the key.
        std::sort(v.begin(), v.end(), [](const Signer& a, const Signer& b) { return a.key_hash < b.key_hash; });
        return v;
    }();
    return signers;
}

// Takes the first n hashes, still ascending because Signers44 is sorted. n must not exceed
// signers.size(), as the index is unchecked.
std::vector<uint256> HashesOf(const std::vector<Signer>& signers, size_t n)
{
    std::vector<uint256> out;
    for (size_t i = 0; i < n; ++i) out.push_back(signers[i].key_hash);
    return out;
}

// Each line of the vector file starts with its kind. A "keyhash" line goes seed to key pair to
// hash of the public key, a "seed" line goes secret, kind and index to derived seed; both results
// are compared as hex.
TEST(MlDsaSpend, KeyHashesAndSeedsMatchIndependentHashes)
{
    std::ifstream file(HALMIRET_TEST_DATA_DIR "/script/mldsa_hash_vectors.txt");
    ASSERT_TRUE(file.is_open());
    std::string line;
    int keyhashes = 0, seeds = 0;
    while (std::getline(file, line)) {
        std::stringstream ls(line);
        std::string kind;
        ls >> kind;
        if (kind == "keyhash") {
            std::string set, seed_hex, expected;
            ls >> set >> seed_hex >> expected;
            const auto seed = ParseHex(seed_hex);
            // Sized for the larger set and used for both, so the ML-DSA-44 branch also shows that
            // a buffer longer than needed is accepted. The hash below then covers just the public
            // key prefix.
            Bytes keybuf(MLDSA87_KEYBUF_BYTES);
            std::optional<uint256> hash;
            if (set == "44") {
                ASSERT_TRUE(MlDsa44KeyGenFromSeed(seed, keybuf));
                hash = Consensus::ComputeMlDsa44KeyHash(std::span{keybuf.data(), MLDSA44_PUBLICKEY_BYTES});
            } else {
                ASSERT_TRUE(MlDsa87KeyGenFromSeed(seed, keybuf));
                hash = Consensus::ComputeMlDsa87KeyHash(std::span{keybuf.data(), MLDSA87_PUBLICKEY_BYTES});
            }
            // Must stop the test here, because the next line dereferences the optional.
            ASSERT_TRUE(hash);
            EXPECT_EQ(HexStr(std::span<const unsigned char>{hash->data(), 32}), expected) << set << " " << seed_hex;
            ++keyhashes;
        } else if (kind == "seed") {
            std::string secret_hex, expected;
            // Read as an int because extracting into a uint8_t would take one character, giving
            // the code of '1' instead of the number 1.
            int seed_kind;
            uint32_t index;
            ls >> secret_hex >> seed_kind >> index >> expected;
            unsigned char out[32];
            ASSERT_TRUE(DeriveMlDsaSeed(ParseHex(secret_hex), static_cast<uint8_t>(seed_kind), index, out));
            EXPECT_EQ(HexStr(out), expected) << seed_kind << " " << index;
            ++seeds;
        }
    }
    // Lines of another kind are skipped silently, so without these totals an empty or truncated
    // vector file would pass.
    EXPECT_EQ(keyhashes, 4);
    EXPECT_EQ(seeds, 21);
}

TEST(MlDsaSpend, KeyGenSignVerifySizes)
{
    // Filled with 0xee while the second buffer below starts at zero. Their later equality
    // therefore shows that key generation writes the whole buffer: a byte it skipped would still
    // differ.
    Bytes keybuf(MLDSA87_KEYBUF_BYTES, 0xee);
    EXPECT_FALSE(MlDsa87KeyGenFromSeed(Bytes(31, 1), keybuf));
    EXPECT_FALSE(MlDsa87KeyGenFromSeed(Bytes(33, 1), keybuf));
    // The right seed with an output one byte too small must fail as well.
    EXPECT_FALSE(MlDsa87KeyGenFromSeed(Bytes(32, 1), std::span{keybuf.data(), keybuf.size() - 1}));
    Bytes again(MLDSA87_KEYBUF_BYTES);
    ASSERT_TRUE(MlDsa87KeyGenFromSeed(Bytes(32, 1), keybuf));
    ASSERT_TRUE(MlDsa87KeyGenFromSeed(Bytes(32, 1), again));
    EXPECT_EQ(keybuf, again);
    // No seed may be left behind for a later key generation to pick up.
    EXPECT_EQ(MlDsaSeedSourceRemaining(), 0u);

    const Signer& s = Signers44()[0];
    // One byte too long: signing must refuse the buffer, and the zeros checked afterwards show
    // that no partial signature was left in it.
    Bytes long_sig(MLDSA44_SIGNATURE_BYTES + 1, 0);
    EXPECT_FALSE(MlDsa44Sign(s.keybuf, MSG, long_sig));
    EXPECT_TRUE(std::all_of(long_sig.begin(), long_sig.end(), [](unsigned char c) { return c == 0; }));
    EXPECT_TRUE(MlDsa44Verify(s.pubkey, s.sig, MSG));
    EXPECT_TRUE(MlDsa44VerifySpans(s.pubkey, s.sig, MSG));
    EXPECT_FALSE(MlDsa44Verify(s.pubkey, s.sig, Bytes(32, 0x5d)));
    const Signer s87 = Make87(7);
    EXPECT_TRUE(MlDsa87VerifySpans(s87.pubkey, s87.sig, MSG));
    EXPECT_FALSE(MlDsa87VerifySpans(s87.pubkey, s87.sig, Bytes(32, 0x5d)));
    // A key and signature of the smaller set have the wrong lengths for ML-DSA-87 and must be
    // refused, not read past their end.
    EXPECT_FALSE(MlDsa87VerifySpans(s.pubkey, s.sig, MSG));
    EXPECT_FALSE(MlDsa44Verify(Bytes(s.pubkey.begin(), s.pubkey.end() - 1), s.sig, MSG));
    EXPECT_FALSE(MlDsa44Verify(s.pubkey, Bytes(s.sig.begin(), s.sig.end() - 1), MSG));
    // The fixed context is part of every signature.
    EXPECT_NE(MlDsa44VerifyNoCtx(s.sig.data(), s.sig.size(), MSG.data(), MSG.size(), s.pubkey.data()), 0);
    // Deterministic.
    Bytes sig2(MLDSA44_SIGNATURE_BYTES);
    ASSERT_TRUE(MlDsa44Sign(s.keybuf, MSG, sig2));
    EXPECT_EQ(sig2, s.sig);

    // 1311 is one byte short of an ML-DSA-44 key. 1312 is the exact ML-DSA-44 length, which the
    // ML-DSA-87 hash must still refuse.
    EXPECT_FALSE(Consensus::ComputeMlDsa44KeyHash(Bytes(1311, 0)));
    EXPECT_FALSE(Consensus::ComputeMlDsa87KeyHash(Bytes(1312, 0)));
    EXPECT_EQ(Consensus::MlDsa44KeyHash(s.pubkey), s.key_hash);
    // Lets the failed check inside MlDsa44KeyHash surface as an exception. Unlike the Compute
    // form, which returns an empty optional, that function treats a wrong length as a caller's
    // error.
    AssertionsThrowForTesting guard;
    EXPECT_THROW(Consensus::MlDsa44KeyHash(Bytes(1311, 0)), NonFatalCheckError);
}

// A single-key witness is exactly two elements, public key then signature, and the key must hash
// to the committed value. Each refusal below breaks one of these conditions.
TEST(MlDsaSpend, SingleWitness)
{
    const Signer& s = Signers44()[1];
    EXPECT_TRUE(MlDsa44VerifySingleWitness(s.key_hash, {s.pubkey, s.sig}, MSG));
    EXPECT_FALSE(MlDsa44VerifySingleWitness(s.key_hash, {s.sig, s.pubkey}, MSG));
    // Even an empty extra element makes the witness invalid, so the stack cannot be padded.
    EXPECT_FALSE(MlDsa44VerifySingleWitness(s.key_hash, {s.pubkey, s.sig, Bytes{}}, MSG));
    EXPECT_FALSE(MlDsa44VerifySingleWitness(Signers44()[2].key_hash, {s.pubkey, s.sig}, MSG));
    Bytes bad = s.sig;
    bad[100] ^= 1;
    EXPECT_FALSE(MlDsa44VerifySingleWitness(s.key_hash, {s.pubkey, bad}, MSG));

    const Signer b = Make87(40);
    EXPECT_TRUE(MlDsa87VerifySingleWitness(b.key_hash, {b.pubkey, b.sig}, MSG));
    // A 44-sized witness against an 87 key hash and the reverse.
    EXPECT_FALSE(MlDsa87VerifySingleWitness(s.key_hash, {s.pubkey, s.sig}, MSG));
    EXPECT_FALSE(MlDsa44VerifySingleWitness(b.key_hash, {b.pubkey, b.sig}, MSG));
}

// For 1 and 12 positions and each k, exactly k signatures must pass while k - 1 and k + 1 must
// fail. An extra valid signature is an error, not a surplus to ignore.
TEST(MlDsaSpend, PolicyEveryK)
{
    const auto& signers = Signers44();
    for (size_t n : {size_t{1}, size_t{12}}) {
        const std::vector<uint256> hashes = HashesOf(signers, n);
        for (size_t k = 1; k <= n; ++k) {
            // Builds n empty items and fills `present` of them, taking positions from the fixed
            // order. With n = 12 and present = 3, positions 11, 0 and 5 are filled and the other
            // nine stay empty.
            auto witness_with = [&](size_t present) {
                // Present signers in a scattered order of positions, so gaps fall everywhere.
                static const size_t order[12] = {11, 0, 5, 3, 8, 1, 10, 6, 2, 9, 4, 7};
                MlDsaWitnessStack w(n);
                size_t placed = 0;
                for (size_t pos : order) {
                    if (placed == present) break;
                    // With n = 1 this passes over 11 and then takes position 0, so one order
                    // serves both sizes.
                    if (pos >= n) continue;
                    w[pos] = signers[pos].Item();
                    ++placed;
                }
                return w;
            };
            EXPECT_TRUE(MlDsa44VerifyPolicyWitness(static_cast<uint8_t>(k), hashes.data(), n, witness_with(k), MSG))
                << k << " of " << n;
            // For k = 1 the short witness would hold no signature at all, so that case is left
            // out.
            if (k > 1) {
                EXPECT_FALSE(MlDsa44VerifyPolicyWitness(static_cast<uint8_t>(k), hashes.data(), n, witness_with(k - 1), MSG));
            }
            // Needed because n positions cannot hold n + 1 signatures: for k = n the helper would
            // stop at n, and the witness would rightly verify.
            if (k < n) {
                EXPECT_FALSE(MlDsa44VerifyPolicyWitness(static_cast<uint8_t>(k), hashes.data(), n, witness_with(k + 1), MSG))
                    << "more than k valid signatures";
            }
        }
    }
}

TEST(MlDsaSpend, PolicyTable)
{
    const auto& s = Signers44();
    const std::vector<uint256> h = HashesOf(s, 3);
    // E stays empty and marks a position whose signer did not sign.
    const Bytes A = s[0].Item(), B = s[1].Item(), C = s[2].Item(), E;
    // The last byte of an item belongs to its signature, so this keeps the key and its hash
    // correct and spoils the signature alone.
    Bytes bad_sig = B;
    bad_sig.back() ^= 1;
    Bytes short_item = A;
    short_item.pop_back();
    Bytes long_item = A;
    long_item.push_back(0);
    // Each row differs from an acceptable spend in one respect. Rows with enough valid items next
    // to a bad one matter most: [A, bad_sig, C] holds two good signatures for k = 2 and still
    // fails, because each item that is not empty must be valid.
    struct Case {
        const char* name;
        uint8_t k;
        std::vector<uint256> hashes;
        MlDsaWitnessStack witness;
        bool ok;
    } cases[] = {
        {"2-of-3 [A, -, C]", 2, h, {A, E, C}, true},
        {"2-of-3 [A, B, -]", 2, h, {A, B, E}, true},
        {"2-of-3 all three", 2, h, {A, B, C}, false},
        {"2-of-3 one", 2, h, {A, E, E}, false},
        {"2-of-3 bad signature among valid ones", 2, h, {A, bad_sig, C}, false},
        {"2-of-3 none", 2, h, {E, E, E}, false},
        {"3731-byte item", 1, h, {short_item, E, C}, false},
        {"3733-byte item", 1, h, {long_item, E, E}, false},
        {"3733-byte item with k valid elsewhere", 1, h, {E, long_item, C}, false},
        {"key of another position", 1, h, {C, E, E}, false},
        {"items swapped", 2, h, {C, E, A}, false},
        {"n + 1 items", 2, h, {A, E, C, E}, false},
        {"n - 1 items", 1, h, {A, E}, false},
        {"k = 0", 0, h, {E, E, E}, false},
        {"k > n", 4, h, {A, B, C}, false},
        {"equal neighbours", 1, {h[0], h[0], h[2]}, {A, E, E}, false},
        {"descending", 1, {h[2], h[1], h[0]}, {E, E, A}, false},
        {"n = 0", 1, {}, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MlDsa44VerifyPolicyWitness(c.k, c.hashes.data(), c.hashes.size(), c.witness, MSG), c.ok) << c.name;
    }
    // Twelve sorted hashes plus one of all 0xff bytes stay in ascending order, and item 0
    // satisfies k = 1. That leaves the count, 13 against a limit of 12, as the reason for refusal.
    std::vector<uint256> thirteen = HashesOf(s, 12);
    thirteen.push_back(uint256(Bytes(32, 0xff)));
    MlDsaWitnessStack w13(13);
    w13[0] = A;
    EXPECT_FALSE(MlDsa44VerifyPolicyWitness(1, thirteen.data(), 13, w13, MSG));

    // ML-DSA-87: 2-of-2.
    Signer x = Make87(50), y = Make87(51);
    // The tags say nothing about hash order, so the pair is put in ascending order first;
    // otherwise the 2-of-2 could fail for its ordering.
    if (y.key_hash < x.key_hash) std::swap(x, y);
    const uint256 h87[2] = {x.key_hash, y.key_hash};
    EXPECT_TRUE(MlDsa87VerifyPolicyWitness(2, h87, 2, {x.Item(), y.Item()}, MSG));
    EXPECT_FALSE(MlDsa87VerifyPolicyWitness(2, h87, 2, {x.Item(), E}, MSG));
    EXPECT_FALSE(MlDsa87VerifyPolicyWitness(1, h87, 2, {A, E}, MSG));
}

// Parsing checks shape and fills in key hashes; it is not told the message, so it cannot judge
// signatures. One badly sized item makes the entire result invalid.
TEST(MlDsaSpend, SlotsAndClassification)
{
    const auto& s = Signers44();
    const Bytes A = s[0].Item(), B = s[1].Item(), E;
    const MlDsaWitnessSlots slots = ParseMlDsa44WitnessSlots({A, E, B});
    ASSERT_TRUE(slots.valid);
    // Stops the test before the indexed reads below if the slot count is wrong. The empty middle
    // item must still have its own slot, or later positions would shift.
    ASSERT_EQ(slots.slots.size(), 3u);
    EXPECT_EQ(slots.present_count, 2);
    EXPECT_EQ(slots.slots[0].key_hash, s[0].key_hash);
    EXPECT_EQ(slots.slots[0].signature, s[0].sig);
    EXPECT_FALSE(slots.slots[1].present);
    EXPECT_TRUE(slots.slots[1].pubkey.empty() && slots.slots[1].key_hash.IsNull());

    EXPECT_FALSE(ParseMlDsa44WitnessSlots({}).valid);
    EXPECT_FALSE(ParseMlDsa44WitnessSlots({A, Bytes(10, 1)}).valid);
    EXPECT_FALSE(ParseMlDsa44WitnessSlots(MlDsaWitnessStack(13)).valid);
    // Twelve empty items parse as valid: the parser limits the count to 12 but does not require a
    // signature to be present.
    EXPECT_TRUE(ParseMlDsa44WitnessSlots(MlDsaWitnessStack(12)).valid);

    // Adding appends one slot and updates the count. The refused item, a byte short, must leave
    // both as they were.
    MlDsaWitnessSlots added;
    EXPECT_TRUE(MlDsa44AddWitnessSlot(added, A));
    EXPECT_FALSE(MlDsa44AddWitnessSlot(added, Bytes(A.begin(), A.end() - 1)));
    EXPECT_EQ(added.slots.size(), 1u);
    EXPECT_EQ(added.present_count, 1);

    // The results are 0 for a [public key, signature] pair, 1 for a stack of policy items and 2
    // for neither. Sizes decide, so items of the smaller set come out as 2 under ML-DSA-87.
    EXPECT_EQ(ClassifyMlDsa44Witness({s[0].pubkey, s[0].sig}), 0);
    EXPECT_EQ(ClassifyMlDsa44Witness({A, E}), 1);
    EXPECT_EQ(ClassifyMlDsa44Witness({Bytes(5, 1)}), 2);
    EXPECT_EQ(ClassifyMlDsa87Witness({A, E}), 2);
}

// Merging combines partial witnesses position by position: [A, -] and [-, B] give [A, B]. Empty
// gives way to filled, equal items collapse into one, and anything contradictory or invalid makes
// the result empty.
TEST(MlDsaSpend, MergePartialWitnesses)
{
    const auto& s = Signers44();
    const Bytes A = s[0].Item(), B = s[1].Item(), C = s[2].Item(), E;
    const std::vector<uint256> h = HashesOf(s, 2);

    const auto ab = MergeMlDsa44Witnesses({{A, E}, {E, B}}, MSG);
    ASSERT_TRUE(ab);
    EXPECT_EQ(*ab, (MlDsaWitnessStack{A, B}));
    EXPECT_TRUE(MlDsa44VerifyPolicyWitness(2, h.data(), 2, *ab, MSG));
    EXPECT_EQ(MergeMlDsa44Witnesses({{E, B}, {A, E}}, MSG), ab) << "commutative";
    EXPECT_EQ(MergeMlDsa44Witnesses({{A, E}, {A, E}}, MSG), (MlDsaWitnessStack{A, E}));
    // The merge does not know k: three signers merged for a 2-of-3 give a witness that fails.
    const auto abc = MergeMlDsa44Witnesses({{A, E, E}, {E, B, E}, {E, E, C}}, MSG);
    ASSERT_TRUE(abc);
    const std::vector<uint256> h3 = HashesOf(s, 3);
    EXPECT_FALSE(MlDsa44VerifyPolicyWitness(2, h3.data(), 3, *abc, MSG));

    // Unlike the parser, the merge receives the message and verifies each signature, so one
    // spoiled item refuses the entire merge.
    Bytes bad = B;
    bad.back() ^= 1;
    EXPECT_FALSE(MergeMlDsa44Witnesses({{A, E}, {E, bad}}, MSG)) << "an invalid signature";
    EXPECT_FALSE(MergeMlDsa44Witnesses({{A, E}, {E, B, E}}, MSG)) << "different slot counts";
    EXPECT_FALSE(MergeMlDsa44Witnesses({{A, E}, {C, E}}, MSG)) << "two keys at one position";
    EXPECT_FALSE(MergeMlDsa44Witnesses({}, MSG));
    // The same witness as in the passing cases, refused because the message is 31 bytes long.
    EXPECT_FALSE(MergeMlDsa44Witnesses({{A, E}}, Bytes(31, 0x5c)));
    EXPECT_FALSE(MergeMlDsa44Witnesses({{A, Bytes(7, 1)}}, MSG));
    EXPECT_FALSE(MergeMlDsa87Witnesses({{A, E}}, MSG));
}

// The shape check comes first, then a real spend. The shape asks for two elements: a signature of
// 9 to 73 bytes ending in 0x21, and a 33-byte key.
TEST(MlDsaSpend, UnifiedP2WPKHShape)
{
    // Repeated filler bytes are no real signature, yet they pass: the shape check does not verify
    // anything cryptographic.
    Bytes sig(71, 1);
    sig.back() = 0x21;
    const Bytes key(33, 2);
    EXPECT_TRUE(IsUnifiedP2WPKHWitness({sig, key}));
    EXPECT_TRUE(IsUnifiedP2WPKHWitness({Bytes(9, 0x21), key}));
    EXPECT_TRUE(IsUnifiedP2WPKHWitness({Bytes(73, 0x21), key}));
    EXPECT_FALSE(IsUnifiedP2WPKHWitness({Bytes(8, 0x21), key}));
    EXPECT_FALSE(IsUnifiedP2WPKHWitness({Bytes(74, 0x21), key}));
    EXPECT_FALSE(IsUnifiedP2WPKHWitness({Bytes(71, 0x01), key}));
    EXPECT_FALSE(IsUnifiedP2WPKHWitness({sig, Bytes(65, 4)}));
    EXPECT_FALSE(IsUnifiedP2WPKHWitness({sig}));

    // A valid spend needs a 32-byte hash.
    const auto sk = test_signer::SecretKey(30);
    const CPubKey pub(test_signer::PubKey(sk));
    const uint256 hash(Bytes(32, 0x42));
    Bytes der = test_signer::SignDer(sk, hash.data());
    // The signer returns the bare DER signature; the trailing byte that the shape check requires
    // has to be added by hand.
    der.push_back(0x21);
    const MlDsaWitnessStack witness{der, Bytes(pub.begin(), pub.end())};
    EXPECT_TRUE(VerifyUnifiedP2WPKHWitness(pub.GetID(), witness, std::span{hash.data(), 32}));
    EXPECT_FALSE(VerifyUnifiedP2WPKHWitness(pub.GetID(), witness, std::span{hash.data(), 31}));
    EXPECT_FALSE(VerifyUnifiedP2WPKHWitness(CKeyID(), witness, std::span{hash.data(), 32}));
}

// The signer's forms over the cache of expanded keys: the plain functions' bytes and answers.
struct SignerForms {
    const char* name;
    Signer (*make)(unsigned char);
    size_t sig_size;
    // sign and sign_with_pair have the same type, as do verify_keyed and verify_as_signer. Swapped
    // entries in the table would compile, so their order there must follow the fields.
    bool (*sign)(std::span<const unsigned char>, std::span<const unsigned char>, std::span<unsigned char>);
    // Must give the same bytes as sign, but keeps the expansion of the pair's public key for later
    // calls.
    bool (*sign_with_pair)(std::span<const unsigned char>, std::span<const unsigned char>, std::span<unsigned char>);
    bool (*verify_keyed)(const uint256&, std::span<const unsigned char>, std::span<const unsigned char>,
                         std::span<const unsigned char>);
    // Must answer as verify_keyed does. For a kept key it can skip hashing the public key, which
    // the tests observe through the per-thread hash counter.
    bool (*verify_as_signer)(const uint256&, std::span<const unsigned char>, std::span<const unsigned char>,
                             std::span<const unsigned char>);
    // Number of expanded keys of this parameter set now in the cache.
    size_t (*kept)();
};

const SignerForms SIGNER_FORMS[] = {
    {"ML-DSA-44", Make44, MLDSA44_SIGNATURE_BYTES, MlDsa44Sign, MlDsa44SignWithPair, MlDsa44VerifyKeyed,
     MlDsa44VerifyKeyedAsSigner, MlDsa44SignerKeysKept},
    {"ML-DSA-87", Make87, MLDSA87_SIGNATURE_BYTES, MlDsa87Sign, MlDsa87SignWithPair, MlDsa87VerifyKeyed,
     MlDsa87VerifyKeyedAsSigner, MlDsa87SignerKeysKept},
};

// Compares the cached forms with the plain ones, by result and by the work they do. Signing puts a
// key in the cache; checking alone does not.
TEST(MlDsaSignerKeys, SignAndCheckAsThePlainFormsDo)
{
    for (const SignerForms& f : SIGNER_FORMS) {
        SCOPED_TRACE(f.name);
        // Entries left by an earlier test would upset the exact counts below.
        ForgetMlDsaSignerKeys();
        const Signer a = f.make(41), b = f.make(42);
        // Before a signature the key is not kept, and the check takes the plain road.
        EXPECT_TRUE(f.verify_as_signer(a.key_hash, a.pubkey, a.sig, MSG));
        EXPECT_EQ(f.kept(), 0u);

        // The first round expands the key and the later two find it kept. The count staying at 1
        // shows that repeated use adds no second entry.
        for (unsigned round = 0; round < 3; ++round) {
            const Bytes msg(32 + round, static_cast<unsigned char>(round));
            Bytes plain(f.sig_size), kept(f.sig_size);
            ASSERT_TRUE(f.sign(a.keybuf, msg, plain));
            ASSERT_TRUE(f.sign_with_pair(a.keybuf, msg, kept));
            EXPECT_EQ(kept, plain);
            EXPECT_EQ(f.kept(), 1u);
        }
        // The counters only grow, so they are read here and compared as differences after the
        // table.
        const uint64_t hashes = MlDsaKeyHashesOnThisThread();
        const uint64_t verifications = MlDsaVerificationsOnThisThread();

        // Both checks over a table of right and wrong calls; a kept key and one that is not.
        Bytes flipped = a.sig;
        flipped[100] ^= 0x04;
        const Bytes short_key(a.pubkey.begin(), a.pubkey.end() - 1);
        const Bytes long_sig = [&] {
            Bytes v = a.sig;
            v.push_back(0);
            return v;
        }();
        // The members are references to locals of this loop body, which outlive the table; a
        // temporary put in a row would dangle.
        struct Call {
            const char* what;
            const uint256& key_hash;
            const Bytes& pubkey;
            const Bytes& sig;
            bool valid;
        };
        // Of the eight rows, the long signature and the short key are refused on size before any
        // hashing, which leaves six hashes for the plain checks. Just one row presents a public
        // key that is not kept, b's own, and it adds the seventh.
        const Call calls[] = {
            {"kept key, good signature", a.key_hash, a.pubkey, a.sig, true},
            {"kept key, flipped signature", a.key_hash, a.pubkey, flipped, false},
            {"kept key, another key's hash", b.key_hash, a.pubkey, a.sig, false},
            {"kept key, signature a byte long", a.key_hash, a.pubkey, long_sig, false},
            {"kept key, another key's signature", a.key_hash, a.pubkey, b.sig, false},
            {"key a byte short", a.key_hash, short_key, a.sig, false},
            {"key not kept, good signature", b.key_hash, b.pubkey, b.sig, true},
            {"key not kept, its hash on the kept key", b.key_hash, a.pubkey, b.sig, false},
        };
        for (const Call& c : calls) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(f.verify_as_signer(c.key_hash, c.pubkey, c.sig, MSG), c.valid);
            EXPECT_EQ(f.verify_keyed(c.key_hash, c.pubkey, c.sig, MSG), c.valid);
        }
        // Six plain checks get past the size checks to the key hash; of the signer's checks only
        // the one of the key not kept does. The kept key's checks still verify, and are counted.
        EXPECT_EQ(MlDsaKeyHashesOnThisThread() - hashes, 7u);
        EXPECT_GT(MlDsaVerificationsOnThisThread(), verifications);
        EXPECT_EQ(f.kept(), 1u);
        ForgetMlDsaSignerKeys();
    }
}

// Signing with a pair must fail when its halves do not belong together or a size is off by one,
// and such a failure must not spoil the cache for the key's real owner.
TEST(MlDsaSignerKeys, WrongSizesAndForeignHalvesSignNothing)
{
    for (const SignerForms& f : SIGNER_FORMS) {
        SCOPED_TRACE(f.name);
        ForgetMlDsaSignerKeys();
        const Signer a = f.make(51), b = f.make(52);
        // b's public key in front of a's secret key: the expansion kept for b must not sign for a.
        Bytes foreign = a.keybuf;
        // Only the public half is replaced, so the buffer keeps a valid length and the mismatch
        // has to be found from the key contents.
        std::copy(b.pubkey.begin(), b.pubkey.end(), foreign.begin());
        const Bytes short_pair(a.keybuf.begin(), a.keybuf.end() - 1);
        Bytes long_pair = a.keybuf;
        long_pair.push_back(0);
        for (const Bytes* pair : std::initializer_list<const Bytes*>{&foreign, &short_pair, &long_pair}) {
            Bytes sig(f.sig_size, 0xA5);
            EXPECT_FALSE(f.sign_with_pair(*pair, MSG, sig));
        }
        // The pair is good and the output is a byte too long. The count of 1 below, taken by b,
        // shows that this call and the wrongly sized pairs kept nothing for a.
        Bytes wrong_sig(f.sig_size + 1);
        EXPECT_FALSE(f.sign_with_pair(a.keybuf, MSG, wrong_sig));
        // b's key was kept by the refused signature; it is public and still checks b as before.
        EXPECT_EQ(f.kept(), 1u);
        EXPECT_TRUE(f.verify_as_signer(b.key_hash, b.pubkey, b.sig, MSG));
        EXPECT_FALSE(f.verify_as_signer(b.key_hash, b.pubkey, a.sig, MSG));
        ForgetMlDsaSignerKeys();
    }
}

// Fills the cache to its limit, touches the oldest entry, adds one more key and then finds out
// which key was dropped by counting hashes.
TEST(MlDsaSignerKeys, KeepsTheMostRecentlyUsed128)
{
    ForgetMlDsaSignerKeys();
    // Has to equal the limit of the cache itself; the eviction steps below depend on it exactly.
    constexpr size_t CAPACITY = 128;
    std::vector<Signer> signers;
    // Makes 129 signers, one more than fit, with tags 0 to 128, which still fit an unsigned char
    // and so stay distinct.
    for (size_t i = 0; i <= CAPACITY; ++i) signers.push_back(Make44(static_cast<unsigned char>(i)));
    Bytes sig(MLDSA44_SIGNATURE_BYTES);
    for (size_t i = 0; i < CAPACITY; ++i) ASSERT_TRUE(MlDsa44SignWithPair(signers[i].keybuf, MSG, sig));
    EXPECT_EQ(MlDsa44SignerKeysKept(), CAPACITY);
    // Key 0 used again, so key 1 is now the least recently used and makes room for the last one.
    ASSERT_TRUE(MlDsa44SignWithPair(signers[0].keybuf, MSG, sig));
    ASSERT_TRUE(MlDsa44SignWithPair(signers[CAPACITY].keybuf, MSG, sig));
    EXPECT_EQ(MlDsa44SignerKeysKept(), CAPACITY);
    // A kept key's check needs no key hash; a dropped one's is checked the plain way, hash and all.
    auto hashes_of_check = [&](size_t i) {
        const uint64_t before = MlDsaKeyHashesOnThisThread();
        EXPECT_TRUE(MlDsa44VerifyKeyedAsSigner(signers[i].key_hash, signers[i].pubkey, signers[i].sig, MSG));
        return MlDsaKeyHashesOnThisThread() - before;
    };
    EXPECT_EQ(hashes_of_check(0), 0u);
    // The dropped key costs one hash and must not re-enter the cache. If it did, key 2, by then
    // the least recently used, would be pushed out and the next check would count a hash too.
    EXPECT_EQ(hashes_of_check(1), 1u);
    EXPECT_EQ(hashes_of_check(2), 0u);
    EXPECT_EQ(hashes_of_check(CAPACITY), 0u);
    ForgetMlDsaSignerKeys();
    EXPECT_EQ(MlDsa44SignerKeysKept(), 0u);
}

// An index has 31 usable bits and the flag sets the top one, so 5 becomes 0x80000005. The Try form
// returns empty when out of range, the plain form fails a check.
TEST(MlDsaSeed, IndexRules)
{
    EXPECT_EQ(Consensus::MlDsaKdfIndex(5, false), 5u);
    EXPECT_EQ(Consensus::MlDsaKdfIndex(5, true), 5u | 0x80000000u);
    EXPECT_EQ(Consensus::TryMlDsaKdfIndex(0x7fffffff, true), 0xffffffffu);
    EXPECT_FALSE(Consensus::TryMlDsaKdfIndex(0x80000000u, false));
    // The low 32 bits of 2^40 are zero, so a cast made before the range check would turn this into
    // index 0.
    EXPECT_FALSE(Consensus::TryMlDsaKdfIndex(uint64_t{1} << 40, false)) << "no wrap into range";

    // Policy positions: 12·position + 11 must stay below 2^31, computed without wrapping.
    const uint64_t last_ok = (0x80000000ull - 12) / 12;
    // last_ok is 178956969, and 12 * 178956969 + 11 = 2147483639, still below 2^31 = 2147483648.
    EXPECT_EQ(Consensus::MlDsaPolicyKdfPos(last_ok, 11), 12 * last_ok + 11);
    // Slot 0 of the next position would be 2147483640, which fits, but its slot 11 would be
    // 2147483651, which does not. Refusing all its slots avoids a policy with only some keys
    // derivable.
    EXPECT_FALSE(Consensus::MlDsaPolicyKdfPos(last_ok + 1, 0)) << "the whole position is refused";
    EXPECT_FALSE(Consensus::MlDsaPolicyKdfPos(last_ok + 1, 11));
    // 12·position would wrap 32 bits to a small value here.
    EXPECT_FALSE(Consensus::MlDsaPolicyKdfPos(0x15555556, 0));
    // Here the product exceeds 2^64 and would wrap to 8, so the bound has to be tested before
    // multiplying.
    EXPECT_FALSE(Consensus::MlDsaPolicyKdfPos(~uint64_t{0} / 12 + 1, 0));
    // Slots run from 0 to 11; slot 12 of position 0 would collide with slot 0 of position 1.
    EXPECT_FALSE(Consensus::MlDsaPolicyKdfPos(0, 12));
    EXPECT_EQ(Consensus::MlDsaPolicyKdfPos(2, 3), 27u);

    AssertionsThrowForTesting guard;
    EXPECT_THROW(Consensus::MlDsaKdfIndex(0x80000000u, false), NonFatalCheckError);
}

// The seed depends on secret, kind and index, including the index's top bit. Equal inputs repeat
// it, as a and d show, so keys can be derived again from the secret.
TEST(MlDsaSeed, Derivation)
{
    const Bytes secret(32, 7);
    unsigned char a[32], b[32], c[32], d[32];
    ASSERT_TRUE(DeriveMlDsaSeed(secret, 1, 5, a));
    ASSERT_TRUE(DeriveMlDsaSeed(secret, 2, 5, b));
    ASSERT_TRUE(DeriveMlDsaSeed(secret, 1, 5 | 0x80000000u, c));
    ASSERT_TRUE(DeriveMlDsaSeed(secret, 1, 5, d));
    EXPECT_NE(HexStr(a), HexStr(b));
    EXPECT_NE(HexStr(a), HexStr(c));
    EXPECT_EQ(HexStr(a), HexStr(d));
    // Sets the first byte to 9 and the rest to zero; that 9 surviving shows the refused call did
    // not write over the start of the output.
    unsigned char untouched[32] = {9};
    EXPECT_FALSE(DeriveMlDsaSeed(Bytes{}, 1, 0, untouched));
    EXPECT_EQ(untouched[0], 9);
    EXPECT_FALSE(DeriveMlDsaSeed(secret, 1, 0, std::span{untouched, 31}));
}

} // namespace

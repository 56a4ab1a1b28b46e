// The per-attempt memo of ML-DSA signer checks: it answers only a call identical in every byte to
// one that passed, and the interpreter routes both modern opcodes' checks through it.
#include <script/mldsa_memo.h>

#include <script/interpreter.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <script/sigcache.h>
#include <test/util/script_spend.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace script_test;

namespace {

/** Verifications and key hashes run on this thread while `f` runs. */
struct Work {
    uint64_t verifications;
    uint64_t key_hashes;
    bool operator==(const Work&) const = default;
};
Work WorkDuring(const std::function<void()>& f)
{
    const uint64_t verifications = MlDsaVerificationsOnThisThread();
    const uint64_t key_hashes = MlDsaKeyHashesOnThisThread();
    f();
    return {MlDsaVerificationsOnThisThread() - verifications, MlDsaKeyHashesOnThisThread() - key_hashes};
}
uint64_t VerificationsDuring(const std::function<void()>& f) { return WorkDuring(f).verifications; }

std::ostream& operator<<(std::ostream& os, const Work& w)
{
    return os << w.verifications << " verifications, " << w.key_hashes << " key hashes";
}

Bytes MemoMessage(unsigned char fill) { return Bytes(32, fill); }

Bytes Sign(const MlDsaKey& key, const Bytes& msg)
{
    Bytes sig;
    EXPECT_TRUE(key.kind->Sign(key.secret, msg, sig));
    return sig;
}

} // namespace

TEST(MlDsaVerificationMemo, AnswersOnlyIdenticalCallsThatPassed)
{
    const MlDsaKey& key = TestMlDsaKey(1, 1);
    const MlDsaKey& other = TestMlDsaKey(1, 2);
    const ModernSigKind& kind44 = *key.kind;
    const ModernSigKind& kind87 = *GetModernSigKind(1, 2);
    const Bytes msg = MemoMessage(0x11);
    const Bytes sig = Sign(key, msg);
    Bytes flipped = sig;
    flipped.back() ^= 1;

    struct Case {
        const char* name;
        const ModernSigKind& kind;
        uint256 key_hash;
        Bytes pubkey, sig, msg;
        bool valid;
        //! What the memo must run for the call (the same call again runs as much).
        Work work;
    };
    const std::vector<Case> cases{
        {"identical", kind44, key.key_hash, key.pubkey, sig, msg, true, {0, 0}},
        {"other message", kind44, key.key_hash, key.pubkey, sig, MemoMessage(0x12), false, {1, 1}},
        {"other key under its own hash", kind44, other.key_hash, other.pubkey, sig, msg, false, {1, 1}},
        // A key the script does not commit to costs its hash, never a verification.
        {"other key under the signer's hash", kind44, key.key_hash, other.pubkey, sig, msg, false, {0, 1}},
        {"signer's key under another hash", kind44, other.key_hash, key.pubkey, sig, msg, false, {0, 1}},
        {"last signature byte changed", kind44, key.key_hash, key.pubkey, flipped, msg, false, {1, 1}},
        // The same bytes under the other kind: its size check refuses them before any hashing.
        {"other kind", kind87, key.key_hash, key.pubkey, sig, msg, false, {0, 0}},
    };
    // The first call's key and signature copied, or found in long-lived witness items: as two
    // items, or as the one item of a policy signer.
    Bytes joined = key.pubkey;
    joined.insert(joined.end(), sig.begin(), sig.end());
    struct Held {
        const char* name;
        std::vector<Bytes> items;
        size_t copied;
    };
    const std::vector<Held> helds{
        {"copied", {}, 1},
        {"copied, the witness holding other bytes", {other.pubkey, flipped}, 1},
        {"held as two items", {key.pubkey, sig}, 0},
        {"held as one item", {joined}, 0},
    };
    for (const Held& held : helds) {
        for (const Case& c : cases) {
            MlDsaVerificationMemo memo;
            ASSERT_EQ(WorkDuring([&] {
                          EXPECT_TRUE(memo.Verify(kind44, key.key_hash, key.pubkey, sig, msg, held.items));
                      }),
                      (Work{1, 1}));
            EXPECT_EQ(memo.CopiedCount(), held.copied) << held.name;
            for (int round = 0; round < 2; ++round) {
                bool answer = !c.valid;
                EXPECT_EQ(WorkDuring([&] { answer = memo.Verify(c.kind, c.key_hash, c.pubkey, c.sig, c.msg); }), c.work)
                    << held.name << ", " << c.name << ", round " << round;
                EXPECT_EQ(answer, c.valid) << held.name << ", " << c.name;
                // Failures are never remembered.
                EXPECT_EQ(memo.Size(), 1u) << held.name << ", " << c.name;
            }
        }
    }

    // A valid signature of another message is remembered beside the first, each answered alone.
    MlDsaVerificationMemo memo;
    const Bytes msg2 = MemoMessage(0x22);
    const Bytes sig2 = Sign(key, msg2);
    EXPECT_EQ(VerificationsDuring([&] {
                  EXPECT_TRUE(memo.Verify(kind44, key.key_hash, key.pubkey, sig, msg));
                  EXPECT_TRUE(memo.Verify(kind44, key.key_hash, key.pubkey, sig2, msg2));
              }),
              2u);
    EXPECT_EQ(VerificationsDuring([&] {
                  EXPECT_TRUE(memo.Verify(kind44, key.key_hash, key.pubkey, sig2, msg2));
                  EXPECT_TRUE(memo.Verify(kind44, key.key_hash, key.pubkey, sig, msg));
                  EXPECT_FALSE(memo.Verify(kind44, key.key_hash, key.pubkey, sig2, msg));
              }),
              1u);
}

// Both modern opcodes reach the memo through the caching checker: a second run over the same input
// under other flags neither hashes a key nor verifies again, while a checker without the memo does
// both every time.
TEST(MlDsaVerificationMemo, BothModernOpcodesUseTheCheckersMemo)
{
    SignatureCache signature_cache{1 << 16};
    // The checked transaction carries the witness and outlives every memo it is checked with.
    const auto with_witness = [](const Spend& spend, const std::vector<Bytes>& witness) {
        CMutableTransaction mtx = spend.mtx;
        mtx.vin[0].scriptWitness.stack = witness;
        return CTransaction{mtx};
    };
    const auto run = [&](const CTransaction& tx, const Spend& spend, unsigned int flags, MlDsaVerificationMemo* memo) {
        const CachingTransactionSignatureChecker checker{
            &tx, 0, spend.spent[0].nValue, /*storeIn=*/true, signature_cache, spend.txdata, memo};
        ScriptError err{SCRIPT_ERR_UNKNOWN_ERROR};
        const bool ok = VerifyScript(CScript(), spend.spent[0].scriptPubKey, &tx.vin[0].scriptWitness, flags, checker, &err);
        EXPECT_EQ(ok, err == SCRIPT_ERR_OK);
        return ok;
    };

    const MlDsaKey& key = TestMlDsaKey(1, 1);
    const Spend single(MlDsaKeyScript(key.key_hash, 1, 1));
    const std::vector<Bytes> single_witness{key.pubkey, single.MlDsaSig(key)};

    std::vector<const MlDsaKey*> signers{&TestMlDsaKey(1, 2), &TestMlDsaKey(1, 3), &TestMlDsaKey(1, 4)};
    std::sort(signers.begin(), signers.end(), [](const auto* a, const auto* b) { return a->key_hash < b->key_hash; });
    std::vector<uint256> hashes;
    for (const MlDsaKey* k : signers) hashes.push_back(k->key_hash);
    const Spend policy(*MlDsaPolicyScript(2, hashes.data(), hashes.size(), 1, 1));
    const std::vector<Bytes> policy_items{policy.MlDsaItem(*signers[0]), Bytes{}, policy.MlDsaItem(*signers[2])};

    struct Case {
        const char* name;
        const Spend& spend;
        std::vector<Bytes> witness;
        uint64_t signatures;
    };
    for (const Case& c : {Case{"single key", single, single_witness, 1}, Case{"2 of 3", policy, policy_items, 2}}) {
        const CTransaction tx = with_witness(c.spend, c.witness);
        MlDsaVerificationMemo memo;
        const Work fresh{c.signatures, c.signatures};
        EXPECT_EQ(WorkDuring([&] { EXPECT_TRUE(run(tx, c.spend, STANDARD_SCRIPT_VERIFY_FLAGS, &memo)); }), fresh)
            << c.name;
        // Every key and signature was found in the transaction's own witness.
        EXPECT_EQ(memo.Size(), c.signatures) << c.name;
        EXPECT_EQ(memo.CopiedCount(), 0u) << c.name;
        EXPECT_EQ(WorkDuring([&] { EXPECT_TRUE(run(tx, c.spend, FIXED_FLAGS, &memo)); }), (Work{0, 0})) << c.name;
        EXPECT_EQ(WorkDuring([&] { EXPECT_TRUE(run(tx, c.spend, FIXED_FLAGS, nullptr)); }), fresh) << c.name;
    }

    // The same witness on another input hashes another message: the memo misses and the
    // verification fails as it would without it.
    const CTransaction tx = with_witness(single, single_witness);
    const Spend moved(MlDsaKeyScript(key.key_hash, 1, 1), /*amount=*/100000, /*sequence=*/0xfffffffd);
    const CTransaction moved_tx = with_witness(moved, single_witness);
    MlDsaVerificationMemo memo;
    ASSERT_TRUE(run(tx, single, FIXED_FLAGS, &memo));
    EXPECT_EQ(VerificationsDuring([&] { EXPECT_FALSE(run(moved_tx, moved, FIXED_FLAGS, &memo)); }), 1u);
}

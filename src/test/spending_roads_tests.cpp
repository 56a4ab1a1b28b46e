// The three spending roads of VerifyScript (modern, witness version 0, classic with P2SH and
// taproot), the taproot hashes against the BIP 341 wallet vectors, CountWitnessSigOps, and flag
// monotonicity over valid spends and random mutations of them.
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/pubkey.h>

#include <crypto/hash.h>
#include <test/util/data_file.h>
#include <test/util/script_spend.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace script_test;

namespace {

struct Outcome {
    bool ok;
    ScriptError err;
};

// Runs VerifyScript against the first spent output. The error starts as unknown, so a success that
// leaves it unset is caught by the check below, which requires the return value and the error code
// to agree. That check runs on each call, including those of the random test at the end.
Outcome Verify(const Spend& spend, const CScript& script_sig, const std::vector<Bytes>& witness, unsigned int flags)
{
    CScriptWitness w;
    w.stack = witness;
    Outcome out;
    out.err = SCRIPT_ERR_UNKNOWN_ERROR;
    out.ok = VerifyScript(script_sig, spend.spent[0].scriptPubKey, &w, flags, spend.checker, &out.err);
    EXPECT_EQ(out.ok, out.err == SCRIPT_ERR_OK);
    return out;
}

// Compares names, so a failure prints the error in words. As a macro it reports the line of the
// caller, and a further message can be streamed onto it.
#define EXPECT_SPEND(outcome, error) EXPECT_EQ(ScriptErrorName((outcome).err), ScriptErrorName(error))

// A script holding a single push of the data. The nested witness test depends on this being the
// exact push that VerifyScript expects for a redeem script.
CScript PushOnly(const Bytes& data)
{
    CScript s;
    s << std::span<const unsigned char>{data};
    return s;
}

Bytes ToBytes(const CScript& s) { return Bytes(s.begin(), s.end()); }

Bytes PubBytes(const CKey& key)
{
    const CPubKey p = key.GetPubKey();
    return Bytes(p.begin(), p.end());
}

// Witness version 0 with the 20-byte hash of the public key.
CScript P2WPKH(const CKey& key)
{
    const CKeyID id = key.GetPubKey().GetID();
    return CScript() << OP_0 << std::span<const unsigned char>{id.begin(), 20};
}

// Commits to the hash of the redeem script; the spender must push the script itself as the last
// element.
CScript P2SH(const CScript& redeem)
{
    const CScriptID id(redeem);
    return CScript() << OP_HASH160 << std::span<const unsigned char>{id.begin(), 20} << OP_EQUAL;
}

/** A taproot output with one leaf at the end of `path`, and the control block that spends it. */
struct TapLeaf {
    CScript leaf;
    // First byte with leaf version and parity, then the 32-byte internal key, then 32 bytes for
    // each path node: 33 bytes with an empty path, 97 with two nodes.
    Bytes control;
    Bytes program;
    uint256 leaf_hash;
};

// Builds the control block first, since the merkle root is computed from the path inside it. The
// parity of the output key is known only after the tweak, so it is added to the first byte at the
// end. The leaf version must be even to leave that lowest bit free. Nothing limits the path length
// here; callers keep to 128 nodes.
TapLeaf MakeTapLeaf(const CKey& internal_key, const CScript& leaf, unsigned char leaf_version,
                    const std::vector<uint256>& path)
{
    TapLeaf t;
    t.leaf = leaf;
    const XOnlyPubKey internal{internal_key.GetPubKey()};
    t.control.push_back(leaf_version);
    t.control.insert(t.control.end(), internal.begin(), internal.end());
    for (const uint256& node : path) t.control.insert(t.control.end(), node.begin(), node.end());
    t.leaf_hash = TapLeafHash(leaf_version, leaf);
    const uint256 root = ComputeTaprootMerkleRoot(t.control, t.leaf_hash);
    const auto tweaked = internal.CreateTapTweak(&root);
    if (!tweaked) throw std::runtime_error("tweak");
    t.control[0] |= tweaked->second ? 1 : 0;
    t.program.assign(tweaked->first.begin(), tweaked->first.end());
    return t;
}

CScript WitnessV1(const Bytes& program) { return CScript() << OP_1 << std::span<const unsigned char>{program}; }

// The data a tapscript signature hash commits to beyond the transaction: the leaf, and the
// position of the last executed code separator, where 0xFFFFFFFF means none. The init marks say
// that each value was set on purpose, including the absence of an annex.
ScriptExecutionData LeafExecData(const uint256& leaf_hash)
{
    ScriptExecutionData e;
    e.m_tapleaf_hash = leaf_hash;
    e.m_tapleaf_hash_init = true;
    e.m_codeseparator_pos = 0xFFFFFFFF;
    e.m_codeseparator_pos_init = true;
    e.m_annex_init = true;
    return e;
}

// The fixed seed gives the same path on each call, so a leaf built twice with the same arguments
// has the same commitment.
std::vector<uint256> RandomPath(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint256> path(n);
    for (auto& node : path) {
        for (auto& b : node) b = static_cast<unsigned char>(rng());
    }
    return path;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Modern road

TEST(ModernRoad, SingleKeyAndPolicySpends)
{
    for (const int kind : {1, 2}) {
        const MlDsaKey& key = TestMlDsaKey(kind, 1);
        const Spend spend(MlDsaKeyScript(key.key_hash, 1, kind));
        // The public key lies below the signature, which must be on top of the stack.
        const std::vector<Bytes> witness{key.pubkey, spend.MlDsaSig(key)};
        EXPECT_SPEND(Verify(spend, CScript(), witness, FIXED_FLAGS), SCRIPT_ERR_OK);

        // The road's own rules.
        EXPECT_SPEND(Verify(spend, PushOnly({1}), witness, FIXED_FLAGS), SCRIPT_ERR_WITNESS_MALLEATED);
        // Without the unified hash flag the same signature no longer counts, and the result is a
        // plain false rather than an error about the encoding.
        EXPECT_SPEND(Verify(spend, CScript(), witness, FIXED_FLAGS & ~SCRIPT_VERIFY_UNIFIED_SIGHASH), SCRIPT_ERR_EVAL_FALSE);
        // Without the witness rules the script takes the classic road, where 0xbb is no opcode.
        EXPECT_SPEND(Verify(spend, CScript(), witness, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_UNIFIED_SIGHASH),
                     SCRIPT_ERR_BAD_OPCODE);
        // An element the script leaves behind is refused whatever the flags.
        std::vector<Bytes> extra{Bytes{1}};
        // The surplus element goes to the bottom, so the script still finds its two items on top
        // and succeeds. Only the leftover below the result causes the failure.
        extra.insert(extra.end(), witness.begin(), witness.end());
        EXPECT_SPEND(Verify(spend, CScript(), extra, FIXED_FLAGS), SCRIPT_ERR_CLEANSTACK);
        EXPECT_SPEND(Verify(spend, CScript(), {witness[0]}, FIXED_FLAGS), SCRIPT_ERR_INVALID_STACK_OPERATION);
        // One byte over the limit for this kind. The error is about the size, not the key hash, so
        // the length is judged before the content.
        Bytes long_item(key.kind->MaxWitnessItemSize() + 1, 0x42);
        EXPECT_SPEND(Verify(spend, CScript(), {long_item, witness[1]}, FIXED_FLAGS), SCRIPT_ERR_PUSH_SIZE);
        Bytes bad_sig = witness[1];
        bad_sig[10] ^= 1;
        EXPECT_SPEND(Verify(spend, CScript(), {witness[0], bad_sig}, FIXED_FLAGS), SCRIPT_ERR_EVAL_FALSE);
    }

    std::vector<const MlDsaKey*> signers{&TestMlDsaKey(1, 2), &TestMlDsaKey(1, 3), &TestMlDsaKey(1, 4)};
    std::vector<uint256> hashes;
    for (const MlDsaKey* k : signers) hashes.push_back(k->key_hash);
    const auto policy = MlDsaPolicyScript(2, hashes.data(), hashes.size(), 1, 1);
    ASSERT_TRUE(policy);
    const Spend spend(*policy);
    // The script lists the hashes sorted; items follow that order.
    std::vector<Bytes> items(3);
    // Pairs each hash with its key, so that sorting the hashes also tells which signer belongs in
    // which slot.
    std::vector<std::pair<uint256, const MlDsaKey*>> sorted;
    for (const MlDsaKey* k : signers) sorted.emplace_back(k->key_hash, k);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    items[0] = spend.MlDsaItem(*sorted[0].second);
    // Slot 1 stays empty, which is how a key that does not sign is shown. Two filled slots meet
    // the threshold of 2.
    items[2] = spend.MlDsaItem(*sorted[2].second);
    EXPECT_SPEND(Verify(spend, CScript(), items, FIXED_FLAGS), SCRIPT_ERR_OK);
    // A third valid signature makes the spend fail: the number of signatures must equal k and not
    // merely reach it.
    items[1] = spend.MlDsaItem(*sorted[1].second);
    EXPECT_SPEND(Verify(spend, CScript(), items, FIXED_FLAGS), SCRIPT_ERR_EVAL_FALSE);
}

// The two-item single-key spend is judged without building a stack; its verdict must be the
// interpreter's over the same items, whichever check fails first.
TEST(ModernRoad, TwoItemKeySpendAgreesWithTheInterpreter)
{
    const MlDsaKey& key = TestMlDsaKey(1, 1);
    const MlDsaKey& other = TestMlDsaKey(1, 2);
    const CScript script = MlDsaKeyScript(key.key_hash, 1, 1);
    const Spend spend(script);
    const Bytes sig = spend.MlDsaSig(key);
    Bytes flipped = sig;
    // Changes the signature without changing its length, while the truncated one below changes the
    // length, so both kinds of damage are compared.
    flipped.back() ^= 0x80;
    const Bytes truncated(sig.begin(), sig.end() - 1);
    // A checker with no transaction behind it, so even a correct signature cannot be verified. The
    // shortcut must fail in the same way as the interpreter.
    const BaseSignatureChecker no_tx_data;
    const struct {
        const char* name;
        std::vector<Bytes> items;
        const BaseSignatureChecker* checker;
    } cases[] = {
        {"valid", {key.pubkey, sig}, &spend.checker},
        {"another key's public key", {other.pubkey, spend.MlDsaSig(other)}, &spend.checker},
        {"items swapped", {sig, key.pubkey}, &spend.checker},
        {"flipped signature", {key.pubkey, flipped}, &spend.checker},
        {"truncated signature", {key.pubkey, truncated}, &spend.checker},
        {"empty items", {Bytes{}, Bytes{}}, &spend.checker},
        {"no transaction data", {key.pubkey, sig}, &no_tx_data},
    };
    for (const auto& c : cases) {
        // The interpreter consumes and changes its stack, so it works on a copy and the original
        // items remain for VerifyScript.
        std::vector<Bytes> stack = c.items;
        ScriptError expected = SCRIPT_ERR_UNKNOWN_ERROR;
        // When evaluation fails, the interpreter has already written the expected error. When it
        // succeeds, the rule of the modern road is applied by hand: exactly one element, and it
        // must be true.
        if (EvalScriptNoExecData(stack, script, FIXED_FLAGS, *c.checker, SigVersion::WITNESS_V0, &expected)) {
            expected = (stack.size() == 1 && CastToBool(stack.back())) ? SCRIPT_ERR_OK : SCRIPT_ERR_CLEANSTACK;
        }
        CScriptWitness w;
        w.stack = c.items;
        ScriptError got = SCRIPT_ERR_UNKNOWN_ERROR;
        const bool ok = VerifyScript(CScript(), script, &w, FIXED_FLAGS, *c.checker, &got);
        EXPECT_EQ(ok, got == SCRIPT_ERR_OK) << c.name;
        EXPECT_EQ(ScriptErrorName(got), ScriptErrorName(expected)) << c.name;
    }
    // The valid case passes and the others fail: the table does not agree by failing everywhere.
    std::vector<Bytes> valid{key.pubkey, sig};
    EXPECT_SPEND(Verify(spend, CScript(), valid, FIXED_FLAGS), SCRIPT_ERR_OK);
    EXPECT_SPEND(Verify(spend, CScript(), {other.pubkey, spend.MlDsaSig(other)}, FIXED_FLAGS), SCRIPT_ERR_EVAL_FALSE);
}

TEST(ModernRoad, ShapeWithUnknownKindAndModernRedeemScript)
{
    const MlDsaKey& key = TestMlDsaKey(1, 1);
    // Version 1 kind 3 has the shape but names no scheme.
    const Spend unknown(MlDsaKeyScript(key.key_hash, 1, 3));
    // The error is a false result and not a bad opcode. The script is therefore still taken down
    // the modern road by its shape, and the unknown kind fails there.
    EXPECT_SPEND(Verify(unknown, CScript(), {key.pubkey, Bytes(2420, 1)}, FIXED_FLAGS), SCRIPT_ERR_EVAL_FALSE);

    // Inside pay-to-script-hash the modern script is a base script: the opcode does not exist.
    const CScript modern = MlDsaKeyScript(key.key_hash, 1, 1);
    const Spend nested(P2SH(modern));
    // The redeem script hashes correctly, so the spend gets past the pay-to-script-hash check and
    // fails only when the redeem script itself runs.
    EXPECT_SPEND(Verify(nested, PushOnly(ToBytes(modern)), {}, FIXED_FLAGS), SCRIPT_ERR_BAD_OPCODE);
}

// ---------------------------------------------------------------------------------------------
// Witness version 0

TEST(WitnessV0Road, OnlyUnifiedKeyHashSpendsPass)
{
    const CKey key = TestKey(7);
    const Spend spend(P2WPKH(key));
    // Signature first, then public key. The same pair is reused below against other outputs, so
    // those failures come from the output or the flags.
    const std::vector<Bytes> good{spend.EcdsaSig(key, SigVersion::WITNESS_V0), PubBytes(key)};
    EXPECT_SPEND(Verify(spend, CScript(), good, FIXED_FLAGS), SCRIPT_ERR_OK);
    EXPECT_SPEND(Verify(spend, CScript(), good, FIXED_FLAGS & ~SCRIPT_VERIFY_UNIFIED_SIGHASH), SCRIPT_ERR_EVAL_FALSE);
    EXPECT_SPEND(Verify(spend, PushOnly({1}), good, FIXED_FLAGS), SCRIPT_ERR_WITNESS_MALLEATED);

    // A legacy hash type (no unified bit) can never be valid: its hash is never computed.
    Bytes sig01 = good[0];
    // The last byte of an ECDSA signature in a script is its hash type. Only that byte changes;
    // the signature before it stays as it was.
    sig01.back() = SIGHASH_ALL;
    EXPECT_SPEND(Verify(spend, CScript(), {sig01, good[1]}, FIXED_FLAGS), SCRIPT_ERR_EVAL_FALSE);

    // Version 0 with neither 20 nor 32 bytes is an error of its own and is not treated as a
    // program for future use.
    const Spend wrong_length(CScript() << OP_0 << Bytes(21, 0x11));
    EXPECT_SPEND(Verify(wrong_length, CScript(), good, FIXED_FLAGS), SCRIPT_ERR_WITNESS_PROGRAM_WRONG_LENGTH);

    // Script-hash programs are unspendable, whatever the witness holds.
    const CScript leaf = CScript() << OP_1;
    uint256 sh;
    // The program is the true SHA256 of the leaf. The second witness below reveals that very
    // script, which is OP_1, so the refusal cannot be blamed on a wrong hash or a false script.
    SHA256Hasher().Write(leaf.data(), leaf.size()).Finalize(sh.begin());
    const Spend p2wsh(CScript() << OP_0 << std::span<const unsigned char>{sh.begin(), 32});
    for (const std::vector<Bytes>& w : {std::vector<Bytes>{}, std::vector<Bytes>{ToBytes(leaf)}, good}) {
        EXPECT_SPEND(Verify(p2wsh, CScript(), w, FIXED_FLAGS), SCRIPT_ERR_EVAL_FALSE);
    }
}

TEST(WitnessV0Road, NestedKeyHashNeedsTheCanonicalPush)
{
    const CKey key = TestKey(8);
    const CScript redeem = P2WPKH(key);
    const Spend spend(P2SH(redeem));
    const std::vector<Bytes> witness{spend.EcdsaSig(key, SigVersion::WITNESS_V0), PubBytes(key)};
    EXPECT_SPEND(Verify(spend, PushOnly(ToBytes(redeem)), witness, FIXED_FLAGS), SCRIPT_ERR_OK);

    CScript pushdata1;
    // The same redeem bytes behind a longer length prefix. The pushed element and its hash are
    // unchanged, so only the comparison with the canonical push can refuse it.
    pushdata1.push_back(OP_PUSHDATA1);
    pushdata1.push_back(static_cast<unsigned char>(redeem.size()));
    pushdata1.insert(pushdata1.end(), redeem.begin(), redeem.end());
    EXPECT_SPEND(Verify(spend, pushdata1, witness, FIXED_FLAGS), SCRIPT_ERR_WITNESS_MALLEATED_P2SH);
    // Here the last push is correct, but the signature script holds something besides it. With a
    // nested witness program it must be that one push and nothing else.
    CScript two_pushes = CScript() << OP_1;
    two_pushes << std::span<const unsigned char>{redeem.data(), redeem.size()};
    EXPECT_SPEND(Verify(spend, two_pushes, witness, FIXED_FLAGS), SCRIPT_ERR_WITNESS_MALLEATED_P2SH);
}

// ---------------------------------------------------------------------------------------------
// Classic road and pay-to-script-hash

TEST(ClassicRoad, PayToScriptHashAndStackRules)
{
    const CKey key1 = TestKey(1);
    const CKey key2 = TestKey(2);
    const CScript redeem = CScript() << OP_2 << PubBytes(key1) << PubBytes(key2) << OP_2 << OP_CHECKMULTISIG;
    const Spend spend(P2SH(redeem));
    // OP_CHECKMULTISIG takes one element more than it needs. The empty one placed here also
    // satisfies the null-dummy rule. The signatures must follow in the order of their keys.
    CScript sig = CScript() << OP_0;
    sig << spend.EcdsaSig(key1, SigVersion::BASE) << spend.EcdsaSig(key2, SigVersion::BASE)
        << std::span<const unsigned char>{redeem.data(), redeem.size()};
    EXPECT_SPEND(Verify(spend, sig, {}, FIXED_FLAGS | SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_CLEANSTACK), SCRIPT_ERR_OK);
    // A witness nobody asked for.
    EXPECT_SPEND(Verify(spend, sig, {Bytes{1}}, FIXED_FLAGS), SCRIPT_ERR_WITNESS_UNEXPECTED);
    // An extra element under the clean-stack rule.
    CScript extra = CScript() << OP_1;
    // The additional 1 ends up below everything the redeem script consumes, so the result on top
    // is still true and only the clean-stack flag notices it.
    extra.insert(extra.end(), sig.begin(), sig.end());
    EXPECT_SPEND(Verify(spend, extra, {}, FIXED_FLAGS), SCRIPT_ERR_OK);
    EXPECT_SPEND(Verify(spend, extra, {}, FIXED_FLAGS | SCRIPT_VERIFY_CLEANSTACK), SCRIPT_ERR_CLEANSTACK);
    // Without P2SH the output script alone decides: the hash matches.
    EXPECT_SPEND(Verify(spend, sig, {}, SCRIPT_VERIFY_UNIFIED_SIGHASH), SCRIPT_ERR_OK);

    // A signature script that is not push-only.
    CScript not_push = CScript() << OP_0 << OP_NOP;
    not_push << std::span<const unsigned char>{redeem.data(), redeem.size()};
    EXPECT_SPEND(Verify(spend, not_push, {}, FIXED_FLAGS), SCRIPT_ERR_SIG_PUSHONLY);
    const Spend bare(CScript() << OP_1);
    EXPECT_SPEND(Verify(bare, CScript() << OP_NOP, {}, FIXED_FLAGS), SCRIPT_ERR_OK);
    EXPECT_SPEND(Verify(bare, CScript() << OP_NOP, {}, FIXED_FLAGS | SCRIPT_VERIFY_SIGPUSHONLY), SCRIPT_ERR_SIG_PUSHONLY);
    // A witness holding one empty element is still a witness: the number of elements counts, not
    // their content.
    EXPECT_SPEND(Verify(bare, CScript(), {Bytes{}}, FIXED_FLAGS), SCRIPT_ERR_WITNESS_UNEXPECTED);
    const Spend false_out(CScript() << OP_0);
    EXPECT_SPEND(Verify(false_out, CScript(), {}, FIXED_FLAGS), SCRIPT_ERR_EVAL_FALSE);
}

TEST(ClassicRoad, ReducedLimitsOnPayToScriptHash)
{
    // A 400-byte redeem script may be pushed; its arguments are held to 256 bytes.
    CScript redeem;
    // Each round adds 1 + 75 + 1 = 77 bytes and leaves the stack as it was. Five rounds give 385,
    // the shorter push 15 more, and OP_1 brings the script to 401. No push inside comes near 256
    // bytes, so only the size of the script as a whole is tested.
    for (int i = 0; i < 5; ++i) redeem << Bytes(75, 0x42) << OP_DROP;
    redeem << Bytes(13, 0x42) << OP_DROP;
    redeem << OP_1;
    ASSERT_GE(redeem.size(), 400U);
    const Spend spend(P2SH(redeem));
    const unsigned int flags = FIXED_FLAGS | SCRIPT_VERIFY_REDUCED_LIMITS;
    EXPECT_SPEND(Verify(spend, PushOnly(ToBytes(redeem)), {}, flags), SCRIPT_ERR_OK);
    // 256 is the largest argument accepted, and the 300 bytes below are over it. The argument
    // stays on the stack under the result, which passes because the clean-stack flag is not set.
    CScript with_256 = CScript() << Bytes(256, 1);
    with_256 << ToBytes(redeem);
    EXPECT_SPEND(Verify(spend, with_256, {}, flags), SCRIPT_ERR_OK);
    CScript with_300 = CScript() << Bytes(300, 1);
    with_300 << ToBytes(redeem);
    EXPECT_SPEND(Verify(spend, with_300, {}, flags), SCRIPT_ERR_PUSH_SIZE);
    EXPECT_SPEND(Verify(spend, with_300, {}, FIXED_FLAGS), SCRIPT_ERR_OK);
    // Outside pay-to-script-hash the signature script keeps the reduced limit.
    const Spend bare(CScript() << OP_DROP << OP_1);
    // The same 300 bytes that pass as an argument without the flag. Here the pushed element is no
    // redeem script, so it gets no exemption.
    EXPECT_SPEND(Verify(bare, PushOnly(Bytes(300, 1)), {}, flags), SCRIPT_ERR_PUSH_SIZE);
}

// ---------------------------------------------------------------------------------------------
// Taproot

TEST(TaprootRoad, KeyPathAndAnnex)
{
    const CKey key = TestKey(9);
    const XOnlyPubKey internal{key.GetPubKey()};
    // A null merkle root means that no script tree is committed to, so the output can be spent by
    // signature only.
    const auto out = internal.CreateTapTweak(nullptr);
    ASSERT_TRUE(out);
    const Bytes program(out->first.begin(), out->first.end());
    const Spend spend(WitnessV1(program));
    ScriptExecutionData e;
    // The signature hash covers whether an annex is present. "None" must therefore be a stated
    // value and not an unset one.
    e.m_annex_init = true;
    const Bytes sig = spend.SchnorrSig(key, SigVersion::TAPROOT, e, nullptr);
    EXPECT_SPEND(Verify(spend, CScript(), {sig}, FIXED_FLAGS), SCRIPT_ERR_OK);
    EXPECT_SPEND(Verify(spend, CScript(), {sig}, FIXED_FLAGS & ~SCRIPT_VERIFY_TAPROOT), SCRIPT_ERR_TAPROOT_NOT_ENABLED);
    EXPECT_SPEND(Verify(spend, CScript(), {}, FIXED_FLAGS), SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY);
    Bytes bad = sig;
    bad[3] ^= 1;
    EXPECT_SPEND(Verify(spend, CScript(), {bad}, FIXED_FLAGS), SCRIPT_ERR_SCHNORR_SIG);
    EXPECT_SPEND(Verify(spend, PushOnly({1}), {sig}, FIXED_FLAGS), SCRIPT_ERR_WITNESS_MALLEATED);

    // The annex is committed to: a signature made without it fails with it, and the reverse.
    const Bytes annex{ANNEX_TAG, 0x01, 0x02};
    EXPECT_SPEND(Verify(spend, CScript(), {sig, annex}, FIXED_FLAGS), SCRIPT_ERR_SCHNORR_SIG);
    ScriptExecutionData ea = e;
    ea.m_annex_present = true;
    HashWriter hw;
    // The hash covers the annex with its length prefix, which the stream operator writes for a
    // vector. Hashing the bare bytes would give a different message and the signature below would
    // fail.
    hw << annex;
    ea.m_annex_hash = hw.GetSHA256();
    const Bytes sig_annex = spend.SchnorrSig(key, SigVersion::TAPROOT, ea, nullptr);
    EXPECT_SPEND(Verify(spend, CScript(), {sig_annex, annex}, FIXED_FLAGS), SCRIPT_ERR_OK);
    EXPECT_SPEND(Verify(spend, CScript(), {sig_annex}, FIXED_FLAGS), SCRIPT_ERR_SCHNORR_SIG);
    // The signature is the valid one from above, so the size error comes from the annex being
    // present under the reduced limits.
    EXPECT_SPEND(Verify(spend, CScript(), {sig_annex, annex}, FIXED_FLAGS | SCRIPT_VERIFY_REDUCED_LIMITS), SCRIPT_ERR_PUSH_SIZE);
    // A lone element starting with 0x50 is a signature, not an annex.
    EXPECT_SPEND(Verify(spend, CScript(), {annex}, FIXED_FLAGS), SCRIPT_ERR_SCHNORR_SIG_SIZE);

    // In a redeem script a version-1 32-byte program is only an upgradable program.
    const CScript redeem = WitnessV1(program);
    const Spend nested(P2SH(redeem));
    // The nested program is not checked as taproot at all, so the witness plays no part in this
    // success; the next call shows the flag that refuses such programs.
    EXPECT_SPEND(Verify(nested, PushOnly(ToBytes(redeem)), {sig}, FIXED_FLAGS), SCRIPT_ERR_OK);
    EXPECT_SPEND(Verify(nested, PushOnly(ToBytes(redeem)), {sig}, FIXED_FLAGS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM),
                 SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM);
}

TEST(TaprootRoad, ControlBlockSizes)
{
    const CKey key = TestKey(10);
    const CScript leaf = CScript() << OP_1;
    // The limit is 128 nodes, or 33 + 32 · 128 = 4129 bytes. Under the reduced limits it is 7
    // nodes, or 33 + 224 = 257 bytes. Each limit is tested at its last accepted value and one node
    // above.
    const struct {
        size_t nodes;
        bool reduced;
        ScriptError expected;
    } cases[] = {
        {0, false, SCRIPT_ERR_OK},   {128, false, SCRIPT_ERR_OK}, {129, false, SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE},
        {7, true, SCRIPT_ERR_OK},    {8, true, SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE},
    };
    for (const auto& c : cases) {
        // Build the commitment for up to 128 nodes; past that, extend the control block only.
        const TapLeaf t = MakeTapLeaf(key, leaf, TAPROOT_LEAF_TAPSCRIPT, RandomPath(std::min<size_t>(c.nodes, 128), 1));
        Bytes control = t.control;
        // The filler does not belong to the commitment, but the size is judged first, so the
        // expected error is the wrong size and not a mismatch.
        if (c.nodes > 128) control.resize(control.size() + 32 * (c.nodes - 128), 0x33);
        ASSERT_EQ(control.size(), 33 + 32 * c.nodes);
        const Spend spend(WitnessV1(t.program));
        const unsigned int flags = FIXED_FLAGS | (c.reduced ? static_cast<unsigned int>(SCRIPT_VERIFY_REDUCED_LIMITS) : 0U);
        EXPECT_SPEND(Verify(spend, CScript(), {ToBytes(leaf), control}, flags), c.expected) << c.nodes;
    }
    const TapLeaf t = MakeTapLeaf(key, leaf, TAPROOT_LEAF_TAPSCRIPT, {});
    const Spend spend(WitnessV1(t.program));
    // None of these is 33 plus a multiple of 32: two are too short for even the internal key, and
    // two lie between the sizes for zero nodes and one node, 33 and 65.
    for (const size_t size : {size_t{0}, size_t{32}, size_t{34}, size_t{64}}) {
        Bytes control = t.control;
        control.resize(size, 0x01);
        EXPECT_SPEND(Verify(spend, CScript(), {ToBytes(leaf), control}, FIXED_FLAGS), SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE);
    }
    // A flipped parity bit breaks the commitment.
    Bytes flipped = t.control;
    flipped[0] ^= 1;
    EXPECT_SPEND(Verify(spend, CScript(), {ToBytes(leaf), flipped}, FIXED_FLAGS), SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH);
    // So does another leaf.
    EXPECT_SPEND(Verify(spend, CScript(), {ToBytes(CScript() << OP_2), t.control}, FIXED_FLAGS),
                 SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH);
}

TEST(TaprootRoad, TapscriptLeaves)
{
    const CKey key = TestKey(11);
    const XOnlyPubKey xkey{key.GetPubKey()};
    // Builds the output for the leaf and spends it through a path of two nodes. The script and the
    // control block must be the last two witness elements, in that order. A signature commits to
    // the leaf hash, so it can be made only after the leaf and goes below the other arguments.
    const auto run = [&](const CScript& leaf, std::vector<Bytes> args, unsigned int flags,
                         unsigned char version = TAPROOT_LEAF_TAPSCRIPT, bool sign = false) {
        const TapLeaf t = MakeTapLeaf(key, leaf, version, RandomPath(2, 5));
        const Spend spend(WitnessV1(t.program));
        if (sign) args.insert(args.begin(), spend.SchnorrSig(key, SigVersion::TAPSCRIPT, LeafExecData(t.leaf_hash), nullptr));
        args.push_back(ToBytes(leaf));
        args.push_back(t.control);
        return Verify(spend, CScript(), args, flags);
    };
    const CScript checksig = CScript() << std::span<const unsigned char>{xkey.begin(), 32} << OP_CHECKSIG;
    EXPECT_SPEND(run(checksig, {}, FIXED_FLAGS, TAPROOT_LEAF_TAPSCRIPT, true), SCRIPT_ERR_OK);
    // A non-empty signature that does not verify aborts the script at once. An empty one, as in
    // the next call, only makes OP_CHECKSIG return false.
    EXPECT_SPEND(run(checksig, {Bytes(64, 1)}, FIXED_FLAGS), SCRIPT_ERR_SCHNORR_SIG);
    EXPECT_SPEND(run(checksig, {Bytes{}}, FIXED_FLAGS), SCRIPT_ERR_EVAL_FALSE);
    // Two true elements remain. Tapscript demands exactly one, without the clean-stack flag being
    // set.
    EXPECT_SPEND(run(CScript() << OP_1 << OP_1, {}, FIXED_FLAGS), SCRIPT_ERR_CLEANSTACK);

    // The modern opcodes are OP_SUCCESS values in tapscript.
    const CScript modern = CScript() << OP_0 << OP_CHECKMODERNSIG;
    EXPECT_SPEND(run(modern, {}, FIXED_FLAGS), SCRIPT_ERR_OK);
    EXPECT_SPEND(run(modern, {}, FIXED_FLAGS | SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS), SCRIPT_ERR_DISCOURAGE_OP_SUCCESS);
    // ...even after a step that would fail, but not after an unreadable push.
    EXPECT_SPEND(run(CScript() << OP_RETURN << OP_CHECKMODERNPOLICY, {}, FIXED_FLAGS), SCRIPT_ERR_OK);
    CScript truncated = CScript() << OP_CHECKMODERNSIG;
    // The opcode 0xbb is now read as the length of a push, 187 bytes, none of which follow. The
    // scan for success opcodes stops at this error before it has seen one.
    truncated.insert(truncated.begin(), OP_PUSHDATA1);
    EXPECT_SPEND(run(truncated, {}, FIXED_FLAGS), SCRIPT_ERR_BAD_OPCODE);

    // Unknown leaf versions are anyone-can-spend unless discouraged.
    EXPECT_SPEND(run(CScript() << OP_RETURN, {}, FIXED_FLAGS, 0xc2), SCRIPT_ERR_OK);
    EXPECT_SPEND(run(CScript() << OP_RETURN, {}, FIXED_FLAGS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION, 0xc2),
                 SCRIPT_ERR_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION);

    // Stack limits on entry to the leaf.
    EXPECT_SPEND(run(CScript() << OP_DROP << OP_1, {Bytes(520, 1)}, FIXED_FLAGS), SCRIPT_ERR_OK);
    EXPECT_SPEND(run(CScript() << OP_DROP << OP_1, {Bytes(521, 1)}, FIXED_FLAGS), SCRIPT_ERR_PUSH_SIZE);
    EXPECT_SPEND(run(CScript() << OP_DROP << OP_1, {Bytes(257, 1)}, FIXED_FLAGS | SCRIPT_VERIFY_REDUCED_LIMITS),
                 SCRIPT_ERR_PUSH_SIZE);
    CScript drop_all;
    // 999 drops leave one of 1000 elements, which is a valid end. From 1001 they would leave two
    // and fail the clean-stack rule, so the stack-size error shows that the count is checked
    // before the leaf runs.
    for (int i = 0; i < 999; ++i) drop_all << OP_DROP;
    EXPECT_SPEND(run(drop_all, std::vector<Bytes>(1000, Bytes{1}), FIXED_FLAGS), SCRIPT_ERR_OK);
    EXPECT_SPEND(run(drop_all, std::vector<Bytes>(1001, Bytes{1}), FIXED_FLAGS), SCRIPT_ERR_STACK_SIZE);
}

TEST(TaprootRoad, ValidationWeightFollowsTheWitnessSize)
{
    // Each round checks one 64-byte signature against an unknown (33-byte) key type: 50 units of
    // weight for 36 bytes of script. With a 64-byte argument and a 34-byte control block the
    // budget is 153 + 36·n, so 10 rounds fit and 11 do not.
    const CKey key = TestKey(12);
    const auto run = [&](int rounds) {
        CScript leaf;
        // Each round takes 1 + 34 + 1 = 36 bytes. OP_DUP keeps the argument for the next round,
        // and the copy left at the end is the single true element. Ten rounds have 153 + 360 = 513
        // units for a cost of 500; eleven have 549 for 550 and miss by one.
        for (int i = 0; i < rounds; ++i) leaf << OP_DUP << Bytes(33, 2) << OP_CHECKSIGVERIFY;
        const TapLeaf t = MakeTapLeaf(key, leaf, TAPROOT_LEAF_TAPSCRIPT, {});
        const Spend spend(WitnessV1(t.program));
        return Verify(spend, CScript(), {Bytes(64, 0x42), ToBytes(leaf), t.control}, FIXED_FLAGS);
    };
    EXPECT_SPEND(run(10), SCRIPT_ERR_OK);
    EXPECT_SPEND(run(11), SCRIPT_ERR_TAPSCRIPT_VALIDATION_WEIGHT);
}

TEST(OtherPrograms, AnchorsAndUpgradablePrograms)
{
    const Spend anchor(CScript() << OP_1 << Bytes{0x4e, 0x73});
    const unsigned int discourage = FIXED_FLAGS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM;
    EXPECT_SPEND(Verify(anchor, CScript(), {}, discourage), SCRIPT_ERR_OK);
    // The anchor is recognised only with an empty witness. With an element in it, the output is
    // treated like any other unknown program and falls under the discourage flag.
    EXPECT_SPEND(Verify(anchor, CScript(), {Bytes{1}}, discourage), SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM);
    EXPECT_SPEND(Verify(anchor, CScript(), {Bytes{1}}, FIXED_FLAGS), SCRIPT_ERR_OK);
    const Spend v2(CScript() << OP_2 << Bytes(32, 7));
    EXPECT_SPEND(Verify(v2, CScript(), {}, FIXED_FLAGS), SCRIPT_ERR_OK);
    EXPECT_SPEND(Verify(v2, CScript(), {}, discourage), SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM);
    // Version 1 with a length other than 32 is not taproot, so it stays an upgradable program.
    const Spend v1_short(CScript() << OP_1 << Bytes(20, 7));
    EXPECT_SPEND(Verify(v1_short, CScript(), {Bytes{1}}, discourage), SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM);
}

TEST(CountWitnessSigOps, KeyHashProgramsOnly)
{
    const CKey key = TestKey(3);
    const CScript p2wpkh = P2WPKH(key);
    const CScript p2wsh = CScript() << OP_0 << Bytes(32, 1);
    const unsigned int flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    CScriptWitness witness;
    // Placeholder bytes with plausible lengths. Counting goes by the shape of the program and
    // checks no signature, so they need not be valid.
    witness.stack = {Bytes(72, 1), Bytes(33, 2)};
    EXPECT_EQ(CountWitnessSigOps(CScript(), p2wpkh, &witness, flags), 1U);
    EXPECT_EQ(CountWitnessSigOps(PushOnly(ToBytes(p2wpkh)), P2SH(p2wpkh), &witness, flags), 1U);
    EXPECT_EQ(CountWitnessSigOps(CScript(), p2wsh, &witness, flags), 0U);
    EXPECT_EQ(CountWitnessSigOps(PushOnly(ToBytes(p2wsh)), P2SH(p2wsh), &witness, flags), 0U);
    // Without the witness flag the output is not read as a program at all and counts for nothing.
    EXPECT_EQ(CountWitnessSigOps(CScript(), p2wpkh, &witness, SCRIPT_VERIFY_P2SH), 0U);
    // The redeem script is the same as in the nested case above, but OP_NOP makes the signature
    // script more than pushes, so no program is taken from it.
    EXPECT_EQ(CountWitnessSigOps(CScript() << OP_NOP << ToBytes(p2wpkh), P2SH(p2wpkh), &witness, flags), 0U);
    // The witness pointer may be null. A version 1 program adds nothing to this count.
    EXPECT_EQ(CountWitnessSigOps(CScript(), CScript() << OP_1 << Bytes(32, 1), nullptr, flags), 0U);
}

// ---------------------------------------------------------------------------------------------
// BIP 341 wallet vectors: leaf hashes, merkle root, tweak, output key and control blocks.

namespace {

struct TreeResult {
    uint256 hash;
    std::vector<std::pair<int, uint256>> leaves; // (id, leaf hash)
    std::map<int, std::vector<uint256>> paths;   // id -> path from the leaf up
};

// Returns the hash of a subtree with its leaves and their paths. An object is a leaf, a list of
// one element stands for that element, and a list of two is a branch. Each level appends the hash
// of the sibling after its children have returned, so a path runs from the leaf up to the root,
// which is the order a control block needs.
TreeResult WalkTree(const UniValue& node)
{
    TreeResult r;
    if (node.IsObject()) {
        const int id = node["id"].getInt<int>();
        const Bytes script = ParseHex(node["script"].AsString());
        r.hash = TapLeafHash(static_cast<unsigned char>(node["leafVersion"].getInt<int>()),
                             CScript(script.begin(), script.end()));
        r.leaves.emplace_back(id, r.hash);
        // The empty path is a real entry: a tree with a single leaf has a control block without
        // nodes, and a branch above extends only the entries it finds.
        r.paths[id] = {};
        return r;
    }
    const auto& kids = node.AsArray().Values();
    if (kids.size() == 1) return WalkTree(kids[0]);
    TreeResult a = WalkTree(kids.at(0));
    TreeResult b = WalkTree(kids.at(1));
    for (auto& [id, path] : a.paths) path.push_back(b.hash);
    for (auto& [id, path] : b.paths) path.push_back(a.hash);
    r.hash = TapBranchHash(a.hash, b.hash);
    r.leaves = a.leaves;
    r.leaves.insert(r.leaves.end(), b.leaves.begin(), b.leaves.end());
    r.paths = a.paths;
    // The ids must be distinct across the tree, since insert keeps the first entry when a key
    // occurs twice.
    r.paths.insert(b.paths.begin(), b.paths.end());
    return r;
}

// Prints the bytes in the order they are stored, which is how the vectors write their hashes.
std::string HashHex(const uint256& h) { return HexStr(std::span<const unsigned char>{h.begin(), 32}); }

} // namespace

TEST(Bip341WalletVectors, ScriptTreesAndControlBlocks)
{
    const UniValue root = ReadTestDataJson("script/bip341_wallet_test_vectors.json");
    const auto& vectors = root["script_pubkey"].AsArray().Values();
    // Fixes the number of vectors, so a shortened data file cannot pass by testing less.
    ASSERT_EQ(vectors.size(), 7U);
    bool saw_odd = false;
    bool saw_even = false;
    for (const UniValue& v : vectors) {
        const Bytes internal_bytes = ParseHex(v["given"]["internalPubkey"].AsString());
        const XOnlyPubKey internal{std::span<const unsigned char>{internal_bytes}};
        const UniValue& tree = v["given"]["scriptTree"];
        const UniValue& inter = v["intermediary"];
        const UniValue& expected = v["expected"];
        std::optional<TreeResult> walked;
        if (!tree.IsNull()) walked = WalkTree(tree);
        // Points into walked, which must outlive its uses below. It is null for an output without
        // scripts, and the tweak then commits to the internal key alone.
        const uint256* merkle_root = walked ? &walked->hash : nullptr;
        if (walked) {
            EXPECT_EQ(HashHex(walked->hash), inter["merkleRoot"].AsString());
            const auto& leaf_hashes = inter["leafHashes"].AsArray().Values();
            // The id of a leaf is its index in the list of expected hashes, and at() throws if the
            // tree and the list do not fit together.
            for (const auto& [id, hash] : walked->leaves) EXPECT_EQ(HashHex(hash), leaf_hashes.at(id).AsString());
        }
        EXPECT_EQ(HashHex(internal.TapTweakHash(merkle_root)), inter["tweak"].AsString());
        const auto tweaked = internal.CreateTapTweak(merkle_root);
        ASSERT_TRUE(tweaked);
        EXPECT_EQ(HexStr(std::span<const unsigned char>{tweaked->first.begin(), 32}), inter["tweakedPubkey"].AsString());
        const Bytes program(tweaked->first.begin(), tweaked->first.end());
        EXPECT_EQ(HexStr(WitnessV1(program)), expected["script_pubkey"].AsString());
        (tweaked->second ? saw_odd : saw_even) = true;
        // Without a tree there is no script path, hence no control block to compare.
        if (!walked) continue;

        const auto& controls = expected["scriptPathControlBlocks"].AsArray().Values();
        for (const auto& [id, leaf_hash] : walked->leaves) {
            const Bytes want = ParseHex(controls.at(id).AsString());
            // The leaf version is in the vector's control block; the parity bit must be ours.
            Bytes control;
            control.reserve(want.size());
            // The mask keeps the version bits of the expected first byte and removes its parity.
            // Copying that byte whole would make the parity test agree with itself.
            control.push_back(static_cast<unsigned char>((want.at(0) & TAPROOT_LEAF_MASK) | (tweaked->second ? 1 : 0)));
            control.insert(control.end(), internal_bytes.begin(), internal_bytes.end());
            for (const uint256& node : walked->paths[id]) control.insert(control.end(), node.begin(), node.end());
            EXPECT_EQ(HexStr(control), controls.at(id).AsString());
            EXPECT_TRUE(VerifyTaprootCommitment(control, program, leaf_hash));
            // The version and the path are unchanged, so only the parity makes the second check
            // fail. The block must be compared with the vector before this line alters it.
            control[0] ^= 1;
            EXPECT_FALSE(VerifyTaprootCommitment(control, program, leaf_hash));
        }
    }
    // Both parities occur, so a constant parity would fail some control block above.
    EXPECT_TRUE(saw_odd);
    EXPECT_TRUE(saw_even);
}

// ---------------------------------------------------------------------------------------------
// Flag monotonicity over valid spends and random mutations of them.

namespace {

// An output together with a signature script and witness that satisfy it; the random test mutates
// copies of the latter two.
struct SpendCase {
    std::unique_ptr<Spend> spend;
    CScript script_sig;
    std::vector<Bytes> witness;
};

std::vector<SpendCase> ValidSpends()
{
    std::vector<SpendCase> out;
    // Takes ownership of all three parts. The signatures are made through the Spend, so each block
    // below has to finish its witness or signature script before it moves the pointer away.
    const auto add = [&](std::unique_ptr<Spend> s, CScript sig, std::vector<Bytes> w) {
        out.push_back({std::move(s), std::move(sig), std::move(w)});
    };
    const CKey k1 = TestKey(21);
    const CKey k2 = TestKey(22);
    {
        auto s = std::make_unique<Spend>(P2WPKH(k1));
        std::vector<Bytes> w{s->EcdsaSig(k1, SigVersion::WITNESS_V0), PubBytes(k1)};
        add(std::move(s), CScript(), std::move(w));
    }
    {
        const CScript redeem = P2WPKH(k2);
        auto s = std::make_unique<Spend>(P2SH(redeem));
        std::vector<Bytes> w{s->EcdsaSig(k2, SigVersion::WITNESS_V0), PubBytes(k2)};
        add(std::move(s), PushOnly(ToBytes(redeem)), std::move(w));
    }
    {
        const MlDsaKey& key = TestMlDsaKey(1, 1);
        auto s = std::make_unique<Spend>(MlDsaKeyScript(key.key_hash, 1, 1));
        std::vector<Bytes> w{key.pubkey, s->MlDsaSig(key)};
        add(std::move(s), CScript(), std::move(w));
    }
    {
        const CScript redeem = CScript() << OP_1 << PubBytes(k1) << PubBytes(k2) << OP_2 << OP_CHECKMULTISIG;
        auto s = std::make_unique<Spend>(P2SH(redeem));
        // One signature is enough here, and it is by the second key, so the check has to pass over
        // the first.
        CScript sig = CScript() << OP_0 << s->EcdsaSig(k2, SigVersion::BASE) << ToBytes(redeem);
        add(std::move(s), std::move(sig), {});
    }
    {
        auto s = std::make_unique<Spend>(CScript() << PubBytes(k1) << OP_CHECKSIG);
        CScript sig = CScript() << s->EcdsaSig(k1, SigVersion::BASE);
        add(std::move(s), std::move(sig), {});
    }
    {
        const XOnlyPubKey internal{k1.GetPubKey()};
        const auto tweaked = internal.CreateTapTweak(nullptr);
        auto s = std::make_unique<Spend>(WitnessV1(Bytes(tweaked->first.begin(), tweaked->first.end())));
        ScriptExecutionData e;
        e.m_annex_init = true;
        std::vector<Bytes> w{s->SchnorrSig(k1, SigVersion::TAPROOT, e, nullptr)};
        add(std::move(s), CScript(), std::move(w));
    }
    {
        const XOnlyPubKey x2{k2.GetPubKey()};
        // A leaf with two branches, so that a mutation of the witness can also change which one
        // runs. The element 1 above the signature selects the branch that checks it.
        const CScript leaf = CScript() << OP_IF << std::span<const unsigned char>{x2.begin(), 32} << OP_CHECKSIG
                                       << OP_ELSE << OP_1 << OP_ENDIF;
        const TapLeaf t = MakeTapLeaf(k1, leaf, TAPROOT_LEAF_TAPSCRIPT, RandomPath(3, 9));
        auto s = std::make_unique<Spend>(WitnessV1(t.program));
        std::vector<Bytes> w{s->SchnorrSig(k2, SigVersion::TAPSCRIPT, LeafExecData(t.leaf_hash), nullptr), Bytes{1},
                             ToBytes(leaf), t.control};
        add(std::move(s), CScript(), std::move(w));
    }
    {
        auto s = std::make_unique<Spend>(CScript() << OP_1 << Bytes{0x4e, 0x73});
        add(std::move(s), CScript(), {});
    }
    {
        // A spend without any signature: the two equal numbers alone decide, so changes to its
        // signature script test the plain stack rules.
        auto s = std::make_unique<Spend>(CScript() << OP_2 << OP_EQUAL);
        add(std::move(s), CScript() << OP_2, {});
    }
    return out;
}

// Collects the flags that are not already part of the fixed set. Since the fixed ones are on in
// each run below, only these can be added to a failing spend.
std::vector<unsigned int> RestrictiveFlags()
{
    std::vector<unsigned int> out;
    for (const auto& [name, bit] : AllFlags()) {
        if (!(FIXED_FLAGS & bit)) out.push_back(bit);
    }
    return out;
}

} // namespace

TEST(FlagMonotonicity, AddingARestrictiveFlagNeverTurnsFailureIntoSuccess)
{
    const std::vector<SpendCase> spends = ValidSpends();
    const std::vector<unsigned int> restrictive = RestrictiveFlags();
    for (const SpendCase& s : spends) {
        // Each spend has to pass before it is mutated; otherwise the failures counted below could
        // come from a broken case instead of a mutation or a flag.
        EXPECT_SPEND(Verify(*s.spend, s.script_sig, s.witness, FIXED_FLAGS), SCRIPT_ERR_OK) << HexStr(s.spend->spent[0].scriptPubKey);
    }
    // The fixed seed repeats the same draws from run to run, so a reported failure can be
    // reproduced.
    std::mt19937 rng(20261216);
    size_t failures = 0;
    for (int round = 0; round < 600; ++round) {
        const SpendCase& s = spends[rng() % spends.size()];
        CScript sig = s.script_sig;
        std::vector<Bytes> witness = s.witness;
        // Mutate: flip a byte, drop or add an element, or change nothing.
        switch (rng() % 5) {
        case 0:
            if (!witness.empty()) {
                Bytes& e = witness[rng() % witness.size()];
                // The value lies between 1 and 255 and is never 0, so the byte is certain to
                // change.
                if (!e.empty()) e[rng() % e.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
            }
            break;
        case 1:
            if (!sig.empty()) sig[rng() % sig.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
            break;
        case 2:
            if (!witness.empty()) witness.erase(witness.begin() + rng() % witness.size());
            break;
        case 3:
            // Adds an element of 0 to 2 bytes at the bottom of the stack, where it tests the rules
            // on leftovers and unexpected witnesses.
            witness.insert(witness.begin(), Bytes(rng() % 3, static_cast<unsigned char>(rng())));
            break;
        default:
            break;
        }
        unsigned int base = FIXED_FLAGS;
        for (const unsigned int bit : restrictive) {
            // Each restrictive flag is on with a chance of one in four, so the starting points
            // differ and a single added flag is also tested in combination with others.
            if (rng() % 4 == 0) base |= bit;
        }
        // A spend that still passes says nothing here, because an added flag may rightly make it
        // fail. The rule concerns only the opposite direction.
        if (Verify(*s.spend, sig, witness, base).ok) continue;
        ++failures;
        for (const unsigned int bit : restrictive) {
            if (base & bit) continue;
            // Adds one flag at a time to the same failing spend. A success would mean that
            // software knowing the newer rule accepts what older software rejects.
            EXPECT_FALSE(Verify(*s.spend, sig, witness, base | bit).ok)
                << "flags " << FlagsToString(base) << " + " << FlagsToString(bit) << " on "
                << HexStr(s.spend->spent[0].scriptPubKey);
        }
    }
    // Makes sure that the inner check really ran: if nearly all mutations were harmless, the test
    // would pass without proving anything.
    EXPECT_GT(failures, 100U);
}

// Miniscript descriptors and inference: the parser's miniscript branch and its messages, scripts
// of parsed descriptors, inference from provider contents, the round trip parse -> expand ->
// infer, and the satisfier judged by the real interpreter.

#include <script/addresstype.h>
#include <script/descriptor.h>
#include <script/descriptor_infer.h>
#include <script/interpreter.h>
#include <script/key_io.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <test/util/script_spend.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace script_test;

namespace {

std::string Hex(const CPubKey& k) { return HexStr(std::span<const unsigned char>{k.begin(), k.end()}); }
// Skips the leading parity byte and keeps the 32-byte x coordinate, the form keys take in taproot.
// The key has to be a compressed one of 33 bytes, since the length is fixed here.
std::string XHex(const CPubKey& k) { return HexStr(std::span<const unsigned char>{k.begin() + 1, 32}); }

/** Key letters A..F (standing alone as an argument) replaced by deterministic keys. */
std::string Fill(const std::string& text, bool xonly)
{
    // Copies the text one character at a time and swaps in hex for key letters, so function names,
    // numbers and wrappers pass through unchanged.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The neighbours decide what counts as a key. In "multi(2,A,B,C)" each letter sits between
        // commas or a parenthesis and is replaced, while the F of "OP_IF" is not. The i > 0 test
        // guards the look-behind and also leaves the "A" that opens "A function is needed within
        // P2WSH" alone.
        const bool arg = c >= 'A' && c <= 'F' && i > 0 && (text[i - 1] == '(' || text[i - 1] == ',') &&
                         i + 1 < text.size() && (text[i + 1] == ')' || text[i + 1] == ',');
        if (!arg) {
            out += c;
            continue;
        }
        // A becomes TestKey(1) and F becomes TestKey(6). SatisfierSoundness relies on this
        // numbering when it turns bit i of a mask into TestKey(i + 1).
        const CPubKey pk = TestKey(static_cast<unsigned char>(c - 'A' + 1)).GetPubKey();
        out += xonly ? XHex(pk) : Hex(pk);
    }
    return out;
}

// Returns the parser's message for text that must be rejected. A text that parses after all is
// reported as a test failure here, and the caller then compares whatever message was left.
std::string ParseError(const std::string& text)
{
    FlatSigningProvider out;
    std::string error;
    EXPECT_TRUE(ParseDescriptors(text, out, error).empty()) << text;
    return error;
}

TEST(DescriptorInferTests, MiniscriptBranchMessages)
{
    // Rows pair a descriptor with its exact message. Both taproot rows reach OP_IF: or_i compiles
    // to it, and l:X is shorthand for or_i(0,X). and_v(pk(A),pk(B)) fails typing because the first
    // argument of and_v must be a V expression, which the v: wrapper would make it. In the
    // timelock row, 100 is a block height and 500000000 is the first value read as a timestamp.
    const std::pair<std::string, std::string> cases[] = {
        {"and_v(v:pk(A),pk(B))", "Miniscript expressions can only be used in wsh or tr."},
        {"tr(A,or_i(pk(B),pk(C)))", "OP_IF/OP_NOTIF is not allowed in Taproot miniscript under reduced-data (outputs would be unspendable)"},
        {"tr(A,and_v(v:pk(B),l:older(1)))", "OP_IF/OP_NOTIF is not allowed in Taproot miniscript under reduced-data (outputs would be unspendable)"},
        {"wsh(older(1))", "older(1) is not sane: witnesses without signature exist"},
        {"wsh(or_b(pk(A),s:pk(A)))", "or_b(pk(A),s:pk(A)) is not sane: contains duplicate public keys"},
        {"wsh(and_v(pk(A),pk(B)))", "and_v(pk(A),pk(B)) is invalid"},
        {"wsh(and_v(v:after(100),and_v(v:after(500000000),pk(A))))",
         "and_v(v:after(100),and_v(v:after(500000000),pk(A))) is not sane: contains mixes of timelocks expressed in blocks and seconds"},
        {"wsh(or_i(pk(A),older(1)))", "or_i(pk(A),older(1)) is not sane: witnesses without signature exist"},
        {"wsh(thresh(1,pk(A),sln:after(1),sln:after(2)))",
         "thresh(1,pk(A),sln:after(1),sln:after(2)) is not sane: malleable witnesses exist"},
        {"wsh(nosuch(A))", "A function is needed within P2WSH"},
        {"wsh(pk(bad))", "pk(): key 'bad' is not valid"},
        {"wsh(and_v(v:pk(bad),pk(A)))", "key 'bad' is not valid"},
    };
    for (const auto& [text, error] : cases) {
        // The expected message goes through Fill too, because messages quote the expression with
        // its keys already written out as hex.
        EXPECT_EQ(ParseError(Fill(text, false)), Fill(error, false)) << text;
    }
    // The same OP_IF fragment in wsh() is judged by sanity alone.
    FlatSigningProvider out;
    std::string error;
    EXPECT_EQ(ParseDescriptors(Fill("wsh(or_i(pk(B),pk(C)))", false), out, error).size(), 1u) << error;
}

/** Parsed descriptors whose scripts inference must reproduce from the expansion's provider. */
const char* const ROUND_TRIP[] = {
    "wsh(and_v(v:pk(A),pk(B)))",
    "wsh(or_d(pk(A),and_v(v:pkh(B),older(144))))",
    "wsh(andor(pk(A),pk(B),and_v(v:pk(C),after(100))))",
    "wsh(thresh(2,pk(A),s:pk(B),s:pk(C)))",
    "wsh(or_i(and_v(v:pkh(A),sha256(5555555555555555555555555555555555555555555555555555555555555555)),pk(B)))",
    "wsh(multi(2,A,B,C))",
    "wsh(pk(A))",
    "wsh(pkh(A))",
    "sh(wsh(and_b(pk(A),s:pk(B))))",
    "tr(A,{and_v(v:pk(B),pk(C)),multi_a(1,D,E)})",
    "tr(A,thresh(2,pk(B),s:pk(C),s:pk(D)))",
    "tr(A,pk(B))",
    "pkh(A)",
    "wpkh(A)",
    "sh(wpkh(A))",
    "sh(multi(1,A,B))",
};

// Inference sees the output script and the provider filled by Expand, not the parsed descriptor,
// so agreement shows that the expansion records enough to rebuild the text.
TEST(DescriptorInferTests, InferReproducesParsedDescriptors)
{
    for (const char* tmpl : ROUND_TRIP) {
        // Taproot scripts carry 32-byte keys without a parity byte, so the tr() templates are
        // filled in that form to be comparable with text rebuilt from a script.
        const bool xonly = std::string(tmpl).starts_with("tr(");
        const std::string text = Fill(tmpl, xonly);
        FlatSigningProvider keys;
        std::string error;
        auto descs = ParseDescriptors(text, keys, error);
        ASSERT_EQ(descs.size(), 1u) << text << ": " << error;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        // Position 0 is enough, as the templates hold constant keys and no ranges. Besides the
        // script, this fills out with the data that inference needs below.
        ASSERT_TRUE(descs[0]->Expand(0, keys, scripts, out)) << text;
        ASSERT_EQ(scripts.size(), 1u);
        // Constant keys carry no origin in the text; the expansion records their fingerprints.
        out.origin_by_id.clear();
        // Outputs such as wsh() and sh() commit to a hash alone, so the inner script and its keys
        // have to be found through out.
        const auto inferred = InferDescriptorFromScript(scripts[0], out);
        ASSERT_TRUE(inferred);
        // Compares the whole strings, including any checksum, so a difference in key form or
        // wrapper spelling fails here.
        EXPECT_EQ(inferred->ToString(), descs[0]->ToString()) << text;
        // The inferred descriptor makes the same script.
        std::vector<CScript> again;
        FlatSigningProvider out2;
        // Expands from out rather than keys, so the inferred descriptor is tested with the same
        // provider it was inferred from.
        ASSERT_TRUE(inferred->Expand(0, out, again, out2));
        EXPECT_EQ(again, scripts) << text;
    }
}

TEST(DescriptorInferTests, InferenceTable)
{
    const CPubKey a = TestKey(1).GetPubKey();
    const CPubKey b = TestKey(2).GetPubKey();
    FlatSigningProvider empty;
    FlatSigningProvider knows_a;
    // The map is keyed by the key's hash, which is what a wpkh output contains. This one entry
    // lets inference get from the hash back to the key.
    knows_a.pubkey_by_id[a.GetID()] = a;

    // The script of and_v(v:pk(a),pk(b)): the v: wrapper folds the first OP_CHECKSIG into
    // OP_CHECKSIGVERIFY.
    const auto ms_script = CScript() << std::vector<unsigned char>(a.begin(), a.end()) << OP_CHECKSIGVERIFY
                                     << std::vector<unsigned char>(b.begin(), b.end()) << OP_CHECKSIG;
    // The script of older(1). It is well formed but needs no signature, which makes it the
    // counterpart to ms_script.
    const auto older_script = CScript() << OP_1 << OP_CHECKSEQUENCEVERIFY;

    struct Case {
        CScript script;
        const FlatSigningProvider* provider;
        std::string expected; // without checksum
    };
    const auto wpkh = ScriptForDestination(WitnessV0KeyHash(a.GetID()));
    const auto wsh = [](const CScript& s) { return ScriptForDestination(WitnessV0ScriptHash(s)); };
    // The first two rows share one script and differ in the provider: with the key known the
    // result is wpkh(), without it the address. The pk() row works with an empty provider because
    // the script itself holds the key. In the raw() row, 6a is OP_RETURN, 03 the push length and
    // 010203 the data.
    const std::vector<Case> cases = {
        {wpkh, &knows_a, "wpkh(" + Hex(a) + ")"},
        {wpkh, &empty, "addr(" + DestinationToAddress(WitnessV0KeyHash(a.GetID())) + ")"},
        {CScript() << std::vector<unsigned char>(a.begin(), a.end()) << OP_CHECKSIG, &empty, "pk(" + Hex(a) + ")"},
        {CScript() << OP_RETURN << std::vector<unsigned char>{1, 2, 3}, &empty, "raw(6a03010203)"},
        {wsh(ms_script), &empty, "addr(" + DestinationToAddress(WitnessV0ScriptHash(ms_script)) + ")"},
    };
    for (const auto& c : cases) {
        const auto d = InferDescriptorFromScript(c.script, *c.provider);
        const std::string s = d->ToString();
        // Cuts the checksum off at '#'. If there were none, find returns npos and substr keeps the
        // whole string.
        EXPECT_EQ(s.substr(0, s.find('#')), c.expected);
    }
    // A miniscript witness script: sane gives the miniscript, one without a signature gives
    // nothing inside wsh(), so the output falls back to its address.
    const std::string inferred = InferDescriptorInContext(ms_script, ParseScriptContext::P2WSH, empty)->ToString();
    EXPECT_EQ(inferred.substr(0, inferred.find('#')),
              "and_v(v:pk(" + Hex(a) + "),pk(" + Hex(b) + "))");
    EXPECT_FALSE(InferDescriptorInContext(older_script, ParseScriptContext::P2WSH, empty));
    // The script that was just inferred in the P2WSH context gives nothing as P2SH, so the context
    // decides whether miniscript is tried.
    EXPECT_FALSE(InferDescriptorInContext(ms_script, ParseScriptContext::P2SH, empty));
    // Oversized witness scripts are not decoded.
    CScript big;
    while (big.size() < 3601) big << OP_0;
    EXPECT_FALSE(InferDescriptorInContext(big, ParseScriptContext::P2WSH, empty));
}

/** Signs with a real creator but reports an accepting checker. */
class AcceptingCreator : public BaseSignatureCreator
{
public:
    explicit AcceptingCreator(const BaseSignatureCreator& real) : m_real(real) {}
    // The signer judges its result with this checker, while the signatures below still come from
    // the real creator.
    const BaseSignatureChecker& Checker() const override { return DUMMY_ACCEPTING_CHECKER; }
    SighashRules GetSighashRules() const override { return m_real.GetSighashRules(); }
    // Failure passes through unchanged: when the provider lacks the private key, the signer must
    // see that and try another branch.
    bool CreateSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const CKeyID& keyid,
                   const CScript& script_code, SigVersion sigversion) const override
    {
        return m_real.CreateSig(provider, sig, keyid, script_code, sigversion);
    }
    bool CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& pubkey,
                          const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion) const override
    {
        return m_real.CreateSchnorrSig(provider, sig, pubkey, leaf_hash, merkle_root, sigversion);
    }

private:
    // Not owned: the wrapped creator must outlive this object. The test below declares real before
    // creator for that.
    const BaseSignatureCreator& m_real;
};

/** For every subset of keys: a satisfaction the signer calls complete must pass the interpreter,
 *  and the signer must find one exactly when the policy is satisfiable by the subset. */
TEST(DescriptorInferTests, SatisfierSoundness)
{
    struct Case {
        std::string text;
        int keys;
        std::function<bool(unsigned)> policy; // bit i: key i+1 available
    };
    // Yields 0 or 1, so results can be added up to count keys. For mask 5 (binary 101) the
    // three-key sum is 1 + 0 + 1 = 2, which meets a threshold of 2.
    const auto has = [](unsigned m, int i) { return (m >> i) & 1; };
    // In the tr() rows F is the internal key, TestKey(6), and lies outside the keys that a mask
    // can supply. The key path therefore stays unsignable and completion depends on the script
    // leaf.
    const std::vector<Case> cases = {
        {"wsh(and_v(v:pk(A),pk(B)))", 2, [&](unsigned m) { return has(m, 0) && has(m, 1); }},
        {"wsh(or_d(pk(A),pk(B)))", 2, [&](unsigned m) { return has(m, 0) || has(m, 1); }},
        {"wsh(or_b(pk(A),s:pk(B)))", 2, [&](unsigned m) { return has(m, 0) || has(m, 1); }},
        {"wsh(thresh(2,pk(A),s:pk(B),s:pk(C)))", 3, [&](unsigned m) { return has(m, 0) + has(m, 1) + has(m, 2) >= 2; }},
        {"wsh(multi(2,A,B,C))", 3, [&](unsigned m) { return has(m, 0) + has(m, 1) + has(m, 2) >= 2; }},
        {"wsh(andor(pk(A),pk(B),pk(C)))", 3, [&](unsigned m) { return (has(m, 0) && has(m, 1)) || has(m, 2); }},
        {"wsh(or_i(pk(A),and_v(v:pkh(B),pk(C))))", 3, [&](unsigned m) { return has(m, 0) || (has(m, 1) && has(m, 2)); }},
        {"wsh(and_b(pk(A),s:pk(B)))", 2, [&](unsigned m) { return has(m, 0) && has(m, 1); }},
        {"wsh(or_d(multi(2,A,B,C),and_v(v:pk(D),pk(E))))", 5,
         [&](unsigned m) { return has(m, 0) + has(m, 1) + has(m, 2) >= 2 || (has(m, 3) && has(m, 4)); }},
        {"tr(F,and_v(v:pk(A),pk(B)))", 2, [&](unsigned m) { return has(m, 0) && has(m, 1); }},
        {"tr(F,multi_a(2,A,B,C))", 3, [&](unsigned m) { return has(m, 0) + has(m, 1) + has(m, 2) >= 2; }},
        {"tr(F,thresh(2,pk(A),s:pk(B),s:pk(C)))", 3, [&](unsigned m) { return has(m, 0) + has(m, 1) + has(m, 2) >= 2; }},
        {"tr(F,or_b(pk(A),s:pk(B)))", 2, [&](unsigned m) { return has(m, 0) || has(m, 1); }},
    };
    for (const auto& c : cases) {
        const std::string text = Fill(c.text, false);
        FlatSigningProvider parsed;
        std::string error;
        auto descs = ParseDescriptors(text, parsed, error);
        ASSERT_EQ(descs.size(), 1u) << c.text << ": " << error;
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        ASSERT_TRUE(descs[0]->Expand(0, parsed, scripts, out));
        const CScript spk = scripts[0];
        // Goes through all subsets: 3 keys give masks 0 to 7. Mask 0 supplies no private key, and
        // no policy above accepts it.
        for (unsigned mask = 0; mask < (1u << c.keys); ++mask) {
            // A fresh copy for each mask, so that private keys added for one subset do not carry
            // over to the next.
            FlatSigningProvider provider = out;
            for (int i = 0; i < c.keys; ++i) {
                if (!has(mask, i)) continue;
                const CKey key = TestKey(static_cast<unsigned char>(i + 1));
                provider.key_by_id[key.GetPubKey().GetID()] = key;
            }
            bool complete;
            if (c.text.starts_with("wsh(")) {
                // Version-0 script-hash spends never complete on this network, so the witness is
                // judged with real signatures for the keys present and an accepting checker: the
                // script logic, branch choices and element counts are what is tested here.
                Spend spend(spk);
                const MutableTransactionSignatureCreator real(spend.mtx, 0, 100000, &spend.txdata, SIGHASH_ALL);
                const AcceptingCreator creator(real);
                SignatureData sigdata;
                complete = ProduceInputSignature(provider, creator, spk, sigdata);
                if (complete) {
                    ScriptError err;
                    EXPECT_TRUE(VerifyScript(sigdata.script_sig, spk, &sigdata.script_witness, SIGNING_VERIFY_FLAGS,
                                             DUMMY_ACCEPTING_CHECKER, &err))
                        << c.text << " mask " << mask << " " << ScriptErrorName(err);
                    // Within the descriptor's bounds: elements (with the witness script) and size.
                    const auto& stack = sigdata.script_witness.stack;
                    int64_t size = 0;
                    // Adds up the elements before the witness script, each with one byte for its
                    // length. With two 71-byte signatures for and_v(v:pk(A),pk(B)) this gives 2 *
                    // 72 = 144. The 70-byte script and its length byte are added in the weight
                    // check, for 215 in total.
                    for (size_t i = 0; i + 1 < stack.size(); ++i) size += stack[i].size() + 1;
                    EXPECT_LE(static_cast<int64_t>(stack.size()), *descs[0]->MaxSatisfactionElems());
                    EXPECT_LE(size + static_cast<int64_t>(stack.back().size()) + 1, *descs[0]->MaxSatisfactionWeight(true));
                }
            } else {
                CMutableTransaction tx;
                const COutPoint prevout{Txid::FromUint256(uint256{std::span<const unsigned char>{std::vector<unsigned char>(32, 0x5a)}}), 1};
                tx.vin.emplace_back(prevout);
                tx.vout.emplace_back(50000, CScript() << OP_1);
                std::map<COutPoint, Coin> coins;
                // The amount and script here must equal those given to txdata and the checker
                // below, because a taproot signature commits to the spent outputs. A mismatch
                // would make good signatures fail.
                coins[prevout] = Coin(CTxOut(100000, spk), 1, false);
                std::map<int, bilingual_str> errors;
                // Signs tx in place, which is why the constant copy used for verification is made
                // afterwards.
                complete = SignTransactionInputs(tx, &provider, coins, SIGHASH_ALL, errors, nullptr, SighashRules::UNIFIED);
                if (complete) {
                    const CTransaction ctx(tx);
                    PrecomputedTransactionData txdata;
                    txdata.Init(ctx, {CTxOut(100000, spk)}, /*force=*/true);
                    // Unlike the wsh() branch, this one verifies the signatures for real. The
                    // checker keeps a pointer to ctx, so ctx has to stay alive through
                    // VerifyScript.
                    const TransactionSignatureChecker checker(&ctx, 0, 100000, txdata, MissingDataBehavior::FAIL);
                    ScriptError err;
                    EXPECT_TRUE(VerifyScript(tx.vin[0].scriptSig, spk, &tx.vin[0].scriptWitness, SIGNING_VERIFY_FLAGS, checker, &err))
                        << c.text << " mask " << mask << " " << ScriptErrorName(err);
                }
            }
            // Checks both directions. For thresh(2,...) mask 6 (B and C) must complete, while mask
            // 4 (C alone) must not. Completing without enough keys is as much a failure as missing
            // a possible spend.
            EXPECT_EQ(complete, c.policy(mask)) << c.text << " mask " << mask;
        }
    }
}

} // namespace

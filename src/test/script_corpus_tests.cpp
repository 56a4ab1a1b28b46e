// The interpreter corpus: every case of src/test/data/script_corpus.json run through EvalScript
// with the real checker of a fixed transaction, and the flag-monotonicity property over it.
#include <script/interpreter.h>
#include <script/pubkey.h>

#include <test/util/data_file.h>
#include <test/util/script_spend.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace script_test;

namespace {

// Cases read from JSON become CorpusCase values, whose script and stack text RunCase resolves
// against named keys and signatures before handing them to EvalScript. Those names live in one
// CorpusContext, built on first use and shared by both tests; RunCase copies the table before
// adding names that depend on the script, so one case cannot affect another. The first test
// compares success, error and, where given, the final stack. The second reruns failing cases with
// one more flag at a time. Signatures are made for the context's single transaction, so a change
// to its fields can change what the cases see.
struct CorpusCase {
    std::string comment;
    std::string script;
    std::vector<std::string> stack;
    unsigned int flags{0};
    SigVersion sigversion{SigVersion::BASE};
    ScriptError error{SCRIPT_ERR_OK};
    bool has_final{false};
    std::vector<std::string> final_stack;
    int64_t weight{10000};
};

// A null value gives an empty list, so a null "stack" starts the script with nothing on it.
std::vector<std::string> Strings(const UniValue& arr)
{
    std::vector<std::string> out;
    if (arr.IsNull()) return out;
    for (const UniValue& v : arr.AsArray().Values()) out.push_back(v.AsString());
    return out;
}

std::vector<CorpusCase> LoadCorpus()
{
    const UniValue root = ReadTestDataJson("script_corpus.json");
    std::vector<CorpusCase> cases;
    for (const UniValue& c : root["cases"].AsArray().Values()) {
        CorpusCase k;
        k.comment = c["comment"].AsString();
        k.script = c["script"].AsString();
        k.stack = Strings(c["stack"]);
        k.flags = ParseFlags(c["flags"].AsString());
        k.sigversion = ParseSigVersion(c["sigversion"].AsString());
        k.error = ParseScriptError(c["error"].AsString());
        // Keeps "no expectation" apart from "expect an empty stack": null skips the comparison,
        // while [] parses to the same empty list but requires that nothing is left.
        k.has_final = !c["final"].IsNull();
        k.final_stack = Strings(c["final"]);
        // Without a weight the default of 10000 stays. RunCase reads it for TAPSCRIPT cases only.
        if (!c["weight"].IsNull()) k.weight = c["weight"].getInt<int64_t>();
        cases.push_back(std::move(k));
    }
    return cases;
}

// Works on a copy, so the valid value stays usable beside the damaged one. Only the lowest bit
// changes (0x42 becomes 0x43) and the length stays the same, so a length check cannot tell the two
// apart. A position past the end throws from at().
Bytes Flipped(Bytes b, size_t pos)
{
    b.at(pos) ^= 0x01;
    return b;
}

/** The corpus transaction and every named key and signature the cases use. */
struct CorpusContext {
    Spend spend{CScript() << OP_1, 100000, /*sequence=*/10, /*lock_time=*/500};
    CKey key1 = TestKey(1);
    Vars vars;

    CorpusContext()
    {
        const CKey key2 = TestKey(2);
        const CKey key3 = TestKey(3);
        const auto pub = [](const CKey& k) {
            const CPubKey p = k.GetPubKey();
            return Bytes(p.begin(), p.end());
        };
        vars["pk1"] = pub(key1);
        vars["pk2"] = pub(key2);
        vars["pk3"] = pub(key3);
        // The same secret as key1 with the compressed flag off, so pk1u is another encoding of the
        // point in pk1.
        CKey key1u;
        key1u.SetSecret(std::span<const unsigned char>{key1.begin(), 32}, false);
        vars["pk1u"] = pub(key1u);
        vars["sig1"] = spend.EcdsaSig(key1, SigVersion::BASE);
        vars["sig2"] = spend.EcdsaSig(key2, SigVersion::BASE);
        vars["sig3"] = spend.EcdsaSig(key3, SigVersion::BASE);
        vars["sig1v0"] = spend.EcdsaSig(key1, SigVersion::WITNESS_V0);
        // Streaming into a script puts a push opcode in front, so sig1wrapped holds the serialized
        // push and not the bare signature. A 71-byte signature becomes 72 bytes, starting with
        // 0x47.
        CScript wrapped;
        wrapped << std::span<const unsigned char>{vars["sig1"]};
        vars["sig1wrapped"] = Bytes(wrapped.begin(), wrapped.end());
        const XOnlyPubKey xpk1{key1.GetPubKey()};
        vars["xpk1"] = Bytes(xpk1.begin(), xpk1.end());

        // Both references, and the signer pointers below, are read after further TestMlDsaKey
        // calls, so the keys it returns must keep their addresses while more are made.
        const MlDsaKey& a44 = TestMlDsaKey(1, 1);
        const MlDsaKey& a87 = TestMlDsaKey(2, 1);
        vars["pk44a"] = a44.pubkey;
        vars["sig44a"] = spend.MlDsaSig(a44);
        vars["kh44a"] = Bytes(a44.key_hash.begin(), a44.key_hash.end());
        vars["pk44abad"] = Flipped(a44.pubkey, 100);
        vars["sig44abad"] = Flipped(vars["sig44a"], 1000);
        vars["kh44abad"] = Flipped(vars["kh44a"], 31);
        vars["pk87a"] = a87.pubkey;
        vars["sig87a"] = spend.MlDsaSig(a87);
        vars["kh87a"] = Bytes(a87.key_hash.begin(), a87.key_hash.end());
        vars["sig87abad"] = Flipped(vars["sig87a"], 2000);
        vars["pi87a"] = spend.MlDsaItem(a87);

        // Policy signers in ascending key-hash order, as a policy script lists them.
        std::vector<const MlDsaKey*> signers{&TestMlDsaKey(1, 2), &TestMlDsaKey(1, 3), &TestMlDsaKey(1, 4)};
        std::sort(signers.begin(), signers.end(),
                  [](const MlDsaKey* a, const MlDsaKey* b) { return a->key_hash < b->key_hash; });
        for (size_t i = 0; i < signers.size(); ++i) {
            // Numbers follow the sorted position, not the arguments of TestMlDsaKey: ph1 is the
            // smallest hash, whichever key it belongs to. ph, pi and the bad variant with the same
            // number share one signer.
            const std::string n = std::to_string(i + 1);
            vars["ph" + n] = Bytes(signers[i]->key_hash.begin(), signers[i]->key_hash.end());
            vars["pi" + n] = spend.MlDsaItem(*signers[i]);
            vars["pi" + n + "bad"] = Flipped(vars["pi" + n], signers[i]->pubkey.size() + 7);
        }
    }
};

// The context is built once, on the first call, and is const afterwards, so the order in which
// tests run does not matter.
const CorpusContext& Ctx()
{
    static const CorpusContext ctx;
    return ctx;
}

struct Outcome {
    bool ok;
    ScriptError error;
    std::vector<Bytes> stack;
};

// The script is parsed before ssig1 exists, because that signature commits to the leaf hash of the
// script itself. Only the starting stack can therefore name ssig1 or ssig1bad.
Outcome RunCase(const CorpusCase& c, unsigned int flags)
{
    const CorpusContext& ctx = Ctx();
    const CScript script = ParseScriptText(c.script, ctx.vars);
    ScriptExecutionData execdata;
    Vars vars = ctx.vars;
    if (c.sigversion == SigVersion::TAPSCRIPT) {
        // As the taproot road sets it up for a leaf holding this script.
        execdata.m_tapleaf_hash = TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, script);
        execdata.m_tapleaf_hash_init = true;
        execdata.m_annex_init = true;
        execdata.m_annex_present = false;
        // The value that stands for "no OP_CODESEPARATOR executed yet" in the tapscript signature
        // hash.
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        execdata.m_codeseparator_pos_init = true;
        execdata.m_validation_weight_left = c.weight;
        execdata.m_validation_weight_left_init = true;
        // Has to follow the assignments above: the signature covers the leaf hash and the code
        // separator position in execdata.
        vars["ssig1"] = ctx.spend.SchnorrSig(ctx.key1, SigVersion::TAPSCRIPT, execdata, nullptr);
        vars["ssig1bad"] = Flipped(vars["ssig1"], 5);
    }
    Outcome out;
    out.stack = ParseStackText(c.stack, vars);
    // Preset to an error no success should carry, so an EvalScript that returned true without
    // setting the error would show up as a mismatch.
    out.error = SCRIPT_ERR_UNKNOWN_ERROR;
    out.ok = EvalScript(out.stack, script, flags, ctx.spend.checker, c.sigversion, execdata, &out.error);
    return out;
}

} // namespace

TEST(ScriptCorpus, EveryCaseGivesItsResult)
{
    const std::vector<CorpusCase> cases = LoadCorpus();
    // Keeps a truncated or emptied data file from passing with few or no cases run.
    ASSERT_GT(cases.size(), 200U);
    for (const CorpusCase& c : cases) {
        SCOPED_TRACE(c.comment + " | " + c.script.substr(0, 80));
        const Outcome out = RunCase(c, c.flags);
        EXPECT_EQ(out.ok, c.error == SCRIPT_ERR_OK);
        EXPECT_EQ(ScriptErrorName(out.error), ScriptErrorName(c.error));
        // Failing cases are compared too, so a "final" there describes the stack at the point of
        // failure. It is parsed with the shared names, which do not include ssig1.
        if (c.has_final) {
            const std::vector<Bytes> expected = ParseStackText(c.final_stack, Ctx().vars);
            EXPECT_EQ(out.stack, expected);
        }
    }
}

// A restrictive flag wired backwards would let a failing script pass once the flag is added.
TEST(ScriptCorpus, AddingARestrictiveFlagNeverTurnsFailureIntoSuccess)
{
    const std::vector<CorpusCase> cases = LoadCorpus();
    size_t failures_checked = 0;
    for (const CorpusCase& c : cases) {
        // The baseline can differ from the case's own flags, so its result is computed afresh and
        // not taken from the expected error. Flags already in the baseline are skipped below,
        // since adding them would repeat the same run.
        const unsigned int base = c.flags | FIXED_FLAGS;
        if (RunCase(c, base).ok) continue;
        ++failures_checked;
        for (const auto& [name, bit] : AllFlags()) {
            if ((FIXED_FLAGS & bit) || (base & bit)) continue;
            EXPECT_FALSE(RunCase(c, base | bit).ok) << c.comment << " passes once " << name << " is added";
        }
    }
    EXPECT_GT(failures_checked, 100U);
}

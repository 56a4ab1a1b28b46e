// Robustness under random input: random scripts, stacks and witnesses under random flags, with a
// fixed seed so that any failure reproduces. The interpreter must never crash or assert, must
// report success exactly when the error is SCRIPT_ERR_OK, and must stay inside its limits.
#include <script/interpreter.h>
#include <script/modernsig.h>

#include <test/util/script_spend.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace script_test;

namespace {

// Random scripts, stacks, flags and output scripts are drawn from one seeded generator and mixed
// with a pool of real keys and signatures, so that some inputs get past the encoding checks. One
// test feeds them straight to EvalScript and checks the size limits; the other goes through
// VerifyScript with random outputs and witnesses. All draws share the generator's state, so
// adding, removing or reordering one changes the inputs that follow it for the same seed.
class RandomScripts
{
public:
    explicit RandomScripts(uint32_t seed) : m_rng(seed)
    {
        const CKey key = TestKey(5);
        const CPubKey pub = key.GetPubKey();
        m_pool.emplace_back(pub.begin(), pub.end());
        m_pool.emplace_back(pub.begin() + 1, pub.end()); // an x-only key
        m_pool.push_back(m_spend.EcdsaSig(key, SigVersion::BASE));
        m_pool.push_back(m_spend.EcdsaSig(key, SigVersion::WITNESS_V0));
        const MlDsaKey& ml = TestMlDsaKey(1, 9);
        m_pool.push_back(ml.pubkey);
        m_pool.push_back(m_spend.MlDsaSig(ml));
        m_pool.emplace_back(ml.key_hash.begin(), ml.key_hash.end());
        m_pool.push_back(Bytes(64, 0x42));
        // Negative zero: false as a boolean, yet not the minimal encoding of zero.
        m_pool.push_back(Bytes{0x80});
        // Little-endian 2147483647, the largest number that fits a four-byte script operand;
        // adding one to it gives a five-byte result.
        m_pool.push_back(Bytes{0xff, 0xff, 0xff, 0x7f});
    }

    // Gives 0 to n - 1. Zero is accepted and gives 0, which avoids a modulo by zero.
    uint32_t Next(uint32_t n) { return n == 0 ? 0 : m_rng() % n; }

    Bytes Element()
    {
        switch (Next(6)) {
        case 0: return m_pool[Next(m_pool.size())];
        // One time in three the length is 521 to 3820 bytes, otherwise 0 to 529. The whole element
        // repeats a single byte.
        case 1: return Bytes(Next(3) == 0 ? 521 + Next(3300) : Next(530), static_cast<unsigned char>(Next(256)));
        case 2: return {};
        default: {
            Bytes b(Next(6));
            for (auto& c : b) c = static_cast<unsigned char>(Next(256));
            return b;
        }
        }
    }

    CScript Script()
    {
        CScript s;
        // One script in four draws its length from 0 to 1199 operations, the others from 0 to 39.
        const uint32_t ops = Next(Next(4) == 0 ? 1200 : 40);
        for (uint32_t i = 0; i < ops; ++i) {
            switch (Next(8)) {
            case 0: s << std::span<const unsigned char>{Element()}; break;
            case 1: s << CScript::EncodeOP_N(static_cast<int>(Next(17))); break;
            // Covers OP_IF to OP_ENDIF, including OP_VERIF and OP_VERNOTIF between them. Nothing
            // balances the branches, so stray and unclosed conditionals are common.
            case 2: s << static_cast<opcodetype>(OP_IF + Next(6)); break;
            // push_back adds the raw byte without push encoding. A 0x4b, for instance, turns the
            // next 75 bytes into data, or leaves a truncated push if fewer follow.
            case 3: s.push_back(static_cast<unsigned char>(Next(256))); break; // anything, malformed pushes too
            // The + 2 makes the range end one past OP_CHECKMODERNPOLICY, so the opcode value after
            // it is drawn as well.
            default: s << static_cast<opcodetype>(OP_NOP + Next(OP_CHECKMODERNPOLICY - OP_NOP + 2)); break;
            }
        }
        return s;
    }

    std::vector<Bytes> Stack()
    {
        std::vector<Bytes> st(Next(Next(10) == 0 ? 1100 : 6));
        for (auto& e : st) e = Element();
        return st;
    }

    unsigned int Flags()
    {
        unsigned int flags = static_cast<unsigned int>(m_rng()) & SCRIPT_VERIFY_ALL_KNOWN;
        // The caller contract of VerifyScript: CLEANSTACK needs WITNESS and P2SH, WITNESS needs P2SH.
        if (flags & SCRIPT_VERIFY_CLEANSTACK) flags |= SCRIPT_VERIFY_WITNESS;
        // Must come after the CLEANSTACK line, which may just have set WITNESS. In the other
        // order, CLEANSTACK alone would end up with WITNESS but without P2SH.
        if (flags & SCRIPT_VERIFY_WITNESS) flags |= SCRIPT_VERIFY_P2SH;
        return flags;
    }

    // Two draws in seven reach the default and give a bare random script; the others give
    // recognized output shapes.
    CScript OutputScript()
    {
        switch (Next(7)) {
        case 0: return CScript() << OP_0 << Bytes(Next(2) ? 20 : 32, static_cast<unsigned char>(Next(256)));
        case 1: return CScript() << OP_1 << Bytes(32, static_cast<unsigned char>(Next(256)));
        case 2: {
            const CScript redeem = Script();
            // Only the hash survives; the redeem script is dropped, so a random script_sig will
            // hardly ever supply the matching one.
            const CScriptID id(redeem);
            return CScript() << OP_HASH160 << std::span<const unsigned char>{id.begin(), 20} << OP_EQUAL;
        }
        // The same key as in the element pool, so a random witness can contain its real public key
        // and signature.
        case 3: return MlDsaKeyScript(TestMlDsaKey(1, 9).key_hash, 1, 1 + static_cast<int>(Next(3)));
        case 4: return CScript() << OP_1 << Bytes{0x4e, 0x73};
        default: return Script();
        }
    }

    const Spend& spend() const { return m_spend; }

private:
    std::mt19937 m_rng;
    Spend m_spend{CScript() << OP_1};
    std::vector<Bytes> m_pool;
};

size_t MaxElement(const std::vector<Bytes>& st)
{
    size_t m = 0;
    for (const Bytes& e : st) m = std::max(m, e.size());
    return m;
}

} // namespace

TEST(ScriptFuzz, RandomScriptsStayWithinTheLimits)
{
    RandomScripts gen(0x5eed0011);
    const SigVersion versions[] = {SigVersion::BASE, SigVersion::WITNESS_V0, SigVersion::TAPSCRIPT};
    size_t successes = 0;
    for (int i = 0; i < 20000; ++i) {
        std::vector<Bytes> stack = gen.Stack();
        // Taken before the run because EvalScript changes the stack in place. If the generated
        // stack already starts above a limit, its own starting value becomes the bound below.
        const size_t initial_size = stack.size();
        const size_t initial_max = MaxElement(stack);
        const CScript script = gen.Script();
        const unsigned int flags = gen.Flags();
        const SigVersion sv = versions[gen.Next(3)];
        ScriptExecutionData execdata;
        // Filled in by hand because no taproot spend prepares this data here. The leaf hash keeps
        // its default value, and the weight budget is 0 to 399.
        execdata.m_validation_weight_left_init = true;
        execdata.m_validation_weight_left = gen.Next(400);
        execdata.m_tapleaf_hash_init = true;
        execdata.m_annex_init = true;
        // Starts as OK so that a failure which never sets an error breaks the equality below.
        ScriptError err = SCRIPT_ERR_OK;
        const bool ok = EvalScript(stack, script, flags, gen.spend().checker, sv, execdata, &err);
        ASSERT_EQ(ok, err == SCRIPT_ERR_OK) << HexStr(script) << " " << ScriptErrorName(err);
        successes += ok;
        // A failing opcode may have added its results before the size check stopped it.
        ASSERT_LE(stack.size(), std::max<size_t>(initial_size, MAX_STACK_SIZE) + 3) << HexStr(script);
        ASSERT_LE(MaxElement(stack), std::max<size_t>(initial_max, MAX_SCRIPT_ELEMENT_SIZE)) << HexStr(script);
        // Tapscript has no script size limit, so a long script may succeed there.
        if (ok && sv != SigVersion::TAPSCRIPT) {
            ASSERT_LE(script.size(), MAX_SCRIPT_SIZE);
        }
    }
    // Without this, a generator whose scripts nearly all failed at once would still pass while
    // exercising little.
    EXPECT_GT(successes, 500U);
}

TEST(ScriptFuzz, RandomSpendsNeverBreakVerifyScript)
{
    RandomScripts gen(0x5eed0022);
    for (int i = 0; i < 6000; ++i) {
        const CScript script_pubkey = gen.OutputScript();
        const CScript script_sig = gen.Next(3) == 0 ? CScript() : gen.Script();
        CScriptWitness witness;
        witness.stack = gen.Stack();
        // Shapes the last element like a taproot control block: 33 bytes plus 0 to 4 path nodes of
        // 32, so 33 to 161 bytes, with 0xc0 as the leaf version byte. The empty check guards
        // back().
        if (gen.Next(3) == 0 && !witness.stack.empty()) witness.stack.back() = Bytes(33 + 32 * gen.Next(5), 0xc0);
        const unsigned int flags = gen.Flags();
        // The checker is bound to a fixed spent output; random outputs are judged against it.
        ScriptError err = SCRIPT_ERR_OK;
        // One spend in eight passes a null witness pointer, a separate case from a witness with an
        // empty stack.
        const bool ok = VerifyScript(script_sig, script_pubkey, gen.Next(8) ? &witness : nullptr, flags,
                                     gen.spend().checker, &err);
        ASSERT_EQ(ok, err == SCRIPT_ERR_OK) << HexStr(script_pubkey) << " " << ScriptErrorName(err);
        (void)CountWitnessSigOps(script_sig, script_pubkey, &witness, flags);
    }
}

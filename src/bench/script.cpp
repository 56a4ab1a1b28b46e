// The interpreter's worst cases and whole-input verification on the three spending roads.
#include <crypto/sha256.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/modernsig.h>
#include <script/sigchecker.h>
#include <script/scriptnum.h>
#include <script/sighash.h>

#include <test/util/secp256k1_signer.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

/** The node picks the fastest SHA-256 kernel at start-up; so does every measurement here. */
const std::string& FastSha256()
{
    // The static local runs the detection on the first call only; later calls return the same
    // string, which the hash benchmark also shows as its label.
    static const std::string kernel = SHA256AutoDetect();
    return kernel;
}

/** One input spending `spent_script`, with the precomputed data validation would build. */
struct BenchSpend {
    CMutableTransaction mtx;
    PrecomputedTransactionData txdata;
    // The checker is built from the address of mtx, so a BenchSpend has to stay where it was
    // constructed while the checker is in use.
    std::unique_ptr<MutableTransactionSignatureChecker> checker;
    CScript spent_script;

    // The input and output are added before txdata.Init, because the precomputed hashes cover
    // them; changing mtx afterwards would leave txdata describing another transaction.
    explicit BenchSpend(const CScript& script) : spent_script(script)
    {
        FastSha256();
        CTxIn in;
        in.prevout.n = 1;
        in.nSequence = 0xfffffffe;
        mtx.vin.push_back(in);
        mtx.vout.emplace_back(40000, CScript() << OP_1);
        // The input has no witness yet, so force asks for the precomputation regardless. The
        // amount 50000 here must equal the one given to the checker below, since both describe the
        // same spent output.
        txdata.Init(mtx, std::vector<CTxOut>{CTxOut(50000, script)}, /*force=*/true);
        checker = std::make_unique<MutableTransactionSignatureChecker>(&mtx, 0, 50000, txdata,
                                                                         MissingDataBehavior::ASSERT_FAIL);
    }

    // Asks the same checker that VerifyLoop later hands to the interpreter, so the ML-DSA signer
    // and the verification work on the same message.
    uint256 Message() const
    {
        uint256 msg;
        checker->GetUnifiedSighash(msg);
        return msg;
    }
};

struct MlKey {
    const ModernSigKind* kind;
    Bytes pubkey;
    MlDsaSecretKeyBytes secret;
    uint256 key_hash;
};

// The seed is the byte n repeated to the length the kind wants, so equal arguments give the same
// key on each run and different n give different keys. The pair (1, kind) has to reappear as the
// last two arguments of the script builder: MakeMlKey(2, 40) goes with MlDsaPolicyScript(..., 1,
// 2).
MlKey MakeMlKey(int kind, unsigned char n)
{
    MlKey k;
    k.kind = GetModernSigKind(1, kind);
    Bytes seed(k.kind->SeedSize(), n);
    k.kind->KeyGenFromSeed(seed, k.pubkey, k.secret);
    k.kind->KeyHash(k.pubkey, k.key_hash);
    return k;
}

// The scriptSig is empty because the callers all spend native witness outputs. A failed spend is
// reported as an error, so that the time of an early rejection is not taken for that of a
// verification.
void VerifyLoop(benchmark::State& state, const BenchSpend& spend, const CScriptWitness& witness)
{
    const unsigned int flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT |
                               SCRIPT_VERIFY_UNIFIED_SIGHASH | SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_CLEANSTACK;
    for (auto _ : state) {
        ScriptError err;
        const bool ok = VerifyScript(CScript(), spend.spent_script, &witness, flags, *spend.checker, &err);
        if (!ok) state.SkipWithError("spend failed");
        benchmark::DoNotOptimize(ok);
    }
}

void VerifyScriptP2WPKH(benchmark::State& state)
{
    const auto sk = test_signer::SecretKey(7);
    const Bytes pub = test_signer::PubKey(sk);
    const CKeyID id = CPubKey(pub).GetID();
    const BenchSpend spend(CScript() << OP_0 << std::span<const unsigned char>{id.begin(), 20});
    uint256 hash;
    SignatureHashUnified(hash, CScript(), spend.mtx, 0, SIGHASH_UNIFIED | SIGHASH_ALL, SigVersion::WITNESS_V0,
                         spend.txdata, nullptr, MissingDataBehavior::FAIL);
    Bytes sig = test_signer::SignDer(sk, hash.begin());
    // The last byte of the witness signature names the hash type. It must be the type that was
    // hashed above, or the verifier would compute a different message.
    sig.push_back(SIGHASH_UNIFIED | SIGHASH_ALL);
    CScriptWitness witness;
    witness.stack = {sig, pub};
    VerifyLoop(state, spend, witness);
}

void VerifyScriptMlDsa44Single(benchmark::State& state)
{
    const MlKey key = MakeMlKey(1, 3);
    const BenchSpend spend(MlDsaKeyScript(key.key_hash, 1, 1));
    Bytes sig;
    key.kind->Sign(key.secret, spend.Message(), sig);
    CScriptWitness witness;
    // The key comes first and the signature second, the reverse of the P2WPKH witness.
    witness.stack = {key.pubkey, sig};
    VerifyLoop(state, spend, witness);
}

void VerifyScriptMlDsa87Policy12of12(benchmark::State& state)
{
    std::vector<MlKey> keys;
    for (unsigned char i = 0; i < 12; ++i) keys.push_back(MakeMlKey(2, static_cast<unsigned char>(40 + i)));
    // Sorting the keys once, before both loops below, puts the script's hashes and the witness
    // items in the same ascending order, so item i belongs to hash i.
    std::sort(keys.begin(), keys.end(), [](const MlKey& a, const MlKey& b) { return a.key_hash < b.key_hash; });
    std::vector<uint256> hashes;
    for (const MlKey& k : keys) hashes.push_back(k.key_hash);
    const BenchSpend spend(*MlDsaPolicyScript(12, hashes.data(), hashes.size(), 1, 2));
    const uint256 msg = spend.Message();
    CScriptWitness witness;
    for (const MlKey& k : keys) {
        Bytes sig;
        k.kind->Sign(k.secret, msg, sig);
        // Each item is the public key directly followed by its signature: 2592 + 4627 = 7219
        // bytes, so twelve make 86,628 bytes of witness.
        Bytes item = k.pubkey;
        item.insert(item.end(), sig.begin(), sig.end());
        witness.stack.push_back(std::move(item));
    }
    VerifyLoop(state, spend, witness);
}

// Runs a script without any transaction: BaseSignatureChecker accepts no signature, so the scripts
// must not contain signature opcodes. Success means only that EvalScript ran to the end; the final
// stack is not examined.
void EvalLoop(benchmark::State& state, const std::vector<valtype>& initial, const CScript& script, SigVersion sv,
              bool expect_ok = true)
{
    FastSha256();
    const BaseSignatureChecker checker;
    for (auto _ : state) {
        // EvalScript changes the stack it is given, so each iteration needs a new copy, made with
        // the clock stopped. Freeing what is left of it at the end of the iteration is still
        // timed.
        state.PauseTiming();
        std::vector<valtype> stack = initial;
        state.ResumeTiming();
        ScriptExecutionData execdata;
        execdata.m_validation_weight_left_init = true;
        execdata.m_validation_weight_left = 1000000;
        const bool ok = EvalScript(stack, script, 0, checker, sv, execdata);
        if (ok != expect_ok) state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(stack.data());
    }
}

// 201 double hashes, each over a 520-byte element (tapscript, so no opcode budget hides them).
void EvalScriptHash256x201(benchmark::State& state)
{
    state.SetLabel(FastSha256());
    const std::vector<valtype> initial(201, valtype(520, 0x42));
    CScript script;
    // Moving each 32-byte digest to the alt stack exposes the next 520-byte element. With padding,
    // 520 bytes fill 9 SHA-256 blocks and the second hash takes 1, so a run costs 201 * 10 = 2010
    // compressions.
    for (int i = 0; i < 201; ++i) script << OP_HASH256 << OP_TOALTSTACK;
    EvalLoop(state, initial, script, SigVersion::TAPSCRIPT);
}

// 200 rolls of the bottom element of a full 1000-element stack of 520-byte elements: every roll
// shifts 998 elements, which must be moves, not copies.
void EvalScriptRoll1000(benchmark::State& state)
{
    // 999 elements plus the pushed depth reach the limit of 1000. OP_ROLL first pops the depth,
    // and 998 then names the bottom one of the 999. The 200 rolls also stay within the 201 counted
    // opcodes that a BASE script may have.
    const std::vector<valtype> initial(999, valtype(520, 0x42));
    CScript script;
    for (int i = 0; i < 200; ++i) script << std::span<const unsigned char>{CScriptNum::serialize(998)} << OP_ROLL;
    EvalLoop(state, initial, script, SigVersion::BASE);
}

// A tapscript of about `ops` opcodes: one false branch holding nested OP_0 OP_IF ... OP_ENDIF.
// A condition stack scanned per opcode would make this quadratic.
CScript NestedIf(size_t ops)
{
    CScript script;
    // Each level takes three opcodes, OP_0, OP_IF and OP_ENDIF. For 100000 the depth is 33333,
    // giving 99,999 opcodes and the final OP_1.
    const size_t depth = ops / 3;
    // Only the first OP_0 is executed. The later ones lie in the false branch and push nothing,
    // yet each nested OP_IF still adds a level to the condition stack.
    for (size_t i = 0; i < depth; ++i) script << OP_0 << OP_IF;
    for (size_t i = 0; i < depth; ++i) script << OP_ENDIF;
    script << OP_1;
    return script;
}

void EvalScriptNestedIf(benchmark::State& state)
{
    const CScript script = NestedIf(static_cast<size_t>(state.range(0)));
    EvalLoop(state, {}, script, SigVersion::TAPSCRIPT);
}

} // namespace

BENCHMARK(VerifyScriptP2WPKH)->Name("VerifyScript/P2WPKH");
BENCHMARK(VerifyScriptMlDsa44Single)->Name("VerifyScript/MlDsa44Single");
BENCHMARK(VerifyScriptMlDsa87Policy12of12)->Name("VerifyScript/MlDsa87Policy12of12");
BENCHMARK(EvalScriptHash256x201)->Name("EvalScript/Hash256x201");
BENCHMARK(EvalScriptRoll1000)->Name("EvalScript/Roll1000");
BENCHMARK(EvalScriptNestedIf)->Name("EvalScript/NestedIf100k")->Arg(100000);
// Twice the size of the run above: linear handling should take about twice as long, quadratic
// handling about four times.
BENCHMARK(EvalScriptNestedIf)->Name("EvalScript/NestedIf200k")->Arg(200000);

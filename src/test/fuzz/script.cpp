// libFuzzer target: the input chooses verification flags, a signature version and either an
// initial stack and a script for EvalScript, or a signature script, an output script and a
// witness for VerifyScript. Crashes, assertions and sanitizer reports are the findings; the
// target also checks that success and SCRIPT_ERR_OK always go together and that a run leaves the
// stack within its limits.
#include <test/fuzz/fuzz.h>

#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>
#include <script/sighash.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

/** A fixed one-input transaction whose checker computes real hashes (and fails missing data). */
struct FixedSpend {
    CMutableTransaction mtx;
    PrecomputedTransactionData txdata;
    FixedSpend()
    {
        CTxIn in;
        in.prevout.n = 0;
        in.nSequence = 10;
        mtx.vin.push_back(in);
        mtx.vout.emplace_back(1000, CScript() << OP_1);
        mtx.nLockTime = 500;
        txdata.Init(mtx, std::vector<CTxOut>{CTxOut(2000, CScript() << OP_1)}, /*force=*/true);
    }
};

} // namespace

FUZZ_TARGET(script)
{
    static const FixedSpend spend;
    static const MutableTransactionSignatureChecker checker(&spend.mtx, 0, 2000, spend.txdata,
                                                            MissingDataBehavior::FAIL);
    FuzzInput in{buffer};
    unsigned int flags = in.U32() & SCRIPT_VERIFY_ALL_KNOWN;
    // The callers' contract: CLEANSTACK needs WITNESS, WITNESS needs P2SH.
    if (flags & SCRIPT_VERIFY_CLEANSTACK) flags |= SCRIPT_VERIFY_WITNESS;
    if (flags & SCRIPT_VERIFY_WITNESS) flags |= SCRIPT_VERIFY_P2SH;
    const uint8_t mode = in.Byte();

    if (mode & 1) {
        const std::vector<unsigned char> sig = in.Chunk();
        const std::vector<unsigned char> pub = in.Chunk();
        CScriptWitness witness;
        while (!in.Empty() && witness.stack.size() < 2000) witness.stack.push_back(in.Chunk());
        ScriptError err;
        const bool ok = VerifyScript(CScript(sig.begin(), sig.end()), CScript(pub.begin(), pub.end()), &witness, flags,
                                     checker, &err);
        Check(ok == (err == SCRIPT_ERR_OK));
        (void)CountWitnessSigOps(CScript(sig.begin(), sig.end()), CScript(pub.begin(), pub.end()), &witness, flags);
        return;
    }

    const SigVersion versions[] = {SigVersion::BASE, SigVersion::WITNESS_V0, SigVersion::TAPSCRIPT};
    const SigVersion sigversion = versions[(mode >> 1) % 3];
    const std::vector<unsigned char> script_bytes = in.Chunk();
    std::vector<std::vector<unsigned char>> stack;
    while (!in.Empty() && stack.size() < 1100) stack.push_back(in.Chunk());
    const size_t initial_size = stack.size();
    size_t initial_max = 0;
    for (const auto& e : stack) initial_max = std::max(initial_max, e.size());

    ScriptExecutionData execdata;
    execdata.m_validation_weight_left_init = true;
    execdata.m_validation_weight_left = mode >> 3;
    execdata.m_tapleaf_hash_init = true;
    execdata.m_annex_init = true;
    ScriptError err;
    const bool ok = EvalScript(stack, CScript(script_bytes.begin(), script_bytes.end()), flags, checker, sigversion,
                               execdata, &err);
    Check(ok == (err == SCRIPT_ERR_OK));
    Check(stack.size() <= std::max<size_t>(initial_size, MAX_STACK_SIZE) + 3);
    for (const auto& e : stack) Check(e.size() <= std::max<size_t>(initial_max, MAX_SCRIPT_ELEMENT_SIZE));
    return;
}

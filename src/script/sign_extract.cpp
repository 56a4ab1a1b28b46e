// DataFromTransaction: what an input already carries, found by running the real verification with
// a checker that records every signature it accepts.

#include <script/deferring_sigchecker.h>
#include <script/sign.h>

#include <common/signing_rules.h>

#include <cassert>

namespace {

/** Forwards every check to the wrapped checker and records the ECDSA signatures that pass. */
class SignatureExtractorChecker final : public DeferringSignatureChecker
{
public:
    // The record is held by reference and filled while checks run, so it must outlive this
    // checker.
    SignatureExtractorChecker(SignatureData& sigdata, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker(checker), m_sigdata(sigdata) {}

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey,
                             const CScript& script_code, SigVersion sigversion, SighashRules rules) const override
    {
        // The wrapped checker's verdict is passed on unchanged; recording comes second, so a
        // rejected signature never enters the record.
        if (!m_checker.CheckECDSASignature(sig, pubkey, script_code, sigversion, rules)) return false;
        const CPubKey key(pubkey);
        // try_emplace keeps the first signature recorded for a key; a later one that also verifies
        // still returns true but replaces nothing.
        m_sigdata.signatures.try_emplace(key.GetID(), key, sig);
        return true;
    }
    bool CheckUnifiedWitnessKeySpend(std::span<const unsigned char> program,
                                     const std::vector<std::vector<unsigned char>>& witness) const override
    {
        if (!m_checker.CheckUnifiedWitnessKeySpend(program, witness)) return false;
        // For a 20-byte program the witness is [signature, key], the order ProduceInputSignature
        // builds. Other program sizes keep the verdict but record nothing.
        if (program.size() == 20 && witness.size() >= 2) {
            const CPubKey key(witness[1]);
            if (key.IsFullyValid()) m_sigdata.signatures.try_emplace(key.GetID(), key, witness[0]);
        }
        return true;
    }

private:
    SignatureData& m_sigdata;
};

} // namespace

SignatureData DataFromTransaction(const CMutableTransaction& tx, unsigned int input_index, const CTxOut& spent_output,
                                  const PrecomputedTransactionData* precomputed)
{
    SignatureData data;
    const SighashRules check_rules = CurrentSignatureCheckRules();
    assert(tx.vin.size() > input_index);
    const CTxIn& input = tx.vin[input_index];
    // Copied before any check, because a complete record makes ProduceInputSignature return at
    // once and these two fields are then written back to the input as they stand.
    data.script_sig = input.scriptSig;
    data.script_witness = input.scriptWitness;

    // Whatever the signature script pushes before an evaluation error is still worth reading.
    std::vector<valtype> script_stack;
    EvalScriptNoExecData(script_stack, data.script_sig, SCRIPT_VERIFY_STRICTENC, BaseSignatureChecker(),
                         SigVersion::BASE);
    std::vector<valtype> witness_stack = data.script_witness.stack;

    // Without the caller's data, only this input's spent output is known.
    PrecomputedTransactionData local;
    if (!precomputed) {
        // With three inputs and input_index 1, entries 0 and 2 stay default outputs, so a
        // signature committing to the other spent outputs may fail to verify here and go
        // unrecorded.
        std::vector<CTxOut> spent(tx.vin.size());
        spent[input_index] = spent_output;
        local.Init(CTransaction(tx), std::move(spent), /*force=*/true);
        // `local` is declared outside this block because the checkers below use it through this
        // pointer.
        precomputed = &local;
    }
    const MutableTransactionSignatureChecker tx_checker(&tx, input_index, spent_output.nValue, *precomputed,
                                                        MissingDataBehavior::FAIL);
    const SignatureExtractorChecker extractor(data, tx_checker);

    // A failed run is useful too: signatures accepted before the script failed are already in
    // `data` through the extractor.
    if (VerifyScript(data.script_sig, spent_output.scriptPubKey, &data.script_witness, SIGNING_VERIFY_FLAGS,
                     extractor)) {
        data.complete = true;
        return data;
    }

    // Recover the scripts and match multisig signatures to their keys in order.
    std::vector<valtype> solutions;
    TxoutType type = SolveScriptTemplate(spent_output.scriptPubKey, solutions);
    CScript script = spent_output.scriptPubKey;
    SigVersion sigversion = SigVersion::BASE;

    // The last push of a P2SH spend is the redeem script. From [empty, sigA, redeem] the script is
    // taken and popped, leaving [empty, sigA] for the multisig search.
    if (type == TxoutType::SCRIPTHASH && !script_stack.empty() && !script_stack.back().empty()) {
        script = CScript(script_stack.back().begin(), script_stack.back().end());
        data.redeem_script = script;
        type = SolveScriptTemplate(script, solutions);
        script_stack.pop_back();
    }
    // Tested separately from the P2SH case, since `type` may have just become a witness script
    // hash inside the redeem script. The arguments then come from the witness, not the signature
    // script.
    if (type == TxoutType::WITNESS_V0_SCRIPTHASH) {
        if (witness_stack.empty() || witness_stack.back().empty()) return data;
        script = CScript(witness_stack.back().begin(), witness_stack.back().end());
        data.witness_script = script;
        type = SolveScriptTemplate(script, solutions);
        witness_stack.pop_back();
        script_stack = std::move(witness_stack);
        witness_stack.clear();
        sigversion = SigVersion::WITNESS_V0;
    }
    if (type == TxoutType::MULTISIG && !script_stack.empty()) {
        assert(solutions.size() > 1);
        // The solutions are [m, keys..., n]: a 2-of-3 script gives five entries, hence three keys
        // at indexes 1 to 3.
        const size_t num_keys = solutions.size() - 2;
        size_t next_key = 0;
        // Signatures must stand in key order, so the search never goes back. With keys A, B, C,
        // nothing recorded yet and items [empty, sigB, sigC], the empty item matches no key, sigB
        // fails on A and matches B, and sigC starts at C. The extractor records each match as it
        // verifies, so a partly signed input still yields its signatures.
        for (const valtype& item : script_stack) {
            for (size_t i = next_key; i < num_keys; ++i) {
                const valtype& pubkey = solutions[i + 1];
                if (data.signatures.contains(CPubKey(pubkey).GetID()) ||
                    extractor.CheckECDSASignature(item, pubkey, script, sigversion, check_rules)) {
                    next_key = i + 1;
                    break;
                }
            }
        }
    }
    return data;
}

/*
 * Checks transactions by their own contents and the consensus parameters, without looking up the
 * coins they spend. Small script predicates recognise output forms, and the Check functions walk
 * inputs or outputs with them, stopping at the first violation, whose reject code Fail records in
 * the caller's state. The Check functions do not call one another, so a caller has to run each one
 * whose rule it wants enforced.
 */
#include <kernel/tx_check.h>

#include <consensus/amount.h>
#include <script/modernsig.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

// Callers return this result as their own verdict, so they depend on Invalid giving false.
bool Fail(TxValidationState& state, const char* code)
{
    return state.Invalid(TxValidationResult::TX_CONSENSUS, code);
}

bool IsV0KeyHashProgram(const CScript& script)
{
    // Cheap length test first: MatchWitnessProgram copies the program out.
    if (script.size() != 22) return false;
    // The 22 bytes are one version opcode, one push length and the 20-byte program.
    int version;
    std::vector<unsigned char> program;
    return script.MatchWitnessProgram(version, program) && version == 0 && program.size() == 20;
}

bool StartsWithReturn(const CScript& script)
{
    return !script.empty() && script[0] == OP_RETURN;
}

} // namespace

bool IsValidCoinbaseScriptSigSize(size_t length)
{
    return length >= 2 && length <= 48;
}

// Tests only the first six bytes, so data may follow the commitment, as a signet solution does.
// The 0x24 pushes 36 bytes, four of tag and 32 of hash, making 38 in all with the two leading
// bytes. The size test comes first to keep the indexing in bounds.
bool HasWitnessCommitmentPrefix(const CScript& script)
{
    return script.size() >= WITNESS_COMMITMENT_SCRIPT_SIZE && script[0] == OP_RETURN && script[1] == 0x24 &&
           script[2] == 0xaa && script[3] == 0x21 && script[4] == 0xa9 && script[5] == 0xed;
}

bool IsWitnessCommitmentScript(const CScript& script)
{
    return script.size() == WITNESS_COMMITMENT_SCRIPT_SIZE && HasWitnessCommitmentPrefix(script);
}

bool IsNullWitnessReservedValue(std::span<const unsigned char> value)
{
    // The size test also rejects an empty value, for which all_of alone would be true.
    return value.size() == 32 && std::all_of(value.begin(), value.end(), [](unsigned char b) { return b == 0; });
}

bool CheckTxStructure(const CTransaction& tx, TxValidationState& state)
{
    if (tx.vin.empty()) return Fail(state, "bad-txns-vin-empty");
    if (tx.vout.empty()) return Fail(state, "bad-txns-vout-empty");

    // Each value is range-checked before it is added, so the running sum never exceeds
    // 2 * MAX_MONEY and cannot overflow.
    CAmount total = 0;
    for (const CTxOut& out : tx.vout) {
        if (out.nValue < 0) return Fail(state, "bad-txns-vout-negative");
        if (out.nValue > MAX_MONEY) return Fail(state, "bad-txns-vout-toolarge");
        total += out.nValue;
        if (!MoneyRange(total)) return Fail(state, "bad-txns-txouttotal-toolarge");
    }

    // Duplicate inputs would let one coin be counted twice in the input sum; block-level
    // double-spend checks only see across transactions.
    std::set<COutPoint> seen;
    for (const CTxIn& in : tx.vin) {
        if (!seen.insert(in.prevout).second) return Fail(state, "bad-txns-inputs-duplicate");
    }

    // A coinbase is a lone input with a null prevout, so a null prevout beside other inputs takes
    // the else branch and fails there. Reading vin[0] relies on the empty check at the top.
    if (tx.IsCoinBase()) {
        if (!IsValidCoinbaseScriptSigSize(tx.vin[0].scriptSig.size())) return Fail(state, "bad-cb-length");
    } else {
        for (const CTxIn& in : tx.vin) {
            if (in.prevout.IsNull()) return Fail(state, "bad-txns-prevout-null");
        }
    }
    return true;
}

bool IsAcceptedOutputScript(const CScript& script)
{
    return (script.size() <= MAX_MLDSA_OUTPUT_SCRIPT_SIZE && IsModernSigScript(script)) || IsV0KeyHashProgram(script);
}

bool CheckTxOutputScripts(const CTransaction& tx, TxValidationState& state)
{
    const bool coinbase = tx.IsCoinBase();
    for (const CTxOut& out : tx.vout) {
        const CScript& spk = out.scriptPubKey;
        if (IsWitnessCommitmentScript(spk)) {
            if (coinbase) continue;
            return Fail(state, "bad-txns-vout-script");
        }
        if (IsAcceptedOutputScript(spk)) continue;
        return Fail(state, "bad-txns-vout-script");
    }
    return true;
}

bool CheckNoDataCarrierOutputs(const CTransaction& tx, TxValidationState& state)
{
    for (const CTxOut& out : tx.vout) {
        if (StartsWithReturn(out.scriptPubKey)) return Fail(state, "bad-txns-datacarrier");
    }
    return true;
}

// Does not test that tx is a coinbase; the caller chooses between this and
// CheckNoDataCarrierOutputs, which refuses even an exact commitment.
bool CheckCoinbaseDataCarrierOutputs(const CTransaction& tx, TxValidationState& state)
{
    for (const CTxOut& out : tx.vout) {
        if (StartsWithReturn(out.scriptPubKey) && !IsWitnessCommitmentScript(out.scriptPubKey)) {
            return Fail(state, "bad-txns-datacarrier");
        }
    }
    return true;
}

bool CheckNoTaprootOutputs(const CTransaction& tx, const Consensus::Params& params, TxValidationState& state)
{
    // The ban holds only while the deployment's start time is the never-active marker; any other
    // start time lifts it, whether or not the deployment is active yet.
    if (params.vVersionBitsDeployments[Consensus::TAPROOT].nStartTime !=
        Consensus::VersionBitsDeployment::NEVER_ACTIVE_START) {
        return true;
    }
    for (const CTxOut& out : tx.vout) {
        int version;
        std::vector<unsigned char> program;
        // Covers every witness version from 1 up, not just taproot's, while version 0 programs
        // pass.
        if (out.scriptPubKey.MatchWitnessProgram(version, program) && version >= 1) {
            return Fail(state, "bad-txns-vout-taproot-disabled");
        }
    }
    return true;
}

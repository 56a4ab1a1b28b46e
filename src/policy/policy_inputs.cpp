// Input and witness standardness, and the embedded-data measures of what a transaction spends.

#include <policy/policy.h>

#include <coins/coins.h>
#include <kernel/mempool_options.h>
#include <policy/settings.h>
#include <script/interpreter.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <script/sigencoding.h>
#include <util/serialize.h>

#include <limits>

namespace {
/** Flags of the low-S test of unified key-hash signatures. */
constexpr uint32_t UNIFIED_SIGNATURE_ENCODING_FLAGS{SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG |
                                                    SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_UNIFIED_SIGHASH};

/** Weight per byte of data in signature and redeem scripts: they are not witness data. */
constexpr uint32_t NON_WITNESS_DATA_WEIGHT{4};

// The result is a reference into the coin held by the view, not a copy, so callers use it within
// one loop step and do not store it.
const CScript& SpentScript(const CCoinsViewCache& view, const CTxIn& txin)
{
    return view.CoinAt(txin.prevout).out.scriptPubKey;
}

/**
 * The stack a signature script leaves when run with no flags and a checker that refuses every
 * signature and lock: how a pay-to-script-hash spend's redeem script is found without verifying
 * anything. None when the script fails.
 */
std::optional<std::vector<valtype>> EvalSignatureScript(const CScript& script_sig)
{
    std::vector<valtype> stack;
    if (!EvalScriptNoExecData(stack, script_sig, SCRIPT_VERIFY_NONE, BaseSignatureChecker(), SigVersion::BASE)) {
        return std::nullopt;
    }
    return stack;
}

/** The redeem script of a P2SH spend, or none when its signature script fails or leaves nothing. */
std::optional<CScript> RedeemScript(const CScript& script_sig)
{
    const auto stack = EvalSignatureScript(script_sig);
    if (!stack || stack->empty()) return std::nullopt;
    // Pay-to-script-hash takes the last element as the redeem script: a signature script that
    // pushes a signature, a key and a script leaves three elements, and the third is returned.
    return CScript(stack->back().begin(), stack->back().end());
}

bool IsWitnessProgram(const CScript& script, int& version, std::vector<unsigned char>& program)
{
    return script.MatchWitnessProgram(version, program);
}

bool IsWitnessProgram(const CScript& script)
{
    int version;
    std::vector<unsigned char> program;
    return script.MatchWitnessProgram(version, program);
}

/** Redeem-script failures that no waiver can pass: without a redeem script nothing else applies. */
bool RejectRedeemFailure(const std::optional<std::vector<valtype>>& stack, const std::string& prefix,
                         std::string& out_reason)
{
    if (!stack) {
        out_reason = prefix + "scriptsig-failure";
        return true;
    }
    if (stack->empty()) {
        out_reason = prefix + "scriptcheck-missing";
        return true;
    }
    // Returning false promises a stack with at least one element, which is why both callers read
    // `stack->back()` without another test.
    return false;
}

uint64_t SerializedWitnessSize(const CScriptWitness& witness)
{
    CheckedSizeCounter counter;
    counter << witness.stack;
    return counter.size();
}

// Joins the two halves of a DataCarrierBytes result. The sum saturates, because a wrapped total
// would look like a tiny amount of data and be charged almost nothing.
uint64_t DataBytes(const std::pair<uint64_t, uint64_t>& counts)
{
    uint64_t total;
    if (__builtin_add_overflow(counts.first, counts.second, &total)) return std::numeric_limits<uint64_t>::max();
    return total;
}
} // namespace

// Sorts a spend into the kinds that have their own witness rules: 0 for a 20-byte version-0
// program with a unified witness, 1 and 2 for two ML-DSA kinds, 3 for a 32-byte version-1 program
// spent directly. `nested` says that `script` came out of a P2SH spend. None does not mean "no
// witness program", so callers test for that themselves.
std::optional<int> ClassifyWitnessSpend(const CScript& script, const CScriptWitness& witness, bool nested)
{
    int version;
    std::vector<unsigned char> program;
    if (IsWitnessProgram(script, version, program)) {
        // The witness decides here as well as the script: the same 20-byte program with a witness
        // of another form yields none and meets the general size rule in CheckWitnessStandard.
        if (version == 0 && program.size() == 20 && IsUnifiedP2WPKHWitness(witness.stack)) return 0;
        if (version == 1 && program.size() == 32 && !nested) return 3;
        return std::nullopt;
    }
    const ModernSigKind* kind = nullptr;
    if (const auto key = MatchMlDsaKeyScript(script)) {
        kind = key->kind_object;
    } else if (const auto policy = MatchMlDsaPolicyScript(script)) {
        kind = policy->kind_object;
    }
    // Kinds are compared by address, so the matchers and GetModernSigKind must hand out the same
    // objects. The null test keeps an unmatched script from equalling a lookup that finds nothing.
    if (kind != nullptr && kind == GetModernSigKind(1, 1)) return 1;
    if (kind != nullptr && kind == GetModernSigKind(1, 2)) return 2;
    return std::nullopt;
}

// Chooses the script in which an input's embedded data is measured, and the weight its bytes
// already carry. Plain spends give their signature script and P2SH spends their redeem script,
// both at weight 4. Witness spends, and P2SH spends without a redeem script, give a
// default-constructed result.
InputDataScript SelectInputDataScript(const CTxIn& txin, const CScript& spent_script)
{
    const bool p2sh = spent_script.IsP2SHScript();
    std::optional<CScript> redeem;
    if (p2sh) {
        redeem = RedeemScript(txin.scriptSig);
        if (!redeem) return {};
    }
    const CScript& script = p2sh ? *redeem : spent_script;
    // Both tests are needed: the first catches ML-DSA scripts, which are not witness programs, and
    // the second catches programs without a kind, such as a 32-byte version-0 one.
    if (ClassifyWitnessSpend(script, txin.scriptWitness, p2sh) || IsWitnessProgram(script)) return {};
    // The move may empty the object that `script` refers to, so `script` must not be read after
    // this point.
    return {p2sh ? std::move(*redeem) : txin.scriptSig, NON_WITNESS_DATA_WEIGHT};
}

// Works in two passes: a running signature-operation total for the whole transaction, then the
// template and size rules for each input. A coinbase passes at once, since it spends no coin that
// could be looked up.
bool CheckInputsStandard(const CTransaction& tx, const CCoinsViewCache& view, const kernel::MemPoolOptions& opts,
                         const std::string& prefix, std::string& out_reason, const ignore_rejects_type& ignore_rejects)
{
    if (tx.vin.empty() || tx.IsCoinBase()) return true;
    // True means the reason stands and the caller must fail; false means `ignore_rejects` waives
    // it, and checking goes on with the next rule.
    const auto reject = [&](const char* reason) { return MaybeReject(out_reason, reason, prefix, ignore_rejects); };

    // CheckSigopsBIP54: legacy signature operations of the whole transaction, counted the way a
    // block counts them.
    uint64_t sigops = 0;
    for (const CTxIn& txin : tx.vin) {
        sigops += txin.scriptSig.CountSigOps(true);
        sigops += SpentScript(view, txin).CountP2SHSigOps(txin.scriptSig);
        if (sigops > opts.max_tx_legacy_sigops) {
            if (reject("sigops-toomany-overall")) return false;
            // Reached only when the limit is waived; the total can only grow, so counting further
            // would just raise the same reason again.
            break;
        }
    }

    // Loaded once, so that all inputs are held to the same limit even if the setting changes
    // during the loop.
    const uint32_t max_script_size = g_max_script_size.load(std::memory_order_relaxed);
    for (const CTxIn& txin : tx.vin) {
        const CScript& spent = SpentScript(view, txin);
        // The limit itself is allowed: with the default of 1650, a script of 1650 bytes passes and
        // one of 1651 is refused.
        if (spent.size() > max_script_size) {
            if (reject("script-size")) return false;
        }
        std::vector<std::vector<unsigned char>> solutions;
        const TxoutType type = SolveScriptTemplate(spent, solutions);
        if (type == TxoutType::NONSTANDARD) {
            if (reject("script-unknown")) return false;
        } else if (type == TxoutType::WITNESS_UNKNOWN) {
            if (reject("witness-unknown")) return false;
        } else if (type == TxoutType::SCRIPTHASH) {
            // Transaction standardness refuses such a signature script unless that is waived.
            if (!txin.scriptSig.IsPushOnlyScript()) continue;
            const auto stack = EvalSignatureScript(txin.scriptSig);
            if (RejectRedeemFailure(stack, prefix, out_reason)) return false;
            const CScript redeem(stack->back().begin(), stack->back().end());
            if (redeem.size() > max_script_size) {
                if (reject("scriptcheck-size")) return false;
            }
            // This limit applies to one redeem script alone, so an input can fail here although
            // the transaction's total stayed within the first pass's limit.
            if (redeem.CountSigOps(true) > MAX_P2SH_SIGOPS) {
                if (reject("scriptcheck-sigops")) return false;
            }
        }
    }
    return true;
}

// Judges only inputs that carry a witness. Spends with a kind from ClassifyWitnessSpend are
// settled first; what remains must be a witness program and meets the general rules at the end of
// the loop.
bool CheckWitnessStandard(const CTransaction& tx, const CCoinsViewCache& view, const std::string& prefix,
                          std::string& out_reason, const ignore_rejects_type& ignore_rejects)
{
    if (tx.vin.empty() || tx.IsCoinBase()) return true;
    const auto reject = [&](const char* reason) { return MaybeReject(out_reason, reason, prefix, ignore_rejects); };

    const uint32_t max_script_size = g_max_script_size.load(std::memory_order_relaxed);
    for (const CTxIn& txin : tx.vin) {
        if (txin.scriptWitness.IsNull()) continue;
        const CScript& spent = SpentScript(view, txin);
        if (spent.IsPayToAnchorScript()) {
            if (reject("anchor-not-empty")) return false;
        }

        const bool nested = spent.IsP2SHScript();
        CScript redeem;
        if (nested) {
            const auto stack = EvalSignatureScript(txin.scriptSig);
            if (RejectRedeemFailure(stack, prefix, out_reason)) return false;
            redeem = CScript(stack->back().begin(), stack->back().end());
        }
        // `redeem` is declared outside the branch because this reference must stay valid for the
        // rest of the loop step.
        const CScript& script = nested ? redeem : spent;

        if (const auto kind = ClassifyWitnessSpend(script, txin.scriptWitness, nested)) {
            // Kind 0 is given only after IsUnifiedP2WPKHWitness has accepted the stack, and
            // reading element 0 as the signature relies on that.
            if (*kind == 0 && !CheckSigEncoding(txin.scriptWitness.stack[0], UNIFIED_SIGNATURE_ENCODING_FLAGS, nullptr)) {
                if (reject("low_s")) return false;
            }
            if (*kind == 3) {
                if (reject("taproot")) return false;
            }
            continue;
        }

        int version;
        std::vector<unsigned char> program;
        // Set directly rather than through `reject`, so no entry in `ignore_rejects` can waive a
        // witness on an input that does not take one.
        if (!IsWitnessProgram(script, version, program)) {
            out_reason = prefix + "nonwitness-input";
            return false;
        }
        // Version-0 programs of 20 bytes and all other versions are limited by serialized witness
        // size; a version-0 program of 32 bytes takes the other branch and is refused as
        // "nonstandard".
        if (version != 0 || program.size() == 20) {
            if (SerializedWitnessSize(txin.scriptWitness) > max_script_size) {
                if (reject("witness-size")) return false;
            }
        } else {
            if (reject("nonstandard")) return false;
        }
    }
    return true;
}

// Judges by the scripts being spent, not by whether a witness is attached. Anchors are excluded
// although they are witness programs, and a P2SH input counts only if its redeem script can be
// found and is itself a program.
bool SpendsWitnessData(const CTransaction& tx, const CCoinsViewCache& view)
{
    if (tx.IsCoinBase()) return false;
    for (const CTxIn& txin : tx.vin) {
        const CScript& spent = SpentScript(view, txin);
        int version;
        std::vector<unsigned char> program;
        if (IsWitnessProgram(spent, version, program) && !IsPayToAnchorProgram(version, program)) return true;
        if (IsModernSigScript(spent)) return true;
        if (spent.IsP2SHScript()) {
            if (const auto redeem = RedeemScript(txin.scriptSig); redeem && IsWitnessProgram(*redeem)) return true;
        }
    }
    return false;
}

std::pair<uint64_t, uint64_t> CountDataCarrierBytes(const CTransaction& tx, const CCoinsViewCache& view)
{
    std::pair<uint64_t, uint64_t> total{0, 0};
    const auto add = [&](const std::pair<uint64_t, uint64_t>& counts) {
        total.first += counts.first;
        total.second += counts.second;
    };
    for (const CTxIn& txin : tx.vin) {
        const InputDataScript data = SelectInputDataScript(txin, SpentScript(view, txin));
        add(data.script.DataCarrierBytes(0, &txin.scriptWitness));
    }
    // Outputs are walked from last to first and numbered from the end: with three outputs, `i`
    // runs 2, 1, 0 and the argument is 1, 2, 3. Inputs pass 0 instead. WeightedSpentScriptCount
    // numbers them the same way, and the two must stay in step.
    for (size_t i = tx.vout.size(); i-- > 0;) {
        add(tx.vout[i].scriptPubKey.DataCarrierBytes(tx.vout.size() - i));
    }
    return total;
}

// Returns the extra weight that lifts each data byte from the weight it already has to
// `weight_per_data_byte`. With a target of 10, 100 data bytes in a signature script add 100 * (10
// - 4) = 600.
int32_t WeightedSpentScriptCount(const CTransaction& tx, const CCoinsViewCache& view, uint32_t weight_per_data_byte)
{
    if (weight_per_data_byte < 2) return 0;
    constexpr uint64_t LIMIT = std::numeric_limits<int32_t>::max();
    // Saturating: no single term or sum can wrap before the cap applies.
    uint64_t total = 0;
    const auto add = [&](uint64_t bytes, uint64_t weight) {
        uint64_t term;
        // A failed addition leaves a wrapped value in `total`, which the assignment to LIMIT
        // replaces. The cap also keeps the final cast to int32_t lossless.
        if (__builtin_mul_overflow(bytes, weight, &term) || __builtin_add_overflow(total, term, &total)) total = LIMIT;
        total = std::min(total, LIMIT);
    };
    for (const CTxIn& txin : tx.vin) {
        const InputDataScript data = SelectInputDataScript(txin, SpentScript(view, txin));
        // Skips data that already weighs enough and keeps the subtraction from going below zero:
        // at a target of 4, non-witness data adds nothing.
        if (data.weight < weight_per_data_byte) {
            add(DataBytes(data.script.DataCarrierBytes(0, &txin.scriptWitness)), weight_per_data_byte - data.weight);
        }
    }
    if (weight_per_data_byte > NON_WITNESS_DATA_WEIGHT) {
        for (size_t i = tx.vout.size(); i-- > 0;) {
            add(DataBytes(tx.vout[i].scriptPubKey.DataCarrierBytes(tx.vout.size() - i)),
                weight_per_data_byte - NON_WITNESS_DATA_WEIGHT);
        }
    }
    return static_cast<int32_t>(total);
}

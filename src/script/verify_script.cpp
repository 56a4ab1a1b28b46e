// The spending decision: the three roads of VerifyScript, witness programs, taproot and tapscript.
#include <script/interpreter.h>

#include <crypto/hash.h>
#include <script/modernsig.h>
#include <script/pubkey.h>
#include <script/sighash.h>
#include <util/check.h>
#include <util/serialize.h>

#include <cstring>
#include <ios>
#include <limits>
#include <variant>

namespace {

// Callers that need no reason may pass null. Returning the verdict lets a check store its result
// and leave in one statement, as set_error does for failures.
inline bool set_success(ScriptError* ret)
{
    if (ret) *ret = SCRIPT_ERR_OK;
    return true;
}

inline bool set_error(ScriptError* ret, ScriptError err)
{
    if (ret) *ret = err;
    return false;
}

/** Checked addition for the witness-size sum. */
uint64_t AddChecked(uint64_t a, uint64_t b)
{
    uint64_t r;
    // The builtin reports a wrap instead of letting the sum silently become small, which would
    // shrink the signature budget.
    if (__builtin_add_overflow(a, b, &r)) {
        throw std::ios_base::failure("math exceeds bounds, block cannot be validated, it may be time to fork");
    }
    return r;
}

/** Serialized size of a witness stack (compact-size count, then each element with its
 *  compact-size length): the budget of tapscript signature checks. */
int64_t WitnessStackSerializedSize(const std::vector<valtype>& stack)
{
    // A stack with one 64-byte element counts 1 for the number of elements, 1 for the length and
    // 64 for the bytes: 66.
    uint64_t total = GetSizeOfCompactSize(stack.size());
    for (const valtype& elem : stack) {
        total = AddChecked(total, GetSizeOfCompactSize(elem.size()));
        total = AddChecked(total, elem.size());
    }
    // The bound leaves room for VALIDATION_WEIGHT_OFFSET, which the caller adds, so neither the
    // cast nor that addition can overflow.
    if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - VALIDATION_WEIGHT_OFFSET)) {
        throw std::ios_base::failure("math exceeds bounds, block cannot be validated, it may be time to fork");
    }
    return static_cast<int64_t>(total);
}

// Decides a spend of a modern script from its witness alone. VerifyScript returns this result
// directly, so none of its later checks run, and the clean-stack rule has to be enforced here.
bool VerifyModernSpend(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness& witness,
                       unsigned int flags, const BaseSignatureChecker& checker, ScriptError* serror)
{
    if (!script_sig.empty()) return set_error(serror, SCRIPT_ERR_WITNESS_MALLEATED);
    // Without the unified hash no modern spend succeeds; there is no fallback to the classic road.
    if (!(flags & SCRIPT_VERIFY_UNIFIED_SIGHASH)) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
    // The caller tested only the shape. The full match can still be empty, and a matched version
    // and kind can still be unknown, so both are checked before use.
    const ModernScriptMatch match = MatchModernScript(script_pubkey);
    if (!match) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
    const ModernSigKind* kind = std::visit([](const auto& m) { return GetModernSigKind(m.version, m.kind); }, *match);
    if (!kind) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
    // Sizes first: no copy, hash or lattice work is spent on an oversized element.
    for (const valtype& elem : witness.stack) {
        if (elem.size() > kind->MaxWitnessItemSize()) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
    }
    // The commonest spend, one key and its two items, needs no stack: the script's pushes and
    // its one opcode are fixed by the match, so only the opcode's own steps remain.
    if (const auto* single = std::get_if<MlDsaKeyMatch>(&*match); single && witness.stack.size() == 2) {
        // Any other number of witness items goes through the general evaluation below, which gives
        // the verdict and the error.
        return EvalModernKeySpend(*kind, single->key_hash, witness.stack, checker, serror);
    }
    // Evaluation consumes its stack and the witness is const, so it works on a copy.
    std::vector<valtype> stack(witness.stack);
    if (!EvalScriptNoExecData(stack, script_pubkey, flags, checker, SigVersion::WITNESS_V0, serror)) return false;
    // Always clean: a leftover element would be free witness data that changes the wtxid.
    if (stack.size() != 1) return set_error(serror, SCRIPT_ERR_CLEANSTACK);
    if (!CastToBool(stack.back())) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
    return set_success(serror);
}

} // namespace

// Starts from a copy of the prepared tagged hasher, so the shared one stays unchanged. The version
// is part of the hash: the same script under two versions gives two different leaves.
uint256 TapLeafHash(unsigned char leaf_version, const CScript& script)
{
    HashWriter ss = HASHER_TAPLEAF;
    ss << leaf_version << script;
    return ss.GetSHA256();
}

uint256 TapBranchHash(const uint256& a, const uint256& b)
{
    HashWriter ss = HASHER_TAPBRANCH;
    // The smaller hash goes first, so both argument orders give the same parent. That is why a
    // control block needs no left or right marks for its path.
    if (std::memcmp(a.data(), b.data(), 32) < 0) {
        ss << std::span<const unsigned char>{a.data(), 32} << std::span<const unsigned char>{b.data(), 32};
    } else {
        ss << std::span<const unsigned char>{b.data(), 32} << std::span<const unsigned char>{a.data(), 32};
    }
    return ss.GetSHA256();
}

uint256 ComputeTaprootMerkleRoot(const std::vector<unsigned char>& control, const uint256& tapleaf_hash)
{
    // Malformed sizes are fatal here, so callers that take control blocks from outside must test
    // the size first, as VerifyWitnessProgram and RebuildTaprootTree do.
    Assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    Assert(control.size() <= TAPROOT_CONTROL_MAX_SIZE);
    Assert((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE == 0);
    // With a 33-byte base and 32 bytes per node, a block of 97 bytes has two levels. One of 33
    // bytes has none, and the leaf hash itself is the root.
    const size_t path_len = (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
    uint256 k = tapleaf_hash;
    for (size_t i = 0; i < path_len; ++i) {
        const uint256 node{std::span<const unsigned char>{
            control.data() + TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i, TAPROOT_CONTROL_NODE_SIZE}};
        k = TapBranchHash(k, node);
    }
    return k;
}

bool VerifyTaprootCommitment(const std::vector<unsigned char>& control, const std::vector<unsigned char>& program,
                             const uint256& tapleaf_hash)
{
    Assert(program.size() == 32);
    // Reads bytes 1 to 32 before any size check of its own, so the caller must have checked the
    // control block's length.
    const XOnlyPubKey internal_key{std::span<const unsigned char>{control.data() + 1, 32}};
    const XOnlyPubKey output_key{std::span<const unsigned char>{program}};
    const uint256 merkle_root = ComputeTaprootMerkleRoot(control, tapleaf_hash);
    // The low bit of the first byte is the parity of the output key; the rest of that byte is the
    // leaf version, which is already part of the leaf hash.
    return output_key.VerifyTapTweak(internal_key, merkle_root, (control[0] & 1) != 0);
}

bool ExecuteWitnessScript(std::vector<valtype>& stack, const CScript& script, unsigned int flags,
                          SigVersion sigversion, const BaseSignatureChecker& checker, ScriptExecutionData& execdata,
                          ScriptError* serror)
{
    Assert(sigversion == SigVersion::TAPSCRIPT);
    // An OP_SUCCESS anywhere, even after a step that would fail, makes the leaf succeed: the
    // scan runs before anything executes, and an unreadable push before it still fails.
    CScript::const_iterator pc = script.begin();
    while (pc < script.end()) {
        opcodetype opcode;
        if (!script.GetOp(pc, opcode)) return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
        if (IsOpSuccessOpcode(opcode)) {
            if (flags & SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS) return set_error(serror, SCRIPT_ERR_DISCOURAGE_OP_SUCCESS);
            // Returns before the stack limits below, so an oversized stack does not fail such a
            // leaf.
            return set_success(serror);
        }
    }
    // The starting stack comes from the witness, not from pushes in the script, so its count and
    // element sizes are checked before the first opcode runs.
    if (stack.size() > MAX_STACK_SIZE) return set_error(serror, SCRIPT_ERR_STACK_SIZE);
    const size_t max_element = (flags & SCRIPT_VERIFY_REDUCED_LIMITS) ? MAX_SCRIPT_ELEMENT_SIZE_REDUCED
                                                                      : MAX_SCRIPT_ELEMENT_SIZE;
    for (const valtype& elem : stack) {
        if (elem.size() > max_element) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
    }
    if (!EvalScript(stack, script, flags, checker, sigversion, execdata, serror)) return false;
    // Tapscript requires exactly one element whatever SCRIPT_VERIFY_CLEANSTACK says.
    if (stack.size() != 1) return set_error(serror, SCRIPT_ERR_CLEANSTACK);
    if (!CastToBool(stack.back())) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
    return set_success(serror);
}

// Chooses the rules by version and program length. Version 0 is settled by the checker, a native
// 32-byte version 1 program is taproot, and whatever is left is an anchor or reserved for
// upgrades.
bool VerifyWitnessProgram(const CScriptWitness& witness, int version, const std::vector<unsigned char>& program,
                          unsigned int flags, const BaseSignatureChecker& checker, ScriptError* serror, bool is_p2sh)
{
    if (version == 0) {
        if (program.size() != 20 && program.size() != 32) {
            return set_error(serror, SCRIPT_ERR_WITNESS_PROGRAM_WRONG_LENGTH);
        }
        if (!(flags & SCRIPT_VERIFY_UNIFIED_SIGHASH)) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
        // No script runs on this road: the checker accepts only unified key-hash spends, so
        // 32-byte (script-hash) programs can never be spent.
        if (!checker.CheckUnifiedWitnessKeySpend(program, witness.stack)) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
        return set_success(serror);
    }

    // A version 1 program inside P2SH, or one of another length, is not taproot: it falls through
    // to the upgrade rules at the end.
    if (version == 1 && program.size() == 32 && !is_p2sh) {
        if (!(flags & SCRIPT_VERIFY_TAPROOT)) return set_error(serror, SCRIPT_ERR_TAPROOT_NOT_ENABLED);
        const std::vector<valtype>& items = witness.stack;
        if (items.empty()) return set_error(serror, SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY);
        size_t n = items.size();
        ScriptExecutionData execdata;
        // The annex needs a second item beside it, so a lone item is always taken as the key-path
        // signature, whatever its first byte.
        if (n >= 2 && !items.back().empty() && items.back()[0] == ANNEX_TAG) {
            if (flags & SCRIPT_VERIFY_REDUCED_LIMITS) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
            HashWriter ss;
            // Streaming the vector hashes its length along with its bytes, as the annex hash of
            // BIP 341 requires.
            ss << items.back();
            execdata.m_annex_hash = ss.GetSHA256();
            execdata.m_annex_present = true;
            // Only the count shrinks. `items` keeps the annex, so its bytes still add to the
            // signature budget computed below.
            --n;
        } else {
            execdata.m_annex_present = false;
        }
        // Says that the annex fields are decided, also when there is none; it must be set before a
        // signature is checked against this data.
        execdata.m_annex_init = true;

        if (n == 1) {
            // Key path: the checker sets serror on failure.
            if (!checker.CheckSchnorrSignature(items[0], program, SigVersion::TAPROOT, execdata, serror,
                                               SighashRulesForFlags(flags))) {
                return false;
            }
            return set_success(serror);
        }

        // At least two items remain here. For [arg, script, control, annex] n is 3, so the control
        // block is item 2, the script item 1 and the argument item 0.
        const valtype& control = items[n - 1];
        const valtype& script_bytes = items[n - 2];
        const size_t max_control = (flags & SCRIPT_VERIFY_REDUCED_LIMITS) ? TAPROOT_CONTROL_MAX_SIZE_REDUCED
                                                                          : TAPROOT_CONTROL_MAX_SIZE;
        // Must come first: control[0] is read below, and ComputeTaprootMerkleRoot asserts on sizes
        // this test rejects.
        if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > max_control ||
            (control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE != 0) {
            return set_error(serror, SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE);
        }
        const CScript exec_script(script_bytes.begin(), script_bytes.end());
        // The mask drops the parity bit, so 0xc0 and 0xc1 both name leaf version 0xc0.
        const unsigned char leaf_version = control[0] & TAPROOT_LEAF_MASK;
        execdata.m_tapleaf_hash = TapLeafHash(leaf_version, exec_script);
        if (!VerifyTaprootCommitment(control, program, execdata.m_tapleaf_hash)) {
            return set_error(serror, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH);
        }
        // Marked as set only once the output is shown to commit to this leaf.
        execdata.m_tapleaf_hash_init = true;
        if (leaf_version == TAPROOT_LEAF_TAPSCRIPT) {
            int64_t witness_size;
            try {
                // Measures the whole witness, including script, control block and annex, so a
                // larger witness buys a larger budget for signature checks.
                witness_size = WitnessStackSerializedSize(items);
            } catch (const std::ios_base::failure&) {
                // Unreachable with sizes that fit in memory; should it ever happen, this input
                // fails here instead of the exception ending a script-check worker thread.
                return set_error(serror, SCRIPT_ERR_UNKNOWN_ERROR);
            }
            execdata.m_validation_weight_left = witness_size + VALIDATION_WEIGHT_OFFSET;
            execdata.m_validation_weight_left_init = true;
            // The script sees only its arguments; the script itself, the control block and any
            // annex are left out.
            std::vector<valtype> stack(items.begin(), items.begin() + (n - 2));
            return ExecuteWitnessScript(stack, exec_script, flags, SigVersion::TAPSCRIPT, checker, execdata, serror);
        }
        // The commitment was checked above, but a leaf of an unknown version is not executed: it
        // succeeds unless the flag discourages it.
        if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION) {
            return set_error(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION);
        }
        return set_success(serror);
    }

    // Comes before the discouraging flag, so a bare anchor spend passes under it. An anchor with
    // witness items, or one inside P2SH, is treated like any other reserved program.
    if (!is_p2sh && witness.stack.empty() && IsPayToAnchorProgram(version, program)) return set_success(serror);
    // Programs reserved for upgrades: anyone can spend them until a rule gives them meaning.
    if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM) {
        return set_error(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM);
    }
    return set_success(serror);
}

// Runs the signature script, then the output script on the same stack, and adds the witness or
// P2SH stage when the output calls for one. Modern scripts leave early. Each stage can only
// reject; success is reported once, at the end.
bool VerifyScript(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* witness,
                  unsigned int flags, const BaseSignatureChecker& checker, ScriptError* serror)
{
    static const CScriptWitness EMPTY_WITNESS;
    if (witness == nullptr) witness = &EMPTY_WITNESS;
    // A pessimistic default: a path that returns false without naming a reason reports an unknown
    // error, not a stale value from the caller.
    set_error(serror, SCRIPT_ERR_UNKNOWN_ERROR);

    if ((flags & SCRIPT_VERIFY_SIGPUSHONLY) && !script_sig.IsPushOnlyScript()) {
        return set_error(serror, SCRIPT_ERR_SIG_PUSHONLY);
    }

    if ((flags & SCRIPT_VERIFY_WITNESS) && HasModernScriptShape(script_pubkey)) {
        return VerifyModernSpend(script_sig, script_pubkey, *witness, flags, checker, serror);
    }

    const bool p2sh_output = script_pubkey.IsP2SHScript();
    // A redeem script may be pushed at up to 520 bytes even under the reduced limits; its
    // arguments are held to 256 below.
    const unsigned int sig_flags = p2sh_output ? (flags & ~static_cast<unsigned int>(SCRIPT_VERIFY_REDUCED_LIMITS)) : flags;

    std::vector<valtype> stack;
    std::vector<valtype> stack_copy;
    if (!EvalScriptNoExecData(stack, script_sig, sig_flags, checker, SigVersion::BASE, serror)) return false;
    // The output script consumes the stack, and the P2SH stage needs it as the signature script
    // left it, so the copy is taken between the two runs.
    if (flags & SCRIPT_VERIFY_P2SH) stack_copy = stack;
    if (!EvalScriptNoExecData(stack, script_pubkey, flags, checker, SigVersion::BASE, serror)) return false;
    if (stack.empty() || !CastToBool(stack.back())) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);

    bool had_witness = false;
    int witness_version;
    std::vector<unsigned char> witness_program;
    if ((flags & SCRIPT_VERIFY_WITNESS) && script_pubkey.MatchWitnessProgram(witness_version, witness_program)) {
        had_witness = true;
        if (!script_sig.empty()) return set_error(serror, SCRIPT_ERR_WITNESS_MALLEATED);
        if (!VerifyWitnessProgram(*witness, witness_version, witness_program, flags, checker, serror, false)) {
            return false;
        }
        // Running the output script only pushed the version and the program. The witness has
        // decided the spend by now, so one element is kept for the clean-stack test.
        stack.resize(1);
    }

    if ((flags & SCRIPT_VERIFY_P2SH) && p2sh_output) {
        // Applies to every P2SH spend, even when SCRIPT_VERIFY_SIGPUSHONLY is not set.
        if (!script_sig.IsPushOnlyScript()) return set_error(serror, SCRIPT_ERR_SIG_PUSHONLY);
        std::swap(stack, stack_copy);
        // The output script hashed the top element, so the signature script left one.
        Assert(!stack.empty());
        const valtype& serialized = stack.back();
        // Copied before the pop, which destroys the element that `serialized` refers to.
        const CScript redeem_script(serialized.begin(), serialized.end());
        stack.pop_back();
        if (flags & SCRIPT_VERIFY_REDUCED_LIMITS) {
            // The redeem script is already off the stack, so only its arguments are held to the
            // smaller limit.
            for (const valtype& elem : stack) {
                if (elem.size() > MAX_SCRIPT_ELEMENT_SIZE_REDUCED) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
            }
        }
        if (!EvalScriptNoExecData(stack, redeem_script, flags, checker, SigVersion::BASE, serror)) return false;
        if (stack.empty() || !CastToBool(stack.back())) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);

        if ((flags & SCRIPT_VERIFY_WITNESS) && redeem_script.MatchWitnessProgram(witness_version, witness_program)) {
            had_witness = true;
            // Exactly one canonical push of the redeem script: anything else would let a relay
            // change the txid of a witness spend.
            CScript expected;
            // For a 22-byte redeem script the signature script must be exactly 23 bytes: one
            // length byte and the script.
            expected << std::span<const unsigned char>{redeem_script.data(), redeem_script.size()};
            if (script_sig != expected) return set_error(serror, SCRIPT_ERR_WITNESS_MALLEATED_P2SH);
            // The last argument marks the program as nested, which rules out the taproot and
            // anchor branches.
            if (!VerifyWitnessProgram(*witness, witness_version, witness_program, flags, checker, serror, true)) {
                return false;
            }
            stack.resize(1);
        }
    }

    if (flags & SCRIPT_VERIFY_CLEANSTACK) {
        // Callers must combine these flags. Without the P2SH stage, the redeem script's arguments
        // would still lie on the stack and count as leftovers.
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        Assert((flags & SCRIPT_VERIFY_WITNESS) != 0);
        if (stack.size() != 1) return set_error(serror, SCRIPT_ERR_CLEANSTACK);
    }

    if (flags & SCRIPT_VERIFY_WITNESS) {
        Assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        // Witness data on an input that took no witness road is rejected, since nothing above has
        // looked at it.
        if (!had_witness && !witness->IsNull()) return set_error(serror, SCRIPT_ERR_WITNESS_UNEXPECTED);
    }

    return set_success(serror);
}

// Counts the one signature check of a version 0 key-hash program, native or inside P2SH. Other
// programs count zero, and so does everything when witness rules are off.
size_t CountWitnessSigOps(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* /*witness*/,
                          unsigned int flags)
{
    if (!(flags & SCRIPT_VERIFY_WITNESS)) return 0;
    Assert((flags & SCRIPT_VERIFY_P2SH) != 0);

    const auto count_program = [](int version, const std::vector<unsigned char>& program) -> size_t {
        return (version == 0 && program.size() == 20) ? 1 : 0;
    };
    int version;
    std::vector<unsigned char> program;
    // A native program ends the search even when its count is zero.
    if (script_pubkey.MatchWitnessProgram(version, program)) return count_program(version, program);

    if (script_pubkey.IsP2SHScript() && script_sig.IsPushOnlyScript()) {
        CScript::const_iterator pc = script_sig.begin();
        std::vector<unsigned char> data;
        // Each round overwrites `data`, so the loop ends with the last push, which for P2SH is the
        // serialized redeem script. An empty signature script leaves it empty.
        while (pc < script_sig.end()) {
            opcodetype opcode;
            script_sig.GetOp(pc, opcode, data);
        }
        const CScript subscript(data.begin(), data.end());
        if (subscript.MatchWitnessProgram(version, program)) return count_program(version, program);
    }
    return 0;
}

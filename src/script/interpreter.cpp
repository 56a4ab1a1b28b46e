/*
 * Runs scripts over a stack of byte strings and decides the signature opcodes they contain.
 * EvalScript is the main loop: it reads one opcode at a time, tracks open conditionals, applies
 * the limits, and hands signature work to EvalChecksig or EvalModernSigOp, which reach the
 * transaction through the checker passed in. Failures travel as a false return with the reason
 * written through the ScriptError pointer, and exceptions from number parsing or stack access are
 * turned into such failures too. The caller's stack and execution data are changed in place, also
 * when the script fails.
 */
#include <script/interpreter.h>

#include <crypto/hash.h>
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha256.h>
#include <script/modernsig.h>
#include <script/scriptnum.h>
#include <script/sigencoding.h>
#include <util/check.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// False is the empty string, the same bytes the number 0 serializes to, so results of comparisons
// and of signature checks can be used as numbers by later opcodes.
const valtype VCH_FALSE{};
const valtype VCH_TRUE{1};

// Returns true so that a caller can record the outcome and leave in one statement. A null pointer
// means the caller does not want the reason.
inline bool set_success(ScriptError* ret)
{
    if (ret) *ret = SCRIPT_ERR_OK;
    return true;
}

// The counterpart for failures: it returns false, which makes "return set_error(...)" the usual
// way out of a check.
inline bool set_error(ScriptError* ret, ScriptError err)
{
    if (ret) *ret = err;
    return false;
}

/** The only exception popstack raises: a broken size invariant, reported like a range error. */
class StackUnderflow : public std::runtime_error
{
public:
    // A type of its own lets EvalScript name exactly this failure in a catch clause without
    // catching every runtime_error.
    StackUnderflow() : std::runtime_error("popstack(): stack empty") {}
};

/** Element `i` counted from the top (-1 is the top). Sizes are checked before every use; at()
 *  turns a missed check into a range error instead of a read out of bounds. */
inline valtype& StackTop(std::vector<valtype>& stack, int i)
{
    // The negative index wraps in unsigned arithmetic to the right place: with 3 elements, -1
    // gives index 2 and -3 gives index 0. With -4 the sum wraps to a huge index, and at() throws
    // std::out_of_range.
    return stack.at(stack.size() + static_cast<ptrdiff_t>(i));
}

/**
 * The nesting of OP_IF branches as two counters. Only "is any open branch false" matters for
 * execution, and the first false branch is the only one whose closing can change that answer, so
 * every operation is O(1): a deeply nested script costs time linear in its length.
 */
class ConditionStack
{
    // Marks that no open branch is false. It cannot be mistaken for a real position as long as the
    // nesting depth stays below it.
    static constexpr uint32_t NO_FALSE = 0xFFFFFFFF;
    uint32_t m_size{0};
    uint32_t m_first_false_pos{NO_FALSE};

public:
    // Tells whether a conditional is open, which OP_ELSE and OP_ENDIF must check before calling
    // toggle_top or pop_back.
    bool empty() const { return m_size == 0; }
    bool all_true() const { return m_first_false_pos == NO_FALSE; }
    void push_back(bool f)
    {
        // Only the lowest false branch is remembered. Pushing true, false, true gives a size of 3
        // and a first false position of 1; the values above position 1 are not stored, because
        // nothing there runs until that branch closes or flips.
        if (m_first_false_pos == NO_FALSE && !f) m_first_false_pos = m_size;
        ++m_size;
    }
    void pop_back()
    {
        // Must not be called when empty: the unsigned size would wrap.
        --m_size;
        // After the decrement the size equals the index of the entry just removed. With the first
        // false at 1, going from size 3 to 2 leaves the mark alone, and going from 2 to 1 clears
        // it, so execution resumes.
        if (m_first_false_pos == m_size) m_first_false_pos = NO_FALSE;
    }
    void toggle_top()
    {
        // No false entry means the top is true, so flipping it makes the top the first false one.
        // Like pop_back, this needs at least one open entry, since the size minus 1 would
        // otherwise wrap.
        if (m_first_false_pos == NO_FALSE) {
            m_first_false_pos = m_size - 1;
        } else if (m_first_false_pos == m_size - 1) {
            m_first_false_pos = NO_FALSE;
        }
        // A false entry lower down keeps the top unexecuted whatever its own value.
    }
};

// EvalScript asks this before it looks at whether the current branch runs, so one of these opcodes
// fails the script even inside an OP_IF that is not taken.
inline bool IsDisabledOpcode(opcodetype opcode)
{
    switch (opcode) {
    case OP_CAT:
    case OP_SUBSTR:
    case OP_LEFT:
    case OP_RIGHT:
    case OP_INVERT:
    case OP_AND:
    case OP_OR:
    case OP_XOR:
    case OP_2MUL:
    case OP_2DIV:
    case OP_MUL:
    case OP_DIV:
    case OP_MOD:
    case OP_LSHIFT:
    case OP_RSHIFT:
        return true;
    default:
        return false;
    }
}

/** The tapscript and MINIMALIF rule on a conditional's argument: empty or exactly 0x01. */
inline bool IsMinimalIfArgument(const valtype& vch)
{
    // The one-byte test compares with 1 exactly: 0x02 is true for CastToBool but is refused here,
    // as is 0x00, which must be written as the empty string.
    return vch.empty() || (vch.size() == 1 && vch[0] == 1);
}

// Handles a single ECDSA check for base and version 0 witness scripts. The return value says
// whether the script may go on; fSuccess says whether the signature was good. A bad signature
// without NULLFAIL therefore returns true with fSuccess false, and the script sees a false value
// on its stack.
bool EvalChecksigPreTapscript(const valtype& vchSig, const valtype& vchPubKey, CScript::const_iterator pbegincodehash,
                              CScript::const_iterator pend, unsigned int flags, const BaseSignatureChecker& checker,
                              SigVersion sigversion, ScriptError* serror, bool& fSuccess)
{
    // A private copy of the script from the last executed OP_CODESEPARATOR on, since the deletion
    // below edits it.
    CScript scriptCode(pbegincodehash, pend);
    if (sigversion == SigVersion::BASE) {
        // A signature cannot commit to itself, so in base scripts its own push is removed from the
        // script that is hashed. The pattern is the serialized push, length prefix included, not
        // the bare signature bytes. Witness scripts skip this step.
        const int found = FindAndDelete(scriptCode, CScript() << std::span<const unsigned char>{vchSig});
        if (found > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) return set_error(serror, SCRIPT_ERR_SIG_FINDANDDELETE);
    }
    // Encoding faults end the script, unlike a signature that merely does not match. The signature
    // is looked at first, which settles the reported reason when both operands are malformed.
    if (!CheckSigEncoding(vchSig, flags, serror) || !CheckPubKeyEncoding(vchPubKey, flags, sigversion, serror)) {
        return false;
    }
    fSuccess = checker.CheckECDSASignature(vchSig, vchPubKey, scriptCode, sigversion, SighashRulesForFlags(flags));
    // Under NULLFAIL a check may fail only with an empty signature; a non-empty one that does not
    // verify fails the whole script.
    if (!fSuccess && (flags & SCRIPT_VERIFY_NULLFAIL) && !vchSig.empty()) return set_error(serror, SCRIPT_ERR_SIG_NULLFAIL);
    return true;
}

// Handles a single Schnorr check for tapscript, with the same split between the return value and
// the result flag as the ECDSA path. An empty signature is the permitted way to fail: it costs no
// weight, and with a 32-byte key it returns true with success false. A non-empty signature that
// does not verify ends the script.
bool EvalChecksigTapscript(const valtype& sig, const valtype& pubkey, ScriptExecutionData& execdata, unsigned int flags,
                           const BaseSignatureChecker& checker, ScriptError* serror, bool& success)
{
    // The weight is charged for every non-empty signature, checked or not (unknown key types),
    // so that a leaf cannot do more signature work than its witness pays for.
    success = !sig.empty();
    if (success) {
        // The caller must have set the weight budget before the script runs. The budget lives in
        // execdata, so it shrinks across all signature opcodes of one execution.
        Assert(execdata.m_validation_weight_left_init);
        execdata.m_validation_weight_left -= VALIDATION_WEIGHT_PER_SIGOP_PASSED;
        // Using up the budget exactly is allowed; the script fails once it drops below zero.
        if (execdata.m_validation_weight_left < 0) return set_error(serror, SCRIPT_ERR_TAPSCRIPT_VALIDATION_WEIGHT);
    }
    // An empty key is an error even with an empty signature, while other unknown lengths are
    // tolerated below.
    if (pubkey.empty()) return set_error(serror, SCRIPT_ERR_PUBKEYTYPE);
    if (pubkey.size() == 32) {
        if (success && !checker.CheckSchnorrSignature(sig, pubkey, SigVersion::TAPSCRIPT, execdata, serror,
                                                      SighashRulesForFlags(flags))) {
            return false; // serror is set by the checker
        }
    } else if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE) {
        // Without this flag, a key that is neither empty nor 32 bytes long counts as an unknown
        // type: nothing is verified, and any non-empty signature leaves success true. This keeps
        // such lengths open for later rules.
        return set_error(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_PUBKEYTYPE);
    }
    return true;
}

/** Pops the n top elements into a vector, bottom to top, moving rather than copying. */
std::vector<valtype> TakeTop(std::vector<valtype>& stack, size_t n)
{
    // The caller must have checked that the stack holds at least n elements; otherwise the
    // iterator below would start before the beginning. The moved-from elements stay on the stack
    // until the resize drops them.
    std::vector<valtype> out;
    out.reserve(n);
    for (auto it = stack.end() - n; it != stack.end(); ++it) out.push_back(std::move(*it));
    stack.resize(stack.size() - n);
    return out;
}

/** The checker and kind of one modern opcode, for the witness checks' signer checks. */
struct MlDsaVerifyContext {
    // Both members are references, so a context may be used only while the checker and the kind it
    // was built from are alive. Here it is a local of the function that makes the verify call.
    const BaseSignatureChecker& checker;
    const ModernSigKind& kind;
};

// Adapts the checker's member function to a plain callback with an opaque pointer. The pointer
// must be to an MlDsaVerifyContext, as the cast does not check it; the key hash, key, signature
// and message pass through unchanged.
bool VerifyThroughChecker(const void* context, const uint256& key_hash, std::span<const unsigned char> pubkey,
                          std::span<const unsigned char> sig, std::span<const unsigned char> msg)
{
    const auto& ctx = *static_cast<const MlDsaVerifyContext*>(context);
    return ctx.checker.VerifyMlDsaSignature(ctx.kind, key_hash, pubkey, sig, msg);
}

// The body of both modern opcodes. From bottom to top, OP_CHECKMODERNSIG expects public key,
// signature, 32-byte key hash, version, kind. OP_CHECKMODERNPOLICY expects n witness items, k, n
// key hashes, n, version, kind, so a 2-of-3 policy uses 3 + 1 + 3 + 1 + 2 = 10 elements. Operands
// are removed as they are read, so a failure can leave the stack partly consumed.
bool EvalModernSigOpInner(opcodetype opcode, std::vector<valtype>& stack, const BaseSignatureChecker& checker,
                          bool require_minimal, ScriptError* serror)
{
    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
    // The kind is on top and the version just below it. Both are parsed before either is removed,
    // and a malformed number throws out of this function to EvalModernSigOp.
    const int kind = CScriptNum(stack.back(), require_minimal).getint();
    const int version = CScriptNum(stack[stack.size() - 2], require_minimal).getint();
    stack.resize(stack.size() - 2);
    const ModernSigKind* kind_object = GetModernSigKind(version, kind);
    if (!kind_object) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
    // The message comes first so that an input without unified-hash data fails the same way
    // whatever its operands look like.
    uint256 msg;
    if (!checker.GetUnifiedSighash(msg)) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
    // The item limit belongs to the kind, so oversized keys and signatures can be told apart only
    // after the kind is known.
    const size_t max_item = kind_object->MaxWitnessItemSize();
    const MlDsaVerifyContext verify_context{checker, *kind_object};

    bool result;
    if (opcode == OP_CHECKMODERNSIG) {
        if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // The hash has to be exactly 32 bytes because it is turned into a uint256 below.
        if (stack.back().size() != 32) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
        // With the hash still on top, -2 is the signature and -3 the public key. Both sizes are
        // checked before the items are moved out and verified.
        if (stack[stack.size() - 3].size() > max_item || stack[stack.size() - 2].size() > max_item) {
            return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
        }
        const uint256 key_hash{std::span<const unsigned char>{stack.back()}};
        // Once the hash is gone, the two top elements are the public key and the signature, the
        // pair that TakeTop returns in that order.
        stack.pop_back();
        const std::vector<valtype> witness = TakeTop(stack, 2); // [public key, signature]
        result = kind_object->VerifySingle(key_hash, witness, msg, VerifyThroughChecker, &verify_context);
    } else {
        Assert(opcode == OP_CHECKMODERNPOLICY);
        if (stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        const int n = CScriptNum(stack.back(), require_minimal).getint();
        stack.pop_back();
        // Bounding n before it is converted to size_t keeps a negative number from becoming a huge
        // count, and it also limits the allocation of key hashes.
        if (n < 1 || static_cast<size_t>(n) > kind_object->MaxPolicyKeys()) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
        const size_t count = static_cast<size_t>(n);
        // Room is needed for n key hashes and for k beneath them. The witness items are counted
        // later, once k has been accepted.
        if (stack.size() < count + 1) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        std::vector<uint256> key_hashes(count);
        for (size_t i = 0; i < count; ++i) {
            if (stack.back().size() != 32) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
            // Hashes come off the top last one first, so the vector is filled from its end: with
            // three keys the first pop goes to index 2 and the last to index 0. This restores the
            // order in which the script pushed them.
            key_hashes[count - 1 - i] = uint256{std::span<const unsigned char>{stack.back()}};
            stack.pop_back();
        }
        const int k = CScriptNum(stack.back(), require_minimal).getint();
        stack.pop_back();
        // At least one signer is required, and no more than there are keys.
        if (k < 1 || k > n) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
        if (stack.size() < count) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // There is one witness item per key, whatever k is, so n items are measured here and taken
        // below. All sizes are checked before any of them is handed to the verifier.
        for (size_t i = stack.size() - count; i < stack.size(); ++i) {
            if (stack[i].size() > max_item) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
        }
        const std::vector<valtype> items = TakeTop(stack, count);
        result = kind_object->VerifyPolicy(static_cast<uint8_t>(k), key_hashes.data(), count, items, msg,
                                           VerifyThroughChecker, &verify_context);
    }
    stack.push_back(result ? VCH_TRUE : VCH_FALSE);
    // A failed ML-DSA check ends the script at once: no script can turn it into a success.
    if (!result) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
    return true;
}

} // namespace

// Decides truth for conditionals and the VERIFY opcodes. A string is false when every byte is
// zero, at any length, or when only the last byte is set and it is 0x80, the sign bit. So 00 00
// and 00 80 are false, while 80 00 is true because its 0x80 is not in the last place.
bool CastToBool(const valtype& vch)
{
    for (size_t i = 0; i < vch.size(); ++i) {
        if (vch[i] != 0) {
            // Negative zero is still zero.
            if (i == vch.size() - 1 && vch[i] == 0x80) return false;
            return true;
        }
    }
    return false;
}

// Throws instead of popping an empty stack, which would be undefined behaviour for a vector.
// EvalScript turns the exception into a script error.
void popstack(std::vector<valtype>& stack)
{
    if (stack.empty()) throw StackUnderflow();
    stack.pop_back();
}

// Removes every occurrence of the pattern that starts at an opcode boundary and returns how many
// were removed. Whole opcodes are stepped over between tries, so the pattern 01 AA is not found
// inside the push 02 01 AA. The script is left untouched when nothing matches.
int FindAndDelete(CScript& script, const CScript& pattern)
{
    // An empty pattern would match without moving pc, and the inner loop would not end.
    if (pattern.empty()) return 0;
    int found = 0;
    CScript result;
    // Bytes are copied only once a match exists: almost every call finds nothing.
    CScript::const_iterator pc = script.begin();
    // Everything before this point has been copied to the result or deleted. With pattern 01 AA
    // and script 01 AA 01 AA 51, the inner loop removes two matches, this moves to offset 4, and
    // the final insert copies just 51.
    CScript::const_iterator copied_to = script.begin();
    const CScript::const_iterator end = script.end();
    opcodetype opcode;
    do {
        const CScript::const_iterator boundary = pc;
        // A loop rather than a single test, because a match can be followed directly by another
        // one. The length test comes first so that the comparison does not run past the end.
        while (static_cast<size_t>(end - pc) >= pattern.size() && std::equal(pattern.begin(), pattern.end(), pc)) {
            pc += pattern.size();
            ++found;
        }
        if (pc != boundary) {
            result.insert(result.end(), copied_to, boundary);
            copied_to = pc;
        }
    } while (ReadScriptOp(pc, end, opcode, nullptr));
    if (found > 0) {
        // Also carries over a tail that could not be parsed: when reading an opcode fails, the
        // remaining bytes are kept as they are.
        result.insert(result.end(), copied_to, end);
        script = std::move(result);
    }
    return found;
}

// Routes a signature check by script version. A false return means that the script has failed and
// the reason is set; otherwise success holds the outcome, and the calling opcode decides what to
// push. Pre-tapscript versions use the script range for hashing, tapscript uses the execution data
// instead.
bool EvalChecksig(const valtype& sig, const valtype& pubkey, CScript::const_iterator pbegincodehash,
                  CScript::const_iterator pend, ScriptExecutionData& execdata, unsigned int flags,
                  const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* serror, bool& success)
{
    switch (sigversion) {
    case SigVersion::BASE:
    case SigVersion::WITNESS_V0:
        return EvalChecksigPreTapscript(sig, pubkey, pbegincodehash, pend, flags, checker, sigversion, serror, success);
    case SigVersion::TAPSCRIPT:
        return EvalChecksigTapscript(sig, pubkey, execdata, flags, checker, serror, success);
    case SigVersion::TAPROOT:
        break;
    }
    Assert(!"EvalChecksig called for the taproot key path");
    return false;
}

// Verifies a modern signature where there is no script to run: the caller supplies the kind, the
// key hash and the two items, public key first. Unlike EvalModernSigOp it leaves no result on a
// stack and records success itself.
bool EvalModernKeySpend(const ModernSigKind& kind, const uint256& key_hash, const std::vector<valtype>& items,
                        const BaseSignatureChecker& checker, ScriptError* serror)
{
    Assert(items.size() == 2);
    // The steps of OP_CHECKMODERNSIG once the script's three pushes are on the stack, in the
    // same order, so that every failure carries the same reason.
    try {
        uint256 msg;
        if (!checker.GetUnifiedSighash(msg)) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
        const size_t max_item = kind.MaxWitnessItemSize();
        if (items[0].size() > max_item || items[1].size() > max_item) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
        const MlDsaVerifyContext verify_context{checker, kind};
        if (!kind.VerifySingle(key_hash, items, msg, VerifyThroughChecker, &verify_context)) {
            return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
        }
    } catch (const scriptnum_error&) {
        return set_error(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    } catch (const std::out_of_range&) {
        return set_error(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    }
    return set_success(serror);
}

// Runs the opcode on the caller's stack and turns a number that cannot be parsed, because it is
// too long or not minimal where that is required, into a script failure. On success the operands
// have been replaced by a single true value.
bool EvalModernSigOp(opcodetype opcode, std::vector<valtype>& stack, const BaseSignatureChecker& checker,
                     bool require_minimal, ScriptError* serror)
{
    try {
        return EvalModernSigOpInner(opcode, stack, checker, require_minimal, serror);
    } catch (const scriptnum_error&) {
        return set_error(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    }
}

// Executes one script on the given stack. Each round reads an opcode, applies the rules that hold
// even in branches not taken, then handles a conditional, a push or an ordinary opcode, and
// finally checks the stack size. True means that the script ran to its end without error; whether
// the top element is true is left to the caller. The Taproot key path has no script and is refused
// by the assertion.
bool EvalScript(std::vector<valtype>& stack, const CScript& script, unsigned int flags,
                const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecutionData& execdata,
                ScriptError* serror)
{
    Assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0 ||
           sigversion == SigVersion::TAPSCRIPT);
    // A reason is in place from the start and is replaced on the way out.
    set_error(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    const bool pre_tapscript = sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0;
    // Tapscript has neither this size limit nor the opcode count below; its signature work is
    // bounded by the weight budget in EvalChecksigTapscript.
    if (pre_tapscript && script.size() > MAX_SCRIPT_SIZE) return set_error(serror, SCRIPT_ERR_SCRIPT_SIZE);

    const bool fRequireMinimal = (flags & SCRIPT_VERIFY_MINIMALDATA) != 0;
    const size_t max_element = (flags & SCRIPT_VERIFY_REDUCED_LIMITS) ? MAX_SCRIPT_ELEMENT_SIZE_REDUCED
                                                                      : MAX_SCRIPT_ELEMENT_SIZE;
    CScript::const_iterator pc = script.begin();
    const CScript::const_iterator pend = script.end();
    // Start of the script code that signatures commit to. It moves forward when an
    // OP_CODESEPARATOR is executed.
    CScript::const_iterator pbegincodehash = script.begin();
    opcodetype opcode;
    valtype vchPushValue;
    ConditionStack vfExec;
    std::vector<valtype> altstack;
    int nOpCount = 0;
    // Counts opcodes, not bytes, and includes those in branches not taken, because the loop header
    // advances it every round.
    uint32_t opcode_pos = 0;
    // The value that stands for "no separator executed yet". It is reset here so that execution
    // data used before does not carry over an old position.
    execdata.m_codeseparator_pos = 0xFFFFFFFFUL;
    execdata.m_codeseparator_pos_init = true;

    try {
        for (; pc < pend; ++opcode_pos) {
            // Taken before the opcode is handled, so an OP_IF, OP_ELSE or OP_ENDIF takes effect
            // from the following opcode on.
            const bool fExec = vfExec.all_true();

            // Operations and OP_0 are single bytes: read here rather than through the general
            // reader, which the hot loop of long scripts would otherwise call for every step.
            if (*pc > OP_PUSHDATA4 || *pc == OP_0) {
                opcode = static_cast<opcodetype>(*pc++);
                vchPushValue.clear();
            } else if (!ReadScriptOp(pc, pend, opcode, &vchPushValue)) {
                return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
            }
            // Applies to pushes in branches not taken as well, since the test stands before any
            // look at fExec.
            if (vchPushValue.size() > max_element) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);

            // Opcodes up to OP_16, which are the pushes and OP_RESERVED, are free. The rest count
            // even when not executed. The order of the conditions matters: the counter must go up
            // only for opcodes that pass the first two tests.
            if (pre_tapscript && opcode > OP_16 && ++nOpCount > MAX_OPS_PER_SCRIPT) {
                return set_error(serror, SCRIPT_ERR_OP_COUNT);
            }
            // These fail wherever they stand, executed or not.
            if (IsDisabledOpcode(opcode)) return set_error(serror, SCRIPT_ERR_DISABLED_OPCODE);
            if (opcode == OP_CODESEPARATOR && sigversion == SigVersion::BASE && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) {
                return set_error(serror, SCRIPT_ERR_OP_CODESEPARATOR);
            }

            // The opcode values from OP_IF to OP_ENDIF are contiguous and take in OP_VERIF and
            // OP_VERNOTIF, which end up in the default case.
            if (OP_IF <= opcode && opcode <= OP_ENDIF) {
                // Conditionals run in unexecuted branches too: they keep track of the nesting.
                switch (opcode) {
                case OP_IF:
                case OP_NOTIF: {
                    // An OP_IF inside a branch not taken consumes nothing and pushes false. The
                    // entry is needed so that its OP_ENDIF pairs up; it does not change what runs,
                    // because a lower entry is already false.
                    bool fValue = false;
                    if (fExec) {
                        if (stack.empty()) return set_error(serror, SCRIPT_ERR_UNBALANCED_CONDITIONAL);
                        const valtype& vch = StackTop(stack, -1);
                        if (sigversion == SigVersion::TAPSCRIPT) {
                            if (!IsMinimalIfArgument(vch)) return set_error(serror, SCRIPT_ERR_TAPSCRIPT_MINIMALIF);
                            // With reduced limits, an executed OP_IF or OP_NOTIF in tapscript
                            // fails even when its argument is well formed.
                            if (flags & SCRIPT_VERIFY_REDUCED_LIMITS) {
                                return set_error(serror, SCRIPT_ERR_TAPSCRIPT_MINIMALIF);
                            }
                        }
                        // In version 0 witness scripts the rule depends on a flag, whereas
                        // tapscript enforces it unconditionally. Base scripts accept any argument.
                        if (sigversion == SigVersion::WITNESS_V0 && (flags & SCRIPT_VERIFY_MINIMALIF) &&
                            !IsMinimalIfArgument(vch)) {
                            return set_error(serror, SCRIPT_ERR_MINIMALIF);
                        }
                        fValue = CastToBool(vch);
                        // vch refers to the element on the stack, so the value must be worked out
                        // before the pop below destroys it.
                        if (opcode == OP_NOTIF) fValue = !fValue;
                        popstack(stack);
                    }
                    vfExec.push_back(fValue);
                    break;
                }

                case OP_ELSE:
                    if (vfExec.empty()) return set_error(serror, SCRIPT_ERR_UNBALANCED_CONDITIONAL);
                    // Nothing limits a conditional to one OP_ELSE: every further one flips the
                    // branch again.
                    vfExec.toggle_top();
                    break;

                case OP_ENDIF:
                    if (vfExec.empty()) return set_error(serror, SCRIPT_ERR_UNBALANCED_CONDITIONAL);
                    vfExec.pop_back();
                    break;

                default:
                    // OP_VERIF and OP_VERNOTIF: invalid wherever they stand.
                    return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
                }
            } else if (fExec && opcode <= OP_PUSHDATA4) {
                // Minimality is judged only for executed pushes; in a branch not taken just the
                // size limit applies.
                if (fRequireMinimal && !CheckMinimalPush(vchPushValue, opcode)) {
                    return set_error(serror, SCRIPT_ERR_MINIMALDATA);
                }
                // The moved-from buffer is reused: the next round clears it or passes it to
                // ReadScriptOp before looking at its size.
                stack.push_back(std::move(vchPushValue));
            } else if (fExec) {
                switch (opcode) {
                case OP_1NEGATE:
                case OP_1:
                case OP_2:
                case OP_3:
                case OP_4:
                case OP_5:
                case OP_6:
                case OP_7:
                case OP_8:
                case OP_9:
                case OP_10:
                case OP_11:
                case OP_12:
                case OP_13:
                case OP_14:
                case OP_15:
                case OP_16: {
                    // OP_1 - 1 is 0x50, so OP_1 (0x51) gives 1 and OP_16 (0x60) gives 16.
                    // OP_1NEGATE (0x4f) lies one below and gives -1; the value between them is
                    // OP_RESERVED, which is not in this list.
                    const int n = static_cast<int>(opcode) - static_cast<int>(OP_1 - 1);
                    stack.push_back(CScriptNum::serialize(n));
                    break;
                }

                case OP_NOP:
                    break;

                case OP_CHECKLOCKTIMEVERIFY: {
                    // Without the flag the opcode does nothing at all, not even a stack check, as
                    // it did when it was still OP_NOP2. With the flag it still leaves its operand
                    // in place, so scripts normally follow it with OP_DROP.
                    if (!(flags & SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY)) break;
                    if (stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    // Five bytes: times beyond 2038 must be expressible, and the operand is only
                    // compared, never fed into arithmetic.
                    const CScriptNum nLockTime(StackTop(stack, -1), fRequireMinimal, 5);
                    if (nLockTime < 0) return set_error(serror, SCRIPT_ERR_NEGATIVE_LOCKTIME);
                    if (!checker.CheckLockTime(nLockTime)) return set_error(serror, SCRIPT_ERR_UNSATISFIED_LOCKTIME);
                    break;
                }

                case OP_CHECKSEQUENCEVERIFY: {
                    // Same pattern as OP_CHECKLOCKTIMEVERIFY: a no-op without the flag, and the
                    // operand is read but not removed.
                    if (!(flags & SCRIPT_VERIFY_CHECKSEQUENCEVERIFY)) break;
                    if (stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    const CScriptNum nSequence(StackTop(stack, -1), fRequireMinimal, 5);
                    if (nSequence < 0) return set_error(serror, SCRIPT_ERR_NEGATIVE_LOCKTIME);
                    // Bit 31 leaves the operand free for future meanings.
                    if ((nSequence & static_cast<int64_t>(SEQUENCE_LOCKTIME_DISABLE_FLAG)) != 0) break;
                    if (!checker.CheckSequence(nSequence)) return set_error(serror, SCRIPT_ERR_UNSATISFIED_LOCKTIME);
                    break;
                }

                case OP_NOP1:
                case OP_NOP4:
                case OP_NOP5:
                case OP_NOP6:
                case OP_NOP7:
                case OP_NOP8:
                case OP_NOP9:
                case OP_NOP10:
                    if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS) {
                        return set_error(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_NOPS);
                    }
                    break;

                case OP_VERIFY:
                    if (stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    if (!CastToBool(StackTop(stack, -1))) return set_error(serror, SCRIPT_ERR_VERIFY);
                    popstack(stack);
                    break;

                case OP_RETURN:
                    return set_error(serror, SCRIPT_ERR_OP_RETURN);

                case OP_TOALTSTACK:
                    if (stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    // The element moves between the stacks without a copy, and the size check at
                    // the end of the loop counts both stacks, so parking elements here does not
                    // get round the limit.
                    altstack.push_back(std::move(stack.back()));
                    stack.pop_back();
                    break;

                case OP_FROMALTSTACK:
                    if (altstack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_ALTSTACK_OPERATION);
                    stack.push_back(std::move(altstack.back()));
                    altstack.pop_back();
                    break;

                case OP_2DROP:
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    stack.resize(stack.size() - 2);
                    break;

                case OP_2DUP: {
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    // Both copies are taken before the first push, because a push shifts what -2
                    // and -1 refer to and may reallocate the stack.
                    valtype vch1 = StackTop(stack, -2);
                    valtype vch2 = StackTop(stack, -1);
                    stack.push_back(std::move(vch1));
                    stack.push_back(std::move(vch2));
                    break;
                }

                case OP_3DUP: {
                    if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    valtype vch1 = StackTop(stack, -3);
                    valtype vch2 = StackTop(stack, -2);
                    valtype vch3 = StackTop(stack, -1);
                    stack.push_back(std::move(vch1));
                    stack.push_back(std::move(vch2));
                    stack.push_back(std::move(vch3));
                    break;
                }

                case OP_2OVER: {
                    if (stack.size() < 4) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    valtype vch1 = StackTop(stack, -4);
                    valtype vch2 = StackTop(stack, -3);
                    stack.push_back(std::move(vch1));
                    stack.push_back(std::move(vch2));
                    break;
                }

                case OP_2ROT: {
                    // (x1 x2 x3 x4 x5 x6 -- x3 x4 x5 x6 x1 x2): a rotation moves, never copies.
                    if (stack.size() < 6) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    std::rotate(stack.end() - 6, stack.end() - 4, stack.end());
                    break;
                }

                case OP_2SWAP:
                    if (stack.size() < 4) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    // Swaps the pairs crosswise while keeping the order inside each: x1 x2 x3 x4
                    // becomes x3 x4 x1 x2.
                    std::swap(StackTop(stack, -4), StackTop(stack, -2));
                    std::swap(StackTop(stack, -3), StackTop(stack, -1));
                    break;

                case OP_IFDUP: {
                    if (stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    if (CastToBool(StackTop(stack, -1))) {
                        valtype vch = StackTop(stack, -1);
                        stack.push_back(std::move(vch));
                    }
                    break;
                }

                case OP_DEPTH:
                    // The depth is taken before the result is pushed, so an empty stack gives 0.
                    // The alternate stack is not counted.
                    stack.push_back(CScriptNum::serialize(static_cast<int64_t>(stack.size())));
                    break;

                case OP_DROP:
                    if (stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    stack.pop_back();
                    break;

                case OP_DUP: {
                    if (stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    valtype vch = StackTop(stack, -1);
                    stack.push_back(std::move(vch));
                    break;
                }

                case OP_NIP:
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    stack.erase(stack.end() - 2);
                    break;

                case OP_OVER: {
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    valtype vch = StackTop(stack, -2);
                    stack.push_back(std::move(vch));
                    break;
                }

                case OP_PICK:
                case OP_ROLL: {
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    const int n = CScriptNum(StackTop(stack, -1), fRequireMinimal).getint();
                    stack.pop_back();
                    // The index is compared with the size after the count itself was popped, so
                    // the largest valid n is that size minus 1. A count beyond the range of int is
                    // limited by getint and fails here as well.
                    if (n < 0 || static_cast<size_t>(n) >= stack.size()) {
                        return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    }
                    // n = 0 is the top. With a b c left and n = 2 this points at a: OP_PICK gives
                    // a b c a, OP_ROLL gives b c a.
                    const auto it = stack.end() - 1 - n;
                    if (opcode == OP_ROLL) {
                        // The elements above shift down by moves alone: no element is copied.
                        valtype vch = std::move(*it);
                        stack.erase(it);
                        stack.push_back(std::move(vch));
                    } else {
                        valtype vch = *it;
                        stack.push_back(std::move(vch));
                    }
                    break;
                }

                case OP_ROT:
                    // (x1 x2 x3 -- x2 x3 x1)
                    if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    std::swap(StackTop(stack, -3), StackTop(stack, -2));
                    std::swap(StackTop(stack, -2), StackTop(stack, -1));
                    break;

                case OP_SWAP:
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    std::swap(StackTop(stack, -2), StackTop(stack, -1));
                    break;

                case OP_TUCK: {
                    // (x1 x2 -- x2 x1 x2)
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    valtype vch = StackTop(stack, -1);
                    stack.insert(stack.end() - 2, std::move(vch));
                    break;
                }

                case OP_SIZE: {
                    if (stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    // The measured element stays on the stack and its length in bytes is pushed
                    // above it.
                    const int64_t size = static_cast<int64_t>(StackTop(stack, -1).size());
                    stack.push_back(CScriptNum::serialize(size));
                    break;
                }

                case OP_EQUAL:
                case OP_EQUALVERIFY: {
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    // Compares bytes, not numbers: the empty string and 0x00 are different here
                    // although both are false for CastToBool. The comparison must precede the
                    // resize that removes both operands.
                    const bool fEqual = StackTop(stack, -2) == StackTop(stack, -1);
                    stack.resize(stack.size() - 2);
                    stack.push_back(fEqual ? VCH_TRUE : VCH_FALSE);
                    if (opcode == OP_EQUALVERIFY) {
                        if (!fEqual) return set_error(serror, SCRIPT_ERR_EQUALVERIFY);
                        stack.pop_back();
                    }
                    break;
                }

                case OP_1ADD:
                case OP_1SUB:
                case OP_NEGATE:
                case OP_ABS:
                case OP_NOT:
                case OP_0NOTEQUAL: {
                    if (stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    valtype& top = StackTop(stack, -1);
                    // The operand has at most 4 bytes, so its magnitude is below 2^31 and neither
                    // adding one nor negating can overflow 64 bits. A result may still outgrow an
                    // operand: 2147483647 plus 1 serializes to 5 bytes and is refused if a later
                    // arithmetic opcode reads it.
                    int64_t bn = CScriptNum(top, fRequireMinimal).GetInt64();
                    switch (opcode) {
                    case OP_1ADD: bn += 1; break;
                    case OP_1SUB: bn -= 1; break;
                    case OP_NEGATE: bn = -bn; break;
                    case OP_ABS: if (bn < 0) bn = -bn; break;
                    case OP_NOT: bn = (bn == 0); break;
                    case OP_0NOTEQUAL: bn = (bn != 0); break;
                    default: Assert(!"unreachable unary opcode");
                    }
                    top = CScriptNum::serialize(bn);
                    break;
                }

                case OP_ADD:
                case OP_SUB:
                case OP_BOOLAND:
                case OP_BOOLOR:
                case OP_NUMEQUAL:
                case OP_NUMEQUALVERIFY:
                case OP_NUMNOTEQUAL:
                case OP_LESSTHAN:
                case OP_GREATERTHAN:
                case OP_LESSTHANOREQUAL:
                case OP_GREATERTHANOREQUAL:
                case OP_MIN:
                case OP_MAX: {
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    // Operands of at most 4 bytes: every result fits in 64 bits.
                    const int64_t a = CScriptNum(StackTop(stack, -2), fRequireMinimal).GetInt64();
                    const int64_t b = CScriptNum(StackTop(stack, -1), fRequireMinimal).GetInt64();
                    int64_t bn = 0;
                    switch (opcode) {
                    case OP_ADD: bn = a + b; break;
                    case OP_SUB: bn = a - b; break;
                    case OP_BOOLAND: bn = (a != 0 && b != 0); break;
                    case OP_BOOLOR: bn = (a != 0 || b != 0); break;
                    case OP_NUMEQUAL: bn = (a == b); break;
                    case OP_NUMEQUALVERIFY: bn = (a == b); break;
                    case OP_NUMNOTEQUAL: bn = (a != b); break;
                    case OP_LESSTHAN: bn = (a < b); break;
                    case OP_GREATERTHAN: bn = (a > b); break;
                    case OP_LESSTHANOREQUAL: bn = (a <= b); break;
                    case OP_GREATERTHANOREQUAL: bn = (a >= b); break;
                    case OP_MIN: bn = std::min(a, b); break;
                    case OP_MAX: bn = std::max(a, b); break;
                    default: Assert(!"unreachable binary opcode");
                    }
                    // Drops the right operand, after which the top is the slot of the left one and
                    // is overwritten with the result.
                    stack.pop_back();
                    StackTop(stack, -1) = CScriptNum::serialize(bn);
                    if (opcode == OP_NUMEQUALVERIFY) {
                        if (!CastToBool(StackTop(stack, -1))) return set_error(serror, SCRIPT_ERR_NUMEQUALVERIFY);
                        stack.pop_back();
                    }
                    break;
                }

                case OP_WITHIN: {
                    if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    const CScriptNum x(StackTop(stack, -3), fRequireMinimal);
                    const CScriptNum lo(StackTop(stack, -2), fRequireMinimal);
                    const CScriptNum hi(StackTop(stack, -1), fRequireMinimal);
                    // The lower bound is included and the upper one is not: with bounds 5 and 7,
                    // the values 5 and 6 pass and 7 does not.
                    const bool fValue = lo <= x && x < hi;
                    stack.resize(stack.size() - 3);
                    stack.push_back(fValue ? VCH_TRUE : VCH_FALSE);
                    break;
                }

                case OP_RIPEMD160:
                case OP_SHA1:
                case OP_SHA256:
                case OP_HASH160:
                case OP_HASH256: {
                    if (stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    valtype& vch = StackTop(stack, -1);
                    // The digest goes to a local buffer first, because vch is still the input
                    // being hashed and is replaced only afterwards.
                    unsigned char hash[32];
                    size_t hash_size = 32;
                    if (opcode == OP_RIPEMD160) {
                        RIPEMD160Hasher().Write(vch.data(), vch.size()).Finalize(hash);
                        hash_size = 20;
                    } else if (opcode == OP_SHA1) {
                        SHA1Hasher().Write(vch.data(), vch.size()).Finalize(hash);
                        hash_size = 20;
                    } else if (opcode == OP_SHA256) {
                        SHA256Hasher().Write(vch.data(), vch.size()).Finalize(hash);
                    } else if (opcode == OP_HASH160) {
                        CHash160().Write(vch).Finalize(std::span<unsigned char>{hash, 20});
                        hash_size = 20;
                    } else {
                        CHash256().Write(vch).Finalize(std::span<unsigned char>{hash, 32});
                    }
                    // Reuses the element's buffer: no allocation per hash.
                    vch.assign(hash, hash + hash_size);
                    break;
                }

                case OP_CODESEPARATOR:
                    // pc already points past this opcode, so the separator itself is not part of
                    // the script code. Later signature checks in base and version 0 scripts hash
                    // from here; tapscript has the opcode position recorded on the next line.
                    pbegincodehash = pc;
                    execdata.m_codeseparator_pos = opcode_pos;
                    break;

                case OP_CHECKSIG:
                case OP_CHECKSIGVERIFY: {
                    if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    // These are references into the stack, valid until the resize below, so the
                    // operands must stay in place while the signature is checked.
                    const valtype& vchSig = StackTop(stack, -2);
                    const valtype& vchPubKey = StackTop(stack, -1);
                    bool fSuccess = true;
                    // A false return has already set the reason. A signature that is wrong but
                    // tolerated comes back as true with fSuccess false, and is pushed as a false
                    // value.
                    if (!EvalChecksig(vchSig, vchPubKey, pbegincodehash, pend, execdata, flags, checker, sigversion,
                                      serror, fSuccess)) {
                        return false;
                    }
                    stack.resize(stack.size() - 2);
                    stack.push_back(fSuccess ? VCH_TRUE : VCH_FALSE);
                    if (opcode == OP_CHECKSIGVERIFY) {
                        if (!fSuccess) return set_error(serror, SCRIPT_ERR_CHECKSIGVERIFY);
                        stack.pop_back();
                    }
                    break;
                }

                case OP_CHECKSIGADD: {
                    // The opcode exists only in tapscript; elsewhere it is an unknown opcode, and
                    // fails only when executed.
                    if (pre_tapscript) return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
                    if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    const valtype& sig = StackTop(stack, -3);
                    // Parsed before the signature is checked, so a malformed counter fails the
                    // script before any weight is charged.
                    const CScriptNum num(StackTop(stack, -2), fRequireMinimal);
                    const valtype& pubkey = StackTop(stack, -1);
                    bool success = true;
                    if (!EvalChecksig(sig, pubkey, pbegincodehash, pend, execdata, flags, checker, sigversion, serror,
                                      success)) {
                        return false;
                    }
                    stack.resize(stack.size() - 3);
                    // Adds 1 for a good signature and 0 for an empty one. Chained over several
                    // keys, the counter ends up as the number of valid signatures, which the
                    // script can compare with its threshold.
                    stack.push_back((num + (success ? 1 : 0)).getvch());
                    break;
                }

                case OP_CHECKMULTISIG:
                case OP_CHECKMULTISIGVERIFY: {
                    if (sigversion == SigVersion::TAPSCRIPT) return set_error(serror, SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG);

                    // Positions count from the top: 1 is n, then the keys, m, the signatures, the dummy.
                    int i = 1;
                    if (static_cast<int>(stack.size()) < i) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    int nKeysCount = CScriptNum(StackTop(stack, -i), fRequireMinimal).getint();
                    if (nKeysCount < 0 || nKeysCount > MAX_PUBKEYS_PER_MULTISIG) {
                        return set_error(serror, SCRIPT_ERR_PUBKEY_COUNT);
                    }
                    // All keys count towards the opcode limit, even those that are not tried.
                    nOpCount += nKeysCount;
                    if (nOpCount > MAX_OPS_PER_SCRIPT) return set_error(serror, SCRIPT_ERR_OP_COUNT);
                    int ikey = ++i;
                    // Elements above the signatures: they are popped before the NULLFAIL test begins.
                    int ikey2 = nKeysCount + 2;
                    // i now stands at m. For 2-of-3, n is at position 1, the keys at 2 to 4, m at
                    // 5, the signatures at 6 and 7 and the dummy at 8; ikey starts at 2, isig at
                    // 6, and i ends at 8.
                    i += nKeysCount;
                    if (static_cast<int>(stack.size()) < i) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    int nSigsCount = CScriptNum(StackTop(stack, -i), fRequireMinimal).getint();
                    if (nSigsCount < 0 || nSigsCount > nKeysCount) return set_error(serror, SCRIPT_ERR_SIG_COUNT);
                    int isig = ++i;
                    i += nSigsCount;
                    if (static_cast<int>(stack.size()) < i) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);

                    CScript scriptCode(pbegincodehash, pend);
                    if (sigversion == SigVersion::BASE) {
                        // Every signature is removed before the first one is checked, so that all
                        // of them are verified against the same script code.
                        for (int k = 0; k < nSigsCount; ++k) {
                            const valtype& vchSig = StackTop(stack, -isig - k);
                            const int found = FindAndDelete(scriptCode, CScript() << std::span<const unsigned char>{vchSig});
                            if (found > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) {
                                return set_error(serror, SCRIPT_ERR_SIG_FINDANDDELETE);
                            }
                        }
                    }

                    const SighashRules rules = SighashRulesForFlags(flags);
                    bool fSuccess = true;
                    // Signatures and keys are both walked from the top down, and a key that does
                    // not match is not tried again, so signatures must follow the order of their
                    // keys. With keys A B C, signatures by A then C succeed. In the order C then
                    // A, the signature by A is tried first and fails on C and B, leaving one key
                    // for two signatures. With m = 0 the loop does not run and the check succeeds.
                    while (fSuccess && nSigsCount > 0) {
                        const valtype& vchSig = StackTop(stack, -isig);
                        const valtype& vchPubKey = StackTop(stack, -ikey);
                        // Encodings are checked pair by pair as the match proceeds, so which
                        // malformed element is reached first is part of the rules.
                        if (!CheckSigEncoding(vchSig, flags, serror) ||
                            !CheckPubKeyEncoding(vchPubKey, flags, sigversion, serror)) {
                            return false;
                        }
                        if (checker.CheckECDSASignature(vchSig, vchPubKey, scriptCode, sigversion, rules)) {
                            ++isig;
                            --nSigsCount;
                        }
                        ++ikey;
                        --nKeysCount;
                        // Stops as soon as there are fewer keys left than signatures, since
                        // success is no longer possible.
                        if (nSigsCount > nKeysCount) fSuccess = false;
                    }

                    // Pops i - 1 elements, everything but the dummy: 7 in the 2-of-3 case. The
                    // first 5 are n, the keys and m, which bring ikey2 down to 0, so the NULLFAIL
                    // test looks at the signatures alone.
                    while (i-- > 1) {
                        if (!fSuccess && (flags & SCRIPT_VERIFY_NULLFAIL) && ikey2 == 0 && !StackTop(stack, -1).empty()) {
                            return set_error(serror, SCRIPT_ERR_SIG_NULLFAIL);
                        }
                        if (ikey2 > 0) --ikey2;
                        popstack(stack);
                    }

                    // The extra element every multisig consumes; under NULLDUMMY it carries nothing.
                    if (stack.empty()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
                    if ((flags & SCRIPT_VERIFY_NULLDUMMY) && !StackTop(stack, -1).empty()) {
                        return set_error(serror, SCRIPT_ERR_SIG_NULLDUMMY);
                    }
                    popstack(stack);

                    stack.push_back(fSuccess ? VCH_TRUE : VCH_FALSE);
                    if (opcode == OP_CHECKMULTISIGVERIFY) {
                        if (!fSuccess) return set_error(serror, SCRIPT_ERR_CHECKMULTISIGVERIFY);
                        stack.pop_back();
                    }
                    break;
                }

                case OP_CHECKMODERNSIG:
                case OP_CHECKMODERNPOLICY:
                    // These two opcodes belong to version 0 witness scripts; executed in a base
                    // script or in tapscript they are unknown opcodes.
                    if (sigversion != SigVersion::WITNESS_V0) return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
                    if (!EvalModernSigOp(opcode, stack, checker, fRequireMinimal, serror)) return false;
                    break;

                default:
                    // The reserved opcodes and everything above OP_CHECKMODERNPOLICY, executed.
                    return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
                }
            }

            // Checked once per opcode, after it has run, so an opcode such as OP_3DUP may pass the
            // limit for a moment before the script is failed here.
            if (stack.size() + altstack.size() > MAX_STACK_SIZE) return set_error(serror, SCRIPT_ERR_STACK_SIZE);
        }
    } catch (const scriptnum_error&) {
        // Raised by number operands that are too long, or not minimal where that is required. The
        // specific cause is not reported.
        return set_error(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    } catch (const StackUnderflow&) {
        return set_error(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    } catch (const std::out_of_range&) {
        return set_error(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    }
    // Nothing else is caught: an allocation failure must stop the check, not fail the input.

    if (!vfExec.empty()) return set_error(serror, SCRIPT_ERR_UNBALANCED_CONDITIONAL);
    // Reached only with every conditional closed; this replaces the default reason set at the
    // start.
    return set_success(serror);
}

// For callers that have no execution data to pass in and do not need it afterwards: the code
// separator position recorded during the run is discarded with the local object.
bool EvalScriptNoExecData(std::vector<valtype>& stack, const CScript& script, unsigned int flags,
                          const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* serror)
{
    ScriptExecutionData execdata;
    return EvalScript(stack, script, flags, checker, sigversion, execdata, serror);
}

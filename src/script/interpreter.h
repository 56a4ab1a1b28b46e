#ifndef HALMIRET_SCRIPT_INTERPRETER_H
#define HALMIRET_SCRIPT_INTERPRETER_H
// The script interpreter and the spending decision built on it.
//
// EvalScript runs one script over a caller-owned stack of byte strings; VerifyScript decides
// whether one input spends one output, taking the modern road (an ML-DSA output script run over
// the witness), the witness-version-0 road (judged whole by the checker's unified key-hash check)
// or the classic road (signature script, output script, pay-to-script-hash, taproot).
//
// Scripts and witnesses are untrusted: every function here answers false with a specific
// ScriptError for any bad input, and the work of a call is bounded by the limits below. Only
// script-number and internal range errors become SCRIPT_ERR_UNKNOWN_ERROR; any other exception
// (an allocation failure above all) propagates, so that a node short of memory never judges a
// valid spend invalid. The checked witness-size sum that seeds the tapscript validation weight
// cannot overflow with sizes that fit in memory; if it ever did, that input fails with
// SCRIPT_ERR_UNKNOWN_ERROR where the sum is taken, so no exception reaches a check worker.
//
// Every `serror` may be null; when given it is set to SCRIPT_ERR_UNKNOWN_ERROR on entry, then to
// the reason of the failure or to SCRIPT_ERR_OK. No function keeps state between calls; calls on
// different inputs may run on different threads at once, each with its own stack, checker and
// ScriptExecutionData.
#include <script/script.h>
#include <script/script_error.h>
#include <script/sigchecker.h>
#include <script/verify_flags.h>
#include <util/uint256.h>

#include <cstddef>
#include <cstdint>
#include <vector>

/** Largest script of SigVersion::BASE and SigVersion::WITNESS_V0 (tapscript has no limit). */
static constexpr unsigned int MAX_SCRIPT_SIZE = 10000;
/** Largest push under SCRIPT_VERIFY_REDUCED_LIMITS. */
static constexpr unsigned int MAX_SCRIPT_ELEMENT_SIZE_REDUCED = 256;
/** Counted opcodes (above OP_16, plus the key counts of OP_CHECKMULTISIG) per pre-tapscript script. */
static constexpr int MAX_OPS_PER_SCRIPT = 201;
/** Elements on the main and alternate stacks together. */
static constexpr unsigned int MAX_STACK_SIZE = 1000;

/** Tapscript validation weight charged per checked signature, and the allowance on top of the
 *  witness size. */
static constexpr int64_t VALIDATION_WEIGHT_PER_SIGOP_PASSED = 50;
static constexpr int64_t VALIDATION_WEIGHT_OFFSET = 50;

/** Control block layout: leaf version and parity byte, internal key, merkle path nodes. */
static constexpr unsigned char TAPROOT_LEAF_MASK = 0xfe;
static constexpr unsigned char TAPROOT_LEAF_TAPSCRIPT = 0xc0;
static constexpr size_t TAPROOT_CONTROL_BASE_SIZE = 33;
static constexpr size_t TAPROOT_CONTROL_NODE_SIZE = 32;
static constexpr size_t TAPROOT_CONTROL_MAX_NODE_COUNT = 128;
static constexpr size_t TAPROOT_CONTROL_MAX_SIZE =
    TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * TAPROOT_CONTROL_MAX_NODE_COUNT;
/** Control block limit under SCRIPT_VERIFY_REDUCED_LIMITS (at most 7 path nodes). */
static constexpr size_t TAPROOT_CONTROL_MAX_SIZE_REDUCED = 257;
/** First byte of a taproot annex. */
static constexpr unsigned char ANNEX_TAG = 0x50;

using valtype = std::vector<unsigned char>;

/** False when every byte is zero, or all are zero but a last 0x80 (negative zero); the empty
 *  element is false. */
bool CastToBool(const valtype& vch);

/** Removes the top element; an empty stack is a broken invariant and raises std::runtime_error
 *  "popstack(): stack empty". */
void popstack(std::vector<valtype>& stack);

/**
 * Runs `script` over `stack` (left in its final state, also after a failure). True means the
 * script ran to its end; judging the final stack is the caller's business. `sigversion` must not
 * be SigVersion::TAPROOT (a fatal assertion). The code-separator fields of `execdata` are always
 * rewritten; tapscript signatures spend its validation weight.
 */
bool EvalScript(std::vector<valtype>& stack, const CScript& script, unsigned int flags,
                const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecutionData& execdata,
                ScriptError* serror = nullptr);
/** EvalScript with a fresh ScriptExecutionData. */
bool EvalScriptNoExecData(std::vector<valtype>& stack, const CScript& script, unsigned int flags,
                          const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* serror = nullptr);

/**
 * One signature of OP_CHECKSIG, OP_CHECKSIGVERIFY or OP_CHECKSIGADD. `pbegincodehash`..`pend` is
 * the script code. Returns whether the script may continue (false: `serror` is set); `success`
 * says whether the signature was valid.
 */
bool EvalChecksig(const valtype& sig, const valtype& pubkey, CScript::const_iterator pbegincodehash,
                  CScript::const_iterator pend, ScriptExecutionData& execdata, unsigned int flags,
                  const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* serror, bool& success);

/** Removes every copy of `pattern` that starts at an opcode boundary of `script` and returns how
 *  many went; stops at the first unreadable step and keeps the rest. An empty pattern removes
 *  nothing. */
int FindAndDelete(CScript& script, const CScript& pattern);

/**
 * OP_CHECKMODERNSIG (0xbb) or OP_CHECKMODERNPOLICY (0xbc) over the interpreter's main stack. True:
 * the signatures verified and the true element replaced the consumed ones. False: `serror` holds
 * the reason (a failed verification is SCRIPT_ERR_EVAL_FALSE, with the false element on top).
 */
bool EvalModernSigOp(opcodetype opcode, std::vector<valtype>& stack, const BaseSignatureChecker& checker,
                     bool require_minimal, ScriptError* serror);

/**
 * The single-key modern spend of `kind` under `key_hash` with exactly two witness items [public
 * key, signature], judged over the caller's items without copying them onto a stack. Same verdict
 * and ScriptError as running the 36-byte single-key script over those two items and requiring the
 * clean true stack it leaves.
 */
bool EvalModernKeySpend(const ModernSigKind& kind, const uint256& key_hash, const std::vector<valtype>& items,
                        const BaseSignatureChecker& checker, ScriptError* serror);

/** The "TapLeaf" hash of a leaf version and script. */
uint256 TapLeafHash(unsigned char leaf_version, const CScript& script);
/** The "TapBranch" hash of two nodes, the smaller first. */
uint256 TapBranchHash(const uint256& a, const uint256& b);
/** The merkle root from a leaf hash and the path of a control block that already meets the size
 *  rules (a fatal assertion otherwise). */
uint256 ComputeTaprootMerkleRoot(const std::vector<unsigned char>& control, const uint256& tapleaf_hash);
/** Whether the 32-byte `program` is the control block's internal key tweaked with the merkle root
 *  of `tapleaf_hash`, with the parity of control bit 0. */
bool VerifyTaprootCommitment(const std::vector<unsigned char>& control, const std::vector<unsigned char>& program,
                             const uint256& tapleaf_hash);

/** Runs a tapscript leaf over `stack` (the witness elements before the script); SigVersion::TAPSCRIPT only. */
bool ExecuteWitnessScript(std::vector<valtype>& stack, const CScript& script, unsigned int flags,
                          SigVersion sigversion, const BaseSignatureChecker& checker, ScriptExecutionData& execdata,
                          ScriptError* serror);

/** Verifies a witness program of `version` against `witness`; `is_p2sh` when it came from a redeem script. */
bool VerifyWitnessProgram(const CScriptWitness& witness, int version, const std::vector<unsigned char>& program,
                          unsigned int flags, const BaseSignatureChecker& checker, ScriptError* serror, bool is_p2sh);

/** Whether `script_sig` and `witness` (null: empty) spend `script_pubkey` under `flags`. */
bool VerifyScript(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* witness,
                  unsigned int flags, const BaseSignatureChecker& checker, ScriptError* serror = nullptr);

/** Signature operations a spend adds through its witness program: 1 for a version-0 20-byte
 *  program (native or nested), else 0; 0 without SCRIPT_VERIFY_WITNESS. The witness is not read. */
size_t CountWitnessSigOps(const CScript& script_sig, const CScript& script_pubkey, const CScriptWitness* witness,
                          unsigned int flags);

#endif // HALMIRET_SCRIPT_INTERPRETER_H

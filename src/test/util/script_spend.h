#ifndef HALMIRET_TEST_UTIL_SCRIPT_SPEND_H
#define HALMIRET_TEST_UTIL_SCRIPT_SPEND_H
// Fixtures for interpreter and spending tests: a fixed one-input transaction with its real
// checker, deterministic ECDSA, Schnorr and ML-DSA keys that sign the real hashes of that input,
// and a small text form of scripts, stacks, flags and errors for tables.
//
// Script text: space-separated tokens. `OP_DUP` or `DUP` is an opcode; an integer is pushed as a
// script number (-1..16 as OP_N); `[hex]` is the shortest push of the bytes; `0xhex` inserts raw
// bytes; `push:N` is the shortest push of N bytes 0x42; `{name}` pushes the bytes bound to the
// name. A token followed by `*N` repeats N times. Stack items: hex, `fill:N` (N bytes 0x42) or
// `{name}`, each with an optional `*N`. Malformed text throws std::runtime_error.
//
// Everything here is single-threaded test code.
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <script/key.h>
#include <script/modernsig.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <script/verify_flags.h>
#include <util/uint256.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace script_test {

using Bytes = std::vector<unsigned char>;
using Vars = std::map<std::string, Bytes>;

/** The flags this chain always enforces on a spend (pay-to-script-hash, witness, taproot and the
 *  unified signature hash); tables add their own flags on top. */
inline constexpr unsigned int FIXED_FLAGS =
    SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_UNIFIED_SIGHASH;

CScript ParseScriptText(std::string_view text, const Vars& vars = {});
std::vector<Bytes> ParseStackText(const std::vector<std::string>& items, const Vars& vars = {});
/** "P2SH,WITNESS" (names without SCRIPT_VERIFY_); "" or "NONE" is 0. */
unsigned int ParseFlags(std::string_view text);
std::string FlagsToString(unsigned int flags);
/** "EVAL_FALSE" (names without SCRIPT_ERR_). */
ScriptError ParseScriptError(std::string_view text);
std::string ScriptErrorName(ScriptError err);
SigVersion ParseSigVersion(std::string_view text);
/** Every flag name in bit order. */
const std::vector<std::pair<std::string, unsigned int>>& AllFlags();

/** A deterministic compressed key; `n` selects it. */
CKey TestKey(unsigned char n);

/** A deterministic ML-DSA key of kind 1 (44) or 2 (87); built once per (kind, n). */
struct MlDsaKey {
    const ModernSigKind* kind{nullptr};
    Bytes pubkey;
    MlDsaSecretKeyBytes secret;
    uint256 key_hash;
};
const MlDsaKey& TestMlDsaKey(int kind, unsigned char n);

/**
 * Input 0 of a fixed two-output transaction spends `spent_script` worth `amount`; the
 * precomputed data is built as validation builds it (spent outputs, force). Not copyable: the
 * checker points into it.
 */
class Spend
{
public:
    explicit Spend(const CScript& spent_script, CAmount amount = 100000, uint32_t sequence = 0xfffffffe,
                   uint32_t lock_time = 0);
    Spend(const Spend&) = delete;
    Spend& operator=(const Spend&) = delete;

    CMutableTransaction mtx;
    std::vector<CTxOut> spent;
    PrecomputedTransactionData txdata;
    MutableTransactionSignatureChecker checker;

    /** The message of every ML-DSA check of this input. */
    uint256 UnifiedMessage() const;
    /** DER signature plus hash type over the unified hash for `sigversion`. */
    Bytes EcdsaSig(const CKey& key, SigVersion sigversion, int32_t hash_type = SIGHASH_UNIFIED | SIGHASH_ALL) const;
    /** 64-byte BIP 341 signature (SIGHASH_DEFAULT) for the key path (`merkle_root` tweak, null
     *  for a key-only output) or a tapscript leaf (`execdata` carries the leaf hash). */
    Bytes SchnorrSig(const CKey& key, SigVersion sigversion, const ScriptExecutionData& execdata,
                     const uint256* merkle_root) const;
    Bytes MlDsaSig(const MlDsaKey& key) const;
    /** Public key followed by signature: a present policy item. */
    Bytes MlDsaItem(const MlDsaKey& key) const;
};

} // namespace script_test

#endif // HALMIRET_TEST_UTIL_SCRIPT_SPEND_H

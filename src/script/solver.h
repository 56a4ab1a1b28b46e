#ifndef HALMIRET_SCRIPT_SOLVER_H
#define HALMIRET_SCRIPT_SOLVER_H

// The output-script template classifier: which of thirteen kinds a script is and the values a
// signer, an address or a descriptor needs from it (key hashes, keys, thresholds, versions).
// The two ML-DSA templates are tried before every classic one. Also the builders of the two
// classic key scripts and the tapscript k-of-n recogniser.
//
// Scripts are untrusted: classification never throws and never reads past a script; anything
// that does not fit a template whole is "nonstandard". Pure functions, safe on any thread.

#include <script/pubkey.h>
#include <script/script.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

enum class TxoutType {
    NONSTANDARD = 0,
    ANCHOR = 1,
    PUBKEY = 2,
    PUBKEYHASH = 3,
    SCRIPTHASH = 4,
    MULTISIG = 5,
    NULL_DATA = 6,
    WITNESS_V0_SCRIPTHASH = 7,
    WITNESS_V0_KEYHASH = 8,
    WITNESS_V1_TAPROOT = 9,
    WITNESS_UNKNOWN = 10,
    CHECKMODERNSIG = 11,
    CHECKMODERNPOLICY = 12,
};

static constexpr int MAX_PUBKEYS_PER_MULTI_A = 999;

/** "nonstandard", "anchor", ...; a value outside the enumeration is a fatal assertion. */
std::string GetTxnOutputType(TxoutType t);

/**
 * Classifies `script` and fills `solutions` (cleared first) for the kind found:
 * checkmodernsig [hash, version, kind]; checkmodernpolicy [k, hashes..., n, version, kind];
 * scripthash, pubkeyhash [20-byte hash]; witness programs [program] or, for unknown versions,
 * [version, program]; pubkey [key]; multisig [k, keys..., n]; others nothing.
 * Numbers are one byte each.
 */
TxoutType SolveScriptTemplate(const CScript& script, std::vector<std::vector<unsigned char>>& solutions);

/** A push of the key's bytes (none for an invalid key) then OP_CHECKSIG. */
CScript RawPubKeyScript(const CPubKey& pubkey);
/** k, the keys (sorted byte-wise when `sorted`), their count, OP_CHECKMULTISIG. Checks nothing. */
CScript MultisigScript(int n_required, const std::vector<CPubKey>& keys, bool sorted);

/** The tapscript k-of-n pattern: the threshold and views of the 32-byte keys into `script`. */
std::optional<std::pair<int, std::vector<std::span<const unsigned char>>>> MatchCheckSigAddScript(const CScript& script);

/** The number an opcode carries (OP_1..OP_16, or a minimal push of a minimal number of at most
 *  4 bytes) when it lies in [min, max]. */
std::optional<int> ReadScriptNumberInRange(opcodetype opcode, const std::vector<unsigned char>& data, int min, int max);

#endif // HALMIRET_SCRIPT_SOLVER_H

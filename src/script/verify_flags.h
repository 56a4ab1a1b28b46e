#ifndef HALMIRET_SCRIPT_VERIFY_FLAGS_H
#define HALMIRET_SCRIPT_VERIFY_FLAGS_H

// The vocabulary every script layer shares: the verification flags (the one table of rule
// switches that validation, policy, signing and message verification pass to script checks), the
// kinds of script being run, the per-input execution data, and the switch that lets a signature
// check use the unified signature hash.
//
// Flags are a plain 32-bit mask; bits 23 to 31 have no effect. ScriptExecutionData belongs to one
// input check on one thread. Everything here is a plain value.

#include <util/uint256.h>

#include <cstdint>
#include <optional>

enum : uint32_t {
    SCRIPT_VERIFY_NONE = 0,
    SCRIPT_VERIFY_P2SH = (1U << 0),
    SCRIPT_VERIFY_STRICTENC = (1U << 1),
    SCRIPT_VERIFY_DERSIG = (1U << 2),
    SCRIPT_VERIFY_LOW_S = (1U << 3),
    SCRIPT_VERIFY_NULLDUMMY = (1U << 4),
    SCRIPT_VERIFY_SIGPUSHONLY = (1U << 5),
    SCRIPT_VERIFY_MINIMALDATA = (1U << 6),
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS = (1U << 7),
    SCRIPT_VERIFY_CLEANSTACK = (1U << 8),
    SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY = (1U << 9),
    SCRIPT_VERIFY_CHECKSEQUENCEVERIFY = (1U << 10),
    SCRIPT_VERIFY_WITNESS = (1U << 11),
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM = (1U << 12),
    SCRIPT_VERIFY_MINIMALIF = (1U << 13),
    SCRIPT_VERIFY_NULLFAIL = (1U << 14),
    SCRIPT_VERIFY_WITNESS_PUBKEYTYPE = (1U << 15),
    SCRIPT_VERIFY_CONST_SCRIPTCODE = (1U << 16),
    SCRIPT_VERIFY_TAPROOT = (1U << 17),
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION = (1U << 18),
    SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS = (1U << 19),
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE = (1U << 20),
    SCRIPT_VERIFY_REDUCED_LIMITS = (1U << 21),
    SCRIPT_VERIFY_UNIFIED_SIGHASH = (1U << 22),
};

/** Every flag that has an effect. */
static constexpr uint32_t SCRIPT_VERIFY_ALL_KNOWN = (1U << 23) - 1;

/** The kind of script being run; its value is also the spend byte of the unified hash. */
enum class SigVersion {
    BASE = 0,       //!< signature scripts, output scripts, redeem scripts
    WITNESS_V0 = 1, //!< modern scripts run against their witness
    TAPROOT = 2,    //!< taproot key path; never executes a script
    TAPSCRIPT = 3,  //!< tapscript leaves
};

/** Whether an ECDSA or Schnorr check may use the unified signature hash. The interpreter passes
 *  UNIFIED_ON exactly when SCRIPT_VERIFY_UNIFIED_SIGHASH is among the flags. */
enum class SighashRules {
    UNIFIED_OFF = 0,
    UNIFIED_ON = 1,
    //! The names signers use: classic hashes, or every signature over the unified hash.
    LEGACY = UNIFIED_OFF,
    UNIFIED = UNIFIED_ON,
};

inline SighashRules SighashRulesForFlags(uint32_t flags)
{
    return (flags & SCRIPT_VERIFY_UNIFIED_SIGHASH) ? SighashRules::UNIFIED_ON : SighashRules::UNIFIED_OFF;
}

/** Per-input state shared by the interpreter, the signature checks and the signature hashes. A
 *  fresh value has every flag false and no output hash. */
struct ScriptExecutionData {
    bool m_tapleaf_hash_init = false;
    uint256 m_tapleaf_hash;

    bool m_codeseparator_pos_init = false;
    uint32_t m_codeseparator_pos = 0xFFFFFFFF; //!< 0xFFFFFFFF: no separator executed

    bool m_annex_init = false;
    bool m_annex_present = false;
    uint256 m_annex_hash;

    bool m_validation_weight_left_init = false;
    int64_t m_validation_weight_left = 0;

    /** Hash of the one output a BIP 341 SIGHASH_SINGLE hash commits to, kept for later signatures
     *  of the same input. */
    std::optional<uint256> m_output_hash;
};

#endif // HALMIRET_SCRIPT_VERIFY_FLAGS_H

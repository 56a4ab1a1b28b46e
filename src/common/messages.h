#ifndef HALMIRET_COMMON_MESSAGES_H
#define HALMIRET_COMMON_MESSAGES_H

// Texts that several subsystems show to users, kept in one place so that RPC, the wallet,
// start-up and the interface use the same wording: the PSBT and transaction-submission error
// texts, the fee estimate modes with their help, the fee reasons, and four messages about bad
// option values. Also the enumerations those texts belong to.
//
// Pure functions over constant tables; callable from any thread. The option messages are
// translatable (through G_TRANSLATION_FUN); the error-code texts are not.

#include <util/translation.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace common {
/** Why a PSBT operation failed. */
// The formatter (version 14) misreads an attribute in an enum head.
// clang-format off
enum class [[nodiscard]] PSBTError : uint32_t {
    INPUTS_MISSING = 0,
    SIGHASH_VALUE_MISMATCH = 1,
    SIGNER_NOT_FOUND = 2,
    SIGNER_FAILED = 3,
    SIGNER_NO_PSBT_SUPPORT = 4,
};
// clang-format on
} // namespace common

namespace node {
/** The outcome of submitting a transaction. */
// The formatter (version 14) misreads an attribute in an enum head.
// clang-format off
enum class [[nodiscard]] TransactionError : uint32_t {
    OK = 0,
    INPUTS_MISSING = 1,
    OUTPUTS_IN_UTXO_SET = 2,
    REJECTED_BY_MEMPOOL = 3,
    MEMPOOL_INTERNAL_ERROR = 4,
    FEE_ABOVE_MAXIMUM = 5,
    BURN_ABOVE_MAXIMUM = 6,
    INVALID_PACKAGE = 7,
};
// clang-format on
} // namespace node

/** The fee estimate modes a user can ask for. */
enum class FeeEstimateMode : uint32_t {
    UNSET = 0,
    ECONOMICAL = 1,
    CONSERVATIVE = 2,
    /** Not a user mode: asks fee-rate texts for zelts per virtual byte. */
    TOKEN_VB = 4,
};

/** Why a fee rate was chosen. */
enum class FeeReason : uint32_t {
    NONE = 0,
    HALF_TARGET_60 = 1,
    TARGET_85 = 2,
    DOUBLE_TARGET_95 = 3,
    CONSERVATIVE_DOUBLE_TARGET = 4,
    MEMPOOL_MIN_FEE = 5,
    PAYTXFEE_SET = 6,
    FALLBACK_FEE = 7,
    MINIMUM_REQUIRED_FEE = 8,
};

/** The fee estimate modes in table order: "unset", "economical", "conservative". */
const std::vector<std::pair<std::string, FeeEstimateMode>>& FeeModeTable();

namespace common {
bilingual_str PSBTErrorString(PSBTError error);
bilingual_str TransactionErrorString(node::TransactionError error);
/** The help paragraph of one fee mode; `default_info` describes what "unset" falls back to. */
std::string FeeModeInfo(const std::pair<std::string, FeeEstimateMode>& mode, const std::string& default_info);
} // namespace common

/** Case-insensitive (ASCII) exact match against the table; `mode` is untouched on false. */
[[nodiscard]] bool ParseFeeEstimateMode(const std::string& name, FeeEstimateMode& mode);
/** The mode names in table order, joined by `separator`. */
std::string FeeModeNames(const std::string& separator);
/** Invalid estimate_mode parameter, must be one of: "unset", "economical", "conservative" */
std::string InvalidEstimateModeMessage();
/** The names, then the paragraph of each mode. */
std::string FeeModesHelpText(const std::string& default_info);
/** The reason's text, "Unknown" for a value outside the table. */
std::string FeeReasonString(FeeReason reason);

bilingual_str AmountHighWarning(const std::string& optname);
bilingual_str ResolveAddressError(const std::string& optname, const std::string& value);
bilingual_str InvalidPortError(const std::string& place, const std::string& value);
bilingual_str InvalidAmountError(const std::string& optname, const std::string& value);

#endif

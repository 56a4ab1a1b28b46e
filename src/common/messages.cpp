/*
 * Turns error codes, fee estimate modes and rejected option values into text for users, and parses
 * fee mode names back into enum values. A single table of name and mode pairs drives the parsing,
 * the list of names, the error for a bad mode and the help text, so these agree on which modes
 * exist. The error code functions are plain switches that wrap fixed English text as untranslated
 * messages. The option messages at the end put their templates through translation before filling
 * in the caller's values.
 */
#include <common/messages.h>

#include <util/string.h>
#include <util/tinyformat.h>
#include <util/translation.h>

// Entry order is visible to users, since the name list and the help text follow it. TOKEN_VB has
// no entry, so it can be neither parsed by name nor listed. The table is built on the first call
// and shared by reference afterwards.
const std::vector<std::pair<std::string, FeeEstimateMode>>& FeeModeTable()
{
    static const std::vector<std::pair<std::string, FeeEstimateMode>> table{
        {"unset", FeeEstimateMode::UNSET},
        {"economical", FeeEstimateMode::ECONOMICAL},
        {"conservative", FeeEstimateMode::CONSERVATIVE},
    };
    return table;
}

namespace common {

bilingual_str PSBTErrorString(PSBTError error)
{
    // With no default label, a compiler that checks enum switches can report an enumerator added
    // without a text. The return after the switch catches values outside the listed ones.
    switch (error) {
    case PSBTError::INPUTS_MISSING: return Untranslated("Inputs missing or spent");
    case PSBTError::SIGHASH_VALUE_MISMATCH: return Untranslated("Specified sighash value does not match value stored in PSBT");
    case PSBTError::SIGNER_NOT_FOUND: return Untranslated("External signer not found");
    case PSBTError::SIGNER_FAILED: return Untranslated("External signer failed to sign");
    case PSBTError::SIGNER_NO_PSBT_SUPPORT: return Untranslated("Signer does not support PSBT");
    }
    return Untranslated("Unknown error");
}

bilingual_str TransactionErrorString(node::TransactionError error)
{
    using node::TransactionError;
    switch (error) {
    case TransactionError::OK: return Untranslated("No error");
    case TransactionError::INPUTS_MISSING: return Untranslated("Inputs missing or spent");
    case TransactionError::OUTPUTS_IN_UTXO_SET: return Untranslated("Transaction outputs already in utxo set");
    case TransactionError::REJECTED_BY_MEMPOOL: return Untranslated("Transaction rejected by mempool");
    case TransactionError::MEMPOOL_INTERNAL_ERROR: return Untranslated("Mempool internal error");
    case TransactionError::FEE_ABOVE_MAXIMUM: return Untranslated("Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    case TransactionError::BURN_ABOVE_MAXIMUM: return Untranslated("Unspendable output exceeds maximum configured by user (maxburnamount)");
    case TransactionError::INVALID_PACKAGE: return Untranslated("Transaction rejected due to invalid package");
    }
    return Untranslated("Unknown error");
}

// Only the UNSET text uses `default_info`: "unset" with "x" gives "unset means no mode set (x). ".
// The other modes ignore it, so callers can pass the same string for every entry.
std::string FeeModeInfo(const std::pair<std::string, FeeEstimateMode>& mode, const std::string& default_info)
{
    switch (mode.second) {
    case FeeEstimateMode::UNSET:
        return tinyformat::format("%s means no mode set (%s). \n", mode.first, default_info);
    case FeeEstimateMode::ECONOMICAL:
        return tinyformat::format("%s estimates use a shorter time horizon, making them more\n"
                                  "responsive to short-term drops in the prevailing fee market. This mode\n"
                                  "potentially returns a lower fee rate estimate.\n",
                                  mode.first);
    case FeeEstimateMode::CONSERVATIVE:
        return tinyformat::format("%s estimates use a longer time horizon, making them\n"
                                  "less responsive to short-term drops in the prevailing fee market. This mode\n"
                                  "potentially returns a higher fee rate estimate.\n",
                                  mode.first);
    // Listed to keep the switch complete; it ends in the empty string, which adds nothing to a
    // help text.
    case FeeEstimateMode::TOKEN_VB:
        break;
    }
    return "";
}

} // namespace common

// Both sides are upper-cased, so "Economical" matches "economical". There is no trimming, and an
// empty name matches nothing. On false, `mode` keeps the caller's value.
bool ParseFeeEstimateMode(const std::string& name, FeeEstimateMode& mode)
{
    const std::string upper = AsciiToUpper(name);
    for (const auto& [mode_name, value] : FeeModeTable()) {
        if (AsciiToUpper(mode_name) == upper) {
            mode = value;
            return true;
        }
    }
    return false;
}

std::string FeeModeNames(const std::string& separator)
{
    std::vector<std::string> names;
    for (const auto& entry : FeeModeTable()) names.push_back(entry.first);
    return Join(names, separator);
}

std::string InvalidEstimateModeMessage()
{
    // The separator closes one quote and opens the next, while the outer literals supply the first
    // and last: "unset", "economical", "conservative".
    return "Invalid estimate_mode parameter, must be one of: \"" + FeeModeNames("\", \"") + "\"";
}

std::string FeeModesHelpText(const std::string& default_info)
{
    std::string info;
    for (const auto& entry : FeeModeTable()) info += common::FeeModeInfo(entry, default_info);
    return tinyformat::format("%s \n%s", FeeModeNames(", "), info);
}

std::string FeeReasonString(FeeReason reason)
{
    switch (reason) {
    case FeeReason::NONE: return "None";
    case FeeReason::HALF_TARGET_60: return "Half Target 60% Threshold";
    case FeeReason::TARGET_85: return "Target 85% Threshold";
    case FeeReason::DOUBLE_TARGET_95: return "Double Target 95% Threshold";
    case FeeReason::CONSERVATIVE_DOUBLE_TARGET: return "Conservative Double Target longer horizon";
    case FeeReason::MEMPOOL_MIN_FEE: return "Mempool Min Fee";
    case FeeReason::PAYTXFEE_SET: return "PayTxFee set";
    case FeeReason::FALLBACK_FEE: return "Fallback fee";
    case FeeReason::MINIMUM_REQUIRED_FEE: return "Minimum Required Fee";
    }
    return "Unknown";
}

// `optname` appears exactly as given, so a leading dash must come from the caller, unlike in the
// address and amount messages below.
bilingual_str AmountHighWarning(const std::string& optname)
{
    return tinyformat::FormatBilingual(TranslateLiteral("%s is set very high!"), optname);
}

// The template adds the dash: "bind" and "foo" give "Cannot resolve -bind address: 'foo'".
bilingual_str ResolveAddressError(const std::string& optname, const std::string& value)
{
    return tinyformat::FormatBilingual(TranslateLiteral("Cannot resolve -%s address: '%s'"), optname, value);
}

bilingual_str InvalidPortError(const std::string& place, const std::string& value)
{
    return tinyformat::FormatBilingual(TranslateLiteral("Invalid port specified in %s: '%s'"), place, value);
}

// "<amount>" is literal text; only the option name, passed without its dash, and the rejected
// value are filled in.
bilingual_str InvalidAmountError(const std::string& optname, const std::string& value)
{
    return tinyformat::FormatBilingual(TranslateLiteral("Invalid amount for -%s=<amount>: '%s'"), optname, value);
}

/*
 * Checks the text helpers for fee estimation and transaction errors by comparing whole strings, so
 * a change in wording, spacing or punctuation fails here. The parser gets accepted and refused
 * spellings, with its output variable preset each time. The error texts are compared one by one,
 * and a run of error codes is also tested for distinct texts.
 */
#include <common/messages.h>

#include <gtest/gtest.h>

#include <set>

TEST(Messages, FeeEstimateModes)
{
    FeeEstimateMode mode = FeeEstimateMode::UNSET;
    for (const char* name : {"economical", "ECONOMICAL", "EcOnOmIcAl"}) {
        // Reset on each pass, so a parse that returns true without writing `mode` can't pass on
        // the previous name's result.
        mode = FeeEstimateMode::UNSET;
        EXPECT_TRUE(ParseFeeEstimateMode(name, mode)) << name;
        EXPECT_EQ(mode, FeeEstimateMode::ECONOMICAL);
    }
    for (const char* name : {" economical", "econ", "", "economical "}) {
        // A refused name must leave the caller's value alone. Spaces are not trimmed and a prefix
        // such as "econ" is no match.
        mode = FeeEstimateMode::CONSERVATIVE;
        EXPECT_FALSE(ParseFeeEstimateMode(name, mode)) << name;
        EXPECT_EQ(mode, FeeEstimateMode::CONSERVATIVE);
    }
    EXPECT_EQ(InvalidEstimateModeMessage(),
              "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", \"conservative\"");
    EXPECT_EQ(FeeModesHelpText("X"),
              "unset, economical, conservative \n"
              "unset means no mode set (X). \n"
              "economical estimates use a shorter time horizon, making them more\n"
              "responsive to short-term drops in the prevailing fee market. This mode\n"
              "potentially returns a lower fee rate estimate.\n"
              "conservative estimates use a longer time horizon, making them\n"
              "less responsive to short-term drops in the prevailing fee market. This mode\n"
              "potentially returns a higher fee rate estimate.\n");
}

TEST(Messages, ErrorAndReasonTexts)
{
    EXPECT_EQ(FeeReasonString(static_cast<FeeReason>(9)), "Unknown");
    EXPECT_EQ(FeeReasonString(FeeReason::PAYTXFEE_SET), "PayTxFee set");
    const bilingual_str ok = common::TransactionErrorString(node::TransactionError::OK);
    EXPECT_EQ(ok.original, "No error");
    EXPECT_EQ(ok.translated, "No error");
    std::set<std::string> texts;
    for (uint32_t i = 0; i <= 7; ++i) {
        texts.insert(common::TransactionErrorString(static_cast<node::TransactionError>(i)).original);
    }
    // The set merges equal texts, so two codes among 0 to 7 that shared one would give 7 or fewer.
    EXPECT_EQ(texts.size(), 8u);
    EXPECT_EQ(common::PSBTErrorString(common::PSBTError::SIGNER_FAILED).original, "External signer failed to sign");

    const bilingual_str high = AmountHighWarning("maxtxfee");
    EXPECT_EQ(high.original, "maxtxfee is set very high!");
    EXPECT_EQ(high.translated, high.original);
    // InvalidPortError takes the option name with its dash; the two calls below it add the dash
    // themselves.
    EXPECT_EQ(InvalidPortError("-bind", "x:99999").original, "Invalid port specified in -bind: 'x:99999'");
    EXPECT_EQ(InvalidAmountError("maxtxfee", "abc").original, "Invalid amount for -maxtxfee=<amount>: 'abc'");
    EXPECT_EQ(ResolveAddressError("proxy", "h").original, "Cannot resolve -proxy address: 'h'");
}

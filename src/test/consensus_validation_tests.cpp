/*
 * Checks how a validation state moves between valid, invalid and error, and what text it reports
 * in each case. The numeric values of some result codes are pinned as well.
 */
#include <gtest/gtest.h>

#include <consensus/validation.h>

TEST(ValidationStateTest, ModesAndText)
{
    TxValidationState state;
    EXPECT_TRUE(state.IsValid());
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_UNSET);
    EXPECT_EQ(state.ToString(), "Valid");

    // Invalid() returns false, so a caller can mark the state and fail in one return statement.
    EXPECT_FALSE(state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vin-empty"));
    EXPECT_TRUE(state.IsInvalid());
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-vin-empty");
    EXPECT_EQ(state.ToString(), "bad-txns-vin-empty");

    // A second Invalid() replaces the first reason, and the debug message is joined on after a
    // comma.
    EXPECT_FALSE(state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout", "value in (1) < value out (2)"));
    EXPECT_EQ(state.ToString(), "bad-txns-in-belowout, value in (1) < value out (2)");
    EXPECT_EQ(state.GetDebugMessage(), "value in (1) < value out (2)");

    // An error stays an error; a later invalid mark still records its values.
    BlockValidationState block;
    EXPECT_FALSE(block.Error("out of memory"));
    EXPECT_TRUE(block.IsError());
    block.Invalid(BlockValidationResult::BLOCK_MUTATED, "bad-txns-duplicate", "duplicate transaction");
    EXPECT_TRUE(block.IsError());
    // The result code alone does not prove invalidity: here it is set while IsInvalid() is false.
    EXPECT_FALSE(block.IsInvalid());
    EXPECT_EQ(block.GetResult(), BlockValidationResult::BLOCK_MUTATED);
    EXPECT_EQ(block.GetRejectReason(), "bad-txns-duplicate");
}

TEST(ValidationStateTest, ResultClassValues)
{
    EXPECT_EQ(static_cast<int>(TxValidationResult::TX_CONSENSUS), 1);
    EXPECT_EQ(static_cast<int>(TxValidationResult::TX_MISSING_INPUTS), 4);
    // Two names share the value 4, so a switch cannot list both as cases.
    EXPECT_EQ(TxValidationResult::TX_MISSING_INPUTS, TxValidationResult::TX_INPUTS_MISSING);
    EXPECT_EQ(static_cast<int>(TxValidationResult::TX_PREMATURE_SPEND), 5);
    EXPECT_EQ(static_cast<int>(BlockValidationResult::BLOCK_MUTATED), 4);
    EXPECT_EQ(static_cast<int>(BlockValidationResult::BLOCK_HEADER_LOW_WORK), 9);
}

/*
 * Pins each chain type to its integer value and its name, converting in both directions, and
 * checks what happens to input outside the known set. An unknown name gives an empty optional,
 * while an unknown value is a failed assertion.
 */
#include <util/chaintype.h>

#include <util/check.h>

#include <gtest/gtest.h>

namespace {

TEST(ChainTypeTest, NamesRoundTrip)
{
    struct Case {
        ChainType chain;
        int value;
        std::string_view name;
    };
    const Case cases[] = {
        {ChainType::MAIN, 0, "main"},
        {ChainType::TESTNET, 1, "test"},
        {ChainType::SIGNET, 2, "signet"},
        {ChainType::REGTEST, 3, "regtest"},
        {ChainType::TESTNET4, 4, "testnet4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.chain), c.value);
        EXPECT_EQ(ChainTypeToString(c.chain), c.name);
        EXPECT_EQ(ChainTypeFromString(c.name), c.chain);
    }
    // Names match exactly: a capital, a trailing blank or a mere prefix is refused, and so is
    // "testnet", since the name is "test".
    for (const std::string_view name : {"", "Main", "testnet", "testnet3", "main ", "REGTEST", "sig"}) {
        EXPECT_EQ(ChainTypeFromString(name), std::nullopt) << name;
    }
}

TEST(ChainTypeTest, UnknownValueIsFatal)
{
    AssertionsThrowForTesting scope;
    EXPECT_THROW(ChainTypeToString(static_cast<ChainType>(5)), NonFatalCheckError);
    EXPECT_THROW(ChainTypeToString(static_cast<ChainType>(-1)), NonFatalCheckError);
}

} // namespace

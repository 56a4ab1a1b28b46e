/*
 * Exercises a result type that holds either a value or a bilingual error message, together with
 * the bilingual string type itself. Two small helpers yield success or failure on demand, one with
 * an int and one with no value, and the tests read the outcome back through the value accessors,
 * the error text and the warning list. The last test joins, compares and clears bilingual strings
 * on their own.
 */
#include <util/check.h>
#include <util/result.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

util::Result<int> Half(int x)
{
    if (x % 2) return util::Error{bilingual_str{"odd", "impair"}};
    return x / 2;
}

util::Result<void> Check(bool ok)
{
    if (!ok) return util::Error{TranslateLiteral("not ok")};
    return {};
}

TEST(ResultTest, ValueOrError)
{
    const auto good = Half(8);
    ASSERT_TRUE(good);
    EXPECT_TRUE(good.has_value());
    EXPECT_EQ(*good, 4);
    EXPECT_EQ(good.value(), 4);
    EXPECT_TRUE(util::ErrorString(good).empty()); // a value has an empty message

    // 3 leaves remainder 1, so Half takes its error branch; 8 above left 0 and gave 4.
    const auto bad = Half(3);
    EXPECT_FALSE(bad);
    EXPECT_EQ(util::ErrorString(bad), (bilingual_str{"odd", "impair"}));
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(ResultTest, VoidForm)
{
    EXPECT_TRUE(Check(true));
    EXPECT_TRUE(util::ErrorString(Check(true)).empty());
    const auto bad = Check(false);
    EXPECT_FALSE(bad);
    EXPECT_EQ(util::ErrorString(bad).original, "not ok");
    EXPECT_EQ(util::ErrorString(bad).translated, "not ok"); // the test binary installs no translation
}

TEST(ResultTest, MessageValuesAndMoveOnlyValues)
{
    // A message as the value is not confused with an error.
    const util::Result<bilingual_str> msg{bilingual_str{"a", "b"}};
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->original, "a");

    // A unique_ptr cannot be copied, so it is moved into the result and moved out of value()
    // again.
    util::Result<std::unique_ptr<int>> owned{std::make_unique<int>(3)};
    ASSERT_TRUE(owned);
    const std::unique_ptr<int> taken = std::move(owned.value());
    EXPECT_EQ(*taken, 3);
}

TEST(ResultTest, WarningsTravelWithEitherOutcome)
{
    auto r = Half(4);
    r.AddWarning(bilingual_str{"w1", "w1"});
    auto e = Half(5);
    e.AddWarning(bilingual_str{"w2", "w2"});
    ASSERT_EQ(r.GetWarnings().size(), 1u);
    EXPECT_EQ(r.GetWarnings()[0].original, "w1");
    ASSERT_EQ(e.GetWarnings().size(), 1u);
    EXPECT_FALSE(e);
}

TEST(ResultTest, ReadingTheValueOfAFailureIsAFatalAssertion)
{
    // Has to be alive when value() runs, so that the failed assertion arrives as an exception
    // EXPECT_THROW can catch.
    AssertionsThrowForTesting scope;
    const auto bad = Half(1);
    EXPECT_THROW(static_cast<void>(bad.value()), NonFatalCheckError);
}

TEST(TranslationTest, BilingualStrings)
{
    const bilingual_str lit = TranslateLiteral("Upstream copyright notices");
    EXPECT_EQ(lit.original, "Upstream copyright notices");
    EXPECT_EQ(lit.translated, lit.original);
    bilingual_str s{"a", "b"};
    // The halves are joined separately: "a" with "c", "b" with "d".
    s += bilingual_str{"c", "d"};
    EXPECT_EQ(s, (bilingual_str{"ac", "bd"}));
    EXPECT_EQ((s + bilingual_str{"e", "f"}), (bilingual_str{"ace", "bdf"}));
    EXPECT_TRUE((bilingual_str{"", "x"}).empty()); // emptiness follows the English half
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(s.translated.empty());
}

} // namespace

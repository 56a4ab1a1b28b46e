#include <util/string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(StringTest, AsciiCaseMappingLeavesOtherBytes)
{
    // Neighbours of the letter ranges and UTF-8 bytes must not move.
    const std::string mixed = "@AZ[`az{09 \xc3\x89t\xc3\xa9";
    EXPECT_EQ(AsciiToLower(mixed), "@az[`az{09 \xc3\x89t\xc3\xa9");
    EXPECT_EQ(AsciiToUpper(mixed), "@AZ[`AZ{09 \xc3\x89T\xc3\xa9");
    EXPECT_EQ(AsciiToLower("HeLLo\0X", 7), std::string("hello\0x", 7));
    EXPECT_EQ(AsciiToLower(""), "");

    EXPECT_EQ(CapitalizeFirstLetter("hello world"), "Hello world");
    EXPECT_EQ(CapitalizeFirstLetter("Hello"), "Hello");
    EXPECT_EQ(CapitalizeFirstLetter("1abc"), "1abc");
    EXPECT_EQ(CapitalizeFirstLetter("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(CapitalizeFirstLetter(""), "");
}

TEST(StringTest, ReplaceAllText)
{
    struct Case {
        std::string text, search, replacement, expected;
    };
    const Case cases[] = {
        {"aaa", "a", "b", "bbb"},
        {"aaa", "aa", "b", "ba"},          // left to right, no overlap
        {"abcabc", "bc", "", "aa"},
        {"x", "x", "xx", "xx"},            // the replacement is not searched again
        {"abc", "", "x", "abc"},           // empty search: nothing to do
        {"", "a", "b", ""},
        {"a.b.c", ".", "::", "a::b::c"},
        {"no match", "z", "y", "no match"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        ReplaceAllText(text, c.search, c.replacement);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.search;
    }
}

TEST(StringTest, JoinAndTrim)
{
    EXPECT_EQ(Join(std::vector<std::string>{}, ", "), "");
    EXPECT_EQ(Join(std::vector<std::string>{"a"}, ", "), "a");
    EXPECT_EQ(Join(std::vector<std::string>{"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(Join(std::vector<std::string_view>{"x", "y"}, ""), "xy");

    EXPECT_EQ(TrimString(" \f\n\r\t\va b \n"), "a b");
    EXPECT_EQ(TrimString(" \t "), "");
    EXPECT_EQ(TrimString(""), "");
    EXPECT_EQ(TrimStringView("xxaxbxx", "x"), "axb");
    EXPECT_EQ(TrimString(std::string_view{"\0a\0", 3}), std::string("\0a\0", 3)); // NUL is not a blank
}

TEST(StringTest, SplitSpanKeepsEmptyPieces)
{
    struct Case {
        std::string_view text, separators;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"", ",", {""}},
        {"abc", ",", {"abc"}},
        {"a,b", ",", {"a", "b"}},
        {",", ",", {"", ""}},
        {"a,,b;c", ",;", {"a", "", "b", "c"}},
        {"a,b,", ",", {"a", "b", ""}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.text});
        const auto spans = SplitSpan(Span<const char>{c.text.data(), c.text.size()}, c.separators);
        std::vector<std::string> got;
        for (const auto sp : spans) {
            // Pieces are views into the input, not copies.
            EXPECT_TRUE(sp.data() >= c.text.data() && sp.data() + sp.size() <= c.text.data() + c.text.size());
            got.emplace_back(sp.begin(), sp.end());
        }
        EXPECT_EQ(got, c.pieces);
        EXPECT_EQ(SplitString(c.text, c.separators), c.pieces);
    }
}

TEST(StringTest, FormatParagraphWrapping)
{
    const std::string long_word(100, 'x');
    struct Case {
        std::string text;
        size_t width, indent;
        std::string expected;
    };
    const Case cases[] = {
        {"", 79, 0, ""},
        {"test", 79, 0, "test"},
        {" test", 79, 0, " test"},
        {"a\n", 79, 0, "a\n"},
        {"test test", 4, 0, "test\ntest"},
        // No blank within the room: break at the first one after it.
        {"testerde test", 4, 0, "testerde\ntest"},
        // Continuation lines are indented and have less room.
        {"test test", 4, 4, "test\n    test"},
        {"The quick brown fox jumps over the lazy dog", 16, 2, "The quick brown\n  fox jumps over\n  the lazy dog"},
        // A word longer than the line stays whole.
        {long_word + " until it gets here", 79, 0, long_word + "\nuntil it gets here"},
        // A line that fits keeps its line feed and ends the indentation.
        {"a b\nc d e", 3, 2, "a b\nc d\n  e"},
        // A break at a line feed is not followed by an indent.
        {"abcdef\ngh ij", 3, 2, "abcdef\ngh\n  ij"},
        // An indent wider than the line is limited to the width.
        {"ab cd", 2, 5, "ab\n  cd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatParagraph(c.text, c.width, c.indent), c.expected) << c.text;
    }
}

} // namespace

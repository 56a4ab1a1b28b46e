/*
 * Checks the version number, the texts derived from it and the licence text. The last test reads
 * COPYING from the source tree, so it needs that tree at run time, and compares word by word so
 * that line wrapping does not matter.
 */
#include <test/util/source_paths.h>
#include <util/clientversion.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs of blanks and line breaks as one space: COPYING is hard-wrapped, the licence text is not.
std::string Words(const std::string& text)
{
    // Extraction with >> skips any run of whitespace, so "a\n  b" becomes "a b" and blanks at
    // either end vanish.
    std::istringstream in{text};
    std::string word, out;
    while (in >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

TEST(ClientVersionTest, VersionTexts)
{
    // Two decimal digits each for minor and build: 29 * 10000 + 6 * 100 + 1 = 290601.
    EXPECT_EQ(CLIENT_VERSION, 290601);
    EXPECT_EQ(FullVersionString(), "v29.6.1");
}

TEST(ClientVersionTest, UserAgentBip14Form)
{
    struct Case {
        std::string name;
        int version;
        std::vector<std::string> comments;
        const char* want;
    };
    // An empty list leaves the parentheses out, but a list holding one empty comment still gives
    // "()". 10203 splits into 1, 2 and 3.
    const Case cases[] = {
        {"Orvik", 290601, {}, "/Orvik:29.6.1/"},
        {"Orvik", 290601, {"a", "b"}, "/Orvik:29.6.1(a; b)/"},
        {"Orvik", 290601, {"only"}, "/Orvik:29.6.1(only)/"},
        {"X", 10203, {""}, "/X:1.2.3()/"},
        {"X", 0, {}, "/X:0.0.0/"},
    };
    for (const auto& c : cases) EXPECT_EQ(BuildUserAgent(c.name, c.version, c.comments), c.want);
}

TEST(ClientVersionTest, LicenseText)
{
    const std::string text = LicenseText();
    EXPECT_EQ(text.rfind("The MIT License (MIT)\n\nCopyright (C) 2026 The Halmiret developers\n", 0), 0u);
    // The heading divides the text: the licence stands before it and the library notices after it.
    const size_t heading = text.find("Upstream copyright notices\n");
    ASSERT_NE(heading, std::string::npos);
    EXPECT_LT(text.find("THE SOFTWARE IS PROVIDED \"AS IS\""), heading);
    for (const char* library : {"Qt", "libevent", "LevelDB", "SQLite", "libsecp256k1", "Boost"}) {
        // The leading line break makes the name count only at the start of a line.
        const size_t at = text.find(std::string("\n") + library);
        EXPECT_GT(at, heading) << library;
        // A missing name gives npos, the largest size_t, which would pass the comparison above;
        // this line catches it.
        EXPECT_NE(at, std::string::npos) << library;
    }
    // Every web address is enclosed in angle brackets, which the about box turns into links.
    for (size_t at = text.find("http"); at != std::string::npos; at = text.find("http", at + 1)) {
        // Keeps at - 1 from wrapping around when the text starts with an address.
        ASSERT_GT(at, 0u);
        EXPECT_EQ(text[at - 1], '<') << text.substr(at, 40);
        EXPECT_NE(text.find('>', at), std::string::npos);
    }
    EXPECT_EQ(text.back(), '\n');
}

TEST(ClientVersionTest, LicenseTextCarriesTheWordsOfCopying)
{
    std::ifstream file{HALMIRET_SOURCE_DIR "/COPYING"};
    ASSERT_TRUE(file) << "COPYING not found at the source root";
    std::stringstream copying;
    copying << file.rdbuf();
    const std::string text = LicenseText();
    EXPECT_EQ(Words(text.substr(0, text.find("Upstream copyright notices"))), Words(copying.str()));
}

} // namespace

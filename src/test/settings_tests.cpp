#include <common/settings.h>
#include <test/util/tempdir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

using common::Settings;
using common::SettingsValue;

namespace {

std::vector<SettingsValue> Values(const std::string& json)
{
    SettingsValue array;
    EXPECT_TRUE(array.Parse(json)) << json;
    return array.Values();
}

std::string ListText(const std::vector<SettingsValue>& values)
{
    SettingsValue array(SettingsValue::VARR);
    for (const auto& value : values) array.Append(value);
    return array.Serialize();
}

/** One row of the precedence matrix: each layer is a JSON array of the values it holds (empty
 *  text: the layer has no entry). The single layers (forced, settings file) take one value. */
struct PrecedenceCase {
    const char* what;
    const char* forced;
    const char* cli;
    const char* rw;
    const char* settings;
    const char* net;
    const char* def;
    bool skip_default;
    bool skip_nonpersistent;
    bool chain_query;
    const char* single; // JSON text of ResolveSetting
    const char* list;   // JSON text of ResolveSettingsList (skip_default applied)
};

const PrecedenceCase PRECEDENCE[] = {
    // what                                   forced  cli              rw              settings      net      def            skipD  skipNP chain  single   list
    {"cli: last value wins",                  "",     R"(["1","2"])",  "",             "",           "",      "",            false, false, false, R"("2")", R"(["1","2"])"},
    {"config: first value wins",              "",     "",              "",             "",           "",      R"(["1","2"])", false, false, false, R"("1")", R"(["1","2"])"},
    {"config, chain query: last wins",        "",     "",              "",             "",           "",      R"(["1","2"])", false, false, true,  R"("2")", R"(["1","2"])"},
    {"cli negation beats config",             "",     "[false]",       "",             "",           "",      R"(["1"])",    false, false, false, "false",   "[]"},
    {"cli values after negation",             "",     R"([false,"3"])", "",            "",           "",      R"(["1"])",    false, false, false, R"("3")", R"(["3","1"])"},
    {"connect=a -noconnect -connect=b, c",    "",     R"(["a",false,"b"])", "",        "",           "",      R"(["c"])",    false, false, false, R"("b")", R"(["b","c"])"},
    {"skipped default section",               "",     "",              "",             "",           "",      R"(["1"])",    true,  false, false, "null",    "[]"},
    {"default negation applies when skipped", "",     "",              "",             "",           "",      "[false]",     true,  false, false, "false",   "[]"},
    {"chain query ignores cli negation",      "",     "[false]",       "",             "",           "",      R"(["1"])",    false, false, true,  R"("1")", "[]"},
    {"nonpersistent layers skipped",          R"(["f"])", R"(["c"])",  "",             R"(["s"])",   "",      "",            false, true,  false, R"("s")", R"(["f"])"},
    {"forced beats everything",               R"(["f"])", R"(["c"])",  R"(["r"])",     R"(["s"])",   R"(["n"])", R"(["d"])", false, false, false, R"("f")", R"(["f","r","n","d"])"},
    {"rw config beats settings file",         "",     "",              R"(["r1","r2"])", R"(["s"])", "",      "",            false, false, false, R"("r1")", R"(["r1","r2","s"])"},
    {"settings file beats sections",          "",     "",              "",             R"(["s"])",   R"(["n"])", R"(["d"])", false, false, false, R"("s")", R"(["s","n","d"])"},
    {"network section beats default",         "",     "",              "",             "",           R"(["n"])", R"(["d"])", false, false, false, R"("n")", R"(["n","d"])"},
    {"network negation empties the list",     "",     "",              "",             "",           "[false]", R"(["d"])",  false, false, false, "false",   "[]"},
    {"settings array adds its elements",      "",     "",              "",             R"([["a","b"]])", "",  "",            false, false, false, R"(["a","b"])", R"(["a","b"])"},
    {"default values after a negation",       "",     "",              "",             "",           "",      R"([false,"2"])", false, false, false, R"("2")", R"(["2"])"},
    {"nothing anywhere",                      "",     "",              "",             "",           "",      "",            false, false, false, "null",    "[]"},
};

Settings BuildSettings(const PrecedenceCase& c)
{
    Settings s;
    if (*c.forced) s.forced_settings["foo"] = Values(c.forced).at(0);
    if (*c.cli) s.command_line_settings["foo"] = Values(c.cli);
    if (*c.rw) s.rw_config_settings["foo"] = Values(c.rw);
    if (*c.settings) s.rw_settings["foo"] = Values(c.settings).at(0);
    if (*c.net) s.config_file_settings["test"]["foo"] = Values(c.net);
    if (*c.def) s.config_file_settings[""]["foo"] = Values(c.def);
    // Noise under other names and sections must never leak into the answer.
    s.command_line_settings["other"] = Values(R"(["x"])");
    s.config_file_settings["regtest"]["foo"] = Values(R"(["wrong section"])");
    return s;
}

} // namespace

TEST(SettingsMerge, PrecedenceMatrix)
{
    for (const PrecedenceCase& c : PRECEDENCE) {
        SCOPED_TRACE(c.what);
        const Settings s = BuildSettings(c);
        EXPECT_EQ(common::ResolveSetting(s, "test", "foo", c.skip_default, c.skip_nonpersistent, c.chain_query).Serialize(), c.single);
        EXPECT_EQ(ListText(common::ResolveSettingsList(s, "test", "foo", c.skip_default)), c.list);
    }
}

TEST(SettingsMerge, NetworkSectionOnlyWhenSelected)
{
    Settings s;
    s.config_file_settings["test"]["foo"] = Values(R"(["n"])");
    EXPECT_TRUE(common::ResolveSetting(s, "", "foo", false, false, false).IsNull());
    EXPECT_EQ(common::ResolveSetting(s, "test", "foo", false, false, false).Serialize(), R"("n")");
    EXPECT_TRUE(common::ResolveSettingsList(s, "", "foo", false).empty());
}

TEST(SettingsMerge, DefaultSectionOnly)
{
    Settings s;
    s.config_file_settings[""]["foo"] = Values(R"(["1"])");
    EXPECT_TRUE(common::IsDefaultSectionOnly(s, "test", "foo"));
    s.config_file_settings["test"]["foo"] = Values(R"(["2"])");
    EXPECT_FALSE(common::IsDefaultSectionOnly(s, "test", "foo"));
    EXPECT_TRUE(common::IsDefaultSectionOnly(s, "", "foo")); // the section is only consulted when named
    s.config_file_settings["test"].erase("foo");
    s.command_line_settings["foo"] = Values("[false]"); // a negation elsewhere is no value elsewhere
    EXPECT_TRUE(common::IsDefaultSectionOnly(s, "test", "foo"));
    s.config_file_settings[""]["foo"] = Values("[false]");
    EXPECT_FALSE(common::IsDefaultSectionOnly(s, "test", "foo"));
}

TEST(SettingsMerge, SpanNegations)
{
    const auto values = Values(R"(["a",false,"b","c"])");
    const common::SettingsSpan span{values};
    EXPECT_EQ(span.negated(), 2u);
    EXPECT_FALSE(span.last_negated());
    EXPECT_FALSE(span.empty());
    EXPECT_EQ(span.begin()->AsString(), "b");
}

namespace {
constexpr char WARNING_TEXT[] = "This file is automatically generated and updated by Halmiret. Please do not edit this "
                                "file while the node is running, as any changes might be ignored or overwritten.";
} // namespace

TEST(SettingsFile, ReadErrors)
{
    test::TempDir dir;
    const fs::path path = dir / "settings.json";
    const std::string p = fs::PathToString(path);
    struct Case {
        const char* content; // nullptr: no file
        bool ok;
        std::string error;
        size_t entries;
    };
    const Case cases[] = {
        {nullptr, true, "", 0},
        {R"({"_warning_": "x"})", true, "", 0},
        {R"({"a": 1, "b": [1, "x"]})", true, "", 2},
        {"[]", false, "Found non-object value [] in settings file " + p, 0},
        {R"({"a": 1, "a": 2})", false, "Found duplicate key a in settings file " + p, 0},
        {"{\"a\": 1", false,
         "Settings file " + p + " does not contain valid JSON. This may be caused by a crash, power loss, full disk, "
         "or storage error, and can be fixed by removing the file, which will reset settings to default values.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(missing)");
        fs::remove(path);
        if (c.content) test::WriteTextFile(path, c.content);
        std::map<std::string, SettingsValue> values{{"stale", SettingsValue{"x"}}};
        std::vector<std::string> errors{"stale"};
        EXPECT_EQ(common::ReadSettingsJson(path, values, errors), c.ok);
        EXPECT_EQ(values.size(), c.entries);
        if (c.ok) {
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_THAT(errors, ::testing::ElementsAre(c.error));
        }
    }
}

TEST(SettingsFile, NonRegularFilesAreRefusedWithoutBlocking)
{
    test::TempDir dir;
    const fs::path fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::map<std::string, SettingsValue> values;
    std::vector<std::string> errors;
    // Opening a FIFO for reading would wait for a writer forever.
    EXPECT_FALSE(common::ReadSettingsJson(fifo, values, errors));
    EXPECT_THAT(errors, ::testing::ElementsAre(fs::PathToString(fifo) + ". Please check permissions."));
    EXPECT_FALSE(common::ReadSettingsJson(dir.path(), values, errors));
    EXPECT_THAT(errors, ::testing::ElementsAre(fs::PathToString(dir.path()) + ". Please check permissions."));
}

TEST(SettingsFile, WriteLayoutAndRoundTrip)
{
    test::TempDir dir;
    const fs::path path = dir / "settings.json";
    std::vector<std::string> errors;
    ASSERT_TRUE(common::WriteSettingsJson(path, {}, errors));
    EXPECT_EQ(test::ReadTextFile(path), std::string{"{\n    \"_warning_\": \""} + WARNING_TEXT + "\"\n}\n");

    const std::map<std::string, SettingsValue> values{{"b", SettingsValue{1}}, {"a", SettingsValue{"x"}}};
    ASSERT_TRUE(common::WriteSettingsJson(path, values, errors));
    EXPECT_EQ(test::ReadTextFile(path),
              std::string{"{\n    \"_warning_\": \""} + WARNING_TEXT + "\",\n    \"a\": \"x\",\n    \"b\": 1\n}\n");
    std::map<std::string, SettingsValue> read;
    ASSERT_TRUE(common::ReadSettingsJson(path, read, errors));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read.at("a").AsString(), "x");
    EXPECT_EQ(read.at("b").getInt<int>(), 1);

    EXPECT_FALSE(common::WriteSettingsJson(dir / "missing" / "settings.json", values, errors));
    EXPECT_THAT(errors, ::testing::Contains(::testing::HasSubstr("Error: Unable to open settings file")));
}

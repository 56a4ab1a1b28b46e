/*
 * Runs tables of inputs through the formatter and the parser of file permissions; the two tests
 * share only the helper that turns plain octal literals into the permission type.
 */
#include <util/fileperms.h>

#include <gtest/gtest.h>

#include <optional>

namespace {

using std::filesystem::perms;

perms P(unsigned bits) { return static_cast<perms>(bits); }

TEST(FilePermissionsTest, Format)
{
    struct Case {
        unsigned bits;
        std::string_view text;
    };
    // The special bits show in the execute columns: lower case when that execute bit is also set,
    // upper case when not, so 04755 gives rws for the owner and 04644 gives rwS.
    const Case cases[] = {
        {0, "---------"}, {0644, "rw-r--r--"}, {0755, "rwxr-xr-x"}, {0777, "rwxrwxrwx"}, {0421, "r---w---x"},
        {04755, "rwsr-xr-x"}, {04644, "rwSr--r--"}, {02750, "rwxr-s---"}, {02640, "rw-r-S---"},
        {01777, "rwxrwxrwt"}, {01776, "rwxrwxrwT"}, {07777, "rwsrwsrwt"}, {07000, "--S--S--T"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatFilePermissions(P(c.bits)), c.text) << std::oct << c.bits;
    }
}

TEST(FilePermissionsTest, Parse)
{
    struct Case {
        std::string_view text;
        std::optional<unsigned> bits;
    };
    const Case cases[] = {
        {"owner", 0600}, {"group", 0640}, {"all", 0644}, {"644", 0644}, {"0600", 0600}, {"000", 0},
        {"4755", 04755}, {"7777", 07777},
        {"", {}}, {"64", {}}, {"06444", {}}, {"648", {}}, {"Owner", {}}, {"owner ", {}}, {" 644", {}},
        {"-644", {}}, {"+644", {}}, {"0o644", {}}, {"rw-r--r--", {}},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseFilePermissions(c.text);
        // ASSERT ends the test on a mismatch, so the dereference of c.bits below cannot meet an
        // absent value.
        ASSERT_EQ(parsed.has_value(), c.bits.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(*parsed, P(*c.bits)) << c.text;
        }
    }
}

} // namespace

// Ban entries and the ban map in their JSON form: member order, round trip, and the entries a
// reader skips or refuses.

#include <banentry.h>

#include <netbase.h>
#include <test/util/child_log.h>
#include <test/util/tempdir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::HasSubstr;

// A parse failure is recorded but does not stop the caller, which then gets whatever `v` holds.
UniValue Json(const std::string& text)
{
    UniValue v;
    EXPECT_TRUE(v.Parse(text)) << text;
    return v;
}

const std::string ONION_NAME{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};

} // namespace

TEST(BanEntry, JsonFormAndRoundTrip)
{
    EXPECT_EQ(CBanEntry{}.version, 1);
    EXPECT_EQ(CBanEntry{}.ban_created, 0);
    EXPECT_EQ(CBanEntry{}.banned_until, 0);

    banmap_t bans;
    CBanEntry single{1700000000};
    single.banned_until = 1700086400;
    bans[LookupSubNet("1.2.3.4")] = single;
    CBanEntry range{1700000001};
    // The largest signed 64-bit value. It has to stay an integer all the way, since a double would
    // round it to 9223372036854775808.
    range.banned_until = 9223372036854775807;
    bans[LookupSubNet("2001:db8::/32")] = range;
    bans[LookupSubNet(ONION_NAME)] = CBanEntry{5};

    // The bare IPv4 address comes out as /32, while the onion name has no prefix length. The
    // address member follows the three that ToJson writes on its own.
    const UniValue json = BanMapToJson(bans);
    EXPECT_EQ(json.Serialize(),
              "[{\"version\":1,\"ban_created\":1700000000,\"banned_until\":1700086400,\"address\":\"1.2.3.4/32\"},"
              "{\"version\":1,\"ban_created\":1700000001,\"banned_until\":9223372036854775807,\"address\":\"2001:db8::/32\"},"
              "{\"version\":1,\"ban_created\":5,\"banned_until\":0,\"address\":\"" + ONION_NAME + "\"}]");
    EXPECT_EQ(single.ToJson().Serialize(), "{\"version\":1,\"ban_created\":1700000000,\"banned_until\":1700086400}");

    banmap_t back;
    // Goes through text rather than handing `json` over, so that parsing the numbers back is
    // tested as well.
    BanMapFromJson(Json(json.Serialize()), back);
    EXPECT_EQ(back, bans);
}

TEST(BanEntry, ReaderSkipsUnusableEntriesAndRefusesMalformedOnes)
{
    test::TempDir dir;
    // Runs in a child so that the lines logged by the reader can be checked afterwards; the
    // lambda's result comes back as child.success.
    const test::ChildOutcome child = test::RunInChild(dir.path(), [] {
        banmap_t bans;
        // The first three elements are dropped one by one, for version 2, a prefix length above 32
        // and a name that is no address, without ending the load.
        BanMapFromJson(Json(R"([
            {"version":2,"ban_created":1,"banned_until":2,"address":"1.1.1.1"},
            {"version":1,"ban_created":1,"banned_until":2,"address":"1.2.3.4/33"},
            {"version":1,"ban_created":1,"banned_until":2,"address":"not an address"},
            {"version":1,"ban_created":10,"banned_until":20,"address":"1.2.3.0/24"},
            {"version":1,"ban_created":30,"banned_until":40,"address":"1.2.3.0/255.255.255.0"}
        ])"), bans);
        // Both spellings name one subnet: the later element wins.
        return bans.size() == 1 && bans.begin()->first.ToString() == "1.2.3.0/24" &&
               bans.begin()->second.ban_created == 30 && bans.begin()->second.banned_until == 40;
    });
    EXPECT_TRUE(child.success) << child.log;
    EXPECT_THAT(child.log, HasSubstr("Dropping entry with unknown version (2) from ban list\n"));
    EXPECT_THAT(child.log, HasSubstr("Dropping entry with unparseable address or subnet (1.2.3.4/33) from ban list\n"));
    EXPECT_THAT(child.log, HasSubstr("Dropping entry with unparseable address or subnet (not an address) from ban list\n"));

    // A missing or mistyped member ends the load with the JSON error; what came before stays.
    banmap_t bans;
    // The first element is stored before the second is refused, so a caller that catches the error
    // is left with a partly filled map.
    EXPECT_THROW(BanMapFromJson(Json(R"([
        {"version":1,"ban_created":1,"banned_until":2,"address":"5.5.5.5"},
        {"version":1,"ban_created":1,"address":"6.6.6.6"}
    ])"), bans), std::runtime_error);
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans.begin()->first.ToString(), "5.5.5.5/32");
    // From here four lists each spoil one member: a version given as text, a fractional time, a
    // numeric address, and a time above 9223372036854775807.
    EXPECT_THROW(BanMapFromJson(Json(R"([{"version":"1","ban_created":1,"banned_until":2,"address":"7.7.7.7"}])"), bans),
                 std::runtime_error);
    EXPECT_THROW(BanMapFromJson(Json(R"([{"version":1,"ban_created":1.5,"banned_until":2,"address":"7.7.7.7"}])"), bans),
                 std::runtime_error);
    EXPECT_THROW(BanMapFromJson(Json(R"([{"version":1,"ban_created":1,"banned_until":2,"address":7}])"), bans),
                 std::runtime_error);
    EXPECT_THROW(BanMapFromJson(Json(R"([{"version":1,"ban_created":1,"banned_until":99999999999999999999,"address":"7.7.7.7"}])"), bans),
                 std::runtime_error);
    // Caught by hand because the message is compared too, not just the type.
    try {
        BanMapFromJson(Json("\"not a list\""), bans);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON value is not an object or array as expected");
    }
    EXPECT_EQ(bans.size(), 1u);

    // Loading adds to what the map holds.
    BanMapFromJson(Json(R"([{"version":1,"ban_created":1,"banned_until":2,"address":"8.8.8.8"}])"), bans);
    EXPECT_EQ(bans.size(), 2u);
}

/*
 * Drives the address book with a fixed clock and a fixed bucket key, so that placement, ageing and
 * eviction can be checked against exact numbers. An address enters the new table through Add and
 * moves to the tried table through Good; when its tried slot is taken, the pair waits as a
 * collision until ResolveCollisions decides. The later tests send a filled book through peers.dat
 * and anchors.dat and patch single bytes at known offsets. The mock clock and the chain parameters
 * are shared by the whole process, so the fixture sets them before each test.
 */
#include <addrdb.h>
#include <addrman.h>
#include <addrman_impl.h>

#include <common/args.h>
#include <crypto/hash.h>
#include <crypto/sha256.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <netgroup.h>
#include <test/util/child_log.h>
#include <test/util/data_file.h>
#include <test/util/tempdir.h>
#include <util/check.h>
#include <util/random.h>
#include <util/streams.h>
#include <util/strencodings.h>
#include <util/endian.h>
#include <util/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <thread>

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Changes the book's state directly, under the book's own mutex, to produce a condition that the
// ordinary operations in these tests do not.
class AddrManTestAccess
{
public:
    static void ClearKey(AddrManImpl& impl)
    {
        LOCK(impl.m_mutex);
        impl.m_bucket_key = uint256{};
    }
};

namespace {

// The mock clock is set from T0 and the entries are stamped with NOW0. Both must stay the same
// instant, or the age limits tested below shift.
constexpr int64_t T0{1'700'000'000};
const NodeSeconds NOW0{std::chrono::seconds{T0}};

// Must equal the key that a book uses in deterministic mode: the tests compute buckets with this
// key and then expect the book to place entries in the same ones.
uint256 DeterministicKey()
{
    uint256 key;
    key.data()[0] = 1;
    return key;
}

// Parses literals with name lookup switched off, so no test depends on a resolver. A typing
// mistake in an address throws here and does not travel on as an invalid address.
CNetAddr Addr(const std::string& text)
{
    const std::optional<CNetAddr> addr = LookupHostAddress(text, /*allow_lookup=*/false);
    if (!addr) throw std::runtime_error("bad test address " + text);
    return *addr;
}
CService Service(const std::string& text, uint16_t port) { return CService{Addr(text), port}; }
CAddress Address(const std::string& text, uint16_t port, NodeSeconds time = NOW0, ServiceFlags services = NODE_NETWORK)
{
    return CAddress{Service(text, port), services, time};
}
CNetAddr Ipv4(uint32_t value)
{
    in_addr a;
    a.s_addr = htonl(value);
    return CNetAddr{a};
}

class AddrManTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChooseChainParams(ChainType::REGTEST);
        SHA256AutoDetect();
        SetMockTimeSeconds(T0);
    }
    // Mock time 0 hands the clock back to the system, so tests that run later are not left at T0.
    void TearDown() override { SetMockTimeSeconds(0); }

    // Each call replaces the book, so a reference from an earlier call is dangling afterwards.
    // Ratio 1 runs the full consistency check around each operation; the tests with large loops
    // pass 0, because one check reads (1024 + 256) buckets of 64 slots, 81,920 in all.
    AddrManImpl& Book(int32_t ratio = 1)
    {
        m_book = std::make_unique<AddrManImpl>(m_groups, /*deterministic=*/true, ratio);
        return *m_book;
    }

    // Declared before m_book so that it is destroyed after it. It is built without an AS map, so
    // IPv4 addresses are grouped by /16.
    const NetGroupManager m_groups{{}};
    std::unique_ptr<AddrManImpl> m_book;
};

// ---- Placement ----------------------------------------------------------------------------------

TEST_F(AddrManTest, PlacementMatchesTheIndependentModel)
{
    const UniValue rows = ReadTestDataJson("addrman_buckets.json");
    // Keeps an empty or truncated data file from passing as a test with no rows.
    ASSERT_GE(rows.size(), 10u);
    for (const UniValue& row : rows.Values()) {
        const std::string text = row["address"].AsString();
        const uint16_t port = row["port"].getInt<uint16_t>();
        const CNetAddr source = Addr(row["source"].AsString());
        SCOPED_TRACE(text + " port " + std::to_string(port) + " from " + row["source"].AsString());

        const AddrInfo info{Address(text, port), source};
        EXPECT_EQ(info.NewBucket(DeterministicKey(), m_groups), row["new_bucket"].getInt<int>());
        // The slot is computed from the expected bucket and not from the bucket just calculated,
        // so a wrong bucket does not also show up as a wrong slot.
        EXPECT_EQ(info.SlotInBucket(DeterministicKey(), true, row["new_bucket"].getInt<int>()), row["new_slot"].getInt<int>());
        EXPECT_EQ(info.TriedBucket(DeterministicKey(), m_groups), row["tried_bucket"].getInt<int>());
        EXPECT_EQ(info.SlotInBucket(DeterministicKey(), false, row["tried_bucket"].getInt<int>()), row["tried_slot"].getInt<int>());

        // The book puts the entry exactly there.
        AddrManImpl& book = Book();
        // The book is new for each row, so nothing can occupy the slot. The 1 in the expected
        // position is the slot count, first in the new table and then, after Good, in the tried
        // table.
        ASSERT_TRUE(book.Add({Address(text, port)}, source, 0s));
        EXPECT_EQ(book.FindEntryPosition(Service(text, port)),
                  (AddressPosition{false, 1, row["new_bucket"].getInt<int>(), row["new_slot"].getInt<int>()}));
        ASSERT_TRUE(book.Good(Service(text, port), NOW0));
        EXPECT_EQ(book.FindEntryPosition(Service(text, port)),
                  (AddressPosition{true, 1, row["tried_bucket"].getInt<int>(), row["tried_slot"].getInt<int>()}));
    }
}

TEST_F(AddrManTest, OneGroupReachesFewBuckets)
{
    AddrManImpl& book = Book(/*ratio=*/0);
    // Sources from one /16 announcing addresses from many groups: at most 64 new buckets.
    for (uint32_t i = 0; i < 4000; ++i) {
        const CNetAddr source = Ipv4(0x65010000 + (i % 250)); // 101.1.0.x
        // Each step adds at least 0x10000, so no two addresses share a /16 and the limit of 64 can
        // come only from the shared group of the sources.
        const CAddress addr{CService{Ipv4(0x20000000u + i * 0x00010101u), 8333}, NODE_NETWORK, NOW0};
        book.Add({addr}, source, 0s);
    }
    std::set<int> new_buckets;
    for (const auto& [info, pos] : book.GetEntries(false)) new_buckets.insert(pos.bucket);
    // The lower bound matters as well: without it, a placement that put everything into one bucket
    // would pass.
    EXPECT_GT(new_buckets.size(), 32u);
    EXPECT_LE(new_buckets.size(), 64u);

    // Addresses of one /16 (any port): at most 8 tried buckets.
    AddrManImpl& tried_book = Book(/*ratio=*/0);
    std::set<int> tried_buckets;
    for (uint32_t i = 0; i < 600; ++i) {
        const CAddress addr{CService{Ipv4(0x66020000 + i), static_cast<uint16_t>(1000 + i)}, NODE_NETWORK, NOW0};
        tried_book.Add({addr}, Ipv4(0x67000000 + (i << 8)), 0s);
        tried_book.Good(addr, NOW0);
    }
    for (const auto& [info, pos] : tried_book.GetEntries(true)) tried_buckets.insert(pos.bucket);
    EXPECT_GT(tried_buckets.size(), 1u);
    EXPECT_LE(tried_buckets.size(), 8u);
    EXPECT_EQ(tried_book.CheckConsistency(), 0);
}

// ---- Entry quality -----------------------------------------------------------------------------

TEST_F(AddrManTest, UsabilityAndSelectionChanceEdges)
{
    const NodeSeconds now = NOW0;
    // Ages count back from now, so a negative seen_age is a time in the future: -601s means seen
    // 601 seconds ahead. Without a success age the last success stays at the epoch, which stands
    // for never.
    const auto entry = [&](std::chrono::seconds seen_age, std::chrono::seconds try_age, int failures,
                           std::optional<std::chrono::seconds> success_age) {
        AddrInfo info{Address("1.2.3.4", 1, now - seen_age), Addr("5.6.7.8")};
        info.nLastTry = now - try_age;
        info.nFailedAttempts = failures;
        info.nLastSuccess = success_age ? now - *success_age : NodeSeconds{};
        return info;
    };
    const auto never = std::nullopt;
    // Rows come in pairs around each limit. Failures after an earlier success need both
    // conditions: ten failures with a success exactly 604,800 s ago are still usable, and so are
    // nine failures with 604,801 s, but ten with 604,801 s are not.
    const struct {
        AddrInfo info;
        bool unusable;
    } cases[] = {
        {entry(-601s, 60s, 0, 1s), false},              // tried 60 s ago shields everything
        {entry(-600s, 1000s, 0, 1s), false},            // exactly at the future tolerance
        {entry(-601s, 1000s, 0, 1s), true},
        {entry(2'592'000s, 1000s, 0, 1s), false},       // exactly 30 days old
        {entry(2'592'001s, 1000s, 0, 1s), true},
        {entry(1s, 1000s, 2, never), false},            // never succeeded, 2 failures
        {entry(1s, 1000s, 3, never), true},
        {entry(1s, 1000s, 10, 604'800s), false},        // last success exactly a week ago
        {entry(1s, 1000s, 10, 604'801s), true},
        {entry(1s, 1000s, 9, 604'801s), false},
        {entry(2'592'001s, 61s, 0, 1s), true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].info.IsUnusable(now), cases[i].unusable) << i;

    // A try less than ten minutes ago cuts the chance to 0.01. Each failure multiplies it by 0.66,
    // up to eight of them, so the chance from failures stops falling at about 0.036 and an entry
    // that fails a lot can still be drawn.
    EXPECT_DOUBLE_EQ(entry(1s, 599s, 0, 1s).SelectionChance(now), 0.01);
    EXPECT_DOUBLE_EQ(entry(1s, 600s, 0, 1s).SelectionChance(now), 1.0);
    EXPECT_DOUBLE_EQ(entry(1s, 600s, 8, 1s).SelectionChance(now), std::pow(0.66, 8));
    EXPECT_DOUBLE_EQ(entry(1s, 600s, 20, 1s).SelectionChance(now), std::pow(0.66, 8));
}

// ---- Adding and promoting ----------------------------------------------------------------------

TEST_F(AddrManTest, AddingAppliesPenaltiesAndMergesWhatIsKnown)
{
    AddrManImpl& book = Book();
    EXPECT_FALSE(book.Add({Address("10.1.1.1", 1)}, Addr("5.6.7.8"), 0s)); // unroutable
    EXPECT_FALSE(book.Add({Address("127.0.0.1", 1)}, Addr("5.6.7.8"), 0s));
    EXPECT_EQ(book.Size(std::nullopt, std::nullopt), 0u);

    // A source announcing itself (any port) gets no penalty.
    ASSERT_TRUE(book.Add({Address("1.2.3.4", 8333)}, Addr("1.2.3.4"), 3600s));
    // A time below the penalty is stored as 0.
    ASSERT_TRUE(book.Add({Address("2.2.2.2", 1, NodeSeconds{100s})}, Addr("5.6.7.8"), 3600s));
    ASSERT_TRUE(book.Add({Address("3.3.3.3", 1, NOW0)}, Addr("5.6.7.8"), 7200s));
    const auto time_of = [&](const CService& s) {
        for (const auto& [info, pos] : book.GetEntries(false)) {
            if (CService{info} == s) return info.m_time;
        }
        return NodeSeconds{-1s};
    };
    EXPECT_EQ(time_of(Service("1.2.3.4", 8333)), NOW0);
    EXPECT_EQ(time_of(Service("2.2.2.2", 1)), NodeSeconds{});
    EXPECT_EQ(time_of(Service("3.3.3.3", 1)), NOW0 - 7200s);

    // Re-announced 30 minutes newer while online: the time stays (1-hour interval), services merge.
    ASSERT_TRUE(book.Add({Address("4.4.4.4", 1, NOW0 - 3600s, NODE_NETWORK)}, Addr("5.6.7.8"), 0s));
    // The new time is 1800 s later than the stored one, half of the interval, so the time is kept
    // although the service bits are still taken in.
    book.Add({Address("4.4.4.4", 1, NOW0 - 1800s, NODE_WITNESS)}, Addr("5.6.7.8"), 0s);
    EXPECT_EQ(time_of(Service("4.4.4.4", 1)), NOW0 - 3600s);
    for (const auto& [info, pos] : book.GetEntries(false)) {
        if (CService{info} == Service("4.4.4.4", 1)) {
            EXPECT_EQ(info.m_services, NODE_NETWORK | NODE_WITNESS);
        }
    }

    // Entries differing only in port are distinct.
    ASSERT_TRUE(book.Add({Address("1.2.3.4", 8334)}, Addr("1.2.3.4"), 0s));
    EXPECT_EQ(book.Size(NET_IPV4, std::nullopt), 5u);

    // A tried entry gains no new references but still merges services.
    ASSERT_TRUE(book.Good(Service("1.2.3.4", 8333), NOW0));
    // False means that nothing was added to the new table, not that nothing changed: the next
    // checks find the new service bit on the tried entry.
    EXPECT_FALSE(book.Add({Address("1.2.3.4", 8333, NOW0 + 5s, NODE_BLOOM)}, Addr("9.9.9.9"), 0s));
    const auto tried = book.GetEntries(true);
    ASSERT_EQ(tried.size(), 1u);
    EXPECT_TRUE(tried[0].first.m_services & NODE_BLOOM);
    EXPECT_EQ(book.Size(std::nullopt, /*in_new=*/false), 1u);

    // Good of an unknown address still counts as a success of the book; Connected refreshes
    // the time only past 20 minutes; SetServices replaces.
    EXPECT_FALSE(book.Good(Service("8.8.8.8", 1), NOW0));
    // The stored time is NOW0 - 7200s after the penalty, so this is exactly 1200 s later and is
    // ignored; one second more is accepted below.
    book.Connected(Service("3.3.3.3", 1), NOW0 - 7200s + 1200s);
    EXPECT_EQ(time_of(Service("3.3.3.3", 1)), NOW0 - 7200s);
    book.Connected(Service("3.3.3.3", 1), NOW0 - 7200s + 1201s);
    EXPECT_EQ(time_of(Service("3.3.3.3", 1)), NOW0 - 7200s + 1201s);
    // Unlike Add, which merges, this drops the NODE_NETWORK and NODE_WITNESS bits gathered above.
    book.SetServices(Service("4.4.4.4", 1), NODE_BLOOM);
    for (const auto& [info, pos] : book.GetEntries(false)) {
        if (CService{info} == Service("4.4.4.4", 1)) {
            EXPECT_EQ(info.m_services, NODE_BLOOM);
        }
    }
}

TEST_F(AddrManTest, ReferencesGrowToEightAndAreListedPerSlot)
{
    AddrManImpl& book = Book();
    const CService target = Service("1.2.3.4", 8333);
    // Announcements from many source groups, each newer than the last.
    for (int i = 0; i < 4000; ++i) {
        book.Add({Address("1.2.3.4", 8333, NOW0 + std::chrono::seconds{i + 1})}, Ipv4(0x30000000 + (i << 16)), 0s);
    }
    const std::optional<AddressPosition> pos = book.FindEntryPosition(target);
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->slot_count, MAX_NEW_REFERENCES);
    const auto entries = book.GetEntries(false);
    // GetEntries gives one row for each occupied slot, so a single address yields eight rows, each
    // carrying the total of 8, while Size counts it once.
    EXPECT_EQ(entries.size(), 8u);
    for (const auto& [info, p] : entries) EXPECT_EQ(p.slot_count, 8);
    EXPECT_EQ(book.Size(std::nullopt, std::nullopt), 1u);

    // Promotion takes it out of all eight.
    ASSERT_TRUE(book.Good(target, NOW0));
    EXPECT_TRUE(book.GetEntries(false).empty());
    EXPECT_EQ(book.GetEntries(true).size(), 1u);
}

TEST_F(AddrManTest, FailuresCountOncePerSuccessOfTheBook)
{
    AddrManImpl& book = Book();
    ASSERT_TRUE(book.Add({Address("1.2.3.4", 1), Address("2.3.4.5", 1)}, Addr("5.6.7.8"), 0s));
    // Sums both entries because the order of GetEntries follows the slots and not the order of
    // adding.
    const auto failures = [&] {
        return book.GetEntries(false).front().first.nFailedAttempts + book.GetEntries(false).back().first.nFailedAttempts;
    };
    // The first attempt counts. The second does not, as the book has had no success since then.
    // Good at +3 s opens the way for one more, and the attempt at +5 s passes false and is not
    // counted, which leaves 2.
    book.Attempt(Service("1.2.3.4", 1), true, NOW0 + 1s);
    book.Attempt(Service("1.2.3.4", 1), true, NOW0 + 2s);
    EXPECT_EQ(failures(), 1);
    book.Good(Service("9.9.9.9", 1), NOW0 + 3s); // any success of the book, even of an unknown address
    book.Attempt(Service("1.2.3.4", 1), true, NOW0 + 4s);
    book.Attempt(Service("1.2.3.4", 1), false, NOW0 + 5s);
    EXPECT_EQ(failures(), 2);
}

// Two routable addresses of one /16 that compete for one tried slot but not for a new slot.
std::pair<CAddress, CAddress> CollidingPair(const NetGroupManager& groups)
{
    const CNetAddr source = Addr("7.7.7.7");
    std::map<std::pair<int, int>, CAddress> seen;
    // One /16 reaches at most 8 tried buckets of 64 slots, 512 places, so by the 513th address two
    // must share one. The longer range leaves room to pass over pairs that also share a new slot.
    for (uint32_t i = 1; i < 10000; ++i) {
        const CAddress addr{CService{Ipv4(0x65650000 + i), 8333}, NODE_NETWORK, NOW0};
        const AddrInfo info{addr, source};
        const int bucket = info.TriedBucket(DeterministicKey(), groups);
        const auto key = std::make_pair(bucket, info.SlotInBucket(DeterministicKey(), false, bucket));
        const auto it = seen.find(key);
        if (it == seen.end()) {
            seen.emplace(key, addr);
            continue;
        }
        const AddrInfo other{it->second, source};
        // Both have the same source and the same address group, hence the same new bucket, so one
        // bucket number serves for both slots.
        const int nb = info.NewBucket(DeterministicKey(), groups);
        if (other.SlotInBucket(DeterministicKey(), true, nb) != info.SlotInBucket(DeterministicKey(), true, nb)) {
            return {it->second, addr};
        }
    }
    throw std::runtime_error("no colliding pair");
}

TEST_F(AddrManTest, CollisionTimelineAtItsEdges)
{
    // The setup lambda names these two again in its capture list because structured bindings
    // cannot be captured by reference in every supported language mode.
    const auto [old_addr, new_addr] = CollidingPair(m_groups);
    const CNetAddr source = Addr("7.7.7.7");

    // Old entry tried at T0, newcomer's Good at T0 finds its slot taken.
    const auto setup = [&, &old_addr = old_addr, &new_addr = new_addr]() -> AddrManImpl& {
        // Earlier cases move the clock forward, so each setup winds it back and starts with a new
        // book.
        SetMockTimeSeconds(T0);
        AddrManImpl& book = Book();
        EXPECT_TRUE(book.Add({old_addr, new_addr}, source, 0s));
        EXPECT_TRUE(book.Good(old_addr, NOW0));
        // The slot belongs to old_addr, so the promotion is refused and the pair is queued.
        // SelectTriedCollision then hands out the old entry, the one whose reachability has to be
        // tested, and not the newcomer.
        EXPECT_FALSE(book.Good(new_addr, NOW0));
        EXPECT_EQ(CService{book.SelectTriedCollision().first}, CService{old_addr});
        return book;
    };
    // Dereferences the position directly, so it may be asked only about addresses that are in the
    // book.
    const auto in_tried = [](AddrManImpl& book, const CService& s) { return book.FindEntryPosition(s)->tried; };

    {
        // A success of the old entry within 4 hours keeps it; the collision is dropped.
        AddrManImpl& book = setup();
        // One second short of four hours after the old entry's success at T0.
        SetMockTimeSeconds(T0 + 14399);
        book.ResolveCollisions();
        EXPECT_TRUE(in_tried(book, old_addr));
        EXPECT_FALSE(book.SelectTriedCollision().first.IsValid());
    }
    for (const auto& [try_age, replaced] : {std::pair{60, false}, std::pair{61, true}, std::pair{14399, true}}) {
        // Old success beyond 4 hours, a failed test attempt `try_age` seconds ago.
        AddrManImpl& book = setup();
        // 20,000 s is past the 14,400 s for which a success protects the old entry, so the outcome
        // now depends on the failed attempt. An attempt 60 s old is too fresh to judge; at 61 s
        // the old entry gives way.
        const int64_t now = T0 + 20000;
        SetMockTimeSeconds(now);
        book.Attempt(old_addr, true, NodeSeconds{std::chrono::seconds{now - try_age}});
        book.ResolveCollisions();
        EXPECT_EQ(in_tried(book, new_addr), replaced) << try_age;
        EXPECT_EQ(in_tried(book, old_addr), !replaced) << try_age;
        EXPECT_EQ(book.SelectTriedCollision().first.IsValid(), !replaced) << try_age;
        // The replaced entry is not lost: it goes back to the new table, so both addresses are
        // still counted.
        EXPECT_EQ(book.Size(std::nullopt, std::nullopt), 2u);
    }
    for (const auto& [good_age, replaced] : {std::pair{2400, false}, std::pair{2401, true}}) {
        // Nothing tried for 4 hours: the newcomer waits 40 minutes from its latest Good.
        AddrManImpl& book = setup();
        const int64_t now = T0 + 20000;
        SetMockTimeSeconds(now);
        // Good is refused again because the slot is still taken, but it renews the newcomer's
        // success time, and the 40 minutes run from there: 2400 s is not enough and 2401 s is.
        EXPECT_FALSE(book.Good(new_addr, NodeSeconds{std::chrono::seconds{now - good_age}}));
        book.ResolveCollisions();
        EXPECT_EQ(in_tried(book, new_addr), replaced) << good_age;
    }
}

// ---- Selecting and sampling --------------------------------------------------------------------

TEST_F(AddrManTest, SelectAndSampleEdges)
{
    AddrManImpl& book = Book();
    EXPECT_FALSE(book.Select(false, {}).first.IsValid());

    ASSERT_TRUE(book.Add({Address("1.2.3.4", 1)}, Addr("5.6.7.8"), 0s));
    ASSERT_TRUE(book.Good(Service("1.2.3.4", 1), NOW0));
    EXPECT_FALSE(book.Select(/*new_only=*/true, {}).first.IsValid());
    // With no entry in the requested networks the call must return an invalid address and not keep
    // on drawing.
    EXPECT_FALSE(book.Select(false, {NET_IPV6, NET_ONION}).first.IsValid());
    EXPECT_EQ(CService{book.Select(false, {NET_IPV4}).first}, Service("1.2.3.4", 1));
    const auto [addr, last_try] = book.Select(false, {});
    // The address was never passed to Attempt; Good records the time of the last try as well.
    EXPECT_EQ(last_try, NOW0);

    // A freshly tried entry (chance 0.01) is still chosen in the end.
    ASSERT_TRUE(book.Add({Address("2001:4860::1", 1)}, Addr("5.6.7.8"), 0s));
    book.Attempt(Service("2001:4860::1", 1), false, NOW0);
    EXPECT_EQ(CService{book.Select(true, {NET_IPV6}).first}, Service("2001:4860::1", 1));

    AddrManImpl& big = Book(/*ratio=*/0);
    for (uint32_t i = 0; i < 1000; ++i) {
        // Each address has its own /16, while 16 sources in a row share one. Some entries lose
        // their slot to another, so the test works with the measured total and only requires more
        // than 900.
        big.Add({CAddress{CService{Ipv4(0x21000000 + i * 0x10001), 1}, NODE_NETWORK, NOW0}}, Ipv4(0x31000000 + (i << 12)), 0s);
    }
    // A 6to4 address is of the IPv4 class.
    ASSERT_TRUE(big.Add({Address("2002:506:708::1", 1)}, Addr("9.9.9.9"), 0s));
    const size_t total = big.Size(std::nullopt, std::nullopt);
    ASSERT_GT(total, 900u);
    EXPECT_EQ(big.GetAddr(0, 0, std::nullopt, true).size(), total);
    // Percentages above 100 act as 100, and 0 means no limit for either argument. With both limits
    // set the smaller result wins: 23 percent of at least 901 entries is over 200, so a maximum of
    // 10 decides below.
    EXPECT_EQ(big.GetAddr(0, 250, std::nullopt, true).size(), total);
    EXPECT_EQ(big.GetAddr(1000, 23, std::nullopt, true).size(), total * 23 / 100);
    EXPECT_EQ(big.GetAddr(10, 23, std::nullopt, true).size(), 10u);
    EXPECT_EQ(big.GetAddr(0, 0, NET_IPV4, true).size(), total);
    EXPECT_EQ(big.GetAddr(0, 0, NET_IPV6, true).size(), 0u);

    // Two full samples hold the same set in different orders.
    const auto a = big.GetAddr(0, 0, std::nullopt, false);
    const auto b = big.GetAddr(0, 0, std::nullopt, false);
    std::set<CService> sa(a.begin(), a.end()), sb(b.begin(), b.end());
    EXPECT_EQ(sa, sb);
    EXPECT_FALSE(std::equal(a.begin(), a.end(), b.begin()));
    EXPECT_EQ(big.CheckConsistency(), 0);

    // The second argument is where counting stops: 0 gives 0 at once and 7 gives 7 although many
    // more match. NODE_NONE asks for no service and so matches all entries here.
    EXPECT_EQ(big.CountUsableWithServices(NODE_NONE, 0), 0u);
    EXPECT_EQ(big.CountUsableWithServices(NODE_NONE, 100000), total);
    EXPECT_EQ(big.CountUsableWithServices(NODE_NETWORK, 7), 7u);
    EXPECT_EQ(big.CountUsableWithServices(NODE_BLOOM, 100000), 0u);
    EXPECT_EQ(big.Size(NET_ONION, std::nullopt), 0u);
}

TEST_F(AddrManTest, ConsistencyCheckFindsAClearedKey)
{
    // Ratio 0 leaves checking to the explicit calls, so the damage is reported as a return value
    // and not by the book's own check.
    AddrManImpl& book = Book(/*ratio=*/0);
    EXPECT_EQ(book.CheckConsistency(), 0);
    // Each index is one past the end: tried buckets are 0 to 255, new buckets 0 to 1023 and slots
    // 0 to 63. Out of range gives -1, the same as no entry.
    EXPECT_EQ(book.IdAtSlot(true, 256, 0), -1);
    EXPECT_EQ(book.IdAtSlot(false, 1024, 0), -1);
    EXPECT_EQ(book.IdAtSlot(false, 0, 64), -1);
    AddrManTestAccess::ClearKey(book);
    EXPECT_EQ(book.CheckConsistency(), -16);
}

// A long random mix of every operation with the full check before and after each one: 100,000
// operations over four books at once (the check reads all 81,920 slots, so one book alone would
// take many seconds). The clock stands still in the middle of the operations' own times.
void RunWorkload(const NetGroupManager& groups, uint64_t seed, int operations, int& consistency)
{
    AddrManImpl book{groups, /*deterministic=*/true, /*consistency_check_ratio=*/1};
    FastRandomContext rng{/*deterministic=*/true};
    // The seed fills all 32 bytes, so each book follows its own sequence and a failure can be
    // repeated from its number.
    rng.Reseed(uint256{std::vector<unsigned char>(32, static_cast<unsigned char>(seed))});
    std::vector<CService> pool;
    for (uint32_t i = 0; i < 22; ++i) {
        // Few groups and sources, so that buckets and slots collide often.
        pool.emplace_back(Ipv4(0x50000000 + ((i % 3) << 16) + i), static_cast<uint16_t>(8333 + (i % 2)));
    }
    // Two IPv6 entries give the network filter in the Select case something to find among the 22
    // IPv4 ones.
    pool.emplace_back(Addr("2001:4860::5"), 1);
    pool.emplace_back(Addr("2a01:4f8::9"), 2);
    int64_t now = T0;
    for (int op = 0; op < operations; ++op) {
        // Steps of 0 to 119 s let the sequence cross the short limits, such as the 60 s after a
        // try, as well as the long ones.
        now += rng.randrange(120);
        const NodeSeconds t{std::chrono::seconds{now}};
        const CService& s = pool[rng.randrange(pool.size())];
        switch (rng.randrange(10)) {
        case 0:
        case 1:
        case 2: {
            const CNetAddr source = Ipv4(0x60000000 + (rng.randrange(4) << 16));
            // Ages reach 40 days, beyond the 30-day limit, so some entries arrive already unusable
            // and can be overwritten.
            const NodeSeconds seen = t - std::chrono::seconds{rng.randrange(40 * 86400)};
            book.Add({CAddress{s, NODE_NETWORK, seen}}, source, std::chrono::seconds{rng.randrange(7200)});
            break;
        }
        case 3: book.Good(s, t); break;
        case 4: book.Attempt(s, rng.randbool(), t); break;
        case 5: book.Connected(s, t); break;
        case 6: book.SetServices(s, static_cast<ServiceFlags>(rng.randbits(4))); break;
        // An empty set asks for any network.
        case 7: book.Select(rng.randbool(), rng.randbool() ? std::unordered_set<Network>{} : std::unordered_set<Network>{NET_IPV6}); break;
        case 8: book.GetAddr(rng.randrange(20), rng.randrange(50), std::nullopt, rng.randbool()); break;
        case 9:
            book.ResolveCollisions();
            book.SelectTriedCollision();
            break;
        }
    }
    consistency = book.CheckConsistency();
}

TEST_F(AddrManTest, RandomWorkloadKeepsTheInvariants)
{
    // A failed internal check then throws and can be reported with its book, where an abort would
    // end the whole test program. It must stay in scope until the threads are joined.
    AssertionsThrowForTesting throw_instead_of_abort;
    // Set before any thread starts, because all four books read this one clock.
    SetMockTimeSeconds(T0 + 25'000 * 60);
    constexpr int BOOKS{4};
    std::array<int, BOOKS> consistency{};
    std::array<std::string, BOOKS> failure;
    std::vector<std::thread> threads;
    for (int b = 0; b < BOOKS; ++b) {
        // b is captured by value since the loop changes it while threads run. Each thread writes
        // only its own element of the two arrays, so they need no lock, and they are read after
        // the join.
        threads.emplace_back([&, b] {
            // An exception that leaves a thread function ends the process, so the text is stored
            // here and checked on the main thread.
            try {
                RunWorkload(m_groups, b + 1, 100'000 / BOOKS, consistency[b]);
            } catch (const std::exception& e) {
                failure[b] = e.what();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int b = 0; b < BOOKS; ++b) {
        EXPECT_EQ(failure[b], "") << b;
        EXPECT_EQ(consistency[b], 0) << b;
    }
}

// ---- Files --------------------------------------------------------------------------------------

class AddrFileTest : public AddrManTest
{
protected:
    void SetUp() override
    {
        // The base setup must come first: it selects the chain whose message start Frame uses.
        AddrManTest::SetUp();
        m_args.ForceSetValue("-datadir", fs::PathToString(m_dir.path()));
    }

    fs::path Peers() const { return m_dir / "peers.dat"; }

    // Returns the whole file, or an empty vector when it cannot be opened, so a missing file shows
    // up as a mismatch in the comparison that follows.
    std::vector<uint8_t> ReadFile(const fs::path& p) const
    {
        std::ifstream f{p, std::ios::binary};
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream f{p, std::ios::binary | std::ios::trunc};
        f.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // A body framed with the magic and a correct checksum.
    std::vector<uint8_t> Frame(const std::vector<uint8_t>& body) const
    {
        std::vector<uint8_t> out(Params().MessageStart().begin(), Params().MessageStart().end());
        out.insert(out.end(), body.begin(), body.end());
        // The sum is taken over the magic and the body together. Tests that patch a body go
        // through here so that the checksum fits and the parser itself has to object.
        const uint256 sum = Hash(out);
        out.insert(out.end(), sum.begin(), sum.end());
        return out;
    }

    // Adds 300 IPv4 addresses from 40 source groups and one onion address, then promotes every
    // third IPv4 address, 100 calls of Good. The result refers to groups, which the caller must
    // keep alive.
    std::unique_ptr<AddrMan> FilledBook(const NetGroupManager& groups)
    {
        auto owned = std::make_unique<AddrMan>(groups, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        AddrMan& book = *owned;
        for (uint32_t i = 0; i < 300; ++i) {
            book.Add({CAddress{CService{Ipv4(0x21000000 + i * 0x10001), 8333}, NODE_NETWORK, NOW0}},
                     Ipv4(0x31000000 + ((i % 40) << 16)), 0s);
        }
        CNetAddr onion;
        // A version 3 onion address does not fit the 16 bytes of the legacy encoding, so a round
        // trip with it also proves that the BIP 155 form is used.
        EXPECT_TRUE(onion.SetSpecialName("aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"));
        book.Add({CAddress{CService{onion, 9050}, NODE_NETWORK, NOW0}}, Addr("5.5.5.5"), 0s);
        for (uint32_t i = 0; i < 300; i += 3) book.Good(CService{Ipv4(0x21000000 + i * 0x10001), 8333}, NOW0);
        return owned;
    }

    util::Result<std::unique_ptr<AddrMan>> Load(const NetGroupManager& groups) { return LoadAddrman(groups, m_args); }

    test::TempDir m_dir;
    ArgsManager m_args;
};

// Lists each occupied slot with its position, the new table first. Two equal layouts therefore
// mean the same addresses in the same buckets and slots, which is stricter than comparing sizes.
std::vector<std::pair<CService, AddressPosition>> Layout(const AddrMan& book)
{
    std::vector<std::pair<CService, AddressPosition>> out;
    for (const bool tried : {false, true}) {
        for (const auto& [info, pos] : book.GetEntries(tried)) out.emplace_back(info, pos);
    }
    return out;
}

TEST_F(AddrFileTest, EmptyBookFileSizeAndRoundTrip)
{
    {
        AddrMan empty{m_groups, true, 0};
        ASSERT_TRUE(WritePeersFile(m_args, empty));
        // 4 bytes of magic, 2 of format and compatibility, 32 of key, three 4-byte numbers, 1024
        // bucket sizes of 4 bytes, then 32 bytes each for the AS map checksum and the file
        // checksum: 4 + 2 + 32 + 12 + 4096 + 64 = 4210.
        EXPECT_EQ(fs::file_size(Peers()), 4210u);
        const std::vector<uint8_t> bytes = ReadFile(Peers());
        // Format 4, then the compatibility byte 0x24, which is 32 plus the lowest format a reader
        // must know, 4.
        EXPECT_EQ(HexStr(std::span{bytes}.subspan(4, 2)), "0424");
        EXPECT_EQ(HexStr(std::span{bytes}.subspan(4 + 2 + 32 + 8, 4)), "00040040"); // 1024 ^ bit 30
    }

    const auto owned = FilledBook(m_groups);
    const AddrMan& book = *owned;
    ASSERT_TRUE(WritePeersFile(m_args, book));
    // Nothing but the file is left in the directory.
    size_t files{0};
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_dir.path())) ++files;
    // The file is written under a temporary name first; a count of 1 shows that it was renamed and
    // not left behind.
    EXPECT_EQ(files, 1u);

    auto loaded = Load(m_groups);
    ASSERT_TRUE(loaded) << loaded.GetError().original;
    EXPECT_EQ(loaded.value()->Size(), book.Size());

    // The same body from memory (message start, body, no checksum).
    DataStream stream;
    // ReadAddrmanFromStream expects the message start ahead of the body, while Serialize writes
    // the body alone.
    stream.write(std::as_bytes(std::span{Params().MessageStart()}));
    book.Serialize(stream);
    AddrMan from_stream{m_groups, true, 0};
    ReadAddrmanFromStream(from_stream, stream);
    EXPECT_EQ(Layout(from_stream), Layout(book));
    EXPECT_EQ(loaded.value()->Size(NET_ONION), 1u);
    EXPECT_EQ(Layout(*loaded.value()), Layout(book));

    // The same file under another AS map: every new entry is re-placed by its own source.
    // A map that assigns no AS to anything (a RETURN cut short) but has a checksum of its own.
    const std::vector<bool> map{false, false, false, false, false, false, false, false};
    const NetGroupManager mapped{std::vector<bool>{map}};
    ASSERT_TRUE(mapped.UsesAsmap());
    // The child hands back a success flag and its log, which is how the message about re-bucketing
    // can be checked.
    const test::ChildOutcome child = test::RunInChild(m_dir.path(), [&] {
        LoggerInstance().EnableCategory(VLLog::ADDRMAN);
        auto rebucketed = Load(mapped);
        if (!rebucketed) return false;
        for (const auto& [info, pos] : rebucketed.value()->GetEntries(false)) {
            if (pos.slot_count != 1) return false;
        }
        // All new entries must survive the move. The total may shrink, because a tried entry can
        // find its slot taken under the other grouping.
        return rebucketed.value()->Size(std::nullopt, true) == book.Size(std::nullopt, true) &&
               rebucketed.value()->Size() <= book.Size();
    });
    EXPECT_TRUE(child.success) << child.log;
    EXPECT_THAT(child.log, HasSubstr("Bucketing method was updated, re-bucketing addrman entries from disk"));
}

// The body of a file holding the given new records, all listed in bucket 0.
std::vector<uint8_t> BodyWithRecords(uint8_t format, uint8_t compat, int32_t n_new, int32_t n_tried,
                                     const std::vector<CAddress>& records, const std::vector<int32_t>& bucket0)
{
    DataStream s;
    s << format << compat << DeterministicKey() << n_new << n_tried << int32_t{1024 ^ (1 << 30)};
    for (const CAddress& addr : records) {
        SerializeDiskAddress(s, addr, NetAddrEncoding::V2);
        SerializeNetAddr(s, Addr("5.6.7.8"), NetAddrEncoding::V2);
        s << int64_t{0} << int32_t{0};
    }
    s << static_cast<int32_t>(bucket0.size());
    // Indexes refer to the records in the order written above and are not checked here, so callers
    // can name records that do not exist or name one several times.
    for (const int32_t index : bucket0) s << index;
    // The header announces 1024 buckets, so a size must follow for each of them, even if it is 0.
    for (int b = 1; b < 1024; ++b) s << int32_t{0};
    s << uint256{};
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    return {p, p + s.size()};
}

TEST_F(AddrFileTest, CorruptAndForeignFilesAtStartUp)
{
    const auto owned = FilledBook(m_groups);
    const AddrMan& book = *owned;
    ASSERT_TRUE(WritePeersFile(m_args, book));
    const std::vector<uint8_t> good = ReadFile(Peers());
    // Cuts off the 4 bytes of magic and the 32 of checksum, which Frame puts back. Offsets into
    // body are therefore 4 lower than offsets into the file.
    const std::vector<uint8_t> body(good.begin() + 4, good.end() - 32);

    std::vector<uint8_t> wrong_magic = good;
    wrong_magic[0] ^= 0x01;
    // A bit of the bucket key: the body still parses, only the checksum tells.
    std::vector<uint8_t> flipped = good;
    flipped[4 + 2 + 5] ^= 0x10;
    // Removes the 32-byte checksum and the last 8 bytes of the body, so reading runs out of data
    // before any checksum can be compared.
    std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() - 40);
    std::vector<uint8_t> compat31 = body;
    compat31[1] = 31;
    std::vector<uint8_t> new65537 = body;
    // Offset 34 follows format, compatibility and the 32-byte key, which makes it nNew. The limit
    // is 1024 * 64 = 65,536 slots, and 65,537 is the first count above it.
    WriteLE32(new65537.data() + 34, 65537);
    std::vector<uint8_t> new_minus1 = body;
    // Read as a signed number this is -1, which an upper limit alone would let through.
    WriteLE32(new_minus1.data() + 34, 0xFFFFFFFF);

    const struct {
        std::vector<uint8_t> file;
        std::string error;
    } cases[] = {
        {wrong_magic, "Invalid network magic number"},
        {flipped, "Checksum mismatch, data corrupted"},
        {truncated, "AutoFile::read: end of file"},
        {Frame(compat31), "Corrupted addrman database: The compat value (31) is lower than the expected minimum value 32."},
        {Frame(new65537), "Corrupt AddrMan serialization: nNew=65537, should be in [0, 65536]"},
        {Frame(new_minus1), "Corrupt AddrMan serialization: nNew=-1, should be in [0, 65536]"},
        {Frame(BodyWithRecords(4, 36, 1, 0, {Address("1.2.3.4", 1)}, {0, 5, -1})), ""}, // stray indexes ignored
    };
    for (const auto& c : cases) {
        WriteFile(Peers(), c.file);
        auto result = Load(m_groups);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.GetError().original;
            EXPECT_EQ(result.value()->Size(), 1u);
            continue;
        }
        ASSERT_FALSE(result) << c.error;
        EXPECT_THAT(result.GetError().original, HasSubstr("Invalid or corrupt peers.dat (" + c.error));
        EXPECT_THAT(result.GetError().original, HasSubstr("have a new one created on the next start."));
        // The file stays as it was, and no backup appears.
        EXPECT_EQ(ReadFile(Peers()), c.file);
        EXPECT_FALSE(fs::exists(m_dir / "peers.dat.bak"));
    }

    // One index named nine times gives at most 8 slots.
    WriteFile(Peers(), Frame(BodyWithRecords(4, 36, 1, 0, {Address("1.2.3.4", 1)}, std::vector<int32_t>(9, 0))));
    auto nine = Load(m_groups);
    ASSERT_TRUE(nine);
    EXPECT_LE(nine.value()->FindEntryPosition(Service("1.2.3.4", 1))->slot_count, 8);

    // Format 7 with compatibility 36 reads like format 4.
    std::vector<uint8_t> format7 = body;
    // The compatibility byte still says 36, so a reader of format 4 is enough; the format number
    // alone does not refuse a file.
    format7[0] = 7;
    WriteFile(Peers(), Frame(format7));
    auto seven = Load(m_groups);
    ASSERT_TRUE(seven) << seven.GetError().original;
    EXPECT_EQ(seven.value()->Size(), book.Size());
}

TEST_F(AddrFileTest, DuplicateRecordsAreDroppedNotFatal)
{
    const CAddress a = Address("1.2.3.4", 1);
    const CAddress b = Address("2.3.4.5", 1);
    // The third record repeats the first. It is dropped with its bucket reference while the file
    // stays valid, so 3 announced records load as 2.
    WriteFile(Peers(), Frame(BodyWithRecords(4, 36, 3, 0, {a, b, a}, {0, 1, 2})));
    const test::ChildOutcome child = test::RunInChild(m_dir.path(), [&] {
        LoggerInstance().EnableCategory(VLLog::ADDRMAN);
        auto loaded = Load(m_groups);
        return loaded && loaded.value()->Size() == 2 && loaded.value()->FindEntryPosition(a) &&
               loaded.value()->FindEntryPosition(b);
    });
    EXPECT_TRUE(child.success) << child.log;
    EXPECT_THAT(child.log, HasSubstr("addrman lost 1 new and 0 tried addresses"));
}

TEST_F(AddrFileTest, MissingOrTooNewFileIsReplaced)
{
    const test::ChildOutcome missing = test::RunInChild(m_dir.path(), [&] {
        auto loaded = Load(m_groups);
        return loaded && loaded.value()->Size() == 0;
    });
    EXPECT_TRUE(missing.success);
    EXPECT_THAT(missing.log, HasSubstr("Creating peers.dat because the file was not found (\"" + fs::PathToString(Peers())));
    // The child's new file is on disk for the parent to measure, and it has the size of an empty
    // book.
    EXPECT_EQ(fs::file_size(Peers()), 4210u);

    ASSERT_TRUE(WritePeersFile(m_args, *FilledBook(m_groups)));
    std::vector<uint8_t> body;
    {
        const std::vector<uint8_t> good = ReadFile(Peers());
        body.assign(good.begin() + 4, good.end() - 32);
    }
    // 37 - 32 = 5, one format above the 4 that is supported. The checksum is made anew afterwards,
    // so the version alone causes the replacement.
    body[1] = 37; // needs a reader of format 5
    const std::vector<uint8_t> too_new = Frame(body);
    WriteFile(Peers(), too_new);
    const test::ChildOutcome child = test::RunInChild(m_dir.path(), [&] {
        auto loaded = Load(m_groups);
        return loaded && loaded.value()->Size() == 0;
    });
    EXPECT_TRUE(child.success);
    EXPECT_THAT(child.log, HasSubstr("Creating new peers.dat because the file version was not compatible"));
    // The backup must hold the unreadable file byte for byte, so that a newer program can still
    // use it.
    EXPECT_EQ(ReadFile(m_dir / "peers.dat.bak"), too_new);
    EXPECT_EQ(fs::file_size(Peers()), 4210u);
}

TEST_F(AddrFileTest, AnchorsAreReadOnceAndAlwaysDeleted)
{
    const fs::path anchors = m_dir / "anchors.dat";
    DumpAnchors(anchors, {});
    // An empty list takes 4 bytes of magic, 1 byte of count and 32 of checksum.
    EXPECT_EQ(fs::file_size(anchors), 37u);
    EXPECT_TRUE(ReadAnchors(anchors).empty());
    EXPECT_FALSE(fs::exists(anchors));

    std::vector<CAddress> five;
    for (uint32_t i = 0; i < 5; ++i) five.emplace_back(CService{Ipv4(0x01020300 + i), 53333}, NODE_NETWORK, NOW0);
    DumpAnchors(anchors, five);
    EXPECT_EQ(ReadAnchors(anchors), five);
    EXPECT_FALSE(fs::exists(anchors));
    EXPECT_TRUE(ReadAnchors(anchors).empty()); // missing

    // Foreign magic, a flipped byte and an oversized count all give nothing and remove the file.
    DumpAnchors(anchors, five);
    const std::vector<uint8_t> good = ReadFile(anchors);
    std::vector<uint8_t> magic = good;
    magic[3] ^= 0xFF;
    std::vector<uint8_t> flipped = good;
    // The first address starts at offset 5 with a 4-byte version word, so byte 10 lies in its time
    // field. The record still parses, and the checksum has to catch the change.
    flipped[10] ^= 0x01;
    // FE announces a 4-byte little-endian count, here 0x02000001, one above the serialization
    // limit of 0x02000000. It has to be refused before memory is reserved for it.
    std::vector<uint8_t> huge_count{0xFE, 0x01, 0x00, 0x00, 0x02};
    for (const auto& bytes : {magic, flipped, Frame(huge_count)}) {
        WriteFile(anchors, bytes);
        EXPECT_TRUE(ReadAnchors(anchors).empty());
        EXPECT_FALSE(fs::exists(anchors));
    }
    // Extra bytes after the checksum are never read.
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0x55);
    WriteFile(anchors, trailing);
    EXPECT_EQ(ReadAnchors(anchors).size(), 5u);
}

TEST_F(AddrFileTest, TemporaryFilesNeverTruncateAnother)
{
    // Every temporary name taken (by a dump in flight, or left over): the write gives up
    // rather than truncate any of them, and the old file stays.
    const fs::path anchors = m_dir / "anchors.dat";
    test::WriteTextFile(anchors, "old anchors");
    // Takes all 65,536 names that four hex digits allow, so whichever suffix is drawn is already
    // in use.
    for (int i = 0; i < 0x10000; ++i) {
        std::ofstream{m_dir / tinyformat::format("anchors.%04x", i)} << "busy";
    }
    const test::ChildOutcome child = test::RunInChild(m_dir.path(), [&] {
        DumpAnchors(anchors, {CAddress{Service("1.2.3.4", 1), NODE_NETWORK}});
        return true;
    });
    EXPECT_THAT(child.log, HasSubstr("SerializeFileDB: Failed to open file"));
    EXPECT_EQ(test::ReadTextFile(anchors), "old anchors");
    // First, middle and last name stand for the whole range, which saves reading back 65,536
    // files.
    for (const int i : {0, 0x1234, 0xffff}) {
        EXPECT_EQ(test::ReadTextFile(m_dir / tinyformat::format("anchors.%04x", i)), "busy");
    }
}

TEST(AddrDiskForm, VersionWordSelectsTheEncoding)
{
    const CAddress addr{CService{Ipv4(0xC0000201), 80}, static_cast<ServiceFlags>(0x9), NodeSeconds{}};
    DataStream s;
    // The word 605b0320 is 0x20035b60 in little-endian order: the version 220000 with the BIP 155
    // flag 0x20000000. In the rest, 01 is the IPv4 network, 04 the address length, and port 80 is
    // big-endian 0050.
    SerializeDiskAddress(s, addr, NetAddrEncoding::V2);
    // Version word, time, services, network id and length, address, port.
    EXPECT_EQ(HexStr(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()}), "605b0320" "00000000" "09" "0104c0000201" "0050");
    CAddress back;
    UnserializeDiskAddress(s, back, NetAddrEncoding::V2);
    EXPECT_EQ(back, addr);

    // A BIP 155 word in a legacy stream is refused; legacy words (220000 or 0) read in both.
    DataStream v2;
    SerializeDiskAddress(v2, addr, NetAddrEncoding::V2);
    EXPECT_THROW(UnserializeDiskAddress(v2, back, NetAddrEncoding::V1), std::ios_base::failure);
    for (const uint32_t word : {220000u, 0u}) {
        for (const NetAddrEncoding allowed : {NetAddrEncoding::V1, NetAddrEncoding::V2}) {
            DataStream v1;
            SerializeDiskAddress(v1, addr, NetAddrEncoding::V1);
            std::vector<std::byte> bytes(v1.data(), v1.data() + v1.size());
            // Overwrites just the version word of a legacy record. The word in the data decides
            // how the rest is read, and the encoding argument only limits what is accepted, so
            // legacy data must also read under V2.
            WriteLE32(reinterpret_cast<uint8_t*>(bytes.data()), word);
            DataStream in{std::span{bytes}};
            CAddress read;
            UnserializeDiskAddress(in, read, allowed);
            EXPECT_EQ(read, addr);
        }
    }
    DataStream bad;
    bad << uint32_t{0x40000000};
    EXPECT_THROW(UnserializeDiskAddress(bad, back, NetAddrEncoding::V2), std::ios_base::failure);
}

} // namespace

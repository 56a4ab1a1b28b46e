/*
 * Checks how the node sizes its database cache: the automatic default from machine memory, the
 * budget read from -dbcache, the warning for an oversized budget, the split into shares and the
 * log lines. The table tests compare results with worked-out byte counts, parsing arguments
 * through Options where the code under test reads them. WarningCapture collects messages from the
 * global UI signal, while the log tests run their calls in a child and search the log it returns.
 * Amounts are uint64_t bytes, whereas -dbcache is given in MiB.
 */
#include <common/args.h>
#include <node/caches.h>
#include <node/ui_interface.h>
#include <test/util/child_log.h>
#include <test/util/server_options.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace node;

namespace {

constexpr uint64_t MiB{uint64_t{1} << 20};
constexpr uint64_t GiB{uint64_t{1} << 30};

/** The node's option table with `argv` parsed; no network is selected. */
struct Options : test::ServerOptions {
    explicit Options(const std::vector<std::string>& argv) : ServerOptions{argv, /*select_network=*/false} {}
};

/** The start-up warnings shown while it lives. */
class WarningCapture
{
public:
    WarningCapture()
    {
        // The slot keeps a raw this pointer, so the object must stay at its address while
        // connected. It stores the untranslated text, which makes comparisons independent of the
        // language in use.
        m_connection = g_node_ui_signals.ThreadSafeMessageBox.connect(
            [this](const bilingual_str& message, const std::string&, unsigned int) {
                m_warnings.push_back(message.original);
                return false;
            });
    }
    // The slot must be gone before m_warnings is destroyed, or a later message would be appended
    // to a dead vector.
    ~WarningCapture() { m_connection.disconnect(); }
    const std::vector<std::string>& warnings() const { return m_warnings; }

private:
    std::vector<std::string> m_warnings;
    boost::signals2::scoped_connection m_connection;
};

// Adds a split back up to the budget it came from. filter_index_db_bytes is the share of one
// filter type, so it counts filter_types times.
uint64_t Sum(const CacheSplit& s, size_t filter_types)
{
    return s.tx_index_db_bytes + s.filter_index_db_bytes * filter_types + s.kernel_sizes.block_index_db_bytes +
           s.kernel_sizes.coins_db_bytes + s.kernel_sizes.coins_cache_bytes;
}

} // namespace

// The expected sizes are a quarter of the memory above 2 GiB, kept between 100 and 2048 MiB: 8 GiB
// leaves 6144 MiB of excess and gives 1536 MiB, and 10 GiB just reaches the ceiling. The row with
// zero memory shows that the subtraction does not wrap.
TEST(CachesTest, AutomaticDefaultFollowsMemory)
{
    const struct {
        uint64_t ram;
        uint64_t expected;
    } cases[]{
        {0, 100 * MiB},
        {1 * GiB, 100 * MiB},
        {2 * GiB, 100 * MiB},
        {2 * GiB + 400 * MiB, 100 * MiB}, // a quarter of the excess is below the floor
        {3 * GiB, 256 * MiB},
        {4 * GiB, 512 * MiB},
        {8 * GiB, 1536 * MiB},
        {10 * GiB, 2048 * MiB},
        {64 * GiB, 2048 * MiB},
        {std::numeric_limits<uint64_t>::max(), 2048 * MiB},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetDefaultDbCacheBytes(c.ram), c.expected) << c.ram;
    }
    // What the machine has or, unknown, is assumed to have.
    EXPECT_EQ(GetDefaultDbCacheBytes(), GetDefaultDbCacheBytes(TotalRamOrAssumed()));
    EXPECT_EQ(GetDefaultDbCacheBytes(ASSUMED_TOTAL_RAM_BYTES), 512 * MiB);
}

// Values below 4, negative ones included, are raised to 4 MiB. At the top, 2^44 - 1 MiB is 2^64 -
// 2^20 bytes and still fits, while 2^44 MiB would be 2^64 bytes and is held at the uint64_t
// maximum instead of wrapping to 0.
TEST(CachesTest, BudgetFromOption)
{
    const struct {
        std::vector<std::string> argv;
        uint64_t expected;
    } cases[]{
        {{"-dbcache=0"}, 4 * MiB},
        {{"-dbcache=-5"}, 4 * MiB},
        {{"-dbcache=3"}, 4 * MiB},
        {{"-dbcache=4"}, 4 * MiB},
        {{"-dbcache=450"}, 450 * MiB},
        {{"-dbcache=17592186044415"}, uint64_t{17592186044415} * MiB}, // 2^44 - 1: still fits
        {{"-dbcache=17592186044416"}, std::numeric_limits<uint64_t>::max()},
        {{"-dbcache=9223372036854775807"}, std::numeric_limits<uint64_t>::max()},
        {{}, GetDefaultDbCacheBytes()},
    };
    for (const auto& c : cases) {
        Options opts{c.argv};
        EXPECT_EQ(DbCacheBytesFromArgs(opts.args), c.expected) << (c.argv.empty() ? "(none)" : c.argv[0]);
    }
}

// From 3 GiB up the limits are three quarters of the memory above 2 GiB, so 4 GiB gives 1536 MiB;
// the two smaller machines get 100 MiB. A budget equal to the limit passes and one more byte is
// oversized.
TEST(CachesTest, OversizeLimitIsStrict)
{
    const struct {
        uint64_t ram;
        uint64_t limit;
    } cases[]{
        {1 * GiB, 100 * MiB},  {2 * GiB, 100 * MiB},   {3 * GiB, 768 * MiB},
        {4 * GiB, 1536 * MiB}, {8 * GiB, 4608 * MiB}, {16 * GiB, 10752 * MiB},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(IsDbCacheOversized(c.limit, c.ram)) << c.ram;
        EXPECT_TRUE(IsDbCacheOversized(c.limit + 1, c.ram)) << c.ram;
    }
}

TEST(CachesTest, OversizeWarningOnlyForExplicitBudgetAndKnownMemory)
{
    const struct {
        std::vector<std::string> argv;
        std::optional<uint64_t> ram;
        std::vector<std::string> warnings;
    } cases[]{
        {{"-dbcache=1536"}, 4 * GiB, {}},
        {{"-dbcache=1537"}, 4 * GiB, {"A 1537 MiB dbcache may be too large for a system with only 4096 MiB of memory."}},
        // Whole MiB, rounded down, in both numbers.
        {{"-dbcache=200"}, 1 * GiB + MiB - 1, {"A 200 MiB dbcache may be too large for a system with only 1024 MiB of memory."}},
        // An assumed memory size never warns.
        {{"-dbcache=100000"}, std::nullopt, {}},
        // The budget is the clamped one: all bits set, shown in whole MiB.
        {{"-dbcache=17592186044416"}, 16 * GiB, {"A 17592186044415 MiB dbcache may be too large for a system with only 16384 MiB of memory."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        Options opts{c.argv};
        WarningCapture capture;
        WarnOversizedDbCache(opts.args, c.ram);
        EXPECT_EQ(capture.warnings(), c.warnings);
    }
}

TEST(CachesTest, AutomaticDefaultLogLine)
{
    test::TempDir dir;
    const auto outcome = test::RunInChild(dir.path(), [] {
        // Without a detected size the line says assumed and works from 4096 MiB, which gives (4096
        // - 2048) / 4 = 512 MiB.
        LogAutoDbCacheSettings(std::nullopt);
        LogAutoDbCacheSettings(8 * GiB);
        return true;
    });
    ASSERT_TRUE(outcome.success);
    EXPECT_NE(outcome.log.find("Automatically selected -dbcache=512 MiB based on assumed system memory of 4096 MiB."),
              std::string::npos)
        << outcome.log;
    EXPECT_NE(outcome.log.find("Automatically selected -dbcache=1536 MiB based on detected system memory of 8192 MiB."),
              std::string::npos)
        << outcome.log;
}

// Traced for 450 MiB and one filter type: the transaction index takes an eighth, 58982400 bytes;
// the filter index an eighth of the remaining 412876800, 51609600; the block index stops at its 2
// MiB cap and the coins database at 8 MiB; the coins cache gets the last 350781440. With 4 MiB the
// block index takes 0.5 MiB and the two coins shares halve the other 3.5 MiB.
TEST(CachesTest, SplitTable)
{
    const struct {
        std::vector<std::string> argv;
        size_t filter_types;
        CacheSplit expected;
    } cases[]{
        // Every cap in play, and the order: each share comes out of what the earlier ones left.
        {{"-dbcache=450", "-txindex=1"}, 1, {58982400, 51609600, {2 * MiB, 8 * MiB, 350781440}}},
        {{"-dbcache=4"}, 0, {0, 0, {MiB / 2, 1792 * 1024, 1792 * 1024}}},
        {{"-dbcache=16"}, 0, {0, 0, {2 * MiB, 7 * MiB, 7 * MiB}}},
        // Three filter types: a third of an eighth each, rounded down; the remainder stays in
        // the budget for the chain state. 1000 MiB / 8 = 131072000, / 3 = 43690666 rest 2.
        {{"-dbcache=1000"}, 3, {0, 43690666, {2 * MiB, 8 * MiB, 1048576000 - 3 * 43690666 - 10 * MiB}}},
        // The index caps: an eighth of 16 GiB is 2 GiB, capped at 1 GiB each.
        {{"-dbcache=16384", "-txindex"}, 2, {GiB, GiB / 2, {2 * MiB, 8 * MiB, 16 * GiB - 2 * GiB - 10 * MiB}}},
        // -txindex off gives no share even with a large budget.
        {{"-dbcache=16384", "-txindex=0"}, 0, {0, 0, {2 * MiB, 8 * MiB, 16 * GiB - 10 * MiB}}},
        // The saturated budget still splits without wrapping.
        {{"-dbcache=17592186044416", "-txindex"},
         1,
         {GiB, GiB, {2 * MiB, 8 * MiB, std::numeric_limits<uint64_t>::max() - 2 * GiB - 10 * MiB}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0] + " filters=" + std::to_string(c.filter_types));
        Options opts{c.argv};
        const CacheSplit split = SplitCacheBudget(opts.args, c.filter_types);
        EXPECT_EQ(split.tx_index_db_bytes, c.expected.tx_index_db_bytes);
        EXPECT_EQ(split.filter_index_db_bytes, c.expected.filter_index_db_bytes);
        EXPECT_EQ(split.kernel_sizes.block_index_db_bytes, c.expected.kernel_sizes.block_index_db_bytes);
        EXPECT_EQ(split.kernel_sizes.coins_db_bytes, c.expected.kernel_sizes.coins_db_bytes);
        EXPECT_EQ(split.kernel_sizes.coins_cache_bytes, c.expected.kernel_sizes.coins_cache_bytes);
        // No byte of the budget may be lost or handed out twice, whatever was rounded down or
        // capped on the way.
        EXPECT_EQ(Sum(split, c.filter_types), DbCacheBytesFromArgs(opts.args));
    }
}

TEST(CachesTest, ConfigurationLogLines)
{
    test::TempDir dir;
    auto outcome = test::RunInChild(dir.path(), [] {
        Options opts{{"-dbcache=450", "-txindex=1"}};
        LogCacheConfiguration(SplitCacheBudget(opts.args, 2), true, {BlockFilterType::BASIC, BlockFilterType::V0});
        return true;
    });
    ASSERT_TRUE(outcome.success);
    // 450 MiB: 56.25 for the transaction index, then an eighth of the rest halved per type.
    for (const char* line : {"Cache configuration:", "* Using 2.0 MiB for block index database",
                             "* Using 56.2 MiB for transaction index database",
                             "* Using 24.6 MiB for basic block filter index database",
                             "* Using 24.6 MiB for v0 block filter index database",
                             "* Using 8.0 MiB for chain state database"}) {
        EXPECT_NE(outcome.log.find(line), std::string::npos) << line << "\n" << outcome.log;
    }

    outcome = test::RunInChild(dir.path(), [] {
        // The temporary Options lives until the whole statement ends, so its args stay valid
        // throughout the call. The coins database share is 1.75 MiB here, printed as 1.8.
        LogCacheConfiguration(SplitCacheBudget(Options{{"-dbcache=4"}}.args, 0), false, {});
        return true;
    });
    ASSERT_TRUE(outcome.success);
    EXPECT_NE(outcome.log.find("* Using 0.5 MiB for block index database"), std::string::npos) << outcome.log;
    EXPECT_NE(outcome.log.find("* Using 1.8 MiB for chain state database"), std::string::npos) << outcome.log;
    // These absences can hold only if the returned log covers the second child alone, since the
    // first one logged both index lines and used the same directory.
    EXPECT_EQ(outcome.log.find("transaction index"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find("filter index"), std::string::npos) << outcome.log;
}

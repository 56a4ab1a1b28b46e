#include <txdb.h>

#include <coins/coins.h>
#include <kernel/chain.h>
#include <kernel/coinstats.h>
#include <kernel/notifications_interface.h>
#include <test/util/fresh_process.h>
#include <test/util/leveldb_env.h>
#include <test/util/tempdir.h>
#include <util/translation.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

class RecordingNotifications : public kernel::Notifications
{
public:
    std::vector<std::string> fatal;
    std::vector<std::string> damage;
    void reportFatalError(const bilingual_str& message) override { fatal.push_back(message.original); }
    void reportDamage(const bilingual_str& message) override { damage.push_back(message.original); }
};

uint256 Hash(uint32_t n)
{
    uint256 h;
    for (size_t i = 0; i < 4; ++i) h.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    h.data()[31] = 0x5a;
    return h;
}

// Three outputs per transaction, so the walks see groups.
COutPoint Outpoint(uint32_t i) { return COutPoint{Txid::FromUint256(Hash(i / 3)), i % 3}; }

Coin MakeCoin(uint32_t i)
{
    CScript script;
    script << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i));
    return Coin{CTxOut{static_cast<CAmount>(i) * 1000 + 1, script}, static_cast<int>(i), i % 7 == 0};
}

DBParams MemoryParams()
{
    return DBParams{.path = "chainstate", .cache_size = 1 << 20, .in_memory = true, .obfuscate_values = true};
}

DBParams DiskParams(const fs::path& path, leveldb::Env* env = nullptr)
{
    return DBParams{.path = path, .cache_size = 1 << 20, .obfuscate_values = true, .env = env};
}

const uint256 BLOCK_A{Hash(1000001)};
const uint256 BLOCK_B{Hash(1000002)};
const uint256 BLOCK_C{Hash(1000003)};

// Block A creates coins 0..599; block B spends the even ones of 0..299 and creates 600..1199.
void FlushBlockA(CCoinsView& db)
{
    CCoinsViewCache cache{&db};
    for (uint32_t i = 0; i < 600; ++i) cache.AddCoin(Outpoint(i), MakeCoin(i), false);
    cache.SetBestBlockHash(BLOCK_A);
    ASSERT_TRUE(cache.FlushToBase());
}

// A replay after an interruption finds some of B's spends already written: it spends what is
// still there, as rolling a block forward does.
void FlushBlockB(CCoinsView& db, bool replay = false)
{
    CCoinsViewCache cache{&db};
    for (uint32_t i = 0; i < 300; i += 2) {
        const bool spent = cache.SpendOutput(Outpoint(i));
        if (!replay) {
            ASSERT_TRUE(spent) << i;
        }
    }
    for (uint32_t i = 600; i < 1200; ++i) cache.AddCoin(Outpoint(i), MakeCoin(i), false);
    cache.SetBestBlockHash(BLOCK_B);
    ASSERT_TRUE(cache.FlushToBase());
}

uint256 SerializedHash(CCoinsViewDB& db, const uint256& block)
{
    CBlockIndex entry;
    entry.phashBlock = &block;
    const std::optional<kernel::CCoinsStats> stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &db, &entry);
    EXPECT_TRUE(stats.has_value());
    return stats ? stats->hash_serialized : uint256{};
}

TEST(CoinsDB, WriteReadAndCursor)
{
    CCoinsViewDB db{MemoryParams(), {}};
    {
        auto cursor = db.DBCursor();
        EXPECT_FALSE(cursor->IsValid());
        EXPECT_TRUE(cursor->BestBlockAtStart().IsNull());
    }
    FlushBlockA(db);
    FlushBlockB(db);
    EXPECT_EQ(db.GetBestBlock(), BLOCK_B);
    EXPECT_TRUE(db.GetHeadBlockHashes().empty());
    for (uint32_t i : {0u, 2u, 298u}) {
        EXPECT_FALSE(db.GetCoin(Outpoint(i)).has_value()) << i;
        EXPECT_FALSE(db.HaveCoin(Outpoint(i)));
    }
    for (uint32_t i : {1u, 299u, 300u, 599u, 600u, 1199u}) {
        const std::optional<Coin> coin = db.GetCoin(Outpoint(i));
        ASSERT_TRUE(coin.has_value()) << i;
        EXPECT_EQ(coin->out, MakeCoin(i).out);
        EXPECT_EQ(coin->nHeight, i);
        EXPECT_EQ(coin->IsCoinBase(), i % 7 == 0);
        EXPECT_TRUE(db.HaveCoin(Outpoint(i)));
    }

    // A marker left by an unfinished write sorts after the coins; the walk stops before it.
    db.Store().Write(uint8_t{'H'}, std::vector<uint256>{BLOCK_C, BLOCK_B});
    auto cursor = db.DBCursor();
    EXPECT_EQ(cursor->BestBlockAtStart(), BLOCK_B);
    size_t count = 0;
    COutPoint previous;
    for (; cursor->IsValid(); cursor->Advance()) {
        COutPoint outpoint;
        Coin coin;
        ASSERT_TRUE(cursor->ReadOutpoint(outpoint));
        ASSERT_TRUE(cursor->ReadCoin(coin));
        if (count > 0) {
            EXPECT_NE(outpoint, previous);
        }
        previous = outpoint;
        ++count;
    }
    EXPECT_EQ(count, 1200u - 150u);
    COutPoint none;
    EXPECT_FALSE(cursor->ReadOutpoint(none));
}

TEST(CoinsDB, PartialBatchesEndConsistent)
{
    // Every few entries exceed the limit, so the write goes out in many partial batches.
    CCoinsViewDB db{MemoryParams(), CoinsDBOptions{.batch_write_limit = 200}};
    FlushBlockA(db);
    FlushBlockB(db);
    EXPECT_EQ(db.GetBestBlock(), BLOCK_B);
    EXPECT_TRUE(db.GetHeadBlockHashes().empty());
    CCoinsViewDB reference{MemoryParams(), {}};
    FlushBlockA(reference);
    FlushBlockB(reference);
    EXPECT_EQ(SerializedHash(db, BLOCK_B), SerializedHash(reference, BLOCK_B));
}

// A flush far larger than LevelDB's write buffer, though within one partial batch, reaches LevelDB
// in several writes. A failure after the first must leave the interrupted state the marker
// describes, never the old best block over some of the new coins.
TEST(CoinsDB, WriteThatFailsAfterItsFirstLevelDBWriteLeavesTheMarker)
{
    test::TempDir dir;
    test::FaultEnv env;
    const fs::path path = dir / "chainstate";
    {
        // A 1 MiB cache gives a write buffer of 256 KiB; the flush below is about 1.4 MB.
        CCoinsViewDB db{DiskParams(path, &env), {}};
        FlushBlockA(db);
        CCoinsViewCache cache{&db};
        for (uint32_t i = 0; i < 20'000; ++i) cache.AddCoin(Outpoint(3'000'000 + i), MakeCoin(i), false);
        cache.SetBestBlockHash(BLOCK_C);
        env.log_bytes_left = 400 << 10;
        EXPECT_THROW((void)cache.FlushToBase(), dbwrapper_error);
    }
    CCoinsViewDB db{DiskParams(path), {}};
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_EQ(db.GetHeadBlockHashes(), (std::vector<uint256>{BLOCK_C, BLOCK_A}));
    EXPECT_TRUE(db.HaveCoin(Outpoint(3'000'000)));
    EXPECT_FALSE(db.HaveCoin(Outpoint(3'019'999)));
    EXPECT_TRUE(db.HaveCoin(Outpoint(599)));

    // The replay of the same block completes it.
    CCoinsViewCache cache{&db};
    for (uint32_t i = 0; i < 20'000; ++i) cache.AddCoin(Outpoint(3'000'000 + i), MakeCoin(i), true);
    cache.SetBestBlockHash(BLOCK_C);
    ASSERT_TRUE(cache.FlushToBase());
    EXPECT_EQ(db.GetBestBlock(), BLOCK_C);
    EXPECT_TRUE(db.HaveCoin(Outpoint(3'019'999)));
}

// The loader writes full batches on a thread of its own and a load that fits one batch on the
// caller's: either way its coins read back as a flush's would, and a LevelDB failure reaches the
// caller instead of being lost with the thread.
TEST(CoinsDB, LoaderWritesTheCoinsAndReportsAFailedWrite)
{
    test::TempDir dir;
    struct Case {
        const char* name;
        uint32_t coins;
        int64_t log_bytes;
    };
    // 30,000 coins are several write batches; 20 one.
    for (const Case c : {Case{"many batches", 30'000, 300 << 10}, Case{"one batch", 20, 100}}) {
        test::FaultEnv env;
        CCoinsViewDB reference{MemoryParams(), {}};
        {
            CCoinsViewCache cache{&reference};
            for (uint32_t i = 0; i < c.coins; ++i) cache.AddCoin(Outpoint(i), MakeCoin(i), false);
            cache.SetBestBlockHash(BLOCK_A);
            ASSERT_TRUE(cache.FlushToBase());
        }
        CCoinsViewDB db{DiskParams(dir / (std::string{"loaded "} + c.name), &env), {}};
        {
            CoinsDBLoader loader{db};
            for (uint32_t i = 0; i < c.coins; ++i) loader.Add(Outpoint(i), MakeCoin(i));
            loader.Finish();
        }
        EXPECT_TRUE(db.GetBestBlock().IsNull()) << c.name;
        CCoinsViewCache cache{&db};
        cache.SetBestBlockHash(BLOCK_A);
        ASSERT_TRUE(cache.FlushToBase());
        EXPECT_EQ(SerializedHash(db, BLOCK_A), SerializedHash(reference, BLOCK_A)) << c.name;

        CCoinsViewDB failing{DiskParams(dir / (std::string{"failing "} + c.name), &env), {}};
        env.log_bytes_left = c.log_bytes;
        EXPECT_THROW(
            {
                CoinsDBLoader loader{failing};
                for (uint32_t i = 0; i < c.coins; ++i) loader.Add(Outpoint(i), MakeCoin(i));
                loader.Finish();
            },
            dbwrapper_error)
            << c.name;
    }
}

TEST(CoinsDB, EmptyWriteStillMovesTheBestBlock)
{
    CCoinsViewDB db{MemoryParams(), {}};
    FlushBlockA(db);
    CCoinsViewCache cache{&db};
    cache.SetBestBlockHash(BLOCK_B);
    ASSERT_TRUE(cache.FlushToBase());
    EXPECT_EQ(db.GetBestBlock(), BLOCK_B);
}

// A write towards another block than an unfinished one's would mix two chains' coins.
TEST(CoinsDB, MismatchedHeadMarkerIsFatalAndWritesNothing)
{
    RecordingNotifications notifications;
    CCoinsViewDB db{MemoryParams(), {}, &notifications};
    FlushBlockA(db);
    db.Store().Erase(uint8_t{'B'});
    db.Store().Write(uint8_t{'H'}, std::vector<uint256>{BLOCK_B, BLOCK_A});

    CCoinsViewCache cache{&db};
    cache.AddCoin(Outpoint(5000), MakeCoin(5000), false);
    cache.SetBestBlockHash(BLOCK_C);
    EXPECT_THROW((void)cache.FlushToBase(), dbwrapper_error);
    ASSERT_EQ(notifications.fatal.size(), 1u);
    EXPECT_NE(notifications.fatal[0].find("-reindex-chainstate"), std::string::npos);
    EXPECT_FALSE(db.HaveCoin(Outpoint(5000)));
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_EQ(db.GetHeadBlockHashes(), (std::vector<uint256>{BLOCK_B, BLOCK_A}));

    // Finishing the marker's own block is allowed, and completes the write.
    FlushBlockB(db);
    EXPECT_EQ(db.GetBestBlock(), BLOCK_B);
    EXPECT_TRUE(db.GetHeadBlockHashes().empty());
}

// Damage must never read as absence: a damaged coin would look spent and a damaged best block
// would make a full database look new.
TEST(CoinsDB, DamagedRecordsThrow)
{
    CCoinsViewDB db{MemoryParams(), {}};
    FlushBlockA(db);
    CDBWrapper& store = db.Store();
    // The coin key of Outpoint(1) is 'C', its txid and the VARINT 1; the value a truncated code.
    store.Write(std::make_pair(std::make_pair(uint8_t{'C'}, Outpoint(1).hash), uint8_t{1}), std::vector<uint8_t>{0x80});
    EXPECT_TRUE(db.HaveCoin(Outpoint(1)));
    EXPECT_THROW(db.GetCoin(Outpoint(1)), dbwrapper_error);
    {
        auto cursor = db.DBCursor();
        bool thrown = false;
        try {
            for (; cursor->IsValid(); cursor->Advance()) {
                Coin coin;
                EXPECT_TRUE(cursor->ReadCoin(coin));
            }
        } catch (const dbwrapper_error&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown);
    }
    store.Write(uint8_t{'B'}, std::vector<uint8_t>{1, 2, 3});
    EXPECT_THROW(db.GetBestBlock(), dbwrapper_error);
}

TEST(CoinsDB, ErrorCatcherStopsOnADamagedCoin)
{
    CCoinsViewDB db{MemoryParams(), {}};
    FlushBlockA(db);
    db.Store().Write(std::make_pair(std::make_pair(uint8_t{'C'}, Outpoint(1).hash), uint8_t{1}), std::vector<uint8_t>{0x80});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CCoinsViewErrorCatcher catcher{&db};
    // The callback is what the user sees before the end: it must name the database and the way out.
    catcher.RegisterReadErrorCallback(
        [](const std::string& error) { std::fprintf(stderr, "read error callback ran: %s\n", error.c_str()); });
    EXPECT_DEATH(catcher.GetCoin(Outpoint(1)),
                 "read error callback ran: The coin database is damaged .*; restart with -reindex-chainstate");
}

TEST(CoinsDB, LegacyRecordsAreDetected)
{
    CCoinsViewDB db{MemoryParams(), {}};
    FlushBlockA(db);
    EXPECT_FALSE(db.HasLegacyCoinRecords());
    db.Store().Write(std::make_pair(uint8_t{'c'}, Hash(1)), uint8_t{0});
    EXPECT_TRUE(db.HasLegacyCoinRecords());
}

TEST(CoinsDB, ReopenKeepsCoinsAndAFailedReopenLeavesTheViewClosed)
{
    test::TempDir dir;
    test::FaultEnv env;
    RecordingNotifications notifications;
    CCoinsViewDB db{DiskParams(dir / "chainstate", &env), {}, &notifications};
    FlushBlockA(db);
    db.ReopenWithCacheSize(4 << 20);
    EXPECT_EQ(db.GetBestBlock(), BLOCK_A);
    EXPECT_TRUE(db.HaveCoin(Outpoint(599)));

    env.fail_lock = true;
    EXPECT_THROW(db.ReopenWithCacheSize(2 << 20), dbwrapper_error);
    EXPECT_EQ(notifications.fatal.size(), 1u);
    // Every later use fails loudly instead of touching a missing database.
    EXPECT_THROW(db.GetCoin(Outpoint(1)), dbwrapper_error);
    EXPECT_THROW(db.GetBestBlock(), dbwrapper_error);
}

// Runs only when started by CrashConsistencyAfterThePartialBatch below: writes block B with
// tiny batches and a crash after the first one. Reaching the end means no crash happened.
TEST(CoinsDBCrash, Child)
{
    const char* dir = std::getenv("HALMIRET_COINSDB_CRASH_DIR");
    if (!dir) GTEST_SKIP() << "started by CoinsDB.CrashConsistencyAfterThePartialBatch";
    CCoinsViewDB db{DiskParams(dir), CoinsDBOptions{.batch_write_limit = 1000, .crash_ratio = 1}};
    FlushBlockB(db);
    std::_Exit(1);
}

TEST(CoinsDB, CrashConsistencyAfterThePartialBatch)
{
    test::TempDir dir;
    const fs::path path = dir / "chainstate";
    {
        CCoinsViewDB db{DiskParams(path), {}};
        FlushBlockA(db);
    }
    ASSERT_EQ(test::RunInFreshProcess("CoinsDBCrash.Child", {{"HALMIRET_COINSDB_CRASH_DIR", fs::PathToString(path)}}),
              0)
        << "the child did not stop at its simulated crash";

    CCoinsViewDB db{DiskParams(path), {}};
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_EQ(db.GetHeadBlockHashes(), (std::vector<uint256>{BLOCK_B, BLOCK_A}));

    // Replaying block B over the interrupted state gives the coins of an uninterrupted run.
    FlushBlockB(db, /*replay=*/true);
    EXPECT_EQ(db.GetBestBlock(), BLOCK_B);
    EXPECT_TRUE(db.GetHeadBlockHashes().empty());
    CCoinsViewDB reference{MemoryParams(), {}};
    FlushBlockA(reference);
    FlushBlockB(reference);
    EXPECT_EQ(SerializedHash(db, BLOCK_B), SerializedHash(reference, BLOCK_B));
}

/** A coin database at `path` whose coins lie in a table of their own, apart from the key record
 *  that every open reads (so that the open leaves that table unread); the table's path. */
fs::path WriteCoinTable(const fs::path& path)
{
    // Each open writes the log it replays out as a table.
    {
        CCoinsViewDB db{DiskParams(path), {}};
    }
    {
        CCoinsViewDB db{DiskParams(path), {}};
        FlushBlockA(db);
        FlushBlockB(db);
    }
    {
        CCoinsViewDB db{DiskParams(path), {}};
    }
    fs::path newest;
    for (const auto& entry : fs::directory_iterator{path}) {
        if (entry.path().extension() == ".ldb" && (newest.empty() || entry.path() > newest)) newest = entry.path();
    }
    return newest;
}

// A coin table cut short under the running node (it was not read yet) is the coin database's
// damage for whoever meets it: told once, with the file and the rebuild that mends it, never as
// a failing disk or a fatal error; a lookup's damage reaches the error-catching view with the
// same words, which it stops on.
TEST(CoinsDB, ACoinTableCutShortIsTheCoinDatabasesDamageForEveryCaller)
{
    struct Case {
        const char* name;
        bool pruned;
        //! Meets the damage; true when it was reported as damage (thrown with the text).
        std::function<std::string(CCoinsViewDB&)> meet;
        bool reported;
    };
    const auto walk = [](CCoinsViewDB& db) {
        CBlockIndex entry;
        entry.phashBlock = &BLOCK_B;
        // Met where the walk starts, by the cursor's first read, the answer is the same.
        EXPECT_FALSE(kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &db, &entry));
        return db.Damage().value_or("");
    };
    const Case cases[] = {
        {"a walk", false, walk, true},
        {"a walk on a pruned node", true, walk, true},
        {"a compaction, then the flush after it", false,
         [](CCoinsViewDB& db) {
             EXPECT_THROW(db.Store().CompactAll(), dbwrapper_damage_error);
             CCoinsViewCache cache{&db};
             cache.AddCoin(Outpoint(5000), MakeCoin(5000), false);
             cache.SetBestBlockHash(BLOCK_C);
             try {
                 (void)cache.FlushToBase();
             } catch (const dbwrapper_damage_error& e) {
                 return std::string{e.what()};
             }
             return std::string{"the flush went through"};
         },
         true},
        {"a lookup", false,
         [](CCoinsViewDB& db) {
             try {
                 (void)db.GetCoin(Outpoint(700));
             } catch (const dbwrapper_damage_error& e) {
                 return std::string{e.what()};
             }
             return std::string{"the coin was read"};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path path = dir / "chainstate";
        const fs::path table = WriteCoinTable(path);
        ASSERT_FALSE(table.empty());
        RecordingNotifications notifications;
        CCoinsViewDB db{DiskParams(path), CoinsDBOptions{.pruned = c.pruned}, &notifications};
        fs::resize_file(table, fs::file_size(table) / 2);

        const std::string said = c.meet(db);
        EXPECT_THAT(said, testing::StartsWith("The coin database is damaged (" + fs::PathToString(table) +
                                              ": the file is cut short); restart with "));
        EXPECT_THAT(said, testing::EndsWith(c.pruned ? "with -reindex" : "with -reindex-chainstate"));
        EXPECT_EQ(notifications.damage, c.reported ? std::vector<std::string>{said} : std::vector<std::string>{});
        EXPECT_TRUE(notifications.fatal.empty()) << notifications.fatal.front();
    }
}

} // namespace

// The wallet database interface's free functions: data-file names, the two file-kind tests and
// the database options read from the command line.

#include <wallet/db.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using wallet::DatabaseOptions;

// A file of `size` bytes, zero except for `bytes` written at `offset`.
void WriteFileWith(const fs::path& path, size_t size, size_t offset, const std::string& bytes)
{
    // `replace` needs `offset` <= `size`, else it throws std::out_of_range. Bytes running past the
    // end make the string longer, which the final cut undoes: size 10, offset 8 and 4 bytes give
    // 12 characters, cut back to 10.
    std::string content(size, '\0');
    content.replace(offset, bytes.size(), bytes);
    test::WriteTextFile(path, content.substr(0, size));
}

// The explicit length keeps the NUL that ends the 15 visible characters; built from the plain
// literal, the string would stop before it and hold 15 bytes instead of 16.
const std::string SQLITE_MAGIC{"SQLite format 3\0", 16};

// Works by selecting `chain` globally and leaves it selected, so a caller must choose its own
// network again afterwards.
std::string MessageStartOf(ChainType chain)
{
    ChooseChainParams(chain);
    const auto& ms = Params().MessageStart();
    return std::string(ms.begin(), ms.end());
}

// The selected network is global and outlives a test, and one test here ends on the main network,
// so each test starts by selecting regtest again.
class WalletDbTest : public ::testing::Test
{
protected:
    void SetUp() override { ChooseChainParams(ChainType::REGTEST); }
    test::TempDir m_dir;
};

TEST_F(WalletDbTest, DataFileNamesFollowThePathKind)
{
    const fs::path dir = m_dir / "w";
    fs::create_directory(dir);
    const fs::path legacy = m_dir / "old.dat";
    test::WriteTextFile(legacy, "x");
    const fs::path missing = m_dir / "none";

    EXPECT_EQ(wallet::SQLiteDataFilePath(dir), dir / "wallet.dat");
    // The SQLite name is appended without regard to what the path is, while `WalletDataFilePath`
    // below returns an existing file unchanged and treats a missing path like a directory.
    EXPECT_EQ(wallet::SQLiteDataFilePath(legacy), legacy / "wallet.dat");
    EXPECT_EQ(wallet::WalletDataFilePath(dir), dir / "wallet.dat");
    EXPECT_EQ(wallet::WalletDataFilePath(legacy), legacy);
    EXPECT_EQ(wallet::WalletDataFilePath(missing), missing / "wallet.dat");

    // A wallet path that is itself a legacy file: the legacy test finds it, the SQLite test looks
    // for a file under it.
    WriteFileWith(legacy, 4096, 12, "\x62\x31\x05");
    // Only three magic bytes were written above; the zero fill supplies the fourth, giving the
    // same bytes as `little` in the next test.
    EXPECT_TRUE(wallet::IsBDBFile(wallet::WalletDataFilePath(legacy)));
    EXPECT_FALSE(wallet::IsSQLiteFile(wallet::SQLiteDataFilePath(legacy)));
}

TEST_F(WalletDbTest, LegacyFileTest)
{
    // Both need the explicit length: as plain literals `little` would lose its last byte and
    // `big`, starting with NUL, would be empty.
    const std::string little{"\x62\x31\x05\x00", 4};
    const std::string big{"\x00\x05\x31\x62", 4};
    struct Case {
        // Also the name of the file written for the case, so it must be unique and valid as a file
        // name.
        const char* name;
        size_t size;
        std::string magic;
        bool expected;
    };
    const std::vector<Case> cases{
        {"little-endian magic", 4096, little, true},
        {"big-endian magic", 4096, big, true},
        {"larger page", 16384, big, true},
        {"one byte short of a page", 4095, little, false},
        {"other magic", 4096, std::string{"\x62\x31\x05\x01", 4}, false},
        {"no magic", 8192, std::string(4, '\0'), false},
    };
    for (const Case& c : cases) {
        const fs::path path = m_dir / c.name;
        WriteFileWith(path, c.size, 12, c.magic);
        EXPECT_EQ(wallet::IsBDBFile(path), c.expected) << c.name;
    }
    EXPECT_FALSE(wallet::IsBDBFile(m_dir / "absent"));
    EXPECT_FALSE(wallet::IsBDBFile(m_dir.path())); // a directory has no readable magic
}

TEST_F(WalletDbTest, SQLiteFileTestChecksHeaderSizeAndNetwork)
{
    const std::string regtest = MessageStartOf(ChainType::REGTEST);
    const std::string main = MessageStartOf(ChainType::MAIN);
    ChooseChainParams(ChainType::REGTEST);
    // With equal values the "other network" case below could not tell the networks apart.
    ASSERT_NE(regtest, main);

    const auto make = [&](const char* name, size_t size, const std::string& magic, const std::string& app_id) {
        // At least 72 bytes are built so that the four-byte id at 68 to 71 always fits; the cut to
        // `size` comes last.
        std::string content(std::max<size_t>(size, 72), '\0');
        content.replace(0, magic.size(), magic);
        content.replace(68, app_id.size(), app_id);
        const fs::path path = m_dir / name;
        test::WriteTextFile(path, content.substr(0, size));
        return path;
    };
    // Differs from the real header in its 16th byte alone, so the refusal shows that the
    // terminator is compared too.
    std::string bad_terminator = SQLITE_MAGIC;
    bad_terminator[15] = ' ';

    EXPECT_TRUE(wallet::IsSQLiteFile(make("ok", 512, SQLITE_MAGIC, regtest)));
    EXPECT_FALSE(wallet::IsSQLiteFile(make("short", 511, SQLITE_MAGIC, regtest)));
    EXPECT_FALSE(wallet::IsSQLiteFile(make("terminator", 512, bad_terminator, regtest)));
    // At 4096 bytes the size cannot be the reason for refusal; only the network bytes differ from
    // what regtest expects.
    EXPECT_FALSE(wallet::IsSQLiteFile(make("other network", 4096, SQLITE_MAGIC, main)));
    EXPECT_FALSE(wallet::IsSQLiteFile(m_dir / "absent"));

    // The same file belongs to the main network once that is selected.
    const fs::path on_main = make("main", 4096, SQLITE_MAGIC, main);
    ChooseChainParams(ChainType::MAIN);
    EXPECT_TRUE(wallet::IsSQLiteFile(on_main));
}

TEST_F(WalletDbTest, OptionsFromArgsKeepCurrentValuesAsDefaults)
{
    struct Case {
        std::vector<std::string> args;
        bool unsafe_sync;
        // The inverse of `-privdb`: 0 gives true, while 1 or no option gives false.
        bool shared_memory;
        int64_t max_log_size_mb;
    };
    const std::vector<Case> cases{
        {{}, false, false, 100},
        {{"-unsafesqlitesync"}, true, false, 100},
        {{"-unsafesqlitesync=0"}, false, false, 100},
        {{"-privdb=0"}, false, true, 100},
        {{"-privdb=1"}, false, false, 100},
        {{"-dblogsize=7"}, false, false, 7},
    };
    for (const Case& c : cases) {
        // A new manager per case, so that no option carries over from the case before.
        ArgsManager args;
        for (const char* name : {"-unsafesqlitesync", "-privdb", "-dblogsize"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
        }
        // The first entry stands for the program name and is not parsed as an option. The pointers
        // added next stay valid because `cases` owns the strings.
        std::vector<const char*> argv{"halmiret-qt"};
        for (const std::string& a : c.args) argv.push_back(a.c_str());
        std::string error;
        ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;

        DatabaseOptions options;
        wallet::ReadDatabaseOptionsFromArgs(args, options);
        const std::string what = c.args.empty() ? "no options" : c.args[0];
        EXPECT_EQ(options.unsafe_sync, c.unsafe_sync) << what;
        EXPECT_EQ(options.shared_memory, c.shared_memory) << what;
        EXPECT_EQ(options.max_log_size_mb, c.max_log_size_mb) << what;
    }

    // Options that are not given leave whatever the caller had set.
    ArgsManager none;
    DatabaseOptions set;
    // All three values differ from the defaults seen above (false, false, 100), so a read that
    // reset them would be noticed.
    set.unsafe_sync = true;
    set.shared_memory = true;
    set.max_log_size_mb = 3;
    wallet::ReadDatabaseOptionsFromArgs(none, set);
    EXPECT_TRUE(set.unsafe_sync);
    EXPECT_TRUE(set.shared_memory);
    EXPECT_EQ(set.max_log_size_mb, 3);
}

} // namespace

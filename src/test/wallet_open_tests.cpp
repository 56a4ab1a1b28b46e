// Opening wallet paths by what is on disk, and listing the wallet directory: the matrix of file
// kinds against the caller's rules, foreign files left byte for byte as they were, file-system
// errors, and the directory walk (the chain's directories, symbolic links, backups, nesting and
// an unreadable subdirectory).

#include <wallet/db_open.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <test/util/btree_writer.h>
#include <test/util/child_log.h>
#include <test/util/permission_bits.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <wallet/berkeley_ro.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using wallet::DatabaseFormat;
using wallet::DatabaseOptions;
using wallet::DatabaseStatus;

/** `text` with "%s" replaced by `path` and "%f" by its data file. */
std::string Fill(std::string text, const fs::path& path)
{
    for (const auto& [mark, by] : {std::pair{"%s", path}, std::pair{"%f", path / "wallet.dat"}}) {
        const auto at = text.find(mark);
        if (at != std::string::npos) text.replace(at, 2, fs::PathToString(by));
    }
    return text;
}

/** An SQLite wallet file of `chain`; with `record`, one record in it, else none. */
void MakeSQLiteWallet(const fs::path& dir, ChainType chain, bool record = true)
{
    ChooseChainParams(chain);
    DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::CreateSQLiteDatabase(dir, {}, status, error);
    ASSERT_TRUE(db) << error.original;
    if (record) {
        ASSERT_TRUE(db->MakeBatch()->WriteKey(DataStream{std::span{std::as_bytes(std::span{"k", 1})}},
                                              DataStream{std::span{std::as_bytes(std::span{"v", 1})}}));
    } else {
        // An empty transaction: the table and the header without a record, as older versions
        // left a creation cut short. Without it, closing leaves the file empty.
        const auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->TxnBegin());
        ASSERT_TRUE(batch->TxnCommit());
    }
    db.reset();
    ChooseChainParams(ChainType::REGTEST);
}

/** A database of the user's own that carries the wallet's application id of this network. */
void MakeOwnSQLiteWithWalletId(const fs::path& dir)
{
    fs::create_directories(dir);
    const auto& ms = Params().MessageStart();
    const int32_t id = static_cast<int32_t>((uint32_t{ms[0]} << 24) | (uint32_t{ms[1]} << 16) | (uint32_t{ms[2]} << 8) | ms[3]);
    sqlite3* db{nullptr};
    ASSERT_EQ(sqlite3_open(fs::PathToString(dir / "wallet.dat").c_str(), &db), SQLITE_OK);
    const std::string sql = "PRAGMA application_id = " + std::to_string(id) +
                            "; CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES('mine')";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // The wallet configures the library before its first use in the process.
    sqlite3_shutdown();
    ASSERT_TRUE(wallet::IsSQLiteFile(dir / "wallet.dat"));
}

/** An SQLite file of some other program: a table of its own, no wallet table. */
void MakeForeignSQLite(const fs::path& dir)
{
    fs::create_directories(dir);
    sqlite3* db{nullptr};
    ASSERT_EQ(sqlite3_open(fs::PathToString(dir / "wallet.dat").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES('mine')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

/** What a creation cut short before its first commit leaves: an empty data file and, with
 *  `journal`, a journal of 512 bytes. */
void MakeCutCreation(const fs::path& dir, bool journal)
{
    fs::create_directories(dir);
    test::WriteTextFile(dir / "wallet.dat", "");
    if (journal) test::WriteTextFile(dir / "wallet.dat-journal", std::string(512, '\0'));
}

void MakeLegacy(const fs::path& dir)
{
    fs::create_directories(dir);
    test::WriteBytesFile(dir / "wallet.dat", test::BtreeWriter::Build({{"k", "v"}}));
}

/** Lets every user read and search `root` and everything under it. */
void OpenToAll(const fs::path& root)
{
    fs::permissions(root, fs::perms::all);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::all);
    }
}

class WalletOpenTest : public ::testing::Test
{
protected:
    void SetUp() override { ChooseChainParams(ChainType::REGTEST); }
    test::TempDir m_dir;
};

TEST_F(WalletOpenTest, FileKindsAgainstOpeningRules)
{
    struct Expect {
        DatabaseStatus status;
        const char* text; //!< with %s for the path; null when the format's own text is not checked
    };
    const Expect OK{DatabaseStatus::OK, ""};
    const Expect NOT_FOUND{DatabaseStatus::NOT_FOUND, "Failed to load database path '%s'. Path does not exist."};
    const Expect UNRECOGNISED{DatabaseStatus::BAD_FORMAT, "Failed to load database path '%s'. Data is not in recognized format."};
    const Expect EXISTS{DatabaseStatus::ALREADY_EXISTS, "Failed to create database path '%s'. Database already exists."};
    const Expect NOT_REQUIRED{DatabaseStatus::BAD_FORMAT, "Failed to load database path '%s'. Data is not in required format."};
    const Expect NO_BDB{DatabaseStatus::BAD_FORMAT,
                        "Failed to open database path '%s'. Build does not support Berkeley DB database format."};
    const Expect NO_FILE{DatabaseStatus::LOAD_FAILED,
                         "Failed to load database path '%s'. BerkeleyRODatabase: Failed to open database file"};
    const Expect NOT_LEGACY{DatabaseStatus::LOAD_FAILED, "Failed to load database path '%s'. Meta page number mismatch"};
    const Expect SQLITE_FAILED{DatabaseStatus::LOAD_FAILED, nullptr};
    const Expect NOT_A_WALLET{DatabaseStatus::BAD_FORMAT, "Failed to load database path '%s'. '%f' is not a wallet file."};
    const Expect CUT_NOT_LEGACY{DatabaseStatus::LOAD_FAILED, nullptr};

    struct Column {
        const char* name;
        DatabaseOptions options;
    };
    std::vector<Column> columns(6);
    columns[0].name = "no rules";
    columns[1].name = "must_exist";
    columns[1].options.must_exist = true;
    columns[2].name = "must_create";
    columns[2].options.must_create = true;
    columns[3].name = "BDB";
    columns[3].options.required_format = DatabaseFormat::BDB;
    columns[4].name = "BDB_RO";
    columns[4].options.required_format = DatabaseFormat::BDB_RO;
    columns[5].name = "SQLITE";
    columns[5].options.required_format = DatabaseFormat::SQLITE;

    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::vector<Expect> expect; //!< one per column
        bool foreign;               //!< the file's bytes must not change
    };
    // A wallet path that holds both a legacy file and an SQLite wallet cannot be made on disk:
    // both tests read the same file, whose byte 12 holds either magic or the other.
    const std::vector<Row> rows{
        {"absent", [](const fs::path&) {}, {OK, NOT_FOUND, OK, NO_BDB, NO_FILE, OK}, false},
        {"SQLite wallet of this network",
         [](const fs::path& p) { MakeSQLiteWallet(p, ChainType::REGTEST); },
         {OK, OK, EXISTS, NOT_REQUIRED, NOT_REQUIRED, OK},
         false},
        {"SQLite wallet file without records",
         [](const fs::path& p) { MakeSQLiteWallet(p, ChainType::REGTEST, false); },
         {OK, NOT_A_WALLET, OK, NOT_REQUIRED, NOT_REQUIRED, OK},
         true},
        {"creation cut short before its first commit: an empty data file and its journal",
         [](const fs::path& p) { MakeCutCreation(p, /*journal=*/true); },
         {OK, NOT_A_WALLET, OK, NO_BDB, CUT_NOT_LEGACY, OK},
         false},
        {"creation cut short before its journal: an empty data file alone",
         [](const fs::path& p) { MakeCutCreation(p, /*journal=*/false); },
         {OK, NOT_A_WALLET, OK, NO_BDB, CUT_NOT_LEGACY, OK},
         false},
        {"an empty data file beside a file of the user's",
         [](const fs::path& p) {
             MakeCutCreation(p, /*journal=*/false);
             test::WriteTextFile(p / "notes.txt", "mine");
         },
         {OK, UNRECOGNISED, OK, NO_BDB, CUT_NOT_LEGACY, OK},
         false},
        {"own database with the wallet's application id",
         MakeOwnSQLiteWithWalletId,
         {NOT_A_WALLET, NOT_A_WALLET, EXISTS, NOT_REQUIRED, NOT_REQUIRED, NOT_A_WALLET},
         true},
        {"SQLite wallet of another network",
         [](const fs::path& p) { MakeSQLiteWallet(p, ChainType::MAIN); },
         {UNRECOGNISED, UNRECOGNISED, EXISTS, NO_BDB, NOT_LEGACY, UNRECOGNISED},
         true},
        {"foreign SQLite file",
         MakeForeignSQLite,
         {UNRECOGNISED, UNRECOGNISED, EXISTS, NO_BDB, NOT_LEGACY, UNRECOGNISED},
         true},
        {"legacy file", MakeLegacy, {NO_BDB, NO_BDB, EXISTS, NO_BDB, OK, NOT_REQUIRED}, true},
        {"dangling symbolic link",
         [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); },
         {SQLITE_FAILED, UNRECOGNISED, SQLITE_FAILED, NO_BDB, NO_FILE, SQLITE_FAILED},
         false},
    };

    int n = 0;
    for (const Row& row : rows) {
        for (size_t c = 0; c < columns.size(); ++c) {
            SCOPED_TRACE(testing::Message() << row.name << " / " << columns[c].name);
            const fs::path cell = m_dir / ("cell" + std::to_string(n++));
            fs::create_directory(cell);
            const fs::path path = cell / "w";
            row.make(path);
            const std::string before = test::ReadTextFile(path / "wallet.dat");

            DatabaseStatus status{DatabaseStatus::OK};
            bilingual_str error;
            auto db = wallet::OpenWalletDatabase(path, columns[c].options, status, error);
            const Expect& want = row.expect[c];
            EXPECT_EQ(status, want.status) << error.original;
            EXPECT_EQ(db != nullptr, want.status == DatabaseStatus::OK);
            if (want.text) {
                EXPECT_EQ(error.original, Fill(want.text, path));
            }
            if (db) {
                const bool legacy = columns[c].options.required_format == DatabaseFormat::BDB_RO;
                EXPECT_EQ(db->Format(), legacy ? "bdb_ro" : "sqlite");
            }
            db.reset();
            // Nothing is made through a dangling link.
            EXPECT_FALSE(fs::exists(cell / "nowhere"));
            if (row.foreign) {
                EXPECT_EQ(test::ReadTextFile(path / "wallet.dat"), before);
            }
        }
    }
}

TEST_F(WalletOpenTest, ExistingFilesAreNeverTurnedIntoWallets)
{
    // A data file of any content, even one that is no SQLite file at all, is refused by
    // must_create and left unchanged; an empty one is a new wallet's to fill.
    const fs::path dir = m_dir / "w";
    fs::create_directory(dir);
    test::WriteTextFile(dir / "wallet.dat", "some notes");
    DatabaseOptions create;
    create.must_create = true;
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_EQ(wallet::OpenWalletDatabase(dir, create, status, error), nullptr);
    EXPECT_EQ(status, DatabaseStatus::ALREADY_EXISTS);
    EXPECT_EQ(test::ReadTextFile(dir / "wallet.dat"), "some notes");

    // A legacy file given as the wallet path itself.
    const fs::path file = m_dir / "old.dat";
    test::WriteBytesFile(file, test::BtreeWriter::Build({{"k", "v"}}));
    EXPECT_EQ(wallet::OpenWalletDatabase(file, create, status, error), nullptr);
    EXPECT_EQ(status, DatabaseStatus::ALREADY_EXISTS);
    DatabaseOptions read_only;
    read_only.required_format = DatabaseFormat::BDB_RO;
    auto legacy = wallet::OpenWalletDatabase(file, read_only, status, error);
    ASSERT_TRUE(legacy) << error.original;
    EXPECT_EQ(legacy->Filename(), fs::PathToString(file));

    test::WriteTextFile(dir / "wallet.dat", "");
    auto db = wallet::OpenWalletDatabase(dir, create, status, error);
    EXPECT_TRUE(db) << error.original;
    EXPECT_EQ(status, DatabaseStatus::OK);
}

TEST_F(WalletOpenTest, AnEmptyDataFileAnotherProcessLocksIsNoCutCreation)
{
    // Another process's creation that has not written its first page yet: the file is empty but
    // one of SQLite's locks is on it, so it is not told as a creation cut short.
    const fs::path dir = m_dir / "w";
    MakeCutCreation(dir, /*journal=*/true);
    DatabaseOptions load;
    load.must_exist = true;
    const auto answer = [&] {
        DatabaseStatus status;
        bilingual_str error;
        EXPECT_EQ(wallet::OpenWalletDatabase(dir, load, status, error), nullptr);
        return error.original;
    };

    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A reader's lock, as SQLite takes its shared byte range.
        const int fd = ::open((dir / "wallet.dat").c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x40000000 + 2;
        lock.l_len = 510;
        const char byte = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
        std::ignore = ::write(ready[1], &byte, 1);
        char wait;
        std::ignore = ::read(done[0], &wait, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    EXPECT_EQ(answer(), Fill("Failed to load database path '%s'. Data is not in recognized format.", dir));
    std::ignore = ::write(done[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (const int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);

    EXPECT_EQ(answer(), Fill("Failed to load database path '%s'. '%f' is not a wallet file.", dir));
}

TEST_F(WalletOpenTest, PathsThatCannotBeLookedAt)
{
    const fs::path locked = m_dir / "locked";
    MakeLegacy(locked / "w");
    const fs::path closed = m_dir / "closed";
    MakeLegacy(closed);
    OpenToAll(m_dir.path());
    fs::permissions(locked, fs::perms::none);
    fs::permissions(closed, fs::perms::none);
    const test::ChildOutcome out = test::RunInChild(m_dir.path(), [&] {
        test::ChildChecks check;
        check(test::ObeyPermissionBits(), "bound by permission bits");
        DatabaseStatus status{DatabaseStatus::OK};
        bilingual_str error;
        // A path inside a directory that may not be searched cannot be looked at.
        const fs::path inside = locked / "w";
        check(!wallet::OpenWalletDatabase(inside, {}, status, error), "no database");
        check(status == DatabaseStatus::BAD_PATH, "BAD_PATH");
        check(error.original == Fill("Failed to access database path '%s': Permission denied", inside), error.original);
        // A wallet directory that may not be searched: the data file's test fails for the caller.
        bool thrown = false;
        try {
            wallet::OpenWalletDatabase(closed, {}, status, error);
        } catch (const fs::filesystem_error&) {
            thrown = true;
        }
        check(thrown, "filesystem error thrown");
        return check.ok;
    });
    fs::permissions(locked, fs::perms::owner_all);
    fs::permissions(closed, fs::perms::owner_all);
    EXPECT_TRUE(out.success) << out.log;
}

TEST_F(WalletOpenTest, DamagedFilesAreRefusedNamingTheFileAndTheCause)
{
    // A wallet of several pages, so that a cut can fall inside the file or inside its first page.
    const fs::path model = m_dir / "model";
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::CreateSQLiteDatabase(model, {}, status, error);
        ASSERT_TRUE(db) << error.original;
        auto batch = db->MakeBatch();
        for (int i = 0; i < 200; ++i) {
            const std::string key = "key" + std::to_string(i);
            const std::string value(100, char('a' + i % 26));
            ASSERT_TRUE(batch->WriteKey(DataStream{std::as_bytes(std::span{key})}, DataStream{std::as_bytes(std::span{value})}));
        }
    }
    const std::string whole = test::ReadTextFile(model / "wallet.dat");
    ASSERT_GT(whole.size(), 8192u);

    struct Case {
        const char* name;
        std::function<std::string(std::string)> damage; //!< the file's new bytes
        const char* cause;
        bool unprivileged; //!< run as a user the file's permissions apply to
    };
    std::string bad_page_size = whole;
    bad_page_size[16] = 0;
    bad_page_size[17] = 3;
    const std::vector<Case> cases{
        {"truncated inside the file", [](std::string b) { return b.substr(0, b.size() / 2); }, "is truncated", false},
        {"truncated inside the first page", [](std::string b) { return b.substr(0, 700); }, "is truncated", false},
        {"damaged header", [&](std::string) { return bad_page_size; }, ": file is not a database", false},
        {"no permission", [](std::string b) { return b; }, ": Permission denied", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const bool verify : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (verify ? " / verified" : " / unverified"));
            const fs::path path = m_dir / ("damaged" + std::to_string(n++));
            fs::create_directories(path);
            const fs::path file = path / "wallet.dat";
            const std::string bytes = c.damage(whole);
            test::WriteTextFile(file, bytes);
            DatabaseOptions options;
            options.must_exist = true;
            options.verify = verify;
            const auto check_open = [&](test::ChildChecks& check) {
                DatabaseStatus status{DatabaseStatus::OK};
                bilingual_str error;
                const bool opened = wallet::OpenWalletDatabase(path, options, status, error) != nullptr;
                check(!opened, "refused");
                check(error.original.find(fs::PathToString(file)) != std::string::npos, "names the file: " + error.original);
                check(error.original.find(c.cause) != std::string::npos, "tells the cause: " + error.original);
                check(error.original.find("exclusive lock") == std::string::npos, "no lock talk: " + error.original);
            };
            if (c.unprivileged) {
                // Permissions do not stop root, which runs the tests: the check runs without
                // the capabilities that let it pass them.
                OpenToAll(m_dir.path());
                fs::permissions(file, fs::perms::none);
                const test::ChildOutcome out = test::RunInChild(m_dir.path(), [&] {
                    test::ChildChecks check;
                    check(test::ObeyPermissionBits(), "bound by permission bits");
                    check_open(check);
                    return check.ok;
                });
                fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
                EXPECT_TRUE(out.success) << out.log;
            } else {
                test::ChildChecks check;
                check_open(check);
                EXPECT_TRUE(check.ok);
            }
            EXPECT_EQ(test::ReadTextFile(file), bytes) << "the file is left as it was";
        }
    }
}

/** A file the SQLite test takes for a wallet of the selected network. */
void MakeSQLiteHeader(const fs::path& file)
{
    std::string bytes(512, '\0');
    bytes.replace(0, 16, std::string("SQLite format 3\0", 16));
    const auto& ms = Params().MessageStart();
    bytes.replace(68, 4, std::string(ms.begin(), ms.end()));
    test::WriteTextFile(file, bytes);
}

class WalletListDatabasesTest : public WalletOpenTest
{
protected:
    void SetUp() override
    {
        WalletOpenTest::SetUp();
        m_data = m_dir / "data";
        fs::create_directory(m_data);
        g_args.ForceSetValue("-datadir", fs::PathToString(m_data));
        g_args.ForgetCachedPaths();
    }
    void TearDown() override
    {
        g_args.ForceSetValue("-datadir", "");
        g_args.ForgetCachedPaths();
    }
    fs::path m_data;
};

using Listing = std::set<std::pair<std::string, std::string>>;

Listing AsSet(const std::vector<std::pair<fs::path, std::string>>& found)
{
    Listing out;
    for (const auto& [path, format] : found) out.emplace(fs::PathToString(path), format);
    return out;
}

TEST_F(WalletListDatabasesTest, DataDirectoryAsWalletDirectory)
{
    // The selected network's data directory, as the node names it.
    fs::create_directories(g_args.ResolveDataDir(/*net_specific=*/true));
    g_args.ForgetCachedPaths();
    const fs::path d = g_args.ResolveDataDir(/*net_specific=*/true);
    ASSERT_FALSE(d.empty());
    // The chain's own directories hold wallet-looking files that must not be found.
    for (const char* chain_dir : {"blocks", "chainstate", "indexes", "regtest", "testnet3"}) {
        MakeLegacy(d / chain_dir);
        MakeLegacy(d / chain_dir / "inner");
    }
    MakeLegacy(d / "testnet4" / "w4");
    test::WriteBytesFile(d / "wallet.dat", test::BtreeWriter::Build({{"k", "v"}}));
    test::WriteBytesFile(d / "old.dat", test::BtreeWriter::Build({{"k", "v"}}));
    test::WriteBytesFile(d / "old.bak", test::BtreeWriter::Build({{"k", "v"}}));
    MakeSQLiteHeader(d / "other.sqlite");
    fs::create_directories(d / "nested" / "deeper" / "w");
    MakeSQLiteHeader(d / "nested" / "deeper" / "w" / "wallet.dat");
    MakeLegacy(d / "nested" / "legacy");
    fs::create_directories(d / "empty");
    // A link to a directory elsewhere: listed under its own name, not walked into.
    const fs::path elsewhere = m_dir / "elsewhere";
    MakeLegacy(elsewhere);
    MakeLegacy(elsewhere / "sub");
    fs::create_directory_symlink(elsewhere, d / "link");

    const test::ChildOutcome out = test::RunInChild(m_dir.path(), [&] {
        test::ChildChecks check;
        const Listing found = AsSet(wallet::ListDatabases(d));
        const Listing expected{{"", "bdb"},
                               {"old.dat", "bdb"},
                               {"testnet4/w4", "bdb"},
                               {"nested/deeper/w", "sqlite"},
                               {"nested/legacy", "bdb"},
                               {"link", "bdb"}};
        std::string shown;
        for (const auto& [path, format] : found) shown += " (" + path + ", " + format + ")";
        check(found == expected, "the listing:" + shown);
        return check.ok;
    });
    EXPECT_TRUE(out.success) << out.log;
    EXPECT_TRUE(test::Contains(out.log, "Not recursively searching symlink/reparse point at '" +
                                            fs::PathToString(d / "link") + "'"))
        << out.log;
}

TEST_F(WalletListDatabasesTest, WalkErrorsKeepWhatWasFound)
{
    const fs::path w = m_dir / "wallets";
    const test::ChildOutcome missing = test::RunInChild(m_dir.path(), [&] { return wallet::ListDatabases(w).empty(); });
    EXPECT_TRUE(missing.success);
    EXPECT_TRUE(test::Contains(missing.log, "Error scanning directory entries under " + fs::PathToString(w) + ": "))
        << missing.log;

    const std::vector<std::string> names{"a", "b", "c", "d", "e", "f"};
    for (const auto& name : names) MakeLegacy(w / name);
    fs::create_directories(w / "locked" / "x");
    OpenToAll(m_dir.path());
    fs::permissions(w / "locked", fs::perms::none);
    // The walk's order is the file system's: the wallets met before the unreadable directory
    // are those listed before it at the top level.
    std::vector<std::string> before;
    for (const auto& entry : fs::directory_iterator(w)) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name == "locked") break;
        before.push_back(name);
    }
    const test::ChildOutcome out = test::RunInChild(m_dir.path(), [&] {
        test::ChildChecks check;
        check(test::ObeyPermissionBits(), "bound by permission bits");
        Listing expected;
        for (const auto& name : before) expected.emplace(name, "bdb");
        check(AsSet(wallet::ListDatabases(w)) == expected, "the wallets before the unreadable directory");
        return check.ok;
    });
    fs::permissions(w / "locked", fs::perms::owner_all);
    EXPECT_TRUE(out.success) << out.log;
    EXPECT_TRUE(test::Contains(out.log, "Error scanning directory entries under " + fs::PathToString(w) + ": "))
        << out.log;
}

TEST_F(WalletListDatabasesTest, FifosAndOtherNonRegularFilesAreSkippedUnopened)
{
    // Reading a FIFO waits for a writer: one named like a wallet's data file, directly or through
    // a link, must neither stall the listing nor be listed.
    const fs::path w = m_dir / "wallets";
    MakeLegacy(w / "real");
    fs::create_directories(w / "fifo");
    ASSERT_EQ(::mkfifo(fs::PathToString(w / "fifo" / "wallet.dat").c_str(), 0600), 0);
    fs::create_directories(w / "linked");
    fs::create_symlink(w / "fifo" / "wallet.dat", w / "linked" / "wallet.dat");
    ASSERT_EQ(::mkfifo(fs::PathToString(w / "wallet.dat").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(fs::PathToString(w / "top.dat").c_str(), 0600), 0);

    auto listing = std::async(std::launch::async, [&] { return AsSet(wallet::ListDatabases(w)); });
    if (listing.wait_for(std::chrono::seconds{5}) != std::future_status::ready) {
        // Release each stalled read so that the test ends.
        while (listing.wait_for(std::chrono::milliseconds{100}) != std::future_status::ready) {
            for (const fs::path& fifo : {w / "fifo" / "wallet.dat", w / "wallet.dat", w / "top.dat"}) {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        }
        FAIL() << "the listing waited on a FIFO";
    }
    EXPECT_EQ(listing.get(), (Listing{{"real", "bdb"}}));

    // Opening such a path refuses it without waiting, too.
    DatabaseOptions load;
    load.must_exist = true;
    DatabaseStatus status;
    bilingual_str error;
    EXPECT_FALSE(wallet::OpenWalletDatabase(w / "fifo", load, status, error));
    EXPECT_EQ(status, DatabaseStatus::BAD_FORMAT) << error.original;
}

} // namespace

// The SQLite wallet database with its batches and cursors: the file's identity and lock,
// verification, records, prefix ranges, transactions and the write semaphore, backups and
// rewrites, and a disk that fails a write, a sync or an open.

#include <wallet/held_files.h>
#include <wallet/sqlite.h>
#include <wallet/sqlite_batch.h>

#include <kernel/chainparams_select.h>
#include <test/util/child_log.h>
#include <test/util/permission_bits.h>
#include <test/util/sqlite_fault_vfs.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/tinyformat.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using wallet::DatabaseBatch;
using wallet::DatabaseCursor;
using wallet::DatabaseOptions;
using wallet::DatabaseStatus;
using wallet::SQLiteDatabase;

// The span only views the string's bytes, so it is good for as long as the string lives; a
// temporary made from a literal lasts to the end of the calling expression. A literal with a zero
// byte in it must come in as std::string with an explicit length, since conversion from a plain
// literal stops at the first zero.
std::span<const std::byte> AsSpan(const std::string& s) { return std::as_bytes(std::span{s.data(), s.size()}); }
DataStream Stream(const std::string& s) { return DataStream{AsSpan(s)}; }

// Builds fresh streams on each call, because a key is whatever the stream has left unread and a
// stream used before could name a different key. With overwrite false the call returns false for a
// key that exists and leaves its value alone.
bool Put(DatabaseBatch& batch, const std::string& key, const std::string& value, bool overwrite = true)
{
    return batch.WriteKey(Stream(key), Stream(value), overwrite);
}

// Keeps a record with an empty value apart from no record: the first gives an engaged optional
// holding "", the second nullopt. A read refused for another reason, such as a closed connection,
// gives nullopt too.
std::optional<std::string> Get(DatabaseBatch& batch, const std::string& key)
{
    DataStream value;
    if (!batch.ReadKey(Stream(key), value)) return std::nullopt;
    return value.str();
}

using Records = std::map<std::string, std::string>;

// Stops at the first status other than MORE, so a cursor that fails midway looks like one that
// ended early; the comparison with the expected records is what shows it. The map sorts by key and
// keeps the first of two equal keys, so neither the cursor's order nor a repeated key is checked
// here.
Records Drain(DatabaseCursor& cursor)
{
    Records out;
    // Both streams are reused for each record, which counts on Next leaving only the current
    // record's bytes in them.
    DataStream key, value;
    while (cursor.Next(key, value) == DatabaseCursor::Status::MORE) out.emplace(key.str(), value.str());
    return out;
}

// Result of one attempt to open: on failure db is null, while status and error say why. The wallet
// stays open, and its file locked, until db is destroyed, which is why many tests put an Opened in
// braces of its own before they touch the file or open it again.
struct Opened {
    std::unique_ptr<SQLiteDatabase> db;
    DatabaseStatus status;
    bilingual_str error;
};

// With the default options a missing wallet is created and an existing one is verified. Tests that
// need otherwise set must_exist or verify.
Opened OpenWallet(const fs::path& wallet_path, DatabaseOptions options = {})
{
    Opened o;
    o.db = wallet::CreateSQLiteDatabase(wallet_path, options, o.status, o.error);
    return o;
}

// The newline at the end belongs to the message. The same text is expected whether the lock is
// held by this process or by another.
std::string ExpectedLockText()
{
    return "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used by another instance of Halmiret?\n";
}

/** Opening a connection directly starts SQLite, which a wallet's first open must configure
 *  before it runs: after such an access with no wallet open, SQLite is stopped again. */
void StopSqliteIfNoWalletIsOpen()
{
    // The count is read and SQLite stopped under one hold of the mutex, so no wallet can be
    // counted in between the two. Shutting SQLite down while a wallet is open would pull the
    // library from under a live connection.
    LOCK(wallet::g_sqlite_setup_mutex);
    if (wallet::g_sqlite_open_count == 0) sqlite3_shutdown();
}

/** Runs `sql` on the file through SQLite alone, bypassing the wallet code. */
void RawExec(const fs::path& file, const std::string& sql)
{
    sqlite3* db{nullptr};
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
    StopSqliteIfNoWalletIsOpen();
}

// Gives the first column of the first row as text. No row, a NULL and a statement that does not
// prepare all give the empty string. EXPECT is used because gtest's ASSERT macros work only in
// functions returning void.
std::string RawQueryText(const fs::path& file, const std::string& sql)
{
    sqlite3* db{nullptr};
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt{nullptr};
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        // The text belongs to the statement, so it is copied before sqlite3_finalize releases it.
        if (text) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    StopSqliteIfNoWalletIsOpen();
    return out;
}

// Reads four bytes, most significant first, as SQLite stores the integers of its file header: fc
// e1 1e c1 gives 0xfce11ec1, which is 4242611905. Bytes past the end make at() throw.
uint32_t BigEndianAt(const std::string& bytes, size_t offset)
{
    uint32_t v = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set all
    // the higher bits of v.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + i));
    return v;
}

/** Overwrites the 1-based 4096-byte page `page` of `file` with garbage from byte `from` on. */
void GarbleFilePage(const fs::path& file, size_t page, size_t from)
{
    // The whole file is read, changed in memory and written back at the same length, so SQLite
    // meets damaged content and not a truncated file.
    std::string bytes = test::ReadTextFile(file);
    const size_t size = 4096;
    ASSERT_GE(bytes.size(), page * size);
    // For page 10 from byte 2048 this covers offsets 38912 to 40959, as 9 * 4096 + 2048 = 38912.
    // The values vary with the offset, beginning a5, a2, ab there, so the page is neither blank
    // nor uniform.
    for (size_t i = (page - 1) * size + from; i < page * size; ++i) bytes[i] = static_cast<char>(0xa5 ^ (i * 7));
    test::WriteTextFile(file, bytes);
}

// Gives each test a directory of its own and the regtest network, and checks afterwards that every
// wallet was closed. Tests that need another process fork it or use the child helpers, because
// gtest results recorded in a child do not reach the parent.
class WalletSqliteTest : public ::testing::Test
{
protected:
    // The chosen network is process-wide state, and some tests switch to the main network, so it
    // is set again before each test.
    void SetUp() override { ChooseChainParams(ChainType::REGTEST); }
    void TearDown() override
    {
        // The test body's local wallets are already destroyed when this runs. A count other than
        // zero therefore means that some open or close lost track of its share, which would also
        // keep SQLite from being configured afresh for the next test.
        LOCK(wallet::g_sqlite_setup_mutex);
        EXPECT_EQ(wallet::g_sqlite_open_count, 0) << "a database's share of the SQLite set-up was not released";
    }

    /** A wallet directory under the test's directory; opened, with `records` written. */
    std::unique_ptr<SQLiteDatabase> MakeWallet(const std::string& name, const Records& records = {},
                                               DatabaseOptions options = {})
    {
        // A failed open is reported here but comes back as null, so callers assert on the result
        // before they use it.
        Opened o = OpenWallet(m_dir / name, options);
        EXPECT_EQ(o.status, DatabaseStatus::OK) << o.error.original;
        if (!o.db) return nullptr;
        auto batch = o.db->MakeBatch();
        // One transaction: one sync instead of one per record.
        EXPECT_TRUE(batch->TxnBegin());
        // With no records the loop does nothing, yet the transaction is still begun and committed;
        // that empty commit is what gives a new file its table and header.
        for (const auto& [k, v] : records) EXPECT_TRUE(Put(*batch, k, v));
        EXPECT_TRUE(batch->TxnCommit());
        // The move is spelled out because o.db is a member, which a return statement does not move
        // by itself. The batch is destroyed after the pointer has moved, which is harmless to it
        // as the database object itself stays where it was.
        return std::move(o.db);
    }

    test::TempDir m_dir;
};

// Reads through a batch of its own on the same connection, so it does not wait for another batch's
// open transaction and would see that transaction's uncommitted records. A refused cursor gives an
// empty map, just like a wallet without records.
Records AllRecords(SQLiteDatabase& db)
{
    auto batch = db.MakeBatch();
    auto cursor = batch->GetNewCursor();
    if (!cursor) return {};
    return Drain(*cursor);
}

TEST_F(WalletSqliteTest, FreshFileCarriesTheNetworkAndSchemaAndReopeningChangesNoByte)
{
    const fs::path file = m_dir / "w" / "wallet.dat";
    {
        auto db = MakeWallet("w");
        ASSERT_TRUE(db);
        EXPECT_EQ(db->Format(), "sqlite");
        EXPECT_EQ(db->Filename(), fs::PathToString(file));
        EXPECT_EQ(db->Files(), (std::vector<fs::path>{file, fs::PathFromString(fs::PathToString(file) + "-journal")}));
    }
    // The wallet went out of scope above, so these are the bytes of a closed file, with nothing
    // still held back by a connection.
    const std::string bytes = test::ReadTextFile(file);
    ASSERT_GE(bytes.size(), 100u);
    // The length is given so that the zero byte ending SQLite's 16-byte signature is compared too.
    EXPECT_EQ(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
    const auto& ms = Params().MessageStart();
    // Offset 68 of the header holds the application id, big-endian, so the network's four
    // message-start bytes appear there in their own order.
    EXPECT_EQ(bytes.substr(68, 4), std::string(ms.begin(), ms.end()));
    EXPECT_EQ(BigEndianAt(bytes, 60), 0u) << "user_version";
    // The page cache is sized per connection; a size stored in the file would change its format.
    EXPECT_EQ(BigEndianAt(bytes, 48), 0u) << "suggested cache size";
    EXPECT_EQ(RawQueryText(file, "SELECT sql FROM sqlite_master WHERE type='table'"),
              "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
    EXPECT_TRUE(wallet::IsSQLiteFile(file));

    for (int i = 0; i < 2; ++i) {
        Opened again = OpenWallet(m_dir / "w");
        ASSERT_EQ(again.status, DatabaseStatus::OK) << again.error.original;
    }
    EXPECT_EQ(test::ReadTextFile(file), bytes);

    // On the main network the id is the pragma's signed form of fc e1 1e c1.
    ChooseChainParams(ChainType::MAIN);
    // The temporary wallet is destroyed within this statement, so the file is unlocked when the
    // raw query opens it.
    ASSERT_TRUE(MakeWallet("m"));
    EXPECT_EQ(RawQueryText(m_dir / "m" / "wallet.dat", "PRAGMA application_id"), "-52355391");
    EXPECT_EQ(test::ReadTextFile(m_dir / "m" / "wallet.dat").substr(68, 4), "\xfc\xe1\x1e\xc1");
}

TEST_F(WalletSqliteTest, ANewFileGetsItsTableAndHeaderWithItsFirstRecordsOrStaysEmpty)
{
    // How the first use of a new file ends, and what is then in it: nothing, or the table, the
    // header and exactly the records committed.
    struct Case {
        const char* name;
        // A failing ASSERT inside leaves only this callback, and the checks on the file still run
        // after it. The optional below tells two outcomes apart: none means a file of zero bytes,
        // while an empty Records means a file with the table and no rows.
        std::function<void(DatabaseBatch&)> use;
        std::optional<Records> stored; //!< none: the file stays empty
    };
    const std::vector<Case> cases{
        {"closed unused", [](DatabaseBatch&) {}, std::nullopt},
        {"first transaction aborted",
         [](DatabaseBatch& b) {
             ASSERT_TRUE(b.TxnBegin());
             ASSERT_TRUE(Put(b, "a", "1"));
             ASSERT_TRUE(b.TxnAbort());
         },
         std::nullopt},
        {"aborted, then committed",
         [](DatabaseBatch& b) {
             // The aborted attempt has to take the table and header back with it, and the next
             // transaction has to create them again. Only b may remain, so a leak of the first
             // attempt would show up as a.
             ASSERT_TRUE(b.TxnBegin());
             ASSERT_TRUE(Put(b, "a", "1"));
             ASSERT_TRUE(b.TxnAbort());
             ASSERT_TRUE(b.TxnBegin());
             ASSERT_TRUE(Put(b, "b", "2"));
             ASSERT_TRUE(b.TxnCommit());
         },
         Records{{"b", "2"}}},
        {"a write outside a transaction", [](DatabaseBatch& b) { ASSERT_TRUE(Put(b, "c", "3")); }, Records{{"c", "3"}}},
        {"an empty transaction committed",
         [](DatabaseBatch& b) {
             ASSERT_TRUE(b.TxnBegin());
             ASSERT_TRUE(b.TxnCommit());
         },
         Records{}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbered directories keep the cases apart, so each starts from a file that does not
        // exist yet.
        const fs::path path = m_dir / ("w" + std::to_string(n++));
        {
            Opened o = OpenWallet(path);
            ASSERT_TRUE(o.db) << o.error.original;
            auto batch = o.db->MakeBatch();
            // Within the connection the new file reads as a wallet without records.
            EXPECT_EQ(AllRecords(*o.db), Records{});
            c.use(*batch);
        }
        // Looked at after the braces have closed the connection, so this is the file's lasting
        // state.
        const fs::path file = path / "wallet.dat";
        EXPECT_EQ(wallet::IsSQLiteFile(file), c.stored.has_value());
        if (!c.stored) {
            EXPECT_EQ(fs::file_size(file), 0u);
            continue;
        }
        DatabaseOptions existing;
        // Without this the open could create a wallet at the path, and an empty result would not
        // prove that the earlier connection had stored the table.
        existing.must_exist = true;
        Opened again = OpenWallet(path, existing);
        ASSERT_TRUE(again.db) << again.error.original;
        EXPECT_EQ(AllRecords(*again.db), *c.stored);
    }

    // Killed with the first records written but not committed: the file holds no table, and
    // the next opening of the name makes a wallet of it from the start.
    const fs::path killed = m_dir / "killed";
    const test::ChildEnd end = test::RunForStatus(m_dir.path(), [&] {
        Opened o = OpenWallet(killed);
        if (!o.db) return false;
        auto batch = o.db->MakeBatch();
        if (!batch->TxnBegin() || !Put(*batch, "k", "v")) return false;
        // SIGKILL cannot be handled, so no destructor runs and nothing is rolled back or closed in
        // order. The returns around it are reached only if the set-up fails, and the parent then
        // sees that the child was not killed.
        std::raise(SIGKILL);
        return false;
    });
    ASSERT_TRUE(end.KilledBy(SIGKILL)) << end.log;
    EXPECT_FALSE(wallet::IsSQLiteFile(killed / "wallet.dat"));
    DatabaseOptions existing;
    existing.must_exist = true;
    // To an open that demands an existing wallet, the leftover file does not count as one; only an
    // open that may create takes the name over.
    EXPECT_FALSE(OpenWallet(killed, existing).db);
    auto remade = MakeWallet("killed", {{"x", "y"}});
    ASSERT_TRUE(remade);
    EXPECT_EQ(AllRecords(*remade), (Records{{"x", "y"}}));
}

// Tries the lock from both sides, because POSIX file locks belong to a process: a second
// connection in the same process is not stopped by the kernel's lock, so that case has to be
// refused by other means than the one in a child.
TEST_F(WalletSqliteTest, AnOpenWalletIsLockedAgainstThisAndOtherProcesses)
{
    auto db = MakeWallet("w", {{"k", "v"}});
    ASSERT_TRUE(db);

    Opened second = OpenWallet(m_dir / "w");
    EXPECT_FALSE(second.db);
    EXPECT_EQ(second.status, DatabaseStatus::LOAD_FAILED);
    EXPECT_EQ(second.error.original, ExpectedLockText());

    const fs::path path = m_dir / "w";
    const test::ChildOutcome child = test::RunInChild(m_dir.path(), [&] {
        Opened o = OpenWallet(path);
        test::ChildChecks check;
        check(o.status == DatabaseStatus::LOAD_FAILED, "status");
        check(o.error.original == ExpectedLockText(), "text: " + o.error.original);
        return check.ok;
    });
    EXPECT_TRUE(child.success) << child.log;

    // Closing the wallet is what gives the lock up. The open that follows shows that the refused
    // attempts neither kept a lock nor harmed the record.
    db.reset();
    Opened after = OpenWallet(m_dir / "w");
    ASSERT_EQ(after.status, DatabaseStatus::OK) << after.error.original;
    EXPECT_EQ(AllRecords(*after.db), (Records{{"k", "v"}}));
}

// Removal is tried in three states of the wallet: open in this process, open in another one, and
// closed everywhere. Only the last may delete the files.
TEST_F(WalletSqliteTest, FilesAreRemovedOnlyWhileNoOneElseLocksThem)
{
    const fs::path path = m_dir / "w";
    // The journal is listed although a closed wallet may have none; a missing file is no reason
    // for the removal to fail.
    const std::vector<fs::path> files{path / "wallet.dat", path / "wallet.dat-journal"};
    ASSERT_TRUE(MakeWallet("w", {{"k", "v"}}));

    {
        // Held by this process.
        Opened o = OpenWallet(path);
        ASSERT_TRUE(o.db) << o.error.original;
        EXPECT_FALSE(wallet::RemoveUnlessLockedElsewhere(files));
        EXPECT_TRUE(fs::exists(files[0]));
    }

    // Locked by another process, which may be making a wallet there.
    int ready[2];
    // Two pipes put the processes in step. The child reports on ready once its open attempt is
    // over, then blocks on done, so the wallet stays open for the whole time the parent tries to
    // remove it.
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    // Forked while this process has no wallet open, since a SQLite connection must not be carried
    // across a fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Opened o = OpenWallet(path);
        const char byte = o.db ? 'y' : 'n';
        std::ignore = ::write(ready[1], &byte, 1);
        char wait;
        // Blocks until the parent has made its checks. The _exit that follows runs no destructors;
        // the kernel drops the file lock with the process.
        std::ignore = ::read(done[0], &wait, 1);
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the child has tried to open, so the removal below cannot run before the lock is
    // taken. The byte tells whether the open worked; without that, a refused removal would prove
    // nothing.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    EXPECT_FALSE(wallet::RemoveUnlessLockedElsewhere(files));
    EXPECT_TRUE(fs::exists(files[0]));
    std::ignore = ::write(done[1], "x", 1);
    int status = 0;
    // Waiting for the child's end makes sure its lock is gone before the removal that must
    // succeed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (const int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);

    // No one's: removed, and a second call finds nothing to do.
    EXPECT_TRUE(wallet::RemoveUnlessLockedElsewhere(files));
    EXPECT_FALSE(fs::exists(files[0]));
    EXPECT_TRUE(wallet::RemoveUnlessLockedElsewhere(files));
}

TEST_F(WalletSqliteTest, VerifyRefusesOtherNetworksSchemasAndDamage)
{
    Records many;
    // 600 records of 8 key bytes and 200 value bytes come to 124800 bytes, over 30 pages of 4096,
    // so page 10 exists and holds wallet data when it is damaged.
    for (int i = 0; i < 600; ++i) many.emplace(tinyformat::FormatToString("key%05d", i), std::string(200, 'a' + i % 26));
    const auto& regtest_ms = Params().MessageStart();
    // Taken now, while regtest is chosen, because the first case switches to the main network
    // before the message is compared.
    const uint32_t regtest_id = BigEndianAt(std::string(regtest_ms.begin(), regtest_ms.end()), 0);

    struct Case {
        const char* name;
        // Makes the wallet unacceptable between its closing and its reopening. The first case
        // leaves the file alone and changes the network instead.
        std::function<void(const fs::path& file)> damage;
        std::function<bool(const std::string& error)> expected;
    };
    const std::vector<Case> cases{
        {"other network",
         [](const fs::path&) { ChooseChainParams(ChainType::MAIN); },
         [&](const std::string& e) {
             return e == tinyformat::FormatToString("SQLiteDatabase: Unexpected application id. Expected %u, got %u",
                                                    4242611905u, regtest_id);
         }},
        {"schema version 1",
         [](const fs::path& file) { RawExec(file, "PRAGMA user_version = 1"); },
         [](const std::string& e) {
             // The version is compared exactly, so a file with a newer schema is refused before
             // its records are read under the wrong rules.
             return e == "SQLiteDatabase: Unknown sqlite wallet schema version 1. Only version 0 is supported";
         }},
        {"garbage in a page",
         [](const fs::path& file) { GarbleFilePage(file, 10, 2048); },
         [](const std::string& e) {
             // The heading, then each row of the check on a line of its own.
             return e.starts_with("Failed to verify database\n") &&
                    e.find("\nrow ") != std::string::npos &&
                    e.find("missing from index sqlite_autoindex_main_1\n") != std::string::npos;
         }},
        {"garbage page",
         [](const fs::path& file) { GarbleFilePage(file, 10, 0); },
         [](const std::string& e) {
             // The two garbage cases differ in where the damage begins. From byte 2048 on, the
             // start of the page survives and the check can run and list what is wrong; from byte
             // 0 the page header is lost as well, and the check statement itself fails.
             return e == "SQLiteDatabase: Failed to execute statement to verify database: database disk image is malformed";
         }},
    };
    for (const Case& c : cases) {
        // The first case leaves the main network chosen, so every round sets regtest again before
        // it makes its wallet.
        ChooseChainParams(ChainType::REGTEST);
        const std::string name = c.name;
        ASSERT_TRUE(MakeWallet(name, many));
        c.damage(m_dir / name / "wallet.dat");
        Opened o = OpenWallet(m_dir / name);
        EXPECT_FALSE(o.db) << c.name;
        EXPECT_EQ(o.status, DatabaseStatus::VERIFY_FAILED) << c.name;
        EXPECT_TRUE(c.expected(o.error.original)) << c.name << ": " << o.error.original;

        DatabaseOptions unverified;
        // The same file opens once verification is off, which shows that the refusal came from
        // verification and not from some other step of opening.
        unverified.verify = false;
        EXPECT_EQ(OpenWallet(m_dir / name, unverified).status, DatabaseStatus::OK) << c.name;
    }
}

TEST_F(WalletSqliteTest, ReadOnlyFileAndUnusablePathsFailToLoad)
{
    ASSERT_TRUE(MakeWallet("ro", {{"k", "v"}}));
    const fs::path file = m_dir / "ro" / "wallet.dat";
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    // Root ignores permission bits, so the attempt runs without the capabilities that let it: as
    // the owner, who may write the directories but not the file.
    ASSERT_EQ(chmod(m_dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod((m_dir / "ro").c_str(), 0777), 0);
    // Read before the attempt, to show later that a refused open did not write to the file.
    const std::string before = test::ReadTextFile(file);
    const fs::path path = m_dir / "ro";
    // The attempt runs in a child because it gives up rights the rest of the tests still need. The
    // child uses no gtest macros: its exit code is 0 for success, or 10, 11 or 12 for the step
    // that failed.
    const pid_t pid = fork();
    if (pid == 0) {
        if (!test::ObeyPermissionBits()) _exit(10);
        Opened o = OpenWallet(path);
        if (o.status != DatabaseStatus::LOAD_FAILED) _exit(11);
        if (o.error.original != "SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed") _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Checked before the exit status is read, since WEXITSTATUS means something only for a child
    // that exited by itself.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status);
    EXPECT_EQ(test::ReadTextFile(file), before);

    // A wallet path below a regular file cannot become a directory.
    test::WriteTextFile(m_dir / "plain", "x");
    Opened under_file = OpenWallet(m_dir / "plain" / "w");
    EXPECT_EQ(under_file.status, DatabaseStatus::LOAD_FAILED);
    EXPECT_FALSE(under_file.error.empty());
}

TEST_F(WalletSqliteTest, AFailedProcessWideSetUpReleasesItsShare)
{
    // SQLite refuses to be configured once it runs, which makes the first open's set-up fail.
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    // This would be the process's first wallet. Configuring SQLite is allowed only before it
    // starts, and the call above has started it, so the very first configuration step reports
    // SQLITE_MISUSE.
    Opened o = OpenWallet(m_dir / "w");
    EXPECT_EQ(o.status, DatabaseStatus::LOAD_FAILED);
    EXPECT_EQ(o.error.original,
              tinyformat::FormatToString("SQLiteDatabase: Failed to setup error log: %s\n", sqlite3_errstr(SQLITE_MISUSE)));
    {
        // The braces matter: the mutex is given back before the next open, which has to change the
        // same count.
        LOCK(wallet::g_sqlite_setup_mutex);
        EXPECT_EQ(wallet::g_sqlite_open_count, 0);
    }
    // With the count back at zero SQLite was shut down, so the next open configures it afresh.
    EXPECT_TRUE(MakeWallet("w", {{"k", "v"}}));
}

TEST_F(WalletSqliteTest, UnsafeSyncTurnsSynchronousOffAndWarnsAtEveryOpen)
{
    const auto synchronous = [](SQLiteDatabase& db) {
        bilingual_str error;
        return wallet::ReadPragmaValue(db.m_db, "synchronous", "synchronous", error).value_or(-1);
    };
    EXPECT_EQ(synchronous(*MakeWallet("safe")), 2) << "SQLite's default, FULL";

    const fs::path path = m_dir / "unsafe";
    // Runs in a child so that the log can be examined as a whole, without lines from wallets
    // opened in this process.
    const test::ChildOutcome child = test::RunInChild(m_dir.path(), [&] {
        DatabaseOptions options;
        options.unsafe_sync = true;
        test::ChildChecks check;
        // A second open of the same path shows that the warning is tied to each open and not only
        // to the first or to the making of the file.
        for (int i = 0; i < 2; ++i) {
            Opened o = OpenWallet(path, options);
            check(o.db != nullptr, o.error.original);
            if (o.db) check(synchronous(*o.db) == 0, "synchronous is OFF");
        }
        return check.ok;
    });
    EXPECT_TRUE(child.success) << child.log;
    const std::string warning =
        "SQLite is configured to not wait for data to be flushed to disk. Data loss and corruption may occur.";
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        // Each search starts one character after the last match.
        for (size_t at = child.log.find(text); at != std::string::npos; at = child.log.find(text, at + 1)) ++n;
        return n;
    };
    // A line may reach the child's log twice; each open logs the wallet's directory once.
    const size_t opens = count("Using wallet " + fs::PathToString(path) + "\n");
    // The number of warnings is compared with the number of opens and not with 2: if both kinds of
    // line reach the log twice, the counts are 4 and 4 and still agree.
    EXPECT_GE(opens, 2u) << child.log;
    EXPECT_EQ(count(warning), opens) << child.log;
}

TEST_F(WalletSqliteTest, TraceShowsBoundValuesOfReadsOnlyAndOnlyWhenOnAtOpen)
{
    const fs::path traced = m_dir / "traced";
    const fs::path quiet = m_dir / "quiet";
    const test::ChildOutcome child = test::RunInChild(m_dir.path(), [&] {
        test::ChildChecks check;
        VLLog::Logger& logger = LoggerInstance();
        // Opened before tracing is switched on, while the other wallet is opened after. Both are
        // then used with tracing on, so a difference in the log can come only from the state at
        // opening.
        Opened off = OpenWallet(quiet);
        logger.EnableCategory(VLLog::WALLETDB);
        check(logger.SetCategoryLevelByName("walletdb", "trace"), "trace level");
        Opened on = OpenWallet(traced);
        check(on.db && off.db, "open");
        if (!on.db || !off.db) return false;
        for (SQLiteDatabase* db : {on.db.get(), off.db.get()}) {
            auto batch = db->MakeBatch();
            check(Put(*batch, "k", "SECRETVALUE"), "write");
            check(Get(*batch, "k") == "SECRETVALUE", "read");
        }
        return check.ok;
    });
    ASSERT_TRUE(child.success) << child.log;
    // The statement texts carry the file's path in front, which lets the two wallets be told apart
    // in one log.
    const std::string prefix = "[" + fs::PathToString(traced / "wallet.dat") + "] SQLite Statement: ";
    // Blobs are shown in hexadecimal, and 6b is the letter k. The read has its key filled in,
    // while the write keeps its question marks, so what gets stored stays out of the log.
    EXPECT_TRUE(test::Contains(child.log, prefix + "SELECT value FROM main WHERE key = x'6b'")) << child.log;
    EXPECT_TRUE(test::Contains(child.log, prefix + "INSERT or REPLACE into main values(?, ?)")) << child.log;
    EXPECT_FALSE(test::Contains(child.log, "SECRETVALUE")) << "a written value reached the log";
    // The same value in hexadecimal. Since traced blobs are printed this way, searching for the
    // plain text alone could miss it.
    EXPECT_FALSE(test::Contains(child.log, "53454352455456414c5545")) << "a written value reached the log";
    EXPECT_FALSE(test::Contains(child.log, fs::PathToString(quiet / "wallet.dat") + "] SQLite Statement"))
        << "a database opened while tracing was off traced";
}

TEST_F(WalletSqliteTest, PrefixRangesFollowTheBigEndianIncrement)
{
    const auto hex = [](const std::vector<std::byte>& v) {
        std::string out;
        for (std::byte b : v) out += tinyformat::FormatToString("%02x", std::to_integer<unsigned>(b));
        return out;
    };
    // Each pair is a prefix and the first key after its range, in hexadecimal. After 01 ff comes
    // 02, because the last byte cannot grow and the one before it does; 01 fe ff gives 01 ff in
    // the same way. A prefix of ff bytes only, or an empty one, has no upper end, written as an
    // empty string.
    const std::vector<std::pair<std::string, std::string>> bounds{
        {std::string("\x00", 1), "01"}, {"\x05", "06"}, {"\x01\xff", "02"}, {"\x01\xfe\xff", "01ff"},
        {"\xff", ""},                   {"\xff\xff", ""}, {"", ""},
    };
    for (const auto& [prefix, end] : bounds) EXPECT_EQ(hex(wallet::PrefixUpperBound(AsSpan(prefix))), end);

    // Each prefix against keys just inside and just outside its range.
    const std::vector<std::string> keys{"",          std::string("\x00", 1), std::string("\x00\x00", 2),
                                        std::string("\x00\xff", 2), "\x01",  "\x01\xfe",
                                        "\x01\xff",  std::string("\x01\xff\x00", 3), "\x01\xff\xff",
                                        "\x02",      std::string("\x02\x00", 2), "\xfe\xff",
                                        "\xff",      std::string("\xff\x00", 2), "\xff\xff",
                                        "\xff\xff\xff"};
    // Each value repeats its key behind a "v", so a value returned with the wrong key would be
    // noticed.
    Records all;
    for (const std::string& k : keys) all.emplace(k, "v" + k);
    auto db = MakeWallet("w");
    ASSERT_TRUE(db);
    auto batch = db->MakeBatch();
    for (const std::string& prefix : {std::string("\x00", 1), std::string("\x01\xff"), std::string("\xff"),
                                      std::string("\xff\xff"), std::string()}) {
        Records inside, outside;
        // The expected split comes from starts_with and not from PrefixUpperBound, so an error in
        // the bound cannot hide in the expectation. For the prefix 01 ff, the keys 01 ff, 01 ff 00
        // and 01 ff ff are inside, while 01 fe and 02 are outside.
        for (const auto& [k, v] : all) (k.starts_with(prefix) ? inside : outside).emplace(k, v);
        // An empty prefix matches every key, so this clears what the previous round left before
        // all the records are written again.
        ASSERT_TRUE(batch->ErasePrefix(AsSpan(std::string())));
        for (const auto& [k, v] : all) ASSERT_TRUE(Put(*batch, k, v));

        auto cursor = batch->GetNewPrefixCursor(AsSpan(prefix));
        ASSERT_TRUE(cursor);
        EXPECT_EQ(Drain(*cursor), inside) << "cursor, prefix " << hex(wallet::PrefixUpperBound(AsSpan(prefix)));
        // The cursor is ended before the erase, so no read through it is still open on the
        // connection.
        cursor.reset();
        EXPECT_TRUE(batch->ErasePrefix(AsSpan(prefix)));
        EXPECT_EQ(AllRecords(*db), outside) << "erase, prefix of size " << prefix.size();
    }
}

TEST_F(WalletSqliteTest, RecordsKeepEmptyKeysAndRefuseSilentOverwrites)
{
    auto db = MakeWallet("w");
    ASSERT_TRUE(db);
    auto batch = db->MakeBatch();

    EXPECT_TRUE(Put(*batch, "", ""));
    // One zero byte is a key different from the empty key: keys are compared with their length,
    // and a zero does not end them.
    EXPECT_TRUE(Put(*batch, std::string("\0", 1), "nul"));
    // Empty data needs care because SQLite takes a blob bound from a null pointer as NULL, which
    // the table's NOT NULL columns refuse. The empty key and value must be stored as blobs of
    // length zero and come back as a found record.
    EXPECT_EQ(Get(*batch, ""), "");
    EXPECT_TRUE(batch->HasKey(Stream("")));
    EXPECT_EQ(Get(*batch, std::string("\0", 1)), "nul");

    EXPECT_TRUE(Put(*batch, "k", "old"));
    // A refused overwrite is told by the result alone, and the old value stays.
    EXPECT_FALSE(Put(*batch, "k", "new", /*overwrite=*/false));
    EXPECT_EQ(Get(*batch, "k"), "old");
    EXPECT_TRUE(Put(*batch, "k", "new", /*overwrite=*/true));
    EXPECT_EQ(Get(*batch, "k"), "new");

    EXPECT_FALSE(Get(*batch, "absent"));
    EXPECT_FALSE(batch->HasKey(Stream("absent")));
    // Erasing a key that does not exist counts as success, because the state asked for already
    // holds. Callers cannot learn from the result whether a record was removed.
    EXPECT_TRUE(batch->EraseKey(Stream("absent")));
    EXPECT_TRUE(batch->EraseKey(Stream("k")));
    EXPECT_FALSE(batch->HasKey(Stream("k")));

    // A key is the stream's unread bytes only.
    DataStream key = Stream("xkey");
    std::byte skipped;
    // Moves the stream past its x, so only "key" is left to read. The write must use that
    // remainder and not the stream's whole buffer.
    key.read({&skipped, 1});
    EXPECT_TRUE(batch->WriteKey(std::move(key), Stream("value")));
    EXPECT_EQ(Get(*batch, "key"), "value");

    // The value stream is replaced, not appended to.
    DataStream value = Stream("leftover");
    EXPECT_TRUE(batch->ReadKey(Stream("key"), value));
    EXPECT_EQ(value.str(), "value");

    // Once the connection is closed every operation fails at once.
    batch->Close();
    // The batch object outlives the connection on purpose. The calls below must each return false
    // or a null cursor, and not reach into a closed connection or wait for the write semaphore.
    db->Close();
    EXPECT_FALSE(batch->ReadKey(Stream("key"), value));
    EXPECT_FALSE(Put(*batch, "a", "b"));
    EXPECT_FALSE(batch->EraseKey(Stream("key")));
    EXPECT_FALSE(batch->HasKey(Stream("key")));
    EXPECT_FALSE(batch->ErasePrefix(AsSpan("k")));
    EXPECT_FALSE(batch->GetNewCursor());
    EXPECT_FALSE(batch->GetNewPrefixCursor(AsSpan("k")));
    EXPECT_FALSE(batch->TxnBegin());
}

TEST_F(WalletSqliteTest, TransactionsAreOwnedByOneBatch)
{
    auto db = MakeWallet("w");
    ASSERT_TRUE(db);
    auto first = db->MakeBatch();
    auto second = db->MakeBatch();

    // Ending a transaction that was never begun is refused, which also keeps the write semaphore
    // from being released by a batch that does not hold it.
    EXPECT_FALSE(first->TxnCommit());
    EXPECT_FALSE(first->TxnAbort());
    ASSERT_TRUE(first->TxnBegin());
    // Beginning twice on one batch returns false at once; waiting here would mean waiting for
    // itself.
    EXPECT_FALSE(first->TxnBegin());
    EXPECT_TRUE(first->HasActiveTxn());
    EXPECT_FALSE(second->HasActiveTxn());
    // The database answers for the connection, whichever batch began the transaction; a batch
    // answers for itself only.
    EXPECT_TRUE(db->HasActiveTxn());

    EXPECT_TRUE(Put(*first, "a", "1"));
    // Reads through another batch use the same connection: they see the change and do not wait.
    EXPECT_EQ(Get(*second, "a"), "1");
    // The connection has a transaction, but this batch did not begin it, so it may not end it. The
    // abort by the owner below still finds the transaction open.
    EXPECT_FALSE(second->TxnCommit());
    EXPECT_TRUE(first->TxnAbort());
    EXPECT_FALSE(Get(*second, "a"));
    EXPECT_FALSE(db->HasActiveTxn());

    ASSERT_TRUE(first->TxnBegin());
    EXPECT_TRUE(Put(*first, "b", "2"));
    EXPECT_TRUE(first->TxnCommit());
    EXPECT_FALSE(first->HasActiveTxn());
    // Had the commit kept the semaphore, this write through the other batch could not go ahead.
    EXPECT_TRUE(Put(*second, "c", "3")) << "the semaphore was given back";
    EXPECT_EQ(AllRecords(*db), (Records{{"b", "2"}, {"c", "3"}}));
}

TEST_F(WalletSqliteTest, AnotherThreadsWriteWaitsForTheCommit)
{
    auto db = MakeWallet("w");
    ASSERT_TRUE(db);
    auto owner = db->MakeBatch();
    ASSERT_TRUE(owner->TxnBegin());
    ASSERT_TRUE(Put(*owner, "in-txn", "1"));

    // Opens once the writer thread is running and has its batch, so the wait below is not spent on
    // starting the thread.
    std::latch started{1};
    std::atomic<bool> written{false};
    std::thread writer{[&] {
        auto other = db->MakeBatch();
        started.count_down();
        const bool ok = Put(*other, "outside", "2");
        written = ok;
    }};
    started.wait();
    // A writer that does not wait would very likely be done within this time. The pause can let a
    // fault slip through on a slow machine, but it cannot fail a writer that does wait.
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    EXPECT_FALSE(written.load()) << "the write did not wait for the open transaction";
    ASSERT_TRUE(owner->TxnCommit());
    // Joining makes the writer's result final before it is read, and the thread has to be over
    // before db is destroyed.
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(AllRecords(*db), (Records{{"in-txn", "1"}, {"outside", "2"}}));
}

TEST_F(WalletSqliteTest, WritingThroughASecondBatchWhileHoldingATransactionIsCaught)
{
    auto db = MakeWallet("w");
    ASSERT_TRUE(db);
    auto owner = db->MakeBatch();
    auto other = db->MakeBatch();
    ASSERT_TRUE(owner->TxnBegin());
    {
        // While this object is in scope a failed check throws, so it can be caught. The check
        // exists because the thread that holds the transaction would otherwise wait for a
        // semaphore that only it can release.
        AssertionsThrowForTesting throwing;
        try {
            Put(*other, "k", "v");
            ADD_FAILURE() << "no check fired";
        } catch (const NonFatalCheckError& e) {
            EXPECT_TRUE(std::string{e.what()}.find("write semaphore") != std::string::npos) << e.what();
        }
        EXPECT_THROW((void)other->TxnBegin(), NonFatalCheckError);
        // A rewrite needs the database to itself as well, so it is caught in the same way as a
        // write or a second transaction.
        EXPECT_THROW((void)db->Rewrite(), NonFatalCheckError);
    }
    EXPECT_TRUE(owner->TxnAbort());
    // Works through the very batch whose write was refused, so the thrown check left neither the
    // batch nor the semaphore in a half-taken state.
    EXPECT_TRUE(Put(*other, "k", "v"));
}

TEST_F(WalletSqliteTest, ATransactionSQLiteRolledBackTakesNoFurtherWrites)
{
    auto db = MakeWallet("w");
    ASSERT_TRUE(db);
    auto owner = db->MakeBatch();
    ASSERT_TRUE(owner->TxnBegin());
    ASSERT_TRUE(Put(*owner, "a", "1"));
    // What SQLite does by itself after some I/O errors.
    ASSERT_EQ(sqlite3_exec(db->m_db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    // After the rollback SQLite is back in autocommit mode, where a lone write is stored at once.
    // The batch still believes in its transaction, so it has to notice the difference and refuse.
    EXPECT_FALSE(Put(*owner, "b", "2")) << "a write meant for the transaction would be committed alone";
    EXPECT_FALSE(owner->EraseKey(Stream("a")));
    EXPECT_FALSE(owner->TxnCommit());
    // The failed commit still ends the transaction for the batch; otherwise the semaphore would
    // stay taken and later writers would wait for good.
    EXPECT_FALSE(owner->HasActiveTxn());
    auto other = db->MakeBatch();
    EXPECT_TRUE(Put(*other, "c", "3")) << "the semaphore was given back";
    EXPECT_EQ(AllRecords(*db), (Records{{"c", "3"}}));
}

// Fails the rollback statement, so a batch closed with its transaction must reconnect.
class FailingRollback : public wallet::SQliteExecHandler
{
public:
    int Execute(SQLiteDatabase& database, const std::string& statement) override
    {
        // Matches the exact text of the rollback statement. Other statements go to the base class,
        // so beginning and writing work normally.
        if (statement == "ROLLBACK TRANSACTION") return SQLITE_IOERR;
        return SQliteExecHandler::Execute(database, statement);
    }
};

TEST_F(WalletSqliteTest, ABatchClosedMidTransactionStoresNothing)
{
    const fs::path dir = m_dir.path();
    const fs::path path = m_dir / "w";
    const test::ChildOutcome child = test::RunInChild(dir, [&] {
        test::ChildChecks check;
        Opened o = OpenWallet(path);
        if (!o.db) return false;
        {
            // Destroyed with its transaction open and the normal handler in place, so the rollback
            // works and the connection is kept.
            auto batch = o.db->MakeBatch();
            check(batch->TxnBegin() && Put(*batch, "aborted", "1"), "first transaction");
        }
        {
            // Made as the concrete type in order to set the handler. Here the rollback fails when
            // the batch is destroyed; closing the connection is then what gets rid of the
            // uncommitted record.
            auto batch = std::make_unique<wallet::SQLiteBatch>(*o.db);
            batch->SetExecHandler(std::make_unique<FailingRollback>());
            check(batch->TxnBegin() && Put(*batch, "dropped", "2"), "second transaction");
        }
        check(o.db->m_db != nullptr, "reconnected");
        auto batch = o.db->MakeBatch();
        check(Put(*batch, "after", "3"), "a later write");
        check(AllRecords(*o.db) == Records{{"after", "3"}}, "only the later record");
        // Reconnecting means letting the file go and taking it again, so the exclusive lock must
        // be back in place afterwards.
        check(OpenWallet(path).status == DatabaseStatus::LOAD_FAILED, "still locked");
        return check.ok;
    });
    EXPECT_TRUE(child.success) << child.log;
    EXPECT_TRUE(test::Contains(child.log, "SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly committed or aborted"));
    EXPECT_TRUE(test::Contains(child.log, "SQLiteBatch: Failed to abort the transaction"));
    EXPECT_TRUE(test::Contains(child.log, "SQLiteBatch: Batch closed and failed to abort transaction, resetting db connection.."));
}

TEST_F(WalletSqliteTest, BackupIsACompleteCopyOrNothing)
{
    auto db = MakeWallet("w", {{"a", "1"}, {"b", "2"}});
    ASSERT_TRUE(db);
    const fs::path dest_dir = m_dir / "copy";
    fs::create_directory(dest_dir);
    const fs::path dest = dest_dir / "wallet.dat";

    ASSERT_TRUE(db->Backup(fs::PathToString(dest)));
    // Counts the directory's entries: one means that the copy is there and the file it was built
    // in is not.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest_dir), fs::directory_iterator{}), 1) << "no working file is left";
    struct stat st{};
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    // Only the owner may read or write the copy, whatever the process's umask would allow.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        Opened copy = OpenWallet(dest_dir);
        ASSERT_EQ(copy.status, DatabaseStatus::OK) << copy.error.original;
        EXPECT_EQ(AllRecords(*copy.db), (Records{{"a", "1"}, {"b", "2"}}));
    }

    // A backup never replaces a file, an older backup included.
    const std::string old_backup = test::ReadTextFile(dest);
    EXPECT_FALSE(db->Backup(fs::PathToString(dest)));
    EXPECT_EQ(test::ReadTextFile(dest), old_backup);

    // A step that fails after writing part of the copy leaves nothing behind.
    const fs::path second = dest_dir / "second.dat";
    {
        auto batch = db->MakeBatch();
        ASSERT_TRUE(batch->TxnBegin());
        // 200 values of 500 bytes make 100000 bytes, some 25 pages, so a step of two pages surely
        // leaves the copy incomplete.
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(Put(*batch, "more" + std::to_string(i), std::string(500, 'x')));
        ASSERT_TRUE(batch->TxnCommit());
    }
    // Copies two pages for real and then reports an error, which leaves a partly written working
    // file to clean up; a hook that only returned the error would not test that.
    db->m_backup_step_for_testing = [](sqlite3_backup* backup) {
        sqlite3_backup_step(backup, 2);
        return SQLITE_IOERR;
    };
    EXPECT_FALSE(db->Backup(fs::PathToString(second)));
    EXPECT_EQ(test::ReadTextFile(dest), old_backup);
    EXPECT_EQ(std::distance(fs::directory_iterator(dest_dir), fs::directory_iterator{}), 1) << "no working file is left";
    // The hook would fail the later backups too, which are meant to use the normal step.
    db->m_backup_step_for_testing = nullptr;

    // A destination that cannot be created.
    EXPECT_FALSE(db->Backup(fs::PathToString(m_dir / "missing" / "wallet.dat")));

    // A directory means the wallet file in it.
    const fs::path into = m_dir / "into";
    fs::create_directory(into);
    ASSERT_TRUE(db->Backup(fs::PathToString(into)));
    Opened from_dir = OpenWallet(into);
    ASSERT_EQ(from_dir.status, DatabaseStatus::OK) << from_dir.error.original;
    // The two first records and the 200 added later.
    EXPECT_EQ(AllRecords(*from_dir.db).size(), 202u);
}

TEST_F(WalletSqliteTest, BackupWaitsForAnOpenTransactionAndCopiesOnlyCommittedRecords)
{
    auto db = MakeWallet("w", {{"a", "1"}});
    ASSERT_TRUE(db);
    auto owner = db->MakeBatch();
    ASSERT_TRUE(owner->TxnBegin());
    ASSERT_TRUE(Put(*owner, "never-committed", "x"));

    const fs::path dest = m_dir / "copy";
    fs::create_directory(dest);
    std::latch started{1};
    std::atomic<bool> done{false};
    std::thread backup{[&] {
        started.count_down();
        // The result converts to bool only explicitly. It is stored after the backup returns, so
        // done stays false while the backup waits.
        done = bool{db->Backup(fs::PathToString(dest))};
    }};
    started.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    EXPECT_FALSE(done.load()) << "the backup ran inside another batch's transaction";
    // The abort lets the waiting backup go on. Its copy must then hold a alone, though the backup
    // was asked for while the other record was visible on the connection.
    ASSERT_TRUE(owner->TxnAbort());
    backup.join();
    ASSERT_TRUE(done.load());
    Opened copy = OpenWallet(dest);
    ASSERT_EQ(copy.status, DatabaseStatus::OK) << copy.error.original;
    EXPECT_EQ(AllRecords(*copy.db), (Records{{"a", "1"}}));
}

/** The names in `dir`, sorted. */
std::vector<std::string> NamesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(fs::PathToString(entry.path().filename()));
    // Directory iteration has no fixed order, so the names are sorted to make lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// A backup cut short by the death of its process leaves its working file; the next opening of
// the wallet removes exactly that file, and no file that only looks like one.
TEST_F(WalletSqliteTest, ABackupCutShortByAKillHasItsWorkingFileRemovedAtTheNextOpening)
{
    ASSERT_TRUE(MakeWallet("w", {{"a", "1"}}));
    const fs::path dest_dir = m_dir / "copy";
    fs::create_directory(dest_dir);
    const fs::path dest = dest_dir / "b.dat";
    // Both names begin like a working file of b.dat. They must survive, so the clean-up cannot go
    // by the look of a name.
    for (const char* name : {"b.dat.tmp0123456789abcdef", "b.dat.tmpAbCdEf"})
        test::WriteTextFile(dest_dir / name, "mine");
    const std::vector<std::string> theirs = NamesIn(dest_dir);

    const fs::path path = m_dir / "w";
    const pid_t pid = fork();
    if (pid == 0) {
        Opened o = OpenWallet(path);
        if (!o.db) _exit(1);
        // One page is copied so that the working file holds data, then the process dies inside the
        // step. The return value only satisfies the hook's type.
        o.db->m_backup_step_for_testing = [](sqlite3_backup* backup) {
            sqlite3_backup_step(backup, 1);
            raise(SIGKILL);
            return SQLITE_IOERR;
        };
        (void)o.db->Backup(fs::PathToString(dest));
        // Reached only if the backup returned without the kill. This exit and the one with 1 both
        // end the child without a signal, which the parent's check tells apart.
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Confirms that there is something to clean up; otherwise the comparison after reopening would
    // pass without testing anything.
    ASSERT_GT(NamesIn(dest_dir).size(), theirs.size()) << "the killed backup left its working file";
    EXPECT_FALSE(fs::exists(dest));

    {
        Opened again = OpenWallet(path);
        ASSERT_EQ(again.status, DatabaseStatus::OK) << again.error.original;
        EXPECT_EQ(NamesIn(dest_dir), theirs);
        EXPECT_FALSE(fs::exists(path / "wallet.dat.backups")) << "the record goes with the last file it lists";
    }
    // The names alone would not show a file that was emptied or replaced, so the contents are
    // compared as well.
    for (const std::string& name : theirs) EXPECT_EQ(test::ReadTextFile(dest_dir / name), "mine");
}

// The clean-up a backup starts with leaves the working file of a backup still running.
TEST_F(WalletSqliteTest, ABackupLeavesTheWorkingFileOfAnotherInProgress)
{
    auto db = MakeWallet("w", {{"a", "1"}});
    ASSERT_TRUE(db);
    const fs::path dest_dir = m_dir / "copy";
    fs::create_directory(dest_dir);
    const auto working = [&](const std::string& prefix) {
        for (const std::string& name : NamesIn(dest_dir)) {
            if (name.starts_with(prefix + ".tmp")) return true;
        }
        return false;
    };
    const auto wait_for = [&](const std::string& prefix) {
        // Polls up to 1000 times at 5 milliseconds, about 5 seconds, then gives the final answer
        // whether or not the file has appeared.
        for (int i = 0; i < 1000 && !working(prefix); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{5});
        return working(prefix);
    };
    std::latch release{1};
    std::atomic<int> steps{0};
    db->m_backup_step_for_testing = [&](sqlite3_backup* backup) {
        // The post-increment hands 0 to exactly one call, which waits on the latch; later calls
        // get 1 or more and pass. With its step held there, the first backup's working file stays
        // in place while the second one starts.
        if (steps++ == 0) release.wait();
        // A step of -1 copies all the remaining pages in one go.
        return sqlite3_backup_step(backup, -1);
    };
    std::atomic<bool> first_done{false}, second_done{false};
    std::thread first{[&] { first_done = bool{db->Backup(fs::PathToString(dest_dir / "a.dat"))}; }};
    ASSERT_TRUE(wait_for("a.dat"));
    std::thread second{[&] { second_done = bool{db->Backup(fs::PathToString(dest_dir / "b.dat"))}; }};
    // Kept and asserted only after both threads are joined: returning from the test with a
    // joinable std::thread would end the whole process.
    const bool second_started = wait_for("b.dat");
    EXPECT_TRUE(working("a.dat")) << "the running backup's file was removed";
    release.count_down();
    first.join();
    second.join();
    ASSERT_TRUE(second_started);
    EXPECT_TRUE(first_done && second_done);
    EXPECT_EQ(NamesIn(dest_dir), (std::vector<std::string>{"a.dat", "b.dat"}));
    EXPECT_FALSE(fs::exists(m_dir / "w" / "wallet.dat.backups")) << "the record goes with the last file it lists";
}

TEST_F(WalletSqliteTest, BackupRefusesTheWalletsOwnFiles)
{
    auto db = MakeWallet("w", {{"a", "1"}});
    ASSERT_TRUE(db);
    const fs::path file = m_dir / "w" / "wallet.dat";
    const fs::path link = m_dir / "link.dat";
    fs::create_symlink(file, link);
    const std::string before = test::ReadTextFile(file);

    const fs::path journal = fs::PathFromString(fs::PathToString(file) + "-journal");
    // The list reaches the same two files in several ways: directly, through a symbolic link, as
    // the directory that stands for its wallet.dat, and over a path with "..". Comparing path
    // strings would miss some of these.
    for (const fs::path& dest : {file, link, m_dir / "w", journal, m_dir / "w" / ".." / "w" / "wallet.dat-journal"}) {
        EXPECT_FALSE(db->Backup(fs::PathToString(dest))) << dest;
    }
    // SQLite treats a file of this name beside the database as a journal to roll back from, so a
    // copy placed there could harm the wallet at its next opening.
    EXPECT_FALSE(test::ReadTextFile(journal).starts_with("SQLite format 3")) << "a copy was placed where SQLite looks for a journal";
    EXPECT_EQ(AllRecords(*db), (Records{{"a", "1"}}));
    db.reset();
    // Compared after closing, when the connection can no longer change the file.
    EXPECT_EQ(test::ReadTextFile(file), before);
    Opened again = OpenWallet(m_dir / "w");
    ASSERT_EQ(again.status, DatabaseStatus::OK) << again.error.original;
    EXPECT_EQ(AllRecords(*again.db), (Records{{"a", "1"}}));
}

TEST_F(WalletSqliteTest, ErasingARecordTypeAndRewritingDropOnlyThatType)
{
    // Record keys begin with their type as a length-prefixed string.
    const Records records{
        {std::string("\x03key") + "A", "k1"},   {std::string("\x03key") + "B", "k2"},
        {std::string("\x07keymeta") + "A", "m"}, {std::string("\x04pool") + std::string("\x01\x00", 2), "p1"},
        {std::string("\x04pool") + "\x02", "p2"}, {std::string("\x04name") + "x", "n"},
    };
    auto db = MakeWallet("w", records);
    ASSERT_TRUE(db);
    {
        auto batch = db->MakeBatch();
        // The length byte ends the confusion between types: \x03key is not a prefix of
        // \x07keymeta, though the word key is one of keymeta. The keymeta record must therefore
        // stay.
        EXPECT_TRUE(batch->ErasePrefix(AsSpan("\x03key")));
    }
    Records expected = records;
    expected.erase(std::string("\x03key") + "A");
    expected.erase(std::string("\x03key") + "B");
    EXPECT_EQ(AllRecords(*db), expected);

    // Without an argument the rewrite drops nothing; with one, the records whose keys begin with
    // it are left out.
    EXPECT_TRUE(db->Rewrite());
    EXPECT_EQ(AllRecords(*db), expected);

    EXPECT_TRUE(db->Rewrite("\x04pool"));
    expected.erase(std::string("\x04pool") + std::string("\x01\x00", 2));
    expected.erase(std::string("\x04pool") + "\x02");
    EXPECT_EQ(AllRecords(*db), expected);
    db.reset();
    // Reading again through a new connection shows that the rewritten file is complete by itself.
    Opened again = OpenWallet(m_dir / "w");
    ASSERT_EQ(again.status, DatabaseStatus::OK);
    EXPECT_EQ(AllRecords(*again.db), expected);
}

} // namespace

TEST_F(WalletSqliteTest, AFailingDiskLeavesATransactionWholeOrAbsent)
{
    struct Case {
        const char* name;
        test::FaultPlan plan;
    };
    const Records before{{"a", "1"}, {"b", "2"}};
    // The transaction changes one record, adds a small one and adds one of 5000 bytes, more than a
    // page of 4096, so that the commit writes several pages and can fail between them.
    const Records after{{"a", "1"}, {"b", "two"}, {"c", "3"}, {"d", std::string(5000, 'd')}};
    test::FaultVfsScope vfs;
    for (const Case& c : {
             Case{"a full disk", {.op = test::FaultOp::WRITE, .code = SQLITE_FULL}},
             Case{"a disk that fills after a sync",
                  {.op = test::FaultOp::WRITE, .counted = test::FaultOp::SYNC, .code = SQLITE_FULL}},
             Case{"a passing write error",
                  {.op = test::FaultOp::WRITE, .code = SQLITE_IOERR_WRITE, .persistent = false}},
             Case{"a sync error",
                  {.op = test::FaultOp::SYNC,
                  .counted = test::FaultOp::SYNC,
                  .code = SQLITE_IOERR_FSYNC,
                  .persistent = false}},
             Case{"an open that fails",
                  {.op = test::FaultOp::OPEN,
                  .counted = test::FaultOp::OPEN,
                  .code = SQLITE_CANTOPEN,
                  .persistent = false}},
         }) {
        // Fails the first counted operation, then the second, and so on with a fresh wallet each
        // time. The loop ends with the first run in which the fault never came due, as the whole
        // sequence has then been covered.
        for (int n = 1;; ++n) {
            SCOPED_TRACE(tinyformat::format("%s, operation %d", c.name, n));
            // A file of each case's own: one an earlier case left with the new records would
            // read as a transaction half stored.
            const std::string name = tinyformat::format("%s %d", c.name, n);
            {
                // Made while no fault is armed and closed before one is, so each run starts from
                // the same committed records.
                auto db = MakeWallet(name, before);
                ASSERT_TRUE(db);
                ASSERT_EQ(AllRecords(*db), before);
            }
            test::FaultPlan plan = c.plan;
            plan.nth = n;
            vfs.Arm(plan);
            bool committed = false;
            {
                // The fault is already armed, so it can strike the opening as well. The database
                // is then null and committed stays false.
                Opened o = OpenWallet(m_dir / name);
                if (o.db) {
                    auto batch = o.db->MakeBatch();
                    committed = batch->TxnBegin() && Put(*batch, "b", "two") && Put(*batch, "c", "3") &&
                                Put(*batch, "d", after.at("d")) && batch->TxnCommit();
                    // After some errors SQLite has already rolled back by itself, so the abort is
                    // tried only if a transaction is still active.
                    if (!committed && batch->HasActiveTxn()) (void)batch->TxnAbort();
                }
            }
            // Asked after the inner braces have closed the wallet, so a fault that struck during
            // closing is included.
            const bool fired = vfs.Fired();
            vfs.Disarm();
            // With the fault disarmed, this open lets SQLite roll back from a journal the failure
            // left behind; what is read afterwards is the settled state.
            Opened reopened = OpenWallet(m_dir / name);
            ASSERT_TRUE(reopened.db) << reopened.error.original;
            const Records stored = AllRecords(*reopened.db);
            if (committed) {
                // Holds even if a fault struck during the run: once the commit has reported
                // success, the new records must be there.
                EXPECT_EQ(stored, after);
            } else {
                // A failure after the commit point (the journal's end) leaves the records stored.
                EXPECT_TRUE(fired) << "the write failed with no fault";
                EXPECT_TRUE(stored == before || stored == after);
            }
            if (!fired) break;
        }
    }
}

// The text a failed write gives names the failure of its own transaction: one the disk refused
// earlier must not be told as the cause of a later failure.
TEST_F(WalletSqliteTest, AWriteFailureIsToldOnlyUntilTheNextTransactionBegins)
{
    // Declared before the database and so destroyed after it: the connection uses this file layer
    // until it is closed.
    test::FaultVfsScope vfs;
    auto db = MakeWallet("w", {{"a", "1"}});
    ASSERT_TRUE(db);
    auto batch = db->MakeBatch();
    // Not persistent: one write fails and later ones work. The transaction at the end can thus
    // succeed on the same connection.
    vfs.Arm({.op = test::FaultOp::WRITE, .code = SQLITE_FULL, .persistent = false});
    const bool committed = batch->TxnBegin() && Put(*batch, "b", "2") && batch->TxnCommit();
    if (!committed && batch->HasActiveTxn()) (void)batch->TxnAbort();
    ASSERT_TRUE(vfs.Fired());
    vfs.Disarm();
    ASSERT_FALSE(committed);
    const std::string generic = "Unable to write the database file " + db->Filename();
    // The reason is added behind a fixed opening, in SQLite's own words for the code the disk
    // gave.
    EXPECT_EQ(db->WriteFailureText(), generic + ": " + sqlite3_errstr(SQLITE_FULL));

    ASSERT_TRUE(batch->TxnBegin());
    // The reason is dropped when the transaction begins, before anything is written, so a failure
    // in it cannot be blamed on the full disk of the one before.
    EXPECT_EQ(db->WriteFailureText(), generic);
    EXPECT_TRUE(Put(*batch, "c", "3"));
    EXPECT_TRUE(batch->TxnCommit());
    EXPECT_EQ(db->WriteFailureText(), generic);
}

// The copies a test opens beside a wallet on a failing disk: the fault, armed on every write,
// sync or open, neither fails them nor counts them, what they commit is in the file, and the
// fault still fails the files opened through it.
TEST_F(WalletSqliteTest, TheSoundDiskIsNeitherFailedNorCountedWhileAFaultIsArmed)
{
    test::FaultVfsScope vfs;
    for (const auto& [kind, op] : {std::pair{"write", test::FaultOp::WRITE}, std::pair{"sync", test::FaultOp::SYNC},
                                   std::pair{"open", test::FaultOp::OPEN}}) {
        const std::string name = std::string{"copy under a failing "} + kind;
        SCOPED_TRACE(name);
        // Counts and fails the same kind of operation. Fired and Count therefore tell directly
        // whether the copy's files went through the faulty layer.
        vfs.Arm({.op = op, .counted = op, .code = SQLITE_IOERR});
        {
            // The scope above has put its own file layer here. It is kept so that it can be
            // restored for the second half of the round.
            const auto saved = wallet::g_sqlite_vfs_for_testing;
            wallet::g_sqlite_vfs_for_testing = test::SoundVfs;
            {
                auto copy = MakeWallet(name, {{"a", "1"}, {"b", "2"}});
                ASSERT_TRUE(copy);
            }
            Opened reopened = OpenWallet(m_dir / name);
            // Restored before the assertions, so one that returns early does not leave the sound
            // layer in place for later tests.
            wallet::g_sqlite_vfs_for_testing = saved;
            ASSERT_TRUE(reopened.db) << reopened.error.original;
            EXPECT_EQ(AllRecords(*reopened.db), (Records{{"a", "1"}, {"b", "2"}}));
        }
        EXPECT_FALSE(vfs.Fired());
        // Stricter than the line before: an operation that was counted but not yet due to fail
        // would show here.
        EXPECT_EQ(vfs.Count(), 0);
        {
            // The counterpart that keeps the round honest: through the restored layer the same
            // armed fault must still strike. A new name makes the open create its file, so opens,
            // writes and syncs are all needed.
            Opened faulty = OpenWallet(m_dir / (name + " faulty"));
            bool committed = false;
            if (faulty.db) {
                auto batch = faulty.db->MakeBatch();
                committed = batch->TxnBegin() && Put(*batch, "a", "1") && batch->TxnCommit();
                if (!committed && batch->HasActiveTxn()) (void)batch->TxnAbort();
            }
            EXPECT_FALSE(committed);
            EXPECT_TRUE(vfs.Fired());
        }
        vfs.Disarm();
    }
}

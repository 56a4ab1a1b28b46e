// The wallet dump file: a database written out and read back into a new one, the exact bytes
// and checksum of a dump, refusals of an existing destination, a failing disk, and the table of
// malformed dumps, each with its message and with no files of the new wallet left behind.

#include <wallet/dump.h>

#include <common/args.h>
#include <crypto/hash.h>
#include <kernel/chainparams_select.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/hex.h>
#include <util/streams.h>
#include <wallet/db.h>
#include <wallet/db_open.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using Records = std::map<std::string, std::string>;

// Opens a new SQLite database in `dir` for a test to fill and dump. The check is EXPECT rather
// than ASSERT because ASSERT macros can only be used in functions returning void; on failure the
// error text is reported and the null pointer is returned.
std::unique_ptr<wallet::WalletDatabase> NewDatabase(const fs::path& dir)
{
    wallet::DatabaseOptions options;
    options.must_create = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::CreateSQLiteDatabase(dir, options, status, error);
    EXPECT_TRUE(db) << error.original;
    return db;
}

// Writes all records in one transaction, so they are committed together at the end. A failed
// ASSERT here returns from this helper only; the calling test carries on with the failure
// recorded.
void Put(wallet::WalletDatabase& db, const Records& records)
{
    auto batch = db.MakeBatch();
    ASSERT_TRUE(batch->TxnBegin());
    for (const auto& [k, v] : records) {
        // Spans with an explicit size pass on every byte, including NUL bytes and empty values.
        ASSERT_TRUE(batch->WriteKey(DataStream{std::as_bytes(std::span{k.data(), k.size()})},
                                    DataStream{std::as_bytes(std::span{v.data(), v.size()})}));
    }
    ASSERT_TRUE(batch->TxnCommit());
}

// Loads a whole database into a map, so tests can compare by key without depending on cursor
// order. A database that does not open gives a recorded failure and an empty map.
Records ReadAll(const fs::path& dir)
{
    wallet::DatabaseOptions options;
    options.must_exist = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::OpenWalletDatabase(dir, options, status, error);
    EXPECT_TRUE(db) << error.original;
    Records out;
    if (!db) return out;
    auto batch = db->MakeBatch();
    auto cursor = batch->GetNewCursor();
    DataStream key, value;
    // Any status other than MORE ends the loop, so a read error shows up as missing records.
    while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
        out[std::string(reinterpret_cast<const char*>(key.data()), key.size())] =
            std::string(reinterpret_cast<const char*>(value.data()), value.size());
    }
    return out;
}

// Recomputes a dump's checksum independently of the dump code: the double SHA-256 of the text, as
// hex in the order the digest bytes are stored. The text must include the newline of each line
// covered.
std::string Checksum(const std::string& text)
{
    HashWriter h;
    h.write(std::as_bytes(std::span{text.data(), text.size()}));
    const uint256 d = h.GetHash();
    return HexStr(std::span<const uint8_t>{d.data(), 32});
}

/** The lines, then a checksum line that matches them. */
std::string Signed(const std::string& lines) { return lines + "checksum," + Checksum(lines) + "\n"; }

std::string Hex(const std::string& s) { return HexStr(std::span<const char>{s.data(), s.size()}); }

// Each test gets its own fixture object, and so its own directory, error and warnings. Within one
// test the directory is shared, so an imported wallet stays in "restored" until the test removes
// it.
class WalletDumpTest : public ::testing::Test
{
protected:
    void SetUp() override { ChooseChainParams(ChainType::REGTEST); }

    /** Reads `dump` into a new wallet "restored"; the reader's result. */
    bool Import(const std::string& dump, std::string format = "-")
    {
        test::WriteTextFile(m_dir / "in.dump", dump);
        ArgsManager args;
        args.ForceSetValue("-dumpfile", fs::PathToString(m_dir / "in.dump"));
        // "-" stands for no -format option at all, which leaves the choice to the format line of
        // the dump.
        if (format != "-") args.ForceSetValue("-format", format);
        // Cleared so that messages of an earlier import in the same test cannot be taken for those
        // of this one.
        m_error.clear();
        m_warnings.clear();
        return wallet::CreateWalletFromDump(args, "restored", m_dir / "restored", m_error, m_warnings);
    }

    test::TempDir m_dir;
    bilingual_str m_error;
    std::vector<bilingual_str> m_warnings;
};

TEST_F(WalletDumpTest, RoundTripKeepsEveryRecordAndProtectsTheFile)
{
    // The explicit length 3 keeps the value whole although it starts with a zero byte, where a
    // plain C string would end.
    const Records records{{"\x04name", std::string("\x00\x01\xff", 3)}, {"key\x00z", "secret"}, {"a", ""}};
    auto db = NewDatabase(m_dir / "src");
    Put(*db, records);
    const fs::path out = m_dir / "w.dump";
    bilingual_str error;
    ASSERT_TRUE(wallet::WriteWalletDump(*db, error, fs::PathToString(out))) << error.original;

    struct stat st{};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask drops the file type bits. Exactly 0600 is required: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = test::ReadTextFile(out);
    EXPECT_TRUE(text.starts_with("VORLANE_ULMEN_WALLET_DUMP,1\nformat,sqlite\n"));
    // The newlines on both sides make this match a complete line. The value "secret" is expected
    // as 736563726574.
    EXPECT_NE(text.find("\n" + Hex("key\x00z") + "," + Hex("secret") + "\n"), std::string::npos);

    ASSERT_TRUE(Import(text)) << m_error.original;
    EXPECT_TRUE(m_warnings.empty());
    const Records back = ReadAll(m_dir / "restored");
    for (const auto& [k, v] : records) {
        // A record with an empty value is written out but, like any empty field, not read back.
        if (v.empty()) continue;
        // Checked before `at`, which would throw for a missing key instead of naming it.
        ASSERT_TRUE(back.count(k)) << Hex(k);
        EXPECT_EQ(back.at(k), v);
    }
}

TEST_F(WalletDumpTest, EmptyDatabaseIsThreeLines)
{
    auto db = NewDatabase(m_dir / "src");
    const fs::path out = m_dir / "empty.dump";
    bilingual_str error;
    ASSERT_TRUE(wallet::WriteWalletDump(*db, error, fs::PathToString(out)));
    // With no records, the checksum covers just the identifier and format lines, newlines
    // included.
    const std::string head = "VORLANE_ULMEN_WALLET_DUMP,1\nformat,sqlite\n";
    // Digest byte order: the first byte of the double SHA-256 comes first.
    EXPECT_EQ(test::ReadTextFile(out), head + "checksum," + Checksum(head) + "\n");
}

TEST_F(WalletDumpTest, ExistingDestinationIsNeverTouched)
{
    auto db = NewDatabase(m_dir / "src");
    test::WriteTextFile(m_dir / "taken", "keep me");
    fs::create_directories(m_dir / "dir");
    // A link whose target does not exist. A check that follows links would see no file here, and
    // opening the link for writing would then create the target.
    fs::create_symlink(m_dir / "nowhere", m_dir / "link");
    for (const char* name : {"taken", "dir", "link"}) {
        bilingual_str error;
        const fs::path p = m_dir / name;
        EXPECT_FALSE(wallet::WriteWalletDump(*db, error, fs::PathToString(p))) << name;
        EXPECT_EQ(error.original, "File " + fs::PathToString(p) +
                                      " already exists. If you are sure this is what you want, move it out of the way first.");
    }
    EXPECT_EQ(test::ReadTextFile(m_dir / "taken"), "keep me");
    // `exists` follows links, so the target is tested by its own path to show that nothing was
    // written through the link.
    EXPECT_FALSE(fs::exists(m_dir / "nowhere"));

    bilingual_str error;
    // The parent directory does not exist, so this path gets past the check for an existing file
    // and fails when the file is opened.
    const fs::path inside = m_dir / "missing" / "x.dump";
    EXPECT_FALSE(wallet::WriteWalletDump(*db, error, fs::PathToString(inside)));
    EXPECT_EQ(error.original, "Unable to open " + fs::PathToString(inside) + " for writing");

    // The file system would cut the name at the NUL and write "cut" instead.
    EXPECT_FALSE(wallet::WriteWalletDump(*db, error, fs::PathToString(m_dir / "cut") + std::string("\0x", 2)));
    EXPECT_EQ(error.original, "Error: The dump file name contains a NUL byte");
    EXPECT_FALSE(fs::exists(m_dir / "cut"));
}

TEST_F(WalletDumpTest, FailingDiskLeavesNoDump)
{
    auto db = NewDatabase(m_dir / "src");
    Records many;
    // Each 200-byte value takes 400 hex digits, so the values alone need 800,000 characters, far
    // above the 65,536-byte limit set below. The records are stored before the limit applies,
    // since it would also hold for the database file.
    for (int i = 0; i < 2000; ++i) many["k" + std::to_string(i)] = std::string(200, 'v');
    Put(*db, many);
    // A file-size limit makes the writes fail as on a full disk.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. When it is ignored, a write beyond the limit returns an
    // error that the dump code can handle.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be put back
    // without privileges.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bilingual_str error;
    const fs::path out = m_dir / "full.dump";
    // The result is kept and checked later, so that the limit and the signal handler are restored
    // before any expectation can write output of its own.
    const bool written = wallet::WriteWalletDump(*db, error, fs::PathToString(out));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(written);
    EXPECT_EQ(error.original, "Error: Unable to write dump file " + fs::PathToString(out));
    // The part written before the limit was reached must be gone too.
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(WalletDumpTest, AcceptedVariants)
{
    const std::string head = "VORLANE_ULMEN_WALLET_DUMP,1\nformat,sqlite\n";
    struct Case {
        const char* what;
        std::string dump;
        Records expect;
    };
    // In these dumps 61, 62 and 63 are the hex codes of "a", "b" and "c". `Signed` covers the bare
    // comma line as well, so that case passes only if the reader hashes lines it skips. In the
    // last case "zz" is not hex, yet it does no harm after the checksum line.
    const std::vector<Case> cases{
        {"upper-case hex", Signed(head + "AB01,CDEF\n"), {{"\xab\x01", "\xcd\xef"}}},
        {"a bare comma is skipped but counted", Signed(head + ",\n0102,03\n"), {{"\x01\x02", "\x03"}}},
        {"version +1", Signed("VORLANE_ULMEN_WALLET_DUMP,+1\nformat,sqlite\n61,62\n"), {{"a", "b"}}},
        {"the later of two equal keys wins", Signed(head + "61,62\n61,63\n"), {{"a", "c"}}},
        {"lines after the checksum are ignored", Signed(head + "61,62\n") + "zz,zz\n", {{"a", "b"}}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Import(c.dump)) << c.what << ": " << m_error.original;
        const Records back = ReadAll(m_dir / "restored");
        for (const auto& [k, v] : c.expect) {
            ASSERT_TRUE(back.count(k)) << c.what;
            EXPECT_EQ(back.at(k), v) << c.what;
        }
        // An import into an existing wallet is refused, so the next case needs the directory gone.
        fs::remove_all(m_dir / "restored");
    }
}

TEST_F(WalletDumpTest, MalformedDumpsAreRefusedAndCleanedUp)
{
    const std::string head = "VORLANE_ULMEN_WALLET_DUMP,1\nformat,sqlite\n";
    const std::string good = Signed(head + "61,62\n");
    std::string tampered = good;
    // The index `head.size()` is the first digit of the key, so 61 becomes 71. The line is still
    // valid hex and the old checksum is kept, which leaves the mismatch as the only reason to
    // refuse.
    tampered[head.size()] = '7';
    // Two characters over the field limit. Since "a" is a hex digit, the length is what gets the
    // line refused.
    const std::string long_key(wallet::MAX_DUMP_FIELD_SIZE + 2, 'a');
    struct Case {
        const char* what;
        std::string dump;
        std::string message;
    };
    // Most dumps carry a matching checksum, so the refusal comes from the defect named. The
    // carriage return case needs none: lines end at the newline alone, the version field becomes
    // "1\r", and reading stops there. The short checksum is valid hex but only 2 bytes instead of
    // 32.
    const std::vector<Case> cases{
        {"wrong magic", Signed("OTHER_DUMP,1\nformat,sqlite\n"),
         "Error: Dumpfile identifier record is incorrect. Got \"OTHER_DUMP\", expected \"VORLANE_ULMEN_WALLET_DUMP\"."},
        {"version 2", Signed("VORLANE_ULMEN_WALLET_DUMP,2\nformat,sqlite\n"),
         "Error: Dumpfile version is not supported. This version of vorlane-wallet only supports version 1 dumpfiles. "
         "Got dumpfile with version 2"},
        {"carriage returns", "VORLANE_ULMEN_WALLET_DUMP,1\r\nformat,sqlite\r\n",
         "Error: Unable to parse version 1\r as a uint32_t"},
        {"format key", Signed("VORLANE_ULMEN_WALLET_DUMP,1\nformats,sqlite\n"),
         "Error: Dumpfile format record is incorrect. Got \"formats\", expected \"format\"."},
        {"empty format", Signed("VORLANE_ULMEN_WALLET_DUMP,1\nformat,\n"),
         "No wallet file format provided. To use createfromdump, -format=<format> must be provided."},
        {"unknown format", Signed("VORLANE_ULMEN_WALLET_DUMP,1\nformat,leveldb\n"),
         "Unknown wallet file format \"leveldb\" provided. Please provide one of \"bdb\" or \"sqlite\"."},
        {"key not hex", Signed(head + "6x,62\n"), "Error: Got key that was not hex: 6x"},
        {"odd value", Signed(head + "61,623\n"), "Error: Got value that was not hex: 623"},
        {"short checksum", head + "61,62\nchecksum,abcd\n", "Error: Checksum is not the correct size"},
        {"missing checksum", head + "61,62\n", "Error: Missing checksum"},
        {"tampered digit", tampered, ""},
        {"line too long", head + long_key + ",62\n", "Error: Dumpfile line too long"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Import(c.dump)) << c.what;
        // An empty message marks the tampered dump, whose error text contains a computed digest.
        // Its beginning and the expected checksum, that of the unaltered lines, are checked
        // separately.
        if (c.message.empty()) {
            EXPECT_TRUE(m_error.original.starts_with("Error: Dumpfile checksum does not match. Computed "))
                << m_error.original;
            EXPECT_NE(m_error.original.find(", expected " + Checksum(head + "61,62\n")), std::string::npos);
        } else {
            EXPECT_EQ(m_error.original, c.message) << c.what;
        }
        // Also needed by the next case, which would otherwise meet an existing wallet and fail
        // with a different message.
        EXPECT_FALSE(fs::exists(m_dir / "restored")) << c.what;
    }
}

TEST_F(WalletDumpTest, OptionsAndFormats)
{
    ArgsManager args;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    EXPECT_FALSE(wallet::CreateWalletFromDump(args, "w", m_dir / "w", error, warnings));
    EXPECT_EQ(error.original, "No dump file provided. To use createfromdump, -dumpfile=<filename> must be provided.");
    args.ForceSetValue("-dumpfile", fs::PathToString(m_dir / "absent"));
    EXPECT_FALSE(wallet::CreateWalletFromDump(args, "w", m_dir / "w", error, warnings));
    EXPECT_EQ(error.original, "Dump file " + fs::PathToString(m_dir / "absent") + " does not exist.");

    const std::string bdb = Signed("VORLANE_ULMEN_WALLET_DUMP,1\nformat,bdb\n61,62\n");
    // Without -format, the "bdb" in the dump decides, and a wallet of that format cannot be
    // created here.
    EXPECT_FALSE(Import(bdb));
    EXPECT_NE(m_error.original.find("Berkeley DB"), std::string::npos) << m_error.original;
    EXPECT_FALSE(fs::exists(m_dir / "restored" / "wallet.dat"));

    // The option overrides the format line of the dump. The target is the same directory as in the
    // refused import, so this also shows that the refusal left nothing in the way.
    ASSERT_TRUE(Import(bdb, "sqlite")) << m_error.original;
    // ASSERT stops the test before the two elements are indexed. The order of the warnings is part
    // of the expectation.
    ASSERT_EQ(m_warnings.size(), 2u);
    EXPECT_EQ(m_warnings[0].original, "Warning: BDB-backed wallets have a wallet id that is not currently restored.");
    EXPECT_EQ(m_warnings[1].original,
              "Warning: Dumpfile wallet format \"bdb\" does not match command line specified format \"sqlite\".");
    EXPECT_EQ(ReadAll(m_dir / "restored").at("a"), "b");

    // An existing wallet is never written into.
    EXPECT_FALSE(Import(Signed("VORLANE_ULMEN_WALLET_DUMP,1\nformat,sqlite\n61,63\n")));
    // The refused dump would have set "a" to "c", so reading "b" shows the first import is intact.
    EXPECT_EQ(ReadAll(m_dir / "restored").at("a"), "b");
}

} // namespace

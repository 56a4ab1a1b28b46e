// The key dump file of legacy wallets: its line reader and label escaping, dumpwallet against a
// golden file of a fixed wallet, the refusals and write failures that must leave no file behind,
// importwallet's refusals, and a dump read back into a fresh wallet.

#include <wallet/rpc/keydump.h>

#include <script/addresstype.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <script/script.h>
#include <test/util/ecc.h>
#include <test/util/wallet_legacy_rpc.h>
#include <util/clientversion.h>
#include <util/hex.h>
#include <util/time.h>
#include <wallet/addressbook.h>
#include <wallet/walletdb_records.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <test/util/source_paths.h>
#include <vector>

namespace {

// Runs the dump format both ways: text lines are parsed into keys and scripts, and wallets built
// from fixed secrets are written to files that are then read back and compared. The
// WalletKeyDumpFile tests call the line and label helpers without a wallet. The WalletKeyDump
// tests send commands through Call and keep their files under m_dir. FixedWallet pins the mock
// clock so that its dump can be compared byte for byte, and TearDown releases the clock again.
// Wallet locks are held only around direct access to a wallet, never while a command runs.
std::vector<unsigned char> PubBytes(const CPubKey& key) { return {key.begin(), key.end()}; }

using test::WalletRpcLegacy;
using wallet::CWallet;

// Reads the bytes unchanged. A file that cannot be opened gives empty text rather than an error,
// so tests that care whether a file exists ask fs::exists.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// text is on file before the next command opens it.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream{path, std::ios::binary} << text; }

/** A fixed key from one byte. */
CKey FixedKey(unsigned char fill)
{
    // The secret check needs the signing context, which a test outside the fixtures may be the
    // first to use.
    EnsureEccStarted();
    CKey key;
    const std::vector<unsigned char> secret(32, fill);
    key.SetSecret(secret, /*compressed=*/true);
    return key;
}

class WalletKeyDump : public WalletRpcLegacy
{
protected:
    // The mock clock belongs to the process, not to the fixture. Without this reset, later tests
    // would still run at the fixed time that FixedWallet set.
    void TearDown() override
    {
        SetMockTime(std::chrono::seconds{0});
        WalletRpcLegacy::TearDown();
    }
    // Builds the request by hand because the restriction has to be set on it: this is how a test
    // acts as a user who is bound to one wallet. Errors come back as text such as "-4 ...",
    // results as JSON.
    std::string Call(const std::string& method, const std::string& params, const std::string& wallet_name,
                     const std::string& restriction = "")
    {
        return test::Outcome([&] {
            JSONRPCRequest request;
            request.method = method;
            request.params = test::Json(params);
            // The wallet is chosen through the request path, as a client with several loaded
            // wallets would do it.
            request.uri = "/wallet/" + wallet_name;
            request.wallet_restriction = restriction;
            request.context = &m_context;
            return m_table.execute(request);
        });
    }
    std::string Path(const std::string& name) const { return fs::PathToString(m_dir.path() / name); }
    // The path is pasted into the JSON text without escaping. A name may therefore carry a JSON
    // escape, which the parser decodes; the NUL test below relies on this.
    std::string DumpTo(const std::string& wallet, const std::string& name)
    {
        return Call("dumpwallet", "[\"" + Path(name) + "\"]", wallet);
    }

    /** A blank legacy wallet given a fixed seed, a labelled key, a pool and one script: nothing
     *  in it depends on chance or the clock. */
    std::shared_ptr<CWallet> FixedWallet(const std::string& name)
    {
        SetMockTime(std::chrono::seconds{1'700'000'000});
        std::shared_ptr<CWallet> w = Open(name, wallet::WALLET_FLAG_BLANK_WALLET);
        // The first argument, true, makes the wallet refill its key pool from the new seed, so the
        // pool keys follow from FixedKey(1) and are the same on each run.
        EXPECT_EQ(Call("sethdseed", "[true, \"" + EncodeSecret(FixedKey(1)) + "\"]", name), "null");
        // What the wallet stamps from here on bears a time 100 seconds after the seed's, so the
        // two moments can be told apart in the dump.
        SetMockTime(std::chrono::seconds{1'700'000'100});
        // The label holds a space and a percent sign, the separator and the escape sign of the
        // dump format. It must appear there as a%20b%25c.
        const std::string address = Call("getnewaddress", "[\"a b%c\", \"bech32\"]", name);
        // A JSON string starts with a quote and an error with a minus sign, so one character tells
        // success from failure.
        EXPECT_EQ(address.substr(0, 1), "\"") << address;
        const CScript multisig = CScript() << OP_1 << PubBytes(FixedKey(2).GetPubKey()) << OP_1 << OP_CHECKMULTISIG;
        LOCK(w->m_wallet_mutex);
        // A third distinct time, given directly instead of through the clock, for the script's
        // line.
        EXPECT_TRUE(w->ImportScriptList({multisig}, 1'700'000'200));
        return w;
    }
};

TEST(WalletKeyDumpFile, LabelsEscapeEveryByteThatCouldSplitALine)
{
    std::string all;
    // Runs through all 256 byte values, including NUL and newline. The counter is an int because
    // an unsigned char would never reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    const std::string encoded = wallet::EncodeDumpLabel(all);
    // Fields are separated by spaces, so a single unescaped one would cut the label short when it
    // is read back.
    EXPECT_EQ(encoded.find(' '), std::string::npos);
    EXPECT_EQ(wallet::DecodeDumpLabel(encoded), all);

    struct Case {
        std::string text, decoded;
    };
    // A percent sign with fewer than two characters after it stays as it is, as in "50%" and
    // "5%2". Hex digits count in either case, so %4A and %4a both give J. For "%zz" the sum is 304
    // | 19 = 307, and 307 - 256 = 51 is the code of "3": two characters that are not hex are still
    // consumed and not reported.
    const std::vector<Case> cases{
        {"a%20b", "a b"},   {"%25", "%"},       {"50%", "50%"},  {"5%2", "5%2"}, {"%", "%"},
        {"%4A%4a", "JJ"},   {"%7e~", "~~"},     {"plain", "plain"},
        {"%zz", "3"}, // 19 for each "z": (19 << 4 | 19) kept to a byte
    };
    for (const Case& c : cases) EXPECT_EQ(wallet::DecodeDumpLabel(c.text), c.decoded) << c.text;
    // Byte 0x7f stays unescaped, while the bytes from 0x80 upward in the next check are escaped.
    EXPECT_EQ(wallet::EncodeDumpLabel("a b%c\x7f"), "a%20b%25c\x7f");
    // These bytes are negative where char is signed. Each must still come out as exactly two
    // lower-case hex digits.
    EXPECT_EQ(wallet::EncodeDumpLabel("\xff\x80"), "%ff%80");
}

TEST(WalletKeyDumpFile, LinesAreReadAsKeysScriptsOrSkipped)
{
    const CKey key = FixedKey(7);
    const std::string wif = EncodeSecret(key);
    struct Case {
        std::string line;
        size_t keys, scripts;
        int64_t time;
        // Whether the key is to get an address book entry. This is separate from the label's text:
        // "label=back change=1" keeps the text "back" but is not labelled.
        bool labelled;
        std::string label;
    };
    // A line is split at single spaces into key or script, time, and further fields up to "#". A
    // time written with a space in it, or two spaces after the key, leaves the second field
    // unreadable as a time, which gives 0 instead of dropping the key. A line with no second
    // field, a leading space or a first field that is neither a key nor whole hex bytes adds
    // nothing. Reserve and change keys are unlabelled unless a later label field says otherwise,
    // while seed lines count as labelled with no text.
    const std::vector<Case> cases{
        {wif + " 2023-11-14T22:13:20Z label=a%20b # addr=x", 1, 0, 1'700'000'000, true, "a b"},
        {wif + " 2023-11-14T22:13:20Z", 1, 0, 1'700'000'000, true, ""},
        {wif + " 2023-11-14T22:13:20Z reserve=1 label=back", 1, 0, 1'700'000'000, true, "back"},
        {wif + " 2023-11-14T22:13:20Z label=back change=1", 1, 0, 1'700'000'000, false, "back"},
        {wif + " 2023-11-14T22:13:20Z hdseed=1 hdkeypath=m/0'/0'/1' # label=not", 1, 0, 1'700'000'000, true, ""},
        {wif + " 2023-11-14T22:13:20Z inactivehdseed=1 label=50%", 1, 0, 1'700'000'000, true, "50%"},
        {wif + " 2023-11-14 22:13:20Z change=1", 1, 0, 0, false, ""},
        {wif + " 0 reserve=1", 1, 0, 0, false, ""},
        {wif + "  2023-11-14T22:13:20Z", 1, 0, 0, true, ""},
        {"51 2023-11-14T22:13:20Z script=1 # addr=x", 0, 1, 1'700'000'000, false, ""},
        {"51 0 script=1", 0, 1, 0, false, ""},
        {wif, 0, 0, 0, false, ""},
        {"# " + wif + " 0", 0, 0, 0, false, ""},
        {"", 0, 0, 0, false, ""},
        {"5 0 script=1", 0, 0, 0, false, ""},
        {"zz 0", 0, 0, 0, false, ""},
        {" " + wif + " 0", 0, 0, 0, false, ""},
    };
    for (const Case& c : cases) {
        // Made anew for each row, since the parser adds to the entries it is given.
        wallet::WalletDumpEntries entries;
        wallet::ParseWalletDumpLine(c.line, entries);
        // These are ASSERTs because entry 0 is read below. The time and label columns matter only
        // in rows that expect an entry.
        ASSERT_EQ(entries.keys.size(), c.keys) << c.line;
        ASSERT_EQ(entries.scripts.size(), c.scripts) << c.line;
        if (c.keys) {
            EXPECT_TRUE(entries.keys[0].key == key);
            EXPECT_EQ(entries.keys[0].time, c.time) << c.line;
            EXPECT_EQ(entries.keys[0].labelled, c.labelled) << c.line;
            EXPECT_EQ(entries.keys[0].label, c.label) << c.line;
        }
        if (c.scripts) {
            EXPECT_EQ(HexStr(entries.scripts[0].script), "51");
            EXPECT_EQ(entries.scripts[0].time, c.time) << c.line;
        }
    }
}

TEST(WalletKeyDumpFile, LinesAreBounded)
{
    // With a limit of 4, "abc" fits and the five characters of "defgh" do not.
    std::istringstream in{"abc\ndefgh\n\nlast"};
    wallet::WipedString line;
    EXPECT_EQ(wallet::ReadDumpLine(in, line, 4), wallet::DumpLineRead::OK);
    EXPECT_EQ(std::string(line.data(), line.size()), "abc");
    EXPECT_EQ(wallet::ReadDumpLine(in, line, 4), wallet::DumpLineRead::TOO_LONG);

    // A line of exactly the limit is accepted, so the newline does not count towards it. A new
    // stream is used because nothing is assumed about the position after a line that was too long.
    std::istringstream exact{"abcd\n\nlast"};
    EXPECT_EQ(wallet::ReadDumpLine(exact, line, 4), wallet::DumpLineRead::OK);
    EXPECT_EQ(wallet::ReadDumpLine(exact, line, 4), wallet::DumpLineRead::OK);
    // The empty line counts as a line, and reading it must clear the "abcd" left in the reused
    // buffer.
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(wallet::ReadDumpLine(exact, line, 4), wallet::DumpLineRead::OK);
    // The last line is returned even though no newline follows it. END comes only on the call
    // after that.
    EXPECT_EQ(std::string(line.data(), line.size()), "last");
    EXPECT_EQ(wallet::ReadDumpLine(exact, line, 4), wallet::DumpLineRead::END);
}

TEST_F(WalletKeyDump, OnlyLegacyWalletsAndUnboundCallers)
{
    Open("desc", wallet::WALLET_FLAG_DESCRIPTORS);
    // Has both flags, so the answer must name the wallet's type first and not its disabled private
    // keys.
    Open("watch", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    Open("legacy", 0);
    const std::string legacy_only = "-4 Only legacy wallets are supported by this command";
    const std::string bound = "-32601 Method not available for wallet-restricted RPC users";
    for (const std::string name : {"desc", "watch"}) {
        EXPECT_EQ(DumpTo(name, "d"), legacy_only);
        EXPECT_EQ(Call("importwallet", "[\"" + Path("d") + "\"]", name), legacy_only);
        EXPECT_EQ(Call("importmulti", "[[]]", name), legacy_only);
    }
    // The restriction names the very wallet the call is for, and it is refused all the same: such
    // users may not run these commands even on their own wallet.
    for (const std::string method : {"dumpwallet", "importwallet"}) {
        EXPECT_EQ(Call(method, "[\"" + Path("d") + "\"]", "legacy", "legacy"), bound) << method;
    }
    EXPECT_EQ(Call("migratewallet", "[\"legacy\"]", "legacy", "legacy"), bound);
    // Each refused dump above was given this same path, so a file here would mean that one of them
    // opened it before checking.
    EXPECT_FALSE(fs::exists(m_dir.path() / "d"));
}

TEST_F(WalletKeyDump, DumpOfAFixedWalletMatchesTheGoldenFile)
{
    FixedWallet("fixed");
    const std::string reply = DumpTo("fixed", "dump.txt");
    EXPECT_EQ(reply, "{\"filename\":\"" + Path("dump.txt") + "\"}");

    std::string text = ReadFile(m_dir.path() / "dump.txt");
    const std::string prefix = "# Wallet dump created by Halmiret " + FullVersionString() + "\n";
    // The header must match exactly before it is replaced. An ASSERT stops here, since replacing
    // the wrong bytes would make the comparison below confusing.
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    // The program's version changes from build to build, so a fixed marker takes its place in the
    // golden file.
    text.replace(0, prefix.size(), "# Wallet dump created by Halmiret <version>\n");
    const fs::path golden = fs::path{HALMIRET_TEST_DATA_DIR} / "wallet_keydump.golden";
    // With this variable set, the golden file is rewritten just before it is compared, so the
    // check below then passes by construction. Read the change to the file and run again without
    // the variable.
    if (std::getenv("HALMIRET_WRITE_GOLDEN")) WriteFile(golden, text);
    EXPECT_EQ(text, ReadFile(golden));

    struct stat st {};
    ASSERT_EQ(::stat((m_dir.path() / "dump.txt").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: 0600 is read and write for the
    // owner and nothing for others, as the file holds private keys in the clear.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "readable by its owner alone";
}

TEST_F(WalletKeyDump, RefusalsAndFailuresLeaveNoFile)
{
    Open("w", 0);
    WriteFile(m_dir.path() / "file", "kept");
    fs::create_directory(m_dir.path() / "dir");
    // The link points to a file that does not exist. A test that follows links would find nothing
    // there, so the command must look at the link itself.
    fs::create_symlink(m_dir.path() / "nowhere", m_dir.path() / "link");
    for (const std::string name : {"file", "dir", "link"}) {
        EXPECT_EQ(DumpTo("w", name), "-8 " + Path(name) +
                                         " already exists. If you are sure this is what you want, move it out of the "
                                         "way first");
    }
    EXPECT_EQ(ReadFile(m_dir.path() / "file"), "kept");
    EXPECT_FALSE(fs::exists(m_dir.path() / "nowhere")) << "the link was not followed";
    // The directory is missing too, and the dump does not create it.
    EXPECT_EQ(DumpTo("w", "missing/dump"), "-8 Cannot open wallet dump file");
    // The file system would cut the name at the NUL and write "cut" instead.
    EXPECT_EQ(DumpTo("w", "cut\\u0000x"), "-8 The file name contains a NUL byte");
    EXPECT_FALSE(fs::exists(m_dir.path() / "cut"));

    // A file-size limit makes the writes fail part way, as a full disk would.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Only the soft limit drops, to 300 bytes. The hard limit stays, so an ordinary process may
    // raise the soft one again afterwards. SIGXFSZ is ignored meanwhile, since by default it ends
    // the process at the first write over the limit.
    small.rlim_cur = 300;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is stored now and checked after the limit is lifted. The limit holds for the
    // whole process and would also hit the test's own messages when they go to a file.
    const std::string failed = DumpTo("w", "short");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(failed, "-4 Error: Wallet dump failed!");
    // The first 300 bytes may already have been written, so the failed dump has to remove its
    // file.
    EXPECT_FALSE(fs::exists(m_dir.path() / "short"));

    // The block lookup fails before anything is created.
    {
        LOCK(m_wallets[0]->m_wallet_mutex);
        // Gives the wallet a last block, height 5 with a made-up hash, that the chain cannot look
        // up. The inner scope releases the lock before DumpTo runs the command.
        m_wallets[0]->SetLastBlockProcessedInMem(5, *uint256::FromHex(std::string(63, '0') + "7"));
    }
    EXPECT_EQ(DumpTo("w", "noblock").substr(0, 3), "-1 ");
    EXPECT_FALSE(fs::exists(m_dir.path() / "noblock"));
}

TEST_F(WalletKeyDump, AnEncryptedWalletDumpsTheSameKeyLinesOnceUnlocked)
{
    // Encrypted keys come out of the store one by one through decryption, plain ones as stored:
    // both must give the same lines.
    std::shared_ptr<CWallet> w = Open("w", wallet::WALLET_FLAG_BLANK_WALLET);
    // The uncompressed key gives a different WIF form, so decryption must also restore whether a
    // key is compressed.
    CKey uncompressed;
    uncompressed.SetSecret(std::vector<unsigned char>(32, 6), /*compressed=*/false);
    {
        LOCK(w->m_wallet_mutex);
        // Keys 5 and 6 share a birth time and key 7 is 100 seconds younger, so the order depends
        // on both the time and the tie-break by id.
        ASSERT_TRUE(w->ImportPrivKeyList({{FixedKey(5).GetPubKey().GetID(), FixedKey(5)}}, 1'600'000'000));
        ASSERT_TRUE(w->ImportPrivKeyList({{FixedKey(7).GetPubKey().GetID(), FixedKey(7)}}, 1'600'000'100));
        ASSERT_TRUE(w->ImportPrivKeyList({{uncompressed.GetPubKey().GetID(), uncompressed}}, 1'600'000'000));
        w->SetAddressBookEntry(WitnessV0KeyHash{FixedKey(5).GetPubKey()}, "five", wallet::AddressPurpose::RECEIVE);
    }
    // Comment lines are dropped because they describe the dump as a whole and may differ between
    // two dumps of one wallet.
    const auto key_lines = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in{text};
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] != '#') lines.push_back(line);
        }
        return lines;
    };
    ASSERT_EQ(DumpTo("w", "plain").substr(0, 1), "{");
    const std::vector<std::string> plain = key_lines(ReadFile(m_dir.path() / "plain"));
    // The blank wallet has no seed or pool, so the three imported keys are the only lines.
    ASSERT_EQ(plain.size(), 3u);
    // Which of the two ids is smaller follows from their hashes, so it is worked out here and not
    // written down as a fixed order.
    const bool five_first = FixedKey(5).GetPubKey().GetID() < uncompressed.GetPubKey().GetID();
    const std::vector<std::string> order{EncodeSecret(five_first ? FixedKey(5) : uncompressed),
                                         EncodeSecret(five_first ? uncompressed : FixedKey(5)), EncodeSecret(FixedKey(7))};
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(plain[i].substr(0, plain[i].find(' ')), order[i]) << "by birth time, then key id";
    }

    ASSERT_EQ(Call("encryptwallet", "[\"pass\"]", "w").substr(0, 1), "\"");
    EXPECT_EQ(DumpTo("w", "locked"), "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");
    EXPECT_FALSE(fs::exists(m_dir.path() / "locked"));
    // Unlocks for 600 seconds, long enough that the wallet does not lock itself again before the
    // dump.
    ASSERT_EQ(Call("walletpassphrase", "[\"pass\", 600]", "w"), "null");
    ASSERT_EQ(DumpTo("w", "encrypted").substr(0, 1), "{");
    // Compares whole lines in order, so the time, label and address of each key must match as well
    // as the key.
    EXPECT_EQ(key_lines(ReadFile(m_dir.path() / "encrypted")), plain);
}

TEST_F(WalletKeyDump, EveryKeyOfALargerWalletGetsItsOwnLabel)
{
    // Among 40 keys of both kinds: a label on every third key's own destination, a label on
    // another key's destination of the other kind (not its own), and entries without a label
    // (change entries, which label nothing).
    std::shared_ptr<CWallet> w = Open("w", wallet::WALLET_FLAG_BLANK_WALLET);
    std::map<std::string, std::string> expected; // WIF text -> its kind field
    {
        LOCK(w->m_wallet_mutex);
        for (int i = 0; i < 40; ++i) {
            std::vector<unsigned char> secret(32, 0x10);
            // Only the last byte changes, from 1 to 40, which gives 40 different secrets.
            secret.back() = static_cast<unsigned char>(i + 1);
            CKey key;
            // Even numbers are compressed and odd ones are not. As the label cases repeat in steps
            // of three, each of them meets both kinds of key.
            key.SetSecret(secret, /*compressed=*/i % 2 == 0);
            const CKeyID id = key.GetPubKey().GetID();
            ASSERT_TRUE(w->ImportPrivKeyList({{id, key}}, 1'600'000'000));
            const CTxDestination own = DestinationForKeyId(id, key.IsCompressed());
            // The expected field unless the key's own destination has a label. With 40 keys, 14
            // get a label, 13 a label on the other kind of destination and 13 an entry without
            // one.
            std::string kind = "change=1";
            if (i % 3 == 0) {
                w->SetAddressBookEntry(own, "k" + std::to_string(i), wallet::AddressPurpose::RECEIVE);
                kind = "label=k" + std::to_string(i);
            } else if (i % 3 == 1) {
                // Same key id but the destination form that does not belong to this key, so a
                // lookup by id alone would wrongly print "label=other".
                w->SetAddressBookEntry(DestinationForKeyId(id, !key.IsCompressed()), "other", wallet::AddressPurpose::RECEIVE);
            } else {
                w->m_address_book[own]; // no label: a change entry
            }
            expected[EncodeSecret(key)] = kind;
        }
    }
    ASSERT_EQ(DumpTo("w", "dump").substr(0, 1), "{");
    std::map<std::string, std::string> kinds;
    std::istringstream in{ReadFile(m_dir.path() / "dump")};
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t first = line.find(' ');
        const size_t second = line.find(' ', first + 1);
        // Takes the third field. In "K 0 label=k3 # ..." the spaces are at 1, 3 and 12, so the
        // text from 4 with length 12 - 3 - 1 = 8 is "label=k3".
        kinds[line.substr(0, first)] = line.substr(second + 1, line.find(' ', second + 1) - second - 1);
    }
    // Comparing the maps as a whole also catches a key that is missing from the dump and a line
    // that nobody expected.
    EXPECT_EQ(kinds, expected);
}

TEST_F(WalletKeyDump, ImportRefusesALineOverTheBoundBeforeStoringAnything)
{
    std::shared_ptr<CWallet> w = Open("w", wallet::WALLET_FLAG_BLANK_WALLET);
    const std::string wif = EncodeSecret(FixedKey(9));
    // A good key line comes first and the second line is one byte over the bound. An import that
    // stored keys while reading would already have taken key 9 by then.
    WriteFile(m_dir.path() / "long", wif + " 0 label=x\n" + std::string(wallet::MAX_WALLET_DUMP_LINE + 1, 'a') + "\n");
    EXPECT_EQ(Call("importwallet", "[\"" + Path("long") + "\"]", "w"), "-8 Wallet dump file line too long");
    EXPECT_EQ(Call("importwallet", "[\"" + Path("absent") + "\"]", "w"), "-8 Cannot open wallet dump file");
    LOCK(w->m_wallet_mutex);
    // Still empty after both failed calls, so the refusal came before anything was stored.
    EXPECT_TRUE(Legacy(*w).ListKeyIds().empty());

    const std::shared_ptr<CWallet> watch = Open("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    WriteFile(m_dir.path() / "keys", wif + " 0\n");
    WriteFile(m_dir.path() / "scripts", "51 0 script=1\n");
    // The wallet's flag alone does not refuse the file: this one holds a key and fails, while the
    // next holds just a script and is imported.
    EXPECT_EQ(Call("importwallet", "[\"" + Path("keys") + "\"]", "watch"),
              "-4 Importing wallets is disabled when private keys are disabled");
    EXPECT_EQ(Call("importwallet", "[\"" + Path("scripts") + "\"]", "watch"), "null");
}

TEST_F(WalletKeyDump, ADumpImportedIntoAFreshWalletGivesTheSameKeysLabelsAndScripts)
{
    std::shared_ptr<CWallet> source = FixedWallet("source");
    const CKey loose = FixedKey(5);
    const CKey uncompressed = [] {
        CKey key;
        const std::vector<unsigned char> secret(32, 6);
        key.SetSecret(secret, /*compressed=*/false);
        return key;
    }();
    {
        LOCK(source->m_wallet_mutex);
        ASSERT_TRUE(source->ImportPrivKeyList({{loose.GetPubKey().GetID(), loose}}, 1'600'000'000));
        ASSERT_TRUE(source->ImportPrivKeyList({{uncompressed.GetPubKey().GetID(), uncompressed}}, 1'600'000'000));
        source->SetAddressBookEntry(WitnessV0KeyHash{loose.GetPubKey()}, "loose one", wallet::AddressPurpose::RECEIVE);
        // A label that is nothing but the escape sign. Written unescaped next to other text, it
        // could be taken for the start of an escape.
        source->SetAddressBookEntry(PKHash{uncompressed.GetPubKey()}, "%", wallet::AddressPurpose::RECEIVE);
    }
    ASSERT_EQ(DumpTo("source", "first").substr(0, 1), "{");

    // Blank, because a seed and pool of its own would add keys that the source does not have.
    std::shared_ptr<CWallet> copy = Open("copy", wallet::WALLET_FLAG_BLANK_WALLET);
    EXPECT_EQ(Call("importwallet", "[\"" + Path("first") + "\"]", "copy"), "null");
    {
        // Takes both wallet locks in one step for the comparison and gives them up before the next
        // dump.
        LOCK2(source->m_wallet_mutex, copy->m_wallet_mutex);
        EXPECT_EQ(Legacy(*copy).ListKeyIds(), Legacy(*source).ListKeyIds());
        EXPECT_EQ(Legacy(*copy).ListScriptIds(), Legacy(*source).ListScriptIds());
    }
    EXPECT_EQ(Label(*copy, WitnessV0KeyHash{loose.GetPubKey()}), "'loose one'");
    EXPECT_EQ(Label(*copy, PKHash{uncompressed.GetPubKey()}), "'%'");

    // The second dump lists every key with the same label and addresses as the first.
    ASSERT_EQ(DumpTo("copy", "second").substr(0, 1), "{");
    // Reduces a dump to the lines that should survive the trip. The multiset ignores their order
    // but still counts duplicates.
    const auto key_lines = [](const std::string& text) {
        std::multiset<std::string> lines;
        std::istringstream in{text};
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            // Roles other than labels (pool, seed) and key paths are the source wallet's own.
            const size_t kind = line.find(' ', line.find(' ') + 1) + 1;
            // The label field must have at least one character after its six-character "label="
            // prefix. Seed, pool and change lines, and labels without text, are left out.
            const size_t kind_end = line.find(' ', kind);
            if (line.find(" script=1 ") != std::string::npos) {
                lines.insert(line);
            } else if (line.compare(kind, 6, "label=") == 0 && kind_end > kind + 6) {
                // Joins the part up to the end of the label, which includes the key and its time,
                // to the part from the address on. What stands between them, such as a key path,
                // is cut out.
                lines.insert(line.substr(0, kind_end) + line.substr(line.find(" # addr=")));
            }
        }
        return lines;
    };
    const std::multiset<std::string> first = key_lines(ReadFile(m_dir.path() / "first"));
    EXPECT_EQ(first.size(), 5u) << "three labelled keys, the multisig and the labelled key's witness script";
    // Since times are part of the kept text, equality here also shows that birth times came
    // through the import unchanged.
    EXPECT_EQ(key_lines(ReadFile(m_dir.path() / "second")), first);
}

} // namespace

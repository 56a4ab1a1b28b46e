// Loading descriptor and legacy key records: the checks each record passes, the texts its
// failures log, the caches and keys that reach the managers, and the refusal of legacy records
// in a descriptor wallet.

#include <wallet/walletdb_load.h>

#include <crypto/hash.h>
#include <script/descriptor_checksum.h>
#include <script/key.h>
#include <script/key_io.h>
#include <test/util/log_capture.h>
#include <test/util/wallet_load_records.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletdb_records.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::Id;
using test::TestKey;
using wallet::CWallet;
using wallet::DBErrors;
using wallet::PubKeyFormatter;
namespace DBKeys = wallet::DBKeys;

// The tests write sound or damaged records straight into a wallet file, load that file, and
// compare the returned grade and the logged text with what each record deserves. Descriptor tests
// begin from a full wallet that has already been loaded once, then change one record through a
// separately opened database before loading again. Legacy tests begin from an empty file and add
// just the records they need. Where a test must look into the loaded wallet, it keeps the wallet
// open and reads it under its mutex; otherwise a helper returns the grade and log alone.
bool Logged(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

class WalletLoadRecords : public test::WalletLoadFixture
{
protected:
    /** The descriptor wallet of the fixture in a new file, with "version" current. */
    void NewDescriptorFile()
    {
        // The records are stored first and then loaded once in full, so that later loads meet a
        // settled file and a test's damage is the one thing out of order. The wallet goes out of
        // scope at the end of the helper, before a test edits the file.
        NewFile();
        StoreDescriptorWallet();
        auto w = Open();
        ASSERT_EQ(w->LoadWallet(), DBErrors::LOADED_OK);
    }

    /** Replaces the value of the first record of `type` with a byte vector of `bytes`. */
    void ReplaceFirstValue(const std::string& type, const std::vector<unsigned char>& bytes)
    {
        auto db = test::OpenFaultyDatabase(m_path);
        const auto records = test::RecordsOf(*db, type);
        ASSERT_FALSE(records.empty()) << type;
        // Writing under the key just read overwrites the record instead of adding one. The vector
        // is stored with its length, so 73 bytes form a well-formed vector of the wrong size, not
        // a record cut short, and the load's own size check is what gets tested.
        ASSERT_TRUE(test::PutRaw(*db, records.front().first, test::Record(bytes)));
    }

    /** The first record's value of `type` as a byte vector. */
    std::vector<unsigned char> FirstValue(const std::string& type)
    {
        auto db = test::OpenFaultyDatabase(m_path);
        auto records = test::RecordsOf(*db, type);
        // A function that returns a value cannot use the fatal ASSERT macros of GoogleTest, so a
        // missing record is reported here and an empty vector is returned. The callers then stop
        // at their own assertion on the size.
        EXPECT_FALSE(records.empty()) << type;
        std::vector<unsigned char> bytes;
        if (!records.empty()) records.front().second >> bytes;
        return bytes;
    }

    // The grade and log of one load, copied out so that they outlive the wallet and the capture.
    struct Outcome {
        DBErrors code;
        std::string log;
    };
    // The wallet is opened before the capture starts, so the log holds what the load writes and
    // not what opening does. The text is copied before the capture ends. The wallet is gone on
    // return; tests that inspect managers or chains repeat these steps inline.
    Outcome LoadLogged()
    {
        auto w = Open();
        test::LogCapture log;
        const DBErrors code = LoadRecords(*w);
        return {code, log.Text()};
    }
};

// Both extended key caches take values of exactly 74 bytes; one byte less or more makes the load
// corrupted.
TEST_F(WalletLoadRecords, ExtendedKeyCacheValuesMustBeWhole)
{
    for (const std::string& type : {DBKeys::WALLETDESCRIPTORCACHE, DBKeys::WALLETDESCRIPTORLHCACHE}) {
        for (const size_t size : {size_t{73}, size_t{74}, size_t{75}}) {
            SCOPED_TRACE(type + " " + std::to_string(size));
            // A new file for each case keeps the damage of one size out of the next.
            NewDescriptorFile();
            std::vector<unsigned char> bytes = FirstValue(type);
            ASSERT_EQ(bytes.size(), 74u);
            // From 74 bytes, a resize to 73 drops the last byte, 75 appends a zero, and 74 changes
            // nothing.
            bytes.resize(size, 0);
            ReplaceFirstValue(type, bytes);
            const Outcome out = LoadLogged();
            // The unchanged size is the control: it goes through the same read and rewrite, so the
            // failures of 73 and 75 come from the size and not from the replacement.
            if (size == 74) {
                EXPECT_EQ(out.code, DBErrors::LOADED_OK);
            } else {
                EXPECT_EQ(out.code, DBErrors::CORRUPTED);
                EXPECT_TRUE(Logged(out.log, "Error reading wallet database: descriptor cache corrupt"));
            }
        }
    }
}

TEST_F(WalletLoadRecords, MlDsaCacheValuesAreExactly33Bytes)
{
    // The tag is written into the last byte for size 33 only. At 32 that byte is cut off, and at
    // 34 a zero has been appended, so the tag of 1 in those cases is just part of the trace text.
    struct Case {
        size_t size;
        uint8_t tag;
        DBErrors expected;
    };
    // Tags 200 and 0 both load: the value of the last byte is no ground for refusing the record,
    // while its absence is.
    for (const Case& c : {Case{32, 1, DBErrors::CORRUPTED}, Case{33, 200, DBErrors::LOADED_OK},
                          Case{33, 0, DBErrors::LOADED_OK}, Case{34, 1, DBErrors::CORRUPTED}}) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.tag));
        NewDescriptorFile();
        std::vector<unsigned char> bytes = FirstValue(DBKeys::WALLETDESCRIPTORMLDSACACHE);
        ASSERT_EQ(bytes.size(), 33u);
        bytes.resize(c.size, 0);
        if (c.size == 33) bytes.back() = c.tag;
        ReplaceFirstValue(DBKeys::WALLETDESCRIPTORMLDSACACHE, bytes);
        // The wallet is kept open here, since the managers are counted after the load.
        auto w = Open();
        test::LogCapture log;
        EXPECT_EQ(LoadRecords(*w), c.expected);
        if (c.expected == DBErrors::CORRUPTED) {
            EXPECT_TRUE(Logged(log.Text(), "Error reading wallet database: Dilithium descriptor cache record is the wrong size"));
            // The other descriptors still load, and no summary is logged.
            LOCK(w->m_wallet_mutex);
            // Six is the count of a clean load of this wallet, so the descriptor whose cache was
            // refused keeps its manager too.
            EXPECT_EQ(w->m_spk_managers.size(), 6u);
            EXPECT_FALSE(Logged(log.Text(), "Descriptors: "));
        }
    }
}

// A descriptor that cannot be used gives one grade, but the advice in the log depends on the
// version stored in the file.
TEST_F(WalletLoadRecords, UnrecognizedDescriptorTexts)
{
    CExtKey master;
    // A fixed seed gives the same extended public key on each run.
    const std::vector<std::byte> seed(32, std::byte{0x5c});
    master.SetMasterSeed(seed);
    const std::string xpub = EncodeExtendedPubKey(master.ToExtPubKey());
    // The checksum is valid here, so the text gets past the check that stops the other two cases
    // and is refused for being multipath: `<0;1>` stands for two descriptors, while a record holds
    // one.
    const std::string multipath = AppendDescriptorChecksum("wpkh(" + xpub + "/<0;1>/*)");
    // A version of 0 means that no version record is stored. The middle is the sentence expected
    // between the fixed opening and the closing advice; the details are looked for separately.
    struct Case {
        std::string name;
        std::string text;
        int32_t version;
        std::string middle;
        std::string details;
    };
    const std::string corrupted =
        "The database might be corrupted or the software version is not compatible with one of your wallet descriptors. ";
    const std::string newer = "The wallet might have been created on a newer version. ";
    // The first and last cases store the same text without a checksum and differ only in the
    // version: 290601, which a load writes itself, blames corruption or incompatibility, while
    // 290602, one higher, points to a newer version.
    const std::vector<Case> cases{
        {"no checksum", "wpkh(" + xpub + "/0/*)", 290601, corrupted, "Details: Invalid descriptor: "},
        {"multipath", multipath, 0, corrupted, "Details: Can't load a multipath descriptor from databases"},
        {"written by a newer client", "wpkh(" + xpub + "/0/*)", 290602, newer, "Details: Invalid descriptor: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& db = NewFile();
        // The flag makes this a descriptor wallet; without it the file would be taken for a legacy
        // one.
        ASSERT_TRUE(wallet::WalletBatch{db}.StoreWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS));
        if (c.version) {
            ASSERT_TRUE(wallet::WalletBatch{db}.StoreVersion(c.version));
        }
        // The value holds the text, creation time, next index, range start and range end, in that
        // order: here nothing used yet and the range [0, 2).
        ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::WALLETDESCRIPTOR, Id(1)),
                                 test::Record(c.text, int64_t{0}, int32_t{0}, int32_t{0}, int32_t{2})));
        const Outcome out = LoadLogged();
        EXPECT_EQ(out.code, DBErrors::UNRECOGNIZED_DESCRIPTOR);
        // Opening, middle and advice are matched as one piece, so a changed order or a sentence in
        // between fails the test.
        EXPECT_TRUE(Logged(out.log, "Error: Unrecognized descriptor found in wallet w. " + c.middle +
                                        "Please try running the latest software version\n"));
        EXPECT_TRUE(Logged(out.log, c.details)) << out.log;
    }
}

TEST_F(WalletLoadRecords, DescriptorAndKeyRecordsAreChecked)
{
    // A descriptor stored under another id: its manager stays, nothing more of it is read.
    NewDescriptorFile();
    {
        auto db = test::OpenFaultyDatabase(m_path);
        const auto descriptors = test::RecordsOf(*db, DBKeys::WALLETDESCRIPTOR);
        ASSERT_FALSE(descriptors.empty());
        // The original record stays; its value is copied under a second id. The id calculated from
        // the text therefore still belongs to the original and cannot match 0xee.
        ASSERT_TRUE(test::PutRaw(*db, test::Record(DBKeys::WALLETDESCRIPTOR, Id(0xee)), descriptors.front().second));
    }
    {
        auto w = Open();
        test::LogCapture log;
        EXPECT_EQ(LoadRecords(*w), DBErrors::CORRUPTED);
        EXPECT_TRUE(Logged(log.Text(), "The descriptor ID calculated by the wallet differs from the one in DB"));
        LOCK(w->m_wallet_mutex);
        // The manager is found under the id of the record's key, not under the calculated one.
        EXPECT_NE(w->KeyManagerById(Id(0xee)), nullptr);
    }

    // The plain key records of one descriptor, damaged in three ways.
    struct KeyCase {
        std::string name;
        std::function<void(DataStream& key, DataStream& value, const uint256& id)> damage;
        std::string text;
    };
    const std::vector<KeyCase> cases{
        {"bad public key",
         [](DataStream& key, DataStream&, const uint256& id) {
             // No public key starts with 0x05, so 33 such bytes have the right length but do not
             // make a valid key.
             key = test::Record(DBKeys::WALLETDESCRIPTORKEY, id, std::vector<unsigned char>(33, 0x05));
         },
         "Error reading wallet database: descriptor unencrypted key CPubKey corrupt"},
        {"hash of something else",
         [](DataStream&, DataStream& value, const uint256&) {
             CPrivKey privkey;
             uint256 checksum;
             // Reading takes the private key out unharmed; it is then stored again with a hash
             // that belongs to neither key, so only the comparison of hashes can fail.
             value >> privkey >> checksum;
             value = test::Record(privkey, Id(3));
         },
         "Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt"},
        {"private key that does not parse",
         [](DataStream& key, DataStream& value, const uint256&) {
             const CPrivKey junk(10, 0x01);
             std::string type;
             uint256 id;
             CPubKey pubkey;
             // Reading uses up a stream, and the key must stay whole because it is written back
             // after the damage. Hence the copy.
             DataStream copy{key};
             copy >> type >> id >> Using<PubKeyFormatter>(pubkey);
             // The hash is made over the real public key and the ten junk bytes, so it matches.
             // The load gets past the hash check and fails where the private key is parsed.
             value = test::Record(junk, Hash(std::span<const unsigned char>{pubkey.begin(), pubkey.size()}, junk));
         },
         "Error reading wallet database: descriptor unencrypted key CPrivKey corrupt"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        NewDescriptorFile();
        {
            auto db = test::OpenFaultyDatabase(m_path);
            auto keys = test::RecordsOf(*db, DBKeys::WALLETDESCRIPTORKEY);
            ASSERT_FALSE(keys.empty());
            auto [key, value] = keys.front();
            DataStream read{key};
            std::string type;
            uint256 id;
            read >> type >> id;
            // The erase uses the key as it was read, before the damage. The first case changes the
            // key itself, so a plain overwrite would leave the sound record beside the bad one.
            ASSERT_TRUE(test::EraseRaw(*db, key));
            c.damage(key, value, id);
            ASSERT_TRUE(test::PutRaw(*db, key, value));
        }
        const Outcome out = LoadLogged();
        EXPECT_EQ(out.code, DBErrors::CORRUPTED);
        EXPECT_TRUE(Logged(out.log, c.text)) << out.log;
    }
}

// Ranges are half-open, start included and end not. A range that is too wide, starts below zero or
// ends before it starts makes the file corrupted.
TEST_F(WalletLoadRecords, AStoredRangeNoWalletCanHaveIsRefusedBeforeAnyDerivation)
{
    const struct {
        int32_t start, end;
    } cases[] = {{0, 2147483647}, {0, 10'000'001}, {-1, 3}, {5, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(tinyformat::format("[%d, %d)", c.start, c.end));
        NewDescriptorFile();
        uint256 id;
        {
            auto db = test::OpenFaultyDatabase(m_path);
            const auto descriptors = test::RecordsOf(*db, DBKeys::WALLETDESCRIPTOR);
            ASSERT_FALSE(descriptors.empty());
            DataStream key{descriptors.front().first};
            DataStream value{descriptors.front().second};
            std::string type, text;
            int64_t creation;
            int32_t next, start, end;
            key >> type >> id;
            value >> text >> creation >> next >> start >> end;
            // Text, creation time and key go back as they were read, so the range and next index
            // are all that changed. The next index follows the start but not below zero: a start
            // of -1 gives 0, a start of 5 gives 5.
            ASSERT_TRUE(test::PutRaw(*db, descriptors.front().first,
                                     test::Record(text, creation, std::max(c.start, 0), c.start, c.end)));
        }
        const Outcome out = LoadLogged();
        EXPECT_EQ(out.code, DBErrors::CORRUPTED);
        // The message must quote the stored bounds unchanged, along with the id taken from the
        // record's key.
        EXPECT_TRUE(Logged(out.log, tinyformat::format("Error: Descriptor %s in wallet w has the range [%d, %d), which "
                                                       "no wallet can have. The wallet file is damaged.",
                                                       id.GetHex(), c.start, c.end)))
            << out.log;
    }
}

TEST_F(WalletLoadRecords, LegacyRecordInADescriptorWalletIsRefusedUndecoded)
{
    for (const std::string& type : DBKeys::LEGACY_TYPES) {
        SCOPED_TRACE(type);
        auto& db = NewFile();
        ASSERT_TRUE(wallet::WalletBatch{db}.StoreWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS));
        // The same stray bytes serve for each type, with no attempt at its real layout. The grade
        // must still be the one for an unexpected legacy record and not for corruption, which
        // shows that the type alone decides.
        ASSERT_TRUE(test::PutRaw(db, test::Record(type, uint8_t{0xff}), test::Record(uint8_t{0xfe}, uint8_t{0xff})));
        const Outcome out = LoadLogged();
        EXPECT_EQ(out.code, DBErrors::UNEXPECTED_LEGACY_RECORD);
        EXPECT_TRUE(Logged(out.log, "Error: Unexpected legacy entry found in descriptor wallet w. The wallet might have "
                                    "been tampered with or created with malicious intent."));
    }
}

// The key of a plain key record: the type, then the public key. The private key is in the value.
DataStream KeyRecordKey(const CKey& key) { return test::Record(DBKeys::KEY, Using<PubKeyFormatter>(key.GetPubKey())); }

CPrivKey PrivOf(const CKey& key) { return key.GetPrivKey(); }

// The public key is hashed first, then the private key. As the hash covers both, it ties the
// private key to the public key it is stored under.
uint256 KeySum(const CKey& key)
{
    const CPubKey pubkey = key.GetPubKey();
    return Hash(std::span<const unsigned char>{pubkey.begin(), pubkey.size()}, PrivOf(key));
}

// No wallet flags are stored, so each file loads as a legacy wallet.
TEST_F(WalletLoadRecords, LegacyKeyRecords)
{
    const CKey key = TestKey(1);
    const CPubKey pubkey = key.GetPubKey();
    // Filler is enough for an encrypted secret: these files hold no master key, so the load cannot
    // decrypt it and can only check its checksum.
    const std::vector<unsigned char> secret(48, 0x21);
    using Fill = std::function<void(wallet::WalletDatabase&)>;
    // An empty text means that only the grade is checked.
    struct Case {
        std::string name;
        Fill fill;
        DBErrors expected;
        std::string text;
    };
    // A plain key that does not belong to its public key is caught even when no hash is stored,
    // and the texts tell the checks apart: "CPrivKey corrupt" without a hash, "CPubKey/CPrivKey
    // corrupt" when the stored hash is wrong.
    const std::vector<Case> cases{
        {"plain key without its hash",
         [&](auto& db) { ASSERT_TRUE(test::PutRaw(db, KeyRecordKey(key), test::Record(PrivOf(key)))); },
         DBErrors::LOADED_OK, ""},
        {"plain key with an all-zero hash",
         [&](auto& db) { ASSERT_TRUE(test::PutRaw(db, KeyRecordKey(key), test::Record(PrivOf(key), uint256{}))); },
         DBErrors::LOADED_OK, ""},
        {"plain key with its hash",
         [&](auto& db) { ASSERT_TRUE(test::PutRaw(db, KeyRecordKey(key), test::Record(PrivOf(key), KeySum(key)))); },
         DBErrors::LOADED_OK, ""},
        {"plain key under another public key, without a hash",
         [&](auto& db) { ASSERT_TRUE(test::PutRaw(db, KeyRecordKey(TestKey(2)), test::Record(PrivOf(key)))); },
         DBErrors::CORRUPTED, "Error reading wallet database: CPrivKey corrupt"},
        {"plain key with a wrong hash",
         [&](auto& db) { ASSERT_TRUE(test::PutRaw(db, KeyRecordKey(key), test::Record(PrivOf(key), Id(1)))); },
         DBErrors::CORRUPTED, "Error reading wallet database: CPubKey/CPrivKey corrupt"},
        {"plain key under an invalid public key",
         [&](auto& db) {
             // The first byte 0x04 announces an uncompressed key of 65 bytes, but 33 are stored,
             // so the public key is invalid.
             ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::KEY, std::vector<unsigned char>(33, 0x04)),
                                      test::Record(PrivOf(key))));
         },
         DBErrors::CORRUPTED, "Error reading wallet database: CPubKey corrupt"},
        {"encrypted key without a checksum",
         [&](auto& db) {
             ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(pubkey)), test::Record(secret)));
         },
         DBErrors::LOADED_OK, ""},
        {"encrypted key with a wrong checksum",
         [&](auto& db) {
             ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(pubkey)),
                                      test::Record(secret, Id(4))));
         },
         DBErrors::CORRUPTED, "Error reading wallet database: Encrypted key corrupt"},
        {"plain and encrypted keys together",
         [&](auto& db) {
             // Each record would load alone. They belong to different public keys, so the refusal
             // comes from mixing plain and encrypted keys, not from storing one key twice.
             ASSERT_TRUE(test::PutRaw(db, KeyRecordKey(key), test::Record(PrivOf(key), KeySum(key))));
             ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::CRYPTED_KEY, Using<PubKeyFormatter>(TestKey(2).GetPubKey())),
                                      test::Record(secret)));
         },
         DBErrors::CORRUPTED, "Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed"},
        {"undecodable HD chain",
         [&](auto& db) { ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::HDCHAIN), test::Record(uint8_t{1}))); },
         DBErrors::CORRUPTED, "end of data"},
        {"invalid default key",
         [&](auto& db) {
             // As with 0x04, the first byte 0x07 calls for 65 bytes and does not fit the 33
             // stored.
             ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::DEFAULTKEY), test::Record(std::vector<unsigned char>(33, 0x07))));
         },
         DBErrors::CORRUPTED, "Error reading wallet database: Default Key corrupt"},
        {"valid default key",
         [&](auto& db) {
             ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::DEFAULTKEY), test::Record(Using<PubKeyFormatter>(pubkey))));
         },
         DBErrors::LOADED_OK, ""},
        {"wkey",
         [&](auto& db) { ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::OLD_KEY, Using<PubKeyFormatter>(pubkey)), test::Record(uint8_t{0}))); },
         DBErrors::LOAD_FAILED, "Found unsupported 'wkey' record, try loading with version 0.18"},
        {"undecodable pool entry",
         [&](auto& db) { ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::POOL, int64_t{1}), test::Record(uint8_t{1}))); },
         DBErrors::CORRUPTED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fill(NewFile());
        const Outcome out = LoadLogged();
        EXPECT_EQ(out.code, c.expected);
        if (!c.text.empty()) {
            EXPECT_TRUE(Logged(out.log, c.text)) << out.log;
        }
    }
}

// Key metadata with an HD path lets the load rebuild the counters of a chain; a path of the wrong
// shape is a non-critical problem.
TEST_F(WalletLoadRecords, LegacyMetadataRebuildsChains)
{
    const uint160 seed = uint160{std::vector<unsigned char>(20, 0x44)};
    const auto meta = [&](const std::string& path) {
        wallet::CKeyMetadata m{1'600'000'000};
        m.hdKeypath = path;
        m.hd_seed_id = seed;
        return m;
    };
    struct Case {
        std::string path;
        DBErrors expected;
        std::string text;
    };
    // The good path has three hardened elements: 0', then 0' or 1', then the index. Hardened means
    // that 0x80000000 is added, so 7' is 0x80000007 and a bare 7 is reported as 0x00000007. The
    // other cases break one element each, leave the last one out, or do not parse.
    const std::vector<Case> cases{
        {"m/0'/1'/7'", DBErrors::LOADED_OK, ""},
        {"m/0'/1'/7", DBErrors::NONCRITICAL_PROBLEM,
         "Unexpected path index of 0x00000007 (expected to be greater than or equal to 0x80000000)"},
        {"m/1'/1'/7'", DBErrors::NONCRITICAL_PROBLEM,
         "Unexpected path index of 0x80000001 (expected 0x80000000) for the element at index 0"},
        {"m/0'/2'/7'", DBErrors::NONCRITICAL_PROBLEM,
         "Unexpected path index of 0x80000002 (expected 0x80000000 or 0x80000001) for the element at index 1"},
        {"m/0'/1'", DBErrors::NONCRITICAL_PROBLEM, "Error reading wallet database: keymeta found with unexpected path"},
        {"m/x", DBErrors::NONCRITICAL_PROBLEM, "Error reading wallet database: keymeta with invalid HD keypath"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto& db = NewFile();
        // Only metadata is stored, never the key, which is why the summary counts one with
        // metadata and a total of zero.
        ASSERT_TRUE(wallet::WalletBatch{db}.StoreKeyMetadata(meta(c.path), TestKey(1).GetPubKey(), /*overwrite=*/true));
        auto w = Open();
        test::LogCapture log;
        EXPECT_EQ(LoadRecords(*w), c.expected);
        if (!c.text.empty()) {
            EXPECT_TRUE(Logged(log.Text(), c.text)) << log.Text();
        }
        // A non-critical problem still leaves the summary.
        EXPECT_TRUE(Logged(log.Text(), "Legacy Wallet Keys: 0 plaintext, 0 encrypted, 1 w/ metadata, 0 total."));
        if (c.expected == DBErrors::LOADED_OK) {
            LOCK(w->m_wallet_mutex);
            // The file has no HD chain record, so the chain found through the metadata is listed
            // among the inactive ones.
            const auto chains = w->LegacyDataKeyManager()->InactiveHDChains();
            ASSERT_EQ(chains.size(), 1u);
            EXPECT_EQ(chains[0].nVersion, wallet::CHDChain::VERSION_HD_CHAIN_SPLIT);
            // The second element 1' selects the internal chain, and the counter is the next free
            // index: index 7 is used, so it becomes 8. The external counter stays at 0.
            EXPECT_EQ(chains[0].nInternalChainCounter, 8u);
            EXPECT_EQ(chains[0].nExternalChainCounter, 0u);
        }
    }

    // Version 9 carries its extra byte and no path: it never touches chains.
    auto& db = NewFile();
    wallet::CKeyMetadata old{1'600'000'000};
    old.nVersion = 9;
    // The extra byte gets a distinctive value, so the check at the end shows that it survives
    // storing and loading.
    old.legacy_byte = 0xab;
    ASSERT_TRUE(wallet::WalletBatch{db}.StoreKeyMetadata(old, TestKey(1).GetPubKey(), /*overwrite=*/true));
    auto w = Open();
    EXPECT_EQ(LoadRecords(*w), DBErrors::LOADED_OK);
    LOCK(w->m_wallet_mutex);
    EXPECT_TRUE(w->LegacyDataKeyManager()->InactiveHDChains().empty());
    EXPECT_EQ(w->LegacyDataKeyManager()->KeyMetadataMap().at(TestKey(1).GetPubKey().GetID()).legacy_byte, 0xab);
}

TEST_F(WalletLoadRecords, LegacyWatchPoolAndFirstKeyTime)
{
    auto& db = NewFile();
    const CScript watched = CScript{} << OP_2;
    const CScript ignored = CScript{} << OP_3;
    // The value must be the character '1', byte 0x31. The next record holds the number 1 instead
    // and is not taken as watch-only.
    ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::WATCHS, watched), test::Record(uint8_t{'1'})));
    ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::WATCHS, ignored), test::Record(uint8_t{0x01})));
    // A pool entry that ends after its public key: external, not pre-split.
    ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::POOL, int64_t{5}),
                             test::Record(int32_t{1}, int64_t{7}, Using<PubKeyFormatter>(TestKey(3).GetPubKey()))));
    // A plain key without metadata: its birth is unknown.
    ASSERT_TRUE(test::PutRaw(db, KeyRecordKey(TestKey(1)), test::Record(PrivOf(TestKey(1)), KeySum(TestKey(1)))));
    auto w = Open();
    test::LogCapture log;
    ASSERT_EQ(LoadRecords(*w), DBErrors::LOADED_OK);
    // The total counts keys, not metadata: one plain key without metadata gives a total of 1.
    EXPECT_TRUE(Logged(log.Text(), "Legacy Wallet Keys: 1 plaintext, 0 encrypted, 0 w/ metadata, 1 total."));
    LOCK(w->m_wallet_mutex);
    wallet::LegacyScriptPubKeyMan* spkm = w->LegacyKeyManager();
    ASSERT_NE(spkm, nullptr);
    EXPECT_TRUE(spkm->IsWatchOnlyScript(watched));
    EXPECT_FALSE(spkm->IsWatchOnlyScript(ignored));
    // The index 5 comes from the record's key, since the value does not repeat it.
    EXPECT_EQ(spkm->ExternalPool(), std::set<int64_t>{5});
    EXPECT_TRUE(spkm->PreSplitPool().empty());
    // A key without metadata sets the first key time to 1, the mark of an unknown birth; the pool
    // entry's later time of 7 does not replace it.
    EXPECT_EQ(spkm->FirstKeyTime(), 1);
}

// A file with no records and no flags counts as a legacy wallet, so its summary is the legacy one
// with zeros.
TEST_F(WalletLoadRecords, EmptyLegacyWalletSummary)
{
    NewFile();
    const Outcome out = LoadLogged();
    EXPECT_EQ(out.code, DBErrors::LOADED_OK);
    EXPECT_TRUE(Logged(out.log, "Legacy Wallet Keys: 0 plaintext, 0 encrypted, 0 w/ metadata, 0 total."));
}

} // namespace

// The typed record writer: refusals and the encrypted-key retry, erasing by type and by address,
// the change counter and its flushes, transactions with listeners, RunWithinTxn, and the idle
// flush step with mock time.

#include <wallet/walletdb.h>

#include <crypto/hash.h>
#include <script/key.h>
#include <script/key_io.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/wallet_records.h>
#include <util/logging.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace test::hexb;
using wallet::CKeyMetadata;
using wallet::DatabaseBatch;
using wallet::DatabaseCursor;
using wallet::DbTxnListener;
using wallet::WalletBatch;

std::string PubHex(const CPubKey& pub) { return Vec(HexStr(std::span{pub.begin(), pub.size()})); }
std::string Hex(std::span<const unsigned char> b) { return HexStr(b); }

CPubKey PubOf(uint8_t b)
{
    std::vector<unsigned char> secret(32, 0);
    secret[31] = b;
    CKey key;
    key.SetSecret(secret, true);
    return key.GetPubKey();
}

// An in-memory database whose batches count flushes and whose commits, aborts and writes can be
// made to fail. Writes are not staged: enough for the writer's own bookkeeping.
class FakeDatabase : public wallet::WalletDatabase
{
public:
    std::map<std::string, std::string> records;
    int batch_flushes{0};
    int periodic_flushes{0};
    bool periodic_result{true};
    bool fail_commit{false};
    bool fail_writes{false};

    void Open() override {}
    void AddRef() override {}
    void RemoveRef() override {}
    bool Rewrite(std::string_view) override { return true; }
    util::Result<void> Backup(const std::string&) const override { return {}; }
    void Flush() override {}
    void Close() override {}
    bool PeriodicFlush() override
    {
        ++periodic_flushes;
        return periodic_result;
    }
    void IncrementUpdateCounter() override { ++m_write_counter; }
    void ReloadDbEnv() override {}
    std::string Filename() override { return "fake"; }
    std::vector<fs::path> Files() override { return {}; }
    std::string Format() override { return "fake"; }
    std::unique_ptr<DatabaseBatch> MakeBatch(bool) override;
};

class FakeBatch : public DatabaseBatch
{
public:
    explicit FakeBatch(FakeDatabase& db) : m_db{db} {}
    bool ReadKey(DataStream&& key, DataStream& value) override
    {
        const auto it = m_db.records.find(key.str());
        if (it == m_db.records.end()) return false;
        value = DataStream{std::as_bytes(std::span{it->second.data(), it->second.size()})};
        return true;
    }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        if (m_db.fail_writes) return false;
        if (!overwrite && m_db.records.contains(key.str())) return false;
        m_db.records[key.str()] = value.str();
        return true;
    }
    bool EraseKey(DataStream&& key) override
    {
        if (m_db.fail_writes) return false;
        m_db.records.erase(key.str());
        return true;
    }
    bool HasKey(DataStream&& key) override { return m_db.records.contains(key.str()); }
    void Flush() override { ++m_db.batch_flushes; }
    void Close() override {}
    bool ErasePrefix(std::span<const std::byte> prefix) override
    {
        const std::string p(reinterpret_cast<const char*>(prefix.data()), prefix.size());
        std::erase_if(m_db.records, [&](const auto& r) { return r.first.starts_with(p); });
        return true;
    }
    std::unique_ptr<DatabaseCursor> GetNewCursor() override { return nullptr; }
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(std::span<const std::byte>) override { return nullptr; }
    bool TxnBegin() override { return !std::exchange(m_active, true); }
    bool TxnCommit() override
    {
        if (!m_active || m_db.fail_commit) return false;
        m_active = false;
        return true;
    }
    bool TxnAbort() override { return std::exchange(m_active, false); }
    bool HasActiveTxn() override { return m_active; }

private:
    FakeDatabase& m_db;
    bool m_active{false};
};

std::unique_ptr<DatabaseBatch> FakeDatabase::MakeBatch(bool) { return std::make_unique<FakeBatch>(*this); }

class WalletBatchTest : public test::WalletDbFixture
{
protected:
    void SetUp() override
    {
        test::WalletDbFixture::SetUp();
        EnsureEccStarted();
    }
};

TEST_F(WalletBatchTest, StoreKeyRefusesAnExistingMetadataRecord)
{
    const CPubKey pub = PubOf(1);
    CKey key;
    key.SetSecret(std::vector<unsigned char>(32, 1), true);
    WalletBatch batch(*m_db);
    ASSERT_TRUE(batch.StoreKeyMetadata(CKeyMetadata(1), pub, /*overwrite=*/false));
    EXPECT_FALSE(batch.StoreKeyMetadata(CKeyMetadata(2), pub, /*overwrite=*/false));
    EXPECT_FALSE(batch.StoreKey(pub, key.GetPrivKey(), CKeyMetadata(3)));
    EXPECT_FALSE(ValueHex(Str("key") + PubHex(pub)));
    // A second descriptor key or script under the same key is refused too.
    const uint256 id;
    ASSERT_TRUE(batch.StoreDescriptorKey(id, pub, key.GetPrivKey()));
    EXPECT_FALSE(batch.StoreDescriptorKey(id, pub, key.GetPrivKey()));
    ASSERT_TRUE(batch.StoreScript(uint160{}, CScript() << OP_TRUE));
    EXPECT_FALSE(batch.StoreScript(uint160{}, CScript() << OP_FALSE));
}

TEST_F(WalletBatchTest, StoreEncryptedKeyRetryKeepsTheRecordConsistent)
{
    const CPubKey pub = PubOf(2);
    const std::vector<unsigned char> secret(48, 0x5c), other(48, 0x6d);
    const std::string key_hex = Str("ckey") + PubHex(pub);
    const std::string plain_key_hex = Str("key") + PubHex(pub);
    const auto checksum_ok = [&](const std::string& value_hex) {
        // The load's check: the checksum after the secret is the double SHA-256 of the secret.
        const auto v = ParseHex(value_hex);
        DataStream s{std::span<const uint8_t>{v}};
        std::vector<unsigned char> stored;
        uint256 sum;
        s >> stored >> sum;
        return Hash(stored) == sum;
    };

    // An old record without a checksum, holding the same secret: it gains the checksum, and the
    // plain key is erased.
    ASSERT_TRUE(PutHex(key_hex, Vec(Hex(secret))));
    ASSERT_TRUE(PutHex(plain_key_hex, "00"));
    {
        WalletBatch batch(*m_db);
        EXPECT_TRUE(batch.StoreEncryptedKey(pub, secret, CKeyMetadata(1)));
    }
    ASSERT_TRUE(ValueHex(key_hex));
    EXPECT_EQ(*ValueHex(key_hex), Vec(Hex(secret)) + HexStr(std::span{Hash(secret).begin(), 32}));
    EXPECT_TRUE(checksum_ok(*ValueHex(key_hex)));
    EXPECT_FALSE(ValueHex(plain_key_hex));

    // Another secret under the same key: refused, the record untouched and still consistent.
    const std::string before = *ValueHex(key_hex);
    {
        WalletBatch batch(*m_db);
        EXPECT_FALSE(batch.StoreEncryptedKey(pub, other, CKeyMetadata(1)));
    }
    EXPECT_EQ(*ValueHex(key_hex), before);
    EXPECT_TRUE(checksum_ok(before));

    // A stored value that cannot be parsed is refused.
    const CPubKey pub3 = PubOf(3);
    ASSERT_TRUE(PutHex(Str("ckey") + PubHex(pub3), "fe"));
    WalletBatch batch(*m_db);
    EXPECT_FALSE(batch.StoreEncryptedKey(pub3, secret, CKeyMetadata(1)));
    // The descriptor form succeeds whether or not a plain record was there to erase.
    EXPECT_TRUE(batch.StoreEncryptedDescriptorKey(uint256{}, pub, secret));
}

TEST_F(WalletBatchTest, ErasingByTypeAndByAddressStopsAtTheLengthPrefix)
{
    const CPubKey pub = PubOf(4);
    const CTxDestination dest = PKHash(pub);
    const std::string address = DestinationToAddress(dest);
    {
        WalletBatch batch(*m_db);
        ASSERT_TRUE(batch.StoreKeyMetadata(CKeyMetadata(1), pub, true));
        ASSERT_TRUE(PutHex(Str("key") + PubHex(pub), "00"));
        ASSERT_TRUE(batch.StoreAddressUsed(dest, true));
        ASSERT_TRUE(batch.StoreReceiveRequest(dest, "1", "r"));
    }
    // An address that extends this one by a character: its records must survive.
    const std::string longer = Str("destdata") + Str(address + "c") + Str("used");
    ASSERT_TRUE(PutHex(longer, Str("1")));
    const unsigned int counted = m_db->m_write_counter;

    WalletBatch batch(*m_db);
    ASSERT_TRUE(batch.DeleteRecordsOfTypes({"key"}));
    EXPECT_FALSE(ValueHex(Str("key") + PubHex(pub)));
    EXPECT_TRUE(ValueHex(Str("keymeta") + PubHex(pub)));

    ASSERT_TRUE(batch.DeleteAddressData(dest));
    EXPECT_FALSE(ValueHex(Str("destdata") + Str(address) + Str("used")));
    EXPECT_FALSE(ValueHex(Str("destdata") + Str(address) + Str("rr1")));
    EXPECT_TRUE(ValueHex(longer));
    EXPECT_EQ(m_db->m_write_counter, counted); // prefix erasures are not counted

    // Marking unused erases the marker; that erase is counted.
    ASSERT_TRUE(batch.StoreAddressUsed(dest, true));
    ASSERT_TRUE(batch.StoreAddressUsed(dest, false));
    EXPECT_FALSE(ValueHex(Str("destdata") + Str(address) + Str("used")));
    EXPECT_EQ(m_db->m_write_counter, counted + 2);
}

// Every eraser must build exactly the key its writer built: a mismatch would leave the record.
TEST_F(WalletBatchTest, EachDeleteRemovesWhatItsStoreWrote)
{
    const CPubKey pub = PubOf(5);
    const CTxDestination dest = PKHash(pub);
    const std::string address = DestinationToAddress(dest);
    const CScript script = CScript() << OP_TRUE;
    uint256 one;
    one.begin()[0] = 1;
    const COutPoint outpoint(Txid::FromUint256(one), 2);
    struct Case {
        const char* name;
        std::function<bool(WalletBatch&)> store, erase;
    };
    const std::vector<Case> cases{
        {"name", [&](WalletBatch& b) { return b.StoreLabel(address, "l"); },
         [&](WalletBatch& b) { return b.DeleteLabel(address); }},
        {"purpose", [&](WalletBatch& b) { return b.StorePurpose(address, "send"); },
         [&](WalletBatch& b) { return b.DeletePurpose(address); }},
        {"receive request", [&](WalletBatch& b) { return b.StoreReceiveRequest(dest, "9", "r"); },
         [&](WalletBatch& b) { return b.DeleteReceiveRequest(dest, "9"); }},
        {"lockedutxo", [&](WalletBatch& b) { return b.StoreLockedOutput(outpoint); },
         [&](WalletBatch& b) { return b.DeleteLockedOutput(outpoint); }},
        {"active internal", [&](WalletBatch& b) { return b.StoreActiveKeyManager(4, one, true); },
         [&](WalletBatch& b) { return b.DeleteActiveKeyManager(4, true); }},
        {"active external", [&](WalletBatch& b) { return b.StoreActiveKeyManager(5, one, false); },
         [&](WalletBatch& b) { return b.DeleteActiveKeyManager(5, false); }},
        {"mkey", [&](WalletBatch& b) { return b.StoreMasterKey(3, wallet::CMasterKey{}); },
         [&](WalletBatch& b) { return b.DeleteMasterKey(3); }},
        {"pool", [&](WalletBatch& b) { return b.StorePoolEntry(-7, wallet::CKeyPool(pub, false)); },
         [&](WalletBatch& b) { return b.DeletePoolEntry(-7); }},
        {"watch-only", [&](WalletBatch& b) { return b.StoreWatchOnly(script, CKeyMetadata(1)); },
         [&](WalletBatch& b) { return b.DeleteWatchOnly(script); }},
    };
    WalletBatch batch(*m_db);
    EXPECT_FALSE(batch.HasMasterKeyRecord());
    const auto empty = AllHex();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.store(batch));
        EXPECT_NE(AllHex(), empty);
        ASSERT_TRUE(c.erase(batch));
        EXPECT_EQ(AllHex(), empty);
    }
}

TEST_F(WalletBatchTest, BestBlockFallsBackWhenTheMainRecordIsEmptyOrUnreadable)
{
    WalletBatch batch(*m_db);
    CBlockLocator locator;
    EXPECT_FALSE(batch.FetchBestBlock(locator));
    uint256 h;
    h.begin()[0] = 9;
    ASSERT_TRUE(PutHex(Str("bestblock"), "80110100" + std::string{"01"} + HexStr(std::span{h.begin(), 32})));
    ASSERT_TRUE(batch.FetchBestBlock(locator));
    EXPECT_EQ(locator.vHave, std::vector<uint256>{h});

    ASSERT_TRUE(batch.StoreBestBlock(CBlockLocator{{h, h}}));
    EXPECT_EQ(*ValueHex(Str("bestblock")), "8011010000");
    ASSERT_TRUE(batch.FetchBestBlock(locator));
    EXPECT_EQ(locator.vHave.size(), 2u);

    ASSERT_TRUE(PutHex(Str("bestblock"), "801101")); // truncated
    ASSERT_TRUE(batch.FetchBestBlock(locator));
    EXPECT_EQ(locator.vHave.size(), 2u);
    ASSERT_TRUE(PutHex(Str("bestblock_nomerkle"), "80110105")); // claims 5 hashes, has none
    EXPECT_FALSE(batch.FetchBestBlock(locator));

    wallet::CKeyPool entry;
    EXPECT_FALSE(batch.FetchPoolEntry(1, entry));
    ASSERT_TRUE(PutHex(Str("pool") + LE<int64_t>(1), LE<int32_t>(1)));
    EXPECT_FALSE(batch.FetchPoolEntry(1, entry));
}

TEST(WalletBatchCounter, EveryThousandthCountedChangeFlushesOnce)
{
    FakeDatabase db;
    WalletBatch batch(db);
    for (int i = 0; i < 999; ++i) ASSERT_TRUE(batch.StoreOrderPosNext(i));
    EXPECT_EQ(db.batch_flushes, 0);
    // Neither failed writes nor prefix erasures count.
    db.fail_writes = true;
    EXPECT_FALSE(batch.StoreOrderPosNext(1));
    db.fail_writes = false;
    ASSERT_TRUE(batch.DeleteRecordsOfTypes({"orderposnext"}));
    EXPECT_EQ(db.m_write_counter, 999u);
    ASSERT_TRUE(batch.DeleteTx(uint256{})); // an erase counts
    EXPECT_EQ(db.batch_flushes, 1);
    for (int i = 0; i < 999; ++i) ASSERT_TRUE(batch.StoreMinVersion(i));
    EXPECT_EQ(db.batch_flushes, 1);
    ASSERT_TRUE(batch.StoreMinVersion(1));
    EXPECT_EQ(db.batch_flushes, 2);
}

TEST(WalletBatchTxn, ListenersRunInOrderOnlyAfterASuccessfulCommitOrAbort)
{
    FakeDatabase db;
    WalletBatch batch(db);
    std::vector<std::string> ran;
    const auto listener = [&](const std::string& name) {
        return DbTxnListener{[&ran, name] { ran.push_back(name + ":commit"); },
                             [&ran, name] { ran.push_back(name + ":abort"); }};
    };

    ASSERT_TRUE(batch.TxnBeginRaw());
    batch.RegisterTxnListener(listener("a"));
    batch.RegisterTxnListener(listener("b"));
    batch.RegisterTxnListener(DbTxnListener{}); // both callbacks empty: skipped
    ASSERT_TRUE(batch.TxnCommitRaw());
    EXPECT_EQ(ran, (std::vector<std::string>{"a:commit", "b:commit"}));

    // An aborted transaction runs only the abort callbacks; an empty abort callback is skipped.
    ran.clear();
    ASSERT_TRUE(batch.TxnBeginRaw());
    batch.RegisterTxnListener(listener("c"));
    batch.RegisterTxnListener(DbTxnListener{[&ran] { ran.push_back("d:commit"); }, {}});
    ASSERT_TRUE(batch.TxnAbortRaw());
    EXPECT_EQ(ran, (std::vector<std::string>{"c:abort"}));

    // A failed commit runs nothing and keeps the listeners for the abort that follows.
    ran.clear();
    ASSERT_TRUE(batch.TxnBeginRaw());
    batch.RegisterTxnListener(listener("e"));
    db.fail_commit = true;
    EXPECT_FALSE(batch.TxnCommitRaw());
    EXPECT_TRUE(ran.empty());
    ASSERT_TRUE(batch.TxnAbortRaw());
    EXPECT_EQ(ran, (std::vector<std::string>{"e:abort"}));
    // Nothing is left over for a later transaction.
    ran.clear();
    db.fail_commit = false;
    ASSERT_TRUE(batch.TxnBeginRaw());
    ASSERT_TRUE(batch.TxnCommitRaw());
    EXPECT_TRUE(ran.empty());
}

TEST(WalletBatchTxnDeathTest, RegisteringOutsideATransactionIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeDatabase db;
    WalletBatch batch(db);
    EXPECT_DEATH(batch.RegisterTxnListener(DbTxnListener{}), "m_batch->HasActiveTxn\\(\\)");
}

TEST_F(WalletBatchTest, RunWithinTxnFalseLeavesNoChangeAndLogsIt)
{
    {
        WalletBatch batch(*m_db);
        ASSERT_TRUE(batch.StoreOrderPosNext(1));
    }
    const auto before = AllHex();
    EXPECT_FALSE(wallet::RunWithinTxn(*m_db, "remove transactions", [](WalletBatch& b) {
        return b.StoreOrderPosNext(2) && b.StoreMinVersion(5) && false;
    }));
    EXPECT_EQ(AllHex(), before);

    // The three failures and their lines, in a child whose logger writes to a file (an in-memory
    // database: a forked child must not touch the parent's SQLite connection).
    const test::ChildOutcome child = test::RunInChild(m_dir.path(), [] {
        LoggerInstance().EnableCategory(VLLog::WALLETDB);
        test::ChildChecks check;
        FakeDatabase db;
        check(!wallet::RunWithinTxn(db, "remove transactions", [](WalletBatch&) { return false; }), "false");
        WalletBatch held(db);
        check(held.TxnBeginRaw(), "begin");
        check(!wallet::RunWithinTxn(held, "delete legacy records", [](WalletBatch&) { return true; }), "nested");
        check(held.TxnAbortRaw(), "abort");
        db.fail_commit = true;
        check(!wallet::RunWithinTxn(db, "setup descriptors", [](WalletBatch&) { return true; }), "commit");
        return check.ok;
    });
    EXPECT_TRUE(child.success) << child.log;
    EXPECT_TRUE(test::Contains(child.log, "Error: remove transactions failed")) << child.log;
    EXPECT_TRUE(test::Contains(child.log, "Error: cannot create db txn for delete legacy records")) << child.log;
    EXPECT_TRUE(test::Contains(child.log, "Error: cannot commit db txn for setup descriptors")) << child.log;

    // And a true function commits everything it wrote.
    std::vector<std::string> ran;
    ASSERT_TRUE(wallet::RunWithinTxn(*m_db, "setup descriptors", [&](WalletBatch& b) {
        b.RegisterTxnListener(DbTxnListener{[&] { ran.push_back("commit"); }, {}});
        return b.StoreOrderPosNext(3) && b.StoreMinVersion(6);
    }));
    EXPECT_EQ(ran, std::vector<std::string>{"commit"});
    EXPECT_EQ(*ValueHex(Str("orderposnext")), LE<int64_t>(3));
    EXPECT_EQ(*ValueHex(Str("minversion")), LE<int32_t>(6));

    // A batch that already holds a transaction cannot begin another.
    WalletBatch held(*m_db);
    ASSERT_TRUE(held.TxnBeginRaw());
    EXPECT_FALSE(wallet::RunWithinTxn(held, "address book entry removal", [](WalletBatch&) { return true; }));
    ASSERT_TRUE(held.TxnAbortRaw());
}

class IdleFlush : public ::testing::Test
{
protected:
    void TearDown() override { SetMockTimeSeconds(0); }
    void At(int64_t t)
    {
        SetMockTimeSeconds(t);
        wallet::FlushIdleDatabase(m_db);
    }
    FakeDatabase m_db;
};

TEST_F(IdleFlush, OfferedOnlyAfterTwoQuietSecondsAndOncePerBurst)
{
    const int64_t S = 1700000000;
    At(S - 5); // nothing written yet: never offered
    EXPECT_EQ(m_db.periodic_flushes, 0);

    WalletBatch batch(m_db);
    ASSERT_TRUE(batch.StoreMinVersion(1));
    At(S); // the change is seen here
    At(S + 1);
    EXPECT_EQ(m_db.periodic_flushes, 0);
    At(S + 2);
    EXPECT_EQ(m_db.periodic_flushes, 1);
    At(S + 3);
    At(S + 60);
    EXPECT_EQ(m_db.periodic_flushes, 1); // unchanged since the flush

    // A write between runs restarts the quiet period.
    ASSERT_TRUE(batch.StoreMinVersion(2));
    At(S + 61);
    ASSERT_TRUE(batch.StoreMinVersion(3));
    At(S + 62);
    At(S + 63);
    EXPECT_EQ(m_db.periodic_flushes, 1);
    At(S + 64);
    EXPECT_EQ(m_db.periodic_flushes, 2);

    // A flush that reports false is offered again on the next run.
    m_db.periodic_result = false;
    ASSERT_TRUE(batch.StoreMinVersion(4));
    At(S + 70);
    At(S + 72);
    At(S + 73);
    EXPECT_EQ(m_db.periodic_flushes, 4);
}

TEST(IdleFlushRun, OnlyOneRunAtATime)
{
    wallet::IdleFlushRun first;
    ASSERT_TRUE(first);
    {
        wallet::IdleFlushRun second;
        EXPECT_FALSE(second);
    }
    // The refused run must not release the flag it never held.
    wallet::IdleFlushRun third;
    EXPECT_FALSE(third);
}

} // namespace

// Loading a wallet from its records: how the result is graded, what a clean load writes (and
// what a load with any problem must not), the address book, active managers and master keys,
// the transaction records with their repairs, and the rewrite that old encrypted wallets need.

#include <wallet/walletdb_load.h>

#include <crypto/hash.h>
#include <kernel/chainparams_select.h>
#include <primitives/transaction.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_load_records.h>
#include <util/chaintype.h>
#include <wallet/crypter.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletdb_records.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using test::Id;
using test::TestKey;
using wallet::CWallet;
using wallet::CWalletTx;
using wallet::DBErrors;
namespace DBKeys = wallet::DBKeys;

CScript P2WPKH(const CPubKey& pubkey) { return ScriptForDestination(WitnessV0KeyHash{pubkey}); }

CTransactionRef Payment(uint32_t nonce, const CScript& to)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Id(0x42)), nonce});
    mtx.vout.emplace_back(1000, to);
    mtx.nLockTime = nonce;
    return MakeTransactionRef(std::move(mtx));
}

CTransactionRef Coinbase(uint32_t nonce)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{});
    const unsigned char tag[4]{uint8_t(nonce), uint8_t(nonce >> 8), uint8_t(nonce >> 16), uint8_t(nonce >> 24)};
    mtx.vin[0].scriptSig = CScript{} << OP_1 << std::span<const unsigned char>{tag};
    mtx.vout.emplace_back(5000, CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

/** The "tx" value of a wallet transaction, with `tail` appended (old formats carry more). */
DataStream TxValue(const CWalletTx& wtx, const DataStream& tail = {})
{
    DataStream value;
    value << wtx;
    value.write(std::span<const std::byte>{tail.data(), tail.size()});
    return value;
}

DataStream TxKey(const CTransactionRef& tx) { return test::Record(DBKeys::TX, tx->GetHash().ToUint256()); }

class WalletLoad : public test::WalletLoadFixture
{
};

void StoreFlags(wallet::WalletDatabase& db, uint64_t flags) { ASSERT_TRUE(wallet::WalletBatch{db}.StoreWalletFlags(flags)); }

void StoreBadDescriptor(wallet::WalletDatabase& db)
{
    ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::WALLETDESCRIPTOR, Id(1)),
                             test::Record(std::string{"wpkh(nothing)"}, int64_t{0}, int32_t{0}, int32_t{0}, int32_t{0})));
}

void StoreDamagedTx(wallet::WalletDatabase& db)
{
    ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::TX, Id(2)), test::Record(uint8_t{1})));
}

/** An encrypted legacy key with its checksum, and the master key that goes with it. */
void StoreEncryptedLegacyKey(wallet::WalletDatabase& db)
{
    const std::vector<unsigned char> secret(48, 0x5a);
    ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::CRYPTED_KEY, Using<wallet::PubKeyFormatter>(TestKey(1).GetPubKey())),
                             test::Record(secret, Hash(secret))));
    wallet::CMasterKey master_key;
    master_key.vchEncryptedKey.assign(48, 1);
    master_key.vchSalt.assign(8, 2);
    ASSERT_TRUE(wallet::WalletBatch{db}.StoreMasterKey(1, master_key));
}

TEST_F(WalletLoad, GradesEachRecordSetByItsWorstProblem)
{
    using Fill = std::function<void(wallet::WalletDatabase&)>;
    struct Case {
        std::string name;
        Fill fill;
        DBErrors expected;
        bool at_least{false};
    };
    const std::vector<Case> cases{
        {"empty", [](auto&) {}, DBErrors::LOADED_OK},
        {"minversion at the newest feature",
         [](auto& db) { ASSERT_TRUE(wallet::WalletBatch{db}.StoreMinVersion(169900)); }, DBErrors::LOADED_OK},
        {"minversion above the newest feature",
         [](auto& db) { ASSERT_TRUE(wallet::WalletBatch{db}.StoreMinVersion(169901)); }, DBErrors::WALLET_TOO_NEW},
        {"unknown high flag",
         [](auto& db) { StoreFlags(db, uint64_t{1} << 40); }, DBErrors::WALLET_TOO_NEW},
        {"bad descriptor stops before the damaged transaction",
         [](auto& db) {
             StoreFlags(db, wallet::WALLET_FLAG_DESCRIPTORS);
             StoreBadDescriptor(db);
             StoreDamagedTx(db);
         },
         DBErrors::UNRECOGNIZED_DESCRIPTOR},
        {"bad descriptor beside a legacy record does not stop",
         [](auto& db) {
             StoreFlags(db, wallet::WALLET_FLAG_DESCRIPTORS);
             StoreBadDescriptor(db);
             StoreDamagedTx(db);
             ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::POOL, int64_t{1}), test::Record(uint8_t{0xff})));
         },
         DBErrors::UNEXPECTED_LEGACY_RECORD, /*at_least=*/true},
        {"unreadable orderposnext",
         [](auto& db) { ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::ORDERPOSNEXT), test::Record(uint8_t{1}))); },
         DBErrors::NONCRITICAL_PROBLEM},
        {"active manager in a legacy wallet",
         [](auto& db) {
             ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::ACTIVEINTERNALSPK, uint8_t{0}), test::Record(Id(3))));
         },
         DBErrors::CORRUPTED},
        {"active manager of no output type",
         [](auto& db) {
             StoreFlags(db, wallet::WALLET_FLAG_DESCRIPTORS);
             ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::ACTIVEEXTERNALSPK, uint8_t{200}), test::Record(Id(3))));
         },
         DBErrors::CORRUPTED},
        {"active manager that does not exist",
         [](auto& db) {
             StoreFlags(db, wallet::WALLET_FLAG_DESCRIPTORS);
             ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::ACTIVEEXTERNALSPK, uint8_t{4}), test::Record(Id(3))));
         },
         DBErrors::CORRUPTED},
        {"wkey", [](auto& db) { ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::OLD_KEY, uint8_t{1}), test::Record(uint8_t{1}))); },
         DBErrors::LOAD_FAILED},
        {"encrypted key last written by 40000",
         [](auto& db) {
             ASSERT_TRUE(wallet::WalletBatch{db}.StoreVersion(40000));
             StoreEncryptedLegacyKey(db);
         },
         DBErrors::REWRITE_REQUIRED},
        {"encrypted key last written by 50000",
         [](auto& db) {
             ASSERT_TRUE(wallet::WalletBatch{db}.StoreVersion(50000));
             StoreEncryptedLegacyKey(db);
         },
         DBErrors::REWRITE_REQUIRED},
        {"encrypted key last written by 40001",
         [](auto& db) {
             ASSERT_TRUE(wallet::WalletBatch{db}.StoreVersion(40001));
             StoreEncryptedLegacyKey(db);
         },
         DBErrors::LOADED_OK},
        {"undecodable master key",
         [](auto& db) { ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::MASTER_KEY, uint32_t{1}), test::Record(uint8_t{9}))); },
         DBErrors::CORRUPTED},
        {"undecodable address-book record",
         [](auto& db) { ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::NAME, std::string{"x"}), test::Record(uint8_t{9}))); },
         DBErrors::CORRUPTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fill(NewFile());
        auto w = Open();
        const DBErrors got = LoadRecords(*w);
        if (c.at_least) {
            EXPECT_GE(got, c.expected);
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST_F(WalletLoad, EmptyFileGetsItsVersionAndNothingElse)
{
    NewFile();
    auto w = Open();
    EXPECT_EQ(LoadRecords(*w), DBErrors::LOADED_OK);
    const auto version = test::GetRaw(*m_db, test::Record(DBKeys::VERSION));
    ASSERT_TRUE(version);
    EXPECT_EQ(test::Record(int32_t{290601}).str(), version->str());
    EXPECT_EQ(m_db->log.written_keys.size(), 1u);
    EXPECT_EQ(w->m_wallet_flags, 0u);
    LOCK(w->m_wallet_mutex);
    EXPECT_TRUE(w->m_spk_managers.empty());
}

TEST_F(WalletLoad, StopsAtOnceForAFileTooNew)
{
    auto& db = NewFile();
    ASSERT_TRUE(wallet::WalletBatch{db}.StoreMinVersion(169901));
    StoreFlags(db, wallet::WALLET_FLAG_DESCRIPTORS);
    auto w = Open();
    test::LogCapture log;
    EXPECT_EQ(LoadRecords(*w), DBErrors::WALLET_TOO_NEW);
    EXPECT_NE(log.Text().find("[w] Wallet file version = 169901"), std::string::npos);
    EXPECT_EQ(w->m_wallet_flags, 0u); // the flags were never read
    EXPECT_TRUE(m_db->log.written_keys.empty());
}

TEST_F(WalletLoad, UnrecognizedDescriptorNeverReadsTheTransactions)
{
    auto& db = NewFile();
    StoreFlags(db, wallet::WALLET_FLAG_DESCRIPTORS);
    StoreBadDescriptor(db);
    const CTransactionRef tx = Payment(1, CScript{} << OP_TRUE);
    ASSERT_TRUE(test::PutRaw(db, TxKey(tx), TxValue(CWalletTx{tx, wallet::TxStateInactive{}})));
    auto w = Open();
    EXPECT_EQ(LoadRecords(*w), DBErrors::UNRECOGNIZED_DESCRIPTOR);
    LOCK(w->m_wallet_mutex);
    EXPECT_TRUE(w->mapWallet.empty());
    EXPECT_TRUE(w->m_spk_managers.empty());
}

TEST_F(WalletLoad, ProblemLoadRewritesNothing)
{
    auto& db = NewFile();
    CWalletTx old{Payment(1, CScript{} << OP_TRUE), wallet::TxStateInactive{}};
    old.fTimeReceivedIsTxTime = 31404;
    old.nOrderPos = -1;
    const DataStream stored = TxValue(old);
    ASSERT_TRUE(test::PutRaw(db, TxKey(old.tx), stored));
    ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::ORDERPOSNEXT), test::Record(uint8_t{1})));
    auto w = Open();
    EXPECT_EQ(LoadRecords(*w), DBErrors::NONCRITICAL_PROBLEM);
    EXPECT_TRUE(m_db->log.written_keys.empty());
    EXPECT_FALSE(test::GetRaw(*m_db, test::Record(DBKeys::VERSION)));
    EXPECT_EQ(test::GetRaw(*m_db, TxKey(old.tx))->str(), stored.str());
}

TEST_F(WalletLoad, CleanCurrentLoadWritesNothingAndRewriteSettlesForGood)
{
    NewFile();
    StoreDescriptorWallet();
    {
        auto first = Open();
        EXPECT_EQ(first->LoadWallet(), DBErrors::LOADED_OK);
        EXPECT_EQ(m_db->log.CountRecordWrites(DBKeys::VERSION), 1u);
        LOCK(first->m_wallet_mutex);
        EXPECT_EQ(first->m_spk_managers.size(), 6u);
        EXPECT_EQ(first->ActiveKeyManagers().size(), 6u);
    }
    {
        auto second = Open();
        test::LogCapture log;
        EXPECT_EQ(second->LoadWallet(), DBErrors::LOADED_OK);
        EXPECT_TRUE(m_db->log.written_keys.empty());
        EXPECT_NE(log.Text().find("[w] Descriptors: 6, Descriptor Keys: 6 plaintext, 0 encrypted, 6 total."),
                  std::string::npos);
        // Both sides of one output type are accepted.
        EXPECT_NE(WITH_LOCK(second->m_wallet_mutex, return second->ActiveKeyManager(OutputType::BECH32, false)),
                  nullptr);
        EXPECT_NE(WITH_LOCK(second->m_wallet_mutex, return second->ActiveKeyManager(OutputType::BECH32, true)),
                  nullptr);
    }

    // An old encrypted legacy wallet: rewritten once without its pool, then clean.
    auto& db = NewFile();
    ASSERT_TRUE(wallet::WalletBatch{db}.StoreVersion(40000));
    StoreEncryptedLegacyKey(db);
    wallet::CKeyPool entry{TestKey(2).GetPubKey(), /*internal=*/false};
    ASSERT_TRUE(wallet::WalletBatch{db}.StorePoolEntry(7, entry));
    {
        auto w = Open();
        EXPECT_EQ(w->LoadWallet(), DBErrors::REWRITE_REQUIRED);
        EXPECT_TRUE(test::RecordsOf(*m_db, DBKeys::POOL).empty());
        EXPECT_EQ(test::RecordsOf(*m_db, DBKeys::CRYPTED_KEY).size(), 1u);
    }
    auto again = Open();
    EXPECT_EQ(again->LoadWallet(), DBErrors::LOADED_OK);
}

TEST_F(WalletLoad, AddressBookRecords)
{
    auto& db = NewFile();
    const CTxDestination a = WitnessV0KeyHash{TestKey(1).GetPubKey()};
    const CTxDestination b = WitnessV0KeyHash{TestKey(2).GetPubKey()};
    const std::string addr_a = DestinationToAddress(a);
    const std::string addr_b = DestinationToAddress(b);
    {
        wallet::WalletBatch batch{db};
        ASSERT_TRUE(batch.StoreLabel(addr_a, "alice"));
        ASSERT_TRUE(batch.StorePurpose(addr_a, "send"));
        ASSERT_TRUE(batch.StorePurpose(addr_b, "Receive"));
        ASSERT_TRUE(batch.StoreAddressUsed(a, true));
        ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::DESTDATA, addr_b, std::string{"r"}), test::Record(std::string{"x"})));
        ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::DESTDATA, addr_b, std::string{"rr"}), test::Record(std::string{"empty id"})));
        ASSERT_TRUE(batch.StoreReceiveRequest(b, "7", "request seven"));
        ASSERT_TRUE(batch.StoreLabel("not an address", "odd"));
    }
    auto w = Open();
    test::LogCapture log;
    ASSERT_EQ(LoadRecords(*w), DBErrors::LOADED_OK);
    LOCK(w->m_wallet_mutex);
    const auto& entry_a = w->m_address_book.at(a);
    EXPECT_EQ(entry_a.m_label, "alice");
    EXPECT_EQ(entry_a.m_purpose, wallet::AddressPurpose::SEND);
    EXPECT_TRUE(entry_a.m_used);
    const auto& entry_b = w->m_address_book.at(b);
    EXPECT_FALSE(entry_b.m_purpose);
    EXPECT_FALSE(entry_b.m_used);
    EXPECT_EQ(entry_b.m_receive_requests, (std::map<std::string, std::string>{{"", "empty id"}, {"7", "request seven"}}));
    EXPECT_NE(log.Text().find("Warning: nonstandard purpose string 'Receive' for address '" + addr_b + "'"),
              std::string::npos);
    // A text that is no address is filed under the empty destination.
    EXPECT_EQ(w->m_address_book.at(CNoDestination{}).m_label, "odd");
}

TEST_F(WalletLoad, ExtraneousMasterKeysOfAWalletWithoutPrivateKeysAreErased)
{
    auto& db = NewFile();
    StoreFlags(db, wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                       wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    wallet::CMasterKey master_key;
    master_key.vchEncryptedKey.assign(48, 1);
    master_key.vchSalt.assign(8, 2);
    ASSERT_TRUE(wallet::WalletBatch{db}.StoreMasterKey(1, master_key));
    ASSERT_TRUE(wallet::WalletBatch{db}.StoreMasterKey(5, master_key));
    auto w = Open();
    test::LogCapture log;
    EXPECT_EQ(LoadRecords(*w), DBErrors::LOADED_OK);
    EXPECT_FALSE(w->HasMasterKeys());
    LOCK(w->m_wallet_mutex);
    EXPECT_TRUE(w->m_master_keys.empty());
    EXPECT_TRUE(test::RecordsOf(*m_db, DBKeys::MASTER_KEY).empty());
    EXPECT_NE(log.Text().find("Detected extraneous encryption keys"), std::string::npos);
}

TEST_F(WalletLoad, TransactionRecords)
{
    auto& db = NewFile();
    StoreFlags(db, wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    ASSERT_TRUE(wallet::WalletBatch{db}.StoreVersion(290601));
    const CScript paid = P2WPKH(TestKey(3).GetPubKey());

    struct TxCase {
        std::string name;
        unsigned int flag_field;
        DataStream tail;
        unsigned int expected_flag;
        bool upgraded;
    };
    std::vector<TxCase> tx_cases;
    tx_cases.push_back({"repaired", 31404, {}, 0, true});
    tx_cases.push_back({"upgraded", 31703, test::Record(uint8_t{1}, uint8_t{0}, std::string{"x"}), 1, true});
    tx_cases.push_back({"just below", 31403, {}, 31403, false});
    tx_cases.push_back({"just above", 31704, {}, 31704, false});
    std::vector<CTransactionRef> txs;
    for (size_t i = 0; i < tx_cases.size(); ++i) {
        CWalletTx wtx{Payment(10 + i, paid), wallet::TxStateInactive{}};
        wtx.fTimeReceivedIsTxTime = tx_cases[i].flag_field;
        wtx.nOrderPos = static_cast<int64_t>(i);
        ASSERT_TRUE(test::PutRaw(db, TxKey(wtx.tx), TxValue(wtx, tx_cases[i].tail)));
        txs.push_back(wtx.tx);
    }
    // Order positions from "n": blanks around digits, and no digits at all.
    CWalletTx padded{Payment(20, CScript{} << OP_TRUE), wallet::TxStateInactive{}};
    padded.mapValue["n"] = " 42 ";
    ASSERT_TRUE(test::PutRaw(db, TxKey(padded.tx), TxValue(padded)));
    CWalletTx digitless{Payment(21, CScript{} << OP_TRUE), wallet::TxStateInactive{}};
    digitless.mapValue["n"] = "abc";
    ASSERT_TRUE(test::PutRaw(db, TxKey(digitless.tx), TxValue(digitless)));
    // Coinbases: inactive ones are abandoned, confirmed ones and those a confirmed spender proves
    // to be in a block are not.
    CWalletTx stale{Coinbase(1), wallet::TxStateInactive{}};
    stale.nOrderPos = 30;
    CWalletTx mined{Coinbase(2), wallet::TxStateConfirmed{m_block, -1, 0}};
    mined.nOrderPos = 31;
    CWalletTx proven{Coinbase(3), wallet::TxStateInactive{}};
    proven.nOrderPos = 32;
    CMutableTransaction spend_proven;
    spend_proven.vin.emplace_back(COutPoint{proven.tx->GetHash(), 0});
    spend_proven.vout.emplace_back(4000, CScript{} << OP_TRUE);
    CWalletTx spender{MakeTransactionRef(std::move(spend_proven)), wallet::TxStateConfirmed{m_block, -1, 1}};
    spender.nOrderPos = 33;
    for (const CWalletTx* wtx : {&stale, &mined, &proven, &spender}) {
        ASSERT_TRUE(test::PutRaw(db, TxKey(wtx->tx), TxValue(*wtx)));
    }
    // Two locked outputs of one transaction.
    ASSERT_TRUE(wallet::WalletBatch{db}.StoreLockedOutput(COutPoint{txs[0]->GetHash(), 0}));
    ASSERT_TRUE(wallet::WalletBatch{db}.StoreLockedOutput(COutPoint{txs[0]->GetHash(), 3}));

    auto w = Open();
    test::LogCapture log;
    ASSERT_EQ(w->LoadWallet(), DBErrors::LOADED_OK);
    LOCK(w->m_wallet_mutex);
    const std::string text = log.Text();
    for (size_t i = 0; i < tx_cases.size(); ++i) {
        SCOPED_TRACE(tx_cases[i].name);
        EXPECT_EQ(w->mapWallet.at(txs[i]->GetHash().ToUint256()).fTimeReceivedIsTxTime, tx_cases[i].expected_flag);
        // Upgraded records are stored again in today's form; the others are left alone.
        auto stored = test::GetRaw(*m_db, TxKey(txs[i]));
        ASSERT_TRUE(stored);
        CWalletTx reread{nullptr, wallet::TxStateInactive{}};
        *stored >> reread;
        EXPECT_EQ(reread.fTimeReceivedIsTxTime, tx_cases[i].expected_flag);
        EXPECT_EQ(m_db->log.CountWrites(std::string(reinterpret_cast<const char*>(txs[i]->GetHash().data()), 32)) > 0,
                  tx_cases[i].upgraded);
    }
    EXPECT_NE(text.find("LoadWallet() repairing tx ver=31404 " + txs[0]->GetHash().ToString()), std::string::npos);
    EXPECT_NE(text.find("LoadWallet() upgrading tx ver=31703 1 " + txs[1]->GetHash().ToString()), std::string::npos);

    EXPECT_EQ(w->mapWallet.at(padded.tx->GetHash().ToUint256()).nOrderPos, 42);
    EXPECT_EQ(w->mapWallet.at(digitless.tx->GetHash().ToUint256()).nOrderPos, 0);

    EXPECT_TRUE(w->mapWallet.at(stale.tx->GetHash().ToUint256()).isAbandoned());
    EXPECT_TRUE(w->mapWallet.at(mined.tx->GetHash().ToUint256()).isConfirmed());
    EXPECT_FALSE(w->mapWallet.at(proven.tx->GetHash().ToUint256()).isAbandoned());

    EXPECT_TRUE(w->IsOutputLocked(COutPoint{txs[0]->GetHash(), 0}));
    EXPECT_TRUE(w->IsOutputLocked(COutPoint{txs[0]->GetHash(), 3}));
    EXPECT_EQ(m_db->log.CountRecordWrites(DBKeys::LOCKED_UTXO), 0u);

    // Paid-to marks are rebuilt for every paid destination.
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(paid, dest));
    EXPECT_TRUE(w->m_address_book.at(dest).m_paid_to);
}

// A coinbase whose block the node does not have is abandoned at load, as a disconnected one,
// with its spenders. After a crash that lost the node's newest blocks, or while a reindex is
// rebuilding an emptied block index, the block comes back: the wallet's pending payments from
// that coinbase stayed abandoned and never reached the network. Kept, they are offered again at
// each block until the pool takes them.
TEST_F(WalletLoad, ACoinbaseIsAbandonedOnlyOnceTheChainHasReachedTheBlockTheWalletStored)
{
    const uint256 lost_block = Id(0x78);
    struct Case {
        const char* name;
        std::optional<int> tip_height;
        bool index_emptied;
        uint32_t lock_time;
        bool abandoned;
    };
    // The locator's newest entry is unknown, the next one is m_block at height 5: the wallet
    // stood at height 6.
    const std::vector<Case> cases{
        {"at the wallet's block", 6, false, 6, true},
        {"past it", 9, false, 6, true},
        {"the chain is behind the wallet", 3, false, 6, false},
        {"a reindex has emptied the block index", std::nullopt, true, 6, false},
        {"the same without a lock time", std::nullopt, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& db = NewFile();
        CBlockLocator locator;
        locator.vHave = {lost_block, m_block};
        ASSERT_TRUE(wallet::WalletBatch{db}.StoreBestBlock(locator));
        CWalletTx coinbase{Coinbase(7), wallet::TxStateConfirmed{lost_block, 6, 0}};
        coinbase.nOrderPos = 1;
        // A payment from the coinbase, and one from that payment (locked to the wallet's tip).
        std::vector<CWalletTx> payments;
        for (const uint32_t lock_time : {0u, c.lock_time}) {
            CMutableTransaction pay;
            const CWalletTx& parent = payments.empty() ? coinbase : payments.back();
            pay.vin.emplace_back(COutPoint{parent.tx->GetHash(), 0});
            pay.vout.emplace_back(4000 - 100 * static_cast<CAmount>(payments.size()), CScript{} << OP_TRUE);
            pay.nLockTime = lock_time;
            payments.emplace_back(MakeTransactionRef(std::move(pay)), wallet::TxStateInactive{});
            payments.back().nOrderPos = 2 + static_cast<int64_t>(payments.size());
            payments.back().fFromMe = true;
        }
        ASSERT_TRUE(test::PutRaw(db, TxKey(coinbase.tx), TxValue(coinbase)));
        for (const CWalletTx& wtx : payments) ASSERT_TRUE(test::PutRaw(db, TxKey(wtx.tx), TxValue(wtx)));

        const test::FakeChain::Block known = m_chain.blocks.at(m_block);
        if (c.index_emptied) m_chain.blocks.clear();
        m_chain.loading_blocks = c.index_emptied;
        m_chain.tip_height = c.tip_height;
        auto w = Open();
        ASSERT_EQ(LoadRecords(*w), DBErrors::LOADED_OK);
        {
            LOCK(w->m_wallet_mutex);
            EXPECT_EQ(w->mapWallet.at(coinbase.tx->GetHash().ToUint256()).isAbandoned(), c.abandoned);
            for (const CWalletTx& wtx : payments) {
                EXPECT_EQ(w->mapWallet.at(wtx.tx->GetHash().ToUint256()).isAbandoned(), c.abandoned);
            }
        }
        EXPECT_EQ(m_db->log.CountRecordWrites(DBKeys::TX) > 0, c.abandoned);
        if (c.abandoned) continue;

        // The chain comes back: refused until the wallet's block, the payments are in the pool
        // once it is connected.
        w->m_broadcast_transactions = true;
        m_chain.broadcasts.clear();
        for (const CWalletTx& wtx : payments) m_chain.refused.insert(wtx.tx->GetHash());
        w->AfterLoadResubmit();
        for (int height = c.tip_height.value_or(-1) + 1; height <= 6; ++height) {
            SCOPED_TRACE(height);
            // A reindex connects the genesis block before it has read the others.
            if (height == 1) m_chain.blocks[m_block] = known;
            if (height == 6) m_chain.refused.clear();
            m_chain.broadcasts.clear();
            const uint256 hash = Id(static_cast<uint8_t>(0x80 + height));
            const uint256 prev = Id(static_cast<uint8_t>(0x7f + height));
            CBlock block;
            interfaces::BlockInfo info{hash};
            info.prev_hash = &prev;
            info.height = height;
            info.data = &block;
            w->blockConnected(ChainstateRole::NORMAL, info);
            // The coinbase is not mature below the wallet's block, and the second payment spends
            // the first: both wait for the pass there.
            EXPECT_EQ(!m_chain.broadcasts.empty(), height == 6);
        }
        LOCK(w->m_wallet_mutex);
        for (const CWalletTx& wtx : payments) EXPECT_TRUE(w->mapWallet.at(wtx.tx->GetHash().ToUint256()).IsInMempool());
    }
    m_chain.tip_height.reset();
    m_chain.loading_blocks = false;
}

/** Block `height` of the small chain the reindex tests rebuild. */
uint256 ChainBlock(int height)
{
    uint256 id;
    *id.begin() = 0xc0;
    *(id.begin() + 1) = static_cast<uint8_t>(height);
    *(id.begin() + 2) = static_cast<uint8_t>(height >> 8);
    return id;
}

/** The locator the node makes for that block: ten entries one apart, then each gap doubles. */
CBlockLocator ChainLocator(int height)
{
    CBlockLocator locator;
    int64_t step{1};
    for (int64_t h = height;; h = std::max<int64_t>(h - step, 0)) {
        locator.vHave.push_back(ChainBlock(static_cast<int>(h)));
        if (h == 0) break;
        if (locator.vHave.size() > 10) step *= 2;
    }
    return locator;
}

// A reindex stopped after the wallet's load, before the chain is connected again up to the
// block the wallet had reached: the stopped start wrote a block of the partial chain as the
// wallet's, so the next start took the wallet to stand there. It abandoned the coinbases above
// it with their pending payments, and it stopped retrying the payments refused for want of the
// blocks still to come. Those are tried once each where the pool can first take them.
TEST_F(WalletLoad, AReindexStoppedAfterTheLoadKeepsTheWalletsBlockAndItsPendingPayments)
{
    constexpr int WALLET_TOP{150};
    struct Case {
        const char* name;
        int stop_height;
        /** The reindex had read every block file and was connecting them. */
        bool files_read;
    };
    const std::vector<Case> cases{
        {"a reindex stopped at height 0", 0, false},
        {"at height 1", 1, false},
        {"midway", 75, true},
        // The chain state waits below a block it cannot connect, past the every-144-blocks write.
        {"a rebuild that waits below the wallet's block", 149, true},
    };
    // The wallet's coinbase in block 2 and a payment to it in block 5; pending, a payment from
    // each, the second locked to height 110. The pool takes the first from height 101 (the
    // coinbase's maturity, judged for the next block), the second from 110.
    const CTransactionRef coinbase = Coinbase(9);
    const CTransactionRef received = Payment(0x51, CScript{} << OP_TRUE);
    std::vector<CWalletTx> payments;
    const std::vector<int> valid_from{101, 110};
    for (const auto& [parent, lock_time] : {std::pair{coinbase, 0u}, std::pair{received, 110u}}) {
        CMutableTransaction pay;
        pay.vin.emplace_back(COutPoint{parent->GetHash(), 0}, CScript{},
                             lock_time ? 0xfffffffe : CTxIn::SEQUENCE_FINAL);
        pay.vout.emplace_back(900, CScript{} << OP_TRUE);
        pay.nLockTime = lock_time;
        payments.emplace_back(MakeTransactionRef(std::move(pay)), wallet::TxStateInactive{});
        payments.back().nOrderPos = 3 + static_cast<int64_t>(payments.size());
        payments.back().fFromMe = true;
    }
    // The blocks the index knows up to `known_to`, those up to `active_to` in the active chain.
    const auto show = [&](int known_to, int active_to) {
        m_chain.blocks.clear();
        for (int h = 0; h <= known_to; ++h) {
            m_chain.blocks[ChainBlock(h)] =
                test::FakeChain::Block{.height = h, .in_active_chain = h <= active_to, .locator = ChainLocator(h)};
        }
        m_chain.tip_height = active_to;
    };
    const auto connect = [&](CWallet& w, int height, int known_to, const std::vector<CTransactionRef>& txs) {
        show(std::max(known_to, height), height);
        CBlock block;
        block.vtx = txs;
        const uint256 hash = ChainBlock(height);
        const uint256 prev = ChainBlock(height - 1);
        interfaces::BlockInfo info{hash};
        info.prev_hash = &prev;
        info.height = height;
        info.data = &block;
        w.blockConnected(ChainstateRole::NORMAL, info);
    };
    const auto block_txs = [&](int height) {
        if (height == 2) return std::vector<CTransactionRef>{coinbase};
        if (height == 5) return std::vector<CTransactionRef>{received};
        return std::vector<CTransactionRef>{};
    };
    const auto expect_kept = [&](CWallet& w) {
        LOCK(w.m_wallet_mutex);
        EXPECT_FALSE(w.mapWallet.at(coinbase->GetHash().ToUint256()).isAbandoned());
        for (const CWalletTx& wtx : payments) EXPECT_FALSE(w.mapWallet.at(wtx.tx->GetHash().ToUint256()).isAbandoned());
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& db = NewFile();
        ASSERT_TRUE(wallet::WalletBatch{db}.StoreBestBlock(ChainLocator(WALLET_TOP)));
        ASSERT_TRUE(test::PutRaw(db, TxKey(coinbase),
                                 TxValue(CWalletTx{coinbase, wallet::TxStateConfirmed{ChainBlock(2), 2, 0}})));
        ASSERT_TRUE(test::PutRaw(db, TxKey(received),
                                 TxValue(CWalletTx{received, wallet::TxStateConfirmed{ChainBlock(5), 5, 0}})));
        for (const CWalletTx& wtx : payments) ASSERT_TRUE(test::PutRaw(db, TxKey(wtx.tx), TxValue(wtx)));

        // The stopped start: the index emptied, the genesis block connected first.
        const int known_to = c.files_read ? WALLET_TOP : 0;
        show(known_to, 0);
        m_chain.loading_blocks = !c.files_read;
        {
            auto w = Open();
            ASSERT_EQ(LoadRecords(*w), DBErrors::LOADED_OK);
            WITH_LOCK(w->m_wallet_mutex, w->SetLastBlockProcessedInMem(0, ChainBlock(0)));
            for (int height = 1; height <= c.stop_height; ++height) connect(*w, height, known_to, block_txs(height));
            // The stop: the unload writes the wallet's block, as a backup and a scan's end do.
            w->SetScanPending(std::nullopt);
            EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->WriteBestBlock()));
            EXPECT_EQ(m_db->log.CountRecordWrites(DBKeys::BESTBLOCK_NOMERKLE), 0u);
            expect_kept(*w);
        }

        // The next start: every block file read, the chain state where the stop left it.
        show(WALLET_TOP, c.stop_height);
        m_chain.loading_blocks = false;
        auto w = Open();
        CBlockLocator stored;
        ASSERT_TRUE(wallet::WalletBatch{w->GetDatabase()}.FetchBestBlock(stored));
        EXPECT_EQ(stored.vHave.front(), ChainBlock(WALLET_TOP));
        ASSERT_EQ(LoadRecords(*w), DBErrors::LOADED_OK);
        WITH_LOCK(w->m_wallet_mutex, w->SetLastBlockProcessedInMem(c.stop_height, ChainBlock(c.stop_height)));
        expect_kept(*w);

        w->m_broadcast_transactions = true;
        const auto pool_at = [&](int height) {
            m_chain.refused.clear();
            if (height < 5) m_chain.refused.insert(received->GetHash());
            for (size_t i = 0; i < payments.size(); ++i) {
                if (height < valid_from[i]) m_chain.refused.insert(payments[i].tx->GetHash());
            }
        };
        pool_at(c.stop_height);
        w->AfterLoadResubmit();
        std::map<Txid, std::vector<int>> tries;
        for (int height = c.stop_height + 1; height <= WALLET_TOP; ++height) {
            pool_at(height);
            m_chain.broadcasts.clear();
            connect(*w, height, WALLET_TOP, block_txs(height));
            for (const Txid& txid : m_chain.broadcasts) tries[txid].push_back(height);
        }
        for (size_t i = 0; i < payments.size(); ++i) {
            const std::vector<int> expected =
                c.stop_height < valid_from[i] ? std::vector<int>{valid_from[i]} : std::vector<int>{};
            EXPECT_EQ(tries[payments[i].tx->GetHash()], expected) << i;
            EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex,
                                  return w->mapWallet.at(payments[i].tx->GetHash().ToUint256()).IsInMempool()));
        }
        expect_kept(*w);

        // Past the wallet's block, the record moves again.
        connect(*w, WALLET_TOP + 1, WALLET_TOP, {payments[0].tx});
        ASSERT_TRUE(wallet::WalletBatch{w->GetDatabase()}.FetchBestBlock(stored));
        EXPECT_EQ(stored.vHave.front(), ChainBlock(WALLET_TOP + 1));
    }
    m_chain.tip_height.reset();
    m_chain.loading_blocks = false;
}

// A branch left behind while the wallet was not loaded takes thousands of its coinbases with it:
// the load abandons them all. One synced transaction per coinbase made that load take seconds to
// minutes, and a stop could not end it; groups of them are committed together, and a stop
// between groups ends the load with the file as those groups left it.
TEST_F(WalletLoad, StaleCoinbasesAreAbandonedInFewCommitsAndAStopEndsTheLoadBetweenThem)
{
    constexpr uint32_t COUNT{1500};
    const uint256 stale_block = Id(0x79);
    const auto store_wallet = [&] {
        auto& db = NewFile();
        CBlockLocator locator;
        locator.vHave = {m_block};
        ASSERT_TRUE(wallet::WalletBatch{db}.StoreBestBlock(locator));
        const auto batch = db.MakeBatch(/*flush_on_close=*/true);
        ASSERT_TRUE(batch->TxnBegin());
        for (uint32_t i = 0; i < COUNT; ++i) {
            CWalletTx coinbase{Coinbase(1000 + i), wallet::TxStateConfirmed{stale_block, 4, 0}};
            coinbase.nOrderPos = i;
            DataStream key = TxKey(coinbase.tx);
            ASSERT_TRUE(batch->WriteKey(std::move(key), TxValue(coinbase)));
        }
        ASSERT_TRUE(batch->TxnCommit());
    };
    const auto abandoned_in_file = [&] {
        size_t n = 0;
        for (auto& [key, value] : test::RecordsOf(*m_db, DBKeys::TX)) {
            CWalletTx wtx{nullptr, wallet::TxStateInactive{}};
            value >> wtx;
            n += wtx.isAbandoned();
        }
        return n;
    };
    m_chain.tip_height = 9;

    store_wallet();
    {
        auto w = Open();
        ASSERT_EQ(LoadRecords(*w), DBErrors::LOADED_OK);
        EXPECT_EQ(m_db->log.CountRecordWrites(DBKeys::TX), COUNT);
        EXPECT_LE(m_db->log.commits.load(), COUNT / wallet::LOAD_CHANGE_GROUP + 2);
        EXPECT_EQ(abandoned_in_file(), COUNT);
    }

    // A stop once the first group is on disk: the load ends there, and the next one does the rest.
    store_wallet();
    {
        auto w = Open();
        m_chain.shutdown_requested = [&] { return m_db->log.commits > 0; };
        EXPECT_EQ(LoadRecords(*w), DBErrors::INTERRUPTED);
        m_chain.shutdown_requested = nullptr;
        EXPECT_EQ(abandoned_in_file(), wallet::LOAD_CHANGE_GROUP);
    }
    {
        auto w = Open();
        ASSERT_EQ(LoadRecords(*w), DBErrors::LOADED_OK);
        EXPECT_EQ(abandoned_in_file(), COUNT);
        LOCK(w->m_wallet_mutex);
        for (const auto& [hash, wtx] : w->mapWallet) EXPECT_TRUE(wtx.isAbandoned());
    }
    m_chain.tip_height.reset();
}

// Records come in id order; the ordered index is filled once they are all read. It must hold
// exactly the loaded entries, by position, equal positions in id order, as one insert per record
// would give, and leave out a refused record.
TEST_F(WalletLoad, TheOrderedIndexHoldsEveryLoadedTransactionByPosition)
{
    auto& db = NewFile();
    ASSERT_TRUE(wallet::WalletBatch{db}.StoreVersion(290601));
    std::multimap<int64_t, uint256> expected;
    std::map<uint256, int64_t> by_id;
    for (uint32_t i = 0; i < 40; ++i) {
        CWalletTx wtx{Payment(100 + i, CScript{} << OP_TRUE), wallet::TxStateInactive{}};
        // Positions scattered against the ids, with repeats.
        wtx.nOrderPos = static_cast<int64_t>((i * 7) % 13);
        ASSERT_TRUE(test::PutRaw(db, TxKey(wtx.tx), TxValue(wtx)));
        by_id.emplace(wtx.tx->GetHash().ToUint256(), wtx.nOrderPos);
    }
    for (const auto& [id, pos] : by_id) expected.emplace(pos, id);
    const CWalletTx refused{Payment(99, CScript{} << OP_TRUE), wallet::TxStateInactive{}};
    ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::TX, Id(0x77)), TxValue(refused)));

    auto w = Open();
    EXPECT_EQ(LoadRecords(*w), DBErrors::RESCAN_REQUIRED);
    LOCK(w->m_wallet_mutex);
    std::vector<std::pair<int64_t, uint256>> ordered;
    for (const auto& [pos, wtx] : w->m_tx_ordered) {
        EXPECT_EQ(pos, wtx->nOrderPos);
        EXPECT_EQ(&w->mapWallet.at(wtx->GetHash().ToUint256()), wtx);
        ordered.emplace_back(pos, wtx->GetHash().ToUint256());
    }
    EXPECT_EQ(ordered, (std::vector<std::pair<int64_t, uint256>>{expected.begin(), expected.end()}));
}

// The next order position sizes the maps before the records are read. It is only a hint: a
// value that is missing, too small, absurdly large or undecodable changes nothing the load
// reports, and no more room than a cap is taken.
TEST_F(WalletLoad, TheNextOrderPositionOnlyHintsAtTheRoomToMake)
{
    struct Case {
        std::string name;
        std::optional<DataStream> next;
        DBErrors expected;
    };
    const std::vector<Case> cases{
        {"missing", std::nullopt, DBErrors::LOADED_OK},
        {"negative", test::Record(int64_t{-5}), DBErrors::LOADED_OK},
        {"fewer than the records", test::Record(int64_t{1}), DBErrors::LOADED_OK},
        {"huge", test::Record(std::numeric_limits<int64_t>::max()), DBErrors::LOADED_OK},
        {"undecodable", test::Record(uint8_t{1}), DBErrors::NONCRITICAL_PROBLEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& db = NewFile();
        ASSERT_TRUE(wallet::WalletBatch{db}.StoreVersion(290601));
        for (uint32_t i = 0; i < 3; ++i) {
            CWalletTx wtx{Payment(200 + i, CScript{} << OP_TRUE), wallet::TxStateInactive{}};
            wtx.nOrderPos = i;
            ASSERT_TRUE(test::PutRaw(db, TxKey(wtx.tx), TxValue(wtx)));
        }
        if (c.next) {
            ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::ORDERPOSNEXT), *c.next));
        }
        auto w = Open();
        EXPECT_EQ(LoadRecords(*w), c.expected);
        LOCK(w->m_wallet_mutex);
        EXPECT_EQ(w->mapWallet.size(), 3u);
        EXPECT_EQ(w->m_tx_ordered.size(), 3u);
        EXPECT_LT(w->mapWallet.bucket_count(), size_t{1} << 22);
    }
}

TEST_F(WalletLoad, TransactionUnderAnotherIdAsksForARescanAndIsDropped)
{
    auto& db = NewFile();
    const CWalletTx wtx{Payment(1, CScript{} << OP_TRUE), wallet::TxStateInactive{}};
    const uint256 wrong = Id(0x99);
    ASSERT_TRUE(test::PutRaw(db, test::Record(DBKeys::TX, wrong), TxValue(wtx)));
    auto w = Open();
    EXPECT_EQ(LoadRecords(*w), DBErrors::RESCAN_REQUIRED);
    LOCK(w->m_wallet_mutex);
    EXPECT_FALSE(w->mapWallet.contains(wrong));
    EXPECT_FALSE(w->mapWallet.contains(wtx.tx->GetHash().ToUint256()));
}

TEST_F(WalletLoad, DamagedTransactionEndsTheLoadAsCorrupted)
{
    for (const size_t keep : {size_t{0}, size_t{10}, size_t{60}}) {
        SCOPED_TRACE(keep);
        auto& db = NewFile();
        const CWalletTx wtx{Payment(1, CScript{} << OP_TRUE), wallet::TxStateInactive{}};
        DataStream value = TxValue(wtx);
        DataStream cut{std::span<const std::byte>{value.data(), std::min(keep, value.size())}};
        ASSERT_TRUE(test::PutRaw(db, TxKey(wtx.tx), cut));
        auto w = Open();
        EXPECT_EQ(LoadRecords(*w), DBErrors::CORRUPTED);
    }
}

} // namespace

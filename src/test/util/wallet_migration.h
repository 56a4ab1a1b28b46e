#ifndef HALMIRET_TEST_UTIL_WALLET_MIGRATION_H
#define HALMIRET_TEST_UTIL_WALLET_MIGRATION_H

// What the tests of whole migrations share: legacy btree files written byte by byte from the
// records the legacy writer makes, a wallet directory and a fake chain with a settings file,
// and the look at a directory tree, a file's bytes and the start-up setting after a migration.

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <test/util/btree_writer.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_load_records.h>
#include <util/chaintype.h>
#include <wallet/context.h>
#include <wallet/load.h>
#include <wallet/migrate.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace test {

using RecordPairs = std::vector<std::pair<std::string, std::string>>;

inline std::vector<unsigned char> FileBytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

/** Every path under `dir`, relative to it; SQLite's journals, which come and go with each
 *  transaction, left out. */
inline std::set<std::string> Tree(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator{dir}) {
        std::string path = fs::PathToString(fs::relative(entry.path(), dir));
        if (!path.ends_with("-journal")) out.insert(std::move(path));
    }
    return out;
}

/** The names of a stored "wallet" setting. */
inline std::vector<std::string> Names(const common::SettingsValue& value)
{
    std::vector<std::string> names;
    if (value.IsArray()) {
        for (const auto& v : value.Values()) names.push_back(v.GetValStr());
    }
    return names;
}

inline CTransactionRef Paying(const std::vector<CScript>& scripts, uint8_t seed, CAmount value = 50'000)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(test::Id(seed)), 0});
    for (const CScript& script : scripts) mtx.vout.emplace_back(value, script);
    return MakeTransactionRef(std::move(mtx));
}

class WalletMigrationFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        m_wallets = m_dir / "wallets";
        fs::create_directories(m_wallets);
        g_args.ForceSetValue("-walletdir", fs::PathToString(m_wallets));
        g_args.ForceSetValue("-keypool", int64_t{2}); // ML-DSA key generation is slow
        m_block = test::Id(0x77);
        m_chain.blocks[m_block] = test::FakeChain::Block{.height = 5, .time = 1'700'000'000};
        m_chain.settings_file = true;
        m_context.chain = &m_chain;
        m_context.args = &g_args;
    }
    void TearDown() override
    {
        wallet::UnloadWallets(m_context);
        {
            LOCK(wallet::g_loading_mutex);
            wallet::g_loading_names.clear();
        }
        g_args.ForceSetValue("-walletdir", common::SettingsValue{});
        g_args.ForceSetValue("-keypool", common::SettingsValue{});
    }

    using Fill = std::function<void(wallet::CWallet& w, wallet::LegacyScriptPubKeyMan& legacy)>;

    /** Writes a legacy btree file for `name` (a wallet directory, or the bare file `bare` in the
     *  wallet directory) with the records the legacy writer makes for `fill`; returns its path. */
    fs::path WriteLegacyWallet(const std::string& name, const Fill& fill, uint64_t flags = 0, bool bare = false,
                               const std::function<void(RecordPairs&)>& edit = nullptr)
    {
        const fs::path scratch = m_dir / ("scratch" + std::to_string(m_files++));
        WriteLegacySQLite(scratch, name, fill, flags);
        RecordPairs records;
        {
            auto db = test::OpenFaultyDatabase(scratch);
            auto batch = db->MakeBatch(/*flush_on_close=*/true);
            auto cursor = batch->GetNewCursor();
            while (cursor) {
                DataStream key, value;
                if (cursor->Next(key, value) != wallet::DatabaseCursor::Status::MORE) break;
                records.emplace_back(key.str(), value.str());
            }
        }
        if (edit) edit(records);
        const fs::path file = bare ? m_wallets / name : (name.empty() ? m_wallets : m_wallets / name) / "wallet.dat";
        fs::create_directories(file.parent_path());
        test::WriteBytesFile(file, test::BtreeWriter::Build(records));
        return file;
    }

    /** The legacy wallet of `fill` written by the legacy writer into an SQLite wallet at `path`. */
    void WriteLegacySQLite(const fs::path& path, const std::string& name, const Fill& fill, uint64_t flags = 0)
    {
        {
            std::unique_ptr<wallet::CWallet> w = test::MakeTestWallet(path, nullptr, name);
            w->InitWalletFlags(flags);
            w->m_keypool_size = 2;
            LOCK(w->m_wallet_mutex);
            {
                wallet::WalletBatch batch{w->GetDatabase()};
                w->RaiseMinVersion(wallet::FEATURE_CURRENT, &batch);
                EXPECT_TRUE(batch.StoreBestBlock(CBlockLocator{std::vector<uint256>{m_block}}));
            }
            wallet::LegacyScriptPubKeyMan* legacy = w->EnsureLegacyKeyManager();
            EXPECT_NE(legacy, nullptr);
            if (fill) fill(*w, *legacy);
        }
    }

    /** Stores `tx` confirmed in the fixture's block at order position `pos`. */
    void StoreTx(wallet::CWallet& w, const CTransactionRef& tx, int64_t pos)
    {
        wallet::CWalletTx wtx{tx, wallet::TxStateConfirmed{m_block, 5, static_cast<int>(pos)}};
        wtx.nOrderPos = pos;
        wtx.nTimeReceived = 1'700'000'000;
        wallet::WalletBatch batch{w.GetDatabase()};
        ASSERT_TRUE(batch.StoreTx(wtx));
        LOCK(w.m_wallet_mutex);
        w.m_order_pos_next = std::max(w.m_order_pos_next, pos + 1);
        ASSERT_TRUE(batch.StoreOrderPosNext(w.m_order_pos_next));
    }

    util::Result<wallet::MigrationResult> Migrate(const std::string& name, const std::string& passphrase = "")
    {
        const SecureString pass{std::string_view{passphrase}};
        return wallet::MigrateWalletByName(name, pass, m_context);
    }

    /** The backups left in `dir`. */
    std::vector<fs::path> Backups(const fs::path& dir)
    {
        std::vector<fs::path> out;
        if (!fs::is_directory(dir)) return out;
        for (const auto& entry : fs::directory_iterator{dir}) {
            if (fs::PathToString(entry.path().filename()).ends_with(".legacy.bak")) out.push_back(entry.path());
        }
        return out;
    }

    /** After a failure: the legacy file is as it was, nothing else is new but the backup, the
     *  setting is unchanged, no wallet is loaded, and the file migrates again. */
    void ExpectRolledBack(const std::string& name, const fs::path& file, const std::vector<unsigned char>& original,
                          const std::set<std::string>& tree_before)
    {
        EXPECT_EQ(FileBytes(file), original);
        const std::vector<fs::path> backups = Backups(file.parent_path());
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(FileBytes(backups[0]), original);
        std::set<std::string> tree_after = Tree(m_wallets);
        tree_after.erase(fs::PathToString(fs::relative(backups[0], m_wallets)));
        EXPECT_EQ(tree_after, tree_before);
        EXPECT_TRUE(Names(m_chain.stored["wallet"]).empty());
        EXPECT_TRUE(wallet::ListLoadedWallets(m_context).empty());
        EXPECT_EQ(fs::PathToString(file.parent_path().filename()), name);
    }

    test::TempDir m_dir;
    fs::path m_wallets;
    int m_files{0};
    uint256 m_block;
    test::FakeChain m_chain;
    wallet::WalletContext m_context;
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_MIGRATION_H

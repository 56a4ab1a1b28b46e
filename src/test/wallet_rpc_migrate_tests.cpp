// migratewallet through the wallet command table, over legacy Berkeley DB files written by the
// test's own btree writer from the records of an in-process legacy wallet: the reply's members,
// the watch-only companion, and the failures that must leave the legacy file as it was.

#include <wallet/rpc/wallets.h>

#include <script/addresstype.h>
#include <script/key_io.h>
#include <test/util/btree_writer.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_legacy_rpc.h>
#include <test/util/wallet_load_records.h>
#include <util/secure.h>
#include <wallet/walletdb.h>
#include <wallet/walletdb_records.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test::WalletRpcLegacy;

// Adds the means to place a legacy file on disk and to call migratewallet on it. WriteLegacyFile
// has to run before Migrate or FileBytes, since both look for the wallet under the directory it
// fills.
class MigrateWalletRpc : public WalletRpcLegacy
{
protected:
    /** Writes "<walletdir>/<name>/wallet.dat": a legacy HD wallet, optionally watching one
     *  foreign address and encrypted with `passphrase`. */
    void WriteLegacyFile(const std::string& name, const std::string& watched, const std::string& passphrase)
    {
        const fs::path scratch = m_dir.path() / ("scratch_" + name);
        {
            // The inner scope ends the wallet before its records are read back below. The lock is
            // declared after the wallet and so is released before the wallet is destroyed. A
            // failed ASSERT returns from this helper alone: the test is marked failed, but its
            // body runs on.
            std::unique_ptr<wallet::CWallet> w = test::MakeTestWallet(scratch, nullptr, name);
            LOCK(w->m_wallet_mutex);
            {
                wallet::WalletBatch batch{w->GetDatabase()};
                w->RaiseMinVersion(wallet::FEATURE_CURRENT, &batch);
                ASSERT_TRUE(batch.StoreBestBlock(m_chain.getLocatorForBlock(m_chain.active.back())));
            }
            // Set ahead of SetupKeyGeneration, so the small pool size is in force when the keys
            // are made.
            w->m_keypool_size = 1;
            wallet::LegacyScriptPubKeyMan* legacy = w->EnsureLegacyKeyManager();
            ASSERT_NE(legacy, nullptr);
            ASSERT_TRUE(legacy->SetupKeyGeneration());
            if (!watched.empty()) {
                ASSERT_TRUE(w->ImportScriptPubKeyList("watched", {ScriptForDestination(AddressToDestination(watched))},
                                                      /*have_solving_data=*/false, /*apply_label=*/true, 1));
            }
            // Encryption comes last, so the keys, the watched script and its label are all in
            // place before a passphrase guards the wallet.
            if (!passphrase.empty()) {
                SecureString secret;
                secret.assign(passphrase.begin(), passphrase.end());
                ASSERT_TRUE(w->EncryptWallet(secret));
            }
        }
        // Only the raw key and value bytes are carried over. The scratch wallet stays in its own
        // directory, and the file to be migrated is built afresh from these pairs.
        const std::vector<std::pair<std::string, std::string>> records =
            test::AllRecordBytes(*test::OpenFaultyDatabase(scratch));
        fs::create_directories(m_dir.path() / name);
        test::WriteBytesFile(m_dir.path() / name / "wallet.dat", test::BtreeWriter::Build(records));
    }
    std::string FileBytes(const std::string& name)
    {
        // A file that cannot be opened gives an empty string and no error, so a comparison of two
        // results says something only when the file was written first.
        std::ifstream in{m_dir.path() / name / "wallet.dat", std::ios::binary};
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    UniValue Migrate(const std::string& params)
    {
        JSONRPCRequest request;
        request.method = "migratewallet";
        request.params = test::Json(params);
        // Neither the URI nor the restriction picks a wallet, so the name in the parameters alone
        // decides. Errors leave this method as exceptions; tests that expect one wrap the call in
        // test::Outcome.
        request.uri = "/";
        request.wallet_restriction = "";
        request.context = &m_context;
        return m_table.execute(request);
    }
};

TEST_F(MigrateWalletRpc, AWatchingWalletGetsItsCompanionAndABackup)
{
    const std::string watched = DestinationToAddress(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()});
    WriteLegacyFile("old", watched, "");
    const UniValue reply = Migrate("[\"old\", null]");
    // Comparing the whole key list pins the order of the members as well as their presence.
    ASSERT_EQ(reply.Keys(), (std::vector<std::string>{"wallet_name", "watchonly_name", "backup_path"}));
    EXPECT_EQ(reply["wallet_name"].GetValStr(), "old");
    EXPECT_EQ(reply["watchonly_name"].GetValStr(), "old_watchonly");
    const fs::path backup = fs::PathFromString(reply["backup_path"].GetValStr());
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_TRUE(backup.filename().string().ends_with(".legacy.bak")) << backup;

    const std::string info = Outcome("getaddressinfo", "[\"" + watched + "\"]", "old_watchonly");
    // The companion has no private keys: what it owns, it watches.
    EXPECT_NE(info.find("\"ismine\":true"), std::string::npos) << info;
    EXPECT_NE(info.find("\"labels\":[\"watched\"]"), std::string::npos) << info;
    // The address has moved, not been copied: after the split the main wallet no longer claims it.
    EXPECT_NE(Outcome("getaddressinfo", "[\"" + watched + "\"]", "old").find("\"ismine\":false"), std::string::npos);
    EXPECT_EQ(test::Outcome([&] { return Migrate("[\"old\"]"); }), "-4 Error: This wallet is already a descriptor wallet");
}

TEST_F(MigrateWalletRpc, FailuresLeaveTheLegacyFileAsItWas)
{
    WriteLegacyFile("locked", "", "right");
    const std::string before = FileBytes("locked");
    EXPECT_EQ(test::Outcome([&] { return Migrate("[\"locked\", \"wrong\"]"); }),
              "-4 Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect.");
    EXPECT_EQ(FileBytes("locked"), before);

    // A companion that cannot be made rolls the whole migration back.
    const std::string watched = DestinationToAddress(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()});
    WriteLegacyFile("blocked", watched, "");
    const std::string blocked_before = FileBytes("blocked");
    // The companion's name is the wallet's own with "_watchonly" added, so for "blocked" it would
    // be made here. A file that is no wallet already sits in its place, and the failure comes only
    // once a companion is needed.
    fs::create_directories(m_dir.path() / "blocked_watchonly");
    std::ofstream{m_dir.path() / "blocked_watchonly" / "wallet.dat"} << "occupied";
    const std::string outcome = test::Outcome([&] { return Migrate("[\"blocked\"]"); });
    EXPECT_EQ(outcome.substr(0, 3), "-4 ") << outcome;
    EXPECT_EQ(FileBytes("blocked"), blocked_before);
    // Rolling back must not delete a file the migration did not create.
    EXPECT_TRUE(fs::exists(m_dir.path() / "blocked_watchonly" / "wallet.dat"));
    EXPECT_EQ(Outcome("listwallets", "[]", ""), "[]") << "nothing stays loaded";
}

} // namespace

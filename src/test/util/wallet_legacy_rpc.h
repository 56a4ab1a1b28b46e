/*
 * Gives each test its own wallet directory, scripted chain and wallet context, and turns command
 * calls into text a test can compare. Open puts a wallet in both the context and m_wallets;
 * Outcome then reaches it through the name in the request URI. The settings live in the
 * process-wide g_args, so Open relies on SetUp having run, and TearDown overwrites them for the
 * next test.
 */
#ifndef HALMIRET_TEST_UTIL_WALLET_LEGACY_RPC_H
#define HALMIRET_TEST_UTIL_WALLET_LEGACY_RPC_H

// The fixture of the legacy-wallet command tests: in-process legacy SQLite wallets (the loader's
// own set-up without the descriptor flag) on a scripted chain, registered in a wallet context,
// reached through the wallet command table as an unrestricted caller.

#include <common/args.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams_select.h>
#include <rpc/server.h>
#include <script/key.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_scripted_chain.h>
#include <test/util/wallet_storage.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/sync.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/load.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

using wallet::CWallet;

class WalletRpcLegacy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        g_args.ForceSetValue("-walletdir", fs::PathToString(m_dir.path()));
        g_args.ForceSetValue("-keypool", "3");
        g_args.ForceSetValue("-rpcdoccheck", "1");
        // Warm-up is process-wide: the first test ends it, and later ones in the same process find
        // it over and skip the call.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        m_chain.settings_file = true;
        m_chain.Grow(20);
        m_context.chain = &m_chain;
        m_context.args = &g_args;
    }
    void TearDown() override
    {
        for (const std::shared_ptr<CWallet>& w : m_wallets) wallet::RemoveWallet(m_context, w, std::nullopt);
        m_wallets.clear();
        g_args.ForceSetValue("-walletdir", common::SettingsValue{});
        g_args.ForceSetValue("-keypool", common::SettingsValue{});
        g_args.ForceSetValue("-rpcdoccheck", common::SettingsValue{});
    }

    /** A registered wallet over a fresh file as the loader sets one up; legacy without the
     *  descriptor flag. `db` (when given) is its database, whose writes can be made to fail. */
    std::shared_ptr<CWallet> Open(const std::string& name, uint64_t flags, FaultyDatabase** db = nullptr)
    {
        std::string reason;
        auto database = NewFaultyDatabase(m_dir.path() / name, reason);
        if (!database) throw std::runtime_error(reason);
        // Taken before the move below empties `database`; the pointer owns nothing and must not be
        // used once the wallet is gone.
        if (db) *db = database.get();
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> w = CWallet::Create(m_context, name, std::move(database), flags, error, warnings);
        if (!w) throw std::runtime_error(error.original);
        if (!wallet::AddWallet(m_context, w)) throw std::runtime_error("not added");
        // Reached only when the context accepted the wallet, so TearDown has no unregistered one
        // to remove.
        m_wallets.push_back(w);
        return w;
    }
    std::string Outcome(const std::string& method, const std::string& params, const std::string& wallet_name)
    {
        // The leading `::` is needed: inside the class the plain name finds this member and hides
        // the namespace function.
        return ::test::Outcome([&] {
            JSONRPCRequest request;
            request.method = method;
            request.params = Json(params);
            request.uri = "/wallet/" + wallet_name;
            request.wallet_restriction = "";
            request.context = &m_context;
            return m_table.execute(request);
        });
    }
    // The lock covers only the lookup, not later use of the reference. The pointer is not checked,
    // so `w` must have a legacy key manager.
    static wallet::LegacyScriptPubKeyMan& Legacy(CWallet& w)
    {
        LOCK(w.m_wallet_mutex);
        return *w.LegacyKeyManager();
    }
    // When the key is not found, the test is marked failed but goes on with a default-constructed
    // key.
    static CKey SeedKey(CWallet& w)
    {
        wallet::LegacyScriptPubKeyMan& spkm = Legacy(w);
        CKey seed;
        EXPECT_TRUE(spkm.GetKey(CKeyID{spkm.ActiveHDChain().seed_id}, seed));
        return seed;
    }
    // Wraps without escaping: abc becomes ["abc"], so `text` must hold no quotes or backslashes.
    static std::string Quoted(const std::string& text) { return "[\"" + text + "\"]"; }
    static std::string Label(CWallet& w, const CTxDestination& dest)
    {
        LOCK(w.m_wallet_mutex);
        const wallet::AddressBookEntry* entry = w.LookupAddressBookEntry(dest);
        // The quotes keep an entry with an empty label ('') apart from a missing entry (none).
        return entry ? "'" + entry->GetLabel() + "'" : "none";
    }

    // Declared first and so destroyed last, after the wallets whose files lie in it.
    TempDir m_dir;
    ScriptedChain m_chain;
    wallet::WalletContext m_context;
    CRPCCommandTable m_table{wallet::GetWalletRPCCommands()};
    std::vector<std::shared_ptr<CWallet>> m_wallets;
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_LEGACY_RPC_H

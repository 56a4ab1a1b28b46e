#ifndef HALMIRET_TEST_UTIL_WALLET_RPC_FIXTURE_H
#define HALMIRET_TEST_UTIL_WALLET_RPC_FIXTURE_H

// The shared set-up of the wallet command tests that run commands on in-memory wallets over a
// fake chain.
//
// Contract:
// - SetUp starts ECC, selects regtest, turns -rpcdoccheck on (every reply must match its
//   documented shape) and points a fresh wallet context at `m_chain` and the global arguments.
//   A test that needs more chain state adds it in its own SetUp after calling this one.
// - `NewWallet()` makes an unregistered empty wallet named `WalletName()` over a fresh file in
//   `m_dir`; `Register(w)` adds it to the context (a test failure when that is refused);
//   `Load(flags)` does both, adopting `flags` (when not 0) and marking block 0 as the last one
//   processed.
// - `Call(command, params)` runs `command` with the JSON parameter list `params` on the wallet
//   `WalletName()` as an unrestricted caller and gives test::Outcome's text for it.
// - `Execute(command, params, wallet_name)` is the same call on the wallet `wallet_name`, giving
//   the result itself (a refusal is thrown).
// - TearDown drops every wallet of the context and resets -rpcdoccheck.
//
// WalletRpcLoaderFixture adds wallets made by the wallet loader: -walletdir points at `m_dir` and
// -keypool is 3 for the fixture's life; `Create(name, flags)` makes and registers a new SQLite
// wallet of that name (without the descriptor flag a legacy one), `LoadExisting(name, error)` loads
// and registers an existing one, and TearDown removes each such wallet from the context before the
// base's tear-down and resets both settings.

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/uint256.h>
#include <util/chaintype.h>
#include <util/sync.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

class WalletRpcFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        g_args.ForceSetValue("-rpcdoccheck", "1");
        m_context.chain = &m_chain;
        m_context.args = &g_args;
    }
    void TearDown() override
    {
        {
            LOCK(m_context.wallet_list_mutex);
            m_context.loaded_wallets.clear();
        }
        g_args.ForceSetValue("-rpcdoccheck", common::SettingsValue{});
    }

    /** The name of the wallet the fixture makes and calls. */
    static std::string WalletName() { return "w"; }

    /** An empty wallet named WalletName(), not registered, over a file of its own. */
    std::shared_ptr<wallet::CWallet> NewWallet()
    {
        const std::string name = WalletName();
        return std::shared_ptr<wallet::CWallet>(
            MakeTestWallet(m_dir.path() / (name + std::to_string(m_count++)), &m_chain, name).release(),
            wallet::ReleaseWallet);
    }

    /** `w` added to the context. */
    std::shared_ptr<wallet::CWallet> Register(std::shared_ptr<wallet::CWallet> w)
    {
        EXPECT_TRUE(wallet::AddWallet(m_context, w));
        return w;
    }

    /** A registered wallet named WalletName(), without keys or coins. */
    std::shared_ptr<wallet::CWallet> Load(uint64_t flags = 0)
    {
        std::shared_ptr<wallet::CWallet> w = NewWallet();
        if (flags) {
            EXPECT_TRUE(w->AdoptWalletFlags(flags));
        }
        WITH_LOCK(w->m_wallet_mutex, w->SetLastBlockProcessedInMem(0, uint256{}));
        return Register(std::move(w));
    }

    /** The outcome of `command` on the wallet WalletName() with the JSON parameter list. */
    std::string Call(RPCHelpMan (*command)(), const std::string& params)
    {
        return Outcome([&] { return Execute(command, params, WalletName()); });
    }

    /** The result of `command` on the wallet `wallet_name` with the JSON parameter list. */
    UniValue Execute(RPCHelpMan (*command)(), const std::string& params, const std::string& wallet_name)
    {
        JSONRPCRequest request;
        request.params = Json(params);
        request.uri = "/wallet/" + wallet_name;
        request.wallet_restriction = "";
        request.context = &m_context;
        const RPCHelpMan help = command();
        request.method = help.m_name;
        return help.HandleRequest(request);
    }

    TempDir m_dir;
    FakeChain m_chain;
    wallet::WalletContext m_context;
    int m_count{0};
};

class WalletRpcLoaderFixture : public WalletRpcFixture
{
protected:
    void SetUp() override
    {
        WalletRpcFixture::SetUp();
        g_args.ForceSetValue("-walletdir", fs::PathToString(m_dir.path()));
        // Small pools keep the ML-DSA key generation of a descriptor wallet quick.
        g_args.ForceSetValue("-keypool", "3");
    }
    void TearDown() override
    {
        for (const std::shared_ptr<wallet::CWallet>& w : m_wallets) wallet::RemoveWallet(m_context, w, std::nullopt);
        m_wallets.clear();
        g_args.ForceSetValue("-walletdir", common::SettingsValue{});
        g_args.ForceSetValue("-keypool", common::SettingsValue{});
        WalletRpcFixture::TearDown();
    }

    /** A registered new SQLite wallet of that name; without the descriptor flag a legacy one. */
    std::shared_ptr<wallet::CWallet> Create(const std::string& name, uint64_t flags)
    {
        wallet::DatabaseOptions options;
        options.must_create = true;
        options.create_flags = flags;
        options.required_format = wallet::DatabaseFormat::SQLITE;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<wallet::CWallet> w = wallet::CreateWallet(m_context, name, std::nullopt, options, status, error, warnings);
        if (!w) throw std::runtime_error(error.original);
        m_wallets.push_back(w);
        return w;
    }

    /** The existing wallet `name` loaded and registered; null with the error when that fails. */
    std::shared_ptr<wallet::CWallet> LoadExisting(const std::string& name, std::string& error)
    {
        wallet::DatabaseOptions options;
        options.must_exist = true;
        wallet::DatabaseStatus status;
        bilingual_str text;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<wallet::CWallet> w =
            wallet::LoadWalletByName(m_context, name, std::nullopt, options, status, text, warnings);
        error = text.original;
        if (w) m_wallets.push_back(w);
        return w;
    }

    std::vector<std::shared_ptr<wallet::CWallet>> m_wallets;
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_WALLET_RPC_FIXTURE_H

#ifndef HALMIRET_QT_TEST_WALLETLOADERNODE_H
#define HALMIRET_QT_TEST_WALLETLOADERNODE_H

// A node for the tests of the wallet controller and whatever shows its wallets: the real wallet
// loader, with its wallet files in a temporary wallet directory, over a scripted regtest chain
// of a few blocks, behind the real node interface. The loader is reached through a thin layer
// that can add warnings to what creating, loading and restoring report (the real loader has
// none to give for a healthy file) and records the thread they ran on. External signers are a
// list of names the test sets, or an error the listing throws. One per test; the arguments it
// sets are cleared when it goes.

#include <qt/test/forwardingnode.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <node/context.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_scripted_chain.h>
#include <util/chaintype.h>
#include <util/threadnames.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

/** The real loader, plus warnings the test adds. */
class WarningWalletLoader : public interfaces::WalletLoader
{
public:
    explicit WarningWalletLoader(std::unique_ptr<interfaces::WalletLoader> real) : m_real{std::move(real)} {}

    /** Appended to the warnings of every creation, load and restore. */
    std::vector<bilingual_str> m_extra_warnings;
    /** The internal name of the thread the last creation, load or restore ran on. */
    std::string LastThread()
    {
        std::lock_guard lock{m_mutex};
        return m_last_thread;
    }

    interfaces::WalletLoader& real() { return *m_real; }

    void fillContext(std::any& context) override { m_real->fillContext(context); }
    void registerRpcs() override { m_real->registerRpcs(); }
    bool verifyWallets() override { return m_real->verifyWallets(); }
    bool loadStartupWallets() override { return m_real->loadStartupWallets(); }
    void startWallets(CScheduler& scheduler) override { m_real->startWallets(scheduler); }
    void flushWallets() override { m_real->flushWallets(); }
    void stopWallets() override { m_real->stopWallets(); }
    void setMockTime(int64_t time) override { m_real->setMockTime(time); }
    void schedulerMockForward(std::chrono::seconds delta) override { m_real->schedulerMockForward(delta); }
    util::Result<std::unique_ptr<interfaces::Wallet>> createWallet(const std::string& name, const SecureString& passphrase,
                                                                   uint64_t flags, std::vector<bilingual_str>& warnings) override
    {
        auto made{m_real->createWallet(name, passphrase, flags, warnings)};
        AddWarnings(warnings);
        return made;
    }
    util::Result<std::unique_ptr<interfaces::Wallet>> loadWallet(const std::string& name, std::vector<bilingual_str>& warnings) override
    {
        auto loaded{m_real->loadWallet(name, warnings)};
        AddWarnings(warnings);
        return loaded;
    }
    std::string getWalletDir() override { return m_real->getWalletDir(); }
    util::Result<std::unique_ptr<interfaces::Wallet>> restoreWallet(const fs::path& backup_file, const std::string& wallet_name,
                                                                    std::vector<bilingual_str>& warnings) override
    {
        auto restored{m_real->restoreWallet(backup_file, wallet_name, warnings)};
        AddWarnings(warnings);
        return restored;
    }
    util::Result<interfaces::WalletMigrationResult> migrateWallet(const std::string& name, const SecureString& passphrase) override
    {
        return m_real->migrateWallet(name, passphrase);
    }
    bool walletIsEncrypted(const std::string& name) override { return m_real->walletIsEncrypted(name); }
    std::vector<std::pair<std::string, std::string>> listWalletDir() override { return m_real->listWalletDir(); }
    std::vector<std::unique_ptr<interfaces::Wallet>> getWallets() override { return m_real->getWallets(); }
    std::unique_ptr<interfaces::Handler> handleLoadWallet(std::function<void(std::unique_ptr<interfaces::Wallet>)> fn) override { return m_real->handleLoadWallet(std::move(fn)); }
    wallet::WalletContext* walletContext() override { return m_real->walletContext(); }

private:
    void AddWarnings(std::vector<bilingual_str>& warnings)
    {
        warnings.insert(warnings.end(), m_extra_warnings.begin(), m_extra_warnings.end());
        std::lock_guard lock{m_mutex};
        m_last_thread = util::ThreadGetInternalName();
    }

    std::unique_ptr<interfaces::WalletLoader> m_real;
    std::mutex m_mutex;
    std::string m_last_thread;
};

/** What the node interface refers to, so that it outlives it. */
struct WalletLoaderNodeContext {
    test::TempDir m_dir;
    test::ScriptedChain m_chain;
    std::unique_ptr<WarningWalletLoader> m_loader;
    node::NodeContext m_context;

    WalletLoaderNodeContext()
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        fs::create_directories(m_dir / "wallets");
        g_args.ForceSetValue("-walletdir", fs::PathToString(m_dir / "wallets"));
        // One key per descriptor keeps the creations quick.
        g_args.ForceSetValue("-keypool", "1");
        m_chain.settings_file = true;
        m_chain.Grow(3);
        m_loader = std::make_unique<WarningWalletLoader>(wallet::MakeWalletLoader(m_chain, g_args));
        m_context.wallet_loader = m_loader.get();
    }
    ~WalletLoaderNodeContext()
    {
        m_context.wallet_loader = nullptr;
        m_loader.reset();
        for (const char* name : {"-walletdir", "-keypool"}) g_args.ForceSetValue(name, common::SettingsValue{});
    }
};

class WalletLoaderNode : private WalletLoaderNodeContext, public ForwardingNode
{
public:
    WalletLoaderNode() : ForwardingNode(m_context) {}

    /** The external signers' names; with `m_signer_error` the listing throws it instead. */
    std::vector<std::string> m_signer_names;
    std::optional<std::string> m_signer_error;

    WarningWalletLoader& loader() { return *m_loader; }
    /** The chain the wallets are attached to (its shutdown request among its parts). */
    test::ScriptedChain& chain() { return m_chain; }
    const fs::path& dir() const { return m_dir.path(); }
    fs::path walletDir() const { return m_dir / "wallets"; }

    /** The scripted chain has no node behind it: its tip stands for the best block. */
    uint256 getTipHash() override { return m_chain.active.back(); }
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> enumerateExternalSigners() override
    {
        if (m_signer_error) throw std::runtime_error(*m_signer_error);
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> signers;
        for (const std::string& name : m_signer_names) signers.push_back(std::make_unique<NamedSigner>(name));
        return signers;
    }

private:
    class NamedSigner : public interfaces::ExternalSigner
    {
    public:
        explicit NamedSigner(std::string name) : m_name{std::move(name)} {}
        std::string getName() override { return m_name; }

    private:
        std::string m_name;
    };
};

#endif

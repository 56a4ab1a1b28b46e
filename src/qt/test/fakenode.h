#ifndef HALMIRET_QT_TEST_FAKENODE_H
#define HALMIRET_QT_TEST_FAKENODE_H

// A node for the wallet pages' tests: the real node interface over an empty context whose wallet
// loader is a stand-in listing as many wallets as the test says, and a best block hash the test
// sets. Everything else answers as a node without components does.

#include <qt/test/fakewallet.h>
#include <qt/test/forwardingnode.h>

#include <node/context.h>

#include <memory>
#include <vector>

class FakeWalletLoader : public interfaces::WalletLoader
{
public:
    int m_wallet_count{1};

    void registerRpcs() override {}
    bool verifyWallets() override { return true; }
    bool loadStartupWallets() override { return true; }
    void startWallets(CScheduler&) override {}
    void flushWallets() override {}
    void stopWallets() override {}
    void setMockTime(int64_t) override {}
    void schedulerMockForward(std::chrono::seconds) override {}
    util::Result<std::unique_ptr<interfaces::Wallet>> createWallet(const std::string&, const SecureString&, uint64_t,
                                                                   std::vector<bilingual_str>&) override
    {
        return util::Error{Untranslated("not here")};
    }
    util::Result<std::unique_ptr<interfaces::Wallet>> loadWallet(const std::string&, std::vector<bilingual_str>&) override
    {
        return util::Error{Untranslated("not here")};
    }
    std::string getWalletDir() override { return ""; }
    util::Result<std::unique_ptr<interfaces::Wallet>> restoreWallet(const fs::path&, const std::string&,
                                                                    std::vector<bilingual_str>&) override
    {
        return util::Error{Untranslated("not here")};
    }
    util::Result<interfaces::WalletMigrationResult> migrateWallet(const std::string&, const SecureString&) override
    {
        return util::Error{Untranslated("not here")};
    }
    bool walletIsEncrypted(const std::string&) override { return false; }
    std::vector<std::pair<std::string, std::string>> listWalletDir() override { return {}; }
    std::vector<std::unique_ptr<interfaces::Wallet>> getWallets() override
    {
        std::vector<std::unique_ptr<interfaces::Wallet>> wallets;
        for (int i = 0; i < m_wallet_count; ++i) wallets.push_back(std::make_unique<FakeWallet>());
        return wallets;
    }
    std::unique_ptr<interfaces::Handler> handleLoadWallet(std::function<void(std::unique_ptr<interfaces::Wallet>)>) override
    {
        return interfaces::MakeCleanupHandler([] {});
    }
    wallet::WalletContext* walletContext() override { return nullptr; }
};

/** Holds what the node interface refers to, so it outlives it. */
struct FakeNodeContext {
    FakeWalletLoader m_loader;
    node::NodeContext m_context;
    FakeNodeContext() { m_context.wallet_loader = &m_loader; }
};

class FakeNode : private FakeNodeContext, public ForwardingNode
{
public:
    FakeNode() : ForwardingNode(m_context) {}

    uint256 m_tip;
    uint256 getTipHash() override { return m_tip; }
    FakeWalletLoader& loader() { return m_loader; }
};

#endif

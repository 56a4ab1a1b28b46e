/*
 * Wraps a node interface built over a given context and relays calls to it, with arguments,
 * results and exceptions passing through unchanged. The wrapper adds no state besides the inner
 * node, so what a caller sees depends on the context and on what a subclass overrides. Control
 * runs one way, from the outer object to the inner one. An override is therefore seen by code
 * holding the outer object, while the inner node's own work never comes back through it.
 */
#ifndef HALMIRET_QT_TEST_FORWARDINGNODE_H
#define HALMIRET_QT_TEST_FORWARDINGNODE_H

// A node interface for the interface's tests: it hands every call to the real node interface
// over `context` (a test context without components, or a running node's), so a test overrides
// only the calls it watches or fakes.

#include <banentry.h>
#include <coins/coin.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <primitives/block.h>

#include <memory>
#include <utility>

// Overrides do not influence each other through the inner node: a subclass that fakes getTipHash
// still gets getActiveHeight and the rest from the real context, so a test that needs a consistent
// picture overrides each call involved. A pure virtual method added to interfaces::Node needs a
// forwarder here, or this class and its subclasses become abstract.
class ForwardingNode : public interfaces::Node
{
public:
    // The context is taken by reference and has to outlive this object. FakeNode ensures that by
    // listing the base that holds its context first: bases are built in the order listed and
    // destroyed in reverse.
    explicit ForwardingNode(node::NodeContext& context) : m_inner{interfaces::MakeNodeInterface(context)} {}

    // Returning a void call is legal C++, which lets void and non-void methods share one shape.
    void interactParameters() override { return m_inner->interactParameters(); }
    void setUpLogging() override { return m_inner->setUpLogging(); }
    bool baseInitialize() override { return m_inner->baseInitialize(); }
    bool runAppInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override { return m_inner->runAppInitMain(tip_info); }
    void runAppShutdown() override { return m_inner->runAppShutdown(); }
    // Reaches the real interface like any other call, so a test that only wants to see that a
    // shutdown was requested overrides this.
    void startShutdown() override { return m_inner->startShutdown(); }
    bool shutdownRequested() override { return m_inner->shutdownRequested(); }
    int getExitStatus() override { return m_inner->getExitStatus(); }
    bool isSettingIgnoredByConfig(const std::string& name) override { return m_inner->isSettingIgnoredByConfig(name); }
    common::SettingsValue getStoredSetting(const std::string& name) override { return m_inner->getStoredSetting(name); }
    // Writes go through as well as reads: a change made here lands in the settings of the node
    // behind m_inner, not in a copy kept for the test.
    bool updateStoredSetting(const std::string& name, const common::SettingsValue& value) override { return m_inner->updateStoredSetting(name, value); }
    void forceSettingValue(const std::string& name, const common::SettingsValue& value) override { return m_inner->forceSettingValue(name, value); }
    void resetStoredSettings() override { return m_inner->resetStoredSettings(); }
    void setPortMapping(bool use_upnp, bool use_natpmp) override { return m_inner->setPortMapping(use_upnp, use_natpmp); }
    bool getProxySettings(Network net, Proxy& proxy_info) override { return m_inner->getProxySettings(net, proxy_info); }
    size_t getConnectionCount(int flags) override { return m_inner->getConnectionCount(flags); }
    // The caller's container is passed on by reference and filled by the inner node; nothing is
    // cleared or checked on the way.
    bool getPeerStats(interfaces::Node::PeerStats& stats) override { return m_inner->getPeerStats(stats); }
    bool getBanList(std::map<CSubNet, CBanEntry>& banmap) override { return m_inner->getBanList(banmap); }
    bool banSubnet(const CNetAddr& net_addr, int64_t ban_time_offset) override { return m_inner->banSubnet(net_addr, ban_time_offset); }
    bool unbanSubnet(const CSubNet& subnet) override { return m_inner->unbanSubnet(subnet); }
    bool disconnectPeerByAddress(const CNetAddr& net_addr) override { return m_inner->disconnectPeerByAddress(net_addr); }
    bool disconnectPeerById(int64_t id) override { return m_inner->disconnectPeerById(id); }
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> enumerateExternalSigners() override { return m_inner->enumerateExternalSigners(); }
    uint64_t totalBytesReceived() override { return m_inner->totalBytesReceived(); }
    uint64_t totalBytesSent() override { return m_inner->totalBytesSent(); }
    std::map<CNetAddr, LocalAddressInfo> getLocalAddresses() override { return m_inner->getLocalAddresses(); }
    bool getNetworkEnabled() override { return m_inner->getNetworkEnabled(); }
    void setNetworkEnabled(bool active) override { return m_inner->setNetworkEnabled(active); }
    size_t getMempoolTransactionCount() override { return m_inner->getMempoolTransactionCount(); }
    size_t getMempoolMemoryUsage() override { return m_inner->getMempoolMemoryUsage(); }
    size_t getMempoolMemoryLimit() override { return m_inner->getMempoolMemoryLimit(); }
    // Hands out a reference, not a copy: the pool belongs to the node side and must not be used
    // once that is gone.
    CTxMemPool& mempool() override { return m_inner->mempool(); }
    bool getBestHeaderTip(int& height, int64_t& block_time) override { return m_inner->getBestHeaderTip(height, block_time); }
    int getActiveHeight() override { return m_inner->getActiveHeight(); }
    // FakeNode replaces this one with a hash the test sets.
    uint256 getTipHash() override { return m_inner->getTipHash(); }
    bool inInitialBlockDownload() override { return m_inner->inInitialBlockDownload(); }
    bool isImportingBlocks() override { return m_inner->isImportingBlocks(); }
    CFeeRate getDustRelayFeeRate() override { return m_inner->getDustRelayFeeRate(); }
    std::optional<Coin> findUnspentOutput(const COutPoint& output) override { return m_inner->findUnspentOutput(output); }
    std::optional<CBlock> readStoredBlock(const CBlockIndex& index) override { return m_inner->readStoredBlock(index); }
    bool hasBasicBlockFilterIndex() override { return m_inner->hasBasicBlockFilterIndex(); }
    // The transaction pointer arrives by value and is moved on, which avoids another reference
    // count change. An error text is written straight into the caller's string.
    node::TransactionError submitTransaction(CTransactionRef tx, const std::variant<CAmount, CFeeRate>& max_tx_fee, std::string& err_string) override { return m_inner->submitTransaction(std::move(tx), max_tx_fee, err_string); }
    bilingual_str getWarnings() override { return m_inner->getWarnings(); }
    uint64_t getEnabledLogCategories() override { return m_inner->getEnabledLogCategories(); }
    // There is no catch here, so an exception thrown by a command reaches the caller as it would
    // from the real node.
    UniValue runRpcCommand(const std::string& command, const UniValue& params, const std::string& uri) override { return m_inner->runRpcCommand(command, params, uri); }
    std::vector<std::string> listRpcCommandNames() override { return m_inner->listRpcCommandNames(); }
    // The pointer is passed on without taking ownership. The caller keeps the object alive and
    // gives the same pointer to removeRpcTimerInterface.
    void installRpcTimerInterface(RPCTimerInterface* iface) override { return m_inner->installRpcTimerInterface(iface); }
    void removeRpcTimerInterface(RPCTimerInterface* iface) override { return m_inner->removeRpcTimerInterface(iface); }
    // The way a loader placed in the context gets back to the pages: FakeNode sets wallet_loader
    // in its context and needs no override here.
    interfaces::WalletLoader& walletLoader() override { return m_inner->walletLoader(); }
    node::NodeContext* context() override { return m_inner->context(); }
    // This and the other handle* methods register the callback with the inner node, moving it
    // since it was taken by value. A test that wants to fire an event itself overrides the method,
    // keeps the callback and returns a handler of its own.
    std::unique_ptr<interfaces::Handler> handleInitMessage(interfaces::Node::InitMessageFn fn) override { return m_inner->handleInitMessage(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleMessageBox(interfaces::Node::MessageBoxFn fn) override { return m_inner->handleMessageBox(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleQuestion(interfaces::Node::QuestionFn fn) override { return m_inner->handleQuestion(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleShowProgress(interfaces::Node::ShowProgressFn fn) override { return m_inner->handleShowProgress(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleInitWallet(interfaces::Node::InitWalletFn fn) override { return m_inner->handleInitWallet(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleNotifyNumConnectionsChanged(interfaces::Node::NotifyNumConnectionsChangedFn fn) override { return m_inner->handleNotifyNumConnectionsChanged(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleNotifyNetworkActiveChanged(interfaces::Node::NotifyNetworkActiveChangedFn fn) override { return m_inner->handleNotifyNetworkActiveChanged(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleNotifyNetworkLocalChanged(interfaces::Node::NotifyNetworkLocalChangedFn fn) override { return m_inner->handleNotifyNetworkLocalChanged(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleNotifyAlertChanged(interfaces::Node::NotifyAlertChangedFn fn) override { return m_inner->handleNotifyAlertChanged(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleBannedListChanged(interfaces::Node::BannedListChangedFn fn) override { return m_inner->handleBannedListChanged(std::move(fn)); }
    // Fires on the real node's block notifications only. Assigning FakeNode's tip hash is a plain
    // member write and triggers no callback.
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(interfaces::Node::NotifyBlockTipFn fn) override { return m_inner->handleNotifyBlockTip(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(interfaces::Node::NotifyHeaderTipFn fn) override { return m_inner->handleNotifyHeaderTip(std::move(fn)); }

protected:
    // Protected, so that an override can do its own work and still call the real node through it.
    // As a unique_ptr it is the sole owner and makes the class non-copyable.
    std::unique_ptr<interfaces::Node> m_inner;
};

#endif

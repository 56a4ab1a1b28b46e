// The node interface over the node context: start-up stages, queries, RPC and the notification
// adapters. It sits above the start-up code (init/), which it drives.

#include <interfaces/node.h>

#include <banman.h>
#include <common/args.h>
#include <external_signer.h>
#include <index/blockfilterindex.h>
#include <init/basic_setup.h>
#include <init/node_init.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <kernel/context.h>
#include <kernel/cs_main.h>
#include <mapport.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/context.h>
#include <node/interaction.h>
#include <node/transaction.h>
#include <node/ui_interface.h>
#include <node/warnings.h>
#include <common/pcp.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/timer.h>
#include <script/key.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/sync.h>
#include <validation.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

namespace {

// Owns one enumerated signer and answers the interface from it. The leading :: tells the global
// class from the interface of the same name.
class ExternalSignerImpl : public interfaces::ExternalSigner
{
public:
    explicit ExternalSignerImpl(::ExternalSigner signer) : m_signer{std::move(signer)} {}
    std::string getName() override { return m_signer.m_name; }

private:
    ::ExternalSigner m_signer;
};

/** The tip record of a block-index entry; copied on the notifying thread, so no pointer into the
 *  index outlives the notification. */
interfaces::BlockTip TipOf(const CBlockIndex& index)
{
    // The braces allow the block time to be widened to 64 bits and would refuse to compile a
    // narrowing conversion.
    return {index.nHeight, int64_t{index.nTime}, index.GetBlockHash()};
}

// Drives and queries a node through a borrowed context. baseInitialize prepares the process,
// runAppInitMain brings up the node, and runAppShutdown takes it down again. Components of the
// context may be absent outside that span, so many queries check for them and return a neutral
// value, while those using Assert require the component to exist.
class NodeImpl : public interfaces::Node
{
public:
    explicit NodeImpl(node::NodeContext& context) : m_context{&context} {}

    ArgsManager& args() { return *Assert(m_context->args); }

    void interactParameters() override { InitParameterInteraction(args()); }
    void setUpLogging() override { InitLogging(args()); }

    // Stops at the first failing step and leaves what earlier steps created in place. After a
    // failure past the key start, runAppShutdown is still what stops the key code.
    bool baseInitialize() override
    {
        // The headless node's steps, in its order; each failing one has shown its error.
        if (!AppInitBasicSetup(args())) return false;
        if (!AppInitParameterInteraction(args())) return false;
        // Both objects are created before the sanity checks, which take the kernel context as an
        // argument.
        m_context->warnings = std::make_unique<node::Warnings>();
        m_kernel = std::make_unique<kernel::Context>();
        // The flag survives a failed attempt, so calling this again does not start the key code a
        // second time.
        if (!m_ecc_started) {
            ECC_Start();
            m_ecc_started = true;
        }
        if (!AppInitSanityChecks(*m_kernel, args())) return false;
        if (!AppInitLockDirectories(args())) return false;
        return AppInitInterfaces(*m_context);
    }

    bool runAppInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        if (AppInitMain(*m_context, tip_info)) return true;
        // Records the failure for getExitStatus as well, so the process can report it after
        // shutdown.
        m_context->exit_status.store(EXIT_FAILURE);
        return false;
    }

    void runAppShutdown() override
    {
        // Interrupt comes first because it tells running work to stop, which Shutdown then waits
        // for while it dismantles the node.
        Interrupt(*m_context);
        Shutdown(*m_context);
        // After the last key operation, as the headless node does.
        if (m_ecc_started) {
            ECC_Stop();
            m_ecc_started = false;
        }
    }

    // Only asks for shutdown; the teardown itself happens in runAppShutdown. A missing request
    // callback and one that reports failure are logged alike, and neither keeps the RPC server
    // from being stopped.
    void startShutdown() override
    {
        if (!m_context->shutdown_request || !m_context->shutdown_request()) {
            LogError("Failed to send shutdown signal\n");
        }
        if (m_context->args && m_context->args->GetBoolValue("-server", false)) {
            InterruptRPC();
            StopRPC();
        }
    }

    bool shutdownRequested() override { return ShutdownRequested(*m_context); }
    int getExitStatus() override { return m_context->exit_status.load(); }

    // True when the command line gives the name at least one value. An entry with an empty list
    // counts as not given.
    bool isSettingIgnoredByConfig(const std::string& name) override
    {
        return args().WithSettingsLocked([&](common::Settings& settings) {
            const auto it = settings.command_line_settings.find(name);
            return it != settings.command_line_settings.end() && !it->second.empty();
        });
    }

    common::SettingsValue getStoredSetting(const std::string& name) override { return args().GetStoredSetting(name); }

    // Changes the map in memory first, because the file is written from it, and undoes the change
    // if the write fails. For example, with 5 stored and 7 requested, a failed write puts 5 back
    // and returns false. A null value removes the entry.
    bool updateStoredSetting(const std::string& name, const common::SettingsValue& value) override
    {
        return args().WithSettingsLocked([&](common::Settings& settings) {
            std::optional<common::SettingsValue> before;
            // An empty optional records that the name was absent, so the undo erases the entry
            // instead of leaving a null one behind.
            if (const auto it = settings.rw_settings.find(name); it != settings.rw_settings.end()) before = it->second;
            if (value.IsNull()) {
                settings.rw_settings.erase(name);
            } else {
                settings.rw_settings[name] = value;
            }
            if (args().WriteSettingsFile()) return true;
            // What the file still holds stays in force: the next start would read nothing else.
            if (before) {
                settings.rw_settings[name] = *before;
            } else {
                settings.rw_settings.erase(name);
            }
            return false;
        });
    }

    // Affects this process only, as the settings file is not written. A null value lifts the
    // override.
    void forceSettingValue(const std::string& name, const common::SettingsValue& value) override
    {
        args().WithSettingsLocked([&](common::Settings& settings) {
            if (value.IsNull()) {
                settings.forced_settings.erase(name);
            } else {
                settings.forced_settings[name] = value;
            }
        });
    }

    void resetStoredSettings() override
    {
        // Emptied without their backup the stored settings would be lost; the failure is logged.
        if (!args().WriteSettingsFile(/*errors=*/nullptr, /*backup=*/true)) {
            LogError("Settings not reset: their backup could not be written\n");
            return;
        }
        args().WithSettingsLocked([&](common::Settings& settings) {
            // This one entry survives the reset. It has to be copied out before clear() destroys
            // the map's elements; if it was not stored, the map ends up empty.
            std::optional<common::SettingsValue> kept;
            if (const auto it = settings.rw_settings.find("consensusrules"); it != settings.rw_settings.end()) {
                kept = it->second;
            }
            settings.rw_settings.clear();
            if (kept) settings.rw_settings.emplace("consensusrules", std::move(*kept));
        });
        // A failed write is logged and keeps the old file, whose backup now exists as well.
        (void)args().WriteSettingsFile();
    }

    void setPortMapping(bool use_upnp, bool use_natpmp) override
    {
        // Marks the mapping as explicit only when NAT-PMP goes from not requested to requested;
        // repeating a request already in force leaves the flag alone. The old state is read before
        // the dispatch acts on the new request.
        if (use_natpmp && !g_mapport_natpmp_requested.load()) g_portmap_explicit = true;
        DispatchMapPort(use_upnp, use_natpmp);
    }

    bool getProxySettings(Network net, Proxy& proxy_info) override { return GetProxy(net, proxy_info); }

    size_t getConnectionCount(int flags) override
    {
        if (!m_context->connman) return 0;
        NodeDirection direction;
        // The values work as bits: 1 for inbound, 2 for outbound, and 3 for both. Others, such as
        // 0 or 4, match no direction and count as no connections.
        switch (flags) {
        case 1: direction = NodeDirection::INBOUND_NODES; break;
        case 2: direction = NodeDirection::OUTBOUND_NODES; break;
        case 3: direction = NodeDirection::ALL_NODES; break;
        default: return 0;
        }
        return m_context->connman->GetNodeCount(direction);
    }

    // Collects connection statistics first and then adds the validation-side state where it can. A
    // true result promises only the first part, so callers must check the flag in each entry
    // before using its state statistics.
    bool getPeerStats(PeerStats& stats) override
    {
        stats.clear();
        if (!m_context->connman) return false;
        std::vector<CNodeStats> nodes;
        m_context->connman->GetNodeStats(nodes);
        stats.reserve(nodes.size());
        // Entries start out marked as unfilled with default state, which is what the caller sees
        // if the steps below are skipped.
        for (auto& node_stats : nodes) stats.emplace_back(std::move(node_stats), false, CNodeStateStats{});
        if (m_context->peerman) {
            // Tries the lock instead of waiting, so a caller refreshing a peer list is not held up
            // while validation keeps cs_main. When the lock is busy, the list still comes back,
            // with the entries unfilled.
            TRY_LOCK(::cs_main, locked);
            if (locked) {
                for (auto& [node_stats, filled, state_stats] : stats) {
                    // Can be false for a single peer, for instance one that disconnected after its
                    // connection statistics were taken.
                    filled = m_context->peerman->GetNodeStateStats(node_stats.m_node_id, state_stats);
                }
            }
        }
        return true;
    }

    // For this and the two ban calls below, false means there is no ban manager. True says that
    // the request was passed on, not that the ban list changed.
    bool getBanList(banmap_t& banmap) override
    {
        if (!m_context->banman) return false;
        m_context->banman->GetBanned(banmap);
        return true;
    }

    bool banSubnet(const CNetAddr& net_addr, int64_t ban_time_offset) override
    {
        if (!m_context->banman) return false;
        m_context->banman->Ban(net_addr, ban_time_offset);
        return true;
    }

    bool unbanSubnet(const CSubNet& subnet) override
    {
        if (!m_context->banman) return false;
        m_context->banman->Unban(subnet);
        return true;
    }

    bool disconnectPeerByAddress(const CNetAddr& net_addr) override
    {
        return m_context->connman && m_context->connman->DisconnectNode(net_addr);
    }

    bool disconnectPeerById(int64_t id) override
    {
        if (!m_context->connman || !m_context->connman->DisconnectNode(id)) return false;
        LogDebug(VLLog::LogFlags::NET, "disconnect by id, %s\n", id);
        return true;
    }

    // An unset signer command gives an empty list, whereas a failed enumeration throws, so callers
    // can tell "none configured" from "could not ask".
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> enumerateExternalSigners() override
    {
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> result;
        const std::string command = args().GetStringArg("-signer", "");
        if (command.empty()) return result;
        std::vector<::ExternalSigner> signers;
        if (!::ExternalSigner::Enumerate(command, signers, args().ActiveChainName())) {
            throw std::runtime_error("Could not list the external signers of \"" + command + "\"");
        }
        result.reserve(signers.size());
        // Each signer moves into its wrapper, so the results do not depend on the local vector.
        for (auto& signer : signers) result.push_back(std::make_unique<ExternalSignerImpl>(std::move(signer)));
        return result;
    }

    uint64_t totalBytesReceived() override { return m_context->connman ? m_context->connman->GetTotalBytesRecv() : 0; }
    uint64_t totalBytesSent() override { return m_context->connman ? m_context->connman->GetTotalBytesSent() : 0; }

    std::map<CNetAddr, LocalAddressInfo> getLocalAddresses() override
    {
        if (!m_context->connman) return {};
        return CopyLocalAddresses();
    }

    bool getNetworkEnabled() override { return m_context->connman && m_context->connman->GetNetworkActive(); }
    void setNetworkEnabled(bool active) override
    {
        if (m_context->connman) m_context->connman->SetNetworkActive(active);
    }

    size_t getMempoolTransactionCount() override { return m_context->mempool ? m_context->mempool->size() : 0; }
    size_t getMempoolMemoryUsage() override { return m_context->mempool ? m_context->mempool->DynamicMemoryUsage() : 0; }
    size_t getMempoolMemoryLimit() override
    {
        return m_context->mempool ? static_cast<size_t>(m_context->mempool->CopyOptions().max_size_bytes) : 0;
    }
    // Hands out a reference and so cannot express absence: unlike the mempool figures above, it
    // asserts that the pool exists.
    CTxMemPool& mempool() override { return *Assert(m_context->mempool); }

    // Reports the best known header, which may be ahead of the active chain's tip. The output
    // arguments are written only on success and keep their old values otherwise.
    bool getBestHeaderTip(int& height, int64_t& block_time) override
    {
        if (!m_context->chainman) return false;
        LOCK(::cs_main);
        const CBlockIndex* best = m_context->chainman->m_best_header;
        if (!best) return false;
        height = best->nHeight;
        block_time = int64_t{best->nTime};
        return true;
    }

    int getActiveHeight() override
    {
        // The same -1 comes back for a chain without blocks, since the height of an empty chain is
        // -1.
        if (!m_context->chainman) return -1;
        LOCK(::cs_main);
        return m_context->chainman->ActiveChain().Height();
    }

    // A zero hash stands both for a missing chainstate manager and for a chain without a tip.
    uint256 getTipHash() override
    {
        if (!m_context->chainman) return uint256{};
        LOCK(::cs_main);
        const CBlockIndex* tip = m_context->chainman->ActiveChain().Tip();
        return tip ? tip->GetBlockHash() : uint256{};
    }

    bool inInitialBlockDownload() override { return Assert(m_context->chainman)->InInitialBlockDownload(); }

    bool isImportingBlocks() override
    {
        return m_context->chainman && m_context->chainman->m_blockman.LoadingBlocks();
    }

    CFeeRate getDustRelayFeeRate() override
    {
        // Without a mempool a fixed rate stands in, so callers get a usable rate at any stage.
        return m_context->mempool ? m_context->mempool->GetDustRelayFeerate() : CFeeRate{250};
    }

    std::optional<Coin> findUnspentOutput(const COutPoint& output) override
    {
        // Held for the whole lookup, because block connection changes the coins view under the
        // same lock. The view follows the active chain alone, so an output spent only by a mempool
        // transaction is still found.
        LOCK(::cs_main);
        return Assert(m_context->chainman)->ActiveChainstate().CoinsTip().GetCoin(output);
    }

    bool hasBasicBlockFilterIndex() override { return GetBlockFilterIndex(BlockFilterType::BASIC) != nullptr; }
    std::optional<CBlock> readStoredBlock(const CBlockIndex& index) override
    {
        if (!m_context->chainman) return std::nullopt;
        {
            // The lock covers just the status check and is released before the disk read, which
            // would otherwise stall validation. If the block file is pruned in between, the read
            // fails and the result is nullopt as well.
            LOCK(::cs_main);
            if (index.nTx == 0 || !(index.nStatus & BLOCK_HAVE_DATA)) return std::nullopt;
        }
        CBlock block;
        if (!m_context->chainman->m_blockman.ReadBlock(block, index)) return std::nullopt;
        return block;
    }

    node::TransactionError submitTransaction(CTransactionRef tx, const std::variant<CAmount, CFeeRate>& max_tx_fee,
                                             std::string& err_string) override
    {
        // The limit on the fee may be an absolute amount or a rate. The call returns without
        // waiting for validation callbacks, so listeners may learn of the transaction later.
        return node::BroadcastTransaction(*m_context, std::move(tx), err_string, max_tx_fee, /*relay=*/true,
                                          /*wait_callback=*/false);
    }

    bilingual_str getWarnings() override
    {
        bilingual_str joined;
        if (!m_context->warnings) return joined;
        bool first{true};
        for (const bilingual_str& message : m_context->warnings->Messages()) {
            // The separator goes before every message but the first: messages A and B give "A<hr
            // />B", and a single message gets none. It is added untranslated, so the original and
            // the translated text both carry it.
            if (!first) joined += Untranslated("<hr />");
            joined += message;
            first = false;
        }
        return joined;
    }

    uint64_t getEnabledLogCategories() override { return LoggerInstance().GetCategoryMask(); }

    // Runs a command through the same table as the RPC server, without a network round trip.
    // Nothing is caught here, so an error thrown by the command reaches the caller.
    UniValue runRpcCommand(const std::string& command, const UniValue& params, const std::string& uri) override
    {
        JSONRPCRequest request;
        request.context = m_context;
        request.method = command;
        request.params = params;
        request.uri = uri;
        // The interface is its own user: every wallet is open to it, the named one through the URI.
        request.wallet_restriction = "";
        return g_rpc_table.execute(request);
    }

    std::vector<std::string> listRpcCommandNames() override { return g_rpc_table.listCommands(); }
    void installRpcTimerInterface(RPCTimerInterface* iface) override { SetRpcTimerInterfaceIfUnset(iface); }
    void removeRpcTimerInterface(RPCTimerInterface* iface) override { ClearRpcTimerInterfaceIf(iface); }

    interfaces::WalletLoader& walletLoader() override { return *Assert(m_context->wallet_loader); }
    node::NodeContext* context() override { return m_context; }

    // This and the handlers below share one pattern: the callback is moved into a signal
    // connection, and the returned handler controls that connection. The caller must keep the
    // handler for as long as it wants notifications, since destroying it disconnects the callback.
    std::unique_ptr<interfaces::Handler> handleInitMessage(InitMessageFn fn) override
    {
        return interfaces::MakeSignalHandler(g_node_ui_signals.InitMessage.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleMessageBox(MessageBoxFn fn) override
    {
        return interfaces::MakeSignalHandler(g_node_ui_signals.ThreadSafeMessageBox.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleQuestion(QuestionFn fn) override
    {
        return interfaces::MakeSignalHandler(g_node_ui_signals.ThreadSafeQuestion.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn fn) override
    {
        return interfaces::MakeSignalHandler(g_node_ui_signals.ShowProgress.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleInitWallet(InitWalletFn fn) override
    {
        return interfaces::MakeSignalHandler(g_node_ui_signals.InitWallet.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(g_node_ui_signals.NotifyNumConnectionsChanged.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(g_node_ui_signals.NotifyNetworkActiveChanged.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyNetworkLocalChanged(NotifyNetworkLocalChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(g_node_ui_signals.NotifyNetworkLocalChanged.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(g_node_ui_signals.NotifyAlertChanged.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleBannedListChanged(BannedListChangedFn fn) override
    {
        // The timer is started when a listener registers and only if the ban manager exists by
        // then; a listener that comes earlier does not start it.
        if (m_context->banman) m_context->banman->StartSweepTimer();
        return interfaces::MakeSignalHandler(g_node_ui_signals.BannedListChanged.connect(std::move(fn)));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override
    {
        // The callback captures this object to reach the chainstate manager, so the handler must
        // be dropped before the object is destroyed. A notification without an index is swallowed,
        // and progress is 0.0 when there is no chainstate manager.
        return interfaces::MakeSignalHandler(g_node_ui_signals.NotifyBlockTip.connect(
            [this, fn = std::move(fn)](SynchronizationState state, const CBlockIndex* index) {
                if (!index) return;
                const double progress = m_context->chainman ? m_context->chainman->GuessVerificationProgress(index) : 0.0;
                fn(state, TipOf(*index), progress);
            }));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override
    {
        return interfaces::MakeSignalHandler(g_node_ui_signals.NotifyHeaderTip.connect(
            [fn = std::move(fn)](SynchronizationState state, int64_t height, int64_t timestamp, bool presync) {
                // The signal carries no block hash, so the hash in this record is zero and must
                // not be used to look up the header. The height is narrowed to the record's int.
                fn(state, interfaces::BlockTip{static_cast<int>(height), timestamp, uint256{}}, presync);
            }));
    }

private:
    // Borrowed, not owned: the context must outlive this object.
    node::NodeContext* m_context;
    // Created by baseInitialize and not released by runAppShutdown, so it lasts until this object
    // is destroyed or baseInitialize replaces it.
    std::unique_ptr<kernel::Context> m_kernel;
    // True between ECC_Start and ECC_Stop, which keeps the two paired when start-up is repeated or
    // shutdown runs without a start.
    bool m_ecc_started{false};
};

} // namespace

namespace interfaces {
// The returned object keeps a pointer to the context, so the caller must keep the context alive
// for longer.
std::unique_ptr<Node> MakeNodeInterface(node::NodeContext& context) { return std::make_unique<NodeImpl>(context); }
} // namespace interfaces

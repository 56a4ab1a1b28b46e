#ifndef HALMIRET_INTERFACES_NODE_H
#define HALMIRET_INTERFACES_NODE_H

// The node interface: the graphical interface's only road to the node. The executable's
// initialisation object makes it over the node context. It starts the node in three stages on
// the caller's thread (baseInitialize, then runAppInitMain, then runAppShutdown at the end),
// reports the node's state and settings, runs RPC commands, and registers callbacks for the
// node's user-interface notifications.
//
// Threads: every query may be called from any thread; the components guard their own state. The
// callbacks of the handle* registrations run on the node thread that raises the notification and
// must not touch a widget; each registration lasts until its Handler is disconnected or
// destroyed. Queries about a component the node lacks (no pool, no connection manager) answer
// the neutral value each one names, except where an internal error is documented.

#include <common/messages.h>
#include <common/settings.h>
#include <init/tip_info.h>
#include <netaddress.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <util/uint256.h>
#include <json/univalue.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

struct CNodeStats;
class CBanEntry;
class CBlock;
class CBlockIndex;
class CSubNet;
class CTxMemPool;
class Coin;
class Proxy;
class RPCTimerInterface;
struct CNodeStateStats;
struct LocalAddressInfo;
enum class SynchronizationState;
namespace node {
struct NodeContext;
}

namespace interfaces {

class Handler;
class WalletLoader;

/** A new active tip or best header, copied out of the block index on the notifying thread. */
struct BlockTip {
    int height;
    int64_t block_time;
    uint256 block_hash;
};

/** The record the node's main start-up fills. */
using BlockAndHeaderTipInfo = ::BlockAndHeaderTipInfo;

/** One external signing device the node found through "-signer". */
class ExternalSigner
{
public:
    virtual ~ExternalSigner() = default;
    /** The model name the device reported; empty when it gave none. */
    virtual std::string getName() = 0;
};

class Node
{
public:
    virtual ~Node() = default;

    // ---- Start-up and shutdown --------------------------------------------------------------

    /** Re-runs the soft option interactions (InitParameterInteraction) on the option store. */
    virtual void interactParameters() = 0;
    /** Applies the logging options of the option store. */
    virtual void setUpLogging() = 0;
    /** On the caller's thread: the basic set-up, the option validation, the warnings, kernel and
     *  signing contexts, the self-checks, the directory locks and the interfaces, stopping at the
     *  first failing step, which has shown its error; false then. */
    [[nodiscard]] virtual bool baseInitialize() = 0;
    /** The main start-up on the caller's thread; fills `tip_info` on success. On false the exit
     *  status becomes 1. May throw. */
    [[nodiscard]] virtual bool runAppInitMain(BlockAndHeaderTipInfo* tip_info) = 0;
    /** Interrupts every node activity, then shuts the node down. May throw. */
    virtual void runAppShutdown() = 0;
    /** Requests shutdown ("Failed to send shutdown signal" is logged when the request cannot be
     *  delivered); with -server also stops RPC. */
    virtual void startShutdown() = 0;
    virtual bool shutdownRequested() = 0;
    /** 0 at first; 1 after a failed start-up or a fatal error. */
    virtual int getExitStatus() = 0;

    // ---- Settings ---------------------------------------------------------------------------

    /** True when "-<name>" was given on the command line with a value, so a stored one is
     *  ignored. */
    virtual bool isSettingIgnoredByConfig(const std::string& name) = 0;
    /** The value from the settings file and configuration files only; null when none. */
    virtual common::SettingsValue getStoredSetting(const std::string& name) = 0;
    /** Stores `value` in the settings file (null removes it), then writes the file; whether
     *  writing succeeded. When it did not, the stored settings are as they were. */
    virtual bool updateStoredSetting(const std::string& name, const common::SettingsValue& value) = 0;
    /** A value for this run only (null removes it); written nowhere. */
    virtual void forceSettingValue(const std::string& name, const common::SettingsValue& value) = 0;
    /** Backs the settings file up, then empties it except a stored "consensusrules". */
    virtual void resetStoredSettings() = 0;

    // ---- Network ----------------------------------------------------------------------------

    /** The UPnP and NAT-PMP switches of the port-mapping thread. */
    virtual void setPortMapping(bool use_upnp, bool use_natpmp) = 0;
    /** Whether the node has a proxy for `net`; fills `proxy_info` when so. */
    virtual bool getProxySettings(Network net, Proxy& proxy_info) = 0;
    /** Peers in the directions `flags` (1 inbound, 2 outbound, 3 both); 0 without networking. */
    virtual size_t getConnectionCount(int flags) = 0;
    using PeerStats = std::vector<std::tuple<CNodeStats, bool, CNodeStateStats>>;
    /** One entry per peer, in the connection manager's order; the flag tells whether the
     *  synchronisation statistics were filled. False (and empty) without a connection manager. */
    virtual bool getPeerStats(PeerStats& stats) = 0;
    /** The ban list without expired entries; false (out unchanged) without a ban manager. */
    virtual bool getBanList(std::map<CSubNet, CBanEntry>& banmap) = 0;
    /** Bans the address's single-address subnet for `ban_time_offset` seconds (below 1: the
     *  default); false without a ban manager. */
    virtual bool banSubnet(const CNetAddr& net_addr, int64_t ban_time_offset) = 0;
    /** Lifts the ban of `subnet` if any; false without a ban manager. */
    virtual bool unbanSubnet(const CSubNet& subnet) = 0;
    virtual bool disconnectPeerByAddress(const CNetAddr& net_addr) = 0;
    virtual bool disconnectPeerById(int64_t id) = 0;
    /** The signers the "-signer" command lists for this network; throws std::runtime_error when
     *  the command fails. */
    virtual std::vector<std::unique_ptr<ExternalSigner>> enumerateExternalSigners() = 0;
    virtual uint64_t totalBytesReceived() = 0;
    virtual uint64_t totalBytesSent() = 0;
    /** A copy of the node's local addresses. */
    virtual std::map<CNetAddr, LocalAddressInfo> getLocalAddresses() = 0;
    /** A connection manager exists and network activity is on. */
    virtual bool getNetworkEnabled() = 0;
    virtual void setNetworkEnabled(bool active) = 0;

    // ---- Chain and pool ---------------------------------------------------------------------

    virtual size_t getMempoolTransactionCount() = 0;
    virtual size_t getMempoolMemoryUsage() = 0;
    virtual size_t getMempoolMemoryLimit() = 0;
    /** The pool; asserts that there is one. */
    virtual CTxMemPool& mempool() = 0;
    /** The best header's height and time; false when there is none. */
    virtual bool getBestHeaderTip(int& height, int64_t& block_time) = 0;
    virtual int getActiveHeight() = 0;
    /** The active tip's hash; all zero without a tip. */
    virtual uint256 getTipHash() = 0;
    /** Needs a chain-state manager (internal error without one). */
    virtual bool inInitialBlockDownload() = 0;
    /** While blocks are imported or the block files are not yet indexed. */
    virtual bool isImportingBlocks() = 0;
    /** The dust relay fee rate; 250 per 1,000 virtual bytes without a pool. */
    virtual CFeeRate getDustRelayFeeRate() = 0;
    /** The unspent coin of `output` in the active chain state's cache, if any. */
    virtual std::optional<Coin> findUnspentOutput(const COutPoint& output) = 0;
    /** The block of `index` read from the block files, when the entry counts its transactions
     *  and its status (read under cs_main) says the data is stored; nothing without a
     *  chain-state manager, for pruned or header-only entries, or when the read fails. */
    virtual std::optional<CBlock> readStoredBlock(const CBlockIndex& index) = 0;
    /** Whether the basic block filter index is running (it cannot be started once blocks are pruned). */
    virtual bool hasBasicBlockFilterIndex() = 0;
    /** Hands the transaction to the pool (relayed, not waiting for the notifications). */
    virtual node::TransactionError submitTransaction(CTransactionRef tx, const std::variant<CAmount, CFeeRate>& max_tx_fee,
                                                     std::string& err_string) = 0;
    /** The node's warnings joined by "<hr />". */
    virtual bilingual_str getWarnings() = 0;
    /** The enabled debug log categories as a VLLog::LogFlags mask. */
    virtual uint64_t getEnabledLogCategories() = 0;

    // ---- RPC --------------------------------------------------------------------------------

    /** Runs one command through the command table, synchronously on the caller's thread. A
     *  `uri` "/wallet/" plus the percent-encoded name addresses that wallet; "" none. An error
     *  is thrown as the JSON error object. */
    virtual UniValue runRpcCommand(const std::string& command, const UniValue& params, const std::string& uri) = 0;
    virtual std::vector<std::string> listRpcCommandNames() = 0;
    /** Installs `iface` only when none is installed; not owned. */
    virtual void installRpcTimerInterface(RPCTimerInterface* iface) = 0;
    /** Removes `iface` if it is the installed one. */
    virtual void removeRpcTimerInterface(RPCTimerInterface* iface) = 0;

    // ---- Wallets and context -----------------------------------------------------------------

    /** The wallet loader, valid for the life of the node; present whenever wallets are enabled
     *  (asserts otherwise). */
    virtual WalletLoader& walletLoader() = 0;
    /** The node context. */
    virtual node::NodeContext* context() = 0;

    // ---- Notifications ----------------------------------------------------------------------

    using InitMessageFn = std::function<void(const std::string& message)>;
    virtual std::unique_ptr<Handler> handleInitMessage(InitMessageFn fn) = 0;
    using MessageBoxFn = std::function<bool(const bilingual_str& message, const std::string& caption, unsigned int style)>;
    virtual std::unique_ptr<Handler> handleMessageBox(MessageBoxFn fn) = 0;
    using QuestionFn = std::function<bool(const bilingual_str& message, const std::string& non_interactive_message,
                                          const std::string& caption, unsigned int style)>;
    virtual std::unique_ptr<Handler> handleQuestion(QuestionFn fn) = 0;
    using ShowProgressFn = std::function<void(const std::string& title, int progress, bool resume_possible)>;
    virtual std::unique_ptr<Handler> handleShowProgress(ShowProgressFn fn) = 0;
    using InitWalletFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleInitWallet(InitWalletFn fn) = 0;
    using NotifyNumConnectionsChangedFn = std::function<void(int new_num_connections)>;
    virtual std::unique_ptr<Handler> handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) = 0;
    using NotifyNetworkActiveChangedFn = std::function<void(bool network_active)>;
    virtual std::unique_ptr<Handler> handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) = 0;
    using NotifyNetworkLocalChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleNotifyNetworkLocalChanged(NotifyNetworkLocalChangedFn fn) = 0;
    using NotifyAlertChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) = 0;
    using BannedListChangedFn = std::function<void()>;
    /** Also switches on the ban manager's timed sweep of expired bans. */
    virtual std::unique_ptr<Handler> handleBannedListChanged(BannedListChangedFn fn) = 0;
    /** The tip is copied out of the block index on the notifying thread; the progress is the
     *  chain-state manager's estimate for it. */
    using NotifyBlockTipFn = std::function<void(SynchronizationState state, BlockTip tip, double verification_progress)>;
    virtual std::unique_ptr<Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) = 0;
    /** A new best header, or header pre-synchronisation progress (`presync`). The notification
     *  carries a height and a time only: the tip's hash is all zero. */
    using NotifyHeaderTipFn = std::function<void(SynchronizationState state, BlockTip tip, bool presync)>;
    virtual std::unique_ptr<Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) = 0;
};

/** The node interface over `context`, owned by the caller. */
std::unique_ptr<Node> MakeNodeInterface(node::NodeContext& context);

} // namespace interfaces

#endif

#ifndef HALMIRET_INIT_WALLET_INIT_INTERFACE_H
#define HALMIRET_INIT_WALLET_INIT_INTERFACE_H

// What the node's start-up knows of the wallet: one process-wide object that registers the
// wallet's options, applies their interactions and, in the main start-up, hands the wallet
// loader to the node context as a chain client. The wallet loader's library (beside the loader
// itself, above the wallet and its commands) defines the object (`g_wallet_init_interface`);
// start-up links that library and reaches the wallet only through this object, never through a
// wallet header (scripts/check_layers.py holds it to that). Every operation runs
// on the start-up thread (HasWalletSupport also when the RPC server starts and stops).

class ArgsManager;
class CRPCCommandTable;
namespace node {
struct NodeContext;
}

class WalletInitInterface
{
public:
    /** Whether wallets are built in (the RPC server serves "/wallet/" then). */
    virtual bool HasWalletSupport() const = 0;
    /** Registers the wallet's options with `args`. */
    virtual void AddWalletOptions(ArgsManager& args) const = 0;
    /** Adjusts options that depend on each other; true (bad values are their readers' to report). */
    [[nodiscard]] virtual bool ParameterInteraction() const = 0;
    /** Makes the wallet loader a chain client of `node`, unless -disablewallet. */
    virtual void Construct(node::NodeContext& node) const = 0;
    /** Registers the wallet's commands that stand among the node's chain commands (right after
     *  them, whether or not wallets are enabled). */
    virtual void RegisterChainRpcCommands(CRPCCommandTable& table) const = 0;
    virtual ~WalletInitInterface() = default;
};

extern const WalletInitInterface& g_wallet_init_interface;

#endif // HALMIRET_INIT_WALLET_INIT_INTERFACE_H

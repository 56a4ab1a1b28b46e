#ifndef HALMIRET_WALLET_INIT_H
#define HALMIRET_WALLET_INIT_H

// The wallet's side of the node's start-up: its option table with help texts and defaults, the
// interaction of -disablewallet, -blocksonly and -walletimplicitsegwit, and the construction of
// the wallet loader. `g_wallet_init_interface` is the one instance, made at static
// initialisation. ParameterInteraction writes `g_wallet_implicit_segwit` (script/signingprovider.h)
// once, before any wallet exists; it is only read afterwards.

#include <init/wallet_init_interface.h>

namespace wallet {

class WalletInit : public WalletInitInterface
{
public:
    bool HasWalletSupport() const override { return true; }
    void AddWalletOptions(ArgsManager& args) const override;
    [[nodiscard]] bool ParameterInteraction() const override;
    void Construct(node::NodeContext& node) const override;
    void RegisterChainRpcCommands(CRPCCommandTable& table) const override;
};

} // namespace wallet

#endif // HALMIRET_WALLET_INIT_H

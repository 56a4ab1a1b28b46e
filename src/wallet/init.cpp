/*
 * Ties the wallet into node startup through one constant object that the rest of the program
 * reaches as a WalletInitInterface. AddWalletOptions declares the options and their help,
 * ParameterInteraction settles how they affect each other, and Construct creates the wallet loader
 * and hands it to the node. ParameterInteraction may change the default of -walletbroadcast and
 * sets a global, so it has to run before any wallet reads either. Both it and Construct check
 * -disablewallet for themselves; no flag is passed between them.
 */
#include <wallet/init.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/init.h>
#include <interfaces/wallet.h>
#include <node/context.h>
#include <script/outputtype.h>
#include <script/signingprovider.h>
#include <util/amount.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/moneystr.h>
#include <util/tinyformat.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/sweep.h>
#include <wallet/wallet.h>

#include <memory>

namespace wallet {
namespace {
// The readers of these options (wallet creation, transaction building) apply the same values.
constexpr bool DEFAULT_WALLETBROADCAST{true};
// In this code these defaults only fill in help texts and set nothing, so changing one here alone
// alters what the help claims and not what the wallet does.
constexpr bool DEFAULT_WALLET_REJECT_LONG_CHAINS{true};
constexpr bool DEFAULT_WALLETCROSSCHAIN{false};
} // namespace

// Declares names, help, flags and categories only; no value is read or stored here. Defaults shown
// with %u print booleans as 1 or 0, the way a user would type them.
void WalletInit::AddWalletOptions(ArgsManager& args) const
{
    constexpr unsigned int ANY{ArgsManager::ANY_VALUE};
    // Only -wallet and -walletdir, the two options that say which wallet files are used, carry the
    // per-network flag.
    constexpr unsigned int NET{ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK};
    constexpr unsigned int DEBUG{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY};
    constexpr OptionsCategory CAT{OptionsCategory::WALLET};
    constexpr OptionsCategory DEBUG_CAT{OptionsCategory::WALLET_DEBUGGING_TESTING};

    args.AddArg("-addresstype",
                tinyformat::format("What type of addresses to use (\"mldsa87\", \"mldsa44\", or \"bech32\", default: \"%s\"). "
                                   "\"segwit\" is accepted as an alias for bech32.",
                                   FormatOutputType(DEFAULT_ADDRESS_TYPE)),
                ANY, CAT);
    args.AddArg("-avoidpartialspends",
                tinyformat::format("Group outputs by address, selecting many (possibly all) or none, instead of selecting on "
                                   "a per-output basis. Privacy is improved as addresses are mostly swept with fewer "
                                   "transactions and outputs are aggregated in clean change addresses. It may result in "
                                   "higher fees due to less optimal coin selection caused by this added limitation and "
                                   "possibly a larger-than-necessary number of inputs being used. Always enabled for wallets "
                                   "with \"avoid_reuse\" enabled, otherwise default: %u.",
                                   DEFAULT_AVOIDPARTIALSPENDS),
                ANY, CAT);
    args.AddArg("-changetype",
                "What type of change to use (\"mldsa87\", \"mldsa44\", or \"bech32\"). \"segwit\" is accepted as an alias "
                "for bech32. Change does not follow the payment kind; -changetype=bech32 restores secp change. Default "
                "follows -addresstype.",
                ANY, CAT);
    args.AddArg("-consolidatefeerate=<amt>",
                tinyformat::format("The maximum feerate (in %s/kvB) at which transaction building may use more inputs than "
                                   "strictly necessary so that the wallet's UTXO pool can be reduced (default: %s).",
                                   CURRENCY_UNIT, FormatCoinAmount(DEFAULT_CONSOLIDATE_FEERATE)),
                ANY, CAT);
    args.AddArg("-disablewallet", "Do not load the wallet and disable wallet RPC calls", ANY, CAT);
    // DiscardFeeRate applies the two limits named in this text, and their order matters: the
    // setting is first capped by the longest-target estimate, then raised to the dust relay rate,
    // so the dust rate wins when the two conflict.
    args.AddArg("-discardfee=<amt>",
                tinyformat::format("The fee rate (in %s/kvB) that indicates your tolerance for discarding change by adding it "
                                   "to the fee (default: %s). Note: An output is discarded if it is dust at this rate, but we "
                                   "will always discard up to the dust relay fee and a discard fee above that is limited by "
                                   "the fee estimate for the longest target",
                                   CURRENCY_UNIT, FormatCoinAmount(DEFAULT_DISCARD_FEE)),
                ANY, CAT);
    // With 0, a missing estimate makes MinimumTxFeeRate return a zero rate at once, before any
    // minimum is applied.
    args.AddArg("-fallbackfee=<amt>",
                tinyformat::format("A fee rate (in %s/kvB) that will be used when fee estimation has insufficient data. 0 to "
                                   "entirely disable the fallbackfee feature. (default: %s)",
                                   CURRENCY_UNIT, FormatCoinAmount(DEFAULT_FALLBACK_FEE)),
                ANY, CAT);
    args.AddArg("-keypool=<n>",
                tinyformat::format("Set key pool size to <n> (default: %u). Warning: Smaller sizes may increase the risk of "
                                   "losing funds when restoring from an old backup, if none of the addresses in the original "
                                   "keypool have been used.",
                                   DEFAULT_KEYPOOL_SIZE),
                ANY, CAT);
    args.AddArg("-maxapsfee=<n>",
                tinyformat::format("Spend up to this amount in additional (absolute) fees (in %s) if it allows the use of "
                                   "partial spend avoidance (default: %s)",
                                   CURRENCY_UNIT, FormatCoinAmount(DEFAULT_MAX_AVOIDPARTIALSPEND_FEE)),
                ANY, CAT);
    // Listed under the general debugging category although it limits wallet transactions, so it
    // does not appear among the wallet options in the help.
    args.AddArg("-maxtxfee=<amt>",
                tinyformat::format("Maximum total fees (in %s) to use in a single wallet transaction; setting this too low "
                                   "may abort large transactions (default: %s)",
                                   CURRENCY_UNIT, FormatCoinAmount(DEFAULT_TRANSACTION_MAXFEE)),
                ANY, OptionsCategory::DEBUGGING_TESTING);
    // In RequiredFeeRate this acts as a floor: the larger of it and the node's minimum relay rate
    // counts, so the default of 0 leaves the relay rate alone in charge.
    args.AddArg("-mintxfee=<amt>",
                tinyformat::format("Fee rates (in %s/kvB) smaller than this are considered zero fee for transaction "
                                   "creation (default: %s)",
                                   CURRENCY_UNIT, FormatCoinAmount(0)),
                ANY, CAT);
    // The default of 0 means "not set": MinimumTxFeeRate then goes on to the node's estimate. A
    // nonzero rate is passed over too when the coin control names its own rate or a confirmation
    // target.
    args.AddArg("-paytxfee=<amt>",
                tinyformat::format("Fee rate (in %s/kvB) to add to transactions you send (default: %s)", CURRENCY_UNIT,
                                   FormatCoinAmount(0)),
                ANY, CAT);
    args.AddArg("-signer=<cmd>", "External signing tool, see doc/external-signer.md", ANY, CAT);
    args.AddArg("-spendzeroconfchange",
                tinyformat::format("Spend unconfirmed change when sending transactions (default: %u)",
                                   DEFAULT_SPEND_ZEROCONF_CHANGE),
                ANY, CAT);
    // Used as the target only when the coin control brings none of its own.
    args.AddArg("-txconfirmtarget=<n>",
                tinyformat::format("If paytxfee is not set, include enough fee so transactions begin confirmation on average "
                                   "within n blocks (default: %u)",
                                   DEFAULT_TX_CONFIRM_TARGET),
                ANY, CAT);
    args.AddArg("-wallet=<path>",
                "Specify wallet path to load at startup. Can be used multiple times to load multiple wallets. Path is to a "
                "directory containing wallet data and log files. If the path is not absolute, it is interpreted relative to "
                "<walletdir>. This only loads existing wallets and does not create new ones. For backwards compatibility "
                "this also accepts names of existing top-level data files in <walletdir>.",
                NET, CAT);
    // The default shown is the plain one; with -blocksonly, ParameterInteraction turns it to 0
    // unless that attempt is refused.
    args.AddArg("-walletbroadcast",
                tinyformat::format("Make the wallet broadcast transactions (default: %u)", DEFAULT_WALLETBROADCAST), ANY, CAT);
    args.AddArg("-walletdir=<dir>",
                "Specify directory to hold wallets (default: <datadir>/wallets if it exists, otherwise <datadir>)", NET, CAT);
    // The literal 0 has to match the false that ParameterInteraction passes when it reads this
    // option.
    args.AddArg("-walletimplicitsegwit",
                tinyformat::format("Support segwit when restoring wallet backups and importing keys (default: %u)", 0), ANY,
                CAT);
    // Passed as a plain string and not through tinyformat::format, because %s, %w, %b and %h must
    // reach the reader as written; a formatter would take them for its own placeholders.
    args.AddArg("-walletnotify=<cmd>",
                "Execute command when a wallet transaction changes. %s in cmd is replaced by TxID, %w is replaced by wallet "
                "name, %b is replaced by the hash of the block including the transaction (set to 'unconfirmed' if the "
                "transaction is not included) and %h is replaced by the block height (-1 if not included). %w is not "
                "currently implemented on windows. On systems where %w is supported, it should NOT be quoted because this "
                "would break shell escaping used to invoke the command.",
                ANY, CAT);
    // This setting also steers the fee: when the coin control leaves both the estimate mode and
    // replaceability open, a wallet that signals replacement asks for economical estimates, and
    // one that does not asks for conservative ones.
    args.AddArg("-walletrbf",
                tinyformat::format("Send transactions with full-RBF opt-in enabled (RPC only, default: %u)", DEFAULT_WALLET_RBF),
                ANY, CAT);
    // Hidden options are registered by name alone, with no help text, flags or category.
    args.AddHiddenOptions({"-dblogsize", "-flushwallet", "-privdb", "-swapbdbendian"});
    // Test only, on regtest: the process stops as a crash would after this many blocks scanned and
    // import requests stored (TestCrashPoint).
    args.AddHiddenOptions({"-testscancrashafter"});
    args.AddArg("-unsafesqlitesync",
                "Set SQLite synchronous=OFF to disable waiting for the database to sync to disk. This is unsafe and can cause "
                "data loss and corruption. This option is only used by tests to improve their performance (default: false)",
                DEBUG, DEBUG_CAT);
    args.AddArg("-walletrejectlongchains",
                tinyformat::format("Wallet will not create transactions that violate mempool chain limits (default: %u)",
                                   DEFAULT_WALLET_REJECT_LONG_CHAINS),
                DEBUG, DEBUG_CAT);
    args.AddArg("-walletcrosschain",
                tinyformat::format("Allow reusing wallet files across chains (default: %u)", DEFAULT_WALLETCROSSCHAIN), DEBUG,
                DEBUG_CAT);
}

// Returns true on both paths, so no combination of these options makes it report failure.
bool WalletInit::ParameterInteraction() const
{
    if (g_args.GetBoolValue("-disablewallet", false)) {
        // The values are only logged, one line for each: -wallet=a -wallet=b gives two lines. They
        // stay in the arguments, and it is Construct's own check that keeps wallets from loading.
        for (const std::string& value : g_args.GetArgValues("-wallet")) {
            LogInfo("%s: parameter interaction: -disablewallet -> ignoring -wallet=%s\n", "ParameterInteraction", value);
        }
        // Leaves before the settings below, so with wallets disabled the -walletbroadcast default
        // and g_wallet_implicit_segwit stay as they were.
        return true;
    }
    // The order of the two conditions matters: the second one changes the arguments, and
    // short-circuiting keeps it from running without -blocksonly. The message appears only when
    // the new default was accepted.
    if (g_args.GetBoolValue("-blocksonly", false) && g_args.SetDefaultBool("-walletbroadcast", false)) {
        LogInfo("%s: parameter interaction: -blocksonly=1 -> setting -walletbroadcast=0\n", "ParameterInteraction");
    }
    // Copied into a global, so code that reads it sees the configured value only after this line
    // has run.
    g_wallet_implicit_segwit = g_args.GetBoolValue("-walletimplicitsegwit", false);
    return true;
}

// Leaves the node untouched when wallets are disabled or no loader is made, so node.wallet_loader
// has to be checked before use unless it is known to be set.
void WalletInit::Construct(node::NodeContext& node) const
{
    ArgsManager& args = *Assert(node.args);
    // Comes before node.init and node.chain are asserted, so a node with wallets disabled needs
    // neither of them.
    if (args.GetBoolValue("-disablewallet", false)) {
        LogInfo("Wallet disabled!\n");
        return;
    }
    std::unique_ptr<interfaces::WalletLoader> loader = Assert(node.init)->makeWalletLoader(*Assert(node.chain));
    // An init implementation may supply no loader; the node then goes on without one, and nothing
    // is logged.
    if (!loader) return;
    // The raw pointer has to be taken before the move, which leaves loader null. It owns nothing:
    // the loader lives in node.chain_clients, and the pointer dangles once that entry is
    // destroyed.
    node.wallet_loader = loader.get();
    node.chain_clients.emplace_back(std::move(loader));
}

// Does not look at -disablewallet or at the loader, so the sweep command is registered whether or
// not Construct set one up.
void WalletInit::RegisterChainRpcCommands(CRPCCommandTable& table) const { RegisterSweepRpcCommand(table); }

} // namespace wallet

namespace {
// Being const, it can only be used through const methods, which is why anything that has to be
// remembered goes into the arguments, a global or the node.
const wallet::WalletInit g_wallet_init;
} // namespace
// The object above is private to this translation unit, but this reference has external linkage,
// as its const belongs to the type referred to. It has to follow the object's definition, which it
// binds to.
const WalletInitInterface& g_wallet_init_interface = g_wallet_init;

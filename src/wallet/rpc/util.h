#ifndef HALMIRET_WALLET_RPC_UTIL_H
#define HALMIRET_WALLET_RPC_UTIL_H

// What every wallet command shares: finding the wallet a call addresses, reaching the wallet
// context, the caller's wallet restriction applied to wallet names, turning a failed wallet
// open into an RPC error, the legacy-key-manager and unlock checks, the readers of the label,
// avoid_reuse and include_watchonly arguments, and two additions to results
// ("lastprocessedblock", "parent_descs").
//
// A call addresses a wallet through its HTTP path ("/wallet/" followed by the percent-encoded
// name); a caller bound by its login to one wallet (or to none, "-") never reaches another.
// Path names only select among loaded wallets, compared byte for byte: they never reach the
// file system.
//
// Failure: every function reports a user error by throwing the JSON-RPC error object
// (MakeRpcErrorObject); a JSON value of the wrong kind throws its own type error. None catches.
// Nothing here keeps state apart from constant texts.
//
// Thread safety: called from any RPC worker and the console thread at once. Selection takes only
// the context's wallet-list lock, inside each look-up; the handle it returns keeps the wallet
// alive for the call. AppendLastProcessedBlock needs the caller to hold the wallet lock.

#include <json/univalue.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/script.h>
#include <util/amount.h>
#include <util/translation.h>
#include <wallet/wallet.h>

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wallet {

class CWallet;
class LegacyScriptPubKeyMan;
struct WalletContext;
enum class DatabaseStatus : uint32_t;

//! The path prefix of a call addressed to one wallet.
inline constexpr char WALLET_ENDPOINT_BASE[]{"/wallet/"};
//! The time phrase of the wallet commands' help texts.
inline constexpr char UNIX_EPOCH_TIME[]{"UNIX epoch time"};
//! Included in the description of every command that needs an unlocked wallet.
extern const std::string HELP_REQUIRING_PASSPHRASE;
//! The input weight option of send and walletcreatefundedpsbt.
extern const std::string HELP_INPUT_WEIGHT;

/** The context the registration wrapper put into the request; -32603 "Wallet context not
 *  found" for an empty holder, one of another type, or a null pointer. */
WalletContext& EnsureWalletContext(const std::any& context);

/** True, with the percent-decoded rest of the URI after "/wallet/" (all of it, no query split,
 *  possibly empty) in `wallet_name`; false, leaving it alone, for any other URI. */
bool WalletNameFromRequestPath(const JSONRPCRequest& request, std::string& wallet_name);

/**
 * The loaded wallet the call addresses, never null: the caller's restriction first, then the
 * path's wallet, then the only loaded one. -18 for a wallet not loaded or not allowed, or when
 * none is loaded; -19 when several are and the call names none; -32603 without a context. Only
 * for executing requests (a non-fatal check otherwise).
 */
std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request);

/** The wallet a command names both by path and by argument: -8 when both are given and differ,
 *  or when neither is given. The restriction is its callers' to apply. */
std::string ResolveTargetWalletName(const JSONRPCRequest& request, const std::optional<std::string>& wallet_name);

/**
 * Whether the caller's login forbids acting on the wallet `name`: bound to another wallet, or
 * bound to none ("-", whatever the name, "-" included). Unrestricted callers may act on any.
 */
bool WalletNameRestricted(const JSONRPCRequest& request, const std::string& name);

/** Whether the caller may see the wallet `name` in a listing: unrestricted callers see every
 *  wallet, a bound caller only its own, a caller bound to none ("-") nothing. */
bool WalletNameVisible(const JSONRPCRequest& request, const std::string& name);

/**
 * Returns when `wallet` is set; otherwise throws the untranslated `error` with the code of
 * `status`: -18 for a wrong format or a missing wallet, -35 already loaded, -36 already exists,
 * -8 an invalid backup file, -4 for everything else.
 */
void ThrowWalletOpenError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error);

/** The wallet's legacy key manager, made first when there is none and `also_create`; -4 "Only
 *  legacy wallets are supported by this command" when there is still none. */
LegacyScriptPubKeyMan& EnsureLegacyKeyManagerForRpc(CWallet& wallet, bool also_create = false);
const LegacyScriptPubKeyMan& EnsureConstLegacyKeyManagerForRpc(const CWallet& wallet);

/** EnsureLegacyKeyManagerForRpc(wallet, also_create=true) for the length of a command. A blank
 *  legacy wallet has no manager until its first key: one made here that the command leaves
 *  empty (refused, or its writes not taken) goes again at the end, as the file holds none. A
 *  caller that keeps the manager's reference holds the wallet lock for the object's whole life. */
class LegacyKeyManagerForCommand
{
public:
    explicit LegacyKeyManagerForCommand(CWallet& wallet);
    ~LegacyKeyManagerForCommand();
    LegacyKeyManagerForCommand(const LegacyKeyManagerForCommand&) = delete;
    LegacyKeyManagerForCommand& operator=(const LegacyKeyManagerForCommand&) = delete;
    LegacyScriptPubKeyMan& Get() const { return m_spkm; }

private:
    CWallet& m_wallet;
    bool m_made;
    LegacyScriptPubKeyMan& m_spkm;
};

/** -13 while the wallet is encrypted and its key is not in memory. */
void EnsureWalletIsUnlockedForRpc(const CWallet& wallet);

/** Runs `fn`, the writes of one import, through CWallet::RunImportInTxn: -4 `refusal` when it
 *  refused, -4 "Error: Unable to write the database file <file>: <reason>" when the file did
 *  not take it. */
void ImportOrFail(CWallet& wallet, std::string_view what, const std::function<bool()>& fn, const std::string& refusal)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** Null gives the empty label; a string is the label except "*" (-11 "Invalid label name");
 *  any other kind is a type error. */
std::string LabelFromRpcValue(const UniValue& value);

/** Null gives whether the wallet avoids reuse; a boolean is the answer, except true on a wallet
 *  without the flag (-4); any other kind is a type error. */
bool AvoidReuseArgument(const CWallet& wallet, const UniValue& value);

/** Null gives whether the wallet has private keys disabled; a boolean is the answer; any other
 *  kind is a type error. */
bool IncludeWatchOnlyArgument(const UniValue& value, const CWallet& wallet);

/** Sets "lastprocessedblock" {"hash", "height"} of the wallet's last processed block in
 *  `result`. */
void AppendLastProcessedBlock(UniValue& result, const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** The descriptors (public text with checksum) of the wallet's descriptor managers that produce
 *  `script`, in the wallet's order, as an array; empty when none does. */
UniValue ParentDescriptors(const CWallet& wallet, const CScript& script);
/** Sets "parent_descs" in `entry` to ParentDescriptors. */
void AppendParentDescriptors(const CWallet& wallet, const CScript& script, UniValue& entry);

/** The documentation of "lastprocessedblock", one object for every command that reports it. */
const RPCResult& LastProcessedBlockResultDoc();

/** The documentation of the per-request results of the two batch import commands. */
const RPCResult& ImportResultsDoc();

/** The two example address texts of the wallet commands' help. */
const std::vector<std::string>& HelpExampleAddresses();

} // namespace wallet

#endif // HALMIRET_WALLET_RPC_UTIL_H

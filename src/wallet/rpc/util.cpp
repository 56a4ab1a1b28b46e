/*
 * Turns what a request carries (URI, login restriction, context holder, JSON arguments) into the
 * wallet and the values a command works on, and throws a JSON-RPC error where it cannot.
 * GetWalletForJSONRPCRequest unpacks the context, reads restriction and path, and ends in a
 * look-up among the loaded wallets. Commands that also take the wallet's name as an argument go
 * through ResolveTargetWalletName instead and apply WalletNameRestricted themselves. Other
 * functions start from a wallet already found: they guard its state, read arguments against its
 * flags or add fields to a result.
 */
#include <wallet/rpc/util.h>

#include <common/url.h>
#include <rpc/protocol.h>
#include <util/check.h>
#include <util/sync.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb_records.h>

#include <string_view>

namespace wallet {

const std::string HELP_REQUIRING_PASSPHRASE{
    "\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n"};
const std::string HELP_INPUT_WEIGHT{
    "The maximum weight for this input, including the weight of the outpoint and sequence number. Note that "
    "signature sizes are not guaranteed to be consistent, so the maximum DER signatures size of 73 bytes should be "
    "used when considering ECDSA signatures.Remember to convert serialized sizes to weight units when necessary."};

namespace {

constexpr const char* NOT_LOADED_TEXT{"Requested wallet does not exist or is not loaded"};
constexpr const char* NONE_LOADED_TEXT{
    "No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. (Note: A default "
    "wallet is no longer automatically created)"};
constexpr const char* SEVERAL_LOADED_TEXT{
    "Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through the "
    "/wallet/<walletname> URI path."};

// Callers rely on this not returning: GetWalletForJSONRPCRequest has no return after its last
// Refuse, and the REFUSED case in ImportOrFail would otherwise run on into NOT_WRITTEN.
[[noreturn]] void Refuse(RpcErrorCode code, const std::string& message) { throw MakeRpcErrorObject(code, message); }

/** The loaded wallet of that name, or the error a named look-up gives. */
std::shared_ptr<CWallet> LookUp(WalletContext& context, const std::string& name, const char* missing_text)
{
    std::shared_ptr<CWallet> wallet = FindLoadedWallet(context, name);
    if (!wallet) Refuse(RPC_WALLET_NOT_FOUND, missing_text);
    return wallet;
}

} // namespace

WalletContext& EnsureWalletContext(const std::any& context)
{
    // The pointer form of any_cast gives null for an empty holder or another type instead of
    // throwing std::bad_any_cast. The second test below is for a holder of the right type that
    // stores a null pointer.
    WalletContext* const* pointer = std::any_cast<WalletContext*>(&context);
    if (!pointer || !*pointer) Refuse(RPC_INTERNAL_ERROR, "Wallet context not found");
    return **pointer;
}

bool WalletNameFromRequestPath(const JSONRPCRequest& request, std::string& wallet_name)
{
    const std::string_view uri{request.uri};
    // The closing slash belongs to the prefix: "/wallet/my%20wallet" gives "my wallet" and
    // "/wallet/" gives the empty name, but "/wallet" does not match.
    if (!uri.starts_with(WALLET_ENDPOINT_BASE)) return false;
    wallet_name = DecodeUrlComponent(uri.substr(std::string_view{WALLET_ENDPOINT_BASE}.size()));
    return true;
}

std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request)
{
    CHECK_NONFATAL(request.mode == JSONRPCRequest::EXECUTE);
    WalletContext& context = EnsureWalletContext(request.context);

    std::string restriction;
    const bool restricted = request.GetWalletRestriction(restriction);
    std::string path_name;
    const bool by_path = WalletNameFromRequestPath(request, path_name);

    if (restricted) {
        // A bound caller reaches its own wallet and nothing else, whatever the path says.
        if (restriction == "-" || (by_path && path_name != restriction)) {
            // A caller bound to "a" that asks for "/wallet/b" gets the same text as for a wallet
            // that is not loaded, so the answer does not tell whether "b" is there.
            Refuse(RPC_WALLET_NOT_FOUND, by_path ? NOT_LOADED_TEXT : NONE_LOADED_TEXT);
        }
        // Without a path, a bound caller whose wallet is not loaded is told that none is, even
        // when other wallets are loaded.
        return LookUp(context, restriction, by_path ? NOT_LOADED_TEXT : NONE_LOADED_TEXT);
    }
    if (by_path) return LookUp(context, path_name, NOT_LOADED_TEXT);

    size_t count = 0;
    // One look-up yields both the wallet and the count, so the error fits the list it was drawn
    // from: a count of 0 gives NONE_LOADED_TEXT, a count of 2 gives SEVERAL_LOADED_TEXT.
    std::shared_ptr<CWallet> sole = SoleLoadedWallet(context, count);
    if (sole) return sole;
    if (count == 0) Refuse(RPC_WALLET_NOT_FOUND, NONE_LOADED_TEXT);
    Refuse(RPC_WALLET_NOT_SPECIFIED, SEVERAL_LOADED_TEXT);
}

std::string ResolveTargetWalletName(const JSONRPCRequest& request, const std::optional<std::string>& wallet_name)
{
    std::string path_name;
    if (WalletNameFromRequestPath(request, path_name)) {
        // An argument of "" still counts as given: it agrees with the path "/wallet/" and
        // conflicts with "/wallet/a".
        if (wallet_name && *wallet_name != path_name) {
            Refuse(RPC_INVALID_PARAMETER, "The RPC endpoint wallet and the wallet name parameter specify different wallets");
        }
        return path_name;
    }
    if (!wallet_name) {
        Refuse(RPC_INVALID_PARAMETER, "Either the RPC endpoint wallet or the wallet name parameter must be provided");
    }
    return *wallet_name;
}

bool WalletNameRestricted(const JSONRPCRequest& request, const std::string& name)
{
    std::string restriction;
    if (!request.GetWalletRestriction(restriction)) return false;
    // "-" binds the caller to no wallet: it is not the name of a wallet the caller may use.
    return restriction == "-" || restriction != name;
}

bool WalletNameVisible(const JSONRPCRequest& request, const std::string& name)
{
    return !WalletNameRestricted(request, name);
}

void ThrowWalletOpenError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus status, const bilingual_str& error)
{
    if (wallet) return;
    RpcErrorCode code = RPC_WALLET_ERROR;
    switch (status) {
    case DatabaseStatus::BAD_FORMAT:
    case DatabaseStatus::NOT_FOUND:
        code = RPC_WALLET_NOT_FOUND;
        break;
    case DatabaseStatus::ALREADY_LOADED:
        code = RPC_WALLET_ALREADY_LOADED;
        break;
    case DatabaseStatus::ALREADY_EXISTS:
        code = RPC_WALLET_ALREADY_EXISTS;
        break;
    case DatabaseStatus::INVALID_BACKUP_FILE:
        code = RPC_INVALID_PARAMETER;
        break;
    // Statuses without a case keep RPC_WALLET_ERROR, and so does one newly added to DatabaseStatus
    // until it gets a case here.
    default:
        break;
    }
    Refuse(code, error.original);
}

LegacyScriptPubKeyMan& EnsureLegacyKeyManagerForRpc(CWallet& wallet, bool also_create)
{
    // The lock ends with this function while the returned reference lives on, so a caller that
    // goes on using the manager needs a hold of its own.
    LOCK(wallet.m_wallet_mutex);
    LegacyScriptPubKeyMan* spkm = wallet.LegacyKeyManager();
    if (!spkm && also_create) spkm = wallet.EnsureLegacyKeyManager();
    if (!spkm) Refuse(RPC_WALLET_ERROR, "Only legacy wallets are supported by this command");
    return *spkm;
}

// m_made must be settled before m_spkm creates the manager, or it would read false every time.
// Members are initialised in the order the class declares them, so m_made has to stay declared
// ahead of m_spkm. If creating the manager throws, the destructor does not run.
LegacyKeyManagerForCommand::LegacyKeyManagerForCommand(CWallet& wallet)
    : m_wallet{wallet}, m_made{WITH_LOCK(wallet.m_wallet_mutex, return wallet.LegacyKeyManager() == nullptr)},
      m_spkm{EnsureLegacyKeyManagerForRpc(wallet, /*also_create=*/true)}
{}

LegacyKeyManagerForCommand::~LegacyKeyManagerForCommand()
{
    // A manager that existed before the command stays, even if it is empty.
    if (!m_made) return;
    LOCK(m_wallet.m_wallet_mutex);
    m_wallet.DropEmptyLegacyKeyManager();
}

const LegacyScriptPubKeyMan& EnsureConstLegacyKeyManagerForRpc(const CWallet& wallet)
{
    LOCK(wallet.m_wallet_mutex);
    const LegacyScriptPubKeyMan* spkm = wallet.LegacyKeyManager();
    if (!spkm) Refuse(RPC_WALLET_ERROR, "Only legacy wallets are supported by this command");
    return *spkm;
}

void EnsureWalletIsUnlockedForRpc(const CWallet& wallet)
{
    if (wallet.IsWalletLocked()) {
        Refuse(RPC_WALLET_UNLOCK_NEEDED, "Error: Please enter the wallet passphrase with walletpassphrase first.");
    }
}

void ImportOrFail(CWallet& wallet, std::string_view what, const std::function<bool()>& fn, const std::string& refusal)
{
    switch (wallet.RunImportInTxn(what, fn)) {
    case CWallet::ImportTxnOutcome::COMMITTED: return;
    case CWallet::ImportTxnOutcome::REFUSED: Refuse(RPC_WALLET_ERROR, refusal);
    case CWallet::ImportTxnOutcome::NOT_WRITTEN:
        Refuse(RPC_WALLET_ERROR, "Error: " + wallet.GetDatabase().WriteFailureText());
    }
}

std::string LabelFromRpcValue(const UniValue& value)
{
    if (value.IsNull()) return {};
    const std::string& label = value.AsString();
    // Just the exact text "*" is refused; "a*" passes as a label.
    if (label == "*") Refuse(RPC_WALLET_INVALID_LABEL_NAME, "Invalid label name");
    return label;
}

bool AvoidReuseArgument(const CWallet& wallet, const UniValue& value)
{
    const bool avoid_reuse = wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE);
    if (value.IsNull()) return avoid_reuse;
    // The kind is checked before the flag, so a number or a string is a type error whatever the
    // wallet's flags. False passes on a wallet that has the flag too.
    const bool asked = value.AsBool();
    if (asked && !avoid_reuse) Refuse(RPC_WALLET_ERROR, "wallet does not have the \"avoid reuse\" feature enabled");
    return asked;
}

bool IncludeWatchOnlyArgument(const UniValue& value, const CWallet& wallet)
{
    if (!value.IsNull()) return value.AsBool();
    return wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
}

void AppendLastProcessedBlock(UniValue& result, const CWallet& wallet)
{
    UniValue block{UniValue::VOBJ};
    block.AppendField("hash", wallet.GetLastBlockHash().GetHex());
    block.AppendField("height", wallet.GetLastBlockHeight());
    result.AppendField("lastprocessedblock", std::move(block));
}

UniValue ParentDescriptors(const CWallet& wallet, const CScript& script)
{
    // The RPC callers hold the lock already; the take is re-entrant.
    LOCK(wallet.m_wallet_mutex);
    UniValue parents{UniValue::VARR};
    for (std::string& text : wallet.DescriptorTextsForScript(script)) parents.Append(std::move(text));
    return parents;
}

void AppendParentDescriptors(const CWallet& wallet, const CScript& script, UniValue& entry)
{
    entry.AppendField("parent_descs", ParentDescriptors(wallet, script));
}

const RPCResult& LastProcessedBlockResultDoc()
{
    // A function-local static is built once, on first use, even when several threads arrive
    // together, and lasts until the program exits; that is why a reference can be handed out.
    // ImportResultsDoc and HelpExampleAddresses work the same way.
    static const RPCResult doc{RPCResult::Type::OBJ, "lastprocessedblock", "hash and height of the block this information was generated on",
                               {
                                   {RPCResult::Type::STR_HEX, "hash", "hash of the block this information was generated on"},
                                   {RPCResult::Type::NUM, "height", "height of the block this information was generated on"},
                               }};
    return doc;
}

const RPCResult& ImportResultsDoc()
{
    static const RPCResult doc{RPCResult::Type::ARR, "", "Response is an array with the same size as the input that has the execution result",
                               {
                                   {RPCResult::Type::OBJ, "", "",
                                    {
                                        {RPCResult::Type::BOOL, "success", ""},
                                        {RPCResult::Type::ARR, "warnings", /*optional=*/true, "", {{RPCResult::Type::STR, "", ""}}},
                                        {RPCResult::Type::OBJ, "error", /*optional=*/true, "",
                                         {{RPCResult::Type::ELLIPSIS, "", "JSONRPC error"}}},
                                    }},
                               }};
    return doc;
}

const std::vector<std::string>& HelpExampleAddresses()
{
    static const std::vector<std::string> addresses{"ghlm1qw508d6qejxtdg4y5r3zarvary0c5xw7k926czm",
                                                    "ghlm1qr583w2swedy2acd7rung055k8t3n7udphphtdx"};
    return addresses;
}

} // namespace wallet

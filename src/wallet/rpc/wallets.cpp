/*
 * Defines the RPC commands that list, load, unload, create, describe and reflag wallets. Each
 * command function returns an RPCHelpMan that couples the help and the result layout with the
 * lambda that does the work. getwalletinfo and setwalletflag find their wallet through
 * GetWalletForJSONRPCRequest, while loading, unloading and creating settle on a name, test it
 * against the caller's restriction and pass it on with the wallet context. Loading and creating
 * share one shape: database options from the node's arguments, a call that fills in status, error
 * and warnings, then either a thrown error or an answer with name and warnings.
 */
#include <wallet/rpc/wallets.h>

#include <core_io.h>
#include <json/univalue.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/secure.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/db_open.h>
#include <wallet/load.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/scan.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb_records.h>
#include <wallet/walletutil.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

// One mask with two uses: ChangeableFlagNames lists its flags in the help, and setwalletflag
// refuses other flags as immutable. A flag added here becomes changeable at once; if switching it
// on calls for a caution, it also needs an entry in WALLET_FLAG_WARNINGS.
const uint64_t CHANGEABLE_WALLET_FLAGS{WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_EXTERNAL_SIGNER};

// Keyed by the flag's bit, not by its name. setwalletflag uses an entry when the flag is switched
// on; a flag without one would change with no "warnings" field in the answer.
const std::map<uint64_t, std::string> WALLET_FLAG_WARNINGS{
    {WALLET_FLAG_AVOID_REUSE,
     "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is "
     "done, some destinations may be considered unused, even if the opposite is the case."},
    {WALLET_FLAG_EXTERNAL_SIGNER,
     "Wallet must be unloaded and loaded for change to take effect. The ability to toggle this flag may be removed "
     "in a future update."},
};

namespace {

// Shared by loadwallet, unloadwallet and createwallet. They pass the argument on through
// MaybeArg<bool>, not Arg<bool>, because null has a meaning of its own here and must not collapse
// into false.
constexpr const char* LOAD_ON_STARTUP_TEXT{
    "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, false to "
    "remove, null to leave unchanged."};

// Because this never returns, the code after a Refuse may count on the refused condition being
// false. setwalletflag, for one, dereferences its map iterator right after refusing the end of the
// map.
[[noreturn]] void Refuse(RpcErrorCode code, const std::string& message) { throw MakeRpcErrorObject(code, message); }

/** The node's options for opening a wallet database. */
DatabaseOptions OptionsFromArgs(const WalletContext& context)
{
    DatabaseOptions options;
    // A context without args is reported as an internal error instead of being dereferenced. Every
    // call builds fresh options, so the must_exist set by loadwallet and the must_create set by
    // createwallet never meet in one object.
    ReadDatabaseOptionsFromArgs(*CHECK_NONFATAL(context.args), options);
    return options;
}

/** {"name": name} plus "warnings" when there are any. */
UniValue NameAndWarnings(const std::string& name, const std::vector<bilingual_str>& warnings)
{
    UniValue result{UniValue::VOBJ};
    result.AppendField("name", name);
    AppendWarningsField(warnings, result);
    return result;
}

// Runs whenever setwalletflag() puts its help together, so the list of names follows
// WALLET_FLAG_MAP and the mask and needs no upkeep by hand.
std::string ChangeableFlagNames()
{
    std::string names;
    for (const auto& [name, flag] : WALLET_FLAG_MAP) {
        if (!(flag & CHANGEABLE_WALLET_FLAGS)) continue;
        // The separator goes in front of every name but the first: "a" and "b" give "a, b", a
        // single name stands alone, and no match gives an empty text.
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

} // namespace

RPCHelpMan listwallets()
{
    return RPCHelpMan{
        "listwallets",
        "Returns a list of currently loaded wallets.\nFor full information on the wallet, use \"getwalletinfo\"\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "", {{RPCResult::Type::STR, "walletname", "the wallet name"}}},
        RPCHelpExamples{FormatCliHelpExample("listwallets", "") + FormatRpcHelpExample("listwallets", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context = EnsureWalletContext(request.context);
            // Having nothing to show is not an error here: with no wallet loaded, or for a caller
            // bound to a wallet that is not loaded, the answer is an empty array.
            UniValue result{UniValue::VARR};
            for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(context)) {
                // The lock lasts for one round of the loop, so this command holds one wallet's
                // lock at a time and cannot take two in an order that clashes with another thread.
                LOCK(wallet->m_wallet_mutex);
                // A caller bound to one wallet learns of no other.
                if (WalletNameVisible(request, wallet->m_name)) result.Append(wallet->m_name);
            }
            return result;
        }};
}

RPCHelpMan listwalletdir()
{
    return RPCHelpMan{
        "listwalletdir",
        "Returns a list of wallets in the wallet directory.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::ARR, "wallets", "",
                    {{RPCResult::Type::OBJ, "", "", {{RPCResult::Type::STR, "name", "The wallet name"}}}}}}},
        RPCHelpExamples{FormatCliHelpExample("listwalletdir", "") + FormatRpcHelpExample("listwalletdir", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            UniValue wallets{UniValue::VARR};
            // Reads the wallet directory, not the list of loaded wallets, so the command needs no
            // wallet context and does not say which entries are loaded. The format found with each
            // path is not reported.
            for (const auto& [path, format] : ListDatabases(WalletDirectory())) {
                const std::string name = fs::PathToString(path);
                // The restriction is compared with the path text as listed, byte for byte: a
                // caller bound to "a" sees the entry "a" but not "dir/a".
                if (!WalletNameVisible(request, name)) continue;
                UniValue entry{UniValue::VOBJ};
                entry.AppendField("name", name);
                wallets.Append(std::move(entry));
            }
            UniValue result{UniValue::VOBJ};
            result.AppendField("wallets", std::move(wallets));
            return result;
        }};
}

RPCHelpMan loadwallet()
{
    return RPCHelpMan{
        "loadwallet",
        "\nLoads a wallet from a wallet file or directory.\nNote that all wallet command-line options used when "
        "starting halmiretd will be\napplied to the new wallet.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The path to the directory of the wallet to be loaded, either absolute or relative to the \"wallets\" "
             "directory. The \"wallets\" directory is set by the -walletdir option and defaults to the \"wallets\" "
             "folder within the data directory."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::OMITTABLE, LOAD_ON_STARTUP_TEXT},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "name", "The wallet name if loaded successfully."},
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to loading the wallet.",
                       {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCHelpExamples{"\nLoad wallet from the wallet dir:\n" + FormatCliHelpExample("loadwallet", "\"walletname\"") +
                        FormatRpcHelpExample("loadwallet", "\"walletname\"") +
                        "\nLoad wallet using absolute path (Unix):\n" +
                        FormatCliHelpExample("loadwallet", "\"/path/to/walletname/\"") +
                        FormatRpcHelpExample("loadwallet", "\"/path/to/walletname/\"") +
                        "\nLoad wallet using absolute path (Windows):\n" +
                        FormatCliHelpExample("loadwallet", "\"DriveLetter:\\path\\to\\walletname\\\"") +
                        FormatRpcHelpExample("loadwallet", "\"DriveLetter:\\path\\to\\walletname\\\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context = EnsureWalletContext(request.context);
            const std::string name = self.Arg<std::string>("filename");
            // Tested before the options are read or a database is opened. The text is compared as
            // given, so a caller bound to "a" is refused "./a" or an absolute path even where that
            // leads to the same wallet.
            if (WalletNameRestricted(request, name)) Refuse(RPC_WALLET_NOT_FOUND, "Wallet usage is restricted.");
            DatabaseOptions options = OptionsFromArgs(context);
            // Asks for a database that is already there; createwallet sets the opposite,
            // must_create.
            options.must_exist = true;
            const std::optional<bool> load_on_start = self.MaybeArg<bool>("load_on_startup");
            // Answers the plain case before a load is tried. Another call may still load the
            // wallet after this test; if the loader then reports ALREADY_LOADED,
            // ThrowWalletOpenError gives the same error code, so a client needs to handle just
            // one.
            if (FindLoadedWallet(context, name)) {
                Refuse(RPC_WALLET_ALREADY_LOADED, AlreadyLoadedError(name).original);
            }
            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet =
                LoadWalletByName(context, name, load_on_start, options, status, error, warnings);
            // Comes back only with a wallet in hand, which the dereference in the return statement
            // depends on.
            ThrowWalletOpenError(wallet, status, error);
            return NameAndWarnings(wallet->m_name, warnings);
        }};
}

RPCHelpMan unloadwallet()
{
    return RPCHelpMan{
        "unloadwallet",
        "Unloads the wallet referenced by the request endpoint or the wallet_name argument.\nIf both are specified, "
        "they must be identical.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             "The name of the wallet to unload. If provided both here and in the RPC endpoint, the two must be identical."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::OMITTABLE, LOAD_ON_STARTUP_TEXT},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to unloading the wallet.",
                    {{RPCResult::Type::STR, "", ""}}}}},
        RPCHelpExamples{FormatCliHelpExample("unloadwallet", "wallet_name") + FormatRpcHelpExample("unloadwallet", "wallet_name")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string* const argument = self.MaybeArg<std::string>("wallet_name");
            // An omitted argument is a null pointer and becomes nullopt, while "" stays a name.
            // ResolveTargetWalletName needs the difference: with no wallet in the path, nullopt is
            // refused but "" is looked up.
            const std::string name =
                ResolveTargetWalletName(request, argument ? std::optional<std::string>{*argument} : std::nullopt);
            WalletContext& context = EnsureWalletContext(request.context);
            // A name the caller may not use is treated as a wallet that was not found. Both end in
            // the same error below, so the answer does not reveal whether such a wallet is loaded.
            std::shared_ptr<CWallet> wallet = WalletNameRestricted(request, name) ? nullptr : FindLoadedWallet(context, name);
            if (!wallet) Refuse(RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");

            std::vector<bilingual_str> warnings;
            {
                // Holding the rescan slot keeps a rescan from starting on a wallet on its way out.
                WalletRescanReserver reserver{*wallet};
                // Fails while a rescan holds the slot. The wallet is then still in the list and
                // untouched, so the caller can abort the rescan or wait, and call again.
                if (!reserver.reserve()) {
                    Refuse(RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait.");
                }
                // The look-up above and this removal are separate steps, so two unload calls may
                // both find the wallet. The one that comes second gets false here and an error of
                // its own, not the "not loaded" text.
                if (!RemoveWallet(context, wallet, self.MaybeArg<bool>("load_on_startup"), warnings)) {
                    Refuse(RPC_MISC_ERROR, "Requested wallet already unloaded");
                }
            }
            // Has to follow the block above, because the reserver refers to the wallet and must be
            // gone before the wallet is. Moving the handle in gives up this command's own share of
            // the ownership; a copy kept here would hold the wallet alive during the wait for its
            // release.
            WaitForWalletRelease(std::move(wallet));
            UniValue result{UniValue::VOBJ};
            AppendWarningsField(warnings, result);
            return result;
        }};
}

RPCHelpMan createwallet()
{
    return RPCHelpMan{
        "createwallet",
        "\nCreates and loads a new wallet.\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The name for the new wallet. If this is a path, the wallet will be created at the path location."},
            {"disable_private_keys", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Disable the possibility of private keys (only watchonlys are possible in this mode)."},
            {"blank", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Create a blank wallet. A blank wallet has no keys or HD seed. One can be set using sethdseed."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "Encrypt the wallet with this passphrase."},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Keep track of coin reuse, and treat dirty and clean coins differently with privacy considerations in mind."},
            {"descriptors", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Create a native descriptor wallet. The wallet will use descriptors internally to handle address creation. "
             "Setting to \"false\" is rejected; Halmiret wallets are descriptor-only."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Presence::OMITTABLE, LOAD_ON_STARTUP_TEXT},
            {"external_signer", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Use an external signer such as a hardware wallet. Requires -signer to be configured. Wallet creation will "
             "fail if keys cannot be fetched. Requires disable_private_keys and descriptors set to true."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "name",
                       "The wallet name if created successfully. If the wallet was created using a full path, the "
                       "wallet_name will be the full path."},
                      {RPCResult::Type::ARR, "warnings", /*optional=*/true,
                       "Warning messages, if any, related to creating and loading the wallet.", {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCHelpExamples{FormatCliHelpExample("createwallet", "\"testwallet\"") + FormatRpcHelpExample("createwallet", "\"testwallet\"") +
                        FormatCliNamedHelpExample("createwallet", {{"wallet_name", "descriptors"}, {"avoid_reuse", true},
                                                                   {"descriptors", true}, {"load_on_startup", true}}) +
                        FormatRpcNamedHelpExample("createwallet", {{"wallet_name", "descriptors"}, {"avoid_reuse", true},
                                                                   {"descriptors", true}, {"load_on_startup", true}})},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string name = self.Arg<std::string>("wallet_name");
            // The same test as in loadwallet but with another code: RPC_WALLET_ERROR here,
            // RPC_WALLET_NOT_FOUND there. Clients that tell the two apart depend on it.
            if (WalletNameRestricted(request, name)) Refuse(RPC_WALLET_ERROR, "Wallet usage is restricted.");
            WalletContext& context = EnsureWalletContext(request.context);

            // The flags are collected before anything is created and reach the new wallet through
            // options.create_flags, so a refusal further down leaves nothing behind.
            uint64_t flags = 0;
            if (self.Arg<bool>("disable_private_keys")) flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
            if (self.Arg<bool>("blank")) flags |= WALLET_FLAG_BLANK_WALLET;
            std::vector<bilingual_str> warnings;
            // The JSON request itself cannot be wiped; the copy here lives in locked memory.
            SecureString passphrase;
            // Room is taken up front, so a passphrase of up to 100 bytes is assigned without
            // another allocation; a longer one makes the string grow.
            passphrase.reserve(100);
            if (const std::string* given = self.MaybeArg<std::string>("passphrase")) {
                // Counts bytes, not characters: a letter that takes two bytes in UTF-8 counts
                // twice. A passphrase of exactly MAX_PASSPHRASE_BYTES is accepted.
                if (given->size() > MAX_PASSPHRASE_BYTES) {
                    Refuse(RPC_INVALID_PARAMETER,
                           tinyformat::format("passphrase is longer than %u bytes", MAX_PASSPHRASE_BYTES));
                }
                passphrase.assign(given->begin(), given->end());
                // Reached only when the argument was given, so "" yields a warning while an
                // omitted passphrase yields none. Neither is an error: creation goes on, and the
                // warning travels in the same list that CreateWallet receives.
                if (passphrase.empty()) {
                    warnings.emplace_back(TranslateLiteral("Empty string given as passphrase, wallet will not be encrypted."));
                }
            }
            if (self.Arg<bool>("avoid_reuse")) flags |= WALLET_FLAG_AVOID_REUSE;
            // The default is true, so only an explicit false is refused; from here on the
            // descriptor flag is set for every new wallet.
            if (!self.Arg<bool>("descriptors")) {
                Refuse(RPC_WALLET_ERROR, "Legacy wallets are not supported. Create a descriptor wallet.");
            }
            flags |= WALLET_FLAG_DESCRIPTORS;
            if (self.Arg<bool>("external_signer")) flags |= WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER;

            DatabaseOptions options = OptionsFromArgs(context);
            options.must_create = true;
            options.create_flags = flags;
            options.create_passphrase = passphrase;
            DatabaseStatus status;
            bilingual_str error;
            const std::shared_ptr<CWallet> wallet =
                CreateWallet(context, name, self.MaybeArg<bool>("load_on_startup"), options, status, error, warnings);
            if (!wallet) {
                // Only a failed encryption has its own code. Unlike loadwallet, this does not go
                // through ThrowWalletOpenError, so a wallet that already exists gives
                // RPC_WALLET_ERROR and not RPC_WALLET_ALREADY_EXISTS; the message carries the
                // detail.
                Refuse(status == DatabaseStatus::ENCRYPT_FAILED ? RPC_WALLET_ENCRYPTION_FAILED : RPC_WALLET_ERROR, error.original);
            }
            return NameAndWarnings(wallet->m_name, warnings);
        }};
}

/** Shown only while the wallet holds records it could not write. */
RPCResult StorageWarningsResultDoc()
{
    // Marked optional because AppendWarningsField leaves the field out when the list is empty.
    // Field name and kind must match what getwalletinfo appends at its end.
    return {RPCResult::Type::ARR,
            "warnings",
            /*optional=*/true,
            "the wallet's records that could not be written, if any",
            {{RPCResult::Type::STR, "", ""}}};
}

RPCHelpMan getwalletinfo()
{
    return RPCHelpMan{
        "getwalletinfo",
        "Returns an object containing various wallet state info.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::STR, "walletname", "the wallet name"},
                {RPCResult::Type::NUM, "walletversion", "the wallet version"},
                {RPCResult::Type::STR, "format", "the database format (bdb or sqlite)"},
                {RPCResult::Type::AMOUNT, "balance", "DEPRECATED. Identical to getbalances().mine.trusted"},
                {RPCResult::Type::AMOUNT, "unconfirmed_balance",
                 "DEPRECATED. Identical to getbalances().mine.untrusted_pending"},
                {RPCResult::Type::AMOUNT, "immature_balance", "DEPRECATED. Identical to getbalances().mine.immature"},
                {RPCResult::Type::NUM, "txcount", "the total number of transactions in the wallet"},
                {RPCResult::Type::NUM_TIMESTAMP, "keypoololdest", /*optional=*/true,
                 std::string{"the "} + UNIX_EPOCH_TIME +
                     " of the oldest pre-generated key in the key pool. Legacy wallets only."},
                {RPCResult::Type::NUM, "keypoolsize",
                 "how many new keys are pre-generated (only counts external keys)"},
                {RPCResult::Type::NUM, "keypoolsize_hd_internal", /*optional=*/true,
                 "how many new keys are pre-generated for internal use (used for change outputs, only appears if the "
                 "wallet is using this feature, otherwise external keys are used)"},
                {RPCResult::Type::NUM_TIMESTAMP, "unlocked_until", /*optional=*/true,
                 std::string{"the "} + UNIX_EPOCH_TIME +
                     " until which the wallet is unlocked for transfers, or 0 if the wallet is locked (only present "
                     "for "
                     "passphrase-encrypted wallets)"},
                {RPCResult::Type::AMOUNT, "mintxfee",
                 std::string{"the minimum transaction fee configuration, set in "} + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::AMOUNT, "paytxfee",
                 std::string{"the transaction fee configuration, set in "} + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::STR_HEX, "hdseedid", /*optional=*/true,
                 "the Hash160 of the HD seed (only present when HD is enabled)"},
                {RPCResult::Type::BOOL, "private_keys_enabled",
                 "false if privatekeys are disabled for this wallet (enforced watch-only wallet)"},
                {RPCResult::Type::BOOL, "avoid_reuse",
                 "whether this wallet tracks clean/dirty coins in terms of reuse"},
                {RPCResult::Type::OBJ,
                 "scanning",
                 /*optional=*/false,
                 "current scanning details, or false if no scan is in progress",
                 {
                     {RPCResult::Type::NUM, "duration", "elapsed seconds since scan start"},
                     {RPCResult::Type::NUM, "progress", "scanning progress percentage [0.0, 1.0]"},
                 },
                 /*no_type_check=*/true},
                {RPCResult::Type::BOOL, "descriptors",
                 "whether this wallet uses descriptors for output script management"},
                {RPCResult::Type::BOOL, "external_signer",
                 "whether this wallet is configured to use an external signer such as a hardware wallet"},
                {RPCResult::Type::BOOL, "blank",
                 "Whether this wallet intentionally does not contain any keys, scripts, or descriptors"},
                {RPCResult::Type::NUM_TIMESTAMP, "birthtime", /*optional=*/true,
                 "The start time for blocks scanning. It could be modified by (re)importing any descriptor with an "
                 "earlier timestamp."},
                LastProcessedBlockResultDoc(),
                StorageWarningsResultDoc(),
            }},
        RPCHelpExamples{FormatCliHelpExample("getwalletinfo", "") + FormatRpcHelpExample("getwalletinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Before the lock: the notification thread needs it to catch up.
            wallet->WaitForChainSync();
            // Held until the answer is complete, so balances, key counts and the last processed
            // block belong to one state of the wallet. The scan values are the exception, as they
            // can change while the lock is held.
            LOCK(wallet->m_wallet_mutex);

            // Counted once and used twice, for "keypoolsize" and for the internal remainder below,
            // so the two figures add up to the whole pool.
            const unsigned int external_keys = wallet->CountExternalKeypool();
            // One tally feeds the three balance fields, so a coin cannot move from one to another
            // between them.
            const Balance balance = TallyBalance(*wallet, /*min_depth=*/0, /*avoid_reuse=*/true);
            UniValue info{UniValue::VOBJ};
            info.AppendField("walletname", wallet->m_name);
            info.AppendField("walletversion", wallet->m_wallet_version);
            info.AppendField("format", wallet->GetDatabase().Format());
            info.AppendField("balance", AmountToUniValue(balance.m_mine_trusted));
            info.AppendField("unconfirmed_balance", AmountToUniValue(balance.m_mine_untrusted_pending));
            info.AppendField("immature_balance", AmountToUniValue(balance.m_mine_immature));
            info.AppendField("txcount", static_cast<int>(wallet->mapWallet.size()));
            // Without an oldest key time the field is left out; a 0 would read as a real time in
            // 1970.
            if (const std::optional<int64_t> oldest = wallet->OldestKeypoolTime())
                info.AppendField("keypoololdest", *oldest);
            info.AppendField("keypoolsize", external_keys);
            // A wallet without a legacy key manager has no "hdseedid", and neither has one whose
            // manager has no seed: a null id is skipped, not printed as zeros.
            if (const LegacyScriptPubKeyMan* legacy = wallet->LegacyKeyManager()) {
                const uint160 seed_id = legacy->ActiveHDChain().seed_id;
                if (!seed_id.IsNull()) info.AppendField("hdseedid", seed_id.GetHex());
            }
            if (wallet->CanSupportFeature(FEATURE_HD_SPLIT)) {
                // Internal keys are what remains of the pool after the external ones: 2000 keys
                // with 1000 external give 1000. Both counts are widened to signed 64 bits first,
                // so a difference below zero would show as negative and not wrap to a huge number.
                info.AppendField("keypoolsize_hd_internal", int64_t{wallet->KeypoolSize()} - int64_t{external_keys});
            }
            // The field's presence tells a client that the wallet is encrypted, and its value
            // whether it is locked: 0 while locked, otherwise the time at which it locks again.
            if (wallet->IsCrypted()) info.AppendField("unlocked_until", wallet->m_relock_time);
            info.AppendField("mintxfee", AmountToUniValue(wallet->m_min_fee.GetFeePerK()));
            info.AppendField("paytxfee", AmountToUniValue(wallet->m_pay_tx_fee.GetFeePerK()));
            info.AppendField("private_keys_enabled", !wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
            info.AppendField("avoid_reuse", wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
            if (wallet->m_scanning) {
                // The rescan may end between these reads; each value reads 0 once it has.
                const auto elapsed = std::chrono::steady_clock::now() - wallet->m_scanning_start.load();
                UniValue scanning{UniValue::VOBJ};
                // Whole seconds, cut and not rounded: 90.7 seconds give 90. The steady clock does
                // not jump when the system time is set, so the duration does not either.
                // m_scanning is read again here because the start time may no longer belong to a
                // running scan.
                scanning.AppendField("duration", wallet->m_scanning ? int64_t{std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()} : int64_t{0});
                scanning.AppendField("progress", RealValue(wallet->m_scanning ? wallet->m_scanning_progress.load() : 0.0));
                info.AppendField("scanning", std::move(scanning));
            } else {
                // The idle case is a boolean where the result layout promises an object, which is
                // why that entry carries no_type_check. Clients must test the kind before they
                // read "duration".
                info.AppendField("scanning", false);
            }
            info.AppendField("descriptors", wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
            info.AppendField("external_signer", wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
            info.AppendField("blank", wallet->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
            // The largest int64 stands for "no birth time" and is left out of the answer. The
            // value is copied once, so the number tested is the number reported.
            if (const int64_t birth = wallet->m_birth_time; birth != std::numeric_limits<int64_t>::max()) {
                info.AppendField("birthtime", birth);
            }
            // Needs the wallet lock, which has been held since before the first field was read.
            AppendLastProcessedBlock(info, *wallet);
            AppendWarningsField(wallet->StorageWarnings(), info);
            return info;
        }};
}

RPCHelpMan setwalletflag()
{
    return RPCHelpMan{
        "setwalletflag",
        "\nChange the state of the given wallet flag for a wallet.\n",
        {
            {"flag", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The name of the flag to change. Current available flags: " + ChangeableFlagNames()},
            {"value", RPCArg::Type::BOOL, RPCArg::Default{true}, "The new state."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "flag_name", "The name of the flag that was modified"},
                      {RPCResult::Type::BOOL, "flag_state", "The new state of the flag"},
                      {RPCResult::Type::STR, "warnings", /*optional=*/true, "Any warnings associated with the change"},
                  }},
        RPCHelpExamples{FormatCliHelpExample("setwalletflag", "avoid_reuse") + FormatRpcHelpExample("setwalletflag", "\"avoid_reuse\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            const std::string& name = self.Arg<std::string>("flag");
            const bool value = self.Arg<bool>("value");

            const auto it = WALLET_FLAG_MAP.find(name);
            // Names must match a map key exactly. An unknown name and an immutable flag share one
            // error code, so only the message tells them apart.
            if (it == WALLET_FLAG_MAP.end()) Refuse(RPC_INVALID_PARAMETER, tinyformat::format("Unknown wallet flag: %s", name));
            const uint64_t flag = it->second;
            // Tested ahead of the mask because this flag has a condition of its own: private keys
            // disabled and descriptors in use, both at once. The requested value plays no part, so
            // clearing the flag needs the same kind of wallet as setting it.
            if (flag == WALLET_FLAG_EXTERNAL_SIGNER) {
                if (!wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) || !wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                    Refuse(RPC_WALLET_ERROR, "This flag can only be set on a watch-only descriptor wallet");
                }
            } else if (!(flag & CHANGEABLE_WALLET_FLAGS)) {
                Refuse(RPC_INVALID_PARAMETER, tinyformat::format("Wallet flag is immutable: %s", name));
            }
            // Asking for the state the flag already has is an error, not a silent success: with
            // avoid_reuse on, true == true is refused and false goes through. A call that leaves
            // out the value asks for true.
            if (wallet->IsWalletFlagSet(flag) == value) {
                Refuse(RPC_INVALID_PARAMETER, tinyformat::format("Wallet flag is already set to %s: %s", value ? "true" : "false", name));
            }

            UniValue result{UniValue::VOBJ};
            result.AppendField("flag_name", name);
            result.AppendField("flag_state", value);
            // Reached only for a real change, as the test above has turned away a request for the
            // present state.
            if (value) {
                wallet->RaiseWalletFlag(flag);
            } else {
                wallet->ClearWalletFlag(flag);
            }
            // Only switching on can bring a warning: avoid_reuse set to true returns the rescan
            // text, while set to false it returns just the name and the state. The text is a
            // single string here, unlike the arrays of the other commands.
            if (const auto warning = WALLET_FLAG_WARNINGS.find(flag); value && warning != WALLET_FLAG_WARNINGS.end()) {
                result.AppendField("warnings", warning->second);
            }
            return result;
        }};
}

} // namespace wallet

// The wallet's coin listing and coin locks.
//
// listunspent hands its filters to the engine's coin listing, which stops early at a count or a
// sum; the address filter is applied afterwards, so those limits count coins of every address.
// lockunspent validates every element against the locked set as it was before the call, then
// applies the changes, their records in one database transaction; unlocking always goes through
// the database so that a persistent lock's record goes with it.

#include <core_io.h>
#include <crypto/ripemd160.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/key_io.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/moneystr.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wallet {
namespace {

const std::string EXAMPLE_LOCK_TXID{"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0"};

/** The examples the two lock commands share: list, lock, list the locks, unlock. */
std::string LockExamples()
{
    const std::string array = "[{\\\"txid\\\":\\\"" + EXAMPLE_LOCK_TXID + "\\\",\\\"vout\\\":1}]";
    return "\nList the unspent transactions\n" + FormatCliHelpExample("listunspent", "") +
           "\nLock an unspent transaction\n" + FormatCliHelpExample("lockunspent", "false \"" + array + "\"") +
           "\nList the locked transactions\n" + FormatCliHelpExample("listlockunspent", "") +
           "\nUnlock the transaction again\n" + FormatCliHelpExample("lockunspent", "true \"" + array + "\"");
}

/** A witness script the provider knows under the RIPEMD-160 of its 32-byte SHA-256 hash. */
std::optional<CScript> FindWitnessScript(const SigningProvider& provider, const WitnessV0ScriptHash& hash)
{
    CScriptID id;
    RIPEMD160Hasher().Write(hash.begin(), hash.size()).Finalize(id.begin());
    CScript script;
    if (!provider.GetCScript(id, script)) return std::nullopt;
    return script;
}

/** "redeemScript" and "witnessScript" (key and hex) of a script-hash output whose scripts the
 *  wallet knows, in the order a listing entry shows them. */
std::vector<std::pair<std::string, std::string>> SolvingScripts(const SigningProvider& provider, const CScript& script,
                                                                const CTxDestination& address)
{
    std::vector<std::pair<std::string, std::string>> scripts;
    if (script.IsP2SHScript()) {
        CScript redeem;
        if (!provider.GetCScript(CScriptID{uint160{std::get<ScriptHash>(address)}}, redeem)) return scripts;
        scripts.emplace_back("redeemScript", HexStr(redeem));
        if (!redeem.IsP2WSHScript()) return scripts;
        CTxDestination inner;
        CHECK_NONFATAL(ExtractDestination(redeem, inner));
        if (const auto witness = FindWitnessScript(provider, std::get<WitnessV0ScriptHash>(inner))) {
            scripts.emplace_back("witnessScript", HexStr(*witness));
        }
    } else if (script.IsP2WSHScript()) {
        if (const auto witness = FindWitnessScript(provider, std::get<WitnessV0ScriptHash>(address))) {
            scripts.emplace_back("witnessScript", HexStr(*witness));
        }
    }
    return scripts;
}

/** Whether the object has the key, also with a null value. */
bool HasKey(const UniValue& object, std::string_view key)
{
    size_t pos;
    return object.KeyIndex(key, pos);
}

/** The addresses to list coins of; none means every coin. Throws for an address that does not
 *  parse or that appears twice. */
std::set<CTxDestination> ParseAddressFilter(const UniValue& addresses)
{
    std::set<CTxDestination> destinations;
    if (addresses.IsNull()) return destinations;
    for (const UniValue& element : addresses.AsArray().Values()) {
        const std::string& text = element.AsString();
        const CTxDestination dest = AddressToDestination(text);
        if (!IsValidDestination(dest)) {
            throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Vorlane address: " + text);
        }
        if (!destinations.insert(dest).second) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, duplicated address: " + text);
        }
    }
    return destinations;
}

/** The listing's filter from the query options (every amount from 0 when there are none).
 *  Throws for an unknown key, a value of the wrong type, or an amount out of range. */
CoinListingFilter ParseQueryOptions(const UniValue& query_options)
{
    CoinListingFilter filter;
    filter.min_amount = 0;
    if (query_options.IsNull()) return filter;
    const UniValue& options = query_options.AsObject();
    CheckObjectKeys(options,
                    {
                        {"minimumAmount", {.any = true}},
                        {"maximumAmount", {.any = true}},
                        {"minimumSumAmount", {.any = true}},
                        {"maximumCount", {.type = UniValue::VNUM}},
                        {"include_immature_coinbase", {.type = UniValue::VBOOL}},
                    },
                    /*allow_null=*/true, /*strict=*/true);
    if (HasKey(options, "minimumAmount")) filter.min_amount = ParseAmountValue(options["minimumAmount"], 8);
    if (HasKey(options, "maximumAmount")) filter.max_amount = ParseAmountValue(options["maximumAmount"], 8);
    if (HasKey(options, "minimumSumAmount")) filter.min_sum_amount = ParseAmountValue(options["minimumSumAmount"], 8);
    // A negative count wraps to a huge one, which is no limit either.
    if (HasKey(options, "maximumCount")) {
        filter.max_count = static_cast<uint64_t>(options["maximumCount"].getInt<int64_t>());
    }
    if (HasKey(options, "include_immature_coinbase")) {
        filter.include_immature_coinbase = options["include_immature_coinbase"].AsBool();
    }
    return filter;
}

// Many coins share a script, and its descriptor texts and solving scripts are the same for each
// of them under one holding of the lock: each is made once, and handed over (not copied) to the
// script's last entry. The inferred descriptor comes from the manager's kept text; a provider is
// asked for only by script-hash outputs, whose redeem and witness scripts it holds.
struct ScriptFields {
    size_t entries_left{0};
    bool made{false};
    std::optional<std::string> desc;
    bool desc_asked{false};
    UniValue parent_descs;
    std::vector<std::pair<std::string, std::string>> solving_scripts;
};
using FieldsByScript = std::unordered_map<CScript, ScriptFields, ScriptSaltedHasher>;

/** A coin that will be listed, with its address and its script's shared fields. */
struct Listed {
    const COutput* coin;
    CTxDestination address;
    bool has_address;
    ScriptFields* fields;
};

/** The coins of `destinations` (all of them when it is empty), in the listing's order, each
 *  counted in its script's entry of `by_script`, which must outlive the result. Cannot fail. */
std::vector<Listed> FilterByAddress(const std::vector<COutput>& coins, const std::set<CTxDestination>& destinations,
                                    FieldsByScript& by_script)
{
    std::vector<Listed> listed;
    listed.reserve(coins.size());
    for (const COutput& coin : coins) {
        CTxDestination address;
        const bool has_address = ExtractDestination(coin.txout.scriptPubKey, address);
        if (!destinations.empty() && (!has_address || !destinations.contains(address))) continue;
        ScriptFields& fields = by_script[coin.txout.scriptPubKey];
        ++fields.entries_left;
        listed.push_back(Listed{&coin, std::move(address), has_address, &fields});
    }
    return listed;
}

/** One entry of the listing, its members in the order the result documents, the script's shared
 *  fields made on its first entry and handed over on its last. Cannot fail. */
UniValue ListingEntry(const CWallet& wallet, const Listed& item, bool avoid_reuse)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const COutput& coin = *item.coin;
    const CScript& script = coin.txout.scriptPubKey;
    const CTxDestination& address = item.address;
    const bool has_address = item.has_address;
    const bool reused = avoid_reuse && wallet.IsUsedScript(script);
    ScriptFields& fields = *item.fields;
    const bool last = --fields.entries_left == 0;
    if (!fields.made) {
        fields.made = true;
        fields.parent_descs = ParentDescriptors(wallet, script);
        if (has_address && (script.IsP2SHScript() || script.IsP2WSHScript())) {
            if (const auto provider = wallet.SolvingDataForScript(script)) {
                fields.solving_scripts = SolvingScripts(*provider, script, address);
            }
        }
    }

    UniValue entry{UniValue::VOBJ};
    // Room for the members most entries have; others grow the object.
    entry.Reserve(12);
    // Each key is set once, in this order: no search for an earlier one is needed.
    entry.AppendFieldUnchecked("txid", coin.outpoint.hash.GetHex());
    entry.AppendFieldUnchecked("vout", static_cast<int64_t>(coin.outpoint.n));
    if (has_address) {
        entry.AppendFieldUnchecked("address", DestinationToAddress(address));
        if (const AddressBookEntry* book = wallet.LookupAddressBookEntry(address)) {
            entry.AppendFieldUnchecked("label", book->GetLabel());
        }
        for (const auto& [key, hex] : fields.solving_scripts) entry.AppendFieldUnchecked(key, hex);
    }
    entry.AppendFieldUnchecked("scriptPubKey", HexStr(script));
    entry.AppendFieldUnchecked("amount", AmountToUniValue(coin.txout.nValue));
    entry.AppendFieldUnchecked("confirmations", coin.depth);
    if (coin.depth == 0) {
        size_t ancestors{0}, descendants{0}, ancestor_size{0};
        CAmount ancestor_fees{0};
        wallet.chain().mempoolAncestryCounts(coin.outpoint.hash, ancestors, descendants, &ancestor_size,
                                             &ancestor_fees);
        if (ancestors) {
            entry.AppendFieldUnchecked("ancestorcount", static_cast<uint64_t>(ancestors));
            entry.AppendFieldUnchecked("ancestorsize", static_cast<uint64_t>(ancestor_size));
            entry.AppendFieldUnchecked("ancestorfees", static_cast<uint64_t>(ancestor_fees));
        }
    }
    entry.AppendFieldUnchecked("spendable", coin.spendable);
    entry.AppendFieldUnchecked("solvable", coin.solvable);
    if (coin.solvable) {
        if (!fields.desc_asked) {
            fields.desc = wallet.InferredDescriptorText(script);
            fields.desc_asked = true;
        }
        if (fields.desc) entry.AppendFieldUnchecked("desc", last ? std::move(*fields.desc) : *fields.desc);
    }
    entry.AppendFieldUnchecked("parent_descs", last ? std::move(fields.parent_descs) : fields.parent_descs);
    if (avoid_reuse) entry.AppendFieldUnchecked("reused", reused);
    entry.AppendFieldUnchecked("safe", coin.safe);
    return entry;
}

} // namespace

RPCHelpMan listunspent()
{
    const std::string unit{CURRENCY_UNIT};
    const std::vector<std::string>& examples = HelpExampleAddresses();
    const std::string cli_addresses = "\"[\\\"" + examples[0] + "\\\",\\\"" + examples[1] + "\\\"]\"";
    const std::string rpc_addresses = "[\"" + examples[0] + "\",\"" + examples[1] + "\"]";
    return RPCHelpMan{
        "listunspent",
        "\nReturns array of unspent transaction outputs\n"
        "with between minconf and maxconf (inclusive) confirmations.\n"
        "Optionally filter to only include txouts paid to specified addresses.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "The minimum confirmations to filter"},
            {"maxconf", RPCArg::Type::NUM, RPCArg::Default{9999999}, "The maximum confirmations to filter"},
            {"addresses", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "The vorlane addresses to filter",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "vorlane address"},
             }},
            {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include outputs that are not safe to spend\nSee description of \"safe\" attribute below."},
            {"query_options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             {
                 {"minimumAmount", RPCArg::Type::AMOUNT, RPCArg::Default{FormatCoinAmount(0)},
                  "Minimum value of each UTXO in " + unit},
                 {"maximumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"unlimited"},
                  "Maximum value of each UTXO in " + unit},
                 {"maximumCount", RPCArg::Type::NUM, RPCArg::DefaultText{"unlimited"}, "Maximum number of UTXOs"},
                 {"minimumSumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"unlimited"},
                  "Minimum sum value of all UTXOs in " + unit},
                 {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Include immature coinbase UTXOs"},
             },
             RPCArgDisplayOptions{.oneline_description = "query_options"}},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR_HEX, "txid", "the transaction id"},
                           {RPCResult::Type::NUM, "vout", "the vout value"},
                           {RPCResult::Type::STR, "address", /*optional=*/true, "the vorlane address"},
                           {RPCResult::Type::STR, "label", /*optional=*/true,
                            "The associated label, or \"\" for the default label"},
                           {RPCResult::Type::STR, "scriptPubKey", "the output script"},
                           {RPCResult::Type::AMOUNT, "amount", "the transaction output amount in " + unit},
                           {RPCResult::Type::NUM, "confirmations", "The number of confirmations"},
                           {RPCResult::Type::NUM, "ancestorcount", /*optional=*/true,
                            "The number of in-mempool ancestor transactions, including this one (if transaction is in "
                            "the mempool)"},
                           {RPCResult::Type::NUM, "ancestorsize", /*optional=*/true,
                            "The virtual transaction size of in-mempool ancestors, including this one (if transaction "
                            "is in the mempool)"},
                           {RPCResult::Type::NUM, "ancestorfees", /*optional=*/true,
                            "The total fees of in-mempool ancestors (including this one) with fee deltas used for "
                            "mining priority in token (if transaction is in the mempool)"},
                           {RPCResult::Type::STR_HEX, "redeemScript", /*optional=*/true,
                            "The redeem script if the output script is P2SH"},
                           {RPCResult::Type::STR, "witnessScript", /*optional=*/true,
                            "witness script if the output script is P2WSH or P2SH-P2WSH"},
                           {RPCResult::Type::BOOL, "spendable", "Whether we have the private keys to spend this output"},
                           {RPCResult::Type::BOOL, "solvable",
                            "Whether we know how to spend this output, ignoring the lack of keys"},
                           {RPCResult::Type::BOOL, "reused", /*optional=*/true,
                            "(only present if avoid_reuse is set) Whether this output is reused/dirty (sent to an "
                            "address that was previously spent from)"},
                           {RPCResult::Type::STR, "desc", /*optional=*/true,
                            "(only when solvable) A descriptor for spending this output"},
                           {RPCResult::Type::ARR, "parent_descs",
                            "List of parent descriptors for the output script of this coin.",
                            {
                                {RPCResult::Type::STR, "desc", "The descriptor string."},
                            }},
                           {RPCResult::Type::BOOL, "safe",
                            "Whether this output is considered safe to spend. Unconfirmed transactions\n"
                            "from outside keys and unconfirmed replacement transactions are considered unsafe\n"
                            "and are not eligible for spending by fundrawtransaction and sendtoaddress."},
                       }},
                  }},
        RPCHelpExamples{FormatCliHelpExample("listunspent", "") +
                        FormatCliHelpExample("listunspent", "6 9999999 " + cli_addresses) +
                        FormatRpcHelpExample("listunspent", "6, 9999999, " + rpc_addresses) +
                        FormatCliHelpExample("listunspent", "6 9999999 '[]' true '{ \"minimumAmount\": 0.005 }'") +
                        FormatRpcHelpExample("listunspent", "6, 9999999, [] , true, { \"minimumAmount\": 0.005 } ")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;

            // Neither bound is range-checked: a caller may ask for nothing at all.
            const int min_depth = request.params[0].IsNull() ? 1 : request.params[0].getInt<int>();
            const int max_depth = request.params[1].IsNull() ? 9999999 : request.params[1].getInt<int>();

            const std::set<CTxDestination> destinations = ParseAddressFilter(request.params[2]);
            const bool include_unsafe = request.params[3].IsNull() || request.params[3].AsBool();
            const CoinListingFilter filter = ParseQueryOptions(request.params[4]);

            // The answer then covers every block the caller could have learnt of before the call.
            pwallet->WaitForChainSync();

            CCoinControl coin_control;
            coin_control.m_avoid_reuse = false;
            coin_control.m_min_conf = min_depth;
            coin_control.m_max_conf = max_depth;
            coin_control.m_include_unsafe = include_unsafe;

            // One holding of the lock covers listing and building, so every entry shows the
            // state the listing saw.
            LOCK(pwallet->m_wallet_mutex);
            const std::vector<COutput> coins = ListAvailableCoinsForListing(*pwallet, &coin_control, filter).All();
            const bool avoid_reuse = pwallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE);
            FieldsByScript by_script;
            const std::vector<Listed> listed = FilterByAddress(coins, destinations, by_script);

            UniValue result{UniValue::VARR};
            result.Reserve(listed.size());
            for (const Listed& item : listed) result.Append(ListingEntry(*pwallet, item, avoid_reuse));
            return result;
        }};
}

RPCHelpMan lockunspent()
{
    const std::string array = "[{\"txid\":\"" + EXAMPLE_LOCK_TXID + "\",\"vout\":1}]";
    const std::string cli_array = "[{\\\"txid\\\":\\\"" + EXAMPLE_LOCK_TXID + "\\\",\\\"vout\\\":1}]";
    return RPCHelpMan{
        "lockunspent",
        "\nUpdates list of temporarily unspendable outputs.\n"
        "Temporarily lock (unlock=false) or unlock (unlock=true) specified transaction outputs.\n"
        "If no transaction outputs are specified when unlocking then all current locked transaction outputs are "
        "unlocked.\n"
        "A locked transaction output will not be chosen by automatic coin selection, when spending vorlanes.\n"
        "Manually selected coins are automatically unlocked.\n"
        "Locks are stored in memory only, unless persistent=true, in which case they will be written to the\n"
        "wallet database and loaded on node start. Unwritten (persistent=false) locks are always cleared\n"
        "(by virtue of process exit) when a node stops or fails. Unlocking will clear both persistent and not.\n"
        "Also see the listunspent call\n",
        {
            {"unlock", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED,
             "Whether to unlock (true) or lock (false) the specified transactions"},
            {"transactions", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
             "The transaction outputs and within each, the txid (string) vout (numeric).",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                  }},
             }},
            {"persistent", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to write/erase this lock in the wallet database, or keep the change in memory only. Ignored "
             "for unlocking."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Whether the command was successful or not"},
        RPCHelpExamples{LockExamples() + "\nLock the transaction persistently in the wallet database\n" +
                        FormatCliHelpExample("lockunspent", "false \"" + cli_array + "\" true") +
                        "\nAs a JSON-RPC call\n" + FormatRpcHelpExample("lockunspent", "false, " + array)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            pwallet->WaitForChainSync();
            LOCK(pwallet->m_wallet_mutex);

            const bool unlock = request.params[0].AsBool();
            const bool persistent = !request.params[2].IsNull() && request.params[2].AsBool();

            if (request.params[1].IsNull()) {
                if (unlock && !pwallet->UnlockAllOutputs()) {
                    throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Unlocking coins failed");
                }
                return true;
            }

            // Every element is judged against the set as it was before the call; nothing
            // changes unless all of them pass.
            std::vector<COutPoint> outputs;
            for (const UniValue& element : request.params[1].AsArray().Values()) {
                const UniValue& object = element.AsObject();
                CheckObjectKeys(object, {{"txid", {.type = UniValue::VSTR}}, {"vout", {.type = UniValue::VNUM}}},
                                /*allow_null=*/false, /*strict=*/false);
                const Txid txid = Txid::FromUint256(ParseHashField(object, "txid"));
                const int vout = object["vout"].getInt<int>();
                if (vout < 0) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
                const COutPoint output{txid, static_cast<uint32_t>(vout)};

                const CWalletTx* wtx = pwallet->FindWalletTx(txid);
                if (!wtx) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, unknown transaction");
                if (output.n >= wtx->tx->vout.size()) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, vout index out of bounds");
                }
                if (pwallet->IsOutputSpent(output)) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, expected unspent output");
                }
                const bool locked = pwallet->IsOutputLocked(output);
                if (unlock && !locked) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, expected locked output");
                }
                if (!unlock && locked && !persistent) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, output already locked");
                }
                outputs.push_back(output);
            }

            // Unlocking always goes through the file, so that a persistent lock loses its record
            // too. The records are written in one database transaction: when the file does not
            // take them all, none is kept and every output is as it was.
            std::vector<COutPoint> changed;
            const auto apply = [&](WalletBatch* batch) {
                AssertLockHeld(pwallet->m_wallet_mutex);
                for (const COutPoint& output : outputs) {
                    const bool was_locked = pwallet->IsOutputLocked(output);
                    if (unlock ? !pwallet->UnlockOutput(output, batch) : !pwallet->LockOutput(output, batch)) {
                        return false;
                    }
                    if (was_locked == unlock) changed.push_back(output);
                }
                return true;
            };
            const bool applied = unlock || persistent ? RunWithinTxn(pwallet->GetDatabase(), "lockunspent",
                                                                     [&](WalletBatch& batch) { return apply(&batch); })
                                                      : apply(nullptr);
            if (!applied) {
                // In memory only, which cannot fail.
                for (const COutPoint& output : changed) {
                    if (unlock) {
                        (void)pwallet->LockOutput(output);
                    } else {
                        (void)pwallet->UnlockOutput(output);
                    }
                }
                throw MakeRpcErrorObject(RPC_WALLET_ERROR, unlock ? "Unlocking coin failed" : "Locking coin failed");
            }
            return true;
        }};
}

RPCHelpMan listlockunspent()
{
    return RPCHelpMan{
        "listlockunspent",
        "\nReturns list of temporarily unspendable outputs.\n"
        "See the lockunspent call to lock and unlock transactions for spending.\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR_HEX, "txid", "The transaction id locked"},
                           {RPCResult::Type::NUM, "vout", "The vout value"},
                       }},
                  }},
        RPCHelpExamples{LockExamples() + "\nAs a JSON-RPC call\n" + FormatRpcHelpExample("listlockunspent", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            LOCK(pwallet->m_wallet_mutex);

            std::vector<COutPoint> outputs;
            pwallet->ListLockedOutputs(outputs);
            UniValue result{UniValue::VARR};
            for (const COutPoint& output : outputs) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendField("txid", output.hash.GetHex());
                entry.AppendField("vout", static_cast<int64_t>(output.n));
                result.Append(std::move(entry));
            }
            return result;
        }};
}

} // namespace wallet

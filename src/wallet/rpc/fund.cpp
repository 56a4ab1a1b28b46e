// The funding step shared by the commands that complete a transaction with wallet coins, and
// fundrawtransaction and walletcreatefundedpsbt, which return what it built without signing or
// storing it.

#include <wallet/rpc/fund.h>

#include <common/messages.h>
#include <consensus/consensus.h>
#include <core_io.h>
#include <psbt.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/addresstype.h>
#include <script/descriptor.h>
#include <script/key_io.h>
#include <script/outputtype.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/strencodings.h>
#include <util/serialize.h>
#include <util/tinyformat.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/spend_options.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace wallet {
namespace {

// Handed to FeeModesHelpText, which builds the list of modes shown for "estimate_mode".
const std::string FEE_MODE_DEFAULT_INFO{
    "economical mode is used if the transaction is replaceable;\notherwise, conservative mode is used"};

// Kept in one place because fundrawtransaction and walletcreatefundedpsbt both document
// "change_type".
const std::string CHANGE_TYPE_HELP{
    "The output type to use. Only valid if changeAddress is not specified. Options are \"legacy\", \"p2sh-segwit\", "
    "\"bech32\", and \"bech32m\"."};
const std::string INCLUDE_UNSAFE_HELP{
    "Include inputs that are not safe to spend (unconfirmed transactions from outside keys and unconfirmed "
    "replacement transactions).\n"
    "Warning: the resulting transaction may become invalid if one of the unsafe inputs disappears.\n"
    "If that happens, you will need to fund the transaction with different inputs and republish it."};
const std::string MAX_TX_WEIGHT_HELP{"The maximum acceptable transaction weight.\n"
                                     "Transaction building will fail if this can not be satisfied."};
// Does not return, so a value tested just before a call to it can be used right after, as with the
// optional change type below.
[[noreturn]] void Refuse(RpcErrorCode code, const std::string& message)
{
    throw MakeRpcErrorObject(code, message);
}

// Asks whether the key is there, not what it holds, so a key given with a null value still counts
// in the conflict checks below. KeyIndex needs a place for the position, which is of no use here.
bool Has(const UniValue& object, std::string_view key)
{
    size_t pos;
    return object.KeyIndex(key, pos);
}

/** The member `key`, or `alias` when `key` is absent; null when neither is there. */
const UniValue& KeyOrAlias(const UniValue& object, std::string_view key, std::string_view alias)
{
    // If both spellings are present, the first one wins and the alias is not looked at.
    return Has(object, key) ? object[key] : object[alias];
}

bool HasKeyOrAlias(const UniValue& object, std::string_view key, std::string_view alias)
{
    return Has(object, key) || Has(object, alias);
}

/** The 29 keys a funding options object may hold, with the JSON kind each must have. */
const std::map<std::string, ExpectedJsonType>& FundingOptionTable()
{
    // Built on the first call and shared afterwards. C++ makes the initialization of a function's
    // static variable thread-safe, so handlers on different threads can call this without a lock.
    static const std::map<std::string, ExpectedJsonType> table = [] {
        const ExpectedJsonType BOOL{false, UniValue::VBOOL}, STR{false, UniValue::VSTR}, NUM{false, UniValue::VNUM};
        // ANY is for the two fee rates, which may come as a number or as text; the amount parser
        // judges them later.
        const ExpectedJsonType ARR{false, UniValue::VARR}, OBJ{false, UniValue::VOBJ}, ANY{true, UniValue::VNULL};
        // Where an option has two spellings both are listed, because an unlisted key is refused.
        // Keys such as "psbt", "locktime" and "add_to_wallet" are accepted but not read in the
        // funding step: they belong to the commands that share this options object. A new option
        // has to be added here as well as at the place where it is read.
        return std::map<std::string, ExpectedJsonType>{
            {"add_inputs", BOOL}, {"segwit_inputs_only", BOOL}, {"change_address", STR}, {"changeAddress", STR},
            {"change_position", NUM}, {"changePosition", NUM}, {"change_type", STR}, {"include_watching", BOOL},
            {"includeWatching", BOOL}, {"lock_unspents", BOOL}, {"lockUnspents", BOOL}, {"include_unsafe", BOOL},
            {"fee_rate", ANY}, {"feeRate", ANY}, {"conf_target", NUM}, {"estimate_mode", STR},
            {"replaceable", BOOL}, {"minconf", NUM}, {"min_conf", NUM}, {"maxconf", NUM},
            {"solving_data", OBJ}, {"input_weights", ARR}, {"max_tx_weight", NUM},
            {"subtractFeeFromOutputs", ARR}, {"subtract_fee_from_outputs", ARR}, {"inputs", ARR},
            {"locktime", NUM}, {"psbt", BOOL}, {"add_to_wallet", BOOL},
        };
    }();
    return table;
}

/** The options object's settings (everything but solving data and weights) into `coin_control`. */
void ReadOptionsObject(const CWallet& wallet, const UniValue& options, size_t recipient_count,
                       CCoinControl& coin_control, std::optional<unsigned int>& change_position, bool& lock_unspents,
                       bool override_min_fee)
{
    // Runs before any setting is written, so a misspelled key is reported instead of being ignored
    // while the transaction is built without it.
    CheckObjectKeys(options, FundingOptionTable(), /*allow_null=*/true, /*strict=*/true);

    // Written only if given, so that the default the calling command put into coin_control stays
    // otherwise. fundrawtransaction starts from true, walletcreatefundedpsbt from whether inputs
    // were named.
    if (Has(options, "add_inputs")) coin_control.m_add_inputs = options["add_inputs"].AsBool();
    if (Has(options, "segwit_inputs_only")) coin_control.m_segwit_inputs_only = options["segwit_inputs_only"].AsBool();

    // Kept for the change type check further down: an address already fixes the type of its
    // output, so the two options exclude each other.
    const bool change_address_given = HasKeyOrAlias(options, "change_address", "changeAddress");
    if (change_address_given) {
        const CTxDestination dest = AddressToDestination(KeyOrAlias(options, "change_address", "changeAddress").AsString());
        if (!IsValidDestination(dest)) {
            Refuse(RPC_INVALID_ADDRESS_OR_KEY, "Change address must be a valid vorlane address");
        }
        coin_control.m_change_destination = dest;
    }
    if (HasKeyOrAlias(options, "change_position", "changePosition")) {
        // Signed, so that a negative number reaches the range check and gets its message instead
        // of wrapping to a large position.
        const int position = KeyOrAlias(options, "change_position", "changePosition").getInt<int32_t>();
        // Equal to the count puts change last.
        if (position < 0 || static_cast<size_t>(position) > recipient_count) {
            Refuse(RPC_INVALID_PARAMETER, "changePosition out of bounds");
        }
        change_position = static_cast<unsigned int>(position);
    }
    if (Has(options, "change_type")) {
        if (change_address_given) {
            Refuse(RPC_INVALID_PARAMETER, "Cannot specify both change address and address type options");
        }
        const std::string& name = options["change_type"].AsString();
        // An unknown name gives an empty optional, which is refused before it is dereferenced
        // below.
        const std::optional<OutputType> type = OutputTypeFromName(name);
        if (!type) Refuse(RPC_INVALID_ADDRESS_OR_KEY, tinyformat::format("Unknown change type '%s'", name));
        coin_control.m_change_type = *type;
    }
    // Assigned even when neither spelling is present. The helper then gets a null value together
    // with the wallet and settles the default, so the earlier content of the field does not
    // survive.
    coin_control.m_include_watching =
        IncludeWatchOnlyArgument(KeyOrAlias(options, "include_watching", "includeWatching"), wallet);
    if (HasKeyOrAlias(options, "lock_unspents", "lockUnspents")) {
        lock_unspents = KeyOrAlias(options, "lock_unspents", "lockUnspents").AsBool();
    }
    if (Has(options, "include_unsafe")) coin_control.m_include_unsafe = options["include_unsafe"].AsBool();

    // The older "feeRate" is refused next to the three other ways of setting a fee: "fee_rate",
    // "conf_target" and "estimate_mode". These checks come first, so an object with a conflict is
    // rejected before its rate is parsed.
    if (Has(options, "feeRate")) {
        if (Has(options, "fee_rate")) {
            Refuse(RPC_INVALID_PARAMETER, "Cannot specify both fee_rate (token/vB) and feeRate (COIN/kvB)");
        }
        if (Has(options, "conf_target")) {
            Refuse(RPC_INVALID_PARAMETER,
                   "Cannot specify both conf_target and feeRate. Please provide either a confirmation target in blocks "
                   "for automatic fee estimation, or an explicit fee rate.");
        }
        if (Has(options, "estimate_mode")) Refuse(RPC_INVALID_PARAMETER, "Cannot specify both estimate_mode and feeRate");
        // This older name is per 1,000 vB in COIN, and always meant "exactly this rate".
        coin_control.m_fee_rate = CFeeRate{ParseAmountValue(options["feeRate"], /*decimals=*/8)};
        coin_control.m_override_fee_rate = true;
    }
    if (Has(options, "replaceable")) coin_control.m_replaceable = options["replaceable"].AsBool();

    // Zero is allowed and lets unconfirmed coins through this particular limit.
    if (Has(options, "minconf")) {
        coin_control.m_min_conf = options["minconf"].getInt<int32_t>();
        if (coin_control.m_min_conf < 0) Refuse(RPC_INVALID_PARAMETER, "Negative minconf");
    }
    // The older spelling is not treated as a silent alias: giving both names is an error, even
    // with equal values.
    if (Has(options, "min_conf")) {
        if (Has(options, "minconf")) {
            Refuse(RPC_INVALID_PARAMETER,
                   "min_conf and minconf options should not both be set. Use minconf (min_conf is deprecated).");
        }
        coin_control.m_min_conf = options["min_conf"].getInt<int32_t>();
        if (coin_control.m_min_conf < 0) Refuse(RPC_INVALID_PARAMETER, "Negative min_conf");
    }
    // Has to follow both minimum spellings, because the comparison needs the final minimum. With a
    // minimum of 6, a maximum of 6 passes and 5 is refused. If no minimum was given, the value
    // already in coin_control is used.
    if (Has(options, "maxconf")) {
        coin_control.m_max_conf = options["maxconf"].getInt<int32_t>();
        if (coin_control.m_max_conf < coin_control.m_min_conf) {
            Refuse(RPC_INVALID_PARAMETER, tinyformat::format("maxconf can't be lower than minconf: %d < %d",
                                                             coin_control.m_max_conf, coin_control.m_min_conf));
        }
    }
    // Absent keys are passed on as null values. This call comes after the "feeRate" branch, which
    // has made sure that these three are absent whenever the older name was used.
    SetCoinControlFeeOptions(wallet, coin_control, options["conf_target"], options["estimate_mode"], options["fee_rate"],
                             override_min_fee);
}

/** The caller's keys, scripts and descriptors, so that inputs the wallet cannot solve alone can
 *  be sized. */
void ReadSolvingData(const UniValue& solving_data, FlatSigningProvider& out)
{
    // The three lists are independent and may be mixed; what they contain adds up in `out`. The
    // result goes into coin_control and serves to estimate input sizes, not to sign.
    if (Has(solving_data, "pubkeys")) {
        for (const UniValue& text : solving_data["pubkeys"].AsArray().Values()) {
            const CPubKey pubkey = ParsePubKeyHex(text.AsString());
            // Stored under the key's hash, because a key-hash script contains the hash alone and
            // the size estimate has to find the full key from it.
            out.pubkey_by_id.emplace(pubkey.GetID(), pubkey);
            // The key's witness key-hash script, so that an output paying it is solvable.
            const CScript script = ScriptForDestination(WitnessV0KeyHash{pubkey});
            out.script_by_id.emplace(CScriptID{script}, script);
        }
    }
    if (Has(solving_data, "scripts")) {
        for (const UniValue& value : solving_data["scripts"].AsArray().Values()) {
            const std::string& text = value.AsString();
            // Tested first because the next line dereferences the parser's result without looking
            // at it. Text that is not hex is quoted in the error.
            if (!IsHexString(text)) Refuse(RPC_INVALID_ADDRESS_OR_KEY, tinyformat::format("'%s' is not hex", text));
            const std::vector<unsigned char> bytes = *ParseHexBytes(text);
            const CScript script(bytes.begin(), bytes.end());
            // Stored under the script's hash, so that a script-hash output, which contains just
            // that hash, can be matched to the script behind it.
            out.script_by_id.emplace(CScriptID{script}, script);
        }
    }
    if (Has(solving_data, "descriptors")) {
        for (const UniValue& value : solving_data["descriptors"].AsArray().Values()) {
            const std::string& text = value.AsString();
            // A fresh provider for each text gathers the keys found while parsing. They are needed
            // by the expansion below and are merged into `out` together with its scripts.
            FlatSigningProvider parsed;
            std::string error;
            const std::vector<std::unique_ptr<Descriptor>> descriptors =
                ParseDescriptors(text, parsed, error, /*require_checksum=*/true);
            // An empty list is how the parser signals failure; the reason is then in `error`. A
            // missing checksum ends here too, since one is required.
            if (descriptors.empty()) {
                Refuse(RPC_INVALID_PARAMETER, tinyformat::format("Unable to parse descriptor '%s': %s", text, error));
            }
            FlatSigningProvider expanded;
            // One text can stand for several descriptors, as with a multipath descriptor, so the
            // whole list is expanded.
            for (const std::unique_ptr<Descriptor>& descriptor : descriptors) {
                std::vector<CScript> scripts;
                // Position 0 alone is expanded. For a ranged descriptor this supplies the keys and
                // scripts of its first index and not of later ones. The scripts returned in the
                // list are dropped; what counts is what the expansion adds to `expanded`.
                descriptor->Expand(0, parsed, scripts, expanded);
            }
            // Joins the parsed keys with the expanded scripts before the sum goes to `out`. Both
            // sides are moved from, and both are local to this turn of the loop.
            parsed.MergeFrom(std::move(expanded));
            out.MergeFrom(std::move(parsed));
        }
    }
}

void ReadInputWeights(const UniValue& input_weights, CCoinControl& coin_control)
{
    // An empty input: outpoint, empty signature script and sequence, counted four times, plus
    // the one byte of an empty witness stack.
    CHECK_NONFATAL(static_cast<int64_t>(CheckedSerializeSize(CTxIn{})) * WITNESS_SCALE_FACTOR + 1 == MIN_INPUT_WEIGHT);
    // Handles the entries in order and stores each one as soon as it passes. A bad entry throws,
    // which ends the funding call, so the partly filled coin_control is not used.
    for (const UniValue& entry : input_weights.AsArray().Values()) {
        const Txid txid = Txid::FromUint256(ParseHashField(entry, "txid"));
        const UniValue& vout_value = entry["vout"];
        // Covers a missing key as well as one of the wrong kind, because looking up an absent key
        // gives a null value, which is not a number.
        if (!vout_value.IsNum()) Refuse(RPC_INVALID_PARAMETER, "Invalid parameter, missing vout key");
        const int vout = vout_value.getInt<int32_t>();
        // The sign is tested while the value is still signed. After the cast to an unsigned index
        // below, -1 would be 4294967295.
        if (vout < 0) Refuse(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");
        const UniValue& weight_value = entry["weight"];
        if (!weight_value.IsNum()) Refuse(RPC_INVALID_PARAMETER, "Invalid parameter, missing weight key");
        const int64_t weight = weight_value.getInt<int64_t>();
        // The minimum itself passes: 36 bytes of outpoint, 1 for the empty script's length and 4
        // of sequence make 41; times 4 is 164, plus 1 is 165. A weight below that cannot describe
        // a real input and would make the fee too low.
        if (weight < MIN_INPUT_WEIGHT) {
            Refuse(RPC_INVALID_PARAMETER,
                   "Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + empty "
                   "scriptSig) * 4 (witness scaling factor)) + 1 (empty witness)");
        }
        // The limit for a whole transaction is also the limit for one input, and a weight equal to
        // it is accepted.
        if (weight > WALLET_MAX_TX_WEIGHT) {
            Refuse(RPC_INVALID_PARAMETER,
                   tinyformat::format("Invalid parameter, weight cannot be greater than the maximum standard tx weight of %d",
                                      WALLET_MAX_TX_WEIGHT));
        }
        // Naming an outpoint here pre-selects it, whether or not the transaction spends it.
        coin_control.SetInputWeight(COutPoint{txid, static_cast<uint32_t>(vout)}, weight);
    }
}

// This and the next helpers describe options that fundrawtransaction and walletcreatefundedpsbt
// have in common, so that their help texts cannot drift apart.
RPCArg ChangeAddressArg()
{
    return {"changeAddress", RPCArg::Type::STR, RPCArg::DefaultText{"automatic"}, "The vorlane address to receive the change"};
}
RPCArg ChangePositionArg()
{
    return {"changePosition", RPCArg::Type::NUM, RPCArg::DefaultText{"random"}, "The index of the change output"};
}
RPCArg FeeRateCoinArg()
{
    return {"feeRate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
            std::string{"Specify a fee rate in "} + CURRENCY_UNIT + "/kvB."};
}
// The first line differs between the commands and is passed in; the rule on how the fee is divided
// is the same for both.
RPCArg SubtractFeeFromOutputsArg(const std::string& first_line)
{
    return {"subtractFeeFromOutputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
            first_line +
                "\nThe fee will be equally deducted from the amount of each specified output.\n"
                "Those recipients will receive less vorlanes than you enter in their corresponding amount field.\n"
                "If no outputs are specified here, the sender pays the fee.",
            {
                {"vout_index", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
                 "The zero-based output index, before a change output is added."},
            }};
}

/** The funding commands' own options followed by the four shared ones. */
std::vector<RPCArg> WithFundingOptions(std::vector<RPCArg> own)
{
    // The loop runs over a temporary list that lives until the loop ends, so its elements can be
    // moved out instead of copied. The order is what the help text shows: a command's own options,
    // then the shared ones.
    for (RPCArg& arg : FundingOptionArgs()) own.push_back(std::move(arg));
    return own;
}

// Both commands reply with the same three fields. The name, type and description of the first one
// vary: "hex" for a raw transaction, "psbt" for the other format.
RPCResult FundedResult(const std::string& key, RPCResult::Type type, const std::string& description)
{
    return RPCResult{RPCResult::Type::OBJ, "", "",
                     {
                         {type, key, description},
                         {RPCResult::Type::AMOUNT, "fee", std::string{"Fee in "} + CURRENCY_UNIT + " the resulting transaction pays"},
                         {RPCResult::Type::NUM, "changepos", "The position of the added change output, or -1"},
                     }};
}

/** [{address: 0.5}] for the help examples. */
UniValue OneOutputExample(const std::string& address)
{
    // Building the value as JSON lets the help formatter do the quoting, instead of escaping it by
    // hand.
    UniValue output{UniValue::VOBJ};
    output.AppendField(address, RealValue(0.5));
    UniValue outputs{UniValue::VARR};
    outputs.Append(std::move(output));
    return outputs;
}

int ChangePosition(const CreatedTransactionResult& created)
{
    // Turns the missing position into the -1 that the reply documents, so a caller can tell "no
    // change output" from change at index 0.
    return created.change_pos ? static_cast<int>(*created.change_pos) : -1;
}

} // namespace

// This and the argument builders after it have external linkage, unlike the helpers above, so
// other commands can describe the same options with the same words.
RPCArg IncludeUnsafeArg()
{
    return {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{false}, INCLUDE_UNSAFE_HELP};
}

RPCArg MaxTxWeightArg()
{
    return {"max_tx_weight", RPCArg::Type::NUM, RPCArg::Default{WALLET_MAX_TX_WEIGHT}, MAX_TX_WEIGHT_HELP};
}

// The display options are a parameter because the argument appears in more than one form.
// FundingOptionArgs, for example, asks for a version that can also be given by position.
RPCArg ConfTargetArg(RPCArgDisplayOptions opts)
{
    return {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"},
            "Confirmation target in blocks", std::move(opts)};
}

RPCArg EstimateModeArg(RPCArgDisplayOptions opts)
{
    return {"estimate_mode", RPCArg::Type::STR, RPCArg::Default{"unset"},
            "The fee estimate mode, must be one of (case insensitive):\n" + FeeModesHelpText(FEE_MODE_DEFAULT_INFO),
            std::move(opts)};
}

RPCArg FeeRateArg()
{
    return {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
            "Specify a fee rate in token/vB."};
}

// Describes the two shapes an element of the outputs list may have: an address with an amount, or
// the key "data" with hex bytes. Both are marked as omittable because one element uses one of
// them.
std::vector<RPCArg> OutputListArgs()
{
    return {
        {"", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::OMITTABLE, "",
         {
             {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
              std::string{"A key-value pair. The key (string) is the vorlane address,\nthe value (float or string) is the amount in "} +
                  CURRENCY_UNIT},
         }},
        {"", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE, "",
         {
             {"data", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED,
              "A key-value pair. The key must be \"data\", the value is hex-encoded data that becomes a part of an "
              "OP_RETURN output"},
         }},
    };
}

// These entries document the options for the help text. Reading them is the work of
// ReadFundingOptions, so a change to a name has to be made in both places and in the option table.
std::vector<RPCArg> FundingOptionArgs()
{
    std::vector<RPCArg> args;
    args.push_back(ConfTargetArg({.also_positional = true}));
    args.push_back(EstimateModeArg({.also_positional = true}));
    args.push_back({"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultText{"wallet default"},
                    "Marks this transaction as BIP125-replaceable.\n"
                    "Allows this transaction to be replaced by a transaction with higher fees"});
    args.push_back({"solving_data", RPCArg::Type::OBJ, RPCArg::Presence::OMITTABLE,
                    "Keys and scripts needed for producing a final transaction with a dummy signature.\n"
                    "Used for fee estimation during coin selection.",
                    {
                        {"pubkeys", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "Public keys involved in this transaction.",
                         {{"pubkey", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "A public key"}}},
                        {"scripts", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR}, "Scripts involved in this transaction.",
                         {{"script", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE, "A script"}}},
                        {"descriptors", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
                         "Descriptors that provide solving data for this transaction.",
                         {{"descriptor", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "A descriptor"}}},
                    }});
    return args;
}

CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                         const std::vector<CRecipient>& recipients, const UniValue& options,
                                         CCoinControl& coin_control, bool override_min_fee)
{
    // The outputs have to arrive as recipients, because those also say who pays the fee. Outputs
    // left in the transaction would be a second source for the same payments.
    CHECK_NONFATAL(tx.vout.empty());
    // Coins the caller could already have seen confirmed must be available to the selection.
    wallet.WaitForChainSync();
    return FundTransactionSynced(wallet, tx, recipients, options, coin_control, override_min_fee);
}

// Fills coin_control and returns the two choices that have no place in it, the change position and
// whether to lock the chosen coins. Values already in coin_control act as defaults. The options
// object's keys are checked before the three settings at the end are read, so those are covered by
// the same table.
FundingChoices ReadFundingOptions(const CWallet& wallet, const UniValue& options, size_t recipient_count,
                                  CCoinControl& coin_control, bool override_min_fee)
{
    FundingChoices choices;
    // Null means that no options were given. In both cases the fee and change settings stay as the
    // caller prepared them.
    if (options.IsNull() || options.IsBool()) {
        // The older form: a bool that only decides watch-only selection.
        coin_control.m_include_watching = IncludeWatchOnlyArgument(options, wallet);
    } else {
        ReadOptionsObject(wallet, options, recipient_count, coin_control, choices.change_position,
                          choices.lock_unspents, override_min_fee);
    }
    // Read after the general settings, so that an error in the options object is reported before
    // the longer work of parsing keys, scripts and descriptors.
    if (Has(options, "solving_data")) ReadSolvingData(options["solving_data"], coin_control.m_solving_data);
    if (Has(options, "input_weights")) ReadInputWeights(options["input_weights"], coin_control);
    if (Has(options, "max_tx_weight")) coin_control.m_max_tx_weight = options["max_tx_weight"].getInt<int32_t>();
    return choices;
}

// Expects the wallet to have caught up with the chain already. Option errors are reported before a
// missing output, because the options are read first.
CreatedTransactionResult FundTransactionSynced(CWallet& wallet, const CMutableTransaction& tx,
                                               const std::vector<CRecipient>& recipients, const UniValue& options,
                                               CCoinControl& coin_control, bool override_min_fee)
{
    CHECK_NONFATAL(tx.vout.empty());
    const FundingChoices choices =
        ReadFundingOptions(wallet, options, recipients.size(), coin_control, override_min_fee);
    // Refused here for both commands, so a transaction that would consist of inputs and change
    // alone is not built.
    if (recipients.empty()) Refuse(RPC_INVALID_PARAMETER, "TX must have at least one output");

    // The qualifier selects the namespace although a parameter has the same name: before "::" the
    // lookup ignores variables. Without it the call would not compile, as the parameter hides
    // nothing but is no scope either; the argument list then picks the overload that builds the
    // transaction, not the one above.
    util::Result<CreatedTransactionResult> funded =
        wallet::FundTransaction(wallet, tx, recipients, choices.change_position, choices.lock_unspents, coin_control);
    // The lower layer returns its failure as a value; here it becomes an RPC error with the
    // untranslated text.
    if (!funded) Refuse(RPC_WALLET_ERROR, util::ErrorString(funded).original);
    // Moves the transaction and its details out of the result wrapper, which is about to be
    // destroyed, instead of copying them.
    return std::move(*funded);
}

// Funds the transaction and lets `finish` turn it into a reply, all under one hold of the wallet
// lock. This lets a command that fails late undo the coin locks the funding step made, without
// another thread acting on those coins in between.
UniValue FundTransactionAndFinish(CWallet& wallet, const CMutableTransaction& tx,
                                  const std::vector<CRecipient>& recipients, const UniValue& options,
                                  CCoinControl& coin_control, bool override_min_fee,
                                  const std::function<UniValue(const CreatedTransactionResult&)>& finish)
{
    LOCK(wallet.m_wallet_mutex);
    // Has to be recorded before funding, since afterwards the new locks could not be told from
    // those the user had set. The ordering matters too: the binary search below needs a sorted
    // list.
    std::vector<COutPoint> locked_before;
    wallet.ListLockedOutputs(locked_before); // in outpoint order
    const CreatedTransactionResult funded =
        FundTransactionSynced(wallet, tx, recipients, options, coin_control, override_min_fee);
    try {
        // A normal return keeps the new locks, which is what "lockUnspents" asks for.
        return finish(funded);
    } catch (...) {
        // A refused call leaves no coin locked that it locked itself.
        for (const CTxIn& input : funded.tx->vin) {
            // Suppose coin A was locked before the call, and the funded transaction spends A and
            // B. If `finish` throws, B is unlocked and A stays locked.
            if (!std::binary_search(locked_before.begin(), locked_before.end(), input.prevout)) {
                wallet.UnlockOutput(input.prevout);
            }
        }
        // Rethrows the error from `finish` unchanged, so the undo does not hide the cause.
        throw;
    }
}

RPCHelpMan fundrawtransaction()
{
    return RPCHelpMan{
        "fundrawtransaction",
        "\nIf the transaction has no inputs, they will be automatically selected to meet its out value.\n"
        "It will add at most one change output to the outputs.\n"
        "No existing outputs will be modified unless \"subtractFeeFromOutputs\" is specified.\n"
        "Note that inputs which were signed may need to be resigned after completion since in/outputs have been "
        "added.\n"
        "The inputs added will not be signed, use signrawtransactionwithkey\n"
        "or signrawtransactionwithwallet for that.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n"
        "Note that all inputs selected must be of standard form and P2SH scripts must be\n"
        "in the wallet using importaddress or addmultisigaddress (to calculate fees).\n"
        "You can see whether this is the case by checking the \"solvable\" field in the listunspent output.\n"
        "Only pay-to-pubkey, multisig, and P2SH versions thereof are currently supported for watch-only.\n"
        "Note that if specifying an exact fee rate, the resulting transaction may have a higher fee rate\n"
        "if the transaction has unconfirmed inputs. This is because the wallet will attempt to make the\n"
        "entire package have the given fee rate, not the resulting transaction.\n",
        {
            {"hexstring", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The hex string of the raw transaction"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE,
             "For backward compatibility: passing in a true instead of an object will result in "
             "{\"includeWatching\":true}",
             WithFundingOptions({
                 {"add_inputs", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "For a transaction with existing inputs, automatically include more if they are not enough."},
                 IncludeUnsafeArg(),
                 {"minconf", RPCArg::Type::NUM, RPCArg::Default{0},
                  "If add_inputs is specified, require inputs with at least this many confirmations."},
                 {"maxconf", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
                  "If add_inputs is specified, require inputs with at most this many confirmations."},
                 ChangeAddressArg(),
                 ChangePositionArg(),
                 {"change_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"}, CHANGE_TYPE_HELP},
                 {"includeWatching", RPCArg::Type::BOOL,
                  RPCArg::DefaultText{"true for watch-only wallets, otherwise false"},
                  "Also select inputs which are watch only.\n"
                  "Only solvable inputs can be used. Watch-only destinations are solvable if the public key and/or "
                  "output script was imported,\n"
                  "e.g. with 'importpubkey' or 'importmulti' with the 'pubkeys' or 'desc' field."},
                 {"lockUnspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
                 FeeRateArg(),
                 FeeRateCoinArg(),
                 SubtractFeeFromOutputsArg("The integers."),
                 {"input_weights",
                  RPCArg::Type::ARR,
                  RPCArg::Presence::OMITTABLE,
                  "Inputs and their corresponding weights",
                  {
                      {"",
                       RPCArg::Type::OBJ,
                       RPCArg::Presence::OMITTABLE,
                       "",
                       {
                           {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                           {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output index"},
                           {"weight", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED,
                            "The maximum weight for this input, including the weight of the outpoint and sequence "
                            "number. "
                            "Note that serialized signature sizes are not guaranteed to be consistent, so the maximum "
                            "DER "
                            "signatures size of 73 bytes should be used when considering ECDSA signatures.Remember to "
                            "convert serialized sizes to weight units when necessary."},
                       }},
                  }},
                 MaxTxWeightArg(),
                 {"segwit_inputs_only", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Whether to only use segwit inputs for transaction."},
             }),
             RPCArgDisplayOptions{.no_type_check = true, .oneline_description = "options"}},
            IsWitnessArgDoc(),
        },
        FundedResult("hex", RPCResult::Type::STR_HEX, "The resulting raw transaction (hex-encoded string)"),
        RPCHelpExamples{
            "\nCreate a transaction with no inputs\n" +
            FormatCliHelpExample("createrawtransaction", "\"[]\" \"{\\\"myaddress\\\":0.01}\"") +
            "\nAdd sufficient unsigned inputs to meet the output value\n" +
            FormatCliHelpExample("fundrawtransaction", "\"rawtransactionhex\"") + "\nSign the transaction\n" +
            FormatCliHelpExample("signrawtransactionwithwallet", "\"fundedtransactionhex\"") +
            "\nSend the transaction\n" + FormatCliHelpExample("sendrawtransaction", "\"signedtransactionhex\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The handler decodes the transaction, turns its outputs into recipients, empties the
            // output list and funds what is left. The inputs stay in the transaction and are
            // passed along as already chosen.
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;

            const UniValue& iswitness = request.params[2];
            // Absent means that both readings are tried. True allows the witness format alone and
            // false the older format alone, which helps where the same bytes could be read either
            // way.
            const bool try_witness = iswitness.IsNull() || iswitness.AsBool();
            const bool try_no_witness = iswitness.IsNull() || !iswitness.AsBool();
            CMutableTransaction tx;
            if (!DecodeHexTransaction(tx, request.params[0].AsString(), try_no_witness, try_witness)) {
                Refuse(RPC_DESERIALIZATION_ERROR, "TX decode failed");
            }
            // Can be an object, a bool or null. The type check is switched off for this argument,
            // and ReadFundingOptions sorts the forms out.
            const UniValue options = request.params[1];

            // Filled in the order of the transaction's outputs, so an index in
            // "subtractFeeFromOutputs" points to the same output in both lists.
            ParsedTxOutputs outputs;
            outputs.reserve(tx.vout.size());
            for (const CTxOut& out : tx.vout) {
                // A script without an address stays a no-destination that keeps the script.
                CTxDestination dest;
                ExtractDestination(out.scriptPubKey, dest);
                outputs.emplace_back(std::move(dest), out.nValue);
            }
            // Outputs of a raw transaction have no names; a text entry can only be a placeholder.
            const std::vector<std::string> names(tx.vout.size(), "dummy");
            // This option is handled here and not in the funding step, because the result is part
            // of the recipients: each one carries the mark that its amount pays a share of the
            // fee.
            const std::set<int> subtract = ParseSubtractFeeOutputs(options["subtractFeeFromOutputs"], names);
            const std::vector<CRecipient> recipients = MakeRecipients(outputs, subtract);

            CCoinControl coin_control;
            // The default for this command even if the transaction already has inputs. An
            // "add_inputs" in the options overrides it, since the options are read later.
            coin_control.m_add_inputs = true;
            // Done after the outputs have been copied into the recipients. The funding step checks
            // that the list is empty and builds the outputs anew.
            tx.vout.clear();
            const CreatedTransactionResult funded =
                FundTransaction(*pwallet, tx, recipients, options, coin_control, /*override_min_fee=*/true);

            UniValue result{UniValue::VOBJ};
            // The funded transaction is encoded as it is: the added inputs are unsigned, and
            // nothing is stored or sent.
            result.AppendField("hex", EncodeHexTransaction(*funded.tx));
            result.AppendField("fee", AmountToUniValue(funded.fee));
            result.AppendField("changepos", ChangePosition(funded));
            return result;
        }};
}

// Differs from fundrawtransaction in building the transaction from its parts and in doing more
// work after the funding. That later work can fail, which is why it is passed to
// FundTransactionAndFinish as a function.
RPCHelpMan walletcreatefundedpsbt()
{
    const std::string& address = HelpExampleAddresses()[0];
    return RPCHelpMan{
        "walletcreatefundedpsbt",
        "\nCreates and funds a transaction in the Partially Signed Transaction format.\n"
        "Implements the Creator and Updater roles.\n"
        "All existing inputs must either have their previous output transaction be in the wallet\n"
        "or be in the UTXO set. Solving data must be provided for non-wallet inputs.\n",
        {
            {"inputs",
             RPCArg::Type::ARR,
             RPCArg::Presence::OMITTABLE,
             "Leave empty to add inputs automatically. See add_inputs option.",
             {
                 {"",
                  RPCArg::Type::OBJ,
                  RPCArg::Presence::OMITTABLE,
                  "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                      {"sequence", RPCArg::Type::NUM,
                       RPCArg::DefaultText{
                           "depends on the value of the 'locktime' and 'options.replaceable' arguments"},
                       "The sequence number"},
                      {"weight", RPCArg::Type::NUM, RPCArg::DefaultText{"Calculated from wallet and solving data"},
                       HELP_INPUT_WEIGHT},
                  }},
             }},
            {"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "The outputs specified as key-value pairs.\n"
             "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be "
             "duplicated.\n"
             "At least one output of either type must be specified.\n"
             "For compatibility reasons, a dictionary, which holds the key-value pairs directly, is also\n"
             "accepted as second parameter.",
             OutputListArgs(), RPCArgDisplayOptions{.no_type_check = true}},
            {"locktime", RPCArg::Type::NUM,
             RPCArg::DefaultText{"locktime close to block height to prevent fee sniping"},
             "Raw locktime. Non-0 value also locktime-activates inputs"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             WithFundingOptions({
                 {"add_inputs", RPCArg::Type::BOOL,
                  RPCArg::DefaultText{"false when \"inputs\" are specified, true otherwise"},
                  "Automatically include coins from the wallet to cover the target amount.\n"},
                 IncludeUnsafeArg(),
                 {"minconf", RPCArg::Type::NUM, RPCArg::Default{0},
                  "If add_inputs is specified, require inputs with at least this many confirmations."},
                 {"maxconf", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
                  "If add_inputs is specified, require inputs with at most this many confirmations."},
                 ChangeAddressArg(),
                 ChangePositionArg(),
                 {"change_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"}, CHANGE_TYPE_HELP},
                 {"includeWatching", RPCArg::Type::BOOL,
                  RPCArg::DefaultText{"true for watch-only wallets, otherwise false"},
                  "Also select inputs which are watch only"},
                 {"lockUnspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
                 FeeRateArg(),
                 FeeRateCoinArg(),
                 SubtractFeeFromOutputsArg("The outputs to subtract the fee from."),
                 MaxTxWeightArg(),
             }),
             RPCArgDisplayOptions{.oneline_description = "options"}},
            {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include BIP 32 derivation paths for public keys if we know them"},
        },
        FundedResult("psbt", RPCResult::Type::STR, "The resulting raw transaction (base64-encoded string)"),
        RPCHelpExamples{
            "\nCreate a PSBT with automatically picked inputs that sends 0.5 " + std::string{CURRENCY_UNIT} +
            " to an address and has a fee rate of 2 token/vB:\n" +
            FormatCliHelpExample("walletcreatefundedpsbt",
                                 "\"[]\" \"[{\\\"" + address +
                                     "\\\":0.5}]\" 0 \"{\\\"add_inputs\\\":true,\\\"fee_rate\\\":2}\"") +
            "\nCreate the same PSBT as the above one instead using named arguments:\n" +
            FormatCliNamedHelpExample("walletcreatefundedpsbt",
                                      {{"outputs", OneOutputExample(address)}, {"add_inputs", true}, {"fee_rate", 2}})},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            CWallet& wallet = *pwallet;
            // Done at the start, without the wallet lock. The funding step used here does not wait
            // on its own and runs with that lock held.
            wallet.WaitForChainSync();

            // A copy, because the weights given with the inputs are moved into it below while the
            // request stays unchanged. A missing argument becomes an empty object, so that there
            // is something to put them into.
            UniValue options = request.params[3].IsNull() ? UniValue{UniValue::VOBJ} : request.params[3];
            const UniValue& replaceable = options["replaceable"];
            // Settled before the transaction is built, because it influences the sequence numbers
            // of the inputs. The wallet's own setting is read under its lock. The result is a
            // plain bool, so nothing below depends on the reference into the options, which are
            // changed later.
            const bool rbf = replaceable.IsNull() ? WITH_LOCK(wallet.m_wallet_mutex, return wallet.m_signal_rbf)
                                                  : replaceable.AsBool();
            const UniValue& inputs = request.params[0];
            // Checks the inputs, outputs and locktime and sets the sequence numbers. Its outputs
            // are dropped again further down, since the funding step takes them as recipients.
            CMutableTransaction tx = BuildRawTransaction(inputs, request.params[1], request.params[2], rbf);

            // The outputs may come as a list or as a single object, and this gives one form for
            // both. The keys and the recipients are taken from the same object, so their order
            // agrees.
            const UniValue outputs_object = NormalizeTxOutputs(request.params[1]);
            const std::set<int> subtract = ParseSubtractFeeOutputs(options["subtractFeeFromOutputs"], outputs_object.Keys());
            const std::vector<CRecipient> recipients = MakeRecipients(ParseTxOutputs(outputs_object), subtract);

            CCoinControl coin_control;
            // Inputs the caller chose are all it wants spent, unless it asks for more.
            coin_control.m_add_inputs = tx.vin.empty();
            // The funding step reads weights from "input_weights" in the options, while this
            // command takes them with each input. They have to be moved before the options are
            // read.
            MoveInputWeightsIntoOptions(inputs, options);
            tx.vout.clear();
            // Leaving the argument out counts as true, in line with the documented default.
            const bool bip32derivs = request.params[4].IsNull() || request.params[4].AsBool();
            // Runs inside FundTransactionAndFinish with the wallet lock held. It captures by
            // reference, which is fine because the call returns before the handler's variables go
            // away.
            const auto finish = [&](const CreatedTransactionResult& funded) {
                CMutableTransaction funded_tx{*funded.tx};
                // Applied when the caller named no locktime; an explicit 0 counts as named and is
                // kept. It has to happen before the PSBT is made, as the PSBT takes over the
                // transaction with its locktime.
                if (request.params[2].IsNull()) ApplyAntiFeeSniping(wallet, funded_tx);

                PartiallySignedTransaction psbt{funded_tx};
                bool complete = true;
                // Adds what the wallet knows about the inputs and outputs without signing. Whether
                // the result is complete is not reported, since the signatures are still to come;
                // `complete` is there because the call needs it.
                if (const auto error = wallet.FillPSBT(psbt, complete, /*sighash=*/1, /*sign=*/false, bip32derivs,
                                                       /*n_signed=*/nullptr, /*finalize=*/true)) {
                    // Throwing from here makes FundTransactionAndFinish release the coins that
                    // this call locked.
                    throw MakePsbtRpcError(*error);
                }

                UniValue result{UniValue::VOBJ};
                result.AppendField("psbt", EncodeBase64PsbtForReply(psbt));
                // The fee is the one found by the funding step. Changing the locktime afterwards
                // does not alter it, because the field has a fixed size.
                result.AppendField("fee", AmountToUniValue(funded.fee));
                result.AppendField("changepos", ChangePosition(funded));
                return result;
            };
            return FundTransactionAndFinish(wallet, tx, recipients, options, coin_control, /*override_min_fee=*/true,
                                            finish);
        }};
}

} // namespace wallet

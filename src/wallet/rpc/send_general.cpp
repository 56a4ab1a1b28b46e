// send and FinishSpendTransaction.

#include <wallet/rpc/send_general.h>

#include <core_io.h>
#include <kernel/tx_check.h>
#include <psbt.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/key_io.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/fund.h>
#include <wallet/rpc/spend_options.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wallet {
namespace {

// Reads a boolean option and tells a missing key from a present one. `absent` stands in only when
// the key is not there at all; a key that is there goes to AsBool whatever its value, so an
// explicit null is not treated as missing.
bool OptionFlag(const UniValue& options, std::string_view key, bool absent)
{
    size_t pos;
    return options.KeyIndex(key, pos) ? options[key].AsBool() : absent;
}

} // namespace

// Last step of both send and sendall: send calls it on the funded transaction, sendall on the
// finished sweep. `tx` is taken by value because the lock time may still be changed here. sendall
// relies on errors leaving as exceptions, since its caller step undoes its coin locks in a catch
// block.
UniValue FinishSpendTransaction(CWallet& wallet, const UniValue& options, CMutableTransaction tx)
{
    size_t pos;
    // The presence of the key counts, not its value: a caller who passes "locktime": 0 keeps 0.
    // This has to come before the PSBT is made from `tx`, because signatures cover the lock time
    // and a later change would make them invalid.
    if (!options.KeyIndex("locktime", pos)) ApplyAntiFeeSniping(wallet, tx);

    PartiallySignedTransaction psbt{tx};
    // Both fill passes write to this flag, but neither result decides anything:
    // FinalizeAndExtractPSBT overwrites it below, and that value steers the commit and the reply.
    bool complete = true;
    // Derivation paths first, so that a PSBT handed out carries them; the signatures are added
    // in a second pass that leaves the paths alone.
    (void)wallet.FillPSBT(psbt, complete, /*sighash=*/0, /*sign=*/false, /*bip32derivs=*/true);
    // Gathers texts from up to three places, in this order: the signing pass, the relay after a
    // commit, and the size check of the encoded PSBT. None of them stops the call.
    std::vector<bilingual_str> warnings;
    // A value returned here is an error and ends the call. Signatures that are merely missing are
    // a different case: they show up as `complete` being false after finalizing, and the caller
    // gets the PSBT back.
    if (const auto error = wallet.FillPSBT(psbt, complete, /*sighash=*/0, /*sign=*/true, /*bip32derivs=*/false,
                                           /*n_signed=*/nullptr, /*finalize=*/true, &warnings)) {
        // Thrown before anything is committed, so no transaction has been stored or relayed at
        // this point.
        throw MakePsbtRpcError(*error);
    }
    CMutableTransaction final_tx;
    // `final_tx` is used only when this gives true; otherwise the reply is made from `psbt` alone.
    complete = FinalizeAndExtractPSBT(psbt, final_tx);

    // These two defaults must stay the same as those behind `commits` in the handler of send. If
    // they drifted apart, a transaction could be committed here without its outputs having been
    // checked there.
    const bool psbt_wanted = OptionFlag(options, "psbt", false);
    const bool add_to_wallet = OptionFlag(options, "add_to_wallet", true);
    // Declared outside the branch because the reply is put together further down. For an
    // incomplete transaction both stay empty and neither is reported.
    std::string hex;
    std::string txid;
    if (complete) {
        // Empties `final_tx`, which must not be read afterwards. The hex, the id and the commit
        // all use this one object, so they cannot describe different transactions.
        const CTransactionRef ref = MakeTransactionRef(std::move(final_tx));
        hex = EncodeHexTransaction(*ref);
        txid = ref->GetHash().GetHex();
        // With neither option given, a complete transaction is committed and the reply holds
        // "txid" and "complete", plus any warnings. With "psbt" true it is not committed, even if
        // "add_to_wallet" is true as well, and the reply holds "psbt", "txid" and "hex".
        if (add_to_wallet && !psbt_wanted) {
            bilingual_str relay_warning;
            wallet.CommitTransaction(ref, /*map_value=*/{}, /*order_form=*/{}, &relay_warning);
            // A relay problem is reported as a warning and not thrown, so the caller still learns
            // the id of the transaction that was committed.
            if (!relay_warning.empty()) warnings.push_back(relay_warning);
        }
    }

    std::optional<std::string> psbt_text;
    // An incomplete transaction comes back as a PSBT whatever the options say, since the
    // signatures made so far would otherwise be lost to the caller. With "add_to_wallet" false the
    // PSBT is given even when the transaction is complete, next to the hex.
    if (psbt_wanted || !complete || !add_to_wallet) {
        // The reply has a place for warnings: the PSBT is still handed over, with word that the
        // server would not read it back.
        psbt_text = EncodeBase64Psbt(psbt);
        if (const auto over = PsbtOverRequestLimit(psbt_text->size())) warnings.push_back(Untranslated(*over));
    }
    UniValue result{UniValue::VOBJ};
    if (!warnings.empty()) result.AppendField("warnings", BilingualStringsToUniValue(warnings));
    // Moves the text out, so its size has to be checked before this line.
    if (psbt_text) result.AppendField("psbt", std::move(*psbt_text));
    if (complete) {
        result.AppendField("txid", txid);
        // The exact opposite of the commit condition above: a complete transaction is either
        // committed or handed out as hex. Change the two conditions together, or a caller could
        // get neither.
        if (!add_to_wallet || psbt_wanted) result.AppendField("hex", hex);
    }
    result.AppendField("complete", complete);
    return result;
}

// One description for both commands. "complete" is the only field that is not optional, because it
// is appended on every path; the optional marks of the others follow the conditions in
// FinishSpendTransaction and must change with them.
RPCResult FinishSpendResult()
{
    return RPCResult{RPCResult::Type::OBJ, "", "",
                     {
                         {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                         {RPCResult::Type::STR_HEX, "txid", /*optional=*/true,
                          "The transaction id for the send. Only 1 transaction is created regardless of the number of addresses."},
                         {RPCResult::Type::STR_HEX, "hex", /*optional=*/true,
                          "If add_to_wallet is false, the hex-encoded raw transaction with signature(s)"},
                         {RPCResult::Type::STR, "psbt", /*optional=*/true,
                          "If more signatures are needed, or if add_to_wallet is false, the base64-encoded (partially) signed "
                          "transaction"},
                         {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warnings detected during processing",
                          {{RPCResult::Type::STR, "", ""}}},
                     }};
}

// The handler reads its arguments by position: outputs is 0, the confirmation target 1, the
// estimate mode 2, the fee rate 3 and options 4. A new argument placed before the end of this list
// shifts the indices used in the handler.
RPCHelpMan send()
{
    const std::string& address = HelpExampleAddresses()[0];
    const std::string one_output = "'{\"" + address + "\": 0.1}'";
    return RPCHelpMan{
        "send",
        "\nEXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\nSend a transaction.\n",
        {
            {"outputs", RPCArg::Type::ARR, RPCArg::Presence::REQUIRED,
             "The outputs specified as key-value pairs.\n"
             "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be "
             "duplicated.\n"
             "At least one output of either type must be specified.\n"
             "For convenience, a dictionary, which holds the key-value pairs directly, is also accepted.",
             OutputListArgs(), RPCArgDisplayOptions{.no_type_check = true}},
            ConfTargetArg(),
            EstimateModeArg(),
            FeeRateArg(),
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             [] {
                 // Built in a lambda that is called at once, because the options of send and the
                 // shared ones from FundingOptionArgs have to be joined into a single list at run
                 // time.
                 std::vector<RPCArg> own{
                     {"add_inputs", RPCArg::Type::BOOL,
                      RPCArg::DefaultText{"false when \"inputs\" are specified, true otherwise"},
                      "Automatically include coins from the wallet to cover the target amount.\n"},
                     IncludeUnsafeArg(),
                     {"minconf", RPCArg::Type::NUM, RPCArg::Default{0},
                      "If add_inputs is specified, require inputs with at least this many confirmations."},
                     {"maxconf", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
                      "If add_inputs is specified, require inputs with at most this many confirmations."},
                     {"add_to_wallet", RPCArg::Type::BOOL, RPCArg::Default{true},
                      "When false, returns a serialized transaction which will not be added to the wallet or "
                      "broadcast"},
                     {"change_address", RPCArg::Type::STR, RPCArg::DefaultText{"automatic"},
                      "The vorlane address to receive the change"},
                     {"change_position", RPCArg::Type::NUM, RPCArg::DefaultText{"random"},
                      "The index of the change output"},
                     {"change_type", RPCArg::Type::STR, RPCArg::DefaultText{"set by -changetype"},
                      "The output type to use. Only valid if change_address is not specified. Options are \"legacy\", "
                      "\"p2sh-segwit\", \"bech32\" and \"bech32m\"."},
                     {"fee_rate", RPCArg::Type::AMOUNT,
                      RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
                      "Specify a fee rate in token/vB.", RPCArgDisplayOptions{.also_positional = true}},
                     {"include_watching", RPCArg::Type::BOOL,
                      RPCArg::DefaultText{"true for watch-only wallets, otherwise false"},
                      "Also select inputs which are watch only.\n"
                      "Only solvable inputs can be used. Watch-only destinations are solvable if the public key and/or "
                      "output script was imported,\n"
                      "e.g. with 'importpubkey' or 'importmulti' with the 'pubkeys' or 'desc' field."},
                     {"inputs",
                      RPCArg::Type::ARR,
                      RPCArg::Default{UniValue::VARR},
                      "Specify inputs instead of adding them automatically.",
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
                                    "depends on the value of the 'replaceable' and 'locktime' arguments"},
                                "The sequence number"},
                               {"weight", RPCArg::Type::NUM,
                                RPCArg::DefaultText{"Calculated from wallet and solving data"}, HELP_INPUT_WEIGHT},
                           }},
                      }},
                     {"locktime", RPCArg::Type::NUM,
                      RPCArg::DefaultText{"locktime close to block height to prevent fee sniping"},
                      "Raw locktime. Non-0 value also locktime-activates inputs"},
                     {"lock_unspents", RPCArg::Type::BOOL, RPCArg::Default{false}, "Lock selected unspent outputs"},
                     {"psbt", RPCArg::Type::BOOL, RPCArg::DefaultText{"automatic"},
                      "Always return a PSBT, implies add_to_wallet=false."},
                     {"subtract_fee_from_outputs",
                      RPCArg::Type::ARR,
                      RPCArg::Default{UniValue::VARR},
                      "Outputs to subtract the fee from, specified as integer indices.\n"
                      "The fee will be equally deducted from the amount of each specified output.\n"
                      "Those recipients will receive less vorlanes than you enter in their corresponding amount "
                      "field.\n"
                      "If no outputs are specified here, the sender pays the fee.",
                      {
                          {"vout_index", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
                           "The zero-based output index, before a change output is added."},
                      }},
                     MaxTxWeightArg(),
                 };
                 for (RPCArg& arg : FundingOptionArgs()) own.push_back(std::move(arg));
                 return own;
             }(),
             RPCArgDisplayOptions{.oneline_description = "options"}},
        },
        FinishSpendResult(),
        RPCHelpExamples{
            "\nSend 0.1 " + std::string{CURRENCY_UNIT} +
            " with a confirmation target of 6 blocks in economical fee estimate mode\n" +
            FormatCliHelpExample("send", one_output + " 6 economical") + "Send 0.2 " + CURRENCY_UNIT +
            " with a fee rate of 1.1 token/vB using positional arguments\n" +
            FormatCliHelpExample("send", "'{\"" + address + "\": 0.2}' null \"unset\" 1.1") + "Send 0.2 " +
            CURRENCY_UNIT + " with a fee rate of 1 token/vB using the options argument\n" +
            FormatCliHelpExample("send", "'{\"" + address + "\": 0.2}' null \"unset\" null '{\"fee_rate\": 1}'") +
            "Send 0.3 " + CURRENCY_UNIT + " with a fee rate of 25 token/vB using named arguments\n" +
            FormatCliHelpExample("-named send", "outputs='{\"" + address + "\": 0.3}' fee_rate=25") +
            "Create a transaction that should confirm the next block, with a specific input, and return result "
            "without adding to wallet or broadcasting to the network\n" +
            FormatCliHelpExample(
                "send",
                one_output +
                    " 1 economical null '{\"add_to_wallet\": false, \"inputs\": "
                    "[{\"txid\":\"a08e6907dbbd3d809776dbfc5d82e371b764ed838b5655e72f463568df1aadf0\", \"vout\":1}]}'")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Holding the shared pointer keeps the wallet object alive until the handler returns;
            // the plain reference taken below depends on it.
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            CWallet& wallet = *pwallet;

            // A copy, because the steps below write to it while the request is const. Omitted
            // options become an empty object, so the later key lookups need no null check.
            UniValue options = request.params[4].IsNull() ? UniValue{UniValue::VOBJ} : request.params[4];
            // Folds the positional fee arguments into the options, so that funding gets its fee
            // settings from one place.
            MergeFeeArgumentsIntoOptions(request.params[1], request.params[2], request.params[3], options);
            RejectCamelCaseOptions(options);
            const UniValue& replaceable = options["replaceable"];
            // An explicit false wins over the wallet's setting; only a missing or null value falls
            // back to it. The lock is held just for that read and is free again before the wait
            // for chain notifications below.
            const bool rbf = replaceable.IsNull() ? WITH_LOCK(wallet.m_wallet_mutex, return wallet.m_signal_rbf)
                                                  : replaceable.AsBool();

            const UniValue outputs = NormalizeTxOutputs(request.params[0]);
            // The indices refer to positions in `outputs`, and `parsed` is made from the same
            // object, so MakeRecipients can match the two. Index 0 is the first output the caller
            // listed, wherever change ends up later.
            const std::set<int> subtract = ParseSubtractFeeOutputs(options["subtract_fee_from_outputs"], outputs.Keys());
            const ParsedTxOutputs parsed = ParseTxOutputs(outputs);
            // Decided before signing, so it cannot know whether the transaction will be complete.
            // A send that later turns out to lack signatures has therefore passed the same checks,
            // although it ends as a PSBT.
            const bool commits = OptionFlag(options, "add_to_wallet", true) && !OptionFlag(options, "psbt", false);
            if (commits) {
                // A committed transaction the network refuses would keep its coins spent.
                RefuseOutputsTheNetworkRefuses(parsed, outputs.Keys());
                // The change address is not among the outputs, so it needs a check of its own.
                if (const UniValue& change = options["change_address"]; change.IsStr()) {
                    const CTxDestination dest = AddressToDestination(change.GetValStr());
                    // An address that does not decode is passed over here, not refused. The amount
                    // is 0 because the change is not known until the transaction is funded.
                    if (IsValidDestination(dest)) RefuseOutputsTheNetworkRefuses({{dest, 0}}, {change.GetValStr()});
                }
            }
            const std::vector<CRecipient> recipients = MakeRecipients(parsed, subtract);

            // A copy and not a reference: MoveInputWeightsIntoOptions reads `inputs` while it
            // changes `options`, and a reference into `options` might not survive that.
            const UniValue inputs = options["inputs"];
            // Wanted for its inputs, their sequence numbers and the lock time; the outputs it also
            // creates are dropped again below.
            CMutableTransaction tx = BuildRawTransaction(inputs, request.params[0], options["locktime"], rbf);
            CCoinControl coin_control;
            // Gives the default named in the help text: a caller who lists two inputs gets no
            // automatic ones, while an empty "inputs" array counts the same as none.
            coin_control.m_add_inputs = tx.vin.empty();
            size_t pos;
            // Without the key the coin control keeps its own default limit. It has to be set
            // before funding, which is where the coin control is used.
            if (options.KeyIndex("max_tx_weight", pos)) {
                coin_control.m_max_tx_weight = options["max_tx_weight"].getInt<int32_t>();
            }
            MoveInputWeightsIntoOptions(inputs, options);
            // From here the payments travel in `recipients`, which also carries the choice of who
            // pays the fee. Outputs left in `tx` would describe the same payments a second time.
            tx.vout.clear();

            // Coins the caller could already have seen confirmed must be available; then the
            // wallet lock stays held to the commit, so a second payment cannot take the same coins.
            wallet.WaitForChainSync();
            return FundTransactionAndFinish(wallet, tx, recipients, options, coin_control, /*override_min_fee=*/false,
                                            [&](const CreatedTransactionResult& funded) {
                                                // The funded transaction is shared and const, so a
                                                // mutable copy is passed on for the lock time and
                                                // the signatures. `options` is the same object that
                                                // funding used, so both steps go by the same
                                                // settings.
                                                return FinishSpendTransaction(wallet, options,
                                                                              CMutableTransaction{*funded.tx});
                                            });
        }};
}

} // namespace wallet

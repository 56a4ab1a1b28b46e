// sendtoaddress and sendmany: the arguments become a recipient list, the notes kept with the
// wallet transaction and a coin control, and both end in SendToRecipients. Every argument is
// read and refused before anything is built, so a refusal leaves the wallet untouched.

#include <wallet/rpc/send.h>

#include <common/messages.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/random.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/fund.h>
#include <wallet/rpc/spend_options.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

namespace wallet {
namespace {

RPCArg ReplaceableArg()
{
    return {"replaceable", RPCArg::Type::BOOL, RPCArg::DefaultText{"wallet default"},
            "Signal that this transaction can be replaced by a transaction (BIP 125)"};
}
RPCArg VerboseArg()
{
    return {"verbose", RPCArg::Type::BOOL, RPCArg::Default{false}, "If true, return extra information about the transaction."};
}

RPCResultList PaymentResults(const std::string& txid_description)
{
    return {
        RPCResult{"if verbose is not set or set to false", RPCResult::Type::STR_HEX, "txid", txid_description, {}},
        RPCResult{"if verbose is set to true", RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "txid", txid_description},
                      {RPCResult::Type::STR, "fee_reason", "The transaction fee reason."},
                  }},
    };
}

/** The notes kept with the wallet transaction: each given, non-empty text under its key. */
void AddNote(mapValue_t& map_value, const std::string& key, const UniValue& value)
{
    if (!value.IsNull() && !value.AsString().empty()) map_value[key] = value.AsString();
}

/** The parsed outputs of an amounts object with the text of each, refused when the network would
 *  refuse one of them. */
ParsedTxOutputs ParsePaymentOutputs(const UniValue& amounts)
{
    ParsedTxOutputs outputs = ParseTxOutputs(amounts);
    RefuseOutputsTheNetworkRefuses(outputs, amounts.Keys());
    return outputs;
}

} // namespace

UniValue SendToRecipients(CWallet& wallet, const CCoinControl& coin_control, std::vector<CRecipient>& recipients,
                          mapValue_t map_value, bool verbose)
{
    EnsureWalletIsUnlockedForRpc(wallet);
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Error: Private keys are disabled for this wallet");
    }
    // The order the caller listed the payments in must not show in the transaction.
    {
        FastRandomContext rng;
        for (size_t i = 1; i < recipients.size(); ++i) {
            std::swap(recipients[i], recipients[rng.randrange(i + 1)]);
        }
    }
    util::Result<CreatedTransactionResult> created =
        CreateTransaction(wallet, recipients, /*change_pos=*/std::nullopt, coin_control, /*sign=*/true);
    if (!created) throw MakeRpcErrorObject(RPC_WALLET_INSUFFICIENT_FUNDS, util::ErrorString(created).original);
    const CTransactionRef tx = created->tx;
    wallet.CommitTransaction(tx, std::move(map_value), /*order_form=*/{});
    if (!verbose) return tx->GetHash().GetHex();
    UniValue result{UniValue::VOBJ};
    result.AppendField("txid", tx->GetHash().GetHex());
    result.AppendField("fee_reason", FeeReasonString(created->fee_calc.reason));
    return result;
}

RPCHelpMan sendtoaddress()
{
    const std::vector<std::string>& addresses = HelpExampleAddresses();
    const std::string& address = addresses[0];
    return RPCHelpMan{
        "sendtoaddress",
        "Send an amount to a given address." + HELP_REQUIRING_PASSPHRASE,
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The vorlane address to send to."},
            {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
             std::string{"The amount in "} + CURRENCY_UNIT + " to send. eg 0.1"},
            {"comment", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "A comment used to store what the transaction is for.\n"
             "This is not part of the transaction, just kept in your wallet."},
            {"comment_to", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE,
             "A comment to store the name of the person or organization\n"
             "to which you're sending the transaction. This is not part of the \n"
             "transaction, just kept in your wallet."},
            {"subtractfeefromamount", RPCArg::Type::BOOL, RPCArg::Default{false},
             "The fee will be deducted from the amount being sent.\n"
             "The recipient will receive less coins than you enter in the amount field."},
            ReplaceableArg(),
            ConfTargetArg(),
            EstimateModeArg(),
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{true},
             "(only available if avoid_reuse wallet flag is set) Avoid spending from dirty addresses; addresses are "
             "considered\n"
             "dirty if they have previously been used in a transaction. If true, this also activates avoidpartialspends, "
             "grouping outputs by their addresses."},
            FeeRateArg(),
            VerboseArg(),
        },
        PaymentResults("The transaction id."),
        RPCHelpExamples{
            "\nSend 0.1 " + std::string{CURRENCY_UNIT} + "\n" +
            FormatCliHelpExample("sendtoaddress", "\"" + address + "\" 0.1") +
            "\nSend 0.1 " + CURRENCY_UNIT +
            " with a confirmation target of 6 blocks in economical fee estimate mode using positional arguments\n" +
            FormatCliHelpExample("sendtoaddress", "\"" + address + "\" 0.1 \"donation\" \"sean's outpost\" false true 6 economical") +
            "\nSend 0.1 " + CURRENCY_UNIT +
            " with a fee rate of 1.1 token/vB, subtract fee from amount, BIP125-replaceable, using positional arguments\n" +
            FormatCliHelpExample("sendtoaddress", "\"" + address + "\" 0.1 \"drinks\" \"room77\" true true null \"unset\" null 1.1") +
            "\nSend 0.2 " + CURRENCY_UNIT +
            " with a confirmation target of 6 blocks in economical fee estimate mode using named arguments\n" +
            FormatCliHelpExample("-named sendtoaddress", "address=\"" + address + "\" amount=0.2 conf_target=6 estimate_mode=\"economical\"") +
            "\nSend 0.5 " + CURRENCY_UNIT + " with a fee rate of 25 token/vB using named arguments\n" +
            FormatCliHelpExample("-named sendtoaddress", "address=\"" + address + "\" amount=0.5 fee_rate=25") +
            FormatCliHelpExample("-named sendtoaddress",
                                 "address=\"" + address + "\" amount=0.5 fee_rate=25 subtractfeefromamount=false "
                                 "replaceable=true avoid_reuse=true comment=\"2 pizzas\" comment_to=\"jeremy\" verbose=true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            // Answers must cover at least the blocks the caller could already have seen.
            pwallet->WaitForChainSync();
            LOCK(pwallet->m_wallet_mutex);

            mapValue_t map_value;
            AddNote(map_value, "comment", request.params[2]);
            AddNote(map_value, "to", request.params[3]);

            CCoinControl coin_control;
            if (!request.params[5].IsNull()) coin_control.m_replaceable = request.params[5].AsBool();
            coin_control.m_avoid_reuse = AvoidReuseArgument(*pwallet, request.params[8]);
            if (coin_control.m_avoid_reuse) coin_control.m_avoid_partial_spends = true;
            SetCoinControlFeeOptions(*pwallet, coin_control, request.params[6], request.params[7], request.params[9],
                                     /*override_min_fee=*/false);

            EnsureWalletIsUnlockedForRpc(*pwallet);

            UniValue amounts{UniValue::VOBJ};
            amounts.AppendField(request.params[0].AsString(), request.params[1]);
            const ParsedTxOutputs outputs = ParsePaymentOutputs(amounts);
            std::set<int> subtract;
            if (!request.params[4].IsNull() && request.params[4].AsBool()) subtract.insert(0);
            std::vector<CRecipient> recipients = MakeRecipients(outputs, subtract);
            const bool verbose = !request.params[10].IsNull() && request.params[10].AsBool();
            return SendToRecipients(*pwallet, coin_control, recipients, map_value, verbose);
        }};
}

RPCHelpMan sendmany()
{
    const std::vector<std::string>& addresses = HelpExampleAddresses();
    const std::string amounts_example =
        "\"{\\\"" + addresses[0] + "\\\":0.01,\\\"" + addresses[1] + "\\\":0.02}\"";
    return RPCHelpMan{
        "sendmany",
        "Send multiple times. Amounts are double-precision floating point numbers." + HELP_REQUIRING_PASSPHRASE,
        {
            {"dummy", RPCArg::Type::STR, RPCArg::Default{""}, "Must be set to \"\" for backwards compatibility.",
             RPCArgDisplayOptions{.oneline_description = "\"\""}},
            {"amounts", RPCArg::Type::OBJ_USER_KEYS, RPCArg::Presence::REQUIRED, "The addresses and amounts",
             {
                 {"address", RPCArg::Type::AMOUNT, RPCArg::Presence::REQUIRED,
                  std::string{"The vorlane address is the key, the numeric amount (can be string) in "} + CURRENCY_UNIT +
                      " is the value"},
             }},
            {"minconf", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE, "Ignored dummy value"},
            {"comment", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "A comment"},
            {"subtractfeefrom", RPCArg::Type::ARR, RPCArg::Presence::OMITTABLE,
             "The addresses.\n"
             "The fee will be equally deducted from the amount of each selected address.\n"
             "Those recipients will receive less coins than you enter in their corresponding amount field.\n"
             "If no addresses are specified here, the sender pays the fee.",
             {
                 {"address", RPCArg::Type::STR, RPCArg::Presence::OMITTABLE, "Subtract fee from this address"},
             }},
            ReplaceableArg(),
            ConfTargetArg(),
            EstimateModeArg(),
            FeeRateArg(),
            VerboseArg(),
        },
        PaymentResults("The transaction id for the send. Only 1 transaction is created regardless of\n"
                       "the number of addresses."),
        RPCHelpExamples{
            "\nSend two amounts to two different addresses:\n" +
            FormatCliHelpExample("sendmany", "\"\" " + amounts_example) +
            "\nSend two amounts to two different addresses setting the confirmation and comment:\n" +
            FormatCliHelpExample("sendmany", "\"\" " + amounts_example + " 6 \"testing\"") +
            "\nSend two amounts to two different addresses, subtract fee from amount:\n" +
            FormatCliHelpExample("sendmany", "\"\" " + amounts_example + " 1 \"\" \"[\\\"" + addresses[0] + "\\\",\\\"" +
                                                 addresses[1] + "\\\"]\"") +
            "\nAs a JSON-RPC call\n" +
            FormatRpcHelpExample("sendmany", "\"\", {\"" + addresses[0] + "\":0.01,\"" + addresses[1] +
                                                 "\":0.02}, 6, \"testing\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            pwallet->WaitForChainSync();
            LOCK(pwallet->m_wallet_mutex);

            if (!request.params[0].IsNull() && !request.params[0].AsString().empty()) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Dummy value must be set to \"\"");
            }
            const UniValue amounts = request.params[1].AsObject();

            mapValue_t map_value;
            AddNote(map_value, "comment", request.params[3]);

            CCoinControl coin_control;
            if (!request.params[5].IsNull()) coin_control.m_replaceable = request.params[5].AsBool();
            SetCoinControlFeeOptions(*pwallet, coin_control, request.params[6], request.params[7], request.params[8],
                                     /*override_min_fee=*/false);

            const std::set<int> subtract = ParseSubtractFeeOutputs(request.params[4], amounts.Keys());
            const ParsedTxOutputs outputs = ParsePaymentOutputs(amounts);
            std::vector<CRecipient> recipients = MakeRecipients(outputs, subtract);
            const bool verbose = !request.params[9].IsNull() && request.params[9].AsBool();
            return SendToRecipients(*pwallet, coin_control, recipients, std::move(map_value), verbose);
        }};
}

} // namespace wallet

// Fuzz target for the argument readers of the transaction-building commands, reached with the
// positional parameters a client sends, in the order the commands' handlers read them:
//   rpc_command_args  the first byte picks the command, the rest is its params array:
//     0 createrawtransaction / createpsbt: inputs, outputs, locktime, replaceable
//     1 walletcreatefundedpsbt: inputs, outputs, locktime, options (replaceable,
//       subtractFeeFromOutputs, input weights moved into the options)
//     2 send: outputs, conf_target, estimate_mode, fee_rate, options (fee arguments merged,
//       camel-case names refused, subtract_fee_from_outputs, the network's output rule unless
//       "psbt" or not "add_to_wallet", inputs and locktime of the options)
//     3 signrawtransactionwithkey / descriptorprocesspsbt's prevtxs, with a signing provider
//       (the first byte's next bit: without one, as the wallet reads them)
//     4 importdescriptors: the timestamp of every request
// Every refusal is a JSON error object or a JSON value of the wrong kind (std::runtime_error);
// a failed internal check (NonFatalCheckError) or a crash is a finding.
#include <test/fuzz/fuzz.h>

#include <coins/coin.h>
#include <json/univalue.h>
#include <primitives/transaction.h>
#include <rpc/rawtransaction_util.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/spend_options.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace {

/** The parameter at `i`, null past the end (as a request's missing positional arguments). */
const UniValue& Param(const UniValue& params, size_t i)
{
    static const UniValue null;
    return i < params.size() ? params[i] : null;
}

UniValue OptionsAt(const UniValue& params, size_t i)
{
    const UniValue& given = Param(params, i);
    return given.IsNull() ? UniValue{UniValue::VOBJ} : given;
}

std::optional<bool> Replaceable(const UniValue& value)
{
    if (value.IsNull()) return std::nullopt;
    return value.AsBool();
}

void CreateRawTransaction(const UniValue& params)
{
    (void)BuildRawTransaction(Param(params, 0), Param(params, 1), Param(params, 2), Replaceable(Param(params, 3)));
}

void WalletCreateFundedPsbt(const UniValue& params)
{
    UniValue options = OptionsAt(params, 3);
    const bool rbf = Replaceable(options["replaceable"]).value_or(true);
    const UniValue& inputs = Param(params, 0);
    (void)BuildRawTransaction(inputs, Param(params, 1), Param(params, 2), rbf);
    const UniValue outputs = NormalizeTxOutputs(Param(params, 1));
    const std::set<int> subtract = wallet::ParseSubtractFeeOutputs(options["subtractFeeFromOutputs"], outputs.Keys());
    (void)wallet::MakeRecipients(ParseTxOutputs(outputs), subtract);
    wallet::MoveInputWeightsIntoOptions(inputs, options);
}

void Send(const UniValue& params)
{
    UniValue options = OptionsAt(params, 4);
    wallet::MergeFeeArgumentsIntoOptions(Param(params, 1), Param(params, 2), Param(params, 3), options);
    wallet::RejectCamelCaseOptions(options);
    const bool rbf = Replaceable(options["replaceable"]).value_or(true);
    const UniValue outputs = NormalizeTxOutputs(Param(params, 0));
    const std::set<int> subtract =
        wallet::ParseSubtractFeeOutputs(options["subtract_fee_from_outputs"], outputs.Keys());
    const ParsedTxOutputs parsed = ParseTxOutputs(outputs);
    const UniValue& add_to_wallet = options["add_to_wallet"];
    const UniValue& psbt = options["psbt"];
    if ((add_to_wallet.IsNull() || add_to_wallet.AsBool()) && !(!psbt.IsNull() && psbt.AsBool())) {
        // Only a transaction the command commits must pass the network's output rule.
        wallet::RefuseOutputsTheNetworkRefuses(parsed, outputs.Keys());
    }
    (void)wallet::MakeRecipients(parsed, subtract);
    const UniValue inputs = options["inputs"];
    (void)BuildRawTransaction(inputs, Param(params, 0), options["locktime"], rbf);
    wallet::MoveInputWeightsIntoOptions(inputs, options);
}

void Prevtxs(const UniValue& params, bool with_provider)
{
    FlatSigningProvider provider;
    std::map<COutPoint, Coin> coins;
    ParsePrevoutsJson(Param(params, 0), with_provider ? &provider : nullptr, coins);
}

void ImportTimestamps(const UniValue& params)
{
    const UniValue& requests = Param(params, 0);
    if (!requests.IsArray()) return;
    for (const UniValue& request : requests.Values()) (void)wallet::ReadImportTimestamp(request, 1'700'000'000);
}

} // namespace

FUZZ_TARGET_INIT(rpc_command_args, FuzzInitRegtest)
{
    if (buffer.empty()) return;
    UniValue params;
    if (!params.Parse(std::string(buffer.begin() + 1, buffer.end())) || !params.IsArray()) return;
    try {
        switch (buffer[0] % 5) {
        case 0: CreateRawTransaction(params); break;
        case 1: WalletCreateFundedPsbt(params); break;
        case 2: Send(params); break;
        case 3: Prevtxs(params, (buffer[0] / 5) % 2 == 0); break;
        case 4: ImportTimestamps(params); break;
        }
    } catch (const UniValue& error) {
        Check(error.IsObject());
    } catch (const NonFatalCheckError&) {
        Check(false);
    } catch (const std::runtime_error&) {}
}

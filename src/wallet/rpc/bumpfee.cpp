// bumpfee and psbtbumpfee: the options become a coin control and new outputs, and the wallet's
// fee bumper builds, signs and commits the replacement.

#include <wallet/rpc/bumpfee.h>

#include <common/messages.h>
#include <core_io.h>
#include <policy/feerate.h>
#include <policy/rbf.h>
#include <psbt.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/check.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/rpc/fund.h>
#include <wallet/rpc/spend_options.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <optional>
#include <vector>

namespace wallet {
namespace {

// Defines the two fee-bumping commands as one handler whose behaviour is switched by the command
// name. Each call turns the JSON options into a coin control, a list of new outputs and an
// optional change index, then waits for the chain, takes the wallet lock and tests replaceability.
// CreateFeeRateBump next builds an unsigned replacement and reports both fees. From there bumpfee
// signs and then commits it, while psbtbumpfee only fills a PSBT and commits nothing. One error
// list runs through the steps: its first text becomes the thrown message on a refusal, and on
// success all its texts go into the reply.
RpcErrorCode BumpErrorCode(feebumper::BumpResult result)
{
    switch (result) {
    case feebumper::BumpResult::INVALID_ADDRESS_OR_KEY: return RPC_INVALID_ADDRESS_OR_KEY;
    case feebumper::BumpResult::INVALID_REQUEST: return RPC_INVALID_REQUEST;
    case feebumper::BumpResult::INVALID_PARAMETER: return RPC_INVALID_PARAMETER;
    case feebumper::BumpResult::WALLET_ERROR: return RPC_WALLET_ERROR;
    // Takes every value without a case of its own, OK included, so the caller has to test for OK
    // before asking for a code.
    default: return RPC_MISC_ERROR;
    }
}

// A JSON-RPC error carries a single message, so just the first text is sent, in its untranslated
// form. The empty test matters because front() on an empty vector is undefined; an empty list
// gives an empty message. As the function never returns, callers can go on below it as if the step
// had succeeded.
[[noreturn]] void RefuseWithFirst(RpcErrorCode code, const std::vector<bilingual_str>& errors)
{
    throw MakeRpcErrorObject(code, errors.empty() ? std::string{} : errors.front().original);
}

} // namespace

RPCHelpMan bumpfee_helper(const std::string& method_name)
{
    // An exact comparison: every name other than "psbtbumpfee" gets the signing and committing
    // behaviour. The handler captures this flag by value because it is called long after this
    // function has returned.
    const bool want_psbt = method_name == "psbtbumpfee";
    // CFeeRate counts per 1000 vbytes, so 1000 here reads as 1 token/vB in the help text. It
    // serves the help only and plays no part in the fee calculation.
    const std::string incremental_fee = CFeeRate{1000}.Format(FeeEstimateMode::TOKEN_VB);
    return RPCHelpMan{
        method_name,
        "Bumps the fee of a transaction T, replacing it with a new transaction B.\n" +
            std::string{want_psbt ? "Returns a PSBT instead of creating and signing a new transaction.\n" : ""} +
            "A transaction with the given txid must be in the wallet.\n"
            "The command will pay the additional fee by reducing change outputs or adding inputs when necessary.\n"
            "It may add a new change output if one does not already exist.\n"
            "All inputs in the original transaction will be included in the replacement transaction.\n"
            "The command will fail if the wallet or mempool contains a transaction that spends one of T's outputs.\n"
            "By default, the new fee will be calculated automatically using the estimatesmartfee RPC.\n"
            "The user can specify a confirmation target for estimatesmartfee.\n"
            "Alternatively, the user can specify a fee rate in token/vB for the new transaction.\n"
            "At a minimum, the new fee rate must be high enough to pay an additional new relay fee (incrementalfee\n"
            "returned by getnetworkinfo) to enter the node's mempool.\n"
            "* WARNING: before version 0.21, fee_rate was in " + std::string{CURRENCY_UNIT} +
            "/kvB. As of 0.21, fee_rate is in token/vB. *\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The txid to be bumped"},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Presence::OMITTABLE, "",
             {
                 {"conf_target", RPCArg::Type::NUM, RPCArg::DefaultText{"wallet -txconfirmtarget"},
                  "Confirmation target in blocks\n"},
                 {"fee_rate", RPCArg::Type::AMOUNT, RPCArg::DefaultText{"not set, fall back to wallet fee estimation"},
                  "\nSpecify a fee rate in token/vB instead of relying on the built-in fee estimator.\n"
                  "Must be at least " + incremental_fee + " higher than the current transaction fee rate.\n"
                  "WARNING: before version 0.21, fee_rate was in " + std::string{CURRENCY_UNIT} +
                      "/kvB. As of 0.21, fee_rate is in token/vB.\n"},
                 {"replaceable", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Whether the new transaction should be\n"
                  "marked bip-125 replaceable. If true, the sequence numbers in the transaction will\n"
                  "be set to 0xfffffffd. If false, any input sequence numbers in the\n"
                  "transaction will be set to 0xfffffffe\n"
                  "so the new transaction will not be explicitly bip-125 replaceable (though it may\n"
                  "still be replaceable in practice, for example if it has unconfirmed ancestors which\n"
                  "are replaceable).\n"},
                 {"require_replacable", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Fail (with an exception) if the target txid is not considered replacable (eg, BIP 125)."},
                 EstimateModeArg(),
                 {"outputs", RPCArg::Type::ARR, RPCArg::Default{UniValue::VARR},
                  "The outputs specified as key-value pairs.\n"
                  "Each key may only appear once, i.e. there can only be one 'data' output, and no address may be duplicated.\n"
                  "At least one output of either type must be specified.\n"
                  "Cannot be provided if 'original_change_index' is specified.",
                  OutputListArgs(), RPCArgDisplayOptions{.no_type_check = true}},
                 {"original_change_index", RPCArg::Type::NUM, RPCArg::DefaultText{"not set, detect change automatically"},
                  "The 0-based index of the change output on the original transaction. The indicated output will be "
                  "recycled into the new change output on the bumped transaction. The remainder after paying the "
                  "recipients and fees will be sent to the output script of the original change output. The change "
                  "output’s amount can increase if bumping the transaction adds new inputs, otherwise it will "
                  "decrease. Cannot be used in combination with the 'outputs' option."},
             },
             RPCArgDisplayOptions{.oneline_description = "options"}},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      want_psbt ? RPCResult{RPCResult::Type::STR, "psbt", "The base64-encoded unsigned PSBT of the new transaction."}
                                : RPCResult{RPCResult::Type::STR_HEX, "txid", "The id of the new transaction."},
                      {RPCResult::Type::AMOUNT, "origfee", "The fee of the replaced transaction."},
                      {RPCResult::Type::AMOUNT, "fee", "The fee of the new transaction."},
                      {RPCResult::Type::ARR, "errors", "Errors encountered during processing (may be empty).",
                       {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCHelpExamples{"\nBump the fee, get the new transaction's " + std::string{want_psbt ? "psbt" : "txid"} + "\n" +
                        FormatCliHelpExample(method_name, "<txid>")},
        [want_psbt](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            // The reference is valid as long as pwallet holds its share of the wallet, which is
            // until the handler returns.
            CWallet& wallet = *pwallet;
            const bool keys_disabled = wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
            // bumpfee has to sign, so it needs private keys or an external signer. A wallet with
            // keys disabled and no signer is turned away here, before any option is read; the same
            // wallet passes under psbtbumpfee because want_psbt is true.
            if (!want_psbt && keys_disabled && !wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR, "bumpfee is not available with wallets that have private keys "
                                                           "disabled. Use psbtbumpfee instead.");
            }
            const Txid txid = Txid::FromUint256(ParseHashArg(request.params[0], "txid"));

            CCoinControl coin_control;
            // A wallet without private keys can hold only coins it watches, so those must be
            // allowed as inputs when the bump has to add some.
            coin_control.m_include_watching = keys_disabled;
            // This default and the one for require_replaceable stand when the options are omitted
            // or lack the key. They repeat the defaults given in the help text, so the two places
            // have to change together.
            coin_control.m_replaceable = true;
            std::vector<CTxOut> outputs;
            std::optional<uint32_t> original_change_index;
            bool require_replaceable = true;
            const UniValue& options = request.params[1];
            if (!options.IsNull()) {
                // The first member says whether any type is accepted, the second names the one
                // required. fee_rate and outputs are listed with {true} below, which leaves their
                // types to the code that parses them.
                const ExpectedJsonType NUM{false, UniValue::VNUM}, BOOL{false, UniValue::VBOOL};
                // The strict check makes a misspelt option an error instead of silently bumping
                // with defaults. The deprecated confTarget has to be listed for that reason,
                // although the help does not mention it.
                CheckObjectKeys(options,
                                {{"confTarget", NUM}, {"conf_target", NUM}, {"fee_rate", {true}},
                                 {"replaceable", BOOL}, {"require_replacable", BOOL},
                                 {"estimate_mode", {false, UniValue::VSTR}}, {"outputs", {true}},
                                 {"original_change_index", NUM}},
                                /*allow_null=*/true, /*strict=*/true);
                size_t pos;
                // Presence is tested, not value, so giving both spellings is refused even when one
                // of them is null. The position written to pos is not used here or in the later
                // lookups.
                const bool old_name = options.KeyIndex("confTarget", pos);
                if (old_name && options.KeyIndex("conf_target", pos)) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "confTarget and conf_target options should not both be "
                                                                    "set. Use conf_target (confTarget is deprecated).");
                }
                // An absent key reads as null, so with neither spelling given the fee options
                // receive a null target.
                const UniValue& conf_target = old_name ? options["confTarget"] : options["conf_target"];
                // KeyIndex also finds a key whose value is null, so an explicit null reaches
                // AsBool instead of keeping the default. The outputs option differs: there null
                // counts as not given.
                if (options.KeyIndex("replaceable", pos)) coin_control.m_replaceable = options["replaceable"].AsBool();
                SetCoinControlFeeOptions(wallet, coin_control, conf_target, options["estimate_mode"], options["fee_rate"],
                                         /*override_min_fee=*/false);
                if (const UniValue& given = options["outputs"]; !given.IsNull()) {
                    // An empty array is refused because it would leave the vector empty, which
                    // CreateFeeRateBump could not tell from the option being absent.
                    if (given.IsArray() && given.empty()) {
                        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, output argument cannot be an empty array");
                    }
                    const UniValue object = NormalizeTxOutputs(given);
                    const ParsedTxOutputs parsed = ParseTxOutputs(object);
                    // A replacement the network refuses would leave the old payment replaced in
                    // the wallet by one that never confirms.
                    if (!want_psbt) RefuseOutputsTheNetworkRefuses(parsed, object.Keys());
                    for (const auto& [dest, amount] : parsed) outputs.emplace_back(amount, ScriptForDestination(dest));
                }
                if (options.KeyIndex("original_change_index", pos)) {
                    // The conversion throws for a number that does not fit, so -1 is refused and
                    // does not wrap to a huge index. Whether the index exists in the transaction
                    // is not known yet, as the wallet has not been consulted.
                    original_change_index = options["original_change_index"].getInt<uint32_t>();
                }
                if (options.KeyIndex("require_replacable", pos)) {
                    require_replaceable = options["require_replacable"].AsBool();
                }
            }

            // Replacements must see every block the caller could already have seen.
            wallet.WaitForChainSync();
            // Taken after the wait, because catching up with new blocks needs this lock too.
            LOCK(wallet.m_wallet_mutex);

            if (require_replaceable) {
                // BIP 125 signals replaceability by an input sequence of at most 0xfffffffd; a
                // transaction whose inputs are all 0xfffffffe or higher stops here. A txid the
                // wallet does not know skips this test and goes on to CreateFeeRateBump.
                if (const CWalletTx* wtx = wallet.FindWalletTx(txid); wtx && !HasReplaceableSequence(*wtx->tx)) {
                    throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Transaction is not BIP 125 replaceable");
                }
            }
            // Applies to both commands, also to psbtbumpfee, which does not sign.
            EnsureWalletIsUnlockedForRpc(wallet);

            std::vector<bilingual_str> errors;
            // The fees have no initial values and are read only after CreateFeeRateBump has
            // reported OK.
            CAmount old_fee;
            CAmount new_fee;
            CMutableTransaction mtx;
            // require_mine is set for bumpfee alone, since it must sign at once, while a PSBT can
            // be passed on to other signers. An empty outputs vector and an unset index mean the
            // caller gave neither.
            const feebumper::BumpResult created = feebumper::CreateFeeRateBump(
                wallet, txid, coin_control, errors, old_fee, new_fee, mtx, /*require_mine=*/!want_psbt, outputs,
                original_change_index);
            if (created != feebumper::BumpResult::OK) RefuseWithFirst(BumpErrorCode(created), errors);

            UniValue result{UniValue::VOBJ};
            if (!want_psbt) {
                // Signing comes before the commit, so a failure here throws while the replacement
                // is still only a local variable.
                if (!feebumper::SignBump(wallet, mtx)) {
                    throw MakeRpcErrorObject(RPC_WALLET_ERROR, wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)
                                                                   ? "Transaction incomplete. Try psbtbumpfee instead."
                                                                   : "Can't sign transaction.");
                }
                Txid bumped;
                // mtx is moved from and must not be used afterwards. Failures at this stage all
                // carry the wallet error code, whatever the result value, and bumped is read only
                // after OK.
                if (feebumper::CommitBump(wallet, txid, std::move(mtx), errors, bumped) != feebumper::BumpResult::OK) {
                    RefuseWithFirst(RPC_WALLET_ERROR, errors);
                }
                result.AppendField("txid", bumped.GetHex());
            } else {
                // Built from a copy of the unsigned transaction. This branch never calls
                // CommitBump, so the caller has to get the result signed and sent.
                PartiallySignedTransaction psbt{mtx};
                bool complete = false;
                // Whether the replacement is complete unsigned (inputs that need no signature)
                // is no fault; only a failed fill is.
                const auto error = wallet.FillPSBT(psbt, complete, /*sighash=*/0, /*sign=*/false, /*bip32derivs=*/true);
                // A failed fill is treated as an internal error: the check throws, which fails
                // this call without ending the process.
                CHECK_NONFATAL(!error);
                result.AppendField("psbt", EncodeBase64PsbtForReply(psbt));
            }
            result.AppendField("origfee", AmountToUniValue(old_fee));
            result.AppendField("fee", AmountToUniValue(new_fee));
            // After a success these texts are notes, not refusals. The array is added even when
            // empty, so callers can rely on the key.
            UniValue texts{UniValue::VARR};
            for (const bilingual_str& error : errors) texts.Append(error.original);
            result.AppendField("errors", std::move(texts));
            return result;
        }};
}

// The string is both the published command name and the mode switch compared in bumpfee_helper, so
// a rename has to be made in both places.
RPCHelpMan bumpfee() { return bumpfee_helper("bumpfee"); }
RPCHelpMan psbtbumpfee() { return bumpfee_helper("psbtbumpfee"); }

} // namespace wallet

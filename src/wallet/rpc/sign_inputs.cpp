// signrawtransactionwithwallet and walletprocesspsbt: the wallet's keys applied to transactions
// the wallet did not build.

#include <wallet/rpc/sign_inputs.h>

#include <coins/coin.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <psbt.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wallet {

// Each request runs through a fixed chain: decode the hex, take the wallet lock, check that the
// wallet is unlocked, gather the coins being spent, sign in place, report. Because decoding comes
// first, hex that does not parse is answered with the deserialization error even when the wallet
// is locked.
RPCHelpMan signrawtransactionwithwallet()
{
    // The argument table and the lambda are tied together by position only: hexstring is
    // params[0], prevtxs params[1] and sighashtype params[2]. Reordering the table without
    // changing those indexes would make the lambda read the wrong argument.
    return RPCHelpMan{
        "signrawtransactionwithwallet",
        "\nSign inputs for raw transaction (serialized, hex-encoded).\n"
        "The second optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but may not yet be in the block chain." +
            HELP_REQUIRING_PASSPHRASE,
        {
            {"hexstring", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction hex string"},
            {"prevtxs",
             RPCArg::Type::ARR,
             RPCArg::Presence::OMITTABLE,
             "The previous dependent transaction outputs",
             {
                 {"",
                  RPCArg::Type::OBJ,
                  RPCArg::Presence::OMITTABLE,
                  "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The output number"},
                      {"scriptPubKey", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The output script"},
                      {"redeemScript", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE,
                       "(required for P2SH) redeem script"},
                      {"witnessScript", RPCArg::Type::STR_HEX, RPCArg::Presence::OMITTABLE,
                       "(required for P2WSH or P2SH-P2WSH) witness script"},
                      {"amount", RPCArg::Type::AMOUNT, RPCArg::Presence::OMITTABLE,
                       "(required for Segwit inputs) the amount spent"},
                  }},
             }},
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
             "The signature hash type. Must be one of\n" + std::string{SIGHASH_TYPE_NAMES_HELP}},
        },
        SignResultDoc(),
        RPCHelpExamples{FormatCliHelpExample("signrawtransactionwithwallet", "\"myhex\"") +
                        FormatRpcHelpExample("signrawtransactionwithwallet", "\"myhex\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet object alive until the answer is built, so the
            // reference taken from it below stays valid for the whole call.
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            // With no wallet to work on, the answer is a JSON null instead of an error object.
            if (!pwallet) return UniValue::VNULL;
            const CWallet& wallet = *pwallet;

            CMutableTransaction tx;
            // Only the extended serialization is accepted. There a zero byte after the version is
            // the witness marker, which is also how a legacy transaction without inputs would
            // begin; hence the hint about inputs in the error text.
            if (!DecodeHexTransaction(tx, request.params[0].AsString(), /*allow_legacy=*/false, /*allow_extended=*/true)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.");
            }

            // Held through signing, so the keys cannot be locked away half-way.
            LOCK(wallet.m_wallet_mutex);
            // Checked under the lock and before any coin lookup, so a locked wallet is refused
            // without touching the chain or reading prevtxs.
            EnsureWalletIsUnlockedForRpc(wallet);

            // The map's keys are the question and its values the answer: each spent outpoint goes
            // in with an empty Coin, and fillCoins looks up just those keys. Two inputs naming the
            // same outpoint share one entry.
            std::map<COutPoint, Coin> coins;
            for (const CTxIn& input : tx.vin) coins.emplace(input.prevout, Coin{});
            // The chain lookup comes before prevtxs are parsed, so the parser works on a map that
            // already holds what the node knows and can add outputs that are not in a block yet.
            wallet.chain().fillCoins(coins);
            // The wallet's own scripts are all it signs with: the caller's redeem and witness
            // scripts are not taken in.
            ParsePrevoutsJson(request.params[1], /*provider=*/nullptr, coins);
            // An omitted argument arrives as null, which selects the default type.
            const int sighash = ParseSighashArg(request.params[2]);

            // Errors are collected per input instead of thrown. With three inputs of which the
            // wallet can sign two, the caller still gets the transaction back carrying those two
            // signatures, with complete set to false.
            std::map<int, bilingual_str> input_errors;
            std::optional<CAmount> spent_total;
            // Signatures are written into tx itself, so the answer must be built from tx after
            // this call and not from the decoded hex.
            const bool complete = wallet.SignInputs(tx, coins, sighash, input_errors, &spent_total);
            UniValue result{UniValue::VOBJ};
            SignResultToJson(tx, complete, coins, input_errors, result, spent_total);
            return result;
        }};
}

// Settings come either as one object in the second position or as separate positional values. Both
// forms are reduced to the same four locals, and from there on a single path fills, signs and
// encodes the PSBT.
RPCHelpMan walletprocesspsbt()
{
    return RPCHelpMan{
        "walletprocesspsbt",
        "\nUpdate a PSBT with input information from our wallet and then sign inputs\n"
        "that we can sign for." +
            HELP_REQUIRING_PASSPHRASE,
        {
            {"psbt", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The transaction base64 string"},
            {"options|sign",
             {RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Type::BOOL},
             RPCArg::Presence::OMITTABLE,
             "",
             {
                 {"sign", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Also sign the transaction when updating (requires wallet to be unlocked)",
                  RPCArgDisplayOptions{.also_positional = true}},
                 {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT for Taproot, ALL otherwise"},
                  "The signature hash type to sign with if not specified by the PSBT. Must be one of\n" +
                      std::string{SIGHASH_TYPE_NAMES_HELP},
                  RPCArgDisplayOptions{.also_positional = true}},
                 {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true},
                  "Include BIP 32 derivation paths for public keys if we know them",
                  RPCArgDisplayOptions{.also_positional = true}},
                 {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "Also finalize inputs if possible",
                  RPCArgDisplayOptions{.also_positional = true}},
             },
             RPCArgDisplayOptions{.oneline_description = "options"}},
            {"sighashtype", RPCArg::Type::STR, RPCArg::Default{"DEFAULT"}, "for backwards compatibility",
             RPCArgDisplayOptions{.hidden_in_help = true}},
            {"bip32derivs", RPCArg::Type::BOOL, RPCArg::Default{true}, "for backwards compatibility",
             RPCArgDisplayOptions{.hidden_in_help = true}},
            {"finalize", RPCArg::Type::BOOL, RPCArg::Default{true}, "for backwards compatibility",
             RPCArgDisplayOptions{.hidden_in_help = true}},
        },
        RPCResult{
            RPCResult::Type::OBJ,
            "",
            "",
            {
                {RPCResult::Type::STR, "psbt", "The base64-encoded partially signed transaction"},
                {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                {RPCResult::Type::ARR,
                 "warnings",
                 /*optional=*/true,
                 "Warnings detected during processing",
                 {{RPCResult::Type::STR, "", ""}}},
                {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The hex-encoded network transaction if complete"},
            }},
        RPCHelpExamples{FormatCliHelpExample("walletprocesspsbt", "\"psbt\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet = GetWalletForJSONRPCRequest(request);
            if (!pwallet) return UniValue::VNULL;
            const CWallet& wallet = *pwallet;
            // Inputs the caller could already have seen confirmed must be known to the filling.
            pwallet->WaitForChainSync();

            PartiallySignedTransaction psbt;
            std::string error;
            if (!DecodeBase64Psbt(psbt, request.params[0].AsString(), error)) {
                throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "TX decode failed " + error);
            }

            // Parsing a null value yields the default type, so leaving sighashtype out of the
            // object gives the same result as leaving out the positional argument.
            int sighash = ParseSighashArg(UniValue{});
            bool sign = true;
            bool bip32derivs = true;
            bool finalize = true;
            const UniValue& second = request.params[1];
            // A null or boolean second argument means the positional form. For example, [psbt,
            // null, "ALL"] keeps sign at true and takes "ALL" from params[2], while [psbt,
            // {"finalize": false}] changes finalize alone.
            if (!second.IsNull() && !second.IsBool()) {
                CheckObjectKeys(second,
                                {{"sign", {.type = UniValue::VBOOL}},
                                 {"bip32derivs", {.type = UniValue::VBOOL}},
                                 {"finalize", {.type = UniValue::VBOOL}},
                                 {"sighashtype", {.type = UniValue::VSTR}}},
                                /*allow_null=*/true, /*strict=*/true);
                // KeyIndex needs somewhere to put the position, but only its return value matters
                // here: a key that is absent leaves the default set above.
                size_t pos;
                if (second.KeyIndex("sign", pos)) sign = second["sign"].AsBool();
                if (second.KeyIndex("bip32derivs", pos)) bip32derivs = second["bip32derivs"].AsBool();
                if (second.KeyIndex("finalize", pos)) finalize = second["finalize"].AsBool();
                if (second.KeyIndex("sighashtype", pos)) sighash = ParseSighashArg(second["sighashtype"]);
                // The object carries every setting; more positional values would contradict it.
                if (request.params.size() > 2) throw std::runtime_error(self.FormatHelpText());
            } else {
                // In this form sign is params[1], sighashtype params[2], bip32derivs params[3] and
                // finalize params[4]. A null in the middle skips one setting, so a later one can
                // be given without repeating the defaults before it.
                if (!second.IsNull()) sign = second.AsBool();
                sighash = ParseSighashArg(request.params[2]);
                if (!request.params[3].IsNull()) bip32derivs = request.params[3].AsBool();
                if (!request.params[4].IsNull()) finalize = request.params[4].AsBool();
            }

            bool complete = true;
            // Private keys are needed only for signing. With sign set to false, a locked wallet
            // can still add what it knows to the PSBT.
            if (sign) EnsureWalletIsUnlockedForRpc(wallet);
            std::vector<bilingual_str> warnings;
            // A returned value is a refusal and ends the call. Missing signatures are no refusal:
            // they come back through complete, and the partly filled PSBT is still answered.
            if (const auto psbt_error = wallet.FillPSBT(psbt, complete, sighash, sign, bip32derivs, /*n_signed=*/nullptr,
                                                        finalize, &warnings)) {
                throw MakePsbtRpcError(*psbt_error);
            }

            UniValue result{UniValue::VOBJ};
            // Encoded before the extraction below, so this field shows the PSBT as FillPSBT left
            // it, for instance with inputs not finalized when the caller asked for that.
            result.AppendField("psbt", EncodeBase64PsbtForReply(psbt));
            result.AppendField("complete", complete);
            if (!warnings.empty()) result.AppendField("warnings", BilingualStringsToUniValue(warnings));
            if (complete) {
                CMutableTransaction final_tx;
                // FillPSBT has already reported a complete set of signatures, so extraction is
                // expected to succeed. If it does not, CHECK_NONFATAL turns the contradiction into
                // an error for this request instead of stopping the node.
                CHECK_NONFATAL(FinalizeAndExtractPSBT(psbt, final_tx));
                result.AppendField("hex", EncodeHexTransaction(CTransaction{final_tx}));
            }
            return result;
        }};
}

} // namespace wallet

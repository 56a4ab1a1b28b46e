/*
 * Turns the JSON arguments of the raw transaction commands into a transaction, and signs one and
 * reports the outcome as JSON. Building goes through BuildRawTransaction, which sets the lock
 * time, then the inputs, then the outputs; the outputs are first brought to one object form, then
 * parsed, then turned into scripts. For signing, ParsePrevoutsJson merges the caller's previous
 * outputs into a map of coins and a signing provider, and must run before
 * SignRawTransactionWithProvider, which signs with both and passes the map on to SignResultToJson.
 * Bad arguments are thrown as RPC errors, and what was filled in by then is to be dropped with the
 * call.
 */
#include <rpc/rawtransaction_util.h>

#include <common/signing_rules.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/key_io.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/hex.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace {

/** The sequence of an input that names none: opt-in replaceable unless refused, then the
 *  highest value that still lets a non-zero lock time take effect. */
uint32_t DefaultSequence(const CMutableTransaction& tx, std::optional<bool> rbf)
{
    // An absent choice counts as yes here, whereas the contradiction check in BuildRawTransaction
    // counts it as no. With replacement refused and a lock time of 0 the sequence is
    // SEQUENCE_FINAL; with a lock time of 500 it is one less, because a transaction whose inputs
    // are all final ignores its lock time.
    if (rbf.value_or(true)) return MAX_REPLACEABLE_SEQUENCE;
    return tx.nLockTime ? CTxIn::SEQUENCE_FINAL - 1 : CTxIn::SEQUENCE_FINAL;
}

/** Reads a JSON number as an unsigned 32-bit value; -8 with `message` outside 0..2^32-1. */
uint32_t ReadUint32(const UniValue& value, const char* message)
{
    // Reading into a signed 64-bit value first lets the range test see the real number: 4294967295
    // passes, while -1 and 4294967296 are refused instead of wrapping around.
    const int64_t number = value.getInt<int64_t>();
    if (number < 0 || number > std::numeric_limits<uint32_t>::max()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, message);
    return static_cast<uint32_t>(number);
}

/** OP_RETURN followed by one push of `data`, whatever its length (never a small-number opcode). */
CScript DataCarrierScript(const std::vector<unsigned char>& data)
{
    CScript script;
    script << OP_RETURN;
    // The length is written by hand, followed by the raw bytes. The single data byte 05 thus gives
    // 6a 01 05 and not 6a 55, which would be the opcode OP_5.
    script.appendPushLength(data.size());
    script.insert(script.end(), data.begin(), data.end());
    return script;
}

/** The entry of "errors" for one input that signing left unfinished. */
UniValue InputErrorEntry(const CTxIn& input, const std::string& message)
{
    // The witness and scriptSig are shown as signing left them, so a partly signed input shows
    // what it already carries.
    UniValue witness{UniValue::VARR};
    for (const auto& item : input.scriptWitness.stack) witness.Append(HexStr(item));
    UniValue entry{UniValue::VOBJ};
    entry.AppendField("txid", input.prevout.hash.GetHex());
    entry.AppendField("vout", uint64_t{input.prevout.n});
    entry.AppendField("witness", std::move(witness));
    entry.AppendField("scriptSig", HexStr(input.scriptSig));
    // Widening to 64 bits keeps the full unsigned range: a final sequence is reported as
    // 4294967295 and not as a negative number.
    entry.AppendField("sequence", uint64_t{input.nSequence});
    entry.AppendField("error", message);
    return entry;
}

/** Input total minus output total, or nothing when a sum leaves the 64-bit range: outputs of a
 *  decoded transaction may hold any value, and an overflowing fee would be meaningless. */
std::optional<CAmount> FeeOf(const CMutableTransaction& tx, CAmount inputs_amount_sum)
{
    CAmount outputs_sum{0};
    for (const CTxOut& out : tx.vout) {
        // The sum is checked at each step, as a later negative value could bring a wrapped total
        // back to a plausible figure.
        if (__builtin_add_overflow(outputs_sum, out.nValue, &outputs_sum)) return std::nullopt;
    }
    CAmount fee;
    // The result may be negative: inputs of 1000 and outputs of 1500 give -500. Only overflow
    // yields nothing.
    if (__builtin_sub_overflow(inputs_amount_sum, outputs_sum, &fee)) return std::nullopt;
    return fee;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Building

CMutableTransaction BuildRawTransaction(const UniValue& inputs, const UniValue& outputs, const UniValue& locktime,
                                        std::optional<bool> rbf)
{
    CMutableTransaction tx;
    // The lock time must be set before the inputs are added, since the default sequence of each
    // input depends on it.
    if (!locktime.IsNull()) tx.nLockTime = ReadUint32(locktime, "Invalid parameter, locktime out of range");
    AddTxInputs(tx, inputs, rbf);
    AddTxOutputs(tx, outputs);
    // Only an explicit request for replacement can contradict the sequences. A single input with
    // sequence 4294967295 is refused when replacement was asked for and accepted when the option
    // was left out. Without inputs there is nothing to contradict, as they may be added later.
    if (rbf.value_or(false) && !tx.vin.empty() && !HasReplaceableSequence(CTransaction{tx})) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter combination: Sequence number(s) contradict replaceable option");
    }
    return tx;
}

// Appends to the inputs already present, in the order given, and does not look for repeated
// outpoints. A null list adds nothing. An error in a later element leaves the earlier ones in the
// transaction.
void AddTxInputs(CMutableTransaction& tx, const UniValue& inputs, std::optional<bool> rbf)
{
    if (inputs.IsNull()) return;
    for (const UniValue& element : inputs.AsArray().Values()) {
        const UniValue& input = element.AsObject();
        const uint256 txid = ParseHashField(input, "txid");

        const UniValue& vout_value = input.FindValue("vout");
        if (!vout_value.IsNum()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, missing vout key");
        // The index is read as a signed int so that a negative number is caught before the cast to
        // unsigned below.
        const int vout = vout_value.getInt<int>();
        if (vout < 0) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative");

        // The default is worked out for each input and replaced only by a numeric "sequence",
        // which thus takes precedence over the replaceable option.
        uint32_t sequence = DefaultSequence(tx, rbf);
        // A "sequence" that is not a number is ignored, as an absent one.
        if (const UniValue& sequence_value = input.FindValue("sequence"); sequence_value.IsNum()) {
            sequence = ReadUint32(sequence_value, "Invalid parameter, sequence number is out of range");
        }
        tx.vin.emplace_back(Txid::FromUint256(txid), static_cast<uint32_t>(vout), CScript{}, sequence);
    }
}

// Outputs may come as one object or as an array of one-key objects. The array form
// [{"A":1},{"data":"00"}] becomes {"A":1,"data":"00"}, with its order kept, since that order
// becomes the order of the transaction's outputs. An empty array gives an empty object and so no
// outputs.
UniValue NormalizeTxOutputs(const UniValue& outputs)
{
    if (outputs.IsNull()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, output argument must be non-null");
    if (outputs.IsObject()) return outputs;
    UniValue joined{UniValue::VOBJ};
    for (const UniValue& pair : outputs.AsArray().Values()) {
        if (!pair.IsObject()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, key-value pair not an object as expected");
        if (pair.size() != 1) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, key-value pair must contain exactly one key");
        // Unchecked, so that a repeated key reaches ParseTxOutputs and is refused there.
        joined.AppendFieldUnchecked(pair.Keys()[0], pair.Values()[0]);
    }
    return joined;
}

// Expects the object form that NormalizeTxOutputs returns and keeps its order. The key "data" is
// reserved for a data output of amount zero, allowed once; any other key is taken as an address.
ParsedTxOutputs ParseTxOutputs(const UniValue& outputs)
{
    ParsedTxOutputs parsed;
    // Duplicates are judged by decoded destination and not by text, so two spellings of the same
    // address are caught as well.
    std::set<CTxDestination> destinations;
    bool has_data{false};
    const std::vector<std::string>& keys = outputs.Keys();
    const std::vector<UniValue>& values = outputs.Values();
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        const UniValue& value = values[i];
        if (key == "data") {
            if (has_data) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, duplicate key: data");
            has_data = true;
            // A number's digits count as hex text too (1234 is the bytes 12 34).
            const UniValue text{value.IsStr() || value.IsNum() ? value.GetValStr() : std::string{}};
            // Wrapping the finished script as a CNoDestination lets data outputs share one list
            // with addresses; AddTxOutputs turns both into scripts through the same call.
            parsed.emplace_back(CNoDestination{DataCarrierScript(ParseHexArg(text, "Data"))}, CAmount{0});
            continue;
        }
        CTxDestination destination = AddressToDestination(key);
        // The amount is judged first, so a bad amount is reported even for a bad address.
        const CAmount amount = ParseAmountValue(value, /*decimals=*/8);
        if (!IsValidDestination(destination)) throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Vorlane address: " + key);
        // The insert is both the test and the record: its second member is false when the
        // destination was seen before.
        if (!destinations.insert(destination).second) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, duplicated address: " + key);
        }
        parsed.emplace_back(std::move(destination), amount);
    }
    return parsed;
}

void AddTxOutputs(CMutableTransaction& tx, const UniValue& outputs)
{
    // All outputs are parsed before the first is appended, so an argument error leaves the
    // transaction's outputs unchanged.
    for (const auto& [destination, amount] : ParseTxOutputs(NormalizeTxOutputs(outputs))) {
        tx.vout.emplace_back(amount, ScriptForDestination(destination));
    }
}

// ---------------------------------------------------------------------------------------------
// Signing

void ParsePrevoutsJson(const UniValue& prevtxs, FlatSigningProvider* provider, std::map<COutPoint, Coin>& coins)
{
    // Without prevtxs the map keeps just what the caller's own lookup put there.
    if (prevtxs.IsNull()) return;
    for (const UniValue& entry : prevtxs.AsArray().Values()) {
        if (!entry.IsObject()) throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}");
        // Not strict, so the optional keys read further down are allowed to be present at this
        // point.
        CheckObjectKeys(entry,
                        {
                            {"txid", {.type = UniValue::VSTR}},
                            {"vout", {.type = UniValue::VNUM}},
                            {"scriptPubKey", {.type = UniValue::VSTR}},
                        },
                        /*allow_null=*/false, /*strict=*/false);

        const Txid txid = Txid::FromUint256(ParseHashField(entry, "txid"));
        const int vout = entry.FindValue("vout").getInt<int>();
        if (vout < 0) throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "vout cannot be negative");
        const COutPoint outpoint{txid, static_cast<uint32_t>(vout)};
        const std::vector<unsigned char> script_bytes = ParseHexField(entry, "scriptPubKey");
        const CScript script_pub_key{script_bytes.begin(), script_bytes.end()};

        // A coin that is already known must carry the same script, as signing against another one
        // would give useless signatures. Placeholders and spent coins are skipped, because they
        // have no script to compare.
        if (const auto it = coins.find(outpoint); it != coins.end() && !it->second.IsSpent() && it->second.out.scriptPubKey != script_pub_key) {
            throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "Previous output scriptPubKey mismatch:\n" + ScriptToAsmText(it->second.out.scriptPubKey) +
                                                                    "\nvs:\n" + ScriptToAsmText(script_pub_key));
        }

        // A present "amount" is read even when null (and then refused); an absent one leaves
        // the marker that tells the signer the amount is unknown.
        size_t amount_pos;
        const CAmount amount = entry.KeyIndex("amount", amount_pos) ? ParseAmountValue(entry.FindValue("amount"), /*decimals=*/8) : MAX_MONEY;
        // The caller's entry replaces a known coin, amount included. It may also add an outpoint
        // that no input spends. Height 1 and the non-coinbase flag are filler for an output that
        // may not be in a block yet.
        coins[outpoint] = Coin{CTxOut{amount, script_pub_key}, /*height=*/1, /*coinbase=*/false};

        // Only outputs that commit to a script hash need an inner script, so other kinds are done
        // here. Without a provider there is nowhere to put the scripts, and their checks are
        // skipped too.
        if (!provider || !(script_pub_key.IsP2SHScript() || script_pub_key.IsP2WSHScript())) continue;

        CheckObjectKeys(entry, {{"redeemScript", {.type = UniValue::VSTR}}, {"witnessScript", {.type = UniValue::VSTR}}},
                        /*allow_null=*/true, /*strict=*/false);
        const UniValue& redeem_value = entry.FindValue("redeemScript");
        const UniValue& witness_value = entry.FindValue("witnessScript");
        if (redeem_value.IsNull() && witness_value.IsNull()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Missing redeemScript/witnessScript");

        // The witness script wins when both are given, because it is the innermost script, the one
        // that holds the keys. The redeem script is then only checked against it.
        const std::vector<unsigned char> inner_bytes = witness_value.IsNull() ? ParseHexArg(redeem_value, "redeemScript")
                                                                              : ParseHexArg(witness_value, "witnessScript");
        const CScript script{inner_bytes.begin(), inner_bytes.end()};
        const CScript witness_output = ScriptForDestination(WitnessV0ScriptHash{script});
        // The script and its P2WSH output are both stored. In P2SH-P2WSH the signer first resolves
        // the outer hash to the witness output, then that one to the script; without the second
        // entry the chain would break at the first step.
        provider->script_by_id.emplace(CScriptID{script}, script);
        provider->script_by_id.emplace(CScriptID{witness_output}, witness_output);

        // With two different texts, the redeem script has to be exactly the P2WSH output of the
        // witness script. Identical texts skip this test and rely on the match against
        // scriptPubKey below.
        if (!redeem_value.IsNull() && !witness_value.IsNull() && redeem_value.GetValStr() != witness_value.GetValStr()) {
            const std::vector<unsigned char> redeem_bytes = ParseHexArg(redeem_value, "redeemScript");
            if (CScript{redeem_bytes.begin(), redeem_bytes.end()} != witness_output) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "redeemScript does not correspond to witnessScript");
            }
        }

        // A P2SH output may commit to the script directly or to its P2WSH form, so both hashes are
        // tried. A P2WSH output has just one possible match.
        const bool matches = script_pub_key.IsP2SHScript()
                                 ? script_pub_key == ScriptForDestination(ScriptHash{script}) ||
                                       script_pub_key == ScriptForDestination(ScriptHash{witness_output})
                                 : script_pub_key == witness_output;
        if (!matches) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "redeemScript/witnessScript does not match scriptPubKey");
    }
}

void SignRawTransactionWithProvider(CMutableTransaction& tx, const SigningProvider& provider,
                                    const std::map<COutPoint, Coin>& coins, const UniValue& sighash, UniValue& result)
{
    // The sighash argument is parsed first, so a bad one is reported before the transaction is
    // touched.
    const int hash_type = ParseSighashArg(sighash);
    std::map<int, bilingual_str> input_errors;
    std::optional<CAmount> inputs_amount_sum;
    // Signing changes the transaction in place and fills the error map by input index. The total
    // of the input amounts is optional and stays unset unless the signer provides it.
    const bool complete = SignTransactionInputs(tx, &provider, coins, hash_type, input_errors, &inputs_amount_sum, CurrentSigningRules());
    SignResultToJson(tx, complete, coins, input_errors, result, inputs_amount_sum);
}

void SignResultToJson(const CMutableTransaction& tx, bool complete, const std::map<COutPoint, Coin>& coins,
                      const std::map<int, bilingual_str>& input_errors, UniValue& result,
                      const std::optional<CAmount>& inputs_amount_sum)
{
    UniValue errors{UniValue::VARR};
    for (const auto& [index, message] : input_errors) {
        CHECK_NONFATAL(index >= 0 && static_cast<size_t>(index) < tx.vin.size());
        const CTxIn& input = tx.vin[index];
        // This message is turned into a failure of the whole call instead of an entry in "errors".
        // The throw comes before any field is written to the result, so the caller never sees a
        // half-filled one.
        if (message.original == "Missing amount") {
            const auto coin = coins.find(input.prevout);
            CHECK_NONFATAL(coin != coins.end());
            throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Missing amount for " + coin->second.out.ToString());
        }
        errors.Append(InputErrorEntry(input, message.original));
    }

    // The copy is taken after signing, and the hex is returned even when "complete" is false, so
    // that another signer can carry on from it.
    const CTransaction final_tx{tx};
    result.AppendField("hex", EncodeHexTransaction(final_tx));
    result.AppendField("complete", complete);
    // The fee fields need a known input total and sums that fit in 64 bits; otherwise both are
    // left out, not shown as zero.
    if (inputs_amount_sum) {
        if (const std::optional<CAmount> fee = FeeOf(tx, *inputs_amount_sum)) {
            // Zero signature-operation cost and zero bytes per operation leave the size
            // unadjusted. A fee of 1410 over 141 virtual bytes gives a rate of 10000 per kB.
            const int64_t vsize = GetTransactionVirtualSize(final_tx, /*sigop_cost=*/0, /*bytes_per_sigop=*/0);
            // The limit is applied before the cast, so an oversized value would stick at the
            // 32-bit maximum and not wrap to a small size with an inflated rate.
            const auto size = static_cast<uint32_t>(std::min<int64_t>(vsize, std::numeric_limits<uint32_t>::max()));
            result.AppendField("fee", AmountToUniValue(*fee));
            result.AppendField("feerate", AmountToUniValue(CFeeRate{*fee, size}.GetFeePerK()));
        }
    }
    if (!errors.empty()) {
        // The result may already hold errors from an earlier step. They are copied behind the new
        // ones before the field is written, so the reader gets a single array with both.
        if (const UniValue& earlier = result.FindValue("errors"); earlier.IsArray()) {
            for (const UniValue& entry : earlier.Values()) errors.Append(entry);
        }
        result.AppendField("errors", std::move(errors));
    }
}

// Shared help entry for commands that take a transaction hex, which keeps their wording the same.
RPCArg IsWitnessArgDoc()
{
    return {"iswitness", RPCArg::Type::BOOL, RPCArg::DefaultText{"depends on heuristic tests"},
            "Whether the transaction hex is a serialized witness transaction.\n"
            "If iswitness is not present, heuristic tests will be used in decoding.\n"
            "If true, only witness deserialization will be tried.\n"
            "If false, only non-witness deserialization will be tried.\n"
            "This boolean should reflect whether the transaction has inputs\n"
            "(e.g. fully valid, or on-chain transactions), if known by the caller."};
}

// The described fields must match what SignResultToJson and InputErrorEntry write. "fee",
// "feerate" and "errors" are optional because the code leaves them out when the fee is unknown or
// no input failed.
RPCResult SignResultDoc()
{
    return RPCResult{RPCResult::Type::OBJ, "", "",
                     {
                         {RPCResult::Type::STR_HEX, "hex", "The hex-encoded raw transaction with signature(s)"},
                         {RPCResult::Type::BOOL, "complete", "If the transaction has a complete set of signatures"},
                         {RPCResult::Type::AMOUNT, "fee", /*optional=*/true, "The fee (input amounts minus output amounts), if known"},
                         {RPCResult::Type::AMOUNT, "feerate", /*optional=*/true,
                          std::string{"The fee rate (in "} + CURRENCY_UNIT + "/kB), if fee is known"},
                         {RPCResult::Type::ARR, "errors", /*optional=*/true, "Script verification errors (if there are any)",
                          {
                              {RPCResult::Type::OBJ, "", "",
                               {
                                   {RPCResult::Type::STR_HEX, "txid", "The hash of the referenced, previous transaction"},
                                   {RPCResult::Type::NUM, "vout", "The index of the output to spent and used as input"},
                                   {RPCResult::Type::ARR, "witness", "", {{RPCResult::Type::STR_HEX, "witness", ""}}},
                                   {RPCResult::Type::STR_HEX, "scriptSig", "The hex-encoded signature script"},
                                   {RPCResult::Type::NUM, "sequence", "Script sequence number"},
                                   {RPCResult::Type::STR, "error", "Verification or signing error related to the input"},
                               }},
                          }},
                     }};
}

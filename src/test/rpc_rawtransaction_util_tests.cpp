// Raw transactions from JSON: the input, output and lock-time tables with exact codes and texts,
// the sequence defaults, data outputs, duplicate destinations; "prevtxs" entries into coins and
// scripts; signing with a provider and the result object ("fee", "feerate", "errors", the
// "Missing amount for CTxOut(...)" refusal).

#include <rpc/rawtransaction_util.h>

#include <consensus/amount.h>
#include <core_io.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <script/key.h>
#include <script/key_io.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test::Json;

/** "code message" of a thrown JSON error, "type: text" of a JSON type error, "runtime: text" of
 *  another standard exception, or "" when nothing was thrown. */
std::string ErrorOf(const std::function<void()>& call)
{
    // The order of the handlers decides the prefix. A thrown UniValue is the RPC error itself, and
    // type_error has to be caught ahead of std::exception, whose handler would otherwise report it
    // as "runtime: ".
    try {
        call();
    } catch (const UniValue& error) {
        return test::ErrorOutcome(error);
    } catch (const UniValue::type_error& e) {
        return std::string{"type: "} + e.what();
    } catch (const std::exception& e) {
        return std::string{"runtime: "} + e.what();
    }
    // An empty string stands for success, so a table row whose outcome is "" asserts that the call
    // did not throw.
    return "";
}

// Builds the same key for the same n on every call, so addresses, scripts and expected texts can
// be recomputed anywhere in the tests instead of being stored.
CKey KeyOf(unsigned char n)
{
    // The tests here are plain TESTs without a set-up step, so the curve code is started on the
    // way to the first key. This runs again with each KeyOf call.
    EnsureEccStarted();
    std::vector<unsigned char> secret(32, 0);
    // Only the last byte is set: KeyOf(1) has the secret of 31 zero bytes followed by 0x01.
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, true);
    return key;
}

std::string WpkhAddress(unsigned char n) { return DestinationToAddress(WitnessV0KeyHash{KeyOf(n).GetPubKey()}); }

// Bech32 accepts a text that is wholly lower or wholly upper case, so this yields a second
// spelling of an address: a different JSON key for the same destination.
std::string Upper(std::string text)
{
    // The parameter is unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Both ids are 62 zeros plus two digits, the 64 hex digits a txid must have, so rows using them
// get past the length check and fail, if at all, for the reason under test.
const std::string TXID_A = std::string(62, '0') + "aa";
const std::string TXID_B = std::string(62, '0') + "bb";

// Pastes rest into the object as raw JSON members, without quoting or checking, which lets a row
// supply a wrong type or leave out "vout". It must not be empty, since the comma after the txid is
// always written.
std::string Input(const std::string& txid, const std::string& rest = R"("vout":0)")
{
    return R"({"txid":")" + txid + R"(",)" + rest + "}";
}

/** "amount:script-hex" per output, joined by blanks. */
std::string OutputsText(const CMutableTransaction& tx)
{
    std::string text;
    for (const CTxOut& out : tx.vout) {
        if (!text.empty()) text += ' ';
        text += std::to_string(out.nValue) + ":" + HexStr(out.scriptPubKey);
    }
    return text;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Building

TEST(RawTransactionBuild, SequenceDefaults)
{
    struct Case {
        // Three states: an unset option gives the same sequence as true in this table, and only an
        // explicit false turns the replaceable default off.
        std::optional<bool> rbf;
        // JSON text, not a number, so that "null" can be told from "0". Both lead to a lock time
        // of 0.
        const char* locktime;
        const char* sequence; // the input's "sequence" member, or nullptr for none
        uint32_t expected;
    };
    // Without a usable "sequence" member the value follows from two questions. Replaceable, or not
    // stated: 0xfffffffd. Not replaceable: 0xffffffff when the lock time is 0, but 0xfffffffe when
    // it is not, because a transaction whose inputs are all at 0xffffffff has its lock time
    // ignored. So false with "1" gives 0xfffffffe, and false with "0" gives 0xffffffff.
    const Case cases[] = {
        {std::nullopt, "null", nullptr, 0xfffffffd},
        {std::nullopt, "1", nullptr, 0xfffffffd},
        {true, "0", nullptr, 0xfffffffd},
        {false, "null", nullptr, 0xffffffff},
        {false, "0", nullptr, 0xffffffff},
        {false, "1", nullptr, 0xfffffffe},
        {false, "4294967295", nullptr, 0xfffffffe},
        // An explicit sequence wins; one that is not a number is ignored.
        {false, "0", "7", 7},
        {std::nullopt, "0", "4294967295", 0xffffffff},
        {false, "1", R"("5")", 0xfffffffe},
        {true, "0", "null", 0xfffffffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string{c.locktime} + " " + (c.sequence ? c.sequence : "-"));
        // For sequence "7" this gives "vout":3,"sequence":7. The output index is 3 rather than 0
        // so that an index that was dropped could not pass for a default.
        const std::string rest = std::string{R"("vout":3)"} + (c.sequence ? std::string{R"(,"sequence":)"} + c.sequence : "");
        const CMutableTransaction tx = BuildRawTransaction(Json("[" + Input(TXID_A, rest) + "]"), Json("{}"), Json(c.locktime), c.rbf);
        // Must be an ASSERT: the checks below index vin[0], which would be undefined on an empty
        // vector.
        ASSERT_EQ(tx.vin.size(), 1U);
        EXPECT_EQ(tx.vin[0].nSequence, c.expected);
        EXPECT_EQ(tx.vin[0].prevout.hash.GetHex(), TXID_A);
        EXPECT_EQ(tx.vin[0].prevout.n, 3U);
        EXPECT_TRUE(tx.vin[0].scriptSig.empty());
        EXPECT_TRUE(tx.vin[0].scriptWitness.stack.empty());
        EXPECT_EQ(tx.version, 2U);
        // The comparison is with a std::string so that it looks at the characters, not at the
        // pointers. std::stoul is used because 4294967295 does not fit a signed 32-bit integer.
        EXPECT_EQ(tx.nLockTime, c.locktime == std::string{"null"} ? 0U : std::stoul(c.locktime));
    }
}

TEST(RawTransactionBuild, InputAndLockTimeErrors)
{
    struct Case {
        std::string inputs;
        const char* locktime;
        std::optional<bool> rbf;
        std::string outcome;
    };
    // 4294967294 is 0xfffffffe, one above the highest sequence that signals replacement
    // (0xfffffffd), so neither input signals. With rbf true that is a contradiction; with rbf
    // unset it is accepted.
    const std::string two_final = "[" + Input(TXID_A, R"("vout":0,"sequence":4294967294)") + "," +
                                  Input(TXID_B, R"("vout":0,"sequence":4294967294)") + "]";
    // The limits are tested on both sides: lock time and sequence accept 0 to 4294967295, so -1
    // and 4294967296 are refused. "vout" is read as a signed 32-bit integer, so 2147483648 already
    // fails in the conversion ("runtime"), while -1 converts and meets the explicit sign check.
    // Asking for replacement is no contradiction when there are no inputs, and one signalling
    // input (4294967293) among several is enough.
    const Case cases[] = {
        {"null", "null", true, ""},
        {"[]", "null", true, ""},
        {"[" + Input(TXID_A) + "]", "4294967295", std::nullopt, ""},
        {"[" + Input(TXID_A) + "]", "-1", std::nullopt, "-8 Invalid parameter, locktime out of range"},
        {"[" + Input(TXID_A) + "]", "4294967296", std::nullopt, "-8 Invalid parameter, locktime out of range"},
        {"[" + Input(TXID_A) + "]", "1.5", std::nullopt, "runtime: JSON integer out of range"},
        {"[" + Input(TXID_A) + "]", R"("0")", std::nullopt, "type: JSON value of type string is not of expected type number"},
        {"[" + Input(TXID_A, R"("vout":"0")") + "]", "null", std::nullopt, "-8 Invalid parameter, missing vout key"},
        {"[" + Input(TXID_A, R"("n":0)") + "]", "null", std::nullopt, "-8 Invalid parameter, missing vout key"},
        {"[" + Input(TXID_A, R"("vout":-1)") + "]", "null", std::nullopt, "-8 Invalid parameter, vout cannot be negative"},
        {"[" + Input(TXID_A, R"("vout":2147483648)") + "]", "null", std::nullopt, "runtime: JSON integer out of range"},
        {R"([{"vout":0}])", "null", std::nullopt, "type: JSON value of type null is not of expected type string"},
        {"[" + Input("aa") + "]", "null", std::nullopt, "-8 txid must be of length 64 (not 2, for 'aa')"},
        {"[" + Input(std::string(63, '0') + "x") + "]", "null", std::nullopt,
         "-8 txid must be hexadecimal string (not '" + std::string(63, '0') + "x')"},
        {"[" + Input(TXID_A, R"("vout":0,"sequence":-1)") + "]", "null", std::nullopt, "-8 Invalid parameter, sequence number is out of range"},
        {"[" + Input(TXID_A, R"("vout":0,"sequence":4294967296)") + "]", "null", std::nullopt,
         "-8 Invalid parameter, sequence number is out of range"},
        {two_final, "null", true, "-8 Invalid parameter combination: Sequence number(s) contradict replaceable option"},
        {two_final, "null", std::nullopt, ""},
        {"[" + Input(TXID_A, R"("vout":0,"sequence":4294967294)") + "," + Input(TXID_B, R"("vout":0,"sequence":4294967293)") + "]",
         "null", true, ""},
        {"[5]", "null", std::nullopt, "type: JSON value of type number is not of expected type object"},
        {"{}", "null", std::nullopt, "type: JSON value of type object is not of expected type array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs + " locktime " + c.locktime);
        // The JSON texts are parsed inside the lambda too, so a parsing exception would also show
        // up as the outcome rather than end the test.
        EXPECT_EQ(ErrorOf([&] { BuildRawTransaction(Json(c.inputs), Json("{}"), Json(c.locktime), c.rbf); }), c.outcome);
    }
}

TEST(RawTransactionBuild, Outputs)
{
    const std::string address = WpkhAddress(1);
    const std::string other = WpkhAddress(2);
    // The expected scripts come from decoding the address again, so the rows check
    // BuildRawTransaction against the address code and need no script bytes written out.
    const std::string script = HexStr(ScriptForDestination(AddressToDestination(address)));
    const std::string other_script = HexStr(ScriptForDestination(AddressToDestination(other)));
    // A bech32 text in capitals names the same destination.
    ASSERT_EQ(AddressToDestination(Upper(address)), AddressToDestination(address));
    // 160 hex digits are 80 bytes, more than the 75 that a single length byte can push. The
    // expected script therefore has 4c (OP_PUSHDATA1) and then 50, which is 80.
    const std::string eighty(160, 'e');

    struct Case {
        std::string outputs;
        std::string outcome; // OutputsText of the built transaction, or the error
    };
    // Amounts have eight decimals: 1.5 becomes 150000000 and 0.00000001 becomes 1. A data output
    // is worth 0 and its script is 6a, the push length and the bytes, so 1234 gives 6a021234, even
    // when written as a number. 256 bytes need 4d with a two-byte little-endian length, 0001.
    // Duplicates are found by destination, not by spelling, which is why the capitals row is
    // refused. The "data" key is case-sensitive: "Data" is taken for an address.
    const Case cases[] = {
        {"{}", ""},
        {"[]", ""},
        {"{\"" + address + "\":1.5,\"" + other + "\":\"0.00000001\"}", "150000000:" + script + " 1:" + other_script},
        {"[{\"" + other + "\":0},{\"data\":\"00\"},{\"" + address + "\":2}]", "0:" + other_script + " 0:6a0100 200000000:" + script},
        {R"({"data":1234})", "0:6a021234"},
        {R"({"data":"ff"})", "0:6a01ff"},
        {"{\"data\":\"" + eighty + "\"}", "0:6a4c50" + eighty},
        {"{\"data\":\"" + std::string(2 * 256, 'a') + "\"}", "0:6a4d0001" + std::string(2 * 256, 'a')},
        {"null", "-8 Invalid parameter, output argument must be non-null"},
        {"[5]", "-8 Invalid parameter, key-value pair not an object as expected"},
        {"[{}]", "-8 Invalid parameter, key-value pair must contain exactly one key"},
        {"[{\"" + address + "\":1,\"" + other + "\":1}]", "-8 Invalid parameter, key-value pair must contain exactly one key"},
        {"5", "type: JSON value of type number is not of expected type array"},
        {"[{\"" + address + "\":1},{\"" + address + "\":2}]", "-8 Invalid parameter, duplicated address: " + address},
        {"{\"" + address + "\":1,\"" + Upper(address) + "\":2}", "-8 Invalid parameter, duplicated address: " + Upper(address)},
        {R"({"data":"00","data":"01"})", "-8 Invalid parameter, duplicate key: data"},
        {R"([{"data":"00"},{"data":"01"}])", "-8 Invalid parameter, duplicate key: data"},
        {R"({"data":""})", "-8 Data must be hexadecimal string (not '')"},
        {R"({"data":"abc"})", "-8 Data must be hexadecimal string (not 'abc')"},
        {R"({"data":"zz"})", "-8 Data must be hexadecimal string (not 'zz')"},
        {R"({"data":true})", "-8 Data must be hexadecimal string (not '')"},
        {R"({"Data":1})", "-5 Invalid Vorlane address: Data"},
        {R"({"notanaddress":1})", "-5 Invalid Vorlane address: notanaddress"},
        // The amount is judged before the address.
        {R"({"notanaddress":"x"})", "-3 Invalid amount"},
        {"{\"" + address + "\":-1}", "-3 Amount out of range"},
        {"{\"" + address + "\":21000000.00000001}", "-3 Amount out of range"},
        {"{\"" + address + "\":0.000000001}", "-3 Invalid amount"},
        {"{\"" + address + "\":null}", "-3 Amount is not a number or string"},
    };
    for (const Case& c : cases) {
        // The trace is cut at 120 characters because the row with 256 bytes of data holds over 500
        // digits.
        SCOPED_TRACE(c.outputs.substr(0, 120));
        // Assigned only if the build returns, so each row compares either this text or the error,
        // never a mixture of both. For "{}" both are empty, which is the expected result.
        std::string outcome;
        const std::string error = ErrorOf([&] { outcome = OutputsText(BuildRawTransaction(Json("[]"), Json(c.outputs), Json("null"), std::nullopt)); });
        EXPECT_EQ(error.empty() ? outcome : error, c.outcome);
    }

    // The wallet's route: a data output is a CNoDestination holding its whole script.
    const ParsedTxOutputs parsed = ParseTxOutputs(NormalizeTxOutputs(Json(R"([{"data":"00"}])")));
    ASSERT_EQ(parsed.size(), 1U);
    EXPECT_EQ(parsed[0].first, CTxDestination{CNoDestination{CScript{} << OP_RETURN << std::vector<unsigned char>{0}}});
    EXPECT_EQ(parsed[0].second, 0);
    // An object is passed through as it is, an array joined in order.
    EXPECT_EQ(NormalizeTxOutputs(Json(R"({"b":1,"a":2})")).Serialize(), R"({"b":1,"a":2})");
    // Both "b" members survive the join. Overwriting the first would hide a repeated destination
    // from the duplicate check.
    EXPECT_EQ(NormalizeTxOutputs(Json(R"([{"b":1},{"a":2},{"b":3}])")).Serialize(), R"({"b":1,"a":2,"b":3})");
}

// ---------------------------------------------------------------------------------------------
// "prevtxs"

namespace {

// The hash is 20 bytes of 0x11, an arbitrary value: these tests only store and print the script.
// It shows up as forty "1" digits in the mismatch message below.
const CScript P2PKH_SCRIPT = CScript{} << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 0x11) << OP_EQUALVERIFY << OP_CHECKSIG;
// A single opcode, the byte 0x51. Where a test writes "51" as script hex it means this same
// script, and in readable form it prints as "1".
const CScript INNER_SCRIPT = CScript{} << OP_1;

// Like Input, this pastes its arguments in unchecked, so an empty or odd-length script can be
// passed on purpose. The output index is fixed at 1, so entries with the same txid name the same
// outpoint; a test that needs a separate coin must pass another txid.
std::string Prevout(const std::string& script_hex, const std::string& rest = "", const std::string& txid = TXID_A)
{
    return R"({"txid":")" + txid + R"(","vout":1,"scriptPubKey":")" + script_hex + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

} // namespace

TEST(RawTransactionPrevouts, EntriesBecomeCoins)
{
    // One map is carried through the whole test, and each step starts from the coins the earlier
    // ones left, so the steps can't be reordered.
    std::map<COutPoint, Coin> coins;
    ParsePrevoutsJson(Json("null"), nullptr, coins);
    EXPECT_TRUE(coins.empty());

    ParsePrevoutsJson(Json("[" + Prevout(HexStr(P2PKH_SCRIPT), R"("amount":"0.5")") + "," +
                           Prevout("51", "", TXID_B) + "]"),
                      nullptr, coins);
    ASSERT_EQ(coins.size(), 2U);
    const COutPoint a{Txid::FromHex(TXID_A).value(), 1};
    const COutPoint b{Txid::FromHex(TXID_B).value(), 1};
    EXPECT_EQ(coins.at(a).out, (CTxOut{50000000, P2PKH_SCRIPT}));
    EXPECT_EQ(coins.at(a).nHeight, 1U);
    EXPECT_FALSE(coins.at(a).IsCoinBase());
    // No "amount": the money limit stands for an unknown amount.
    EXPECT_EQ(coins.at(b).out.nValue, MAX_MONEY);

    // The same outpoint and script again: replaced, the amount included.
    ParsePrevoutsJson(Json("[" + Prevout(HexStr(P2PKH_SCRIPT)) + "]"), nullptr, coins);
    // The earlier 50000000 is gone: an entry without "amount" does not keep the amount already
    // known for that outpoint.
    EXPECT_EQ(coins.at(a).out.nValue, MAX_MONEY);

    // A spent coin gives way to any script; an unspent one with another script is refused.
    coins.at(a).Clear();
    // Clearing the coin marks it spent, so the new script is taken without comparing it with the
    // old one, and the amount 1 is stored as COIN.
    ParsePrevoutsJson(Json("[" + Prevout("51", R"("amount":1)") + "]"), nullptr, coins);
    EXPECT_EQ(coins.at(a).out, (CTxOut{COIN, INNER_SCRIPT}));
    // The message gives the stored script first ("1") and the entry's script after "vs:".
    EXPECT_EQ(ErrorOf([&] { ParsePrevoutsJson(Json("[" + Prevout(HexStr(P2PKH_SCRIPT)) + "]"), nullptr, coins); }),
              "-22 Previous output scriptPubKey mismatch:\n1\nvs:\nOP_DUP OP_HASH160 " + std::string(40, '1') + " OP_EQUALVERIFY OP_CHECKSIG");
    // The refusal comes before the coin is written, so the map still holds the earlier script.
    EXPECT_EQ(coins.at(a).out.scriptPubKey, INNER_SCRIPT);

    // Without a provider a script-hash entry needs no scripts, and they are not even read.
    const std::string p2sh = HexStr(ScriptForDestination(ScriptHash{INNER_SCRIPT}));
    // A new txid is needed because the coins under TXID_A and TXID_B are unspent and hold another
    // script, which would be refused as a mismatch.
    const std::string txid_c = std::string(62, '0') + "cc";
    // The number 5 is no valid redeemScript. With a provider, a number there is a type error, as
    // the table in ScriptHashEntries shows; here it passes.
    ParsePrevoutsJson(Json("[" + Prevout(p2sh, R"("redeemScript":5)", txid_c) + "]"), nullptr, coins);
    EXPECT_EQ(HexStr(coins.at(COutPoint{Txid::FromHex(txid_c).value(), 1}).out.scriptPubKey), p2sh);
}

TEST(RawTransactionPrevouts, EntryErrors)
{
    const std::string p2pkh = HexStr(P2PKH_SCRIPT);
    // The codes tell the stages apart: -3 for a missing or wrongly typed member and for amounts,
    // -8 for bad hex, -22 for a wrong shape or a negative vout. A null member counts as missing.
    // With txid "aa" and vout -1 together it is the txid that is reported, so it is parsed before
    // the sign of vout is judged. "1e-9" is less than the smallest unit and so invalid.
    const std::pair<std::string, std::string> cases[] = {
        {"5", "type: JSON value of type number is not of expected type array"},
        {"[5]", "-22 expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}"},
        {"[[]]", "-22 expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}"},
        // The members are checked in key order: scriptPubKey, txid, vout.
        {R"([{"vout":1}])", "-3 Missing scriptPubKey"},
        {R"([{"vout":1,"scriptPubKey":"51"}])", "-3 Missing txid"},
        {R"([{"txid":5,"scriptPubKey":"51"}])", "-3 JSON value of type number for field txid is not of expected type string"},
        {R"([{"txid":")" + TXID_A + R"(","vout":"1","scriptPubKey":"51"}])",
         "-3 JSON value of type string for field vout is not of expected type number"},
        {R"([{"txid":")" + TXID_A + R"(","vout":null,"scriptPubKey":"51"}])", "-3 Missing vout"},
        {R"([{"txid":"aa","vout":-1,"scriptPubKey":"51"}])", "-8 txid must be of length 64 (not 2, for 'aa')"},
        {R"([{"txid":")" + TXID_A + R"(","vout":-1,"scriptPubKey":"51"}])", "-22 vout cannot be negative"},
        {R"([{"txid":")" + TXID_A + R"(","vout":1.5,"scriptPubKey":"51"}])", "runtime: JSON integer out of range"},
        {"[" + Prevout("") + "]", "-8 scriptPubKey must be hexadecimal string (not '')"},
        {"[" + Prevout("5") + "]", "-8 scriptPubKey must be hexadecimal string (not '5')"},
        {"[" + Prevout(p2pkh, R"("amount":null)") + "]", "-3 Amount is not a number or string"},
        {"[" + Prevout(p2pkh, R"("amount":-1)") + "]", "-3 Amount out of range"},
        {"[" + Prevout(p2pkh, R"("amount":"1e-9")") + "]", "-3 Invalid amount"},
    };
    for (const auto& [json, outcome] : cases) {
        SCOPED_TRACE(json);
        // A new map for each row: the rows share an outpoint, so a coin left by one could make a
        // later one fail on a script mismatch.
        std::map<COutPoint, Coin> coins;
        FlatSigningProvider provider;
        // The init-capture gives json a real reference to capture, since before C++20 a lambda
        // cannot capture a structured binding itself.
        EXPECT_EQ(ErrorOf([&, &json = json] { ParsePrevoutsJson(Json(json), &provider, coins); }), outcome);
    }
}

TEST(RawTransactionPrevouts, ScriptHashEntries)
{
    // The scripts nest: this output commits to INNER_SCRIPT, p2sh commits to INNER_SCRIPT
    // directly, and p2sh_p2wsh commits to this output's script.
    const CScript witness_output = ScriptForDestination(WitnessV0ScriptHash{INNER_SCRIPT});
    const std::string inner = HexStr(INNER_SCRIPT);
    const std::string p2sh = HexStr(ScriptForDestination(ScriptHash{INNER_SCRIPT}));
    const std::string p2sh_p2wsh = HexStr(ScriptForDestination(ScriptHash{witness_output}));
    const std::string p2wsh = HexStr(witness_output);
    // Commits to OP_2 instead of OP_1, so it is a well-formed witness output that INNER_SCRIPT
    // does not match.
    const std::string other_p2wsh = HexStr(ScriptForDestination(WitnessV0ScriptHash{CScript{} << OP_2}));

    // A single script may stand in either member, and is accepted if the output is its script
    // hash, its witness script hash or the nested form; that is why a lone redeemScript also
    // satisfies p2wsh and p2sh_p2wsh. With both given, the accepted pairs have a redeemScript
    // equal to the witnessScript or to its witness program. A null member counts as absent, and
    // the witnessScript's hex is judged first: with "zz" and "5" it is the "5" that is reported.
    const std::pair<std::string, std::string> cases[] = {
        {Prevout(p2sh, R"("redeemScript":")" + inner + "\""), ""},
        // Only a witness script: the plain and the nested script hash both match.
        {Prevout(p2sh, R"("witnessScript":")" + inner + "\""), ""},
        {Prevout(p2sh_p2wsh, R"("witnessScript":")" + inner + "\""), ""},
        {Prevout(p2sh_p2wsh, R"("redeemScript":")" + p2wsh + R"(","witnessScript":")" + inner + "\""), ""},
        {Prevout(p2wsh, R"("witnessScript":")" + inner + "\""), ""},
        {Prevout(p2wsh, R"("redeemScript":")" + inner + R"(","witnessScript":")" + inner + "\""), ""},
        {Prevout(p2sh), "-8 Missing redeemScript/witnessScript"},
        {Prevout(p2wsh, R"("redeemScript":null,"witnessScript":null)"), "-8 Missing redeemScript/witnessScript"},
        {Prevout(p2sh, R"("redeemScript":81)"), "-3 JSON value of type number for field redeemScript is not of expected type string"},
        {Prevout(p2sh, R"("redeemScript":"")"), "-8 redeemScript must be hexadecimal string (not '')"},
        {Prevout(p2sh, R"("redeemScript":"zz","witnessScript":"5")"), "-8 witnessScript must be hexadecimal string (not '5')"},
        {Prevout(p2sh_p2wsh, R"("redeemScript":")" + other_p2wsh + R"(","witnessScript":")" + inner + "\""),
         "-8 redeemScript does not correspond to witnessScript"},
        {Prevout(p2sh, R"("redeemScript":"52")"), "-8 redeemScript/witnessScript does not match scriptPubKey"},
        {Prevout(p2wsh, R"("redeemScript":")" + inner + "\""), ""},
        {Prevout(other_p2wsh, R"("witnessScript":")" + inner + "\""), "-8 redeemScript/witnessScript does not match scriptPubKey"},
        {Prevout(p2sh_p2wsh, R"("redeemScript":")" + inner + "\""), ""},
    };
    for (const auto& [entry, outcome] : cases) {
        SCOPED_TRACE(entry);
        std::map<COutPoint, Coin> coins;
        FlatSigningProvider provider;
        EXPECT_EQ(ErrorOf([&, &entry = entry] { ParsePrevoutsJson(Json("[" + entry + "]"), &provider, coins); }), outcome);
        // The coin is kept even when the scripts are refused after it was added.
        EXPECT_EQ(coins.size(), 1U);
    }

    // The script and its witness program both reach the provider; entries already there stay.
    FlatSigningProvider provider;
    // Deliberately not the script that belongs to the id it is stored under, so an overwrite by
    // the parser would be visible in the check below.
    const CScript placeholder = CScript{} << OP_3;
    provider.script_by_id[CScriptID{witness_output}] = placeholder;
    std::map<COutPoint, Coin> coins;
    ParsePrevoutsJson(Json("[" + Prevout(p2sh, R"("redeemScript":")" + inner + "\"") + "]"), &provider, coins);
    EXPECT_EQ(provider.script_by_id.at(CScriptID{INNER_SCRIPT}), INNER_SCRIPT);
    EXPECT_EQ(provider.script_by_id.at(CScriptID{witness_output}), placeholder);
    // The inner script and the placeholder's id, nothing more: the witness program met an existing
    // entry and added none.
    EXPECT_EQ(provider.script_by_id.size(), 2U);
}

// ---------------------------------------------------------------------------------------------
// Signing and the result object

namespace {

/** A one-input spend of a pay-to-witness-key-hash coin of key 1 worth 1 COIN to key 2. */
struct SpendFixture {
    // Members are initialised in the order they are declared, so key has to stay above
    // spent_script, which is derived from it.
    CKey key = KeyOf(1);
    CScript spent_script = ScriptForDestination(WitnessV0KeyHash{key.GetPubKey()});
    FlatSigningProvider provider;
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx;

    // Both arguments are raw JSON. An empty amount_member leaves the amount out, so the coin gets
    // MAX_MONEY as its unknown amount. By default the fee is 1 - 0.9999 = 0.0001, or 10000 units.
    explicit SpendFixture(const std::string& amount_member = R"("amount":1)", const std::string& output_amount = "0.9999")
    {
        // The spent script names only the hash of the public key, so the signer finds both the key
        // and the public key by that id.
        provider.key_by_id[key.GetPubKey().GetID()] = key;
        provider.pubkey_by_id[key.GetPubKey().GetID()] = key.GetPubKey();
        ParsePrevoutsJson(Json("[" + Prevout(HexStr(spent_script), amount_member) + "]"), &provider, coins);
        // The input has to name output 1 of TXID_A, the outpoint Prevout writes; otherwise the
        // coin would not be found when signing.
        tx = BuildRawTransaction(Json("[" + Input(TXID_A, R"("vout":1)") + "]"), Json("{\"" + WpkhAddress(2) + "\":" + output_amount + "}"),
                                 Json("null"), std::nullopt);
    }
};

} // namespace

TEST(RawTransactionSign, CompleteSpendHasFeeAndRate)
{
    SpendFixture f;
    UniValue result{UniValue::VOBJ};
    // Put in beforehand with a wrong value to show that it is replaced and keeps its first place
    // among the keys.
    result.AppendField("complete", "stale");
    SignRawTransactionWithProvider(f.tx, f.provider, f.coins, Json("null"), result);
    EXPECT_TRUE(result["complete"].IsTrue());
    // Keys already present are set in place.
    EXPECT_EQ(result.Keys(), (std::vector<std::string>{"complete", "hex", "fee", "feerate"}));
    // Signing changes the caller's transaction itself, which is why each further attempt in this
    // test starts from a new fixture.
    EXPECT_FALSE(f.tx.vin[0].scriptWitness.stack.empty());
    EXPECT_EQ(result["hex"].AsString(), EncodeHexTransaction(CTransaction{f.tx}));

    const CTransaction signed_tx{f.tx};
    // Weight divided by four, rounded up: a weight of 438 gives 441 / 4 = 110.
    const int64_t vsize = (GetTransactionWeight(signed_tx) + 3) / 4;
    EXPECT_EQ(result["fee"].GetValStr(), "0.00010000");
    // The rate is the fee per 1000 virtual bytes, rounded down. At a vsize of 110 it would be
    // 10000000 / 110 = 90909, or 0.00090909. The size is measured rather than written out because
    // the length of a signature can vary.
    EXPECT_EQ(result["feerate"].GetValStr(), AmountToUniValue(10000 * 1000 / vsize).GetValStr());

    // A named hash type signs too; an unknown name fails before anything is signed.
    SpendFixture named;
    UniValue named_result{UniValue::VOBJ};
    SignRawTransactionWithProvider(named.tx, named.provider, named.coins, Json(R"("ALL|UNIFIED")"), named_result);
    EXPECT_TRUE(named_result["complete"].IsTrue());
    SpendFixture bogus;
    UniValue untouched{UniValue::VOBJ};
    EXPECT_EQ(ErrorOf([&] { SignRawTransactionWithProvider(bogus.tx, bogus.provider, bogus.coins, Json(R"("bogus")"), untouched); }),
              "-8 'bogus' is not a valid sighash parameter.");
    EXPECT_TRUE(bogus.tx.vin[0].scriptWitness.stack.empty());
    EXPECT_TRUE(untouched.empty());
}

TEST(RawTransactionSign, NegativeFeeWhenOutputsExceedInputs)
{
    // 1 - 1.5 leaves -0.5. Spending more than the inputs hold does not stop the signing or the
    // report.
    SpendFixture f{R"("amount":1)", "1.5"};
    UniValue result{UniValue::VOBJ};
    SignRawTransactionWithProvider(f.tx, f.provider, f.coins, Json("null"), result);
    EXPECT_EQ(result["fee"].GetValStr(), "-0.50000000");
    // Only the sign is compared, since the figure depends on the size of the signed transaction.
    EXPECT_EQ(result["feerate"].GetValStr().substr(0, 1), "-");
}

TEST(RawTransactionSign, MissingAmountRefusesTheResult)
{
    SpendFixture f{""};
    UniValue result{UniValue::VOBJ};
    result.AppendField("kept", 1);
    // The 21000000 in the text is MAX_MONEY, the mark for an unknown amount. The message shows
    // just the first 30 hex digits of the script, hence the substr; for the legacy script below
    // these are 76a914 and 24 digits of the hash.
    EXPECT_EQ(ErrorOf([&] { SignRawTransactionWithProvider(f.tx, f.provider, f.coins, Json("null"), result); }),
              "-3 Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=" + HexStr(f.spent_script).substr(0, 30) + ")");
    // The refusal comes before anything is written, so the caller's object still holds its one
    // member.
    EXPECT_EQ(result.Serialize(), R"({"kept":1})");

    // Every output kind needs its amount under the signing rules in force, a legacy one too.
    SpendFixture legacy{""};
    // The constructor has already stored a witness coin under this outpoint, and a legacy script
    // for the same unspent coin would be refused as a mismatch.
    legacy.coins.clear();
    legacy.spent_script = ScriptForDestination(PKHash{legacy.key.GetPubKey()});
    ParsePrevoutsJson(Json("[" + Prevout(HexStr(legacy.spent_script)) + "]"), &legacy.provider, legacy.coins);
    EXPECT_EQ(ErrorOf([&] { SignRawTransactionWithProvider(legacy.tx, legacy.provider, legacy.coins, Json("null"), result); }),
              "-3 Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=76a914" + HexStr(legacy.key.GetPubKey().GetID()).substr(0, 24) + ")");
}

TEST(RawTransactionSign, ErrorEntries)
{
    // A second input whose coin is unknown. The first one then cannot be signed either (its
    // signature hash commits to every spent output); the entries follow the input order and come
    // before the ones the caller held.
    SpendFixture f;
    // Each field has a value that can be recognised in the error entry: index 4, script "51" and
    // 0xfffffff0, which is 4294967280.
    f.tx.vin.emplace_back(Txid::FromHex(TXID_B).value(), 4, CScript{} << OP_1, 0xfffffff0);
    // The empty second element must appear as "" in the entry and not be dropped.
    f.tx.vin.back().scriptWitness.stack = {{0xab, 0xcd}, {}};
    UniValue result{UniValue::VOBJ};
    result.AppendField("errors", Json(R"([{"earlier":true}])"));
    SignRawTransactionWithProvider(f.tx, f.provider, f.coins, Json("null"), result);
    EXPECT_FALSE(result["complete"].IsTrue());
    // A missing coin leaves the input total unknown: no fee.
    EXPECT_EQ(result.Keys(), (std::vector<std::string>{"errors", "hex", "complete"}));
    // The comparison is on the serialized text, so it fixes the order of the members as well as of
    // the entries. The first input's sequence 4294967293 is 0xfffffffd, the default from
    // BuildRawTransaction.
    EXPECT_EQ(result["errors"].Serialize(), R"([{"txid":")" + TXID_A + R"(","vout":1,"witness":[],"scriptSig":"","sequence":4294967293,)"
                                                R"("error":"Script evaluated without error but finished with a false/empty top stack element"},)"
                                                R"({"txid":")" + TXID_B +
                                                R"(","vout":4,"witness":["abcd",""],"scriptSig":"51","sequence":4294967280,)"
                                                R"("error":"Input not found or already spent"},{"earlier":true}])");

    // No input errors: an "errors" member the caller held is left as it was.
    UniValue clean{UniValue::VOBJ};
    clean.AppendField("errors", Json(R"(["old"])"));
    // Called directly, without signing, to set the "complete" flag and the input errors by hand.
    // The empty braces are the input errors.
    SignResultToJson(f.tx, true, f.coins, {}, clean);
    EXPECT_EQ(clean["errors"].Serialize(), R"(["old"])");

    // A fee is reported whenever the input total is, complete or not.
    UniValue incomplete{UniValue::VOBJ};
    // The last argument is the input total. With COIN and the one output of 0.9999 the fee is
    // again 0.0001, although the second input's coin is unknown.
    SignResultToJson(f.tx, false, f.coins, {}, incomplete, CAmount{COIN});
    EXPECT_EQ(incomplete["complete"].IsTrue(), false);
    EXPECT_EQ(incomplete["fee"].GetValStr(), "0.00010000");
}

TEST(RawTransactionSign, OutputTotalsBeyondRangeGiveNoFee)
{
    // Outputs of a decoded transaction may hold any value; their sum must not overflow into a
    // made-up fee.
    CMutableTransaction tx;
    tx.vin.emplace_back(Txid::FromHex(TXID_A).value(), 0);
    // Two outputs at the 64-bit maximum: adding them in a signed integer would overflow.
    tx.vout.emplace_back(std::numeric_limits<CAmount>::max(), CScript{} << OP_1);
    tx.vout.emplace_back(std::numeric_limits<CAmount>::max(), CScript{} << OP_1);
    UniValue result{UniValue::VOBJ};
    // The input total is given, so the absence of "fee" and "feerate" can only come from the
    // outputs.
    SignResultToJson(tx, false, {}, {}, result, CAmount{COIN});
    EXPECT_EQ(result.Keys(), (std::vector<std::string>{"hex", "complete"}));

    tx.vout.resize(1);
    // The other end of the range: a single output needs no risky addition, but COIN minus the
    // 64-bit minimum would exceed the maximum, so no fee is given here either.
    tx.vout[0].nValue = std::numeric_limits<CAmount>::min();
    UniValue negative{UniValue::VOBJ};
    SignResultToJson(tx, false, {}, {}, negative, CAmount{COIN});
    EXPECT_EQ(negative.Keys(), (std::vector<std::string>{"hex", "complete"}));
}

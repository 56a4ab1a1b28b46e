// The address and descriptor utilities and the message-signing commands, called through a
// command table on the regression-test network, and a check that private keys given to them
// never reach the log.

#include <core_io.h>
#include <kernel/chainparams_select.h>
#include <primitives/transaction.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/address_params.h>
#include <script/addresstype.h>
#include <script/descriptor_checksum.h>
#include <script/extpubkey.h>
#include <script/key.h>
#include <script/key_io.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test::Json;

// Makes a repeatable private key whose 32-byte big-endian value is n, so KeyOf(5) is the scalar 5.
// Pass n from 1 to 255, because zero is not a valid secp256k1 secret. The compressed flag belongs
// to the key and decides which public key form GetPubKey gives.
CKey KeyOf(unsigned char n, bool compressed = true)
{
    unsigned char secret[32] = {};
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, compressed);
    return key;
}

// Hex of the public key for secret n, in the form the commands take and print: 66 characters (33
// bytes) when compressed, 130 (65 bytes) when not. Expected scripts and descriptors below are put
// together from it.
std::string PubHex(unsigned char n, bool compressed = true)
{
    const CPubKey pub = KeyOf(n, compressed).GetPubKey();
    return HexStr(std::span<const unsigned char>{pub.begin(), pub.size()});
}

/** A BIP 32 master key from a fixed seed. */
CExtKey Master(unsigned char fill)
{
    // The 32 seed bytes all hold the same fill value, so the same fill gives the same key tree on
    // each run, and different fills keep the trees of separate tests apart.
    const std::vector<std::byte> seed(32, std::byte{fill});
    CExtKey key;
    key.SetMasterSeed(seed);
    return key;
}

// Fixture that turns a command call into one string. A test passes JSON text to Call or a built
// value to CallJson, the command runs through m_table, and the result or the error comes back as
// text, so success and failure are checked with the same plain comparison. The network choice is
// shared by the whole suite, while the table is built anew for each test.
class RpcMisc : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The curve code has to be started before a test makes a key or derives a public one.
        EnsureEccStarted();
        // Warmup is ended only if it is still on, since another suite in the same process may
        // already have ended it.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        // Address and key encodings depend on the selected network, so this must come before a
        // test encodes or decodes one.
        ChooseChainParams(ChainType::REGTEST);
    }
    // The network choice outlives the suite, so the main network is selected again for whatever
    // runs next in the process.
    static void TearDownTestSuite() { ChooseChainParams(ChainType::MAIN); }

    RpcMisc()
    {
        // Just these two groups of commands are registered, so a test here that calls a command
        // from another group would have to register it first.
        RegisterOutputScriptRpcCommands(m_table);
        RegisterSignMessageRpcCommands(m_table);
    }

    /** The result as compact JSON, or "code message" of the thrown JSON error. */
    std::string CallJson(const std::string& method, const UniValue& params)
    {
        // Commands report failure by throwing a UniValue error object. Other exception types are
        // not caught here, so they fail the test instead of turning into an outcome string. A
        // string result keeps its JSON quotes, which is why callers parse it again before using
        // it.
        try {
            return m_table.execute(test::Request(method, params)).Serialize();
        } catch (const UniValue& error) {
            return test::ErrorOutcome(error);
        }
    }
    std::string Call(const std::string& method, const std::string& params) { return CallJson(method, Json(params)); }

    CRPCCommandTable m_table;
};

} // namespace

TEST_F(RpcMisc, ValidateAddressDescribesEveryKind)
{
    // Hashes made of one repeated byte read the same in either byte order, so the hex text can be
    // put straight into the expected scripts without thinking about how FromHex orders bytes.
    const std::string h20(40, '1');
    const std::string h32(64, '2');
    const uint160 hash20{*uint160::FromHex(h20)};
    const uint256 hash32{*uint256::FromHex(h32)};
    // An ML-DSA single-key script comes from deriving an ML-DSA descriptor.
    const UniValue mldsa = Json(Call("deriveaddresses", "[\"" + AppendDescriptorChecksum("mldsa87(" + EncodeExtendedKey(Master(7)) + "/0/*)") + "\", [3, 3]]"));
    ASSERT_TRUE(mldsa.IsArray()) << mldsa.Serialize();
    const std::string mldsa_address = mldsa[0].AsString();
    std::string error;
    const CScript mldsa_script = ScriptForDestination(AddressToDestination(mldsa_address, error));
    // Checked with ASSERT because the script goes into the case table below; a failed decode would
    // otherwise show up there as a confusing mismatch.
    ASSERT_EQ(mldsa_script.size(), 36U) << error;

    struct Case {
        std::string address;
        std::string tail; // the members after "isvalid", "address" and "scriptPubKey"
        std::string script;
    };
    // The scripts are spelled out by hand. For the key hash, 76a914 plus 20 bytes plus 88ac is
    // duplicate, hash, push 20, then compare and check the signature; 0014 is witness version 0
    // followed by a 20-byte push. The ML-DSA row expects iswitness to be true but has no
    // witness_version or witness_program member.
    const Case cases[] = {
        {DestinationToAddress(PKHash{hash20}), R"("isscript":false,"iswitness":false)", "76a914" + h20 + "88ac"},
        {DestinationToAddress(ScriptHash{hash20}), R"("isscript":true,"iswitness":false)", "a914" + h20 + "87"},
        {DestinationToAddress(WitnessV0KeyHash{hash20}), R"("isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" + h20 + "\"", "0014" + h20},
        {DestinationToAddress(WitnessV0ScriptHash{hash32}), R"("isscript":true,"iswitness":true,"witness_version":0,"witness_program":")" + h32 + "\"", "0020" + h32},
        {mldsa_address, R"("isscript":true,"iswitness":true)", HexStr(mldsa_script)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Comparing the whole serialized object also fixes the order of the members and rules out
        // extra ones, so adding a field to the command's result breaks this test.
        const std::string expected = R"({"isvalid":true,"address":")" + c.address + R"(","scriptPubKey":")" + c.script + "\"," + c.tail + "}";
        EXPECT_EQ(Call("validateaddress", "[\"" + c.address + "\"]"), expected);
        // The deprecated type argument is checked but changes nothing.
        EXPECT_EQ(Call("validateaddress", "[\"" + c.address + "\", \"mldsa87\"]"), expected);
        EXPECT_EQ(Call("validateaddress", "[\"" + c.address + "\", \"bech32\"]"), expected);
        // An unknown type is refused even though the address itself is valid. The code is -8 here,
        // while createmultisig answers the same word with -5.
        EXPECT_EQ(Call("validateaddress", "[\"" + c.address + "\", \"legacy\"]"), "-8 Unknown address type 'legacy'");
    }

    // One wrong character of a bech32 address: located, and the first location repeated.
    std::string broken = DestinationToAddress(WitnessV0KeyHash{hash20});
    // Both replacement letters belong to the bech32 alphabet, and the choice makes sure the
    // character really changes. The string thus fails on its checksum, which can locate a single
    // substitution, and not on an illegal character.
    broken[12] = broken[12] == 'q' ? 'p' : 'q';
    const UniValue located = Json(Call("validateaddress", "[\"" + broken + "\"]"));
    EXPECT_FALSE(located["isvalid"].AsBool());
    ASSERT_EQ(located["error_locations"].size(), 1U) << located.Serialize();
    EXPECT_EQ(located["error_index"].getInt<int>(), located["error_locations"][0].getInt<int>());
    // Locations count from zero over the whole address string, prefix included, so the answer is
    // the same 12 that was used to index the string above.
    EXPECT_EQ(located["error_index"].getInt<int>(), 12);
    EXPECT_EQ(located.Keys(), (std::vector<std::string>{"isvalid", "error_index", "error_locations", "error"}));

    EXPECT_EQ(Call("validateaddress", R"(["notanaddress"])"),
              R"x({"isvalid":false,"error_locations":[],"error":"Invalid checksum or length of Base58 address (P2PKH or P2SH)"})x");
    // A main-network address is not one of this network.
    EXPECT_EQ(Json(Call("validateaddress", R"(["ghlm1qw508d6qejxtdg4y5r3zarvary0c5xw7k926czm"])"))["isvalid"].AsBool(), false);
    // The second argument still works, as the loop above shows, but the help text must not mention
    // it.
    EXPECT_EQ(m_table.HelpText("validateaddress", JSONRPCRequest{}).find("address_type"), std::string::npos);
}

TEST_F(RpcMisc, CreateMultisigTypesLimitsAndOrder)
{
    // Lists the public keys of secrets first to first + count - 1 in that numeric order, which
    // need not be the sorted order of the public keys themselves.
    const auto keys = [](int first, int count, bool compressed = true) {
        UniValue list{UniValue::VARR};
        for (int i = first; i < first + count; ++i) list.Append(PubHex(static_cast<unsigned char>(i), compressed));
        return list;
    };
    // Builds the positional parameters. A null third value is left out, so the command sees two
    // parameters and not an explicit null.
    const auto params = [](int k, UniValue list, UniValue third = UniValue{}) {
        UniValue p{UniValue::VARR};
        p.Append(k);
        p.Append(std::move(list));
        if (!third.IsNull()) p.Append(std::move(third));
        return p;
    };

    const UniValue plain = Json(CallJson("createmultisig", params(2, keys(1, 2))));
    EXPECT_EQ(plain.Keys(), (std::vector<std::string>{"address", "redeemScript", "descriptor"})) << plain.Serialize();
    // Read in hex, 52 is the number 2 (signatures needed), each 21 pushes a 33-byte key, the
    // second 52 is the number of keys, and ae checks the multisignature. The keys stand in the
    // order they were given.
    EXPECT_EQ(plain["redeemScript"].AsString(), "5221" + PubHex(1) + "21" + PubHex(2) + "52ae");
    EXPECT_EQ(plain["descriptor"].AsString(), AppendDescriptorChecksum("sh(multi(2," + PubHex(1) + "," + PubHex(2) + "))"));
    std::string error;
    EXPECT_TRUE(std::holds_alternative<ScriptHash>(AddressToDestination(plain["address"].AsString(), error)));

    // Both names must give the same kind of script, and the type may be given as a bare string or
    // inside an options object with an identical result.
    for (const char* name : {"bech32", "segwit"}) {
        const UniValue wsh = Json(CallJson("createmultisig", params(2, keys(1, 2), name)));
        EXPECT_TRUE(wsh["descriptor"].AsString().starts_with("wsh(multi(2,")) << name;
        EXPECT_TRUE(std::holds_alternative<WitnessV0ScriptHash>(AddressToDestination(wsh["address"].AsString(), error)));
        EXPECT_EQ(Json(CallJson("createmultisig", params(2, keys(1, 2), Json(std::string{R"({"address_type":")"} + name + "\"}")))).Serialize(), wsh.Serialize());
    }
    // One uncompressed key is enough to rule out a witness script. The command then falls back to
    // the P2SH form and says so in warnings instead of failing, so a caller has to look at the
    // result to learn which type it got.
    UniValue mixed = keys(1, 1);
    mixed.Append(PubHex(2, /*compressed=*/false));
    const UniValue fallback = Json(CallJson("createmultisig", params(1, mixed, "bech32")));
    EXPECT_TRUE(fallback["descriptor"].AsString().starts_with("sh(multi(1,")) << fallback.Serialize();
    EXPECT_EQ(fallback["warnings"].Serialize(), R"(["Unable to make chosen address type, please ensure no uncompressed public keys are present."])");

    // Sorting makes the order of the keys irrelevant.
    UniValue reversed{UniValue::VARR};
    for (int i = 3; i >= 1; --i) reversed.Append(PubHex(static_cast<unsigned char>(i)));
    const UniValue sort = Json(R"({"sort":true})");
    EXPECT_EQ(Json(CallJson("createmultisig", params(2, keys(1, 3), sort)))["address"].AsString(),
              Json(CallJson("createmultisig", params(2, reversed, sort)))["address"].AsString());
    // The control for the check above: without sorting, the key order is part of the script and so
    // changes its hash and address.
    EXPECT_NE(Json(CallJson("createmultisig", params(2, keys(1, 3))))["address"].AsString(),
              Json(CallJson("createmultisig", params(2, reversed)))["address"].AsString());

    // Fifteen is the most compressed keys that fit a P2SH redeem script: 1 + 15 * 34 + 2 = 513
    // bytes, doubled for hex. A sixteenth makes 547, over the 520-byte limit, as the first case
    // below expects.
    EXPECT_EQ(Json(CallJson("createmultisig", params(1, keys(1, 15))))["redeemScript"].AsString().size(), 2U * 513);
    // The witness form is not held to 520 bytes, so here the limit is the key count: 20 pass and
    // 21 are refused below.
    EXPECT_EQ(Json(CallJson("createmultisig", params(1, keys(1, 20), "bech32")))["address"].IsStr(), true);

    struct Case {
        UniValue params;
        std::string outcome;
    };
    // Several rows carry more than one fault on purpose, so the expected message also fixes the
    // order of the checks. A row with an unknown type, a key that is not hex and a count of zero
    // must report the type; without the type, it must report the key.
    const Case cases[] = {
        {params(1, keys(1, 16)), "-8 redeemScript exceeds size limit: 547 > 520"},
        {params(1, keys(1, 21), "bech32"), "-8 Number of keys involved in the multisignature address creation > 20\nReduce the number"},
        {params(0, keys(1, 2)), "-8 a multisignature address must require at least one key to redeem"},
        {params(3, keys(1, 2)), "-8 not enough keys supplied (got 2 keys, but need at least 3 to redeem)"},
        {params(2, keys(1, 2), "legacy"), "-5 Unknown address type 'legacy'"},
        {params(2, keys(1, 2), Json(R"({"address_type":"legacy"})")), "-5 Unknown address type 'legacy'"},
        {params(2, keys(1, 2), "p2sh-segwit"), "-5 Unknown address type 'p2sh-segwit'"},
        {params(2, keys(1, 2), "mldsa44"), "-5 createmultisig cannot create Dilithium multisig addresses"},
        {params(2, keys(1, 2), Json(R"({"foo":1})")), "-3 Unexpected key foo"},
        {params(2, keys(1, 2), Json(R"({"sort":"yes"})")), "-3 JSON value of type string for field sort is not of expected type bool"},
        // The type is judged before the keys, a key before the counts.
        {params(0, Json(R"(["zz"])"), "legacy"), "-5 Unknown address type 'legacy'"},
        {params(0, Json(R"(["zz"])")), "-5 Pubkey \"zz\" must be a hex string"},
        {params(1, Json(R"(["0201"])")), "-5 Pubkey \"0201\" must have a length of either 33 or 65 bytes"},
        {params(1, mixed, sort), "-1 Compressed key required for BIP67: " + PubHex(2, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.Serialize());
        EXPECT_EQ(CallJson("createmultisig", c.params), c.outcome);
    }
}

TEST_F(RpcMisc, GetDescriptorInfoPublicFormAndInputChecksum)
{
    const CKey key = KeyOf(5);
    const std::string wif = EncodeSecret(key);
    const std::string text = "pkh(" + wif + ")";
    const UniValue info = Json(Call("getdescriptorinfo", "[\"" + text + "\"]"));
    const CPubKey pub = key.GetPubKey();
    // The two checksums cover different texts. The one inside descriptor belongs to the public
    // form, while the checksum member is computed over the input as given, private key included.
    EXPECT_EQ(info.Serialize(), R"({"descriptor":")" + AppendDescriptorChecksum("pkh(" + HexStr(std::span<const unsigned char>{pub.begin(), pub.size()}) + ")") +
                                    R"(","checksum":")" + DescriptorChecksumOf(text) + R"(","isrange":false,"issolvable":true,"hasprivatekeys":true})");
    // A descriptor ends in an 8-character checksum, so the last 8 characters are compared. They
    // must differ here, as the input held a private key and the output holds the public one.
    EXPECT_NE(info["checksum"].AsString(), info["descriptor"].AsString().substr(info["descriptor"].AsString().size() - 8));

    const std::string xpub = EncodeExtendedPubKey(Master(1).ToExtPubKey());
    const UniValue multi = Json(Call("getdescriptorinfo", "[\"wpkh(" + xpub + "/<0;1>/*)\"]"));
    EXPECT_EQ(multi["descriptor"].AsString(), AppendDescriptorChecksum("wpkh(" + xpub + "/0/*)"));
    EXPECT_EQ(multi["multipath_expansion"].Serialize(),
              "[\"" + AppendDescriptorChecksum("wpkh(" + xpub + "/0/*)") + "\",\"" + AppendDescriptorChecksum("wpkh(" + xpub + "/1/*)") + "\"]");
    EXPECT_TRUE(multi["isrange"].AsBool());
    EXPECT_FALSE(multi["hasprivatekeys"].AsBool());

    EXPECT_EQ(Call("getdescriptorinfo", R"x(["raw(00)#aaaaaaaa"])x"), "-5 Provided checksum 'aaaaaaaa' does not match computed checksum '" + DescriptorChecksumOf("raw(00)") + "'");
    // The raw string needs the x delimiter because the text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early. A raw script does not say how
    // it can be spent, hence issolvable is false.
    EXPECT_EQ(Call("getdescriptorinfo", R"x(["raw(00)"])x"), R"({"descriptor":")" + AppendDescriptorChecksum("raw(00)") + R"(","checksum":")" +
                                                                DescriptorChecksumOf("raw(00)") + R"(","isrange":false,"issolvable":false,"hasprivatekeys":false})");
}

TEST_F(RpcMisc, DeriveAddressesRangesChecksumsAndForms)
{
    const CExtKey master = Master(2);
    const std::string xpub = EncodeExtendedPubKey(master.ToExtPubKey());
    const std::string ranged = AppendDescriptorChecksum("wpkh(" + xpub + "/0/*)");
    const auto expected_address = [&](unsigned int index) {
        CExtPubKey chain, child;
        EXPECT_TRUE(master.ToExtPubKey().DeriveChild(chain, 0));
        EXPECT_TRUE(chain.DeriveChild(child, index));
        return DestinationToAddress(WitnessV0KeyHash{child.pubkey});
    };
    // A single number is the inclusive end of a range starting at 0, so 2 yields three addresses.
    EXPECT_EQ(Call("deriveaddresses", "[\"" + ranged + "\", 2]"),
              "[\"" + expected_address(0) + "\",\"" + expected_address(1) + "\",\"" + expected_address(2) + "\"]");
    EXPECT_EQ(Call("deriveaddresses", "[\"" + ranged + "\", [5, 5]]"), "[\"" + expected_address(5) + "\"]");
    // Turning the checksum requirement off still allows a checksum to be present. If there is one
    // it is verified, as the second case in the table shows.
    EXPECT_EQ(Call("deriveaddresses", "[\"" + ranged + "\", [5, 5], {\"require_checksum\": false}]"), "[\"" + expected_address(5) + "\"]");

    const std::string unchecked = "wpkh(" + xpub + "/0/*)";
    EXPECT_EQ(Call("deriveaddresses", "[\"" + unchecked + "\", [5, 5], {\"require_checksum\": false}]"), "[\"" + expected_address(5) + "\"]");
    // An ML-DSA form needs the private key at every index, which the range check passes first.
    const std::string mldsa_pub = AppendDescriptorChecksum("mldsa87(" + xpub + "/0/*)");

    struct Case {
        std::string params;
        std::string outcome;
    };
    // The range rows sit on the limits. 2147483648 is 2^31, one past the largest signed 32-bit
    // value. [0, 1000000] covers 1,000,001 positions and is too large, while [0, 999999] covers
    // exactly 1,000,000, passes the range check and fails later for want of private keys. The row
    // with end -1 and a numeric require_checksum shows that the options are checked before the
    // range.
    const Case cases[] = {
        {"[\"" + unchecked + "\", 2]", "-5 Missing checksum"},
        {"[\"" + unchecked + "#aaaaaaaa\", 2, {\"require_checksum\": false}]", "-5 Provided checksum 'aaaaaaaa' does not match computed checksum '" + ranged.substr(ranged.size() - 8) + "'"},
        {"[\"" + ranged + "\"]", "-8 Range must be specified for a ranged descriptor"},
        {"[\"" + ranged + "\", -1]", "-8 End of range is too high"},
        {"[\"" + ranged + "\", [3, 2]]", "-8 Range specified as [begin,end] must not have begin after end"},
        {"[\"" + ranged + "\", [-1, 2]]", "-8 Range should be greater or equal than 0"},
        {"[\"" + ranged + "\", [0, 2147483648]]", "-8 End of range is too high"},
        {"[\"" + ranged + "\", [0, 1000000]]", "-8 Range is too large"},
        {"[\"" + mldsa_pub + "\", [0, 999999]]", "-5 Cannot derive script without private keys"},
        {"[\"" + ranged + "\", [1, 2, 3]]", "-8 Range must be specified as end or as [begin,end]"},
        {"[\"" + ranged + "\", [1, 2], {\"checksum\": true}]", "-3 Unexpected key checksum"},
        {"[\"" + ranged + "\", -1, {\"require_checksum\": 1}]", "-3 JSON value of type number for field require_checksum is not of expected type bool"},
        {"[\"" + AppendDescriptorChecksum("pkh(" + PubHex(1) + ")") + "\", 2]", "-8 Range should not be specified for an un-ranged descriptor"},
        {"[\"" + AppendDescriptorChecksum("raw(6a)") + "\"]", "-5 Descriptor does not have a corresponding address"},
        {"[\"" + AppendDescriptorChecksum("wpkh(" + xpub + "/0h/*)") + "\", 1]", "-5 Cannot derive script without private keys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(Call("deriveaddresses", c.params), c.outcome);
    }

    // combo() gives every addressable form of the key and leaves out the bare-key script.
    const CPubKey pub = KeyOf(1).GetPubKey();
    // The key is compressed, so the witness forms are among the answers. The expected order is key
    // hash, witness key hash, then the witness script wrapped in P2SH.
    EXPECT_EQ(Call("deriveaddresses", "[\"" + AppendDescriptorChecksum("combo(" + PubHex(1) + ")") + "\"]"),
              "[\"" + DestinationToAddress(PKHash{pub}) + "\",\"" + DestinationToAddress(WitnessV0KeyHash{pub}) + "\",\"" +
                  DestinationToAddress(ScriptHash{ScriptForDestination(WitnessV0KeyHash{pub})}) + "\"]");

    // A multipath descriptor gives one list per path, in the specifier's order.
    const UniValue paths = Json(Call("deriveaddresses", "[\"" + AppendDescriptorChecksum("wpkh(" + xpub + "/<0;1>/*)") + "\", [0, 1]]"));
    ASSERT_EQ(paths.size(), 2U) << paths.Serialize();
    EXPECT_EQ(paths[0].Serialize(), "[\"" + expected_address(0) + "\",\"" + expected_address(1) + "\"]");
    EXPECT_EQ(paths[1].size(), 2U);
    EXPECT_NE(paths[1][0].AsString(), expected_address(0));

    // With the private key an ML-DSA form yields one distinct ML-DSA address per index.
    const UniValue mldsa = Json(Call("deriveaddresses", "[\"" + AppendDescriptorChecksum("mldsa87(" + EncodeExtendedKey(master) + "/0/*)") + "\", [0, 2]]"));
    // The range includes both ends, so [0, 2] gives three addresses.
    ASSERT_EQ(mldsa.size(), 3U) << mldsa.Serialize();
    for (const UniValue& address : mldsa.Values()) {
        std::string error;
        EXPECT_TRUE(std::holds_alternative<ModernSigDestination>(AddressToDestination(address.AsString(), error))) << error;
    }
    EXPECT_NE(mldsa[0].AsString(), mldsa[1].AsString());
}

TEST_F(RpcMisc, SignAndVerifyMessages)
{
    const CKey key = KeyOf(9);
    const CPubKey pub = key.GetPubKey();
    const std::string wif = EncodeSecret(key);
    // The command returns a JSON string, so the outcome is parsed to strip the quotes before the
    // signature is passed on.
    const UniValue signature = Json(Call("signmessagewithprivkey", "[\"" + wif + "\", \"my message\"]"));
    ASSERT_TRUE(signature.IsStr()) << signature.Serialize();
    const std::string sig = signature.AsString();
    const std::string pkh = DestinationToAddress(PKHash{pub});
    const std::string wpkh = DestinationToAddress(WitnessV0KeyHash{pub});
    const std::string sh_wpkh = DestinationToAddress(ScriptHash{ScriptForDestination(WitnessV0KeyHash{pub})});
    // A valid address of a different key: verification against it must answer false and not raise
    // an error.
    const std::string other = DestinationToAddress(PKHash{KeyOf(10).GetPubKey()});

    // A two-input transaction as a full-form proof is a proof of funds, not supported.
    CMutableTransaction funds;
    funds.vin.resize(2);
    funds.vout.resize(1);
    // The transaction is encoded as hex and decoded again to get its raw bytes, which are then put
    // into base64 as a signature would be.
    const std::vector<unsigned char> funds_bytes = ParseHex(EncodeHexTransaction(CTransaction{funds}));
    const std::string funds_proof = Base64Encode(funds_bytes);

    struct Case {
        std::string address;
        std::string signature;
        std::string message;
        std::string outcome;
    };
    // One signature must verify for the three address types of the same key. A well-formed
    // signature that does not match gives false, while unusable input gives an error. The
    // signature text is judged before the address, so "nonsense" with an empty signature reports
    // the base64 fault and with a good signature reports the address.
    const Case cases[] = {
        {pkh, sig, "my message", "true"},
        {wpkh, sig, "my message", "true"},
        {sh_wpkh, sig, "my message", "true"},
        {pkh, sig, "my message!", "false"},
        {other, sig, "my message", "false"},
        {pkh, "", "my message", "-3 Malformed base64 encoding"},
        {"nonsense", "", "my message", "-3 Malformed base64 encoding"},
        {"nonsense", sig, "my message", "-5 Invalid address"},
        {"ghlm1qw508d6qejxtdg4y5r3zarvary0c5xw7k926czm", sig, "my message", "-5 Invalid address"},
        {pkh, "!!!!", "my message", "-3 Malformed base64 encoding"},
        {wpkh, funds_proof, "my message", "-3 This signature is not yet supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " " + c.signature);
        // The parameters are built as values and not as JSON text, so no signature or message
        // needs escaping.
        UniValue params{UniValue::VARR};
        params.Append(c.address);
        params.Append(c.signature);
        params.Append(c.message);
        EXPECT_EQ(CallJson("verifymessage", params), c.outcome);
    }

    // Keys of another network, or no key at all, are refused without echoing the text.
    SelectAddressParams(AddressParams::ForChain(ChainType::MAIN));
    // The same secret written for the main network. The encoding follows the selected address
    // parameters, so they must be switched back before the call below, or the command would be
    // reading keys for the main network too.
    const std::string main_wif = EncodeSecret(key);
    SelectAddressParams(AddressParams::ForChain(ChainType::REGTEST));
    EXPECT_EQ(Call("signmessagewithprivkey", "[\"" + main_wif + "\", \"m\"]"), "-5 Invalid private key");
    EXPECT_EQ(Call("signmessagewithprivkey", R"(["", "m"])"), "-5 Invalid private key");
}

// Private keys come in as parameters of these commands; with every log category on, neither the
// request path nor a failure may write them anywhere.
TEST_F(RpcMisc, PrivateKeysNeverReachTheLog)
{
    // Both secrets are made outside the child callback, because the checks after it search the
    // returned log for the same strings.
    const std::string wif = EncodeSecret(KeyOf(11));
    const std::string xprv = EncodeExtendedKey(Master(3));
    test::TempDir dir;
    const test::ChildOutcome outcome = test::RunInChild(dir.path(), [&] {
        (void)LoggerInstance().EnableCategoryByName("all"); // a name the logger knows
        // Each command is called once with good input and once with bad: a stray character after
        // the key, an extra parenthesis, and a missing range and checksum. The bad inputs still
        // contain the full key text, so an error message that echoed its input into the log would
        // be found by the searches below.
        const std::vector<std::pair<std::string, std::string>> calls{
            {"signmessagewithprivkey", "[\"" + wif + "\", \"hello\"]"},
            {"signmessagewithprivkey", "[\"" + wif + "x\", \"hello\"]"},
            {"getdescriptorinfo", "[\"pkh(" + wif + ")\"]"},
            {"getdescriptorinfo", "[\"pkh(" + wif + "))\"]"},
            {"deriveaddresses", "[\"wpkh(" + xprv + "/0/*)\", [0, 1], {\"require_checksum\": false}]"},
            {"deriveaddresses", "[\"wpkh(" + xprv + "/0/*)\"]"},
        };
        int answered = 0;
        for (const auto& [method, params] : calls) {
            JSONRPCRequest request;
            request.method = method;
            request.params = Json(params);
            request.auth_user = "tester";
            request.peer_addr = "127.0.0.1:1";
            // The request goes through parse as well as execute, so whatever the request path logs
            // about a call ends up in the log that is searched.
            request.parse(MakeJsonRpcRequestObject(method, Json(params), 1));
            try {
                m_table.execute(request);
            } catch (const UniValue&) {
            }
            // Counts answers and JSON errors alike, since both are proper outcomes here. The total
            // has to match the list above, so adding a call means changing the 6 in the return
            // value and in the log check.
            ++answered;
        }
        LogInfo("calls done: %d", answered);
        return answered == 6;
    });
    EXPECT_TRUE(outcome.success);
    // These two checks come first because a missing key proves nothing in an empty log. They show
    // that the callback reached its end and that request lines were really written.
    EXPECT_NE(outcome.log.find("calls done: 6"), std::string::npos) << outcome.log;
    EXPECT_NE(outcome.log.find("method=getdescriptorinfo"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find(wif), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find(xprv), std::string::npos) << outcome.log;
}

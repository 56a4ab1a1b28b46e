// importmulti: the request readers against tables of requests (nestings, solving data that does
// not fit, multipath and ranged descriptors), and the command itself over an in-process legacy
// wallet (timestamps read first, one request failing alone, the unlock rule, the rebuilt reply).

#include <wallet/rpc/import_multi.h>

#include <script/addresstype.h>
#include <script/descriptor_checksum.h>
#include <script/key_io.h>
#include <script/script.h>
#include <test/util/wallet_legacy_rpc.h>
#include <test/util/wallet_spend.h>
#include <util/clientversion.h>
#include <util/hex.h>
#include <wallet/ismine.h>
#include <wallet/walletdb_records.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how importmulti turns JSON requests into imports, with expected and actual results held
// as plain strings, so that a refusal, a warning list and a full reply are compared alike. The
// ImportMultiReaders tests hand one request at a time to the reader that fits it and then look at
// the two structures it filled. The ImportMulti tests send whole lists through the command to a
// wallet and then ask that wallet which scripts are its own. Keys are built from one repeated
// byte, so addresses and key ids are the same on each run.
std::vector<unsigned char> PubBytes(const CPubKey& key) { return {key.begin(), key.end()}; }

using test::WalletRpcLegacy;
using wallet::CWallet;
using wallet::legacy_import::ImportOutputs;
using wallet::legacy_import::ImportRequestData;

// The secret is the fill byte repeated 32 times. A fill of 0 would not do, since zero is no valid
// private key. The key is compressed because the witness outputs built from it below require
// compressed public keys.
CKey FixedKey(unsigned char fill)
{
    CKey key;
    const std::vector<unsigned char> secret(32, fill);
    key.SetSecret(secret, /*compressed=*/true);
    return key;
}

std::string Hex(const CScript& script) { return HexStr(script); }
std::string Address(const CTxDestination& dest) { return DestinationToAddress(dest); }
std::string PubHex(const CKey& key) { return HexStr(key.GetPubKey()); }
// Adds the quotes of a JSON string but escapes nothing, so the text must hold no quote or
// backslash. WIF keys, addresses and descriptors meet that.
std::string ImportMultiQuoted(const std::string& text) { return "\"" + text + "\""; }

class ImportMultiReaders : public WalletRpcLegacy
{
protected:
    /** The reader's warnings as JSON, or "code message" of its refusal. */
    std::string Read(const std::string& request)
    {
        // Both structures start afresh for each request. Otherwise counts such as
        // watched_scripts.size() in the descriptor table would include what earlier rows left
        // behind.
        m_data = ImportRequestData{};
        m_out = ImportOutputs{};
        return test::Outcome([&] {
            const UniValue parsed = test::Json(request);
            // KeyIndex needs somewhere to put the position, but only its yes or no is used: a
            // request with "desc" goes to the descriptor reader, any other to the script reader.
            size_t pos;
            return parsed.KeyIndex("desc", pos) ? wallet::legacy_import::ProcessImportDescriptor(m_data, m_out, parsed)
                                         : wallet::legacy_import::ProcessImportScriptPubKey(m_data, m_out, parsed);
        });
    }
    // What the last Read is to add to the wallet beside its keys: the scripts to import and the
    // key origins.
    ImportRequestData m_data;
    // What the last Read collected: the watched scripts, the keys by id, and the key order with
    // its internal flags.
    ImportOutputs m_out;
};

// Expected when private keys are absent and the request did not set watchonly. The text carries
// its own JSON quotes, so several warnings can be joined with commas inside one pair of brackets.
const std::string MISSING = "\"Some private keys are missing, outputs will be considered watchonly. If this is "
                            "intentional, specify the watchonly flag.\"";
// The opposite mismatch: no private key is missing, yet the request set watchonly.
const std::string ALL = "\"All private keys are provided, outputs will be considered spendable. If this is "
                        "intentional, do not specify the watchonly flag.\"";
// Builds the warning given when solving data is present but cannot solve the script. The reader
// then goes on with the bare script instead of refusing the request.
std::string NonSolvable(const std::string& reason)
{
    return "\"Importing as non-solvable: " + reason +
           ". If this is intentional, don't provide any keys, pubkeys, witnessscript, or redeemscript.\"";
}

TEST_F(ImportMultiReaders, ScriptRequestsMatchTheirSolvingData)
{
    const CKey k1 = FixedKey(1), k2 = FixedKey(2), k3 = FixedKey(3);
    const CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash{k1.GetPubKey()});
    const CScript p2pkh = ScriptForDestination(PKHash{k1.GetPubKey()});
    // A P2SH script that is itself used as a redeem or witness script below, which gives the
    // nestings the reader must refuse.
    const CScript p2sh_inner = ScriptForDestination(ScriptHash{p2pkh});
    const CScript p2wsh_of_p2pkh = ScriptForDestination(WitnessV0ScriptHash{p2pkh});
    const CScript p2wsh_of_wpkh = ScriptForDestination(WitnessV0ScriptHash{p2wpkh});
    const CScript p2wsh_of_p2sh = ScriptForDestination(WitnessV0ScriptHash{p2sh_inner});
    // A bare 1-of-2 multisig has no address form, so it serves as the nonstandard script that is
    // accepted only with internal set to true.
    const CScript multisig = CScript() << OP_1 << PubBytes(k1.GetPubKey()) << PubBytes(k2.GetPubKey()) << OP_2
                                       << OP_CHECKMULTISIG;
    // An output starting with OP_RETURN can never be spent, so no key could make it solvable.
    const CScript data = CScript() << OP_RETURN << std::vector<unsigned char>{1, 2};
    const std::string wif1 = ImportMultiQuoted(EncodeSecret(k1)), wif2 = ImportMultiQuoted(EncodeSecret(k2)), wif3 = ImportMultiQuoted(EncodeSecret(k3));
    const std::string p2pkh_address = "{\"address\":" + ImportMultiQuoted(Address(PKHash{k1.GetPubKey()})) + "}";
    // The member keys in identifier order, as the warnings list them.
    const CKeyID id1 = k1.GetPubKey().GetID(), id2 = k2.GetPubKey().GetID();
    // Sorted at run time, so the table need not know which of the two hashes is smaller. The
    // multisig row lists k2 before k1, and its warnings must follow the ids whatever the request's
    // order.
    const CKeyID first = std::min(id1, id2), second = std::max(id1, id2);
    // The key id stands in quotes inside a warning that is itself a JSON string, so each inner
    // quote must appear in the reply as a backslash and a quote.
    const auto ignored = [](const CKeyID& id) {
        return "\"Ignoring public key \\\"" + HexStr(id) + "\\\" as it doesn't appear inside P2PKH or P2WPKH.\"";
    };

    // An expected text starting with "[" means the request was read, with these warnings. One
    // starting with "-" is the error code and message of a refusal.
    struct Case {
        std::string request, expected;
    };
    // Warnings can add up. When k2's public key is given for k1's P2PKH, k2 has no private key and
    // k1 is absent, so the row expects the missing-key warning and then the non-solvable one. Two
    // unrelated private keys give the same "irrelevant" warning twice, once for each key. The
    // witness script "0" is refused because hex needs an even number of digits. For the bare
    // multisig, public keys alone are reported as ignored, while both private keys pass without a
    // warning.
    const std::vector<Case> cases{
        {"{\"scriptPubKey\": 5}", "-8 scriptPubKey must be string with script or JSON with address string"},
        {"{\"scriptPubKey\": {\"addr\": \"x\"}}", "-8 scriptPubKey must be string with script or JSON with address string"},
        {"{\"scriptPubKey\": \"" + Hex(p2pkh) + "\", \"range\": 1}", "-8 Range should not be specified for a non-descriptor import"},
        {"{\"scriptPubKey\": \"\"}", "-5 Invalid scriptPubKey \"\""},
        {"{\"scriptPubKey\": {\"address\": \"nonsense\"}}", "-5 Invalid address \"nonsense\""},
        {"{\"scriptPubKey\": \"" + Hex(multisig) + "\"}", "-8 Internal must be set to true for nonstandard scriptPubKey imports."},
        {"{\"scriptPubKey\": \"" + Hex(multisig) + "\", \"internal\": true}", "[]"},
        {"{\"scriptPubKey\": \"" + Hex(p2pkh) + "\", \"redeemscript\": \"\", \"witnessscript\": \"\"}", "[]"},
        {"{\"scriptPubKey\": \"" + Hex(p2pkh) + "\", \"redeemscript\": \"zz\"}", "-5 Invalid redeem script \"zz\": must be hex string"},
        {"{\"scriptPubKey\": \"" + Hex(p2pkh) + "\", \"witnessscript\": \"0\"}", "-5 Invalid witness script \"0\": must be hex string"},
        {"{\"scriptPubKey\": \"" + Hex(p2pkh) + "\", \"keys\": [\"bad\"]}", "-5 Invalid private key encoding"},
        // Nestings that can never be spent.
        {"{\"scriptPubKey\": {\"address\": " + ImportMultiQuoted(Address(ScriptHash{p2sh_inner})) + "}, \"redeemscript\": \"" +
             Hex(p2sh_inner) + "\", \"pubkeys\": [\"" + PubHex(k1) + "\"]}",
         "-5 Trying to nest P2SH inside another P2SH"},
        {"{\"scriptPubKey\": \"" + Hex(p2wsh_of_wpkh) + "\", \"witnessscript\": \"" + Hex(p2wpkh) + "\", \"keys\": [" + wif1 + "]}",
         "-5 Trying to nest P2WPKH inside P2WSH"},
        {"{\"scriptPubKey\": \"" + Hex(p2wsh_of_p2sh) + "\", \"witnessscript\": \"" + Hex(p2sh_inner) + "\", \"keys\": [" + wif1 + "]}",
         "-5 Trying to nest P2SH inside a P2WSH"},
        {"{\"scriptPubKey\": \"" + Hex(ScriptForDestination(WitnessV0ScriptHash{p2wsh_of_p2pkh})) + "\", \"witnessscript\": \"" +
             Hex(p2wsh_of_p2pkh) + "\", \"keys\": [" + wif1 + "]}",
         "-5 Trying to nest P2WSH inside another P2WSH"},
        // Solving data that does not fit: non-solvable, with the reason.
        {"{\"scriptPubKey\": {\"address\": " + ImportMultiQuoted(Address(ScriptHash{p2pkh})) + "}, \"keys\": [" + wif1 + "]}",
         "[" + NonSolvable("missing redeemscript") + "]"},
        {"{\"scriptPubKey\": {\"address\": " + ImportMultiQuoted(Address(ScriptHash{p2pkh})) + "}, \"redeemscript\": \"" + Hex(p2wpkh) +
             "\", \"keys\": [" + wif1 + "]}",
         "[" + NonSolvable("redeemScript does not match the scriptPubKey") + "]"},
        {"{\"scriptPubKey\": \"" + Hex(p2wsh_of_p2pkh) + "\", \"keys\": [" + wif1 + "]}", "[" + NonSolvable("missing witnessscript") + "]"},
        {"{\"scriptPubKey\": \"" + Hex(p2wsh_of_p2pkh) + "\", \"witnessscript\": \"" + Hex(p2wpkh) + "\", \"keys\": [" + wif1 + "]}",
         "[" + NonSolvable("witnessScript does not match the scriptPubKey or redeemScript") + "]"},
        {"{\"scriptPubKey\": \"" + Hex(data) + "\", \"internal\": true, \"pubkeys\": [\"" + PubHex(k1) + "\"]}",
         "[" + NonSolvable("unspendable script") + "]"},
        {"{\"scriptPubKey\": " + p2pkh_address + ", \"pubkeys\": [\"" + PubHex(k2) + "\"]}",
         "[" + MISSING + "," + NonSolvable("some required keys are missing") + "]"},
        // Spendability and what is dropped.
        {"{\"scriptPubKey\": " + p2pkh_address + ", \"pubkeys\": [\"" + PubHex(k1) + "\"]}", "[" + MISSING + "]"},
        {"{\"scriptPubKey\": " + p2pkh_address + ", \"pubkeys\": [\"" + PubHex(k1) + "\"], \"watchonly\": true}", "[]"},
        {"{\"scriptPubKey\": " + p2pkh_address + ", \"keys\": [" + wif1 + "], \"watchonly\": true}", "[" + ALL + "]"},
        {"{\"scriptPubKey\": " + p2pkh_address + ", \"pubkeys\": [\"" + PubHex(k1) + "\"], \"keys\": [" + wif2 + "," + wif3 + "]}",
         "[" + MISSING + ",\"Ignoring irrelevant private key.\",\"Ignoring irrelevant private key.\"]"},
        {"{\"scriptPubKey\": \"" + Hex(multisig) + "\", \"internal\": true, \"pubkeys\": [\"" + PubHex(k2) + "\",\"" + PubHex(k1) + "\"]}",
         "[" + MISSING + "," + ignored(first) + "," + ignored(second) + "]"},
        {"{\"scriptPubKey\": \"" + Hex(multisig) + "\", \"internal\": true, \"keys\": [" + wif2 + "," + wif1 + "]}", "[]"},
        {"{\"scriptPubKey\": " + p2pkh_address + ", \"keys\": [" + wif1 + "], \"redeemscript\": \"51\", \"witnessscript\": \"52\"}",
         "[\"Ignoring redeemscript as this is not a P2SH script.\",\"Ignoring witnessscript as this is not a (P2SH-)P2WSH script.\"]"},
    };
    // The rows have no names, so the request is printed with a mismatch. EXPECT rather than ASSERT
    // lets the remaining rows run after one fails.
    for (const Case& c : cases) EXPECT_EQ(Read(c.request), c.expected) << c.request;

    // What a matched request hands on: a P2SH-P2WSH stores both scripts, a key given twice stays
    // private, and its place in the key order stays.
    const CScript p2sh_p2wsh = ScriptForDestination(ScriptHash{p2wsh_of_p2pkh});
    // The redeem script is the P2WSH program and the witness script is the P2PKH beneath it, so
    // the reader must go through two layers to reach k1. With k1's private key present nothing is
    // missing, hence no warning.
    ASSERT_EQ(Read("{\"scriptPubKey\": \"" + Hex(p2sh_p2wsh) + "\", \"redeemscript\": \"" + Hex(p2wsh_of_p2pkh) +
                   "\", \"witnessscript\": \"" + Hex(p2pkh) + "\", \"pubkeys\": [\"" + PubHex(k1) + "\"], \"keys\": [" + wif1 +
                   "], \"internal\": true}"),
              "[]");
    EXPECT_EQ(m_data.scripts_to_import, (std::set<CScript>{p2wsh_of_p2pkh, p2pkh}));
    // k1 came in both "pubkeys" and "keys". It must end up in the private map alone, or it would
    // be imported twice.
    EXPECT_TRUE(m_out.pubkeys_by_id.empty());
    EXPECT_EQ(m_out.privkeys_by_id.size(), 1u);
    // One entry although the key was given twice. The true beside the id is the request's
    // "internal" flag.
    EXPECT_EQ(m_out.ordered_key_ids, (std::vector<std::pair<CKeyID, bool>>{{id1, true}}));
    EXPECT_TRUE(m_out.solving_data_present);

    // A non-solvable request keeps only the watched script.
    ASSERT_EQ(Read("{\"scriptPubKey\": " + p2pkh_address + ", \"pubkeys\": [\"" + PubHex(k2) + "\"], \"watchonly\": true}"),
              "[" + NonSolvable("some required keys are missing") + "]");
    // The same keys without watchonly give two warnings in the table above. Here watchonly
    // silences the one about missing private keys and leaves the non-solvable one.
    EXPECT_EQ(m_out.watched_scripts, (std::set<CScript>{p2pkh}));
    EXPECT_TRUE(m_out.pubkeys_by_id.empty());
    // False although the request did give a public key, because nothing of that key was kept.
    EXPECT_FALSE(m_out.solving_data_present);
    EXPECT_TRUE(m_data.scripts_to_import.empty());
}

// Counts the scripts each descriptor request yields, which shows how "range" is read and which
// ranges are refused.
TEST_F(ImportMultiReaders, DescriptorRequestsExpandTheirRange)
{
    const std::string xpub = EncodeExtendedPubKey(test::FixedExtKey(1).ToExtPubKey());
    const std::string xprv = test::FixedXprv(1);
    // Appends the checksum the reader insists on. The first row of the table writes its descriptor
    // without this helper and so expects a refusal with code -5.
    const auto desc = [](const std::string& text) { return ImportMultiQuoted(AppendDescriptorChecksum(text)); };
    const std::string ranged = desc("wpkh(" + xpub + "/0/*)");
    const std::string multipath = desc("wpkh(" + xpub + "/<0;1>/*)");
    // Key 9 appears in none of the descriptors here, so offering it must lead to the "irrelevant"
    // warning.
    const std::string wif_other = ImportMultiQuoted(EncodeSecret(FixedKey(9)));
    const std::string single_pub = desc("wpkh(" + PubHex(FixedKey(4)) + ")");

    struct Case {
        std::string request, expected;
        // The number of watched scripts expected after an accepted request. Refused rows carry 0,
        // which is not compared.
        size_t watched;
    };
    // A single number n means positions 0 to n, and a pair includes both ends: 5 gives six
    // scripts, [2, 5] gives four, and 0 gives one. 2147483647 is the largest signed 32-bit value,
    // so a 32-bit counter stepping past it would overflow. An addr() descriptor names no keys, so
    // none can be missing: it passes without a warning when watchonly is absent and draws the "all
    // keys provided" one when it is set.
    const std::vector<Case> cases{
        {"{\"desc\": \"wpkh(" + xpub + "/0/*)\", \"range\": 1}", "-5 ", 0},
        {"{\"desc\": " + multipath + ", \"range\": 1, \"internal\": false}",
         "-5 Cannot have multipath descriptor while also specifying 'internal'", 0},
        {"{\"desc\": " + single_pub + ", \"range\": 1}", "-8 Range should not be specified for an un-ranged descriptor", 0},
        {"{\"desc\": " + ranged + "}", "-8 Descriptor is ranged, please specify the range", 0},
        {"{\"desc\": " + ranged + ", \"range\": [5, 2]}", "-8 ", 0},
        {"{\"desc\": " + ranged + ", \"range\": 5}", "[" + MISSING + "]", 6},
        {"{\"desc\": " + ranged + ", \"range\": [2, 5], \"watchonly\": true}", "[]", 4},
        // The largest end a range may have: one position, and the loop ends.
        {"{\"desc\": " + ranged + ", \"range\": [2147483647, 2147483647], \"watchonly\": true}", "[]", 1},
        {"{\"desc\": " + desc("wpkh(" + xprv + "/0/*)") + ", \"range\": 0, \"watchonly\": true}", "[" + ALL + "]", 1},
        {"{\"desc\": " + single_pub + ", \"keys\": [" + ImportMultiQuoted(EncodeSecret(FixedKey(4))) + "]}", "[]", 1},
        {"{\"desc\": " + single_pub + ", \"keys\": [" + wif_other + "], \"watchonly\": true}", "[\"Ignoring irrelevant private key.\"]", 1},
        {"{\"desc\": " + single_pub + ", \"keys\": [" + wif_other + ", \"bad\"]}", "-5 Invalid private key encoding", 0},
        {"{\"desc\": " + desc("addr(" + Address(PKHash{FixedKey(4).GetPubKey()}) + ")") + ", \"watchonly\": true}", "[" + ALL + "]", 1},
        {"{\"desc\": " + desc("addr(" + Address(PKHash{FixedKey(4).GetPubKey()}) + ")") + "}", "[]", 1},
    };
    for (const Case& c : cases) {
        const std::string outcome = Read(c.request);
        // An expectation of three characters, "-5 " or "-8 ", pins the error code and leaves the
        // message open. An empty warning list "[]" has two characters, so it is still compared in
        // full.
        if (c.expected.size() == 3) {
            EXPECT_EQ(outcome.substr(0, 3), c.expected) << c.request << " gave " << outcome;
        } else {
            EXPECT_EQ(outcome, c.expected) << c.request;
        }
        // Only accepted requests are counted. A refusal may stop the reader part way, and what it
        // had collected by then has no meaning.
        if (c.expected[0] == '[') {
            EXPECT_EQ(m_out.watched_scripts.size(), c.watched) << c.request;
        }
    }

    // Two paths: the first external, the second internal, each key once per position.
    ASSERT_EQ(Read("{\"desc\": " + multipath + ", \"range\": [3, 4], \"watchonly\": true}"), "[]");
    // Two paths times the two positions 3 and 4 give four keys. This must be an ASSERT, since the
    // lines below index entries 0 to 3.
    ASSERT_EQ(m_out.ordered_key_ids.size(), 4u);
    // The order is path by path, not position by position: both external keys come first, then
    // both internal ones.
    EXPECT_FALSE(m_out.ordered_key_ids[0].second);
    EXPECT_FALSE(m_out.ordered_key_ids[1].second);
    EXPECT_TRUE(m_out.ordered_key_ids[2].second);
    EXPECT_TRUE(m_out.ordered_key_ids[3].second);
    // Each derived key has its own origin entry, since its full path differs in the branch or in
    // the position.
    EXPECT_EQ(m_data.key_origin_map.size(), 4u);
    EXPECT_EQ(m_out.watched_scripts.size(), 4u);
}

// Adds nothing to its base. The separate name puts the tests that run the whole command in a suite
// of their own, apart from the reader tests.
class ImportMulti : public WalletRpcLegacy
{
};

TEST_F(ImportMulti, EachRequestStandsAloneButTimestampsAreReadFirst)
{
    // A blank wallet starts without keys of its own, so what it recognises later can only come
    // from the imports.
    const std::shared_ptr<CWallet> w = Open("w", wallet::WALLET_FLAG_BLANK_WALLET);
    const CKey k1 = FixedKey(1), k2 = FixedKey(2);
    const CScript s1 = ScriptForDestination(WitnessV0KeyHash{k1.GetPubKey()});
    const CScript s2 = ScriptForDestination(WitnessV0KeyHash{k2.GetPubKey()});
    const std::string a1 = "{\"address\":" + ImportMultiQuoted(Address(WitnessV0KeyHash{k1.GetPubKey()})) + "}";
    const std::string a2 = "{\"address\":" + ImportMultiQuoted(Address(WitnessV0KeyHash{k2.GetPubKey()})) + "}";
    // Holds the wallet lock just for the one question, so it is free again before the next command
    // runs.
    const auto mine = [&](const CScript& s) {
        LOCK(w->m_wallet_mutex);
        return w->IsMineScript(s);
    };

    // The outer brackets are the parameter list and the inner ones the list of requests, which is
    // empty here and gives an empty reply.
    EXPECT_EQ(Outcome("importmulti", "[[]]", "w"), "[]");
    // The first request is complete and only the second lacks its timestamp, yet the call as a
    // whole fails with -3 instead of reporting one failed entry.
    EXPECT_EQ(Outcome("importmulti", "[[{\"scriptPubKey\": " + a1 + ", \"timestamp\": 0}, {\"scriptPubKey\": " + a2 + "}]]", "w"),
              "-3 Missing required timestamp field for key");
    // The word must be exactly "now" in lower case. "Now" is treated like any other string.
    EXPECT_EQ(Outcome("importmulti", "[[{\"scriptPubKey\": " + a1 + ", \"timestamp\": \"Now\"}]]", "w"),
              "-3 Expected number or \"now\" timestamp value for key. got type string");
    // a1 was valid and came first in both failed calls, so storing requests before checking the
    // remaining timestamps would show up here.
    EXPECT_EQ(mine(s1), wallet::ISMINE_NO) << "nothing was imported";

    const std::string both = "{\"scriptPubKey\": " + a2 + ", \"desc\": \"x\", \"timestamp\": \"now\"}";
    const std::string neither = "{\"timestamp\": \"now\"}";
    // "keys" must be an array. A plain string there is answered with code -1 and "Missing required
    // fields", not with one of the -8 messages.
    const std::string bad_kind = "{\"scriptPubKey\": " + a2 + ", \"keys\": \"k\", \"timestamp\": \"now\"}";
    const std::string labelled_internal = "{\"scriptPubKey\": " + a2 + ", \"internal\": true, \"label\": \"l\", \"timestamp\": 1}";
    // w may hold private keys, and that alone rules out filling its keypool with imported ones.
    const std::string pool = "{\"scriptPubKey\": " + a2 + ", \"keypool\": true, \"timestamp\": 1}";
    // Placed last in the list below, so its success shows that five failures before it neither
    // stop the loop nor disturb a later request.
    const std::string good = "{\"scriptPubKey\": " + a1 + ", \"keys\": [" + ImportMultiQuoted(EncodeSecret(k1)) + "], \"label\": \"one\", \"timestamp\": 0}";
    // The reply has one entry per request, in request order. With rescan off, timestamps as old as
    // 0 and 1 do not set off a chain scan.
    EXPECT_EQ(Outcome("importmulti", "[[" + both + "," + neither + "," + bad_kind + "," + labelled_internal + "," + pool + "," +
                                         good + "], {\"rescan\": false}]",
                      "w"),
              "[{\"success\":false,\"error\":{\"code\":-8,\"message\":\"Both a descriptor and a scriptPubKey should not be provided.\"}},"
              "{\"success\":false,\"error\":{\"code\":-8,\"message\":\"Either a descriptor or scriptPubKey must be provided.\"}},"
              "{\"success\":false,\"error\":{\"code\":-1,\"message\":\"Missing required fields\"}},"
              "{\"success\":false,\"error\":{\"code\":-8,\"message\":\"Internal addresses should not have a label\"}},"
              "{\"success\":false,\"error\":{\"code\":-8,\"message\":\"Keys can only be imported to the keypool when private keys are disabled\"}},"
              "{\"success\":true}]");
    // Spendable and not merely watched, because the request brought the private key.
    EXPECT_EQ(mine(s1), wallet::ISMINE_SPENDABLE);
    EXPECT_EQ(Label(*w, WitnessV0KeyHash{k1.GetPubKey()}), "'one'");
    // Sending the same request again fails: a private key that is already in the wallet is
    // refused, not overwritten or passed over.
    EXPECT_EQ(Outcome("importmulti", "[[" + good + "], {\"rescan\": false}]", "w"),
              "[{\"success\":false,\"error\":{\"code\":-4,\"message\":\"The wallet already contains the private key for this "
              "address or script (\\\"" + Hex(s1) + "\\\")\"}}]");
    // a2 was named in four of the refused requests, and none of them left its script behind.
    EXPECT_EQ(mine(s2), wallet::ISMINE_NO);

    const std::shared_ptr<CWallet> watch = Open("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    // The request that worked for w fails here because of the wallet's flag, again as a failed
    // entry and not as an error of the whole call.
    EXPECT_EQ(Outcome("importmulti", "[[" + good + "], {\"rescan\": false}]", "watch"),
              "[{\"success\":false,\"error\":{\"code\":-4,\"message\":\"Cannot import private keys to a wallet with private keys disabled\"}}]");
}

TEST_F(ImportMulti, OnlyWatchingCallsNeedNoUnlockedWallet)
{
    Open("locked", 0);
    // The reply is a JSON string, so it opens with a quote. Comparing rfind(text, 0) with 0 asks
    // whether the reply starts with the text.
    ASSERT_EQ(Outcome("encryptwallet", "[\"pass\"]", "locked").rfind("\"wallet encrypted;", 0), 0u);
    const std::string a = "{\"address\":" + ImportMultiQuoted(Address(WitnessV0KeyHash{FixedKey(3).GetPubKey()})) + "}";
    const std::string watching = "{\"scriptPubKey\": " + a + ", \"watchonly\": true, \"timestamp\": \"now\"}";
    const std::string plain = "{\"scriptPubKey\": " + a + ", \"timestamp\": \"now\"}";
    // One request without watchonly is enough to demand the passphrase for the whole call, even
    // though the one before it would pass alone.
    EXPECT_EQ(Outcome("importmulti", "[[" + watching + "," + plain + "]]", "locked"),
              "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");
    EXPECT_EQ(Outcome("importmulti", "[[" + watching + "]]", "locked"), "[{\"success\":true}]");
}

TEST_F(ImportMulti, RequestsOlderThanAFailedScanLoseTheirSuccess)
{
    Open("w", wallet::WALLET_FLAG_BLANK_WALLET);
    // Set before the import, so that the rescan it starts runs into a read error.
    m_chain.unreadable.insert(3);
    // The time is pasted in as it is, so the caller passes either bare digits or the word "now"
    // with its quotes.
    const auto request = [](unsigned char fill, const std::string& time) {
        return "{\"scriptPubKey\": {\"address\":" + ImportMultiQuoted(Address(WitnessV0KeyHash{FixedKey(fill).GetPubKey()})) +
               "}, \"watchonly\": true, \"timestamp\": " + time + "}";
    };
    // Starting at the genesis time makes the scan cover the chain from its beginning, and so reach
    // the unreadable block.
    const int64_t old_time = test::ScriptedChain::GENESIS_TIME;
    const std::string reply = Outcome("importmulti", "[[" + request(1, std::to_string(old_time)) + "," + request(2, "\"now\"") + "]]", "w");
    // Compared only up to the point where the block's own time would follow.
    EXPECT_EQ(reply.rfind("[{\"success\":false,\"error\":{\"code\":-1,\"message\":\"Rescan failed for key with creation timestamp " +
                              std::to_string(old_time) + ". There was an error reading a block from time ",
                          0),
              0u)
        << reply;
    // The 7200 seconds are two hours of slack, since block times may differ from real time by that
    // much.
    EXPECT_NE(reply.find("which is after or within 7200 seconds of key creation"), std::string::npos) << reply;
    // The request stamped "now" is newer than the failed part of the scan, so the error costs only
    // the old request its success.
    EXPECT_TRUE(reply.ends_with("\"}},{\"success\":true}]")) << "the later request stands: " << reply;
}

} // namespace

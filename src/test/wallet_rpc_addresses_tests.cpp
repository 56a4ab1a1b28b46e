// The wallet's address commands over a registered wallet: multisig addresses and the legacy key
// pool on a legacy SQLite wallet made by the wallet loader, the order and kinds of the
// address-issuing refusals, labels, what address information reports for a legacy multisig
// script, an ML-DSA address and an address the wallet has never met, and showing an address on a
// stand-in signer program (its echo compared, a stuck program cut off by the time-out).

#include <wallet/rpc/addresses.h>

#include <common/args.h>
#include <external_signer.h>
#include <kernel/chainparams_select.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/key.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_rpc_fixture.h>
#include <util/chaintype.h>
#include <util/hex.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet_registry.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using wallet::CWallet;

// Tests make one or more wallets by name through Make and then call commands on them by that name.
// Call is for tables: it turns a reply or an error into one text, "null" or JSON for a reply,
// "code message" for an RPC error and "exception: ..." for other exceptions. Result hands back the
// JSON value itself, for checks on single members. Both end in Execute, so the two forms test the
// same path.
class WalletRpcAddresses : public test::WalletRpcLoaderFixture
{
protected:
    /** A registered wallet of that name; without the descriptor flag a legacy SQLite wallet. */
    std::shared_ptr<CWallet> Make(const std::string& name, uint64_t flags) { return Create(name, flags); }

    /** The outcome of `command` called on the wallet `name` with the JSON parameter list. */
    std::string Call(RPCHelpMan (*command)(), const std::string& name, const std::string& params)
    {
        // Built on Result, so whatever Result throws becomes text here and a table row can expect
        // a refusal as easily as a reply.
        return test::Outcome([&] { return Result(command, name, params); });
    }
    // An error leaves this method as an exception, so use it where the command is expected to
    // succeed; an unexpected refusal then ends the test.
    UniValue Result(RPCHelpMan (*command)(), const std::string& name, const std::string& params)
    {
        // Execute takes the parameters before the wallet name, the reverse of this method's own
        // order. Both are strings, so a swap would still compile.
        return Execute(command, params, name);
    }
};

// Answers each command with the file of that name in its directory.
const char* const SIGNER_SCRIPT = R"(#!/bin/sh
dir=$1
shift
cmd=none
for arg in "$@"; do
    case "$arg" in
        enumerate|displayaddress|getdescriptors) cmd=$arg ;;
    esac
done
if [ -e "$dir/hang" ]; then exec sleep 30; fi
cat "$dir/$cmd"
)";

// Makes a new random key at each call, so a test that needs a key twice has to keep the text. A
// compressed key is 33 bytes or 66 digits, an uncompressed one 65 bytes or 130 digits.
std::string KeyHex(bool compressed) { return HexStr(GenerateRandomKey(compressed).GetPubKey()); }

// Writes the keys as a JSON array of strings in the order given, which the multisig tests rely on;
// an empty list gives "[]".
std::string KeyList(const std::vector<std::string>& keys)
{
    std::string list = "[";
    // A length above 1 means that something already follows the opening bracket, so a comma is
    // due: for keys a and b the text grows from [ to ["a" and then to ["a","b".
    for (const std::string& key : keys) list += (list.size() > 1 ? ",\"" : "\"") + key + "\"";
    return list + "]";
}

TEST_F(WalletRpcAddresses, MultisigAddressesOnALegacyWallet)
{
    // All rows and the checks after them share this wallet, so the scripts that successful rows
    // store are still there later on.
    Make("legacy", 0);
    // In ascending order, so that the reversed list is never the sorted one.
    std::vector<std::string> three{KeyHex(true), KeyHex(true), KeyHex(true)};
    // The texts have equal length and one letter case, so sorting the hex puts the keys in the
    // order of their bytes.
    std::sort(three.begin(), three.end());
    // Witness scripts take compressed keys, so this one key is enough to trigger the BIP67 refusal
    // when sorting and the fall back to P2SH further down.
    const std::string uncompressed = KeyHex(false);
    std::vector<std::string> many;
    // 21 keys are one more than the 20 that the command accepts; the tests for the script size
    // take shorter runs from the same list.
    for (int i = 0; i < 21; ++i) many.push_back(KeyHex(true));
    // Copies the first n keys; n must not exceed the 21 in the list, since the end iterator is
    // computed without a check.
    const auto first = [&](size_t n) { return std::vector<std::string>(many.begin(), many.begin() + n); };
    // It has the length and the prefix of a compressed key, but no curve point has the x
    // coordinate 0. It therefore gets past the checks of form and fails the one for validity.
    const std::string not_a_point = "02" + std::string(64, '0');

    // Each row is one call of the command on the same legacy wallet.
    struct Case {
        std::string params;
        std::string outcome; //!< an error's "code message", or the start of the result
    };
    // A script of n compressed keys takes 3 + 34 x n bytes here. With 15 keys that is 513, within
    // the 520 bytes allowed for a script element; with 16 it is 547, so the rows with 15 and 16
    // keys stand on either side of the limit. The row with 21 keys fails earlier, on the number of
    // keys.
    const std::vector<Case> cases{
        // 2 + 3 x 34 + 1: the redeem script of three compressed keys is 105 bytes.
        {"[2," + KeyList(three) + ",{\"address_type\":\"bech32\"}]", "{\"address\":\"ghlmrt1q"},
        {"[2," + KeyList(three) + ",{\"address_type\":\"segwit\"}]", "{\"address\":\"ghlmrt1q"},
        // The wallet's default type, ML-DSA-87, cannot wrap a script.
        {"[2," + KeyList(three) + "]", "exception: AddAndGetDestinationForScript: not a script-wrap output type"},
        {"[2," + KeyList(three) + ",{\"address_type\":\"legacy\"}]", "-5 Unknown address type 'legacy'"},
        {"[2," + KeyList(three) + ",null,\"p2sh-segwit\"]", "-5 Unknown address type 'p2sh-segwit'"},
        {"[2," + KeyList(three) + ",{\"address_type\":\"bech32\"},\"bech32\"]",
         "exception: address_type provided in both options and 4th parameter"},
        {"[2," + KeyList(three) + ",{\"colour\":1}]", "-3 Unexpected key colour"},
        {"[2," + KeyList(three) + ",{\"sort\":\"yes\"}]",
         "-3 JSON value of type string for field sort is not of expected type bool"},
        {"[2," + KeyList(three) + ",\"*\"]", "-11 Invalid label name"},
        {"[2," + KeyList({three[0], uncompressed}) + ",{\"sort\":true,\"address_type\":\"bech32\"}]",
         "exception: Compressed key required for BIP67: " + uncompressed},
        {"[0," + KeyList(three) + ",{\"address_type\":\"bech32\"}]",
         "-8 a multisignature address must require at least one key to redeem"},
        {"[3," + KeyList({three[0], three[1]}) + ",{\"address_type\":\"bech32\"}]",
         "-8 not enough keys supplied (got 2 keys, but need at least 3 to redeem)"},
        {"[1," + KeyList(first(21)) + ",{\"address_type\":\"bech32\"}]",
         "-8 Number of keys involved in the multisignature address creation > 20\nReduce the number"},
        {"[1," + KeyList(first(16)) + ",{\"address_type\":\"bech32\"}]",
         "-4 Unsupported multisig script size for legacy wallet. Upgrade to descriptors to overcome this limitation for "
         "p2sh-segwit or bech32 scripts"},
        {"[1," + KeyList(first(15)) + ",{\"address_type\":\"bech32\"}]", "{\"address\":\"ghlmrt1q"},
        {"[1," + KeyList({not_a_point}) + ",{\"address_type\":\"bech32\"}]",
         "-5 Pubkey \"" + not_a_point + "\" must be cryptographically valid."},
        {"[1,[\"nonsense\"],{\"address_type\":\"bech32\"}]", "-5 Invalid address: nonsense"},
    };
    for (const Case& c : cases) {
        const std::string outcome = Call(wallet::addmultisigaddress, "legacy", c.params);
        // Comparing the start is enough: a successful reply goes on with an address made from
        // random keys, which no table could hold.
        EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.params << "\n" << outcome;
    }

    // The whole reply is kept, because the same call is repeated below and must serialize to
    // exactly this text.
    const UniValue p2wsh = Result(wallet::addmultisigaddress, "legacy", "[2," + KeyList(three) + ",{\"address_type\":\"bech32\"}]");
    // The member is hex, two digits for each of the 105 bytes.
    EXPECT_EQ(p2wsh["redeemScript"].GetValStr().size(), 2u * 105);
    // The descriptor says multi and not sortedmulti: without the sort option the keys stay in the
    // order given.
    EXPECT_TRUE(p2wsh["descriptor"].GetValStr().starts_with("wsh(multi(2,")) << p2wsh["descriptor"].GetValStr();
    // A member that is absent reads as null, so this states that compressed keys bring no warning.
    EXPECT_TRUE(p2wsh["warnings"].IsNull());
    // Storing scripts the wallet holds already succeeds again with the same reply.
    EXPECT_EQ(Result(wallet::addmultisigaddress, "legacy", "[2," + KeyList(three) + ",{\"address_type\":\"bech32\"}]").Serialize(),
              p2wsh.Serialize());

    // An uncompressed key forces the bare script into P2SH, with the address-type warning.
    const UniValue p2sh =
        Result(wallet::addmultisigaddress, "legacy", "[1," + KeyList({three[0], uncompressed}) + ",\"payees\",\"bech32\"]");
    // The kind of the destination is checked, since the address itself changes with the random
    // keys. Type bech32 was asked for and P2SH was given.
    EXPECT_TRUE(std::holds_alternative<ScriptHash>(AddressToDestination(p2sh["address"].GetValStr())));
    EXPECT_EQ(p2sh["warnings"].Serialize(),
              "[\"Unable to make chosen address type, please ensure no uncompressed public keys are present.\"]");
    // The third parameter became the label, and the address is in the book for sending. The whole
    // object is compared, so no other address may carry this label.
    EXPECT_EQ(Call(wallet::getaddressesbylabel, "legacy", "[\"payees\"]"),
              "{\"" + p2sh["address"].GetValStr() + "\":{\"purpose\":\"send\"}}");

    // Sorted keys give one address whatever their order.
    const std::string forward = Call(wallet::addmultisigaddress, "legacy",
                                     "[2," + KeyList(three) + ",{\"address_type\":\"bech32\",\"sort\":true}]");
    // The same keys in descending order; with the sort option the script must come out as for the
    // ascending list, and so must the address and descriptor in the reply.
    const std::string backward = Call(wallet::addmultisigaddress, "legacy",
                                      "[2," + KeyList({three[2], three[1], three[0]}) + ",{\"address_type\":\"bech32\",\"sort\":true}]");
    EXPECT_EQ(forward, backward);
    // The counterpart without sorting: the order given goes into the script, so the reversed list
    // makes another address. This shows that the equality above is the work of the option.
    EXPECT_NE(forward, Call(wallet::addmultisigaddress, "legacy",
                            "[2," + KeyList({three[2], three[1], three[0]}) + ",{\"address_type\":\"bech32\"}]"));

    // Address information of the P2SH bare multisig: the keys in script order, nothing embedded.
    const UniValue info = Result(wallet::getaddressinfo, "legacy", "[\"" + p2sh["address"].GetValStr() + "\"]");
    // The kind named here is that of the script behind the hash, which the wallet knows because
    // addmultisigaddress stored it.
    EXPECT_EQ(info["script"].GetValStr(), "multisig");
    EXPECT_EQ(info["sigsrequired"].getInt<int>(), 1);
    EXPECT_EQ(info["pubkeys"].Serialize(), "[\"" + three[0] + "\",\"" + uncompressed + "\"]");
    // An embedded part describes an address inside the P2SH one. A bare multisig script has no
    // address of its own, unlike the wrapped witness key in the last test of this group.
    EXPECT_TRUE(info["embedded"].IsNull());
    EXPECT_EQ(info["labels"].Serialize(), "[\"payees\"]");
}

TEST_F(WalletRpcAddresses, LegacyOnlyCommandsRefuseDescriptorWallets)
{
    Make("desc", wallet::WALLET_FLAG_DESCRIPTORS);
    EXPECT_EQ(Call(wallet::newkeypool, "desc", "[]"), "-4 Only legacy wallets are supported by this command");
    // The parameters would do on a legacy wallet, so the refusal can come from the kind of wallet
    // alone.
    EXPECT_EQ(Call(wallet::addmultisigaddress, "desc", "[1,[\"" + KeyHex(true) + "\"],{\"address_type\":\"bech32\"}]"),
              "-4 Only legacy wallets are supported by this command");
}

TEST_F(WalletRpcAddresses, NewKeyPoolRewritesTheLegacyPool)
{
    const std::shared_ptr<CWallet> legacy = Make("legacy", 0);
    // The manager is fetched under the wallet mutex and used after it is released; the shared
    // pointer `legacy` keeps the wallet, and the manager with it, alive meanwhile.
    wallet::LegacyScriptPubKeyMan* spkm = WITH_LOCK(legacy->m_wallet_mutex, return legacy->LegacyKeyManager());
    ASSERT_TRUE(spkm);
    // make_pair stores copies, so a snapshot taken before the command does not change along with
    // the pool.
    const auto pool = [&] {
        return std::make_pair(spkm->ExternalPool(), spkm->InternalPool());
    };
    const auto before = pool();
    // With an empty pool the loop over the old indexes would have nothing to check and the test
    // would pass without proving anything.
    ASSERT_FALSE(before.first.empty());
    EXPECT_EQ(Call(wallet::newkeypool, "legacy", "[]"), "null");
    const auto after = pool();
    // The pool is replaced and not added to: each side has as many entries as before.
    EXPECT_EQ(after.first.size(), before.first.size());
    EXPECT_EQ(after.second.size(), before.second.size());
    // Fresh indexes: none of the old entries is left.
    for (const int64_t index : before.first) EXPECT_FALSE(after.first.contains(index)) << index;

    // Without private keys nothing can be generated, so the pool stays as it is.
    const std::shared_ptr<CWallet> watch = Make("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    // The size is measured and compared with itself later, so the test does not depend on what a
    // wallet without private keys starts with.
    const unsigned int watch_size = WITH_LOCK(watch->m_wallet_mutex, return watch->KeypoolSize());
    EXPECT_EQ(Call(wallet::newkeypool, "watch", "[]"), "null");
    EXPECT_EQ(WITH_LOCK(watch->m_wallet_mutex, return watch->KeypoolSize()), watch_size);
    // The two commands differ on such a wallet: newkeypool answers null and changes nothing, while
    // keypoolrefill reports an error.
    EXPECT_EQ(Call(wallet::keypoolrefill, "watch", "[5]"), "-4 Error: Private keys are disabled for this wallet");
}

TEST_F(WalletRpcAddresses, KeypoolRefill)
{
    const std::shared_ptr<CWallet> legacy = Make("legacy", 0);
    struct Case {
        std::string params;
        std::string outcome;
    };
    // The rows run in order on one wallet. The first three are refused: a negative size, a
    // fraction and a string. The others succeed, with the default size, with zero and with 9.
    const std::vector<Case> cases{
        {"[-1]", "-8 Invalid parameter, expected valid size."},
        {"[1.5]", "exception: JSON integer out of range"},
        {"[\"7\"]", "-3"},
        {"[]", "null"},
        {"[0]", "null"},
        {"[9]", "null"},
    };
    for (const Case& c : cases) {
        // A row that gives just "-3" accepts any message with that error code.
        EXPECT_TRUE(Call(wallet::keypoolrefill, "legacy", c.params).starts_with(c.outcome)) << c.params;
    }
    // A lower bound, because the rows before the last one refill the pool too and may leave more
    // than the 9 keys asked for.
    EXPECT_GE(WITH_LOCK(legacy->m_wallet_mutex, return legacy->KeypoolSize()), 9u);
}

TEST_F(WalletRpcAddresses, AddressIssuingRefusalsAndLabels)
{
    Make("desc", wallet::WALLET_FLAG_DESCRIPTORS);
    // A descriptor wallet without any keys, for the refusals that speak of no available keys.
    Make("blank", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET);
    Make("legacy", 0);
    // The command and the wallet are part of the row, so one loop covers several commands on three
    // wallets.
    struct Case {
        RPCHelpMan (*command)();
        std::string wallet;
        std::string params;
        std::string outcome;
    };
    // Every row is a refusal, and none may leave an entry behind, since the address book of "desc"
    // is compared in full below. Some rows break two rules to show which is checked first:
    // getnewaddress reads the label before the type, while setlabel rejects the address before it
    // looks at the label "*".
    const std::vector<Case> cases{
        {wallet::getnewaddress, "desc", "[\"\",\"bech32m\"]", "-5 Unknown address type 'bech32m'"},
        {wallet::getnewaddress, "desc", "[\"\",\"legacy\"]", "-5 Unknown address type 'legacy'"},
        {wallet::getnewaddress, "desc", "[\"\",\"\"]", "-5 Unknown address type ''"},
        // The label is read first.
        {wallet::getnewaddress, "desc", "[\"*\",\"bech32m\"]", "-11 Invalid label name"},
        {wallet::getnewaddress, "desc", "[\"\",7]", "-3"},
        {wallet::getnewaddress, "blank", "[]", "-4 Error: This wallet has no available keys"},
        {wallet::getrawchangeaddress, "blank", "[]", "-4 Error: This wallet has no available keys"},
        {wallet::getrawchangeaddress, "desc", "[\"p2sh-segwit\"]", "-5 Unknown address type 'p2sh-segwit'"},
        // A wallet without a manager of the type: the destination's own failure, as -12.
        {wallet::getnewaddress, "legacy", "[\"\",\"mldsa87\"]", "-12 Error: No mldsa87 addresses available."},
        {wallet::getrawchangeaddress, "legacy", "[\"mldsa44\"]", "-12 Error: No mldsa44 addresses available."},
        {wallet::setlabel, "desc", "[\"nonsense\",\"*\"]", "-5 Invalid Vorlane address"},
        {wallet::getaddressesbylabel, "desc", "[\"nobody\"]", "-11 No addresses with label nobody"},
        {wallet::getaddressesbylabel, "desc", "[\"*\"]", "-11 Invalid label name"},
        {wallet::listlabels, "desc", "[\"Send\"]",
         "-8 Invalid 'purpose' argument, must be a known purpose string, typically 'send', or 'receive'."},
        {wallet::walletdisplayaddress, "desc", "[\"nonsense\"]", "-5 Invalid address"},
        {wallet::getaddressinfo, "desc", "[\"nonsense\"]", "-5"},
    };
    for (const Case& c : cases) {
        const std::string outcome = Call(c.command, c.wallet, c.params);
        EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.params << " on " << c.wallet << ": " << outcome;
    }

    // "segwit" is accepted as a name for the same kind of address as "bech32": the result is a
    // version 0 key hash.
    const std::string bech32 = Result(wallet::getnewaddress, "desc", "[\"pay\",\"segwit\"]").GetValStr();
    EXPECT_TRUE(std::holds_alternative<WitnessV0KeyHash>(AddressToDestination(bech32))) << bech32;
    // Null for both parameters means the defaults, which are the empty label and the wallet's
    // ML-DSA type.
    const std::string mldsa = Result(wallet::getnewaddress, "desc", "[null,null]").GetValStr();
    EXPECT_TRUE(std::holds_alternative<ModernSigDestination>(AddressToDestination(mldsa))) << mldsa;
    // Made before the address book is read, so that its absence from the lists below means
    // something.
    const std::string change = Result(wallet::getrawchangeaddress, "desc", "[\"bech32\"]").GetValStr();

    // The change address stays out of the book; the labelled ones are there with their purpose.
    EXPECT_EQ(Call(wallet::getaddressesbylabel, "desc", "[\"\"]"), "{\"" + mldsa + "\":{\"purpose\":\"receive\"}}");
    // Each label lists its own address alone, with the purpose "receive" that getnewaddress gives.
    EXPECT_EQ(Call(wallet::getaddressesbylabel, "desc", "[\"pay\"]"), "{\"" + bech32 + "\":{\"purpose\":\"receive\"}}");
    // The address is the wallet's own, but this wallet was made without an external signer, so
    // there is no manager that could show it.
    EXPECT_EQ(Call(wallet::walletdisplayaddress, "desc", "[\"" + bech32 + "\"]"),
              "-1 There is no ScriptPubKeyManager for this address");

    // A foreign address is labelled for sending; labelling the change address makes it a
    // labelled receive entry, which is no longer change.
    const std::string foreign = DestinationToAddress(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()});
    EXPECT_EQ(Call(wallet::setlabel, "desc", "[\"" + foreign + "\",\"shop\"]"), "null");
    // Read before and after the label is set, since the answer changes: a wallet address counts as
    // change as long as it is missing from the address book.
    EXPECT_EQ(Result(wallet::getaddressinfo, "desc", "[\"" + change + "\"]")["ischange"].Serialize(), "true");
    EXPECT_EQ(Call(wallet::setlabel, "desc", "[\"" + change + "\",\"shop\"]"), "null");
    EXPECT_EQ(Result(wallet::getaddressinfo, "desc", "[\"" + change + "\"]")["ischange"].Serialize(), "false");
    // The labels come sorted and without repeats: "shop" is listed once though two addresses carry
    // it.
    EXPECT_EQ(Call(wallet::listlabels, "desc", "[]"), "[\"\",\"pay\",\"shop\"]");
    // An empty purpose means no filter, the same as leaving it out.
    EXPECT_EQ(Call(wallet::listlabels, "desc", "[\"\"]"), "[\"\",\"pay\",\"shop\"]");
    EXPECT_EQ(Call(wallet::listlabels, "desc", "[\"send\"]"), "[\"shop\"]");
    // "refund" is a known purpose that no entry has, so the list is empty. An unknown one, such as
    // "Send" in the table, is an error.
    EXPECT_EQ(Call(wallet::listlabels, "desc", "[\"refund\"]"), "[]");
    const UniValue shop = Result(wallet::getaddressesbylabel, "desc", "[\"shop\"]");
    // Entries under one label keep their own purpose: the foreign address is for sending, the
    // former change address for receiving.
    EXPECT_EQ(shop[foreign]["purpose"].GetValStr(), "send");
    EXPECT_EQ(shop[change]["purpose"].GetValStr(), "receive");

    // ML-DSA addresses are scripts and witnesses without a program; the unknown address has
    // only its shape.
    const UniValue info = Result(wallet::getaddressinfo, "desc", "[\"" + mldsa + "\"]");
    // Both script flags are true for an ML-DSA address, while the next line expects the members
    // that go with a witness program to be missing.
    for (const char* key : {"ismine", "isactive", "isscript", "iswitness"}) EXPECT_TRUE(info[key].IsTrue()) << key;
    for (const char* key : {"witness_version", "witness_program", "pubkey", "embedded"}) EXPECT_TRUE(info[key].IsNull()) << key;
    EXPECT_FALSE(info["parent_desc"].IsNull());
    EXPECT_EQ(info["labels"].Serialize(), "[\"\"]");
    const UniValue unknown = Result(wallet::getaddressinfo, "desc", "[\"" + foreign + "\"]");
    // These members are present and false, not left out. "ischange" is false too, although the
    // address is not one the wallet issued.
    for (const char* key : {"ismine", "isactive", "iswatchonly", "solvable", "ischange", "isscript"}) {
        EXPECT_TRUE(unknown[key].IsFalse()) << key;
    }
    EXPECT_TRUE(unknown["desc"].IsNull());
    // The version can be told from the address itself, without any key or script in the wallet.
    EXPECT_EQ(unknown["witness_version"].getInt<int>(), 0);
    EXPECT_EQ(unknown["use_txids"].Serialize(), "[]");
    const UniValue mine = Result(wallet::getaddressinfo, "desc", "[\"" + bech32 + "\"]");
    // Solvable means that the wallet knows how to spend from the address, apart from having the
    // key; the descriptor in "desc" goes with it.
    EXPECT_TRUE(mine["solvable"].IsTrue());
    EXPECT_TRUE(mine["desc"].GetValStr().starts_with("wpkh(")) << mine["desc"].GetValStr();
    // Descriptor managers mark hardened steps with "h".
    const std::string keypath = mine["hdkeypath"].GetValStr();
    // Three conditions in one: the path starts at the master key, has at least one "h", and does
    // not mix in the apostrophe that the legacy manager writes.
    EXPECT_TRUE(keypath.starts_with("m/") && keypath.find('h') != std::string::npos && keypath.find('\'') == std::string::npos)
        << keypath;
    EXPECT_EQ(mine["hdseedid"].GetValStr(), std::string(40, '0'));
}

TEST_F(WalletRpcAddresses, DisplayAddressOnASigner)
{
    // The directory holds the signer script and one file for each command, named after the
    // command, whose content is the script's answer.
    const fs::path dir = m_dir / "signer";
    fs::create_directories(dir);
    // Opening the stream cuts an existing file to nothing, so a second write replaces the answer.
    // The stream closes when the lambda returns, so the content is there before the script reads
    // it.
    const auto write = [&](const std::string& name, const std::string& content) {
        std::ofstream file{fs::PathToString(dir / name), std::ios::binary};
        file << content;
    };
    write("signer.sh", SIGNER_SCRIPT);
    // The directory is the script's first argument. The script takes it off and then looks for a
    // command name among the arguments that the caller adds.
    g_args.ForceSetValue("-signer", "/bin/sh " + fs::PathToString(dir / "signer.sh") + " " + fs::PathToString(dir));
    // g_args belongs to the process, so the setting would reach later tests. A destructor clears
    // it also when an ASSERT leaves the test early or something throws.
    struct ResetSigner {
        ~ResetSigner() { g_args.ForceSetValue("-signer", ""); }
    } reset;

    CExtKey master;
    // The first byte is 7 and the rest are zero. With a fixed seed the fingerprint and the
    // descriptors are the same in every run.
    const std::byte seed[16]{std::byte{7}};
    master.SetMasterSeed(seed);
    // A BIP 32 fingerprint is the first four bytes of the master key's identifier, written here as
    // 8 hex digits.
    const std::string fingerprint = HexStr(std::span{master.key.GetPubKey().GetID().begin(), 4});
    // Gives the public descriptor that a device would report. Parsing the private form leaves the
    // private keys in `keys`, and ToNormalizedString needs them to get past the hardened steps
    // 84h/1h/0h. Side 0 is for receiving, 1 for change.
    const auto device_descriptor = [&](int side) {
        FlatSigningProvider keys;
        std::string error;
        auto parsed = ParseDescriptors("wpkh(" + EncodeExtendedKey(master) + "/84h/1h/0h/" + std::to_string(side) + "/*)", keys, error);
        std::string text;
        // A failure throws, so that no broken descriptor ends up in the signer's answer, where it
        // would show as a puzzling error of the wallet.
        if (parsed.size() != 1 || !parsed[0]->ToNormalizedString(keys, text)) throw std::runtime_error(error);
        return text;
    };
    // Both answers have to be written before Make, because a wallet with an external signer asks
    // the device for its descriptors when it is created.
    write("enumerate", R"([{"fingerprint":")" + fingerprint + R"(","model":"dev"}])");
    write("getdescriptors", R"({"receive":[")" + device_descriptor(0) + R"("],"internal":[")" + device_descriptor(1) + R"("]})");
    // The private keys stay with the signer, so the wallet is made without any.
    Make("device", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_EXTERNAL_SIGNER |
                       wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const std::string address = Result(wallet::getnewaddress, "device", "[\"\",\"bech32\"]").GetValStr();
    // A second address of the same wallet: the row that echoes it shows that an echo must be the
    // very address asked for, and not just any address the wallet owns.
    const std::string other = Result(wallet::getnewaddress, "device", "[\"\",\"bech32\"]").GetValStr();
    const std::string foreign = DestinationToAddress(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()});

    // `echo` is the signer's whole answer, `shown` the address passed to the command.
    struct Case {
        std::string echo;
        std::string shown;
        std::string outcome;
    };
    // An address that is not a string counts as no echo. In the last row the signer would echo
    // correctly, but the wallet does not own the address and refuses.
    const std::vector<Case> cases{
        {R"({"address":")" + address + R"("})", address, "{\"address\":\"" + address + "\"}"},
        {R"({"address":")" + other + R"("})", address, "-1 Signer echoed unexpected address " + other},
        {R"({})", address, "-1 Signer did not echo address"},
        {R"({"address":7})", address, "-1 Signer did not echo address"},
        {R"({"error":"user refused"})", address, "-1 Signer returned error: user refused"},
        {R"({"address":")" + foreign + R"("})", foreign, "-1 There is no ScriptPubKeyManager for this address"},
    };
    for (const Case& c : cases) {
        // Replaces the answer of the row before, so each call sees its own.
        write("displayaddress", c.echo);
        EXPECT_EQ(Call(wallet::walletdisplayaddress, "device", "[\"" + c.shown + "\"]"), c.outcome) << c.echo;
    }

    // A signer that never answers is killed at the time-out, and the caller gets the runner's
    // error instead of waiting with the wallet locked.
    write("hang", "");
    // The signer object is used directly, because its method takes the time-out as a parameter.
    // The empty file "hang" is enough, as the script tests only that it exists; `exec` then puts
    // the sleep in the place of the shell, so ending the started process ends the sleep.
    const ExternalSigner signer{g_args.GetStringArg("-signer", ""), "regtest", fingerprint, "dev"};
    const auto started = std::chrono::steady_clock::now();
    const std::string outcome = test::Outcome([&] { return signer.DisplayAddress(device_descriptor(0), std::chrono::milliseconds{300}); });
    // The bound lies between the time-out of 0.3 seconds and the 30 seconds of the sleep: wide
    // enough for a slow machine, yet not reachable by waiting for the script to end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{20});
    EXPECT_NE(outcome.find("did not finish within"), std::string::npos) << outcome;
}

TEST_F(WalletRpcAddresses, GroupingsAndThePaidAddresses)
{
    const std::shared_ptr<CWallet> w = Make("desc", wallet::WALLET_FLAG_DESCRIPTORS);
    // A wallet without transactions has no groups, even though it can issue addresses.
    EXPECT_EQ(Call(wallet::listaddressgroupings, "desc", "[]"), "[]");
    uint256 tip;
    *tip.begin() = 9;
    // Held to the end of the test, also while the commands below run on this thread and lock the
    // wallet again, so the mutex has to allow that.
    LOCK(w->m_wallet_mutex);
    // Depths count from this block: a transaction at height 8 has 10 - 8 + 1 = 3 confirmations,
    // one at height 9 has 2.
    w->SetLastBlockProcessedInMem(10, tip);

    const std::string a = Result(wallet::getnewaddress, "desc", "[\"\",\"bech32\"]").GetValStr();
    const std::string b = Result(wallet::getnewaddress, "desc", "[\"pay\",\"mldsa44\"]").GetValStr();
    // A change address, which takes no label; this is why its entry below has two elements where
    // the others have three.
    const std::string c = Result(wallet::getrawchangeaddress, "desc", "[\"bech32\"]").GetValStr();
    const std::string d = Result(wallet::getnewaddress, "desc", "[\"late\",\"bech32\"]").GetValStr();
    const CScript payee = ScriptForDestination(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()});
    CTxDestination payee_dest;
    // The destination is needed later, to ask for the payee by address.
    ASSERT_TRUE(ExtractDestination(payee, payee_dest));

    // Puts an unsigned transaction straight into the wallet with the state given, without a block
    // or a mempool. It returns the transaction so that a later one can spend its outputs by hash.
    const auto store = [&](std::vector<COutPoint> inputs, std::vector<std::pair<CScript, CAmount>> outputs,
                           const wallet::TxState& state) {
        CMutableTransaction mtx;
        for (const COutPoint& in : inputs) mtx.vin.emplace_back(in);
        // The pairs hold the script first, while an output is built from the value first.
        for (const auto& [script, value] : outputs) mtx.vout.emplace_back(value, script);
        const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
        EXPECT_TRUE(w->AddToWallet(tx, state));
        return tx;
    };
    const auto script_of = [](const std::string& address) { return ScriptForDestination(AddressToDestination(address)); };
    // An outpoint of a transaction that the wallet does not have. The number keeps the incoming
    // payments apart, as equal inputs would make them conflict.
    const auto foreign_input = [](uint8_t n) {
        uint256 hash;
        *hash.begin() = n;
        return COutPoint{Txid::FromUint256(hash), 0};
    };
    // A and B receive; a spend from both pays the payee and sends change to C; D receives later,
    // unconfirmed, from someone else.
    const CTransactionRef to_a = store({foreign_input(1)}, {{script_of(a), 5 * COIN}}, wallet::TxStateConfirmed{tip, 8, 0});
    // In the same block as the payment to A, at the next position.
    const CTransactionRef to_b = store({foreign_input(2)}, {{script_of(b), 3 * COIN}}, wallet::TxStateConfirmed{tip, 8, 1});
    // The inputs hold 5 + 3 = 8 coins; 6 go to the payee and 2 less 1000 units come back as
    // change, which leaves a fee of 1000. Spending A and B together is what puts them into one
    // group.
    const CTransactionRef spend = store({COutPoint{to_a->GetHash(), 0}, COutPoint{to_b->GetHash(), 0}},
                                        {{payee, 6 * COIN}, {script_of(c), 2 * COIN - 1000}}, wallet::TxStateConfirmed{tip, 9, 0});
    // D's coin is neither confirmed nor the wallet's own change, which is why its group shows an
    // amount of 0 below.
    store({foreign_input(3)}, {{script_of(d), COIN}}, wallet::TxStateInMempool{});

    // One group of A, B and C in destination order (key hashes before ML-DSA scripts), and D
    // alone. Spent addresses show 0; the change entry has no label element.
    std::map<CTxDestination, std::string> entries{
        {AddressToDestination(a), "[\"" + a + "\",0.00000000,\"\"]"},
        {AddressToDestination(b), "[\"" + b + "\",0.00000000,\"pay\"]"},
        {AddressToDestination(c), "[\"" + c + "\",1.99999000]"},
    };
    // The loop over the map puts the entries in the order of their destinations, so the expected
    // text does not depend on which random key hash is smaller. C shows 2 coins less 1000 units,
    // 1.99999000.
    std::string group = "[";
    for (const auto& [dest, entry] : entries) group += (group.size() > 1 ? "," : "") + entry;
    group += "]";
    const std::string late = "[[\"" + d + "\",0.00000000,\"late\"]]";
    const std::string groupings = Call(wallet::listaddressgroupings, "desc", "[]");
    // The order of the two groups is not fixed, so both are accepted.
    EXPECT_TRUE(groupings == "[" + group + "," + late + "]" || groupings == "[" + late + "," + group + "]") << groupings;

    // The payee is not the wallet's, yet the wallet's transaction paid it; A was paid once.
    const UniValue payee_info = Result(wallet::getaddressinfo, "desc", "[\"" + DestinationToAddress(payee_dest) + "\"]");
    EXPECT_TRUE(payee_info["ismine"].IsFalse());
    EXPECT_EQ(payee_info["labels"].Serialize(), "[]");
    // The list holds the transactions that paid the address, whether or not it belongs to the
    // wallet.
    EXPECT_EQ(payee_info["use_txids"].Serialize(), "[\"" + spend->GetHash().GetHex() + "\"]");
    // The later spend of A's coin is not listed, since it takes from A and does not pay to it.
    EXPECT_EQ(Result(wallet::getaddressinfo, "desc", "[\"" + a + "\"]")["use_txids"].Serialize(),
              "[\"" + to_a->GetHash().GetHex() + "\"]");
}

TEST_F(WalletRpcAddresses, WrappedWitnessKeyOfALegacyWallet)
{
    Make("legacy", 0);
    const std::string bech32 = Result(wallet::getnewaddress, "legacy", "[\"\",\"bech32\"]").GetValStr();
    // The script of the key-hash address, which becomes the redeem script of the wrapped one.
    const CScript program = ScriptForDestination(AddressToDestination(bech32));
    // Built by hand, because "p2sh-segwit" is not an address type that the commands accept. The
    // wallet must recognize the address without having issued it.
    const std::string wrapped = DestinationToAddress(ScriptHash{program});

    const UniValue info = Result(wallet::getaddressinfo, "legacy", "[\"" + wrapped + "\"]");
    EXPECT_EQ(info["script"].GetValStr(), "witness_v0_keyhash");
    // For a P2SH address "hex" is the script behind the hash, here the witness program.
    EXPECT_EQ(info["hex"].GetValStr(), HexStr(program));
    // A reference into `info`, which therefore has to stay alive for the checks that follow.
    const UniValue& embedded = info["embedded"];
    EXPECT_TRUE(embedded["isscript"].IsFalse());
    EXPECT_TRUE(embedded["iswitness"].IsTrue());
    EXPECT_EQ(embedded["witness_version"].getInt<int>(), 0);
    EXPECT_EQ(embedded["address"].GetValStr(), bech32);
    EXPECT_EQ(embedded["scriptPubKey"].GetValStr(), HexStr(program));
    // 66 digits are a compressed key of 33 bytes.
    EXPECT_EQ(embedded["pubkey"].GetValStr().size(), 66u);
    // The key appears at the outer level too, so a caller need not look inside the embedded part.
    EXPECT_EQ(info["pubkey"].GetValStr(), embedded["pubkey"].GetValStr());
    // These describe the address as the wallet holds it, so they belong to the outer object and
    // are left out of the embedded one.
    for (const char* key : {"ismine", "iswatchonly", "solvable", "labels", "use_txids"}) {
        EXPECT_TRUE(embedded[key].IsNull()) << key;
    }

    // The legacy manager marks hardened steps with "'".
    const std::string keypath = Result(wallet::getaddressinfo, "legacy", "[\"" + bech32 + "\"]")["hdkeypath"].GetValStr();
    // The last step is not compared, since it depends on which pool key was handed out.
    EXPECT_TRUE(keypath.starts_with("m/0'/0'/")) << keypath;
}

} // namespace

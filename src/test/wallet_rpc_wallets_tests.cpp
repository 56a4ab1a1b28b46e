// The wallet command table and the wallet-management commands, called through a command table
// over a wallet context of real wallets in a temporary wallet directory: createwallet's variants
// and refusals, loading and unloading with the start-up list, the listings, getwalletinfo's
// members and setwalletflag. Every answer is checked against its documentation (-rpcdoccheck).

#include <wallet/rpc/wallets.h>

#include <common/args.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams_select.h>
#include <rpc/server.h>
#include <script/addresstype.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <test/util/sqlite_fault_vfs.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/rpc/util.h>
#include <wallet/scan.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using test::Json;
using wallet::CWallet;

// The registration order of every wallet command.
const std::vector<std::string> WALLET_COMMAND_ORDER{
    "fundrawtransaction", "abandontransaction", "abortrescan", "addmultisigaddress", "backupwallet", "bumpfee",
    "psbtbumpfee", "createwallet", "createwalletdescriptor", "restorewallet", "dumpprivkey", "dumpmasterprivkey",
    "dumpwallet", "encryptwallet", "getaddressesbylabel", "getaddressinfo", "getbalance", "gethdkeys", "getnewaddress",
    "getrawchangeaddress", "getreceivedbyaddress", "getreceivedbylabel", "gettransaction", "getunconfirmedbalance",
    "getbalances", "getwalletinfo", "importaddress", "importdescriptors", "importmulti", "importprivkey",
    "importprunedfunds", "importpubkey", "importwallet", "keypoolrefill", "listaddressgroupings", "listdescriptors",
    "listlabels", "listlockunspent", "listreceivedbyaddress", "listreceivedbylabel", "listsinceblock",
    "listtransactions", "listunspent", "listwalletdir", "listwallets", "loadwallet", "lockunspent", "migratewallet",
    "newkeypool", "removeprunedfunds", "rescanblockchain", "send", "sendmany", "sendtoaddress", "sethdseed", "setlabel",
    "setfeerate", "settxfee", "setwalletflag", "signmessage", "signrawtransactionwithwallet", "simulaterawtransaction",
    "sendall", "unloadwallet", "upgradewallet", "walletcreatefundedpsbt", "walletdisplayaddress", "walletlock",
    "walletpassphrase", "walletpassphrasechange", "walletprocesspsbt"};

// Asks only whether the member exists; the position found is dropped. The tests use it for
// unlocked_until, where being absent is itself the answer: an encrypted wallet has the member, one
// without encryption does not.
bool Has(const UniValue& object, const std::string& key)
{
    size_t pos;
    return object.KeyIndex(key, pos);
}

// Each test gets a fresh fixture, so its directory, chain, context and wallets start empty. The
// forced arguments and the RPC warmup state are process-wide, so SetUp and TearDown have to handle
// those by hand.
class WalletRpcCommands : public ::testing::Test
{
protected:
    // Runs before each test. The network, the wallet directory and the arguments must be in place
    // before the first command, because wallets are created under them and the tests build their
    // expected paths and counts from them.
    void SetUp() override
    {
        EnsureEccStarted();
        // Any hash other than the all-zero one will do as a tip. Only the first stored byte is
        // set, and GetHex prints the bytes in reverse, so the text form ends in 01.
        m_tip.data()[0] = 1;
        ChooseChainParams(ChainType::REGTEST);
        m_wallets = m_dir / "wallets";
        fs::create_directories(m_wallets);
        g_args.ForceSetValue("-walletdir", fs::PathToString(m_wallets));
        // Small key pools: creation stays quick, and every count below is exact.
        g_args.ForceSetValue("-keypool", "2");
        g_args.ForceSetValue("-rpcdoccheck", "1");
        // Warmup ends once per process. When several tests share a process, the later ones find it
        // already over and must not end it again.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        // With a settings file the start-up list can be stored. LoadAndUnloadWithTheStartupList
        // switches this off to get the warning.
        m_chain.settings_file = true;
        // The context borrows the chain and the arguments by pointer and owns neither, so both
        // have to outlive every use of it.
        m_context.chain = &m_chain;
        m_context.args = &g_args;
    }
    // Wallets go first, while the chain, their directory and the arguments are still there. The
    // forced values are then replaced by null ones, so that a later test in the process does not
    // inherit a directory that is deleted along with m_dir.
    void TearDown() override
    {
        wallet::UnloadWallets(m_context);
        g_args.ForceSetValue("-walletdir", common::SettingsValue{});
        g_args.ForceSetValue("-keypool", common::SettingsValue{});
        g_args.ForceSetValue("-rpcdoccheck", common::SettingsValue{});
    }

    // Sends a command through the table as a server would, so argument checks run as well as the
    // handler. The uri can name a wallet as /wallet/NAME. The restriction binds the caller to one
    // wallet: empty means unbound and "-" means bound to none. A refusal leaves as an exception,
    // which skips the tip step below.
    UniValue Call(const std::string& method, const std::string& params = "[]", const std::string& uri = "/",
                  const std::string& restriction = "")
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = Json(params);
        request.uri = uri;
        request.wallet_restriction = restriction;
        request.context = &m_context;
        UniValue result = m_table.execute(request);
        // The chain here has no tip: give new wallets one, as a node's genesis block would.
        for (const std::shared_ptr<CWallet>& w : wallet::ListLoadedWallets(m_context)) {
            // The last processed height belongs to the wallet's state and is read and set under
            // its mutex; one test runs commands from two threads at once.
            LOCK(w->m_wallet_mutex);
            // A negative height marks a wallet that has seen no block. It is put at height 0 with
            // m_tip before the call returns, so a getwalletinfo right after createwallet already
            // reports a last block. Wallets that have a height keep it.
            if (w->m_last_block_processed_height < 0) w->SetLastBlockProcessedInMem(0, m_tip);
        }
        return result;
    }
    // Folds both endings of a call into one string, so a table of cases can mix them: an answer
    // becomes its JSON text, such as {"name":"w"}, and a refusal becomes the code, a space and the
    // message, such as "-4 Wallet usage is restricted."
    std::string Outcome(const std::string& method, const std::string& params = "[]", const std::string& uri = "/",
                        const std::string& restriction = "")
    {
        return test::Outcome([&] { return Call(method, params, uri, restriction); });
    }
    // Reads the stored "wallet" setting in its stored order with duplicates kept, so a name added
    // twice would show up. A setting that is absent or no array counts as an empty list.
    std::vector<std::string> StartupList()
    {
        std::vector<std::string> names;
        const common::SettingsValue stored = m_chain.storedSetting("wallet");
        if (!stored.IsArray()) return names;
        for (const UniValue& v : stored.Values()) names.push_back(v.GetValStr());
        return names;
    }
    // Gives a null pointer when no loaded wallet has that name, so tests use it both as a
    // yes-or-no check and to reach the wallet. The pointer shares ownership: while a test holds
    // it, the wallet object stays alive.
    std::shared_ptr<CWallet> Loaded(const std::string& name) { return wallet::FindLoadedWallet(m_context, name); }

    // Members are destroyed in reverse order, so the directory goes last, after the context and
    // the chain that the context points to.
    test::TempDir m_dir;
    fs::path m_wallets;
    test::FakeChain m_chain;
    wallet::WalletContext m_context;
    CRPCCommandTable m_table{wallet::GetWalletRPCCommands()};
    uint256 m_tip;
};

TEST_F(WalletRpcCommands, TableFollowsTheRegistrationOrderAndItsHelpAndConversions)
{
    const std::span<const CRPCCommand> commands = wallet::GetWalletRPCCommands();
    // Both calls must return the same storage. A span owns nothing, so the commands behind it have
    // to live on after the call; m_table is built from such a span too.
    EXPECT_EQ(commands.data(), wallet::GetWalletRPCCommands().data());
    std::vector<std::string> names;
    for (const CRPCCommand& c : commands) {
        names.push_back(c.name);
        // A single command is filed under another help category; the rest must be "wallet".
        EXPECT_EQ(c.category, c.name == "fundrawtransaction" ? "rawtransactions" : "wallet") << c.name;
    }
    // The table holds the commands built so far, each once, in the full table's order.
    std::vector<std::string> expected;
    // Filters the full order down to the names present. A table with loadwallet before
    // createwallet would give the expected list createwallet, loadwallet and fail. A command
    // listed twice, or one unknown to the full order, makes the two lists differ as well.
    std::copy_if(WALLET_COMMAND_ORDER.begin(), WALLET_COMMAND_ORDER.end(), std::back_inserter(expected),
                 [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); });
    EXPECT_EQ(names, expected);
    // The comparison above cannot notice a command that is absent, since its name is filtered out
    // of the expected list too. The commands called by these tests are therefore required by name.
    for (const char* built : {"createwallet", "getwalletinfo", "listwalletdir", "listwallets", "loadwallet", "setwalletflag", "unloadwallet"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), built), names.end()) << built;
    }

    JSONRPCRequest help;
    help.method = "help";
    help.wallet_restriction = "";
    for (const std::string& name : names) {
        const std::string text = m_table.HelpText(name, help);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the help text begins with the command's name.
        EXPECT_EQ(text.rfind(name, 0), 0u) << text;
        // walletdisplayaddress has no examples (it needs a device at hand), nor have the
        // deprecated getunconfirmedbalance and importprunedfunds (whose proof no example shows).
        const bool without_examples =
            name == "walletdisplayaddress" || name == "getunconfirmedbalance" || name == "importprunedfunds";
        // The check works both ways: a command without examples fails, and so does one of the
        // three exceptions once it gains some.
        EXPECT_EQ(text.find("Examples:") != std::string::npos, !without_examples) << name;
    }
    // These are the two flags that the SetWalletFlag test can toggle; the others it tries are
    // refused as immutable or unknown.
    EXPECT_NE(m_table.HelpText("setwalletflag", help).find("Current available flags: avoid_reuse, external_signer"), std::string::npos);

    // Every non-string argument the commands describe is converted by the console at its
    // position and name, and the console converts no other argument of these commands.
    const std::set<std::string> methods(names.begin(), names.end());
    const std::multiset<test::ConversionRow> server = test::ServerConversions(m_table);
    const std::multiset<test::ConversionRow> client = test::ClientConversions(methods);
    // Turning both multisets into sets makes the comparison ask only whether a row exists on each
    // side, not how often it occurs there.
    EXPECT_EQ(std::set<test::ConversionRow>(server.begin(), server.end()), std::set<test::ConversionRow>(client.begin(), client.end()));
}

// The cases share one wallet directory and run in order: the second "plain" is refused because the
// first one made the file. The wallets that were created stay loaded and are examined after the
// loop.
TEST_F(WalletRpcCommands, CreateWalletVariantsAndRefusals)
{
    struct Case {
        std::string params;
        std::string outcome;
    };
    // An absolute path outside the wallet directory, with a parent that does not exist yet. The
    // wallet's name is then the whole path, which is how it is looked up after the loop.
    const std::string abs_path = fs::PathToString(m_dir / "elsewhere" / "abs");
    // After the name the arguments are: private keys disabled, blank, passphrase, avoid_reuse,
    // descriptors, load on start-up, external signer. A null stands for an argument left out:
    // "nulldesc" passes null for descriptors and is created, while "legacy" passes false and is
    // refused.
    const std::vector<Case> cases{
        {R"(["plain"])", R"({"name":"plain"})"},
        {R"(["empty_pass", false, false, ""])",
         R"({"name":"empty_pass","warnings":["Empty string given as passphrase, wallet will not be encrypted."]})"},
        {R"(["encrypted", false, false, "secret"])", R"({"name":"encrypted"})"},
        {R"(["encrypted_blank", false, true, "secret"])", R"({"name":"encrypted_blank"})"},
        {R"(["watch", true])", R"({"name":"watch"})"},
        {R"(["reuse", false, false, null, true])", R"({"name":"reuse"})"},
        {R"(["nulldesc", false, false, null, false, null])", R"({"name":"nulldesc"})"},
        {R"(["legacy", false, false, null, false, false])", "-4 Legacy wallets are not supported. Create a descriptor wallet."},
        {R"(["signer", false, false, null, false, true, null, true])", "-4 Private keys must be disabled when using an external signer"},
        {R"(["watchpass", true, false, "secret"])",
         "-4 Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, so cannot "
         "be used for wallets with private keys disabled."},
        {R"(["plain"])", "-4 Wallet file verification failed. Failed to create database path '" +
                             fs::PathToString(m_wallets / "plain") + "'. Database already exists."},
        {R"(["a\u0000b"])", "-4 Wallet file verification failed. Invalid -wallet path 'a"},
        {R"([5])", "-3 Wrong type passed:\n{\n    \"Position 1 (wallet_name)\": \"JSON value of type number is not of expected type string\"\n}"},
        {"[\"" + abs_path + "\"]", "{\"name\":\"" + abs_path + "\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const std::string outcome = Outcome("createwallet", c.params);
        // The path error quotes the name up to its NUL byte and beyond; only its start is fixed.
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
    }
    // These refusals depend on the arguments alone and must come before anything is written, so
    // not even the wallet's directory may be left behind.
    EXPECT_FALSE(fs::exists(m_wallets / "legacy"));
    EXPECT_FALSE(fs::exists(m_wallets / "signer"));
    EXPECT_FALSE(fs::exists(m_wallets / "watchpass"));
    ASSERT_TRUE(Loaded(abs_path));

    // Several wallets are loaded by now, so each query has to name its wallet in the path.
    const auto info = [&](const std::string& name) { return Call("getwalletinfo", "[]", "/wallet/" + name); };
    const UniValue plain = info("plain");
    // Pins the order of the members as well as their names. unlocked_until is missing from the
    // list because this wallet is not encrypted.
    EXPECT_EQ(plain.Keys(), (std::vector<std::string>{"walletname", "walletversion", "format", "balance", "unconfirmed_balance",
                                                       "immature_balance", "txcount", "keypoolsize", "keypoolsize_hd_internal",
                                                       "mintxfee", "paytxfee", "private_keys_enabled", "avoid_reuse", "scanning",
                                                       "descriptors", "external_signer", "blank", "birthtime", "lastprocessedblock"}));
    EXPECT_EQ(plain["walletversion"].getInt<int>(), 169900);
    EXPECT_EQ(plain["format"].AsString(), "sqlite");
    // Three output types, two keys each, on either side.
    EXPECT_EQ(plain["keypoolsize"].getInt<int>(), 6);
    EXPECT_EQ(plain["keypoolsize_hd_internal"].getInt<int>(), 6);
    EXPECT_TRUE(plain["private_keys_enabled"].IsTrue());
    EXPECT_TRUE(plain["scanning"].IsFalse());
    EXPECT_TRUE(plain["descriptors"].IsTrue());
    EXPECT_TRUE(plain["blank"].IsFalse());
    // The text is compared rather than the number, so the eight decimals are checked too.
    EXPECT_EQ(plain["balance"].Serialize(), "0.00000000");
    // The tip that Call gave the wallet after creating it: height 0 and the hash m_tip.
    EXPECT_EQ(plain["lastprocessedblock"].Serialize(), R"({"hash":")" + m_tip.GetHex() + R"(","height":0})");

    const UniValue encrypted = info("encrypted");
    // Zero means locked. Creation with a passphrase still fills the key pools, checked in the next
    // line, but hands the wallet over locked.
    EXPECT_EQ(encrypted["unlocked_until"].getInt<int64_t>(), 0);
    EXPECT_EQ(encrypted["keypoolsize"].getInt<int>(), 6);
    EXPECT_TRUE(Loaded("encrypted")->IsWalletLocked());
    const UniValue encrypted_blank = info("encrypted_blank");
    // A blank wallet has no keys to fill a pool with, yet the passphrase still makes it an
    // encrypted one, so unlocked_until is present beside a pool of 0.
    EXPECT_EQ(encrypted_blank["keypoolsize"].getInt<int>(), 0);
    EXPECT_TRUE(encrypted_blank["blank"].IsTrue());
    EXPECT_TRUE(Has(encrypted_blank, "unlocked_until"));
    const UniValue watch = info("watch");
    EXPECT_TRUE(watch["private_keys_enabled"].IsFalse());
    EXPECT_EQ(watch["keypoolsize"].getInt<int>(), 0);
    EXPECT_TRUE(info("reuse")["avoid_reuse"].IsTrue());
    // Bears out the warning in the answer: with an empty passphrase the wallet is created, but
    // without encryption.
    EXPECT_FALSE(Has(info("empty_pass"), "unlocked_until"));
}

// The fourth argument of Outcome is the caller's binding. Creating, loading and unloading are each
// tried with a foreign wallet and with the caller's own.
TEST_F(WalletRpcCommands, BoundCallersCreateLoadAndUnloadOnlyTheirOwnWallet)
{
    EXPECT_EQ(Outcome("createwallet", R"(["other"])", "/", "w"), "-4 Wallet usage is restricted.");
    // A caller bound to no wallet may not use a wallet named "-" either.
    EXPECT_EQ(Outcome("createwallet", R"(["-"])", "/", "-"), "-4 Wallet usage is restricted.");
    EXPECT_FALSE(fs::exists(m_wallets / "-"));
    EXPECT_EQ(Outcome("createwallet", R"(["w"])", "/", "w"), R"({"name":"w"})");
    // An unbound caller may use "-" as an ordinary name. The wallet has to exist for the checks
    // below, so that their refusals come from the binding and not from a missing wallet.
    EXPECT_EQ(Outcome("createwallet", R"(["-"])"), R"({"name":"-"})");

    // A foreign wallet is answered exactly like one that does not exist, although it is loaded, as
    // the check two lines down shows. Loading a foreign wallet is refused with a message about the
    // restriction instead.
    EXPECT_EQ(Outcome("unloadwallet", R"(["-"])", "/", "-"), "-18 Requested wallet does not exist or is not loaded");
    EXPECT_EQ(Outcome("unloadwallet", R"(["-"])", "/", "w"), "-18 Requested wallet does not exist or is not loaded");
    EXPECT_TRUE(Loaded("-"));
    // Without a restriction, "-" in the path is just a wallet's name.
    EXPECT_EQ(Outcome("unloadwallet", R"([])", "/wallet/-"), "{}");
    EXPECT_EQ(Outcome("loadwallet", R"(["-"])", "/", "-"), "-18 Wallet usage is restricted.");
    EXPECT_EQ(Outcome("loadwallet", R"(["-"])", "/", "w"), "-18 Wallet usage is restricted.");
    EXPECT_FALSE(Loaded("-"));
    EXPECT_EQ(Outcome("unloadwallet", R"(["w"])", "/", "w"), "{}");
    EXPECT_EQ(Outcome("loadwallet", R"(["w"])", "/", "w"), R"({"name":"w"})");
    // No call above passed a load_on_startup argument, so the stored list must be untouched.
    EXPECT_TRUE(StartupList().empty());
}

// The load_on_startup argument has three states: true adds the wallet to the stored list, false
// removes it, and leaving it out changes nothing.
TEST_F(WalletRpcCommands, LoadAndUnloadWithTheStartupList)
{
    ASSERT_EQ(Outcome("createwallet", R"(["a", false, false, null, false, true, true])"), R"({"name":"a"})");
    EXPECT_EQ(StartupList(), std::vector<std::string>{"a"});
    ASSERT_EQ(Outcome("createwallet", R"(["b"])"), R"({"name":"b"})");
    EXPECT_EQ(StartupList(), std::vector<std::string>{"a"});

    // The startup member is the list expected after the row has run, including after a refusal.
    struct Case {
        std::string method;
        std::string params;
        std::string uri;
        std::string outcome;
        std::vector<std::string> startup;
    };
    // Each row builds on the ones before it. Wallets a and b start loaded with a in the list.
    // Unloading a with false empties the list, loading it with true puts it back, and unloading it
    // with true keeps one entry, not two. Unloading b with false changes nothing, as b was never
    // listed.
    const std::vector<Case> cases{
        {"loadwallet", R"(["a"])", "/", "-35 Wallet \"a\" is already loaded.", {"a"}},
        {"loadwallet", R"(["missing"])", "/",
         "-18 Wallet file verification failed. Failed to load database path '" + fs::PathToString(m_wallets / "missing") +
             "'. Path does not exist.",
         {"a"}},
        {"loadwallet", R"(["x\u0000y"])", "/", "-4 Wallet file verification failed. Invalid -wallet path 'x", {"a"}},
        {"unloadwallet", R"([])", "/", "-8 Either the RPC endpoint wallet or the wallet name parameter must be provided", {"a"}},
        {"unloadwallet", R"(["b"])", "/wallet/a", "-8 The RPC endpoint wallet and the wallet name parameter specify different wallets", {"a"}},
        {"unloadwallet", R"(["missing"])", "/", "-18 Requested wallet does not exist or is not loaded", {"a"}},
        // Removing every copy from the list; the path alone names the wallet.
        {"unloadwallet", R"([null, false])", "/wallet/a", "{}", {}},
        {"unloadwallet", R"(["a"])", "/", "-18 Requested wallet does not exist or is not loaded", {}},
        // loadwallet ignores the endpoint: only its argument names the wallet.
        {"loadwallet", R"(["a", true])", "/wallet/b", R"({"name":"a"})", {"a"}},
        {"unloadwallet", R"(["a", true])", "/wallet/a", "{}", {"a"}},
        {"loadwallet", R"(["a"])", "/", R"({"name":"a"})", {"a"}},
        {"unloadwallet", R"(["b", false])", "/", "{}", {"a"}},
        {"loadwallet", R"(["b", "yes"])", "/",
         "-3 Wrong type passed:\n{\n    \"Position 2 (load_on_startup)\": \"JSON value of type string is not of expected type bool\"\n}",
         {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.params + " " + c.uri);
        const std::string outcome = Outcome(c.method, c.params, c.uri);
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
        // Checked after every row, since a refused command must not touch the list either.
        EXPECT_EQ(StartupList(), c.startup);
    }

    // A settings file that cannot be written: the command succeeds with a warning.
    m_chain.settings_writable = false;
    EXPECT_EQ(Outcome("unloadwallet", R"(["a", false])"),
              R"({"warnings":["Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup."]})");
    // This load can succeed only if the unload before it really took place in spite of its
    // warning. The wording differs by direction: a failed removal warns that the wallet may still
    // be loaded, a failed addition that it may not be.
    EXPECT_EQ(Outcome("loadwallet", R"(["a", true])"),
              R"({"name":"a","warnings":["Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."]})");
    // No settings file at all (-nosettings) gives the same warning.
    m_chain.settings_file = false;
    EXPECT_EQ(Outcome("createwallet", R"(["c", false, false, null, false, true, true])"),
              R"({"name":"c","warnings":["Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."]})");
}

// An unload during a rescan is refused at once instead of waiting, and the wallet stays loaded.
// The same command succeeds when the rescan's claim is gone.
TEST_F(WalletRpcCommands, UnloadWaitsForNoRescan)
{
    ASSERT_EQ(Outcome("createwallet", R"(["w"])"), R"({"name":"w"})");
    {
        const std::shared_ptr<CWallet> w = Loaded("w");
        // Stands in for a running rescan: while it holds its claim the wallet counts as scanning.
        // The inner block ends the claim, and this test's hold on the wallet, before the second
        // unload.
        wallet::WalletRescanReserver rescan{*w};
        ASSERT_TRUE(rescan.reserve());
        // A rescan that started 2.9 seconds ago has run 2 whole seconds.
        w->m_scanning_start = std::chrono::steady_clock::now() - std::chrono::milliseconds{2900};
        w->m_scanning_progress = 0.25;
        const UniValue info = Call("getwalletinfo");
        // 2900 ms cut to whole seconds is 2, where rounding would give 3. The progress 0.25 has an
        // exact binary form, so it prints just as it was set.
        EXPECT_EQ(info["scanning"].Serialize(), R"({"duration":2,"progress":0.25})");
        EXPECT_EQ(Outcome("unloadwallet", R"(["w"])"), "-4 Wallet is currently rescanning. Abort existing rescan or wait.");
        EXPECT_TRUE(Loaded("w"));
        // The refused unload must leave the claim to its holder; clearing it would let a second
        // rescan start beside the first.
        EXPECT_TRUE(w->m_scanning);
    }
    EXPECT_EQ(Outcome("unloadwallet", R"(["w"])"), "{}");
    EXPECT_FALSE(Loaded("w"));
}

// Two threads race to unload one wallet. Which one wins is open, but exactly one must, and the
// loser has to get an orderly refusal.
TEST_F(WalletRpcCommands, TwoUnloadsOfOneWalletOneSucceeds)
{
    // The loser's message depends on how far the winner has got, so each of these is accepted. The
    // rescanning message is among them although the test starts no rescan.
    const std::set<std::string> refusals{"-18 Requested wallet does not exist or is not loaded",
                                         "-4 Wallet is currently rescanning. Abort existing rescan or wait.",
                                         "-1 Requested wallet already unloaded"};
    for (int round = 0; round < 3; ++round) {
        // The first round creates the wallet and later ones load its file again, which also shows
        // that the race left a usable file. A failed assertion returns here, before there is a
        // thread that needs joining.
        ASSERT_EQ(Outcome(round ? "loadwallet" : "createwallet", R"(["w"])"), R"({"name":"w"})");
        std::string first, second;
        // Each thread writes only its own string, and both are read after the join, so the strings
        // need no lock.
        std::thread other{[&] { first = Outcome("unloadwallet", R"(["w"])"); }};
        second = Outcome("unloadwallet", R"(["w"])");
        other.join();
        SCOPED_TRACE(first + " / " + second);
        // Two successes fail this check as well, because "{}" is not among the refusals.
        EXPECT_TRUE((first == "{}" && refusals.contains(second)) || (second == "{}" && refusals.contains(first)));
        EXPECT_FALSE(Loaded("w"));
    }
}

// Takes a fresh receive address of the wallet and checks that the descriptor reported for its
// script is the one the wallet itself finds for it.
TEST_F(WalletRpcCommands, ParentDescriptorsOfAnOwnScript)
{
    ASSERT_EQ(Outcome("createwallet", R"(["w"])"), R"({"name":"w"})");
    const std::shared_ptr<CWallet> w = Loaded("w");
    const util::Result<CTxDestination> dest = w->NewReceiveDestination(OutputType::BECH32, "");
    ASSERT_TRUE(dest);
    UniValue entry{UniValue::VOBJ};
    wallet::AppendParentDescriptors(*w, ScriptForDestination(*dest), entry);
    // Exactly one descriptor of the wallet produces this script. The assertion also guards the
    // read of element 0 below.
    ASSERT_EQ(entry["parent_descs"].size(), 1u) << entry.Serialize();
    const std::string desc = entry["parent_descs"][0].AsString();
    // The receive descriptor's public text with its checksum.
    EXPECT_EQ(desc.find("wpkh("), 0u) << desc;
    // The searched text has 6 characters and the checksum after it has 8, so it must begin 14
    // characters before the end. The 0 in it is the receive branch.
    EXPECT_EQ(desc.find("/0/*)#"), desc.size() - 14) << desc;
    // Needed for the direct lookup below. The calls above are made without this test holding the
    // mutex.
    LOCK(w->m_wallet_mutex);
    EXPECT_EQ(desc, w->DescriptorsForScript(ScriptForDestination(*dest)).at(0).descriptor->ToString());
}

// Compares three loaded wallets and one that is only on disk, first as seen by an unbound caller
// and then by bound ones.
TEST_F(WalletRpcCommands, ListingsAndWhatRestrictedCallersSee)
{
    EXPECT_EQ(Outcome("listwallets"), "[]");
    EXPECT_EQ(Outcome("listwalletdir"), R"({"wallets":[]})");
    ASSERT_EQ(Outcome("createwallet", R"(["w1"])"), R"({"name":"w1"})");
    ASSERT_EQ(Outcome("createwallet", R"(["sub/w2"])"), R"({"name":"sub/w2"})");
    ASSERT_EQ(Outcome("createwallet", R"([""])"), R"({"name":""})");
    ASSERT_EQ(Outcome("createwallet", R"(["stored"])"), R"({"name":"stored"})");
    ASSERT_EQ(Outcome("unloadwallet", R"(["stored"])"), "{}");

    // Loaded wallets are listed in the order they were loaded; sorted by name, sub/w2 would come
    // before w1.
    EXPECT_EQ(Outcome("listwallets"), R"(["w1","sub/w2",""])");
    // The path is not looked at, even one naming no loaded wallet.
    EXPECT_EQ(Outcome("listwallets", "[]", "/wallet/stored"), R"(["w1","sub/w2",""])");
    const UniValue dir = Call("listwalletdir", "[]", "/wallet/stored");
    // Collected into a set because the order in which a directory is walked is not fixed.
    std::set<std::string> stored;
    for (const UniValue& entry : dir["wallets"].Values()) stored.insert(entry["name"].AsString());
    EXPECT_EQ(stored, (std::set<std::string>{"w1", "sub/w2", "", "stored"}));

    // A bound caller sees its own wallet in both listings and no other; one bound to none gets
    // empty lists, not an error.
    EXPECT_EQ(Outcome("listwallets", "[]", "/", "w1"), R"(["w1"])");
    EXPECT_EQ(Outcome("listwalletdir", "[]", "/", "w1"), R"({"wallets":[{"name":"w1"}]})");
    EXPECT_EQ(Outcome("listwallets", "[]", "/", "-"), "[]");
    EXPECT_EQ(Outcome("listwalletdir", "[]", "/", "-"), R"({"wallets":[]})");
    // The binding names a wallet that exists on disk but is not loaded, so the list of loaded
    // wallets is empty.
    EXPECT_EQ(Outcome("listwallets", "[]", "/", "stored"), "[]");
}

/** A createwallet killed in its first commit, once the data file took its header and before the
 *  journal was let go: a file with an SQLite header of this network beside a hot journal whose
 *  roll back empties it. listwalletdir does not list it and removes nothing; createwallet of that
 *  name makes a wallet of it, listed from then on. */
TEST_F(WalletRpcCommands, ACreationCutShortIsNotListed)
{
    // SQLite names its rollback journal after the data file with "-journal" added, and looks for
    // it there when the database is opened again.
    const fs::path file = m_wallets / "cut" / "wallet.dat";
    const fs::path journal = m_wallets / "cut" / "wallet.dat-journal";
    // The creation runs in a child process, since SIGKILL ends the whole process. No cleanup runs
    // after that signal, so the files stay as they were at that moment for this process to
    // examine.
    const test::ChildEnd end = test::RunForStatus(m_dir.path(), [&] {
        test::FaultVfsScope vfs;
        // Asked at each write and sync of a database file, failing none: the first one after the
        // data file took a page.
        vfs.ArmWhile({.op = test::FaultOp::SYNC, .files = test::FaultFiles::DATABASES}, [&]() -> std::optional<int> {
            std::error_code ec;
            // The size is asked for before the error code is looked at, and both matter: for a
            // file that does not exist yet, file_size returns the largest value, which is above 0,
            // and reports the failure only through ec.
            if (fs::file_size(file, ec) > 0 && !ec) std::raise(SIGKILL);
            return std::nullopt;
        });
        (void)Outcome("createwallet", R"(["cut"])");
        // Reached only if the kill never came; the check for SIGKILL below then fails and prints
        // the child's log.
        return false;
    });
    ASSERT_TRUE(end.KilledBy(SIGKILL)) << end.log;
    // This and the next check make sure that the kill left the state under test. Without a valid
    // header or a journal, the listing below would skip the file for some other reason.
    ASSERT_TRUE(wallet::IsSQLiteFile(file));
    ASSERT_TRUE(fs::exists(journal));
    const std::string data_bytes = test::ReadTextFile(file);
    const std::string journal_bytes = test::ReadTextFile(journal);

    // A whole wallet next to the cut one shows that the listing works and leaves out only the
    // unfinished one.
    ASSERT_EQ(Outcome("createwallet", R"(["whole"])"), R"({"name":"whole"})");
    EXPECT_EQ(Outcome("listwalletdir"), R"({"wallets":[{"name":"whole"}]})");
    // Opening a database beside a hot journal normally rolls it back, which changes the data file
    // and removes the journal. Unchanged bytes in both show that listing did nothing of the kind.
    EXPECT_EQ(test::ReadTextFile(file), data_bytes);
    EXPECT_EQ(test::ReadTextFile(journal), journal_bytes);

    // The leftover file does not count as an existing database, unlike the finished "plain" wallet
    // in CreateWalletVariantsAndRefusals, whose name is refused the second time.
    EXPECT_EQ(Outcome("createwallet", R"(["cut"])"), R"({"name":"cut"})");
    const UniValue dir = Call("listwalletdir");
    std::set<std::string> listed;
    for (const UniValue& entry : dir["wallets"].Values()) listed.insert(entry["name"].AsString());
    EXPECT_EQ(listed, (std::set<std::string>{"whole", "cut"}));
}

// Shows how a command finds its wallet: through the path, through the caller's binding, or by
// being the only one loaded.
TEST_F(WalletRpcCommands, SelectionReachesTheCommands)
{
    const std::string none{"-18 No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
                           "(Note: A default wallet is no longer automatically created)"};
    EXPECT_EQ(Outcome("getwalletinfo"), none);
    EXPECT_EQ(Outcome("setwalletflag", R"(["avoid_reuse"])"), none);
    ASSERT_EQ(Outcome("createwallet", R"(["w 1"])"), R"({"name":"w 1"})");
    ASSERT_EQ(Outcome("createwallet", R"(["dir/w"])"), R"({"name":"dir/w"})");
    // With two wallets loaded and neither a path nor a binding, the choice is ambiguous. Only the
    // error code is compared: its 4 characters include the space.
    EXPECT_EQ(Outcome("getwalletinfo").substr(0, 4), "-19 ");
    // The name in the path is URL-decoded, so %20 becomes a space. A slash, as in the next line,
    // stays part of the name.
    EXPECT_EQ(Call("getwalletinfo", "[]", "/wallet/w%201")["walletname"].AsString(), "w 1");
    EXPECT_EQ(Call("getwalletinfo", "[]", "/wallet/dir/w")["walletname"].AsString(), "dir/w");
    EXPECT_EQ(Call("getwalletinfo", "[]", "/", "dir/w")["walletname"].AsString(), "dir/w");
    // Path and binding disagree. The wallet in the path is loaded, but the caller is told that it
    // does not exist.
    EXPECT_EQ(Outcome("getwalletinfo", "[]", "/wallet/w%201", "dir/w"), "-18 Requested wallet does not exist or is not loaded");
    // Arguments are refused before the handler runs, with the help text.
    EXPECT_EQ(Outcome("getwalletinfo", "[1]", "/wallet/w%201").substr(0, 16), "-1 getwalletinfo");
}

TEST_F(WalletRpcCommands, SetWalletFlag)
{
    ASSERT_EQ(Outcome("createwallet", R"(["w"])"), R"({"name":"w"})");
    ASSERT_EQ(Outcome("createwallet", R"(["watch", true])"), R"({"name":"watch"})");
    const std::string reuse_warning{
        "You need to rescan the blockchain in order to correctly mark used destinations in the past. Until this is done, some "
        "destinations may be considered unused, even if the opposite is the case."};
    const std::string signer_warning{
        "Wallet must be unloaded and loaded for change to take effect. The ability to toggle this flag may be removed in a future update."};
    struct Case {
        std::string wallet;
        std::string params;
        std::string outcome;
    };
    // The rows run in order on two wallets, each toggle relying on the state left by the one
    // before. An omitted value means true. Setting avoid_reuse warns and clearing it does not. On
    // "w" external_signer is refused even for false, which it already is, because the kind of
    // wallet is checked first. The last row sets avoid_reuse again for the reload below.
    const std::vector<Case> cases{
        {"w", R"(["avoid_reuse"])", R"({"flag_name":"avoid_reuse","flag_state":true,"warnings":")" + reuse_warning + "\"}"},
        {"w", R"(["avoid_reuse", true])", "-8 Wallet flag is already set to true: avoid_reuse"},
        {"w", R"(["avoid_reuse", false])", R"({"flag_name":"avoid_reuse","flag_state":false})"},
        {"w", R"(["avoid_reuse", false])", "-8 Wallet flag is already set to false: avoid_reuse"},
        {"w", R"(["AVOID_REUSE"])", "-8 Unknown wallet flag: AVOID_REUSE"},
        {"w", R"(["blank"])", "-8 Wallet flag is immutable: blank"},
        {"w", R"(["descriptor_wallet", false])", "-8 Wallet flag is immutable: descriptor_wallet"},
        {"w", R"(["disable_private_keys"])", "-8 Wallet flag is immutable: disable_private_keys"},
        {"w", R"(["key_origin_metadata"])", "-8 Wallet flag is immutable: key_origin_metadata"},
        {"w", R"(["last_hardened_xpub_cached"])", "-8 Wallet flag is immutable: last_hardened_xpub_cached"},
        {"w", R"(["external_signer", false])", "-4 This flag can only be set on a watch-only descriptor wallet"},
        {"watch", R"(["external_signer"])", R"({"flag_name":"external_signer","flag_state":true,"warnings":")" + signer_warning + "\"}"},
        {"watch", R"(["external_signer", false])", R"({"flag_name":"external_signer","flag_state":false})"},
        {"w", R"(["avoid_reuse"])", R"({"flag_name":"avoid_reuse","flag_state":true,"warnings":")" + reuse_warning + "\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallet + " " + c.params);
        EXPECT_EQ(Outcome("setwalletflag", c.params, "/wallet/" + c.wallet), c.outcome);
    }
    // The flag is stored: it survives an unload and a load.
    ASSERT_EQ(Outcome("unloadwallet", R"(["w"])"), "{}");
    ASSERT_EQ(Outcome("loadwallet", R"(["w"])"), R"({"name":"w"})");
    // The wallet object is new after the load, so the flag can only have come from the file.
    // "watch" is still loaded, hence the path.
    EXPECT_TRUE(Call("getwalletinfo", "[]", "/wallet/w")["avoid_reuse"].IsTrue());
}

} // namespace

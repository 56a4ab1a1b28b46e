// Descriptor import and export, codex32 seeds, backup and restore, and funds from pruned blocks,
// called through the wallet command table over real wallets in a temporary wallet directory, on
// a scripted chain whose blocks the tests fill (and break).

#include <wallet/rpc/descriptors.h>

#include <common/args.h>
#include <consensus/merkle.h>
#include <core_io.h>
#include <interfaces/wallet.h>
#include <kernel/chainparams_select.h>
#include <kernel/merkleblock.h>
#include <primitives/block.h>
#include <rpc/server.h>
#include <script/codex32.h>
#include <script/descriptor.h>
#include <script/key.h>
#include <script/key_io.h>
#include <test/util/data_file.h>
#include <test/util/ecc.h>
#include <test/util/log_capture.h>
#include <test/util/rpc_call.h>
#include <test/util/small_filesystem.h>
#include <test/util/sqlite_fault_vfs.h>
#include <test/util/sqlite_lock.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_scripted_chain.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/hex.h>
#include <util/streams.h>
#include <util/sync.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/load.h>
#include <wallet/migrate_mark.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>


namespace {

using test::Json;
using wallet::CWallet;

// The time that every test here starts at. SetUp sets the mock clock to it, so requests with the
// timestamp "now" and wallets made during a test do not depend on the real clock.
constexpr int64_t NOW{1'700'000'000};

// A hash told apart from others by one byte. It serves as the id of a transaction that exists
// nowhere, so that inputs have something to point to.
uint256 HashOf(unsigned char n)
{
    uint256 h;
    h.data()[0] = n;
    return h;
}

// The 160-bit counterpart, for an address whose key no test needs.
uint160 KeyHashOf(unsigned char n)
{
    uint160 h;
    h.data()[0] = n;
    return h;
}

// Derives a master key from 32 equal bytes, so the same number gives the same key in every run and
// different numbers stand for different owners.
CExtKey MasterOf(unsigned char fill)
{
    CExtKey master;
    master.SetMasterSeed(std::vector<std::byte>(32, std::byte{fill}));
    return master;
}

// The private form as text. Calls without an argument all name one key, which lets a test import
// the same descriptor again.
std::string BackupXprv(unsigned char fill = 1) { return EncodeExtendedKey(MasterOf(fill)); }
// The public half of the key that BackupXprv gives for the same number.
std::string BackupXpub(unsigned char fill = 1) { return EncodeExtendedPubKey(MasterOf(fill).ToExtPubKey()); }

// The fixture drives the wallet in two ways. Call and Outcome send a request through the real
// command table, with the wallet chosen by the URI, and Outcome turns the result or the error into
// one text. Import goes straight to the function that handles a single descriptor request. The
// chain, the context and the temporary directory are new for each test, while the arguments, the
// mock clock and the warm-up state belong to the process, which is why TearDown has work to do.
class WalletRpcBackup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Elliptic curve support and the chain parameters come first, because making keys and
        // writing addresses depend on them.
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        m_wallets = m_dir / "wallets";
        fs::create_directories(m_wallets);
        g_args.ForceSetValue("-walletdir", fs::PathToString(m_wallets));
        // A pool of 3 keeps wallet creation fast, and the expected ranges count on it: 0 to 3 in
        // the request table, [0,2] in the listings.
        g_args.ForceSetValue("-keypool", "3");
        // Makes the command table hold each result against the command's documented form, so a
        // reply with an undocumented member fails the test.
        g_args.ForceSetValue("-rpcdoccheck", "1");
        // Warm-up ends once for the whole process. A test that runs after another finds it
        // finished already and must not end it again.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        SetMockTimeSeconds(NOW);
        m_chain.settings_file = true;
        // The tests use blocks at heights 10 and 12, so the chain has to reach beyond them.
        m_chain.Grow(30);
        // The context holds plain pointers, so the chain has to outlive every wallet loaded
        // through it.
        m_context.chain = &m_chain;
        m_context.args = &g_args;
    }
    void TearDown() override
    {
        // The wallets go first, while the chain, the clock and the settings they were loaded with
        // are still in place.
        wallet::UnloadWallets(m_context);
        SetMockTimeSeconds(0);
        // A null value takes the place of the forced one, so that the next test in the process
        // does not find a wallet directory that is gone.
        g_args.ForceSetValue("-walletdir", common::SettingsValue{});
        g_args.ForceSetValue("-keypool", common::SettingsValue{});
        g_args.ForceSetValue("-rpcdoccheck", common::SettingsValue{});
    }

    // Runs one command through the table, as a client's request would; errors come out as
    // exceptions.
    UniValue Call(const std::string& method, const std::string& params, const std::string& wallet_name = "",
                  const std::string& restriction = "")
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = Json(params);
        // Without a name the request goes to the general endpoint, which suits commands that are
        // not about a loaded wallet, such as createwallet and restorewallet.
        request.uri = wallet_name.empty() ? "/" : "/wallet/" + wallet_name;
        // The wallet that the calling user is limited to; empty stands for a user without such a
        // limit.
        request.wallet_restriction = restriction;
        request.context = &m_context;
        return m_table.execute(request);
    }
    std::string Outcome(const std::string& method, const std::string& params, const std::string& wallet_name = "",
                        const std::string& restriction = "")
    {
        // Gives "null" or JSON text for a reply and "code message" for an error, so that one
        // comparison covers both.
        return test::Outcome([&] { return Call(method, params, wallet_name, restriction); });
    }
    // Makes the wallet with the createwallet command, so it is loaded and registered as in a
    // running node. The name goes into the JSON as it is and must not hold quotes or backslashes.
    std::shared_ptr<CWallet> Create(const std::string& name, bool disable_private_keys = false, bool blank = false,
                                    const std::string& passphrase = "")
    {
        const std::string params = "[\"" + name + "\", " + (disable_private_keys ? "true" : "false") + ", " +
                                   (blank ? "true" : "false") + ", \"" + passphrase + "\"]";
        const std::string outcome = Outcome("createwallet", params);
        // rfind with position 0 tests whether the text starts this way; the reply may go on with
        // warnings.
        EXPECT_EQ(outcome.rfind("{\"name\":\"" + name + "\"", 0), 0u) << outcome;
        // A failed creation is reported above but does not stop the test, so the pointer returned
        // here can be null.
        return wallet::FindLoadedWallet(m_context, name);
    }
    // Handles one request without the rest of the importdescriptors command: no reading of
    // "timestamp" and no rescan. The time comes from the parameter, and `keys` stands for master
    // keys that the command would take from its seeds.
    static UniValue Import(CWallet& w, const std::string& request, int64_t timestamp = 1,
                           const wallet::MasterKeys& keys = {})
    {
        // ProcessDescriptorImport is called with the wallet mutex held, as the direct calls in the
        // tests do too.
        LOCK(w.m_wallet_mutex);
        return wallet::ProcessDescriptorImport(w, Json(request), timestamp, keys);
    }
    /** {"desc": text with its checksum} plus the members of `extra`. */
    static std::string Request(const std::string& desc, const std::string& extra = "{}")
    {
        UniValue request{UniValue::VOBJ};
        // The checksum is computed here, so tests can write descriptors without one.
        request.AppendField("desc", AppendDescriptorChecksum(desc));
        request.AppendFields(Json(extra));
        return request.Serialize();
    }
    // Keeps the order of the listing. Since listings are sorted by text, two wallets with the same
    // descriptors give equal vectors.
    static std::vector<std::string> DescriptorTexts(const UniValue& listing)
    {
        std::vector<std::string> texts;
        for (const UniValue& d : listing["descriptors"].Values()) texts.push_back(d["desc"].GetValStr());
        return texts;
    }

    // Declared first and so destroyed last: the files stay until the other members are gone.
    test::TempDir m_dir;
    fs::path m_wallets;
    test::ScriptedChain m_chain;
    wallet::WalletContext m_context;
    CRPCCommandTable m_table{wallet::GetWalletRPCCommands()};
};

// The request rules in their order: each row is one request into a fresh wallet with private
// keys, and the whole result object it must give.
TEST_F(WalletRpcBackup, DescriptorRequestTable)
{
    // Ends in a wildcard, so it is a ranged descriptor, and it carries its private key.
    const std::string wpkh = "wpkh(" + BackupXprv() + "/0/*)";
    // A fixed last step makes the descriptor unranged: it stands for the one script at index 7.
    const std::string single = "wpkh(" + BackupXprv() + "/0/7)";
    // A piece of JSON that goes into the expected results of requests that name no range.
    const std::string no_range_warning = R"("warnings":["Range not given, using default keypool range"])";
    struct Case {
        std::string name;
        std::string request;
        std::string expected;
        // The stored end is exclusive while the end in a request is inclusive, so range [2,5] is
        // stored as 2 and 6. The value -1 marks a row that must import nothing.
        int32_t range_start{-1}, range_end{-1}, next_index{-1};
    };
    // With range 5 and next_index 5 the stored end starts at 6, but the pool of 3 wants the
    // positions up to 5 + 3 = 8, so 8 is expected. For [2,5] the next index is 2 and 2 + 3 = 5
    // already fits below 6. Several rows break two rules at once and so fix the order of the
    // checks: the label "*" is refused as a name before the ranged descriptor is refused a label.
    const std::vector<Case> cases{
        {"no desc", R"({"timestamp":1})", R"({"success":false,"error":{"code":-8,"message":"Descriptor not found."}})"},
        {"no range: key pool size", Request(wpkh), R"({"success":true,)" + no_range_warning + "}", 0, 3, 0},
        {"next_index at the key pool size", Request(wpkh, R"({"next_index":3})"),
         R"({"success":false,"error":{"code":-8,"message":"next_index is out of range"},)" + no_range_warning + "}"},
        {"range 5 is inclusive", Request(wpkh, R"({"range":5})"), R"({"success":true})", 0, 6, 0},
        {"range [2,5]", Request(wpkh, R"({"range":[2,5]})"), R"({"success":true})", 2, 6, 2},
        {"next_index past the end", Request(wpkh, R"({"range":5,"next_index":6})"),
         R"({"success":false,"error":{"code":-8,"message":"next_index is out of range"}})"},
        // The key pool then extends the range beyond the next index.
        {"next_index at the end", Request(wpkh, R"({"range":5,"next_index":5})"), R"({"success":true})", 0, 8, 5},
        {"next_index below the start", Request(wpkh, R"({"range":[2,5],"next_index":1})"),
         R"({"success":false,"error":{"code":-8,"message":"next_index is out of range"}})"},
        {"end 2^31 - 1 would wrap", Request(wpkh, R"({"range":[2147483000,2147483647]})"),
         R"({"success":false,"error":{"code":-8,"message":"End of range is too high"}})"},
        {"range too large", Request(wpkh, R"({"range":[0,1000000]})"),
         R"({"success":false,"error":{"code":-8,"message":"Range is too large"}})"},
        {"range on an unranged descriptor", Request(single, R"({"range":5})"),
         R"({"success":false,"error":{"code":-8,"message":"Range should not be specified for an un-ranged descriptor"}})"},
        {"next_index on an unranged descriptor is ignored", Request(single, R"({"next_index":9})"), R"({"success":true})",
         0, 1, 0},
        {"active unranged", Request(single, R"({"active":true,"label":"x"})"),
         R"({"success":false,"error":{"code":-8,"message":"Active descriptors must be ranged"}})"},
        {"label on a ranged descriptor", Request(wpkh, R"({"range":2,"active":true,"label":"x"})"),
         R"({"success":false,"error":{"code":-8,"message":"Ranged descriptors should not have a label"}})"},
        {"empty label is a label", Request(wpkh, R"({"range":2,"label":""})"),
         R"({"success":false,"error":{"code":-8,"message":"Ranged descriptors should not have a label"}})"},
        {"label * before every label rule", Request(wpkh, R"({"range":2,"label":"*"})"),
         R"({"success":false,"error":{"code":-11,"message":"Invalid label name"}})"},
        {"internal with a label", Request(single, R"({"internal":true,"label":"x"})"),
         R"({"success":false,"error":{"code":-8,"message":"Internal addresses should not have a label"}})"},
        {"multipath with internal", Request("wpkh(" + BackupXprv() + "/<0;1>/*)", R"({"range":2,"internal":false})"),
         R"({"success":false,"error":{"code":-5,"message":"Cannot have multipath descriptor while also specifying 'internal'"}})"},
        {"multipath with a label", Request("wpkh(" + BackupXprv() + "/<0;1>/*)", R"({"range":2,"label":"x"})"),
         R"({"success":false,"error":{"code":-8,"message":"Multipath descriptors should not have a label"}})"},
        {"active combo", Request("combo(" + BackupXprv() + "/0/*)", R"({"range":2,"active":true})"),
         R"({"success":false,"error":{"code":-4,"message":"Combo descriptors cannot be set to active"}})"},
        {"active without an output type", Request("pk(" + BackupXprv() + "/0/*)", R"({"range":2,"active":true})"),
         R"({"success":true,"warnings":["Unknown output type, cannot set descriptor to active."]})", 0, 3, 0},
        {"public keys only", Request("wpkh(" + BackupXpub() + "/0/*)", R"({"range":2})"),
         R"({"success":false,"error":{"code":-4,"message":"Cannot import descriptor without private keys to a wallet with private keys enabled"}})"},
        {"some keys missing", Request("wsh(multi(1," + BackupXprv() + "/0/*," + BackupXpub(2) + "/0/*))", R"({"range":2})"),
         R"({"success":true,"warnings":["Not all private keys provided. Some wallet functionality may return unexpected errors"]})",
         0, 3, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new wallet for each row keeps the rows apart; a blank one has no key managers, so
        // whatever is found afterwards came from the request.
        const std::shared_ptr<CWallet> w = Create("t" + std::to_string(n++), false, /*blank=*/true);
        ASSERT_TRUE(w);
        // The whole object is compared as text, which covers the order of its members and a
        // warning that should not be there.
        EXPECT_EQ(Import(*w, c.request).Serialize(), c.expected) << c.name;
        // A refused request must leave no trace, not even a manager without a range.
        if (c.range_start < 0) {
            LOCK(w->m_wallet_mutex);
            EXPECT_TRUE(w->AllKeyManagers().empty()) << c.name;
            continue;
        }
        LOCK(w->m_wallet_mutex);
        // An ASSERT, because the next line takes the first element and needs one to be there.
        ASSERT_EQ(w->AllKeyManagers().size(), 1u) << c.name;
        auto* spkm = dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(*w->AllKeyManagers().begin());
        ASSERT_TRUE(spkm);
        // The wallet mutex is taken first and the manager's lock second; keep this order wherever
        // both are needed.
        LOCK(spkm->m_lock);
        const wallet::WalletDescriptor wd = spkm->CopyWalletDescriptor();
        EXPECT_EQ(wd.range_start, c.range_start) << c.name;
        EXPECT_EQ(wd.range_end, c.range_end) << c.name;
        // The expected value is the range's start, unless the request names an index that applies.
        EXPECT_EQ(wd.next_index, c.next_index) << c.name;
        // The 1 is the default timestamp of the Import helper; it must arrive in the stored
        // descriptor.
        EXPECT_EQ(wd.creation_time, 1) << c.name;
    }
}

TEST_F(WalletRpcBackup, AnImportedRangeDerivesOnlyItsOwnPositions)
{
    const std::string wpkh = "wpkh(" + BackupXprv() + "/0/*)";
    // `end` is the stored, exclusive end, and `scripts` is end less start, as a wpkh descriptor
    // gives one script for each position: 6 - 2 = 4 and 2147483647 - 2147483000 = 647. The second
    // range stops one short of the highest index, so that its exclusive end still fits into 32
    // bits.
    const struct {
        std::string range;
        int32_t start, end;
        size_t scripts;
    } cases[] = {
        {"[2,5]", 2, 6, 4},
        // At the top of the index space: nothing below the range is derived (a top-up that
        // walked up from index 0 would take two thousand million positions).
        {"[2147483000,2147483646]", 2147483000, 2147483647, 647},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The checks below do not name the range themselves, so the trace tells which of the two
        // failed.
        SCOPED_TRACE(c.range);
        const std::shared_ptr<CWallet> w = Create("r" + std::to_string(n++), false, /*blank=*/true);
        ASSERT_TRUE(w);
        ASSERT_EQ(Import(*w, Request(wpkh, R"({"range":)" + c.range + "}")).Serialize(), R"({"success":true})");
        LOCK(w->m_wallet_mutex);
        ASSERT_EQ(w->AllKeyManagers().size(), 1u);
        auto* spkm = dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(*w->AllKeyManagers().begin());
        ASSERT_TRUE(spkm);
        // Counts what was really derived. The range fields alone would look right even if
        // positions below the start had been added.
        EXPECT_EQ(spkm->ScriptPubKeySet().size(), c.scripts);
        LOCK(spkm->m_lock);
        const wallet::WalletDescriptor wd = spkm->CopyWalletDescriptor();
        EXPECT_EQ(wd.range_start, c.start);
        EXPECT_EQ(wd.range_end, c.end);
        // The next index is the start of the range. The pool of 3 fits in from there, so the end
        // does not move either.
        EXPECT_EQ(wd.next_index, c.start);
    }
}

TEST_F(WalletRpcBackup, DescriptorRequestAgainstWhatTheWalletHolds)
{
    const std::shared_ptr<CWallet> w = Create("w", false, /*blank=*/true);
    const std::string desc = "wpkh(" + BackupXprv() + "/0/*)";
    // Positions 0 to 9 are the state that the following requests are measured against.
    ASSERT_EQ(Import(*w, Request(desc, R"({"range":9,"active":true})")).Serialize(), R"({"success":true})");
    {
        LOCK(w->m_wallet_mutex);
        // The second argument picks the side: false for receiving, true for change. Without
        // "internal" the descriptor serves the receiving side.
        ASSERT_TRUE(w->ActiveKeyManager(OutputType::BECH32, false));
    }
    // [0,4] would drop positions 5 to 9, whose scripts may already have been given out, so a
    // smaller range is refused.
    EXPECT_EQ(Import(*w, Request(desc, R"({"range":4})")).Serialize(),
              R"({"success":false,"error":{"code":-8,"message":"new range must include current range = [0,9]"}})");
    // The same range again without "active" leaves the active set.
    EXPECT_EQ(Import(*w, Request(desc, R"({"range":9})")).Serialize(), R"({"success":true})");
    {
        LOCK(w->m_wallet_mutex);
        // Importing again is thus not a repeat without effect: leaving out "active" switches the
        // descriptor off as the source of new addresses.
        EXPECT_FALSE(w->ActiveKeyManager(OutputType::BECH32, false));
    }

    // Two alternatives: the second is the change side.
    ASSERT_EQ(Import(*w, Request("wpkh(" + BackupXprv(3) + "/<0;1>/*)", R"({"range":2,"active":true})")).Serialize(),
              R"({"success":true})");
    {
        LOCK(w->m_wallet_mutex);
        EXPECT_TRUE(w->ActiveKeyManager(OutputType::BECH32, false));
        EXPECT_TRUE(w->ActiveKeyManager(OutputType::BECH32, true));
    }

    // A request's wrong JSON kinds end the call, not the request.
    for (const std::string& bad : {std::string{R"({"desc":5})"}, Request(desc, R"({"active":"yes"})"),
                                   Request(desc, R"({"range":9,"next_index":1.5})")}) {
        LOCK(w->m_wallet_mutex);
        // A rule that is broken gives a result object with an error; a wrong JSON type throws, so
        // the caller gets one error for the whole call.
        EXPECT_THROW(wallet::ProcessDescriptorImport(*w, Json(bad), 1, {}), std::runtime_error) << bad;
    }

    // Keys of any kind into a wallet without private keys.
    const std::shared_ptr<CWallet> watch = Create("watch", /*disable_private_keys=*/true, /*blank=*/true);
    // The descriptor holds a private key itself.
    EXPECT_EQ(Import(*watch, Request(desc, R"({"range":2})")).Serialize(),
              R"({"success":false,"error":{"code":-4,"message":"Cannot import private keys to a wallet with private keys disabled"}})");
    // Here the descriptor is public and the private key comes beside it, as from a seed. That is
    // refused in the same way, so a seed cannot bring keys into a wallet made without them.
    EXPECT_EQ(Import(*watch, Request("wpkh(" + BackupXpub() + "/0/*)", R"({"range":2})"), 1, {MasterOf(1)}).Serialize(),
              R"({"success":false,"error":{"code":-4,"message":"Cannot import private keys to a wallet with private keys disabled"}})");
    // The control for the two refusals: the same public descriptor is accepted when no key comes
    // with it.
    EXPECT_EQ(Import(*watch, Request("wpkh(" + BackupXpub() + "/0/*)", R"({"range":2})")).Serialize(), R"({"success":true})");
    // Hardened steps cannot be followed from a public key.
    EXPECT_EQ(Import(*watch, Request("wpkh(" + BackupXpub() + "/0h/*)", R"({"range":2})")).Serialize(),
              R"({"success":false,"error":{"code":-4,"message":"Cannot expand descriptor. Probably because of hardened derivations without private keys provided"}})");

    // importaddress's form: a plain error with the request's own code and text; a label only
    // when one is given.
    {
        LOCK(w->m_wallet_mutex);
        try {
            // Throws where the request form would return an error object. The catch below expects
            // a JSON value, the form in which RPC errors are thrown.
            wallet::ImportDescriptorText(*w, "wpkh(" + BackupXpub(4) + "/0/*)", "");
            // Reached when no exception came; without it the test would pass in silence.
            ADD_FAILURE() << "no error";
        } catch (const UniValue& error) {
            EXPECT_EQ(test::ErrorOutcome(error),
                      "-4 Cannot import descriptor without private keys to a wallet with private keys enabled");
        }
    }
    {
        const CTxDestination dest = WitnessV0KeyHash{CKeyID{KeyHashOf(1)}};
        LOCK(watch->m_wallet_mutex);
        // The empty text means that no label was given. The address gets a book entry all the
        // same, with an empty label.
        wallet::ImportDescriptorText(*watch, "addr(" + DestinationToAddress(dest) + ")", "");
        ASSERT_TRUE(watch->LookupAddressBookEntry(dest));
        EXPECT_EQ(watch->LookupAddressBookEntry(dest)->GetLabel(), "");
        // The same script as in the addr() form, written as hex, so it falls on the same address
        // book entry and changes its label.
        wallet::ImportDescriptorText(*watch, "raw(" + HexStr(ScriptForDestination(dest)) + ")", "paid");
        ASSERT_TRUE(watch->LookupAddressBookEntry(dest));
        EXPECT_EQ(watch->LookupAddressBookEntry(dest)->GetLabel(), "paid");
    }
}

TEST_F(WalletRpcBackup, Codex32SeedsBecomeMasterKeys)
{
    // Each seed as its S share, and as k or more shares of its split (given and derived ones,
    // all on one polynomial). The vectors' extended keys use BIP 32's HMAC key, not this
    // network's, so the key is checked against the network's master key of the vector's seed.
    const UniValue vectors = ReadTestDataJson("bip93/vectors.json");
    // Each vector may give a seed in up to two ways, as the secret share alone and as a set of
    // shares; every form present must lead to the same master key.
    for (const UniValue& v : vectors["valid"].Values()) {
        const std::vector<unsigned char> seed_bytes = ParseHex(v["master_seed_hex"].GetValStr());
        CExtKey expected;
        expected.SetMasterSeed(std::as_bytes(std::span{seed_bytes}));
        // Each element is a full parameter: an array of seeds, where a seed is an array of share
        // texts.
        std::vector<std::string> seeds;
        for (const char* key : {"secret_string", "recovered_secret_string"}) {
            // A vector has one of these members or the other, so a missing one is skipped.
            if (v[key].IsStr()) seeds.push_back("[[\"" + v[key].GetValStr() + "\"]]");
        }
        std::string shares;
        for (const char* set : {"input_shares", "derived_shares"}) {
            // A vector without the set gives an empty list here, so the loop simply does not run.
            for (const std::string& index : v[set].IsObject() ? v[set].Keys() : std::vector<std::string>{}) {
                shares += (shares.empty() ? "\"" : ",\"") + v[set][index].GetValStr() + "\"";
            }
        }
        // Given and derived shares go in together as one seed. That can be more than the threshold
        // needs, and the extra shares must do no harm.
        if (!shares.empty()) seeds.push_back("[[" + shares + "]]");
        // Without this a vector whose members had other names would be passed over unnoticed.
        ASSERT_FALSE(seeds.empty());
        for (const std::string& seed : seeds) {
            wallet::MasterKeys keys;
            // The keys leave through the captured variable, and the lambda's own result is null. A
            // refusal therefore fails with its message as text and not as a stray exception.
            ASSERT_EQ(test::Outcome([&] {
                          keys = wallet::MasterKeysFromSeeds(Json(seed));
                          return UniValue{};
                      }),
                      "null")
                << seed;
            // Many shares of one seed still make a single key.
            ASSERT_EQ(keys.size(), 1u);
            EXPECT_TRUE(keys[0] == expected) << "vector " << v["vector"].Serialize() << " " << seed;
        }
    }

    // Vector 2's shares: two with one index, one share that is not the secret.
    const std::string a = "MS12NAMEA320ZYXWVUTSRQPNMLKJHGFEDCAXRPP870HKKQRM";
    const std::string c = "MS12NAMECACDEFGHJKLMNPQRSTUVWXYZ023FTR2GDZMPY6PN";
    // The text with the bad checksum differs from a valid one in its last character. In the last
    // row the first seed is complete and the second is not, and the call fails as a whole: no
    // partial list of keys comes back.
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"[[5]]", "-5 codex32 shares must be strings"},
        {"[[\"ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlx\"]]", "-5 Invalid codex32 share: bad checksum"},
        {"[[\"" + a + "\"]]", "-5 Invalid codex32: single share must be the S share"},
        {"[[]]", "-5 Failed to derive codex32 seed: tried to derive a share but did not have enough input shares"},
        {"[[\"" + a + "\",\"" + a + "\"]]",
         "-5 Failed to derive codex32 seed: tried to derive a share but two input shares had the same index"},
        {"[[\"" + a + "\",\"" + c + "\"], [7]]", "-5 codex32 shares must be strings"},
    };
    for (const auto& [seeds, expected] : refusals) {
        // The lambda captures a structured binding under its own name. It returns the number of
        // keys, so a seed accepted by mistake shows up as a number in the failure.
        EXPECT_EQ(test::Outcome([&seeds = seeds] { return UniValue{wallet::MasterKeysFromSeeds(Json(seeds)).size()}; }), expected)
            << seeds;
    }
    // Here a share stands where an array of shares belongs. This is a plain exception and not an
    // RPC error with a code, so only its beginning is checked.
    EXPECT_EQ(test::Outcome([&] { return UniValue{wallet::MasterKeysFromSeeds(Json("[\"" + a + "\"]")).size()}; })
                  .rfind("exception: ", 0),
              0u)
        << "an element that is not an array is a JSON kind error";
}

TEST_F(WalletRpcBackup, ImportDescriptorsWithASeedAndItsPublicKeys)
{
    // Blank, so that the imported descriptor is the only one in the listing.
    Create("w", false, /*blank=*/true);
    // Vector 1's seed, written as its master public key: the seed gives the private keys.
    const std::string secret = "ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw";
    CExtKey master;
    const codex32::SecureData seed = codex32::Result{secret}.GetPayload();
    // The expected master key is worked out here from the share's payload, apart from the command
    // under test.
    master.SetMasterSeed(std::as_bytes(std::span{seed}));
    const std::string xpub = EncodeExtendedPubKey(master.ToExtPubKey());
    // The descriptor names the public key alone. Without the seed this wallet would refuse it, as
    // the request table shows for public keys.
    const std::string request = "[" + Request("wpkh(" + xpub + "/0/*)", R"({"range":2,"timestamp":"now","active":true})") + "]";
    // The second parameter is a list of seeds, each a list of shares; one S share is a complete
    // seed.
    EXPECT_EQ(Outcome("importdescriptors", "[" + request + ", [[\"" + secret + "\"]]]", "w"), R"([{"success":true}])");
    const UniValue listing = Call("listdescriptors", "[true]", "w");
    ASSERT_EQ(listing["descriptors"].size(), 1u);
    // The private listing shows the extended private key, which proves that the key from the seed
    // was stored and not merely used for the check.
    EXPECT_NE(listing["descriptors"][0]["desc"].GetValStr().find(EncodeExtendedKey(master)), std::string::npos)
        << listing.Serialize();

    // The seed errors come before the wallet is looked at more closely.
    Create("locked", false, /*blank=*/true, "pass");
    // The wallet is locked and the seed is wrong; the answer about the seed shows that the shares
    // are read before the lock is checked.
    EXPECT_EQ(Outcome("importdescriptors", "[" + request + ", [[5]]]", "locked"), "-5 codex32 shares must be strings");
    EXPECT_EQ(Outcome("importdescriptors", "[" + request + "]", "locked"),
              "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");
    // A bare address brings no key that would need encryption, yet the locked wallet is refused
    // just the same.
    const std::string watch_only = "[" + Request("addr(" + DestinationToAddress(WitnessV0KeyHash{CKeyID{}}) + ")",
                                                 R"({"timestamp":"now"})") + "]";
    EXPECT_EQ(Outcome("importdescriptors", "[" + watch_only + "]", "locked"),
              "-13 Error: Please enter the wallet passphrase with walletpassphrase first.")
        << "even for watch-only requests";
}

TEST_F(WalletRpcBackup, EveryTimestampIsReadBeforeAnythingIsImported)
{
    const std::shared_ptr<CWallet> w = Create("w", false, /*blank=*/true);
    // A request that is fine by itself and comes first in each list, so it would be imported if
    // the command worked through the list one by one.
    const std::string first = Request("wpkh(" + BackupXprv() + "/0/*)", R"({"range":2,"timestamp":0})");
    // The timestamp can be missing, a string other than "now", or null. The last entry is not an
    // object at all and is answered like a missing field.
    const std::vector<std::pair<std::string, std::string>> bad_second{
        {Request("wpkh(" + BackupXprv(2) + "/0/*)", R"({"range":2})"), "-3 Missing required timestamp field for key"},
        {Request("wpkh(" + BackupXprv(2) + "/0/*)", R"({"range":2,"timestamp":"then"})"),
         "-3 Expected number or \"now\" timestamp value for key. got type string"},
        {Request("wpkh(" + BackupXprv(2) + "/0/*)", R"({"range":2,"timestamp":null})"),
         "-3 Expected number or \"now\" timestamp value for key. got type null"},
        {"5", "-3 Missing required timestamp field for key"},
    };
    for (const auto& [second, expected] : bad_second) {
        EXPECT_EQ(Outcome("importdescriptors", "[[" + first + "," + second + "]]", "w"), expected) << second;
        LOCK(w->m_wallet_mutex);
        // One wallet serves all rows, so it has to be empty again after each.
        EXPECT_TRUE(w->AllKeyManagers().empty()) << "the first request was imported: " << second;
    }
    // An empty list of requests is no error and gives an empty reply.
    EXPECT_EQ(Outcome("importdescriptors", "[[]]", "w"), "[]");
    // The first request alone succeeds, so the refusals above were due to the second one.
    EXPECT_EQ(Outcome("importdescriptors", "[[" + first + "]]", "w"), R"([{"success":true}])");
}

TEST_F(WalletRpcBackup, RescanThatCouldNotReadABlockTurnsEarlierRequestsIntoFailures)
{
    const std::shared_ptr<CWallet> w = Create("w", false, /*blank=*/true);
    // The scripted chain fails to read the block at height 10, so a scan that starts below it
    // cannot be complete.
    m_chain.unreadable.insert(10);
    const int64_t failed_block_time = test::ScriptedChain::GENESIS_TIME + 10 * test::ScriptedChain::SPACING;
    // A request is affected when the failed block lies after its timestamp or within 7200 seconds
    // before it. One second more than that gives the first timestamp that is not affected, and the
    // requests below use the values on both sides of it.
    const int64_t scanned = failed_block_time + 7201;
    const std::string requests =
        "[" + Request("wpkh(" + BackupXprv(1) + "/0/*)", R"({"range":2,"timestamp":0})") + "," +
        Request("wpkh(" + BackupXprv(2) + "/0/*)", R"({"range":2,"timestamp":)" + std::to_string(scanned - 1) + "}") + "," +
        Request("wpkh(" + BackupXprv(3) + "/0/*)", R"({"range":2,"timestamp":)" + std::to_string(scanned) + "}") + "," +
        R"({"timestamp":0})" + "]";
    const UniValue reply = Call("importdescriptors", "[" + requests + "]", "w");
    // One reply for each request, in the order of the requests, whatever happened to each.
    ASSERT_EQ(reply.size(), 4u) << reply.Serialize();
    const std::string cause = " This error could potentially caused by data corruption. If the issue persists you may "
                              "want to reindex (see -reindex option).";
    // Builds the whole expected object, with the timestamp as the request gave it.
    const auto failure = [&](int64_t t) {
        return R"({"success":false,"error":{"code":-1,"message":"Rescan failed for descriptor with timestamp )" +
               std::to_string(t) + ". There was an error reading a block from time " + std::to_string(failed_block_time) +
               ", which is after or within 7200 seconds of key creation, and could contain transactions pertaining to "
               "the desc. As a result, transactions and coins using this desc may not appear in the wallet." +
               cause + "\"}}";
    };
    EXPECT_EQ(reply[0].Serialize(), failure(0)) << "the raw timestamp, not the one raised to 1";
    EXPECT_EQ(reply[1].Serialize(), failure(scanned - 1));
    // Its timestamp is exactly the limit, so the failed read does not concern it and the success
    // stands.
    EXPECT_EQ(reply[2].Serialize(), R"({"success":true})");
    // This request had failed before the scan began, and it keeps its own error.
    EXPECT_EQ(reply[3].Serialize(), R"({"success":false,"error":{"code":-8,"message":"Descriptor not found."}})");
    {
        LOCK(w->m_wallet_mutex);
        // A failed scan undoes no import: three descriptors are in the wallet although two replies
        // say failure.
        EXPECT_EQ(w->AllKeyManagers().size(), 3u) << "the descriptors stay imported";
    }

    // The cause named follows the node's state.
    const UniValue one = Json("[" + Request("raw(51)", R"({"timestamp":5})") + "]");
    const UniValue ok = Json(R"([{"success":true}])");
    // Time 5 lies before the scanned time 10, so the success is turned into a failure. Both flags
    // are set, and the text about pruning is the one that comes.
    const std::string pruned = wallet::RebuildReplyAfterFailedScan(one, ok, 10, 0, true, true)[0]["error"]["message"].GetValStr();
    EXPECT_NE(pruned.find("could be caused by pruning or data corruption (see halmiretd log for details)"), std::string::npos);
    // With the first flag off, the second one decides the text.
    const std::string snapshot = wallet::RebuildReplyAfterFailedScan(one, ok, 10, 0, false, true)[0]["error"]["message"].GetValStr();
    EXPECT_NE(snapshot.find("in-progress assumeutxo background sync"), std::string::npos);
    // Equal times count as covered: 5 is not below 5, so the reply comes back unchanged.
    EXPECT_EQ(wallet::RebuildReplyAfterFailedScan(one, ok, 5, 0, false, false).Serialize(), ok.Serialize())
        << "a request at the scanned time keeps its success";
}

TEST_F(WalletRpcBackup, ListDescriptorsForms)
{
    const std::shared_ptr<CWallet> w = Create("w");
    const UniValue listing = Call("listdescriptors", "[]", "w");
    EXPECT_EQ(listing["wallet_name"].GetValStr(), "w");
    const std::vector<std::string> texts = DescriptorTexts(listing);
    // Three descriptors for receiving and three for change, as the count of internal ones below
    // confirms.
    ASSERT_EQ(texts.size(), 6u);
    // The order is that of the texts and not that of creation, which is what lets other tests
    // compare two wallets directly.
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    int change = 0;
    for (const UniValue& d : listing["descriptors"].Values()) {
        // The names are compared in order, so a new or moved member shows up here.
        EXPECT_EQ(d.Keys(), (std::vector<std::string>{"desc", "timestamp", "active", "internal", "range", "next", "next_index"}));
        // The wallet stores the end as 3, exclusive; the listing gives the last position included.
        EXPECT_EQ(d["range"].Serialize(), "[0,2]") << "inclusive end of a key pool of 3";
        // Two names for one value; both must be kept in step.
        EXPECT_EQ(d["next"].Serialize(), d["next_index"].Serialize());
        change += d["internal"].IsTrue();
    }
    EXPECT_EQ(change, 3);
    // Null for the parameter is the same as leaving it out: the public form.
    EXPECT_EQ(Call("listdescriptors", "[null]", "w").Serialize(), listing.Serialize());

    // An imported, inactive, unranged descriptor carries none of the ranged members; its private
    // form cannot be written, and so the private listing fails as a whole.
    const UniValue imported = Call("importdescriptors",
                                   "[[" + Request("addr(" + DestinationToAddress(WitnessV0KeyHash{CKeyID{}}) + ")",
                                                  R"({"timestamp":"now"})") + "]]", "w");
    EXPECT_EQ(imported.Serialize(), R"([{"success":false,"error":{"code":-4,"message":"Cannot import descriptor without private keys to a wallet with private keys enabled"}}])");
    // Without private keys and blank, so the address descriptor below is accepted and is the only
    // one listed.
    const std::shared_ptr<CWallet> watch = Create("watch", /*disable_private_keys=*/true, /*blank=*/true);
    ASSERT_EQ(Call("importdescriptors",
                   "[[" + Request("addr(" + DestinationToAddress(WitnessV0KeyHash{CKeyID{}}) + ")", R"({"timestamp":"now"})") + "]]",
                   "watch")
                  .Serialize(),
              R"([{"success":true}])");
    const UniValue watch_listing = Call("listdescriptors", "[]", "watch");
    ASSERT_EQ(watch_listing["descriptors"].size(), 1u);
    // The members for range and next index are left out and not written as null, and so is
    // "internal", because the descriptor is not active.
    EXPECT_EQ(watch_listing["descriptors"][0].Keys(), (std::vector<std::string>{"desc", "timestamp", "active"}));
    // One descriptor without a private form spoils the whole private listing; it is not skipped.
    EXPECT_EQ(Outcome("listdescriptors", "[true]", "watch"), "-4 Can't get descriptor string.");

    Create("locked", false, false, "pass");
    // The public listing needs no passphrase, as public keys are not encrypted.
    EXPECT_EQ(Call("listdescriptors", "[]", "locked")["descriptors"].size(), 6u);
    EXPECT_EQ(Outcome("listdescriptors", "[true]", "locked"),
              "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");
}

TEST_F(WalletRpcBackup, BackupThenRestoreUnderANewName)
{
    const std::shared_ptr<CWallet> w = Create("w");
    const std::string backup = fs::PathToString(m_dir / "backup.dat");
    // The file that the loaded wallet itself is using.
    const std::string own = fs::PathToString(m_wallets / "w" / "wallet.dat");

    // The user is limited to the very wallet that the request is about and is still refused: these
    // commands touch files of the node and not just one wallet.
    EXPECT_EQ(Outcome("backupwallet", "[\"" + backup + "\"]", "w", "w"),
              "-32601 Method not available for wallet-restricted RPC users");
    EXPECT_EQ(Outcome("restorewallet", "[\"r\", \"" + backup + "\"]", "", "w"),
              "-32601 Method not available for wallet-restricted RPC users");

    const std::string exists = "' already exists; a backup never replaces a file, so move it out of the way first";
    // Writing a backup onto the wallet's own file is the worst case of replacing, and it is
    // stopped by the general rule that nothing existing is replaced.
    EXPECT_EQ(Outcome("backupwallet", "[\"" + own + "\"]", "w"), "-4 Error: Wallet backup failed! '" + own + exists);
    // A directory as the destination stands for the file "wallet.dat" in it, which here is again
    // the wallet's own.
    EXPECT_EQ(Outcome("backupwallet", "[\"" + fs::PathToString(m_wallets / "w") + "\"]", "w"),
              "-4 Error: Wallet backup failed! '" + own + exists)
        << "the wallet's directory names its own file";
    const std::string missing = fs::PathToString(m_dir / "missing" / "b.dat");
    // Missing directories are not created, and the error carries the system's own reason.
    EXPECT_EQ(Outcome("backupwallet", "[\"" + missing + "\"]", "w"),
              "-4 Error: Wallet backup failed! Unable to create a file beside '" + missing +
                  "': No such file or directory (2)");
    // After four refused backups the wallet must still be loaded and able to answer.
    EXPECT_EQ(Outcome("getwalletinfo", "[]", "w").rfind("{\"walletname\":\"w\"", 0), 0u) << "the wallet still works";

    EXPECT_EQ(Outcome("backupwallet", "[\"" + backup + "\"]", "w"), "null");
    EXPECT_EQ(Outcome("restorewallet", "[\"r\", \"" + backup + "\"]"), R"({"name":"r"})");
    // The private listings are compared, so the copy holds the keys and not just the public
    // descriptors.
    EXPECT_EQ(DescriptorTexts(Call("listdescriptors", "[true]", "r")), DescriptorTexts(Call("listdescriptors", "[true]", "w")));

    // The name is taken by the restore above, and a restore does not write over an existing
    // database.
    EXPECT_EQ(Outcome("restorewallet", "[\"r\", \"" + backup + "\"]").rfind("-36 Failed to restore wallet. Database file exists", 0), 0u);
    EXPECT_EQ(Outcome("restorewallet", "[\"r2\", \"" + fs::PathToString(m_dir / "nothing.dat") + "\"]"),
              "-8 Backup file does not exist");
    EXPECT_EQ(Outcome("restorewallet", "[\"r3\", \"" + backup + "\\u0000x\"]"), "-8 Backup file does not exist")
        << "a path cut short at a NUL names another file";
    // The same for the new wallet's name, which must not be shortened to "r4" either.
    EXPECT_EQ(Outcome("restorewallet", "[\"r4\\u0000x\", \"" + backup + "\"]").rfind("-4 Failed to restore database path", 0), 0u);
    EXPECT_FALSE(fs::exists(m_wallets / "r4"));
}

// SQLite's locks on a file belong to the process: closing any other descriptor of the file in
// it drops them all. Whatever the node is asked about the loaded wallet's file, under any name,
// another process (a second node on the same wallet directory) still cannot lock it.
TEST_F(WalletRpcBackup, ALoadedWalletKeepsItsLockWhateverTheNodeIsAskedAboutItsFile)
{
    // The wallet stays loaded, and so holds its lock, until the unloadwallet call at the end.
    ASSERT_TRUE(Create("s"));
    const fs::path dir = m_wallets / "s";
    const fs::path file = dir / "wallet.dat";
    // Another path to the same directory, for commands that might compare names and not files.
    const fs::path alias = m_dir / "alias";
    fs::create_directory_symlink(dir, alias);
    // The starting point: the lock is there before any command is run.
    ASSERT_FALSE(test::AnotherProcessCouldLock(file));

    // Full paths are used as wallet names here, so the commands go to this file whatever the
    // wallet directory is.
    const std::string shown = fs::PathToString(dir);
    struct Case {
        std::string method, params, wallet;
        std::string outcome; //!< the beginning of the answer
    };
    const std::string loaded = "-35 Wallet file verification failed. Failed to load database path '";
    // Each row makes the node look at the file in a different way, from listing the directory to
    // copying the live file. Most are refused, but a refusal too can open and close the file, and
    // that would be enough to lose the lock.
    for (const Case& c : {
             Case{"listwalletdir", "[]", "", R"({"wallets":[{"name":"s"}]})"},
             Case{"loadwallet", "[\"" + shown + "\"]", "", loaded + shown + "'. Data file '"},
             Case{"loadwallet", "[\"" + fs::PathToString(alias) + "\"]", "", loaded + fs::PathToString(alias)},
             Case{"createwallet", "[\"s\"]", "", "-4 Wallet file verification failed. Failed to create database path"},
             Case{"restorewallet", "[\"r\", \"" + fs::PathToString(file) + "\"]", "", R"({"name":"r"})"},
             Case{"migratewallet", "[\"" + shown + "\"]", "", "-4 Error: This wallet is already a descriptor wallet"},
         }) {
        SCOPED_TRACE(c.method + " " + c.params);
        const std::string outcome = Outcome(c.method, c.params, c.wallet);
        // Cutting the answer to the expected length tests its beginning and still prints both
        // texts when they differ.
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
        // Tested after each command, so that the trace names the one that gave the lock away.
        EXPECT_FALSE(test::AnotherProcessCouldLock(file));
    }
    // The restore from the live file is a whole copy that holds the same keys.
    EXPECT_EQ(DescriptorTexts(Call("listdescriptors", "[true]", "r")),
              DescriptorTexts(Call("listdescriptors", "[true]", "s")));

    // Unloading is what should release the lock, so the check after it must have the opposite
    // result.
    EXPECT_EQ(Outcome("unloadwallet", "[\"s\"]"), "{}");
    EXPECT_TRUE(test::AnotherProcessCouldLock(file)) << "the check sees a lock that is there, not always one";
}

// A restore or a creation that runs out of room says so and leaves nothing that blocks the
// name: a restored file is only ever put in place whole.
TEST_F(WalletRpcBackup, ARestoreOrCreationOnAFullDiskSaysSoAndLeavesNothing)
{
    ASSERT_TRUE(Create("w"));
    const fs::path backup = m_dir / "backup.dat";
    ASSERT_EQ(Outcome("backupwallet", "[\"" + fs::PathToString(backup) + "\"]", "w"), "null");
    // Sizes are in KiB from here on; the division drops a remainder.
    const size_t backup_kib = fs::file_size(backup) / 1024;
    // Half of the backup has to be a sensible size for a file system.
    ASSERT_GE(backup_kib, 16u);

    // Half the size of the backup, so the copy starts well and runs out of room on the way. That
    // is the case in which a partial file could stay behind.
    test::SmallFileSystem tiny{m_dir / "tiny", backup_kib / 2};
    // Mounting needs a privilege that many test machines do not give, so the test is skipped there
    // and does not fail.
    if (!tiny.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
    // A full path as the name puts the restored wallet onto the small file system.
    const std::string restored = fs::PathToString(m_dir / "tiny" / "r");
    const std::string restore = "[\"" + restored + "\", \"" + fs::PathToString(backup) + "\"]";
    EXPECT_EQ(Outcome("restorewallet", restore), "-4 Failed to restore wallet. Unable to copy '" +
                                                     fs::PathToString(backup) + "' to '" + restored +
                                                     "/wallet.dat': No space left on device");
    EXPECT_EQ(tiny.Entries(), std::vector<std::string>{}) << "neither a part of the copy nor its directory is left";

    // Room for the copy and for what SQLite writes when it loads the wallet. The same request is
    // then repeated unchanged.
    ASSERT_TRUE(tiny.Resize(backup_kib * 4));
    EXPECT_EQ(Outcome("restorewallet", restore), "{\"name\":\"" + restored + "\"}") << "the name is free";
    EXPECT_EQ(DescriptorTexts(Call("listdescriptors", "[]", restored)),
              DescriptorTexts(Call("listdescriptors", "[]", "w")));
    // The wallet is unloaded before the disk is filled, while its directory stays, which is why
    // "r" is among the entries further down.
    EXPECT_EQ(Outcome("unloadwallet", "[\"" + restored + "\"]"), "{}");

    // Takes up the remaining room, so that the next writes fail at once.
    tiny.Fill();
    const std::string backup_there = fs::PathToString(m_dir / "tiny" / "b.dat");
    // A backup is written through SQLite, so the reason given is its text and not the system's
    // message seen with restorewallet.
    EXPECT_EQ(Outcome("backupwallet", "[\"" + backup_there + "\"]", "w"),
              "-4 Error: Wallet backup failed! Unable to write '" + backup_there + "': database or disk is full");
    EXPECT_EQ(tiny.Entries(), (std::vector<std::string>{"filler", "r"})) << "no part of the backup is left";
    // Capturing has to begin before the creation that writes the warning.
    test::LogCapture log;
    const std::string created = fs::PathToString(m_dir / "tiny" / "c");
    const std::string refused = Outcome("createwallet", "[\"" + created + "\"]");
    EXPECT_NE(refused.find("Unable to write the database file " + created + "/wallet.dat: database or disk is full"),
              std::string::npos)
        << refused;
    // The log adds SQLite's result code; 13 is SQLITE_FULL.
    EXPECT_NE(log.Text().find("[warning] SQLiteDatabase: Opening the wallet file " + created +
                              "/wallet.dat failed: SQLite result 13 (database or disk is full)"),
              std::string::npos)
        << log.Text();
}

// A restore whose load fails removes what it copied; where the disk keeps the copy (turned
// read-only, say), the restored wallet is whole there, and the answer says so instead of telling
// the user to restore again.
TEST_F(WalletRpcBackup, ARestoreWhoseLoadFailsRemovesTheCopyOrSaysItIsThere)
{
    ASSERT_TRUE(Create("w"));
    const fs::path backup = m_dir / "backup.dat";
    ASSERT_EQ(Outcome("backupwallet", "[\"" + fs::PathToString(backup) + "\"]", "w"), "null");
    // Taken with private keys, to be compared with the copy that stays on the disk.
    const std::vector<std::string> listed = DescriptorTexts(Call("listdescriptors", "[true]", "w"));
    // Both rounds make the load fail in the same way; they differ in whether the clean-up can
    // remove the copied file.
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "a disk that keeps the copy" : "a disk that lets it go");
        const std::string name = read_only ? "kept" : "gone";
        const fs::path copy = m_wallets / name / "wallet.dat";
        // The hook stands in for the disk: an error code makes the removal of that one path fail,
        // while an empty code lets the removal go ahead.
        wallet::SetCleanUpRemovalHookForTesting([&](const fs::path& path) {
            return read_only && path == copy ? std::make_error_code(std::errc::read_only_file_system)
                                             : std::error_code{};
        });
        // Its load fails: the name is taken by a load in progress.
        WITH_LOCK(wallet::g_loading_mutex, wallet::g_loading_names.insert(name));
        // The name was entered above as being loaded, so the copy is made and the load after it is
        // refused.
        const std::string refused =
            Outcome("restorewallet", "[\"" + name + "\", \"" + fs::PathToString(backup) + "\"]");
        // The name must be free again before the loadwallet call below, which would otherwise meet
        // the same refusal.
        WITH_LOCK(wallet::g_loading_mutex, wallet::g_loading_names.erase(name));
        // The hook refers to variables of this round, so it is taken out before they go out of
        // scope.
        wallet::SetCleanUpRemovalHookForTesting(nullptr);
        // The answer gives the load's error after this sentence, so the user sees that the restore
        // itself worked.
        const std::string done = "The wallet was restored to " + fs::PathToString(copy) + "; only loading it failed: ";
        const std::string left = "\nUnable to remove " + fs::PathToString(copy) + ": " +
                                 std::make_error_code(std::errc::read_only_file_system).message();
        if (read_only) {
            EXPECT_NE(refused.find(done + "Wallet already loading."), std::string::npos) << refused;
            EXPECT_NE(refused.find(left + "\nLoad the wallet instead of restoring it again."), std::string::npos)
                << refused;
            // The advice in the message is followed: the file that stayed loads under its name and
            // holds the same descriptors with their keys.
            EXPECT_EQ(Outcome("loadwallet", "[\"" + name + "\"]"), "{\"name\":\"" + name + "\"}");
            EXPECT_EQ(DescriptorTexts(Call("listdescriptors", "[true]", name)), listed);
        } else {
            // When the copy is gone, the answer must not speak of a restored wallet.
            EXPECT_EQ(refused.find(done), std::string::npos) << refused;
            EXPECT_EQ(refused.find("Unable to remove"), std::string::npos) << refused;
            // The directory is checked and not just the file, since an empty one would be left
            // over from the failed restore.
            EXPECT_FALSE(fs::exists(m_wallets / name));
        }
    }
}

TEST_F(WalletRpcBackup, ABackupNeverReplacesAnything)
{
    const std::shared_ptr<CWallet> w = Create("w");
    // A loaded wallet with a passphrase: replacing its file with the backup of another wallet
    // would lose keys that exist nowhere else.
    const std::shared_ptr<CWallet> enc = Create("enc", false, false, "secret");
    ASSERT_TRUE(w && enc);
    const fs::path enc_file = m_wallets / "enc" / "wallet.dat";
    const fs::path conf = m_dir / "halmiret.conf";
    test::WriteTextFile(conf, "rpcuser=me\n");
    const fs::path dangling = m_dir / "dangling";
    // The link points to a file that does not exist. A test for existence that follows links would
    // find nothing there and write through the link.
    fs::create_symlink(m_dir / "nowhere", dangling);
    // The content before the attempts, to be compared byte for byte afterwards.
    const std::string enc_before = test::ReadTextFile(enc_file);
    const std::string exists = "' already exists; a backup never replaces a file, so move it out of the way first";

    // `refused` differs from the destination where a directory is given, as the error then names
    // the file inside it.
    struct Case {
        const char* name;
        fs::path destination;
        fs::path refused; //!< the file the error names
    };
    for (const Case& c : {Case{"a loaded encrypted wallet's file", enc_file, enc_file},
                          Case{"a loaded wallet's directory", m_wallets / "enc", enc_file},
                          Case{"the configuration file", conf, conf},
                          Case{"a dangling link", dangling, dangling}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Outcome("backupwallet", "[\"" + fs::PathToString(c.destination) + "\"]", "w"),
                  "-4 Error: Wallet backup failed! '" + fs::PathToString(c.refused) + exists);
    }
    EXPECT_EQ(test::ReadTextFile(enc_file), enc_before);
    EXPECT_EQ(test::ReadTextFile(conf), "rpcuser=me\n");
    // Nothing was created at the link's target.
    EXPECT_FALSE(fs::exists(m_dir / "nowhere"));
    // Unlocking goes through the wallet's encrypted key, so success shows more than an unchanged
    // file would.
    EXPECT_EQ(Outcome("walletpassphrase", "[\"secret\", 60]", "enc"), "null") << "the encrypted wallet keeps its keys";

    // A NUL would cut the name short at the file system: nothing is written under either part.
    const std::string cut = fs::PathToString(m_dir / "a");
    // Cut at the NUL the path would be "a", which does not exist and could be written; the check
    // below makes sure that it was not.
    EXPECT_EQ(Outcome("backupwallet", "[\"" + cut + "\\u0000b\"]", "w"),
              "-4 Error: Wallet backup failed! The backup destination contains a NUL byte");
    EXPECT_FALSE(fs::exists(m_dir / "a"));

    // A file that happens to carry the copy's working name is not the copy's to remove.
    const fs::path backup = m_dir / "b.dat";
    // += adds to the file name without a separator, which gives "b.dat.tmp".
    fs::path bystander = backup;
    bystander += ".tmp";
    test::WriteTextFile(bystander, "mine");
    EXPECT_EQ(Outcome("backupwallet", "[\"" + fs::PathToString(backup) + "\"]", "w"), "null");
    // The backup succeeded next to this file and neither took it over nor cleaned it up.
    EXPECT_EQ(test::ReadTextFile(bystander), "mine");
    // Loading the copy shows that the backup is complete despite the taken name.
    EXPECT_EQ(Outcome("restorewallet", "[\"copy\", \"" + fs::PathToString(backup) + "\"]"), R"({"name":"copy"})");
    // No working file is left beside the backup.
    size_t beside = 0;
    for (const auto& entry : fs::directory_iterator(m_dir.path())) {
        // Counts each name that begins with "b.dat": the backup itself and the other file make 2,
        // and a working file left behind would make 3.
        beside += fs::PathToString(entry.path().filename()).starts_with("b.dat");
    }
    EXPECT_EQ(beside, 2u);
}

// A directory's "wallet.dat" inside the wallet directory would be loaded as a wallet of its own
// (the default one, or the one its folder names) with the same keys; elsewhere it is a backup.
TEST_F(WalletRpcBackup, ABackupIntoADirectoryOfTheWalletDirectoryIsRefused)
{
    // The wallet directory already holds one real wallet, which the listing below must show as the
    // only one.
    ASSERT_TRUE(Create("w"));
    fs::create_directories(m_wallets / "empty");
    fs::create_directories(m_dir / "elsewhere");
    // A way into the wallet directory from outside, so a comparison of path texts alone would not
    // notice it.
    fs::create_directory_symlink(m_wallets, m_dir / "wallets_link");
    const std::string refused = "' would be a wallet in the data or wallet directory; back up to a file name or a "
                                "directory elsewhere";
    // The top of the wallet directory, a folder in it, and the top again through the link.
    for (const fs::path& dir : {m_wallets, m_wallets / "empty", m_dir / "wallets_link"}) {
        SCOPED_TRACE(fs::PathToString(dir));
        // The error shows the path as the user gave it, with "wallet.dat" added, also when it
        // leads through the link.
        EXPECT_EQ(Outcome("backupwallet", "[\"" + fs::PathToString(dir) + "\"]", "w"),
                  "-4 Error: Wallet backup failed! '" + fs::PathToString(dir / "wallet.dat") + refused);
        EXPECT_FALSE(fs::exists(dir / "wallet.dat"));
    }
    EXPECT_EQ(Outcome("listwalletdir", "[]"), R"({"wallets":[{"name":"w"}]})") << "nothing was written there";

    // The same form of request is accepted for a directory outside the wallet directory.
    EXPECT_EQ(Outcome("backupwallet", "[\"" + fs::PathToString(m_dir / "elsewhere") + "\"]", "w"), "null");
    EXPECT_EQ(Outcome("backupwallet", "[\"" + fs::PathToString(m_wallets / "empty" / "named.bak") + "\"]", "w"), "null")
        << "a file name of its own is no wallet there";
    // The file made from the directory form is a full backup under the name "wallet.dat".
    EXPECT_EQ(Outcome("restorewallet", "[\"copy\", \"" + fs::PathToString(m_dir / "elsewhere" / "wallet.dat") + "\"]"),
              R"({"name":"copy"})");
}

TEST_F(WalletRpcBackup, FundsFromAPrunedBlock)
{
    // In place before the wallet is created, so that the faults armed later reach the database it
    // opens.
    test::FaultVfsScope disk;
    const std::shared_ptr<CWallet> w = Create("w");
    const std::string address = Call("getnewaddress", "[\"\", \"bech32\"]", "w").GetValStr();
    std::string error;
    const CScript mine = ScriptForDestination(AddressToDestination(address, error));
    CMutableTransaction pay;
    // The input points to a transaction that nobody has; the command does not need it, as the
    // payment to the wallet is in the output.
    pay.vin.emplace_back(COutPoint{Txid::FromUint256(HashOf(1)), 0});
    pay.vout.emplace_back(50'000, mine);
    const CTransactionRef tx = MakeTransactionRef(pay);
    CMutableTransaction elsewhere_tx;
    // The same unknown transaction but its other output, so the two transactions do not conflict.
    elsewhere_tx.vin.emplace_back(COutPoint{Txid::FromUint256(HashOf(1)), 1});
    // An output that belongs to no wallet key, for the refusal about addresses.
    elsewhere_tx.vout.emplace_back(50'000, CScript{} << OP_TRUE);
    const CTransactionRef elsewhere = MakeTransactionRef(elsewhere_tx);

    // A block at height 12 holding both; its header is the block's own, keyed by its identity.
    CBlock block = m_chain.data.at(m_chain.active.at(12));
    block.vtx.push_back(tx);
    block.vtx.push_back(elsewhere);
    // The two added transactions change the Merkle root, and the root is part of the header. It
    // therefore has to be set before the identity is computed, or the proof would not match the
    // block.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    const uint256 id = GetBlockIdentity(block);
    // The chain knows a block by its identity, so the changed block has to replace the old one in
    // every table. The old entry is copied and erased while the list of active blocks still gives
    // its old identity.
    test::FakeChain::Block entry = m_chain.blocks.at(m_chain.active.at(12));
    m_chain.blocks.erase(m_chain.active.at(12));
    m_chain.active.at(12) = id;
    m_chain.blocks[id] = entry;
    m_chain.data[id] = block;

    // Makes the serialized Merkle proof for the chosen transactions of this block, in the hex form
    // that the command takes.
    const auto proof_of = [&](const std::set<Txid>& txids) {
        const CMerkleBlock merkle{block, nullptr, &txids, false};
        DataStream s;
        s << merkle;
        return HexStr(s);
    };
    const std::string proof = proof_of({tx->GetHash()});
    // Quoted already, so it can be put into a parameter list as it is.
    const std::string hex = "\"" + EncodeHexTransaction(*tx) + "\"";

    // The rows follow the command's steps: decode the transaction, read the proof, check it
    // against its own header, find the transaction in it, and look for an address of the wallet.
    // The cut proof ends after 50 bytes. The one that ends in 00 can still be read, but its last
    // byte holds the flags for the tree, so the root no longer comes out right.
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"[\"\", \"" + proof + "\"]", "-22 TX decode failed. Make sure the tx has at least one input."},
        {"[" + hex + ", \"\"]", "-8 proof must be hexadecimal string (not '')"},
        {"[" + hex + ", \"" + proof.substr(0, 100) + "\"]", "-1 DataStream::read(): end of data: iostream error"},
        {"[" + hex + ", \"" + proof.substr(0, proof.size() - 2) + "00\"]", "-5 Something wrong with merkleblock"},
        {"[" + hex + ", \"" + proof_of({elsewhere->GetHash()}) + "\"]", "-5 Transaction given doesn't exist in proof"},
        {"[\"" + EncodeHexTransaction(*elsewhere) + "\", \"" + proof_of({elsewhere->GetHash()}) + "\"]",
         "-5 No addresses in wallet correspond to included transaction"},
    };
    for (const auto& [params, expected] : refusals) EXPECT_EQ(Outcome("importprunedfunds", params, "w"), expected) << params;

    // No later scan finds it, so a record the full disk does not take is an error, and memory
    // does not show what a restart loses.
    disk.Arm({.op = test::FaultOp::WRITE, .code = SQLITE_FULL});
    EXPECT_EQ(Outcome("importprunedfunds", "[" + hex + ", \"" + proof + "\"]", "w"),
              "-4 Error: the transaction could not be written to the wallet file");
    disk.Disarm();
    // The transaction must not stay in memory after the failed write, or the wallet would show
    // funds that disappear with the next start.
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.empty()));

    // The same request succeeds once the disk takes writes again, so the failure left nothing in
    // the way.
    EXPECT_EQ(Outcome("importprunedfunds", "[" + hex + ", \"" + proof + "\"]", "w"), "null");
    EXPECT_EQ(Outcome("importprunedfunds", "[" + hex + ", \"" + proof + "\"]", "w"), "null") << "twice is once";
    {
        LOCK(w->m_wallet_mutex);
        ASSERT_EQ(w->mapWallet.size(), 1u);
        // The map is keyed by the plain 256-bit hash. get_if gives null for any other state, so
        // the next line checks the kind as well.
        const auto* confirmed = std::get_if<wallet::TxStateConfirmed>(&w->mapWallet.at(tx->GetHash().ToUint256()).m_state);
        ASSERT_TRUE(confirmed);
        EXPECT_EQ(confirmed->confirmed_block_hash, id);
        EXPECT_EQ(confirmed->confirmed_block_height, 12);
        // The block had its own first transaction at position 0; the payment was the first one
        // added, so the proof must give 1.
        EXPECT_EQ(confirmed->index_in_block, 1);
    }

    // A block off the wallet's chain.
    m_chain.blocks.at(id).in_active_chain = false;
    EXPECT_EQ(Outcome("importprunedfunds", "[" + hex + ", \"" + proof + "\"]", "w"), "-5 Block not found in chain");

    const std::string txid = tx->GetHash().ToString();
    // The first digit is missing; a short id is refused and not padded or matched in part.
    EXPECT_EQ(Outcome("removeprunedfunds", "[\"" + txid.substr(1) + "\"]", "w"),
              "-8 txid must be of length 64 (not 63, for '" + txid.substr(1) + "')");
    EXPECT_EQ(Outcome("removeprunedfunds", "[\"" + txid + "\"]", "w"), "null");
    // After the removal the same id is unknown, so a second removal is an error, unlike a second
    // import.
    EXPECT_EQ(Outcome("removeprunedfunds", "[\"" + txid + "\"]", "w"),
              "-4 Transaction " + txid + " does not belong to this wallet");
}

} // namespace

// What every wallet command stands on: which wallet a call addresses (the caller's restriction,
// the "/wallet/" path, the loaded wallets), the wallet context in the request, the wallet-name
// checks of restricted callers, the mapping of a failed wallet open to its error code, and the
// shared argument readers and result additions.

#include <wallet/rpc/util.h>

#include <kernel/chainparams_select.h>
#include <node/context.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb_records.h>

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using test::Outcome;
using wallet::CWallet;

/** A descriptor that shows `shown` as its public text and counts how often that text is made;
 *  everything else (the id's compatibility text included) is the inner descriptor's. */
class CountingDescriptor : public Descriptor
{
public:
    // The inner descriptor is shared, not owned alone, so two wrappers with different texts can
    // sit on the same one. The last test uses this to replace a descriptor by another with equal
    // scripts.
    CountingDescriptor(std::shared_ptr<Descriptor> inner, std::string shown) : m_inner{std::move(inner)}, m_shown{std::move(shown)} {}

    // Mutable because ToString is const. Setup may already ask for the text, so a test sets this
    // to 0 just before the calls it wants to count.
    mutable int texts_made{0};

    std::string ToString(bool compat_format) const override
    {
        // The compatibility text is neither replaced nor counted. Wrappers around one inner
        // descriptor therefore agree on it, and the id made from it stays the same when one
        // wrapper takes the other's place.
        if (compat_format) return m_inner->ToString(true);
        ++texts_made;
        return m_shown;
    }
    bool IsRange() const override { return m_inner->IsRange(); }
    bool IsSolvable() const override { return m_inner->IsSolvable(); }
    bool IsSingleType() const override { return m_inner->IsSingleType(); }
    bool ToPrivateString(const SigningProvider& provider, std::string& out) const override
    {
        return m_inner->ToPrivateString(provider, out);
    }
    bool ToNormalizedString(const SigningProvider& provider, std::string& out, const DescriptorCache* cache) const override
    {
        return m_inner->ToNormalizedString(provider, out, cache);
    }
    // Expansion is passed on unchanged, so the scripts are those of the inner descriptor whatever
    // text is shown. A script derived under one wrapper is still recognised after a swap to
    // another.
    bool Expand(int pos, const SigningProvider& provider, std::vector<CScript>& scripts, FlatSigningProvider& out,
                DescriptorCache* write_cache) const override
    {
        return m_inner->Expand(pos, provider, scripts, out, write_cache);
    }
    bool ExpandFromCache(int pos, const DescriptorCache& cache, std::vector<CScript>& scripts,
                         FlatSigningProvider& out) const override
    {
        return m_inner->ExpandFromCache(pos, cache, scripts, out);
    }
    void ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out,
                       ParentKeyCache* parents) const override
    {
        m_inner->ExpandPrivate(pos, provider, out, parents);
    }
    std::optional<OutputType> GetOutputType() const override { return m_inner->GetOutputType(); }
    std::optional<int64_t> ScriptSize() const override { return m_inner->ScriptSize(); }
    std::optional<int64_t> MaxSatisfactionWeight(bool use_max_sig) const override
    {
        return m_inner->MaxSatisfactionWeight(use_max_sig);
    }
    std::optional<int64_t> MaxSatisfactionElems() const override { return m_inner->MaxSatisfactionElems(); }
    void GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const override
    {
        m_inner->GetPubKeys(pubkeys, ext_pubs);
    }

private:
    std::shared_ptr<Descriptor> m_inner;
    std::string m_shown;
};

// Shares code -18 with the next constant, but the text differs: this one answers a path naming a
// wallet the caller cannot reach, the other a call without a path that finds no wallet. A caller
// restricted to one wallet gets the same text for a loaded foreign wallet as for a missing one.
const std::string NOT_LOADED{"-18 Requested wallet does not exist or is not loaded"};
const std::string NONE_LOADED{"-18 No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
                              "(Note: A default wallet is no longer automatically created)"};
const std::string SEVERAL{"-19 Multiple wallets are loaded. Please select which wallet to use by requesting the RPC through "
                          "the /wallet/<walletname> URI path."};

// Fixture that builds wallets and requests by hand and calls the helper functions directly, with
// no command run in between. A wallet from NewWallet is not selectable until AddWallet puts it
// into m_context.
class WalletRpcUtil : public ::testing::Test
{
protected:
    // The chain is chosen before any test body runs, so wallets and keys are made under the
    // regtest parameters.
    void SetUp() override { ChooseChainParams(ChainType::REGTEST); }
    void TearDown() override { Unload(); }

    std::shared_ptr<CWallet> NewWallet(const std::string& name, uint64_t flags = 0)
    {
        // The directory name comes from a counter and not from the wallet's name. Names such as
        // "", "dir/w" or "w1?x=1" thus never turn into paths, and a name used again in a later row
        // gets a new directory. release() passes ownership on to a shared_ptr that ends the wallet
        // with ReleaseWallet instead of plain delete.
        std::shared_ptr<CWallet> wallet(test::MakeTestWallet(m_dir / ("w" + std::to_string(m_count++)), &m_chain, name).release(),
                                        wallet::ReleaseWallet);
        // Flags of 0 leave the wallet as created, which the tests below use as their legacy
        // wallet.
        if (flags) {
            EXPECT_TRUE(wallet->AdoptWalletFlags(flags));
        }
        return wallet;
    }
    void Load(const std::vector<std::string>& names)
    {
        // Wallets are added in the order given. One row lists w1 between two others, to show that
        // a restricted caller gets its own wallet and not simply the first.
        for (const std::string& name : names) EXPECT_TRUE(wallet::AddWallet(m_context, NewWallet(name)));
    }
    void Unload()
    {
        // The list is shared state guarded by this mutex. Clearing it drops the context's handles,
        // but a wallet that a test still holds stays alive.
        LOCK(m_context.wallet_list_mutex);
        m_context.loaded_wallets.clear();
    }
    JSONRPCRequest Request(const std::string& restriction, const std::string& uri)
    {
        JSONRPCRequest request;
        request.method = "getwalletinfo";
        request.uri = uri;
        request.wallet_restriction = restriction;
        // The request carries a std::any, which gives its content back only for the exact type
        // stored. It must be a WalletContext pointer, not the object and not a pointer to another
        // context.
        request.context = &m_context;
        return request;
    }
    /** "wallet:<name>" for the selected wallet, else the error's "code message". */
    std::string Selected(const JSONRPCRequest& request)
    {
        // The prefix makes a wallet with an empty name visible as "wallet:". The result is
        // serialized as a JSON text, so the expected values carry quotes and errors do not.
        return Outcome([&] { return UniValue{"wallet:" + wallet::GetWalletForJSONRPCRequest(request)->m_name}; });
    }

    // Members are destroyed in reverse order, so the context lets go of its wallets while the
    // chain they were made with and their directories still exist.
    test::TempDir m_dir;
    test::FakeChain m_chain;
    wallet::WalletContext m_context;
    int m_count{0};
};

// Covers restriction, path and loaded wallets together, since the outcome depends on all three.
// The same path "/" selects w1, fails with -18 or fails with -19, depending on the other two.
TEST_F(WalletRpcUtil, SelectionByRestrictionPathAndLoadedWallets)
{
    struct Case {
        std::string restriction; // "" for an unrestricted caller
        std::string uri;
        std::vector<std::string> loaded;
        std::string outcome;
    };
    // Percent codes are decoded: "w%202" is w, a space (%20) and 2. A plus sign stays a plus, so
    // "w+2" does not find "w 2", and "%zz", which has no hex digits, is kept as written. A
    // question mark does not end the name either, so "w1?x=1" finds only a wallet called exactly
    // that.
    const std::vector<Case> cases{
        // Unrestricted, no path: the only wallet, or an error naming why there is none.
        {"", "/", {}, NONE_LOADED},
        {"", "/", {"w1"}, "\"wallet:w1\""},
        {"", "/", {"w1", "w 2"}, SEVERAL},
        // A path merely containing the prefix later is no wallet path.
        {"", "/x/wallet/w1", {"w1", "w 2"}, SEVERAL},
        // Unrestricted, by path: decoded, then compared byte for byte.
        {"", "/wallet/w1", {"w1", "w 2"}, "\"wallet:w1\""},
        {"", "/wallet/w%202", {"w1", "w 2"}, "\"wallet:w 2\""},
        {"", "/wallet/w+2", {"w 2"}, NOT_LOADED},
        {"", "/wallet/a+b", {"a+b", "a b"}, "\"wallet:a+b\""},
        {"", "/wallet/%zz", {"%zz"}, "\"wallet:%zz\""},
        {"", "/wallet/dir/w", {"dir", "dir/w"}, "\"wallet:dir/w\""},
        {"", "/wallet/dir%2Fw", {"dir/w"}, "\"wallet:dir/w\""},
        {"", "/wallet/W1", {"w1"}, NOT_LOADED},
        {"", "/wallet/w1?x=1", {"w1"}, NOT_LOADED},
        {"", "/wallet/w1?x=1", {"w1", "w1?x=1"}, "\"wallet:w1?x=1\""},
        {"", "/wallet/", {""}, "\"wallet:\""},
        {"", "/wallet/", {"w1"}, NOT_LOADED},
        {"", "/wallet/w1", {}, NOT_LOADED},
        // Bound to no wallet: nothing is reached, even the only one or one named "-".
        {"-", "/", {"w1"}, NONE_LOADED},
        {"-", "/wallet/w1", {"w1"}, NOT_LOADED},
        {"-", "/", {"-"}, NONE_LOADED},
        {"-", "/wallet/-", {"-"}, NOT_LOADED},
        // Bound to w1: w1 without a path, even among others; never another wallet.
        {"w1", "/", {"w 2", "w1", "w3"}, "\"wallet:w1\""},
        {"w1", "/wallet/w1", {"w1", "w 2"}, "\"wallet:w1\""},
        {"w1", "/wallet/w%202", {"w1", "w 2"}, NOT_LOADED},
        {"w1", "/wallet/w1", {"w 2"}, NOT_LOADED},
        {"w1", "/", {"w 2"}, NONE_LOADED},
        {"w1", "/", {}, NONE_LOADED},
    };
    for (const Case& c : cases) {
        // All rows fail on the same line, so the trace is what tells which one it was.
        SCOPED_TRACE("restriction '" + c.restriction + "' uri '" + c.uri + "'");
        Load(c.loaded);
        EXPECT_EQ(Selected(Request(c.restriction, c.uri)), c.outcome);
        // Without this the next row would also see this row's wallets, and rows expecting a single
        // wallet or none would fail.
        Unload();
    }
}

TEST_F(WalletRpcUtil, SelectionSeesEveryChangeAndKeepsItsWalletAlive)
{
    // One request serves the whole test. Its answers change with the loaded list, which shows that
    // the selection is worked out anew on every call and not remembered in the request.
    const JSONRPCRequest request = Request("", "/");
    EXPECT_EQ(Selected(request), NONE_LOADED);
    std::shared_ptr<CWallet> w1 = NewWallet("w1");
    ASSERT_TRUE(wallet::AddWallet(m_context, w1));
    EXPECT_EQ(Selected(request), "\"wallet:w1\"");
    // Takes its own share of the wallet, as a command does while it runs.
    std::shared_ptr<CWallet> held = wallet::GetWalletForJSONRPCRequest(request);
    ASSERT_TRUE(wallet::RemoveWallet(m_context, w1, std::nullopt));
    // Drops the test's other handle. With the wallet gone from the context too, what is left to
    // keep it alive is the handle taken above.
    w1.reset();
    EXPECT_EQ(Selected(request), NONE_LOADED);
    // The handle of the earlier call still works after the unload.
    EXPECT_EQ(held->m_name, "w1");
}

TEST_F(WalletRpcUtil, SelectionNeedsAnExecutingRequestWithAWalletContext)
{
    // A wallet is loaded so that the errors below cannot come from having none.
    Load({"w1"});
    JSONRPCRequest request = Request("", "/");
    request.mode = JSONRPCRequest::HELP;
    // Selecting a wallet for a help request is a programming error, so it raises the internal
    // check's exception and not an RPC error with a code. That is why Outcome is not used here.
    EXPECT_THROW(wallet::GetWalletForJSONRPCRequest(request), NonFatalCheckError);

    node::NodeContext node;
    // A pointer of the right type but null. Taking it out of the std::any succeeds, so it needs
    // its own check, and it must give the same error as a missing context.
    wallet::WalletContext* null_context = nullptr;
    const std::vector<std::any> holders{std::any{}, std::any{1}, std::any{&node}, std::any{null_context}};
    for (const std::any& holder : holders) {
        // Starts from a new request, because the one above was switched to help mode and would
        // fail for that reason.
        request = Request("", "/");
        request.context = holder;
        EXPECT_EQ(Selected(request), "-32603 Wallet context not found");
        // The comparison is there to give the lambda a value; the call is expected to throw before
        // it. If it returned, the text would be true or false and the expectation would fail.
        EXPECT_EQ(Outcome([&] { return UniValue{&wallet::EnsureWalletContext(holder) == &m_context}; }),
                  "-32603 Wallet context not found");
    }
    // Compares addresses: the very context in the request has to come back, not a copy of it.
    EXPECT_EQ(&wallet::EnsureWalletContext(std::any{&m_context}), &m_context);
}

// These functions work on names alone. No wallet is loaded in this test, so a resolved name says
// nothing about whether such a wallet exists.
TEST_F(WalletRpcUtil, PathNamesAndTargetWalletNames)
{
    struct Case {
        std::string uri;
        // No value means the argument was left out, while "" is a real name. With path "/" the
        // first is an error and the second resolves to the empty name. When path and argument are
        // both given they must match exactly after decoding, so "W1" does not match w1.
        std::optional<std::string> argument;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {"/wallet/w1", std::nullopt, "\"w1\""},
        {"/wallet/w1", "w1", "\"w1\""},
        {"/wallet/w%201", "w 1", "\"w 1\""},
        {"/wallet/", "", "\"\""},
        {"/wallet/w1", "w2", "-8 The RPC endpoint wallet and the wallet name parameter specify different wallets"},
        {"/wallet/w1", "W1", "-8 The RPC endpoint wallet and the wallet name parameter specify different wallets"},
        {"/", "w2", "\"w2\""},
        {"/", "", "\"\""},
        {"/", std::nullopt, "-8 Either the RPC endpoint wallet or the wallet name parameter must be provided"},
        {"/walle", std::nullopt, "-8 Either the RPC endpoint wallet or the wallet name parameter must be provided"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(Outcome([&] { return UniValue{wallet::ResolveTargetWalletName(Request("", c.uri), c.argument)}; }), c.outcome);
    }
    std::string name{"untouched"};
    // "/wallet" without the closing slash is no wallet path, whereas "/wallet/" is one with an
    // empty name. On failure the output keeps its earlier value, so callers must look at the
    // returned bool before using the name.
    EXPECT_FALSE(wallet::WalletNameFromRequestPath(Request("", "/wallet"), name));
    EXPECT_EQ(name, "untouched");
}

// The path is "/" in every row, leaving the restriction and the name to decide. An empty
// restriction means an unrestricted caller, so it cannot express a binding to the wallet with the
// empty name.
TEST_F(WalletRpcUtil, RestrictedCallersActOnAndSeeOnlyTheirWallet)
{
    struct Case {
        std::string restriction;
        std::string name;
        bool refused;
    };
    const std::vector<Case> cases{
        {"", "w1", false}, {"", "-", false}, {"", "", false},
        {"w1", "w1", false}, {"w1", "w2", true}, {"w1", "W1", true}, {"w1", "", true},
        // "-" is no wallet's name: a caller bound to none acts on none, "-" included.
        {"-", "-", true}, {"-", "w1", true}, {"-", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.restriction + "' '" + c.name + "'");
        // Acting on a wallet and seeing it follow one rule. The two functions must give opposite
        // answers in every row, and a change to one has to be made in the other.
        EXPECT_EQ(wallet::WalletNameRestricted(Request(c.restriction, "/"), c.name), c.refused);
        EXPECT_EQ(wallet::WalletNameVisible(Request(c.restriction, "/"), c.name), !c.refused);
    }
}

// Pins the mapping from open status to RPC error code, using raw numbers so that a reordered enum
// is noticed.
TEST_F(WalletRpcUtil, FailedOpenStatusGivesItsCodeAndTheUntranslatedText)
{
    using wallet::DatabaseStatus;
    // Statuses 2 and 5 give -18, 3 gives -35, 4 gives -36 and 10 gives -8. The rest fall back to
    // -4, including 99, so an unlisted status still ends in an error and never in a silent return.
    const std::vector<std::pair<uint32_t, int>> cases{
        {0, -4}, {1, -4}, {2, -18}, {3, -35}, {4, -36}, {5, -18}, {6, -4}, {7, -4}, {8, -4}, {9, -4}, {10, -8}, {11, -4}, {99, -4},
    };
    // The original text comes first and the translation second. Just the first may appear in the
    // reply, so clients see the same message whatever language is set.
    const bilingual_str error{"original text", "übersetzt"};
    for (const auto& [status, code] : cases) {
        SCOPED_TRACE(status);
        // The init-capture gives the lambda an ordinary variable, since C++17 does not let a
        // lambda capture a structured binding.
        EXPECT_EQ(Outcome([&, status = status] {
                      wallet::ThrowWalletOpenError(nullptr, static_cast<DatabaseStatus>(status), error);
                      // Reached only if the function fails to throw; the text then differs from
                      // the expected error and the row fails.
                      return UniValue{"returned"};
                  }),
                  std::to_string(code) + " original text");
    }
    const std::shared_ptr<CWallet> loaded = NewWallet("w");
    // With a wallet at hand the status is ignored, even one that reports a failed load.
    EXPECT_NO_THROW(wallet::ThrowWalletOpenError(loaded, DatabaseStatus::LOAD_FAILED, error));
}

// The three wallets differ in the flags that decide the defaults, so the same null value can be
// read against each of them.
TEST_F(WalletRpcUtil, ArgumentReaders)
{
    const std::shared_ptr<CWallet> plain = NewWallet("plain", wallet::WALLET_FLAG_DESCRIPTORS);
    const std::shared_ptr<CWallet> reuse = NewWallet("reuse", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_AVOID_REUSE);
    const std::shared_ptr<CWallet> watch =
        NewWallet("watch", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    struct Case {
        std::string reader;
        // Null in the label rows, whose reader takes no wallet. The lambda below tests for "label"
        // first and returns, so the pointer is not dereferenced for them.
        const CWallet* wallet;
        UniValue value;
        std::string outcome;
    };
    const UniValue null;
    // A null value takes its default from the wallet: avoid_reuse follows the avoid-reuse flag,
    // and include_watchonly is true where private keys are disabled. An explicit value wins over
    // the default, with one exception: avoid_reuse true on a wallet without the flag is refused,
    // while false is fine. Wrong types end in a general exception, not in an RPC error with a
    // code.
    const std::vector<Case> cases{
        {"label", nullptr, null, "\"\""},
        {"label", nullptr, "", "\"\""},
        {"label", nullptr, "my label", "\"my label\""},
        {"label", nullptr, "**", "\"**\""},
        {"label", nullptr, "*", "-11 Invalid label name"},
        {"label", nullptr, 3, "exception: JSON value of type number is not of expected type string"},
        {"avoid_reuse", plain.get(), null, "false"},
        {"avoid_reuse", plain.get(), false, "false"},
        {"avoid_reuse", plain.get(), true, "-4 wallet does not have the \"avoid reuse\" feature enabled"},
        {"avoid_reuse", reuse.get(), null, "true"},
        {"avoid_reuse", reuse.get(), false, "false"},
        {"avoid_reuse", reuse.get(), true, "true"},
        {"avoid_reuse", reuse.get(), "true", "exception: JSON value of type string is not of expected type bool"},
        {"include_watchonly", plain.get(), null, "false"},
        {"include_watchonly", watch.get(), null, "true"},
        {"include_watchonly", watch.get(), false, "false"},
        {"include_watchonly", plain.get(), true, "true"},
        {"include_watchonly", plain.get(), 1, "exception: JSON value of type number is not of expected type bool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader + " " + c.value.Serialize());
        EXPECT_EQ(Outcome([&] {
                      if (c.reader == "label") return UniValue{wallet::LabelFromRpcValue(c.value)};
                      if (c.reader == "avoid_reuse") return UniValue{wallet::AvoidReuseArgument(*c.wallet, c.value)};
                      // Any reader name other than the two tested above lands here, so a misspelt
                      // name in the table would silently test this reader.
                      return UniValue{wallet::IncludeWatchOnlyArgument(c.value, *c.wallet)};
                  }),
                  c.outcome);
    }
}

TEST_F(WalletRpcUtil, LegacyManagerAndUnlockChecks)
{
    const std::string only_legacy{"-4 Only legacy wallets are supported by this command"};
    const std::shared_ptr<CWallet> descriptors = NewWallet("d", wallet::WALLET_FLAG_DESCRIPTORS);
    const std::shared_ptr<CWallet> legacy = NewWallet("l");
    // Wraps checks whose result is not of interest: "ok" means that nothing was thrown.
    const auto check = [](const std::function<void()>& f) {
        return Outcome([&] {
            f();
            return UniValue{"ok"};
        });
    };
    // Being allowed to create a manager does not help here, as a descriptor wallet must never get
    // a legacy one.
    EXPECT_EQ(check([&] { wallet::EnsureLegacyKeyManagerForRpc(*descriptors, /*also_create=*/true); }), only_legacy);
    EXPECT_EQ(check([&] { wallet::EnsureConstLegacyKeyManagerForRpc(*descriptors); }), only_legacy);
    // A legacy wallet without a manager gets one only when asked to make it.
    EXPECT_EQ(check([&] { wallet::EnsureConstLegacyKeyManagerForRpc(*legacy); }), only_legacy);
    EXPECT_EQ(check([&] { wallet::EnsureLegacyKeyManagerForRpc(*legacy, /*also_create=*/false); }), only_legacy);
    // This call changes the wallet. The two refusals before it need the manager to be absent, and
    // the const check after it succeeds just because this one made it, so the order of these lines
    // matters.
    EXPECT_EQ(check([&] { wallet::EnsureLegacyKeyManagerForRpc(*legacy, /*also_create=*/true); }), "\"ok\"");
    EXPECT_EQ(check([&] { wallet::EnsureConstLegacyKeyManagerForRpc(*legacy); }), "\"ok\"");

    // Has to run before the master key is added below: a wallet without one is not encrypted and
    // so counts as unlocked.
    EXPECT_EQ(check([&] { wallet::EnsureWalletIsUnlockedForRpc(*descriptors); }), "\"ok\"");
    // A master key on record and none in memory: encrypted and locked.
    descriptors->LoadMasterKey(1, wallet::CMasterKey{});
    EXPECT_EQ(check([&] { wallet::EnsureWalletIsUnlockedForRpc(*descriptors); }),
              "-13 Error: Please enter the wallet passphrase with walletpassphrase first.");
}

TEST_F(WalletRpcUtil, ResultAdditions)
{
    const std::shared_ptr<CWallet> legacy = NewWallet("l");
    uint256 hash;
    // The last byte in memory is the most significant and is written first. The text is therefore
    // "ab", sixty zeros and "01", which makes 64 hex digits for 32 bytes. Marking both ends shows
    // a wrong byte order at once.
    hash.data()[31] = 0xab;
    hash.data()[0] = 0x01;
    WITH_LOCK(legacy->m_wallet_mutex, legacy->SetLastBlockProcessedInMem(7, hash));
    // The member already exists, holds null and stands between two others. This tells a
    // replacement in place from an append, which would move it behind "b" or list it twice.
    UniValue result = test::Json(R"({"a":1,"lastprocessedblock":null,"b":2})");
    {
        // The block's hash and height are wallet state, so the lock is held while they are copied
        // into the result.
        LOCK(legacy->m_wallet_mutex);
        wallet::AppendLastProcessedBlock(result, *legacy);
    }
    // Replaced in place, hash written most significant byte first.
    EXPECT_EQ(result.Serialize(), R"({"a":1,"lastprocessedblock":{"hash":"ab)" + std::string(60, '0') + R"(01","height":7},"b":2})");
    // Holds the documented result against the real one, so the help text cannot drift away from
    // what the function writes.
    EXPECT_TRUE(wallet::LastProcessedBlockResultDoc().CheckValueType(result["lastprocessedblock"]).IsTrue());

    UniValue entry{UniValue::VOBJ};
    wallet::AppendParentDescriptors(*legacy, CScript{} << OP_TRUE, entry);
    // A script that no manager of the wallet knows still gets the member, with an empty list, so
    // readers of the entry need not test for its presence.
    EXPECT_EQ(entry.Serialize(), R"({"parent_descs":[]})");
    EXPECT_EQ(wallet::HelpExampleAddresses().size(), 2u);
}

// Entries of history and coin listings each carry their script's parent descriptors: the text of
// a manager is made once, not once per entry (nor with a copy of the record and its cache of
// every derived key), and a replaced descriptor shows its own text from then on.
TEST_F(WalletRpcUtil, ParentDescriptorTextIsMadeOncePerDescriptor)
{
    // Deriving keys from the extended key needs the elliptic curve code to be started first.
    EnsureEccStarted();
    const std::shared_ptr<CWallet> w = NewWallet("d", wallet::WALLET_FLAG_DESCRIPTORS);
    FlatSigningProvider keys;
    std::string error;
    auto parsed = ParseDescriptors("wpkh(" + test::FixedXprv(9) + "/0/*)", keys, error);
    // The descriptor must parse into a single one, because front() is taken next; on failure the
    // parser's own message is printed.
    ASSERT_EQ(parsed.size(), 1u) << error;
    const std::shared_ptr<Descriptor> inner{std::move(parsed.front())};
    const auto first = std::make_shared<CountingDescriptor>(inner, "first text");
    auto owned = std::make_unique<wallet::DescriptorScriptPubKeyMan>(*w, wallet::WalletDescriptor{first, 1, 0, 0, 0}, 20);
    // This reference is taken before the pointer is moved into the wallet. The move hands over
    // ownership and leaves the manager at its address, so the reference stays good for as long as
    // the wallet keeps it.
    wallet::DescriptorScriptPubKeyMan& spkm = *owned;
    for (const auto& [id, key] : keys.key_by_id) spkm.LoadPlainKey(id, key);
    {
        // The wallet lock first: the top-up hands the new scripts to the wallet under the
        // manager's lock.
        LOCK(w->m_wallet_mutex);
        ASSERT_TRUE(spkm.TopUpKeypool());
        // The id is read through the reference and not through the owning pointer, as C++ does not
        // fix the order in which the two arguments are evaluated.
        w->RegisterKeyManager(spkm.GetDescriptorId(), std::move(owned));
    }
    wallet::WalletDescriptor record;
    {
        LOCK(spkm.m_lock);
        // The record is copied under the manager's lock so that the scripts can be derived from it
        // later without holding that lock.
        record = spkm.CopyWalletDescriptor();
    }
    // The loop below uses positions 0 to 19, so the range has to reach at least 20 for all those
    // scripts to belong to the manager.
    ASSERT_GE(record.range_end, 20);

    // Whatever texts the setup asked for do not count; the measurement starts here.
    first->texts_made = 0;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(wallet::ParentDescriptors(*w, test::ScriptAt(record, i)).Serialize(), R"(["first text"])") << i;
    }
    // Twenty different scripts of one manager, one text made. Building it per entry would give 20.
    EXPECT_EQ(first->texts_made, 1);

    // The same id over a wider range: the old text must not outlive its descriptor.
    const auto second = std::make_shared<CountingDescriptor>(inner, "second text");
    // The range end grows by 5, for example from 20 to 25, so the update widens the range and
    // never shrinks it. The inner descriptor is the same, so the scripts taken from the old record
    // still belong to this manager.
    spkm.UpdateWalletDescriptor(wallet::WalletDescriptor{second, 1, 0, record.range_end + 5, 0});
    ASSERT_TRUE(WITH_LOCK(w->m_wallet_mutex, return spkm.TopUpKeypool()));
    // Reset after the update and the top-up, so that just the lookups are counted.
    second->texts_made = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(wallet::ParentDescriptors(*w, test::ScriptAt(record, i)).Serialize(), R"(["second text"])") << i;
    }
    // A count of 1 with the new text shows both halves: the old text was dropped with its
    // descriptor, and the new one is again kept after its first use.
    EXPECT_EQ(second->texts_made, 1);
}

} // namespace

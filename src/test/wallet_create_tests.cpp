// Making a wallet of a database: the start-up options with their limits, warnings and errors;
// what each load grade becomes, and the rescan that a grade asks for; the first run of a new
// wallet (its six default descriptors, blank and watch-only wallets) and what reopening allows.

#include <wallet/wallet.h>

#include <common/args.h>
#include <policy/feerate.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/index_node.h>
#include <test/util/wallet_load_records.h>
#include <test/util/wallet_scripted_chain.h>
#include <wallet/context.h>
#include <wallet/db_open.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using wallet::CWallet;
using wallet::DBErrors;
using wallet::WALLET_FLAG_BLANK_WALLET;
using wallet::WALLET_FLAG_DESCRIPTORS;
using wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;

// Flags for a wallet that gets no descriptors of its own. Tests that aren't about keys use it, so
// that a creation has no key set-up to do and the wallet ends with no key managers.
constexpr uint64_t BLANK{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET};

// Fixture for tests that make wallets on real SQLite files in one temporary directory. A database
// comes from `NewDatabase` or a fault-injecting opener, its ownership passes through `Create`, and
// the outcome is read from the returned pointer together with `error` and `warnings`. To reopen a
// wallet, a test first lets the earlier `shared_ptr` go, then opens the same path again and
// creates from that.
class CreateWallet : public ::testing::Test
{
protected:
    // Elliptic curve support and the chain parameters are process-wide and have to be in place
    // before a wallet is made, so they are set before each test body.
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
    }

    // Makes the database under `m_dir / name`. The options ask for a creation, so a caller passes
    // a name not yet used in its test. A failure is thrown, not asserted, because the fatal
    // assertions of GoogleTest work only in functions returning void; the framework reports the
    // exception as a failed test.
    std::unique_ptr<wallet::WalletDatabase> NewDatabase(const std::string& name)
    {
        wallet::DatabaseOptions options;
        options.must_create = true;
        wallet::DatabaseStatus status;
        bilingual_str open_error;
        auto db = wallet::CreateSQLiteDatabase(m_dir / name, options, status, open_error);
        if (!db) throw std::runtime_error(open_error.original);
        return db;
    }
    // Runs `CWallet::Create` with a context that lives only for this call, while the returned
    // wallet lives on. `args` and `chain` are passed as raw pointers and stay the caller's;
    // `chain` may be null. A null result means refusal, with the reason in `error`. Both outputs
    // are cleared first, so they describe the latest call and nothing from an earlier one.
    std::shared_ptr<CWallet> Create(ArgsManager& args, interfaces::Chain* chain, std::unique_ptr<wallet::WalletDatabase> db,
                                    uint64_t flags)
    {
        wallet::WalletContext context;
        context.args = &args;
        context.chain = chain;
        error.clear();
        warnings.clear();
        return CWallet::Create(context, "w", std::move(db), flags, error, warnings);
    }
    // The untranslated texts in the order they were given. Comparing the whole vector makes a
    // missing, extra or reordered warning fail a test.
    std::vector<std::string> WarningTexts() const
    {
        std::vector<std::string> texts;
        for (const bilingual_str& warning : warnings) texts.push_back(warning.original);
        return texts;
    }

    test::TempDir m_dir;
    // Number of the next database file. Tests that loop over cases put it in the name, giving each
    // case its own file; GoogleTest builds a new fixture for each test, so it starts from 0 again.
    int m_files{0};
    // Outputs of the last `Create`, and of the `create` lambda in the passphrase test, which
    // clears and fills the same two members.
    bilingual_str error;
    std::vector<bilingual_str> warnings;
};

// Makes one blank wallet per row and compares the error, the complete list of warnings and, where
// a row has a check, the resulting members. Limits are tested at their edge: `-mintxfee` 0.01 is
// 1'000'000 units and passes silently, while 0.01000001 is 1'000'001 and warns. A warning doesn't
// stop the wallet from being made; an error does.
TEST_F(CreateWallet, StartUpOptions)
{
    using Check = std::function<void(const CWallet&)>;
    // One row of the table. An empty `error` also states that a wallet must come back, and a null
    // `check` means that the messages are all there is to compare.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> options;
        // Without a value the wallet is made with no chain at all, so the relay minimum can't play
        // a part in that row.
        std::optional<CAmount> min_relay; // with a chain of that minimum relay rate
        std::string error;
        std::vector<std::string> warnings;
        Check check;
    };
    // Formatted by `CFeeRate` itself, so the expected errors follow its notation. The rate of 1000
    // units is 0.00001 coin, which is why 0.000009 (900 units) is refused below and 0.00001 is
    // accepted.
    const std::string relay_1000 = CFeeRate{1000}.Format();
    // The wording shared by the "very high" warnings. `-maxtxfee` has a sentence of its own, so
    // its row spells the text out.
    const auto high = [](const std::string& option, const std::string& explanation) {
        return option + " is set very high! " + explanation;
    };
    const std::string min_fee_text = "This is the minimum transaction fee you pay on every transaction.";
    // Option values are decimal coin amounts, while the checks compare whole units of
    // 1/100'000'000 coin: "0.0001" becomes 10'000. Some values are changed or have a special
    // meaning: `-keypool` 0 and -5 both end as 1, `-maxapsfee` -1 is kept as -1 without a warning,
    // and `-fallbackfee` 0 turns the fallback off.
    const std::vector<Case> cases{
        {"defaults",
         {},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) {
             EXPECT_EQ(w.m_keypool_size, 1000);
             EXPECT_EQ(w.m_fallback_fee, CFeeRate{84});
             EXPECT_TRUE(w.m_allow_fallback_fee);
             // This member and `m_signal_rbf` are read under the wallet's mutex; the other members
             // here are read without it.
             EXPECT_EQ(WITH_LOCK(w.m_wallet_mutex, return w.m_default_address_type), OutputType::MLDSA87);
             // Empty, not a copy of the address type: a change type is there only once
             // `-changetype` names one, as in the mldsa44 row.
             EXPECT_FALSE(w.m_default_change_type);
             EXPECT_EQ(w.m_confirm_target, 144u);
             EXPECT_TRUE(w.m_spend_zero_conf_change);
             EXPECT_TRUE(WITH_LOCK(w.m_wallet_mutex, return w.m_signal_rbf));
             EXPECT_TRUE(w.m_broadcast_transactions);
         }},
        {"keypool 0",
         {{"-keypool", "0"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) { EXPECT_EQ(w.m_keypool_size, 1); }},
        {"keypool -5",
         {{"-keypool", "-5"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) { EXPECT_EQ(w.m_keypool_size, 1); }},
        {"maxapsfee -1",
         {{"-maxapsfee", "-1"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) { EXPECT_EQ(w.m_max_aps_fee, -1); }},
        {"maxapsfee at the limit",
         {{"-maxapsfee", "0.0001"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) { EXPECT_EQ(w.m_max_aps_fee, 10'000); }},
        {"maxapsfee above",
         {{"-maxapsfee", "0.00010001"}},
         std::nullopt,
         "",
         {high("-maxapsfee",
               "This is the maximum transaction fee you pay (in addition to the normal fee) to prioritize "
               "partial spend avoidance over regular coin selection.")},
         nullptr},
        {"mintxfee at the limit",
         {{"-mintxfee", "0.01"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) { EXPECT_EQ(w.m_min_fee, CFeeRate{1'000'000}); }},
        {"mintxfee above", {{"-mintxfee", "0.01000001"}}, std::nullopt, "", {high("-mintxfee", min_fee_text)}, nullptr},
        {"fallbackfee above",
         {{"-fallbackfee", "0.01000001"}},
         std::nullopt,
         "",
         {high("-fallbackfee", "This is the transaction fee you may pay when fee estimates are not available.")},
         [](const CWallet& w) { EXPECT_TRUE(w.m_allow_fallback_fee); }},
        {"fallbackfee 0",
         {{"-fallbackfee", "0"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) { EXPECT_FALSE(w.m_allow_fallback_fee); }},
        {"discardfee at the limit",
         {{"-discardfee", "0.01"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) { EXPECT_EQ(w.m_discard_rate, CFeeRate{1'000'000}); }},
        {"discardfee above",
         {{"-discardfee", "0.01000001"}},
         std::nullopt,
         "",
         {high("-discardfee",
               "This is the transaction fee you may discard if change is smaller than dust at this level")},
         nullptr},
        {"paytxfee above",
         {{"-paytxfee", "0.01000001"}},
         std::nullopt,
         "",
         {high("-paytxfee", "This is the transaction fee you will pay if you send a transaction.")},
         [](const CWallet& w) { EXPECT_EQ(w.m_pay_tx_fee, CFeeRate{1'000'001}); }},
        {"paytxfee below the relay minimum",
         {{"-paytxfee", "0.000009"}},
         1000,
         "Invalid amount for -paytxfee=<amount>: '0.000009' (must be at least " + relay_1000 + ")",
         {},
         nullptr},
        {"maxtxfee at the limit",
         {{"-maxtxfee", "1"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) { EXPECT_EQ(w.m_default_max_tx_fee, COIN); }},
        {"maxtxfee above",
         {{"-maxtxfee", "1.00000001"}},
         std::nullopt,
         "",
         {"-maxtxfee is set very high! Fees this large could be paid on a single transaction."},
         nullptr},
        {"maxtxfee below the relay minimum",
         {{"-maxtxfee", "0.000009"}},
         1000,
         "Invalid amount for -maxtxfee=<amount>: '0.000009' (must be at least the minrelay fee of " + relay_1000 +
             " to prevent stuck transactions)",
         {},
         nullptr},
        {"maxtxfee at the relay minimum",
         {{"-maxtxfee", "0.00001"}},
         1000,
         "",
         {},
         [](const CWallet& w) { EXPECT_EQ(w.m_default_max_tx_fee, 1000); }},
        {"consolidatefeerate",
         {{"-consolidatefeerate", "0.0002"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) { EXPECT_EQ(w.m_consolidate_feerate, CFeeRate{20'000}); }},
        {"mintxfee unparsable",
         {{"-mintxfee", "x"}},
         std::nullopt,
         "Invalid amount for -mintxfee=<amount>: 'x'",
         {},
         nullptr},
        {"maxapsfee unparsable",
         {{"-maxapsfee", "x"}},
         std::nullopt,
         "Invalid amount for -maxapsfee=<amount>: 'x'",
         {},
         nullptr},
        {"fallbackfee unparsable",
         {{"-fallbackfee", "x"}},
         std::nullopt,
         "Invalid amount for -fallbackfee=<amount>: 'x'",
         {},
         nullptr},
        {"discardfee unparsable",
         {{"-discardfee", "1e"}},
         std::nullopt,
         "Invalid amount for -discardfee=<amount>: '1e'",
         {},
         nullptr},
        {"addresstype segwit",
         {{"-addresstype", "segwit"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) {
             // The option's word differs from the enumerator: "segwit" selects `BECH32`, whereas
             // "bech32m" and "legacy" are refused as unknown in the rows below.
             EXPECT_EQ(WITH_LOCK(w.m_wallet_mutex, return w.m_default_address_type), OutputType::BECH32);
         }},
        {"addresstype empty",
         {{"-addresstype", ""}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) {
             // An empty value is not an unknown type. It gives the same result as leaving the
             // option out, as in the defaults row.
             EXPECT_EQ(WITH_LOCK(w.m_wallet_mutex, return w.m_default_address_type), OutputType::MLDSA87);
         }},
        {"addresstype legacy",
         {{"-addresstype", "legacy"}},
         std::nullopt,
         "Unknown address type 'legacy'",
         {},
         nullptr},
        {"addresstype bech32m",
         {{"-addresstype", "bech32m"}},
         std::nullopt,
         "Unknown address type 'bech32m'",
         {},
         nullptr},
        {"changetype mldsa44",
         {{"-changetype", "mldsa44"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) { EXPECT_EQ(w.m_default_change_type, OutputType::MLDSA44); }},
        {"changetype p2sh-segwit",
         {{"-changetype", "p2sh-segwit"}},
         std::nullopt,
         "Unknown change type 'p2sh-segwit'",
         {},
         nullptr},
        {"a very high relay minimum",
         {},
         1'000'001,
         "",
         {high("-minrelaytxfee", "The wallet will avoid paying less than the minimum relay fee.")},
         nullptr},
        {"walletbroadcast off",
         {{"-walletbroadcast", "0"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) { EXPECT_FALSE(w.m_broadcast_transactions); }},
        {"target, replaceability, unconfirmed change",
         {{"-txconfirmtarget", "6"}, {"-walletrbf", "0"}, {"-spendzeroconfchange", "0"}},
         std::nullopt,
         "",
         {},
         [](const CWallet& w) {
             // Each of the three values differs from its default (144, true, true), so an option
             // that was ignored would be noticed.
             EXPECT_EQ(w.m_confirm_target, 6u);
             EXPECT_FALSE(WITH_LOCK(w.m_wallet_mutex, return w.m_signal_rbf));
             EXPECT_FALSE(w.m_spend_zero_conf_change);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the wallet, as `args` is: locals are destroyed in reverse order, so both
        // outlive the wallet made from them.
        test::ScriptedChain chain;
        chain.Grow(3);
        if (c.min_relay) chain.min_relay = CFeeRate{*c.min_relay};
        ArgsManager args;
        for (const auto& [option, value] : c.options) args.ForceSetValue(option, value);
        // The chain is built for each row but handed over only when the row sets a relay minimum.
        const auto w = Create(args, c.min_relay ? &chain : nullptr, NewDatabase("f" + std::to_string(m_files++)), BLANK);
        EXPECT_EQ(error.original, c.error);
        // Ties the two signs of failure together: a wallet comes back exactly when no error is
        // expected.
        EXPECT_EQ(static_cast<bool>(w), c.error.empty());
        EXPECT_EQ(WarningTexts(), c.warnings);
        // The expectations above don't end the test, so a creation that failed unexpectedly
        // arrives here as null and must not be dereferenced.
        if (w && c.check) c.check(*w);
    }
}

// Asks `JudgeLoadResult` directly, with no database behind it, since most grades would be hard to
// bring about with a real file. In the table a grade gives a warning or an error, never both: 1
// and 4 warn, 0 is silent and the rest are errors. Only grade 1 asks for a rescan.
TEST_F(CreateWallet, EveryLoadGradeHasItsMessage)
{
    struct Case {
        // Written as a plain number and cast to `DBErrors` at the call, which ties each message to
        // the numeric value of its grade. 12 gets the same bare error as 7.
        int code;
        std::string warning;
        std::string error;
        bool rescan;
    };
    const std::vector<Case> cases{
        {0, "", "", false},
        {1, "Error reading f.dat! Transaction data may be missing or incorrect. Rescanning wallet.", "", true},
        {2, "", "Wallet needed to be rewritten: restart Halmiret to complete", false},
        {3, "", "Error loading f.dat: External signer wallet being loaded without external signer support compiled",
         false},
        {4,
         "Error reading f.dat! All keys read correctly, but transaction data or address metadata may be missing or "
         "incorrect.",
         "", false},
        {5, "", "Error loading f.dat: Wallet requires newer version of Halmiret", false},
        {6, "",
         "Unrecognized descriptor found. Loading wallet f.dat\n\nThe wallet might have been created on a newer "
         "version.\nPlease try running the latest software version.\n",
         false},
        {7, "", "Error loading f.dat", false},
        {8, "",
         "Unexpected legacy entry in descriptor wallet found. Loading wallet f.dat\n\nThe wallet might have been "
         "tampered with or created with malicious intent.\n",
         false},
        {9, "", "Error loading f.dat: Wallet corrupted", false},
        {10, "", "Error loading f.dat: Unable to write the database file f.dat: database or disk is full", false},
        {11, "", "Error loading f.dat: the load was cut short by a stop request", false},
        {12, "", "Error loading f.dat", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The database's own reason is passed with every grade, but only grade 10 may show it; its
        // turning up in another message would fail that row.
        const wallet::LoadOutcome outcome =
            wallet::JudgeLoadResult(static_cast<DBErrors>(c.code), "f.dat",
                                    "Unable to write the database file f.dat: database or disk is full");
        // A message that is absent is compared as the empty string, which is how the table writes
        // "none".
        EXPECT_EQ(outcome.warning ? outcome.warning->original : "", c.warning);
        EXPECT_EQ(outcome.error ? outcome.error->original : "", c.error);
        EXPECT_EQ(outcome.rescan, c.rescan);
    }
}

// Follows a rescan request from the load through to the scan. A blank wallet is made and closed,
// one case adds a transaction record whose key disagrees with its content, and the wallet is
// loaded again on the same chain. The warning and the rescan must then come together or not at
// all.
TEST_F(CreateWallet, AGradeThatAsksForARescanRescansOnAttach)
{
    struct Case {
        const char* name;
        bool unreadable_transaction;
        bool rescanned;
    };
    for (const Case& c : {Case{"clean", false, false}, Case{"a transaction under another id", true, true}}) {
        SCOPED_TRACE(c.name);
        test::ScriptedChain chain;
        // Ten blocks have the heights 0 to 9. A scan starting at the tip therefore reports block 9
        // and 9 - 9 = 0 blocks, the numbers looked for in the log below.
        chain.Grow(10);
        ArgsManager args;
        const std::string name = "f" + std::to_string(m_files++);
        {
            // The wallet is a temporary that isn't kept, so the file is free to be opened again
            // after this block. It was made on the same chain at the same height, which leaves the
            // clean case no new blocks to catch up with.
            ArgsManager none;
            ASSERT_TRUE(Create(none, &chain, NewDatabase(name), BLANK)) << error.original;
        }
        auto db = test::OpenFaultyDatabase(m_dir / name);
        if (c.unreadable_transaction) {
            // The transaction itself is well formed. What is wrong is the record's key, which
            // holds the hash 0x99 and not the transaction's own id.
            const CTransactionRef tx = test::MakeTx({COutPoint{Txid::FromUint256(test::SmallHash(1)), 0}},
                                                    {{test::Script(1), 1000}});
            DataStream value;
            value << wallet::CWalletTx{tx, wallet::TxStateInactive{}};
            ASSERT_TRUE(test::PutRaw(*db, test::Record(wallet::DBKeys::TX, test::SmallHash(0x99)), value));
        }
        test_chain::IndexLogCapture log;
        // Marks where this load's output begins, so that a match has to come from text logged
        // after this point.
        const size_t log_start = log.Text().size();
        const auto w = Create(args, &chain, std::move(db), BLANK);
        ASSERT_TRUE(w) << error.original;
        EXPECT_EQ(!warnings.empty(), c.rescanned);
        // A blank wallet is born after every block: a rescan covers only the tip.
        EXPECT_EQ(log.Text().find("Rescanning last 0 blocks (from block 9)", log_start) != std::string::npos,
                  c.rescanned);
    }
}

// Two sets of three: each output type has one descriptor for receiving on branch 0 and one for
// change on branch 1. The keypool of 1 keeps the number of derived keys small, since none of the
// checks depends on it.
TEST_F(CreateWallet, ANewWalletGetsSixDefaultDescriptorsInOrder)
{
    ArgsManager args;
    args.ForceSetValue("-keypool", "1");
    test::ScriptedChain chain;
    chain.Grow(5);
    const auto w = Create(args, &chain, NewDatabase("new"), WALLET_FLAG_DESCRIPTORS);
    ASSERT_TRUE(w) << error.original;
    // Held to the end of the test, as the key managers are read throughout it.
    LOCK(w->m_wallet_mutex);
    EXPECT_EQ(w->m_spk_managers.size(), 6u);
    EXPECT_EQ(w->m_wallet_version, wallet::FEATURE_CURRENT);
    struct Expected {
        OutputType type;
        bool internal;
        std::string form;
        std::string branch;
    };
    // The form includes the opening bracket, which keeps the two ML-DSA kinds apart: "mldsa(" is
    // not a prefix of "mldsa87(...".
    for (const Expected& e : {Expected{OutputType::MLDSA87, false, "mldsa87(", "/0/*"},
                              Expected{OutputType::MLDSA44, false, "mldsa(", "/0/*"},
                              Expected{OutputType::BECH32, false, "wpkh(", "/0/*"},
                              Expected{OutputType::MLDSA87, true, "mldsa87(", "/1/*"},
                              Expected{OutputType::MLDSA44, true, "mldsa(", "/1/*"},
                              Expected{OutputType::BECH32, true, "wpkh(", "/1/*"}}) {
        SCOPED_TRACE(e.form + e.branch);
        // The cast gives null both when no manager is active for the pair and when it is of
        // another class, so one assertion covers both before the pointer is used.
        auto* spkm = dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(w->ActiveKeyManager(e.type, e.internal));
        ASSERT_NE(spkm, nullptr);
        std::string text;
        ASSERT_TRUE(spkm->DescriptorText(text, /*priv=*/false));
        // `rfind` with position 0 can match only at the start, so this means "begins with" and
        // doesn't accept the form nested deeper in the text.
        EXPECT_EQ(text.rfind(e.form, 0), 0u) << text;
        EXPECT_NE(text.find(e.branch), std::string::npos) << text;
    }
    // The chain's tip is the new wallet's best block.
    wallet::WalletBatch batch{w->GetDatabase()};
    CBlockLocator locator;
    ASSERT_TRUE(batch.FetchBestBlock(locator));
    EXPECT_EQ(locator.vHave.front(), chain.active.back());
    // The largest value would be a birth time that was never brought down to a real one; making
    // the keys must have lowered it.
    EXPECT_LT(w->m_birth_time.load(), std::numeric_limits<int64_t>::max());
}

// The height of the tip and its hash are two separate questions to the chain, and the chain may
// change between them. The wallet must still record a block that the chain holds afterwards, not
// one of those removed.
TEST_F(CreateWallet, TheBestBlockOfANewWalletIsATipOfTheChainEvenWhenItShrinksMeanwhile)
{
    ArgsManager args;
    args.ForceSetValue("-keypool", "1");
    test::ScriptedChain chain;
    chain.Grow(10);
    // The tip is read at 9; before the wallet asks for its hash, a reorganisation takes the
    // last three blocks away.
    chain.after_tip_height = [&chain] {
        chain.after_tip_height = nullptr;
        // Leaves 10 - 3 = 7 blocks, so the new tip has height 6 and height 9, just told to the
        // wallet, no longer exists.
        chain.active.resize(chain.active.size() - 3);
    };
    const auto w = Create(args, &chain, NewDatabase("shrunk"), WALLET_FLAG_DESCRIPTORS);
    ASSERT_TRUE(w) << error.original;
    wallet::WalletBatch batch{w->GetDatabase()};
    CBlockLocator locator;
    ASSERT_TRUE(batch.FetchBestBlock(locator));
    // Read after the creation, so this is the tip of the shortened chain.
    EXPECT_EQ(locator.vHave.front(), chain.active.back());
}

// Takes each kind of wallet through three steps on one file: creation, a plain reopening, and a
// reopening that asks for private keys to be disabled. The braces end each wallet's life before
// its file is opened again.
TEST_F(CreateWallet, BlankAndWatchOnlyWalletsGetNoKeysAndStayThatWay)
{
    struct Case {
        const char* name;
        uint64_t flags;
    };
    for (const Case& c : {Case{"blank", BLANK}, Case{"watch-only", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS}}) {
        SCOPED_TRACE(c.name);
        ArgsManager args;
        const std::string name = "f" + std::to_string(m_files++);
        {
            const auto w = Create(args, nullptr, NewDatabase(name), c.flags);
            ASSERT_TRUE(w) << error.original;
            EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->m_spk_managers.empty()));
            EXPECT_TRUE(w->IsWalletFlagSet(c.flags));
            // Without a chain no best block is recorded.
            wallet::WalletBatch batch{w->GetDatabase()};
            CBlockLocator locator;
            EXPECT_FALSE(batch.FetchBestBlock(locator) && !locator.vHave.empty());
        }
        // Reopened: not a first run, so still no keys.
        {
            // No flags are passed: what kind of wallet this is has to come from the file. Treating
            // the load as a first run would show up as new key managers.
            const auto w = Create(args, nullptr, test::OpenFaultyDatabase(m_dir / name), 0);
            ASSERT_TRUE(w) << error.original;
            EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->m_spk_managers.empty()));
        }
        // Disabling private keys is for creation only, even for a wallet that has them disabled.
        auto db = test::OpenFaultyDatabase(m_dir / name);
        // Taken before the database is moved away, because the expected error names the file.
        const std::string file = db->Filename();
        EXPECT_FALSE(Create(args, nullptr, std::move(db), WALLET_FLAG_DISABLE_PRIVATE_KEYS));
        EXPECT_EQ(error.original, "Error loading " + file + ": Private keys can only be disabled during creation");
    }
}

TEST_F(CreateWallet, AnExternalSignerWalletAsksTheSignerForItsDescriptors)
{
    // No signer is configured: the first run asks for one, and its failure passes through.
    ArgsManager args;
    try {
        // The private keys are disabled as well, since with an external signer they are not held
        // by the wallet.
        Create(args, nullptr, NewDatabase("signer"),
               WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_EXTERNAL_SIGNER);
        // Reached only if the creation returns without throwing.
        ADD_FAILURE() << "no signer was asked";
    } catch (const std::runtime_error& e) {
        // `NewDatabase` throws the same exception type when it fails, so the text has to show that
        // it was the signer that was missing.
        EXPECT_NE(std::string{e.what()}.find("-signer"), std::string::npos) << e.what();
    }
}

/** The file's bytes. */
std::string FileText(const fs::path& file) { return test::ReadTextFile(file); }

// Kills a creation in a child process, then looks at what it left from two sides: as a database it
// holds no records, and as a wallet it is refused without a byte being changed. A creation that
// runs to its end is the counterpart.
TEST_F(CreateWallet, ACreationKilledMidwayLeavesNoRecordAndIsNotLoadedAsAWallet)
{
    // Killed after the version, minimum version and flags were handed to the database, at the
    // first descriptor record: none of them may be in the file.
    const fs::path path = m_dir / "killed";
    // Runs in a child because SIGKILL ends the whole process. Both ways out of the lambda return
    // false, but they mean that the kill never came, and the `KilledBy` assertion below then
    // fails.
    const test::ChildEnd end = test::RunForStatus(m_dir.path(), [&] {
        std::string reason;
        auto db = test::NewFaultyDatabase(path, reason);
        if (!db) return false;
        // Names the record type whose first write kills the process. Records written earlier have
        // been handed over by then, so finding none of them in the file shows that they were not
        // committed one by one.
        db->log.kill_on_write = wallet::DBKeys::WALLETDESCRIPTOR;
        ArgsManager args;
        Create(args, nullptr, std::move(db), WALLET_FLAG_DESCRIPTORS);
        return false;
    });
    ASSERT_TRUE(end.KilledBy(SIGKILL)) << end.log;

    {
        // The block closes this connection before the file's bytes are read for the comparison.
        wallet::DatabaseStatus status;
        bilingual_str open_error;
        auto db = wallet::CreateSQLiteDatabase(path, {}, status, open_error);
        ASSERT_TRUE(db) << open_error.original;
        EXPECT_TRUE(wallet::HoldsNoRecords(*db));
    }
    // Taken after the look at the records and before the refused load, so a difference later on is
    // the load's doing.
    const std::string before = FileText(path / "wallet.dat");
    wallet::DatabaseOptions load;
    load.must_exist = true;
    wallet::DatabaseStatus status;
    bilingual_str open_error;
    EXPECT_FALSE(wallet::OpenWalletDatabase(path, load, status, open_error));
    EXPECT_EQ(status, wallet::DatabaseStatus::BAD_FORMAT);
    // Not even the table and the header: they are written with the first records. Told as the
    // creation cut short that it is.
    EXPECT_EQ(open_error.original, "Failed to load database path '" + fs::PathToString(path) + "'. '" +
                                       fs::PathToString(path / "wallet.dat") + "' is not a wallet file.");
    // Compared inside `EXPECT_TRUE` so that a failure prints the short message and not the
    // contents of two database files.
    EXPECT_TRUE(FileText(path / "wallet.dat") == before) << "the file changed";
    EXPECT_TRUE(before.empty());

    // The same creation not cut short is a whole wallet that loads again.
    ArgsManager args;
    // The wallet isn't kept, so its database is released before the next line opens the same file.
    ASSERT_TRUE(Create(args, nullptr, NewDatabase("whole"), WALLET_FLAG_DESCRIPTORS)) << error.original;
    const auto again = Create(args, nullptr, test::OpenFaultyDatabase(m_dir / "whole"), 0);
    ASSERT_TRUE(again) << error.original;
    EXPECT_EQ(WITH_LOCK(again->m_wallet_mutex, return again->m_spk_managers.size()), 6u);
}

// Counts the record writes to show that no key reaches the database in the clear, not even to be
// replaced by its encrypted form later. A second part kills such a creation and makes the wallet
// again under the same name.
TEST_F(CreateWallet, AWalletMadeWithAPassphraseIsEncryptedFromItsFirstRecord)
{
    const SecureString passphrase{"secret"};
    // Stands in for the fixture's `Create`, which has no passphrase parameter. No chain is set, so
    // the context's pointer stays null.
    const auto create = [&](std::unique_ptr<wallet::WalletDatabase> db, uint64_t flags) {
        wallet::WalletContext context;
        ArgsManager args;
        args.ForceSetValue("-keypool", "1");
        context.args = &args;
        error.clear();
        warnings.clear();
        return CWallet::Create(context, "w", std::move(db), flags, error, warnings, /*for_migration=*/false,
                               &passphrase);
    };
    struct Case {
        const char* name;
        uint64_t flags;
        // Key managers expected, and with them encrypted key records: one for each manager, so 6
        // or 0.
        size_t managers;
    };
    for (const Case& c : {Case{"with keys", WALLET_FLAG_DESCRIPTORS, 6}, Case{"blank", BLANK, 0}}) {
        SCOPED_TRACE(c.name);
        const fs::path path = m_dir / ("p" + std::to_string(m_files++));
        std::string reason;
        auto db = test::NewFaultyDatabase(path, reason);
        ASSERT_TRUE(db) << reason;
        // Taken before `db` is moved. Moving a `unique_ptr` hands over the pointer and leaves the
        // database object where it is, so the reference stays good while the wallet `w` keeps that
        // database.
        const test::FaultLog& log = db->log;
        const auto w = create(std::move(db), c.flags);
        ASSERT_TRUE(w) << error.original;
        EXPECT_TRUE(w->IsCrypted());
        EXPECT_TRUE(w->IsWalletLocked());
        EXPECT_EQ(w->IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET), c.managers == 0);
        EXPECT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->m_spk_managers.size()), c.managers);
        // The blank wallet has a master key too, although there is no key to encrypt yet; that is
        // what makes it encrypted from the start.
        EXPECT_EQ(log.CountRecordWrites(wallet::DBKeys::MASTER_KEY), 1u);
        EXPECT_EQ(log.CountRecordWrites(wallet::DBKeys::WALLETDESCRIPTORKEY), 0u) << "a key in the clear";
        EXPECT_EQ(log.CountRecordWrites(wallet::DBKeys::WALLETDESCRIPTORCKEY), c.managers);
        // Comes last because it ends the locked state checked above. It shows that the stored
        // master key really opens with this passphrase.
        EXPECT_TRUE(w->UnlockWithPassphrase(passphrase));
    }

    // Killed at its first encrypted key, after the master key went to the database: nothing of
    // it is in the file, and the name is free for a new creation.
    const fs::path path = m_dir / "killed";
    const test::ChildEnd end = test::RunForStatus(m_dir.path(), [&] {
        std::string reason;
        auto db = test::NewFaultyDatabase(path, reason);
        if (!db) return false;
        // A later point than in the test above: the master key record has already been handed over
        // when the first encrypted key is written.
        db->log.kill_on_write = wallet::DBKeys::WALLETDESCRIPTORCKEY;
        create(std::move(db), WALLET_FLAG_DESCRIPTORS);
        return false;
    });
    ASSERT_TRUE(end.KilledBy(SIGKILL)) << end.log;
    EXPECT_FALSE(wallet::IsSQLiteFile(path / "wallet.dat"));
    wallet::DatabaseOptions again;
    // Asks for a new wallet at a path where the killed creation has left its traces; these must
    // not count as a wallet that already exists.
    again.must_create = true;
    wallet::DatabaseStatus status;
    bilingual_str open_error;
    auto db = wallet::OpenWalletDatabase(path, again, status, open_error);
    ASSERT_TRUE(db) << open_error.original;
    const auto w = create(std::move(db), WALLET_FLAG_DESCRIPTORS);
    ASSERT_TRUE(w) << error.original;
    EXPECT_TRUE(w->IsCrypted());
}

/** Every file in `dir` by name, with its bytes. */
std::map<std::string, std::string> FilesIn(const fs::path& dir)
{
    // A map sorts by name, so two snapshots compare equal whatever order the directory lists its
    // files in. A side file that appears or disappears between them counts as a change too.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files[fs::PathToString(entry.path().filename())] = test::ReadTextFile(entry.path());
    }
    return files;
}

// Builds three files that hold records but no key manager, snapshots the directory, and tries to
// load each with no flags. All three must be refused with the same error and leave the snapshot
// unchanged.
TEST_F(CreateWallet, AFileWithFlagsButNoKeyManagerIsRefusedWithoutAnyWrite)
{
    // What a creation cut short between its flags and its descriptors used to leave (every
    // record of a new wallet removed but the version, the minimum version and the flags), and a
    // file of records no wallet has. Each says it was written by an older client, so an accepted
    // load would store "version" again; a refused one must leave every byte as it was.
    const auto keep_only_the_header_records = [&](wallet::WalletDatabase& db) {
        // The keys are gathered first and erased after the inner block has ended the cursor and
        // its batch, so no record is removed while the cursor is still walking over them.
        std::vector<DataStream> doomed;
        {
            auto batch = db.MakeBatch(/*flush_on_close=*/true);
            auto cursor = batch->GetNewCursor();
            DataStream key, value;
            while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
                std::string type;
                // Reading from a stream consumes it, so the type is taken from a copy; `key` has
                // to stay whole for the erasure.
                DataStream{key} >> type;
                if (type != wallet::DBKeys::VERSION && type != wallet::DBKeys::MINVERSION &&
                    type != wallet::DBKeys::FLAGS) {
                    doomed.push_back(key);
                }
            }
        }
        // Guards the set-up: with nothing to remove, the file would not be the cut-short wallet
        // this case is about. The check on the flags record further down guards the other side,
        // that the header was kept.
        ASSERT_FALSE(doomed.empty());
        for (const DataStream& key : doomed) ASSERT_TRUE(test::EraseRaw(db, key));
        ASSERT_TRUE(test::GetRaw(db, test::Record(wallet::DBKeys::FLAGS)));
    };
    struct Case {
        const char* name;
        std::optional<uint64_t> flags; //!< of the wallet made first; none for a file of garbage records
    };
    // The legacy wallet's 0 is a value like any other: `if (c.flags)` asks whether the optional
    // holds something, so 0 takes the branch that makes a wallet and only `nullopt` takes the one
    // for garbage.
    for (const Case& c : {Case{"descriptor wallet", WALLET_FLAG_DESCRIPTORS}, Case{"legacy wallet", 0},
                          Case{"garbage records", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        const std::string name = "f" + std::to_string(m_files++);
        ArgsManager args;
        args.ForceSetValue("-keypool", "1");
        if (c.flags) {
            ASSERT_TRUE(Create(args, nullptr, NewDatabase(name), *c.flags)) << error.original;
            auto db = test::OpenFaultyDatabase(m_dir / name);
            keep_only_the_header_records(*db);
        } else {
            auto db = NewDatabase(name);
            // Twenty records with types from "junk0" to "junk19". For i = 3 the key is "junk3"
            // followed by 3, and the value is 21.
            for (int i = 0; i < 20; ++i) {
                ASSERT_TRUE(
                    test::PutRaw(*db, test::Record(std::string{"junk"} + std::to_string(i), i), test::Record(i * 7)));
            }
        }
        {
            // Closed again by the block, so the changed version is in the file before the snapshot
            // is taken.
            auto db = test::OpenFaultyDatabase(m_dir / name);
            ASSERT_TRUE(test::PutRaw(*db, test::Record(wallet::DBKeys::VERSION), test::Record(int32_t{10'000})));
        }
        const std::map<std::string, std::string> before = FilesIn(m_dir / name);
        // Opened after the snapshot, so the opening is held to the same rule as the load: neither
        // may write.
        auto db = test::OpenFaultyDatabase(m_dir / name);
        const std::string shown = db->Filename();
        EXPECT_FALSE(Create(args, nullptr, std::move(db), 0));
        EXPECT_EQ(error.original, "Error loading " + shown +
                                      ": The wallet holds no keys: its creation was cut short or its key records are lost");
        // The database was moved into the refused creation and no wallet came back to keep it, so
        // this second snapshot also covers whatever closing it does to the files.
        EXPECT_EQ(FilesIn(m_dir / name), before);
    }
}

} // namespace

// The spending readers, the fee-rate commands and the refusals of the payment and balance
// commands over a loaded wallet without coins: every refusal here must come before anything is
// built, so the wallet stays empty whatever the outcome.

#include <wallet/rpc/balances.h>
#include <wallet/rpc/feerate.h>
#include <wallet/rpc/send.h>
#include <wallet/rpc/spend_options.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <rpc/request.h>
#include <script/key_io.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_rpc_fixture.h>
#include <util/chaintype.h>
#include <util/string.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using test::Json;
using test::Outcome;
using wallet::CCoinControl;
using wallet::CWallet;

// Fixture for the payment, fee-rate and balance tests. It adds just one setting to the base
// fixture; Load, Call, m_chain and m_dir are inherited. GoogleTest builds a new fixture object for
// each test, so a wallet setting or encryption done in one test does not carry over to the next.
class WalletRpcSend : public test::WalletRpcFixture
{
protected:
    void SetUp() override
    {
        // The base setup runs first, so nothing it does to the chain can overwrite the limit set
        // afterwards.
        WalletRpcFixture::SetUp();
        // This limit is the upper bound the target rows rely on: 1008 is accepted, 1009 is
        // refused, and the refusal text quotes the number. Changing it means changing those rows
        // too.
        m_chain.max_estimate_target = 1008;
    }
};

/** The fee members a reader filled, as one text. */
std::string FeeChoice(const CCoinControl& cc)
{
    // An unset optional prints as "-", which keeps "no rate" (rate=-) apart from a rate of zero
    // (rate=0). The amount is per 1,000 vB, so an argument of 1.5 shows as 1500. The parentheses
    // are needed because + binds tighter than the conditional operator.
    std::string text = "rate=" + (cc.m_fee_rate ? std::to_string(cc.m_fee_rate->GetFeePerK()) : std::string{"-"});
    // Three states are told apart here: "-" for no choice, 0 for an explicit false and 1 for true.
    // Testing the optional alone would merge the last two.
    text += " rbf=" + (cc.m_replaceable ? std::to_string(*cc.m_replaceable) : std::string{"-"});
    text += " target=" + (cc.m_conf_target ? std::to_string(*cc.m_conf_target) : std::string{"-"});
    // The mode prints as its enumerator's number. The rows below show 0 when it is unset, 1 for
    // economical and 2 for conservative, so reordering that enum would change the expected texts.
    text += " mode=" + std::to_string(static_cast<int>(cc.m_estimate_mode));
    text += " override=" + std::to_string(cc.m_override_fee_rate);
    return text;
}

// Writes positions in ascending order, since std::set iterates sorted, with a semicolon after
// each. The instructions ["b",0] over outputs a and b therefore give "0;1;", whatever order they
// were passed in, and an empty set gives an empty text.
std::string Positions(const std::set<int>& positions)
{
    std::string text;
    for (int p : positions) text += std::to_string(p) + ";";
    return text;
}

// Runs the option readers directly, without going through a command. Each row holds a callable;
// Outcome turns its result into JSON text, or its RPC error into "code message", so accepted and
// refused input can share one table.
TEST_F(WalletRpcSend, ReadersAcceptAndRefuseFeeAndOutputOptions)
{
    // The callables built by fee keep a reference to this pointer, so it has to outlive the loop
    // at the end of the test.
    const std::unique_ptr<CWallet> w = test::MakeTestWallet(m_dir.path() / "readers", &m_chain, "readers");
    const auto fee = [&](const std::string& target, const std::string& mode, const std::string& rate,
                         std::optional<bool> rbf = std::nullopt, bool override_min = false) {
        // The argument strings are captured by copy because they are references to temporaries of
        // the table's initializer, which are gone when the loop calls the lambda. The wallet
        // pointer is captured by reference because a unique_ptr cannot be copied.
        return [=, &w] {
            CCoinControl cc;
            // The caller's replaceable choice is put in before the reader runs. With a rate given,
            // an unset choice becomes 1, while an explicit false must survive as 0; the first two
            // rows check exactly this pair.
            cc.m_replaceable = rbf;
            wallet::SetCoinControlFeeOptions(*w, cc, Json(target), Json(mode), Json(rate), override_min);
            return UniValue{FeeChoice(cc)};
        };
    };
    // The merge function edits the options in place, so every call parses its own object and
    // returns it for comparison. A successful merge leaves a fee_rate member even when no rate was
    // passed, which is why the expected objects end in "fee_rate":null.
    const auto merge = [](const std::string& target, const std::string& mode, const std::string& rate,
                          const std::string& options) {
        return [=] {
            UniValue opts = Json(options);
            wallet::MergeFeeArgumentsIntoOptions(Json(target), Json(mode), Json(rate), opts);
            return opts;
        };
    };
    // Entries that carry a weight are copied into input_weights and the others are skipped. With
    // no inputs the options stay untouched, but a non-empty list without weights still yields an
    // empty input_weights array.
    const auto weights = [](const std::string& inputs, const std::string& options) {
        return [=] {
            UniValue opts = Json(options);
            wallet::MoveInputWeightsIntoOptions(Json(inputs), opts);
            return opts;
        };
    };
    // The destinations give text instructions their position: with a and b, "b" means position 1.
    // Naming one output by text and again by position is therefore a duplicate, as ["a",0] shows.
    const auto subtract = [](const std::string& instructions, std::vector<std::string> destinations) {
        return [=] { return UniValue{Positions(wallet::ParseSubtractFeeOutputs(Json(instructions), destinations))}; };
    };
    const auto camel = [](const std::string& options) {
        return [=] {
            // The function returns nothing on success, so the "ok" after it stands for "no
            // exception". Which obsolete name gets reported does not follow the order in the
            // object: lockUnspents is written first in one row, yet feeRate is the one named.
            wallet::RejectCamelCaseOptions(Json(options));
            return UniValue{"ok"};
        };
    };
    // This conflict is reported ahead of the one between mode and rate. The row passing a target,
    // a mode and a rate expects this text, while a mode with a rate and no target gets the
    // estimate_mode text.
    const std::string BOTH_TARGET{"-8 Cannot specify both conf_target and fee_rate. Please provide either a confirmation "
                                  "target in blocks for automatic fee estimation, or an explicit fee rate."};
    // Common start of the subtract-fee refusals. The checks have an order that the last of these
    // rows fixes: [-1,-1] is both negative and repeated, and the negative position is what gets
    // reported.
    const std::string SUBTRACT{"-8 Invalid parameter 'subtract fee from output', "};
    const struct {
        // Printed when the row fails, to tell rows apart that share one EXPECT line.
        std::string name;
        std::function<UniValue()> call;
        // A success is compared as serialized JSON, so a text result keeps its quotes, as in "ok"
        // with quotes around it. A refusal starts with its numeric code and has no quotes.
        std::string expected;
    } cases[]{
        {"rate 1.5 is 1,500 per kvB and replaceable", fee("null", "null", "1.5"), R"("rate=1500 rbf=1 target=- mode=0 override=0")"},
        {"rate keeps a caller's false", fee("null", "null", "1.5", false), R"("rate=1500 rbf=0 target=- mode=0 override=0")"},
        {"rate as text, override asked", fee("null", "null", "\"25\"", std::nullopt, true), R"("rate=25000 rbf=1 target=- mode=0 override=1")"},
        {"a fourth decimal", fee("null", "null", "0.0001"), "-3 Invalid amount"},
        {"rate 0 is a rate", fee("null", "null", "0"), R"("rate=0 rbf=1 target=- mode=0 override=0")"},
        {"negative rate", fee("null", "null", "-1"), "-3 Amount out of range"},
        {"rate as bool", fee("null", "null", "true"), "-3 Amount is not a number or string"},
        {"rate with unset in capitals", fee("null", "\"UNSET\"", "1"), R"("rate=1000 rbf=1 target=- mode=0 override=0")"},
        {"rate with a mode", fee("null", "\"economical\"", "1"), "-8 Cannot specify both estimate_mode and fee_rate"},
        {"rate with a target and a mode", fee("6", "\"economical\"", "1"), BOTH_TARGET},
        {"mode in mixed case", fee("null", "\"Economical\"", "null"), R"("rate=- rbf=- target=- mode=1 override=0")"},
        {"unknown mode",
         fee("null", "\"fast\"", "null"),
         R"(-8 Invalid estimate_mode parameter, must be one of: "unset", "economical", "conservative")"},
        {"target and mode", fee("6", "\"conservative\"", "null"), R"("rate=- rbf=- target=6 mode=2 override=0")"},
        {"target 0", fee("0", "null", "null"), "-8 Invalid conf_target, must be between 1 and 1008"},
        {"target above the estimator's", fee("1009", "null", "null"), "-8 Invalid conf_target, must be between 1 and 1008"},
        {"target at the estimator's", fee("1008", "null", "null"), R"("rate=- rbf=- target=1008 mode=0 override=0")"},

        {"positional values join the options", merge("6", "\"economical\"", "null", "{}"),
         R"({"conf_target":6,"estimate_mode":"economical","fee_rate":null})"},
        {"target without a mode", merge("null", "null", "null", R"({"conf_target":6})"), "-8 Specify estimate_mode"},
        {"mode without a target", merge("null", "null", "null", R"({"estimate_mode":"economical"})"),
         "-8 estimate_mode should be passed with conf_target"},
        {"unset counts as no mode", merge("null", "null", "null", R"({"estimate_mode":"unset"})"),
         R"({"estimate_mode":"unset","fee_rate":null})"},
        {"target both ways", merge("null", "\"economical\"", "null", R"({"conf_target":6})"),
         "-8 Pass conf_target and estimate_mode either as arguments or in the options object, but not both"},
        {"rate both ways", merge("null", "null", "2", R"({"fee_rate":1})"),
         "-8 Pass the fee_rate either as an argument, or in the options object, but not both"},

        {"no inputs, no weights", weights("[]", "{}"), "{}"},
        {"inputs without weights", weights(R"([{"txid":"aa","vout":0}])", "{}"), R"({"input_weights":[]})"},
        {"weighted inputs copied", weights(R"([{"txid":"aa","vout":0,"weight":200},{"txid":"bb","vout":1}])", "{}"),
         R"({"input_weights":[{"txid":"aa","vout":0,"weight":200}]})"},
        {"weights in options", weights("[]", R"({"input_weights":[]})"),
         "-8 Input weights should be specified in inputs rather than in options."},

        {"no instructions", subtract("null", {"a", "b"}), R"("")"},
        {"by text and position", subtract(R"(["b",0])", {"a", "b"}), R"("0;1;")"},
        {"duplicate position", subtract("[0,0]", {"a", "b"}), SUBTRACT + "duplicated position: 0"},
        {"negative position", subtract("[-1]", {"a", "b"}), SUBTRACT + "negative position: -1"},
        {"position past the outputs", subtract("[2]", {"a", "b"}), SUBTRACT + "position too large: 2"},
        {"bool instruction", subtract("[true]", {"a", "b"}), SUBTRACT + "invalid value type: bool"},
        {"unknown destination", subtract(R"(["c"])", {"a", "b"}), SUBTRACT + "destination c not found in tx outputs"},
        {"text and position of one output", subtract(R"(["a",0])", {"a", "b"}), SUBTRACT + "duplicated position: 0"},
        {"repeat before sign", subtract("[-1,-1]", {"a"}), SUBTRACT + "negative position: -1"},

        {"current names pass", camel(R"({"fee_rate":1,"lock_unspents":true})"), R"("ok")"},
        {"first obsolete name wins", camel(R"({"lockUnspents":true,"feeRate":1})"), "-8 Use fee_rate (token/vB) instead of feeRate"},
        {"obsolete output option", camel(R"({"subtractFeeFromOutputs":[0]})"),
         "-8 Use subtract_fee_from_outputs instead of subtractFeeFromOutputs"},
    };
    for (const auto& c : cases) EXPECT_EQ(Outcome(c.call), c.expected) << c.name;
}

// Checks that fee flags go by output position and not by destination. Destination a occurs twice,
// and just its second occurrence, at position 2, is flagged.
TEST_F(WalletRpcSend, RecipientsKeepOrderAndSubtractFlags)
{
    const CTxDestination a{WitnessV0KeyHash{uint160{}}};
    const CTxDestination b{PKHash{uint160{}}};
    // Position 7 lies past the three outputs and is simply without effect here. Out-of-range
    // positions are refused earlier, by ParseSubtractFeeOutputs, so this function does not report
    // them.
    const std::vector<wallet::CRecipient> recipients = wallet::MakeRecipients({{a, 5}, {b, 7}, {a, 9}}, {1, 2, 7});
    // ASSERT rather than EXPECT: with fewer recipients the indexing below would read past the end
    // of the vector.
    ASSERT_EQ(recipients.size(), 3U);
    // The amount identifies the first recipient, because position 2 has the same destination with
    // amount 9.
    EXPECT_EQ(recipients[0].amount, 5);
    EXPECT_FALSE(recipients[0].subtract_fee);
    EXPECT_TRUE(recipients[1].dest == b);
    EXPECT_TRUE(recipients[1].subtract_fee);
    EXPECT_TRUE(recipients[2].subtract_fee);
}

// The steps form one sequence over a single wallet. Each starts from the rate the previous one
// left, so moving or removing a step can break the texts and settings expected after it.
TEST_F(WalletRpcSend, FeeRateCommandsHoldTheirBounds)
{
    const std::shared_ptr<CWallet> w = Load();
    // The three bounds are set apart so that each has its own range of failing values, counted per
    // kvB: 499 is under both minimums and gets the relay text, 999 passes relay but fails the
    // wallet minimum, and 100,001 exceeds the maximum. The limits themselves are allowed, as 1000
    // and 100,000 are accepted.
    m_chain.min_relay_fee = CFeeRate{500};
    w->m_min_fee = CFeeRate{1000};
    w->m_default_max_tx_fee = 100'000;
    // Tail of the refusals that happen while the wallet's rate is 1000. It also closes the JSON
    // string and object which the rows open, so a row using it must end right after the first
    // sentence of its error.
    const std::string KEPT_1{" The current setting of 1.000 token/vB for this wallet remains unchanged.\"}"};
    // settxfee takes coins per kvB and setfeerate takes units per vB, so 0.001 and 100 both store
    // 100,000. setfeerate drops what lies past the third decimal: 1.0009 is stored as 1000. A
    // nonzero 0.0001, which would shrink to nothing that way, is refused as invalid, and an actual
    // 0 is what unsets the rate.
    const struct {
        RPCHelpMan (*command)();
        std::string params;
        std::string expected;
        // Rate per kvB that the wallet must hold after the step. For a refused step this repeats
        // the value from the step before.
        CAmount setting_after;
    } steps[]{
        {wallet::settxfee, "[0.00000499]", "-8 txfee cannot be less than min relay tx fee (0.00000500 COIN/kvB)", 0},
        {wallet::settxfee, "[0.00000999]", "-8 txfee cannot be less than wallet min fee (0.00001000 COIN/kvB)", 0},
        {wallet::settxfee, "[0.00100001]", "-8 txfee cannot be more than wallet max tx fee (0.00100000 COIN/kvB)", 0},
        {wallet::settxfee, "[0.001]", "true", 100'000},
        {wallet::settxfee, "[\"0.00001\"]", "true", 1000},
        {wallet::settxfee, "[0]", "true", 0},
        {wallet::settxfee, "[\"x\"]", "-3 Invalid amount", 0},
        {wallet::settxfee, "[-1]", "-3 Amount out of range", 0},
        {wallet::setfeerate, "[1.5]",
         R"({"wallet_name":"w","fee_rate":1.500,"result":"Fee rate for transactions with this wallet successfully set to 1.500 token/vB"})",
         1500},
        {wallet::setfeerate, "[1.0009]",
         R"({"wallet_name":"w","fee_rate":1.000,"result":"Fee rate for transactions with this wallet successfully set to 1.000 token/vB"})",
         1000},
        {wallet::setfeerate, "[0.999]",
         R"({"wallet_name":"w","fee_rate":1.000,"error":"The requested fee rate of 0.999 token/vB cannot be less than the wallet min fee rate of 1.000 token/vB.)" + KEPT_1,
         1000},
        {wallet::setfeerate, "[0.499]",
         R"({"wallet_name":"w","fee_rate":1.000,"error":"The requested fee rate of 0.499 token/vB cannot be less than the minimum relay fee rate of 0.500 token/vB.)" + KEPT_1,
         1000},
        {wallet::setfeerate, "[100.001]",
         R"({"wallet_name":"w","fee_rate":1.000,"error":"The requested fee rate of 100.001 token/vB cannot be greater than the wallet max fee rate of 100.000 token/vB.)" + KEPT_1,
         1000},
        {wallet::setfeerate, "[100]",
         R"({"wallet_name":"w","fee_rate":100.000,"result":"Fee rate for transactions with this wallet successfully set to 100.000 token/vB"})",
         100'000},
        {wallet::setfeerate, "[0.0001]", "-3 Invalid amount", 100'000},
        {wallet::setfeerate, "[\"0.0001\"]", "-3 Invalid amount", 100'000},
        {wallet::setfeerate, "[0.000000001]", "-3 Invalid amount", 100'000},
        {wallet::setfeerate, "[\"0\"]",
         R"({"wallet_name":"w","fee_rate":0.000,"result":"Fee rate for transactions with this wallet successfully unset. By default, automatic fee selection will be used."})",
         0},
        {wallet::setfeerate, "[0.4]",
         R"({"wallet_name":"w","fee_rate":0.000,"error":"The requested fee rate of 0.400 token/vB cannot be less than the minimum relay fee rate of 0.500 token/vB. The current setting of 0 (unset) for this wallet remains unchanged."})",
         0},
        {wallet::setfeerate, "[2]",
         R"({"wallet_name":"w","fee_rate":2.000,"result":"Fee rate for transactions with this wallet successfully set to 2.000 token/vB"})",
         2000},
        {wallet::setfeerate, "[0]",
         R"({"wallet_name":"w","fee_rate":0.000,"result":"Fee rate for transactions with this wallet successfully unset. By default, automatic fee selection will be used."})",
         0},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(Call(s.command, s.params), s.expected) << s.params;
        // Reads the wallet's member and not the command's reply. A refused setfeerate answers with
        // a normal result containing an error member, so the text alone would not prove that the
        // stored rate stayed put.
        EXPECT_EQ(w->m_pay_tx_fee.GetFeePerK(), s.setting_after) << s.params;
    }
}

// Feeds the payment commands arguments that fail at different stages. The two rows expecting -6
// are the counterpart: their arguments pass every earlier check and fail just for lack of coins,
// which shows that the other refusals are not caused by the empty wallet.
TEST_F(WalletRpcSend, PaymentsRefusedBeforeAnythingIsBuilt)
{
    const std::shared_ptr<CWallet> w = Load();
    // The hashes are 20 bytes filled with different values, so the four addresses name four
    // different destinations.
    const std::string ours_elsewhere = DestinationToAddress(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 1)}});
    const std::string other = DestinationToAddress(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 2)}});
    const std::string key_hash = DestinationToAddress(PKHash{uint160{std::vector<unsigned char>(20, 3)}});
    const std::string script_hash = DestinationToAddress(ScriptHash{uint160{std::vector<unsigned char>(20, 4)}});
    // A bech32 address may be written entirely in capitals and still decodes to the same
    // destination. As JSON keys the two spellings differ, so the duplicate can be found only by
    // comparing decoded destinations; the error names the second spelling.
    const std::string upper = AsciiToUpper(ours_elsewhere);
    // Followed by the address as the caller wrote it, or by the word data for a data output. In
    // the sendmany row one output is acceptable and the other is not, and the whole payment is
    // refused.
    const std::string REFUSED{"-5 Output kind not accepted by the network: "};
    const struct {
        // Some rows also fix the order of checks. A dummy of "x" is reported although the address
        // beside it would be refused as well, so the dummy is looked at before the outputs. A null
        // dummy is accepted, as the last row shows.
        RPCHelpMan (*command)();
        std::string params;
        std::string expected;
    } cases[]{
        {wallet::sendtoaddress, "[\"" + key_hash + "\", 1]", REFUSED + key_hash},
        {wallet::sendmany, "[\"\", {\"" + other + "\": 1, \"" + script_hash + "\": 1}]", REFUSED + script_hash},
        {wallet::sendmany, R"(["", {"data": "00"}])", REFUSED + "data"},
        {wallet::sendmany, "[\"x\", {\"" + key_hash + "\": 1}]", "-8 Dummy value must be set to \"\""},
        {wallet::sendmany, "[\"\", {\"" + ours_elsewhere + "\": 1, \"" + upper + "\": 1}]",
         "-8 Invalid parameter, duplicated address: " + upper},
        {wallet::sendmany, "[\"\", {\"" + other + "\": 1}, 1, \"\", [\"" + other + "\", 0]]",
         "-8 Invalid parameter 'subtract fee from output', duplicated position: 0"},
        {wallet::sendtoaddress, "[\"" + other + "\", 1, null, null, false, null, 6, null, null, 1]",
         "-8 Cannot specify both conf_target and fee_rate. Please provide either a confirmation target in blocks for "
         "automatic fee estimation, or an explicit fee rate."},
        {wallet::sendtoaddress, "[\"" + other + "\", -1]", "-3 Amount out of range"},
        {wallet::sendtoaddress, "[\"" + other + "\", \"1.000000001\"]", "-3 Invalid amount"},
        {wallet::sendtoaddress, "[\"" + other + "\", 21000001]", "-3 Amount out of range"},
        {wallet::sendtoaddress, "[\"" + other + "\", 1, null, null, false, null, null, null, true]",
         "-4 wallet does not have the \"avoid reuse\" feature enabled"},
        {wallet::sendtoaddress, "[\"nonsense\", 1]", "-5 Invalid Vorlane address: nonsense"},
        {wallet::sendtoaddress, "[\"" + other + "\", 1]", "-6 Insufficient funds"},
        {wallet::sendmany, "[null, {\"" + other + "\": 1}, 99]", "-6 Insufficient funds"},
    };
    for (const auto& c : cases) EXPECT_EQ(Call(c.command, c.params), c.expected) << c.params;
    // The map is read under the wallet's mutex, and the lock is released before the comparison. An
    // empty map means that no refused payment left a transaction behind.
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.empty()));
}

// This wallet has no coins either, so getting -4 in place of -6 shows that the missing private
// keys are noticed before any coins are looked for.
TEST_F(WalletRpcSend, WalletWithoutPrivateKeysNeverPays)
{
    const std::shared_ptr<CWallet> w = Load(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const std::string other = DestinationToAddress(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 2)}});
    EXPECT_EQ(Call(wallet::sendtoaddress, "[\"" + other + "\", 1]"), "-4 Error: Private keys are disabled for this wallet");
    EXPECT_EQ(Call(wallet::sendmany, "[\"\", {\"" + other + "\": 1}]"), "-4 Error: Private keys are disabled for this wallet");
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.empty()));
}

TEST_F(WalletRpcSend, LockedWalletRefusesInEachCommandsOrder)
{
    const std::shared_ptr<CWallet> w = Load();
    // Encrypting leaves the wallet locked, since the passphrase is not entered afterwards. The
    // next line asserts this, because all the expectations below depend on it.
    ASSERT_TRUE(w->EncryptWallet(SecureString{"pass"}));
    ASSERT_TRUE(w->IsWalletLocked());
    const std::string LOCKED{"-13 Error: Please enter the wallet passphrase with walletpassphrase first."};
    const std::string other = DestinationToAddress(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 2)}});
    // sendtoaddress looks at the lock before the address; sendmany reads its outputs first.
    EXPECT_EQ(Call(wallet::sendtoaddress, R"(["nonsense", 1])"), LOCKED);
    // The same bad address that sendtoaddress answered with the lock error is reported here as -5,
    // because the outputs are decoded first. With a valid address, the next call gets as far as
    // the lock.
    EXPECT_EQ(Call(wallet::sendmany, R"(["", {"nonsense": 1}])"), "-5 Invalid Vorlane address: nonsense");
    EXPECT_EQ(Call(wallet::sendmany, "[\"\", {\"" + other + "\": 1}]"), LOCKED);
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.empty()));
}

// Checks the argument rules of the balance readers on a wallet that has the avoid-reuse flag. That
// flag matters: a missing avoid_reuse argument then counts as true, which is why a plain "*" is
// refused here.
TEST_F(WalletRpcSend, BalanceAndReceivedCommandsRefuseTheirBadArguments)
{
    // The returned handle is not needed, since the commands find the wallet through the fixture's
    // context.
    Load(wallet::WALLET_FLAG_AVOID_REUSE);
    const std::string other = DestinationToAddress(WitnessV0KeyHash{uint160{std::vector<unsigned char>(20, 2)}});
    const struct {
        RPCHelpMan (*command)();
        // The dummy is checked first: "x" gets -32 even with the other arguments filled in. After
        // that, a minimum depth needs the "*" dummy, so [null, 6] is refused, while explicit nulls
        // behave like omitted arguments.
        std::string params;
        std::string expected;
    } cases[]{
        {wallet::getbalance, "[\"\"]", "-32 dummy first argument must be excluded or set to \"*\"."},
        {wallet::getbalance, "[\"x\", 1, false, true]", "-32 dummy first argument must be excluded or set to \"*\"."},
        {wallet::getbalance, "[null, 6]", "-8 getbalance minconf option is only currently supported if dummy is set to \"*\""},
        {wallet::getbalance, "[\"*\"]", "-8 getbalance avoid_reuse flag is not supported if dummy is set to \"*\""},
        {wallet::getbalance, "[null, null]", "0.00000000"},
        {wallet::getbalance, "[]", "0.00000000"},
        {wallet::getunconfirmedbalance, "[]", "0.00000000"},
        {wallet::getreceivedbyaddress, "[\"nonsense\"]", "-5 Invalid Vorlane address"},
        {wallet::getreceivedbyaddress, "[\"" + other + "\"]", "-4 Address not found in wallet"},
        {wallet::getreceivedbylabel, "[\"*\"]", "-11 Invalid label name"},
        {wallet::getreceivedbylabel, "[\"nobody\"]", "-4 Label not found in wallet"},
    };
    for (const auto& c : cases) EXPECT_EQ(Call(c.command, c.params), c.expected) << c.params;
    // An avoid-reuse wallet reports its used coins; a descriptor-less test wallet watches nothing.
    const std::string balances = Call(wallet::getbalances, "[]");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The prefix stops inside lastprocessedblock because the block's own values are not part
    // of this check.
    EXPECT_EQ(balances.rfind(R"({"mine":{"trusted":0.00000000,"untrusted_pending":0.00000000,"immature":0.00000000,"used":0.00000000},"lastprocessedblock":{)", 0), 0U)
        << balances;
}

// Counterpart of the test above, on a wallet without the flag. Asking for the rule explicitly is
// an error and is not silently ignored, with "*" as well as with null for the dummy.
TEST_F(WalletRpcSend, AvoidReuseBalanceRuleNeedsTheFlag)
{
    Load();
    EXPECT_EQ(Call(wallet::getbalance, "[\"*\", 1, false, true]"), "-4 wallet does not have the \"avoid reuse\" feature enabled");
    EXPECT_EQ(Call(wallet::getbalance, "[null, null, null, true]"), "-4 wallet does not have the \"avoid reuse\" feature enabled");
    const std::string balances = Call(wallet::getbalances, "[]");
    // The member must be missing altogether; a "used" of zero would also be wrong for such a
    // wallet.
    EXPECT_EQ(balances.find("\"used\""), std::string::npos) << balances;
}

} // namespace

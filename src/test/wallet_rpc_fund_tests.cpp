// The funding step's reading of options, fundrawtransaction's order of refusals, and what
// signrawtransactionwithwallet reports about fees, over wallets on a fake chain. A funding call
// that gets past every option reaches the wallet's own funding, which fails for want of coins:
// that -4 marks "accepted" in the tables.

#include <wallet/rpc/fund.h>
#include <wallet/rpc/sign_inputs.h>

#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/weight_limit.h>
#include <core_io.h>
#include <kernel/chainparams_select.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_owned.h>
#include <test/util/wallet_rpc_fixture.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <util/hex.h>
#include <util/time.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using test::Json;
using test::Outcome;
using wallet::CCoinControl;
using wallet::CRecipient;
using wallet::CWallet;

// The wallets funded here own no coins the funding could spend, so reaching this error proves that
// the options were read without a refusal. It says nothing about their effect, which
// OptionsReachTheCoinControl checks.
const std::string ACCEPTED{"-4 Insufficient funds"};

class WalletRpcFund : public test::WalletRpcFixture
{
protected:
    void SetUp() override
    {
        // The base class builds the chain and wallet surroundings, so it runs before this fixture
        // adjusts m_chain.
        WalletRpcFixture::SetUp();
        m_chain.max_estimate_target = 1008;
    }
};

std::vector<CRecipient> Recipients(size_t count)
{
    std::vector<CRecipient> recipients;
    for (size_t i = 0; i < count; ++i) {
        // Each output pays one COIN to a destination of its own, starting from Dest(1), without
        // taking part in the fee. The number is cut to 8 bits, so more than 256 recipients would
        // repeat destinations.
        recipients.push_back(CRecipient{test::Dest(static_cast<uint8_t>(i + 1)), COIN, false});
    }
    return recipients;
}

/** The outcome of funding an empty skeleton for `recipients` outputs under `options`. */
std::string Fund(CWallet& w, const std::string& options, CCoinControl& cc, size_t recipients = 2,
                 bool override_min_fee = true)
{
    // The skeleton transaction is empty and the outputs travel separately as recipients. The
    // caller's coin control is filled in while the options are read, so it can be inspected even
    // though the funding then fails.
    return Outcome([&] {
        wallet::FundTransaction(w, CMutableTransaction{}, Recipients(recipients), Json(options), cc, override_min_fee);
        return UniValue{"funded"};
    });
}

// For callers that care about the outcome alone: the coin control is thrown away, and the minimum
// fee override stays at its default of true.
std::string Fund(CWallet& w, const std::string& options, size_t recipients = 2)
{
    CCoinControl cc;
    return Fund(w, options, cc, recipients);
}

TEST_F(WalletRpcFund, OptionsAreRefusedInTheFundingStepsOrder)
{
    const std::shared_ptr<CWallet> w = Load();
    const std::string txid(64, 'a');
    const std::string address = DestinationToAddress(test::Dest(7));
    const std::string weight = R"({"input_weights": [{"txid": ")" + txid + R"(", "vout": 0, "weight": %W}]})";
    // Puts a value in place of the two characters %W. It works on a copy, so the template can be
    // used again.
    const auto with_weight = [&](const std::string& value) {
        std::string text = weight;
        text.replace(text.find("%W"), 2, value);
        return text;
    };
    const std::string descriptor = "addr(" + DestinationToAddress(test::Dest(1)) + ")";
    struct Case {
        std::string options;
        std::string outcome;
    };
    // Two recipients are funded, so change may go to positions 0 to 2, the last being after both
    // outputs, and 3 is out of bounds. A change_position of 0 next to a changePosition of 5
    // passes, so the first spelling is the one that counts. A maxconf of -1 is compared with a
    // minimum of 0 when none is given. The least input weight is 41 * 4 + 1 = 165, hence the
    // refusal of 164.
    const std::vector<Case> cases{
        // The table's keys are checked (in key order) before the object's unknown keys.
        {R"({"zzz": 1, "add_inputs": "yes"})", "-3 JSON value of type string for field add_inputs is not of expected type bool"},
        {R"({"zzz": 1})", "-3 Unexpected key zzz"},
        // The JSON layer's type error, which the server reports as -3.
        {R"({"add_inputs": null})", "exception: JSON value of type null is not of expected type bool"},
        {R"({"changeAddress": "nowhere"})", "-5 Change address must be a valid vorlane address"},
        {R"({"changePosition": 3})", "-8 changePosition out of bounds"},
        {R"({"changePosition": -1})", "-8 changePosition out of bounds"},
        {R"({"changePosition": 2})", ACCEPTED},
        {R"({"change_position": 0, "changePosition": 5})", ACCEPTED},
        {R"({"change_type": "mldsa87", "changeAddress": ")" + address + R"("})",
         "-8 Cannot specify both change address and address type options"},
        {R"({"change_type": "bech32m"})", "-5 Unknown change type 'bech32m'"},
        {R"({"change_type": "legacy"})", "-5 Unknown change type 'legacy'"},
        {R"({"change_type": "segwit"})", ACCEPTED},
        {R"({"feeRate": 0.0001, "fee_rate": 1})", "-8 Cannot specify both fee_rate (token/vB) and feeRate (COIN/kvB)"},
        {R"({"feeRate": 0.0001, "conf_target": 2})",
         "-8 Cannot specify both conf_target and feeRate. Please provide either a confirmation target in blocks for "
         "automatic fee estimation, or an explicit fee rate."},
        {R"({"feeRate": 0.0001, "estimate_mode": "unset"})", "-8 Cannot specify both estimate_mode and feeRate"},
        {R"({"feeRate": true})", "-3 Amount is not a number or string"},
        {R"({"minconf": -1, "min_conf": 1})", "-8 Negative minconf"},
        {R"({"minconf": 1, "min_conf": 1})",
         "-8 min_conf and minconf options should not both be set. Use minconf (min_conf is deprecated)."},
        {R"({"min_conf": -1})", "-8 Negative min_conf"},
        {R"({"maxconf": -1})", "-8 maxconf can't be lower than minconf: -1 < 0"},
        {R"({"min_conf": 3, "maxconf": 2})", "-8 maxconf can't be lower than minconf: 2 < 3"},
        {R"({"fee_rate": 2, "estimate_mode": "economical"})", "-8 Cannot specify both estimate_mode and fee_rate"},
        {R"({"fee_rate": 2, "estimate_mode": "UNSET"})", ACCEPTED},
        {R"({"fee_rate": null, "conf_target": null, "estimate_mode": null, "include_watching": null})", ACCEPTED},
        {R"({"solving_data": {"scripts": ["0014zz"]}})", "-5 '0014zz' is not hex"},
        {R"({"solving_data": {"descriptors": [")" + descriptor + R"("]}})",
         "-8 Unable to parse descriptor '" + descriptor + "': Missing checksum"},
        {R"({"input_weights": [{"txid": ")" + txid + R"(", "weight": 500}]})", "-8 Invalid parameter, missing vout key"},
        {R"({"input_weights": [{"txid": ")" + txid + R"(", "vout": -1, "weight": 500}]})",
         "-8 Invalid parameter, vout cannot be negative"},
        {R"({"input_weights": [{"txid": ")" + txid + R"(", "vout": 0}]})", "-8 Invalid parameter, missing weight key"},
        {with_weight("164"),
         "-8 Invalid parameter, weight cannot be less than 165 (41 bytes (size of outpoint + sequence + empty scriptSig) * 4 "
         "(witness scaling factor)) + 1 (empty witness)"},
        {with_weight("2392001"), "-8 Invalid parameter, weight cannot be greater than the maximum standard tx weight of 2392000"},
        {R"({"psbt": true, "inputs": [], "add_to_wallet": false, "locktime": 0, "subtract_fee_from_outputs": []})", ACCEPTED},
        {"true", ACCEPTED},
        {"null", ACCEPTED},
    };
    for (const Case& c : cases) EXPECT_EQ(Fund(*w, c.options), c.outcome) << c.options;

    // The weights at the bounds pass their checks; the pre-selected coin they name is unknown.
    for (const std::string value : {"165", "2392000"}) {
        // Looks for the code alone, because an unknown pre-selected coin may be reported with
        // another message than ACCEPTED.
        EXPECT_NE(Fund(*w, with_weight(value)).find("-4 "), std::string::npos) << value;
    }
    // With no recipients a faulty option is still reported first; the missing outputs come up once
    // the options are in order.
    EXPECT_EQ(Fund(*w, "{}", /*recipients=*/0), "-8 TX must have at least one output");
    EXPECT_EQ(Fund(*w, R"({"change_type": "bech32m"})", /*recipients=*/0), "-5 Unknown change type 'bech32m'");
}

TEST_F(WalletRpcFund, OptionsReachTheCoinControl)
{
    const std::shared_ptr<CWallet> w = Load();
    // Asked directly, never by its name, which the registered wallet holds.
    const std::shared_ptr<CWallet> watch_only = NewWallet();
    ASSERT_TRUE(watch_only->AdoptWalletFlags(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    WITH_LOCK(watch_only->m_wallet_mutex, watch_only->SetLastBlockProcessedInMem(0, uint256{}));

    // feeRate is per 1,000 vB in COIN and always overrides the wallet's floor.
    CCoinControl cc;
    // The override is passed as false, so the true found below can come from feeRate alone.
    Fund(*w, R"({"feeRate": 0.0001})", cc, 2, /*override_min_fee=*/false);
    // 0.0001 COIN is 10,000 of the smallest units, already per 1,000 vB, so no further scaling
    // applies. For fee_rate below, which is per vB, 2.5 becomes 2.5 * 1,000 = 2,500.
    EXPECT_EQ(cc.m_fee_rate->GetFeePerK(), 10'000);
    EXPECT_TRUE(cc.m_override_fee_rate);

    // fee_rate overrides only when the command asks, and makes the payment replaceable.
    for (const bool override_min : {false, true}) {
        CCoinControl rate;
        Fund(*w, R"({"fee_rate": "2.5"})", rate, 2, override_min);
        EXPECT_EQ(rate.m_fee_rate->GetFeePerK(), 2'500);
        EXPECT_EQ(rate.m_override_fee_rate, override_min);
        EXPECT_EQ(rate.m_replaceable, std::optional<bool>{true});
    }
    CCoinControl kept;
    Fund(*w, R"({"fee_rate": 2, "replaceable": false})", kept);
    // An explicit replaceable option wins over the true that fee_rate would set.
    EXPECT_EQ(kept.m_replaceable, std::optional<bool>{false});

    // Watch-only selection: null follows the wallet, a bool decides, an option object reads
    // include_watching before its camelCase twin.
    const auto watching = [&](CWallet& wallet, const std::string& options) {
        CCoinControl c;
        Fund(wallet, options, c);
        return c.m_include_watching;
    };
    EXPECT_FALSE(watching(*w, "null"));
    EXPECT_TRUE(watching(*watch_only, "null"));
    EXPECT_TRUE(watching(*w, "true"));
    EXPECT_FALSE(watching(*watch_only, "false"));
    EXPECT_FALSE(watching(*watch_only, R"({"include_watching": false, "includeWatching": true})"));

    // A weight names a coin the funding must spend, even one the skeleton does not.
    CCoinControl weighed;
    const COutPoint outpoint{Txid::FromUint256(test::SmallHash(3)), 1};
    const std::string entry = R"({"txid": ")" + outpoint.hash.GetHex() + R"(", "vout": 1, "weight": )";
    // The same coin is listed twice. The later weight replaces the earlier one, so 700 is stored,
    // neither 300 nor their sum of 1,000.
    Fund(*w, R"({"input_weights": [)" + entry + "300}, " + entry + "700}]}", weighed);
    EXPECT_TRUE(weighed.IsInputSelected(outpoint));
    EXPECT_EQ(weighed.GetInputWeight(outpoint), std::optional<int64_t>{700});

    CCoinControl depth;
    Fund(*w, R"({"min_conf": 2, "maxconf": 9, "add_inputs": false, "segwit_inputs_only": true, "max_tx_weight": 4000})", depth);
    EXPECT_EQ(std::tuple(depth.m_min_conf, depth.m_max_conf, depth.m_add_inputs, depth.m_segwit_inputs_only,
                         depth.m_max_tx_weight),
              std::tuple(2, 9, false, true, std::optional<int32_t>{4000}));
}

TEST_F(WalletRpcFund, FundRawTransactionReadsSubtractFeeBeforeOptions)
{
    Load();
    CMutableTransaction tx;
    tx.vout.emplace_back(COIN, test::Script(9));
    tx.vout.emplace_back(COIN, test::Script(8));
    const std::string hex = "\"" + EncodeHexTransaction(CTransaction{tx}) + "\"";
    // The rest is appended straight after the transaction, so it must bring its own leading comma,
    // or be empty.
    const auto fund = [&](const std::string& rest) { return Call(&wallet::fundrawtransaction, "[" + hex + rest + "]"); };

    const std::string prefix = "-8 Invalid parameter 'subtract fee from output', ";
    // Holds two faults, an unknown destination and an unknown key. The destination is reported,
    // which shows that the subtraction list is read before the options are checked.
    EXPECT_EQ(fund(R"(, {"subtractFeeFromOutputs": ["x"], "zzz": 1})"), prefix + "destination x not found in tx outputs");
    EXPECT_EQ(fund(R"(, {"subtractFeeFromOutputs": ["dummy", "dummy"]})"), prefix + "duplicated position: 0");
    // The transaction has outputs 0 and 1, so 2 is the first position that is too large. It is
    // reported ahead of the unknown change type.
    EXPECT_EQ(fund(R"(, {"subtractFeeFromOutputs": [2], "change_type": "bech32m"})"), prefix + "position too large: 2");
    EXPECT_EQ(fund(R"(, {"subtractFeeFromOutputs": ["dummy", 1]})"), ACCEPTED);
    // The list under this key is not looked up among the outputs at this step, so x raises no
    // refusal here.
    EXPECT_EQ(fund(R"(, {"subtract_fee_from_outputs": ["x"]})"), ACCEPTED);
    EXPECT_EQ(fund(R"(, true)"), ACCEPTED);
    EXPECT_EQ(fund(R"(, 5)"), "exception: JSON value of type number is not of expected type object");

    // iswitness chooses the serialization; a transaction without inputs only reads without it.
    EXPECT_EQ(fund(R"(, null, false)"), ACCEPTED);
    // In the witness serialization a zero where the input count belongs is taken for the marker
    // byte, so a transaction without inputs cannot be read that way.
    EXPECT_EQ(fund(R"(, null, true)"), "-22 TX decode failed");
    EXPECT_EQ(Call(&wallet::fundrawtransaction, R"(["00"])"), "-22 TX decode failed");

    CMutableTransaction empty;
    EXPECT_EQ(Call(&wallet::fundrawtransaction, "[\"" + EncodeHexTransaction(CTransaction{empty}) + "\"]"),
              "-8 TX must have at least one output");
}

TEST_F(WalletRpcFund, SignRawTransactionReportsTheFeeOnlyForWitnessInputsWithKnownAmounts)
{
    const std::shared_ptr<CWallet> w = Load();
    const CScript witness = test::ScriptAt(test::AddDescriptorManager(*w, "wpkh(" + test::FixedXprv(1) + "/0/*)"), 0);
    const CScript key_hash = test::ScriptAt(test::AddDescriptorManager(*w, "pkh(" + test::FixedXprv(2) + "/0/*)"), 0);
    const COutPoint witness_coin{Txid::FromUint256(test::SmallHash(1)), 0};
    const COutPoint key_hash_coin{Txid::FromUint256(test::SmallHash(2)), 0};
    // The coins exist in the chain's set of unspent outputs and are not recorded as wallet
    // transactions, so the command has to learn their scripts and amounts from the chain.
    m_chain.utxos[witness_coin] = Coin{CTxOut{5 * COIN, witness}, 1, false};
    m_chain.utxos[key_hash_coin] = Coin{CTxOut{5 * COIN, key_hash}, 1, false};

    const auto spend = [](std::vector<COutPoint> inputs) {
        CMutableTransaction tx;
        for (const COutPoint& in : inputs) tx.vin.emplace_back(in);
        tx.vout.emplace_back(4 * COIN, test::Script(9));
        return "\"" + EncodeHexTransaction(CTransaction{tx}) + "\"";
    };
    // Condenses the answer into one line. The fee is shown with its value, the fee rate just by
    // its presence, and the errors by their number.
    const auto sign = [&](const std::string& params) {
        const UniValue result = Json(Call(&wallet::signrawtransactionwithwallet, params));
        return std::string{result["complete"].IsTrue() ? "complete" : "incomplete"} +
               (result.FindValue("fee").IsNull() ? "" : " fee=" + result["fee"].GetValStr()) +
               (result.FindValue("feerate").IsNull() ? "" : " feerate") +
               (result.FindValue("errors").IsNull() ? "" : " errors=" + std::to_string(result["errors"].size()));
    };

    // The input brings 5 COIN and the output takes 4, so the fee is 1.
    EXPECT_EQ(sign("[" + spend({witness_coin}) + "]"), "complete fee=1.00000000 feerate");
    // Both amounts are known, 10 COIN in all, yet no fee is reported: a signature for a key hash
    // input does not commit to the amount spent, so a wrong amount would go unnoticed.
    EXPECT_EQ(sign("[" + spend({witness_coin, key_hash_coin}) + "]"), "complete");
    // A spent output nobody knows leaves that input unsigned, and the others too: every input's
    // signature commits to all spent outputs.
    EXPECT_EQ(sign("[" + spend({witness_coin, COutPoint{Txid::FromUint256(test::SmallHash(5)), 0}}) + "]"), "incomplete errors=2");

    // A witness coin described without its amount cannot be signed: the whole call fails.
    const std::string no_amount = R"([{"txid": ")" + witness_coin.hash.GetHex() + R"(", "vout": 0, "scriptPubKey": ")" +
                                  HexStr(witness) + R"("}])";
    // The chain knows this coin with its amount, but the description in the call takes precedence,
    // and it has none. The message prints the output with MAX_MONEY where the amount is missing.
    EXPECT_EQ(Call(&wallet::signrawtransactionwithwallet, "[" + spend({witness_coin}) + ", " + no_amount + "]"),
              "-3 Missing amount for " + (CTxOut{MAX_MONEY, witness}.ToString()));
    EXPECT_EQ(Call(&wallet::signrawtransactionwithwallet, "[" + spend({witness_coin}) + R"(, null, "all"])"),
              "-8 'all' is not a valid sighash parameter.");
    EXPECT_EQ(sign("[" + spend({witness_coin}) + R"(, null, "DEFAULT"])"), "complete fee=1.00000000 feerate");
    EXPECT_EQ(Call(&wallet::signrawtransactionwithwallet, R"(["00"])"),
              "-22 TX decode failed. Make sure the tx has at least one input.");
}

} // namespace

// walletcreatefundedpsbt refuses a PSBT no request could carry back only after its funding has
// locked the coins it chose: the refusal must leave the locks as it found them, also those the
// user set before, while a PSBT handed out keeps its coins locked.
TEST_F(WalletRpcFund, ARefusedFundedPsbtLeavesTheLocksAsTheyWere)
{
    const std::optional<int64_t> limit = CurrentMaxRequestBodySize();
    ASSERT_TRUE(limit);
    constexpr int TIP{200};
    const int64_t now = GetTimeSeconds();
    // The coins below are confirmed in this block. Chain and wallet are given the same tip, hash
    // and height alike, so that the two agree on their depth.
    m_chain.blocks[test::SmallHash(200)] = test::FakeChain::Block{TIP, now, now, now, true, {}};
    const std::shared_ptr<CWallet> w = Load();
    WITH_LOCK(w->m_wallet_mutex, w->SetLastBlockProcessedInMem(TIP, test::SmallHash(200)));
    const wallet::DescriptorScriptPubKeyMan& keys =
        test::AddDescriptorManager(*w, "wpkh(" + test::FixedXprv(3) + "/0/*)");

    // Every wallet input carries its whole parent: a parent of 80% of the limit in raw bytes is
    // more than the limit in base64.
    const auto coin = [&](int n, size_t padding) {
        // The spendable output is at index 0, which the returned outpoint and the inputs built
        // later rely on. The padding sits in a second output of value 0 that nobody can spend, so
        // it makes the parent larger without adding a coin.
        std::vector<std::pair<CScript, CAmount>> outputs{{test::ScriptAt(keys, n), 10 * COIN}};
        if (padding > 0) outputs.emplace_back(CScript{} << OP_RETURN << std::vector<unsigned char>(padding, 0x55), 0);
        // The input differs with n, so each parent has its own id.
        const CTransactionRef parent =
            test::MakeTx({COutPoint{Txid::FromUint256(test::SmallHash(static_cast<uint8_t>(n + 1))), 0}}, outputs);
        test::PutWalletTx(*w, parent, wallet::TxStateConfirmed{test::SmallHash(200), TIP, 0});
        return COutPoint{parent->GetHash(), 0};
    };
    // Base64 turns 3 bytes into 4 characters, so 0.8 of the limit grows to about 1.07 times the
    // limit from this parent alone.
    const COutPoint big = coin(0, static_cast<size_t>(*limit) * 8 / 10);
    const COutPoint user_locked = coin(1, 0);
    const COutPoint small = coin(2, 0);
    WITH_LOCK(w->m_wallet_mutex, (void)w->LockOutput(user_locked)); // in memory only: cannot fail
    // Takes the locked coins as a set of names, so a comparison does not depend on their order and
    // shows a coin that is missing as well as one too many.
    const auto locks = [&] {
        std::vector<COutPoint> locked;
        WITH_LOCK(w->m_wallet_mutex, w->ListLockedOutputs(locked));
        std::set<std::string> names;
        for (const COutPoint& out : locked) names.insert(out.ToString());
        return names;
    };
    const std::string change = DestinationToAddress(test::Dest(8));
    const auto create = [&](const std::vector<COutPoint>& inputs) {
        std::string list;
        for (const COutPoint& in : inputs) {
            list += std::string{list.empty() ? "" : ", "} + R"({"txid": ")" + in.hash.GetHex() + R"(", "vout": 0})";
        }
        return Call(&wallet::walletcreatefundedpsbt,
                    "[[" + list + R"(], [{")" + DestinationToAddress(test::Dest(9)) +
                        R"(": 1}], 0, {"lockUnspents": true, "fee_rate": 1, "changeAddress": ")" + change + R"("}])");
    };

    // One input is locked by the funding and the other was locked by the user before. Undoing the
    // funding's locks must free the first and leave the second, so simply unlocking all inputs
    // would fail the check below.
    const std::string refused = create({big, user_locked});
    // The expected start is 11 characters long. The failure text is cut to 200 characters because
    // an answer that was not refused could be as large as the PSBT.
    EXPECT_EQ(refused.substr(0, 11), "-1 PSBT of ") << refused.substr(0, 200);
    EXPECT_NE(refused.find("request body limit of " + std::to_string(*limit) + " bytes"), std::string::npos)
        << refused.substr(0, 200);
    EXPECT_EQ(locks(), std::set<std::string>{user_locked.ToString()});

    const UniValue created = Json(create({small}));
    EXPECT_TRUE(created["psbt"].IsStr()) << created.Serialize().substr(0, 200);
    // The successful call adds the coin it chose to the user's lock, and the big one from the
    // refused call is still free.
    EXPECT_EQ(locks(), (std::set<std::string>{user_locked.ToString(), small.ToString()}));
}

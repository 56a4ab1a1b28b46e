// The finishing step shared by send and sendall (which members answer for complete and
// incomplete transactions under each add_to_wallet and psbt choice, and when it commits), and
// sendall's shares and refusal order, over wallets holding one confirmed coin on a fake chain.

#include <wallet/rpc/send_general.h>
#include <wallet/rpc/sendall.h>

#include <common/args.h>
#include <core_io.h>
#include <kernel/chainparams_select.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_owned.h>
#include <test/util/wallet_rpc_fixture.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using test::Json;
using test::Outcome;
using wallet::CWallet;

// Height of the fake chain's block, of the wallet's last processed block and of the coin's
// confirmation. As all three agree, the coin has exactly one confirmation.
constexpr int TIP{200};

// Provides a wallet with one known coin. Load must come before Spend, because Spend takes its
// input from m_funding, which each Load replaces.
class WalletRpcSendFamily : public test::WalletRpcFixture
{
protected:
    void SetUp() override
    {
        WalletRpcFixture::SetUp();
        m_chain.max_estimate_target = 1008;
        const int64_t now = GetTimeSeconds();
        // Stored under the hash that Load gives for both the last processed block and the coin's
        // block, so the wallet and the chain speak of the same block.
        m_chain.blocks[test::SmallHash(200)] = test::FakeChain::Block{TIP, now, now, now, true, {}};
    }

    /** The wallet "w" in the context with the wpkh descriptor of a fixed key (its private key
     *  only when `signer`) and one confirmed coin of `value` paying the descriptor's first script. */
    std::shared_ptr<CWallet> Load(bool signer, CAmount value = 10 * COIN)
    {
        std::shared_ptr<CWallet> w = NewWallet();
        if (!signer) {
            // The flag is set before the descriptor is added, because that descriptor will carry
            // only a public key.
            EXPECT_TRUE(w->AdoptWalletFlags(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS));
        }
        WITH_LOCK(w->m_wallet_mutex, w->SetLastBlockProcessedInMem(TIP, test::SmallHash(200)));
        const CExtKey key = test::FixedExtKey(3);
        const std::string text = signer ? EncodeExtendedKey(key) : EncodeExtendedPubKey(key.ToExtPubKey());
        const CScript script = test::ScriptAt(test::AddDescriptorManager(*w, "wpkh(" + text + "/0/*)"), 0);
        m_funding = test::MakeTx({COutPoint{Txid::FromUint256(test::SmallHash(1)), 0}}, {{script, value}});
        test::PutWalletTx(*w, m_funding, wallet::TxStateConfirmed{test::SmallHash(200), TIP, 0});
        return Register(std::move(w));
    }

    /** A payment of 1 COIN out of the wallet's coin, change left to the fee. */
    CMutableTransaction Spend() const
    {
        CMutableTransaction tx;
        // Built by hand and unsigned, so the step under test has to do the signing. With the
        // default coin of 10 COIN, the fee comes to 9 COIN.
        tx.vin.emplace_back(COutPoint{m_funding->GetHash(), 0}, CScript{}, 0xfffffffd);
        tx.vout.emplace_back(COIN, test::Script(9));
        return tx;
    }

    CTransactionRef m_funding;
};

/** The result's keys in order, with "complete"'s value. */
std::string Members(const UniValue& result)
{
    // Puts a space after each key and then the state, so a result holding txid and complete, with
    // complete true, reads "txid complete (complete)".
    std::string text;
    for (const std::string& key : result.Keys()) text += key + " ";
    return text + (result["complete"].IsTrue() ? "(complete)" : "(incomplete)");
}

TEST_F(WalletRpcSendFamily, FinishingAnswersAndCommitsByCompletenessAndChoice)
{
    struct Case {
        bool signer;
        std::string options;
        std::string members;
        bool stored;
    };
    // A wallet that cannot sign gets a psbt whatever it asks for, and nothing is stored. A signing
    // wallet commits only in the last row; asking for a psbt, or declining add_to_wallet, returns
    // the finished transaction instead. The row with both options false shows that "psbt": false
    // does not suppress the psbt member once add_to_wallet is false.
    const std::vector<Case> cases{
        {false, "{}", "psbt complete (incomplete)", false},
        {false, R"({"add_to_wallet": false})", "psbt complete (incomplete)", false},
        {false, R"({"psbt": true})", "psbt complete (incomplete)", false},
        {true, R"({"psbt": true})", "psbt txid hex complete (complete)", false},
        {true, R"({"add_to_wallet": false})", "psbt txid hex complete (complete)", false},
        {true, R"({"psbt": false, "add_to_wallet": false})", "psbt txid hex complete (complete)", false},
        {true, R"({"add_to_wallet": true, "psbt": true})", "psbt txid hex complete (complete)", false},
        {true, "{}", "txid complete (complete)", true},
    };
    for (const Case& c : cases) {
        const std::shared_ptr<CWallet> w = Load(c.signer);
        const UniValue result = wallet::FinishSpendTransaction(*w, Json(c.options), Spend());
        EXPECT_EQ(Members(result), c.members) << c.options;
        const UniValue& txid = result["txid"];
        // The type check has to come first: incomplete results have no txid, and the && keeps
        // ParseHashArg from being given a missing value.
        const bool stored = txid.IsStr() &&
                            WITH_LOCK(w->m_wallet_mutex, return w->FindWalletTx(ParseHashArg(txid, "txid")) != nullptr);
        EXPECT_EQ(stored, c.stored) << c.options;
        // Empties the list of loaded wallets so that the next Load can register a wallet "w"
        // again. The wallet after the loop needs this too.
        LOCK(m_context.wallet_list_mutex);
        m_context.loaded_wallets.clear();
    }

    // A commit the pool refuses still answers, with the reason first; the transaction is
    // abandoned, so its coins are free again.
    const std::shared_ptr<CWallet> w = Load(/*signer=*/true);
    // Both switches matter here: the wallet has to submit what it commits, and the chain has to
    // turn the submission down.
    WITH_LOCK(w->m_wallet_mutex, w->m_broadcast_transactions = true);
    m_chain.accept_broadcasts = false;
    const UniValue result = wallet::FinishSpendTransaction(*w, Json("{}"), Spend());
    EXPECT_EQ(Members(result), "warnings txid complete (complete)");
    EXPECT_EQ(result["warnings"][0].GetValStr(),
              "Transaction was refused by the memory pool and abandoned, so its inputs can be spent again: refused");
    // The lookup still finds the transaction, so abandoning it marks the entry and does not erase
    // it.
    EXPECT_TRUE(WITH_LOCK(w->m_wallet_mutex, return w->FindWalletTx(ParseHashArg(result["txid"], "txid"))->isAbandoned()));
}

TEST_F(WalletRpcSendFamily, SendAllSharesTheRemainderWithTheOddTokensFirst)
{
    Load(/*signer=*/true, 10 * COIN + 2);
    const std::string a = DestinationToAddress(test::Dest(21));
    const std::string b = DestinationToAddress(test::Dest(22));
    const std::string c = DestinationToAddress(test::Dest(23));
    const std::string fixed = DestinationToAddress(test::Dest(24));
    // Three addresses without an amount surround one with a fixed amount. Outputs keep the order
    // of the request, so index 1 is the fixed payment and 0, 2 and 3 are the shares.
    const UniValue result = Json(Call(&wallet::sendall, R"([[")" + a + R"(", {")" + fixed + R"(": 1}, ")" + b + R"(", ")" +
                                                         c + R"("], null, "unset", 1.5, {"psbt": true}])"));
    CMutableTransaction tx;
    ASSERT_TRUE(DecodeHexTransaction(tx, result["hex"].GetValStr(), false, true)) << result.Serialize();
    ASSERT_EQ(tx.vout.size(), 4U);
    const CAmount remainder = tx.vout[0].nValue + tx.vout[2].nValue + tx.vout[3].nValue;
    EXPECT_EQ(tx.vout[1].nValue, COIN);
    // Each share is the remainder divided by three, and what the division leaves goes to the first
    // address. A remainder of 11, for example, would split into 5, 3 and 3.
    EXPECT_EQ(std::vector<CAmount>({tx.vout[0].nValue, tx.vout[2].nValue, tx.vout[3].nValue}),
              std::vector<CAmount>({remainder / 3 + remainder % 3, remainder / 3, remainder / 3}));
    // The fee is the explicit rate on the worst-case size, so it is paid exactly once.
    const CAmount fee = 10 * COIN + 2 - remainder - COIN;
    EXPECT_GT(fee, 0);
    // At 1.5 tokens per vB this bound allows 1000 vB, well above the size of a transaction with
    // one input and four outputs.
    EXPECT_LT(fee, 1500);
}

TEST_F(WalletRpcSendFamily, SendAllRefusesInItsOrder)
{
    // One wallet serves every row, since a refused call must leave the coin unspent for the next
    // one.
    const std::shared_ptr<CWallet> w = Load(/*signer=*/true, 10 * COIN);
    const std::string a = "\"" + DestinationToAddress(test::Dest(21)) + "\"";
    const std::string fixed = "\"" + DestinationToAddress(test::Dest(24)) + "\"";
    const std::string unknown = R"({"txid": ")" + std::string(64, '1') + R"(", "vout": 0})";
    m_chain.dust_relay_fee = CFeeRate{3000};
    // Rates are given per 1000 vB, so this is the 1.000 token/vB quoted in the fee rate refusal.
    WITH_LOCK(w->m_wallet_mutex, w->m_min_fee = CFeeRate{1000});
    struct Case {
        std::string params;
        std::string outcome;
    };
    // Several rows break two rules at once, and the reply shows which is checked first: a low fee
    // rate comes before send_max with inputs, and that before an unknown input. send_max is
    // refused beside inputs even when false, so its presence counts. Among the amounts, 9.99999999
    // of the 10 COIN leaves a single token, which is enough for the outputs but not for the fee,
    // while 9.999997 leaves 300 tokens, which cover the fee but not a useful output.
    const std::vector<Case> cases{
        {"[[{" + fixed + ": 1}]]", "-8 Must provide at least one address without a specified amount"},
        {"[[" + a + R"(], null, "unset", null, {"minconf": -1, "maxconf": -2}])", "-8 Invalid minconf (minconf cannot be negative): -1"},
        {"[[" + a + R"(], null, "unset", null, {"maxconf": -1}])", "-8 maxconf can't be lower than minconf: -1 < 0"},
        {"[[" + a + R"(], null, "unset", 0.5, {"send_max": true, "inputs": [)" + unknown + "]}]",
         "-8 Fee rate (0.500 token/vB) is lower than the minimum fee rate setting (1.000 token/vB)"},
        {"[[" + a + R"(], null, "unset", null, {"send_max": false, "inputs": [)" + unknown + "]}]",
         "-8 Cannot combine send_max with specific inputs."},
        {"[[" + a + R"(], null, "unset", null, {"inputs": [)" + unknown + "]}]",
         "-8 Input not found. UTXO (" + std::string(64, '1') + ":0) is not part of wallet."},
        {"[[" + a + ", " + a + "]]", "-8 Invalid parameter, duplicated address: " + a.substr(1, a.size() - 2)},
        {"[[{" + fixed + ": 11}, " + a + "]]", "-6 Assigned more value to outputs than available funds."},
        {"[[{" + fixed + ": 9.99999999}, " + a + "]]", "-6 Insufficient funds for fees after creating specified outputs."},
        {"[[{" + fixed + ": 0.00000001}, " + a + "]]",
         "-8 Specified output amount to " + fixed.substr(1, fixed.size() - 2) + " is below dust threshold."},
        // About 140 tokens of fee at 1 token/vB leave a share far below the dust threshold.
        {"[[{" + fixed + ": 9.999997}, " + a + R"(], null, "unset", 1])", "-6 Dynamically assigned remainder results in dust output."},
    };
    for (const Case& c : cases) EXPECT_EQ(Call(&wallet::sendall, c.params), c.outcome) << c.params;

    // The fee limit comes before the pool's value.
    WITH_LOCK(w->m_wallet_mutex, w->m_default_max_tx_fee = 10);
    // Ten tokens cannot pay for a transaction of more than 100 vB at the minimum of 1 token/vB, so
    // a request with nothing else wrong runs into the limit.
    EXPECT_EQ(Call(&wallet::sendall, "[[" + a + "]]"), "-4 Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    // The one entry is the funding transaction, so none of the refused calls stored a spend.
    EXPECT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->mapWallet.size()), 1U);
}

// Each row needs its own coin value and fallback setting, so unlike the test above it loads a new
// wallet every time.
TEST_F(WalletRpcSendFamily, SendAllRefusesWhatItsCoinsCannotPay)
{
    const std::string a = "\"" + DestinationToAddress(test::Dest(21)) + "\"";
    const std::string unknown = R"({"txid": ")" + std::string(64, '1') + R"(", "vout": 0})";
    struct Case {
        std::string name;
        CAmount coin;
        bool allow_fallback;
        std::string params;
        std::string outcome;
    };
    // The second row names an input the wallet does not have, yet the reply is about the
    // confirmation bound, so that conflict is found before the inputs are looked up. In the third,
    // about 110 vB at 10 tokens cost 1100 against a coin of 1000. In the last, a witness key hash
    // input of about 68 vB costs some 1360 at 20 tokens, more than the 1000 it brings in.
    const std::vector<Case> cases{
        {"estimate fell back, fallback disabled", 10 * COIN, false, "[[" + a + "]]",
         "-4 Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable -fallbackfee."},
        {"inputs with a confirmation bound", 10 * COIN, true,
         "[[" + a + R"(], null, "unset", null, {"minconf": 1, "inputs": [)" + unknown + "]}]",
         "-8 Cannot combine minconf or maxconf with specific inputs."},
        // About 110 vB at 10 tokens each is more than the coin holds.
        {"coin below the fee", 1000, true, "[[" + a + R"(], null, "unset", 10])",
         "-6 Total value of UTXO pool too low to pay for transaction. Try using lower feerate or excluding "
         "uneconomic UTXOs with 'send_max' option."},
        // Its own input costs more than the coin, so send_max leaves it and nothing pays the fee.
        {"send_max leaves the only coin", 1000, true, "[[" + a + R"(], null, "unset", 20, {"send_max": true}])",
         "-6 Total value of UTXO pool too low to pay for transaction, try using lower feerate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<CWallet> w = Load(/*signer=*/true, c.coin);
        // Set before the call because the first row gives no fee rate and so depends on whether
        // the fallback may be used.
        WITH_LOCK(w->m_wallet_mutex, w->m_allow_fallback_fee = c.allow_fallback);
        EXPECT_EQ(Call(&wallet::sendall, c.params), c.outcome);
        // The list lock is taken only after sendall has returned, and is released at the end of
        // the row, before the next Load registers its wallet.
        LOCK(m_context.wallet_list_mutex);
        m_context.loaded_wallets.clear();
    }
}

} // namespace

// The wallet's coin and HD-key commands over a registered descriptor wallet: where the unspent
// listing stops and how it orders output types, the all-or-nothing checks of coin locks and a
// the record a persistent lock leaves, simulated transactions in the wrong order or spending an
// output twice, HD keys of a descriptor that mixes two extended keys with a WIF key, and new
// descriptors when one side already exists.

#include <wallet/rpc/coins.h>
#include <wallet/rpc/hdkeys.h>
#include <wallet/rpc/sweep.h>
#include <wallet/rpc/util.h>

#include <common/args.h>
#include <node/context.h>
#include <rpc/server.h>
#include <kernel/chainparams_select.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <script/key.h>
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
#include <core_io.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/rpc/addresses.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using wallet::CWallet;

// Pay confirms its transactions at this height and Make sets the wallet's last block to the same
// height, so a paid coin has 200 - 200 + 1 = 1 confirmation. That just meets the minconf of 1 that
// the listunspent calls below pass.
constexpr int TIP_HEIGHT{200};
// The one block these tests know. SetUp enters it in the chain, Make names it as the last
// processed block and Pay as the confirming block; the three have to agree.
const uint256 TIP{test::SmallHash(0x77)};

// Fixture for the wallet commands. A test calls Make first, because Address, Call and Result go to
// the wallet named "w" unless told otherwise, and then funds that wallet through Pay.
class WalletRpcCoins : public test::WalletRpcLoaderFixture
{
protected:
    void SetUp() override
    {
        // The base class sets up first; the tip is added to its chain afterwards.
        WalletRpcLoaderFixture::SetUp();
        m_chain.blocks[TIP].height = TIP_HEIGHT;
    }

    // Passing flags replaces the default instead of adding to it, so a caller that wants another
    // flag has to repeat WALLET_FLAG_DESCRIPTORS. The wallet's mutex is held while the tip is set.
    std::shared_ptr<CWallet> Make(const std::string& name, uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS)
    {
        std::shared_ptr<CWallet> w = Create(name, flags);
        LOCK(w->m_wallet_mutex);
        w->SetLastBlockProcessed(TIP_HEIGHT, TIP);
        return w;
    }

    // Gives a call's outcome as one string: the serialized result, or the error code, a space and
    // the message, as in "-3 Amount out of range". Comparing that string checks code and message
    // together, and successes and failures fit in one table.
    std::string Call(RPCHelpMan (*command)(), const std::string& params, const std::string& name = "w")
    {
        return test::Outcome([&] { return Result(command, params, name); });
    }
    // The result as a value, for calls that are expected to succeed and whose members are
    // examined. Call runs this same method and turns what comes out of it into text.
    UniValue Result(RPCHelpMan (*command)(), const std::string& params, const std::string& name = "w")
    {
        return Execute(command, params, name);
    }

    /** A new receiving address of `type` of the wallet "w". */
    std::string Address(const std::string& type, const std::string& label = "")
    {
        // The label and type are pasted into the JSON text without escaping, so neither may
        // contain a quote or a backslash.
        return Result(wallet::getnewaddress, "[\"" + label + "\",\"" + type + "\"]").GetValStr();
    }

    /** A confirmed wallet transaction paying `amount` to each address, in order. */
    CTransactionRef Pay(CWallet& w, const std::vector<std::string>& addresses, CAmount amount = COIN,
                        std::vector<COutPoint> inputs = {})
    {
        CMutableTransaction mtx;
        // Without given inputs the transaction spends a made-up outpoint. The counter makes it
        // differ from call to call, so paying the same address the same amount twice gives two
        // txids. Only the low byte of the counter is used, so this holds for up to 256 calls in
        // one test.
        if (inputs.empty()) inputs.emplace_back(Txid::FromUint256(test::SmallHash(static_cast<uint8_t>(++m_nonce))), 0);
        for (const COutPoint& in : inputs) mtx.vin.emplace_back(in);
        for (const std::string& address : addresses) {
            // Output n pays addresses[n], so a test can tell by the vout which address a coin
            // belongs to. An address given twice gets two outputs.
            mtx.vout.emplace_back(amount, ScriptForDestination(AddressToDestination(address)));
        }
        const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
        LOCK(w.m_wallet_mutex);
        // This changes the wallet alone. A test whose command also looks the coin up in the chain
        // has to add it to m_chain.utxos itself.
        w.AddToWallet(tx, wallet::TxStateConfirmed{TIP, TIP_HEIGHT, 0});
        return tx;
    }

    int m_nonce{0};
};

// The output indexes in the order of the listing, which the tests compare to check sorting as well
// as content. An index identifies a coin only when the listed coins come from one transaction.
std::vector<int64_t> Vouts(const UniValue& listing)
{
    std::vector<int64_t> vouts;
    for (const UniValue& entry : listing.Values()) vouts.push_back(entry["vout"].getInt<int64_t>());
    return vouts;
}

TEST_F(WalletRpcCoins, ListunspentLimitsTypesAndFilters)
{
    const std::shared_ptr<CWallet> w = Make("w");
    const std::string a = Address("bech32", "alpha");
    const std::string b1 = Address("bech32");
    const std::string b2 = Address("bech32");
    // Outputs of one transaction are visited by index: b1, b2, then a.
    Pay(*w, {b1, b2, a});

    // The count stops the listing before the address filter looks: nothing of a is left.
    EXPECT_EQ(Result(wallet::listunspent, "[1,9999999,[\"" + a + "\"],true,{\"maximumCount\":2}]").size(), 0u);
    // The same filter without the count finds the coin, so the empty listing above is due to the
    // count and not to the address.
    EXPECT_EQ(Result(wallet::listunspent, "[1,9999999,[\"" + a + "\"]]").size(), 1u);
    // A negative count wraps to no limit, as 0 is no limit.
    EXPECT_EQ(Vouts(Result(wallet::listunspent, "[1,9999999,[],true,{\"maximumCount\":-1}]")),
              (std::vector<int64_t>{0, 1, 2}));
    // The coins are 1 COIN each. For the sum of 1.5 in the next check, the first coin gives 1,
    // which is too little, and the second gives 2, so two are listed and the third is not reached.
    EXPECT_EQ(Vouts(Result(wallet::listunspent, "[1,9999999,[],true,{\"maximumCount\":0}]")).size(), 3u);
    // The coin that reaches the sum is included.
    EXPECT_EQ(Result(wallet::listunspent, "[1,9999999,[],true,{\"minimumSumAmount\":\"1.5\"}]").size(), 2u);

    const UniValue labelled = Result(wallet::listunspent, "[1,9999999,[\"" + a + "\"]]")[0];
    EXPECT_EQ(labelled["label"].GetValStr(), "alpha");
    // "safe" closes the entry. This wallet lacks the avoid_reuse flag; the next test checks what
    // is put in front of "safe" when it is set.
    EXPECT_EQ(labelled.Keys().back(), "safe");
    EXPECT_EQ(labelled["parent_descs"].size(), 1u);

    // Bad input, in the handler's order: addresses before options.
    struct Case {
        std::string params;
        std::string outcome;
    };
    // The third row has a bad address and a bad option at once, and the address error is the one
    // reported; the fourth row has the same option alone and shows that it is refused too.
    const std::vector<Case> cases{
        {"[1,9999999,[\"nonsense\"]]", "-5 Invalid Vorlane address: nonsense"},
        {"[1,9999999,[\"" + a + "\",\"" + a + "\"]]", "-8 Invalid parameter, duplicated address: " + a},
        {"[1,9999999,[\"nonsense\"],true,{\"colour\":1}]", "-5 Invalid Vorlane address: nonsense"},
        {"[1,9999999,[],true,{\"colour\":1}]", "-3 Unexpected key colour"},
        {"[1,9999999,[],true,{\"maximumCount\":\"2\"}]",
         "-3 JSON value of type string for field maximumCount is not of expected type number"},
        {"[1,9999999,[],true,{\"minimumAmount\":-1}]", "-3 Amount out of range"},
        // minconf above maxconf lists nothing, without an error.
        {"[5,4]", "[]"},
    };
    for (const Case& c : cases) EXPECT_EQ(Call(wallet::listunspent, c.params), c.outcome) << c.params;
}

TEST_F(WalletRpcCoins, ListunspentAmountWindowAndReuseField)
{
    const std::shared_ptr<CWallet> w = Make("w", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_AVOID_REUSE);
    const std::string one = Address("bech32");
    const std::string two = Address("bech32");
    // Two calls, because Pay gives every output of a transaction the same amount.
    Pay(*w, {one}, COIN);
    Pay(*w, {two}, 2 * COIN);
    struct Case {
        std::string options;
        size_t listed;
    };
    // Both bounds are inclusive: with coins of 1 and 2, the window from 1 to 2 lists both, while
    // 1.5 to 1.9 falls between them and lists none. Neither coin is a coinbase output, so the last
    // row still lists two.
    const std::vector<Case> cases{
        {"{}", 2},
        {R"({"minimumAmount": 1.5})", 1},
        {R"({"maximumAmount": 1.5})", 1},
        {R"({"minimumAmount": 1, "maximumAmount": 2})", 2},
        {R"({"minimumAmount": 1.5, "maximumAmount": 1.9})", 0},
        {R"({"include_immature_coinbase": true})", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Result(wallet::listunspent, "[1,9999999,[],true," + c.options + "]").size(), c.listed) << c.options;
    }

    // With avoid_reuse each entry says whether its script was spent from, just before "safe".
    const UniValue entry = Result(wallet::listunspent, "[1,9999999,[\"" + one + "\"]]")[0];
    const std::vector<std::string> keys = entry.Keys();
    // An assertion that ends the test, because end() - 3 below would point before the start of a
    // shorter vector.
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
              (std::vector<std::string>{"parent_descs", "reused", "safe"}));
    // Nothing has been spent from this script in the test, so the field is present but false.
    EXPECT_FALSE(entry["reused"].AsBool());
}

TEST_F(WalletRpcCoins, ListunspentGroupsByOutputType)
{
    const std::shared_ptr<CWallet> w = Make("w");
    // ML-DSA-87 at 0, bech32 at 1, ML-DSA-44 at 2: listed bech32, ML-DSA-87, ML-DSA-44.
    Pay(*w, {Address("mldsa87"), Address("bech32"), Address("mldsa44")});
    // The outputs are placed so that grouping and index order differ: a listing by index would
    // give 0, 1, 2.
    EXPECT_EQ(Vouts(Result(wallet::listunspent, "[]")), (std::vector<int64_t>{1, 0, 2}));
}

TEST_F(WalletRpcCoins, ListunspentDescribesEachCoinByItsOwnScript)
{
    const std::shared_ptr<CWallet> w = Make("w");
    const std::string a = Address("bech32");
    const std::string b = Address("bech32");
    const std::string small = Address("mldsa44");
    // Outputs 0 and 2 pay a, 3 and 5 pay small, and b and large sit in between. A text carried
    // over from the preceding coin would therefore end up beside the wrong address and fail a
    // comparison below.
    const std::string large = Address("mldsa87");
    // Coins of one script in a listing share their script's texts; every other coin has its own.
    Pay(*w, {a, b, a, small, large, small});
    const UniValue listing = Result(wallet::listunspent, "[]");
    ASSERT_EQ(listing.size(), 6u);
    for (const UniValue& entry : listing.Values()) {
        const std::string address = entry["address"].GetValStr();
        SCOPED_TRACE(address);
        // getaddressinfo works from the address alone, which gives a second source for the texts
        // that the listing shows for the coin.
        const UniValue info = Result(wallet::getaddressinfo, "[\"" + address + "\"]");
        EXPECT_EQ(entry["scriptPubKey"].GetValStr(), info["scriptPubKey"].GetValStr());
        EXPECT_EQ(entry["desc"].Serialize(), info["desc"].Serialize());
        const CScript script = ScriptForDestination(AddressToDestination(address));
        // Recomputed from this coin's script, so descriptors taken from another script would not
        // match.
        EXPECT_EQ(entry["parent_descs"].Serialize(), wallet::ParentDescriptors(*w, script).Serialize());
        EXPECT_EQ(entry["parent_descs"].size(), 1u);
    }
}

TEST_F(WalletRpcCoins, ListunspentShowsTheScriptsBehindScriptHashOutputs)
{
    const std::shared_ptr<CWallet> w = Make("w");
    struct Case {
        std::string open;       //!< the descriptor before multi(1,KEY)
        std::string close;      //!< and after it
        bool p2sh;              //!< whether the output is pay-to-script-hash
        bool witness;           //!< whether a witness script sits inside
        std::string desc_start; //!< how the inferred "desc" begins
    };
    const std::vector<Case> cases{
        {"wsh(", ")", false, true, "wsh(multi(1,"},
        {"sh(wsh(", "))", true, true, "sh(wsh(multi(1,"},
        {"sh(", ")", true, false, "sh(multi(1,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc_start);
        // All three rows use the same wallet. A fresh key per row gives each its own script and
        // address, so the address filter below picks out just the coin of this row.
        const CKey key = GenerateRandomKey();
        const CPubKey pubkey = key.GetPubKey();
        const std::vector<unsigned char> pubkey_bytes(pubkey.begin(), pubkey.end());
        // The script that multi(1,KEY) stands for, built by hand so that the expected hex does not
        // come from the descriptor code being tested.
        const CScript multi = CScript() << OP_1 << pubkey_bytes << OP_1 << OP_CHECKMULTISIG;
        const std::string inner = "multi(1," + EncodeSecret(key) + ")";
        test::AddDescriptorManager(*w, c.open + inner + c.close);
        const CScript witness_program = ScriptForDestination(WitnessV0ScriptHash{multi});
        // The redeem script is what the script hash commits to: for sh(wsh(...)) that is the
        // witness program, for sh(...) the multisig script itself. In the plain wsh row the value
        // is not used, as the output is then the witness program.
        const CScript redeem = c.witness ? witness_program : multi;
        const CScript output = c.p2sh ? ScriptForDestination(ScriptHash{redeem}) : witness_program;
        CTxDestination dest;
        ASSERT_TRUE(ExtractDestination(output, dest));
        const std::string address = DestinationToAddress(dest);
        Pay(*w, {address});

        const UniValue listing = Result(wallet::listunspent, "[1,9999999,[\"" + address + "\"]]");
        ASSERT_EQ(listing.size(), 1u);
        const UniValue& entry = listing[0];
        EXPECT_EQ(entry["scriptPubKey"].GetValStr(), HexStr(output));
        // An entry without the member is expected to read as an empty string, so these two checks
        // cover absence as well as content.
        EXPECT_EQ(entry["redeemScript"].GetValStr(), c.p2sh ? HexStr(redeem) : "");
        EXPECT_EQ(entry["witnessScript"].GetValStr(), c.witness ? HexStr(multi) : "");
        EXPECT_TRUE(entry["solvable"].IsTrue());
        // rfind with position 0 matches only at the start. The rest of the descriptor holds the
        // random key and cannot be a fixed text.
        EXPECT_EQ(entry["desc"].GetValStr().rfind(c.desc_start, 0), 0u) << entry["desc"].GetValStr();
        // The members in the listing's order: the scripts right after the address.
        const std::vector<std::string>& keys = entry.Keys();
        ASSERT_GE(keys.size(), 4u);
        EXPECT_EQ(keys[2], "address");
        // For sh(wsh(...)) both scripts are present and the redeem script comes first.
        EXPECT_EQ(keys[3], c.p2sh ? "redeemScript" : "witnessScript");
    }
}

TEST_F(WalletRpcCoins, LockunspentIsAllOrNothingAndPersists)
{
    const std::shared_ptr<CWallet> w = Make("w");
    const CTransactionRef tx = Pay(*w, {Address("bech32"), Address("bech32"), Address("bech32")});
    const std::string txid = tx->GetHash().GetHex();
    // The vout is passed as JSON text and not as a number, so a row can also send -1 or the string
    // "2".
    const auto element = [&](const std::string& id, const std::string& vout) {
        return "{\"txid\":\"" + id + "\",\"vout\":" + vout + "}";
    };
    // Two valid outputs stand before the bad element in the first five refusals. Had the handler
    // locked while it was still checking, these two would appear in listlockunspent.
    const std::string first_two = element(txid, "0") + "," + element(txid, "1");

    struct Case {
        std::string params;
        std::string outcome;
    };
    // The transaction has outputs 0 to 2, so 3 is the first index out of bounds. The 64 letters
    // form a well-formed txid that the wallet does not know, while dropping one digit leaves 63
    // and fails on length before any lookup. The last row unlocks an output that is not locked.
    const std::vector<Case> refusals{
        {"[false,[" + first_two + "," + element(txid, "3") + "]]", "-8 Invalid parameter, vout index out of bounds"},
        {"[false,[" + first_two + "," + element(std::string(64, 'a'), "0") + "]]",
         "-8 Invalid parameter, unknown transaction"},
        {"[false,[" + first_two + "," + element(txid, "-1") + "]]", "-8 Invalid parameter, vout cannot be negative"},
        {"[false,[" + first_two + ",{\"txid\":\"" + txid + "\"}]]", "-3 Missing vout"},
        {"[false,[" + first_two + "," + element(txid, "\"2\"") + "]]",
         "-3 JSON value of type string for field vout is not of expected type number"},
        {"[false,[" + element(txid.substr(1), "0") + "]]",
         "-8 txid must be of length 64 (not 63, for '" + txid.substr(1) + "')"},
        {"[true,[" + element(txid, "0") + "]]", "-8 Invalid parameter, expected locked output"},
    };
    for (const Case& c : refusals) {
        EXPECT_EQ(Call(wallet::lockunspent, c.params), c.outcome) << c.params;
        // Checked after every row, which also means that each row starts with no locks.
        EXPECT_EQ(Call(wallet::listlockunspent, "[]"), "[]") << "a refused call changed the locks: " << c.params;
    }

    // The same output twice is judged against the state before the call, so both pass.
    EXPECT_EQ(Call(wallet::lockunspent, "[false,[" + element(txid, "2") + "," + element(txid, "2") + "]]"), "true");
    EXPECT_EQ(Call(wallet::lockunspent, "[false,[" + element(txid, "2") + "]]"),
              "-8 Invalid parameter, output already locked");
    // The third parameter asks for a persistent lock.
    EXPECT_EQ(Call(wallet::lockunspent, "[false,[" + element(txid, "0") + "],true]"), "true");
    // Output 2 is already locked, but in memory only. Asking for a persistent lock is accepted
    // here, while the plain repeat above was refused.
    EXPECT_EQ(Call(wallet::lockunspent, "[false,[" + element(txid, "2") + "],true]"), "true");
    EXPECT_EQ(Call(wallet::lockunspent, "[false,[" + element(txid, "1") + "]]"), "true");
    // Locked coins are not listed; the lock listing follows outpoint order.
    EXPECT_EQ(Result(wallet::listunspent, "[]").size(), 0u);
    // The locks were made in the order 2, 0, 1, so this result cannot be the order of locking.
    EXPECT_EQ(Vouts(Result(wallet::listlockunspent, "[]")), (std::vector<int64_t>{0, 1, 2}));

    // An empty array changes nothing; unlocking one output leaves the others.
    EXPECT_EQ(Call(wallet::lockunspent, "[true,[]]"), "true");
    EXPECT_EQ(Call(wallet::lockunspent, "[true,[" + element(txid, "2") + "]]"), "true");
    EXPECT_EQ(Vouts(Result(wallet::listlockunspent, "[]")), (std::vector<int64_t>{0, 1}));

    // Only the persistent lock of output 0 has a record, which the next load reads back.
    const auto stored = [&](uint32_t n) { return test::HasRecord(w->GetDatabase(), "lockedutxo", COutPoint{tx->GetHash(), n}); };
    EXPECT_TRUE(stored(0));
    EXPECT_FALSE(stored(1));
    EXPECT_FALSE(stored(2)) << "unlocking erases the record of a persistent lock";
    // Unlocking all empties the set and erases every record.
    EXPECT_EQ(Call(wallet::lockunspent, "[true]"), "true");
    EXPECT_EQ(Call(wallet::listlockunspent, "[]"), "[]");
    EXPECT_FALSE(stored(0));
    // With the locks gone all three coins are listed again; locking hid them but did not change
    // them.
    EXPECT_EQ(Result(wallet::listunspent, "[]").size(), 3u);
}

TEST_F(WalletRpcCoins, SimulatedTransactionsInOrder)
{
    const std::shared_ptr<CWallet> w = Make("w");
    const CTransactionRef funding = Pay(*w, {Address("bech32")}, 5 * COIN);
    const COutPoint coin{funding->GetHash(), 0};
    // The chain's unspent set gets the funding output here, since Pay informs the wallet only.
    m_chain.utxos[coin] = Coin{funding->vout[0], TIP_HEIGHT, false};
    const std::string own = Address("bech32");
    // The key is made here and never given to the wallet, so payments to this address count as
    // leaving it.
    const std::string other = DestinationToAddress(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()});

    // Parent: the wallet coin to 3 COIN outside and 1.9 COIN back. Child: the 1.9 COIN outside.
    CMutableTransaction parent;
    parent.vin.emplace_back(coin);
    parent.vout.emplace_back(3 * COIN, ScriptForDestination(AddressToDestination(other)));
    parent.vout.emplace_back(190'000'000, ScriptForDestination(AddressToDestination(own)));
    CMutableTransaction child;
    // The txid covers the outputs, so the parent has to be complete before its hash is taken. A
    // later change to it would leave the child spending an output that does not exist.
    child.vin.emplace_back(COutPoint{parent.GetHash(), 1});
    child.vout.emplace_back(180'000'000, ScriptForDestination(AddressToDestination(other)));
    // Spends the same coin as the parent. It conflicts only when both are simulated in one call.
    CMutableTransaction twice;
    twice.vin.emplace_back(coin);
    twice.vout.emplace_back(COIN, ScriptForDestination(AddressToDestination(own)));
    const std::string p = "\"" + EncodeHexTransaction(CTransaction{parent}) + "\"";
    const std::string c = "\"" + EncodeHexTransaction(CTransaction{child}) + "\"";
    const std::string t = "\"" + EncodeHexTransaction(CTransaction{twice}) + "\"";

    struct Case {
        std::string params;
        std::string outcome;
    };
    // The parent takes 5 from the wallet and returns 1.9, a change of -3.1. The child then spends
    // that 1.9 and returns nothing, which makes -5.0 together; the fees of 0.1 each are part of
    // the loss. With the child first, its input does not exist yet.
    const std::vector<Case> cases{
        {"[[]]", "{\"balance_change\":0.00000000}"},
        {"[[" + p + "]]", "{\"balance_change\":-3.10000000}"},
        {"[[" + p + "," + c + "]]", "{\"balance_change\":-5.00000000}"},
        {"[[" + c + "," + p + "]]", "-8 One or more transaction inputs are missing or have been spent already"},
        {"[[" + p + "," + t + "]]", "-8 Transaction(s) are spending the same output more than once"},
        {"[[\"00\"]]", "-22 Transaction hex string decoding failure."},
        {"[[" + p + "],{\"include_watchonly\":true,\"colour\":1}]", "-3 Unexpected key colour"},
    };
    for (const Case& k : cases) EXPECT_EQ(Call(wallet::simulaterawtransaction, k.params), k.outcome) << k.params;
}

TEST_F(WalletRpcCoins, HdKeysOfMixedDescriptors)
{
    const std::shared_ptr<CWallet> w = Make("w");
    {
        const UniValue keys = Result(wallet::gethdkeys, "[]");
        // A new wallet has one HD key, and its six descriptors all derive from it. The later
        // checks count on both numbers.
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_TRUE(keys[0]["has_private"].IsTrue());
        EXPECT_EQ(keys[0]["descriptors"].size(), 6u);
    }

    // One descriptor over the xprv of seed 1, the xpub of seed 2 and a WIF key.
    const CExtKey held = test::FixedExtKey(1);
    const CExtPubKey foreign = test::FixedExtKey(2).ToExtPubKey();
    // A WIF key is a single private key without a chain code, so it is not an HD key and should
    // get no entry of its own.
    const std::string wif = EncodeSecret(GenerateRandomKey());
    test::AddDescriptorManager(*w, "wsh(multi(1," + EncodeExtendedKey(held) + "/0/*," + EncodeExtendedPubKey(foreign) +
                                       "/0/*," + wif + "))");

    for (const bool priv : {false, true}) {
        const UniValue keys = Result(wallet::gethdkeys, std::string{"[{\"private\":"} + (priv ? "true" : "false") + "}]");
        // The wallet's own key, the held one and the foreign one; the WIF key adds none.
        ASSERT_EQ(keys.size(), 3u) << priv;
        // Counted because an unrecognised xpub would fall into the last branch; the counters show
        // that both keys were met exactly once.
        int seen_held{0}, seen_foreign{0};
        for (const UniValue& key : keys.Values()) {
            const std::string xpub = key["xpub"].GetValStr();
            if (xpub == EncodeExtendedPubKey(held.ToExtPubKey())) {
                ++seen_held;
                EXPECT_TRUE(key["has_private"].IsTrue());
                EXPECT_EQ(key["descriptors"].size(), 1u);
                // The descriptor was added to the wallet without being made active, which is also
                // why active_only at the end leaves it out.
                EXPECT_TRUE(key["descriptors"][0]["active"].IsFalse());
                if (priv) {
                    EXPECT_EQ(key["xprv"].GetValStr(), EncodeExtendedKey(held));
                }
            } else if (xpub == EncodeExtendedPubKey(foreign)) {
                ++seen_foreign;
                // No manager holds its private key: listed without "xprv", never failing.
                EXPECT_TRUE(key["has_private"].IsFalse());
                EXPECT_TRUE(key["xprv"].IsNull());
                EXPECT_EQ(key["descriptors"].size(), 1u);
            } else {
                // The wallet's own key. The mixed descriptor does not contain it, so the number is
                // still six.
                EXPECT_EQ(key["descriptors"].size(), 6u);
            }
        }
        EXPECT_EQ(seen_held, 1);
        EXPECT_EQ(seen_foreign, 1);
    }
    // Both keys of the mixed descriptor drop out with it, which leaves the wallet's own key.
    EXPECT_EQ(Result(wallet::gethdkeys, "[{\"active_only\":true}]").size(), 1u);
}

TEST_F(WalletRpcCoins, CreatewalletdescriptorMakesTheMissingSide)
{
    const std::shared_ptr<CWallet> w = Make("w");
    const CExtKey second = test::FixedExtKey(3);
    // This descriptor gives the wallet the private key of seed 3, so that the rows below can name
    // it as hdkey. It is not active and so does not affect which key is chosen by default.
    test::AddDescriptorManager(*w, "wpkh(" + EncodeExtendedKey(second) + "/5/*)");
    const std::string hdkey = EncodeExtendedPubKey(second.ToExtPubKey());
    const CKeyID id = second.key.GetPubKey().GetID();
    // A key's fingerprint is the first four bytes of its key ID, here 8 hex digits, and opens the
    // origin in brackets of the expected descriptors.
    const std::string fingerprint = HexStr(std::span{id.begin(), 4});

    struct Case {
        std::string params;
        std::string outcome; //!< an error, or the start of the reply
        std::string side{};  //!< the side step the one new descriptor ends in
    };
    // The rows build on each other and must keep their order. The receive side is made first, the
    // next row then makes just the change side, and repeating that row finds nothing left to make.
    // The last row needs both sides in place, because only then do the active descriptors come
    // from two keys.
    const std::vector<Case> cases{
        {"[\"bech32m\"]", "-5 Unknown address type 'bech32m'"},
        {"[\"Bech32\"]", "-5 Unknown address type 'Bech32'"},
        {"[\"mldsa87\"]", "-4 Descriptor already exists"},
        {"[\"segwit\",{\"internal\":true}]", "-4 Descriptor already exists"},
        {"[\"bech32\",{\"hdkey\":\"" + EncodeExtendedKey(second) + "\"}]",
         "-5 Unable to parse HD key. Please provide a valid xpub"},
        {"[\"bech32\",{\"hdkey\":\"" + EncodeExtendedPubKey(test::FixedExtKey(4).ToExtPubKey()) + "\"}]",
         "-5 Private key for " + EncodeExtendedPubKey(test::FixedExtKey(4).ToExtPubKey()) + " is not known"},
        // The receive side first, then only the change side is missing.
        {"[\"mldsa87\",{\"hdkey\":\"" + hdkey + "\",\"internal\":false}]", "{\"descs\":[\"mldsa87([" + fingerprint + "/87h/1h/0h]", "/0/*)#"},
        {"[\"mldsa87\",{\"hdkey\":\"" + hdkey + "\"}]", "{\"descs\":[\"mldsa87([" + fingerprint + "/87h/1h/0h]", "/1/*)#"},
        {"[\"mldsa87\",{\"hdkey\":\"" + hdkey + "\"}]", "-4 Descriptor already exists"},
        // The active ML-DSA-87 descriptors now come from another key than the rest.
        {"[\"bech32\"]", "-5 Unable to determine which HD key to use from active descriptors. Please specify with 'hdkey'"},
    };
    for (const Case& c : cases) {
        const std::string outcome = Call(wallet::createwalletdescriptor, c.params);
        // Only the start is compared, since a created descriptor continues with an extended key
        // and ends in a checksum. Error rows give their full message.
        EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.params << "\n" << outcome;
        if (!c.side.empty()) {
            EXPECT_NE(outcome.find(c.side), std::string::npos) << outcome;
            // Two descriptors in the array would be separated by "," between their quotes, so its
            // absence means that one was made.
            EXPECT_EQ(outcome.find("\",\""), std::string::npos) << "one descriptor: " << outcome;
        }
    }
    // The wallet's original key and the key of seed 3, which now has the active ML-DSA-87 pair.
    const UniValue single = Result(wallet::gethdkeys, "[{\"active_only\":true}]");
    EXPECT_EQ(single.size(), 2u);
}

// Without wallets (-disablewallet) the command is still registered, and every call fails with an
// internal check instead of reaching for a wallet.
TEST(WalletRpcSweep, RegisteredWithoutWalletsAndRefusesCalls)
{
    // A table of its own, so the test depends on no commands registered elsewhere.
    CRPCCommandTable table;
    wallet::RegisterSweepRpcCommand(table);
    JSONRPCRequest help;
    help.method = "help";
    help.wallet_restriction = "";
    EXPECT_EQ(table.HelpText("sweepprivkeys", help).rfind("sweepprivkeys", 0), 0u);

    // A default node context, in which no wallet loader has been set.
    node::NodeContext node;
    JSONRPCRequest request = test::Request("sweepprivkeys", test::Json("[{\"privkeys\":[]}]"), &node);
    request.wallet_restriction = "";
    // The handler is called directly and not through the table. The request is well formed, with
    // an empty list of keys, so the refusal does not come from its parameters.
    const std::string outcome = test::Outcome([&] { return wallet::sweepprivkeys().HandleRequest(request); });
    // The failed check reports the expression it tested, so finding this name shows that the call
    // stopped at the missing loader and not at some other error.
    EXPECT_NE(outcome.find("node.wallet_loader"), std::string::npos) << outcome;
}

} // namespace

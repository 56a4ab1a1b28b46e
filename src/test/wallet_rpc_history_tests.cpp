// The wallet's history over RPC on a scripted chain: the entries a wallet transaction splits
// into (categories, label filter, change, depth bound, long form and key order), the
// whole-transaction fields of confirmed, pooled, conflicted, abandoned and snapshot-assumed
// transactions, a stored annotation named like a computed field, the listtransactions window,
// gettransaction's amount and fee, abandontransaction's refusals, and the received tallies.

#include <wallet/rpc/transactions.h>

#include <common/args.h>
#include <rpc/request.h>
#include <script/key_io.h>
#include <test/util/rpc_call.h>
#include <test/util/wallet_scripted_chain.h>
#include <wallet/addressbook.h>
#include <wallet/context.h>
#include <wallet/wallet.h>
#include <wallet/wallet_registry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace {

using namespace test;
using wallet::CWalletTx;

// Runs the wallet's history code against one small set of transactions and compares the JSON it
// produces as text. The fixture builds a chain with its tip at height 150 and adds seven
// transactions whose depths, conflicts and labels cover the different cases. Entries and Fields
// call the JSON builders directly under the wallet lock, while Call sends parameters through a
// full RPC command and turns the result or the error into one string. Keys and Summary flatten
// objects so that key order and entry order can be compared too. The order of the Add calls
// matters, because later transactions spend earlier ones and listtransactions reports them in
// recorded order. Amounts are given in satoshis and print with eight decimals, so 3000 appears as
// 0.00003000.
std::string Keys(const UniValue& entry)
{
    std::string out;
    for (const std::string& key : entry.Keys()) out += (out.empty() ? "" : ",") + key;
    return out;
}

/** "category amount vout" per entry, in list order. */
std::string Summary(const std::vector<UniValue>& entries)
{
    std::string out;
    for (const UniValue& e : entries) {
        if (!out.empty()) out += "; ";
        // Serialize yields the number exactly as it stands in the reply, so amounts are compared
        // with their sign and eight decimals and not as rounded doubles.
        out += e["category"].AsString() + " " + e["amount"].Serialize() + " " + e["vout"].Serialize();
    }
    return out;
}

// Tests hold raw pointers to transactions that belong to the wallet. Changing an amount, a height
// or the order in SetUp shifts expected strings in several tests, since depths, fees and list
// windows are derived from these values.
class WalletRpcHistory : public ScriptedChainWalletTest
{
protected:
    // Tip at height 150. Script 1 is labelled "pay", script 2 is owned without an address-book
    // entry (so it counts as change in the wallet's own payments), scripts 8 and 9 are outside.
    void SetUp() override
    {
        // With this setting on, HandleRequest checks a result against the shape documented in the
        // command's help, so a successful Call also proves that the reply matches its
        // documentation.
        g_args.ForceSetValue("-rpcdoccheck", "1");
        MakeWallet(150);
        Own(Script(1));
        Own(Script(2));
        // Held to the end of SetUp although Add locks the same mutex again, which relies on the
        // mutex being recursive.
        LOCK(w->m_wallet_mutex);
        w->SetAddressBookEntry(Dest(1), "pay", wallet::AddressPurpose::RECEIVE);
        // A coinbase outside the chain has depth 0 and is reported as "orphan". The three
        // coinbases pay the same script and amount, so only the last argument tells them apart.
        cb_orphan = Add(MakeCoinbase(Script(1), 5000, 1), wallet::TxStateInactive{});
        // Depth is tip minus height plus one: 150 - 101 + 1 = 50, too shallow for a coinbase to be
        // spent, hence "immature".
        cb_immature = Add(MakeCoinbase(Script(1), 5000, 2), Confirmed(101, 0));
        // Height 50 gives depth 150 - 50 + 1 = 101, the first depth at which a coinbase counts as
        // mature. One block higher and it would be listed as "immature" instead of "generate".
        cb_mature = Add(MakeCoinbase(Script(1), 5000, 3), Confirmed(50, 0));
        // The input refers to a hash that is not one of the wallet's transactions, so nothing is
        // debited and this is a pure receive. Its two outputs are spent separately below, the
        // first by the conflicted transaction and the second by the abandoned one.
        incoming = Add(MakeTx({{Txid::FromUint256(SmallHash(40)), 0}}, {{Script(2), 7000}, {Script(2), 8000}}, 1),
                       Confirmed(120, 1));
        // From the mature coinbase: 3000 to the labelled own address, 1900 change, 100 fee.
        self_pay = Add(MakeTx({{cb_mature->GetHash(), 0}}, {{Script(1), 3000}, {Script(2), 1900}}, 2), Confirmed(140, 1));
        // Spends the 7000 output and pays 6900 outside, a fee of 100 with no change. The
        // conflicting block at height 145 gives it a negative depth of -(150 - 145 + 1) = -6.
        conflicted = Add(MakeTx({{incoming->GetHash(), 0}}, {{Script(9), 6900}}, 3),
                         wallet::TxStateBlockConflicted{chain.active.at(145), 145});
        // Spends the 8000 output and pays 7900 outside, again a fee of 100. The true flag marks
        // the inactive state as abandoned; its depth is 0.
        abandoned = Add(MakeTx({{incoming->GetHash(), 1}}, {{Script(9), 7900}}, 4), wallet::TxStateInactive{true});
    }
    void TearDown() override
    {
        // Tests that never use Call leave the wallet unregistered, so there is nothing to remove
        // for them.
        if (m_registered) wallet::RemoveWallet(m_context, w, std::nullopt);
        // g_args outlives the fixture, so the forced value is replaced with a null one to keep it
        // from reaching later tests.
        g_args.ForceSetValue("-rpcdoccheck", common::SettingsValue{});
    }

    // The height indexes the active chain, so it must lie between 0 and 150; at() throws
    // otherwise. The index is the position within the block that is later reported as
    // "blockindex".
    wallet::TxState Confirmed(int height, int index)
    {
        return wallet::TxStateConfirmed{chain.active.at(height), height, index};
    }
    // The expectation records a failed insertion without stopping the test, so the caller would
    // still receive the null pointer.
    CWalletTx* Add(const CTransactionRef& tx, const wallet::TxState& state)
    {
        LOCK(w->m_wallet_mutex);
        CWalletTx* wtx = w->AddToWallet(tx, state);
        EXPECT_NE(wtx, nullptr);
        return wtx;
    }
    // The defaults apply no label filter, hide change, accept depth 0 and use the short form. A
    // missing label means no filtering, which differs from an empty label: that one selects
    // entries without a label.
    std::vector<UniValue> Entries(const CWalletTx& wtx, std::optional<std::string> label = std::nullopt,
                                  bool include_change = false, int min_depth = 0, bool long_form = false)
    {
        LOCK(w->m_wallet_mutex);
        std::vector<UniValue> out;
        wallet::AppendWalletTxEntries(*w, wtx, min_depth, long_form, out, wallet::ISMINE_SPENDABLE, label,
                                      include_change);
        return out;
    }
    UniValue Fields(const CWalletTx& wtx)
    {
        LOCK(w->m_wallet_mutex);
        // The builder adds its fields to an existing value, so the entry has to start out as an
        // object.
        UniValue entry{UniValue::VOBJ};
        wallet::WalletTxToJSON(*w, wtx, entry);
        return entry;
    }
    // Expected strings take one of three forms: the serialized result, an RPC error as "code
    // message", or "exception: ..." for an error that is not an RPC error. Params is a JSON array
    // of positional arguments.
    std::string Call(RPCHelpMan (*command)(), const std::string& params)
    {
        // Registration waits for the first Call, since the direct helpers do not need a context.
        // The chain and the arguments are put into the context before the wallet is added to it,
        // and the flag tells TearDown to undo this.
        if (!m_registered) {
            m_context.chain = &chain;
            m_context.args = &g_args;
            m_registered = wallet::AddWallet(m_context, w);
        }
        return test::Outcome([&] {
            JSONRPCRequest request;
            request.params = test::Json(params);
            // The endpoint path names the wallet the command should work on, as a client would do
            // with several wallets loaded.
            request.uri = "/wallet/" + w->m_name;
            request.wallet_restriction = "";
            request.context = &m_context;
            // The help object is kept in a local because it supplies the method name and then
            // handles the request itself.
            const RPCHelpMan help = command();
            request.method = help.m_name;
            return help.HandleRequest(request);
        });
    }
    static std::string Hex(const CWalletTx* wtx) { return wtx->GetHash().GetHex(); }

    wallet::WalletContext m_context;
    // Holds AddWallet's result, so it stays false if registration fails and TearDown then removes
    // nothing.
    bool m_registered{false};
    CWalletTx *cb_orphan{}, *cb_immature{}, *cb_mature{}, *incoming{}, *self_pay{}, *conflicted{}, *abandoned{};
};

// The minimum depth and the label act differently on the two kinds of entry. Incoming has depth
// 31, so a minimum of 32 hides its receives, while the send of the self-payment survives a minimum
// of 1000 and its receive does not. Any label filter drops sends, even when the destination
// carries that label.
TEST_F(WalletRpcHistory, EntriesFollowFilterChangeAndDepth)
{
    const struct {
        const char* name;
        CWalletTx* wtx;
        std::optional<std::string> label;
        bool include_change;
        int min_depth;
        std::string expected;
    } cases[]{
        {"coinbase below depth 1", cb_orphan, {}, false, 0, "orphan 0.00005000 0"},
        {"coinbase at depth 50", cb_immature, {}, false, 0, "immature 0.00005000 0"},
        {"coinbase at depth 101", cb_mature, {}, false, 0, "generate 0.00005000 0"},
        {"unlabelled receive", incoming, {}, false, 0, "receive 0.00007000 0; receive 0.00008000 1"},
        {"unlabelled receive matches the empty label", incoming, "", false, 0,
         "receive 0.00007000 0; receive 0.00008000 1"},
        {"unlabelled receive does not match a label", incoming, "pay", false, 0, ""},
        {"depth below the minimum", incoming, {}, false, 32, ""},
        {"self-payment gives send and receive", self_pay, {}, false, 0,
         "send -0.00003000 0; receive 0.00003000 0"},
        {"self-payment with change", self_pay, {}, true, 0,
         "send -0.00003000 0; send -0.00001900 1; receive 0.00003000 0; receive 0.00001900 1"},
        {"label filter drops send entries", self_pay, "pay", false, 0, "receive 0.00003000 0"},
        {"send entries whatever the depth", self_pay, {}, false, 1000, "send -0.00003000 0"},
        {"block-conflicted spend keeps its send", conflicted, {}, false, 0, "send -0.00006900 0"},
        {"abandoned spend", abandoned, {}, false, 0, "send -0.00007900 0"},
    };
    for (const auto& c : cases) {
        // The case name is attached to the failure message, since the cases share this one
        // expectation.
        EXPECT_EQ(Summary(Entries(*c.wtx, c.label, c.include_change, c.min_depth)), c.expected) << c.name;
    }
}

TEST_F(WalletRpcHistory, WholeEntriesInTheirKeyOrder)
{
    const std::vector<UniValue> pay = Entries(*self_pay);
    // An assertion and not an expectation, because the lines below index both entries.
    ASSERT_EQ(pay.size(), 2u);
    const std::string address = DestinationToAddress(Dest(1));
    // The same output appears twice, first as a send with a negative amount and then as a receive.
    // The fee is outputs minus inputs, 4900 - 5000 = -100, and stands on the send entry alone.
    EXPECT_EQ(pay[0].Serialize(), "{\"address\":\"" + address +
                                  "\",\"category\":\"send\",\"amount\":-0.00003000,\"label\":\"pay\",\"vout\":0,"
                                  "\"fee\":-0.00000100,\"abandoned\":false}");
    EXPECT_EQ(pay[1].Serialize(), "{\"address\":\"" + address +
                                  "\",\"parent_descs\":[],\"category\":\"receive\",\"amount\":0.00003000,\"label\":"
                                  "\"pay\",\"vout\":0,\"abandoned\":false}");

    // Long form: the transaction fields before "abandoned" on sends, after it on receives.
    const std::vector<UniValue> long_form = Entries(*self_pay, std::nullopt, false, 0, /*long_form=*/true);
    // This is the key set of a confirmed transaction, with block fields. An unconfirmed or
    // conflicted one carries "trusted" and "in_mempool" in their place.
    const std::string tx_keys{"confirmations,blockhash,blockheight,blockindex,blocktime,txid,wtxid,walletconflicts,"
                              "mempoolconflicts,time,timereceived,bip125-replaceable"};
    EXPECT_EQ(Keys(long_form[0]), "address,category,amount,label,vout,fee," + tx_keys + ",abandoned");
    EXPECT_EQ(Keys(long_form[1]), "address,parent_descs,category,amount,label,vout,abandoned," + tx_keys);

    // An unlabelled receive has no "label"; abandoned shows on every entry of the transaction.
    EXPECT_EQ(Keys(Entries(*incoming)[0]), "address,parent_descs,category,amount,vout,abandoned");
    EXPECT_TRUE(Entries(*abandoned)[0]["abandoned"].IsTrue());
}

TEST_F(WalletRpcHistory, TransactionFieldsByState)
{
    const UniValue confirmed = Fields(*self_pay);
    // Height 140 under a tip of 150 gives 150 - 140 + 1 = 11.
    EXPECT_EQ(confirmed["confirmations"].getInt<int>(), 11);
    EXPECT_EQ(confirmed["blockhash"].AsString(), chain.active.at(140).GetHex());
    // Block times on the scripted chain grow by a fixed spacing from genesis, so the time of block
    // 140 can be computed from its height.
    EXPECT_EQ(confirmed["blocktime"].getInt<int64_t>(), ScriptedChain::GENESIS_TIME + 140 * ScriptedChain::SPACING);
    EXPECT_EQ(confirmed["blockindex"].getInt<int>(), 1);
    EXPECT_EQ(confirmed["bip125-replaceable"].AsString(), "no");
    // Looking up an absent key yields null, so this checks that "generated" is left out for a
    // transaction that is not a coinbase.
    EXPECT_TRUE(confirmed["generated"].IsNull());

    const UniValue coinbase = Fields(*cb_mature);
    EXPECT_TRUE(coinbase["generated"].IsTrue());

    // Block-conflicted: negative depth, no block fields, replaceability asked of the chain.
    const UniValue conflict = Fields(*conflicted);
    EXPECT_EQ(Keys(conflict), "confirmations,trusted,in_mempool,txid,wtxid,walletconflicts,mempoolconflicts,time,"
                              "timereceived,bip125-replaceable");
    EXPECT_EQ(conflict["confirmations"].getInt<int>(), -6);
    EXPECT_TRUE(conflict["trusted"].IsFalse());
    EXPECT_TRUE(conflict["in_mempool"].IsFalse());
    EXPECT_EQ(conflict["bip125-replaceable"].AsString(), "unknown");

    // Above the height background validation has reached: the depth is only assumed.
    {
        LOCK(w->m_wallet_mutex);
        // The self-payment at height 140 lies above 130, so its 11 confirmations move to
        // "confirmations_assumed" and "confirmations" drops to 0. The incoming transaction at
        // height 120 lies below and keeps its 31.
        w->m_background_validated_height = 130;
    }
    const UniValue assumed = Fields(*self_pay);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test on the
    // key list.
    EXPECT_EQ(Keys(assumed).rfind("confirmations,confirmations_assumed,blockhash", 0), 0u);
    EXPECT_EQ(assumed["confirmations"].getInt<int>(), 0);
    EXPECT_EQ(assumed["confirmations_assumed"].getInt<int>(), 11);
    EXPECT_EQ(assumed["bip125-replaceable"].AsString(), "no");
    EXPECT_EQ(Fields(*incoming)["confirmations"].getInt<int>(), 31);
}

TEST_F(WalletRpcHistory, WalletConflictsListBothSpends)
{
    // A second spend of the incoming transaction's first output.
    CWalletTx* rival = Add(MakeTx({{incoming->GetHash(), 0}}, {{Script(8), 6800}}, 5), wallet::TxStateInactive{});
    const UniValue conflicts = Fields(*rival)["walletconflicts"];
    // The abandoned transaction spends the other output of the same parent, so it is not a
    // conflict, and the rival does not list itself.
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0].AsString(), Hex(conflicted));
}

TEST_F(WalletRpcHistory, StoredAnnotationNeverReplacesAComputedField)
{
    {
        LOCK(w->m_wallet_mutex);
        // Three of these names collide with computed fields and one does not. The computed values
        // must win, and "comment" must still come through.
        self_pay->mapValue = {{"comment", "rent"}, {"confirmations", "999"}, {"time", "7"}, {"txid", "forged"}};
    }
    const UniValue fields = Fields(*self_pay);
    EXPECT_EQ(fields["txid"].AsString(), Hex(self_pay));
    EXPECT_EQ(fields["confirmations"].getInt<int>(), 11);
    EXPECT_EQ(fields["time"].getInt<int64_t>(), int64_t{self_pay->GetDisplayTime()});
    EXPECT_EQ(fields["comment"].AsString(), "rent");
    // Takes the text after the last comma, the final key, to show that stored annotations follow
    // the computed fields.
    EXPECT_EQ(Keys(fields).substr(Keys(fields).rfind(',') + 1), "comment");
    // The listings still pass their documented shape.
    EXPECT_EQ(Call(wallet::listtransactions, "[\"*\", 1]").substr(0, 2), "[{");
}

// The window counts entries, not transactions, from the newest backwards, and the slice is then
// turned oldest first. There are nine entries: skipping 2 and taking 2 passes over the sends of
// 7900 and 6900 and leaves the self-payment's send and receive. Skipping 3 and taking 1 leaves its
// receive alone.
TEST_F(WalletRpcHistory, ListTransactionsWindow)
{
    // Recorded in the order orphan, immature, mature, incoming (2 entries), self-payment (send
    // and receive), conflicted, abandoned. The answer runs oldest first, and within one
    // transaction receive entries come before send entries.
    const auto amounts = [&](const std::string& params) {
        const UniValue result = test::Json(Call(wallet::listtransactions, params));
        std::string out;
        for (const UniValue& e : result.Values()) {
            // The first letter is enough because the five categories, orphan, immature, generate,
            // receive and send, all start differently.
            out += (out.empty() ? "" : " ") + e["category"].AsString().substr(0, 1) + e["amount"].Serialize();
        }
        return out;
    };
    // The cases with 2147483647 check that adding count and skip does not overflow an int.
    // Skipping 8 of the nine entries leaves the oldest one even with the largest count. The "pay"
    // case loses the sends as well as the unlabelled incoming receives.
    const struct {
        std::string params;
        std::string expected;
    } cases[]{
        {"[]", "o0.00005000 i0.00005000 g0.00005000 r0.00008000 r0.00007000 r0.00003000 s-0.00003000 "
               "s-0.00006900 s-0.00007900"},
        {"[\"*\", 0]", ""},
        // The self-payment is read whole, but only its send entry lies inside the window.
        {"[\"*\", 3]", "s-0.00003000 s-0.00006900 s-0.00007900"},
        {"[\"*\", 2, 2]", "r0.00003000 s-0.00003000"},
        {"[\"*\", 1, 3]", "r0.00003000"},
        {"[\"*\", 5, 100]", ""},
        {"[\"*\", 2147483647, 2147483647]", ""},
        {"[\"*\", 2147483647, 8]", "o0.00005000"},
        {"[\"*\", 2147483647]", "o0.00005000 i0.00005000 g0.00005000 r0.00008000 r0.00007000 r0.00003000 "
                                 "s-0.00003000 s-0.00006900 s-0.00007900"},
        {"[\"pay\"]", "o0.00005000 i0.00005000 g0.00005000 r0.00003000"},
    };
    for (const auto& c : cases) EXPECT_EQ(amounts(c.params), c.expected) << c.params;

    EXPECT_EQ(Call(wallet::listtransactions, "[\"\"]"), "-8 Label argument must be a valid label name or \"*\".");
    // Both values are negative here, which fixes the order of the checks: count is tested before
    // from.
    EXPECT_EQ(Call(wallet::listtransactions, "[\"*\", -1, -1]"), "-8 Negative count");
    EXPECT_EQ(Call(wallet::listtransactions, "[\"*\", 1, -1]"), "-8 Negative from");
    // The server turns this error into -1.
    EXPECT_EQ(Call(wallet::listtransactions, "[\"*\", 2147483648]"), "exception: JSON integer out of range");
}

TEST_F(WalletRpcHistory, GetAndAbandonTransaction)
{
    const UniValue pay = test::Json(Call(wallet::gettransaction, "[\"" + Hex(self_pay) + "\"]"));
    // Debit 5000, credit 4900 (both outputs are the wallet's), outputs 4900: fee -100, amount 0.
    EXPECT_EQ(pay["fee"].Serialize(), "-0.00000100");
    // The amount is the net change without the fee: 4900 - 5000 = -100, minus the fee of -100,
    // gives 0. Paying oneself moves nothing but the fee.
    EXPECT_EQ(pay["amount"].Serialize(), "0.00000000");
    EXPECT_EQ(pay["details"].size(), 2u);
    EXPECT_TRUE(pay["decoded"].IsNull());
    // The details use the short form, so transaction fields such as "confirmations" are not
    // repeated inside them.
    EXPECT_TRUE(pay["details"][0]["confirmations"].IsNull());

    // The null keeps the second argument at its default so that the third, which asks for the
    // decoded transaction, can be given by position.
    const UniValue spend = test::Json(Call(wallet::gettransaction, "[\"" + Hex(conflicted) + "\", null, true]"));
    EXPECT_EQ(spend["fee"].Serialize(), "-0.00000100");
    // Debit 7000, credit 0 and outputs 6900 give a fee of -100 and an amount of -7000 + 100 =
    // -6900. The conflict does not change these figures.
    EXPECT_EQ(spend["amount"].Serialize(), "-0.00006900");
    EXPECT_EQ(spend["decoded"]["txid"].AsString(), Hex(conflicted));
    EXPECT_EQ(spend["lastprocessedblock"]["height"].getInt<int>(), 150);

    const UniValue received = test::Json(Call(wallet::gettransaction, "[\"" + Hex(incoming) + "\"]"));
    EXPECT_EQ(received["amount"].Serialize(), "0.00015000");
    // The wallet spent none of the inputs, so no fee is reported; the amount is 7000 + 8000.
    EXPECT_TRUE(received["fee"].IsNull());

    const std::string unknown(64, 'a');
    EXPECT_EQ(Call(wallet::gettransaction, "[\"" + unknown + "\"]"), "-5 Invalid or non-wallet transaction id");
    // Too short to be a transaction id, so it fails while being parsed, with a different code from
    // a well-formed id that is unknown.
    EXPECT_EQ(Call(wallet::gettransaction, "[\"12\"]").substr(0, 3), "-8 ");

    EXPECT_EQ(Call(wallet::abandontransaction, "[\"" + unknown + "\"]"), "-5 Invalid or non-wallet transaction id");
    // Abandoning requires depth 0 and a transaction outside the mempool. The self-payment fails
    // with depth 11 and the conflicted spend below with depth -6.
    EXPECT_EQ(Call(wallet::abandontransaction, "[\"" + Hex(self_pay) + "\"]"),
              "-5 Transaction not eligible for abandonment");
    EXPECT_EQ(Call(wallet::abandontransaction, "[\"" + Hex(conflicted) + "\"]"),
              "-5 Transaction not eligible for abandonment");
    // Already abandoned: accepted again, still abandoned.
    EXPECT_EQ(Call(wallet::abandontransaction, "[\"" + Hex(abandoned) + "\"]"), "null");
    EXPECT_TRUE(abandoned->isAbandoned());
}

TEST_F(WalletRpcHistory, ListSinceBlock)
{
    const std::string tip = chain.active.back().GetHex();
    // At the tip: only depth-0 transactions (the orphaned coinbase and the abandoned spend).
    const UniValue at_tip = test::Json(Call(wallet::listsinceblock, "[\"" + tip + "\"]"));
    // The transaction map has no order of its own.
    std::vector<UniValue> listed = at_tip["transactions"].Values();
    // Sorting by category gives a fixed order here because the two expected entries have different
    // categories.
    std::sort(listed.begin(), listed.end(), [](const UniValue& a, const UniValue& b) {
        return a["category"].AsString() < b["category"].AsString();
    });
    EXPECT_EQ(Summary(listed), "orphan 0.00005000 0; send -0.00007900 0");
    for (const UniValue& e : at_tip["transactions"].Values()) EXPECT_EQ(e["confirmations"].getInt<int>(), 0);
    EXPECT_EQ(at_tip["removed"].size(), 0u);
    EXPECT_EQ(at_tip["lastblock"].AsString(), tip);

    // A target of 1000 confirmations exceeds the chain's length, so "lastblock" stops at the
    // genesis block. The final false switches off the "removed" list, and its key disappears
    // instead of holding an empty array.
    const UniValue deep = test::Json(Call(wallet::listsinceblock, "[\"\", 1000, null, false]"));
    EXPECT_EQ(deep["lastblock"].AsString(), chain.active.front().GetHex());
    size_t pos;
    EXPECT_FALSE(deep.KeyIndex("removed", pos));
    // Three confirmations point at height 150 + 1 - 3 = 148, the block to pass as the starting
    // point of the next call.
    EXPECT_EQ(test::Json(Call(wallet::listsinceblock, "[null, 3]"))["lastblock"].AsString(),
              chain.active.at(148).GetHex());

    EXPECT_EQ(Call(wallet::listsinceblock, "[\"" + std::string(64, 'b') + "\"]"), "-5 Block not found");
    EXPECT_EQ(Call(wallet::listsinceblock, "[null, 0]"), "-8 Invalid parameter");
    // Here "*" is refused as a label, whereas listtransactions takes it to mean no filter.
    EXPECT_EQ(Call(wallet::listsinceblock, "[null, 1, null, true, false, \"*\"]"), "-11 Invalid label name");
    EXPECT_EQ(Call(wallet::listsinceblock, "[\"xyz\"]").substr(0, 3), "-8 ");
}

TEST_F(WalletRpcHistory, ReceivedTallies)
{
    // Dest 5 watch-only and Dest 6 spendable share the label "both"; Dest 7 labelled, never paid.
    {
        LOCK(w->m_wallet_mutex);
        // Ownership is entered by hand because this script must be watch-only. The cache entry
        // below links the script to the same key manager, so both are needed for the wallet to
        // recognise the output.
        keys->owned[Script(5)] = wallet::ISMINE_WATCH_ONLY;
        w->m_script_spk_cache[Script(5)].push_back(keys);
        w->SetAddressBookEntry(Dest(5), "both", wallet::AddressPurpose::RECEIVE);
        w->SetAddressBookEntry(Dest(7), "idle", wallet::AddressPurpose::RECEIVE);
    }
    Own(Script(6));
    {
        LOCK(w->m_wallet_mutex);
        w->SetAddressBookEntry(Dest(6), "both", wallet::AddressPurpose::RECEIVE);
    }
    // Pays script 6 in two separate outputs of one transaction, which shows whether tallies work
    // by output or by transaction. Height 146 gives 5 confirmations.
    CWalletTx* twice = Add(MakeTx({{Txid::FromUint256(SmallHash(41)), 0}}, {{Script(5), 100}, {Script(6), 200}, {Script(6), 300}}, 6),
                           Confirmed(146, 1));

    // The arguments are minimum depth 1, no empty entries and watch-only included. "idle" is
    // missing because nothing was paid to it, and "both" sums 100 + 200 + 300 = 600.
    const UniValue by_label = test::Json(Call(wallet::listreceivedbylabel, "[1, false, true]"));
    // Labels in order: "both" (watch-only from Dest 5, whichever is visited last), "pay".
    ASSERT_EQ(by_label.size(), 2u);
    EXPECT_EQ(by_label[0].Serialize(), "{\"involvesWatchonly\":true,\"amount\":0.00000600,\"confirmations\":5,\"label\":\"both\"}");
    EXPECT_EQ(by_label[1]["label"].AsString(), "pay");
    EXPECT_EQ(by_label[1]["amount"].Serialize(), "0.00008000"); // the mature coinbase and the self-payment

    const std::string six = DestinationToAddress(Dest(6));
    // The filter narrows the result to one address: 200 + 300 = 500. The transaction id appears
    // twice, once for each output paying it.
    EXPECT_EQ(Call(wallet::listreceivedbyaddress, "[1, false, false, \"" + six + "\"]"),
              "[{\"address\":\"" + six + "\",\"amount\":0.00000500,\"confirmations\":5,\"label\":\"both\",\"txids\":[\"" +
                  Hex(twice) + "\",\"" + Hex(twice) + "\"]}]");
    const std::string seven = DestinationToAddress(Dest(7));
    EXPECT_EQ(Call(wallet::listreceivedbyaddress, "[1, false, false, \"" + seven + "\"]"), "[]");
    // Asking for empty entries brings in the address that was never paid, with zero amount, zero
    // confirmations and no transaction ids.
    EXPECT_EQ(Call(wallet::listreceivedbyaddress, "[1, true, false, \"" + seven + "\"]"),
              "[{\"address\":\"" + seven + "\",\"amount\":0.00000000,\"confirmations\":0,\"label\":\"idle\",\"txids\":[]}]");
    EXPECT_EQ(Call(wallet::listreceivedbyaddress, "[1, false, false, \"nope\"]"),
              "-4 address_filter parameter was invalid");
    // The immature coinbase counts only when asked for.
    const auto pay_amount = [&](const std::string& params) {
        const UniValue result = test::Json(Call(wallet::listreceivedbylabel, params));
        for (const UniValue& e : result.Values()) {
            if (e["label"].AsString() == "pay") return e["amount"].Serialize();
        }
        return std::string{"none"};
    };
    EXPECT_EQ(pay_amount("[1]"), "0.00008000");
    // The fourth argument adds the immature coinbase: 8000 + 5000 = 13000. The orphaned coinbase
    // stays out at depth 0, below the minimum of 1.
    EXPECT_EQ(pay_amount("[1, false, false, true]"), "0.00013000");
    // Unlabelled script 2 received 15000 and 1900 of change: tallied, never reported.
    const UniValue all = test::Json(Call(wallet::listreceivedbyaddress, "[0, true]"));
    // The four are the address-book entries Dest 1, 5, 6 and 7. The report follows the address
    // book, so a destination without an entry does not appear even at minimum depth 0 with empty
    // entries included.
    EXPECT_EQ(all.size(), 4u);
    for (const UniValue& e : all.Values()) {
        EXPECT_NE(e["address"].AsString(), DestinationToAddress(Dest(2)));
    }
}

} // namespace

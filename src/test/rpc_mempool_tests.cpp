/*
 * Tests the pool's RPC commands through a command table, and calls the routines behind them
 * directly. One fixture lends a running node's pool and chain-state manager to the table's context
 * and records announcements through a callback, so a test can compare a reply with the pool and
 * with what was relayed. The borrowed pointers must be released before the node is replaced and
 * before the context is destroyed. Where one transaction has to be accepted several times, the
 * node is restarted in between. The pool-information tests use a bare pool with hand-placed
 * entries.
 */
#include <rpc/mempool.h>

#include <coins/disconnected.h>
#include <core_io.h>
#include <node/context.h>
#include <node/transaction.h>
#include <node/validation_signals.h>
#include <rpc/client.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <test/util/accept_fixture.h>
#include <test/util/pool_fixture.h>
#include <test/util/rpc_call.h>
#include <util/scheduler.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using test::Json;

using test::Outcome;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
std::string Hex(const CTransactionRef& tx) { return EncodeHexTransaction(*tx); }

std::vector<std::string> Keys(const UniValue& object) { return object.Keys(); }

/** A command table of the mempool commands over a node context. */
class RpcTable
{
public:
    RpcTable()
    {
        // Warmup belongs to the process, not to this table, so a table made earlier may already
        // have ended it.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        RegisterMempoolRpcCommands(m_table);
    }

    // Lets a command error escape as an exception; Outcome below wraps this call and turns the
    // error into text.
    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        JSONRPCRequest request = test::Request(method, Json(params), &m_node);
        request.wallet_restriction = "";
        return m_table.execute(request);
    }
    std::string Outcome(const std::string& method, const std::string& params = "[]")
    {
        // The qualification is needed because the member of the same name hides the imported
        // function.
        return ::Outcome([&] { return Call(method, params); });
    }

    CRPCCommandTable m_table;
    node::NodeContext m_node;
};

/** The acceptance fixture's node, reached through the table; the context borrows its pool and
 *  chain-state manager and records every announcement. */
class RpcMempool : public AcceptFixture
{
protected:
    void SetUp() override { Start(Options()); }
    void TearDown() override { Release(); }

    // May be called again within a test to get an empty pool or other options. Announcements
    // already recorded stay in m_relayed, so counts add up across restarts unless a test clears
    // them.
    void Start(const kernel::MemPoolOptions& opts)
    {
        // Must come before StartNode and the reset calls: a pointer still held would be deleted by
        // reset although the old node owned the object.
        Release();
        StartNode(opts);
        m_rpc.m_node.chainman.reset(&m_node->Chainman());
        m_rpc.m_node.mempool.reset(m_node->Mempool());
        // The callback records into the fixture and sends nothing, with the txid first and the
        // wtxid second.
        m_rpc.m_node.relay_transaction = [this](const uint256& txid, const uint256& wtxid) {
            m_relayed.emplace_back(txid, wtxid);
        };
    }
    // Hands both objects back to the node without deleting them. It does nothing on empty
    // pointers, so TearDown can follow a test that has already released them.
    void Release()
    {
        (void)m_rpc.m_node.chainman.release();
        (void)m_rpc.m_node.mempool.release();
    }

    UniValue Call(const std::string& method, const std::string& params = "[]") { return m_rpc.Call(method, params); }
    std::string Outcome(const std::string& method, const std::string& params = "[]") { return m_rpc.Outcome(method, params); }

    /** Accepts `tx` into the pool directly. */
    void Enter(const CTransactionRef& tx)
    {
        // This bypasses the RPC layer, so the entry gets no announcement and no unbroadcast mark.
        const MempoolAcceptResult result = Submit(tx);
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
    }

    /** `n` transactions, each spending the first output of the one before, the first a confirmed coin. */
    std::vector<CTransactionRef> Chain(size_t n, size_t coin = 0)
    {
        // The chain is only built here and nothing is submitted, so a test can enter it one by
        // one, offer it as a package or leave parts out.
        std::vector<CTransactionRef> chain;
        CAmount value = COIN_VALUE;
        test_chain::WalletCoin input = s_coins[coin];
        for (size_t i = 0; i < n; ++i) {
            // Each link pays a fee of 1000, so the third output, for example, is worth COIN_VALUE
            // - 3000.
            value -= 1000;
            chain.push_back(Pay({input}, {value}));
            // The next round spends the output just made, which is what makes every transaction
            // the parent of the following one.
            input = Output(chain.back());
        }
        return chain;
    }

    RpcTable m_rpc;
    std::vector<std::pair<uint256, uint256>> m_relayed;
};

std::string TxidOf(const CTransactionRef& tx) { return tx->GetHash().GetHex(); }
std::string WtxidOf(const CTransactionRef& tx) { return tx->GetWitnessId().GetHex(); }

/** Txid texts sorted as the pool sorts relatives: by the stored bytes, not by the text. */
std::vector<std::string> ByStoredBytes(std::vector<CTransactionRef> txs)
{
    // A hash is printed with its bytes reversed, so sorting the texts would give another order
    // than sorting the hashes.
    std::sort(txs.begin(), txs.end(), [](const auto& a, const auto& b) { return a->GetHash() < b->GetHash(); });
    std::vector<std::string> texts;
    for (const auto& tx : txs) texts.push_back(TxidOf(tx));
    return texts;
}

std::vector<std::string> Strings(const UniValue& array)
{
    std::vector<std::string> texts;
    for (const UniValue& v : array.Values()) texts.push_back(v.AsString());
    return texts;
}

} // namespace

// ---- The command table and the shared routines ------------------------------------------------

TEST(RpcMempoolTable, RegistersTheCommandsAndMatchesTheClientConversions)
{
    RpcTable rpc;
    EXPECT_EQ(rpc.m_table.listCommands(),
              (std::vector<std::string>{"getmempoolancestors", "getmempooldescendants", "getmempoolentry", "getmempoolinfo",
                                        "getrawmempool", "sendrawtransaction", "submitpackage", "testmempoolaccept"}));
    JSONRPCRequest help;
    help.method = "help";
    help.params = Json("[]");
    help.wallet_restriction = "";
    const std::string listing = rpc.m_table.HelpText("", help);
    EXPECT_NE(listing.find("== Blockchain ==\ngetmempoolancestors \"txid\" ( verbose )\ngetmempooldescendants"), std::string::npos) << listing;
    EXPECT_NE(listing.find("== Rawtransactions ==\nsendrawtransaction \"hexstring\""), std::string::npos) << listing;

    // Every non-string argument is a conversion row of the console, and nothing else is.
    using Row = std::tuple<std::string, int, std::string>;
    std::multiset<Row> server;
    const UniValue rows = rpc.m_table.ListArgTables(help);
    for (const UniValue& row : rows.Values()) {
        // A row holds method, position, name and a flag for plain strings. Flagged rows need no
        // conversion, since the console passes its arguments on as strings.
        if (!row[3].AsBool()) server.emplace(row[0].AsString(), row[1].getInt<int>(), row[2].AsString());
    }
    const std::vector<std::string> names = rpc.m_table.listCommands();
    std::multiset<Row> client;
    for (const RpcConvertRow& row : g_rpc_convert_rows) {
        // The console's table is not limited to these commands, so it is first cut down to the
        // ones registered here.
        if (std::find(names.begin(), names.end(), row.m_method) != names.end()) {
            client.emplace(std::string{row.m_method}, row.m_position, std::string{row.m_name});
        }
    }
    // Both sides are multisets, so a row listed twice on one side also counts as a difference.
    EXPECT_EQ(server, client);
}

TEST(RpcMempoolRoutines, ConcatResultListsKeepsBothOrders)
{
    const RPCResult a{RPCResult::Type::NUM, "a", ""};
    const RPCResult b{RPCResult::Type::NUM, "b", ""};
    const RPCResult c{RPCResult::Type::NUM, "c", ""};
    // Joins the keys into one string, which makes the order of the merged list visible in a single
    // comparison.
    const auto keys = [](const std::vector<RPCResult>& list) {
        std::string out;
        for (const RPCResult& r : list) out += r.m_key;
        return out;
    };
    EXPECT_EQ(keys(ConcatResultLists({a, b}, {c})), "abc");
    EXPECT_EQ(keys(ConcatResultLists({a, b}, {})), "ab");
    EXPECT_EQ(keys(ConcatResultLists({}, {c, a})), "ca");
    // This matches the seventeen keys that EntryDescription expects in a real entry, so a field
    // added there needs its documentation too.
    EXPECT_EQ(MempoolEntryResultDoc().size(), 17u);
    EXPECT_EQ(OrphanResultDoc().size(), 8u);
}

TEST(RpcMempoolRoutines, ProvablyUnspendableOutputs)
{
    // OP_1 takes one byte, so the script is exactly n bytes long.
    const auto Repeat = [](size_t n) {
        CScript script;
        for (size_t i = 0; i < n; ++i) script << OP_1;
        return script;
    };
    // 520 and 521 bytes are the two sides of the limit for one pushed element, as 10,000 and
    // 10,001 below are for the whole script.
    const std::vector<unsigned char> push520(520, 1), push521(521, 1);
    // The cast to opcodetype writes 0xbd as a raw opcode; a plain integer would be pushed as a
    // number. That byte makes an output unspendable, whereas the named OP_CHECKMODERNPOLICY does
    // not.
    const struct {
        CScript script;
        bool unspendable;
    } cases[] = {
        {CScript{}, false},
        {CScript{} << OP_RETURN, true},
        {CScript{} << OP_RETURN << std::vector<unsigned char>{1, 2}, true},
        {CScript{} << OP_0 << std::vector<unsigned char>(20, 7), false},
        {CScript{} << push520, false},
        {CScript{} << push521, true},
        {CScript{} << OP_CHECKMODERNPOLICY, false},
        {CScript{} << static_cast<opcodetype>(0xbd), true},
        {CScript{} << OP_PUSHDATA1, true}, // a push whose length byte is missing
        {Repeat(10'001), true},
        {Repeat(10'000), false},
    };
    // The cases have no names, so the script size is printed to tell them apart.
    for (const auto& c : cases) EXPECT_EQ(IsProvablyUnspendable(c.script), c.unspendable) << c.script.size();
}

TEST(RpcMempoolRoutines, SingleResultPackageIsValidEvenForARejection)
{
    TxValidationState state;
    state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vin-empty");
    const uint256 wtxid = uint256::FromHex(std::string(63, '0') + "1").value();
    const PackageMempoolAcceptResult package = SingleResultPackage(wtxid, MempoolAcceptResult::Failure(state));
    // The refusal travels in the transaction's own result while the package state stays valid, so
    // a caller that reads only the package state would miss it.
    EXPECT_TRUE(package.m_state.IsValid());
    ASSERT_EQ(package.m_tx_results.size(), 1u);
    EXPECT_EQ(package.m_tx_results.begin()->first, Wtxid::FromUint256(wtxid));
    EXPECT_EQ(package.m_tx_results.begin()->second.m_state.GetRejectReason(), "bad-txns-vin-empty");
}

// ---- sendrawtransaction ---------------------------------------------------------------------

TEST_F(RpcMempool, SendRawTransactionPlacesTheIgnoreListAndChecksItsArguments)
{
    const CTransactionRef original = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    // This is the one entry that the pool count after the loop expects.
    Enter(original);
    // The first output burns a single unit, the smallest amount that can exceed a cap of zero.
    // With the cap at 0.00000001 the burn check passes and the pool refuses the script instead.
    const CTransactionRef burn = s_chain->Spend({s_coins[1]}, {CTxOut{1, CScript{} << OP_RETURN}, CTxOut{COIN_VALUE - 2000, Script()}});
    const std::string hex = Quoted(Hex(Pay({s_coins[2]}, {COIN_VALUE - 1000})));

    // The fee rate bound is inclusive, so 1 is refused as well as 1.5. An array in position 1
    // serves as the ignore list when it comes last; here another argument follows it, so it is
    // read as a fee rate and fails.
    const struct {
        std::string params;
        std::string outcome;
    } cases[] = {
        {"[" + hex + ", 1]", "-8 Fee rates larger than or equal to 1 COIN/kvB are not accepted"},
        {"[" + hex + ", 1.5]", "-8 Fee rates larger than or equal to 1 COIN/kvB are not accepted"},
        {"[" + hex + ", -0.1]", "-3 Amount out of range"},
        {"[" + hex + ", \"x\"]", "-3 Invalid amount"},
        {"[" + hex + ", [\"txn-mempool-conflict\"], 1]", "-3 Amount is not a number or string"},
        {"[" + hex + ", 0.1, \"abc\"]", "-3 Invalid amount"},
        {"[\"00zz\"]", "-22 TX decode failed. Make sure the tx has at least one input."},
        {"[\"\"]", "-22 TX decode failed. Make sure the tx has at least one input."},
        // The burn cap is checked before anything reaches the pool.
        {"[" + Quoted(Hex(burn)) + "]", "-25 Unspendable output exceeds maximum configured by user (maxburnamount)"},
        {"[" + Quoted(Hex(burn)) + ", 0, 0.00000001]", "-26 bad-txns-vout-script"},
        {"[" + hex + ", 0.1, 0, [5]]", "-3 JSON value of type number is not of expected type string"},
    };
    for (const auto& c : cases) {
        const std::string outcome = Outcome("sendrawtransaction", c.params);
        // Only the beginning is compared, because a message may go on with further detail.
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << c.params.substr(0, 40) << " gave " << outcome;
    }
    // None of the calls above may have left anything in the pool.
    EXPECT_EQ(Pool().size(), 1u);

    // The ignore list in position 1, in position 2 after a fee rate, and in position 3: each
    // waives the fee floor that refuses a cheap transaction otherwise.
    const CTransactionRef cheap = Pay({s_coins[3]}, {COIN_VALUE - 20});
    // The reason is taken from a dry run rather than written out, so the ignore list below names
    // exactly what the pool answers under the fixture's options.
    const std::string reason = Submit(cheap, {}, /*test_only=*/true).m_state.GetRejectReason();
    ASSERT_FALSE(reason.empty());
    const std::string cheap_hex = Quoted(Hex(cheap));
    // A fee rate cap on its own does not waive the floor, so the waiver below must come from the
    // list.
    EXPECT_EQ(Outcome("sendrawtransaction", "[" + cheap_hex + ", 0.05]").substr(0, 4), "-26 ");
    for (const std::string& shape : {std::string{"[%s, [%s]]"}, std::string{"[%s, 0.05, [%s]]"}, std::string{"[%s, 0.05, 0, [%s]]"}}) {
        // A transaction already in the pool gets the same success answer, so without a fresh node
        // the second and third shapes would pass whatever became of their list.
        Start(Options());
        EXPECT_EQ(Outcome("sendrawtransaction", tinyformat::format(shape, cheap_hex, Quoted(reason))), Quoted(TxidOf(cheap))) << shape;
    }
}

TEST_F(RpcMempool, SendRawTransactionOutcomes)
{
    // Accepted: the txid, the unbroadcast mark and one announcement under its own wtxid.
    const CTransactionRef tx = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    EXPECT_EQ(Outcome("sendrawtransaction", "[" + Quoted(Hex(tx)) + "]"), Quoted(TxidOf(tx)));
    EXPECT_TRUE(InPool(tx));
    EXPECT_TRUE(Pool().IsUnbroadcastTx(tx->GetHash().ToUint256()));
    ASSERT_EQ(m_relayed.size(), 1u);
    // The pair is txid then wtxid, in the order the recording callback stores them.
    EXPECT_EQ(m_relayed[0], std::make_pair(tx->GetHash().ToUint256(), tx->GetWitnessId().ToUint256()));

    // Sent again: the same answer and another announcement, the pool unchanged.
    const uint64_t sequence = Pool().GetSequence();
    EXPECT_EQ(Outcome("sendrawtransaction", "[" + Quoted(Hex(tx)) + "]"), Quoted(TxidOf(tx)));
    EXPECT_EQ(m_relayed.size(), 2u);
    EXPECT_EQ(Pool().GetSequence(), sequence);

    // A confirmed transaction whose outputs are unspent.
    const CTransactionRef confirmed = s_blocks.back().vtx[1];
    EXPECT_EQ(Outcome("sendrawtransaction", "[" + Quoted(Hex(confirmed)) + "]"), "-27 Transaction outputs already in utxo set");

    // Missing inputs and a refusal by the pool carry the validation state's text.
    const CTransactionRef orphan = Pay({Output(Pay({s_coins[1]}, {COIN_VALUE - 1000}))}, {COIN_VALUE - 2000});
    EXPECT_EQ(Outcome("sendrawtransaction", "[" + Quoted(Hex(orphan)) + "]").substr(0, 4), "-25 ");
    const CTransactionRef cheap = Pay({s_coins[2]}, {COIN_VALUE - 20});
    const std::string refused = Outcome("sendrawtransaction", "[" + Quoted(Hex(cheap)) + "]");
    EXPECT_EQ(refused.substr(0, 4), "-26 ") << refused;
    MempoolAcceptResult direct = Submit(cheap, {}, /*test_only=*/true);
    // The dry run supplies the expected text, which ties the command's message to the validation
    // state without fixing its wording.
    EXPECT_EQ(refused, "-26 " + direct.m_state.ToString());
    // Still the two announcements from before, so neither refusal was relayed.
    EXPECT_EQ(m_relayed.size(), 2u);

    // A fee above the cap: refused by default, accepted with the cap off or waived.
    const test_chain::WalletCoin& rich = s_coinbases[5];
    // Half of the coin is left as fee, far above the default cap.
    const CTransactionRef generous = Pay({rich}, {rich.out.nValue / 2});
    EXPECT_EQ(Outcome("sendrawtransaction", "[" + Quoted(Hex(generous)) + "]"),
              "-25 Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    EXPECT_FALSE(InPool(generous));
    // The cap is lifted by a zero fee rate, or by either of the two names in the ignore list; the
    // last form puts that list directly in position 1.
    for (const std::string& params : {std::string{", 0]"}, std::string{", 0.1, 0, [\"max-fee-exceeded\"]]"},
                                      std::string{", [\"absurdly-high-fee\"]]"}}) {
        // As above, a restart keeps an earlier acceptance from answering for the next form.
        Start(Options());
        EXPECT_EQ(Outcome("sendrawtransaction", "[" + Quoted(Hex(generous)) + params), Quoted(TxidOf(generous))) << params;
    }

    // Without a node context.
    const JSONRPCRequest request = test::Request("sendrawtransaction", Json("[" + Quoted(Hex(tx)) + "]"));
    EXPECT_EQ(::Outcome([&] { return m_rpc.m_table.execute(request); }), "-32603 Node context not found");
}

namespace {
/** Hears of pool additions late, on the notification thread. */
class SlowListener : public CValidationInterface
{
public:
    std::set<uint256> Seen()
    {
        // The set is written on the notification thread and read by the test. Seen returns a copy,
        // so the caller holds no reference once the lock is gone.
        std::lock_guard lock{m_mutex};
        return m_seen;
    }

protected:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t) override
    {
        // The pause comes before the record, so a caller that does not wait finds the set without
        // the transaction. It is also taken outside the lock, so Seen is not held up by it.
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        std::lock_guard lock{m_mutex};
        m_seen.insert(info.m_tx->GetHash().ToUint256());
    }

private:
    std::mutex m_mutex;
    std::set<uint256> m_seen;
};
} // namespace

TEST_F(RpcMempool, SendRawTransactionReturnsAfterTheNotificationsWereDelivered)
{
    CScheduler scheduler;
    // Notifications are delivered by this thread, not by the test's own, which is what makes
    // waiting for them observable.
    scheduler.m_service_thread = std::thread{[&] { scheduler.ServiceQueue(); }};
    // The hub goes into the context before Start, which replaces only the borrowed pointers and
    // the relay callback and so leaves it in place.
    m_rpc.m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    kernel::MemPoolOptions opts = Options();
    opts.signals = m_rpc.m_node.validation_signals.get();
    Start(opts);
    SlowListener listener;
    // The hub is given the address of a local object, so the listener must be unregistered before
    // this test returns.
    m_rpc.m_node.validation_signals->RegisterValidationInterface(&listener);

    const CTransactionRef tx = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    EXPECT_EQ(Outcome("sendrawtransaction", "[" + Quoted(Hex(tx)) + "]"), Quoted(TxidOf(tx)));
    // No explicit wait stands between the call and this check: the command itself must have waited
    // for the delayed listener.
    EXPECT_TRUE(listener.Seen().contains(tx->GetHash().ToUint256()));

    // The interface's submission does not wait.
    const CTransactionRef other = Pay({s_coins[1]}, {COIN_VALUE - 1000});
    std::string err;
    // The zero fee rate means no cap, since this transaction pays 1000 and is still accepted. The
    // call returns during the listener's pause of 100 ms, so the listener has not recorded the
    // transaction yet.
    EXPECT_EQ(node::BroadcastTransaction(m_rpc.m_node, other, err, CFeeRate{0}, /*relay=*/true, /*wait_callback=*/false),
              node::TransactionError::OK);
    EXPECT_FALSE(listener.Seen().contains(other->GetHash().ToUint256()));

    // The order of these steps matters. The queue is drained while the listener still exists, then
    // the listener leaves. The pool's borrowed pointer is dropped and the node destroyed while its
    // hub is alive. The thread stops next, and the hub goes last because its runner refers to the
    // scheduler, a local that ends before the fixture does.
    m_rpc.m_node.validation_signals->SyncWithValidationInterfaceQueue();
    m_rpc.m_node.validation_signals->UnregisterInterface(&listener);
    Release();
    m_node.reset();
    scheduler.Stop();
    m_rpc.m_node.validation_signals.reset();
}

TEST_F(RpcMempool, BroadcastWithAbsoluteFeeCapAndWithoutRelay)
{
    const CTransactionRef tx = Pay({s_coins[0]}, {COIN_VALUE - 1000});
    std::string err;
    // The fee is exactly 1000, so a cap of 999 refuses it and a cap of 1000 lets it through: the
    // cap itself is still allowed.
    EXPECT_EQ(node::BroadcastTransaction(m_rpc.m_node, tx, err, CAmount{999}, false, false), node::TransactionError::FEE_ABOVE_MAXIMUM);
    // The refusal is told by the return value alone, so a caller cannot rely on the error text
    // being filled.
    EXPECT_TRUE(err.empty());
    EXPECT_FALSE(InPool(tx));
    EXPECT_EQ(node::BroadcastTransaction(m_rpc.m_node, tx, err, CAmount{1000}, /*relay=*/false, false), node::TransactionError::OK);
    EXPECT_TRUE(InPool(tx));
    // Without relay there is neither a mark for later rebroadcast nor an announcement, although
    // the transaction is in the pool.
    EXPECT_FALSE(Pool().IsUnbroadcastTx(tx->GetHash().ToUint256()));
    EXPECT_TRUE(m_relayed.empty());
}

// ---- testmempoolaccept ------------------------------------------------------------------------

TEST_F(RpcMempool, TestMempoolAcceptCountsAndDecoding)
{
    // Zero and 26 lie just outside the allowed range, and both commands answer with the same text.
    const std::string too_many = "-8 Array must contain between 1 and 25 transactions.";
    EXPECT_EQ(Outcome("testmempoolaccept", "[[]]"), too_many);
    EXPECT_EQ(Outcome("submitpackage", "[[]]"), too_many);
    std::vector<CTransactionRef> chain = Chain(26);
    std::string all;
    // Joins the quoted transactions with commas, placing none before the first.
    for (const auto& tx : chain) all += (all.empty() ? "" : ",") + Quoted(Hex(tx));
    EXPECT_EQ(Outcome("testmempoolaccept", "[[" + all + "]]"), too_many);
    EXPECT_EQ(Outcome("submitpackage", "[[" + all + "]]"), too_many);

    // 25 are tested as one package; nothing enters the pool.
    chain.pop_back();
    all.clear();
    for (const auto& tx : chain) all += (all.empty() ? "" : ",") + Quoted(Hex(tx));
    const UniValue results = Call("testmempoolaccept", "[[" + all + "]]");
    ASSERT_EQ(results.size(), 25u);
    for (size_t i = 0; i < chain.size(); ++i) {
        // Results must come in the order of the request, since they are matched here by position.
        EXPECT_EQ(results[i]["txid"].AsString(), TxidOf(chain[i]));
        EXPECT_TRUE(results[i]["allowed"].AsBool()) << results[i].Serialize();
    }
    EXPECT_EQ(Pool().size(), 0u);

    // The first element that does not decode fails the call and is named.
    EXPECT_EQ(Outcome("testmempoolaccept", "[[" + Quoted(Hex(chain[0])) + "," + Quoted(Hex(chain[1])) + ",\"beef\"]]"),
              "-22 TX decode failed: beef Make sure the tx has at least one input.");
}

TEST_F(RpcMempool, TestMempoolAcceptResults)
{
    const std::vector<CTransactionRef> pair = Chain(2);
    const CTransactionRef& parent = pair[0];
    const CTransactionRef& child = pair[1];

    // One transaction alone: its fees, size and memory estimate; no package error.
    UniValue result = Call("testmempoolaccept", "[[" + Quoted(Hex(parent)) + "]]")[0];
    // The exact key list also proves that no package error and no reject reason is present.
    EXPECT_EQ(Keys(result), (std::vector<std::string>{"txid", "wtxid", "usage", "allowed", "vsize", "fees"}));
    EXPECT_EQ(result["wtxid"].AsString(), WtxidOf(parent));
    EXPECT_EQ(result["usage"].getInt<uint64_t>(), RecursiveDynamicUsage(*parent));
    // The base fee of 1000 units prints as 0.00001000. The effective rate is that fee per 1000
    // vbytes of the reported size: at 125 vbytes, for example, 1000 * 1000 / 125 = 8000 units, or
    // 0.00008000. For a transaction judged alone the includes list holds just its own wtxid.
    EXPECT_EQ(result["fees"].Serialize(),
              "{\"base\":0.00001000,\"effective-feerate\":" + AmountToUniValue(CFeeRate{1000, static_cast<uint32_t>(result["vsize"].getInt<int64_t>())}.GetFeePerK()).GetValStr() +
                  ",\"effective-includes\":[\"" + WtxidOf(parent) + "\"]}");

    // A parent and its child together.
    const UniValue both = Call("testmempoolaccept", "[[" + Quoted(Hex(parent)) + "," + Quoted(Hex(child)) + "]]");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(both[0]["allowed"].AsBool() && both[1]["allowed"].AsBool()) << both.Serialize();

    // In the wrong order: a package error on every object, nothing else.
    const UniValue unsorted = Call("testmempoolaccept", "[[" + Quoted(Hex(child)) + "," + Quoted(Hex(parent)) + "]]");
    for (const UniValue& r : unsorted.Values()) {
        // The key "allowed" is missing altogether, so a reader must not take its absence for a
        // refusal of that transaction.
        EXPECT_EQ(Keys(r), (std::vector<std::string>{"txid", "wtxid", "usage", "package-error"}));
        EXPECT_EQ(r["package-error"].AsString(), "package-not-sorted");
    }

    // The child alone misses its parent: no details.
    result = Call("testmempoolaccept", "[[" + Quoted(Hex(child)) + "]]")[0];
    EXPECT_FALSE(result["allowed"].AsBool());
    EXPECT_EQ(result["reject-reason"].AsString(), "missing-inputs");
    // A missing input is reported by its reason alone, unlike the refusal below, which adds
    // details.
    EXPECT_TRUE(result["reject-details"].IsNull());

    // Any other refusal gives the reason and the state's text.
    const CTransactionRef cheap = Pay({s_coins[2]}, {COIN_VALUE - 20});
    result = Call("testmempoolaccept", "[[" + Quoted(Hex(cheap)) + "]]")[0];
    // A dry run gives the same state the command should have seen, so reason and details are
    // compared without fixing their text.
    const MempoolAcceptResult direct = Submit(cheap, {}, /*test_only=*/true);
    EXPECT_EQ(result["reject-reason"].AsString(), direct.m_state.GetRejectReason());
    EXPECT_EQ(result["reject-details"].AsString(), direct.m_state.ToString());

    // A fee above the cap stops the report at that transaction; waived or with the cap off it passes.
    const test_chain::WalletCoin& rich = s_coinbases[6];
    const CTransactionRef generous = Pay({rich}, {rich.out.nValue / 2});
    // Pays an ordinary fee of 1000 and spends the costly transaction, so the only thing that can
    // hold it back is the report on its parent.
    const CTransactionRef after = Pay({Output(generous)}, {rich.out.nValue / 2 - 1000});
    const std::string package = "[" + Quoted(Hex(generous)) + "," + Quoted(Hex(after)) + "]";
    const UniValue capped = Call("testmempoolaccept", "[" + package + "]");
    // The two values are joined into one string: false followed by the quoted reason.
    EXPECT_EQ(capped[0]["allowed"].Serialize() + capped[0]["reject-reason"].Serialize(), "false\"max-fee-exceeded\"");
    EXPECT_TRUE(capped[0]["reject-details"].IsNull());
    // The second transaction gets its ids and memory use but no verdict, because the report
    // stopped before it.
    EXPECT_EQ(Keys(capped[1]), (std::vector<std::string>{"txid", "wtxid", "usage"}));
    for (const std::string& tail : {std::string{", 0]"}, std::string{", 0.1, [\"max-fee-exceeded\"]]"},
                                    std::string{", 0.1, [\"absurdly-high-fee\"]]"}}) {
        const UniValue passed = Call("testmempoolaccept", "[" + package + tail);
        EXPECT_TRUE(passed[0]["allowed"].AsBool() && passed[1]["allowed"].AsBool()) << tail << passed.Serialize();
    }
    // Even the packages that passed must leave the pool empty, since this command only tests.
    EXPECT_EQ(Pool().size(), 0u);
}

// ---- submitpackage ----------------------------------------------------------------------------

TEST_F(RpcMempool, SubmitPackageWithAChildPayingForItsParent)
{
    kernel::MemPoolOptions opts = Options();
    opts.truc_policy = TRUCPolicy::ENFORCE;
    Start(opts);
    // The parent pays only 20 and the child 5000, so the pair brings 5020 for both while the
    // parent alone stays below the fee floor.
    const CTransactionRef parent = Pay({s_coins[0]}, {COIN_VALUE - 20}, 0xfffffffe, 0, 3);
    const CTransactionRef child = Pay({Output(parent)}, {COIN_VALUE - 20 - 5000}, 0xfffffffe, 0, 3);
    // Shows first that the parent is refused when it comes alone; without this the package's
    // success would prove little.
    EXPECT_EQ(Outcome("sendrawtransaction", "[" + Quoted(Hex(parent)) + "]").substr(0, 4), "-26 ");

    const std::string package = "[[" + Quoted(Hex(parent)) + "," + Quoted(Hex(child)) + "]]";
    const UniValue result = Call("submitpackage", package);
    EXPECT_EQ(Keys(result), (std::vector<std::string>{"package_msg", "tx-results", "replaced-transactions"}));
    EXPECT_EQ(result["package_msg"].AsString(), "success");
    EXPECT_EQ(result["replaced-transactions"].Serialize(), "[]");
    const UniValue& p = result["tx-results"][WtxidOf(parent)];
    EXPECT_EQ(p["txid"].AsString(), TxidOf(parent));
    // The base fee stays the parent's own 20 units; the help from the child shows only in the
    // includes list, which names both transactions.
    EXPECT_EQ(p["fees"]["base"].GetValStr(), "0.00000020");
    EXPECT_EQ(p["fees"]["effective-includes"].size(), 2u);
    EXPECT_TRUE(InPool(parent) && InPool(child));
    ASSERT_EQ(m_relayed.size(), 2u);
    // The parent is announced first, so a receiver can know it before the child that spends it.
    EXPECT_EQ(m_relayed[0].first, parent->GetHash().ToUint256());
    EXPECT_EQ(m_relayed[1].first, child->GetHash().ToUint256());

    // Offered again: pool entries, with the base fee only, and announced again.
    const UniValue again = Call("submitpackage", package);
    EXPECT_EQ(again["package_msg"].AsString(), "success");
    EXPECT_EQ(again["tx-results"][WtxidOf(child)]["fees"].Serialize(), "{\"base\":0.00005000}");
    EXPECT_EQ(m_relayed.size(), 4u);
}

TEST_F(RpcMempool, SubmitPackageRefusals)
{
    // Only the building blocks are made here; the pool stays empty until the partly accepted
    // package further down.
    const std::vector<CTransactionRef> chain = Chain(3);
    const CTransactionRef lone = Pay({s_coins[5]}, {COIN_VALUE - 1000});
    const CTransactionRef burn = s_chain->Spend({s_coins[6]}, {CTxOut{1, CScript{} << OP_RETURN}, CTxOut{COIN_VALUE - 2000, Script()}});
    const std::string topology = "-25 package topology disallowed. not child-with-parents or parents depend on each other.";
    // In the first case the last transaction does not spend the one before it. In the second, one
    // parent of the last transaction spends another. The burn case comes before an undecodable
    // element and still reports the burn, so each element is checked before the next is decoded.
    const struct {
        std::vector<std::string> hexes;
        std::string outcome;
    } cases[] = {
        {{Hex(lone), Hex(chain[1])}, topology},
        {{Hex(chain[0]), Hex(chain[1]), Hex(chain[2])}, topology},
        {{Hex(burn), "zz"}, "-25 Unspendable output exceeds maximum configured by user (maxburnamount)"},
        {{Hex(chain[0]), "zz"}, "-22 TX decode failed: zz Make sure the tx has at least one input."},
    };
    for (const auto& c : cases) {
        std::string list;
        for (const auto& hex : c.hexes) list += (list.empty() ? "" : ",") + Quoted(hex);
        EXPECT_EQ(Outcome("submitpackage", "[[" + list + "]]"), c.outcome);
    }
    EXPECT_EQ(Pool().size(), 0u);

    // One transaction skips the topology test; acceptance judges it as a package, which a lone
    // transaction is not, so it stays unevaluated.
    const UniValue single = Call("submitpackage", "[[" + Quoted(Hex(lone)) + "]]");
    EXPECT_EQ(single.Serialize(), "{\"package_msg\":\"package-not-child-with-parents\",\"tx-results\":{\"" + WtxidOf(lone) +
                                      "\":{\"txid\":\"" + TxidOf(lone) + "\",\"error\":\"unevaluated\"}},\"replaced-transactions\":[]}");

    // A package failing as a whole leaves every member unevaluated.
    const CTransactionRef second_parent = Pay({s_coins[7]}, {COIN_VALUE - 1000});
    // The two inputs together hold 2 * COIN_VALUE - 2000, so this child pays 3000. It spends both
    // parents, which lets the package pass the topology test and fail on the repeated chain[0]
    // instead.
    const CTransactionRef joint_child = Pay({Output(chain[0]), Output(second_parent)}, {2 * COIN_VALUE - 5000});
    const UniValue failed = Call("submitpackage", "[[" + Quoted(Hex(second_parent)) + "," + Quoted(Hex(chain[0])) + "," +
                                                      Quoted(Hex(chain[0])) + "," + Quoted(Hex(joint_child)) + "]]");
    EXPECT_EQ(failed["package_msg"].AsString(), "package-contains-duplicates") << failed.Serialize();
    EXPECT_EQ(failed["tx-results"][WtxidOf(second_parent)].Serialize(), "{\"txid\":\"" + TxidOf(second_parent) + "\",\"error\":\"unevaluated\"}");
    EXPECT_EQ(Pool().size(), 0u);

    // A refused member reports its error; the accepted one is in the pool and announced.
    const CTransactionRef bad_child = Pay({Output(chain[0])}, {COIN_VALUE});
    // Cleared so that the count below covers this call alone.
    m_relayed.clear();
    const UniValue partial = Call("submitpackage", "[[" + Quoted(Hex(chain[0])) + "," + Quoted(Hex(bad_child)) + "]]");
    EXPECT_EQ(partial["package_msg"].AsString().substr(0, 18), "transaction failed") << partial.Serialize();
    EXPECT_EQ(partial["tx-results"][WtxidOf(bad_child)]["error"].AsString().substr(0, 20), "bad-txns-in-belowout");
    // The parent stays in the pool even though its child was refused, so a package is not accepted
    // or refused as one unit.
    EXPECT_TRUE(InPool(chain[0]));
    ASSERT_EQ(m_relayed.size(), 1u);
    EXPECT_EQ(m_relayed[0].first, chain[0]->GetHash().ToUint256());

    // A positive cap reaches acceptance; 0 hands over none.
    const test_chain::WalletCoin& rich = s_coinbases[7];
    const CTransactionRef generous = Pay({rich}, {rich.out.nValue / 2});
    const CTransactionRef its_child = Pay({Output(generous)}, {rich.out.nValue / 2 - 1000});
    const std::string rich_package = "[" + Quoted(Hex(generous)) + "," + Quoted(Hex(its_child)) + "]";
    const UniValue capped = Call("submitpackage", "[" + rich_package + "]");
    // With no rate given a default cap applies, and the refusal appears in the member's own error.
    EXPECT_EQ(capped["tx-results"][WtxidOf(generous)]["error"].AsString().substr(0, 20), "max feerate exceeded") << capped.Serialize();
    EXPECT_FALSE(InPool(generous));
    // The same package passes once the cap is 0, which shows that the cap alone held it back.
    EXPECT_EQ(Call("submitpackage", "[" + rich_package + ", 0]")["package_msg"].AsString(), "success");
    EXPECT_TRUE(InPool(generous) && InPool(its_child));
}

// ---- Pool contents and relatives ----------------------------------------------------------------

TEST_F(RpcMempool, RawMempoolForms)
{
    EXPECT_EQ(Outcome("getrawmempool"), "[]");
    EXPECT_EQ(Outcome("getrawmempool", "[true]"), "{}");
    const std::string sequence_error = "-8 Verbose results cannot contain mempool sequence values.";
    EXPECT_EQ(Outcome("getrawmempool", "[true, true]"), sequence_error);
    // The sequence of a pool that has seen no entry is 1, not 0.
    EXPECT_EQ(Outcome("getrawmempool", "[false, true]"), "{\"txids\":[],\"mempool_sequence\":1}");
    // The number 1 is not taken for true; the call fails as a wrong type, and only the start of
    // the message is compared.
    EXPECT_EQ(Outcome("getrawmempool", "[1]").substr(0, 4), "-3 W");

    const std::vector<CTransactionRef> pair = Chain(2);
    const CTransactionRef other = Pay({s_coins[3]}, {COIN_VALUE - 5000});
    for (const auto& tx : {pair[0], pair[1], other}) Enter(tx);
    // Fewer ancestors first, then the higher fee rate.
    const std::vector<std::string> order{TxidOf(other), TxidOf(pair[0]), TxidOf(pair[1])};
    EXPECT_EQ(Strings(Call("getrawmempool")), order);
    const UniValue with_sequence = Call("getrawmempool", "[false, true]");
    EXPECT_EQ(Strings(with_sequence["txids"]), order);
    EXPECT_EQ(with_sequence["mempool_sequence"].getInt<uint64_t>(), Pool().GetSequence());
    const UniValue verbose = Call("getrawmempool", "[true]");
    // The verbose object keeps the same order in its keys as the plain list.
    EXPECT_EQ(Keys(verbose), order);
    EXPECT_EQ(verbose[TxidOf(pair[1])]["depends"].Serialize(), "[\"" + TxidOf(pair[0]) + "\"]");
    EXPECT_EQ(Outcome("getrawmempool", "[true, true]"), sequence_error);

    // Without a pool or a chain-state manager.
    Release();
    // With both pointers empty the chain-state manager is reported first, so it has to be lent
    // back before the missing pool can show.
    EXPECT_EQ(Outcome("getrawmempool"), "-32603 Node chainman not found");
    m_rpc.m_node.chainman.reset(&m_node->Chainman());
    EXPECT_EQ(Outcome("getrawmempool"), "-33 Mempool disabled or instance not found");
    EXPECT_EQ(Outcome("getmempoolinfo"), "-33 Mempool disabled or instance not found");
    // The argument is checked before the pool is looked up, so the same missing pool gives another
    // error here.
    EXPECT_EQ(Outcome("getmempoolinfo", "[[]]"), "-8 Invalid number of parameters");
}

TEST_F(RpcMempool, RelativesOfAChainOf25)
{
    const std::vector<CTransactionRef> chain = Chain(25);
    for (const auto& tx : chain) Enter(tx);
    // The queried transaction is not among its own relatives: the last of 25 has 24 ancestors and
    // the first has 24 descendants.
    const std::vector<CTransactionRef> below(chain.begin(), chain.end() - 1);
    const std::vector<CTransactionRef> above(chain.begin() + 1, chain.end());

    EXPECT_EQ(Strings(Call("getmempoolancestors", "[" + Quoted(TxidOf(chain.back())) + "]")), ByStoredBytes(below));
    EXPECT_EQ(Strings(Call("getmempooldescendants", "[" + Quoted(TxidOf(chain.front())) + "]")), ByStoredBytes(above));
    EXPECT_EQ(Outcome("getmempoolancestors", "[" + Quoted(TxidOf(chain.front())) + "]"), "[]");
    EXPECT_EQ(Outcome("getmempooldescendants", "[" + Quoted(TxidOf(chain.back())) + "]"), "[]");

    const UniValue verbose = Call("getmempoolancestors", "[" + Quoted(TxidOf(chain[2])) + ", true]");
    EXPECT_EQ(Keys(verbose), ByStoredBytes({chain[0], chain[1]}));
    // The counts include the entry itself. For chain[1] that is chain[0] and itself, 2, and
    // everything from index 1 to 24, which makes 24.
    EXPECT_EQ(verbose[TxidOf(chain[1])]["ancestorcount"].getInt<int>(), 2);
    EXPECT_EQ(verbose[TxidOf(chain[1])]["descendantcount"].getInt<int>(), 24);
    // The descendants of index 22 are 23 and 24, compared in the pool's byte order and not in
    // chain order.
    const UniValue descendants = Call("getmempooldescendants", "[" + Quoted(TxidOf(chain[22])) + ", true]");
    EXPECT_EQ(Keys(descendants), ByStoredBytes({chain[23], chain[24]}));

    // Three texts that fail at successive checks: a wrong length, then the right length with one
    // character that is no hex digit, then a well-formed id the pool does not hold.
    const std::string short_id = "[\"abc\"]";
    const std::string not_hex = "[\"" + std::string(63, '0') + "g\"]";
    const std::string unknown = "[\"" + std::string(64, '1') + "\"]";
    for (const std::string method : {"getmempoolancestors", "getmempooldescendants", "getmempoolentry"}) {
        EXPECT_EQ(Outcome(method, short_id), "-8 parameter 1 must be of length 64 (not 3, for 'abc')") << method;
        EXPECT_EQ(Outcome(method, not_hex), "-8 parameter 1 must be hexadecimal string (not '" + std::string(63, '0') + "g')") << method;
        EXPECT_EQ(Outcome(method, unknown), "-5 Transaction not in mempool") << method;
        // A witness id is not a txid.
        EXPECT_EQ(Outcome(method, "[" + Quoted(WtxidOf(chain[0])) + "]"), "-5 Transaction not in mempool") << method;
    }
}

// ---- The entry object -------------------------------------------------------------------------

TEST_F(RpcMempool, EntryDescription)
{
    // A parent with two outputs both spent by one child; the child does not signal, the parent does.
    const CTransactionRef parent = Pay({s_coins[0]}, {40'000, 59'000}, /*sequence=*/0xfffffffd);
    // The inputs hold 40,000 + 59,000 = 99,000, so the child pays a base fee of 1000.
    const CTransactionRef child = Pay({Output(parent, 0), Output(parent, 1)}, {98'000});
    Enter(parent);
    Enter(child);
    // Adds a fee delta of -3000 and leaves the priority alone, which turns the child's modified
    // fee into 1000 - 3000 = -2000.
    ASSERT_TRUE(Pool().PrioritiseTransaction(child->GetHash().ToUint256(), 0, -3000));

    const UniValue entry = Call("getmempoolentry", "[" + Quoted(TxidOf(child)) + "]");
    EXPECT_EQ(Keys(entry), (std::vector<std::string>{"vsize", "weight", "time", "height", "startingpriority", "currentpriority",
                                                      "descendantcount", "descendantsize", "ancestorcount", "ancestorsize",
                                                      "wtxid", "hash", "fees", "depends", "spentby", "bip125-replaceable",
                                                      "unbroadcast"}));
    EXPECT_EQ(entry["hash"].AsString(), WtxidOf(child));
    EXPECT_EQ(entry["wtxid"].AsString(), WtxidOf(child));
    // The parent appears once although the child spends two of its outputs.
    EXPECT_EQ(entry["depends"].Serialize(), "[\"" + TxidOf(parent) + "\"]");
    EXPECT_EQ(entry["spentby"].Serialize(), "[]");
    // The child counts as replaceable only through its parent, whose sequence signals.
    EXPECT_TRUE(entry["bip125-replaceable"].AsBool());
    EXPECT_FALSE(entry["unbroadcast"].AsBool());
    EXPECT_EQ(entry["height"].getInt<int>(), 111);
    EXPECT_EQ(entry["ancestorcount"].getInt<int>(), 2);
    // With no descendants, the descendant size is the size of the entry itself.
    EXPECT_EQ(entry["descendantsize"].getInt<int64_t>(), entry["vsize"].getInt<int64_t>());
    // The ancestor fee sums modified fees: the parent's 1000 and the child's -2000 give -1000. The
    // descendant fee covers the child alone and stays at -2000, so negative amounts must print
    // correctly.
    EXPECT_EQ(entry["fees"].Serialize(), "{\"base\":0.00001000,\"modified\":-0.00002000,\"ancestor\":-0.00001000,\"descendant\":-0.00002000}");
    {
        // The chain lock is taken before the pool's own. Both stay held to the end of the block,
        // because the entry is read through a pointer into the pool.
        LOCK(::cs_main);
        LOCK(Pool().cs);
        const CTxMemPoolEntry& e = *Pool().GetEntry(child->GetHash().ToUint256());
        EXPECT_EQ(entry["weight"].getInt<int64_t>(), e.GetWeight());
        UniValue expected;
        // Priority is taken at the height of the next block, one above the tip. Storing it as a
        // real number first gives the same formatting as the reply, so the texts can be compared.
        expected.AssignReal(e.PriorityAtHeight(m_node->Chainman().ActiveChain().Height() + 1));
        EXPECT_EQ(entry["currentpriority"].GetValStr(), expected.GetValStr());
    }

    const UniValue parent_entry = Call("getmempoolentry", "[" + Quoted(TxidOf(parent)) + "]");
    EXPECT_EQ(parent_entry["spentby"].Serialize(), "[\"" + TxidOf(child) + "\"]");
    EXPECT_EQ(parent_entry["depends"].Serialize(), "[]");
    // The parent and its one child; the count includes the entry itself.
    EXPECT_EQ(parent_entry["descendantcount"].getInt<int>(), 2);
    EXPECT_TRUE(parent_entry["bip125-replaceable"].AsBool());

    // Neither signals: not replaceable. Sent by RPC: unbroadcast.
    const CTransactionRef final_tx = Pay({s_coins[1]}, {COIN_VALUE - 1000});
    Call("sendrawtransaction", "[" + Quoted(Hex(final_tx)) + "]");
    const UniValue final_entry = Call("getmempoolentry", "[" + Quoted(TxidOf(final_tx)) + "]");
    EXPECT_FALSE(final_entry["bip125-replaceable"].AsBool());
    EXPECT_TRUE(final_entry["unbroadcast"].AsBool());
}

// ---- Pool information -------------------------------------------------------------------------

/** A pool with hand-placed entries, read through MempoolInfoToJSON and the command. */
class MempoolInfo : public PoolFixture
{
protected:
    // Without floors the result has no histogram, which is what the plain command must match.
    UniValue Info(const std::optional<std::vector<int64_t>>& floors = std::nullopt) { return MempoolInfoToJSON(*m_pool, floors); }

    std::string Command(const std::string& params)
    {
        // The table is local and only borrows the pool, so the pointer is released before the
        // table goes; otherwise the fixture's pool would be deleted here. A command error comes
        // back as text and does not skip that release.
        RpcTable rpc;
        rpc.m_node.mempool.reset(m_pool.get());
        std::string outcome = rpc.Outcome("getmempoolinfo", params);
        (void)rpc.m_node.mempool.release();
        return outcome;
    }

    void Rebuild(const kernel::MemPoolOptions& opts)
    {
        bilingual_str error;
        // Replaces the fixture's pool, so entries placed earlier are gone. A bad option is
        // reported through the error text and checked on the next line.
        m_pool = std::make_unique<CTxMemPool>(opts, error);
        ASSERT_TRUE(error.empty());
    }
};

TEST_F(MempoolInfo, KeysAndPolicies)
{
    const UniValue info = Info();
    EXPECT_EQ(Keys(info), (std::vector<std::string>{"loaded", "size", "bytes", "usage", "total_fee", "maxmempool", "mempoolminfee",
                                                     "minrelaytxfee", "incrementalrelayfee", "dustrelayfee", "dustrelayfeefloor",
                                                     "dustdynamic", "unbroadcastcount", "fullrbf", "rbf_policy", "truc_policy"}));
    // The command and the direct routine must give the same text, and an explicit false means the
    // same as no argument.
    EXPECT_EQ(Command("[]"), info.Serialize());
    EXPECT_EQ(Command("[false]"), info.Serialize());

    // The sign of the target picks the form: 0 is "off", a negative value becomes "target:" with
    // its magnitude, a positive one "mempool:". The multiplier is in thousandths with trailing
    // zeros dropped, so 1050 prints as 1.05 and 1 as 0.001. In these cases fullrbf is true just
    // for the ALWAYS policy.
    const struct {
        int32_t target;
        int32_t multiplier;
        RBFPolicy rbf;
        TRUCPolicy truc;
        std::string expected;
    } cases[] = {
        {0, 3000, RBFPolicy::ALWAYS, TRUCPolicy::ACCEPT, "\"off\",true,\"always\",\"accept\""},
        {-1008, 3000, RBFPolicy::OPT_IN, TRUCPolicy::REJECT, "\"3*target:1008\",false,\"optin\",\"reject\""},
        {300000, 1500, RBFPolicy::NEVER, TRUCPolicy::ENFORCE, "\"1.5*mempool:300000\",false,\"never\",\"enforce\""},
        {-6, 1050, RBFPolicy::ALWAYS, TRUCPolicy::ACCEPT, "\"1.05*target:6\",true,\"always\",\"accept\""},
        {5, 1, RBFPolicy::ALWAYS, TRUCPolicy::ACCEPT, "\"0.001*mempool:5\",true,\"always\",\"accept\""},
    };
    CScheduler scheduler; // the dynamic dust task is scheduled but never run
    for (const auto& c : cases) {
        kernel::MemPoolOptions opts;
        opts.dust_relay_target = c.target;
        opts.dust_relay_multiplier = c.multiplier;
        opts.rbf_policy = c.rbf;
        opts.truc_policy = c.truc;
        opts.scheduler = &scheduler;
        Rebuild(opts);
        const UniValue i = Info();
        // Joins the four values into one string, so each case needs only a single expected text.
        EXPECT_EQ(i["dustdynamic"].Serialize() + "," + i["fullrbf"].Serialize() + "," + i["rbf_policy"].Serialize() + "," +
                      i["truc_policy"].Serialize(),
                  c.expected);
    }
}

TEST_F(MempoolInfo, HistogramArguments)
{
    // Floors must be whole, non-negative and strictly increasing, so an equal pair fails like a
    // falling one. An empty list is reported as a wrong number of parameters.
    const struct {
        std::string params;
        std::string outcome;
    } errors[] = {
        {"[[]]", "-8 Invalid number of parameters"},
        {"[[5, 5]]", "-8 Strictly increasing values are expected"},
        {"[[5, 3]]", "-8 Strictly increasing values are expected"},
        {"[[-1]]", "-8 Non-negative values are expected"},
        {"[[1.5]]", "-1 JSON integer out of range"},
        {"[\"yes\"]", "-3 Wrong type passed:\n{\n    \"Position 1 (fee_histogram|with_fee_histogram)\": \"JSON value of type string is not of expected type array\"\n}"},
    };
    for (const auto& e : errors) EXPECT_EQ(Command(e.params), e.outcome) << e.params;

    // true gives the 45 default groups; the named forms take either kind.
    const UniValue defaults = Json(Command("[true]"))["fee_histogram"];
    // The 45 groups and the "total_fees" key make 46, so index 44 is the last group.
    EXPECT_EQ(defaults.size(), 46u);
    EXPECT_EQ(defaults.Keys()[0], "1");
    EXPECT_EQ(defaults.Keys()[44], "10000");
    // The last group has no next floor, so its upper end is the largest signed 64-bit value.
    EXPECT_EQ(defaults["10000"]["to_feerate"].GetValStr(), "9223372036854775807");
    EXPECT_EQ(defaults["total_fees"].getInt<int64_t>(), 0);
    // Each upper end is the next floor, so the group at 1 ends at 2.
    EXPECT_EQ(defaults["1"].Serialize(), "{\"sizes\":0,\"count\":0,\"fees\":0,\"from_feerate\":1,\"to_feerate\":2}");
    RpcTable rpc;
    // Both calls share one borrowed pool, which is released after the second and before the table
    // is destroyed.
    rpc.m_node.mempool.reset(m_pool.get());
    // The two names lead to the same parameter, so a boolean and a list of floors are each
    // accepted by name.
    EXPECT_EQ(rpc.Call("getmempoolinfo", "{\"with_fee_histogram\": true}")["fee_histogram"].size(), 46u);
    // Two floors give two groups, and "total_fees" is the third key.
    EXPECT_EQ(rpc.Call("getmempoolinfo", "{\"fee_histogram\": [0, 7]}")["fee_histogram"].size(), 3u);
    (void)rpc.m_node.mempool.release();
}

TEST_F(MempoolInfo, HistogramGroupsByThePackageRate)
{
    // A parent carried by its child counts at the pair's rate, 5; a lone entry below 1 in no group.
    const CTransactionRef parent = Tx({Confirmed()});
    const CTransactionRef child = Tx({COutPoint{parent->GetHash(), 0}});
    const CTransactionRef cheap = Tx({Confirmed()});
    // Fee first, then size. Alone the parent has rate 1 and the child rate 10; together they pay
    // 1100 for 200, or 5.5, which falls in the group from 5 to 6.
    Add(parent, 100, 100);
    Add(child, 1000, 100);
    Add(cheap, 99, 100);

    const UniValue histogram = Info(DEFAULT_FEE_HISTOGRAM_FLOORS)["fee_histogram"];
    EXPECT_EQ(histogram["5"].Serialize(), "{\"sizes\":200,\"count\":2,\"fees\":1100,\"from_feerate\":5,\"to_feerate\":6}");
    // The groups at 1 and 10 are where the pair would land if each entry were judged by its own
    // rate, so both must be empty.
    EXPECT_EQ(histogram["1"]["count"].getInt<int>(), 0);
    EXPECT_EQ(histogram["10"]["count"].getInt<int>(), 0);
    // The lone entry pays 99 for 100, a rate of 0.99, so it is below the first floor and missing
    // from the total too.
    EXPECT_EQ(histogram["total_fees"].getInt<int64_t>(), 1100);

    // A floor of 0 takes in the cheap entry as well: 1100 + 99 = 1199 over three entries.
    const UniValue all = Info(std::vector<int64_t>{0})["fee_histogram"];
    EXPECT_EQ(all.Serialize(), "{\"0\":{\"sizes\":300,\"count\":3,\"fees\":1199,\"from_feerate\":0,\"to_feerate\":9223372036854775807},\"total_fees\":1199}");

    const UniValue info = Info();
    EXPECT_EQ(info["size"].getInt<int>(), 3);
    EXPECT_EQ(info["bytes"].getInt<int>(), 300);
    EXPECT_EQ(info["total_fee"].GetValStr(), "0.00001199");
    EXPECT_FALSE(info.Keys().back() == "fee_histogram");
}

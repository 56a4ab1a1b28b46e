/*
 * Drives the pool, pool-extra and fee RPC commands through a command table and compares each
 * outcome as text: the serialized result on success, or the error code and message on failure. The
 * context handed to each request owns its notification hub and fee estimator but only borrows the
 * pool and chain-state manager of the fixture's node. Those borrowed pointers sit in owning smart
 * pointers, so they must be released before the node is replaced or the context destroyed. A test
 * that needs other pool options calls Start again. Orphan objects are checked by calling their
 * formatter directly with hand-made data.
 */
#include <rpc/mempool_extra.h>

#include <core_io.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <policy/fees.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <test/util/accept_fixture.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using test::Json;

std::string FeeQuoted(const std::string& text) { return "\"" + text + "\""; }
std::string TxidOf(const CTransactionRef& tx) { return tx->GetHash().GetHex(); }

/** Runs notifications at once on the raising thread, so a queue sync returns immediately. */
class InlineRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { func(); }
    // Nothing can be waiting to be flushed or counted, since insert has already run the function
    // when it returns.
    void flush() override {}
    size_t size() override { return 0; }
};

/** The acceptance fixture's node behind a table of the pool, pool-extra and fee commands, with a
 *  fresh fee estimator that has seen no block. */
class RpcFees : public AcceptFixture
{
protected:
    void SetUp() override { Start(Options()); }
    void TearDown() override { Release(); }

    // Takes the options by value because it adds the signals pointer to them. It may be called
    // again within a test, which swaps in a new node, hub and estimator behind the same table.
    void Start(kernel::MemPoolOptions opts)
    {
        // Warmup is state of the whole process, so an earlier test may already have ended it.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        // A second Start in the same test finds the table filled and must not register the
        // commands again.
        if (m_table.listCommands().empty()) {
            RegisterMempoolRpcCommands(m_table);
            RegisterMempoolExtraRpcCommands(m_table);
            RegisterFeeRpcCommands(m_table);
        }
        // The reset calls below delete whatever the pointers still hold, so the old node's objects
        // have to be let go first.
        Release();
        // The pool receives its hub through the options, so the hub has to exist before StartNode
        // runs.
        m_ctx.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<InlineRunner>());
        m_ctx.fee_estimator = std::make_unique<CBlockPolicyEstimator>(m_dir / "fee_estimates.dat", false);
        opts.signals = m_ctx.validation_signals.get();
        StartNode(opts);
        m_ctx.chainman.reset(&m_node->Chainman());
        m_ctx.mempool.reset(m_node->Mempool());
    }
    // Gives up both pointers without deleting the objects, which belong to the node; otherwise the
    // context would delete them a second time. Calling it with empty pointers does nothing.
    void Release()
    {
        (void)m_ctx.chainman.release();
        (void)m_ctx.mempool.release();
    }

    // Parameters are written as JSON text. A command error comes back as its code and message,
    // such as "-8 Invalid threshold", so successes and failures can share one table of cases.
    std::string Outcome(const std::string& method, const std::string& params = "[]")
    {
        return test::Outcome([&] {
            JSONRPCRequest request = test::Request(method, Json(params), &m_ctx);
            request.wallet_restriction = "";
            return m_table.execute(request);
        });
    }
    // Parses the outcome text again, so it is meant for calls that are expected to succeed.
    UniValue Call(const std::string& method, const std::string& params = "[]") { return Json(Outcome(method, params)); }

    // A refusal is a fatal failure, but it ends only this helper; the calling test goes on.
    void Enter(const CTransactionRef& tx)
    {
        const MempoolAcceptResult result = Submit(tx);
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
    }

    test::TempDir m_dir;
    CRPCCommandTable m_table;
    node::NodeContext m_ctx;
};

TEST_F(RpcFees, EstimatesWithoutDataAndArgumentErrors)
{
    const std::string no_data{R"({"errors":["Insufficient data or no feerate found"],"blocks":0})"};
    // Targets 1 and 1008 are the inclusive ends, so 0 and 1009 fall just outside. A threshold must
    // lie between 0 and 1, and both ends are accepted further down.
    const struct {
        std::string method, params, expected;
    } cases[]{
        {"estimatesmartfee", "[6]", no_data},
        {"estimatesmartfee", "[1]", no_data},
        {"estimatesmartfee", R"([6,"CONSERVATIVE"])", no_data},
        {"estimatesmartfee", R"([6,"unset"])", no_data},
        {"estimatesmartfee", "[0]", "-8 Invalid conf_target, must be between 1 and 1008"},
        {"estimatesmartfee", "[1009]", "-8 Invalid conf_target, must be between 1 and 1008"},
        {"estimaterawfee", "[0]", "-8 Invalid conf_target, must be between 1 and 1008"},
        {"estimaterawfee", "[2,1.5]", "-8 Invalid threshold"},
        {"estimaterawfee", "[2,-0.1]", "-8 Invalid threshold"},
    };
    for (const auto& c : cases) EXPECT_EQ(Outcome(c.method, c.params), c.expected) << c.method << " " << c.params;
    // Only the code is compared, so the wording of the message is left open.
    EXPECT_EQ(Outcome("estimatesmartfee", R"([6,"fast"])").substr(0, 3), "-8 ");

    // Only the horizons that track the target answer, in their fixed order, each without "pass".
    const UniValue medium = Call("estimaterawfee", "[20,1]");
    // Target 12 is answered by all three horizons, 20 is too long for "short", and 49 is too long
    // for "medium" as well.
    EXPECT_EQ(medium.Keys(), (std::vector<std::string>{"medium", "long"}));
    EXPECT_EQ(medium["long"].Keys(), (std::vector<std::string>{"decay", "scale", "fail", "errors"}));
    EXPECT_EQ(Call("estimaterawfee", "[12,0]").Keys(), (std::vector<std::string>{"short", "medium", "long"}));
    EXPECT_EQ(Call("estimaterawfee", "[49]").Keys(), (std::vector<std::string>{"long"}));

    // The commands take an empty estimator pointer to mean that estimation is disabled.
    m_ctx.fee_estimator.reset();
    EXPECT_EQ(Outcome("estimatesmartfee", "[6]"), "-32603 Fee estimation disabled");
    EXPECT_EQ(Outcome("savefeeestimates"), "-32603 Fee estimation disabled");
}

TEST_F(RpcFees, SaveFeeEstimatesWritesTheFileOrFails)
{
    // An estimator without any data still writes its file.
    EXPECT_EQ(Outcome("savefeeestimates"), "null");
    EXPECT_TRUE(fs::exists(m_dir / "fee_estimates.dat"));

    // The directory "absent" does not exist, so the estimator cannot open its file and the command
    // has to report that.
    m_ctx.fee_estimator = std::make_unique<CBlockPolicyEstimator>(m_dir / "absent" / "fee_estimates.dat", false);
    EXPECT_EQ(Outcome("savefeeestimates"), "-1 Unable to dump fee estimates to disk");
}

TEST_F(RpcFees, MaxMempoolRefusesTooSmallLimits)
{
    // Kept to show that the refused calls leave the limit alone; 23 and 24 are the two sides of
    // the boundary under the fixture's options.
    const int64_t before = Pool().CopyOptions().max_size_bytes;
    EXPECT_EQ(Outcome("maxmempool", "[0]"), "-8 MaxMempool size 0 is too small");
    EXPECT_EQ(Outcome("maxmempool", "[-5]"), "-8 MaxMempool size -5 is too small");
    EXPECT_EQ(Outcome("maxmempool", "[23]"), "-8 MaxMempool size 23 is too small");
    EXPECT_EQ(Pool().CopyOptions().max_size_bytes, before);
    EXPECT_EQ(Outcome("maxmempool", "[24]"), "null");
    // The argument counts millions of bytes, so 24 becomes 24,000,000.
    EXPECT_EQ(Pool().CopyOptions().max_size_bytes, 24'000'000);
}

TEST_F(RpcFees, MaxMempoolEvictsAtOnceAndRaisesTheMinimumFee)
{
    kernel::MemPoolOptions opts = Options();
    opts.limits.descendant_size_vbytes = 0; // lets any limit through, so a tiny one can be set
    Start(opts);
    // Three unrelated transactions, each spending its own coin for a fee of 2000.
    for (size_t i = 0; i < 3; ++i) Enter(Pay({s_coins[i]}, {COIN_VALUE - 2000}));
    const UniValue before = Call("getmempoolinfo");
    ASSERT_EQ(before["size"].getInt<int>(), 3);

    // With no room at all the three entries must be gone when the command returns, and their
    // eviction lifts the minimum fee above its earlier value.
    EXPECT_EQ(Outcome("maxmempool", "[0]"), "null");
    const UniValue after = Call("getmempoolinfo");
    EXPECT_EQ(after["size"].getInt<int>(), 0);
    EXPECT_EQ(after["maxmempool"].getInt<int64_t>(), 0);
    EXPECT_GT(after["mempoolminfee"].AsDouble(), before["mempoolminfee"].AsDouble());
}

TEST_F(RpcFees, ListMempoolTransactionsSinceASequence)
{
    EXPECT_EQ(Outcome("listmempooltransactions"), R"({"mempool_sequence":)" + std::to_string(Pool().GetSequence()) + R"(,"txs":[]})");
    const CTransactionRef a = Pay({s_coins[0]}, {COIN_VALUE - 2000});
    const CTransactionRef b = Pay({s_coins[1]}, {COIN_VALUE - 2000});
    Enter(a);
    Enter(b);
    const UniValue first = Call("listmempooltransactions");
    ASSERT_EQ(first["txs"].size(), 2u);
    // The highest number is computed, so the check does not depend on the order in which the two
    // entries are listed.
    uint64_t highest = 0;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(first["txs"][i].Keys(), (std::vector<std::string>{"entry_sequence", "txid"}));
        highest = std::max(highest, first["txs"][i]["entry_sequence"].getInt<uint64_t>());
    }
    EXPECT_GE(first["mempool_sequence"].getInt<uint64_t>(), highest);

    const CTransactionRef c = Pay({s_coins[2]}, {COIN_VALUE - 2000});
    Enter(c);
    // Starting one above the highest number seen leaves out a and b, so the later c is the single
    // entry reported.
    const UniValue since = Call("listmempooltransactions", "[" + std::to_string(highest + 1) + ",true]");
    ASSERT_EQ(since["txs"].size(), 1u);
    const UniValue& entry = since["txs"][0];
    EXPECT_EQ(entry.Keys().front(), "entry_sequence");
    EXPECT_EQ(entry["txid"].AsString(), TxidOf(c));
    EXPECT_TRUE(entry["hex"].IsNull());
    EXPECT_TRUE(entry["fee"].IsNull());
    EXPECT_TRUE(entry["blockhash"].IsNull());

    // A start beyond the current sequence gives an empty list, not an error.
    const std::string later = std::to_string(since["mempool_sequence"].getInt<uint64_t>() + 1);
    EXPECT_EQ(Call("listmempooltransactions", "[" + later + "]")["txs"].size(), 0u);
    EXPECT_EQ(Outcome("listmempooltransactions", "[-1]"), "-1 JSON integer out of range");
    EXPECT_EQ(Outcome("listmempooltransactions", "[1.5]"), "-1 JSON integer out of range");
}

TEST_F(RpcFees, TxSpendingPrevout)
{
    const CTransactionRef tx = Pay({s_coins[0]}, {COIN_VALUE - 2000});
    Enter(tx);
    const std::string spent = s_coins[0].outpoint.hash.GetHex();
    // The txid is sent in upper case and expected back in lower case, so the reply prints the
    // parsed hash and does not echo the text.
    const std::string spent_upper = [&] { std::string s = spent; for (char& ch : s) ch = std::toupper(ch); return s; }();
    const std::string own = TxidOf(tx);
    // In the first case the coin is spent by tx and gains a spendingtxid, while tx's own output 0
    // is unspent and has no such key. A vout of -1 converts and is then refused as negative,
    // whereas 4294967296 is 2^32 and already fails the conversion.
    const struct {
        std::string params, expected;
    } cases[]{
        {"[[{\"txid\":" + FeeQuoted(spent_upper) + ",\"vout\":" + std::to_string(s_coins[0].outpoint.n) + "},{\"txid\":" + FeeQuoted(own) + ",\"vout\":0}]]",
         "[{\"txid\":" + FeeQuoted(spent) + ",\"vout\":" + std::to_string(s_coins[0].outpoint.n) + ",\"spendingtxid\":" + FeeQuoted(own) +
             "},{\"txid\":" + FeeQuoted(own) + ",\"vout\":0}]"},
        {"[[]]", "-8 Invalid parameter, outputs are missing"},
        {"[[{\"txid\":" + FeeQuoted(own) + ",\"vout\":-1}]]", "-8 Invalid parameter, vout cannot be negative"},
        {"[[{\"txid\":" + FeeQuoted(own) + ",\"vout\":4294967296}]]", "-1 JSON integer out of range"},
        {"[[{\"txid\":" + FeeQuoted(own) + ",\"vout\":0,\"extra\":1}]]", "-3 Unexpected key extra"},
        {"[[{}]]", "-3 Missing txid"},
    };
    for (const auto& c : cases) EXPECT_EQ(Outcome("gettxspendingprevout", c.params), c.expected) << c.params;

    // Argument errors come before the missing pool.
    Release();
    m_ctx.mempool.reset();
    EXPECT_EQ(Outcome("gettxspendingprevout", "[[{\"txid\":" + FeeQuoted(own) + ",\"vout\":-1}]]"),
              "-8 Invalid parameter, vout cannot be negative");
    EXPECT_EQ(Outcome("gettxspendingprevout", "[[{\"txid\":" + FeeQuoted(own) + ",\"vout\":0}]]"),
              "-33 Mempool disabled or instance not found");
    // Lends the pool again; TearDown releases it once more.
    m_ctx.mempool.reset(m_node->Mempool());
}

TEST_F(RpcFees, OrphanListing)
{
    EXPECT_EQ(Outcome("getorphantxs"), "-31 Error: Peer-to-peer functionality missing or disabled");

    const CTransactionRef tx = Pay({s_coins[0]}, {COIN_VALUE - 2000});
    // Each record holds the transaction, the peers that announced it and its expiry time. Using
    // one transaction twice shows that the list is not merged by txid.
    const std::vector<TxOrphanage::OrphanInfo> orphans{{tx, {3, 7}, 5000}, {tx, {1}, 6000}};
    const UniValue ids = OrphansToJSON(orphans, 0);
    EXPECT_EQ(ids.Serialize(), "[" + FeeQuoted(TxidOf(tx)) + "," + FeeQuoted(TxidOf(tx)) + "]");

    const UniValue full = OrphansToJSON(orphans, 2)[0];
    EXPECT_EQ(full.Keys(), (std::vector<std::string>{"txid", "wtxid", "bytes", "vsize", "weight", "entry", "expiration", "from", "hex"}));
    const int64_t weight = GetTransactionWeight(*tx);
    EXPECT_EQ(full["weight"].getInt<int64_t>(), weight);
    // Virtual size is weight divided by 4, rounded up: a weight of 561 gives 564 / 4 = 141.
    EXPECT_EQ(full["vsize"].getInt<int64_t>(), (weight + 3) / 4);
    // The entry time is worked back from the expiry, here 5000 - 1200 = 3800.
    EXPECT_EQ(full["entry"].getInt<int64_t>(), 5000 - 1200);
    EXPECT_EQ(full["expiration"].getInt<int64_t>(), 5000);
    EXPECT_EQ(full["from"].Serialize(), "[3,7]");
    EXPECT_EQ(full["hex"].AsString(), EncodeHexTransaction(*tx));
    // Verbosity 1 has one key fewer than the nine listed for verbosity 2.
    EXPECT_EQ(OrphansToJSON(orphans, 1)[1].Keys().size(), 8u);

    // The list is empty, so the verbosity must be checked even when there is nothing to format.
    for (const int bad : {3, -1}) {
        EXPECT_EQ(test::Outcome([&] { return OrphansToJSON({}, bad); }), "-8 Invalid verbosity value " + std::to_string(bad));
    }
}

} // namespace

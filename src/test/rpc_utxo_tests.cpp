// The commands over the coin set and over one block's statistics: gettxout with and without the
// pool, gettxoutsetinfo by a walk and through the coin statistics index (lagging and caught up),
// and getblockstats on blocks with fee-paying spends, the genesis block and selections.

#include <consensus/amount.h>
#include <core_io.h>
#include <index/coinstatsindex.h>
#include <kernel/chain.h>
#include <kernel/tx_verify.h>
#include <node/blockstorage.h>
#include <node/undo.h>
#include <consensus/validation.h>
#include <node/context.h>
#include <primitives/block.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <script/script.h>
#include <test/util/chain_driver.h>
#include <test/util/index_node.h>
#include <test/util/rpc_call.h>
#include <test/util/utxo_chain.h>
#include <txmempool.h>
#include <util/hex.h>
#include <util/streams.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <vector>

using test_chain::UtxoChain;

namespace {

using test::Json;

// Hands out the shared chain by const reference, so the tests read the same blocks and
// transactions, and expected values are computed from those very objects rather than from copies.
const UtxoChain& UtxoTestChain() { return test_chain::SharedUtxoChain(); }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
std::string TxidArg(const CTransactionRef& tx) { return Quoted(tx->GetHash().GetHex()); }
// Gives the decimal text of an amount, so comparisons are exact and never pass through floating
// point: 4001 base units become "0.00004001". Pair it with GetValStr() on the result side, which
// yields the number's text as it was rendered.
std::string Amount(CAmount amount) { return AmountToUniValue(amount).GetValStr(); }

/** The coin-set and block-statistics commands over a node context. */
struct UtxoRpc : test::CommandTable {
    // Two of the three command groups are enough here. The scan commands are registered solely in
    // the registration test, so a call to one of them through this table would not find it.
    explicit UtxoRpc(node::NodeContext& node) : CommandTable{node, {RegisterBlockchainUtxoRpcCommands, RegisterBlockStatsRpcCommands}} {}
};

using UtxoNode = test_chain::UtxoChainNode;

// The vector starts at height 1, so height h sits at index h - 1. Height 0 is out of range: the
// index -1 turns into a huge unsigned value and at() throws. Tests that need the genesis block
// take it from the chain parameters.
const CBlock& BlockAt(int height) { return UtxoTestChain().blocks.at(height - 1); }
std::string BlockHashAt(int height) { return GetBlockIdentity(BlockAt(height)).GetHex(); }

/** What every output of the chain up to the tip leaves in the coin set: all subsidies from
 *  height 1 on (fees go back to the coinbases). */
CAmount ExpectedTotalAmount()
{
    CAmount total = 0;
    // Starts at 1 because the genesis output never enters the coin set. Fees need no term of their
    // own: a spend that pays 1000 lowers its outputs by 1000 and the block's coinbase claims the
    // same 1000, so the sum stays the subsidies alone.
    for (int height = 1; height <= UtxoChain::TIP_HEIGHT; ++height) total += BlockSubsidyAtHeight(height, UtxoTestChain().chain.Consensus());
    return total;
}

// The three groups register their commands under "blockchain", and every non-string argument
// they describe is one the console converts, and no other.
TEST(UtxoRpcTest, RegistersTheCommandsAndMatchesTheClientConversions)
{
    CRPCCommandTable table;
    RegisterBlockchainUtxoRpcCommands(table);
    RegisterBlockStatsRpcCommands(table);
    RegisterBlockchainScanRpcCommands(table);
    const std::vector<std::string> names = table.listCommands();
    const std::set<std::string> expected{"gettxout", "gettxoutsetinfo", "getblockstats", "scantxoutset",
                                         "getblockfilter", "scanblocks", "getdescriptoractivity"};
    // Going through a set makes the comparison independent of listing order. A new command in any
    // of the three groups has to be added to the expected names, which also feed the conversion
    // check below.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);

    JSONRPCRequest help;
    help.method = "help";
    help.params = UniValue{UniValue::VARR};
    help.wallet_restriction = "";
    // rfind with position 0 can match only at the start, so this is a prefix test: the category
    // heading must be the first thing in the help text.
    EXPECT_EQ(table.HelpText("", help).rfind("== Blockchain ==\n", 0), 0u);
    // Equality works in both directions: an argument converted on one side and missing on the
    // other fails, whichever side lacks it. The client's list is narrowed to the expected commands
    // first.
    EXPECT_EQ(test::ServerConversions(table), test::ClientConversions(expected));
}

// --- gettxout -----------------------------------------------------------------------------------

// The pool hides the confirmed output it spends and shows the one it creates; without the pool
// the coin cache alone answers.
TEST(UtxoRpcTest, GettxoutWithAndWithoutThePool)
{
    UtxoNode node;
    UtxoRpc rpc{node.Context()};
    const UtxoChain& chain = UtxoTestChain();
    const std::string tip = BlockHashAt(UtxoChain::TIP_HEIGHT);

    const UniValue confirmed = rpc.Call("gettxout", "[" + TxidArg(chain.fee3001) + ", 0]");
    EXPECT_EQ(confirmed.Keys(), (std::vector<std::string>{"bestblock", "confirmations", "value", "scriptPubKey", "coinbase"}));
    EXPECT_EQ(confirmed["bestblock"].AsString(), tip);
    // The block that holds the output counts as the first confirmation, hence the + 1. By the same
    // rule an output created in the tip has exactly 1, which the coinbase check below confirms.
    EXPECT_EQ(confirmed["confirmations"].getInt<int>(), UtxoChain::TIP_HEIGHT - UtxoChain::SPENDS_HEIGHT + 1);
    EXPECT_EQ(confirmed["value"].GetValStr(), Amount(chain.fee3001->vout[0].nValue));
    EXPECT_EQ(confirmed["scriptPubKey"]["hex"].AsString(), HexStr(chain.watched));
    EXPECT_FALSE(confirmed["coinbase"].AsBool());

    const CTransactionRef& tip_coinbase = BlockAt(UtxoChain::TIP_HEIGHT).vtx[0];
    const UniValue coinbase = rpc.Call("gettxout", "[" + TxidArg(tip_coinbase) + ", 0]");
    EXPECT_EQ(coinbase["confirmations"].getInt<int>(), 1);
    EXPECT_TRUE(coinbase["coinbase"].AsBool());

    struct Case {
        std::string params;
        bool found;
    };
    // The confirmed output 0 of this transaction is spent by the pool transaction. The same
    // request therefore has opposite answers: hidden when the pool is consulted, which is also the
    // default, and found with an explicit false.
    const std::string spent_in_pool = TxidArg(chain.fee1000) + ", 0";
    const std::string pool_output = TxidArg(chain.pool_tx) + ", 0";
    // The index cases probe the edges. fee3001 has outputs 0 and 1, so 2 is the first index past
    // its end, and 4294967295 is the largest value a 32-bit index can hold. Both are valid
    // requests for a coin that does not exist, so they give null and not an error.
    const Case cases[] = {
        {spent_in_pool, false},
        {spent_in_pool + ", true", false},
        {spent_in_pool + ", false", true},
        {pool_output, true},
        {pool_output + ", false", false},
        // Past the pool transaction's outputs: the coin cache is not asked.
        {TxidArg(chain.pool_tx) + ", 1", false},
        {TxidArg(chain.fee3001) + ", 4294967295", false},
        {TxidArg(chain.fee3001) + ", 2", false},
    };
    for (const Case& c : cases) {
        const UniValue result = rpc.Call("gettxout", "[" + c.params + "]");
        // A missing coin is a null result, so nullness alone tells the two kinds of case apart.
        EXPECT_EQ(!result.IsNull(), c.found) << c.params;
    }
    const UniValue in_pool = rpc.Call("gettxout", "[" + pool_output + "]");
    // An output that is still in the pool is in no block, so it has 0 confirmations, while
    // bestblock continues to name the chain's tip.
    EXPECT_EQ(in_pool["confirmations"].getInt<int>(), 0);
    EXPECT_FALSE(in_pool["coinbase"].AsBool());
    EXPECT_EQ(in_pool["bestblock"].AsString(), tip);

    // Outcome gives a failure as its code, a space and the message, and a success as the
    // serialized result, so one string comparison covers either.
    EXPECT_EQ(rpc.Outcome("gettxout", "[\"abc\", 0]"), "-8 txid must be of length 64 (not 3, for 'abc')");
    // A negative index fails, unlike one that is merely too large. Only the code is compared; the
    // trailing space in the prefix keeps codes such as -18 from matching.
    EXPECT_EQ(rpc.Outcome("gettxout", "[" + TxidArg(chain.fee3001) + ", -1]").substr(0, 3), "-1 ");
}

TEST(UtxoRpcTest, GettxoutWithoutAPoolNeedsIncludeMempoolFalse)
{
    UtxoNode node{/*with_mempool=*/false};
    UtxoRpc rpc{node.Context()};
    // The output asked for is confirmed, yet the call fails: the pool is included by default, and
    // its absence is an error rather than a silent fall back to the coin cache. Passing false
    // removes the need for a pool.
    EXPECT_EQ(rpc.Outcome("gettxout", "[" + TxidArg(UtxoTestChain().fee3001) + ", 0]"), "-33 Mempool disabled or instance not found");
    EXPECT_FALSE(rpc.Call("gettxout", "[" + TxidArg(UtxoTestChain().fee3001) + ", 0, false]").IsNull());
}

// --- gettxoutsetinfo --------------------------------------------------------------------------

TEST(UtxoRpcTest, GettxoutsetinfoWalksTheCoinDatabase)
{
    UtxoNode node;
    UtxoRpc rpc{node.Context()};

    // No coin statistics index is installed in this test, so every figure comes from walking the
    // coins. The keys "transactions" and "disk_size" mark such an answer; an answer from the index
    // has neither.
    const UniValue serialized = rpc.Call("gettxoutsetinfo");
    EXPECT_EQ(serialized.Keys(), (std::vector<std::string>{"height", "bestblock", "txouts", "bogosize", "hash_serialized_3",
                                                           "total_amount", "transactions", "disk_size"}));
    EXPECT_EQ(serialized["height"].getInt<int>(), UtxoChain::TIP_HEIGHT);
    EXPECT_EQ(serialized["bestblock"].AsString(), BlockHashAt(UtxoChain::TIP_HEIGHT));
    EXPECT_EQ(serialized["total_amount"].GetValStr(), Amount(ExpectedTotalAmount()));
    // The pool's spend and output are not part of the set.
    EXPECT_GT(serialized["txouts"].getInt<int>(), UtxoChain::TIP_HEIGHT);

    const UniValue muhash = rpc.Call("gettxoutsetinfo", "[\"muhash\"]");
    EXPECT_EQ(muhash.Keys(), (std::vector<std::string>{"height", "bestblock", "txouts", "bogosize", "muhash", "total_amount",
                                                       "transactions", "disk_size"}));
    EXPECT_NE(muhash["muhash"].AsString(), serialized["hash_serialized_3"].AsString());
    const UniValue none = rpc.Call("gettxoutsetinfo", "[\"none\", null, false]");
    EXPECT_EQ(none.Keys(),
              (std::vector<std::string>{"height", "bestblock", "txouts", "bogosize", "total_amount", "transactions", "disk_size"}));
    // The hash type may change only which hash is reported, so the counts and totals must agree
    // across the three walks.
    for (const char* key : {"txouts", "bogosize", "total_amount", "transactions"}) {
        EXPECT_EQ(muhash[key].GetValStr(), serialized[key].GetValStr()) << key;
        EXPECT_EQ(none[key].GetValStr(), serialized[key].GetValStr()) << key;
    }

    EXPECT_EQ(rpc.Outcome("gettxoutsetinfo", "[\"MuHash\"]"), "-8 'MuHash' is not a valid hash_type");
    // Without an index the height is refused whatever the hash type, and null selects the default
    // type. With an index installed, the second request fails with a different message, as the
    // indexed test shows.
    EXPECT_EQ(rpc.Outcome("gettxoutsetinfo", "[\"none\", 5]"), "-8 Querying specific block heights requires coinstatsindex");
    EXPECT_EQ(rpc.Outcome("gettxoutsetinfo", "[null, 5]"), "-8 Querying specific block heights requires coinstatsindex");
}

/** An index node holding the shared chain, with the coin statistics index installed as the
 *  node's for the life of the object. */
class IndexedUtxoNode
{
public:
    IndexedUtxoNode() : m_node{UtxoTestChain().chain.Params()}
    {
        m_node.ConnectAll(UtxoTestChain().blocks);
        g_coin_stats_index = std::make_unique<CoinStatsIndex>(m_node.MakeChain(), 0, /*f_memory=*/true);
        // A non-fatal check is required here, because the ASSERT macros return from the enclosing
        // function and cannot be used in a constructor.
        EXPECT_TRUE(g_coin_stats_index->Init());
    }
    ~IndexedUtxoNode()
    {
        // The order matters: the background thread is told to quit, then stopped, and only then is
        // the index destroyed. All of this happens before m_node goes away, since members are
        // destroyed after the destructor's body. The reset also leaves the global null, so later
        // tests walk the coins again.
        g_coin_stats_index->Interrupt();
        g_coin_stats_index->Stop();
        g_coin_stats_index.reset();
    }
    void Sync()
    {
        // Synchronisation runs on another thread, so Sync() must wait for it before figures are
        // compared. A failed ASSERT leaves only this method; the calling test goes on.
        ASSERT_TRUE(g_coin_stats_index->StartBackgroundSync());
        test_chain::WaitForSync(*g_coin_stats_index);
    }
    node::NodeContext& Context() { return m_node.Context(); }

private:
    test_chain::IndexTestNode m_node;
};

// The index answers "muhash" and "none" with the same figures a walk gives, plus the per-block
// amounts; the serialized hash is always walked; a lagging index refuses what it cannot know.
TEST(UtxoRpcTest, GettxoutsetinfoAgreesWithTheCoinStatisticsIndex)
{
    IndexedUtxoNode node;
    UtxoRpc rpc{node.Context()};

    // Not synchronised yet: the target lies above what the index has seen.
    const std::string syncing = rpc.Outcome("gettxoutsetinfo", "[\"muhash\"]");
    // The height after the colon is left out of the comparison. If the text held no ": ", find
    // would return npos, npos + 2 would wrap to 1, and the one-character prefix would fail the
    // comparison instead of throwing.
    EXPECT_EQ(syncing.substr(0, syncing.find(": ") + 2), "-32603 Unable to get data because coinstatsindex is still syncing. Current height: ");
    // The default hash is always computed by a walk, yet it is refused as well while the index
    // lags. Passing false for the third argument, as in the next check, is what gets an answer at
    // this stage.
    EXPECT_EQ(rpc.Outcome("gettxoutsetinfo"), syncing) << "the check ignores the hash type";
    EXPECT_EQ(rpc.Call("gettxoutsetinfo", "[\"muhash\", null, false]")["height"].getInt<int>(), UtxoChain::TIP_HEIGHT);

    node.Sync();
    const UniValue walked = rpc.Call("gettxoutsetinfo", "[\"muhash\", null, false]");
    const UniValue indexed = rpc.Call("gettxoutsetinfo", "[\"muhash\"]");
    EXPECT_EQ(indexed.Keys(), (std::vector<std::string>{"height", "bestblock", "txouts", "bogosize", "muhash", "total_amount",
                                                        "total_unspendable_amount", "block_info"}));
    // The two answers have different key sets, so only the shared figures are compared. Agreement
    // of "muhash" is the strongest of these checks, as it depends on the contents of the set and
    // not just on totals.
    for (const char* key : {"height", "bestblock", "txouts", "bogosize", "muhash", "total_amount"}) {
        EXPECT_EQ(indexed[key].GetValStr(), walked[key].GetValStr()) << key;
    }
    const UniValue none = rpc.Call("gettxoutsetinfo", "[\"none\"]");
    EXPECT_FALSE(none.Keys().empty());
    EXPECT_EQ(none["txouts"].GetValStr(), walked["txouts"].GetValStr());
    EXPECT_TRUE(none["muhash"].IsNull());
    // The serialized hash never comes from the index.
    EXPECT_FALSE(rpc.Call("gettxoutsetinfo")["transactions"].IsNull());

    // The block of the spends: two coinbases spent, 4001 in fees claimed.
    const CAmount spent = BlockAt(1).vtx[0]->vout[0].nValue + BlockAt(2).vtx[0]->vout[0].nValue;
    // The block's figures must balance: prevouts spent plus subsidy equals new outputs plus
    // coinbase. Here the fees are 1000 + 3001 = 4001, so the other outputs total spent - 4001 and
    // the coinbase takes subsidy + 4001. Nothing is left unclaimed.
    const CAmount subsidy = BlockSubsidyAtHeight(UtxoChain::SPENDS_HEIGHT, UtxoTestChain().chain.Consensus());
    const std::string spends_height = std::to_string(UtxoChain::SPENDS_HEIGHT);
    const UniValue at_spends = rpc.Call("gettxoutsetinfo", "[\"none\", " + spends_height + "]");
    const UniValue& info = at_spends["block_info"];
    EXPECT_EQ(at_spends["height"].getInt<int>(), UtxoChain::SPENDS_HEIGHT);
    EXPECT_EQ(info["prevout_spent"].GetValStr(), Amount(spent));
    EXPECT_EQ(info["coinbase"].GetValStr(), Amount(subsidy + 4001));
    EXPECT_EQ(info["new_outputs_ex_coinbase"].GetValStr(), Amount(spent - 4001));
    // The block does contain an unspendable output, the witness commitment in its coinbase, but
    // that output carries no value, so the amount stays zero.
    EXPECT_EQ(info["unspendable"].GetValStr(), Amount(0));
    EXPECT_EQ(info["unspendables"].Serialize(),
              R"({"genesis_block":0.00000000,"bip30":0.00000000,"scripts":0.00000000,"unclaimed_rewards":0.00000000})");
    // A block can be named by height or by hash, and both must give the same text.
    EXPECT_EQ(rpc.Call("gettxoutsetinfo", "[\"none\", " + Quoted(BlockHashAt(UtxoChain::SPENDS_HEIGHT)) + "]").Serialize(),
              at_spends.Serialize());

    // The genesis block's parent counts as all zeros.
    const UniValue genesis = rpc.Call("gettxoutsetinfo", "[\"muhash\", 0]");
    // At height 0 the set is empty, and the whole genesis subsidy is booked as unspendable
    // instead.
    EXPECT_EQ(genesis["txouts"].getInt<int>(), 0);
    EXPECT_EQ(genesis["block_info"]["unspendables"]["genesis_block"].GetValStr(),
              Amount(BlockSubsidyAtHeight(0, UtxoTestChain().chain.Consensus())));

    struct Case {
        const char* params;
        const char* outcome;
    };
    // The index is installed and synchronised by now, so these refusals come from the arguments
    // themselves. Height 5 exists and would be answered for "none" with the index; it is the hash
    // type or the explicit false that rules it out.
    const Case refused[] = {
        {"[null, 5]", "-8 hash_serialized_3 hash type cannot be queried for a specific block"},
        {"[\"none\", 5, false]", "-8 Cannot set use_index to false when querying for a specific block"},
        {"[\"none\", 500]", "-8 Target block height 500 after current tip 109"},
        {"[\"none\", -1]", "-8 Target block height -1 is negative"},
    };
    for (const Case& c : refused) EXPECT_EQ(rpc.Outcome("gettxoutsetinfo", c.params), c.outcome) << c.params;
}

// --- getblockstats ------------------------------------------------------------------------------

int64_t TxSize(const CTransaction& tx)
{
    // Serializes with the witness included, so this is the full size and not the stripped one.
    DataStream stream;
    ParamsStream params{stream, TX_WITH_WITNESS};
    params << tx;
    return static_cast<int64_t>(stream.size());
}
/** What an output adds to the statistics' UTXO size (scripts below 253 bytes). */
int64_t UtxoSize(const CTxOut& out) { return 8 + 1 + static_cast<int64_t>(out.scriptPubKey.size()) + 41; }
// The emptiness test must come first, as an empty script has no first byte to read. Such a script
// counts as spendable.
bool Unspendable(const CTxOut& out) { return !out.scriptPubKey.empty() && out.scriptPubKey[0] == OP_RETURN; }

TEST(UtxoRpcTest, GetblockstatsOfABlockWithFeePayingSpends)
{
    UtxoNode node;
    UtxoRpc rpc{node.Context()};
    const UtxoChain& chain = UtxoTestChain();
    const CBlock& block = BlockAt(UtxoChain::SPENDS_HEIGHT);
    const CTransaction& a = *chain.fee1000;
    const CTransaction& b = *chain.fee3001;
    // The expected figures below are written for a coinbase and two spends, so another block
    // layout must stop the test here.
    ASSERT_EQ(block.vtx.size(), 3u);

    const UniValue stats = rpc.Call("getblockstats", "[" + std::to_string(UtxoChain::SPENDS_HEIGHT) + "]");
    ASSERT_EQ(stats.Keys().size(), 31u);
    EXPECT_EQ(stats.Keys().front(), "avgfee");
    EXPECT_EQ(stats.Keys().back(), "utxo_size_inc_actual");

    // These sums run over every transaction, coinbase included, because the UTXO statistics do the
    // same. That differs from "total_out" and the size, weight and fee figures, which leave the
    // coinbase out.
    int64_t outs = 0, unspendable = 0, size_inc = 0, size_inc_actual = 0;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& out : tx->vout) {
            ++outs;
            // For a 22-byte script this adds 8 + 1 + 22 + 41 = 72. The single byte for the script
            // length is right only below 253, where the compact encoding grows to three bytes.
            size_inc += UtxoSize(out);
            if (Unspendable(out)) {
                ++unspendable;
            } else {
                size_inc_actual += UtxoSize(out);
            }
        }
    }
    // Each spend spends one coinbase output of the wallet key.
    const int64_t spent_size = 2 * UtxoSize(BlockAt(1).vtx[0]->vout[0]);
    const int64_t weight_a = GetTransactionWeight(a), weight_b = GetTransactionWeight(b);
    // Rates are per virtual byte, a quarter of the weight, in integer arithmetic. Multiplying
    // before dividing keeps precision: with a weight of 561, 1000 * 4 / 561 gives 7, while 1000 /
    // 561 * 4 would give 4.
    const int64_t rate_a = 1000 * 4 / weight_a, rate_b = 3001 * 4 / weight_b;
    const int64_t size_a = TxSize(a), size_b = TxSize(b);
    // The median time covers the block and the ten before it, heights h - 10 to h. With rising
    // times the sixth of those eleven, at h - 5, is the median.
    const int64_t mtp = BlockAt(UtxoChain::SPENDS_HEIGHT - 5).nTime; // times rise steadily: the middle of eleven

    // Averages divide by the two spends, not by the three transactions, and round down: 4001 / 2 =
    // 2000. The median of two values is their mean, so (1000 + 3001) / 2 is also 2000. The average
    // rate is total fee over total weight, not the mean of the two rates. These 29 entries, with
    // the hash and the percentiles checked separately, make up the 31 keys.
    const std::vector<std::pair<const char*, int64_t>> expected{
        {"avgfee", 2000},
        {"avgfeerate", 4001 * 4 / (weight_a + weight_b)},
        {"avgtxsize", (size_a + size_b) / 2},
        {"height", UtxoChain::SPENDS_HEIGHT},
        {"ins", 2},
        {"maxfee", 3001},
        {"maxfeerate", std::max(rate_a, rate_b)},
        {"maxtxsize", std::max(size_a, size_b)},
        {"medianfee", 2000},
        {"mediantime", mtp},
        {"mediantxsize", (size_a + size_b) / 2},
        {"minfee", 1000},
        {"minfeerate", std::min(rate_a, rate_b)},
        {"mintxsize", std::min(size_a, size_b)},
        {"outs", outs},
        {"subsidy", BlockSubsidyAtHeight(UtxoChain::SPENDS_HEIGHT, chain.chain.Consensus())},
        {"swtotal_size", size_a + size_b},
        {"swtotal_weight", weight_a + weight_b},
        {"swtxs", 2},
        {"time", block.nTime},
        {"total_out", a.vout[0].nValue + b.vout[0].nValue + b.vout[1].nValue},
        {"total_size", size_a + size_b},
        {"total_weight", weight_a + weight_b},
        {"totalfee", 4001},
        {"txs", 3},
        {"utxo_increase", outs - 2},
        {"utxo_size_inc", size_inc - spent_size},
        // The coinbase's witness commitment is not counted.
        {"utxo_increase_actual", outs - unspendable - 2},
        {"utxo_size_inc_actual", size_inc_actual - spent_size},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(stats[key].getInt<int64_t>(), value) << key;
    // Confirms that the "actual" figures really differ from the plain ones in this block; with no
    // unspendable output the two pairs would coincide and prove nothing.
    EXPECT_EQ(unspendable, 1);
    EXPECT_EQ(stats["blockhash"].AsString(), BlockHashAt(UtxoChain::SPENDS_HEIGHT));
    std::vector<int64_t> percentiles;
    for (const UniValue& rate : stats["feerate_percentiles"].Values()) percentiles.push_back(rate.getInt<int64_t>());
    // Fatal, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(percentiles.size(), 5u);
    EXPECT_TRUE(std::is_sorted(percentiles.begin(), percentiles.end()));
    // With two spends there are only two rates to report, so the lowest percentile must be the
    // smaller and the highest the larger.
    EXPECT_EQ(percentiles.front(), std::min(rate_a, rate_b));
    EXPECT_EQ(percentiles.back(), std::max(rate_a, rate_b));

    // One spend alone: every percentile is its rate.
    const UniValue single = rpc.Call("getblockstats", "[" + std::to_string(UtxoChain::SPENDS_HEIGHT + 1) + ", [\"feerate_percentiles\", \"medianfee\"]]");
    // The next block holds a single spend paying 5000, so the rate follows from its weight alone
    // and fills all five places.
    const int64_t rate = 5000 * 4 / GetTransactionWeight(*chain.fee5000);
    EXPECT_EQ(single.Serialize(), "{\"feerate_percentiles\":[" + std::string{} + std::to_string(rate) + "," + std::to_string(rate) + "," +
                                      std::to_string(rate) + "," + std::to_string(rate) + "," + std::to_string(rate) +
                                      "],\"medianfee\":5000}");
}

TEST(UtxoRpcTest, GetblockstatsOfTheGenesisAndACoinbaseOnlyBlock)
{
    UtxoNode node;
    UtxoRpc rpc{node.Context()};

    const UniValue genesis = rpc.Call("getblockstats", "[0]");
    const int64_t genesis_outs = static_cast<int64_t>(UtxoTestChain().chain.Params().GenesisBlock().vtx[0]->vout.size());
    // The plain figures count the genesis outputs like any others, while the "actual" ones are
    // zero because those outputs never enter the coin set.
    EXPECT_EQ(genesis["outs"].getInt<int64_t>(), genesis_outs);
    EXPECT_EQ(genesis["utxo_increase"].getInt<int64_t>(), genesis_outs);
    EXPECT_GT(genesis["utxo_size_inc"].getInt<int64_t>(), 0);
    // Without any spend the minimums and averages have nothing to work on. They must come out as
    // 0, not as a starting value left over from the search for a minimum and not as a division by
    // zero.
    for (const char* key : {"utxo_increase_actual", "utxo_size_inc_actual", "minfee", "minfeerate", "mintxsize", "avgfee",
                            "avgtxsize", "ins", "totalfee", "total_out"}) {
        EXPECT_EQ(genesis[key].getInt<int64_t>(), 0) << key;
    }
    EXPECT_EQ(genesis["feerate_percentiles"].Serialize(), "[0,0,0,0,0]");

    const UniValue coinbase_only = rpc.Call("getblockstats", "[" + Quoted(BlockHashAt(UtxoChain::TIP_HEIGHT)) + "]");
    EXPECT_EQ(coinbase_only["txs"].getInt<int>(), 1);
    EXPECT_EQ(coinbase_only["ins"].getInt<int>(), 0);
    EXPECT_EQ(coinbase_only["total_out"].getInt<int>(), 0);
    // Nothing is spent in this block, so the increase equals the number of outputs, the commitment
    // included.
    EXPECT_EQ(coinbase_only["utxo_increase"].getInt<int>(), coinbase_only["outs"].getInt<int>());
}

// Undo data that does not fit the block (damage) is reported as such, not as a container's range
// failure; a selection that needs no spent outputs is still answered.
TEST(UtxoRpcTest, GetblockstatsRefusesUndoDataThatDoesNotFitTheBlock)
{
    UtxoNode node;
    UtxoRpc rpc{node.Context()};
    {
        // The lock is needed for the active chain and the block entry's status, and its scope ends
        // before the commands are called.
        LOCK(::cs_main);
        CBlockIndex* entry = node.Driver().Chainman().ActiveChain()[UtxoChain::SPENDS_HEIGHT];
        CBlockUndo short_undo;
        // One undo record for a block with two spends. The record is itself well formed and is
        // written through the normal path, so it can be read back; only its count disagrees with
        // the block.
        short_undo.vtxundo.emplace_back().vprevout.push_back(Coin{BlockAt(1).vtx[0]->vout[0], 1, true});
        // Undo data is written only for an entry that has none recorded. With the flag still set,
        // the write would succeed without doing anything and the good data would remain in use.
        entry->nStatus &= ~BLOCK_HAVE_UNDO;
        BlockValidationState state;
        ASSERT_TRUE(node.Driver().Chainman().m_blockman.WriteBlockUndo(short_undo, state, *entry));
    }
    const std::string height = std::to_string(UtxoChain::SPENDS_HEIGHT);
    EXPECT_EQ(rpc.Outcome("getblockstats", "[" + height + "]"),
              "-32603 Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
    // The eight characters are the start of a successful answer, whose keys are sorted:
    // "total_size" comes before "txs". A failure would begin with its error code instead.
    EXPECT_EQ(rpc.Outcome("getblockstats", "[" + height + ", [\"txs\", \"total_size\"]]").substr(0, 8), "{\"total_");
}

TEST(UtxoRpcTest, GetblockstatsSelections)
{
    UtxoNode node;
    UtxoRpc rpc{node.Context()};
    const std::string height = std::to_string(UtxoChain::SPENDS_HEIGHT);
    const std::string time = std::to_string(BlockAt(UtxoChain::SPENDS_HEIGHT).nTime);

    struct Case {
        std::string params;
        std::string outcome;
    };
    // Successes and failures share one table because Outcome returns both as text. One unknown
    // name rejects the whole request, even beside a valid one.
    const Case cases[] = {
        // Keys in ascending text order, each once, whatever the caller's order.
        {"[" + height + ", [\"time\", \"height\", \"time\"]]", "{\"height\":" + height + ",\"time\":" + time + "}"},
        {"[" + height + ", [\"totalfee\"]]", "{\"totalfee\":4001}"},
        {"[" + height + ", [\"total_out\", \"ins\"]]",
         "{\"ins\":2,\"total_out\":" + std::to_string(UtxoTestChain().fee1000->vout[0].nValue + UtxoTestChain().fee3001->vout[0].nValue +
                                                      UtxoTestChain().fee3001->vout[1].nValue) + "}"},
        {"[" + height + ", [\"height\", \"nosuch\"]]", "-8 Invalid selected statistic 'nosuch'"},
        {"[500]", "-8 Target block height 500 after current tip 109"},
        {"[\"00\"]", "-8 hash_or_height must be of length 64 (not 2, for '00')"},
    };
    for (const Case& c : cases) EXPECT_EQ(rpc.Outcome("getblockstats", c.params), c.outcome) << c.params;
    // An empty selection means no restriction, so it returns every statistic and not an empty
    // object.
    EXPECT_EQ(rpc.Call("getblockstats", "[" + height + ", []]").Keys().size(), 31u);

    // A statistic selected alone has its value among all of them: the selection turns on every
    // part of the pass that statistic needs.
    const UniValue all = rpc.Call("getblockstats", "[" + height + "]");
    // Takes the key list from the full answer, so a newly added statistic is covered without
    // touching this loop. Comparing serialized objects also shows that nothing but the selected
    // key is returned.
    for (const std::string& key : all.Keys()) {
        UniValue alone{UniValue::VOBJ};
        alone.AppendField(key, all[key]);
        EXPECT_EQ(rpc.Outcome("getblockstats", "[" + height + ", [" + Quoted(key) + "]]"), alone.Serialize()) << key;
    }
    // A selection entry that is not a string is a type error, with a different code from the -8
    // for an unknown name.
    EXPECT_EQ(rpc.Outcome("getblockstats", "[" + height + ", [1]]").substr(0, 3), "-3 ");
}

} // namespace

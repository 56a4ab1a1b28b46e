// The searches for descriptors' outputs: the coin-set walk and scantxoutset with its scan slot
// (concurrent starts and status requests, an unreadable coin), the block-filter commands over a
// synchronised, a lagging and an absent filter index (with and without the false-positive check),
// and getdescriptoractivity over blocks and the pool.

#include <rpc/blockchain_scan.h>

#include <blockfilter.h>
#include <coins/coins.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <dbwrapper.h>
#include <index/blockfilterindex.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/undo.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <test/util/index_node.h>
#include <test/util/rpc_call.h>
#include <test/util/script_spend.h>
#include <test/util/utxo_chain.h>
#include <txdb.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

using test_chain::UtxoChain;
using test_chain::UtxoChainNode;

namespace {

using test::Json;

const UtxoChain& Chain() { return test_chain::SharedUtxoChain(); }

/** A hash no block has: 00...01. */
uint256 One()
{
    uint256 one;
    one.data()[0] = 1;
    return one;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
std::string BlockHashAt(int height)
{
    const CBlock& block = height == 0 ? Chain().chain.Params().GenesisBlock() : Chain().blocks.at(height - 1);
    return GetBlockIdentity(block).GetHex();
}
/** The descriptor of the single key-hash output of test key `n`. */
std::string Wpkh(unsigned char n) { return "wpkh(" + HexStr(script_test::TestKey(n).GetPubKey()) + ")"; }
std::string Raw(const CScript& script) { return "raw(" + HexStr(script) + ")"; }

/** The scan commands over a node context. */
struct ScanRpc : test::CommandTable {
    explicit ScanRpc(node::NodeContext& node) : CommandTable{node, {RegisterBlockchainScanRpcCommands, RegisterBlockchainUtxoRpcCommands}} {}
};

// --- The coin-set walk --------------------------------------------------------------------------

TEST(ScanTest, CScriptLessOrdersByLengthThenUnsignedBytes)
{
    const CScript a{CScript() << OP_1}, b{CScript() << OP_2}, ab{CScript() << OP_1 << OP_2};
    CScript high;
    high.push_back(0xff);
    const CScriptLess less;
    EXPECT_TRUE(less(a, b));
    EXPECT_FALSE(less(b, a));
    EXPECT_FALSE(less(a, a));
    // Length first: a longer script with smaller bytes still orders after.
    EXPECT_TRUE(less(high, ab));
    // Bytes are unsigned: 0xff orders after 0x51.
    EXPECT_TRUE(less(a, high));
}

/** An in-memory coins database of `count` coins, transaction ids spread evenly over the range
 *  so the progress moves; coin i pays a script of its own. */
class CoinsDatabase
{
public:
    explicit CoinsDatabase(uint32_t count)
        : m_db{DBParams{.path = "coins", .cache_size = 1 << 20, .in_memory = true}, CoinsDBOptions{}}
    {
        CCoinsViewCache cache{&m_db};
        for (uint32_t i = 0; i < count; ++i) cache.AddCoin(Outpoint(i, count), Coin{CTxOut{1000 + i, Script(i)}, 1, false}, false);
        cache.SetBestBlockHash(One());
        EXPECT_TRUE(cache.FlushToBase());
    }
    static COutPoint Outpoint(uint32_t i, uint32_t count)
    {
        uint256 hash;
        const uint32_t high = static_cast<uint32_t>(uint64_t{i} * 65536 / count);
        hash.data()[0] = static_cast<unsigned char>(high >> 8);
        hash.data()[1] = static_cast<unsigned char>(high);
        std::memcpy(hash.data() + 2, &i, sizeof(i));
        return COutPoint{Txid::FromUint256(hash), 0};
    }
    static CScript Script(uint32_t i) { return CScript() << std::vector<unsigned char>{static_cast<unsigned char>(i), 1, 2}; }
    CCoinsViewDB& DB() { return m_db; }

private:
    CCoinsViewDB m_db;
};

// The walk checks for an interruption and an abort every 8,192 coins only, reports progress every
// 256, and finds each wanted script wherever it lies.
TEST(ScanTest, FindScriptPubKeyAbortsAtTheCheckPointAndTracksProgress)
{
    constexpr uint32_t COUNT{9000};
    CoinsDatabase coins{COUNT};
    const std::set<CScript, CScriptLess> needles{CoinsDatabase::Script(3), CoinsDatabase::Script(8999 % 256)};

    std::atomic<int> progress{-1};
    std::atomic<bool> abort{false};
    int64_t count = -1;
    std::vector<int> seen_progress;
    std::map<COutPoint, Coin> found;
    const auto interrupt = [&] { seen_progress.push_back(progress.load()); };
    ASSERT_TRUE(FindScriptPubKey(progress, abort, count, *coins.DB().DBCursor(), needles, found, interrupt));
    EXPECT_EQ(count, COUNT);
    EXPECT_EQ(progress, 100);
    ASSERT_EQ(seen_progress.size(), 1u);
    // By coin 8,192 the last update (at coin 7,936) stood at about 88 percent.
    const uint32_t high = static_cast<uint32_t>(uint64_t{7935} * 65536 / COUNT);
    EXPECT_EQ(seen_progress[0], static_cast<int>(high * 100.0 / 65536.0 + 0.5));
    EXPECT_EQ(seen_progress[0], 88);
    // Scripts repeat every 256 coins; both residues lie below 9000 mod 256, so 36 coins each.
    EXPECT_EQ(found.size(), 72u);

    abort = true;
    found.clear();
    seen_progress.clear();
    EXPECT_FALSE(FindScriptPubKey(progress, abort, count, *coins.DB().DBCursor(), needles, found, interrupt));
    EXPECT_EQ(count, 8192);
    EXPECT_EQ(seen_progress.size(), 1u);
    EXPECT_LT(progress, 100);

    // Fewer than 256 coins: nothing to report until the end.
    CoinsDatabase few{255};
    abort = false;
    int64_t few_count = 0;
    EXPECT_TRUE(FindScriptPubKey(progress, abort, few_count, *few.DB().DBCursor(), needles, found, {}));
    EXPECT_EQ(few_count, 255);
}

/** The key of a coin record: 'C', the transaction id, the output index as a VARINT (here 0). */
struct RawCoinKey {
    std::array<unsigned char, 34> bytes{};
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(std::span{bytes}));
    }
};

// --- scantxoutset -------------------------------------------------------------------------------

TEST(ScanTest, ScantxoutsetFindsEachScriptOnceInOutpointOrder)
{
    UtxoChainNode node;
    ScanRpc rpc{node.Context()};
    const UtxoChain& chain = Chain();
    const int64_t coin_count = rpc.Call("gettxoutsetinfo", "[\"none\"]")["txouts"].getInt<int64_t>();

    // One script reached through two scan objects: matched once, with the first one's text.
    const UniValue watched = rpc.Call("scantxoutset", "[\"start\", [" + Quoted(Wpkh(2)) + ", " + Quoted(Raw(chain.watched)) + "]]");
    EXPECT_EQ(watched.Keys(), (std::vector<std::string>{"success", "txouts", "height", "bestblock", "unspents", "total_amount"}));
    EXPECT_TRUE(watched["success"].AsBool());
    EXPECT_EQ(watched["txouts"].getInt<int64_t>(), coin_count);
    EXPECT_EQ(watched["height"].getInt<int>(), UtxoChain::TIP_HEIGHT);
    EXPECT_EQ(watched["bestblock"].AsString(), BlockHashAt(UtxoChain::TIP_HEIGHT));
    ASSERT_EQ(watched["unspents"].size(), 1u);
    const UniValue& unspent = watched["unspents"][0];
    EXPECT_EQ(unspent.Keys(), (std::vector<std::string>{"txid", "vout", "scriptPubKey", "desc", "amount", "coinbase", "height",
                                                        "blockhash", "confirmations"}));
    EXPECT_EQ(unspent["txid"].AsString(), chain.fee3001->GetHash().GetHex());
    EXPECT_EQ(unspent["vout"].getInt<int>(), 0);
    EXPECT_EQ(unspent["scriptPubKey"].AsString(), HexStr(chain.watched));
    EXPECT_EQ(unspent["desc"].AsString().substr(0, 5), "wpkh(");
    EXPECT_FALSE(unspent["coinbase"].AsBool());
    EXPECT_EQ(unspent["height"].getInt<int>(), UtxoChain::SPENDS_HEIGHT);
    EXPECT_EQ(unspent["blockhash"].AsString(), BlockHashAt(UtxoChain::SPENDS_HEIGHT));
    EXPECT_EQ(unspent["confirmations"].getInt<int>(), UtxoChain::TIP_HEIGHT - UtxoChain::SPENDS_HEIGHT + 1);
    EXPECT_EQ(watched["total_amount"].GetValStr(), unspent["amount"].GetValStr());

    // The wallet key: every unspent coinbase and the spends' outputs, by outpoint bytes; the
    // coinbase at the tip has one confirmation in its own block. The pool does not count.
    const UniValue wallet = rpc.Call("scantxoutset", "[\"start\", [" + Quoted(Wpkh(1)) + "]]");
    const UniValue& unspents = wallet["unspents"];
    ASSERT_GT(unspents.size(), 100u);
    bool saw_tip_coinbase = false;
    bool saw_pool_spent = false;
    for (size_t i = 0; i < unspents.size(); ++i) {
        const UniValue& u = unspents[i];
        if (i > 0) {
            const COutPoint prev{Txid::FromUint256(*uint256::FromHex(unspents[i - 1]["txid"].AsString())),
                                 unspents[i - 1]["vout"].getInt<uint32_t>()};
            const COutPoint here{Txid::FromUint256(*uint256::FromHex(u["txid"].AsString())), u["vout"].getInt<uint32_t>()};
            EXPECT_LT(prev, here);
        }
        if (u["height"].getInt<int>() == UtxoChain::TIP_HEIGHT) {
            saw_tip_coinbase = true;
            EXPECT_EQ(u["confirmations"].getInt<int>(), 1);
            EXPECT_EQ(u["blockhash"].AsString(), wallet["bestblock"].AsString());
        }
        if (u["txid"].AsString() == chain.fee1000->GetHash().GetHex()) saw_pool_spent = true;
        EXPECT_NE(u["txid"].AsString(), chain.pool_tx->GetHash().GetHex());
    }
    EXPECT_TRUE(saw_tip_coinbase);
    EXPECT_TRUE(saw_pool_spent);

    // No scan objects: the whole set is walked, nothing matches.
    EXPECT_EQ(rpc.Call("scantxoutset", "[\"start\", []]").Serialize(),
              "{\"success\":true,\"txouts\":" + std::to_string(coin_count) + ",\"height\":" + std::to_string(UtxoChain::TIP_HEIGHT) +
                  ",\"bestblock\":\"" + BlockHashAt(UtxoChain::TIP_HEIGHT) + "\",\"unspents\":[],\"total_amount\":0.00000000}");

    struct Case {
        std::string params;
        std::string outcome;
    };
    const Case cases[] = {
        {"[\"status\"]", "null"},
        {"[\"abort\"]", "false"},
        {"[\"start\"]", "-1 scanobjects argument is required for the start action"},
        {"[\"begin\"]", "-8 Invalid action 'begin'"},
        {"[\"start\", [{\"range\": 5}]]", "-8 Descriptor needs to be provided in scan object"},
        {"[\"start\", [5]]", "-8 Scan object needs to be either a string or an object"},
        // Refusals release the slot: the next scan runs.
        {"[\"status\"]", "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(rpc.Outcome("scantxoutset", c.params), c.outcome) << c.params;
    EXPECT_TRUE(rpc.Call("scantxoutset", "[\"start\", []]")["success"].AsBool());
    EXPECT_EQ(rpc.Outcome("scantxoutset", "[\"start\", [\"wpkh(nokey)\"]]").substr(0, 3), "-5 ");
}

// "status" never takes the slot, so a "start" beside it always runs; two starts at once get
// either a full scan or the in-progress refusal, never a failed internal check.
TEST(ScanTest, ScanSlotUnderConcurrentStartsAndStatus)
{
    UtxoChainNode node;
    ScanRpc rpc{node.Context()};
    const std::string ok_prefix = "{\"success\":true,";
    const std::string busy = "-8 Scan already in progress, use action \"abort\" or \"status\"";

    std::atomic<bool> done{false};
    std::atomic<int> bad_status{0};
    const auto poll_status = [&] {
        while (!done) {
            const std::string outcome = rpc.Outcome("scantxoutset", "[\"status\"]");
            if (outcome == "null") continue;
            const UniValue answer = Json(outcome.front() == '{' ? outcome : "{}");
            const UniValue& progress = answer["progress"];
            if (answer.Keys() != std::vector<std::string>{"progress"} || progress.getInt<int>() < 0 || progress.getInt<int>() > 100) {
                ++bad_status;
            }
        }
    };
    // Several pollers, so that one of them is often between its own checks when a start begins.
    std::vector<std::thread> pollers;
    for (int i = 0; i < 4; ++i) pollers.emplace_back(poll_status);
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        if (rpc.Outcome("scantxoutset", "[\"start\", []]").substr(0, ok_prefix.size()) != ok_prefix) ++refused;
    }
    done = true;
    for (std::thread& poller : pollers) poller.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(bad_status, 0);

    std::atomic<int> unexpected{0};
    std::atomic<int> scans{0};
    const auto starter = [&] {
        for (int i = 0; i < 100; ++i) {
            const std::string outcome = rpc.Outcome("scantxoutset", "[\"start\", []]");
            if (outcome.substr(0, ok_prefix.size()) == ok_prefix) {
                ++scans;
            } else if (outcome != busy) {
                ++unexpected;
                ADD_FAILURE() << outcome;
            }
        }
    };
    std::thread first{starter}, second{starter};
    first.join();
    second.join();
    EXPECT_EQ(unexpected, 0);
    EXPECT_GT(scans, 0);
    EXPECT_EQ(rpc.Outcome("scantxoutset", "[\"status\"]"), "null");
}

// A coin record that does not decode is damage: the scan and the statistics say so, instead of
// answering as if the scan had been aborted.
TEST(ScanTest, AnUnreadableCoinFailsTheScan)
{
    UtxoChainNode node;
    ScanRpc rpc{node.Context()};
    RawCoinKey key;
    key.bytes[0] = 'C';
    {
        LOCK(::cs_main);
        // A VARINT that announces a continuation byte and ends.
        node.Driver().State().CoinsDB().Store().Write(key, uint8_t{0x80});
    }
    // Damage of the coin database is answered with the rebuild that mends it.
    const std::string damaged{"-32603 The coin database is damaged (chainstate: undecodable coin record "
                              "COutPoint(0000000000, 0)); restart with -reindex-chainstate"};
    EXPECT_EQ(rpc.Outcome("scantxoutset", "[\"start\", [" + Quoted(Wpkh(1)) + "]]"), damaged);
    EXPECT_EQ(rpc.Outcome("scantxoutset", "[\"status\"]"), "null");
    EXPECT_EQ(rpc.Outcome("gettxoutsetinfo", "[\"none\"]"), damaged);
}

// --- Block filters ------------------------------------------------------------------------------

/** An index node holding (part of) the shared chain, with a basic filter index in the node's table for the
 *  life of the object. */
class FilterNode
{
public:
    /** With the first `connected` blocks of the chain connected. */
    explicit FilterNode(size_t connected = Chain().blocks.size()) : m_node{Chain().chain.Params()}
    {
        m_node.ConnectAll({Chain().blocks.begin(), Chain().blocks.begin() + connected});
        EXPECT_TRUE(InitBlockFilterIndex([this] { return m_node.MakeChain(); }, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
        EXPECT_TRUE(Index().Init());
    }
    ~FilterNode()
    {
        VisitBlockFilterIndexes([](BlockFilterIndex& index) {
            index.Interrupt();
            index.Stop();
        });
        ClearBlockFilterIndexes();
    }
    BlockFilterIndex& Index() { return *GetBlockFilterIndex(BlockFilterType::BASIC); }
    void Sync()
    {
        ASSERT_TRUE(Index().StartBackgroundSync());
        test_chain::WaitForSync(Index());
    }
    node::NodeContext& Context() { return m_node.Context(); }
    test_chain::IndexTestNode& Node() { return m_node; }

private:
    test_chain::IndexTestNode m_node;
};

TEST(ScanTest, GetblockfilterAnswersAndRefusals)
{
    {
        // Without the index the type is refused before the block is looked at.
        UtxoChainNode plain;
        ScanRpc rpc{plain.Context()};
        EXPECT_EQ(rpc.Outcome("getblockfilter", "[" + Quoted(One().GetHex()) + "]"), "-1 Index is not enabled for filtertype basic");
        EXPECT_EQ(rpc.Outcome("getblockfilter", "[\"xyz\"]"), "-8 blockhash must be of length 64 (not 3, for 'xyz')");
        EXPECT_EQ(rpc.Outcome("scanblocks", "[\"start\", []]"), "-1 Index is not enabled for filtertype basic");
    }
    FilterNode node;
    ScanRpc rpc{node.Context()};
    const std::string hash = Quoted(BlockHashAt(UtxoChain::SPENDS_HEIGHT));
    // An index not yet in use answers alike for every block, the genesis block (connected without
    // a script check) included.
    for (const int height : {0, UtxoChain::SPENDS_HEIGHT}) {
        EXPECT_EQ(rpc.Outcome("getblockfilter", "[" + Quoted(BlockHashAt(height)) + "]"),
                  "-1 Filter not found. Block filters are still in the process of being indexed.")
            << height;
    }
    node.Sync();

    const UniValue answer = rpc.Call("getblockfilter", "[" + hash + "]");
    EXPECT_EQ(rpc.Call("getblockfilter", "[" + hash + ", \"basic\"]").Serialize(), answer.Serialize());
    // The filter is the block's own, and the header chains onto the previous block's.
    CBlockUndo undo;
    node::BlockManager& blockman = node.Node().Driver().Chainman().m_blockman;
    const CBlockIndex* entry = WITH_LOCK(::cs_main, return blockman.LookupBlockIndex(*uint256::FromHex(BlockHashAt(UtxoChain::SPENDS_HEIGHT))));
    ASSERT_TRUE(blockman.ReadBlockUndo(undo, *entry));
    const BlockFilter expected{BlockFilterType::BASIC, Chain().blocks.at(UtxoChain::SPENDS_HEIGHT - 1), undo};
    EXPECT_EQ(answer["filter"].AsString(), HexStr(expected.EncodedFilter()));
    const UniValue previous = rpc.Call("getblockfilter", "[" + Quoted(BlockHashAt(UtxoChain::SPENDS_HEIGHT - 1)) + "]");
    EXPECT_EQ(answer["header"].AsString(), expected.FilterHeader(*uint256::FromHex(previous["header"].AsString())).GetHex());

    EXPECT_EQ(rpc.Outcome("getblockfilter", "[" + hash + ", \"extended\"]"), "-5 Unknown filtertype");
    EXPECT_EQ(rpc.Outcome("getblockfilter", "[" + Quoted(One().GetHex()) + "]"), "-5 Block not found");
}

/** A script whose bytes no block holds but whose filter value collides in some block's filter:
 *  the block's hash and the script. */
std::pair<uint256, CScript> FindFalsePositive(BlockFilterIndex& index, const CBlockIndex* tip)
{
    std::vector<BlockFilter> filters;
    EXPECT_TRUE(index.LookupFilterRange(0, tip, filters));
    for (uint32_t i = 0; i < 2'000'000; ++i) {
        const CScript script = CScript() << std::vector<unsigned char>{static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8),
                                                                       static_cast<unsigned char>(i >> 16), 0xee};
        const FilterElementSet element{{script.begin(), script.end()}};
        for (const BlockFilter& filter : filters) {
            if (filter.Filter().MatchAny(element)) return {filter.GetBlockHash(), script};
        }
    }
    ADD_FAILURE() << "no false positive found";
    return {};
}

TEST(ScanTest, ScanblocksWithAndWithoutFalsePositiveFiltering)
{
    FilterNode node;
    ScanRpc rpc{node.Context()};
    node.Sync();
    const std::string spends = BlockHashAt(UtxoChain::SPENDS_HEIGHT);

    const UniValue found = rpc.Call("scanblocks", "[\"start\", [" + Quoted(Wpkh(2)) + "]]");
    EXPECT_EQ(found.Serialize(), "{\"from_height\":0,\"to_height\":" + std::to_string(UtxoChain::TIP_HEIGHT) +
                                     ",\"relevant_blocks\":[\"" + spends + "\"],\"completed\":true}");
    EXPECT_EQ(rpc.Call("scanblocks", "[\"start\", [" + Quoted(Wpkh(2)) + "], 0, null, null, {\"filter_false_positives\": true}]").Serialize(),
              found.Serialize());

    const CBlockIndex* tip = WITH_LOCK(::cs_main, return node.Node().Driver().Tip());
    const auto [block, script] = FindFalsePositive(node.Index(), tip);
    ASSERT_FALSE(block.IsNull());
    const std::string raw = Quoted(Raw(script));
    EXPECT_EQ(rpc.Call("scanblocks", "[\"start\", [" + raw + "]]")["relevant_blocks"].Serialize(), "[\"" + block.GetHex() + "\"]");
    EXPECT_EQ(rpc.Call("scanblocks", "[\"start\", [" + raw + "], 0, null, \"basic\", {\"filter_false_positives\": true}]")["relevant_blocks"].Serialize(),
              "[]");

    struct Case {
        std::string params;
        std::string outcome;
    };
    const std::string height = std::to_string(UtxoChain::SPENDS_HEIGHT);
    const Case cases[] = {
        // One block: progress and height at its end.
        {"[\"start\", [" + Quoted(Wpkh(2)) + "], " + height + ", " + height + "]",
         "{\"from_height\":" + height + ",\"to_height\":" + height + ",\"relevant_blocks\":[\"" + spends + "\"],\"completed\":true}"},
        {"[\"start\", [], 5]", "{\"from_height\":5,\"to_height\":109,\"relevant_blocks\":[],\"completed\":true}"},
        {"[\"start\", [], 110]", "-1 Invalid start_height"},
        {"[\"start\", [], -1]", "-1 Invalid start_height"},
        {"[\"start\", [], 5, 4]", "-1 Invalid stop_height"},
        {"[\"start\", [], 5, 110]", "-1 Invalid stop_height"},
        {"[\"start\", [], 0, null, \"extended\"]", "-5 Unknown filtertype"},
        {"[\"status\"]", "null"},
        {"[\"abort\"]", "false"},
        {"[\"halt\"]", "-8 Invalid action 'halt'"},
    };
    for (const Case& c : cases) EXPECT_EQ(rpc.Outcome("scanblocks", c.params), c.outcome) << c.params;
    EXPECT_EQ(rpc.Outcome("scanblocks", "[\"start\"]").substr(0, 3), "-3 ");
}

// Filters the index has not written yet are never passed over as scanned.
TEST(ScanTest, ScanblocksNeverReportsAnUnsyncedRangeAsCompleted)
{
    constexpr size_t INDEXED{50};
    FilterNode node{INDEXED};
    ScanRpc rpc{node.Context()};
    const std::string start = "[\"start\", [" + Quoted(Wpkh(2)) + "]]";
    EXPECT_EQ(rpc.Outcome("scanblocks", start), "-1 Block filters are still in the process of being indexed");
    EXPECT_EQ(rpc.Outcome("scanblocks", "[\"status\"]"), "null");

    // Caught up, then the chain grows past what the stopped index has seen.
    node.Sync();
    node.Index().Interrupt();
    node.Index().Stop();
    node.Node().ConnectAll(Chain().blocks, INDEXED);
    EXPECT_EQ(rpc.Outcome("scanblocks", start), "-1 Block filters are still in the process of being indexed");
    EXPECT_EQ(rpc.Outcome("scanblocks", "[\"start\", [], 0, 49]"),
              "{\"from_height\":0,\"to_height\":49,\"relevant_blocks\":[],\"completed\":true}");
}

// --- getdescriptoractivity ----------------------------------------------------------------------

/** "type txid:index height" of each event, the height "-" for the pool. */
std::vector<std::string> Events(const UniValue& answer)
{
    std::vector<std::string> events;
    for (const UniValue& e : answer["activity"].Values()) {
        const bool spend = e["type"].AsString() == "spend";
        const std::string txid = spend ? e["spend_txid"].AsString() : e["txid"].AsString();
        const int index = spend ? e["spend_vin"].getInt<int>() : e["vout"].getInt<int>();
        events.push_back(e["type"].AsString() + " " + txid.substr(0, 8) + ":" + std::to_string(index) + " " +
                         (e["height"].IsNull() ? "-" : e["height"].GetValStr()));
    }
    return events;
}

TEST(ScanTest, DescriptorActivityOverBlocksAndThePool)
{
    UtxoChainNode node;
    ScanRpc rpc{node.Context()};
    const UtxoChain& chain = Chain();
    // A child in the pool spending the pool transaction's output.
    const test_chain::WalletCoin parent{COutPoint{chain.pool_tx->GetHash(), 0}, chain.pool_tx->vout[0], 0, false,
                                        test_chain::KeyKind::ECDSA_P2WPKH};
    const CTransactionRef child = chain.chain.Spend({parent}, {CTxOut{parent.out.nValue - 10000, chain.watched}});
    node.EnterPool(child);

    const auto id = [](const CTransactionRef& tx) { return tx->GetHash().GetHex().substr(0, 8); };
    const std::string spends_height = std::to_string(UtxoChain::SPENDS_HEIGHT);
    const std::string cb105 = id(chain.blocks.at(UtxoChain::SPENDS_HEIGHT - 2).vtx[0]);
    const std::string cb106 = id(chain.blocks.at(UtxoChain::SPENDS_HEIGHT - 1).vtx[0]);
    const std::string blocks = "[" + Quoted(BlockHashAt(UtxoChain::SPENDS_HEIGHT)) + ", " + Quoted(BlockHashAt(UtxoChain::SPENDS_HEIGHT - 1)) +
                               ", " + Quoted(BlockHashAt(UtxoChain::SPENDS_HEIGHT)) + "]";
    const std::string wallet = "[" + Quoted(Wpkh(1)) + "]";

    // Blocks by height whatever the order named, each once; spends before receives; then the
    // pool, the child's spend carrying its in-pool parent's script and amount.
    const std::vector<std::string> confirmed{
        "receive " + cb105 + ":0 105",
        "receive " + cb106 + ":0 106",
        "spend " + id(chain.fee1000) + ":0 106",
        "receive " + id(chain.fee1000) + ":0 106",
        "spend " + id(chain.fee3001) + ":0 106",
    };
    const std::vector<std::string> pool{
        "spend " + id(chain.pool_tx) + ":0 -",
        "receive " + id(chain.pool_tx) + ":0 -",
        "spend " + id(child) + ":0 -",
    };
    std::vector<std::string> all = confirmed;
    all.insert(all.end(), pool.begin(), pool.end());
    const UniValue answer = rpc.Call("getdescriptoractivity", "[" + blocks + ", " + wallet + "]");
    EXPECT_EQ(Events(answer), all);
    EXPECT_EQ(Events(rpc.Call("getdescriptoractivity", "[" + blocks + ", " + wallet + ", false]")), confirmed);
    EXPECT_EQ(Events(rpc.Call("getdescriptoractivity", "[[], " + wallet + "]")), pool);
    EXPECT_EQ(rpc.Call("getdescriptoractivity", "[[], " + wallet + ", false]").Serialize(), "{\"activity\":[]}");

    const UniValue& spend = answer["activity"][2];
    EXPECT_EQ(spend.Keys(), (std::vector<std::string>{"type", "amount", "blockhash", "height", "spend_txid", "spend_vin", "prevout_txid",
                                                      "prevout_vout", "prevout_spk"}));
    EXPECT_EQ(spend["prevout_spk"]["hex"].AsString(), HexStr(chain.chain.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH)));
    const UniValue& child_spend = answer["activity"][all.size() - 1];
    EXPECT_EQ(child_spend.Keys(), (std::vector<std::string>{"type", "amount", "spend_txid", "spend_vin", "prevout_txid", "prevout_vout",
                                                            "prevout_spk"}));
    EXPECT_EQ(child_spend["amount"].GetValStr(), AmountToUniValue(chain.pool_tx->vout[0].nValue).GetValStr());

    EXPECT_EQ(rpc.Outcome("getdescriptoractivity", "[[" + Quoted(One().GetHex()) + "], []]"), "-5 Block not found");
    EXPECT_EQ(rpc.Outcome("getdescriptoractivity", "[[\"zz\"], []]"), "-8 blockhash must be of length 64 (not 2, for 'zz')");

    // A block the active chain left is still in the block index, but refused.
    BlockValidationState state;
    ASSERT_TRUE(node.Driver().Disconnect(state)) << state.ToString();
    EXPECT_EQ(rpc.Outcome("getdescriptoractivity", "[[" + Quoted(BlockHashAt(UtxoChain::TIP_HEIGHT)) + "], " + wallet + ", false]"),
              "-8 Block is not in main chain");
}

} // namespace

/*
 * Runs the chain RPC commands, and the routines behind them, against a regtest chain mined once
 * per process, and compares their answers with values taken from the recorded blocks or worked out
 * by hand. RpcNode replays the main chain into a fresh chain-state manager, so a test may damage
 * its block index without touching the next test; the recorded chains stay constant and shared.
 * Commands go through a real command table with JSON text as arguments, and failures are flattened
 * to a code and message string that can be compared like a result. Side branches are stored or
 * entered as headers by hand, parents first. Mock time and g_args are process-wide, so the tests
 * that set them put them back before they end.
 */
#include <rpc/blockchain.h>

#include <common/args.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/undo.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/chain_driver.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using test_chain::ChainDriver;
using test_chain::RecordedChain;

namespace {

// Several expected strings below spell out 120 and 121, so a change here has to be carried into
// them. In a recorded chain the genesis block is not part of `blocks`: blocks[i] has height i + 1,
// and blocks[119] is the tip.
constexpr int MAIN_HEIGHT = 120;

using test::Json;

using test::Outcome;

/** The chains every test reads: the main chain, a branch of two blocks off height 110 and one of
 *  a single block off height 111 (both ending at height 112). Built once: mining is the slow part. */
const RecordedChain& MainChain()
{
    // A function-local static is built on the first call and shared afterwards, so a run that
    // selects no chain test mines nothing. It is const because each test in the process reads the
    // same object.
    static const RecordedChain chain{MAIN_HEIGHT};
    return chain;
}
const RecordedChain& SideChain()
{
    // The second number is the first height at which the branch has its own block: 111 and 112 are
    // new, while the blocks up to height 110 are the main chain's. The new blocks are therefore
    // blocks[110] and blocks[111].
    static const RecordedChain chain{112, 111};
    return chain;
}
const RecordedChain& OtherSideChain()
{
    // Here just height 112 differs, so blocks[111] is the one new block and its parent is the main
    // chain's block at height 111. It can be entered on a node that knows nothing of the other
    // branch.
    static const RecordedChain chain{112, 112};
    return chain;
}

/** A node whose chain-state manager holds the main chain, stored and connected, reached by RPC
 *  through a command table of the chain commands and a node context. */
class RpcNode
{
public:
    // Connects the recorded blocks from height 1 upwards, since each block needs its parent to be
    // the current tip. A failure is reported with EXPECT, because gtest's ASSERT macros return
    // from the function and cannot be used in a constructor.
    RpcNode()
    {
        for (const CBlock& block : MainChain().blocks) {
            BlockValidationState state;
            EXPECT_TRUE(m_driver.Connect(block, state)) << state.ToString();
        }
        // Borrowed from the driver, which owns it; given back before the context goes.
        m_node.chainman.reset(&m_driver.Chainman());
        // getblockchaininfo reads and refreshes this object, so a context without it makes the
        // command fail, as the stall warning test shows at its end.
        m_node.warnings = std::make_unique<node::Warnings>();
        RegisterBlockchainRpcCommands(m_table);
    }
    // release() gives up the pointer without deleting it. Otherwise the context's unique_ptr would
    // delete the manager when m_node is destroyed, and the driver, which is destroyed later, would
    // still count on it.
    ~RpcNode() { (void)m_node.chainman.release(); }

    // `params` is JSON text: an array passes arguments by position, an object by name. Errors
    // thrown by the command pass through to the caller, so this form is for calls that are
    // expected to succeed.
    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        return m_table.execute(test::Request(method, Json(params), &m_node));
    }
    // Gives the serialized JSON on success, so a string result keeps its quotes, and "code
    // message" on failure, such as "-5 Block not found". The leading :: is needed because inside
    // the class the plain name finds this member instead of the helper.
    std::string Outcome(const std::string& method, const std::string& params = "[]")
    {
        return ::Outcome([&] { return Call(method, params); });
    }

    ChainstateManager& Chainman() { return m_driver.Chainman(); }
    node::BlockManager& Blockman() { return m_driver.Chainman().m_blockman; }
    CBlockIndex* Tip() { return m_driver.Tip(); }
    // Takes cs_main itself, and some callers already hold it, as in WITH_LOCK(::cs_main, return
    // node.At(1)->...). That works because the mutex is recursive; a plain mutex would deadlock
    // there.
    CBlockIndex* At(int height)
    {
        LOCK(::cs_main);
        return Chainman().ActiveChain()[height];
    }

    /** Enters a header into the block index, without its block. */
    CBlockIndex* AddHeader(const CBlockHeader& header)
    {
        LOCK(::cs_main);
        return Blockman().InsertHeader(header, Chainman().m_best_header);
    }
    /** Stores a block off the active chain without connecting it (no undo data). */
    CBlockIndex* Store(const CBlock& block)
    {
        LOCK(::cs_main);
        // The parent must be in the index already, because its running transaction count is read
        // below. Branches are therefore stored from the lowest height upwards, and a block without
        // a parent cannot be stored this way.
        CBlockIndex* entry = AddHeader(block);
        const FlatFilePos pos = Blockman().WriteBlock(block, entry->nHeight);
        entry->nFile = pos.nFile;
        entry->nDataPos = pos.nPos;
        entry->nTx = static_cast<uint32_t>(block.vtx.size());
        // The running total includes this block: a parent at 130 and a block of 2 transactions
        // give 132. The next block of the branch builds on this value, which is another reason to
        // store in height order.
        entry->m_chain_tx_count = entry->pprev->m_chain_tx_count + entry->nTx;
        // BLOCK_HAVE_UNDO stays unset, and that is what separates these entries from connected
        // blocks: reading them is possible, but there are no fees or spent outputs to show.
        entry->nStatus |= BLOCK_HAVE_DATA;
        return entry;
    }

    node::NodeContext& Node() { return m_node; }

private:
    // Declared before m_node so that it is destroyed after it. The context holds a pointer into
    // the driver for as long as the node exists.
    ChainDriver m_driver{MainChain().chain.Params()};
    node::NodeContext m_node;
    CRPCCommandTable m_table;
};

// Fixture for tests that run commands through a table. The tests under ChainRpcRoutines call the
// routines directly and do not depend on the warmup state.
class ChainRpc : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The warmup state is process-wide, so it is ended just once, and the check keeps a
        // repeated run of the suite in one process from ending it a second time.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    }
};

/** A hash no block has: 00...01. */
uint256 One()
{
    // The bytes are stored least significant first and GetHex prints them reversed, so setting the
    // first byte gives 00...01. Printed in storage order the same value starts with 01, which is
    // how mm_rhs appears in the header tests.
    uint256 one;
    *one.begin() = 1;
    return one;
}

// The quotes make the hash a JSON string. The same text serves as an argument inside a parameter
// list and as the expected Outcome of a command that returns a hash.
std::string Quoted(const uint256& hash) { return "\"" + hash.GetHex() + "\""; }

// --- Shared routines ---------------------------------------------------------------------------

TEST(ChainRpcRoutines, DifficultyReadsTheWholeMantissa)
{
    struct Case {
        uint32_t bits;
        double difficulty;
    };
    // The top byte of nBits is an exponent and the low three bytes are the mantissa; the
    // difficulty is 65535 / mantissa * 256^(0x1d - exponent). For 0x1c00ffff that is 1 * 256^1 =
    // 256, and for 0x22000001, with exponent 34, it is 65535 / 256^5.
    const Case cases[] = {
        {0x1d00ffff, 1.0},
        {0x1c00ffff, 256.0},
        {0x1e00ffff, 1.0 / 256.0},
        {0x1d000001, 65535.0},
        // A zero mantissa has no difficulty, whatever the exponent.
        {0x1d000000, 0.0},
        {0x00000000, 0.0},
        {0x22000001, 65535.0 / std::pow(256.0, 5)},
        // The compact sign bit is a value bit here: a large positive mantissa, a small difficulty.
        {0x1d800000, 65535.0 / 8388608.0},
        {0x1dffffff, 65535.0 / 16777215.0},
        {0x207fffff, 65535.0 / 8388607.0 / (256.0 * 256.0 * 256.0)},
        {0x03000001, 65535.0 * std::pow(256.0, 26)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        CBlockIndex entry;
        entry.nBits = c.bits;
        // The expected values come from pow and division, so the last bits may differ from the
        // routine's own arithmetic. EXPECT_DOUBLE_EQ allows four units in the last place, which
        // covers that without hiding a wrong exponent.
        EXPECT_DOUBLE_EQ(GetDifficulty(entry), c.difficulty);
        EXPECT_GE(GetDifficulty(entry), 0.0);
    }
}

TEST(ChainRpcRoutines, NonceHexIsInWireOrder)
{
    // The least significant byte is printed first: 256 is 0x00000100, whose bytes in that order
    // are 00 01 00 00. The \"bits\" field of the JSON answers uses the opposite order.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "00000000"}, {1, "01000000"}, {256, "00010000"}, {0x12345678, "78563412"}, {0xffffffff, "ffffffff"}};
    for (const auto& [value, hex] : cases) EXPECT_EQ(FormatBitsHex(value), hex) << value;
}

TEST(ChainRpcRoutines, PruneHeightFindsTheLastMissingBlock)
{
    RpcNode node;
    // Held for the whole test, since the cases change nStatus directly and then read it again
    // through GetPruneHeight.
    LOCK(::cs_main);
    const CChain& chain = node.Chainman().ActiveChain();
    ASSERT_EQ(chain.Height(), MAIN_HEIGHT);
    // Every connected block has data and undo data: nothing pruned.
    EXPECT_EQ(node::GetPruneHeight(node.Blockman(), chain), std::nullopt);

    struct Case {
        const char* name;
        int lo, hi;     // heights stripped of `removed`
        uint32_t removed;
        std::optional<int> expected;
    };
    // The expected value is the highest height that lacks block data or undo data, so stripping 1
    // to 99 gives 99 and not 1. Losing either of the two is enough, as the first two rows show at
    // the tip.
    const Case cases[] = {
        {"tip without data", MAIN_HEIGHT, MAIN_HEIGHT, BLOCK_HAVE_DATA, MAIN_HEIGHT},
        {"tip without undo data", MAIN_HEIGHT, MAIN_HEIGHT, BLOCK_HAVE_UNDO, MAIN_HEIGHT},
        {"1 to 99 pruned", 1, 99, BLOCK_HAVE_MASK, 99},
        {"one gap", 50, 50, BLOCK_HAVE_DATA, 50},
        {"only height 1", 1, 1, BLOCK_HAVE_MASK, 1},
        // The genesis block never has undo data and does not count.
        {"genesis", 0, 0, BLOCK_HAVE_MASK, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old status words are kept per entry and written back after the check, so each case
        // starts from a fully stored chain and the order of the cases does not matter.
        std::map<CBlockIndex*, uint32_t> saved;
        for (int h = c.lo; h <= c.hi; ++h) {
            saved[chain[h]] = chain[h]->nStatus;
            chain[h]->nStatus &= ~c.removed;
        }
        EXPECT_EQ(node::GetPruneHeight(node.Blockman(), chain), c.expected);
        for (const auto& [entry, status] : saved) entry->nStatus = status;
    }

    CChain genesis_only;
    // A chain whose tip is the genesis block has no height that could count as pruned, so the
    // answer is empty here as well.
    genesis_only.SetTipIndex(chain[0]);
    EXPECT_EQ(node::GetPruneHeight(node.Blockman(), genesis_only), std::nullopt);
}

TEST_F(ChainRpc, HashOrHeightResolvesHeightsOfTheActiveChainAndAnyKnownHash)
{
    RpcNode node;
    const CBlockIndex* side_tip = nullptr;
    // Index 110 is height 111, the first block of the branch. The loop runs upwards because Store
    // reads the parent's entry, and it leaves side_tip at height 112.
    for (size_t i = 110; i < SideChain().blocks.size(); ++i) side_tip = node.Store(SideChain().blocks[i]);

    struct Case {
        std::string arg;
        const CBlockIndex* entry; // null: fails with `error`
        std::string error;
    };
    const std::string tip_height = std::to_string(MAIN_HEIGHT);
    // A number is looked up on the active chain, a string as a hash among the known entries. The
    // heights -1 and 121 are one step outside the valid range 0 to 120, and 2147483648 is one more
    // than an int can hold. The 63-character string fails on its length; adding a \"g\" makes it
    // 64 long and so reaches the hexadecimal check.
    const Case cases[] = {
        {"0", node.At(0), ""},
        {tip_height, node.Tip(), ""},
        {Quoted(node.At(7)->GetBlockHash()), node.At(7), ""},
        // Off the active chain, still found.
        {Quoted(side_tip->GetBlockHash()), side_tip, ""},
        {"-1", nullptr, "-8 Target block height -1 is negative"},
        {std::to_string(MAIN_HEIGHT + 1), nullptr, "-8 Target block height 121 after current tip 120"},
        {"1.5", nullptr, "JSON integer out of range"},
        {"2147483648", nullptr, "JSON integer out of range"},
        {"\"" + std::string(63, 'a') + "\"", nullptr,
         "-8 hash_or_height must be of length 64 (not 63, for '" + std::string(63, 'a') + "')"},
        {"\"" + std::string(63, 'a') + "g\"", nullptr, "-8 hash_or_height must be hexadecimal string (not '" + std::string(63, 'a') + "g')"},
        {Quoted(One()), nullptr, "-5 Block not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        std::string outcome;
        const CBlockIndex* found = nullptr;
        // RPC errors are thrown as UniValue objects with a code, while a failed number conversion
        // throws a std::exception. The second kind has just its text here; run through a command,
        // the same failure appears with the code -1 in front.
        try {
            found = ParseHashOrHeight(Json(c.arg), node.Chainman());
        } catch (const UniValue& error) {
            outcome = test::ErrorOutcome(error);
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        // `found` is still null if the call threw, so this also confirms that a failing case
        // produced no entry.
        EXPECT_EQ(found, c.entry);
        EXPECT_EQ(outcome, c.error);
    }
    // A value that is neither a number nor a string is a JSON kind error.
    EXPECT_THROW(ParseHashOrHeight(Json("true"), node.Chainman()), UniValue::type_error);
}

TEST_F(ChainRpc, BlockDataAvailabilityNamesWhyDataIsMissing)
{
    RpcNode node;
    CBlockIndex* entry = node.At(60);
    // The flag selects which data is asked for. With both kinds gone, the undo form reports the
    // undo data and the plain form the block data, so each message can be tested on the same
    // entry.
    const auto check = [&](bool undo) {
        return Outcome([&] {
            LOCK(::cs_main);
            EnsureBlockDataAvailable(node.Blockman(), *entry, undo);
            return UniValue{"ok"};
        });
    };
    EXPECT_EQ(check(false), "\"ok\"");
    EXPECT_EQ(check(true), "\"ok\"");

    // The status and the transaction count are both changed below and needed again at the end,
    // where the block is really read from disk.
    const uint32_t status = WITH_LOCK(::cs_main, return entry->nStatus);
    const uint32_t tx = WITH_LOCK(::cs_main, return entry->nTx);
    {
        LOCK(::cs_main);
        entry->nStatus &= ~BLOCK_HAVE_MASK;
    }
    // The node has not pruned anything yet, so a missing block is reported as one that never
    // arrived. The wording changes once m_have_pruned is set.
    EXPECT_EQ(check(false), "-1 Block not available (not fully downloaded)");
    EXPECT_EQ(check(true), "-1 Undo data not available");
    {
        LOCK(::cs_main);
        node.Blockman().m_have_pruned = true;
    }
    EXPECT_EQ(check(false), "-1 Block not available (pruned data)");
    EXPECT_EQ(check(true), "-1 Undo data not available (pruned data)");
    // Reading goes through the same availability check, so the caller gets the precise reason and
    // not a general read error.
    EXPECT_EQ(Outcome([&] { return UniValue{ReadBlockForRpc(node.Chainman(), *entry).vtx.size()}; }), "-1 Block not available (pruned data)");
    // The genesis block has no undo data to read, pruned or not.
    EXPECT_EQ(ReadBlockUndoForRpc(node.Blockman(), *node.At(0)).vtxundo.size(), 0u);
    {
        LOCK(::cs_main);
        // A header-only entry was never pruned: its transaction count is 0.
        entry->nTx = 0;
    }
    EXPECT_EQ(check(false), "-1 Block not available (not fully downloaded)");
    {
        // The status must be restored before the reads below, which would otherwise stop at the
        // availability check although the bytes are still in the block file.
        LOCK(::cs_main);
        entry->nTx = tx;
        entry->nStatus = status;
        node.Blockman().m_have_pruned = false;
    }
    const CBlock block = ReadBlockForRpc(node.Chainman(), *entry);
    // Height 60 is blocks[59], because the recorded list starts at height 1.
    EXPECT_EQ(block.GetHash(), MainChain().blocks[59].GetHash());
    // Undo data has one record per transaction except the coinbase, which spends no earlier
    // output. A block of 2 transactions therefore has 1 record.
    EXPECT_EQ(ReadBlockUndoForRpc(node.Blockman(), *entry).vtxundo.size(), block.vtx.size() - 1);
}

TEST(ChainRpcRoutines, SharedDescriptionsBuildCommandsAndCheckResults)
{
    const RPCHelpMan scan{"scan", "", {SCAN_ACTION_ARG, SCAN_OBJECTS_ARG},
                          {SCAN_RESULT_ABORT, SCAN_RESULT_STATUS_IDLE, SCAN_RESULT_STATUS_BUSY}, RPCHelpExamples{""}};
    const std::string help = scan.FormatHelpText();
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // \"begins with\". The same idiom is used for the other prefix checks in these tests.
    EXPECT_EQ(help.rfind("scan \"action\" ( [scanobjects,...] )\n", 0), 0u) << help;
    EXPECT_NE(help.find("Result (when action=='status' and a scan is currently in progress):"), std::string::npos) << help;

    // A bip9 deployment with only its required keys, and one with every optional key too.
    const RPCResult deployment{RPCResult::Type::OBJ, "", "", DEPLOYMENT_RESULT_FIELDS};
    const UniValue minimal = Json(R"({"type":"bip9","active":false,"bip9":{"start_time":0,"timeout":1,"min_activation_height":0,)"
                                  R"("status":"defined","since":0,"status_next":"defined"}})");
    // CheckValueType returns true on a match and otherwise a description of what differs. Hence
    // the test for IsTrue, and the serialized answer as the failure message.
    EXPECT_TRUE(deployment.CheckValueType(minimal).IsTrue()) << deployment.CheckValueType(minimal).Serialize();
    const UniValue full = Json(R"({"type":"bip9","height":10,"height_end":20,"active":true,"bip9":{"bit":1,"start_time":0,"timeout":1,)"
                               R"("min_activation_height":0,"max_activation_height":5,"status":"started","since":0,"status_next":"started",)"
                               R"("statistics":{"period":144,"period_start":0,"threshold":108,"elapsed":3,"count":2,"possible":true},)"
                               R"("signalling":"#-#"}})");
    EXPECT_TRUE(deployment.CheckValueType(full).IsTrue()) << deployment.CheckValueType(full).Serialize();
    // The key \"active\", which both accepted objects carry, is missing here, so the object must
    // be refused.
    EXPECT_FALSE(deployment.CheckValueType(Json(R"({"type":"buried"})")).IsTrue());
}

// --- The command table --------------------------------------------------------------------------

TEST_F(ChainRpc, TableHoldsTheChainCommandsInOrderAndMatchesTheClientConversions)
{
    CRPCCommandTable table;
    RegisterBlockchainRpcCommands(table);
    const std::vector<std::string> names = table.listCommands();
    const std::vector<std::string> commands{
        "getblockchaininfo", "getchaintxstats", "getbestblockhash", "getblockcount",     "getblock",
        "getblockfrompeer",  "getblockhash",    "getblockheader",   "getchaintips",      "getdifficulty",
        "getdeploymentinfo", "listprunelocks",  "setprunelock",     "pruneblockchain",   "verifychain",
        "scriptthreadsinfo", "setscriptthreadsenabled", "preciousblock", "dumptxoutset", "loadtxoutset",
        "getchainstates", "getblockfileinfo",
        "invalidateblock",   "reconsiderblock", "waitfornewblock",  "waitforblock",      "waitforblockheight",
        "syncwithvalidationinterfacequeue", "getblocklocations"};
    // Both name lists are turned into sets, so what is compared is which commands exist; an extra
    // command fails the test just as a missing one does.
    const std::set<std::string> expected(commands.begin(), commands.end());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    JSONRPCRequest help;
    help.method = "help";
    help.params = UniValue{UniValue::VARR};
    help.wallet_restriction = "";
    const std::string listing = table.HelpText("", help);
    EXPECT_EQ(listing.rfind("== Blockchain ==\n", 0), 0u) << listing;
    // Commands of the hidden category can still be called and are part of the list above, but the
    // general help text must not show them.
    EXPECT_EQ(listing.find("== Hidden"), std::string::npos);

    // Every non-string argument the server describes is converted by the console, and no other. A
    // name that is both an options member and an alias at the same position (dumptxoutset's
    // show_header) is described twice with the same row.
    const std::multiset<test::ConversionRow> server = test::ServerConversions(table);
    const std::multiset<test::ConversionRow> client = test::ClientConversions(expected);
    // Comparing sets drops the repeated rows, so a row described twice on the server side equals a
    // single one on the client side. A row that exists on just one side still fails.
    EXPECT_EQ(std::set<test::ConversionRow>(server.begin(), server.end()),
              std::set<test::ConversionRow>(client.begin(), client.end()));
}

TEST_F(ChainRpc, MissingNodeComponentsAreErrors)
{
    CRPCCommandTable table;
    RegisterBlockchainRpcCommands(table);
    // A context that exists but has no members filled in. It separates the two failures below: no
    // context at all, and a context without a chain-state manager.
    node::NodeContext empty;
    for (const char* method : {"getblockcount", "getblockchaininfo", "getchainstates", "getchaintips"}) {
        SCOPED_TRACE(method);
        JSONRPCRequest request;
        request.method = method;
        request.params = UniValue{UniValue::VARR};
        // No context has been set on the request yet. The error is reported as an internal one,
        // -32603, since the caller's arguments are not the cause.
        EXPECT_EQ(Outcome([&] { return table.execute(request); }), "-32603 Node context not found");
        request.context = &empty;
        EXPECT_EQ(Outcome([&] { return table.execute(request); }), "-32603 Node chainman not found");
    }
}

// Every answer matches the command's own result description (the server's -rpcdoccheck).
TEST_F(ChainRpc, AnswersMatchTheirDescriptions)
{
    RpcNode node;
    const CBlockIndex* side_tip = nullptr;
    for (size_t i = 110; i < SideChain().blocks.size(); ++i) side_tip = node.Store(SideChain().blocks[i]);
    // Its parent is the main chain's block at height 111, so the header connects although no other
    // block of that branch was entered. It adds an entry with no data and a transaction count of
    // 0.
    const CBlockIndex* header_only = node.AddHeader(OtherSideChain().blocks[111]);
    const std::string tip = Quoted(node.Tip()->GetBlockHash());
    const std::string genesis = Quoted(node.At(0)->GetBlockHash());

    // With this set, an answer that departs from the command's description turns into an error, so
    // the loop below need not look at the contents. g_args is shared by the process, which is why
    // the value is reset at the end.
    g_args.ForceSetValue("-rpcdoccheck", "1");
    const std::pair<std::string, std::string> calls[] = {
        {"getblockcount", "[]"},
        {"getbestblockhash", "[]"},
        {"getblockhash", "[3]"},
        {"getdifficulty", "[]"},
        {"getchaintips", "[]"},
        {"getchaintxstats", "[]"},
        {"getchaintxstats", "[0]"},
        {"getblockchaininfo", "[]"},
        {"getchainstates", "[]"},
        {"getblockheader", "[" + tip + "]"},
        {"getblockheader", "[" + tip + ", false]"},
        {"getblockheader", "[" + genesis + "]"},
        {"getblockheader", "[" + Quoted(header_only->GetBlockHash()) + "]"},
        {"getblock", "[" + tip + ", 0]"},
        {"getblock", "[" + tip + ", 1]"},
        {"getblock", "[" + tip + ", 2]"},
        {"getblock", "[" + tip + ", 3]"},
        {"getblock", "[" + Quoted(side_tip->GetBlockHash()) + ", 3]"},
    };
    for (const auto& [method, params] : calls) {
        SCOPED_TRACE(method + " " + params);
        // Error codes are negative, so a failure begins with \"-\", while the successful answers
        // here begin with a digit, a quote, a brace or a bracket. The second call, after <<, runs
        // only if the check has failed.
        EXPECT_EQ(node.Outcome(method, params).rfind("-", 0), std::string::npos) << node.Outcome(method, params);
    }
    g_args.ForceSetValue("-rpcdoccheck", "0");
}

TEST_F(ChainRpc, BlockchainInfoShowsThePruneSettings)
{
    struct Case {
        uint64_t target;
        bool automatic;
    };
    // The largest uint64_t means pruning by request, with no size to aim for, and so no
    // prune_target_size in the answer. 600 << 20 is 629145600 bytes, a real target that the node
    // keeps to by itself.
    const Case cases[] = {{std::numeric_limits<uint64_t>::max(), false}, {600ULL << 20, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto params = MakeRegTestParams({});
        test::TempDir dir;
        fs::create_directories(dir / "blocks");
        kernel::Notifications notifications;
        util::SignalInterrupt interrupt;
        // Declared after the parameters, directory, notifications and interrupt, and so destroyed
        // before them. The chain-state manager it owns is given those objects and must not outlive
        // them.
        node::NodeContext context;
        context.warnings = std::make_unique<node::Warnings>();
        context.chainman = std::make_unique<ChainstateManager>(
            interrupt, ChainstateManager::Options{.chainparams = *params, .datadir = dir.path(), .notifications = notifications},
            node::BlockManager::Options{.chainparams = *params, .prune_target = c.target, .blocks_dir = dir / "blocks",
                                        .notifications = notifications});
        {
            LOCK(::cs_main);
            Chainstate& chainstate = context.chainman->InitializeChainstate(nullptr);
            // Entering the genesis header and making it the tip is enough for the command: no
            // block is written or connected, so the chain has height 0.
            CBlockIndex* genesis = context.chainman->m_blockman.InsertHeader(params->GenesisBlock(), context.chainman->m_best_header);
            chainstate.m_chain.SetTipIndex(genesis);
        }
        CRPCCommandTable table;
        RegisterBlockchainRpcCommands(table);
        JSONRPCRequest request;
        request.method = "getblockchaininfo";
        request.params = UniValue{UniValue::VARR};
        request.context = &context;
        const UniValue info = table.execute(request);
        EXPECT_TRUE(info["pruned"].AsBool());
        // Only the genesis block: nothing was pruned.
        EXPECT_EQ(info["pruneheight"].getInt<int>(), 0);
        EXPECT_EQ(info["automatic_pruning"].AsBool(), c.automatic);
        EXPECT_EQ(info["prune_target_size"].IsNull(), !c.automatic);
        if (c.automatic) {
            EXPECT_EQ(info["prune_target_size"].getInt<uint64_t>(), c.target);
        }
        const std::vector<std::string>& keys = info.Keys();
        // Gives the position of a key, or the number of keys if it is missing. The order is
        // checked as well as the presence, because clients see the keys in this order.
        const auto at = [&](const char* key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
        EXPECT_EQ(at("pruneheight"), at("pruned") + 1);
        EXPECT_EQ(at("automatic_pruning"), at("pruned") + 2);
        // \"warnings\" must be the last key, so its position plus one equals the number of keys.
        // The cast avoids comparing the signed iterator difference with an unsigned size.
        EXPECT_EQ(at("warnings") + 1, static_cast<long>(keys.size()));
    }
}

// --- Heights, hashes and tips -------------------------------------------------------------------

TEST_F(ChainRpc, HeightAndHashQueries)
{
    RpcNode node;
    EXPECT_EQ(node.Outcome("getblockcount"), std::to_string(MAIN_HEIGHT));
    EXPECT_EQ(node.Outcome("getbestblockhash"), Quoted(MainChain().blocks.back().GetHash()));

    // The third row passes the height by name. A string is refused by the argument type check,
    // with -3 and the argument's position, while 1.5 is a number, passes that check and fails
    // later in the conversion to an integer, with -1.
    const std::pair<std::string, std::string> cases[] = {
        {"[0]", Quoted(MainChain().chain.Params().GenesisBlock().GetHash())},
        {"[1]", Quoted(MainChain().blocks[0].GetHash())},
        {R"({"height":120})", Quoted(MainChain().blocks.back().GetHash())},
        {"[121]", "-8 Block height out of range"},
        {"[-1]", "-8 Block height out of range"},
        {"[1.5]", "-1 JSON integer out of range"},
        {"[\"1\"]", "-3 Wrong type passed:\n{\n    \"Position 1 (height)\": \"JSON value of type string is not of expected type number\"\n}"},
    };
    for (const auto& [params, outcome] : cases) EXPECT_EQ(node.Outcome("getblockhash", params), outcome) << params;

    const double difficulty = node.Call("getdifficulty").AsDouble();
    EXPECT_DOUBLE_EQ(difficulty, GetDifficulty(*node.Tip()));
    EXPECT_GT(difficulty, 0.0);
}

TEST_F(ChainRpc, ChainTipsReportEveryBranchOnceWithItsStatus)
{
    RpcNode node;
    const UniValue only = node.Call("getchaintips");
    ASSERT_EQ(only.size(), 1u);
    // The whole object is compared as text, which fixes the order of the keys as well as their
    // values. The tip of the active chain has branch length 0.
    EXPECT_EQ(only[0].Serialize(), R"({"height":120,"hash":)" + Quoted(node.Tip()->GetBlockHash()) + R"(,"branchlen":0,"status":"active"})");

    CBlockIndex* side_tip = nullptr;
    for (size_t i = 110; i < SideChain().blocks.size(); ++i) side_tip = node.Store(SideChain().blocks[i]);
    CBlockIndex* header_tip = node.AddHeader(OtherSideChain().blocks[111]);
    ASSERT_EQ(side_tip->nHeight, 112);
    ASSERT_EQ(header_tip->nHeight, 112);

    struct Case {
        const char* name;
        uint32_t side_status; // replaces the side tip's validity and failure bits
        const char* side;
    };
    // Failure bits win over the validity level: the third row has reached BLOCK_VALID_SCRIPTS and
    // is still \"invalid\". An entry that is stored and has no failure bit is named by how far its
    // validation got.
    const Case cases[] = {
        {"stored, not validated", BLOCK_VALID_TREE, "valid-headers"},
        {"fully validated", BLOCK_VALID_SCRIPTS, "valid-fork"},
        {"failed itself", BLOCK_VALID_SCRIPTS | BLOCK_FAILED_VALID, "invalid"},
        {"failed ancestor", BLOCK_VALID_TREE | BLOCK_FAILED_CHILD, "invalid"},
        {"below the tree level", BLOCK_VALID_HEADER, "unknown"},
    };
    // What remains is mainly the data flag. Without it the side tip would count as
    // \"headers-only\", like the other branch, and the cases could not tell the validity levels
    // apart.
    const uint32_t kept = WITH_LOCK(::cs_main, return side_tip->nStatus) & ~(BLOCK_VALID_MASK | BLOCK_FAILED_MASK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            LOCK(::cs_main);
            side_tip->nStatus = kept | c.side_status;
        }
        const UniValue tips = node.Call("getchaintips");
        // The active tip and the two branch ends. The side branch's block at height 111 is not
        // listed, because another entry builds on it.
        ASSERT_EQ(tips.size(), 3u);
        EXPECT_EQ(tips[0]["height"].getInt<int>(), 120);
        EXPECT_EQ(tips[0]["status"].AsString(), "active");
        // The two height-112 tips follow, in a fixed order: the entry at the lower address first.
        const CBlockIndex* first = std::min(side_tip, header_tip, std::less<const CBlockIndex*>{});
        EXPECT_EQ(tips[1]["hash"].AsString(), first->GetBlockHash().GetHex());
        // The order of the two branch tips depends on where their entries were allocated and may
        // change from run to run, so they are looked up by hash from here on.
        std::map<std::string, const UniValue*> by_hash;
        for (size_t i = 1; i < 3; ++i) by_hash[tips[i]["hash"].AsString()] = &tips[i];
        const UniValue& side = *by_hash.at(side_tip->GetBlockHash().GetHex());
        const UniValue& header = *by_hash.at(header_tip->GetBlockHash().GetHex());
        // The branch length is the tip's height less the height of the fork: 112 - 110 = 2 here,
        // and 112 - 111 = 1 for the header-only tip.
        EXPECT_EQ(side["branchlen"].getInt<int>(), 2);
        EXPECT_EQ(side["status"].AsString(), c.side);
        EXPECT_EQ(header["branchlen"].getInt<int>(), 1);
        EXPECT_EQ(header["status"].AsString(), "headers-only");
    }
}

TEST_F(ChainRpc, ChainTxStatsOverWindows)
{
    RpcNode node;
    const CBlockIndex* tip = node.Tip();
    // Works out the median time past independently of the node: the times of the entry and up to
    // ten ancestors, sorted, with the middle one taken. Near the start of the chain there are
    // fewer; for height 1 there are two times, and index 2 / 2 = 1 picks the later.
    const auto mtp = [](const CBlockIndex* entry) {
        std::vector<int64_t> times;
        for (; entry && times.size() < 11; entry = entry->pprev) times.push_back(entry->nTime);
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };

    // Without arguments the window is a month of blocks, cut to the tip's height - 1.
    const UniValue all = node.Call("getchaintxstats");
    const uint64_t tip_count = WITH_LOCK(::cs_main, return tip->m_chain_tx_count);
    const uint64_t first_count = WITH_LOCK(::cs_main, return node.At(1)->m_chain_tx_count);
    // A month of blocks is more than this chain has, so the window is cut to 120 - 1 = 119 blocks.
    // It then starts at height 1, which is why the expected differences are taken against that
    // entry.
    EXPECT_EQ(all["window_block_count"].getInt<int>(), MAIN_HEIGHT - 1);
    EXPECT_EQ(all["txcount"].getInt<uint64_t>(), tip_count);
    EXPECT_EQ(all["window_final_block_height"].getInt<int>(), MAIN_HEIGHT);
    EXPECT_EQ(all["window_final_block_hash"].AsString(), tip->GetBlockHash().GetHex());
    EXPECT_EQ(all["time"].getInt<int64_t>(), tip->nTime);
    const int64_t interval = mtp(tip) - mtp(node.At(1));
    EXPECT_EQ(all["window_interval"].getInt<int64_t>(), interval);
    EXPECT_EQ(all["window_tx_count"].getInt<uint64_t>(), tip_count - first_count);
    // Transactions per second: the window's transactions divided by the difference of the median
    // times, not of the two block times.
    EXPECT_DOUBLE_EQ(all["txrate"].AsDouble(), double(tip_count - first_count) / double(interval));
    EXPECT_EQ(all.Keys(), (std::vector<std::string>{"time", "txcount", "window_final_block_hash", "window_final_block_height",
                                                     "window_block_count", "window_interval", "window_tx_count", "txrate"}));

    struct Case {
        std::string params;
        std::string outcome; // "" for success
        int window;
    };
    // The window may be 0 or up to the final block's height less one, so 119 is accepted at the
    // tip and 120 is not. At height 1 only 0 fits, and a null count falls back to 0 there. The
    // genesis block accepts 0 too, although its height less one is negative.
    const Case cases[] = {
        {"[0]", "", 0},
        {"[119]", "", 119},
        {"[10, " + Quoted(node.At(50)->GetBlockHash()) + "]", "", 10},
        {"[null, " + Quoted(node.At(1)->GetBlockHash()) + "]", "", 0},
        {"[0, " + Quoted(node.At(0)->GetBlockHash()) + "]", "", 0},
        {"[120]", "-8 Invalid block count: should be between 0 and the block's height - 1", 0},
        {"[-1]", "-8 Invalid block count: should be between 0 and the block's height - 1", 0},
        {"[1, " + Quoted(node.At(1)->GetBlockHash()) + "]", "-8 Invalid block count: should be between 0 and the block's height - 1", 0},
        {"[1.5]", "-1 JSON integer out of range", 0},
        {"[1, " + Quoted(One()) + "]", "-5 Block not found", 0},
        {"[1, \"00\"]", "-8 blockhash must be of length 64 (not 2, for '00')", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        if (!c.outcome.empty()) {
            EXPECT_EQ(node.Outcome("getchaintxstats", c.params), c.outcome);
            continue;
        }
        const UniValue stats = node.Call("getchaintxstats", c.params);
        // The window actually used is reported, which for the row with a null count is the default
        // that the command worked out.
        EXPECT_EQ(stats["window_block_count"].getInt<int>(), c.window);
        // No window, no window statistics.
        EXPECT_EQ(stats["window_interval"].IsNull(), c.window == 0);
        EXPECT_EQ(stats["window_tx_count"].IsNull(), c.window == 0);
        EXPECT_EQ(stats["txrate"].IsNull(), c.window == 0);
    }

    const CBlockIndex* side_tip = nullptr;
    for (size_t i = 110; i < SideChain().blocks.size(); ++i) side_tip = node.Store(SideChain().blocks[i]);
    // The block is known and stored, so this is a different error from \"Block not found\":
    // statistics are given for the active chain alone.
    EXPECT_EQ(node.Outcome("getchaintxstats", "[1, " + Quoted(side_tip->GetBlockHash()) + "]"), "-8 Block is not in main chain");

    // An unknown count (below a snapshot base) leaves out the counts that need it.
    const uint64_t saved = WITH_LOCK(::cs_main, return node.At(100)->m_chain_tx_count);
    {
        LOCK(::cs_main);
        // A count of 0 stands for \"not known\", since a block with a known history has at least
        // its own coinbase.
        node.At(100)->m_chain_tx_count = 0;
    }
    // A window of 20 blocks ending at 120 starts at height 100, whose count is now unknown. The
    // tip's own total can still be given, and so can the time interval, but not the difference or
    // the rate.
    const UniValue unknown_start = node.Call("getchaintxstats", "[20]");
    EXPECT_FALSE(unknown_start["txcount"].IsNull());
    EXPECT_FALSE(unknown_start["window_interval"].IsNull());
    EXPECT_TRUE(unknown_start["window_tx_count"].IsNull());
    EXPECT_TRUE(unknown_start["txrate"].IsNull());
    // Now the final block is the one with the unknown count, so its total is missing as well as
    // the difference. The starting block at height 80 still has its count.
    const UniValue unknown_end = node.Call("getchaintxstats", "[20, " + Quoted(node.At(100)->GetBlockHash()) + "]");
    EXPECT_TRUE(unknown_end["txcount"].IsNull());
    EXPECT_TRUE(unknown_end["window_tx_count"].IsNull());
    {
        LOCK(::cs_main);
        node.At(100)->m_chain_tx_count = saved;
    }
}

// --- Chain state summaries ----------------------------------------------------------------------

TEST_F(ChainRpc, BlockchainInfoDescribesTheTip)
{
    RpcNode node;
    const CBlockIndex* tip = node.Tip();
    // One minute after the tip is well below the limit of the stall warning, so the warnings are
    // empty whenever the test happens to run. Setting the mock time to 0 at the end returns to the
    // real clock.
    SetMockTime(std::chrono::seconds{tip->nTime + 60});
    const UniValue info = node.Call("getblockchaininfo");
    // The full key list fixes the order. The prune height and the other prune details are absent
    // because this node does not prune.
    EXPECT_EQ(info.Keys(), (std::vector<std::string>{"chain", "blocks", "flexcap", "headers", "bestblockhash", "bits", "target", "difficulty",
                                                      "time", "mediantime", "verificationprogress", "initialblockdownload", "chainwork",
                                                      "size_on_disk", "pruned", "warnings"}));
    EXPECT_EQ(info["chain"].AsString(), "regtest");
    EXPECT_EQ(info["blocks"].getInt<int>(), MAIN_HEIGHT);
    EXPECT_EQ(info["flexcap"].getInt<uint64_t>(), WITH_LOCK(::cs_main, return tip->m_weight_limit));
    EXPECT_EQ(info["headers"].getInt<int>(), MAIN_HEIGHT);
    EXPECT_EQ(info["bestblockhash"].AsString(), tip->GetBlockHash().GetHex());
    // \"bits\" is written with the most significant byte first, the usual way to read the compact
    // target, unlike the nonce fields of the header, which follow the wire order.
    EXPECT_EQ(info["bits"].AsString(), HexStr(std::vector<unsigned char>{uint8_t(tip->nBits >> 24), uint8_t(tip->nBits >> 16),
                                                                          uint8_t(tip->nBits >> 8), uint8_t(tip->nBits)}));
    EXPECT_EQ(info["time"].getInt<int64_t>(), tip->nTime);
    // 256 bits as hex, padded with leading zeros to 64 digits.
    EXPECT_EQ(info["chainwork"].AsString().size(), 64u);
    EXPECT_GT(info["size_on_disk"].getInt<uint64_t>(), 0u);
    EXPECT_FALSE(info["pruned"].AsBool());
    EXPECT_EQ(info["warnings"].Serialize(), "[]");
    SetMockTime(std::chrono::seconds{0});
}

TEST_F(ChainRpc, BlockchainInfoWritesAnOversizedCapAsText)
{
    RpcNode node;
    CBlockIndex* tip = node.Tip();
    const uint64_t saved = WITH_LOCK(::cs_main, return tip->m_weight_limit);
    // 9223372036854775807 is the largest signed 64-bit value and the last one written as a JSON
    // number. From one more upwards the cap becomes a string with the same digits, so no value is
    // cut off or turned negative.
    const std::pair<uint64_t, std::string> cases[] = {
        {9223372036854775807ULL, "9223372036854775807"},
        {9223372036854775808ULL, "\"9223372036854775808\""},
        {18446744073709551615ULL, "\"18446744073709551615\""},
    };
    for (const auto& [cap, text] : cases) {
        {
            LOCK(::cs_main);
            tip->m_weight_limit = cap;
        }
        EXPECT_EQ(node.Call("getblockchaininfo")["flexcap"].Serialize(), text);
    }
    LOCK(::cs_main);
    tip->m_weight_limit = saved;
}

TEST_F(ChainRpc, BlockchainInfoRefreshesTheStallWarning)
{
    RpcNode node;
    const int64_t tip_time = node.Tip()->nTime;
    struct Case {
        int64_t age;
        const char* warnings;
    };
    // The warning appears when the tip is more than 2160 seconds old, and the age is shown in
    // whole minutes, rounded down: 2219 / 60 gives 36 and 2220 / 60 gives 37. The row with 2160
    // follows rows that did warn, so it also shows that a later call removes the warning.
    const Case cases[] = {
        {2161, R"(["Halmiret node: tip has stood still for 36 minutes"])"},
        {2219, R"(["Halmiret node: tip has stood still for 36 minutes"])"},
        {2220, R"(["Halmiret node: tip has stood still for 37 minutes"])"},
        {2160, "[]"},
        {100000, R"(["Halmiret node: tip has stood still for 1666 minutes"])"},
        // A tip from the future has not stalled.
        {-5, "[]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        SetMockTime(std::chrono::seconds{tip_time + c.age});
        EXPECT_EQ(node.Call("getblockchaininfo")["warnings"].Serialize(), c.warnings);
    }

    // The deprecated form is one string of every warning, joined by line feeds.
    node.Node().warnings->Add(kernel::Warning::UNRECOGNISED_VERSIONS, bilingual_str{"first", "erste"});
    SetMockTime(std::chrono::seconds{tip_time + 2161});
    // The option is read again on each call, so it can be switched on and off between calls on one
    // node. The joined text uses \"first\", the untranslated half of the bilingual string.
    g_args.ForceSetValue("-deprecatedrpc", "warnings");
    EXPECT_EQ(node.Call("getblockchaininfo")["warnings"].Serialize(), R"("first\nHalmiret node: tip has stood still for 36 minutes")");
    // At the tip's own time the stall warning goes away, and with the added warning removed too
    // nothing is left. The deprecated form then gives an empty string, the normal form an empty
    // array.
    SetMockTime(std::chrono::seconds{tip_time});
    node.Node().warnings->Remove(kernel::Warning::UNRECOGNISED_VERSIONS);
    EXPECT_EQ(node.Call("getblockchaininfo")["warnings"].Serialize(), R"("")");
    g_args.ForceSetValue("-deprecatedrpc", "");
    EXPECT_EQ(node.Call("getblockchaininfo")["warnings"].Serialize(), "[]");
    SetMockTime(std::chrono::seconds{0});

    // A missing warnings object must end in an error that names the member, not in a null
    // dereference. This comes last because the node cannot answer getblockchaininfo afterwards.
    node.Node().warnings.reset();
    EXPECT_NE(node.Outcome("getblockchaininfo").find("node.warnings"), std::string::npos);
}

TEST_F(ChainRpc, ChainStatesListTheOnlyChainStateAsValidated)
{
    RpcNode node;
    const CBlockIndex* tip = node.Tip();
    const UniValue states = node.Call("getchainstates");
    EXPECT_EQ(states["headers"].getInt<int>(), MAIN_HEIGHT);
    ASSERT_EQ(states["chainstates"].size(), 1u);
    const UniValue& state = states["chainstates"][0];
    EXPECT_EQ(state.Keys(), (std::vector<std::string>{"blocks", "bestblockhash", "bits", "target", "difficulty", "verificationprogress",
                                                       "coins_db_cache_bytes", "coins_tip_cache_bytes", "validated"}));
    EXPECT_EQ(state["blocks"].getInt<int>(), MAIN_HEIGHT);
    EXPECT_EQ(state["bestblockhash"].AsString(), tip->GetBlockHash().GetHex());
    EXPECT_TRUE(state["validated"].AsBool());

    // The commands below take cs_main themselves; this thread may hold it already because the
    // mutex is recursive. It guards the change to m_best_header until the old value is back.
    LOCK(::cs_main);
    CBlockIndex* const best = node.Chainman().m_best_header;
    node.Chainman().m_best_header = nullptr;
    // With no best header known both commands report -1, which cannot be mistaken for a height,
    // since the genesis block has height 0.
    EXPECT_EQ(node.Call("getchainstates")["headers"].getInt<int>(), -1);
    EXPECT_EQ(node.Call("getblockchaininfo")["headers"].getInt<int>(), -1);
    node.Chainman().m_best_header = best;
}

// --- Headers ------------------------------------------------------------------------------------

TEST_F(ChainRpc, HeaderJsonPlacesTheEntryInTheChain)
{
    RpcNode node;
    const CBlockIndex* side_tip = nullptr;
    for (size_t i = 110; i < SideChain().blocks.size(); ++i) side_tip = node.Store(SideChain().blocks[i]);

    struct Case {
        const char* name;
        const CBlockIndex* entry;
        int confirmations;
        const CBlockIndex* next;
    };
    // On the active chain the confirmations are tip height - height + 1: 121 for the genesis
    // block, 2 for height 119 and 1 for the tip. An entry off the chain has -1 and no next block,
    // even the branch's first block, which does have a successor on its own branch.
    const Case cases[] = {
        {"genesis", node.At(0), MAIN_HEIGHT + 1, node.At(1)},
        {"below the tip", node.At(MAIN_HEIGHT - 1), 2, node.Tip()},
        {"tip", node.Tip(), 1, nullptr},
        {"side branch below the tip's height", side_tip, -1, nullptr},
        {"side branch's first block", side_tip->pprev, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniValue header = node.Call("getblockheader", "[" + Quoted(c.entry->GetBlockHash()) + "]");
        EXPECT_EQ(header["hash"].AsString(), c.entry->GetBlockHash().GetHex());
        EXPECT_EQ(header["confirmations"].getInt<int>(), c.confirmations);
        EXPECT_EQ(header["height"].getInt<int>(), c.entry->nHeight);
        EXPECT_EQ(header["nextblockhash"].IsNull(), c.next == nullptr);
        if (c.next) {
            EXPECT_EQ(header["nextblockhash"].AsString(), c.next->GetBlockHash().GetHex());
        }
        EXPECT_EQ(header["previousblockhash"].IsNull(), c.entry->pprev == nullptr);
        if (c.entry->pprev) {
            EXPECT_EQ(header["previousblockhash"].AsString(), c.entry->pprev->GetBlockHash().GetHex());
        }
    }

    // A tip passed in by the caller is what the answer is relative to.
    const UniValue old_view = BlockHeaderToJson(*node.At(50), *node.At(50), node.Chainman().GetConsensus().commonPowLimit);
    EXPECT_EQ(old_view["confirmations"].getInt<int>(), 1);
    EXPECT_TRUE(old_view["nextblockhash"].IsNull());
    // The first argument is the tip to judge by, the second the entry. Seen from height 50, the
    // block at height 60 is not part of the chain, so it gets -1 although the node's real chain
    // contains it.
    const UniValue above = BlockHeaderToJson(*node.At(50), *node.At(60), node.Chainman().GetConsensus().commonPowLimit);
    EXPECT_EQ(above["confirmations"].getInt<int>(), -1);

    const UniValue genesis = node.Call("getblockheader", "[" + Quoted(node.At(0)->GetBlockHash()) + "]");
    // The median of a single time is that time.
    EXPECT_EQ(genesis["mediantime"].getInt<int64_t>(), genesis["time"].getInt<int64_t>());
    const UniValue one = node.Call("getblockheader", "[" + Quoted(node.At(1)->GetBlockHash()) + "]");
    // The upper of the two middle values of an even count.
    EXPECT_EQ(one["mediantime"].getInt<int64_t>(), node.At(1)->nTime);
}

TEST_F(ChainRpc, HeaderJsonOfAStoredVersion2Block)
{
    RpcNode node;
    // Index 118 is height 119, the block just below the tip, so both previousblockhash and
    // nextblockhash are present and the key list is complete.
    const CBlock& block = MainChain().blocks[MAIN_HEIGHT - 2];
    const UniValue header = node.Call("getblockheader", "[" + Quoted(block.GetHash()) + ", true]");
    EXPECT_EQ(header.Keys(), (std::vector<std::string>{"hash", "confirmations", "height", "version", "versionHex", "merkleroot", "time",
                                                        "mediantime", "nonce", "bits", "target", "difficulty", "chainwork", "nTx", "txcount",
                                                        "header_version", "nonce2", "nonce3", "extranonce", "time_offset", "header_flags",
                                                        "xor_key_mask_clear_bits", "xor_key", "mm_rhs", "previousblockhash", "nextblockhash"}));
    EXPECT_EQ(header["version"].getInt<int>(), block.nVersion);
    EXPECT_EQ(header["merkleroot"].AsString(), block.hashMerkleRoot.GetHex());
    EXPECT_EQ(header["nonce"].getInt<uint32_t>(), block.nNonce);
    // For a stored block the count of transactions from the index and the one carried in the
    // header agree; an entry with just a header shows them apart in the next test.
    EXPECT_EQ(header["nTx"].getInt<size_t>(), block.vtx.size());
    EXPECT_EQ(header["txcount"].getInt<size_t>(), block.vtx.size());
    EXPECT_EQ(header["header_version"].getInt<int>(), 2);
    EXPECT_EQ(header["nonce2"].AsString(), FormatBitsHex(block.nonce2));
    EXPECT_EQ(header["mm_rhs"].AsString(), HexStr(block.mm_rhs));

    // The hex form is the block's own 166-byte header.
    const std::string hex = node.Call("getblockheader", "[" + Quoted(block.GetHash()) + ", false]").AsString();
    // Two hex digits per byte, so 332 characters for 166 bytes.
    EXPECT_EQ(hex.size(), 2 * BLOCK_HEADER_V2_SERIALIZED_SIZE);
    EXPECT_EQ(hex, HexStr(SerializeHeaderV2(block)));
    const std::string genesis_hex = node.Call("getblockheader", "[" + Quoted(node.At(0)->GetBlockHash()) + ", false]").AsString();
    // Characters 8 to 71 are bytes 4 to 35, the previous block's hash, which follows the 4-byte
    // version. The genesis block has no predecessor, so they are zeros.
    EXPECT_EQ(genesis_hex.substr(8, 64), std::string(64, '0'));
    EXPECT_EQ(genesis_hex, HexStr(SerializeHeaderV2(MainChain().chain.Params().GenesisBlock())));
}

TEST_F(ChainRpc, HeaderJsonOfHeaderOnlyEntries)
{
    RpcNode node;
    // Copying a block into a CBlockHeader keeps the header part alone, so the headers below start
    // from plausible values such as the tip's time and target.
    const CBlockHeader base = MainChain().blocks.back();

    CBlockHeader v2 = base;
    v2.hashPrevBlock = node.Tip()->GetBlockHash();
    v2.height = MAIN_HEIGHT + 1;
    v2.nVersion = 0x100; // the sha256d kind
    v2.nonce2 = 1;
    v2.nonce3 = 256;
    v2.extranonce[0] = 0xab;
    v2.xor_key[15] = 0xcd;
    v2.mm_rhs = One();
    v2.header_flags = HEADER_FLAG_TIME_OFFSET | 0x01;
    v2.time_offset = 1000;
    v2.xor_key_mask_clear_bits = 7;
    v2.txcount = 42;

    // The copy keeps most of the extra fields set above, and the classic form must still leave
    // them out of its JSON and its bytes. That makes the shorter key list below a real check and
    // not the result of empty fields.
    CBlockHeader classic = v2;
    classic.header_v2 = false;
    classic.nVersion = 0x20000000;
    classic.nonce3 = 0;

    const CBlockIndex* v2_entry = node.AddHeader(v2);
    const CBlockIndex* classic_entry = node.AddHeader(classic);
    // The two headers must hash differently. Otherwise the index would hold one entry for both and
    // the second half of the test would read the wrong form.
    ASSERT_NE(v2_entry, classic_entry);

    const UniValue v2_json = node.Call("getblockheader", "[" + Quoted(v2_entry->GetBlockHash()) + "]");
    // nTx counts the transactions of a stored block, so it is 0 here, while txcount repeats the 42
    // that the header itself states.
    EXPECT_EQ(v2_json["nTx"].getInt<int>(), 0);
    EXPECT_EQ(v2_json["txcount"].getInt<int>(), 42);
    EXPECT_EQ(v2_json["version"].getInt<int>(), 256);
    EXPECT_EQ(v2_json["versionHex"].AsString(), "00000100");
    // The integer nonces are printed in wire order: 1 becomes 01000000 and 256 becomes 00010000.
    // The version above is printed the ordinary way, 00000100.
    EXPECT_EQ(v2_json["nonce2"].AsString(), "01000000");
    EXPECT_EQ(v2_json["nonce3"].AsString(), "00010000");
    // Byte arrays are printed from index 0 on: 16 bytes give 32 digits, so extranonce[0] comes
    // first and xor_key[15] comes last. mm_rhs is printed in storage order too, and so starts with
    // 01.
    EXPECT_EQ(v2_json["extranonce"].AsString(), "ab" + std::string(30, '0'));
    EXPECT_EQ(v2_json["xor_key"].AsString(), std::string(30, '0') + "cd");
    EXPECT_EQ(v2_json["mm_rhs"].AsString(), "01" + std::string(62, '0'));
    EXPECT_EQ(v2_json["header_flags"].getInt<int>(), 5);
    EXPECT_EQ(v2_json["time_offset"].getInt<int>(), 1000);
    EXPECT_EQ(v2_json["xor_key_mask_clear_bits"].getInt<int>(), 7);
    // The header sits at height 121, above the tip, and so is not on the active chain.
    EXPECT_EQ(v2_json["confirmations"].getInt<int>(), -1);
    // The JSON holds the full time, the wire form the time less the offset.
    EXPECT_EQ(v2_json["time"].getInt<int64_t>(), v2.nTime);
    const std::string v2_hex = node.Call("getblockheader", "[" + Quoted(v2_entry->GetBlockHash()) + ", false]").AsString();
    EXPECT_EQ(v2_hex, HexStr(SerializeHeaderV2(v2)));
    // The version 0x100 is written least significant byte first, with the top bit of the 32-bit
    // word set as well: 0x80000100 becomes 00 01 00 80. The JSON version above, 256, does not
    // contain that bit.
    EXPECT_EQ(v2_hex.substr(0, 8), "00010080");
    std::vector<unsigned char> wire_time(4);
    WriteLE32(wire_time.data(), v2.nTime - 1000);
    // The time follows the version, the previous hash and the merkle root: 4 + 32 + 32 = 68 bytes,
    // so it starts at character 136 and takes 8.
    EXPECT_EQ(v2_hex.substr(136, 8), HexStr(wire_time));

    const UniValue classic_json = node.Call("getblockheader", "[" + Quoted(classic_entry->GetBlockHash()) + "]");
    // Without nextblockhash, since nothing follows the entry, and without the fields that only the
    // newer header form has.
    EXPECT_EQ(classic_json.Keys(), (std::vector<std::string>{"hash", "confirmations", "height", "version", "versionHex", "merkleroot",
                                                              "time", "mediantime", "nonce", "bits", "target", "difficulty", "chainwork",
                                                              "nTx", "header_version", "previousblockhash"}));
    EXPECT_EQ(classic_json["header_version"].getInt<int>(), 0);
    const std::string classic_hex = node.Call("getblockheader", "[" + Quoted(classic_entry->GetBlockHash()) + ", false]").AsString();
    EXPECT_EQ(classic_hex.size(), 2 * BLOCK_HEADER_CLASSIC_SERIALIZED_SIZE);
    EXPECT_EQ(classic_hex, HexStr(SerializeHeaderV2(classic)));
}

TEST_F(ChainRpc, HeaderArgumentsAreChecked)
{
    RpcNode node;
    const std::string short_hash(63, 'a');
    // The first string is 63 long and fails on its length; with an \"x\" added it has the right
    // length and fails on its digits. A well-formed hash that no entry has gives -5. In the last
    // row the type check answers first, so the unknown hash is never looked up.
    const std::pair<std::string, std::string> cases[] = {
        {"[\"" + short_hash + "\"]", "-8 hash must be of length 64 (not 63, for '" + short_hash + "')"},
        {"[\"" + short_hash + "x\"]", "-8 hash must be hexadecimal string (not '" + short_hash + "x')"},
        {"[" + Quoted(One()) + "]", "-5 Block not found"},
        {"[" + Quoted(One()) + ", 1]",
         "-3 Wrong type passed:\n{\n    \"Position 2 (verbose)\": \"JSON value of type number is not of expected type bool\"\n}"},
    };
    for (const auto& [params, outcome] : cases) EXPECT_EQ(node.Outcome("getblockheader", params), outcome) << params;
    // Without the required argument the command answers with its usage text under the code -1, so
    // just the beginning is compared.
    EXPECT_EQ(node.Outcome("getblockheader", "[]").rfind("-1 getblockheader \"blockhash\"", 0), 0u);
}

// --- Blocks -------------------------------------------------------------------------------------

/** The block's serialized bytes in the given form. */
std::vector<unsigned char> BlockBytes(const CBlock& block, bool witness)
{
    DataStream stream;
    // The serialization parameters decide whether witness data is written, and they apply to all
    // transactions of the block written through this wrapper.
    ParamsStream ps{stream, witness ? TX_WITH_WITNESS : TX_NO_WITNESS};
    ps << block;
    return {reinterpret_cast<const unsigned char*>(stream.data()), reinterpret_cast<const unsigned char*>(stream.data()) + stream.size()};
}

TEST_F(ChainRpc, BlockAtEveryVerbosity)
{
    RpcNode node;
    const CBlock& block = MainChain().blocks[MAIN_HEIGHT - 1];
    // The checks on fees and spent outputs below index transaction 1, so the tip has to hold at
    // least one transaction besides its coinbase.
    ASSERT_GE(block.vtx.size(), 2u);
    const std::string hash = Quoted(block.GetHash());
    const std::vector<unsigned char> full = BlockBytes(block, true);
    const std::vector<unsigned char> stripped = BlockBytes(block, false);

    const std::string hex = node.Call("getblock", "[" + hash + ", 0]").AsString();
    EXPECT_EQ(hex, HexStr(full));

    const UniValue one = node.Call("getblock", "[" + hash + "]");
    const std::vector<std::string>& keys = one.Keys();
    ASSERT_GE(keys.size(), 4u);
    // The block's own fields come after the header fields, whose number may vary with the block,
    // so they are compared from the end of the list.
    EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()), (std::vector<std::string>{"strippedsize", "size", "weight", "tx"}));
    EXPECT_EQ(one["size"].getInt<size_t>(), full.size());
    EXPECT_EQ(one["strippedsize"].getInt<size_t>(), stripped.size());
    // The stripped size counts the 166-byte header.
    size_t tx_bytes = 0;
    for (const CTransactionRef& tx : block.vtx) tx_bytes += CheckedSerializeSize(*tx, TX_NO_WITNESS);
    // The 1 is the length prefix with the number of transactions, which takes a single byte as
    // long as there are fewer than 253.
    EXPECT_EQ(stripped.size(), BLOCK_HEADER_V2_SERIALIZED_SIZE + 1 + tx_bytes);
    // Weight counts the bytes without witness data four times and witness bytes once, which equals
    // the full size plus three times the stripped size. With 1000 full and 900 stripped bytes that
    // would be 3700.
    EXPECT_EQ(one["weight"].getInt<size_t>(), full.size() + 3 * stripped.size());
    ASSERT_EQ(one["tx"].size(), block.vtx.size());
    for (size_t i = 0; i < block.vtx.size(); ++i) EXPECT_EQ(one["tx"][i].AsString(), block.vtx[i]->GetHash().GetHex());
    EXPECT_EQ(one["header_version"].getInt<int>(), 2);
    EXPECT_EQ(one["confirmations"].getInt<int>(), 1);

    const UniValue two = node.Call("getblock", "[" + hash + ", 2]");
    const UniValue three = node.Call("getblock", "[" + hash + ", 3]");
    for (const UniValue* level : {&two, &three}) {
        ASSERT_EQ((*level)["tx"].size(), block.vtx.size());
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            SCOPED_TRACE(i);
            const UniValue& tx = (*level)["tx"][i];
            EXPECT_EQ(tx["txid"].AsString(), block.vtx[i]->GetHash().GetHex());
            EXPECT_FALSE(tx["hex"].IsNull());
            // The transaction object does not repeat the block's hash, since the enclosing object
            // already has it.
            EXPECT_TRUE(tx["blockhash"].IsNull());
            // The coinbase creates coins and spends no earlier output, so there is no fee to state
            // for it.
            EXPECT_EQ(tx["fee"].IsNull(), i == 0);
            for (const UniValue& in : tx["vin"].Values()) {
                // Spent outputs appear at level 3 and not at level 2, and not for the coinbase
                // even at level 3, because its input refers to no output.
                EXPECT_EQ(!in["prevout"].IsNull(), level == &three && i > 0);
            }
        }
    }
    // The split transaction keeps its 5000-token fee.
    EXPECT_EQ(two["tx"][1]["fee"].Serialize(), "0.00005000");
    // The spent output comes from the block's undo data, which is what makes its height and value
    // available once the coin itself is gone.
    const UniValue& prevout = three["tx"][1]["vin"][0]["prevout"];
    EXPECT_EQ(prevout.Keys(), (std::vector<std::string>{"generated", "height", "value", "scriptPubKey"}));

    // The genesis block has only its coinbase and no fee.
    const UniValue genesis = node.Call("getblock", "[" + Quoted(node.At(0)->GetBlockHash()) + ", 2]");
    ASSERT_EQ(genesis["tx"].size(), 1u);
    EXPECT_TRUE(genesis["tx"][0]["fee"].IsNull());
}

TEST_F(ChainRpc, BlockVerbosityArgument)
{
    RpcNode node;
    const std::string hash = Quoted(MainChain().blocks[110].GetHash());
    // Tells the level from the shape of the answer: a string is the raw hex, ids as strings mean
    // level 1, and a spent output separates 3 from 2. Transaction 1 is used for that because the
    // coinbase has no spent output at either level.
    const auto level = [&](const std::string& verbosity) {
        const UniValue result = node.Call("getblock", "[" + hash + ", " + verbosity + "]");
        if (result.IsStr()) return 0;
        if (result["tx"][0].IsStr()) return 1;
        return result["tx"][1]["vin"][0]["prevout"].IsNull() ? 2 : 3;
    };
    // Numbers outside 0 to 3 act like the nearest end of the range, so 100 is 3 and -1 is 0. The
    // older boolean form maps true to 1 and false to 0, and null means the default, 1.
    const std::pair<std::string, int> cases[] = {{"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"4", 3}, {"100", 3},
                                                 {"-1", 0}, {"true", 1}, {"false", 0}, {"null", 1}};
    for (const auto& [verbosity, expected] : cases) EXPECT_EQ(level(verbosity), expected) << verbosity;

    // The code is -1 from the conversion and not the -3 of the argument type check, since this
    // argument accepts booleans as well as numbers.
    EXPECT_EQ(node.Outcome("getblock", "[" + hash + ", \"1\"]"), "-1 JSON value of type string is not of expected type number");
    EXPECT_EQ(node.Outcome("getblock", "[" + hash + ", 1.5]"), "-1 JSON integer out of range");
    EXPECT_EQ(node.Outcome("getblock", "[" + hash + ", 2147483648]"), "-1 JSON integer out of range");
    // Both names reach the same argument, so callers using the older name keep working.
    EXPECT_TRUE(node.Call("getblock", R"({"blockhash":)" + hash + R"(,"verbose":0})").IsStr());
    EXPECT_TRUE(node.Call("getblock", R"({"blockhash":)" + hash + R"(,"verbosity":0})").IsStr());
    EXPECT_EQ(node.Outcome("getblock", "[\"00\"]"), "-8 blockhash must be of length 64 (not 2, for '00')");
    EXPECT_EQ(node.Outcome("getblock", "[" + Quoted(One()) + "]"), "-5 Block not found");
}

TEST_F(ChainRpc, BlockWithoutUndoDataOrWithoutData)
{
    RpcNode node;
    // A stored block that was never connected has no undo data: no fees, no spent outputs, no error.
    const CBlockIndex* side = nullptr;
    for (size_t i = 110; i < SideChain().blocks.size(); ++i) side = node.Store(SideChain().blocks[i]);
    // Level 3 asks for the most from the undo data, so it is the strictest test that its absence
    // is tolerated.
    const UniValue three = node.Call("getblock", "[" + Quoted(side->GetBlockHash()) + ", 3]");
    EXPECT_EQ(three["confirmations"].getInt<int>(), -1);
    ASSERT_GE(three["tx"].size(), 2u);
    for (const UniValue& tx : three["tx"].Values()) {
        EXPECT_TRUE(tx["fee"].IsNull());
        for (const UniValue& in : tx["vin"].Values()) EXPECT_TRUE(in["prevout"].IsNull());
    }

    const CBlockIndex* header_only = node.AddHeader(OtherSideChain().blocks[111]);
    EXPECT_EQ(node.Outcome("getblock", "[" + Quoted(header_only->GetBlockHash()) + "]"), "-1 Block not available (not fully downloaded)");
    // The raw form takes another path through the command, but it needs the block bytes just the
    // same and must give the same reason.
    EXPECT_EQ(node.Outcome("getblock", "[" + Quoted(header_only->GetBlockHash()) + ", 0]"), "-1 Block not available (not fully downloaded)");

    CBlockIndex* pruned = node.At(30);
    {
        LOCK(::cs_main);
        // The entry keeps its transaction count, which is above 0. Together with m_have_pruned
        // that marks the block as one the node once had, unlike the header-only entry above.
        pruned->nStatus &= ~BLOCK_HAVE_MASK;
        node.Blockman().m_have_pruned = true;
    }
    EXPECT_EQ(node.Outcome("getblock", "[" + Quoted(pruned->GetBlockHash()) + "]"), "-1 Block not available (pruned data)");
}

TEST_F(ChainRpc, BlockBytesMustBeTheEntrysBlock)
{
    RpcNode node;
    CBlockIndex* entry = node.At(40);
    const CBlockIndex* other = node.At(41);
    {
        LOCK(::cs_main);
        // The index points at another block's record, as a damaged index would.
        entry->nFile = other->nFile;
        // File and position now describe a block that reads without trouble but has another hash,
        // so only a comparison with the entry can notice the mix-up.
        entry->nDataPos = other->nDataPos;
    }
    // The raw form is included because it could hand out the stored bytes without looking at them;
    // it too must check that they belong to the requested hash.
    for (const char* verbosity : {"0", "1", "2"}) {
        EXPECT_EQ(node.Outcome("getblock", "[" + Quoted(entry->GetBlockHash()) + ", " + verbosity + "]"), "-1 Block not found on disk")
            << verbosity;
    }
    {
        LOCK(::cs_main);
        // Past the end of the file.
        entry->nDataPos = 1u << 30;
    }
    EXPECT_EQ(node.Outcome("getblock", "[" + Quoted(entry->GetBlockHash()) + ", 1]"), "-1 Block not found on disk");
}

TEST_F(ChainRpc, UndoDataThatDoesNotFitTheBlockIsCorruption)
{
    RpcNode node;
    const std::string corrupt =
        "-32603 Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.";
    // Height 111, whose parent is on the main chain, so a single Store is enough. A stored block
    // has no undo data yet, which leaves room to write a made-up record for it.
    const CBlock& side_block = SideChain().blocks[110];
    ASSERT_GE(side_block.vtx.size(), 2u);

    struct Case {
        const char* name;
        std::function<CBlockUndo()> undo;
    };
    // The undo data must have one record per transaction except the coinbase, and in each record
    // one coin per input. The three cases break the first rule from below and from above, then the
    // second.
    const Case cases[] = {
        {"no entry for a spending transaction", [] { return CBlockUndo{}; }},
        {"an entry too many", [&] {
             CBlockUndo undo;
             undo.vtxundo.resize(side_block.vtx.size());
             // The coins of each real transaction are given in the right number, so the surplus
             // record at the end is the one thing wrong with this case.
             for (size_t i = 1; i < side_block.vtx.size(); ++i) undo.vtxundo[i - 1].vprevout.resize(side_block.vtx[i]->vin.size());
             return undo;
         }},
        {"a coin short", [&] {
             CBlockUndo undo;
             // The number of records is right, but each is empty although its transaction has
             // inputs.
             undo.vtxundo.resize(side_block.vtx.size() - 1);
             return undo;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new node for each case, because writing undo data changes the entry's status and
        // position for good.
        RpcNode fresh;
        CBlockIndex* entry = fresh.Store(side_block);
        {
            LOCK(::cs_main);
            BlockValidationState state;
            ASSERT_TRUE(fresh.Blockman().WriteBlockUndo(c.undo(), state, *entry)) << state.ToString();
            // Without this flag the command would treat the undo data as absent, leave out the
            // fees and succeed, and the cases would test nothing.
            ASSERT_TRUE(entry->nStatus & BLOCK_HAVE_UNDO);
        }
        for (const char* verbosity : {"2", "3"}) EXPECT_EQ(fresh.Outcome("getblock", "[" + Quoted(entry->GetBlockHash()) + ", " + verbosity + "]"), corrupt);
        // Ids alone need no undo data.
        EXPECT_TRUE(fresh.Call("getblock", "[" + Quoted(entry->GetBlockHash()) + ", 1]").IsObject());
    }

    // Undo data that is missing although the entry says it is stored.
    CBlockIndex* entry = node.At(70);
    {
        LOCK(::cs_main);
        entry->nUndoPos = 1u << 30;
    }
    // The flag promises undo data, so a failed read is an error here, in contrast to a block that
    // never had any. The position lies far beyond the end of the file.
    EXPECT_EQ(node.Outcome("getblock", "[" + Quoted(entry->GetBlockHash()) + ", 2]"), corrupt);
}

} // namespace

// The chain-steering commands over RPC: waits for the tip, invalidating, reconsidering and
// preferring blocks, database verification, the script-check threads, prune locks, block files
// and deployment states.

#include <rpc/blockchain.h>

#include <consensus/params.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <node/blockstorage.h>
#include <node/blocktreedb.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/util/activation_node.h>
#include <test/util/chain_builder.h>
#include <test/util/chain_driver.h>
#include <test/util/index_node.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

using test_chain::ActivationNode;
using test_chain::ActivationNodeOptions;
using test_chain::BlockOptions;
using test_chain::ChainBuilder;
using test_chain::IndexTestNode;
using test_chain::RecordedChain;

namespace {

using test::Json;

/** The chain commands over one node context. */
struct Rpc : test::CommandTable {
    // Registers the blockchain command group and nothing else, so the tests can call only commands
    // from that group through this table.
    explicit Rpc(node::NodeContext& node) : CommandTable{node, {RegisterBlockchainRpcCommands}} {}
};

// Builds the JSON string literal by hand. A hash in hex holds only digits and letters, so nothing
// in it needs escaping.
std::string Quoted(const uint256& hash) { return "\"" + hash.GetHex() + "\""; }
// Wraps one hash as a complete parameter array, for commands whose only argument is a block hash.
std::string Arg(const uint256& hash) { return "[" + Quoted(hash) + "]"; }

// Extends the builder's chain by n blocks and returns them in height order. On a fresh builder
// blocks[i] has height i + 1, so blocks[2] is the block at height 3; the tests rely on this
// offset. No node sees the blocks here: a test hands them to Process itself, and may hold some
// back.
std::vector<CBlock> Grow(ChainBuilder& chain, int n, const BlockOptions& options = {})
{
    std::vector<CBlock> blocks;
    for (int i = 0; i < n; ++i) {
        blocks.push_back(chain.MakeBlock(chain.Tip(), {}, options));
        // Must come before the next pass, because MakeBlock builds on whatever chain.Tip() is at
        // that moment.
        chain.Add(blocks.back());
    }
    return blocks;
}

/** An activation node whose chain-state manager (borrowed) and notification queue a node context
 *  exposes to the commands, with kernel notifications for the tip waits. */
class ControlNode
{
public:
    // Fills the node context with pointers to objects that m_activation owns, then adds the parts
    // the context owns itself. The unique_ptr members are only borrowed holders for the first
    // kind, which is why the destructor has to let go of them.
    explicit ControlNode(const CChainParams& params, ActivationNodeOptions options = {}) : m_activation{params, options}
    {
        m_node.chainman.reset(&m_activation.Chainman());
        // Signals() is null unless the options asked for them. The context then has no validation
        // queue, a state that the syncwithvalidationinterfacequeue test depends on.
        if (m_activation.Signals()) m_node.validation_signals.reset(m_activation.Signals());
        m_node.warnings = std::make_unique<node::Warnings>();
        // The warnings object is dereferenced here, so it has to be created first. The callback
        // passed as first argument is an empty function.
        m_node.notifications = std::make_unique<node::KernelNotifications>(std::function<bool()>{}, m_exit_status, *m_node.warnings);
        // Made from the context, so it comes after the members above have been put in place.
        m_node.mining = interfaces::MakeMiningInterface(m_node);
    }
    // The chain-state manager and the signals belong to m_activation. Without these releases the
    // destructor of m_node would delete them, and m_activation would then destroy them a second
    // time.
    ~ControlNode()
    {
        (void)m_node.chainman.release();
        (void)m_node.validation_signals.release();
    }
    ActivationNode& Activation() { return m_activation; }
    node::NodeContext& Context() { return m_node; }
    CBlockIndex* Tip() { return m_activation.Tip(); }
    /** Reports the active tip to the kernel notifications, as validation would. */
    void ReportTip()
    {
        // The pointer is dereferenced below without a check, so the node must already have an
        // active tip when this is called.
        const CBlockIndex* tip = Tip();
        (void)m_node.notifications->blockTip(SynchronizationState::POST_INIT, *tip);
    }
    /** Interrupts the node and wakes the tip waiters, as shutdown does. */
    void Interrupt()
    {
        (void)m_activation.Interrupt()();
        // The interrupt is raised before the mutex is taken, and the notification is sent while it
        // is held. A waiter that checks its condition under the same mutex is then either already
        // asleep and gets woken, or has yet to check and finds the interrupt. Notifying without
        // the mutex could fall between a waiter's check and its sleep and be lost.
        LOCK(m_node.notifications->m_tip_block_mutex);
        m_node.notifications->m_tip_block_cv.notify_all();
    }

private:
    // Members are destroyed in reverse order: m_node goes first, while the activation node it
    // borrows from and the exit status handed to its notifications still exist. Keep this order
    // when adding members.
    std::atomic<int> m_exit_status{0};
    ActivationNode m_activation;
    node::NodeContext m_node;
};

// --- Validity control ---------------------------------------------------------------------------

TEST(ChainControlRpc, InvalidateAndReconsiderMoveTheTipAndBack)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = Grow(chain, 5);
    ControlNode node{chain.Params()};
    for (const CBlock& block : blocks) ASSERT_TRUE(node.Activation().Process(block));
    Rpc rpc{node.Context()};
    const uint256 tip = node.Tip()->GetBlockHash();
    // Index 2 is height 3, so invalidating this block also takes heights 4 and 5 off the active
    // chain and leaves the tip at height 2.
    const uint256 at3 = blocks[2].GetHash();

    EXPECT_EQ(rpc.Outcome("invalidateblock", Arg(at3)), "null");
    EXPECT_EQ(node.Tip()->nHeight, 2);
    // Naming the block at height 3 is enough to bring back its descendants as well: the tip
    // returns to height 5, not to height 3.
    EXPECT_EQ(rpc.Outcome("reconsiderblock", Arg(at3)), "null");
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip);

    // The genesis block cannot be invalidated; nothing changes and nothing fails.
    EXPECT_EQ(rpc.Outcome("invalidateblock", Arg(chain.Params().GenesisBlock().GetHash())), "null");
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip);
    // Reconsidering a block never marked invalid still activates, and answers null.
    EXPECT_EQ(rpc.Outcome("reconsiderblock", Arg(at3)), "null");
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip);

    // A hash with a single byte set, well-formed but belonging to no block of this chain.
    uint256 unknown;
    *unknown.begin() = 1;
    // The three commands share both failures: a well-formed hash that is not in the index gives
    // -5, while a string of the wrong length gives -8 and is quoted in the message.
    for (const char* method : {"invalidateblock", "reconsiderblock", "preciousblock"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(rpc.Outcome(method, Arg(unknown)), "-5 Block not found");
        EXPECT_EQ(rpc.Outcome(method, "[\"abc\"]"), "-8 blockhash must be of length 64 (not 3, for 'abc')");
    }
}

TEST(ChainControlRpc, PreciousBlockPicksBetweenTipsOfEqualWork)
{
    ChainBuilder a;
    ChainBuilder b;
    const std::vector<CBlock> branch_a = Grow(a, 3);
    // The extra coinbase bytes give this branch different block hashes, so the two chains part
    // right after genesis. Both have three blocks and so equal work, which is the situation
    // preciousblock is there to settle.
    const std::vector<CBlock> branch_b = Grow(b, 3, {.coinbase_extra = {0x52}});
    ASSERT_NE(branch_a.back().GetHash(), branch_b.back().GetHash());
    ControlNode node{a.Params()};
    for (const CBlock& block : branch_a) ASSERT_TRUE(node.Activation().Process(block));
    for (const CBlock& block : branch_b) ASSERT_TRUE(node.Activation().Process(block));
    Rpc rpc{node.Context()};
    // With equal work the branch that was completed first stays active, so processing the second
    // branch has not moved the tip.
    ASSERT_EQ(node.Tip()->GetBlockHash(), branch_a.back().GetHash());

    EXPECT_EQ(rpc.Outcome("preciousblock", Arg(branch_b.back().GetHash())), "null");
    EXPECT_EQ(node.Tip()->GetBlockHash(), branch_b.back().GetHash());
    // The latest call wins: preferring the first branch again undoes the preference just given to
    // the second.
    EXPECT_EQ(rpc.Outcome("preciousblock", Arg(branch_a.back().GetHash())), "null");
    EXPECT_EQ(node.Tip()->GetBlockHash(), branch_a.back().GetHash());
    // Less work than the tip: nothing moves.
    EXPECT_EQ(rpc.Outcome("preciousblock", Arg(branch_b[1].GetHash())), "null");
    // The block named has height 2 and the tip has height 3. The preference decides only between
    // tips of equal work, so it cannot pull the chain back.
    EXPECT_EQ(node.Tip()->GetBlockHash(), branch_a.back().GetHash());
}

TEST(ChainControlRpc, MissingComponentsAreReportedInTheDocumentedOrder)
{
    // With no components in the context, a call that also carries a malformed argument has two
    // things wrong at once. Whichever error comes back shows which check runs first, so these
    // expectations pin the order of the checks and not just their messages.
    node::NodeContext empty;
    Rpc rpc{empty};
    // preciousblock parses the hash before it looks for the chain-state manager; the other two
    // look first.
    EXPECT_EQ(rpc.Outcome("preciousblock", "[\"zz\"]"), "-8 blockhash must be of length 64 (not 2, for 'zz')");
    EXPECT_EQ(rpc.Outcome("invalidateblock", "[\"zz\"]"), "-32603 Node chainman not found");
    EXPECT_EQ(rpc.Outcome("reconsiderblock", "[\"zz\"]"), "-32603 Node chainman not found");
    EXPECT_EQ(rpc.Outcome("getblockfrompeer", "[\"zz\", 0]"), "-32603 Node chainman not found");

    // The tip waits check their arguments before they look for the mining interface, except
    // waitfornewblock's current_tip, which is read only once the current tip is known.
    const std::string hash = "\"" + std::string(64, '1') + "\"";
    EXPECT_EQ(rpc.Outcome("waitforblock", "[\"zz\"]"), "-8 blockhash must be of length 64 (not 2, for 'zz')");
    // The hash is well-formed here, so parsing gets past it and reaches the timeout, which is
    // refused while the mining interface is still missing.
    EXPECT_EQ(rpc.Outcome("waitforblock", "[" + hash + ", -1]"), "-1 Negative timeout");
    EXPECT_EQ(rpc.Outcome("waitforblockheight", "[1.5]"), "-1 JSON integer out of range");
    EXPECT_EQ(rpc.Outcome("waitfornewblock", "[-1]"), "-1 Negative timeout");
    // The second row holds a malformed hash and still gets the miner error, because that argument
    // has not been read yet. The other rows hold valid arguments, so the missing interface is the
    // first thing that can fail.
    for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
             {"waitfornewblock", "[]"},
             {"waitfornewblock", "[0, \"zz\"]"},
             {"waitforblock", "[" + hash + "]"},
             {"waitforblockheight", "[1, 1]"},
         }) {
        EXPECT_EQ(rpc.Outcome(method, params), "-32603 Node miner not found") << method << params;
    }
}

TEST(ChainControlRpc, VerifyChainChecksAtEveryLevelAndDepth)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = Grow(chain, 8);
    ControlNode node{chain.Params()};
    for (const CBlock& block : blocks) ASSERT_TRUE(node.Activation().Process(block));
    Rpc rpc{node.Context()};
    // Out-of-range levels are clamped; depths of 0, below 0 or above the height mean all.
    for (const char* params : {"[]", "[0]", "[4, 0]", "[-1, -5]", "[9, 100]", "[3, null]", "[null, 2]"}) {
        EXPECT_EQ(rpc.Outcome("verifychain", params), "true") << params;
    }
    EXPECT_EQ(rpc.Outcome("verifychain", "[1.5]"), "-1 JSON integer out of range");
    // 4294967296 is 2^32. Cut down to 32 bits it would become 0, which means the whole chain, so
    // it has to be refused and not wrapped.
    EXPECT_EQ(rpc.Outcome("verifychain", "[3, 4294967296]"), "-1 JSON integer out of range");
}

// --- Script-check threads -----------------------------------------------------------------------

TEST(ChainControlRpc, ScriptThreadsSwitchOffAndOnOnlyWithWorkers)
{
    ChainBuilder chain;
    {
        // Three workers are reported as four threads, because the thread that hands out the checks
        // takes part in them too. With checks switched off, or with no workers, that thread is the
        // only one left and the count is 1.
        ControlNode node{chain.Params(), {.script_check_workers = 3}};
        Rpc rpc{node.Context()};
        EXPECT_EQ(rpc.Outcome("scriptthreadsinfo"), R"({"enabled":true,"num_script_check_threads":4})");
        EXPECT_EQ(rpc.Outcome("setscriptthreadsenabled", "[false]"), "null");
        // A repeated switch-off changes nothing and still answers null.
        EXPECT_EQ(rpc.Outcome("setscriptthreadsenabled", "[false]"), "null");
        EXPECT_FALSE(node.Activation().Chainman().m_script_threads_enabled);
        EXPECT_EQ(rpc.Outcome("scriptthreadsinfo"), R"({"enabled":false,"num_script_check_threads":1})");
        // Switching on again brings the count back from 1 to 4 on the same node, without
        // rebuilding it.
        EXPECT_EQ(rpc.Outcome("setscriptthreadsenabled", "[true]"), "null");
        EXPECT_EQ(rpc.Outcome("scriptthreadsinfo"), R"({"enabled":true,"num_script_check_threads":4})");
    }
    {
        // With no workers there is nothing to switch on. Asking for it is an error, while asking
        // to switch off is still accepted.
        ControlNode node{chain.Params(), {.script_check_workers = 0}};
        Rpc rpc{node.Context()};
        EXPECT_EQ(rpc.Outcome("scriptthreadsinfo"), R"({"enabled":false,"num_script_check_threads":1})");
        EXPECT_EQ(rpc.Outcome("setscriptthreadsenabled", "[true]"),
                  "-1 Script verification threads are disabled (single core machine or -par=<-<numcores>)");
        // The flag is true although the command just reported enabled as false. The reported state
        // therefore depends on the workers as well as on the flag, and the flag alone does not
        // tell whether checks run in parallel.
        EXPECT_TRUE(node.Activation().Chainman().m_script_threads_enabled);
        EXPECT_EQ(rpc.Outcome("setscriptthreadsenabled", "[false]"), "null");
        EXPECT_EQ(rpc.Outcome("scriptthreadsinfo"), R"({"enabled":false,"num_script_check_threads":1})");
    }
}

// --- Waiting for blocks -------------------------------------------------------------------------

TEST(ChainControlRpc, WaitsReturnOnTimeoutAndWakeOnANewTip)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = Grow(chain, 3);
    ControlNode node{chain.Params()};
    // Only the first block is processed for now. The other two are held back so that the waits
    // below have something that has not happened yet.
    ASSERT_TRUE(node.Activation().Process(blocks[0]));
    // The notifications have heard of no tip until this call, and the waits depend on them, so it
    // comes before the first command.
    node.ReportTip();
    Rpc rpc{node.Context()};
    // Reads the tip anew at each call. The strings kept from it are snapshots, so at1, at2 and at3
    // must be taken while the tip is the one they are named after.
    const auto tip_json = [&] {
        return R"({"hash":")" + node.Tip()->GetBlockHash().GetHex() + R"(","height":)" + std::to_string(node.Tip()->nHeight) + "}";
    };
    const std::string at1 = tip_json();

    // Immediate answers: a timeout, a current_tip that is not the tip, a reached height or hash.
    EXPECT_EQ(rpc.Outcome("waitfornewblock", "[1]"), at1);
    // A timeout of 0 means no time limit. The call returns only because genesis, given as the
    // current tip, differs from the real one; if that argument were ignored, it would never come
    // back.
    EXPECT_EQ(rpc.Outcome("waitfornewblock", "[0, " + Quoted(chain.Params().GenesisBlock().GetHash()) + "]"), at1);
    // Height 0 lies below the tip at height 1, so the condition already holds. The answer names
    // the current tip, not the block at the height asked for.
    EXPECT_EQ(rpc.Outcome("waitforblockheight", "[0]"), at1);
    EXPECT_EQ(rpc.Outcome("waitforblock", Arg(node.Tip()->GetBlockHash())), at1);
    // The next two waits ask for things that do not happen and run one after the other for 50 ms
    // each, so at least 100 ms must pass. There is no upper bound, so a slow machine cannot fail
    // the check. A wait that times out answers the current tip and not an error.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rpc.Outcome("waitforblock", "[" + Quoted(blocks[2].GetHash()) + ", 50]"), at1);
    EXPECT_EQ(rpc.Outcome("waitforblockheight", "[5, 50]"), at1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{100});

    for (const char* method : {"waitfornewblock", "waitforblockheight"}) {
        // The timeout is the first argument of waitfornewblock but the second of
        // waitforblockheight, so for the latter a height has to be put in front of it.
        const std::string first = std::string{method} == "waitfornewblock" ? "" : "1, ";
        EXPECT_EQ(rpc.Outcome(method, "[" + first + "-1]"), "-1 Negative timeout") << method;
        EXPECT_EQ(rpc.Outcome(method, "[" + first + "1.5]"), "-1 JSON integer out of range") << method;
    }

    // Waits wake on new tips, with or without a timeout: the height and hash waits need two.
    std::string new_block, height, hash, hash_timed;
    // Each thread writes to a string of its own, captured by reference, so the threads have to be
    // joined before these strings go out of scope.
    std::thread waiter_new{[&] { new_block = rpc.Outcome("waitfornewblock", "[60000]"); }};
    std::thread waiter_height{[&] { height = rpc.Outcome("waitforblockheight", "[3]"); }};
    std::thread waiter_hash{[&] { hash = rpc.Outcome("waitforblock", Arg(blocks[2].GetHash())); }};
    std::thread waiter_hash_timed{[&] { hash_timed = rpc.Outcome("waitforblock", "[" + Quoted(blocks[2].GetHash()) + ", 60000]"); }};
    // Gives the threads time to enter their waits. This matters for waitfornewblock, which
    // measures "new" against the tip it finds when it starts: it should be waiting before the
    // second block arrives. The height and hash waits have fixed targets and do not depend on the
    // timing.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    ASSERT_TRUE(node.Activation().Process(blocks[1]));
    node.ReportTip();
    waiter_new.join();
    // Taken after the join and before the third block is processed, so it still describes height
    // 2.
    const std::string at2 = tip_json();
    EXPECT_EQ(new_block, at2);
    // The tip is at height 2 and the wait asks for 3. The thread was woken by the report but must
    // have gone back to waiting, leaving its string unwritten.
    EXPECT_TRUE(height.empty());
    ASSERT_TRUE(node.Activation().Process(blocks[2]));
    node.ReportTip();
    waiter_height.join();
    waiter_hash.join();
    waiter_hash_timed.join();
    const std::string at3 = tip_json();
    EXPECT_EQ(height, at3);
    EXPECT_EQ(hash, at3);
    EXPECT_EQ(hash_timed, at3);
}

TEST(ChainControlRpc, WaitsAnswerTheLastTipSeenAtShutdown)
{
    ChainBuilder chain;
    // The second block is built but not processed. Its hash gives the hash wait a target that the
    // node does not reach.
    const std::vector<CBlock> blocks = Grow(chain, 2);
    ControlNode node{chain.Params()};
    ASSERT_TRUE(node.Activation().Process(blocks[0]));
    node.ReportTip();
    Rpc rpc{node.Context()};
    const std::string at1 = R"({"hash":")" + blocks[0].GetHash().GetHex() + R"(","height":1})";

    // Conditions that no block meets, without a time limit: only the interruption ends them.
    const std::vector<std::pair<std::string, std::string>> waits{
        {"waitfornewblock", "[]"},
        {"waitfornewblock", "[0, " + Quoted(blocks[0].GetHash()) + "]"},
        {"waitforblock", Arg(blocks[1].GetHash())},
        {"waitforblockheight", "[9]"},
    };
    // Sized before the threads start, so every thread writes to its own element and the vector
    // does not reallocate under them.
    std::vector<std::string> outcomes(waits.size());
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < waits.size(); ++i) {
        // The index is captured by value because the loop goes on changing it; the vectors and the
        // command table are shared by reference.
        waiters.emplace_back([&, i] { outcomes[i] = rpc.Outcome(waits[i].first, waits[i].second); });
    }
    // Lets the threads reach their waits, so that the interruption finds them asleep. A thread
    // that starts late gives the same outcome, since an interrupted node answers at once, as the
    // end of the test shows.
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    node.Interrupt();
    for (std::thread& waiter : waiters) waiter.join();
    for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(outcomes[i], at1) << waits[i].first << waits[i].second;

    // Once interrupted, a new wait answers the current tip at once.
    for (const auto& [method, params] : waits) EXPECT_EQ(rpc.Outcome(method, params), at1) << method << params;
}

TEST(ChainControlRpc, SyncWithValidationQueueNeedsTheQueue)
{
    ChainBuilder chain;
    // The two nodes differ only in having signals. The first call can therefore drain a queue,
    // while the second finds none in its context.
    ControlNode with{chain.Params(), {.with_signals = true}};
    EXPECT_EQ(Rpc{with.Context()}.Outcome("syncwithvalidationinterfacequeue"), "null");
    ControlNode without{chain.Params()};
    const std::string outcome = Rpc{without.Context()}.Outcome("syncwithvalidationinterfacequeue");
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix. The rest of the message is left open, except that it must name the missing member.
    EXPECT_EQ(outcome.rfind("-1 Internal bug detected", 0), 0u) << outcome;
    EXPECT_NE(outcome.find("node.validation_signals"), std::string::npos) << outcome;
}

// --- Block storage ------------------------------------------------------------------------------

TEST(ChainStorageRpc, BlockFilesAndLocations)
{
    ChainBuilder chain;
    const std::vector<CBlock> blocks = Grow(chain, 3);
    ControlNode node{chain.Params()};
    for (const CBlock& block : blocks) ASSERT_TRUE(node.Activation().Process(block));
    Rpc rpc{node.Context()};

    const UniValue info = rpc.Call("getblockfileinfo", "[0]");
    EXPECT_EQ(info.Keys(), (std::vector<std::string>{"blocks_num", "lowest_block", "highest_block", "data_size", "undo_size"}));
    // Three grown blocks and genesis share file 0, which makes four blocks at heights 0 to 3.
    EXPECT_EQ(info["blocks_num"].getInt<int>(), 4);
    EXPECT_EQ(info["lowest_block"].getInt<int>(), 0);
    EXPECT_EQ(info["highest_block"].getInt<int>(), 3);
    EXPECT_GT(info["data_size"].getInt<uint64_t>(), 0u);
    EXPECT_GT(info["undo_size"].getInt<uint64_t>(), 0u);
    // File 1 is a valid number without a record, while a negative number is refused as such, so
    // the two give different messages.
    EXPECT_EQ(rpc.Outcome("getblockfileinfo", "[1]"), "-8 block file not found");
    EXPECT_EQ(rpc.Outcome("getblockfileinfo", "[-1]"), "-8 Invalid block number");

    const std::string genesis = Quoted(chain.Params().GenesisBlock().GetHash());
    const UniValue at_genesis = rpc.Call("getblocklocations", "[" + genesis + ", 10]");
    // Ten locations are requested, but genesis has no parent and the walk ends after one.
    ASSERT_EQ(at_genesis.size(), 1u);
    EXPECT_EQ(at_genesis[0].Keys(), (std::vector<std::string>{"file", "data", "prev"})); // no undo data
    EXPECT_EQ(at_genesis[0]["prev"].AsString(), std::string(64, '0'));

    struct Case {
        int height;
        int nblocks;
        size_t objects;
    };
    // The walk starts at the given block, goes back through its parents and stops at genesis. From
    // height 1, asking for 3 gives heights 1 and 0, so 2 objects; from height 3, asking for 100
    // gives heights 3 to 0, so 4. Asking for 0 still gives the block itself.
    for (const Case c : {Case{1, 0, 1}, Case{1, 1, 1}, Case{1, 3, 2}, Case{3, 2, 2}, Case{3, 100, 4}}) {
        // Packs the case into one number for the failure output: height 3 with 100 blocks shows as
        // 3100.
        SCOPED_TRACE(c.height * 1000 + c.nblocks);
        const CBlockIndex* entry = node.Activation().Entry(blocks[c.height - 1]);
        const UniValue locations = rpc.Call("getblocklocations", "[" + Quoted(entry->GetBlockHash()) + ", " + std::to_string(c.nblocks) + "]");
        ASSERT_EQ(locations.size(), c.objects);
        // The file positions in an index entry are guarded by cs_main, so they are read under it
        // even in this single-threaded test.
        EXPECT_EQ(locations[0]["data"].getInt<uint64_t>(), WITH_LOCK(::cs_main, return entry->nDataPos));
        EXPECT_EQ(locations[0]["undo"].getInt<uint64_t>(), WITH_LOCK(::cs_main, return entry->nUndoPos));
        EXPECT_EQ(locations[0]["prev"].AsString(), entry->pprev->GetBlockHash().GetHex());
    }
    uint256 unknown;
    *unknown.begin() = 1;
    EXPECT_EQ(rpc.Outcome("getblocklocations", "[" + Quoted(unknown) + ", 1]"), "-5 Block not found");
    // No peer manager can be asked for a block.
    EXPECT_EQ(rpc.Outcome("getblockfrompeer", "[" + genesis + ", 0]"), "-31 Error: Peer-to-peer functionality missing or disabled");
}

TEST(ChainStorageRpc, PruneBlockchainNeedsPruneMode)
{
    ChainBuilder chain;
    ControlNode node{chain.Params()};
    Rpc rpc{node.Context()};
    // The missing prune mode is reported before the height is looked at: the negative height and 0
    // get the same message as 100.
    for (const char* params : {"[100]", "[-1]", "[0]"}) {
        EXPECT_EQ(rpc.Outcome("pruneblockchain", params), "-1 Cannot prune blocks because node is not in prune mode.") << params;
    }
}

/**
 * A pruning node (manual pruning only, fast-prune regtest: prune-after height 100) over a header
 * chain of 400 entries whose block-file records say each of 8 files holds 50 blocks, with a small
 * blk and rev file on disk for each. The tip sits at `tip_height`.
 */
class PruningNode
{
public:
    static constexpr int BLOCKS_PER_FILE{50};
    static constexpr int FILES{8};

    // Writes the index entries, the block-file records and the tip directly instead of connecting
    // 400 blocks. The blocks contain a header and no transactions, and none of them is validated,
    // so this node suits tests of pruning and not of chain activation. tip_height must lie between
    // 0 and 399.
    explicit PruningNode(int tip_height)
    {
        // Opening a file for writing does not create missing directories, so this has to come
        // before the blk and rev files are made.
        fs::create_directories(m_dir / "blocks");
        ChainstateManager::Options options{.chainparams = *m_params,
                                           .datadir = m_dir.path(),
                                           .max_tip_age_seconds = std::numeric_limits<int32_t>::max(),
                                           .notifications = m_notifications};
        // The largest possible target turns prune mode on without disk use ever reaching it, so
        // files disappear only when pruneblockchain asks for it.
        node::BlockManager::Options blockman_options{
            .chainparams = *m_params,
            .prune_target = std::numeric_limits<uint64_t>::max(),
            .blocks_dir = m_dir / "blocks",
            .notifications = m_notifications,
        };
        m_node.chainman = std::make_unique<ChainstateManager>(m_interrupt, std::move(options), std::move(blockman_options));
        ChainstateManager& chainman = *m_node.chainman;
        // Held for the rest of the constructor, since the block index, the file records and the
        // active chain filled below are all guarded by it.
        LOCK(::cs_main);
        Chainstate& chainstate = chainman.InitializeChainstate(nullptr);
        chainstate.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        chainstate.InitCoinsCache(1 << 20);
        CBlockHeader header = m_params->GenesisBlock();
        std::vector<CBlockIndex*> entries;
        for (int height = 0; height < FILES * BLOCKS_PER_FILE; ++height) {
            if (height > 0) {
                // The one header object is reused from pass to pass, so only the parent, the
                // height and the time change. The parent hash comes from the entry inserted in the
                // previous pass.
                header.hashPrevBlock = entries.back()->GetBlockHash();
                header.height = height;
                header.nTime += 720;
            }
            CBlockIndex* entry = chainman.m_blockman.InsertHeader(header, chainman.m_best_header);
            // Height 120 goes to file 2, since 120 / 50 is 2, at position 20 * 1000 + 8 = 20008.
            // Every file thus covers 50 consecutive heights, file n starting at height n * 50, and
            // the expected results of the prune tests follow from that.
            entry->nFile = height / BLOCKS_PER_FILE;
            entry->nDataPos = (height % BLOCKS_PER_FILE) * 1000 + 8;
            // Genesis gets no undo flag, in line with the absence of undo data for it on a
            // normally built node.
            entry->nStatus |= height > 0 ? BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO : BLOCK_HAVE_DATA;
            CBlock block;
            static_cast<CBlockHeader&>(block) = header;
            // Passes the same file and position that were just put into the entry, so the file's
            // record and the index agree about where the block lies.
            chainman.m_blockman.StoreBlock(block, height, FlatFilePos{entry->nFile, entry->nDataPos});
            entries.push_back(entry);
        }
        // One byte is enough, as the tests look only at whether a file exists and not at what it
        // contains.
        for (int file = 0; file < FILES; ++file) {
            std::ofstream{BlockFile(file)} << "x";
            std::ofstream{UndoFile(file)} << "x";
        }
        // The active chain ends here, while the index goes on to height 399. With a lower tip the
        // later entries are known but not active. at() throws if the height is outside the
        // entries.
        chainstate.m_chain.SetTipIndex(entries.at(tip_height));
    }

    node::NodeContext& Context() { return m_node; }
    node::BlockManager& Blockman() { return m_node.chainman->m_blockman; }
    fs::path BlockFile(int n) { return Blockman().BlockFilePath(FlatFilePos{n, 0}); }
    // The undo file sits next to its block file under a number padded to five digits: file 2 is
    // rev00002.dat.
    fs::path UndoFile(int n) { return BlockFile(n).parent_path() / tinyformat::format("rev%05u.dat", n); }
    // Lists the block files still on disk in ascending order, so results can be compared with a
    // plain list of numbers. Undo files are not looked at.
    std::vector<int> StoredFiles()
    {
        std::vector<int> files;
        for (int file = 0; file < FILES; ++file) {
            if (fs::exists(BlockFile(file))) files.push_back(file);
        }
        return files;
    }

private:
    // Reverse destruction takes the node context down first, while the parameters, notifications,
    // interrupt and directory that its chain-state manager was given are still there.
    test::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<const CChainParams> m_params{MakeRegTestParams({.fastPrune = true})};
    node::NodeContext m_node;
};

TEST(ChainStorageRpc, PruneBlockchainKeepsTheLast288BlocksAndLockedFiles)
{
    const std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7};
    {
        PruningNode node{/*tip_height=*/50};
        Rpc rpc{node.Context()};
        // The chain is below the prune-after height of 100, yet a request for height 0 is answered
        // with 0. The same chain refuses height 10, so the length matters only once there is
        // something to prune.
        EXPECT_EQ(rpc.Outcome("pruneblockchain", "[0]"), "0");
        EXPECT_EQ(rpc.Outcome("pruneblockchain", "[10]"), "-1 Blockchain is too short for pruning.");
    }
    PruningNode node{/*tip_height=*/399};
    Rpc rpc{node.Context()};
    struct Case {
        const char* height;
        const char* outcome;
    };
    // 400 is one above the tip, so it is the first height refused as too high. 2000000000 is taken
    // as a timestamp and not as a height, as its message shows, and no block in this chain is that
    // late.
    const Case refused[] = {
        {"-1", "-8 Negative block height."},
        {"400", "-8 Blockchain is shorter than the attempted prune height."},
        {"2000000000", "-8 Could not find block with at least the specified timestamp."},
        {"1.5", "-1 JSON integer out of range"},
    };
    for (const Case& c : refused) EXPECT_EQ(rpc.Outcome("pruneblockchain", std::string{"["} + c.height + "]"), c.outcome) << c.height;
    // A refused request must not have removed anything on the way to its error.
    EXPECT_EQ(node.StoredFiles(), all);

    // A lock on [0, 100] keeps every file with a block from height 2 (the low edge) up to 110.
    EXPECT_EQ(rpc.Outcome("setprunelock", R"(["keep", {"desc": "", "height": [0, 100]}])"), R"({"success":true})");
    // The request is first lowered to 399 - 288 = 111. Only files 0 and 1 lie wholly below that,
    // and the lock covers both. The -1 has no message after it because it is a result and not an
    // error code: no block was pruned.
    EXPECT_EQ(rpc.Outcome("pruneblockchain", "[399]"), "-1");
    EXPECT_EQ(node.StoredFiles(), all);

    // Without it, the tip's height is lowered to 111: files 0 and 1 (heights 0 to 99) go.
    EXPECT_EQ(rpc.Outcome("setprunelock", R"(["keep", {}])"), R"({"success":true})");
    // The answer is the highest height pruned, here the last one in file 1. File 2 covers 100 to
    // 149 and reaches past 111, so it stays whole: files are removed entirely or not at all.
    EXPECT_EQ(rpc.Outcome("pruneblockchain", "[399]"), "99");
    EXPECT_EQ(node.StoredFiles(), (std::vector<int>{2, 3, 4, 5, 6, 7}));
    uint256 tip;
    {
        // Only reading the tip needs the lock, so the scope ends before the next command runs.
        LOCK(::cs_main);
        tip = node.Context().chainman->ActiveChain().Tip()->GetBlockHash();
    }
    // The tip at height 399 lies in file 7, which is still stored. The refusal therefore comes
    // from prune mode itself and not from a file that is gone.
    EXPECT_EQ(rpc.Outcome("getblocklocations", "[" + Quoted(tip) + ", 1]"),
              "-1 Block locations are not available in prune mode");
}

/** A client's lock through the chain interface (a wallet's, for blocks it could not write):
 *  while it stands pruneblockchain keeps its files and listprunelocks shows it; a user's
 *  setprunelock can neither replace nor delete it, nor does deleting all, nor can another client
 *  under the same id; given up, it is gone from the list and the files go. A client's lock never
 *  takes the place of a user's lock of the same id: that stays the user's, listed and
 *  deletable. */
TEST(ChainStorageRpc, AClientsLockKeepsItsFilesUntilGivenUp)
{
    PruningNode node{/*tip_height=*/399};
    Rpc rpc{node.Context()};
    const std::unique_ptr<interfaces::Chain> chain = interfaces::MakeChainInterface(node.Context());
    const std::string id = "wallet /w/wallet.dat";
    // From height 60 with ten blocks below: file 1 (heights 50 to 99) stays, file 0 may go.
    ASSERT_TRUE(chain->keepBlocksFrom(id, "wallet [w]", 60));
    // The list shows 60, the height the client asked for, and not 50, where the margin of ten
    // blocks begins. A range with one element has no upper end.
    const std::string listed =
        R"({"prune_locks":[{"id":"wallet /w/wallet.dat","desc":"wallet [w]","height":[60],"temporary":true}]})";
    EXPECT_EQ(rpc.Outcome("listprunelocks"), listed);
    const std::string held = R"(-8 id "wallet /w/wallet.dat" is held by wallet [w])";
    // Replacing the lock, replacing it with a synced one and deleting it are refused alike, and
    // the message names the holder by its description.
    for (const char* params : {R"(["wallet /w/wallet.dat", {"desc": "mine", "height": [0]}])",
                               R"(["wallet /w/wallet.dat", {"desc": "mine", "height": [0], "sync": true}])",
                               R"(["wallet /w/wallet.dat", {}])"}) {
        EXPECT_EQ(rpc.Outcome("setprunelock", params), held) << params;
    }
    EXPECT_EQ(rpc.Outcome("setprunelock", R"(["*", {}])"), R"({"success":true})");
    EXPECT_EQ(rpc.Outcome("listprunelocks"), listed);
    // The id is the same as before and the description differs, which is what marks this caller as
    // another client. A height asks for a lock and nullopt gives one up; both are refused.
    EXPECT_FALSE(chain->keepBlocksFrom(id, "wallet [u]", 100)) << "another client's lock replaced it";
    EXPECT_FALSE(chain->keepBlocksFrom(id, "wallet [u]", std::nullopt)) << "another client gave it up";
    EXPECT_EQ(rpc.Outcome("listprunelocks"), listed);
    // The protected range starts at 60 - 10 = 50, exactly where file 1 begins. File 0 ends at 49,
    // so it alone can go, and 49 is the answer.
    EXPECT_EQ(rpc.Outcome("pruneblockchain", "[399]"), "49");
    EXPECT_EQ(node.StoredFiles(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));

    // Id and description both match the ones the lock was taken with, so giving it up is accepted.
    ASSERT_TRUE(chain->keepBlocksFrom(id, "wallet [w]", std::nullopt));
    EXPECT_EQ(rpc.Outcome("listprunelocks"), R"({"prune_locks":[]})");
    // The limit is still 111. File 0 is already gone, so this call removes file 1 and answers with
    // its last height.
    EXPECT_EQ(rpc.Outcome("pruneblockchain", "[399]"), "99");
    EXPECT_EQ(node.StoredFiles(), (std::vector<int>{2, 3, 4, 5, 6, 7}));

    // A user's lasting lock under an id a client then asks for.
    EXPECT_EQ(rpc.Outcome("setprunelock", R"(["wallet [v]", {"desc": "by hand", "height": [300], "sync": true}])"),
              R"({"success":true})");
    // Differs from a client's lock in being lasting: temporary is false here and true in the list
    // above.
    const std::string users =
        R"({"prune_locks":[{"id":"wallet [v]","desc":"by hand","height":[300],"temporary":false}]})";
    // Neither the request for height 200 nor the attempt to give the lock up may change it, so the
    // list afterwards must still show height 300 and the user's description.
    EXPECT_FALSE(chain->keepBlocksFrom("wallet [v]", "wallet [v]", 200));
    EXPECT_FALSE(chain->keepBlocksFrom("wallet [v]", "wallet [v]", std::nullopt));
    EXPECT_EQ(rpc.Outcome("listprunelocks"), users);
    {
        LOCK(::cs_main);
        // Loads the locks from the block-tree database and not from memory. The list above could
        // look right while a refused client call had already erased the stored record, and the
        // lock would then be lost at the next start.
        std::unordered_map<std::string, node::PruneLockInfo> stored;
        const util::SignalInterrupt interrupt;
        ASSERT_TRUE(node.Blockman().BlockTreeDatabase().LoadPruneLocks(stored, interrupt));
        EXPECT_TRUE(stored.contains("wallet [v]")) << "the user's lock keeps its record";
    }
    EXPECT_EQ(rpc.Outcome("setprunelock", R"(["wallet [v]", {}])"), R"({"success":true})");
    EXPECT_EQ(rpc.Outcome("listprunelocks"), R"({"prune_locks":[]})");
}

TEST(ChainStorageRpc, PruneLocksAreSetListedAndDeleted)
{
    const RecordedChain chain{2};
    IndexTestNode node{chain.chain.Params()};
    TxIndex index{node.MakeChain(), 1 << 20};
    // The context keeps a plain pointer to this local object and does not own it; the last line of
    // the test takes it out again.
    node.Context().indexes.push_back(&index);
    Rpc rpc{node.Context()};
    node::BlockManager& blockman = node.Driver().Chainman().m_blockman;
    // The index's own lock, as an index keeps it.
    {
        LOCK(::cs_main);
        // Sets a first height and no last one, so the list shows a range with the single element
        // 5.
        ASSERT_TRUE(blockman.UpdatePruneLock("txindex", node::PruneLockInfo{.desc = "", .height_first = 5}, false));
    }

    EXPECT_EQ(rpc.Outcome("setprunelock", R"(["test", {"desc": "Just a test", "height": [0, 100]}])"), R"({"success":true})");
    // A bare number is accepted in place of a range and means from that height on: 100 here is
    // listed as [100], with no upper end.
    EXPECT_EQ(rpc.Outcome("setprunelock", R"(["open", {"desc": "to the tip", "height": 100, "temporary": true, "sync": true}])"),
              R"({"success":true})");
    const UniValue listed = rpc.Call("listprunelocks");
    // Keyed by id so that the checks do not depend on the order in which the locks are listed.
    std::map<std::string, std::string> by_id;
    for (const UniValue& lock : listed["prune_locks"].Values()) {
        EXPECT_EQ(lock.Keys(), (std::vector<std::string>{"id", "desc", "height", "temporary"}));
        by_id[lock["id"].AsString()] = lock.Serialize();
    }
    EXPECT_EQ(by_id["test"], R"({"id":"test","desc":"Just a test","height":[0,100],"temporary":false})");
    EXPECT_EQ(by_id["open"], R"({"id":"open","desc":"to the tip","height":[100],"temporary":true})");
    EXPECT_EQ(by_id["txindex"], R"({"id":"txindex","desc":"","height":[5],"temporary":true})");

    struct Case {
        const char* params;
        const char* outcome;
    };
    // A null start counts as a wrong type and not as an omitted value. The height -1 is a number,
    // so it passes the type check and fails only on conversion, hence code -1 and not -3. The
    // misspelt key "heights" is refused by name and not ignored.
    const Case refused[] = {
        {R"(["*", {"desc": "x", "height": 1}])", "-8 id \"*\" only makes sense when deleting"},
        {R"(["r", {"desc": "x", "height": [100, 5]}])", "-8 Invalid range: start height above end height"},
        {R"(["r", {"desc": "x", "height": ["a"]}])", "-3 Invalid start height"},
        {R"(["r", {"desc": "x", "height": [null, 5]}])", "-3 Invalid start height"},
        {R"(["r", {"desc": "x", "height": [1, "b"]}])", "-3 Invalid end height"},
        {R"(["r", {"desc": "x", "height": [-1]}])", "-1 JSON integer out of range"},
        {R"(["r", {"desc": "x", "heights": [1]}])", "-3 Unexpected key heights"},
        {R"(["r", {"desc": 5, "height": [1]}])", "-3 JSON value of type number for field desc is not of expected type string"},
        // An index's lock can be neither replaced nor deleted by hand.
        {R"(["txindex", {"desc": "x", "height": [0]}])", "-8 id \"txindex\" is held by an index"},
        {R"(["txindex", {}])", "-8 id \"txindex\" is held by an index"},
    };
    for (const Case& c : refused) EXPECT_EQ(rpc.Outcome("setprunelock", c.params), c.outcome) << c.params;
    // The refused rows that would create a new lock use the id "r", so one lookup shows that none
    // of them left anything behind.
    EXPECT_FALSE(WITH_LOCK(::cs_main, return blockman.HasPruneLock("r")));

    EXPECT_EQ(rpc.Outcome("setprunelock", R"(["test", {}])"), R"({"success":true})");
    // Deleting a lock that is no longer there is not an error; the answer just reports that
    // nothing was deleted.
    EXPECT_EQ(rpc.Outcome("setprunelock", R"(["test", {}])"), R"({"success":false})");
    // Together with "open", which is still set, this gives the delete-all below two user locks to
    // remove.
    EXPECT_EQ(rpc.Outcome("setprunelock", R"(["again", {"desc": "y", "height": [1, 2]}])"), R"({"success":true})");
    // Deleting all leaves the index's lock in place.
    EXPECT_EQ(rpc.Outcome("setprunelock", R"(["*", {}])"), R"({"success":true})");
    EXPECT_EQ(rpc.Outcome("listprunelocks"), R"({"prune_locks":[{"id":"txindex","desc":"","height":[5],"temporary":true}]})");
    // The index is declared after the node and so is destroyed before it. Its pointer has to leave
    // the context first, or the context would be left pointing at a destroyed object.
    node.Context().indexes.clear();
}

// --- Deployments --------------------------------------------------------------------------------

/** A driver's chain in a node context (borrowed chain-state manager). */
class DriverRpc
{
public:
    // The manager is put into the context before the command table is built on it. Making the
    // table optional is what allows that order, since a plain member would be constructed before
    // this body runs.
    explicit DriverRpc(test_chain::ChainDriver& driver)
    {
        m_node.chainman.reset(&driver.Chainman());
        m_rpc.emplace(m_node);
    }
    // The manager belongs to the driver, so the context must let go of it before its own
    // destructor would delete it. The driver has to outlive this object.
    ~DriverRpc() { (void)m_node.chainman.release(); }
    Rpc& operator*() { return *m_rpc; }
    Rpc* operator->() { return &*m_rpc; }

private:
    node::NodeContext m_node;
    std::optional<Rpc> m_rpc;
};

TEST(ChainDeploymentRpc, ReportsBuriedVersionBitsAndFlagDayDeployments)
{
    ChainBuilder chain;
    test_chain::ChainDriver driver{chain.Params()};
    DriverRpc rpc{driver};
    const std::string genesis = Quoted(chain.Params().GenesisBlock().GetHash());
    const UniValue at_genesis = rpc->Call("getdeploymentinfo");
    EXPECT_EQ(at_genesis["height"].getInt<int>(), 0);
    const UniValue& deployments = at_genesis["deployments"];
    // The comparison covers the order of the keys as well as their presence, so adding or moving a
    // deployment changes this list.
    EXPECT_EQ(deployments.Keys(), (std::vector<std::string>{"bip34", "bip66", "bip65", "csv", "segwit", "testdummy", "reduced_data"}));
    EXPECT_EQ(deployments["bip66"].Serialize(), R"({"type":"buried","active":true,"height":1})");
    EXPECT_EQ(deployments["reduced_data"].Serialize(), R"({"type":"flagday","active":true})");
    EXPECT_EQ(deployments["testdummy"]["bip9"]["status"].AsString(), "defined");
    // Genesis is the tip at this point, so naming it must give the same answer as the default.
    EXPECT_EQ(rpc->Call("getdeploymentinfo", "[" + genesis + "]").Serialize(), at_genesis.Serialize());

    // Signalling in the second period: heights 120 and 122 set bit 28, 121 does not.
    for (int height = 1; height <= 122; ++height) {
        CBlock block = chain.MakeBlock(chain.Tip(), {});
        if (height == 120 || height == 122) {
            block.nVersion |= 1 << 28;
            // The version is part of the header, so changing it changes the block's hash. The
            // block has to be finished again before it is added, because the next block refers to
            // it by that hash.
            chain.Finish(block);
        }
        chain.Add(block);
        BlockValidationState state;
        ASSERT_TRUE(driver.Connect(block, state)) << state.ToString();
    }
    // Kept as a copy, because the object returned by Call is a temporary that is gone after this
    // statement. The reference taken below points into this copy.
    const UniValue started = rpc->Call("getdeploymentinfo")["deployments"]["testdummy"];
    EXPECT_EQ(started["type"].AsString(), "bip9");
    EXPECT_FALSE(started["active"].AsBool());
    const UniValue& bip9 = started["bip9"];
    EXPECT_EQ(bip9.Keys(), (std::vector<std::string>{"bit", "start_time", "timeout", "min_activation_height", "status", "since",
                                                     "status_next", "statistics", "signalling"}));
    EXPECT_EQ(bip9["bit"].getInt<int>(), 28);
    EXPECT_EQ(bip9["status"].AsString(), "started");
    // Periods are 120 blocks long, so the second begins at height 120. The deployment was still
    // "defined" at genesis and changes state only at such a boundary.
    EXPECT_EQ(bip9["since"].getInt<int>(), 120);
    // At tip 122 the period has 122 - 120 + 1 = 3 blocks, two of them signalling. Another 117 are
    // to come, so at most 2 + 117 = 119 can signal; that is above the threshold of 90, hence
    // possible is true.
    EXPECT_EQ(bip9["statistics"].Serialize(), R"({"period":120,"period_start":120,"elapsed":3,"count":2,"threshold":90,"possible":true})");
    // One character per elapsed block, oldest first: "#" for 120 and 122, which set the bit, and
    // "-" for 121.
    EXPECT_EQ(bip9["signalling"].AsString(), "#-#");

    uint256 unknown;
    *unknown.begin() = 1;
    EXPECT_EQ(rpc->Outcome("getdeploymentinfo", Arg(unknown)), "-5 Block not found");
    EXPECT_EQ(rpc->Outcome("getdeploymentinfo", "[\"xy\"]"), "-8 blockhash must be of length 64 (not 2, for 'xy')");
}

} // namespace

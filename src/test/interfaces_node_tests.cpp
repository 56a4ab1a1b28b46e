// The node interface: its three start-up stages on a temporary regtest directory (in children,
// because the shutdown signal and the directory locks are process-wide), and its queries, RPC
// requests and notification adapters over a context without components; and the echo probe of
// the node's initialisation object.

#include <banentry.h>
#include <common/args.h>
#include <common/init.h>
#include <init/node_init_object.h>
#include <init/server_args.h>
#include <interfaces/echo.h>
#include <interfaces/handler.h>
#include <interfaces/init.h>
#include <interfaces/node.h>
#include <kernel/chain.h>
#include <kernel/chainparams_select.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <kernel/warning.h>
#include <net.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/ui_interface.h>
#include <node/warnings.h>
#include <rpc/server.h>
#include <test/util/child_log.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

/** A child's node: the executable's option handling, then the node interface over its context.
 *  The shown errors are collected in `shown`. */
struct ChildNode {
    // Declared first so that it is destroyed last: the node interface is built over the context
    // held here, and members are destroyed in reverse order of declaration.
    init::NodeProcessInit init_object;
    std::unique_ptr<interfaces::Node> node;
    std::vector<std::string> shown;
    // Declared after shown because its callback appends to that vector; being destroyed first, it
    // is gone before the vector is. The callback also captures this, so a configured ChildNode
    // must stay at its address.
    std::unique_ptr<interfaces::Handler> message_handler;

    // Takes the steps that come before the start-up stages and returns false at the first failure.
    // In that case node is still null, so it may be dereferenced only after a true result. A
    // parsing or configuration failure shows up as the return value and not in shown, since the
    // message handler is connected later.
    bool Configure(const fs::path& datadir, const std::vector<std::string>& extra)
    {
        // Options have to be registered before the command line is parsed, because the parser
        // refuses names it does not know.
        AddServerArgs(g_args, init_object.canListenIpc());
        // The first entry takes the place of the program name, which the parser skips. The
        // zero-valued options keep the child off the network and its log off the console.
        std::vector<std::string> argv_text{"halmiret-qt", "-regtest", "-datadir=" + fs::PathToString(datadir),
                                           "-listen=0", "-connect=0", "-dnsseed=0", "-fixedseeds=0", "-natpmp=0",
                                           "-server=0", "-printtoconsole=0"};
        argv_text.insert(argv_text.end(), extra.begin(), extra.end());
        std::vector<const char*> argv;
        // Only pointers are stored, so they are taken once argv_text has its final size; a later
        // insertion could reallocate the strings and leave the pointers dangling.
        for (const auto& a : argv_text) argv.push_back(a.c_str());
        std::string error;
        if (!g_args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) return false;
        InstallChainParamsSelectors();
        // A value comes back only on failure, hence a result that tests true ends the setup.
        if (common::InitConfig(g_args)) return false;
        node = interfaces::MakeNodeInterface(init_object.context());
        // Connected before interactParameters and the start-up stages, so that errors from any of
        // these are collected.
        message_handler = node->handleMessageBox([this](const bilingual_str& message, const std::string&, unsigned int) {
            shown.push_back(message.original);
            return false;
        });
        node->interactParameters();
        return true;
    }
};

// Matches on a substring, so tests can look for an option name or a phrase without fixing the
// whole message. An empty list gives false.
bool AnyContains(const std::vector<std::string>& texts, const std::string& part)
{
    for (const auto& t : texts) {
        if (t.find(part) != std::string::npos) return true;
    }
    return false;
}

} // namespace

// The base class answers null and the node's object overrides that with a working probe; both
// halves are checked, the second one in a child process.
TEST(NodeInterface, EchoProbeComesFromTheNodeInitialisationNotTheBase)
{
    interfaces::Init base;
    EXPECT_EQ(base.makeEcho(), nullptr);
    test::TempDir dir;
    const test::ChildOutcome outcome = test::RunInChild(dir.path(), [&] {
        // Checks in the child are gathered in this object, and its ok becomes the lambda's result.
        // The parent sees only the outcome, so it asserts success there and prints the child's log
        // on failure.
        test::ChildChecks check;
        init::NodeProcessInit init_object;
        const std::unique_ptr<interfaces::Echo> echo = init_object.makeEcho();
        check(echo != nullptr, "an echo probe");
        // The null test comes first, so an absent probe fails the check instead of crashing the
        // child.
        check(echo && echo->echo("probe") == "probe", "the probe answers with its input");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

// Runs baseInitialize, runAppInitMain and runAppShutdown in that order on an empty data directory,
// with queries in between that need the main stage to have completed.
TEST(NodeInterface, ThreeStagesStartAndStopTheNodeAndFillTheTipRecord)
{
    test::TempDir dir;
    fs::create_directories(dir / "data");
    const test::ChildOutcome outcome = test::RunInChild(dir.path(), [&] {
        test::ChildChecks check;
        ChildNode child;
        check(child.Configure(dir / "data", {}), "configure");
        check(child.node->baseInitialize(), "baseInitialize");
        check(child.init_object.context().chain != nullptr, "the chain interface exists after baseInitialize");
        interfaces::BlockAndHeaderTipInfo tip;
        // Heights no chain can have: finding 0 afterwards proves that runAppInitMain wrote the
        // record, which a default of 0 would not.
        tip.block_height = -5;
        tip.header_height = -5;
        check(child.node->runAppInitMain(&tip), "runAppInitMain");
        // A fresh regtest chain: the genesis block is both tip and best header.
        check(tip.block_height == 0 && tip.header_height == 0, "tip heights");
        check(tip.block_time > 0 && tip.block_time == tip.header_time, "tip times");
        check(tip.verification_progress > 0.0, "progress");
        check(child.node->getExitStatus() == 0, "exit status 0");
        check(child.node->getActiveHeight() == 0, "active height");
        check(!child.node->getTipHash().IsNull(), "tip hash");
        // Preset to -1 for the same reason as the tip record. In the check below the call stands
        // first in the && chain, so height and time are compared only after it has filled them.
        int height{-1};
        int64_t time{-1};
        check(child.node->getBestHeaderTip(height, time) && height == 0 && time == tip.header_time, "best header");
        check(child.node->getMempoolMemoryLimit() > 0, "pool limit");
        check(!child.node->shutdownRequested(), "no shutdown yet");
        // This only raises the request, which shutdownRequested then reports; the teardown itself
        // is done by runAppShutdown.
        child.node->startShutdown();
        check(child.node->shutdownRequested(), "shutdown requested");
        child.node->runAppShutdown();
        check(child.shown.empty(), "nothing shown");
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

// The bad value passes Configure and baseInitialize and is refused only in the main stage. The
// failure has to be visible in three ways: the return value, the exit status and a shown message
// naming the option.
TEST(NodeInterface, BadOptionValueFailsTheMainStageWithExitStatusOne)
{
    test::TempDir dir;
    fs::create_directories(dir / "data");
    const test::ChildOutcome outcome = test::RunInChild(dir.path(), [&] {
        test::ChildChecks check;
        ChildNode child;
        check(child.Configure(dir / "data", {"-maxuploadtarget=lots"}), "configure");
        check(child.node->baseInitialize(), "baseInitialize");
        // The tip record is optional; null is passed as no tip is wanted here.
        check(!child.node->runAppInitMain(nullptr), "runAppInitMain fails");
        check(child.node->getExitStatus() == 1, "exit status 1");
        check(AnyContains(child.shown, "-maxuploadtarget"), "the error was shown");
        // The shutdown stage is run after a failed main stage as well, to end what the earlier
        // stages began.
        child.node->runAppShutdown();
        return check.ok;
    });
    EXPECT_TRUE(outcome.success) << outcome.log;
}

TEST(NodeInterface, SecondBaseInitializeOnTheSameDirectoryShowsTheLockError)
{
    test::TempDir dir;
    fs::create_directories(dir / "data");
    const fs::path holding = dir / "holding";
    const fs::path release = dir / "release";
    // Each child gets a directory of its own to run in, while both nodes are pointed at the same
    // data directory, which is where the locks collide.
    fs::create_directories(dir / "first");
    fs::create_directories(dir / "second");
    // The first node keeps its locks until told to end; the lock is a per-process one, so the
    // second attempt must come from another process.
    std::thread first{[&] {
        (void)test::RunInChild(dir / "first", [&] {
            ChildNode child;
            // The || stops at a failed Configure, when node would still be null. On either failure
            // the holding file is not written, and that is how the parent learns of it, as this
            // child's outcome is discarded.
            if (!child.Configure(dir / "data", {}) || !child.node->baseInitialize()) return false;
            // Written only after baseInitialize has succeeded, so the file's existence means the
            // locks are held.
            std::ofstream{holding} << "1";
            // At most 600 waits of 100 ms, about 60 seconds, so the child ends even if the release
            // file does not appear.
            for (int i = 0; i < 600 && !fs::exists(release); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{100});
            return true;
        });
    }};
    // The same limit of about 60 seconds on the parent's side: the second attempt must not start
    // before the first node has its locks.
    for (int i = 0; i < 600 && !fs::exists(holding); ++i) std::this_thread::sleep_for(std::chrono::milliseconds{100});
    ASSERT_TRUE(fs::exists(holding));
    const test::ChildOutcome second = test::RunInChild(dir / "second", [&] {
        test::ChildChecks check;
        ChildNode child;
        check(child.Configure(dir / "data", {}), "configure");
        check(!child.node->baseInitialize(), "second baseInitialize fails");
        check(AnyContains(child.shown, "Cannot obtain a lock on directory"), "lock error shown");
        return check.ok;
    });
    // Written after the second child has ended, which keeps the locks held for the whole of its
    // attempt. The thread can be joined only once the first child has seen this file.
    std::ofstream{release} << "1";
    first.join();
    EXPECT_TRUE(second.success) << second.log;
}

// A handler can be ended by calling disconnect or by destroying the handle. Message "one" reaches
// both counters, "two" only the second and "three" neither, which gives 1 and 2.
TEST(NodeInterface, HandlersStopAfterDisconnectAndAfterDestruction)
{
    node::NodeContext context;
    auto node = interfaces::MakeNodeInterface(context);
    int by_disconnect{0};
    int by_destruction{0};
    auto first = node->handleInitMessage([&](const std::string&) { ++by_disconnect; });
    auto second = node->handleInitMessage([&](const std::string&) { ++by_destruction; });
    g_node_ui_signals.InitMessage("one");
    first->disconnect();
    g_node_ui_signals.InitMessage("two");
    second.reset();
    g_node_ui_signals.InitMessage("three");
    EXPECT_EQ(by_disconnect, 1);
    EXPECT_EQ(by_destruction, 2);

    int alerts{0};
    {
        // The handle lives only to the end of this block, so the notification inside is counted
        // and the one after it is not.
        auto alert = node->handleNotifyAlertChanged([&] { ++alerts; });
        g_node_ui_signals.NotifyAlertChanged();
    }
    g_node_ui_signals.NotifyAlertChanged();
    EXPECT_EQ(alerts, 1);
}

TEST(NodeInterface, TipAdaptersCopyTheTipOnTheNotifyingThread)
{
    node::NodeContext context;
    auto node = interfaces::MakeNodeInterface(context);
    std::vector<interfaces::BlockTip> blocks;
    std::vector<std::pair<interfaces::BlockTip, bool>> headers;
    auto block_handler = node->handleNotifyBlockTip(
        [&](SynchronizationState state, interfaces::BlockTip tip, double progress) {
            EXPECT_EQ(state, SynchronizationState::INIT_DOWNLOAD);
            EXPECT_EQ(progress, 0.0); // no chain-state manager to estimate with
            blocks.push_back(tip);
        });
    auto header_handler = node->handleNotifyHeaderTip(
        [&](SynchronizationState, interfaces::BlockTip tip, bool presync) { headers.emplace_back(tip, presync); });
    {
        // The index entry holds a pointer to this hash and does not own it, so the hash has to
        // outlive the notification.
        uint256 hash;
        hash.data()[0] = 7;
        auto index = std::make_unique<CBlockIndex>();
        index->nHeight = 42;
        index->nTime = 1'700'000'000;
        index->phashBlock = &hash;
        g_node_ui_signals.NotifyBlockTip(SynchronizationState::INIT_DOWNLOAD, index.get());
        // The entry goes away right after the notification; what the handler kept must not care.
        index.reset();
        // Clearing the hash exposes a handler that kept the pointer: it would read 0 in the first
        // byte, where a copy still has 7.
        hash = uint256{};
    }
    // Header notifications carry plain values instead of an index entry, and the last argument
    // arrives as the handler's presync flag.
    g_node_ui_signals.NotifyHeaderTip(SynchronizationState::INIT_REINDEX, 99, 1'600'000'000, true);
    // There is no waiting here because the handlers run inside the signal calls; both vectors are
    // filled by the time those return. Queued delivery would break this test.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].height, 42);
    EXPECT_EQ(blocks[0].block_time, 1'700'000'000);
    EXPECT_EQ(blocks[0].block_hash.data()[0], 7);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].first.height, 99);
    EXPECT_EQ(headers[0].first.block_time, 1'600'000'000);
    EXPECT_TRUE(headers[0].second);
}

TEST(NodeInterface, QueriesWithoutComponentsGiveTheNeutralValues)
{
    node::NodeContext context;
    auto node = interfaces::MakeNodeInterface(context);
    // This query has a non-zero answer even without components, unlike the counts and sizes below.
    EXPECT_EQ(node->getDustRelayFeeRate(), CFeeRate{250});
    EXPECT_EQ(node->getConnectionCount(3), 0u);
    EXPECT_EQ(node->getMempoolTransactionCount(), 0u);
    EXPECT_EQ(node->getMempoolMemoryLimit(), 0u);
    EXPECT_EQ(node->totalBytesReceived(), 0u);
    EXPECT_FALSE(node->getNetworkEnabled());
    EXPECT_TRUE(node->getTipHash().IsNull());
    // Values the query must leave alone: on a false result height still has to be 5.
    int height{5};
    int64_t time{6};
    EXPECT_FALSE(node->getBestHeaderTip(height, time));
    EXPECT_EQ(height, 5);
    interfaces::Node::PeerStats stats;
    EXPECT_FALSE(node->getPeerStats(stats));
    banmap_t bans;
    EXPECT_FALSE(node->getBanList(bans));
    EXPECT_FALSE(node->banSubnet(CNetAddr{}, 10));
    EXPECT_FALSE(node->disconnectPeerById(1));
    EXPECT_TRUE(node->getLocalAddresses().empty());
    EXPECT_TRUE(node->getWarnings().empty());
    EXPECT_EQ(node->context(), &context);
}

// Takes one index entry through the states that decide whether a block can be read: no manager,
// header only, written but not flagged, flagged, and flagged with a wrong position. Only the
// fourth gives a block.
TEST(NodeInterface, ReadStoredBlockNeedsItsDataInTheBlockFiles)
{
    // The chain has to be chosen before the first call to Params().
    ChooseChainParams(ChainType::REGTEST);
    node::NodeContext context;
    auto node = interfaces::MakeNodeInterface(context);
    const CBlock& genesis = Params().GenesisBlock();
    CBlockIndex loose;
    // Without a chain-state manager there is nothing to read.
    EXPECT_FALSE(node->readStoredBlock(loose).has_value());

    test::TempDir dir;
    fs::create_directories(dir / "blocks");
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    ChainstateManager::Options options{.chainparams = Params(), .datadir = dir.path(), .notifications = notifications,
                                       .script_cache_bytes = 1 << 20, .sig_cache_bytes = 1 << 20};
    node::BlockManager::Options blockman_options{.chainparams = Params(), .blocks_dir = dir / "blocks", .notifications = notifications};
    context.chainman = std::make_unique<ChainstateManager>(interrupt, std::move(options), std::move(blockman_options));
    CBlockIndex* index{nullptr};
    {
        // Index entries are guarded by cs_main, so each change to one here is made under that
        // lock, while readStoredBlock is called with the lock released.
        LOCK(cs_main);
        CBlockIndex* best{nullptr};
        index = context.chainman->m_blockman.InsertHeader(genesis, best);
    }
    // A header-only entry: no transactions counted, no data.
    EXPECT_FALSE(node->readStoredBlock(*index).has_value());

    const FlatFilePos pos = context.chainman->m_blockman.WriteBlock(genesis, 0);
    ASSERT_FALSE(pos.IsNull());
    {
        LOCK(cs_main);
        // The returned position is copied into the entry by hand, because WriteBlock is given only
        // the block and its height and knows nothing of the entry.
        index->nFile = pos.nFile;
        index->nDataPos = static_cast<uint32_t>(pos.nPos);
        index->nTx = static_cast<unsigned int>(genesis.vtx.size());
    }
    // Written, but the status does not say so yet (as after pruning).
    EXPECT_FALSE(node->readStoredBlock(*index).has_value());
    {
        LOCK(cs_main);
        // Sets just this bit and keeps the other status bits. With position, transaction count and
        // flag all in place, the next read succeeds.
        index->nStatus |= BLOCK_HAVE_DATA;
    }
    const std::optional<CBlock> read = node->readStoredBlock(*index);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->GetHash(), genesis.GetHash());
    // The block hash covers the header alone, so the transactions are compared separately.
    ASSERT_EQ(read->vtx.size(), genesis.vtx.size());
    EXPECT_EQ(read->vtx.front()->GetHash(), genesis.vtx.front()->GetHash());

    // A position that does not hold the block fails the read instead of giving another block.
    {
        LOCK(cs_main);
        // One byte past the true start, with the flag still set: the read gets as far as the file
        // and has to fail on what it finds there.
        index->nDataPos += 1;
    }
    EXPECT_FALSE(node->readStoredBlock(*index).has_value());
    // The context was declared before the directory, the notifications and the interrupt, and so
    // would outlive them. Resetting here destroys the manager while the objects it refers to still
    // exist.
    context.chainman.reset();
}

TEST(NodeInterface, WarningsAreJoinedWithRules)
{
    node::NodeContext context;
    context.warnings = std::make_unique<node::Warnings>();
    auto node = interfaces::MakeNodeInterface(context);
    context.warnings->Add(node::Warning::CLOCK_OUT_OF_SYNC, bilingual_str{"clock", "clock"});
    EXPECT_EQ(node->getWarnings().original, "clock");
    context.warnings->Add(kernel::Warning::LARGE_WORK_INVALID_CHAIN, bilingual_str{"fork", "fork"});
    const std::string joined = node->getWarnings().original;
    EXPECT_NE(joined.find("<hr />"), std::string::npos);
    // Comparing lengths (5 + 6 + 4 = 15) rules out a leading or trailing separator while leaving
    // the order of the two warnings open.
    EXPECT_EQ(joined.size(), std::string{"clock<hr />fork"}.size());
}

TEST(NodeInterface, StartShutdownLogsWhenTheRequestFails)
{
    node::NodeContext context;
    // Returning false reports that the request could not be sent; startShutdown returns nothing,
    // so the log is the place where this shows.
    context.shutdown_request = [] { return false; };
    auto node = interfaces::MakeNodeInterface(context);
    test::LogCapture log;
    node->startShutdown();
    EXPECT_NE(log.Text().find("Failed to send shutdown signal"), std::string::npos);
}

TEST(NodeInterface, RunRpcCommandMayReachEveryWalletAndCarriesTheUri)
{
    node::NodeContext context;
    auto node = interfaces::MakeNodeInterface(context);
    // A starting value that differs from the expected empty string, so the check below proves that
    // the command ran and was given an empty restriction.
    std::string restriction{"unset"};
    std::string uri;
    bool had_context{false};
    // The callback captures this test's locals by reference, and the table is given the address of
    // the command itself. It therefore has to be removed again before the test returns.
    const CRPCCommand probe{"test", "nodeifprobe",
                            [&](const JSONRPCRequest& request, UniValue& result, bool) {
                                restriction = request.wallet_restriction;
                                uri = request.uri;
                                // The cast throws unless the request holds exactly this pointer
                                // type; the comparison then shows that it is this test's context.
                                had_context = std::any_cast<node::NodeContext*>(request.context) == &context;
                                result = request.params;
                                return true;
                            },
                            {}, 1};
    g_rpc_table.appendCommand("nodeifprobe", &probe);
    // Requests are refused while the RPC server is still warming up, so this comes before the
    // first command.
    SetRPCWarmupFinished();
    UniValue params;
    params.MakeArray();
    params.Append(UniValue{3});
    const UniValue answer = node->runRpcCommand("nodeifprobe", params, "/wallet/my%20wallet");
    EXPECT_EQ(answer.Serialize(), "[3]");
    EXPECT_EQ(restriction, "");
    // The URI arrives as it was passed, with %20 not decoded.
    EXPECT_EQ(uri, "/wallet/my%20wallet");
    EXPECT_TRUE(had_context);
    try {
        UniValue none;
        none.MakeArray();
        node->runRpcCommand("nodeifnosuchcommand", none, "");
        // Reached only if the unknown command did not throw. Errors come as a UniValue object, and
        // the code checked below is the one JSON-RPC defines for a method that is not found.
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error["code"].getInt<int>(), -32601);
    }
    g_rpc_table.removeCommand("nodeifprobe", &probe);
}

TEST(NodeInterface, InitErrorWithDetailsListsTheLinesAfterTheMessage)
{
    node::NodeContext context;
    auto node = interfaces::MakeNodeInterface(context);
    std::vector<std::string> shown;
    unsigned int style{0};
    // The returned handle is kept in a variable, since dropping it would disconnect the callback
    // before the error is shown.
    auto handler = node->handleMessageBox([&](const bilingual_str& message, const std::string&, unsigned int s) {
        shown.push_back(message.original);
        style = s;
        return false;
    });
    EXPECT_FALSE(ShowInitErrorWithDetails(bilingual_str{"Settings file could not be read", "x"}, {"bad json", "line 3"}));
    ASSERT_EQ(shown.size(), 1u);
    // The message and its details arrive as one text: a colon after the message, then each detail
    // on a line of its own. The first string of the pair is used here, not the second one, "x".
    EXPECT_EQ(shown[0], "Settings file could not be read:\nbad json\nline 3");
    EXPECT_EQ(style, static_cast<unsigned int>(NodeUiSignals::MSG_ERROR));
}

// The pieces of the main start-up that can be checked in-process: the consensus-rule switch, the
// connection-manager settings from the options, and the notify workers with their quoting. The
// whole sequence, with its threads and shutdown, runs in the functional tests on the headless node.

#include <common/args.h>
#include <common/init.h>
#include <init/basic_setup.h>
#include <init/node_init.h>
#include <init/node_init_object.h>
#include <init/notify_worker.h>
#include <init/server_args.h>
#include <interfaces/chain.h>
#include <kernel/chain.h>
#include <kernel/chainparams_select.h>
#include <kernel/context.h>
#include <kernel/notifications_interface.h>
#include <net.h>
#include <netbase.h>
#include <node/context.h>
#include <node/interaction.h>
#include <node/kernel_notifications.h>
#include <node/ui_interface.h>
#include <node/warnings.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/logging.h>
#include <util/scheduler.h>
#include <util/sync.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    ArgsManager args;
    explicit Options(const std::vector<std::string>& argv)
    {
        AddServerArgs(args, /*can_listen_ipc=*/false);
        std::vector<const char*> raw{"halmiret-qt", "-regtest"};
        for (const auto& a : argv) raw.push_back(a.c_str());
        std::string error;
        EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(raw.size()), raw.data(), error)) << error;
        args.SetActiveNetwork(args.ActiveChainName());
        ChooseChainParams(ChainType::REGTEST);
    }
};

/** Collects what start-up shows as errors and warnings. */
struct Shown {
    std::vector<std::string> messages;
    boost::signals2::scoped_connection connection;
    Shown()
    {
        connection = g_node_ui_signals.ThreadSafeMessageBox.connect(
            [this](const bilingual_str& message, const std::string&, unsigned int) {
                messages.push_back(message.original);
                return false;
            });
    }
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool InitWaitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return false;
}

TEST(InitMain, ConsensusRulesAcceptOnlyTheExactName)
{
    const struct {
        std::vector<std::string> argv;
        bool ok;
        const char* error;
    } cases[] = {
        {{}, true, ""},
        {{"-consensusrules=rdts"}, true, ""},
        {{"-consensusrules=rdts", "-consensusrules=rdts"}, true, ""},
        {{"-consensusrules=RDTS"}, false, "Unknown rule specified in -consensusrules: RDTS"},
        {{"-consensusrules=rdts,x"}, false, "Unknown rule specified in -consensusrules: rdts,x"},
        {{"-consensusrules=rdts", "-consensusrules=other"}, false, "Unknown rule specified in -consensusrules: other"},
    };
    for (const auto& c : cases) {
        Options opts{c.argv};
        Shown shown;
        EXPECT_EQ(CheckConsensusRulesArg(opts.args), c.ok) << c.error;
        if (c.ok) {
            EXPECT_TRUE(shown.messages.empty());
        } else {
            ASSERT_EQ(shown.messages.size(), 1u);
            EXPECT_EQ(shown.messages[0], c.error);
        }
    }
}

TEST(InitMain, ConnectionSettingsFromTheOptions)
{
    // -listenonion=0 throughout: no Tor control thread is started by these cases.
    const struct {
        const char* name;
        std::vector<std::string> argv;
        bool ok;
        const char* shown; // a part of the one message shown, or empty for none
    } cases[] = {
        {"no binds", {}, true, ""},
        {"onion suffix", {"-bind=127.0.0.1:8000=onion"}, true, ""},
        {"unknown suffix", {"-bind=1.2.3.4=tor"}, false, "bind"},
        {"name not resolved", {"-bind=host.example:8000"}, false, "host.example:8000"},
        {"bad bind port", {"-bind=127.0.0.1:25"}, true, "-bind request to listen on port 25."},
        {"bad -port without binds", {"-port=25"}, true, "-port request to listen on port 25."},
        {"bad -port with a bind", {"-port=25", "-bind=127.0.0.1:8000"}, true, ""},
        {"blockfilters without the index", {"-whitelist=blockfilters@10.0.0.0/8"}, false,
         "Cannot grant blockfilters permission without -blockfilterindex."},
        {"bad whitelist", {"-whitelist=nonsense@10.0.0.0/8"}, false, "nonsense"},
        {"i2p only without sam", {"-onlynet=i2p"}, false, "-i2psam is not provided"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = c.argv;
        argv.push_back("-listenonion=0");
        Options opts{argv};
        if (opts.args.IsArgSpecified("-onlynet")) {
            g_reachable_networks.RemoveAll();
            g_reachable_networks.Add(NET_I2P);
        }
        node::NodeContext node;
        Shown shown;
        CConnman::Options connman;
        EXPECT_EQ(BuildConnmanOptions(node, opts.args, 0, connman), c.ok);
        g_reachable_networks.Reset();
        if (*c.shown) {
            ASSERT_EQ(shown.messages.size(), 1u);
            EXPECT_NE(shown.messages[0].find(c.shown), std::string::npos) << shown.messages[0];
        } else {
            EXPECT_TRUE(shown.messages.empty()) << shown.messages.front();
        }
    }
}

TEST(InitMain, ConnectionTargetsAndOutboundChoice)
{
    {
        Options opts{{"-listenonion=0"}};
        node::NodeContext node;
        CConnman::Options connman;
        ASSERT_TRUE(BuildConnmanOptions(node, opts.args, 12345, connman));
        EXPECT_TRUE(connman.m_bind_on_any);
        ASSERT_EQ(connman.m_onion_binds.size(), 1u);
        // The onion service target is the loopback address at the default port plus one.
        EXPECT_EQ(connman.m_onion_binds[0].ToStringAddrPort(),
                  "127.0.0.1:" + std::to_string(Params().GetDefaultPort() + 1));
        EXPECT_EQ(connman.m_max_upload_target, 12345u);
        EXPECT_TRUE(connman.m_use_addrman_outgoing);
        // Local peers may use bloom filters unless the node serves them to everyone.
        EXPECT_EQ(connman.m_whitelist_incoming.size(), 2u);
    }
    {
        Options opts{{"-listenonion=0", "-connect=0", "-maxsendbuffer=5000"}};
        node::NodeContext node;
        CConnman::Options connman;
        ASSERT_TRUE(BuildConnmanOptions(node, opts.args, 0, connman));
        EXPECT_FALSE(connman.m_use_addrman_outgoing);
        EXPECT_TRUE(connman.m_specified_outgoing.empty());
        EXPECT_EQ(connman.m_send_buffer_max, 5'000'000u);
    }
    {
        Options opts{{"-listenonion=0", "-connect=127.0.0.2", "-peerbloomfilters=0", "-bind=[::]:8000=onion"}};
        node::NodeContext node;
        CConnman::Options connman;
        ASSERT_TRUE(BuildConnmanOptions(node, opts.args, 0, connman));
        EXPECT_EQ(connman.m_specified_outgoing, std::vector<std::string>{"127.0.0.2"});
        EXPECT_TRUE(connman.m_whitelist_incoming.empty());
        EXPECT_FALSE(connman.m_bind_on_any);
        EXPECT_TRUE(connman.m_binds.empty());
    }
}

TEST(InitMain, NotifyWorkerRunsInOrderAndBoundsItsQueue)
{
    test::TempDir dir;
    const std::string out = fs::PathToString(dir / "out");
    {
        NotifyWorker worker{"testnotify", 3};
        // The first command holds the worker until the gate file exists, so the queue fills.
        const std::string gate = fs::PathToString(dir / "gate");
        const std::string started = fs::PathToString(dir / "started");
        ASSERT_TRUE(worker.Enqueue("touch '" + started + "'; while [ ! -e '" + gate + "' ]; do sleep 0.01; done; echo 0 >> '" +
                                   out + "'"));
        ASSERT_TRUE(InitWaitFor([&] { return fs::exists(dir / "started"); }));
        EXPECT_TRUE(worker.Enqueue("echo 1 >> '" + out + "'"));
        EXPECT_TRUE(worker.Enqueue("echo 2 >> '" + out + "'"));
        EXPECT_TRUE(worker.Enqueue("echo 3 >> '" + out + "'"));
        // A fourth waiting command does not fit; a burst cannot start a shell per entry.
        EXPECT_FALSE(worker.Enqueue("echo 4 >> '" + out + "'"));
        std::ofstream{dir / "gate"} << "";
        ASSERT_TRUE(InitWaitFor([&] { return ReadFile(dir / "out") == "0\n1\n2\n3\n"; })) << ReadFile(dir / "out");
        EXPECT_TRUE(worker.Stop(std::chrono::milliseconds{2000}));
        EXPECT_FALSE(worker.Enqueue("echo 5 >> '" + out + "'"));
    }
    EXPECT_EQ(ReadFile(dir / "out"), "0\n1\n2\n3\n");
}

TEST(InitMain, NotifyWorkerStopIsBoundedByAHangingCommand)
{
    test::TempDir dir;
    NotifyWorker worker{"testnotify", 4};
    const std::string started = fs::PathToString(dir / "started");
    ASSERT_TRUE(worker.Enqueue("touch '" + started + "'; sleep 1"));
    ASSERT_TRUE(worker.Enqueue("touch '" + fs::PathToString(dir / "never") + "'"));
    ASSERT_TRUE(InitWaitFor([&] { return fs::exists(dir / "started"); }));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(worker.Stop(std::chrono::milliseconds{200}));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds{2000});
    // What was still queued is dropped, not run later.
    std::this_thread::sleep_for(std::chrono::milliseconds{1300});
    EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST(InitMain, BlockNotifyValuesReachTheShellQuoted)
{
    test::TempDir dir;
    const std::string out = fs::PathToString(dir / "out");
    const struct {
        std::string value;
    } cases[] = {
        {"00000000000000000000000000000000000000000000000000000000000000ff"},
        // Not a hash, but whatever comes in stays one word the shell does not interpret.
        {"x'; touch '" + fs::PathToString(dir / "escaped") + "'; echo '"},
        {"$(touch " + fs::PathToString(dir / "escaped") + ")"},
    };
    for (const auto& c : cases) {
        const std::string command = BlockNotifyCommand("echo %s > '" + out + "'", c.value);
        NotifyWorker worker{"testnotify", 1};
        ASSERT_TRUE(worker.Enqueue(command));
        ASSERT_TRUE(InitWaitFor([&] { return ReadFile(dir / "out") == c.value + "\n"; })) << ReadFile(dir / "out");
        worker.Stop(std::chrono::milliseconds{2000});
        EXPECT_FALSE(fs::exists(dir / "escaped"));
    }
    EXPECT_EQ(BlockNotifyCommand("a %s b %s", "ab"), "a 'ab' b 'ab'");
}

TEST(InitMain, BlockNotifyRunsForEachTipAfterTheDownloadOnly)
{
    test::TempDir dir;
    const std::string out = fs::PathToString(dir / "out");
    Options opts{{"-blocknotify=echo %s >> '" + out + "'", "-blocknotify=echo second >> '" + out + "'"}};
    StartBlockNotify(opts.args);
    uint256 hashes[3];
    CBlockIndex entries[3];
    for (int i = 0; i < 3; ++i) {
        hashes[i].SetFromHex(std::string(63, '0') + char('1' + i));
        entries[i].phashBlock = &hashes[i];
    }
    g_node_ui_signals.NotifyBlockTip(SynchronizationState::INIT_DOWNLOAD, &entries[0]);
    g_node_ui_signals.NotifyBlockTip(SynchronizationState::INIT_REINDEX, &entries[0]);
    g_node_ui_signals.NotifyBlockTip(SynchronizationState::POST_INIT, nullptr);
    g_node_ui_signals.NotifyBlockTip(SynchronizationState::POST_INIT, &entries[1]);
    g_node_ui_signals.NotifyBlockTip(SynchronizationState::POST_INIT, &entries[2]);
    const std::string expected = hashes[1].GetHex() + "\nsecond\n" + hashes[2].GetHex() + "\nsecond\n";
    EXPECT_TRUE(InitWaitFor([&] { return ReadFile(dir / "out") == expected; })) << ReadFile(dir / "out");
    StopNotifyWorkers(std::chrono::milliseconds{2000});
    // After shutdown's stop nothing more runs, even when a tip still arrives.
    g_node_ui_signals.NotifyBlockTip(SynchronizationState::POST_INIT, &entries[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    EXPECT_EQ(ReadFile(dir / "out"), expected);
}

} // namespace

namespace {

/** Plays a disk whose free space per directory the test sets; directories it doesn't name have
 *  plenty. Restores the real query when done. */
struct FakeDisk {
    std::map<fs::path, uint64_t> free;
    FakeDisk()
    {
        SetFreeSpaceQueryForTesting([this](const fs::path& dir) -> std::optional<uint64_t> {
            const auto it = free.find(dir);
            return it == free.end() ? uint64_t{1} << 50 : it->second;
        });
    }
    ~FakeDisk() { SetFreeSpaceQueryForTesting({}); }
};

} // namespace

TEST(InitMain, DiskSpaceAtStartup)
{
    constexpr uint64_t MIB{1024 * 1024};
    test::TempDir dir;
    Options options{{"-datadir=" + fs::PathToString(dir.path())}};
    const fs::path net_dir = options.args.ResolveDataDir(/*net_specific=*/true);
    const fs::path blocks_dir = options.args.BlocksDirPath();
    const struct {
        const char* name;
        uint64_t net_free, blocks_free;
        std::optional<uint64_t> block_files;
        bool ok;
        const char* shown; // start of the one message shown, or none
    } cases[]{
        {"plenty", 1000 * MIB, 1000 * MIB, 500 * MIB, true, nullptr},
        {"data directory low", 50 * MIB - 1, 1000 * MIB, std::nullopt, false, "Error: Disk space is low for"},
        {"blocks directory low", 1000 * MIB, 50 * MIB - 1, std::nullopt, false, "Error: Disk space is low for"},
        {"exactly 50 MiB", 50 * MIB, 50 * MIB, std::nullopt, true, nullptr},
        {"fresh chain too big", 1000 * MIB, 500 * MIB, 451 * MIB, true, "Disk space for"},
        {"fresh chain fits", 1000 * MIB, 500 * MIB, 450 * MIB, true, nullptr},
    };
    for (const auto& c : cases) {
        FakeDisk disk;
        disk.free[net_dir] = c.net_free;
        disk.free[blocks_dir] = c.blocks_free;
        Shown shown;
        EXPECT_EQ(CheckDiskSpaceAtStartup(options.args, c.block_files), c.ok) << c.name;
        if (c.shown) {
            ASSERT_EQ(shown.messages.size(), 1u) << c.name;
            EXPECT_EQ(shown.messages[0].rfind(c.shown, 0), 0u) << c.name << ": " << shown.messages[0];
        } else {
            EXPECT_TRUE(shown.messages.empty()) << c.name;
        }
    }
    FakeDisk disk;
    disk.free[blocks_dir] = 500 * MIB;
    Shown shown;
    EXPECT_TRUE(CheckDiskSpaceAtStartup(options.args, 2'500'000'000));
    ASSERT_EQ(shown.messages.size(), 1u);
    EXPECT_NE(shown.messages[0].find("Approximately 3 GB of data"), std::string::npos) << shown.messages[0];
}

TEST(InitMain, PeriodicDiskCheckRequestsShutdownBelow100MiB)
{
    constexpr uint64_t MIB{1024 * 1024};
    test::TempDir dir;
    Options options{{"-datadir=" + fs::PathToString(dir.path())}};
    node::NodeContext node;
    node.args = &options.args;
    int requests{0};
    node.shutdown_request = [&] {
        ++requests;
        return true;
    };
    FakeDisk disk;
    const fs::path blocks_dir = options.args.BlocksDirPath();
    for (const auto& [free, expected] : std::vector<std::pair<uint64_t, int>>{{100 * MIB, 0}, {100 * MIB - 1, 1}, {0, 2}}) {
        disk.free[blocks_dir] = free;
        CheckDiskSpace(node);
        EXPECT_EQ(requests, expected) << free;
    }
    node.args = nullptr;
}

TEST(InitMain, SoftwareExpiryNoticesAreDueAtTheirTimes)
{
    using std::chrono::seconds;
    constexpr int64_t NOW{1'800'000'000};
    constexpr int64_t DAY{24 * 60 * 60};
    constexpr int64_t CENTURY{int64_t{100} * 365 * DAY};
    const struct {
        int64_t expiry;
        int64_t notice, expired;
    } cases[]{
        {NOW + 10 * DAY, 1, 10 * DAY},        // within 28 days: the notice at once
        {NOW + 60 * DAY, 32 * DAY, 60 * DAY}, // 28 days before
        {NOW + 28 * DAY + 5, 5, 28 * DAY + 5},
        {NOW - 1, 1, 2}, // already past
        {-5, 1, 2},      // negative dates count as past
        {std::numeric_limits<int64_t>::min(), 1, 2},
        {std::numeric_limits<int64_t>::max(), CENTURY, CENTURY}, // no overflow, bounded
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SoftwareExpiryDelays(c.expiry, NOW), std::make_pair(seconds{c.notice}, seconds{c.expired}))
            << c.expiry;
    }

    // Both notices raise the one warning (the second replacing the first) and show a message box.
    node::Warnings warnings;
    std::atomic<int> exit_status{0};
    node::KernelNotifications notifications{[] { return true; }, exit_status, warnings};
    // Shown on the scheduler's thread, counted on this one.
    Mutex boxes_mutex;
    std::vector<std::pair<std::string, unsigned int>> boxes;
    boost::signals2::scoped_connection connection = g_node_ui_signals.ThreadSafeMessageBox.connect(
        [&](const bilingual_str&, const std::string& caption, unsigned int style) {
            LOCK(boxes_mutex);
            boxes.emplace_back(caption, style);
            return false;
        });
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread{[&] { scheduler.ServiceQueue(); }};
    ScheduleSoftwareExpiryNotices(scheduler, notifications, 0, NOW);
    ScheduleSoftwareExpiryNotices(scheduler, notifications, NOW + 1, NOW);
    scheduler.MockForward(seconds{2});
    EXPECT_TRUE(InitWaitFor([&] { return WITH_LOCK(boxes_mutex, return boxes.size()) == 2; }));
    scheduler.Stop();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0], std::make_pair(std::string{"Warning"}, 0x401u));
    EXPECT_EQ(boxes[1], std::make_pair(std::string{"Error"}, 0x402u));
    ASSERT_EQ(warnings.Messages().size(), 1u);
    EXPECT_EQ(warnings.Messages()[0].original,
              "This software is expired, and may be out of consensus. You must choose to upgrade or override this "
              "expiration.");
}

// ---- The chain clients' passes through start-up and shutdown ----------------------------------

namespace {

/** A chain client that logs each pass it is given as "client <name>: <pass>". */
class PassLogger final : public interfaces::ChainClient
{
public:
    PassLogger(std::string name, bool verify) : m_name{std::move(name)}, m_verify{verify} {}

    void registerRpcs() override { Log("registerRpcs"); }
    bool verifyWallets() override
    {
        Log("verifyWallets");
        return m_verify;
    }
    bool loadStartupWallets() override
    {
        Log("loadStartupWallets");
        return true;
    }
    void startWallets(CScheduler&) override { Log("startWallets"); }
    void flushWallets() override { Log("flushWallets"); }
    void stopWallets() override { Log("stopWallets"); }
    void setMockTime(int64_t) override {}
    void schedulerMockForward(std::chrono::seconds) override {}

private:
    void Log(const std::string& pass) { LogInfo("client %s: %s\n", m_name, pass); }

    std::string m_name;
    bool m_verify;
};

/** In a child: the headless node's whole life over a fresh regtest directory with the options
 *  `extra` and two logging clients, the first of which answers `verify`. What start-up answered,
 *  each message it showed logged as "shown: <text>"; nothing when the set-up before it failed or
 *  shutdown left a client behind. `before_start` and `after_start`, when given, run just before
 *  start-up and between start-up and shutdown. */
std::optional<bool> RunNode(const fs::path& datadir, bool verify, const std::vector<std::string>& extra,
                            const std::function<void()>& after_start = {},
                            const std::function<void(node::NodeContext&)>& before_start = {})
{
    init::NodeProcessInit init_object;
    node::NodeContext& node = init_object.context();
    AddServerArgs(g_args, init_object.canListenIpc());
    const std::string datadir_arg = "-datadir=" + fs::PathToString(datadir);
    std::vector<const char*> argv{"halmiret-node-test", "-regtest",         datadir_arg.c_str(), "-listen=0",
                                  "-connect=0",         "-dnsseed=0",       "-fixedseeds=0",     "-natpmp=0",
                                  "-server=0",          "-printtoconsole=0"};
    for (const std::string& arg : extra) argv.push_back(arg.c_str());
    std::string error;
    if (!g_args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) return std::nullopt;
    InstallChainParamsSelectors();
    if (common::InitConfig(g_args)) return std::nullopt;
    node.warnings = std::make_unique<node::Warnings>();
    InitParameterInteraction(g_args);
    kernel::Context kernel;
    if (!AppInitBasicSetup(g_args) || !AppInitParameterInteraction(g_args) || !AppInitSanityChecks(kernel, g_args) ||
        !AppInitLockDirectories(g_args) || !AppInitInterfaces(node) || !node.chain) {
        return std::nullopt;
    }
    node.chain_clients.push_back(std::make_unique<PassLogger>("one", verify));
    node.chain_clients.push_back(std::make_unique<PassLogger>("two", true));
    std::optional<bool> started;
    {
        const Shown shown;
        if (before_start) before_start(node);
        started = AppInitMain(node);
        for (const std::string& message : shown.messages) LogInfo("shown: %s\n", message);
    }
    if (after_start) after_start();
    (void)node.shutdown_request();
    Interrupt(node);
    Shutdown(node);
    if (!node.chain_clients.empty()) return std::nullopt;
    return started;
}

/** RunNode without further options; true when start-up answered `verify`. */
bool RunNodeWithClients(const fs::path& datadir, bool verify) { return RunNode(datadir, verify, {}) == verify; }

/** The lines of `log` that start with "client ", in order; the child's log may hold each line
 *  twice in a row (its file and its standard output), so a repeat counts once. */
std::vector<std::string> ClientLines(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream stream{log};
    for (std::string line; std::getline(stream, line);) {
        const size_t at = line.find("client ");
        if (at == std::string::npos) continue;
        line = line.substr(at);
        if (lines.empty() || lines.back() != line) lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace

TEST(InitMain, ChainClientsPassThroughStartupAndShutdownInOrder)
{
    EnsureEccStarted();
    test::TempDir dir;
    fs::create_directories(dir / "data");
    const test::ChildOutcome outcome = test::RunInChild(dir.path(), [&] { return RunNodeWithClients(dir / "data", true); });
    ASSERT_TRUE(outcome.success) << outcome.log;
    // Each pass goes over every client before the next begins.
    EXPECT_EQ(ClientLines(outcome.log),
              (std::vector<std::string>{"client one: registerRpcs", "client two: registerRpcs",
                                        "client one: verifyWallets", "client two: verifyWallets",
                                        "client one: loadStartupWallets", "client two: loadStartupWallets",
                                        "client one: startWallets", "client two: startWallets",
                                        "client one: flushWallets", "client two: flushWallets",
                                        "client one: stopWallets", "client two: stopWallets"}));
    // The wallets load before the wait for the first tip and start once the node runs.
    const std::string& log = outcome.log;
    ASSERT_NE(log.find("block tree size"), std::string::npos);
    EXPECT_LT(log.find("client one: loadStartupWallets"), log.find("block tree size"));
    EXPECT_LT(log.find("block tree size"), log.find("client one: startWallets"));
}

TEST(InitMain, AFalseVerificationEndsStartup)
{
    EnsureEccStarted();
    test::TempDir dir;
    fs::create_directories(dir / "data");
    const test::ChildOutcome outcome = test::RunInChild(dir.path(), [&] { return RunNodeWithClients(dir / "data", false); });
    ASSERT_TRUE(outcome.success) << outcome.log;
    // Nothing after the failed verification runs; shutdown still flushes and stops every client.
    EXPECT_EQ(ClientLines(outcome.log),
              (std::vector<std::string>{"client one: registerRpcs", "client two: registerRpcs",
                                        "client one: verifyWallets", "client one: flushWallets",
                                        "client two: flushWallets", "client one: stopWallets",
                                        "client two: stopWallets"}));
}

// A library may end the process with exit() while the node runs, as the window toolkit does when
// its display goes: the node still stops first, joins its threads (the server's among them, which
// would otherwise end the process by std::terminate) and flushes, and the exit goes on with its
// own status.
TEST(InitMain, AnExitTheNodeDidNotChooseStopsTheNodeFirst)
{
    EnsureEccStarted();
    test::TempDir dir;
    const std::vector<std::string> server{"-server=1", "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1",
                                          "-rpcport=" + std::to_string(test::FreeLoopbackPort())};
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, server}) {
        SCOPED_TRACE(extra.empty() ? "without the server" : "with the server");
        const fs::path data = dir / "data";
        fs::remove_all(data);
        fs::create_directories(data);
        const test::ChildEnd end = test::RunForStatus(
            dir.path(), [&] { return RunNode(data, /*verify=*/true, extra, [] { std::exit(5); }).has_value(); });
        EXPECT_TRUE(end.Exited(5)) << end.status << "\n" << end.log;
        const std::vector<std::string> lines = ClientLines(end.log);
        EXPECT_EQ(std::vector<std::string>(lines.end() - std::min<size_t>(lines.size(), 2), lines.end()),
                  (std::vector<std::string>{"client one: flushWallets", "client two: flushWallets"}))
            << end.log;
        EXPECT_TRUE(test::Contains(end.log, "Shutdown: done")) << end.log;
    }
}

// A shutdown requested before start-up begins its servers (a signal in the first moments): the
// interrupt that follows it found nothing to interrupt yet, and what start-up then starts must
// still end, so the node stops instead of waiting for ever.
TEST(InitMain, AShutdownRequestedBeforeTheServersStartStillEnds)
{
    EnsureEccStarted();
    test::TempDir dir;
    fs::create_directories(dir / "data");
    const std::vector<std::string> server{"-server=1", "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1",
                                          "-rpcport=" + std::to_string(test::FreeLoopbackPort())};
    const test::ChildEnd end = test::RunForStatus(dir.path(), [&] {
        auto run = std::async(std::launch::async, [&] {
            return RunNode(dir / "data", /*verify=*/true, server, {}, [](node::NodeContext& node) {
                (void)node.shutdown_request();
                Interrupt(node);
            });
        });
        if (run.wait_for(std::chrono::seconds{30}) != std::future_status::ready) {
            LogInfo("the node did not stop\n");
            std::_Exit(7);
        }
        return run.get() == true;
    });
    EXPECT_TRUE(end.Exited(0)) << end.status << "\n" << end.log;
}

// An exit before start-up began (the instance that hands a payment link to the one already
// running ends so) has no node to stop.
TEST(InitMain, AnExitBeforeStartupStopsNothing)
{
    test::TempDir dir;
    const test::ChildEnd end = test::RunForStatus(dir.path(), [] {
        init::NodeProcessInit init_object;
        std::exit(5);
        return true;
    });
    EXPECT_TRUE(end.Exited(5)) << end.status << "\n" << end.log;
    EXPECT_FALSE(test::Contains(end.log, "Shutdown")) << end.log;
}

// An option start-up cannot use ends it at its own step, with a message naming the option: the
// wallets are not even verified.
TEST(InitMain, AnUnusableOptionEndsStartupAtItsStep)
{
    EnsureEccStarted();
    test::TempDir dir;
    const fs::path pid_path = dir / "missing" / "node.pid";
    struct Case {
        std::vector<std::string> args;
        std::string shown;
    };
    const Case cases[]{
        {{"-maxuploadtarget=lots"}, "Unable to parse -maxuploadtarget: 'lots'"},
        {{"-pid=" + fs::PathToString(pid_path)},
         "Unable to create the PID file '" + fs::PathToString(pid_path) + "': "},
        {{"-consensusrules=other"}, "Unknown rule specified in -consensusrules: other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const fs::path data = dir / "data";
        fs::remove_all(data);
        fs::create_directories(data);
        const test::ChildOutcome outcome =
            test::RunInChild(dir.path(), [&] { return RunNode(data, /*verify=*/true, c.args) == false; });
        ASSERT_TRUE(outcome.success) << outcome.log;
        EXPECT_NE(outcome.log.find("shown: " + c.shown), std::string::npos) << outcome.log;
        EXPECT_EQ(outcome.log.find("client one: verifyWallets"), std::string::npos) << outcome.log;
    }
    EXPECT_FALSE(fs::exists(pid_path));
}

// A failed coin read shows its text before the process ends. The reading thread may hold a lock
// the window's thread waits for (a wallet's, while it commits a payment), so a box it waits for
// without end could never appear: the node would hang instead of ending.
TEST(CoinsReadErrorBox, TheBoxIsShownAndAWindowThatCannotShowItNeverHoldsTheNodeForEver)
{
    struct Case {
        const char* name;
        bool window_stuck;
    };
    for (const Case c :
         {Case{"a window that closes the box", false}, Case{"a window waiting for the reader's lock", true}}) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<std::string> shown;
        std::future<std::string> shown_text = shown.get_future();
        boost::signals2::scoped_connection box = g_node_ui_signals.ThreadSafeMessageBox.connect(
            [&shown, released, stuck = c.window_stuck](const bilingual_str& message, const std::string&, unsigned int) {
                shown.set_value(message.original);
                if (stuck) released.wait();
                return false;
            });
        const auto started = std::chrono::steady_clock::now();
        std::future<void> returned = std::async(std::launch::async, [] {
            ShowCoinsReadError("The coin database is damaged (000005.ldb: the file is cut short)",
                               std::chrono::milliseconds{300});
        });
        const bool came_back = returned.wait_for(std::chrono::seconds{20}) == std::future_status::ready;
        release.set_value();
        EXPECT_TRUE(came_back);
        if (!came_back) returned.wait();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{20});
        ASSERT_EQ(shown_text.wait_for(std::chrono::seconds{20}), std::future_status::ready);
        EXPECT_EQ(shown_text.get(), "Error reading from database, shutting down. The coin database is damaged "
                                    "(000005.ldb: the file is cut short)");
        // The box's own thread has let go of this case's handler before the next one.
        box.disconnect();
    }
}

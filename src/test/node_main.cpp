// halmiret-node-test: the node without its window, for the functional tests. It runs the steps of
// the interface's start-up that are not about the interface, in the same order, so the same
// command line and configuration work for both programs: the interface's own options are accepted
// and ignored. Built with the tests and never installed.

#include <common/args.h>
#include <common/init.h>
#include <common/system.h>
#include <init/basic_setup.h>
#include <init/node_init.h>
#include <init/node_init_object.h>
#include <init/server_args.h>
#include <kernel/chainparams_select.h>
#include <kernel/context.h>
#include <node/context.h>
#include <node/import.h>
#include <node/interaction.h>
#include <node/kernel_notifications.h>
#include <node/ui_interface.h>
#include <node/warnings.h>
#include <script/key.h>
#include <test/util/sqlite_fault_vfs.h>
#include <util/fs.h>
#include <util/logging.h>
#include <util/sync.h>
#include <util/thread.h>
#include <util/translation.h>
#include <validation.h>
#include <wallet/migrate_mark.h>
#include <wallet/wallet_registry.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

const TranslateFn G_TRANSLATION_FUN{nullptr};

namespace {

using StepHook = std::function<void(const char* step)>;

/** HALMIRET_TEST_CLEANUP_FAULT_FILE=<path>: while a file exists at <path>, each removal of a
 *  failed migration's or restore's clean-up, and the rollback's putting back of the legacy
 *  file, fails with an I/O error, as on a wallet disk that died under the rollback. */
void InstallCleanUpFaultHook()
{
    const char* value = std::getenv("HALMIRET_TEST_CLEANUP_FAULT_FILE");
    if (!value || !*value) return;
    wallet::SetCleanUpRemovalHookForTesting([control = std::string{value}](const fs::path&) {
        std::error_code ec;
        return fs::exists(fs::PathFromString(control), ec) ? std::make_error_code(std::errc::io_error)
                                                           : std::error_code{};
    });
}

/** `variable`=<k> (HALMIRET_TEST_MIGRATION_KILL_AFTER, HALMIRET_TEST_CREATION_KILL_AFTER,
 *  HALMIRET_TEST_COPY_KILL_AFTER): the process kills itself (SIGKILL, as a crash would stop it)
 *  once the k-th step of a wallet migration, of a wallet creation, or of a whole-file copy (a
 *  restore) is done, after naming the step ("<what> step <k>: <step>")
 *  on standard error. Empty when the variable is unset. */
StepHook KillHook(const char* variable, const char* what)
{
    const char* value = std::getenv(variable);
    if (!value) return {};
    const int kill_after = std::atoi(value);
    if (kill_after <= 0) return {};
    // A count of each hook's own: the lambda's type, and so a static in it, is shared by both.
    return [kill_after, what, done = std::make_shared<std::atomic<int>>(0)](const char* step) {
        if (++*done != kill_after) return;
        std::fprintf(stderr, "%s step %d: %s\n", what, kill_after, step);
        std::fflush(stderr);
        std::raise(SIGKILL);
    };
}

/** Installs through `set_hook` one hook that calls each of `hooks` that is set, in turn: the
 *  hooks of one operation combine (a load failure that starts a rollback, then a kill at one of
 *  the rollback's steps). */
void InstallStepHooks(void (*set_hook)(StepHook), std::vector<StepHook> hooks)
{
    std::erase_if(hooks, [](const StepHook& hook) { return !hook; });
    if (hooks.empty()) return;
    set_hook([hooks = std::move(hooks)](const char* step) {
        for (const StepHook& hook : hooks) hook(step);
    });
}

/** HALMIRET_TEST_WALLET_FAULT_FILE=<path>: once a file exists at <path>, the n-th write to a
 *  wallet's database file (n its text, 1 when empty) and every one after it fail with an I/O
 *  error, as on a disk turned read-only or dying, until the file is removed. Journals are still
 *  written, so a transaction that fails at the database file leaves a journal the file cannot be
 *  rolled back with. Every wallet file then goes through the test VFS, whose syncs never reach
 *  the disk. */
void InstallWalletFaultHook(std::optional<test::FaultVfsScope>& vfs)
{
    const char* value = std::getenv("HALMIRET_TEST_WALLET_FAULT_FILE");
    if (!value || !*value) return;
    vfs.emplace();
    vfs->ArmWhile({.op = test::FaultOp::WRITE,
                   .counted = test::FaultOp::WRITE,
                   .code = SQLITE_IOERR_WRITE,
                   .persistent = true,
                   .files = test::FaultFiles::DATABASES},
                  [control = std::string{value}]() -> std::optional<int> {
                      std::ifstream file{control};
                      if (!file) return std::nullopt;
                      int nth{1};
                      if (!(file >> nth)) nth = 1;
                      return nth;
                  });
}

/** HALMIRET_TEST_MIGRATION_STOP_AT=<step>: the process sends itself SIGTERM, as a service stop
 *  would, once a wallet migration's step of that name is done, after naming it ("migration
 *  stopped at: <step>") on standard error. */
StepHook MigrationStopHook()
{
    const char* value = std::getenv("HALMIRET_TEST_MIGRATION_STOP_AT");
    if (!value || !*value) return {};
    return [at = std::string{value}](const char* step) {
        if (at != step) return;
        std::fprintf(stderr, "migration stopped at: %s\n", step);
        std::fflush(stderr);
        std::raise(SIGTERM);
    };
}

/** HALMIRET_TEST_MIGRATION_FAIL_LOAD=<name>: once a wallet migration has put its migrated wallet
 *  in place, every load of the wallet <name> in this process fails ("Wallet already loading."),
 *  as a load of it in progress would make it: the migration rolls back. */
StepHook MigrationLoadFailure()
{
    const char* value = std::getenv("HALMIRET_TEST_MIGRATION_FAIL_LOAD");
    if (!value || !*value) return {};
    return [name = std::string{value}](const char* step) {
        if (std::string_view{step} != "migrated wallet in place") return;
        LOCK(wallet::g_loading_mutex);
        wallet::g_loading_names.insert(name);
    };
}

/** HALMIRET_TEST_FATAL_AFTER_IMPORT=1: the start reports a fatal error once its import has
 *  activated the chain, where a failed activation reports its own, while the network threads
 *  are being started ("Fatal error asked for after the start's activation." in the log). */
void InstallFatalAfterImport()
{
    const char* value = std::getenv("HALMIRET_TEST_FATAL_AFTER_IMPORT");
    if (!value || std::strcmp(value, "1") != 0) return;
    node::SetImportedHookForTesting([](ChainstateManager& chainman) {
        (void)chainman.ReportFatalError("Fatal error asked for after the start's activation.");
    });
}

int Run(int argc, char** argv)
{
    SetupProcessEnvironment();
    std::optional<test::FaultVfsScope> wallet_faults;
    InstallWalletFaultHook(wallet_faults);
    InstallCleanUpFaultHook();
    // The load failure first: a kill or stop at the step that places the migrated wallet then
    // meets the failure already armed.
    InstallStepHooks(
        wallet::SetMigrationStepHookForTesting,
        {MigrationLoadFailure(), MigrationStopHook(), KillHook("HALMIRET_TEST_MIGRATION_KILL_AFTER", "migration")});
    InstallStepHooks(wallet::SetCreationStepHookForTesting,
                     {KillHook("HALMIRET_TEST_CREATION_KILL_AFTER", "creation")});
    InstallStepHooks(wallet::SetCopyStepHookForTesting, {KillHook("HALMIRET_TEST_COPY_KILL_AFTER", "copy")});
    InstallFatalAfterImport();
    // The same initialisation object as the interface's start-up makes: it owns the node context.
    init::NodeProcessInit init_object;
    node::NodeContext& node = init_object.context();
    g_node_ui_signals.ThreadSafeMessageBox.connect(noui_ThreadSafeMessageBox);
    g_node_ui_signals.ThreadSafeQuestion.connect(noui_ThreadSafeQuestion);
    g_node_ui_signals.InitMessage.connect(noui_InitMessage);

    ArgsManager& args = g_args;
    AddServerArgs(args, init_object.canListenIpc());
    // The node's table already holds the interface's other options as hidden names.
    args.AddHiddenOptions({"-guisettingsdir"});
    std::string error;
    if (!args.ParseCommandLine(argc, argv, error)) {
        std::fprintf(stderr, "Error: %s\n", error.c_str());
        return EXIT_FAILURE;
    }
    if (args.HelpOptionGiven()) {
        std::fputs(args.BuildHelpText().c_str(), stdout);
        return EXIT_SUCCESS;
    }
    InstallChainParamsSelectors();
    if (const auto config_error = common::InitConfig(args)) {
        ShowInitErrorWithDetails(config_error->message, config_error->details);
        return EXIT_FAILURE;
    }

    node.warnings = std::make_unique<node::Warnings>();
    InitLogging(args);
    InitParameterInteraction(args);
    kernel::Context kernel;
    // The signing context the sanity checks exercise and validation uses; until the end.
    ECC_Start();
    if (!AppInitBasicSetup(args) || !AppInitParameterInteraction(args) || !AppInitSanityChecks(kernel, args) ||
        !AppInitLockDirectories(args) || !AppInitInterfaces(node)) {
        return EXIT_FAILURE;
    }

    std::thread init{&util::RunNamedThread, "qt-init", [&node] {
        try {
            if (!AppInitMain(node)) {
                node.exit_status = EXIT_FAILURE;
                (void)node.shutdown_request();
            }
        } catch (const std::exception& e) {
            LogError("Start-up failed: %s\n", e.what());
            node.exit_status = EXIT_FAILURE;
            (void)node.shutdown_request();
        }
    }};
    (void)g_shutdown->wait();
    // Whatever start-up still does stops at its next shutdown check; then the two stages.
    Interrupt(node);
    init.join();
    // A start-up still running at the interrupt may have started more since.
    InterruptThreads(node);
    Shutdown(node);
    ECC_Stop();
    return node.exit_status.load();
}

} // namespace

int main(int argc, char** argv)
{
    // On for every functional test; a node being timed (the sync benchmark) turns it off with
    // HALMIRET_CHECK_LOCK_ORDER=0, as its records are shared by every thread that takes a lock.
    const char* checks = std::getenv("HALMIRET_CHECK_LOCK_ORDER");
    if (!checks || std::strcmp(checks, "0") != 0) EnableLockOrderChecks();
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return EXIT_FAILURE;
    }
}

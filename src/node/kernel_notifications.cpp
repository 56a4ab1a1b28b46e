#include <node/kernel_notifications.h>

#include <common/args.h>
#include <common/system.h>
#include <kernel/chain.h>
#include <node/ui_interface.h>
#include <node/warnings.h>
#include <util/logging.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/thread.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

namespace node {
namespace {

/** Runs `func` on a detached thread named `name`; on the calling thread when no thread can be
 *  started, since the work must still happen. */
void RunDetached(const char* name, std::function<void()> func)
{
    try {
        std::thread{[name, func] { util::RunNamedThread(name, func); }}.detach();
    } catch (const std::system_error& e) {
        LogWarning("Could not start the %s thread (%s); running it here\n", name, e.what());
        func();
    }
}

void AlertNotify(const std::string& command_format, const std::string& message)
{
    if (command_format.empty()) return;
    // A thread of its own: the command may take any time, and the caller may hold cs_main.
    RunDetached("alertnotify", [command = FormatAlertNotifyCommand(command_format, message)] { runCommand(command); });
}

} // namespace

KernelNotifications::KernelNotifications(std::function<bool()> shutdown_request, std::atomic<int>& exit_status,
                                         node::Warnings& warnings)
    : m_shutdown_request{std::move(shutdown_request)}, m_exit_status{exit_status}, m_warnings{warnings}
{
}

kernel::InterruptResult KernelNotifications::blockTip(SynchronizationState state, const CBlockIndex& index)
{
    {
        LOCK(m_tip_block_mutex);
        m_last_tip = TipInfo{index.GetBlockHash(), index.nHeight, static_cast<int64_t>(index.nTime)};
        m_tip_block_cv.notify_all();
    }

    // A new tip ends a stall, so the warning goes now rather than at the next getblockchaininfo,
    // which alone refreshes it otherwise; only that refresh ever sets it, since an old block
    // becoming the tip during a catch-up is no stall.
    m_warnings.Remove(Warning::TIP_STALLED);

    g_node_ui_signals.NotifyBlockTip(state, &index);

    if (m_stop_at_height > 0 && index.nHeight >= m_stop_at_height) {
        if (!m_shutdown_request || !m_shutdown_request()) {
            LogError("Failed to send shutdown signal after reaching stop height\n");
        }
        return kernel::InterruptResult::INTERRUPTED;
    }
    return kernel::InterruptResult::CONTINUE;
}

void KernelNotifications::headerTipChanged(SynchronizationState state, int64_t height, int64_t timestamp, bool presync)
{
    g_node_ui_signals.NotifyHeaderTip(state, height, timestamp, presync);
}

void KernelNotifications::progress(const bilingual_str& title, int progress_percent, bool resume_possible)
{
    g_node_ui_signals.ShowProgress(title.translated, progress_percent, resume_possible);
}

void KernelNotifications::raiseWarning(kernel::Warning id, const bilingual_str& message, bool overwrite)
{
    if (m_warnings.Add(id, message, overwrite)) AlertNotify(m_alert_notify, message.original);
}

void KernelNotifications::clearWarning(kernel::Warning id)
{
    m_warnings.Remove(id);
}

void KernelNotifications::reportFlushError(const bilingual_str& message) { Abort(message); }

void KernelNotifications::reportFatalError(const bilingual_str& message) { Abort(message); }

void KernelNotifications::reportDamage(const bilingual_str& message)
{
    {
        LOCK(m_fatal_mutex);
        if (m_damage_reported) return;
        m_damage_reported = true;
    }
    LogError("%s", message.original);
    m_warnings.Add(node::Warning::DATABASE_DAMAGE, message);
    m_exit_status.store(EXIT_FAILURE);
    if (m_shutdown_on_fatal_error && m_shutdown_request && !m_shutdown_request()) {
        LogError("Failed to send shutdown signal\n");
    }
    RunDetached("abortnode", [message] { ShowInitError(message); });
}

void KernelNotifications::Abort(const bilingual_str& message)
{
    {
        LOCK(m_fatal_mutex);
        if (m_damage_reported) {
            LogError("%s", message.original);
            return;
        }
        // The stop one failure starts meets it again on the way down (each flush of the
        // shutdown finds the same full disk); the first report already did all there is to do.
        if (!m_fatal_reported.insert(message.original).second) return;
    }
    AbortNode(m_shutdown_on_fatal_error ? m_shutdown_request : nullptr, m_exit_status, message, &m_warnings);
}

std::optional<KernelNotifications::TipInfo> KernelNotifications::LastTipInfo() const
{
    LOCK(m_tip_block_mutex);
    return m_last_tip;
}

void ReadKernelNotificationOptions(const ArgsManager& args, KernelNotifications& notifications)
{
    if (const auto value{args.GetOptionalIntArg("-stopatheight")}) {
        // The height is 32-bit; anything beyond stops at the largest height there can be.
        notifications.m_stop_at_height = static_cast<int>(
            std::clamp<int64_t>(*value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    }
    notifications.m_alert_notify = args.GetStringArg("-alertnotify", "");
}

std::string FormatAlertNotifyCommand(const std::string& command_format, const std::string& message)
{
    std::string command{command_format};
    ReplaceAllText(command, "%s", QuoteForShell(SanitizeText(message)));
    return command;
}

void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, node::Warnings* warnings)
{
    if (warnings) warnings->Add(node::Warning::FATAL_INTERNAL_ERROR, message);

    const std::string log_file{fs::PathToString(LoggerInstance().m_file_path.filename())};
    const bilingual_str format{TranslateLiteral("A fatal internal error occurred, see %s for details: %s")};
    const bilingual_str shown{tinyformat::FormatBilingual(format, log_file, message)};

    // The exit status and the shutdown request come before the box: a user interface may keep
    // the box open for as long as the user likes, and the node must be on its way down by then.
    exit_status.store(EXIT_FAILURE);
    if (shutdown_request && !shutdown_request()) LogError("Failed to send shutdown signal\n");

    RunDetached("abortnode", [shown] { ShowInitError(shown); });
}

} // namespace node

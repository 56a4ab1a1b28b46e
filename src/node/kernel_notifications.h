#ifndef HALMIRET_NODE_KERNEL_NOTIFICATIONS_H
#define HALMIRET_NODE_KERNEL_NOTIFICATIONS_H

// The node's kernel::Notifications: what validation reports becomes the tip record that waiting
// threads watch, user-interface signals, node warnings with -alertnotify, and, for fatal
// errors, a shutdown request through node::AbortNode.
//
// The object is owned by the node context and referred to by the chain-state manager, so it
// outlives validation. Every operation may be called from any thread, some with cs_main held:
// nothing here waits for the user or for a command (-alertnotify and the fatal-error box run on
// threads of their own); what handlers connected to the signals do is up to them.
//
// Tip waiters lock m_tip_block_mutex and wait on m_tip_block_cv until m_last_tip changes or
// the node is interrupted; the node's interruption takes the same mutex before notifying, so a
// waiter that just checked the interrupt flag cannot miss the wake-up.

#include <kernel/notifications_interface.h>
#include <util/sync.h>
#include <util/uint256.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

class ArgsManager;

namespace node {

class Warnings;

/** -stopatheight: 0 means never stop. */
static constexpr int DEFAULT_STOPATHEIGHT{0};

class KernelNotifications : public kernel::Notifications
{
public:
    /** The last block-tip notification. */
    struct TipInfo {
        uint256 hash;
        int height{-1};
        int64_t time{0};
    };

    /** `shutdown_request` asks the node to shut down (true on success; may be empty); the
     *  references must outlive this object. */
    KernelNotifications(std::function<bool()> shutdown_request, std::atomic<int>& exit_status, node::Warnings& warnings);

    /** Records the tip, clears the stall warning, wakes the tip waiters and emits NotifyBlockTip
     *  (after the warning is gone, so a handler reads the warnings as they now are). At or above a positive
     *  m_stop_at_height it requests shutdown and answers INTERRUPTED. */
    kernel::InterruptResult blockTip(SynchronizationState state, const CBlockIndex& index) override;
    /** Emits NotifyHeaderTip. */
    void headerTipChanged(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override;
    /** Emits ShowProgress with the translated title. */
    void progress(const bilingual_str& title, int progress_percent, bool resume_possible) override;
    /** Adds the warning; when it is new or its text changed, runs -alertnotify with it. */
    void raiseWarning(kernel::Warning id, const bilingual_str& message, bool overwrite = false) override;
    void clearWarning(kernel::Warning id) override;
    /** Both go to node::AbortNode, with the shutdown request only when m_shutdown_on_fatal_error;
     *  a message reported before is not shown again. */
    void reportFlushError(const bilingual_str& message) override;
    void reportFatalError(const bilingual_str& message) override;
    /** Once: logs `message`, keeps it as the DATABASE_DAMAGE warning, sets the exit status and
     *  requests shutdown (with m_shutdown_on_fatal_error), and shows it as an error (on stderr
     *  without a window). The fatal errors reported after it are logged only: they are what the
     *  damage does to the stop's writes, and the message already says what to do. */
    void reportDamage(const bilingual_str& message) override;

    /** The last reported tip; none before the first. */
    std::optional<TipInfo> LastTipInfo() const;

    // Set at start-up, before validation runs (ReadKernelNotificationOptions).
    int m_stop_at_height{DEFAULT_STOPATHEIGHT};
    //! -alertnotify; empty runs nothing. Its "%s" becomes the quoted, sanitised warning text.
    std::string m_alert_notify;
    //! Whether a fatal error also requests shutdown; tests that provoke fatal errors clear it.
    bool m_shutdown_on_fatal_error{true};

    mutable Mutex m_tip_block_mutex;
    std::condition_variable m_tip_block_cv;
    std::optional<TipInfo> m_last_tip GUARDED_BY(m_tip_block_mutex);

private:
    void Abort(const bilingual_str& message);

    Mutex m_fatal_mutex;
    //! The fatal messages reported so far.
    std::set<std::string> m_fatal_reported GUARDED_BY(m_fatal_mutex);
    bool m_damage_reported GUARDED_BY(m_fatal_mutex){false};
    const std::function<bool()> m_shutdown_request;
    std::atomic<int>& m_exit_status;
    node::Warnings& m_warnings;
};

/** Applies -stopatheight and -alertnotify to `notifications`. */
void ReadKernelNotificationOptions(const ArgsManager& args, KernelNotifications& notifications);

/**
 * The -alertnotify command for `message`: every "%s" in `command_format` replaced by the message
 * reduced to a safe character set and quoted as one shell word, so nothing in a warning text
 * (which can come from peers' block versions) is run by the shell.
 */
std::string FormatAlertNotifyCommand(const std::string& command_format, const std::string& message);

/**
 * Handles a fatal internal error: records `message` as the fatal-error warning (when `warnings`
 * is given), sets `exit_status` to 1, calls `shutdown_request` when given (logging "Failed to
 * send shutdown signal" when it fails), and only then shows "A fatal internal error occurred, see
 * <log file> for details: <message>" as an initialisation error. The box is shown from a thread
 * of its own: the caller often holds cs_main, and a user interface that blocks the raising
 * thread until the box is closed could otherwise deadlock against it.
 */
void AbortNode(const std::function<bool()>& shutdown_request, std::atomic<int>& exit_status,
               const bilingual_str& message, node::Warnings* warnings);

} // namespace node

#endif

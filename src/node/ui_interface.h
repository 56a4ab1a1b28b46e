#ifndef HALMIRET_NODE_UI_INTERFACE_H
#define HALMIRET_NODE_UI_INTERFACE_H

// The signals by which the node talks to a user interface, if one is connected.
//
// `g_node_ui_signals` is the one process-wide set. The node emits a signal on the thread that
// makes the change, and every connected handler runs there, in connection order; a handler that
// must touch a window hands the work to its own thread. With nothing connected an emission does
// nothing, and a signal that returns bool answers false.
//
// The console handlers (noui_*) stay connected for the whole run beside the window's own, so
// start-up messages and errors always reach the log and standard error. Because both answer the
// boolean signals, their answers are combined with a logical OR: a console "no" never overrides
// the user's "yes". Every handler still runs.
//
// Connecting, disconnecting and emitting are thread-safe (Boost.Signals2).

#include <kernel/notifications_interface.h>
#include <util/translation.h>

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <string>
#include <vector>

class CBlockIndex;

namespace node {
/** Combines boolean handler answers: true when any handler said true; false with none. Every
 *  handler is called, none is skipped once the answer is known. */
struct AnyTrueCombiner {
    using result_type = bool;
    template <typename It>
    bool operator()(It first, It last) const
    {
        bool any{false};
        for (; first != last; ++first) {
            if (*first) any = true;
        }
        return any;
    }
};
} // namespace node

struct NodeUiSignals {
    /** Style flags of ThreadSafeMessageBox and ThreadSafeQuestion. */
    enum MessageBoxFlags : uint32_t {
        ICON_INFORMATION = 0,
        ICON_WARNING = 1U << 0,
        ICON_ERROR = 1U << 1,
        ICON_MASK = ICON_WARNING | ICON_ERROR,

        BTN_OK = 0x00000400U,
        BTN_ABORT = 0x00040000U,
        //! Every bit that names a button.
        BTN_MASK = 0x07fd4400U,

        //! A blocking message box rather than a passing notification.
        MODAL = 0x10000000U,
        //! The text may hold something private: the console handler does not log it.
        SECURE = 0x40000000U,

        MSG_INFORMATION = ICON_INFORMATION,
        MSG_WARNING = ICON_WARNING | BTN_OK | MODAL,
        MSG_ERROR = ICON_ERROR | BTN_OK | MODAL,
    };

    /** Show a message; the answer is the handlers' combined answer (ignored by most callers). */
    boost::signals2::signal<bool(const bilingual_str& message, const std::string& caption, unsigned int style),
                            node::AnyTrueCombiner>
        ThreadSafeMessageBox;

    /** Ask a question and block until answered; true only for OK. `noninteractive_message` is
     *  what a handler that cannot ask shows instead. */
    boost::signals2::signal<bool(const bilingual_str& message, const std::string& noninteractive_message,
                                 const std::string& caption, unsigned int style),
                            node::AnyTrueCombiner>
        ThreadSafeQuestion;

    /** A start-up progress text (translated, UTF-8). */
    boost::signals2::signal<void(const std::string& message)> InitMessage;
    /** Wallets are about to be loaded. */
    boost::signals2::signal<void()> InitWallet;
    boost::signals2::signal<void(int new_num_connections)> NotifyNumConnectionsChanged;
    boost::signals2::signal<void(bool network_active)> NotifyNetworkActiveChanged;
    /** The table of local addresses changed. */
    boost::signals2::signal<void()> NotifyNetworkLocalChanged;
    /** The node's warnings changed; read them again. */
    boost::signals2::signal<void()> NotifyAlertChanged;
    /** Progress of a long step (title translated); 100 closes the display. */
    boost::signals2::signal<void(const std::string& title, int progress_percent, bool resume_possible)> ShowProgress;
    /** A new active tip. The entry lives as long as the block index. */
    boost::signals2::signal<void(SynchronizationState state, const CBlockIndex* index)> NotifyBlockTip;
    /** A new best header, or header pre-synchronisation progress when `presync` is set. */
    boost::signals2::signal<void(SynchronizationState state, int64_t height, int64_t timestamp, bool presync)>
        NotifyHeaderTip;
    boost::signals2::signal<void()> BannedListChanged;
};

/** The process-wide signal set. Never destroyed, so that threads still running at process exit
 *  (notify commands, a late fatal error) can emit safely. */
extern NodeUiSignals& g_node_ui_signals;

/** Raises ThreadSafeMessageBox with `message`, an empty caption and the error style; false. */
bool ShowInitError(const bilingual_str& message);

/** As ShowInitError with `message`, then ":\n" and the detail lines one per line; the message
 *  alone when there are none. */
bool ShowInitErrorWithDetails(const bilingual_str& message, const std::vector<std::string>& details);

/** Raises ThreadSafeMessageBox with `message`, an empty caption and the warning style. */
void ShowInitWarning(const bilingual_str& message);

/** Console handler: writes "Error: ", "Warning: " or "Information: " (by the style's icon), the
 *  caption and ": " when there is one, and the English message to standard error and, unless
 *  the style is SECURE, to the log at the matching level. Answers false. */
bool noui_ThreadSafeMessageBox(const bilingual_str& message, const std::string& caption, unsigned int style);

/** Console handler: does what noui_ThreadSafeMessageBox does with `message`; answers false. */
bool noui_ThreadSafeQuestion(const bilingual_str& ignored_interactive_message, const std::string& message,
                             const std::string& caption, unsigned int style);

/** Console handler: logs "init message: <message>". */
void noui_InitMessage(const std::string& message);

#endif

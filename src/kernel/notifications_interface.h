#ifndef HALMIRET_KERNEL_NOTIFICATIONS_INTERFACE_H
#define HALMIRET_KERNEL_NOTIFICATIONS_INTERFACE_H

// How validation tells its owner about progress, warnings and errors without knowing who the
// owner is. The chain-state manager holds a kernel::Notifications by reference; the node passes
// node::KernelNotifications, tests and option checks pass this base, whose every operation does
// nothing and whose blockTip never interrupts.
//
// The class has no data. Implementations are called from validation threads, some of them with
// cs_main held (reportFatalError in particular), so an implementation must never block on the
// user or take a lock that a user-interface thread can hold while waiting for validation.

#include <kernel/warning.h>
#include <util/translation.h>

#include <cstdint>

class CBlockIndex;

/** Where the node stands in its synchronisation, as reported with every tip. */
enum class SynchronizationState {
    //! Initial download while the block files are being indexed (reindexing).
    INIT_REINDEX = 0,
    //! Initial download.
    INIT_DOWNLOAD = 1,
    //! After initial download.
    POST_INIT = 2,
};

namespace kernel {

/** What validation should do after a tip notification. */
// The formatter (version 14) misreads an attribute in an enum head.
// clang-format off
enum class [[nodiscard]] InterruptResult {
    CONTINUE,
    //! Stop activating further blocks (for example at -stopatheight); not an error.
    INTERRUPTED,
};
// clang-format on

class Notifications
{
public:
    virtual ~Notifications() = default;

    /** A new active tip. INTERRUPTED asks the caller to stop moving the tip and return. */
    virtual InterruptResult blockTip(SynchronizationState /*state*/, const CBlockIndex& /*index*/)
    {
        return InterruptResult::CONTINUE;
    }
    /** A new best header, or header pre-synchronisation progress when `presync` is set. */
    virtual void headerTipChanged(SynchronizationState /*state*/, int64_t /*height*/, int64_t /*timestamp*/,
                                  bool /*presync*/) {}
    /** Progress of a long step; an empty title at 100 ends the display. */
    virtual void progress(const bilingual_str& /*title*/, int /*progress_percent*/, bool /*resume_possible*/) {}
    /** Makes `message` the current warning of `id`. Without `overwrite` an existing message of
     *  that id stays as it is. */
    virtual void raiseWarning(Warning /*id*/, const bilingual_str& /*message*/, bool /*overwrite*/ = false) {}
    virtual void clearWarning(Warning /*id*/) {}
    /** Writing a block or undo file failed; the node cannot go on safely. */
    virtual void reportFlushError(const bilingual_str& /*message*/) {}
    /** A fatal error; the node must stop. */
    virtual void reportFatalError(const bilingual_str& /*message*/) {}
    /** A database the node validates with is damaged; the node must stop. `message` names the
     *  database, the damaged file and the rebuild that mends it, and is the whole of what the user
     *  needs: the fatal errors that the stop meets after it add nothing. */
    virtual void reportDamage(const bilingual_str& /*message*/) {}
};

} // namespace kernel

#endif

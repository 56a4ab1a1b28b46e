#ifndef HALMIRET_NODE_WARNINGS_H
#define HALMIRET_NODE_WARNINGS_H

// The node's current warnings: at most one message per identity, where an identity is either a
// kernel warning (raised by validation) or one of the node's own.
//
// Messages() lists them in identity order, the kernel's first, then the node's, each by
// ascending number; RPC and the user interface show them in that order. Every change that
// actually alters the set emits NodeUiSignals::NotifyAlertChanged, after the lock is released,
// so a handler may read the warnings again at once. All members are thread-safe (one mutex).

#include <json/univalue.h>
#include <kernel/warning.h>
#include <util/sync.h>
#include <util/translation.h>

#include <cstdint>
#include <map>
#include <variant>
#include <vector>

namespace node {

/** The node's own warning identities. Number 1 is not used. */
enum class Warning {
    //! The peers' clocks disagree with ours.
    CLOCK_OUT_OF_SYNC = 0,
    //! A fatal internal error stopped the node.
    FATAL_INTERNAL_ERROR = 2,
    //! The active tip has not moved for a long time.
    TIP_STALLED = 3,
    //! A client of the node (a wallet) could not store what it must keep, or one (an index) is
    //! rebuilding what it had stored.
    CLIENT_STORAGE = 4,
};

class Warnings
{
public:
    using WarningId = std::variant<kernel::Warning, node::Warning>;

    Warnings() = default;
    Warnings(const Warnings&) = delete;
    Warnings& operator=(const Warnings&) = delete;

    /** Keeps `message` as the warning of `id`. An existing message stays unless `replace` is set.
     *  True when the warning was inserted or its text changed (and NotifyAlertChanged emitted). */
    bool Add(WarningId id, bilingual_str message, bool replace = false);

    /** Removes the warning of `id`. True when there was one (and NotifyAlertChanged emitted). */
    bool Remove(WarningId id);

    /** The current messages: kernel warnings first, then node warnings, each by number. */
    std::vector<bilingual_str> Messages() const;

private:
    mutable Mutex m_mutex;
    // std::variant orders by alternative first, which gives the kernel-then-node order.
    std::map<WarningId, bilingual_str> m_warnings GUARDED_BY(m_mutex);
};

/** Tips older than this many seconds count as stalled. */
static constexpr int64_t TIP_STALL_SECONDS{2160};

/** Sets the stall warning for a tip `tip_age_seconds` old ("Halmiret node: tip has stood still
 *  for N minutes"), or clears it for a tip no older than TIP_STALL_SECONDS (a tip from the future
 *  included); a new or changed text is logged once. */
void UpdateStallWarning(Warnings& warnings, int64_t tip_age_seconds);

/** The current warnings for RPC: an array of their English texts, or with `use_deprecated` one
 *  string of them joined by "\n" ("" when there are none). */
UniValue WarningsForRpc(const Warnings& warnings, bool use_deprecated);

} // namespace node

#endif

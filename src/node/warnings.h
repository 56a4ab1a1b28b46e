#ifndef HALMIRET_NODE_WARNINGS_H
#define HALMIRET_NODE_WARNINGS_H

// The node's current warnings: at most one message per identity, where an identity is a kernel
// warning (raised by validation), one of the node's own, or a block of the active chain that has
// no readable data.
//
// Messages() lists them in identity order, the kernel's first, then the node's, each by
// ascending number, then the blocks' by height; RPC and the user interface show them in that
// order. Every change that actually alters the set emits NodeUiSignals::NotifyAlertChanged,
// after the lock is released, so a handler may read the warnings again at once. All members are
// thread-safe (one mutex).

#include <json/univalue.h>
#include <kernel/warning.h>
#include <util/sync.h>
#include <util/translation.h>
#include <util/uint256.h>

#include <compare>
#include <cstdint>
#include <map>
#include <string>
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
    //! A database the node validates with is damaged; the node stopped, and says which rebuild
    //! mends it.
    DATABASE_DAMAGE = 5,
};

/** The identity of the warning about one block of the active chain that has no readable data:
 *  one warning per such block, ordered by height. */
struct MissingBlockWarningId {
    int height;
    uint256 hash;
    friend auto operator<=>(const MissingBlockWarningId&, const MissingBlockWarningId&) = default;
};

class Warnings
{
public:
    using WarningId = std::variant<kernel::Warning, node::Warning, MissingBlockWarningId>;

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

/** The warning text for block `hash` at `height` of the active chain, whose data was dropped as
 *  unreadable: `awaited` when a chain with more work waits for it, `overdue` once it has been
 *  missing long enough that a restart rebuilding the chain state without it is the way on
 *  (with -reindex on a `pruned` node, which cannot rebuild from its block files alone). */
std::string MissingBlockWarning(const uint256& hash, int height, bool awaited, bool overdue, bool pruned);

/** The warning text for block `hash` at `height` above the active chain's tip, whose data was
 *  dropped as unreadable when it was connected: the chain with more work that it is on stops
 *  below it until a peer sends it again. */
std::string AwaitedBlockWarning(const uint256& hash, int height);

/** The warning text for the blocks at heights `first_height` to `last_height` of the active
 *  chain, consecutive, whose data was dropped as unreadable; the flags as MissingBlockWarning's,
 *  each true when it is for any of the blocks. */
std::string MissingBlocksWarning(int first_height, int last_height, bool awaited, bool overdue, bool pruned);

/** The current warnings for RPC: an array of their English texts, or with `use_deprecated` one
 *  string of them joined by "\n" ("" when there are none). */
UniValue WarningsForRpc(const Warnings& warnings, bool use_deprecated);

} // namespace node

#endif

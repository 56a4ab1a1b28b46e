#ifndef HALMIRET_KERNEL_WARNING_H
#define HALMIRET_KERNEL_WARNING_H

// The identities of the warnings that validation raises and clears through
// kernel::Notifications. The node keeps at most one message per identity; the numbers order the
// node's warning list, so they are part of what the user sees and never change.

namespace kernel {

enum class Warning {
    //! A version bit that this software does not know has locked in.
    UNKNOWN_NEW_RULES_ACTIVATED = 0,
    //! An invalid chain with much more work than the active one exists.
    LARGE_WORK_INVALID_CHAIN = 1,
    //! Miners signal a version bit that this software does not know.
    UNKNOWN_NEW_RULES_SIGNALLED = 2,
    //! Recent blocks carry versions this software does not recognise.
    UNRECOGNISED_VERSIONS = 3,
    //! This build's expiry date (-softwareexpiry) is near or past.
    SOFTWARE_EXPIRY = 4,
    //! A received block or its undo data could not be written; the node goes on without it.
    BLOCK_STORAGE = 5,
    //! A chain with more work forks below the pruned blocks and cannot be followed.
    PRUNED_FORK = 6,
    //! A chain with more work is not followed: undo data below its fork can neither be read nor
    //! made again.
    UNDO_UNAVAILABLE = 7,
};

} // namespace kernel

#endif

#ifndef HALMIRET_VALIDATION_DISCONNECT_H
#define HALMIRET_VALIDATION_DISCONNECT_H

// Whether the active chain can be taken down to a block at all: each block disconnected is read
// back, so one whose data is not stored stops the disconnection there. A command that would stop
// half-way checks this first and changes nothing when it fails.

#include <kernel/cs_main.h>
#include <util/threadsafety.h>

class BlockValidationState;
class CBlockIndex;
class Chainstate;

/** An error in `state` (false) naming the highest block of the active chain of `chainstate`, from
 *  its tip down to `lowest`, whose data is not stored; true when every one of them has its data. */
[[nodiscard]] bool CheckDataToDisconnect(const Chainstate& chainstate, BlockValidationState& state,
                                         const CBlockIndex& lowest) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

#endif // HALMIRET_VALIDATION_DISCONNECT_H

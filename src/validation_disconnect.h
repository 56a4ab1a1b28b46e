#ifndef HALMIRET_VALIDATION_DISCONNECT_H
#define HALMIRET_VALIDATION_DISCONNECT_H

// Whether the active chain can be taken down to a block at all: each block disconnected is read
// back with its undo data, so one whose records cannot be read stops the disconnection there. A
// command or a reorganisation that would stop half-way checks this first, mending what it can,
// and disconnects nothing when it fails.

#include <kernel/cs_main.h>
#include <util/threadsafety.h>

class BlockValidationState;
class CBlock;
class CBlockIndex;
class Chainstate;

/** Whether every block of the active chain of `chainstate`, from its tip down to `lowest`, can be
 *  disconnected: its block and undo records are read as a disconnection reads them. A block record
 *  that cannot be read has its data dropped, to be fetched again from a peer; an undo record that
 *  cannot be read is made again from the blocks (RemakeBlockUndo). False, with an error in `state`
 *  naming the highest block that cannot be disconnected and nothing else changed, when one of
 *  them has no stored data or no undo data that reads or can be made again. */
[[nodiscard]] bool CheckDataToDisconnect(Chainstate& chainstate, BlockValidationState& state, const CBlockIndex& lowest)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Makes the undo data of `entry`, a block of the active chain of `chainstate` read as `block`
 *  (null: it could not be read), again from the blocks below it, and writes it in place of the
 *  record that could not be read. False when it cannot be made again: the entry is then marked as
 *  having no undo data, with a warning, and the chain cannot be taken below it; or, leaving the
 *  entry as it was, when a shutdown was asked for meanwhile. */
[[nodiscard]] bool RemakeBlockUndo(Chainstate& chainstate, CBlockIndex& entry, const CBlock* block)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

#endif // HALMIRET_VALIDATION_DISCONNECT_H

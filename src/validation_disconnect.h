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
namespace Consensus {
struct Params;
} // namespace Consensus
namespace node {
class BlockManager;
} // namespace node

/** Reads the block of `entry` from its stored record and checks its transactions against what
 *  its header commits to: the merkle root and the witness commitment. The header was checked when
 *  the block was stored and is checked again by the read, so a record that reads yet fails these
 *  holds bytes changed on disk since: damaged data, like a record that does not read, and not an
 *  inconsistency of the chain state. False, with the damage logged, in either case. */
[[nodiscard]] bool ReadIntactBlock(const node::BlockManager& blockman, const Consensus::Params& params, CBlock& block,
                                   const CBlockIndex& entry, bool low_priority = false);

/** Whether every block of the active chain of `chainstate`, from its tip down to `lowest`, can be
 *  disconnected: its block and undo records are read as a disconnection reads them. A block record
 *  that cannot be read or is damaged (ReadIntactBlock) has its data dropped, to be fetched again
 *  from a peer; an undo record that cannot be read is made again from the blocks
 *  (RemakeBlockUndo). False, with an error in `state` naming the highest block that cannot be
 *  disconnected, when one of them has no stored data or no undo data that reads or can be made
 *  now; `without_undo`, when given, is then set to that block if its undo data is what is missing
 *  and no block is being fetched again for it. With `to_remake` given, an undo record that cannot
 *  be read is not made again here: `to_remake` is set to its block and the check ends, so that
 *  the caller makes it with the main lock free (RemakeBlockUndoUnlocked) and checks again. */
[[nodiscard]] bool CheckDataToDisconnect(Chainstate& chainstate, BlockValidationState& state, const CBlockIndex& lowest,
                                         const CBlockIndex** without_undo = nullptr, CBlockIndex** to_remake = nullptr)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** What RemakeBlockUndo did. */
enum class UndoRemake {
    //! Made again and written: the entry names the new record.
    MADE,
    //! A block below, whose outputs the block spends, does not read or is damaged: its data is
    //! dropped, to be fetched again from a peer, and the entry is left as it was.
    WAITS_FOR_BLOCK,
    //! Made again but not written (the undo file cannot be opened or written): the entry is left
    //! as it was, to be made again at a later attempt.
    NOT_WRITTEN,
    //! A shutdown was asked for meanwhile: the entry is left as it was.
    INTERRUPTED,
    //! The entry changed while the record was made with the main lock free (its undo data pruned
    //! or made by another caller), or its own block no longer reads and is dropped: nothing is
    //! written, and the caller checks again.
    CHANGED,
    //! It cannot be made (the block itself is not at hand, a block below is pruned, or an input
    //! names no output): the entry is marked as having no undo data (DropUndoData).
    IMPOSSIBLE,
};

/** Makes the undo data of `entry`, a block of the active chain of `chainstate` read as `block`
 *  (null: it could not be read), again from the blocks below it, and writes it in place of the
 *  record that could not be read. The walk down to the origins of the coins the block spends,
 *  which may read most of the chain, holds the main lock only if the caller does (the start-up
 *  check, which serves nothing yet); the record and the entry are written under it. */
[[nodiscard]] UndoRemake RemakeBlockUndo(Chainstate& chainstate, CBlockIndex& entry, const CBlock* block);

/** RemakeBlockUndo for a caller that serves while it waits (an activation, a reordering or an
 *  invalidation): the block is read and the walk made with the main lock free. */
[[nodiscard]] UndoRemake RemakeBlockUndoUnlocked(Chainstate& chainstate, CBlockIndex& entry) LOCKS_EXCLUDED(::cs_main);

/** Records in `state` why the undo data of `entry` is not at hand after RemakeBlockUndo answered
 *  `remade` (anything but MADE); false. */
bool UndoNotMade(BlockValidationState& state, const CBlockIndex& entry, UndoRemake remade);

/** Makes the undo record that CheckDataToDisconnect left in `to_remake` again with the main lock
 *  free (RemakeBlockUndoUnlocked), then clears `to_remake` and `state` for the check to run again;
 *  true at once when nothing was left. False, with the reason in `state`, when it cannot be made
 *  now. */
[[nodiscard]] bool RemakeLeftUndo(Chainstate& chainstate, BlockValidationState& state, CBlockIndex*& to_remake)
    LOCKS_EXCLUDED(::cs_main);

/** Marks `entry` as having no undo data, with a warning: the chain cannot be taken below it. */
void DropUndoData(node::BlockManager& blockman, CBlockIndex& entry) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

#endif // HALMIRET_VALIDATION_DISCONNECT_H

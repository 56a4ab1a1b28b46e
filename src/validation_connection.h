#ifndef HALMIRET_VALIDATION_CONNECTION_H
#define HALMIRET_VALIDATION_CONNECTION_H

// BlockConnection: one block's connection to a coin view, between its serial part and its end.
//
// Connecting a block has two parts. The serial part (Chainstate::BeginConnect) runs every rule
// that needs the spent coins but the input scripts, applies the block to the view and queues the
// scripts on the check queue; the end (Chainstate::EndConnect) waits for the scripts and, when all
// passed, writes the undo data, the entry's weight state and its validity. In between, the queued
// checks point into the block and into the transaction data held here, so a connection stays
// where it was made: it is neither copied nor moved.
//
// Nothing is written and nothing reported before the end: a connection dropped after its serial
// part leaves the block index, the undo files and every view below its own as they were. Its
// verdict, whether the serial part's or the scripts', is in `state` once EndConnect returned.
//
// PendingTip: a block the activation connects with a view of its own. Its view sits on the tip's
// coins, or on the view of the block before it while that block's scripts are still checked.
//
// WhileChecking: what the end of a connection on top of the tip does when a block comes while
// its script checks run, the locks let go: it takes them again, looks for the next block to
// begin beside the checks, and lets them go again.

#include <checkqueue.h>
#include <coins/coins.h>
#include <consensus/validation.h>
#include <consensus/weight_limit.h>
#include <node/undo.h>
#include <validation.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct BlockConnection {
    BlockConnection(const CBlock& block_in, CBlockIndex& entry_in, CCoinsViewCache& view_in, bool check_only_in,
                    CheckScope scope_in)
        : block{block_in}, entry{entry_in}, view{view_in}, check_only{check_only_in}, scope{scope_in}
    {}
    BlockConnection(const BlockConnection&) = delete;
    BlockConnection& operator=(const BlockConnection&) = delete;

    const CBlock& block;
    CBlockIndex& entry;
    CCoinsViewCache& view;
    //! Rules only: nothing is written, and the script caches are filled.
    const bool check_only;
    //! How the block's script checks share the queue.
    const CheckScope scope;
    //! Whether the end lets cs_main go while the script checks run: the serial part, which holds
    //! it, then leaves its share of the checks for the end.
    bool releases_locks{false};
    //! The parent's weight state while the parent's connection has not ended, so that its entry
    //! does not hold it yet; otherwise taken from the parent's entry.
    std::optional<FlexWeightState> parent_flex;
    //! The block was read from the block files, not held in memory since it was received and
    //! checked: found mutated, it is damaged data (CORRUPT is then no fatal error, and the caller
    //! drops the block's data), where a copy from memory found so means the memory lies.
    bool from_files{false};

    //! What the serial part left to the end.
    enum class Stage {
        REFUSED,  //!< the block failed a rule; nothing was queued
        CORRUPT,  //!< the block was found mutated: its record is damaged, or the memory lies
        GENESIS,  //!< the genesis block passed: only its weight state is left to record
        CHECKING, //!< the transactions were applied; the script checks may still run
    };
    Stage stage{Stage::REFUSED};
    BlockValidationState state;
    //! The block's weight state after it, as its entry records it once connected.
    FlexWeightState flex;
    std::vector<PrecomputedTransactionData> txsdata;
    std::optional<CCheckQueueControl<CScriptCheck>> control;
    CBlockUndo undo;
    //! The block's inputs, its coinbase's included, for the bench lines.
    uint32_t inputs{0};
    std::chrono::steady_clock::time_point time_forks;
};

struct WhileChecking {
    //! Called with cs_main and the pool's lock held again; true once nothing is left to look for.
    std::function<bool()> look;
    //! CCheckQueue::Wakes as read before the last look, so that a block coming after it wakes the
    //! wait.
    uint64_t wakes_seen{0};
};

struct PendingTip {
    PendingTip(std::shared_ptr<const CBlock> block_in, CCoinsView& base, CBlockIndex& entry_in)
        : block{std::move(block_in)}, view{&base}, connection{*block, entry_in, view, /*check_only=*/false,
                                                              CheckScope::OVERLAPPING}
    {}
    PendingTip(const PendingTip&) = delete;
    PendingTip& operator=(const PendingTip&) = delete;

    std::shared_ptr<const CBlock> block;
    CCoinsViewCache view;
    //! Declared last, so that its checks end before the block and view they read go.
    BlockConnection connection;
};

#endif // HALMIRET_VALIDATION_CONNECTION_H

#ifndef HALMIRET_NODE_CHAINSTATE_H
#define HALMIRET_NODE_CHAINSTATE_H

// Loading the chain state at start-up, in two calls on a freshly built chainstate manager whose
// block manager has opened the block-index database: LoadChainstate creates the chain state, loads
// the block index, opens and checks the coins database and sets the tip; VerifyLoadedChainstate
// then rejects a tip from the future and re-checks the most recent blocks, mending a record it
// cannot read.
//
// The expected failures come back as a status and a message rather than an exception; the caller
// decides whether a rebuild of the databases is worth offering (Failure, UnreadableBlockData,
// CoinsDamage, each naming its own) or not (the others: a failure of the disk, a read-only or full
// one included, meets a rebuild the same way, and its message says to mend it instead).
// Nothing here reads the option store. Both run on the start-up thread; the shutdown signal may be
// raised from any thread and is polled inside the block-index load and the verification.

#include <kernel/caches.h>
#include <kernel/cs_main.h>
#include <util/threadsafety.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <tuple>

class ChainstateManager;
class CTxMemPool;

namespace node {

enum class ChainstateLoadStatus {
    //! Loaded, or verified.
    Success = 0,
    //! Rebuilding the databases from the block files (-reindex) may cure it: the block index is
    //! damaged, or the failure names no database.
    Failure = 1,
    //! Rebuilding will not cure it.
    FatalFailure = 2,
    //! Databases of another network, or in a format no longer supported.
    IncompatibleDatabase = 3,
    //! Full verification was asked for, but the cache was too small for it.
    InsufficientDbCache = 4,
    //! A shutdown was requested.
    Interrupted = 5,
    //! Block or undo data the chain state rests on cannot be read, nor mended by fetching or
    //! rebuilding it: rebuilding the index from the block files may cure it, rebuilding only the
    //! chain state cannot (it reads the same data).
    UnreadableBlockData = 6,
    //! The coin database is damaged: rebuilding the chain state from the block files
    //! (-reindex-chainstate) cures it, or on a pruned node, which lacks the blocks, -reindex. The
    //! message names the damaged file and that rebuild.
    CoinsDamage = 7,
};

//! The message is empty on success and on an interruption seen before any work.
using ChainstateLoadResult = std::tuple<ChainstateLoadStatus, bilingual_str>;

struct ChainstateLoadOptions {
    //! Handed to every chain state created; not owned.
    CTxMemPool* mempool{nullptr};
    bool keep_coins_db_in_memory{false};
    //! Erase the coins database when opening it (-reindex, -reindex-chainstate): no tip is loaded
    //! and nothing is verified.
    bool wipe_coins_db{false};
    bool prune_mode{false};
    //! A level-3 verification skipped for lack of cache is an error.
    bool full_verification_required{true};
    int64_t verify_depth{6};
    int64_t verify_level{3};
    //! Run with the failure's text when a read from the coins database fails (before the process ends).
    std::function<void(const std::string& error)> on_coins_read_error;
};

/** Logs the validation settings, hands the cache budgets to `chainman`, creates the chain state and
 *  completes its initialisation. `chainman` must hold no chain state yet. */
ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const kernel::CacheSizes& cache_sizes,
                                    const ChainstateLoadOptions& options);

/** Loads the block index, removes the temporary files recorded by operations a crash cut short,
 *  stores the genesis block when missing, opens each chain state's coins
 *  database, finishes an interrupted coins write and sets the tip. Called by LoadChainstate. */
ChainstateLoadResult CompleteChainstateInitialization(ChainstateManager& chainman, const ChainstateLoadOptions& options)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** Rejects a tip more than two hours ahead of the clock and re-checks the last `verify_depth`
 *  blocks at `verify_level`. A block or undo record the check cannot read is mended and the check
 *  runs again: the block's data is dropped, to be fetched again from a peer, and undo data is made
 *  again from the blocks or else dropped with a warning; what was mended is flushed. Call after a
 *  successful LoadChainstate; takes cs_main. */
ChainstateLoadResult VerifyLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options);

} // namespace node

#endif

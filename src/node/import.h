#ifndef HALMIRET_NODE_IMPORT_H
#define HALMIRET_NODE_IMPORT_H

// Block import at start-up: a reindex of the node's own block files, then the block files named
// by -loadblock, then best-chain activation of every chain state, so that what was read is
// connected before normal operation goes on.
//
// Threading: runs on its own thread ("initload") without cs_main; it takes cs_main only to write
// the rebuilt index together with the erasure of the stored reindexing flag, and to list the
// chain states. m_importing is true for the whole
// run and m_files_indexed turns true when the reindex completes; other threads read both.
// The shutdown flag is polled after each file: an interrupted reindex keeps the stored flag and
// starts again at file 0 on the next start.
//
// Failures: a missing or unopenable block file ends the reindex as a success; an unopenable
// -loadblock file costs a warning; a failed write of the rebuilt index or a failed activation is
// reported as a fatal error through the kernel notifications and ends the import, the flag still
// stored. An activation that stops below a block whose stored record was found damaged has not
// failed: the block's data is dropped, to be fetched again from a peer.

#include <util/fs.h>

#include <atomic>
#include <functional>
#include <span>

class ChainstateManager;

namespace node {

/** Holds `importing` true for its scope. At most one import runs at a time: entering with the
 *  flag already set, or leaving with it cleared by someone else, is a bug. */
class ImportingNow
{
public:
    explicit ImportingNow(std::atomic<bool>& importing);
    ~ImportingNow();
    ImportingNow(const ImportingNow&) = delete;
    ImportingNow& operator=(const ImportingNow&) = delete;

private:
    std::atomic<bool>& m_importing;
};

/** Reindexes the block files when the index asks for it, imports `import_paths` in order, then
 *  activates the best chain of every chain state. Call without cs_main. */
void ImportBlocks(ChainstateManager& chainman, std::span<const fs::path> import_paths);

/** Test aid: `hook` is called, on the import's thread, once ImportBlocks has activated every
 *  chain state, where a failed activation would report its fatal error; empty, the default, for
 *  none. Safe to set from any thread. */
void SetImportedHookForTesting(std::function<void(ChainstateManager&)> hook);

} // namespace node

#endif

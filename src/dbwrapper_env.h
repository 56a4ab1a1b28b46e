#ifndef HALMIRET_DBWRAPPER_ENV_H
#define HALMIRET_DBWRAPPER_ENV_H

// The LevelDB environment every database of the wrapper runs on: LevelDB's default environment,
// except that table files are read with pread(2) instead of through memory maps.
//
// A page of a mapped table that the disk cannot read, or that lies past the end of a file cut
// short while it was mapped, is a SIGBUS in whichever thread touched it, not a status: the node
// would die without a word. Read with pread, the same fault is LevelDB's I/O error and takes the
// wrapper's failure path, naming the file:
//   - a failed read answers "IO error: <file>: <strerror of the call>" (EIO for a failing disk);
//   - a read that ends past the file's end answers "IO error: <file>: Invalid argument", as the
//     mapped reader does (LevelDB takes a short read for a whole one otherwise);
//   - a table file that cannot be opened answers "IO error: <file>: <strerror>", also when it is
//     missing, so that a lost table is a failure and never an absent key.
// Blocks read this way go into the database's block cache, which mapped reads passed by.
//
// Descriptors: the mapped reader closed a table's descriptor once it was mapped. This one keeps
// a descriptor open per table file for at most TableDescriptorBound() table files of the whole
// process at once (every database shares the bound); a table opened beyond it opens its file for
// each read and closes it after, which costs two system calls and a path lookup per block read.
// The bound is DBWRAPPER_TABLE_DESCRIPTORS unless the node, having counted its descriptor budget
// at its start, raises it.
//
// Thread-safe: readers may be used from several threads at once, as LevelDB does.

namespace leveldb {
class Env;
} // namespace leveldb

//! Table files of all databases of the process that keep a descriptor open between reads when
//! nothing raised the bound. Small, because the node's descriptor reserve grows by it and a low
//! open-file limit still has to leave room for wallets and peers; the hot tables of a small coin
//! database fit, a cold read past it costs an open and a close beside its read.
static constexpr int DBWRAPPER_TABLE_DESCRIPTORS{16};
//! The most table files that ever keep a descriptor: about what LevelDB's table cache holds of a
//! large database, beyond which more descriptors buy nothing.
static constexpr int DBWRAPPER_TABLE_DESCRIPTORS_MAX{1024};

/** Lets `bound` table files keep a descriptor between reads, clamped to
 *  [DBWRAPPER_TABLE_DESCRIPTORS, DBWRAPPER_TABLE_DESCRIPTORS_MAX]. Meant for the start, before any
 *  database opens; files that already hold a descriptor keep it, and a lower bound takes effect as
 *  they are closed. */
void SetTableDescriptorBound(int bound);
/** The bound that SetTableDescriptorBound last set. */
int TableDescriptorBound();
/** Table files that hold a descriptor between reads at this moment: at most the bound, unless the
 *  bound was lowered while they were open. */
int KeptTableDescriptors();

/** The process's environment of the wrapper's databases: never destroyed, like LevelDB's
 *  default environment, over which it runs. */
leveldb::Env* NonMappingEnv();

#endif

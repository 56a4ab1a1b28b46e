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
// a descriptor open per table file for at most DBWRAPPER_TABLE_DESCRIPTORS table files of the
// whole process at once (every database shares the bound); a table opened beyond it opens its
// file for each read and closes it after. The node counts the bound in its descriptor reserve.
//
// Thread-safe: readers may be used from several threads at once, as LevelDB does.

namespace leveldb {
class Env;
} // namespace leveldb

//! Table files of all databases of the process that keep a descriptor open between reads. Small,
//! because the node's descriptor reserve grows by it and a low open-file limit still has to
//! leave room for wallets and peers; the hot tables of the coin database fit, a cold read past it
//! costs an open and a close beside its read.
static constexpr int DBWRAPPER_TABLE_DESCRIPTORS{16};

/** The process's environment of the wrapper's databases: never destroyed, like LevelDB's
 *  default environment, over which it runs. */
leveldb::Env* NonMappingEnv();

#endif

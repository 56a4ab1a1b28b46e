#ifndef HALMIRET_DBWRAPPER_LOGS_H
#define HALMIRET_DBWRAPPER_LOGS_H

// The write-ahead logs of a LevelDB database as a power cut leaves them, mended before the open.
//
// A power cut during a synchronous write may leave that write's log record with its header and
// its length on the disk but with zeros from some 4 KiB page of the file on: the file system grew
// the file before the data reached the disk. Under paranoid checks LevelDB refuses such a log
// ("Corruption: checksum mismatch"), though the write's sync never returned and nothing depends on
// it. A record cut short by the end of the file LevelDB drops itself, but then goes on with the
// newer logs, whose records came after the lost one.

#include <util/fs.h>

/** Walks the logs LevelDB replays when it opens the database in `dir` (those from the log number
 *  of the MANIFEST's last edit on, oldest first), with their checksums. At the first record that
 *  is damaged as a power cut damages one (cut short by the end of its file, a header of zeros, or
 *  a checksum that fails with zeros from a 4 KiB page boundary inside the record to its end), the
 *  record and everything after it in the replay are dropped: its log is cut at the start of the
 *  record and every newer log is emptied. A sync makes a record durable with every record before
 *  it, in its log and in the older ones (the database's synchronous writes sync the older logs
 *  first), so nothing dropped was ever reported durable. Damage of any other shape is left for
 *  the open to refuse; so is a MANIFEST or a CURRENT file that does not read or parse, and a log
 *  that does not read: this changes nothing then. Any change is logged. */
void DropTornLogTail(const fs::path& dir);

#endif

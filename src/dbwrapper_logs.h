#ifndef HALMIRET_DBWRAPPER_LOGS_H
#define HALMIRET_DBWRAPPER_LOGS_H

// The write-ahead logs and the MANIFEST of a LevelDB database as a power cut leaves them, mended
// before the open, and the damage a crash or a power cut cannot leave, found there.
//
// A power cut during a synchronous write may leave that write's log record with its header and
// its length on the disk but with zeros from some 4 KiB page of the file on: the file system grew
// the file before the data reached the disk. Under paranoid checks LevelDB refuses such a log
// ("Corruption: checksum mismatch"), though the write's sync never returned and nothing depends on
// it. A record cut short by the end of the file LevelDB drops itself, but then goes on with the
// newer logs, whose records came after the lost one. Zeros a disk lost later, under records whose
// sync had returned, look the same from inside the record: only what follows them tells.

#include <util/fs.h>
#include <util/result.h>

/** Walks the MANIFEST that CURRENT names and the logs LevelDB replays when it opens the database
 *  in `dir` (those from the log number of the MANIFEST's last edit on, oldest first), with their
 *  checksums, and mends what a power cut left:
 *  - At the first record torn as a power cut tears one (cut short by the end of its file; a
 *    checksum that fails with zeros from a 4 KiB page boundary inside the record to its end; a
 *    header of zeros that runs from a page boundary at or before it, or on to the end of its
 *    page), the record and everything after it in the replay are dropped: its log is cut at the
 *    start of the record and every newer log is emptied. A sync makes a record durable with every
 *    record before it, in its log and in the older ones (the database's synchronous writes sync
 *    the older logs first), so nothing dropped was ever reported durable.
 *  - A whole logical record after the tear (a FULL one, or a FIRST to its LAST, that begins after
 *    it, in its log or a newer one; not the torn record's own fragments) shows, when every write
 *    of the database is synchronous (`all_writes_synchronous`), that the tear came after that
 *    record's write and so after the torn record's sync: damage. It is left as it is, for the
 *    open to refuse. In a database with unsynchronous writes a power cut may write later pages
 *    and not an earlier one, so the tear is dropped as above, and the warning says that a damaged
 *    disk may have cut it off too.
 *  - A log whose first write does not follow the last write of the last earlier log that holds
 *    one (its sequence number is not that write's plus its count) shows that the earlier log lost
 *    its end. When no earlier log holds a write, so does a first replayed write that comes after
 *    the one following the last sequence number recorded by the MANIFEST edit that named the log
 *    to replay from, or the largest sequence number of the table that edit made of the older
 *    logs' writes (read while no later edit removed it). When that edit is a flush's (not the
 *    open's, which is made before any write) and its table can no longer be read (it made none,
 *    a later edit merged it, or it is missing or unreadable), nothing shows that the first
 *    replayed write follows the older logs' last: a log holds no write while a newer one does
 *    only after a loss, or after two forced compactions with no write between, which the wrapper
 *    never makes, so the writes between are taken as lost. The logs from it on are emptied as after a torn
 *    end, or, when every write is synchronous, left as they are and the database refused.
 *  - The MANIFEST's last edit torn as a power cut tears one, with nothing whole after it, is
 *    dropped, as LevelDB drops one cut short: LevelDB removes the files an edit makes obsolete
 *    only once the edit's sync returned. Not when the edit before it names a log that is gone
 *    while a newer log exists: that log was removed after the torn edit was synced, so the tear
 *    is damage.
 *  A header of zeros LevelDB passes over without a word, with whatever follows it in its 32 KiB
 *  block; one that is not a power cut's shape therefore fails this call rather than the open.
 *  So does a MANIFEST whose last surviving edit names as the log to replay from (a number other
 *  than 0, which a new database's first MANIFEST names) a log that is missing while a newer log
 *  holds a record: LevelDB deletes a log only after the edit that replaces it is synced, so that
 *  edit was lost, and the open would replay the newer writes over tables without the older ones.
 *  The failure is the damage's text in LevelDB's form of corruption (see dbwrapper_faults.h),
 *  naming the file; nothing is changed then. Damage of any other shape is left for the open to
 *  refuse; so is a MANIFEST or a CURRENT file that does not read or parse, and a log that does
 *  not read: this changes nothing then. Any change is logged. */
[[nodiscard]] util::Result<void> DropTornLogTail(const fs::path& dir, bool all_writes_synchronous);

#endif

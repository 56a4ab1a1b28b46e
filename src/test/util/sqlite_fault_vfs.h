#ifndef HALMIRET_TEST_UTIL_SQLITE_FAULT_VFS_H
#define HALMIRET_TEST_UTIL_SQLITE_FAULT_VFS_H

// A machine whose disk fails: an SQLite VFS over the default one, registered as "fault" (never
// as the default), that counts the writes, syncs or opens of every file SQLite opens through it
// (databases, journals, temporary files) and fails the n-th, or the first write after the n-th
// sync, with the result code a test chooses.
// A fault that persists also fails every later operation of its kind, as a full disk does until
// space returns; one that does not fails once, as a passing I/O error does. Disarmed, it only
// forwards, except syncs: those are counted but never reach the disk, as no test through it cuts
// the power.
//
// Beside it, registered as "sound", the same disk without faults: nothing through it fails or is
// counted, armed or not, and its syncs do not reach the disk either. It is for the copies a test
// opens and throws away while a fault stays on the files they were copied from.
//
// `FaultVfsScope` makes every wallet database and backup copy opened during its life go through
// the VFS (wallet/sqlite.h's test hook) and disarms it at the end. One scope at a time, set while
// no wallet database is open; the counters may be armed and read from any thread.

#include <sqlite3.h>

#include <functional>
#include <optional>

namespace test {

enum class FaultOp { WRITE, SYNC, OPEN };

/** The files a fault is on. Only the databases themselves: their journals and temporary files are
 *  still written, so a transaction that reaches the file leaves behind a journal that cannot be
 *  rolled back, as on a disk turned read-only under a commit. */
enum class FaultFiles { EVERY_FILE, DATABASES };

struct FaultPlan {
    /** The kind of operation that fails. */
    FaultOp op{FaultOp::WRITE};
    /** The kind counted from Arm: the operation of kind `op` that fails is the first one once
     *  `nth - 1` of these have passed (with `counted` equal to `op`, the nth itself). Counting
     *  syncs fails the disk between one transaction's steps and the next. */
    FaultOp counted{FaultOp::WRITE};
    int nth{1};
    /** What the failed operation gives SQLite (SQLITE_FULL, an SQLITE_IOERR code). */
    int code{SQLITE_FULL};
    /** Whether every later operation of kind `op` fails too. */
    bool persistent{true};
    FaultFiles files{FaultFiles::EVERY_FILE};
};

/** A plan with the name a test's trace shows. */
struct NamedFaultPlan {
    const char* name;
    FaultPlan plan;
};

/** The disk fills up between one transaction's writes and the next: what a wallet operation
 *  meets when it is counted at transaction granularity. */
inline constexpr NamedFaultPlan DISK_FILLS_AFTER_A_SYNC{
    "a disk that fills after a sync", {.op = FaultOp::WRITE, .counted = FaultOp::SYNC, .code = SQLITE_FULL}};

/** The sound VFS, registered; of the type of wallet/sqlite.h's test hook. SQLite must be
 *  initialised, as it is whenever the hook is asked. */
sqlite3_vfs* SoundVfs();

class FaultVfsScope
{
public:
    FaultVfsScope();
    ~FaultVfsScope();
    FaultVfsScope(const FaultVfsScope&) = delete;
    FaultVfsScope& operator=(const FaultVfsScope&) = delete;

    /** Starts counting from 0 under `plan`. */
    void Arm(const FaultPlan& plan);
    /** The same, but only while `in_place` answers a number, which is the plan's `nth`: while it
     *  answers none, operations neither fail nor count, and each time it answers one again the
     *  count starts from 0. It is asked at each operation, from the thread that runs it. */
    void ArmWhile(const FaultPlan& plan, std::function<std::optional<int>()> in_place);
    /** Stops failing and counting; the disk has room again. */
    void Disarm();
    /** Whether an operation failed since the last Arm. */
    bool Fired() const;
    /** The operations of the counted kind seen since the last Arm. */
    int Count() const;
    /** Those of them that had passed when the first operation failed since the last Arm (none
     *  while none failed). A plan whose `nth` is above the armed one but at most this plus one
     *  fails that same operation first, the run being the same up to it: no operation of kind
     *  `op` came between those counted. */
    std::optional<int> CountAtFirstFailure() const;
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_SQLITE_FAULT_VFS_H

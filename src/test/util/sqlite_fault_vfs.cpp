#include <test/util/sqlite_fault_vfs.h>

#include <wallet/sqlite.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>

namespace test {

namespace {

struct FaultState {
    std::mutex mutex;
    bool armed{false};
    FaultPlan plan;
    /** When set, the plan applies only while it answers a number, the plan's `nth`. */
    std::function<std::optional<int>()> in_place;
    /** Whether it answered one at the last operation. */
    bool was_in_place{false};
    int count{0};
    bool fired{false};
    /** `count` when the first operation failed. */
    int count_at_failure{0};
};

FaultState& Faults()
{
    static FaultState state;
    return state;
}

/** The result an operation of kind `op` on a file (a database or not) gives instead of running:
 *  SQLITE_OK lets it run. */
int Injected(FaultOp op, bool database)
{
    FaultState& s = Faults();
    std::lock_guard lock{s.mutex};
    if (!s.armed || (s.plan.files == FaultFiles::DATABASES && !database)) return SQLITE_OK;
    if (s.in_place) {
        const std::optional<int> nth = s.in_place();
        if (nth && !s.was_in_place) {
            s.plan.nth = *nth;
            s.count = 0;
            s.fired = false;
        }
        s.was_in_place = nth.has_value();
        if (!nth) return SQLITE_OK;
    }
    const bool due = op == s.plan.op && s.count + 1 >= s.plan.nth && (!s.fired || s.plan.persistent);
    if (op == s.plan.counted) ++s.count;
    if (!due) return SQLITE_OK;
    if (!s.fired) s.count_at_failure = s.count - (op == s.plan.counted);
    s.fired = true;
    return s.plan.code;
}

/** Our file, with the default VFS's file right behind it. */
struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real;
    /** A main database, not a journal or a temporary file. */
    bool database;
    /** Opened through the sound VFS: never failed nor counted. */
    bool sound;
};

constexpr size_t REAL_OFFSET{(sizeof(FaultFile) + 7) / 8 * 8};

sqlite3_vfs* g_real{nullptr};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }
bool Database(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->database; }
bool Sound(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->sound; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset)
{
    return Real(f)->pMethods->xRead(Real(f), buf, amount, offset);
}
int Write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset)
{
    if (Sound(f)) return Real(f)->pMethods->xWrite(Real(f), buf, amount, offset);
    if (const int code = Injected(FaultOp::WRITE, Database(f)); code != SQLITE_OK) return code;
    return Real(f)->pMethods->xWrite(Real(f), buf, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int)
{
    // Counted and failed as asked, but not passed on: no test here cuts the power, and waiting
    // for the disk at each of the thousands of syncs a table of runs makes is what would make it
    // slow.
    return Sound(f) ? SQLITE_OK : Injected(FaultOp::SYNC, Database(f));
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out)
{
    return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags)
{
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); }
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out)
{
    return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page)
{
    return Real(f)->pMethods->xUnfetch(Real(f), offset, page);
}

const sqlite3_io_methods FAULT_IO_METHODS{
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags)
{
    auto* ours = reinterpret_cast<FaultFile*>(file);
    ours->base.pMethods = nullptr;
    ours->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<std::byte*>(file) + REAL_OFFSET);
    ours->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    ours->sound = vfs->pAppData != nullptr;
    if (const int code = ours->sound ? SQLITE_OK : Injected(FaultOp::OPEN, ours->database); code != SQLITE_OK) {
        return code;
    }
    const int ret = g_real->xOpen(g_real, name, ours->real, flags, out_flags);
    // A file the default VFS gave methods to must be closed through them, even after a failure.
    if (ours->real->pMethods) ours->base.pMethods = &FAULT_IO_METHODS;
    return ret;
}
int Delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return g_real->xFullPathname(g_real, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int size, char* out) { g_real->xDlError(g_real, size, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_real->xDlSym(g_real, handle, symbol); }
void DlClose(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int Randomness(sqlite3_vfs*, int size, char* out) { return g_real->xRandomness(g_real, size, out); }
int Sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) { return g_real->xGetLastError(g_real, size, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

/** A VFS over the default one, registered as `name`; `sound` (its files never failed nor
 *  counted) or the fault VFS. SQLite is initialised: the wallet's hook is called only then. */
sqlite3_vfs* Registered(sqlite3_vfs& vfs, const char* name, bool sound)
{
    if (!g_real) {
        // Found before ours is registered, so this is SQLite's own default.
        g_real = sqlite3_vfs_find(nullptr);
    }
    if (!vfs.zName) {
        vfs.iVersion = std::min(g_real->iVersion, 2);
        vfs.szOsFile = static_cast<int>(REAL_OFFSET) + g_real->szOsFile;
        vfs.mxPathname = g_real->mxPathname;
        vfs.zName = name;
        // Only its being set is read: which of the two a file was opened through.
        vfs.pAppData = sound ? &vfs : nullptr;
        vfs.xOpen = Open;
        vfs.xDelete = Delete;
        vfs.xAccess = Access;
        vfs.xFullPathname = FullPathname;
        vfs.xDlOpen = DlOpen;
        vfs.xDlError = DlError;
        vfs.xDlSym = DlSym;
        vfs.xDlClose = DlClose;
        vfs.xRandomness = Randomness;
        vfs.xSleep = Sleep;
        vfs.xCurrentTime = CurrentTime;
        vfs.xGetLastError = GetLastError;
        vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    }
    if (sqlite3_vfs_find(vfs.zName) != &vfs) sqlite3_vfs_register(&vfs, /*makeDflt=*/0);
    return &vfs;
}

sqlite3_vfs* FaultVfs()
{
    static sqlite3_vfs vfs{};
    return Registered(vfs, "fault", /*sound=*/false);
}

} // namespace

sqlite3_vfs* SoundVfs()
{
    static sqlite3_vfs vfs{};
    return Registered(vfs, "sound", /*sound=*/true);
}

FaultVfsScope::FaultVfsScope() { wallet::g_sqlite_vfs_for_testing = FaultVfs; }

FaultVfsScope::~FaultVfsScope()
{
    Disarm();
    wallet::g_sqlite_vfs_for_testing = nullptr;
}

void FaultVfsScope::Arm(const FaultPlan& plan) { ArmWhile(plan, {}); }

void FaultVfsScope::ArmWhile(const FaultPlan& plan, std::function<std::optional<int>()> in_place)
{
    FaultState& s = Faults();
    std::lock_guard lock{s.mutex};
    s.plan = plan;
    s.in_place = std::move(in_place);
    s.was_in_place = false;
    s.count = 0;
    s.fired = false;
    s.armed = true;
}

void FaultVfsScope::Disarm()
{
    FaultState& s = Faults();
    std::lock_guard lock{s.mutex};
    s.armed = false;
}

bool FaultVfsScope::Fired() const
{
    FaultState& s = Faults();
    std::lock_guard lock{s.mutex};
    return s.fired;
}

std::optional<int> FaultVfsScope::CountAtFirstFailure() const
{
    FaultState& s = Faults();
    std::lock_guard lock{s.mutex};
    if (!s.fired) return std::nullopt;
    return s.count_at_failure;
}

int FaultVfsScope::Count() const
{
    FaultState& s = Faults();
    std::lock_guard lock{s.mutex};
    return s.count;
}

} // namespace test

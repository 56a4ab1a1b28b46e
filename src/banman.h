#ifndef HALMIRET_BANMAN_H
#define HALMIRET_BANMAN_H

// The node's two kinds of exclusion.
//
// A ban, set by the operator, forbids a subnet until a time and survives restarts in the ban
// list file (CBanDB, addrdb.h). A discouragement, set by message processing for a misbehaving
// peer, only marks an address as unwelcome: it lives in a rolling bloom filter, so it is never
// written anywhere, forgets old entries as new ones arrive and may report an address that was
// never discouraged (false-positive rate 1e-6).
//
// Expired bans are removed by a sweep: whenever the list is read out (GetBanned), written
// (DumpBanlist) or loaded, and, once SetScheduler and StartSweepTimer have both run, by a task
// on the scheduler at the earliest ban end. A timed sweep changes only memory; the file follows
// at the next dump. The scheduler must be stopped before the ban manager is destroyed.
//
// Thread safety: every member function may be called from any thread. m_mutex guards all state
// and is a leaf lock; the file is written outside it, under one process-wide dump mutex. The
// ban-list-changed signal is always emitted with m_mutex released, so a handler may call back
// into the ban manager (GetBanned) on the emitting thread.

#include <addrdb.h>
#include <banentry.h>
#include <common/bloom.h>
#include <netaddress.h>
#include <util/fs.h>
#include <util/sync.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

class CScheduler;
struct NodeUiSignals;

/** Length of a ban asked for without a positive length, unless "-bantime" says otherwise. */
static constexpr int64_t DEFAULT_MISBEHAVING_BANTIME{60 * 60 * 24};
/** How often start-up schedules DumpBanlist. */
static constexpr std::chrono::minutes DUMP_BANS_INTERVAL{15};

class BanMan
{
public:
    /** Loads "<ban_file>.json" (starting empty and writing a fresh file when it cannot be read).
     *  `client_interface` may be null. */
    BanMan(fs::path ban_file, NodeUiSignals* client_interface, int64_t default_ban_time);
    /** Writes the list a last time. */
    ~BanMan();
    BanMan(const BanMan&) = delete;
    BanMan& operator=(const BanMan&) = delete;

    void SetScheduler(CScheduler* scheduler) LOCKS_EXCLUDED(m_mutex);
    /** Switches timed sweeping on (once; needs a scheduler). Called before a handler for
     *  ban-list changes is connected. */
    void StartSweepTimer() LOCKS_EXCLUDED(m_mutex);

    /** Bans `sub_net` until now + `ban_time_offset` seconds, or until `ban_time_offset` itself
     *  when `since_unix_epoch`. An offset of 0 or less bans for the default time. An existing
     *  ban that lasts at least as long is kept unchanged (nothing is written). The end saturates
     *  at the largest time instead of overflowing. */
    void Ban(const CSubNet& sub_net, int64_t ban_time_offset = 0, bool since_unix_epoch = false)
        LOCKS_EXCLUDED(m_mutex);
    void Ban(const CNetAddr& net_addr, int64_t ban_time_offset = 0, bool since_unix_epoch = false)
        LOCKS_EXCLUDED(m_mutex);
    /** Removes the ban of exactly `sub_net`; false when there is none. */
    bool Unban(const CSubNet& sub_net) LOCKS_EXCLUDED(m_mutex);
    bool Unban(const CNetAddr& net_addr) LOCKS_EXCLUDED(m_mutex);
    void ClearBanned() LOCKS_EXCLUDED(m_mutex);

    /** True when a ban in force covers `net_addr` (a linear walk over all bans). */
    bool IsBanned(const CNetAddr& net_addr) LOCKS_EXCLUDED(m_mutex);
    /** True when exactly `sub_net` is banned and the ban is in force (a larger banned subnet
     *  holding it does not count). */
    bool IsBanned(const CSubNet& sub_net) LOCKS_EXCLUDED(m_mutex);

    void Discourage(const CNetAddr& net_addr) LOCKS_EXCLUDED(m_mutex);
    bool IsDiscouraged(const CNetAddr& net_addr) LOCKS_EXCLUDED(m_mutex);

    /** A copy of the bans in force, after sweeping. */
    void GetBanned(banmap_t& banmap) LOCKS_EXCLUDED(m_mutex);
    /** Writes the list when it changed since the last successful write. */
    void DumpBanlist() LOCKS_EXCLUDED(m_mutex);
    /** While changes are unwritten because the last write failed: that write's error (naming
     *  the ban list and the reason). Nothing once a write succeeds. The changes stay in force
     *  meanwhile, and every dump tries again. */
    std::optional<std::string> UnwrittenChangesError() LOCKS_EXCLUDED(m_mutex);

private:
    void LoadBanlist() LOCKS_EXCLUDED(m_mutex);
    /** Removes invalid subnets and ended bans; true when something was removed. The caller
     *  emits the change signal after releasing m_mutex. */
    bool SweepBanned() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Sets the next sweep to the earliest ban end and schedules it. */
    void ScheduleNextSweep() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    /** Schedules a sweep of the current generation at `sweep_time`. */
    void ScheduleSweepAt(int64_t sweep_time) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void OnSweepTimer(uint64_t generation) LOCKS_EXCLUDED(m_mutex);
    /** Emits the ban-list-changed signal, whose handler may call back in. */
    void NotifyBanlistChanged() LOCKS_EXCLUDED(m_mutex);

    Mutex m_mutex;
    CScheduler* m_scheduler GUARDED_BY(m_mutex){nullptr};
    bool m_sweep_timer_started GUARDED_BY(m_mutex){false};
    int64_t m_next_sweep_time GUARDED_BY(m_mutex){std::numeric_limits<int64_t>::max()};
    uint64_t m_sweep_generation GUARDED_BY(m_mutex){0};
    banmap_t m_banned GUARDED_BY(m_mutex);
    bool m_is_dirty GUARDED_BY(m_mutex){false};
    std::optional<std::string> m_write_error GUARDED_BY(m_mutex);
    NodeUiSignals* const m_client_interface;
    CBanDB m_ban_db;
    const int64_t m_default_ban_time;
    CRollingBloomFilter m_discouraged GUARDED_BY(m_mutex){50000, 0.000001};
};

#endif // HALMIRET_BANMAN_H

/*
 * Keeps the ban map in memory, mirrors it to the ban list file and drops bans as they end. Changes
 * made under m_mutex set a dirty flag; DumpBanlist copies the map under that lock and writes the
 * copy after releasing it, so lookups do not wait for the disk. Methods that sweep carry the
 * result out of the locked block in a local flag and notify only afterwards. Timed sweeps form a
 * chain in which each schedules the next, and a generation number voids a task overtaken by an
 * earlier ban end.
 */
#include <banman.h>

#include <node/ui_interface.h>
#include <util/logging.h>
#include <util/scheduler.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <chrono>

namespace {

// Two dumps never overlap, whichever ban manager they belong to: they would share the file.
Mutex g_dump_mutex;

// Compares with the limit minus the offset, because computing an overflowing sum first would be
// undefined behaviour. With now at 1000 and an offset of INT64_MAX the difference is 0, which 1000
// exceeds, so the result is INT64_MAX.
int64_t SaturatingAdd(int64_t now, int64_t offset)
{
    if (offset > 0 && now > std::numeric_limits<int64_t>::max() - offset) return std::numeric_limits<int64_t>::max();
    return now + offset;
}

// Far enough for any real ban, near enough that the steady clock cannot overflow; a sweep that
// falls due early simply schedules the next one.
constexpr int64_t MAX_SWEEP_DELAY_SECONDS{int64_t{10} * 365 * 24 * 60 * 60};

int64_t MillisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

BanMan::BanMan(fs::path ban_file, NodeUiSignals* client_interface, int64_t default_ban_time)
    : m_client_interface{client_interface}, m_ban_db{std::move(ban_file)}, m_default_ban_time{default_ban_time}
{
    LoadBanlist();
    // Creates the file after a failed load, which leaves the list marked dirty, and stores the
    // removals of the loading sweep. After a good load with nothing expired it writes nothing.
    DumpBanlist();
}

BanMan::~BanMan()
{
    DumpBanlist();
}

void BanMan::LoadBanlist()
{
    if (m_client_interface) m_client_interface->InitMessage(TranslateLiteral("Loading banlist…").translated);
    bool swept{false};
    {
        LOCK(m_mutex);
        const auto start = std::chrono::steady_clock::now();
        if (m_ban_db.Read(m_banned)) {
            swept = SweepBanned();
            LogDebug(VLLog::NET, "Loaded %d banned node addresses/subnets  %dms\n", m_banned.size(), MillisSince(start));
        } else {
            LogInfo("Recreating the banlist database\n");
            // A read that failed partway may already have stored some entries; the list starts
            // empty instead of half filled.
            m_banned.clear();
            m_is_dirty = true;
        }
    }
    if (swept) NotifyBanlistChanged();
}

void BanMan::DumpBanlist()
{
    bool swept{false};
    {
        // Held from the copy to the end of the write, so a dump with an older copy cannot
        // overwrite the file of a newer one. It is taken before m_mutex; taking the two in the
        // opposite order elsewhere could deadlock.
        LOCK(g_dump_mutex);
        banmap_t banmap;
        bool dirty{false};
        {
            LOCK(m_mutex);
            swept = SweepBanned();
            dirty = m_is_dirty;
            if (dirty) {
                banmap = m_banned;
                // Cleared under the same lock as the copy: a ban made while the file is being
                // written sets the flag again and reaches the next dump.
                m_is_dirty = false;
            }
        }
        if (dirty) {
            const auto start = std::chrono::steady_clock::now();
            const util::Result<void> written = m_ban_db.Write(banmap);
            if (written) {
                LogDebug(VLLog::NET, "Flushed %d banned node addresses/subnets to disk  %dms\n", banmap.size(),
                         MillisSince(start));
            }
            LOCK(m_mutex);
            if (written) {
                m_write_error.reset();
            } else {
                // Retried by the next dump (the periodic one, a ban change or shutdown).
                m_is_dirty = true;
                m_write_error = util::ErrorString(written).original;
            }
        }
    }
    // After both locks: a handler may ban or unban, which dumps again.
    if (swept) NotifyBanlistChanged();
}

std::optional<std::string> BanMan::UnwrittenChangesError()
{
    LOCK(m_mutex);
    return m_write_error;
}

void BanMan::NotifyBanlistChanged()
{
    if (m_client_interface) m_client_interface->BannedListChanged();
}

void BanMan::SetScheduler(CScheduler* scheduler)
{
    LOCK(m_mutex);
    m_scheduler = scheduler;
}

void BanMan::StartSweepTimer()
{
    bool swept{false};
    {
        LOCK(m_mutex);
        if (!m_scheduler || m_sweep_timer_started) return;
        m_sweep_timer_started = true;
        swept = SweepBanned();
        ScheduleNextSweep();
    }
    if (swept) NotifyBanlistChanged();
}

void BanMan::Ban(const CNetAddr& net_addr, int64_t ban_time_offset, bool since_unix_epoch)
{
    Ban(CSubNet{net_addr}, ban_time_offset, since_unix_epoch);
}

void BanMan::Ban(const CSubNet& sub_net, int64_t ban_time_offset, bool since_unix_epoch)
{
    const int64_t now = GetTimeSeconds();
    int64_t ban_end;
    if (ban_time_offset <= 0) {
        ban_end = SaturatingAdd(now, m_default_ban_time);
    } else {
        ban_end = since_unix_epoch ? ban_time_offset : SaturatingAdd(now, ban_time_offset);
    }

    {
        LOCK(m_mutex);
        const auto it = m_banned.find(sub_net);
        // With an existing end of 5000, a request ending at 4000 or 5000 changes nothing, while
        // one ending at 6000 replaces the entry, creation time included.
        if (it != m_banned.end() && it->second.banned_until >= ban_end) return;
        CBanEntry entry{now};
        entry.banned_until = ban_end;
        m_banned.insert_or_assign(sub_net, entry);
        m_is_dirty = true;

        // Only an earlier end needs a new task, since every sweep works out the next one from the
        // bans left. With a sweep due at 5000, a ban ending at 3000 raises the generation, which
        // turns the task for 5000 into a no-op, and schedules one for 3000.
        if (m_sweep_timer_started && ban_end < m_next_sweep_time) {
            m_next_sweep_time = ban_end;
            ++m_sweep_generation;
            ScheduleSweepAt(ban_end);
        }
    }
    NotifyBanlistChanged();
    // A new ban reaches the file at once.
    DumpBanlist();
}

bool BanMan::Unban(const CNetAddr& net_addr)
{
    return Unban(CSubNet{net_addr});
}

bool BanMan::Unban(const CSubNet& sub_net)
{
    {
        LOCK(m_mutex);
        if (m_banned.erase(sub_net) == 0) return false;
        m_is_dirty = true;
    }
    NotifyBanlistChanged();
    DumpBanlist();
    return true;
}

void BanMan::ClearBanned()
{
    {
        LOCK(m_mutex);
        m_banned.clear();
        m_is_dirty = true;
    }
    DumpBanlist();
    NotifyBanlistChanged();
}

bool BanMan::IsBanned(const CNetAddr& net_addr)
{
    const int64_t now = GetTimeSeconds();
    LOCK(m_mutex);
    for (const auto& [sub_net, entry] : m_banned) {
        // An ended ban stays in the map until some sweep removes it, so the time is tested here as
        // well. A ban ending at 5000 holds at 4999 but no longer at 5000, the same boundary
        // SweepBanned uses.
        if (now < entry.banned_until && sub_net.Match(net_addr)) return true;
    }
    return false;
}

bool BanMan::IsBanned(const CSubNet& sub_net)
{
    const int64_t now = GetTimeSeconds();
    LOCK(m_mutex);
    const auto it = m_banned.find(sub_net);
    return it != m_banned.end() && now < it->second.banned_until;
}

void BanMan::Discourage(const CNetAddr& net_addr)
{
    LOCK(m_mutex);
    m_discouraged.insert(net_addr.GetAddrBytes());
}

bool BanMan::IsDiscouraged(const CNetAddr& net_addr)
{
    LOCK(m_mutex);
    return m_discouraged.contains(net_addr.GetAddrBytes());
}

void BanMan::GetBanned(banmap_t& banmap)
{
    bool swept{false};
    {
        LOCK(m_mutex);
        swept = SweepBanned();
        banmap = m_banned;
    }
    if (swept) NotifyBanlistChanged();
}

bool BanMan::SweepBanned()
{
    const int64_t now = GetTimeSeconds();
    bool removed{false};
    for (auto it = m_banned.begin(); it != m_banned.end();) {
        if (!it->first.IsValid() || now >= it->second.banned_until) {
            LogDebug(VLLog::NET, "Removed banned node address/subnet: %s\n", it->first.ToString());
            it = m_banned.erase(it);
            m_is_dirty = true;
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

void BanMan::ScheduleNextSweep()
{
    // Reset first, so that with no bans left the next one with a finite end counts as earlier and
    // starts the chain again from Ban.
    m_next_sweep_time = std::numeric_limits<int64_t>::max();
    if (!m_scheduler || m_banned.empty()) return;
    for (const auto& [sub_net, entry] : m_banned) m_next_sweep_time = std::min(m_next_sweep_time, entry.banned_until);
    ++m_sweep_generation;
    ScheduleSweepAt(m_next_sweep_time);
}

void BanMan::ScheduleSweepAt(int64_t sweep_time)
{
    if (!m_scheduler) return;
    // An end of 5000 at time 4400 gives 600 seconds, or 600000 ms below; an end already past gives
    // 0 instead of a negative delay.
    const int64_t delay = std::max<int64_t>(0, sweep_time - GetTimeSeconds());
    // Clamped so that a ban to the end of time cannot overflow the steady clock's range.
    const auto delay_ms = std::chrono::milliseconds{std::min<int64_t>(delay, MAX_SWEEP_DELAY_SECONDS) * 1000};
    const uint64_t generation = m_sweep_generation;
    m_scheduler->ScheduleAfterDelay([this, generation] { OnSweepTimer(generation); }, delay_ms);
}

void BanMan::OnSweepTimer(uint64_t generation)
{
    bool swept{false};
    {
        LOCK(m_mutex);
        // An overtaken task stops here without scheduling anything; otherwise each one would carry
        // on a chain of its own beside the current one.
        if (generation != m_sweep_generation) return;
        swept = SweepBanned();
        ScheduleNextSweep();
    }
    if (swept) NotifyBanlistChanged();
}

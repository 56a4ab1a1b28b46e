// The lock-order check behind util/sync.h: each thread's held locks in a fixed thread-local array,
// and the process's record of ordered lock pairs under a plain mutex of its own (never a checked
// one, which would recurse). Then the run-time half of ThreadRole (util/threadsafety.h): which
// live thread plays each role for each owner, under another such mutex.

#include <util/sync.h>

#include <util/threadnames.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sync_detail {

namespace {

bool ChecksRequestedByEnvironment()
{
    const char* value = std::getenv("HALMIRET_CHECK_LOCK_ORDER");
    return value && std::strcmp(value, "1") == 0;
}

struct HeldLock {
    const void* mutex;
    LockSite site;
};

/** More locks held at once than this are not recorded (nothing in the program comes close). The
 *  array is trivially destructible, so locks taken while the thread's other thread-local objects
 *  are being destroyed still find it intact. */
constexpr size_t MAX_HELD{64};
thread_local std::array<HeldLock, MAX_HELD> t_held;
thread_local size_t t_held_count{0};
/** Holds past MAX_HELD, so that their releases are matched. */
thread_local size_t t_held_overflow{0};

struct PairKey {
    const void* first;
    const void* second;
    bool operator==(const PairKey&) const = default;
};
struct PairKeyHasher {
    size_t operator()(const PairKey& key) const
    {
        return std::hash<const void*>{}(key.first) * 31 + std::hash<const void*>{}(key.second);
    }
};

/** The first time one lock was seen taken while another was held. */
struct OrderRecord {
    LockSite first;
    LockSite second;
    /** The recording thread's held locks, first taken first, ending with `second`. */
    std::string held;
};

struct State {
    std::mutex mutex;
    std::unordered_map<PairKey, OrderRecord, PairKeyHasher> orders;
    /** For each mutex in a recorded pair, the other mutexes it is paired with. */
    std::unordered_map<const void*, std::vector<const void*>> partners;
    std::function<void(const std::string&)> handler;
};

/** Never destroyed: mutexes with static storage are destroyed (and forgotten) at exit. */
State& GetState()
{
    static State* const state = new State;
    return *state;
}

/** The file and line, the path from the source root, which is all a reader needs. */
std::string FormatPlace(const SourcePlace& place)
{
    std::string file = place.file_name();
    if (const size_t src = file.rfind("/src/"); src != std::string::npos) file.erase(0, src + 1);
    return file + ":" + std::to_string(place.line());
}

std::string FormatSite(const LockSite& site)
{
    return std::string{site.name} + " (" + FormatPlace(site.location) + ")";
}

std::string FormatHeld(const LockSite* extra, const LockSite* extra2 = nullptr)
{
    std::string text;
    for (size_t i = 0; i < t_held_count; ++i) {
        if (!text.empty()) text += ", ";
        text += FormatSite(t_held[i].site);
    }
    for (const LockSite* site : {extra, extra2}) {
        if (!site) continue;
        if (!text.empty()) text += ", ";
        text += FormatSite(*site);
    }
    return text;
}

bool Holds(const void* mutex)
{
    for (size_t i = 0; i < t_held_count; ++i) {
        if (t_held[i].mutex == mutex) return true;
    }
    return false;
}

void Push(const void* mutex, const LockSite& site)
{
    if (t_held_count == MAX_HELD) {
        ++t_held_overflow;
        return;
    }
    t_held[t_held_count++] = HeldLock{mutex, site};
}

/** Records the order of `mutex` after each held lock; returns the report of the first
 *  inversion found, or nothing. `other_new` is the pair lock's other half, shown in the held
 *  list but not ordered against. */
std::string RecordOrders(State& state, const void* mutex, const LockSite& site, const LockSite* other_new)
{
    std::string report;
    for (size_t i = 0; i < t_held_count; ++i) {
        const HeldLock& held = t_held[i];
        if (held.mutex == mutex) continue;
        if (const auto reverse = state.orders.find(PairKey{mutex, held.mutex}); reverse != state.orders.end()) {
            if (report.empty()) {
                report = "Lock-order inversion: " + FormatSite(site) + " is about to be waited for while " +
                         FormatSite(held.site) + " is held, but another thread took " +
                         FormatSite(reverse->second.second) + " while holding " +
                         FormatSite(reverse->second.first) + ".\n  This thread's locks, in order: " +
                         FormatHeld(other_new, &site) + "\n  The other thread's locks, in order: " +
                         reverse->second.held + "\n";
            }
            continue;
        }
        const auto [it, inserted] = state.orders.try_emplace(PairKey{held.mutex, mutex});
        if (!inserted) continue;
        it->second = OrderRecord{held.site, site, FormatHeld(other_new, &site)};
        state.partners[held.mutex].push_back(mutex);
        state.partners[mutex].push_back(held.mutex);
    }
    return report;
}

void Fail(State& state, const std::string& report)
{
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> guard{state.mutex};
        handler = state.handler;
    }
    if (handler) {
        handler(report);
        return;
    }
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

} // namespace

// Constant-initialised: other files' static objects take locks while the program starts, in an
// order between files that nothing fixes, and must find the flag already valid (off until the
// environment is read just below, or EnableLockOrderChecks is called).
constinit std::atomic<bool> g_lock_order_checks{false};

namespace {
[[maybe_unused]] const bool g_environment_read = [] {
    if (ChecksRequestedByEnvironment()) g_lock_order_checks.store(true, std::memory_order_relaxed);
    return true;
}();
} // namespace

void BeforeLock(const void* mutex, const LockSite& site)
{
    if (t_held_count > 0 && !Holds(mutex)) {
        State& state = GetState();
        std::string report;
        {
            std::lock_guard<std::mutex> guard{state.mutex};
            report = RecordOrders(state, mutex, site, nullptr);
        }
        if (!report.empty()) Fail(state, report);
    }
    Push(mutex, site);
}

void BeforeLockPair(const void* first, const LockSite& first_site, const void* second, const LockSite& second_site)
{
    if (t_held_count > 0) {
        State& state = GetState();
        std::string report;
        {
            std::lock_guard<std::mutex> guard{state.mutex};
            if (!Holds(first)) report = RecordOrders(state, first, first_site, nullptr);
            if (!Holds(second)) {
                std::string second_report = RecordOrders(state, second, second_site, &first_site);
                if (report.empty()) report = std::move(second_report);
            }
        }
        if (!report.empty()) Fail(state, report);
    }
    Push(first, first_site);
    Push(second, second_site);
}

void AfterTryLock(const void* mutex, const LockSite& site) { Push(mutex, site); }

void AfterUnlock(const void* mutex)
{
    for (size_t i = t_held_count; i-- > 0;) {
        if (t_held[i].mutex != mutex) continue;
        std::copy(t_held.begin() + i + 1, t_held.begin() + t_held_count, t_held.begin() + i);
        --t_held_count;
        return;
    }
    if (t_held_overflow > 0) --t_held_overflow;
}

void CheckHeld(const void* mutex, bool held, const SourcePlace& place)
{
    // Past MAX_HELD the record is incomplete: nothing can be said either way.
    if (Holds(mutex) == held || t_held_overflow > 0) return;
    const std::string held_now = FormatHeld(nullptr);
    Fail(GetState(), std::string{held ? "Lock not held: " : "Lock already held: "} + FormatPlace(place) +
                         " asserts that this thread " + (held ? "holds" : "does not hold") + " a lock it " +
                         (held ? "does not" : "does") +
                         ".\n  This thread's locks, in order: " + (held_now.empty() ? "none" : held_now) + "\n");
}

void ForgetMutex(const void* mutex)
{
    State& state = GetState();
    std::lock_guard<std::mutex> guard{state.mutex};
    const auto it = state.partners.find(mutex);
    if (it == state.partners.end()) return;
    for (const void* partner : it->second) {
        state.orders.erase(PairKey{mutex, partner});
        state.orders.erase(PairKey{partner, mutex});
        if (const auto other = state.partners.find(partner); other != state.partners.end()) {
            std::erase(other->second, mutex);
            if (other->second.empty()) state.partners.erase(other);
        }
    }
    state.partners.erase(mutex);
}

void ReportCheckFailure(const std::string& report) { Fail(GetState(), report); }

} // namespace sync_detail

void EnableLockOrderChecks() { sync_detail::g_lock_order_checks.store(true, std::memory_order_relaxed); }

void SetLockOrderFailureHandler(std::function<void(const std::string& report)> handler)
{
    sync_detail::State& state = sync_detail::GetState();
    std::lock_guard<std::mutex> guard{state.mutex};
    state.handler = std::move(handler);
}

std::vector<SeenLockOrder> SeenLockOrders()
{
    sync_detail::State& state = sync_detail::GetState();
    std::lock_guard<std::mutex> guard{state.mutex};
    std::vector<SeenLockOrder> seen;
    seen.reserve(state.orders.size());
    for (const auto& [pair, record] : state.orders) seen.push_back({record.first.name, record.second.name});
    return seen;
}

namespace sync_detail {

namespace {

using RoleKey = std::pair<const void*, const void*>;

struct Holder {
    std::thread::id id;
    std::string name;
};

struct Roles {
    std::mutex mutex;
    std::map<RoleKey, Holder> holders;
};

/** Never destroyed: threads end (and drop their holds) while the program exits. */
Roles& GetRoles()
{
    static Roles* const roles = new Roles;
    return *roles;
}

/** Set once the calling thread's holds below are destroyed: the main thread's go before the
 *  program's static objects, whose destructors (a static node fixture's stop) may still assert a
 *  role. Trivially destructible, so it outlives them. */
thread_local bool t_holds_ended{false};

/** The calling thread's holds, dropped from the record as the thread ends. */
struct ThreadHolds {
    std::vector<RoleKey> keys;
    ~ThreadHolds()
    {
        t_holds_ended = true;
        if (keys.empty()) return;
        Roles& roles = GetRoles();
        std::lock_guard<std::mutex> guard{roles.mutex};
        for (const RoleKey& key : keys) {
            const auto it = roles.holders.find(key);
            if (it != roles.holders.end() && it->second.id == std::this_thread::get_id()) roles.holders.erase(it);
        }
    }
};
thread_local ThreadHolds t_holds;

std::string Describe(const std::thread::id& id, const std::string& name)
{
    std::ostringstream text;
    text << "thread '" << (name.empty() ? "unnamed" : name) << "' (id " << id << ")";
    return text.str();
}

std::string TypeName(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled{abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free};
    return status == 0 && demangled ? demangled.get() : type.name();
}

} // namespace

void ClaimRole(const void* role, const char* role_name, const void* owner, const std::type_info& owner_type)
{
    const RoleKey key{role, owner};
    const std::thread::id self = std::this_thread::get_id();
    std::string report;
    {
        Roles& roles = GetRoles();
        std::lock_guard<std::mutex> guard{roles.mutex};
        const auto [it, inserted] =
            roles.holders.try_emplace(key, Holder{self, std::string{util::ThreadGetInternalName()}});
        if (inserted) {
            // A hold taken after the thread's list is gone stays in the record: the thread is
            // ending, and the record is never destroyed.
            if (!t_holds_ended) t_holds.keys.push_back(key);
        } else if (it->second.id != self) {
            std::ostringstream owner_text;
            owner_text << TypeName(owner_type) << " at " << owner;
            report = "Thread role " + std::string{role_name} + " of " + owner_text.str() + " asserted by " +
                     Describe(self, std::string{util::ThreadGetInternalName()}) + " while " +
                     Describe(it->second.id, it->second.name) + " plays it.\n";
        }
    }
    if (!report.empty()) ReportCheckFailure(report);
}

void ReleaseRole(const void* role, const void* owner)
{
    const RoleKey key{role, owner};
    Roles& roles = GetRoles();
    std::lock_guard<std::mutex> guard{roles.mutex};
    const auto it = roles.holders.find(key);
    if (it == roles.holders.end() || it->second.id != std::this_thread::get_id()) return;
    roles.holders.erase(it);
    if (!t_holds_ended) std::erase(t_holds.keys, key);
}

void ForgetRoleOwner(const void* owner)
{
    Roles& roles = GetRoles();
    std::lock_guard<std::mutex> guard{roles.mutex};
    std::erase_if(roles.holders, [owner](const auto& entry) { return entry.first.second == owner; });
}

} // namespace sync_detail

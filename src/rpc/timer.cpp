#include <rpc/timer.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <util/logging.h>
#include <util/sync.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>

namespace {
std::atomic<RPCTimerInterface*> g_rpc_timer_interface{nullptr};
Mutex g_rpc_timers_mutex;
// Spent entries stay until their name is reused or the map is cleared; the map is bounded by
// the number of distinct names callers use.
std::map<std::string, std::unique_ptr<RPCTimerBase>> g_rpc_timers GUARDED_BY(g_rpc_timers_mutex);
} // namespace

void SetRpcTimerInterfaceIfUnset(RPCTimerInterface* iface)
{
    RPCTimerInterface* expected{nullptr};
    g_rpc_timer_interface.compare_exchange_strong(expected, iface);
}

void SetRpcTimerInterface(RPCTimerInterface* iface)
{
    g_rpc_timer_interface.store(iface);
}

void ClearRpcTimerInterfaceIf(RPCTimerInterface* iface)
{
    RPCTimerInterface* expected{iface};
    g_rpc_timer_interface.compare_exchange_strong(expected, nullptr);
}

void RPCRunLater(const std::string& name, std::function<void()> func, int64_t seconds)
{
    RPCTimerInterface* iface{g_rpc_timer_interface.load()};
    if (!iface) throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "No timer handler registered for RPC");
    LOCK(g_rpc_timers_mutex);
    g_rpc_timers.erase(name);
    LogDebug(VLLog::RPC, "queue run of timer %s in %i seconds (using %s)\n", name, seconds, iface->InterfaceName());
    // A delay that would overflow in milliseconds is clamped instead of wrapping into the past.
    constexpr int64_t MAX_SECONDS{std::numeric_limits<int64_t>::max() / 1000};
    const int64_t clamped{seconds < 0 ? 0 : (seconds > MAX_SECONDS ? MAX_SECONDS : seconds)};
    g_rpc_timers.emplace(name, std::unique_ptr<RPCTimerBase>(iface->CreateTimer(func, clamped * 1000)));
}

void ClearRpcTimers()
{
    LOCK(g_rpc_timers_mutex);
    g_rpc_timers.clear();
}

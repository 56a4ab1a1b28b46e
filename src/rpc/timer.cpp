#include <rpc/timer.h>

#include <rpc/protocol.h>
#include <rpc/request.h>
#include <util/logging.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace {
std::atomic<RPCTimerInterface*> g_rpc_timer_interface{nullptr};
std::mutex g_rpc_timers_mutex;
// Spent entries stay until their name is reused or the map is cleared; the map is bounded by
// the number of distinct names callers use.
std::map<std::string, std::unique_ptr<RPCTimerBase>> g_rpc_timers;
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
    std::lock_guard lock{g_rpc_timers_mutex};
    g_rpc_timers.erase(name);
    LogDebug(VLLog::RPC, "queue run of timer %s in %i seconds (using %s)\n", name, seconds, iface->InterfaceName());
    // A delay that would overflow in milliseconds is clamped instead of wrapping into the past.
    constexpr int64_t MAX_SECONDS{std::numeric_limits<int64_t>::max() / 1000};
    const int64_t clamped{seconds < 0 ? 0 : (seconds > MAX_SECONDS ? MAX_SECONDS : seconds)};
    g_rpc_timers.emplace(name, std::unique_ptr<RPCTimerBase>(iface->CreateTimer(func, clamped * 1000)));
}

void ClearRpcTimers()
{
    std::lock_guard lock{g_rpc_timers_mutex};
    g_rpc_timers.clear();
}

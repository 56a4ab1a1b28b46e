#ifndef HALMIRET_RPC_TIMER_H
#define HALMIRET_RPC_TIMER_H

// Deferred RPC work. The RPC framework has no event loop of its own, so whoever has one (the HTTP
// server, the graphical console) installs an RPCTimerInterface, a factory of one-shot timers, and
// RPCRunLater asks it for a named timer. A new timer under a pending name cancels the old one.
//
// Ownership: the installed interface is not owned here; its owner removes it (ClearRpcTimerInterfaceIf)
// before destroying it. The registry owns every timer it holds.
//
// Thread safety: RPCRunLater and ClearRpcTimers may run on any thread; the registry has its own
// mutex, and timer functions never run under it. The installed-interface slot is atomic.
// Failure: RPCRunLater throws the JSON error -32603 when no interface is installed.

#include <cstdint>
#include <functional>
#include <string>

/** One pending deferred run; destroying it before it fires cancels the run. */
class RPCTimerBase
{
public:
    virtual ~RPCTimerBase() = default;
};

/** A factory of one-shot timers running on a thread of the implementation's choosing. */
class RPCTimerInterface
{
public:
    virtual ~RPCTimerInterface() = default;
    virtual const char* InterfaceName() = 0;
    /** A new timer, owned by the caller, that runs `func` once after `millis` milliseconds. */
    virtual RPCTimerBase* CreateTimer(std::function<void()>& func, int64_t millis) = 0;
};

void SetRpcTimerInterfaceIfUnset(RPCTimerInterface* iface);
void SetRpcTimerInterface(RPCTimerInterface* iface);
void ClearRpcTimerInterfaceIf(RPCTimerInterface* iface);

/** Schedules `func` once after `seconds` under `name`, replacing a timer of that name. */
void RPCRunLater(const std::string& name, std::function<void()> func, int64_t seconds);

/** Destroys every registered timer, cancelling those still pending. */
void ClearRpcTimers();

#endif // HALMIRET_RPC_TIMER_H

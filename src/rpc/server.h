#ifndef HALMIRET_RPC_SERVER_H
#define HALMIRET_RPC_SERVER_H

// The process-wide RPC command table and the server's state. Every RPC subsystem registers its
// entries into g_rpc_table during start-up, before StartRPC; the JSON-RPC HTTP handler and the
// console execute requests against it. Dispatch refuses every call during warm-up (-28), looks
// the method up by exact name, tries the handlers registered under that name in turn, maps named
// parameters to positions for each handler, keeps the call in the active-call list while it runs
// and turns escaping exceptions into JSON error objects (-3 for a JSON type error, -1 for any
// other standard exception).
//
// Ownership: the table holds pointers; each registering component keeps its entries alive for
// as long as they are registered and removes them before destroying them.
//
// Thread safety: dispatch runs concurrently on any number of threads and holds no lock while a
// handler runs. The table itself is read without a lock, so it may change only while no call can
// run (registration is refused once the server runs). The warm-up state and the active-call list
// have their own mutexes, never held together.

#include <json/univalue.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <util/sync.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

class CRPCCommand
{
public:
    /**
     * Runs the command. True: handled, `result` holds the answer. False: declined, and the next
     * entry under the same name is tried. `last_handler` is true when no other entry follows.
     */
    using Actor = std::function<bool(const JSONRPCRequest& request, UniValue& result, bool last_handler)>;
    using Builder = RPCHelpMan (*)();

    CRPCCommand(std::string category, std::string name, Actor actor, std::vector<std::pair<std::string, bool>> param_names, intptr_t handler_id)
        : category{std::move(category)}, name{std::move(name)}, actor{std::move(actor)}, param_names{std::move(param_names)}, handler_id{handler_id} {}

    /** An entry whose actor builds the description afresh for every call and runs it. */
    CRPCCommand(std::string category, Builder builder);

    //! Help group; "hidden" keeps the command out of the full help listing.
    std::string category;
    std::string name;
    Actor actor;
    //! Per parameter in positional order: its names joined by '|', and whether it is a named-only
    //! options field (such pairs stand just before their options parameter and take no position).
    std::vector<std::pair<std::string, bool>> param_names;
    //! Identity of the implementation: entries with equal ids are the same command.
    intptr_t handler_id;
};

class CRPCCommandTable
{
public:
    CRPCCommandTable() = default;
    /** A table holding the given entries, each under its own name, in order. */
    explicit CRPCCommandTable(std::span<const CRPCCommand> commands);

    /** Registers an entry under a name; refused (NonFatalCheckError) once the server runs. */
    void appendCommand(const std::string& name, const CRPCCommand* command);
    /** Removes every occurrence of the entry under the name; false when there was none. */
    bool removeCommand(const std::string& name, const CRPCCommand* command);
    /** Every registered name in table order, names whose list became empty included. */
    std::vector<std::string> listCommands() const;

    /** ExecuteMethod with the request's own method. */
    UniValue execute(const JSONRPCRequest& request) const;
    /** The result of the first entry that accepts the call; throws a JSON error object on refusal or failure. */
    UniValue ExecuteMethod(const std::string& method, const JSONRPCRequest& request) const;

    /** The help of one command, or with an empty name the usage lines of all non-hidden commands by category. */
    std::string HelpText(const std::string& command, const JSONRPCRequest& request) const;
    /** The argument-conversion rows of every command, in table order. */
    UniValue ListArgTables(const JSONRPCRequest& request) const;

private:
    std::map<std::string, std::vector<const CRPCCommand*>> m_commands;
};

//! The server's own commands (category "control"): getrpcinfo, getrpcwhitelist, help, stop and
//! uptime. The global table holds them from static initialisation on.
extern const std::array<CRPCCommand, 5> g_server_commands;

//! Starts with g_server_commands; every RPC subsystem appends its entries during start-up.
extern CRPCCommandTable g_rpc_table;

//! The longest the hidden wait of stop sleeps. The sleep holds an HTTP worker, and stopping the
//! HTTP server joins its workers, so an unbounded wait (up to 2^31 ms) would hang shutdown.
constexpr std::chrono::milliseconds MAX_STOP_WAIT{10000};
/** How long stop sleeps for a wait of `wait_ms` milliseconds: none for zero or less, at most
 *  MAX_STOP_WAIT. */
std::chrono::microseconds StopWaitDuration(int wait_ms);

/** The methods a user may call, by the login layer's whitelists. */
using AllowedRpcMethodsFn = std::set<std::string> (*)(const std::string& user);
/**
 * Installs what getrpcwhitelist reports for the caller; the HTTP login layer installs its
 * whitelists when it starts. Until then (the console without -server) every registered name is
 * allowed, which is also what that layer answers for a user without a whitelist.
 */
void SetRpcAllowedMethodsSource(AllowedRpcMethodsFn source);

/** A call now executing. */
struct ActiveRpcCall {
    std::string method;
    std::chrono::steady_clock::time_point start;
};

extern Mutex g_active_rpc_calls_mutex;
//! Oldest first.
extern std::list<ActiveRpcCall> g_active_rpc_calls GUARDED_BY(g_active_rpc_calls_mutex);

/**
 * Runs one entry with the call recorded as active; an object of named parameters is mapped to
 * positions first. Standard exceptions leave as JSON error objects; JSON values pass unchanged.
 */
bool ExecuteRpcCommand(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result, bool last_handler);

/**
 * A complete reply object for the request. Without catch_errors, errors reach the caller; with
 * it, a thrown JSON value or standard exception becomes the reply's error.
 */
UniValue ExecuteJsonRpcRequest(const JSONRPCRequest& request, bool catch_errors);

void StartRPC();
/** First call only: the server stops accepting work for good. */
void InterruptRPC();
/** First call only; InterruptRPC must have run (fatal assertion otherwise). */
void StopRPC();
bool IsRPCRunning();

/** Replaces the message of the -28 refusal. */
void SetRPCWarmupText(const std::string& text);
/** Ends warm-up; exactly once (fatal assertion otherwise). */
void SetRPCWarmupFinished();
/** Whether warm-up is on; copies its message into *text_out when given. */
bool GetRPCWarmupState(std::string* text_out);

/** Throws the JSON error -9 "Shutting down" once the server no longer runs. */
void CheckRPCStillRunning();

/** Whether -deprecatedrpc names this deprecated behaviour (exact, case-sensitive). */
bool DeprecatedRpcAllowed(const std::string& name);

#endif // HALMIRET_RPC_SERVER_H

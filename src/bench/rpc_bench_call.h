#ifndef HALMIRET_BENCH_RPC_BENCH_CALL_H
#define HALMIRET_BENCH_RPC_BENCH_CALL_H

// The loop of a benchmark that calls a command. A command reports failure by throwing (a
// JSON-RPC error object, or an exception); thrown out of a benchmark it would end the whole run
// through std::terminate, taking every later benchmark with it. Caught here, it fails this
// benchmark alone, with the command's own message.

#include <json/univalue.h>

#include <benchmark/benchmark.h>

#include <exception>
#include <string>

/** The text of a thrown JSON-RPC error object: "code N: message", or the value as JSON. */
inline std::string RpcErrorText(const UniValue& error)
{
    const UniValue& message = error["message"];
    if (!message.IsStr()) return error.Serialize();
    return "code " + error["code"].Serialize() + ": " + message.GetValStr();
}

/** Runs `call` (returning the command's result) once per iteration of `state`. The first
 *  failure skips the benchmark with its message and ends the loop. Returns whether every call
 *  succeeded. */
template <typename Call>
bool RunRpcCalls(benchmark::State& state, Call&& call)
{
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(call());
        } catch (const UniValue& error) {
            state.SkipWithError(RpcErrorText(error).c_str());
            return false;
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return false;
        }
    }
    return true;
}

#endif

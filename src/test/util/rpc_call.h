#ifndef HALMIRET_TEST_UTIL_RPC_CALL_H
#define HALMIRET_TEST_UTIL_RPC_CALL_H

// What the command tests share to call a command and compare its answer as text: a request, JSON
// from a literal, and a call's outcome as one string, so that one table of cases covers results and
// errors alike; and the two sides of the console's argument conversions, to compare a command
// table with the client's table. Pure helpers, safe on any thread.

#include <json/univalue.h>
#include <rpc/request.h>
#include <rpc/server.h>

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <tuple>

namespace node {
struct NodeContext;
} // namespace node

namespace test {

/** A call of `method` with `params`, run over `node` when one is given (else with no context). */
JSONRPCRequest Request(const std::string& method, const UniValue& params, node::NodeContext* node = nullptr);

/** The value of the JSON `text`; throws std::runtime_error naming it when it does not parse (a
 *  fault of the test, not of the code under test). */
UniValue Json(const std::string& text);

/** "code message" of a thrown JSON error object. */
std::string ErrorOutcome(const UniValue& error);

/** The result of `call` as compact JSON, "code message" of the JSON error it throws, or
 *  "exception: what" of another standard exception. */
std::string Outcome(const std::function<UniValue()>& call);

/** A non-string argument of a command: its method, position and name. */
using ConversionRow = std::tuple<std::string, int, std::string>;
/** The non-string arguments `table` describes: the rows of its "dump_all_command_conversions"
 *  whose argument is not a string. */
std::multiset<ConversionRow> ServerConversions(const CRPCCommandTable& table);
/** The client's conversion rows of the commands in `methods`. */
std::multiset<ConversionRow> ClientConversions(const std::set<std::string>& methods);

/** A command table of its own with the given command groups, calling over `node`. Building one
 *  ends the process's RPC warm-up. Not thread-safe. */
class CommandTable
{
public:
    using Group = void (*)(CRPCCommandTable&);
    CommandTable(node::NodeContext& node, std::initializer_list<Group> groups);

    UniValue Call(const std::string& method, const std::string& params = "[]");
    /** Call's result as compact JSON, or "code message" of its error. */
    std::string Outcome(const std::string& method, const std::string& params = "[]");

private:
    node::NodeContext& m_node;
    CRPCCommandTable m_table;
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_RPC_CALL_H

/*
 * Builds command requests, runs them and flattens what comes back into text. A CommandTable call
 * goes from JSON text through Json and Request into the table's own execute, and Outcome turns the
 * result or the thrown error into one string. The two conversion functions return the same row
 * type, so their results compare directly, whatever order the rows came in.
 */
#include <test/util/rpc_call.h>

#include <node/context.h>
#include <rpc/client.h>

#include <exception>
#include <stdexcept>

namespace test {

JSONRPCRequest Request(const std::string& method, const UniValue& params, node::NodeContext* node)
{
    JSONRPCRequest request;
    request.method = method;
    request.params = params;
    if (node) request.context = node;
    return request;
}

UniValue Json(const std::string& text)
{
    UniValue value;
    if (!value.Parse(text)) throw std::runtime_error("bad test JSON: " + text);
    return value;
}

std::string ErrorOutcome(const UniValue& error)
{
    return std::to_string(error["code"].getInt<int>()) + " " + error["message"].AsString();
}

std::string Outcome(const std::function<UniValue()>& call)
{
    try {
        return call().Serialize();
    } catch (const UniValue& error) {
        // RPC errors are thrown as bare UniValue objects, which do not derive from std::exception,
        // so they need their own handler.
        return ErrorOutcome(error);
    } catch (const std::exception& e) {
        return std::string{"exception: "} + e.what();
    }
}

CommandTable::CommandTable(node::NodeContext& node, std::initializer_list<Group> groups) : m_node{node}
{
    // Warm-up state belongs to the process, so a second table finds it ended and skips the call.
    if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
    for (const Group group : groups) group(m_table);
}

UniValue CommandTable::Call(const std::string& method, const std::string& params)
{
    return m_table.execute(Request(method, Json(params), &m_node));
}

std::string CommandTable::Outcome(const std::string& method, const std::string& params)
{
    return test::Outcome([&] { return Call(method, params); });
}

std::multiset<ConversionRow> ServerConversions(const CRPCCommandTable& table)
{
    JSONRPCRequest help;
    help.method = "help";
    help.params = Json(R"(["dump_all_command_conversions"])");
    help.wallet_restriction = "";
    std::multiset<ConversionRow> server;
    const UniValue rows = table.ListArgTables(help);
    for (const UniValue& row : rows.Values()) {
        // Column 3 tells whether the argument is a string. A multiset keeps duplicates, so a row
        // listed twice on one side only still shows as a difference.
        if (!row[3].AsBool()) server.emplace(row[0].AsString(), row[1].getInt<int>(), row[2].AsString());
    }
    return server;
}

std::multiset<ConversionRow> ClientConversions(const std::set<std::string>& methods)
{
    std::multiset<ConversionRow> client;
    for (const RpcConvertRow& row : g_rpc_convert_rows) {
        if (methods.contains(std::string{row.m_method})) client.emplace(std::string{row.m_method}, row.m_position, std::string{row.m_name});
    }
    return client;
}

} // namespace test

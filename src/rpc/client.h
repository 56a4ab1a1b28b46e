#ifndef HALMIRET_RPC_CLIENT_H
#define HALMIRET_RPC_CLIENT_H

// The client side of typed commands: the console splits a command line into words, all of them
// text, and these functions turn them into the JSON parameters of a request. A fixed table names,
// per method, the parameters that are JSON values (numbers, booleans, arrays, objects); a word for
// such a parameter is parsed as JSON, every other word stays a JSON string. The server never sees
// the table: it receives ordinary JSON parameters, so the table must follow the servers'
// argument types (the help command's "dump_all_command_conversions" listing is the reference).
//
// Positional form: one array element per word. Named form: a word "name=value" becomes the member
// name, the other words are numbered among themselves and gathered into a trailing member "args".
//
// Failure: a listed parameter without the string fallback whose word is not valid JSON throws
// std::runtime_error "Error parsing JSON: <word>"; nothing is returned then. Unlisted parameters
// never fail.
//
// Thread safety: the table is built during static initialisation and only read afterwards; the
// conversions keep no state, so any thread may call them.

#include <json/univalue.h>

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** One row of the conversion table. */
struct RpcConvertRow {
    std::string_view m_method;
    int m_position;
    std::string_view m_name;
    //! A word that is not valid JSON is passed on as a JSON string instead of failing (the
    //! parameters that take a block height or a block hash).
    bool m_string_fallback{false};
};

//! Every row, in table order; where rows share a key, the first one decides its fallback flag.
extern const std::array<RpcConvertRow, 332> g_rpc_convert_rows;

/** The rows indexed by (method, position) and by (method, name), each with its fallback flag. */
class RpcConvertTable
{
public:
    RpcConvertTable();

    /** The word as the positional parameter `position` of `method`: JSON when listed, else a string. */
    UniValue PositionalToValue(std::string_view word, const std::string& method, int position) const;
    /** The word as the named parameter `name` of `method`: JSON when listed, else a string. */
    UniValue NamedToValue(std::string_view word, const std::string& method, const std::string& name) const;

private:
    std::map<std::pair<std::string, int>, bool> m_by_position;
    std::map<std::pair<std::string, std::string>, bool> m_by_name;
};

/** The whole text as one JSON value of any kind; with `string_fallback` a text that is not JSON
 *  becomes a JSON string, otherwise it throws std::runtime_error "Error parsing JSON: <text>". */
UniValue ParseJsonArg(std::string_view text, bool string_fallback);

/** The words as a positional parameter array, one element per word. */
UniValue RPCConvertArgs(const std::string& method, const std::vector<std::string>& words);

/** The words as a named parameter object; words without '=' end up in a last member "args". */
UniValue RPCConvertNamedArgs(const std::string& method, const std::vector<std::string>& words);

#endif // HALMIRET_RPC_CLIENT_H

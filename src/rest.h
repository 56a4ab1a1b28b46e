#ifndef HALMIRET_REST_H
#define HALMIRET_REST_H

// The node's read-only, unauthenticated REST interface, served by the HTTP server beside
// JSON-RPC: blocks, transactions, headers, chain and deployment state, the memory pool, fees,
// UTXO queries, spent outputs and block filters. The HTTP server's allow list is the only
// admission check; handlers ignore the request method.
//
// Lifecycle: StartREST registers the fifteen URI prefixes (only when -rest is set), after the
// JSON-RPC handlers and before the HTTP threads start; StopREST removes them and must run before
// the node context that the handlers point at is destroyed. Handlers run on the HTTP worker
// threads, keep no state between requests and take cs_main only for their index and chain reads.
// Every error reply is text/plain: the message followed by "\r\n".

#include <any>
#include <cstdint>
#include <string>

/** The most headers (block or filter) one request may ask for; the fewest is 1. */
inline constexpr unsigned int REST_MAX_HEADERS{2000};
/** The most outpoints one getutxos request may name. */
inline constexpr size_t REST_MAX_UTXO_OUTPOINTS{15};

/** The output format a request path names by its suffix. */
enum class RestFormat : uint8_t {
    NONE, //!< no suffix, or one that names no format
    BIN,
    HEX,
    JSON,
};

/**
 * Splits the format off a handler's path: `param` becomes the path before the last "?" with the
 * suffix (from the last ".") cut off when it is "bin", "hex", "json" (case-sensitive) or empty.
 * An unknown suffix gives NONE and stays part of `param`.
 */
RestFormat ParseRestFormat(std::string& param, const std::string& uri_part);

/** ".bin, .hex, .json": the suffixes a client may use. */
std::string RestFormatList();

/** Registers the REST prefixes; `context` holds the node::NodeContext* the handlers use. */
void StartREST(const std::any& context);
/** Nothing to do: the HTTP server refuses new requests itself once interrupted. */
void InterruptREST();
/** Unregisters every REST prefix; harmless when REST was never started. */
void StopREST();

#endif // HALMIRET_REST_H

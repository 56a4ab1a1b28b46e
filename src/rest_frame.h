#ifndef HALMIRET_REST_FRAME_H
#define HALMIRET_REST_FRAME_H

// What the REST handlers share, for the handler files only: the error reply, the warm-up
// refusal, the accessors of the node's components, the success reply per format, the argument
// parsers, the walk along the active chain, and the handlers the prefix table in rest.cpp lists.
//
// Contract of every handler: it answers at most once and returns true after a 200, false after an
// error reply (or none). An accessor that returns null has already answered; the handler then
// returns false at once. Thread-safe: no state is kept outside the request.

#include <kernel/cs_main.h>
#include <primitives/transaction.h>
#include <rest.h>
#include <util/uint256.h>

#include <any>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class CBlockIndex;
class CTxMemPool;
class ChainstateManager;
class HTTPRequest;
class UniValue;
namespace node {
struct NodeContext;
} // namespace node

/** Text/plain reply with `status` and `message` + "\r\n"; returns false. */
bool RestError(HTTPRequest* req, int status, const std::string& message);
/** During RPC warm-up answers 503 with the warm-up text and returns false; otherwise true. */
bool CheckRestWarmup(HTTPRequest* req);

/** The node context the REST context holds; null after a 500 reply. */
node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req);
/** The node's chain-state manager; null after a 500 reply. */
ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req);
/** The node's memory pool; null after a 404 "Mempool disabled or instance not found". */
CTxMemPool* GetRestMempool(const std::any& context, HTTPRequest* req);

/** 200 with the format's content type and the bytes as they are (BIN). */
bool RestReplyBytes(HTTPRequest* req, std::span<const std::byte> bytes);
/** 200 text/plain with the lower-case hex of the bytes and "\n" (HEX). */
bool RestReplyHex(HTTPRequest* req, std::span<const std::byte> bytes);
/** 200 text/plain with `text` and "\n". */
bool RestReplyText(HTTPRequest* req, std::string_view text);
/** 200 application/json with the compact text of `value` and "\n". */
bool RestReplyJson(HTTPRequest* req, const UniValue& value);
/** 404 "output format not found (available: .bin, .hex, .json)". */
bool RestFormatError(HTTPRequest* req);
/** 404 "output format not found (available: json)", for the JSON-only handlers. */
bool RestJsonOnlyFormatError(HTTPRequest* req);

/** The hash of a 64-digit hex text (either case), or none. */
std::optional<uint256> ParseRestHash(std::string_view text);
/** A header count of 1 to REST_MAX_HEADERS written in decimal digits only, or none. */
std::optional<unsigned int> ParseRestHeaderCount(std::string_view text);
/** A block height of blockhashbyheight: a decimal 32-bit integer of 0 or more, or none. */
std::optional<int32_t> ParseRestHeight(std::string_view text);
/** The query parameter, or `fallback` when absent; none after a 400 for an unparsable target. */
std::optional<std::string> RestQueryParameter(HTTPRequest* req, const std::string& key, const std::string& fallback);

/** A run of headers: the block it starts at and how many it holds at most. */
struct RestHeaderRange {
    unsigned int count;
    uint256 hash;
};
/** The run the target's `pieces` name after their first `skip`: "<count>/<hash>", or "<hash>"
 *  with the count from the query parameter "count" of the request's `uri` (5 when absent). Else
 *  the message of the 400 that refuses it: "Invalid URI format. Expected " + `usage` for another
 *  number of pieces, the query's error for a query that does not parse, "Header count is invalid
 *  or out of acceptable range (1-2000): <text>", else "Invalid hash: <text>". A pure function of
 *  its arguments. */
std::variant<RestHeaderRange, std::string> ReadRestHeaderRange(const std::vector<std::string>& pieces, size_t skip,
                                                               std::string_view usage, std::string_view uri);
/** ReadRestHeaderRange of the request's URI; none after answering its 400. */
std::optional<RestHeaderRange> ParseRestHeaderRange(HTTPRequest* req, const std::vector<std::string>& pieces, size_t skip,
                                                    std::string_view usage);
/** The entries of the active chain from the one of `hash` on, `count` at most; empty when `hash`
 *  is not on the active chain. */
std::vector<const CBlockIndex*> ActiveChainRange(ChainstateManager& chainman, const uint256& hash, unsigned int count)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

// The handlers of the prefix table: (context, request, the target behind the prefix).
bool RestGetTransaction(const std::any& context, HTTPRequest* req, const std::string& uri_part);
bool RestGetBlock(const std::any& context, HTTPRequest* req, const std::string& uri_part);
bool RestGetBlockNoTxDetails(const std::any& context, HTTPRequest* req, const std::string& uri_part);
bool RestGetHeaders(const std::any& context, HTTPRequest* req, const std::string& uri_part);
bool RestGetBlockHashByHeight(const std::any& context, HTTPRequest* req, const std::string& uri_part);
bool RestGetChainInfo(const std::any& context, HTTPRequest* req, const std::string& uri_part);
bool RestGetDeploymentInfo(const std::any& context, HTTPRequest* req, const std::string& uri_part);
bool RestGetMempool(const std::any& context, HTTPRequest* req, const std::string& uri_part);
bool RestGetMempoolTransactions(const std::any& context, HTTPRequest* req, const std::string& uri_part);
bool RestGetFee(const std::any& context, HTTPRequest* req, const std::string& uri_part);
/** The outpoints of getutxos path pieces, or none when one of them is not "<64 hex digits>-<index>". */
std::optional<std::vector<COutPoint>> ParseOutpointPieces(std::span<const std::string> pieces);
/** A binary getutxos body (the check-mempool byte, then the outpoints); none when the bytes do not
 *  hold it. Trailing bytes are ignored. */
std::optional<std::pair<bool, std::vector<COutPoint>>> ParseOutpointBody(std::span<const std::byte> body);
/** What a getutxos request asks: the outpoints, and whether the memory pool counts. */
struct RestUtxosRequest {
    bool check_mempool{false};
    std::vector<COutPoint> outpoints;
};
/** Why a getutxos request is refused: the status and the message; an empty message stands for
 *  RestFormatError's reply. */
struct RestUtxosRefusal {
    int status;
    std::string message;
};
/** A getutxos request from its path after the prefix (`param`, the format cut off: outpoint
 *  pieces, "checkmempool" first or not) and its body (binary, or hex for the HEX format); path
 *  and body may not both name outpoints. The count limit is the handler's. */
std::variant<RestUtxosRequest, RestUtxosRefusal> ParseUtxosRequest(std::string_view param, RestFormat format,
                                                                   const std::string& body_text);
bool RestGetUtxos(const std::any& context, HTTPRequest* req, const std::string& uri_part);
bool RestGetSpentTxOuts(const std::any& context, HTTPRequest* req, const std::string& uri_part);
bool RestGetBlockFilter(const std::any& context, HTTPRequest* req, const std::string& uri_part);
bool RestGetBlockFilterHeaders(const std::any& context, HTTPRequest* req, const std::string& uri_part);

#endif // HALMIRET_REST_FRAME_H

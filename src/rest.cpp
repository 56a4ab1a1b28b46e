// The REST frame: the prefix table and its registration, the format suffixes, the error and
// success replies, the warm-up refusal, the accessors of the node's components and the argument
// parsers the handlers share.

#include <rest.h>
#include <rest_frame.h>

#include <config/halmiret-config.h>
#include <http/httpserver.h>
#include <json/univalue.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <rpc/server.h>
#include <util/hex.h>
#include <util/strencodings.h>
#include <util/tinyformat.h>
#include <util/uint256.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

// The suffix is held without its dot, as ParseRestFormat compares it; RestFormatList puts the dot
// back for display.
struct RestFormatName {
    RestFormat format;
    std::string_view suffix;
    const char* content_type;
};

//! In this order: the empty suffix, compared first, is what a path ending in "." names.
constexpr std::array<RestFormatName, 4> REST_FORMAT_NAMES{{
    {RestFormat::NONE, "", nullptr},
    {RestFormat::BIN, "bin", "application/octet-stream"},
    {RestFormat::HEX, "hex", "text/plain"},
    {RestFormat::JSON, "json", "application/json"},
}};

using RestHandler = bool (*)(const std::any& context, HTTPRequest* req, const std::string& uri_part);

// StartREST and StopREST both walk the table of these rows, so a row added there is registered and
// removed alike.
struct RestPrefix {
    const char* prefix;
    RestHandler handler;
};

//! Registration order matters: the HTTP server takes the first registered prefix that starts the
//! target, so "/rest/block/notxdetails/" must come before "/rest/block/", and the pool's
//! transactions before "/rest/mempool/".
constexpr std::array<RestPrefix, 15> REST_PREFIX_TABLE{{
    {"/rest/tx/", RestGetTransaction},
    {"/rest/block/notxdetails/", RestGetBlockNoTxDetails},
    {"/rest/block/", RestGetBlock},
    {"/rest/blockfilter/", RestGetBlockFilter},
    {"/rest/blockfilterheaders/", RestGetBlockFilterHeaders},
    {"/rest/chaininfo", RestGetChainInfo},
    {"/rest/mempool/transactions/", RestGetMempoolTransactions},
    {"/rest/mempool/", RestGetMempool},
    {"/rest/headers/", RestGetHeaders},
    {"/rest/getutxos", RestGetUtxos},
    {"/rest/spenttxouts/", RestGetSpentTxOuts},
    {"/rest/deploymentinfo/", RestGetDeploymentInfo},
    {"/rest/deploymentinfo", RestGetDeploymentInfo},
    {"/rest/blockhashbyheight/", RestGetBlockHashByHeight},
    {"/rest/fee", RestGetFee},
}};

// Null for NONE. The reply helpers pass only BIN, HEX or JSON, and a new caller must keep to
// formats that have a content type.
const char* ContentType(RestFormat format)
{
    for (const RestFormatName& name : REST_FORMAT_NAMES) {
        if (name.format == format) return name.content_type;
    }
    return nullptr;
}

// The file, line and function come from the caller, because __LINE__ taken in here would name this
// helper instead of the check that failed.
std::string InternalBugText(const char* file, int line, const char* func, const char* what)
{
    return tinyformat::format("%s:%d (%s)\nInternal bug detected: %s\nYou may report this issue here: %s\n", file, line, func,
                              what, PACKAGE_BUGREPORT);
}

} // namespace

RestFormat ParseRestFormat(std::string& param, const std::string& uri_part)
{
    // The query goes first, so that a dot inside it is not taken for the suffix. Without a "?"
    // rfind gives npos and substr keeps the whole text. For example "ab.hex?count=5" becomes
    // "ab.hex", then "ab" with HEX.
    param = uri_part.substr(0, uri_part.rfind('?'));
    const size_t dot{param.rfind('.')};
    if (dot == std::string::npos) return RestFormat::NONE;
    // A view into param's own characters, so param may be cut only after the comparison; the value
    // returned then comes from the table, not from the view.
    const std::string_view suffix{std::string_view{param}.substr(dot + 1)};
    for (const RestFormatName& name : REST_FORMAT_NAMES) {
        if (suffix == name.suffix) {
            param.erase(dot);
            return name.format;
        }
    }
    // With an unknown suffix "ab.xml" stays whole, so a handler that parses a hash refuses it as
    // an invalid hash before it ever gets to the format error.
    return RestFormat::NONE;
}

std::string RestFormatList()
{
    std::string list;
    for (const RestFormatName& name : REST_FORMAT_NAMES) {
        // The row of NONE has no suffix to offer and would show as a bare dot.
        if (name.suffix.empty()) continue;
        if (!list.empty()) list += ", ";
        list += ".";
        list += name.suffix;
    }
    return list;
}

// Returns false in every case, so a handler can refuse a request with a single return statement.
// Once it has been called the request is answered and the caller must not reply again.
bool RestError(HTTPRequest* req, int status, const std::string& message)
{
    req->WriteHeader("Content-Type", "text/plain");
    req->WriteReply(status, message + "\r\n");
    return false;
}

// True means the handler may go on. False means the 503 has already been sent, with the warm-up
// status in its text, and the handler just returns false.
bool CheckRestWarmup(HTTPRequest* req)
{
    std::string status;
    if (GetRPCWarmupState(&status)) return RestError(req, http_status::SERVICE_UNAVAILABLE, "Service temporarily unavailable: " + status);
    return true;
}

node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req)
{
    // The pointer form of any_cast gives null when the context holds another type, where the
    // reference form would throw. What it yields is a pointer to the stored pointer, hence the two
    // checks that follow. A null return means the error reply has been sent.
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    if (!node || !*node) {
        RestError(req, http_status::INTERNAL_SERVER_ERROR,
                  InternalBugText(__FILE__, __LINE__, "GetNodeContext", "Node context not found!"));
        return nullptr;
    }
    return *node;
}

ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    // The manager is checked along with the context, left to right, so that no null pointer is
    // followed. The caller gets a borrowed pointer: the node context keeps ownership.
    if (!node || !*node || !(*node)->chainman) {
        RestError(req, http_status::INTERNAL_SERVER_ERROR,
                  InternalBugText(__FILE__, __LINE__, "GetChainman", "Chainman disabled or instance not found!"));
        return nullptr;
    }
    return (*node)->chainman.get();
}

CTxMemPool* GetRestMempool(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* const* node{std::any_cast<node::NodeContext*>(&context)};
    if (!node || !*node || !(*node)->mempool) {
        // A missing pool is answered with 404, unlike the 500 of the two accessors above; a
        // missing node context ends here as well.
        RestError(req, http_status::NOT_FOUND, "Mempool disabled or instance not found");
        return nullptr;
    }
    return (*node)->mempool.get();
}

bool RestReplyBytes(HTTPRequest* req, std::span<const std::byte> bytes)
{
    req->WriteHeader("Content-Type", ContentType(RestFormat::BIN));
    req->WriteReply(http_status::OK, bytes);
    return true;
}

bool RestReplyHex(HTTPRequest* req, std::span<const std::byte> bytes)
{
    // Built in place: a block's hex is megabytes, and a copy to append the line feed would cost
    // as much again.
    constexpr size_t CHUNK{64 << 10};
    std::string body;
    // Two digits for each byte and one for the line feed: 1,000,000 bytes reserve 2,000,001
    // characters, so the appends below never have to move the text.
    body.reserve(bytes.size() * 2 + 1);
    // The last piece is cut to what is left: 150,000 bytes are taken as 65,536, 65,536 and 18,928.
    // An empty input skips the loop and the body is the line feed alone.
    for (size_t pos = 0; pos < bytes.size(); pos += CHUNK) body += HexStr(bytes.subspan(pos, std::min(CHUNK, bytes.size() - pos)));
    body += '\n';
    req->WriteHeader("Content-Type", ContentType(RestFormat::HEX));
    req->WriteReply(http_status::OK, body);
    return true;
}

// For text that is ready to send, such as a block hash already in hex; RestReplyHex would encode
// its characters a second time. The HEX row is used only for its text/plain type.
bool RestReplyText(HTTPRequest* req, std::string_view text)
{
    std::string body{text};
    body += '\n';
    req->WriteHeader("Content-Type", ContentType(RestFormat::HEX));
    req->WriteReply(http_status::OK, body);
    return true;
}

bool RestReplyJson(HTTPRequest* req, const UniValue& value)
{
    std::string body{value.Serialize()};
    body += '\n';
    req->WriteHeader("Content-Type", ContentType(RestFormat::JSON));
    req->WriteReply(http_status::OK, body);
    return true;
}

bool RestFormatError(HTTPRequest* req)
{
    return RestError(req, http_status::NOT_FOUND, "output format not found (available: " + RestFormatList() + ")");
}

bool RestJsonOnlyFormatError(HTTPRequest* req)
{
    return RestError(req, http_status::NOT_FOUND, "output format not found (available: json)");
}

std::optional<uint256> ParseRestHash(std::string_view text) { return uint256::FromHex(text); }

std::optional<unsigned int> ParseRestHeaderCount(std::string_view text)
{
    const std::optional<uint64_t> count{ParseUnsignedDecimal(text)};
    // The range is checked on the 64-bit value, before the cast: 4294967297 is refused here, while
    // narrowed first it would wrap to 1 and pass. 0 and 2001 are refused too.
    if (!count || *count < 1 || *count > REST_MAX_HEADERS) return std::nullopt;
    return static_cast<unsigned int>(*count);
}

std::optional<std::string> RestQueryParameter(HTTPRequest* req, const std::string& key, const std::string& fallback)
{
    try {
        // The fallback stands in for an absent key only. A query that makes GetQueryParameter
        // throw is answered with 400, and an empty result tells the caller that the reply has gone
        // out.
        return req->GetQueryParameter(key).value_or(fallback);
    } catch (const std::runtime_error& e) {
        RestError(req, http_status::BAD_REQUEST, e.what());
        return std::nullopt;
    }
}

std::optional<int32_t> ParseRestHeight(std::string_view text)
{
    int32_t height{0};
    // The type is signed, so "-1" may parse as a number and needs the second test; callers can
    // rely on a height of zero or more.
    if (!ParseDecimalInteger(text, &height) || height < 0) return std::nullopt;
    return height;
}

// Gives the range or the text of the error and sends nothing itself; ParseRestHeaderRange turns
// the text into a reply. skip is the number of leading path pieces that belong to the caller, such
// as a filter type.
std::variant<RestHeaderRange, std::string> ReadRestHeaderRange(const std::vector<std::string>& pieces, size_t skip,
                                                               std::string_view usage, std::string_view uri)
{
    std::string count_text;
    std::string hash_text;
    // The form with the count in the path. With skip 1, {type, "5", hash} has three pieces and
    // lands here, while {type, hash} has two and takes the next branch. In this form a count in
    // the query is not looked at.
    if (pieces.size() == skip + 2) {
        count_text = pieces[skip];
        hash_text = pieces[skip + 1];
    } else if (pieces.size() == skip + 1) {
        hash_text = pieces[skip];
        try {
            // Read from the full URI, because the pieces come from a path whose query has been cut
            // off. The default is given as text so that it passes through the same range check as
            // a client's count.
            count_text = GetUriQueryParameter(uri, "count").value_or("5");
        } catch (const std::runtime_error& e) {
            return std::string{e.what()};
        }
    } else {
        return "Invalid URI format. Expected " + std::string{usage};
    }
    // The count is judged before the hash, so a request with both wrong hears about the count.
    const std::optional<unsigned int> count{ParseRestHeaderCount(count_text)};
    if (!count) {
        return tinyformat::format("Header count is invalid or out of acceptable range (1-%u): %s", REST_MAX_HEADERS,
                                  count_text);
    }
    const std::optional<uint256> hash{ParseRestHash(hash_text)};
    if (!hash) return "Invalid hash: " + hash_text;
    return RestHeaderRange{*count, *hash};
}

std::optional<RestHeaderRange> ParseRestHeaderRange(HTTPRequest* req, const std::vector<std::string>& pieces,
                                                    size_t skip, std::string_view usage)
{
    auto range{ReadRestHeaderRange(pieces, skip, usage, req->GetURI())};
    if (auto* error = std::get_if<std::string>(&range)) {
        RestError(req, http_status::BAD_REQUEST, *error);
        return std::nullopt;
    }
    return std::get<RestHeaderRange>(range);
}

// Collects up to count entries upwards from the block of the given hash. Callers hold cs_main, so
// the chain cannot change during the walk. An unknown hash, or a block off the active chain, gives
// an empty list and no error.
std::vector<const CBlockIndex*> ActiveChainRange(ChainstateManager& chainman, const uint256& hash, unsigned int count)
{
    std::vector<const CBlockIndex*> entries;
    entries.reserve(count);
    const CChain& chain{chainman.ActiveChain()};
    const CBlockIndex* entry{chainman.m_blockman.LookupBlockIndex(hash)};
    while (entry && chain.Contains(entry)) {
        entries.push_back(entry);
        // Tested after the push, so count must be at least 1, as ParseRestHeaderCount ensures;
        // with 0 the sizes would never match and the walk would run up to the tip.
        if (entries.size() == count) break;
        // A null entry ends the walk. With the tip at height 100, a start at 98 and a count of 5,
        // the list holds 98, 99 and 100.
        entry = chain[entry->nHeight + 1];
    }
    return entries;
}

void StartREST(const std::any& context)
{
    for (const RestPrefix& row : REST_PREFIX_TABLE) {
        // The lambda outlives this call, so context and handler are captured by value; a reference
        // to the table row or to the argument would not suit the context, which belongs to the
        // caller. Copying the std::any copies the pointer within, not the node.
        RegisterHTTPHandler(row.prefix, false, [context, handler = row.handler](HTTPRequest* req, const std::string& path) {
            try {
                return handler(context, req, path);
            } catch (const UniValue& error) {
                // The shared JSON builders fail with JSON-RPC error objects (an unreadable undo
                // file, say); the worker's catch answers 500 with the message as plain text.
                throw std::runtime_error{error["message"].IsStr() ? error["message"].GetValStr() : error.Serialize()};
            }
        });
    }
}

void InterruptREST() {}

void StopREST()
{
    // Takes the same prefix and the same flag as the registration.
    for (const RestPrefix& row : REST_PREFIX_TABLE) UnregisterHTTPHandler(row.prefix, false);
}

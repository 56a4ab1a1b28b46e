// REST handlers of compact block filters and their headers, served from the running filter
// indexes.
//
// blockfilter reply (bin; hex is its lower-case hex and "\n"): filter type (1 byte), block hash
// (32 bytes, stored order), encoded filter (CompactSize length, bytes). JSON: {"filter": hex}.
// blockfilterheaders reply: the 32-byte headers back to back in chain order, no count in front.
// JSON: an array of the headers' hex texts.

#include <rest_frame.h>

#include <blockfilter.h>
#include <http/httpserver.h>
#include <index/blockfilterindex.h>
#include <json/univalue.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <util/hex.h>
#include <util/streams.h>
#include <util/string.h>
#include <validation.h>

#include <vector>

namespace {

// Both texts begin with a space because they are appended directly to "Filter not found."
constexpr const char* NOT_INDEXED_YET{" Block filters are still in the process of being indexed."};
constexpr const char* INDEX_CORRUPT{" This error is unexpected and indicates index corruption."};

/** The running index of the named type; null after a 400 naming why there is none. */
const BlockFilterIndex* FilterIndexByName(HTTPRequest* req, const std::string& type_text)
{
    // Filled in by the name lookup and read only after that has succeeded.
    BlockFilterType type;
    if (!BlockFilterTypeFromName(type_text, type)) {
        RestError(req, http_status::BAD_REQUEST, "Unknown filtertype " + type_text);
        return nullptr;
    }
    const BlockFilterIndex* index{GetBlockFilterIndex(type)};
    // No return of its own: index is null at this point, and the shared return below hands that
    // null to the caller, who then stops without a second reply.
    if (!index) RestError(req, http_status::BAD_REQUEST, "Index is not enabled for filtertype " + type_text);
    return index;
}

} // namespace

bool RestGetBlockFilter(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, uri_part)};
    const std::vector<std::string> pieces{SplitString(param, "/")};
    // Exactly a type and a hash; the check has to come before the pieces are indexed below.
    if (pieces.size() != 2) {
        return RestError(req, http_status::BAD_REQUEST, "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>");
    }
    const std::string& hash_text{pieces[1]};
    const std::optional<uint256> hash{ParseRestHash(hash_text)};
    if (!hash) return RestError(req, http_status::BAD_REQUEST, "Invalid hash: " + hash_text);
    const BlockFilterIndex* index{FilterIndexByName(req, pieces[0])};
    if (!index) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    const CBlockIndex* entry;
    // Declared outside the lock because it is used much later, to explain a failed lookup. It
    // plays no part in whether a filter is served, and neither does membership of the active
    // chain: a filter that the index holds for a block off the chain is still sent.
    bool connected{false};
    {
        LOCK(cs_main);
        entry = chainman->m_blockman.LookupBlockIndex(*hash);
        // The status flags are read under the same lock as the entry, since validation may change
        // them.
        if (entry) connected = entry->IsValid(BLOCK_VALID_SCRIPTS);
    }
    if (!entry) return RestError(req, http_status::NOT_FOUND, hash_text + " not found");
    // Without cs_main: the wait takes it itself while the notification queue drains.
    const bool index_ready{index->BlockUntilSyncedToCurrentChain()};

    BlockFilter filter;
    // The lookup is tried even when the index is behind, because the filter of an older block may
    // well be there already; index_ready only chooses the explanation.
    if (!index->LookupFilter(entry, filter)) {
        const std::string off{index->OffUntilRestart()};
        // The first reason that fits wins, so the order matters. A block that was never connected
        // has no filter to expect, whatever state the index is in, and is named first. Corruption
        // is the last resort: the block was connected, the index is not switched off, it has
        // caught up and reports no damage, and still the filter is absent.
        const std::string why{!connected                             ? " Block was not connected to active chain."
                              : !off.empty()                         ? " " + off
                              : !index_ready || index->IsCorrupted() ? NOT_INDEXED_YET
                                                                     : INDEX_CORRUPT};
        return RestError(req, http_status::NOT_FOUND, "Filter not found." + why);
    }

    switch (format) {
    case RestFormat::BIN:
    case RestFormat::HEX: {
        DataStream stream;
        stream << filter;
        const std::span<const std::byte> bytes{stream.data(), stream.size()};
        return format == RestFormat::BIN ? RestReplyBytes(req, bytes) : RestReplyHex(req, bytes);
    }
    case RestFormat::JSON: {
        UniValue result{UniValue::VOBJ};
        // Carries the encoded filter alone; the type and block hash that lead the binary form are
        // left out, as the client named both in its request.
        result.AppendField("filter", UniValue{HexStr(filter.EncodedFilter())});
        return RestReplyJson(req, result);
    }
    case RestFormat::NONE: break;
    }
    return RestFormatError(req);
}

bool RestGetBlockFilterHeaders(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, uri_part)};
    const std::vector<std::string> pieces{SplitString(param, "/")};
    // With skip 1 the filter type is left to this handler. A range that parses also proves that
    // there are at least two pieces, which is what makes pieces[0] below valid.
    const std::optional<RestHeaderRange> range{ParseRestHeaderRange(
        req, pieces, 1, "/rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>")};
    if (!range) return false;
    const BlockFilterIndex* index{FilterIndexByName(req, pieces[0])};
    if (!index) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    // The lock ends with this statement, before the wait on the next line, which takes cs_main
    // itself. An unknown hash or a block off the active chain gives no entries, and so an empty
    // reply instead of a 404.
    const std::vector<const CBlockIndex*> entries{
        WITH_LOCK(cs_main, return ActiveChainRange(*chainman, range->hash, range->count))};
    const bool index_ready{index->BlockUntilSyncedToCurrentChain()};

    std::vector<uint256> headers;
    headers.reserve(entries.size());
    for (const CBlockIndex* entry : entries) {
        uint256 header;
        // One missing header refuses the whole request: if the third of five is absent, the two
        // already found are dropped. The headers are sent without heights or hashes, so a client
        // could not notice a gap.
        if (!index->LookupFilterHeader(entry, header)) {
            const std::string off{index->OffUntilRestart()};
            return RestError(req, http_status::NOT_FOUND,
                             "Filter not found." + (!off.empty()  ? " " + off
                                                    : index_ready ? std::string{INDEX_CORRUPT}
                                                                  : std::string{NOT_INDEXED_YET}));
        }
        headers.push_back(header);
    }

    switch (format) {
    case RestFormat::BIN:
    case RestFormat::HEX: {
        DataStream stream;
        // Three headers make 96 bytes, so a client gets the number of headers by dividing the
        // length by 32; it may be lower than the count asked for when the chain ends first.
        for (const uint256& header : headers) stream << header;
        const std::span<const std::byte> bytes{stream.data(), stream.size()};
        return format == RestFormat::BIN ? RestReplyBytes(req, bytes) : RestReplyHex(req, bytes);
    }
    case RestFormat::JSON: {
        UniValue result{UniValue::VARR};
        for (const uint256& header : headers) result.Append(UniValue{header.GetHex()});
        return RestReplyJson(req, result);
    }
    case RestFormat::NONE: break;
    }
    return RestFormatError(req);
}

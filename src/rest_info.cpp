// REST handlers of chain information, deployments, the memory pool and fee estimates; JSON only.
// Chain and deployment information run the RPC commands themselves, so that both interfaces
// answer with the same document.

#include <rest_frame.h>

#include <common/messages.h>
#include <core_io.h>
#include <http/httpserver.h>
#include <json/univalue.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <policy/fees_stats.h>
#include <rpc/blockchain_commands.h>
#include <rpc/mempool.h>
#include <rpc/mempool_extra.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

/** A request as a JSON-RPC client would send it, with the REST context and `params`. */
JSONRPCRequest CommandRequest(const std::any& context, UniValue params)
{
    // Only the context and the parameters are set. HandleRequest is called on the command object
    // itself, not through the command table, so no method name is needed to find it.
    JSONRPCRequest request;
    request.context = context;
    request.params = std::move(params);
    return request;
}

/** "true" or "false" exactly; anything else is none. */
std::optional<bool> ParseRestBool(const std::string& text)
{
    // The match is exact: "TRUE", "1" and an empty text give none, which lets the caller refuse
    // the query with a 400 instead of taking a misspelt value for false.
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

} // namespace

// ParseRestFormat cuts the extension off the target, and an extension other than .json is refused
// before the command runs. The command takes no arguments, so it gets an empty array, and its
// result is sent as it is.
bool RestGetChainInfo(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    if (ParseRestFormat(param, uri_part) != RestFormat::JSON) return RestJsonOnlyFormatError(req);
    return RestReplyJson(req, getblockchaininfo().HandleRequest(CommandRequest(context, UniValue{UniValue::VARR})));
}

// The block hash is optional: with an empty one the command gets no arguments and applies its own
// default block. A given hash is checked here first, so that a malformed or unknown one is
// answered with a plain 400.
bool RestGetDeploymentInfo(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string hash_text;
    if (ParseRestFormat(hash_text, uri_part) != RestFormat::JSON) return RestJsonOnlyFormatError(req);
    UniValue params{UniValue::VARR};
    if (!hash_text.empty()) {
        const std::optional<uint256> hash{ParseRestHash(hash_text)};
        if (!hash) return RestError(req, http_status::BAD_REQUEST, "Invalid hash: " + hash_text);
        ChainstateManager* chainman{GetChainman(context, req)};
        if (!chainman) return false;
        // This tests existence only. The entry is dropped and cs_main released before the command
        // runs, which receives the hash again as text.
        if (!WITH_LOCK(cs_main, return chainman->m_blockman.LookupBlockIndex(*hash))) {
            return RestError(req, http_status::BAD_REQUEST, "Block not found");
        }
        params.Append(UniValue{hash_text});
    }
    return RestReplyJson(req, getdeploymentinfo().HandleRequest(CommandRequest(context, std::move(params))));
}

// The checks run in a fixed order that clients can observe: an unknown name is a 400 even on a
// node without a pool, a known name without a pool is a 404 whatever the extension, and the format
// is judged last.
bool RestGetMempool(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string name;
    const RestFormat format{ParseRestFormat(name, uri_part)};
    if (name != "contents" && name != "info" && name != "info/with_fee_histogram") {
        return RestError(req, http_status::BAD_REQUEST,
                         "Invalid URI format. Expected /rest/mempool/<info|info/with_fee_histogram|contents>.json");
    }
    const CTxMemPool* mempool{GetRestMempool(context, req)};
    if (!mempool) return false;
    if (format != RestFormat::JSON) return RestJsonOnlyFormatError(req);

    // Both info forms answer here, before the query parameters are read, so "verbose" and
    // "mempool_sequence" affect nothing but "contents".
    if (name == "info") return RestReplyJson(req, MempoolInfoToJSON(*mempool, std::nullopt));
    if (name == "info/with_fee_histogram") return RestReplyJson(req, MempoolInfoToJSON(*mempool, DEFAULT_FEE_HISTOGRAM_FLOORS));

    const std::optional<std::string> verbose_text{RestQueryParameter(req, "verbose", "true")};
    if (!verbose_text) return false;
    const std::optional<bool> verbose{ParseRestBool(*verbose_text)};
    if (!verbose) {
        return RestError(req, http_status::BAD_REQUEST, "The \"verbose\" query parameter must be either \"true\" or \"false\".");
    }
    const std::optional<std::string> sequence_text{RestQueryParameter(req, "mempool_sequence", "false")};
    if (!sequence_text) return false;
    const std::optional<bool> include_sequence{ParseRestBool(*sequence_text)};
    if (!include_sequence) {
        return RestError(req, http_status::BAD_REQUEST,
                         "The \"mempool_sequence\" query parameter must be either \"true\" or \"false\".");
    }
    // "verbose" defaults to true, so "?mempool_sequence=true" alone ends here; the sequence is
    // given for "?verbose=false&mempool_sequence=true".
    if (*verbose && *include_sequence) {
        return RestError(req, http_status::BAD_REQUEST,
                         "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")");
    }
    // Fetched this late because the info forms above do without it.
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    return RestReplyJson(req, MempoolToJSON(*chainman, *mempool, *verbose, *include_sequence));
}

// Both names lead to the same listing of pool transactions; "contents" asks for the verbose form
// and "info" for the short one. The query parameter "sequence_start" is passed on as the start of
// the listing, 0 when absent.
bool RestGetMempoolTransactions(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string name;
    const RestFormat format{ParseRestFormat(name, uri_part)};
    if (name != "contents" && name != "info") {
        return RestError(req, http_status::BAD_REQUEST, "Invalid URI format. Expected /rest/mempool/transactions/<info|contents>.json");
    }
    const CTxMemPool* mempool{GetRestMempool(context, req)};
    if (!mempool) return false;
    if (format != RestFormat::JSON) return RestJsonOnlyFormatError(req);
    const std::optional<std::string> start_text{RestQueryParameter(req, "sequence_start", "0")};
    if (!start_text) return false;
    const std::optional<uint64_t> start{ParseUnsignedDecimal(*start_text)};
    if (!start) return RestError(req, http_status::BAD_REQUEST, "Parse error");
    return RestReplyJson(req, MempoolTransactionsToJSON(*mempool, /*verbose=*/name == "contents", *start));
}

// Answers with the estimator's fee rate for a mode and a confirmation target, raised to what the
// memory pool currently demands. The pool is optional here, the estimator is not.
bool RestGetFee(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, uri_part)};
    const node::NodeContext* node{GetNodeContext(context, req)};
    if (!node) return false;
    // Without an estimator nothing is written; the HTTP server's fallback answers the request.
    if (!node->fee_estimator) return false;
    if (format != RestFormat::JSON) return RestJsonOnlyFormatError(req);

    // The target begins with a slash, so "/economical/6" splits into "", "economical" and "6". The
    // empty first piece is removed, which leaves the mode and the target.
    std::vector<std::string> pieces{SplitString(param, "/")};
    pieces.erase(pieces.begin());
    if (pieces.size() != 2) return RestError(req, http_status::BAD_REQUEST, "Path must be /rest/fee/<MODE>/<TARGET>.json");
    FeeEstimateMode mode;
    // The mode is upper-cased before the lookup, so "economical" and "Economical" are the same.
    if (!ParseFeeEstimateMode(AsciiToUpper(pieces[0]), mode)) {
        return RestError(req, http_status::BAD_REQUEST, "<MODE> must be one of <unset|economical|conservative>");
    }
    const std::optional<uint64_t> target{ParseUnsignedDecimal(pieces[1])};
    // Two checks with different messages: 4294967296 does not fit 32 bits and counts as
    // unparsable, while 0 parses and is refused by the range check below. That check also bounds
    // the value before it is cast to int.
    if (!target || *target > std::numeric_limits<uint32_t>::max()) {
        return RestError(req, http_status::BAD_REQUEST, "Unable to parse confirmation target to int");
    }
    const CBlockPolicyEstimator& estimator{*node->fee_estimator};
    const unsigned int max_target{estimator.HighestTargetTracked(HORIZON_LONG)};
    if (*target == 0 || *target > max_target) {
        return RestError(req, http_status::BAD_REQUEST,
                         tinyformat::format("Invalid confirmation target, must be in between %u - %u", 1, max_target));
    }
    SmartFeeDetails details;
    // Only the conservative mode sets the flag; "unset" is estimated like "economical".
    CFeeRate rate{estimator.estimateSmartFee(static_cast<int>(*target), &details, mode == FeeEstimateMode::CONSERVATIVE)};
    // A zero rate stands for no estimate. It has to be caught before the pool's minimum rates are
    // applied, or the maximum below would turn it into a rate that looks estimated.
    if (rate == CFeeRate{0}) return RestError(req, http_status::SERVICE_UNAVAILABLE, "Insufficient data or no feerate found");
    if (const CTxMemPool* mempool{node->mempool.get()}) {
        const CTxMemPool::Options opts = mempool->CopyOptions();
        // The highest of the three wins. With an estimate of 1000, a rolling minimum of 2500 and a
        // relay minimum of 1000 per 1000 virtual bytes, the reply says 2500, since the pool would
        // turn away a lower rate.
        rate = std::max({rate, mempool->RollingMinFeeRate(opts.max_size_bytes), opts.min_relay_feerate});
    }
    UniValue result{UniValue::VOBJ};
    result.AppendField("feerate", AmountToUniValue(rate.GetFeePerK()));
    // The target the estimator used, which can differ from the requested one.
    result.AppendField("blocks", UniValue{details.usedTarget});
    return RestReplyJson(req, result);
}

// REST handlers of transactions, blocks, headers and block hashes by height.

#include <rest_frame.h>

#include <core_io.h>
#include <http/httpserver.h>
#include <index/txindex.h>
#include <json/univalue.h>
#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/flatfile.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/rawtransaction.h>
#include <util/serialize.h>
#include <util/strencodings.h>
#include <util/streams.h>
#include <util/string.h>
#include <validation.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Serves both block endpoints; verbosity matters to the JSON alone. The format is judged last, so
// a bad hash or an unknown block is reported before a missing suffix.
bool RestBlockReply(const std::any& context, HTTPRequest* req, const std::string& uri_part, TxVerbosity verbosity)
{
    if (!CheckRestWarmup(req)) return false;
    std::string hash_text;
    const RestFormat format{ParseRestFormat(hash_text, uri_part)};
    const std::optional<uint256> hash{ParseRestHash(hash_text)};
    if (!hash) return RestError(req, http_status::BAD_REQUEST, "Invalid hash: " + hash_text);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    const CBlockIndex* tip;
    const CBlockIndex* entry;
    FlatFilePos pos;
    // Set under the lock and sent after it, so that cs_main is not held while a reply is written.
    const char* missing{nullptr};
    {
        LOCK(cs_main);
        tip = chainman->ActiveChain().Tip();
        entry = chainman->m_blockman.LookupBlockIndex(*hash);
        if (!entry) {
            missing = " not found";
        } else if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
            // Without block data the entry is known by its header only; the text tells a block
            // deleted by pruning from one that has yet to arrive.
            missing = chainman->m_blockman.IsBlockDataPruned(*entry) ? " not available (pruned data)"
                                                                     : " not available (not fully downloaded)";
        } else {
            // Copied while cs_main is held, because the read below runs without the lock and must
            // not look at the entry's position again.
            pos = FlatFilePos{entry->nFile, entry->nDataPos};
        }
    }
    if (missing) return RestError(req, http_status::NOT_FOUND, hash_text + missing);

    // Read without cs_main: a prune between the lookup and the read shows as a failed read.
    std::vector<std::byte> raw;
    if (!chainman->m_blockman.ReadRawBlock(raw, pos)) return RestError(req, http_status::NOT_FOUND, hash_text + " not found");

    switch (format) {
    // The binary and hex replies send the stored bytes as read, without parsing the block.
    case RestFormat::BIN: return RestReplyBytes(req, raw);
    case RestFormat::HEX: return RestReplyHex(req, raw);
    case RestFormat::JSON: {
        // The JSON places the block against the tip; with no active chain there is nothing to place it on.
        if (!tip) return RestError(req, http_status::NOT_FOUND, hash_text + " not found");
        CBlock block;
        {
            DataStream stream{std::span<const std::byte>{raw}};
            raw = {};
            ParamsStream params_stream{stream, TX_WITH_WITNESS};
            params_stream >> block;
        }
        // Needs the parsed block, so it comes after the stream has been read and before any JSON
        // is built. The answer is 500 and not 404: the block is known, and the trouble lies in the
        // stored data.
        if (const auto damage = FindStoredBlockDamage(chainman->m_blockman, block, *entry, pos, chainman->GetConsensus())) {
            return RestError(req, http_status::INTERNAL_SERVER_ERROR, *damage);
        }
        // The tip is the one taken under cs_main together with the entry, so the reply describes
        // the chain at that moment even if another block has arrived since.
        return RestReplyJson(req, BlockToJson(chainman->m_blockman, block, *tip, *entry, verbosity,
                                              chainman->GetConsensus().commonPowLimit));
    }
    // Listed by name instead of a default case, so that a compiler can warn here when a format is
    // added to the enum.
    case RestFormat::NONE: break;
    }
    return RestFormatError(req);
}

} // namespace

bool RestGetTransaction(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string hash_text;
    const RestFormat format{ParseRestFormat(hash_text, uri_part)};
    const std::optional<uint256> hash{ParseRestHash(hash_text)};
    if (!hash) return RestError(req, http_status::BAD_REQUEST, "Invalid hash: " + hash_text);
    // A lookup right after a new block must see that block's transactions.
    const bool index_ready = g_txindex && g_txindex->BlockUntilSyncedToCurrentChain();
    // Fetched besides the chain state manager because the lookup also wants the memory pool, which
    // hangs on the node context.
    node::NodeContext* node{GetNodeContext(context, req)};
    if (!node) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    uint256 block_hash;
    // The pool's pointer may be null here, since GetNodeContext checks only the context itself.
    // block_hash is filled in by the lookup and is then passed on to the JSON.
    const CTransactionRef tx{LookupTransaction(nullptr, node->mempool.get(), *hash, block_hash, *chainman)};
    if (!tx) {
        // While the index is rebuilt after damage the transaction may be one it has not reached
        // again: the caller is told to come back, as RPC tells it, not that it does not exist.
        if (g_txindex && (g_txindex->IsCorrupted() || !g_txindex->GetSummary().warning.empty())) {
            // Judged by index_ready as it was before the lookup. If no reason comes back, the
            // request falls through to the plain 404 below.
            if (const std::optional<std::string> reason = TxIndexUnavailableReason(index_ready)) {
                return RestError(req, http_status::SERVICE_UNAVAILABLE, hash_text + " not found. " + *reason);
            }
        }
        return RestError(req, http_status::NOT_FOUND, hash_text + " not found");
    }

    switch (format) {
    case RestFormat::BIN:
    case RestFormat::HEX: {
        DataStream stream;
        ParamsStream{stream, TX_WITH_WITNESS} << *tx;
        // A view into the stream, which therefore has to live until the reply is written. Both
        // formats share the one serialization and differ only in the helper that sends it.
        const std::span<const std::byte> bytes{stream.data(), stream.size()};
        return format == RestFormat::BIN ? RestReplyBytes(req, bytes) : RestReplyHex(req, bytes);
    }
    case RestFormat::JSON: {
        UniValue object{UniValue::VOBJ};
        // No undo data is handed over, so the builder gets no spent outputs from here; the block
        // endpoint asks for those through its verbosity.
        TxToUniv(*tx, block_hash, object, /*with_hex=*/true, /*undo=*/nullptr, TxVerbosity::SHOW_DETAILS);
        return RestReplyJson(req, object);
    }
    case RestFormat::NONE: break;
    }
    return RestFormatError(req);
}

bool RestGetBlock(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    // The JSON lists whole transactions along with the outputs they spend, which makes it the
    // heavier of the two block endpoints.
    return RestBlockReply(context, req, uri_part, TxVerbosity::SHOW_DETAILS_AND_PREVOUT);
}

bool RestGetBlockNoTxDetails(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    // The JSON names the transactions by id only; the binary and hex replies are the same as those
    // of RestGetBlock.
    return RestBlockReply(context, req, uri_part, TxVerbosity::SHOW_TXID);
}

bool RestGetHeaders(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, uri_part)};
    // Nothing precedes the range in this path, so skip is 0: both "<hash>" with a count in the
    // query and "5/<hash>" are taken.
    const std::optional<RestHeaderRange> range{
        ParseRestHeaderRange(req, SplitString(param, "/"), 0, "/rest/headers/<hash>.<ext>?count=<count>")};
    if (!range) return false;

    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    const CBlockIndex* tip;
    std::vector<const CBlockIndex*> headers;
    {
        // One lock covers the tip and the list. Taken apart, a reorganization in between could
        // leave headers that do not lie below the tip they are described against.
        LOCK(cs_main);
        tip = chainman->ActiveChain().Tip();
        headers = ActiveChainRange(*chainman, range->hash, range->count);
    }

    switch (format) {
    case RestFormat::BIN:
    case RestFormat::HEX: {
        DataStream stream;
        // An unknown hash leaves the list empty and is no error: the binary body is then empty,
        // the hex body a lone line feed and the JSON an empty array.
        for (const CBlockIndex* entry : headers) stream << entry->GetBlockHeader();
        const std::span<const std::byte> bytes{stream.data(), stream.size()};
        return format == RestFormat::BIN ? RestReplyBytes(req, bytes) : RestReplyHex(req, bytes);
    }
    case RestFormat::JSON: {
        UniValue list{UniValue::VARR};
        list.Reserve(headers.size());
        // A collected entry lies on the active chain, so the tip exists whenever the list is not empty.
        for (const CBlockIndex* entry : headers) {
            list.Append(BlockHeaderToJson(*tip, *entry, chainman->GetConsensus().commonPowLimit));
        }
        return RestReplyJson(req, list);
    }
    case RestFormat::NONE: break;
    }
    return RestFormatError(req);
}

bool RestGetBlockHashByHeight(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string height_text;
    const RestFormat format{ParseRestFormat(height_text, uri_part)};
    const std::optional<int32_t> parsed_height{ParseRestHeight(height_text)};
    // The height is free text from the client, so it goes through SanitizeText before it is
    // repeated in the reply.
    if (!parsed_height) return RestError(req, http_status::BAD_REQUEST, "Invalid height: " + SanitizeText(height_text));
    const int32_t height{*parsed_height};
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    std::optional<uint256> hash;
    {
        LOCK(cs_main);
        const CChain& chain{chainman->ActiveChain()};
        // Only the upper end needs a test, as ParseRestHeight has refused negative numbers. With
        // the tip at 100, height 100 is answered and 101 leaves hash empty, which becomes the 404
        // below. The hash is copied out, so nothing of the chain is used after the lock.
        if (height <= chain.Height()) hash = chain[height]->GetBlockHash();
    }
    if (!hash) return RestError(req, http_status::NOT_FOUND, "Block height out of range");

    switch (format) {
    // Sends the bytes in the order they are stored, while the hex and JSON replies carry the text
    // that GetHex makes; a client should not expect one to be a plain encoding of the other.
    case RestFormat::BIN: return RestReplyBytes(req, std::as_bytes(std::span{hash->begin(), hash->end()}));
    case RestFormat::HEX: return RestReplyText(req, hash->GetHex());
    case RestFormat::JSON: {
        UniValue object{UniValue::VOBJ};
        object.AppendField("blockhash", UniValue{hash->GetHex()});
        return RestReplyJson(req, object);
    }
    case RestFormat::NONE: break;
    }
    return RestFormatError(req);
}

// REST handlers of UTXO queries (getutxos) and of the outputs a block spent (spenttxouts).
//
// getutxos reply (bin; hex is its lower-case hex and "\n"), integers little-endian:
//   tip height (int32), tip hash (32 bytes, stored order), bitmap (CompactSize length, then one
//   bit per requested outpoint, bit i%8 of byte i/8), found outputs (CompactSize count, then per
//   output: 0 (uint32), height (uint32), amount (int64), script (CompactSize length, bytes)).
// getutxos request body (bin, or hex text of it): check-pool flag (1 byte, non-zero: yes), then
//   the outpoints (CompactSize count, then per outpoint: txid (32 bytes), index (uint32)).
// spenttxouts reply: transaction count (CompactSize), 0x00 for the coinbase, then per other
//   transaction the spent outputs (CompactSize count, then amount (int64) and script each).

#include <rest_frame.h>

#include <coins/coins.h>
#include <core_io.h>
#include <http/httpserver.h>
#include <json/univalue.h>
#include <node/blockstorage.h>
#include <node/undo.h>
#include <primitives/transaction.h>
#include <txmempool.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <util/strencodings.h>
#include <util/streams.h>
#include <util/string.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <ios>
#include <variant>
#include <vector>

namespace {

/** A found output as the binary reply carries it. */
struct UtxoReplyCoin {
    uint32_t height{0};
    CTxOut out;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        // The order of these writes is the record layout clients parse. The explicit uint32_t
        // fixes the width of the leading zero at four bytes. RestGetUtxos streams a vector of
        // these, which writes the count and then calls this once per output.
        s << uint32_t{0} << height << out;
    }
};

} // namespace

std::optional<std::vector<COutPoint>> ParseOutpointPieces(std::span<const std::string> pieces)
{
    std::vector<COutPoint> outpoints;
    outpoints.reserve(pieces.size());
    // The outpoints keep the order of the pieces, because the reply's bitmap refers to them by
    // position. One bad piece refuses the whole list.
    for (const std::string& piece : pieces) {
        const std::vector<std::string> parts{SplitString(piece, "-")};
        // A negative index fails here too: "<txid>--1" splits into three parts.
        if (parts.size() != 2) return std::nullopt;
        const std::optional<Txid> txid{Txid::FromHex(parts[0])};
        const std::optional<uint64_t> index{ParseUnsignedDecimal(parts[1])};
        // Without the upper bound the cast below would wrap, and index 4294967296 would silently
        // ask for output 0.
        if (!txid || !index || *index > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        outpoints.emplace_back(*txid, static_cast<uint32_t>(*index));
    }
    return outpoints;
}

/** The request body layout; none when the bytes do not hold it. Trailing bytes are ignored. */
std::optional<std::pair<bool, std::vector<COutPoint>>> ParseOutpointBody(std::span<const std::byte> body)
{
    // The reader throws when the data end early or a length is malformed. The exception is turned
    // into none here, so that the caller can answer with a parse error.
    try {
        SpanReader reader{body};
        uint8_t check_mempool{0};
        std::vector<COutPoint> outpoints;
        reader >> check_mempool >> outpoints;
        // Any non-zero flag byte counts as true.
        return std::pair{check_mempool != 0, std::move(outpoints)};
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
}

namespace {

// Gives the script its JSON form, with hex and address, for both the getutxos and the spenttxouts
// replies, so the two stay alike.
UniValue ScriptObject(const CScript& script)
{
    UniValue object{UniValue::VOBJ};
    ScriptToJson(script, object, /*with_hex=*/true, /*with_address=*/true);
    return object;
}

/** The outputs' JSON: {"value", "scriptPubKey"}. */
UniValue SpentOutputToJson(const CTxOut& out)
{
    UniValue object{UniValue::VOBJ};
    object.AppendField("value", AmountToUniValue(out.nValue));
    object.AppendField("scriptPubKey", ScriptObject(out.scriptPubKey));
    return object;
}

} // namespace

std::variant<RestUtxosRequest, RestUtxosRefusal> ParseUtxosRequest(std::string_view param, RestFormat format,
                                                                   const std::string& body_text)
{
    const auto Refuse = [](std::string message) {
        return RestUtxosRefusal{http_status::BAD_REQUEST, std::move(message)};
    };
    std::vector<std::string> pieces;
    // The path begins with a slash, which is skipped: "/checkmempool/<txid>-0" gives two pieces.
    // An empty path or a lone slash gives none, and the outpoints must then come from the body.
    if (param.size() > 1) pieces = SplitString(std::string_view{param}.substr(1), "/");
    if (pieces.empty() && body_text.empty()) return Refuse("Error: empty request");

    bool check_mempool{false};
    std::vector<COutPoint> outpoints;
    if (!pieces.empty()) {
        // The word is recognised in first place only; further on it would be read as an outpoint
        // and refused as a parse error.
        check_mempool = pieces[0] == "checkmempool";
        const std::span<const std::string> outpoint_pieces{std::span{pieces}.subspan(check_mempool ? 1 : 0)};
        // "checkmempool" without outpoints is refused even when there is a body, since a body
        // carries the flag in its own first byte.
        if (outpoint_pieces.empty()) return Refuse("Error: empty request");
        std::optional<std::vector<COutPoint>> from_pieces{ParseOutpointPieces(outpoint_pieces)};
        if (!from_pieces) return Refuse("Parse error");
        outpoints = std::move(*from_pieces);
        // The path has named outpoints, so what remains is to refuse a body that might name more.
        // For JSON the body is not looked at.
        switch (format) {
        case RestFormat::JSON: break;
        case RestFormat::BIN:
            if (!body_text.empty()) {
                return Refuse("Combination of URI scheme inputs and raw post data is not allowed");
            }
            break;
        case RestFormat::HEX: {
            // A hex body that does not decode is a bad request, not an absent one.
            const std::optional<std::vector<uint8_t>> decoded{ParseHexBytes(body_text)};
            if (!decoded) return Refuse("Parse error");
            if (!decoded->empty()) {
                return Refuse("Combination of URI scheme inputs and raw post data is not allowed");
            }
            break;
        }
        // The empty message makes RestGetUtxos send the reply for an unknown format instead of a
        // 400.
        case RestFormat::NONE: return RestUtxosRefusal{http_status::NOT_FOUND, ""};
        }
    } else {
        // Declared outside the switch because `body` may point into it until the end of this
        // branch. For the binary format `body` views the request text directly.
        std::vector<uint8_t> decoded_hex;
        std::span<const std::byte> body{std::as_bytes(std::span{body_text})};
        switch (format) {
        case RestFormat::JSON: return Refuse("Error: empty request");
        case RestFormat::NONE: return RestUtxosRefusal{http_status::NOT_FOUND, ""};
        case RestFormat::HEX: {
            // Reported like an unreadable binary body: answering with an empty result would claim
            // that a request nobody could read succeeded.
            std::optional<std::vector<uint8_t>> decoded{ParseHexBytes(body_text)};
            if (!decoded) return Refuse("Parse error");
            decoded_hex = std::move(*decoded);
            body = std::as_bytes(std::span{decoded_hex});
            break;
        }
        case RestFormat::BIN: break;
        }
        // A binary body cannot be empty here, as the check at the top has refused a request
        // without path pieces and body.
        if (!body.empty()) {
            std::optional<std::pair<bool, std::vector<COutPoint>>> from_body{ParseOutpointBody(body)};
            if (!from_body) return Refuse("Parse error");
            check_mempool = from_body->first;
            outpoints = std::move(from_body->second);
        }
    }

    return RestUtxosRequest{check_mempool, std::move(outpoints)};
}

// Parses the request, looks the outpoints up under one lock, and builds the reply after the lock
// is released. Parsing needs no node state, so a malformed request is refused without touching the
// chain.
bool RestGetUtxos(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, uri_part)};
    const std::variant<RestUtxosRequest, RestUtxosRefusal> parsed{ParseUtxosRequest(param, format, req->ReadBody())};
    if (const auto* refusal = std::get_if<RestUtxosRefusal>(&parsed)) {
        if (refusal->message.empty()) return RestFormatError(req);
        return RestError(req, refusal->status, refusal->message);
    }
    const bool check_mempool{std::get<RestUtxosRequest>(parsed).check_mempool};
    const std::vector<COutPoint>& outpoints{std::get<RestUtxosRequest>(parsed).outpoints};
    // Checked before cs_main is taken, so the limit also bounds how long one request can hold the
    // lock.
    if (outpoints.size() > REST_MAX_UTXO_OUTPOINTS) {
        return RestError(req, http_status::BAD_REQUEST,
                         tinyformat::format("Error: max outpoints exceeded (max: %d, tried: %d)", REST_MAX_UTXO_OUTPOINTS, outpoints.size()));
    }
    // Rounded up to whole bytes: 8 outpoints need 1 byte, 9 need 2, and none gives an empty
    // bitmap.
    std::vector<unsigned char> bitmap((outpoints.size() + 7) / 8);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;

    // There is one flag per requested outpoint but one coin per found output, both in request
    // order. A client matches them by counting the set flags. An outpoint named twice is looked up
    // and reported twice.
    std::vector<bool> hits;
    hits.reserve(outpoints.size());
    std::vector<UtxoReplyCoin> coins;
    int32_t active_height;
    uint256 active_hash;
    // Run under cs_main (and the pool lock), held once, so that the flags, the outputs and the tip
    // belong to one state of the chain.
    const auto lookup = [&](const CCoinsView& view, const CTxMemPool* mempool) {
        for (const COutPoint& outpoint : outpoints) {
            std::optional<Coin> coin;
            // An output that a pool transaction spends counts as missing even though the chain
            // still holds it. Without a pool the view alone decides.
            if (!mempool || !mempool->IsOutpointSpent(outpoint)) coin = view.GetCoin(outpoint);
            hits.push_back(coin.has_value());
            if (coin) coins.push_back(UtxoReplyCoin{coin->nHeight, std::move(coin->out)});
        }
        AssertLockHeld(::cs_main);
        const CChain& chain{chainman->ActiveChain()};
        active_height = chain.Height();
        // Without a tip the hash stays zero.
        active_hash = chain.Tip() ? chain.Tip()->GetBlockHash() : uint256{};
    };
    if (check_mempool) {
        const CTxMemPool* mempool{GetRestMempool(context, req)};
        if (!mempool) return false;
        // Both locks are held through the lookup: the view puts the pool's outputs on top of the
        // chain's coins, so outputs of unconfirmed transactions are found as well, and neither
        // side may change in between.
        LOCK2(cs_main, mempool->cs);
        const CCoinsViewMemPool view{&chainman->ActiveChainstate().CoinsTip(), *mempool};
        lookup(view, mempool);
    } else {
        LOCK(cs_main);
        // The null pool makes the lookup skip the spent-in-pool test, so this answer reflects
        // confirmed outputs alone.
        lookup(chainman->ActiveChainstate().CoinsTip(), nullptr);
    }

    std::string bitmap_text;
    bitmap_text.reserve(hits.size());
    // The same flags are written in two forms: text in request order for JSON, and packed bits,
    // lowest bit first, for the other formats. With ten outpoints and a hit on the last one only,
    // the text is "0000000001" and the bytes are 0x00 0x02.
    for (size_t i = 0; i < hits.size(); ++i) {
        bitmap_text += hits[i] ? '1' : '0';
        if (hits[i]) bitmap[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    }

    switch (format) {
    case RestFormat::BIN:
    case RestFormat::HEX: {
        DataStream stream;
        // This order is the wire format; the vectors write their own length prefixes.
        stream << active_height << active_hash << bitmap << coins;
        const std::span<const std::byte> bytes{stream.data(), stream.size()};
        return format == RestFormat::BIN ? RestReplyBytes(req, bytes) : RestReplyHex(req, bytes);
    }
    case RestFormat::JSON: {
        UniValue result{UniValue::VOBJ};
        result.AppendField("chainHeight", UniValue{active_height});
        result.AppendField("chaintipHash", UniValue{active_hash.GetHex()});
        result.AppendField("bitmap", UniValue{bitmap_text});
        UniValue utxos{UniValue::VARR};
        for (const UtxoReplyCoin& coin : coins) {
            UniValue object{UniValue::VOBJ};
            object.AppendField("height", UniValue{static_cast<uint64_t>(coin.height)});
            object.AppendField("value", AmountToUniValue(coin.out.nValue));
            object.AppendField("scriptPubKey", ScriptObject(coin.out.scriptPubKey));
            utxos.Append(std::move(object));
        }
        result.AppendField("utxos", std::move(utxos));
        return RestReplyJson(req, result);
    }
    case RestFormat::NONE: break;
    }
    return RestFormatError(req);
}

// Lists the outputs a block spent, taken from its undo data, grouped by spending transaction in
// block order. The block is looked up in the index, not on the active chain, so a block of a side
// branch is answered as long as its undo data can be read.
bool RestGetSpentTxOuts(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!CheckRestWarmup(req)) return false;
    std::string param;
    const RestFormat format{ParseRestFormat(param, uri_part)};
    // Checked before the hash, so that surplus path pieces get the message about the URI and not
    // one about a bad hash.
    if (param.find('/') != std::string::npos) {
        return RestError(req, http_status::BAD_REQUEST, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>");
    }
    const std::optional<uint256> hash{ParseRestHash(param)};
    if (!hash) return RestError(req, http_status::BAD_REQUEST, "Invalid hash: " + param);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    // The lock covers the lookup alone; the undo data are read from disk after its release.
    const CBlockIndex* entry{WITH_LOCK(cs_main, return chainman->m_blockman.LookupBlockIndex(*hash))};
    if (!entry) return RestError(req, http_status::NOT_FOUND, param + " not found");
    CBlockUndo undo;
    // The genesis block has no undo data, so nothing is read for height 0 and the reply holds just
    // the empty entry of its coinbase.
    if (entry->nHeight > 0 && !chainman->m_blockman.ReadBlockUndo(undo, *entry)) {
        return RestError(req, http_status::NOT_FOUND, param + " undo not available");
    }

    switch (format) {
    case RestFormat::BIN:
    case RestFormat::HEX: {
        DataStream stream;
        // Undo data have no entry for the coinbase, so one is added to keep positions equal to
        // those in the block: three transactions mean two undo entries and a written count of 3.
        WriteCompactSize(stream, undo.vtxundo.size() + 1);
        WriteCompactSize(stream, 0); // the coinbase spends nothing
        for (const CTxUndo& tx_undo : undo.vtxundo) {
            WriteCompactSize(stream, tx_undo.vprevout.size());
            for (const Coin& coin : tx_undo.vprevout) stream << coin.out;
        }
        const std::span<const std::byte> bytes{stream.data(), stream.size()};
        return format == RestFormat::BIN ? RestReplyBytes(req, bytes) : RestReplyHex(req, bytes);
    }
    case RestFormat::JSON: {
        UniValue result{UniValue::VARR};
        // The empty array stands for the coinbase, as the zero count does in the binary form.
        result.Append(UniValue{UniValue::VARR});
        for (const CTxUndo& tx_undo : undo.vtxundo) {
            UniValue spent{UniValue::VARR};
            for (const Coin& coin : tx_undo.vprevout) spent.Append(SpentOutputToJson(coin.out));
            result.Append(std::move(spent));
        }
        return RestReplyJson(req, result);
    }
    case RestFormat::NONE: break;
    }
    return RestFormatError(req);
}

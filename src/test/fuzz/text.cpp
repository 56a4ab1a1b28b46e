// Fuzz targets for the text and HTTP readers: what RPC and REST clients send.
//   json         the JSON reader; what it reads writes back as text that reads to the same value
//   rpc_args     the command-line argument conversion of the RPC client (positional and named)
//   hex_forms    the hex readers of transactions, blocks and headers
//   script_text  the script text language; what reads writes back as text of the same script
//   http_auth    the Authorization header check, base64 and base32, URL components and queries
//   rpc_auth     -rpcauth entries (user:salt$hash, with a wallet or not), then a login with the
//                entry's user: accepted exactly when the form holds, and the login exactly when
//                the salted HMAC of the password is the entry's hash
//   rest_uri     REST paths (format suffix, hashes, header counts, outpoints) and getutxos bodies
//   rest_params  the getutxos request as its handler reads it (path pieces with checkmempool,
//                binary and hex bodies, the two together, per format) and blockhashbyheight
//                heights
#include <test/fuzz/fuzz.h>

#include <common/url.h>
#include <core_io.h>
#include <crypto/hmac_sha256.h>
#include <http/httprpc.h>
#include <http/httpserver.h>
#include <json/univalue.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rest_frame.h>
#include <rpc/client.h>
#include <rpc/request.h>
#include <util/hex.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

FUZZ_TARGET(json)
{
    const std::string text(buffer.begin(), buffer.end());
    UniValue value;
    if (!value.Parse(text)) return;
    const std::string written = value.Serialize();
    UniValue again;
    Check(again.Parse(written));
    Check(again.Serialize() == written);
    (void)value.Serialize(/*indent=*/2);
}

FUZZ_TARGET(rpc_args)
{
    FuzzInput in{buffer};
    const std::string method = in.Line();
    std::vector<std::string> words;
    while (!in.Empty() && words.size() < 64) words.push_back(in.Line());
    // A word that does not convert is the caller's error, reported as std::runtime_error.
    try {
        (void)RPCConvertArgs(method, words);
    } catch (const std::runtime_error&) {
    }
    try {
        (void)RPCConvertNamedArgs(method, words);
    } catch (const std::runtime_error&) {
    }
}

FUZZ_TARGET(hex_forms)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    const std::string hex = in.RestText();
    switch (mode % 3) {
    case 0: {
        CMutableTransaction tx;
        if (DecodeHexTransaction(tx, hex, mode & 8, mode & 16)) {
            (void)EncodeHexTransaction(CTransaction{tx});
        }
        break;
    }
    case 1: {
        CBlock block;
        if (DecodeHexBlock(block, hex)) (void)block.GetHash();
        break;
    }
    case 2: {
        CBlockHeader header;
        if (DecodeHexBlockHeader(header, hex)) (void)header.GetHash();
        break;
    }
    }
}

FUZZ_TARGET(script_text)
{
    const std::string text(buffer.begin(), buffer.end());
    CScript script;
    try {
        script = ParseScriptText(text);
    } catch (const std::runtime_error&) {
        return;
    }
    (void)ScriptToAsmText(script, /*decode_sighash=*/true);
    const std::string written = FormatScriptText(script);
    Check(ParseScriptText(written) == script);
}

FUZZ_TARGET(http_auth)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    const std::string text = in.RestText();
    switch (mode % 5) {
    case 0: {
        static const bool credentials = AddRpcAuthEntry(
            "fuzz:0123456789abcdef0123456789abcdef$8d28b4ab4c0a2e0fcb6b36c8bca6afa8c6d3e8a9f2d8c2ab3bd84f3e1f7b0b6a");
        Check(credentials);
        JSONRPCRequest request;
        (void)RPCAuthorized(text, request);
        break;
    }
    case 1:
        if (const auto decoded = Base64Decode(text)) Check(Base64Encode(*decoded) == text); // one text per byte string
        break;
    case 2:
        if (const auto decoded = Base32Decode(text)) Check(Base32Decode(Base32Encode(*decoded)) == decoded);
        break;
    case 3: (void)DecodeUrlComponent(text); break;
    case 4: {
        // A URI that does not parse is refused with std::runtime_error (a 500 at the server).
        const size_t cut = text.find('\n');
        try {
            (void)GetUriQueryParameter(text.substr(0, cut), cut == std::string::npos ? "" : text.substr(cut + 1));
        } catch (const std::runtime_error&) {
        }
        break;
    }
    }
}

FUZZ_TARGET(rpc_auth)
{
    // The entry on the first line, the password of the login on the rest.
    FuzzInput in{buffer};
    const std::string entry = in.Line();
    const std::string password = in.RestText();
    ResetRPCAuthenticationForTesting();
    const bool added = AddRpcAuthEntry(entry);
    const std::vector<std::string> fields = SplitString(entry, ":");
    const bool form =
        (fields.size() == 2 || (fields.size() == 3 && !fields[2].empty())) && SplitString(fields[1], "$").size() == 2;
    Check(added == form);
    if (added) {
        const std::vector<std::string> salt_hash = SplitString(fields[1], "$");
        std::array<unsigned char, HMACSHA256::OUTPUT_SIZE> mac;
        HMACSHA256{reinterpret_cast<const unsigned char*>(salt_hash[0].data()), salt_hash[0].size()}
            .Write(reinterpret_cast<const unsigned char*>(password.data()), password.size())
            .Finalize(mac.data());
        const std::string login = fields[0] + ":" + password;
        JSONRPCRequest request;
        const bool authorized = RPCAuthorized("Basic " + Base64Encode(login), request);
        Check(authorized == (HexStr(mac) == salt_hash[1]));
        Check(request.auth_user == fields[0]);
        if (authorized) Check(request.wallet_restriction == (fields.size() == 3 ? fields[2] : ""));
    }
    ResetRPCAuthenticationForTesting();
}

FUZZ_TARGET(rest_uri)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    if (mode & 1) {
        const std::vector<uint8_t> rest = in.Rest();
        const auto body = std::as_bytes(std::span{rest});
        const auto parsed = ParseOutpointBody(body);
        if (parsed) Check(parsed->second.size() * 36 <= body.size());
        return;
    }
    std::string uri = in.RestText();
    std::string param;
    (void)ParseRestFormat(param, uri);
    Check(param.size() <= uri.size());
    (void)ParseRestHash(param);
    (void)ParseRestHeaderCount(param);
    const std::vector<std::string> pieces = SplitString(param, "/");
    (void)ParseOutpointPieces(pieces);
}

FUZZ_TARGET(rest_params)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    if (mode & 0x80) {
        const std::string text = in.RestText();
        if (const auto height = ParseRestHeight(text)) Check(*height >= 0 && !text.empty());
        return;
    }
    // The path after the prefix (format suffix included) on the first line, the body after it.
    const std::string uri_part = in.Line();
    const std::string body = in.RestText();
    std::string param;
    const RestFormat format = ParseRestFormat(param, uri_part);
    const auto parsed = ParseUtxosRequest(param, format, body);
    const std::vector<std::string> pieces =
        param.size() > 1 ? SplitString(std::string_view{param}.substr(1), "/") : std::vector<std::string>{};
    if (const auto* refusal = std::get_if<RestUtxosRefusal>(&parsed)) {
        Check(refusal->status == 400 || (refusal->status == 404 && refusal->message.empty()));
        return;
    }
    const RestUtxosRequest& request = std::get<RestUtxosRequest>(parsed);
    Check(format != RestFormat::NONE);
    if (!pieces.empty()) {
        // Outpoints from the path only, the body empty (or, as hex, holding nothing).
        Check(request.check_mempool == (pieces[0] == "checkmempool"));
        Check(request.outpoints.size() == pieces.size() - (request.check_mempool ? 1 : 0));
        if (format == RestFormat::BIN) Check(body.empty());
        if (format == RestFormat::HEX) Check(ParseHexBytes(body).value_or(std::vector<uint8_t>{1}).empty());
    } else {
        Check(format != RestFormat::JSON);
        // At least 36 bytes a binary outpoint, twice that as hex.
        const size_t bytes = format == RestFormat::HEX ? body.size() / 2 : body.size();
        Check(request.outpoints.size() * 36 <= bytes);
    }
}

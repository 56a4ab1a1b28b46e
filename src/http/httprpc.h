#ifndef HALMIRET_HTTP_HTTPRPC_H
#define HALMIRET_HTTP_HTTPRPC_H

// The JSON-RPC endpoint of the HTTP server: the handler of "/" and "/wallet/...", HTTP Basic
// logins checked against salted HMAC-SHA-256 credentials built once at start-up (the cookie or
// -rpcuser/-rpcpassword, -rpcauth, -rpcauthfile), per-user method whitelists, single and batch
// execution through the command table, the RPC timer interface on the HTTP event thread and the
// subscriber that keeps the request-body limit current.
//
// Thread safety: the credential list and whitelists are written by InitRPCAuthentication before
// the handlers are registered and only read afterwards, by any number of workers. Start and
// stop run on the node's start-up and shutdown thread.
// Secrets: the credential list holds only salts and hashes; no password or cookie is logged. A
// failed login is answered 401 after 250 ms by a delayed event on the event thread, so the
// worker is free at once.

#include <any>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

class HTTPRequest;
class JSONRPCRequest;
class UniValue;

/** False when authentication cannot be set up: the cause is logged and, with `error`, stored
 *  there for the start-up error the user sees. */
[[nodiscard]] bool StartHTTPRPC(const std::any& context, std::string* error = nullptr);
void InterruptHTTPRPC();
void StopHTTPRPC();

/** Builds the credentials and whitelists from the options; false on a bad option, its cause
 *  logged and, with `error`, stored there. Secrets never appear in the cause. */
[[nodiscard]] bool InitRPCAuthentication(std::string* error = nullptr);
/** Parses "user:salt$hash[:wallet]" and appends it to the credentials; false for any other form,
 *  an empty wallet field included. */
[[nodiscard]] bool AddRpcAuthEntry(const std::string& text);
/** The methods `user` may call. */
std::set<std::string> GetAllowedRpcMethods(const std::string& user);

/**
 * The largest reply a batch may have: 1 GiB, far beyond any honest batch. A batch whose reply
 * would grow past it stops at that call and is answered 400 with error -32600 instead.
 */
inline constexpr size_t MAX_BATCH_REPLY_BYTES{size_t{1} << 30};

/**
 * The memory that the batch replies being built at one time may take together: 1 GiB. A batch
 * whose reply would take the sum past it while other batches hold some is answered with error -1
 * "Other large batch replies are being built; retry later"; a lone batch is never refused for it.
 */
inline constexpr size_t SHARED_BATCH_REPLY_BYTES{MAX_BATCH_REPLY_BYTES};

/** The login check of an Authorization header ("Basic " and base64 of user:password) against
 *  the configured credentials; sets the request's auth_user (when the text has a ':') and its
 *  wallet_restriction. */
[[nodiscard]] bool RPCAuthorized(const std::string& header, JSONRPCRequest& request);
bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req);
void WriteJsonErrorReply(HTTPRequest* req, const UniValue& error, const JSONRPCRequest& request);

/** Equality in a time that depends only on the lengths of the two texts. */
bool TimingResistantCompare(std::string_view a, std::string_view b);

/** Replaces MAX_BATCH_REPLY_BYTES, for tests of the limit. */
void SetMaxBatchReplyBytesForTesting(size_t limit);
/** Replaces SHARED_BATCH_REPLY_BYTES, for tests of the shared budget. */
void SetSharedBatchReplyBytesForTesting(size_t capacity);

/** Forgets every credential and whitelist; for tests that initialise authentication repeatedly. */
void ResetRPCAuthenticationForTesting();

#endif // HALMIRET_HTTP_HTTPRPC_H

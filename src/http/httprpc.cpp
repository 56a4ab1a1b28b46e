/*
 * Answers JSON-RPC calls posted over HTTP and sets up the logins and method whitelists that decide
 * who may make them. StartHTTPRPC fills the credential and whitelist globals before it registers
 * the handlers, so workers read them without a lock. A request passes HTTPReq_JSONRPC in stages:
 * HTTP method, Basic login, whitelist, then execution as one call or as a batch whose reply is
 * gathered in the request's output buffer. Errors thrown after the login end in
 * WriteJsonErrorReply, which drops whatever a batch had already appended. StopHTTPRPC takes down
 * the handlers first, then the block-tip subscriber, then the timer interface.
 */
#include <http/httprpc.h>

#include <common/args.h>
#include <crypto/hmac_sha256.h>
#include <http/httpserver.h>
#include <http/replybudget.h>
#include <json/univalue.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <rpc/cookie.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/timer.h>
#include <util/check.h>
#include <util/fileperms.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/secure_wipe.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/tinyformat.h>

#include <event2/util.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

//! [user, salt, hash] or [user, salt, hash, wallet restriction].
using RpcCredential = std::vector<std::string>;

// Searched in order by RPCAuthorized. A user name may occur more than once, for example from
// -rpcuser and from -rpcauth; each entry is tried with its own salt until a hash matches, and the
// matching entry decides the wallet restriction.
std::vector<RpcCredential> g_rpc_credentials;
// An empty set is not the same as no entry: a user listed with an empty set may call nothing,
// while a user who is not listed falls under g_rpc_deny_unlisted_users.
std::map<std::string, std::set<std::string>> g_rpc_user_whitelists;
// InitRPCAuthentication makes this true by default as soon as one -rpcwhitelist is given, so a
// whitelist for one user shuts out the unlisted ones unless -rpcwhitelistdefault=0 is set too.
bool g_rpc_deny_unlisted_users{false};

constexpr auto FAILED_LOGIN_PAUSE{std::chrono::milliseconds{250}};

// Atomic because workers load it while the setter may store. A batch loads it once before its
// first call, so one limit holds for the whole batch.
std::atomic<size_t> g_max_batch_reply_bytes{MAX_BATCH_REPLY_BYTES};
ReplyBudget g_batch_reply_budget{SHARED_BATCH_REPLY_BYTES};
//! Answers are gathered into chunks of this size before the request takes them.
constexpr size_t BATCH_REPLY_CHUNK_BYTES{size_t{1} << 20};
constexpr const char* BATCH_BUDGET_REFUSAL{"Other large batch replies are being built; retry later"};
constexpr const char* WWW_AUTH_HEADER_DATA{"Basic realm=\"jsonrpc\""};

// A timer whose event is a member, made with delete-when-triggered false: this object frees the
// event, not the callback. Deleting the timer before it fires cancels it, since event_free also
// removes a pending event.
class HTTPRPCTimer : public RPCTimerBase
{
public:
    HTTPRPCTimer(event_base* base, std::function<void()>& func, int64_t millis) : m_ev{base, false, func}
    {
        timeval tv{};
        // 2500 ms becomes tv_sec 2 and tv_usec 500000; the remainder keeps tv_usec below one
        // million, as a timeval requires.
        tv.tv_sec = millis / 1000;
        tv.tv_usec = (millis % 1000) * 1000;
        m_ev.trigger(&tv);
    }

private:
    HTTPEvent m_ev;
};

class HTTPRPCTimerInterface : public RPCTimerInterface
{
public:
    explicit HTTPRPCTimerInterface(event_base* base) : m_base{base} {}
    const char* InterfaceName() override { return "HTTP"; }
    RPCTimerBase* CreateTimer(std::function<void()>& func, int64_t millis) override
    {
        // Ownership passes to the caller with the raw pointer; nothing here keeps track of the
        // timers made. They use m_base, so they have to be gone before the event base is freed.
        return new HTTPRPCTimer(m_base, func, millis);
    }

private:
    event_base* m_base;
};

// Follows the chain tip because the request-body limit depends on the block weight limit. Running
// it for each new tip is cheap: RefreshHTTPMaxBodySize returns early when the weight limit has not
// changed.
class HTTPBodyLimitUpdater : public CValidationInterface
{
protected:
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { RefreshHTTPMaxBodySize(); }
};

// Owned here, while the RPC layer is given a plain pointer to it. StopHTTPRPC therefore clears
// that pointer before it resets this one.
std::unique_ptr<HTTPRPCTimerInterface> g_http_rpc_timer_interface;
std::shared_ptr<HTTPBodyLimitUpdater> g_body_limit_updater;
// Not owned. Set together with g_body_limit_updater, and null when the context held no node with
// validation signals; StopHTTPRPC then has nothing to unregister.
ValidationSignals* g_body_limit_signals{nullptr};

// The key is used as the text it is, not decoded from hex, so the hash in an rpcauth entry has to
// be computed over the characters of its salt. The 32-byte digest comes back as 64 hex characters,
// the form in which cred[2] is compared.
std::string HmacHex(std::string_view key, std::string_view message)
{
    std::array<unsigned char, HMACSHA256::OUTPUT_SIZE> out;
    HMACSHA256{reinterpret_cast<const unsigned char*>(key.data()), key.size()}
        .Write(reinterpret_cast<const unsigned char*>(message.data()), message.size())
        .Finalize(out.data());
    return HexStr(out);
}

} // namespace

// Splits the decoded text at its first colon, so a password may contain colons and a user name may
// not: "ann:x:y" is user "ann" with password "x:y". auth_user is set even when the login then
// fails, so only the return value says whether the user is who they claim to be.
bool RPCAuthorized(const std::string& header, JSONRPCRequest& request)
{
    if (!header.starts_with("Basic ")) return false;
    const std::string_view b64{TrimStringView(std::string_view{header}.substr(6))};
    std::optional<std::vector<unsigned char>> decoded{Base64Decode(b64)};
    if (!decoded) return false;
    std::string text(decoded->begin(), decoded->end());
    SecureWipe(decoded->data(), decoded->size());
    const size_t colon{text.find(':')};
    bool ok{false};
    if (colon != std::string::npos) {
        request.auth_user = text.substr(0, colon);
        const std::string_view user{std::string_view{text}.substr(0, colon)};
        const std::string_view pass{std::string_view{text}.substr(colon + 1)};
        bool user_seen{false};
        for (const RpcCredential& cred : g_rpc_credentials) {
            if (!TimingResistantCompare(cred[0], user)) continue;
            user_seen = true;
            if (TimingResistantCompare(HmacHex(cred[1], pass), cred[2])) {
                // Set on a match only. A three-field credential gives an empty restriction, a
                // four-field one the name of its wallet.
                request.wallet_restriction = cred.size() > 3 ? cred[3] : "";
                ok = true;
                break;
            }
        }
        // An unknown user costs the same one HMAC a known user's wrong password does, so the
        // reply time does not tell which user names exist.
        if (!user_seen) (void)HmacHex("00000000000000000000000000000000", pass);
    }
    SecureWipe(text.data(), text.size());
    return ok;
}

namespace {

// Used when the request carried no login at all: nothing was guessed, so there is no pause. The
// header tells the client which scheme to use for its next try.
void ReplyUnauthorizedNow(HTTPRequest* req)
{
    req->WriteHeader("WWW-Authenticate", WWW_AUTH_HEADER_DATA);
    req->WriteReply(http_status::UNAUTHORIZED);
}

} // namespace

// Collects the length difference and each byte difference in acc instead of stopping at the first
// mismatch. The index into b wraps, so a longer a stays in range: "abcd" against "ab" compares c
// with a and d with b, and the lengths alone (4 ^ 2 = 6) already make the result false.
bool TimingResistantCompare(std::string_view a, std::string_view b)
{
    // The modulo in the loop would divide by zero for an empty b, so that case is settled first.
    if (b.empty()) return a.empty();
    size_t acc{a.size() ^ b.size()};
    for (size_t i{0}; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i % b.size()]);
    return acc == 0;
}

// Three outcomes by error code: invalid request gives 400, unknown method 404, and the rest, parse
// errors included, 500. No reply may have been sent yet. The id and version come from `request`,
// which is why the batch code resets them before it throws for the batch as a whole.
void WriteJsonErrorReply(HTTPRequest* req, const UniValue& error, const JSONRPCRequest& request)
{
    const int code{error["code"].getInt<int>()};
    const int status{code == RPC_INVALID_REQUEST ? http_status::BAD_REQUEST
                     : code == RPC_METHOD_NOT_FOUND ? http_status::NOT_FOUND
                                                    : http_status::INTERNAL_SERVER_ERROR};
    const std::string body{MakeJsonRpcReplyObject(UniValue{}, error, request.id, request.json_version).Serialize() + "\n"};
    // A batch that failed part-way has written some of its reply already.
    req->DiscardAppendedReplyBody();
    req->WriteHeader("Content-Type", "application/json");
    req->WriteReply(status, body);
}

// Returns true when the request was run and answered, even if calls in a batch failed, and false
// when it was refused or ended in an error reply. Each path writes one reply and then leaves `req`
// alone, because a written reply gives up the underlying evhttp request.
bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req)
{
    if (req->GetRequestMethod() != HTTPRequest::POST) {
        req->WriteReply(http_status::BAD_METHOD, "JSONRPC server handles only POST requests");
        return false;
    }
    const auto [has_auth, auth_header] = req->GetHeader("authorization");
    if (!has_auth) {
        ReplyUnauthorizedNow(req);
        return false;
    }
    // Declared outside the try block so that the catch handlers can still put its id and version
    // into the error reply.
    JSONRPCRequest jreq;
    jreq.context = context;
    jreq.peer_addr = req->GetPeer().ToStringAddrPort();
    if (!RPCAuthorized(auth_header, jreq)) {
        LogWarning("ThreadRPCServer incorrect password attempt from %s", jreq.peer_addr);
        // The pause against password guessing is a delayed send on the event thread: the
        // worker goes back to the queue at once, so bad logins cannot starve good clients.
        req->WriteHeader("WWW-Authenticate", WWW_AUTH_HEADER_DATA);
        req->WriteReplyAfter(http_status::UNAUTHORIZED, "", FAILED_LOGIN_PAUSE);
        return false;
    }

    try {
        UniValue body;
        // ReadBody empties the input buffer, so the body can be taken once only. The error is
        // thrown as a UniValue, like the others in this block, and the first catch handler at the
        // end turns it into a reply.
        if (!body.Parse(req->ReadBody())) throw MakeRpcErrorObject(RPC_PARSE_ERROR, "Parse error");
        jreq.uri = req->GetURI();

        bool batch{false};
        const auto whitelist{g_rpc_user_whitelists.find(jreq.auth_user)};
        // A listed user is held to their set, whatever the default says. An unlisted user gets
        // past this chain only while g_rpc_deny_unlisted_users is false.
        if (whitelist != g_rpc_user_whitelists.end()) {
            if (body.IsObject()) {
                jreq.parse(body);
                if (!whitelist->second.contains(jreq.method)) {
                    LogWarning("RPC User %s not allowed to call method %s", jreq.auth_user, jreq.method);
                    req->WriteReply(http_status::FORBIDDEN);
                    return false;
                }
            } else if (body.IsArray()) {
                // The whole batch is checked before any element runs.
                for (size_t i{0}; i < body.size(); ++i) {
                    const UniValue& element{body[i]};
                    if (!element.IsObject()) throw MakeRpcErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");
                    const std::string& method{element["method"].AsString()};
                    if (!whitelist->second.contains(method)) {
                        LogWarning("RPC User %s not allowed to call method %s", jreq.auth_user, method);
                        req->WriteReply(http_status::FORBIDDEN);
                        return false;
                    }
                }
                batch = true;
            } else {
                throw MakeRpcErrorObject(RPC_PARSE_ERROR, "Top-level object parse error");
            }
        } else if (g_rpc_deny_unlisted_users) {
            LogWarning("RPC User %s not allowed to call any methods", jreq.auth_user);
            req->WriteReply(http_status::FORBIDDEN);
            return false;
        } else if (body.IsObject()) {
            jreq.parse(body);
        } else if (body.IsArray()) {
            batch = true;
        } else {
            throw MakeRpcErrorObject(RPC_PARSE_ERROR, "Top-level object parse error");
        }

        if (!batch) {
            // A reply returned from here goes out with status 200, even when it holds an error
            // object. An exception that leaves the call gets its status from WriteJsonErrorReply
            // instead.
            const UniValue reply{ExecuteJsonRpcRequest(jreq, jreq.json_version == JsonRpcVersion::V2)};
            if (jreq.IsNotification()) {
                req->WriteReply(http_status::NO_CONTENT);
                return true;
            }
            req->WriteHeader("Content-Type", "application/json");
            req->WriteReply(http_status::OK, reply.Serialize() + "\n");
            return true;
        }

        // The reply is written entry by entry as each is computed, and only its text is kept:
        // the values of one answer live at a time, so the memory a batch takes follows the size
        // of its reply, never that of a tree of every answer (several times larger).
        // Each call is freed once answered, so the request's tree shrinks as the reply grows.
        // `body` is this handler's own value and is not read again, so its elements may be
        // moved out through the read-only view UniValue offers.
        // Answers are gathered in chunks handed to the request whole, so the reply costs its
        // bytes and one open chunk rather than a buffer grown piece by piece; that cost, with the
        // answer in hand, is what the batch holds of the budget all batches share.
        const size_t limit{g_max_batch_reply_bytes.load()};
        std::vector<UniValue> calls{std::move(const_cast<std::vector<UniValue>&>(body.Values()))};
        // Counts answers written, not calls made, since notifications add none. It decides where a
        // comma goes and whether the batch has anything to send.
        size_t replies{0};
        ReplyBudget::Share share{g_batch_reply_budget};
        std::string chunk{"["};
        // Hands the full chunk on and leaves a fresh string with its space reserved, so that later
        // appends up to the chunk size do not reallocate. The exchange leaves `chunk` in a
        // defined, empty state.
        const auto hand_over = [&] {
            req->AppendReplyBody(std::exchange(chunk, std::string{}));
            chunk.reserve(BATCH_REPLY_CHUNK_BYTES);
        };
        for (size_t i{0}; i < calls.size(); ++i) {
            // `jreq` serves all calls in turn. Without this reset a call that fails to parse could
            // be answered with the id and version of the call before it.
            jreq.id.emplace();
            jreq.json_version = JsonRpcVersion::V1;
            std::string text;
            {
                const UniValue call{std::exchange(calls[i], UniValue{})};
                UniValue response;
                try {
                    jreq.parse(call);
                    response = ExecuteJsonRpcRequest(jreq, true);
                } catch (const UniValue& e) {
                    response = MakeJsonRpcReplyObject(UniValue{}, e, jreq.id, jreq.json_version);
                } catch (const std::exception& e) {
                    response = MakeJsonRpcReplyObject(UniValue{}, MakeRpcErrorObject(RPC_PARSE_ERROR, e.what()), jreq.id, jreq.json_version);
                }
                if (jreq.IsNotification()) continue;
                text = response.Serialize();
            }
            // Counted with its separator and the closing bracket and line feed, so that a reply
            // never passes the limit.
            const size_t held{req->AppendedReplyBodySize()};
            // With a limit of 100 bytes, a first answer of 97 fits: "[" 1 + text 97 + "]" and line
            // feed 2 = 100. One of 98 is refused. From the second answer on, the comma takes one
            // byte more.
            if (held + chunk.size() + (replies != 0) + text.size() + 2 > limit) {
                // The calls run so far keep their effects; only their answers are dropped.
                req->DiscardAppendedReplyBody();
                LogWarning("RPC batch of %u calls from %s stopped at call %u: its reply would exceed %u bytes",
                           calls.size(), jreq.peer_addr, i + 1, limit);
                // The error speaks for the whole batch, so it must not carry the id of the call
                // that happened to cross the limit.
                jreq.id.emplace();
                jreq.json_version = JsonRpcVersion::V1;
                throw MakeRpcErrorObject(RPC_INVALID_REQUEST,
                                         tinyformat::format("Batch reply exceeds %u bytes; send the calls in smaller batches", limit));
            }
            // Capacity is counted here, not size, because the budget is about memory: a chunk made
            // by hand_over counts its whole reserve of 1 MiB even while it holds a few bytes.
            if (!share.Resize(held + chunk.capacity() + text.capacity() + 2)) {
                req->DiscardAppendedReplyBody();
                // Swapping with a temporary gives the memory back at once, where clear() would
                // keep the capacity. The request's buffer is drained before that for the same
                // reason.
                std::string{}.swap(chunk);
                std::string{}.swap(text);
#ifdef __GLIBC__
                // The memory a worker's arena gave this reply would otherwise stay with the
                // process while the batch that holds the budget goes on growing in its own.
                malloc_trim(0);
#endif
                LogWarning("RPC batch of %u calls from %s stopped at call %u: other batch replies hold the memory they "
                           "may share",
                           calls.size(), jreq.peer_addr, i + 1);
                jreq.id.emplace();
                jreq.json_version = JsonRpcVersion::V1;
                throw MakeRpcErrorObject(RPC_MISC_ERROR, BATCH_BUDGET_REFUSAL);
            }
            if (replies++ != 0) chunk += ',';
            // A large answer is moved to the request by itself instead of being copied into a
            // chunk. The open chunk, which ends in this answer's comma, has to go first to keep
            // the text in order.
            if (text.size() >= BATCH_REPLY_CHUNK_BYTES) {
                hand_over();
                req->AppendReplyBody(std::move(text));
            } else {
                // A chunk of 1,000,000 bytes and an answer of 100,000 would pass 1,048,576, so the
                // chunk is handed over and the answer begins the next one.
                if (chunk.size() + text.size() > BATCH_REPLY_CHUNK_BYTES) hand_over();
                chunk += text;
            }
        }
        // A batch made up of notifications gets 204 and no body. An empty array does not come here
        // and is answered with "[]".
        if (replies == 0 && !calls.empty()) {
            req->DiscardAppendedReplyBody();
            req->WriteReply(http_status::NO_CONTENT);
            return true;
        }
        chunk += "]\n";
        req->AppendReplyBody(std::move(chunk));
        req->WriteHeader("Content-Type", "application/json");
        req->WriteReply(http_status::OK);
        return true;
    } catch (const UniValue& e) {
        WriteJsonErrorReply(req, e, jreq);
    } catch (const std::exception& e) {
        WriteJsonErrorReply(req, MakeRpcErrorObject(RPC_PARSE_ERROR, e.what()), jreq);
    }
    return false;
}

// "ann:ab$cd:w1" is stored as [ann, ab, cd, w1]. Entries are added at the end and replace nothing,
// so a second one for the same user gives that user a second valid password.
bool AddRpcAuthEntry(const std::string& text)
{
    std::vector<std::string> fields{SplitString(text, ":")};
    if (fields.size() < 2 || fields.size() > 3) return false;
    // An empty wallet field would read as "any wallet" once logged in, so a user meant to be bound
    // to one wallet would reach all of them: refuse the entry instead.
    if (fields.size() == 3 && fields[2].empty()) return false;
    std::vector<std::string> salt_hash{SplitString(fields[1], "$")};
    if (salt_hash.size() != 2) return false;
    RpcCredential cred{fields[0], salt_hash[0], salt_hash[1]};
    if (fields.size() == 3) cred.push_back(fields[2]);
    g_rpc_credentials.push_back(std::move(cred));
    return true;
}

// Takes the sources in order: password or cookie, -rpcauth, -rpcauthfile, whitelists. It adds to
// the globals without clearing them, and a failure leaves what was added so far; StartHTTPRPC then
// registers no handler.
bool InitRPCAuthentication(std::string* error)
{
    const auto fail = [error](std::string cause) {
        if (error) *error = std::move(cause);
        return false;
    };
    std::string login;
    const std::string password{g_args.GetStringArg("-rpcpassword", "")};
    if (!password.empty()) {
        LogInfo("Using rpcuser/rpcpassword authentication.");
        LogWarning("The use of rpcuser/rpcpassword is less secure, because credentials are configured in plain text. It is recommended that locally-run instances switch to cookie-based auth, or otherwise to use hashed rpcauth credentials. See share/rpcauth in the source directory for more information.");
        login = g_args.GetStringArg("-rpcuser", "") + ":" + password;
    } else {
        // Tells apart an absent option (nullopt), an option without a value (empty text) and one
        // with a value. The error branch dereferences perms_arg, so it relies on the parser
        // accepting nullopt.
        const std::optional<std::string> perms_arg{g_args.IsArgSpecified("-rpccookieperms") ? g_args.GetOptionalArg("-rpccookieperms").value_or("")
                                                                                            : std::optional<std::string>{}};
        const std::optional<CookiePermissions> perms{ParseCookiePermissions(perms_arg)};
        if (!perms) {
            LogError("Invalid -rpccookieperms=%s; must be one of 'owner', 'group', or 'all'.", *perms_arg);
            return fail(tinyformat::format("Invalid -rpccookieperms=%s; must be one of 'owner', 'group', or 'all'.", *perms_arg));
        }
        if (!GenerateAuthCookie(&login, *perms)) return fail("Unable to write the RPC authentication cookie file (-rpccookiefile).");
        if (login.empty()) {
            LogInfo("RPC authentication cookie file generation is disabled.");
        } else {
            LogInfo("Using random cookie authentication.");
        }
    }
    if (!login.empty()) {
        // Exactly two fields are wanted; a colon inside the user name or password makes three. The
        // split has copied the secret, so the joined text and the fields are each wiped.
        std::vector<std::string> fields{SplitString(login, ":")};
        SecureWipe(login.data(), login.size());
        if (fields.size() != 2) {
            for (std::string& f : fields) SecureWipe(f.data(), f.size());
            LogError("Unable to parse RPC credentials. The configured rpcuser or rpcpassword cannot contain a \":\".");
            return fail("Unable to parse RPC credentials. The configured rpcuser or rpcpassword cannot contain a \":\".");
        }
        // The plain login is stored in the same salted form as an rpcauth entry, with a new random
        // salt at each start, so RPCAuthorized needs one way of checking for all sources.
        std::array<unsigned char, 16> salt_bytes;
        FillStrongRandomBytes(salt_bytes);
        const std::string salt{HexStr(salt_bytes)};
        g_rpc_credentials.push_back({fields[0], salt, HmacHex(salt, fields[1])});
        SecureWipe(fields[1].data(), fields[1].size());
    }

    // Negating -rpcauth switches off the files of -rpcauthfile as well, since both are read inside
    // this branch.
    if (!g_args.IsNegated("-rpcauth")) {
        const std::vector<std::string> auths{g_args.GetArgValues("-rpcauth")};
        const std::vector<std::string> files{g_args.GetArgValues("-rpcauthfile")};
        if (!auths.empty() || !files.empty()) LogInfo("Using rpcauth authentication.\n");
        for (size_t i{0}; i < auths.size(); ++i) {
            if (auths[i].empty()) continue;
            if (!AddRpcAuthEntry(auths[i])) {
                LogWarning("Invalid -rpcauth argument.");
                // The value is not quoted: its salt and hash let a password be guessed offline.
                return fail(tinyformat::format("Invalid -rpcauth argument: value %u of %u is not of the form "
                                               "<USERNAME>:<SALT>$<HASH> or <USERNAME>:<SALT>$<HASH>:<WALLET>.",
                                               i + 1, auths.size()));
            }
        }
        // Files are treated more leniently than -rpcauth values: a file that does not open or a
        // line that does not parse is logged and skipped, while a malformed -rpcauth value stops
        // the start.
        for (const std::string& path : files) {
            std::ifstream file{path};
            if (!file.is_open()) {
                LogWarning("Unable to open -rpcauthfile=%s; ignoring", path);
                continue;
            }
            std::string line;
            for (int number{1}; std::getline(file, line); ++number) {
                if (!line.empty() && line.back() == '\r') {
                    LogWarning("Line %d in -rpcauthfile=%s ends in a carriage return, which becomes part of its last field", number, path);
                }
                if (!AddRpcAuthEntry(line)) LogInfo("WARNING: Invalid line %s in -rpcauthfile=%s; ignoring\n", number, path);
            }
        }
    }

    const std::vector<std::string> whitelists{g_args.GetArgValues("-rpcwhitelist")};
    g_rpc_deny_unlisted_users = g_args.GetBoolValue("-rpcwhitelistdefault", !whitelists.empty());
    for (const std::string& value : whitelists) {
        const size_t colon{value.find(':')};
        const std::string user{value.substr(0, colon)};
        // Has to be read before the next line, whose operator[] creates the entry.
        const bool existed{g_rpc_user_whitelists.contains(user)};
        std::set<std::string>& current{g_rpc_user_whitelists[user]};
        // A value without a colon names a user and no methods: a new user keeps the empty set just
        // made and may call nothing, a known user keeps the set they had.
        if (colon == std::string::npos) continue;
        std::set<std::string> methods;
        for (const std::string& m : SplitString(std::string_view{value}.substr(colon + 1), ", ")) methods.insert(m);
        // Repeated options for one user narrow the set: "ann:a,b" followed by "ann:b,c" leaves
        // only b.
        if (existed) {
            std::set<std::string> both;
            for (const std::string& m : methods) {
                if (current.contains(m)) both.insert(m);
            }
            methods = std::move(both);
        }
        current = std::move(methods);
    }
    return true;
}

// Follows the same order as the checks in HTTPReq_JSONRPC (own list, then the default, then the
// full command table); the two have to change together.
std::set<std::string> GetAllowedRpcMethods(const std::string& user)
{
    if (auto it{g_rpc_user_whitelists.find(user)}; it != g_rpc_user_whitelists.end()) return it->second;
    if (g_rpc_deny_unlisted_users) return {};
    const std::vector<std::string> all{g_rpc_table.listCommands()};
    return {all.begin(), all.end()};
}

// Needs the event base that InitHTTPServer makes. Authentication comes first because a worker may
// run the handler as soon as it is registered; when it fails, nothing has been registered and
// there is nothing to undo.
bool StartHTTPRPC(const std::any& context, std::string* error)
{
    LogDebug(VLLog::RPC, "Starting HTTP RPC server\n");
    if (!InitRPCAuthentication(error)) return false;
    SetRpcAllowedMethodsSource(&GetAllowedRpcMethods);
    // Captures a copy of the context, so the handler does not depend on the caller's object. The
    // path argument is ignored because the handler reads the full URI from the request.
    auto handler{[context](HTTPRequest* req, const std::string&) { return HTTPReq_JSONRPC(context, req); }};
    RegisterHTTPHandler("/", true, handler);
    RegisterHTTPHandler("/wallet/", false, handler);
    event_base* base{GetHTTPEventBase()};
    Assert(base);
    g_http_rpc_timer_interface = std::make_unique<HTTPRPCTimerInterface>(base);
    SetRpcTimerInterface(g_http_rpc_timer_interface.get());
    // The pointer form of any_cast gives null for another type instead of throwing. Without a node
    // the body limit stays as InitHTTPServer set it.
    if (const auto* node{std::any_cast<node::NodeContext*>(&context)}; node && *node && (*node)->validation_signals) {
        g_body_limit_signals = (*node)->validation_signals.get();
        g_body_limit_updater = std::make_shared<HTTPBodyLimitUpdater>();
        g_body_limit_signals->RegisterSharedInterface(g_body_limit_updater);
    }
    return true;
}

void InterruptHTTPRPC()
{
    LogDebug(VLLog::RPC, "Interrupting HTTP RPC server\n");
}

void StopHTTPRPC()
{
    LogDebug(VLLog::RPC, "Stopping HTTP RPC server\n");
    UnregisterHTTPHandler("/", true);
    UnregisterHTTPHandler("/wallet/", false);
    if (g_body_limit_signals && g_body_limit_updater) {
        g_body_limit_signals->UnregisterSharedInterface(g_body_limit_updater);
        // Waits for callbacks that were queued before the unregistering, so that no tip update is
        // still on its way when the updater is dropped and the server is taken down.
        g_body_limit_signals->SyncWithValidationInterfaceQueue();
    }
    g_body_limit_updater.reset();
    g_body_limit_signals = nullptr;
    if (g_http_rpc_timer_interface) {
        ClearRpcTimerInterfaceIf(g_http_rpc_timer_interface.get());
        g_http_rpc_timer_interface.reset();
    }
}

void SetMaxBatchReplyBytesForTesting(size_t limit) { g_max_batch_reply_bytes = limit; }

void SetSharedBatchReplyBytesForTesting(size_t capacity) { g_batch_reply_budget.SetCapacity(capacity); }

void ResetRPCAuthenticationForTesting()
{
    g_rpc_credentials.clear();
    g_rpc_user_whitelists.clear();
    g_rpc_deny_unlisted_users = false;
}

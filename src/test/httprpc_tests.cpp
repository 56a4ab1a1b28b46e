/*
 * Starts an HTTP server on loopback with the JSON-RPC handler on top and posts requests to it,
 * checking logins, whitelists, status codes, batch limits, timers and what reaches the log. A test
 * builds an RpcNode, whose constructor registers the test commands, clears earlier credentials and
 * starts the server, and whose destructor takes it down again. Requests then go through Post, or
 * through a raw connection where the test must not wait for the reply. The commands report back
 * through process-wide state: g_calls counts executions, and g_gate lets a test hold a worker in
 * the middle of a batch. Credentials and reply limits are process-wide too, so nodes live one
 * after another and changed limits are put back at the end of a test.
 */
#include <http/httprpc.h>

#include <crypto/hmac_sha256.h>
#include <http/httpserver.h>
#include <http/replybudget.h>
#include <json/univalue.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/timer.h>
#include <test/util/child_log.h>
#include <test/util/http_client.h>
#include <test/util/tempdir.h>
#include <util/hex.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <util/tinyformat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

using test::BasicAuthHeader;
using test::BuildRequest;
using test::RoundTrip;

namespace {

// Never reset, so a test takes a reading first and compares the difference. Atomic because the
// commands run on the server's worker threads while the test thread reads it.
std::atomic<int> g_calls{0};

// Plain actors without a description: they decline help and argument-table requests, as an
// entry without a description does.
CRPCCommand TestCommand(const char* name, intptr_t id, std::function<UniValue(const JSONRPCRequest&)> fn)
{
    // fn is captured by value because the command outlives this call. The mode is checked before
    // fn runs, so a help request cannot bump g_calls or wait at the gate.
    return {"test", name, [fn](const JSONRPCRequest& r, UniValue& result, bool) {
                if (r.mode != JSONRPCRequest::EXECUTE) return false;
                result = fn(r);
                return true;
            },
            {}, id};
}

//! Held closed by a test while a batch waits inside httptest_gate.
struct Gate {
    // Guards both flags below; the command and the test run on different threads.
    std::mutex m;
    std::condition_variable cv;
    // Set by the command on entry. A test that waits for it must clear it first, or it sees the
    // flag of an earlier run.
    bool entered{false};
    // Starts open, so httptest_gate returns at once unless a test has closed it.
    bool open{true};
};
Gate g_gate;

// Needs static storage: the RPC table is given pointers to these entries, not to temporaries.
const CRPCCommand g_http_test_commands[]{
    TestCommand("httptest_count", 901, [](const JSONRPCRequest&) { return UniValue{++g_calls}; }),
    TestCommand("httptest_hash", 902, [](const JSONRPCRequest&) { return UniValue{"abc"}; }),
    TestCommand(
        "httptest_whoami", 903,
        [](const JSONRPCRequest& r) { return UniValue{r.auth_user + "/" + r.wallet_restriction + "/" + r.uri}; }),
    TestCommand("httptest_fail", 904, [](const JSONRPCRequest&) -> UniValue { throw MakeRpcErrorObject(-8, "bad"); }),
    TestCommand("httptest_big", 905,
                [](const JSONRPCRequest& r) { return UniValue{std::string(r.params[0].getInt<size_t>(), 'x')}; }),
    TestCommand("httptest_gate", 906,
                [](const JSONRPCRequest&) {
                    // The wait releases the mutex while it sleeps, which is what lets the test
                    // take the same mutex to open the gate.
                    std::unique_lock lock{g_gate.m};
                    g_gate.entered = true;
                    g_gate.cv.notify_all();
                    g_gate.cv.wait(lock, [] { return g_gate.open; });
                    return UniValue{"open"};
                }),
};

// Called for each RpcNode, so both steps must bear repetition: the commands are appended on the
// first call only, and warm-up is ended only while it is still on.
void RegisterHttpTestCommands()
{
    static bool registered{false};
    if (!registered) {
        for (const CRPCCommand& c : g_http_test_commands) g_rpc_table.appendCommand(c.name, &c);
        registered = true;
    }
    if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
}

// Builds a -rpcauth value: the salt is the HMAC-SHA256 key and the password the message.
// AuthEntry("bob", "s1", "one") gives "bob:s1$" followed by 64 hex digits. Callers append ":w1" or
// the like themselves to add a wallet field.
std::string AuthEntry(const std::string& user, const std::string& salt, const std::string& password)
{
    unsigned char out[HMACSHA256::OUTPUT_SIZE];
    HMACSHA256{reinterpret_cast<const unsigned char*>(salt.data()), salt.size()}
        .Write(reinterpret_cast<const unsigned char*>(password.data()), password.size())
        .Finalize(out);
    return user + ":" + salt + "$" + HexStr(out);
}

// The HTTP server with the JSON-RPC handler on top, started with the given options plus a
// cookie file in a private directory.
class RpcNode
{
public:
    // A failed start does not throw: it is kept in m_ok and m_error, so tests can check refusals
    // as well as successes. The options are taken by value because the cookie path is added to
    // them.
    explicit RpcNode(std::map<std::string, std::vector<std::string>> options)
    {
        RegisterHttpTestCommands();
        // Must come before the start, or credentials and whitelists of an earlier node in this
        // process could still count.
        ResetRPCAuthenticationForTesting();
        // emplace leaves an existing entry alone, so a test may pass a cookie path of its own.
        options.emplace("-rpccookiefile", std::vector<std::string>{fs::PathToString(m_dir / "cookie")});
        m_server.emplace(options);
        // The RPC layer is started only if the server came up. If the server itself failed,
        // m_error stays empty.
        m_ok = m_server->ok() && StartHTTPRPC(std::any{}, &m_error);
    }
    // Runs after a failed start too, since the constructor finishes either way. The RPC layer is
    // stopped while the server object still exists, and the credentials are cleared last so that
    // the next node begins without them.
    ~RpcNode()
    {
        InterruptHTTPServer();
        StopHTTPRPC();
        m_server.reset();
        ResetRPCAuthenticationForTesting();
    }
    bool ok() const { return m_ok; }
    //! Why authentication could not be set up.
    const std::string& error() const { return m_error; }
    uint16_t port() const { return m_server->port(); }
    fs::path dir() const { return m_dir.path(); }
    test::HttpReply Post(const std::string& body, const std::vector<std::string>& headers, const std::string& target = "/") const
    {
        return RoundTrip(port(), BuildRequest("POST", target, body, headers));
    }

private:
    // Declared first and so destroyed last: the directory with the cookie file outlives the server
    // that uses it.
    test::TempDir m_dir;
    // Optional because the server can be built only in the constructor body, once the credentials
    // are reset and the options complete.
    std::optional<test::TestHttpServer> m_server;
    bool m_ok{false};
    std::string m_error;
};

// The first colon ends the user name, so this is user alice with password sec:ret, matching
// AuthEntry("alice", ..., "sec:ret") in the tests.
const std::string ALICE{"alice:sec:ret"}; // a password may contain ':'

} // namespace

// Sends one harmless call under different Authorization headers. The body is the same throughout,
// so a change of status comes from the header alone.
TEST(HttpRpcAuth, HeaderTable)
{
    RpcNode node{{{"-rpcauth", {AuthEntry("alice", "salt1", "sec:ret")}}}};
    ASSERT_TRUE(node.ok());
    const std::string body{R"({"method":"httptest_hash","id":1})"};
    const std::string b64{Base64Encode(ALICE)};
    struct Case {
        std::string label;
        std::vector<std::string> headers;
        int status;
    };
    // "alice:sec" must fail although "sec" is the part of the password before its colon: the
    // password runs to the end of the decoded text. The blanks case mixes spaces and tabs on both
    // sides of the base64 text.
    const std::vector<Case> cases{
        {"no header", {}, 401},
        {"lower-case scheme", {"Authorization: basic " + b64}, 401},
        {"blanks around base64", {"Authorization: Basic \t " + b64 + " \t"}, 200},
        {"no colon", {BasicAuthHeader("alicesecret")}, 401},
        {"colon in password", {BasicAuthHeader(ALICE)}, 200},
        {"wrong password", {BasicAuthHeader("alice:sec")}, 401},
        {"unknown user", {BasicAuthHeader("mallory:sec:ret")}, 401},
        {"not base64", {"Authorization: Basic !!!"}, 401},
    };
    for (const Case& c : cases) {
        test::HttpReply reply{node.Post(body, c.headers)};
        EXPECT_EQ(reply.status, c.status) << c.label;
        // Each refusal looks the same: an unknown user and a wrong password both get the challenge
        // and an empty body, so the reply does not tell which user names exist.
        if (c.status == 401) {
            EXPECT_EQ(reply.headers["www-authenticate"], "Basic realm=\"jsonrpc\"") << c.label;
            EXPECT_EQ(reply.body, "") << c.label;
        } else {
            EXPECT_EQ(reply.body, "{\"result\":\"abc\",\"error\":null,\"id\":1}\n") << c.label;
        }
    }
    // Valid credentials are sent along, so the 405 can only be about the method.
    const test::HttpReply get{RoundTrip(node.port(), BuildRequest("GET", "/", "", {BasicAuthHeader(ALICE)}))};
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "JSONRPC server handles only POST requests");
}

TEST(HttpRpcAuth, FailedLoginPauseDoesNotBlockOthers)
{
    RpcNode node{{{"-rpcauth", {AuthEntry("alice", "s", "sec:ret")}}, {"-rpcthreads", {"1"}}}};
    ASSERT_TRUE(node.ok());
    // Opened by hand because RoundTrip would wait for the reply; here the refusal has to stay
    // pending while the good request goes out.
    const int bad{test::ConnectLoopback(node.port())};
    ASSERT_GE(bad, 0);
    ASSERT_TRUE(test::SendAll(bad, BuildRequest("POST", "/", "{}", {BasicAuthHeader("alice:wrong")})));
    // The only worker is not sleeping on the bad login: a good one is answered meanwhile.
    const test::HttpReply good{node.Post(R"({"method":"httptest_hash"})", {BasicAuthHeader(ALICE)})};
    EXPECT_EQ(good.status, 200);
    // The refused client still gets its answer, on the connection it was left waiting on.
    const test::HttpReply refused{test::ReadReply(bad)};
    EXPECT_EQ(refused.status, 401);
    ::close(bad);
}

// Goes through the ways to configure a login. Each block is a scope of its own so that one node is
// gone before the next starts; two live nodes would share the same process-wide credentials.
TEST(HttpRpcAuth, CredentialSources)
{
    {
        // bob is listed twice and both passwords must work: a second entry adds to the first
        // instead of replacing it. carol and dave carry a third field, the wallet restriction.
        RpcNode node{{{"-rpcauth", {AuthEntry("bob", "s1", "one"), AuthEntry("bob", "s2", "two"), AuthEntry("carol", "s3", "pw") + ":w1",
                                    AuthEntry("dave", "s4", "pw") + ":-"}}}};
        ASSERT_TRUE(node.ok());
        const std::string body{R"({"method":"httptest_whoami"})"};
        // httptest_whoami joins user, restriction and URI with slashes. bob has no restriction and
        // posts to "/", so "bob" + "/" + "" + "/" + "/" gives "bob///"; carol at /wallet/w1 gives
        // "carol/w1//wallet/w1".
        EXPECT_EQ(node.Post(body, {BasicAuthHeader("bob:one")}).body, "{\"result\":\"bob///\",\"error\":null,\"id\":null}\n");
        EXPECT_EQ(node.Post(body, {BasicAuthHeader("bob:two")}).status, 200);
        EXPECT_EQ(node.Post(body, {BasicAuthHeader("carol:pw")}, "/wallet/w1").body,
                  "{\"result\":\"carol/w1//wallet/w1\",\"error\":null,\"id\":null}\n");
        // A "-" reaches the command unchanged as the restriction, which sets it apart from bob's
        // empty one.
        EXPECT_EQ(node.Post(body, {BasicAuthHeader("dave:pw")}).body, "{\"result\":\"dave/-//\",\"error\":null,\"id\":null}\n");
    }
    {
        // The cause reaches the start-up error, without the value's salt and hash.
        RpcNode node{{{"-rpcauth", {AuthEntry("bob", "s1", "one"), "eve:s$h:w:extra"}}}};
        // One malformed value stops the start although the value before it is valid.
        // "eve:s$h:w:extra" has four fields where three are the most; the message names its
        // position, 2 of 2.
        EXPECT_FALSE(node.ok());
        EXPECT_EQ(node.error(), "Invalid -rpcauth argument: value 2 of 2 is not of the form <USERNAME>:<SALT>$<HASH> or "
                                "<USERNAME>:<SALT>$<HASH>:<WALLET>.");
    }
    {
        // An empty wallet field would bind the user to no wallet in particular, that is to all of
        // them: the entry is refused.
        RpcNode node{{{"-rpcauth", {AuthEntry("hank", "s5", "pw") + ":"}}}};
        EXPECT_FALSE(node.ok());
        EXPECT_EQ(node.error(), "Invalid -rpcauth argument: value 1 of 1 is not of the form <USERNAME>:<SALT>$<HASH> or "
                                "<USERNAME>:<SALT>$<HASH>:<WALLET>.");
    }
    {
        RpcNode node{{{"-rpcuser", {"u"}}, {"-rpcpassword", {"p"}}}};
        ASSERT_TRUE(node.ok());
        EXPECT_EQ(node.Post(R"({"method":"httptest_hash"})", {BasicAuthHeader("u:p")}).status, 200);
        // With a user and password configured, no cookie file is written, even though the node was
        // given a path for one.
        EXPECT_FALSE(fs::exists(node.dir() / "cookie"));
    }
    {
        RpcNode node{{{"-rpcuser", {"u"}}, {"-rpcpassword", {"p:q"}}}};
        // Unlike in a -rpcauth entry, a colon is refused in -rpcpassword. The message must say why
        // without repeating the password.
        EXPECT_FALSE(node.ok());
        EXPECT_NE(node.error().find("cannot contain a \":\""), std::string::npos) << node.error();
        EXPECT_EQ(node.error().find("p:q"), std::string::npos);
    }
    {
        // With no login option at all, the node falls back to the cookie. The file holds user and
        // password joined by a colon, so its text can go into the Basic header as it is.
        RpcNode node{{}};
        ASSERT_TRUE(node.ok());
        const std::string cookie{test::ReadTextFile(node.dir() / "cookie")};
        EXPECT_EQ(node.Post(R"({"method":"httptest_hash"})", {BasicAuthHeader(cookie)}).status, 200);
    }
    {
        RpcNode node{{{"-rpccookieperms", {"0666"}}}};
        // A permission value that is not accepted stops the start instead of being replaced by a
        // default.
        EXPECT_FALSE(node.ok());
    }
}

// Bad lines in a -rpcauthfile are skipped and the rest stay in force, whereas one bad -rpcauth
// value stops the start.
TEST(HttpRpcAuth, AuthFileLines)
{
    test::TempDir dir;
    // Four lines: a valid one, one that is no entry, one with an empty wallet field, and one
    // ending in CR LF. fred and gina stand first and last, so the two bad lines lie between
    // well-formed entries.
    test::WriteTextFile(dir / "auth", AuthEntry("fred", "s", "pw") + "\n" + "garbage\n" + AuthEntry("ivan", "s", "pw") + ":\n" +
                                          AuthEntry("gina", "s", "pw") + "\r\n");
    // The second path does not exist; the node must start all the same and keep the users of the
    // first file.
    RpcNode node{{{"-rpcauthfile", {fs::PathToString(dir / "auth"), fs::PathToString(dir / "missing")}}}};
    ASSERT_TRUE(node.ok());
    const std::string body{R"({"method":"httptest_hash"})"};
    EXPECT_EQ(node.Post(body, {BasicAuthHeader("fred:pw")}).status, 200);
    // The carriage return stays in the hash, which then never matches.
    EXPECT_EQ(node.Post(body, {BasicAuthHeader("gina:pw")}).status, 401);
    // A line with an empty wallet field is skipped like any invalid line: its user cannot log in.
    EXPECT_EQ(node.Post(body, {BasicAuthHeader("ivan:pw")}).status, 401);
}

// Checks who may call what when users have several lists, an empty list or none, and that a batch
// is judged as a whole.
TEST(HttpRpcWhitelist, IntersectionDefaultsAndBatches)
{
    const std::vector<std::string> auth{AuthEntry("monitor", "s", "m"), AuthEntry("viewer", "s", "v"), AuthEntry("reader", "s", "r")};
    // Two lists for one user are intersected: {count, hash} and {count} leave monitor with count
    // alone. "reader" without a colon is an empty list, which allows nothing. viewer has no list
    // here and depends on -rpcwhitelistdefault.
    const std::vector<std::string> lists{"monitor:httptest_count,httptest_hash", "monitor:httptest_count", "reader"};
    {
        RpcNode node{{{"-rpcauth", auth}, {"-rpcwhitelist", lists}}};
        ASSERT_TRUE(node.ok());
        const std::vector<std::string> monitor{BasicAuthHeader("monitor:m")};
        EXPECT_EQ(node.Post(R"({"method":"httptest_count"})", monitor).status, 200);
        EXPECT_EQ(node.Post(R"({"method":"httptest_hash"})", monitor).status, 403);
        // viewer has no list; since lists are configured and the default is not changed, that
        // means refusal.
        EXPECT_EQ(node.Post(R"({"method":"httptest_hash"})", {BasicAuthHeader("viewer:v")}).status, 403);
        EXPECT_EQ(node.Post(R"({"method":"httptest_count"})", {BasicAuthHeader("reader:r")}).status, 403);
        EXPECT_EQ(GetAllowedRpcMethods("monitor"), (std::set<std::string>{"httptest_count"}));

        // Read after the allowed call above, which has already raised the counter.
        const int before{g_calls.load()};
        // The first entry is allowed and the second is not. Permission is checked for the whole
        // batch before anything runs, otherwise the count would have gone up by one.
        const test::HttpReply batch{node.Post(R"([{"method":"httptest_count"},{"method":"httptest_hash"}])", monitor)};
        EXPECT_EQ(batch.status, 403);
        EXPECT_EQ(g_calls.load(), before); // refused whole, nothing ran
        // Without a method there is no name to look up in the whitelist, so this surfaces as a
        // type error with status 500 and not as a 403.
        const test::HttpReply no_method{node.Post(R"([{"id":1}])", monitor)};
        EXPECT_EQ(no_method.status, 500);
        EXPECT_NE(no_method.body.find("JSON value of type null is not of expected type string"), std::string::npos) << no_method.body;
    }
    {
        RpcNode node{{{"-rpcauth", auth}, {"-rpcwhitelist", lists}, {"-rpcwhitelistdefault", {"0"}}}};
        ASSERT_TRUE(node.ok());
        // With the default set to 0, a user without a list is let through.
        EXPECT_EQ(node.Post(R"({"method":"httptest_hash"})", {BasicAuthHeader("viewer:v")}).status, 200);
    }
}

// Ties request bodies to HTTP status and reply text. Requests without "jsonrpc":"2.0" carry errors
// in the status as well, while version 2.0 requests get 200 with the error in the body.
TEST(HttpRpcProtocol, BodyToStatusAndReply)
{
    RpcNode node{{{"-rpcauth", {AuthEntry("alice", "salt1", "sec:ret")}}}};
    ASSERT_TRUE(node.ok());
    const std::vector<std::string> auth{BasicAuthHeader(ALICE)};
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    // The two "nosuch" cases differ only in the version: 404 for the older form, 200 for 2.0. In
    // the last case the middle entry is a 2.0 call without an id, a notification, so three entries
    // give two answers. An empty expected reply means that the body is not compared.
    const std::vector<Case> cases{
        {"[]", 200, "[]\n"},
        {"not json", 500, R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})" "\n"},
        {"42", 500, R"({"result":null,"error":{"code":-32700,"message":"Top-level object parse error"},"id":null})" "\n"},
        {R"({"method":"nosuch","id":3})", 404, R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":3})" "\n"},
        {R"({"jsonrpc":"2.0","method":"nosuch","id":3})", 200, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":3})" "\n"},
        {R"({"method":"httptest_fail","id":4})", 500, R"({"result":null,"error":{"code":-8,"message":"bad"},"id":4})" "\n"},
        {R"({"id":7,"method":5})", 400, ""},
        {R"([5,{"jsonrpc":"2.0","method":"httptest_hash"},6])", 200,
         R"([{"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null},{"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null}])" "\n"},
    };
    for (const Case& c : cases) {
        test::HttpReply reply{node.Post(c.body, auth)};
        EXPECT_EQ(reply.status, c.status) << c.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply) << c.body;
        }
        // Holds for the error replies as well, including the 400 whose body is not compared.
        EXPECT_EQ(reply.headers["content-type"], "application/json") << c.body;
    }
    // Notifications must run but leave nothing to send: the counter rises by two and the status is
    // 204. That differs from the empty batch in the table, which gets 200 and "[]".
    const int before{g_calls.load()};
    const test::HttpReply notifications{node.Post(R"([{"jsonrpc":"2.0","method":"httptest_count"},{"jsonrpc":"2.0","method":"httptest_count"}])", auth)};
    EXPECT_EQ(notifications.status, 204);
    EXPECT_EQ(notifications.body, "");
    EXPECT_EQ(g_calls.load(), before + 2);
    EXPECT_EQ(node.Post(R"({"jsonrpc":"2.0","method":"httptest_count"})", auth).status, 204);
}

TEST(HttpRpcProtocol, BatchReplyIsBoundedAndStopsAtTheBound)
{
    // Leaves the batch limit at its default; the test then moves it with the setter, which acts on
    // the running server.
    RpcNode node{{{"-rpcauth", {AuthEntry("alice", "salt1", "sec:ret")}}}};
    ASSERT_TRUE(node.ok());
    const std::vector<std::string> auth{BasicAuthHeader(ALICE)};
    // Ten equal calls with id 1. The comma goes before each entry but the first.
    const auto batch_of = [](const char* method) {
        std::string batch{"["};
        for (int i = 0; i < 10; ++i) batch += std::string{i ? "," : ""} + R"({"method":")" + method + R"(","id":1})";
        return batch + "]";
    };
    const std::string hashes{batch_of("httptest_hash")};
    // This entry is 36 bytes long, so the whole reply has 1 + 10 * 36 + 9 commas + 2 = 372 bytes,
    // closing bracket and newline included.
    const std::string entry{R"({"result":"abc","error":null,"id":1})"};
    std::string expected{"["};
    for (int i = 0; i < 10; ++i) expected += (i ? "," : "") + entry;
    expected += "]\n";
    EXPECT_EQ(node.Post(hashes, auth).body, expected);

    // Exactly what fits is answered; one byte less stops the batch with an error of its own.
    SetMaxBatchReplyBytesForTesting(expected.size());
    EXPECT_EQ(node.Post(hashes, auth).body, expected);
    // At 371 bytes the last byte no longer fits. The refusal replaces the whole reply: no partial
    // array is sent, and the message names the limit in force.
    SetMaxBatchReplyBytesForTesting(expected.size() - 1);
    test::HttpReply refused{node.Post(hashes, auth)};
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.headers["content-type"], "application/json");
    EXPECT_EQ(refused.body, tinyformat::format(R"({"result":null,"error":{"code":-32600,"message":"Batch reply exceeds %u bytes; send the calls in smaller batches"},"id":null})" "\n",
                                               expected.size() - 1));

    // Room for one answer only: the second call runs, its answer passes the bound, the rest never run.
    SetMaxBatchReplyBytesForTesting(40);
    // One answer of httptest_count takes 31 bytes plus the digits of the counter. With "[" in
    // front, one fits into 40 bytes and two do not. The second call has already run when its
    // answer turns out too long, hence + 2 and not + 1.
    const int before{g_calls.load()};
    EXPECT_EQ(node.Post(batch_of("httptest_count"), auth).status, 400);
    EXPECT_EQ(g_calls.load(), before + 2);
    // The limit is process-wide, so the default goes back; the last request shows that it is in
    // force again.
    SetMaxBatchReplyBytesForTesting(MAX_BATCH_REPLY_BYTES);
    EXPECT_EQ(node.Post(hashes, auth).body, expected);
}

TEST(HttpRpcProtocol, ConcurrentBatchRepliesShareOneBudget)
{
    // Several workers are needed: the gate blocks one of them while the refused and the small
    // batch must still be served.
    RpcNode node{{{"-rpcauth", {AuthEntry("alice", "salt1", "sec:ret")}}, {"-rpcthreads", {"4"}}}};
    ASSERT_TRUE(node.ok());
    const std::vector<std::string> auth{BasicAuthHeader(ALICE)};
    // Chosen so that 60 kB fits once but not twice, while 60 kB and 1 kB fit together.
    constexpr size_t CAPACITY{100'000};
    SetSharedBatchReplyBytesForTesting(CAPACITY);
    const auto big = [](size_t n) {
        return tinyformat::format(R"({"method":"httptest_big","params":[%u],"id":1})", n);
    };
    // The answer expected for big(n): n times the letter x inside the usual reply object.
    const auto answer = [](size_t n) { return R"({"result":")" + std::string(n, 'x') + R"(","error":null,"id":1})"; };

    // A batch holding 60 kB of reply waits inside its second call.
    {
        // The gate is closed and the flag cleared before the request goes out; otherwise the batch
        // could run straight through, or the wait below could see an old flag.
        std::lock_guard lock{g_gate.m};
        g_gate.open = false;
        g_gate.entered = false;
    }
    // Post blocks until the reply is there, so the held batch needs a thread of its own.
    std::future<test::HttpReply> holding{std::async(std::launch::async, [&] {
        return node.Post("[" + big(60'000) + R"(,{"method":"httptest_gate","id":2}])", auth);
    })};
    {
        // Entry into the second call shows that the first has been answered, so from here on the
        // batch holds its 60 kB.
        std::unique_lock lock{g_gate.m};
        ASSERT_TRUE(g_gate.cv.wait_for(lock, std::chrono::seconds{30}, [] { return g_gate.entered; }));
    }

    // Another 60 kB would pass the budget while the first holds its share: refused with an error of
    // its own. A small batch still fits.
    const test::HttpReply refused{node.Post("[" + big(60'000) + "]", auth)};
    // Status and code differ from a batch that is too long by itself (400 and -32600): this one
    // may succeed unchanged once the others are done, the other has to be split.
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(
        refused.body,
        R"({"result":null,"error":{"code":-1,"message":"Other large batch replies are being built; retry later"},"id":null})"
        "\n");
    EXPECT_EQ(node.Post("[" + big(1'000) + "]", auth).body, "[" + answer(1'000) + "]\n");

    {
        // The flag changes under the mutex, so the waiting command cannot miss it between testing
        // the flag and going to sleep.
        std::lock_guard lock{g_gate.m};
        g_gate.open = true;
    }
    g_gate.cv.notify_all();
    // The held batch completes in full; the requests refused and served meanwhile cost it nothing.
    EXPECT_EQ(holding.get().body, "[" + answer(60'000) +
                                      R"(,{"result":"open","error":null,"id":2}])"
                                      "\n");

    // Alone, a batch is bounded by its own limit only, even beyond the shared budget.
    EXPECT_EQ(node.Post("[" + big(150'000) + "," + big(2'000'000) + "]", auth).body,
              "[" + answer(150'000) + "," + answer(2'000'000) + "]\n");
    // Restores the process-wide budget for later tests.
    SetSharedBatchReplyBytesForTesting(SHARED_BATCH_REPLY_BYTES);
}

// Replies grow as they are built, so shares that fitted together can pass the budget later: the
// batch that began last is refused then, never the oldest one still being built, which always
// completes; each refused client that retries is next in turn once the batches ahead are done.
TEST(HttpRpcProtocol, TheBatchBegunLastIsRefusedNeverTheOldest)
{
    // Works on the class directly, with small numbers. Age is the order in which shares are
    // constructed, not the order in which they grow.
    ReplyBudget budget{100};
    // Held by pointer so that the test can end shares in an order of its choosing.
    auto oldest = std::make_unique<ReplyBudget::Share>(budget);
    auto middle = std::make_unique<ReplyBudget::Share>(budget);
    ASSERT_TRUE(oldest->Resize(40));
    ASSERT_TRUE(middle->Resize(40));
    // 70 + 40 = 110 is over the capacity of 100, but the oldest share may grow regardless.
    EXPECT_TRUE(oldest->Resize(70));
    // 70 + 50 = 120 is over as well, and this share is not the oldest.
    EXPECT_FALSE(middle->Resize(50));
    {
        ReplyBudget::Share newest{budget};
        EXPECT_FALSE(newest.Resize(10));
    }
    // 70 + 40: a refused Resize leaves a share at its old size, and the newest one held nothing
    // when it ended.
    EXPECT_EQ(budget.InUse(), 110u);
    oldest.reset();
    // Now the oldest still being built, the middle one grows past the budget as a lone batch would.
    EXPECT_TRUE(middle->Resize(500));
    ReplyBudget::Share later{budget};
    // Even one byte is refused while the middle share holds 500. Once that is gone, the later
    // share is the oldest and may pass the capacity itself.
    EXPECT_FALSE(later.Resize(1));
    middle.reset();
    EXPECT_TRUE(later.Resize(500));
}

TEST(HttpRpcTimer, FiresOnEventThreadUnlessCancelled)
{
    RpcNode node{{{"-rpcauth", {AuthEntry("alice", "s", "x")}}}};
    ASSERT_TRUE(node.ok());
    // The callbacks run on another thread and refer to these locals: the promise hands over the
    // thread name, the atomic flag shows whether the replaced timer ran.
    std::promise<std::string> fired;
    std::atomic<bool> cancelled_ran{false};
    RPCRunLater("cancelled", [&] { cancelled_ran = true; }, 1);
    // The same name as the timer before it, so this one takes its place.
    RPCRunLater("cancelled", [&] { fired.set_value(std::string{util::ThreadGetInternalName()}); }, 0);
    EXPECT_EQ(fired.get_future().get(), "http");
    // Drops remaining timers before the locals they refer to go out of scope.
    ClearRpcTimers();
    EXPECT_FALSE(cancelled_ran.load());
}

// Runs logins in a child process and searches its log for the passwords used. The child reports
// through its return value and a file, because variables it changes are not seen by the parent.
TEST(HttpRpcLogs, NoSecretsLogged)
{
    test::TempDir dir;
    const test::ChildOutcome outcome{test::RunInChild(dir.path(), [&] {
        bool ok{true};
        {
            RpcNode node{{{"-rpcuser", {"u"}}, {"-rpcpassword", {"hunter2-password"}}}};
            ok &= node.ok();
            // The wrong guess must stay out of the log as well: a mistyped password is often close
            // to the real one.
            ok &= node.Post("{}", {BasicAuthHeader("u:wrong-guess-xyz")}).status == 401;
            ok &= node.Post(R"({"method":"httptest_hash"})", {BasicAuthHeader("u:hunter2-password")}).status == 200;
        }
        {
            RpcNode node{{}};
            ok &= node.ok();
            const std::string cookie{test::ReadTextFile(node.dir() / "cookie")};
            ok &= node.Post(R"({"method":"httptest_hash"})", {BasicAuthHeader(cookie)}).status == 200;
            // Leaves out the first 11 characters, so that just the secret part is searched for. It
            // travels by file because the parent cannot see the child's variables.
            test::WriteTextFile(dir / "cookie-secret", cookie.substr(11));
        }
        return ok;
    })};
    EXPECT_TRUE(outcome.success) << outcome.log;
    // Also shows that the server's log lines were captured; without that, the searches for absent
    // text below would prove nothing.
    EXPECT_NE(outcome.log.find("ThreadRPCServer incorrect password attempt from 127.0.0.1:"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find("hunter2-password"), std::string::npos);
    EXPECT_EQ(outcome.log.find("wrong-guess-xyz"), std::string::npos);
    const std::string secret{test::ReadTextFile(dir / "cookie-secret")};
    // Checked before the search, since an empty string is found at position 0 of any log.
    ASSERT_EQ(secret.size(), 64U);
    EXPECT_EQ(outcome.log.find(secret), std::string::npos);
}

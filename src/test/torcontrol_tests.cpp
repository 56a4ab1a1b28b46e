// The Tor control connection against a scripted control port on loopback: the authentication
// methods, refusals, lost connections, the service key, and the absence of any Tor.

#include <test/util/wait.h>
#include <torcontrol.h>
#include <util/sync.h>

#include <crypto/hmac_sha256.h>
#include <net.h>
#include <netbase.h>
#include <test/util/child_log.h>
#include <test/util/line_server.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawn below so that the
// spawned Tor inherits this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

/** test::WaitFor with the longer default limit of these tests. */
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) { return test::WaitFor(pred, limit); }

// Searches a copy of the local addresses, so no lock is held by the caller, and returns the first
// onion entry or nothing. The tests use it as the sign that the service is published or withdrawn.
std::optional<CNetAddr> LocalOnionAddress()
{
    for (const auto& [addr, info] : CopyLocalAddresses()) {
        if (addr.IsOnion()) return addr;
    }
    return std::nullopt;
}

// Finalize writes OUTPUT_SIZE bytes, so the buffer has that size beforehand. The key is one of the
// protocol's fixed texts; the secret cookie is part of the message.
std::vector<uint8_t> Hmac(std::string_view key, const std::vector<uint8_t>& msg)
{
    std::vector<uint8_t> out(HMACSHA256::OUTPUT_SIZE);
    HMACSHA256{reinterpret_cast<const unsigned char*>(key.data()), key.size()}.Write(msg.data(), msg.size()).Finalize(out.data());
    return out;
}

/** Collects failed checks of a test body that runs in a child process. */
using Checker = test::ChildChecks;

// The search goes on one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Has the form of a Tor service key, an 11-character type prefix and 64 bytes in Base64, but the
// bytes are random. That is enough here, since FakeTor only hands the text out and never computes
// with it.
std::string RandomOnionKey()
{
    std::vector<uint8_t> key(64);
    FillRandomBytes(key);
    return "ED25519-V3:" + Base64Encode(Span<const unsigned char>{key.data(), key.size()});
}

/** A control port that speaks the protocol as Tor does, with faults to order. */
class FakeTor
{
public:
    // The tests fill this struct by position, so a new field belongs at the end; one put in
    // between would shift the values of the existing initialisers.
    struct Config {
        std::string methods{"NULL"};
        std::string cookie_file;
        /** The AUTHENTICATE line accepted (besides a right SAFECOOKIE hash). */
        std::string accepted_auth{"AUTHENTICATE"};
        // Flips one bit of the SERVERHASH, as a port that does not know the cookie would fail to
        // prove it.
        bool wrong_server_hash{false};
        // Answers PROTOCOLINFO with a long run of bytes that has no line end.
        bool endless_line{false};
        /** The key ADD_ONION NEW answers with; a random one when empty. */
        std::string private_key{};
        /** A whole line over the line limit, with its CRLF, ahead of a good PROTOCOLINFO reply. */
        bool long_line{false};
    };

    // The service ID and key are filled in after m_server has been constructed. Clients learn the
    // port through Target(), which is available only once the constructor is done, so Serve finds
    // both set.
    explicit FakeTor(Config config) : m_config{std::move(config)}, m_server{[this](test::LineConnection& c) { Serve(c); }}
    {
        std::vector<uint8_t> pubkey(32);
        FillRandomBytes(pubkey);
        const std::string name = OnionKeyToString(pubkey);
        // Cuts the six characters of ".onion", because ADD_ONION replies carry the bare service
        // ID.
        m_service_id = name.substr(0, name.size() - 6);
        m_private_key = m_config.private_key.empty() ? RandomOnionKey() : m_config.private_key;
    }
    ~FakeTor()
    {
        // Set before Stop(), so that a running Serve leaves its loop after the current 50 ms read
        // instead of waiting for more commands.
        m_stopping = true;
        m_server.Stop();
    }

    std::string Target() const { return m_server.Address().ToStringAddrPort(); }
    int Accepted() const { return m_server.Accepted(); }
    const std::string& ServiceId() const { return m_service_id; }
    const std::string& PrivateKey() const { return m_private_key; }
    std::vector<std::string> Lines()
    {
        // Serve appends from the server's side while a test reads, so the list is copied under the
        // lock and the caller works on its copy.
        LOCK(m_mutex);
        return m_lines;
    }
    std::vector<std::string> Matching(const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& l : Lines()) {
            if (l.rfind(prefix, 0) == 0) found.push_back(l);
        }
        return found;
    }
    /** Ends the current connection, as a Tor restart would. */
    void Drop() { ++m_drops; }

private:
    // Handles one connection until the client closes it, authentication fails, Drop() is called or
    // the server stops. The order of the branches is the protocol's state machine: commands
    // allowed before authentication come first, then the check that refuses everything else, then
    // the commands that need it.
    void Serve(test::LineConnection& conn)
    {
        // Compared with the counter instead of using a flag, so a Drop() ends the connections open
        // at that moment and not the ones made afterwards.
        const int drops_at_start = m_drops;
        bool authenticated{false};
        std::vector<uint8_t> cookie_msg; // cookie | client nonce | server nonce
        while (!m_stopping && m_drops == drops_at_start) {
            const auto line = conn.ReadLine(50ms);
            // No line means either that the wait ran out or that the peer has gone; only the
            // second ends the handler. The short wait is what lets the loop notice m_stopping and
            // m_drops.
            if (!line) {
                if (conn.Closed()) return;
                continue;
            }
            {
                LOCK(m_mutex);
                m_lines.push_back(*line);
            }
            if (*line == "PROTOCOLINFO 1") {
                if (m_config.endless_line) {
                    conn.Send("250-" + std::string(200000, 'x'));
                    continue;
                }
                if (m_config.long_line) conn.Send("250-" + std::string(MAX_TOR_LINE_LENGTH + 1, 'x') + "\r\n");
                conn.Send("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=" + m_config.methods + " COOKIEFILE=\"" + m_config.cookie_file +
                          "\"\r\n250-VERSION Tor=\"0.4.8.10\"\r\n250 OK\r\n");
            } else if (line->rfind("AUTHCHALLENGE SAFECOOKIE ", 0) == 0) {
                const std::string cookie_text = test::ReadTextFile(m_config.cookie_file);
                // Starts the message afresh with the cookie; the two nonces are appended below.
                // Both sides compute their hashes over cookie, client nonce and server nonce in
                // this order, so the order must not change.
                cookie_msg.assign(cookie_text.begin(), cookie_text.end());
                // The prefix "AUTHCHALLENGE SAFECOOKIE " has 25 characters and the rest is the
                // nonce in hex. Text that is not hex becomes an empty nonce, and the hashes then
                // fail to match.
                const auto client_nonce = TryParseHex<uint8_t>(line->substr(25)).value_or(std::vector<uint8_t>{});
                std::vector<uint8_t> server_nonce(32);
                FillRandomBytes(server_nonce);
                cookie_msg.insert(cookie_msg.end(), client_nonce.begin(), client_nonce.end());
                cookie_msg.insert(cookie_msg.end(), server_nonce.begin(), server_nonce.end());
                auto server_hash = Hmac("Tor safe cookie authentication server-to-controller hash", cookie_msg);
                if (m_config.wrong_server_hash) server_hash[0] ^= 1;
                conn.Send("250 AUTHCHALLENGE SERVERHASH=" + HexStr(server_hash) + " SERVERNONCE=" + HexStr(server_nonce) + "\r\n");
            } else if (line->rfind("AUTHENTICATE", 0) == 0) {
                // Counts only after an AUTHCHALLENGE on this same connection, since cookie_msg is
                // local to Serve and empty before it. The hash uses another key text than the
                // server's, so echoing SERVERHASH back does not authenticate.
                const bool safe_ok = !cookie_msg.empty() &&
                                     *line == "AUTHENTICATE " + HexStr(Hmac("Tor safe cookie authentication controller-to-server hash", cookie_msg));
                if (*line == m_config.accepted_auth || safe_ok) {
                    authenticated = true;
                    conn.Send("250 OK\r\n");
                } else {
                    conn.Send("515 Authentication failed: Password did not match HashedControlPassword value from configuration\r\n");
                    return;
                }
            } else if (!authenticated) {
                conn.Send("514 Authentication required.\r\n");
                return;
            } else if (*line == "GETINFO net/listeners/socks") {
                conn.Send("250-net/listeners/socks=\"127.0.0.1:9050\" \"unix:/run/tor/socks\"\r\n250 OK\r\n");
            } else if (line->rfind("ADD_ONION ", 0) == 0) {
                std::string reply = "250-ServiceID=" + m_service_id + "\r\n";
                // The key is returned only when a new one was asked for; a client that sends its
                // own key gets just the service ID.
                if (line->rfind("ADD_ONION NEW:ED25519-V3 ", 0) == 0) reply += "250-PrivateKey=" + m_private_key + "\r\n";
                // An asynchronous event in between must not be taken for a reply.
                conn.Send("650 STATUS_GENERAL NOTICE CLOCK_JUMPED TIME=1\r\n" + reply + "250 OK\r\n");
            } else {
                conn.Send("510 Unrecognized command\r\n");
            }
        }
    }

    const Config m_config;
    std::string m_service_id;
    std::string m_private_key;
    // Both counters are written by the test's thread and read by Serve, hence atomic.
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_drops{0};
    Mutex m_mutex;
    std::vector<std::string> m_lines GUARDED_BY(m_mutex);
    // Declared last, so it is constructed after the members Serve uses and destroyed before them.
    test::LineServer m_server;
};

class TorControlTest : public ::testing::Test
{
protected:
    // The controller is interrupted and stopped before the globals are reset, as a thread still
    // running could publish an address or set a proxy again. Proxies, reachable networks and local
    // addresses are shared by the whole process and would leak into the next test.
    void TearDown() override
    {
        InterruptTorControl();
        StopTorControl();
        ResetProxies();
        g_reachable_networks.Reset();
        LOCK(g_local_addresses_mutex);
        g_local_addresses.clear();
    }

    TorControlOptions Options(const std::string& target) const
    {
        TorControlOptions options;
        options.control_target = target;
        options.private_key_file = m_key_file;
        options.service_target = DefaultOnionServiceTarget(18445);
        options.virtual_port = 18444;
        // Short, so that tests which wait for several reconnects finish quickly.
        options.reconnect_delay = 20ms;
        return options;
    }

    // Ends the running controller before starting the next, so that a loop over cases has one
    // controller at a time. It may also be called when none has been started yet.
    void Restart(TorControlOptions options)
    {
        InterruptTorControl();
        StopTorControl();
        StartTorControl(std::move(options));
    }

    // Must stay ahead of m_key_file, whose initialiser uses it.
    test::TempDir m_dir;
    const fs::path m_key_file{m_dir / "onion_v3_private_key"};
};

TEST_F(TorControlTest, PublishesTheServiceAndKeepsItsKeyAcrossReconnects)
{
    FakeTor tor{{}};
    // Taken out beforehand so that finding the network reachable further down proves that the
    // controller added it.
    g_reachable_networks.Remove(NET_ONION);
    StartTorControl(Options(tor.Target()));

    ASSERT_TRUE(WaitFor([] { return LocalOnionAddress().has_value(); }));
    EXPECT_EQ(LocalOnionAddress()->ToStringAddr(), tor.ServiceId() + ".onion");
    {
        LOCK(g_local_addresses_mutex);
        // The advertised port is the virtual one that peers connect to, not the local target
        // 18445.
        EXPECT_EQ(g_local_addresses.begin()->second.m_port, 18444);
        EXPECT_EQ(g_local_addresses.begin()->second.m_score, LOCAL_ADDR_MANUAL);
    }
    EXPECT_EQ(tor.Matching("ADD_ONION"), std::vector<std::string>{"ADD_ONION NEW:ED25519-V3 Port=18444,127.0.0.1:18445"});

    // Tor's SOCKS listener (the first usable one) becomes the onion proxy.
    Proxy onion;
    // The proxy may be set later than the address is published, so it needs a wait of its own.
    ASSERT_TRUE(WaitFor([&] { return GetProxy(NET_ONION, onion); }));
    EXPECT_EQ(onion.m_endpoint.ToStringAddrPort(), "127.0.0.1:9050");
    EXPECT_TRUE(onion.m_random_credentials);
    EXPECT_TRUE(g_reachable_networks.Contains(NET_ONION));

    // The key is kept for the owner alone.
    ASSERT_TRUE(WaitFor([&] { return test::ReadTextFile(m_key_file) == tor.PrivateKey(); }));
    struct stat st{};
    ASSERT_EQ(::stat(m_key_file.c_str(), &st), 0);
    // The mask leaves only the permission bits; st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Tor goes away: the service is withdrawn; when Tor is back, the same key makes it again.
    tor.Drop();
    ASSERT_TRUE(WaitFor([] { return !LocalOnionAddress(); }));
    ASSERT_TRUE(WaitFor([&] { return tor.Matching("ADD_ONION").size() == 2; }));
    // The first command asked for NEW; this one carries the saved key, which is what keeps the
    // onion address the same.
    EXPECT_EQ(tor.Matching("ADD_ONION")[1], "ADD_ONION " + tor.PrivateKey() + " Port=18444,127.0.0.1:18445");
    ASSERT_TRUE(WaitFor([] { return LocalOnionAddress().has_value(); }));

    // Stopping withdraws it too.
    InterruptTorControl();
    StopTorControl();
    EXPECT_FALSE(LocalOnionAddress());
}

TEST_F(TorControlTest, AuthenticatesWithEachMethodWithoutLoggingSecrets)
{
    std::vector<uint8_t> cookie(32);
    FillRandomBytes(cookie);
    const fs::path cookie_file = m_dir / "control_auth_cookie";
    // Written as raw bytes, not hex; the COOKIE method sends them in hex, as the case below
    // expects.
    test::WriteTextFile(cookie_file, std::string{cookie.begin(), cookie.end()});

    struct Case {
        const char* name;
        std::string methods;
        std::string password;
        std::string accepted_auth; // empty: only the SAFECOOKIE hash
        std::string sent_first;    // the first authentication command
    };
    const Case cases[]{
        {"null", "NULL", "", "AUTHENTICATE", "AUTHENTICATE"},
        {"password with quote and backslash", "HASHEDPASSWORD", "se\"cr\\et", "AUTHENTICATE \"se\\\"cr\\\\et\"",
         "AUTHENTICATE \"se\\\"cr\\\\et\""},
        {"password chosen over null", "NULL,HASHEDPASSWORD", "hunter2", "AUTHENTICATE \"hunter2\"", "AUTHENTICATE \"hunter2\""},
        {"cookie", "COOKIE", "", "AUTHENTICATE " + HexStr(cookie), "AUTHENTICATE " + HexStr(cookie)},
        {"safe cookie chosen over cookie", "COOKIE,SAFECOOKIE", "", "", "AUTHCHALLENGE SAFECOOKIE "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the child starts, so the child can compare it with the key file and the
        // parent can search the log for it.
        const std::string private_key = RandomOnionKey();
        // A child process per case gives each its own log to search. Failed EXPECTs in the child
        // would not reach this process's results, so the body collects them in a Checker and
        // returns one verdict.
        const auto outcome = test::RunInChild(m_dir.path(), [&] {
            Checker check;
            LoggerInstance().EnableCategory(VLLog::TOR);
            FakeTor tor{{c.methods, fs::PathToString(cookie_file), c.accepted_auth, false, false, private_key}};
            TorControlOptions options = Options(tor.Target());
            options.password = SecureString{c.password};
            StartTorControl(std::move(options));

            check(WaitFor([] { return LocalOnionAddress().has_value(); }), "service published");
            const std::vector<std::string> lines = tor.Lines();
            check(lines.size() >= 2 && lines[0] == "PROTOCOLINFO 1", "PROTOCOLINFO first");
            check(lines.size() >= 2 && lines[1].rfind(c.sent_first, 0) == 0, "authentication command");
            // A single connection shows that the first method chosen was accepted, without a
            // failed attempt before it.
            check(tor.Accepted() == 1, "one connection");
            InterruptTorControl();
            StopTorControl();
            check(test::ReadTextFile(m_key_file) == private_key, "key saved");
            return check.ok;
        });
        EXPECT_TRUE(outcome.success) << outcome.log;
        const std::string& text = outcome.log;
        EXPECT_NE(text.find("tor: Got service ID"), std::string::npos) << text;
        EXPECT_NE(text.find("[tor] tor: Authentication successful"), std::string::npos) << text;
        // An empty string is found at position 0 of every text, so the check makes sense only with
        // a password.
        if (!c.password.empty()) {
            EXPECT_EQ(text.find(c.password), std::string::npos) << text;
        }
        EXPECT_EQ(text.find(HexStr(cookie)), std::string::npos) << text;
        // Skips the 11 characters of "ED25519-V3:", which are no secret, and looks for the next
        // 40, so a key logged only in part is noticed too.
        EXPECT_EQ(text.find(private_key.substr(11, 40)), std::string::npos) << text;
        // With the file left in place the next case would load this key instead of asking for a
        // new one, and its own key would never be saved.
        fs::remove(m_key_file);
    }
}

TEST_F(TorControlTest, RefusedOrUnprovenControlPortsGetNoServiceAndAreRetried)
{
    const fs::path cookie_file = m_dir / "control_auth_cookie";
    const fs::path long_cookie_file = m_dir / "long_cookie";
    test::WriteTextFile(cookie_file, std::string(32, 'c'));
    // One byte more than the 32-byte cookie the other cases use.
    test::WriteTextFile(long_cookie_file, std::string(33, 'c'));

    struct Case {
        const char* name;
        FakeTor::Config config;
        std::string password;
        // Whether an AUTHENTICATE line is sent at all. It is false where the controller must give
        // up earlier, on what PROTOCOLINFO or the server hash told it.
        bool sends_authenticate;
    };
    // In the password case the port offers NULL and would accept a bare AUTHENTICATE, yet none may
    // be sent: a configured password is not silently dropped for a weaker method. In the server
    // hash case the exchange ends after AUTHCHALLENGE, before the controller's own hash is given
    // out.
    const Case cases[]{
        // config: methods, cookie file, accepted AUTHENTICATE line, wrong server hash, endless line,
        // service key, long complete line
        {"authentication refused", {"NULL", "", "none", false, false}, "", true},
        {"server hash that does not prove the cookie",
         {"SAFECOOKIE", fs::PathToString(cookie_file), "", true, false},
         "",
         false},
        {"password but no password method", {"NULL,SAFECOOKIE", "", "AUTHENTICATE", false, false}, "pw", false},
        {"cookie file of the wrong size", {"COOKIE", fs::PathToString(long_cookie_file), "", false, false}, "", false},
        {"no method we know", {"FOO", "", "", false, false}, "", false},
        {"endless line", {"NULL", "", "AUTHENTICATE", false, true}, "", false},
        {"complete line over the limit", {"NULL", "", "AUTHENTICATE", false, false, "", true}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTor tor{c.config};
        TorControlOptions options = Options(tor.Target());
        options.password = SecureString{c.password};
        Restart(std::move(options));

        // A third connection means that at least two attempts were given up and retried, so the
        // checks below cover whole attempts and not one still under way.
        ASSERT_TRUE(WaitFor([&] { return tor.Accepted() >= 3; }));
        // AUTHCHALLENGE does not begin with this prefix, so a SAFECOOKIE exchange that stops
        // halfway counts as not having authenticated.
        EXPECT_EQ(!tor.Matching("AUTHENTICATE").empty(), c.sends_authenticate);
        EXPECT_TRUE(tor.Matching("ADD_ONION").empty());
        EXPECT_TRUE(tor.Matching("GETINFO").empty());
        EXPECT_FALSE(LocalOnionAddress());
    }
}

TEST_F(TorControlTest, NoTorCostsOneLogLineAndStopsPromptly)
{
    struct Case {
        const char* name;
        std::string tor_command;
        size_t warnings; // lines about the command
    };
    for (const Case& c : {Case{"no Tor command", "", 0}, Case{"a Tor command that does not exist", "/nonexistent/tor --quiet", 1}}) {
        SCOPED_TRACE(c.name);
        const auto outcome = test::RunInChild(m_dir.path(), [&] {
            Checker check;
            LoggerInstance().EnableCategory(VLLog::TOR);
            // A port on which nothing listens, so that each connection attempt is refused at once.
            TorControlOptions options = Options("127.0.0.1:" + std::to_string(test::FreeLoopbackPort()));
            options.tor_command = c.tor_command;
            options.data_dir = m_dir.path();
            StartTorControl(std::move(options));
            // Until the retries the checks below count have happened: a loaded machine may take
            // longer than the first retry interval to schedule the thread at all.
            const fs::path log_path = m_dir.path() / "child.log";
            // Reads the whole log again on each call, as the child keeps writing to it while the
            // predicate polls.
            const auto logged = [&](const std::string& what) {
                std::ifstream file{log_path};
                return Occurrences(std::string{std::istreambuf_iterator<char>{file}, {}}, what);
            };
            check(test::WaitFor([&] {
                return logged("[tor] tor: Not connected to Tor control port") >= 2 &&
                       logged("tor: Cannot start \"/nonexistent/tor --quiet\"") >= c.warnings;
            }, 20s), "the retries logged");
            const auto start = std::chrono::steady_clock::now();
            InterruptTorControl();
            StopTorControl();
            // Stopping has to wake the thread out of its wait between retries instead of sitting
            // it out.
            check(std::chrono::steady_clock::now() - start < 1s, "stop within a second");
            check(!LocalOnionAddress(), "no service");
            return check.ok;
        });
        EXPECT_TRUE(outcome.success) << outcome.log;
        const std::string& text = outcome.log;
        // Retried several times, yet only the first failure leaves the "tor" debug category (the
        // child's log may hold a line twice).
        const size_t in_category = Occurrences(text, "[tor] tor: Not connected to Tor control port");
        // The shorter text is also found inside the "[tor]" lines, so those are subtracted: with
        // five hits in all and four in the category, one line is outside.
        const size_t outside = Occurrences(text, "tor: Not connected to Tor control port") - in_category;
        EXPECT_GE(in_category, 2u) << text;
        EXPECT_GE(outside, 1u) << text;
        EXPECT_LE(outside, 2u) << text;
        EXPECT_NE(text.find("tor: Thread interrupt"), std::string::npos) << text;
        const size_t start_failures = Occurrences(text, "tor: Cannot start \"/nonexistent/tor --quiet\"");
        EXPECT_GE(start_failures, c.warnings) << text;
        // The factor of two allows for a line held twice in the log. With no command configured
        // both bounds are 0, so no such line may appear.
        EXPECT_LE(start_failures, 2 * c.warnings) << text; // tried once
    }
}

/** The path of an executable `name` in PATH or the system directories, or nothing. */
std::optional<std::string> FindProgram(const std::string& name)
{
    // PATH may be unset, and building a string from a null pointer is not allowed, hence the empty
    // text in its place.
    const char* path = std::getenv("PATH");
    std::vector<std::string> dirs = SplitString(path ? path : "", ":");
    // Daemons are often installed in /usr/sbin, which an ordinary user's PATH may leave out.
    dirs.insert(dirs.end(), {"/usr/sbin", "/usr/bin"});
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        // An empty PATH entry would turn the candidate into "/tor" in the root directory, so it is
        // skipped.
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

/** "127.0.0.1:<port>" from a file Tor wrote with ControlPortWriteToFile, once it is complete. */
std::optional<std::string> ReadControlPortFile(const fs::path& path)
{
    const std::string text = test::ReadTextFile(path);
    if (text.rfind("PORT=", 0) != 0 || text.find('\n') == std::string::npos) return std::nullopt;
    return text.substr(5, text.find('\n') - 5);
}

TEST_F(TorControlTest, RealTorWithoutNetworkStartedByUsOrApart)
{
    const auto tor_program = FindProgram("tor");
    if (!tor_program) GTEST_SKIP() << "tor is not installed (Debian package \"tor\"); the real-Tor test is skipped";

    // A Tor the controller starts because nothing answers on the control port. The command
    // line keeps it off the network; control and SOCKS ports are on loopback.
    TorControlOptions options = Options("127.0.0.1:" + std::to_string(test::FreeLoopbackPort()));
    options.tor_command = *tor_program + " --DisableNetwork 1 --quiet";
    options.data_dir = m_dir.path();
    StartTorControl(options);
    // Generous, as a real Tor has to start first. On failure the generated torrc is printed to
    // help find the cause.
    ASSERT_TRUE(WaitFor([] { return LocalOnionAddress().has_value(); }, 60s)) << test::ReadTextFile(m_dir / "torrc");
    // Tor watches the process named by this option and exits when it is gone, so a node that
    // crashes does not leave its Tor behind.
    EXPECT_NE(test::ReadTextFile(m_dir / "torrc").find("__OwningControllerProcess " + std::to_string(::getpid()) + "\n"),
              std::string::npos);
    // Read while Tor is running: the address is needed after the stop to show that nothing answers
    // there any more.
    const auto control = ReadControlPortFile(m_dir / "controlport.env");
    ASSERT_TRUE(control);
    ASSERT_EQ(control->rfind("127.0.0.1:", 0), 0u) << *control;
    const std::string key = test::ReadTextFile(m_key_file);
    EXPECT_EQ(key.rfind("ED25519-V3:", 0), 0u);
    // Without network Tor opens no SOCKS listener, so there may be no onion proxy to take.
    Proxy onion;
    if (GetProxy(NET_ONION, onion)) {
        EXPECT_TRUE(onion.m_endpoint.IsLocal());
    }
    // Kept to compare with the address that the second Tor publishes from the same key.
    const CNetAddr first = *LocalOnionAddress();

    // Stopping withdraws the service and ends the Tor we started.
    InterruptTorControl();
    StopTorControl();
    EXPECT_FALSE(LocalOnionAddress());
    EXPECT_FALSE(test::ConnectFrom("127.0.0.1", LookupNumericService(*control, 0)));

    // A Tor started apart from the node, with cookie authentication (SAFECOOKIE is chosen):
    // the saved key gives the same onion address again.
    const fs::path tor_dir = m_dir / "own_tor";
    fs::create_directories(tor_dir);
    // Tor's data directory holds the authentication cookie, so only the owner gets access.
    fs::permissions(tor_dir, fs::perms::owner_all);
    const fs::path port_file = m_dir / "own_controlport";
    const fs::path torrc = m_dir / "own_torrc";
    // With "auto" Tor picks a free port itself, and ControlPortWriteToFile is how the test learns
    // which one.
    test::WriteTextFile(torrc, "DataDirectory " + fs::PathToString(tor_dir) + "\nDisableNetwork 1\nControlPort auto\n"
                               "ControlPortWriteToFile " + fs::PathToString(port_file) + "\nCookieAuthentication 1\n");
    // posix_spawn takes an array of non-const char pointers ended by a null pointer. The arguments
    // are therefore named strings, which stay alive while argv points into them.
    std::string program = *tor_program;
    std::string f = "-f";
    std::string torrc_text = fs::PathToString(torrc);
    std::string quiet = "--quiet";
    std::vector<char*> argv{program.data(), f.data(), torrc_text.data(), quiet.data(), nullptr};
    pid_t pid{-1};
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Ends this Tor on every way out of the test, including a failed ASSERT, which returns early.
    // waitpid collects the process so that no zombie remains, and it does so before the fixture's
    // temporary directory, which Tor writes to, goes away.
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    std::optional<std::string> own_control;
    // The predicate keeps the value it found, so own_control is set once the wait succeeds.
    ASSERT_TRUE(WaitFor([&] { return (own_control = ReadControlPortFile(port_file)).has_value(); }, 30s));

    StartTorControl(Options(*own_control));
    ASSERT_TRUE(WaitFor([] { return LocalOnionAddress().has_value(); }, 30s));
    // An onion address is derived from the service's public key, so the same address proves that
    // the saved key was used with a different Tor.
    EXPECT_EQ(*LocalOnionAddress(), first);
    // The second run must leave the key file as it was, or a later start would get another
    // address.
    EXPECT_EQ(test::ReadTextFile(m_key_file), key);
}

} // namespace

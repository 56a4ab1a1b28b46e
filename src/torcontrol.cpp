/*
 * Keeps a connection to a Tor control port, authenticates on it, publishes an onion service and
 * advertises its address, all on one libevent thread. StartTorControl creates the event base and
 * the thread; the thread builds a TorController, whose replies arrive through TorControlConnection
 * and trigger the next command: protocol info, authentication, then the SOCKS query and the
 * service. A lost connection withdraws the address and arms a timer with a growing delay, or
 * starts a Tor process of our own if one is configured. InterruptTorControl must come before
 * StopTorControl, which waits for the thread and then frees the base.
 */
#include <torcontrol.h>

#include <torcontrol_reply.h>
#include <util/sync.h>

#include <common/args.h>
#include <crypto/hmac_sha256.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <netbase.h>
#include <util/fs_helpers.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/run_command.h>
#include <util/thread.h>
#include <util/tinyformat.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <event2/util.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

const std::string DEFAULT_TOR_CONTROL{"127.0.0.1:" + std::to_string(DEFAULT_TOR_CONTROL_PORT)};

CService DefaultOnionServiceTarget(uint16_t port)
{
    in_addr loopback;
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    return CService{CNetAddr{loopback}, port};
}

namespace {

using SecureBytes = std::vector<uint8_t, secure_allocator<uint8_t>>;

constexpr size_t TOR_COOKIE_SIZE{32};
constexpr size_t TOR_NONCE_SIZE{32};
// The two directions use different HMAC keys, so the server's proof cannot be sent back to it as
// the client's.
constexpr std::string_view SAFE_SERVERNONCE_KEY{"Tor safe cookie authentication server-to-controller hash"};
constexpr std::string_view SAFE_CLIENTNONCE_KEY{"Tor safe cookie authentication controller-to-server hash"};
// Both the key file and the key that Tor returns must start with this; the whole string, prefix
// included, is what ADD_ONION is given.
constexpr std::string_view ONION_KEY_PREFIX{"ED25519-V3:"};

} // namespace

// Expects pos at the opening quote and, on success, leaves it just past the closing one, so a
// caller can go on from there. Returns nothing when there is no opening quote or the text ends
// before the closing one; pos may have moved by then and should not be used further.
std::optional<std::string> ParseQuoted(std::string_view s, size_t& pos)
{
    if (pos >= s.size() || s[pos] != '"') return std::nullopt;
    std::string out;
    for (++pos; pos < s.size(); ++pos) {
        const char c = s[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++pos >= s.size()) return std::nullopt;
        const char e = s[pos];
        // Takes up to three octal digits: \101 is 1 * 64 + 0 * 8 + 1 = 65, the letter A. Three
        // digits can reach 511, so the value is cut to one byte: \777 gives 255.
        if (e >= '0' && e <= '7') {
            int value = 0;
            int digits = 0;
            while (digits < 3 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7') {
                value = value * 8 + (s[pos] - '0');
                ++pos;
                ++digits;
            }
            // The digit loop stops one past the last digit and the for loop steps once more;
            // without this the character after the escape would be lost.
            --pos;
            out += static_cast<char>(value & 0xFF);
            continue;
        }
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += e; break;
        }
    }
    return std::nullopt;
}

// Reads KEY=value pairs separated by spaces, with quoted or bare values. From OK A=1 B="x y" it
// takes A as 1 and B as x y, and passes over OK, which has no equals sign. A repeated key keeps
// its last value. A broken quoted value ends the parse, and the pairs found before it are still
// returned, so callers must check for the keys they need.
std::map<std::string, std::string> ParseMapping(std::string_view s)
{
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
        if (s[pos] == ' ') {
            ++pos;
            continue;
        }
        // Whichever comes first decides: a space before any equals sign means a bare word, which
        // is skipped, and finding neither means the rest of the text is one.
        const size_t eq = s.find_first_of("= ", pos);
        if (eq == std::string_view::npos || s[eq] == ' ') {
            pos = eq == std::string_view::npos ? s.size() : eq;
            continue;
        }
        std::string key{s.substr(pos, eq - pos)};
        pos = eq + 1;
        if (pos < s.size() && s[pos] == '"') {
            auto value = ParseQuoted(s, pos);
            if (!value) return out;
            out[key] = std::move(*value);
        } else {
            // find gives npos for the last value, which min turns into the end of the text.
            const size_t end = std::min(s.find(' ', pos), s.size());
            out[key] = std::string{s.substr(pos, end - pos)};
            pos = end;
        }
    }
    return out;
}

namespace {

/** "PASS" as a quoted string with backslash escapes, ready for AUTHENTICATE. */
SecureString QuoteForCommand(const SecureString& text)
{
    SecureString out{"\""};
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        // A raw line break would end the command early and have the rest of the password read as
        // another command, so it is sent as a backslash and a letter.
        if (c == '\n' || c == '\r') {
            out += c == '\n' ? "\\n" : "\\r";
            continue;
        }
        out += c;
    }
    out += '"';
    return out;
}

// Checks the alphabet alone, not length or padding. That is enough to keep spaces and line breaks
// out of a command line, where they would start another argument or command. Empty text is
// refused.
bool IsBase64Text(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    });
}

// Hashes the cookie, the client nonce and the server nonce in that order. Tor computes the same
// value, so changing the order breaks authentication; the key argument selects the direction being
// proved.
SecureBytes ComputeSafeCookieHash(std::string_view key, const SecureBytes& cookie, const std::vector<uint8_t>& client_nonce,
                                  const std::vector<uint8_t>& server_nonce)
{
    HMACSHA256 mac{reinterpret_cast<const unsigned char*>(key.data()), key.size()};
    mac.Write(cookie.data(), cookie.size()).Write(client_nonce.data(), client_nonce.size()).Write(server_nonce.data(), server_nonce.size());
    SecureBytes out(HMACSHA256::OUTPUT_SIZE);
    mac.Finalize(out.data());
    return out;
}

// Gathers the differences of all bytes before deciding, so the time taken does not tell where the
// first mismatch is. Unequal lengths return at once; the length of a hash is no secret.
bool EqualInConstantTime(Span<const uint8_t> a, Span<const uint8_t> b)
{
    if (a.size() != b.size()) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

/** A control connection on a bufferevent. Replies are handed, in order, to the handlers of
 *  the commands that asked for them; asynchronous event replies (6xx) are dropped, since we
 *  subscribe to no events. */
class TorControlConnection
{
public:
    using ReplyHandler = std::function<void(TorControlConnection&, const TorControlReply&)>;
    using ConnectionHandler = std::function<void(TorControlConnection&)>;

    // The event base is borrowed and must outlive the connection.
    explicit TorControlConnection(event_base* base) : m_base{base} {}
    // Uses Free and not Close, so the disconnected handler does not run while the owning
    // controller is being destroyed.
    ~TorControlConnection() { Free(); }
    TorControlConnection(const TorControlConnection&) = delete;
    TorControlConnection& operator=(const TorControlConnection&) = delete;

    /** Starts connecting; `connected` or `disconnected` follows. False when the attempt could
     *  not even start. */
    bool Connect(const CService& target, ConnectionHandler connected, ConnectionHandler disconnected)
    {
        // Drops an earlier connection without calling its disconnected handler.
        Free();
        sockaddr_storage storage;
        socklen_t len = sizeof(storage);
        if (!target.GetSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) return false;
        // With -1 libevent creates the socket itself, and the option makes bufferevent_free close
        // it.
        m_bev = bufferevent_socket_new(m_base, -1, BEV_OPT_CLOSE_ON_FREE);
        if (!m_bev) return false;
        bufferevent_setcb(m_bev, ReadCallback, nullptr, EventCallback, this);
        bufferevent_enable(m_bev, EV_READ | EV_WRITE);
        // Both handlers are in place before the attempt starts, because EventCallback calls them
        // with its outcome.
        m_connected = std::move(connected);
        m_disconnected = std::move(disconnected);
        if (bufferevent_socket_connect(m_bev, reinterpret_cast<sockaddr*>(&storage), static_cast<int>(len)) < 0) {
            Free();
            return false;
        }
        return true;
    }

    /** Closes the connection and reports it through the disconnected handler. */
    void Close()
    {
        // A second Close finds no bufferevent and returns, so one connection is reported lost at
        // most once.
        if (!m_bev) return;
        // The state is torn down first, so the handler sees a closed connection, on which Command
        // returns false.
        Free();
        if (m_disconnected) m_disconnected(*this);
    }

    /** Sends `command` and CRLF; `handler` gets the reply. False when not connected. */
    bool Command(std::string_view command, ReplyHandler handler)
    {
        if (!m_bev) return false;
        evbuffer* out = bufferevent_get_output(m_bev);
        evbuffer_add(out, command.data(), command.size());
        evbuffer_add(out, "\r\n", 2);
        // Replies carry no command identifier, so they are matched by position: handlers must be
        // queued in the same order as the commands are written. Several commands may be
        // outstanding at once, as after authentication.
        m_handlers.push_back(std::move(handler));
        SetReplyTimeout(true);
        return true;
    }

private:
    // Waiting handlers are dropped without being called, so a command cut off by a disconnect
    // never sees a reply. Resetting the reader keeps half a reply from being joined to the first
    // lines of the next connection. The handlers given to Connect are kept, since Close still
    // needs one of them.
    void Free()
    {
        if (m_bev) bufferevent_free(m_bev);
        m_bev = nullptr;
        m_handlers.clear();
        m_reader.Reset();
    }

    // Limits the time without incoming data while a reply is due. A null timeout lifts the limit,
    // because a connection with a published service may stay silent for as long as it lives.
    void SetReplyTimeout(bool waiting)
    {
        if (!m_bev) return;
        const timeval tv{static_cast<time_t>(TOR_REPLY_TIMEOUT.count()), 0};
        bufferevent_set_timeouts(m_bev, waiting ? &tv : nullptr, nullptr);
    }

    static void ReadCallback(bufferevent*, void* ctx)
    {
        auto* self = static_cast<TorControlConnection*>(ctx);
        // Tested again after each line, since ProcessLine or a reply handler may close the
        // connection and free the buffer being read.
        while (self->m_bev) {
            evbuffer* input = bufferevent_get_input(self->m_bev);
            size_t n_read_out = 0;
            // Takes one complete line without its ending, CRLF or a bare LF, in memory that must
            // be released with free.
            char* line = evbuffer_readln(input, &n_read_out, EVBUFFER_EOL_CRLF);
            if (!line) {
                // An unfinished line stays in the buffer until more data arrives; the limit keeps
                // a peer that never ends its line from growing it without bound.
                if (evbuffer_get_length(input) > MAX_TOR_LINE_LENGTH) {
                    LogInfo("tor: Disconnecting: a line from the control port is too long\n");
                    self->Close();
                }
                return;
            }
            const std::string text{line, n_read_out};
            std::free(line);
            self->ProcessLine(text);
        }
    }

    void ProcessLine(const std::string& text)
    {
        switch (m_reader.Add(text)) {
        case TorReplyReader::Status::MORE: return;
        case TorReplyReader::Status::REPLY: break;
        case TorReplyReader::Status::MALFORMED:
            LogInfo("tor: Disconnecting: the control port sent a malformed line\n");
            Close();
            return;
        case TorReplyReader::Status::LINE_TOO_LONG:
            LogInfo("tor: Disconnecting: a line from the control port is too long\n");
            Close();
            return;
        case TorReplyReader::Status::REPLY_TOO_LONG:
            LogInfo("tor: Disconnecting: a reply from the control port is too long\n");
            Close();
            return;
        }
        TorControlReply reply = m_reader.Take();
        // This must come before the queue is touched. An event answers no command, and letting it
        // use up a handler would shift every later reply to the wrong one.
        if (reply.code >= 600) return;
        if (m_handlers.empty()) {
            LogDebug(VLLog::TOR, "tor: Received a reply to no command, ignored\n");
            return;
        }
        // The handler is moved out and removed from the queue before it runs, because it may send
        // a command, which adds to the queue, or close the connection, which clears it and would
        // destroy a function still running.
        ReplyHandler handler = std::move(m_handlers.front());
        m_handlers.pop_front();
        // Restarts the wait if other replies are due and ends it otherwise. It comes before the
        // handler, so a command sent from there can switch it on again.
        SetReplyTimeout(!m_handlers.empty());
        handler(*this, reply);
    }

    static void EventCallback(bufferevent*, short what, void* ctx)
    {
        auto* self = static_cast<TorControlConnection*>(ctx);
        if (what & BEV_EVENT_CONNECTED) {
            LogDebug(VLLog::TOR, "tor: Successfully connected\n");
            // Nothing is written until this handler sends the first command.
            if (self->m_connected) self->m_connected(*self);
        } else if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_TIMEOUT)) {
            if (what & BEV_EVENT_TIMEOUT) LogDebug(VLLog::TOR, "tor: No reply in time\n");
            self->Close();
        }
    }

    event_base* const m_base;
    // Null while there is no connection; Command, Close and the read loop all test it.
    bufferevent* m_bev{nullptr};
    ConnectionHandler m_connected;
    ConnectionHandler m_disconnected;
    // One entry for each unanswered command, the oldest in front.
    std::deque<ReplyHandler> m_handlers;
    TorReplyReader m_reader;
};

/** Drives one control connection at a time through authentication to a published service. */
class TorController
{
public:
    // Runs on the event thread before the loop starts and makes the first connection attempt
    // itself. If a timer cannot be created it returns before connecting, which leaves the loop
    // with nothing to do.
    TorController(event_base* base, TorControlOptions options)
        : m_base{base}, m_options{std::move(options)}, m_control_target{m_options.control_target}, m_conn{base},
          m_reconnect_delay{m_options.reconnect_delay}
    {
        m_reconnect_ev = evtimer_new(m_base, ReconnectCallback, this);
        m_port_file_ev = evtimer_new(m_base, PortFileCallback, this);
        if (!m_reconnect_ev || !m_port_file_ev) {
            LogError("tor: Failed to create the reconnect timer\n");
            return;
        }
        LoadServiceKey();
        Reconnect();
    }

    // The timers go first so that neither can fire again. The address is withdrawn here because
    // m_conn, destroyed after this body, closes without calling Disconnected.
    ~TorController()
    {
        if (m_reconnect_ev) event_free(m_reconnect_ev);
        if (m_port_file_ev) event_free(m_port_file_ev);
        WithdrawService();
        StopOwnTor();
    }

    TorController(const TorController&) = delete;
    TorController& operator=(const TorController&) = delete;

private:
    // With no file, m_private_key stays empty and AddOnion asks Tor for a new key. A file that
    // exists but is malformed, an empty one included, sets m_key_file_unusable instead, so that
    // its contents are not replaced.
    void LoadServiceKey()
    {
        if (m_options.private_key_file.empty()) return;
        std::ifstream file{m_options.private_key_file};
        if (!file) return;
        std::string text;
        std::getline(file, text);
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
        // The key goes into a command line, so only a well-formed one is taken.
        if (text.rfind(ONION_KEY_PREFIX, 0) != 0 || !IsBase64Text(std::string_view{text}.substr(ONION_KEY_PREFIX.size()))) {
            LogWarning("tor: The onion service key in %s is malformed and is not used\n", fs::PathToString(m_options.private_key_file));
            m_key_file_unusable = true;
        } else {
            m_private_key = SecureString{text};
        }
        std::fill(text.begin(), text.end(), '\0');
    }

    void Reconnect()
    {
        // The target may be a name or an address; the default port fills in when it gives none.
        const std::optional<CService> target = LookupService(m_control_target, DEFAULT_TOR_CONTROL_PORT, g_name_lookup);
        if (!target || !target->IsValid()) {
            LogWarning("tor: Cannot use %s as the Tor control address\n", m_control_target);
            // No timer is armed here, so an unusable address ends the attempts.
            return;
        }
        if (!m_conn.Connect(*target, [this](TorControlConnection& c) { Connected(c); },
                            [this](TorControlConnection&) { Disconnected(); })) {
            // A false result means that no handler will be called, so the retry has to be
            // scheduled from here.
            Disconnected();
        }
    }

    void Connected(TorControlConnection& conn)
    {
        // Lets the next outage be logged once at the normal level again.
        m_failures_reported = false;
        m_ever_connected = true;
        if (!conn.Command("PROTOCOLINFO 1", [this](TorControlConnection& c, const TorControlReply& r) { ProtocolInfoReply(c, r); })) {
            LogInfo("tor: Error sending initial protocolinfo command\n");
        }
    }

    // The common end of every failed or lost connection. It removes what belonged to that
    // connection, the advertised address, the cookie and the nonce, and then arranges for the next
    // attempt.
    void Disconnected()
    {
        WithdrawService();
        m_cookie.clear();
        m_client_nonce.clear();
        if (!m_reconnect_ev) return;
        // Our own Tor is a fallback, tried once and only while no control port has ever answered.
        // When it starts, the port file watch decides what happens next, so the reconnect timer is
        // not armed.
        if (!m_ever_connected && !m_options.tor_command.empty() && m_tor_pid < 0 && !m_tor_start_tried && StartOwnTor()) return;
        const double seconds = std::chrono::duration<double>(m_reconnect_delay).count();
        if (!m_failures_reported) {
            // Quiet by design: no Tor at all is a normal set-up.
            LogInfo("tor: Not connected to Tor control port %s, retrying in %.2f s\n", m_control_target, seconds);
            m_failures_reported = true;
        } else {
            LogDebug(VLLog::TOR, "tor: Not connected to Tor control port %s, retrying in %.2f s\n", m_control_target, seconds);
        }
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(m_reconnect_delay).count();
        // timeval wants whole seconds and the remainder: 1500 ms is 1500000 microseconds, which
        // gives 1 and 500000.
        const timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
        evtimer_add(m_reconnect_ev, &tv);
        // Each wait is half as long again as the one before, for example 1000, 1500, 2250 ms, up
        // to the maximum. AuthReply sets it back.
        m_reconnect_delay = std::min<std::chrono::milliseconds>(m_reconnect_delay * 3 / 2, MAX_RECONNECT_DELAY);
    }

    static void ReconnectCallback(evutil_socket_t, short, void* ctx) { static_cast<TorController*>(ctx)->Reconnect(); }
    static void PortFileCallback(evutil_socket_t, short, void* ctx) { static_cast<TorController*>(ctx)->CheckPortFile(); }

    /** Writes the torrc and starts the Tor command; true when Tor runs and its port file is
     *  being watched. */
    bool StartOwnTor()
    {
        // Set before anything can fail, so that a Tor that cannot be started is not tried again on
        // the next disconnect.
        m_tor_start_tried = true;
        const fs::path tor_dir = m_options.data_dir / "tor";
        const fs::path torrc = m_options.data_dir / "torrc";
        m_port_file = m_options.data_dir / "controlport.env";
        std::error_code ec;
        fs::create_directories(tor_dir, ec);
        // Keeps other users out of the directory, where Tor by default puts its control cookie.
        fs::permissions(tor_dir, fs::perms::owner_all, ec);
        // A port file left by an earlier run would name a port nobody listens on now.
        fs::remove(m_port_file, ec);
        // Tor picks free ports itself and reports the control port through the file that
        // CheckPortFile polls. The owning process line makes Tor exit by itself when our process
        // is gone, even if StopOwnTor never ran.
        const std::string config = tinyformat::format(
            "DataDirectory %s\nControlPort auto\nControlPortWriteToFile %s\nCookieAuthentication 1\nSocksPort auto\n"
            "__OwningControllerProcess %d\n",
            fs::PathToString(tor_dir), fs::PathToString(m_port_file), ::getpid());
        if (m_options.data_dir.empty() || !WriteFileDurably(torrc, config)) {
            LogWarning("tor: Cannot write %s; Tor is not started\n", fs::PathToString(torrc));
            return false;
        }
        std::vector<std::string> args = SplitCommandLine(m_options.tor_command);
        if (args.empty()) return false;
        args.insert(args.end(), {"-f", fs::PathToString(torrc)});
        // These pointers refer into the strings of args, which must not change until the process
        // has been spawned. The list ends with a null pointer, as exec requires.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child gets /dev/null for its standard streams, so it neither reads our terminal nor
        // mixes its output with ours.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid{-1};
        // The command is looked up in PATH. The error number is the return value; errno is not
        // used.
        const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) {
            LogWarning("tor: Cannot start \"%s\": %s\n", m_options.tor_command, SystemErrorString(err));
            return false;
        }
        m_tor_pid = pid;
        m_tor_started_at = std::chrono::steady_clock::now();
        LogInfo("tor: Started \"%s\" (process %d) with %s\n", m_options.tor_command, pid, fs::PathToString(torrc));
        CheckPortFile();
        return true;
    }

    /** Takes the control address from the port file once Tor has written it. */
    void CheckPortFile()
    {
        std::ifstream file{m_port_file};
        std::string line;
        // Tor writes "PORT=<address>:<port>" and a newline; a line without it is unfinished.
        if (file && std::getline(file, line) && !file.eof() && line.rfind("PORT=", 0) == 0) {
            m_control_target = line.substr(5);
            LogDebug(VLLog::TOR, "tor: The started Tor listens for control connections on %s\n", m_control_target);
            Reconnect();
            return;
        }
        int status = 0;
        // WNOHANG returns 0 while the child runs and its pid once it has exited, which also reaps
        // it.
        if (::waitpid(m_tor_pid, &status, WNOHANG) == m_tor_pid) {
            LogWarning("tor: The started Tor exited (status %d) before opening its control port\n", status);
            // The pid may be reused from now on, so StopOwnTor must no longer signal it.
            m_tor_pid = -1;
            Disconnected();
            return;
        }
        // The process is left running after the timeout; m_tor_pid stays set and StopOwnTor ends
        // it later.
        if (std::chrono::steady_clock::now() - m_tor_started_at > TOR_START_TIMEOUT) {
            LogWarning("tor: The started Tor wrote no control port to %s\n", fs::PathToString(m_port_file));
            Disconnected();
            return;
        }
        // Looks again in 100000 microseconds, a tenth of a second.
        const timeval tv{0, 100000};
        evtimer_add(m_port_file_ev, &tv);
    }

    /** Ends a Tor we started: asked first, killed when it does not go within a few seconds. */
    void StopOwnTor()
    {
        if (m_tor_pid < 0) return;
        ::kill(m_tor_pid, SIGTERM);
        // 50 rounds of 100 ms give Tor about five seconds to leave.
        for (int i = 0; i < 50; ++i) {
            // A nonzero result is either the reaped pid or -1 for an error such as no such child;
            // in both cases there is nothing left to wait for.
            if (::waitpid(m_tor_pid, nullptr, WNOHANG) != 0) {
                m_tor_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
        }
        ::kill(m_tor_pid, SIGKILL);
        ::waitpid(m_tor_pid, nullptr, 0);
        m_tor_pid = -1;
    }

    /** Gives up on this connection; the disconnect handler schedules the next attempt. */
    void Fail(TorControlConnection& conn, const std::string& why)
    {
        LogInfo("tor: %s\n", why);
        conn.Close();
    }

    // Picks one authentication method from the AUTH line. A line AUTH METHODS=COOKIE,SAFECOOKIE
    // COOKIEFILE="/x" gives two methods and the path /x. A configured password comes first, then
    // NULL, then SAFECOOKIE, and last plain COOKIE, which sends the cookie itself.
    void ProtocolInfoReply(TorControlConnection& conn, const TorControlReply& reply)
    {
        if (reply.code != 250) return Fail(conn, "Requesting protocol info failed");
        std::vector<std::string> methods;
        std::string cookie_file;
        for (const std::string& line : reply.lines) {
            const size_t space = line.find(' ');
            const std::string keyword = line.substr(0, space);
            const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
            const auto mapping = ParseMapping(rest);
            if (keyword == "AUTH") {
                if (const auto it = mapping.find("METHODS"); it != mapping.end()) methods = SplitString(it->second, ",");
                if (const auto it = mapping.find("COOKIEFILE"); it != mapping.end()) cookie_file = it->second;
            } else if (keyword == "VERSION") {
                if (const auto it = mapping.find("Tor"); it != mapping.end()) LogDebug(VLLog::TOR, "tor: Connected to Tor version %s\n", it->second);
            }
        }
        const auto offered = [&](const char* m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };

        if (!m_options.password.empty()) {
            // A configured password allows no fallback: if Tor does not offer the method, the
            // attempt fails rather than use another one silently.
            if (!offered("HASHEDPASSWORD")) {
                return Fail(conn, "Password provided with -torpassword, but HASHEDPASSWORD authentication is not available");
            }
            LogDebug(VLLog::TOR, "tor: Using HASHEDPASSWORD authentication\n");
            SecureString command{"AUTHENTICATE "};
            command += QuoteForCommand(m_options.password);
            conn.Command(std::string_view{command.data(), command.size()},
                         [this](TorControlConnection& c, const TorControlReply& r) { AuthReply(c, r); });
            return;
        }
        if (offered("NULL")) {
            LogDebug(VLLog::TOR, "tor: Using NULL authentication\n");
            conn.Command("AUTHENTICATE", [this](TorControlConnection& c, const TorControlReply& r) { AuthReply(c, r); });
            return;
        }
        const bool safe = offered("SAFECOOKIE");
        if (safe || offered("COOKIE")) {
            if (!ReadCookie(cookie_file)) {
                return Fail(conn, tinyformat::format("Authentication cookie %s could not be read or is not %u bytes", cookie_file, TOR_COOKIE_SIZE));
            }
            if (safe) {
                LogDebug(VLLog::TOR, "tor: Using SAFECOOKIE authentication\n");
                // A new nonce for each attempt keeps an old server proof from being accepted
                // again. It is kept in a member because AuthChallengeReply needs it for both
                // hashes.
                m_client_nonce.resize(TOR_NONCE_SIZE);
                FillStrongRandomBytes(m_client_nonce);
                conn.Command("AUTHCHALLENGE SAFECOOKIE " + HexStr(m_client_nonce),
                             [this](TorControlConnection& c, const TorControlReply& r) { AuthChallengeReply(c, r); });
            } else {
                LogDebug(VLLog::TOR, "tor: Using COOKIE authentication\n");
                std::string command = "AUTHENTICATE " + HexStr(Span<const uint8_t>{m_cookie.data(), m_cookie.size()});
                conn.Command(command, [this](TorControlConnection& c, const TorControlReply& r) { AuthReply(c, r); });
                std::fill(command.begin(), command.end(), '\0');
            }
            return;
        }
        Fail(conn, "No supported authentication method");
    }

    bool ReadCookie(const std::string& path)
    {
        if (path.empty()) return false;
        std::ifstream file{fs::PathFromString(path), std::ios::binary};
        if (!file) return false;
        // One byte more than a cookie tells a longer file from a cookie.
        SecureBytes cookie(TOR_COOKIE_SIZE + 1);
        file.read(reinterpret_cast<char*>(cookie.data()), static_cast<std::streamsize>(cookie.size()));
        // The read asks for 33 bytes: a 32-byte file gives 32 and passes, while a shorter one
        // gives less and a longer one gives 33. m_cookie is set only after this check.
        if (static_cast<size_t>(file.gcount()) != TOR_COOKIE_SIZE) return false;
        cookie.resize(TOR_COOKIE_SIZE);
        m_cookie = std::move(cookie);
        return true;
    }

    void AuthChallengeReply(TorControlConnection& conn, const TorControlReply& reply)
    {
        if (reply.code != 250 || reply.lines.empty() || reply.lines[0].rfind("AUTHCHALLENGE ", 0) != 0) {
            return Fail(conn, "SAFECOOKIE authentication challenge failed");
        }
        // 14 is the length of "AUTHCHALLENGE " with its space, already checked above.
        const auto mapping = ParseMapping(std::string_view{reply.lines[0]}.substr(14));
        const auto server_hash = mapping.count("SERVERHASH") ? TryParseHex<uint8_t>(mapping.at("SERVERHASH")) : std::nullopt;
        const auto server_nonce = mapping.count("SERVERNONCE") ? TryParseHex<uint8_t>(mapping.at("SERVERNONCE")) : std::nullopt;
        // The nonce length is checked here; a hash of the wrong length is turned down by
        // EqualInConstantTime.
        if (!server_hash || !server_nonce || server_nonce->size() != TOR_NONCE_SIZE) {
            return Fail(conn, "Malformed AUTHCHALLENGE reply");
        }
        // The control port proves first that it knows the cookie; an impostor learns nothing.
        const SecureBytes expected = ComputeSafeCookieHash(SAFE_SERVERNONCE_KEY, m_cookie, m_client_nonce, *server_nonce);
        if (!EqualInConstantTime(*server_hash, expected)) {
            return Fail(conn, "ServerHash in the AUTHCHALLENGE reply does not match; the control port does not know the cookie");
        }
        // Computed only after the server's hash has matched, with the other key over the same
        // three inputs.
        const SecureBytes client_hash = ComputeSafeCookieHash(SAFE_CLIENTNONCE_KEY, m_cookie, m_client_nonce, *server_nonce);
        conn.Command("AUTHENTICATE " + HexStr(Span<const uint8_t>{client_hash.data(), client_hash.size()}),
                     [this](TorControlConnection& c, const TorControlReply& r) { AuthReply(c, r); });
    }

    void AuthReply(TorControlConnection& conn, const TorControlReply& reply)
    {
        // The cookie is of no further use whatever the answer; a new connection reads it again.
        m_cookie.clear();
        if (reply.code != 250) {
            return Fail(conn, tinyformat::format("Authentication failed: %s", reply.lines.empty() ? "" : reply.lines.back()));
        }
        LogDebug(VLLog::TOR, "tor: Authentication successful\n");
        // The delay is reset here and not on connecting, so a port that accepts connections but
        // refuses authentication is still retried more and more slowly.
        m_reconnect_delay = m_options.reconnect_delay;
        if (m_options.set_onion_proxy) {
            // AddOnion follows without waiting for this reply. The handler queue keeps the two
            // answers apart, and a failed SOCKS query does not stop the service.
            conn.Command("GETINFO net/listeners/socks", [this](TorControlConnection& c, const TorControlReply& r) { SocksReply(c, r); });
        }
        AddOnion(conn);
    }

    // Takes the first listener that is a numeric address with a port, from a list of quoted or
    // bare entries. Failures are logged and leave the connection open, because the onion service
    // does not depend on the proxy.
    void SocksReply(TorControlConnection&, const TorControlReply& reply)
    {
        if (reply.code != 250) {
            LogInfo("tor: Get SOCKS port command failed; error code %d\n", reply.code);
            return;
        }
        constexpr std::string_view KEY{"net/listeners/socks="};
        std::optional<CService> socks;
        for (const std::string& line : reply.lines) {
            if (line.rfind(KEY, 0) != 0) continue;
            const std::string_view value = std::string_view{line}.substr(KEY.size());
            for (size_t pos = 0; pos < value.size() && !socks;) {
                if (value[pos] == ' ' || value[pos] == '\n') {
                    ++pos;
                    continue;
                }
                std::string entry;
                if (value[pos] == '"') {
                    auto quoted = ParseQuoted(value, pos);
                    // After a broken quote there is no telling where the next entry starts, so the
                    // rest of this line is given up.
                    if (!quoted) break;
                    entry = std::move(*quoted);
                } else {
                    const size_t end = std::min(value.find_first_of(" \n", pos), value.size());
                    entry = std::string{value.substr(pos, end - pos)};
                    pos = end;
                }
                // With 0 as the default port, an entry that names no port is recognised below and
                // passed over.
                const CService service = LookupNumericService(entry, 0);
                if (service.IsValid() && service.GetPort() != 0) socks = service;
            }
        }
        if (!socks) {
            LogInfo("tor: Tor reports no SOCKS listener; the onion proxy is left as it is\n");
            return;
        }
        // A proxy already set for onion addresses wins over the one that Tor reports.
        Proxy existing;
        if (GetProxy(NET_ONION, existing)) {
            LogDebug(VLLog::TOR, "tor: Keeping the configured onion proxy %s\n", existing.ToString());
            return;
        }
        LogInfo("tor: Using %s as the onion proxy\n", socks->ToStringAddrPort());
        // Random credentials let Tor, which by default separates streams with different SOCKS
        // logins, carry our connections on different circuits.
        SetProxy(NET_ONION, Proxy{*socks, /*random_credentials=*/true});
        g_reachable_networks.Add(NET_ONION);
    }

    void AddOnion(TorControlConnection& conn)
    {
        if (m_key_file_unusable) {
            // Replacing the file would lose the service's identity; leave it to the user.
            LogWarning("tor: No onion service is made until %s is repaired or removed\n", fs::PathToString(m_options.private_key_file));
            return;
        }
        SecureString command{"ADD_ONION "};
        command += m_private_key.empty() ? SecureString{"NEW:ED25519-V3"} : m_private_key;
        command += SecureString{tinyformat::format(" Port=%u,%s", m_options.virtual_port, m_options.service_target.ToStringAddrPort())};
        conn.Command(std::string_view{command.data(), command.size()},
                     [this](TorControlConnection& c, const TorControlReply& r) { AddOnionReply(c, r); });
    }

    // The service ID and the key arrive on separate reply lines, so all lines are read before
    // either is used. Nothing is advertised unless the ID forms an onion address.
    void AddOnionReply(TorControlConnection&, const TorControlReply& reply)
    {
        if (reply.code != 250) {
            LogInfo("tor: Add onion failed; error code %d\n", reply.code);
            return;
        }
        std::string service_id;
        SecureString private_key;
        for (const std::string& line : reply.lines) {
            const auto mapping = ParseMapping(line);
            if (const auto it = mapping.find("ServiceID"); it != mapping.end()) service_id = it->second;
            if (const auto it = mapping.find("PrivateKey"); it != mapping.end()) private_key = SecureString{it->second};
        }
        CNetAddr addr;
        if (!addr.SetSpecialName(service_id + ".onion") || !addr.IsOnion()) {
            LogInfo("tor: Add onion returned no valid service ID\n");
            return;
        }
        // A key is expected back only when a new one was requested.
        if (m_private_key.empty()) {
            const std::string_view key{private_key.data(), private_key.size()};
            // The same test as in LoadServiceKey, so that a key written now is accepted at the
            // next start.
            if (key.rfind(ONION_KEY_PREFIX, 0) != 0 || !IsBase64Text(key.substr(ONION_KEY_PREFIX.size()))) {
                LogInfo("tor: Add onion returned no usable private key; the service is not kept across restarts\n");
            } else if (m_options.private_key_file.empty() || !WritePrivateFileDurably(m_options.private_key_file, key)) {
                LogWarning("tor: Error writing the service private key to %s\n", fs::PathToString(m_options.private_key_file));
            } else {
                LogDebug(VLLog::TOR, "tor: Cached the service private key to %s\n", fs::PathToString(m_options.private_key_file));
                // Set only once the file has been written. Otherwise it stays empty, and the next
                // connection asks for another new key.
                m_private_key = private_key;
            }
        }
        // Peers are given the virtual port; the target behind it is known to Tor alone.
        m_service = CService{addr, m_options.virtual_port};
        LogInfo("tor: Got service ID %s, advertising service %s\n", service_id, m_service->ToStringAddrPort());
        AddLocal(*m_service, LOCAL_ADDR_MANUAL);
    }

    // Removes exactly the address that AddLocal was given. Without a published service it does
    // nothing, so both Disconnected and the destructor can call it.
    void WithdrawService()
    {
        if (!m_service) return;
        RemoveLocal(*m_service);
        m_service.reset();
    }

    event_base* const m_base;
    // Must stay ahead of m_control_target and m_reconnect_delay, which the constructor initialises
    // from it; members are initialised in the order of declaration.
    const TorControlOptions m_options;
    std::string m_control_target;
    TorControlConnection m_conn;
    event* m_reconnect_ev{nullptr};
    event* m_port_file_ev{nullptr};
    bool m_ever_connected{false};
    bool m_tor_start_tried{false};
    // -1 when there is no child to signal or reap.
    pid_t m_tor_pid{-1};
    std::chrono::steady_clock::time_point m_tor_started_at;
    fs::path m_port_file;
    std::chrono::milliseconds m_reconnect_delay;
    bool m_failures_reported{false};
    bool m_key_file_unusable{false};
    SecureString m_private_key;
    SecureBytes m_cookie;
    std::vector<uint8_t> m_client_nonce;
    std::optional<CService> m_service;
};

Mutex g_tor_mutex;
event_base* g_tor_base GUARDED_BY(g_tor_mutex){nullptr};
std::thread g_tor_thread GUARDED_BY(g_tor_mutex);

} // namespace

void StartTorControl(TorControlOptions options)
{
    LOCK(g_tor_mutex);
    // A second start does nothing until StopTorControl has cleared the base.
    if (g_tor_base) return;
    // The interrupt reaches the loop from another thread, which libevent allows only with its
    // locking on before the base exists.
    evthread_use_pthreads();
    g_tor_base = event_base_new();
    if (!g_tor_base) {
        LogError("tor: Unable to create event_base\n");
        return;
    }
    event_base* base = g_tor_base;
    // The controller lives entirely on this thread, so its members need no lock. It is destroyed
    // when the loop returns, before the thread ends and therefore before the base is freed.
    g_tor_thread = std::thread{&util::RunNamedThread, "torcontrol", [base, options = std::move(options)]() mutable {
                                   TorController controller{base, std::move(options)};
                                   // Returns on the interrupt, or when no event is pending any
                                   // more, for example after an unusable control address.
                                   event_base_dispatch(base);
                               }};
}

// Builds the options from the command line and then calls the other overload.
void StartTorControl(CService onion_service_target)
{
    TorControlOptions options;
    options.control_target = g_args.GetStringArg("-torcontrol", DEFAULT_TOR_CONTROL);
    if (const auto password = g_args.GetOptionalArg("-torpassword")) options.password = SecureString{*password};
    // Without a usable data directory the service still runs, but its key is not kept.
    if (const fs::path dir = g_args.ResolveDataDir(/*net_specific=*/true); !dir.empty()) {
        options.private_key_file = dir / ONION_PRIVATE_KEY_FILE;
    }
    options.service_target = onion_service_target;
    // Starting a Tor, which reaches out to the Tor network, is left to users who ask for it.
    if (g_args.IsArgSpecified("-torexecute") && !g_args.IsNegated("-torexecute")) {
        options.tor_command = g_args.GetStringArg("-torexecute", "tor");
        options.data_dir = g_args.ResolveDataDir(/*net_specific=*/true);
    }
    options.virtual_port = Params().GetDefaultPort();
    // Tor's SOCKS port is taken only where the user has neither turned onion connections off nor
    // restricted outbound connections to other networks.
    const std::vector<std::string> onlynet = g_args.GetArgValues("-onlynet");
    const bool onion_allowed = onlynet.empty() || std::any_of(onlynet.begin(), onlynet.end(), [](const std::string& n) {
                                   return ParseNetwork(n) == NET_ONION;
                               });
    // With onlynet set to ipv4 alone this is false; with ipv4 and onion, or with no onlynet at
    // all, it is true unless -onion was negated.
    options.set_onion_proxy = !g_args.IsNegated("-onion") && onion_allowed;
    StartTorControl(std::move(options));
}

void InterruptTorControl()
{
    LOCK(g_tor_mutex);
    if (!g_tor_base) return;
    LogInfo("tor: Thread interrupt\n");
    // The break is queued as an event that is due at once, so it runs inside the loop. If the
    // thread has not entered the loop yet, the event waits for it, whereas a direct loopbreak
    // would be forgotten when the loop starts.
    event_base_once(
        g_tor_base, -1, EV_TIMEOUT, [](evutil_socket_t, short, void* arg) { event_base_loopbreak(static_cast<event_base*>(arg)); },
        g_tor_base, nullptr);
}

// Blocks until the loop has ended, so without a prior interrupt it may wait indefinitely. The lock
// is held during the join, which is possible because TorController never takes g_tor_mutex; code
// added there must not do so either.
void StopTorControl()
{
    LOCK(g_tor_mutex);
    if (!g_tor_base) return;
    if (g_tor_thread.joinable()) g_tor_thread.join();
    event_base_free(g_tor_base);
    // Makes later interrupts and stops do nothing, and lets StartTorControl run again.
    g_tor_base = nullptr;
}

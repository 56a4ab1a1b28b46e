// Fuzz target for the Tor controller's handling of what a control port answers:
//   tor_controller  the running controller against a control port on loopback that answers each
//                   command it is sent with the input's next reply: PROTOCOLINFO (its methods
//                   and COOKIEFILE), AUTHCHALLENGE, AUTHENTICATE, GETINFO net/listeners/socks
//                   and ADD_ONION, then whatever follows. Replies are separated by lines holding
//                   only "~" and sent with CRLF line ends; "%COOKIE%" stands for the path of a
//                   32-byte cookie file of the target's own. The port answers a command only
//                   once the controller has sent one; when the replies run out, or the
//                   controller has nothing more to ask, it sends what is left and closes its
//                   side, and the input ends when the controller has read that and closed too.
//                   No step waits on a clock, so each input takes only the time of its work.
// Everything the controller writes (the service key) goes to the target's own temp dir.
#include <test/fuzz/fuzz.h>

#include <net.h>
#include <netbase.h>
#include <test/util/line_server.h>
#include <test/util/tempdir.h>
#include <torcontrol.h>
#include <torcontrol_reply.h>
#include <util/sync.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;

/** Bounds a wait for the controller, which under a working controller is never reached: each
 *  wait ends on a command or on the controller's close. */
constexpr auto STUCK_CONTROLLER{10s};

test::TempDir& Dir()
{
    static test::TempDir dir;
    return dir;
}

fs::path CookieFile() { return Dir() / "control_auth_cookie"; }

void InitTorController()
{
    FuzzInitRegtest();
    std::ofstream{CookieFile(), std::ios::binary} << std::string(32, '\x5a');
}

/** The input's replies, each with CRLF line ends and the cookie's path filled in. */
std::vector<std::string> Replies(FuzzBuffer buffer)
{
    FuzzInput in{buffer};
    std::vector<std::string> replies;
    std::string reply;
    const std::string cookie = fs::PathToString(CookieFile());
    while (!in.Empty()) {
        std::string line = in.Line();
        if (line == "~") {
            replies.push_back(std::move(reply));
            reply.clear();
            continue;
        }
        for (size_t at = line.find("%COOKIE%"); at != std::string::npos;
             at = line.find("%COOKIE%", at + cookie.size())) {
            line.replace(at, 8, cookie);
        }
        reply += line + "\r\n";
    }
    if (!reply.empty()) replies.push_back(std::move(reply));
    return replies;
}

void ResetNetworkState()
{
    ResetProxies();
    g_reachable_networks.Reset();
    LOCK(g_local_addresses_mutex);
    g_local_addresses.clear();
}

/** What the controller makes of the replies sent so far, read the way it reads them: how many
 *  of its commands are still unanswered, and whether it will speak next (another command, or
 *  its close) once those are answered. */
class ControllerView
{
public:
    /** A command the port read. Authentication ends in two commands sent together, GETINFO
     *  and ADD_ONION; the answer to ADD_ONION, the last, asks for nothing more. */
    void Asked(std::string_view command)
    {
        ++m_unanswered;
        m_last = command.substr(0, command.find(' '));
    }
    /** Feeds a reply's lines; false once the controller drops the connection over them. */
    bool Sent(std::string_view reply)
    {
        for (size_t start = 0; start < reply.size();) {
            const size_t end = reply.find("\r\n", start);
            switch (m_reader.Add(reply.substr(start, end - start))) {
            case TorReplyReader::Status::MORE: break;
            case TorReplyReader::Status::REPLY:
                // Event replies and replies to no command answer nothing.
                if (m_reader.Take().code < 600 && m_unanswered > 0) --m_unanswered;
                break;
            default: return false;
            }
            start = end + 2;
        }
        return true;
    }
    /** Whether the controller has a command in flight or still to send. */
    bool WillAsk() const { return m_unanswered > 0 || m_last != "ADD_ONION"; }
    bool Unanswered() const { return m_unanswered > 0; }

private:
    TorReplyReader m_reader;
    int m_unanswered{0};
    std::string m_last;
};

/** The control port's side of one input: each reply answers a command read first; what is left
 *  once the controller asks nothing more is sent unasked. Returns once the controller closed. */
void Serve(test::LineConnection& conn, const std::vector<std::string>& replies)
{
    ControllerView view;
    // While the controller asks, a command is read before each reply unless one is unanswered;
    // once it asks nothing more (or drops the connection over a reply), the rest goes unasked.
    bool asking{true};
    for (const std::string& reply : replies) {
        if (asking && !view.Unanswered()) {
            if (view.WillAsk()) {
                const std::optional<std::string> command = conn.ReadLine(STUCK_CONTROLLER);
                if (!command) return;
                view.Asked(*command);
            } else {
                asking = false;
            }
        }
        if (!conn.Send(reply)) break;
        if (asking && !view.Sent(reply)) asking = false;
    }
    // The controller reads all that was sent, then the end of it, and closes: the port reads
    // (and drops) any commands until then.
    ::shutdown(conn.Fd(), SHUT_WR);
    while (conn.ReadLine(STUCK_CONTROLLER)) {}
}

} // namespace

FUZZ_TARGET_INIT(tor_controller, InitTorController)
{
    const std::vector<std::string> replies = Replies(buffer);
    std::atomic<bool> served{false};
    std::promise<void> finished;
    {
        test::LineServer port{[&](test::LineConnection& conn) {
            // Only the first connection is answered: the controller does not come back within
            // an input (its reconnect delay is long).
            if (served.exchange(true)) return;
            Serve(conn, replies);
            finished.set_value();
        }};
        const fs::path key_file = Dir() / ONION_PRIVATE_KEY_FILE;
        std::error_code ec;
        fs::remove(key_file, ec);
        TorControlOptions options;
        options.control_target = port.Address().ToStringAddrPort();
        options.private_key_file = key_file;
        options.service_target = DefaultOnionServiceTarget(18445);
        options.virtual_port = 18444;
        options.data_dir = Dir().path();
        options.reconnect_delay = std::chrono::hours{1};
        StartTorControl(std::move(options));
        // The bound only matters should the controller never connect.
        (void)finished.get_future().wait_for(STUCK_CONTROLLER);
        port.Stop();
        InterruptTorControl();
        StopTorControl();
    }
    ResetNetworkState();
}

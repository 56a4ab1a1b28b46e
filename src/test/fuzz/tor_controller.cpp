// Fuzz target for the Tor controller's handling of what a control port answers:
//   tor_controller  the running controller against a control port on loopback that answers each
//                   command it is sent with the input's next reply: PROTOCOLINFO (its methods
//                   and COOKIEFILE), AUTHCHALLENGE, AUTHENTICATE, GETINFO net/listeners/socks
//                   and ADD_ONION, then whatever follows. Replies are separated by lines holding
//                   only "~" and sent with CRLF line ends; "%COOKIE%" stands for the path of a
//                   32-byte cookie file of the target's own. The port closes when the replies
//                   run out or when no command comes for a while.
// Everything the controller writes (the service key) goes to the target's own temp dir.
#include <test/fuzz/fuzz.h>

#include <net.h>
#include <netbase.h>
#include <test/util/line_server.h>
#include <test/util/tempdir.h>
#include <torcontrol.h>
#include <util/sync.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/** How long the port waits for the controller's next command before it closes. */
constexpr auto COMMAND_WAIT{100ms};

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

} // namespace

FUZZ_TARGET_INIT(tor_controller, InitTorController)
{
    const std::vector<std::string> replies = Replies(buffer);
    std::atomic<bool> served{false};
    std::atomic<bool> finished{false};
    {
        test::LineServer port{[&](test::LineConnection& conn) {
            // Only the first connection is answered: the controller does not come back within
            // an input (its reconnect delay is long).
            if (served.exchange(true)) return;
            for (const std::string& reply : replies) {
                if (!conn.ReadLine(COMMAND_WAIT)) break;
                if (!conn.Send(reply)) break;
            }
            (void)conn.ReadLine(COMMAND_WAIT);
            conn.Shutdown();
            finished = true;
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
        // The port's handler ends on its own: after the last reply, on the controller's close,
        // or when no command comes. The bound only matters should the controller never connect.
        const auto deadline = std::chrono::steady_clock::now() + COMMAND_WAIT * (replies.size() + 2) + 5s;
        while (!finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        port.Stop();
        InterruptTorControl();
        StopTorControl();
    }
    ResetNetworkState();
}

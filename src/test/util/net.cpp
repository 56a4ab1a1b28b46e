/*
 * Moves bytes between a CNode and an in-memory transport, and supplies the sockets, ports and
 * network namespace that live connection tests need. DrainTransport is the base of the in-memory
 * part: EncodeMessage uses it to turn one message into wire bytes, and HandshakeWithNode uses it
 * on both sides in turn. TestMsgProc runs on the message thread while the test watches it through
 * atomics and a mutex-guarded list.
 */
#include <test/util/net.h>

#include <netbase.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

std::vector<uint8_t> DrainTransport(Transport& from)
{
    std::vector<uint8_t> out;
    while (true) {
        const auto bytes = from.PeekBytesToSend(false);
        if (bytes.bytes.empty()) break;
        // Copied out before MarkBytesSent, which lets the transport go on to its next chunk; the
        // loop ends when nothing more is offered.
        out.insert(out.end(), bytes.bytes.begin(), bytes.bytes.end());
        from.MarkBytesSent(bytes.bytes.size());
    }
    return out;
}

std::vector<uint8_t> EncodeMessage(Transport& from, const std::string& type, std::vector<unsigned char> payload)
{
    CSerializedNetMsg msg;
    msg.m_type = type;
    msg.data = std::move(payload);
    // An empty result means the transport refused the message, as an encrypted one does before its
    // handshake is done.
    if (!from.QueueMessage(msg)) return {};
    return DrainTransport(from);
}

bool HandshakeWithNode(CNode& node, Transport& peer)
{
    // Each round carries the peer's bytes to the node and the node's answer back. The bound makes
    // a stalled handshake return false instead of looping forever.
    for (int round = 0; round < 8; ++round) {
        std::vector<uint8_t> to_node = DrainTransport(peer);
        bool complete{false};
        if (!node.ReceiveMsgBytes(to_node, complete)) return false;
        std::vector<uint8_t> to_peer;
        {
            LOCK(node.m_send_mutex);
            to_peer = DrainTransport(*node.m_transport);
        }
        Span<const uint8_t> span{to_peer};
        // AcceptBytes advances the span past what it consumed, which may be less than all of it.
        while (!span.empty()) {
            if (!peer.AcceptBytes(span)) return false;
        }
        // Both ends are checked because one can finish while the other still waits for bytes.
        if (peer.QueryInfo().protocol_type == TransportProtocolType::V3 &&
            node.m_transport->QueryInfo().protocol_type == TransportProtocolType::V3) {
            return true;
        }
    }
    return false;
}

bool TestMsgProc::ProcessMessages(CNode* node, std::atomic<bool>& interrupt)
{
    // Runs on the message thread. m_blocked tells the test that the thread has arrived here;
    // clearing m_block or interrupting lets it go on.
    while (m_block && !interrupt) {
        m_blocked = true;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    auto polled = node->PollMessage();
    if (!polled) return false;
    {
        std::lock_guard lock{m_mutex};
        m_received_types.push_back(polled->first.m_type);
    }
    if (m_answer_ping && m_connman && polled->first.m_type == "ping") {
        CSerializedNetMsg pong;
        pong.m_type = "pong";
        // A pong repeats the eight-byte nonce of its ping.
        pong.data.resize(8);
        polled->first.m_payload.read(MakeWritableByteSpan(pong.data));
        m_connman->PushMessage(node, std::move(pong));
    }
    // Tells the caller whether more received messages are waiting.
    return polled->second;
}

std::vector<std::string> TestMsgProc::ReceivedTypes()
{
    std::lock_guard lock{m_mutex};
    return m_received_types;
}

std::unique_ptr<Sock> ConnectFrom(const std::string& source, const CService& dest)
{
    // The Sock owns the descriptor, so every early return closes it.
    auto sock = std::make_unique<Sock>(socket(AF_INET, SOCK_STREAM, 0));
    if (sock->Get() < 0) return nullptr;
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    // Port 0 leaves the choice of source port to the kernel; only the address is fixed.
    if (!LookupNumericService(source, 0).GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len)) return nullptr;
    if (sock->Bind(reinterpret_cast<sockaddr*>(&ss), len) != 0) return nullptr;
    // GetSockAddr shrank len to the size of the source address, so it is reset to the full buffer.
    len = sizeof(ss);
    if (!dest.GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len)) return nullptr;
    if (sock->Connect(reinterpret_cast<sockaddr*>(&ss), len) != 0) return nullptr;
    return sock;
}

uint16_t FreeLoopbackPort()
{
    Sock sock{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so the kernel picks a free one, which GetSockName then reads
    // back.
    if (sock.Bind(reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 0;
    socklen_t len = sizeof(addr);
    if (sock.GetSockName(reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

namespace {
bool WriteFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    // The kernel accepts a uid or gid map only as a single write, so a short write counts as
    // failure.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
} // namespace

bool EnterNetworkNamespace(const std::vector<std::string>& addresses, std::string& why)
{
    // Root, or root of a user namespace made beforehand (test/run_in_user_namespace.sh), makes
    // the network namespace alone, which works in a process with threads. A new user namespace
    // needs a process with none: ThreadSanitizer's runtime has one already.
    if (unshare(CLONE_NEWNET) != 0) {
        // Read before unshare: inside a new user namespace without maps, both calls would return
        // the overflow ids.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            why = std::string{"unshare(CLONE_NEWUSER | CLONE_NEWNET) failed: "} + std::strerror(errno);
            return false;
        }
        // An unprivileged process may write gid_map only after setgroups is denied. The result is
        // not checked here; if the kernel still refuses, the gid_map write below fails.
        WriteFile("/proc/self/setgroups", "deny");
        // For uid 1000 the line is "0 1000 1": root inside stands for user 1000 outside, for one
        // id.
        if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
            why = "cannot write the namespace's uid and gid maps";
            return false;
        }
    }
    // A dummy link where the kernel has the module, else a veth pair.
    const bool link = Run("ip link add halm0 type dummy") ||
                      (Run("ip link add halm0 type veth peer name halm1") && Run("ip link set halm1 up"));
    // Loopback starts down in a new network namespace.
    if (!Run("ip link set lo up") || !link || !Run("ip link set halm0 up")) {
        why = "cannot set up links with ip(8) inside the namespace";
        return false;
    }
    for (const std::string& a : addresses) {
        if (!Run("ip addr add " + a + " dev halm0")) {
            why = "cannot add address " + a;
            return false;
        }
    }
    return true;
}

} // namespace test

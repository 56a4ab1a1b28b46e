#ifndef HALMIRET_TEST_UTIL_NET_H
#define HALMIRET_TEST_UTIL_NET_H

// Helpers for connection-manager tests: an in-memory BIP 324 peer for a CNode, a scripted
// peer over a real loopback socket, a stub message processor, and a network namespace for
// tests that need routable (non-local) peer addresses.

#include <net.h>
#include <net_transport.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test {

/** Serialised bytes of `msg` as `from` sends them: queues it and takes everything offered. */
std::vector<uint8_t> DrainTransport(Transport& from);
std::vector<uint8_t> EncodeMessage(Transport& from, const std::string& type, std::vector<unsigned char> payload);
/** Runs the handshake between `peer` and the node's transport through CNode::ReceiveMsgBytes
 *  (node side) and AcceptBytes (peer side) until both sides are in framed mode. */
bool HandshakeWithNode(CNode& node, Transport& peer);

/** The message processor of a test: records what it sees; optional echo of "ping" as "pong". */
class TestMsgProc final : public NetEventsInterface
{
public:
    CConnman* m_connman{nullptr};
    bool m_answer_ping{false};
    /** Hold "msghand" inside ProcessMessages until it is interrupted. */
    std::atomic<bool> m_block{false};
    std::atomic<bool> m_blocked{false};
    std::atomic<int> m_registered{0};
    std::atomic<int> m_finalized{0};
    std::mutex m_mutex;
    std::vector<std::string> m_received_types;

    void RegisterNode(CNode&, ServiceFlags) override { ++m_registered; }
    void FinalizeNode(const CNode&) override { ++m_finalized; }
    bool HasDesiredServices(ServiceFlags) override { return true; }
    bool ProcessMessages(CNode* node, std::atomic<bool>& interrupt) override;
    bool SendMessages(CNode*) override { return false; }
    std::vector<std::string> ReceivedTypes();
};

/** A TCP client bound to `source` (127.0.0.2, ...), connected to `dest`; null on failure. */
std::unique_ptr<Sock> ConnectFrom(const std::string& source, const CService& dest);
/** A port that was free a moment ago on 127.0.0.1. */
uint16_t FreeLoopbackPort();

/** Enters a network namespace of its own (with a user namespace of its own too unless the process
 *  is root already, so that it is root inside), brings up loopback and a dummy (or veth) link
 *  carrying `addresses` (each "a.b.c.d/len"). False with a reason in `why` when namespaces are
 *  unavailable. Call only in a child process. A new user namespace needs a process without
 *  threads, which one under ThreadSanitizer is not: there the test runs as root or inside a user
 *  namespace made for it (test/run_in_user_namespace.sh). */
bool EnterNetworkNamespace(const std::vector<std::string>& addresses, std::string& why);

} // namespace test

#endif // HALMIRET_TEST_UTIL_NET_H

// The PCP and NAT-PMP client against a scripted gateway on UDP port 5351 of 127.0.0.1 inside a
// network namespace of the test's own (so the fixed port is free): lost requests and retries,
// replies to ignore, the NAT-PMP answer to a PCP request, result codes and refusal memory.

#include <common/netif.h>
#include <common/pcp.h>

#include <kernel/chainparams_select.h>
#include <mapport.h>
#include <net.h>

#include <netbase.h>
#include <test/util/child_log.h>
#include <test/util/net.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

/** Answers each request (numbered from 0) with the replies `script` gives for it. */
class FakeGateway
{
public:
    using Script = std::function<std::vector<Bytes>(const Bytes& request, int index)>;

    // The address is taken in host byte order and converted before the bind, so 0x0a420001 listens
    // on 10.66.0.1. A failed socket or bind does not throw: it is kept in m_ok and the thread
    // starts all the same, so a test must look at Ok() before it relies on replies.
    explicit FakeGateway(Script script, uint32_t address = INADDR_LOOPBACK) : m_script{std::move(script)}
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(GATEWAY_UDP_PORT);
        a.sin_addr.s_addr = htonl(address);
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        // A receive gives up after 20,000 µs (20 ms), which lets the loop in Run look at m_stop
        // again while no request comes in. Without the timeout the join in the destructor would
        // wait forever on an idle socket.
        timeval tv{0, 20000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // Started last, once the descriptor and its timeout are in place, since Run uses both at
        // once.
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeGateway()
    {
        // The order matters: raise the flag, wait for the thread, then close. Closing first would
        // take the descriptor away from a recvfrom still in progress. After the join the script no
        // longer runs, so whatever it captured may be read or destroyed.
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    bool Ok() const { return m_ok; }
    // Counts requests received, including those the script left unanswered, so it shows how often
    // the client really sent.
    int Requests() const { return m_index; }

private:
    void Run()
    {
        while (!m_stop) {
            uint8_t buf[1500];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Covers the timeout (-1) as well as an empty datagram; neither takes a number, so
            // script indexes follow real requests.
            if (n <= 0) continue;
            // Counted before answering: the client may return as soon as the reply lands.
            const int index = m_index++;
            // The script runs on the gateway's own thread. Its replies go out in the order
            // returned, which lets a test put a bad reply ahead of the good one for the same
            // request.
            for (const Bytes& reply : m_script(Bytes(buf, buf + n), index)) {
                sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }
    Script m_script;
    int m_fd{-1};
    bool m_ok{false};
    std::atomic<bool> m_stop{false};
    // Atomic because the test reads it while the gateway thread counts. It is not reset between
    // client calls, so several calls to one gateway see consecutive indexes.
    std::atomic<int> m_index{0};
    std::thread m_thread;
};

/** A MAP reply to `request` with the given result, external ::ffff:198.51.100.7:4321. */
Bytes PcpReply(const Bytes& request, uint8_t result)
{
    // 60 bytes are the 24-byte PCP header plus 36 bytes of MAP data; bytes not set below stay
    // zero.
    Bytes r(60, 0);
    r[0] = 2;
    // The response bit 0x80 together with opcode 1, MAP.
    r[1] = 0x81;
    r[3] = result;
    r[4] = 0, r[5] = 0, r[6] = 0x09, r[7] = 0x60; // 2400 s
    std::copy(request.begin() + 24, request.begin() + 40, r.begin() + 24); // nonce, protocol
    // The internal port is echoed from the request, while the external port is the gateway's own
    // choice, so a test can tell the two apart.
    r[40] = request[40], r[41] = request[41];
    r[42] = 0x10, r[43] = 0xe1; // 4321
    const uint8_t ext[16]{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7};
    std::copy(ext, ext + 16, r.begin() + 44);
    return r;
}

// Byte 1 of the request is the opcode. 0 asks for the external address and gets 12 bytes; anything
// else is treated as a TCP mapping (0x82 is 0x80 + 2) and gets 16. The reply grants port 0x10e1 =
// 4321 for 0x04b0 = 1200 s, half of the 2400 s these tests ask for, so a client that reported its
// own request instead of the grant would be noticed.
Bytes NatpmpReply(const Bytes& request, uint16_t result)
{
    if (request[1] == 0) return Bytes{0, 0x80, uint8_t(result >> 8), uint8_t(result), 0, 0, 0, 1, 198, 51, 100, 7};
    return Bytes{0, 0x82, uint8_t(result >> 8), uint8_t(result), 0, 0, 0, 1, request[4], request[5], 0x10, 0xe1, 0, 0, 0x04, 0xb0};
}

const PCPMappingNonce NONCE{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// Functions, not globals: the resolver they use is itself a global of another file.
CNetAddr Gateway() { return LookupNumericService("127.0.0.1"); }
CNetAddr Any4() { return LookupNumericService("0.0.0.0"); }

// Asks for port 1234 and 2400 s with at most three tries. The interrupt is local and never
// triggered, so a call ends by a reply or by running out of tries.
std::variant<MappingResult, MappingError> Pcp(std::chrono::milliseconds per_try = 200ms)
{
    CThreadInterrupt interrupt;
    return PCPRequestPortMap(NONCE, Gateway(), Any4(), 1234, 2400, interrupt, 3, per_try);
}

TEST(PcpTest, ResultTexts)
{
    EXPECT_EQ(NATPMPResultText(9), "(unknown) (code 9)");
    EXPECT_EQ(NATPMPResultText(4), "NO_RESOURCES (code 4)");
    EXPECT_EQ(PCPResultText(13), "EXCESSIVE_REMOTE_PEER (code 13)");
    EXPECT_EQ(PCPResultText(200), "(unknown) (code 200)");
}

TEST(PcpTest, MismatchedFamiliesAndIpv6NatpmpFailWithoutSending)
{
    // No gateway is running in this test. NAT-PMP is given an IPv6 gateway, and PCP an IPv4
    // gateway with an IPv6 local address; both must come back as errors.
    CThreadInterrupt interrupt;
    const CNetAddr v6 = LookupNumericService("[2001:db8::1]");
    const auto natpmp = NATPMPRequestPortMap(v6, 1234, 2400, interrupt, 1, 10ms);
    ASSERT_TRUE(std::holds_alternative<MappingError>(natpmp));
    EXPECT_EQ(std::get<MappingError>(natpmp), MappingError::NETWORK_ERROR);
    const auto pcp = PCPRequestPortMap(NONCE, Gateway(), v6, 1234, 2400, interrupt, 1, 10ms);
    ASSERT_TRUE(std::holds_alternative<MappingError>(pcp));
    EXPECT_EQ(std::get<MappingError>(pcp), MappingError::NETWORK_ERROR);
}

class PcpGatewayTest : public ::testing::Test
{
protected:
    void SetUp() override { ChooseChainParams(ChainType::REGTEST); }
    test::TempDir m_dir;
};

TEST_F(PcpGatewayTest, ClientAgainstAScriptedGateway)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        std::string why;
        if (!test::EnterNetworkNamespace({}, why)) {
            // A child that cannot get its namespace prints this marker and returns true; the
            // parent searches the log for it and turns the run into a skip.
            std::printf("SKIP: %s\n", why.c_str());
            return true;
        }
        bool ok{true};
        // Failures are printed and remembered rather than asserted, because the parent sees just
        // the child's result and log. Later checks still run after a failed one.
        auto check = [&](bool cond, const char* what) {
            if (!cond) {
                ok = false;
                std::printf("check failed: %s\n", what);
            }
        };
        // -1 marks a result that holds a mapping, so an unexpected success shows up as a mismatch
        // with the expected error.
        auto error_of = [](const std::variant<MappingResult, MappingError>& r) {
            return std::holds_alternative<MappingError>(r) ? static_cast<int>(std::get<MappingError>(r)) : -1;
        };
        {
            // Two requests lost; the third is answered first with a wrong nonce, then rightly.
            Bytes seen;
            // Held in an optional so it can be destroyed before `seen` is compared. `seen` is
            // declared first and so outlives the thread that writes it.
            std::optional<FakeGateway> gw;
            gw.emplace([&seen](const Bytes& req, int i) -> std::vector<Bytes> {
                seen = req;
                // Requests 0 and 1 get silence and request 2 is answered, which uses up exactly
                // the three tries that Pcp allows.
                if (i < 2) return {};
                Bytes wrong = PcpReply(req, 0);
                // Byte 24 is the first byte of the nonce. The client has to drop this reply and
                // keep listening in the same try; a resend would break the count of three below.
                wrong[24] ^= 1;
                return {wrong, PcpReply(req, 0)};
            });
            check(gw->Ok(), "gateway bound");
            const auto r = Pcp();
            check(std::holds_alternative<MappingResult>(r), "mapped after retries");
            if (std::holds_alternative<MappingResult>(r)) {
                const MappingResult& m = std::get<MappingResult>(r);
                std::printf("mapping %s\n", m.ToString().c_str());
                check(m.ToString() == "pcp:198.51.100.7:4321 -> 127.0.0.1:1234 (for 2400s)", "mapping text");
                check(m.external.IsIPv4(), "mapped IPv4 external address");
            }
            check(gw->Requests() == 3, "three requests");
            gw.reset(); // joined: `seen` is ours to read
            const Bytes want{2, 1, 0, 0, 0, 0, 0x09, 0x60, // version, MAP, lifetime 2400
                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1, // client address
                             1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 6, 0, 0, 0, 0x04, 0xd2, 0x04, 0xd2,
                             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}; // suggested 0.0.0.0
            check(seen == want, "MAP request bytes");
        }
        {
            FakeGateway gw{[](const Bytes&, int) -> std::vector<Bytes> { return {}; }};
            check(error_of(Pcp(100ms)) == static_cast<int>(MappingError::NETWORK_ERROR), "silence: network error");
        }
        {
            // 8 bytes with result 2 is not the NAT-PMP marker: ignored; result 1 is.
            FakeGateway gw{[](const Bytes&, int) -> std::vector<Bytes> {
                return {{0, 0x80, 0, 2, 0, 0, 0, 0}, {0, 0x80, 0, 1, 0, 0, 0, 0}};
            }};
            check(error_of(Pcp()) == static_cast<int>(MappingError::UNSUPPORTED_VERSION), "NAT-PMP-only router");
        }
        {
            // Indexed by request number across the five calls below: each call must be settled by
            // one request, and a further call needs a further entry.
            const uint8_t results[]{8, 2, 2, 0, 2};
            FakeGateway gw{[&](const Bytes& req, int i) -> std::vector<Bytes> { return {PcpReply(req, results[i])}; }};
            check(error_of(Pcp()) == static_cast<int>(MappingError::NO_RESOURCES), "result 8");
            // The call stands left of &&, so the flag is read after the call has updated it.
            check(error_of(Pcp()) == static_cast<int>(MappingError::PROTOCOL_ERROR) && g_pcp_last_refused, "refused");
            check(error_of(Pcp()) == static_cast<int>(MappingError::PROTOCOL_ERROR), "refused again");
            check(std::holds_alternative<MappingResult>(Pcp()) && !g_pcp_last_refused, "success clears the memory");
            check(error_of(Pcp()) == static_cast<int>(MappingError::PROTOCOL_ERROR), "refused after success");
        }
        {
            // A NAT-PMP mapping takes two requests, the address query and then the mapping. The
            // first call uses entries 0 and 1; the second gets its address with entry 2 and is
            // refused by entry 3.
            const uint16_t results[]{0, 0, 0, 4};
            FakeGateway gw{[&](const Bytes& req, int i) -> std::vector<Bytes> { return {NatpmpReply(req, results[i])}; }};
            CThreadInterrupt interrupt;
            const auto r = NATPMPRequestPortMap(Gateway(), 1234, 2400, interrupt, 3, 200ms);
            check(std::holds_alternative<MappingResult>(r), "natpmp mapped");
            if (std::holds_alternative<MappingResult>(r)) {
                std::printf("mapping %s\n", std::get<MappingResult>(r).ToString().c_str());
                check(std::get<MappingResult>(r).ToString() == "natpmp:198.51.100.7:4321 -> 127.0.0.1:1234 (for 1200s)",
                      "natpmp text");
            }
            check(error_of(NATPMPRequestPortMap(Gateway(), 1234, 2400, interrupt, 3, 200ms)) ==
                      static_cast<int>(MappingError::NO_RESOURCES),
                  "natpmp result 4");
        }
        return ok;
    });
    // Tested before the success flag, because a skipped child reports success too.
    if (outcome.log.find("SKIP: ") != std::string::npos) GTEST_SKIP() << outcome.log;
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* text : {"pcp: Retrying (1)", "pcp: Retrying (2)", "pcp: Mapping nonce mismatch",
                             "pcp: Giving up after 3 tries", "pcp: Response too small",
                             "pcp: Mapping failed with result NOT_AUTHORIZED (code 2)",
                             "pcp: Mapping failed with result NO_RESOURCES (code 8)",
                             "natpmp: Port mapping failed with result NO_RESOURCES (code 4)"}) {
        EXPECT_NE(outcome.log.find(text), std::string::npos) << text << "\n" << outcome.log;
    }
}

TEST_F(PcpGatewayTest, MapportFallsBackToNatpmpAndAdvertisesTheMapping)
{
    const auto outcome = test::RunInChild(m_dir.path(), [] {
        std::string why;
        if (!test::EnterNetworkNamespace({"10.66.0.2/16"}, why)) {
            std::printf("SKIP: %s\n", why.c_str());
            return true;
        }
        // The gateway is an address of this namespace reached through the default route.
        if (std::system("ip route add default via 10.66.0.1 dev halm0 onlink && ip addr add 10.66.0.1/32 dev lo") != 0) {
            std::printf("SKIP: cannot add the default route\n");
            return true;
        }
        bool ok{true};
        auto check = [&](bool cond, const char* what) {
            if (!cond) {
                ok = false;
                std::printf("check failed: %s\n", what);
            }
        };
        FakeGateway gw{[](const Bytes& req, int) -> std::vector<Bytes> {
                           if (req.size() == 60) return {{0, 0x80, 0, 1, 0, 0, 0, 0}}; // NAT-PMP only
                           if (req.size() == 2) return {{0, 0x80, 0, 0, 0, 0, 0, 1, 11, 22, 33, 44}};
                           return {NatpmpReply(req, 0)};
                       },
                       0x0a420001};
        check(gw.Ok(), "gateway bound");
        const std::optional<CNetAddr> gateway = QueryDefaultGateway(NET_IPV4);
        check(gateway && gateway->ToStringAddr() == "10.66.0.1", "default gateway over netlink");

        CThreadInterrupt interrupt;
        const auto lifetime = ProcessPCP(interrupt);
        // 1200 s is what NatpmpReply grants, so the return value is the gateway's lifetime.
        check(lifetime == std::chrono::seconds{1200}, "granted lifetime");
        const auto table = CopyLocalAddresses();
        const auto it = table.find(LookupNumericService("11.22.33.44"));
        check(it != table.end() && it->second.m_score == LOCAL_ADDR_MAPPED && it->second.m_port == 4321,
              "the external address is a mapped own address");

        // The thread maps, then sleeps until renewal; an interrupt ends it at once.
        const int before = gw.Requests();
        DispatchMapPort(false, true);
        // One pass costs three requests: the PCP try, the address query and the mapping. The wait
        // is bounded at 200 × 10 ms = 2 s.
        for (int i = 0; i < 200 && gw.Requests() < before + 3; ++i) std::this_thread::sleep_for(10ms);
        check(gw.Requests() >= before + 3, "the thread ran a pass");
        const auto start = std::chrono::steady_clock::now();
        // By now the pass has sent its requests and the next is due at renewal, far beyond this
        // test. Stopping within 2 s therefore shows that the interrupt cuts the sleep short.
        InterruptMapPort();
        StopMapPort();
        check(std::chrono::steady_clock::now() - start < 2s, "stopped promptly");
        return ok;
    });
    if (outcome.log.find("SKIP: ") != std::string::npos) GTEST_SKIP() << outcome.log;
    EXPECT_TRUE(outcome.success) << outcome.log;
    for (const char* text : {"portmap: Got unsupported PCP version response, falling back to NAT-PMP",
                             "portmap: Added mapping natpmp:11.22.33.44:4321 -> 10.66.0.1:"}) {
        EXPECT_NE(outcome.log.find(text), std::string::npos) << text << "\n" << outcome.log;
    }
}

} // namespace

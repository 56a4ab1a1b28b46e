// Sock over a local socketpair: waiting with and without events, many sockets at once, and
// SendAll's partial sends, time-out, interrupt and error reports.

#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::pair<std::unique_ptr<Sock>, std::unique_ptr<Sock>> Pair()
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return {std::make_unique<Sock>(fds[0]), std::make_unique<Sock>(fds[1])};
}

/** Fills the sender's buffer for SendAll tests and keeps it small so that sends are partial. */
void ShrinkSendBuffer(const Sock& s)
{
    const int size = 4096;
    ASSERT_EQ(s.SetSockOpt(SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
}

std::string SendAllError(const Sock& s, const std::string& data, std::chrono::milliseconds timeout, CThreadInterrupt& interrupt)
{
    try {
        s.SendAll(data, timeout, interrupt);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(sent)";
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

} // namespace

TEST(Sock, OwnsItsDescriptorAndMovesIt)
{
    auto [a, b] = Pair();
    const int fd = a->Get();
    Sock moved{std::move(*a)};
    EXPECT_EQ(moved.Get(), fd);
    a.reset(); // the moved-from object must not close it
    EXPECT_TRUE(IsOpen(fd));
    { Sock gone{std::move(moved)}; }
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_TRUE(b->FitsInSelect());
    EXPECT_TRUE(b->MakeNonBlocking());
    EXPECT_NE(fcntl(b->Get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(Sock, WaitReportsEventsAndTimesOutWithNone)
{
    auto [a, b] = Pair();
    Sock::Event occurred = 0xff;
    ASSERT_TRUE(b->Wait(1ms, Sock::RECV, &occurred));
    EXPECT_EQ(occurred, 0); // time-out
    ASSERT_TRUE(b->Wait(1ms, Sock::RECV | Sock::SEND, &occurred));
    EXPECT_EQ(occurred, Sock::SEND);

    ASSERT_EQ(a->Send("x", 1, 0), 1);
    ASSERT_TRUE(b->Wait(1h, Sock::RECV, &occurred));
    EXPECT_EQ(occurred, Sock::RECV);
    char c;
    EXPECT_EQ(b->Recv(&c, 1, 0), 1);

    a.reset(); // orderly close: readable, and Recv gives 0
    ASSERT_TRUE(b->Wait(1h, Sock::RECV, &occurred));
    EXPECT_TRUE(occurred & Sock::RECV);
    EXPECT_EQ(b->Recv(&c, 1, 0), 0);
}

TEST(Sock, WaitForManyFillsEverySocket)
{
    auto [a1, b1] = Pair();
    auto [a2, b2] = Pair();
    std::shared_ptr<const Sock> r1{std::move(b1)}, r2{std::move(b2)};
    ASSERT_EQ(a2->Send("y", 1, 0), 1);
    Sock::EventsPerSock events;
    events.emplace(r1, Sock::Events{Sock::RECV});
    events.emplace(r2, Sock::Events{Sock::RECV});
    ASSERT_TRUE(r1->WaitForMany(1h, events));
    EXPECT_EQ(events.at(r1).occurred, 0);
    EXPECT_EQ(events.at(r2).occurred, Sock::RECV);
}

TEST(Sock, SendAllCompletesThroughPartialSends)
{
    auto [a, b] = Pair();
    ShrinkSendBuffer(*a);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::string received;
    std::thread reader{[&, &b = b] {
        char buf[1000]; // small reads keep the sender's sends partial
        while (received.size() < data.size()) {
            const ssize_t n = b->Recv(buf, sizeof(buf), 0);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
    }};
    CThreadInterrupt interrupt;
    EXPECT_NO_THROW(a->SendAll(data, 1h, interrupt)); // a blocking socket, too
    reader.join();
    EXPECT_TRUE(received == data);
    a->SendAll(std::string{}, 0ms, interrupt); // nothing to send: returns at once
}

TEST(Sock, SendAllErrors)
{
    const std::string big(8 << 20, 'z'); // far more than the socket buffers hold
    const auto sent_only = [&](const std::string& error, const std::string& prefix) {
        EXPECT_EQ(error.rfind(prefix + " (sent only ", 0), 0u) << error;
        EXPECT_NE(error.find(" of 8388608 bytes before that)"), std::string::npos) << error;
    };
    {
        auto [a, b] = Pair();
        ShrinkSendBuffer(*a);
        CThreadInterrupt interrupt;
        sent_only(SendAllError(*a, big, 1ms, interrupt), "Send timeout");
        interrupt();
        sent_only(SendAllError(*a, big, 1h, interrupt), "Send interrupted");
    }
    {
        auto [a, b] = Pair();
        b.reset(); // the peer is gone: EPIPE, and no SIGPIPE kills the test
        CThreadInterrupt interrupt;
        EXPECT_EQ(SendAllError(*a, "hello", 1h, interrupt), "send(): Broken pipe (32)");
    }
}

TEST(Sock, SocketErrorString)
{
    EXPECT_EQ(SocketErrorString(ECONNREFUSED), "Connection refused (111)");
    EXPECT_EQ(SocketErrorString(123456), "Unknown error (123456)");
}

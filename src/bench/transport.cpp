// The encrypted peer transport beside the primitives it is built from, so that ratios can be read
// from one run: V2TransportRoundTrip/1048576 (one 1 MiB "block" queued, written, read and taken)
// vs AEADChaCha20Poly1305RoundTrip/1048576 (encrypting and decrypting the same bytes once), and
// V2Handshake (two transports from construction to an established session, keys made beforehand)
// vs EllSwiftXdh (one ElligatorSwift key exchange, in keys.cpp); and V2TransportReceiveFromSocket
// at the socket thread's old read size (read:65536) beside its present one (read:1048576).

#include <bench/bench_quick.h>
#include <bench/ecc.h>
#include <crypto/chacha20poly1305.h>
#include <kernel/chainparams_select.h>
#include <net_transport.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void Setup()
{
    EnsureBenchEccStarted();
    static std::once_flag once;
    std::call_once(once, [] { ChooseChainParams(ChainType::REGTEST); });
}

/** Takes the completed message and hands its storage back, as the message handler does once it
 *  has processed one. */
void TakeMessage(Transport& t)
{
    bool reject;
    CNetMessage msg = t.GetReceivedMessage(std::chrono::microseconds{0}, reject);
    benchmark::DoNotOptimize(msg.m_payload.data());
    t.RecycleReceiveBuffer(msg.m_payload.TakeStorage());
}

/** Moves everything `from` has to send into `to`, taking completed messages. */
void Pump(Transport& from, Transport& to)
{
    while (true) {
        const auto out = from.PeekBytesToSend(false);
        if (out.bytes.empty()) return;
        Span<const uint8_t> bytes = out.bytes;
        const size_t n = bytes.size();
        while (!bytes.empty()) {
            if (!to.AcceptBytes(bytes)) std::abort();
            if (to.HasCompleteMessage()) TakeMessage(to);
        }
        from.MarkBytesSent(n);
    }
}

/** A running node's heap has room below its top; in an otherwise empty benchmark process the
 *  buffers of each round trip would be returned to the kernel and faulted in again every time,
 *  and the figure would be mostly page faults. This gives the heap that room, for messages of
 *  `len` bytes, while it lives, so the figure is the transport's own work. */
class HeapRoom
{
    std::unique_ptr<char[]> m_top;

public:
    explicit HeapRoom(size_t len)
    {
        std::vector<std::unique_ptr<char[]>> room;
        std::make_unique<char[]>(4 * len + 4096); // raises the allocator's mapping threshold
        for (int i = 0; i < 3; ++i) room.push_back(std::make_unique<char[]>(len + 4096));
        m_top = std::make_unique<char[]>(64);
    }
};

void AEADChaCha20Poly1305RoundTrip(benchmark::State& state)
{
    const size_t len = state.range(0);
    const std::vector<std::byte> key(32, std::byte{1}), plain(len, std::byte{2});
    std::vector<std::byte> cipher(len + AEADChaCha20Poly1305::EXPANSION), back(len);
    AEADChaCha20Poly1305 aead{key};
    uint64_t n = 0;
    for (auto _ : state) {
        aead.Encrypt(plain, {}, {0, n}, cipher);
        if (!aead.Decrypt(cipher, {}, {0, n}, back)) std::abort();
        ++n;
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(AEADChaCha20Poly1305RoundTrip)->Arg(1048576);

void V2TransportRoundTrip(benchmark::State& state)
{
    Setup();
    const size_t len = state.range(0);
    V2Transport a{0, true}, b{1, false};
    Pump(a, b);
    Pump(b, a);
    Pump(a, b);
    const std::vector<unsigned char> payload(len, 0x5a);
    const HeapRoom room{len};
    CSerializedNetMsg msg;
    msg.m_type = "block";
    for (auto _ : state) {
        msg.data.assign(payload.begin(), payload.end());
        if (!a.QueueMessage(msg)) std::abort();
        Pump(a, b);
    }
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(V2TransportRoundTrip)->Apply(bench::Sizes<1048576, 32>);

/** V2TransportRoundTrip with the message received as the socket thread reads it, one 64 KiB
 *  read at a time, rather than in one piece. */
void V2TransportRoundTripInReads(benchmark::State& state)
{
    Setup();
    const size_t len = state.range(0);
    constexpr size_t READ_SIZE{65536};
    V2Transport a{0, true}, b{1, false};
    Pump(a, b);
    Pump(b, a);
    Pump(a, b);
    const std::vector<unsigned char> payload(len, 0x5a);
    // The receive buffer grows in steps as the reads arrive, so more blocks pass through the
    // heap than in one piece; without the room they would be faulted in on every round.
    const HeapRoom room{len};
    CSerializedNetMsg msg;
    msg.m_type = "block";
    for (auto _ : state) {
        msg.data.assign(payload.begin(), payload.end());
        if (!a.QueueMessage(msg)) std::abort();
        while (true) {
            const auto out = a.PeekBytesToSend(false);
            if (out.bytes.empty()) break;
            for (size_t at = 0; at < out.bytes.size(); at += READ_SIZE) {
                Span<const uint8_t> bytes = Span<const uint8_t>{out.bytes}.subspan(at);
                bytes = bytes.first(std::min(READ_SIZE, bytes.size()));
                while (!bytes.empty()) {
                    if (!b.AcceptBytes(bytes)) std::abort();
                }
            }
            a.MarkBytesSent(out.bytes.size());
        }
        if (!b.HasCompleteMessage()) std::abort();
        TakeMessage(b);
    }
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(V2TransportRoundTripInReads)->Arg(1048576);

/** The receive side of a connection as the socket thread runs it: 1 MiB messages arrive over a
 *  loopback TCP connection and are read `state.range(0)` bytes at a time into a buffer, then
 *  handed to the transport. The sending side, on a thread of its own, is not counted. */
void V2TransportReceiveFromSocket(benchmark::State& state)
{
    Setup();
    constexpr size_t LEN{1048576};
    const size_t read_size = state.range(0);
    V2Transport a{0, true}, b{1, false};
    Pump(a, b);
    Pump(b, a);
    Pump(a, b);
    // Every message the run takes, encrypted beforehand: the sender only writes.
    const int64_t messages = state.max_iterations;
    std::vector<uint8_t> wire;
    const std::vector<unsigned char> payload(LEN, 0x5a);
    for (int64_t i = 0; i < messages; ++i) {
        CSerializedNetMsg msg;
        msg.m_type = "block";
        msg.data = payload;
        if (!a.QueueMessage(msg)) std::abort();
        while (true) {
            const auto out = a.PeekBytesToSend(false);
            if (out.bytes.empty()) break;
            wire.insert(wire.end(), out.bytes.begin(), out.bytes.end());
            a.MarkBytesSent(out.bytes.size());
        }
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addr_len = sizeof(addr);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
        std::abort();
    }
    const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sender < 0 || ::connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    const int receiver = ::accept(listener, nullptr, nullptr);
    if (receiver < 0) std::abort();
    ::close(listener);
    std::thread send_thread{[&] {
        for (size_t at = 0; at < wire.size();) {
            const ssize_t n = ::send(sender, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += n;
        }
    }};
    const HeapRoom room{LEN};
    std::vector<uint8_t> buf(read_size);
    // A read may end inside the next message: its rest waits for the next round.
    Span<const uint8_t> pending;
    for (auto _ : state) {
        while (true) {
            if (pending.empty()) {
                const ssize_t n = ::recv(receiver, buf.data(), buf.size(), 0);
                if (n <= 0) std::abort();
                pending = Span<const uint8_t>{buf.data(), static_cast<size_t>(n)};
            }
            if (!b.AcceptBytes(pending)) std::abort();
            if (b.HasCompleteMessage()) break;
        }
        TakeMessage(b);
    }
    send_thread.join();
    ::close(sender);
    ::close(receiver);
    state.SetBytesProcessed(state.iterations() * LEN);
}
BENCHMARK(V2TransportReceiveFromSocket)->ArgName("read")->Arg(65536)->Arg(262144)->Arg(1048576)->Iterations(256);

void V2Handshake(benchmark::State& state)
{
    Setup();
    const CKey key_a = GenerateRandomKey(), key_b = GenerateRandomKey();
    const std::array<std::byte, 32> ent{};
    for (auto _ : state) {
        V2Transport a{0, true, key_a, ent, {}}, b{1, false, key_b, ent, {}};
        Pump(a, b);
        Pump(b, a);
        Pump(a, b);
        benchmark::DoNotOptimize(b.QueryInfo());
    }
}
BENCHMARK(V2Handshake)->Unit(benchmark::kMicrosecond);

} // namespace

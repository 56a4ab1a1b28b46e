// The encrypted peer transport beside the primitives it is built from, so that ratios can be read
// from one run: V2TransportRoundTrip/1048576 (one 1 MiB "block" queued, written, read and taken)
// vs AEADChaCha20Poly1305RoundTrip/1048576 (encrypting and decrypting the same bytes once), and
// V2Handshake (two transports from construction to an established session, keys made beforehand)
// vs EllSwiftXdh (one ElligatorSwift key exchange, in keys.cpp).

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
#include <vector>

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

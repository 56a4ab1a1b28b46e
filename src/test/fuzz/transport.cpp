// libFuzzer targets for the encrypted transport: v2_handshake (below) for the bytes before and
// during the handshake, and transport, whose first input byte picks a mode:
//   even: two transports with fixed keys exchange messages; the input chooses the messages, how
//         the byte streams are cut and when each side reads. Every message must arrive whole, in
//         order, however the streams are split, and no side may report a protocol error.
//   odd:  a cipher-level peer completes the handshake with a responding transport and then sends
//         frames whose contents and header bytes the input chooses, as a hostile peer could.
//         The transport must either keep going or refuse, never crash, and any message it hands
//         over must respect its type's payload limit.
#include <test/fuzz/fuzz.h>

#include <bip324.h>
#include <net_transport.h>
#include <protocol.h>
#include <script/key.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

CKey FixedKey(uint8_t seed)
{
    std::array<unsigned char, 32> secret{};
    secret.fill(seed);
    CKey key;
    key.SetSecret(secret, true);
    return key;
}

/** The two sides' fixed keys with their public keys' encodings, made once: under the sanitizers
 *  an encoding costs as much as the rest of an input. */
struct FixedKeys {
    CKey key[2]{FixedKey(1), FixedKey(2)};
    EllSwiftPubKey pubkey[2]{key[0].EllSwiftCreate(std::array<std::byte, 32>{}),
                             key[1].EllSwiftCreate(std::array<std::byte, 32>{})};
};

const FixedKeys& Keys()
{
    static const FixedKeys keys;
    return keys;
}

void InitTransport()
{
    FuzzInitRegtest();
    (void)Keys();
}

struct Side {
    V2Transport transport;
    std::deque<std::pair<std::string, std::vector<unsigned char>>> to_send; // not yet queued
    std::deque<std::pair<std::string, std::vector<unsigned char>>> in_flight; // queued, not yet received
};

/** Moves up to `limit` bytes from one side to the other, taking completed messages. */
void Deliver(Side& from, Side& to, size_t limit)
{
    if (!from.to_send.empty()) {
        CSerializedNetMsg msg;
        msg.m_type = from.to_send.front().first;
        msg.data = from.to_send.front().second;
        if (from.transport.QueueMessage(msg)) {
            from.in_flight.push_back(std::move(from.to_send.front()));
            from.to_send.pop_front();
        }
    }
    const auto out = from.transport.PeekBytesToSend(!from.to_send.empty());
    Span<const uint8_t> bytes = out.bytes.first(std::min(limit, out.bytes.size()));
    const size_t n = bytes.size();
    while (!bytes.empty()) {
        Check(to.transport.AcceptBytes(bytes));
        if (to.transport.HasCompleteMessage()) {
            bool reject{true};
            CNetMessage msg = to.transport.GetReceivedMessage(std::chrono::microseconds{0}, reject);
            Check(!reject && !from.in_flight.empty());
            const auto& expected = from.in_flight.front();
            Check(msg.m_type == expected.first && msg.m_payload.size() == expected.second.size());
            Check(std::equal(expected.second.begin(), expected.second.end(),
                             reinterpret_cast<const unsigned char*>(msg.m_payload.data())));
            from.in_flight.pop_front();
            // Handed back as the message handler does, so a later message may land in this one's storage.
            to.transport.RecycleReceiveBuffer(msg.m_payload.TakeStorage());
        }
    }
    from.transport.MarkBytesSent(n);
}

void PairMode(FuzzInput& in)
{
    const FixedKeys& keys = Keys();
    Side a{V2Transport{1, true, keys.key[0], keys.pubkey[0], in.Bytes(in.Byte() * 16)}, {}, {}};
    Side b{V2Transport{2, false, keys.key[1], keys.pubkey[1], in.Bytes(in.Byte() * 16)}, {}, {}};
    const std::array<const char*, 5> types{"ping", "version", "tx", "block", "sendtxrcncl"};
    // Three input bytes can ask for a 2 MB message, which is built, encrypted, decrypted and
    // compared byte by byte: that cost 12 ms an input under the sanitizers (58 inputs a second),
    // for no framing the transport does not also take with small payloads (a frame holds up to
    // 16 MB, so no message here spans two). The budget keeps each input's payloads to 16 KB,
    // four times the longest garbage run, so messages still cross many deliveries.
    size_t payload_budget{16 * 1024};
    while (!in.Empty()) {
        const uint8_t op = in.Byte();
        Side& from = (op & 1) ? b : a;
        Side& to = (op & 1) ? a : b;
        if (op & 2) {
            // Within every type's limit.
            const size_t size = std::min<size_t>(in.U16() * ((op & 4) ? 30 : 1), payload_budget);
            payload_budget -= size;
            std::vector<unsigned char> payload(size);
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7 + op);
            from.to_send.emplace_back(types[(op >> 3) % types.size()], std::move(payload));
        } else {
            Deliver(from, to, 1 + in.U16() * ((op & 4) ? 64 : 1));
        }
    }
    // Everything sent must arrive.
    for (int round = 0; round < 10000 && (!a.to_send.empty() || !b.to_send.empty() || !a.in_flight.empty() ||
                                          !b.in_flight.empty() || !a.transport.PeekBytesToSend(false).bytes.empty() ||
                                          !b.transport.PeekBytesToSend(false).bytes.empty());
         ++round) {
        Deliver(a, b, SIZE_MAX);
        Deliver(b, a, SIZE_MAX);
    }
    Check(a.in_flight.empty() && b.in_flight.empty() && a.to_send.empty() && b.to_send.empty());
}

/** Hands all of `bytes` to `t`, taking each completed message, which must respect its type's
 *  payload limit; false once the transport refuses. */
bool FeedAll(V2Transport& t, Span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        if (!t.AcceptBytes(bytes)) return false;
        if (t.HasCompleteMessage()) {
            bool reject;
            CNetMessage msg = t.GetReceivedMessage(std::chrono::microseconds{0}, reject);
            Check(msg.m_payload.size() <= PayloadLimitForType(msg.m_type));
            t.RecycleReceiveBuffer(msg.m_payload.TakeStorage());
        }
    }
    return true;
}

void HostileMode(FuzzInput& in)
{
    const FixedKeys& keys = Keys();
    V2Transport t{1, false, keys.key[0], keys.pubkey[0], {}};
    BIP324Cipher peer{keys.key[1], keys.pubkey[1]};
    const Span<const std::byte> key{peer.GetOurPubKey().data(), EllSwiftPubKey::size()};
    const auto feed = [&](Span<const std::byte> bytes) { return FeedAll(t, UCharSpanCast(bytes)); };
    Check(feed(key));
    const auto theirs = t.PeekBytesToSend(false).bytes;
    Check(theirs.size() >= 64);
    peer.DeriveSessionKeys(EllSwiftPubKey{std::as_bytes(theirs.first(64))}, true);
    std::vector<std::byte> handshake(peer.GetSendGarbageTerminator().begin(), peer.GetSendGarbageTerminator().end());
    handshake.resize(handshake.size() + BIP324Cipher::EXPANSION);
    peer.Encrypt({}, {}, false, std::span{handshake}.last(BIP324Cipher::EXPANSION));
    Check(feed(handshake));
    while (!in.Empty()) {
        const uint8_t header = in.Byte();
        std::vector<uint8_t> contents = in.Bytes(in.U16());
        if (header & 0x20 && contents.size() >= 9) {
            // Often a well-formed first frame, so that assembly is reached.
            contents[0] = contents[0] % 33;
            if (contents[0] == 0 && contents.size() < 21) contents[0] = 18;
        }
        std::vector<std::byte> frame(contents.size() + BIP324Cipher::V3_EXPANSION);
        peer.EncryptV3(std::as_bytes(std::span{contents}), {}, std::byte((header & 0xC0) | (header & 0x10 ? 1 : 0)),
                       frame);
        if (!feed(frame)) return;
    }
}

/** Feeds `bytes` to `t` in pieces of the input's choosing; false once the transport refuses. */
bool FeedInPieces(V2Transport& t, FuzzInput& in, Span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        const Span<const uint8_t> piece = bytes.first(std::min<size_t>(bytes.size(), 1 + in.Byte() * 32));
        bytes = bytes.subspan(piece.size());
        if (!FeedAll(t, piece)) return false;
    }
    return true;
}

} // namespace

// The bytes of a hostile peer before and during the handshake. The first byte picks the side
// (initiating or responding) and whether the peer's first 64 bytes are a real key; then come
// garbage of the input's length, and with a real key optionally the real garbage terminator
// followed by the peer's packets, encrypted as the peer would, whose ignore bits and contents the
// input chooses: decoys, then the version packet that ends the handshake. Then whatever the input
// holds, all in pieces the input chooses. A responder may also meet the first bytes of an
// unencrypted version message. The transport keeps going or refuses, never reads past the
// garbage limit, never crashes.
FUZZ_TARGET_INIT(v2_handshake, InitTransport)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    const FixedKeys& keys = Keys();
    const bool initiating = mode & 1;
    V2Transport t{1, initiating, keys.key[0], keys.pubkey[0], {}};
    if (mode & 2) {
        const auto key = UCharSpanCast(Span<const std::byte>{keys.pubkey[1].data(), EllSwiftPubKey::size()});
        if (!FeedInPieces(t, in, key)) return;
        const auto ours = t.PeekBytesToSend(false).bytes;
        // The session is the fixed keys' (see FixedKeys), so the transport must offer its own.
        Check(ours.size() >= EllSwiftPubKey::size() &&
              std::memcmp(ours.data(), keys.pubkey[0].data(), EllSwiftPubKey::size()) == 0);
        const std::vector<uint8_t> garbage = in.Bytes(in.U16() % (2 * V2Transport::MAX_GARBAGE_AND_TERMINATOR));
        if (!FeedInPieces(t, in, garbage)) return;
        if (mode & 4) {
            // Random bytes never pass the packets' authentication: without the peer's cipher no
            // input would reach the handshake's packets.
            BIP324Cipher peer{keys.key[1], keys.pubkey[1]};
            peer.DeriveSessionKeys(keys.pubkey[0], /*initiator=*/!initiating);
            if (!FeedInPieces(t, in, UCharSpanCast(peer.GetSendGarbageTerminator()))) return;
            // The first packet after the terminator authenticates the garbage before it.
            bool first{true};
            while (!in.Empty()) {
                const bool decoy = in.Byte() & 1;
                const std::vector<uint8_t> contents =
                    in.Bytes(in.U16() % (4 * V2Transport::MAX_GARBAGE_AND_TERMINATOR));
                std::vector<std::byte> packet(contents.size() + BIP324Cipher::EXPANSION);
                peer.Encrypt(std::as_bytes(std::span{contents}),
                             first ? std::as_bytes(std::span{garbage}) : std::span<const std::byte>{}, decoy, packet);
                first = false;
                if (!FeedInPieces(t, in, UCharSpanCast(Span<const std::byte>{packet}))) return;
                if (!decoy) break;
            }
        }
    }
    const std::vector<uint8_t> rest = in.Rest();
    (void)FeedInPieces(t, in, rest);
}

FUZZ_TARGET_INIT(transport, InitTransport)
{
    FuzzInput in{buffer};
    if (in.Byte() & 1) {
        HostileMode(in);
    } else {
        PairMode(in);
    }
}

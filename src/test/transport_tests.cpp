/*
 * Tests the message transport from both ends: a V2Transport on one side and, on the other, either
 * a second V2Transport or RawPeer, which builds and reads wire bytes with the cipher alone. Bytes
 * leave a transport through Drain and enter it through Feed, which also takes out finished
 * messages and checks their sizes. Link runs the handshake for tests that start from an open
 * session. The ciphers move on with each packet, so RawPeer's packets must be fed, and the
 * transport's frames decrypted, in the order they were made. The cases cover detection, handshake,
 * framing, logged errors, memory use and two threads sharing one transport.
 */
#include <net_transport.h>

#include <consensus/weight_limit.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <node/connection_types.h>
#include <protocol.h>
#include <test/util/child_log.h>
#include <test/util/counting_allocator.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/endian.h>
#include <util/hex.h>
#include <util/random.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Span<const std::byte> ByteSpan(const Bytes& b) { return std::as_bytes(std::span{b}); }

/** All bytes the transport has to send, marked as sent. */
Bytes Drain(Transport& t)
{
    Bytes out;
    while (true) {
        const auto pending = t.PeekBytesToSend(false);
        if (pending.bytes.empty()) break;
        // Copied before MarkBytesSent, because the peeked bytes belong to the transport, which
        // releases its send buffer once they are marked as written.
        out.insert(out.end(), pending.bytes.begin(), pending.bytes.end());
        t.MarkBytesSent(pending.bytes.size());
    }
    return out;
}

// Type and payload of one received message, comparable as a whole so that tests can match complete
// lists of sent and received messages.
struct Received {
    std::string type;
    Bytes payload;
    friend bool operator==(const Received&, const Received&) = default;
};

/** Feeds bytes as the socket thread does, taking every completed message. */
bool Feed(Transport& t, Span<const uint8_t> bytes, std::vector<Received>* got = nullptr)
{
    // AcceptBytes advances the span past what it consumed. It may stop at the end of a message
    // with bytes left over, so the message is taken out before the next round offers the rest.
    while (!bytes.empty()) {
        if (!t.AcceptBytes(bytes)) return false;
        if (t.HasCompleteMessage()) {
            bool reject{true};
            CNetMessage msg = t.GetReceivedMessage(std::chrono::microseconds{7}, reject);
            EXPECT_FALSE(reject);
            // The expected size is the payload plus 25, however the type was encoded and however
            // many frames were used. A ping of 8 bytes takes 42 bytes on the wire (a frame of 17
            // plus 25) but must report 33.
            EXPECT_EQ(msg.m_wire_size, msg.m_payload_size + 25);
            EXPECT_EQ(msg.m_payload_size, msg.m_payload.size());
            // The receive time has to be the one passed in above, not one read from a clock.
            EXPECT_EQ(msg.m_time.count(), 7);
            const auto* p = reinterpret_cast<const uint8_t*>(msg.m_payload.data());
            if (got) got->push_back({msg.m_type, Bytes(p, p + msg.m_payload.size())});
        } else if (!bytes.empty()) {
            ADD_FAILURE() << "bytes left without a complete message";
            return false;
        }
    }
    return true;
}

// Builds a message of the given size whose bytes are mostly the fill value. Every 4,099th byte,
// from the first on, holds its offset divided by 4,096 instead (1 at offset 4099, 2 at 8198), so
// that misplaced or repeated pieces of a large payload show up in a comparison.
CSerializedNetMsg Msg(std::string type, size_t size, uint8_t fill = 0)
{
    CSerializedNetMsg m;
    m.m_type = std::move(type);
    m.data.assign(size, fill);
    for (size_t i = 0; i < size; i += 4099) m.data[i] = static_cast<uint8_t>(i >> 12); // not all alike
    return m;
}

/** The far end of a connection, built from the cipher alone, so that tests can read and write
 *  every byte of the wire form, including malformed ones. */
class RawPeer
{
public:
    // The initiator flag is this peer's own role. It must be the opposite of the transport's, or
    // the two sides would derive mismatched send and receive keys.
    explicit RawPeer(bool initiator, Bytes garbage = {})
        : m_key{GenerateRandomKey()}, m_cipher{m_key, std::array<std::byte, 32>{}}, m_initiator{initiator},
          m_garbage{std::move(garbage)}
    {
    }

    // The first bytes a peer sends: its 64-byte encoded public key, then garbage. They need no
    // session, so this can be called before ReadHandshake.
    Bytes KeyAndGarbage() const
    {
        const auto* k = reinterpret_cast<const uint8_t*>(m_cipher.GetOurPubKey().data());
        Bytes out(k, k + 64);
        out.insert(out.end(), m_garbage.begin(), m_garbage.end());
        return out;
    }

    /** Takes the transport's bytes; once its key has arrived, derives the session; once its
     *  garbage, terminator and version packet have arrived, returns true. Frames stay in m_inbox. */
    bool ReadHandshake(const Bytes& in)
    {
        m_inbox.insert(m_inbox.end(), in.begin(), in.end());
        // Keys are derived once. A call that returns false after this point keeps the session and
        // the remaining inbox, so a later call with more bytes carries on from the terminator
        // search.
        if (!m_cipher.IsInitialised()) {
            if (m_inbox.size() < 64) return false;
            m_cipher.DeriveSessionKeys(EllSwiftPubKey{ByteSpan(m_inbox).first(64)}, m_initiator);
            m_inbox.erase(m_inbox.begin(), m_inbox.begin() + 64);
        }
        // Both terminators come out of the key exchange, so neither can be looked for or sent
        // before DeriveSessionKeys has run.
        const auto term = m_cipher.GetReceiveGarbageTerminator();
        const auto* t = reinterpret_cast<const uint8_t*>(term.data());
        const auto it = std::search(m_inbox.begin(), m_inbox.end(), t, t + 16);
        if (it == m_inbox.end()) return false;
        m_their_garbage.assign(m_inbox.begin(), it);
        // The packet begins right after the 16-byte terminator and takes 21 bytes: 3 for the
        // encrypted length, then 18 for a header byte, one byte of contents and a 16-byte tag.
        const size_t start = (it - m_inbox.begin()) + 16;
        // Checked before the length is decrypted, because decrypting a length moves the cipher on
        // and cannot be repeated for the same packet when more bytes arrive.
        if (m_inbox.size() < start + 21) return false;
        const uint32_t len = m_cipher.DecryptLength(ByteSpan(m_inbox).subspan(start, 3));
        EXPECT_EQ(len, 1u) << "our version packet holds one byte";
        std::byte contents[1];
        bool ignore{true};
        // The garbage was sent in the clear. Passing it as associated data of the first packet
        // after the terminator makes decryption fail if any of it was changed on the way.
        EXPECT_TRUE(m_cipher.Decrypt(ByteSpan(m_inbox).subspan(start + 3, 18), std::as_bytes(std::span{m_their_garbage}),
                                     ignore, contents));
        EXPECT_FALSE(ignore);
        EXPECT_EQ(contents[0], std::byte{0x03});
        // Drops the garbage, terminator and version packet together, which leaves the inbox at the
        // start of the first message frame for ReadFrame.
        m_inbox.erase(m_inbox.begin(), m_inbox.begin() + start + 21);
        return true;
    }

    /** Terminator, decoys (the first carries the garbage as associated data) and version packet. */
    Bytes TerminatorAndVersion(size_t decoys = 0, Bytes version_contents = {})
    {
        const auto term = m_cipher.GetSendGarbageTerminator();
        const auto* t = reinterpret_cast<const uint8_t*>(term.data());
        Bytes out(t, t + 16);
        // The loop makes one packet more than there are decoys, and the last is the version
        // packet. With two decoys the contents are 0 bytes, 7 bytes, then version_contents.
        for (size_t i = 0; i <= decoys; ++i) {
            const bool decoy = i < decoys;
            const Bytes contents = decoy ? Bytes(i * 7, 0xdd) : version_contents;
            // The garbage goes with packet 0 whether that is a decoy or the version packet; later
            // packets carry no associated data.
            Append(out, HandshakePacket(contents, i == 0 ? m_garbage : Bytes{}, decoy));
        }
        return out;
    }

    // One handshake packet, 20 bytes longer than its contents: 3 for the length, one for the
    // header and 16 for the tag. Each call uses up a step of the sending cipher, so a packet that
    // is built but not sent leaves later ones undecryptable.
    Bytes HandshakePacket(const Bytes& contents, const Bytes& aad, bool decoy)
    {
        Bytes p(contents.size() + 20);
        m_cipher.Encrypt(ByteSpan(contents), ByteSpan(aad), decoy, std::as_writable_bytes(std::span{p}));
        return p;
    }

    // One message frame, 25 bytes longer than its contents: 8 for the length, one for the header
    // and 16 for the tag. The caller picks the raw header byte, in which the tests use 0x80 for a
    // decoy and 0x40 for more frames to follow, so combinations that a transport would refuse can
    // be written too.
    Bytes Frame(const Bytes& contents, uint8_t header)
    {
        Bytes p(contents.size() + 25);
        m_cipher.EncryptV3(ByteSpan(contents), {}, std::byte{header}, std::as_writable_bytes(std::span{p}));
        return p;
    }

    // A first frame holds the encoded type, the payload size of the whole message as 8
    // little-endian bytes, and then the first piece of payload. The total is a separate argument
    // so that a test can announce one that does not match the payload. For a ping of 8 bytes this
    // gives 1 + 8 + 8 = 17 bytes.
    static Bytes FirstFrameContents(std::string_view type, uint64_t total, const Bytes& part)
    {
        Bytes c = EncodeMessageType(type);
        c.resize(c.size() + 8);
        WriteLE64(c.data() + c.size() - 8, total);
        c.insert(c.end(), part.begin(), part.end());
        return c;
    }

    /** A whole message in frames of the given payload sizes (the first one after the header). */
    Bytes Message(std::string_view type, const Bytes& payload, std::vector<size_t> parts = {})
    {
        // An empty payload still needs one frame to carry its type and total, so the list is never
        // left empty.
        if (parts.empty()) parts.push_back(payload.size());
        Bytes out;
        size_t pos = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            // The part sizes must add up to the payload size. They are used here as they are; the
            // sum is compared after the loop.
            const Bytes part(payload.begin() + pos, payload.begin() + pos + parts[i]);
            pos += parts[i];
            // Each frame but the last carries the 0x40 bit, which tells the receiver that the
            // message goes on.
            const uint8_t header = i + 1 < parts.size() ? 0x40 : 0;
            Append(out, Frame(i == 0 ? FirstFrameContents(type, payload.size(), part) : part, header));
        }
        EXPECT_EQ(pos, payload.size());
        return out;
    }

    /** Decrypts the next frame the transport sent. */
    struct FrameSeen {
        uint64_t len;
        bool ignore, more;
        Bytes contents;
    };
    // Appends the given bytes to the inbox and decrypts one frame from its front. An inbox shorter
    // than the smallest possible frame, 25 bytes, gives nullopt without a test failure; a cut-off
    // or undecryptable frame gives nullopt and a failure.
    std::optional<FrameSeen> ReadFrame(const Bytes& in = {})
    {
        m_inbox.insert(m_inbox.end(), in.begin(), in.end());
        if (m_inbox.size() < 25) return std::nullopt;
        FrameSeen f{};
        f.len = m_cipher.DecryptLengthV3(ByteSpan(m_inbox).first(8));
        // This is a failure rather than a reason to wait for more: the length has been decrypted
        // by now, and another call would try to decrypt it a second time.
        if (m_inbox.size() < f.len + 25) {
            ADD_FAILURE() << "incomplete frame";
            return std::nullopt;
        }
        // The output must have the exact contents size before decryption, as DecryptV3 writes into
        // the span it is given.
        f.contents.resize(f.len);
        if (!m_cipher.DecryptV3(ByteSpan(m_inbox).subspan(8, f.len + 17), {}, f.ignore, f.more,
                                std::as_writable_bytes(std::span{f.contents}))) {
            ADD_FAILURE() << "frame does not decrypt";
            return std::nullopt;
        }
        m_inbox.erase(m_inbox.begin(), m_inbox.begin() + f.len + 25);
        return f;
    }

    static void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

    CKey m_key;
    BIP324Cipher m_cipher;
    bool m_initiator;
    Bytes m_garbage;
    Bytes m_their_garbage;
    Bytes m_inbox;
};

class TransportTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite. Params() has to be set by then, since the
    // detection tests build their plain prefix from the chain's message start.
    static void SetUpTestSuite()
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
    }

    /** A responding transport and a raw initiator with the handshake done. */
    struct Link {
        V2Transport t;
        RawPeer raw;
        // The steps depend on each other: the transport answers only once it has the peer's key,
        // RawPeer derives its session from that answer, and only then can it make its terminator
        // and version packet. The transport reports V3 after it has read that packet. The checks
        // are EXPECT macros because the ASSERT ones return a value-less return, which a
        // constructor does not allow.
        Link(NodeId id, Bytes garbage = {}) : t{id, false}, raw{true, std::move(garbage)}
        {
            EXPECT_TRUE(Feed(t, raw.KeyAndGarbage()));
            EXPECT_TRUE(raw.ReadHandshake(Drain(t)));
            EXPECT_TRUE(Feed(t, raw.TerminatorAndVersion()));
            EXPECT_EQ(t.QueryInfo().protocol_type, TransportProtocolType::V3);
        }
    };

    // The first 16 bytes a plain-text peer sends: 4 of message start, then the type "version"
    // padded with zeros to 12.
    static Bytes PlainPrefix(const MessageStartChars& magic)
    {
        Bytes p(magic.begin(), magic.end());
        for (char c : std::string_view{"version"}) p.push_back(static_cast<uint8_t>(c));
        p.resize(16, 0);
        return p;
    }
};

TEST_F(TransportTest, TypeTexts)
{
    const std::vector<std::pair<ConnectionType, std::string>> conns{
        {ConnectionType::INBOUND, "inbound"},
        {ConnectionType::OUTBOUND_FULL_RELAY, "outbound-full-relay"},
        {ConnectionType::MANUAL, "manual"},
        {ConnectionType::FEELER, "feeler"},
        {ConnectionType::BLOCK_RELAY_ONLY, "block-relay-only"},
        {ConnectionType::ADDR_FETCH, "addr-fetch"},
    };
    for (const auto& [type, text] : conns) EXPECT_EQ(ConnectionTypeAsString(type), text);
    // Pins the numeric value as well as the name, so that reordering the enumerators is noticed.
    EXPECT_EQ(static_cast<int>(ConnectionType::BLOCK_RELAY_ONLY), 4);
    EXPECT_EQ(TransportTypeAsString(TransportProtocolType::DETECTING), "detecting");
    EXPECT_EQ(TransportTypeAsString(TransportProtocolType::V1), "v1");
    EXPECT_EQ(TransportTypeAsString(TransportProtocolType::V2), "v2");
    EXPECT_EQ(TransportTypeAsString(TransportProtocolType::V3), "v3");
}

TEST_F(TransportTest, MemoryAccounting)
{
    CSerializedNetMsg small;
    small.m_type = "ping";
    // A short type fits inside the string object and there is no data, so the count covers the
    // record alone.
    EXPECT_EQ(small.GetMemoryUsage(), 56u);
    CSerializedNetMsg hundred;
    hundred.m_type = "tx";
    // Reserving first fixes the capacity at exactly 100, which the count depends on. Those 100
    // bytes are expected to add 128, so the figure is the cost of the heap block and not the
    // number of bytes asked for.
    hundred.data.reserve(100);
    hundred.data.resize(100);
    ASSERT_EQ(hundred.data.capacity(), 100u);
    EXPECT_EQ(hundred.GetMemoryUsage(), 56u + 128u);
    hundred.m_type = std::string(40, 'x'); // held outside the record
    EXPECT_EQ(hundred.GetMemoryUsage(), 56u + 128u + transport_detail::HeapBlockSize(hundred.m_type.capacity()));

    V2Transport responder{1, false};
    // The figure for a transport with nothing to send. The handshake test expects the same 24
    // after each message has been written out.
    EXPECT_EQ(responder.SendMemoryUsage(), 24u);
    EXPECT_TRUE(responder.PeekBytesToSend(true).bytes.empty()) << "nothing before the peer shows it is encrypted";
    EXPECT_FALSE(responder.WantsPlainReconnect());
}

TEST_F(TransportTest, HandshakeBetweenTwoTransports)
{
    const CKey key_i = GenerateRandomKey(), key_r = GenerateRandomKey();
    const std::array<std::byte, 32> ent{};
    // Fixed garbage lengths make the byte counts below exact, and 4,095 is also the longest
    // garbage a peer accepts.
    V2Transport initiator{1, true, key_i, ent, Bytes(300, 0x55)};
    V2Transport responder{2, false, key_r, ent, Bytes(4095, 0x66)};
    EXPECT_FALSE(initiator.WantsPlainReconnect());

    // The initiator offers key and garbage at once; the responder nothing yet.
    const auto first = initiator.PeekBytesToSend(true);
    EXPECT_EQ(first.bytes.size(), 64u + 300u);
    EXPECT_FALSE(first.more) << "no message can be taken before the peer's key";
    EXPECT_EQ(first.message_type, "");
    EXPECT_TRUE(responder.PeekBytesToSend(false).bytes.empty());
    CSerializedNetMsg early = Msg("ping", 8);
    // The initiator still has its key and garbage unsent and no session to encrypt with, so the
    // message has to stay with the caller, who can offer it again later.
    EXPECT_FALSE(initiator.QueueMessage(early));
    EXPECT_EQ(early.data.size(), 8u) << "a refused message is left unchanged";

    for (Transport* t : {static_cast<Transport*>(&initiator), static_cast<Transport*>(&responder)}) {
        EXPECT_EQ(t->QueryInfo().protocol_type, TransportProtocolType::DETECTING);
        EXPECT_FALSE(t->QueryInfo().session);
    }
    // The first of three passes. The responder gets key and garbage and can answer with its own
    // key, garbage, terminator and version packet. The second pass completes the initiator, and
    // the third brings the responder the initiator's terminator and version packet.
    ASSERT_TRUE(Feed(responder, Drain(initiator)));
    EXPECT_EQ(responder.QueryInfo().protocol_type, TransportProtocolType::DETECTING);
    ASSERT_TRUE(Feed(initiator, Drain(responder)));
    EXPECT_EQ(initiator.QueryInfo().protocol_type, TransportProtocolType::V3);
    EXPECT_EQ(responder.QueryInfo().protocol_type, TransportProtocolType::DETECTING) << "version packet not yet seen";
    ASSERT_TRUE(Feed(responder, Drain(initiator)));
    const TransportInfo ri = responder.QueryInfo(), ii = initiator.QueryInfo();
    EXPECT_EQ(ri.protocol_type, TransportProtocolType::V3);
    // Both sides must show the same session id, since a difference would mean that they had not
    // agreed on the same keys.
    ASSERT_TRUE(ri.session && ii.session);
    EXPECT_EQ(*ri.session, *ii.session);

    // Messages both ways, one at a time, each transport's buffer emptied between them.
    std::vector<Received> got;
    for (const auto& [type, size] : std::vector<std::pair<std::string, size_t>>{{"ping", 8}, {"version", 120}, {"verack", 0}, {"tx", 70000}}) {
        for (auto [from, to] : {std::pair{&initiator, &responder}, std::pair{&responder, &initiator}}) {
            CSerializedNetMsg m = Msg(type, size, 3);
            // Copied beforehand, because a message that QueueMessage accepts is emptied, as the
            // checks after the call show.
            const Bytes payload = m.data;
            ASSERT_TRUE(from->QueueMessage(m));
            EXPECT_TRUE(m.data.empty());
            EXPECT_EQ(m.data.capacity(), 0u);
            EXPECT_EQ(from->PeekBytesToSend(true).message_type, type);
            // The argument says that another message is waiting, and with the session open the
            // transport passes that on. Before the peer's key had arrived, the same argument gave
            // false.
            EXPECT_TRUE(from->PeekBytesToSend(true).more);
            CSerializedNetMsg second = Msg("pong", 8);
            EXPECT_FALSE(from->QueueMessage(second)) << "bytes of the last message still unsent";
            got.clear();
            ASSERT_TRUE(Feed(*to, Drain(*from), &got));
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], (Received{type, payload}));
            EXPECT_EQ(from->SendMemoryUsage(), 24u) << "the send buffer is released once written";
        }
    }
}

TEST_F(TransportTest, SendFramesAndMorePatterns)
{
    // Lets the transport take a 40 MB block from the peer too.
    struct WeightLimitGuard {
        // Raises the block limit for this test only. The destructor puts FLEX_WEIGHT_START back
        // even when an ASSERT leaves the test early, so later tests do not run with the raised
        // limit.
        WeightLimitGuard() { SetTipBlockWeightLimit(40'000'000); }
        ~WeightLimitGuard() { SetTipBlockWeightLimit(FLEX_WEIGHT_START); }
    } raised_limit;
    struct Case {
        std::string type;
        size_t size;
        std::vector<uint64_t> frame_lens;
    };
    // The expected lengths cover the contents, without the 25 extra bytes of each frame. "ping"
    // and "block" encode to one byte and "verack" to 13; the total adds 8. A block of 16,777,206
    // bytes therefore fills a frame of 16,777,215 exactly, and one byte more spills into a second
    // frame of length 1. For 40,000,000 bytes, 40,000,009 less two full frames leaves 6,445,579.
    const std::vector<Case> cases{
        {"ping", 8, {17}},
        {"verack", 0, {21}},
        {"block", 0, {9}},
        {"block", 16'777'206, {16'777'215}},
        {"block", 16'777'207, {16'777'215, 1}},
        {"block", 40'000'000, {16'777'215, 16'777'215, 6'445'579}},
    };
    Link link{5};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + std::to_string(c.size));
        CSerializedNetMsg m = Msg(c.type, c.size, 9);
        const Bytes payload = m.data;
        ASSERT_TRUE(link.t.QueueMessage(m));
        const Bytes wire = Drain(link.t);
        uint64_t expected_wire = 0;
        for (uint64_t l : c.frame_lens) expected_wire += l + 25;
        EXPECT_EQ(wire.size(), expected_wire);
        // Replaces the inbox instead of adding to it. Nothing is lost, because each case ends by
        // checking that the inbox is empty.
        link.raw.m_inbox = wire;
        Bytes assembled;
        for (size_t i = 0; i < c.frame_lens.size(); ++i) {
            auto f = link.raw.ReadFrame();
            ASSERT_TRUE(f);
            EXPECT_EQ(f->len, c.frame_lens[i]);
            EXPECT_EQ(f->more, i + 1 < c.frame_lens.size());
            EXPECT_FALSE(f->ignore);
            size_t skip = 0;
            if (i == 0) {
                Span<const uint8_t> view{f->contents};
                EXPECT_EQ(DecodeMessageType(view), c.type);
                ASSERT_GE(view.size(), 8u);
                EXPECT_EQ(ReadLE64(view.data()), c.size);
                // DecodeMessageType moves the view past the type, so the difference in size is the
                // length of the type, and 8 more skips the total. For ping that is 17 - 16 + 8 =
                // 9, which leaves the 8 payload bytes.
                skip = f->contents.size() - view.size() + 8;
            }
            assembled.insert(assembled.end(), f->contents.begin() + skip, f->contents.end());
        }
        EXPECT_TRUE(link.raw.m_inbox.empty());
        EXPECT_TRUE(assembled == payload);

        // And the other way: the same frames, received.
        std::vector<size_t> parts;
        for (size_t i = 0; i < c.frame_lens.size(); ++i) {
            // Turns frame lengths back into payload pieces by taking the type and total off the
            // first one. For ping, 17 - (1 + 8) gives 8.
            parts.push_back(c.frame_lens[i] - (i == 0 ? EncodeMessageType(c.type).size() + 8 : 0));
        }
        std::vector<Received> got;
        ASSERT_TRUE(Feed(link.t, link.raw.Message(c.type, payload, parts), &got));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, c.type);
        EXPECT_TRUE(got[0].payload == payload);
    }

    // Size limits on the send side: only non-block types are bounded.
    CSerializedNetMsg tx = Msg("tx", 4'000'001);
    EXPECT_TRUE(link.t.IsOversizedMessage(tx));
    EXPECT_FALSE(link.t.QueueMessage(tx));
    EXPECT_EQ(tx.data.size(), 4'000'001u);
    CSerializedNetMsg tx_max = Msg("tx", 4'000'000);
    EXPECT_FALSE(link.t.IsOversizedMessage(tx_max));
    // The same 4,000,001 bytes under another type: the limit goes by the type, so the message just
    // refused is now accepted.
    tx.m_type = "block";
    EXPECT_FALSE(link.t.IsOversizedMessage(tx));
    EXPECT_TRUE(link.t.QueueMessage(tx));
    Drain(link.t);
}

TEST_F(TransportTest, MessagesAreQueuedWhileALargePacketIsDecrypted)
{
    // The socket thread decrypts a 4 MB message in one call while this thread keeps queueing
    // pings: sends must not wait for the receive side. A ping that had to wait could only
    // complete at the very edges of the decryption; so a round counts when many complete inside
    // it. The two threads must run at the same time for a round to show anything: each gets a
    // core of its own (threads left to the scheduler on a busy machine often share one and take
    // turns), and rounds go on until one counts, for up to half a minute, as other load may take
    // them.
    using Clock = std::chrono::steady_clock;
    cpu_set_t allowed;
    // Reads the cores this thread may run on, which can be fewer than the machine has, and picks
    // the first two of them.
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    if (cpus.size() < 2) GTEST_SKIP() << "needs two cores for two threads at once";
    const auto pin = [](int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return ::sched_setaffinity(0, sizeof(one), &one) == 0;
    };
    ASSERT_TRUE(pin(cpus[0]));
    // Gives the test thread its former set of cores back on every way out of the test, so that
    // later tests are not held to one core.
    struct Unpin {
        const cpu_set_t& allowed;
        ~Unpin() { (void)::sched_setaffinity(0, sizeof(allowed), &allowed); }
    } unpin{allowed};
    Link link{9};
    const Bytes payload = Msg("tx", 4'000'000, 1).data;
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds{30};
    int best = 0;
    int rounds = 0;
    while (best < 10 && Clock::now() < give_up) {
        ++rounds;
        // Built anew each round, because the transport's cipher has moved past the previous copy
        // and could not decrypt it a second time.
        const Bytes wire = link.raw.Message("tx", payload, {payload.size()});
        std::atomic<int> pings{0};
        std::atomic<bool> done{false};
        Clock::time_point begin, end;
        std::thread receiver{[&] {
            EXPECT_TRUE(pin(cpus[1]));
            // Decrypting just as a ping goes out, so that the partner holds its core right then:
            // one that waited for the start instead, with yields, could hand its core away.
            const int before = pings.load();
            // Spins until the other loop has finished at least one more ping, which shows that it
            // is running before the timed decryption starts.
            while (pings.load() == before) {}
            Span<const uint8_t> bytes{wire};
            begin = Clock::now();
            EXPECT_TRUE(link.t.AcceptBytes(bytes));
            end = Clock::now();
            done = true;
        }};
        std::vector<Clock::time_point> queued;
        while (!done) {
            CSerializedNetMsg ping = Msg("ping", 8);
            // The time is taken after QueueMessage returns, so it marks a completed call. A call
            // that had waited for the decryption would get a time at or past its end.
            if (link.t.QueueMessage(ping)) queued.push_back(Clock::now());
            // Empties the send buffer, since the transport refuses a message while bytes of the
            // last one are unsent.
            Drain(link.t);
            ++pings;
        }
        // Only after the join may begin and end be read here, as they are plain variables written
        // by the other thread.
        receiver.join();
        ASSERT_TRUE(link.t.HasCompleteMessage());
        bool reject{true};
        // Takes the message out so that the transport can receive the next round's packet.
        EXPECT_EQ(link.t.GetReceivedMessage(std::chrono::microseconds{0}, reject).m_payload_size, payload.size());
        // Counts pings completed strictly inside the decryption and keeps the best round, so one
        // undisturbed round is enough to pass.
        best = std::max<int>(best, std::count_if(queued.begin(), queued.end(),
                                                 [&](Clock::time_point t) { return t > begin && t < end; }));
    }
    EXPECT_GE(best, 10) << "a queued message waited for the decryption of a received one (" << rounds << " rounds)";
}

TEST_F(TransportTest, InboundDetection)
{
    const Bytes ours = PlainPrefix(Params().MessageStart());

    // Exactly the plain prefix: refused at the 16th byte, nothing sent.
    {
        V2Transport t{1, false};
        // Fed byte by byte to show that 15 matching bytes are not yet enough to refuse the peer.
        for (size_t i = 0; i < 15; ++i) ASSERT_TRUE(Feed(t, std::span{ours}.subspan(i, 1))) << i;
        EXPECT_TRUE(t.PeekBytesToSend(false).bytes.empty());
        EXPECT_FALSE(Feed(t, std::span{ours}.subspan(15, 1)));
        EXPECT_TRUE(t.PeekBytesToSend(false).bytes.empty());
    }
    // Ten matching bytes then a difference: encrypted, and our key and garbage queued at once.
    {
        V2Transport t{2, false, GenerateRandomKey(), std::array<std::byte, 32>{}, Bytes(33, 1)};
        Bytes start(ours.begin(), ours.begin() + 10);
        ASSERT_TRUE(Feed(t, start));
        EXPECT_TRUE(t.PeekBytesToSend(false).bytes.empty());
        // The eleventh byte differs in one bit, which rules out a plain peer. The answer is
        // exactly 97 bytes, key and garbage, because the terminator needs the peer's whole 64-byte
        // key and only 11 bytes of it have come.
        ASSERT_TRUE(Feed(t, Bytes{static_cast<uint8_t>(ours[10] ^ 1)}));
        EXPECT_EQ(t.PeekBytesToSend(false).bytes.size(), 64u + 33u);
        EXPECT_EQ(t.QueryInfo().protocol_type, TransportProtocolType::DETECTING);
    }
    // A first byte unlike the message start: queued after that byte.
    {
        V2Transport t{3, false};
        ASSERT_TRUE(Feed(t, Bytes{static_cast<uint8_t>(ours[0] ^ 0x80)}));
        // This transport chose its own garbage, so its length is not known here and only the key's
        // 64 bytes are certain.
        EXPECT_GE(t.PeekBytesToSend(false).bytes.size(), 64u);
    }
}

TEST_F(TransportTest, GarbageLimit)
{
    // 4,095 bytes of garbage and the terminator pass; garbage without a terminator fails on the
    // 4,111th byte and not before.
    {
        Link link{1, Bytes(V2Transport::MAX_GARBAGE_LEN, 0x42)};
        std::vector<Received> got;
        ASSERT_TRUE(Feed(link.t, link.raw.Message("ping", Bytes(8, 1)), &got));
        EXPECT_EQ(got.size(), 1u);
    }
    {
        V2Transport t{2, false};
        RawPeer raw{true, Bytes(4096, 0x42)};
        Bytes stream = raw.KeyAndGarbage();
        // Leaves 4,110 bytes after the key. The longest valid garbage and its terminator take
        // 4,095 + 16 = 4,111, so a terminator could still end on the next byte. The byte fed below
        // rules that out.
        stream.resize(64 + 4110);
        ASSERT_TRUE(Feed(t, stream));
        EXPECT_FALSE(Feed(t, Bytes{0x42}));
    }
}

TEST_F(TransportTest, DecoysAreSkipped)
{
    V2Transport t{1, false};
    // Link always sends a bare version packet, so the handshake is spelled out here to put decoys
    // and contents into it.
    RawPeer raw{true, Bytes(20, 7)};
    ASSERT_TRUE(Feed(t, raw.KeyAndGarbage()));
    ASSERT_TRUE(raw.ReadHandshake(Drain(t)));
    // Two decoys before the version packet (the first authenticated with the garbage), and a
    // version packet with contents.
    ASSERT_TRUE(Feed(t, raw.TerminatorAndVersion(2, Bytes{1, 2, 3})));
    EXPECT_EQ(t.QueryInfo().protocol_type, TransportProtocolType::V3);
    // A decoy frame inside a message, and one with MORE set between messages.
    const Bytes payload(10, 0xab);
    Bytes stream = raw.Frame(RawPeer::FirstFrameContents("tx", 10, Bytes(payload.begin(), payload.begin() + 4)), 0x40);
    // Sits between the two halves of "tx". Its 50 bytes must not count towards the announced total
    // of 10, nor may its missing 0x40 bit end the message.
    RawPeer::Append(stream, raw.Frame(Bytes(50, 0), 0x80));
    RawPeer::Append(stream, raw.Frame(Bytes(payload.begin() + 4, payload.end()), 0x00));
    // A decoy's 0x40 bit must be ignored along with its contents; otherwise the first frame of
    // "pong" would be taken as the continuation of a message.
    RawPeer::Append(stream, raw.Frame(Bytes(3, 0), 0xC0));
    RawPeer::Append(stream, raw.Message("pong", Bytes(8, 2)));
    std::vector<Received> got;
    ASSERT_TRUE(Feed(t, stream, &got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Received{"tx", payload}));
    EXPECT_EQ(got[1], (Received{"pong", Bytes(8, 2)}));
}

TEST_F(TransportTest, EveryProtocolErrorLine)
{
    test::TempDir dir;
    // Runs in a child process so that its log can be searched on its own. The cases report through
    // the returned flag, and each uses a different peer id, which ties most of the expected lines
    // to one case.
    const auto outcome = test::RunInChild(dir.path(), [&] {
        bool ok = true;
        const auto expect_fail = [&](bool accepted) { ok = ok && !accepted; };
        {
            V2Transport t{101, false};
            expect_fail(Feed(t, PlainPrefix(Params().MessageStart())));
            ok = ok && t.PeekBytesToSend(false).bytes.empty();
        }
        {
            V2Transport t{102, false};
            // Refused once bytes beyond the first 16 arrive, as a plain peer sends them.
            Bytes plain = PlainPrefix({0xf9, 0xbe, 0xb4, 0xd9});
            plain.resize(24, 0);
            expect_fail(Feed(t, plain));
        }
        {
            V2Transport t{103, false};
            RawPeer raw{true, Bytes(4200, 0)};
            expect_fail(Feed(t, raw.KeyAndGarbage()));
        }
        // Runs the handshake up to the point where the transport waits for terminator and version
        // packet, then feeds what the tail function makes in their place. The tail runs last
        // because it needs the derived session.
        const auto handshake_then = [&](NodeId id, const std::function<Bytes(RawPeer&)>& tail) {
            V2Transport t{id, false};
            RawPeer raw{true};
            Feed(t, raw.KeyAndGarbage());
            raw.ReadHandshake(Drain(t));
            expect_fail(Feed(t, tail(raw)));
        };
        handshake_then(104, [](RawPeer& raw) {
            const auto term = raw.m_cipher.GetSendGarbageTerminator();
            const auto* p = reinterpret_cast<const uint8_t*>(term.data());
            Bytes out(p, p + 16);
            // The packet is encrypted in full, but just its 3 length bytes are sent after the
            // terminator. The refusal must therefore come from the length alone, without waiting
            // for the contents.
            Bytes packet = raw.HandshakePacket(Bytes(CurrentMaxProtocolMessageLength() + 14), {}, false);
            out.insert(out.end(), packet.begin(), packet.begin() + 3);
            return out;
        });
        handshake_then(105, [](RawPeer& raw) {
            Bytes out = raw.TerminatorAndVersion();
            // Changes one bit of the tag. The version packet is empty, hence the 0 bytes in the
            // expected line.
            out.back() ^= 1;
            return out;
        });
        // The same for errors after the handshake: the tail makes frames for an open session.
        const auto link_then = [&](NodeId id, const std::function<Bytes(RawPeer&)>& tail) {
            Link link{id};
            expect_fail(Feed(link.t, tail(link.raw)));
        };
        link_then(106, [](RawPeer& raw) {
            Bytes f = raw.Frame(Bytes(V2Transport::MaxFrameContents() + 1), 0);
            // Keeps only the encrypted length, so the transport has to refuse the frame before any
            // of its contents arrive.
            f.resize(8);
            return f;
        });
        link_then(107, [](RawPeer& raw) {
            Bytes f = raw.Message("ping", Bytes(8));
            f.back() ^= 0x10;
            return f;
        });
        // The frame is properly encrypted, but its header has a bit set besides the two the tests
        // use. It is expected to be reported in the same words as a bad tag.
        link_then(108, [](RawPeer& raw) { return raw.Frame(RawPeer::FirstFrameContents("ping", 8, Bytes(8)), 0x41); });
        // Eight bytes cannot hold a first frame, which needs at least one for the type and 8 for
        // the total.
        link_then(109, [](RawPeer& raw) { return raw.Frame(Bytes{18, 0, 0, 0, 0, 0, 0, 0}, 0); });
        // The total is one over the limit for this type and no payload follows, so the
        // announcement alone has to be refused.
        link_then(110, [](RawPeer& raw) { return raw.Frame(RawPeer::FirstFrameContents("tx", 4'000'001, {}), 0x40); });
        // Five bytes arrive for a total of 3. The next case passes its total of 6 only with the
        // second frame, at 4 + 3 = 7.
        link_then(111, [](RawPeer& raw) { return raw.Frame(RawPeer::FirstFrameContents("ping", 3, Bytes(5)), 0); });
        link_then(112, [](RawPeer& raw) {
            Bytes out = raw.Frame(RawPeer::FirstFrameContents("ping", 6, Bytes(4)), 0x40);
            RawPeer::Append(out, raw.Frame(Bytes(3), 0)); // a later frame past the total
            return out;
        });
        // All 4 announced bytes are there, yet the header promises more. The case after it is the
        // reverse: 4 of 10 bytes and no further frame promised.
        link_then(113, [](RawPeer& raw) { return raw.Frame(RawPeer::FirstFrameContents("ping", 4, Bytes(4)), 0x40); });
        link_then(114, [](RawPeer& raw) { return raw.Frame(RawPeer::FirstFrameContents("ping", 10, Bytes(4)), 0); });
        {
            V2Transport t{115, true};
            if (t.PeekBytesToSend(false).bytes.empty()) ok = false;
            // Two partial writes of the same handshake bytes; the start of the handshake must be
            // logged for the first and not again for the second.
            t.MarkBytesSent(10);
            t.MarkBytesSent(10);
        }
        return ok;
    });
    EXPECT_TRUE(outcome.success);
    const std::vector<std::string> lines{
        "V1 transport is not offered, peer=101",
        "V2 transport error: V1 peer with wrong MessageStart f9beb4d9",
        "V2 transport error: missing garbage terminator, peer=103",
        "V2 transport error: packet too large (" + std::to_string(CurrentMaxProtocolMessageLength() + 14) + " bytes), peer=104",
        "V2 transport error: packet decryption failure (0 bytes), peer=105",
        "V3 transport error: frame too large (" + std::to_string(V2Transport::MaxFrameContents() + 1) + " bytes), peer=106",
        "V3 transport error: packet decryption failure (17 bytes), peer=107",
        "V3 transport error: packet decryption failure (17 bytes), peer=108",
        "V3 transport error: invalid first frame (8 bytes), peer=109",
        "V3 transport error: tx total_payload too large (4000001), peer=110",
        "V3 transport error: assembled past total_payload, peer=111",
        "V3 transport error: assembled past total_payload, peer=112",
        "V3 transport error: MORE after complete payload, peer=113",
        "V3 transport error: short assembly, peer=114",
        "start sending v2 handshake to peer=115",
    };
    for (const auto& line : lines) EXPECT_NE(outcome.log.find(line), std::string::npos) << line << "\n" << outcome.log;
    // The two writes follow each other directly, so a second log entry would come right after the
    // first. That is why the search is for the line with another start of the same text behind it.
    EXPECT_EQ(outcome.log.find("start sending v2 handshake to peer=115\nstart sending"), std::string::npos)
        << "logged once, on the first bytes";
}

TEST_F(TransportTest, AnySplitGivesTheSameMessages)
{
    FastRandomContext rng{/*deterministic=*/true};
    // The key, entropy and garbage are shared by all transports of this test. The probe and the
    // transport under test then send the same public key, so a stream encrypted against one can be
    // decrypted by the other.
    const CKey key = GenerateRandomKey();
    const std::array<std::byte, 32> ent{};
    const Bytes our_garbage(rng.randrange(200), 0x11);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // The peer's whole stream, built against a transport with fixed key material.
        RawPeer raw{true, Bytes(rng.randrange(V2Transport::MAX_GARBAGE_LEN + 1), 0x5a)};
        Bytes stream = raw.KeyAndGarbage();
        {
            // Exists to give RawPeer an answer from which to derive the session. The bytes fed to
            // it are replayed from the start to the real transport further down.
            V2Transport probe{1, false, key, ent, our_garbage};
            ASSERT_TRUE(Feed(probe, stream));
            ASSERT_TRUE(raw.ReadHandshake(Drain(probe)));
        }
        RawPeer::Append(stream, raw.TerminatorAndVersion(rng.randrange(3)));
        std::vector<Received> sent;
        const std::vector<std::string> types{"ping", "version", "tx", "block", "addrv2", "sendtxrcncl"};
        for (int m = 0, n = 1 + rng.randrange(6); m < n; ++m) {
            Received msg{types[rng.randrange(types.size())], Bytes(rng.randrange(3) ? rng.randrange(200) : rng.randrange(70'000))};
            rng.FillBytes(msg.payload);
            std::vector<size_t> parts;
            // Cuts the payload at random points. The second condition gives an empty payload its
            // one part of 0. The loop stops as soon as nothing is left, so no frame follows a
            // complete payload, which the transport would refuse. A part of 0 before that is
            // allowed and makes an empty frame in the middle of a message.
            for (size_t left = msg.payload.size(); left > 0 || parts.empty();) {
                const size_t part = rng.randrange(3) ? left : rng.randrange(left + 1);
                parts.push_back(part);
                left -= part;
            }
            if (rng.randbool()) RawPeer::Append(stream, raw.Frame(Bytes(rng.randrange(40)), rng.randbool() ? 0x80 : 0xC0));
            RawPeer::Append(stream, raw.Message(msg.type, msg.payload, parts));
            sent.push_back(std::move(msg));
        }
        V2Transport t{1, false, key, ent, our_garbage};
        std::vector<Received> got;
        for (Span<const uint8_t> rest{stream}; !rest.empty();) {
            // Half of the reads are 1 to 3 bytes long, which cuts through lengths, headers and
            // tags; the others go up to 100,000 and can hold several messages at once.
            const size_t max_chunk = rng.randbool() ? 3 : 100'000;
            const size_t n = std::min<size_t>(rest.size(), 1 + rng.randrange(max_chunk));
            ASSERT_TRUE(Feed(t, rest.first(n), &got));
            rest = rest.subspan(n);
        }
        EXPECT_EQ(got, sent);
    }
}

TEST_F(TransportTest, PeakMemoryStaysNearTheFrameBound)
{
    // A frame announced longer than any valid message needs is refused at its length, before
    // anything is buffered, even with the whole 16 MiB in hand.
    {
        Link link{1};
        const Bytes huge = link.raw.Frame(Bytes(BIP324Cipher::MAX_AEAD_FRAME), 0x80);
        // Started after the frame has been built, so that the peer's own buffers are not counted.
        // The same order is kept in the blocks below.
        test::CountAllocations count;
        EXPECT_FALSE(Feed(link.t, huge));
        EXPECT_LT(count.Peak(), 64 * 1024);
    }
    // A largest transaction, arriving in socket-sized reads: at most the packet and one step of
    // buffer growth are held at once, and the payload reaches the message without a copy.
    {
        Link link{2};
        const Bytes payload(MAX_PROTOCOL_MESSAGE_PAYLOAD, 0x33);
        const Bytes stream = link.raw.Message("tx", payload);
        const int64_t packet = static_cast<int64_t>(stream.size());
        test::CountAllocations count;
        // AcceptBytes is called directly, because Feed would destroy the message after checking
        // it, while Held() below has to be read with the message still alive.
        for (Span<const uint8_t> rest{stream}; !rest.empty();) {
            Span<const uint8_t> chunk = rest.first(std::min<size_t>(rest.size(), 65536));
            rest = rest.subspan(chunk.size());
            ASSERT_TRUE(link.t.AcceptBytes(chunk));
            ASSERT_TRUE(chunk.empty());
        }
        ASSERT_TRUE(link.t.HasCompleteMessage());
        bool reject;
        const CNetMessage msg = link.t.GetReceivedMessage(std::chrono::microseconds{0}, reject);
        EXPECT_EQ(msg.m_payload.size(), payload.size());
        EXPECT_LE(count.Held(), packet + 4096) << "the message holds the packet buffer, nothing more";
        // While the buffer grows, the old and the new block exist side by side, which is where
        // twice the packet comes from. The other terms allow for the last reads and for what is
        // reserved ahead.
        EXPECT_LE(count.Peak(), 2 * packet + 2 * 65536 + static_cast<int64_t>(V2Transport::MAX_RESERVE_AHEAD));
    }
    // The same packet in one read: one buffer from arrival to the message, so a copy anywhere on
    // the way (decrypted contents, assembled payload, message stream) would double the peak.
    {
        Link link{3};
        const Bytes stream = link.raw.Message("tx", Bytes(MAX_PROTOCOL_MESSAGE_PAYLOAD, 0x44));
        const int64_t packet = static_cast<int64_t>(stream.size());
        test::CountAllocations count;
        {
            // The whole packet is visible in one read, so its buffer can have the right size from
            // the start, and the bound has no room for growth.
            Span<const uint8_t> view{stream};
            ASSERT_TRUE(link.t.AcceptBytes(view));
            bool reject;
            const CNetMessage msg = link.t.GetReceivedMessage(std::chrono::microseconds{0}, reject);
            EXPECT_EQ(msg.m_payload.size(), MAX_PROTOCOL_MESSAGE_PAYLOAD);
        }
        EXPECT_LE(count.Peak(), packet + 16 * 1024);
    }
}

TEST_F(TransportTest, LargeMessagesHandedBackReuseOneBuffer)
{
    // Messages back to back, each handed back once read as the message handler does, in reads of
    // several sizes. Every payload arrives whole and unchanged, a smaller one after a larger one
    // included (nothing of the earlier message may show through). A large packet that fits the
    // buffer handed back is received into it without allocating; one that does not grows as
    // ever, within twice what has arrived, and its buffer is the one kept afterwards.
    constexpr size_t RESERVE = V2Transport::MAX_RESERVE_AHEAD;
    const std::vector<std::pair<std::string, size_t>> messages{
        {"block", 2 * RESERVE + 1234},  // nothing kept yet: grows
        {"block", 2 * RESERVE - 77777}, // fits the first one's buffer
        {"ping", 8},                    // small: allocated as ever, the kept buffer stays
        {"tx", RESERVE + 1},            // fits
        {"block", 3 * RESERVE},         // larger than the kept buffer: grows, then replaces it
        {"block", 3 * RESERVE - 1},     // fits the larger one
    };
    for (const size_t read : {size_t{1}, size_t{4093}, size_t{65536}, std::numeric_limits<size_t>::max()}) {
        SCOPED_TRACE(read);
        Link link{1};
        FastRandomContext rng{/*deterministic=*/true};
        // The capacity that the transport should be holding on to, followed here to predict
        // whether the next packet fits.
        int64_t kept{0};
        for (const auto& [type, size] : messages) {
            SCOPED_TRACE(type + " " + std::to_string(size));
            Bytes payload(size);
            rng.FillBytes(payload);
            const Bytes stream = link.raw.Message(type, payload);
            const int64_t packet = static_cast<int64_t>(stream.size());
            // Outlives the counting block, so that the copies made while comparing the payload are
            // not counted against the transport.
            std::optional<CNetMessage> msg;
            {
                test::CountAllocations count;
                for (Span<const uint8_t> rest{stream}; !rest.empty();) {
                    Span<const uint8_t> chunk = rest.first(std::min(rest.size(), read));
                    rest = rest.subspan(chunk.size());
                    ASSERT_TRUE(link.t.AcceptBytes(chunk));
                    ASSERT_TRUE(chunk.empty());
                }
                ASSERT_TRUE(link.t.HasCompleteMessage());
                bool reject;
                msg.emplace(link.t.GetReceivedMessage(std::chrono::microseconds{0}, reject));
                // What must fit is the packet with its type, total, length, header and tag, not
                // the payload alone. For a block that is 34 bytes more than its size.
                if (size > RESERVE && packet <= kept) {
                    EXPECT_LE(count.Peak(), 1024) << "received into the buffer handed back";
                } else {
                    EXPECT_LE(count.Peak(), 2 * packet + 2 * static_cast<int64_t>(std::min<size_t>(read, 65536)) +
                                                static_cast<int64_t>(RESERVE));
                }
            }
            ASSERT_EQ(msg->m_type, type);
            const auto* p = reinterpret_cast<const uint8_t*>(msg->m_payload.data());
            ASSERT_EQ(Bytes(p, p + msg->m_payload.size()), payload);
            // Taken after the comparison, since the payload gives its buffer away here.
            SerializeData storage = msg->m_payload.TakeStorage();
            // Small messages leave the expected value alone, and a smaller buffer does not replace
            // a larger one.
            if (size > RESERVE) kept = std::max<int64_t>(kept, static_cast<int64_t>(storage.capacity()));
            link.t.RecycleReceiveBuffer(std::move(storage));
        }
    }
}

TEST_F(TransportTest, BuffersHandedBackFromAnotherThreadNeverShowInAMessage)
{
    // As in a node: the socket thread receives while the message handler reads the messages
    // before and hands their storage back. Each payload must arrive whole and its own, whichever
    // buffer it landed in and whenever the one before came back.
    constexpr size_t RESERVE = V2Transport::MAX_RESERVE_AHEAD;
    constexpr int MESSAGES{60};
    Link link{1};
    const auto payload_of = [](int n) {
        // Seven different lengths in turn, all above RESERVE so that the handed-back buffer comes
        // into play. A returned buffer is sometimes large enough and sometimes not. The contents
        // depend on n, so bytes left from the message before would fail the comparison.
        Bytes payload(RESERVE + 1 + static_cast<size_t>(n % 7) * 40'000);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<uint8_t>(i * 31 + static_cast<size_t>(n) * 7 + i / 251);
        return payload;
    };
    std::vector<Bytes> streams;
    // Made in advance and fed in the same order, as the cipher requires. It also keeps encryption
    // out of the loop in which the threads overlap.
    for (int n = 0; n < MESSAGES; ++n) streams.push_back(link.raw.Message("block", payload_of(n)));

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<CNetMessage> received;
    std::atomic<bool> failed{false};
    std::thread handler{[&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        for (int n = 0; n < MESSAGES; ++n) {
            std::unique_lock lock{mutex};
            // Wakes for a message or for a failure on the receiving side; the deadline keeps a
            // lost message from hanging the test.
            if (!cv.wait_until(lock, deadline, [&] { return !received.empty() || failed; }) || failed) return;
            CNetMessage msg = std::move(received.front());
            received.pop_front();
            // Released before the comparison and the hand-back, so that the receiving thread can
            // go on meanwhile. That overlap is what the test is about.
            lock.unlock();
            const auto* p = reinterpret_cast<const uint8_t*>(msg.m_payload.data());
            EXPECT_EQ(Bytes(p, p + msg.m_payload.size()), payload_of(n)) << "message " << n;
            link.t.RecycleReceiveBuffer(msg.m_payload.TakeStorage());
        }
    }};
    for (int n = 0; n < MESSAGES && !failed; ++n) {
        for (Span<const uint8_t> rest{streams[n]}; !rest.empty();) {
            Span<const uint8_t> chunk = rest.first(std::min<size_t>(rest.size(), 65536));
            rest = rest.subspan(chunk.size());
            if (!link.t.AcceptBytes(chunk) || !chunk.empty()) {
                ADD_FAILURE() << "message " << n << " refused";
                failed = true;
                // Leaves the inner loop only; the check of the flag after it ends the outer one.
                break;
            }
        }
        if (failed || !link.t.HasCompleteMessage()) {
            failed = true;
            break;
        }
        bool reject;
        CNetMessage msg = link.t.GetReceivedMessage(std::chrono::microseconds{0}, reject);
        std::lock_guard lock{mutex};
        received.push_back(std::move(msg));
        cv.notify_one();
    }
    {
        // The flag is set without the mutex. Taking the mutex before this last notify means the
        // handler has either seen the flag or is already waiting, so it cannot miss the wake-up
        // and sleep until the deadline.
        std::lock_guard lock{mutex};
        cv.notify_one();
    }
    // Must come before the function returns, as the handler uses the queue, the mutex and the
    // transport by reference.
    handler.join();
    EXPECT_FALSE(failed);
}

} // namespace

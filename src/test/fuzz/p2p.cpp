// Fuzz targets for peer messages, delivered to a node's peer manager exactly as its message loop
// hands them over (an exception counts as the loop counts it: logged, the message dropped). Each
// target is one family of message types; the input is a list of messages, each a type byte
// (picking one of the family's types) and a payload with a two-byte length. The first byte picks
// the peer: inbound or outbound, asking for transaction relay or not. p2p_version gives each input
// a fresh peer, whose handshake is what it tests; the other targets hand their messages to a peer
// that completed the handshake, kept across inputs (see Peers below).
//   p2p_version   the handshake and its small messages, before and out of order
//   p2p_addr      addr, addrv2 (addresses of every network) and getaddr
//   p2p_inv       inv, getdata and notfound
//   p2p_headers   headers (166-byte headers), getheaders and getblocks locators, sendheaders
//   p2p_tx_block  transactions and blocks
//   p2p_compact   sendcmpct, cmpctblock, getblocktxn and blocktxn
//   p2p_bloom     filterload, filteradd, filterclear and mempool
//   p2p_cfilters  the BIP 157 requests
//   p2p_control   sendcmpct, feefilter, sendtxrcncl, ping and pong after the handshake
// The p2p_wire_* targets deliver the same way a real peer's bytes arrive instead: a peer of this
// process runs the encrypted transport's handshake with the connection's own transport, then
// encrypts each message of the input; the bytes go through CNode::ReceiveMsgBytes (the
// transport's framing and per-type size limits) and the peer manager's ProcessMessages (its
// queue and exception handling), as the socket and message-handler threads hand them over. A
// payload is a prefix and a piece (each with a two-byte length), the piece repeated as a count byte
// says (see Payload), so that a small input can make a message of any size up to just over the
// largest a type allows (2,000 headers, 50,000 inventory entries, a 4 MB transaction) and the
// fuzzer spends its time on many small inputs rather than on mutating megabytes. The peer's
// transport, like the node's, sends no message but a block over its type's limit, so the receiving
// side's refusal of other types' is left to the transport target, whose peer frames at the
// cipher level.
//   p2p_wire_headers  headers, getheaders, block, cmpctblock, blocktxn and sendheaders
//   p2p_wire_relay    addr, addrv2, getaddr, inv, getdata, notfound, tx and mempool
#include <test/fuzz/fixed_peer_key.h>
#include <test/fuzz/fuzz.h>

#include <net.h>
#include <net_processing.h>
#include <protocol.h>
#include <test/util/net.h>
#include <test/util/node_fixture.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string>

namespace {

test::NodeFixture& Fixture()
{
    static const std::unique_ptr<test::NodeFixture> fixture = [] {
        FuzzInitRegtest();
        test::NodeFixtureOptions options;
        options.peerman.deterministic_rng = true;
        options.local_services = static_cast<ServiceFlags>(options.local_services | NODE_BLOOM);
        return std::make_unique<test::NodeFixture>(options);
    }();
    return *fixture;
}

void InitFixture() { (void)Fixture(); }

/** A fresh peer as the setup byte asks for, its handshake completed when `handshake`. */
CNode* NewPeer(uint8_t setup, bool handshake)
{
    test::NodeFixture& f = Fixture();
    CNode* node = f.AddPeer((setup & 1) ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY,
                            "11.1.0." + std::to_string(1 + setup % 200) + ":18444");
    if (handshake) {
        test::VersionFields version;
        version.relay = setup & 2;
        f.Handshake(*node, version);
    }
    return node;
}

/** The handshaken peers, one for each kind the setup byte can pick, kept across inputs: making
 *  one (its transport's key, the half-megabyte filters of transaction relay, the handshake) cost
 *  several times what its messages do. The node itself (chain, pool, address book, ban list)
 *  already carries over from input to input, and what a peer keeps (a loaded filter, its
 *  announcement preferences, a spent address allowance) is state a real peer can build up the
 *  same way. A peer is replaced once the node drops it, and after PEER_INPUTS inputs so that what
 *  an input meets depends on a bounded history. */
class Peers
{
public:
    static constexpr unsigned int PEER_INPUTS{64};

    CNode& For(uint8_t setup)
    {
        Slot& slot = m_slots[setup % m_slots.size()];
        if (slot.node && slot.inputs >= PEER_INPUTS) slot.node->m_disconnect = true;
        if (!slot.node || slot.node->m_disconnect) {
            RemoveDisconnected();
            slot.node = NewPeer(setup, /*handshake=*/true);
            slot.inputs = 0;
        }
        ++slot.inputs;
        return *slot.node;
    }

    /** Removes every peer marked for disconnection, kept ones included. */
    void RemoveDisconnected()
    {
        for (Slot& slot : m_slots) {
            if (slot.node && slot.node->m_disconnect) slot = Slot{};
        }
        Fixture().RemoveDisconnected();
    }

private:
    struct Slot {
        CNode* node{nullptr};
        unsigned int inputs{0};
    };
    std::array<Slot, 4> m_slots{};
};

Peers& KeptPeers()
{
    static Peers peers;
    return peers;
}

template <size_t N>
void RunMessages(FuzzBuffer buffer, const std::array<const char*, N>& types, bool fresh_peer)
{
    test::NodeFixture& f = Fixture();
    FuzzInput in{buffer};
    const uint8_t setup = in.Byte();
    CNode& node = fresh_peer ? *NewPeer(setup, /*handshake=*/false) : KeptPeers().For(setup);
    for (int messages = 0; !in.Empty() && messages < 64 && !node.m_disconnect; ++messages) {
        const char* type = types[in.Byte() % N];
        const std::vector<uint8_t> payload = in.Chunk();
        try {
            f.Deliver(node, type, payload);
        } catch (const std::exception&) {
        }
        f.Round(node);
        (void)f.Sent(node);
    }
    if (fresh_peer) {
        node.m_disconnect = true;
        KeptPeers().RemoveDisconnected();
    }
}

constexpr std::array VERSION_TYPES{"version", "verack", "wtxidrelay", "sendaddrv2", "sendheaders", "sendcmpct",
                                   "sendtxrcncl", "feefilter", "ping", "pong", "getaddr"};
constexpr std::array ADDR_TYPES{"addr", "addrv2", "getaddr"};
constexpr std::array INV_TYPES{"inv", "getdata", "notfound"};
constexpr std::array HEADERS_TYPES{"headers", "getheaders", "getblocks", "sendheaders"};
constexpr std::array TX_BLOCK_TYPES{"tx", "block"};
constexpr std::array COMPACT_TYPES{"sendcmpct", "cmpctblock", "getblocktxn", "blocktxn"};
constexpr std::array BLOOM_TYPES{"filterload", "filteradd", "filterclear", "mempool"};
constexpr std::array CFILTER_TYPES{"getcfilters", "getcfheaders", "getcfcheckpt"};
constexpr std::array CONTROL_TYPES{"sendcmpct", "feefilter", "sendtxrcncl", "ping", "pong"};

/** A connection whose bytes come from a peer of this process over the connection's own encrypted
 *  transport, the transport handshake and then the version handshake done, kept across inputs as
 *  the handshaken peers above are. Making one costs two key agreements, both handshakes and the
 *  removal of the old one: a fifth of the run when renewed every 128 inputs, hence the longer
 *  life. A connection the node drops is still replaced at once, so a fresh one's first messages
 *  keep being reached. */
class WirePeer
{
public:
    static constexpr unsigned int PEER_INPUTS{512};

    /** The connection, replaced when the node dropped it or after PEER_INPUTS inputs. */
    CNode& Connection(uint8_t setup)
    {
        if (m_node && m_inputs >= PEER_INPUTS) m_node->m_disconnect = true;
        if (m_node && m_node->m_disconnect) {
            m_node = nullptr;
            Fixture().RemoveDisconnected();
        }
        if (!m_node) Connect(setup);
        ++m_inputs;
        return *m_node;
    }

    /** Encrypts `type` and `payload` with the peer's transport and hands the bytes to the node as
     *  its socket thread does; a refusal drops the connection as that thread does. The bytes go
     *  over straight from the peer's send buffer, as a socket would carry them: a copy of a
     *  frame of megabytes costs as much as its encryption. */
    void Send(const std::string& type, std::vector<unsigned char> payload)
    {
        CSerializedNetMsg msg;
        msg.m_type = type;
        msg.data = std::move(payload);
        if (!m_peer->QueueMessage(msg)) return;
        bool complete{false};
        bool refused{false};
        while (true) {
            const Span<const uint8_t> bytes = m_peer->PeekBytesToSend(/*have_next_message=*/false).bytes;
            if (bytes.empty()) break;
            bool part_complete{false};
            if (!refused && !m_node->ReceiveMsgBytes(bytes, part_complete)) refused = true;
            complete = complete || part_complete;
            m_peer->MarkBytesSent(bytes.size());
        }
        if (refused) m_node->CloseSocketDisconnect();
        if (complete) m_node->MarkReceivedForProcessing();
    }

    /** What the message-handler thread does for the connection until it has nothing left to do;
     *  what the node sends is dropped. */
    void Process()
    {
        test::NodeFixture& f = Fixture();
        g_message_thread.AssertRole(f.Peerman());
        std::atomic<bool> interrupt{false};
        for (int turn = 0; turn < 1000 && !m_node->m_disconnect; ++turn) {
            const bool more = f.Peerman().ProcessMessages(m_node, interrupt);
            f.Round(*m_node);
            (void)f.Sent(*m_node);
            if (!more) break;
        }
    }

private:
    void Connect(uint8_t setup)
    {
        test::NodeFixture& f = Fixture();
        const bool inbound = setup & 1;
        m_node = f.AddPeer(inbound ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY,
                           "11.2.0." + std::to_string(1 + setup % 200) + ":18444");
        m_inputs = 0;
        // The far side initiates towards an inbound connection and answers an outbound one.
        m_peer =
            std::make_unique<V2Transport>(m_node->GetId(), inbound, PeerKey(), PeerPubKey(), std::vector<uint8_t>{});
        Check(test::HandshakeWithNode(*m_node, *m_peer));
        if (!inbound) f.Round(*m_node); // our "version" goes first on an outbound connection
        test::VersionFields version;
        version.relay = setup & 2;
        Send("version", test::VersionPayload(version));
        Send("verack", {});
        Process();
        // Both messages went through the transport and the message queue: a path that dropped
        // them would leave every input of these targets unread.
        Check(m_node->m_handshake_complete && !m_node->m_disconnect);
    }

    static const CKey& PeerKey() { return FixedPeerKey<7>(); }
    static const EllSwiftPubKey& PeerPubKey() { return FixedPeerPubKey<7>(); }

    CNode* m_node{nullptr};
    std::unique_ptr<V2Transport> m_peer;
    unsigned int m_inputs{0};
};

/** Repeat counts beyond the small ones: the limits of the message types (1,000 addresses, 2,000
 *  headers, 50,000 inventory entries) and one past each. Kept rare, so that most inputs stay cheap. */
constexpr std::array<size_t, 6> LARGE_COUNTS{1000, 1001, 2000, 2001, 50000, 50001};

std::vector<unsigned char> Payload(FuzzInput& in, const std::string& type)
{
    std::vector<unsigned char> payload = in.Chunk();
    const std::vector<uint8_t> piece = in.Chunk();
    const uint8_t code = in.Byte();
    if (piece.empty()) return payload;
    // For the types whose limit is their size (blocks, compact blocks, block transactions and
    // transactions), the last two codes fill the payload to exactly the largest size the type
    // allows, or one more (which only the block types' get past the sending transport). The other
    // types' limits are counts, which LARGE_COUNTS reach; a filled frame of theirs would cost
    // megabytes of encryption both ways for what a smaller one reaches, so the two codes are
    // counts like the small ones there (the transport target has the frame limits).
    const size_t type_limit = PayloadLimitForType(type);
    const bool size_limited = IsBlockMessageType(type) || type == "tx";
    size_t count{code}, size_limit{type_limit + 1};
    if (code >= 254 && size_limited) {
        count = SIZE_MAX;
        size_limit = type_limit + (code - 254);
    } else if (code >= 248 && code < 254) {
        count = LARGE_COUNTS[code - 248];
    }
    const size_t start = payload.size();
    const size_t repeated = count >= size_limit / piece.size() ? size_limit : count * piece.size();
    if (repeated == 0 || start >= size_limit) return payload;
    AppendRepeated(payload, piece, std::min(size_limit, start + repeated) - start);
    return payload;
}

template <size_t N>
void RunWireMessages(FuzzBuffer buffer, const std::array<const char*, N>& types)
{
    static WirePeer peer;
    FuzzInput in{buffer};
    const uint8_t setup = in.Byte();
    CNode& node = peer.Connection(setup);
    for (int messages = 0; !in.Empty() && messages < 64 && !node.m_disconnect; ++messages) {
        const std::string type = types[in.Byte() % N];
        peer.Send(type, Payload(in, type));
        peer.Process();
    }
}

constexpr std::array WIRE_HEADERS_TYPES{"headers", "getheaders", "block", "cmpctblock", "blocktxn", "sendheaders"};
constexpr std::array WIRE_RELAY_TYPES{"addr", "addrv2", "getaddr", "inv", "getdata", "notfound", "tx", "mempool"};

} // namespace

FUZZ_TARGET_INIT(p2p_wire_headers, InitFixture) { RunWireMessages(buffer, WIRE_HEADERS_TYPES); }
FUZZ_TARGET_INIT(p2p_wire_relay, InitFixture) { RunWireMessages(buffer, WIRE_RELAY_TYPES); }

FUZZ_TARGET_INIT(p2p_version, InitFixture) { RunMessages(buffer, VERSION_TYPES, /*fresh_peer=*/true); }
FUZZ_TARGET_INIT(p2p_addr, InitFixture) { RunMessages(buffer, ADDR_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_inv, InitFixture) { RunMessages(buffer, INV_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_headers, InitFixture) { RunMessages(buffer, HEADERS_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_tx_block, InitFixture) { RunMessages(buffer, TX_BLOCK_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_compact, InitFixture) { RunMessages(buffer, COMPACT_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_bloom, InitFixture) { RunMessages(buffer, BLOOM_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_cfilters, InitFixture) { RunMessages(buffer, CFILTER_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_control, InitFixture) { RunMessages(buffer, CONTROL_TYPES, /*fresh_peer=*/false); }

// Fuzz targets for peer messages, delivered to a node's peer manager exactly as its message loop
// hands them over (an exception counts as the loop counts it: logged, the message dropped). Each
// target is one family of message types; the input is a list of messages, each a type byte
// (picking one of the family's types) and a payload with a two-byte length. The first byte picks
// the peer: inbound or outbound, asking for transaction relay or not. p2p_version gives each input
// a fresh peer, whose handshake is what it tests; the other targets hand their messages to a peer
// that completed the handshake, kept across inputs (see Peers below).
// With the setup byte's top bit set, every target takes the path of a real peer's bytes instead:
// a fresh inbound peer whose transport receives the v1 frames (the handshake, then the input's
// messages, their size and checksum fields damaged when the input says so) in pieces the input
// chooses, and the peer manager's ProcessMessages, with its per-type size limits and exception
// handling, takes them from the queue. Payloads there may reach the 4 MB a frame allows.
//   p2p_version   the handshake and its small messages, before and out of order
//   p2p_addr      addr, addrv2 (addresses of every network) and getaddr
//   p2p_inv       inv, getdata and notfound
//   p2p_headers   headers (166-byte headers), getheaders and getblocks locators, sendheaders
//   p2p_tx_block  transactions and blocks
//   p2p_compact   sendcmpct, cmpctblock, getblocktxn and blocktxn
//   p2p_bloom     filterload, filteradd, filterclear and mempool
//   p2p_cfilters  the BIP 157 requests
//   p2p_control   sendcmpct, feefilter, sendtxrcncl, ping and pong after the handshake
#include <test/fuzz/fuzz.h>

#include <kernel/chainparams_select.h>
#include <crypto/hash.h>
#include <net.h>
#include <net_processing.h>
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

/** One message as a v1 frame: message start, type, size and checksum, payload. `damage` bit 0
 *  flips a bit of the size field, bit 1 one of the checksum. */
std::vector<uint8_t> V1Frame(const std::string& type, const std::vector<uint8_t>& payload, uint8_t damage)
{
    std::vector<uint8_t> frame;
    const auto& magic = Params().MessageStart();
    frame.insert(frame.end(), magic.begin(), magic.end());
    std::array<uint8_t, 12> name{};
    std::copy_n(type.begin(), std::min(type.size(), name.size()), name.begin());
    frame.insert(frame.end(), name.begin(), name.end());
    uint32_t size = static_cast<uint32_t>(payload.size());
    if (damage & 1) size ^= uint32_t{1} << (damage >> 3);
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(size >> (8 * i)));
    const uint256 hash = Hash(payload);
    frame.insert(frame.end(), hash.begin(), hash.begin() + 4);
    if (damage & 2) frame[frame.size() - 4] ^= 0x01;
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

/** `bytes` through the peer's transport in pieces the input chooses, each followed by what the
 *  message handler thread does with a socket read's complete messages. */
void Receive(test::NodeFixture& f, CNode& node, FuzzInput& in, const std::vector<uint8_t>& bytes)
{
    std::atomic<bool> interrupt{false};
    size_t pos = 0;
    while (pos < bytes.size() && !node.m_disconnect) {
        const size_t piece = std::min<size_t>(bytes.size() - pos, 1 + size_t{in.Byte()} * 1024);
        bool complete{false};
        if (!node.ReceiveMsgBytes(Span<const uint8_t>{bytes.data() + pos, piece}, complete)) {
            node.m_disconnect = true;
            break;
        }
        pos += piece;
        if (complete) node.MarkReceivedForProcessing();
        for (int i = 0; i < 16 && f.Peerman().ProcessMessages(&node, interrupt) && !node.m_disconnect; ++i) {
        }
        f.Round(node);
        (void)f.Sent(node);
    }
}

template <size_t N>
void RunWireMessages(FuzzInput& in, const std::array<const char*, N>& types, uint8_t setup)
{
    test::NodeFixture& f = Fixture();
    CNode& node = *f.AddPeer(ConnectionType::INBOUND, "11.2.0." + std::to_string(1 + setup % 200) + ":18444");
    test::VersionFields version;
    version.relay = setup & 2;
    std::vector<uint8_t> handshake = V1Frame("version", test::VersionPayload(version), 0);
    const std::vector<uint8_t> verack = V1Frame("verack", {}, 0);
    handshake.insert(handshake.end(), verack.begin(), verack.end());
    Receive(f, node, in, handshake);
    for (int messages = 0; !in.Empty() && messages < 64 && !node.m_disconnect; ++messages) {
        const uint8_t pick = in.Byte();
        const char* type = types[(pick & 0x3f) % N];
        // Bit 6 stretches the length to reach the largest frames; the damage byte follows.
        const size_t size = size_t{in.U16()} * ((pick & 0x40) ? 64 : 1);
        const uint8_t damage = (pick & 0x80) ? in.Byte() : 0;
        const std::vector<uint8_t> payload = in.Bytes(size);
        Receive(f, node, in, V1Frame(type, payload, damage));
    }
    node.m_disconnect = true;
    KeptPeers().RemoveDisconnected();
}

template <size_t N>
void RunMessages(FuzzBuffer buffer, const std::array<const char*, N>& types, bool fresh_peer)
{
    test::NodeFixture& f = Fixture();
    FuzzInput in{buffer};
    const uint8_t setup = in.Byte();
    if (setup & 0x80) return RunWireMessages(in, types, setup);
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

} // namespace

FUZZ_TARGET_INIT(p2p_version, InitFixture) { RunMessages(buffer, VERSION_TYPES, /*fresh_peer=*/true); }
FUZZ_TARGET_INIT(p2p_addr, InitFixture) { RunMessages(buffer, ADDR_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_inv, InitFixture) { RunMessages(buffer, INV_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_headers, InitFixture) { RunMessages(buffer, HEADERS_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_tx_block, InitFixture) { RunMessages(buffer, TX_BLOCK_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_compact, InitFixture) { RunMessages(buffer, COMPACT_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_bloom, InitFixture) { RunMessages(buffer, BLOOM_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_cfilters, InitFixture) { RunMessages(buffer, CFILTER_TYPES, /*fresh_peer=*/false); }
FUZZ_TARGET_INIT(p2p_control, InitFixture) { RunMessages(buffer, CONTROL_TYPES, /*fresh_peer=*/false); }

// Fuzz targets for peer messages, delivered to a node's peer manager exactly as its message loop
// hands them over (an exception counts as the loop counts it: logged, the message dropped). Each
// target is one family of message types; the input is a list of messages, each a type byte
// (picking one of the family's types) and a payload with a two-byte length. A fresh peer takes
// each input (after a complete handshake, except for p2p_version) and is disconnected after it.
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

#include <net.h>
#include <net_processing.h>
#include <test/util/node_fixture.h>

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

template <size_t N>
void RunMessages(FuzzBuffer buffer, const std::array<const char*, N>& types, bool handshake)
{
    test::NodeFixture& f = Fixture();
    FuzzInput in{buffer};
    const uint8_t setup = in.Byte();
    CNode* node = f.AddPeer((setup & 1) ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY,
                            "11.1.0." + std::to_string(1 + setup % 200) + ":18444");
    if (handshake) {
        test::VersionFields version;
        version.relay = setup & 2;
        f.Handshake(*node, version);
    }
    for (int messages = 0; !in.Empty() && messages < 64 && !node->m_disconnect; ++messages) {
        const char* type = types[in.Byte() % N];
        const std::vector<uint8_t> payload = in.Chunk();
        try {
            f.Deliver(*node, type, payload);
        } catch (const std::exception&) {
        }
        f.Round(*node);
        (void)f.Sent(*node);
    }
    node->m_disconnect = true;
    // Removing peers takes a pass of the socket loop, which waits its full time-out when there
    // is no socket: done for many inputs at once.
    static unsigned int inputs{0};
    if (++inputs % 256 == 0) f.RemoveDisconnected();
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

FUZZ_TARGET_INIT(p2p_version, InitFixture) { RunMessages(buffer, VERSION_TYPES, /*handshake=*/false); }
FUZZ_TARGET_INIT(p2p_addr, InitFixture) { RunMessages(buffer, ADDR_TYPES, /*handshake=*/true); }
FUZZ_TARGET_INIT(p2p_inv, InitFixture) { RunMessages(buffer, INV_TYPES, /*handshake=*/true); }
FUZZ_TARGET_INIT(p2p_headers, InitFixture) { RunMessages(buffer, HEADERS_TYPES, /*handshake=*/true); }
FUZZ_TARGET_INIT(p2p_tx_block, InitFixture) { RunMessages(buffer, TX_BLOCK_TYPES, /*handshake=*/true); }
FUZZ_TARGET_INIT(p2p_compact, InitFixture) { RunMessages(buffer, COMPACT_TYPES, /*handshake=*/true); }
FUZZ_TARGET_INIT(p2p_bloom, InitFixture) { RunMessages(buffer, BLOOM_TYPES, /*handshake=*/true); }
FUZZ_TARGET_INIT(p2p_cfilters, InitFixture) { RunMessages(buffer, CFILTER_TYPES, /*handshake=*/true); }
FUZZ_TARGET_INIT(p2p_control, InitFixture) { RunMessages(buffer, CONTROL_TYPES, /*handshake=*/true); }

// Address relay: receiving "addr"/"addrv2" under the token bucket, forwarding fresh addresses to a
// deterministic choice of peers, answering one "getaddr" per inbound connection, and the address
// step of the send round with the advertisement of our own address.

#include <net_processing_impl.h>

#include <addrman.h>
#include <banman.h>
#include <netbase.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/time.h>

#include <algorithm>
#include <array>

namespace {
using namespace std::chrono_literals;

/** Most addresses in one message, in a peer's queue and in a "getaddr" answer. */
constexpr size_t MAX_ADDR_TO_SEND{1000};
/** Largest share, in percent, of the known addresses given in one "getaddr" answer. */
constexpr size_t MAX_PCT_ADDR_TO_SEND{23};
/** Tokens earned per second; the bucket is not refilled above its cap. */
constexpr double MAX_ADDR_RATE_PER_SECOND{0.1};
constexpr double MAX_ADDR_PROCESSING_TOKEN_BUCKET{1000.0};
/** Times at or below this are not real last-seen times. */
constexpr NodeSeconds ADDR_TIME_INIT{100'000'000s};
/** A received time further in the future, or unset, is replaced by now minus the penalty. */
constexpr std::chrono::seconds ADDR_MAX_FUTURE{10min};
constexpr std::chrono::seconds ADDR_REPAIRED_AGE{5 * 24h};
/** Only addresses seen this recently, in messages this small, are forwarded. */
constexpr std::chrono::seconds ADDR_RELAY_MAX_AGE{10min};
constexpr size_t ADDR_RELAY_MAX_MESSAGE{10};
/** Time penalty given to the address manager with received addresses. */
constexpr std::chrono::seconds ADDR_TIME_PENALTY{2h};
/** The forwarding peers of an address rotate after this period. */
constexpr uint64_t ROTATE_ADDR_RELAY_DEST_INTERVAL{24 * 60 * 60};
constexpr uint64_t ADDR_RELAY_RANDOMIZER_ID{0x3cac0035b5866b90ULL};
/** Mean delays between two address messages and two own-address advertisements to a peer. */
constexpr std::chrono::microseconds AVG_ADDRESS_BROADCAST_INTERVAL{30s};
constexpr std::chrono::microseconds AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL{24h};
/** A send queue that grew beyond this (a "getaddr" answer) is released after sending. */
constexpr size_t ADDR_QUEUE_KEEP_CAPACITY{40};

std::chrono::microseconds NowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
}

/** The network the address is stored under (GetNetwork classifies unroutable ones as 0). */
Network StoredNetwork(const CNetAddr& addr)
{
    if (addr.IsIPv4()) return NET_IPV4;
    if (addr.IsIPv6()) return NET_IPV6;
    if (addr.IsOnion()) return NET_ONION;
    if (addr.IsI2P()) return NET_I2P;
    if (addr.IsCJDNS()) return NET_CJDNS;
    return NET_INTERNAL;
}

/** The address's own bytes, without the prefix the legacy 16-byte form wraps IPv4 and internal
 *  addresses in. */
std::vector<unsigned char> RawAddrBytes(const CNetAddr& addr)
{
    std::vector<unsigned char> bytes = addr.GetAddrBytes();
    if (addr.IsIPv4()) {
        bytes.erase(bytes.begin(), bytes.end() - ADDR_IPV4_SIZE);
    } else if (addr.IsInternal()) {
        bytes.erase(bytes.begin(), bytes.end() - ADDR_INTERNAL_SIZE);
    }
    return bytes;
}

bool IsRelayableNetwork(Network net)
{
    return net == NET_IPV4 || net == NET_IPV6 || net == NET_ONION || net == NET_I2P || net == NET_CJDNS;
}

/** A peer that did not ask for BIP 155 addresses can only take those of the legacy form. */
bool IsAddrCompatible(const Peer& peer, const CAddress& addr)
{
    return peer.m_wants_addrv2 || addr.IsAddrV1Compatible();
}
} // namespace

std::chrono::microseconds PeerManagerImpl::AddrExpDelay(std::chrono::microseconds mean)
{
    const double delay = static_cast<double>(mean.count()) * ExponentialFromUniform(m_rng.rand64()) + 0.5;
    return std::chrono::microseconds{static_cast<int64_t>(delay)};
}

void PeerManagerImpl::AddAddressKnown(Peer& peer, const CAddress& addr)
{
    Assert(peer.m_addr_known);
    peer.m_addr_known->insert(addr.GetKey());
}

void PeerManagerImpl::PushAddress(Peer& peer, const CAddress& addr)
{
    // The key goes into the known filter only when the address is sent, so that an address
    // queued but overwritten before sending can be queued again.
    Assert(peer.m_addr_known);
    if (!addr.IsValid() || peer.m_addr_known->contains(addr.GetKey())) return;
    if (!IsAddrCompatible(peer, addr)) return;
    if (peer.m_addrs_to_send.size() < MAX_ADDR_TO_SEND) {
        peer.m_addrs_to_send.push_back(addr);
    } else {
        // A full queue does not grow: a random entry makes room, so a flood cannot starve it.
        peer.m_addrs_to_send[m_rng.randrange(peer.m_addrs_to_send.size())] = addr;
    }
}

void PeerManagerImpl::RelayAddress(NodeId originator, const CAddress& addr, bool reachable)
{
    // Addresses of networks we cannot reach still go to one or two peers, which may reach them;
    // anything not on a public network is not relayed.
    const Network net = StoredNetwork(addr);
    if (!reachable && !IsRelayableNetwork(net)) return;

    // The choice depends only on the address, the day (rotating at a moment of the day that
    // differs per address) and our seeds, so repeats of one address meet the same peers, whose
    // known filters stop them, and an attacker cannot steer who receives it.
    const std::vector<unsigned char> raw = RawAddrBytes(addr);
    const uint64_t hash_addr = CSipHasher{0, 0}
                                   .Write(static_cast<uint64_t>(net))
                                   .Write(static_cast<uint64_t>(addr.GetPort()))
                                   .WriteBytes(raw)
                                   .Finalize();
    const uint64_t now_s = static_cast<uint64_t>(GetTimeSeconds());
    const uint64_t time_addr = (now_s + hash_addr) / ROTATE_ADDR_RELAY_DEST_INTERVAL;
    const CSipHasher hasher = m_connman.GetDeterministicRandomizer(ADDR_RELAY_RANDOMIZER_ID).Write(hash_addr).Write(time_addr);
    const size_t relay_nodes = reachable ? 2 : (CSipHasher{hasher}.Finalize() & 1) + 1;

    std::array<std::pair<uint64_t, Peer*>, 2> best{{{0, nullptr}, {0, nullptr}}};
    LOCK(m_peer_mutex);
    for (const auto& [id, peer] : m_peer_map) {
        if (!peer->m_addr_relay_enabled || id == originator || !IsAddrCompatible(*peer, addr)) continue;
        const uint64_t key = CSipHasher{hasher}.Write(static_cast<uint64_t>(id)).Finalize();
        for (size_t i = 0; i < relay_nodes; ++i) {
            if (key > best[i].first) {
                std::copy(best.begin() + i, best.begin() + relay_nodes - 1, best.begin() + i + 1);
                best[i] = {key, peer.get()};
                break;
            }
        }
    }
    for (size_t i = 0; i < relay_nodes && best[i].first != 0; ++i) PushAddress(*best[i].second, addr);
}

void PeerManagerImpl::ProcessAddrMessage(CNode& node, Peer& peer, const std::string& msg_type, DataStream& payload,
                                         const std::atomic<bool>& interrupt)
{
    std::vector<CAddress> addrs;
    {
        ParamsStream ps{payload, msg_type == "addrv2" ? CAddress::V2_NETWORK : CAddress::V1_NETWORK};
        ps >> addrs;
    }
    if (!EnableAddressRelay(node, peer)) {
        LogDebug(VLLog::LogFlags::NET, "ignoring %s message from %s peer=%d\n", msg_type,
                 ConnectionTypeAsString(node.m_conn_type), node.GetId());
        return;
    }
    if (addrs.size() > MAX_ADDR_TO_SEND) {
        Misbehaving(peer, tinyformat::format("%s message size = %u", msg_type, addrs.size()));
        return;
    }

    const std::chrono::microseconds now_us = NowMicros();
    const NodeSeconds now_s{std::chrono::seconds{GetTimeSeconds()}};
    if (peer.m_addr_token_bucket < MAX_ADDR_PROCESSING_TOKEN_BUCKET) {
        const auto elapsed = std::max(now_us - peer.m_addr_token_timestamp, 0us);
        const double increment = static_cast<double>(elapsed.count()) / 1'000'000 * MAX_ADDR_RATE_PER_SECOND;
        peer.m_addr_token_bucket = std::min(peer.m_addr_token_bucket + increment, MAX_ADDR_PROCESSING_TOKEN_BUCKET);
    }
    peer.m_addr_token_timestamp = now_us;

    const bool rate_limited = !NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::ADDR);
    uint64_t num_proc{0};
    uint64_t num_rate_limit{0};
    std::shuffle(addrs.begin(), addrs.end(), m_rng);
    std::vector<CAddress> addr_ok;
    for (CAddress& addr : addrs) {
        if (interrupt) return;
        if (peer.m_addr_token_bucket < 1.0) {
            if (rate_limited) {
                ++num_rate_limit;
                continue;
            }
        } else {
            peer.m_addr_token_bucket -= 1.0;
        }
        if (!(addr.m_services & (NODE_NETWORK | NODE_NETWORK_LIMITED))) continue;
        if (addr.m_time <= ADDR_TIME_INIT || addr.m_time > now_s + ADDR_MAX_FUTURE) {
            addr.m_time = now_s - ADDR_REPAIRED_AGE;
        }
        AddAddressKnown(peer, addr);
        // Banned addresses stay known to the peer, so they are never sent back to it.
        if (m_banman && (m_banman->IsDiscouraged(addr) || m_banman->IsBanned(addr))) continue;
        ++num_proc;
        const bool reachable = g_reachable_networks.Contains(addr);
        // Only fresh addresses in small unsolicited messages are forwarded: an answer to our own
        // "getaddr" is old news to the network.
        if (addr.m_time > now_s - ADDR_RELAY_MAX_AGE && !peer.m_getaddr_sent && addrs.size() <= ADDR_RELAY_MAX_MESSAGE &&
            addr.IsRoutable()) {
            RelayAddress(node.GetId(), addr, reachable);
        }
        if (reachable) addr_ok.push_back(addr);
    }
    peer.m_addr_processed += num_proc;
    peer.m_addr_rate_limited += num_rate_limit;
    LogDebug(VLLog::LogFlags::NET, "Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d\n",
             addrs.size(), num_proc, num_rate_limit, node.GetId());

    m_addrman.Add(addr_ok, node.m_addr, ADDR_TIME_PENALTY);
    // A full answer may be followed by more, so forwarding stays off until a short one arrives.
    if (addrs.size() < MAX_ADDR_TO_SEND) peer.m_getaddr_sent = false;

    if (node.m_conn_type == ConnectionType::ADDR_FETCH && addrs.size() > 1) {
        LogDebug(VLLog::LogFlags::NET, "addrfetch connection completed, %s\n", node.DisconnectMessage(g_log_ips));
        node.m_disconnect = true;
    }
}

void PeerManagerImpl::ProcessGetAddr(CNode& node, Peer& peer)
{
    // Only inbound peers are answered: a peer we connected to could plant fake addresses in our
    // book and ask for them back to recognise us, even behind a NAT that takes no connections.
    if (!node.IsInbound()) {
        LogDebug(VLLog::LogFlags::NET, "Ignoring \"getaddr\" from %s connection. peer=%d\n",
                 ConnectionTypeAsString(node.m_conn_type), node.GetId());
        return;
    }
    EnableAddressRelay(node, peer);
    // One answer per connection: more would let a peer scrape the whole address book.
    if (peer.m_getaddr_recvd) {
        LogDebug(VLLog::LogFlags::NET, "Ignoring repeated \"getaddr\". peer=%d\n", node.GetId());
        return;
    }
    peer.m_getaddr_recvd = true;
    peer.m_addrs_to_send.clear();
    const std::vector<CAddress> addrs =
        NetPermissions::HasFlag(node.m_permission_flags, NetPermissionFlags::ADDR)
            ? m_connman.GetAddressSample(MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND, std::nullopt, /*filtered=*/true)
            : m_connman.GetAddressSampleForPeer(node, MAX_ADDR_TO_SEND, MAX_PCT_ADDR_TO_SEND);
    for (const CAddress& addr : addrs) PushAddress(peer, addr);
}

void PeerManagerImpl::MaybeSendAddr(CNode& node, Peer& peer, std::chrono::microseconds now)
{
    if (!peer.m_addr_relay_enabled) return;
    LOCK(peer.m_addr_send_times_mutex);

    if (g_listen_enabled && !m_chainman.InInitialBlockDownload() && now > peer.m_next_local_addr_send) {
        // The peer may have forgotten our address since the last advertisement.
        if (peer.m_next_local_addr_send != 0us) peer.m_addr_known->reset();
        if (const std::optional<CService> local = GetLocalAddrForPeer(node)) {
            PushAddress(peer, CAddress{*local, peer.m_our_services, NodeSeconds{std::chrono::seconds{GetTimeSeconds()}}});
        }
        peer.m_next_local_addr_send = now + AddrExpDelay(AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL);
    }

    if (now <= peer.m_next_addr_send) return;
    peer.m_next_addr_send = now + AddrExpDelay(AVG_ADDRESS_BROADCAST_INTERVAL);

    if (!Assume(peer.m_addrs_to_send.size() <= MAX_ADDR_TO_SEND)) peer.m_addrs_to_send.resize(MAX_ADDR_TO_SEND);
    // Checking and inserting in queue order keeps only the first of two equal queued addresses.
    std::erase_if(peer.m_addrs_to_send, [&peer](const CAddress& addr) EXCLUSIVE_LOCKS_REQUIRED(g_message_thread) {
        const std::vector<unsigned char> key = addr.GetKey();
        if (peer.m_addr_known->contains(key)) return true;
        peer.m_addr_known->insert(key);
        return false;
    });
    if (peer.m_addrs_to_send.empty()) return;

    CSerializedNetMsg msg;
    {
        VectorWriter writer{msg.data, 0};
        if (peer.m_wants_addrv2) {
            msg.m_type = "addrv2";
            ParamsStream{writer, CAddress::V2_NETWORK} << peer.m_addrs_to_send;
        } else {
            msg.m_type = "addr";
            ParamsStream{writer, CAddress::V1_NETWORK} << peer.m_addrs_to_send;
        }
    }
    m_connman.PushMessage(&node, std::move(msg));
    peer.m_addrs_to_send.clear();
    if (peer.m_addrs_to_send.capacity() > ADDR_QUEUE_KEEP_CAPACITY) peer.m_addrs_to_send.shrink_to_fit();
}

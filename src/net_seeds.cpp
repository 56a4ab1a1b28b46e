// Peers from sources other than the address book's own choice: the address-fetch queue, the
// "dnsseed" thread, and the added nodes kept connected by "addcon".

#include <net.h>

#include <addrman.h>
#include <common/args.h>
#include <kernel/chainparams.h>
#include <netbase.h>
#include <util/logging.h>
#include <util/time.h>

#include <map>

namespace {
using namespace std::chrono_literals;

// Polling every 500 ms, this allows about 60 checks before the DNS seeds take over.
constexpr std::chrono::seconds SEED_NODE_WAIT{30};
constexpr std::chrono::milliseconds SEED_NODE_POLL{500};
constexpr int ENOUGH_FULL_RELAY_PEERS{2};
constexpr size_t MANY_USABLE_ADDRESSES{1000};
// Serves both as the whole wait when few addresses are known and as the step into which the long
// wait is cut.
constexpr std::chrono::seconds SEED_WAIT_STEP{11};
constexpr std::chrono::seconds SEED_WAIT_LONG{300};
constexpr int SEEDS_PER_BATCH{3};
constexpr unsigned int MAX_ADDRESSES_PER_SEED{32};
constexpr std::chrono::milliseconds ADDED_NODE_PASS_GAP{500};
constexpr std::chrono::seconds ADDED_NODES_RETRY{60};
constexpr std::chrono::seconds ADDED_NODES_IDLE{2};

/** The service an added-node text stands for, resolved without DNS (invalid for a name). */
CService ResolveAddedNode(const CConnman& connman, const std::string& host)
{
    // A text without a port gets the default one, so "address" and "address:default port" compare
    // equal. A CJDNS address parses as plain IPv6, and the relabelling lets AddNode's IsCJDNS()
    // test work.
    return RelabelAsCJDNS(LookupNumericService(host, connman.DefaultPortForName(host)));
}
} // namespace

// Only queues the name, so the seed thread does not wait for a connection. OpenQueuedAddrFetch
// takes names oldest first, and the same name may be queued twice.
void CConnman::QueueAddrFetch(const std::string& dest)
{
    LOCK(m_addr_fetch_mutex);
    m_addr_fetch_queue.push_back(dest);
}

void CConnman::OpenQueuedAddrFetch()
{
    std::string dest;
    {
        LOCK(m_addr_fetch_mutex);
        if (m_addr_fetch_queue.empty()) return;
        // The name is taken out inside this block so that the mutex is free again before
        // connecting, which can be slow and would hold up QueueAddrFetch.
        dest = std::move(m_addr_fetch_queue.front());
        m_addr_fetch_queue.pop_front();
    }
    // Nothing is known yet about the peer's transport, so the choice rests on our own support
    // alone.
    const bool use_v2 = SupportsEncryptedTransport(GetLocalServices());
    if (!m_outbound_semaphore) return;
    // With try_only the call does not block until another outbound peer leaves. On success the
    // slot moves into OpenNetworkConnection together with the connection attempt.
    CSemaphoreGrant grant{*m_outbound_semaphore, /*try_only=*/true};
    if (grant) {
        OpenNetworkConnection(CAddress{}, /*count_failure=*/false, std::move(grant), dest.c_str(),
                              ConnectionType::ADDR_FETCH, use_v2);
    }
}

// Counts full-relay peers that have finished the handshake and are not stale, so the seed thread
// does not stop early for connections that may yet fail.
int CConnman::CountFullOutboundPeers() const
{
    LOCK(m_nodes_mutex);
    int count{0};
    for (const CNode* node : m_nodes) {
        if (node->m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY && node->m_handshake_complete &&
            !node->m_is_stale_outbound) {
            ++count;
        }
    }
    return count;
}

// Makes one pass and ends: an optional "-seednode" phase, the choice of batch size and wait, then
// the seeds in batches. The sleeps go through m_interrupt_net so that a shutdown can cut them
// short.
void CConnman::ThreadDNSAddressSeed()
{
    // Stays 0 without "-seednode", in which case the branch below that skips DNS seeding because
    // of enough peers cannot be taken.
    int full_relay{0};
    if (!g_args.GetArgValues("-seednode").empty()) {
        LogInfo("-seednode enabled. Trying the provided seeds for %d seconds before defaulting to the dnsseeds.\n",
                SEED_NODE_WAIT.count());
        // Real time: a frozen mock clock must not keep the DNS seeds waiting for ever.
        const auto wait_start = std::chrono::steady_clock::now();
        while (full_relay < ENOUGH_FULL_RELAY_PEERS) {
            if (m_interrupt_net) break;
            if (!m_interrupt_net.SleepFor(SEED_NODE_POLL)) return;
            if (std::chrono::steady_clock::now() - wait_start > SEED_NODE_WAIT) {
                LogInfo("Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS seeds.\n");
                break;
            }
            full_relay = CountFullOutboundPeers();
        }
        if (full_relay >= ENOUGH_FULL_RELAY_PEERS) LogInfo("P2P peers available. Finished fetching data from seed nodes.\n");
    }

    FastRandomContext rng;
    std::vector<std::string> seeds = m_params.DNSSeeds();
    // Shuffling keeps nodes from all asking the same seed first.
    std::shuffle(seeds.begin(), seeds.end(), rng);

    const bool force = g_args.GetBoolValue("-forcednsseed", false);
    const size_t usable = force ? 0 : m_addrman.CountUsableWithServices(SEED_SERVICES, MANY_USABLE_ADDRESSES);
    int batch{0};
    std::chrono::seconds wait{SEED_WAIT_STEP};
    bool skip{false};
    // With batch equal to the number of seeds it cannot reach 0 inside the loop, so there is no
    // waiting: five seeds are visited with batch at 5, 4, 3, 2 and 1.
    if (force || usable == 0) {
        batch = static_cast<int>(seeds.size());
        skip = seeds.empty() && full_relay >= ENOUGH_FULL_RELAY_PEERS;
    } else if (full_relay < ENOUGH_FULL_RELAY_PEERS) {
        // batch is still 0 here, so the wait comes before the first query as well. A count of 999
        // waits 11 seconds and a count of 1000 waits 300.
        wait = usable < MANY_USABLE_ADDRESSES ? SEED_WAIT_STEP : SEED_WAIT_LONG;
    } else {
        skip = true;
    }
    if (skip) {
        LogInfo("Skipping DNS seeds. Enough peers have been found\n");
        return;
    }

    int found{0};
    for (const std::string& seed : seeds) {
        if (batch == 0) {
            batch += SEEDS_PER_BATCH;
            // With addresses at hand, give the address book the first chance to find peers.
            if (m_addrman.Size() > 0) {
                LogInfo("Waiting %d seconds before querying DNS seeds.\n", wait.count());
                // The wait is cut into steps so that peers found meanwhile end it early. 300
                // seconds become 27 steps of 11 and a last one of 3.
                for (std::chrono::seconds left = wait; left > 0s;) {
                    const std::chrono::seconds step = std::min(SEED_WAIT_STEP, left);
                    if (!m_interrupt_net.SleepFor(step)) return;
                    left -= step;
                    if (CountFullOutboundPeers() >= ENOUGH_FULL_RELAY_PEERS) {
                        if (found > 0) {
                            LogInfo("%d addresses found from DNS seeds\n", found);
                            LogInfo("P2P peers available. Finished DNS seeding.\n");
                        } else {
                            LogInfo("P2P peers available. Skipped DNS seeding.\n");
                        }
                        return;
                    }
                }
            }
        }
        if (m_interrupt_net) return;
        if (!m_network_active) {
            LogInfo("Waiting for network to be reactivated before querying DNS seeds.\n");
            do {
                if (!m_interrupt_net.SleepFor(1s)) return;
            } while (!m_network_active);
        }
        LogInfo("Loading addresses from DNS seed %s\n", seed);
        if (HasProxyForNames()) {
            // The proxy resolves the name; a peer behind it can still tell us addresses.
            QueueAddrFetch(seed);
            // A seed handed to the fetch queue uses up a place in the batch just as a looked-up
            // one does.
            --batch;
            continue;
        }
        // The prefix asks the seed for nodes with these service bits, written in hex: bits 0x9
        // would give "x9." before the seed's name.
        const std::string host = tinyformat::format("x%x.%s", static_cast<uint64_t>(SEED_SERVICES), seed);
        CNetAddr source;
        // The name becomes an internal address that is not connected to; it only tells the address
        // book which seed the results came from.
        if (!source.SetInternal(host)) continue;
        const std::vector<CNetAddr> results = LookupHostAddresses(host, MAX_ADDRESSES_PER_SEED, true, g_name_resolver);
        if (results.empty()) {
            QueueAddrFetch(seed);
        } else {
            const auto now = std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now());
            std::vector<CAddress> addrs;
            for (const CNetAddr& ip : results) {
                // The seed gives no last-seen time, so one is made up: 3 days plus a random part
                // of less than 4 days (345600 seconds) ago. The addresses thus do not pass for
                // freshly seen ones.
                addrs.emplace_back(CService{ip, m_params.GetDefaultPort()}, SEED_SERVICES,
                                   now - std::chrono::hours{24 * 3} - std::chrono::seconds{rng.randrange<int64_t>(345600)});
                // Counts what the seeds returned, whether or not the address book already had it.
                ++found;
            }
            m_addrman.Add(addrs, source, 0s);
        }
        --batch;
    }
    LogInfo("%d addresses found from DNS seeds\n", found);
}

// Only lists the node; ThreadAddedNodes connects to it on a later pass. False means the same peer
// is already listed, either by the same text or by the same numeric address and port.
bool CConnman::AddNode(const AddedNodeParams& params)
{
    const CService resolved = ResolveAddedNode(*this, params.m_host);
    LOCK(m_added_nodes_mutex);
    for (const AddedNodeParams& entry : m_added_node_entries) {
        if (entry.m_host == params.m_host) return false;
        // A DNS name is compared by text alone, so a name and the numeric address of the same host
        // can both be listed.
        if (!resolved.IsValid()) continue;
        const CService other = ResolveAddedNode(*this, entry.m_host);
        if (resolved == other) return false;
        // CJDNS has no ports of its own worth telling apart: one address is one peer.
        if (resolved.IsCJDNS() && static_cast<const CNetAddr&>(resolved) == static_cast<const CNetAddr&>(other)) {
            return false;
        }
    }
    m_added_node_entries.push_back(params);
    return true;
}

// Matches the exact text given to AddNode, not the address behind it. The entry leaves the list,
// but an open connection is not closed here.
bool CConnman::RemoveAddedNode(const std::string& host)
{
    LOCK(m_added_nodes_mutex);
    const auto it = std::find_if(m_added_node_entries.begin(), m_added_node_entries.end(),
                                 [&](const AddedNodeParams& entry) { return entry.m_host == host; });
    if (it == m_added_node_entries.end()) return false;
    m_added_node_entries.erase(it);
    return true;
}

// Compares the added nodes with the open connections: numeric entries by address and port, names
// by the text the connection carries. An inbound connection that matches counts as connected too.
std::vector<AddedNodeInfo> CConnman::GetAddedNodeInfo(bool include_connected) const
{
    // Working on a copy means the two mutexes are not held together and the entries are resolved
    // with neither held.
    const std::vector<AddedNodeParams> entries = WITH_LOCK(m_added_nodes_mutex, return m_added_node_entries;);
    std::map<CService, bool> by_address;
    std::map<std::string, std::pair<bool, CService>> by_name;
    {
        LOCK(m_nodes_mutex);
        for (const CNode* node : m_nodes) {
            if (node->m_addr.IsValid()) by_address[node->m_addr] = node->IsInbound();
            if (!node->m_addr_name.empty()) by_name[node->m_addr_name] = {node->IsInbound(), node->m_addr};
        }
    }
    std::vector<AddedNodeInfo> out;
    for (const AddedNodeParams& entry : entries) {
        const CService service = ResolveAddedNode(*this, entry.m_host);
        AddedNodeInfo info{entry, CService{}, false, false};
        if (service.IsValid()) {
            if (const auto it = by_address.find(service); it != by_address.end()) {
                info.m_connected = true;
                info.m_resolved = service;
                info.m_inbound = it->second;
            }
        } else if (const auto it = by_name.find(entry.m_host); it != by_name.end()) {
            info.m_connected = true;
            info.m_resolved = it->second.second;
            info.m_inbound = it->second.first;
        }
        // ThreadAddedNodes passes false and so receives just the entries that still need a
        // connection.
        if (info.m_connected && !include_connected) continue;
        out.push_back(std::move(info));
    }
    return out;
}

void CConnman::ThreadAddedNodes()
{
    while (true) {
        // This waits for a free slot without a time limit, so the interrupt flag is tested
        // straight after it.
        CSemaphoreGrant grant{*m_addnode_semaphore};
        if (m_interrupt_net) return;
        bool tried{false};
        for (const AddedNodeInfo& info : GetAddedNodeInfo(/*include_connected=*/false)) {
            // The first entry uses the slot waited for above, later ones the slot tried for at the
            // end of each round. When none is free the pass ends, and the remaining entries wait
            // for the next one.
            if (!grant) break;
            tried = true;
            OpenNetworkConnection(CAddress{}, /*count_failure=*/false, std::move(grant), info.m_params.m_host.c_str(),
                                  ConnectionType::MANUAL, info.m_params.m_use_encrypted_transport);
            if (!m_interrupt_net.SleepFor(ADDED_NODE_PASS_GAP)) return;
            grant = CSemaphoreGrant{*m_addnode_semaphore, /*try_only=*/true};
        }
        // An attempt, even a failed one, is followed by 60 seconds of rest so that an unreachable
        // node is not hammered. An idle pass waits only 2 seconds, so a newly added node is soon
        // noticed.
        if (!m_interrupt_net.SleepFor(tried ? ADDED_NODES_RETRY : ADDED_NODES_IDLE)) return;
    }
}

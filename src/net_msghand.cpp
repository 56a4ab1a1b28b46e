// The "msghand" thread, the cached address replies, and the small node-list queries.

#include <net.h>

#include <addrman.h>
#include <banman.h>
#include <netgroup.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/time.h>

void CConnman::ThreadMessageHandler()
{
    g_message_thread.AssertRole(*m_msgproc);
    LOCK(m_message_processing_mutex);
    while (!m_interrupt_msgproc) {
        bool more_work{false};
        {
            const NodeListSnapshot snapshot{*this, /*shuffle=*/true};
            for (CNode* node : snapshot.Nodes()) {
                if (node->m_disconnect) continue;
                const auto cpu_start = ThreadCpuTimeNanos();
                struct CpuTimeAdder {
                    CNode& node;
                    std::chrono::nanoseconds start;
                    ~CpuTimeAdder() { node.m_cpu_time = node.m_cpu_time.load() + (ThreadCpuTimeNanos() - start); }
                } adder{*node, cpu_start};
                const bool node_work = m_msgproc->ProcessMessages(node, m_interrupt_msgproc);
                WakeForResumedReading(*node);
                more_work |= node_work && !node->m_pause_send;
                if (m_interrupt_msgproc) return;
                m_msgproc->SendMessages(node);
                if (m_interrupt_msgproc) return;
            }
        }
        WAIT_LOCK(m_msgproc_mutex, lock);
        if (!more_work) {
            m_msgproc_cond.wait_until(
                lock, std::chrono::steady_clock::now() + std::chrono::milliseconds{100},
                [this]() EXCLUSIVE_LOCKS_REQUIRED(m_msgproc_mutex) { return m_msgproc_wake || m_interrupt_msgproc; });
        }
        m_msgproc_wake = false;
    }
}

void CConnman::WakeForResumedReading(CNode& node)
{
    // The pause is read before the mark; the socket thread writes the mark before it reads the
    // pause. So either that thread saw the pause lifted and watches the socket, or the mark is
    // seen here.
    if (!node.m_pause_recv && node.m_recv_unwatched.exchange(false)) WakeSocketHandler();
}

void CConnman::WakeMessageHandler()
{
    {
        LOCK(m_msgproc_mutex);
        m_msgproc_wake = true;
    }
    m_msgproc_cond.notify_one();
}

std::vector<CAddress> CConnman::GetAddressSample(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                                 bool filtered) const
{
    std::vector<CAddress> addresses = m_addrman.GetAddr(max_addresses, max_pct, network, filtered);
    if (m_banman) {
        std::erase_if(addresses, [this](const CAddress& addr) {
            return m_banman->IsDiscouraged(addr) || m_banman->IsBanned(addr);
        });
    }
    return addresses;
}

std::vector<CAddress> CConnman::GetAddressSampleForPeer(CNode& requestor, size_t max_addresses, size_t max_pct)
{
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(NodeClock::now().time_since_epoch());
    CachedAddrResponse& cache = m_addr_reply_caches[requestor.m_network_key];
    if (cache.m_expiry < now) {
        cache.m_addrs = GetAddressSample(max_addresses, max_pct, std::nullopt, /*filtered=*/true);
        FastRandomContext rng;
        cache.m_expiry = now + std::chrono::hours{21} +
                         std::chrono::microseconds{rng.randrange<int64_t>(std::chrono::microseconds{std::chrono::hours{6}}.count())};
    }
    return cache.m_addrs;
}

bool CConnman::CheckIncomingNonce(uint64_t nonce)
{
    LOCK(m_nodes_mutex);
    for (const CNode* node : m_nodes) {
        if (!node->m_handshake_complete && !node->IsInbound() && node->GetLocalNonce() == nonce) return false;
    }
    return true;
}

size_t CConnman::GetNodeCount(NodeDirection direction) const
{
    LOCK(m_nodes_mutex);
    if (direction == NodeDirection::ALL_NODES) return m_nodes.size();
    size_t count{0};
    for (const CNode* node : m_nodes) {
        const uint8_t bit = node->IsInbound() ? 1 : 2;
        if (static_cast<uint8_t>(direction) & bit) ++count;
    }
    return count;
}

void CConnman::GetNodeStats(std::vector<CNodeStats>& stats)
{
    stats.clear();
    LOCK(m_nodes_mutex);
    stats.reserve(m_nodes.size());
    for (CNode* node : m_nodes) {
        stats.emplace_back();
        node->FillStats(stats.back());
        stats.back().m_mapped_as = GetMappedAS(node->m_addr);
    }
}

uint32_t CConnman::GetMappedAS(const CNetAddr& addr) const { return m_netgroupman.GetMappedAS(addr); }

bool CConnman::NodeFullyConnected(const CNode* node) const
{
    return node && node->m_handshake_complete && !node->m_disconnect;
}

bool CConnman::ForNode(NodeId id, const std::function<bool(CNode*)>& func)
{
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (node->GetId() == id) return NodeFullyConnected(node) && func(node);
    }
    return false;
}

void CConnman::ForEachNode(const std::function<void(CNode*)>& func)
{
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (NodeFullyConnected(node)) func(node);
    }
}

CSipHasher CConnman::GetDeterministicRandomizer(uint64_t id) const
{
    return CSipHasher(m_seed0, m_seed1).Write(id);
}

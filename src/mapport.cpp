/*
 * Keeps the listening port forwarded by running mapping passes on one background thread.
 * DispatchMapPort starts or ends that thread, which calls ProcessPCP and then sleeps for a time
 * based on the lifetime it returns. The control functions and the thread share an atomic set of
 * protocol flags and one interrupt, while a mutex guards the thread handle. At shutdown
 * InterruptMapPort has to come before StopMapPort, because the latter joins without waking the
 * thread.
 */
#include <mapport.h>

#include <common/netif.h>
#include <common/pcp.h>
#include <net.h>
#include <netaddress.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/sync.h>
#include <util/thread.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <variant>

#include <netinet/in.h>

namespace {

constexpr uint32_t PORT_MAPPING_LIFETIME{2400};
constexpr int PORT_MAPPING_TRIES{3};
constexpr std::chrono::milliseconds PORT_MAPPING_TIMEOUT_PER_TRY{1000};
// Half the granted lifetime becomes the sleep between passes, so a grant of 10 seconds would mean
// a pass every 5. Anything below this bound counts as no mapping and gets the retry period
// instead.
constexpr std::chrono::seconds MIN_MAPPING_LIFETIME{30};
/** After a pass without a mapping, the next attempt waits this long. */
constexpr std::chrono::minutes PORT_MAPPING_RETRY_PERIOD{5};

enum MapPortProto : unsigned int {
    MAPPORT_NONE = 0,
    MAPPORT_UPNP = 1U << 0,
    MAPPORT_NAT_PMP = 1U << 1,
};

// Atomic because the thread reads it on each loop turn without the mutex.
std::atomic<unsigned int> g_mapport_enabled_protos{MAPPORT_NONE};
CThreadInterrupt g_mapport_interrupt;
// Held during join(), so the mapping thread must never take it: each side would wait for the
// other.
Mutex g_mapport_thread_mutex;
std::thread g_mapport_thread GUARDED_BY(g_mapport_thread_mutex);

void ThreadMapPort()
{
    while (!g_mapport_interrupt && (g_mapport_enabled_protos & MAPPORT_NAT_PMP)) {
        const std::optional<std::chrono::seconds> lifetime = ProcessPCP(g_mapport_interrupt);
        // Renew well before the router forgets the mapping.
        const std::chrono::steady_clock::duration wait =
            lifetime ? std::chrono::steady_clock::duration{*lifetime / 2} : PORT_MAPPING_RETRY_PERIOD;
        if (!g_mapport_interrupt.SleepFor(wait)) break;
    }
}

} // namespace

std::optional<std::chrono::seconds> ProcessPCP(CThreadInterrupt& interrupt)
{
    PCPMappingNonce nonce;
    FastRandomContext{}.FillBytes(Span<unsigned char>{nonce.data(), nonce.size()});
    const uint16_t port = DetermineListenPort();
    bool no_resources{false};
    std::optional<std::chrono::seconds> min_lifetime;

    // A failed request is only skipped, so one gateway's error does not discard what another
    // granted. The shortest lifetime wins: grants of 2400 and 600 seconds return 600, and the
    // thread sleeps 300.
    auto handle = [&](const std::variant<MappingResult, MappingError>& r) {
        if (const auto* err = std::get_if<MappingError>(&r)) {
            no_resources |= *err == MappingError::NO_RESOURCES;
            return;
        }
        const MappingResult& m = std::get<MappingResult>(r);
        LogInfo("portmap: Added mapping %s\n", m.ToString());
        AddLocal(m.external, LOCAL_ADDR_MAPPED);
        const std::chrono::seconds lifetime{m.lifetime};
        if (!min_lifetime || lifetime < *min_lifetime) min_lifetime = lifetime;
    };

    if (const std::optional<CNetAddr> gateway4 = QueryDefaultGateway(NET_IPV4)) {
        const CNetAddr any4{in_addr{}};
        auto r = PCPRequestPortMap(nonce, *gateway4, any4, port, PORT_MAPPING_LIFETIME, interrupt, PORT_MAPPING_TRIES,
                                   PORT_MAPPING_TIMEOUT_PER_TRY);
        // Only a version refusal leads to the second protocol. Its result replaces r, so handle
        // sees a single outcome for IPv4.
        if (const auto* err = std::get_if<MappingError>(&r); err && *err == MappingError::UNSUPPORTED_VERSION) {
            LogInfo("portmap: Got unsupported PCP version response, falling back to NAT-PMP\n");
            r = NATPMPRequestPortMap(*gateway4, port, PORT_MAPPING_LIFETIME, interrupt, PORT_MAPPING_TRIES,
                                     PORT_MAPPING_TIMEOUT_PER_TRY);
        }
        handle(r);
    }
    if (const std::optional<CNetAddr> gateway6 = QueryDefaultGateway(NET_IPV6)) {
        for (const CNetAddr& addr : GetLocalAddresses()) {
            if (!addr.IsRoutable() || !addr.IsIPv6()) continue;
            handle(PCPRequestPortMap(nonce, *gateway6, addr, port, PORT_MAPPING_LIFETIME, interrupt, PORT_MAPPING_TRIES,
                                     PORT_MAPPING_TIMEOUT_PER_TRY));
        }
    }
    if (no_resources) {
        LogWarning("portmap: Port mapping failed: the router has no resources, the port may be mapped for another host already\n");
    }
    if (min_lifetime && *min_lifetime < MIN_MAPPING_LIFETIME) {
        LogInfo("portmap: Got impossibly short mapping lifetime of %d seconds\n", min_lifetime->count());
        return std::nullopt;
    }
    return min_lifetime;
}

void DispatchMapPort(bool use_upnp, bool use_natpmp)
{
    const unsigned int protos = (use_upnp ? MAPPORT_UPNP : MAPPORT_NONE) | (use_natpmp ? MAPPORT_NAT_PMP : MAPPORT_NONE);
    g_mapport_enabled_protos = protos;
    LOCK(g_mapport_thread_mutex);
    if (protos & MAPPORT_NAT_PMP) {
        if (!g_mapport_thread.joinable()) {
            // Cleared before the start, since a leftover interrupt would end the loop at its first
            // test.
            g_mapport_interrupt.Reset();
            g_mapport_thread = std::thread(&util::RunNamedThread, "mapport", std::function<void()>{ThreadMapPort});
        }
        return;
    }
    // The wake-up comes before join(), which could otherwise last a whole sleep. The reset comes
    // after it, so the thread cannot miss the signal.
    if (g_mapport_thread.joinable()) {
        g_mapport_interrupt();
        g_mapport_thread.join();
        g_mapport_interrupt.Reset();
    }
}

void InterruptMapPort()
{
    g_mapport_enabled_protos = MAPPORT_NONE;
    LOCK(g_mapport_thread_mutex);
    if (g_mapport_thread.joinable()) g_mapport_interrupt();
}

// After join() the handle is no longer joinable, so a second call does nothing.
void StopMapPort()
{
    LOCK(g_mapport_thread_mutex);
    if (g_mapport_thread.joinable()) {
        g_mapport_thread.join();
        g_mapport_interrupt.Reset();
    }
}

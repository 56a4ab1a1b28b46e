#ifndef HALMIRET_COMMON_PCP_H
#define HALMIRET_COMMON_PCP_H

// The client side of PCP (RFC 6887) and NAT-PMP (RFC 6886): asking the home router to forward
// the listening TCP port. Each request uses its own UDP socket; only the refusal memory below
// outlives a call.

#include <netaddress.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

/** Chosen at random by the caller; a reply that does not echo it is ignored. */
using PCPMappingNonce = std::array<uint8_t, 12>;

/** The router's UDP port for both protocols. */
inline constexpr uint16_t GATEWAY_UDP_PORT{5351};

struct MappingResult {
    uint8_t version; //!< 0 NAT-PMP, 2 PCP
    CService internal;
    CService external;
    uint32_t lifetime;

    std::string ToString() const;
};

enum class MappingError : uint8_t {
    NETWORK_ERROR = 0,       //!< no usable reply, or a local socket failure
    PROTOCOL_ERROR = 1,      //!< the router refused or answered with another error
    UNSUPPORTED_VERSION = 2, //!< a PCP request answered by a NAT-PMP-only router
    NO_RESOURCES = 3,        //!< usually: the port is mapped for another host already
};

/** The user asked for port mapping explicitly: every refusal is then a warning. */
extern std::atomic_bool g_portmap_explicit;
/** The last reply of each protocol was NOT_AUTHORIZED (one warning per run of refusals). */
extern bool g_pcp_last_refused;
extern bool g_natpmp_last_refused;

std::string NATPMPResultText(uint16_t code);
std::string PCPResultText(uint8_t code);

/** Sends `request` up to `num_tries` times, waiting `timeout_per_try` each; the first reply that
 *  `check` accepts, or nothing. A rejected reply keeps the same try waiting. */
std::optional<std::vector<unsigned char>> PCPSendRecv(Sock& sock, const std::string& protocol,
                                                      Span<const uint8_t> request, int num_tries,
                                                      std::chrono::milliseconds timeout_per_try,
                                                      const std::function<bool(Span<const uint8_t>)>& check,
                                                      CThreadInterrupt& interrupt);

std::variant<MappingResult, MappingError> NATPMPRequestPortMap(const CNetAddr& gateway, uint16_t port, uint32_t lifetime,
                                                               CThreadInterrupt& interrupt, int num_tries,
                                                               std::chrono::milliseconds timeout_per_try);

/** `bind` is the address to send from and is offered as the suggested external address. */
std::variant<MappingResult, MappingError> PCPRequestPortMap(const PCPMappingNonce& nonce, const CNetAddr& gateway,
                                                            const CNetAddr& bind, uint16_t port, uint32_t lifetime,
                                                            CThreadInterrupt& interrupt, int num_tries,
                                                            std::chrono::milliseconds timeout_per_try);

#endif // HALMIRET_COMMON_PCP_H

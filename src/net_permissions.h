#ifndef HALMIRET_NET_PERMISSIONS_H
#define HALMIRET_NET_PERMISSIONS_H

// Permissions an operator grants to chosen peers, and the parsers of "-whitebind" and
// "-whitelist" values ("[permissions@]address"). A permission is held only when all its bits
// are set: several permissions include the bits of another (noban implies download). Parsers
// never throw; they return false with a translated error and leave their outputs as they were
// (a whitelist direction may already be filled when only the address failed).

#include <netaddress.h>
#include <util/translation.h>

#include <cstdint>
#include <string>
#include <vector>

enum class NetPermissionFlags : uint32_t {
    NONE = 0,
    BLOOM_FILTER = (1U << 1),
    RELAY = (1U << 3),
    FORCE_RELAY = (1U << 2) | RELAY,
    MEMPOOL = (1U << 5),
    DOWNLOAD = (1U << 6),
    NO_BAN = (1U << 4) | DOWNLOAD,
    ADDR = (1U << 7),
    BLOCK_FILTERS = (1U << 8),
    /** Set with BLOCK_FILTERS only when an entry names that permission (never by "all"). */
    BLOCK_FILTERS_EXPLICIT = (1U << 9),
    FORCE_INBOUND = (1U << 10) | NO_BAN,
    ALL = BLOOM_FILTER | FORCE_RELAY | NO_BAN | MEMPOOL | ADDR | BLOCK_FILTERS | FORCE_INBOUND,
    /** The entry had no "permissions@" prefix; replaced by the default set when applied. */
    IMPLICIT = (1U << 31),
};

constexpr NetPermissionFlags operator|(NetPermissionFlags a, NetPermissionFlags b)
{
    return static_cast<NetPermissionFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

enum class WhitelistDirection : uint8_t {
    NONE = 0,
    IN = 1,
    OUT = 2,
    BOTH = IN | OUT,
};

class NetPermissions
{
public:
    static bool HasFlag(NetPermissionFlags flags, NetPermissionFlags f)
    {
        return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(f)) == static_cast<uint32_t>(f);
    }
    static void AddFlag(NetPermissionFlags& flags, NetPermissionFlags f) { flags = flags | f; }
    static void ClearFlag(NetPermissionFlags& flags, NetPermissionFlags f)
    {
        flags = static_cast<NetPermissionFlags>(static_cast<uint32_t>(flags) & ~static_cast<uint32_t>(f));
    }
};

inline bool HasDirection(WhitelistDirection d, WhitelistDirection want)
{
    return (static_cast<uint8_t>(d) & static_cast<uint8_t>(want)) != 0;
}

struct WhitebindEntry {
    NetPermissionFlags m_flags{NetPermissionFlags::NONE};
    CService m_service;
};

struct WhitelistEntry {
    NetPermissionFlags m_flags{NetPermissionFlags::NONE};
    CSubNet m_subnet;
};

/** The help lines of "-whitebind", one per permission. */
extern const std::vector<std::string> NET_PERMISSIONS_DOC;

/** The names of the permissions held, in a fixed order (for peer listings). */
std::vector<std::string> NetPermissionFlagsToStrings(NetPermissionFlags flags);

/** Parses the "permissions@" prefix of `text`. `direction` is null for a whitebind value. On
 *  success `consumed` is the index where the address starts. */
[[nodiscard]] bool ParsePermissionFlags(const std::string& text, NetPermissionFlags& flags,
                                        WhitelistDirection* direction, size_t& consumed, bilingual_str& error);
[[nodiscard]] bool ParseWhitebindOption(const std::string& text, WhitebindEntry& entry, bilingual_str& error);
[[nodiscard]] bool ParseWhitelistOption(const std::string& text, WhitelistEntry& entry, WhitelistDirection& direction,
                                        bilingual_str& error);

#endif // HALMIRET_NET_PERMISSIONS_H

/*
 * Turns the text of "-whitebind" and "-whitelist" values into permission bits plus an address or
 * subnet, and turns bits back into names. ParsePermissionFlags handles what stands before the
 * first '@' and reports in `consumed` where the rest begins. Both option parsers call it first,
 * resolve the rest themselves, and fill the entry only after both halves have passed. Whether
 * `direction` is null is how the shared parser tells the two options apart.
 */
#include <net_permissions.h>

#include <common/messages.h>
#include <netbase.h>

const std::vector<std::string> NET_PERMISSIONS_DOC{
    "bloomfilter (allow requesting BIP37 filtered blocks and transactions)",
    "blockfilters (serve compact block filters to peers per BIP157)",
    "noban (do not ban for misbehavior; implies download)",
    "forcerelay (relay transactions that are already in the mempool; implies relay)",
    "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
    "mempool (allow requesting BIP35 mempool contents)",
    "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
    "addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info)",
    "forceinbound (when connections are full, attempt to evict a random unprotected inbound peer to open a slot; implies noban)",
};

std::vector<std::string> NetPermissionFlagsToStrings(NetPermissionFlags flags)
{
    using F = NetPermissionFlags;
    static const std::pair<F, const char*> NAMES[]{
        {F::BLOCK_FILTERS, "blockfilters"}, {F::BLOOM_FILTER, "bloomfilter"}, {F::NO_BAN, "noban"},
        {F::FORCE_RELAY, "forcerelay"},     {F::RELAY, "relay"},              {F::MEMPOOL, "mempool"},
        {F::DOWNLOAD, "download"},          {F::ADDR, "addr"},
    };
    std::vector<std::string> out;
    for (const auto& [flag, name] : NAMES) {
        // HasFlag wants all bits of a permission, so implied ones are listed too: NO_BAN gives
        // "noban" and "download", while DOWNLOAD alone gives only "download".
        if (NetPermissions::HasFlag(flags, flag)) out.emplace_back(name);
    }
    return out;
}

bool ParsePermissionFlags(const std::string& text, NetPermissionFlags& flags, WhitelistDirection* direction,
                          size_t& consumed, bilingual_str& error)
{
    using F = NetPermissionFlags;
    const size_t at = text.find('@');
    // Without '@' the whole text is the address. IMPLICIT keeps this apart from "@address", which
    // names no permission and ends with NONE.
    if (at == std::string::npos) {
        flags = F::IMPLICIT;
        if (direction) *direction = WhitelistDirection::IN;
        consumed = 0;
        error.clear();
        return true;
    }
    F parsed{F::NONE};
    uint8_t dir{0};
    size_t start = 0;
    while (start < at) {
        size_t comma = text.find(',', start);
        // A comma may also follow the '@', so the token end is clamped to `at`; the next start is
        // then at + 1, which ends the loop.
        if (comma == std::string::npos || comma > at) comma = at;
        const std::string token = text.substr(start, comma - start);
        start = comma + 1;
        // Empty tokens are skipped, so "noban,,relay@" parses like "noban,relay@".
        if (token.empty()) continue;
        if (token == "bloomfilter" || token == "bloom") {
            NetPermissions::AddFlag(parsed, F::BLOOM_FILTER);
        } else if (token == "blockfilters" || token == "compactfilters" || token == "cfilters") {
            NetPermissions::AddFlag(parsed, F::BLOCK_FILTERS | F::BLOCK_FILTERS_EXPLICIT);
        } else if (token == "noban") {
            NetPermissions::AddFlag(parsed, F::NO_BAN);
        } else if (token == "forcerelay") {
            NetPermissions::AddFlag(parsed, F::FORCE_RELAY);
        } else if (token == "mempool") {
            NetPermissions::AddFlag(parsed, F::MEMPOOL);
        } else if (token == "download") {
            NetPermissions::AddFlag(parsed, F::DOWNLOAD);
        } else if (token == "all") {
            NetPermissions::AddFlag(parsed, F::ALL);
        } else if (token == "relay") {
            NetPermissions::AddFlag(parsed, F::RELAY);
        } else if (token == "addr") {
            NetPermissions::AddFlag(parsed, F::ADDR);
        } else if (token == "forceinbound") {
            NetPermissions::AddFlag(parsed, F::FORCE_INBOUND);
        } else if (token == "in") {
            dir |= static_cast<uint8_t>(WhitelistDirection::IN);
        } else if (token == "out") {
            // A null `direction` means a whitebind value, which describes a listening address and
            // so has no outgoing side.
            if (!direction) {
                error = TranslateLiteral("whitebind may only be used for incoming connections (\"out\" was passed)");
                return false;
            }
            dir |= static_cast<uint8_t>(WhitelistDirection::OUT);
        } else {
            error = tinyformat::FormatBilingual(TranslateLiteral("Invalid P2P permission: '%s'"), token);
            return false;
        }
    }
    if (dir == 0) {
        dir = static_cast<uint8_t>(WhitelistDirection::IN);
    } else if (parsed == F::NONE) {
        error = tinyformat::FormatBilingual(TranslateLiteral("Only direction was set, no permissions: '%s'"), text);
        return false;
    }
    consumed = at + 1;
    flags = parsed;
    if (direction) *direction = static_cast<WhitelistDirection>(dir);
    error.clear();
    return true;
}

bool ParseWhitebindOption(const std::string& text, WhitebindEntry& entry, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t consumed;
    if (!ParsePermissionFlags(text, flags, nullptr, consumed, error)) return false;
    const std::string addr_text = text.substr(consumed);
    // Only numeric addresses pass, as name lookup is off. The default port 0 lets the check below
    // detect a missing port; an explicit ":0" is refused with it.
    const std::optional<CService> service = LookupService(addr_text, 0, /*allow_lookup=*/false);
    if (!service) {
        error = ResolveAddressError("whitebind", addr_text);
        return false;
    }
    if (service->GetPort() == 0) {
        error = tinyformat::FormatBilingual(TranslateLiteral("Need to specify a port with -whitebind: '%s'"), addr_text);
        return false;
    }
    entry.m_flags = flags;
    entry.m_service = *service;
    error.clear();
    return true;
}

bool ParseWhitelistOption(const std::string& text, WhitelistEntry& entry, WhitelistDirection& direction,
                          bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t consumed;
    if (!ParsePermissionFlags(text, flags, &direction, consumed, error)) return false;
    const std::string net_text = text.substr(consumed);
    const CSubNet subnet = LookupSubNet(net_text);
    if (!subnet.IsValid()) {
        error = tinyformat::FormatBilingual(TranslateLiteral("Invalid netmask specified in -whitelist: '%s'"), net_text);
        return false;
    }
    entry.m_flags = flags;
    entry.m_subnet = subnet;
    error.clear();
    return true;
}

#include <init/net_settings.h>

#include <common/args.h>
#include <common/messages.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/context.h>
#include <node/ui_interface.h>
#include <util/asmap_file.h>
#include <util/check.h>
#include <util/clientversion.h>
#include <util/logging.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/translation.h>

#include <config/halmiret-config.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

constexpr const char* DEFAULT_ASMAP_FILENAME{"ip_asn.map"};
constexpr uint16_t DEFAULT_TOR_SOCKS_PORT{9050};

template <typename... Args>
bilingual_str Translated(const char* fmt, const Args&... args)
{
    return tinyformat::FormatBilingual(TranslateLiteral(fmt), args...);
}

/** One option whose values are host[:port] texts. */
struct HostPortOption {
    const char* name;
    //! Only the part before the last "=" is an address (the rest names a network or a bind kind).
    bool cut_at_equals;
    //! A value naming a local socket ("unix:" or "ipc:") is accepted as it is.
    bool local_socket_allowed;
};

constexpr HostPortOption HOST_PORT_OPTIONS[]{
    {"-i2psam", false, false},
    {"-onion", false, true},
    {"-proxy", true, true},
    {"-bind", true, false},
    {"-rpcbind", false, false},
    {"-torcontrol", false, false},
    {"-whitebind", false, false},
    {"-zmqpubhashblock", false, true},
    {"-zmqpubhashtx", false, true},
    {"-zmqpubrawblock", false, true},
    {"-zmqpubrawtx", false, true},
    {"-zmqpubsequence", false, true},
    {"-zmqpubhashwallettx", false, true},
    {"-zmqpubrawwallettx", false, true},
};

/** The part of `value` before its last "=", or all of it. */
std::string_view BeforeLastEquals(std::string_view value)
{
    const size_t eq = value.rfind('=');
    return eq == std::string_view::npos ? value : value.substr(0, eq);
}

bool HasValidPortOrNone(std::string_view text)
{
    uint16_t port{0};
    std::string host;
    return SplitHostAndPort(text, port, host);
}

/** A proxy from an -onion or -proxy host text: a Unix socket, or a service with the Tor
 *  default port. Nothing when the text resolves to no valid service. */
std::optional<Proxy> ProxyFromText(const std::string& text, bool randomize_credentials)
{
    if (IsUnixSocketPath(text)) return Proxy{text, randomize_credentials};
    const std::optional<CService> service = LookupService(text, DEFAULT_TOR_SOCKS_PORT, g_name_lookup);
    if (!service || !service->IsValid()) return std::nullopt;
    return Proxy{*service, randomize_credentials};
}

} // namespace

bool ValidateHostPortOptions(const ArgsManager& args)
{
    for (const std::string option : {"-port", "-rpcport"}) {
        if (!args.IsArgSpecified(option)) continue;
        const std::string text = args.GetStringArg(option, "");
        uint16_t port{0};
        if (!ParseDecimalInteger(text, &port) || port == 0) return ShowInitError(InvalidPortError(option, text));
    }
    for (const HostPortOption& option : HOST_PORT_OPTIONS) {
        for (const std::string& value : args.GetArgValues(option.name)) {
            const std::string_view address = option.cut_at_equals ? BeforeLastEquals(value) : std::string_view{value};
            if (HasValidPortOrNone(address)) continue;
            if (option.local_socket_allowed && (value.starts_with("unix:") || value.starts_with("ipc:"))) continue;
            return ShowInitError(InvalidPortError(option.name, value));
        }
    }
    return true;
}

bool InitReachableNetworks(const ArgsManager& args)
{
    const std::vector<std::string> onlynets = args.GetArgValues("-onlynet");
    if (!onlynets.empty()) {
        g_reachable_networks.RemoveAll();
        for (const std::string& name : onlynets) {
            const Network net = ParseNetwork(name);
            if (net == NET_UNROUTABLE) return ShowInitError(Translated("Unknown network specified in -onlynet: '%s'", name));
            g_reachable_networks.Add(net);
        }
    }
    if (!args.IsArgSpecified("-cjdnsreachable")) {
        if (!onlynets.empty() && g_reachable_networks.Contains(NET_CJDNS)) {
            return ShowInitError(TranslateLiteral(
                "Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided"));
        }
        // Without it fc00::/8 addresses are ordinary IPv6, so CJDNS peers cannot be told apart.
        g_reachable_networks.Remove(NET_CJDNS);
    }
    return true;
}

void InitListenAndDiscover(const ArgsManager& args)
{
    g_listen_enabled = args.GetBoolValue("-listen", true);
    g_discover_enabled = args.GetBoolValue("-discover", true);
}

bool InitAddressGrouping(const ArgsManager& args, node::NodeContext& node)
{
    Assert(!node.netgroupman);
    std::vector<bool> asmap;
    if (args.IsArgSpecified("-asmap") && !args.IsNegated("-asmap")) {
        fs::path path = args.GetPathValue("-asmap", DEFAULT_ASMAP_FILENAME);
        if (!path.has_root_directory()) path = args.ResolveDataDir(/*net_specific=*/true) / path;
        std::error_code ec;
        if (!fs::exists(path, ec)) return ShowInitError(Translated("Could not find asmap file %s", fs::QuotedPath(path)));
        asmap = DecodeAsmap(path);
        if (asmap.empty()) return ShowInitError(Translated("Could not parse asmap file %s", fs::QuotedPath(path)));
    }
    node.netgroupman = std::make_unique<NetGroupManager>(std::move(asmap));
    if (node.netgroupman->UsesAsmap()) {
        LogInfo("Using asmap version %s for IP bucketing\n", node.netgroupman->GetAsmapChecksum().ToString());
    } else {
        LogInfo("Using /16 prefix for IP bucketing\n");
    }
    return true;
}

bool CheckBindOptions(const ArgsManager& args)
{
    for (const std::string& value : args.GetArgValues("-bind")) {
        if (!HasValidPortOrNone(BeforeLastEquals(value))) return ShowInitError(InvalidPortError("-bind", value));
    }
    return true;
}

bool InitUserAgent(const ArgsManager& args)
{
    std::vector<std::string> comments;
    for (const std::string& comment : args.GetArgValues("-uacomment")) {
        if (comment != SanitizeText(comment, SAFE_CHARS_UA_COMMENT)) {
            return ShowInitError(Translated("User Agent comment (%s) contains unsafe characters.", comment));
        }
        comments.push_back(comment);
    }
    g_user_agent = BuildUserAgent(CLIENT_NAME, CLIENT_VERSION, comments);

    if (args.IsArgSpecified("-uaspoof")) {
        // "1" means the node's own user agent, which is already in place; "" and "0" mean none.
        const std::string spoof = args.GetStringArg("-uaspoof", "");
        if (!spoof.empty() && spoof != "0" && spoof != "1") {
            if (spoof[0] != '/') {
                ShowInitWarning(Translated("Specified %s option is not in BIP 14 format. User-agent strings should look like '%s'.",
                                           "uaspoof", "/Name:Version/Name:Version/.../"));
            }
            if (!comments.empty()) {
                ShowInitWarning(TranslateLiteral(
                    "Both uaspoof and uacomment(s) are specified, but uacomment(s) are ignored when uaspoof is in use."));
            }
            g_user_agent = spoof;
        }
    }
    for (std::string fragment : args.GetArgValues("-uaappend")) {
        if (!fragment.ends_with('/')) fragment += '/';
        g_user_agent += fragment;
    }
    if (g_user_agent.size() > MAX_SUBVERSION_LENGTH) {
        return ShowInitError(Translated("Total length of network version string (%i) exceeds maximum length (%i). Reduce "
                                        "the number or size of uacomments.",
                                        g_user_agent.size(), MAX_SUBVERSION_LENGTH));
    }
    return true;
}

bool InitNameLookupAndProxies(const ArgsManager& args)
{
    if (args.GetOptionalBoolArg("-dnsseed").value_or(false) && !g_reachable_networks.Contains(NET_IPV4) &&
        !g_reachable_networks.Contains(NET_IPV6)) {
        return ShowInitError(TranslateLiteral("Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet "
                                              "forbids connections to IPv4/IPv6"));
    }
    g_name_lookup = args.GetBoolValue("-dns", true);

    const bool randomize = args.GetBoolValue("-proxyrandomize", true);
    Proxy onion, ipv4, ipv6, name, cjdns;
    for (const std::string& value : args.GetArgValues("-proxy")) {
        const size_t eq = value.rfind('=');
        const std::string host = value.substr(0, eq);
        std::string net_name;
        if (eq != std::string::npos) {
            if (eq + 1 == value.size()) {
                return ShowInitError(Translated("Invalid -proxy address or hostname, ends with '=': '%s'", value));
            }
            net_name = AsciiToLower(std::string_view{value}.substr(eq + 1));
        }
        Proxy proxy; // "" and "0" clear the settings this value names
        if (!host.empty() && host != "0") {
            const std::optional<Proxy> parsed = ProxyFromText(host, randomize);
            if (!parsed || !parsed->IsValid()) return ShowInitError(Translated("Invalid -proxy address or hostname: '%s'", host));
            proxy = *parsed;
        }
        if (net_name.empty()) {
            onion = ipv4 = ipv6 = name = cjdns = proxy;
        } else if (net_name == "ipv4") {
            ipv4 = name = proxy;
        } else if (net_name == "ipv6") {
            ipv6 = name = proxy;
        } else if (net_name == "tor" || net_name == "onion") {
            onion = proxy;
        } else if (net_name == "cjdns") {
            cjdns = proxy;
        } else {
            return ShowInitError(Translated("Unrecognized network in -proxy='%s': '%s'", value, net_name));
        }
    }
    if (ipv4.IsValid()) SetProxy(NET_IPV4, ipv4);
    if (ipv6.IsValid()) SetProxy(NET_IPV6, ipv6);
    if (name.IsValid()) SetNameProxy(name);
    if (cjdns.IsValid()) SetProxy(NET_CJDNS, cjdns);

    const bool onlynet_onion = !args.GetArgValues("-onlynet").empty() && g_reachable_networks.Contains(NET_ONION);
    const std::string onion_text = args.GetStringArg("-onion", "");
    if (onion_text == "0") {
        onion = Proxy{};
        if (onlynet_onion) {
            return ShowInitError(TranslateLiteral("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for "
                                                  "reaching the Tor network is explicitly forbidden: -onion=0"));
        }
    } else if (!onion_text.empty()) {
        const std::optional<Proxy> parsed = ProxyFromText(onion_text, randomize);
        if (!parsed || !parsed->IsValid()) return ShowInitError(Translated("Invalid -onion address or hostname: '%s'", onion_text));
        onion = *parsed;
    }
    if (onion.IsValid()) {
        SetProxy(NET_ONION, onion);
    } else if (!args.GetBoolValue("-listenonion", true) && onlynet_onion) {
        return ShowInitError(TranslateLiteral("Outbound connections restricted to Tor (-onlynet=onion) but the proxy for "
                                              "reaching the Tor network is not provided: none of -proxy, -onion or "
                                              "-listenonion is given"));
    } else {
        // Until the Tor control sets a proxy, onion addresses cannot be reached.
        g_reachable_networks.Remove(NET_ONION);
    }
    return true;
}

bool InitExternalAddresses(const ArgsManager& args)
{
    for (const std::string& value : args.GetArgValues("-externalip")) {
        const std::optional<CService> service = LookupService(value, DetermineListenPort(), g_name_lookup);
        if (!service || !service->IsValid()) return ShowInitError(ResolveAddressError("externalip", value));
        AddLocal(*service, LOCAL_ADDR_MANUAL);
    }
    return true;
}

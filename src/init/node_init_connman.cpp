// The connection manager's settings at start-up and the target of the node's onion service.

#include <init/node_init.h>

#include <blockfilter.h>
#include <common/args.h>
#include <common/messages.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/context.h>
#include <node/interaction.h>
#include <node/ui_interface.h>
#include <torcontrol.h>
#include <util/logging.h>
#include <util/translation.h>

namespace {

// Turns command-line arguments and process globals into the options the connection manager starts
// with, and applies the network side effects that depend on them. Listening addresses are parsed
// first, because the Tor target, the choice to listen on every interface and address discovery all
// follow from them. Permissions from the whitebind and whitelist loops gather in one flag set,
// which is tested once both have run. Outgoing peers and the I2P proxy come last. Bad values end
// the function through ShowInitError, while questionable ones only warn.
constexpr uint16_t I2P_SAM_DEFAULT_PORT{7656};

// Only warns: the caller goes on and keeps the port it was given.
void WarnBadPort(const std::string& option, uint16_t port)
{
    ShowInitWarning(tinyformat::FormatBilingual(
        TranslateLiteral("%s request to listen on port %u. This port is considered \"bad\" and thus it is unlikely "
                         "that any peer will connect to it. See doc/p2p-bad-ports.md for details and a full list."),
        option, port));
}

} // namespace

// Expects the globals it reads, such as g_local_services and g_reachable_networks, to be settled
// already. After a failed return, options may be partly filled.
bool BuildConnmanOptions(node::NodeContext& node, const ArgsManager& args, uint64_t max_upload_target,
                         CConnman::Options& options)
{
    options.m_local_services = g_local_services;
    options.m_max_automatic_connections = g_max_connections;
    options.m_client_interface = &g_node_ui_signals;
    // Borrowed pointers: node keeps ownership, so both objects must be built before this call and
    // outlive the user of these options.
    options.m_msgproc = node.peerman.get();
    options.m_banman = node.banman.get();
    // The argument counts units of 1000 bytes, so -maxsendbuffer=5 gives 5000.
    options.m_send_buffer_max = static_cast<uint32_t>(args.GetIntValue("-maxsendbuffer", DEFAULT_MAXSENDBUFFER) * 1000);
    options.m_recv_flood_size = static_cast<uint32_t>(args.GetIntValue("-maxreceivebuffer", DEFAULT_MAXRECEIVEBUFFER) * 1000);
    options.m_added_nodes = args.GetArgValues("-addnode");
    options.m_max_upload_target = max_upload_target;
    options.m_peer_connect_timeout = g_peer_connect_timeout;
    options.m_whitelist_forcerelay = args.GetBoolValue("-whitelistforcerelay", false);
    options.m_whitelist_relay = args.GetBoolValue("-whitelistrelay", true);
    options.m_capture_messages = args.GetBoolValue("-capturemessages", false);
    options.m_v2_only_clearnet = args.GetBoolValue("-v2onlyclearnet", false);

    const uint16_t default_bind_port = static_cast<uint16_t>(args.GetIntValue("-port", Params().GetDefaultPort()));
    // Onion binds without a port of their own get the next one up, so they don't collide with the
    // ordinary listener: -port=8000 gives 8001 here.
    const uint16_t onion_bind_port = static_cast<uint16_t>(default_bind_port + 1);

    for (const std::string& bind : args.GetArgValues("-bind")) {
        const size_t equals = bind.rfind('=');
        if (equals == std::string::npos) {
            if (const auto service = LookupService(bind, default_bind_port, /*allow_lookup=*/false)) {
                options.m_binds.push_back(*service);
                if (IsBadPort(service->GetPort())) WarnBadPort("-bind", service->GetPort());
                continue;
            }
        } else if (bind.substr(equals + 1) == "onion") {
            if (const auto service = LookupService(bind.substr(0, equals), onion_bind_port, /*allow_lookup=*/false)) {
                options.m_onion_binds.push_back(*service);
                continue;
            }
        }
        return ShowInitError(ResolveAddressError("bind", bind));
    }

    // Union of the permissions granted by both option loops, kept for the block filter check
    // further down.
    NetPermissionFlags granted{NetPermissionFlags::NONE};
    for (const std::string& text : args.GetArgValues("-whitebind")) {
        WhitebindEntry entry;
        bilingual_str error;
        if (!ParseWhitebindOption(text, entry, error)) return ShowInitError(error);
        NetPermissions::AddFlag(granted, entry.m_flags);
        options.m_white_binds.push_back(entry);
    }

    // Onion binds count too: any -bind value means the node does not listen on every interface.
    options.m_bind_on_any = args.GetArgValues("-bind").empty() && options.m_white_binds.empty();
    // -port is checked here only when the node listens on every interface; explicit binds had
    // their own port checked in the loop above.
    if (options.m_bind_on_any && args.IsArgSpecified("-port")) {
        const int64_t port = args.GetIntValue("-port", 0);
        if (IsBadPort(static_cast<uint16_t>(port))) WarnBadPort("-port", static_cast<uint16_t>(port));
    }
    options.m_listen_onion = args.GetBoolValue("-listenonion", true);

    CService onion_target;
    // The first onion bind wins, then the first ordinary bind, then a default target.
    if (!options.m_onion_binds.empty()) {
        onion_target = options.m_onion_binds.front();
    } else if (!options.m_binds.empty()) {
        onion_target = options.m_binds.front();
        if (options.m_listen_onion) {
            // A wildcard bind also takes clearnet peers, so the warning then limits the Tor
            // assumption to connections from localhost.
            const bool any = onion_target.IsBindAny();
            ShowInitWarning(tinyformat::FormatBilingual(
                TranslateLiteral("You are using a common listening port (%s) for both Tor and %s connections. All "
                                 "connections to this port%s will be assumed to be Tor connections, and will be denied "
                                 "any whitelist permissions. If this is not your intent, setup a separate "
                                 "-bind=<addr>[:<port>]=onion configuration, or set -listenonion=0."),
                onion_target.ToStringAddrPort(), onion_target.IsLocal() && !any ? "local" : "clearnet",
                any ? " from localhost" : ""));
        }
    } else {
        onion_target = DefaultOnionServiceTarget(onion_bind_port);
        // Adds the default target as a listener too, even with -listenonion=0. m_bind_on_any was
        // computed earlier, so this entry doesn't change it.
        options.m_onion_binds.push_back(onion_target);
    }
    if (options.m_listen_onion) {
        if (options.m_onion_binds.size() > 1) {
            ShowInitWarning(tinyformat::FormatBilingual(
                TranslateLiteral("More than one onion bind address is provided. Using %s for the automatically created "
                                 "Tor onion service."),
                onion_target.ToStringAddrPort()));
        }
        if (onion_target.IsBindAny()) {
            const std::string local = onion_target.ToStringAddr() == "0.0.0.0" ? "127.0.0.1" : "[::1]";
            if (const auto addr = LookupHostAddress(local, /*allow_lookup=*/false)) {
                onion_target = CService{*addr, onion_target.GetPort()};
            }
        }
        StartTorControl(onion_target);
    }
    if (options.m_bind_on_any) Discover();

    std::vector<std::string> whitelist = args.GetArgValues("-whitelist");
    // When bloom filters are not offered to everyone but the option is still on, loopback peers
    // keep them through two extra entries, parsed like the user's own.
    if (!(g_local_services & NODE_BLOOM) && args.GetBoolValue("-peerbloomfilters", true)) {
        whitelist.push_back("in,out,bloomfilter@127.0.0.0/8");
        whitelist.push_back("in,out,bloomfilter@[::1]/128");
    }
    for (const std::string& text : whitelist) {
        WhitelistEntry entry;
        WhitelistDirection direction{WhitelistDirection::NONE};
        bilingual_str error;
        if (!ParseWhitelistOption(text, entry, direction, error)) return ShowInitError(error);
        NetPermissions::AddFlag(granted, entry.m_flags);
        // An entry marked for both directions, like the loopback ones above, lands in both lists.
        if (HasDirection(direction, WhitelistDirection::IN)) options.m_whitelist_incoming.push_back(entry);
        if (HasDirection(direction, WhitelistDirection::OUT)) options.m_whitelist_outgoing.push_back(entry);
    }
    // Must follow both loops, since either can grant this permission, and serving filters needs
    // the basic index.
    if (NetPermissions::HasFlag(granted, NetPermissionFlags::BLOCK_FILTERS | NetPermissionFlags::BLOCK_FILTERS_EXPLICIT) &&
        !g_enabled_filter_types.contains(BlockFilterType::BASIC)) {
        return ShowInitError(TranslateLiteral("Cannot grant blockfilters permission without -blockfilterindex."));
    }

    options.m_seed_nodes = args.GetArgValues("-seednode");
    const std::vector<std::string> connect = args.GetArgValues("-connect");
    if (!connect.empty() || args.IsNegated("-connect")) {
        options.m_use_addrman_outgoing = false;
        // A lone "0" means no peers at all: -connect=0 leaves the list empty, yet address-manager
        // connections stay off, as with a negated -connect.
        if (!(connect.size() == 1 && connect[0] == "0")) options.m_specified_outgoing = connect;
        if (!options.m_specified_outgoing.empty() && !options.m_seed_nodes.empty()) {
            LogInfo("-seednode is ignored when -connect is used\n");
        }
        if (args.IsArgSpecified("-dnsseed") && args.GetBoolValue("-dnsseed", true) && args.IsArgSpecified("-proxy")) {
            LogInfo("-dnsseed is ignored when -connect is used and -proxy is specified\n");
        }
    }

    const std::string i2p_sam = args.GetStringArg("-i2psam", "");
    if (!i2p_sam.empty()) {
        const auto service = LookupService(i2p_sam, I2P_SAM_DEFAULT_PORT, g_name_lookup);
        if (!service || !service->IsValid()) {
            return ShowInitError(tinyformat::FormatBilingual(
                TranslateLiteral("Invalid -i2psam address or hostname: '%s'"), i2p_sam));
        }
        SetProxy(NET_I2P, Proxy{*service, /*random_credentials=*/false});
    } else if (!args.GetArgValues("-onlynet").empty() && g_reachable_networks.Contains(NET_I2P)) {
        return ShowInitError(
            TranslateLiteral("Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided"));
    } else {
        // Without a SAM proxy I2P can't be reached, so it is dropped from the reachable networks
        // unless -onlynet asked for it, which is an error.
        g_reachable_networks.Remove(NET_I2P);
    }
    options.m_i2p_accept_incoming = args.GetBoolValue("-i2pacceptincoming", true);
    return true;
}

// The peer-to-peer commands: connection counts, peers, manual connections, the network switch,
// message injection, network information and traffic, bans and the address book. None keeps
// state of its own; each reads its arguments, calls one or a few operations of the connection
// manager, the peer manager, the ban manager or the address manager (each guards itself) and
// turns the answer into JSON.

#include <rpc/net.h>
#include <rpc/register.h>

#include <addrman.h>
#include <addrman_impl.h>
#include <banman.h>
#include <core_io.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/connection_types.h>
#include <node/context.h>
#include <node/warnings.h>
#include <protocol.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <txmempool.h>
#include <util/amount.h>
#include <util/check.h>
#include <util/clientversion.h>
#include <util/hex.h>
#include <util/semaphore.h>
#include <util/string.h>
#include <util/time.h>
#include <util/tinyformat.h>
#include <validation.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The reference points into the node context and the caller does not own it, so it must not be
// kept beyond the command. The pointer is tested before it is dereferenced: a context with no
// connection manager gives the client an RPC error, not a null access.
CConnman& EnsureConnman(const node::NodeContext& node)
{
    if (!node.connman) throw MakeRpcErrorObject(RPC_P2P_DISABLED, "Error: Peer-to-peer functionality missing or disabled");
    return *node.connman;
}

// Same contract as EnsureConnman, but a missing ban manager is reported with the database code, so
// a client can tell it from disabled networking by the number alone.
BanMan& EnsureBanman(const node::NodeContext& node)
{
    if (!node.banman) throw MakeRpcErrorObject(RPC_DATABASE_ERROR, "Error: Ban database not loaded");
    return *node.banman;
}

// A missing address manager shares RPC_P2P_DISABLED with a missing connection manager; only the
// message text tells the two apart.
AddrMan& EnsureAddrman(const node::NodeContext& node)
{
    if (!node.addrman) throw MakeRpcErrorObject(RPC_P2P_DISABLED, "Error: Address manager functionality missing or disabled");
    return *node.addrman;
}

// The EnsureAny forms start from the type-erased context a request carries: EnsureAnyNodeContext
// turns it into a NodeContext and the plain Ensure function then checks the one member. A handler
// that needs several managers can fetch the node context once and call the plain forms, as
// getpeerinfo does.
CConnman& EnsureAnyConnman(const std::any& context) { return EnsureConnman(EnsureAnyNodeContext(context)); }
BanMan& EnsureAnyBanman(const std::any& context) { return EnsureBanman(EnsureAnyNodeContext(context)); }
AddrMan& EnsureAnyAddrman(const std::any& context) { return EnsureAddrman(EnsureAnyNodeContext(context)); }

namespace {

// A plain character pointer, so a help text that adds to it must begin with a std::string, as
// TimeText does; two character pointers cannot be added with +.
constexpr const char* EPOCH_TIME_TEXT{"UNIX epoch time"};

// Error codes of the peer-to-peer commands.
constexpr int RPC_CLIENT_NODE_ALREADY_ADDED{-23};
// Thrown by addnode 'remove' and by getaddednodeinfo, in both cases for a name that is not in the
// added-node list.
constexpr int RPC_CLIENT_NODE_NOT_ADDED{-24};
// disconnectnode answers with this whether an id, an address text or a well-formed subnet matched
// no peer. A malformed subnet gets RPC_INVALID_PARAMETER instead.
constexpr int RPC_CLIENT_NODE_NOT_CONNECTED{-29};
// setban uses this both for text that does not parse and for an unban that finds nothing to
// remove, so a client has to read the message to separate the two.
constexpr int RPC_CLIENT_INVALID_IP_OR_SUBNET{-30};
// Thrown by addconnection when the connection manager turns the request down.
constexpr int RPC_CLIENT_NODE_CAPACITY_REACHED{-34};
// disconnectnode uses this for a wrong combination of arguments, whereas RPC_INVALID_PARAMETER
// marks a single argument with a bad value.
constexpr int RPC_INVALID_PARAMS{-32602};

//! At most this many added-node connections are kept at a time.
constexpr unsigned int MAX_ADDNODE_CONNECTIONS{8};
//! The width of the type field of a message header.
constexpr size_t MESSAGE_TYPE_SIZE{12};
//! The largest body sendmsgtopeer zero-fills to.
constexpr uint64_t MAX_ZERO_FILL_SIZE{64'000'000};
//! What addpeeraddress records for a peer when no services are given: NETWORK, WITNESS, BLAKE2B?.
constexpr uint64_t DEFAULT_PEER_SERVICES{0x10000009};

// Display text only, joined into the help of getpeerinfo and addnode. ParseConnectionTypeArg does
// not read this list but compares with ConnectionTypeAsString, so a new connection type needs a
// line here and an entry in that function's array.
const std::vector<std::string> CONNECTION_TYPE_HELP{
    "outbound-full-relay (default automatic connections)",
    "block-relay-only (does not relay transactions or addresses)",
    "inbound (initiated by the peer)",
    "manual (added via addnode RPC or -addnode/-connect configuration options; protected from DoS disconnection and not required to be full nodes as other outbound peers are)",
    "addr-fetch (short-lived automatic connection for soliciting addresses)",
    "feeler (short-lived automatic connection for testing addresses)",
};

// Display text only as well; the value getpeerinfo reports comes from TransportTypeAsString, so a
// renamed transport has to be changed in both places.
const std::vector<std::string> TRANSPORT_TYPE_HELP{
    "detecting (peer could be v1 or v2)",
    "v1 (plaintext transport protocol)",
    "v2 (BIP324 encrypted transport protocol)",
};

// The separator goes between items only: {"a", "b"} with ", " gives "a, b", a single item comes
// back unchanged and an empty list gives "". Callers that want a closing mark such as ".\n" add it
// themselves.
std::string Joined(const std::vector<std::string>& items, const std::string& separator)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) text += separator;
        text += items[i];
    }
    return text;
}


// Makes the command-line and the JSON-RPC example for a command without arguments. The name is
// passed in by hand and nothing ties it to the name field of the RPCHelpMan, so renaming a command
// means changing both.
RPCHelpExamples NoArgExamples(const std::string& method)
{
    return RPCHelpExamples{FormatCliHelpExample(method, "") + FormatRpcHelpExample(method, "")};
}

// Serves getpeerinfo for a peer's flags and getnetworkinfo for the node's own. The value starts
// out as an array, so an empty list of names gives [] and not null, which keeps the declared
// result type true.
UniValue ServiceFlagsToUniValue(ServiceFlags services)
{
    UniValue names{UniValue::VARR};
    for (const std::string& name : ServiceFlagsToStrings(services)) names.Append(name);
    return names;
}

/** "inbound", "manual", ... as a connection type; -8 for any other text. */
ConnectionType ParseConnectionTypeArg(const UniValue& value)
{
    const std::string& text = value.AsString();
    // A type left out of this array is refused even if ConnectionTypeAsString can name it. INBOUND
    // is in it and therefore parses, so a caller that opens connections has to turn it away
    // itself, as addnode does.
    static constexpr std::array types{ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL,
                                      ConnectionType::FEELER, ConnectionType::BLOCK_RELAY_ONLY, ConnectionType::ADDR_FETCH};
    // Going through ConnectionTypeAsString ties the accepted words to the ones getpeerinfo prints:
    // a value copied from its connection_type field parses here. The match is exact, so upper case
    // or a stray space leads to the error below.
    for (const ConnectionType type : types) {
        if (ConnectionTypeAsString(type) == text) return type;
    }
    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Unknown connection type " + text);
}

// Takes the wish after defaults have been applied, so a false that was derived is refused just
// like one the caller wrote. It hands nothing back: returning at all means that encrypted
// transport may be used.
void RequireEncryptedTransport(bool wanted)
{
    if (!wanted) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Error: v1 transport is not offered");
}

// The flag decides whether the name for unroutable addresses is listed. getpeerinfo asks for it,
// since it prints whatever network a peer has; the commands that walk or filter the routable
// networks leave it out.
std::string NetworkNamesText(bool with_unroutable) { return Joined(GetNetworkNames(with_unroutable), ", "); }

// ---- Connection count and ping ------------------------------------------------------------

RPCHelpMan getconnectioncount()
{
    // The pattern of the commands here: the function returns a description (name, help, arguments,
    // result shape, examples) together with a handler. Building the description does not run the
    // handler, and the handler captures nothing, so what it knows about the call and the node
    // comes in through the request.
    return RPCHelpMan{
        "getconnectioncount",
        "\nReturns the number of connections to other nodes.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The connection count"},
        NoArgExamples("getconnectioncount"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman = EnsureAnyConnman(request.context);
            // The braces make a narrowing conversion a compile error and give UniValue one
            // definite integer type to construct from. The same form is used below wherever a
            // count or an id goes into JSON.
            return uint64_t{connman.GetNodeCount(NodeDirection::ALL_NODES)};
        }};
}

RPCHelpMan ping()
{
    return RPCHelpMan{
        "ping",
        "\nRequests that a ping be sent to all other nodes, to measure ping time.\n"
        "Results are provided in getpeerinfo.\n"
        "Ping command is handled in queue with all other commands, so it measures processing backlog, not just network ping.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        NoArgExamples("ping"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Pings belong to the peer manager, so this command does not ask for the connection
            // manager itself.
            PeerManager& peerman = EnsurePeerman(EnsureAnyNodeContext(request.context));
            // No reply is awaited: null goes back as soon as this call returns. The measurements
            // appear later in getpeerinfo, as pingwait while a ping is outstanding and as pingtime
            // and minping afterwards.
            peerman.SendPings();
            return UniValue{};
        }};
}

// ---- Peer information ---------------------------------------------------------------------

std::string TimeText(const std::string& what) { return std::string{"The "} + EPOCH_TIME_TEXT + what; }

// Zero counters are dropped, which is what the result help promises: {ping: 64, tx: 0} becomes
// {"ping": 64}. The keys come from a std::map, so they are sorted by message type and cannot
// repeat.
UniValue PerTypeBytes(const std::map<std::string, uint64_t>& counts)
{
    UniValue object{UniValue::VOBJ};
    for (const auto& [type, bytes] : counts) {
        if (bytes) object.AppendField(type, bytes);
    }
    return object;
}

// Joins two views of one peer: stats comes from the connection manager and state from the peer
// manager. The time is passed in, not read here, so that all peers in one answer are measured
// against the same moment. A value that does not exist is left out of the object and not written
// as null.
UniValue PeerToJson(const CNodeStats& stats, const CNodeStateStats& state, int64_t now)
{
    UniValue obj{UniValue::VOBJ};
    obj.AppendField("id", int64_t{stats.m_node_id});
    obj.AppendField("addr", stats.m_addr_name);
    // A field written under a condition, like this one, must be marked optional in the result
    // declaration of getpeerinfo, or the answer would no longer match its own description.
    if (stats.m_addr_bind.IsValid()) obj.AppendField("addrbind", stats.m_addr_bind.ToStringAddrPort());
    if (!stats.m_addr_local.empty()) obj.AppendField("addrlocal", stats.m_addr_local);
    obj.AppendField("network", GetNetworkName(stats.m_network));
    // Zero stands for no AS number. The rows of getrawaddrman follow the same rule, so in both
    // answers a missing key means the same thing.
    if (stats.m_mapped_as != 0) obj.AppendField("mapped_as", uint64_t{stats.m_mapped_as});
    // Padded to sixteen digits for the full 64 bits, so flags 0x9 read 0000000000000009. The array
    // that follows gives the same flags by name.
    obj.AppendField("services", tinyformat::format("%016x", static_cast<uint64_t>(state.their_services)));
    obj.AppendField("servicesnames", ServiceFlagsToUniValue(state.their_services));
    obj.AppendField("relaytxes", state.m_relay_txs);
    // count() strips the chrono unit, so the JSON figure is right only while these durations are
    // held in seconds. Changing the type of a stats member would change the meaning of its field
    // without any compile error here.
    obj.AppendField("lastsend", int64_t{stats.m_last_send.count()});
    obj.AppendField("lastrecv", int64_t{stats.m_last_recv.count()});
    obj.AppendField("last_transaction", int64_t{stats.m_last_tx_time.count()});
    obj.AppendField("last_block", int64_t{stats.m_last_block_time.count()});
    obj.AppendField("last_block_announcement", state.m_last_block_announcement);
    obj.AppendField("bytessent", stats.m_bytes_sent);
    obj.AppendField("bytesrecv", stats.m_bytes_recv);
    // Seconds, like now. The subtraction below depends on the two sharing that unit.
    const int64_t connected = stats.m_connected.count();
    // Requiring now > connected keeps the divisor above zero: a peer that connected within this
    // very second, or a clock that was set back, yields no cpu_load at all. A CPU time of zero
    // also omits the field, so no measurement and no use look alike to the client.
    if (stats.m_cpu_time.count() > 0 && now > connected) {
        // Nanoseconds divided by nanoseconds, times 1000 for per mille. Two seconds of CPU time
        // over a 1000 second connection give 2e9 * 1000 / (1000 * 1e9) = 2.0. The operands become
        // doubles before they are multiplied, so the products cannot overflow a 64-bit integer.
        obj.AppendField("cpu_load", RealValue(static_cast<double>(stats.m_cpu_time.count()) * 1000.0 /
                                             (static_cast<double>(now - connected) * 1'000'000'000.0)));
    }
    obj.AppendField("conntime", connected);
    obj.AppendField("timeoffset", int64_t{state.time_offset.count()});
    // Microseconds to seconds: 250000 is reported as 0.25. Zero means there is no measured ping
    // yet, and the field is left out so that it is not mistaken for an instant reply.
    if (stats.m_last_ping_time.count() > 0) obj.AppendField("pingtime", RealValue(static_cast<double>(stats.m_last_ping_time.count()) / 1e6));
    // The maximum of int64_t marks a minimum that has not been set yet. Without this test, a peer
    // that never answered a ping would show a minimum of about 9.2e12 seconds.
    if (stats.m_min_ping_time.count() != std::numeric_limits<int64_t>::max()) {
        obj.AppendField("minping", RealValue(static_cast<double>(stats.m_min_ping_time.count()) / 1e6));
    }
    // Present only while a ping is waiting for its answer, so clients must be ready for the key to
    // come and go between two calls.
    if (state.m_ping_wait.count() > 0) obj.AppendField("pingwait", RealValue(static_cast<double>(state.m_ping_wait.count()) / 1e6));
    obj.AppendField("version", int64_t{stats.m_version});
    obj.AppendField("subver", stats.m_user_agent);
    obj.AppendField("inbound", stats.m_inbound);
    obj.AppendField("bip152_hb_to", stats.m_bip152_hb_to);
    obj.AppendField("bip152_hb_from", stats.m_bip152_hb_from);
    obj.AppendField("startingheight", int64_t{state.m_starting_height});
    obj.AppendField("presynced_headers", state.presync_height);
    obj.AppendField("synced_headers", int64_t{state.m_sync_height});
    obj.AppendField("synced_blocks", int64_t{state.m_common_height});
    // Filled completely before it is moved into the object; after the move the local value must
    // not be appended to. An empty array means that no block is being fetched from this peer.
    UniValue heights{UniValue::VARR};
    for (const int height : state.vHeightInFlight) heights.Append(int64_t{height});
    obj.AppendField("inflight", std::move(heights));
    obj.AppendField("addr_relay_enabled", state.m_addr_relay_enabled);
    obj.AppendField("addr_processed", state.m_addr_processed);
    obj.AppendField("addr_rate_limited", state.m_addr_rate_limited);
    UniValue permissions{UniValue::VARR};
    for (const std::string& name : NetPermissionFlagsToStrings(stats.m_permission_flags)) permissions.Append(name);
    obj.AppendField("permissions", std::move(permissions));
    obj.AppendField("forced_inbound", stats.m_forced_inbound);
    // Goes through the same conversion as relayfee and incrementalfee in getnetworkinfo, so the
    // peer's filter can be compared directly with the node's own rates.
    obj.AppendField("minfeefilter", AmountToUniValue(state.m_fee_filter_received));
    obj.AppendField("bytessent_per_msg", PerTypeBytes(stats.m_bytes_sent_per_type));
    obj.AppendField("bytesrecv_per_msg", PerTypeBytes(stats.m_bytes_recv_per_type));
    obj.AppendField("connection_type", ConnectionTypeAsString(stats.m_conn_type));
    obj.AppendField("transport_protocol_type", TransportTypeAsString(stats.m_transport_type));
    obj.AppendField("session_id", stats.m_session_id);
    obj.AppendField("misbehavior_score", int64_t{state.m_misbehavior_score});
    return obj;
}

// The result list below and the fields PeerToJson writes are two separate lists of the same keys.
// A field added to one has to be added to the other, and marked optional here if it is written
// only under a condition.
RPCHelpMan getpeerinfo()
{
    return RPCHelpMan{
        "getpeerinfo",
        "Returns data about each connected network peer as a json array of objects.",
        {},
        RPCResult{
            RPCResult::Type::ARR, "", "",
            {{RPCResult::Type::OBJ, "", "",
              {
                  {RPCResult::Type::NUM, "id", "Peer index"},
                  {RPCResult::Type::STR, "addr", "(host:port) The IP address and port of the peer"},
                  {RPCResult::Type::STR, "addrbind", /*optional=*/true, "(ip:port) Bind address of the connection to the peer"},
                  {RPCResult::Type::STR, "addrlocal", /*optional=*/true, "(ip:port) Local address as reported by the peer"},
                  {RPCResult::Type::STR, "network", "Network (" + NetworkNamesText(/*with_unroutable=*/true) + ")"},
                  {RPCResult::Type::NUM, "mapped_as", /*optional=*/true,
                   "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for diversifying\n"
                   "peer selection (only displayed if the -asmap config option is set)"},
                  {RPCResult::Type::STR_HEX, "services", "The services offered"},
                  {RPCResult::Type::ARR, "servicesnames", "the services offered, in human-readable form",
                   {{RPCResult::Type::STR, "SERVICE_NAME", "the service name if it is recognised"}}},
                  {RPCResult::Type::BOOL, "relaytxes", "Whether we relay transactions to this peer"},
                  {RPCResult::Type::NUM_TIMESTAMP, "lastsend", TimeText(" of the last send")},
                  {RPCResult::Type::NUM_TIMESTAMP, "lastrecv", TimeText(" of the last receive")},
                  {RPCResult::Type::NUM_TIMESTAMP, "last_transaction", TimeText(" of the last valid transaction received from this peer")},
                  {RPCResult::Type::NUM_TIMESTAMP, "last_block", TimeText(" of the last block received from this peer")},
                  {RPCResult::Type::NUM_TIMESTAMP, "last_block_announcement", TimeText(" this peer was first to announce a block")},
                  {RPCResult::Type::NUM, "bytessent", "The total bytes sent"},
                  {RPCResult::Type::NUM, "bytesrecv", "The total bytes received"},
                  {RPCResult::Type::NUM, "cpu_load", /*optional=*/true,
                   "Total CPU time spent processing messages to/from the peer, in per milles (‰) of the connection duration, if supported by the platform and measured. High CPU time is not necessarily a bad thing - new valid transactions and blocks require it be validated."},
                  {RPCResult::Type::NUM_TIMESTAMP, "conntime", TimeText(" of the connection")},
                  {RPCResult::Type::NUM, "timeoffset", "The time offset in seconds"},
                  {RPCResult::Type::NUM, "pingtime", /*optional=*/true, "The last ping time in seconds, if any"},
                  {RPCResult::Type::NUM, "minping", /*optional=*/true, "The minimum observed ping time in seconds, if any"},
                  {RPCResult::Type::NUM, "pingwait", /*optional=*/true, "The duration in seconds of an outstanding ping (if non-zero)"},
                  {RPCResult::Type::NUM, "version", "The peer version, such as 70001"},
                  {RPCResult::Type::STR, "subver", "The string version"},
                  {RPCResult::Type::BOOL, "inbound", "Inbound (true) or Outbound (false)"},
                  {RPCResult::Type::BOOL, "bip152_hb_to", "Whether we selected peer as (compact blocks) high-bandwidth peer"},
                  {RPCResult::Type::BOOL, "bip152_hb_from", "Whether peer selected us as (compact blocks) high-bandwidth peer"},
                  {RPCResult::Type::NUM, "startingheight", "The starting height (block) of the peer"},
                  {RPCResult::Type::NUM, "presynced_headers", "The current height of header pre-synchronization with this peer, or -1 if no low-work sync is in progress"},
                  {RPCResult::Type::NUM, "synced_headers", "The last header we have in common with this peer"},
                  {RPCResult::Type::NUM, "synced_blocks", "The last block we have in common with this peer"},
                  {RPCResult::Type::ARR, "inflight", "",
                   {{RPCResult::Type::NUM, "n", "The heights of blocks we're currently asking from this peer"}}},
                  {RPCResult::Type::BOOL, "addr_relay_enabled", "Whether we participate in address relay with this peer"},
                  {RPCResult::Type::NUM, "addr_processed", "The total number of addresses processed, excluding those dropped due to rate limiting"},
                  {RPCResult::Type::NUM, "addr_rate_limited", "The total number of addresses dropped due to rate limiting"},
                  {RPCResult::Type::ARR, "permissions", "Any special permissions that have been granted to this peer",
                   {{RPCResult::Type::STR, "permission_type", Joined(NET_PERMISSIONS_DOC, ",\n") + ".\n"}}},
                  {RPCResult::Type::BOOL, "forced_inbound", "Whether this peer forced a connection by evicting another."},
                  {RPCResult::Type::NUM, "minfeefilter", "The minimum fee rate for transactions this peer accepts"},
                  {RPCResult::Type::OBJ_DYNAMIC_KEYS, "bytessent_per_msg", "",
                   {{RPCResult::Type::NUM, "msg", "The total bytes sent aggregated by message type\n"
                                                  "When a message type is not listed in this json object, the bytes sent are 0.\n"
                                                  "Only known message types can appear as keys in the object."}}},
                  {RPCResult::Type::OBJ_DYNAMIC_KEYS, "bytesrecv_per_msg", "",
                   {{RPCResult::Type::NUM, "msg", "The total bytes received aggregated by message type\n"
                                                  "When a message type is not listed in this json object, the bytes received are 0.\n"
                                                  "Only known message types can appear as keys in the object and all bytes received\n"
                                                  "of unknown message types are listed under '*other*'."}}},
                  {RPCResult::Type::STR, "connection_type",
                   "Type of connection: \n" + Joined(CONNECTION_TYPE_HELP, ",\n") +
                       ".\nPlease note this output is unlikely to be stable in upcoming releases as we iterate to\n"
                       "best capture connection behaviors."},
                  {RPCResult::Type::STR, "transport_protocol_type",
                   "Type of transport protocol: \n" + Joined(TRANSPORT_TYPE_HELP, ",\n") + ".\n"},
                  {RPCResult::Type::STR, "session_id", "The session ID for this connection, or \"\" if there is none (\"v2\" transport protocol only).\n"},
                  {RPCResult::Type::NUM, "misbehavior_score", "The misbehavior score for this peer. Always 0, but may be 100 if the peer is about to be disconnected. (DEPRECATED)\n"},
              }}}},
        NoArgExamples("getpeerinfo"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            // Both managers are fetched before any peer is read, so a missing one fails the whole
            // command and no partly described peers are returned.
            CConnman& connman = EnsureConnman(node);
            const PeerManager& peerman = EnsurePeerman(node);

            std::vector<CNodeStats> snapshot;
            // The connection-side figures of all peers are taken in one call, while the peer
            // manager is asked for one peer at a time further down. The two halves of an entry can
            // therefore lie a moment apart.
            connman.GetNodeStats(snapshot);
            // Read once and after the snapshot, so that the connection times in it normally do not
            // lie later than now; PeerToJson leaves out cpu_load when they do.
            const int64_t now = GetTimeSeconds();
            UniValue result{UniValue::VARR};
            // An upper bound only, since peers skipped in the loop leave the array shorter.
            result.Reserve(snapshot.size());
            for (const CNodeStats& stats : snapshot) {
                // Declared inside the loop, so each peer starts from a fresh object and no value
                // of the previous peer can show up under this one.
                CNodeStateStats state;
                // A peer that left between the two snapshots is not reported.
                if (!peerman.GetNodeStateStats(stats.m_node_id, state)) continue;
                result.Append(PeerToJson(stats, state, now));
            }
            return result;
        }};
}

// ---- Manual connections -------------------------------------------------------------------

RPCHelpMan addnode()
{
    return RPCHelpMan{
        "addnode",
        "\nAttempts to add or remove a node from the addnode list.\n"
        "Or try a connection to a node once.\n" +
            tinyformat::format("Addnode connections are limited to %u at a time", MAX_ADDNODE_CONNECTIONS) +
            " and are counted separately from the -maxconnections limit.\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The address of the peer to connect to"},
            {"command", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "'add' to add a node to the list, 'remove' to remove a node from the list, 'onetry' to try a connection to the node once"},
            {"v2transport|connection_type_compat", {RPCArg::Type::BOOL, RPCArg::Type::STR}, RPCArg::DefaultText{"true"},
             "Must be true or omitted. Connections use v3 from genesis (ignored for 'remove' command)"},
            {"connection_type", RPCArg::Type::STR, RPCArg::Default{"manual"},
             "Type of connection: \n" + Joined(CONNECTION_TYPE_HELP, ",\n") + "\nOnly supported for command \"onetry\" for now."},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{FormatCliHelpExample("addnode", "\"192.168.0.6:8333\" \"onetry\" true") +
                        FormatRpcHelpExample("addnode", "\"192.168.0.6:8333\", \"onetry\" true")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            // A null command becomes an empty string, which the next test answers with the help
            // text, just like an unknown word.
            const std::string command = request.params[1].IsNull() ? std::string{} : request.params[1].AsString();
            // A usage mistake is answered by throwing the full help text as a runtime_error.
            // Arguments that are well formed but cannot be honoured get a coded error from
            // MakeRpcErrorObject further down.
            if (command != "onetry" && command != "add" && command != "remove") throw std::runtime_error(self.FormatHelpText());
            CConnman& connman = EnsureAnyConnman(request.context);
            // Bound for the whole handler, so the pointer that c_str() hands to
            // OpenNetworkConnection below stays valid for the length of that call.
            const std::string& node_text = request.params[0].AsString();

            // The starting value comes from the node's own service flags. Leaving the transport
            // argument out therefore works only if the node itself offers encrypted transport;
            // otherwise the caller meets the same refusal as for an explicit false.
            bool encrypted = SupportsEncryptedTransport(connman.GetLocalServices());
            ConnectionType type = ConnectionType::MANUAL;
            const UniValue& third = request.params[2];
            // The third argument is read by its JSON type: a string is the connection type,
            // anything else non-null is the transport flag. So "onetry" "feeler" and "onetry" true
            // "feeler" both select FEELER.
            if (third.IsStr()) {
                // A string here already names the type, so a further argument would name it a
                // second time and is refused by count. For 'remove' there is no connection to give
                // a type to.
                if (command == "remove" || request.params.size() > 3) throw std::runtime_error(self.FormatHelpText());
                type = ParseConnectionTypeArg(third);
            } else {
                if (!third.IsNull()) encrypted = third.AsBool();
                // Reading a position the caller may not have sent relies on it coming back as
                // null. The handlers below do the same with their trailing optional arguments.
                const UniValue& fourth = request.params[3];
                if (!fourth.IsNull()) {
                    if (command == "remove") throw std::runtime_error(self.FormatHelpText());
                    type = ParseConnectionTypeArg(fourth);
                }
            }
            // Has to stand before the branches that open or add a connection: they pass a literal
            // true to the connection manager, so a false that got past this line would quietly be
            // treated as true.
            RequireEncryptedTransport(encrypted);

            if (command == "onetry") {
                // The connection manager opens outbound connections only; asking it for an
                // inbound one would break its bookkeeping.
                if (type == ConnectionType::INBOUND) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Error: an inbound connection cannot be opened");
                }
                // The address object is empty and the peer is named by the text alone. The empty
                // grant holds no slot of any semaphore, and a failure is not counted against the
                // address. No outcome is reported: null tells the caller that the call was made,
                // not that a peer is now connected.
                connman.OpenNetworkConnection(CAddress{}, /*count_failure=*/false, CSemaphoreGrant{}, node_text.c_str(), type,
                                              /*use_encrypted_transport=*/true);
                return UniValue{};
            }
            if (command == "add") {
                // A list entry consists of the host text and the transport flag only, so there is
                // nowhere to keep another type. Refusing it here stops a caller from believing
                // that it was remembered.
                if (type != ConnectionType::MANUAL) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "connection_type != manual is only supported for the \"onetry\" command for now");
                }
                // A false is reported as code -23, so repeating 'add' for the same node is an
                // error and not a quiet success. A script that wants the call to be repeatable has
                // to accept that code.
                if (!connman.AddNode({node_text, /*m_use_encrypted_transport=*/true})) {
                    throw MakeRpcErrorObject(RPC_CLIENT_NODE_ALREADY_ADDED, "Error: Node already added");
                }
                return UniValue{};
            }
            // Only 'remove' gets this far: the command was checked against three words at the top,
            // and the other two branches have returned or thrown.
            if (!connman.RemoveAddedNode(node_text)) {
                throw MakeRpcErrorObject(RPC_CLIENT_NODE_NOT_ADDED, "Error: Node could not be removed. It has not been added previously.");
            }
            return UniValue{};
        }};
}

// Takes four outbound types and nothing else. Unlike addnode it does not use
// ParseConnectionTypeArg, so "manual" and "inbound" are refused here together with unknown words.
RPCHelpMan addconnection()
{
    return RPCHelpMan{
        "addconnection",
        "\nOpen an outbound connection to a specified node. This RPC is for testing only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IP address and port to attempt connecting to."},
            {"connection_type", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "Type of connection to open (\"outbound-full-relay\", \"block-relay-only\", \"addr-fetch\" or \"feeler\")."},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED, "Must be true. Connections use v3 from genesis."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR, "address", "Address of newly added connection."},
                      {RPCResult::Type::STR, "connection_type", "Type of connection opened."},
                  }},
        RPCHelpExamples{FormatCliHelpExample("addconnection", "\"192.168.0.6:8333\" \"outbound-full-relay\" true") +
                        FormatRpcHelpExample("addconnection", "\"192.168.0.6:8333\" \"outbound-full-relay\" true")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string address = request.params[0].AsString();
            // Spaces around the type are forgiven here, while addnode compares its text as given.
            // The trimmed form is also what the result shows: " feeler " comes back as "feeler".
            const std::string type_text = TrimString(request.params[1].AsString());
            // Has no starting value. Each branch below either assigns it or throws, and a branch
            // added later must do the same.
            ConnectionType type;
            if (type_text == "outbound-full-relay") {
                type = ConnectionType::OUTBOUND_FULL_RELAY;
            } else if (type_text == "block-relay-only") {
                type = ConnectionType::BLOCK_RELAY_ONLY;
            } else if (type_text == "addr-fetch") {
                type = ConnectionType::ADDR_FETCH;
            } else if (type_text == "feeler") {
                type = ConnectionType::FEELER;
            } else {
                // Sends the help text under the invalid-parameter code, where addnode throws a
                // bare runtime_error for its usage mistakes.
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, self.FormatHelpText());
            }
            const bool encrypted = request.params[2].AsBool();
            CConnman& connman = EnsureAnyConnman(request.context);
            RequireEncryptedTransport(encrypted);
            // Whatever the cause of a false, it is reported as the type's capacity being reached.
            // The result built afterwards repeats the request and is not read back from the
            // connection.
            if (!connman.AddConnection(address, type, /*use_encrypted_transport=*/true)) {
                throw MakeRpcErrorObject(RPC_CLIENT_NODE_CAPACITY_REACHED, "Error: Already at capacity for specified connection type.");
            }
            UniValue result{UniValue::VOBJ};
            result.AppendField("address", address);
            result.AppendField("connection_type", type_text);
            return result;
        }};
}

RPCHelpMan disconnectnode()
{
    return RPCHelpMan{
        "disconnectnode",
        "\nImmediately disconnects from the specified peer node.\n"
        "\nStrictly one out of 'address' and 'nodeid' can be provided to identify the node.\n"
        "\nTo disconnect by nodeid, either set 'address' to the empty string, or call using the named 'nodeid' argument only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::DefaultText{"fallback to nodeid"}, "The IP address/port of the node or subnet"},
            {"nodeid", RPCArg::Type::NUM, RPCArg::DefaultText{"fallback to address"}, "The node ID (see getpeerinfo for node IDs)"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{FormatCliHelpExample("disconnectnode", "\"192.168.0.6:8333\"") +
                        FormatCliHelpExample("disconnectnode", "\"\" 1") +
                        FormatRpcHelpExample("disconnectnode", "\"192.168.0.6:8333\"") +
                        FormatRpcHelpExample("disconnectnode", "\"\", 1")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman = EnsureAnyConnman(request.context);
            const UniValue& address = request.params[0];
            const UniValue& id = request.params[1];
            // Builds the error without throwing it, so the throw itself stays visible at both
            // places of use: when neither argument is given and when both are.
            const auto only_one = [] {
                return MakeRpcErrorObject(RPC_INVALID_PARAMS, "Only one of address and nodeid should be provided.");
            };

            // Has no starting value; the id branch and the address branch each assign it before it
            // is read, and the other ways out are throws.
            bool found;
            // Refuses a call that names nothing. An empty address string is not null, so it passes
            // here and goes on as ordinary text.
            if (address.IsNull() && id.IsNull()) throw only_one();
            if (!id.IsNull()) {
                // An empty string counts as no address, which lets a caller who passes arguments
                // by position write "" 1 to reach the id. IsStr comes first so that AsString is
                // not asked of a value of another type.
                if (!address.IsNull() && !(address.IsStr() && address.AsString().empty())) throw only_one();
                // The NodeId type selects the lookup by id; the address is no longer looked at
                // from here on.
                found = connman.DisconnectNode(NodeId{id.getInt<int64_t>()});
            } else {
                const std::string& text = address.AsString();
                const bool has_slash = text.find('/') != std::string::npos;
                found = (text.empty() || !has_slash) && connman.DisconnectNode(text);
                if (!found) {
                    // Text without a slash gets here too once its comparison by name has failed.
                    // If LookupSubNet accepts a bare address, this second attempt can still find a
                    // peer whose port the caller did not give.
                    const CSubNet subnet = LookupSubNet(text);
                    if (subnet.IsValid()) {
                        found = connman.DisconnectNode(subnet);
                    } else if (has_slash) {
                        // Only text with a slash was plainly meant as a subnet and is called
                        // invalid. Other text that cannot be parsed falls through to the "not
                        // found" answer.
                        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid subnet");
                    }
                }
            }
            // The common end of the three lookups: an unknown id, text that matches no peer and a
            // valid subnet with no peer in it all get the same code, -29.
            if (!found) throw MakeRpcErrorObject(RPC_CLIENT_NODE_NOT_CONNECTED, "Node not found in connected nodes");
            return UniValue{};
        }};
}

RPCHelpMan getaddednodeinfo()
{
    return RPCHelpMan{
        "getaddednodeinfo",
        "\nReturns information about the given added node, or all added nodes\n"
        "(note that onetry addnodes are not listed here)\n",
        {{"node", RPCArg::Type::STR, RPCArg::DefaultText{"all nodes"},
          "If provided, return information about this specific node, otherwise all nodes are returned."}},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {{RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::STR, "addednode", "The node IP address or name (as provided to addnode)"},
                        {RPCResult::Type::BOOL, "connected", "If connected"},
                        {RPCResult::Type::ARR, "addresses", "Only when connected = true",
                         {{RPCResult::Type::OBJ, "", "",
                           {
                               {RPCResult::Type::STR, "address", "The vorlane server IP and port we're connected to"},
                               {RPCResult::Type::STR, "connected", "connection, inbound or outbound"},
                           }}}},
                    }}}},
        RPCHelpExamples{FormatCliHelpExample("getaddednodeinfo", "\"192.168.0.201\"") +
                        FormatRpcHelpExample("getaddednodeinfo", "\"192.168.0.201\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const CConnman& connman = EnsureAnyConnman(request.context);
            // Nodes that are connected have to be included, because the connected field and the
            // addresses array below exist to report on them.
            std::vector<AddedNodeInfo> infos = connman.GetAddedNodeInfo(/*include_connected=*/true);
            if (!request.params[0].IsNull()) {
                const std::string& wanted = request.params[0].AsString();
                const auto it = std::find_if(infos.begin(), infos.end(),
                                             [&](const AddedNodeInfo& info) { return info.m_params.m_host == wanted; });
                if (it == infos.end()) throw MakeRpcErrorObject(RPC_CLIENT_NODE_NOT_ADDED, "Error: Node has not been added.");
                // The braces copy *it into an initializer list before the assignment replaces the
                // contents of the vector, so it does not matter that the iterator points into the
                // vector being overwritten. From here on the one-node and the all-nodes case share
                // the same code.
                infos = {*it};
            }
            UniValue result{UniValue::VARR};
            for (const AddedNodeInfo& info : infos) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendField("addednode", info.m_params.m_host);
                entry.AppendField("connected", info.m_connected);
                // Present for a node that is not connected too, as an empty array. For a connected
                // node it holds exactly one entry, with the address the name was resolved to and
                // the direction of the connection.
                UniValue addresses{UniValue::VARR};
                if (info.m_connected) {
                    UniValue address{UniValue::VOBJ};
                    address.AppendField("address", info.m_resolved.ToStringAddrPort());
                    address.AppendField("connected", info.m_inbound ? "inbound" : "outbound");
                    addresses.Append(std::move(address));
                }
                entry.AppendField("addresses", std::move(addresses));
                result.Append(std::move(entry));
            }
            return result;
        }};
}

// ---- Network activity and message injection -----------------------------------------------

RPCHelpMan setnetworkactive()
{
    return RPCHelpMan{
        "setnetworkactive",
        "\nDisable/enable all p2p network activity.\n",
        {{"state", RPCArg::Type::BOOL, RPCArg::Presence::REQUIRED, "true to enable networking, false to disable"}},
        RPCResult{RPCResult::Type::BOOL, "", "The value that was passed in"},
        RPCHelpExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CConnman& connman = EnsureAnyConnman(request.context);
            connman.SetNetworkActive(request.params[0].AsBool());
            // Asks the connection manager for its state and does not echo the argument. If another
            // caller flips the switch between the two calls, the answer shows that later state.
            return connman.GetNetworkActive();
        }};
}

// The arguments are checked and the message is complete before ForNode is called, so a call that
// is refused for a bad argument sends nothing.
RPCHelpMan sendmsgtopeer()
{
    return RPCHelpMan{
        "sendmsgtopeer",
        "Send a p2p message to a peer specified by id.\n"
        "The message type and body must be provided, the message header will be generated.\n"
        "This RPC is for testing only.",
        {
            {"peer_id", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The peer to send the message to."},
            {"msg_type", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, tinyformat::format("The message type (maximum length %i)", MESSAGE_TYPE_SIZE)},
            {"msg", RPCArg::Type::STR_HEX, RPCArg::Presence::REQUIRED, "The serialized message body to send, in hex, without a message header"},
            {"msg_size", RPCArg::Type::NUM, RPCArg::Presence::OMITTABLE,
             "If set, zero-fill the body to this length before sending. Used to test oversized P2P frames without a 32MB HTTP hex payload."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", std::vector<RPCResult>{}},
        RPCHelpExamples{FormatCliHelpExample("sendmsgtopeer", "0 \"addr\" \"ffffff\"") +
                        FormatRpcHelpExample("sendmsgtopeer", "0 \"addr\" \"ffffff\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const NodeId peer_id{request.params[0].getInt<int64_t>()};
            const std::string& msg_type = request.params[1].AsString();
            // The type has to fit the fixed 12-byte field of the header: "sendheaders" with 11
            // characters passes, a name of 13 is refused instead of being cut short. Whether the
            // node knows the type is not checked.
            if (msg_type.size() > MESSAGE_TYPE_SIZE) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Error: msg_type too long, max length is %i", MESSAGE_TYPE_SIZE));
            }
            std::optional<std::vector<uint8_t>> body = ParseHexBytes(request.params[2].AsString());
            // An empty optional means the text could not be read as hex, which is different from
            // an empty body. It has to be ruled out before *body is moved from below.
            if (!body) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Error parsing input for msg");
            CConnman& connman = EnsureAnyConnman(request.context);

            CSerializedNetMsg msg;
            msg.data = std::move(*body);
            msg.m_type = msg_type;
            if (!request.params[3].IsNull()) {
                // Compared as unsigned, so every negative size is out of range too.
                const auto size = static_cast<uint64_t>(request.params[3].getInt<int64_t>());
                // This limit bounds the allocation that resize makes: 64'000'000 passes and
                // 64'000'001 does not. It has to be tested before the resize, not after it.
                if (size > MAX_ZERO_FILL_SIZE) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Error: msg_size out of range");
                // Resizing to a smaller length would cut off bytes the caller supplied. A size
                // equal to the body's length is accepted and changes nothing.
                if (size < msg.data.size()) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Error: msg_size smaller than msg");
                // Growing a vector appends zero bytes: a 3-byte body with msg_size 10 is sent as
                // those 3 bytes followed by 7 zeros.
                msg.data.resize(size);
            }
            // The peer pointer is used only inside the call to ForNode. The lambda returns true
            // whenever it runs, so a false means that no peer was handed to it; a true says that
            // the message was pushed, not that it has arrived. The message is moved out here and
            // must not be used afterwards.
            const bool sent = connman.ForNode(peer_id, [&](CNode* node) {
                connman.PushMessage(node, std::move(msg));
                return true;
            });
            if (!sent) throw MakeRpcErrorObject(RPC_MISC_ERROR, "Error: Could not send message to peer");
            // An empty object and not null, as the result declaration says.
            return UniValue{UniValue::VOBJ};
        }};
}

// ---- Network information and traffic totals -----------------------------------------------

UniValue NetworksToJson()
{
    UniValue networks{UniValue::VARR};
    // Walks the numeric values of the enum, so the networks to be listed must stay contiguous with
    // NET_IPV4 first and NET_CJDNS last. getaddrmaninfo runs the same loop; a network added
    // outside this range would be missing from both answers.
    for (int n = NET_IPV4; n <= NET_CJDNS; ++n) {
        const auto network = static_cast<Network>(n);
        // A new object for each network. The return value of GetProxy is not looked at, so when no
        // proxy is set the result rests on the default state of this object, and it must not carry
        // over the proxy of the network before.
        Proxy proxy;
        GetProxy(network, proxy);
        UniValue obj{UniValue::VOBJ};
        obj.AppendField("name", GetNetworkName(network));
        // limited and reachable come from two separate questions to the same set and are opposites
        // as long as the set does not change in between.
        obj.AppendField("limited", !g_reachable_networks.Contains(network));
        obj.AppendField("reachable", g_reachable_networks.Contains(network));
        std::string proxy_text;
        // A proxy is either a Unix socket path or an address with a port, and this flag tells
        // which member may be read. If the chosen one is not valid, the text stays empty, which
        // the result help describes as no proxy.
        if (proxy.m_is_unix) {
            if (IsUnixSocketPath(proxy.m_unix_path)) proxy_text = proxy.m_unix_path;
        } else if (proxy.m_endpoint.IsValid()) {
            proxy_text = proxy.m_endpoint.ToStringAddrPort();
        }
        obj.AppendField("proxy", proxy_text);
        obj.AppendField("proxy_randomize_credentials", proxy.m_random_credentials);
        networks.Append(std::move(obj));
    }
    return networks;
}

RPCHelpMan getnetworkinfo()
{
    // Used for both fee fields of the declaration. It starts with a std::string so that the +
    // operators have a string to work on.
    const std::string fee_unit = std::string{" in "} + CURRENCY_UNIT + "/kvB";
    // The declared shape of the warnings field comes from here, the value from WarningsForRpc in
    // the handler, which is told whether the deprecated form is allowed. The two have to agree on
    // the form.
    RPCResult warnings = WarningsResult();
    return RPCHelpMan{
        "getnetworkinfo",
        "Returns an object containing various state info regarding P2P networking.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "version", "the server version"},
                      {RPCResult::Type::STR, "subversion", "the server subversion string"},
                      {RPCResult::Type::NUM, "protocolversion", "the protocol version"},
                      {RPCResult::Type::STR_HEX, "localservices", "the services we offer to the network"},
                      {RPCResult::Type::ARR, "localservicesnames", "the services we offer to the network, in human-readable form",
                       {{RPCResult::Type::STR, "SERVICE_NAME", "the service name"}}},
                      {RPCResult::Type::BOOL, "localrelay", "true if transaction relay is requested from peers"},
                      {RPCResult::Type::NUM, "timeoffset", "the time offset"},
                      {RPCResult::Type::NUM, "connections", "the total number of connections"},
                      {RPCResult::Type::NUM, "connections_in", "the number of inbound connections"},
                      {RPCResult::Type::NUM, "connections_out", "the number of outbound connections"},
                      {RPCResult::Type::BOOL, "networkactive", "whether p2p networking is enabled"},
                      {RPCResult::Type::ARR, "networks", "information per network",
                       {{RPCResult::Type::OBJ, "", "",
                         {
                             {RPCResult::Type::STR, "name", "network (" + NetworkNamesText(/*with_unroutable=*/false) + ")"},
                             {RPCResult::Type::BOOL, "limited", "is the network limited using -onlynet?"},
                             {RPCResult::Type::BOOL, "reachable", "is the network reachable?"},
                             {RPCResult::Type::STR, "proxy", "(\"host:port\") the proxy that is used for this network, or empty if none"},
                             {RPCResult::Type::BOOL, "proxy_randomize_credentials", "Whether randomized credentials are used"},
                         }}}},
                      {RPCResult::Type::NUM, "relayfee", "minimum relay fee rate for transactions" + fee_unit},
                      {RPCResult::Type::NUM, "incrementalfee", "minimum fee rate increment for mempool limiting or replacement" + fee_unit},
                      {RPCResult::Type::ARR, "localaddresses", "list of local addresses",
                       {{RPCResult::Type::OBJ, "", "",
                         {
                             {RPCResult::Type::STR, "address", "network address"},
                             {RPCResult::Type::NUM, "port", "network port"},
                             {RPCResult::Type::NUM, "score", "relative score"},
                         }}}},
                      warnings,
                  }},
        NoArgExamples("getnetworkinfo"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The main validation lock is held until the handler returns, so nothing slow belongs
            // in this body. Locks taken inside the calls below come after cs_main in the lock
            // order, and a call added here has to respect that.
            LOCK(cs_main);
            UniValue obj{UniValue::VOBJ};
            obj.AppendField("version", int64_t{CLIENT_VERSION});
            obj.AppendField("subversion", g_user_agent);
            obj.AppendField("protocolversion", int64_t{PROTOCOL_VERSION});
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            // The managers and the mempool are tested with a plain if and not through the Ensure
            // functions, so the command still answers when one of them is absent. The fields that
            // depend on the absent one are then left out.
            if (node.connman) {
                const ServiceFlags services = node.connman->GetLocalServices();
                obj.AppendField("localservices", tinyformat::format("%016x", static_cast<uint64_t>(services)));
                obj.AppendField("localservicesnames", ServiceFlagsToUniValue(services));
            }
            if (node.peerman) {
                const PeerManagerInfo info = node.peerman->GetInfo();
                // The peer manager keeps the opposite sense: a node that ignores incoming
                // transactions reports localrelay false.
                obj.AppendField("localrelay", !info.ignores_incoming_txs);
                obj.AppendField("timeoffset", int64_t{info.median_outbound_time_offset.count()});
            }
            // The same pointer is tested a second time because the peer manager's fields stand
            // between the two groups in the output. Joining the two blocks would change the order
            // of the keys.
            if (node.connman) {
                obj.AppendField("networkactive", node.connman->GetNetworkActive());
                // The three counts are asked for one after another. A peer that joins or leaves
                // between the calls can make connections differ from the sum of the inbound and
                // outbound figures.
                obj.AppendField("connections", uint64_t{node.connman->GetNodeCount(NodeDirection::ALL_NODES)});
                obj.AppendField("connections_in", uint64_t{node.connman->GetNodeCount(NodeDirection::INBOUND_NODES)});
                obj.AppendField("connections_out", uint64_t{node.connman->GetNodeCount(NodeDirection::OUTBOUND_NODES)});
            }
            obj.AppendField("networks", NetworksToJson());
            if (node.mempool) {
                // One copy of the options serves both fee fields, so they come from the same
                // reading.
                const CTxMemPool::Options opts = node.mempool->CopyOptions();
                obj.AppendField("relayfee", AmountToUniValue(opts.min_relay_feerate.GetFeePerK()));
                obj.AppendField("incrementalfee", AmountToUniValue(opts.incremental_relay_feerate.GetFeePerK()));
            }
            UniValue local{UniValue::VARR};
            // The range-for keeps the returned container alive for the whole loop, so the
            // references to its entries stay valid in the body.
            for (const auto& [addr, info] : CopyLocalAddresses()) {
                UniValue entry{UniValue::VOBJ};
                entry.AppendField("address", addr.ToStringAddr());
                entry.AppendField("port", uint64_t{info.m_port});
                entry.AppendField("score", int64_t{info.m_score});
                local.Append(std::move(entry));
            }
            obj.AppendField("localaddresses", std::move(local));
            const bool deprecated_form = DeprecatedRpcAllowed("warnings");
            // Unlike the managers above, the warnings object must exist. CHECK_NONFATAL turns a
            // null pointer into an error for this one request, where a plain dereference would
            // bring down the node.
            obj.AppendField("warnings", node::WarningsForRpc(*CHECK_NONFATAL(node.warnings), deprecated_form));
            return obj;
        }};
}

RPCHelpMan getnettotals()
{
    return RPCHelpMan{
        "getnettotals",
        "Returns information about network traffic, including bytes in, bytes out,\n"
        "and current system time.",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "totalbytesrecv", "Total bytes received"},
                      {RPCResult::Type::NUM, "totalbytessent", "Total bytes sent"},
                      {RPCResult::Type::NUM_TIMESTAMP, "timemillis", std::string{"Current system "} + EPOCH_TIME_TEXT + " in milliseconds"},
                      {RPCResult::Type::OBJ, "uploadtarget", "",
                       {
                           {RPCResult::Type::NUM, "timeframe", "Length of the measuring timeframe in seconds"},
                           {RPCResult::Type::NUM, "target", "Target in bytes"},
                           {RPCResult::Type::BOOL, "target_reached", "True if target is reached"},
                           {RPCResult::Type::BOOL, "serve_historical_blocks", "True if serving historical blocks"},
                           {RPCResult::Type::NUM, "bytes_left_in_cycle", "Bytes left in current time cycle"},
                           {RPCResult::Type::NUM, "time_left_in_cycle", "Seconds left in current time cycle"},
                       }},
                  }},
        NoArgExamples("getnettotals"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The figures below are fetched through one call each, so traffic that flows meanwhile
            // can leave them slightly out of step, for instance the bytes left and the
            // target_reached flag.
            const CConnman& connman = EnsureAnyConnman(request.context);
            UniValue obj{UniValue::VOBJ};
            obj.AppendField("totalbytesrecv", connman.GetTotalBytesRecv());
            obj.AppendField("totalbytessent", connman.GetTotalBytesSent());
            // The operating system's clock: mock time does not apply to this figure.
            const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
            // Since C++20 system_clock is defined to count from the Unix epoch, so a cast to
            // milliseconds is all that is needed. duration_cast cuts off the rest: 1500.9 ms
            // become 1500.
            obj.AppendField("timemillis", int64_t{std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count()});
            UniValue target{UniValue::VOBJ};
            target.AppendField("timeframe", int64_t{connman.GetMaxOutboundTimeframe().count()});
            target.AppendField("target", connman.GetMaxOutboundTarget());
            // The same function answers two questions: with false whether the target itself is
            // used up, with true whether the limit for serving historical blocks is. The second
            // answer is negated, because its field says that serving goes on. The two fields are
            // thus not simply the opposite of each other.
            target.AppendField("target_reached", connman.OutboundTargetReached(/*historical_block_serving_limit=*/false));
            target.AppendField("serve_historical_blocks", !connman.OutboundTargetReached(/*historical_block_serving_limit=*/true));
            target.AppendField("bytes_left_in_cycle", connman.GetOutboundTargetBytesLeft());
            target.AppendField("time_left_in_cycle", int64_t{connman.GetMaxOutboundTimeLeftInCycle().count()});
            obj.AppendField("uploadtarget", std::move(target));
            return obj;
        }};
}

// ---- Bans ---------------------------------------------------------------------------------

RPCHelpMan setban()
{
    // Both commands share the parsing and then part ways. An add looks for an existing ban,
    // records the new one, drops the matching peers and only then reports a failed write. Each
    // manager call comes in a subnet and an address form, and is_subnet picks the same form
    // throughout.
    return RPCHelpMan{
        "setban",
        "\nAttempts to add or remove an IP/Subnet from the banned list.\n",
        {
            {"subnet", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "The IP/Subnet (see getpeerinfo for nodes IP) with an optional netmask (default is /32 = single IP)"},
            {"command", RPCArg::Type::STR, RPCArg::Presence::REQUIRED,
             "'add' to add an IP/Subnet to the list, 'remove' to remove an IP/Subnet from the list"},
            {"bantime", RPCArg::Type::NUM, RPCArg::Default{0},
             "time in seconds how long (or until when if [absolute] is set) the IP is banned (0 or empty means using the default time of 24h which can also be overwritten by the -bantime startup argument)"},
            {"absolute", RPCArg::Type::BOOL, RPCArg::Default{false},
             std::string{"If set, the bantime must be an absolute timestamp expressed in "} + EPOCH_TIME_TEXT},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCHelpExamples{FormatCliHelpExample("setban", "\"192.168.0.6\" \"add\" 86400") +
                        FormatCliHelpExample("setban", "\"192.168.0.0/24\" \"add\"") +
                        FormatRpcHelpExample("setban", "\"192.168.0.6\", \"add\", 86400")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string command = request.params[1].IsNull() ? std::string{} : request.params[1].AsString();
            if (command != "add" && command != "remove") throw std::runtime_error(self.FormatHelpText());
            const node::NodeContext& node = EnsureAnyNodeContext(request.context);
            // Both commands need the ban manager, so its absence is an error. The connection
            // manager is tested only where peers are dropped.
            BanMan& banman = EnsureBanman(node);

            const std::string& text = request.params[0].AsString();
            const bool is_subnet = text.find('/') != std::string::npos;
            // Only one of these two is filled in, and is_subnet tells which. The other keeps its
            // default state and must not be passed on.
            CSubNet subnet;
            CNetAddr addr;
            if (is_subnet) {
                subnet = LookupSubNet(text);
            } else if (const std::optional<CNetAddr> found = LookupHostAddress(text, /*allow_lookup=*/false)) {
                // With allow_lookup false the text has to be a literal address; a host name is
                // refused without a DNS query. The address may be reinterpreted as a CJDNS one, so
                // the ban is kept in the form the node uses for such peers. Port 0 is a filler,
                // since assigning to a CNetAddr keeps only the address part.
                addr = MaybeFlipToCJDNS(CService{*found, 0});
            }
            // Checks the one that was meant to be filled in. An address that could not be parsed
            // is still in its default state and fails IsValid, so a failed lookup needs no branch
            // of its own.
            if (is_subnet ? !subnet.IsValid() : !addr.IsValid()) {
                throw MakeRpcErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET, "Error: Invalid IP/Subnet");
            }

            // A change whose write failed holds for this run only, which the caller must hear; a
            // repeat of it writes again rather than finding the change made.
            const auto refuse_if_unwritten = [&banman](const char* change) {
                // Called after a change was attempted and before anything else is reported.
                // Because it throws, the line after it is reached only when the ban manager has no
                // unwritten change to report. The argument begins the second sentence of the
                // message, as in "The ban holds for this run".
                if (const std::optional<std::string> error = banman.UnwrittenChangesError()) {
                    throw MakeRpcErrorObject(
                        RPC_MISC_ERROR,
                        tinyformat::format("%s. %s holds for this run and is written with the ban list's next "
                                           "write that succeeds.",
                                           *error, change));
                }
            };
            if (command == "add") {
                if (is_subnet ? banman.IsBanned(subnet) : banman.IsBanned(addr)) {
                    // The order is write, then test, then refuse. A caller who repeats a ban after
                    // a failed write gets the write error for as long as the write keeps failing,
                    // and "already banned" (-23) once it has gone through.
                    banman.DumpBanlist();
                    refuse_if_unwritten("The ban");
                    throw MakeRpcErrorObject(RPC_CLIENT_NODE_ALREADY_ADDED, "Error: IP/Subnet already banned");
                }
                // An omitted ban time and an explicit 0 are the same from here on; both reach the
                // ban manager as 0, which the help describes as asking for the default length.
                const int64_t ban_time = request.params[2].IsNull() ? 0 : request.params[2].getInt<int64_t>();
                const bool absolute = !request.params[3].IsNull() && request.params[3].AsBool();
                // With absolute set and no ban time given, ban_time is 0 and is refused here, as 0
                // lies long before now. A timestamp equal to the current second still passes.
                if (absolute && ban_time < GetTimeSeconds()) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Error: Absolute timestamp is in the past");
                }
                // The ban manager saturates "now plus the ban time" at the end of representable
                // time, so a huge relative ban lasts forever instead of wrapping into the past.
                if (is_subnet) {
                    // The ban is recorded before the peers are dropped. In the opposite order a
                    // peer could connect again between the two calls and stay.
                    banman.Ban(subnet, ban_time, absolute);
                    // Without a connection manager there is no peer to drop, and the recorded ban
                    // counts as success.
                    if (node.connman) node.connman->DisconnectNode(subnet);
                } else {
                    banman.Ban(addr, ban_time, absolute);
                    // The address form drops peers by address, with no port involved, so it is not
                    // limited to a single connection from there.
                    if (node.connman) node.connman->DisconnectNode(addr);
                }
                // Stands after the disconnect on purpose of order: even when the list cannot be
                // written, the ban holds in memory and the peers are already gone before the
                // caller hears of the failed write.
                refuse_if_unwritten("The ban");
                return UniValue{};
            }
            if (!(is_subnet ? banman.Unban(subnet) : banman.Unban(addr))) {
                // The same sequence as for a repeated ban. When an unban took effect in memory but
                // was not written, repeating it finds no entry; the write is tried again, and the
                // caller gets either the write error or the answer that nothing was banned.
                banman.DumpBanlist();
                refuse_if_unwritten("The unban");
                throw MakeRpcErrorObject(RPC_CLIENT_INVALID_IP_OR_SUBNET, "Error: Unban failed. Requested address/subnet was not previously manually banned.");
            }
            refuse_if_unwritten("The unban");
            return UniValue{};
        }};
}

RPCHelpMan listbanned()
{
    return RPCHelpMan{
        "listbanned",
        "\nList all manually banned IPs/Subnets.\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {{RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::STR, "address", "The IP/Subnet of the banned node"},
                        {RPCResult::Type::NUM_TIMESTAMP, "ban_created", TimeText(" the ban was created")},
                        {RPCResult::Type::NUM_TIMESTAMP, "banned_until", TimeText(" the ban expires")},
                        {RPCResult::Type::NUM_TIMESTAMP, "ban_duration", "The ban duration, in seconds"},
                        {RPCResult::Type::NUM_TIMESTAMP, "time_remaining", "The time remaining until the ban expires, in seconds"},
                    }}}},
        NoArgExamples("listbanned"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            BanMan& banman = EnsureAnyBanman(request.context);
            banmap_t banned;
            // Fills a map that belongs to this handler, so turning it into JSON works on local
            // data and does not touch the ban manager again.
            banman.GetBanned(banned);
            // One reading for all rows, so their remaining times can be compared with each other.
            const int64_t now = GetTimeSeconds();
            UniValue result{UniValue::VARR};
            for (const auto& [subnet, entry] : banned) {
                UniValue record{UniValue::VOBJ};
                record.AppendField("address", subnet.ToString());
                record.AppendField("ban_created", entry.ban_created);
                record.AppendField("banned_until", entry.banned_until);
                // Both durations are derived and not stored. A ban created at 1000 that ends at
                // 87400 has a ban_duration of 86400, and at now = 2000 a time_remaining of 85400.
                record.AppendField("ban_duration", entry.banned_until - entry.ban_created);
                record.AppendField("time_remaining", entry.banned_until - now);
                result.Append(std::move(record));
            }
            return result;
        }};
}

// Touches the ban list only; no connection is opened or closed by it.
RPCHelpMan clearbanned()
{
    return RPCHelpMan{
        "clearbanned",
        "\nClear all banned IPs.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        NoArgExamples("clearbanned"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            EnsureAnyBanman(request.context).ClearBanned();
            return UniValue{};
        }};
}

// ---- The address manager ------------------------------------------------------------------

RPCHelpMan getnodeaddresses()
{
    // Used for the argument and for the result field, so the help names the same networks in both
    // places.
    const std::string networks = NetworkNamesText(/*with_unroutable=*/false);
    return RPCHelpMan{
        "getnodeaddresses",
        "Return known addresses, after filtering for quality and recency.\n"
        "These can potentially be used to find new peers in the network.\n"
        "The total number of addresses known to the node may be higher.",
        {
            {"count", RPCArg::Type::NUM, RPCArg::Default{1}, "The maximum number of addresses to return. Specify 0 to return all known addresses."},
            {"network", RPCArg::Type::STR, RPCArg::DefaultText{"all networks"},
             "Return only addresses of the specified network. Can be one of: " + networks + "."},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {{RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::NUM_TIMESTAMP, "time", TimeText(" when the node was last seen")},
                        {RPCResult::Type::NUM, "services", "The services offered by the node"},
                        {RPCResult::Type::STR, "address", "The address of the node"},
                        {RPCResult::Type::NUM, "port", "The port number of the node"},
                        {RPCResult::Type::STR, "network", "The network (" + networks + ") the node connected through"},
                    }}}},
        RPCHelpExamples{FormatCliHelpExample("getnodeaddresses", "8") + FormatCliHelpExample("getnodeaddresses", "4 \"i2p\"") +
                        FormatCliHelpExample("-named getnodeaddresses", "network=onion count=12") +
                        FormatRpcHelpExample("getnodeaddresses", "8") + FormatRpcHelpExample("getnodeaddresses", "4, \"i2p\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The addresses are asked of the connection manager and not of the address manager
            // directly, so this command needs the former to exist although it contacts no peer.
            const CConnman& connman = EnsureAnyConnman(request.context);
            const int count = request.params[0].IsNull() ? 1 : request.params[0].getInt<int>();
            // Must come before the cast to size_t below, where -1 would turn into an enormous
            // count. Zero passes and asks for all known addresses.
            if (count < 0) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Address count out of range");
            // Stays empty when no network is named, which means no filter. That is a different
            // thing from NET_UNROUTABLE, which marks text that was not recognised.
            std::optional<Network> network;
            if (!request.params[1].IsNull()) {
                const std::string text = request.params[1].AsString();
                network = ParseNetwork(text);
                // ParseNetwork reports unknown text by returning NET_UNROUTABLE and not by
                // failing, so this test is what turns a typing mistake such as "ipv5" into an
                // error instead of a search for a network that does not exist.
                if (*network == NET_UNROUTABLE) throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, tinyformat::format("Network not recognized: %s", text));
            }
            UniValue result{UniValue::VARR};
            // A max_pct of 0 sets no limit by percentage, so count alone bounds the sample. The
            // filter asks for the quality and recency check that the help text mentions, which is
            // why fewer addresses may come back than are stored.
            for (const CAddress& addr : connman.GetAddressSample(static_cast<size_t>(count), /*max_pct=*/0, network, /*filtered=*/true)) {
                UniValue obj{UniValue::VOBJ};
                obj.AppendField("time", int64_t{addr.m_time.time_since_epoch().count()});
                // Written as a plain number here, while getpeerinfo prints service flags as a hex
                // string; a client cannot read the two with the same code.
                obj.AppendField("services", static_cast<uint64_t>(addr.m_services));
                obj.AppendField("address", addr.ToStringAddr());
                obj.AppendField("port", uint64_t{addr.GetPort()});
                obj.AppendField("network", GetNetworkName(addr.GetNetworkClass()));
                result.Append(std::move(obj));
            }
            return result;
        }};
}

RPCHelpMan addpeeraddress()
{
    return RPCHelpMan{
        "addpeeraddress",
        "Add the address of a potential peer to an address manager table. This RPC is for testing only.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Presence::REQUIRED, "The IP address of the peer"},
            {"port", RPCArg::Type::NUM, RPCArg::Presence::REQUIRED, "The port of the peer"},
            {"tried", RPCArg::Type::BOOL, RPCArg::Default{false}, "If true, attempt to add the peer to the tried addresses table"},
            {"services", RPCArg::Type::NUM, RPCArg::DefaultText{Joined(ServiceFlagsToStrings(DEFAULT_PEER_SERVICES), " | ")},
             "The services believed to be offered by the peer"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::BOOL, "success", "whether the peer address was successfully added to the address manager table"},
                      {RPCResult::Type::STR, "error", /*optional=*/true, "error description, if the address could not be added"},
                  }},
        RPCHelpExamples{FormatCliHelpExample("addpeeraddress", "\"1.2.3.4\" 8333 true") +
                        FormatRpcHelpExample("addpeeraddress", "\"1.2.3.4\", 8333, true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            AddrMan& addrman = EnsureAnyAddrman(request.context);
            const std::string text = request.params[0].AsString();
            const auto port = request.params[1].getInt<uint16_t>();
            const bool tried = !request.params[2].IsNull() && request.params[2].AsBool();
            // The number is later cast to ServiceFlags as it stands, so bits without a name are
            // kept.
            const uint64_t services = request.params[3].IsNull() ? DEFAULT_PEER_SERVICES : request.params[3].getInt<uint64_t>();

            UniValue obj{UniValue::VOBJ};
            // A failure to add is reported in the result object and not thrown. Since this starts
            // as false, text that is not a literal address gives {"success": false} with no error
            // field.
            bool success = false;
            if (const std::optional<CNetAddr> found = LookupHostAddress(text, /*allow_lookup=*/false)) {
                // Goes through the node's own clock function, unlike the timemillis figure of
                // getnettotals, so tests that set a mock time get the timestamp they expect on the
                // entry.
                const NodeSeconds now{std::chrono::seconds{GetTimeSeconds()}};
                // The same CJDNS treatment as in setban, so one address text leads to the same
                // address in the ban list and in the address tables.
                const CAddress address{MaybeFlipToCJDNS(CService{*found, port}), static_cast<ServiceFlags>(services), now};
                // The address is passed as its own source as well, so getrawaddrman later shows
                // the same text for address and source. A penalty of zero seconds leaves the
                // last-seen time at now.
                if (!addrman.Add({address}, address, std::chrono::seconds{0})) {
                    obj.AppendField("error", "failed-adding-to-new");
                } else {
                    success = true;
                    // Good promotes an entry that the address manager already knows, which is why
                    // it is nested under a successful Add. If the promotion fails, the answer is
                    // success false even though the address remains in the new table.
                    if (tried && !addrman.Good(address, now)) {
                        obj.AppendField("error", "failed-adding-to-tried");
                        success = false;
                    }
                }
            }
            obj.AppendField("success", success);
            return obj;
        }};
}

RPCHelpMan getaddrmaninfo()
{
    const std::string networks = NetworkNamesText(/*with_unroutable=*/false);
    return RPCHelpMan{
        "getaddrmaninfo",
        "\nProvides information about the node's address manager by returning the number of addresses in the `new` and `tried` tables and their sum for all networks.\n",
        {},
        RPCResult{RPCResult::Type::OBJ_DYNAMIC_KEYS, "", "json object with network type as keys",
                  {{RPCResult::Type::OBJ, "network", "the network (" + networks + ", all_networks)",
                    {
                        {RPCResult::Type::NUM, "new", "number of addresses in the new table, which represent potential peers the node has discovered but hasn't yet successfully connected to."},
                        {RPCResult::Type::NUM, "tried", "number of addresses in the tried table, which represent peers the node has successfully connected to in the past."},
                        {RPCResult::Type::NUM, "total", "total number of addresses in both new/tried tables"},
                    }}}},
        NoArgExamples("getaddrmaninfo"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman = EnsureAnyAddrman(request.context);
            // Used once per network and once with an empty optional, which counts over all
            // networks. Leaving out in_new in the last Size call counts both tables.
            const auto counts = [&](std::optional<Network> network) {
                UniValue obj{UniValue::VOBJ};
                obj.AppendField("new", uint64_t{addrman.Size(network, /*in_new=*/true)});
                obj.AppendField("tried", uint64_t{addrman.Size(network, /*in_new=*/false)});
                // Asked of the address manager and not added up from the two lines above, so an
                // address that arrives between the calls can make total differ from new plus
                // tried.
                obj.AppendField("total", uint64_t{addrman.Size(network)});
                return obj;
            };
            UniValue result{UniValue::VOBJ};
            for (int n = NET_IPV4; n <= NET_CJDNS; ++n) {
                const auto network = static_cast<Network>(n);
                result.AppendField(GetNetworkName(network), counts(network));
            }
            // Not the sum of the rows above but a separate count without a network filter, made
            // after them. It may therefore include an address that arrived during the loop.
            result.AppendField("all_networks", counts(std::nullopt));
            return result;
        }};
}

// Makes the row for one slot of an address table. The connection manager is needed only to look up
// AS numbers, for the address itself and for the source it was learned from.
UniValue AddrEntryToJson(const AddrInfo& info, const CConnman& connman)
{
    UniValue obj{UniValue::VOBJ};
    obj.AppendField("address", info.ToStringAddr());
    // The name is local to this if statement, so the source lookup below can use it again. Zero
    // means that no AS number is known, and the key is then left out.
    if (const uint32_t as = connman.GetMappedAS(info); as != 0) obj.AppendField("mapped_as", uint64_t{as});
    obj.AppendField("port", uint64_t{info.GetPort()});
    obj.AppendField("services", static_cast<uint64_t>(info.m_services));
    obj.AppendField("time", int64_t{info.m_time.time_since_epoch().count()});
    obj.AppendField("network", GetNetworkName(info.GetNetworkClass()));
    // For an entry made with addpeeraddress this equals the address field, because that command
    // names the address as its own source.
    obj.AppendField("source", info.sourceAddr.ToStringAddr());
    obj.AppendField("source_network", GetNetworkName(info.sourceAddr.GetNetworkClass()));
    if (const uint32_t as = connman.GetMappedAS(info.sourceAddr); as != 0) obj.AppendField("source_mapped_as", uint64_t{as});
    return obj;
}

// Keys each row by its place, so bucket 12 and position 5 become "12/5". The key is the slot and
// not the address: an address that occupies several slots appears once for each of them.
UniValue AddrTableToJson(const std::vector<std::pair<AddrInfo, AddressPosition>>& entries, const CConnman& connman)
{
    UniValue table{UniValue::VOBJ};
    for (const auto& [info, position] : entries) {
        // Slots are unique, so the key needs no search for an earlier one.
        table.AppendField(tinyformat::format("%d/%d", position.bucket, position.position), AddrEntryToJson(info, connman));
    }
    return table;
}

RPCHelpMan getrawaddrman()
{
    const std::string networks = NetworkNamesText(/*with_unroutable=*/false);
    return RPCHelpMan{
        "getrawaddrman",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\nReturns information on all address manager entries for the new and tried tables.\n",
        {},
        RPCResult{RPCResult::Type::OBJ_DYNAMIC_KEYS, "", "",
                  {{RPCResult::Type::OBJ_DYNAMIC_KEYS, "table", "buckets with addresses in the address manager table ( new, tried )",
                    {{RPCResult::Type::OBJ, "bucket/position", "the location in the address manager table (<bucket>/<position>)",
                      {
                          {RPCResult::Type::STR, "address", "The address of the node"},
                          {RPCResult::Type::NUM, "mapped_as", /*optional=*/true,
                           "Mapped AS (Autonomous System) number at the end of the BGP route to the peer, used for diversifying peer selection (only displayed if the -asmap config option is set)"},
                          {RPCResult::Type::NUM, "port", "The port number of the node"},
                          {RPCResult::Type::STR, "network", "The network (" + networks + ") of the address"},
                          {RPCResult::Type::NUM, "services", "The services offered by the node"},
                          {RPCResult::Type::NUM_TIMESTAMP, "time", TimeText(" when the node was last seen")},
                          {RPCResult::Type::STR, "source", "The address that relayed the address to us"},
                          {RPCResult::Type::STR, "source_network", "The network (" + networks + ") of the source address"},
                          {RPCResult::Type::NUM, "source_mapped_as", /*optional=*/true,
                           "Mapped AS (Autonomous System) number at the end of the BGP route to the source, used for diversifying peer selection (only displayed if the -asmap config option is set)"},
                      }}}}}},
        NoArgExamples("getrawaddrman"),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // Both managers are fetched before any output is built: this one for the entries, the
            // connection manager for the AS numbers that go into each row.
            const AddrMan& addrman = EnsureAnyAddrman(request.context);
            const CConnman& connman = EnsureAnyConnman(request.context);
            UniValue result{UniValue::VOBJ};
            // The two tables are read one after the other. An entry promoted from new to tried
            // between the calls shows up in both, and one that moves the other way can be missing
            // from both.
            result.AppendField("new", AddrTableToJson(addrman.GetEntries(/*from_tried=*/false), connman));
            result.AppendField("tried", AddrTableToJson(addrman.GetEntries(/*from_tried=*/true), connman));
            return result;
        }};
}

} // namespace

// The one way from outside to the commands above, which sit in an unnamed namespace. A new command
// has to be entered in this list, or it compiles but cannot be called.
void RegisterNetRpcCommands(CRPCCommandTable& table)
{
    // The array is static because the table receives pointers to its elements, so they have to
    // outlive this call; a local array would leave the table with dangling pointers. It is built
    // on the first call. The size has to grow with the list: a nineteenth entry does not compile
    // until the number is changed.
    static const std::array<CRPCCommand, 18> commands{{
        {"network", &getconnectioncount},
        {"network", &ping},
        {"network", &getpeerinfo},
        {"network", &addnode},
        {"network", &disconnectnode},
        {"network", &getaddednodeinfo},
        {"network", &getnettotals},
        {"network", &getnetworkinfo},
        {"network", &setban},
        {"network", &listbanned},
        {"network", &clearbanned},
        {"network", &setnetworkactive},
        {"network", &getnodeaddresses},
        {"network", &getaddrmaninfo},
        {"hidden", &addconnection},
        {"hidden", &addpeeraddress},
        {"hidden", &sendmsgtopeer},
        {"hidden", &getrawaddrman},
    }};
    // The loop variable must stay a reference: &command is then the address of the array element.
    // With a copy, the table would store the address of a loop variable that is gone after each
    // round.
    for (const CRPCCommand& command : commands) table.appendCommand(command.name, &command);
}

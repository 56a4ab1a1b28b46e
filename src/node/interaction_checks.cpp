/*
 * Checks the adjusted options group by group and turns them into process-wide settings such as
 * service bits, filter types, connection limits and timeouts. AppInitParameterInteraction calls
 * the groups in a fixed order and stops at the first that returns false. Settings written before
 * that point stay written, so a false result has to end start-up. The last group works
 * differently: it applies the options to local option objects, to find bad values before the
 * components themselves are set up.
 */
#include <node/interaction.h>

#include <common/args.h>
#include <common/messages.h>
#include <consensus/weight_limit.h>
#include <dbwrapper_env.h>
#include <init/common.h>
#include <init/wallet_init_interface.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <netbase.h>
#include <node/blockmanager_args.h>
#include <node/chainstatemanager_args.h>
#include <node/mempool_args.h>
#include <node/mempool_stats.h>
#include <node/ui_interface.h>
#include <policy/settings.h>
#include <util/fs_helpers.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <limits>
#include <string>

std::set<BlockFilterType> g_enabled_filter_types;
// The starting set. The checks below add bits and clear none, so their order does not change the
// result.
ServiceFlags g_local_services{ServiceFlags(NODE_WITNESS | NODE_NETWORK_LIMITED | NODE_REDUCED_DATA | NODE_BLAKE2B)};
int g_available_fds{0};
int g_max_connections{0};
int g_http_max_connections{0};
int64_t g_peer_connect_timeout{0};

namespace {

/** Descriptors kept free for everything but peer connections (files, databases, RPC, binds),
 *  with the table files the databases hold open for reading. */
constexpr int RESERVED_FDS{159 + DBWRAPPER_TABLE_DESCRIPTORS};
/** Descriptors that files opened on request (wallets) leave free, whatever peers and RPC
 *  connections hold at the moment: RPC connections enough for the operator to unload a wallet or
 *  stop the node, and room for the node's short-lived files (a new block or undo file, a database
 *  table being compacted, the settings file being rewritten). */
constexpr int OPERATOR_DESCRIPTOR_FLOOR{MIN_HTTP_CONNECTIONS + 16};
/** The smallest reserved block weight that leaves room for the header and a coinbase. */
constexpr int64_t MIN_BLOCK_RESERVED_WEIGHT{2000};

// Translates the format string first and fills in the arguments afterwards, so a translation has
// to keep the same placeholders as the literal.
template <typename... Args>
bilingual_str Translated(const char* fmt, const Args&... args)
{
    return tinyformat::FormatBilingual(TranslateLiteral(fmt), args...);
}

// Needs the chain parameters to be selected already, because it reads Params(). Misplaced options
// and unknown sections are each gathered into one message, so the user sees the whole list at once
// instead of one entry per start.
bool CheckNetworkAndConfig(const ArgsManager& args, ChainType chain)
{
    const CChainParams& chainparams = Params();
    if (chain == ChainType::SIGNET) {
        LogInfo("Signet derived magic (message start): %s\n", HexStr(chainparams.MessageStart()));
    }

    bilingual_str errors;
    for (const std::string& arg : args.NetworkOnlyArgsInDefaultSection()) {
        const std::string network = ChainTypeToString(chain);
        errors += Translated("Config setting for %s only applied on %s network when in [%s] section.", arg, network,
                             network) +
                  Untranslated("\n");
    }
    if (!errors.empty()) return ShowInitError(errors);

    if (chain == ChainType::TESTNET) {
        LogInfo("Warning: Support for testnet3 is deprecated and will be removed in an upcoming release. Consider "
                "switching to testnet4.\n");
    }

    bilingual_str warnings;
    for (const ConfigSection& section : args.UnrecognizedSections()) {
        warnings += Untranslated(tinyformat::format("%s:%i ", section.file, section.line)) +
                    Translated("Section [%s] is not recognized.", section.name) + Untranslated("\n");
    }
    if (!warnings.empty()) ShowInitWarning(warnings);

    // An empty path is how the option store reports a blocks directory that does not exist;
    // CheckComponentOptions relies on this having been refused.
    if (args.BlocksDirPath().empty()) {
        return ShowInitError(
            Translated("Specified blocks directory \"%s\" does not exist.", args.GetStringArg("-blocksdir", "")));
    }
    return true;
}

// An empty value or 1 selects the basic filter and 0 selects none; anything else makes the whole
// list of given values be read as filter names. A name given twice has no further effect, since
// the types are kept in a set.
bool CheckFiltersAndServices(const ArgsManager& args)
{
    const std::string filter_arg = args.GetStringArg("-blockfilterindex", "0");
    if (filter_arg.empty() || filter_arg == "1") {
        g_enabled_filter_types.insert(BlockFilterType::BASIC);
    } else if (filter_arg != "0") {
        for (const std::string& name : args.GetArgValues("-blockfilterindex")) {
            BlockFilterType type;
            if (!BlockFilterTypeFromName(name, type)) {
                return ShowInitError(Translated("Unknown -blockfilterindex value %s.", name));
            }
            g_enabled_filter_types.insert(type);
        }
    }

    g_local_services = ServiceFlags(g_local_services | NODE_P2P_V3);

    if (args.GetBoolValue("-peerblockfilters", false)) {
        // Reads the set filled above, so the index option has to be handled first. Offering
        // filters to peers without an index to take them from would advertise a service the node
        // cannot provide.
        if (!g_enabled_filter_types.contains(BlockFilterType::BASIC)) {
            return ShowInitError(TranslateLiteral("Cannot set -peerblockfilters without -blockfilterindex."));
        }
        g_local_services = ServiceFlags(g_local_services | NODE_COMPACT_FILTERS);
    }
    return true;
}

// Sees the values after the soft interactions, so an error can involve an option the user never
// typed: -connect with -forcednsseed fails here because -connect soft-set -dnsseed to 0.
bool CheckPruneSeedListen(const ArgsManager& args, int64_t bind_count)
{
    if (args.GetIntValue("-prune", 0) != 0) {
        if (args.GetBoolValue("-txindex", false)) {
            return ShowInitError(TranslateLiteral("Prune mode is incompatible with -txindex."));
        }
        // Rebuilding the chain state replays the stored blocks from the beginning, and a pruned
        // node no longer has the early ones.
        if (args.GetBoolValue("-reindex-chainstate", false)) {
            return ShowInitError(
                TranslateLiteral("Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead."));
        }
    }
    if (args.GetBoolValue("-forcednsseed", false) && !args.GetBoolValue("-dnsseed", true)) {
        return ShowInitError(TranslateLiteral("Cannot set -forcednsseed to true when setting -dnsseed to false."));
    }
    const bool listen = args.GetBoolValue("-listen", true);
    if (bind_count != 0 && !listen) {
        return ShowInitError(Untranslated("Cannot set -bind or -whitebind together with -listen=0"));
    }
    // The soft rule for -listen=0 has already turned off a -listenonion the user left alone, so
    // this catches an explicit -listenonion=1.
    if (!listen && args.GetBoolValue("-listenonion", true)) {
        return ShowInitError(Untranslated("Cannot set -listen=0 together with -listenonion=1"));
    }
    if (args.GetBoolValue("-v2onlyclearnet", false) && listen) {
        return ShowInitError(TranslateLiteral(
            "Cannot set -v2onlyclearnet=1 with listen=1. See -help for details on -v2onlyclearnet."));
    }
    return true;
}

// Shares out the file descriptors. Take a reserve of R and the default 125 peers, so that R + 125
// + 512 are requested. If R + 200 are granted, peers get 125 and HTTP the remaining 75. If R + 100
// are granted, peers are cut to 100 with a warning and HTTP still gets its minimum of 8. Fewer
// than R is an error.
bool CheckConnections(const ArgsManager& args, int64_t bind_count)
{
    // Bounded so that the descriptor request below stays a sensible non-negative count.
    const int64_t requested = args.GetIntValue("-maxconnections", 125);
    if (requested < 0) return ShowInitError(Untranslated("-maxconnections must be greater or equal than zero"));
    // Counts at least one listening socket even when no bind address is given. The upper clamp
    // keeps the sum within an int.
    const int reserve = static_cast<int>(std::clamp<int64_t>(bind_count, 1, 1 << 20)) + RESERVED_FDS;
    // Capping at the largest int minus the reserve keeps count + reserve from overflowing; the
    // HTTP share above that is capped in the same way.
    const int count = static_cast<int>(std::min<int64_t>(requested, std::numeric_limits<int>::max() - reserve));

    // The budget in order of need: databases and block files (the reserve), then peers, then the
    // HTTP server, whose share is asked for on top and which gets what is left of it.
    const int http_share = std::min(HTTP_DESCRIPTOR_SHARE, std::numeric_limits<int>::max() - reserve - count);
    // The result is what the process really has, which may be less or more than requested, so the
    // limits below are worked out from it and not from the request.
    g_available_fds = RaiseFileDescriptorLimit(count + reserve + http_share);
    if (g_available_fds < reserve) {
        return ShowInitError(
            Translated("Not enough file descriptors available. %d available, %d required.", g_available_fds, reserve));
    }
    SetFileDescriptorFloor(OPERATOR_DESCRIPTOR_FLOOR);
    // Descriptors that the limit leaves past the whole budget (it is never raised for them) speed
    // up the databases' reads: a quarter of them lets more table files stay open, the rest stays
    // for wallets and other files opened on request.
    const int64_t spare = int64_t{g_available_fds} - reserve - count - http_share;
    // A shortfall makes spare negative, and the clamp turns that into no extra table files. With
    // 400 spare descriptors the databases may hold 100 more, if the maximum allows it.
    SetTableDescriptorBound(DBWRAPPER_TABLE_DESCRIPTORS +
                            static_cast<int>(std::clamp<int64_t>(spare / 4, 0, DBWRAPPER_TABLE_DESCRIPTORS_MAX)));
    g_max_connections = std::min(count, g_available_fds - reserve);
    // Uses the peer limit computed just above, so peers are served first. When they leave nothing,
    // the minimum of 8 comes out of the reserve.
    g_http_max_connections =
        std::max(MIN_HTTP_CONNECTIONS, std::min(g_available_fds - reserve - g_max_connections, http_share));
    if (g_max_connections < count) {
        ShowInitWarning(Translated("Reducing -maxconnections from %d to %d, because of system limitations.", count,
                                   g_max_connections));
    }
    return true;
}

bool CheckLoggingAndTimeouts(const ArgsManager& args)
{
    if (auto result = SetLoggingCategories(args); !result) return ShowInitError(util::ErrorString(result));
    if (auto result = SetLoggingLevel(args); !result) return ShowInitError(util::ErrorString(result));

    // An unusable timeout (zero, negative or beyond int) silently becomes the default, whereas a
    // -peertimeout that is not positive ends start-up.
    const int64_t timeout = args.GetIntValue("-timeout", DEFAULT_CONNECT_TIMEOUT);
    g_connect_timeout = (timeout <= 0 || timeout > std::numeric_limits<int>::max()) ? DEFAULT_CONNECT_TIMEOUT
                                                                                      : static_cast<int>(timeout);

    g_peer_connect_timeout = args.GetIntValue("-peertimeout", 60);
    if (g_peer_connect_timeout <= 0) return ShowInitError(Untranslated("peertimeout must be a positive integer."));
    return true;
}

bool CheckBlockTemplateAndPolicy(const ArgsManager& args)
{
    // Tests only that the amount parses; the value is not kept here.
    if (args.IsArgSpecified("-blockmintxfee")) {
        const std::string text = args.GetStringArg("-blockmintxfee", "");
        if (!ParseCoinAmount(text)) return ShowInitError(InvalidAmountError("blockmintxfee", text));
    }
    if (args.IsArgSpecified("-blockmaxweight")) {
        // The cast turns a negative number into a huge one, so -1 becomes 18446744073709551615 and
        // the single comparison with the ceiling covers both ends.
        const auto weight = static_cast<uint64_t>(args.GetIntValue("-blockmaxweight", FLEX_WEIGHT_START));
        if (weight > FLEX_WEIGHT_CEILING) {
            return ShowInitError(
                Translated("Specified -blockmaxweight (%llu) exceeds consensus maximum block weight", weight));
        }
    }
    if (args.IsArgSpecified("-blockmaxsize")) {
        // The serialized size can never exceed the weight, so the ceiling bounds both.
        const int64_t size = args.GetIntValue("-blockmaxsize", static_cast<int64_t>(FLEX_WEIGHT_CEILING));
        if (size < 0 || static_cast<uint64_t>(size) > FLEX_WEIGHT_CEILING) {
            return ShowInitError(Translated("Specified -blockmaxsize (%llu) exceeds consensus maximum block size",
                                            static_cast<uint64_t>(size)));
        }
    }
    if (args.IsArgSpecified("-blockreservedweight")) {
        const int64_t reserved = args.GetIntValue("-blockreservedweight", 8000);
        // Checked before the minimum, so a negative weight is reported as exceeding the ceiling.
        // Of the small values, 1999 is refused and 2000 passes.
        if (static_cast<uint64_t>(reserved) > FLEX_WEIGHT_CEILING) {
            return ShowInitError(Translated("Specified -blockreservedweight (%d) exceeds the flex cap ceiling", reserved));
        }
        if (reserved < MIN_BLOCK_RESERVED_WEIGHT) {
            return ShowInitError(Translated("Specified -blockreservedweight (%d) is lower than minimum safety value of (%d)",
                                            reserved, MIN_BLOCK_RESERVED_WEIGHT));
        }
        if (static_cast<uint64_t>(reserved) > FLEX_WEIGHT_START) {
            ShowInitWarning(Translated("Specified -blockreservedweight (%d) exceeds the flex cap floor (%d); block "
                                       "templates contain no transactions while the live cap is at that floor",
                                       reserved, FLEX_WEIGHT_START));
        }
    }
    if (const auto cost = args.GetIntWithPresence("-datacarriercost", 2)) {
        // The cost arrives in hundredths and is multiplied by 4, rounding up: 0.25 arrives as 25
        // and gives (100 + 99) / 100 = 1, 0.26 gives (104 + 99) / 100 = 2, and 1 gives 4. A cost
        // of 0 stays 0. Without the option the previous weight is kept.
        g_data_byte_weight = static_cast<uint32_t>((*cost * 4 + 99) / 100);
    }
    // Each of these passes the current value as the default, so an option that was not given
    // leaves its setting unchanged.
    g_max_script_size = static_cast<uint32_t>(args.GetIntValue("-maxscriptsize", g_max_script_size));
    g_bytes_per_sigop = static_cast<uint32_t>(args.GetIntValue("-bytespersigop", g_bytes_per_sigop));
    g_bytes_per_sigop_strict =
        static_cast<uint32_t>(args.GetIntValue("-bytespersigopstrict", g_bytes_per_sigop_strict));
    // "allow" and any true boolean value permit reuse; "conflict" (or anything else) refuses it.
    g_spk_reuse_conflict = args.GetStringArg("-spkreuse", "allow") != "allow" && !args.GetBoolValue("-spkreuse", false);
    return true;
}

bool CheckClockAndTests(const ArgsManager& args, ChainType chain)
{
    // Has to precede the expiry check, which reads the clock through GetTimeSeconds and so follows
    // a mocked time. Negative times are raised to 0.
    SetMockTimeSeconds(std::max<int64_t>(args.GetIntValue("-mocktime", 0), 0));

    g_software_expiry = args.GetIntValue("-softwareexpiry", g_software_expiry);
    if (IsSoftwareExpired(GetTimeSeconds())) {
        return ShowInitError(TranslateLiteral(
            "This software is expired, and may be out of consensus. You must choose to upgrade or override this "
            "expiration."));
    }

    if (args.GetBoolValue("-peerbloomfilters", false)) g_local_services = ServiceFlags(g_local_services | NODE_BLOOM);

    const std::vector<std::string> tests = args.GetArgValues("-test");
    if (!tests.empty() && chain != ChainType::REGTEST) {
        return ShowInitError(Untranslated("-test=<option> can only be used with regtest"));
    }
    for (const std::string& test : tests) {
        // Help entries have the form "name (explanation)", and the part before " (" is compared
        // with the given option. An entry without a parenthesis is compared whole, because substr
        // accepts the npos that find returns.
        const bool known = std::any_of(TEST_OPTION_HELP.begin(), TEST_OPTION_HELP.end(), [&](const std::string& doc) {
            return doc.substr(0, doc.find(" (")) == test;
        });
        if (!known) ShowInitWarning(Translated("Unrecognised option \"%s\" provided in -test=<option>.", test));
    }
    return true;
}

// Runs the components' own option parsers and keeps nothing of the three option objects; what
// matters is whether a parser refuses a value. The notifications object is there because two of
// the option structs take a reference to one.
bool CheckComponentOptions(const ArgsManager& args)
{
    const CChainParams& chainparams = Params();
    kernel::Notifications notifications;

    kernel::ChainstateManagerOpts chainman_opts{.chainparams = chainparams,
                                                .datadir = args.ResolveDataDir(/*net_specific=*/true),
                                                .notifications = notifications};
    if (auto result = node::ApplyArgsManOptions(args, chainman_opts); !result) {
        return ShowInitError(util::ErrorString(result));
    }

    const fs::path blocks_dir = args.BlocksDirPath();
    node::BlockManagerOpts blockman_opts{.chainparams = chainparams, .blocks_dir = blocks_dir, .notifications = notifications};
    // The index path hangs off the data directory even when -blocksdir puts the block files
    // somewhere else.
    blockman_opts.block_tree_db_params.path = args.ResolveDataDir(/*net_specific=*/true) / "blocks" / "index";
    if (auto result = node::ApplyArgsManOptions(args, blockman_opts); !result) {
        return ShowInitError(util::ErrorString(result));
    }

    kernel::MemPoolOptions mempool_opts{};
    if (auto result = ApplyArgsManOptions(args, chainparams, mempool_opts); !result) {
        return ShowInitError(util::ErrorString(result));
    }
    return ApplyStatsOptions(args);
}

} // namespace

bool AppInitParameterInteraction(const ArgsManager& args)
{
    const ChainType chain = args.ActiveChainType();
    if (!CheckNetworkAndConfig(args, chain)) return false;
    if (!CheckFiltersAndServices(args)) return false;

    // Both kinds of bind address count, for the conflict with -listen=0 and for the sockets set
    // aside in the descriptor reserve.
    const int64_t bind_count =
        static_cast<int64_t>(args.GetArgValues("-bind").size() + args.GetArgValues("-whitebind").size());
    if (!CheckPruneSeedListen(args, bind_count)) return false;
    if (!CheckConnections(args, bind_count)) return false;
    if (!CheckLoggingAndTimeouts(args)) return false;
    if (!CheckBlockTemplateAndPolicy(args)) return false;
    if (!g_wallet_init_interface.ParameterInteraction()) return false;
    if (!CheckClockAndTests(args, chain)) return false;
    return CheckComponentOptions(args);
}

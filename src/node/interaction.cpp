/*
 * Brings related options into agreement: the policy preset first, then listening, seeding, port
 * mapping, relay and network choice. Soft writes yield to a value that is already there, so the
 * order of the rules is also their priority. Two kinds of write are forced instead: the preset's
 * minimum relay fee, and port mapping once listening is off. Apart from the port-mapping flag,
 * results stay in the option store, where the later rules and AppInitParameterInteraction read
 * them.
 */
#include <node/interaction.h>

#include <common/args.h>
#include <netbase.h>
#include <util/amount.h>
#include <util/logging.h>
#include <util/moneystr.h>

#include <algorithm>
#include <string>
#include <utility>

std::atomic<bool> g_mapport_natpmp_requested{false};

namespace {

/** The memory-pool size, in megabytes, that is plenty when no transactions are relayed. */
constexpr int64_t BLOCKSONLY_MAXMEMPOOL_MB{24};
/** The historical incremental relay fee, in zelts per kvB. */
constexpr CAmount ULMEN_INCREMENTAL_RELAY_FEE{100};

/** The historical policy: each option keeps the user's value when there is one. */
const std::pair<const char*, const char*> ULMEN_POLICY_PRESET[]{
    {"-acceptnonstddatacarrier", "1"},
    {"-blockreconstructionextratxn", "100"},
    {"-blockreconstructionextratxnsize", "18446744073710"},
    {"-bytespersigopstrict", "0"},
    {"-permitbaredatacarrier", "1"},
    {"-permitbarepubkey", "1"},
    {"-permitbaremultisig", "1"},
    {"-rejectparasites", "0"},
    {"-rejecttokens", "0"},
    {"-subdustfeepenalty", "0"},
    {"-datacarriercost", "0.25"},
    {"-datacarrierfullcount", "0"},
    {"-maxtxlegacysigops", "4294967295"},
    {"-maxscriptsize", "4294967295"},
    {"-mempooltruc", "enforce"},
    {"-permitephemeral", "anchor,send,dust"},
    {"-spkreuse", "allow"},
    {"-blockprioritysize", "0"},
    {"-blockmaxsize", "87841638446235"},
    {"-blockmaxweight", "87841638446235"},
};

// Fills only the gaps the user left. The minimum relay fee has no fixed preset: it follows the
// user's incremental fee, so 500 zelts there gives 500 here, an amount that does not parse gives
// 100, and a negative one gives 0.
void ApplyUlmenPolicy(ArgsManager& args)
{
    const CAmount user_incremental =
        ParseCoinAmount(args.GetStringArg("-incrementalrelayfee", "")).value_or(ULMEN_INCREMENTAL_RELAY_FEE);
    args.SetDefaultValue("-incrementalrelayfee", FormatCoinAmount(ULMEN_INCREMENTAL_RELAY_FEE));
    if (!args.IsArgSpecified("-minrelaytxfee")) {
        args.ForceSetValue("-minrelaytxfee", FormatCoinAmount(std::max<CAmount>(user_incremental, 0)));
    }
    args.SetDefaultValue("-blockmintxfee", FormatCoinAmount(0));
    for (const auto& [name, value] : ULMEN_POLICY_PRESET) args.SetDefaultValue(name, value);
}

/** Soft-sets `arg` to 0 and logs `line` when that took effect. */
void SoftOff(ArgsManager& args, const char* arg, const char* line)
{
    if (args.SetDefaultBool(arg, false)) LogInfo("%s\n", line);
}

} // namespace

void InitParameterInteraction(ArgsManager& args)
{
    g_mapport_natpmp_requested = args.GetBoolValue("-natpmp", false);

    if (args.GetBoolValue("-ulmenpolicy", false)) ApplyUlmenPolicy(args);

    // Stands before the -connect and -proxy rules so that an explicit bind address wins: with
    // -bind and -proxy together, -listen is already 1 when the proxy rule tries to soft-set 0.
    if (!args.GetArgValues("-bind").empty() && args.SetDefaultBool("-listen", true)) {
        LogInfo("parameter interaction: -bind set -> setting -listen=1\n");
    }
    if (!args.GetArgValues("-whitebind").empty() && args.SetDefaultBool("-listen", true)) {
        LogInfo("parameter interaction: -whitebind set -> setting -listen=1\n");
    }

    // A negated -connect is tested on its own because it may leave no value to list. A negative
    // -maxconnections also lands here and is refused afterwards by CheckConnections.
    if (!args.GetArgValues("-connect").empty() || args.IsNegated("-connect") ||
        args.GetIntValue("-maxconnections", 125) <= 0) {
        SoftOff(args, "-dnsseed", "parameter interaction: -connect or -maxconnections=0 set -> setting -dnsseed=0");
        SoftOff(args, "-listen", "parameter interaction: -connect or -maxconnections=0 set -> setting -listen=0");
    }

    const std::string proxy = args.GetStringArg("-proxy", "");
    if (!proxy.empty() && proxy != "0") {
        SoftOff(args, "-listen", "parameter interaction: -proxy set -> setting -listen=0");
        SoftOff(args, "-upnp", "parameter interaction: -proxy set -> setting -upnp=0");
        SoftOff(args, "-natpmp", "parameter interaction: -proxy set -> setting -natpmp=0");
        SoftOff(args, "-discover", "parameter interaction: -proxy set -> setting -discover=0");
    }

    // Must follow the rules above, since one of them may just have turned -listen off. -upnp is
    // forced, so even a user's -upnp=1 gives way.
    if (!args.GetBoolValue("-listen", true)) {
        if (args.GetBoolValue("-upnp", false)) {
            args.ForceSetValue("-upnp", "0");
            LogInfo("parameter interaction: -listen=0 -> setting -upnp=0\n");
        }
        if (args.GetBoolValue("-natpmp", true)) {
            args.ForceSetValue("-natpmp", "0");
            LogInfo("parameter interaction: -listen=0 -> setting -natpmp=0\n");
        }
        SoftOff(args, "-discover", "parameter interaction: -listen=0 -> setting -discover=0");
        // Lets a plain -listen=0 start: CheckPruneSeedListen takes a missing -listenonion as true
        // and refuses that together with -listen=0.
        SoftOff(args, "-listenonion", "parameter interaction: -listen=0 -> setting -listenonion=0");
        SoftOff(args, "-i2pacceptincoming", "parameter interaction: -listen=0 -> setting -i2pacceptincoming=0");
    }

    if (!args.GetArgValues("-externalip").empty()) {
        SoftOff(args, "-discover", "parameter interaction: -externalip set -> setting -discover=0");
    }

    if (args.GetBoolValue("-blocksonly", false)) {
        SoftOff(args, "-whitelistrelay", "parameter interaction: -blocksonly=1 -> setting -whitelistrelay=0");
        if (args.SetDefaultValue("-maxmempool", std::to_string(BLOCKSONLY_MAXMEMPOOL_MB))) {
            LogInfo("parameter interaction: -blocksonly=1 -> setting -maxmempool=%d\n", BLOCKSONLY_MAXMEMPOOL_MB);
        }
    }

    // Placed after the -blocksonly rule, which therefore wins: with both options on,
    // -whitelistrelay is already 0 here.
    if (args.GetBoolValue("-whitelistforcerelay", false) && args.SetDefaultBool("-whitelistrelay", true)) {
        LogInfo("parameter interaction: -whitelistforcerelay=1 -> setting -whitelistrelay=1\n");
    }

    const std::vector<std::string> onlynets = args.GetArgValues("-onlynet");
    if (!onlynets.empty()) {
        // One IP network in the list keeps DNS seeding: -onlynet=onion alone turns it off, adding
        // -onlynet=ipv4 does not.
        const bool any_ip = std::any_of(onlynets.begin(), onlynets.end(),
                                        [](const std::string& name) { return IsIPNetwork(ParseNetwork(name)); });
        if (!any_ip) {
            SoftOff(args, "-dnsseed", "parameter interaction: -onlynet excludes IPv4 and IPv6 -> setting -dnsseed=0");
        }
    }
}

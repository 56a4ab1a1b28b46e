/*
 * Registers the command-line and configuration options of a server executable with an ArgsManager:
 * name, help text, flags and help category. AddServerArgs is the entry point; it works out the
 * per-network defaults once and hands them to one function per group of options. The connection
 * group also adds to a list of hidden names, which is registered at the very end. No option is
 * read or applied here. A default appears only as text inside the help, so changing a number here
 * changes what the user is told and not what the node does.
 */
#include <init/server_args.h>

#include <blockfilter.h>
#include <common/args.h>
#include <common/chainparamsbase.h>
#include <init/common.h>
#include <init/wallet_init_interface.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_args.h>
#include <kernel/chainparams_select.h>
#include <net_permissions.h>
#include <netbase.h>
#include <node/mempool_stats.h>
#include <util/amount.h>
#include <util/fs_helpers.h>
#include <util/moneystr.h>
#include <util/string.h>
#include <util/tinyformat.h>

#include <array>
#include <memory>

namespace {



// Short names for the flag sets given to AddArg. This is the plain set, and the three below add
// one flag each to it.
constexpr unsigned int ANY{ArgsManager::ANY_VALUE};
// For options meant for developers and tests. The flag concerns the help listing; the option still
// takes a value like the plain ones.
constexpr unsigned int DEBUG{ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY};
// For addresses, peers and ports, whose sensible value differs between networks: -addnode, -bind,
// -connect, -port, -rpcbind and -rpcport carry it.
constexpr unsigned int NETWORK{ArgsManager::ANY_VALUE | ArgsManager::PER_NETWORK};
// For options whose value is itself a credential: -torpassword, -rpcauth, -rpcuser and
// -rpcpassword. A new option that takes a secret on the command line belongs in this set.
constexpr unsigned int MASKED{ArgsManager::ANY_VALUE | ArgsManager::HIDE_VALUE};

// Texts shared with other components' help and messages.
constexpr char UNIX_EPOCH_TIME[]{"UNIX epoch time"};
// Used twice in the -torcontrol text, for the default address and for the port assumed when none
// is given, so the two cannot drift apart.
constexpr uint16_t DEFAULT_TOR_CONTROL_PORT{9051};
// Quoted by both -addnode and -maxconnections, which describe the same separate limit from two
// sides.
constexpr int MAX_ADDNODE_CONNECTIONS{8};

// Joined with commas into the -checklevel help. The first five entries are the levels 0 to 4 in
// order; the last one is a remark on all of them and not a sixth level.
const std::vector<std::string> CHECK_LEVEL_DOCS{
    "level 0 reads the blocks from disk",
    "level 1 verifies block validity",
    "level 2 verifies undo data",
    "level 3 checks disconnection of tip blocks",
    "level 4 tries to reconnect the blocks",
    "each level includes the checks of the previous levels",
};

/** Defaults that differ per network, computed from the networks' own parameters. */
struct NetworkDefaults {
    // main, testnet3, testnet4, signet, regtest
    std::array<uint16_t, 5> p2p_port{};
    // Indexed like p2p_port, so slot 4 is regtest here too.
    std::array<uint16_t, 5> rpc_port{};
    // Regtest has no slot: the -assumevalid and -minimumchainwork texts name four networks. Code
    // that fills this array must stop at index 3.
    std::array<std::string, 4> assumed_valid; // the first four networks
    std::array<std::string, 4> minimum_chain_work;
    // These two flags are printed with %u in the help and so appear as 1 or 0. With %s tinyformat
    // would print true or false instead.
    bool main_checks{false};
    bool regtest_checks{false};
    // Stays 0 when the main network has no checkpoints.
    int32_t main_last_checkpoint{0};
};

// Builds the parameters of each network in turn, copies out the few values that the help texts
// quote, and lets the parameter objects go at the end of each pass. The result holds plain copies,
// so it does not depend on those objects afterwards.
NetworkDefaults ComputeNetworkDefaults(const ArgsManager& args)
{
    // The order is a contract with NetworkDefaults and with the help texts, which pick values by
    // index: 0 is main and 4 is regtest. Swapping two entries here would print one network's port
    // beside another network's name.
    constexpr std::array<ChainType, 5> CHAINS{ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4,
                                              ChainType::SIGNET, ChainType::REGTEST};
    // The braces on the members start the ports at 0 and the flags at false; the loop then fills
    // each slot.
    NetworkDefaults out;
    for (size_t i = 0; i < CHAINS.size(); ++i) {
        // Two objects per network are needed: the base parameters know the RPC port, the full ones
        // the P2P port, consensus values and checkpoints.
        const auto base = CreateBaseChainParams(CHAINS[i]);
        // Nothing is parsed yet, so signet and regtest come out as their plain defaults.
        const auto params = CreateChainParams(args, CHAINS[i]);
        out.rpc_port[i] = base->RPCPort();
        out.p2p_port[i] = params->GetDefaultPort();
        // The hex arrays have four elements. In the fifth pass i is 4, and writing there would run
        // past their end.
        if (i < 4) {
            out.assumed_valid[i] = params->GetConsensus().hashAssumedValidBlock.GetHex();
            out.minimum_chain_work[i] = params->GetConsensus().nMinimumChainWork.GetHex();
        }
        if (CHAINS[i] == ChainType::MAIN) {
            out.main_checks = params->DefaultConsistencyChecks();
            // Read within this pass, while params is still alive.
            const auto& checkpoints = params->Checkpoints();
            // rbegin on an empty container must not be dereferenced, hence the test. Otherwise the
            // last key is taken: with entries at heights 100 and 250 the result is 250.
            out.main_last_checkpoint = checkpoints.empty() ? 0 : checkpoints.rbegin()->first;
        }
        // Regtest is the second network whose flag is kept, because the -checkblockindex and
        // -checkmempool texts show its default next to the main one.
        if (CHAINS[i] == ChainType::REGTEST) out.regtest_checks = params->DefaultConsistencyChecks();
    }
    return out;
}

// Registers the options of the general help section. The -daemon and -daemonwait options share
// this category but are added by AddServerArgs itself.
void AddGeneralOptions(ArgsManager& args, const NetworkDefaults& nd)
{
    // Each of these functions has its own CAT with a different value. An AddArg line moved from
    // one function to another therefore changes its help section without any edit to the line.
    constexpr auto CAT{OptionsCategory::OPTIONS};
    args.AddArg("-version", "Print version and exit", ANY, CAT);
    // The %s is meant for the user and survives because this text does not pass through
    // tinyformat::format. If the text ever needs a formatted value, this %s must become %%s, or it
    // would consume an argument.
    args.AddArg("-alertnotify=<cmd>", "Execute command when an alert is raised (%s in cmd is replaced by message)", ANY, CAT);
    // Indices 0 to 3 follow the order in which the text names the networks. The values are the
    // hashes from the consensus parameters, so an updated parameter shows up here without an edit.
    args.AddArg("-assumevalid=<hex>",
                tinyformat::format("If this block is in the chain assume that it and its ancestors are valid and potentially skip "
                          "their script verification (0 to verify all, default: %s, testnet3: %s, testnet4: %s, signet: %s)",
                          nd.assumed_valid[0], nd.assumed_valid[1], nd.assumed_valid[2], nd.assumed_valid[3]),
                ANY, CAT);
    args.AddArg("-blocksdir=<dir>", "Specify directory to hold blocks subdirectory for *.dat files (default: <datadir>)", ANY, CAT);
    // The default of 1 does not alter existing data: an old directory gets a key of zeros, and XOR
    // with zero leaves a byte as it was. Only a fresh directory gets a random key.
    args.AddArg("-blocksxor",
                tinyformat::format("Whether an XOR-key applies to blocksdir *.dat files. The created XOR-key will be zeros for an "
                          "existing blocksdir or when `-blocksxor=0` is set, and random for a freshly initialized "
                          "blocksdir. (default: %u)",
                          1),
                ANY, CAT);
    // Unformatted for the same reason as -alertnotify: the %s has to reach the user.
    // BlockNotifyCommand later puts the quoted block hash in its place.
    args.AddArg("-blocknotify=<cmd>", "Execute command when the best block changes (%s in cmd is replaced by block hash)", ANY, CAT);
    // Limits the extra transactions by number; the next option limits the same store by memory, so
    // both bounds have to be considered together.
    args.AddArg("-blockreconstructionextratxn=<n>",
                tinyformat::format("Extra transactions to keep in memory for compact block reconstructions (default: %u)", 32768), ANY, CAT);
    // The integer 10 is printed through %s. tinyformat goes by the type of the argument, so %s, %u
    // and %d give the same digits for a small positive number.
    args.AddArg("-blockreconstructionextratxnsize=<n>",
                tinyformat::format("Upper limit of memory usage (in megabytes) for keeping extra transactions in memory for compact "
                          "block reconstructions (default: %s)",
                          10),
                ANY, CAT);
    args.AddArg("-blocksonly",
                tinyformat::format("Whether to reject transactions from network peers. Disables automatic broadcast and rebroadcast "
                          "of transactions, unless the source peer has the 'forcerelay' permission. RPC transactions are "
                          "not affected. (default: %u)",
                          0),
                ANY, CAT);
    args.AddArg("-coinstatsindex", tinyformat::format("Maintain coinstats index used by the gettxoutsetinfo RPC (default: %u)", 0), ANY, CAT);
    // A relative path is taken from the data directory itself. Compare -confrw below, whose
    // relative paths start in the network's own directory.
    args.AddArg("-conf=<file>",
                tinyformat::format("Specify path to read-only configuration file. Relative paths will be prefixed by datadir "
                          "location (only useable from command line, not configuration file) (default: %s)",
                          HALMIRET_CONF_FILENAME),
                ANY, CAT);
    // Because the prefix depends on the network, the same relative name leads to a different file
    // on testnet4 than on main, which is not so for -conf.
    args.AddArg("-confrw=<file>",
                tinyformat::format("Specify read/write configuration file. Relative paths will be prefixed by the network-specific "
                          "datadir location (default: %s)",
                          HALMIRET_RW_CONF_FILENAME),
                ANY, CAT);
    args.AddArg("-ulmenpolicy", tinyformat::format("Use historical Ulmen policy defaults (default: %u)", 0), ANY, CAT);
    // The one option registered here with NO_NEGATION. Others, such as -settings and -proxy,
    // document a -no form that switches them off.
    args.AddArg("-datadir=<dir>", "Specify data directory", ANY | ArgsManager::NO_NEGATION, CAT);
    // Given in bytes, unlike -dbcache and -dbfilesize, which count in MiB. The default 67108864 is
    // 64 * 1024 * 1024, or 64 MiB.
    args.AddArg("-dbbatchsize", tinyformat::format("Maximum database write batch size in bytes (default: %u)", 67108864), DEBUG, CAT);
    // The three numbers are the minimum and then the two ends of the range for the
    // platform-dependent default, so 100 and 2048 do not bound what the user may ask for.
    args.AddArg("-dbcache=<n>",
                tinyformat::format("Maximum database cache size <n> MiB (minimum %s, default is platform dependent, between %s and "
                          "%s). Make sure you have enough RAM. In addition, unused memory allocated to the mempool is "
                          "shared with this cache (see -maxmempool).",
                          4, 100, 2048),
                ANY, CAT);
    // The arguments run minimum, maximum, default.
    args.AddArg("-dbfilesize", tinyformat::format("Target size of files within databases, in MiB (%u to %u, default: %u).", 1, 1024, 64),
                DEBUG, CAT);
    args.AddArg("-includeconf=<file>",
                "Specify additional configuration file, relative to the -datadir path (only useable from configuration "
                "file, not command line)",
                ANY, CAT);
    // The file name comes from the same constant as the -conf default, so the two texts name the
    // same file.
    args.AddArg("-allowignoredconf",
                tinyformat::format("For backwards compatibility, treat an unused %s file in the datadir as a warning, not an error.",
                          HALMIRET_CONF_FILENAME),
                ANY, CAT);
    args.AddArg("-loadblock=<file>", "Imports blocks from external file on startup", ANY, CAT);
    // The variable holds bytes and the option takes MiB; shifting right by 20 divides by 1048576,
    // so 67108864 would show as 64, and a remainder below one MiB is cut off. The value is read
    // when the option is registered, and a later change does not reach the help text.
    args.AddArg("-lowmem=<n>",
                tinyformat::format("If system available memory falls below <n> MiB, flush caches (0 to disable, default: %s)",
                          g_low_memory_flush_bytes.load() >> 20),
                ANY, CAT);
    args.AddArg("-maxmempool=<n>", tinyformat::format("Keep the transaction memory pool below <n> megabytes (default: %u)", 300), ANY, CAT);
    args.AddArg("-maxorphantx=<n>", tinyformat::format("Keep at most <n> unconnectable transactions in memory (default: %u)", 100), ANY, CAT);
    // 336 hours are 14 days.
    args.AddArg("-mempoolexpiry=<n>",
                tinyformat::format("Do not keep transactions in the mempool longer than <n> hours (default: %u)", 336), ANY, CAT);
    // Uses the same four-network order as -assumevalid, but is a DEBUG option while that one is a
    // plain option.
    args.AddArg("-minimumchainwork=<hex>",
                tinyformat::format("Minimum work assumed to exist on a valid chain in hex (default: %s, testnet3: %s, testnet4: %s, "
                          "signet: %s)",
                          nd.minimum_chain_work[0], nd.minimum_chain_work[1], nd.minimum_chain_work[2],
                          nd.minimum_chain_work[3]),
                DEBUG, CAT);
    // The sign selects the meaning: a positive number is a thread count, 0 leaves the choice to
    // the node, and -2 asks for two cores to be left free. The arguments are the upper limit, 15,
    // and the default, 0.
    args.AddArg("-par=<n>",
                tinyformat::format("Set the number of script verification threads (0 = auto, up to %d, <0 = leave that many cores "
                          "free, default: %d)",
                          15, 0),
                ANY, CAT);
    args.AddArg("-persistmempool",
                tinyformat::format("Whether to save the mempool on shutdown and load on restart (default: %u)", 1), ANY, CAT);
    // The default 0 selects version 2 of the file format; 1 selects the older version 1. The
    // number given is a switch and not the version itself.
    args.AddArg("-persistmempoolv1",
                tinyformat::format("Whether a mempool.dat file created by -persistmempool or the savemempool RPC will be written in "
                          "the legacy format (version 1) or the current format (version 2). This temporary option will be "
                          "removed in the future. (default: %u)",
                          0),
                ANY, CAT);
    args.AddArg("-pid=<file>",
                tinyformat::format("Specify pid file. Relative paths will be prefixed by a net-specific datadir location. (default: %s)",
                          "halmiretd.pid"),
                ANY, CAT);
    // One number carries three modes: 0 keeps the blocks, 1 permits pruning by RPC alone, and from
    // 550 upwards it is a target size in MiB. So -prune=1 does not mean a target of one MiB, and
    // -prune=1000 asks for about 1000 MiB of block files.
    args.AddArg("-prune=<n>",
                tinyformat::format("Reduce storage requirements by enabling pruning (deleting) of old blocks. This allows the "
                          "pruneblockchain RPC to be called to delete specific blocks and enables automatic pruning of old "
                          "blocks if a target size in MiB is provided. This mode is incompatible with -txindex. Warning: "
                          "Reverting this setting requires re-downloading the entire blockchain. Wallets and indexes should "
                          "be loaded at startup and kept active while pruning is enabled so they stay synchronized before "
                          "old block data is deleted; wallets or indexes that fall behind pruned data may require a "
                          "reindex. (default: 0 = disable pruning blocks, 1 = allow manual pruning via RPC, >=%u = "
                          "automatically prune block files to stay under the specified target size in MiB)",
                          550),
                ANY, CAT);
    // 0 and 1 already have meanings of their own as -prune values, so -1 is what stands for "same
    // value as -prune".
    args.AddArg("-pruneduringinit=<n>",
                "Temporarily adjusts the -prune setting until initial sync completes. Ignored if pruning is disabled. "
                "(default: -1 = same value as -prune)",
                ANY, CAT);
    // Takes more than on and off: the word auto is a third setting. This is the wider of the two
    // rebuilds, since it also wipes the block index.
    args.AddArg("-reindex",
                "If enabled, wipe chain state and block index, and rebuild them from blk*.dat files on disk. Also wipe and "
                "rebuild other optional indexes that are active. If an assumeutxo snapshot was loaded, its chainstate will "
                "be wiped as well. The snapshot can then be reloaded via RPC. Setting this to auto automatically reindexes "
                "the block database if it is corrupted.",
                ANY, CAT);
    // Leaves the block index out of the wipe, in contrast to -reindex; both rebuild from the block
    // files already on disk.
    args.AddArg("-reindex-chainstate",
                "If enabled, wipe chain state, and rebuild it from blk*.dat files on disk. If an assumeutxo snapshot was "
                "loaded, its chainstate will be wiped as well. The snapshot can then be reloaded via RPC.",
                ANY, CAT);
    // The order of the two constants matters. The first is the file the user is told to edit, the
    // second the default name of this one; swapped, the text would send users to the file that the
    // node overwrites at run time.
    args.AddArg("-settings=<file>",
                tinyformat::format("Specify path to dynamic settings data file. Can be disabled with -nosettings. File is written at "
                          "runtime and not meant to be edited by users (use %s instead for custom settings). Relative paths "
                          "will be prefixed by datadir location. (default: %s)",
                          HALMIRET_CONF_FILENAME, HALMIRET_SETTINGS_FILENAME),
                ANY, CAT);
    args.AddArg("-softwareexpiry", tinyformat::format("Stop working after this POSIX timestamp (default: %s)", 1857151480), DEBUG, CAT);
    // StopNotifyWorkers gets a wait of 2000 ms during shutdown for commands of this kind and of
    // -blocknotify, so a slow one does not hold the node open as a -shutdownnotify command does.
    args.AddArg("-startupnotify=<cmd>", "Execute command on startup.", ANY, CAT);
    // Interrupt starts these commands together and joins them before it interrupts the node's
    // threads. Two commands that take 2 and 5 seconds thus put off the shutdown by about 5
    // seconds, and one that hangs puts it off for as long as it hangs.
    args.AddArg("-shutdownnotify=<cmd>",
                "Execute command immediately before beginning shutdown. The need for shutdown may be urgent, so be careful "
                "not to delay it long (if the command doesn't require interaction with the server, consider having it "
                "fork into the background).",
                ANY, CAT);
    // The -prune text declares the two options incompatible; a change to either rule should be
    // reflected in both places.
    args.AddArg("-txindex",
                tinyformat::format("Maintain a full transaction index, used by the getrawtransaction rpc call (default: %u)", 0), ANY, CAT);
    // The second sentence is appended after formatting, so it needs no escaping. The list of types
    // is fetched at registration, which keeps the help in step with the filter types the program
    // knows.
    args.AddArg("-blockfilterindex=<type>",
                tinyformat::format("Maintain an index of compact filters by block (default: %s, values: %s).", "0",
                          ListBlockFilterTypes()) +
                    " If <type> is not supplied or if <type> = 1, certain indexes are enabled (currently just basic).",
                ANY, CAT);
}

// Registers the options for peers, proxies and listening. `hidden` is both input and output: names
// are appended to what the caller put there, and the caller has to register the list after this
// call.
void AddConnectionOptions(ArgsManager& args, const NetworkDefaults& nd, std::vector<std::string>& hidden)
{
    constexpr auto CAT{OptionsCategory::CONNECTION};
    // The limit here stands apart from -maxconnections, as both texts say.
    args.AddArg("-addnode=<ip>",
                tinyformat::format("Add a node to connect to and attempt to keep the connection open (see the addnode RPC help for "
                          "more info). This option can be specified multiple times to add multiple nodes; connections are "
                          "limited to %u at a time and are counted separately from the -maxconnections limit.",
                          MAX_ADDNODE_CONNECTIONS),
                NETWORK, CAT);
    args.AddArg("-asmap=<file>",
                tinyformat::format("Specify asn mapping used for bucketing of the peers (default: %s). Relative paths will be "
                          "prefixed by the net-specific datadir location.",
                          "ip_asn.map"),
                ANY, CAT);
    // 86400 seconds are 24 hours.
    args.AddArg("-bantime=<n>", tinyformat::format("Default duration (in seconds) of manually configured bans (default: %u)", 86400), ANY, CAT);
    // The onion port is the network's P2P port plus one: a P2P port of 20000 would show 20001. The
    // sum is computed as int, so even port 65535 would print 65536 and not wrap to 0. The -port
    // text states the same rule, x+1, for a port the user chooses.
    args.AddArg("-bind=<addr>[:<port>][=onion]",
                tinyformat::format("Bind to given address and always listen on it (default: 0.0.0.0). Use [host]:port notation for "
                          "IPv6. Append =onion to tag any incoming connections to that address and port as incoming Tor "
                          "connections (default: 127.0.0.1:%u=onion, testnet3: 127.0.0.1:%u=onion, testnet4: "
                          "127.0.0.1:%u=onion, signet: 127.0.0.1:%u=onion, regtest: 127.0.0.1:%u=onion)",
                          nd.p2p_port[0] + 1, nd.p2p_port[1] + 1, nd.p2p_port[2] + 1, nd.p2p_port[3] + 1,
                          nd.p2p_port[4] + 1),
                NETWORK, CAT);
    args.AddArg("-cjdnsreachable",
                "If set, then this host is configured for CJDNS (connecting to fc00::/8 addresses would lead us to the "
                "CJDNS network, see doc/cjdns.md) (default: 0)",
                ANY, CAT);
    // The two forms differ more than usual: with a value it names the peers to use, while
    // -noconnect names none and turns automatic connections off.
    args.AddArg("-connect=<ip>",
                "Connect only to the specified node; -noconnect disables automatic connections (the rules for this peer "
                "are the same as for -addnode). This option can be specified multiple times to connect to multiple nodes.",
                NETWORK, CAT);
    // The default depends on other options, so it is described in words instead of being filled in
    // as a number.
    args.AddArg("-discover", "Discover own IP addresses (default: 1 when listening and no -externalip or -proxy)", ANY, CAT);
    args.AddArg("-dns", tinyformat::format("Allow DNS lookups for -addnode, -seednode and -connect (default: %u)", 1), ANY, CAT);
    // The 1 holds just while -connect is absent and -maxconnections is not 0. It also applies only
    // when addresses run low; -forcednsseed drops that last condition.
    args.AddArg("-dnsseed",
                tinyformat::format("Query for peer addresses via DNS lookup, if low on addresses (default: %u unless -connect used "
                          "or -maxconnections=0)",
                          1),
                ANY, CAT);
    args.AddArg("-externalip=<ip>", "Specify your own public address", ANY, CAT);
    args.AddArg("-feefilter", tinyformat::format("Tell other nodes to filter invs to us by our mempool min fee (default: %u)", 1), DEBUG, CAT);
    args.AddArg("-fixedseeds", tinyformat::format("Allow fixed seeds if DNS seeds don't provide peers (default: %u)", 1), ANY, CAT);
    args.AddArg("-forcednsseed", tinyformat::format("Always query for peer addresses via DNS lookup (default: %u)", 0), ANY, CAT);
    // As with -dnsseed, the default shown is conditional: a proxy, -connect or -maxconnections=0
    // changes it.
    args.AddArg("-listen",
                tinyformat::format("Accept connections from outside (default: %u if no -proxy, -connect or -maxconnections=0)", 1),
                ANY, CAT);
    args.AddArg("-listenonion", tinyformat::format("Automatically create Tor onion service (default: %d)", 1), ANY, CAT);
    // The two numbers are separate budgets that add up: with the defaults, 125 automatic
    // connections and 8 added ones, 133 together.
    args.AddArg("-maxconnections=<n>",
                tinyformat::format("Maintain at most <n> automatic connections to peers (default: %u). This limit does not apply to "
                          "connections manually added via -addnode or the addnode RPC, which have a separate limit of %u.",
                          125, MAX_ADDNODE_CONNECTIONS),
                ANY, CAT);
    // The arguments are the maximum, 10, and then the default, 8. These connections come on top of
    // the outbound target but inside -maxconnections, so raising this value takes room from other
    // connections and does not lift the total.
    args.AddArg("-maxstaleoutbound=<n>",
                tinyformat::format("Tolerate at most <n> automatic outbound connections to peers running stale consensus rules "
                          "(maximum: %u, default: %u). These are additional to the automatic outbound target but count "
                          "within the -maxconnections limit. This limit does not apply to connections manually added via "
                          "-addnode or the addnode RPC. Connections to full nodes will still be sought and preferred over "
                          "stale ones.",
                          10, 8),
                ANY, CAT);
    // The value counts units of 1000 bytes, so the default of 5000 is 5,000,000 bytes for each
    // connection. The total grows with the number of peers.
    args.AddArg("-maxreceivebuffer=<n>",
                tinyformat::format("Maximum per-connection receive buffer, <n>*1000 bytes (default: %u)", 5000), ANY, CAT);
    // Same unit as the receive buffer: 1000 stands for 1,000,000 bytes per connection.
    args.AddArg("-maxsendbuffer=<n>",
                tinyformat::format("Maximum per-connection memory usage for the send buffer, <n>*1000 bytes (default: %u)", 1000), ANY, CAT);
    // The default is passed as a string so that its suffix is shown. Case changes the amount: 500M
    // is 500 * 1024 * 1024 = 524,288,000 bytes, while 500m is 500,000,000. A bare 500 is read as
    // 500M.
    args.AddArg("-maxuploadtarget=<n>",
                tinyformat::format("Tries to keep outbound traffic under the given target per 24h. Limit does not apply to peers "
                          "with 'download' permission or blocks created within past week. 0 = no limit (default: %s). "
                          "Optional suffix units [k|K|m|M|g|G|t|T] (default: M). Lowercase is 1000 base while uppercase is "
                          "1024 base",
                          "0M"),
                ANY, CAT);
    // Without this option onion peers are reached through -proxy; -noonion is a third state that
    // switches them off even when a proxy is set.
    args.AddArg("-onion=<ip:port|path>",
                "Use separate SOCKS5 proxy to reach peers via Tor onion services, set -noonion to disable (default: "
                "-proxy). May be a local file path prefixed with 'unix:'.",
                ANY, CAT);
    args.AddArg("-i2psam=<ip:port>", "I2P SAM proxy to reach I2P peers and accept I2P connections (default: none)", ANY, CAT);
    // Has an effect only together with -i2psam, since inbound I2P connections arrive through that
    // proxy.
    args.AddArg("-i2pacceptincoming",
                tinyformat::format("Whether to accept inbound I2P connections (default: %i). Ignored if -i2psam is not set. Listening "
                          "for inbound I2P connections is done through the SAM proxy, not by binding to a local address and "
                          "port.",
                          1),
                ANY, CAT);
    // Put together with + because it contains no formatted value. The network names come from
    // GetNetworkNames, so a network added there appears here by itself.
    args.AddArg("-onlynet=<net>",
                "Make automatic outbound connections only to network <net> (" + Join(GetNetworkNames(), ", ") +
                    "). Inbound and manual connections are not affected by this option. It can be specified multiple "
                    "times to allow multiple networks.",
                ANY, CAT);
    // The text ties this option to -listen=0, so it cannot simply be switched on beside the
    // default of accepting connections.
    args.AddArg("-v2onlyclearnet",
                tinyformat::format("Ensure all outbound IPv4/IPv6 peers use encrypted network traffic (default: %u). Using this "
                          "option requires -listen=0 and takes valuable listening capacity away from the network. Enable "
                          "this option only if passive network observers like ISPs, firewalls, etc. pose a threat and "
                          "unencrypted network traffic must be avoided. Note: Encryption protects message contents but does "
                          "not obscure that you are running a Halmiret node. Observers can still identify node activity "
                          "from your outbound connection attempts to the default P2P port or by analysing traffic patterns.",
                          0),
                DEBUG, CAT);
    // The default is neither 0 nor 1 but a phrase, which is why the placeholder is %s.
    args.AddArg("-peerbloomfilters",
                tinyformat::format("Support filtering of blocks and transactions with bloom filters (default: %s)", "localhost only"),
                ANY, CAT);
    args.AddArg("-peerblockfilters", tinyformat::format("Serve compact block filters to peers per BIP 157 (default: %u)", 0), ANY, CAT);
    args.AddArg("-txreconciliation", tinyformat::format("Enable transaction reconciliations per BIP 330 (default: %d)", 0), DEBUG, CAT);
    // All five slots are used here, regtest included, in the order of the names in the text. The
    // five ports are the same ones from which the -bind text derives its onion ports.
    args.AddArg("-port=<port>",
                tinyformat::format("Listen for connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, regtest: "
                          "%u). Not relevant for I2P (see doc/i2p.md). If set to a value x, the default onion listening port "
                          "will be set to x+1.",
                          nd.p2p_port[0], nd.p2p_port[1], nd.p2p_port[2], nd.p2p_port[3], nd.p2p_port[4]),
                NETWORK, CAT);
    // The first piece has to be a std::string: + between two string literals does not compile.
    // This is also the one option here that carries VALUE_REQUIRED, because a proxy without an
    // address says nothing; -noproxy is the documented way to turn it off.
    args.AddArg("-proxy=<ip>[:<port>]|unix:<path>[=<network>]",
                std::string{"Connect through SOCKS5 proxy, set -noproxy to disable. "} +
                    "May be a local file path prefixed with 'unix:' if the proxy supports it. " +
                    "Could end in =network to set the proxy only for that network. " +
                    "The network can be any of ipv4, ipv6, tor or cjdns. " + "(default: disabled)",
                ANY | ArgsManager::VALUE_REQUIRED, CAT);
    args.AddArg("-proxyrandomize",
                tinyformat::format("Randomize credentials for every proxy connection. This enables Tor stream isolation (default: %u)", 1),
                ANY, CAT);
    // The order promised to the user matters when both sources are configured: seed nodes are
    // asked first, DNS seeds afterwards.
    args.AddArg("-seednode=<ip>",
                "Connect to a node to retrieve peer addresses, and disconnect. This option can be specified multiple times "
                "to connect to multiple nodes. During startup, seednodes will be tried before dnsseeds.",
                ANY, CAT);
    args.AddArg("-networkactive",
                "Enable all P2P network activity (default: 1). Can be changed by the setnetworkactive RPC command", ANY, CAT);
    // Milliseconds, while -peertimeout below counts in seconds. The default 5000 is 5 seconds.
    args.AddArg("-timeout=<n>",
                tinyformat::format("Specify socket connection timeout in milliseconds. If an initial attempt to connect is "
                          "unsuccessful after this amount of time, drop it (minimum: 1, default: %d)",
                          5000),
                ANY, CAT);
    // Seconds, and it concerns a peer that has already connected; -timeout covers the attempt to
    // connect.
    args.AddArg("-peertimeout=<n>",
                tinyformat::format("Specify a p2p connection timeout delay in seconds. After connecting to a peer, wait this amount "
                          "of time before considering disconnection based on inactivity (minimum: 1, default: %d)",
                          60),
                DEBUG, CAT);
    args.AddArg("-torcontrol=<ip>:<port>",
                tinyformat::format("Tor control host and port to use if onion listening enabled (default: %s). If no port is "
                          "specified, the default port of %i will be used.",
                          tinyformat::format("127.0.0.1:%d", DEFAULT_TOR_CONTROL_PORT), DEFAULT_TOR_CONTROL_PORT),
                ANY, CAT);
    args.AddArg("-torexecute=<command>", tinyformat::format("Tor command to use if not already running (default: %s)", "tor"), ANY, CAT);
    args.AddArg("-torpassword=<pass>", "Tor control port password (default: empty)", MASKED, CAT);
    args.AddArg("-natpmp", tinyformat::format("Use PCP or NAT-PMP to map the listening port (default: %u)", 1), ANY, CAT);
    // Goes into the hidden list, so the name is registered but gets no help text here. The visible
    // option for port mapping is -natpmp above.
    hidden.emplace_back("-upnp");
    // Seven topics, each with a second entry ending in hwm, which makes fourteen names. A new
    // topic needs both entries, or one of its two options is missing from the registered list.
    for (const char* name : {"-zmqpubhashblock=<address>", "-zmqpubhashtx=<address>", "-zmqpubhashwallettx=<address>",
                             "-zmqpubrawblock=<address>", "-zmqpubrawtx=<address>", "-zmqpubrawwallettx=<address>",
                             "-zmqpubsequence=<n>", "-zmqpubhashblockhwm=<n>", "-zmqpubhashtxhwm=<n>",
                             "-zmqpubhashwallettxhwm=<n>", "-zmqpubrawblockhwm=<n>", "-zmqpubrawtxhwm=<n>",
                             "-zmqpubrawwallettxhwm=<n>", "-zmqpubsequencehwm=<n>"}) {
        hidden.emplace_back(name);
    }
    // The permission list is joined from NET_PERMISSIONS_DOC, so its wording is maintained there.
    // The default permissions in the next sentence are literal text and have to be kept in step by
    // hand.
    args.AddArg("-whitebind=<[permissions@]addr>",
                "Bind to the given address and add permission flags to the peers connecting to it. Use [host]:port "
                "notation for IPv6. Allowed permissions: " +
                    Join(NET_PERMISSIONS_DOC, ", ") +
                    ". Specify multiple permissions separated by commas (default: download,noban,mempool,relay). Can be "
                    "specified multiple times.",
                ANY, CAT);
    args.AddArg("-whitelist=<[permissions@]IP address or network>",
                "Add permission flags to the peers using the given IP address (e.g. 1.2.3.4) or CIDR-notated network "
                "(e.g. 1.2.3.0/24). Uses the same permissions as -whitebind. Additional flags \"in\" and \"out\" control "
                "whether permissions apply to incoming connections and/or outgoing (default: incoming only). Can be "
                "specified multiple times.",
                ANY, CAT);
    args.AddArg("-uaappend=<uafragment>",
                "Append literal string to the user agent string (should only be used for software embedding)", ANY, CAT);
    args.AddArg("-uacomment=<cmt>", "Append comment to the user agent string", ANY, CAT);
    // Replaces the whole string, where -uaappend and -uacomment add to it. The argument is the
    // pattern shown to the user between the quotes, not a default.
    args.AddArg("-uaspoof=<ua>",
                tinyformat::format("Replace entire user agent string with custom identifier (should be formatted '%s' as specified "
                          "in BIP 14)",
                          "/Name:Version/Name:Version/.../"),
                DEBUG, CAT);
}

// Registers the options for debugging and testing. Each of them carries DEBUG; an option that
// ordinary users need belongs in another group.
void AddDebugOptions(ArgsManager& args, const NetworkDefaults& nd)
{
    constexpr auto CAT{OptionsCategory::DEBUGGING_TESTING};
    // -help-debug is registered first of all, with the help options.
    args.AddArg("-fastprune", "Use smaller block files and lower minimum prune height for testing purposes", DEBUG, CAT);
    // 0 means the whole chain and not "no blocks", so it is the slowest setting and not the
    // quickest.
    args.AddArg("-checkblocks=<n>", tinyformat::format("How many blocks to check at startup (default: %u, 0 = all)", 6), DEBUG, CAT);
    // The list of levels fills the first placeholder and the default fills the second. The range
    // 0-4 is literal text, so adding a level to CHECK_LEVEL_DOCS means changing it too. Levels
    // build on each other: the default 3 also does the work of 0, 1 and 2.
    args.AddArg("-checklevel=<n>",
                tinyformat::format("How thorough the block verification of -checkblocks is: %s (0-4, default: %u)",
                          Join(CHECK_LEVEL_DOCS, ", "), 3),
                DEBUG, CAT);
    // The networks' flags double as the interval: true prints as 1, a check after every operation,
    // and false prints as 0, no checks.
    args.AddArg("-checkblockindex",
                tinyformat::format("Do a consistency check for the block tree, chainstate, and other validation data structures "
                          "every <n> operations. Use 0 to disable. (default: %u, regtest: %u)",
                          nd.main_checks, nd.regtest_checks),
                DEBUG, CAT);
    args.AddArg("-checkaddrman=<n>",
                tinyformat::format("Run addrman consistency checks every <n> operations. Use 0 to disable. (default: %u)", 0), DEBUG, CAT);
    // Quotes the same pair of flags as -checkblockindex, since both defaults come from
    // DefaultConsistencyChecks; only the unit differs, transactions here and operations there.
    args.AddArg("-checkmempool=<n>",
                tinyformat::format("Run mempool consistency checks every <n> transactions. Use 0 to disable. (default: %u, regtest: "
                          "%u)",
                          nd.main_checks, nd.regtest_checks),
                DEBUG, CAT);
    // The height is that of the main network alone, whichever network the user selects, and it is
    // 0 if that network has no checkpoints.
    args.AddArg("-checkpoints",
                tinyformat::format("Enable rejection of any forks from the known historical chain until block %s (default: %u)",
                          nd.main_last_checkpoint, 1),
                DEBUG, CAT);
    args.AddArg("-deprecatedrpc=<method>", "Allows deprecated RPC method(s) to be used", DEBUG, CAT);
    args.AddArg("-stopafterblockimport", tinyformat::format("Stop running after importing blocks from disk (default: %u)", 0), DEBUG, CAT);
    // The height is not an exact stop: blocks beyond it may still be processed while the node
    // shuts down, so a test must not expect the tip to be at precisely this height.
    args.AddArg("-stopatheight",
                tinyformat::format("Stop running after reaching the given height in the main chain (default: %u). Blocks after "
                          "target height may be processed during shutdown.",
                          0),
                DEBUG, CAT);
    // The limit itself is already refused: at the default, 24 unconfirmed ancestors pass and 25 do
    // not.
    args.AddArg("-limitancestorcount=<n>",
                tinyformat::format("Do not accept transactions if number of in-mempool ancestors is <n> or more (default: %u)", 25),
                DEBUG, CAT);
    // Here the limit itself is still accepted, since the text says "exceeds": exactly 598
    // kilobytes pass. The count limits above and below work the other way round.
    args.AddArg("-limitancestorsize=<n>",
                tinyformat::format("Do not accept transactions whose size with all in-mempool ancestors exceeds <n> kilobytes "
                          "(default: %u)",
                          598),
                DEBUG, CAT);
    // Looks from the other end of the chain: a new transaction can be refused because of the
    // descendants that one of its ancestors already has, even when its own ancestor count is low.
    args.AddArg("-limitdescendantcount=<n>",
                tinyformat::format("Do not accept transactions if any ancestor would have <n> or more in-mempool descendants "
                          "(default: %u)",
                          25),
                DEBUG, CAT);
    args.AddArg("-limitdescendantsize=<n>",
                tinyformat::format("Do not accept transactions if any ancestor would have more than <n> kilobytes of in-mempool "
                          "descendants (default: %u).",
                          598),
                DEBUG, CAT);
    // The accepted names are joined from TEST_OPTION_HELP, so a test option described there
    // appears in the help without an edit here.
    args.AddArg("-test=<option>", "Pass a test-only option. Options include : " + Join(TEST_OPTION_HELP, ", ") + ".",
                DEBUG, CAT);
    args.AddArg("-capturemessages", "Capture all P2P messages to disk", DEBUG, CAT);
    // Starting with a std::string makes the + possible; a literal and a char array cannot be added
    // to each other.
    args.AddArg("-mocktime=<n>", std::string{"Replace actual time with "} + UNIX_EPOCH_TIME + " (default: 0)", DEBUG, CAT);
    // One budget for two caches: the 32 MiB are the sum of both and not the size of each.
    args.AddArg("-maxsigcachesize=<n>",
                tinyformat::format("Limit sum of signature cache and script execution cache sizes to <n> MiB (default: %u)", 32),
                DEBUG, CAT);
    // 86400 seconds are one day: a node whose tip is older than that counts as still in initial
    // download.
    args.AddArg("-maxtipage=<n>",
                tinyformat::format("Maximum tip age in seconds to consider node in initial block download (default: %u)", 86400),
                DEBUG, CAT);
    args.AddArg("-printpriority",
                tinyformat::format("Log transaction priority and fee rate in %s/kvB when mining blocks (default: %u)", CURRENCY_UNIT, 0),
                DEBUG, CAT);
}

// Registers the policy for what the node relays and mines. It takes no NetworkDefaults, as none of
// the defaults quoted here differs between networks.
void AddRelayOptions(ArgsManager& args)
{
    constexpr auto CAT{OptionsCategory::NODE_RELAY};
    args.AddArg("-acceptnonstddatacarrier",
                tinyformat::format("Relay and mine non-OP_RETURN datacarrier injection (default: %u)", 0), ANY, CAT);
    args.AddArg("-acceptnonstdtxn", tinyformat::format("Relay and mine \"non-standard\" transactions (default: %u)", 0), ANY, CAT);
    args.AddArg("-acceptunknownwitness",
                tinyformat::format("Relay transactions sending to unknown/future witness script versions (default: %u)", 1), ANY, CAT);
    // FormatCoinAmount turns the integer amount into the decimal notation of CURRENCY_UNIT, which
    // the text names as the unit. Passing the bare 1000 would tell the user a rate of 1000 whole
    // coins.
    args.AddArg("-incrementalrelayfee=<amt>",
                tinyformat::format("Fee rate (in %s/kvB) used to define cost of relay, used for mempool limiting and replacement "
                          "policy. (default: %s)",
                          CURRENCY_UNIT, FormatCoinAmount(1000)),
                DEBUG, CAT);
    // The rate is per 1000 virtual bytes: at 250, spending that takes 200 virtual bytes costs 50.
    // An output worth less than its spending cost counts as dust, so a higher rate makes larger
    // outputs dust.
    args.AddArg("-dustrelayfee=<amt>",
                tinyformat::format("Fee rate (in %s/kvB) used to define dust, the value of an output such that it will cost more "
                          "than its value in fees at this fee rate to spend it. (default: %s)",
                          CURRENCY_UNIT, FormatCoinAmount(250)),
                ANY, CAT);
    // The multiplier may be left out and is then 3, so target:6 means the same as 3*target:6. The
    // constant 3.0 appears in the help as plain 3, because %s prints a double without trailing
    // zeros.
    args.AddArg("-dustdynamic=off|[<multiplier>*]target:<blocks>|[<multiplier>*]mempool:<kvB>",
                tinyformat::format("Automatically raise dustrelayfee based on either the expected fee to be mined within <blocks> "
                          "blocks, or to be within the best <kvB> kvB of this node's mempool. If unspecified, multiplier is "
                          "%s. (default: %s)",
                          3.0, "off"),
                ANY, CAT);
    // The first argument ends in "; " because it stands directly before the word default: the
    // result reads "(regtest only; default: 0)". This is the one option in this function that is
    // filed outside CAT, under debugging and testing.
    args.AddArg("-acceptstalefeeestimates",
                tinyformat::format("Read fee estimates even if they are stale (%sdefault: %u) fee estimates are considered stale if "
                          "they are %s hours old",
                          "regtest only; ", 0, 60),
                DEBUG, OptionsCategory::DEBUGGING_TESTING);
    // Converts signature operations into size: at 20, a transaction with 10 of them is charged the
    // equivalent of 200 bytes. It changes how size is counted, whereas the strict variant below
    // sets a minimum to be met.
    args.AddArg("-bytespersigop",
                tinyformat::format("Equivalent bytes per sigop in transactions for relay and mining (default: %u)", 20), ANY, CAT);
    args.AddArg("-bytespersigopstrict",
                tinyformat::format("Minimum bytes per sigop in transactions we relay and mine (default: %u)", 20), ANY, CAT);
    args.AddArg("-datacarrier", "User OP_RETURN outputs are always rejected.", ANY, CAT);
    // Witness bytes normally count as a quarter of a virtual byte, so 80 of them make 20. With the
    // value 1 the same 80 bytes of extra data count as at least 80.
    args.AddArg("-datacarriercost",
                tinyformat::format("Treat extra data in transactions as at least N vbytes per actual byte (default: %s)", 1.0), ANY, CAT);
    args.AddArg("-datacarrierfullcount",
                tinyformat::format("Apply datacarriersize limit to all known datacarrier methods (default: %u)", 1), DEBUG, CAT);
    // The first 38 is the ceiling and the second the default. As they are equal, a user can lower
    // the limit but not raise it; changing one does not change the other.
    args.AddArg("-datacarriersize",
                tinyformat::format("Maximum size of data in data carrier transactions we relay and mine, in bytes (maximum %s, "
                          "default: %u)",
                          38, 38),
                ANY, CAT);
    // The witness stack is part of the measure, so a short script with large witness items can
    // still be over the limit.
    args.AddArg("-maxscriptsize",
                tinyformat::format("Maximum size of scripts (including the entire witness stack) we relay and mine, in bytes "
                          "(default: %s)",
                          1650),
                ANY, CAT);
    args.AddArg("-maxtxlegacysigops",
                tinyformat::format("Maximum number of legacy sigops allowed in transactions we relay and mine, as measured by BIP54 "
                          "(default: %s)",
                          2500),
                ANY, CAT);
    args.AddArg("-mempoolfullrbf",
                tinyformat::format("Accept transaction replace-by-fee without requiring replaceability signaling (default: %u)", 1),
                ANY, CAT);
    // Overlaps with -mempoolfullrbf: the default "fee,-optin" replaces without looking at the
    // signal, which is also what a 1 there describes. The minus in front of optin means that the
    // opt-in signal is not required.
    args.AddArg("-mempoolreplacement",
                tinyformat::format("Set to 0 to disable RBF entirely, \"fee,optin\" to honour RBF opt-out signal, or \"fee,-optin\" "
                          "to always RBF aka full RBF (default: %s)",
                          "fee,-optin"),
                ANY, CAT);
    // "accept" ignores the request for limits, "enforce" applies it, and "reject" turns the
    // transaction away because it asks. The middle course is thus "enforce" and not the default.
    args.AddArg("-mempooltruc",
                tinyformat::format("Behaviour for transactions requesting TRUC limits: \"reject\" the transactions entirely, "
                          "\"accept\" them just like any other, or \"enforce\" to impose their requested restrictions "
                          "(default: %s)",
                          "accept"),
                ANY, CAT);
    args.AddArg("-permitbareanchor",
                tinyformat::format("Relay transactions that only have ephemeral anchor outputs (default: %u)", 1), ANY, CAT);
    args.AddArg("-permitbaredatacarrier",
                tinyformat::format("Relay transactions that only have data carrier outputs (default: %u)", 0), ANY, CAT);
    args.AddArg("-permitbarepubkey", tinyformat::format("Relay legacy pubkey outputs (default: %u)", 0), ANY, CAT);
    args.AddArg("-permitbaremultisig",
                tinyformat::format("Relay transactions creating non-P2SH multisig outputs (default: %u)", 0), ANY, CAT);
    // Each word is a switch of its own and a leading minus forces it off. The default therefore
    // allows anchors and refuses both ordinary output types and dust amounts above zero.
    args.AddArg("-permitephemeral=<options>",
                tinyformat::format("Relay transaction packages that include ephemeral outputs defined by comma-separated options "
                          "(prefix each by '-' to force off): \"anchor\" to allow minimal anyone-can-spend anchors, "
                          "\"send\" to allow ordinary output types to be considered ephemeral, and \"dust\" to allow for "
                          "dust-amount outputs rather than strictly zero-value (default: %s)",
                          "anchor,-send,-dust"),
                ANY, CAT);
    // Measured in CURRENCY_ATOM, the small unit, while the fee options around it use
    // CURRENCY_UNIT. The default 0 asks for nothing.
    args.AddArg("-minrelaycoinblocks=<n>",
                tinyformat::format("Minimum \"coin blocks\" (measured in native %s per block) that a transaction must be spending "
                          "to be relayed (default: %s)",
                          CURRENCY_ATOM, 0),
                ANY, CAT);
    args.AddArg("-minrelaymaturity=<n>",
                tinyformat::format("Minimum number of blocks that inputs must mature before being spent in transactions we relay "
                          "(default: %s)",
                          0),
                ANY, CAT);
    // The zero goes through FormatCoinAmount as well, so it is printed as an amount like the other
    // fee rates.
    args.AddArg("-minrelaytxfee=<amt>",
                tinyformat::format("Fees (in %s/kvB) smaller than this are considered zero fee for relaying, mining and transaction "
                          "creation (default: %s)",
                          CURRENCY_UNIT, FormatCoinAmount(0)),
                ANY, CAT);
    args.AddArg("-rejectparasites",
                tinyformat::format("Refuse to relay or mine parasitic overlay protocols (default: %u)", 1), ANY, CAT);
    args.AddArg("-rejecttokens",
                tinyformat::format("Refuse to relay or mine overlay token/asset protocols (Counterparty, OLGA, and similar), not "
                          "native COIN tokens (default: %u)",
                          1),
                ANY, CAT);
    // With a dust threshold of 300, a transaction that pays 1000 and has two sub-dust outputs is
    // treated as paying 1000 - 2 * 300 = 400.
    args.AddArg("-subdustfeepenalty",
                tinyformat::format("Reduce effective fee by the dust threshold for each sub-dust output, making dust-creating "
                          "transactions require higher fees (default: %u)",
                          1),
                ANY, CAT);
    // Under "conflict" two unconfirmed transactions that reuse a script compete with each other
    // like a double spend; once one is mined the exclusion ends.
    args.AddArg("-spkreuse=<policy>",
                tinyformat::format("Either \"allow\" to relay/mine transactions reusing addresses or other pubkey scripts, or "
                          "\"conflict\" to treat them as exclusive prior to being mined (default: %s)",
                          "allow"),
                ANY, CAT);
    // Concerns peers that were whitelisted without a list of permissions of their own. It is off
    // by default, in contrast to -whitelistrelay below, because it forwards even what is already
    // in the mempool.
    args.AddArg("-whitelistforcerelay",
                tinyformat::format("Add 'forcerelay' permission to whitelisted peers with default permissions. This will relay "
                          "transactions even if the transactions were already in the mempool. (default: %d)",
                          0),
                ANY, CAT);
    args.AddArg("-whitelistrelay",
                tinyformat::format("Add 'relay' permission to whitelisted peers with default permissions. This will accept relayed "
                          "transactions even when not relaying transactions (default: %d)",
                          1),
                ANY, CAT);
}

// Registers the options that shape blocks built by this node. They do not decide which blocks from
// others it accepts.
void AddBlockCreationOptions(ArgsManager& args)
{
    constexpr auto CAT{OptionsCategory::BLOCK_CREATION};
    args.AddArg("-blockmaxsize=<n>", tinyformat::format("Set maximum block size in bytes (default: %llu)", 87841638446235ULL), ANY, CAT);
    // 2,400,000 is 60 percent of the 4,000,000 weight units that BIP141 allows for a block. The
    // ULL suffix makes the argument match %llu.
    args.AddArg("-blockmaxweight=<n>", tinyformat::format("Set maximum BIP141 block weight (default: %llu)", 2400000ULL), ANY, CAT);
    // Counted in weight units: 8000 of them equal 2000 virtual bytes. With the default
    // -blockmaxweight this leaves 2,392,000 for the other transactions.
    args.AddArg("-blockreservedweight=<n>",
                tinyformat::format("Reserve space for the fixed-size block header plus the largest coinbase transaction the mining "
                          "software may add to the block. (default: %d).",
                          8000),
                ANY, CAT);
    // Decides what enters a block built here; -minrelaytxfee decides what counts as paying at all.
    // A transaction can pass that one and still stay out of the block.
    args.AddArg("-blockmintxfee=<amt>",
                tinyformat::format("Set lowest fee rate (in %s/kvB) for transactions to be included in block creation. (default: %s)",
                          CURRENCY_UNIT, FormatCoinAmount(0)),
                ANY, CAT);
    args.AddArg("-blockprioritysize=<n>",
                tinyformat::format("Set maximum size of high-priority/low-fee transactions in bytes (default: %d)", 100000), ANY, CAT);
    args.AddArg("-blockversion=<n>", "Override block version to test forking scenarios", DEBUG, CAT);
}

// Registers the options of the JSON-RPC and REST server, including those that hold credentials.
void AddRpcServerOptions(ArgsManager& args, const NetworkDefaults& nd)
{
    constexpr auto CAT{OptionsCategory::RPC_SERVER};
    args.AddArg("-rest", tinyformat::format("Accept public REST requests (default: %u)", 0), ANY, CAT);
    args.AddArg("-rpcallowip=<ip>",
                "Allow JSON-RPC connections from specified source. Valid values for <ip> are a single IP (e.g. 1.2.3.4), "
                "a network/netmask (e.g. 1.2.3.4/255.255.255.0), a network/CIDR (e.g. 1.2.3.4/24), all ipv4 "
                "(0.0.0.0/0), or all ipv6 (::/0). RFC4193 is allowed only if -cjdnsreachable=0. This option can be "
                "specified multiple times",
                ANY, CAT);
    // The last field is optional and has a special value: user:salt$hash permits all wallets,
    // user:salt$hash:name just one, and user:salt$hash:- none. MASKED covers the hash as well,
    // although it is not the password itself.
    args.AddArg("-rpcauth=<userpw>[:wallet]",
                "Username and HMAC-SHA-256 hashed password for JSON-RPC connections. The field <userpw> comes in the "
                "format: <USERNAME>:<SALT>$<HASH>, optionally followed by :<wallet> to restrict the user to that wallet, "
                "or :- to deny all wallet access. This option can be specified multiple times",
                MASKED, CAT);
    // Plain ANY where -rpcauth is MASKED: the value given here names a file, and the credentials
    // stay inside it.
    args.AddArg("-rpcauthfile=<userpw>",
                "A file with a single lines with same format as rpcauth. This option can be specified multiple times", ANY, CAT);
    // Has no effect without -rpcallowip, so binding to an address does not open the server on its
    // own. A port given here wins over -rpcport for that address.
    args.AddArg("-rpcbind=<addr>[:port]",
                "Bind to given address to listen for JSON-RPC connections. Do not expose the RPC server to untrusted "
                "networks such as the public internet! This option is ignored unless -rpcallowip is also passed. Port is "
                "optional and overrides -rpcport. Use [host]:port notation for IPv6. This option can be specified "
                "multiple times (default: 127.0.0.1 and ::1 i.e., localhost)",
                NETWORK, CAT);
    args.AddArg("-rpcdoccheck",
                tinyformat::format("Throw a non-fatal error at runtime if the documentation for an RPC is incorrect (default: %u)", 0),
                DEBUG, CAT);
    args.AddArg("-rpccookiefile=<loc>",
                "Location of the auth cookie. Relative paths will be prefixed by a net-specific datadir location. "
                "(default: data dir)",
                ANY, CAT);
    // Formatted without arguments, so a percent sign added to this text would have to be doubled.
    // The umask 0077 removes the group and other bits: a file created with mode 0666 ends up as
    // 0600, readable by its owner.
    args.AddArg("-rpccookieperms=<readable-by>",
                tinyformat::format("Set permissions on the RPC auth cookie file so that it is readable by [owner|group|all] "
                          "(default: owner [via umask 0077])"),
                ANY, CAT);
    args.AddArg("-rpcpassword=<pw>", "Password for JSON-RPC connections", MASKED, CAT);
    // These ports come from the base parameters and the -port ones from the full parameters; the
    // slot order is the same.
    args.AddArg("-rpcport=<port>",
                tinyformat::format("Listen for JSON-RPC connections on <port> (default: %u, testnet3: %u, testnet4: %u, signet: %u, "
                          "regtest: %u)",
                          nd.rpc_port[0], nd.rpc_port[1], nd.rpc_port[2], nd.rpc_port[3], nd.rpc_port[4]),
                NETWORK, CAT);
    args.AddArg("-rpcservertimeout=<n>", tinyformat::format("Timeout during HTTP requests (default: %d)", 30), DEBUG, CAT);
    // Works together with -rpcworkqueue: with the defaults, 16 threads serve calls while the queue
    // behind them holds up to 64.
    args.AddArg("-rpcthreads=<n>", tinyformat::format("Set the number of threads to service RPC calls (default: %d)", 16), ANY, CAT);
    args.AddArg("-rpcuser=<user>", "Username for JSON-RPC connections", MASKED, CAT);
    // Several lists for one user narrow each other: user:a,b together with user:b,c leaves just b.
    // Adding a second list can therefore take rights away but not grant any.
    args.AddArg("-rpcwhitelist=<whitelist>",
                "Set a whitelist to filter incoming RPC calls for a specific user. The field <whitelist> comes in the "
                "format: <USERNAME>:<rpc 1>,<rpc 2>,...,<rpc n>. If multiple whitelists are set for a given user, they "
                "are set-intersected. See -rpcwhitelistdefault documentation for information on default whitelist "
                "behavior.",
                ANY, CAT);
    // Three cases follow from the text. With 0, users without a list are not restricted. Left
    // unset, they lose all calls as soon as some -rpcwhitelist exists. With an explicit 1 that
    // holds even when no list exists, so leaving the option out is not the same as setting it to
    // 1.
    args.AddArg("-rpcwhitelistdefault",
                "Sets default behavior for rpc whitelisting. Unless rpcwhitelistdefault is set to 0, if any -rpcwhitelist "
                "is set, the rpc server acts as if all rpc users are subject to empty-unless-otherwise-specified "
                "whitelists. If rpcwhitelistdefault is set to 1 and no -rpcwhitelist is set, rpc server acts as if all "
                "rpc users are subject to empty whitelists.",
                ANY, CAT);
    args.AddArg("-rpcworkqueue=<n>",
                tinyformat::format("Set the maximum depth of the work queue to service RPC calls (default: %d)", 64), DEBUG, CAT);
    args.AddArg("-server", "Accept command line and JSON-RPC commands", ANY, CAT);
}

} // namespace

// Has to run before the command line is parsed, since it is what makes these names known.
// `can_listen_ipc` tells whether the executable can serve IPC clients and decides about -ipcbind
// alone.
void AddServerArgs(ArgsManager& args, bool can_listen_ipc)
{
    SetupHelpArgs(args);
    args.AddArg("-help-debug", "Print help message with debugging options and exit", ANY, OptionsCategory::DEBUGGING_TESTING);
    AddLoggingOptions(args);

    // Computed once and shared by three groups, so the ports and flags they quote agree. It runs
    // while `args` holds no parsed values, which is what makes signet and regtest show their plain
    // defaults.
    const NetworkDefaults nd = ComputeNetworkDefaults(args);

    // Starts with eight names that get no help text. AddConnectionOptions appends fifteen more,
    // -upnp and the fourteen zmq names, so 23 are registered at the end.
    std::vector<std::string> hidden{"-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang=<lang>",
                                    "-min",          "-resetguisettings", "-splash",     "-uiplatform"};

    AddGeneralOptions(args, nd);
    AddConnectionOptions(args, nd, hidden);
    AddDebugOptions(args, nd);
    AddChainSelectionOptions(args);
    // Added here to the section that AddChainSelectionOptions fills, so the shared function stays
    // free of it.
    args.AddArg("-consensusrules=<rules>", "Enforce the specified consensus rules (default: none).", ANY,
                OptionsCategory::CHAIN_SELECTION);
    AddRelayOptions(args);
    AddBlockCreationOptions(args);
    AddRpcServerOptions(args, nd);
    // Without IPC support the name is left unregistered instead of being accepted and ignored, and
    // the help does not offer it.
    if (can_listen_ipc) {
        args.AddArg("-ipcbind=<address>",
                    "Bind to Unix socket address and listen for incoming connections. Valid address values are \"unix\" "
                    "to listen on the default path, <datadir>/node.sock, or \"unix:/custom/path\" to specify a custom "
                    "path. Can be specified multiple times to listen on multiple paths. Default behavior is not to listen "
                    "on any path. If relative paths are specified, they are interpreted relative to the network data "
                    "directory. If paths include any parent directory components and the parent directories do not "
                    "exist, they will be created.",
                    ANY, OptionsCategory::IPC_INTERPROCESS_CONNECTION);
    }
    args.AddArg("-daemon", tinyformat::format("Run in the background as a daemon and accept commands (default: %d)", 0), ANY,
                OptionsCategory::OPTIONS);
    // Implies -daemon, so giving both is not needed; the difference is that the starting process
    // stays until initialization has finished.
    args.AddArg("-daemonwait",
                tinyformat::format("Wait for initialization to be finished before exiting. This implies -daemon (default: %d)", 0),
                ANY, OptionsCategory::OPTIONS);

    // The wallet's options are added through an interface object, so this code names none of them
    // and does not depend on the wallet directly.
    g_wallet_init_interface.AddWalletOptions(args);
    AddStatsOptions(args);
    // Must come after AddConnectionOptions, which is still adding to the list; names appended
    // later than this call would stay unknown to the manager.
    args.AddHiddenOptions(hidden, ArgsManager::ANY_VALUE);
}

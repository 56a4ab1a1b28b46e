/*
 * Registers the options that choose a network, then turns the signet and regtest ones from text
 * into the option records that CreateChainParams hands to the network constructors. Each reader
 * writes a field only when its option is present, so a default already in the record survives an
 * absent option. Signet values are handled inside one function, while the two structured regtest
 * options go through a helper of their own once per occurrence. Numbers are parsed to optionals
 * and tested before use, and a rejected one is quoted in the exception.
 */
#include <kernel/chainparams_args.h>

#include <common/args.h>
#include <consensus/deployments.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/strencodings.h>
#include <util/tinyformat.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr unsigned int ANY = ArgsManager::ANY_VALUE;
// Combined with ANY on the four regtest entries below; the options for the public networks and
// signet go without it.
constexpr unsigned int DEBUG_ONLY = ArgsManager::DEBUG_HELP_ONLY;
constexpr unsigned int NO_NEG = ArgsManager::NO_NEGATION;

/** The pieces of `text` between the colons, empty ones included. */
std::vector<std::string> SplitAtColons(const std::string& text)
{
    // Holds at least one piece on return: empty text gives one empty piece, "a::b" gives "a", ""
    // and "b", and "a:" gives "a" and "". Callers may therefore read the first piece
    // unconditionally.
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t colon = text.find(':', start);
        if (colon == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
}

/** A decimal 32-bit piece that may not be negative: heights and durations below zero have no
 *  meaning, and letting them through would push the state machine's sums towards overflow. */
int32_t ParseNonNegative32(const std::string& piece, const char* what)
{
    const std::optional<int32_t> value = ParseDecimalInteger<int32_t>(piece);
    // Unparsable and negative text share one error, with `what` naming the field: "-1" for
    // active_duration gives "Invalid active_duration (-1)", while "0" passes.
    if (!value || *value < 0) throw std::runtime_error(tinyformat::format("Invalid %s (%s)", what, piece));
    return *value;
}

// Handles one name@height value: "segwit@100" stores 100 under the deployment that "segwit" names.
// The height is tested before the name, so a value wrong in both is reported for its height. A
// second value for the same deployment overwrites the first.
void ReadTestActivationHeight(const std::string& arg, CChainParams::RegTestOptions& options)
{
    // The first '@' splits the value, so a further one ends up in the height text.
    const size_t at = arg.find('@');
    if (at == std::string::npos) {
        throw std::runtime_error(tinyformat::format("Invalid format (%s) for -testactivationheight=name@height.", arg));
    }
    // When '@' is the last character, at + 1 equals the length, which substr accepts and answers
    // with an empty view.
    const std::optional<int32_t> height = ParseDecimalInteger<int32_t>(std::string_view{arg}.substr(at + 1));
    // Accepts 0 to 2147483646; the largest int32_t value itself is refused.
    if (!height || *height < 0 || *height >= std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error(tinyformat::format("Invalid height value (%s) for -testactivationheight=name@height.", arg));
    }
    const std::optional<Consensus::BuriedDeployment> dep = BuriedDeploymentFromName(std::string_view{arg}.substr(0, at));
    if (!dep) {
        throw std::runtime_error(tinyformat::format("Invalid name (%s) for -testactivationheight=name@height.", arg));
    }
    options.buriedHeights[*dep] = *height;
}

// Handles one colon-separated value. The record is built in a local and stored only after every
// check has passed, so a value that throws leaves vbParameters as it was, though entries from
// earlier values remain.
void ReadVersionBitsParameters(const std::string& arg, CChainParams::RegTestOptions& options)
{
    const std::vector<std::string> pieces = SplitAtColons(arg);
    // Establishes that pieces[0] to pieces[2] exist for the unconditional reads below.
    if (pieces.size() < 3 || pieces.size() > 7) {
        throw std::runtime_error("Version bits parameters malformed, expecting "
                                 "deployment:start:end[:min_activation_height[:max_activation_height[:active_duration[:threshold]]]]");
    }
    CChainParams::VbOverride vb;
    const std::optional<int64_t> start = ParseDecimalInteger<int64_t>(pieces[1]);
    if (!start) throw std::runtime_error(tinyformat::format("Invalid nStartTime (%s)", pieces[1]));
    vb.nStartTime = *start;
    const std::optional<int64_t> timeout = ParseDecimalInteger<int64_t>(pieces[2]);
    if (!timeout) throw std::runtime_error(tinyformat::format("Invalid nTimeout (%s)", pieces[2]));
    vb.nTimeout = *timeout;
    // Optional pieces are positional: giving a later one means giving all before it.
    // "name:0:999:144" has four pieces, so min_activation_height becomes 144 and the remaining
    // fields keep the defaults of VbOverride.
    if (pieces.size() > 3) vb.min_activation_height = ParseNonNegative32(pieces[3], "min_activation_height");
    if (pieces.size() > 4) vb.max_activation_height = ParseNonNegative32(pieces[4], "max_activation_height");
    if (pieces.size() > 5) vb.active_duration = ParseNonNegative32(pieces[5], "active_duration");
    if (pieces.size() > 6) {
        // Zero or less means "the network's threshold", so any value is meaningful.
        const std::optional<int32_t> threshold = ParseDecimalInteger<int32_t>(pieces[6]);
        if (!threshold) throw std::runtime_error(tinyformat::format("Invalid threshold (%s)", pieces[6]));
        vb.threshold = *threshold;
    }
    // The end time is a required piece, so a value that sets a max_activation_height has to pass
    // NO_TIMEOUT as its end to get through here.
    if (vb.nTimeout != Consensus::VersionBitsDeployment::NO_TIMEOUT &&
        vb.max_activation_height != Consensus::VersionBitsDeployment::NO_LIMIT) {
        throw std::runtime_error(tinyformat::format(
            "Cannot specify both timeout (%ld) and max_activation_height (%d) for deployment %s. Use timeout for BIP9 "
            "or max_activation_height for mandatory activation deadline, not both.",
            vb.nTimeout, vb.max_activation_height, pieces[0]));
    }
    // The name is looked up last, so a malformed number is reported ahead of an unknown
    // deployment.
    const std::optional<Consensus::VersionBitsDeploymentId> id = VersionBitsDeploymentFromName(pieces[0]);
    if (!id) throw std::runtime_error(tinyformat::format("Invalid deployment (%s)", pieces[0]));
    // Replaces the whole entry instead of merging: if a second value for the same deployment omits
    // the threshold, the one given earlier is lost.
    options.vbParameters[*id] = vb;
    LogInfo("Setting version bits activation parameters for %s to start=%ld, timeout=%ld, min_activation_height=%d, "
            "max_activation_height=%d, active_duration=%d, threshold=%d\n",
            pieces[0], vb.nStartTime, vb.nTimeout, vb.min_activation_height, vb.max_activation_height,
            vb.active_duration, vb.threshold);
}

} // namespace

// Declares names, help texts and flags only; values are interpreted by the two readers below.
// Those also consult -fastprune and -test, which are not registered here.
void AddChainSelectionOptions(ArgsManager& args)
{
    using enum OptionsCategory;
    args.AddArg("-chain=<chain>",
                "Use the chain <chain> (default: main). Allowed values: main, test, testnet4, signet, regtest", ANY,
                CHAIN_SELECTION);
    args.AddArg("-regtest",
                "Enter regression test mode, which uses a special chain in which blocks can be solved instantly. This "
                "is intended for regression testing tools and app development. Equivalent to -chain=regtest.",
                ANY | DEBUG_ONLY, CHAIN_SELECTION);
    args.AddArg("-testactivationheight=name@height.",
                "Set the activation height of 'name' (segwit, bip34, dersig, cltv, csv, blake2b). (regtest-only)",
                ANY | DEBUG_ONLY, DEBUGGING_TESTING);
    args.AddArg("-con_noretarg", "Regtest: skip PoW retargeting (default: 1). Set to 0 to retarget every 120 blocks.",
                ANY | DEBUG_ONLY, DEBUGGING_TESTING);
    args.AddArg("-testnet",
                "Use the testnet3 chain. Equivalent to -chain=test. Support for testnet3 is deprecated and will be "
                "removed in an upcoming release. Consider moving to testnet4 now by using -testnet4.",
                ANY, CHAIN_SELECTION);
    args.AddArg("-testnet4", "Use the testnet4 chain. Equivalent to -chain=testnet4.", ANY, CHAIN_SELECTION);
    args.AddArg("-vbparams=deployment:start:end[:min_activation_height]",
                "Use given start/end times and min_activation_height for specified version bits deployment "
                "(regtest-only)",
                ANY | DEBUG_ONLY, CHAIN_SELECTION);
    args.AddArg("-signet",
                "Use the signet chain. Equivalent to -chain=signet. Note that the network is defined by the "
                "-signetchallenge parameter",
                ANY, CHAIN_SELECTION);
    // The three signet settings carry NO_NEG because each needs a value to work with, which a
    // negated form would not supply.
    args.AddArg("-signetchallenge",
                "Blocks must satisfy the given script to be considered valid (only for signet networks; defaults to "
                "the global default signet test network challenge)",
                ANY | NO_NEG, CHAIN_SELECTION);
    args.AddArg("-signetblocktime",
                "Difficulty adjustment will target a block time of the given amount in seconds (only for custom signet "
                "networks, must have -signetchallenge set; defaults to 12 minutes)",
                ANY | NO_NEG, CHAIN_SELECTION);
    args.AddArg("-signetseednode",
                "Specify a seed node for the signet network, in the hostname[:port] format, e.g. sig.example.com:1234 "
                "(may be used multiple times to specify multiple seed nodes; defaults to the global default signet "
                "test network seed node(s))",
                ANY | NO_NEG, CHAIN_SELECTION);
}

// Works in the order seeds, challenge, block time, so an error in a later option leaves the
// earlier fields already written.
void ReadSignetOptions(const ArgsManager& args, CChainParams::SigNetOptions& options)
{
    std::vector<std::string> seeds = args.GetArgValues("-signetseednode");
    // Given seeds replace the record's list entirely; they are not added to it. Their host and
    // port syntax is not examined here.
    if (!seeds.empty()) options.seeds = std::move(seeds);

    // Fetched as a list so that a repeated option can be seen and refused, rather than one
    // challenge silently winning.
    const std::vector<std::string> challenges = args.GetArgValues("-signetchallenge");
    if (!challenges.empty()) {
        if (challenges.size() > 1) throw std::runtime_error("-signetchallenge cannot be multiple values.");
        const std::string& hex = challenges.front();
        if (!IsHexString(hex)) throw std::runtime_error(tinyformat::format("-signetchallenge must be hex, not '%s'.", hex));
        options.challenge = ParseHex(hex);
    }

    if (const std::optional<std::string> text = args.GetOptionalArg("-signetblocktime")) {
        // A custom block time is accepted only together with a custom challenge, so
        // -signetblocktime=600 alone throws.
        if (!args.IsArgSpecified("-signetchallenge")) {
            throw std::runtime_error("-signetblocktime cannot be set without -signetchallenge");
        }
        // Read strictly: a lenient reading would turn a typo into 0 seconds or into a prefix of
        // what was meant.
        const std::optional<int64_t> spacing = ParseDecimalInteger<int64_t>(*text);
        if (!spacing) throw std::runtime_error(tinyformat::format("-signetblocktime must be an integer, not '%s'.", *text));
        // Runs before the assignment, so a spacing it throws on never reaches the record.
        CheckSignetBlockSpacing(*spacing);
        options.blockSpacing = *spacing;
    }
}

// Applies the plain switches first, then the repeatable options in the order the store returns
// them; the first bad value ends the reading.
void ReadRegTestArgs(const ArgsManager& args, CChainParams::RegTestOptions& options)
{
    // The optional separates "not given" from "given as false": -con_noretarg=0 writes false,
    // while leaving it out keeps the record's default. The same holds for -fastprune.
    if (const std::optional<bool> value = args.GetOptionalBoolArg("-fastprune")) options.fastPrune = *value;
    if (const std::optional<bool> value = args.GetOptionalBoolArg("-con_noretarg")) options.noRetargeting = *value;
    // Can only switch the rule on; without the test option the field is left untouched.
    if (args.TestOptionEnabled("bip94")) options.enforceBip94 = true;

    for (const std::string& arg : args.GetArgValues("-testactivationheight")) ReadTestActivationHeight(arg, options);
    for (const std::string& arg : args.GetArgValues("-vbparams")) ReadVersionBitsParameters(arg, options);
}

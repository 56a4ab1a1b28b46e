/*
 * Builds the immutable parameter records of the five networks. Each network class fills its
 * consensus record through a shared base, and the order matters: the common proof-of-work limit
 * comes before the per-kind targets derived from it, and the base heights and deployments come
 * before regtest's overrides. Each constructor then builds its genesis block, compares it with
 * hard-coded hashes and ends with the address prefixes and empty tables. The factories at the end
 * wrap these constructors, and the message-start lookup builds all five networks to compare their
 * magic bytes. Nothing is cached, so each factory call repeats the construction and the genesis
 * checks.
 */
#include <kernel/chainparams.h>

#include <consensus/merkle.h>
#include <consensus/work/work_kind.h>
#include <crypto/hash.h>
#include <primitives/transaction.h>
#include <util/arith_uint256.h>
#include <util/check.h>
#include <util/hex.h>
#include <util/logging.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace {

// Part of the genesis coinbase, so a change here alters the merkle root and with it all five
// genesis hashes below.
constexpr CAmount GENESIS_REWARD = 50 * COIN;
// One root serves all five networks because their genesis coinbases are identical: the same
// reward, output script and input script. Time, nonces and target live in the header and do not
// enter it.
constexpr std::string_view GENESIS_MERKLE_ROOT = "9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504";

/** The fields in which the five genesis blocks differ. */
struct GenesisValues {
    uint32_t nTime;
    uint32_t nNonce;
    uint32_t nonce2;
    // Used twice: as the target field of the genesis header, and as the base from which
    // FillWorkMenu derives the per-kind targets.
    uint32_t nBits;
    // Expected genesis identity as hex text, in the form GetHex() returns, because
    // AssertHashConstant compares strings rather than bytes.
    std::string_view hash;
};

// The nonces make every test network's genesis header meet its own target. Main's target would
// take years of hashing to meet, so main's genesis does not: the proof-of-work checks exempt each
// network's genesis identity instead of trusting any header that merely looks like a genesis.
constexpr GenesisValues MAIN_GENESIS{1792377887, 1973584337, 2668, 0x1b0961eb,
                                     "d744872196e26cfb7db7a2191170e36c6204a904882247fa2a4f6e7b82af8413"};
// Shares its compact target with testnet4. Time and nonce set the two headers apart, and so their
// hashes.
constexpr GenesisValues TESTNET_GENESIS{1792358878, 14829048, 0, 0x1e00ffff,
                                        "0000007eba49a656ddbe8129bbfbee6cc449e9caebf60d6cb3fc69f192a3a80d"};
constexpr GenesisValues TESTNET4_GENESIS{1792358879, 37099557, 0, 0x1e00ffff,
                                         "000000cdd128d8f8be12128f7e96edf3dd2b339ab4afaefd4628765a547f6f19"};
constexpr GenesisValues SIGNET_GENESIS{1789600818, 1170828, 0, 0x1e0377ae,
                                       "00000065a61cd1a149cb6e09decf934c04a9a31c42409197dc9654b8d56787df"};
// The compact value stands for 0x7fffff followed by 58 hex zeros, a target that about half of all
// hashes meet. The hash beginning 52e785 already lies below it, so nonce 0 is enough.
constexpr GenesisValues REGTEST_GENESIS{1789600819, 0, 0, 0x207fffff,
                                        "52e785a0dfc37e40e17c709ab2ff41779a37a9e9bd33b5784230c18fea31ba0e"};

// Kept as hex because the signet constructor both parses it into the default challenge and
// compares it with HexStr of the challenge in use.
constexpr std::string_view SIGNET_DEFAULT_CHALLENGE_HEX = "51";

/** 0x7fff followed by 60 hex zeros: the common limit of every network but regtest. */
uint256 StandardPowLimit() { return ArithUint256ToBlob(arith_uint256{0x7fff} << 240); }

/** Fatal unless `actual` equals the constant; the text names the member and the expected value,
 *  which is what someone chasing a hashing regression needs first. */
void AssertHashConstant(const uint256& actual, std::string_view member, std::string_view expected)
{
    if (actual.GetHex() != expected) {
        ReportAssertionFailure(__FILE__, __LINE__, __func__,
                               tinyformat::format("%s == uint256{\"%s\"}", member, expected));
    }
}

} // namespace

// Keeps the table's order and any duplicates. The networks built here leave their snapshot table
// empty in Finish, so for them the result is an empty vector.
std::vector<int32_t> CChainParams::SnapshotHeights() const
{
    std::vector<int32_t> heights;
    heights.reserve(snapshotPoints.size());
    for (const SnapshotPoint& point : snapshotPoints) heights.push_back(point.snapshotHeight);
    return heights;
}

CScript GenesisOutputScript()
{
    const std::vector<unsigned char> zero_key(33, 0);
    CScript script;
    // The key push takes one length byte plus 33 key bytes and the opcode adds one more, which
    // gives the 35 bytes. The script is hashed into the genesis transaction, so its exact encoding
    // matters.
    script << zero_key << OP_CHECKSIG;
    return script;
}

// Fills the header and the single transaction by hand and checks nothing: whether the result meets
// nBits or matches a known hash is left to the caller. Fields not assigned here, such as the
// predecessor's hash, keep their defaults.
CBlock MakeGenesisBlock(const CScript& output_script, uint32_t nTime, uint32_t nNonce, uint32_t nonce2,
                        uint32_t nBits, CAmount reward)
{
    CMutableTransaction coinbase;
    coinbase.version = 1;
    coinbase.nLockTime = 0;
    CScript script_sig;
    script_sig << OP_0 << OP_0;
    // The default outpoint refers to no earlier output, which is what marks the transaction as a
    // coinbase.
    coinbase.vin.emplace_back(COutPoint(), script_sig, CTxIn::SEQUENCE_FINAL);
    coinbase.vout.emplace_back(reward, output_script);

    CBlock genesis;
    genesis.header_v2 = true;
    genesis.nVersion = 1; // the blake2b kind, no version bits
    genesis.nTime = nTime;
    genesis.nBits = nBits;
    genesis.nNonce = nNonce;
    genesis.nonce2 = nonce2;
    // Must agree with the one transaction pushed into vtx below; nothing derives it from the
    // vector.
    genesis.txcount = 1;
    genesis.height = 0;
    // The mutable transaction is moved from here and must not be used afterwards.
    genesis.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    // Has to follow the push into vtx, since the root is computed over the transactions held
    // there. The block's hash in turn covers this root, so a caller may take it once this function
    // returns.
    genesis.hashMerkleRoot = ComputeBlockMerkleRoot(genesis);
    return genesis;
}

// Walks the work kinds by id and gives each a limit, a unit target and a minimum-difficulty
// target. The unit is the genesis target scaled by the kind's two factors. The comparison with the
// limit is strict: on regtest a scaled value of twice the base, 0xfffffe followed by 58 hex zeros,
// exceeds the limit of 2^255 - 1, so that kind would keep the base.
void FillWorkMenu(Consensus::Params& params, uint32_t nBits)
{
    arith_uint256 base;
    base.DecodeCompact(nBits); // sign and overflow are the network definition's business, not ours
    const arith_uint256 limit = BlobToArithUint256(params.commonPowLimit);
    // The id doubles as the array index, so the registered kinds must cover 0 to WORK_KIND_COUNT -
    // 1 without gaps; a missing one stops at the assertion.
    for (uint32_t id = 0; id < Consensus::WORK_KIND_COUNT; ++id) {
        params.kindPowLimits[id] = params.commonPowLimit;
        const Consensus::WorkKind* kind = GetWorkKindById(id);
        Assert(kind);
        // Empty when the scaling overflows, which is handled below like a target that is too easy.
        const std::optional<arith_uint256> scaled =
            ScalePowLimits(base, kind->FirstLimitFactor(), kind->SecondLimitFactor());
        // A scaled target at or beyond the limit would make the kind's easiest work illegal; the
        // kind falls back to the genesis target rather than to the limit.
        const arith_uint256 unit = scaled && *scaled < limit ? *scaled : base;
        params.kindUnitTargets[id] = ArithUint256ToBlob(unit);
        // Minimum difficulty means the kind's unit target, not its limit. On these networks that
        // is harder than the limit, because both the accepted scaled value and the base lie below
        // it.
        params.kindMinDifficultyTargets[id] = params.kindUnitTargets[id];
    }
}

// Both bounds are inclusive: 1 and 1209600 pass, 0 and 1209601 throw. The upper bound equals
// signet's retarget timespan, so the slowest signet still has one block per period.
void CheckSignetBlockSpacing(int64_t spacing)
{
    if (spacing <= 0) throw std::runtime_error("-signetblocktime must be greater than 0");
    if (spacing > MAX_SIGNET_BLOCK_SPACING) {
        throw std::runtime_error(tinyformat::format("-signetblocktime must be at most %d", MAX_SIGNET_BLOCK_SPACING));
    }
}

/** The steps every network's constructor shares, in the order they must run. */
class CNetworkParamsBase : public CChainParams
{
protected:
    // Starts each network as a non-signet one; SigNetParams turns the two signet fields on later
    // in its own body.
    explicit CNetworkParamsBase(ChainType type)
    {
        chainType = type;
        consensus.fSignetBlocks = false;
        consensus.signet_challenge.clear();
    }

    // Gives all five buried rules the same height. Regtest calls this before applying its per-rule
    // overrides, which would otherwise be overwritten.
    void SetBuriedHeights(int32_t height)
    {
        consensus.nBip34ActivationHeight = height;
        consensus.nBip65ActivationHeight = height;
        consensus.nBip66ActivationHeight = height;
        consensus.nCsvActivationHeight = height;
        consensus.nSegwitActivationHeight = height;
        consensus.hashBip34Block = uint256{};
        consensus.nUnknownBitsWarningHeight = 0;
    }

    // Sets the bit and the time range of each deployment and leaves its remaining fields at the
    // record's own defaults. Taproot gets the never-active start on all networks, so here a
    // regtest override is the one way to schedule it.
    void SetDeployments(int64_t testdummy_start)
    {
        auto& testdummy = consensus.vVersionBitsDeployments[Consensus::TESTDUMMY];
        testdummy.bit = 28;
        testdummy.nStartTime = testdummy_start;
        testdummy.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
        auto& taproot = consensus.vVersionBitsDeployments[Consensus::TAPROOT];
        taproot.bit = 2;
        taproot.nStartTime = Consensus::VersionBitsDeployment::NEVER_ACTIVE_START;
        taproot.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
    }

    /** Builds the genesis block and checks it against the constants; regtest checks the merkle
     *  root first so that a broken transaction hash is named before the header hash it spoils. */
    void BuildGenesis(const GenesisValues& values, bool merkle_first = false)
    {
        genesis = MakeGenesisBlock(GenesisOutputScript(), values.nTime, values.nNonce, values.nonce2, values.nBits,
                                   GENESIS_REWARD);
        // The identity comes from hashing the finished block, not from the constant, so the
        // comparison below really exercises the hashing code.
        consensus.hashGenesisBlock = genesis.GetHash();
        if (merkle_first) AssertHashConstant(genesis.hashMerkleRoot, "genesis.hashMerkleRoot", GENESIS_MERKLE_ROOT);
        AssertHashConstant(consensus.hashGenesisBlock, "consensus.hashGenesisBlock", values.hash);
        if (!merkle_first) AssertHashConstant(genesis.hashMerkleRoot, "genesis.hashMerkleRoot", GENESIS_MERKLE_ROOT);
    }

    /** Seeds, prefixes, switches and the empty tables, the last step of every constructor. */
    void Finish(std::vector<std::string> seeds, bool main_prefixes, std::string hrp, bool test_switches)
    {
        dnsSeeds = std::move(seeds);
        fixedSeedBytes.clear();
        if (main_prefixes) {
            base58PrefixTable[PREFIX_PUBKEY_HASH] = {36};
            base58PrefixTable[PREFIX_SCRIPT_HASH] = {16};
            base58PrefixTable[PREFIX_SECRET_KEY] = {164};
            base58PrefixTable[PREFIX_EXT_PUBLIC_KEY] = {0x04, 0x88, 0xFC, 0x1E};
            base58PrefixTable[PREFIX_EXT_SECRET_KEY] = {0x04, 0x88, 0xFC, 0xE4};
        } else {
            base58PrefixTable[PREFIX_PUBKEY_HASH] = {95};
            base58PrefixTable[PREFIX_SCRIPT_HASH] = {197};
            base58PrefixTable[PREFIX_SECRET_KEY] = {223};
            base58PrefixTable[PREFIX_EXT_PUBLIC_KEY] = {0x04, 0x35, 0xFC, 0x1E};
            base58PrefixTable[PREFIX_EXT_SECRET_KEY] = {0x04, 0x35, 0xFC, 0xE4};
        }
        bech32Hrp = std::move(hrp);
        // One switch drives both fields. Regtest passes true, the other four networks false.
        fConsistencyChecksByDefault = test_switches;
        fMockableChain = test_switches;
        checkpointMap.clear();
        snapshotPoints.clear();
        txCountEstimate = TxCountEstimate{};
    }
};

// The timing values belong together: 1209600 / 720 = 1680 blocks per retarget period, the same as
// the confirmation window, and the signal threshold of 1512 is 90% of it. A halving interval lasts
// 210000 * 720 seconds, or 1750 days at the target pace.
class CMainParams : public CNetworkParamsBase
{
public:
    CMainParams() : CNetworkParamsBase{ChainType::MAIN}
    {
        consensus.nHalvingInterval = 210000;
        SetBuriedHeights(1);
        consensus.nVersionReservedUnlockHeight = 1787;
        consensus.nSignalThreshold = 1512;
        consensus.nMinerConfirmationWindow = 1680;
        SetDeployments(Consensus::VersionBitsDeployment::NEVER_ACTIVE_START);
        // Must precede FillWorkMenu, which reads this limit both to fill the per-kind limits and
        // to reject scaled targets.
        consensus.commonPowLimit = StandardPowLimit();
        FillWorkMenu(consensus, MAIN_GENESIS.nBits);
        consensus.fMinDifficultyBlocks = false;
        consensus.fEnforceBip94 = true;
        consensus.fNoRetargeting = false;
        consensus.nTargetBlockSpacing = 720;
        consensus.nRetargetTimespan = 1209600;
        consensus.nMinimumChainWork = uint256{};
        consensus.hashAssumedValidBlock = uint256{};

        messageStart = {0xfc, 0xe1, 0x1e, 0xc1};
        nDefaultP2PPort = 53333;
        nMinPruneHeight = 100000;
        nAssumedBlockchainSizeGB = 1;
        nAssumedChainStateSizeGB = 0;

        BuildGenesis(MAIN_GENESIS);
        Finish({"seed.halmiret.invalid"}, /*main_prefixes=*/true, "ghlm", /*test_switches=*/false);
    }
};

// Keeps main's spacing, timespan and window but lowers the signal threshold to 1260 of 1680
// blocks, 75%, and allows minimum-difficulty blocks.
class CTestNetParams : public CNetworkParamsBase
{
public:
    CTestNetParams() : CNetworkParamsBase{ChainType::TESTNET}
    {
        consensus.nHalvingInterval = 210000;
        SetBuriedHeights(1);
        consensus.nVersionReservedUnlockHeight = 568;
        consensus.nSignalThreshold = 1260;
        consensus.nMinerConfirmationWindow = 1680;
        SetDeployments(Consensus::VersionBitsDeployment::NEVER_ACTIVE_START);
        consensus.commonPowLimit = StandardPowLimit();
        FillWorkMenu(consensus, TESTNET_GENESIS.nBits);
        consensus.fMinDifficultyBlocks = true;
        consensus.fEnforceBip94 = false;
        consensus.fNoRetargeting = false;
        consensus.nTargetBlockSpacing = 720;
        consensus.nRetargetTimespan = 1209600;
        consensus.nMinimumChainWork = uint256{};
        consensus.hashAssumedValidBlock = uint256{};

        messageStart = {0xfc, 0xe3, 0x1e, 0xc3};
        nDefaultP2PPort = 35333;
        nMinPruneHeight = 1000;
        nAssumedBlockchainSizeGB = 1;
        nAssumedChainStateSizeGB = 0;

        BuildGenesis(TESTNET_GENESIS);
        Finish({"seed-testnet.halmiret.invalid"}, /*main_prefixes=*/false, "tghlm", /*test_switches=*/false);
    }
};

// Differs from the older testnet in enforcing BIP94 alongside minimum-difficulty blocks, and in
// its message start, port, genesis and empty seed list.
class CTestNet4Params : public CNetworkParamsBase
{
public:
    CTestNet4Params() : CNetworkParamsBase{ChainType::TESTNET4}
    {
        consensus.nHalvingInterval = 210000;
        SetBuriedHeights(1);
        consensus.nVersionReservedUnlockHeight = 0;
        consensus.nSignalThreshold = 1260;
        consensus.nMinerConfirmationWindow = 1680;
        SetDeployments(Consensus::VersionBitsDeployment::NEVER_ACTIVE_START);
        consensus.commonPowLimit = StandardPowLimit();
        FillWorkMenu(consensus, TESTNET4_GENESIS.nBits);
        consensus.fMinDifficultyBlocks = true;
        consensus.fEnforceBip94 = true;
        consensus.fNoRetargeting = false;
        consensus.nTargetBlockSpacing = 720;
        consensus.nRetargetTimespan = 1209600;
        consensus.nMinimumChainWork = uint256{};
        consensus.hashAssumedValidBlock = uint256{};

        messageStart = {0xfc, 0xe4, 0x1e, 0xc4};
        nDefaultP2PPort = 45333;
        nMinPruneHeight = 1000;
        nAssumedBlockchainSizeGB = 1;
        nAssumedChainStateSizeGB = 0;

        BuildGenesis(TESTNET4_GENESIS);
        Finish({}, /*main_prefixes=*/false, "tghlm", /*test_switches=*/false);
    }
};

class SigNetParams : public CNetworkParamsBase
{
public:
    explicit SigNetParams(const CChainParams::SigNetOptions& options) : CNetworkParamsBase{ChainType::SIGNET}
    {
        // Runs before the spacing is stored, so a bad option ends construction with the
        // user-facing text and no parameter object exists.
        CheckSignetBlockSpacing(options.blockSpacing);
        std::vector<uint8_t> challenge;
        if (options.challenge) {
            challenge = *options.challenge;
            LogInfo("Signet with challenge %s\n", HexStr(challenge));
        } else {
            challenge = ParseHex(SIGNET_DEFAULT_CHALLENGE_HEX);
        }
        // Compares by content, so passing 51 explicitly counts as the default and gives no
        // warning, while an empty challenge does warn.
        if (HexStr(challenge) != SIGNET_DEFAULT_CHALLENGE_HEX) {
            // The rule set stays as it is; the operator must at least learn that this network
            // cannot grow before waiting for blocks that will never come.
            LogWarning("Signet challenge %s is not OP_TRUE (51): a block's solution makes its coinbase commitment "
                       "output longer than the 38 bytes the output rules allow, so no block of this signet can be "
                       "valid\n",
                       HexStr(challenge));
        }

        consensus.nHalvingInterval = 210000;
        SetBuriedHeights(1);
        consensus.nVersionReservedUnlockHeight = 0;
        consensus.nSignalThreshold = 1512;
        consensus.nMinerConfirmationWindow = 1680;
        SetDeployments(Consensus::VersionBitsDeployment::NEVER_ACTIVE_START);
        consensus.commonPowLimit = StandardPowLimit();
        FillWorkMenu(consensus, SIGNET_GENESIS.nBits);
        consensus.fMinDifficultyBlocks = false;
        consensus.fEnforceBip94 = false;
        consensus.fNoRetargeting = false;
        // The sole timing value taken from the options. The default 720 gives 1680 blocks per
        // retarget period, whereas 60 seconds gives 1209600 / 60 = 20160; the confirmation window
        // stays at 1680 either way.
        consensus.nTargetBlockSpacing = options.blockSpacing;
        consensus.nRetargetTimespan = 1209600;
        consensus.nMinimumChainWork = uint256{};
        consensus.hashAssumedValidBlock = uint256{};
        consensus.fSignetBlocks = true;
        consensus.signet_challenge = challenge;

        // Each challenge is its own network: peers of different signets must not talk to each other.
        HashWriter h;
        h << challenge;
        const uint256 hash = h.GetHash();
        // Takes the leading bytes of the hash in stored order, four of them, as many as the
        // message start holds. The same challenge yields the same network on each run.
        std::copy_n(hash.begin(), messageStart.size(), messageStart.begin());
        nDefaultP2PPort = 26333;
        nMinPruneHeight = 1000;
        nAssumedBlockchainSizeGB = 0;
        nAssumedChainStateSizeGB = 0;

        // The challenge does not enter the genesis block, so all signets have the same genesis
        // hash. They are told apart by the message start derived above.
        BuildGenesis(SIGNET_GENESIS);
        Finish(options.seeds.value_or(std::vector<std::string>{}), /*main_prefixes=*/false, "tghlm",
               /*test_switches=*/false);
    }
};

class CRegTestParams : public CNetworkParamsBase
{
public:
    explicit CRegTestParams(const CChainParams::RegTestOptions& options) : CNetworkParamsBase{ChainType::REGTEST}
    {
        // The short interval lets tests reach halvings quickly. The other numbers scale down
        // consistently: 86400 / 720 = 120 blocks per period, equal to the window, and the
        // threshold of 90 is 75% of it.
        consensus.nHalvingInterval = 160;
        SetBuriedHeights(1);
        consensus.nVersionReservedUnlockHeight = 0;
        consensus.nSignalThreshold = 90;
        consensus.nMinerConfirmationWindow = 120;
        SetDeployments(/*testdummy_start=*/0);
        // Equals 2^255 - 1. The standard limit, 0x7fff followed by zeros, would be too low here,
        // because regtest's genesis target begins 0x7fffff and is larger than that.
        consensus.commonPowLimit = ArithUint256ToBlob(~arith_uint256{} >> 1);
        FillWorkMenu(consensus, REGTEST_GENESIS.nBits);
        consensus.fMinDifficultyBlocks = true;
        consensus.fEnforceBip94 = options.enforceBip94;
        consensus.fNoRetargeting = options.noRetargeting;
        consensus.nTargetBlockSpacing = 720;
        consensus.nRetargetTimespan = 86400;
        consensus.nMinimumChainWork = uint256{};
        consensus.hashAssumedValidBlock = uint256{};

        messageStart = {0xfc, 0xe7, 0x1e, 0xc7};
        nDefaultP2PPort = 25444;
        nMinPruneHeight = options.fastPrune ? 100 : 1000;
        nAssumedBlockchainSizeGB = 0;
        nAssumedChainStateSizeGB = 0;

        // Replaces the height of 1 set above for just the rules named in the map. Heights are
        // taken as given, without a range check.
        for (const auto& [dep, height] : options.buriedHeights) {
            switch (dep) {
            case Consensus::BURIED_BIP34: consensus.nBip34ActivationHeight = height; break;
            case Consensus::BURIED_BIP65: consensus.nBip65ActivationHeight = height; break;
            case Consensus::BURIED_BIP66: consensus.nBip66ActivationHeight = height; break;
            case Consensus::BURIED_CSV: consensus.nCsvActivationHeight = height; break;
            case Consensus::BURIED_SEGWIT: consensus.nSegwitActivationHeight = height; break;
            }
        }
        for (const auto& [id, vb] : options.vbParameters) {
            // Refers to the record in place, so the assignments below change the network itself.
            // The override replaces the whole schedule except the bit: a field the caller leaves
            // out takes VbOverride's default, for example 0 for nTimeout, not the value from
            // SetDeployments.
            Consensus::VersionBitsDeployment& dep = consensus.vVersionBitsDeployments.at(id);
            dep.nStartTime = vb.nStartTime;
            dep.nTimeout = vb.nTimeout;
            dep.min_activation_height = vb.min_activation_height;
            dep.max_activation_height = vb.max_activation_height;
            dep.active_duration = vb.active_duration;
            // A negative duration is refused outright: read as unsigned, some of them pass as a
            // multiple of the period while meaning nothing sensible.
            const int64_t window = consensus.nMinerConfirmationWindow;
            // With the window of 120, durations of 0 and 240 pass, while 100 and -120 throw. The
            // NO_LIMIT marker is tested first so that it is exempt from both conditions. The
            // signed 64-bit window keeps the remainder signed. Throwing after the fields were
            // assigned does no harm, since the unfinished object is discarded.
            if (vb.active_duration != Consensus::VersionBitsDeployment::NO_LIMIT &&
                (vb.active_duration < 0 || vb.active_duration % window != 0)) {
                throw std::runtime_error(tinyformat::format(
                    "active_duration (%d) must be a multiple of nMinerConfirmationWindow (%d)", vb.active_duration,
                    consensus.nMinerConfirmationWindow));
            }
            dep.threshold = vb.threshold;
        }

        BuildGenesis(REGTEST_GENESIS, /*merkle_first=*/true);
        Finish({}, /*main_prefixes=*/false, "ghlmrt", /*test_switches=*/true);
    }
};

std::unique_ptr<const CChainParams> MakeMainParams() { return std::make_unique<const CMainParams>(); }
std::unique_ptr<const CChainParams> MakeTestNetParams() { return std::make_unique<const CTestNetParams>(); }
std::unique_ptr<const CChainParams> MakeTestNet4Params() { return std::make_unique<const CTestNet4Params>(); }

std::unique_ptr<const CChainParams> MakeRegTestParams(const CChainParams::RegTestOptions& options)
{
    return std::make_unique<const CRegTestParams>(options);
}

std::unique_ptr<const CChainParams> MakeSigNetParams(const CChainParams::SigNetOptions& options)
{
    return std::make_unique<const SigNetParams>(options);
}

// A custom signet is not recognized, because its message start depends on its challenge and the
// candidate here uses the default one. Regtest is recognized whatever its options were, as none of
// them changes its message start.
std::optional<ChainType> ChainTypeForMagic(const MessageStartChars& message)
{
    // Held by unique_ptr, so all five temporary networks are freed on either return; the result is
    // a plain enum value that refers to none of them.
    const std::unique_ptr<const CChainParams> candidates[] = {
        MakeMainParams(),
        MakeTestNetParams(),
        MakeTestNet4Params(),
        MakeRegTestParams({}),
        MakeSigNetParams({}),
    };
    for (const auto& params : candidates) {
        if (params->MessageStart() == message) return params->GetChainType();
    }
    return std::nullopt;
}

#ifndef HALMIRET_CONSENSUS_PARAMS_H
#define HALMIRET_CONSENSUS_PARAMS_H

// Consensus::Params: every consensus constant of one network in one record.
//
// Each network's chain parameters own exactly one, fill it in their constructor and then hand it
// out by constant reference only; nothing changes it afterwards, so any thread may read it without
// locking. The defaults below are those every network starts from before its constructor runs;
// fields without a default are set by every network.

#include <util/check.h>
#include <util/uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

namespace Consensus {

/** Soft forks whose activation heights are fixed. The values start at -32768 so that they never
 *  collide with a VersionBitsDeploymentId. */
enum BuriedDeployment : int16_t {
    BURIED_BIP34 = std::numeric_limits<int16_t>::min(),
    BURIED_BIP65,
    BURIED_BIP66,
    BURIED_CSV,
    BURIED_SEGWIT,
};
constexpr bool ValidDeployment(BuriedDeployment dep) { return dep <= BURIED_SEGWIT; }

/** Deployments signalled through header-version bits, indexing vVersionBitsDeployments. */
enum VersionBitsDeploymentId {
    TESTDUMMY,
    TAPROOT,
    MAX_VERSION_BITS_DEPLOYMENTS,
};
constexpr bool ValidDeployment(VersionBitsDeploymentId dep) { return dep < MAX_VERSION_BITS_DEPLOYMENTS; }

/** One version-bits deployment. */
struct VersionBitsDeployment {
    /** Start time that makes the deployment active everywhere. */
    static constexpr int64_t ALWAYS_ACTIVE_START = -1;
    /** Start time that makes the deployment fail everywhere. */
    static constexpr int64_t NEVER_ACTIVE_START = -2;
    /** No timeout. */
    static constexpr int64_t NO_TIMEOUT = std::numeric_limits<int64_t>::max();
    /** No forced lock-in height, and no expiry. */
    static constexpr int32_t NO_LIMIT = std::numeric_limits<int32_t>::max();

    /** Header-version bit that signals it (used modulo 32). */
    int32_t bit{28};
    /** Median time past from which signalling counts. */
    int64_t nStartTime{NEVER_ACTIVE_START};
    /** Median time past from which a deployment still started (not locked in) fails. */
    int64_t nTimeout{NEVER_ACTIVE_START};
    /** A locked-in deployment becomes active no earlier than this height. */
    int32_t min_activation_height{0};
    /** A deployment still started is locked in for the period that makes it active at this height. */
    int32_t max_activation_height{NO_LIMIT};
    /** Blocks after activation at which the deployment expires. */
    int32_t active_duration{NO_LIMIT};
    /** Signalling blocks per period for lock-in; 0 or less means Params::nSignalThreshold. */
    int32_t threshold{0};
};

/** Number of proof-of-work kinds: 0 blake2b, 1 sha256d, 2 fp8gym, 3 poseidon2. */
static constexpr size_t WORK_KIND_COUNT = 4;

struct Params {
    /** GetHash of the network's genesis block. */
    uint256 hashGenesisBlock;
    /** Blocks per subsidy halving; also the period of the adaptive block-weight limit. */
    int32_t nHalvingInterval{0};
    /** Blocks validated with these script-verify flags instead of the usual ones. */
    std::map<uint256, uint32_t> scriptFlagExceptionBlocks;
    int32_t nBip34ActivationHeight{0};
    uint256 hashBip34Block;
    int32_t nBip65ActivationHeight{0};
    int32_t nBip66ActivationHeight{0};
    int32_t nCsvActivationHeight{0};
    int32_t nSegwitActivationHeight{0};
    /** Blocks below this height are ignored by the unknown-version-bits warning. */
    int32_t nUnknownBitsWarningHeight{0};
    /** Below this height every header-version bit of 0x0fffcc00 must be clear. */
    int32_t nVersionReservedUnlockHeight{0};
    /** Signalling blocks per period that lock a deployment in, unless it has its own threshold. */
    uint32_t nSignalThreshold{0};
    /** Length in blocks of one version-bits period. */
    uint32_t nMinerConfirmationWindow{0};
    std::array<VersionBitsDeployment, MAX_VERSION_BITS_DEPLOYMENTS> vVersionBitsDeployments{};
    /** The easiest target of the network, shared by all work kinds. */
    uint256 commonPowLimit;
    /** Per work kind: the target of work scale 1. */
    std::array<uint256, WORK_KIND_COUNT> kindUnitTargets{};
    /** Per work kind: the easiest target a header of that kind may claim. */
    std::array<uint256, WORK_KIND_COUNT> kindPowLimits{};
    /** Per work kind: the easiest target the next block may be asked for. */
    std::array<uint256, WORK_KIND_COUNT> kindMinDifficultyTargets{};
    bool fMinDifficultyBlocks{false};
    /** The first block of every retarget period may not be more than 600 s before its predecessor. */
    bool fEnforceBip94{false};
    /** The work scale carries over unchanged at every retarget boundary. */
    bool fNoRetargeting{false};
    int64_t nTargetBlockSpacing{0};
    int64_t nRetargetTimespan{0};
    uint256 nMinimumChainWork;
    uint256 hashAssumedValidBlock;
    /** Every block must carry a solution of signet_challenge. */
    bool fSignetBlocks{false};
    std::vector<uint8_t> signet_challenge;

    /** Blocks per retarget period. A record whose spacing was never set is a bug of its network's
     *  constructor, asserted rather than left to a division by zero. */
    int64_t RetargetInterval() const
    {
        Assert(nTargetBlockSpacing > 0);
        return nRetargetTimespan / nTargetBlockSpacing;
    }

    /** The activation height of a buried deployment; `dep` must be valid. */
    int32_t DeploymentHeight(BuriedDeployment dep) const
    {
        switch (dep) {
        case BURIED_BIP34: return nBip34ActivationHeight;
        case BURIED_BIP65: return nBip65ActivationHeight;
        case BURIED_BIP66: return nBip66ActivationHeight;
        case BURIED_CSV: return nCsvActivationHeight;
        case BURIED_SEGWIT: return nSegwitActivationHeight;
        }
        return std::numeric_limits<int32_t>::max(); // unreachable for valid values
    }
};

} // namespace Consensus

#endif

#ifndef HALMIRET_CONSENSUS_DEPLOYMENTS_H
#define HALMIRET_CONSENSUS_DEPLOYMENTS_H

// Names of the soft-fork deployments, as options and RPC answers spell them.
//
// Buried deployments have two spellings: DeploymentName gives the name reported to users
// ("bip65"), while the -testactivationheight option takes the historical names of the rules
// ("cltv", "dersig"), which BuriedDeploymentFromName accepts. Version-bits deployments have one
// name each. Everything here is a pure function over constant tables, safe from any thread.

#include <consensus/params.h>

#include <array>
#include <optional>
#include <string_view>

/** "bip34", "bip65", "bip66", "csv" or "segwit"; an invalid value is a fatal assertion. */
std::string_view DeploymentName(Consensus::BuriedDeployment dep);

/** The deployment an option names: "bip34", "cltv", "dersig", "csv" or "segwit", matched exactly
 *  (case included); no value for any other text. */
std::optional<Consensus::BuriedDeployment> BuriedDeploymentFromName(std::string_view name);

struct VBDeploymentInfo {
    /** The name -vbparams matches and the RPC layer reports. */
    std::string_view name;
    /** Whether a block template may be used by miners that do not know this deployment. */
    bool templateForce;
};

/** Indexed by Consensus::VersionBitsDeploymentId. */
inline constexpr std::array<VBDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentNames{{
    {"testdummy", true},
    {"taproot", true},
}};

/** The version-bits deployment named exactly `name`, or no value. */
std::optional<Consensus::VersionBitsDeploymentId> VersionBitsDeploymentFromName(std::string_view name);

#endif

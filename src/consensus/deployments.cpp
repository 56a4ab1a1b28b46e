/*
 * Translates deployments to and from their names by exact comparison, with unknown text giving no
 * value.
 */
#include <consensus/deployments.h>

#include <util/check.h>

std::string_view DeploymentName(Consensus::BuriedDeployment dep)
{
    using Consensus::ValidDeployment;
    // The enum starts at the smallest int16_t, so this upper-bound check alone excludes every
    // value without a case.
    Assert(ValidDeployment(dep));
    switch (dep) {
    case Consensus::BURIED_BIP34: return "bip34";
    case Consensus::BURIED_BIP65: return "bip65";
    case Consensus::BURIED_BIP66: return "bip66";
    case Consensus::BURIED_CSV: return "csv";
    case Consensus::BURIED_SEGWIT: return "segwit";
    }
    return ""; // unreachable: every valid value has a case
}

// Not the inverse of DeploymentName: "bip65" gives no value here.
std::optional<Consensus::BuriedDeployment> BuriedDeploymentFromName(std::string_view name)
{
    if (name == "bip34") return Consensus::BURIED_BIP34;
    if (name == "cltv") return Consensus::BURIED_BIP65;
    if (name == "dersig") return Consensus::BURIED_BIP66;
    if (name == "csv") return Consensus::BURIED_CSV;
    if (name == "segwit") return Consensus::BURIED_SEGWIT;
    return std::nullopt;
}

std::optional<Consensus::VersionBitsDeploymentId> VersionBitsDeploymentFromName(std::string_view name)
{
    // The table index becomes the enum value, so entries must keep the enum's order: "taproot" at
    // index 1 gives TAPROOT.
    for (size_t i = 0; i < VersionBitsDeploymentNames.size(); ++i) {
        if (VersionBitsDeploymentNames[i].name == name) return static_cast<Consensus::VersionBitsDeploymentId>(i);
    }
    return std::nullopt;
}

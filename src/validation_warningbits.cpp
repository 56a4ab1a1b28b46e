// The version-bit conditions behind the warnings about rules this software does not know.

#include <validation.h>

#include <consensus/params.h>

namespace {

//! Version-bits versions have the top three bits of the 31-bit version set to 001.
constexpr uint32_t VERSIONBITS_TOP_MASK{0x60000000};
constexpr uint32_t VERSIONBITS_TOP_BITS{0x20000000};
//! The proof-of-work kind is written into these version bits; they are no deployment signal.
constexpr uint32_t WORK_KIND_VERSION_BITS{(uint32_t{1} << 8) | (uint32_t{1} << 9)};

} // namespace

bool WarningBitsConditionChecker::SignalsIn(const CBlockIndex* pindex, const Consensus::Params& params) const
{
    const uint32_t mask = uint32_t{1} << m_bit;
    if (mask & WORK_KIND_VERSION_BITS) return false;
    const uint32_t version = static_cast<uint32_t>(pindex->nVersion) & 0x7fffffff;
    if ((version & VERSIONBITS_TOP_MASK) != VERSIONBITS_TOP_BITS || !(version & mask)) return false;
    const uint32_t expected = static_cast<uint32_t>(m_chainman.m_versionbitscache.ComputeVersion(pindex->pprev, params));
    return !(expected & mask);
}

int32_t WarningBitsConditionChecker::PeriodLength(const Consensus::Params& params) const
{
    return static_cast<int32_t>(params.nMinerConfirmationWindow);
}

int32_t WarningBitsConditionChecker::SignalThreshold(const Consensus::Params& params) const
{
    return static_cast<int32_t>(params.nSignalThreshold);
}

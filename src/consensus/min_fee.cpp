/*
 * Charges by truncating division: 11 virtual bytes owe 0 units, 25 owe 2.
 */
#include <consensus/min_fee.h>

CAmount ConsensusMinFee(int64_t vsize)
{
    return vsize <= 0 ? 0 : vsize / CONSENSUS_MIN_FEE_VBYTES_PER_UNIT;
}

bool MeetsConsensusMinFee(CAmount fee, int64_t vsize)
{
    return vsize <= 0 || fee >= ConsensusMinFee(vsize);
}

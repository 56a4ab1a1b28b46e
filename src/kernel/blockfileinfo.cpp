#include <kernel/blockfileinfo.h>

#include <util/isodate.h>
#include <util/tinyformat.h>

#include <algorithm>
#include <limits>

namespace {

// Times are stored unsigned; a value past the signed range (only a corrupt record has one) is
// shown as the latest representable date rather than as a negative year.
int64_t DisplayTime(uint64_t t)
{
    return static_cast<int64_t>(std::min<uint64_t>(t, std::numeric_limits<int64_t>::max()));
}

} // namespace

std::string CBlockFileInfo::ToString() const
{
    return tinyformat::format("CBlockFileInfo(blocks=%u, size=%llu, heights=%u...%u, time=%s...%s)", nBlockCount,
                              nDataBytes, nFirstHeight, nLastHeight, FormatIsoDate(DisplayTime(nFirstTime)),
                              FormatIsoDate(DisplayTime(nLastTime)));
}

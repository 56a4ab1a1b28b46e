#include <wallet/chain_tip.h>

#include <limits>

namespace wallet {

std::optional<uint256> ActiveHashAt(interfaces::Chain& chain, int height)
{
    uint256 hash;
    int found_height{-1};
    if (!chain.findFirstBlockAfter(std::numeric_limits<int64_t>::min(), height,
                                   interfaces::FoundBlock{}.hash(hash).height(found_height)) ||
        found_height != height) {
        return std::nullopt;
    }
    return hash;
}

std::optional<std::pair<int, uint256>> ActiveTip(interfaces::Chain& chain)
{
    // Each miss means the chain lost its tip meanwhile; the next reading sees the new one.
    while (const std::optional<int> height = chain.getTipHeight()) {
        if (const std::optional<uint256> hash = ActiveHashAt(chain, *height)) return std::pair{*height, *hash};
    }
    return std::nullopt;
}

} // namespace wallet

/*
 * Converts key paths between step vectors and text. The parser accepts both hardened marks, so it
 * reads back what HDKeypathToStringWithRoot writes with either one, but refuses the rootless form,
 * whose first item is not "m".
 */
#include <util/bip32.h>

#include <util/strencodings.h>
#include <util/string.h>

std::string HDKeypathToString(const std::vector<uint32_t>& path, bool apostrophe)
{
    std::string out;
    for (const uint32_t step : path) {
        out += '/';
        out += ToString(step & ~BIP32_HARDENED_KEY_LIMIT);
        if (step & BIP32_HARDENED_KEY_LIMIT) out += apostrophe ? '\'' : 'h';
    }
    return out;
}

std::string HDKeypathToStringWithRoot(const std::vector<uint32_t>& path, bool apostrophe)
{
    return "m" + HDKeypathToString(path, apostrophe);
}

bool ParseHDKeypathString(std::string_view text, std::vector<uint32_t>& path)
{
    path.clear();
    const auto items = SplitSpan(Span<const char>{text.data(), text.size()}, "/");
    // Text before the first "/" must be exactly "m", so "M/0" fails with `path` already emptied.
    if (std::string_view{items[0].data(), items[0].size()} != "m") return false;
    for (size_t i = 1; i < items.size(); ++i) {
        std::string_view item{items[i].data(), items[i].size()};
        uint32_t flag = 0;
        if (!item.empty() && (item.back() == '\'' || item.back() == 'h')) {
            flag = BIP32_HARDENED_KEY_LIMIT;
            item.remove_suffix(1);
        }
        // Digits only: a sign or blank inside a key path is never meant.
        const auto index = ParseUnsignedDecimal(item);
        // The bound keeps bit 31 free for the flag: "44h" becomes 0x8000002c, while "2147483648"
        // is refused instead of passing as hardened 0.
        if (!index || *index >= BIP32_HARDENED_KEY_LIMIT) return false;
        path.push_back(static_cast<uint32_t>(*index) | flag);
    }
    return true;
}

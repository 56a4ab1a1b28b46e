/*
 * Decodes in a single left-to-right pass, so a decoded byte is never read again as part of an
 * escape: "%2541" gives "%41".
 */
#include <common/url.h>

namespace {
int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::string DecodeUrlComponent(std::string_view component)
{
    std::string out;
    out.reserve(component.size());
    for (size_t i = 0; i < component.size(); ++i) {
        const char c = component[i];
        // Both digits must lie inside the view, so a trailing "%4" is copied as it stands.
        if (c == '%' && i + 2 < component.size()) {
            const int high = HexDigitValue(component[i + 1]);
            const int low = HexDigitValue(component[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high << 4 | low);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

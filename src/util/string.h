#ifndef HALMIRET_UTIL_STRING_H
#define HALMIRET_UTIL_STRING_H

// Locale-independent text helpers: ASCII case mapping, trimming, splitting, joining, replacing and
// word-wrapping. They treat text as bytes: only the ASCII letters A to Z and a to z are ever
// changed, so UTF-8 passes through intact. Pure functions; thread-safe; none fails.

#include <util/span.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/** The blanks that trimming removes by default: " \f\n\r\t\v". */
inline constexpr std::string_view WHITESPACE_CHARS{" \f\n\r\t\v"};

/** A copy with A to Z mapped to a to z; every other byte unchanged. */
std::string AsciiToLower(std::string_view text);
std::string AsciiToLower(const char* chars, size_t count);

/** A copy with a to z mapped to A to Z; every other byte unchanged. */
std::string AsciiToUpper(std::string_view text);

/** A copy whose first character is upper-cased when it is an ASCII lower-case letter. */
std::string CapitalizeFirstLetter(std::string text);

/** Replaces every occurrence of `search` in `text`, left to right, in place. An empty search does nothing. */
void ReplaceAllText(std::string& text, std::string_view search, std::string_view replacement);

/** The items in order with `separator` between two items; an empty list gives an empty text. */
template <typename List>
std::string Join(const List& list, std::string_view separator)
{
    std::string out;
    bool first = true;
    for (const auto& item : list) {
        if (!first) out += separator;
        out += std::string_view{item};
        first = false;
    }
    return out;
}

/** `text` without the leading and trailing characters of `pattern`. */
std::string_view TrimStringView(std::string_view text, std::string_view pattern = WHITESPACE_CHARS);
std::string TrimString(std::string_view text, std::string_view pattern = WHITESPACE_CHARS);

/**
 * The pieces of `sp` between the characters of `separators`, in order and empty ones included:
 * n separators give n + 1 pieces and an empty input one empty piece. The pieces view `sp`'s
 * memory, so they live as long as it does.
 */
std::vector<Span<const char>> SplitSpan(Span<const char> sp, std::string_view separators);

/** SplitSpan with owned pieces. */
std::vector<std::string> SplitString(std::string_view text, std::string_view separators);

/**
 * Word-wraps `text` to `width` columns, indenting continuation lines by `indent` blanks. A line
 * that fits the remaining room (width minus the current indent) is copied with its line feed;
 * a longer one is broken at its last blank or line feed within the room, or, when there is none,
 * at the first one after it (the word is then kept whole), and the break becomes "\n" followed,
 * unless it was a line feed, by the indent. An indent wider than `width` is treated as `width`.
 */
std::string FormatParagraph(std::string_view text, size_t width = 79, size_t indent = 0);

#endif

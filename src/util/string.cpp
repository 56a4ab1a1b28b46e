/*
 * Every helper works byte by byte on its arguments and shares no state with the others. The
 * trimming and splitting cores return views into the caller's memory, and TrimString and
 * SplitString run them and copy the results into owned strings. Replacing and wrapping build a
 * separate output while a position moves forward through the input, so text already emitted is not
 * scanned again.
 */
#include <util/string.h>

#include <algorithm>
#include <utility>

namespace {
// Explicit range tests leave bytes from 0x80 up unchanged, whether char is signed or not.
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
} // namespace

std::string AsciiToLower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ToLower);
    return out;
}

std::string AsciiToLower(const char* chars, size_t count)
{
    return AsciiToLower(std::string_view{chars, count});
}

std::string AsciiToUpper(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ToUpper);
    return out;
}

std::string CapitalizeFirstLetter(std::string text)
{
    if (!text.empty()) text[0] = ToUpper(text[0]);
    return text;
}

void ReplaceAllText(std::string& text, std::string_view search, std::string_view replacement)
{
    if (search.empty()) return; // would match everywhere and never advance
    std::string out;
    size_t from = 0;
    // Searching resumes after the hit in the unmodified input, so replacing "a" with "aa" ends.
    for (size_t hit = text.find(search); hit != std::string::npos; hit = text.find(search, from)) {
        out.append(text, from, hit - from);
        out += replacement;
        from = hit + search.size();
    }
    // A hit sets `from` to at least 1, since the search is not empty.
    if (from == 0) return; // no occurrence: leave the text (and its buffer) alone
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

std::string_view TrimStringView(std::string_view text, std::string_view pattern)
{
    const size_t first = text.find_first_not_of(pattern);
    if (first == std::string_view::npos) return {};
    // A kept character exists here, so the second search succeeds too: "  ab " gives first 2, last
    // 3, length 2.
    return text.substr(first, text.find_last_not_of(pattern) - first + 1);
}

std::string TrimString(std::string_view text, std::string_view pattern)
{
    return std::string{TrimStringView(text, pattern)};
}

std::vector<Span<const char>> SplitSpan(Span<const char> sp, std::string_view separators)
{
    std::vector<Span<const char>> pieces;
    size_t start = 0;
    for (size_t i = 0; i < sp.size(); ++i) {
        if (separators.find(sp[i]) != std::string_view::npos) {
            // Adjacent separators give a zero length: "a,,b" yields "a", "" and "b".
            pieces.push_back(sp.subspan(start, i - start));
            start = i + 1;
        }
    }
    // After a trailing separator `start` equals the size, which gives the final empty piece.
    pieces.push_back(sp.subspan(start));
    return pieces;
}

std::vector<std::string> SplitString(std::string_view text, std::string_view separators)
{
    std::vector<std::string> out;
    for (const auto piece : SplitSpan(Span<const char>{text.data(), text.size()}, separators)) {
        out.emplace_back(piece.begin(), piece.end());
    }
    return out;
}

std::string FormatParagraph(std::string_view text, size_t width, size_t indent)
{
    // Without this cap, `width - indented` could wrap around to a huge room.
    indent = std::min(indent, width);
    std::string out;
    size_t pos = 0;
    size_t indented = 0; // columns already taken on the current output line by the indent
    while (pos < text.size()) {
        size_t line_end = text.find('\n', pos);
        if (line_end == std::string_view::npos) line_end = text.size();
        const size_t room = width - indented;
        if (line_end - pos <= room) {
            out.append(text.substr(pos, line_end - pos + 1)); // with its line feed, if any
            pos = line_end + 1;
            indented = 0;
            continue;
        }
        // The line is longer than the room, so the room holds no line feed: only blanks.
        size_t brk = text.find_last_of(" \n", pos + room);
        // The search included the character just past the room, so "aaa bbb" at width 3 breaks at
        // index 3 and fills the line. A result before `pos` belongs to text already written.
        if (brk == std::string_view::npos || brk < pos) {
            brk = text.find_first_of(" \n", pos);
            if (brk == std::string_view::npos) {
                out.append(text.substr(pos));
                break;
            }
        }
        out.append(text.substr(pos, brk - pos));
        out += '\n';
        // Only the forward search can stop at a line feed, because this line's end lies beyond the
        // room.
        if (text[brk] == '\n') {
            indented = 0;
        } else {
            out.append(indent, ' ');
            indented = indent;
        }
        pos = brk + 1;
    }
    return out;
}

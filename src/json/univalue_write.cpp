// The JSON serializer. Output goes into one string sized up front from an estimate; strings are
// copied in runs between the bytes that need escaping, found a word at a time.

#include <json/univalue.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

// For each byte, the escape to write in its place, or an empty view when it is copied as is.
// Control characters and DEL get escapes so the text survives terminals and logs; bytes of
// multi-byte UTF-8 characters pass through.
constexpr std::array<std::string_view, 256> MakeEscapes()
{
    std::array<std::string_view, 256> t{};
    constexpr std::string_view CONTROL[32] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\b", "\\t", "\\n", "\\u000b", "\\f", "\\r", "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    };
    for (int c = 0; c < 32; ++c) t[c] = CONTROL[c];
    t['"'] = "\\\"";
    t['\\'] = "\\\\";
    t[0x7f] = "\\u007f";
    return t;
}
constexpr std::array<std::string_view, 256> ESCAPES = MakeEscapes();

constexpr std::array<bool, 256> MakeNeedsEscape()
{
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = !ESCAPES[c].empty();
    return t;
}
// The same as a dense table, for the byte-wise part of the scan.
constexpr std::array<bool, 256> NEEDS_ESCAPE = MakeNeedsEscape();

// Whether any of the eight bytes of w needs an escape. Each term is an exact yes/no test, and
// bytes from 0x80 up never trigger one, so UTF-8 text is skipped a word at a time.
inline bool NeedsEscape(uint64_t w)
{
    constexpr uint64_t ONES = 0x0101010101010101ULL;
    constexpr uint64_t HIGHS = 0x8080808080808080ULL;
    const uint64_t quote = w ^ (ONES * '"');
    const uint64_t backslash = w ^ (ONES * '\\');
    const uint64_t del = w ^ (ONES * 0x7f);
    const uint64_t hits = ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) |
                          ((del - ONES) & ~del) | ((w - ONES * 0x20) & ~w);
    return (hits & HIGHS) != 0;
}

} // namespace

class UniValueWriter
{
public:
    UniValueWriter(std::string& out, unsigned int indent) : m_out{out}, m_indent{indent} {}

    void Write(const UniValue& v, unsigned int level);
    /** Trims the buffer to what was written. */
    void Finish() { m_out.resize(m_len); }
    static size_t EstimateSize(const UniValue& v);

private:
    // The output is written through a cursor into a buffer sized ahead, so that a byte costs a
    // store rather than a call into std::string.
    char* Room(size_t n)
    {
        if (m_out.size() - m_len < n) [[unlikely]] Grow(n);
        return m_out.data() + m_len;
    }
    void Grow(size_t n);
    void Put(char c)
    {
        *Room(1) = c;
        ++m_len;
    }
    void Put(std::string_view text)
    {
        std::memcpy(Room(text.size()), text.data(), text.size());
        m_len += text.size();
    }
    void WriteString(const std::string& s);
    void NewLine(unsigned int level);

    std::string& m_out;
    size_t m_len{0};
    const unsigned int m_indent;
};

void UniValueWriter::Grow(size_t n)
{
    m_out.resize(std::max(m_out.size() * 2, m_len + n + 64));
}

void UniValueWriter::NewLine(unsigned int level)
{
    const size_t blanks = static_cast<size_t>(m_indent) * level;
    char* p = Room(blanks + 1);
    *p = '\n';
    std::memset(p + 1, ' ', blanks);
    m_len += blanks + 1;
}

// A lower bound of the compact form (strings without escapes), cheap next to the writing itself
// and enough to make regrowth rare.
size_t UniValueWriter::EstimateSize(const UniValue& v)
{
    switch (v.m_type) {
    case UniValue::VNULL: return 4;
    case UniValue::VBOOL: return 5;
    case UniValue::VNUM: return v.m_val.size();
    case UniValue::VSTR: return v.m_val.size() + 2;
    case UniValue::VARR:
    case UniValue::VOBJ: {
        size_t n = 2 + v.m_values.size();
        for (const auto& k : v.m_keys) n += k.size() + 3;
        for (const auto& c : v.m_values) n += EstimateSize(c);
        return n;
    }
    }
    return 0;
}

void UniValueWriter::WriteString(const std::string& s)
{
    const char* const data = s.data();
    const size_t n = s.size();
    // Room for the text without escapes; each escape asks for its own extra bytes.
    char* p = Room(n + 2);
    *p++ = '"';
    size_t i = 0;
    while (true) {
        const size_t run = i;
        while (n - i >= 8) {
            uint64_t w;
            std::memcpy(&w, data + i, 8);
            if (NeedsEscape(w)) break;
            i += 8;
        }
        while (i < n && !NEEDS_ESCAPE[static_cast<unsigned char>(data[i])]) ++i;
        std::memcpy(p, data + run, i - run);
        p += i - run;
        if (i == n) break;
        const std::string_view esc = ESCAPES[static_cast<unsigned char>(data[i])];
        m_len = p - m_out.data();
        p = Room(esc.size() + (n - i - 1) + 1);
        std::memcpy(p, esc.data(), esc.size());
        p += esc.size();
        ++i;
    }
    *p++ = '"';
    m_len = p - m_out.data();
}

void UniValueWriter::Write(const UniValue& v, unsigned int level)
{
    switch (v.m_type) {
    case UniValue::VNULL: Put("null"); return;
    case UniValue::VBOOL: Put(v.m_val == "1" ? "true" : "false"); return;
    case UniValue::VNUM: Put(v.m_val); return;
    case UniValue::VSTR: WriteString(v.m_val); return;
    case UniValue::VARR:
    case UniValue::VOBJ: break;
    }
    const bool is_object = v.m_type == UniValue::VOBJ;
    if (v.m_values.empty()) {
        Put(is_object ? "{}" : "[]");
        return;
    }
    Put(is_object ? '{' : '[');
    for (size_t i = 0; i < v.m_values.size(); ++i) {
        if (i > 0) Put(',');
        if (m_indent) NewLine(level);
        if (is_object) {
            WriteString(v.m_keys[i]);
            Put(':');
            if (m_indent) Put(' ');
        }
        Write(v.m_values[i], level + 1);
    }
    if (m_indent) NewLine(level - 1);
    Put(is_object ? '}' : ']');
}

std::string UniValue::Serialize(unsigned int indent, unsigned int level) const
{
    std::string out;
    out.resize(UniValueWriter::EstimateSize(*this));
    UniValueWriter writer{out, indent};
    // A container's children sit one level in from its bracket, so the outermost level is 1.
    writer.Write(*this, level == 0 ? 1 : level);
    writer.Finish();
    return out;
}

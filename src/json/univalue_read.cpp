// The JSON parser. It is iterative: open containers are tracked on an explicit stack of at most
// MAX_NESTING entries, so no input can exhaust the call stack, and every byte is looked at a
// bounded number of times, so time is linear in the input. Children are gathered on scratch
// stacks shared by the whole parse and moved into their container when it closes.

#include <json/univalue.h>

#include <array>
#include <cstring>
#include <iterator>

namespace {

enum CharClass : uint8_t {
    PLAIN = 0,   // copied into a string unchanged
    QUOTE,       // ends a string
    BACKSLASH,   // starts an escape
    CONTROL,     // U+0000..U+001F must be escaped inside strings
    HIGH,        // first byte of a multi-byte UTF-8 sequence (or garbage)
};

constexpr std::array<uint8_t, 256> MakeStringClasses()
{
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = CONTROL;
    for (int c = 0x80; c < 0x100; ++c) t[c] = HIGH;
    t['"'] = QUOTE;
    t['\\'] = BACKSLASH;
    return t;
}
constexpr std::array<uint8_t, 256> STRING_CLASS = MakeStringClasses();

// Whether any of the eight bytes of w is not PLAIN. Each term is exact as a yes/no answer (the
// usual zero-byte and less-than tests), so a flagged word always holds a byte that stops the scan.
inline bool HasSpecialByte(uint64_t w)
{
    constexpr uint64_t ONES = 0x0101010101010101ULL;
    constexpr uint64_t HIGHS = 0x8080808080808080ULL;
    const uint64_t quote = w ^ (ONES * '"');
    const uint64_t backslash = w ^ (ONES * '\\');
    const uint64_t special = ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) |
                             ((w - ONES * 0x20) & ~w) | w;
    return (special & HIGHS) != 0;
}

constexpr bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/** Length of the well-formed UTF-8 sequence at p (RFC 3629), or 0 when it is not one. */
size_t Utf8SequenceLength(const unsigned char* p, size_t avail)
{
    const unsigned char c = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;      // overlong
        if (c == 0xED) hi = 0x9F;      // surrogates U+D800..U+DFFF
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;      // overlong
        if (c == 0xF4) hi = 0x8F;      // above U+10FFFF
    } else {
        return 0; // continuation byte, overlong C0/C1, or F5..FF
    }
    if (avail < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return len;
}

void AppendUtf8(std::string& out, uint32_t cp)
{
    char buf[4];
    size_t n;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

} // namespace

class UniValueReader
{
public:
    explicit UniValueReader(std::string_view text)
        : m_p{reinterpret_cast<const unsigned char*>(text.data())}, m_end{m_p + text.size()}
    {
        m_values.reserve(64);
        m_keys.reserve(32);
        m_open.reserve(16);
    }

    bool Read(UniValue& root);

private:
    void SkipBlanks()
    {
        while (m_p < m_end && IsBlank(*m_p)) ++m_p;
    }
    bool ReadString(std::string& out);
    bool ReadKey();
    void Close();
    bool ReadEscape(std::string& out);
    bool ReadHex4(uint32_t& out);
    bool ReadNumber(UniValue& out);
    bool ReadLiteral(const char* word, size_t len);

    struct OpenContainer {
        size_t slot;        // the container's own index in m_values
        size_t first_value; // its children are m_values[first_value...]
        size_t first_key;   // and, for an object, their keys m_keys[first_key...]
    };

    const unsigned char* m_p;
    const unsigned char* const m_end;
    // Scratch stacks: the values and keys of every container still open, outermost first.
    std::vector<UniValue> m_values;
    std::vector<std::string> m_keys;
    std::vector<OpenContainer> m_open;
};

bool UniValueReader::ReadHex4(uint32_t& out)
{
    if (m_end - m_p < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = HexValue(m_p[i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(h);
    }
    m_p += 4;
    out = v;
    return true;
}

// m_p is just past the backslash.
bool UniValueReader::ReadEscape(std::string& out)
{
    if (m_p >= m_end) return false;
    const unsigned char c = *m_p++;
    switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return false;
    }
    uint32_t cp;
    if (!ReadHex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false; // a low surrogate with no high one before it
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate is only meaningful as the first half of a pair; alone it names no
        // character and could not be written back as valid UTF-8.
        if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
        m_p += 2;
        uint32_t low;
        if (!ReadHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, cp);
    return true;
}

// m_p is on the opening quote.
bool UniValueReader::ReadString(std::string& out)
{
    ++m_p;
    const unsigned char* run = m_p; // start of bytes not yet copied to out
    while (true) {
        // Hex digits and text run long between special bytes: skip them a word at a time.
        while (m_end - m_p >= 8) {
            uint64_t w;
            std::memcpy(&w, m_p, 8);
            if (HasSpecialByte(w)) break;
            m_p += 8;
        }
        while (m_p < m_end && STRING_CLASS[*m_p] == PLAIN) ++m_p;
        if (m_p >= m_end) return false;
        switch (STRING_CLASS[*m_p]) {
        case QUOTE:
            out.append(reinterpret_cast<const char*>(run), m_p - run);
            ++m_p;
            return true;
        case BACKSLASH:
            out.append(reinterpret_cast<const char*>(run), m_p - run);
            ++m_p;
            if (!ReadEscape(out)) return false;
            run = m_p;
            break;
        case HIGH: {
            // Valid multi-byte sequences stay in the current run and are copied with it.
            const size_t len = Utf8SequenceLength(m_p, m_end - m_p);
            if (len == 0) return false;
            m_p += len;
            break;
        }
        default: // CONTROL
            return false;
        }
    }
}

// Checks the JSON number grammar -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? and keeps the
// text as it stands.
bool UniValueReader::ReadNumber(UniValue& out)
{
    const unsigned char* const start = m_p;
    if (*m_p == '-') ++m_p;
    if (m_p >= m_end || !IsDigit(*m_p)) return false;
    if (*m_p == '0') {
        ++m_p;
    } else {
        while (m_p < m_end && IsDigit(*m_p)) ++m_p;
    }
    if (m_p < m_end && *m_p == '.') {
        ++m_p;
        if (m_p >= m_end || !IsDigit(*m_p)) return false;
        while (m_p < m_end && IsDigit(*m_p)) ++m_p;
    }
    if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
        ++m_p;
        if (m_p < m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
        if (m_p >= m_end || !IsDigit(*m_p)) return false;
        while (m_p < m_end && IsDigit(*m_p)) ++m_p;
    }
    out.m_type = UniValue::VNUM;
    out.m_val.assign(reinterpret_cast<const char*>(start), m_p - start);
    return true;
}

bool UniValueReader::ReadLiteral(const char* word, size_t len)
{
    if (static_cast<size_t>(m_end - m_p) < len || std::memcmp(m_p, word, len) != 0) return false;
    m_p += len;
    return true;
}

// Reads blanks, a quoted key and the colon after it.
bool UniValueReader::ReadKey()
{
    SkipBlanks();
    if (m_p >= m_end || *m_p != '"') return false;
    if (!ReadString(m_keys.emplace_back())) return false;
    SkipBlanks();
    if (m_p >= m_end || *m_p != ':') return false;
    ++m_p;
    return true;
}

// Moves the children gathered on the scratch stacks into the container that is closing. Each
// container gets one allocation of exactly its size, rather than the regrowth of appending.
void UniValueReader::Close()
{
    const OpenContainer c = m_open.back();
    m_open.pop_back();
    UniValue& container = m_values[c.slot];
    const auto first_value = m_values.begin() + c.first_value;
    container.m_values.reserve(m_values.end() - first_value);
    container.m_values.insert(container.m_values.end(), std::make_move_iterator(first_value),
                              std::make_move_iterator(m_values.end()));
    m_values.erase(first_value, m_values.end());
    if (container.m_type == UniValue::VOBJ) {
        const auto first_key = m_keys.begin() + c.first_key;
        container.m_keys.reserve(m_keys.end() - first_key);
        container.m_keys.insert(container.m_keys.end(), std::make_move_iterator(first_key),
                                std::make_move_iterator(m_keys.end()));
        m_keys.erase(first_key, m_keys.end());
    }
}

bool UniValueReader::Read(UniValue& root)
{
    while (true) {
        // A value is expected: at the top level, after "[", after "," in an array, or after a
        // key's ":". It is built in a fresh slot at the end of the scratch stack.
        SkipBlanks();
        if (m_p >= m_end) return false;
        const size_t slot_index = m_values.size();
        UniValue& slot = m_values.emplace_back();
        switch (*m_p) {
        case '{':
        case '[': {
            if (m_open.size() >= UniValue::MAX_NESTING) return false;
            const bool is_object = *m_p == '{';
            ++m_p;
            slot.m_type = is_object ? UniValue::VOBJ : UniValue::VARR;
            SkipBlanks();
            if (m_p < m_end && *m_p == (is_object ? '}' : ']')) {
                ++m_p;
                break; // an empty container is complete at once
            }
            m_open.push_back({slot_index, slot_index + 1, m_keys.size()});
            if (is_object && !ReadKey()) return false;
            continue; // the first member's value or the first element follows
        }
        case '"':
            slot.m_type = UniValue::VSTR;
            if (!ReadString(slot.m_val)) return false;
            break;
        case 't':
            if (!ReadLiteral("true", 4)) return false;
            slot.m_type = UniValue::VBOOL;
            slot.m_val = "1";
            break;
        case 'f':
            if (!ReadLiteral("false", 5)) return false;
            slot.m_type = UniValue::VBOOL;
            break;
        case 'n':
            if (!ReadLiteral("null", 4)) return false;
            break;
        default:
            if (*m_p != '-' && !IsDigit(*m_p)) return false;
            if (!ReadNumber(slot)) return false;
            break;
        }

        // A value is complete. Close every container that ends here; after a "," go back for
        // the next value (reading the key first in an object).
        while (true) {
            SkipBlanks();
            if (m_open.empty()) {
                if (m_p != m_end) return false;
                root = std::move(m_values.front());
                return true;
            }
            if (m_p >= m_end) return false;
            const bool in_object = m_values[m_open.back().slot].m_type == UniValue::VOBJ;
            const unsigned char c = *m_p++;
            if (c == ',') {
                if (in_object && !ReadKey()) return false;
                break;
            }
            if (c != (in_object ? '}' : ']')) return false;
            Close(); // the closed container is itself a complete value in its parent
        }
    }
}

bool UniValue::Parse(std::string_view text)
{
    Clear();
    UniValue result;
    if (!UniValueReader{text}.Read(result)) return false;
    *this = std::move(result);
    return true;
}

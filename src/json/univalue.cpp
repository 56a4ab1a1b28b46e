/*
 * Builds, edits and reads JSON values held as a kind tag plus either text or child lists. The
 * setters go through Clear() first, so nothing of the former kind survives, and the container
 * operations check the tag with RequireType() before they change anything. Numbers are turned into
 * text when assigned and parsed again when read. Lookups by key scan from the front through
 * KeyIndex(), and a miss returns the shared null, so chained lookups need no check at each step.
 */
#include <json/univalue.h>

#include <algorithm>
#include <cmath>
#include <iterator>

// Constant-initialised, so lookups made by other translation units' static initialisers already
// see a valid null.
// Constant-initialised where the compiler can (so lookups from other static initialisers are
// safe); clang 14 cannot evaluate libstdc++'s std::string constructor at compile time.
#if defined(__clang__)
const UniValue g_null_univalue;
#else
constinit const UniValue g_null_univalue;
#endif

const char* UniValueTypeName(UniValue::VType type) noexcept
{
    switch (type) {
    case UniValue::VNULL: return "null";
    case UniValue::VOBJ: return "object";
    case UniValue::VARR: return "array";
    case UniValue::VSTR: return "string";
    case UniValue::VNUM: return "number";
    case UniValue::VBOOL: return "bool";
    }
    return "";
}

void UniValue::Clear() noexcept
{
    m_type = VNULL;
    m_val.clear();
    m_keys.clear();
    m_values.clear();
}

void UniValue::MakeArray() noexcept
{
    Clear();
    m_type = VARR;
}

void UniValue::AssignString(std::string text)
{
    // The text was taken by value, so a caller may pass this value's own string: the copy exists
    // before Clear() empties the original.
    Clear();
    m_type = VSTR;
    m_val = std::move(text);
}

void UniValue::AssignBool(bool value)
{
    Clear();
    m_type = VBOOL;
    // False keeps an empty text; readers test for "1" alone.
    if (value) m_val = "1";
}

namespace {
template <typename Int>
std::string DecimalText(Int value)
{
    // The longest results, -9223372036854775808 and 18446744073709551615, are 20 characters, so
    // the conversion cannot run out of room and its error code needs no check.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), value);
    return std::string(buf, res.ptr);
}
} // namespace

void UniValue::AssignInt64(int64_t value)
{
    Clear();
    m_type = VNUM;
    m_val = DecimalText(value);
}

void UniValue::AssignUInt64(uint64_t value)
{
    Clear();
    m_type = VNUM;
    m_val = DecimalText(value);
}

void UniValue::AssignReal(double value)
{
    Clear();
    if (!std::isfinite(value)) return;
    // to_chars in general format with a precision is printf's "%.16g" in the C locale, whatever
    // locale the GUI toolkit has installed for the process.
    char buf[32];
    // At most 23 characters result: sign, 16 digits, point and an exponent such as e-308. Sixteen
    // digits do not identify every double: 0.1 + 0.2 is stored as "0.3" and reads back as a
    // slightly different number.
    const auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, 16);
    m_type = VNUM;
    m_val.assign(buf, res.ptr);
}

void UniValue::Reserve(size_t n)
{
    if (m_type == VOBJ) m_keys.reserve(n);
    m_values.reserve(n);
}

void UniValue::Append(const UniValue& value)
{
    RequireType(VARR);
    m_values.push_back(value);
}

void UniValue::Append(UniValue&& value)
{
    RequireType(VARR);
    m_values.push_back(std::move(value));
}

void UniValue::Append(std::vector<UniValue> values)
{
    RequireType(VARR);
    m_values.insert(m_values.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

// Keeps keys and values paired by index. It does not check the kind, so callers do that first.
void UniValue::PushMember(std::string&& key, UniValue&& value)
{
    m_keys.push_back(std::move(key));
    m_values.push_back(std::move(value));
}

void UniValue::AppendField(std::string key, UniValue value)
{
    RequireType(VOBJ);
    size_t pos;
    // The scan makes building an object of n fields quadratic; AppendFieldUnchecked() avoids it
    // when keys are known to be new. With members a:1, a:2, setting a to 3 gives a:3, a:2.
    if (KeyIndex(key, pos)) {
        m_values[pos] = std::move(value);
    } else {
        PushMember(std::move(key), std::move(value));
    }
}

void UniValue::AppendFieldUnchecked(std::string key, UniValue value)
{
    RequireType(VOBJ);
    PushMember(std::move(key), std::move(value));
}

void UniValue::AppendFields(const UniValue& object)
{
    RequireType(VOBJ);
    // Both kinds are checked before the first insertion, so a mismatch leaves the target
    // unchanged.
    object.RequireType(VOBJ);
    // Copy first: appending an object to itself must not read members it is adding.
    std::vector<std::string> keys{object.m_keys};
    std::vector<UniValue> values{object.m_values};
    m_keys.insert(m_keys.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    m_values.insert(m_values.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

void UniValue::RequireType(VType expected) const
{
    if (m_type == expected) return;
    std::string msg{"JSON value of type "};
    msg += UniValueTypeName(m_type);
    msg += " is not of expected type ";
    msg += UniValueTypeName(expected);
    throw type_error(msg);
}

const std::vector<std::string>& UniValue::Keys() const
{
    RequireType(VOBJ);
    return m_keys;
}

const std::vector<UniValue>& UniValue::Values() const
{
    if (m_type != VOBJ && m_type != VARR) {
        throw std::runtime_error("JSON value is not an object or array as expected");
    }
    return m_values;
}

bool UniValue::KeyIndex(std::string_view key, size_t& pos) const noexcept
{
    if (m_type != VOBJ) return false;
    for (size_t i = 0; i < m_keys.size(); ++i) {
        if (m_keys[i] == key) {
            // Written only on a match; callers that pass an uninitialised position must read it
            // only after a true result.
            pos = i;
            return true;
        }
    }
    return false;
}

const UniValue& UniValue::operator[](std::string_view key) const noexcept
{
    size_t pos;
    // The reference points into this value's own storage, so appending to or clearing this value
    // can invalidate it.
    return KeyIndex(key, pos) ? m_values[pos] : g_null_univalue;
}

const UniValue& UniValue::operator[](size_t index) const noexcept
{
    // Scalars have no children, so the range check alone covers them.
    return index < m_values.size() ? m_values[index] : g_null_univalue;
}

void UniValue::ToMap(std::map<std::string, UniValue>& out) const
{
    if (m_type != VOBJ) return;
    // Walking backwards lets the first of several equal keys overwrite the later ones, matching
    // what operator[] would return for that key.
    for (size_t i = m_keys.size(); i-- > 0;) {
        // Entries already in the map are kept unless a key matches, in which case they are
        // replaced.
        out.insert_or_assign(m_keys[i], m_values[i]);
    }
}

const std::string& UniValue::AsString() const
{
    RequireType(VSTR);
    return m_val;
}

bool UniValue::AsBool() const
{
    RequireType(VBOOL);
    return m_val == "1";
}

const UniValue& UniValue::AsArray() const
{
    RequireType(VARR);
    return *this;
}

const UniValue& UniValue::AsObject() const
{
    RequireType(VOBJ);
    return *this;
}

double UniValue::AsDouble() const
{
    RequireType(VNUM);
    double result;
    const char* const first = m_val.data();
    const char* const last = first + m_val.size();
    const auto [ptr, ec] = std::from_chars(first, last, result);
    // Each test catches a different case: 1e999 sets the error code, "1.5x" stops before the end,
    // and "inf", possible through the raw text constructor, converts but is not finite.
    if (ec != std::errc{} || ptr != last || !std::isfinite(result)) {
        throw std::runtime_error("JSON double out of range");
    }
    return result;
}

void UniValue::ThrowIntegerOutOfRange()
{
    // getInt() ends here for malformed text as well as for size: 1.5 fails for any integer type,
    // 300 for uint8_t.
    throw std::runtime_error("JSON integer out of range");
}

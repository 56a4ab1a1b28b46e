#ifndef HALMIRET_JSON_UNIVALUE_H
#define HALMIRET_JSON_UNIVALUE_H

// UniValue: one JSON value (null, object, array, string, number or bool), with the parser and
// serializer for the JSON text form (RFC 8259).
//
// A value owns its children and is copied whole. Numbers keep their decimal text exactly as read
// or built, so amounts and large integers survive a round trip digit for digit; conversion to a
// C++ type happens only when a reader asks for it. Objects keep their members in insertion order
// and may hold one key several times: lookups by key see the first member with that key.
//
// Failure: a typed reader applied to the wrong kind throws UniValue::type_error (a
// std::runtime_error); callers that treat the two differently must catch type_error first. The
// parser never throws for bad text: Parse() returns false and leaves the value null. Parsing is
// iterative and linear in the input, and nesting is capped, so hostile text (RPC bodies, files)
// costs at most time proportional to its length and memory proportional to what it holds.
//
// Thread safety: none beyond the standard library's: concurrent reads of one value are safe, any
// write needs external synchronisation.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

class UniValue
{
public:
    /** The kinds, with their stable numeric values. */
    enum VType { VNULL = 0, VOBJ = 1, VARR = 2, VSTR = 3, VNUM = 4, VBOOL = 5 };

    /** A value read as a kind it does not have; the text names both kinds. */
    class type_error : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    /** Nesting limit of Parse(): this many levels of containers are accepted, one more is not. */
    static constexpr size_t MAX_NESTING = 512;

    // Written out rather than defaulted: value-initialisation (as in emplace_back()) then runs
    // the member initialisers alone instead of first zero-filling the whole object.
    constexpr UniValue() noexcept {}
    /** A value of the given kind with raw text: the digits of a number, "1" for a true bool. */
    UniValue(VType type, std::string text = {}) : m_type{type}, m_val{std::move(text)} {}
    // Only a genuine bool becomes a bool: a pointer or a double must not slip in by conversion.
    template <std::same_as<bool> B>
    UniValue(B value) { AssignBool(value); }
    template <std::integral Int>
        requires(!std::same_as<Int, bool> && !std::same_as<Int, char>)
    UniValue(Int value)
    {
        if constexpr (std::is_signed_v<Int>) {
            AssignInt64(value);
        } else {
            AssignUInt64(value);
        }
    }
    UniValue(const char* text) : m_type{VSTR}, m_val{text} {}
    UniValue(std::string_view text) : m_type{VSTR}, m_val{text} {}
    UniValue(std::string text) noexcept : m_type{VSTR}, m_val{std::move(text)} {}

    UniValue(const UniValue&) = default;
    UniValue(UniValue&&) noexcept = default;
    UniValue& operator=(const UniValue&) = default;
    UniValue& operator=(UniValue&&) noexcept = default;
    ~UniValue() = default;

    // Setters. Each replaces the whole previous content, children included.
    void Clear() noexcept;
    /** Same as Clear(). */
    void MakeNull() noexcept { Clear(); }
    void MakeArray() noexcept;
    void AssignString(std::string text);
    void AssignBool(bool value);
    void AssignInt64(int64_t value);
    void AssignUInt64(uint64_t value);
    /**
     * A number with 16 significant digits ("%.16g"), independent of the process locale. JSON has
     * no text for NaN or infinity, so those make the value null rather than emit invalid JSON.
     */
    void AssignReal(double value);
    /** Makes room for n children (members of an object, elements of an array). */
    void Reserve(size_t n);

    // Containers. The target's kind is checked first; a mismatch throws type_error.
    /** Appends one element to an array (an array argument becomes one nested element). */
    void Append(const UniValue& value);
    void Append(UniValue&& value);
    /** Appends every element of a list to an array. */
    void Append(std::vector<UniValue> values);
    /** Sets a key of an object: replaces the first member with that key in place, else appends. */
    void AppendField(std::string key, UniValue value);
    /** Appends a member to an object without looking for an existing one. */
    void AppendFieldUnchecked(std::string key, UniValue value);
    /** Appends every member of another object in its order, duplicates and all. */
    void AppendFields(const UniValue& object);

    // Kind tests.
    VType GetType() const noexcept { return m_type; }
    bool IsNull() const noexcept { return m_type == VNULL; }
    bool IsTrue() const noexcept { return m_type == VBOOL && m_val == "1"; }
    bool IsFalse() const noexcept { return m_type == VBOOL && m_val != "1"; }
    bool IsBool() const noexcept { return m_type == VBOOL; }
    bool IsStr() const noexcept { return m_type == VSTR; }
    bool IsNum() const noexcept { return m_type == VNUM; }
    bool IsArray() const noexcept { return m_type == VARR; }
    bool IsObject() const noexcept { return m_type == VOBJ; }

    /** Number of children: members of an object, elements of an array, 0 for scalars. */
    size_t size() const noexcept { return m_values.size(); }
    bool empty() const noexcept { return m_values.empty(); }

    // Readers.
    /** Throws type_error "JSON value of type <actual> is not of expected type <expected>". */
    void RequireType(VType expected) const;
    /** The keys of an object in member order, duplicates kept. */
    const std::vector<std::string>& Keys() const;
    /** The children of an object or array; other kinds throw std::runtime_error. */
    const std::vector<UniValue>& Values() const;
    /** The first member with that key; the shared null when absent or not an object. */
    const UniValue& operator[](std::string_view key) const noexcept;
    const UniValue& FindValue(std::string_view key) const noexcept { return (*this)[key]; }
    /** The child at a position of an array or object; the shared null when out of range. */
    const UniValue& operator[](size_t index) const noexcept;
    /** Whether an object has the key (even with a null value); pos gets its first position. */
    bool KeyIndex(std::string_view key, size_t& pos) const noexcept;
    /** Adds an object's members to out, the first of duplicate keys winning; no-op otherwise. */
    void ToMap(std::map<std::string, UniValue>& out) const;
    /** The raw text: a string's content, a number's digits, "1" or "" for a bool. */
    const std::string& GetValStr() const noexcept { return m_val; }

    const std::string& AsString() const;
    bool AsBool() const;
    const UniValue& AsArray() const;
    const UniValue& AsObject() const;
    /** The number as a double; an unconvertible text throws "JSON double out of range". */
    double AsDouble() const;
    /**
     * The number as an integer type. The text must be entirely an optional "-" (signed types
     * only) and decimal digits within the type's range, so fractions and exponents are refused
     * with std::runtime_error "JSON integer out of range".
     */
    template <std::integral Int>
        requires(!std::same_as<Int, bool>)
    Int getInt() const
    {
        RequireType(VNUM);
        Int result{};
        const char* const first = m_val.data();
        const char* const last = first + m_val.size();
        // from_chars takes exactly "-"? digits for signed and digits for unsigned types, with no
        // blanks or "+", which is the accepted form.
        const auto [ptr, ec] = std::from_chars(first, last, result);
        if (ec != std::errc{} || ptr != last) ThrowIntegerOutOfRange();
        return result;
    }

    /**
     * Replaces the value with the one JSON text holds. On any fault (malformed text, more than
     * one value, trailing non-blanks, invalid UTF-8 or a lone surrogate in a string, nesting
     * deeper than MAX_NESTING) returns false and leaves the value null.
     */
    bool Parse(std::string_view text);
    /**
     * The JSON text. indent 0 gives the compact form; otherwise one member or element per line,
     * children of a container at `level` (at least 1) indented by indent * level blanks and its
     * closing bracket by indent * (level - 1). Members are written as "key": value.
     */
    std::string Serialize(unsigned int indent = 0, unsigned int level = 0) const;

private:
    friend class UniValueReader;
    friend class UniValueWriter;

    [[noreturn]] static void ThrowIntegerOutOfRange();
    void PushMember(std::string&& key, UniValue&& value);

    VType m_type{VNULL};
    // Scalars' text; unused by containers.
    std::string m_val;
    // Members of an object are m_keys[i] with m_values[i]; an array uses m_values only.
    std::vector<std::string> m_keys;
    std::vector<UniValue> m_values;
};

/** The kind's name: "null", "object", "array", "string", "number" or "bool". */
const char* UniValueTypeName(UniValue::VType type) noexcept;

/** The null value that lookups return by reference for absent members and positions. */
extern const UniValue g_null_univalue;

#endif // HALMIRET_JSON_UNIVALUE_H

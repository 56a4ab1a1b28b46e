#ifndef HALMIRET_UTIL_SERIALIZE_H
#define HALMIRET_UTIL_SERIALIZE_H

// The binary serialization format of blocks, transactions, network messages and database records.
//
// Layout rules:
//   - fixed-width integers are little-endian; bool is one byte (0 or 1; any non-zero reads true);
//   - CompactSize: n < 253 is one byte; else 0xFD + 2 bytes, 0xFE + 4 bytes or 0xFF + 8 bytes,
//     little-endian, always the shortest form (a longer one is refused on reading);
//   - VarInt: base-128 digits, most significant first, the top bit set on every byte but the last,
//     every digit but the last stored minus one (so each value has exactly one encoding);
//   - byte strings, vectors and prevectors: CompactSize count, then the elements;
//   - std::array, std::pair, byte spans, uint256/uint160: their elements or bytes, no count.
//
// Streams are duck-typed: a sink has write(std::span<const std::byte>), a source has
// read(std::span<std::byte>) that fills the span completely or throws. Types take part by
// declaring member templates Serialize(Stream&) const / Unserialize(Stream&), usually through
// SERIALIZE_METHODS, or by being wrapped with Using<Formatter>(obj).
//
// Failure: every fault (a short stream, a non-canonical or oversized count, a value outside its
// type) throws std::ios_base::failure with error code io_errc::stream. Its what() is the message
// given here followed by the library's wording, so compare it by substring only. An object being
// read when the exception is thrown is left valid but with unspecified contents.
//
// Memory: a count read from outside data is never trusted for an allocation. Vectors reserve at
// most MAX_VECTOR_ALLOCATE bytes' worth of elements ahead of the elements actually read, and byte
// strings grow by chunks of that size, so a short stream claiming a huge count fails after one
// such step.
//
// Within a type's Serialize/Unserialize members, write `s << x` / `s >> x` rather than calling
// Serialize(s, x) unqualified: the member's own name would hide the free functions.
//
// Everything here is stateless; threads may serialize concurrently through different streams.

#include <util/prevector.h>
#include <util/span.h>

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/** The largest count or length the range-checked CompactSize reader accepts. */
static constexpr uint64_t MAX_SIZE = 0x02000000;

/** Bytes a reader allocates ahead of the data that has actually arrived. */
static constexpr size_t MAX_VECTOR_ALLOCATE = 5000000;

/** Throws std::ios_base::failure(what) with the stream error code. Out of line to keep callers small. */
[[noreturn]] void ThrowStreamFailure(const char* what);

/**
 * Throws the one size failure that every checked size, weight or virtual-size computation shares:
 * std::ios_base::failure "math exceeds bounds, block cannot be validated, it may be time to fork".
 */
[[noreturn]] void ThrowSizeOverflow();

/** The IEEE-754 binary64 pattern of `x`. */
inline uint64_t DoubleToBits(double x) noexcept
{
    static_assert(std::numeric_limits<double>::is_iec559, "the format stores IEEE-754 doubles");
    return std::bit_cast<uint64_t>(x);
}

/** The double with binary64 pattern `bits`. A signalling NaN pattern comes back quiet, so that
 *  merely loading a stored value can never raise a floating-point trap later. */
inline double DoubleFromBits(uint64_t bits) noexcept
{
    constexpr uint64_t EXPONENT = 0x7FF0000000000000ULL;
    constexpr uint64_t MANTISSA = 0x000FFFFFFFFFFFFFULL;
    constexpr uint64_t QUIET = 0x0008000000000000ULL;
    if ((bits & EXPONENT) == EXPONENT && (bits & MANTISSA) != 0) bits |= QUIET;
    return std::bit_cast<double>(bits);
}

// Fixed-width little-endian integers.

namespace ser_detail {
template <typename U>
constexpr U ToFromLE(U u) noexcept
{
    if constexpr (std::endian::native == std::endian::little || sizeof(U) == 1) {
        return u;
    } else if constexpr (sizeof(U) == 2) {
        return __builtin_bswap16(u);
    } else if constexpr (sizeof(U) == 4) {
        return __builtin_bswap32(u);
    } else {
        return __builtin_bswap64(u);
    }
}

template <std::integral T>
inline void StoreLE(std::byte* out, T value) noexcept
{
    const auto u = ToFromLE(static_cast<std::make_unsigned_t<T>>(value));
    std::memcpy(out, &u, sizeof(u));
}

template <std::integral T>
inline T LoadLE(const std::byte* in) noexcept
{
    std::make_unsigned_t<T> u;
    std::memcpy(&u, in, sizeof(u));
    return static_cast<T>(ToFromLE(u));
}
} // namespace ser_detail

template <typename Stream, std::integral T>
inline void SerWriteInt(Stream& s, T value)
{
    std::array<std::byte, sizeof(T)> buf;
    ser_detail::StoreLE(buf.data(), value);
    s.write(buf);
}

template <std::integral T, typename Stream>
inline T SerReadInt(Stream& s)
{
    std::array<std::byte, sizeof(T)> buf;
    s.read(buf);
    return ser_detail::LoadLE<T>(buf.data());
}

// CompactSize.

/** Length of the CompactSize encoding of `n`: 1, 3, 5 or 9. */
constexpr unsigned GetSizeOfCompactSize(uint64_t n) noexcept
{
    return n < 253 ? 1 : n <= 0xFFFF ? 3 : n <= 0xFFFFFFFF ? 5 : 9;
}

template <typename Stream>
void WriteCompactSize(Stream& s, uint64_t n)
{
    std::array<std::byte, 9> buf;
    size_t len;
    if (n < 253) {
        buf[0] = std::byte(n);
        len = 1;
    } else if (n <= 0xFFFF) {
        buf[0] = std::byte{253};
        ser_detail::StoreLE(buf.data() + 1, uint16_t(n));
        len = 3;
    } else if (n <= 0xFFFFFFFF) {
        buf[0] = std::byte{254};
        ser_detail::StoreLE(buf.data() + 1, uint32_t(n));
        len = 5;
    } else {
        buf[0] = std::byte{255};
        ser_detail::StoreLE(buf.data() + 1, n);
        len = 9;
    }
    s.write(std::span<const std::byte>{buf.data(), len});
}

/**
 * Reads a CompactSize. Throws "non-canonical ReadCompactSize()" for an encoding longer than
 * needed and, with `range_check`, "ReadCompactSize(): size too large" above MAX_SIZE. Every count
 * or length that sizes a container must be read with the range check.
 */
template <typename Stream>
uint64_t ReadCompactSize(Stream& s, bool range_check = true)
{
    const uint8_t first = SerReadInt<uint8_t>(s);
    uint64_t n;
    if (first < 253) {
        n = first;
    } else if (first == 253) {
        n = SerReadInt<uint16_t>(s);
        if (n < 253) ThrowStreamFailure("non-canonical ReadCompactSize()");
    } else if (first == 254) {
        n = SerReadInt<uint32_t>(s);
        if (n < 0x10000) ThrowStreamFailure("non-canonical ReadCompactSize()");
    } else {
        n = SerReadInt<uint64_t>(s);
        if (n < 0x100000000ULL) ThrowStreamFailure("non-canonical ReadCompactSize()");
    }
    if (range_check && n > MAX_SIZE) ThrowStreamFailure("ReadCompactSize(): size too large");
    return n;
}

// VarInt.

/** DEFAULT takes unsigned types only; NONNEGATIVE_SIGNED takes signed types and refuses negative
 *  values when writing. */
enum class VarIntMode { DEFAULT, NONNEGATIVE_SIGNED };

namespace ser_detail {
template <VarIntMode Mode, typename I>
constexpr void CheckVarIntMode()
{
    static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>, "VarInt needs an integer type");
    static_assert(Mode != VarIntMode::DEFAULT || std::is_unsigned_v<I>, "DEFAULT VarInt is for unsigned types");
    static_assert(Mode != VarIntMode::NONNEGATIVE_SIGNED || std::is_signed_v<I>, "NONNEGATIVE_SIGNED VarInt is for signed types");
}
} // namespace ser_detail

template <VarIntMode Mode = VarIntMode::DEFAULT, typename Stream, typename I>
void WriteVarInt(Stream& s, I n)
{
    ser_detail::CheckVarIntMode<Mode, I>();
    if constexpr (Mode == VarIntMode::NONNEGATIVE_SIGNED) {
        if (n < 0) ThrowStreamFailure("WriteVarInt(): negative value");
    }
    using U = std::make_unsigned_t<I>;
    U v = static_cast<U>(n);
    // Digits are produced least significant first, so fill the buffer from its end.
    std::array<std::byte, (sizeof(U) * 8 + 6) / 7> buf;
    size_t pos = buf.size();
    buf[--pos] = std::byte(v & 0x7F);
    while (v > 0x7F) {
        v = (v >> 7) - 1;
        buf[--pos] = std::byte((v & 0x7F) | 0x80);
    }
    s.write(std::span<const std::byte>{buf.data() + pos, buf.size() - pos});
}

/** Reads a VarInt into I; throws "ReadVarInt(): size too large" when the value does not fit. */
template <VarIntMode Mode = VarIntMode::DEFAULT, typename I, typename Stream>
I ReadVarInt(Stream& s)
{
    ser_detail::CheckVarIntMode<Mode, I>();
    constexpr I MAX = std::numeric_limits<I>::max();
    I n = 0;
    while (true) {
        const uint8_t b = SerReadInt<uint8_t>(s);
        if (n > (MAX >> 7)) ThrowStreamFailure("ReadVarInt(): size too large");
        n = static_cast<I>((n << 7) | (b & 0x7F));
        if ((b & 0x80) == 0) return n;
        if (n == MAX) ThrowStreamFailure("ReadVarInt(): size too large");
        ++n;
    }
}

// Formatters: stateless types with Ser(Stream&, const T&) and Unser(Stream&, T&) that give an
// object a serialization other than its default one, applied with Using<Formatter>(object).

template <typename Formatter, typename T>
class Wrapper
{
    static_assert(std::is_lvalue_reference_v<T>, "Wrapper holds a reference to the wrapped object");
    T m_object;

public:
    explicit Wrapper(T obj) : m_object(obj) {}
    template <typename Stream>
    void Serialize(Stream& s) const { Formatter().Ser(s, m_object); }
    template <typename Stream>
    void Unserialize(Stream& s) { Formatter().Unser(s, m_object); }
};

/** `s << Using<VarIntFormatter<>>(height)`: serialize one object through a formatter. */
template <typename Formatter, typename T>
inline Wrapper<Formatter, T&> Using(T&& t) { return Wrapper<Formatter, T&>(t); }

template <VarIntMode Mode = VarIntMode::DEFAULT>
struct VarIntFormatter {
    template <typename Stream, typename I>
    void Ser(Stream& s, I v) const { WriteVarInt<Mode>(s, v); }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v) const { v = ReadVarInt<Mode, I>(s); }
};

/**
 * An unsigned value in `Bytes` bytes (1 to 8), little-endian unless BigEndian. Writing a value
 * that does not fit throws "CustomUintFormatter value out of range"; reading zero-extends.
 */
template <int Bytes, bool BigEndian = false>
struct CustomUintFormatter {
    static_assert(Bytes > 0 && Bytes <= 8, "CustomUintFormatter takes 1 to 8 bytes");
    static constexpr uint64_t MAX = 0xFFFFFFFFFFFFFFFFULL >> (8 * (8 - Bytes));

    template <typename Stream, typename I>
    void Ser(Stream& s, I v) const
    {
        static_assert(std::is_integral_v<I>);
        bool in_range;
        if constexpr (std::is_signed_v<I>) {
            in_range = v >= 0 && static_cast<uint64_t>(v) <= MAX;
        } else {
            in_range = static_cast<uint64_t>(v) <= MAX;
        }
        if (!in_range) ThrowStreamFailure("CustomUintFormatter value out of range");
        std::array<std::byte, 8> buf;
        ser_detail::StoreLE(buf.data(), static_cast<uint64_t>(v));
        if constexpr (BigEndian) std::reverse(buf.begin(), buf.begin() + Bytes);
        s.write(std::span<const std::byte>{buf.data(), Bytes});
    }

    template <typename Stream, typename I>
    void Unser(Stream& s, I& v) const
    {
        static_assert(static_cast<uint64_t>(std::numeric_limits<I>::max()) >= MAX, "the target type must hold every value");
        std::array<std::byte, 8> buf{};
        s.read(std::span<std::byte>{buf.data(), Bytes});
        if constexpr (BigEndian) std::reverse(buf.begin(), buf.begin() + Bytes);
        v = static_cast<I>(ser_detail::LoadLE<uint64_t>(buf.data()));
    }
};

template <int Bytes>
using BigEndianFormatter = CustomUintFormatter<Bytes, true>;

/** An integer stored as a CompactSize; reading throws "CompactSize exceeds limit of type" when
 *  the value does not fit the target. */
template <bool RangeCheck>
struct CompactSizeFormatter {
    template <typename Stream, typename I>
    void Unser(Stream& s, I& v) const
    {
        static_assert(std::is_unsigned_v<I>, "CompactSize values are unsigned");
        const uint64_t n = ReadCompactSize(s, RangeCheck);
        if constexpr (sizeof(I) < sizeof(uint64_t)) {
            if (n > std::numeric_limits<I>::max()) ThrowStreamFailure("CompactSize exceeds limit of type");
        }
        v = static_cast<I>(n);
    }

    template <typename Stream, typename I>
    void Ser(Stream& s, I v) const
    {
        static_assert(std::is_unsigned_v<I>, "CompactSize values are unsigned");
        WriteCompactSize(s, v);
    }
};

/** A string of at most Limit bytes; a longer length read throws "String length limit exceeded"
 *  before anything is allocated. */
template <size_t Limit>
struct LimitedStringFormatter {
    template <typename Stream>
    void Unser(Stream& s, std::string& v) const;
    template <typename Stream>
    void Ser(Stream& s, const std::string& v) const;
};

/** The object's own serialization; the element formatter of VectorFormatter<DefaultFormatter>. */
struct DefaultFormatter {
    template <typename Stream, typename T>
    static void Ser(Stream& s, const T& t);
    template <typename Stream, typename T>
    static void Unser(Stream& s, T& t);
};

/** A vector whose elements use Formatter; read with the same bounded growth as any vector. */
template <typename Formatter>
struct VectorFormatter {
    template <typename Stream, typename V>
    void Ser(Stream& s, const V& v) const;
    template <typename Stream, typename V>
    void Unser(Stream& s, V& v) const;
};

// Declarations of every overload before any definition: the templates below call each other
// unqualified, and overloads for fundamental and std types are found only if already declared.

template <typename Stream, std::integral T>
void Serialize(Stream& s, T a);
template <typename Stream, std::integral T>
void Unserialize(Stream& s, T& a);

template <typename Stream, ByteType B, size_t N>
void Serialize(Stream& s, std::span<B, N> bytes);
template <typename Stream, ByteType B, size_t N>
void Unserialize(Stream& s, std::span<B, N> bytes);

template <typename Stream, typename C, typename Tr, typename A>
void Serialize(Stream& s, const std::basic_string<C, Tr, A>& str);
template <typename Stream, typename C, typename Tr, typename A>
void Unserialize(Stream& s, std::basic_string<C, Tr, A>& str);

template <typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v);
template <typename Stream, typename T, typename A>
void Unserialize(Stream& s, std::vector<T, A>& v);

template <typename Stream, unsigned int N, typename T, typename Sz, typename Df>
void Serialize(Stream& s, const prevector<N, T, Sz, Df>& v);
template <typename Stream, unsigned int N, typename T, typename Sz, typename Df>
void Unserialize(Stream& s, prevector<N, T, Sz, Df>& v);

template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const std::array<T, N>& a);
template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, std::array<T, N>& a);

template <typename Stream, typename K, typename V>
void Serialize(Stream& s, const std::pair<K, V>& p);
template <typename Stream, typename K, typename V>
void Unserialize(Stream& s, std::pair<K, V>& p);

template <typename Stream, typename T>
    requires requires(const T& t, Stream& s) { t.Serialize(s); }
void Serialize(Stream& s, const T& a);
template <typename Stream, typename T>
    requires requires(T& t, Stream& s) { t.Unserialize(s); }
void Unserialize(Stream& s, T&& a);

// Definitions.

template <typename Stream, std::integral T>
inline void Serialize(Stream& s, T a)
{
    if constexpr (std::is_same_v<T, bool>) {
        SerWriteInt<Stream, uint8_t>(s, a ? 1 : 0);
    } else {
        SerWriteInt(s, a);
    }
}

template <typename Stream, std::integral T>
inline void Unserialize(Stream& s, T& a)
{
    if constexpr (std::is_same_v<T, bool>) {
        a = SerReadInt<uint8_t>(s) != 0;
    } else {
        a = SerReadInt<T>(s);
    }
}

template <typename Stream, ByteType B, size_t N>
inline void Serialize(Stream& s, std::span<B, N> bytes)
{
    s.write(std::as_bytes(bytes));
}

template <typename Stream, ByteType B, size_t N>
inline void Unserialize(Stream& s, std::span<B, N> bytes)
{
    static_assert(!std::is_const_v<B>, "cannot read into a const span");
    s.read(std::as_writable_bytes(bytes));
}

namespace ser_detail {
/** Reads `n` bytes into a resizable byte container in MAX_VECTOR_ALLOCATE chunks, so storage
 *  grows only as fast as bytes actually arrive. */
template <typename Stream, typename V>
void ReadBytesChunked(Stream& s, V& v, uint64_t n)
{
    if constexpr (requires { s.UnreadBytes(); }) {
        // Bytes already in the stream's memory (a received message, say) are copied in one step,
        // without zeroing the storage first; a length past them takes the checked path below.
        const std::span<const std::byte> unread = s.UnreadBytes();
        if (n <= unread.size()) {
            const auto* first = reinterpret_cast<const typename V::value_type*>(unread.data());
            v.assign(first, first + n);
            s.ignore(n);
            return;
        }
    }
    v.clear();
    size_t done = 0;
    while (done < n) {
        const size_t chunk = std::min<uint64_t>(n - done, MAX_VECTOR_ALLOCATE);
        v.resize(done + chunk);
        s.read(std::as_writable_bytes(std::span{v.data() + done, chunk}));
        done += chunk;
    }
}

/** Reads `n` elements with `read_one(stream, element&)`, reserving at most MAX_VECTOR_ALLOCATE
 *  bytes of elements beyond those already read. */
template <typename Stream, typename V, typename ReadOne>
void ReadElementsBounded(Stream& s, V& v, uint64_t n, ReadOne read_one)
{
    using T = typename V::value_type;
    constexpr size_t STEP = std::max<size_t>(1, MAX_VECTOR_ALLOCATE / sizeof(T));
    v.clear();
    size_t target = 0;
    while (target < n) {
        target = std::min<uint64_t>(n, target + STEP);
        v.reserve(target);
        while (v.size() < target) {
            v.emplace_back();
            read_one(s, v.back());
        }
    }
}
} // namespace ser_detail

/** Reads a CompactSize length (range-checked), then that many bytes in bounded chunks, into a
 *  byte vector, byte string or byte prevector. */
template <typename Stream, typename V>
void UnserializeByteVector(Stream& s, V& v)
{
    ser_detail::ReadBytesChunked(s, v, ReadCompactSize(s));
}

/** Reads a CompactSize count (range-checked), then the elements with their own Unserialize,
 *  reserving storage in bounded steps. */
template <typename Stream, typename V>
void UnserializeVector(Stream& s, V& v)
{
    VectorFormatter<DefaultFormatter>().Unser(s, v);
}

template <typename Stream, typename C, typename Tr, typename A>
void Serialize(Stream& s, const std::basic_string<C, Tr, A>& str)
{
    static_assert(ByteType<C>, "only byte strings are serializable");
    WriteCompactSize(s, str.size());
    s.write(std::as_bytes(std::span{str.data(), str.size()}));
}

template <typename Stream, typename C, typename Tr, typename A>
void Unserialize(Stream& s, std::basic_string<C, Tr, A>& str)
{
    static_assert(ByteType<C>, "only byte strings are serializable");
    UnserializeByteVector(s, str);
}

template <typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v)
{
    if constexpr (ByteType<T>) {
        WriteCompactSize(s, v.size());
        s.write(std::as_bytes(std::span{v.data(), v.size()}));
    } else if constexpr (std::is_same_v<T, bool>) {
        WriteCompactSize(s, v.size());
        for (bool b : v) Serialize(s, b);
    } else {
        VectorFormatter<DefaultFormatter>().Ser(s, v);
    }
}

template <typename Stream, typename T, typename A>
void Unserialize(Stream& s, std::vector<T, A>& v)
{
    if constexpr (ByteType<T>) {
        UnserializeByteVector(s, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        const uint64_t n = ReadCompactSize(s);
        v.clear();
        // One byte per element on the wire, so growth is already bounded by the data read.
        for (uint64_t i = 0; i < n; ++i) v.push_back(SerReadInt<uint8_t>(s) != 0);
    } else {
        UnserializeVector(s, v);
    }
}

template <typename Stream, unsigned int N, typename T, typename Sz, typename Df>
void Serialize(Stream& s, const prevector<N, T, Sz, Df>& v)
{
    if constexpr (ByteType<T>) {
        WriteCompactSize(s, v.size());
        s.write(std::as_bytes(std::span{v.data(), v.size()}));
    } else {
        VectorFormatter<DefaultFormatter>().Ser(s, v);
    }
}

template <typename Stream, unsigned int N, typename T, typename Sz, typename Df>
void Unserialize(Stream& s, prevector<N, T, Sz, Df>& v)
{
    if constexpr (ByteType<T>) {
        UnserializeByteVector(s, v);
    } else {
        UnserializeVector(s, v);
    }
}

template <typename Stream, typename T, size_t N>
void Serialize(Stream& s, const std::array<T, N>& a)
{
    if constexpr (ByteType<T>) {
        s.write(std::as_bytes(std::span{a}));
    } else {
        for (const T& e : a) Serialize(s, e);
    }
}

template <typename Stream, typename T, size_t N>
void Unserialize(Stream& s, std::array<T, N>& a)
{
    if constexpr (ByteType<T>) {
        s.read(std::as_writable_bytes(std::span{a}));
    } else {
        for (T& e : a) Unserialize(s, e);
    }
}

template <typename Stream, typename K, typename V>
void Serialize(Stream& s, const std::pair<K, V>& p)
{
    Serialize(s, p.first);
    Serialize(s, p.second);
}

template <typename Stream, typename K, typename V>
void Unserialize(Stream& s, std::pair<K, V>& p)
{
    Unserialize(s, p.first);
    Unserialize(s, p.second);
}

template <typename Stream, typename T>
    requires requires(const T& t, Stream& s) { t.Serialize(s); }
inline void Serialize(Stream& s, const T& a)
{
    a.Serialize(s);
}

template <typename Stream, typename T>
    requires requires(T& t, Stream& s) { t.Unserialize(s); }
inline void Unserialize(Stream& s, T&& a)
{
    a.Unserialize(s);
}

template <typename Stream, typename T>
void DefaultFormatter::Ser(Stream& s, const T& t)
{
    Serialize(s, t);
}

template <typename Stream, typename T>
void DefaultFormatter::Unser(Stream& s, T& t)
{
    Unserialize(s, t);
}

template <typename Formatter>
template <typename Stream, typename V>
void VectorFormatter<Formatter>::Ser(Stream& s, const V& v) const
{
    Formatter formatter;
    WriteCompactSize(s, v.size());
    for (const auto& elem : v) formatter.Ser(s, elem);
}

template <typename Formatter>
template <typename Stream, typename V>
void VectorFormatter<Formatter>::Unser(Stream& s, V& v) const
{
    Formatter formatter;
    ser_detail::ReadElementsBounded(s, v, ReadCompactSize(s),
                                    [&](Stream& st, typename V::value_type& e) { formatter.Unser(st, e); });
}

template <size_t Limit>
template <typename Stream>
void LimitedStringFormatter<Limit>::Unser(Stream& s, std::string& v) const
{
    const uint64_t n = ReadCompactSize(s);
    if (n > Limit) ThrowStreamFailure("String length limit exceeded");
    ser_detail::ReadBytesChunked(s, v, n);
}

template <size_t Limit>
template <typename Stream>
void LimitedStringFormatter<Limit>::Ser(Stream& s, const std::string& v) const
{
    Serialize(s, v);
}

// Declaring a record's fields once for both directions:
//
//     class Record {
//         uint32_t m_version; std::vector<uint256> m_hashes;
//     public:
//         SERIALIZE_METHODS(Record, obj) { READWRITE(obj.m_version, obj.m_hashes); }
//     };
//
// `obj` is const when writing. SER_READ(obj, code) runs code only when reading, SER_WRITE(obj,
// code) only when writing (for fields stored in a different form than they are held).

struct ActionSerialize {
    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, const Args&... args) { (Serialize(s, args), ...); }
    template <typename Stream, typename Type, typename Fn>
    static void SerRead(Stream&, Type&&, Fn&&) {}
    template <typename Stream, typename Type, typename Fn>
    static void SerWrite(Stream& s, Type&& obj, Fn&& fn) { fn(s, std::forward<Type>(obj)); }
};

struct ActionUnserialize {
    template <typename Stream, typename... Args>
    static void SerReadWriteMany(Stream& s, Args&&... args) { (Unserialize(s, args), ...); }
    template <typename Stream, typename Type, typename Fn>
    static void SerRead(Stream& s, Type&& obj, Fn&& fn) { fn(s, std::forward<Type>(obj)); }
    template <typename Stream, typename Type, typename Fn>
    static void SerWrite(Stream&, Type&&, Fn&&) {}
};

#define SERIALIZE_METHODS(cls, obj)                                                   \
    template <typename Stream>                                                        \
    void Serialize(Stream& s) const                                                   \
    {                                                                                 \
        static_assert(std::is_same_v<const cls&, decltype(*this)>, "wrong class name"); \
        SerializationOps(*this, s, ActionSerialize{});                                \
    }                                                                                 \
    template <typename Stream>                                                        \
    void Unserialize(Stream& s)                                                       \
    {                                                                                 \
        SerializationOps(*this, s, ActionUnserialize{});                              \
    }                                                                                 \
    template <typename Stream, typename Type, typename Operation>                     \
    static void SerializationOps(Type& obj, Stream& s, Operation ser_action)

#define READWRITE(...) (ser_action.SerReadWriteMany(s, __VA_ARGS__))

/** The base-class part of a record, keeping its constness: READWRITE(AsBase<CBlockHeader>(obj)). */
template <typename Base, typename Derived>
    requires std::is_base_of_v<Base, Derived>
Base& AsBase(Derived& obj) { return static_cast<Base&>(obj); }
template <typename Base, typename Derived>
    requires std::is_base_of_v<Base, Derived>
const Base& AsBase(const Derived& obj) { return static_cast<const Base&>(obj); }
#define SER_READ(obj, code) \
    ser_action.SerRead(s, obj, [&]([[maybe_unused]] Stream& s, std::remove_const_t<Type>& obj) { code; })
#define SER_WRITE(obj, code) \
    ser_action.SerWrite(s, obj, [&]([[maybe_unused]] Stream& s, const Type& obj) { code; })

/**
 * A stream adapter that carries one serialization parameter (for example whether transactions
 * use the witness form) to every nested serializer, which asks for it with s.GetParams(). Reads
 * and writes go straight to the wrapped stream, which must outlive the adapter. The parameter is
 * copied (parameters are small value types), so `ParamsStream ps{s, Params{...}}` is safe.
 */
template <typename SubStream, typename Params>
class ParamsStream
{
    SubStream& m_substream;
    const Params m_params;

public:
    ParamsStream(SubStream& substream, const Params& params) : m_substream{substream}, m_params{params} {}
    ParamsStream(const ParamsStream&) = delete;
    ParamsStream& operator=(const ParamsStream&) = delete;

    template <typename U>
    ParamsStream& operator<<(const U& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
    template <typename U>
    ParamsStream& operator>>(U&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    void write(std::span<const std::byte> src) { m_substream.write(src); }
    void read(std::span<std::byte> dst) { m_substream.read(dst); }
    void ignore(size_t n) { m_substream.ignore(n); }
    bool empty() const { return m_substream.empty(); }
    size_t size() const { return m_substream.size(); }
    std::span<const std::byte> UnreadBytes() const requires requires(const SubStream& sub) { sub.UnreadBytes(); }
    {
        return m_substream.UnreadBytes();
    }

    const Params& GetParams() const { return m_params; }
};

/**
 * A sink that only counts the bytes serialized into it, in 64 bits. Every addition is checked: one
 * that would pass 2^64 - 1 throws ThrowSizeOverflow's failure and leaves the total unchanged.
 */
class CheckedSizeCounter
{
    uint64_t m_size{0};

public:
    void add(uint64_t n)
    {
        if (n > std::numeric_limits<uint64_t>::max() - m_size) ThrowSizeOverflow();
        m_size += n;
    }
    void addCompactSize(uint64_t value) { add(GetSizeOfCompactSize(value)); }
    void write(std::span<const std::byte> src) { add(src.size()); }

    template <typename T>
    CheckedSizeCounter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    uint64_t size() const { return m_size; }
};

/** The serialized size of `obj`, counted with overflow checks. */
template <typename T>
uint64_t CheckedSerializeSize(const T& obj)
{
    CheckedSizeCounter counter;
    counter << obj;
    return counter.size();
}

/** The serialized size of `obj` under a serialization parameter. */
template <typename T, typename Params>
uint64_t CheckedSerializeSize(const T& obj, const Params& params)
{
    CheckedSizeCounter counter;
    ParamsStream ps{counter, params};
    ps << obj;
    return counter.size();
}

#endif

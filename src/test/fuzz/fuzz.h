// The shared frame of the fuzz targets. Every target is one function over raw bytes, registered
// by name; the same functions are built into the libFuzzer binary (HALMIRET_FUZZ=ON, with clang
// and the sanitizers) and into the replayer of the normal build, which runs every file of a
// committed corpus through them. A target reports a finding by crashing: an abort (Check), a
// sanitizer report, or an exception that escapes it.
#ifndef HALMIRET_TEST_FUZZ_FUZZ_H
#define HALMIRET_TEST_FUZZ_FUZZ_H

#include <util/fs.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using FuzzBuffer = std::span<const uint8_t>;
using FuzzFunction = void (*)(FuzzBuffer);

struct FuzzTargetInfo {
    FuzzFunction run;
    /** Run once before the first input (may be null). */
    void (*init)();
};

/** Every target of this binary, by name. */
std::map<std::string_view, FuzzTargetInfo>& FuzzTargets();

struct FuzzRegistration {
    FuzzRegistration(std::string_view name, FuzzFunction run, void (*init)() = nullptr)
    {
        FuzzTargets().emplace(name, FuzzTargetInfo{run, init});
    }
};

/** Defines and registers a target: FUZZ_TARGET(json) { ... uses `buffer` ... } */
#define FUZZ_TARGET_INIT(name, init_fn)                                                      \
    static void FuzzTarget_##name(FuzzBuffer buffer);                                        \
    static const FuzzRegistration g_fuzz_registration_##name{#name, FuzzTarget_##name, init_fn}; \
    static void FuzzTarget_##name(FuzzBuffer buffer)
#define FUZZ_TARGET(name) FUZZ_TARGET_INIT(name, nullptr)

/** A finding: the fuzzer (or the replay) stops here with the input that led to it. */
inline void Check(bool condition)
{
    if (!condition) std::abort();
}

/** True while the normal build replays committed corpora, false under libFuzzer: a target that
 *  keeps state across inputs may give each seed a fresh start in the replay, so that a seed
 *  reaches what it is named after whatever ran before it, where libFuzzer could not afford it. */
extern bool g_fuzz_replay;

/** The signing context and the regression-test chain's parameters, which most targets need. */
void FuzzInitRegtest();

/** Reads a fuzz input front to back; past the end everything reads as zero or empty. */
class FuzzInput
{
public:
    explicit FuzzInput(FuzzBuffer buffer) : m_data{buffer} {}
    bool Empty() const { return m_pos >= m_data.size(); }
    size_t Remaining() const { return m_data.size() - m_pos; }
    uint8_t Byte() { return m_pos < m_data.size() ? m_data[m_pos++] : 0; }
    /** A little-endian number of `bytes` bytes. */
    uint64_t Bits(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t{Byte()} << (8 * i);
        return v;
    }
    uint16_t U16() { return static_cast<uint16_t>(Bits(2)); }
    uint32_t U32() { return static_cast<uint32_t>(Bits(4)); }
    /** Up to `n` bytes (fewer at the end). */
    std::vector<uint8_t> Bytes(size_t n)
    {
        n = std::min(n, Remaining());
        std::vector<uint8_t> out(m_data.begin() + m_pos, m_data.begin() + m_pos + n);
        m_pos += n;
        return out;
    }
    /** A piece with a two-byte length prefix (cut at the end of the input). */
    std::vector<uint8_t> Chunk() { return Bytes(U16()); }
    std::string Text(size_t n)
    {
        const auto bytes = Bytes(n);
        return std::string(bytes.begin(), bytes.end());
    }
    /** A piece ended by a newline (or by the end of the input): a way to cut text inputs. */
    std::string Line()
    {
        std::string out;
        while (!Empty()) {
            const char c = static_cast<char>(Byte());
            if (c == '\n') break;
            out.push_back(c);
        }
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(Remaining()); }
    std::string RestText() { return Text(Remaining()); }

private:
    FuzzBuffer m_data;
    size_t m_pos{0};
};

/** Writes `size` bytes at `dest`: `piece` over and over, the last copy cut short (nothing for an
 *  empty piece). Doubling copies cost a handful of memcpys where a byte-sized piece repeated a
 *  million times would otherwise cost a million instrumented stores. */
inline void FillRepeated(uint8_t* dest, std::span<const uint8_t> piece, size_t size)
{
    if (piece.empty() || size == 0) return;
    size_t filled = std::min(piece.size(), size);
    std::memcpy(dest, piece.data(), filled);
    while (filled < size) {
        const size_t n = std::min(filled, size - filled);
        std::memcpy(dest + filled, dest, n);
        filled += n;
    }
}

/** Appends `size` bytes to `out` as FillRepeated writes them: the targets that build a large
 *  input out of a small one use it. */
template <typename Bytes>
void AppendRepeated(Bytes& out, std::span<const uint8_t> piece, size_t size)
{
    if (piece.empty() || size == 0) return;
    const size_t start = out.size();
    out.resize(start + size);
    FillRepeated(reinterpret_cast<uint8_t*>(out.data()) + start, piece, size);
}

/** `buffer` as one file of this process (rewritten for every input, removed at exit), for the
 *  readers that take a path. */
const fs::path& FuzzWriteFile(FuzzBuffer buffer, std::string_view suffix = "");

#endif // HALMIRET_TEST_FUZZ_FUZZ_H

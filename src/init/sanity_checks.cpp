#include <init/sanity_checks.h>

#include <dbwrapper.h>
#include <util/endian.h>
#include <util/random.h>
#include <util/translation.h>

#include <array>
#include <cstdint>

namespace {

/** A shift-and-xor mix: a loop the optimiser unrolls and vectorises. */
constexpr uint64_t Mix(uint64_t x)
{
    for (int i = 0; i < 64; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

constexpr uint64_t MIX_SEED{0x9e3779b97f4a7c15};

} // namespace

bool CheckCompilerSanity()
{
    // The constant is folded at build time; the volatile seed forces the same code to run
    // optimised at run time.
    constexpr uint64_t folded = Mix(MIX_SEED);
    volatile uint64_t seed = MIX_SEED;
    if (Mix(seed) != folded) return false;

    // The byte-order helpers, which the optimiser turns into single moves and byte swaps.
    std::array<unsigned char, 8> bytes{};
    const uint64_t value = seed;
    WriteLE64(bytes.data(), value);
    return ReadLE64(bytes.data()) == value && ReadBE64(bytes.data()) == __builtin_bswap64(value) && bytes[0] == 0x15;
}

namespace kernel {

util::Result<void> SanityChecks(const Context&)
{
    if (const util::Result<void> db = DatabaseSanityCheck(); !db) {
        const bilingual_str error = util::ErrorString(db);
        return util::Error{{error.original + "\nDatabase sanity check failure. Aborting.",
                            error.translated + "\nDatabase sanity check failure. Aborting."}};
    }
    if (!CheckCompilerSanity()) return util::Error{Untranslated("Compiler optimization sanity check failure. Aborting.")};
    if (!CheckRandomSourceSanity()) return util::Error{Untranslated("OS cryptographic RNG sanity check failure. Aborting.")};
    return {};
}

} // namespace kernel

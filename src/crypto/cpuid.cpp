#include <crypto/cpuid.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <cstdint>
#endif

namespace {

CpuFeatures Detect() noexcept
{
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, nullptr) < 1) return f;
    __cpuid_count(1, 0, a, b, c, d);
    f.sse41 = (c >> 19) & 1;
    f.aesni = (c >> 25) & 1;
    const bool osxsave = (c >> 27) & 1;
    const bool avx = (c >> 28) & 1;
    bool ymm_saved = false;
    bool zmm_saved = false;
    if (osxsave && avx) {
        uint32_t lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymm_saved = (lo & 6) == 6; // XMM and YMM state enabled by the OS
        // and the opmask registers, the upper halves of ZMM0-15 and ZMM16-31: without all three
        // the OS would lose AVX-512 state on a context switch.
        zmm_saved = ymm_saved && (lo & 0xE0) == 0xE0;
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = ymm_saved && ((b >> 5) & 1);
        f.bmi2 = ((b >> 3) & 1) && ((b >> 8) & 1);
        f.shani = (b >> 29) & 1;
        f.avx512 = zmm_saved && ((b >> 16) & 1) && ((b >> 30) & 1) && ((b >> 31) & 1); // F, BW, VL
        f.avx512ifma = f.avx512 && ((b >> 21) & 1);
    }
#endif
    return f;
}

} // namespace

const CpuFeatures& GetCpuFeatures() noexcept
{
    static const CpuFeatures features = Detect();
    return features;
}

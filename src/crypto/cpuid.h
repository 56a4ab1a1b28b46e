// Processor features that select SIMD kernels at run time.
//
// The build never targets the build machine's processor: every kernel that needs an extension
// lives in its own translation unit compiled with that extension, and is reached only through a
// pointer chosen after asking the processor (CPUID) and, for the AVX family, the operating system
// (XGETBV: the OS must save the YMM registers on a context switch, or AVX code corrupts state).
// The answer is computed once and cached; GetCpuFeatures() is thread-safe and never fails: on a
// processor or compiler without CPUID every flag is false and only portable code runs.
#ifndef HALMIRET_CRYPTO_CPUID_H
#define HALMIRET_CRYPTO_CPUID_H

struct CpuFeatures {
    bool sse41{false};
    bool avx2{false};   //!< AVX2 instructions and OS support for YMM state
    bool bmi2{false};   //!< BMI1 and BMI2 (ANDN, RORX)
    bool shani{false};  //!< SHA-256 extensions (SHA-NI)
    bool aesni{false};
    //! AVX-512 F, BW and VL, and OS support for the opmask and all 512-bit register state
    bool avx512{false};
    //! AVX-512 IFMA (52-bit integer multiply-add), with the state support that avx512 requires
    bool avx512ifma{false};
};

//! The features of the processor this process runs on.
const CpuFeatures& GetCpuFeatures() noexcept;

#endif // HALMIRET_CRYPTO_CPUID_H

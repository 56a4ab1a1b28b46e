// Poly1305 over long runs of full blocks, four at a time in AVX2 registers (see poly1305_avx2.h).
// Compiled for AVX2 through the function attribute only, and reached only after the processor
// and OS have been checked for AVX2 support.
#include <crypto/poly1305_internal.h>

#if defined(__x86_64__) || defined(__i386__)
#include <crypto/poly1305_avx2.h>

namespace poly1305_internal {

__attribute__((target("avx2"))) void Avx2Blocks(uint64_t h[3], const uint64_t r[4][3], const unsigned char* m,
                                                std::size_t blocks) noexcept
{
    using namespace poly1305_avx2;
    Lanes p;
    Start(p, h, r);
    for (; blocks > 4; blocks -= 4, m += 64) Step(p.a, p.r4, m);
    Step(p.a, p.tail, m);
    Finish(p, h);
    Wipe(p);
    _mm256_zeroall();
}

} // namespace poly1305_internal

#else

namespace poly1305_internal {
void Avx2Blocks(uint64_t*, const uint64_t (*)[3], const unsigned char*, std::size_t) noexcept {}
} // namespace poly1305_internal

#endif

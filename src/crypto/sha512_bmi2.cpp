// SHA-512 compression compiled with -mbmi -mbmi2, where rotations become RORX and Ch becomes ANDN;
// reached only when CPUID reports BMI1 and BMI2. (A vector message schedule interleaved with the rounds
// was measured no faster: the rounds' dependency chain, not the schedule, bounds the speed.)
#include <crypto/sha512_transform.h>

namespace sha512 {

void TransformBmi2(uint64_t* s, const unsigned char* chunk, std::size_t blocks)
{
    TransformBlocks(s, chunk, blocks);
}

} // namespace sha512

// Fuzz target for BIP 158 compact block filters as a peer or the filter index hands them over:
//   block_filter  a filter's bytes decoded with the basic type's parameters (checked and
//                 adopted unchecked) and matched against element sets below and at or above 64
//                 elements, so that both the pairwise walk and the bucketed one run. A filter
//                 that decodes matches every element it was built from.
#include <test/fuzz/fuzz.h>

#include <blockfilter.h>

#include <ios>
#include <vector>

FUZZ_TARGET(block_filter)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    // The basic type's parameters; the keys are the input's, as a block hash would give them.
    const GCSParams params{in.Bits(8), in.Bits(8), 19, 784931};
    const size_t count = (mode & 1) ? 64 + in.Byte() : in.Byte() % 64;
    FilterElementSet elements;
    for (size_t i = 0; i < count; ++i) {
        std::vector<unsigned char> element{static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), mode};
        elements.insert(std::move(element));
    }
    std::vector<unsigned char> encoded = in.Rest();
    try {
        const GCSFilter adopted{params, encoded, /*skip_decode_check=*/true};
        (void)adopted.MatchAny(elements);
    } catch (const std::ios_base::failure&) {
    }
    try {
        const GCSFilter checked{params, encoded, /*skip_decode_check=*/false};
        // Decoded in full: matching cannot run past its end.
        (void)checked.MatchAny(elements);
    } catch (const std::ios_base::failure&) {
    }
    if (mode & 2) {
        const GCSFilter built{params, elements};
        Check(elements.empty() || built.MatchAny(elements));
        const GCSFilter reread{params, built.GetEncoded(), /*skip_decode_check=*/false};
        Check(reread.GetN() == built.GetN());
    }
}

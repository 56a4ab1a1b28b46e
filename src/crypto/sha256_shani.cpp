// SHA-256 with the x86 SHA extensions. Compiled with -msha -msse4.1; reached only when CPUID
// reports both.
//
// The rounds are written out in full (generated, one statement per lane) because the SHA round
// instruction is latency-bound: the message schedule for later groups is issued between the
// round pairs, where it runs for free, and the 2-way form interleaves two independent blocks so
// that each hides the other's round latency. TransformPair does the same for two streams of
// whole blocks, such as the transactions of a block.
#include <crypto/sha256_kernels.h>
#include <crypto/sha256_multiway.h>

#include <immintrin.h>
#include <utility>

// The padding block's schedule is read below with aligned 16-byte loads.
static_assert(alignof(sha256_multiway::PaddingSchedule) >= 16);

namespace sha256_shani {
namespace {

// The SHA instructions keep the state as two registers, ABEF and CDGH, rather than the natural
// A..H order; the conversions happen once per call, not per block.
inline void LoadState(const uint32_t* s, __m128i& abef, __m128i& cdgh)
{
    // Both loads are unaligned, so the eight words at s need no more than the alignment of
    // uint32_t. The names list the lanes from high to low: after this load lane 0 holds A and lane
    // 3 holds D, hence dcba.
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
    // Control 0xB1 swaps the two lanes within each half, and 0x1B on the next line reverses all
    // four. Counting from lane 0, A, B, C, D becomes B, A, D, C, and E, F, G, H becomes H, G, F,
    // E. Each pair then has the order the round instruction expects, with the earlier letter in
    // the higher lane.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    // The byte shift by 8 joins the upper half of efgh to the lower half of cdab, which gives F,
    // E, B, A from lane 0 upward. The blend takes the halves left over: its mask counts 16-bit
    // words, so 0xF0 picks lanes 2 and 3 from cdab and leaves lanes 0 and 1 from efgh, giving H,
    // G, D, C.
    abef = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
}

// Back to words in A..H order: `lo` = (A, B, C, D), `hi` = (E, F, G, H).
inline void UnpackState(__m128i abef, __m128i cdgh, __m128i& lo, __m128i& hi)
{
    // This is the exact inverse of LoadState. Lanes F, E, B, A are reversed to A, B, E, F, and
    // lanes H, G, D, C are swapped in pairs to G, H, C, D, so that each output register needs just
    // one half of each.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    // The blend keeps A, B in the low half and takes C, D from the high half of dchg. The shift on
    // the next line moves E, F down and puts G, H above them. The outputs are plain references, so
    // callers can also direct them into message registers, as TransformD64_2way does between its
    // two hashes.
    lo = _mm_blend_epi16(feba, dchg, 0xF0);
    hi = _mm_alignr_epi8(dchg, feba, 8);
}

// The shuffle indices reverse the four bytes inside each 32-bit lane and leave the lanes where
// they are. SHA-256 reads its message as big-endian words while x86 is little-endian: the bytes 61
// 62 63 80 must become the word 0x61626380. Applying the mask twice restores the input, so the
// same mask also turns digest words back into bytes.
inline __m128i ByteSwapMask() { return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL); }

// The argument counts groups of four rounds, not single rounds: LoadK(0) reads constants 0 to 3
// and LoadK(15) reads constants 60 to 63, so i must stay within 0 to 15. The load is an aligned
// one and faults unless the constant table starts on a 16-byte boundary.
inline __m128i LoadK(int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(sha256::K + 4 * i)); }

inline __m128i LoadMsg(const unsigned char* p, __m128i mask)
{
    // Message data may sit at any address, hence the unaligned load. The earliest word of the
    // sixteen bytes ends up in lane 0, which is the lane the round instruction consumes first.
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
}

} // namespace

// Folds whole 64-byte blocks into the state at s, in place, each block starting from the result of
// the one before. It adds no padding and no length, so the caller must supply those as part of the
// blocks. With blocks equal to zero, chunk is not read and the state is written back unchanged.
void Transform(uint32_t* s, const unsigned char* chunk, std::size_t blocks)
{
    const __m128i mask = ByteSwapMask();
    // In the message registers the first digit is the position in the schedule and the second is
    // the stream, here always 0. Thus m00 starts with words 0 to 3 and m30 with words 12 to 15,
    // and the four are then reused in turn for words 16 to 63.
    __m128i abef0, cdgh0, k, w0, m00, m10, m20, m30;
    LoadState(s, abef0, cdgh0);
    // The state stays in its two registers from one block to the next, so the blocks of one call
    // cannot be reordered or run side by side: each needs the finished state of its predecessor.
    for (; blocks; --blocks, chunk += 64) {
        m00 = LoadMsg(chunk, mask);
        m10 = LoadMsg(chunk + 16, mask);
        m20 = LoadMsg(chunk + 32, mask);
        m30 = LoadMsg(chunk + 48, mask);
        {
            // The rounds overwrite both registers, so the state before the block is kept here for
            // the addition that closes the block.
            const __m128i abef_in0 = abef0, cdgh_in0 = cdgh0;
            k = LoadK(0);
            // Each of the sixteen groups begins by adding four round constants to four message
            // words. The sum goes to w0 and not back into m00, because the plain message words are
            // still needed to derive later ones.
            w0 = _mm_add_epi32(m00, k);
            // One instruction does two rounds, using the two low lanes of w0, and returns the new
            // A, B, E, F. The new C, D, G, H are simply the old A, B, E, F, so no second
            // instruction is needed for them: for a moment cdgh0 holds the ABEF half and abef0 the
            // CDGH half.
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            // Control 0x0E moves lanes 2 and 3 down to lanes 0 and 1, where the round instruction
            // looks for its two inputs. What lands in the upper lanes does not matter.
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            // The operands are exchanged compared with the first round pair because the roles of
            // the two registers were exchanged by it. After this second pair each register again
            // holds what its name says, which is why the state is consistent only at the end of a
            // group.
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            k = LoadK(1);
            w0 = _mm_add_epi32(m10, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            // First half of computing words 16 to 19: to each of words 0 to 3 this adds the small
            // sigma-0 of the word after it, and the last of these needs word 4 from m10. It
            // destroys words 0 to 3, which is allowed only because group 0 has already used them.
            m00 = _mm_sha256msg1_epu32(m00, m10);
            k = LoadK(2);
            w0 = _mm_add_epi32(m20, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            m10 = _mm_sha256msg1_epu32(m10, m20);
            k = LoadK(3);
            w0 = _mm_add_epi32(m30, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            // Second half for words 16 to 19. The shift by 4 bytes across m30 and m20 yields words
            // 9 to 12, the ones seven places back, and the message instruction adds the small
            // sigma-1 of words 14 to 17, working out 16 and 17 itself on the way. It has to finish
            // before group 4, which consumes m00.
            m00 = _mm_sha256msg2_epu32(_mm_add_epi32(m00, _mm_alignr_epi8(m30, m20, 4)), m30);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            // This must stay after the update of m00 above, since that one reads words 9 to 11
            // from m20 and this line replaces them with partial sums for words 24 to 27.
            m20 = _mm_sha256msg1_epu32(m20, m30);
            k = LoadK(4);
            w0 = _mm_add_epi32(m00, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            // The pattern now moves on by one register per group. Here m10 becomes words 20 to 23
            // from its partial sums, words 13 to 16 taken across m30 and m00, and the freshly
            // finished words 18 and 19 in m00.
            m10 = _mm_sha256msg2_epu32(_mm_add_epi32(m10, _mm_alignr_epi8(m00, m30, 4)), m00);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            m30 = _mm_sha256msg1_epu32(m30, m00);
            k = LoadK(5);
            w0 = _mm_add_epi32(m10, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            m20 = _mm_sha256msg2_epu32(_mm_add_epi32(m20, _mm_alignr_epi8(m10, m00, 4)), m10);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            m00 = _mm_sha256msg1_epu32(m00, m10);
            k = LoadK(6);
            w0 = _mm_add_epi32(m20, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            m30 = _mm_sha256msg2_epu32(_mm_add_epi32(m30, _mm_alignr_epi8(m20, m10, 4)), m20);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            m10 = _mm_sha256msg1_epu32(m10, m20);
            k = LoadK(7);
            w0 = _mm_add_epi32(m30, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            // The registers have gone round once: m00 held words 16 to 19 and now becomes words 32
            // to 35, ready for group 8. The statements repeat every four groups with only the
            // constant index changed.
            m00 = _mm_sha256msg2_epu32(_mm_add_epi32(m00, _mm_alignr_epi8(m30, m20, 4)), m30);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            m20 = _mm_sha256msg1_epu32(m20, m30);
            k = LoadK(8);
            w0 = _mm_add_epi32(m00, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            m10 = _mm_sha256msg2_epu32(_mm_add_epi32(m10, _mm_alignr_epi8(m00, m30, 4)), m00);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            m30 = _mm_sha256msg1_epu32(m30, m00);
            k = LoadK(9);
            w0 = _mm_add_epi32(m10, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            m20 = _mm_sha256msg2_epu32(_mm_add_epi32(m20, _mm_alignr_epi8(m10, m00, 4)), m10);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            m00 = _mm_sha256msg1_epu32(m00, m10);
            k = LoadK(10);
            w0 = _mm_add_epi32(m20, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            m30 = _mm_sha256msg2_epu32(_mm_add_epi32(m30, _mm_alignr_epi8(m20, m10, 4)), m20);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            m10 = _mm_sha256msg1_epu32(m10, m20);
            k = LoadK(11);
            w0 = _mm_add_epi32(m30, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            m00 = _mm_sha256msg2_epu32(_mm_add_epi32(m00, _mm_alignr_epi8(m30, m20, 4)), m30);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            m20 = _mm_sha256msg1_epu32(m20, m30);
            k = LoadK(12);
            w0 = _mm_add_epi32(m00, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            m10 = _mm_sha256msg2_epu32(_mm_add_epi32(m10, _mm_alignr_epi8(m00, m30, 4)), m00);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            // Last of the preparatory message steps. It turns words 44 to 47 in m30 into partial
            // sums for words 60 to 63, the final four of the schedule, so groups 13 to 15 have no
            // such step.
            m30 = _mm_sha256msg1_epu32(m30, m00);
            k = LoadK(13);
            w0 = _mm_add_epi32(m10, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            m20 = _mm_sha256msg2_epu32(_mm_add_epi32(m20, _mm_alignr_epi8(m10, m00, 4)), m10);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            k = LoadK(14);
            w0 = _mm_add_epi32(m20, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            // Completes words 60 to 63, the last schedule words there are. Group 15 uses them and
            // derives nothing further.
            m30 = _mm_sha256msg2_epu32(_mm_add_epi32(m30, _mm_alignr_epi8(m20, m10, 4)), m20);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            k = LoadK(15);
            w0 = _mm_add_epi32(m30, k);
            cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
            w0 = _mm_shuffle_epi32(w0, 0x0E);
            abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
            // Adding the saved state closes the compression of the block. The lanes add separately
            // and wrap modulo 2^32, as SHA-256 requires, and no reordering is needed because both
            // operands have the same lane layout.
            abef0 = _mm_add_epi32(abef0, abef_in0);
            cdgh0 = _mm_add_epi32(cdgh0, cdgh_in0);
        }
    }
    // The words go back to s in natural order only after the last block, so s keeps its old
    // contents while the loop runs.
    __m128i lo, hi;
    UnpackState(abef0, cdgh0, lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), hi);
}

// Computes SHA-256 of SHA-256 for two separate 64-byte messages at once. It reads 128 bytes from
// in and writes two 32-byte digests to out. Each message takes three compressions: its data block,
// the padding block of the first hash, and one block holding the first digest. Registers ending in
// 0 belong to the first message, those ending in 1 to the second, and the two never mix.
void TransformD64_2way(unsigned char* out, const unsigned char* in)
{
    const __m128i mask = ByteSwapMask();
    __m128i init_abef, init_cdgh;
    // The converted initial state is kept for the whole call because it is needed twice, here for
    // the first hash and again when the second hash begins.
    LoadState(sha256::INITIAL_STATE, init_abef, init_cdgh);
    __m128i k, w0, w1;
    __m128i abef0 = init_abef, cdgh0 = init_cdgh, abef1 = init_abef, cdgh1 = init_cdgh;
    // Both inputs are loaded before anything is stored: out may be in.
    __m128i m00 = LoadMsg(in, mask), m10 = LoadMsg(in + 16, mask), m20 = LoadMsg(in + 32, mask), m30 = LoadMsg(in + 48, mask);
    // The second message starts 64 bytes into the input, directly after the first. Its registers
    // mirror those of the first message one for one.
    __m128i m01 = LoadMsg(in + 64, mask), m11 = LoadMsg(in + 80, mask), m21 = LoadMsg(in + 96, mask), m31 = LoadMsg(in + 112, mask);
    {
        // Both message blocks start from the same initial state, but separate copies are kept per
        // stream because the same closing step is used in the later compressions, where the two
        // states differ.
        const __m128i abef_in0 = abef0, cdgh_in0 = cdgh0;
        const __m128i abef_in1 = abef1, cdgh_in1 = cdgh1;
        // Both streams are always at the same round, so one load of the constants serves both of
        // them. Only the sums with the message words have to be separate.
        k = LoadK(0);
        w0 = _mm_add_epi32(m00, k);
        w1 = _mm_add_epi32(m01, k);
        // The two round instructions work on disjoint registers and can overlap in the processor.
        // Inside one stream each round pair depends on the one before it, so the order of the
        // statements ending in 0 among themselves, and of those ending in 1, has to be kept.
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        k = LoadK(1);
        w0 = _mm_add_epi32(m10, k);
        w1 = _mm_add_epi32(m11, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        // From here the schedule runs as in Transform, doubled. Every message step must combine
        // registers with the same final digit; using m11 in the line for m00 would leak words of
        // one message into the hash of the other.
        m00 = _mm_sha256msg1_epu32(m00, m10);
        m01 = _mm_sha256msg1_epu32(m01, m11);
        k = LoadK(2);
        w0 = _mm_add_epi32(m20, k);
        w1 = _mm_add_epi32(m21, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m10 = _mm_sha256msg1_epu32(m10, m20);
        m11 = _mm_sha256msg1_epu32(m11, m21);
        k = LoadK(3);
        w0 = _mm_add_epi32(m30, k);
        w1 = _mm_add_epi32(m31, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m00 = _mm_sha256msg2_epu32(_mm_add_epi32(m00, _mm_alignr_epi8(m30, m20, 4)), m30);
        m01 = _mm_sha256msg2_epu32(_mm_add_epi32(m01, _mm_alignr_epi8(m31, m21, 4)), m31);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        // For both streams the partial sums of m20 and m21 may be formed only now, after the two
        // lines that completed m00 and m01 have read the original words 9 to 11.
        m20 = _mm_sha256msg1_epu32(m20, m30);
        m21 = _mm_sha256msg1_epu32(m21, m31);
        k = LoadK(4);
        w0 = _mm_add_epi32(m00, k);
        w1 = _mm_add_epi32(m01, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m10 = _mm_sha256msg2_epu32(_mm_add_epi32(m10, _mm_alignr_epi8(m00, m30, 4)), m00);
        m11 = _mm_sha256msg2_epu32(_mm_add_epi32(m11, _mm_alignr_epi8(m01, m31, 4)), m01);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m30 = _mm_sha256msg1_epu32(m30, m00);
        m31 = _mm_sha256msg1_epu32(m31, m01);
        k = LoadK(5);
        w0 = _mm_add_epi32(m10, k);
        w1 = _mm_add_epi32(m11, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m20 = _mm_sha256msg2_epu32(_mm_add_epi32(m20, _mm_alignr_epi8(m10, m00, 4)), m10);
        m21 = _mm_sha256msg2_epu32(_mm_add_epi32(m21, _mm_alignr_epi8(m11, m01, 4)), m11);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m00 = _mm_sha256msg1_epu32(m00, m10);
        m01 = _mm_sha256msg1_epu32(m01, m11);
        k = LoadK(6);
        w0 = _mm_add_epi32(m20, k);
        w1 = _mm_add_epi32(m21, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m30 = _mm_sha256msg2_epu32(_mm_add_epi32(m30, _mm_alignr_epi8(m20, m10, 4)), m20);
        m31 = _mm_sha256msg2_epu32(_mm_add_epi32(m31, _mm_alignr_epi8(m21, m11, 4)), m21);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m10 = _mm_sha256msg1_epu32(m10, m20);
        m11 = _mm_sha256msg1_epu32(m11, m21);
        k = LoadK(7);
        w0 = _mm_add_epi32(m30, k);
        w1 = _mm_add_epi32(m31, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        // Words 32 to 35 of each message are completed here, one group before they are used in
        // group 8.
        m00 = _mm_sha256msg2_epu32(_mm_add_epi32(m00, _mm_alignr_epi8(m30, m20, 4)), m30);
        m01 = _mm_sha256msg2_epu32(_mm_add_epi32(m01, _mm_alignr_epi8(m31, m21, 4)), m31);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m20 = _mm_sha256msg1_epu32(m20, m30);
        m21 = _mm_sha256msg1_epu32(m21, m31);
        k = LoadK(8);
        w0 = _mm_add_epi32(m00, k);
        w1 = _mm_add_epi32(m01, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m10 = _mm_sha256msg2_epu32(_mm_add_epi32(m10, _mm_alignr_epi8(m00, m30, 4)), m00);
        m11 = _mm_sha256msg2_epu32(_mm_add_epi32(m11, _mm_alignr_epi8(m01, m31, 4)), m01);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m30 = _mm_sha256msg1_epu32(m30, m00);
        m31 = _mm_sha256msg1_epu32(m31, m01);
        k = LoadK(9);
        w0 = _mm_add_epi32(m10, k);
        w1 = _mm_add_epi32(m11, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m20 = _mm_sha256msg2_epu32(_mm_add_epi32(m20, _mm_alignr_epi8(m10, m00, 4)), m10);
        m21 = _mm_sha256msg2_epu32(_mm_add_epi32(m21, _mm_alignr_epi8(m11, m01, 4)), m11);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m00 = _mm_sha256msg1_epu32(m00, m10);
        m01 = _mm_sha256msg1_epu32(m01, m11);
        k = LoadK(10);
        w0 = _mm_add_epi32(m20, k);
        w1 = _mm_add_epi32(m21, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m30 = _mm_sha256msg2_epu32(_mm_add_epi32(m30, _mm_alignr_epi8(m20, m10, 4)), m20);
        m31 = _mm_sha256msg2_epu32(_mm_add_epi32(m31, _mm_alignr_epi8(m21, m11, 4)), m21);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m10 = _mm_sha256msg1_epu32(m10, m20);
        m11 = _mm_sha256msg1_epu32(m11, m21);
        k = LoadK(11);
        w0 = _mm_add_epi32(m30, k);
        w1 = _mm_add_epi32(m31, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m00 = _mm_sha256msg2_epu32(_mm_add_epi32(m00, _mm_alignr_epi8(m30, m20, 4)), m30);
        m01 = _mm_sha256msg2_epu32(_mm_add_epi32(m01, _mm_alignr_epi8(m31, m21, 4)), m31);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m20 = _mm_sha256msg1_epu32(m20, m30);
        m21 = _mm_sha256msg1_epu32(m21, m31);
        k = LoadK(12);
        w0 = _mm_add_epi32(m00, k);
        w1 = _mm_add_epi32(m01, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m10 = _mm_sha256msg2_epu32(_mm_add_epi32(m10, _mm_alignr_epi8(m00, m30, 4)), m00);
        m11 = _mm_sha256msg2_epu32(_mm_add_epi32(m11, _mm_alignr_epi8(m01, m31, 4)), m01);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        // These two lines prepare words 60 to 63 of each stream; nothing after them needs another
        // preparatory step, because the schedule ends at word 63.
        m30 = _mm_sha256msg1_epu32(m30, m00);
        m31 = _mm_sha256msg1_epu32(m31, m01);
        k = LoadK(13);
        w0 = _mm_add_epi32(m10, k);
        w1 = _mm_add_epi32(m11, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m20 = _mm_sha256msg2_epu32(_mm_add_epi32(m20, _mm_alignr_epi8(m10, m00, 4)), m10);
        m21 = _mm_sha256msg2_epu32(_mm_add_epi32(m21, _mm_alignr_epi8(m11, m01, 4)), m11);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        k = LoadK(14);
        w0 = _mm_add_epi32(m20, k);
        w1 = _mm_add_epi32(m21, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m30 = _mm_sha256msg2_epu32(_mm_add_epi32(m30, _mm_alignr_epi8(m20, m10, 4)), m20);
        m31 = _mm_sha256msg2_epu32(_mm_add_epi32(m31, _mm_alignr_epi8(m21, m11, 4)), m21);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        k = LoadK(15);
        w0 = _mm_add_epi32(m30, k);
        w1 = _mm_add_epi32(m31, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        // The result is the state after the data block, an intermediate value and not yet a
        // digest. It goes straight into the padding block without leaving the registers.
        abef0 = _mm_add_epi32(abef0, abef_in0);
        abef1 = _mm_add_epi32(abef1, abef_in1);
        cdgh0 = _mm_add_epi32(cdgh0, cdgh_in0);
        cdgh1 = _mm_add_epi32(cdgh1, cdgh_in1);
    }
    // The padding block of a 64-byte message is the same for every input: its schedule is a
    // constant.
    {
        // The states of the two streams differ from here on, since each has absorbed its own
        // message. These copies are what the rounds of the padding block are added to at its end.
        const __m128i abef_in0 = abef0, cdgh_in0 = cdgh0;
        const __m128i abef_in1 = abef1, cdgh_in1 = cdgh1;
        // The loaded values go into the rounds directly, so kw has to hold message word plus round
        // constant already summed. The padding starts with the word 0x80000000 and the first
        // constant is 0x428a2f98, so the first entry must be 0xc28a2f98. That removes both the
        // constant loads and all message instructions from this block.
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 0));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 0));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        // The index advances by four words per group, from 0 to 60, so the sixteen groups read
        // exactly 64 entries. Both streams read the same entries because the padding depends only
        // on the message length, which is 64 bytes for each.
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 4));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 4));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 8));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 8));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 12));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 12));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 16));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 16));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 20));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 20));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 24));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 24));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 28));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 28));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        // Halfway through the table, at entry 32. In the other blocks the message steps would sit
        // between the round pairs here; with every sum known beforehand there is nothing to put
        // there, and the order of the groups is the only dependency left.
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 32));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 32));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 36));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 36));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 40));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 40));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 44));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 44));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 48));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 48));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 52));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 52));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 56));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 56));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        // Entries 60 to 63 are the last ones, for rounds 60 to 63.
        w0 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 60));
        w1 = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_multiway::PADDING64.kw + 60));
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        // Adds the state from before the padding block, not the initial state. Afterwards the
        // registers hold the finished first digest of each message.
        abef0 = _mm_add_epi32(abef0, abef_in0);
        abef1 = _mm_add_epi32(abef1, abef_in1);
        cdgh0 = _mm_add_epi32(cdgh0, cdgh_in0);
        cdgh1 = _mm_add_epi32(cdgh1, cdgh_in1);
    }
    // The second hash's message is the first digest (its state words as they are), then the
    // padding of a 32-byte message.
    UnpackState(abef0, cdgh0, m00, m10);
    // The unpacked state has A in lane 0, the same place where LoadMsg puts message word 0, so the
    // digest can serve as words 0 to 7 at once. Writing it out as bytes and loading it again would
    // swap the bytes twice for the same result. This must happen before the state registers are
    // reset below.
    UnpackState(abef1, cdgh1, m01, m11);
    // The arguments run from lane 3 down to lane 0, so the padding marker lands in lane 0, which
    // is word 8. It is a single 1 bit directly after the 32 digest bytes, and words 9 to 11 are
    // zero.
    m20 = m21 = _mm_set_epi32(0, 0, 0, int(0x80000000u));
    // Lane 3 is word 15, the low half of the message length in bits: 32 bytes times 8 is 256. The
    // high half in word 14 is zero. Digest, marker and length fit into one block, so the second
    // hash needs only a single compression.
    m30 = m31 = _mm_set_epi32(256, 0, 0, 0);
    // The second hash is a new, independent SHA-256, so it starts from the initial state and does
    // not continue from the first digest, which now lives only in the message registers.
    abef0 = abef1 = init_abef;
    cdgh0 = cdgh1 = init_cdgh;
    {
        const __m128i abef_in0 = abef0, cdgh_in0 = cdgh0;
        const __m128i abef_in1 = abef1, cdgh_in1 = cdgh1;
        k = LoadK(0);
        // Words 0 to 7 differ between the streams while words 8 to 15 are the same constants. The
        // full schedule still has to be computed, because every word from 16 on depends on the
        // digest.
        w0 = _mm_add_epi32(m00, k);
        w1 = _mm_add_epi32(m01, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        k = LoadK(1);
        w0 = _mm_add_epi32(m10, k);
        w1 = _mm_add_epi32(m11, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m00 = _mm_sha256msg1_epu32(m00, m10);
        m01 = _mm_sha256msg1_epu32(m01, m11);
        k = LoadK(2);
        w0 = _mm_add_epi32(m20, k);
        w1 = _mm_add_epi32(m21, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        // Word 8 enters here as the neighbour of word 7. Its small sigma-0 is 0x11002000, from bit
        // 31 moving to bits 24, 13 and 28, so lane 3 becomes word 7 plus that value.
        m10 = _mm_sha256msg1_epu32(m10, m20);
        m11 = _mm_sha256msg1_epu32(m11, m21);
        k = LoadK(3);
        w0 = _mm_add_epi32(m30, k);
        w1 = _mm_add_epi32(m31, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        // Words 9 to 12 and word 14 are zero, so for word 16 this adds nothing to the partial sum.
        // Word 17 gains the small sigma-1 of the length 256, which is 0x00a00000: bit 8 rotated to
        // bits 23 and 21, and shifted out by the third term.
        m00 = _mm_sha256msg2_epu32(_mm_add_epi32(m00, _mm_alignr_epi8(m30, m20, 4)), m30);
        m01 = _mm_sha256msg2_epu32(_mm_add_epi32(m01, _mm_alignr_epi8(m31, m21, 4)), m31);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m20 = _mm_sha256msg1_epu32(m20, m30);
        m21 = _mm_sha256msg1_epu32(m21, m31);
        k = LoadK(4);
        w0 = _mm_add_epi32(m00, k);
        w1 = _mm_add_epi32(m01, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m10 = _mm_sha256msg2_epu32(_mm_add_epi32(m10, _mm_alignr_epi8(m00, m30, 4)), m00);
        m11 = _mm_sha256msg2_epu32(_mm_add_epi32(m11, _mm_alignr_epi8(m01, m31, 4)), m01);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m30 = _mm_sha256msg1_epu32(m30, m00);
        m31 = _mm_sha256msg1_epu32(m31, m01);
        k = LoadK(5);
        w0 = _mm_add_epi32(m10, k);
        w1 = _mm_add_epi32(m11, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m20 = _mm_sha256msg2_epu32(_mm_add_epi32(m20, _mm_alignr_epi8(m10, m00, 4)), m10);
        m21 = _mm_sha256msg2_epu32(_mm_add_epi32(m21, _mm_alignr_epi8(m11, m01, 4)), m11);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m00 = _mm_sha256msg1_epu32(m00, m10);
        m01 = _mm_sha256msg1_epu32(m01, m11);
        k = LoadK(6);
        w0 = _mm_add_epi32(m20, k);
        w1 = _mm_add_epi32(m21, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m30 = _mm_sha256msg2_epu32(_mm_add_epi32(m30, _mm_alignr_epi8(m20, m10, 4)), m20);
        m31 = _mm_sha256msg2_epu32(_mm_add_epi32(m31, _mm_alignr_epi8(m21, m11, 4)), m21);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m10 = _mm_sha256msg1_epu32(m10, m20);
        m11 = _mm_sha256msg1_epu32(m11, m21);
        k = LoadK(7);
        w0 = _mm_add_epi32(m30, k);
        w1 = _mm_add_epi32(m31, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        // By now the constant words are gone from the registers: m00 turns from words 16 to 19
        // into words 32 to 35, and from here on every input is a derived word of its own stream.
        m00 = _mm_sha256msg2_epu32(_mm_add_epi32(m00, _mm_alignr_epi8(m30, m20, 4)), m30);
        m01 = _mm_sha256msg2_epu32(_mm_add_epi32(m01, _mm_alignr_epi8(m31, m21, 4)), m31);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m20 = _mm_sha256msg1_epu32(m20, m30);
        m21 = _mm_sha256msg1_epu32(m21, m31);
        k = LoadK(8);
        w0 = _mm_add_epi32(m00, k);
        w1 = _mm_add_epi32(m01, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m10 = _mm_sha256msg2_epu32(_mm_add_epi32(m10, _mm_alignr_epi8(m00, m30, 4)), m00);
        m11 = _mm_sha256msg2_epu32(_mm_add_epi32(m11, _mm_alignr_epi8(m01, m31, 4)), m01);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m30 = _mm_sha256msg1_epu32(m30, m00);
        m31 = _mm_sha256msg1_epu32(m31, m01);
        k = LoadK(9);
        w0 = _mm_add_epi32(m10, k);
        w1 = _mm_add_epi32(m11, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m20 = _mm_sha256msg2_epu32(_mm_add_epi32(m20, _mm_alignr_epi8(m10, m00, 4)), m10);
        m21 = _mm_sha256msg2_epu32(_mm_add_epi32(m21, _mm_alignr_epi8(m11, m01, 4)), m11);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m00 = _mm_sha256msg1_epu32(m00, m10);
        m01 = _mm_sha256msg1_epu32(m01, m11);
        k = LoadK(10);
        w0 = _mm_add_epi32(m20, k);
        w1 = _mm_add_epi32(m21, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m30 = _mm_sha256msg2_epu32(_mm_add_epi32(m30, _mm_alignr_epi8(m20, m10, 4)), m20);
        m31 = _mm_sha256msg2_epu32(_mm_add_epi32(m31, _mm_alignr_epi8(m21, m11, 4)), m21);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m10 = _mm_sha256msg1_epu32(m10, m20);
        m11 = _mm_sha256msg1_epu32(m11, m21);
        k = LoadK(11);
        w0 = _mm_add_epi32(m30, k);
        w1 = _mm_add_epi32(m31, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m00 = _mm_sha256msg2_epu32(_mm_add_epi32(m00, _mm_alignr_epi8(m30, m20, 4)), m30);
        m01 = _mm_sha256msg2_epu32(_mm_add_epi32(m01, _mm_alignr_epi8(m31, m21, 4)), m31);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        m20 = _mm_sha256msg1_epu32(m20, m30);
        m21 = _mm_sha256msg1_epu32(m21, m31);
        k = LoadK(12);
        w0 = _mm_add_epi32(m00, k);
        w1 = _mm_add_epi32(m01, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m10 = _mm_sha256msg2_epu32(_mm_add_epi32(m10, _mm_alignr_epi8(m00, m30, 4)), m00);
        m11 = _mm_sha256msg2_epu32(_mm_add_epi32(m11, _mm_alignr_epi8(m01, m31, 4)), m01);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        // As in the first block, the preparatory steps end at group 12 with the partial sums for
        // words 60 to 63.
        m30 = _mm_sha256msg1_epu32(m30, m00);
        m31 = _mm_sha256msg1_epu32(m31, m01);
        k = LoadK(13);
        w0 = _mm_add_epi32(m10, k);
        w1 = _mm_add_epi32(m11, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        m20 = _mm_sha256msg2_epu32(_mm_add_epi32(m20, _mm_alignr_epi8(m10, m00, 4)), m10);
        m21 = _mm_sha256msg2_epu32(_mm_add_epi32(m21, _mm_alignr_epi8(m11, m01, 4)), m11);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        k = LoadK(14);
        w0 = _mm_add_epi32(m20, k);
        w1 = _mm_add_epi32(m21, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        // The final schedule words are completed one group before their use, and the last group
        // below consists of rounds alone.
        m30 = _mm_sha256msg2_epu32(_mm_add_epi32(m30, _mm_alignr_epi8(m20, m10, 4)), m20);
        m31 = _mm_sha256msg2_epu32(_mm_add_epi32(m31, _mm_alignr_epi8(m21, m11, 4)), m21);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        k = LoadK(15);
        w0 = _mm_add_epi32(m30, k);
        w1 = _mm_add_epi32(m31, k);
        cdgh0 = _mm_sha256rnds2_epu32(cdgh0, abef0, w0);
        cdgh1 = _mm_sha256rnds2_epu32(cdgh1, abef1, w1);
        w0 = _mm_shuffle_epi32(w0, 0x0E);
        w1 = _mm_shuffle_epi32(w1, 0x0E);
        abef0 = _mm_sha256rnds2_epu32(abef0, cdgh0, w0);
        abef1 = _mm_sha256rnds2_epu32(abef1, cdgh1, w1);
        // The copies added here equal the initial state, since the second hash has only this one
        // block. The sums are the final digest words.
        abef0 = _mm_add_epi32(abef0, abef_in0);
        abef1 = _mm_add_epi32(abef1, abef_in1);
        cdgh0 = _mm_add_epi32(cdgh0, cdgh_in0);
        cdgh1 = _mm_add_epi32(cdgh1, cdgh_in1);
    }
    __m128i lo, hi;
    UnpackState(abef0, cdgh0, lo, hi);
    // The state words are swapped back to big-endian bytes before storing, because a digest is a
    // byte string. Transform skips this, as it returns the state as native words.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(lo, mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(hi, mask));
    // The same two temporaries are reused, so the first digest must be stored before this call.
    // The second digest fills bytes 32 to 63 of out.
    UnpackState(abef1, cdgh1, lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_shuffle_epi8(lo, mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_shuffle_epi8(hi, mask));
}

namespace {

// One stream of TransformPair: its state and the four message-schedule registers of its block.
struct Stream {
    // The array m is used as a ring: group G finds its four words in m[G % 4], and each slot is
    // overwritten in steps with the words needed four groups later. The slots hold a valid block
    // only right after LoadBlock; after the sixteen groups they contain the end of the schedule.
    __m128i abef, cdgh, m[4];
};

// Four rounds of group `g` on `x`, then the schedule words that later groups need: the SHA
// message instructions for group g + 1 and g + 3 are issued here, beside the rounds.
template <int G>
inline void Group(Stream& x)
{
    // G is a template parameter, so the ring indices and the conditions below are settled at
    // compile time and no branch or modulo remains at run time. For G = 6 the words come from m[2]
    // and the constants are number 24 to 27.
    __m128i w = _mm_add_epi32(x.m[G % 4], LoadK(G));
    x.cdgh = _mm_sha256rnds2_epu32(x.cdgh, x.abef, w);
    // Derived words are first needed by group 4 and last by group 15, and each set is completed
    // one group ahead, hence the range 3 to 14. For a smaller G the next slot still holds original
    // message words that must not be altered.
    if constexpr (G >= 3 && G <= 14) {
        __m128i& next = x.m[(G + 1) % 4];
        // The slot received its preparatory step two groups earlier, and only the second half
        // remains. With G = 3, m[3] and m[2] supply words 9 to 12, and m[3] supplies words 14 and
        // 15, which turns m[0] into words 16 to 19.
        next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(x.m[G % 4], x.m[(G + 3) % 4], 4)), x.m[G % 4]);
    }
    // The sum w was formed before the schedule update and does not depend on the slot being
    // changed, so that update can sit between the two round pairs.
    w = _mm_shuffle_epi32(w, 0x0E);
    x.abef = _mm_sha256rnds2_epu32(x.abef, x.cdgh, w);
    // Slot G - 1 has been used by its own group and can now be turned into partial sums for group
    // G + 3. The range ends at 12 because 12 + 3 is 15, the last group; it begins at 1 because
    // group 0 has no predecessor.
    if constexpr (G >= 1 && G <= 12) {
        __m128i& prev = x.m[(G + 3) % 4];
        // This has to follow the completion step above, which reads the same slot in its
        // unmodified form through the index (G + 3) % 4. With the two exchanged, the words seven
        // places back would already be partial sums.
        prev = _mm_sha256msg1_epu32(prev, x.m[G % 4]);
    }
}

// The sixteen groups of one block for both streams, alternating, so that each stream's rounds
// run while the other's wait for their latency.
template <int... G>
inline void Groups(Stream& a, Stream& b, std::integer_sequence<int, G...>)
{
    ((Group<G>(a), Group<G>(b)), ...);
}

// Refills all four slots from the next 64 bytes and leaves the chaining state alone. It is needed
// before every run of Groups, because the groups use the ring up as they go.
inline void LoadBlock(Stream& x, const unsigned char* chunk, __m128i mask)
{
    for (int i = 0; i < 4; ++i) x.m[i] = LoadMsg(chunk + 16 * i, mask);
}

inline void StoreState(uint32_t* s, const Stream& x)
{
    // The state is written as native words in A to H order without a byte swap, so the result can
    // be fed to LoadState again by a later call.
    __m128i lo, hi;
    UnpackState(x.abef, x.cdgh, lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), hi);
}

} // namespace

// Advances two independent states over the same number of blocks each; streams of unequal length
// need the surplus handled by another call. As in Transform, padding is up to the caller and zero
// blocks leave both states as they were. The message ranges are only read and may overlap, but s0
// and s1 must be different states, since the second store would otherwise replace the first
// result.
void TransformPair(uint32_t* s0, const unsigned char* c0, uint32_t* s1, const unsigned char* c1, std::size_t blocks)
{
    const __m128i mask = ByteSwapMask();
    Stream a, b;
    // Both states are converted before the loop and converted back after it, so the cost of
    // reordering the lanes does not grow with the number of blocks.
    LoadState(s0, a.abef, a.cdgh);
    LoadState(s1, b.abef, b.cdgh);
    for (; blocks; --blocks, c0 += 64, c1 += 64) {
        // Only the chaining values are saved, not the whole stream, because the message slots are
        // reloaded for every block anyway.
        const __m128i a_abef = a.abef, a_cdgh = a.cdgh, b_abef = b.abef, b_cdgh = b.cdgh;
        LoadBlock(a, c0, mask);
        LoadBlock(b, c1, mask);
        // The sequence 0 to 15 expands into sixteen calls per stream. The comma fold in Groups
        // fixes their order: group 0 of a, group 0 of b, group 1 of a, and so on, which keeps each
        // stream's own groups in ascending order as its state and ring require.
        Groups(a, b, std::make_integer_sequence<int, 16>{});
        // Each stream gets back its own saved state. This must be done before the next LoadBlock
        // and Groups, as the sum is the starting state of the following block.
        a.abef = _mm_add_epi32(a.abef, a_abef);
        a.cdgh = _mm_add_epi32(a.cdgh, a_cdgh);
        b.abef = _mm_add_epi32(b.abef, b_abef);
        b.cdgh = _mm_add_epi32(b.cdgh, b_cdgh);
    }
    // Nothing is written to s0 or s1 before this point, so the two arrays change only once the
    // blocks of both streams have been processed.
    StoreState(s0, a);
    StoreState(s1, b);
}

} // namespace sha256_shani

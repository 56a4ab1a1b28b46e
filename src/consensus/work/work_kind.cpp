/*
 * Finds the rule set a block header is judged by and runs its proof-of-work test. The version bits
 * give an id, the id indexes a constant table of stateless objects, and the object found there
 * checks the height, the extension fields and then the hash against the target decoded from nBits.
 * CheckProofOfWorkForKind walks that path with the field tests ahead of the hashing, and its later
 * steps rely on the earlier ones having passed.
 */
#include <consensus/work/work_kind.h>

#include <consensus/work/fp8gym.h>
#include <consensus/work/poseidon2.h>
#include <crypto/hash.h>
#include <primitives/block.h>
#include <util/check.h>

#include <algorithm>
#include <limits>

namespace {

// The extension fields a kind may forbid or clear (txcount and height are never touched here).
enum ExtensionField : unsigned {
    NONCE2 = 1 << 0,
    NONCE3 = 1 << 1,
    EXTRANONCE = 1 << 2,
    TIME_OFFSET = 1 << 3,
    HEADER_FLAGS = 1 << 4,
    XOR_KEY_MASK_CLEAR_BITS = 1 << 5,
    XOR_KEY = 1 << 6,
    MM_RHS = 1 << 7,
    // 0xFF, one bit for each of the eight fields above. A ninth field needs a larger shift here
    // and its own term in both FieldsZero and ClearFields.
    ALL_FIELDS = (1 << 8) - 1,
};

constexpr unsigned BLAKE2B_FORBIDDEN = 0;
constexpr unsigned BLAKE2B_CLEARED = XOR_KEY_MASK_CLEAR_BITS | XOR_KEY;
constexpr unsigned SHA256D_FORBIDDEN = ALL_FIELDS;
constexpr unsigned SHA256D_CLEARED = ALL_FIELDS;
constexpr unsigned FP8GYM_FORBIDDEN = TIME_OFFSET | HEADER_FLAGS | XOR_KEY_MASK_CLEAR_BITS | XOR_KEY | MM_RHS;
constexpr unsigned FP8GYM_CLEARED = FP8GYM_FORBIDDEN;
constexpr unsigned POSEIDON2_FORBIDDEN = HEADER_FLAGS | XOR_KEY_MASK_CLEAR_BITS | XOR_KEY;
constexpr unsigned POSEIDON2_CLEARED = POSEIDON2_FORBIDDEN;

template <typename A>
bool AllZero(const A& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

//! True when every field in `fields` is zero.
bool FieldsZero(const CBlockHeader& h, unsigned fields)
{
    // A term fails only for a field that is both selected and non-zero, so a mask of 0 accepts
    // every header. With TIME_OFFSET selected alone, a nonce2 of 7 is ignored but a time_offset of
    // 5 gives false.
    return !((fields & NONCE2) && h.nonce2 != 0) && !((fields & NONCE3) && h.nonce3 != 0) &&
           !((fields & EXTRANONCE) && !AllZero(h.extranonce)) && !((fields & TIME_OFFSET) && h.time_offset != 0) &&
           !((fields & HEADER_FLAGS) && h.header_flags != 0) &&
           !((fields & XOR_KEY_MASK_CLEAR_BITS) && h.xor_key_mask_clear_bits != 0) &&
           !((fields & XOR_KEY) && !AllZero(h.xor_key)) && !((fields & MM_RHS) && !h.mm_rhs.IsNull());
}

// After a call, FieldsZero with the same mask is true. Each kind's cleared mask contains its
// forbidden mask, so ClearExtensionFields is enough to make CheckExtensionFields pass; keep that
// containment when editing the masks.
void ClearFields(CBlockHeader& h, unsigned fields)
{
    if (fields & NONCE2) h.nonce2 = 0;
    if (fields & NONCE3) h.nonce3 = 0;
    if (fields & EXTRANONCE) h.extranonce = {};
    if (fields & TIME_OFFSET) h.time_offset = 0;
    if (fields & HEADER_FLAGS) h.header_flags = 0;
    if (fields & XOR_KEY_MASK_CLEAR_BITS) h.xor_key_mask_clear_bits = 0;
    if (fields & XOR_KEY) h.xor_key = {};
    if (fields & MM_RHS) h.mm_rhs.SetNull();
}

uint256 Poseidon2WorkHash(const CBlockHeader& header)
{
    // The sponge's first output byte becomes the most significant byte of the number.
    const Poseidon2Output out = Poseidon2HeaderHash(header);
    uint256 hash;
    std::reverse_copy(out.begin(), out.begin() + 32, hash.begin());
    return hash;
}

// Constant-initialised, so the registry is usable from any static initialiser.
constinit const Consensus::Blake2bWork g_blake2b_work;
constinit const Consensus::Sha256dWork g_sha256d_work;
constinit const Consensus::Fp8GymWork g_fp8gym_work;
constinit const Consensus::Poseidon2Work g_poseidon2_work;
// The position is the id: entry 2 must be the object whose Id() is 2, because GetWorkKindById
// indexes this table directly while TargetFromWork picks its limits by Id().
const Consensus::WorkKind* const g_work_kinds[Consensus::WORK_KIND_COUNT] = {
    &g_blake2b_work, &g_sha256d_work, &g_fp8gym_work, &g_poseidon2_work};

} // namespace

namespace Consensus {

bool WorkKind::IsActive(int32_t height) const
{
    // The range is half-open: start 100 and end 200 cover heights 100 to 199. With both defaults
    // of 0, any non-negative height is active and a negative one is not.
    return height >= StartHeight() && (EndHeight() == 0 || height < EndHeight());
}

uint32_t WorkKind::TargetFromWork(const arith_uint256& work_scale, const Params& params) const
{
    const arith_uint256 w = work_scale == 0 ? arith_uint256{1} : work_scale;
    // Target and work are inverse: a unit target of 1000 gives 250 at scale 4. At scale 5000 the
    // division gives 0, which DecodeWorkTarget would refuse, so it is raised to 1.
    arith_uint256 t = BlobToArithUint256(params.kindUnitTargets[Id()]) / w;
    if (t == 0) t = 1;
    const arith_uint256 limit = BlobToArithUint256(params.kindPowLimits[Id()]);
    if (t > limit) t = limit;
    // The compact form keeps only the leading digits and drops the rest, as 0x12345678 becomes
    // 0x12345600. It rounds down, so the result cannot climb back over the limit applied above.
    return t.GetCompact();
}

std::optional<uint256> Blake2bWork::WorkHash(const CBlockHeader& header) const { return header.GetHash(); }
bool Blake2bWork::CheckExtensionFields(const CBlockHeader& header) const { return FieldsZero(header, BLAKE2B_FORBIDDEN); }
void Blake2bWork::ClearExtensionFields(CBlockHeader& header) const { ClearFields(header, BLAKE2B_CLEARED); }
bool Blake2bWork::CheckProofOfWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const
{
    return CheckWorkTarget(header.GetHash(), nBits, params.kindPowLimits[WORK_KIND_BLAKE2B]);
}

// The sha256d, fp8gym and poseidon2 hashes are defined over the 166-byte form only. A classic
// header never gets here through CheckProofOfWorkForKind; a direct caller gets no hash and a
// failed check instead of the hash functions' fatal assertion.
std::optional<uint256> Sha256dWork::WorkHash(const CBlockHeader& header) const
{
    if (!header.header_v2) return std::nullopt;
    return WorkDigest(header);
}
bool Sha256dWork::CheckExtensionFields(const CBlockHeader& header) const { return FieldsZero(header, SHA256D_FORBIDDEN); }
void Sha256dWork::ClearExtensionFields(CBlockHeader& header) const { ClearFields(header, SHA256D_CLEARED); }
bool Sha256dWork::CheckProofOfWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const
{
    return header.header_v2 && CheckWorkTarget(WorkDigest(header), nBits, params.kindPowLimits[WORK_KIND_SHA256D]);
}

std::optional<uint256> Fp8GymWork::WorkHash(const CBlockHeader& header) const { return Hash(header); }
bool Fp8GymWork::CheckExtensionFields(const CBlockHeader& header) const { return FieldsZero(header, FP8GYM_FORBIDDEN); }
void Fp8GymWork::ClearExtensionFields(CBlockHeader& header) const { ClearFields(header, FP8GYM_CLEARED); }
std::optional<uint256> Fp8GymWork::Hash(const CBlockHeader& header) const
{
    if (!header.header_v2) return std::nullopt;
    return Fp8GymHash(header);
}
bool Fp8GymWork::CheckProofOfWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const
{
    // The hash costs milliseconds; a peer's bad nBits must not buy that for free.
    const auto target = DecodeWorkTarget(nBits, params.kindPowLimits[WORK_KIND_FP8GYM]);
    if (!target) return false;
    const auto hash = Hash(header);
    // CheckWorkTarget takes a finished hash, so using it here would lose the early exit; the
    // comparison is spelled out instead. An empty hash ends the test before it is dereferenced.
    return hash && BlobToArithUint256(*hash) < *target;
}

std::optional<uint256> Poseidon2Work::WorkHash(const CBlockHeader& header) const
{
    if (!header.header_v2) return std::nullopt;
    return Poseidon2WorkHash(header);
}
bool Poseidon2Work::CheckExtensionFields(const CBlockHeader& header) const { return FieldsZero(header, POSEIDON2_FORBIDDEN); }
void Poseidon2Work::ClearExtensionFields(CBlockHeader& header) const { ClearFields(header, POSEIDON2_CLEARED); }
bool Poseidon2Work::CheckProofOfWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const
{
    return header.header_v2 && CheckWorkTarget(Poseidon2WorkHash(header), nBits, params.kindPowLimits[WORK_KIND_POSEIDON2]);
}

} // namespace Consensus

const Consensus::WorkKind* GetWorkKindById(uint32_t id)
{
    return id < Consensus::WORK_KIND_COUNT ? g_work_kinds[id] : nullptr;
}

std::optional<uint8_t> WorkKindFromVersion(uint32_t wire_version, uint32_t reserved_mask)
{
    if (!(wire_version & BLOCK_HEADER_V2_BIT)) return std::nullopt;
    if (wire_version & reserved_mask) return std::nullopt;
    // 0x80000200 shifted right by 8 is 0x00800002, and the low two bits give kind 2. The mask of 3
    // drops the version bits above bit 9.
    return static_cast<uint8_t>((wire_version >> WORK_KIND_VERSION_SHIFT) & 3);
}

std::optional<uint8_t> HeaderWorkKind(const CBlockHeader& header, const Consensus::Params& params)
{
    const bool reserved = header.height < 0 || header.height < params.nVersionReservedUnlockHeight;
    // A mask of 0 switches the reserved-bit test off, so from the unlock height on only the
    // version-2 bit decides whether a header has a kind.
    return WorkKindFromVersion(header.WireVersion(), reserved ? WORK_KIND_RESERVED_MASK : 0);
}

void SetWorkKind(CBlockHeader& header, uint8_t id)
{
    // An id of 4 would shift to 0x400, outside the kind bits and inside WORK_KIND_RESERVED_MASK.
    Assert(id < Consensus::WORK_KIND_COUNT);
    header.header_v2 = true;
    uint32_t version = static_cast<uint32_t>(header.nVersion);
    version = (version & ~WORK_KIND_VERSION_MASK) | (uint32_t{id} << WORK_KIND_VERSION_SHIFT);
    // Only id 0 can get here, since other ids set bit 8 or 9. Version 1 with id 0 becomes 4;
    // version 1 with id 1 is 0x101 and stays so.
    if ((version & ~uint32_t{3}) == 0) version = (version & ~uint32_t{0xFF}) | 4;
    header.nVersion = static_cast<int32_t>(version);
}

bool IsWorkKindActiveForHeader(const CBlockHeader& header, const Consensus::Params& params)
{
    if (!header.header_v2) return false;
    const auto id = HeaderWorkKind(header, params);
    if (!id) return false;
    const Consensus::WorkKind* kind = GetWorkKindById(*id);
    return kind && kind->IsActive(header.height) && kind->CheckExtensionFields(header);
}

bool CheckProofOfWorkForKind(const CBlockHeader& header, const Consensus::Params& params)
{
    if (!IsWorkKindActiveForHeader(header, params)) return false;
    // The genesis block of a network need not meet its own target. The exemption is keyed on the
    // identity, which only the genesis header itself has; a null previous hash (which the genesis
    // also has) only spares other headers the identity computation.
    if (header.hashPrevBlock.IsNull() && GetBlockIdentity(header) == params.hashGenesisBlock) return true;
    // The gate at the top already made both lookups succeed for this header, so neither the empty
    // optional nor the null pointer can occur. Do not move this line above it.
    const Consensus::WorkKind* kind = GetWorkKindById(*HeaderWorkKind(header, params));
    return kind->CheckProofOfWork(header, header.nBits, params);
}

std::optional<arith_uint256> DecodeWorkTarget(uint32_t nBits, const uint256& limit)
{
    bool negative = false;
    bool overflow = false;
    arith_uint256 target;
    target.SetCompact(nBits, &negative, &overflow);
    // The two flags must be tested as well as the value, because SetCompact reports a sign or an
    // overflow only through them. A target equal to the limit is accepted; 0x01003456 decodes to 0
    // and is refused.
    if (negative || overflow || target == 0 || target > BlobToArithUint256(limit)) return std::nullopt;
    return target;
}

bool CheckWorkTarget(const uint256& hash, uint32_t nBits, const uint256& limit)
{
    const auto target = DecodeWorkTarget(nBits, limit);
    return target && BlobToArithUint256(hash) < *target;
}

std::optional<arith_uint256> ScalePowLimits(const arith_uint256& base, uint64_t f1, uint64_t f2)
{
    if (f1 == 0 || f2 == 0 || base == 0) return std::nullopt;
    const arith_uint256 max = ~arith_uint256{};
    arith_uint256 r = base;
    for (const uint64_t f : {f1, f2}) {
        const arith_uint256 factor{f};
        // Multiplication wraps at 256 bits, so the test comes first. Scaled down to a maximum of
        // 255 and a factor of 32, the quotient is 7: r = 7 gives 224 and passes, r = 8 would give
        // 256 and is refused.
        if (r > max / factor) return std::nullopt;
        r *= factor;
    }
    return r;
}

uint256 WorkDigest(const CBlockHeader& header)
{
    const std::vector<unsigned char> bytes = SerializeHeaderV2(header);
    Assert(bytes.size() == BLOCK_HEADER_V2_SERIALIZED_SIZE);
    // The remaining 86 bytes do not enter the digest.
    return Hash(std::span{bytes}.first(BLOCK_HEADER_CLASSIC_SERIALIZED_SIZE));
}

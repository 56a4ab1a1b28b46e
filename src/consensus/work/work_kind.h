// The four proof-of-work kinds of version-2 headers and the per-kind proof-of-work test.
//
// A header names its kind in bits 8 and 9 of nVersion. Each kind has its own work hash and its own
// rules for the extension fields, while all kinds share one difficulty state, the work scale: a
// kind turns the scale into its own target through the per-kind arrays of Consensus::Params.
// The registry holds one stateless instance of each kind in static storage for the whole process;
// the pointers it hands out are never null for ids 0..3 and never dangle. Everything here is a
// pure function of its arguments and may run on any thread at once.
//
// A 256-bit hash is compared with a target as a number read least significant byte first; the
// comparison is strict (a hash equal to the target fails). A header with no kind, a kind that is
// not active, or a forbidden non-zero extension field fails the proof-of-work test exactly like
// one with too little work. The genesis block of the network (its identity equals the params'
// hashGenesisBlock) is exempt from the target comparison.
#ifndef HALMIRET_CONSENSUS_WORK_WORK_KIND_H
#define HALMIRET_CONSENSUS_WORK_WORK_KIND_H

#include <consensus/params.h>
#include <util/arith_uint256.h>
#include <util/uint256.h>

#include <cstdint>
#include <optional>
#include <string>

class CBlockHeader;

//! nVersion bits that carry the kind id.
inline constexpr uint32_t WORK_KIND_VERSION_MASK = 0x300;
inline constexpr int WORK_KIND_VERSION_SHIFT = 8;
//! Version bits that must stay clear below the network's nVersionReservedUnlockHeight.
inline constexpr uint32_t WORK_KIND_RESERVED_MASK = 0x0fffcc00;

namespace Consensus {

inline constexpr uint8_t WORK_KIND_BLAKE2B = 0;
inline constexpr uint8_t WORK_KIND_SHA256D = 1;
inline constexpr uint8_t WORK_KIND_FP8GYM = 2;
inline constexpr uint8_t WORK_KIND_POSEIDON2 = 3;

class WorkKind
{
public:
    virtual ~WorkKind() = default;

    //! The kind's id, 0 to 3.
    virtual uint8_t Id() const = 0;
    virtual std::string Name() const = 0;
    //! First height at which the kind may be used; 0 means from the start.
    virtual int32_t StartHeight() const { return 0; }
    //! First height at which the kind may no longer be used; 0 means never.
    virtual int32_t EndHeight() const { return 0; }
    virtual bool IsActive(int32_t height) const;
    /** The kind's work hash, for display and mining statistics. No value when the kind cannot
     *  compute one (an fp8gym step failed, or a classic header given to a kind defined over the
     *  166-byte form); a missing hash is never a proof of work. Only CheckProofOfWork judges work. */
    virtual std::optional<uint256> WorkHash(const CBlockHeader& header) const = 0;
    //! True when every extension field the kind forbids is zero.
    virtual bool CheckExtensionFields(const CBlockHeader& header) const = 0;
    //! Sets to zero the extension fields the kind does not use.
    virtual void ClearExtensionFields(CBlockHeader& header) const = 0;
    //! True when the work hash is strictly below the target of nBits (within the kind's limit).
    virtual bool CheckProofOfWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const = 0;
    //! The compact target of this kind for a work scale (scale 0 counts as 1).
    virtual uint32_t TargetFromWork(const arith_uint256& work_scale, const Params& params) const;
    //! The two factors of the kind's unit target.
    virtual uint64_t FirstLimitFactor() const { return 1; }
    virtual uint64_t SecondLimitFactor() const { return 1; }
};

class Blake2bWork : public WorkKind
{
public:
    uint8_t Id() const override { return WORK_KIND_BLAKE2B; }
    std::string Name() const override { return "blake2b"; }
    std::optional<uint256> WorkHash(const CBlockHeader& header) const override;
    bool CheckExtensionFields(const CBlockHeader& header) const override;
    void ClearExtensionFields(CBlockHeader& header) const override;
    bool CheckProofOfWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const override;
};

class Sha256dWork : public WorkKind
{
public:
    uint8_t Id() const override { return WORK_KIND_SHA256D; }
    std::string Name() const override { return "sha256d"; }
    std::optional<uint256> WorkHash(const CBlockHeader& header) const override;
    bool CheckExtensionFields(const CBlockHeader& header) const override;
    void ClearExtensionFields(CBlockHeader& header) const override;
    bool CheckProofOfWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const override;
};

class Fp8GymWork : public WorkKind
{
public:
    uint8_t Id() const override { return WORK_KIND_FP8GYM; }
    std::string Name() const override { return "fp8gym"; }
    std::optional<uint256> WorkHash(const CBlockHeader& header) const override;
    bool CheckExtensionFields(const CBlockHeader& header) const override;
    void ClearExtensionFields(CBlockHeader& header) const override;
    //! Refuses bad nBits before computing the expensive hash.
    bool CheckProofOfWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const override;
    uint64_t SecondLimitFactor() const override { return 79256; }

protected:
    //! Fp8GymHash; the one place this kind hashes, so tests can observe when it does.
    virtual std::optional<uint256> Hash(const CBlockHeader& header) const;
};

class Poseidon2Work : public WorkKind
{
public:
    uint8_t Id() const override { return WORK_KIND_POSEIDON2; }
    std::string Name() const override { return "poseidon2"; }
    std::optional<uint256> WorkHash(const CBlockHeader& header) const override;
    bool CheckExtensionFields(const CBlockHeader& header) const override;
    void ClearExtensionFields(CBlockHeader& header) const override;
    bool CheckProofOfWork(const CBlockHeader& header, uint32_t nBits, const Params& params) const override;
    uint64_t FirstLimitFactor() const override { return 32; }
};

} // namespace Consensus

/** The registry's instance of kind `id`, or null for an id above 3. */
const Consensus::WorkKind* GetWorkKindById(uint32_t id);

/** The kind id of a wire version: none when bit 31 is clear or a bit of `reserved_mask` is set,
 *  else bits 8-9. */
std::optional<uint8_t> WorkKindFromVersion(uint32_t wire_version, uint32_t reserved_mask);

/** The header's kind id, with the reserved bits enforced while its height is negative or below
 *  the network's nVersionReservedUnlockHeight. */
std::optional<uint8_t> HeaderWorkKind(const CBlockHeader& header, const Consensus::Params& params);

/** Makes the header a version-2 header of kind `id` (0..3, else a fatal assertion), keeping the
 *  other version bits; a version left with no bit above bits 0-1 gets the low byte 4. */
void SetWorkKind(CBlockHeader& header, uint8_t id);

/** The header is a version-2 header whose kind exists, is active at the header's height and
 *  accepts its extension fields. */
bool IsWorkKindActiveForHeader(const CBlockHeader& header, const Consensus::Params& params);

/** IsWorkKindActiveForHeader and the kind's CheckProofOfWork with the header's own nBits; the
 *  network's genesis block passes without the target comparison. */
bool CheckProofOfWorkForKind(const CBlockHeader& header, const Consensus::Params& params);

/** The target of compact `nBits`, or none when it is negative, zero, overflows or exceeds `limit`. */
std::optional<arith_uint256> DecodeWorkTarget(uint32_t nBits, const uint256& limit);

/** DecodeWorkTarget, then `hash` (read least significant byte first) strictly below the target. */
bool CheckWorkTarget(const uint256& hash, uint32_t nBits, const uint256& limit);

/** base x f1 x f2, or none when a factor or the base is zero or the product exceeds 2^256 - 1. */
std::optional<arith_uint256> ScalePowLimits(const arith_uint256& base, uint64_t f1, uint64_t f2);

/** The sha256d work hash: double SHA-256 of the first 80 bytes of the 166-byte header form. */
uint256 WorkDigest(const CBlockHeader& header);

#endif // HALMIRET_CONSENSUS_WORK_WORK_KIND_H

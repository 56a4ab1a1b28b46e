#ifndef HALMIRET_SCRIPT_CODEX32_H
#define HALMIRET_SCRIPT_CODEX32_H

// Codex32 (BIP 93) secret shares: a master seed, or one share of a k-of-n split of it, as
// checksummed text in the bech32 alphabet with the human-readable part "ms". A Result is parsed
// from text, built from its parts, or interpolated (Lagrange over GF(32)) from k or more shares
// of one split; the error code says why it is not valid.
//
// Parsing, construction and interpolation never throw. The accessors and interpolation require
// valid inputs (fatal assertion otherwise): callers check IsValid() on every share first.
// Results are plain values. A share's data is the seed, or enough of it to rebuild the seed with
// others, so it lives in locked memory and every working copy is wiped; Encode's text is the
// caller's to protect.

#include <util/secure.h>

#include <cstdint>
#include <string>
#include <vector>

namespace codex32 {

//! Share data and payloads: locked, and wiped when freed.
using SecureData = std::vector<unsigned char, secure_allocator<unsigned char>>;

enum class Error {
    OK = 0,
    BAD_CHECKSUM,
    BECH32_DECODE_FAILURE,
    HRP_MISMATCH,
    SEED_ID_LENGTH,
    SEED_ID_CHARACTER,
    INVALID_LENGTH,
    INVALID_THRESHOLD,
    INVALID_SHARE_INDEX,
    NOT_ENOUGH_SHARES,
    DUPLICATE_SHARE_INDEX,
    INCONSISTENT_THRESHOLD,
    INCONSISTENT_SEED_ID,
    INCONSISTENT_LENGTH,
};

std::string ErrorString(Error e);

class Result
{
public:
    /** Parses a share or seed text (either case, not mixed). */
    explicit Result(const std::string& str);
    /** Builds a share from its parts: threshold k (0, or 2..9), a 4-character identifier, the
     *  share-index character and the payload bytes. */
    Result(std::string hrp, size_t k, const std::string& id, char share_idx, const std::vector<unsigned char>& data);
    /** The share with index `new_share_idx` interpolated from `shares` (all used, at least k). */
    Result(const std::vector<Result>& shares, char new_share_idx);

    bool IsValid() const { return m_valid == Error::OK; }
    Error error() const { return m_valid; }
    size_t GetK() const;
    std::string GetIdString() const;
    char GetShareIndex() const;
    SecureData GetPayload() const;
    /** The full lower-case text with its checksum. */
    std::string Encode() const;

    friend bool operator==(const Result&, const Result&) = default;

private:
    Error m_valid{Error::OK};
    std::string m_hrp;
    SecureData m_data; //!< 5-bit values without the checksum
};

} // namespace codex32

#endif // HALMIRET_SCRIPT_CODEX32_H

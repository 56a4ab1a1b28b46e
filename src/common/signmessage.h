#ifndef HALMIRET_COMMON_SIGNMESSAGE_H
#define HALMIRET_COMMON_SIGNMESSAGE_H

// Message signatures that prove control of an address. Two forms live side by side: the legacy
// 65-byte recoverable ECDSA signature over the magic-prefixed message (key-hash addresses only),
// and BIP 322, where the message is committed into a virtual transaction spending an output that
// pays to the address, and the proof is that spend's witness (simple form) or the whole signed
// spending transaction (full form). BIP 322 covers every address kind, ML-DSA scripts included.
//
// Signatures and messages come from users: nothing here throws or asserts on them, every
// failure is a MessageVerificationResult. BIP 322 proofs are read with the bounded allocation
// of the serialization layer. A "verified" proof says nothing about time locks the spend may
// carry: lock time and sequence are accepted as the proof gives them. All functions are safe to
// call from any thread.

#include <primitives/transaction.h>
#include <script/addresstype.h>
#include <script/key.h>
#include <util/uint256.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class MessageSignatureFormat {
    LEGACY = 0, //!< magic-prefixed double SHA-256, compact signature
    SIMPLE = 1, //!< BIP 322, the signature is the serialized witness stack
    FULL = 2,   //!< BIP 322, the signature is the serialized spending transaction
};

// The formatter (version 14) misreads an attribute in an enum head.
// clang-format off
enum class [[nodiscard]] SigningResult {
    OK = 0,
    KEY_NOT_AVAILABLE = 1,
    SIGN_FAILED = 2,
};
// clang-format on

// The formatter (version 14) misreads an attribute in an enum head.
// clang-format off
enum class [[nodiscard]] MessageVerificationResult {
    INVALID_ADDRESS = 0,     //!< the address text is not a valid destination
    ADDRESS_NOT_KEY = 1,     //!< not a key-hash address and no BIP 322 proof could be formed
    MALFORMED_SIGNATURE = 2, //!< not base64, empty, or neither form
    KEY_NOT_RECOVERED = 3,   //!< no key recoverable from a legacy signature
    NOT_SIGNED = 4,          //!< the recovered key does not belong to the address
    VERIFIED = 5,
    INCONCLUSIVE = 6,        //!< passed the required checks but not the upgradability rules
    INVALID = 7,             //!< a BIP 322 proof that is malformed or fails the required checks
    MULTIPLE_INPUTS = 8,     //!< a proof of funds (several inputs), which is not supported
};
// clang-format on

extern const std::string MESSAGE_MAGIC;

uint256 MessageHash(const std::string& message, MessageSignatureFormat format);

/** Legacy compact signature of the message, as base64 into `signature`; false (output unchanged)
 *  when signing fails. */
[[nodiscard]] bool SignMessageCompact(const CKey& privkey, const std::string& message, std::string& signature);

std::string SigningResultString(SigningResult res);

/** The BIP 322 pair (to_spend, to_sign) for `dest` and `message`. Without `signature` the
 *  unsigned simple-form pair for a signer; with it, the pair the proof describes. Sets `result`
 *  to INVALID or MULTIPLE_INPUTS for a proof that parses but is malformed; returns no value
 *  with `result` unchanged when the destination has no script or the proof does not parse. */
std::optional<std::pair<CTransaction, CTransaction>> MakeBIP322Transactions(const CTxDestination& dest, const std::string& message,
                                                                           MessageVerificationResult& result,
                                                                           const std::optional<std::vector<unsigned char>>& signature = std::nullopt);

/** Verifies a BIP 322 proof; `fallback` is the answer when no proof could be formed. */
MessageVerificationResult VerifyMessageBIP322(const CTxDestination& dest, const std::vector<unsigned char>& signature,
                                              const std::string& message, MessageVerificationResult fallback);

/** Verifies a base64 signature of either form for an address of the selected network. */
MessageVerificationResult VerifyMessage(const std::string& address, const std::string& signature, const std::string& message);

#endif // HALMIRET_COMMON_SIGNMESSAGE_H

#ifndef HALMIRET_SCRIPT_SIGENCODING_H
#define HALMIRET_SCRIPT_SIGENCODING_H

// Encoding rules that ECDSA signature elements and public keys of signature opcodes must meet,
// under the verification flags, before any verification is attempted.
//
// A signature element is a DER signature followed by one hash-type byte; the empty element stands
// for "no signature" and is never malformed. The checks write their error through `serror` when it
// is given and return false; on success they leave it untouched. Pure functions; thread-safe.

#include <script/script_error.h>
#include <script/verify_flags.h>

#include <cstdint>
#include <span>

/** BIP 66 strict DER test of a signature element including its hash-type byte. */
bool IsStrictDerSignature(std::span<const unsigned char> sig);

/** DER, low-S and hash-type rules of `flags` for an ECDSA signature element. */
bool CheckSigEncoding(std::span<const unsigned char> sig, uint32_t flags, ScriptError* serror);

/** Public-key form rules of `flags` for an ECDSA opcode's key in a script of kind `sigversion`. */
bool CheckPubKeyEncoding(std::span<const unsigned char> pubkey, uint32_t flags, SigVersion sigversion,
                         ScriptError* serror);

#endif // HALMIRET_SCRIPT_SIGENCODING_H

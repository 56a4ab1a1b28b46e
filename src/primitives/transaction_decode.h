#ifndef HALMIRET_PRIMITIVES_TRANSACTION_DECODE_H
#define HALMIRET_PRIMITIVES_TRANSACTION_DECODE_H

// Decoding a transaction from raw bytes whose form is not known in advance. Some byte strings are
// valid in both the witness-extended and the legacy form; the decoder prefers the reading whose
// scripts look plausible, then the extended one.
//
// Input comes from users and peers (RPC arguments, BIP 322 proofs): nothing here throws, and
// reading allocates only in bounded steps ahead of the bytes present. The output is written only
// on success. Pure functions; thread-safe.

#include <primitives/transaction.h>

#include <span>

/** Whether every script looks like a real one: at most 10,000 bytes, every step readable, no opcode
 *  above the highest defined one, no push above 520 bytes. Input scripts of a coinbase and witness
 *  data are not examined. */
bool HasPlausibleScripts(const CMutableTransaction& tx);

/** Decodes `bytes` as a transaction consuming every byte, trying the extended form when
 *  `try_witness` and the legacy form when `try_no_witness`. */
bool DecodeTransactionBytes(CMutableTransaction& tx, std::span<const unsigned char> bytes, bool try_no_witness,
                            bool try_witness);

#endif // HALMIRET_PRIMITIVES_TRANSACTION_DECODE_H

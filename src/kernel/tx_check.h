#ifndef HALMIRET_KERNEL_TX_CHECK_H
#define HALMIRET_KERNEL_TX_CHECK_H

// Context-free transaction rules: the structural test every transaction passes first, and the
// network's output rules (what an output may pay to, where OP_RETURN is allowed, and the refusal
// of witness versions 1+ while taproot is never active).
//
// Every check is a pure function of its arguments: on failure it marks the state invalid with
// TxValidationResult::TX_CONSENSUS, a reject code and an empty debug text, and returns false; on
// success it returns true and leaves the state alone. Nothing here throws, so the checks are safe
// on untrusted transactions from any thread. They live above script_verify because the output
// rule needs the ML-DSA script recogniser.

#include <consensus/params.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <cstddef>
#include <span>

/** Largest ML-DSA output script: a 12-key policy script (33 * 12 + 5 bytes). */
static constexpr size_t MAX_MLDSA_OUTPUT_SCRIPT_SIZE = 401;
/** Exact size of the coinbase witness commitment output script. */
static constexpr size_t WITNESS_COMMITMENT_SCRIPT_SIZE = 38;

/** Whether a transaction's output may pay to `script` under the network's output rule: an ML-DSA
 *  script of at most MAX_MLDSA_OUTPUT_SCRIPT_SIZE bytes or a version-0 witness key hash. The
 *  coinbase's witness commitment, the one other output allowed, is not a payment and is left out. */
bool IsAcceptedOutputScript(const CScript& script);

[[nodiscard]] bool CheckTxStructure(const CTransaction& tx, TxValidationState& state);
[[nodiscard]] bool CheckTxOutputScripts(const CTransaction& tx, TxValidationState& state);
[[nodiscard]] bool CheckNoDataCarrierOutputs(const CTransaction& tx, TxValidationState& state);
[[nodiscard]] bool CheckCoinbaseDataCarrierOutputs(const CTransaction& tx, TxValidationState& state);
[[nodiscard]] bool CheckNoTaprootOutputs(const CTransaction& tx, const Consensus::Params& params,
                                         TxValidationState& state);

/** 2 <= length <= 48. */
bool IsValidCoinbaseScriptSigSize(size_t length);
/** At least 38 bytes beginning with OP_RETURN, a 36-byte push and 0xaa21a9ed: how the merkle-block
 *  and signet code find the commitment output, which may carry more pushes after the hash. */
bool HasWitnessCommitmentPrefix(const CScript& script);
/** OP_RETURN, a 36-byte push, 0xaa21a9ed and a 32-byte hash: exactly 38 bytes, nothing more. */
bool IsWitnessCommitmentScript(const CScript& script);
/** Exactly 32 bytes, all zero. */
bool IsNullWitnessReservedValue(std::span<const unsigned char> value);

#endif // HALMIRET_KERNEL_TX_CHECK_H

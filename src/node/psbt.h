#ifndef HALMIRET_NODE_PSBT_H
#define HALMIRET_NODE_PSBT_H

// What a partially signed transaction still needs: per input whether its spent output is known,
// whether it is final, which role must handle it next and which keys, signatures and scripts are
// missing; for the whole PSBT the next role and, when every spent output is known, the fee, the
// estimated virtual size of the final transaction and the resulting fee rate.
//
// The analysis works on its own copy of the PSBT (it finalises inputs of that copy and signs it
// with placeholder signatures to estimate the size) and on a private coin cache; the caller's
// PSBT is never changed and nothing is written anywhere. It reads the relay-policy settings
// g_bytes_per_sigop and g_data_byte_weight once per call. Runs on the caller's thread.

#include <policy/feerate.h>
#include <psbt.h>
#include <script/pubkey.h>
#include <util/amount.h>
#include <util/uint256.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace node {

/** The state of one input. */
struct PSBTInputAnalysis {
    bool has_utxo{false};                    //!< the output this input spends is known
    bool is_final{false};                    //!< the input's final scripts verify
    PSBTRole next{PSBTRole::CREATOR};        //!< the role that must handle this input next
    std::vector<CKeyID> missing_pubkeys;     //!< keys whose key origin (public key) is missing
    std::vector<CKeyID> missing_signatures;  //!< keys whose signature is missing
    uint160 missing_redeem_script;           //!< Hash160 of the missing redeem script, or zero
    uint256 missing_witness_script;          //!< SHA-256 of the missing witness script, or zero
};

/** The state of a whole PSBT. `next` is PSBTRole::CREATOR only when `error` is set. */
struct PSBTAnalysis {
    std::optional<size_t> estimated_vsize;      //!< estimated virtual size of the final transaction
    std::optional<CFeeRate> estimated_feerate;  //!< `fee` per 1,000 virtual bytes at that size
    std::optional<CAmount> fee;                 //!< spent amounts minus output amounts (may be negative)
    std::vector<PSBTInputAnalysis> inputs;      //!< one per input, in input order
    PSBTRole next{PSBTRole::CREATOR};           //!< the role that must handle the PSBT next
    std::string error;                          //!< empty, or why the PSBT is not valid

    /** Marks the result invalid: only `error` remains, `next` becomes PSBTRole::CREATOR. */
    void SetInvalid(std::string err);
};

/**
 * Analyses `psbt`, which must hold its transaction. An invalid PSBT (an input amount or the output
 * sum outside the money range, an input whose non_witness_utxo lacks the referenced output, an
 * input spending an unspendable output) gives a result marked invalid with the reason. A missing
 * spent output is no error: the fee, size and fee rate are then absent. An input that cannot be
 * completed even with placeholder signatures (an ML-DSA input that is not final) leaves the size
 * and fee rate absent while the fee is still given. Size arithmetic that would overflow throws
 * std::ios_base::failure "math exceeds bounds, block cannot be validated, it may be time to fork".
 */
PSBTAnalysis AnalyzePSBT(PartiallySignedTransaction psbt);

} // namespace node

#endif // HALMIRET_NODE_PSBT_H

#ifndef HALMIRET_SCRIPT_SIGHASH_H
#define HALMIRET_SCRIPT_SIGHASH_H

// Signature hashes: the digest of a spending transaction that one signature commits to.
//
// - SignatureHash: the legacy hash (SigVersion::BASE) and the BIP 143 hash (WITNESS_V0). Only
//   signing code computes these: no checker verifies a signature under them.
// - SignatureHashSchnorr: BIP 341 (TAPROOT) with the BIP 342 extension (TAPSCRIPT).
// - SignatureHashUnified: the "UnifiedSighash" tagged hash, defined for all four signature
//   versions; the only hash ECDSA signatures and ML-DSA keys verify under.
//
// PrecomputedTransactionData holds the per-transaction component hashes, computed once by Init
// before any checker reads it and then shared read-only by every input check of the transaction,
// on any number of threads. A false result leaves the output hash untouched. Internal
// inconsistencies (an input index out of range, Init called twice, missing precomputed data under
// MissingDataBehavior::ASSERT_FAIL) are fatal assertions, so callers that handle data from users
// (PSBT analysis, signing, message verification) must use MissingDataBehavior::FAIL.
//
// Every function exists for CTransaction and CMutableTransaction with identical behaviour.

#include <crypto/hash.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/verify_flags.h>
#include <util/uint256.h>

#include <cstdint>
#include <vector>

enum : int32_t {
    SIGHASH_DEFAULT = 0, //!< Schnorr only: a 64-byte signature, committing like SIGHASH_ALL
    SIGHASH_ALL = 1,
    SIGHASH_NONE = 2,
    SIGHASH_SINGLE = 3,
    SIGHASH_UNIFIED = 0x20,
    SIGHASH_ANYONECANPAY = 0x80,

    SIGHASH_OUTPUT_MASK = 0x1f, //!< output kind of the legacy, BIP 143 and unified hashes
    SIGHASH_TAPROOT_OUTPUT_MASK = 3,
};

/** What a signature-hash computation does when the precomputed data it needs is absent. */
enum class MissingDataBehavior {
    ASSERT_FAIL = 0, //!< an internal error: validation always supplies the data
    FAIL = 1,        //!< the computation answers false
};

/** Applies `mdb`: returns false for FAIL, stops the process otherwise. */
bool HandleMissingData(MissingDataBehavior mdb);

class MlDsaVerificationMemo;

struct PrecomputedTransactionData {
    uint256 m_prevouts_single_hash;
    uint256 m_sequences_single_hash;
    uint256 m_outputs_single_hash;
    uint256 m_spent_amounts_single_hash;
    uint256 m_spent_scripts_single_hash;
    //! The five single hashes above are set.
    bool m_bip341_taproot_ready = false;

    uint256 hashPrevouts;
    uint256 hashSequence;
    uint256 hashOutputs;
    //! The three BIP 143 hashes are set.
    bool m_bip143_segwit_ready = false;

    //! The output spent by each input, in input order.
    std::vector<CTxOut> m_spent_outputs;
    bool m_spent_outputs_ready = false;

    //! When set (borrowed), the ML-DSA signer checks of the transaction checkers over this data
    //! answer from it and record into it, so that one caller checking the same signatures again
    //! (a wallet signing a PSBT, then judging whether it is complete) pays for each once. The memo
    //! is not thread-safe: validation, whose script threads share this data, never sets it.
    MlDsaVerificationMemo* m_mldsa_memo = nullptr;

    PrecomputedTransactionData() = default;
    /** Init with no spent outputs and force false: never supports the unified hash. */
    template <class T>
    explicit PrecomputedTransactionData(const T& tx);

    /**
     * Computes the hashes the inputs of `txTo` can need. `spent_outputs` is either empty or one
     * output per input. With `force` every hash is computed (given the spent outputs); without it
     * only those the inputs' witnesses and spent scripts call for. At most once per value.
     */
    template <class T>
    void Init(const T& txTo, std::vector<CTxOut>&& spent_outputs, bool force = false);
};

/** Tagged-hash prefixes built during static initialisation; every hash starts from a copy. */
extern const HashWriter HASHER_TAPSIGHASH;
extern const HashWriter HASHER_TAPLEAF;
extern const HashWriter HASHER_TAPBRANCH;
extern const HashWriter HASHER_UNIFIEDSIGHASH;

/** The legacy hash, or the BIP 143 hash for SigVersion::WITNESS_V0 (using `cache` when it is
 *  given with the BIP 143 hashes). Signing only. */
template <class T>
uint256 SignatureHash(const CScript& scriptCode, const T& txTo, unsigned int nIn, int32_t nHashType,
                      const CAmount& amount, SigVersion sigversion, const PrecomputedTransactionData* cache = nullptr);

/** BIP 341 / 342 hash of input `in_pos` for SigVersion::TAPROOT or TAPSCRIPT. False for an
 *  undefined hash type or SIGHASH_SINGLE without a matching output. */
template <class T>
bool SignatureHashSchnorr(uint256& hash_out, ScriptExecutionData& execdata, const T& tx_to, uint32_t in_pos,
                          uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          MissingDataBehavior mdb);

/** The unified hash of input `nIn`. `hash_type` must carry SIGHASH_UNIFIED; taproot versions
 *  also need `execdata` and a hash type within 0xbf with output kind 1..3. */
template <class T>
bool SignatureHashUnified(uint256& hash_out, const CScript& scriptCode, const T& txTo, unsigned int nIn,
                          int32_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          const ScriptExecutionData* execdata, MissingDataBehavior mdb);

#endif // HALMIRET_SCRIPT_SIGHASH_H

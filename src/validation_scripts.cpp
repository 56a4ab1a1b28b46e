// Script checks of transaction inputs and the validation cache that lets a transaction verified
// once (at pool acceptance) connect in a block without running its scripts again.

#include <validation.h>

#include <coins/coins.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>
#include <util/check.h>
#include <util/logging.h>
#include <util/random.h>
#include <util/secure_wipe.h>
#include <util/tinyformat.h>

#include <exception>
#include <limits>

// Verifies the scripts of a transaction's inputs and remembers full successes under a salted key.
// CheckInputScripts first looks that key up, and on a miss gathers the spent outputs and builds
// one CScriptCheck per input, which it either runs at once or hands to the caller. Only checks run
// at once can lead to a stored key. The signature cache is shared by the checks, while the script
// execution cache has its own mutex. This constructor salts the key hasher and sizes both caches.
ValidationCache::ValidationCache(size_t script_execution_cache_bytes, size_t signature_cache_bytes)
    : m_signature_cache{signature_cache_bytes}
{
    unsigned char nonce[32];
    FillRandomBytes(nonce);
    // Writing the 32-byte nonce twice fills one 64-byte SHA-256 block, so copies of the hasher
    // start after the salt has been processed. The nonce itself is then no longer needed and is
    // wiped.
    m_script_execution_cache_hasher.Write(nonce, sizeof(nonce)).Write(nonce, sizeof(nonce));
    SecureWipe(nonce, sizeof(nonce));

    // Capped so that the cast below cannot truncate. A budget of 33,554,432 bytes gives 1,048,576
    // entries of 32 bytes.
    const size_t requested =
        std::min<size_t>(script_execution_cache_bytes / sizeof(uint256), std::numeric_limits<uint32_t>::max());
    m_script_execution_cache_capacity = m_script_execution_cache.SetupBytes(static_cast<uint32_t>(requested));
    const size_t elements = m_script_execution_cache_capacity;
    LogInfo("Using %zu MiB out of %zu MiB requested for script execution cache, able to store %zu elements\n",
            (elements * sizeof(uint256)) / (1024 * 1024), script_execution_cache_bytes / (1024 * 1024), elements);
}

uint256 ValidationCache::ScriptExecutionCacheKey(const CTransaction& tx, uint32_t flags) const
{
    // Works on a copy, leaving the salted state ready for the next key. The witness id keeps the
    // same transaction with another witness from matching, and the flags keep a success under one
    // rule set from counting for another. Their byte order is fixed: 0x00020010 is written as 10
    // 00 02 00.
    SHA256Hasher hasher = m_script_execution_cache_hasher;
    const unsigned char flag_bytes[4] = {static_cast<unsigned char>(flags), static_cast<unsigned char>(flags >> 8),
                                         static_cast<unsigned char>(flags >> 16),
                                         static_cast<unsigned char>(flags >> 24)};
    uint256 key;
    hasher.Write(tx.GetWitnessId().data(), 32).Write(flag_bytes, sizeof(flag_bytes)).Finalize(key.data());
    return key;
}

bool ValidationCache::ScriptExecutionCacheContains(const uint256& key, bool erase) const
{
    // The lock is shared even when erase is set, so Contains must tolerate concurrent callers in
    // that mode; inserting takes the exclusive lock.
    READ_LOCK(m_script_execution_cache_mutex);
    return m_script_execution_cache.Contains(key, erase);
}

void ValidationCache::ScriptExecutionCacheInsert(const uint256& key)
{
    LOCK(m_script_execution_cache_mutex);
    m_script_execution_cache.Insert(key);
}

// Returns nothing on success, otherwise the error and a description of the input. The description
// is built only on failure.
std::optional<std::pair<ScriptError, std::string>> CScriptCheck::operator()()
{
    const CTransaction& tx = *ptxTo;
    const CTxIn& in = tx.vin.at(nIn);
    auto describe = [&] {
        return tinyformat::format("input %i of %s (wtxid %s), spending %s:%i", nIn, tx.GetHash().ToString(),
                           tx.GetWitnessId().ToString(), in.prevout.hash.ToString(), in.prevout.n);
    };
    if (txdata == nullptr) return std::make_pair(SCRIPT_ERR_UNKNOWN_ERROR, describe());

    ScriptError error{SCRIPT_ERR_UNKNOWN_ERROR};
    bool ok;
    try {
        // Only this branch uses cacheStore and the memo; without a signature cache every signature
        // is checked afresh.
        if (m_signature_cache) {
            CachingTransactionSignatureChecker checker{&tx, nIn, m_tx_out.nValue, cacheStore, *m_signature_cache,
                                                       *txdata, m_mldsa_memo};
            ok = VerifyScript(in.scriptSig, m_tx_out.scriptPubKey, &in.scriptWitness, m_flags, checker, &error);
        } else {
            GenericTransactionSignatureChecker<CTransaction> checker{&tx, nIn, m_tx_out.nValue, *txdata,
                                                                     MissingDataBehavior::ASSERT_FAIL};
            ok = VerifyScript(in.scriptSig, m_tx_out.scriptPubKey, &in.scriptWitness, m_flags, checker, &error);
        }
    } catch (const std::exception&) {
        // A size count that cannot be represented (a witness beyond any limit) fails this input
        // only; the worker that ran it carries on with the next check.
        ok = false;
        error = SCRIPT_ERR_UNKNOWN_ERROR;
    }
    if (ok) return std::nullopt;
    return std::make_pair(error, describe());
}

// With pvChecks set, true means only that nothing failed so far: the caller must still run the
// queued checks, and txdata must live until they finish.
bool CheckInputScripts(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                       unsigned int flags, bool cache_sig_store, bool cache_full_script_store,
                       PrecomputedTransactionData& txdata, ValidationCache& validation_cache,
                       std::vector<CScriptCheck>* pvChecks, MlDsaVerificationMemo* mldsa_memo)
{
    // The memo is one thread's; queued checks run on many.
    Assert(!(pvChecks && mldsa_memo));
    if (tx.IsCoinBase()) return true;
    if (pvChecks) pvChecks->reserve(pvChecks->size() + tx.vin.size());

    const uint256 key = validation_cache.ScriptExecutionCacheKey(tx, flags);
    // A caller that will not store the result also gives up the entry it finds. A hit returns
    // before txdata is filled or any check is queued.
    if (validation_cache.ScriptExecutionCacheContains(key, /*erase=*/!cache_full_script_store)) return true;

    // Data prepared by an earlier call is reused. Otherwise each spent coin must be present and
    // unspent in the view, which the caller has to ensure beforehand.
    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent;
        spent.reserve(tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            const Coin& coin = inputs.CoinAt(in.prevout);
            Assert(!coin.IsSpent());
            spent.push_back(coin.out);
        }
        txdata.Init(tx, std::move(spent), (flags & SCRIPT_VERIFY_FORCE_PRECOMPUTE) != 0);
    }
    Assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        CScriptCheck check{txdata.m_spent_outputs[i], tx, validation_cache.m_signature_cache, i, flags,
                           cache_sig_store, &txdata};
        check.UseMlDsaMemo(mldsa_memo);
        if (pvChecks) {
            pvChecks->push_back(std::move(check));
            continue;
        }
        if (auto failure = check()) {
            const std::string text = ScriptErrorText(failure->first);
            // The verdict depends on the flags passed in, not on which rule failed: with any
            // non-mandatory flag set, even a broken mandatory rule is reported as TX_NONSTANDARD.
            if ((flags & NON_MANDATORY_SCRIPT_VERIFY_FLAGS) != 0) {
                return state.Invalid(TxValidationResult::TX_NONSTANDARD,
                                     tinyformat::format("mempool-script-verify-flag-failed (%s)", text), failure->second);
            }
            return state.Invalid(TxValidationResult::TX_CONSENSUS,
                                 tinyformat::format("mandatory-script-verify-flag-failed (%s)", text), failure->second);
        }
    }
    // Queued checks have not run yet, so storing the key for them would let a later call skip
    // scripts nobody verified.
    if (cache_full_script_store && !pvChecks) validation_cache.ScriptExecutionCacheInsert(key);
    return true;
}

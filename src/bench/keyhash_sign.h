#ifndef HALMIRET_BENCH_KEYHASH_SIGN_H
#define HALMIRET_BENCH_KEYHASH_SIGN_H

// Signing for the benchmarks that build blocks of key-hash spends: every input of a transaction
// signed by one key under the unified hash.

#include <primitives/transaction.h>
#include <script/key.h>
#include <script/sighash.h>
#include <util/check.h>

#include <utility>
#include <vector>

/** Signs every input of `mtx` with `key`; `spent` holds the outputs the inputs spend, in order,
 *  each paying `key`'s key-hash script. */
inline void SignKeyHashInputs(CMutableTransaction& mtx, const CKey& key, std::vector<CTxOut> spent)
{
    PrecomputedTransactionData txdata;
    txdata.Init(mtx, std::move(spent), /*force=*/true);
    const CPubKey pub = key.GetPubKey();
    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        uint256 hash;
        SignatureHashUnified(hash, CScript(), mtx, i, SIGHASH_UNIFIED | SIGHASH_ALL, SigVersion::WITNESS_V0, txdata,
                             nullptr, MissingDataBehavior::FAIL);
        std::vector<unsigned char> sig;
        Assert(key.Sign(hash, sig));
        sig.push_back(SIGHASH_UNIFIED | SIGHASH_ALL);
        mtx.vin[i].scriptWitness.stack = {sig, std::vector<unsigned char>(pub.begin(), pub.end())};
    }
}

#endif // HALMIRET_BENCH_KEYHASH_SIGN_H

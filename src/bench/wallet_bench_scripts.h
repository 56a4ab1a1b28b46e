#ifndef HALMIRET_BENCH_WALLET_BENCH_SCRIPTS_H
#define HALMIRET_BENCH_WALLET_BENCH_SCRIPTS_H

// The receiving scripts the large spending benchmarks' wallets pay to: one descriptor manager
// each for ML-DSA-87, ML-DSA-44 and bech32 keys, derived from one fixed extended key.

#include <script/script.h>
#include <test/util/wallet_spend.h>
#include <wallet/wallet.h>

#include <string>
#include <vector>

/** Adds the three managers (paths /0/*, /1/*, /2/*) to `wallet` and answers each one's first
 *  `per_type` scripts, in that order of kinds. */
inline std::vector<std::vector<CScript>> AddThreeKindsOfScripts(wallet::CWallet& wallet, int xprv_seed, int per_type)
{
    const std::string x = test::FixedXprv(xprv_seed);
    const std::vector<wallet::DescriptorScriptPubKeyMan*> managers{
        &test::AddDescriptorManager(wallet, "mldsa87(" + x + "/0/*)", per_type),
        &test::AddDescriptorManager(wallet, "mldsa(" + x + "/1/*)", per_type),
        &test::AddDescriptorManager(wallet, "wpkh(" + x + "/2/*)", per_type),
    };
    std::vector<std::vector<CScript>> scripts(managers.size());
    for (size_t t = 0; t < managers.size(); ++t) {
        for (int i = 0; i < per_type; ++i) scripts[t].push_back(test::ScriptAt(*managers[t], i));
    }
    return scripts;
}

#endif

#ifndef HALMIRET_BENCH_WALLET_BENCH_SCRIPTS_H
#define HALMIRET_BENCH_WALLET_BENCH_SCRIPTS_H

// The receiving scripts the large wallet benchmarks' wallets pay to: one descriptor manager
// each for ML-DSA-87, ML-DSA-44 and bech32 keys, derived from one fixed extended key, with the
// key pool of a wallet in use (every manager derived well past the addresses it has handed out),
// since per-entry costs that grow with the derived keys only show on such a wallet.

#include <bench/bench_quick.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <test/util/wallet_spend.h>
#include <util/sync.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

/** Positions each manager of a used wallet has derived: more than 10,000 of each kind (a few
 *  dozen in the quick run). */
inline const int USED_WALLET_DERIVED{bench::Scaled(10'240, 40)};

/** A manager of `text` derived up to `derived` positions, registered with `wallet`. The
 *  derivation (thousands of ML-DSA keys) is done once per text and count in the process; later
 *  wallets get a manager of the derived record and its cache, the way loading a stored wallet
 *  builds one, so the fixtures do not spend minutes deriving the same keys again. */
inline wallet::DescriptorScriptPubKeyMan& AddUsedDescriptorManager(wallet::CWallet& wallet, const std::string& text,
                                                                   int derived)
{
    static Mutex made_mutex;
    static std::map<std::pair<std::string, int>, wallet::WalletDescriptor> made;
    LOCK(made_mutex);
    const auto it = made.find({text, derived});
    if (it == made.end()) {
        wallet::DescriptorScriptPubKeyMan& first = test::AddDescriptorManager(wallet, text, derived);
        LOCK(first.m_lock);
        made.emplace(std::pair{text, derived}, first.CopyWalletDescriptor());
        return first;
    }
    FlatSigningProvider keys;
    std::string error;
    if (ParseDescriptors(text, keys, error).size() != 1) throw std::runtime_error(text + ": " + error);
    auto spkm = std::make_unique<wallet::DescriptorScriptPubKeyMan>(wallet, it->second, derived);
    for (const auto& [id, key] : keys.key_by_id) spkm->LoadPlainKey(id, key);
    spkm->ApplyDescriptorCache(it->second.cache);
    spkm->LoadDescriptorRecords();
    wallet::DescriptorScriptPubKeyMan& ref = *spkm;
    LOCK(wallet.m_wallet_mutex);
    wallet.RegisterKeyManager(ref.GetDescriptorId(), std::move(spkm));
    return ref;
}

/** Adds the three managers (ranged over paths under /0/, /1/ and /2/) to `wallet`, each derived to `derived`
 *  positions (at least `per_type`), and answers each one's first `per_type` scripts, in that
 *  order of kinds. */
inline std::vector<std::vector<CScript>> AddThreeKindsOfScripts(wallet::CWallet& wallet, int xprv_seed, int per_type,
                                                                int derived = 0)
{
    const std::string x = test::FixedXprv(xprv_seed);
    const auto add = [&](const std::string& text) -> wallet::DescriptorScriptPubKeyMan& {
        if (derived <= per_type) return test::AddDescriptorManager(wallet, text, per_type);
        return AddUsedDescriptorManager(wallet, text, derived);
    };
    const std::vector<wallet::DescriptorScriptPubKeyMan*> managers{
        &add("mldsa87(" + x + "/0/*)"),
        &add("mldsa(" + x + "/1/*)"),
        &add("wpkh(" + x + "/2/*)"),
    };
    std::vector<std::vector<CScript>> scripts(managers.size());
    for (size_t t = 0; t < managers.size(); ++t) {
        // One copy of the record for all its scripts: a copy per script would cost the square
        // of the key pool.
        wallet::WalletDescriptor wd;
        {
            LOCK(managers[t]->m_lock);
            wd = managers[t]->CopyWalletDescriptor();
        }
        for (int i = 0; i < per_type; ++i) scripts[t].push_back(test::ScriptAt(wd, i));
    }
    return scripts;
}

#endif

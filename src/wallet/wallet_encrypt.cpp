// Encrypting a wallet: a new random master key, stored under the passphrase stretched for about
// 100 ms on this machine, and every key manager's secrets encrypted under it in one database
// transaction.

#include <wallet/wallet.h>

#include <util/check.h>
#include <util/random.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>

namespace wallet {

namespace {

constexpr uint32_t MIN_DERIVE_ITERATIONS{CMasterKey::DEFAULT_DERIVE_ITERATIONS};
/** The time one derivation should take, in nanoseconds. */
constexpr double TARGET_DERIVATION_NS{100'000'000.0};
/** Each estimate stays below 2^31, so that the sum of two cannot wrap to a tiny count. */
constexpr double MAX_ESTIMATE{static_cast<double>(std::numeric_limits<int32_t>::max())};

/** `count` iterations scaled to the target time, from a run of them that took `elapsed`. A
 *  duration of 0 (a clock too coarse to see the run) counts as 1 ns. */
uint32_t ScaledEstimate(uint32_t count, std::chrono::nanoseconds elapsed)
{
    const double ns = static_cast<double>(std::max<std::chrono::nanoseconds::rep>(elapsed.count(), 1));
    return static_cast<uint32_t>(std::min(static_cast<double>(count) * TARGET_DERIVATION_NS / ns, MAX_ESTIMATE));
}

} // namespace

std::atomic<bool> g_fewest_derive_iterations_for_testing{false};

uint32_t ChooseDeriveIterations(uint32_t first_count,
                                const std::function<std::chrono::nanoseconds(uint32_t count)>& time_derivation)
{
    if (g_fewest_derive_iterations_for_testing) return MIN_DERIVE_ITERATIONS;
    const uint32_t first = ScaledEstimate(first_count, time_derivation(first_count));
    const uint32_t second = ScaledEstimate(first, time_derivation(first));
    return std::max((first + second) / 2, MIN_DERIVE_ITERATIONS);
}

std::function<std::chrono::nanoseconds(uint32_t count)> TimedDerivation(const SecureString& passphrase,
                                                                        const CMasterKey& master_key)
{
    return [&passphrase, &master_key](uint32_t count) {
        WalletCrypter crypter;
        const auto start = std::chrono::steady_clock::now();
        // Only timed: the key is thrown away.
        (void)crypter.DeriveKeyFromPassphrase(passphrase, master_key.vchSalt, count, master_key.nDeriveMethod);
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    };
}

bool CWallet::MakeMasterKey(const SecureString& passphrase, CKeyingMaterial& master_key, CMasterKey& record)
{
    master_key.assign(WALLET_CRYPTO_KEY_SIZE, 0);
    FillStrongRandomBytes(master_key);
    record = CMasterKey{};
    record.vchSalt.resize(WALLET_CRYPTO_SALT_SIZE);
    FillStrongRandomBytes(record.vchSalt);

    // Measured before any lock is taken: the derivations take a fifth of a second.
    record.nDeriveIterations = ChooseDeriveIterations(MIN_DERIVE_ITERATIONS, TimedDerivation(passphrase, record));
    WalletLogPrintf("Encrypting Wallet with an nDeriveIterations of %i\n", record.nDeriveIterations);

    WalletCrypter crypter;
    if (!crypter.DeriveKeyFromPassphrase(passphrase, record.vchSalt, record.nDeriveIterations, record.nDeriveMethod)) {
        return false;
    }
    if (!crypter.EncryptBytes(master_key, record.vchEncryptedKey)) return false;
    // The master key must come back out of the stored record under the passphrase.
    CKeyingMaterial decrypted;
    return crypter.DecryptBytes(record.vchEncryptedKey, decrypted) && decrypted == master_key;
}

util::Result<void> CWallet::EncryptWallet(const SecureString& passphrase)
{
    const auto already = [] { return util::Error{Untranslated("the wallet is encrypted already")}; };
    if (IsCrypted()) return already();

    CKeyingMaterial master_key;
    CMasterKey record;
    if (!MakeMasterKey(passphrase, master_key, record)) {
        return util::Error{Untranslated("the master key could not be made")};
    }

    {
        LOCK(m_relock_mutex);
        LOCK(m_wallet_mutex);
        if (IsCrypted()) return already();
        // What a transaction that does not commit must leave as it was.
        const uint32_t previous_max_id = m_master_key_max_id;
        const int previous_version = m_wallet_version;
        const uint64_t previous_flags = m_wallet_flags.load();
        const auto previous_external = m_external_spk_managers;
        const auto previous_internal = m_internal_spk_managers;
        std::map<DescriptorScriptPubKeyMan*, DescriptorScriptPubKeyMan::KeyMap> plain_keys;
        std::map<LegacyScriptPubKeyMan*, LegacyScriptPubKeyMan::StoreImage> legacy_stores;
        for (const auto& [spkm_id, spkm] : m_spk_managers) {
            if (auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm.get())) {
                LOCK(desc->m_lock);
                plain_keys.emplace(desc, desc->GetKeys());
            } else if (auto* legacy = dynamic_cast<LegacyScriptPubKeyMan*>(spkm.get())) {
                legacy_stores.emplace(legacy, legacy->Image());
            }
        }
        const uint32_t id = previous_max_id + 1;

        bool committed = false;
        // Why the transaction did not commit; a write that failed unless something else is named.
        std::string failure;
        {
            // The master key, every manager's encrypted keys and, for a descriptor wallet, the
            // new descriptors go in one transaction: a user told that encryption failed must
            // find the wallet as it was, keys and seed.
            WalletBatch batch{GetDatabase()};
            try {
                if (batch.TxnBeginRaw() && batch.StoreMasterKey(id, record)) {
                    LoadMasterKey(id, record);
                    bool encrypted = true;
                    for (const auto& [spkm_id, spkm] : m_spk_managers) {
                        if (!(encrypted = spkm->EncryptKeys(master_key, &batch))) break;
                    }
                    RaiseMinVersion(FEATURE_ENCRYPTION, &batch);
                    if (encrypted && AdoptMasterKey(master_key)) {
                        // A fresh seed: the old one was in clear on disk until now.
                        if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) && !IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) {
                            SetupDescriptorScriptPubKeyMans(batch);
                        }
                        committed = batch.TxnCommitRaw();
                    }
                }
            } catch (const std::exception& e) {
                WalletLogPrintf("Encrypting the wallet failed: %s\n", e.what());
                failure = e.what();
            }
            // Read before the abort, whose own writes may fail too.
            if (!committed && failure.empty()) failure = GetDatabase().WriteFailureText();
            if (!committed && batch.HasActiveTxn()) (void)batch.TxnAbortRaw(); // the failure is the one above
        }
        // A commit can fail after the file took the transaction (a sync after its last write);
        // the file then says which way it went.
        if (!committed) committed = WalletBatch{GetDatabase()}.HasMasterKeyRecord();
        if (!committed) {
            ForgetMasterKey();
            m_master_keys.erase(id);
            m_master_key_max_id = previous_max_id;
            m_has_master_keys = !m_master_keys.empty();
            m_wallet_version = previous_version;
            m_wallet_flags = previous_flags;
            m_external_spk_managers = previous_external;
            m_internal_spk_managers = previous_internal;
            for (auto it = m_spk_managers.begin(); it != m_spk_managers.end();) {
                auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(it->second.get());
                if (desc && !plain_keys.contains(desc)) {
                    ForgetScriptsOf(desc);
                    it = m_spk_managers.erase(it);
                    continue;
                }
                if (desc) desc->RevertEncryption(plain_keys.at(desc));
                ++it;
            }
            // Its plain keys left the store before their encrypted records were written.
            for (auto& [legacy, image] : legacy_stores) legacy->Restore(std::move(image));
            NotifyCanGetAddressesChanged();
            WalletLogPrintf("Encrypting the wallet failed: it is left unencrypted\n");
            return util::Error{Untranslated(failure)};
        }

        if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
            LegacyScriptPubKeyMan* legacy = LegacyKeyManager();
            if (legacy && legacy->UsesHDDerivation()) {
                // The encryption is in the file: a seed that cannot follow leaves the old one in
                // use (its key now encrypted too), as the file holds it.
                bool seeded = false;
                try {
                    seeded = legacy->SetupKeyGeneration(/*force=*/true);
                } catch (const std::exception& e) {
                    WalletLogPrintf("%s\n", e.what());
                }
                if (!seeded) {
                    WalletLogPrintf("Encrypting the wallet: its new HD seed could not be stored (%s); the old seed "
                                    "stays in use\n",
                                    GetDatabase().WriteFailureText());
                }
            }
        }
        ForgetMasterKey();

        // Every erased record was overwritten as it was freed (the connection's secure_delete),
        // so the old keys are gone from the file already; the rewrite only gives back the space
        // and may fail on a full disk.
        if (!GetDatabase().Rewrite()) WalletLogPrintf("Rewriting the wallet file after encryption failed\n");
        GetDatabase().ReloadDbEnv();
    }
    NotifyStatusChanged(this);
    return {};
}

} // namespace wallet

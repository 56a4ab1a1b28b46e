// Encrypting a wallet: a new random master key, stored under the passphrase stretched for about
// 100 ms on this machine, and every key manager's secrets encrypted under it in one database
// transaction.

#include <wallet/wallet.h>

#include <util/check.h>
#include <util/random.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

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

uint32_t ChooseDeriveIterations(const std::function<std::chrono::nanoseconds(uint32_t count)>& time_derivation)
{
    const uint32_t first = ScaledEstimate(MIN_DERIVE_ITERATIONS, time_derivation(MIN_DERIVE_ITERATIONS));
    const uint32_t second = ScaledEstimate(first, time_derivation(first));
    return std::max((first + second) / 2, MIN_DERIVE_ITERATIONS);
}

bool CWallet::EncryptWallet(const SecureString& passphrase)
{
    if (IsCrypted()) return false;

    CKeyingMaterial master_key(WALLET_CRYPTO_KEY_SIZE);
    FillStrongRandomBytes(master_key);
    CMasterKey record;
    record.vchSalt.resize(WALLET_CRYPTO_SALT_SIZE);
    FillStrongRandomBytes(record.vchSalt);

    // Measured before any lock is taken: the derivations take a fifth of a second.
    record.nDeriveIterations = ChooseDeriveIterations([&](uint32_t count) {
        WalletCrypter crypter;
        const auto start = std::chrono::steady_clock::now();
        crypter.DeriveKeyFromPassphrase(passphrase, record.vchSalt, count, record.nDeriveMethod);
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    });
    WalletLogPrintf("Encrypting Wallet with an nDeriveIterations of %i\n", record.nDeriveIterations);

    WalletCrypter crypter;
    if (!crypter.DeriveKeyFromPassphrase(passphrase, record.vchSalt, record.nDeriveIterations, record.nDeriveMethod)) {
        return false;
    }
    if (!crypter.EncryptBytes(master_key, record.vchEncryptedKey)) return false;

    {
        LOCK(m_relock_mutex);
        LOCK(m_wallet_mutex);
        const uint32_t id = ++m_master_key_max_id;
        LoadMasterKey(id, record);

        {
            WalletBatch batch{GetDatabase()};
            if (!batch.TxnBeginRaw()) return false;
            batch.StoreMasterKey(id, record);
            for (const auto& [spkm_id, spkm] : m_spk_managers) {
                const bool encrypted = spkm->EncryptKeys(master_key, &batch);
                // Going on would leave a half-encrypted wallet in memory; stopping loses nothing,
                // as the file still holds the plain keys.
                if (!encrypted) batch.TxnAbortRaw();
                Assert(encrypted);
            }
            RaiseMinVersion(FEATURE_ENCRYPTION, &batch);
            const bool committed = batch.TxnCommitRaw();
            Assert(committed);
        }

        // The master key must come back out of the stored record under the passphrase.
        ForgetMasterKey();
        CKeyingMaterial decrypted;
        Assert(crypter.DecryptBytes(record.vchEncryptedKey, decrypted) && AdoptMasterKey(decrypted));

        if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
            // A fresh seed: the old one was in clear on disk until now.
            if (!IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) SetupDescriptorScriptPubKeyMans();
        } else if (LegacyScriptPubKeyMan* legacy = LegacyKeyManager(); legacy && legacy->UsesHDDerivation()) {
            if (!legacy->SetupKeyGeneration(/*force=*/true)) {
                ForgetMasterKey();
                return false;
            }
        }
        ForgetMasterKey();

        GetDatabase().Rewrite();
        GetDatabase().ReloadDbEnv();
    }
    NotifyStatusChanged(this);
    return true;
}

} // namespace wallet

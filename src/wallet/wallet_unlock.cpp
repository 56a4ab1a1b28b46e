// Unlocking an encrypted wallet with its passphrase, locking it again, and changing the
// passphrase.
//
// The master key that encrypts the private keys is stored only under keys stretched from the
// passphrase (one "mkey" record per master key). Unlocking puts the decrypted master key in
// locked memory once every key manager has accepted it; locking wipes it. A passphrase change
// re-measures the stretching so that one derivation takes about 100 ms on this machine.

#include <wallet/wallet.h>

#include <util/secure_wipe.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>

#include <cstdint>

namespace wallet {

bool CWallet::UnlockWithPassphrase(const SecureString& passphrase)
{
    LOCK(m_wallet_mutex);
    for (const auto& [id, master_key] : m_master_keys) {
        WalletCrypter crypter;
        if (!crypter.DeriveKeyFromPassphrase(passphrase, master_key.vchSalt, master_key.nDeriveIterations,
                                             master_key.nDeriveMethod)) {
            return false;
        }
        CKeyingMaterial candidate;
        if (!crypter.DecryptBytes(master_key.vchEncryptedKey, candidate)) continue;
        // Only a 32-byte key can encrypt secrets later; a wallet without keys would accept any.
        if (candidate.size() != WALLET_CRYPTO_KEY_SIZE) continue;
        if (!UnlockWithMasterKey(candidate)) continue;
        // The key is in memory now, and the caller's relock must follow: an upgrade the disk
        // refuses is tried again at the next unlock instead.
        try {
            UpgradeLegacyKeyMetadata();
        } catch (const std::exception& e) {
            WalletLogPrintf("The key metadata upgrade could not be stored: %s\n", e.what());
        }
        try {
            UpgradeAllDescriptorCaches();
        } catch (const std::exception& e) {
            WalletLogPrintf("The descriptor cache upgrade could not be stored: %s\n", e.what());
        }
        return true;
    }
    return false;
}

bool CWallet::AdoptMasterKey(const CKeyingMaterial& key)
{
    LOCK(m_wallet_mutex);
    for (const auto& [id, spkm] : m_spk_managers) {
        if (!spkm->CheckDecryptionKey(key)) return false;
    }
    // The secure allocator wipes the buffer it releases.
    CKeyingMaterial{key}.swap(m_master_key_material);
    return true;
}

void CWallet::ForgetMasterKey()
{
    LOCK(m_relock_mutex);
    LOCK(m_wallet_mutex);
    SecureWipe(m_master_key_material.data(), m_master_key_material.size());
    CKeyingMaterial{}.swap(m_master_key_material);
    for (const auto& [id, spkm] : m_spk_managers) spkm->WipeCachedKeys();
}

bool CWallet::UnlockWithMasterKey(const CKeyingMaterial& key)
{
    if (!AdoptMasterKey(key)) return false;
    NotifyStatusChanged(this);
    return true;
}

bool CWallet::Relock()
{
    if (!IsCrypted()) return false;
    ForgetMasterKey();
    NotifyStatusChanged(this);
    return true;
}

PassphraseChange CWallet::ChangePassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase)
{
    const bool was_locked = IsWalletLocked();
    LOCK(m_relock_mutex);
    LOCK(m_wallet_mutex);
    Relock();
    // Named references, not a structured binding: the lambdas below capture the record, which
    // clang before 16 cannot do for a binding.
    for (auto& record : m_master_keys) {
        const auto& id = record.first;
        CMasterKey& master_key = record.second;
        {
            WalletCrypter crypter;
            CKeyingMaterial candidate;
            if (!crypter.DeriveKeyFromPassphrase(old_passphrase, master_key.vchSalt, master_key.nDeriveIterations,
                                                 master_key.nDeriveMethod) ||
                !crypter.DecryptBytes(master_key.vchEncryptedKey, candidate)) {
                return PassphraseChange::WRONG_PASSPHRASE;
            }
            if (!UnlockWithMasterKey(candidate)) continue;
        }

        // From here on a failure puts the record back as it is on disk and the lock state back as
        // it was, so that memory never holds a passphrase the file does not know.
        const CMasterKey previous = master_key;
        const auto fail = [&](PassphraseChange outcome) {
            master_key = previous;
            if (was_locked) Relock();
            return outcome;
        };

        master_key.nDeriveIterations =
            ChooseDeriveIterations(master_key.nDeriveIterations, TimedDerivation(new_passphrase, master_key));
        WalletLogPrintf("Wallet passphrase changed to an nDeriveIterations of %i\n", master_key.nDeriveIterations);

        WalletCrypter crypter;
        if (!crypter.DeriveKeyFromPassphrase(new_passphrase, master_key.vchSalt, master_key.nDeriveIterations,
                                             master_key.nDeriveMethod) ||
            !crypter.EncryptBytes(m_master_key_material, master_key.vchEncryptedKey)) {
            // The old passphrase was right: what failed is the new one's stretching.
            return fail(PassphraseChange::NOT_STORED);
        }
        WalletBatch batch{GetDatabase()};
        if (!batch.StoreMasterKey(id, master_key)) {
            // A write can fail after the file took it (a sync after its last write): the file
            // then says which passphrase it holds, and the answer must be that one.
            CMasterKey stored;
            if (!batch.FetchMasterKey(id, stored) || stored.vchEncryptedKey != master_key.vchEncryptedKey ||
                stored.vchSalt != master_key.vchSalt || stored.nDeriveIterations != master_key.nDeriveIterations ||
                stored.nDeriveMethod != master_key.nDeriveMethod) {
                return fail(PassphraseChange::NOT_STORED);
            }
        }
        if (was_locked) Relock();
        return PassphraseChange::CHANGED;
    }
    return PassphraseChange::WRONG_PASSPHRASE;
}

} // namespace wallet

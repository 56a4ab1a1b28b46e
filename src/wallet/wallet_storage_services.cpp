// The services the wallet offers its key managers (WalletStorage).

#include <wallet/wallet.h>

#include <util/check.h>
#include <wallet/walletdb.h>

#include <stdexcept>

namespace wallet {

std::string CWallet::GetDisplayLabel() const
{
    return m_name.empty() ? std::string{"[default wallet]"} : "[" + m_name + "]";
}

WalletDatabase& CWallet::GetDatabase() const
{
    Assert(static_cast<bool>(m_database));
    return *m_database;
}

bool CWallet::IsWalletFlagSet(uint64_t flag) const { return (m_wallet_flags.load() & flag) != 0; }

void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flag)
{
    LOCK(m_wallet_mutex);
    const uint64_t flags = m_wallet_flags.fetch_and(~flag) & ~flag;
    if (!batch.StoreWalletFlags(flags)) {
        throw std::runtime_error(std::string{__func__} + ": writing wallet flags failed");
    }
}

void CWallet::ClearBlankWalletFlag(WalletBatch& batch) { UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK_WALLET); }

bool CWallet::CanSupportFeature(int feature_version) const
{
    LOCK(m_wallet_mutex);
    return FeatureSupported(m_wallet_version, feature_version);
}

void CWallet::RaiseMinVersion(int version, WalletBatch* batch)
{
    LOCK(m_wallet_mutex);
    if (m_wallet_version >= version) return;
    WalletLogPrintf("Setting minversion to %d\n", version);
    m_wallet_version = version;
    // Versions up to encryption predate the record.
    if (version > FEATURE_ENCRYPTION) {
        if (batch) {
            batch->StoreMinVersion(version);
        } else {
            WalletBatch own{GetDatabase()};
            own.StoreMinVersion(version);
        }
    }
}

bool CWallet::UseEncryptionKey(const std::function<bool(const CKeyingMaterial&)>& cb) const
{
    LOCK(m_wallet_mutex);
    if (m_master_key_material.empty()) return false;
    return cb(m_master_key_material);
}

bool CWallet::HasMasterKeys() const
{
    // Under the lock: the map may be filled by another thread (encryption, loading).
    LOCK(m_wallet_mutex);
    return !m_master_keys.empty();
}

bool CWallet::IsWalletLocked() const
{
    LOCK(m_wallet_mutex);
    return !m_master_keys.empty() && m_master_key_material.empty();
}

void CWallet::OnScriptsToppedUp(const std::set<CScript>& scripts, ScriptPubKeyMan* spkm)
{
    LOCK(m_wallet_mutex);
    for (const CScript& script : scripts) m_script_spk_cache[script].push_back(spkm);
}

} // namespace wallet

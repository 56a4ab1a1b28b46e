// The descriptor manager's private-key lookups by key id.

#include <wallet/scriptpubkeyman.h>

namespace wallet {

// HoldsPrivateKey still says yes for an encrypted key while the wallet is locked, when GetKey
// cannot return it; both look the id up in the manager's plain and encrypted key maps.
bool DescriptorScriptPubKeyMan::HoldsPrivateKey(const CKeyID& key_id) const
{
    return m_plain_keys.contains(key_id) || m_encrypted_keys.contains(key_id);
}

std::optional<CKey> DescriptorScriptPubKeyMan::GetKey(const CKeyID& key_id) const
{
    // While the wallet is locked the search falls through to the plain map, so an encrypted key
    // gives nullopt.
    if (m_storage.HasMasterKeys() && !m_storage.IsWalletLocked()) {
        const auto it = m_encrypted_keys.find(key_id);
        if (it == m_encrypted_keys.end()) return std::nullopt;
        CKey key;
        if (!m_storage.UseEncryptionKey([&](const CKeyingMaterial& master_key) {
                return DecryptWalletKey(master_key, it->second.second, it->second.first, key);
            })) {
            return std::nullopt;
        }
        return key;
    }
    const auto it = m_plain_keys.find(key_id);
    if (it == m_plain_keys.end()) return std::nullopt;
    return it->second;
}

} // namespace wallet

// The services the wallet offers its key managers (WalletStorage).

#include <wallet/wallet.h>

#include <util/check.h>
#include <util/random.h>
#include <wallet/shared_txn.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace wallet {

// Answers what key managers ask of the wallet and records what they report: flags, version,
// encryption state, and which managers own a script. Maps and key material are reached under
// m_wallet_mutex, while the flags and the master-key marker are atomics that can be read without
// it. Two stored thread ids steer calls: one routes a thread to its open shared transaction, the
// other makes a thread queue its top-ups and note the scripts it derives.
std::string CWallet::GetDisplayLabel() const
{
    return m_name.empty() ? std::string{"[default wallet]"} : "[" + m_name + "]";
}

std::string CWallet::ChainClientId() const
{
    LOCK(m_wallet_mutex);
    return m_chain_client_id;
}

std::string CWallet::NewChainClientId(const std::string& data_file)
{
    // The random suffix tells apart two ids made for the same data file.
    return tinyformat::format("wallet %s #%016x", data_file, FastRandomContext{}.rand64());
}

WalletDatabase& CWallet::GetDatabase() const
{
    Assert(static_cast<bool>(m_database));
    // The thread inside RunInSharedTxn writes through its open transaction.
    if (m_shared_txn_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) return *m_shared_txn;
    return *m_database;
}

bool CWallet::IsWalletFlagSet(uint64_t flag) const { return (m_wallet_flags.load() & flag) != 0; }

void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flag)
{
    LOCK(m_wallet_mutex);
    const uint64_t before = m_wallet_flags.fetch_and(~flag);
    // With flags 5 and flag 4, memory already holds 1 here and 1 is written; a failed write puts 5
    // back and throws.
    if (!batch.StoreWalletFlags(before & ~flag)) {
        // Memory follows the file, which still holds the bit.
        m_wallet_flags.store(before);
        throw std::runtime_error(GetDatabase().WriteFailureText());
    }
}

void CWallet::ClearBlankWalletFlag(WalletBatch& batch) { UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK_WALLET); }

uint64_t CWallet::WalletFlags() const { return m_wallet_flags.load(); }

void CWallet::RestoreWalletFlags(uint64_t flags) { m_wallet_flags.store(flags); }

bool CWallet::CanSupportFeature(int feature_version) const
{
    LOCK(m_wallet_mutex);
    return FeatureSupported(m_wallet_version, feature_version);
}

void CWallet::RaiseMinVersion(int version, WalletBatch* batch)
{
    LOCK(m_wallet_mutex);
    // The version only rises: a request at or below the current one changes and writes nothing.
    if (m_wallet_version >= version) return;
    WalletLogPrintf("Setting minversion to %d\n", version);
    m_wallet_version = version;
    // Versions up to encryption predate the record.
    if (version > FEATURE_ENCRYPTION) {
        const bool stored =
            batch ? batch->StoreMinVersion(version) : WalletBatch{GetDatabase()}.StoreMinVersion(version);
        if (!stored) WalletLogPrintf("minversion %d could not be written\n", version);
    }
}

// The callback runs with the wallet lock held. False means either that no key material is in
// memory, so the callback never ran, or that the callback itself returned false.
bool CWallet::UseEncryptionKey(const std::function<bool(const CKeyingMaterial&)>& cb) const
{
    LOCK(m_wallet_mutex);
    if (m_master_key_material.empty()) return false;
    return cb(m_master_key_material);
}

// Key managers ask this under their own lock, which comes after the wallet lock: reading the
// map itself would race with encryption or loading filling it, so an atomic mirrors it.
bool CWallet::HasMasterKeys() const { return m_has_master_keys.load(); }

void CWallet::LoadMasterKey(uint32_t id, const CMasterKey& key)
{
    LOCK(m_wallet_mutex);
    m_master_keys[id] = key;
    // Ids may come in any order: after 3 and then 1 the maximum stays 3.
    if (id > m_master_key_max_id) m_master_key_max_id = id;
    m_has_master_keys = true;
}

bool CWallet::IsWalletLocked() const
{
    // An unencrypted wallet is never locked, and this answer needs no wallet lock.
    if (!HasMasterKeys()) return false;
    LOCK(m_wallet_mutex);
    return m_master_key_material.empty();
}

void CWallet::OnScriptsToppedUp(const std::vector<CScript>& scripts, ScriptPubKeyMan* spkm)
{
    LOCK(m_wallet_mutex);
    const bool later = m_top_up_later_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    for (const CScript& script : scripts) {
        // Taken before the insertion below, which can grow the cache.
        const RelevanceSizes before = CurrentRelevanceSizes();
        m_script_spk_cache[script].push_back(spkm);
        NoteRelevanceKey(TxRelevanceFilter::KeyOf(script), before);
        if (later) m_scripts_derived_later.insert(script);
    }
}

bool CWallet::TopUpLater(DescriptorScriptPubKeyMan& spkm)
{
    // False tells the caller that nothing was queued.
    if (m_top_up_later_thread.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
    // That thread holds the wallet lock for the whole block.
    AssertLockHeld(m_wallet_mutex);
    // A manager asking several times is owed one top-up.
    if (std::find(m_top_ups_owed.begin(), m_top_ups_owed.end(), &spkm) == m_top_ups_owed.end()) {
        m_top_ups_owed.push_back(&spkm);
    }
    return true;
}

void CWallet::ForgetScriptsOf(const ScriptPubKeyMan* spkm)
{
    LOCK(m_wallet_mutex);
    for (auto it = m_script_spk_cache.begin(); it != m_script_spk_cache.end();) {
        // Only the pointer is compared. A script held by A and B keeps B when A is forgotten; one
        // held by A alone loses its entry.
        std::erase(it->second, spkm);
        it = it->second.empty() ? m_script_spk_cache.erase(it) : std::next(it);
    }
}

} // namespace wallet

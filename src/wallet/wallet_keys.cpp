// Key questions that only make sense over all of a wallet's key managers: key-pool figures,
// whether addresses can still be given out, HD use, the active extended keys, private keys by
// id, the legacy imports and their all-or-nothing transaction, the one-time upgrades of key
// data after an unlock, and the legacy store's migration data.

#include <wallet/wallet.h>

#include <script/descriptor.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/shared_txn.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace wallet {

namespace {
/** The types whose managers decide whether the wallet can still give out addresses. */
constexpr std::array<OutputType, 3> ADDRESS_OUTPUT_TYPES{OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32};
} // namespace

unsigned int CWallet::CountExternalKeypool() const
{
    if (LegacyScriptPubKeyMan* legacy = LegacyKeyManager()) {
        return static_cast<unsigned int>(legacy->ExternalPoolCount());
    }
    unsigned int count = 0;
    for (const auto& [type, spkm] : m_external_spk_managers) {
        if (spkm) count += spkm->KeypoolSize();
    }
    return count;
}

unsigned int CWallet::KeypoolSize() const
{
    unsigned int count = 0;
    for (ScriptPubKeyMan* spkm : ActiveKeyManagers()) count += spkm->KeypoolSize();
    return count;
}

std::optional<int64_t> CWallet::OldestKeypoolTime() const
{
    LOCK(m_wallet_mutex);
    if (m_spk_managers.empty()) return std::nullopt;
    // A manager without a time counts as older than every time, so one of them empties the answer.
    std::optional<int64_t> oldest{std::numeric_limits<int64_t>::max()};
    for (const auto& [id, spkm] : m_spk_managers) {
        const std::optional<int64_t> time = spkm->OldestKeypoolTime();
        if (!time || !oldest) {
            oldest = std::nullopt;
        } else {
            oldest = std::min(*oldest, *time);
        }
    }
    return oldest;
}

bool CWallet::TopUpKeypools(unsigned int size)
{
    LOCK(m_wallet_mutex);
    bool all = true;
    for (ScriptPubKeyMan* spkm : ActiveKeyManagers()) {
        // Every manager gets its chance, whatever the ones before it gave.
        all = spkm->TopUpKeypool(size) && all;
    }
    return all;
}

void CWallet::TopUpKeypoolsIfPossible()
{
    try {
        (void)TopUpKeypools();
    } catch (const std::exception& e) {
        WalletLogPrintf("The keypool could not be topped up: %s\n", e.what());
    }
}

bool CWallet::CanProduceAddresses(bool internal) const
{
    LOCK(m_wallet_mutex);
    if (m_spk_managers.empty()) return false;
    for (const OutputType type : ADDRESS_OUTPUT_TYPES) {
        ScriptPubKeyMan* spkm = ActiveKeyManager(type, internal);
        if (spkm && spkm->CanGiveAddresses(internal)) return true;
    }
    return false;
}

bool CWallet::UsesHDDerivation() const
{
    const std::set<ScriptPubKeyMan*> active = ActiveKeyManagers();
    if (active.empty()) return false;
    return std::all_of(active.begin(), active.end(), [](ScriptPubKeyMan* spkm) { return spkm->UsesHDDerivation(); });
}

bool CWallet::HasEncryptedKeys() const
{
    for (const auto& [id, spkm] : m_spk_managers) {
        if (spkm->HasEncryptedKeys()) return true;
    }
    return false;
}

bool CWallet::IsActiveDestination(const CTxDestination& dest) const
{
    const CScript script = ScriptForDestination(dest);
    for (ScriptPubKeyMan* spkm : ActiveKeyManagers()) {
        if (spkm->IsActiveScript(script)) return true;
    }
    return false;
}

std::set<CExtPubKey> CWallet::GetActiveHDPubKeys() const
{
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    std::set<CExtPubKey> result;
    for (ScriptPubKeyMan* spkm : ActiveKeyManagers()) {
        auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm);
        Assert(desc_spkm);
        WalletDescriptor desc;
        {
            LOCK(desc_spkm->m_lock);
            desc = desc_spkm->CopyWalletDescriptor();
        }
        std::set<CPubKey> pubkeys;
        std::set<CExtPubKey> xpubs;
        desc.descriptor->GetPubKeys(pubkeys, xpubs);
        result.merge(xpubs);
    }
    return result;
}

std::optional<CKey> CWallet::GetKey(const CKeyID& key_id) const
{
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    for (ScriptPubKeyMan* spkm : AllKeyManagers()) {
        auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm);
        Assert(desc_spkm);
        LOCK(desc_spkm->m_lock);
        if (std::optional<CKey> key = desc_spkm->GetKey(key_id)) return key;
    }
    return std::nullopt;
}

// The legacy manager's import operations take its store lock themselves. The wallet's lock is
// taken first, whatever the caller holds: the imports call back into the wallet (its flags, its
// script cache) under the manager's lock, which comes after the wallet's.
bool CWallet::ImportScriptList(const std::set<CScript>& scripts, int64_t timestamp)
{
    LOCK(m_wallet_mutex);
    LegacyScriptPubKeyMan* legacy = LegacyKeyManager();
    if (!legacy) return false;
    return legacy->ImportScriptList(std::set<CScript>{scripts}, timestamp);
}

bool CWallet::ImportPubKeyList(const std::vector<std::pair<CKeyID, bool>>& ordered_pubkeys,
                               const std::map<CKeyID, CPubKey>& pubkey_map,
                               const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins,
                               bool add_keypool, int64_t timestamp)
{
    LOCK(m_wallet_mutex);
    LegacyScriptPubKeyMan* legacy = LegacyKeyManager();
    if (!legacy) return false;
    return legacy->ImportPubKeyList(ordered_pubkeys, pubkey_map, key_origins, add_keypool, timestamp);
}

bool CWallet::ImportPrivKeyList(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp)
{
    LOCK(m_wallet_mutex);
    LegacyScriptPubKeyMan* legacy = LegacyKeyManager();
    if (!legacy) return false;
    return legacy->ImportPrivKeys(privkey_map, timestamp);
}

CWallet::ImportTxnOutcome CWallet::RunImportInTxn(std::string_view what, const std::function<bool()>& fn)
{
    AssertLockHeld(m_wallet_mutex);
    // Inside another unit, that unit's commit would decide what this one had already answered.
    Assert(m_shared_txn_thread.load(std::memory_order_relaxed) != std::this_thread::get_id());
    LegacyScriptPubKeyMan* legacy = LegacyKeyManager();
    std::optional<LegacyScriptPubKeyMan::StoreImage> image;
    if (legacy) image = legacy->Image();
    const std::map<CTxDestination, AddressBookEntry> book = m_address_book;
    const uint64_t flags = m_wallet_flags.load();
    const int64_t birth_time = m_birth_time.load();

    bool began{false};
    bool done{false};
    bool write_failed{false};
    std::exception_ptr thrown;
    const bool committed = RunInSharedTxn(what, [&] {
        // Without the transaction the records would go to the file one by one, and a failure
        // part-way could not be taken back.
        began = m_shared_txn->Begin();
        if (began) {
            try {
                done = fn();
            } catch (...) {
                thrown = std::current_exception();
            }
        }
        if (!done) m_shared_txn->Fail();
        write_failed = m_shared_txn->WriteFailed();
    });
    if (committed) return ImportTxnOutcome::COMMITTED;

    if (legacy) legacy->Restore(std::move(*image));
    m_wallet_flags.store(flags);
    RestoreBirthTime(birth_time);
    std::vector<std::pair<CTxDestination, std::optional<AddressBookEntry>>> changed;
    for (const auto& [dest, entry] : m_address_book) {
        const auto it = book.find(dest);
        if (it == book.end()) {
            changed.emplace_back(dest, std::nullopt);
        } else if (!(it->second == entry)) {
            changed.emplace_back(dest, it->second);
        }
    }
    for (const auto& [dest, entry] : book) {
        if (!m_address_book.contains(dest)) changed.emplace_back(dest, entry);
    }
    for (const auto& [dest, entry] : changed) RestoreAddressBookEntry(dest, entry);
    InvalidateTxCaches();

    // A unit that did all its work without a refused write failed at its commit.
    if (!began || write_failed || (done && !thrown)) return ImportTxnOutcome::NOT_WRITTEN;
    if (thrown) std::rethrow_exception(thrown);
    return ImportTxnOutcome::REFUSED;
}

void CWallet::UpgradeLegacyKeyMetadata()
{
    if (IsWalletLocked() || IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA)) return;
    LegacyScriptPubKeyMan* legacy = LegacyKeyManager();
    if (!legacy) return;
    legacy->UpgradeKeyMetadata();
    RaiseWalletFlag(WALLET_FLAG_KEY_ORIGIN_METADATA);
}

void CWallet::UpgradeAllDescriptorCaches()
{
    // A locked wallet leaves the flag unset, so that the next unlock tries again.
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) || IsWalletLocked() ||
        IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)) {
        return;
    }
    for (ScriptPubKeyMan* spkm : AllKeyManagers()) {
        if (auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)) desc_spkm->UpgradeDescriptorCache();
    }
    RaiseWalletFlag(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
}

std::optional<MigrationData> CWallet::GetDescriptorsForLegacy(bilingual_str& error) const
{
    LegacyDataSPKM* legacy = LegacyDataKeyManager();
    if (!legacy) {
        const std::string text = FormatInternalBugMessage("Error: Legacy wallet data missing", __FILE__, __LINE__, __func__);
        error = Untranslated(text);
        return std::nullopt;
    }
    util::Result<MigrationData> data = legacy->MigrateToDescriptor();
    if (!data) {
        error = util::ErrorString(data);
        return std::nullopt;
    }
    return std::move(*data);
}

} // namespace wallet

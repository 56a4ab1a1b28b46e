// The wallet's key managers: the registry that owns them, the managers active per output type
// for receiving and for change, the set-up of a new wallet's managers (its own seed or an
// external signer's descriptors), the lookups by output script, and the forwarding of the
// managers' signals.

#include <wallet/wallet.h>

#include <external_signer.h>
#include <script/descriptor.h>
#include <script/key.h>
#include <script/signingprovider.h>
#include <json/univalue.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <array>
#include <stdexcept>
#include <string>

namespace wallet {

namespace {
/** The output types of a new descriptor wallet, in the order their managers are made. */
constexpr std::array<OutputType, 3> DEFAULT_OUTPUT_TYPES{OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32};
/** The types a legacy wallet's single manager serves. */
constexpr std::array<OutputType, 3> LEGACY_OUTPUT_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32};

const char* BoolText(bool value) { return value ? "true" : "false"; }
} // namespace

// Takes ownership of the manager and lets its first key lower the wallet's birth time. An entry
// already under `id` is replaced and its manager destroyed, so a caller must not pass an id that
// the active tables or the script cache still point into.
void CWallet::RegisterKeyManager(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spkm)
{
    // Read before the move, which leaves `spkm` empty.
    const int64_t first_key_time = spkm->FirstKeyTime();
    m_spk_managers[id] = std::move(spkm);
    LowerBirthTime(first_key_time);
}

// The wallet's flag, not the descriptor, picks the class. ShowAddressOnSigner later finds signer
// managers by that class. The returned reference stays good after the move, because only the
// pointer changes hands and the manager itself stays where it is.
DescriptorScriptPubKeyMan& CWallet::LoadDescriptorKeyManager(const uint256& id, const WalletDescriptor& desc)
{
    std::unique_ptr<DescriptorScriptPubKeyMan> spkm;
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        spkm = std::make_unique<ExternalSignerScriptPubKeyMan>(*this, desc, m_keypool_size);
    } else {
        spkm = std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_keypool_size);
    }
    DescriptorScriptPubKeyMan& ref = *spkm;
    RegisterKeyManager(id, std::move(spkm));
    return ref;
}

// Changes the tables in memory only; AddActiveScriptPubKeyManWithDb is the variant that also
// stores the choice. The manager must be registered first, as `at` throws for an unknown id.
void CWallet::LoadActiveScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    Assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    WalletLogPrintf("Setting spkMan to active: id = %s, type = %s, internal = %s\n", id.ToString(),
                    FormatOutputType(type), BoolText(internal));
    ScriptPubKeyMan* spkm = m_spk_managers.at(id).get();
    auto& side = internal ? m_internal_spk_managers : m_external_spk_managers;
    auto& other = internal ? m_external_spk_managers : m_internal_spk_managers;
    side[type] = spkm;
    // A manager made active here leaves the other side for the same type. If it was the BECH32
    // receiving manager and is now set for change, the receiving entry goes, and
    // IsInternalScriptPubKeyMan can give one clear answer. The legacy manager serves both sides
    // and is put into the tables directly by SetupLegacyKeyManager.
    const auto it = other.find(type);
    if (it != other.end() && it->second == spkm) other.erase(it);
    NotifyCanGetAddressesChanged();
}

void CWallet::AddActiveScriptPubKeyManWithDb(WalletBatch& batch, const uint256& id, OutputType type, bool internal)
{
    // Stored before the tables change, so a failed write throws with the manager active in memory
    // as before.
    if (!batch.StoreActiveKeyManager(static_cast<uint8_t>(type), id, internal)) {
        throw std::runtime_error(std::string{__func__} + ": writing active ScriptPubKeyMan id failed");
    }
    LoadActiveScriptPubKeyMan(id, type, internal);
}

void CWallet::ActivateKeyManager(const uint256& id, OutputType type, bool internal)
{
    // For callers without a batch of their own; set-up code passes its batch instead, so that the
    // record joins its transaction.
    WalletBatch batch{GetDatabase()};
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
}

void CWallet::DeactivateScriptPubKeyMan(const uint256& id, OutputType type, bool internal)
{
    ScriptPubKeyMan* spkm = ActiveKeyManager(type, internal);
    // The slot may be empty or hold a different manager by now. Then nothing is erased, since the
    // stored record belongs to that other manager, and only the signal is sent.
    if (!spkm || spkm->GetDescriptorId() != id) {
        NotifyCanGetAddressesChanged();
        return;
    }
    WalletBatch batch{GetDatabase()};
    if (!batch.DeleteActiveKeyManager(static_cast<uint8_t>(type), internal)) {
        throw std::runtime_error(std::string{__func__} + ": erasing active ScriptPubKeyMan id failed");
    }
    UnloadActiveScriptPubKeyMan(type, internal);
}

// Empties the slot in memory only. The manager stays in m_spk_managers, so its scripts can still
// be found and signed for; it just stops being the active one for this type and side.
void CWallet::UnloadActiveScriptPubKeyMan(OutputType type, bool internal)
{
    auto& side = internal ? m_internal_spk_managers : m_external_spk_managers;
    if (const auto it = side.find(type); it != side.end()) {
        WalletLogPrintf("Deactivate spkMan: id = %s, type = %s, internal = %s\n",
                        it->second->GetDescriptorId().ToString(), FormatOutputType(type), BoolText(internal));
        side.erase(it);
    }
    NotifyCanGetAddressesChanged();
}

// Makes the one manager of a legacy wallet and enters it for three types on both sides, six
// entries with the same pointer. It does nothing once any manager exists or for a descriptor
// wallet, so it may be called repeatedly, as the two Ensure methods do.
void CWallet::SetupLegacyKeyManager()
{
    if (!m_internal_spk_managers.empty() || !m_external_spk_managers.empty() || !m_spk_managers.empty() ||
        IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        return;
    }
    std::unique_ptr<ScriptPubKeyMan> spkm;
    // A database opened in this read-only format gets the data manager, which is built without a
    // key pool size.
    if (GetDatabase().Format() == "bdb_ro") {
        spkm = std::make_unique<LegacyDataSPKM>(*this);
    } else {
        spkm = std::make_unique<LegacyScriptPubKeyMan>(*this, m_keypool_size);
    }
    for (const OutputType type : LEGACY_OUTPUT_TYPES) {
        m_internal_spk_managers[type] = spkm.get();
        m_external_spk_managers[type] = spkm.get();
    }
    // A blank legacy wallet gets its manager from its first key, long after it was listed: its
    // birth time must follow that key, or every block would be older than the wallet.
    if (m_forwards_key_manager_signals) ForwardSignalsOf(*spkm);
    // Taken before the call, since the move empties `spkm`. The pointers put into the tables above
    // stay valid, as the manager itself does not move.
    const uint256 id = spkm->GetDescriptorId();
    RegisterKeyManager(id, std::move(spkm));
}

// Removes the legacy manager if it holds nothing. The entries that point at it go first and the
// owning entry last, because erasing that one destroys the manager and leaves `legacy` dangling.
void CWallet::DropEmptyLegacyKeyManager()
{
    LegacyScriptPubKeyMan* legacy = LegacyKeyManager();
    if (!legacy || !legacy->IsEmpty()) return;
    const uint256 id = legacy->GetDescriptorId();
    ForgetScriptsOf(legacy);
    // A legacy wallet's active managers are all this one.
    m_internal_spk_managers.clear();
    m_external_spk_managers.clear();
    m_spk_managers.erase(id);
    NotifyCanGetAddressesChanged();
}

// Gives null for a descriptor wallet: the set-up returns early and the lookup refuses on the flag.
LegacyScriptPubKeyMan* CWallet::EnsureLegacyKeyManager()
{
    SetupLegacyKeyManager();
    return LegacyKeyManager();
}

LegacyDataSPKM* CWallet::EnsureLegacyDataKeyManager()
{
    SetupLegacyKeyManager();
    return LegacyDataKeyManager();
}

// Makes one manager from the master key and leaves it registered, stored as active and active in
// memory. The steps build on each other: the encryption key comes before the descriptor is
// generated, the id is read after that, and the manager is registered before it is activated,
// since activation looks it up by id.
DescriptorScriptPubKeyMan& CWallet::SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtKey& master_key,
                                                                   OutputType type, bool internal)
{
    auto spkm = std::make_unique<DescriptorScriptPubKeyMan>(*this, m_keypool_size);
    if (IsCrypted()) {
        if (IsWalletLocked()) {
            throw std::runtime_error(std::string{__func__} + ": Wallet is locked, cannot setup new descriptors");
        }
        // Throws only when both calls fail: the manager neither accepts the wallet's key nor can
        // be encrypted with it. A wallet without encryption skips this block.
        if (!spkm->CheckDecryptionKey(m_master_key_material) && !spkm->EncryptKeys(m_master_key_material, &batch)) {
            throw std::runtime_error(std::string{__func__} + ": Could not encrypt new descriptors");
        }
    }
    spkm->SetupDescriptorGeneration(batch, master_key, type, internal);
    DescriptorScriptPubKeyMan& ref = *spkm;
    const uint256 id = spkm->GetDescriptorId();
    RegisterKeyManager(id, std::move(spkm));
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
    return ref;
}

void CWallet::SetupDefaultDescriptorScriptPubKeyMans(WalletBatch& batch, const CExtKey& master_key)
{
    // Receiving managers come first, then change, all from one master key: with every type
    // supported that makes 2 x 3 = 6 managers. Unsupported types are passed over without an error.
    for (const bool internal : {false, true}) {
        for (const OutputType type : DEFAULT_OUTPUT_TYPES) {
            if (IsSupportedAddressType(type)) SetupDescriptorScriptPubKeyMan(batch, master_key, type, internal);
        }
    }
}

void CWallet::SetupOwnDescriptorScriptPubKeyMans(WalletBatch& batch)
{
    Assert(!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    // CKey and CExtKey keep their secrets in locked memory and wipe them; the seed is stored
    // nowhere, each descriptor holding the master private key instead.
    CKey seed_key;
    seed_key.GenerateRandom(/*compressed=*/true);
    const CPubKey seed = seed_key.GetPubKey();
    // Checks that the public key belongs to the new private key before any descriptor is built on
    // it.
    Assert(seed_key.VerifyPubKey(seed));
    CExtKey master_key;
    master_key.SetMasterSeed(std::span{seed_key.data(), seed_key.size()});
    SetupDefaultDescriptorScriptPubKeyMans(batch, master_key);
}

void CWallet::SetupDescriptorScriptPubKeyMans()
{
    // Taken here, not only by the callers that happen to hold it: the managers' top-ups call back
    // into the wallet under their own lock, which comes after the wallet's.
    LOCK(m_wallet_mutex);
    if (!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        // All the managers' records are written in one transaction. The callback itself has no
        // failing return, so a problem shows up as an exception or as a false result here.
        const bool done = RunWithinTxn(GetDatabase(), "setup descriptors",
                                       [&](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
                                           SetupOwnDescriptorScriptPubKeyMans(batch);
                                           return true;
                                       });
        if (!done) throw std::runtime_error("Error: cannot process db transaction for descriptors setup");
        return;
    }
    // This batch has no transaction yet, so SetupSignerDescriptorScriptPubKeyMans begins and
    // commits its own.
    WalletBatch batch{GetDatabase()};
    SetupDescriptorScriptPubKeyMans(batch);
}

// The variant for a caller with a batch. With the wallet's own seed it begins no transaction, so
// whether the records are written together is up to the caller.
void CWallet::SetupDescriptorScriptPubKeyMans(WalletBatch& batch)
{
    if (!IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        SetupOwnDescriptorScriptPubKeyMans(batch);
        return;
    }
    // The signer is found and asked before anything is written, so a failure here leaves the
    // database as it was.
    const ExternalSigner signer = ExternalSignerScriptPubKeyMan::GetExternalSignerOrThrow();
    const UniValue descriptors = signer.GetDescriptors(/*account=*/0);
    SetupSignerDescriptorScriptPubKeyMans(batch, descriptors);
}

// Expects an object with a list of descriptor strings under "receive" and another under
// "internal". A side that is not a list fails the whole import, while an empty list is accepted
// and activates nothing for that side.
void CWallet::SetupSignerDescriptorScriptPubKeyMans(WalletBatch& batch, const UniValue& descriptors)
{
    const std::string unexpected = "SetupDescriptorScriptPubKeyMans: Unexpected result";
    if (!descriptors.IsObject()) throw std::runtime_error(unexpected);
    // Inside a caller's transaction this neither begins nor commits one, so the caller decides
    // whether the records are kept.
    const bool own_txn = !batch.HasActiveTxn();
    if (own_txn && !batch.TxnBeginRaw()) throw std::runtime_error("Error: cannot create db transaction for descriptors import");
    // A throw below leaves the transaction open; the batch aborts it when it closes.
    for (const bool internal : {false, true}) {
        const UniValue& list = descriptors.FindValue(internal ? "internal" : "receive");
        if (!list.IsArray()) throw std::runtime_error(unexpected);
        for (const UniValue& item : list.Values()) {
            const std::string text = item.AsString();
            FlatSigningProvider keys;
            std::string error;
            std::vector<std::unique_ptr<Descriptor>> parsed = ParseDescriptors(text, keys, error, /*require_checksum=*/false);
            if (parsed.empty()) {
                throw std::runtime_error("SetupDescriptorScriptPubKeyMans: Invalid descriptor \"" + text + "\" (" +
                                         error + ")");
            }
            const std::optional<OutputType> type = parsed.front()->GetOutputType();
            if (!type) continue; // several output types (a combination form): nothing to activate
            // A descriptor named before (for the other side, or twice) keeps its manager: a new
            // one of the same id would replace it while the active table and the script cache
            // still point at it.
            const uint256 id = DescriptorIdOf(*parsed.front());
            if (!m_spk_managers.contains(id)) {
                auto spkm = std::make_unique<ExternalSignerScriptPubKeyMan>(*this, m_keypool_size);
                spkm->SetupDescriptor(batch, std::move(parsed.front()));
                // The id worked out beforehand is the key in the registry, so it must be the one
                // the manager itself reports.
                Assert(spkm->GetDescriptorId() == id);
                RegisterKeyManager(id, std::move(spkm));
            }
            // Runs for managers that already existed too. When one side lists two descriptors of
            // the same type, the later one ends up active, and the earlier stays registered.
            AddActiveScriptPubKeyManWithDb(batch, id, *type, internal);
        }
    }
    if (own_txn && !batch.TxnCommitRaw()) {
        throw std::runtime_error("Error: cannot commit db transaction for descriptors import");
    }
}

std::set<ScriptPubKeyMan*> CWallet::KeyManagersForScript(const CScript& script) const
{
    // Joins what the script cache lists with the legacy manager, which is asked directly. The set
    // drops duplicates and is empty when no manager knows the script. It is ordered by address, so
    // callers should not rely on which manager comes first.
    std::set<ScriptPubKeyMan*> managers;
    if (const auto it = m_script_spk_cache.find(script); it != m_script_spk_cache.end()) {
        managers.insert(it->second.begin(), it->second.end());
    }
    SignatureData sigdata;
    if (LegacyScriptPubKeyMan* legacy = LegacyKeyManager(); legacy && legacy->CanProvideSolvingData(script, sigdata)) {
        managers.insert(legacy);
    }
    return managers;
}

namespace {
/** Calls `fn` with each descriptor manager of `managers`, its lock held. */
template <typename Fn>
void ForEachDescriptorManager(const std::set<ScriptPubKeyMan*>& managers, Fn&& fn)
{
    for (ScriptPubKeyMan* spkm : managers) {
        if (auto* desc = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)) {
            // One manager's lock is held at a time and released before the next is taken.
            LOCK(desc->m_lock);
            fn(*desc);
        }
    }
}
} // namespace

std::vector<WalletDescriptor> CWallet::DescriptorsForScript(const CScript& script) const
{
    std::vector<WalletDescriptor> descriptors;
    ForEachDescriptorManager(KeyManagersForScript(script), [&](const DescriptorScriptPubKeyMan& desc) {
        // The lock is taken in ForEachDescriptorManager, where the compile-time lock analysis
        // cannot connect it with this lambda; the assertion tells it that the lock is held.
        AssertLockHeld(desc.m_lock);
        descriptors.push_back(desc.CopyWalletDescriptor());
    });
    return descriptors;
}

std::vector<std::string> CWallet::DescriptorTextsForScript(const CScript& script) const
{
    std::vector<std::string> texts;
    ForEachDescriptorManager(KeyManagersForScript(script), [&](const DescriptorScriptPubKeyMan& desc) {
        AssertLockHeld(desc.m_lock);
        texts.push_back(desc.DescriptorPublicText());
    });
    return texts;
}

util::Result<void> CWallet::ShowAddressOnSigner(const CTxDestination& dest,
                                                std::optional<std::chrono::milliseconds> timeout) const
{
    const CScript script = ScriptForDestination(dest);
    for (ScriptPubKeyMan* spkm : KeyManagersForScript(script)) {
        if (auto* signer_spkm = dynamic_cast<ExternalSignerScriptPubKeyMan*>(spkm)) {
            // Looked up only once a signer manager for the address is found, so an address of
            // another kind gets the error below without a signer being needed. The first such
            // manager gives the answer and the rest are not tried.
            const ExternalSigner signer = ExternalSignerScriptPubKeyMan::GetExternalSignerOrThrow(timeout);
            return signer_spkm->DisplayAddress(dest, signer, timeout);
        }
    }
    return util::Error{TranslateLiteral("There is no ScriptPubKeyManager for this address")};
}

void CWallet::ConnectKeyManagerSignals()
{
    // The set holds each manager once, so a legacy manager that fills six slots is connected once,
    // not six times. The flag set next makes SetupLegacyKeyManager connect a manager that is
    // created later.
    for (ScriptPubKeyMan* spkm : ActiveKeyManagers()) ForwardSignalsOf(*spkm);
    m_forwards_key_manager_signals = true;
}

void CWallet::ForwardSignalsOf(ScriptPubKeyMan& spkm)
{
    // A signal connected to a signal is tracked weakly: once the wallet's signal is gone the
    // forwarding stops by itself.
    spkm.NotifyWatchonlyChanged.connect(NotifyWatchonlyChanged);
    spkm.NotifyCanGetAddressesChanged.connect(NotifyCanGetAddressesChanged);
    // The managers die before the wallet's birth time (declared earlier), so `this` outlives
    // the connection.
    spkm.NotifyKeyBirthTimeChanged.connect([this](const ScriptPubKeyMan*, int64_t time) { LowerBirthTime(time); });
}

ScriptPubKeyMan* CWallet::ActiveKeyManager(OutputType type, bool internal) const
{
    const auto& side = internal ? m_internal_spk_managers : m_external_spk_managers;
    const auto it = side.find(type);
    return it == side.end() ? nullptr : it->second;
}

bool CWallet::IsActiveKeyManager(const ScriptPubKeyMan& spkm) const
{
    for (const auto* side : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const auto& [type, active] : *side) {
            if (active == &spkm) return true;
        }
    }
    return false;
}

std::set<ScriptPubKeyMan*> CWallet::ActiveKeyManagers() const
{
    std::set<ScriptPubKeyMan*> managers;
    for (const auto* side : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const auto& [type, active] : *side) {
            if (active) managers.insert(active);
        }
    }
    return managers;
}

// Covers inactive managers too, unlike ActiveKeyManagers, so signing can reach keys whose manager
// no longer hands out addresses.
std::set<ScriptPubKeyMan*> CWallet::AllKeyManagers() const
{
    std::set<ScriptPubKeyMan*> managers;
    for (const auto& [id, spkm] : m_spk_managers) managers.insert(spkm.get());
    return managers;
}

ScriptPubKeyMan* CWallet::KeyManagerById(const uint256& id) const
{
    const auto it = m_spk_managers.find(id);
    return it == m_spk_managers.end() ? nullptr : it->second.get();
}

DescriptorScriptPubKeyMan* CWallet::FindDescriptorKeyManager(const WalletDescriptor& desc) const
{
    // A null id identifies nothing, so it is refused here and skipped among the held ones below;
    // otherwise two descriptors without an id would pass for the same one.
    if (desc.id.IsNull()) return nullptr;
    for (const auto& [id, spkm] : m_spk_managers) {
        auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm.get());
        if (!desc_spkm) continue;
        LOCK(desc_spkm->m_lock);
        const uint256 held = desc_spkm->CopyWalletDescriptor().id;
        if (!held.IsNull() && held == desc.id) return desc_spkm;
    }
    return nullptr;
}

LegacyScriptPubKeyMan* CWallet::LegacyKeyManager() const
{
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return nullptr;
    // This one slot is enough to look at, because SetupLegacyKeyManager puts the same manager in
    // all of them. An empty slot gives null, and the cast of a null pointer stays null.
    return dynamic_cast<LegacyScriptPubKeyMan*>(ActiveKeyManager(OutputType::LEGACY, /*internal=*/true));
}

LegacyDataSPKM* CWallet::LegacyDataKeyManager() const
{
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return nullptr;
    return dynamic_cast<LegacyDataSPKM*>(ActiveKeyManager(OutputType::LEGACY, /*internal=*/true));
}

std::optional<bool> CWallet::IsInternalScriptPubKeyMan(ScriptPubKeyMan* spkm) const
{
    // One legacy manager serves both sides, so the question has no answer for it. An inactive
    // manager has none either, as only the active tables record a side.
    if (IsLegacyWallet()) return std::nullopt;
    if (!ActiveKeyManagers().contains(spkm)) return std::nullopt;
    auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm);
    if (!desc_spkm) throw std::runtime_error(std::string{__func__} + ": unexpected ScriptPubKeyMan type.");
    std::optional<OutputType> type;
    {
        LOCK(desc_spkm->m_lock);
        // The type is read under the manager's lock, which is released before the tables are
        // searched.
        type = desc_spkm->DescriptorOutputType();
    }
    Assert(type.has_value());
    // The manager is known to be active, so if it is not the change manager for its type it is the
    // receiving one, and false means exactly that.
    return ActiveKeyManager(*type, /*internal=*/true) == spkm;
}

} // namespace wallet

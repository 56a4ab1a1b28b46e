// The descriptor manager's top-up, new and reserved destinations, used-address marking,
// ownership and the set-up of a new descriptor.

#include <wallet/scriptpubkeyman.h>

#include <script/mldsa_spend.h>
#include <util/secure_wipe.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <stdexcept>

namespace wallet {
namespace {

bool IsMlDsaType(OutputType type) { return type == OutputType::MLDSA87 || type == OutputType::MLDSA44; }

/** Whether an expansion from `cache` alone can succeed at `pos` for a descriptor of an ML-DSA
 *  type. Its program comes from the secret unless the cache holds it: under the position itself
 *  for one key, under the position's first key (pos x policy keys) for a policy. Without either
 *  the expansion from the cache fails, but only after the public BIP 32 derivation, which is most
 *  of a new position's cost; the caller then derives from the secret straight away. */
bool MlDsaCacheMayExpand(const DescriptorCache& cache, int32_t pos)
{
    uint256 program;
    unsigned char code;
    if (cache.LookupMlDsaProgram(static_cast<uint32_t>(pos), program, code)) return true;
    const uint64_t policy_index = uint64_t(uint32_t(pos)) * MLDSA_MAX_POLICY_KEYS;
    return policy_index <= std::numeric_limits<uint32_t>::max() &&
           cache.LookupMlDsaProgram(static_cast<uint32_t>(policy_index), program, code);
}

const char* const KEYPOOL_RAN_OUT = "Error: Keypool ran out, please call keypoolrefill first";
const char* const NEW_ADDRESS_UNSTORED = "Error: the new address could not be written to the wallet file";
const char* const LOCKED_MLDSA = "Error: Wallet locked. Unlock with walletpassphrase to derive more Dilithium addresses.";
const char* const WATCHONLY_MLDSA = "Error: Watch-only Dilithium cannot derive addresses (no public child).";

/** A provider that holds the manager's secrets; wipes the ML-DSA secret copy on release. */
struct SecretProvider {
    FlatSigningProvider provider;
    ~SecretProvider() { SecureWipe(provider.mldsa_extra_data.data(), provider.mldsa_extra_data.size()); }
};

/** `cache` without the entries of `drop`. */
DescriptorCache CacheWithout(const DescriptorCache& cache, const DescriptorCache& drop)
{
    DescriptorCache kept;
    CExtPubKey found;
    for (const auto& [pos, xpub] : cache.GetParentExtPubKeys()) {
        if (!drop.LookupParentExtPubKey(pos, found)) kept.CacheParentExtPubKey(pos, xpub);
    }
    for (const auto& [pos, by_index] : cache.GetDerivedExtPubKeys()) {
        for (const auto& [index, xpub] : by_index) {
            if (!drop.LookupDerivedExtPubKey(pos, index, found)) kept.CacheDerivedExtPubKey(pos, index, xpub);
        }
    }
    for (const auto& [pos, xpub] : cache.GetLastHardenedExtPubKeys()) {
        if (!drop.LookupLastHardenedExtPubKey(pos, found)) kept.CacheLastHardenedExtPubKey(pos, xpub);
    }
    uint256 program;
    unsigned char code;
    for (const auto& [index, entry] : cache.GetMlDsaPrograms()) {
        if (!drop.LookupMlDsaProgram(index, program, code)) kept.CacheMlDsaProgram(index, entry.program, entry.code);
    }
    return kept;
}

} // namespace

bilingual_str DescriptorScriptPubKeyMan::DerivationFailure(OutputType type) const
{
    if (!IsMlDsaType(type)) return TranslateLiteral(KEYPOOL_RAN_OUT);
    if (m_storage.IsWalletLocked()) return TranslateLiteral(LOCKED_MLDSA);
    if (!m_plain_keys.empty() || !m_encrypted_keys.empty()) return TranslateLiteral(KEYPOOL_RAN_OUT);
    return TranslateLiteral(WATCHONLY_MLDSA);
}

bool DescriptorScriptPubKeyMan::TopUpInBatch(WalletBatch& batch, unsigned int size, TopUpUndo& undo,
                                             std::vector<CScript>& new_scripts)
{
    AssertLockHeld(m_lock);
    try {
        return TopUpSteps(batch, size, undo, new_scripts);
    } catch (...) {
        UndoTopUp(undo);
        throw;
    }
}

bool DescriptorScriptPubKeyMan::TopUpSteps(WalletBatch& batch, unsigned int size, TopUpUndo& undo,
                                           std::vector<CScript>& new_scripts)
{
    AssertLockHeld(m_lock);
    if (size == 0) size = static_cast<uint32_t>(m_keypool_target);
    auto& wd = m_wallet_descriptor;
    undo.max_cached_index = m_max_cached_index;
    undo.range_start = wd.range_start;
    undo.range_end = wd.range_end;
    undo.range_end_unstored = m_range_end_unstored;
    // 64 bits: a huge requested size must not wrap, and indexes must stay below 2^31.
    int64_t new_end = std::max<int64_t>(int64_t{wd.next_index} + size, wd.range_end);
    if (!wd.descriptor->IsRange()) {
        new_end = 1;
        wd.range_start = 0;
        wd.range_end = 1;
    }
    if (new_end > std::numeric_limits<int32_t>::max()) return false;

    SecretProvider keys;
    FillSigningKeys(keys.provider);
    const uint256 id = GetDescriptorId();
    const std::optional<OutputType> type = wd.descriptor->GetOutputType();
    const bool mldsa = type && IsMlDsaType(*type);
    // Only the positions the range lacks: those below its start are none of the wallet's, and a
    // range starting at 2^31 - 1000 must not derive the two thousand million positions below it.
    if (m_max_cached_index < wd.range_start - 1) SetMaxCachedIndex(wd.range_start - 1);
    // Positions an earlier top-up derived before it stopped short (their records went with its
    // transaction) belong inside the range: it never ends before what is derived.
    new_end = std::max<int64_t>(new_end, int64_t{m_max_cached_index} + 1);
    for (int32_t i = m_max_cached_index + 1; i < new_end; ++i) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        DescriptorCache scratch;
        if ((mldsa && !MlDsaCacheMayExpand(wd.cache, i)) || !wd.descriptor->ExpandFromCache(i, wd.cache, scripts, out)) {
            scripts.clear();
            out = FlatSigningProvider{};
            if (!wd.descriptor->Expand(i, keys.provider, scripts, out, &scratch)) return false;
        }
        RecordExpansion(i, scripts, out, &new_scripts, &undo);
        const auto previous = m_provider_cache.find(i);
        undo.providers.emplace_back(i, previous == m_provider_cache.end()
                                           ? std::nullopt
                                           : std::optional<FlatSigningProvider>{std::move(previous->second)});
        m_provider_cache.insert_or_assign(m_provider_cache.end(), i, std::move(out));
        m_inferred_texts.erase(i);
        ForgetPrivateProviders(i);
        const DescriptorCache diff = wd.cache.MergeAndDiff(scratch);
        (void)undo.added.MergeAndDiff(diff);
        if (!batch.StoreDescriptorCacheItems(id, diff)) {
            throw std::runtime_error("TopUpWithDB: writing cache items failed");
        }
        SetMaxCachedIndex(m_max_cached_index + 1);
    }
    wd.range_end = static_cast<int32_t>(new_end);
    m_range_end_unstored = !batch.StoreDescriptor(id, wd);
    if (m_range_end_unstored) WalletLogPrintf("%s: the new end of the range could not be written\n", "TopUpWithDB");
    assert(wd.range_end - 1 == m_max_cached_index);
    return !m_range_end_unstored;
}

void DescriptorScriptPubKeyMan::UndoTopUp(const TopUpUndo& undo)
{
    AssertLockHeld(m_lock);
    for (auto it = undo.providers.rbegin(); it != undo.providers.rend(); ++it) {
        const auto& [index, provider] = *it;
        if (provider) {
            m_provider_cache.insert_or_assign(index, *provider);
        } else {
            m_provider_cache.erase(index);
        }
        m_inferred_texts.erase(index);
        ForgetPrivateProviders(index);
    }
    for (const CPubKey& pubkey : undo.pubkeys) m_pubkey_indexes.erase(pubkey);
    for (auto it = undo.index_scripts.rbegin(); it != undo.index_scripts.rend(); ++it) {
        if (it->second) {
            m_index_scripts.insert_or_assign(it->first, *it->second);
        } else {
            m_index_scripts.erase(it->first);
        }
    }
    for (auto it = undo.script_indexes.rbegin(); it != undo.script_indexes.rend(); ++it) {
        if (it->second) {
            m_script_indexes.insert_or_assign(it->first, *it->second);
        } else {
            m_script_indexes.erase(it->first);
        }
    }
    // Entries the file never took would otherwise be found in memory by the next top-up, which
    // would then have nothing new to write for their positions.
    m_wallet_descriptor.cache = CacheWithout(m_wallet_descriptor.cache, undo.added);
    m_wallet_descriptor.range_start = undo.range_start;
    m_wallet_descriptor.range_end = undo.range_end;
    m_range_end_unstored = undo.range_end_unstored;
    SetMaxCachedIndex(undo.max_cached_index);
}

void DescriptorScriptPubKeyMan::FinishTopUp(const std::vector<CScript>& new_scripts)
{
    // The positions derived stay watched even when the end could not be written; only an end the
    // file holds lets them be handed out (GetNewDestination), since past the stored end a restart
    // would not watch them.
    m_storage.OnScriptsToppedUp(new_scripts, this);
    NotifyCanGetAddressesChanged();
}

bool DescriptorScriptPubKeyMan::TopUpWithDB(WalletBatch& batch, unsigned int size)
{
    LOCK(m_lock);
    TopUpUndo undo;
    std::vector<CScript> new_scripts;
    const bool result = TopUpInBatch(batch, size, undo, new_scripts);
    FinishTopUp(new_scripts);
    return result;
}

bool DescriptorScriptPubKeyMan::TopUpKeypool(unsigned int size)
{
    WalletBatch batch(m_storage.GetDatabase());
    if (!batch.TxnBeginRaw()) return false;
    // Held to the commit: no one may hand out a position whose records may yet be undone.
    LOCK(m_lock);
    TopUpUndo undo;
    std::vector<CScript> new_scripts;
    const bool result = TopUpInBatch(batch, size, undo, new_scripts);
    if (!batch.TxnCommitRaw()) {
        UndoTopUp(undo);
        throw std::runtime_error(tinyformat::format(
            "Error during descriptors keypool top up. Cannot commit changes for wallet %s", m_storage.GetDisplayLabel()));
    }
    FinishTopUp(new_scripts);
    return result;
}

bool DescriptorScriptPubKeyMan::TopUpForRequest(unsigned int size)
{
    try {
        return TopUpKeypool(size);
    } catch (const std::runtime_error& e) {
        WalletLogPrintf("%s\n", e.what());
        return false;
    }
}

std::vector<CScript> DescriptorScriptPubKeyMan::PositionScripts(int32_t index, PositionFailure& failure)
{
    AssertLockHeld(m_lock);
    failure = PositionFailure::NONE;
    auto& wd = m_wallet_descriptor;
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (wd.descriptor->ExpandFromCache(index, wd.cache, scripts, out)) return scripts;
    scripts.clear();
    if (const auto it = m_index_scripts.find(index); it != m_index_scripts.end()) return {it->second};
    // A position inside the range whose program is missing from the cache (a file that lost its
    // records, keys locked at load): derive it as a top-up does, store its cache entries and let
    // the wallet watch it, so that the next pass and a reload find it as the cache holds it.
    SecretProvider keys;
    FillSigningKeys(keys.provider);
    DescriptorCache scratch;
    out = FlatSigningProvider{};
    if (!wd.descriptor->Expand(index, keys.provider, scripts, out, &scratch)) {
        failure = PositionFailure::DERIVATION;
        return {};
    }
    const DescriptorCache diff = wd.cache.MergeAndDiff(scratch);
    WalletBatch batch(m_storage.GetDatabase());
    if (!batch.StoreDescriptorCacheItems(GetDescriptorId(), diff)) {
        // Memory keeps what the file holds: without the entries, a reload would derive anew.
        wd.cache = CacheWithout(wd.cache, diff);
        failure = PositionFailure::UNSTORED;
        return scripts;
    }
    std::vector<CScript> new_scripts;
    RecordExpansion(index, scripts, out, &new_scripts);
    m_provider_cache[index] = std::move(out);
    m_inferred_texts.erase(index);
    ForgetPrivateProviders(index);
    m_storage.OnScriptsToppedUp(new_scripts, this);
    return scripts;
}

util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetNewDestination(const OutputType type)
{
    if (type != OutputType::BECH32 && !IsMlDsaType(type)) {
        return util::Error{Untranslated("Address type is not valid on this chain.")};
    }
    if (IsMlDsaType(type)) {
        if (m_storage.IsWalletLocked()) return util::Error{TranslateLiteral(LOCKED_MLDSA)};
        if (!HasPrivateKeys()) return util::Error{TranslateLiteral(WATCHONLY_MLDSA)};
    }
    if (!CanGiveAddresses(false)) return util::Error{TranslateLiteral("No addresses available")};

    LOCK(m_lock);
    auto& wd = m_wallet_descriptor;
    assert(wd.descriptor->IsSingleType());
    const std::optional<OutputType> desc_addr_type = wd.descriptor->GetOutputType();
    assert(desc_addr_type);
    if (*desc_addr_type != type) {
        throw std::runtime_error("GetNewDestination: Types are inconsistent. Stored type does not match type of newly "
                                 "generated address");
    }
    // A top-up that fell short is caught below: no address beyond the stored range is handed out.
    (void)TopUpForRequest(0);
    if (wd.range_end <= m_max_cached_index && !TopUpForRequest(1))
        return util::Error{TranslateLiteral(KEYPOOL_RAN_OUT)};
    // Beyond the derived range the wallet would not watch the address: never hand it out.
    if (wd.next_index >= wd.range_end) return util::Error{TranslateLiteral(KEYPOOL_RAN_OUT)};
    // Nor beyond the range the file holds, which is all a restart watches.
    if (m_range_end_unstored) return util::Error{TranslateLiteral(NEW_ADDRESS_UNSTORED)};

    PositionFailure failure{PositionFailure::NONE};
    const std::vector<CScript> scripts = PositionScripts(wd.next_index, failure);
    if (failure == PositionFailure::DERIVATION) return util::Error{DerivationFailure(type)};
    // A write that failed: the pool itself is not empty, so keypoolrefill is no help.
    if (failure == PositionFailure::UNSTORED) return util::Error{TranslateLiteral(NEW_ADDRESS_UNSTORED)};
    CTxDestination dest;
    if (scripts.empty() || !ExtractDestination(scripts.front(), dest)) {
        return util::Error{TranslateLiteral("Error: Cannot extract destination from the generated scriptpubkey")};
    }
    // The index moves on disk before the address is handed out: an address whose index the file
    // does not hold would be handed out again after a restart.
    ++wd.next_index;
    WalletBatch batch(m_storage.GetDatabase());
    if (!batch.StoreDescriptor(GetDescriptorId(), wd)) {
        --wd.next_index;
        return util::Error{TranslateLiteral(NEW_ADDRESS_UNSTORED)};
    }
    return dest;
}

util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetReservedDestination(const OutputType type, bool, int64_t& index,
                                                                               CKeyPool&)
{
    LOCK(m_lock);
    auto result = GetNewDestination(type);
    index = m_wallet_descriptor.next_index - 1;
    return result;
}

void DescriptorScriptPubKeyMan::ReturnReservedDestination(int64_t index, bool, const CTxDestination&)
{
    LOCK(m_lock);
    // Only the most recent reservation can be given back without reusing a handed-out index.
    if (index == m_wallet_descriptor.next_index - 1) --m_wallet_descriptor.next_index;
    WalletBatch batch(m_storage.GetDatabase());
    // A stored index left higher only skips a position; it never hands one out twice.
    (void)batch.StoreDescriptor(GetDescriptorId(), m_wallet_descriptor);
    NotifyCanGetAddressesChanged();
}

std::vector<AffectedDestination> DescriptorScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    LOCK(m_lock);
    std::vector<AffectedDestination> result;
    const auto found = m_script_indexes.find(script);
    if (found == m_script_indexes.end()) return result;
    const int32_t index = found->second;
    auto& wd = m_wallet_descriptor;
    if (index < wd.next_index && wd.descriptor->IsRange() && int64_t{wd.next_index} + m_keypool_target <= wd.range_end &&
        m_max_cached_index + 1 >= wd.range_end) {
        // An address used before, with the pool full and derived: a top-up would only write the
        // record as it stands. A rescan meets this for most of the wallet's transactions.
        return result;
    }
    if (index >= wd.next_index) {
        WalletLogPrintf("%s: Detected a used keypool item at index %d, mark all keypool items up to this item as used\n",
                        "MarkUnusedAddresses", index);
        while (wd.next_index <= index) {
            // The address is used whether or not the file took a derived position's cache entries.
            PositionFailure failure{PositionFailure::NONE};
            const std::vector<CScript> scripts = PositionScripts(wd.next_index, failure);
            if (failure == PositionFailure::DERIVATION) {
                throw std::runtime_error("MarkUnusedAddresses: Unable to expand descriptor");
            }
            CTxDestination dest;
            if (!scripts.empty()) ExtractDestination(scripts.front(), dest);
            result.push_back({dest, std::nullopt});
            ++wd.next_index;
        }
    }
    if (!m_storage.TopUpLater(*this)) TopUpAfterUse();
    return result;
}

void DescriptorScriptPubKeyMan::TopUpAfterUse()
{
    // The payment that used the address is the caller's to store whatever the pool does: a
    // top-up the file refuses leaves the manager as the file holds it, and a later one grows it.
    try {
        if (!TopUpKeypool()) WalletLogPrintf("%s: Topping up keypool failed (locked wallet)\n", "MarkUnusedAddresses");
    } catch (const std::runtime_error& e) {
        WalletLogPrintf("%s: Topping up keypool failed: %s\n", "MarkUnusedAddresses", e.what());
    }
}

isminetype DescriptorScriptPubKeyMan::IsMine(const CScript& script) const
{
    LOCK(m_lock);
    return m_script_indexes.contains(script) ? ISMINE_SPENDABLE : ISMINE_NO;
}

bool DescriptorScriptPubKeyMan::UsesHDDerivation() const
{
    LOCK(m_lock);
    return m_wallet_descriptor.descriptor && m_wallet_descriptor.descriptor->IsRange();
}

bool DescriptorScriptPubKeyMan::CanGiveAddresses(bool) const
{
    LOCK(m_lock);
    const auto& wd = m_wallet_descriptor;
    return wd.descriptor && wd.descriptor->IsSingleType() && wd.descriptor->IsRange() &&
           (HasPrivateKeys() || wd.next_index < wd.range_end);
}

unsigned int DescriptorScriptPubKeyMan::KeypoolSize() const
{
    LOCK(m_lock);
    return static_cast<uint32_t>(m_wallet_descriptor.range_end - m_wallet_descriptor.next_index);
}

ScriptSet DescriptorScriptPubKeyMan::ScriptPubKeySet() const { return ScriptPubKeysFrom(0); }

ScriptSet DescriptorScriptPubKeyMan::ScriptPubKeysFrom(int32_t minimum_index) const
{
    LOCK(m_lock);
    ScriptSet scripts;
    for (const auto& [script, index] : m_script_indexes) {
        if (index >= minimum_index) scripts.insert(script);
    }
    return scripts;
}

bool DescriptorScriptPubKeyMan::SetupDescriptorGeneration(WalletBatch& batch, const CExtKey& master_key,
                                                          OutputType type, bool internal)
{
    LOCK(m_lock);
    assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    if (m_wallet_descriptor.descriptor) return false;
    m_wallet_descriptor = GenerateWalletDescriptor(master_key.ToExtPubKey(), type, internal);
    if (!AddDescriptorKeyWithDB(batch, master_key.key, master_key.key.GetPubKey())) {
        throw std::runtime_error("SetupDescriptorGeneration: writing descriptor master private key failed");
    }
    if (!batch.StoreDescriptor(GetDescriptorId(), m_wallet_descriptor)) {
        throw std::runtime_error("SetupDescriptorGeneration: writing descriptor failed");
    }
    // A pool that cannot be filled shows as run out when an address is asked for.
    (void)TopUpWithDB(batch);
    m_storage.ClearBlankWalletFlag(batch);
    return true;
}

} // namespace wallet

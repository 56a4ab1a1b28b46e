// The legacy key pool: indexes and sets, reservation, keeping and returning, top-up along the
// active and retired HD chains, marking keys used on the chain, rewriting the pool, and learning
// the witness scripts of a key that is given out.

#include <wallet/scriptpubkeyman_legacy.h>

#include <script/descriptor.h>
#include <script/key_batch.h>
#include <util/bip32.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

namespace wallet {
namespace {

const char* const KEYPOOL_RAN_OUT = "Error: Keypool ran out, please call keypoolrefill first";
const char* const LEGACY_TYPES_ONLY =
    "Error: Legacy wallets only support the \"legacy\", \"p2sh-segwit\", and \"bech32\" address types";


/** A broken invariant that a wallet file can cause: an error, never an abort. */
[[noreturn]] void Fail(const char* operation, const char* what)
{
    throw std::runtime_error(std::string{operation} + ": " + what);
}

} // namespace

const std::unordered_set<OutputType> LEGACY_ADDRESS_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT,
                                                          OutputType::BECH32};

util::Result<CTxDestination> LegacyScriptPubKeyMan::GetNewDestination(const OutputType type)
{
    if (!LEGACY_ADDRESS_TYPES.contains(type)) return util::Error{TranslateLiteral(LEGACY_TYPES_ONLY)};
    // A pool the top-up could not fill is reported below as run out.
    (void)TopUpForRequest();
    util::Result<CPubKey> pubkey = GetKeyFromPool(type);
    if (!pubkey) return util::Error{util::ErrorString(pubkey)};
    // A key from the pool got its script as it was kept; one made because the pool was empty
    // gets it now, or is not handed out.
    if (!StoreWithRelatedScript(*pubkey, type, nullptr)) {
        return util::Error{Untranslated("Error: " + m_storage.GetDatabase().WriteFailureText())};
    }
    return GetDestinationForKey(*pubkey, type);
}

util::Result<CPubKey> LegacyScriptPubKeyMan::GetKeyFromPool(const OutputType type)
{
    if (!LEGACY_ADDRESS_TYPES.contains(type)) Fail("GetKeyFromPool", "unsupported output type");
    if (!CanGiveAddresses(false)) return util::Error{TranslateLiteral(KEYPOOL_RAN_OUT)};
    int64_t index = -1;
    CKeyPool entry;
    if (!ReserveKeyFromKeyPool(index, entry, false)) {
        // Without private keys nothing can be made instead: the pool has simply run out.
        if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS))
            return util::Error{TranslateLiteral(KEYPOOL_RAN_OUT)};
        if (m_storage.IsWalletLocked()) return util::Error{TranslateLiteral(KEYPOOL_RAN_OUT)};
        return GenerateKeyOutsidePool();
    }
    if (util::Result<void> kept = KeepDestination(index, type, /*in_use=*/false); !kept) {
        ReturnReservedDestination(index, entry.fInternal, CNoDestination{});
        return util::Error{util::ErrorString(kept)};
    }
    return entry.vchPubKey;
}

util::Result<CPubKey> LegacyScriptPubKeyMan::GenerateKeyOutsidePool()
{
    // The key's records and the chain's counter go in one transaction, the store lock taken once
    // it has begun, as for a top-up.
    WalletBatch batch(m_storage.GetDatabase());
    if (!batch.TxnBeginRaw()) return util::Error{Untranslated("Error: " + m_storage.GetDatabase().WriteFailureText())};
    LOCK(key_store_lock);
    StoreImage image = Image();
    try {
        const CPubKey pubkey = GenerateNewKey(batch, m_active_hd_chain, /*internal=*/false);
        if (batch.TxnCommitRaw()) return pubkey;
    } catch (const std::runtime_error& e) {
        WalletLogPrintf("%s\n", e.what());
    }
    // Read before the abort, whose own writes may fail too.
    const std::string failure = m_storage.GetDatabase().WriteFailureText();
    if (batch.HasActiveTxn()) (void)batch.TxnAbortRaw(); // the failure is the one above
    // Nothing anyone was told of changed: no announcement while the store lock is held.
    PutBack(std::move(image));
    return util::Error{Untranslated("Error: " + failure)};
}

util::Result<CTxDestination> LegacyScriptPubKeyMan::GetReservedDestination(const OutputType type, bool internal,
                                                                           int64_t& index, CKeyPool& keypool)
{
    if (!LEGACY_ADDRESS_TYPES.contains(type)) return util::Error{TranslateLiteral(LEGACY_TYPES_ONLY)};
    LOCK(key_store_lock);
    if (!CanGiveAddresses(internal)) return util::Error{TranslateLiteral(KEYPOOL_RAN_OUT)};
    // A pool the top-up could not fill is reported below as run out.
    (void)TopUpForRequest();
    if (!ReserveKeyFromKeyPool(index, keypool, internal)) return util::Error{TranslateLiteral(KEYPOOL_RAN_OUT)};
    return GetDestinationForKey(keypool.vchPubKey, type);
}

bool LegacyScriptPubKeyMan::ReserveKeyFromKeyPool(int64_t& index, CKeyPool& keypool, bool requested_internal)
{
    index = -1;
    keypool.vchPubKey = CPubKey{};
    {
        LOCK(key_store_lock);
        const bool internal = ((UsesHDDerivation() && m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) ||
                               m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) &&
                              requested_internal;
        const bool use_pre_split = !set_pre_split_keypool.empty();
        std::set<int64_t>& set = use_pre_split ? set_pre_split_keypool
                                               : (internal ? setInternalKeyPool : setExternalKeyPool);
        if (set.empty()) return false;
        WalletBatch batch(m_storage.GetDatabase());
        const auto it = set.begin();
        index = *it;
        set.erase(it);
        if (!batch.FetchPoolEntry(index, keypool)) Fail("ReserveKeyFromKeyPool", "read failed");
        CPubKey known;
        if (!GetPubKey(keypool.vchPubKey.GetID(), known)) Fail("ReserveKeyFromKeyPool", "unknown key in key pool");
        if (!use_pre_split && keypool.fInternal != internal) Fail("ReserveKeyFromKeyPool", "keypool entry misclassified");
        if (!keypool.vchPubKey.IsValid()) Fail("ReserveKeyFromKeyPool", "keypool entry invalid");
        if (m_index_to_reserved_key.contains(index)) Fail("ReserveKeyFromKeyPool", "keypool index already reserved");
        const CKeyID key_id = keypool.vchPubKey.GetID();
        m_index_to_reserved_key[index] = key_id;
        m_key_to_pool_index.erase(key_id);
        WalletLogPrintf("keypool reserve %d\n", index);
    }
    NotifyCanGetAddressesChanged();
    return true;
}

util::Result<void> LegacyScriptPubKeyMan::KeepDestination(int64_t index, const OutputType& type, bool in_use)
{
    if (!LEGACY_ADDRESS_TYPES.contains(type)) Fail("KeepDestination", "unsupported output type");
    // Look the reservation up before touching the record, so that a wrong index loses nothing.
    // The caller may hold no lock (a sweep keeps its destination once the transaction is out)
    // while other threads reserve and return indexes, so the reservations are read and changed
    // under the store lock; it is not held around the script learning, which takes the wallet's.
    const CKeyID key_id = WITH_LOCK(key_store_lock, return m_index_to_reserved_key.at(index));
    CPubKey pubkey;
    if (!GetPubKey(key_id, pubkey)) Fail("KeepDestination", "public key of the kept key not found");
    // The entry leaves the file before the key is handed out, in one transaction with the script
    // that makes the address the wallet's: an entry the file still held would be handed out
    // again after a restart, and an address whose script it lacked would not be the wallet's.
    if (!StoreWithRelatedScript(pubkey, type, [index](WalletBatch& batch) { return batch.DeletePoolEntry(index); })) {
        const std::string failure = m_storage.GetDatabase().WriteFailureText();
        if (!in_use) return util::Error{Untranslated("Error: " + failure)};
        WalletLogPrintf("keypool keep %d: its entry stays in the file (%s); the next load finds it used\n", index,
                        failure);
        // The transaction that pays the address is out: the wallet must see the payment now.
        LearnRelatedScripts(pubkey, type);
    }
    WITH_LOCK(key_store_lock, m_index_to_reserved_key.erase(index));
    WalletLogPrintf("keypool keep %d\n", index);
    return {};
}

void LegacyScriptPubKeyMan::ReturnReservedDestination(int64_t index, bool internal, const CTxDestination&)
{
    {
        LOCK(key_store_lock);
        const CKeyID key_id = m_index_to_reserved_key.at(index);
        if (internal) {
            setInternalKeyPool.insert(index);
        } else if (!set_pre_split_keypool.empty()) {
            set_pre_split_keypool.insert(index);
        } else {
            setExternalKeyPool.insert(index);
        }
        m_key_to_pool_index[key_id] = index;
        m_index_to_reserved_key.erase(index);
        NotifyCanGetAddressesChanged();
    }
    WalletLogPrintf("keypool return %d\n", index);
}

bool LegacyScriptPubKeyMan::TopUpKeypool(unsigned int size)
{
    // Locked, no key can be made: a transaction begun for none would only be aborted, and that
    // fails a shared transaction it joined (a block's records).
    if (!CanMakeKeys() || m_storage.IsWalletLocked()) return false;
    return ChangeAndTopUp(nullptr, size);
}

bool LegacyScriptPubKeyMan::ChangeAndTopUp(const std::function<bool(WalletBatch& batch)>& change, unsigned int size)
{
    bool topped_up = false;
    {
        WalletBatch batch(m_storage.GetDatabase());
        if (!batch.TxnBeginRaw()) return false;
        // Taken once the transaction has begun (taking it first would wait for the database's
        // writer while holding it), and held to the commit: no one may be handed a key whose
        // records may yet be undone, and the key batch serves this top-up's keys only.
        LOCK(key_store_lock);
        // What a change that does not commit must leave: the store, the pool, the chains and the
        // wallet's flags (a new seed clears "blank" and may set key-origin metadata with its
        // records) as the file holds them.
        StoreImage image = Image();
        const uint64_t flags = m_storage.WalletFlags();
        const auto undo = [&]() EXCLUSIVE_LOCKS_REQUIRED(key_store_lock) {
            if (batch.HasActiveTxn()) (void)batch.TxnAbortRaw(); // the failure is the caller's to tell
            // Nothing anyone was told of changed: no announcement while the store lock is held.
            PutBack(std::move(image));
            m_storage.RestoreWalletFlags(flags);
        };
        try {
            // The new keys' pairs are checked all at once, before anything commits.
            KeyPairBatch new_keys;
            m_key_batch = &new_keys;
            struct Forget {
                KeyPairBatch*& batch;
                ~Forget() { batch = nullptr; }
            } forget{m_key_batch};
            bool done = !change || change(batch);
            // A store that cannot make keys keeps the change without a top-up.
            topped_up = done && CanMakeKeys();
            if (topped_up) {
                done = TopUpChainKeys(batch, m_active_hd_chain, size);
                for (auto it = m_inactive_chains.begin(); done && it != m_inactive_chains.end(); ++it) {
                    done = TopUpChainKeys(batch, it->second, size);
                }
            }
            if (!done) {
                undo();
                return false;
            }
            if (!new_keys.Verify()) throw std::runtime_error("TopUpKeypool: generated keys do not verify");
        } catch (...) {
            undo();
            throw;
        }
        if (!batch.TxnCommitRaw()) {
            undo();
            throw std::runtime_error(tinyformat::format("Error during keypool top up. Cannot commit changes for wallet %s",
                                               m_storage.GetDisplayLabel()));
        }
    }
    NotifyCanGetAddressesChanged();
    return topped_up;
}

bool LegacyScriptPubKeyMan::TopUpForRequest()
{
    try {
        return TopUpKeypool();
    } catch (const std::runtime_error& e) {
        WalletLogPrintf("%s\n", e.what());
        return false;
    }
}

bool LegacyScriptPubKeyMan::TopUpChainKeys(WalletBatch& batch, CHDChain& chain, unsigned int size)
{
    LOCK(key_store_lock);
    if (m_storage.IsWalletLocked()) return false;
    int64_t target = size > 0 ? int64_t{size} : int64_t{static_cast<uint32_t>(m_keypool_target)};
    target = std::max<int64_t>(target, 1);
    const bool active = chain.seed_id == m_active_hd_chain.seed_id;
    int64_t missing_external;
    int64_t missing_internal;
    if (active) {
        missing_external = std::max<int64_t>(target - int64_t(setExternalKeyPool.size()), 0);
        missing_internal = std::max<int64_t>(target - int64_t(setInternalKeyPool.size()), 0);
    } else {
        missing_external =
            std::max<int64_t>(target - (int64_t{chain.nExternalChainCounter} - chain.m_next_external_index), 0);
        missing_internal =
            std::max<int64_t>(target - (int64_t{chain.nInternalChainCounter} - chain.m_next_internal_index), 0);
    }
    if (!UsesHDDerivation() || !m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) missing_internal = 0;
    bool internal = false;
    const int64_t total = missing_external + missing_internal;
    {
        // Each chain key is derived once for the whole run, and forgotten at its end.
        m_cache_derivation = true;
        const auto forget = [this]() EXCLUSIVE_LOCKS_REQUIRED(key_store_lock) {
            m_cache_derivation = false;
            m_derivation_cache.reset();
        };
        try {
            for (int64_t i = total; i--;) {
                if (i < missing_internal) internal = true;
                const CPubKey pubkey = GenerateNewKey(batch, chain, internal);
                if (active) AddKeypoolPubkeyWithDB(pubkey, internal, batch);
            }
        } catch (...) {
            forget();
            throw;
        }
        forget();
    }
    if (total > 0) {
        if (active) {
            WalletLogPrintf("keypool added %d keys (%d internal), size=%u (%u internal)\n", total, missing_internal,
                            setInternalKeyPool.size() + setExternalKeyPool.size() + set_pre_split_keypool.size(),
                            setInternalKeyPool.size());
        } else {
            WalletLogPrintf("inactive seed with id %s added %d external keys, %d internal keys\n",
                            HexStr(chain.seed_id), missing_external, missing_internal);
        }
    }
    return true;
}

void LegacyScriptPubKeyMan::AddKeypoolPubkeyWithDB(const CPubKey& pubkey, bool internal, WalletBatch& batch)
{
    LOCK(key_store_lock);
    if (m_max_keypool_index == std::numeric_limits<int64_t>::max()) Fail("AddKeypoolPubkeyWithDB", "keypool index exhausted");
    const int64_t index = ++m_max_keypool_index;
    CKeyPool entry{pubkey, internal};
    entry.nTime = GetTimeSeconds();
    if (!batch.StorePoolEntry(index, entry)) Fail("AddKeypoolPubkeyWithDB", "writing imported pubkey failed");
    (internal ? setInternalKeyPool : setExternalKeyPool).insert(index);
    m_key_to_pool_index[pubkey.GetID()] = index;
}

bool LegacyScriptPubKeyMan::AddInactiveSeedKeys(const CKeyID& seed_id, int64_t index, bool internal)
{
    LOCK(key_store_lock);
    const auto it = m_inactive_chains.find(seed_id);
    if (it == m_inactive_chains.end()) return false;
    CHDChain& chain = it->second;
    const int64_t next = index + 1;
    // Every position of a chain up to a used key was derived and its key kept, so the keys
    // between the chain's counter and the used one are keys this wallet holds. A gap wider than
    // all of them is a damaged file, and closing it would derive up to 2^31 keys under the
    // wallet lock.
    const int64_t derived = internal ? int64_t{chain.nInternalChainCounter} : int64_t{chain.nExternalChainCounter};
    const int64_t held = static_cast<int64_t>(m_plain_pubkeys.size() + m_crypted_keys.size());
    if (next - derived > held) {
        WalletLogPrintf("%s: key index %d of inactive seed %s lies %d keys beyond the chain's %d, more than the "
                        "wallet's %d keys\n",
                        "AddInactiveSeedKeys", index, HexStr(chain.seed_id), next - derived, derived, held);
        return false;
    }
    if (internal) {
        chain.m_next_internal_index = std::max(chain.m_next_internal_index, next);
    } else {
        chain.m_next_external_index = std::max(chain.m_next_external_index, next);
    }
    WalletBatch batch(m_storage.GetDatabase());
    // A pool that cannot be filled shows as run out when a key is asked for.
    (void)TopUpChainKeys(batch, chain, 0);
    return true;
}

std::vector<AffectedDestination> LegacyScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    LOCK(key_store_lock);
    std::vector<AffectedDestination> result;
    for (const CKeyID& key_id : KeyIdsOfScript(script, *this)) {
        if (const auto it = m_key_to_pool_index.find(key_id); it != m_key_to_pool_index.end()) {
            WalletLogPrintf("%s: Detected a used keypool key, mark all keypool keys up to this key as used\n",
                            "MarkUnusedAddresses");
            for (const CKeyPool& entry : MarkReserveKeysAsUsed(it->second)) {
                for (const OutputType type : LEGACY_ADDRESS_TYPES) {
                    result.push_back({GetDestinationForKey(entry.vchPubKey, type), entry.fInternal});
                }
            }
            // The payment that used the key is the caller's to store whatever the pool does.
            try {
                if (!TopUpKeypool()) {
                    WalletLogPrintf("%s: Topping up keypool failed (locked wallet)\n", "MarkUnusedAddresses");
                }
            } catch (const std::runtime_error& e) {
                WalletLogPrintf("%s: Topping up keypool failed: %s\n", "MarkUnusedAddresses", e.what());
            }
        }
        const auto meta_it = m_key_metadata.find(key_id);
        if (meta_it == m_key_metadata.end()) continue;
        const CKeyMetadata& meta = meta_it->second;
        if (meta.hd_seed_id.IsNull() || meta.hd_seed_id == m_active_hd_chain.seed_id) continue;
        // The key came from a retired chain: keep that chain derived beyond it.
        std::vector<uint32_t> path;
        if (meta.has_key_origin) {
            path = meta.key_origin.path;
        } else if (!ParseHDKeypathString(meta.hdKeypath, path)) {
            WalletLogPrintf("%s: Adding inactive seed keys failed, invalid hdKeypath: %s\n", "MarkUnusedAddresses",
                            meta.hdKeypath);
        }
        if (path.size() != 3) {
            WalletLogPrintf("%s: Adding inactive seed keys failed, invalid path size: %d, has_key_origin: %s\n",
                            "MarkUnusedAddresses", path.size(), meta.has_key_origin);
            continue;
        }
        // m/0'/<change>'/<index>': the change flag is the second step, the index the third.
        const bool internal = (path[1] & ~0x80000000U) != 0;
        const int64_t index = path[2] & ~0x80000000U;
        // The payment is the caller's to store whatever the retired chain's keys do.
        try {
            if (!AddInactiveSeedKeys(CKeyID{meta.hd_seed_id}, index, internal)) {
                WalletLogPrintf("%s: Adding inactive seed keys failed\n", "MarkUnusedAddresses");
            }
        } catch (const std::runtime_error& e) {
            WalletLogPrintf("%s: Adding inactive seed keys failed: %s\n", "MarkUnusedAddresses", e.what());
        }
    }
    return result;
}

std::map<CScript, int64_t> LegacyScriptPubKeyMan::PoolScripts() const
{
    LOCK(key_store_lock);
    std::map<CScript, int64_t> scripts;
    for (const auto& [key_id, index] : m_key_to_pool_index) {
        CPubKey pubkey;
        if (!GetPubKey(key_id, pubkey)) continue;
        for (const OutputType type : LEGACY_ADDRESS_TYPES) {
            scripts.emplace(ScriptForDestination(GetDestinationForKey(pubkey, type)), index);
        }
    }
    return scripts;
}

void LegacyScriptPubKeyMan::MarkPoolEntryUsed(int64_t index)
{
    LOCK(key_store_lock);
    if (!setInternalKeyPool.contains(index) && !setExternalKeyPool.contains(index) &&
        !set_pre_split_keypool.contains(index)) {
        return;
    }
    WalletLogPrintf("%s: keypool index %d is paid by a stored transaction\n", "MarkPoolEntryUsed", index);
    (void)MarkReserveKeysAsUsed(index);
}

std::vector<CKeyPool> LegacyScriptPubKeyMan::MarkReserveKeysAsUsed(int64_t keypool_id)
{
    std::set<int64_t>* set;
    if (setInternalKeyPool.contains(keypool_id)) {
        set = &setInternalKeyPool;
    } else if (setExternalKeyPool.contains(keypool_id) || set_pre_split_keypool.contains(keypool_id)) {
        set = set_pre_split_keypool.empty() ? &setExternalKeyPool : &set_pre_split_keypool;
    } else {
        Fail("MarkReserveKeysAsUsed", "keypool index not in any set");
    }
    std::vector<CKeyPool> result;
    const std::map<int64_t, CKeyID> key_at = PoolKeysByIndex();
    WalletBatch batch(m_storage.GetDatabase());
    for (auto it = set->begin(); it != set->end() && *it <= keypool_id;) {
        const int64_t index = *it;
        // The file's entry, as the pool was loaded from it; one the file cannot give (a refused
        // write of this unit took its read too, or its top-up never reached the file) is taken
        // from memory. A key left indexed outside the pool would be marked again, and fail.
        CKeyPool entry;
        bool known = batch.FetchPoolEntry(index, entry);
        if (const auto key_id = key_at.find(index); !known && key_id != key_at.end()) {
            entry.fInternal = set == &setInternalKeyPool;
            known = GetPubKey(key_id->second, entry.vchPubKey);
        }
        if (known) m_key_to_pool_index.erase(entry.vchPubKey.GetID());
        LearnImplicitScripts(entry.vchPubKey);
        // Refused, the erasure fails the caller's transaction; the next load finds the key used.
        (void)batch.DeletePoolEntry(index);
        WalletLogPrintf("keypool index %d removed\n", index);
        it = set->erase(it);
        result.push_back(entry);
    }
    return result;
}

std::map<int64_t, CKeyID> LegacyScriptPubKeyMan::PoolKeysByIndex() const
{
    std::map<int64_t, CKeyID> key_at;
    for (const auto& [key_id, index] : m_key_to_pool_index) key_at.emplace(index, key_id);
    return key_at;
}

bool LegacyScriptPubKeyMan::ErasePoolWithDB(WalletBatch& batch)
{
    for (std::set<int64_t>* set : {&setInternalKeyPool, &setExternalKeyPool, &set_pre_split_keypool}) {
        for (const int64_t index : *set) {
            if (!batch.DeletePoolEntry(index)) return false;
        }
        set->clear();
    }
    m_key_to_pool_index.clear();
    return true;
}

bool LegacyScriptPubKeyMan::WritePoolWithDB(WalletBatch& batch)
{
    LOCK(key_store_lock);
    // The keys first: every entry written below names a key the file then holds. A top-up's
    // keys need not be in the pool any more (a payment of the same block used them).
    const auto meta_of = [&](const CKeyID& key_id) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock) {
        const auto meta = m_key_metadata.find(key_id);
        return meta == m_key_metadata.end() ? CKeyMetadata{} : meta->second;
    };
    if (!m_storage.HasMasterKeys()) {
        for (const auto& [key_id, key] : key_by_id) {
            const auto known = m_plain_pubkeys.find(key_id);
            const CPubKey pubkey = known != m_plain_pubkeys.end() ? known->second : key.GetPubKey();
            if (!batch.HasKeyRecord(pubkey) && !batch.StoreKey(pubkey, key.GetPrivKey(), meta_of(key_id))) return false;
        }
    } else {
        for (const auto& [key_id, entry] : m_crypted_keys) {
            const auto& [pubkey, secret] = entry;
            if (!batch.HasKeyRecord(pubkey) && !batch.StoreEncryptedKey(pubkey, secret, meta_of(key_id))) return false;
        }
    }
    const std::optional<std::set<int64_t>> stored = batch.FetchPoolIndexes();
    if (!stored) return false;
    const auto in_pool = [&](int64_t index) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock) {
        return setInternalKeyPool.contains(index) || setExternalKeyPool.contains(index) ||
               set_pre_split_keypool.contains(index);
    };
    // A reserved entry stays: it goes when its key is kept, back to the pool when returned.
    for (const int64_t index : *stored) {
        if (!in_pool(index) && !m_index_to_reserved_key.contains(index) && !batch.DeletePoolEntry(index)) return false;
    }
    const std::map<int64_t, CKeyID> key_at = PoolKeysByIndex();
    const std::pair<const std::set<int64_t>*, bool> sides[]{
        {&setInternalKeyPool, true}, {&setExternalKeyPool, false}, {&set_pre_split_keypool, false}};
    for (const auto& [set, internal] : sides) {
        for (const int64_t index : *set) {
            if (stored->contains(index)) continue;
            const auto key_id = key_at.find(index);
            CPubKey pubkey;
            if (key_id == key_at.end() || !GetPubKey(key_id->second, pubkey)) {
                // Memory cannot tell which key the index holds: the file keeps what it has.
                WalletLogPrintf("%s: keypool index %d has no key; its entry is not written\n", "WritePoolWithDB",
                                index);
                continue;
            }
            CKeyPool entry{pubkey, internal};
            const auto meta = m_key_metadata.find(key_id->second);
            if (meta != m_key_metadata.end()) entry.nTime = meta->second.nCreateTime;
            entry.m_pre_split = set == &set_pre_split_keypool;
            if (!batch.StorePoolEntry(index, entry)) return false;
        }
    }
    return m_active_hd_chain.seed_id.IsNull() || batch.StoreHDChain(m_active_hd_chain);
}

bool LegacyScriptPubKeyMan::NewKeyPool()
{
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return false;
    // The old entries leave the file with the new ones' arrival, or stay with them not there.
    if (!ChangeAndTopUp([this](WalletBatch& batch)
                            EXCLUSIVE_LOCKS_REQUIRED(key_store_lock) { return ErasePoolWithDB(batch); },
                        0)) {
        return false;
    }
    WalletLogPrintf("LegacyScriptPubKeyMan::NewKeyPool rewrote keypool\n");
    return true;
}

void LegacyScriptPubKeyMan::MarkPreSplitKeys()
{
    WalletBatch batch(m_storage.GetDatabase());
    for (auto it = setExternalKeyPool.begin(); it != setExternalKeyPool.end();) {
        const int64_t index = *it;
        CKeyPool entry;
        if (!batch.FetchPoolEntry(index, entry)) Fail("MarkPreSplitKeys", "read keypool entry failed");
        entry.m_pre_split = true;
        if (!batch.StorePoolEntry(index, entry)) Fail("MarkPreSplitKeys", "writing modified keypool entry failed");
        set_pre_split_keypool.insert(index);
        it = setExternalKeyPool.erase(it);
    }
}

namespace {
int64_t GetOldestKeyTimeInPool(const std::set<int64_t>& set, WalletBatch& batch)
{
    if (set.empty()) return GetTimeSeconds();
    CKeyPool entry;
    if (!batch.FetchPoolEntry(*set.begin(), entry)) Fail("GetOldestKeyTimeInPool", "read oldest key in keypool failed");
    if (!entry.vchPubKey.IsValid()) Fail("GetOldestKeyTimeInPool", "oldest keypool entry invalid");
    return entry.nTime;
}
} // namespace

std::optional<int64_t> LegacyScriptPubKeyMan::OldestKeypoolTime() const
{
    LOCK(key_store_lock);
    WalletBatch batch(m_storage.GetDatabase());
    int64_t oldest = GetOldestKeyTimeInPool(setExternalKeyPool, batch);
    if (UsesHDDerivation() && m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) {
        oldest = std::max(oldest, GetOldestKeyTimeInPool(setInternalKeyPool, batch));
        if (!set_pre_split_keypool.empty()) oldest = std::max(oldest, GetOldestKeyTimeInPool(set_pre_split_keypool, batch));
    }
    return oldest;
}

unsigned int LegacyScriptPubKeyMan::KeypoolSize() const
{
    LOCK(key_store_lock);
    return static_cast<unsigned int>(setInternalKeyPool.size() + setExternalKeyPool.size() + set_pre_split_keypool.size());
}

size_t LegacyScriptPubKeyMan::ExternalPoolCount() const
{
    LOCK(key_store_lock);
    return setExternalKeyPool.size() + set_pre_split_keypool.size();
}

bool LegacyScriptPubKeyMan::CanMakeKeys() const
{
    LOCK(key_store_lock);
    return UsesHDDerivation() || !m_storage.CanSupportFeature(FEATURE_HD_CHAIN);
}

bool LegacyScriptPubKeyMan::CanGiveAddresses(bool internal) const
{
    LOCK(key_store_lock);
    const bool has_keys = internal && m_storage.CanSupportFeature(FEATURE_HD_SPLIT) ? !setInternalKeyPool.empty()
                                                                                     : ExternalPoolCount() > 0;
    return has_keys || CanMakeKeys();
}

void LegacyScriptPubKeyMan::OnDatabaseRewritten()
{
    LOCK(key_store_lock);
    setInternalKeyPool.clear();
    setExternalKeyPool.clear();
    m_key_to_pool_index.clear();
}

std::set<int64_t> LegacyScriptPubKeyMan::ReservedIndexes() const
{
    LOCK(key_store_lock);
    std::set<int64_t> indexes;
    for (const auto& [index, id] : m_index_to_reserved_key) indexes.insert(index);
    return indexes;
}

std::optional<CScript> LegacyScriptPubKeyMan::RelatedScript(const CPubKey& pubkey, OutputType type) const
{
    if (type == OutputType::BECH32M) Fail("LearnRelatedScripts", "unsupported output type");
    if (!pubkey.IsCompressed() || (type != OutputType::P2SH_SEGWIT && type != OutputType::BECH32)) return std::nullopt;
    CScript witprog = ScriptForDestination(WitnessV0KeyHash{pubkey.GetID()});
    const auto desc = InferDescriptorFromScript(witprog, *this);
    if (!desc || !desc->IsSolvable()) Fail("LearnRelatedScripts", "no solvable descriptor for the witness script");
    return witprog;
}

void LegacyScriptPubKeyMan::LearnRelatedScripts(const CPubKey& pubkey, OutputType type)
{
    const std::optional<CScript> witprog = RelatedScript(pubkey, type);
    // False also when the script is stored already (its record is never overwritten), as for a
    // key handed out before.
    if (witprog) (void)AddCScript(*witprog);
}

bool LegacyScriptPubKeyMan::StoreWithRelatedScript(const CPubKey& pubkey, OutputType type,
                                                   const std::function<bool(WalletBatch& batch)>& also)
{
    const std::optional<CScript> script = RelatedScript(pubkey, type);
    const bool add = script && !HaveCScript(CScriptID{*script});
    if (!add && !also) return true;
    // Only records while the transaction holds the database's writer: a lock taken then would
    // wait for a thread that holds it and waits for the writer. A store with a key in its pool
    // is not blank (its keys cleared that), so no flag changes with the script.
    const bool stored = RunWithinTxn(m_storage.GetDatabase(), "keeping a pool key", [&](WalletBatch& batch) {
        return (!also || also(batch)) && (!add || batch.StoreScript(CScriptID{*script}, *script));
    });
    if (stored && add) (void)FillableSigningProvider::AddCScript(*script);
    return stored;
}

void LegacyScriptPubKeyMan::LearnImplicitScripts(const CPubKey& pubkey)
{
    if (g_wallet_implicit_segwit) LearnRelatedScripts(pubkey, OutputType::P2SH_SEGWIT);
}

} // namespace wallet

// The legacy HD chain: new keys (random, or hardened BIP 32 children m/0'/0'/n' and m/0'/1'/n'
// of the seed), seeds and their activation, retiring a chain, the upgrades to HD and to split
// chains, and filling key origins into old metadata.

#include <wallet/scriptpubkeyman_legacy.h>

#include <script/key_batch.h>
#include <util/bip32.h>
#include <util/secure_wipe.h>
#include <util/time.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace wallet {
namespace {

constexpr uint32_t HARDENED = 0x80000000;
//! The wallet version from which the key pool may hold pre-split entries.
constexpr int PRE_SPLIT_KEYPOOL_VERSION = 169900;

[[noreturn]] void Fail(const char* operation, const char* what)
{
    throw std::runtime_error(std::string{operation} + ": " + what);
}

/** The BIP 32 master key of a seed key's secret bytes. */
CExtKey MasterOfSeed(const CKey& seed)
{
    CExtKey master;
    master.SetMasterSeed(std::span<const std::byte>{seed.data(), seed.size()});
    return master;
}

void SetFingerprintOf(const CExtKey& master, KeyOriginInfo& origin)
{
    const CKeyID id = master.key.GetPubKey().GetID();
    std::copy(id.begin(), id.begin() + 4, origin.fingerprint);
}

/** Whether the private-key form ends with `pubkey`: the form embeds the public key computed from
 *  its secret as its last field. */
bool PrivKeyEmbeds(const CPrivKey& privkey, const CPubKey& pubkey)
{
    return pubkey.IsValid() && privkey.size() > pubkey.size() &&
           std::equal(pubkey.begin(), pubkey.end(), privkey.end() - pubkey.size());
}

} // namespace

CPubKey LegacyScriptPubKeyMan::GenerateNewKey(WalletBatch& batch, CHDChain& chain, bool internal)
{
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) Fail("GenerateNewKey", "private keys are disabled");
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET)) Fail("GenerateNewKey", "the wallet is blank");
    const bool compressed = m_storage.CanSupportFeature(FEATURE_COMPRESSED_KEYS);
    CKey secret;
    CPubKey pubkey;
    CKeyMetadata metadata{GetTimeSeconds()};
    if (UsesHDDerivation()) {
        // The derivation already computed the child's public key to skip keys the store holds.
        DeriveNewChildKey(batch, metadata, secret, chain, internal && m_storage.CanSupportFeature(FEATURE_HD_SPLIT),
                          &pubkey);
    } else {
        secret.GenerateRandom(compressed);
        pubkey = m_key_batch ? m_key_batch->PubKeyOf(secret) : secret.GetPubKey();
    }
    if (compressed) m_storage.RaiseMinVersion(FEATURE_COMPRESSED_KEYS, nullptr);
    // The key-pair check. Within a top-up the batch checks every new key before the top-up
    // commits. Otherwise the public key is recomputed from the secret: a plain wallet stores the
    // private-key form, which embeds exactly that recomputed key, so one computation gives both
    // the check and the stored bytes.
    std::optional<CPrivKey> privkey;
    if (m_key_batch) {
        if (!m_storage.HasMasterKeys()) privkey = PrivKeyForm(secret, pubkey);
    } else if (!m_storage.HasMasterKeys()) {
        privkey = secret.GetPrivKey();
        if (!PrivKeyEmbeds(*privkey, pubkey)) Fail("GenerateNewKey", "generated key does not verify");
    } else if (secret.GetPubKey() != pubkey) {
        Fail("GenerateNewKey", "generated key does not verify");
    }
    m_key_metadata[pubkey.GetID()] = metadata;
    NoteKeyCreationTime(metadata.nCreateTime);
    if (!AddKeyPubKeyWithDB(batch, secret, pubkey, privkey ? &*privkey : nullptr)) Fail("GenerateNewKey", "AddKey failed");
    return pubkey;
}

const LegacyScriptPubKeyMan::DerivationCache& LegacyScriptPubKeyMan::ChainKey(const CHDChain& chain, bool internal,
                                                                             DerivationCache& scratch)
{
    if (m_derivation_cache && m_derivation_cache->seed_id == chain.seed_id && m_derivation_cache->internal == internal) {
        return *m_derivation_cache;
    }
    CKey seed;
    if (!GetKey(CKeyID{chain.seed_id}, seed)) Fail("DeriveNewChildKey", "seed not found");
    const CExtKey master = MasterOfSeed(seed);
    CExtKey account;
    scratch.seed_id = chain.seed_id;
    scratch.internal = internal;
    if (!master.DeriveChild(account, HARDENED) || !account.DeriveChild(scratch.chain_key, HARDENED + (internal ? 1 : 0))) {
        throw std::runtime_error("Could not derive extended key");
    }
    SetFingerprintOf(master, scratch.fingerprint);
    if (!m_cache_derivation) return scratch;
    m_derivation_cache = std::move(scratch);
    return *m_derivation_cache;
}

void LegacyScriptPubKeyMan::DeriveNewChildKey(WalletBatch& batch, CKeyMetadata& metadata, CKey& secret,
                                              CHDChain& chain, bool internal, CPubKey* pubkey_out)
{
    if (internal && !m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) {
        Fail("DeriveNewChildKey", "internal keys need a split chain");
    }
    DerivationCache scratch;
    const DerivationCache& derived = ChainKey(chain, internal, scratch);
    CKey child;
    ChainCode child_code;
    CPubKey pubkey;
    uint32_t& counter = internal ? chain.nInternalChainCounter : chain.nExternalChainCounter;
    do {
        const uint32_t n = counter;
        // A hardened child needs only the chain key's secret and chain code. Only the child's
        // key is kept, so the chain key's own public key (the child's parent fingerprint) is
        // not computed for every child.
        if (!derived.chain_key.key.Derive(child, child_code, n | HARDENED, derived.chain_key.chaincode)) {
            throw std::runtime_error("Could not derive extended key");
        }
        pubkey = m_key_batch ? m_key_batch->PubKeyOf(child) : child.GetPubKey();
        metadata.hdKeypath = tinyformat::format("m/0'/%d'/%d'", internal ? 1 : 0, n);
        metadata.key_origin.path = {HARDENED, HARDENED + (internal ? 1U : 0U), n | HARDENED};
        ++counter;
    } while (HaveKey(pubkey.GetID()));
    // The child's chain code is not kept: the legacy chain ends at the child.
    SecureWipe(child_code.data(), child_code.size());
    if (pubkey_out) *pubkey_out = pubkey;
    secret = std::move(child);
    metadata.hd_seed_id = chain.seed_id;
    std::copy(std::begin(derived.fingerprint.fingerprint), std::end(derived.fingerprint.fingerprint),
              metadata.key_origin.fingerprint);
    metadata.has_key_origin = true;
    if (chain.seed_id == m_active_hd_chain.seed_id && !batch.StoreHDChain(chain)) {
        Fail("DeriveNewChildKey", "writing HD chain model failed");
    }
}

CPubKey LegacyScriptPubKeyMan::GenerateNewSeed()
{
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) Fail("GenerateNewSeed", "private keys are disabled");
    return DeriveNewSeed(GenerateRandomKey(true));
}

CPubKey LegacyScriptPubKeyMan::DeriveNewSeed(const CKey& key)
{
    LOCK(key_store_lock);
    WalletBatch batch(m_storage.GetDatabase());
    return DeriveNewSeedWithDB(batch, key);
}

CPubKey LegacyScriptPubKeyMan::DeriveNewSeedWithDB(WalletBatch& batch, const CKey& key)
{
    const CPubKey seed = key.GetPubKey();
    if (!key.VerifyPubKey(seed)) Fail("DeriveNewSeed", "seed key does not verify");
    CKeyMetadata metadata{GetTimeSeconds()};
    metadata.hdKeypath = "s";
    metadata.has_key_origin = false;
    metadata.hd_seed_id = seed.GetID();
    m_key_metadata[seed.GetID()] = metadata;
    if (!AddKeyPubKeyWithDB(batch, key, seed)) Fail("DeriveNewSeed", "AddKeyPubKey failed");
    return seed;
}

bool LegacyScriptPubKeyMan::ReplaceHDSeed(const CKey& key, bool flush_key_pool)
{
    return ChangeAndTopUp(
        [&](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock) {
            ActivateHDSeedWithDB(batch, DeriveNewSeedWithDB(batch, key));
            return !flush_key_pool || ErasePoolWithDB(batch);
        },
        0);
}

void LegacyScriptPubKeyMan::ActivateHDSeed(const CPubKey& seed)
{
    LOCK(key_store_lock);
    WalletBatch batch(m_storage.GetDatabase());
    ActivateHDSeedWithDB(batch, seed);
}

void LegacyScriptPubKeyMan::ActivateHDSeedWithDB(WalletBatch& batch, const CPubKey& seed)
{
    CHDChain chain;
    chain.nVersion = m_storage.CanSupportFeature(FEATURE_HD_SPLIT) ? CHDChain::VERSION_HD_CHAIN_SPLIT
                                                                   : CHDChain::VERSION_HD_BASE;
    chain.seed_id = seed.GetID();
    AddHDChainWithDB(batch, chain);
    NotifyCanGetAddressesChanged();
    m_storage.ClearBlankWalletFlag(batch);
    // A load raises the flag for every store it finds unlocked. A blank wallet's file held no
    // store, so the flag comes with this seed's records, or memory would differ from a reload.
    if (!m_storage.IsWalletLocked() && !m_storage.IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA)) {
        if (!UpgradeKeyMetadataWithDB(batch)) Fail("ActivateHDSeed", "writing key metadata failed");
        m_storage.SetWalletFlagWithDB(batch, WALLET_FLAG_KEY_ORIGIN_METADATA);
    }
}

void LegacyScriptPubKeyMan::AddHDChain(const CHDChain& chain)
{
    LOCK(key_store_lock);
    WalletBatch batch(m_storage.GetDatabase());
    AddHDChainWithDB(batch, chain);
}

void LegacyScriptPubKeyMan::AddHDChainWithDB(WalletBatch& batch, const CHDChain& chain)
{
    if (!batch.StoreHDChain(chain)) Fail("AddHDChain", "writing chain failed");
    if (!m_active_hd_chain.seed_id.IsNull()) AddInactiveHDChain(m_active_hd_chain);
    m_active_hd_chain = chain;
}

bool LegacyScriptPubKeyMan::UsesHDDerivation() const
{
    LOCK(key_store_lock);
    return !m_active_hd_chain.seed_id.IsNull();
}

bool LegacyScriptPubKeyMan::SetupKeyGeneration(bool force)
{
    if (CanMakeKeys() && !force) return false;
    if (m_storage.IsWalletLocked()) return false;
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS))
        Fail("GenerateNewSeed", "private keys are disabled");
    // The seed, its chain and the new pool reach the file together, or none of them does.
    const bool set_up = ChangeAndTopUp(
        [this](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock) {
            ActivateHDSeedWithDB(batch, DeriveNewSeedWithDB(batch, GenerateRandomKey(true)));
            return ErasePoolWithDB(batch);
        },
        0);
    if (set_up) WalletLogPrintf("LegacyScriptPubKeyMan::NewKeyPool rewrote keypool\n");
    return set_up;
}

bool LegacyScriptPubKeyMan::Upgrade(int prev_version, int new_version, bilingual_str& error)
{
    LOCK(key_store_lock);
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return true;
    bool hd_upgrade = false;
    if (new_version >= FEATURE_HD_CHAIN && !UsesHDDerivation()) {
        WalletLogPrintf("Upgrading wallet to HD\n");
        m_storage.RaiseMinVersion(FEATURE_HD_CHAIN, nullptr);
        ActivateHDSeed(GenerateNewSeed());
        hd_upgrade = true;
    }
    if (prev_version < FEATURE_HD_SPLIT && new_version >= FEATURE_HD_SPLIT) {
        WalletLogPrintf("Upgrading wallet to use HD chain split\n");
        m_storage.RaiseMinVersion(PRE_SPLIT_KEYPOOL_VERSION, nullptr);
        if (m_active_hd_chain.nVersion < CHDChain::VERSION_HD_CHAIN_SPLIT) {
            m_active_hd_chain.nVersion = CHDChain::VERSION_HD_CHAIN_SPLIT;
            WalletBatch batch(m_storage.GetDatabase());
            if (!batch.StoreHDChain(m_active_hd_chain)) Fail("Upgrade", "writing chain failed");
        }
        MarkPreSplitKeys();
    }
    if (hd_upgrade && !NewKeyPool()) {
        error = TranslateLiteral("Unable to generate keys");
        return false;
    }
    return true;
}

void LegacyScriptPubKeyMan::UpgradeKeyMetadata()
{
    LOCK(key_store_lock);
    if (m_storage.IsWalletLocked() || m_storage.IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA)) return;
    WalletBatch batch(m_storage.GetDatabase());
    // The load goes on with every origin filled in memory, also those the file refused.
    (void)UpgradeKeyMetadataWithDB(batch);
}

bool LegacyScriptPubKeyMan::UpgradeKeyMetadataWithDB(WalletBatch& batch)
{
    bool written = true;
    for (auto& [key_id, meta] : m_key_metadata) {
        if (meta.hd_seed_id.IsNull() || meta.has_key_origin || meta.hdKeypath == "s") continue;
        // Without its seed key the entry's origin cannot be known; leave it without one.
        CKey seed;
        if (!GetKey(CKeyID{meta.hd_seed_id}, seed)) continue;
        SetFingerprintOf(MasterOfSeed(seed), meta.key_origin);
        if (!ParseHDKeypathString(meta.hdKeypath, meta.key_origin.path)) {
            throw std::runtime_error("Invalid stored hdKeypath");
        }
        meta.has_key_origin = true;
        if (meta.nVersion < CKeyMetadata::VERSION_WITH_KEY_ORIGIN) meta.nVersion = CKeyMetadata::VERSION_WITH_KEY_ORIGIN;
        CPubKey pubkey;
        if (GetPubKey(key_id, pubkey) && !batch.StoreKeyMetadata(meta, pubkey, true)) written = false;
    }
    return written;
}

} // namespace wallet

#ifndef HALMIRET_SCRIPT_SIGNINGPROVIDER_H
#define HALMIRET_SCRIPT_SIGNINGPROVIDER_H

// Signing providers: the read-only sources from which signing, solving, PSBT filling and
// descriptor expansion take scripts by script id, keys by key id, BIP 32 origins, taproot trees
// by output key and the ML-DSA key material of the network's post-quantum outputs.
//
// Every lookup returns whether it found the entry and writes its out-parameter only then; the
// base class knows nothing. FlatSigningProvider is a plain value of maps (no lock: concurrent
// reads are safe, a writer needs exclusive access). FillableSigningProvider guards its maps with
// a recursive mutex, so subclasses may call back into it while holding the lock.
// HidingSigningProvider is a borrowing view that withholds secrets and/or origins;
// MultiSigningProvider owns an ordered list of providers and answers from the first that knows.
//
// ML-DSA key pairs are never stored: a provider holds, per 32-byte key hash (the "program"
// scripts commit to), the kind and the id of the secp256k1 key whose secret seeds the pair, and
// after private expansion the 32-byte seed itself. The signer regenerates the pair from the seed
// and checks its hash before signing.

#include <script/addresstype.h>
#include <script/key.h>
#include <script/keyorigin.h>
#include <script/pubkey.h>
#include <script/script.h>
#include <script/taproot_builder.h>
#include <util/sync.h>
#include <util/threadsafety.h>
#include <util/uint256.h>

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

/** Whether keys added to a FillableSigningProvider also teach it their pay-to-witness-key-hash
 *  script. Set once by the wallet's parameter interaction ("-walletimplicitsegwit") before any
 *  provider is filled. */
extern bool g_wallet_implicit_segwit;

/** The ML-DSA kind (1 = ML-DSA-44, 2 = ML-DSA-87; readers accept 44 and 87 too) and the id of
 *  the secp256k1 key whose secret, kind and position seed the ML-DSA key pair. */
struct ModernKeyEntry {
    unsigned char kind{0};
    CKeyID key_id;

    friend bool operator==(const ModernKeyEntry& a, const ModernKeyEntry& b)
    {
        return a.kind == b.kind && a.key_id == b.key_id;
    }
};

/** An ML-DSA seed in locked memory. */
using MlDsaSeedBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;
/** An ML-DSA key pair in locked memory: the public key followed by the secret key. */
using MlDsaKeyPairBytes = std::vector<unsigned char, secure_allocator<unsigned char>>;
/** The ML-DSA derivation secret a provider may carry (a wallet's master key bytes), in locked
 *  memory that is wiped when released. */
using MlDsaExtraData = std::vector<unsigned char, secure_allocator<unsigned char>>;

class SigningProvider
{
public:
    virtual ~SigningProvider() = default;
    virtual bool GetCScript(const CScriptID& /*scriptid*/, CScript& /*script*/) const { return false; }
    virtual bool HaveCScript(const CScriptID& /*scriptid*/) const { return false; }
    virtual bool GetPubKey(const CKeyID& /*address*/, CPubKey& /*pubkey*/) const { return false; }
    virtual bool GetKey(const CKeyID& /*address*/, CKey& /*key*/) const { return false; }
    virtual bool HaveKey(const CKeyID& /*address*/) const { return false; }
    virtual bool GetKeyOrigin(const CKeyID& /*keyid*/, KeyOriginInfo& /*info*/) const { return false; }
    virtual bool GetTaprootSpendData(const XOnlyPubKey& /*output_key*/, TaprootSpendData& /*spenddata*/) const { return false; }
    virtual bool GetTaprootBuilder(const XOnlyPubKey& /*output_key*/, TaprootBuilder& /*builder*/) const { return false; }
    virtual bool GetModernKeyEntry(const uint256& /*key_hash*/, unsigned char& /*kind*/, CKeyID& /*key_id*/) const { return false; }
    virtual bool GetModernExtraData(MlDsaExtraData& /*data*/) const { return false; }
    virtual bool GetModernSeed(const uint256& /*key_hash*/, MlDsaSeedBytes& /*seed*/) const { return false; }
    /** The key pair already derived from the seed of `key_hash`, when the provider keeps one. */
    virtual bool GetModernKeyPair(const uint256& /*key_hash*/, MlDsaKeyPairBytes& /*pair*/) const { return false; }
};

/** The provider that knows nothing; stands in wherever no provider is available. */
extern const SigningProvider& EMPTY_SIGNING_PROVIDER;

class FlatSigningProvider : public SigningProvider
{
public:
    std::map<CScriptID, CScript> script_by_id;
    std::map<CKeyID, CPubKey> pubkey_by_id;
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> origin_by_id;
    std::map<CKeyID, CKey> key_by_id;
    /** Finished (finalized) builders by output key. */
    std::map<XOnlyPubKey, TaprootBuilder> taproot_builders;
    std::map<uint256, ModernKeyEntry> mldsa_key_entries;
    /** Keys expanded without a private key or a cached program; bound later to a key hash found
     *  in a script. */
    std::vector<ModernKeyEntry> mldsa_unbound_keys;
    MlDsaExtraData mldsa_extra_data;
    std::map<uint256, MlDsaSeedBytes> mldsa_seeds;
    /** Key pairs derived ahead from some of `mldsa_seeds` (each checked against its key hash), so
     *  that signing again with a kept provider costs no key generation. Secrets like the seeds. */
    std::map<uint256, MlDsaKeyPairBytes> mldsa_key_pairs;

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool HaveKey(const CKeyID& keyid) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    bool GetModernKeyEntry(const uint256& key_hash, unsigned char& kind, CKeyID& key_id) const override;
    /** False (nothing written) when the extra data are empty. */
    bool GetModernExtraData(MlDsaExtraData& data) const override;
    bool GetModernSeed(const uint256& key_hash, MlDsaSeedBytes& seed) const override;
    bool GetModernKeyPair(const uint256& key_hash, MlDsaKeyPairBytes& pair) const override;

    /** Moves in every entry whose key we lack (ours win and theirs stay in `other`), appends the
     *  unbound ML-DSA keys, and takes the extra data only when ours are empty. */
    FlatSigningProvider& MergeFrom(FlatSigningProvider&& other);
    /** Adds a BIP 32 key as a root: its private key under its key id (replacing one there) and
     *  its public key with an origin of the key's fingerprint field and an empty path. */
    void AddMasterKey(const CExtKey& key);
};

class FillableSigningProvider : public SigningProvider
{
public:
    bool GetCScript(const CScriptID& hash, CScript& script_out) const override;
    bool HaveCScript(const CScriptID& hash) const override;
    /** The public key of the private key stored under the id. */
    bool GetPubKey(const CKeyID& address, CPubKey& pubkey_out) const override;
    bool GetKey(const CKeyID& address, CKey& key_out) const override;
    bool HaveKey(const CKeyID& address) const override;

    /** Stores `key` under the id of `pubkey` (replacing), then learns its related scripts. */
    virtual bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey);
    virtual bool AddSecretKey(const CKey& key);
    virtual std::set<CKeyID> ListKeyIds() const;
    /** Refuses (logging an error) scripts longer than 520 bytes. */
    virtual bool AddCScript(const CScript& redeem_script);
    virtual std::set<CScriptID> ListScriptIds() const;

protected:
    /** Stores the pay-to-witness-key-hash script of a compressed `pubkey` under
     *  -walletimplicitsegwit. */
    void LearnRelatedScripts(const CPubKey& pubkey) EXCLUSIVE_LOCKS_REQUIRED(key_store_lock);

    mutable RecursiveMutex key_store_lock;
    std::map<CKeyID, CKey> key_by_id GUARDED_BY(key_store_lock);
    std::map<CScriptID, CScript> script_by_id GUARDED_BY(key_store_lock);
};

/** A view of another provider (which must outlive it) that withholds private material (keys,
 *  ML-DSA seeds, key pairs and extra data) and/or key origins. ML-DSA key entries stay visible. */
class HidingSigningProvider : public SigningProvider
{
public:
    HidingSigningProvider(const SigningProvider* provider, bool hide_secrets, bool hide_origins)
        : m_hide_secrets(hide_secrets), m_hide_origins(hide_origins), m_inner(provider) {}

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    bool GetModernKeyEntry(const uint256& key_hash, unsigned char& kind, CKeyID& key_id) const override;
    bool GetModernExtraData(MlDsaExtraData& data) const override;
    bool GetModernSeed(const uint256& key_hash, MlDsaSeedBytes& seed) const override;
    bool GetModernKeyPair(const uint256& key_hash, MlDsaKeyPairBytes& pair) const override;

private:
    const bool m_hide_secrets;
    const bool m_hide_origins;
    const SigningProvider* m_inner;
};

/** An ordered union of owned providers: each lookup answers from the first member that knows. */
class MultiSigningProvider : public SigningProvider
{
public:
    /** Appends `provider`; a null provider is ignored. */
    void AppendProvider(std::unique_ptr<SigningProvider> provider);
    size_t size() const { return m_members.size(); }

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override;
    bool GetPubKey(const CKeyID& keyid, CPubKey& pubkey) const override;
    bool GetKey(const CKeyID& keyid, CKey& key) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;
    bool GetTaprootSpendData(const XOnlyPubKey& output_key, TaprootSpendData& spenddata) const override;
    bool GetTaprootBuilder(const XOnlyPubKey& output_key, TaprootBuilder& builder) const override;
    bool GetModernKeyEntry(const uint256& key_hash, unsigned char& kind, CKeyID& key_id) const override;
    bool GetModernExtraData(MlDsaExtraData& data) const override;
    bool GetModernSeed(const uint256& key_hash, MlDsaSeedBytes& seed) const override;
    bool GetModernKeyPair(const uint256& key_hash, MlDsaKeyPairBytes& pair) const override;

private:
    std::vector<std::unique_ptr<SigningProvider>> m_members;
};

/** The id of the single key behind a destination (key hashes, a P2SH-wrapped witness key hash,
 *  a key-only taproot output the provider knows); all zero otherwise. */
CKeyID KeyIdForDestination(const SigningProvider& store, const CTxDestination& dest);


#endif // HALMIRET_SCRIPT_SIGNINGPROVIDER_H

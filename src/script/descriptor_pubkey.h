#ifndef HALMIRET_SCRIPT_DESCRIPTOR_PUBKEY_H
#define HALMIRET_SCRIPT_DESCRIPTOR_PUBKEY_H

// Key expressions of output descriptors (internal to the descriptor module): a PubkeyProvider
// gives, at a derivation position, one secp256k1 public key with its BIP 32 origin, and prints
// itself in public, compatibility, private and normalized text. Three kinds: a constant key
// (hex or WIF), an extended key with a fixed path and an optional ranged last step, and a key
// origin in brackets around either.
//
// Immutable after construction and shareable between threads (an extended key keeps the public
// keys of its fixed path once derived, also past hardened steps, under its own lock); the
// providers and caches passed in belong to the caller. Private keys and extended private keys
// exist only within one call, in locked memory, unless the caller keeps the ones at the end of
// the fixed paths in a ParentKeyCache of its own.

#include <script/descriptor_cache.h>
#include <script/descriptor_derive.h>
#include <script/descriptor_parent_keys.h>
#include <script/extpubkey.h>
#include <script/key.h>
#include <script/keyorigin.h>
#include <script/pubkey.h>
#include <script/signingprovider.h>
#include <util/sync.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using KeyPath = std::vector<uint32_t>;

/** What follows the fixed path: nothing, a "*" step (the position as a normal child) or a
 *  hardened "*" step (the position as a hardened child). */
enum class DeriveType {
    NO,
    UNHARDENED,
    HARDENED,
};

class PubkeyProvider
{
public:
    /** PUBLIC as written; COMPAT writes every hardened step with an apostrophe. */
    enum class StringType {
        PUBLIC,
        COMPAT,
    };

    explicit PubkeyProvider(uint32_t exp_index) : m_expr_index(exp_index) {}
    virtual ~PubkeyProvider() = default;

    /** The key and its origin at `pos`, reading `read_cache` when given (then nothing else) and
     *  filling `write_cache`. False when the key cannot be produced. */
    virtual bool GetPubKey(int pos, const SigningProvider& arg, CPubKey& key, KeyOriginInfo& info,
                           const DescriptorCache* read_cache = nullptr, DescriptorCache* write_cache = nullptr) const = 0;
    virtual bool IsRange() const = 0;
    /** The key length in bytes (33 for x-only and extended keys). */
    virtual size_t GetSize() const = 0;
    virtual std::string ToString(StringType type = StringType::PUBLIC) const = 0;
    /** False when a private key is missing from `arg`. */
    virtual bool ToPrivateString(const SigningProvider& arg, std::string& out) const = 0;
    /** Hardened steps moved into an origin, so only public derivation remains after the key. */
    virtual bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache = nullptr) const = 0;
    /** The private key at `pos`; false when `arg` lacks what it needs. With `parents`, an
     *  extended key takes the key at the end of its fixed path from there, or files it there
     *  (see Descriptor::ExpandPrivate). */
    virtual bool GetPrivKey(int pos, const SigningProvider& arg, CKey& key, ParentKeyCache* parents = nullptr) const = 0;
    virtual std::optional<CPubKey> GetRootPubKey() const = 0;
    virtual std::optional<CExtPubKey> GetRootExtPubKey() const = 0;
    /** The key id of GetRootExtPubKey()'s key, without hashing it again. */
    virtual std::optional<CKeyID> GetRootExtKeyId() const = 0;
    virtual std::unique_ptr<PubkeyProvider> Clone() const = 0;

    uint32_t ExprIndex() const { return m_expr_index; }

protected:
    /** The key-expression number within the descriptor; the descriptor cache's key. */
    const uint32_t m_expr_index;
};

class ConstPubkeyProvider final : public PubkeyProvider
{
public:
    ConstPubkeyProvider(uint32_t exp_index, const CPubKey& pubkey, bool xonly)
        : PubkeyProvider(exp_index), m_pubkey(pubkey), m_xonly(xonly) {}

    bool GetPubKey(int pos, const SigningProvider& arg, CPubKey& key, KeyOriginInfo& info,
                   const DescriptorCache* read_cache, DescriptorCache* write_cache) const override;
    bool IsRange() const override { return false; }
    size_t GetSize() const override { return m_pubkey.size(); }
    std::string ToString(StringType type) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const override;
    bool GetPrivKey(int pos, const SigningProvider& arg, CKey& key, ParentKeyCache* parents = nullptr) const override;
    std::optional<CPubKey> GetRootPubKey() const override { return m_pubkey; }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return std::nullopt; }
    std::optional<CKeyID> GetRootExtKeyId() const override { return std::nullopt; }
    std::unique_ptr<PubkeyProvider> Clone() const override;

private:
    /** A key written x-only is held with prefix 0x02. */
    CPubKey m_pubkey;
    bool m_xonly;
};

class BIP32PubkeyProvider final : public PubkeyProvider
{
public:
    BIP32PubkeyProvider(uint32_t exp_index, const CExtPubKey& extkey, KeyPath path, DeriveType derive, bool apostrophe)
        : PubkeyProvider(exp_index), m_root_extkey(extkey), m_root_id(extkey.pubkey.GetID()), m_path(std::move(path)),
          m_derive(derive), m_apostrophe(apostrophe) {}

    bool GetPubKey(int pos, const SigningProvider& arg, CPubKey& key, KeyOriginInfo& info,
                   const DescriptorCache* read_cache, DescriptorCache* write_cache) const override;
    bool IsRange() const override { return m_derive != DeriveType::NO; }
    size_t GetSize() const override { return 33; }
    std::string ToString(StringType type) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const override;
    bool GetPrivKey(int pos, const SigningProvider& arg, CKey& key, ParentKeyCache* parents = nullptr) const override;
    std::optional<CPubKey> GetRootPubKey() const override { return std::nullopt; }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return m_root_extkey; }
    std::optional<CKeyID> GetRootExtKeyId() const override { return m_root_id; }
    std::unique_ptr<PubkeyProvider> Clone() const override;

private:
    bool IsHardened() const;
    bool GetExtKey(const SigningProvider& arg, CExtKey& ret) const;
    /** The extended private key at the end of the path and, when the path has a hardened step,
     *  the one after the last such step. */
    bool GetDerivedExtKey(const SigningProvider& arg, CExtKey& xprv, CExtKey& last_hardened) const;
    /** The kept entry of the key at the end of the path, filed in `parents` first when absent;
     *  null while `arg` lacks the root's private key or the path cannot be derived. */
    const ParentKeyCache::Entry* KeptPathKey(const SigningProvider& arg, ParentKeyCache& parents) const;
    std::string ToString(StringType type, bool normalized) const;

    /** The key at the end of a path without hardened steps, derived publicly once and kept
     *  with what deriving its children needs: every position of a range derives from it. Null
     *  when the path has no public derivation. */
    const PublicChildDeriver* PublicParent() const;

    /** For a path with a hardened step and no hardened "*": the key at the end of the path and
     *  the one after its last hardened step, derived privately once and then kept. Both are
     *  public (they are what the descriptor cache stores), so every position needs only the
     *  public derivation of its own step instead of a private derivation of the whole path from
     *  the root. Null while `arg` lacks the root's private key, which the plain derivation would
     *  need as well, or when that key does not belong to the root. */
    struct HardenedParent {
        PublicChildDeriver parent;
        CExtPubKey last_hardened;
    };
    const HardenedParent* HardenedPrefixParent(const SigningProvider& arg) const;
    /** The kept deriver whose parent equals `parent` (a parent read from a cache), so that a
     *  position missing from the cache costs a fast public derivation; null when none is kept
     *  for it (a path past hardened steps keeps one only after a derivation with its key). */
    const PublicChildDeriver* KeptDeriverFor(const CExtPubKey& parent) const;

    CExtPubKey m_root_extkey;
    /** The root key's id: its fingerprint starts every origin, so it is hashed once. */
    CKeyID m_root_id;
    KeyPath m_path;
    DeriveType m_derive;
    bool m_apostrophe;
    //! The kept derivers are made once and never change after: a pointer to one read under the
    //! lock stays valid, and usable without it, for the provider's life.
    mutable Mutex m_parent_mutex;
    mutable std::unique_ptr<const PublicChildDeriver> m_public_parent GUARDED_BY(m_parent_mutex);
    mutable bool m_public_parent_tried GUARDED_BY(m_parent_mutex){false};
    mutable std::unique_ptr<const HardenedParent> m_hardened_parent GUARDED_BY(m_parent_mutex);
};

class OriginPubkeyProvider final : public PubkeyProvider
{
public:
    OriginPubkeyProvider(uint32_t exp_index, KeyOriginInfo info, std::unique_ptr<PubkeyProvider> provider, bool apostrophe)
        : PubkeyProvider(exp_index), m_origin(std::move(info)), m_provider(std::move(provider)), m_apostrophe(apostrophe) {}

    bool GetPubKey(int pos, const SigningProvider& arg, CPubKey& key, KeyOriginInfo& info,
                   const DescriptorCache* read_cache, DescriptorCache* write_cache) const override;
    bool IsRange() const override { return m_provider->IsRange(); }
    size_t GetSize() const override { return m_provider->GetSize(); }
    std::string ToString(StringType type) const override;
    bool ToPrivateString(const SigningProvider& arg, std::string& out) const override;
    bool ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const override;
    bool GetPrivKey(int pos, const SigningProvider& arg, CKey& key, ParentKeyCache* parents = nullptr) const override
    {
        return m_provider->GetPrivKey(pos, arg, key, parents);
    }
    std::optional<CPubKey> GetRootPubKey() const override { return m_provider->GetRootPubKey(); }
    std::optional<CExtPubKey> GetRootExtPubKey() const override { return m_provider->GetRootExtPubKey(); }
    std::optional<CKeyID> GetRootExtKeyId() const override { return m_provider->GetRootExtKeyId(); }
    std::unique_ptr<PubkeyProvider> Clone() const override;

private:
    std::string OriginString(StringType type, bool normalized = false) const;

    KeyOriginInfo m_origin;
    std::unique_ptr<PubkeyProvider> m_provider;
    bool m_apostrophe;
};

#endif // HALMIRET_SCRIPT_DESCRIPTOR_PUBKEY_H

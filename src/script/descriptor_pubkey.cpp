/*
 * Turns the keys written in descriptors into public and private keys for a position, and back into
 * public, private or normalized text. A constant key ignores the position, an extended key derives
 * along its path and may add one step for the position, and an origin wraps another provider and
 * rewrites the fingerprint and path it reports. Secrets are looked up by key ID in the signing
 * provider passed to each call. Extended keys keep derived public parents, shared between threads
 * under m_parent_mutex; nothing here replaces one once set, so pointers to them outlive the lock.
 */
#include <script/descriptor_pubkey.h>

#include <script/key_io.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/hex.h>

#include <cstring>

namespace {
// A BIP32 fingerprint is the first four bytes of the key's ID, so the rest of the ID is dropped.
void SetFingerprint(KeyOriginInfo& info, const CKeyID& id)
{
    std::memcpy(info.fingerprint, id.begin(), 4);
}

std::string FingerprintHex(const unsigned char fingerprint[4])
{
    return HexStr(std::span<const unsigned char>{fingerprint, 4});
}
} // namespace

// Constant keys

bool ConstPubkeyProvider::GetPubKey(int, const SigningProvider&, CPubKey& key, KeyOriginInfo& info, const DescriptorCache*,
                                    DescriptorCache*) const
{
    // The position and both caches play no part, since there is nothing to derive. The path is
    // cleared because info may come in with old contents.
    key = m_pubkey;
    SetFingerprint(info, m_pubkey.GetID());
    info.path.clear();
    return true;
}

std::string ConstPubkeyProvider::ToString(StringType) const
{
    const std::string hex = HexStr(std::span<const unsigned char>{m_pubkey.begin(), m_pubkey.size()});
    // Drops the leading parity byte, two hex digits: 66 digits of a compressed key become the 64
    // of the x-only form.
    return m_xonly ? hex.substr(2) : hex;
}

bool ConstPubkeyProvider::ToNormalizedString(const SigningProvider&, std::string& out, const DescriptorCache*) const
{
    out = ToString(StringType::PUBLIC);
    return true;
}

bool ConstPubkeyProvider::GetPrivKey(int, const SigningProvider& arg, CKey& key, ParentKeyCache*) const
{
    if (!m_xonly) return arg.GetKey(m_pubkey.GetID(), key);
    // Written x-only, the key may belong to either parity.
    const auto [even, odd] = XOnlyPubKey(m_pubkey).CandidateKeyIds();
    // The odd candidate is looked up only if the provider has no key for the even one.
    return arg.GetKey(even, key) || arg.GetKey(odd, key);
}

bool ConstPubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    CKey key;
    // GetPrivKey ignores the position for a constant key, so 0 serves for any.
    if (!GetPrivKey(0, arg, key)) return false;
    out = EncodeSecret(key);
    return true;
}

std::unique_ptr<PubkeyProvider> ConstPubkeyProvider::Clone() const
{
    return std::make_unique<ConstPubkeyProvider>(m_expr_index, m_pubkey, m_xonly);
}

// Extended keys

bool BIP32PubkeyProvider::IsHardened() const
{
    // Covers the path and the step for the position together. One hardened step anywhere means the
    // result cannot be derived from the public root alone.
    if (m_derive == DeriveType::HARDENED) return true;
    for (const uint32_t step : m_path) {
        if (step & BIP32_HARDENED_KEY_LIMIT) return true;
    }
    return false;
}

// Rebuilds the root's extended private key: the secret comes from the provider, while depth,
// parent fingerprint, child number and chain code are the same in the public and private forms. If
// the provider lacks the key, ret is left untouched.
bool BIP32PubkeyProvider::GetExtKey(const SigningProvider& arg, CExtKey& ret) const
{
    CKey key;
    if (!arg.GetKey(m_root_id, key)) return false;
    ret.nDepth = m_root_extkey.nDepth;
    std::memcpy(ret.vchFingerprint, m_root_extkey.vchFingerprint, 4);
    ret.nChild = m_root_extkey.nChild;
    ret.chaincode = m_root_extkey.chaincode;
    ret.key = std::move(key);
    return true;
}

// Walks m_path only; the step for the position is left to the caller. For 84h/0h/0h/1, xprv ends
// after the fourth step and last_hardened after the third. Without a hardened step last_hardened
// is not written, so callers test whether its key is valid.
bool BIP32PubkeyProvider::GetDerivedExtKey(const SigningProvider& arg, CExtKey& xprv, CExtKey& last_hardened) const
{
    if (!GetExtKey(arg, xprv)) return false;
    for (const uint32_t step : m_path) {
        CExtKey child;
        if (!xprv.DeriveChild(child, step)) return false;
        xprv = std::move(child);
        if (step & BIP32_HARDENED_KEY_LIMIT) last_hardened = xprv;
    }
    return true;
}

bool BIP32PubkeyProvider::GetPubKey(int pos, const SigningProvider& arg, CPubKey& key_out, KeyOriginInfo& final_info_out,
                                    const DescriptorCache* read_cache, DescriptorCache* write_cache) const
{
    // A negative position has no child; for public derivation it would even name a hardened one.
    if (pos < 0 && IsRange()) return false;
    const uint32_t upos = static_cast<uint32_t>(pos);

    KeyOriginInfo final_info;
    // The reported path starts at the root key and ends with the position. Path 0/5 at position 7
    // gives 0/5/7, and a hardened position 7 is stored as 0x80000007.
    SetFingerprint(final_info, m_root_id);
    final_info.path.reserve(m_path.size() + 1);
    final_info.path = m_path;
    if (m_derive == DeriveType::UNHARDENED) final_info.path.push_back(upos);
    if (m_derive == DeriveType::HARDENED) final_info.path.push_back(upos | BIP32_HARDENED_KEY_LIMIT);

    CExtPubKey final_extkey = m_root_extkey;
    CExtPubKey parent_extkey = m_root_extkey;
    CExtPubKey last_hardened_extkey; // invalid until a hardened step is passed

    if (read_cache) {
        // With a read cache, arg is not consulted: a missing entry is a failure even if the
        // private key is available.
        if (!read_cache->LookupDerivedExtPubKey(m_expr_index, upos, final_extkey)) {
            // A hardened child cannot be derived from a public parent, so only its own cached
            // entry will do.
            if (m_derive == DeriveType::HARDENED) return false;
            if (!read_cache->LookupParentExtPubKey(m_expr_index, parent_extkey)) return false;
            final_extkey = parent_extkey;
            if (m_derive == DeriveType::UNHARDENED) {
                // The kept deriver is used only when its parent matches the cached one. Otherwise
                // the child is derived directly from the cached parent.
                if (const PublicChildDeriver* kept = KeptDeriverFor(parent_extkey)) {
                    if (!kept->Derive(upos, final_extkey)) return false;
                    // The kept parent equals the cached one but for the version bytes.
                    std::memcpy(final_extkey.version, parent_extkey.version, sizeof(final_extkey.version));
                } else if (!parent_extkey.DeriveChild(final_extkey, upos)) {
                    return false;
                }
            }
        }
    } else if (const HardenedParent* hardened = m_derive != DeriveType::HARDENED && IsHardened() ? HardenedPrefixParent(arg) : nullptr) {
        // The path has hardened steps but the position step, if there is one, is public. One
        // private derivation up to the parent therefore serves all positions. The last hardened
        // key is copied along for the write cache.
        parent_extkey = hardened->parent.Parent();
        final_extkey = parent_extkey;
        last_hardened_extkey = hardened->last_hardened;
        if (m_derive == DeriveType::UNHARDENED && !hardened->parent.Derive(upos, final_extkey)) return false;
    } else if (IsHardened()) {
        // Reached when the position step itself is hardened, or when no hardened parent could be
        // kept. The path is derived privately again on each such call.
        CExtKey xprv;
        CExtKey lh_xprv;
        if (!GetDerivedExtKey(arg, xprv, lh_xprv)) return false;
        parent_extkey = xprv.ToExtPubKey();
        if (m_derive != DeriveType::NO) {
            CExtKey child;
            const uint32_t index = m_derive == DeriveType::HARDENED ? (upos | BIP32_HARDENED_KEY_LIMIT) : upos;
            if (!xprv.DeriveChild(child, index)) return false;
            xprv = std::move(child);
        }
        final_extkey = xprv.ToExtPubKey();
        // Stays invalid when the path has no hardened step and only the position is hardened.
        if (lh_xprv.key.IsValid()) last_hardened_extkey = lh_xprv.ToExtPubKey();
    } else {
        // No step is hardened, so the public root is enough and arg is not asked for a key.
        const PublicChildDeriver* parent = PublicParent();
        if (!parent) return false;
        parent_extkey = parent->Parent();
        final_extkey = parent_extkey;
        Assert(m_derive != DeriveType::HARDENED);
        if (m_derive == DeriveType::UNHARDENED && !parent->Derive(upos, final_extkey)) return false;
    }

    // The outputs are written only here, after the last point of failure, so a false result leaves
    // them as they were.
    final_info_out = std::move(final_info);
    key_out = final_extkey.pubkey;

    if (write_cache) {
        // Only the child is stored, because a reader cannot use the parent for hardened positions.
        // Each position therefore needs its own entry.
        if (m_derive == DeriveType::HARDENED) {
            write_cache->CacheDerivedExtPubKey(m_expr_index, upos, final_extkey);
        } else {
            // The position's own key too: expanding from the cache is then a lookup instead of
            // an elliptic-curve derivation per position. Readers take a derived key first and
            // fall back to the parent, so caches without these entries read as before.
            if (m_derive == DeriveType::UNHARDENED) write_cache->CacheDerivedExtPubKey(m_expr_index, upos, final_extkey);
            write_cache->CacheParentExtPubKey(m_expr_index, parent_extkey);
            // ToNormalizedString reads this entry, which lets it work without the private key.
            if (last_hardened_extkey.pubkey.IsValid()) write_cache->CacheLastHardenedExtPubKey(m_expr_index, last_hardened_extkey);
        }
    }
    return true;
}

const PublicChildDeriver* BIP32PubkeyProvider::PublicParent() const
{
    LOCK(m_parent_mutex);
    if (!m_public_parent_tried) {
        // Set before the attempt, so a failed derivation is remembered as well and later calls
        // return null without repeating it.
        m_public_parent_tried = true;
        CExtPubKey key = m_root_extkey;
        bool ok = true;
        // Public derivation cannot take a hardened step. Both callers check IsHardened first, so
        // the path holds none here.
        for (const uint32_t step : m_path) {
            CExtPubKey child;
            if (!key.DeriveChild(child, step)) {
                ok = false;
                break;
            }
            key = child;
        }
        if (ok) {
            auto deriver = std::make_unique<const PublicChildDeriver>(key);
            if (deriver->IsValid()) m_public_parent = std::move(deriver);
        }
    }
    return m_public_parent.get();
}

const PublicChildDeriver* BIP32PubkeyProvider::KeptDeriverFor(const CExtPubKey& parent) const
{
    // PublicParent takes m_parent_mutex itself, so it has to be called before the lock below is
    // acquired.
    if (!IsHardened()) {
        const PublicChildDeriver* deriver = PublicParent();
        return deriver && deriver->Parent() == parent ? deriver : nullptr;
    }
    LOCK(m_parent_mutex);
    // Only looks at a parent that is already kept. Building one needs a signing provider, which
    // this method does not receive.
    return m_hardened_parent && m_hardened_parent->parent.Parent() == parent ? &m_hardened_parent->parent : nullptr;
}

const BIP32PubkeyProvider::HardenedParent* BIP32PubkeyProvider::HardenedPrefixParent(const SigningProvider& arg) const
{
    // Derivation past a hardened step needs the private key, and keeps needing it once the public
    // results are kept: a provider without it (a locked wallet) gets no more than before.
    if (!arg.HaveKey(m_root_id)) return nullptr;
    if (const HardenedParent* kept = WITH_LOCK(m_parent_mutex, return m_hardened_parent.get())) return kept;

    // The key is read and the path derived without the lock: the provider may take a lock of its
    // own (a wallet's key store), which must not be ordered after this one, and a second thread
    // doing the same work meanwhile costs only the work.
    CExtKey xprv;
    if (!GetExtKey(arg, xprv)) return nullptr;
    // Kept keys outlive this provider argument: only a key that is the root's own may make them.
    if (xprv.key.GetPubKey() != m_root_extkey.pubkey) return nullptr;
    CExtKey last_hardened;
    for (const uint32_t step : m_path) {
        CExtKey child;
        if (!xprv.DeriveChild(child, step)) return nullptr;
        xprv = std::move(child);
        if (step & BIP32_HARDENED_KEY_LIMIT) last_hardened = xprv;
    }
    // Invalid when m_path has no hardened step, for then there is no last hardened key to keep.
    if (!last_hardened.key.IsValid()) return nullptr;
    std::unique_ptr<const HardenedParent> kept{new HardenedParent{PublicChildDeriver{xprv.ToExtPubKey()}, last_hardened.ToExtPubKey()}};
    if (!kept->parent.IsValid()) return nullptr;
    LOCK(m_parent_mutex);
    // If another thread stored its result first, that one stays and ours is dropped, because
    // pointers to it may already be in use.
    if (!m_hardened_parent) m_hardened_parent = std::move(kept);
    return m_hardened_parent.get();
}

std::string BIP32PubkeyProvider::ToString(StringType type, bool normalized) const
{
    // Normalized text uses h for hardened steps and the compatible form uses an apostrophe;
    // otherwise the spelling given in the descriptor is kept.
    const bool use_apostrophe = (!normalized && m_apostrophe) || type == StringType::COMPAT;
    std::string ret = EncodeExtendedPubKey(m_root_extkey) + HDKeypathToString(m_path, use_apostrophe);
    if (IsRange()) {
        ret += "/*";
        if (m_derive == DeriveType::HARDENED) ret += use_apostrophe ? '\'' : 'h';
    }
    return ret;
}

std::string BIP32PubkeyProvider::ToString(StringType type) const { return ToString(type, false); }

bool BIP32PubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    CExtKey key;
    if (!GetExtKey(arg, key)) return false;
    // Only the root is swapped for its private form. The path is written out, not derived, so the
    // text parses back to the same expression.
    out = EncodeExtendedKey(key) + HDKeypathToString(m_path, m_apostrophe);
    if (IsRange()) {
        out += "/*";
        if (m_derive == DeriveType::HARDENED) out += m_apostrophe ? '\'' : 'h';
    }
    return true;
}

bool BIP32PubkeyProvider::ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const
{
    // With a hardened position no public key exists from which the children could be derived, so
    // the root and the full path stay and only the hardened marker is unified.
    if (m_derive == DeriveType::HARDENED) {
        out = ToString(StringType::PUBLIC, /*normalized=*/true);
        return true;
    }
    // The last hardened step, searching from the end.
    size_t i = m_path.size();
    while (i > 0 && !(m_path[i - 1] & BIP32_HARDENED_KEY_LIMIT)) --i;
    // Without a hardened step the public root is already enough to derive all keys, so no origin
    // needs to be split off.
    if (i == 0) {
        out = ToString(StringType::PUBLIC);
        return true;
    }
    // For the path 84h/0h/0h/1, i is 3: the origin takes 84h/0h/0h and 1 stays behind the new key,
    // giving [fingerprint/84h/0h/0h]xpub/1.
    const KeyPath origin_path(m_path.begin(), m_path.begin() + i);
    const KeyPath end_path(m_path.begin() + i, m_path.end());
    KeyOriginInfo origin;
    SetFingerprint(origin, m_root_id);
    origin.path = origin_path;

    CExtPubKey xpub;
    // The cached key is preferred. Only when it is missing or invalid does this need the private
    // key from arg.
    if (!cache || !cache->LookupLastHardenedExtPubKey(m_expr_index, xpub) || !xpub.pubkey.IsValid()) {
        CExtKey xprv;
        CExtKey lh_xprv;
        if (!GetDerivedExtKey(arg, xprv, lh_xprv)) return false;
        xpub = lh_xprv.ToExtPubKey();
    }
    Assert(xpub.pubkey.IsValid());

    out = "[" + FingerprintHex(origin.fingerprint) + HDKeypathToString(origin.path, false) + "]" + EncodeExtendedPubKey(xpub) +
          HDKeypathToString(end_path, false);
    if (IsRange()) {
        out += "/*";
        // A hardened position returned at the top, so a range can only be unhardened here.
        Assert(m_derive == DeriveType::UNHARDENED);
    }
    return true;
}

const ParentKeyCache::Entry* BIP32PubkeyProvider::KeptPathKey(const SigningProvider& arg, ParentKeyCache& parents) const
{
    // Without the root's private key the plain derivation gives nothing, so a kept key must not
    // either: a provider that lost the key (a locked wallet) gets no more than before.
    if (!arg.HaveKey(m_root_id)) return nullptr;
    if (const ParentKeyCache::Entry* kept = parents.Find(m_root_id, m_path)) return kept;
    CExtKey xprv;
    CExtKey lh_xprv;
    if (!GetDerivedExtKey(arg, xprv, lh_xprv)) return nullptr;
    // Stored under the root ID and the path, without the position, so one derivation serves all
    // positions of the range.
    return &parents.Store(m_root_id, m_path, std::move(xprv));
}

bool BIP32PubkeyProvider::GetPrivKey(int pos, const SigningProvider& arg, CKey& key, ParentKeyCache* parents) const
{
    if (pos < 0 && IsRange()) return false;
    const ParentKeyCache::Entry* kept = parents ? KeptPathKey(arg, *parents) : nullptr;
    CExtKey xprv;
    if (!kept) {
        CExtKey lh_xprv;
        if (!GetDerivedExtKey(arg, xprv, lh_xprv)) return false;
    }
    const CExtKey& path_key = kept ? kept->key : xprv;
    // Without a range the key at the end of the path is the answer and the position is ignored.
    if (m_derive == DeriveType::NO) {
        key = path_key.key;
        return true;
    }
    // The depth limit of CExtKey::DeriveChild, whose other fields (the fingerprint above all,
    // which costs the parent's public key) a private key does not need.
    if (path_key.nDepth == 255) return false;
    const uint32_t upos = static_cast<uint32_t>(pos);
    const uint32_t index = m_derive == DeriveType::HARDENED ? (upos | BIP32_HARDENED_KEY_LIMIT) : upos;
    CKey child;
    ChainCode chaincode;
    // An unhardened BIP32 step hashes the parent's public key. The kept entry already has it, so
    // passing it along saves computing it for each position.
    const bool ok = kept ? path_key.key.Derive(child, chaincode, index, path_key.chaincode, kept->pubkey)
                         : path_key.key.Derive(child, chaincode, index, path_key.chaincode);
    if (!ok) return false;
    key = std::move(child);
    return true;
}

std::unique_ptr<PubkeyProvider> BIP32PubkeyProvider::Clone() const
{
    // Only the definition is copied. The clone starts without kept parents and derives its own
    // when first needed.
    return std::make_unique<BIP32PubkeyProvider>(m_expr_index, m_root_extkey, m_path, m_derive, m_apostrophe);
}

// Origins

bool OriginPubkeyProvider::GetPubKey(int pos, const SigningProvider& arg, CPubKey& key, KeyOriginInfo& info,
                                     const DescriptorCache* read_cache, DescriptorCache* write_cache) const
{
    // The inner provider reports a path from its own root. The lines below put the origin in
    // front: origin 84h/0h and inner path 1/7 become 84h/0h/1/7, under the origin's fingerprint.
    if (!m_provider->GetPubKey(pos, arg, key, info, read_cache, write_cache)) return false;
    std::memcpy(info.fingerprint, m_origin.fingerprint, 4);
    info.path.insert(info.path.begin(), m_origin.path.begin(), m_origin.path.end());
    return true;
}

// Leaves out the brackets, so that ToNormalizedString can append more path steps before closing
// them.
std::string OriginPubkeyProvider::OriginString(StringType type, bool normalized) const
{
    const bool use_apostrophe = (!normalized && m_apostrophe) || type == StringType::COMPAT;
    return FingerprintHex(m_origin.fingerprint) + HDKeypathToString(m_origin.path, use_apostrophe);
}

std::string OriginPubkeyProvider::ToString(StringType type) const
{
    return "[" + OriginString(type) + "]" + m_provider->ToString(type);
}

bool OriginPubkeyProvider::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    std::string inner;
    if (!m_provider->ToPrivateString(arg, inner)) return false;
    out = "[" + FingerprintHex(m_origin.fingerprint) + HDKeypathToString(m_origin.path, m_apostrophe) + "]" + inner;
    return true;
}

bool OriginPubkeyProvider::ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const
{
    std::string inner;
    if (!m_provider->ToNormalizedString(arg, inner, cache)) return false;
    // The 9 skipped characters are the bracket and eight fingerprint digits. With an origin path
    // of 48h, an inner text of [fingerprint/0h]xpub/1 contributes /0h]xpub/1, so the joined path
    // reads 48h/0h.
    if (!inner.empty() && inner[0] == '[') {
        // The inner key moved its hardened steps into an origin of its own: join the two paths
        // under our fingerprint (the inner one's is the root key's, which ours replaces).
        out = "[" + OriginString(StringType::PUBLIC, /*normalized=*/true) + inner.substr(9);
    } else {
        out = "[" + OriginString(StringType::PUBLIC, /*normalized=*/true) + "]" + inner;
    }
    return true;
}

std::unique_ptr<PubkeyProvider> OriginPubkeyProvider::Clone() const
{
    // The wrapped provider is cloned as well, since each origin owns its inner provider alone.
    return std::make_unique<OriginPubkeyProvider>(m_expr_index, m_origin, m_provider->Clone(), m_apostrophe);
}

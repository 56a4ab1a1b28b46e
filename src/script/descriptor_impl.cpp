/*
 * Implements the shared half of the descriptors as a walk over a tree: an operation handles the
 * node's own key expressions, then recurses into its sub-descriptors. The text forms run through
 * ToStringHelper, and the checksum is added by the public wrappers, so nested parts carry none.
 * Both expansions run through ExpandHelper and differ in the source of key data: a signing
 * provider, or a cache beside an empty provider. Keys and sub-scripts are expanded before
 * MakeScripts, the step that the kinds supply, turns them into output scripts.
 */
#include <script/descriptor_impl.h>

#include <crypto/sha256.h>
#include <util/check.h>

// Keys are held by unique_ptr, so a kind's Clone() needs fresh objects; the order is kept because
// MakeScripts receives the keys by position.
std::vector<std::unique_ptr<PubkeyProvider>> DescriptorImpl::CloneKeys() const
{
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    keys.reserve(m_pubkey_args.size());
    for (const auto& key : m_pubkey_args) keys.push_back(key->Clone());
    return keys;
}

std::vector<std::unique_ptr<DescriptorImpl>> DescriptorImpl::CloneSubs() const
{
    std::vector<std::unique_ptr<DescriptorImpl>> subs;
    subs.reserve(m_subdescriptor_args.size());
    for (const auto& sub : m_subdescriptor_args) subs.push_back(sub->Clone());
    return subs;
}

bool DescriptorImpl::IsRange() const
{
    for (const auto& key : m_pubkey_args) {
        if (key->IsRange()) return true;
    }
    for (const auto& sub : m_subdescriptor_args) {
        if (sub->IsRange()) return true;
    }
    return false;
}

// A node without sub-descriptors counts as solvable; kinds that know only an output, such as
// addr() and raw(), override this.
bool DescriptorImpl::IsSolvable() const
{
    for (const auto& sub : m_subdescriptor_args) {
        if (!sub->IsSolvable()) return false;
    }
    return true;
}

bool DescriptorImpl::ToStringSubScriptHelper(const SigningProvider* arg, std::string& ret, StringType type,
                                             const DescriptorCache* cache) const
{
    size_t pos = 0;
    for (const auto& sub : m_subdescriptor_args) {
        // The post-increment makes the test false for the first sub-descriptor only, so commas
        // stand between items.
        if (pos++) ret += ",";
        std::string tmp;
        if (!sub->ToStringHelper(arg, tmp, type, cache)) return false;
        ret += tmp;
    }
    return true;
}

// `arg` is dereferenced for NORMALIZED and PRIVATE, so it may be null only for the other two
// forms. `out` is assigned at the very end and keeps its old content on failure.
bool DescriptorImpl::ToStringHelper(const SigningProvider* arg, std::string& out, StringType type, const DescriptorCache* cache) const
{
    const std::string extra = ToStringExtra();
    // Counts what is already written after the parenthesis. With extra text "2" it starts at 1 and
    // the first key gets a comma, as in "multi(2,A,B)"; without extra text it starts at 0, as in
    // "pkh(A)".
    size_t pos = extra.empty() ? 0 : 1;
    std::string ret = m_name + "(" + extra;
    for (const auto& pubkey : m_pubkey_args) {
        if (pos++) ret += ",";
        std::string tmp;
        switch (type) {
        case StringType::NORMALIZED:
            if (!pubkey->ToNormalizedString(*arg, tmp, cache)) return false;
            break;
        case StringType::PRIVATE:
            if (!pubkey->ToPrivateString(*arg, tmp)) return false;
            break;
        case StringType::PUBLIC:
            tmp = pubkey->ToString(PubkeyProvider::StringType::PUBLIC);
            break;
        case StringType::COMPAT:
            tmp = pubkey->ToString(PubkeyProvider::StringType::COMPAT);
            break;
        }
        ret += tmp;
    }
    std::string subscript;
    if (!ToStringSubScriptHelper(arg, subscript, type, cache)) return false;
    // sh() has neither extra text nor keys, so its inner script follows the parenthesis directly;
    // a tr() without leaves yields an empty subscript and needs no comma.
    if (pos && !subscript.empty()) ret += ",";
    out = std::move(ret) + std::move(subscript) + ")";
    return true;
}

std::string DescriptorImpl::ToString(bool compat_format) const
{
    std::string ret;
    // The null provider is allowed because both forms chosen here are written without one; for the
    // same reason the result need not be tested.
    ToStringHelper(nullptr, ret, compat_format ? StringType::COMPAT : StringType::PUBLIC);
    return AppendDescriptorChecksum(ret);
}

bool DescriptorImpl::ToPrivateString(const SigningProvider& arg, std::string& out) const
{
    // The text in `out` is meaningful only when the result is true, since a failed helper does not
    // write it.
    const bool ret = ToStringHelper(&arg, out, StringType::PRIVATE);
    out = AppendDescriptorChecksum(out);
    return ret;
}

bool DescriptorImpl::ToNormalizedString(const SigningProvider& arg, std::string& out, const DescriptorCache* cache) const
{
    const bool ret = ToStringHelper(&arg, out, StringType::NORMALIZED, cache);
    out = AppendDescriptorChecksum(out);
    return ret;
}

bool DescriptorImpl::ExpandHelper(int pos, const SigningProvider& arg, const DescriptorCache* read_cache,
                                  std::vector<CScript>& output_scripts, FlatSigningProvider& out, DescriptorCache* write_cache) const
{
    std::vector<std::pair<CPubKey, KeyOriginInfo>> entries;
    entries.reserve(m_pubkey_args.size());
    for (const auto& p : m_pubkey_args) {
        // The entry is created first so that GetPubKey can fill key and origin in place.
        entries.emplace_back();
        if (!p->GetPubKey(pos, arg, entries.back().first, entries.back().second, read_cache, write_cache)) return false;
    }
    std::vector<CScript> subscripts;
    // Sub-descriptors write into this local provider, so that a later one failing leaves the
    // caller's `out` unchanged.
    FlatSigningProvider subprovider;
    for (const auto& subarg : m_subdescriptor_args) {
        std::vector<CScript> outscripts;
        if (!subarg->ExpandHelper(pos, arg, read_cache, outscripts, subprovider, write_cache)) return false;
        // A nested descriptor has to stand for exactly one script, as the parent embeds or hashes
        // one script per sub-descriptor.
        Assert(outscripts.size() == 1);
        subscripts.push_back(std::move(outscripts[0]));
    }
    // From here on nothing returns false, so `out` may be changed.
    out.MergeFrom(std::move(subprovider));

    std::vector<CPubKey> pubkeys;
    pubkeys.reserve(entries.size());
    for (auto& entry : entries) {
        // The copy must come before the move below. In that call the key's ID is computed before
        // emplace moves the pair, as std::move itself only casts.
        pubkeys.push_back(entry.first);
        out.origin_by_id.emplace(entry.first.GetID(), std::move(entry));
    }
    output_scripts = MakeScripts(pubkeys, subscripts, out);
    return true;
}

bool DescriptorImpl::Expand(int pos, const SigningProvider& provider, std::vector<CScript>& output_scripts,
                            FlatSigningProvider& out, DescriptorCache* write_cache) const
{
    return ExpandHelper(pos, provider, nullptr, output_scripts, out, write_cache);
}

bool DescriptorImpl::ExpandFromCache(int pos, const DescriptorCache& read_cache, std::vector<CScript>& output_scripts,
                                     FlatSigningProvider& out) const
{
    // With an empty provider, what a key expression cannot supply itself has to come from
    // `read_cache`.
    return ExpandHelper(pos, EMPTY_SIGNING_PROVIDER, &read_cache, output_scripts, out, nullptr);
}

void DescriptorImpl::ExpandPrivate(int pos, const SigningProvider& provider, FlatSigningProvider& out,
                                   ParentKeyCache* parents) const
{
    for (const auto& p : m_pubkey_args) {
        CKey key;
        // A key without private data is skipped, not treated as failure, so a partly known
        // multisig still yields the keys that are there.
        if (!p->GetPrivKey(pos, provider, key, parents)) continue;
        out.key_by_id.emplace(key.GetPubKey().GetID(), key);
    }
    for (const auto& sub : m_subdescriptor_args) sub->ExpandPrivate(pos, provider, out, parents);
    ExpandPrivateExtra(pos, provider, out);
}

void DescriptorImpl::GetPubKeys(std::set<CPubKey>& pubkeys, std::set<CExtPubKey>& ext_pubs) const
{
    for (const auto& p : m_pubkey_args) {
        if (const auto root = p->GetRootPubKey()) pubkeys.insert(*root);
        if (const auto ext = p->GetRootExtPubKey()) ext_pubs.insert(*ext);
    }
    for (const auto& sub : m_subdescriptor_args) sub->GetPubKeys(pubkeys, ext_pubs);
}

// The identity is the SHA256 of the compat text including its checksum; any change to that text
// form changes the ids of existing descriptors.
uint256 DescriptorIdOf(const Descriptor& desc)
{
    const std::string text = desc.ToString(/*compat_format=*/true);
    uint256 id;
    SHA256Hasher().Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()).Finalize(id.data());
    return id;
}

/*
 * Looks up and files derived parent keys in one ordered map, keyed by root id and path together.
 */
#include <script/descriptor_parent_keys.h>

const ParentKeyCache::Entry* ParentKeyCache::Find(const CKeyID& root_id, const std::vector<uint32_t>& path) const
{
    const auto it = m_entries.find({root_id, path});
    return it == m_entries.end() ? nullptr : &it->second;
}

const ParentKeyCache::Entry& ParentKeyCache::Store(const CKeyID& root_id, const std::vector<uint32_t>& path, CExtKey key)
{
    Entry entry;
    // Must precede the move below, which gives the private key away.
    entry.pubkey = key.key.GetPubKey();
    entry.key = std::move(key);
    return m_entries.insert_or_assign({root_id, path}, std::move(entry)).first->second;
}

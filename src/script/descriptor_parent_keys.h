#ifndef HALMIRET_SCRIPT_DESCRIPTOR_PARENT_KEYS_H
#define HALMIRET_SCRIPT_DESCRIPTOR_PARENT_KEYS_H

// Extended private keys at the end of the fixed paths of a descriptor's key expressions, kept by
// a caller that expands the private keys of many positions in a row (a wallet signing while it
// is unlocked). With a kept key, a position costs one child derivation instead of the whole path
// from the root, where every step computes its parent's public key. The results are the same
// keys the plain derivation gives.
//
// An entry is filed under the root key's id and the fixed path, so one cache may serve several
// descriptors and the alternatives of a multipath descriptor without mixing them up. The secrets
// sit in locked memory and are wiped when an entry goes (Clear, or the cache's end); the chain
// codes and public keys beside them are what the public descriptor cache stores anyway.
//
// A plain value without a lock; its owner guards it and decides how long the keys live: a wallet
// fills it only while unlocked and clears it when it locks or its keys or descriptor change.
// Copying is deleted so that no secret is duplicated by accident.

#include <script/key.h>
#include <script/pubkey.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

class ParentKeyCache
{
public:
    /** The key at the end of a fixed path, with its public key (which a normal child's
     *  derivation needs), computed once when the entry is made. */
    struct Entry {
        CExtKey key;
        CPubKey pubkey;
    };

    ParentKeyCache() = default;
    ParentKeyCache(const ParentKeyCache&) = delete;
    ParentKeyCache& operator=(const ParentKeyCache&) = delete;

    /** The entry of the key reached from root `root_id` along `path`, or null. */
    const Entry* Find(const CKeyID& root_id, const std::vector<uint32_t>& path) const;
    /** Files `key` (reached from `root_id` along `path`) with its public key, replacing any
     *  entry filed there; returns the stored entry. */
    const Entry& Store(const CKeyID& root_id, const std::vector<uint32_t>& path, CExtKey key);
    /** Drops and wipes every entry. */
    void Clear() { m_entries.clear(); }
    size_t Size() const { return m_entries.size(); }

private:
    std::map<std::pair<CKeyID, std::vector<uint32_t>>, Entry> m_entries;
};

#endif // HALMIRET_SCRIPT_DESCRIPTOR_PARENT_KEYS_H

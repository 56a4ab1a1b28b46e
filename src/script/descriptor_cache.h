#ifndef HALMIRET_SCRIPT_DESCRIPTOR_CACHE_H
#define HALMIRET_SCRIPT_DESCRIPTOR_CACHE_H

// The expansion results of one descriptor that need private keys or expensive work, kept so the
// descriptor can be expanded later without them: extended public keys of its key expressions
// (keyed by key-expression number) and the ML-DSA programs of its ML-DSA forms (keyed by index:
// the position for a single key, 12 x position + key number for a policy).
//
// A plain copyable value without a lock; its owner guards it. Entries are never removed. The
// ML-DSA code byte is the kind as written (1 or 2 by this program, 44 or 87 by others); the
// cache does not interpret it.

#include <script/extpubkey.h>
#include <util/uint256.h>

#include <cstdint>
#include <unordered_map>
#include <utility>

/** Extended keys of one key expression by derivation position. */
using ExtPubKeyMap = std::unordered_map<uint32_t, CExtPubKey>;

struct MlDsaProgramEntry {
    uint256 program;
    unsigned char code{0};

    friend bool operator==(const MlDsaProgramEntry& a, const MlDsaProgramEntry& b)
    {
        return a.program == b.program && a.code == b.code;
    }
};

class DescriptorCache
{
public:
    /** The key at the end of the fixed path of a key expression that is not hardened ranged. */
    void CacheParentExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub);
    bool LookupParentExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const;
    /** The final key of a hardened ranged key expression at one position. */
    void CacheDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, const CExtPubKey& xpub);
    bool LookupDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, CExtPubKey& xpub) const;
    /** The key after the last hardened step of the fixed path. */
    void CacheLastHardenedExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub);
    bool LookupLastHardenedExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const;
    void CacheMlDsaProgram(uint32_t index, const uint256& program, unsigned char code);
    bool LookupMlDsaProgram(uint32_t index, uint256& program, unsigned char& code) const;

    ExtPubKeyMap GetParentExtPubKeys() const { return m_parent_xpubs; }
    std::unordered_map<uint32_t, ExtPubKeyMap> GetDerivedExtPubKeys() const { return m_derived_xpubs; }
    ExtPubKeyMap GetLastHardenedExtPubKeys() const { return m_last_hardened_xpubs; }
    std::unordered_map<uint32_t, MlDsaProgramEntry> GetMlDsaPrograms() const { return m_mldsa_programs; }

    /**
     * Merges `other` into this cache and returns the entries that were new to it. Extended keys
     * are equal when all but their version bytes are. An entry that both hold with different
     * values throws std::runtime_error naming the map; entries merged
     * before the conflict stay merged.
     */
    DescriptorCache MergeAndDiff(const DescriptorCache& other);

private:
    std::unordered_map<uint32_t, ExtPubKeyMap> m_derived_xpubs;
    ExtPubKeyMap m_parent_xpubs;
    ExtPubKeyMap m_last_hardened_xpubs;
    std::unordered_map<uint32_t, MlDsaProgramEntry> m_mldsa_programs;
};

#endif // HALMIRET_SCRIPT_DESCRIPTOR_CACHE_H

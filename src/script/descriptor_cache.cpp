/*
 * Keeps descriptor expansion results in four hash maps and merges one such cache into another. The
 * Cache methods write their slot unconditionally, replacing what was there, while the Lookup
 * methods copy the entry out and return true, or return false with the output arguments untouched.
 * MergeAndDiff builds on both and is the one place where a differing value is refused instead of
 * replaced.
 */
#include <script/descriptor_cache.h>

#include <cstring>
#include <stdexcept>
#include <string>

void DescriptorCache::CacheParentExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub) { m_parent_xpubs[key_exp_pos] = xpub; }

bool DescriptorCache::LookupParentExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const
{
    const auto it = m_parent_xpubs.find(key_exp_pos);
    if (it == m_parent_xpubs.end()) return false;
    xpub = it->second;
    return true;
}

void DescriptorCache::CacheDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, const CExtPubKey& xpub)
{
    // The first index stored for a key expression creates its inner map here.
    m_derived_xpubs[key_exp_pos][der_index] = xpub;
}

bool DescriptorCache::LookupDerivedExtPubKey(uint32_t key_exp_pos, uint32_t der_index, CExtPubKey& xpub) const
{
    // Two finds rather than operator[], which would insert an empty inner map on a miss and is not
    // available in a const method.
    const auto outer = m_derived_xpubs.find(key_exp_pos);
    if (outer == m_derived_xpubs.end()) return false;
    const auto inner = outer->second.find(der_index);
    if (inner == outer->second.end()) return false;
    xpub = inner->second;
    return true;
}

void DescriptorCache::CacheLastHardenedExtPubKey(uint32_t key_exp_pos, const CExtPubKey& xpub)
{
    m_last_hardened_xpubs[key_exp_pos] = xpub;
}

bool DescriptorCache::LookupLastHardenedExtPubKey(uint32_t key_exp_pos, CExtPubKey& xpub) const
{
    const auto it = m_last_hardened_xpubs.find(key_exp_pos);
    if (it == m_last_hardened_xpubs.end()) return false;
    xpub = it->second;
    return true;
}

void DescriptorCache::CacheMlDsaProgram(uint32_t index, const uint256& program, unsigned char code)
{
    m_mldsa_programs[index] = MlDsaProgramEntry{program, code};
}

bool DescriptorCache::LookupMlDsaProgram(uint32_t index, uint256& program, unsigned char& code) const
{
    const auto it = m_mldsa_programs.find(index);
    if (it == m_mldsa_programs.end()) return false;
    program = it->second.program;
    code = it->second.code;
    return true;
}

// An entry this cache lacks goes into both this cache and the diff; an equal one is skipped. With
// parent positions 0 and 1 here and 1 and 2 in `other`, the diff holds only position 2. The maps
// are walked one after another, so a conflict in a later map leaves the earlier ones fully merged,
// and the diff is lost with the exception. Merging a cache into itself finds each entry present,
// so nothing is inserted while the loops iterate.
DescriptorCache DescriptorCache::MergeAndDiff(const DescriptorCache& other)
{
    DescriptorCache diff;
    for (const auto& [pos, xpub] : other.m_parent_xpubs) {
        CExtPubKey have;
        if (LookupParentExtPubKey(pos, have)) {
            if (!(have == xpub)) {
                throw std::runtime_error(std::string(__func__) + ": New cached parent xpub does not match already cached parent xpub");
            }
            continue;
        }
        CacheParentExtPubKey(pos, xpub);
        diff.CacheParentExtPubKey(pos, xpub);
    }
    for (const auto& [pos, by_index] : other.m_derived_xpubs) {
        for (const auto& [index, xpub] : by_index) {
            CExtPubKey have;
            if (LookupDerivedExtPubKey(pos, index, have)) {
                if (!(have == xpub)) {
                    throw std::runtime_error(std::string(__func__) + ": New cached derived xpub does not match already cached derived xpub");
                }
                continue;
            }
            CacheDerivedExtPubKey(pos, index, xpub);
            diff.CacheDerivedExtPubKey(pos, index, xpub);
        }
    }
    for (const auto& [pos, xpub] : other.m_last_hardened_xpubs) {
        CExtPubKey have;
        if (LookupLastHardenedExtPubKey(pos, have)) {
            if (!(have == xpub)) {
                throw std::runtime_error(std::string(__func__) +
                                         ": New cached last hardened xpub does not match already cached last hardened xpub");
            }
            continue;
        }
        CacheLastHardenedExtPubKey(pos, xpub);
        diff.CacheLastHardenedExtPubKey(pos, xpub);
    }
    for (const auto& [index, entry] : other.m_mldsa_programs) {
        // The whole entry is compared, code byte included: the same program held under code 1 here
        // and 44 in `other` counts as a conflict.
        const auto it = m_mldsa_programs.find(index);
        if (it != m_mldsa_programs.end()) {
            if (!(it->second == entry)) {
                throw std::runtime_error(std::string(__func__) + ": New cached Dilithium program does not match already cached program");
            }
            continue;
        }
        CacheMlDsaProgram(index, entry.program, entry.code);
        diff.CacheMlDsaProgram(index, entry.program, entry.code);
    }
    return diff;
}

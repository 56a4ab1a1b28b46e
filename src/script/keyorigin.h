#ifndef HALMIRET_SCRIPT_KEYORIGIN_H
#define HALMIRET_SCRIPT_KEYORIGIN_H

// The BIP 32 origin of a key: the fingerprint of the root key it descends from (the first four
// bytes of the root public key's Hash160) and the path of child steps from that root, bit 31
// marking a hardened step. A plain value.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

struct KeyOriginInfo {
    unsigned char fingerprint[4]{};
    std::vector<uint32_t> path;

    friend bool operator==(const KeyOriginInfo& a, const KeyOriginInfo& b)
    {
        return std::memcmp(a.fingerprint, b.fingerprint, 4) == 0 && a.path == b.path;
    }
    /** By fingerprint bytes, then the shorter path first, then the steps as numbers. */
    friend bool operator<(const KeyOriginInfo& a, const KeyOriginInfo& b)
    {
        if (const int c = std::memcmp(a.fingerprint, b.fingerprint, 4); c != 0) return c < 0;
        if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
        return a.path < b.path;
    }

    void clear()
    {
        std::fill(std::begin(fingerprint), std::end(fingerprint), 0);
        path.clear();
    }
};

#endif // HALMIRET_SCRIPT_KEYORIGIN_H

/*
 * Loads a file whole, spreads each byte into bits from the lowest up, and returns them once
 * SanityCheckAsmap accepts them; a failed open, read or check gives an empty vector.
 */
#include <util/asmap_file.h>

#include <util/asmap.h>
#include <util/logging.h>

#include <cstdio>
#include <memory>

std::vector<bool> DecodeAsmap(const fs::path& path)
{
    const std::unique_ptr<FILE, decltype(&std::fclose)> file{fsbridge::fopen(path, "rb"), &std::fclose};
    if (!file) return {};
    std::vector<bool> bits;
    unsigned char buf[4096];
    size_t length = 0;
    while (true) {
        const size_t n = std::fread(buf, 1, sizeof(buf), file.get());
        for (size_t i = 0; i < n; ++i) {
            for (int bit = 0; bit < 8; ++bit) bits.push_back((buf[i] >> bit) & 1);
        }
        length += n;
        if (n < sizeof(buf)) break;
    }
    // A short read ends the loop at end of file and on an error alike; this tells them apart.
    if (std::ferror(file.get())) return {};
    LogInfo("Opened asmap file %s (%d bytes) from disk\n", fs::PathToString(path), length);
    if (!SanityCheckAsmap(bits, 128)) {
        LogError("Sanity check of asmap file %s failed\n", fs::PathToString(path));
        return {};
    }
    return bits;
}

#ifndef HALMIRET_TEST_UTIL_SMALL_FILESYSTEM_H
#define HALMIRET_TEST_UTIL_SMALL_FILESYSTEM_H

// A file system that fills: a tmpfs of the test's own, for the tests of what a full disk does to
// a write. Mounting needs CAP_SYS_ADMIN; a test without it skips (Mounted() is false).

#include <util/fs.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/mount.h>

namespace test {

/** A tmpfs of `kib` KiB of the test's own at `path`, unmounted again when the object goes. */
class SmallFileSystem
{
public:
    SmallFileSystem(const fs::path& path, size_t kib) : m_path{path}
    {
        fs::create_directories(m_path);
        m_mounted = ::mount("tmpfs", m_path.c_str(), "tmpfs", 0, ("size=" + std::to_string(kib) + "k").c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }
    bool Resize(size_t kib)
    {
        return ::mount("tmpfs", m_path.c_str(), "tmpfs", MS_REMOUNT, ("size=" + std::to_string(kib) + "k").c_str()) ==
               0;
    }
    /** Fills what is left, to the last byte, with the file "filler". */
    void Fill() const
    {
        FILE* filler = std::fopen((m_path / "filler").c_str(), "wb");
        if (!filler) return;
        for (const std::string block(512, 'x');
             std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0;) {}
        std::clearerr(filler);
        while (std::fputc('x', filler) != EOF && std::fflush(filler) == 0) {}
        std::fclose(filler);
    }
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_path))
            names.push_back(fs::PathToString(entry.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path m_path;
    bool m_mounted{false};
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_SMALL_FILESYSTEM_H

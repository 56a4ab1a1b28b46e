#ifndef HALMIRET_TEST_UTIL_TEMPDIR_H
#define HALMIRET_TEST_UTIL_TEMPDIR_H

// A fresh, empty directory for one test, removed with everything in it when the object goes.
// Not thread-safe; one per test.

#include <util/fs.h>

#include <string>

namespace test {

class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return m_path; }
    fs::path operator/(const fs::path& name) const { return m_path / name; }

private:
    fs::path m_path;
};

/** Writes `text` to `path`, replacing it. */
void WriteTextFile(const fs::path& path, const std::string& text);
/** The whole content of `path`, or "" when it cannot be read. */
std::string ReadTextFile(const fs::path& path);

} // namespace test

#endif

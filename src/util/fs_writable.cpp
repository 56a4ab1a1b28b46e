#include <util/fs_writable.h>

#include <util/random.h>
#include <util/tinyformat.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>

bool IsDirectoryWritable(const fs::path& directory)
{
    std::error_code ec;
    if (!fs::is_directory(directory, ec)) {
        throw std::runtime_error(tinyformat::format("Path %s is not a directory", fs::PathToString(directory)));
    }
    const fs::path probe = directory / fs::PathFromString(tinyformat::format(".tmp_%d", FastRandomContext{}.rand64()));
    // "x": never follows or truncates an existing file, so a planted name cannot be abused.
    FILE* file = fsbridge::fopen(probe, "wbx");
    if (!file) return false;
    std::fclose(file);
    fs::remove(probe, ec);
    return true;
}

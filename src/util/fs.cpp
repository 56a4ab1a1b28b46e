#include <util/fs.h>

#include <cassert>

namespace fs {

std::string QuotedPath(const path& p)
{
    const std::string& text = p.native();
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '&') out += '&';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace fs

namespace fsbridge {

FILE* fopen(const fs::path& p, const char* mode)
{
    return ::fopen(p.c_str(), mode);
}

fs::path AbsPathJoin(const fs::path& base, const fs::path& p)
{
    assert(base.is_absolute());
    // operator/ already yields p for an absolute p; an empty p would add a trailing separator.
    return p.empty() ? base : base / p;
}

std::string FilesystemErrorMessage(const fs::filesystem_error& e)
{
    return e.code().message();
}

} // namespace fsbridge

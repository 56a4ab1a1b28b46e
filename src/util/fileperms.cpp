/*
 * Turns permission bits into the nine-character listing form, and option text (a keyword or octal
 * digits) into permission bits. Formatting calls AppendTriple for owner, group and others in that
 * order; parsing is separate and does not accept the listing form.
 */
#include <util/fileperms.h>

namespace {
using std::filesystem::perms;

bool Has(perms p, perms bit) { return (p & bit) != perms::none; }

// One "rwx" triple; `special` replaces the execute place with `set` (execute also set) or
// `set_no_exec` (execute clear).
void AppendTriple(std::string& out, perms p, perms r, perms w, perms x, bool special, char set, char set_no_exec)
{
    out += Has(p, r) ? 'r' : '-';
    out += Has(p, w) ? 'w' : '-';
    // The special bit takes over the execute place, so the letter's case has to carry the execute
    // bit: 04755 gives "rwsr-xr-x" and 04655 gives "rwSr-xr-x".
    if (special) {
        out += Has(p, x) ? set : set_no_exec;
    } else {
        out += Has(p, x) ? 'x' : '-';
    }
}
} // namespace

std::string FormatFilePermissions(perms p)
{
    std::string out;
    out.reserve(9);
    AppendTriple(out, p, perms::owner_read, perms::owner_write, perms::owner_exec, Has(p, perms::set_uid), 's', 'S');
    AppendTriple(out, p, perms::group_read, perms::group_write, perms::group_exec, Has(p, perms::set_gid), 's', 'S');
    AppendTriple(out, p, perms::others_read, perms::others_write, perms::others_exec, Has(p, perms::sticky_bit), 't', 'T');
    return out;
}

std::optional<perms> ParseFilePermissions(std::string_view text)
{
    if (text == "owner") return perms::owner_read | perms::owner_write;
    if (text == "group") return perms::owner_read | perms::owner_write | perms::group_read;
    if (text == "all") return perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    if (text.size() < 3 || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        // "640" runs through 6, 52 and 416, which is 0640. The perms enumerators have the POSIX
        // octal values, so a plain cast is enough.
        value = value * 8 + static_cast<unsigned>(c - '0');
    }
    return static_cast<perms>(value);
}

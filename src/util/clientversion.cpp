/*
 * Builds the version, licence and peer user agent texts. FormatVersion turns the packed integer
 * into dotted form for both FullVersionString and BuildUserAgent, so the two cannot differ in
 * style. The first always describes this build, while the second formats whatever version its
 * caller passes.
 */
#include <util/clientversion.h>

#include <config/halmiret-config.h>
#include <util/translation.h>

#include <string>

namespace {
// Unpacks the decimal fields by division and remainder: 290601 gives 29, then 2906 % 100 = 6, then
// 1, hence "29.6.1". Parts are not zero-padded, and minor and patch must stay below 100 or they
// carry into the next field.
std::string FormatVersion(int version)
{
    return std::to_string(version / 10000) + "." + std::to_string((version / 100) % 100) + "." + std::to_string(version % 100);
}
} // namespace

std::string FullVersionString()
{
    return "v" + FormatVersion(CLIENT_VERSION);
}

std::string LicenseText()
{
    // The words of COPYING, one paragraph per line: the about box turns each "\n" into a line
    // break, so the text must not carry the file's hard wrapping.
    std::string text;
    text += "The MIT License (MIT)\n"
            "\n";
    text += "Copyright (C) " + std::to_string(COPYRIGHT_YEAR) + " " COPYRIGHT_HOLDERS "\n";
    text += "\n"
            "Permission is hereby granted, free of charge, to any person obtaining a copy of this "
            "software and associated documentation files (the \"Software\"), to deal in the Software "
            "without restriction, including without limitation the rights to use, copy, modify, merge, "
            "publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons "
            "to whom the Software is furnished to do so, subject to the following conditions:\n"
            "\n"
            "The above copyright notice and this permission notice shall be included in all copies or "
            "substantial portions of the Software.\n"
            "\n"
            "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, "
            "INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR "
            "PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE "
            "FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR "
            "OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER "
            "DEALINGS IN THE SOFTWARE.\n"
            "\n";
    // Only this heading goes through translation; the licence wording and the notices stay as
    // written.
    text += TranslateLiteral("Upstream copyright notices").translated;
    // Adjacent literals merge into one string, so each notice needs its own "\n" at the end to
    // remain a separate line.
    text += "\n"
            "Qt (the graphical interface): The Qt Company Ltd. and other contributors; "
            "GNU Lesser General Public License, version 3 <https://www.gnu.org/licenses/lgpl-3.0.html>.\n"
            "libevent (the HTTP server): Niels Provos and Nick Mathewson; "
            "3-Clause BSD License <https://opensource.org/license/bsd-3-clause>.\n"
            "LevelDB (the block index and coin databases): The LevelDB Authors; "
            "3-Clause BSD License <https://opensource.org/license/bsd-3-clause>.\n"
            "SQLite (the wallet database): dedicated to the public domain "
            "<https://www.sqlite.org/copyright.html>.\n"
            "libsecp256k1 (elliptic curve cryptography): the libsecp256k1 contributors; "
            "MIT License <https://opensource.org/license/mit>.\n"
            "Boost: the Boost contributors; Boost Software License, version 1.0 "
            "<https://www.boost.org/LICENSE_1_0.txt>.\n";
    return text;
}

// Name "X", version 290601 and comments "a" and "b" give "/X:29.6.1(a; b)/". Nothing is escaped,
// so a "/" or ")" in a comment would blur the structure for whoever parses it.
std::string BuildUserAgent(const std::string& name, int version, const std::vector<std::string>& comments)
{
    std::string out = "/" + name + ":" + FormatVersion(version);
    // Without comments the parentheses are left out entirely, giving "/X:29.6.1/".
    if (!comments.empty()) {
        out += "(";
        for (size_t i = 0; i < comments.size(); ++i) {
            if (i) out += "; ";
            out += comments[i];
        }
        out += ")";
    }
    out += "/";
    return out;
}

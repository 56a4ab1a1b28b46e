/*
 * Holds the console's colour pairs and its list of filtered commands, and picks a pair by the
 * darkness of the palette colour it is asked about.
 */
#include <qt/consoletheme.h>

#include <qt/guiutil_format.h>

// Both pairs give the error colour first and the request colour second, following the struct's
// field order; swapped values would still compile.
const ConsoleThemeColors CONSOLE_COLORS_DARK{QColor{"#FF8080"}, QColor{"#45DEB5"}};
const ConsoleThemeColors CONSOLE_COLORS_LIGHT{QColor{"#FF0000"}, QColor{"#007D32"}};

const ConsoleThemeColors& ConsoleThemeColorsFor(const QPalette& palette, QPalette::ColorRole background_role)
{
    // The result refers to one of the two constants above, so callers may keep the reference.
    return GUIUtil::IsDarkColor(palette.color(background_role)) ? CONSOLE_COLORS_DARK : CONSOLE_COLORS_LIGHT;
}

// The last four take descriptors, which may hold private keys or seeds, as their arguments.
const QStringList HISTORY_FILTER{
    QStringLiteral("createwallet"),
    QStringLiteral("createwalletdescriptor"),
    QStringLiteral("migratewallet"),
    QStringLiteral("importprivkey"),
    QStringLiteral("importmulti"),
    QStringLiteral("sethdseed"),
    QStringLiteral("signmessagewithprivkey"),
    QStringLiteral("signrawtransactionwithkey"),
    QStringLiteral("sweepprivkeys"),
    QStringLiteral("walletpassphrase"),
    QStringLiteral("walletpassphrasechange"),
    QStringLiteral("encryptwallet"),
    QStringLiteral("importdescriptors"),
    QStringLiteral("descriptorprocesspsbt"),
    QStringLiteral("getdescriptorinfo"),
    QStringLiteral("deriveaddresses"),
};

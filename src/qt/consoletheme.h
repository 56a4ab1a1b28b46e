#ifndef HALMIRET_QT_CONSOLETHEME_H
#define HALMIRET_QT_CONSOLETHEME_H

// The node console's two fixed tables: the colour pairs it paints requests and errors with, one
// for dark and one for light backgrounds, and the commands whose arguments never reach the
// command history, the console echo or the settings store.
//
// Both are made during static initialisation and only read afterwards, so any thread may read
// them. Neither needs a running application.

#include <QColor>
#include <QPalette>
#include <QStringList>

/** The two colours of the console's style sheet. */
struct ConsoleThemeColors {
    QColor error;   //!< error replies and security warnings ("cmd-error", "secwarning")
    QColor request; //!< echoed commands and bold text ("cmd-request")
};

extern const ConsoleThemeColors CONSOLE_COLORS_DARK;
extern const ConsoleThemeColors CONSOLE_COLORS_LIGHT;

/** The pair for a console whose background is `palette`'s colour of `background_role`: the
 *  dark pair on a dark colour (GUIUtil::IsDarkColor), else the light one. */
const ConsoleThemeColors& ConsoleThemeColorsFor(const QPalette& palette, QPalette::ColorRole background_role);

/** Commands whose arguments carry passphrases, private keys, seeds or private descriptors.
 *  Matched case-insensitively against the first word of a call. */
extern const QStringList HISTORY_FILTER;

#endif

#ifndef HALMIRET_QT_GUIINIT_H
#define HALMIRET_QT_GUIINIT_H

// The small pieces that start-up installs around the interface: its own command-line options,
// the choice and installation of translations, the routing of Qt's diagnostic messages into the
// node's log, and the question asked when the settings file cannot be read. All run on the
// interface thread during start-up, except DebugMessageHandler, which runs on whichever thread
// produced the Qt message.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <string>
#include <vector>

class ArgsManager;
class QTranslator;
struct bilingual_str;

/** Registers the interface's options under "UI Options:" in `args` (-uiplatform debug-only). The
 *  node's table also lists most of them as hidden names; lookups find the UI entry first. */
void SetupUIArgs(ArgsManager& args);

/** The language and territory to translate into: the system locale's name, replaced by a
 *  non-empty "language" of the Qt settings, then by -lang. */
QString ChosenLanguage(const ArgsManager& args);

/** Removes the four translators from the application and loads (installing only what loaded):
 *  Qt's "qt_<base>" and "qt_<lang>" from Qt's translations folder, then the application's
 *  "<base>" and "<lang>" from ":/translations/". The base language is the text before the last
 *  "_", empty when there is none; an unknown language loads nothing. */
void initTranslations(QTranslator& qt_translator_base, QTranslator& qt_translator, QTranslator& translator_base,
                      QTranslator& translator, const ArgsManager& args);

/** The node's texts translated by the installed translators (context "vorlane-ulmen"), as
 *  UTF-8; the text itself when none has it. What the executable installs as G_TRANSLATION_FUN. */
std::string TranslateNodeText(const char* text);

/** Qt's message handler: writes "GUI: <text>" to the log; debug messages only with the "qt"
 *  category on. */
void DebugMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

/** Asks, in a modal box, whether to reset the unreadable settings file: false for Reset
 *  (continue with defaults), true for Abort, Escape or closing the box (stop start-up). Where
 *  no box can be answered (GUIUtil::SomeoneCanAnswerABox), true without asking. */
bool ErrorSettingsRead(const bilingual_str& error, const std::vector<std::string>& details);

/** Each text preceded by "- ", joined by `separator`; an empty list gives "". */
QString MakeUnorderedList(const QStringList& items, const QString& separator);

#endif

/*
 * Supplies the start-up helpers that GuiMain calls around the application object. The command line
 * has to be parsed and the application names set before initTranslations runs, because
 * ChosenLanguage, which it calls, reads both g_args-style options and the default QSettings store.
 * The translators belong to the caller; only their registration with QApplication changes here.
 * ErrorSettingsRead is handed to the configuration reader as a callback and formats its details
 * through MakeUnorderedList.
 */
#include <qt/guiinit.h>

#include <common/args.h>
#include <qt/guiutil_dialogs.h>
#include <util/logging.h>
#include <util/tinyformat.h>
#include <util/translation.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QTranslator>

void SetupUIArgs(ArgsManager& args)
{
    constexpr unsigned int ANY{ArgsManager::ANY_VALUE};
    constexpr OptionsCategory UI{OptionsCategory::UI};
    args.AddArg("-choosedatadir", tinyformat::format("Choose data directory on startup (default: %u)", 0), ANY, UI);
    args.AddArg("-guisettingsdir=<path>", "Choose a custom data directory especially for the Qt Settings", ANY, UI);
    args.AddArg("-lang=<lang>", "Set language, for example \"de_DE\" (default: system locale)", ANY, UI);
    args.AddArg("-min", "Start minimized", ANY, UI);
    args.AddArg("-resetguisettings", "Reset all settings changed in the GUI", ANY, UI);
    args.AddArg("-splash", tinyformat::format("Show splash screen on startup (default: %u)", 1), ANY, UI);
    args.AddArg("-uiplatform",
                tinyformat::format("Select platform to customize UI for (one of windows, macosx, other; default: %s)", "other"),
                ANY | ArgsManager::DEBUG_HELP_ONLY, UI);
}

// Works from the weakest source to the strongest, each replacing the one before. With system
// locale "en_GB", a stored "de_DE" and no -lang, the result is "de_DE"; adding -lang=fr gives
// "fr".
QString ChosenLanguage(const ArgsManager& args)
{
    QString lang_territory = QLocale::system().name();
    // A default-constructed QSettings opens the store of the application names in force at this
    // moment, so the answer can change after setApplicationName.
    const QString from_settings = QSettings().value(QStringLiteral("language"), QString()).toString();
    if (!from_settings.isEmpty()) lang_territory = from_settings;
    return QString::fromStdString(args.GetStringArg("-lang", lang_territory.toStdString()));
}

void initTranslations(QTranslator& qt_translator_base, QTranslator& qt_translator, QTranslator& translator_base,
                      QTranslator& translator, const ArgsManager& args)
{
    // Removal first makes the function repeatable: GuiMain calls it again once the network is
    // known, and a translator left from the first pass would otherwise stay registered. On the
    // first pass nothing is installed and removal does nothing.
    QApplication::removeTranslator(&qt_translator_base);
    QApplication::removeTranslator(&qt_translator);
    QApplication::removeTranslator(&translator_base);
    QApplication::removeTranslator(&translator);

    const QString lang_territory = ChosenLanguage(args);
    // "de_DE" has its underscore at 2 and gives the base "de"; plain "de" gives -1 and an empty
    // base, so just the full name is tried.
    const int underscore = lang_territory.lastIndexOf(QLatin1Char('_'));
    const QString lang = underscore < 0 ? QString() : lang_territory.left(underscore);

    const QString qt_dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    const QString app_dir = QStringLiteral(":/translations/");
    // An empty base language names no file: QTranslator::load of "" from ":/translations/" would
    // otherwise try the folder itself.
    if (!lang.isEmpty() && qt_translator_base.load(QStringLiteral("qt_") + lang, qt_dir)) {
        // Qt searches the translator installed last first. The order below therefore lets a
        // territory's text win over the base language's, and the application's texts win over
        // Qt's.
        QApplication::installTranslator(&qt_translator_base);
    }
    if (qt_translator.load(QStringLiteral("qt_") + lang_territory, qt_dir)) QApplication::installTranslator(&qt_translator);
    if (!lang.isEmpty() && translator_base.load(lang, app_dir)) QApplication::installTranslator(&translator_base);
    if (!lang_territory.isEmpty() && translator.load(lang_territory, app_dir)) QApplication::installTranslator(&translator);
}

std::string TranslateNodeText(const char* text)
{
    return QCoreApplication::translate("vorlane-ulmen", text).toStdString();
}

void DebugMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    // Every type but debug, warnings and fatal messages included, takes the other branch and is
    // logged regardless of category.
    if (type == QtDebugMsg) {
        LogDebug(VLLog::LogFlags::QT, "GUI: %s\n", msg.toStdString());
    } else {
        LogInfo("GUI: %s\n", msg.toStdString());
    }
}

QString MakeUnorderedList(const QStringList& items, const QString& separator)
{
    QStringList marked;
    marked.reserve(items.size());
    for (const QString& item : items) marked.append(QStringLiteral("- ") + item);
    // The separator goes between entries and not after the last: "a" and "b" joined by ", " give
    // "- a, - b".
    return marked.join(separator);
}

bool ErrorSettingsRead(const bilingual_str& error, const std::vector<std::string>& details)
{
    // Reset would replace the user's file: where no one can choose, the answer is Abort, and
    // the caller reports the error.
    if (!GUIUtil::SomeoneCanAnswerABox()) return true;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Halmiret"),
                    QStringLiteral("%1.").arg(QString::fromStdString(error.translated)),
                    QMessageBox::Reset | QMessageBox::Abort);
    box.setInformativeText(
        QObject::tr("Do you want to reset settings to default values, or to abort without making changes?"));
    QStringList lines;
    for (const std::string& detail : details) lines.append(QString::fromStdString(detail));
    box.setDetailedText(MakeUnorderedList(lines, QStringLiteral("\n")));
    // Without this Qt guesses the format, and an error text containing something like a tag could
    // be rendered as markup.
    box.setTextFormat(Qt::PlainText);
    // Enter resets while Escape aborts, so the two keys have opposite effects on the user's
    // settings.
    box.setDefaultButton(QMessageBox::Reset);
    box.setEscapeButton(QMessageBox::Abort);
    // Closing the window without a button counts as Abort too.
    return box.exec() != QMessageBox::Reset;
}

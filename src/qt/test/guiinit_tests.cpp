// The interface's options, the choice and loading of translations, the settings-read question
// and the detail list of error boxes.

#include <qt/guiinit.h>
#include <qt/guiutil_dialogs.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>

#include <common/args.h>
#include <init/server_args.h>
#include <util/translation.h>

#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <memory>
#include <string>
#include <vector>

namespace {

/** An option store with the node's table and the interface's options, parsed from `argv`. */
std::unique_ptr<ArgsManager> ParsedArgs(const std::vector<std::string>& argv_text)
{
    auto args = std::make_unique<ArgsManager>();
    // Both tables go in before parsing, because ParseCommandLine refuses an option it finds in no
    // table.
    AddServerArgs(*args, /*can_listen_ipc=*/false);
    SetupUIArgs(*args);
    // The first element stands for the program name, which parsing skips. The other pointers
    // borrow from `argv_text`, which outlives the call.
    std::vector<const char*> argv{"halmiret-qt"};
    for (const auto& a : argv_text) argv.push_back(a.c_str());
    std::string error;
    // A parse error is only logged: the store is returned all the same, and the caller's own
    // checks have to notice what is absent.
    if (!args->ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) qWarning("%s", error.c_str());
    return args;
}

// With no installed translator that knows the text, translate() hands back the source text, so an
// English result means that nothing was found.
QString Node(const char* text) { return QCoreApplication::translate("vorlane-ulmen", text); }

/** The four translators of start-up, removed from the application again at the end. */
struct Translators {
    QTranslator qt_base, qt, base, lang;
    void Load(const ArgsManager& args) { initTranslations(qt_base, qt, base, lang, args); }
    ~Translators()
    {
        // Installed translators are application-wide, so one left in place would change the texts
        // later tests compare. Removing one that was never installed does nothing.
        QApplication::removeTranslator(&qt_base);
        QApplication::removeTranslator(&qt);
        QApplication::removeTranslator(&base);
        QApplication::removeTranslator(&lang);
    }
};

/** Answers the next modal message box with `button`, or with Escape when null. */
void AnswerNextBox(QMessageBox::StandardButton button)
{
    // The box blocks its caller in an event loop of its own, so the answer has to be queued before
    // the call that opens it; the timer then fires inside that loop.
    QTimer::singleShot(0, [button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // No box is up yet: queue the same answer again for the next turn of the event loop. One
        // call answers one box.
        if (!box) return AnswerNextBox(button);
        if (button == QMessageBox::NoButton) {
            QTest::keyClick(box, Qt::Key_Escape);
        } else {
            box->button(button)->click();
        }
    });
}

} // namespace

class GuiInitTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs this after every test function, even a failed one, so a stored "pt" or "zz"
    // can't decide the language of the next test.
    void cleanup() { QSettings().remove(QStringLiteral("language")); }

    void interfaceOptionsAreRegisteredBesideTheNodesHiddenNames()
    {
        const auto args = ParsedArgs({"-lang=de", "-min", "-splash=0"});
        for (const char* name : {"-choosedatadir", "-guisettingsdir", "-lang", "-min", "-resetguisettings", "-splash",
                                 "-uiplatform"}) {
            QVERIFY2(args->FlagsOfOption(name).has_value(), name);
        }
        QCOMPARE(args->GetStringArg("-lang", ""), std::string{"de"});
        // The defaults passed here are the opposite of what is expected, so an option that was not
        // parsed fails the check. A bare -min reads as true, -splash=0 as false.
        QVERIFY(args->GetBoolValue("-min", false));
        QVERIFY(!args->GetBoolValue("-splash", true));
        // The UI entry is found first, so -uiplatform carries its debug-only flag.
        QVERIFY(*args->FlagsOfOption("-uiplatform") & ArgsManager::DEBUG_HELP_ONLY);

        const std::string help = ParsedArgs({"-help"})->BuildHelpText();
        const std::string help_debug = ParsedArgs({"-help-debug"})->BuildHelpText();
        QVERIFY(help.find("UI Options:") != std::string::npos);
        QVERIFY(help.find("Choose data directory on startup (default: 0)") != std::string::npos);
        QVERIFY(help.find("Show splash screen on startup (default: 1)") != std::string::npos);
        QVERIFY(help.find("-uiplatform") == std::string::npos);
        QVERIFY(help_debug.find("-uiplatform") != std::string::npos);
    }

    void languageComesFromLangThenSettingsThenLocale()
    {
        // The order matters: the locale shows only while no language is stored, then "pt" wins
        // over the locale, and -lang=de wins over the "pt" still stored.
        QCOMPARE(ChosenLanguage(*ParsedArgs({})), QLocale::system().name());
        QSettings().setValue(QStringLiteral("language"), QStringLiteral("pt"));
        QCOMPARE(ChosenLanguage(*ParsedArgs({})), QStringLiteral("pt"));
        QCOMPARE(ChosenLanguage(*ParsedArgs({"-lang=de"})), QStringLiteral("de"));
    }

    void languageWithoutTerritoryLoadsNoBaseFile()
    {
        Translators t;
        t.Load(*ParsedArgs({"-lang=de"}));
        QVERIFY(t.base.isEmpty());
        QVERIFY(!t.lang.isEmpty());
        QCOMPARE(Node("Loading banlist…"), QStringLiteral("Sperrliste wird geladen…"));
        // The node's translation function gives the same text, as UTF-8.
        QCOMPARE(TranslateNodeText("Loading banlist…"), std::string{"Sperrliste wird geladen…"});
        QCOMPARE(TranslateNodeText("No such text"), std::string{"No such text"});
    }

    void territoryFallsBackToItsLanguage()
    {
        Translators t;
        t.Load(*ParsedArgs({"-lang=pt_BR"}));
        QVERIFY(!t.base.isEmpty());
        QVERIFY(!t.lang.isEmpty());
        // Both catalogues are in use: pt_BR has the first text and answers it, while the second is
        // answered by the plain pt catalogue, loaded as the base.
        QCOMPARE(Node("Loading banlist…"), QStringLiteral("Carregando lista (pt_BR)"));
        QCOMPARE(Node("Done loading"), QStringLiteral("Carregamento concluído (pt)"));
    }

    void unknownLanguageLoadsNothing()
    {
        for (const char* lang : {"-lang=xx_YY", "-lang=", "-lang=../../etc/passwd", "-lang=_"}) {
            // Made anew for each value, so that nothing loaded for one can be seen by the next.
            Translators t;
            t.Load(*ParsedArgs({lang}));
            QVERIFY2(t.base.isEmpty() && t.lang.isEmpty(), lang);
            QCOMPARE(Node("Loading banlist…"), QStringLiteral("Loading banlist…"));
        }
        // A bad stored language the same way.
        QSettings().setValue(QStringLiteral("language"), QStringLiteral("zz"));
        Translators t;
        t.Load(*ParsedArgs({}));
        QVERIFY(t.lang.isEmpty());
    }

    void reloadingReplacesTheEarlierLanguage()
    {
        Translators t;
        t.Load(*ParsedArgs({"-lang=de"}));
        t.Load(*ParsedArgs({"-lang=pt"}));
        QCOMPARE(Node("Done loading"), QStringLiteral("Carregamento concluído (pt)"));
    }

    void embeddedCatalogueHasEnglish()
    {
        QTranslator en;
        QVERIFY(en.load(QStringLiteral("en"), QStringLiteral(":/translations/")));
    }

    void settingsReadQuestionAnswers()
    {
        const bilingual_str error{"Settings file could not be read", "Settings file could not be read"};
        {
            // Where no one can answer, no box is shown and the answer is Abort: Reset would
            // replace the user's file.
            ModalCloser closer;
            closer.ThenPressInBox(QMessageBox::Reset);
            // True stands for abort, false for reset.
            QCOMPARE(ErrorSettingsRead(error, {"a", "b"}), true);
            QVERIFY(closer.Boxes().empty());
        }
        // While this lives, the question is shown as a box. It is made only after the closer's
        // scope has ended, so the two do not compete for it.
        const GUIUtil::BoxAnswererForTesting answerer;
        AnswerNextBox(QMessageBox::Reset);
        QCOMPARE(ErrorSettingsRead(error, {"a", "b"}), false);
        AnswerNextBox(QMessageBox::Abort);
        QCOMPARE(ErrorSettingsRead(error, {}), true);
        // Escape has to count as Abort, so that dismissing the box keeps the settings file.
        AnswerNextBox(QMessageBox::NoButton);
        QCOMPARE(ErrorSettingsRead(error, {}), true);
    }

    void unorderedList()
    {
        // The separator goes between items only, with none after the last, and an empty list gives
        // an empty string.
        QCOMPARE(MakeUnorderedList({QStringLiteral("A"), QStringLiteral("B")}, QStringLiteral("\n")), QStringLiteral("- A\n- B"));
        QCOMPARE(MakeUnorderedList({}, QStringLiteral("\n")), QString());
    }
};

GUI_TEST_CLASS(GuiInitTests)
#include "guiinit_tests.moc"

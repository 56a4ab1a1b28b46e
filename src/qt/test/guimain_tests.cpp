// The start-up sequence's own rules: which loose arguments the command line may hold, and the
// texts of the error boxes start-up and the application object show.

#include <qt/guimain.h>
#include <qt/test/guitests.h>
#include <qt/vorlaneapplication.h>

#include <config/halmiret-config.h>

#include <QTest>

#include <optional>
#include <string>
#include <vector>

class StartupTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void looseArguments()
    {
        struct Case {
            std::vector<const char*> args;
            // Empty when the arguments are accepted, otherwise the whole text of the refusal.
            std::optional<std::string> refusal;
        };
        // The tail shared by the option refusals: with '-min' in front the text reads "Options
        // ('-min') cannot follow a BIP-21 payment URI". Only an option after a URI is refused this
        // way; a loose word gets the unexpected-token text wherever it stands.
        const std::string after_uri{"') cannot follow a BIP-21 payment URI"};
        const std::vector<Case> cases{
            {{}, std::nullopt},
            {{"-regtest", "-min"}, std::nullopt},
            {{"-min", "halmiret:bcrt1qexample"}, std::nullopt},
            {{"-min", "halmiret:a", "halmiret:b"}, std::nullopt},
            // The scheme counts in any case.
            {{"HALMIRET:bcrt1qexample"}, std::nullopt},
            {{"HalMiret:x", "halmiret:y"}, std::nullopt},
            {{"halmiret:bcrt1qexample", "-min"}, "Options ('-min" + after_uri},
            {{"-regtest", "Halmiret:x", "--min"}, "Options ('--min" + after_uri},
            {{"stray"}, "Command line contains unexpected token 'stray', see halmiret-qt -h for a list of options."},
            {{"-min", "bitcoin:abc"},
             "Command line contains unexpected token 'bitcoin:abc', see halmiret-qt -h for a list of options."},
            // Not even a URI may be followed by another word.
            {{"halmiret:x", "word"},
             "Command line contains unexpected token 'word', see halmiret-qt -h for a list of options."},
            {{"halmiret"}, "Command line contains unexpected token 'halmiret', see halmiret-qt -h for a list of options."},
            {{""}, "Command line contains unexpected token '', see halmiret-qt -h for a list of options."},
        };
        for (const Case& c : cases) {
            // The cases leave out the program name, which has to come first as in a real argv.
            std::vector<const char*> argv{"halmiret-qt"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const std::optional<std::string> refusal = LooseArgumentRefusal(int(argv.size()), argv.data());
            // Compares the optionals whole, so acceptance where a refusal is due fails as well as
            // a wrong text. A failure leaves the function, and the cases after it are not run.
            QCOMPARE(refusal, c.refusal);
        }
    }

    void settingsPathIsQuotedForTheBox()
    {
        QCOMPARE(VorlaneApplication::QuotedSettingsPath("/home/a/settings.json"),
                 QStringLiteral("\"/home/a/settings.json\""));
        // Inside the outer quotes, a quote or an ampersand gets an ampersand in front: "q"&r
        // becomes &"q&"&&r.
        QCOMPARE(VorlaneApplication::QuotedSettingsPath("/x/\"q\"&r/s.json"),
                 QStringLiteral("\"/x/&\"q&\"&&r/s.json\""));
    }

    void errorBoxesEscapeTheirMessage()
    {
        const QString tracker = QStringLiteral(PACKAGE_BUGREPORT);
        // Markup in the message has to arrive as plain text, while the bug report address in the
        // same message has to become a link. This holds only if the message is escaped before the
        // link is put in.
        const QString message = QStringLiteral("<img src=x> failed; report at ") + tracker;
        for (const QString& text : {VorlaneApplication::RunawayText(message), VorlaneApplication::NonFatalText(message)}) {
            QVERIFY2(text.contains("<br><br>&lt;img src=x&gt; failed; report at <a href=\"" + tracker + "\">"),
                     qPrintable(text));
            QVERIFY(!text.contains("<img"));
        }
        QVERIFY(VorlaneApplication::RunawayText(message).startsWith(
            "A fatal error occurred. Halmiret can no longer continue safely and will quit."));
        QVERIFY(VorlaneApplication::NonFatalText(message).startsWith(
            "An internal error occurred. Halmiret will attempt to continue safely."));
    }
};

GUI_TEST_CLASS(StartupTests)

#include <guimain_tests.moc>

// Desktop integration: the autostart entry, opening files with the desktop's applications,
// the embedded font and the Qt environment in the log.

#include <common/args.h>
#include <qt/guiutil_desktop.h>
#include <qt/test/guitests.h>
#include <util/check.h>
#include <util/logging.h>

#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontInfo>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {
// Streams the whole file into a string. A path that can't be opened gives an empty string, the
// same as an empty file, so a test that cares about the difference asks fs::exists as well.
std::string ReadFile(const fs::path& path)
{
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Splits at newlines and drops them. A final newline adds no empty last line: "a\nb\n" gives two
// entries. The line counts below rely on this, since a raw newline inside a value would show up as
// one line too many.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string RunningExecutable()
{
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure returns -1 and ends as an empty string.
    const ssize_t len = ::readlink("/proc/self/exe", buf, sizeof(buf));
    return len > 0 ? std::string(buf, size_t(len)) : std::string{};
}

/** A reader of a desktop entry's Exec value, written from the Desktop Entry format on its own:
 *  the key-file string escapes first, then the argument quoting, then the "%%" field code.
 *  No value when the value is malformed. */
std::optional<std::vector<std::string>> ParseExec(const std::string& value)
{
    // First pass: undo the key-file escapes over the whole value. It has to finish before any
    // quoting is looked at, because both layers use the backslash. Four backslashes in the file
    // become two here, and the second pass turns those two into one inside quotes.
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            unescaped += value[i];
            continue;
        }
        // A backslash at the very end has nothing to escape, so the value is malformed. The
        // increment also steps onto the escaped character that the switch reads.
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
        case 's': unescaped += ' '; break;
        case 'n': unescaped += '\n'; break;
        case 't': unescaped += '\t'; break;
        case 'r': unescaped += '\r'; break;
        case '\\': unescaped += '\\'; break;
        default: return std::nullopt; // not a string escape
        }
    }
    std::vector<std::string> args;
    std::string arg;
    // in_arg is kept apart from whether arg is empty, so that a quoted empty string still counts
    // as an argument while a run of several blanks adds none.
    bool in_arg = false, quoted = false;
    for (size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (quoted) {
            if (c == '"') {
                // The closing quote ends the quoting but not the argument: "a"b reads as the
                // single argument ab, which is pushed at the next blank or at the end.
                quoted = false;
            } else if (c == '\\') {
                if (++i == unescaped.size()) return std::nullopt;
                const char e = unescaped[i];
                // Inside quotes a backslash may stand before these four characters and no others.
                // A single backslash before the d of c\d would therefore give no value.
                if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
                arg += e;
            } else if (c == '%') {
                // A percent sign has to be doubled, in quotes as well as outside. A field code
                // such as %f, or a percent sign at the end, makes the value malformed. The end is
                // tested first, so the index is not read past the string.
                if (++i == unescaped.size() || unescaped[i] != '%') return std::nullopt;
                arg += '%';
            } else {
                arg += c;
            }
        } else if (c == ' ') {
            if (in_arg) args.push_back(arg);
            arg.clear();
            in_arg = false;
        } else if (c == '"') {
            quoted = in_arg = true;
        } else if (c == '%') {
            if (++i == unescaped.size() || unescaped[i] != '%') return std::nullopt;
            arg += '%';
            in_arg = true;
        } else if (c == '$' || c == '`' || c == '\\' || c == '\'') {
            return std::nullopt; // reserved characters must be quoted
        } else {
            arg += c;
            in_arg = true;
        }
    }
    if (quoted) return std::nullopt;
    // The last argument has no blank after it to push it, so it is added here.
    if (in_arg) args.push_back(arg);
    return args;
}

// Takes the first line that starts with "Exec=" and cuts off those five characters. Without such a
// line the result is empty, which ParseExec reads as a valid value with no arguments, so callers
// must compare the arguments and not just test that there is a value.
std::string ExecValue(const std::string& entry)
{
    for (const std::string& line : Lines(entry)) {
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    }
    return {};
}

/** Records the URLs the desktop was asked to open. */
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> m_urls;

public Q_SLOTS:
    // Qt calls this through the meta-object by the name given to setUrlHandler, so the name, the
    // slot declaration and the QUrl parameter must stay in step with initTestCase.
    void open(const QUrl& url) { m_urls << url; }
};
} // namespace

// Runs the desktop helpers against a temporary directory that stands in for the user's folders.
// The directory, the environment, the global arguments and the logger outlive each test, while
// init() resets only the chain, the two variables and the recorded URLs. Every test that switches
// autostart on therefore switches it off again, so that the next one starts without an entry.
class DesktopTests : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    fs::path m_log_path;
    UrlRecorder m_recorder;

    fs::path Dir() const { return fs::path{m_dir.path().toStdString()}; }
    // No value removes the variable, which is a different state from setting it to an empty
    // string. The test of the empty case calls setenv itself.
    void SetEnv(const char* name, const std::optional<fs::path>& value)
    {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::string LogText() const { return ReadFile(m_log_path); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_log_path = Dir() / "debug.log";
        VLLog::Logger& logger = LoggerInstance();
        // The path and the file flag are set before StartLogging, so logging starts in the
        // temporary directory. LogText and the debug log test read and open this same path.
        logger.m_file_path = m_log_path;
        logger.m_to_file = true;
        QVERIFY(logger.StartLogging());
        // While this handler is set, QDesktopServices hands file URLs to m_recorder and starts no
        // desktop application.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_recorder, "open");
        // The configuration file's path is set once per process; its folder appears later.
        g_args.SetConfigFilePath(Dir() / "config" / "halmiret.conf");
    }
    // The handler refers to m_recorder, a member of this object, so it is taken out before the
    // object goes.
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    void init()
    {
        // QtTest calls init before each test function and each data row. Tests override the chain
        // and both variables without restoring them, and this is where they come back. The xdg and
        // home folders are only named here, not created.
        g_args.ForceSetValue("-chain", "main");
        SetEnv("XDG_CONFIG_HOME", Dir() / "xdg");
        SetEnv("HOME", Dir() / "home");
        m_recorder.m_urls.clear();
    }

    void entryUnderXdgConfigHome()
    {
        QVERIFY(!GUIUtil::IsStartOnSystemStartup());
        QVERIFY(GUIUtil::SetStartOnSystemStartup(true));
        const fs::path entry = Dir() / "xdg" / "autostart" / "halmiret.desktop";
        QCOMPARE(GUIUtil::AutostartFilePath(), entry);
        QVERIFY(fs::exists(entry));
        // With XDG_CONFIG_HOME set, nothing may be written below HOME.
        QVERIFY(!fs::exists(Dir() / "home" / ".config"));
        QVERIFY(GUIUtil::IsStartOnSystemStartup());

        const std::vector<std::string> lines = Lines(ReadFile(entry));
        QCOMPARE(lines.size(), size_t{6});
        QCOMPARE(lines[0], std::string{"[Desktop Entry]"});
        QCOMPARE(lines[1], std::string{"Type=Application"});
        QCOMPARE(lines[2], std::string{"Name=Halmiret"});
        QCOMPARE(lines[4], std::string{"Terminal=false"});
        QCOMPARE(lines[5], std::string{"Hidden=false"});
        const auto args = ParseExec(ExecValue(ReadFile(entry)));
        QVERIFY(args);
        // The parentheses around the vector keep the preprocessor from splitting its commas into
        // extra QCOMPARE arguments.
        QCOMPARE(*args, (std::vector<std::string>{RunningExecutable(), "-min", "-chain=main"}));

        QVERIFY(GUIUtil::SetStartOnSystemStartup(false));
        QVERIFY(!fs::exists(entry));
        QVERIFY(!GUIUtil::IsStartOnSystemStartup());
        // Switching off again, with nothing to remove, still succeeds.
        QVERIFY(GUIUtil::SetStartOnSystemStartup(false));
    }

    void homeWhenXdgIsUnsetOrEmpty()
    {
        SetEnv("XDG_CONFIG_HOME", std::nullopt);
        QCOMPARE(GUIUtil::AutostartDirectory(), Dir() / "home" / ".config" / "autostart");
        // An empty variable counts as unset; it must not make a folder relative to wherever
        // the program was started.
        ::setenv("XDG_CONFIG_HOME", "", 1);
        QCOMPARE(GUIUtil::AutostartDirectory(), Dir() / "home" / ".config" / "autostart");
        QVERIFY(GUIUtil::SetStartOnSystemStartup(true));
        QVERIFY(fs::exists(Dir() / "home" / ".config" / "autostart" / "halmiret.desktop"));
        // This is where the entry would land if the empty variable were joined with "autostart"
        // into a relative path.
        QVERIFY(!fs::exists(fs::current_path() / "autostart"));
        QVERIFY(GUIUtil::SetStartOnSystemStartup(false));
    }

    void oneEntryPerNetwork()
    {
        g_args.ForceSetValue("-chain", "test");
        QVERIFY(GUIUtil::SetStartOnSystemStartup(true));
        const fs::path entry = Dir() / "xdg" / "autostart" / "halmiret-test.desktop";
        QCOMPARE(GUIUtil::AutostartFilePath(), entry);
        const std::vector<std::string> lines = Lines(ReadFile(entry));
        // The network shows in three places: the file name, the displayed name and the -chain
        // argument. at() throws if the entry came out too short.
        QCOMPARE(lines.at(2), std::string{"Name=Halmiret (test)"});
        QCOMPARE(*ParseExec(lines.at(3).substr(5)), (std::vector<std::string>{RunningExecutable(), "-min", "-chain=test"}));
        // The main network's entry is a different file and stays off.
        g_args.ForceSetValue("-chain", "main");
        QVERIFY(!GUIUtil::IsStartOnSystemStartup());
        g_args.ForceSetValue("-chain", "test");
        // The chain is back on "test" at this point because switching off removes the entry of the
        // current chain. Under "main" the test network's file would stay behind.
        QVERIFY(GUIUtil::SetStartOnSystemStartup(false));
    }

    void hiddenEntriesCountAsOff()
    {
        const fs::path dir = Dir() / "xdg" / "autostart";
        fs::create_directories(dir);
        {
            // The inner scope closes the stream, so the text is on disk before the helper reads
            // the file.
            std::ofstream file{dir / "halmiret.desktop"};
            file << "[Desktop Entry]\nType=Application\nName=Halmiret\nHidden=true\n";
        }
        QVERIFY(!GUIUtil::IsStartOnSystemStartup());
        // Switching on replaces the whole file.
        QVERIFY(GUIUtil::SetStartOnSystemStartup(true));
        QVERIFY(GUIUtil::IsStartOnSystemStartup());
        // The last line proves that no part of the old text, with its Hidden=true, was kept or
        // appended to.
        QCOMPARE(Lines(ReadFile(dir / "halmiret.desktop")).back(), std::string{"Hidden=false"});
        QVERIFY(GUIUtil::SetStartOnSystemStartup(false));
    }

    void symlinkedDirectoryIsUsed()
    {
        const fs::path real = Dir() / "real-autostart";
        fs::create_directories(real);
        fs::create_directories(Dir() / "linked");
        fs::create_directory_symlink(real, Dir() / "linked" / "autostart");
        SetEnv("XDG_CONFIG_HOME", Dir() / "linked");
        QVERIFY(GUIUtil::SetStartOnSystemStartup(true));
        // The link itself must survive: the entry goes through it into the real folder, and the
        // link is not replaced by a plain directory.
        QVERIFY(fs::is_symlink(Dir() / "linked" / "autostart"));
        QVERIFY(fs::exists(real / "halmiret.desktop"));
        QVERIFY(GUIUtil::IsStartOnSystemStartup());
        QVERIFY(GUIUtil::SetStartOnSystemStartup(false));
        QVERIFY(!fs::exists(real / "halmiret.desktop"));
    }

    void withoutAnyHome()
    {
        SetEnv("XDG_CONFIG_HOME", std::nullopt);
        SetEnv("HOME", std::nullopt);
        // With neither variable there is no folder to name, and the empty path stands for that.
        // Switching on then fails and logs the reason, while switching off succeeds because there
        // is nothing to remove.
        QCOMPARE(GUIUtil::AutostartDirectory(), fs::path{});
        QVERIFY(!GUIUtil::IsStartOnSystemStartup());
        QVERIFY(!GUIUtil::SetStartOnSystemStartup(true));
        QVERIFY(LogText().find("Failed to create autostart directory: ") != std::string::npos);
        QVERIFY(GUIUtil::SetStartOnSystemStartup(false));
        // An empty directory joined with the file name would be a path relative to the working
        // directory.
        QVERIFY(!fs::exists(fs::current_path() / "halmiret.desktop"));
    }

    void awkwardPathsRoundTrip_data()
    {
        // The rows aim at different layers of the format. The backslash in c\d has to appear in
        // the entry as four backslashes, and 100% as 100%%. The newline has to be written as an
        // escape, or the entry would break into a seventh line.
        QTest::addColumn<QString>("path");
        QTest::newRow("blank") << "/opt/My Apps/halmiret-qt";
        QTest::newRow("blank and dollar") << "/home/u/My $HOME apps/halmiret-qt";
        QTest::newRow("quote, backquote, backslash") << "/tmp/a\"b`c\\d/halmiret-qt";
        QTest::newRow("percent") << "/tmp/100%/%f/halmiret-qt";
        QTest::newRow("tab and newline") << "/tmp/a\tb\nc/halmiret-qt";
    }
    void awkwardPathsRoundTrip()
    {
        QFETCH(QString, path);
        // The path and the chain are passed in, so no file is written. The chain set by init() is
        // "main", which makes the expected -chain=regtest proof that the argument is the one used.
        const std::string entry = GUIUtil::AutostartEntryText(fs::path{path.toStdString()}, ChainType::REGTEST);
        QCOMPARE(Lines(entry).size(), size_t{6});
        const auto args = ParseExec(ExecValue(entry));
        QVERIFY2(args, ExecValue(entry).c_str());
        QCOMPARE(*args, (std::vector<std::string>{path.toStdString(), "-min", "-chain=regtest"}));
    }

    void debugLogOpensWhenItExists()
    {
        GUIUtil::OpenDebugLog();
        QCOMPARE(m_recorder.m_urls, (QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(m_log_path.string()))}));
        m_recorder.m_urls.clear();
        LoggerInstance().m_file_path = Dir() / "missing.log";
        GUIUtil::OpenDebugLog();
        // The real path is put back before the check, because a failing QVERIFY returns at once
        // and later tests would log and read at the wrong path.
        LoggerInstance().m_file_path = m_log_path;
        QVERIFY(m_recorder.m_urls.isEmpty());
    }

    // The first part needs the "config" folder to be absent, so no earlier test may create it.
    void configFileIsCreatedAndOpened()
    {
        // A file that cannot be created gives false and opens nothing.
        QVERIFY(!GUIUtil::OpenConfigFile());
        QVERIFY(m_recorder.m_urls.isEmpty());

        fs::create_directories(Dir() / "config");
        const fs::path config = Dir() / "config" / "halmiret.conf";
        QVERIFY(GUIUtil::OpenConfigFile());
        QVERIFY(fs::exists(config));
        QCOMPARE(fs::file_size(config), uintmax_t{0});
        QCOMPARE(m_recorder.m_urls, (QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(config.string()))}));
        {
            // Text is put into the file to show that a second opening leaves existing settings
            // alone instead of creating the file anew.
            std::ofstream file{config};
            file << "server=1\n";
        }
        QVERIFY(GUIUtil::OpenConfigFile());
        QCOMPARE(ReadFile(config), std::string{"server=1\n"});
    }

    void embeddedFont()
    {
        GUIUtil::LoadFont(QStringLiteral(":/fonts/monospace"));
        QVERIFY(QFontDatabase().families().contains(QStringLiteral("OCR-Vorlane")));
        const QFont font = GUIUtil::MonospaceFont(true);
        QCOMPARE(font.family(), QStringLiteral("OCR-Vorlane"));
        QCOMPARE(font.pointSize(), QFont().pointSize());
        // QFont gives back the family that was asked for, even if it is not installed. QFontInfo
        // gives the one actually matched, so a silent fallback to another font shows up only here.
        QCOMPARE(QFontInfo(font).family(), QStringLiteral("OCR-Vorlane"));
        QVERIFY(QFontInfo(font).fixedPitch());
        // The other font depends on the machine, so no more than a non-empty family name is
        // required.
        QVERIFY(!GUIUtil::MonospaceFont(false).family().isEmpty());

        AssertionsThrowForTesting throwing;
        try {
            GUIUtil::LoadFont(QStringLiteral(":/icons/add"));
            // Reached only if LoadFont returns normally. An image is no font, so the check on its
            // id has to throw, and the message has to carry the text of the failed condition.
            QFAIL("an image loaded as a font");
        } catch (const NonFatalCheckError& e) {
            QVERIFY2(std::string{e.what()}.find("id != -1") != std::string::npos, e.what());
        }
    }

    void qtEnvironmentIsLogged()
    {
        GUIUtil::LogQtInfo();
        const std::string log = LogText();
        // The expected line holds only with a dynamically linked Qt and the offscreen platform
        // plugin. qVersion() is the version of the library at run time.
        QVERIFY(log.find(std::string{"Qt "} + qVersion() + " (dynamic), plugin=offscreen") != std::string::npos);
        QVERIFY(log.find("No static plugins.") != std::string::npos);
        QVERIFY(log.find("System: ") != std::string::npos);
        QVERIFY(log.find("Screen: ") != std::string::npos);
        // A null window has to be accepted; getting past this call is the whole check.
        GUIUtil::RaiseWindow(nullptr);
    }

    void raisedWindowsLieOnTheScreen_data()
    {
        QTest::addColumn<QRect>("placed");
        // This rectangle ends at x = -100 and y = -100, wholly off a screen that starts at 0,0.
        // The second row lies beyond the opposite corner, and the third cannot be cured by moving
        // alone: the window has to become narrower.
        QTest::newRow("left and above") << QRect(-400, -300, 300, 200);
        QTest::newRow("right and below") << QRect(100000, 100000, 300, 200);
        QTest::newRow("wider than the screen") << QRect(50, 50, 100000, 200);
    }

    /** A window opened from the menus is wholly reachable, wherever its saved or default place
     *  was: a part off-screen cannot be moved or closed. */
    void raisedWindowsLieOnTheScreen()
    {
        QFETCH(QRect, placed);
        QWidget window;
        window.setGeometry(placed);
        GUIUtil::RaiseWindow(&window);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect available{window.screen()->availableGeometry()};
        // frameGeometry includes the title bar and borders, where there are any, so the parts used
        // to move and close the window are covered too.
        QVERIFY2(available.contains(window.frameGeometry()),
                 qPrintable(QString("%1,%2 %3x%4").arg(window.frameGeometry().x()).arg(window.frameGeometry().y())
                                .arg(window.frameGeometry().width()).arg(window.frameGeometry().height())));
        // A window already on the screen stays where it is.
        const QRect before{window.frameGeometry()};
        // A second call must change nothing, so repeated calls don't make a window creep or
        // shrink.
        GUIUtil::KeepOnScreen(&window);
        QCOMPARE(window.frameGeometry(), before);
    }
};

GUI_TEST_CLASS(DesktopTests)

#include "desktop_tests.moc"

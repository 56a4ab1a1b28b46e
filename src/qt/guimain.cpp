/*
 * Runs the graphical program from the command line to its exit status. Control passes through
 * parsing, a text-only exit for help and version, the application object, the first-run dialog,
 * the configuration and the choice of network, and then the node, the window and the event loop.
 * The steps are tied together by g_args, the Qt application names and the selected chain
 * parameters, so moving one can make a later one read the wrong store or network. Failures on the
 * way return EXIT_FAILURE after a report, and locals are destroyed in reverse order of
 * declaration.
 */
#include <qt/guimain.h>

#include <common/args.h>
#include <common/init.h>
#include <common/system.h>
#include <init/halmiret-qt.h>
#include <init/server_args.h>
#include <interfaces/init.h>
#include <interfaces/node.h>
#include <kernel/chainparams_select.h>
#include <node/ui_interface.h>
#include <qt/guiinit.h>
#include <qt/guiresources.h>
#include <qt/guiutil.h>
#include <qt/intro.h>
#include <qt/networkstyle.h>
#include <qt/paymentserver.h>
#include <qt/walletmodel.h>
#include <qt/utilitydialog.h>
#include <qt/vorlaneapplication.h>
#include <util/thread.h>
#include <util/threadnames.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QSettings>
#include <QTranslator>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

namespace {

// Serves both as the title of the error boxes and as the organisation name of the settings store,
// so changing it for the boxes also moves where settings are looked for.
const QString PRODUCT_NAME{QStringLiteral("Halmiret")};
/** The product's web domain; with the names below it locates the Qt settings store. */
const QString ORGANISATION_DOMAIN{QStringLiteral("halmiret.invalid")};

/** The names that locate the Qt settings store (and with it the chosen language), and the
 *  store's folder when -guisettingsdir names one. */
void SetApplicationIdentity()
{
    QCoreApplication::setOrganizationName(PRODUCT_NAME);
    QCoreApplication::setOrganizationDomain(ORGANISATION_DOMAIN);
    QCoreApplication::setApplicationName(QStringLiteral("Halmiret-Qt"));

    // Reads g_args, so the command line must have been parsed before this function is called.
    const std::string settings_dir = g_args.GetStringArg("-guisettingsdir", "");
    if (!settings_dir.empty()) {
        // Both calls are needed: the path applies to the INI format alone, and a
        // default-constructed QSettings uses that format only once it is the default. They affect
        // objects created afterwards, not existing ones.
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(settings_dir));
    }
}

// Lowers the letters of `text` only, so `prefix` must be given in lower case: "HALMIRET:x" matches
// "halmiret:", but a prefix with a capital could never match. The conversion covers A to Z and
// does not depend on the locale.
bool StartsWithCaseless(std::string_view text, std::string_view prefix)
{
    // Keeps the loop from reading past the end of a shorter text.
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char a = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
        if (a != prefix[i]) return false;
    }
    return true;
}

/** Reports a configuration error as the kind of failure asks; the caller then stops with 1.
 *  Where no box can be answered the report on standard error and in the log is all. */
void ShowConfigError(const common::ConfigError& error)
{
    ShowInitErrorWithDetails(error.message, error.details);
    if (!GUIUtil::SomeoneCanAnswerABox()) return;
    const QString message = QString::fromStdString(error.message.translated);
    switch (error.kind) {
    case common::ConfigErrorKind::SETTINGS_WRITE_FAILED: {
        QStringList details;
        for (const std::string& line : error.details) details << QString::fromStdString(line);
        QMessageBox box(QMessageBox::Critical, PRODUCT_NAME, QStringLiteral("%1.").arg(message), QMessageBox::Ok);
        box.setInformativeText(QObject::tr(
            "A fatal error occurred. Check that settings file is writable, or try running with -nosettings."));
        box.setDetailedText(MakeUnorderedList(details, QStringLiteral("\n")));
        box.setTextFormat(Qt::PlainText);
        box.setDefaultButton(QMessageBox::Ok);
        box.exec();
        break;
    }
    // The user chose to stop, so no further box is shown; the report above is enough.
    case common::ConfigErrorKind::ABORTED_BY_USER:
        break;
    case common::ConfigErrorKind::CONFIG_FAILED:
        QMessageBox::critical(nullptr, PRODUCT_NAME, QObject::tr("Error: %1").arg(message));
        break;
    }
}

} // namespace

// Returns the first objection found from left to right, or nothing when options come first and
// payment URIs last. "-min halmiret:x" passes, "halmiret:x -min" is refused at "-min", and "-lang
// de_DE" is refused at "de_DE", since a value must be attached with "=".
std::optional<std::string> LooseArgumentRefusal(int argc, const char* const argv[])
{
    bool uri_seen{false};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg{argv[i]};
        // An empty argument is neither an option nor a URI and ends as an unexpected token.
        bool valid = !arg.empty() && arg.front() == '-';
        if (StartsWithCaseless(arg, "halmiret:")) {
            valid = true;
            uri_seen = true;
        }
        // Tested before `valid`, because an option after a URI looks valid on its own. Further
        // URIs may follow the first.
        if (uri_seen && !arg.empty() && arg.front() == '-') {
            return "Options ('" + std::string{arg} + "') cannot follow a BIP-21 payment URI";
        }
        if (!valid) {
            return "Command line contains unexpected token '" + std::string{arg} +
                   "', see halmiret-qt -h for a list of options.";
        }
    }
    return std::nullopt;
}

int GuiMain(int argc, char* argv[])
{
    // Destroyed last: with it the node context.
    std::unique_ptr<interfaces::Init> init = interfaces::MakeGuiInit(argc, argv);

    SetupProcessEnvironment();
    util::SetInternalThreadName("main");

    // Until the main window connects its own handlers, the node's messages go to the log and
    // to standard error; these stay connected until the end.
    const boost::signals2::scoped_connection message_box_connection =
        g_node_ui_signals.ThreadSafeMessageBox.connect(noui_ThreadSafeMessageBox);
    const boost::signals2::scoped_connection question_connection =
        g_node_ui_signals.ThreadSafeQuestion.connect(noui_ThreadSafeQuestion);
    const boost::signals2::scoped_connection init_message_connection =
        g_node_ui_signals.InitMessage.connect(noui_InitMessage);

    RegisterGuiResources();
    // Both sets of options are registered before parsing, which recognises options by these
    // entries.
    AddServerArgs(g_args, init->canListenIpc());
    SetupUIArgs(g_args);
    std::string error;
    const bool parsed = g_args.ParseCommandLine(argc, argv, error);
    // Checked only after a successful parse, so at most one of the two errors is reported. The
    // report itself waits until the application object exists, because a message box needs one.
    const std::optional<std::string> refusal = parsed ? LooseArgumentRefusal(argc, argv) : std::nullopt;

    // Declared ahead of both application objects, so they outlive whichever is created:
    // installTranslator stores a pointer and does not take ownership.
    QTranslator qt_translator_base;
    QTranslator qt_translator;
    QTranslator translator_base;
    QTranslator translator;

    // Help and version are text for standard output, asked for on servers and over ssh as well:
    // they are answered before the window toolkit starts, which needs a display.
    if (parsed && !refusal && (g_args.HelpOptionGiven() || g_args.GetBoolValue("-version", false))) {
        // QCoreApplication keeps references to the count and the array, so both must live as long
        // as text_app. It gets the program name alone, as the options are already in g_args.
        int text_argc{1};
        char* text_argv[]{argv[0], nullptr};
        const QCoreApplication text_app(text_argc, text_argv);
        SetApplicationIdentity();
        initTranslations(qt_translator_base, qt_translator, translator_base, translator, g_args);
        const QByteArray text = HelpMessageText(g_args.GetBoolValue("-version", false)).toLocal8Bit();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        // Buffered output may fail only when flushed, for example when redirected to a full disk;
        // the exit status then tells the calling script.
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? EXIT_SUCCESS : EXIT_FAILURE;
    }

    // Qt reads the scaling attribute while constructing the application, so it must be set before
    // `app`.
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);

    VorlaneApplication app;
    GUIUtil::LoadFont(QStringLiteral(":/fonts/monospace"));

    // This error and the next precede initTranslations, so their texts are shown untranslated.
    if (!parsed) {
        ShowInitError(Untranslated("Error parsing command line arguments: " + error));
        GUIUtil::ShowPlainCriticalBox(
            PRODUCT_NAME,
            QStringLiteral("Error parsing command line arguments: %1.").arg(QString::fromStdString(error)));
        return EXIT_FAILURE;
    }
    if (refusal) {
        ShowInitError(Untranslated(*refusal));
        GUIUtil::ShowPlainCriticalBox(PRODUCT_NAME, QString::fromStdString(*refusal));
        return EXIT_FAILURE;
    }

    app.setupPlatformStyle();
    // The identity comes first because initTranslations looks up the stored language under these
    // names.
    SetApplicationIdentity();
    initTranslations(qt_translator_base, qt_translator, translator_base, translator, g_args);

    app.installEventFilter(new GUIUtil::ToolTipToRichTextFilter(80, &app));
    app.installEventFilter(new GUIUtil::WindowPlacementFilter(&app));

    std::unique_ptr<Intro> intro;
    // Leaving at this point counts as success, unlike a configuration error. When `intro` is
    // filled it is kept, since its choices are applied further down, after the node exists.
    if (!Intro::showIfNeeded(intro)) return EXIT_SUCCESS;

    InstallChainParamsSelectors();
    // ErrorSettingsRead may open a box from inside this call, which is why the application and a
    // first set of translators are already in place.
    if (const std::optional<common::ConfigError> config_error = common::InitConfig(g_args, ErrorSettingsRead)) {
        ShowConfigError(*config_error);
        return EXIT_FAILURE;
    }

    PaymentServer::collectUrisFromArguments(argc, argv);

    // The style follows the chain, so it can be picked only after the configuration has been read.
    const std::unique_ptr<const NetworkStyle> network_style{NetworkStyle::forChain(Params().GetChainType())};
    assert(network_style);

    // Each network keeps interface settings of its own, and its own "language".
    QApplication::setApplicationName(network_style->applicationName());
    // The first pass served the dialogs shown before the network was known; this one reads the
    // store that the new application name selects.
    initTranslations(qt_translator_base, qt_translator, translator_base, translator, g_args);

    // std::exit does not destroy the locals of GuiMain, so this has to stay ahead of createNode.
    if (PaymentServer::forwardUrisToRunningInstance()) std::exit(EXIT_SUCCESS);

    // From here on later starts hand their URIs to this instance.
    if (WalletModel::walletsEnabled()) app.createPaymentServer();

    app.installEventFilter(new GUIUtil::LabelOutOfFocusEventFilter(&app));
    // Qt messages produced before this line go to Qt's own handler and not to the node's log.
    qInstallMessageHandler(DebugMessageHandler);
    app.parameterSetup();
    GUIUtil::LogQtInfo();

    // The memory-pool statistics window needs samples.
    g_args.SetDefaultBool("-statsenable", true);

    // -min wins even over an explicit -splash=1.
    if (g_args.GetBoolValue("-splash", true) && !g_args.GetBoolValue("-min", false)) {
        app.createSplashScreen(network_style.get());
    }
    app.createNode(*init);
    if (!app.createOptionsModel(g_args.GetBoolValue("-resetguisettings", false))) return EXIT_FAILURE;

    if (intro) {
        app.InitPruneSetting(intro->pruneSettingMiB());
        // Sets the value in g_args for this run, ahead of baseInitialize; the stored copy is
        // written below only if that succeeds.
        g_args.ForceSetValue("-assumevalid", intro->assumeValidSetting().toStdString());
    }

    int exit_status{EXIT_SUCCESS};
    // Covers everything from the creation of the window to the end of the event loop; the steps
    // above lie outside it.
    try {
        app.createWindow(network_style.get());
        if (!app.baseInitialize()) return EXIT_FAILURE;
        if (intro) {
            // Only a node that passed its basic checks keeps the choice for later starts.
            app.node().updateStoredSetting("assumevalid", intro->assumeValidSetting().toStdString());
            intro.reset();
        }
        app.requestInitialize();
        app.exec();
        // Read after exec returns, so that a failure the node recorded while running becomes the
        // process's exit status.
        exit_status = app.node().getExitStatus();
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "Runaway exception");
        app.handleRunawayException(QString::fromStdString(app.node().getWarnings().translated));
    } catch (...) {
        // Something thrown that is not a std::exception carries no text to print, hence the null
        // pointer; the rest matches the handler above.
        PrintExceptionContinue(nullptr, "Runaway exception");
        app.handleRunawayException(QString::fromStdString(app.node().getWarnings().translated));
    }
    return exit_status;
}

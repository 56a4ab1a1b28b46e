#include <qt/vorlaneapplication.h>

#include <config/halmiret-config.h>
#include <init/basic_setup.h>
#include <init/node_init_exit.h>
#include <interfaces/init.h>
#include <node/interaction.h>
#include <node/ui_interface.h>
#include <qt/clientmodel.h>
#include <qt/guiblockview.h>
#include <qt/guiutil.h>
#include <qt/networkstyle.h>
#include <qt/optionsmodel.h>
#include <qt/paymentserver.h>
#include <qt/platformstyle.h>
#include <qt/splashscreen.h>
#include <qt/utilitydialog.h>
#include <qt/vorlanegui.h>
#include <qt/vorlaneunits.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>

#include <common/args.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/logging.h>
#include <util/translation.h>
#include <validation.h>

#include <QDebug>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTextDocumentFragment>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {
/** How long the splash screen waits for the window system to show it before painting anyway. */
constexpr qint64 SPLASH_EXPOSE_WAIT_MS{200};
/** How often the window looks for a shutdown request and for the boxes it must end. */
constexpr int SHUTDOWN_POLL_MS{200};

const QString PRODUCT_NAME{QStringLiteral("Halmiret")};

/** Qt's own option handling sees only the program name. */
int g_qt_argc{1};
char g_qt_program_name[]{"halmiret-qt"};
char* g_qt_argv[]{g_qt_program_name, nullptr};

/** The sentence, two breaks and the escaped message with the tracker address linked: the
 *  message comes from exceptions and node warnings, which must not be read as markup. */
QString BoxText(const QString& sentence, const QString& message)
{
    return sentence + QStringLiteral("<br><br>") +
           GUIUtil::MakeHtmlLink(GUIUtil::EscapeHtml(message), QStringLiteral(PACKAGE_BUGREPORT));
}

/** A box's rich text as a line on standard error, for where no one could answer the box. */
void PrintBoxText(const char* kind, const QString& rich_text)
{
    const QString plain = QTextDocumentFragment::fromHtml(rich_text).toPlainText().simplified();
    std::fprintf(stderr, "%s: %s\n", kind, qPrintable(plain));
    std::fflush(stderr);
}

} // namespace

Q_DECLARE_METATYPE(std::function<void()>)
Q_DECLARE_METATYPE(QMessageBox::Icon)

VorlaneApplication::VorlaneApplication() : QApplication(g_qt_argc, g_qt_argv)
{
    // The model and view signals carry these types across threads.
    qRegisterMetaType<bool*>("bool*");
    qRegisterMetaType<SynchronizationState>("SynchronizationState");
    qRegisterMetaType<SyncType>("SyncType");
    qRegisterMetaType<WalletModel*>("WalletModel*");
    qRegisterMetaType<wallet::AddressPurpose>("wallet::AddressPurpose");
    qRegisterMetaType<CAmount>("CAmount");
    qRegisterMetaType<CTransactionRef>("CTransactionRef");
    qRegisterMetaType<size_t>("size_t");
    qRegisterMetaType<std::function<void()>>("std::function<void()>");
    qRegisterMetaType<QMessageBox::Icon>("QMessageBox::Icon");
    qRegisterMetaType<interfaces::BlockAndHeaderTipInfo>("interfaces::BlockAndHeaderTipInfo");
    RegisterVorlaneUnitMetaType();
    // Closing the last window does not end the program: shutdown does, once the node has stopped.
    setQuitOnLastWindowClosed(false);
    GUIUtil::MakeGestureManager();
}

VorlaneApplication::~VorlaneApplication()
{
    // The executor's thread may still run a task over the node: stop it before anything goes.
    if (m_executor) m_executor.reset();
    delete m_window;
    m_window = nullptr;
    delete m_splash;
    m_splash = nullptr;
    delete m_platform_style;
    m_platform_style = nullptr;
    m_shutdown_window.reset();
}

interfaces::Node& VorlaneApplication::node() const
{
    assert(m_node);
    return *m_node;
}

void VorlaneApplication::setupPlatformStyle()
{
    const std::string name = g_args.GetStringArg("-uiplatform", "other");
    m_platform_style = PlatformStyle::forPlatform(QString::fromStdString(name));
    if (!m_platform_style) m_platform_style = PlatformStyle::forPlatform(QStringLiteral("other"));
    assert(m_platform_style);
}

void VorlaneApplication::createPaymentServer()
{
    m_payment_server = new PaymentServer(this);
}

void VorlaneApplication::createSplashScreen(const NetworkStyle* network_style)
{
    assert(!m_splash);
    m_splash = new SplashScreen(network_style);
    m_splash->show();
    // The rest of start-up keeps the event loop from running for a while: without this the
    // mapped window would stay blank until then. Waits at most a moment for the window
    // system to expose it, then paints it at once.
    QElapsedTimer waited;
    waited.start();
    while (m_splash->windowHandle() && !m_splash->windowHandle()->isExposed() && waited.elapsed() < SPLASH_EXPOSE_WAIT_MS) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
    }
    m_splash->repaint();
}

void VorlaneApplication::createNode(interfaces::Init& init)
{
    assert(!m_node);
    m_node = init.makeNode();
    if (m_splash) m_splash->setNode(*m_node);
}

QString VorlaneApplication::QuotedSettingsPath(const QString& path)
{
    QString quoted = path;
    quoted.replace(QStringLiteral("&"), QStringLiteral("&&"));
    quoted.replace(QStringLiteral("\""), QStringLiteral("&\""));
    return QStringLiteral("\"") + quoted + QStringLiteral("\"");
}

bool VorlaneApplication::createOptionsModel(bool reset_settings)
{
    m_options_model = new OptionsModel(node(), this);
    if (reset_settings) m_options_model->resetSettings();
    bilingual_str error;
    if (m_options_model->initSettings(error)) return true;

    fs::path settings_path;
    if (g_args.SettingsFilePath(&settings_path)) {
        const QString quoted = QuotedSettingsPath(GUIUtil::FsPathToQString(settings_path));
        error.original += "\n";
        error.translated += "\n";
        error.original += "Settings file " + quoted.toStdString() + " might be corrupt or invalid.";
        error.translated += tr("Settings file %1 might be corrupt or invalid.").arg(quoted).toStdString();
    }
    ShowInitError(error);
    if (GUIUtil::SomeoneCanAnswerABox())
        QMessageBox::critical(nullptr, PRODUCT_NAME, QString::fromStdString(error.translated));
    return false;
}

void VorlaneApplication::InitPruneSetting(int64_t prune_MiB)
{
    assert(m_options_model);
    m_options_model->applyPruneChoice(int(prune_MiB));
}

void VorlaneApplication::parameterSetup()
{
    // The log goes to the console only when asked: a desktop program has no one reading it.
    g_args.SetDefaultBool("-printtoconsole", false);
    InitLogging(g_args);
    InitParameterInteraction(g_args);
}

void VorlaneApplication::createWindow(const NetworkStyle* network_style)
{
    m_window = new VorlaneGUI(node(), m_platform_style, network_style, nullptr);
    connect(m_window, &VorlaneGUI::quitRequested, this, &VorlaneApplication::requestShutdown);

    m_poll_shutdown_timer = new QTimer(m_window);
    connect(m_poll_shutdown_timer, &QTimer::timeout, [this] {
        // A modal box waits for the user, and the code that opened it goes on using its page
        // and wallet after it returns: the shutdown is taken up only once no box is open. A
        // shutdown requested meanwhile (the stop command, a signal) ends the boxes as their
        // cancel buttons would, innermost first, so that it is not kept waiting on the user.
        if (QWidget* modal = QApplication::activeModalWidget()) {
            if (node().shutdownRequested()) m_modal_dismisser.step(modal);
            return;
        }
        // Until the node has started, its start-up takes up the request itself once it returns
        // (initializeResult, or GuiMain after a failed basic initialisation).
        if (m_node_started) m_window->detectShutdown();
    });
    // From now on: a box of the start (a start-up error or question shown in the window) would
    // otherwise hold a signal's shutdown request unread.
    m_poll_shutdown_timer->start(SHUTDOWN_POLL_MS);
}

bool VorlaneApplication::baseInitialize()
{
    return node().baseInitialize();
}

void VorlaneApplication::startThread()
{
    assert(!m_executor);
    m_executor.emplace(node());

    connect(&m_executor.value(), &InitExecutor::initializeResult, this, &VorlaneApplication::initializeResult);
    connect(&m_executor.value(), &InitExecutor::shutdownResult, this, [] { QCoreApplication::exit(0); });
    connect(&m_executor.value(), &InitExecutor::runawayException, this, &VorlaneApplication::handleRunawayException);
    connect(this, &VorlaneApplication::requestedInitialize, &m_executor.value(), &InitExecutor::initialize);
    connect(this, &VorlaneApplication::requestedShutdown, &m_executor.value(), &InitExecutor::shutdown);
}

void VorlaneApplication::requestInitialize()
{
    qDebug() << __func__ << ": Requesting initialize";
    startThread();
    Q_EMIT requestedInitialize();
}

void VorlaneApplication::initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info)
{
    qDebug() << __func__ << ": Initialization result: " << success;
    if (!success || node().shutdownRequested()) {
        requestShutdown();
        return;
    }

    delete m_splash;
    m_splash = nullptr;

    qInfo() << "Platform customization:" << m_platform_style->platformName();
    m_client_model = new ClientModel(node(), m_options_model, m_platform_style);
    m_window->attachClientModel(m_client_model, &tip_info);

    const bool start_minimised = g_args.GetBoolValue("-min", false);
    if (WalletModel::walletsEnabled()) {
        m_wallet_controller = new WalletController(*m_client_model, m_platform_style, this);
        m_window->setWalletController(m_wallet_controller, start_minimised);
        if (m_payment_server) m_payment_server->attachOptionsModel(m_options_model);
    }
    if (!start_minimised) {
        m_window->show();
    } else if (m_options_model && m_options_model->getMinimizeToTray() && m_window->hasTrayIcon()) {
        // Only the tray icon shows the program.
    } else {
        m_window->showMinimized();
    }
    Q_EMIT windowShown(m_window);

    if (m_payment_server) {
        connect(m_payment_server, &PaymentServer::receivedPaymentRequest, m_window, &VorlaneGUI::handlePaymentRequest);
        connect(m_window, &VorlaneGUI::receivedURI, m_payment_server, &PaymentServer::handleURIOrFile);
        connect(m_payment_server, &PaymentServer::message, m_window,
                [this](const QString& title, const QString& message, unsigned int style) {
                    m_window->message(title, message, style, nullptr, QString());
                });
        QTimer::singleShot(100, m_payment_server, &PaymentServer::uiReady);
    }

    m_node_started = true;
}

void VorlaneApplication::requestShutdown()
{
    // Reached from the quit request, the poll timer, a Quit event and a failed start-up; the
    // node is stopped once.
    if (m_shutdown_started) return;
    m_shutdown_started = true;

    for (QWidget* w : QApplication::topLevelWidgets()) w->hide();

    delete m_splash;
    m_splash = nullptr;

    // A Quit event may come before there is a main window to centre the shutdown window over.
    if (m_window) m_shutdown_window.reset(ShutdownWindow::showShutdownWindow(m_window));

    qDebug() << __func__ << ": Requesting shutdown";

    if (m_window) m_window->disconnectNodeSignals();
    if (m_node) m_node->startShutdown();
    if (m_client_model) m_client_model->stopTimerThread();
    if (m_window) m_window->attachClientModel(nullptr, nullptr);
    if (m_poll_shutdown_timer) m_poll_shutdown_timer->stop();

    // The wallet models go with their controller, before the client model they refer to.
    delete m_wallet_controller;
    m_wallet_controller = nullptr;
    delete m_client_model;
    m_client_model = nullptr;

    // Without an executor (start-up never requested) there is no node thread to answer: end
    // the event loop here.
    if (!m_executor) {
        QCoreApplication::exit(0);
        return;
    }
    Q_EMIT requestedShutdown();
}

QString VorlaneApplication::RunawayText(const QString& message)
{
    return BoxText(tr("A fatal error occurred. %1 can no longer continue safely and will quit.").arg(PRODUCT_NAME),
                   message);
}

QString VorlaneApplication::NonFatalText(const QString& message)
{
    return BoxText(tr("An internal error occurred. %1 will attempt to continue safely. This is an unexpected bug "
                      "which can be reported as described below.")
                       .arg(PRODUCT_NAME),
                   message);
}

void VorlaneApplication::handleRunawayException(const QString& message)
{
    // Where no one can answer the box it would wait for ever, and the quit it announces with it.
    if (GUIUtil::SomeoneCanAnswerABox()) {
        QMessageBox::critical(nullptr, tr("Runaway exception"), RunawayText(message));
    } else {
        PrintBoxText("Error", RunawayText(message));
    }
    // The node is stopped as an exit() would stop it, so that what it has not flushed yet is
    // kept; the process then ends without static destructors (EndProcessAfterFatalError).
    if (!StopWatchedNodeForExit(EXIT_STOP_LIMIT)) {
        LogError(
            "The node did not stop within %d seconds of the fatal error; the process ends without waiting longer\n",
            EXIT_STOP_LIMIT.count());
    }
    GUIUtil::EndProcessAfterFatalError();
}

void VorlaneApplication::handleNonFatalException(const QString& message)
{
    assert(QThread::currentThread() == thread());
    if (!GUIUtil::SomeoneCanAnswerABox()) {
        PrintBoxText("Warning", NonFatalText(message));
        return;
    }
    QMessageBox::warning(nullptr, tr("Internal error"), NonFatalText(message));
}

WId VorlaneApplication::getMainWinId() const
{
    if (!m_window) return 0;
    return m_window->winId();
}

bool VorlaneApplication::event(QEvent* e)
{
    if (e->type() == QEvent::Quit) {
        requestShutdown();
        return true;
    }
    return QApplication::event(e);
}

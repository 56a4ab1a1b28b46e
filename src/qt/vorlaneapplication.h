#ifndef HALMIRET_QT_VORLANEAPPLICATION_H
#define HALMIRET_QT_VORLANEAPPLICATION_H

// The process's one Qt application object. The start-up sequence (GuiMain) makes it on its own
// frame and calls its creation operations in a fixed order: setupPlatformStyle, createPaymentServer
// (wallets enabled only), parameterSetup, createSplashScreen (optional), createNode,
// createOptionsModel, InitPruneSetting (optional), createWindow, baseInitialize, requestInitialize.
// It then owns the interface's long-lived parts (node interface, settings model, main window,
// client model, wallet controller, payment server, splash and shutdown windows, platform look),
// drives the node's start and stop on the "qt-init" thread, reacts to the
// outcome of the start-up, runs the shutdown sequence that ends the event loop, and shows the
// two boxes in which exceptions caught by the interface end.
//
// Interface thread only; the executor's signals arrive as queued calls. With "-disablewallet"
// there is no payment server and no wallet controller.

#include <interfaces/node.h>
#include <qt/guiutil_dialogs.h>
#include <qt/initexecutor.h>

#include <QApplication>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class ClientModel;
class NetworkStyle;
class OptionsModel;
class PaymentServer;
class PlatformStyle;
class QTimer;
class SplashScreen;
class VorlaneGUI;
class WalletController;

namespace interfaces {
class Init;
} // namespace interfaces

class VorlaneApplication : public QApplication
{
    Q_OBJECT

public:
    /** A QApplication that sees only the program name; registers the interface's metatypes and
     *  does not quit when the last window closes. */
    VorlaneApplication();
    ~VorlaneApplication() override;

    /** The owned node interface; an internal error before createNode. */
    interfaces::Node& node() const;

    /** The look of -uiplatform (default "other"); an unknown name falls back to "other". */
    void setupPlatformStyle();
    /** The payment server, listening for the URIs of later starts. */
    void createPaymentServer();
    /** Shows the splash screen of `network_style`; at most once. */
    void createSplashScreen(const NetworkStyle* network_style);
    /** The node interface from `init`; hands it to the splash screen when one is shown. */
    void createNode(interfaces::Init& init);
    /** Makes and loads the settings model (reset first when asked); on failure reports the
     *  error, shows a critical box naming the settings file and returns false. */
    [[nodiscard]] bool createOptionsModel(bool reset_settings);
    /** Records the data-directory chooser's prune choice as the node's "prune" setting. */
    void InitPruneSetting(int64_t prune_MiB);
    /** -printtoconsole off unless given, then the logging options and option interaction. */
    void parameterSetup();
    /** Makes the main window and starts the shutdown poll: from now on a shutdown request (the
     *  stop command, SIGTERM or SIGINT) ends every open modal box as its cancel button would;
     *  once the node has started (initializeResult) the request, with no box left open, becomes
     *  the shutdown itself. */
    void createWindow(const NetworkStyle* network_style);
    /** The node's basic initialisation on this thread. */
    [[nodiscard]] bool baseInitialize();
    /** Starts the "qt-init" thread and asks it to run the node's main start-up. */
    void requestInitialize();
    /** The main window's native identifier; 0 without one. */
    WId getMainWinId() const;

    VorlaneGUI* window() const { return m_window; }
    ClientModel* clientModel() const { return m_client_model; }
    WalletController* walletController() const { return m_wallet_controller; }
    OptionsModel* optionsModel() const { return m_options_model; }
    const PlatformStyle* platformStyle() const { return m_platform_style; }
    /** Whether requestShutdown has run. */
    bool shutdownStarted() const { return m_shutdown_started; }

    /** The runaway box's text: the fixed sentence, two breaks and `message` escaped, with the
     *  issue-tracker address made a link. */
    static QString RunawayText(const QString& message);
    /** The internal-error box's text, built the same way. */
    static QString NonFatalText(const QString& message);
    /** `path` in double quotes, with "&" written before each double quote and each "&". */
    static QString QuotedSettingsPath(const QString& path);

Q_SIGNALS:
    void requestedInitialize();
    void requestedShutdown();
    void windowShown(VorlaneGUI* window);

public Q_SLOTS:
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    /** The ordered shutdown; runs once, however often it is asked for. */
    void requestShutdown();
    /** A fatal error box, then the end of the process with status 1: a running node is stopped
     *  first, and no static object is destroyed (GUIUtil::EndProcessAfterFatalError). Where no
     *  one can answer a box, its text goes to standard error instead. */
    void handleRunawayException(const QString& message);
    /** A warning box (its text on standard error where no one can answer one); the program goes
     *  on. */
    void handleNonFatalException(const QString& message);

protected:
    /** A Quit event runs requestShutdown instead of ending the event loop. */
    bool event(QEvent* e) override;

private:
    void startThread();

    std::optional<InitExecutor> m_executor;
    OptionsModel* m_options_model{nullptr};
    ClientModel* m_client_model{nullptr};
    VorlaneGUI* m_window{nullptr};
    QTimer* m_poll_shutdown_timer{nullptr};
    /** Ends the open modal boxes, one per turn of the poll, once a shutdown has been requested. */
    GUIUtil::ModalDismisser m_modal_dismisser;
    PaymentServer* m_payment_server{nullptr};
    WalletController* m_wallet_controller{nullptr};
    const PlatformStyle* m_platform_style{nullptr};
    std::unique_ptr<QWidget> m_shutdown_window;
    SplashScreen* m_splash{nullptr};
    std::unique_ptr<interfaces::Node> m_node;
    bool m_shutdown_started{false};
    /** Whether initializeResult found the node started: the poll then takes up a shutdown. */
    bool m_node_started{false};
};

#endif

#ifndef HALMIRET_QT_SPLASHSCREEN_H
#define HALMIRET_QT_SPLASHSCREEN_H

// The window shown while the node starts: an image drawn once at construction (a background
// tinted for the network, the logo, the wordmark, the version and the network's suffix) and,
// near its bottom edge, the node's latest start-up message, with the progress of long steps.
// Pressing Q or closing the window asks the node to shut down; the window never closes itself.
//
// Threads. Messages come from node (and later wallet) threads through callbacks registered in
// setNode. Those callbacks never touch the widget: they reach the splash screen only through its
// SplashScreenLink, which the destructor cuts before anything else, and only to post work to the
// interface thread with the splash screen as the receiver (so work still queued when it goes is
// dropped with it). Everything else runs on the interface thread.
//
// This build has no wallet, so it always takes the -disablewallet path: handleLoadWallet makes
// no load-wallet registration and no wallet progress is shown.

#include <util/sync.h>

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class NetworkStyle;
class QCloseEvent;
class QEvent;
class QObject;
class QPaintEvent;
class SplashScreen;
namespace interfaces {
class Handler;
class Node;
} // namespace interfaces

/** The one road from other threads to a splash screen that the interface thread may destroy at
 *  any moment. Shared by the splash screen and the callbacks it registers, so it outlives both. */
class SplashScreenLink
{
public:
    explicit SplashScreenLink(SplashScreen* splash) : m_splash(splash) {}

    /** Runs `fn(splash)` on the caller's thread while the splash screen is guaranteed to live,
     *  or nothing once it is being destroyed. `fn` may only post to it (queued invocations,
     *  which are thread-safe), never touch it. Any thread. */
    template <typename Fn>
    void withSplash(Fn&& fn)
    {
        LOCK(m_mutex);
        if (m_splash) fn(m_splash);
    }

    /** Cuts the link; waits for a withSplash under way. */
    void clear()
    {
        LOCK(m_mutex);
        m_splash = nullptr;
    }

private:
    Mutex m_mutex;
    SplashScreen* m_splash GUARDED_BY(m_mutex);
};

class SplashScreen : public QWidget
{
    Q_OBJECT

public:
    /** The pixmap's logical size. */
    static constexpr int WIDTH{480};
    static constexpr int HEIGHT{320};

    /** Draws the image for `network_style` (read during construction only), sizes, titles and
     *  centres the window. Needs the embedded resources and the embedded font loaded. */
    explicit SplashScreen(const NetworkStyle* network_style);
    /** Cuts the link first, then ends every registration. */
    ~SplashScreen() override;

    SplashScreen(const SplashScreen&) = delete;
    SplashScreen& operator=(const SplashScreen&) = delete;

    /** Registers the start-up message, progress and init-wallet callbacks with `node`, which
     *  must outlive the registrations, and forwards a quit request made before. Only once: a
     *  second call is an internal error that stops the program. */
    void setNode(interfaces::Node& node);

    /** The drawn image. */
    const QPixmap& pixmap() const { return m_pixmap; }
    /** The message shown now. */
    const QString& message() const { return m_message; }
    /** The link the node callbacks reach this splash screen through. */
    const std::shared_ptr<SplashScreenLink>& link() const { return m_link; }

public Q_SLOTS:
    /** Stores the message, its alignment (Qt::Alignment flags) and colour, and repaints. */
    void showMessage(const QString& message, int alignment, const QColor& color);
    /** Runs on the interface thread after the node's init-wallet notification. */
    void handleLoadWallet();

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void requestNodeShutdown();
    void disconnectNodeSignals();

    QPixmap m_pixmap;
    QString m_message;
    QColor m_message_color;
    int m_message_alignment{0};
    interfaces::Node* m_node{nullptr};
    bool m_quit_requested{false};
    std::unique_ptr<interfaces::Handler> m_init_message_handler;
    std::unique_ptr<interfaces::Handler> m_progress_handler;
    std::unique_ptr<interfaces::Handler> m_init_wallet_handler;
    std::unique_ptr<interfaces::Handler> m_load_wallet_handler;
    std::vector<std::unique_ptr<interfaces::Handler>> m_wallet_progress_handlers;
    std::shared_ptr<SplashScreenLink> m_link;
};

/** Hands `message` (UTF-8) to the interface thread: a queued showMessage on `splash`, bottom
 *  centred, RGB (55, 55, 55). Any thread; `splash` must live during the call. */
void InitMessage(SplashScreen* splash, const std::string& message);
/** The three-line progress message: the title, the quit hint (the resumable one when the step
 *  can be resumed later), and the percentage followed by "%"; passed to InitMessage. */
void ShowSplashProgress(SplashScreen* splash, const std::string& title, int progress, bool resume_possible);

#endif

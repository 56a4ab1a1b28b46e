// The program's dialogs and windows on small and scaled screens: each opens wholly within the
// available area, its OK and Cancel stay in view, its content is never squeezed (it scrolls as a
// whole instead), and a size that fits is kept as the window gives it.

#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/createwalletdialog.h>
#include <qt/editaddressdialog.h>
#include <qt/guiblockview.h>
#include <qt/guinetwatch.h>
#include <qt/guiutil_desktop.h>
#include <qt/intro.h>
#include <qt/mempoolstats.h>
#include <qt/networkstyle.h>
#include <qt/openuridialog.h>
#include <qt/optionsdialog.h>
#include <qt/peertablemodel.h>
#include <qt/platformstyle.h>
#include <qt/receiverequestdialog.h>
#include <qt/rpcconsole.h>
#include <qt/scrollingbody.h>
#include <qt/signverifymessagedialog.h>
#include <qt/test/coinwallet.h>
#include <qt/test/guitests.h>
#include <qt/test/windownode.h>
#include <qt/utilitydialog.h>
#include <qt/wrapanywherelabel.h>

#include "ui_debugwindow.h"

#include <kernel/chainparams_select.h>
#include <net_permissions.h>
#include <netbase.h>
#include <util/chaintype.h>
#include <util/time.h>
#include <wallet/coincontrol.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <utility>

namespace {

QString Describe(const QRect& r)
{
    return QString("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

/** A view that would like to be tall and can be short, as a console or a table. */
class ShortOrTall : public QWidget
{
public:
    QSize sizeHint() const override { return {300, 700}; }
    QSize minimumSizeHint() const override { return {100, 60}; }
};

/** A window of tabs, as the node window: a page of wrapping texts beside a page that would like
 *  to be taller than the screen. The height its layout gives for a width is the preferred one of
 *  the taller page, far more than the window needs; it opens at 480 x 340, which fits every screen. */
std::unique_ptr<QWidget> TabbedWindow()
{
    auto window{std::make_unique<QWidget>()};
    auto* tabs{new QTabWidget{window.get()}};
    for (const bool tall : {false, true}) {
        auto* page{new QWidget};
        auto* column{new QVBoxLayout{page}};
        auto* text{new QLabel{QStringLiteral("A text that wraps at the width of the page it is on, as a path or a "
                                             "warning does")}};
        text->setWordWrap(true);
        column->addWidget(text);
        if (tall) column->addWidget(new ShortOrTall);
        tabs->addTab(page, tall ? QStringLiteral("Console") : QStringLiteral("Information"));
    }
    (new QVBoxLayout{window.get()})->addWidget(tabs);
    window->resize(480, 340);
    return window;
}

} // namespace

class WindowFitTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<PlatformStyle> m_style;
    std::unique_ptr<NetworkStyle> m_network_style;
    std::unique_ptr<WindowNode> m_node;
    std::unique_ptr<CoinWalletFixture> m_wallet;
    wallet::CCoinControl m_selection;

private Q_SLOTS:
    void initTestCase()
    {
        ChooseChainParams(ChainType::REGTEST);
        m_style.reset(PlatformStyle::forPlatform(QStringLiteral("other")));
        m_network_style.reset(NetworkStyle::forChain(ChainType::REGTEST));
        m_node = std::make_unique<WindowNode>();
        m_wallet = std::make_unique<CoinWalletFixture>();
        m_wallet->Open();
    }

    void cleanupTestCase()
    {
        m_wallet.reset();
        m_node.reset();
    }

    /** Every dialog and window, on the area a 1366 x 768 screen at 150 % leaves (911 x 512),
     *  one of 1024 x 600 at 150 %, one of 1366 x 768 at 200 % and a 1280 x 800 one. */
    void dialogsFitTheScreen()
    {
        struct Case {
            const char* name;
            std::function<std::unique_ptr<QWidget>()> make;
            const char* buttons; // the object that must stay in view; empty: the window has none
            // Whether every shown widget must be laid out whole; the request dialog keeps its
            // caption labels shown at no size, as the sources of its text.
            bool laid_out{true};
        };
        const PlatformStyle* style{m_style.get()};
        const NetworkStyle* network_style{m_network_style.get()};
        const Case cases[]{
            {"options", [] { return std::make_unique<OptionsDialog>(nullptr, true); }, "okButton"},
            {"about", [] { return std::make_unique<HelpMessageDialog>(nullptr, true); }, "okButton"},
            {"command-line options", [] { return std::make_unique<HelpMessageDialog>(nullptr, false); }, "okButton"},
            {"data directory chooser", [] { return std::make_unique<Intro>(nullptr, 7, 3); }, "buttonBox"},
            {"sign and verify", [style] { return std::make_unique<SignVerifyMessageDialog>(style, nullptr); },
             "signMessageButton_SM"},
            {"open URI", [style] { return std::make_unique<OpenURIDialog>(style, nullptr); }, "buttonBox"},
            {"edit address",
             [] { return std::make_unique<EditAddressDialog>(EditAddressDialog::Mode::NewSending, nullptr); },
             "buttonBox"},
            {"passphrase",
             [] { return std::make_unique<AskPassphraseDialog>(AskPassphraseDialog::ChangePassphrase, nullptr); },
             "buttonBox"},
            {"create wallet", [] { return std::make_unique<CreateWalletDialog>(nullptr); }, "buttonBox"},
            {"payment request",
             [this] {
                 auto dialog{std::make_unique<ReceiveRequestDialog>(nullptr)};
                 dialog->attachModel(m_wallet->model.get());
                 SendCoinsRecipient request;
                 request.address = QStringLiteral("bcrt1qw508d6qejxtdg4y5r3zarvary0c5xw7kygt080");
                 request.label = QStringLiteral("Invoice 42");
                 request.amount = 250'000'000;
                 request.message = QStringLiteral("Two loaves");
                 dialog->showRequest(request);
                 return dialog;
             },
             "", false},
            {"coin control",
             [this, style] { return std::make_unique<CoinControlDialog>(m_selection, m_wallet->model.get(), style); },
             "buttonBox"},
            {"pool statistics", [] { return std::make_unique<MempoolStats>(nullptr); }, ""},
            {"network watch", [network_style] { return std::make_unique<GuiNetWatch>(nullptr, network_style); }, ""},
            {"block view", [style, network_style] { return std::make_unique<GuiBlockView>(style, network_style); }, ""},
            {"node window", [this, style] { return std::make_unique<RPCConsole>(*m_node, style, nullptr, true); }, ""},
            {"tabs of texts and a tall view", TabbedWindow, ""},
        };
        const QRect areas[]{{10, 20, 911, 512}, {0, 0, 683, 400}, {0, 0, 683, 384}, {0, 0, 1280, 800}};
        for (const QRect& area : areas) {
            for (const Case& c : cases) {
                const QString what{QString("%1 on %2").arg(c.name, Describe(area))};
                std::unique_ptr<QWidget> window{c.make()};
                window->show();
                QVERIFY(QTest::qWaitForWindowExposed(window.get()));
                const QSize given{window->size()};
                GUIUtil::KeepOnScreen(window.get(), area);
                QCoreApplication::sendPostedEvents();

                QVERIFY2(area.contains(window->frameGeometry()),
                         qPrintable(what + ": " + Describe(window->frameGeometry())));
                // The least size the user can make the window must fit with a window manager's
                // title bar, which this platform omits.
                const int title_bar{window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window.get())};
                QVERIFY2(window->minimumHeight() + title_bar <= area.height(),
                         qPrintable(what + QString(": %1 pixels high at its least").arg(window->minimumHeight())));
                if (c.laid_out) {
                    const QString misfit{LayoutMisfit(*window)};
                    QVERIFY2(misfit.isEmpty(), qPrintable(what + ": " + misfit));
                }
                QWidget* body_area{GUIUtil::ScrollingBodyOf(window.get())};
                if (given.width() <= area.width() && given.height() <= area.height()) {
                    // A size that fits is the window's own: kept, and nothing scrolls.
                    QCOMPARE(window->size(), given);
                    QVERIFY2(!body_area, qPrintable(what));
                }
                if (body_area) {
                    // The body is laid out whole inside its scroll area.
                    const QWidget* body{static_cast<QScrollArea*>(body_area)->widget()};
                    QVERIFY2(body->width() >= body->minimumSizeHint().width() &&
                                 body->height() >= body->minimumSizeHint().height(),
                             qPrintable(what));
                    // It scrolls up and down only: its rows wrap to the width there is, its
                    // columns and fields give way, and a least width the window was given gives
                    // way to the screen's.
                    const QScrollBar* sideways{static_cast<QScrollArea*>(body_area)->horizontalScrollBar()};
                    QVERIFY2(sideways->maximum() == 0,
                             qPrintable(what + QString(": scrolls %1 pixels sideways").arg(sideways->maximum())));
                }
                if (*c.buttons) {
                    auto* buttons{window->findChild<QWidget*>(QLatin1String(c.buttons))};
                    QVERIFY2(buttons && buttons->isVisible(), qPrintable(what));
                    const QRect placed{buttons->mapTo(window.get(), QPoint{0, 0}), buttons->size()};
                    QVERIFY2(window->rect().contains(placed), qPrintable(what + ": buttons at " + Describe(placed)));
                    QVERIFY2(!body_area || !body_area->isAncestorOf(buttons),
                             qPrintable(what + ": the buttons scroll away"));
                }
            }
        }
    }

    /** Options, on a 1024 x 600 screen at 150 % and a 1280 x 800 one, opened on its first page
     *  or on the network page, going through its tabs by the keyboard and back to the one it
     *  opened on: the line of options overridden by the command line sits right under the
     *  page shown, as close as under the tallest page, the buttons under the line where the
     *  screen has room, and every page is shown whole, its wrapped texts with all their lines. */
    void optionsLineUnderEachPage()
    {
        const std::pair<QRect, OptionsDialog::Tab> cases[]{
            {{0, 0, 683, 400}, OptionsDialog::TAB_MAIN},
            {{0, 0, 1280, 800}, OptionsDialog::TAB_MAIN},
            // As the network icon of the status bar opens it.
            {{0, 0, 1280, 800}, OptionsDialog::TAB_NETWORK},
        };
        for (const auto& [area, first] : cases) {
            OptionsDialog dialog{nullptr, true};
            dialog.setCurrentTab(first);
            dialog.show();
            dialog.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&dialog));
            GUIUtil::KeepOnScreen(&dialog, area);
            auto* tabs{dialog.findChild<QTabWidget*>(QStringLiteral("tabWidget"))};
            const auto* line{dialog.findChild<QWidget*>(QStringLiteral("overriddenByCommandLineInfoLabel"))};
            QVERIFY(tabs && line);
            int closest{INT_MAX}, farthest{INT_MIN};
            QString farthest_page;
            const int opened_on{tabs->currentIndex()};
            for (int visit = 0; visit <= tabs->count(); ++visit) {
                // From tab to tab by the keyboard, wherever the focus is: the page that grows
                // the dialog beyond the screen, which then scrolls, leaves the focus in place.
                if (visit > 0) {
                    QWidget* focus{dialog.focusWidget()};
                    QVERIFY2(focus && tabs->isAncestorOf(focus),
                             qPrintable(tabs->tabText(tabs->currentIndex()) + ": the focus is lost"));
                    QTest::keyClick(focus, Qt::Key_Tab, Qt::ControlModifier);
                }
                QCOMPARE(tabs->currentIndex(), (opened_on + visit) % tabs->count());
                QCoreApplication::sendPostedEvents();
                // As the placement filter does when a window grows.
                GUIUtil::KeepOnScreen(&dialog, area);
                QCoreApplication::sendPostedEvents();
                const QWidget* page{tabs->currentWidget()};
                const QString what{QString("%1 on %2").arg(tabs->tabText(tabs->currentIndex()), Describe(area))};
                QVERIFY2(area.contains(dialog.frameGeometry()),
                         qPrintable(what + ": " + Describe(dialog.frameGeometry())));
                const QString misfit{LayoutMisfit(dialog)};
                QVERIFY2(misfit.isEmpty(), qPrintable(what + ": " + misfit));

                // The lowest edge of what the page shows; a page that scrolls fills its room.
                int bottom{page->mapTo(&dialog, QPoint{0, page->height()}).y()};
                if (!qobject_cast<const QAbstractScrollArea*>(page)) {
                    bottom = page->mapTo(&dialog, QPoint{0, 0}).y();
                    for (const QWidget* child : page->findChildren<QWidget*>()) {
                        if (!child->isVisibleTo(page)) continue;
                        bottom = std::max(bottom, child->mapTo(&dialog, QPoint{0, child->height()}).y());
                        if (const auto* text{qobject_cast<const QLabel*>(child)}; text && text->wordWrap()) {
                            QVERIFY2(text->height() >= text->heightForWidth(text->width()),
                                     qPrintable(what + ": " + text->text() +
                                                QString(" is %1 high, needs %2")
                                                    .arg(text->height())
                                                    .arg(text->heightForWidth(text->width()))));
                        }
                    }
                }
                // Where the page fits on the screen, the dialog is as tall as the page needs:
                // the buttons follow the line, as they do when it opens; also once a taller page
                // has made the dialog scroll.
                const auto* lines{dialog.findChild<QWidget*>(QStringLiteral("frame"))};
                const auto* buttons{dialog.findChild<QWidget*>(QStringLiteral("openVorlaneConfButton"))};
                const auto* body_area{qobject_cast<const QScrollArea*>(GUIUtil::ScrollingBodyOf(&dialog))};
                if (!body_area || (body_area->verticalScrollBar()->maximum() == 0 &&
                                   body_area->horizontalScrollBar()->maximum() == 0)) {
                    const int below{buttons->mapTo(&dialog, QPoint{0, 0}).y() -
                                    lines->mapTo(&dialog, QPoint{0, lines->height()}).y()};
                    // A scrolling body keeps the room of a scroll bar across its foot.
                    const int bar{body_area ? dialog.style()->pixelMetric(QStyle::PM_ScrollBarExtent) : 0};
                    QVERIFY2(below <= dialog.fontMetrics().height() + bar,
                             qPrintable(what + QString(": the buttons are %1 pixels below the line").arg(below)));
                }
                const int gap{line->mapTo(&dialog, QPoint{0, 0}).y() - bottom};
                closest = std::min(closest, gap);
                if (gap > farthest) {
                    farthest = gap;
                    farthest_page = what;
                }
            }
            QVERIFY2(farthest - closest <= dialog.fontMetrics().height(),
                     qPrintable(QString("%1: the line is %2 pixels below the page, %3 below the closest")
                                    .arg(farthest_page)
                                    .arg(farthest)
                                    .arg(closest)));
        }
    }

    /** The node window opens where it was last closed, less what the screen of this run lacks:
     *  a place saved on a taller screen, 3 pixels past this one's bottom, is moved so that the
     *  window's frame lies on the screen; a place that fits is kept. */
    void savedPlaceKeepsTheFrameOnScreen()
    {
        const QRect available{QGuiApplication::primaryScreen()->availableGeometry()};
        const QSize size{760, 540};
        struct Case {
            const char* name;
            QRect saved;
            bool fits;
        };
        const Case cases[]{
            {"fits: kept", {available.topLeft() + QPoint{20, 30}, size}, true},
            {"3 px past the bottom",
             {{available.left() + 20, available.bottom() + 1 + 3 - size.height()}, size},
             false},
        };
        for (const Case& c : cases) {
            QSettings{}.clear();
            {
                QWidget before;
                before.setGeometry(c.saved);
                QSettings{}.setValue(QStringLiteral("RPCConsoleWindowGeometry"), before.saveGeometry());
            }
            RPCConsole window{*m_node, m_style.get(), nullptr, /*wallets_enabled=*/true};
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QVERIFY2(available.contains(window.frameGeometry()),
                     qPrintable(QString(c.name) + ": " + Describe(window.frameGeometry())));
            if (c.fits) QCOMPARE(window.geometry(), c.saved);
        }
        QSettings{}.clear();
    }

    /** The node window on a screen too small for it, whose body then scrolls: opening its console
     *  puts the command line, which takes the cursor, in view, not below the scrolled part. */
    void consoleLineInViewWhenTheBodyScrolls()
    {
        const QRect area{0, 0, 683, 400};
        ClientModel model{*m_node, nullptr, m_style.get()};
        RPCConsole window{*m_node, m_style.get(), nullptr, /*wallets_enabled=*/true};
        window.attachClientModel(&model);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        GUIUtil::KeepOnScreen(&window, area);
        QCoreApplication::sendPostedEvents();
        auto* body{qobject_cast<QScrollArea*>(GUIUtil::ScrollingBodyOf(&window))};
        QVERIFY2(body, "the node window does not scroll on 683x400");
        window.setTabFocus(RPCConsole::TabTypes::Console);
        QCoreApplication::sendPostedEvents();
        auto* line{window.findChild<QWidget*>(QStringLiteral("lineEdit"))};
        QVERIFY(line && line->hasFocus());
        const QRect shown{line->mapTo(body->viewport(), QPoint{0, 0}), line->size()};
        const QRect view{body->viewport()->rect()};
        QVERIFY2(shown.top() >= view.top() && shown.bottom() <= view.bottom(),
                 qPrintable("the command line at " + Describe(shown) + " in " + Describe(view)));
        window.attachClientModel(nullptr);
    }

    /** The node window's peer details show every value whole, without sideways scrolling, at the
     *  size the window opens at, at its least size and in a wide window, for a peer of the plain
     *  transport (the longest values then are the permissions, the services and the connection
     *  type) and for one of the encrypted transport, whose session id is one word of 64
     *  characters: it breaks into lines at any character, and copies as the one word. */
    void peerDetailsShowWhole()
    {
        const QString session_id{"6c1e0a2b9f3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b"};
        struct Case {
            const char* name;
            std::function<QSize(const QWidget&)> size;
        };
        const Case cases[]{
            {"the size it opens at", [](const QWidget& w) { return w.size(); }},
            {"its least size", [](const QWidget& w) { return w.minimumSizeHint(); }},
            {"a wide window",
             [](const QWidget&) {
                 return QSize{1280, 700};
             }},
        };
        for (const Case& c : cases) {
            for (const bool encrypted : {false, true}) {
                QSettings{}.clear();
                CNodeStats peer;
                peer.m_node_id = 7;
                peer.m_addr_name = "192.168.201.117:25444";
                peer.m_addr = CAddress{LookupNumericService("192.168.201.117", 25444), NODE_NONE};
                peer.m_network = NET_IPV4;
                peer.m_conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
                peer.m_connected = std::chrono::seconds{GetTimeSeconds() - 93'784};
                peer.m_version = 70016;
                peer.m_user_agent = "/Halmiret:1.0.0/";
                peer.m_permission_flags = NetPermissionFlags::ALL;
                if (encrypted) {
                    peer.m_transport_type = TransportProtocolType::V2;
                    peer.m_session_id = session_id.toStdString();
                }
                CNodeStateStats state;
                state.their_services = ServiceFlags(NODE_NETWORK | NODE_BLOOM | NODE_WITNESS | NODE_COMPACT_FILTERS |
                                                    NODE_NETWORK_LIMITED | NODE_P2P_V2);
                m_node->peers = {{peer, true, state}};
                ClientModel model{*m_node, nullptr, m_style.get()};
                RPCConsole window{*m_node, m_style.get(), nullptr, /*wallets_enabled=*/true};
                window.attachClientModel(&model);
                window.setTabFocus(RPCConsole::TabTypes::Peers);
                window.resize(c.size(window));
                window.show();
                QVERIFY(QTest::qWaitForWindowExposed(&window));
                const Ui::RPCConsole* form{window.form()};
                form->peerWidget->selectionModel()->select(form->peerWidget->model()->index(0, 0),
                                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
                QCoreApplication::sendPostedEvents();
                const QString where{QString("%1, %2, %3x%4")
                                        .arg(c.name, encrypted ? "v2" : "v1")
                                        .arg(window.width())
                                        .arg(window.height())};
                QVERIFY2(form->peerSessionId->isVisibleTo(&window) == encrypted, qPrintable(where));
                const QWidget* viewport{form->scrollArea->viewport()};
                for (int row = 0; QLayoutItem* item = form->peerDetailsGrid->itemAtPosition(row, 1); ++row) {
                    const auto* value{qobject_cast<const QLabel*>(item->widget())};
                    if (!value || !value->isVisibleTo(&window)) continue;
                    const int left{value->mapTo(viewport, QPoint{0, 0}).x()};
                    const int room{std::min(value->width(), viewport->width() - left)};
                    // A wrapping value needs its widest word across and its lines down.
                    const int needs{value->wordWrap() ? value->minimumSizeHint().width() : value->sizeHint().width()};
                    const int lines{value->wordWrap() ? value->heightForWidth(value->width())
                                                      : value->sizeHint().height()};
                    QVERIFY2(needs <= room && lines <= value->height(),
                             qPrintable(where + QString(": %1 \"%2\" needs %3x%4 and gets %5x%6")
                                                    .arg(value->objectName(), value->text())
                                                    .arg(needs)
                                                    .arg(lines)
                                                    .arg(room)
                                                    .arg(value->height())));
                }
                QVERIFY2(form->scrollArea->horizontalScrollBar()->maximum() == 0, qPrintable(where));
                if (encrypted) {
                    // The label keeps the id as it came; selected and copied by the keyboard, it is
                    // the same 64 characters, whatever lines it is shown in.
                    QCOMPARE(form->peerSessionId->text(), session_id);
                    QWidget* field{form->peerSessionId->field()};
                    field->setFocus();
                    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
                    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
                    QCOMPARE(QGuiApplication::clipboard()->text(), session_id);
                    QVERIFY2(!field->isHidden() && field->geometry() == form->peerSessionId->contentsRect(),
                             qPrintable(where));
                }
                window.attachClientModel(nullptr);
            }
        }
        m_node->peers.clear();
    }
};

GUI_TEST_CLASS(WindowFitTests)

#include "windowfit_tests.moc"

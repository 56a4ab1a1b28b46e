// The program's dialogs and windows on small and scaled screens: each opens wholly within the
// available area, its OK and Cancel stay in view, its content is never squeezed (it scrolls as a
// whole instead), and a size that fits is kept as the window gives it.

#include <qt/askpassphrasedialog.h>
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
#include <qt/platformstyle.h>
#include <qt/receiverequestdialog.h>
#include <qt/rpcconsole.h>
#include <qt/scrollingbody.h>
#include <qt/signverifymessagedialog.h>
#include <qt/test/coinwallet.h>
#include <qt/test/guitests.h>
#include <qt/test/windownode.h>
#include <qt/utilitydialog.h>

#include <kernel/chainparams_select.h>
#include <util/chaintype.h>
#include <wallet/coincontrol.h>

#include <QApplication>
#include <QScrollArea>
#include <QTest>
#include <QWidget>

#include <functional>
#include <memory>

namespace {

QString Describe(const QRect& r)
{
    return QString("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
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
     *  one of 1024 x 600 at 150 % and a 1280 x 800 one. */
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
            {"sign and verify", [style] { return std::make_unique<SignVerifyMessageDialog>(style, nullptr); }, ""},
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
        };
        const QRect areas[]{{10, 20, 911, 512}, {0, 0, 683, 400}, {0, 0, 1280, 800}};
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
};

GUI_TEST_CLASS(WindowFitTests)

#include "windowfit_tests.moc"

// The pairing page over a node whose local addresses the test sets: "(not connected)" before a
// client model, with only IP addresses, after the onion service went and after detaching; the
// onion address and the QR stand-in while one exists; and the node-only main window, whose node
// window shows the page as its second tab before and after the client model is attached.

#include <common/args.h>
#include <qt/clientmodel.h>
#include <qt/networkstyle.h>
#include <qt/pairingpage.h>
#include <qt/platformstyle.h>
#include <qt/qrimagewidget.h>
#include <qt/rpcconsole.h>
#include <qt/test/fakenode.h>
#include <qt/test/guitests.h>
#include <qt/vorlanegui.h>

#include <interfaces/handler.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <netaddress.h>
#include <util/chaintype.h>

#include <boost/signals2/signal.hpp>

#include <QLineEdit>
#include <QTest>

#include <arpa/inet.h>
#include <map>
#include <memory>
#include <vector>

namespace {

const std::string ONION{"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion"};

CNetAddr Onion()
{
    CNetAddr addr;
    (void)addr.SetSpecialName(ONION);
    return addr;
}

CNetAddr Ipv4()
{
    in_addr ip;
    ip.s_addr = htonl(0x0a000001);
    return CNetAddr(ip);
}

class LocalAddressNode : public FakeNode
{
public:
    std::map<CNetAddr, LocalAddressInfo> m_local;
    boost::signals2::signal<void()> m_local_changed;

    std::map<CNetAddr, LocalAddressInfo> getLocalAddresses() override { return m_local; }
    std::unique_ptr<interfaces::Handler> handleNotifyNetworkLocalChanged(NotifyNetworkLocalChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(m_local_changed.connect(fn));
    }
    /** Replaces the local addresses and tells the node's listeners. */
    void SetLocal(const std::vector<CNetAddr>& addresses)
    {
        m_local.clear();
        for (const CNetAddr& addr : addresses) m_local[addr] = LocalAddressInfo{};
        m_local_changed();
    }
};

struct PageState {
    QString text;
    bool enabled;
    bool qr_shown;
    QString qr_text;
};

PageState StateOf(PairingPage& page)
{
    auto* field = page.findChild<QLineEdit*>();
    auto* qr = page.findChild<QRImageWidget*>();
    return {field->text(), field->isEnabled(), qr->isVisibleTo(&page), qr->text()};
}

} // namespace

class PairingPageTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { ChooseChainParams(ChainType::REGTEST); }

    void showsTheOnionAddressWhileThereIsOne()
    {
        LocalAddressNode node;
        PairingPage page;
        QVERIFY(page.findChild<QLineEdit*>()->isReadOnly());
        PageState state = StateOf(page);
        QCOMPARE(state.text, QString("(not connected)"));
        QVERIFY(!state.enabled);
        QVERIFY(!state.qr_shown);

        ClientModel client{node, nullptr, nullptr};
        page.attachClientModel(&client);
        struct Step {
            std::vector<CNetAddr> local;
            bool onion;
        };
        const std::vector<Step> steps{
            {{Ipv4()}, false},
            {{Ipv4(), Onion()}, true},
            {{}, false},
            {{Onion()}, true},
            // The onion service went away.
            {{Ipv4()}, false},
        };
        for (const Step& step : steps) {
            node.SetLocal(step.local);
            state = StateOf(page);
            QCOMPARE(state.text, step.onion ? QString::fromStdString(ONION) : QString("(not connected)"));
            QCOMPARE(state.enabled, step.onion);
            QCOMPARE(state.qr_shown, step.onion);
            if (step.onion) QCOMPARE(state.qr_text, QString("QR code support not available."));
        }

        node.SetLocal({Onion()});
        page.attachClientModel(nullptr);
        QCOMPARE(StateOf(page).text, QString("(not connected)"));
        // Once detached, the node's changes no longer reach the page.
        node.SetLocal({Onion()});
        QCOMPARE(StateOf(page).text, QString("(not connected)"));
        QVERIFY(!StateOf(page).qr_shown);
    }

    void nodeOnlyWindowShowsThePairingTab()
    {
        using T = RPCConsole::TabTypes;
        // Only the node-only window ("-disablewallet") puts the pairing page in the node window.
        g_args.ForceSetValue("-disablewallet", "1");
        LocalAddressNode node;
        node.m_local[Onion()] = LocalAddressInfo{};
        std::unique_ptr<const PlatformStyle> platform_style{PlatformStyle::forPlatform(QStringLiteral("other"))};
        std::unique_ptr<const NetworkStyle> network_style{NetworkStyle::forChain(ChainType::REGTEST)};
        VorlaneGUI window{node, platform_style.get(), network_style.get()};
        RPCConsole& console = *window.nodeWindow();
        QCOMPARE(console.tabList(), (QList<T>{T::Info, T::Pairing, T::Console, T::Traffic, T::Peers}));
        QCOMPARE(console.tabTitle(T::Pairing), QString("&Pairing"));
        auto* page = console.findChild<PairingPage*>();
        QVERIFY(page);
        QCOMPARE(StateOf(*page).text, QString("(not connected)"));

        ClientModel client{node, nullptr, nullptr};
        interfaces::BlockAndHeaderTipInfo tip;
        window.attachClientModel(&client, &tip);
        QCOMPARE(console.tabList(), (QList<T>{T::Info, T::Pairing, T::Console, T::Traffic, T::Peers}));
        QCOMPARE(StateOf(*page).text, QString::fromStdString(ONION));
        window.attachClientModel(nullptr, nullptr);
        QCOMPARE(StateOf(*page).text, QString("(not connected)"));
        client.stopTimerThread();
        g_args.ForceSetValue("-disablewallet", "0");
    }
};

GUI_TEST_CLASS(PairingPageTests)
#include "pairingpage_tests.moc"

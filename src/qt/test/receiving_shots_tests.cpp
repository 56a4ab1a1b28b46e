// Pictures of the receiving and signing windows to check by eye, asserting nothing: the receive
// page with a history, the payment request dialog with every line and with the fewest, the
// pairing page without and with an onion address, and both tabs of the signing dialog with a
// status, also on a dark palette. Announced as "SHOT <name>" and, with HALMIRET_SHOTS_DIR set,
// grabbed into that folder (the offscreen platform too). Not a CTest entry: run it by name.

#include <qt/clientmodel.h>
#include <qt/pairingpage.h>
#include <qt/platformstyle.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/signverifymessagedialog.h>
#include <qt/test/guitests.h>
#include <qt/test/receivingwallet.h>
#include <qt/test/shots.h>

#include <interfaces/handler.h>
#include <kernel/chainparams_select.h>
#include <net.h>
#include <script/key_io.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

QString Address(unsigned char n)
{
    uint160 h;
    h.data()[0] = n;
    return QString::fromStdString(DestinationToAddress(WitnessV0KeyHash{h}));
}

class OnionNode : public FakeNode
{
public:
    std::map<CNetAddr, LocalAddressInfo> m_local;
    std::map<CNetAddr, LocalAddressInfo> getLocalAddresses() override { return m_local; }
};

} // namespace

class ReceivingShots : public QObject
{
    Q_OBJECT

    std::unique_ptr<const PlatformStyle> m_style;

private Q_SLOTS:
    void initTestCase()
    {
        ChooseChainParams(ChainType::REGTEST);
        m_style.reset(PlatformStyle::forPlatform(QStringLiteral("other")));
    }

    void receivePage()
    {
        ReceivingFixture f;
        for (int i = 1; i <= 3; ++i) {
            ReceiveRequestRecord rec;
            rec.id = i;
            rec.date = QDateTime::fromSecsSinceEpoch(1'765'000'000 + i * 3'600);
            rec.recipient.address = Address(static_cast<unsigned char>(i));
            rec.recipient.label = i == 2 ? QString() : QString("invoice %1").arg(i);
            rec.recipient.message = i == 3 ? QString("for the garden work in May") : QString();
            rec.recipient.amount = i == 1 ? 0 : i * 125'000'000;
            f.wallet->m_requests[{rec.recipient.address.toStdString(), std::to_string(i)}] = rec.Serialize();
        }
        ReceiveCoinsDialog page(m_style.get());
        page.attachModel(&f.Open());
        page.resize(776, 396);
        page.findChild<QLineEdit*>("reqLabel")->setText("rent");
        AnnounceShot(page, "receive_page");
    }

    void requestDialogs()
    {
        ReceivingFixture f;
        f.Open();
        SendCoinsRecipient full;
        full.address = Address(7);
        full.label = "Tom & Jerry <tj>";
        full.amount = 150'000'000;
        full.message = "for the garden work in May";
        ReceiveRequestDialog with_all;
        with_all.attachModel(&f.model());
        with_all.showRequest(full);
        AnnounceShot(with_all, "request_dialog_full");

        SendCoinsRecipient bare;
        bare.address = Address(8);
        ReceiveRequestDialog minimal;
        minimal.attachModel(&f.model());
        minimal.showRequest(bare);
        AnnounceShot(minimal, "request_dialog_bare");
    }

    void pairingPage()
    {
        OnionNode node;
        ClientModel client{node, nullptr, nullptr};
        PairingPage page;
        page.resize(640, 300);
        AnnounceShot(page, "pairing_not_connected");
        CNetAddr onion;
        (void)onion.SetSpecialName("aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead.onion");
        node.m_local[onion] = LocalAddressInfo{};
        page.attachClientModel(&client);
        AnnounceShot(page, "pairing_onion");
        page.attachClientModel(nullptr);
        client.stopTimerThread();
    }

    void signDialog()
    {
        ReceivingFixture f;
        SignVerifyMessageDialog dialog(m_style.get(), nullptr);
        dialog.setModel(&f.Open());
        // Shown first: focusing a field clears the status, as it does for the user.
        dialog.show();
        QTest::qWait(200);
        dialog.presetSignAddress(Address(1));
        dialog.findChild<QPlainTextEdit*>("messageIn_SM")->setPlainText("I control this address.");
        dialog.findChild<QPushButton*>("signMessageButton_SM")->click();
        AnnounceShot(dialog, "sign_tab");
        dialog.openVerifyTab(false);
        dialog.presetVerifyAddress(Address(1));
        dialog.findChild<QLineEdit*>("signatureIn_VM")->setText("not base64!");
        dialog.findChild<QPushButton*>("verifyMessageButton_VM")->click();
        AnnounceShot(dialog, "verify_tab_error");
        QPalette dark = dialog.palette();
        for (const auto role : {QPalette::Window, QPalette::Button, QPalette::Base}) dark.setColor(role, QColor(0x30, 0x30, 0x30));
        for (const auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) dark.setColor(role, QColor(0xe0, 0xe0, 0xe0));
        dialog.setPalette(dark);
        AnnounceShot(dialog, "verify_tab_dark");
    }
};

GUI_SHOT_CLASS(ReceivingShots)
#include "receiving_shots_tests.moc"

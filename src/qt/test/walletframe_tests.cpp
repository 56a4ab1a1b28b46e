// The wallet frame: views are refused without a client model and for a model that has one;
// the page shown survives switching and adding wallets; partially signed transactions load from
// a file (raw or base64 with trailing white space, under 100,000,000 bytes) or strictly from the
// clipboard, the three failures are reported, and loading signs nothing; the warnings strip
// follows the node's warnings.

#include <qt/clientmodel.h>
#include <qt/guiutil_dialogs.h>
#include <qt/pairingpage.h>
#include <qt/platformstyle.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/test/guitests.h>
#include <qt/test/modalcloser.h>
#include <qt/test/viewwallet.h>
#include <qt/test/walletmodelfixture.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>

#include <kernel/chainparams_select.h>
#include <psbt.h>
#include <script/key_io.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds an unsigned transaction with one input, spending output 0 of a made-up txid, and one
// output of COIN. Nothing in it varies between calls, so a loaded copy can be compared with it
// through its base64 text.
PartiallySignedTransaction SmallPsbt()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(OneHash()), 0});
    mtx.vout.emplace_back(COIN, CScript() << OP_TRUE);
    return PartiallySignedTransaction{mtx};
}

// Gets the binary form by encoding to base64 and decoding that again. The decoded optional is read
// without a check because its input comes straight from the encoder. The bytes are copied into the
// returned vector, so nothing points into the local buffer.
std::vector<std::byte> RawBytes(const PartiallySignedTransaction& psbtx)
{
    const auto decoded = Base64Decode(EncodeBase64Psbt(psbtx));
    const auto* begin = reinterpret_cast<const std::byte*>(decoded->data());
    return {begin, begin + decoded->size()};
}

/** What the decoder says of `bytes`, after the frame's own first line. */
QString DecodeFailure(const QByteArray& bytes)
{
    // Returns a null string when the bytes do decode. The case tables read an empty error as
    // "loads", so an input meant to fail must really be rejected by the decoder, or its case turns
    // into one that expects a window.
    PartiallySignedTransaction ignored;
    std::string error;
    const auto* begin = reinterpret_cast<const std::byte*>(bytes.constData());
    if (DecodeRawPsbt(ignored, std::span<const std::byte>{begin, size_t(bytes.size())}, error)) return {};
    return QStringLiteral("Unable to decode PSBT\n") + QString::fromStdString(error);
}

// Finds the stack that switches between the wallets (index 0) and the pairing page (index 1). Only
// direct children are searched, because each WalletView is itself a stacked widget deeper in the
// tree. A third page, or another order, makes this return null.
QStackedWidget* OuterStack(WalletFrame& frame)
{
    for (auto* stack : frame.findChildren<QStackedWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (stack->count() == 2 && qobject_cast<PairingPage*>(stack->widget(1))) return stack;
    }
    return nullptr;
}

// Recognises the warnings strip by a colour in its style sheet. Changing that colour in the frame
// means changing it here too, or the null result fails the strip's test.
QLabel* AlertLabel(WalletFrame& frame)
{
    for (auto* label : frame.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (label->styleSheet().contains("#F0D0A0")) return label;
    }
    return nullptr;
}

/** The frame's PSBT windows, taken out so each case starts with none. */
std::vector<std::unique_ptr<PSBTOperationsDialog>> TakeDialogs(WalletFrame& frame)
{
    std::vector<std::unique_ptr<PSBTOperationsDialog>> dialogs;
    // Each dialog is still a child of the frame when the unique_ptr takes it. Deleting a QObject
    // removes it from its parent, so the frame won't delete it a second time, provided the vector
    // goes before the frame does.
    for (auto* dialog : frame.findChildren<PSBTOperationsDialog*>()) dialogs.emplace_back(dialog);
    return dialogs;
}

} // namespace

class WalletFrameTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<const PlatformStyle> m_style;
    const PlatformStyle* Style() const { return m_style.get(); }

private Q_SLOTS:
    // Qt Test runs this slot once, before the others. The chain has to be chosen before a fixture
    // is built or an address is encoded.
    void initTestCase()
    {
        ChooseChainParams(ChainType::REGTEST);
        m_style.reset(PlatformStyle::forPlatform(QStringLiteral("other")));
    }

    void refusesViewsWithoutClientModelOrForAModelWithOne()
    {
        // The fixture is declared before the frame here and in the other slots. Locals are
        // destroyed in reverse order, so the frame and its views go while the models they point to
        // still exist.
        ViewFixture f;
        WalletModel& model = f.Open();
        WalletFrame frame(Style(), nullptr);
        // The frame is the parent from the start, so the view is freed with it even while
        // insertion is refused. The refusal leaves the view usable: the same pointer is inserted
        // again below.
        auto* first = new WalletView(&model, Style(), &frame);
        QVERIFY(!frame.insertWalletView(first));

        frame.attachClientModel(f.client.get());
        QVERIFY(frame.insertWalletView(first));
        // Inserted, not yet shown.
        QVERIFY(!frame.activeWalletView());
        // Has no parent and is held by a unique_ptr, since a refused view stays with the caller.
        // It is released only at the end, when the frame is expected to accept it.
        auto second = std::make_unique<WalletView>(&model, Style(), nullptr);
        QVERIFY(!frame.insertWalletView(second.get()));

        QSignalSpy set(&frame, &WalletFrame::currentWalletSet);
        frame.setCurrentWallet(&model);
        QCOMPARE(frame.activeWalletView(), first);
        QCOMPARE(frame.activeWalletModel(), &model);
        QCOMPARE(set.count(), 1);
        // A null model must be ignored without a signal, so the count stays at 1.
        frame.setCurrentWallet(nullptr);
        QCOMPARE(set.count(), 1);

        frame.discardWalletView(&model);
        QVERIFY(!frame.activeWalletView());
        // The view was destroyed: a fresh one for the same model is taken again.
        QVERIFY(frame.insertWalletView(second.release()));
    }

    void thePageShownSurvivesWalletSwitches()
    {
        ViewFixture f;
        WalletModel& model_a = f.Open();
        WalletModel model_b(std::make_unique<ViewWallet>(), *f.client, nullptr);
        WalletFrame frame(Style(), nullptr);
        frame.attachClientModel(f.client.get());

        // No wallet: the page slots still bring the wallet stack (its no-wallet page) back.
        QStackedWidget* outer = OuterStack(frame);
        QVERIFY(outer);
        frame.gotoPairingPage();
        QCOMPARE(outer->currentIndex(), 1);
        frame.gotoHistoryPage();
        QCOMPARE(outer->currentIndex(), 0);
        QVERIFY(!frame.activeWalletView());
        // With no active view this only has to return without touching one.
        frame.backupWallet();

        auto* view_a = new WalletView(&model_a, Style(), &frame);
        // Moves the view off its first page before insertion; otherwise the check for index 0
        // below would pass even if inserting did nothing to the page.
        view_a->gotoHistoryPage();
        QVERIFY(frame.insertWalletView(view_a));
        QCOMPARE(view_a->currentIndex(), 0);  // the first view opens on its overview
        frame.setCurrentWallet(&model_a);
        frame.gotoReceiveCoinsPage();

        auto* view_b = new WalletView(&model_b, Style(), &frame);
        QVERIFY(frame.insertWalletView(view_b));
        // The frame was on the receive page, index 2, when this view arrived, and the newcomer has
        // to open there instead of on its overview.
        QCOMPARE(view_b->currentIndex(), 2);
        frame.setCurrentWallet(&model_b);
        QCOMPARE(frame.activeWalletView(), view_b);
        // An Ignored policy keeps the hidden wallet's size hint from counting in the layout, so
        // only the view shown sets the size. Switching wallets must swap the two policies.
        QCOMPARE(view_a->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
        QCOMPARE(view_b->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);

        const QString address = QString::fromStdString(DestinationToAddress(WitnessV0KeyHash{uint160{}}));
        frame.gotoSendCoinsPage(address);
        // The page change and the address go to both views, not just the active one. That is why
        // switching back to the first wallet below still shows index 3.
        for (WalletView* view : {view_a, view_b}) {
            QCOMPARE(view->currentIndex(), 3);
            const auto fields = view->findChildren<QLineEdit*>("payTo");
            QCOMPARE(fields.size(), 1);
            QCOMPARE(fields[0]->text(), address);
        }
        frame.setCurrentWallet(&model_a);
        QCOMPARE(frame.activeWalletView()->currentIndex(), 3);

        frame.releaseAllWalletViews();
        QVERIFY(!frame.activeWalletView());
        QVERIFY(frame.isAncestorOf(view_a));  // released, not destroyed
    }

    /** In a scrolling window (the main window's), the frame is as tall as the page shown needs,
     *  not as the tallest page, and each change of page or wallet starts at the top, whatever
     *  the page before was scrolled to. */
    void scrollsOnlyThePageShown()
    {
        ViewFixture f;
        WalletModel& model_a = f.Open();
        WalletModel model_b(std::make_unique<ViewWallet>(), *f.client, nullptr);
        QScrollArea area;
        // With a resizable widget the area stretches the frame to the viewport but not below its
        // minimum size hint, so that hint decides how far one can scroll.
        area.setWidgetResizable(true);
        auto* frame = new WalletFrame(Style(), nullptr);
        // The scroll area takes ownership of the frame. It is declared after both models, so the
        // frame and its views are destroyed before them.
        area.setWidget(frame);
        frame->attachClientModel(f.client.get());
        QVERIFY(frame->insertWalletView(new WalletView(&model_a, Style(), frame)));
        QVERIFY(frame->insertWalletView(new WalletView(&model_b, Style(), frame)));
        frame->setCurrentWallet(&model_a);
        area.resize(683, 300);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        QScrollBar* bar{area.verticalScrollBar()};
        struct Step {
            const char* name;
            std::function<void()> go;
        };
        // The send page comes back between the others, so the frame has to shrink and grow again,
        // not just grow. The last two steps change the wallet and then the outer stack, which are
        // separate paths from a page change within one view.
        const Step steps[]{
            {"send", [&] { frame->gotoSendCoinsPage(); }},
            {"overview", [&] { frame->gotoOverviewPage(); }},
            {"send again", [&] { frame->gotoSendCoinsPage(); }},
            {"history", [&] { frame->gotoHistoryPage(); }},
            {"receive", [&] { frame->gotoReceiveCoinsPage(); }},
            {"send once more", [&] { frame->gotoSendCoinsPage(); }},
            {"the other wallet", [&] { frame->setCurrentWallet(&model_b); }},
            {"pairing", [&] { frame->gotoPairingPage(); }},
        };
        for (const Step& step : steps) {
            // Pending layout work is finished first, so that the maximum read next belongs to the
            // page now shown and the bar really goes to its bottom.
            QApplication::processEvents();
            bar->setValue(bar->maximum());
            step.go();
            // Checked before the event loop runs again: the return to the top has to happen within
            // the call itself.
            QVERIFY2(bar->value() == 0, step.name);
            QStackedWidget* outer{OuterStack(*frame)};
            const QWidget* page{outer->currentIndex() == 1 ? outer->currentWidget()
                                                           : frame->activeWalletView()->currentWidget()};
            // A page may set an explicit minimum height above its hint, and the larger one counts:
            // a hint of 250 with a minimum of 400 needs 400.
            const int needs{std::max(page->minimumSizeHint().height(), page->minimumHeight())};
            // The layouts settle over a few turns of the event loop.
            QTRY_VERIFY2(frame->minimumSizeHint().height() == needs,
                         qPrintable(QString("%1: the frame needs %2, the page %3")
                                        .arg(step.name)
                                        .arg(frame->minimumSizeHint().height())
                                        .arg(needs)));
            // The range may not exceed what the page lacks in the viewport. If a page needs 500
            // and the viewport has 290, the maximum is at most 210; a page that needs 200 must not
            // scroll at all.
            QTRY_VERIFY2(bar->maximum() <= std::max(0, needs - area.viewport()->height()), step.name);
        }
    }

    void loadsFromFilesUnderTheLimit()
    {
        QTemporaryDir dir;
        const PartiallySignedTransaction psbtx = SmallPsbt();
        const std::vector<std::byte> raw = RawBytes(psbtx);
        const QByteArray base64 = QByteArray::fromStdString(EncodeBase64Psbt(psbtx));
        const QByteArray raw_bytes(reinterpret_cast<const char*>(raw.data()), int(raw.size()));
        const QByteArray zeros_read(99'999'999, '\0');
        struct Case {
            const char* name;
            QByteArray contents;
            qint64 sparse_size;  // a file of this many zero bytes instead, when not 0
            QString error;       // empty: loads
        };
        // White space after base64 is dropped, but a leading blank is not: that file goes to the
        // decoder as it stands, so its error is the decoder's own. The last two sizes sit on
        // either side of the limit: 99,999,999 bytes are read and fail to decode, while
        // 100,000,000 are refused for their size.
        const Case cases[] = {
            {"raw.psbt", raw_bytes, 0, {}},
            {"text.psbt", base64, 0, {}},
            {"line.psbt", base64 + "\r\n \t", 0, {}},
            {"blank.psbt", " " + base64, 0, DecodeFailure(" " + base64)},
            {"empty.psbt", {}, 0, DecodeFailure({})},
            {"below.psbt", {}, 99'999'999, DecodeFailure(zeros_read)},
            {"limit.psbt", {}, 100'000'000, QStringLiteral("PSBT file must be smaller than 100 MiB")},
        };

        ViewFixture f;
        WalletModel& model = f.Open();
        WalletFrame frame(Style(), nullptr);
        frame.attachClientModel(f.client.get());
        QVERIFY(frame.insertWalletView(new WalletView(&model, Style(), &frame)));
        frame.setCurrentWallet(&model);
        for (const Case& c : cases) {
            const QString path = dir.filePath(c.name);
            {
                // The inner block closes the file, flushing what was written before the frame
                // opens it.
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                if (c.sparse_size > 0) {
                    // Extends the empty file to the wanted size without building the contents in
                    // memory.
                    QVERIFY(file.resize(c.sparse_size));
                } else {
                    file.write(c.contents);
                }
            }
            QSignalSpy messages(&frame, &WalletFrame::message);
            ModalCloser closer;
            // Set up before gotoLoadPSBT(), since the file is asked for during that call. Done()
            // confirms afterwards that the choice was made.
            closer.ThenChooseFile(path);
            frame.gotoLoadPSBT();
            QVERIFY2(closer.Done(), c.name);
            auto dialogs = TakeDialogs(frame);
            if (c.error.isEmpty()) {
                QVERIFY2(messages.isEmpty(), c.name);
                QCOMPARE(dialogs.size(), size_t{1});
                // Comparing the encodings covers the whole transaction with its PSBT fields, so
                // anything added while loading would show.
                QCOMPARE(EncodeBase64Psbt(dialogs[0]->psbt()), EncodeBase64Psbt(psbtx));
            } else {
                QVERIFY2(dialogs.empty(), c.name);
                QCOMPARE(messages.count(), 1);
                QCOMPARE(messages[0][0].toString(), QStringLiteral("Error"));
                QCOMPARE(messages[0][1].toString(), c.error);
                QCOMPARE(messages[0][2].toUInt(), GUIUtil::MSG_STYLE_ERROR);
            }
            QFile::remove(path);
        }
        // The windows looked at the transaction with the wallet; none signed it.
        QVERIFY(!f.wallet->m_fills.empty());
        // Each entry pairs a sighash with the sign flag of a fill request. The check above that
        // there are entries matters, because this loop would pass on an empty list.
        for (const auto& [sighash, sign] : f.wallet->m_fills) QVERIFY(!sign);
    }

    void theClipboardMustBeStrictBase64()
    {
        const PartiallySignedTransaction psbtx = SmallPsbt();
        const QString base64 = QString::fromStdString(EncodeBase64Psbt(psbtx));
        const QString invalid = QStringLiteral("Unable to decode PSBT from clipboard (invalid base64)");
        struct Case {
            QString text;
            QString error;
        };
        // The line break that a file may end with is refused here, as is a leading blank or a
        // character outside the base64 alphabet. An empty clipboard passes the base64 step as zero
        // bytes and fails in the decoder, hence the different message.
        const Case cases[] = {
            {base64, {}},
            {base64 + "\n", invalid},
            {" " + base64, invalid},
            {QStringLiteral("cHNidP8*"), invalid},
            {QString(), DecodeFailure({})},
        };
        ViewFixture f;
        WalletFrame frame(Style(), nullptr);
        frame.attachClientModel(f.client.get());
        for (const Case& c : cases) {
            QApplication::clipboard()->setText(c.text);
            QSignalSpy messages(&frame, &WalletFrame::message);
            // The argument selects the clipboard instead of a file, so no dialog needs answering.
            frame.gotoLoadPSBT(true);
            auto dialogs = TakeDialogs(frame);
            if (c.error.isEmpty()) {
                // No wallet open: the window comes without one.
                QVERIFY(messages.isEmpty());
                QCOMPARE(dialogs.size(), size_t{1});
                QCOMPARE(EncodeBase64Psbt(dialogs[0]->psbt()), EncodeBase64Psbt(psbtx));
            } else {
                QVERIFY(dialogs.empty());
                QCOMPARE(messages.count(), 1);
                QCOMPARE(messages[0][1].toString(), c.error);
            }
        }
    }

    void theWarningsStripFollowsTheNode()
    {
        ViewFixture f;
        WalletFrame frame(Style(), nullptr);
        QLabel* strip = AlertLabel(frame);
        QVERIFY(strip);
        // The frame is never shown in this slot, so isVisible() would be false throughout.
        // isHidden() reports the strip's own state whatever its parent's.
        QVERIFY(strip->isHidden());
        frame.attachClientModel(f.client.get());
        // Emitting the model's signal directly stands in for a change in the node. The model must
        // already be attached, as the frame hears of warnings through it.
        Q_EMIT f.client->alertsChanged(QStringLiteral("Warning: unknown new rules activated"));
        QVERIFY(!strip->isHidden());
        QCOMPARE(strip->text(), QStringLiteral("Warning: unknown new rules activated"));
        Q_EMIT f.client->alertsChanged(QString());
        QVERIFY(strip->isHidden());
    }
};

GUI_TEST_CLASS(WalletFrameTests)
#include "walletframe_tests.moc"

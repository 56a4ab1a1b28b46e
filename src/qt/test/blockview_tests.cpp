// The block view: the packing on its own (the worked examples and the spacing rules on a large
// random pile), then the window on an in-process regtest node: typed heights and hashes, pruned
// and unreadable blocks, fees and sizes, one circle's geometry, templates that share circles,
// following the tip, colours, and a window that outlives its client model.

#include <qt/blockviewlayout.h>
#include <qt/guiblockview.h>
#include <qt/test/blockviewnode.h>
#include <qt/test/guitests.h>
#include <qt/test/timefactor.h>
#include <qt/vorlaneunits.h>

#include <kernel/chain.h>
#include <node/blockstorage.h>
#include <node/validation_signals.h>
#include <util/random.h>
#include <validation.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGraphicsEllipseItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <numbers>

namespace {

/** The title and text of every message box shown while it lives; each is closed with OK. */
class BoxRecorder : public QObject
{
public:
    // Each box adds one entry to both lists, so the same index in `titles` and `texts` means the
    // same box.
    QStringList titles;
    QStringList texts;
    BoxRecorder()
    {
        // The timer also fires inside a nested event loop, so a box that blocks its caller is
        // still seen and closed. Without a box the poll does nothing and tries again 10 ms later.
        connect(&m_poll, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            titles.append(box->windowTitle());
            texts.append(box->text());
            // Title and text are read before this click, since closing may destroy the box. The
            // box must have an OK button, as button() gives null for one it lacks.
            box->button(QMessageBox::Ok)->click();
        });
        m_poll.start(10);
    }

private:
    QTimer m_poll;
};

/** Waits until the window has drawn whatever it was last asked to. */
void Settle(GuiBlockView& view)
{
    // The wait comes first: whatever has been posted to this thread by the time it ends is then
    // delivered by processEvents().
    view.waitForLayout();
    QCoreApplication::processEvents();
}

/** Types `text` into the chooser's "Specific block" entry and presses Enter. */
void TypeEntry(GuiBlockView& view, const QString& text)
{
    // Entry 2 is the one that takes typing. A combo box has a line edit only while it is editable,
    // so that is checked before lineEdit() is used. A failed QVERIFY leaves this helper but not
    // the case that called it.
    view.chooser()->setCurrentIndex(2);
    QVERIFY(view.chooser()->isEditable());
    view.chooser()->lineEdit()->setText(text);
    QTest::keyClick(view.chooser()->lineEdit(), Qt::Key_Return);
    Settle(view);
}

// Counts by item type, each comparison adding 0 or 1, so items of another kind in the scene would
// not disturb the number.
int Circles(GuiBlockView& view)
{
    int count = 0;
    for (QGraphicsItem* item : view.scene()->items()) count += item->type() == QGraphicsEllipseItem::Type;
    return count;
}

} // namespace

// The cases that need a node build their own, so no chain state passes from one to the next. They
// declare the node before the window: the window is then destroyed first, while the node is still
// there.
class BlockViewTests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A circle's area stands for the size in bytes: 314 bytes give a radius of about 9.9975. The y
    // axis points down and the baseline is y = 0, so a centre at -r rests the circle on the
    // baseline.
    void packingExamples()
    {
        const double r = std::sqrt(314 / std::numbers::pi);
        QVERIFY(std::abs(r - 10.0) < 0.01);
        const std::vector<CirclePosition> one = PackCircles({r}, 100);
        QCOMPARE(one.size(), size_t{1});
        QCOMPARE(one[0].x, 0.0);
        QCOMPARE(one[0].y, -r);

        // The second circle starts straight below the first (refused: under the baseline) and
        // turns right first; at angle 0 it rests beside the first, right of the two mirrors.
        const std::vector<CirclePosition> two = PackCircles({10, 5}, 100);
        // The distance of 19 is 10 + 5 and a gap of 4. With its centre at y = -10 the small circle
        // spans -15 to -5 and hangs beside the middle of the first.
        QVERIFY(std::abs(two[1].x - 19) < 1e-9);
        QVERIFY(std::abs(two[1].y + 10) < 1e-9);
        // In a band too narrow for either side-by-side place, the circle goes above the first.
        const std::vector<CirclePosition> narrow = PackCircles({10, 5}, 12);
        // Beside the first, the circle would reach 19 + 5 = 24, past the half width of 12. The
        // first one's top is at -20, so a centre beyond that lies wholly above its highest point.
        QVERIFY(std::abs(narrow[1].x) + 5 <= 12);
        QVERIFY(narrow[1].y < -20);
        QVERIFY(PackCircles({}, 10).empty());
    }

    void packingKeepsItsGaps()
    {
        // A deterministic generator gives the same pile in every run, so the circle numbers in a
        // failure can be looked up again.
        FastRandomContext rng{/*deterministic=*/true};
        std::vector<double> radii;
        double area = 0;
        for (int i = 0; i < 1500; ++i) {
            // Mostly small transactions and a few large ones, as in real blocks.
            const double size = rng.randrange(20) == 0 ? 2'000 + rng.randrange(40'000) : 150 + rng.randrange(600);
            radii.push_back(std::sqrt(size / std::numbers::pi));
            area += size;
        }
        // The band is 1.5 times the side of a square with the pile's total area: an area of
        // 1,000,000 gives a half width of 750 and a band of 1,500.
        const double half_width = std::sqrt(area) * 0.75;
        const std::vector<CirclePosition> pos = PackCircles(radii, half_width);
        QCOMPARE(pos.size(), radii.size());
        for (size_t i = 0; i < pos.size(); ++i) {
            // Whole circles are checked, not just centres: the lowest point may touch the baseline
            // and the outer edge may touch the band's side. The 1e-9 allows for rounding there.
            QVERIFY(pos[i].y <= -radii[i]);
            QVERIFY(std::abs(pos[i].x) + radii[i] <= half_width + 1e-9);
            // Each pair is compared once, about 1.1 million for 1,500 circles. At least 2 must
            // stay free between two edges, and the message is built only for a pair that fails.
            for (size_t j = 0; j < i; ++j) {
                const double d = std::hypot(pos[i].x - pos[j].x, pos[i].y - pos[j].y);
                if (d < radii[i] + radii[j] + 2) QFAIL(qPrintable(QString("circles %1 and %2 overlap").arg(i).arg(j)));
            }
        }
    }

    void typedEntries()
    {
        BlockViewNode node;
        // Five blocks put the tip at height 5, so 5 is the last valid height below and 6 the first
        // invalid one.
        for (int i = 0; i < 5; ++i) node.Mine();
        GuiBlockView view{nullptr, nullptr};
        view.attachClientModel(node.Model());
        Settle(view);
        QCOMPARE(view.chooser()->itemText(1), QString{"Newest block (5)"});
        QVERIFY(view.followsTip());

        // Both made-up texts have the length of a hash: one is proper hex that names no block, the
        // other is not hex at all.
        const QString tip_hash = QString::fromStdString(node.Builder().Tip()->GetBlockHash().ToString());
        const QString unknown(64, 'a');
        const QString not_hex(64, 'z');
        struct Case {
            QString text;
            bool valid;
        };
        // A leading zero is accepted, and "05" stays in the chooser as typed. Signs and spaces
        // around a number are refused, and so is a number too large for 32 bits.
        const std::vector<Case> cases{
            {"0", true}, {"5", true}, {"05", true}, {tip_hash, true}, {"6", false}, {"-1", false},
            {"+5", false}, {" 5", false}, {"5 ", false}, {"99999999999", false},
            {unknown, false}, {not_hex, false}};
        for (const Case& c : cases) {
            // A new recorder for each case starts with empty lists, so first() below is this
            // case's own box.
            BoxRecorder boxes;
            TypeEntry(view, c.text);
            QVERIFY(!view.followsTip());
            if (c.valid) {
                QVERIFY2(boxes.titles.isEmpty(), qPrintable(c.text));
                QCOMPARE(view.chooser()->currentText(), c.text);
                QVERIFY(!view.chooser()->isEditable());
                // The coinbase is not counted, and these blocks hold nothing else, so each valid
                // entry shows zero transactions.
                QCOMPARE(view.transactionsLabel()->text(), QString{"0 (0.0 kB)"});
            } else {
                QTRY_COMPARE(boxes.titles, QStringList{"Invalid block"});
                QCOMPARE(boxes.texts.first(), QString{"\"%1\" is not a valid block height or hash!"}.arg(c.text));
                QVERIFY(view.chooser()->findText(c.text) < 0);
            }
        }
        // An entry shown once stays and is chosen again without typing.
        const int again = view.chooser()->findText("0");
        // The three fixed entries take 0 to 2, so an entry that was typed is found from 3 on.
        QVERIFY(again >= 3);
        view.chooser()->setCurrentIndex(again);
        Settle(view);
        QCOMPARE(view.transactionsLabel()->text(), QString{"0 (0.0 kB)"});
    }

    void unreadableBlocks()
    {
        BlockViewNode node;
        for (int i = 0; i < 4; ++i) node.Mine();
        GuiBlockView view{nullptr, nullptr};
        view.attachClientModel(node.Model());
        Settle(view);
        CBlockIndex* entry = WITH_LOCK(::cs_main, return node.Node().Chainman().ActiveChain()[3]);
        const QString hash = QString::fromStdString(entry->GetBlockHash().ToString());
        for (bool pruned : {false, true}) {
            {
                // The inner scope gives the lock back before the window is asked for the block, so
                // a thread that needs it is not held up while this one waits. The data flag is
                // cleared in both rounds; `m_have_pruned` alone decides which message is expected.
                LOCK(::cs_main);
                entry->nStatus &= ~BLOCK_HAVE_DATA;
                node.Node().Blockman().m_have_pruned = pruned;
            }
            BoxRecorder boxes;
            TypeEntry(view, "3");
            QTRY_COMPARE(boxes.titles.size(), 1);
            QCOMPARE(boxes.titles.first(), pruned ? QString{"Pruned block"} : QString{"Error reading block"});
            QCOMPARE(boxes.texts.first(), (pruned ? QString{"Block 3 (%1) is pruned."} : QString{"Block 3 (%1) could not be loaded."}).arg(hash));
            QVERIFY(view.chooser()->findText("3") < 0);
            // Just the three fixed entries remain: a block that could not be shown leaves neither
            // an entry nor a circle behind.
            QCOMPARE(view.chooser()->count(), 3);
            QCOMPARE(Circles(view), 0);
        }
    }

    void oneTransaction()
    {
        BlockViewNode node;
        // Spends() mines the blocks it needs before the window is attached, so the block mined
        // below is the first new tip the window hears of.
        const std::vector<CTransactionRef> txs = node.Spends(1);
        GuiBlockView view{nullptr, nullptr};
        view.attachClientModel(node.Model());
        node.Mine(txs);
        Settle(view);
        const CTransaction& tx = *txs[0];
        const uint64_t size = CheckedSerializeSize(tx, TX_WITH_WITNESS);
        QCOMPARE(view.transactionsLabel()->text(), QString{"1 (%1 kB)"}.arg(size / 1000.0, 0, 'f', 1));
        QCOMPARE(Circles(view), 1);
        QVERIFY(!view.animating());

        // Circles are found by witness id, not by transaction id. The cast keeps a null pointer
        // null, so the check after it still works.
        auto* item = static_cast<QGraphicsEllipseItem*>(view.itemFor(tx.GetWitnessId().ToUint256()));
        QVERIFY(item);
        const double r = std::sqrt(size / std::numbers::pi);
        QVERIFY(std::abs(item->rect().width() - 2 * r) < 1e-9);
        // An item's position is the upper left corner of its circle, while targetFor() gives the
        // centre. With the centre at (0, -r) the corner is at (-r, -2r).
        QVERIFY(std::abs(item->pos().x() + r) < 1e-9);
        QVERIFY(std::abs(item->pos().y() + 2 * r) < 1e-9);
        QCOMPARE(*view.targetFor(tx.GetWitnessId().ToUint256()), QPointF(0, -r));
        QCOMPARE(item->brush().color(), view.fillColour());
        QCOMPARE(item->data(0).value<CTransactionRef>(), txs[0]);
        QCOMPARE(view.scene()->sceneRect(), QRectF(-r, -2 * r, 2 * r, 2 * r));
        // The fee the spend left (1,000), in the display unit.
        QCOMPARE(view.feesLabel()->text(), VorlaneUnits::formatAmountWithUnit(VorlaneUnits::Unit::COIN, 1'000, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS));

        const QString tip = ScalingGraphicsView::TransactionToolTip(tx);
        QVERIFY(tip.startsWith("<qt>" + QString::fromStdString(tx.GetHash().ToString()) + "<br><br>Size: " + QString::number(size) + " bytes"));
        // The spend has one input and one output, so a second numbered line would be wrong.
        QVERIFY(tip.contains("#1: "));
        QVERIFY(!tip.contains("#2: "));
        QVERIFY(tip.endsWith("</div></qt>"));
    }

    void coinbaseOnlyBlocks()
    {
        BlockViewNode node;
        GuiBlockView view{nullptr, nullptr};
        view.attachClientModel(node.Model());
        node.Mine();
        Settle(view);
        QCOMPARE(view.transactionsLabel()->text(), QString{"0 (0.0 kB)"});
        QCOMPARE(Circles(view), 0);
        QCOMPARE(view.scene()->sceneRect(), QRectF(0, 0, 0, 0));
        // Fees of zero are still written out; the label is empty in the second half of this case,
        // where the coinbase falls 5,000 short.
        QVERIFY(!view.feesLabel()->text().isEmpty());
        // A coinbase claiming less than the subsidy has no fees to show.
        test_chain::BlockOptions short_paid;
        short_paid.coinbase_bonus = -5'000;
        node.Mine({}, short_paid);
        Settle(view);
        QVERIFY(view.feesLabel()->text().isEmpty());
        QCOMPARE(view.chooser()->itemText(1), QString{"Newest block (2)"});
    }

    void templatesShareCircles()
    {
        BlockViewNode node;
        const std::vector<CTransactionRef> txs = node.Spends(3);
        GuiBlockView view{nullptr, nullptr};
        view.attachClientModel(node.Model());
        view.chooser()->setCurrentIndex(0);
        Settle(view);
        // The template entry is chosen before any template has arrived, which must give an empty
        // drawing.
        QCOMPARE(Circles(view), 0);
        ValidationSignals& signals = *node.Node().Signals();

        signals.NewBlockTemplate(node.Template({txs[0], txs[1]}));
        Settle(view);
        QVERIFY(!view.animating());
        QCOMPARE(view.transactionsLabel()->text().left(2), QString{"2 "});
        QCOMPARE(view.feesLabel()->text(), VorlaneUnits::formatAmountWithUnit(VorlaneUnits::Unit::COIN, 2'000, false, VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS));
        // The pointer is kept to tell later whether the circle was moved or made anew.
        QGraphicsItem* shared = view.itemFor(txs[1]->GetWitnessId().ToUint256());
        QVERIFY(shared);

        // This template drops `txs[0]`, keeps `txs[1]` and adds `txs[2]`. The shared circle must
        // be the same item as before, and the dropped one must be gone while the others still
        // move.
        signals.NewBlockTemplate(node.Template({txs[1], txs[2]}));
        Settle(view);
        QVERIFY(view.animating());
        QCOMPARE(view.itemFor(txs[1]->GetWitnessId().ToUint256()), shared);
        QVERIFY(!view.itemFor(txs[0]->GetWitnessId().ToUint256()));
        QGraphicsItem* fresh = view.itemFor(txs[2]->GetWitnessId().ToUint256());
        QVERIFY(fresh);
        QCOMPARE(Circles(view), 2);
        // Four steps of 100 ms bring every circle to its target.
        QTRY_VERIFY_WITH_TIMEOUT(!view.animating(), Stretched(2000));
        for (const CTransactionRef& tx : {txs[1], txs[2]}) {
            QGraphicsItem* item = view.itemFor(tx->GetWitnessId().ToUint256());
            // Half the bounding width is the radius only for a circle without an outline, because
            // Qt adds the pen's width to boundingRect().
            const double half = item->boundingRect().width() / 2;
            QCOMPARE(item->pos() + QPointF(half, half), *view.targetFor(tx->GetWitnessId().ToUint256()));
        }

        // Connected blocks only rename the newest entry while a template is shown.
        node.Mine();
        Settle(view);
        QCOMPARE(Circles(view), 2);
        QCOMPARE(view.chooser()->itemText(1), QString{"Newest block (%1)"}.arg(node.Node().Height()));
    }

    void newestBlockFollowsTheTip()
    {
        BlockViewNode node;
        const std::vector<CTransactionRef> txs = node.Spends(4);
        GuiBlockView view{nullptr, nullptr};
        view.attachClientModel(node.Model());
        Settle(view);
        QCOMPARE(view.chooser()->currentIndex(), 1);
        node.Mine(txs);
        Settle(view);
        // The tip before this block held the split transaction that Spends() mined. Its circle has
        // to go, which leaves exactly the four new ones.
        QCOMPARE(Circles(view), 4);
        QVERIFY(!view.animating());
        QCOMPARE(view.chooser()->itemText(1), QString{"Newest block (%1)"}.arg(node.Node().Height()));
        for (const CTransactionRef& tx : txs) {
            auto* item = static_cast<QGraphicsEllipseItem*>(view.itemFor(tx->GetWitnessId().ToUint256()));
            const double r = item->rect().width() / 2;
            QCOMPARE(item->pos() + QPointF(r, r), *view.targetFor(tx->GetWitnessId().ToUint256()));
        }
        // A template in block mode is kept, not shown, and shown at once when the template
        // entry is chosen.
        node.Node().Signals()->NewBlockTemplate(node.Template({txs[0]}));
        Settle(view);
        QCOMPARE(Circles(view), 4);
        view.chooser()->setCurrentIndex(0);
        Settle(view);
        // `txs[0]` is in the shown block as well as in the template, yet going from one mode to
        // the other places its circle without animation.
        QCOMPARE(Circles(view), 1);
        QVERIFY(!view.animating());
    }

    void colours()
    {
        GuiBlockView view{nullptr, nullptr};
        QPalette palette = view.palette();
        palette.setColor(view.backgroundRole(), QColor(20, 20, 20));
        view.setPalette(palette);
        // The colour is asked for right after setPalette(), with no event processing between, so
        // it must follow the background at once: light blue on dark, dark blue on light.
        QCOMPARE(view.fillColour(), QColor(137, 170, 255));
        palette.setColor(view.backgroundRole(), QColor(240, 240, 240));
        view.setPalette(palette);
        QCOMPARE(view.fillColour(), QColor(2, 61, 204));
        // The window opens square, its chooser and lines fit, and the drawing takes most of it.
        const QString misfit{LayoutMisfit(view)};
        QVERIFY2(misfit.isEmpty(), qPrintable(misfit));
        QCOMPARE(view.width(), view.height());
        auto* drawing{view.findChild<QGraphicsView*>()};
        QVERIFY(drawing && drawing->height() > view.height() / 2 && drawing->width() > view.width() / 2);
        QVERIFY(view.windowTitle().startsWith("Halmiret - Block View "));
    }

    void detachedWindowHearsNothing()
    {
        BlockViewNode node;
        node.Mine();
        auto view = std::make_unique<GuiBlockView>(nullptr, nullptr);
        view->attachClientModel(node.Model());
        Settle(*view);
        QCOMPARE(view->chooser()->itemText(1), QString{"Newest block (1)"});
        // Detaching has to come before DropModel(), which destroys the model. Without a model the
        // window no longer counts as following the tip.
        view->attachClientModel(nullptr);
        QVERIFY(!view->followsTip());
        node.DropModel();
        node.Mine();
        node.Mine();
        Settle(*view);
        // Two more blocks were mined, so a window that still listened would say 3 here.
        QCOMPARE(view->chooser()->itemText(1), QString{"Newest block (1)"});
        // Choosing an entry without a model clears the drawing.
        view->chooser()->setCurrentIndex(0);
        // setCurrentIndex() signals nothing when the index stays the same, so the step by way of
        // entry 0 makes the choice of entry 1 a real change.
        view->chooser()->setCurrentIndex(1);
        Settle(*view);
        QCOMPARE(Circles(*view), 0);
        // The window is destroyed here with its model long gone, so its destructor must manage
        // without one.
        view.reset();
    }
};

GUI_TEST_CLASS(BlockViewTests)

#include "blockview_tests.moc"

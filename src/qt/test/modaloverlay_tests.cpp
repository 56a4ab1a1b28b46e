// The synchronisation overlay over an 800 x 600 parent: its form, the choice of the reference
// sample, the rate and time left, the sample limit, the header estimate (also for a header
// ahead of the clock), showing and hiding with the user's dismissal, following the parent's
// size and the backdrop's alpha on dark and light palettes.

#include <qt/guiutil_format.h>
#include <qt/modaloverlay.h>
#include <qt/platformstyle.h>
#include <qt/test/guitests.h>

#include <kernel/chainparams_select.h>
#include <util/time.h>

#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace {
constexpr int64_t NOW{1'700'000'000};
constexpr int64_t SPACING{720};

QDateTime AtSeconds(int64_t secs) { return QDateTime::fromSecsSinceEpoch(secs); }

QString Text(const ModalOverlay& overlay, const char* name)
{
    const auto* label = overlay.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<no label %1>").arg(QString::fromLatin1(name));
}

/** One progress sample taken `age` seconds before NOW. */
void SampleAt(ModalOverlay& overlay, int64_t age, double progress, int height = 10)
{
    SetMockTimeSeconds(NOW - age);
    overlay.updateSyncProgress(height, AtSeconds(NOW - age), progress);
}

QString PerHour(double dp, double dt_ms) { return QString::number(dp / dt_ms * 1000 * 3600 * 100, 'f', 2) + QLatin1Char('%'); }
} // namespace

class ModalOverlayTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<PlatformStyle> m_style;
    std::unique_ptr<QWidget> m_parent;

    std::unique_ptr<ModalOverlay> MakeOverlay(bool enable_wallet = false)
    {
        auto overlay = std::make_unique<ModalOverlay>(enable_wallet, m_style.get(), m_parent.get());
        // The first show delivers the parent's size, as the main window's layout does.
        if (!m_parent->isVisible()) m_parent->show();
        return overlay;
    }

private Q_SLOTS:
    void initTestCase()
    {
        ChooseChainParams(ChainType::MAIN);
        QCOMPARE(Params().GetConsensus().nTargetBlockSpacing, SPACING);
        m_style.reset(PlatformStyle::forPlatform(QStringLiteral("other")));
        QVERIFY(m_style);
    }

    void init()
    {
        m_parent = std::make_unique<QWidget>();
        m_parent->resize(800, 600);
        SetMockTimeSeconds(NOW);
    }

    void cleanup()
    {
        m_parent.reset();
        SetMockTimeSeconds(0);
    }

    void formHasItsRowsAndButton()
    {
        auto overlay = MakeOverlay(/*enable_wallet=*/true);
        const struct {
            const char* caption;
            const char* caption_text;
            const char* value;
            const char* value_text;
        } rows[]{
            {"labelNumberOfBlocksLeft", "Number of blocks left", "numberOfBlocksLeft", "Unknown…"},
            {"labelLastBlockTime", "Last block time", "newestBlockDate", "Unknown…"},
            {"labelSyncDone", "Progress", "percentageProgress", "~"},
            {"labelProgressIncrease", "Progress increase per hour", "progressIncreasePerH", "calculating…"},
            {"labelEstimatedTimeLeft", "Estimated time left until synced", "expectedTimeLeft", "calculating…"},
        };
        for (const auto& row : rows) {
            QCOMPARE(Text(*overlay, row.caption), QString::fromUtf8(row.caption_text));
            QVERIFY(overlay->findChild<QLabel*>(QString::fromLatin1(row.caption))->font().bold());
            QCOMPARE(Text(*overlay, row.value), QString::fromUtf8(row.value_text));
        }
        auto* form = overlay->findChild<QFormLayout*>(QStringLiteral("formLayout"));
        QVERIFY(form);
        QCOMPARE(form->rowCount(), 6);
        QVERIFY(!form->itemAt(3, QFormLayout::LabelRole));
        QVERIFY(!form->itemAt(3, QFormLayout::FieldRole));
        QCOMPARE(form->itemAt(4, QFormLayout::FieldRole)->widget()->objectName(), QStringLiteral("progressIncreasePerH"));

        auto* button = overlay->findChild<QPushButton*>(QStringLiteral("closeButton"));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Hide"));
        QCOMPARE(button->shortcut(), QKeySequence(Qt::Key_Escape));
        QVERIFY(button->isDefault());
        QCOMPARE(button->focusPolicy(), Qt::StrongFocus);

        // The warning icon sits above the spacer of the icon column, at 48 x 48.
        auto* icon_column = overlay->findChild<QVBoxLayout*>(QStringLiteral("verticalLayoutIcon"));
        QVERIFY(icon_column);
        auto* icon = qobject_cast<QLabel*>(icon_column->itemAt(0)->widget());
        QVERIFY(icon);
        QCOMPARE(icon->pixmap(Qt::ReturnByValue).size(), QSize(48, 48));

        // With wallets the wallet warning shows; without, only the shorter text.
        QVERIFY(!overlay->findChild<QLabel*>(QStringLiteral("infoText"))->isHidden());
        auto no_wallet = MakeOverlay(/*enable_wallet=*/false);
        QVERIFY(no_wallet->findChild<QLabel*>(QStringLiteral("infoText"))->isHidden());
        QCOMPARE(Text(*no_wallet, "infoTextStrong"),
                 QStringLiteral("Halmiret is currently syncing.  It will download headers and blocks from peers and validate them until reaching the tip of the block chain."));
    }

    void rateAndTimeLeftFromTheReferenceSample()
    {
        // One sample: nothing to compare with.
        auto single = MakeOverlay();
        SampleAt(*single, 0, 0.5);
        QCOMPARE(Text(*single, "progressIncreasePerH"), QStringLiteral("calculating…"));
        QCOMPARE(Text(*single, "expectedTimeLeft"), QStringLiteral("calculating…"));
        QCOMPARE(Text(*single, "percentageProgress"), QStringLiteral("50.00%"));
        QCOMPARE(Text(*single, "newestBlockDate"), GUIUtil::DateTimeText(AtSeconds(NOW)));

        // Samples 700, 600 and 100 s old: the first one older than 500 s, from the newest
        // down, is the 600 s one (the oldest would give 0.5 over 700 s, the newest 0.125 over
        // 100 s).
        auto overlay = MakeOverlay();
        SampleAt(*overlay, 700, 0.25);
        SampleAt(*overlay, 600, 0.5);
        SampleAt(*overlay, 100, 0.625);
        SampleAt(*overlay, 0, 0.75);
        QCOMPARE(Text(*overlay, "progressIncreasePerH"), PerHour(0.25, 600'000));
        QCOMPARE(Text(*overlay, "progressIncreasePerH"), QStringLiteral("150.00%"));
        // (1 - 0.75) / 0.25 of the 600 s window is left.
        QCOMPARE(Text(*overlay, "expectedTimeLeft"), GUIUtil::NiceTimeSpanText(600));

        // All samples younger than 500 s: the oldest is the reference.
        auto young = MakeOverlay();
        SampleAt(*young, 400, 0.5);
        SampleAt(*young, 200, 0.625);
        SampleAt(*young, 0, 0.75);
        QCOMPARE(Text(*young, "progressIncreasePerH"), PerHour(0.25, 400'000));
        QCOMPARE(Text(*young, "expectedTimeLeft"), GUIUtil::NiceTimeSpanText(400));
    }

    void noProgressGivesNoEstimate()
    {
        const struct {
            const char* name;
            int64_t older_age;
            double older_progress;
        } cases[]{
            {"flat progress", 600, 0.75},
            {"falling progress", 600, 0.8},
            {"two samples of one moment", 0, 0.5},
        };
        for (const auto& c : cases) {
            auto overlay = MakeOverlay();
            SampleAt(*overlay, c.older_age, c.older_progress);
            SampleAt(*overlay, 0, 0.75);
            QVERIFY2(Text(*overlay, "expectedTimeLeft") == QStringLiteral("unknown"), c.name);
            QVERIFY2(Text(*overlay, "progressIncreasePerH") == QStringLiteral("0.00%"), c.name);
        }
    }

    void theSampleAfterTheLimitEvictsTheOldest()
    {
        auto overlay = MakeOverlay();
        // The oldest sample is the reference while it is held (nothing is older than 500 s).
        SampleAt(*overlay, 400, 0.0);
        for (size_t i = 1; i < ModalOverlay::MAX_SAMPLES; ++i) SampleAt(*overlay, 100, 0.5);
        // The 5001st still measures against it, then pushes it out.
        SampleAt(*overlay, 0, 0.75);
        QCOMPARE(Text(*overlay, "progressIncreasePerH"), PerHour(0.75, 400'000));
        SampleAt(*overlay, 0, 0.75);
        QCOMPARE(Text(*overlay, "progressIncreasePerH"), PerHour(0.25, 100'000));
    }

    void blocksLeftOrHeaderEstimate()
    {
        const struct {
            const char* name;
            int header_height;
            int64_t header_age_spacings;
            int block_height;
            const char* blocks_left;
            const char* time_left; // null: the rate's estimate stays
        } cases[]{
            {"23 spacings old", 1000, 23, 990, "10", nullptr},
            {"24 spacings old", 1000, 24, 990, "Unknown. Syncing Headers (1000, 97.6%)…", "Unknown…"},
            {"blocks above the header", 1000, 0, 1001, "Unknown. Syncing Headers (1000, 100.0%)…", "Unknown…"},
        };
        for (const auto& c : cases) {
            auto overlay = MakeOverlay();
            overlay->setBestHeaderHeight(c.header_height, AtSeconds(NOW - c.header_age_spacings * SPACING), false);
            SampleAt(*overlay, 600, 0.25, c.block_height);
            SampleAt(*overlay, 0, 0.5, c.block_height);
            QVERIFY2(Text(*overlay, "numberOfBlocksLeft") == QString::fromUtf8(c.blocks_left), c.name);
            const QString time_left = c.time_left ? QString::fromUtf8(c.time_left) : GUIUtil::NiceTimeSpanText(1200);
            QVERIFY2(Text(*overlay, "expectedTimeLeft") == time_left, c.name);
        }
    }

    void headerEstimateText()
    {
        const struct {
            int height;
            int64_t age_seconds;
            const char* text;
        } cases[]{
            {904, 96 * SPACING, "90.4"},
            {904, 96 * SPACING + SPACING - 1, "90.4"}, // whole spacings only
            {0, 1000 * SPACING, "0.0"},
            {1000, 0, "100.0"},
            // A header time ahead of the clock: nothing left, never a zero or negative divisor.
            {1000, -1000 * SPACING, "100.0"},
            {1000, -5000 * SPACING, "100.0"},
        };
        for (const auto& c : cases) {
            const int64_t left = ModalOverlay::EstimatedHeadersLeft(c.age_seconds, SPACING);
            QCOMPARE(ModalOverlay::HeaderProgressText(c.height, left), QString::fromLatin1(c.text));
        }

        auto overlay = MakeOverlay();
        overlay->setBestHeaderHeight(1000, AtSeconds(NOW + 1000 * SPACING), false);
        QCOMPARE(Text(*overlay, "numberOfBlocksLeft"), QStringLiteral("Unknown. Syncing Headers (1000, 100.0%)…"));

        // Lower heights are ignored; pre-synchronisation heights are shown but not kept.
        overlay->setBestHeaderHeight(10, AtSeconds(NOW), false);
        QCOMPARE(Text(*overlay, "numberOfBlocksLeft"), QStringLiteral("Unknown. Syncing Headers (1000, 100.0%)…"));
        overlay->setBestHeaderHeight(500, AtSeconds(NOW - 500 * SPACING), true);
        QCOMPARE(Text(*overlay, "numberOfBlocksLeft"), QStringLiteral("Unknown. Pre-syncing Headers (500, 50.0%)…"));
        SampleAt(*overlay, 0, 0.5, 1000);
        QCOMPARE(Text(*overlay, "numberOfBlocksLeft"), QStringLiteral("0"));
    }

    void dismissalHoldsUntilTheUserAsks()
    {
        auto overlay = MakeOverlay();
        QSignalSpy triggered(overlay.get(), &ModalOverlay::triggered);
        QVERIFY(!overlay->isVisible());

        overlay->setOverlayHidden(true, false); // already hidden
        QCOMPARE(triggered.count(), 0);
        overlay->setOverlayHidden(false, false);
        QVERIFY(overlay->isShown());
        QVERIFY(overlay->isVisible());
        QCOMPARE(triggered.count(), 1);
        QCOMPARE(triggered.takeFirst().at(0).toBool(), false);
        overlay->setOverlayHidden(false, false); // already shown
        QCOMPARE(triggered.count(), 0);
        QTRY_COMPARE(overlay->geometry(), m_parent->rect());

        overlay->findChild<QPushButton*>(QStringLiteral("closeButton"))->click();
        QVERIFY(!overlay->isShown());
        QCOMPARE(triggered.count(), 1);
        QCOMPARE(triggered.takeFirst().at(0).toBool(), true);
        QTRY_COMPARE(overlay->geometry(), m_parent->rect().translated(0, m_parent->height()));

        // The node is still behind: the main window asks again, the dismissal holds.
        overlay->setOverlayHidden(false, false);
        QVERIFY(!overlay->isShown());
        QCOMPARE(triggered.count(), 0);

        overlay->toggleVisibility();
        QVERIFY(overlay->isShown());
        QCOMPARE(triggered.count(), 1);
        QTRY_COMPARE(overlay->geometry(), m_parent->rect());
        overlay->toggleVisibility();
        QVERIFY(!overlay->isShown());
        overlay->setOverlayHidden(false, false);
        QVERIFY(!overlay->isShown());
    }

    void followsTheParent()
    {
        auto overlay = MakeOverlay();
        // Shown, it covers the whole parent; hidden, it waits just below the parent's bottom edge.
        const auto covering{[&] { return m_parent->rect(); }};
        const auto below{[&] { return m_parent->rect().translated(0, m_parent->height()); }};
        QCOMPARE(overlay->size(), m_parent->size());

        // Hidden before it was ever shown, and hidden after a slide: below the parent's area.
        m_parent->resize(m_parent->width() + 100, m_parent->height() + 100);
        QCOMPARE(overlay->geometry(), below());
        overlay->setOverlayHidden(false, true);
        QTRY_COMPARE(overlay->geometry(), covering());
        // What it holds fits in it at the default font.
        const QString misfit{LayoutMisfit(*m_parent)};
        QVERIFY2(misfit.isEmpty(), qPrintable(misfit));
        overlay->setOverlayHidden(true, true);
        QTRY_COMPARE(overlay->geometry(), below());
        m_parent->resize(m_parent->width() + 100, m_parent->height() + 50);
        // The slide's last frames may still be running under load; it must end below the new edge.
        QTRY_COMPARE(overlay->geometry(), below());

        // A resize during a hiding slide moves its end below the new bottom edge.
        overlay->setOverlayHidden(false, true);
        QTRY_COMPARE(overlay->geometry(), covering());
        overlay->setOverlayHidden(true, true);
        m_parent->resize(m_parent->width(), m_parent->height() + 50);
        QTRY_COMPARE(overlay->geometry(), below());

        // On a small or scaled screen (the page area of a 1024 x 600 screen at 150 %, and of the
        // window at its least size) its rows keep their height and scroll, the button in view.
        for (const QSize small : {QSize{683, 281}, QSize{640, 240}}) {
            m_parent->resize(small);
            overlay->setOverlayHidden(false, true);
            QTRY_COMPARE(overlay->geometry(), covering());
            const QString squeezed{LayoutMisfit(*m_parent)};
            QVERIFY2(squeezed.isEmpty(),
                     qPrintable(QString("%1x%2: ").arg(small.width()).arg(small.height()) + squeezed));
            const auto* button{overlay->findChild<QPushButton*>(QStringLiteral("closeButton"))};
            QVERIFY(overlay->rect().contains(QRect{button->mapTo(overlay.get(), QPoint{0, 0}), button->size()}));
            overlay->setOverlayHidden(true, true);
            QTRY_COMPARE(overlay->geometry(), below());
        }

        // It stays above children added later.
        auto* later = new QWidget(m_parent.get());
        (void)later;
        QCOMPARE(m_parent->children().last(), overlay.get());
    }

    void backdropDarkerOnDarkPalettes()
    {
        auto overlay = MakeOverlay();
        const struct {
            QColor background;
            const char* backdrop;
            const char* panel;
        } cases[]{
            {QColor(0x20, 0x20, 0x24), "#f0000000", "#f0202024"},
            {QColor(0xef, 0xef, 0xef), "#dc000000", "#f0efefef"},
        };
        for (const auto& c : cases) {
            QPalette palette = overlay->palette();
            palette.setColor(overlay->backgroundRole(), c.background);
            overlay->setPalette(palette);
            QCOMPARE(overlay->findChild<QWidget*>(QStringLiteral("bgWidget"))->styleSheet(),
                     QStringLiteral("#bgWidget { background: %1; }").arg(QString::fromLatin1(c.backdrop)));
            QCOMPARE(overlay->findChild<QWidget*>(QStringLiteral("contentWidget"))->styleSheet(),
                     QStringLiteral("#contentWidget { background: %1; border-radius: 6px; }").arg(QString::fromLatin1(c.panel)));
        }
    }

    void showOnScreen()
    {
        // For test/gui/screenshots.sh: the overlay in view over an 800 x 600 parent, with values
        // of a node far behind, on the real display for HALMIRET_QT_SHOW_MS milliseconds.
        const int show_ms = qEnvironmentVariableIntValue("HALMIRET_QT_SHOW_MS");
        if (show_ms <= 0) QSKIP("set HALMIRET_QT_SHOW_MS to show the overlay");
        m_parent->setWindowTitle(QStringLiteral("Synchronisation overlay"));
        m_parent->move(0, 340);
        auto overlay = MakeOverlay(/*enable_wallet=*/qEnvironmentVariableIsSet("HALMIRET_QT_SHOW_WALLET"));
        overlay->setBestHeaderHeight(120'000, AtSeconds(NOW - 30 * SPACING), false);
        SampleAt(*overlay, 900, 0.30, 52'000);
        SampleAt(*overlay, 0, 0.31, 54'000);
        overlay->setOverlayHidden(false, false);
        QTest::qWait(show_ms);
    }
};

GUI_TEST_CLASS(ModalOverlayTests)
#include "modaloverlay_tests.moc"

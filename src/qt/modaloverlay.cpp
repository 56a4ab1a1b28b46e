/*
 * Turns two feeds, best headers and new tips, into the texts of the form, and moves the whole
 * widget in and out of its parent's area. setBestHeaderHeight keeps the highest header seen, and
 * updateSyncProgress needs that height and time to decide between a block count and a header
 * estimate. Visibility changes pass through setOverlayHidden, which alone flips m_shown; the event
 * filter reads that flag to place a hidden overlay and to hold the focus. The dismissal flag is
 * set after a hide and is not cleared again.
 */
#include <qt/modaloverlay.h>

#include "ui_modaloverlay.h"

#include <kernel/chainparams_select.h>
#include <qt/guiutil_format.h>
#include <qt/guiutil_widgets.h>
#include <qt/scrollingbody.h>
#include <util/time.h>

#include <QColor>
#include <QEasingCurve>
#include <QEvent>
#include <QPoint>
#include <QResizeEvent>
#include <QScrollArea>

#include <algorithm>
#include <chrono>

namespace {
int64_t NowMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(NodeClock::now().time_since_epoch()).count();
}

// Seconds per block of the selected chain; it becomes the divisor in EstimatedHeadersLeft, so it
// must not be zero.
int64_t TargetSpacing() { return Params().GetConsensus().nTargetBlockSpacing; }
} // namespace

// setupUi has to run first, because the later steps use the widgets it creates. A null parent is
// accepted: event() then installs the filter once a parent is set.
ModalOverlay::ModalOverlay(bool enable_wallet, const PlatformStyle* platform_style, QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::ModalOverlay>()), m_platform_style(platform_style)
{
    m_ui->setupUi(this);

    auto* warning_icon = new GUIUtil::ThemedLabel(m_platform_style, this);
    warning_icon->setIconImage(QStringLiteral(":/icons/warning"), 48, 48);
    m_ui->verticalLayoutIcon->insertWidget(0, warning_icon);

    connect(m_ui->closeButton, &QPushButton::clicked, this, &ModalOverlay::closeClicked);
    if (parent) {
        parent->installEventFilter(this);
        raise();
    }
    m_ui->closeButton->installEventFilter(this);
    // The overlay takes the size of the page area under it, which on a small or scaled screen is
    // less than its texts and rows need: they scroll, above the button, rather than being
    // squeezed over one another. The area is see-through, so the box keeps its own colour.
    GUIUtil::ScrollBodyToFit(m_ui->contentWidget, QSize{0, 0});
    // The cast gives null when the body is not inside a QScrollArea, and the backgrounds then stay
    // as they are.
    if (auto* area = qobject_cast<QScrollArea*>(GUIUtil::ScrollingBodyOf(m_ui->contentWidget))) {
        area->viewport()->setAutoFillBackground(false);
        area->widget()->setAutoFillBackground(false);
    }

    m_progress_samples.clear();
    setVisible(false);
    if (!enable_wallet) {
        m_ui->infoText->setVisible(false);
        m_ui->infoTextStrong->setText(tr("%1 is currently syncing.  It will download headers and blocks from peers and validate them until reaching the tip of the block chain.")
                                          .arg(QStringLiteral("Halmiret")));
    }

    // The animation drives the widget's own position. Until the first slide its end value is unset
    // and reads as y = 0, so the resize handling leaves it alone.
    m_slide_animation.setTargetObject(this);
    m_slide_animation.setPropertyName("pos");
    m_slide_animation.setDuration(300);
    m_slide_animation.setEasingCurve(QEasingCurve::OutQuad);
    applyThemeColors();
}

ModalOverlay::~ModalOverlay() = default;

// Watches the parent and the close button without consuming anything: the event always goes on to
// the base class and then to its target.
bool ModalOverlay::eventFilter(QObject* obj, QEvent* ev)
{
    if (obj == parent()) {
        if (ev->type() == QEvent::Resize) {
            const QSize size = static_cast<QResizeEvent*>(ev)->size();
            // The backdrop's border around the box gives way on a small page area.
            const int border{std::clamp(std::min(size.width(), size.height()) / 10, 8, 60)};
            // A tenth of the shorter side, held within 8 to 60 pixels: 400x300 gives 30, 1000x700
            // gives 60 instead of 70, and 50x50 gives 8 instead of 5.
            m_ui->verticalLayoutMain->setContentsMargins(border, border, border, border);
            // Must precede the placement below, which reads the new height() to find the bottom
            // edge.
            resize(size);
            // A hidden overlay waits just below the parent's visible area, out of sight.
            if (!m_shown) setGeometry(0, height(), width(), height());
            // A hiding slide that is under way must end below the new bottom edge.
            if (m_slide_animation.endValue().toPoint().y() > 0) m_slide_animation.setEndValue(QPoint(0, height()));
        } else if (ev->type() == QEvent::ChildAdded) {
            // Qt stacks a new child on top of its siblings, so the overlay has to be lifted again.
            raise();
        }
    }
    if (obj == m_ui->closeButton && ev->type() == QEvent::FocusOut && m_shown) {
        m_ui->closeButton->setFocus(Qt::OtherFocusReason);
    }
    return QWidget::eventFilter(obj, ev);
}

bool ModalOverlay::event(QEvent* ev)
{
    // At this point parent() is still the old parent, the last chance to take the filter off it;
    // at ParentChange it is already the new one.
    if (ev->type() == QEvent::ParentAboutToChange) {
        if (parent()) parent()->removeEventFilter(this);
    } else if (ev->type() == QEvent::ParentChange) {
        if (parent()) {
            parent()->installEventFilter(this);
            raise();
        }
    }
    return QWidget::event(ev);
}

void ModalOverlay::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) applyThemeColors();
    QWidget::changeEvent(e);
}

void ModalOverlay::applyThemeColors()
{
    const QColor bg = palette().color(backgroundRole());
    const QColor backdrop = GUIUtil::IsDarkColor(bg) ? QColor(0, 0, 0, 240) : QColor(0, 0, 0, 220);
    // HexArgb keeps the alpha in the text: black with alpha 240 becomes #f0000000. The plain
    // colour name would lose it and make the layer opaque. The id selector keeps the rule off
    // child widgets.
    m_ui->bgWidget->setStyleSheet(QStringLiteral("#bgWidget { background: %1; }").arg(backdrop.name(QColor::HexArgb)));
    const QColor panel(bg.red(), bg.green(), bg.blue(), 240);
    m_ui->contentWidget->setStyleSheet(
        QStringLiteral("#contentWidget { background: %1; border-radius: 6px; }").arg(panel.name(QColor::HexArgb)));
}

int64_t ModalOverlay::EstimatedHeadersLeft(int64_t header_age_seconds, int64_t target_spacing)
{
    // A header time ahead of the clock would give a negative count, and at minus the height a
    // zero divisor below: nothing is left then.
    return std::max<int64_t>(header_age_seconds / target_spacing, 0);
}

QString ModalOverlay::HeaderProgressText(int height, int64_t headers_left)
{
    // Widened before the multiplication: a height of 3,000,000 times 1000 no longer fits a 32-bit
    // int. The division truncates, so 904 with 96 left gives 904 and "90.4", while 999,999 with
    // one left stays at "99.9".
    const int64_t n = height;
    const int64_t permille = n == 0 ? 0 : n * 1000 / (n + headers_left);
    return QString::number(permille / 10) + QLatin1Char('.') + QString::number(permille % 10);
}

QString ModalOverlay::headerEstimateText(const QString& format, int count, const QDateTime& block_date) const
{
    const int64_t age = NowMillis() / 1000 - block_date.toSecsSinceEpoch();
    return format.arg(count).arg(HeaderProgressText(count, EstimatedHeadersLeft(age, TargetSpacing())));
}

void ModalOverlay::showHeaderSyncEstimate()
{
    m_ui->numberOfBlocksLeft->setText(
        headerEstimateText(tr("Unknown. Syncing Headers (%1, %2%)…"), m_known_header_height, m_known_header_time));
}

void ModalOverlay::showHeaderPresyncEstimate(int count, const QDateTime& block_date)
{
    m_ui->numberOfBlocksLeft->setText(headerEstimateText(tr("Unknown. Pre-syncing Headers (%1, %2%)…"), count, block_date));
}

void ModalOverlay::setBestHeaderHeight(int count, const QDateTime& block_date, bool presync)
{
    if (presync) {
        showHeaderPresyncEstimate(count, block_date);
        return;
    }
    // Strictly greater, so a repeated or lower height changes neither the stored pair nor the
    // text. The stored time stays invalid until a first height above 0 arrives.
    if (count > m_known_header_height) {
        m_known_header_height = count;
        m_known_header_time = block_date;
        showHeaderSyncEstimate();
    }
}

void ModalOverlay::updateSyncProgress(int count, const QDateTime& block_date, double verification_progress)
{
    const int64_t now = NowMillis();
    m_progress_samples.emplace_front(now, verification_progress);

    if (m_progress_samples.size() >= 2) {
        // Starts at the oldest sample and walks from new to old, stopping at the first one outside
        // the window. With samples aged 0, 200, 510 and 900 seconds, the one aged 510 is chosen.
        auto reference = std::prev(m_progress_samples.end());
        for (auto it = std::next(m_progress_samples.begin()); it != m_progress_samples.end(); ++it) {
            if (it->first < now - SAMPLE_WINDOW_MS) {
                reference = it;
                break;
            }
        }
        const double dp = m_progress_samples.front().second - reference->second;
        const int64_t dt = m_progress_samples.front().first - reference->first;
        // Minus one stands for unknown. Example: progress going from 0.50 to 0.51 in 100,000 ms
        // leaves 0.49 / 0.01 * 100,000 = 4,900,000 ms, at 36 percentage points per hour.
        int64_t remaining_msecs = -1;
        double per_hour = 0;
        // Samples of one millisecond (or a clock set back) give no rate: the division would show
        // an infinite or negative one.
        if (dp > 0 && dt > 0) {
            remaining_msecs = static_cast<int64_t>((1.0 - verification_progress) / dp * dt);
            per_hour = dp / dt * 1000 * 3600 * 100;
        }
        m_ui->progressIncreasePerH->setText(QString::number(per_hour, 'f', 2) + QLatin1Char('%'));
        m_ui->expectedTimeLeft->setText(remaining_msecs < 0 ? QObject::tr("unknown")
                                                            : GUIUtil::NiceTimeSpanText(static_cast<int64_t>(remaining_msecs / 1000.0)));
        // Cuts the oldest samples off the back. This has to follow the last use of the reference,
        // which may be one of them.
        if (m_progress_samples.size() > MAX_SAMPLES) m_progress_samples.resize(MAX_SAMPLES);
    }

    m_ui->newestBlockDate->setText(GUIUtil::DateTimeText(block_date));
    m_ui->percentageProgress->setText(QString::number(verification_progress * 100, 'f', 2) + QLatin1Char('%'));

    if (!m_known_header_time.isValid()) return;
    const int64_t age = now / 1000 - m_known_header_time.toSecsSinceEpoch();
    const int64_t headers_left = EstimatedHeadersLeft(age, TargetSpacing());
    // With a known header at 1000 and a tip at 990 the label reads 10. A tip above the known
    // header would make that difference negative, so it falls back to the estimate.
    if (headers_left > HEADER_HEIGHT_DELTA_SYNC || m_known_header_height < count) {
        showHeaderSyncEstimate();
        // Overwrites the time left written from the samples above.
        m_ui->expectedTimeLeft->setText(tr("Unknown…"));
    } else {
        m_ui->numberOfBlocksLeft->setText(QString::number(m_known_header_height - count));
    }
}

void ModalOverlay::setOverlayHidden(bool hide, bool user)
{
    if ((m_shown && !hide) || (!m_shown && hide) || (!hide && m_dismissed_by_user && !user)) return;

    Q_EMIT triggered(hide);

    // Hiding only moves the widget below the parent's area and leaves it visible to Qt, so this is
    // needed only for the first show after construction.
    if (!hide && !isVisible()) setVisible(true);

    m_slide_animation.setStartValue(QPoint(0, hide ? 0 : height()));
    m_slide_animation.setEndValue(QPoint(0, hide ? height() : 0));
    m_slide_animation.start(QAbstractAnimation::KeepWhenStopped);
    // Changed after the signal, so a directly connected slot still sees the old state in
    // isShown(), and before the focus call, since the filter holds the focus only while this is
    // set.
    m_shown = !hide;
    if (m_shown) m_ui->closeButton->setFocus(Qt::OtherFocusReason);
}

void ModalOverlay::toggleVisibility()
{
    setOverlayHidden(m_shown, /*user=*/true);
    // Reads the state after the call: false here means the overlay has just been told to hide.
    if (!m_shown) m_dismissed_by_user = true;
}

void ModalOverlay::closeClicked()
{
    setOverlayHidden(true, /*user=*/false);
    // Set even when the overlay was already hidden and the call above returned early; later
    // automatic shows are then ignored.
    m_dismissed_by_user = true;
}

#ifndef HALMIRET_QT_MODALOVERLAY_H
#define HALMIRET_QT_MODALOVERLAY_H

// The translucent layer that slides over the main window's central area while the node catches
// up: it warns that recent transactions may be missing and shows the blocks left (or, while
// headers still arrive, an estimate of the header download), the newest block's time, the
// verification progress, the progress per hour and the time left.
//
// The overlay follows its parent: it takes the parent's size on every resize, stays above the
// parent's other children, and keeps the keyboard focus on its "Hide" button while shown. It
// hides by sliding down out of the parent's area and shows by sliding back up (300 ms). Once the
// user hid it, only a user request (toggleVisibility) shows it again.
//
// Time is the node's clock (it honours a mock time), read once per update. The rate and the time
// left come from the newest sample and the first one older than 500 seconds (or the oldest);
// at most 5000 samples are held. Interface thread only; the main window feeds it from queued
// node notifications.

#include <QDateTime>
#include <QPropertyAnimation>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

class PlatformStyle;
class QEvent;
class QObject;
namespace Ui {
class ModalOverlay;
}

class ModalOverlay : public QWidget
{
    Q_OBJECT

public:
    /** The most samples held; the oldest goes first. */
    static constexpr size_t MAX_SAMPLES{5000};
    /** Samples younger than this (ms) are used as the reference only when none is older. */
    static constexpr int64_t SAMPLE_WINDOW_MS{500'000};
    /** Up to this many target spacings of header age, the blocks left are counted from the
     *  known header; beyond, the header download is still estimated. */
    static constexpr int64_t HEADER_HEIGHT_DELTA_SYNC{23};

    /** Builds the form on itself, hidden. `platform_style` is referred to, not owned, and must
     *  outlive the overlay. Without wallets the wallet warning gives way to a shorter text. */
    ModalOverlay(bool enable_wallet, const PlatformStyle* platform_style, QWidget* parent);
    ~ModalOverlay() override;

    ModalOverlay(const ModalOverlay&) = delete;
    ModalOverlay& operator=(const ModalOverlay&) = delete;

    /** A best header. Pre-synchronisation heights are shown and not kept; other heights are kept
     *  only when above the known one. */
    void setBestHeaderHeight(int count, const QDateTime& block_date, bool presync);
    /** A new active tip: records a progress sample and refreshes every value. */
    void updateSyncProgress(int count, const QDateTime& block_date, double verification_progress);
    /** Starts sliding out (`hide`) or in. Ignored when already in that state, and a show that
     *  is not the user's after the user dismissed the overlay. Emits triggered(hide) first. */
    void setOverlayHidden(bool hide, bool user);

    /** In view or sliding into view. */
    bool isShown() const { return m_shown; }

    /** The headers still to come for a header `header_age_seconds` old (negative when ahead of
     *  the clock): whole target spacings, never below 0. */
    static int64_t EstimatedHeadersLeft(int64_t header_age_seconds, int64_t target_spacing);
    /** The share of `height` in height plus `headers_left` as per-mille text, "90.4"; "0.0"
     *  for height 0 and "100.0" when nothing is left. */
    static QString HeaderProgressText(int height, int64_t headers_left);

public Q_SLOTS:
    /** The user's re-open or hide request: shows a hidden overlay even after a dismissal. */
    void toggleVisibility();
    /** "Hide" or Escape. */
    void closeClicked();

Q_SIGNALS:
    /** True when the overlay starts to hide, false when it starts to show. */
    void triggered(bool hidden);

protected:
    bool event(QEvent* ev) override;
    bool eventFilter(QObject* obj, QEvent* ev) override;
    void changeEvent(QEvent* e) override;

private:
    void applyThemeColors();
    void showHeaderSyncEstimate();
    void showHeaderPresyncEstimate(int count, const QDateTime& block_date);
    /** "Unknown. … Headers (%1, %2%)…" text for `format`. */
    QString headerEstimateText(const QString& format, int count, const QDateTime& block_date) const;

    std::unique_ptr<Ui::ModalOverlay> m_ui;
    int m_known_header_height{0};
    QDateTime m_known_header_time;
    /** (milliseconds since the epoch, verification progress), newest first. */
    std::deque<std::pair<int64_t, double>> m_progress_samples;
    bool m_shown{false};
    bool m_dismissed_by_user{false};
    QPropertyAnimation m_slide_animation;
    const PlatformStyle* m_platform_style;
};

#endif

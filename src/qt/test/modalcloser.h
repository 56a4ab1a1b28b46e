#ifndef HALMIRET_QT_TEST_MODALCLOSER_H
#define HALMIRET_QT_TEST_MODALCLOSER_H

// Answers the modal windows that the code under test opens and waits on, in order. Each step is
// offered the application's active modal widget every few milliseconds until it reports that it
// has dealt with it; a step that is shown a window it does not expect (or one not ready yet)
// answers false and is asked again. Message boxes seen by the box step are recorded. A step that
// has not finished within STEP_LIMIT_MS rejects the modal dialog, so that a broken case fails
// instead of hanging, and is dropped.

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

class ModalCloser
{
public:
    /** Deals with one modal window; false to be offered the active one again later. */
    using Step = std::function<bool(QWidget* modal)>;
    static constexpr qint64 STEP_LIMIT_MS{20'000};

    struct Box {
        QString title;
        QString text;
    };

    ModalCloser()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start(10);
    }

    /** Queues a step for the next modal window. */
    ModalCloser& Then(Step step)
    {
        m_steps.push_back(std::move(step));
        return *this;
    }

    /** Queues a step for a message box: records its title and text, then presses `button`. */
    ModalCloser& ThenPressInBox(QMessageBox::StandardButton button)
    {
        return Then([this, button](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box || !box->button(button)) return false;
            m_boxes.push_back({box->windowTitle(), box->text()});
            box->button(button)->click();
            return true;
        });
    }

    /** The message boxes answered so far. */
    const std::vector<Box>& Boxes() const { return m_boxes; }
    /** Whether every queued step has run. */
    bool Done() const { return m_steps.empty(); }
    /** Whether a step ran out of time. */
    bool TimedOut() const { return m_timed_out; }

private:
    void Poll()
    {
        if (m_busy || m_steps.empty()) return;
        if (!m_step_clock.isValid()) m_step_clock.start();
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        if (m_step_clock.elapsed() > STEP_LIMIT_MS) {
            m_timed_out = true;
            m_steps.pop_front();
            m_step_clock.invalidate();
            if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
            return;
        }
        Step step = m_steps.front();
        // A step that opens a window of its own runs an event loop: the timer must not re-enter.
        m_busy = true;
        const bool done = step(modal);
        m_busy = false;
        if (done) {
            m_steps.pop_front();
            m_step_clock.invalidate();
        }
    }

    QTimer m_timer;
    bool m_busy{false};
    bool m_timed_out{false};
    QElapsedTimer m_step_clock;
    std::deque<Step> m_steps;
    std::vector<Box> m_boxes;
};

#endif

#ifndef HALMIRET_QT_TEST_MODALCLOSER_H
#define HALMIRET_QT_TEST_MODALCLOSER_H

// Answers the modal windows that the code under test opens and waits on, in order. Each step is
// offered the application's active modal widget every few milliseconds until it reports that it
// has dealt with it; a step that is shown a window it does not expect (or one not ready yet)
// answers false and is asked again. Message boxes seen by the box step are recorded. A step that
// has not finished within STEP_LIMIT_MS rejects the modal dialog, so that a broken case fails
// instead of hanging, and is dropped; Done() then stays false.

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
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
        QString informative;
    };

    /** A file dialog as it was first shown. */
    struct FileDialog {
        QString title;
        QStringList filters;
        QString directory;
        QString name; //!< the name it suggested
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

    /** Queues a step for a message box: records its title, text and informative text, then
     *  presses `button`. */
    ModalCloser& ThenPressInBox(QMessageBox::StandardButton button)
    {
        return Then([this, button](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box || !box->button(button)) return false;
            m_boxes.push_back({box->windowTitle(), box->text(), box->informativeText()});
            box->button(button)->click();
            return true;
        });
    }

    /** Queues a step for a file dialog: records it, selects `filter` when one is given, types
     *  `path` into its name field and accepts. Typing goes to the field itself: selectFile() leaves
     *  a focused field alone. A dialog still open afterwards (its directory model loads on a thread
     *  of its own and can change the field) is offered again and the name typed afresh. */
    ModalCloser& ThenChooseFile(const QString& path, const QString& filter = QString())
    {
        return Then([this, path, filter, recorded = std::make_shared<bool>(false)](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            auto* name = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
            if (!name) return false;
            if (!*recorded) Record(*dialog, *name);
            *recorded = true;
            if (!filter.isEmpty()) dialog->selectNameFilter(filter);
            name->setText(path);
            static_cast<QDialog*>(dialog)->accept(); // the file dialog's own, protected there
            return !dialog->isVisible();
        });
    }

    /** Queues a step for a file dialog: records it and cancels. */
    ModalCloser& ThenCancelFile()
    {
        return Then([this](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            auto* name = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
            if (!name) return false;
            Record(*dialog, *name);
            dialog->reject();
            return true;
        });
    }

    /** The message boxes answered so far. */
    const std::vector<Box>& Boxes() const { return m_boxes; }
    /** The file dialogs answered so far. */
    const std::vector<FileDialog>& FileDialogs() const { return m_file_dialogs; }
    /** Whether every queued step has run, none of them out of time. */
    bool Done() const { return m_steps.empty() && !m_timed_out; }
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

    void Record(const QFileDialog& dialog, const QLineEdit& name)
    {
        m_file_dialogs.push_back(
            {dialog.windowTitle(), dialog.nameFilters(), dialog.directory().absolutePath(), name.text()});
    }

    QTimer m_timer;
    bool m_busy{false};
    bool m_timed_out{false};
    QElapsedTimer m_step_clock;
    std::deque<Step> m_steps;
    std::vector<Box> m_boxes;
    std::vector<FileDialog> m_file_dialogs;
};

#endif

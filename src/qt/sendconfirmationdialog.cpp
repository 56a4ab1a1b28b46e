/*
 * Runs a modal question whose confirming button unlocks only after a countdown. exec builds the
 * buttons, sets both button pointers and starts a one-second timer; each tick goes through
 * countDown to updateButtons, which derives both texts and enabled states from m_seconds_left.
 * updateButtons needs m_confirm_button, so it may run only after exec has set it. Changes to the
 * button ids or the cancel choice must come before exec.
 */
#include <qt/sendconfirmationdialog.h>

#include <QAbstractButton>
#include <QPushButton>
#include <QTextEdit>

SendConfirmationDialog::SendConfirmationDialog(const QString& title, const QString& text, const QString& informative_text,
                                               const QString& detailed_text, int delay_seconds, bool enable_send,
                                               bool always_show_unsigned, QWidget* parent)
    : QMessageBox{parent}, m_confirm_text{tr("Send")}, m_seconds_left{delay_seconds},
      m_offer_unsigned{!enable_send || always_show_unsigned}, m_send_allowed{enable_send}, m_unsigned_text{tr("Create Unsigned")}
{
    setIcon(QMessageBox::Question);
    setWindowTitle(title);
    setText(text);
    setInformativeText(informative_text);
    setDetailedText(detailed_text);
    // Qt shows the details as plain text; the recipient lines are HTML.
    if (auto* details = findChild<QTextEdit*>()) details->setHtml(detailed_text);
}

int SendConfirmationDialog::exec()
{
    setStandardButtons(m_confirm_id | m_cancel_id);
    m_confirm_button = button(m_confirm_id);
    // Re-added buttons are no longer found by their standard id: keep the pointer.
    QAbstractButton* cancel_button{button(m_cancel_id)};
    if (m_confirm_id != QMessageBox::Yes || m_cancel_id != QMessageBox::Cancel) {
        // Other pairs than (Yes, Cancel) would get Qt's roles for those buttons; give them the
        // confirming and declining roles.
        removeButton(cancel_button);
        addButton(cancel_button, QMessageBox::NoRole);
        setEscapeButton(cancel_button);
        removeButton(m_confirm_button);
        addButton(m_confirm_button, QMessageBox::YesRole);
    }
    if (m_offer_unsigned) addButton(QMessageBox::Save);
    setDefaultButton(qobject_cast<QPushButton*>(cancel_button));
    // Must come before updateButtons, which overwrites the button's own text with m_confirm_text.
    if (m_confirm_text.isEmpty()) m_confirm_text = m_confirm_button->text();
    m_unsigned_button = m_offer_unsigned ? button(QMessageBox::Save) : nullptr;
    // Called once before the first tick, so the box opens already locked with the full count, or
    // unlocked at once when the delay is zero or less.
    updateButtons();
    connect(&m_countdown, &QTimer::timeout, this, &SendConfirmationDialog::countDown);
    m_countdown.start(1000);

    QMessageBox::exec();
    QAbstractButton* clicked{clickedButton()};
    int result{QMessageBox::Cancel};
    // The result follows from which button was clicked, not from its id, so a custom confirming
    // button still gives Yes. The null check matters because m_unsigned_button is null when that
    // choice is not offered.
    if (clicked && clicked == m_unsigned_button) {
        result = QMessageBox::Save;
    } else if (clicked && clicked == m_confirm_button) {
        result = QMessageBox::Yes;
    }
    m_countdown.stop();
    // Needs a box created with new; after this line no member may be used, which is why the result
    // is a local.
    if (m_self_delete) delete this;
    return result;
}

void SendConfirmationDialog::countDown()
{
    // With a delay of 3 the texts show 3, 2, 1 and the third tick unlocks. With a delay of 0 the
    // first tick gives -1 and just stops the timer.
    --m_seconds_left;
    updateButtons();
    if (m_seconds_left <= 0) m_countdown.stop();
}

void SendConfirmationDialog::updateButtons()
{
    if (m_seconds_left > 0) {
        m_confirm_button->setEnabled(false);
        // The count is left out when sending is not allowed, as this button will stay disabled
        // after the countdown too.
        m_confirm_button->setText(m_send_allowed ? m_confirm_text + " (" + QString::number(m_seconds_left) + ")" : m_confirm_text);
        if (m_unsigned_button) {
            m_unsigned_button->setEnabled(false);
            m_unsigned_button->setText(m_unsigned_text + " (" + QString::number(m_seconds_left) + ")");
        }
    } else {
        m_confirm_button->setEnabled(m_send_allowed);
        m_confirm_button->setText(m_confirm_text);
        if (m_unsigned_button) {
            m_unsigned_button->setEnabled(true);
            m_unsigned_button->setText(m_unsigned_text);
        }
    }
}

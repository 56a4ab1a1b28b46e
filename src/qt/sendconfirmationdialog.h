#ifndef HALMIRET_QT_SENDCONFIRMATIONDIALOG_H
#define HALMIRET_QT_SENDCONFIRMATIONDIALOG_H

// A question box whose confirming button (and, when offered, a "Create Unsigned" button) stays
// disabled for a number of seconds, counting down in its text. exec gives QMessageBox::Yes for
// the confirming button, QMessageBox::Save for "Create Unsigned" and QMessageBox::Cancel for
// anything else (the cancel button, Escape, closing). The cancel button is the default. A box is
// executed once; with setSelfDelete it deletes itself as exec returns. Interface thread only.

#include <QMessageBox>
#include <QString>
#include <QTimer>

class QAbstractButton;
class QWidget;

/** The seconds a payment's confirmation stays locked. */
inline constexpr int SEND_CONFIRM_DELAY{3};

class SendConfirmationDialog : public QMessageBox
{
    Q_OBJECT

public:
    /** "Create Unsigned" is offered when sending is not allowed or `always_show_unsigned`. */
    SendConfirmationDialog(const QString& title, const QString& text, const QString& informative_text,
                           const QString& detailed_text, int delay_seconds, bool enable_send,
                           bool always_show_unsigned, QWidget* parent = nullptr);

    int exec() override;

    void setSelfDelete(bool self_delete) { m_self_delete = self_delete; }
    /** The confirming button's text (empty: its standard text) and standard button. */
    void setConfirmButton(const QString& text, QMessageBox::StandardButton id)
    {
        m_confirm_text = text;
        m_confirm_id = id;
    }
    /** The standard button that declines; it is the default and the escape button. */
    void setCancelButton(QMessageBox::StandardButton id) { m_cancel_id = id; }

private Q_SLOTS:
    void countDown();
    void updateButtons();

private:
    bool m_self_delete{false};
    QString m_confirm_text;
    QMessageBox::StandardButton m_confirm_id{QMessageBox::Yes};
    QMessageBox::StandardButton m_cancel_id{QMessageBox::Cancel};
    QAbstractButton* m_confirm_button{nullptr};
    QAbstractButton* m_unsigned_button{nullptr};
    QTimer m_countdown;
    int m_seconds_left;
    bool m_offer_unsigned;
    bool m_send_allowed;
    QString m_unsigned_text;
};

#endif

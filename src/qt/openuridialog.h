#ifndef HALMIRET_QT_OPENURIDIALOG_H
#define HALMIRET_QT_OPENURIDIALOG_H

// The small modal "Open payment URI" dialog: the user types or pastes a "halmiret:" URI. It
// closes with OK only for text that parses as a payment URI (else the field is marked invalid)
// and hands back that text unchanged; it neither checks the address for the network nor starts
// a payment, which the payment-URI handler does with the text. Interface thread only.

#include <QDialog>
#include <QString>

class PlatformStyle;
class QEvent;

namespace Ui {
class OpenURIDialog;
} // namespace Ui

class OpenURIDialog : public QDialog
{
    Q_OBJECT

public:
    OpenURIDialog(const PlatformStyle* platform_style, QWidget* parent);
    ~OpenURIDialog() override;

    /** The field's text, untrimmed. */
    QString uriText() const;

protected Q_SLOTS:
    void accept() override;
    /** Recolours the paste icon when the palette changes. */
    void changeEvent(QEvent* e) override;

private:
    Ui::OpenURIDialog* m_ui;
    const PlatformStyle* m_platform_style;
};

#endif

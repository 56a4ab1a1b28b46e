#ifndef HALMIRET_QT_SIGNVERIFYMESSAGEDIALOG_H
#define HALMIRET_QT_SIGNVERIFYMESSAGEDIALOG_H

// The two-tab dialog for message signatures. On the sign tab the user proves control of one of
// the wallet's addresses by signing a text with it: a legacy key-hash address signs in the
// legacy compact form, every other address in the simple form of BIP 322. On the verify tab
// anyone checks a signature against an address and a message; that needs no wallet. Every
// outcome is a status line in the tab, coloured in the theme's error or success colour; a
// signature that cannot be read marks the signature field invalid.
//
// The sign tab's address picker lists only legacy key-hash addresses from a table made for this
// dialog; the wallet model's own address table stays complete for every other page. Signatures,
// addresses and messages are outside input: whatever they hold ends as a status, never as an
// error of the dialog. Interface thread only; signing may ask for the passphrase first.

#include <QColor>
#include <QDialog>
#include <QString>

class PlatformStyle;
class QEvent;
class QLabel;
class WalletModel;

namespace Ui {
class SignVerifyMessageDialog;
} // namespace Ui

/** The two colours of a status line in one theme. */
struct StatusLabelColors {
    QColor error;
    QColor success;
};

extern const StatusLabelColors LIGHT_STATUS_COLORS;
extern const StatusLabelColors DARK_STATUS_COLORS;

class SignVerifyMessageDialog : public QDialog
{
    Q_OBJECT

public:
    SignVerifyMessageDialog(const PlatformStyle* platform_style, QWidget* parent);
    ~SignVerifyMessageDialog() override;

    /** The model is not owned; without one the sign tab does nothing, the verify tab works. */
    void setModel(WalletModel* model);
    /** Puts `address` into the sign tab's address field and focuses the message. */
    void presetSignAddress(const QString& address);
    /** Puts `address` into the verify tab's address field and focuses the message. */
    void presetVerifyAddress(const QString& address);
    void openSignTab(bool show);
    void openVerifyTab(bool show);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private Q_SLOTS:
    void on_addressBookButton_SM_clicked();
    void on_pasteButton_SM_clicked();
    void on_signMessageButton_SM_clicked();
    void on_copySignatureButton_SM_clicked();
    void on_clearButton_SM_clicked();
    void on_addressBookButton_VM_clicked();
    void on_verifyMessageButton_VM_clicked();
    void on_clearButton_VM_clicked();

private:
    void setButtonIcons();
    /** Shows `text` in `label` in the current theme's error or success colour. */
    void setStatus(QLabel* label, bool success, const QString& text);
    /** Swaps a coloured status to the current theme's colour of the same meaning. */
    void updateStatusLabelColor(QLabel* label);
    void applyThemeColors();

    Ui::SignVerifyMessageDialog* m_ui;
    WalletModel* m_model{nullptr};
    const PlatformStyle* m_platform_style;
    const StatusLabelColors* m_theme_colors{nullptr};
};

#endif

#ifndef HALMIRET_QT_CREATEWALLETDIALOG_H
#define HALMIRET_QT_CREATEWALLETDIALOG_H

// The dialog that collects the name and options of a new wallet. It calls nothing of the
// wallet: its creator hands it the node's external signers, shows it, and once it is accepted
// reads the choices back through the accessors. The check boxes keep each other consistent,
// each rule running synchronously (and chaining) whenever a box changes: an encrypted wallet or
// a blank one never has private keys disabled, and an external-signer wallet is unencrypted,
// not blank and without private keys. Only descriptor wallets are made, so the descriptor
// option is fixed on and hidden. OK follows the user's last edit of the name (non-empty), or is
// enabled by a signer. Interface thread only.

#include <QDialog>
#include <QString>

#include <memory>
#include <vector>

namespace interfaces {
class ExternalSigner;
} // namespace interfaces

namespace Ui {
class CreateWalletDialog;
} // namespace Ui

class CreateWalletDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CreateWalletDialog(QWidget* parent);
    ~CreateWalletDialog() override;

    /** Called once before the dialog is shown, with an empty list when there are none; a
     *  signer turns the external-signer option on and names the wallet after the first one. */
    void setExternalSigners(const std::vector<std::unique_ptr<interfaces::ExternalSigner>>& signers);

    /** As typed, not trimmed. */
    QString walletNameText() const;
    bool encryptWalletChecked() const;
    bool disablePrivateKeysChecked() const;
    bool blankWalletChecked() const;
    /** Always true. */
    bool descriptorWalletChecked() const;
    bool externalSignerChecked() const;

private:
    Ui::CreateWalletDialog* m_ui;
    bool m_signers_available{false};
};

#endif

#ifndef HALMIRET_QT_SWEEPPRIVKEYDIALOG_H
#define HALMIRET_QT_SWEEPPRIVKEYDIALOG_H

// Moves the funds of typed-in private keys (WIF, one per line) into a loaded wallet through the
// node's "sweepprivkeys" command. The command runs on a worker thread so the window stays
// responsive; its outcome comes back as sweepComplete, handled on the interface thread. The key
// box keeps no undo history and is overwritten with NULs before it is emptied: on Clear, on a
// successful sweep, on every close (reject) and in the destructor. The keys handed to the
// command live in the request and cannot be wiped from there. The wallet model is not owned.

#include <json/univalue.h>

#include <QDialog>
#include <QString>

#include <string>
#include <thread>

class WalletModel;
class Ui_SweepPrivKeyDialog;

/** The request URI of a wallet: "/wallet/" and the percent-encoded UTF-8 name. */
std::string SweepWalletUri(const QString& wallet_name);
/** The command's parameters for the key box's text and the label field's text; empty (no
 *  element) when the text holds no key. The trimmed copies of the keys are NUL-overwritten. */
UniValue SweepRequestParams(const QString& key_text, const QString& label);

class SweepPrivKeyDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SweepPrivKeyDialog(QWidget* parent = nullptr);
    ~SweepPrivKeyDialog() override;

    /** Fills the wallet selector with the loaded wallets, the model's one preselected. */
    void attachModel(WalletModel* model);

public Q_SLOTS:
    void reject() override;

Q_SIGNALS:
    void sweepComplete(bool success, QString message);

private Q_SLOTS:
    void on_sweepButton_clicked();
    void on_clearButton_clicked();
    void handleResult(bool success, QString message);

private:
    /** Overwrites the key box's text with NULs of the same length. */
    void overwriteKeys();

    Ui_SweepPrivKeyDialog* ui;
    WalletModel* m_model{nullptr};
    std::thread m_sweep_thread;
};

#endif

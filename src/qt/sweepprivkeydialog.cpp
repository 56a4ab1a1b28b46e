/*
 * Collects private keys from a text box, turns them into one JSON request and has the node run it
 * for the wallet picked in the selector. A click builds the parameters and URI on the interface
 * thread, disables the sweep and close buttons and moves the request into a worker thread. The
 * worker only emits the outcome; the queued slot joins the thread, shows the result and enables
 * the buttons again. At most one worker exists at a time, because the thread member is joined
 * before it is assigned. Until a model is attached, a click does nothing.
 */
#include <qt/sweepprivkeydialog.h>
#include "ui_sweepprivkeydialog.h"

#include <qt/walletmodel.h>

#include <interfaces/node.h>
#include <interfaces/wallet.h>

#include <QMessageBox>
#include <QUrl>

#include <exception>
#include <memory>
#include <vector>

std::string SweepWalletUri(const QString& wallet_name)
{
    // Unreserved characters stay, every other UTF-8 byte becomes %XX.
    return "/wallet/" + QUrl::toPercentEncoding(wallet_name).toStdString();
}

// Each line is trimmed by itself, so a carriage return or stray blanks never reach a key. The
// lines "K1 ", "" and " K2" give [{"privkeys":["K1","K2"]}], with "label" added only when the
// label is not blank.
UniValue SweepRequestParams(const QString& key_text, const QString& label)
{
    UniValue keys{UniValue::VARR};
    QString trimmed{key_text.trimmed()};
    if (!trimmed.isEmpty()) {
        for (const QString& part : trimmed.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            QString key{part.trimmed()};
            // SkipEmptyParts drops only lines of length zero; a line of blanks becomes empty just
            // here.
            if (key.isEmpty()) continue;
            keys.Append(UniValue{key.toStdString()});
            key.fill(QChar(0));
        }
    }
    trimmed.fill(QChar(0));
    if (keys.empty()) return UniValue{UniValue::VARR};

    UniValue options{UniValue::VOBJ};
    options.AppendField("privkeys", std::move(keys));
    const QString trimmed_label{label.trimmed()};
    if (!trimmed_label.isEmpty()) options.AppendField("label", UniValue{trimmed_label.toStdString()});
    UniValue params{UniValue::VARR};
    params.Append(std::move(options));
    return params;
}

SweepPrivKeyDialog::SweepPrivKeyDialog(QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint), ui(new Ui_SweepPrivKeyDialog)
{
    ui->setupUi(this);
    ui->privkeyEdit->document()->setUndoRedoEnabled(false);
    connect(ui->closeButton, &QPushButton::clicked, this, &SweepPrivKeyDialog::close);
    // The worker emits from another thread than the dialog's, so the call is queued. A direct call
    // would touch widgets off the interface thread and make the worker join itself.
    connect(this, &SweepPrivKeyDialog::sweepComplete, this, &SweepPrivKeyDialog::handleResult, Qt::AutoConnection);
}

SweepPrivKeyDialog::~SweepPrivKeyDialog()
{
    // The worker emits through this object, so it has to end before anything is torn down. The
    // overwrite still needs ui, which is why ui is deleted last.
    if (m_sweep_thread.joinable()) m_sweep_thread.join();
    overwriteKeys();
    delete ui;
}

void SweepPrivKeyDialog::attachModel(WalletModel* model)
{
    m_model = model;
    if (!m_model) return;
    ui->walletSelector->clear();
    const std::string preselected{m_model->walletName().toStdString()};
    {
        std::vector<std::unique_ptr<interfaces::Wallet>> wallets{m_model->node().walletLoader().getWallets()};
        for (const auto& wallet : wallets) {
            const std::string name{wallet->walletName()};
            const QString text{name.empty() ? tr("[default wallet]") : QString::fromStdString(name)};
            ui->walletSelector->addItem(text, QString::fromStdString(name));
            // The item just added is the last one. If no name matches, the combo box keeps its
            // first item.
            if (name == preselected) ui->walletSelector->setCurrentIndex(ui->walletSelector->count() - 1);
        }
    }
    const bool several{ui->walletSelector->count() > 1};
    ui->walletSelector->setVisible(several);
    ui->walletLabel->setVisible(several);
}

void SweepPrivKeyDialog::on_sweepButton_clicked()
{
    if (!m_model) return;
    QString text{ui->privkeyEdit->toPlainText()};
    UniValue params{SweepRequestParams(text, ui->labelEdit->text())};
    text.fill(QChar(0));
    if (params.empty()) {
        ui->statusLabel->setText(tr("Please enter at least one private key."));
        return;
    }
    // The item data holds the real name: the unnamed wallet is shown as "[default wallet]" but
    // stored as "".
    const QString wallet_name{ui->walletSelector->count() > 0 ? ui->walletSelector->currentData().toString() : QString()};
    std::string uri{SweepWalletUri(wallet_name)};

    ui->sweepButton->setEnabled(false);
    ui->closeButton->setEnabled(false);
    ui->statusLabel->setText(tr("Sweeping..."));
    if (m_sweep_thread.joinable()) m_sweep_thread.join();

    const QString failure{tr("Sweep failed")};
    // The node is taken here, on the interface thread: the worker never touches the model.
    interfaces::Node& node{m_model->node()};
    m_sweep_thread = std::thread([this, &node, params = std::move(params), uri = std::move(uri), failure] {
        try {
            const UniValue reply{node.runRpcCommand("sweepprivkeys", params, uri)};
            Q_EMIT sweepComplete(true, QString::fromStdString(reply.AsString()));
        } catch (const UniValue& error) {
            const UniValue& message{error.IsObject() ? error["message"] : UniValue{}};
            Q_EMIT sweepComplete(false, message.IsStr() ? QString::fromStdString(message.GetValStr()) : failure);
        } catch (const std::exception&) {
            Q_EMIT sweepComplete(false, failure);
        }
    });
}

void SweepPrivKeyDialog::overwriteKeys()
{
    const int length{int(ui->privkeyEdit->toPlainText().size())};
    ui->privkeyEdit->setPlainText(QString(length, QChar(0)));
}

void SweepPrivKeyDialog::on_clearButton_clicked()
{
    overwriteKeys();
    ui->privkeyEdit->clear();
    ui->labelEdit->clear();
    ui->statusLabel->clear();
}

void SweepPrivKeyDialog::handleResult(bool success, QString message)
{
    // Emitting is the worker's last step, so this join is short.
    if (m_sweep_thread.joinable()) m_sweep_thread.join();
    if (success) {
        ui->statusLabel->setText(tr("Success! Transaction ID: %1").arg(message));
        QMessageBox::information(this, tr("Sweep Successful"), tr("Coins swept successfully.\n\nTransaction ID:\n%1").arg(message),
                                 QMessageBox::Ok);
        on_clearButton_clicked();
    } else {
        ui->statusLabel->setText(tr("Error: %1").arg(message));
    }
    ui->sweepButton->setEnabled(true);
    ui->closeButton->setEnabled(true);
}

void SweepPrivKeyDialog::reject()
{
    on_clearButton_clicked();
    QDialog::reject();
}

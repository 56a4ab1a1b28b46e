#include <qt/walletview.h>

#include <qt/addressbookpage.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/guiutil_dialogs.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/receivecoinsdialog.h>
#include <qt/sendcoinsdialog.h>
#include <qt/signverifymessagedialog.h>
#include <qt/sweepprivkeydialog.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <util/check.h>
#include <util/translation.h>

#include <QHBoxLayout>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr unsigned int STYLE_INFORMATION{0};

enum Page : int { OVERVIEW = 0, HISTORY = 1, RECEIVE = 2, SEND = 3 };

} // namespace

WalletView::WalletView(WalletModel* wallet_model, const PlatformStyle* platform_style, QWidget* parent)
    : QStackedWidget(parent), m_wallet_model{Assert(wallet_model)}, m_platform_style{platform_style}
{
    m_overview_page = new OverviewPage(platform_style);
    m_overview_page->attachWalletModel(wallet_model);

    m_history_page = new QWidget(this);
    auto* history_layout = new QVBoxLayout(m_history_page);
    m_transaction_view = new TransactionView(platform_style, this);
    m_transaction_view->attachModel(wallet_model);
    history_layout->addWidget(m_transaction_view);
    auto* button_row = new QHBoxLayout();
    auto* export_button = new QPushButton(tr("&Export"), this);
    export_button->setToolTip(tr("Export the data in the current tab to a file"));
    if (platform_style && platform_style->buttonImages()) {
        export_button->setIcon(platform_style->MonochromeIcon(QStringLiteral(":/icons/export")));
    }
    button_row->addStretch();
    button_row->addWidget(export_button);
    history_layout->addLayout(button_row);

    m_receive_page = new ReceiveCoinsDialog(platform_style);
    m_receive_page->attachModel(wallet_model);
    m_send_page = new SendCoinsDialog(platform_style);
    m_send_page->attachModel(wallet_model);

    m_sending_addresses = new AddressBookPage(platform_style, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Sending, this);
    m_sending_addresses->attachModel(wallet_model->addressTableModel());
    m_receiving_addresses = new AddressBookPage(platform_style, AddressBookPage::Mode::Manage, AddressBookPage::Tab::Receiving, this);
    m_receiving_addresses->attachModel(wallet_model->addressTableModel());

    // The frame copies page indexes between views: this order is fixed.
    addWidget(m_overview_page);
    addWidget(m_history_page);
    addWidget(m_receive_page);
    addWidget(m_send_page);
    GUIUtil::SizeStackByCurrentPage(this);

    connect(m_overview_page, &OverviewPage::transactionClicked, this, &WalletView::transactionClicked);
    connect(m_overview_page, &OverviewPage::transactionClicked, m_transaction_view,
            qOverload<const QModelIndex&>(&TransactionView::focusTransaction));
    connect(m_overview_page, &OverviewPage::outOfSyncWarningClicked, this, &WalletView::outOfSyncWarningClicked);
    connect(m_send_page, &SendCoinsDialog::coinsSent, this, &WalletView::coinsSent);
    connect(m_send_page, &SendCoinsDialog::coinsSent, m_transaction_view,
            qOverload<const uint256&>(&TransactionView::focusTransaction));
    connect(export_button, &QPushButton::clicked, m_transaction_view, &TransactionView::exportClicked);
    connect(m_send_page, &SendCoinsDialog::message, this, &WalletView::message);
    connect(m_transaction_view, &TransactionView::message, this, &WalletView::message);
    connect(this, &WalletView::setPrivacy, m_overview_page, &OverviewPage::setPrivacy);
    connect(this, &WalletView::setPrivacy, this, &WalletView::disableTransactionView);
    connect(wallet_model, &WalletModel::message, this, &WalletView::message);
    connect(wallet_model, &WalletModel::encryptionStatusChanged, this, &WalletView::encryptionStatusChanged);
    if (TransactionTableModel* table = wallet_model->transactionTableModel()) {
        connect(table, &TransactionTableModel::rowsInserted, this, &WalletView::processNewTransaction);
    }
    // Direct (same thread): whoever asks for the unlock finds it done when the emission returns.
    connect(wallet_model, &WalletModel::requireUnlock, this, &WalletView::unlockWallet);
    connect(wallet_model, &WalletModel::showProgress, this, &WalletView::showProgress);
}

// The progress window has no parent (it is application-modal on its own): it goes with the view.
WalletView::~WalletView() { delete m_progress_dialog; }

void WalletView::attachClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
    m_overview_page->attachClientModel(client_model);
    m_send_page->attachClientModel(client_model);
    m_wallet_model->attachClientModel(client_model);
}

void WalletView::setOutOfSyncWarningVisible(bool visible) { m_overview_page->setOutOfSyncWarningVisible(visible); }

bool WalletView::routePaymentRequest(const SendCoinsRecipient& recipient) { return m_send_page->acceptPaymentRequest(recipient); }

void WalletView::processNewTransaction(const QModelIndex& parent, int start, int /*end*/)
{
    if (!m_client_model || m_client_model->node().inInitialBlockDownload()) return;
    const TransactionTableModel* table = m_wallet_model->transactionTableModel();
    // A bulk load would otherwise raise one desktop notification per old transaction.
    if (!table || table->isProcessingQueued()) return;

    const QString date = table->index(start, TransactionTableModel::DateColumn, parent).data().toString();
    const CAmount amount = table->index(start, TransactionTableModel::AmountColumn, parent).data(Qt::EditRole).toLongLong();
    const QString type = table->index(start, TransactionTableModel::TypeColumn, parent).data().toString();
    const QModelIndex first = table->index(start, 0, parent);
    const QString address = first.data(TransactionTableModel::AddressTextRole).toString();
    // The notification is rich text: a label or a wallet name may hold markup.
    const QString label = GUIUtil::EscapeHtml(first.data(TransactionTableModel::LabelTextRole).toString());
    const QString wallet_name = GUIUtil::EscapeHtml(m_wallet_model->walletName());
    const VorlaneUnit unit = m_wallet_model->optionsModel() ? m_wallet_model->optionsModel()->getDisplayUnit() : VorlaneUnit::COIN;
    Q_EMIT incomingTransaction(date, unit, amount, type, address, label, wallet_name);
}

void WalletView::gotoOverviewPage() { setCurrentIndex(OVERVIEW); }

void WalletView::gotoHistoryPage() { setCurrentIndex(HISTORY); }

void WalletView::gotoReceiveCoinsPage() { setCurrentIndex(RECEIVE); }

void WalletView::gotoSendCoinsPage(QString addr)
{
    setCurrentIndex(SEND);
    if (!addr.isEmpty()) m_send_page->presetAddress(addr);
}

void WalletView::gotoSignMessageTab(QString addr)
{
    auto* dialog = new SignVerifyMessageDialog(m_platform_style, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModel(m_wallet_model);
    dialog->openSignTab(true);
    if (!addr.isEmpty()) dialog->presetSignAddress(addr);
}

void WalletView::gotoVerifyMessageTab(QString addr)
{
    auto* dialog = new SignVerifyMessageDialog(m_platform_style, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModel(m_wallet_model);
    dialog->openVerifyTab(true);
    if (!addr.isEmpty()) dialog->presetVerifyAddress(addr);
}

void WalletView::gotoSweepPrivKeyDialog()
{
    auto* dialog = new SweepPrivKeyDialog(this);
    dialog->attachModel(m_wallet_model);
    GUIUtil::ShowDialogWithModality(dialog, Qt::NonModal);
}

void WalletView::encryptWallet()
{
    auto* dialog = new AskPassphraseDialog(AskPassphraseDialog::EncryptWallet, this);
    dialog->setModel(m_wallet_model);
    connect(dialog, &QDialog::finished, this, &WalletView::encryptionStatusChanged);
    GUIUtil::ShowDialogWithModality(dialog, Qt::ApplicationModal);
}

void WalletView::backupWallet()
{
    QString filter = tr("Wallet Data") + QLatin1String(" (*.dat)");
    if (m_wallet_model->wallet().canWriteDumpBackup()) {
        filter += QLatin1String(";;") + tr("Wallet Database Dump File") + QLatin1String(" (*.walletdbdump)");
    }
    QString suffix;
    const QString filename = GUIUtil::AskSaveFileName(this, tr("Backup Wallet"), QString(), filter, &suffix);
    if (filename.isEmpty()) return;

    // The filter alone decides: a name typed as "x.walletdbdump" under "Wallet Data" is a copy.
    const int kind = suffix == QLatin1String("walletdbdump") ? 1 : 0;
    bilingual_str error;
    if (m_wallet_model->wallet().backupToFile(filename.toLocal8Bit().toStdString(), kind, error)) {
        Q_EMIT message(tr("Backup Successful"), tr("The wallet data was successfully saved to %1.").arg(filename), STYLE_INFORMATION);
    } else if (error.original.empty()) {
        Q_EMIT message(tr("Backup Failed"),
                       tr("There was an error trying to save the wallet data to %1.").arg(filename),
                       GUIUtil::MSG_STYLE_ERROR);
    } else {
        Q_EMIT message(tr("Backup Failed"),
                       tr("There was an error trying to save the wallet data to %1: %2")
                           .arg(filename, QString::fromStdString(error.translated)),
                       GUIUtil::MSG_STYLE_ERROR);
    }
}

void WalletView::changePassphrase()
{
    auto* dialog = new AskPassphraseDialog(AskPassphraseDialog::ChangePassphrase, this);
    dialog->setModel(m_wallet_model);
    GUIUtil::ShowDialogWithModality(dialog, Qt::ApplicationModal);
}

void WalletView::unlockWallet()
{
    if (m_wallet_model->encryptionStatus() != WalletModel::EncryptedLocked) return;
    AskPassphraseDialog dialog(AskPassphraseDialog::UnlockWallet, this);
    dialog.setModel(m_wallet_model);
    dialog.exec();
}

void WalletView::usedSendingAddresses() { GUIUtil::RaiseWindow(m_sending_addresses); }

void WalletView::usedReceivingAddresses() { GUIUtil::RaiseWindow(m_receiving_addresses); }

void WalletView::showProgress(const QString& title, int nProgress)
{
    if (nProgress == 0) {
        // A second start replaces the first window, so later reports reach the one shown.
        if (m_progress_dialog) {
            m_progress_dialog->close();
            m_progress_dialog->deleteLater();
        }
        m_progress_dialog = new QProgressDialog(title, tr("Cancel"), 0, 100);
        GUIUtil::PrepareProgressDialog(m_progress_dialog);
        m_progress_dialog->setWindowModality(Qt::ApplicationModal);
        m_progress_dialog->setAutoClose(false);
        m_progress_dialog->setValue(0);
    } else if (nProgress == 100) {
        if (m_progress_dialog) {
            m_progress_dialog->close();
            m_progress_dialog->deleteLater();
            m_progress_dialog = nullptr;
        }
    } else if (m_progress_dialog) {
        if (m_progress_dialog->wasCanceled()) {
            m_wallet_model->wallet().requestRescanAbort();
        } else {
            m_progress_dialog->setValue(nProgress);
        }
    }
}

void WalletView::disableTransactionView(bool disable) { m_transaction_view->setDisabled(disable); }

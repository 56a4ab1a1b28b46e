/*
 * Nests two QStackedWidgets to decide what fills the window: the outer switches between the
 * wallets and the pairing page, the inner between the no-wallet placeholder and the wallet views.
 * The active wallet is not stored but read back from the inner stack's current widget, while
 * m_views finds a view by its model and serves the calls that go to every view. A client model
 * must be attached before a view can be inserted, and an inserted view is shown once
 * setCurrentWallet picks it. The client model and the sync flag are kept so that later views get
 * them too.
 */
#include <qt/walletframe.h>

#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/guiutil_dialogs.h>
#include <qt/overviewpage.h>
#include <qt/pairingpage.h>
#include <qt/psbtfile.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>

#include <psbt.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

WalletFrame::WalletFrame(const PlatformStyle* platform_style, QWidget* parent)
    : QFrame(parent), m_platform_style{platform_style}
{
    {
        // The frame keeps the overview page's size whatever the views later hold.
        OverviewPage probe(platform_style);
        m_size_hint = probe.sizeHint();
    }

    auto* layout = new QVBoxLayout(this);
    m_wallet_stack = new QStackedWidget(this);
    m_outer_stack = new QStackedWidget(this);
    m_outer_stack->addWidget(m_wallet_stack);
    setContentsMargins(0, 0, 0, 0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_alert_label = new QLabel(this);
    m_alert_label->setVisible(false);
    m_alert_label->setStyleSheet(QStringLiteral(
        "QLabel { background-color: qlineargradient(x1: 0, y1: 0, x2: 1, y2: 0, stop:0 #F0D0A0, stop:1 #F8D488); "
        "color:#000000; padding:1ex; }"));
    m_alert_label->setWordWrap(true);
    m_alert_label->setMargin(3);
    m_alert_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_alert_label);
    layout->addWidget(m_outer_stack);

    auto* no_wallet_page = new QWidget(m_wallet_stack);
    auto* no_wallet_layout = new QVBoxLayout(no_wallet_page);
    auto* no_wallet_label = new QLabel(tr("No wallet has been loaded.\nGo to File > Open Wallet to load a wallet.\n- OR -"));
    no_wallet_label->setAlignment(Qt::AlignCenter);
    no_wallet_layout->addWidget(no_wallet_label, 0, Qt::AlignHCenter | Qt::AlignBottom);
    auto* create_button = new QPushButton(tr("Create a new wallet"), m_wallet_stack);
    connect(create_button, &QPushButton::clicked, this, &WalletFrame::createWalletButtonClicked);
    no_wallet_layout->addWidget(create_button, 0, Qt::AlignHCenter | Qt::AlignTop);
    // The placeholder is the first page added, so it is current from the start, and the stack
    // falls back to it when the last view is removed. Being a plain QWidget, it makes
    // activeWalletView return null.
    m_wallet_stack->addWidget(no_wallet_page);

    m_pairing_page = new PairingPage(this);
    m_outer_stack->addWidget(m_pairing_page);
    // Hidden pages and views that kept their size would widen the window, and make it scroll,
    // for nothing.
    GUIUtil::SizeStackByCurrentPage(m_outer_stack);
    GUIUtil::SizeStackByCurrentPage(m_wallet_stack);
}

WalletFrame::~WalletFrame() = default;

void WalletFrame::attachClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
    m_pairing_page->attachClientModel(client_model);
    for (WalletView* view : m_views) view->attachClientModel(client_model);
    if (client_model) {
        // UniqueConnection keeps a second attach of the same client model from delivering each
        // alert twice. The direct call after it shows warnings that were already standing, since
        // the signal only reports changes.
        connect(client_model, &ClientModel::alertsChanged, this, &WalletFrame::updateAlerts, Qt::UniqueConnection);
        updateAlerts(client_model->warningsText());
    }
}

bool WalletFrame::insertWalletView(WalletView* view)
{
    if (!m_client_model || !view) return false;
    // A second view for one model would overwrite the first one's entry in m_views and leave that
    // first view in the stack, out of reach of discardWalletView.
    if (m_views.contains(view->getWalletModel())) return false;

    view->attachClientModel(m_client_model);
    view->setOutOfSyncWarningVisible(m_out_of_sync);
    // Switching wallets keeps the page the user is on.
    if (WalletView* current = activeWalletView()) {
        view->setCurrentIndex(current->currentIndex());
    } else {
        view->gotoOverviewPage();
    }
    // A QStackedWidget makes an added page current only when it was empty; the placeholder is
    // already in it, so the page on screen stays.
    m_wallet_stack->addWidget(view);
    m_views.insert(view->getWalletModel(), view);
    return true;
}

void WalletFrame::setCurrentWallet(WalletModel* wallet_model)
{
    const auto it = m_views.constFind(wallet_model);
    if (it == m_views.constEnd()) return;

    // Only the inner stack moves: with the pairing page in front, the chosen wallet appears when a
    // wallet page is next opened.
    m_wallet_stack->setCurrentWidget(Assert(it.value()));
    Q_EMIT currentWalletSet();
}

void WalletFrame::discardWalletView(WalletModel* wallet_model)
{
    // take drops the map entry first and gives null for an unknown model, so no loop over m_views
    // can meet the view once it is deleted.
    WalletView* view = m_views.take(wallet_model);
    if (!view) return;
    // If this view was the current one, the stack itself picks a remaining page, another view or
    // the placeholder; currentWalletSet is not emitted for that.
    m_wallet_stack->removeWidget(view);
    delete view;
}

void WalletFrame::releaseAllWalletViews()
{
    // removeWidget neither deletes nor reparents, so the views stay children of the inner stack
    // and are destroyed with it unless they go earlier.
    for (WalletView* view : m_views) m_wallet_stack->removeWidget(view);
    m_views.clear();
}

bool WalletFrame::routePaymentRequest(const SendCoinsRecipient& recipient)
{
    WalletView* view = activeWalletView();
    return view && view->routePaymentRequest(recipient);
}

void WalletFrame::setOutOfSyncWarningVisible(bool show)
{
    m_out_of_sync = show;
    for (WalletView* view : m_views) view->setOutOfSyncWarningVisible(show);
}

// The cast tells a view from the placeholder. The result does not depend on the outer stack: a
// wallet stays active while the pairing page covers it.
WalletView* WalletFrame::activeWalletView() const { return qobject_cast<WalletView*>(m_wallet_stack->currentWidget()); }

WalletModel* WalletFrame::activeWalletModel() const
{
    WalletView* view = activeWalletView();
    return view ? view->getWalletModel() : nullptr;
}

void WalletFrame::gotoOverviewPage()
{
    for (WalletView* view : m_views) view->gotoOverviewPage();
    // Switched even when no view is open, which brings up the placeholder in place of the pairing
    // page.
    m_outer_stack->setCurrentWidget(m_wallet_stack);
}

void WalletFrame::gotoPairingPage() { m_outer_stack->setCurrentWidget(m_pairing_page); }

void WalletFrame::gotoHistoryPage()
{
    for (WalletView* view : m_views) view->gotoHistoryPage();
    m_outer_stack->setCurrentWidget(m_wallet_stack);
}

void WalletFrame::gotoReceiveCoinsPage()
{
    for (WalletView* view : m_views) view->gotoReceiveCoinsPage();
    m_outer_stack->setCurrentWidget(m_wallet_stack);
}

void WalletFrame::gotoSendCoinsPage(QString addr)
{
    for (WalletView* view : m_views) view->gotoSendCoinsPage(addr);
    m_outer_stack->setCurrentWidget(m_wallet_stack);
}

void WalletFrame::gotoSignMessageTab(QString addr)
{
    if (WalletView* view = activeWalletView()) view->gotoSignMessageTab(addr);
}

void WalletFrame::gotoVerifyMessageTab(QString addr)
{
    if (WalletView* view = activeWalletView()) view->gotoVerifyMessageTab(addr);
}

void WalletFrame::gotoSweepPrivKeyDialog()
{
    if (WalletView* view = activeWalletView()) view->gotoSweepPrivKeyDialog();
}

// Both sources end as raw data in `bytes`, which a single DecodeRawPsbt call then parses. Each
// failure emits one message and returns before a dialog is made.
void WalletFrame::gotoLoadPSBT(bool from_clipboard)
{
    std::vector<std::byte> bytes;
    if (from_clipboard) {
        // Strict: the clipboard's text as it is, white space included.
        const QByteArray text = QApplication::clipboard()->text().toUtf8();
        const auto decoded = Base64Decode(std::string_view{text.constData(), static_cast<size_t>(text.size())});
        if (!decoded) {
            Q_EMIT message(tr("Error"), tr("Unable to decode PSBT from clipboard (invalid base64)"),
                           GUIUtil::MSG_STYLE_ERROR);
            return;
        }
        const auto* begin = reinterpret_cast<const std::byte*>(decoded->data());
        bytes.assign(begin, begin + decoded->size());
    } else {
        const QString filename = GUIUtil::AskOpenFileName(this, tr("Load Transaction Data"), QString(),
                                                          tr("Partially Signed Transaction (*.psbt)"), nullptr);
        // An empty name means the user closed the file dialog, which is not an error and gets no
        // message.
        if (filename.isEmpty()) return;
        std::optional<std::vector<std::byte>> read =
            ReadPsbtFile(fs::PathFromString(filename.toLocal8Bit().toStdString()));
        if (!read) {
            Q_EMIT message(tr("Error"), tr("PSBT file must be smaller than 100 MiB"), GUIUtil::MSG_STYLE_ERROR);
            return;
        }
        bytes = std::move(*read);
    }

    PartiallySignedTransaction psbtx;
    std::string error;
    if (!DecodeRawPsbt(psbtx, bytes, error)) {
        Q_EMIT message(tr("Error"), tr("Unable to decode PSBT") + "\n" + QString::fromStdString(error),
                       GUIUtil::MSG_STYLE_ERROR);
        return;
    }

    // Shown for the user to act on; loading alone signs nothing.
    auto* dialog = new PSBTOperationsDialog(this, activeWalletModel(), m_client_model);
    // With no wallet active, the dialog has been given a null wallet model, so a transaction can
    // be loaded without an open wallet.
    dialog->loadPsbt(psbtx);
    GUIUtil::ShowDialogWithModality(dialog, Qt::NonModal);
}

void WalletFrame::encryptWallet()
{
    if (WalletView* view = activeWalletView()) view->encryptWallet();
}

void WalletFrame::backupWallet()
{
    if (WalletView* view = activeWalletView()) view->backupWallet();
}

void WalletFrame::changePassphrase()
{
    if (WalletView* view = activeWalletView()) view->changePassphrase();
}

void WalletFrame::unlockWallet()
{
    if (WalletView* view = activeWalletView()) view->unlockWallet();
}

void WalletFrame::usedSendingAddresses()
{
    if (WalletView* view = activeWalletView()) view->usedSendingAddresses();
}

void WalletFrame::usedReceivingAddresses()
{
    if (WalletView* view = activeWalletView()) view->usedReceivingAddresses();
}

void WalletFrame::updateAlerts(const QString& warnings)
{
    // An empty text hides the strip, and the layout then gives its height to the stacks.
    m_alert_label->setVisible(!warnings.isEmpty());
    m_alert_label->setText(warnings);
}

// The send page: construction and wiring, the recipient rows, the balance and coin control.
// The fee section is in sendcoinsdialog_fee.cpp.

#include <qt/sendcoinsdialog.h>
#include "ui_sendcoinsdialog.h"

#include <interfaces/wallet.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/coincontroldialog_panel.h>
#include <qt/guiutil_connect.h>
#include <qt/guiutil_dialogs.h>
#include <qt/optionsmodel.h>
#include <qt/pendingwallettransaction.h>
#include <qt/platformstyle.h>
#include <qt/sendcoinsentry.h>
#include <qt/vorlaneunits.h>
#include <qt/walletmodel.h>
#include <script/key_io.h>
#include <wallet/coincontrol.h>

#include <QAction>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

// The page is built without a wallet: the first row is added here, and attachModel() later hands
// the wallet to the rows that exist by then. The fee settings are read here and written back by
// the destructor.
SendCoinsDialog::SendCoinsDialog(const PlatformStyle* platform_style, QWidget* parent)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_form(new Ui_SendCoinsDialog),
      m_coin_selection(std::make_unique<wallet::CCoinControl>()),
      m_platform_style(platform_style)
{
    m_form->setupUi(this);
    // The summary of the chosen coins reflows into two rows on a narrow window, as in the coin
    // selection, so that the page never scrolls sideways.
    CoinControlSummaryPanel::ReplaceRow(m_form->horizontalLayoutCoinControl5, m_form->horizontalLayoutCoinControl3,
                                        {m_form->formLayoutCoinControl1, m_form->formLayoutCoinControl2,
                                         m_form->formLayoutCoinControl3, m_form->formLayoutCoinControl4},
                                        m_form->widgetCoinControl);
    // The row this member pointed to has been replaced, so the member must not be used from here
    // on.
    m_form->horizontalLayoutCoinControl3 = nullptr;

    if (m_platform_style->buttonImages()) {
        m_form->addButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/add")));
        m_form->clearButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/remove")));
        m_form->sendButton->setIcon(m_platform_style->MonochromeIcon(QStringLiteral(":/icons/send")));
    } else {
        // An empty icon also removes one that the form itself may have set.
        m_form->addButton->setIcon(QIcon());
        m_form->clearButton->setIcon(QIcon());
        m_form->sendButton->setIcon(QIcon());
    }
    GUIUtil::SetupAddressEntry(m_form->lineEditCoinControlChange, this);
    addEntry();

    connect(m_form->addButton, &QPushButton::clicked, this, &SendCoinsDialog::addEntry);
    connect(m_form->clearButton, &QPushButton::clicked, this, &SendCoinsDialog::clear);
    connect(m_form->pushButtonCoinControl, &QPushButton::clicked, this, &SendCoinsDialog::coinControlButtonClicked);
    connect(m_form->checkBoxCoinControlChange, &QCheckBox::stateChanged, this, &SendCoinsDialog::coinControlChangeChecked);
    // textEdited reports only what the user types. Text set by code, as in clear() or after a
    // refused change address, does not come back to the handler.
    connect(m_form->lineEditCoinControlChange, &QLineEdit::textEdited, this, &SendCoinsDialog::coinControlChangeEdited);

    // The action is owned by the dialog; adding it to a label only lists it there.
    const auto add_copy{[this](QLabel* label, const QString& text, void (SendCoinsDialog::*slot)()) {
        auto* action = new QAction(text, this);
        connect(action, &QAction::triggered, this, slot);
        label->addAction(action);
    }};
    add_copy(m_form->labelCoinControlQuantity, tr("Copy quantity"), &SendCoinsDialog::coinControlClipboardQuantity);
    add_copy(m_form->labelCoinControlAmount, tr("Copy amount"), &SendCoinsDialog::coinControlClipboardAmount);
    add_copy(m_form->labelCoinControlFee, tr("Copy fee"), &SendCoinsDialog::coinControlClipboardFee);
    add_copy(m_form->labelCoinControlAfterFee, tr("Copy after fee"), &SendCoinsDialog::coinControlClipboardAfterFee);
    add_copy(m_form->labelCoinControlBytes, tr("Copy bytes"), &SendCoinsDialog::coinControlClipboardBytes);
    add_copy(m_form->labelCoinControlChange, tr("Copy change"), &SendCoinsDialog::coinControlClipboardChange);

    readFeeSettings();

    // An exception must not travel through Qt's event dispatch, so the click that starts a send is
    // connected through the wrapper that deals with what the slot throws.
    GUIUtil::ExceptionSafeConnect(m_form->sendButton, &QPushButton::clicked, this, &SendCoinsDialog::sendButtonClicked);
}

SendCoinsDialog::~SendCoinsDialog()
{
    // Saving comes before the form is deleted, while its widgets can still be read.
    saveFeeSettings();
    delete m_form;
}

void SendCoinsDialog::attachClientModel(ClientModel* client_model)
{
    m_client_model = client_model;
    if (m_client_model) connect(m_client_model, &ClientModel::numBlocksChanged, this, &SendCoinsDialog::updateNumberOfBlocks);
}

void SendCoinsDialog::attachModel(WalletModel* wallet_model)
{
    model = wallet_model;
    // A null wallet is stored as well, which is why the methods that use `model` test it first.
    // Without options nothing below is connected.
    if (!model || !model->optionsModel()) return;
    OptionsModel* options{model->optionsModel()};

    // Rows made before the wallet arrived, such as the constructor's, get it before the label
    // updates below ask them for their amounts.
    for (int i = 0; i < m_form->entries->count(); ++i) {
        if (auto* entry = qobject_cast<SendCoinsEntry*>(m_form->entries->itemAt(i)->widget())) entry->attachModel(model);
    }

    connect(model, &WalletModel::balanceChanged, this, &SendCoinsDialog::setBalance);
    connect(options, &OptionsModel::displayUnitChanged, this, &SendCoinsDialog::refreshBalance);
    connect(options, &OptionsModel::fontForMoneyChanged, this, &SendCoinsDialog::refreshBalance);
    refreshBalance();

    connect(options, &OptionsModel::displayUnitChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(options, &OptionsModel::coinControlFeaturesChanged, this, &SendCoinsDialog::coinControlFeatureChanged);
    m_form->frameCoinControl->setVisible(options->getCoinControlFeatures());
    coinControlUpdateLabels();

    attachFeeSection();

    interfaces::Wallet& wallet{model->wallet()};
    // The signer is tested first because such a wallet may have its private keys disabled too, and
    // would then be offered unsigned transactions instead. includesWatchOnly() draws the same
    // line.
    if (wallet.hasExternalSigner()) {
        m_form->sendButton->setText(tr("Sign on device"));
        if (ExternalSignerConfigured()) {
            m_form->sendButton->setEnabled(true);
            m_form->sendButton->setToolTip(tr("Connect your hardware wallet first."));
        } else {
            m_form->sendButton->setEnabled(false);
            m_form->sendButton->setToolTip(tr("Set external signer script path in Options -> Wallet"));
        }
    } else if (wallet.privateKeysDisabled()) {
        m_form->sendButton->setText(tr("Cr&eate Unsigned"));
        m_form->sendButton->setToolTip(tr("Creates a Partially Signed Vorlane Transaction (PSBT) for use with e.g. an offline %1 wallet, or a PSBT-compatible hardware wallet.")
                                           .arg(QStringLiteral("Halmiret")));
    }

    applyStoredConfTarget();
}

void SendCoinsDialog::clear()
{
    // Empties the page for a new payment: the prepared transaction goes together with the coins
    // and the change address chosen for it.
    m_current_transaction.reset();
    m_coin_selection->ClearSelectedInputs();
    // Unticking a ticked box runs coinControlChangeChecked() at once, which drops the stored
    // change destination and disables the field. Clearing the text on the next line would not do
    // that by itself.
    m_form->checkBoxCoinControlChange->setChecked(false);
    m_form->lineEditCoinControlChange->clear();
    coinControlUpdateLabels();

    // takeAt() hands over the layout item but not the row in it, so the two are deleted
    // separately. The rows leave the layout immediately here, whereas removeEntry() leaves its row
    // there until the deferred deletion.
    while (m_form->entries->count()) {
        QLayoutItem* item{m_form->entries->takeAt(0)};
        if (QWidget* widget = item->widget()) {
            // Out of the layout it would stay drawn where it was until it goes.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // Keeps the rule that the page has at least one row to type in.
    addEntry();
    updateTabsAndLabels();
}

// QDialog's own reject() would hide the page. This one does not call it, so Escape empties the
// form and leaves it open.
void SendCoinsDialog::reject() { clear(); }

// Like reject(), this does not pass the call on to QDialog, so accepting does not close the page
// either.
void SendCoinsDialog::accept() { clear(); }

SendCoinsEntry* SendCoinsDialog::addEntry()
{
    auto* entry = new SendCoinsEntry(m_platform_style, this);
    // The wallet may still be absent here; attachModel() then supplies it to the row later.
    entry->attachModel(model);
    m_form->entries->addWidget(entry);
    // A row added while the page is shown would stay hidden until the layout's queued show, and
    // a hidden row is one being removed: the row's size, the summary and the tab chain below
    // would all pass it over.
    entry->show();
    connect(entry, &SendCoinsEntry::removeEntry, this, &SendCoinsDialog::removeEntry);
    connect(entry, &SendCoinsEntry::useAvailableBalance, this, &SendCoinsDialog::useAvailableBalance);
    connect(entry, &SendCoinsEntry::payAmountChanged, this, &SendCoinsDialog::coinControlUpdateLabels);
    connect(entry, &SendCoinsEntry::subtractFeeFromAmountChanged, this, &SendCoinsDialog::coinControlUpdateLabels);

    entry->clear();
    entry->focusPayTo();
    // Gives the scrolled contents their new preferred size at once, so that the scroll range takes
    // in the added row.
    m_form->scrollAreaWidgetContents->resize(m_form->scrollAreaWidgetContents->sizeHint());
    // After Qt has laid the new row out, so that the row is where it will stay. Only as far as
    // its Pay To needs, in the recipients' area and in any area the page itself scrolls in (the
    // window's, on a small screen): a row taller than the area, scrolled to its bottom, or a page
    // left scrolled to its buttons, would hide the field the focus is in. (An area's own
    // ensureWidgetVisible would show only a line edit's cursor.)
    QTimer::singleShot(0, entry, [this, entry] {
        // Brings pending geometry up to date, since the positions read below would otherwise be
        // old ones. The row is the timer's context, so the call is dropped if the row is deleted
        // first.
        m_form->scrollAreaWidgetContents->layout()->activate();
        QWidget* field{entry->payToField()};
        // Climbs from the field to the window, adjusting each scroll area on the way, so nested
        // areas all end up showing it.
        for (QWidget* up = field->parentWidget(); up; up = up->parentWidget()) {
            auto* area = qobject_cast<QScrollArea*>(up);
            if (!area || !area->widget() || !area->widget()->isAncestorOf(field)) continue;
            const int top{field->mapTo(area->widget(), QPoint(0, 0)).y()};
            const int bottom{top + field->height()};
            QScrollBar* bar{area->verticalScrollBar()};
            const int height{area->viewport()->height()};
            // Moves the bar by the least that shows the field. With the bar at 100 and a viewport
            // 200 high, a field from 320 to 345 ends below 300, so the bar goes to 145; a field
            // starting at 60 puts it at 60; one lying between 100 and 300 moves nothing.
            if (top < bar->value()) {
                bar->setValue(top);
            } else if (bottom > bar->value() + height) {
                bar->setValue(bottom - height);
            }
        }
    });
    updateTabsAndLabels();
    return entry;
}

void SendCoinsDialog::removeEntry(SendCoinsEntry* entry)
{
    // The row stays in the layout until its deferred deletion, and being hidden is what marks it
    // as removed. It must be hidden before the updates below, or its amount would still be counted
    // in the summary.
    entry->hide();
    // The count still includes the row being removed, so 1 means it is the last: a fresh row
    // brings the count to 2, and the deletion takes it back to 1.
    if (m_form->entries->count() == 1) addEntry();
    // The row is the sender of the signal being handled, so deleting it directly would destroy it
    // in the middle of its own call.
    entry->deleteLater();
    updateTabsAndLabels();
}

// To be called after rows are added, removed or filled by code: the tab chain, the coin summary
// and the least size of the recipients' area all depend on them.
void SendCoinsDialog::updateTabsAndLabels()
{
    chainTabOrder(nullptr);
    coinControlUpdateLabels();
    keepOneRowInView();
}

void SendCoinsDialog::keepOneRowInView()
{
    QSize row;
    for (int i = 0; i < m_form->entries->count(); ++i) {
        // The first row not being removed stands for all: one row has to be visible in full, and
        // further ones are reached by scrolling.
        if (QWidget* entry = m_form->entries->itemAt(i)->widget(); entry && !entry->isHidden()) {
            row = QSize{entry->minimumSizeHint().width(), entry->sizeHint().height()};
            break;
        }
    }
    const QMargins margins{m_form->entries->contentsMargins()};
    const int frame{2 * m_form->scrollArea->frameWidth()};
    // Room for the vertical scroll bar that more rows bring.
    const int bar{m_form->scrollArea->verticalScrollBar()->sizeHint().width()};
    // With no margins, a frame 1 wide and a scroll bar of 15, a row at least 300 wide and
    // preferably 120 high gives 300 + 2 + 15 = 317 by 120 + 2 = 122.
    m_form->scrollArea->setMinimumSize(row.width() + margins.left() + margins.right() + frame + bar,
                                       row.height() + margins.top() + margins.bottom() + frame);
}

QWidget* SendCoinsDialog::chainTabOrder(QWidget* previous)
{
    // Each row links its fields after `previous` and returns the widget the next one follows. Two
    // rows give the order row 1, row 2, send, clear, add; the add button is returned so that a
    // caller can continue the chain.
    for (int i = 0; i < m_form->entries->count(); ++i) {
        if (auto* entry = qobject_cast<SendCoinsEntry*>(m_form->entries->itemAt(i)->widget())) previous = entry->chainTabOrder(previous);
    }
    QWidget::setTabOrder(previous, m_form->sendButton);
    QWidget::setTabOrder(m_form->sendButton, m_form->clearButton);
    QWidget::setTabOrder(m_form->clearButton, m_form->addButton);
    return m_form->addButton;
}

namespace {

/** The one row of `entries` when it is blank; else null. */
SendCoinsEntry* SingleBlankRow(QLayout* entries)
{
    // Only a sole blank row is reused, such as the one clear() leaves. With two rows, even if one
    // is blank, the callers add a third instead of guessing which to fill.
    if (entries->count() != 1) return nullptr;
    auto* entry = qobject_cast<SendCoinsEntry*>(entries->itemAt(0)->widget());
    return entry && entry->isBlank() ? entry : nullptr;
}

} // namespace

void SendCoinsDialog::presetAddress(const QString& address)
{
    SendCoinsEntry* entry{SingleBlankRow(m_form->entries)};
    if (!entry) entry = addEntry();
    entry->presetAddress(address);
}

void SendCoinsDialog::insertRecipient(const SendCoinsRecipient& recipient)
{
    // While new recipients are held off, the request is dropped without a message and the rows
    // stay as they are.
    if (!m_new_recipient_allowed) return;
    SendCoinsEntry* entry{SingleBlankRow(m_form->entries)};
    if (!entry) entry = addEntry();
    entry->showRecipient(recipient);
    // Filling the row changes its amount and perhaps its size, so the summary and the area's least
    // size are worked out again.
    updateTabsAndLabels();
}

bool SendCoinsDialog::acceptPaymentRequest(const SendCoinsRecipient& recipient)
{
    insertRecipient(recipient);
    return true;
}

void SendCoinsDialog::setBalance(const interfaces::WalletBalances& balances)
{
    if (!model || !model->optionsModel()) return;
    CAmount balance{balances.trusted};
    interfaces::Wallet& wallet{model->wallet()};
    // A wallet with an external signer shows the trusted balance under another name. A legacy
    // wallet without private keys shows its watch-only balance instead. Any other wallet,
    // including a newer one without private keys, keeps the trusted figure and the name already on
    // the label.
    if (wallet.hasExternalSigner()) {
        m_form->labelBalanceName->setText(tr("External balance:"));
    } else if (wallet.isLegacyWallet() && wallet.privateKeysDisabled()) {
        balance = balances.watch_only_trusted;
        m_form->labelBalanceName->setText(tr("Watch-only balance:"));
    }
    const OptionsModel& options{*model->optionsModel()};
    m_form->labelBalance->setText(VorlaneUnits::formatAmountHtml(options.moneyFont(), options.getDisplayUnit(), balance, false,
                                                                 VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS));
}

// Redraws what depends on the display unit or the money font. The balance comes from the model's
// cached figures, so a change of unit need not wait for a balanceChanged signal.
void SendCoinsDialog::refreshBalance()
{
    if (!model || !model->optionsModel()) return;
    m_form->customFee->setAmountFont(model->optionsModel()->moneyFont());
    coinControlUpdateLabels();
    setBalance(model->cachedBalances());
    m_form->customFee->setUnit(model->optionsModel()->getDisplayUnit());
    updateSmartFeeLabel();
}

bool SendCoinsDialog::includesWatchOnly() const
{
    // Needs a wallet: `model` is not tested here, so callers must do it.
    return model->wallet().privateKeysDisabled() && !model->wallet().hasExternalSigner();
}

void SendCoinsDialog::useAvailableBalance(SendCoinsEntry* entry)
{
    if (!model) return;
    m_coin_selection->m_include_watching = includesWatchOnly();
    // A copy, so that the change to `m_add_inputs` below is confined to this calculation. The
    // watch-only flag set above does stay in the page's own selection.
    wallet::CCoinControl selection{*m_coin_selection};
    // With hand-picked coins only their value counts.
    selection.m_add_inputs = !selection.HasSelectedInputs();
    // What the other rows already pay is taken off. With 10 spendable and other rows of 3 and 2
    // this row gets 5; with other rows adding up to 12 the rest is -2 and the row gets 0. Rows
    // being removed are passed over.
    CAmount amount{model->spendableBalance(&selection)};
    for (int i = 0; i < m_form->entries->count(); ++i) {
        auto* other = qobject_cast<SendCoinsEntry*>(m_form->entries->itemAt(i)->widget());
        if (other && other != entry && !other->isHidden()) amount -= other->currentRecipient().amount;
    }
    if (amount > 0) {
        // Spending all that is left leaves nothing to pay the fee with, so the fee has to come out
        // of this row's amount.
        entry->checkSubtractFeeFromAmount();
        entry->presetAmount(amount);
    } else {
        entry->presetAmount(0);
    }
}

void SendCoinsDialog::coinControlFeatureChanged(bool enabled)
{
    m_form->frameCoinControl->setVisible(enabled);
    // The whole selection is replaced, not just its coins, so that no choice made in the now
    // hidden frame affects a later payment.
    if (!enabled && model) m_coin_selection = std::make_unique<wallet::CCoinControl>();
    coinControlUpdateLabels();
}

void SendCoinsDialog::coinControlButtonClicked()
{
    auto* dialog = new CoinControlDialog(*m_coin_selection, model, m_platform_style);
    // QDialog emits finished for both OK and Cancel, so the summary is refreshed however the
    // dialog ends.
    connect(dialog, &QDialog::finished, this, &SendCoinsDialog::coinControlUpdateLabels);
    GUIUtil::ShowDialogWithModality(dialog, Qt::ApplicationModal);
}

void SendCoinsDialog::coinControlChangeChecked(int state)
{
    // Unticking drops the destination but keeps the typed text. Ticking again passes that text
    // through the full check, including the question about a foreign address.
    if (state == Qt::Unchecked) {
        m_coin_selection->m_change_destination = CNoDestination{};
        m_form->labelCoinControlChangeLabel->clear();
    } else {
        coinControlChangeEdited(m_form->lineEditCoinControlChange->text());
    }
    m_form->lineEditCoinControlChange->setEnabled(state == Qt::Checked);
}

void SendCoinsDialog::coinControlChangeEdited(const QString& text)
{
    if (!model || !model->addressTableModel()) return;
    // The destination is empty until the text has passed a check, so an empty, invalid or refused
    // address leaves none behind from an earlier edit. The warning colour is likewise the default
    // that the accepted cases change.
    m_coin_selection->m_change_destination = CNoDestination{};
    QLabel* label{m_form->labelCoinControlChangeLabel};
    label->setStyleSheet(QStringLiteral("QLabel{color:red;}"));
    const CTxDestination dest{AddressToDestination(text.toStdString())};
    if (text.isEmpty()) {
        label->setText(QString());
    } else if (!IsValidDestination(dest)) {
        label->setText(tr("Warning: Invalid Halmiret address"));
    } else if (model->wallet().isMineDestination(dest)) {
        label->setStyleSheet(QStringLiteral("QLabel{color:black;}"));
        const QString book_label{model->addressTableModel()->addressLabel(text)};
        label->setText(book_label.isEmpty() ? tr("(no label)") : book_label);
        m_coin_selection->m_change_destination = dest;
    } else {
        label->setText(tr("Warning: Unknown change address"));
        // The call returns only once the user has answered. Cancel is the default button, so
        // pressing Enter by reflex does not send change to a foreign address.
        const auto answer{QMessageBox::question(
            this, tr("Confirm custom change address"),
            tr("The address you selected for change is not part of this wallet. Any or all funds in your wallet may be sent to this address. Are you sure?"),
            QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel)};
        if (answer == QMessageBox::Yes) {
            // The red warning stays beside the field even after the user agrees.
            m_coin_selection->m_change_destination = dest;
        } else {
            m_form->lineEditCoinControlChange->setText(QString());
            label->setStyleSheet(QStringLiteral("QLabel{color:black;}"));
            label->setText(QString());
        }
    }
}

void SendCoinsDialog::coinControlUpdateLabels()
{
    if (!model || !model->optionsModel()) return;
    // Comes before the summary, which is worked out from `m_coin_selection`.
    syncCoinControl();
    // These static members carry the page's amounts to the coin control code. They are rebuilt
    // from the rows each time, so a removed or changed row leaves nothing behind.
    CoinControlDialog::pendingAmounts.clear();
    CoinControlDialog::pendingSubtractFee = false;
    for (int i = 0; i < m_form->entries->count(); ++i) {
        auto* entry = qobject_cast<SendCoinsEntry*>(m_form->entries->itemAt(i)->widget());
        if (!entry || entry->isHidden()) continue;
        const SendCoinsRecipient recipient{entry->currentRecipient()};
        CoinControlDialog::pendingAmounts.append(recipient.amount);
        // One row that pays the fee from its amount is enough to set the flag for the whole
        // payment.
        if (recipient.subtractFeeFromAmount) CoinControlDialog::pendingSubtractFee = true;
    }
    // Figures are shown only for hand-picked coins. Otherwise the coins are not known yet, and a
    // note that they are chosen automatically takes their place.
    if (m_coin_selection->HasSelectedInputs()) {
        try {
            CoinControlDialog::updateSummaryLabels(*m_coin_selection, model, this);
        } catch (const std::runtime_error&) {
            // A coin the estimate cannot size: the labels keep the last figures.
        }
        // Reached after a failed estimate too, so the summary stays visible with its earlier
        // figures.
        m_form->labelCoinControlAutomaticallySelected->hide();
        m_form->widgetCoinControl->show();
    } else {
        m_form->labelCoinControlAutomaticallySelected->show();
        m_form->widgetCoinControl->hide();
        // This warning is about hand-picked coins, so it must not linger once there are none.
        m_form->labelCoinControlInsuffFunds->hide();
    }
}

void SendCoinsDialog::coinControlClipboardQuantity()
{
    GUIUtil::CopyToClipboard(m_form->labelCoinControlQuantity->text());
}

void SendCoinsDialog::coinControlClipboardAmount()
{
    // Amounts go through summaryLabelNumber() before they are copied, as do the fee, the amount
    // after fee and the change; the quantity is copied just as its label shows it.
    GUIUtil::CopyToClipboard(CoinControlDialog::summaryLabelNumber(m_form->labelCoinControlAmount));
}

void SendCoinsDialog::coinControlClipboardFee()
{
    GUIUtil::CopyToClipboard(CoinControlDialog::summaryLabelNumber(m_form->labelCoinControlFee));
}

void SendCoinsDialog::coinControlClipboardAfterFee()
{
    GUIUtil::CopyToClipboard(CoinControlDialog::summaryLabelNumber(m_form->labelCoinControlAfterFee));
}

void SendCoinsDialog::coinControlClipboardBytes()
{
    GUIUtil::CopyToClipboard(m_form->labelCoinControlBytes->text().remove(QStringLiteral("\u2248")));
}

void SendCoinsDialog::coinControlClipboardChange()
{
    GUIUtil::CopyToClipboard(CoinControlDialog::summaryLabelNumber(m_form->labelCoinControlChange));
}

/*
 * Draws a wallet's overview from two attached models. Balances reach setBalance from the wallet
 * model's signal, or from its cached copy when the unit or the masking changes, and amountText
 * turns each one into text. The list is fed by a short proxy over the transaction table and
 * painted by TxViewDelegate, which measures each row as it paints and reports new widths so that
 * the list can lay itself out again. m_privacy and the two model pointers are the shared state,
 * and they have to be set before the figures are refreshed, because the formatting reads them.
 */
#include <qt/overviewpage.h>

#include "ui_overviewpage.h"

#include <qt/clientmodel.h>
#include <qt/guiutil_format.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/recenttransactionsproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QBrush>
#include <QDateTime>
#include <QHelpEvent>
#include <QPainter>
#include <QStatusTipEvent>
#include <QToolTip>

namespace {

// Serves as the icon's side, the row's height and the list's icon size, so the three change
// together.
constexpr int DECORATION_SIZE{54};
/** Left of the texts: the icon and a gap. */
constexpr int TEXT_LEFT{DECORATION_SIZE + 8};
// The address gives up this width plus a gap of 5 when the icon is drawn.
constexpr int WATCH_ONLY_ICON_WIDTH{16};

} // namespace

TxViewDelegate::TxViewDelegate(const PlatformStyle* platform_style, QObject* parent)
    : QAbstractItemDelegate(parent), m_platform_style{platform_style}
{
    // paint() is const and so emits the const width_changed; this passes it on as the base class's
    // sizeHintChanged, which views listen to in order to lay out again.
    connect(this, &TxViewDelegate::width_changed, this, &TxViewDelegate::sizeHintChanged);
}

// Two lines of text stand to the right of the icon: date and amount share the upper one, the
// address or label takes the lower. The painter is shared with the view's other rows, hence the
// save and restore around everything.
void TxViewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();

    const QRect& rect{option.rect};
    const QRect icon_rect{rect.topLeft(), QSize(DECORATION_SIZE, DECORATION_SIZE)};
    // Leaves 6 pixels above and below the two lines. A row 54 high gives (54 - 12) / 2 = 21, so
    // the amount spans offsets 6 to 27 and the address 27 to 48.
    const int half_height{(rect.height() - 12) / 2};
    const QRect amount_rect(rect.left() + TEXT_LEFT, rect.top() + 6, rect.width() - TEXT_LEFT, half_height);
    QRect address_rect(rect.left() + TEXT_LEFT, rect.top() + 6 + half_height, rect.width() - TEXT_LEFT, half_height);

    const QIcon kind_icon{m_platform_style->MonochromeIcon(qvariant_cast<QIcon>(index.data(TransactionTableModel::UncoloredIconRole)))};
    kind_icon.paint(painter, icon_rect);

    const QDateTime date{index.data(TransactionTableModel::TimestampRole).toDateTime()};
    const QString address{index.data(Qt::DisplayRole).toString()};
    const qint64 amount{index.data(TransactionTableModel::NetAmountRole).toLongLong()};
    const bool confirmed{index.data(TransactionTableModel::IsConfirmedRole).toBool()};

    const QVariant foreground_value{index.data(Qt::ForegroundRole)};
    QColor foreground{option.palette.color(QPalette::Text)};
    // The model may give the address its own colour; without a brush the palette's text colour
    // stays. The amount chooses its colour separately further down.
    if (foreground_value.canConvert<QBrush>()) foreground = qvariant_cast<QBrush>(foreground_value).color();

    if (index.data(TransactionTableModel::WatchOnlyRole).toBool()) {
        const QIcon watch_icon{m_platform_style->TextColoredIcon(qvariant_cast<QIcon>(index.data(TransactionTableModel::WatchOnlyIconRole)))};
        watch_icon.paint(painter, QRect(address_rect.left(), address_rect.top(), WATCH_ONLY_ICON_WIDTH, address_rect.height()));
        // setLeft keeps the right edge, so the rectangle narrows by 21 pixels. This has to come
        // before the text is elided, which uses the remaining width.
        address_rect.setLeft(address_rect.left() + WATCH_ONLY_ICON_WIDTH + 5);
    }
    painter->setPen(foreground);
    QRect bounds;
    // An ML-DSA address is longer than the row is wide: keep both of its ends readable.
    const QString shown{painter->fontMetrics().elidedText(address, Qt::ElideMiddle, address_rect.width())};
    painter->drawText(address_rect, Qt::AlignLeft | Qt::AlignVCenter, shown, &bounds);

    // The sign is tested first: an outgoing amount is red even while unconfirmed. Grey is left for
    // unconfirmed amounts of zero or more.
    if (amount < 0) {
        foreground = QColor(255, 0, 0);
    } else if (confirmed) {
        foreground = option.palette.color(QPalette::Text);
    } else {
        foreground = QColor(128, 128, 128);
    }
    painter->setPen(foreground);
    QString amount_text{VorlaneUnits::formatAmountWithUnit(unit, amount, true, VorlaneUnits::SEPARATORS_ALWAYS)};
    // Brackets mark an unconfirmed amount whatever its colour, and are added before drawing so
    // that the measured width includes them.
    if (!confirmed) amount_text = "[" + amount_text + "]";

    // The amount may have a font of its own, which the model supplies on the amount column rather
    // than on the column listed here. The former font is put back so that the date is not drawn
    // and measured in it.
    const QFont kept_font{painter->font()};
    const QVariant amount_font{index.sibling(index.row(), TransactionTableModel::AmountColumn).data(Qt::FontRole)};
    if (amount_font.canConvert<QFont>()) painter->setFont(qvariant_cast<QFont>(amount_font));
    QRect amount_bounds;
    painter->drawText(amount_rect, Qt::AlignRight | Qt::AlignVCenter, amount_text, &amount_bounds);
    painter->setFont(kept_font);

    painter->setPen(option.palette.color(QPalette::Text));
    QRect date_bounds;
    painter->drawText(amount_rect, Qt::AlignLeft | Qt::AlignVCenter, GUIUtil::DateTimeText(date), &date_bounds);

    // Date and amount are drawn into the same rectangle from opposite sides, so the extra 0.4 of
    // the date's width keeps a gap between them. A date 101 wide and an amount 80 wide give 141.4
    // + 80, cut to 221.
    const int minimum_width{int(1.4 * date_bounds.width() + amount_bounds.width())};
    const auto it{m_minimum_width.constFind(index.row())};
    // Signals only on a first or changed width. Emitting on every paint would make the layout
    // cause a repaint and the repaint another layout, without end.
    if (it == m_minimum_width.constEnd() || *it != minimum_width) {
        m_minimum_width[index.row()] = minimum_width;
        Q_EMIT width_changed(index);
    }

    painter->restore();
}

bool TxViewDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() != QEvent::ToolTip || !index.isValid()) return QAbstractItemDelegate::helpEvent(event, view, option, index);
    // The row's own tooltip names the counterparty of payments; a mined row's address is only
    // in the display text, which the row may have shortened.
    QString tooltip{index.data(Qt::ToolTipRole).toString()};
    const QString address{index.data(Qt::DisplayRole).toString()};
    // Adds the address only when the tooltip lacks it, so a payment that already names it does not
    // show it twice.
    if (!address.isEmpty() && !tooltip.contains(address)) tooltip += QLatin1Char('\n') + address;
    QToolTip::showText(event->globalPos(), tooltip, view);
    return true;
}

QSize TxViewDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    // A row not yet painted has no stored width and asks for TEXT_LEFT alone, 62; with a stored
    // 221 it asks for 283. Widths are kept by row number, not by transaction, so after rows shift
    // an entry may be stale until paint() replaces it.
    return {TEXT_LEFT + m_minimum_width.value(index.row(), 0), DECORATION_SIZE};
}

QSize TransactionOverviewWidget::sizeHint() const
{
    // The width follows the delegate's size hints for the listed column; the height stays the list
    // view's usual one.
    return {sizeHintForColumn(TransactionTableModel::LabelColumn), QListView::sizeHint().height()};
}

void TransactionOverviewWidget::showEvent(QShowEvent* event)
{
    Q_UNUSED(event);
    QSizePolicy policy{sizePolicy()};
    // Minimum makes the size hint a lower bound, so a layout does not squeeze the list below the
    // width its rows ask for.
    policy.setHorizontalPolicy(QSizePolicy::Minimum);
    setSizePolicy(policy);
}

OverviewPage::OverviewPage(const PlatformStyle* platform_style, QWidget* parent)
    : QWidget(parent), ui(new Ui::OverviewPage), m_platform_style{platform_style},
      m_delegate{new TxViewDelegate(platform_style, this)}
{
    ui->setupUi(this);
    setWarningIcons();

    // A view does not take ownership of its delegate; the page is its parent and deletes it.
    ui->listTransactions->setItemDelegate(m_delegate);
    ui->listTransactions->setIconSize(QSize(DECORATION_SIZE, DECORATION_SIZE));
    ui->listTransactions->setMinimumHeight(280);
    ui->listTransactions->setAttribute(Qt::WA_MacShowFocusRect, false);
    connect(ui->listTransactions, &QListView::clicked, this, &OverviewPage::handleTransactionClicked);

    // The warnings show from the start, until a caller of setOutOfSyncWarningVisible says
    // otherwise.
    setOutOfSyncWarningVisible(true);
    connect(ui->labelWalletStatus, &QPushButton::clicked, this, &OverviewPage::outOfSyncWarningClicked);
    connect(ui->labelTransactionsStatus, &QPushButton::clicked, this, &OverviewPage::outOfSyncWarningClicked);
}

OverviewPage::~OverviewPage()
{
    // The list must let go of the proxies before they are deleted.
    ui->listTransactions->setModel(nullptr);
    m_recent.reset();
    // Frees just the form's struct of pointers. The widgets are children of the page and are
    // deleted by the QWidget destructor.
    delete ui;
}

void OverviewPage::setWarningIcons()
{
    const QIcon icon{m_platform_style->MonochromeIcon(QStringLiteral(":/icons/warning"))};
    ui->labelTransactionsStatus->setIcon(icon);
    ui->labelWalletStatus->setIcon(icon);
}

void OverviewPage::handleTransactionClicked(const QModelIndex& index)
{
    // Without a wallet's proxy there is nothing to map the index through.
    if (!m_recent) return;
    Q_EMIT transactionClicked(m_recent->mapToSource(index));
}

void OverviewPage::setPrivacy(bool privacy)
{
    // Has to be set before setBalance below, since amountText reads it to decide on masking.
    m_privacy = privacy;
    // Only StartAtStartup and DustDynamic can be refused.
    if (m_client_model && m_client_model->optionsModel()) {
        (void)m_client_model->optionsModel()->setOption(OptionsModel::MaskValues, privacy);
    }
    if (m_wallet_model) setBalance(m_wallet_model->cachedBalances());
    ui->listTransactions->setVisible(!privacy);
    const QString tip{privacy ? tr("Privacy mode activated for the Overview tab. To unmask the values, uncheck Settings->Mask values.") : QString()};
    setStatusTip(tip);
    // setStatusTip merely stores the text for a later hover. Sending the event makes the status
    // bar show it at once, or clear it when the tip is empty.
    QStatusTipEvent event(tip);
    QApplication::sendEvent(this, &event);
}

QString OverviewPage::amountText(CAmount amount) const
{
    // Without a wallet model or its options the unit falls back to COIN.
    const VorlaneUnit unit{m_wallet_model && m_wallet_model->optionsModel() ? m_wallet_model->optionsModel()->getDisplayUnit() : VorlaneUnit::COIN};
    // The privacy formatter takes no negative figure; a negative balance (a wallet fault) is
    // still shown rather than brought down.
    if (amount < 0) {
        // Masks a zero in place of the negative figure, so the formatter's precondition holds and
        // the sign is not revealed.
        return m_privacy ? VorlaneUnits::formatWithPrivacy(unit, 0, VorlaneUnits::SEPARATORS_ALWAYS, true)
                         : VorlaneUnits::formatAmountWithUnit(unit, amount, false, VorlaneUnits::SEPARATORS_ALWAYS);
    }
    return VorlaneUnits::formatWithPrivacy(unit, amount, VorlaneUnits::SEPARATORS_ALWAYS, m_privacy);
}

// Does nothing until a wallet model is attached, as the wallet's kind decides which labels receive
// which figures.
void OverviewPage::setBalance(const interfaces::WalletBalances& balances)
{
    if (!m_wallet_model) return;
    interfaces::Wallet& wallet{m_wallet_model->wallet()};
    const bool legacy{wallet.isLegacyWallet()};
    const bool keys_disabled{wallet.privateKeysDisabled()};
    // A legacy wallet without private keys has its funds in the watch-only figures, so they go
    // into the main column and the watch-only column is not filled.
    if (legacy && keys_disabled) {
        ui->labelBalance->setText(amountText(balances.watch_only_trusted));
        ui->labelUnconfirmed->setText(amountText(balances.watch_only_untrusted_pending));
        ui->labelImmature->setText(amountText(balances.watch_only_immature));
        ui->labelTotal->setText(amountText(balances.watch_only_trusted + balances.watch_only_untrusted_pending + balances.watch_only_immature));
    } else {
        ui->labelBalance->setText(amountText(balances.trusted));
        ui->labelUnconfirmed->setText(amountText(balances.untrusted_pending));
        ui->labelImmature->setText(amountText(balances.immature));
        // The total is summed here from the three parts: 5 available, 2 pending and 1 immature
        // show as 8.
        ui->labelTotal->setText(amountText(balances.trusted + balances.untrusted_pending + balances.immature));
        if (legacy) {
            ui->labelWatchAvailable->setText(amountText(balances.watch_only_trusted));
            ui->labelWatchPending->setText(amountText(balances.watch_only_untrusted_pending));
            ui->labelWatchImmature->setText(amountText(balances.watch_only_immature));
            ui->labelWatchTotal->setText(amountText(balances.watch_only_trusted + balances.watch_only_untrusted_pending + balances.watch_only_immature));
        }
    }
    // Either kind of immature funds shows the row. With 0 immature and 50 watch-only immature, the
    // main column shows its zero so that the caption and the watch-only figure have their row.
    const bool show_immature{balances.immature != 0 || balances.watch_only_immature != 0};
    ui->labelImmature->setVisible(show_immature);
    ui->labelImmatureText->setVisible(show_immature);
    ui->labelWatchImmature->setVisible(balances.watch_only_immature != 0 && !keys_disabled);
}

void OverviewPage::updateWatchOnlyLabels(bool show_watch_only)
{
    ui->labelSpendable->setVisible(show_watch_only);
    ui->labelWatchonly->setVisible(show_watch_only);
    ui->lineWatchBalance->setVisible(show_watch_only);
    ui->labelWatchAvailable->setVisible(show_watch_only);
    ui->labelWatchPending->setVisible(show_watch_only);
    ui->labelWatchTotal->setVisible(show_watch_only);
    // Hiding is unconditional, but showing is left to setBalance, which knows whether the figure
    // is zero.
    if (!show_watch_only) ui->labelWatchImmature->hide();
}

void OverviewPage::attachClientModel(ClientModel* model)
{
    m_client_model = model;
    if (model && model->optionsModel()) {
        connect(model->optionsModel(), &OptionsModel::fontForMoneyChanged, this, &OverviewPage::setMonospacedFont);
        // Applies the current font at once rather than at the next change. The argument is a
        // placeholder, as the slot reads the font from the options.
        setMonospacedFont(QFont());
    }
}

void OverviewPage::attachWalletModel(WalletModel* model)
{
    m_wallet_model = model;
    if (model && model->optionsModel()) {
        // The newest active rows straight from the table: a sorting proxy over the whole history
        // would remap every row for each new transaction.
        model->transactionTableModel()->refreshStatuses();
        // Held in a local until the list has switched to it: assigning to m_recent deletes any
        // former proxy, which the list must no longer use by then.
        auto recent{std::make_unique<RecentTransactionsProxy>(RECENT_ROWS)};
        recent->setSourceModel(model->transactionTableModel());

        ui->listTransactions->setModel(recent.get());
        // The delegate reads the display text from this column, which is why it fetches the
        // amount's font through a sibling index.
        ui->listTransactions->setModelColumn(TransactionTableModel::LabelColumn);
        m_recent = std::move(recent);

        setBalance(model->cachedBalances());
        connect(model, &WalletModel::balanceChanged, this, &OverviewPage::setBalance);
        connect(model->optionsModel(), &OptionsModel::displayUnitChanged, this, &OverviewPage::updateDisplayUnit);

        interfaces::Wallet& wallet{model->wallet()};
        // The separate column needs keys as well as watch-only scripts; the handler below applies
        // the same condition when the scripts change.
        updateWatchOnlyLabels(wallet.hasWatchOnlyScripts() && !wallet.privateKeysDisabled());
        connect(model, &WalletModel::notifyWatchonlyChanged, model, [this, model](bool have_watch_only) {
            updateWatchOnlyLabels(have_watch_only && !model->wallet().privateKeysDisabled());
        }, Qt::DirectConnection);
    }
    // Gives the delegate the wallet's unit, which otherwise stays at COIN until the user changes
    // it. With a null model the call returns at once.
    updateDisplayUnit();
}

void OverviewPage::changeEvent(QEvent* event)
{
    // The icons are built from the platform style when set, so they are made anew for the new
    // palette.
    if (event->type() == QEvent::PaletteChange) setWarningIcons();
    QWidget::changeEvent(event);
}

void OverviewPage::updateDisplayUnit()
{
    if (!m_wallet_model || !m_wallet_model->optionsModel()) return;
    setBalance(m_wallet_model->cachedBalances());
    // The delegate has no access to the options and formats with its own copy of the unit, so the
    // copy must follow each change.
    m_delegate->unit = m_wallet_model->optionsModel()->getDisplayUnit();
    ui->listTransactions->update();
}

void OverviewPage::setOutOfSyncWarningVisible(bool visible)
{
    ui->labelWalletStatus->setVisible(visible);
    ui->labelTransactionsStatus->setVisible(visible);
}

void OverviewPage::setMonospacedFont(const QFont&)
{
    if (!m_client_model || !m_client_model->optionsModel()) return;
    const QFont font{m_client_model->optionsModel()->moneyFont()};
    for (QLabel* label : {ui->labelBalance, ui->labelUnconfirmed, ui->labelImmature, ui->labelTotal, ui->labelWatchAvailable,
                          ui->labelWatchPending, ui->labelWatchImmature, ui->labelWatchTotal}) {
        label->setFont(font);
    }
}

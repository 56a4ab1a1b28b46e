/*
 * Presents the wallet's history records to Qt views as a flat table, one record per row. Wallet
 * notifications pass through a gate into the store, which holds the records; index() fetches a
 * record from the store and puts its pointer in the model index, and data() reads that pointer to
 * answer each role. The small text, icon and colour helpers each take a record and are shared by
 * several roles, so display, tooltip and copied text agree. When a block arrives, the statuses are
 * settled first and only then are the views told. Setup subscribes before loading, and teardown
 * closes the gate before anything is destroyed.
 */
#include <qt/transactiontablemodel.h>

#include <core_io.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil_format.h>
#include <qt/notifygate.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactiondesc.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablepriv.h>
#include <qt/walletmodel.h>
#include <util/tinyformat.h>

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QIcon>

namespace {

constexpr int LEFT{Qt::AlignLeft | Qt::AlignVCenter};
constexpr int RIGHT{Qt::AlignRight | Qt::AlignVCenter};
// Indexed by column. It needs an entry for every title in m_columns, because headerData checks a
// section against m_columns only.
constexpr int COLUMN_ALIGNMENTS[]{LEFT, LEFT, LEFT, LEFT, LEFT, RIGHT};

} // namespace

TransactionTableModel::TransactionTableModel(const PlatformStyle* platform_style, WalletModel* parent)
    : QAbstractTableModel{parent}, m_wallet_model{parent}, m_notify_gate{NotifyGate::Make()}, m_priv{std::make_unique<TransactionTablePriv>(this)},
      m_platform_style{platform_style}
{
    // Registered before the load, so no change made meanwhile is missed.
    subscribeToUlmenSignals();
    // The titles follow the order of the column numbers, since headerData and
    // updateAmountColumnTitle index this list by column. The first two are blank because those
    // columns show only icons.
    m_columns << QString() << QString() << tr("Date") << tr("Type") << tr("Label")
              << VorlaneUnits::amountColumnTitle(displayUnit());
    m_priv->refreshWallet(m_wallet_model->wallet());
    m_priv->setTip(m_wallet_model->lastBlockHash());
    // Without an options model there is nothing to follow, and displayUnit falls back to whole
    // coins.
    if (OptionsModel* options{m_wallet_model->optionsModel()}) {
        // The unit and the money font share one slot, as both change how the amount column is
        // drawn.
        connect(options, &OptionsModel::displayUnitChanged, this, &TransactionTableModel::updateDisplayUnit);
        connect(options, &OptionsModel::fontForMoneyChanged, this, &TransactionTableModel::updateDisplayUnit);
    }
}

TransactionTableModel::~TransactionTableModel()
{
    // Nothing may reach the store while it goes.
    dropWalletHandlers();
}

void TransactionTableModel::subscribeToUlmenSignals()
{
    TransactionTablePriv* priv{m_priv.get()};
    // The handlers capture the gate by value but the store by bare pointer. They may therefore
    // touch the store only inside the gate's Run, which dropWalletHandlers shuts off before the
    // store goes.
    const auto gate{m_notify_gate};
    m_tx_changed_handler = m_wallet_model->wallet().handleTransactionChanged([priv, gate](const uint256& hash, ChangeType status) {
        gate->Run([&] { priv->NotifyTransactionChanged(hash, status); });
    });
    m_progress_handler = m_wallet_model->wallet().handleShowProgress([priv, gate](const std::string&, int progress) {
        gate->Run([&] { priv->ShowProgress(progress); });
    });
}

void TransactionTableModel::dropWalletHandlers()
{
    // The gate closes before the handlers are disconnected, so a notification that still arrives
    // between the two steps meets a closed gate. Reversing the steps would leave it open while
    // disconnecting.
    m_notify_gate->Close();
    if (m_tx_changed_handler) m_tx_changed_handler->disconnect();
    if (m_progress_handler) m_progress_handler->disconnect();
}

VorlaneUnit TransactionTableModel::displayUnit() const
{
    const OptionsModel* options{m_wallet_model->optionsModel()};
    return options ? options->getDisplayUnit() : VorlaneUnit::COIN;
}

// Takes the txid as hex, the form txidHex gives, and turns it back into a number before handing
// the change to the store.
void TransactionTableModel::updateTransaction(const QString& hash, int status, bool showTransaction)
{
    uint256 txid;
    txid.SetFromHex(hash.toStdString());
    m_priv->updateWallet(m_wallet_model->wallet(), txid, status, showTransaction);
}

void TransactionTableModel::updateConfirmations()
{
    // Settled here, once per block, so the views' re-sorting and re-filtering that follows reads
    // final keys and never waits on the wallet per row.
    m_priv->setTip(m_wallet_model->lastBlockHash());
    refreshStatuses();
    const int last{m_priv->recordCount() - 1};
    // An empty table has no last row, so no valid range could be announced.
    if (last < 0) return;
    Q_EMIT dataChanged(index(0, StatusColumn), index(last, StatusColumn));
    Q_EMIT dataChanged(index(0, LabelColumn), index(last, LabelColumn));
}

void TransactionTableModel::updateDisplayUnit()
{
    // The title changes even when the table is empty, so it comes before the early return.
    updateAmountColumnTitle();
    const int last{m_priv->recordCount() - 1};
    if (last < 0) return;
    Q_EMIT dataChanged(index(0, AmountColumn), index(last, AmountColumn));
}

void TransactionTableModel::updateAmountColumnTitle()
{
    m_columns[AmountColumn] = VorlaneUnits::amountColumnTitle(displayUnit());
    Q_EMIT headerDataChanged(Qt::Horizontal, AmountColumn, AmountColumn);
}

void TransactionTableModel::setProcessingQueuedTransactions(bool value)
{
    // Held changes are released before the flag is cleared, so whoever reads the flag during the
    // release still sees its earlier value.
    if (!value) m_priv->ReleaseHeld(m_wallet_model->wallet());
    m_processing_queued = value;
}

void TransactionTableModel::refreshStatuses() { m_priv->refreshStatuses(m_wallet_model->wallet()); }

int TransactionTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a row of this table, and rows have no children; Qt would otherwise treat
    // the table as a tree.
    return parent.isValid() ? 0 : m_priv->recordCount();
}

int TransactionTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_columns.size();
}

// The record's address travels in the index, so an index must not be used after its record is
// moved or removed. A row for which the store returns no record gives an invalid index, which
// data() answers with nothing.
QModelIndex TransactionTableModel::index(int row, int column, const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    TransactionRecord* rec{m_priv->index(m_wallet_model->wallet(), row)};
    return rec ? createIndex(row, column, rec) : QModelIndex{};
}

QString TransactionTableModel::statusText(const TransactionRecord* rec) const
{
    const auto& status{rec->status};
    // Every state is named and there is no default, so compilers that check enum switches can
    // point out a newly added state. The return after the switch covers a value outside the enum.
    switch (status.state) {
    case TransactionRecordStatus::Confirmed:
        return tr("Confirmed (%1 confirmations)").arg(status.depth);
    case TransactionRecordStatus::Unconfirmed:
        return tr("Unconfirmed");
    case TransactionRecordStatus::AwaitingHistoryCheck:
        return tr("Unconfirmed (%1 confirmations pending verification of historical blocks)").arg(status.depth);
    case TransactionRecordStatus::Confirming:
        return tr("Confirming (%1 of %2 recommended confirmations)").arg(status.depth).arg(TransactionRecord::RECOMMENDED_CONFIRMATIONS);
    case TransactionRecordStatus::Conflicted:
        return tr("Conflicted");
    case TransactionRecordStatus::Abandoned:
        return tr("Abandoned");
    case TransactionRecordStatus::Immature:
        // The second number is the depth at which the output matures: 30 confirmations with 70 to
        // go reads as available after 100.
        return tr("Immature (%1 confirmations, will be available after %2)").arg(status.depth).arg(status.depth + status.maturesIn);
    case TransactionRecordStatus::NotAccepted:
        return tr("Generated but not accepted");
    }
    return QString();
}

QString TransactionTableModel::dateText(const TransactionRecord* rec) const
{
    // A time of zero counts as unknown and shows as blank.
    return rec->time ? GUIUtil::DateTimeText(rec->time) : QString();
}

// An empty result means either that there is no label or that there is no address book; callers
// treat the two alike.
QString TransactionTableModel::addressLabel(const std::string& address) const
{
    const AddressTableModel* book{m_wallet_model->addressTableModel()};
    return book ? book->addressLabel(QString::fromStdString(address)) : QString();
}

QString TransactionTableModel::describeAddress(const std::string& address, bool tooltip) const
{
    const QString label{addressLabel(address)};
    QString description{label};
    const OptionsModel* options{m_wallet_model->optionsModel()};
    const bool display_addresses{options && options->getOption(OptionsModel::DisplayAddresses).toBool()};
    // The address is added when nothing else would identify the row, when the user asked to see
    // addresses, or for a tooltip. A payment labelled "Rent" otherwise shows just "Rent".
    if (label.isEmpty() || display_addresses || tooltip) description += " (" + QString::fromStdString(address) + ")";
    return description;
}

QString TransactionTableModel::kindText(const TransactionRecord* rec) const
{
    switch (rec->kind) {
    case TransactionRecord::Mined:
        return tr("Mined");
    case TransactionRecord::SentToAddress:
    case TransactionRecord::SentToOther:
        return tr("Sent to");
    case TransactionRecord::ReceivedWithAddress:
        return tr("Received with");
    case TransactionRecord::ReceivedFromOther:
        return tr("Received from");
    case TransactionRecord::Unclassified:
        break;
    }
    // An unclassified row has no kind text, and PlainSummaryRole tests for that to avoid a stray
    // space.
    return QString();
}

QVariant TransactionTableModel::kindIcon(const TransactionRecord* rec) const
{
    switch (rec->kind) {
    case TransactionRecord::Mined:
        return QIcon(":/icons/tx_mined");
    case TransactionRecord::SentToAddress:
    case TransactionRecord::SentToOther:
        return QIcon(":/icons/tx_output");
    case TransactionRecord::ReceivedWithAddress:
    case TransactionRecord::ReceivedFromOther:
        return QIcon(":/icons/tx_input");
    case TransactionRecord::Unclassified:
        break;
    }
    // Unclassified rows cover a transaction with mixed inputs, hence an icon of their own rather
    // than the sent or received one.
    return QIcon(":/icons/tx_inout");
}

QString TransactionTableModel::counterpartyText(const TransactionRecord* rec, bool tooltip) const
{
    QString text;
    switch (rec->kind) {
    case TransactionRecord::Mined:
    case TransactionRecord::SentToAddress:
    case TransactionRecord::ReceivedWithAddress:
        text = describeAddress(rec->address, tooltip);
        break;
    case TransactionRecord::SentToOther:
    case TransactionRecord::ReceivedFromOther:
        // For these kinds the address field holds text from the transaction's metadata, not an
        // encoded address, so it is shown as it stands with no label lookup.
        text = QString::fromStdString(rec->address);
        break;
    case TransactionRecord::Unclassified:
        text = tr("(n/a)");
        break;
    }
    if (tooltip && rec->watchOnlyInvolved) text += " (" + tr("watch-only") + ")";
    return text;
}

QVariant TransactionTableModel::counterpartyColor(const TransactionRecord* rec) const
{
    switch (rec->kind) {
    case TransactionRecord::Mined:
    case TransactionRecord::SentToAddress:
    case TransactionRecord::ReceivedWithAddress:
        // Grey marks an address without a label. In other cases the empty result leaves the colour
        // to the view.
        if (addressLabel(rec->address).isEmpty()) return QColor(140, 140, 140);
        break;
    default:
        break;
    }
    return QVariant();
}

QString TransactionTableModel::amountText(const TransactionRecord* rec, bool brackets, VorlaneUnits::SeparatorStyle separators) const
{
    // Debits are stored as negative numbers, so adding the two gives the net: credit 0 and debit
    // -61 show as -61.
    QString text{VorlaneUnits::formatAmount(displayUnit(), rec->credit + rec->debit, /*plus_sign=*/false, separators,
                                            /*justify=*/false)};
    // Square brackets mark an amount that does not count toward the balance.
    if (brackets && !rec->status.inBalance) text = "[" + text + "]";
    return text;
}

QVariant TransactionTableModel::statusIcon(const TransactionRecord* rec) const
{
    const auto& status{rec->status};
    switch (status.state) {
    case TransactionRecordStatus::Confirmed:
        return QIcon(":/icons/transaction_confirmed");
    case TransactionRecordStatus::Unconfirmed:
    case TransactionRecordStatus::AwaitingHistoryCheck:
    case TransactionRecordStatus::NotAccepted:
        return QIcon(":/icons/transaction_0");
    case TransactionRecordStatus::Confirming: {
        // Spreads the confirmations below the threshold over icons 1 to 5: with 16 recommended,
        // depth 1 gives 0 and is raised to 1, depth 8 gives 3 and depth 15 gives 5. The
        // multiplication must come before the integer division, or every step would be 0.
        const int64_t step{std::max<int64_t>(1, status.depth * 6 / TransactionRecord::RECOMMENDED_CONFIRMATIONS)};
        return QIcon(QString(":/icons/transaction_%1").arg(step));
    }
    case TransactionRecordStatus::Conflicted:
        return QIcon(":/icons/transaction_conflicted");
    case TransactionRecordStatus::Abandoned:
        return QIcon(":/icons/transaction_abandoned");
    case TransactionRecordStatus::Immature: {
        const int64_t total{status.depth + status.maturesIn};
        // Gives icons 1 to 4 by the share of the maturing time that has passed. With a total of
        // 100, depth 1 gives 1, depth 50 gives 3 and depth 99 gives 4. The test on total prevents
        // a division by zero.
        const int64_t step{total > 0 ? status.depth * 4 / total + 1 : 1};
        return QIcon(QString(":/icons/transaction_%1").arg(step));
    }
    }
    return QVariant();
}

QVariant TransactionTableModel::watchOnlyIcon(const TransactionRecord* rec) const
{
    return rec->watchOnlyInvolved ? QVariant(QIcon(":/icons/eye")) : QVariant();
}

QString TransactionTableModel::rowToolTip(const TransactionRecord* rec) const
{
    // Mined and unclassified rows stop after the kind; the sent and received ones go on to name
    // the counterparty.
    QString tooltip{statusText(rec) + "\n" + kindText(rec)};
    switch (rec->kind) {
    case TransactionRecord::SentToAddress:
    case TransactionRecord::SentToOther:
    case TransactionRecord::ReceivedWithAddress:
    case TransactionRecord::ReceivedFromOther:
        tooltip += " " + counterpartyText(rec, /*tooltip=*/true);
        break;
    default:
        break;
    }
    return tooltip;
}

QVariant TransactionTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return QVariant();
    // The pointer is the one index() stored, so only indexes made by this model may be passed in;
    // a proxy's index has to be mapped to its source first.
    const auto* rec{static_cast<const TransactionRecord*>(index.internalPointer())};
    const int column{index.column()};

    switch (role) {
    case Qt::DecorationRole: {
        // Asks this same function for the plain icon and then colours it. A column without an icon
        // yields an empty QIcon here, not an empty QVariant.
        const QIcon icon{qvariant_cast<QIcon>(index.data(UncoloredIconRole))};
        return m_platform_style ? m_platform_style->TextColoredIcon(icon) : icon;
    }
    case Qt::DisplayRole:
        // The status and watch-only columns have no text and fall through to the empty value.
        switch (column) {
        case DateColumn: return dateText(rec);
        case TypeColumn: return kindText(rec);
        case LabelColumn: return counterpartyText(rec, /*tooltip=*/false);
        case AmountColumn: return amountText(rec, /*brackets=*/true, VorlaneUnits::SEPARATORS_ALWAYS);
        }
        return QVariant();
    // These are sort values as much as edit values. The filter proxy compares the date and amount
    // columns straight from the records and promises the same order, so a change to either value
    // here needs a matching change there.
    case Qt::EditRole:
        switch (column) {
        case StatusColumn: return QString::fromStdString(rec->status.orderKey);
        case WatchOnlyColumn: return rec->watchOnlyInvolved;
        case DateColumn: return rec->status.dateSortKey;
        case TypeColumn: return kindText(rec);
        case LabelColumn: return counterpartyText(rec, /*tooltip=*/true);
        // Returned as a number so that 9 sorts before 10; as text it would come after.
        case AmountColumn: return qint64(rec->credit + rec->debit);
        }
        return QVariant();
    case Qt::ToolTipRole:
        return rowToolTip(rec);
    case Qt::FontRole:
        if (column != AmountColumn) return QVariant();
        return m_wallet_model->optionsModel() ? m_wallet_model->optionsModel()->moneyFont() : QFont();
    case Qt::TextAlignmentRole:
        return column >= 0 && column < int(std::size(COLUMN_ALIGNMENTS)) ? QVariant(COLUMN_ALIGNMENTS[column]) : QVariant();
    case Qt::ForegroundRole:
        // The order of these tests sets the precedence. Abandoned comes before the grey of amounts
        // outside the balance, and that grey comes before the red of negative amounts, so a
        // payment not yet in the balance is grey, not red. Immature rows skip the grey and keep
        // the ordinary colours.
        if (rec->status.state == TransactionRecordStatus::Abandoned) return QColor(200, 100, 100);
        if (!rec->status.inBalance && rec->status.state != TransactionRecordStatus::Immature) return QColor(128, 128, 128);
        if (column == AmountColumn && rec->credit + rec->debit < 0) return QColor(255, 0, 0);
        if (column == LabelColumn) return counterpartyColor(rec);
        return QVariant();
    case KindRole:
        // Given as a plain int, the form the filter's kindBit takes to build its mask.
        return int(rec->kind);
    case TimestampRole:
        return QDateTime::fromSecsSinceEpoch(rec->time);
    case WatchOnlyRole:
        return rec->watchOnlyInvolved;
    case WatchOnlyIconRole:
        return watchOnlyIcon(rec);
    case DetailsHtmlRole:
        return TransactionDesc::detailsHtml(m_wallet_model->node(), m_wallet_model->wallet(), *rec, displayUnit(),
                                            m_wallet_model->optionsModel() ? m_wallet_model->optionsModel()->moneyFont() : QFont());
    case AddressTextRole:
        return QString::fromStdString(rec->address);
    case LabelTextRole:
        return addressLabel(rec->address);
    case NetAmountRole:
        return qint64(rec->credit + rec->debit);
    case TxIdRole:
        return rec->txidHex();
    case RawTxHexRole: {
        // Looked up in the wallet on each request, as the record keeps only the txid. A
        // transaction the wallet cannot find gives an empty string.
        const CTransactionRef tx{m_wallet_model->wallet().findTransaction(rec->txid)};
        return tx ? QString::fromStdString(EncodeHexTransaction(*tx)) : QString();
    }
    // Builds one line in the order date, status, kind, label, address, amount. Kind and address
    // are left out when empty. The amount has no brackets or separators, and the status is already
    // spelled out in words.
    case PlainSummaryRole: {
        QString summary{QDateTime::fromSecsSinceEpoch(rec->time).toString("M/d/yy HH:mm") + " "};
        summary += statusText(rec) + ". ";
        const QString kind{kindText(rec)};
        if (!kind.isEmpty()) summary += kind + " ";
        if (!rec->address.empty()) {
            const QString label{addressLabel(rec->address)};
            summary += label.isEmpty() ? tr("(no label)") + " " : "(" + label + ") ";
            summary += QString::fromStdString(rec->address) + " ";
        }
        summary += amountText(rec, /*brackets=*/false, VorlaneUnits::SEPARATORS_NEVER);
        return summary;
    }
    case IsConfirmedRole:
        // One confirmation is enough, as Confirming counts too. Immature and AwaitingHistoryCheck
        // do not, even though such a row may have many confirmations.
        return rec->status.state == TransactionRecordStatus::Confirmed || rec->status.state == TransactionRecordStatus::Confirming;
    case AmountTextRole:
        return amountText(rec, /*brackets=*/false, VorlaneUnits::SEPARATORS_NEVER);
    case StatusStateRole:
        return int(rec->status.state);
    case UncoloredIconRole:
        // The date, type and amount columns have no icon and get the empty value.
        switch (column) {
        case StatusColumn: return statusIcon(rec);
        case WatchOnlyColumn: return watchOnlyIcon(rec);
        case LabelColumn: return kindIcon(rec);
        }
        return QVariant();
    }
    return QVariant();
}

QVariant TransactionTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // This one check guards both the title list and the alignment array below. Vertical headers
    // get no value, so rows are not numbered.
    if (orientation != Qt::Horizontal || section < 0 || section >= m_columns.size()) return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        return m_columns[section];
    case Qt::TextAlignmentRole:
        return COLUMN_ALIGNMENTS[section];
    case Qt::ToolTipRole:
        switch (section) {
        case StatusColumn: return tr("Transaction status. Hover over this field to show number of confirmations.");
        case WatchOnlyColumn: return tr("Whether or not a watch-only address is involved in this transaction.");
        case DateColumn: return tr("Date and time that the transaction was received.");
        case TypeColumn: return tr("Type of transaction.");
        case LabelColumn: return tr("User-defined intent/purpose of the transaction.");
        case AmountColumn: return tr("Amount removed from or added to balance.");
        }
    }
    return QVariant();
}

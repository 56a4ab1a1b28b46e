/*
 * Holds the wallet's payment requests in memory as table rows and keeps the wallet's stored copies
 * in step. The constructor reads the stored values; after that, storeRequest and removeRows write
 * to the wallet first and change the rows only if it accepts. Records are stored as byte strings
 * under a destination and a numeric id, and the highest id seen decides the next one. Texts depend
 * on the display unit, so a unit change refreshes the amount column and its header.
 */
#include <qt/recentrequeststablemodel.h>

#include <interfaces/wallet.h>
#include <qt/guiutil_format.h>
#include <qt/optionsmodel.h>
#include <qt/vorlaneunits.h>
#include <qt/walletmodel.h>
#include <script/key_io.h>
#include <util/serialize.h>
#include <util/streams.h>

#include <QDebug>
#include <QFont>

#include <exception>

// The field order and the integer widths are the stored format. Deserialize reads the same
// sequence, so a change to one side alone makes existing records unreadable.
std::string ReceiveRequestRecord::Serialize() const
{
    DataStream stream;
    // The date is kept in whole seconds; a record read back has lost the fraction it had when it
    // was created.
    stream << int32_t{version} << int64_t{id} << static_cast<uint32_t>(date.toSecsSinceEpoch()) << int32_t{recipient.version}
           << recipient.address.toStdString() << recipient.label.toStdString() << int64_t{recipient.amount}
           << recipient.message.toStdString() << recipient.paymentRequestData << recipient.merchantText.toStdString();
    return stream.str();
}

// Reads into locals of exactly the stored types and converts afterwards. Exceptions from the
// stream are left to loadStoredRequest, which catches them.
ReceiveRequestRecord ReceiveRequestRecord::Deserialize(const std::string& value)
{
    DataStream stream{std::as_bytes(std::span{value.data(), value.size()})};
    ReceiveRequestRecord rec;
    int32_t version, recipient_version;
    int64_t id, amount;
    uint32_t date;
    std::string address, label, message, payment_request, merchant;
    stream >> version >> id >> date >> recipient_version >> address >> label >> amount >> message >> payment_request >> merchant;
    rec.version = version;
    rec.id = id;
    rec.date = QDateTime::fromSecsSinceEpoch(qint64{date});
    rec.recipient.version = recipient_version;
    rec.recipient.address = QString::fromStdString(address);
    rec.recipient.label = QString::fromStdString(label);
    rec.recipient.amount = amount;
    rec.recipient.message = QString::fromStdString(message);
    rec.recipient.paymentRequestData = std::move(payment_request);
    rec.recipient.merchantText = QString::fromStdString(merchant);
    return rec;
}

RecentRequestsTableModel::RecentRequestsTableModel(WalletModel* parent) : QAbstractTableModel{parent}, m_wallet_model{parent}
{
    // Runs before any signal is connected, so the table is filled by the time option changes can
    // reach it.
    for (const std::string& value : m_wallet_model->wallet().listReceiveRequests()) loadStoredRequest(value);
    // The titles must stand in the order of the column constants, because headerData and
    // refreshAmountHeader use those as positions in this list.
    m_columns << tr("Date") << tr("Label") << tr("Message") << amountTitle();
    if (OptionsModel* options{m_wallet_model->optionsModel()}) {
        connect(options, &OptionsModel::displayUnitChanged, this, &RecentRequestsTableModel::updateDisplayUnit);
        connect(options, &OptionsModel::fontForMoneyChanged, this, &RecentRequestsTableModel::updateFontForMoney);
    }
}

RecentRequestsTableModel::~RecentRequestsTableModel() = default;

void RecentRequestsTableModel::loadStoredRequest(const std::string& value)
{
    ReceiveRequestRecord rec;
    try {
        rec = ReceiveRequestRecord::Deserialize(value);
    } catch (const std::exception& e) {
        // One damaged value must not hide the others; its bytes stay as stored.
        qWarning() << "RecentRequestsTableModel: skipping a stored payment request that cannot be read:" << e.what();
        return;
    }
    // A record with id 0 is not shown and has no part in the id count.
    if (rec.id == 0) return;
    // Example: stored ids 3, 7 and 5 raise the maximum to 7, so the next request gets 8 and cannot
    // overwrite a loaded one.
    if (rec.id > m_max_request_id) m_max_request_id = rec.id;
    prependRecord(rec);
}

void RecentRequestsTableModel::prependRecord(const ReceiveRequestRecord& record)
{
    // Views and the sort proxy learn of the new row only through this begin and end pair, which
    // must enclose the change. Row 0 moves the existing records down by one.
    beginInsertRows(QModelIndex(), 0, 0);
    m_records.prepend(record);
    endInsertRows();
}

void RecentRequestsTableModel::storeRequest(const SendCoinsRecipient& recipient)
{
    ReceiveRequestRecord rec;
    rec.version = 1;
    // Counted up before the wallet is asked, so a refused write uses up its id.
    rec.id = ++m_max_request_id;
    rec.date = QDateTime::currentDateTime();
    rec.recipient = recipient;
    const CTxDestination dest{AddressToDestination(recipient.address.toStdString())};
    // If the wallet refuses, no row is added; the table does not show a request that was not
    // stored.
    if (!m_wallet_model->wallet().setReceiveRequest(dest, std::to_string(rec.id), rec.Serialize())) return;
    prependRecord(rec);
}

bool RecentRequestsTableModel::removeRows(int row, int count, const QModelIndex& parent)
{
    // Rejects an empty or out-of-range block before the wallet is touched.
    if (count <= 0 || row < 0 || row + count > m_records.size()) return false;
    for (int i = row; i < row + count; ++i) {
        const ReceiveRequestRecord& rec{m_records[i]};
        const CTxDestination dest{AddressToDestination(rec.recipient.address.toStdString())};
        // Uses the same destination and id as storeRequest, so it reaches this record's entry, and
        // passes an empty value in place of the serialized record.
        if (!m_wallet_model->wallet().setReceiveRequest(dest, std::to_string(rec.id), "")) return false;
    }
    // beginRemoveRows takes the last row inclusively, while erase takes an end one past it.
    // Example: row 2 with count 3 announces rows 2 to 4 and erases up to, but not including, 5.
    beginRemoveRows(parent, row, row + count - 1);
    m_records.erase(m_records.begin() + row, m_records.begin() + row + count);
    endRemoveRows();
    return true;
}

// The table is flat: a valid parent is a cell, and cells have no rows or columns below them.
int RecentRequestsTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_records.size(); }

int RecentRequestsTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_columns.size(); }

// Makes an index without checking its range; data tests the row before using it.
QModelIndex RecentRequestsTableModel::index(int row, int column, const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    return createIndex(row, column);
}

Qt::ItemFlags RecentRequestsTableModel::flags(const QModelIndex&) const { return Qt::ItemIsSelectable | Qt::ItemIsEnabled; }

bool RecentRequestsTableModel::setData(const QModelIndex&, const QVariant&, int) { return true; }

// The display role serves the view, the edit role serves copying, and Qt::UserRole gives raw
// values for sorting.
QVariant RecentRequestsTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.column() < 0 || index.row() >= m_records.size()) return QVariant();
    const ReceiveRequestRecord& rec{m_records[index.row()]};
    const OptionsModel* options{m_wallet_model->optionsModel()};
    // Without a settings model amounts are shown in whole-coin units.
    const VorlaneUnit unit{options ? options->getDisplayUnit() : VorlaneUnit::COIN};
    const CAmount amount{rec.recipient.amount};

    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        const bool edit{role == Qt::EditRole};
        switch (index.column()) {
        case Date:
            return GUIUtil::DateTimeText(rec.date);
        case Label:
            return rec.recipient.label.isEmpty() && !edit ? tr("(no label)") : rec.recipient.label;
        case Message:
            return rec.recipient.message.isEmpty() && !edit ? tr("(no message)") : rec.recipient.message;
        case Amount:
            // Zero means the payer chooses the amount, so no figure is shown.
            if (amount == 0) return edit ? QString() : tr("(no amount requested)");
            return VorlaneUnits::formatAmount(unit, amount, /*plus_sign=*/false,
                                              edit ? VorlaneUnits::SEPARATORS_NEVER : VorlaneUnits::SEPARATORS_OVER_FOUR_DIGITS,
                                              /*justify=*/false);
        }
    } else if (role == Qt::FontRole) {
        // The placeholder for a missing amount is ordinary text and keeps the view's own font.
        if (index.column() == Amount && amount != 0) return options ? options->moneyFont() : QFont();
    } else if (role == Qt::TextAlignmentRole) {
        if (index.column() == Amount) return int(Qt::AlignRight | Qt::AlignVCenter);
    } else if (role == Qt::UserRole) {
        switch (index.column()) {
        case Date: return rec.date;
        case Label: return rec.recipient.label;
        case Message: return rec.recipient.message;
        // A plain integer lets the sort proxy compare amounts as numbers, independent of the
        // display unit.
        case Amount: return qint64(amount);
        }
    }
    return QVariant();
}

QVariant RecentRequestsTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_columns.size()) {
        return m_columns[section];
    }
    return QVariant();
}

// Carries the unit's name, so it must be rebuilt whenever the display unit changes.
QString RecentRequestsTableModel::amountTitle() const
{
    const OptionsModel* options{m_wallet_model->optionsModel()};
    if (!options) return QString();
    return tr("Requested") + " (" + VorlaneUnits::shortName(options->getDisplayUnit()) + ")";
}

void RecentRequestsTableModel::refreshAmountHeader()
{
    // The stored title is replaced before the signal goes out, since views answer it by asking
    // headerData again.
    if (m_columns.size() > Amount) m_columns[Amount] = amountTitle();
    Q_EMIT headerDataChanged(Qt::Horizontal, Amount, Amount);
}

// A new unit changes the header and the figures alike; the second call covers the cells.
void RecentRequestsTableModel::updateDisplayUnit()
{
    refreshAmountHeader();
    updateFontForMoney();
}

void RecentRequestsTableModel::updateFontForMoney()
{
    // No list of roles is given, so views treat the cells' text as changed too, which is what
    // updateDisplayUnit relies on.
    Q_EMIT dataChanged(index(0, Amount), index(m_records.size() - 1, Amount));
}

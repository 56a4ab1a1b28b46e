/*
 * Holds a wallet's address book as a list sorted by address and serves it to Qt views and to label
 * lookups. The constructor loads the list once; after that only updateEntry adds, changes or
 * removes entries, wrapping each change in the signals that views rely on. Model indexes carry a
 * pointer to their entry, which data, setData and flags read back. The editing methods check their
 * input, write to the wallet and leave their outcome in m_edit_result, without touching the list
 * themselves. addressLabel alone writes to entries from a const method, to remember how an address
 * text decodes.
 */
#include <qt/addresstablemodel.h>

#include <interfaces/wallet.h>
#include <qt/guiutil_desktop.h>
#include <qt/walletmodel.h>
#include <script/key_io.h>
#include <util/check.h>

#include <QDebug>
#include <QFont>

#include <algorithm>
#include <cstdint>

const QString AddressTableModel::SendTag{"S"};
const QString AddressTableModel::ReceiveTag{"R"};

// One row of the table. It is brace-initialised by position as type, label and address, so those
// three must stay first and in this order; the remaining fields then start as not yet worked out.
struct AddressTableEntry {
    enum Type {
        SendEntry = 0,
        ReceiveEntry = 1,
        HiddenEntry = 2,
    };

    Type type{HiddenEntry};
    QString label;
    QString address;
    /** What the address decoded and encoded again gives, worked out on the first label lookup
     *  of this very text: the text itself, another text (`canonical_text`), or no valid
     *  destination. */
    enum class Canonical : uint8_t { UNKNOWN, ITSELF, OTHER, INVALID };
    // Mutable because addressLabel fills it through a const entry. It never needs resetting: an
    // update changes only the type and label of a row, and a new address arrives as a new entry
    // that starts at UNKNOWN.
    mutable Canonical canonical{Canonical::UNKNOWN};
    mutable QString canonical_text{};
};

namespace {

// std::lower_bound passes the element first and std::upper_bound the sought value first, hence two
// functions. Both must order as the sort in refreshAddressTable does, or the searches miss
// entries.
bool EntryLess(const AddressTableEntry& entry, const QString& address) { return entry.address < address; }
bool AddressLess(const QString& address, const AddressTableEntry& entry) { return address < entry.address; }

AddressTableEntry::Type TranslateTransactionType(wallet::AddressPurpose purpose)
{
    switch (purpose) {
    case wallet::AddressPurpose::RECEIVE: return AddressTableEntry::ReceiveEntry;
    case wallet::AddressPurpose::SEND: return AddressTableEntry::SendEntry;
    case wallet::AddressPurpose::REFUND: return AddressTableEntry::HiddenEntry;
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new purpose is left out.
    Assert(false);
    return AddressTableEntry::HiddenEntry;
}

} // namespace

class AddressTablePriv
{
public:
    // Only stores the pointer: the model is still under construction at this point and must not be
    // called yet.
    AddressTablePriv(AddressTableModel* parent, bool pk_hash_only) : m_parent{parent}, m_pk_hash_only{pk_hash_only} {}

    // Sends no model signals, so it is fit only for a time when no view is attached, as in the
    // model's constructor.
    void refreshAddressTable(interfaces::Wallet& wallet)
    {
        const bool pk_hash_only{m_pk_hash_only};
        m_entries.clear();
        for (const auto& address : wallet.getAddresses()) {
            if (pk_hash_only && !std::holds_alternative<PKHash>(address.dest)) continue;
            m_entries.append(AddressTableEntry{TranslateTransactionType(address.purpose), QString::fromStdString(address.label),
                                               QString::fromStdString(DestinationToAddress(address.dest))});
        }
        // Every later search and insertion relies on this order.
        std::sort(m_entries.begin(), m_entries.end(),
                  [](const AddressTableEntry& a, const AddressTableEntry& b) { return a.address < b.address; });
    }

    void updateEntry(const QString& address, const QString& label, wallet::AddressPurpose purpose, int status)
    {
        // The two bounds enclose the rows with this address, and an empty range means it is
        // absent. With rows B and D, a search for C gives 1 and 1, so C is absent and belongs at
        // row 1; a search for D gives 1 and 2, so it is present at row 1.
        const auto lower{std::lower_bound(m_entries.begin(), m_entries.end(), address, EntryLess)};
        const auto upper{std::upper_bound(lower, m_entries.end(), address, AddressLess)};
        const int lower_index{static_cast<int>(lower - m_entries.begin())};
        const int upper_index{static_cast<int>(upper - m_entries.begin())};
        const bool in_model{lower != upper};
        const AddressTableEntry::Type new_type{TranslateTransactionType(purpose)};

        switch (status) {
        case CT_NEW:
            // A restricted table never takes in entries it would not have loaded.
            if (m_pk_hash_only && !std::holds_alternative<PKHash>(AddressToDestination(address.toStdString()))) break;
            if (in_model) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is already in model";
                break;
            }
            // Qt needs the begin call before the list changes and the end call after it, so that
            // proxies and persistent indexes can follow the shift.
            m_parent->beginInsertRows(QModelIndex(), lower_index, lower_index);
            m_entries.insert(lower_index, AddressTableEntry{new_type, label, address});
            m_parent->endInsertRows();
            break;
        case CT_UPDATED:
            if (!in_model) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry is not in model";
                break;
            }
            // The address, and with it the sort position, stays as it is, so the row is changed in
            // place.
            lower->type = new_type;
            lower->label = label;
            // Covers both columns, as a new type affects the whole row: the proxy filters by it
            // and may now have to show or hide the entry.
            Q_EMIT m_parent->dataChanged(m_parent->index(lower_index, 0), m_parent->index(lower_index, m_parent->columnCount() - 1));
            break;
        case CT_DELETED:
            if (!in_model) {
                qWarning() << "AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry is not in model";
                break;
            }
            // The last row is inclusive for Qt but exclusive for the bounds: 3 and 4 become rows 3
            // to 3.
            m_parent->beginRemoveRows(QModelIndex(), lower_index, upper_index - 1);
            m_entries.erase(lower, upper);
            m_parent->endRemoveRows();
            break;
        }
    }

    int size() const { return m_entries.size(); }
    // The pointer goes into model indexes, so an index must not be used after its row is removed.
    // A row out of range gives null, which the callers turn into an invalid index or a refusal.
    AddressTableEntry* index(int row) { return row >= 0 && row < m_entries.size() ? &m_entries[row] : nullptr; }

    const AddressTableEntry* find(const QString& address) const
    {
        const auto it{std::lower_bound(m_entries.begin(), m_entries.end(), address, EntryLess)};
        // lower_bound stops at the first address not below the sought one, which may be a
        // different one: C among B and D stops at D, and the comparison rejects it.
        return it != m_entries.end() && it->address == address ? &*it : nullptr;
    }

private:
    AddressTableModel* const m_parent;
    const bool m_pk_hash_only;
    // Ascending by address text. CT_NEW refuses an address that is already here, so notifications
    // add no duplicates.
    QList<AddressTableEntry> m_entries;
};

AddressTableModel::AddressTableModel(WalletModel* parent, bool pk_hash_only)
    : QAbstractTableModel{parent}, m_wallet_model{parent}, m_priv{std::make_unique<AddressTablePriv>(this, pk_hash_only)}
{
    // The order must match ColumnIndex; columnCount and headerData both work from this list.
    m_columns << tr("Label") << tr("Address");
    m_priv->refreshAddressTable(m_wallet_model->wallet());
}

// Defined here, where AddressTablePriv is complete; the unique_ptr could not destroy the type
// where it is only declared.
AddressTableModel::~AddressTableModel() = default;

// The table is flat: a valid parent is a cell, and cells have no children.
int AddressTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_priv->size(); }

int AddressTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_columns.size(); }

QVariant AddressTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return QVariant();
    // The pointer was placed there by index(), so only indexes made by this model may be passed
    // in; a proxy's index must be mapped to the source first.
    const auto* rec{static_cast<const AddressTableEntry*>(index.internalPointer())};
    const bool label_column{index.column() == LabelColumn};
    switch (role) {
    case Qt::DisplayRole:
        if (label_column) return rec->label.isEmpty() ? tr("(no label)") : rec->label;
        return rec->address;
    case Qt::EditRole:
        return label_column ? rec->label : rec->address;
    case Qt::FontRole:
        return label_column ? QFont() : GUIUtil::MonospaceFont(/*use_embedded_font=*/false);
    case EntryTypeRole:
        switch (rec->type) {
        case AddressTableEntry::SendEntry: return SendTag;
        case AddressTableEntry::ReceiveEntry: return ReceiveTag;
        case AddressTableEntry::HiddenEntry: break;
        }
        return QVariant();
    }
    return QVariant();
}

// True means the change was accepted, not that the row shows it: no dataChanged is sent here, as
// updateEntry does that on the wallet's report. On false, editResult tells a harmless "unchanged"
// from a real failure.
bool AddressTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid()) return false;
    auto* rec{static_cast<AddressTableEntry*>(index.internalPointer())};
    // Reset before any check, so that the outcome of an earlier edit is not read as this one's.
    m_edit_result = EditOk;
    if (role != Qt::EditRole) return false;
    interfaces::Wallet& wallet{m_wallet_model->wallet()};
    const CTxDestination current{AddressToDestination(rec->address.toStdString())};
    const wallet::AddressPurpose purpose{rec->type == AddressTableEntry::SendEntry ? wallet::AddressPurpose::SEND
                                                                                   : wallet::AddressPurpose::RECEIVE};
    if (index.column() == LabelColumn) {
        if (rec->label == value.toString()) {
            m_edit_result = EditUnchanged;
            return false;
        }
        if (!wallet.setAddressBookEntry(current, value.toString().toStdString(), purpose)) {
            m_edit_result = EditWriteFailed;
            return false;
        }
        return true;
    }
    if (index.column() == AddressColumn) {
        const std::string new_text{value.toString().toStdString()};
        const CTxDestination new_dest{AddressToDestination(new_text)};
        if (!IsValidDestination(new_dest)) {
            m_edit_result = EditInvalidAddress;
            return false;
        }
        // Compares destinations rather than text, so the same address typed in another letter case
        // counts as unchanged. It must come before the duplicate test, because the current address
        // is itself in the book and would be reported as its own duplicate.
        if (new_dest == current) {
            m_edit_result = EditUnchanged;
            return false;
        }
        if (wallet.lookupAddressBookEntry(new_dest, nullptr, nullptr, nullptr)) {
            m_edit_result = EditDuplicateAddress;
            return false;
        }
        // One write: a failure half-way would otherwise lose the old entry.
        if (rec->type == AddressTableEntry::SendEntry &&
            !wallet.moveAddressBookEntry(current, new_dest, new_text, wallet::AddressPurpose::SEND)) {
            m_edit_result = EditWriteFailed;
            return false;
        }
        return true;
    }
    return true;
}

QVariant AddressTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_columns.size()) {
        return m_columns[section];
    }
    return QVariant();
}

Qt::ItemFlags AddressTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    const auto* rec{static_cast<const AddressTableEntry*>(index.internalPointer())};
    Qt::ItemFlags result{Qt::ItemIsSelectable | Qt::ItemIsEnabled};
    // Governs only in-place editing in views; setData still takes an address when code calls it
    // directly.
    if (index.column() == LabelColumn && rec->type != AddressTableEntry::HiddenEntry) result |= Qt::ItemIsEditable;
    return result;
}

QModelIndex AddressTableModel::index(int row, int column, const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    AddressTableEntry* entry{m_priv->index(row)};
    // Row 0 of an empty table gives an invalid index, which callers must expect.
    return entry ? createIndex(row, column, entry) : QModelIndex();
}

void AddressTableModel::updateEntry(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose,
                                    int status)
{
    Q_UNUSED(isMine);
    // The purpose alone decides the kind of row; isMine has no influence.
    m_priv->updateEntry(address, label, purpose, status);
}

// A sending entry ignores `address_type`, and a receiving one ignores `address`, since the wallet
// makes the address itself. The row appears in both cases through updateEntry.
QString AddressTableModel::addRow(const QString& type, const QString& label, const QString& address, OutputType address_type)
{
    const std::string label_text{label.toStdString()};
    m_edit_result = EditOk;
    m_key_generation_error.clear();
    interfaces::Wallet& wallet{m_wallet_model->wallet()};
    if (type == SendTag) {
        if (!m_wallet_model->isValidAddress(address)) {
            m_edit_result = EditInvalidAddress;
            return QString();
        }
        const CTxDestination dest{AddressToDestination(address.toStdString())};
        // Asks the wallet and not the rows, so entries that a pk_hash_only table left out count as
        // duplicates too, as do receiving addresses.
        if (wallet.lookupAddressBookEntry(dest, nullptr, nullptr, nullptr)) {
            m_edit_result = EditDuplicateAddress;
            return QString();
        }
        if (!wallet.setAddressBookEntry(dest, label_text, wallet::AddressPurpose::SEND)) {
            m_edit_result = EditWriteFailed;
            return QString();
        }
        return address;
    }
    if (type == ReceiveTag) {
        auto result{wallet.newReceiveDestination(address_type, label_text)};
        if (!result) {
            const bilingual_str error{util::ErrorString(result)};
            const std::string& reason{error.original};
            // Only these two failures can be cured by unlocking; others are reported at once. The
            // search is in the untranslated text, so it works in whatever language the user sees,
            // while the translated text is kept for display.
            if (reason.find("Wallet locked") == std::string::npos && reason.find("Keypool ran out") == std::string::npos) {
                m_key_generation_error = QString::fromStdString(error.translated);
                m_edit_result = EditKeyGenerationFailed;
                return QString();
            }
            // Kept in scope until after the second attempt, which needs the wallet unlocked. An
            // invalid guard ends the call as EditUnlockFailed.
            const WalletModel::UnlockGuard guard{m_wallet_model->beginUnlock()};
            if (!guard.isValid()) {
                m_edit_result = EditUnlockFailed;
                return QString();
            }
            // Tried once more and no further: a second failure is final, whatever its reason.
            result = wallet.newReceiveDestination(address_type, label_text);
            if (!result) {
                m_key_generation_error = QString::fromStdString(util::ErrorString(result).translated);
                m_edit_result = EditKeyGenerationFailed;
                return QString();
            }
        }
        return QString::fromStdString(DestinationToAddress(*result));
    }
    return QString();
}

bool AddressTableModel::removeRows(int row, int count, const QModelIndex& parent)
{
    Q_UNUSED(parent);
    const AddressTableEntry* rec{m_priv->index(row)};
    // Views' removeRow passes a count of 1. No beginRemoveRows here: the list still holds the
    // entry until CT_DELETED arrives, and announcing the removal now would announce it twice.
    if (count != 1 || !rec || rec->type == AddressTableEntry::ReceiveEntry) return false;
    return m_wallet_model->wallet().deleteAddressBookEntry(AddressToDestination(rec->address.toStdString()));
}

int AddressTableModel::rowOfAddress(const QString& address) const
{
    // A scan from the first row that stops at the first hit. The text must match exactly, so
    // another spelling of the same destination is not found; addressLabel is the lookup that
    // allows for that.
    const QModelIndexList found{match(index(0, AddressColumn), Qt::EditRole, address, 1, Qt::MatchExactly)};
    return found.isEmpty() ? -1 : found.first().row();
}

QString AddressTableModel::addressLabel(const QString& address) const
{
    // The history asks this for each row it filters or draws, nearly always with a text the
    // book holds: the text's canonical form is then worked out once per row of the book rather
    // than decoded and encoded again for every question.
    using Canonical = AddressTableEntry::Canonical;
    // The row found by the text as given serves first as the place for the remembered result. Its
    // own label is the answer only if that text is already canonical.
    const AddressTableEntry* exact{m_priv->find(address)};
    if (exact && exact->canonical == Canonical::ITSELF) return exact->label;
    if (exact && exact->canonical == Canonical::INVALID) return QString();
    QString canonical;
    if (exact && exact->canonical == Canonical::OTHER) {
        canonical = exact->canonical_text;
    } else {
        const CTxDestination dest{AddressToDestination(address.toStdString())};
        if (IsValidDestination(dest)) canonical = QString::fromStdString(DestinationToAddress(dest));
        // Only a text that is a row of the book has somewhere to keep the result; others are
        // decoded on each call. An upper-case bech32 text without a row of its own, for instance,
        // is turned into lower case here and found by the second search below.
        if (exact) {
            exact->canonical = canonical.isEmpty() ? Canonical::INVALID : canonical == address ? Canonical::ITSELF : Canonical::OTHER;
            if (exact->canonical == Canonical::OTHER) exact->canonical_text = canonical;
        }
    }
    if (canonical.isEmpty()) return QString();
    const AddressTableEntry* entry{m_priv->find(canonical)};
    return entry ? entry->label : QString();
}

std::optional<wallet::AddressPurpose> AddressTableModel::addressPurpose(const QString& address) const
{
    wallet::AddressPurpose purpose;
    // The purpose is set only when the lookup succeeds, so it is read only in that branch; an
    // address that is not in the book gives no value.
    if (m_wallet_model->wallet().lookupAddressBookEntry(AddressToDestination(address.toStdString()), nullptr, nullptr, &purpose)) {
        return purpose;
    }
    return std::nullopt;
}

OutputType AddressTableModel::defaultAddressType() const { return m_wallet_model->wallet().defaultAddressType(); }

QString AddressTableModel::walletDisplayName() const { return m_wallet_model->walletDisplayName(); }

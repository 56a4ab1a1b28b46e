#ifndef HALMIRET_QT_ADDRESSTABLEMODEL_H
#define HALMIRET_QT_ADDRESSTABLEMODEL_H

// The item model of one wallet's address book: a row of label and address per entry, marked as
// an address to pay to ("S") or one of the wallet's own ("R"). Edits and additions go to the
// wallet; the rows change only when the wallet reports the change back through updateEntry
// (forwarded by the WalletModel on the interface thread). The rows stay sorted by address text,
// so every notification and every label lookup is a binary search.
//
// addressLabel answers from these rows rather than from the wallet, so drawing and filtering the
// history never wait for the wallet lock; the text is canonicalised first (decoded and encoded
// again, once per row for the book's own texts), so an upper-case bech32 text finds its entry.
// Interface thread only.

#include <script/outputtype.h>
#include <wallet/addressbook.h>

#include <QAbstractTableModel>
#include <QStringList>

#include <memory>
#include <optional>

class AddressTablePriv;
class WalletModel;

class AddressTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit AddressTableModel(WalletModel* parent, bool pk_hash_only = false);
    ~AddressTableModel() override;

    enum ColumnIndex {
        LabelColumn = 0,
        AddressColumn = 1,
    };

    enum RoleIndex {
        /** SendTag or ReceiveTag; nothing for a hidden (refund) entry. */
        EntryTypeRole = Qt::UserRole,
    };

    /** The outcome of the last setData or addRow. */
    enum EditResult {
        EditOk = 0,
        EditUnchanged = 1,
        EditInvalidAddress = 2,
        EditDuplicateAddress = 3,
        EditUnlockFailed = 4,
        EditKeyGenerationFailed = 5,
        /** The wallet file did not take the change; the entry is as it was. */
        EditWriteFailed = 6,
    };

    static const QString SendTag;
    static const QString ReceiveTag;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    /** Only one sending or hidden row at a time. */
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    /** Adds a sending entry ("S") or makes a receiving address ("R") of `address_type`; the new
     *  address, or empty with editResult (and keyGenerationError) telling why. */
    QString addRow(const QString& type, const QString& label, const QString& address, OutputType address_type);
    /** -1 when no row holds exactly that address. */
    int rowOfAddress(const QString& address) const;
    /** The address's label in the book, empty when absent; never waits for the wallet lock. */
    QString addressLabel(const QString& address) const;
    /** The address's purpose in the book (asks the wallet). */
    std::optional<wallet::AddressPurpose> addressPurpose(const QString& address) const;
    OutputType defaultAddressType() const;
    QString walletDisplayName() const;
    EditResult editResult() const { return m_edit_result; }
    QString keyGenerationError() const { return m_key_generation_error; }

public Q_SLOTS:
    void updateEntry(const QString& address, const QString& label, bool isMine, wallet::AddressPurpose purpose, int status);

private:
    friend class AddressTablePriv;

    WalletModel* const m_wallet_model;
    std::unique_ptr<AddressTablePriv> m_priv;
    QStringList m_columns;
    EditResult m_edit_result{EditOk};
    QString m_key_generation_error;
};

#endif

#ifndef HALMIRET_QT_RECENTREQUESTSTABLEMODEL_H
#define HALMIRET_QT_RECENTREQUESTSTABLEMODEL_H

// The table of the payment requests made on one wallet's receive page: date, label, message and
// amount asked for. Rows mirror the wallet's stored requests: all are read when the model is
// built, each new one is stored before it is shown, removed rows are erased from the wallet.
//
// Stored form (little-endian, strings as CompactSize length and UTF-8 bytes): record version
// (int32), id (int64), date (uint32 seconds since the epoch), recipient version (int32), address,
// label, amount (int64), message, payment-request bytes, merchant name. It is filed under the
// destination of the address and the id as decimal text. A stored value that cannot be read is
// skipped with a warning and left as it is, so one damaged record never hides the others.
// Interface thread only.

#include <qt/sendcoinsrecipient.h>

#include <QAbstractTableModel>
#include <QDateTime>
#include <QList>
#include <QStringList>

#include <cstdint>
#include <string>

class WalletModel;

struct ReceiveRequestRecord {
    int version{1};
    int64_t id{0};
    QDateTime date;
    SendCoinsRecipient recipient;

    /** The stored form. */
    std::string Serialize() const;
    /** Reads the stored form; throws the stream's error for damaged bytes. */
    static ReceiveRequestRecord Deserialize(const std::string& value);
};

class RecentRequestsTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit RecentRequestsTableModel(WalletModel* parent);
    ~RecentRequestsTableModel() override;

    enum ColumnIndex {
        Date = 0,
        Label = 1,
        Message = 2,
        Amount = 3,
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    /** Erases the rows' stored requests first; a refused erase keeps every row. */
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    /** The row's record; `row` must be within the table. */
    const ReceiveRequestRecord& record(int row) const { return m_records[row]; }
    /** Stores a new request for `recipient` and shows it as row 0; nothing when the store fails. */
    void storeRequest(const SendCoinsRecipient& recipient);
    int64_t maxRequestId() const { return m_max_request_id; }

public Q_SLOTS:
    void updateDisplayUnit();
    void updateFontForMoney();

private:
    void loadStoredRequest(const std::string& value);
    void prependRecord(const ReceiveRequestRecord& record);
    QString amountTitle() const;
    void refreshAmountHeader();

    WalletModel* const m_wallet_model;
    QStringList m_columns;
    QList<ReceiveRequestRecord> m_records;
    int64_t m_max_request_id{0};
};

#endif

#ifndef HALMIRET_QT_TRANSACTIONTABLEMODEL_H
#define HALMIRET_QT_TRANSACTIONTABLEMODEL_H

// The item model of a wallet's transaction history: one row per TransactionRecord, six columns
// and fifteen custom roles through which the history views, the export and the overview read
// the rows. The records live in TransactionTablePriv; this class presents them (texts, icons,
// colours, tool tips, header) and refreshes the views. Interface thread only: the wallet's
// changes arrive through the queued updateTransaction and setProcessingQueuedTransactions.
//
// A row's status is refreshed when a view asks index() for it and the tip moved or the wallet
// reported a change, through the wallet's try-lock reader. The tip is the one the wallet model
// reported at construction or at the last updateConfirmations (its poll calls that on every new
// block); there every stale row is refreshed at once, so the views' passes over all rows that
// follow (re-filtering, sorting) read settled keys and cost no wallet call per row.

#include <qt/vorlaneunits.h>

#include <QAbstractTableModel>
#include <QStringList>

#include <memory>

class NotifyGate;
class PlatformStyle;
class TransactionRecord;
class TransactionTablePriv;
class WalletModel;
namespace interfaces {
class Handler;
} // namespace interfaces

/** Final: the history proxy's sort reads the date and amount sort values from the records
 *  (TransactionFilterProxy::lessThan), which holds only while data() is this class's own. */
class TransactionTableModel final : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit TransactionTableModel(const PlatformStyle* platform_style, WalletModel* parent);
    ~TransactionTableModel() override;

    enum ColumnIndex {
        StatusColumn = 0,
        WatchOnlyColumn = 1,
        DateColumn = 2,
        TypeColumn = 3,
        LabelColumn = 4,
        AmountColumn = 5,
    };

    /** The same value in every column of a row, except UncoloredIconRole. */
    enum RoleIndex {
        KindRole = Qt::UserRole,
        TimestampRole,
        WatchOnlyRole,
        WatchOnlyIconRole,
        /** The details document (TransactionDesc). */
        DetailsHtmlRole,
        AddressTextRole,
        LabelTextRole,
        NetAmountRole,
        TxIdRole,
        RawTxHexRole,
        PlainSummaryRole,
        IsConfirmedRole,
        AmountTextRole,
        StatusStateRole,
        UncoloredIconRole,
    };

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    bool isProcessingQueued() const { return m_processing_queued; }
    /** Brings every row's status to the current tip now, before a pass over all rows (a sort);
     *  rows the busy wallet cannot report keep their status and are tried again later. */
    void refreshStatuses();

public Q_SLOTS:
    void updateTransaction(const QString& hash, int status, bool showTransaction);
    void updateConfirmations();
    void updateDisplayUnit();
    void updateAmountColumnTitle();
    /** Dropping the flag first applies the new transactions a large burst held back (with the
     *  flag still set, as they arrived under it). */
    void setProcessingQueuedTransactions(bool value);

private:
    friend class TransactionTablePriv;

    void subscribeToUlmenSignals();
    void dropWalletHandlers();

    VorlaneUnit displayUnit() const;
    QString addressLabel(const std::string& address) const;
    QString describeAddress(const std::string& address, bool tooltip) const;
    QString statusText(const TransactionRecord* rec) const;
    QString dateText(const TransactionRecord* rec) const;
    QString kindText(const TransactionRecord* rec) const;
    QString counterpartyText(const TransactionRecord* rec, bool tooltip) const;
    QVariant counterpartyColor(const TransactionRecord* rec) const;
    QString amountText(const TransactionRecord* rec, bool brackets, VorlaneUnits::SeparatorStyle separators) const;
    QVariant statusIcon(const TransactionRecord* rec) const;
    QVariant kindIcon(const TransactionRecord* rec) const;
    QVariant watchOnlyIcon(const TransactionRecord* rec) const;
    QString rowToolTip(const TransactionRecord* rec) const;

    WalletModel* const m_wallet_model;
    /** Shared with the wallet callbacks; closed first at destruction. */
    std::shared_ptr<NotifyGate> m_notify_gate;
    std::unique_ptr<interfaces::Handler> m_tx_changed_handler;
    std::unique_ptr<interfaces::Handler> m_progress_handler;
    QStringList m_columns;
    std::unique_ptr<TransactionTablePriv> m_priv;
    bool m_processing_queued{false};
    const PlatformStyle* const m_platform_style;
};

#endif

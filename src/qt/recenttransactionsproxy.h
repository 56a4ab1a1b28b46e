#ifndef HALMIRET_QT_RECENTTRANSACTIONSPROXY_H
#define HALMIRET_QT_RECENTTRANSACTIONSPROXY_H

// The newest few rows of a history, as a model of their own: the overview's list shows them.
// Of the source's active rows (TransactionFilterProxy::isActiveState of the status state role)
// it shows the `limit` with the greatest date sort value (the edit role of the date column),
// greatest first and, among equal values, in source order: the first rows of a proxy that sorts
// the whole active history by date, newest first.
//
// Only those rows and as many again in reserve are tracked, so a new transaction costs one
// comparison with the last tracked row however long the history is (a sorting proxy over the
// whole history would remap every row per insertion), and a removed shown row is replaced from
// the reserve. Whatever may reorder the history (a status or date change, a layout change, a
// reset) or empty the reserve costs one pass over the source's rows. Any change of the rows
// shown resets this small model. Interface thread only.

#include <QAbstractProxyModel>
#include <QVector>

class RecentTransactionsProxy : public QAbstractProxyModel
{
    Q_OBJECT

public:
    explicit RecentTransactionsProxy(int limit, QObject* parent = nullptr);

    void setSourceModel(QAbstractItemModel* source) override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex mapToSource(const QModelIndex& proxy_index) const override;
    QModelIndex mapFromSource(const QModelIndex& source_index) const override;

private:
    struct Shown {
        int row;
        /** Its date sort value, read once. */
        QString key;
        /** Newer, or as new and above. */
        bool operator<(const Shown& other) const;
        /** The same row (its key may have been read at another time). */
        bool operator==(const Shown& other) const { return row == other.row; }
    };

    /** Puts `source_row` into `rows` (newest first) if it belongs among the newest m_capacity;
     *  clears `complete` when an active row is left out. */
    void offer(QVector<Shown>& rows, bool& complete, int source_row) const;
    /** The newest rows, from a pass over the whole source; `complete` tells whether they are
     *  all the active rows. */
    QVector<Shown> scan(bool& complete) const;
    /** Whether `rows` shows what this model shows now. */
    bool sameShown(const QVector<Shown>& rows) const;
    /** Tracks `rows`, resetting this model when the rows shown change. */
    void track(QVector<Shown> rows, bool complete);
    void rescan();

    void sourceRowsInserted(const QModelIndex& parent, int first, int last);
    void sourceRowsAboutToBeRemoved(const QModelIndex& parent, int first, int last);
    void sourceRowsRemoved(const QModelIndex& parent, int first, int last);
    void sourceDataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right, const QVector<int>& roles);

    const int m_limit;
    const int m_capacity;
    /** The source rows tracked, newest first: the first m_limit are shown, the rest in reserve. */
    QVector<Shown> m_rows;
    /** m_rows holds every active row of the source. */
    bool m_complete{true};
    /** A shown row is being removed: this model resets once it is gone. */
    bool m_reset_after_removal{false};
    QList<QMetaObject::Connection> m_connections;
};

#endif

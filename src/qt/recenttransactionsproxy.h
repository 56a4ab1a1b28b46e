#ifndef HALMIRET_QT_RECENTTRANSACTIONSPROXY_H
#define HALMIRET_QT_RECENTTRANSACTIONSPROXY_H

// The first few rows of a sorted history, as a model of their own: the overview's list shows
// the newest transactions through it. Only the first `limit` rows of the source exist here, in
// the source's order; any change of the source's rows resets this small model, so a new
// transaction costs a handful of rows however long the history is (hiding the rest in the view
// instead would keep a persistent index per hidden row). Interface thread only.

#include <QAbstractProxyModel>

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
    void sourceDataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right, const QVector<int>& roles);

    const int m_limit;
    QList<QMetaObject::Connection> m_connections;
};

#endif

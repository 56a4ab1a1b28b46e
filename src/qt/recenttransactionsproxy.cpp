#include <qt/recenttransactionsproxy.h>

#include <algorithm>

RecentTransactionsProxy::RecentTransactionsProxy(int limit, QObject* parent)
    : QAbstractProxyModel(parent), m_limit{std::max(0, limit)}
{
}

void RecentTransactionsProxy::setSourceModel(QAbstractItemModel* source)
{
    beginResetModel();
    for (const auto& connection : m_connections) disconnect(connection);
    m_connections.clear();
    QAbstractProxyModel::setSourceModel(source);
    if (source) {
        const auto reset{[this] {
            beginResetModel();
            endResetModel();
        }};
        // A reset of at most m_limit rows is cheaper than tracking where each change lands.
        m_connections << connect(source, &QAbstractItemModel::rowsInserted, this, reset)
                      << connect(source, &QAbstractItemModel::rowsRemoved, this, reset)
                      << connect(source, &QAbstractItemModel::rowsMoved, this, reset)
                      << connect(source, &QAbstractItemModel::layoutChanged, this, reset)
                      << connect(source, &QAbstractItemModel::modelReset, this, reset)
                      << connect(source, &QAbstractItemModel::columnsInserted, this, reset)
                      << connect(source, &QAbstractItemModel::columnsRemoved, this, reset)
                      << connect(source, &QAbstractItemModel::dataChanged, this, &RecentTransactionsProxy::sourceDataChanged)
                      << connect(source, &QAbstractItemModel::headerDataChanged, this, &QAbstractItemModel::headerDataChanged);
    }
    endResetModel();
}

QModelIndex RecentTransactionsProxy::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return {};
    return createIndex(row, column);
}

QModelIndex RecentTransactionsProxy::parent(const QModelIndex&) const { return {}; }

int RecentTransactionsProxy::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !sourceModel()) return 0;
    return std::min(m_limit, sourceModel()->rowCount());
}

int RecentTransactionsProxy::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !sourceModel()) return 0;
    return sourceModel()->columnCount();
}

QModelIndex RecentTransactionsProxy::mapToSource(const QModelIndex& proxy_index) const
{
    if (!proxy_index.isValid() || !sourceModel() || proxy_index.model() != this) return {};
    return sourceModel()->index(proxy_index.row(), proxy_index.column());
}

QModelIndex RecentTransactionsProxy::mapFromSource(const QModelIndex& source_index) const
{
    if (!source_index.isValid() || source_index.model() != sourceModel() || source_index.parent().isValid()) return {};
    return index(source_index.row(), source_index.column());
}

void RecentTransactionsProxy::sourceDataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right, const QVector<int>& roles)
{
    const int last{std::min(bottom_right.row(), rowCount() - 1)};
    if (top_left.row() > last) return;
    Q_EMIT dataChanged(index(top_left.row(), top_left.column()), index(last, bottom_right.column()), roles);
}

#include <qt/recenttransactionsproxy.h>

#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>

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
    m_rows.clear();
    m_rescan_after_removal = false;
    if (source) {
        m_connections << connect(source, &QAbstractItemModel::rowsInserted, this, &RecentTransactionsProxy::sourceRowsInserted)
                      << connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this, &RecentTransactionsProxy::sourceRowsAboutToBeRemoved)
                      << connect(source, &QAbstractItemModel::rowsRemoved, this, &RecentTransactionsProxy::sourceRowsRemoved)
                      << connect(source, &QAbstractItemModel::rowsMoved, this, &RecentTransactionsProxy::rescan)
                      << connect(source, &QAbstractItemModel::layoutChanged, this, &RecentTransactionsProxy::rescan)
                      << connect(source, &QAbstractItemModel::modelReset, this, &RecentTransactionsProxy::rescan)
                      << connect(source, &QAbstractItemModel::columnsInserted, this, &RecentTransactionsProxy::rescan)
                      << connect(source, &QAbstractItemModel::columnsRemoved, this, &RecentTransactionsProxy::rescan)
                      << connect(source, &QAbstractItemModel::dataChanged, this, &RecentTransactionsProxy::sourceDataChanged)
                      << connect(source, &QAbstractItemModel::headerDataChanged, this, &QAbstractItemModel::headerDataChanged);
        m_rows = scan();
    }
    endResetModel();
}

QModelIndex RecentTransactionsProxy::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return {};
    return createIndex(row, column);
}

QModelIndex RecentTransactionsProxy::parent(const QModelIndex&) const { return {}; }

int RecentTransactionsProxy::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_rows.size(); }

int RecentTransactionsProxy::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !sourceModel()) return 0;
    return sourceModel()->columnCount();
}

QModelIndex RecentTransactionsProxy::mapToSource(const QModelIndex& proxy_index) const
{
    if (!proxy_index.isValid() || !sourceModel() || proxy_index.model() != this || proxy_index.row() >= m_rows.size()) return {};
    return sourceModel()->index(m_rows[proxy_index.row()].row, proxy_index.column());
}

QModelIndex RecentTransactionsProxy::mapFromSource(const QModelIndex& source_index) const
{
    if (!source_index.isValid() || source_index.model() != sourceModel() || source_index.parent().isValid()) return {};
    for (int row = 0; row < m_rows.size(); ++row) {
        if (m_rows[row].row == source_index.row()) return index(row, source_index.column());
    }
    return {};
}

bool RecentTransactionsProxy::Shown::operator<(const Shown& other) const
{
    const int order{key.compare(other.key)};
    return order > 0 || (order == 0 && row < other.row);
}

void RecentTransactionsProxy::offer(QVector<Shown>& rows, int source_row) const
{
    if (m_limit == 0) return;
    const QAbstractItemModel* source{sourceModel()};
    const Shown candidate{source_row, source->index(source_row, TransactionTableModel::DateColumn).data(Qt::EditRole).toString()};
    if (rows.size() == m_limit && !(candidate < rows.back())) return;
    if (!TransactionFilterProxy::isActiveState(source->index(source_row, 0).data(TransactionTableModel::StatusStateRole).toInt())) return;
    rows.insert(std::upper_bound(rows.begin(), rows.end(), candidate), candidate);
    if (rows.size() > m_limit) rows.removeLast();
}

QVector<RecentTransactionsProxy::Shown> RecentTransactionsProxy::scan() const
{
    QVector<Shown> rows;
    if (!sourceModel()) return rows;
    const int count{sourceModel()->rowCount()};
    for (int row = 0; row < count; ++row) offer(rows, row);
    return rows;
}

void RecentTransactionsProxy::show(QVector<Shown> rows)
{
    if (rows == m_rows) {
        m_rows = std::move(rows); // the same rows in the same order, their keys read anew
        return;
    }
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

void RecentTransactionsProxy::rescan() { show(scan()); }

void RecentTransactionsProxy::sourceRowsInserted(const QModelIndex& parent, int first, int last)
{
    if (parent.isValid()) return;
    // The rows shown move down with the insertion; they are still the same transactions.
    const int count{last - first + 1};
    for (Shown& shown : m_rows) {
        if (shown.row >= first) shown.row += count;
    }
    QVector<Shown> rows{m_rows};
    for (int row = first; row <= last; ++row) offer(rows, row);
    show(std::move(rows));
}

void RecentTransactionsProxy::sourceRowsAboutToBeRemoved(const QModelIndex& parent, int first, int last)
{
    if (parent.isValid()) return;
    m_rescan_after_removal = std::any_of(m_rows.begin(), m_rows.end(), [&](const Shown& shown) { return shown.row >= first && shown.row <= last; });
    if (m_rescan_after_removal) beginResetModel();
}

void RecentTransactionsProxy::sourceRowsRemoved(const QModelIndex& parent, int first, int last)
{
    if (parent.isValid()) return;
    if (m_rescan_after_removal) {
        // The next newest row, wherever it is, takes the removed one's place.
        m_rows = scan();
        m_rescan_after_removal = false;
        endResetModel();
        return;
    }
    const int count{last - first + 1};
    for (Shown& shown : m_rows) {
        if (shown.row > last) shown.row -= count;
    }
}

void RecentTransactionsProxy::sourceDataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right, const QVector<int>& roles)
{
    if (top_left.parent().isValid()) return;
    // The status and date columns announce what decides which rows are newest and active.
    if (top_left.column() <= TransactionTableModel::DateColumn) {
        QVector<Shown> rows{scan()};
        if (rows != m_rows) {
            show(std::move(rows));
            return;
        }
    }
    int first{-1}, last{-1};
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].row < top_left.row() || m_rows[i].row > bottom_right.row()) continue;
        if (first < 0) first = i;
        last = i;
    }
    if (first < 0) return;
    Q_EMIT dataChanged(index(first, top_left.column()), index(last, bottom_right.column()), roles);
}

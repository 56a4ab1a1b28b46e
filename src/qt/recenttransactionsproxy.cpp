/*
 * Turns the source model's change signals into a short sorted list of source row numbers, m_rows,
 * whose leading part is what views see. offer decides whether one source row enters such a list;
 * scan runs it over the whole source, sourceRowsInserted over the new rows alone. Their result is
 * built aside and handed to track, which compares it with the current list and wraps the swap in a
 * model reset if needed. A removal comes in two halves sharing m_reset_after_removal, because the
 * reset must begin before the source drops the rows and end after m_rows is repaired.
 */
#include <qt/recenttransactionsproxy.h>

#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>

#include <algorithm>

// A limit of 5 tracks 10 rows; a negative limit counts as 0 and shows nothing. m_limit must stay
// declared before m_capacity, whose initialiser reads it.
RecentTransactionsProxy::RecentTransactionsProxy(int limit, QObject* parent)
    : QAbstractProxyModel(parent), m_limit{std::max(0, limit)}, m_capacity{2 * m_limit}
{
}

void RecentTransactionsProxy::setSourceModel(QAbstractItemModel* source)
{
    beginResetModel();
    // The old source's signals must go first, or its row numbers would be applied to the new
    // source's rows.
    for (const auto& connection : m_connections) disconnect(connection);
    m_connections.clear();
    QAbstractProxyModel::setSourceModel(source);
    m_rows.clear();
    m_complete = true;
    m_reset_after_removal = false;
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
        // The list is filled before endResetModel, so views asking for rows on the reset find
        // them.
        m_rows = scan(m_complete);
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
    // Counts the shown rows without the reserve; index and the two mapping methods take their
    // bounds from here.
    return parent.isValid() ? 0 : std::min<int>(m_limit, m_rows.size());
}

int RecentTransactionsProxy::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !sourceModel()) return 0;
    return sourceModel()->columnCount();
}

QModelIndex RecentTransactionsProxy::mapToSource(const QModelIndex& proxy_index) const
{
    if (!proxy_index.isValid() || !sourceModel() || proxy_index.model() != this || proxy_index.row() >= rowCount()) return {};
    return sourceModel()->index(m_rows[proxy_index.row()].row, proxy_index.column());
}

QModelIndex RecentTransactionsProxy::mapFromSource(const QModelIndex& source_index) const
{
    // A source row that is untracked, or held in reserve, maps to an invalid index.
    if (!source_index.isValid() || source_index.model() != sourceModel() || source_index.parent().isValid()) return {};
    for (int row = 0; row < rowCount(); ++row) {
        if (m_rows[row].row == source_index.row()) return index(row, source_index.column());
    }
    return {};
}

bool RecentTransactionsProxy::Shown::operator<(const Shown& other) const
{
    // Keys compare as text, so their text must sort the way the dates do. "300" comes before
    // "200"; with equal keys, source row 4 comes before row 7.
    const int order{key.compare(other.key)};
    return order > 0 || (order == 0 && row < other.row);
}

void RecentTransactionsProxy::offer(QVector<Shown>& rows, bool& complete, int source_row) const
{
    if (m_capacity == 0) return;
    const QAbstractItemModel* source{sourceModel()};
    const Shown candidate{source_row, source->index(source_row, TransactionTableModel::DateColumn).data(Qt::EditRole).toString()};
    // A full list turns away a row that sorts after its last entry without reading the status. An
    // inactive row can therefore clear `complete` too, which costs at most a later scan.
    if (rows.size() == m_capacity && !(candidate < rows.back())) {
        complete = false;
        return;
    }
    if (!TransactionFilterProxy::isActiveState(source->index(source_row, 0).data(TransactionTableModel::StatusStateRole).toInt())) return;
    rows.insert(std::upper_bound(rows.begin(), rows.end(), candidate), candidate);
    if (rows.size() > m_capacity) {
        rows.removeLast();
        complete = false;
    }
}

QVector<RecentTransactionsProxy::Shown> RecentTransactionsProxy::scan(bool& complete) const
{
    QVector<Shown> rows;
    complete = true;
    if (!sourceModel()) return rows;
    const int count{sourceModel()->rowCount()};
    for (int row = 0; row < count; ++row) offer(rows, complete, row);
    return rows;
}

bool RecentTransactionsProxy::sameShown(const QVector<Shown>& rows) const
{
    const int shown{std::min<int>(m_limit, m_rows.size())};
    // The lengths are compared first, so std::equal cannot run past the end of a shorter `rows`.
    // Entries match by source row number, not by key.
    return std::min<int>(m_limit, rows.size()) == shown && std::equal(rows.begin(), rows.begin() + shown, m_rows.begin());
}

void RecentTransactionsProxy::track(QVector<Shown> rows, bool complete)
{
    const bool reset{!sameShown(rows)};
    // Views must hear of the reset while m_rows still holds the old rows.
    if (reset) beginResetModel();
    // Unchanged shown rows may still carry keys read anew, and the reserve may differ.
    m_rows = std::move(rows);
    m_complete = complete;
    if (reset) endResetModel();
}

// Takes no arguments, so source signals with differing parameters can all be connected to it.
void RecentTransactionsProxy::rescan()
{
    bool complete;
    QVector<Shown> rows{scan(complete)};
    track(std::move(rows), complete);
}

void RecentTransactionsProxy::sourceRowsInserted(const QModelIndex& parent, int first, int last)
{
    if (parent.isValid()) return;
    // The rows tracked move down with the insertion; they are still the same transactions.
    const int count{last - first + 1};
    // m_rows itself is renumbered before the copy is made; otherwise an insertion above the shown
    // rows would look to sameShown like a change of all of them.
    for (Shown& shown : m_rows) {
        if (shown.row >= first) shown.row += count;
    }
    QVector<Shown> rows{m_rows};
    bool complete{m_complete};
    for (int row = first; row <= last; ++row) offer(rows, complete, row);
    track(std::move(rows), complete);
}

void RecentTransactionsProxy::sourceRowsAboutToBeRemoved(const QModelIndex& parent, int first, int last)
{
    if (parent.isValid()) return;
    const int shown{std::min<int>(m_limit, m_rows.size())};
    // Losing a reserve row changes nothing a view can see, so it starts no reset.
    m_reset_after_removal = std::any_of(m_rows.begin(), m_rows.begin() + shown, [&](const Shown& row) { return row.row >= first && row.row <= last; });
    if (m_reset_after_removal) beginResetModel();
}

void RecentTransactionsProxy::sourceRowsRemoved(const QModelIndex& parent, int first, int last)
{
    if (parent.isValid()) return;
    const int count{last - first + 1};
    m_rows.erase(std::remove_if(m_rows.begin(), m_rows.end(), [&](const Shown& row) { return row.row >= first && row.row <= last; }),
                 m_rows.end());
    // With rows 2, 5 and 9 tracked, removing 4 to 6 drops 5 and turns 9 into 6.
    for (Shown& shown : m_rows) {
        if (shown.row > last) shown.row -= count;
    }
    // The reserve fills the gap; only when it runs out is the whole history read again.
    if (!m_complete && m_rows.size() < m_limit) m_rows = scan(m_complete);
    if (m_reset_after_removal) {
        m_reset_after_removal = false;
        endResetModel();
    }
}

void RecentTransactionsProxy::sourceDataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right, const QVector<int>& roles)
{
    if (top_left.parent().isValid()) return;
    // The status and date columns announce what decides which rows are newest and active.
    if (top_left.column() <= TransactionTableModel::DateColumn) {
        bool complete;
        QVector<Shown> rows{scan(complete)};
        if (!sameShown(rows)) {
            track(std::move(rows), complete);
            // The reset already makes views read everything again, so no dataChanged follows.
            return;
        }
        m_rows = std::move(rows);
        m_complete = complete;
    }
    // Finds the span of shown rows that covers the changed source rows. With source rows 7, 3, 9
    // shown and 7 to 9 changed, it is rows 0 to 2; row 1 is announced as well, which costs a
    // needless repaint.
    int first{-1}, last{-1};
    for (int i = 0; i < std::min<int>(m_limit, m_rows.size()); ++i) {
        if (m_rows[i].row < top_left.row() || m_rows[i].row > bottom_right.row()) continue;
        if (first < 0) first = i;
        last = i;
    }
    if (first < 0) return;
    Q_EMIT dataChanged(index(first, top_left.column()), index(last, bottom_right.column()), roles);
}

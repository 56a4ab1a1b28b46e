/*
 * Decides which history rows are shown and in what order. Each filter setter stores one criterion
 * and invalidates the filter, which makes Qt ask filterAcceptsRow again; a row is shown only if it
 * passes every criterion in force. Sorting first refreshes the table's statuses, then compares
 * records directly where lessThan can and through the base class elsewhere.
 */
#include <qt/transactionfilterproxy.h>

#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>

#include <cstdlib>
#include <limits>

TransactionFilterProxy::TransactionFilterProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

// Both ends are inclusive, and an absent one leaves that side open.
void TransactionFilterProxy::filterByDate(const std::optional<QDateTime>& from, const std::optional<QDateTime>& to)
{
    m_date_from = from;
    m_date_to = to;
    invalidateFilter();
}

void TransactionFilterProxy::filterBySearchText(const QString& text)
{
    // Unchanged text returns early and spares a pass over the whole history.
    if (text == m_search_text) return;
    m_search_text = text;
    invalidateFilter();
}

void TransactionFilterProxy::filterByKinds(uint32_t mask)
{
    m_kind_mask = mask;
    invalidateFilter();
}

void TransactionFilterProxy::filterByMinimumAmount(CAmount minimum)
{
    m_min_amount = minimum;
    invalidateFilter();
}

void TransactionFilterProxy::filterByWatchOnly(WatchOnlyMode mode)
{
    m_watch_only_mode = mode;
    invalidateFilter();
}

void TransactionFilterProxy::includeInactive(bool include)
{
    m_show_inactive = include;
    invalidateFilter();
}

void TransactionFilterProxy::sort(int column, Qt::SortOrder order)
{
    // Runs before the sort because the date keys compared in lessThan live in each record's
    // status. A source of another type skips the refresh.
    if (auto* table{qobject_cast<TransactionTableModel*>(sourceModel())}) table->refreshStatuses();
    QSortFilterProxyModel::sort(column, order);
}

void TransactionFilterProxy::setSourceModel(QAbstractItemModel* source)
{
    // Null for any other kind of model, which sends lessThan to the base class. It is set before
    // the base call so that comparisons made during that call do not see the previous table.
    m_table = qobject_cast<const TransactionTableModel*>(source);
    QSortFilterProxyModel::setSourceModel(source);
}

bool TransactionFilterProxy::lessThan(const QModelIndex& source_left, const QModelIndex& source_right) const
{
    // A sort of 100k rows compares ~1.7M pairs; building and comparing two QVariants per pair,
    // each a shared text touched atomically, is most of its time.
    if (m_table && m_table == sourceModel() && source_left.model() == m_table && source_right.model() == m_table &&
        sortRole() == Qt::EditRole && source_left.column() == source_right.column()) {
        // The casts hold only because the condition above has tied both indexes to the table,
        // whose indexes point at their records.
        const auto* left{static_cast<const TransactionRecord*>(source_left.internalPointer())};
        const auto* right{static_cast<const TransactionRecord*>(source_right.internalPointer())};
        switch (source_left.column()) {
        case TransactionTableModel::DateColumn:
            // Collation may weigh the dashes and digits in any way: compare the whole texts then.
            if (isSortLocaleAware()) return left->status.dateSortKey.localeAwareCompare(right->status.dateSortKey) < 0;
            // The numeric rank settles most pairs cheaply; the text decides only between equal
            // ranks.
            if (left->status.dateSortRank != right->status.dateSortRank) {
                return left->status.dateSortRank < right->status.dateSortRank;
            }
            return left->status.dateSortKey.compare(right->status.dateSortKey, sortCaseSensitivity()) < 0;
        case TransactionTableModel::AmountColumn:
            // Orders by signed value, so -5 comes before 3, whereas the minimum-amount filter goes
            // by size.
            return left->credit + left->debit < right->credit + right->debit;
        }
    }
    return QSortFilterProxyModel::lessThan(source_left, source_right);
}

bool TransactionFilterProxy::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const
{
    const QAbstractItemModel* source{sourceModel()};
    if (!source) return false;
    // Column 0 serves for all tests, as the values are fetched by role.
    const QModelIndex index{source->index(source_row, 0, source_parent)};

    if (!m_show_inactive) {
        if (!isActiveState(index.data(TransactionTableModel::StatusStateRole).toInt())) return false;
    }
    if (m_kind_mask != ANY_KIND) {
        const int kind{index.data(TransactionTableModel::KindRole).toInt()};
        // The kind becomes a bit, so a mask with several bits set accepts any of those kinds.
        if ((kindBit(kind) & m_kind_mask) == 0) return false;
    }
    if (m_watch_only_mode != WatchOnlyAny) {
        const bool watch_only{index.data(TransactionTableModel::WatchOnlyRole).toBool()};
        if (watch_only && m_watch_only_mode == WatchOnlyExcluded) return false;
        if (!watch_only && m_watch_only_mode == WatchOnlyOnly) return false;
    }
    if (m_date_from || m_date_to) {
        const QDateTime time{index.data(TransactionTableModel::TimestampRole).toDateTime()};
        if (m_date_from && time < *m_date_from) return false;
        if (m_date_to && time > *m_date_to) return false;
    }
    if (!m_search_text.isEmpty()) {
        const auto contains{[&](int role) {
            return index.data(role).toString().contains(m_search_text, Qt::CaseInsensitive);
        }};
        // A match in one of the three texts is enough.
        if (!contains(TransactionTableModel::AddressTextRole) && !contains(TransactionTableModel::LabelTextRole) &&
            !contains(TransactionTableModel::TxIdRole)) {
            return false;
        }
    }
    // A minimum of zero or less turns this test off. The sign of the amount is ignored: with a
    // minimum of 5, a net of -7 passes and 3 does not.
    if (m_min_amount > 0) {
        const qint64 net{index.data(TransactionTableModel::NetAmountRole).toLongLong()};
        // The most negative amount has no positive counterpart; it is certainly large enough.
        if (net != std::numeric_limits<qint64>::min() && std::llabs(net) < m_min_amount) return false;
    }
    return true;
}

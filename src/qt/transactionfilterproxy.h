#ifndef HALMIRET_QT_TRANSACTIONFILTERPROXY_H
#define HALMIRET_QT_TRANSACTIONFILTERPROXY_H

// The filter between the history table and its views. A row passes when, in this order, its
// state is active (only Conflicted counts as inactive, and only when inactive rows are
// excluded), its kind is in the kind mask, its watch-only involvement fits the watch-only mode,
// its time lies within the date bounds (both inclusive), its address, label or txid contains
// the search text (ignoring case) and its absolute net amount reaches the minimum. A filter at
// its default value reads no role, so an unfiltered view costs nothing per row. Sorting is
// Qt's own on whatever sort role the view chooses; over the history table, the date and amount
// columns' edit-role values are compared straight from the records, in exactly the order Qt's
// comparison of those values gives. Interface thread only.

#include <qt/transactionrecord.h>
#include <util/amount.h>

#include <QDateTime>
#include <QSortFilterProxyModel>
#include <QString>

#include <cstdint>
#include <optional>

class TransactionTableModel;

class TransactionFilterProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit TransactionFilterProxy(QObject* parent = nullptr);

    /** The mask that lets every kind pass. */
    static constexpr uint32_t ANY_KIND{0xFFFFFFFF};
    /** The mask bit of a TransactionRecord::Kind value. */
    static constexpr uint32_t kindBit(int kind) { return kind >= 0 && kind < 32 ? uint32_t{1} << kind : 0; }

    /** Whether a row of this TransactionRecordStatus::State stays shown when inactive rows are
     *  excluded: every state but Conflicted. */
    static constexpr bool isActiveState(int state) { return state != TransactionRecordStatus::Conflicted; }

    enum WatchOnlyMode {
        WatchOnlyAny = 0,
        WatchOnlyOnly = 1,
        WatchOnlyExcluded = 2,
    };

    /** Replaces both bounds; each may be empty (no bound). */
    void filterByDate(const std::optional<QDateTime>& from, const std::optional<QDateTime>& to);
    /** Does nothing when `text` equals the current search text. */
    void filterBySearchText(const QString& text);
    void filterByKinds(uint32_t mask);
    void filterByMinimumAmount(CAmount minimum);
    void filterByWatchOnly(WatchOnlyMode mode);
    /** False hides Conflicted rows. */
    void includeInactive(bool include);

    /** Qt's sort on the sort role, after a history table source has settled every row's status
     *  (a status refreshed mid-sort would change a key under the comparison). */
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    void setSourceModel(QAbstractItemModel* source) override;

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;
    /** Qt's comparison of the two sort-role values. Over the history table with the edit role,
     *  the date column (its sort text) and the amount column (the net amount) are compared
     *  from the records themselves: no value is built per comparison, and the order is the
     *  one Qt's comparison of the values would give under the current case and locale
     *  settings. */
    bool lessThan(const QModelIndex& source_left, const QModelIndex& source_right) const override;

private:
    /** The source when it is a history table (whose rows' records the sort may read). */
    const TransactionTableModel* m_table{nullptr};
    std::optional<QDateTime> m_date_from;
    std::optional<QDateTime> m_date_to;
    QString m_search_text;
    uint32_t m_kind_mask{ANY_KIND};
    WatchOnlyMode m_watch_only_mode{WatchOnlyAny};
    CAmount m_min_amount{0};
    bool m_show_inactive{true};
};

#endif

#ifndef HALMIRET_QT_BANTABLEMODEL_H
#define HALMIRET_QT_BANTABLEMODEL_H

// The table behind the node window's ban list: one row per banned subnet, with its text and
// the local time its ban ends. The rows are a snapshot of the node's ban list, taken anew by
// refresh (which the client model runs when the node reports a change, and the node window
// after its own bans); between refreshes they do not change. A sort request is kept and applied
// at every refresh, stably, so bans with equal keys keep the node's subnet order.
//
// Indexes carry only their row number; every read checks it against the current rows, and a
// refresh moves persistent indexes (a view's selection) to the row of the same subnet, or drops
// them when that ban is gone, so an old index never reaches the wrong ban.
//
// Interface thread only. A node without a ban manager gives an empty table.

#include <banentry.h>
#include <netaddress.h>

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>

#include <memory>

namespace interfaces {
class Node;
}

/** One row: a banned subnet and its ban record. */
struct CCombinedBan {
    CSubNet banned_subnet;
    CBanEntry ban_entry;
};

class BanTablePriv;

class BanTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum ColumnIndex {
        Address = 0,
        Bantime = 1,
    };

    /** Fetches the ban list once. */
    explicit BanTableModel(interfaces::Node& node, QObject* parent = nullptr);
    ~BanTableModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    /** Keeps the column and order for every later refresh, and refreshes. */
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    bool hasBans() const;
    /** Lifts the ban of the index's row; false for an index without a row or a node without a
     *  ban manager. The caller refreshes. */
    [[nodiscard]] bool liftBan(const QModelIndex& index);

public Q_SLOTS:
    void refresh();

private:
    /** The row an index of this model stands for, if it still exists. */
    const CCombinedBan* rowOf(const QModelIndex& index) const;

    interfaces::Node& m_node;
    QStringList m_columns;
    std::unique_ptr<BanTablePriv> m_priv;
};

#endif

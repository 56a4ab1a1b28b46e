#ifndef HALMIRET_QT_PEERTABLESORTPROXY_H
#define HALMIRET_QT_PEERTABLESORTPROXY_H

// Orders the peer table by the clicked column, each column by its own key read from the row's
// record (PeerTableModel::StatsRole): numbers as numbers, the age younger first, inbound peers
// first, addresses by network and then text. Equal keys compare as not less. Interface thread.

#include <QSortFilterProxyModel>

class PeerTableSortProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit PeerTableSortProxy(QObject* parent = nullptr);

protected:
    bool lessThan(const QModelIndex& left_index, const QModelIndex& right_index) const override;
};

#endif

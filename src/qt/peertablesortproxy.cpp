#include <qt/peertablesortproxy.h>

#include <qt/peertablemodel.h>
#include <util/check.h>

PeerTableSortProxy::PeerTableSortProxy(QObject* parent) : QSortFilterProxyModel(parent) {}

bool PeerTableSortProxy::lessThan(const QModelIndex& left_index, const QModelIndex& right_index) const
{
    const auto* left_record = sourceModel()->data(left_index, PeerTableModel::StatsRole).value<CNodeCombinedStats*>();
    const auto* right_record = sourceModel()->data(right_index, PeerTableModel::StatsRole).value<CNodeCombinedStats*>();
    if (!left_record || !right_record) return false;
    const CNodeStats& left = left_record->m_node_stats;
    const CNodeStats& right = right_record->m_node_stats;

    switch (static_cast<PeerTableModel::Column>(left_index.column())) {
    case PeerTableModel::Id:
        return left.m_node_id < right.m_node_id;
    case PeerTableModel::Age:
        return left.m_connected > right.m_connected;
    case PeerTableModel::Direction:
        return left.m_inbound && !right.m_inbound;
    case PeerTableModel::Address:
        if (left.m_network != right.m_network) return left.m_network < right.m_network;
        return left.m_addr_name < right.m_addr_name;
    case PeerTableModel::Type:
        return left.m_conn_type < right.m_conn_type;
    case PeerTableModel::Ping:
        return left.m_min_ping_time < right.m_min_ping_time;
    case PeerTableModel::Sent:
        return left.m_bytes_sent < right.m_bytes_sent;
    case PeerTableModel::Received:
        return left.m_bytes_recv < right.m_bytes_recv;
    case PeerTableModel::UserAgent:
        return left.m_user_agent < right.m_user_agent;
    }
    return false;
}

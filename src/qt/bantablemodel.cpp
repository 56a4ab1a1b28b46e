/*
 * Shows the node's ban list as a flat table and keeps views consistent while the list is replaced.
 * Cell reads go through rowOf to the cached rows, and refresh is the only place that changes those
 * rows. sort only stores its request and calls refresh, so a new order also fetches the bans
 * again. liftBan talks to the node and leaves the cached rows alone; the table shows the change at
 * the next refresh.
 */
#include <qt/bantablemodel.h>

#include <interfaces/node.h>
#include <util/check.h>

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

/** The cached rows and the sort that applies to them. */
class BanTablePriv
{
public:
    QList<CCombinedBan> cached_banlist;
    // -1 means that no sort was asked for, so the rows keep the order of the node's map. Sorting
    // by column -1 returns to this.
    int sort_column{-1};
    Qt::SortOrder sort_order{Qt::AscendingOrder};
};

namespace {

/** Whether `left` sorts before `right` by `column` in `order`. */
bool BannedNodeLessThan(const CCombinedBan& left, const CCombinedBan& right, int column, Qt::SortOrder order)
{
    const CCombinedBan* first = &left;
    const CCombinedBan* second = &right;
    // Descending order swaps the operands. Negating the result instead would make two equal rows
    // each come before the other, which std::stable_sort does not allow.
    if (order == Qt::DescendingOrder) std::swap(first, second);
    switch (column) {
    case BanTableModel::Address:
        // Compares text, not numbers: an address starting with 10 comes before one starting with
        // 9.
        return first->banned_subnet.ToString() < second->banned_subnet.ToString();
    case BanTableModel::Bantime:
        return first->ban_entry.banned_until < second->ban_entry.banned_until;
    }
    Assume(false);
    return false;
}

} // namespace

BanTableModel::BanTableModel(interfaces::Node& node, QObject* parent)
    : QAbstractTableModel(parent), m_node{node}, m_priv{std::make_unique<BanTablePriv>()}
{
    m_columns << tr("IP/Netmask") << tr("Banned Until");
    refresh();
}

BanTableModel::~BanTableModel() = default;

const CCombinedBan* BanTableModel::rowOf(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this) return nullptr;
    const int row = index.row();
    if (row < 0 || row >= m_priv->cached_banlist.size()) return nullptr;
    return &m_priv->cached_banlist.at(row);
}

int BanTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells have no children in a flat table.
    return parent.isValid() ? 0 : m_priv->cached_banlist.size();
}

int BanTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_columns.size();
}

QModelIndex BanTableModel::index(int row, int column, const QModelIndex&) const
{
    if (row < 0 || row >= m_priv->cached_banlist.size()) return {};
    return createIndex(row, column);
}

QVariant BanTableModel::data(const QModelIndex& index, int role) const
{
    const CCombinedBan* row = rowOf(index);
    if (!row || role != Qt::DisplayRole) return {};
    switch (index.column()) {
    case Address:
        return QString::fromStdString(row->banned_subnet.ToString());
    case Bantime: {
        QDateTime until = QDateTime::fromSecsSinceEpoch(0);
        until = until.addSecs(row->ban_entry.banned_until);
        return QLocale::system().toString(until, QLocale::LongFormat);
    }
    }
    // Only the two columns exist; a view never asks for another.
    Assume(false);
    return {};
}

QVariant BanTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_columns.size()) return {};
    return m_columns.at(section);
}

Qt::ItemFlags BanTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

void BanTableModel::sort(int column, Qt::SortOrder order)
{
    // Stored first, because refresh reads both when it orders the new rows.
    m_priv->sort_column = column;
    m_priv->sort_order = order;
    refresh();
}

bool BanTableModel::hasBans() const { return !m_priv->cached_banlist.isEmpty(); }

bool BanTableModel::liftBan(const QModelIndex& index)
{
    const CCombinedBan* row = rowOf(index);
    if (!row) return false;
    // A copy, because unbanSubnet may lead to a refresh before it returns, and that clears the
    // list that row points into.
    const CSubNet subnet = row->banned_subnet;
    return m_node.unbanSubnet(subnet);
}

void BanTableModel::refresh()
{
    // Views save their state on this signal, so it has to come before the rows change;
    // layoutChanged at the end makes them read the table again.
    Q_EMIT layoutAboutToBeChanged();

    // Where each persistent index stood, by subnet, to place it again after the rows change.
    const QModelIndexList old_indexes = persistentIndexList();
    std::vector<std::optional<CSubNet>> old_subnets;
    old_subnets.reserve(old_indexes.size());
    // Must run before the rows are cleared, since the old row numbers lose their meaning then.
    for (const QModelIndex& old_index : old_indexes) {
        const CCombinedBan* row = rowOf(old_index);
        old_subnets.push_back(row ? std::optional<CSubNet>{row->banned_subnet} : std::nullopt);
    }

    banmap_t banmap;
    m_node.getBanList(banmap);
    QList<CCombinedBan>& rows = m_priv->cached_banlist;
    rows.clear();
    rows.reserve(static_cast<int>(banmap.size()));
    for (const auto& [subnet, entry] : banmap) rows.append(CCombinedBan{subnet, entry});
    if (m_priv->sort_column >= 0) {
        const int column = m_priv->sort_column;
        const Qt::SortOrder order = m_priv->sort_order;
        std::stable_sort(rows.begin(), rows.end(), [column, order](const CCombinedBan& left, const CCombinedBan& right) {
            return BannedNodeLessThan(left, right, column, order);
        });
    }

    if (!old_indexes.isEmpty()) {
        std::map<CSubNet, int> row_of_subnet;
        for (int row = 0; row < rows.size(); ++row) row_of_subnet.emplace(rows.at(row).banned_subnet, row);
        QModelIndexList new_indexes;
        new_indexes.reserve(old_indexes.size());
        for (int i = 0; i < old_indexes.size(); ++i) {
            // A ban that is gone gives an invalid index. Otherwise only the row moves: if a new
            // ban sorts ahead of the one at row 0, the index of the old one goes to row 1 in the
            // same column.
            const auto found = old_subnets[i] ? row_of_subnet.find(*old_subnets[i]) : row_of_subnet.end();
            new_indexes.append(found == row_of_subnet.end() ? QModelIndex()
                                                            : createIndex(found->second, old_indexes.at(i).column()));
        }
        changePersistentIndexList(old_indexes, new_indexes);
    }

    Q_EMIT layoutChanged();
}

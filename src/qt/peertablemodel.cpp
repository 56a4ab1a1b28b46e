#include <qt/peertablemodel.h>

#include <interfaces/node.h>
#include <qt/guiutil_format.h>
#include <qt/platformstyle.h>

#include <QPainter>
#include <QPixmap>
#include <QPolygon>
#include <QTimer>

#include <chrono>
#include <utility>

namespace {

constexpr std::chrono::milliseconds PEER_REFRESH_INTERVAL{250};
constexpr int ICON_SIZE{32};

QImage BlankIconImage()
{
    QImage image(ICON_SIZE, ICON_SIZE, QImage::Format_Alpha8);
    image.fill(Qt::transparent);
    return image;
}

void FillTriangle(QImage& image, const QPolygon& triangle)
{
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QBrush(Qt::black, Qt::SolidPattern));
    painter.drawPolygon(triangle);
}

/** Whether the label's pixels, moved right by `shift`, push any pixel of `arrow` above full alpha. */
bool Overlaps(const QImage& arrow, const QImage& label, int shift)
{
    for (int y = 0; y < ICON_SIZE; ++y) {
        const uchar* arrow_line = arrow.constScanLine(y);
        const uchar* label_line = label.constScanLine(y);
        for (int x = 0; x + shift < ICON_SIZE; ++x) {
            if (int{arrow_line[x + shift]} + int{label_line[x]} > 255) return true;
        }
    }
    return false;
}

/** The scratch image cleared and the label drawn at its bottom left with `font`. */
void DrawScratchLabel(QImage& scratch, const QFont& font, const QString& label)
{
    QPainter painter(&scratch);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(scratch.rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPoint(0, ICON_SIZE), label);
}

bool FitsAcross(QImage& scratch, const QFont& font, const QString& label)
{
    QPainter painter(&scratch);
    painter.setFont(font);
    return painter.boundingRect(QRect(0, 0, ICON_SIZE, ICON_SIZE), 0, label).width() <= ICON_SIZE;
}

} // namespace

PeerTableModel::PeerTableModel(interfaces::Node& node, const PlatformStyle& platform_style, QObject* parent)
    : QAbstractTableModel(parent), m_node{node}, m_platform_style{platform_style}, m_timer{new QTimer(this)}
{
    m_columns << tr("id") << tr("Age") << QString() << tr("Address") << tr("Type") << tr("Ping") << tr("Sent")
              << tr("Recv'd") << tr("User Agent");
    connect(m_timer, &QTimer::timeout, this, &PeerTableModel::refresh);
    m_timer->setInterval(PEER_REFRESH_INTERVAL);
    drawDirectionIcons();
    refresh();
}

void PeerTableModel::startRefreshTimer() { m_timer->start(); }

void PeerTableModel::stopRefreshTimer() { m_timer->stop(); }

QFont PeerTableModel::FitDirectionLabelFont(const QImage& in_arrow, const QImage& out_arrow, const QString& in_label,
                                            const QString& out_label)
{
    QImage scratch = BlankIconImage();
    QFont font;
    font.setWeight(75);
    for (int pixel_size = ICON_SIZE - 1; pixel_size >= 1; --pixel_size) {
        font.setPixelSize(pixel_size);
        if (!FitsAcross(scratch, font, in_label)) continue;
        DrawScratchLabel(scratch, font, in_label);
        if (Overlaps(in_arrow, scratch, 0)) continue;
        if (!FitsAcross(scratch, font, out_label)) continue;
        DrawScratchLabel(scratch, font, out_label);
        // "OUT" is drawn right-aligned: move its rightmost inked column to the right edge.
        int rightmost{-1};
        for (int x = ICON_SIZE - 1; x >= 0 && rightmost < 0; --x) {
            for (int y = 0; y < ICON_SIZE; ++y) {
                if (scratch.constScanLine(y)[x] != 0) {
                    rightmost = x;
                    break;
                }
            }
        }
        const int shift = rightmost < 0 ? 0 : ICON_SIZE - 1 - rightmost;
        if (Overlaps(out_arrow, scratch, shift)) continue;
        return font;
    }
    font.setPixelSize(1);
    return font;
}

void PeerTableModel::drawDirectionIcons()
{
    QImage in_image = BlankIconImage();
    QImage out_image{in_image};
    FillTriangle(in_image, QPolygon({QPoint(0, 10), QPoint(31, 0), QPoint(31, 20)}));
    FillTriangle(out_image, QPolygon({QPoint(31, 10), QPoint(0, 0), QPoint(0, 20)}));

    const QString in_label = tr("IN");
    const QString out_label = tr("OUT");
    const QFont font = FitDirectionLabelFont(in_image, out_image, in_label, out_label);
    {
        QPainter painter(&in_image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(0, 0, ICON_SIZE, ICON_SIZE), Qt::AlignLeft | Qt::AlignBottom, in_label);
    }
    {
        QPainter painter(&out_image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(0, 0, ICON_SIZE, ICON_SIZE), Qt::AlignRight | Qt::AlignBottom, out_label);
    }
    m_icon_conn_in = m_platform_style.TextColoredIcon(QIcon(QPixmap::fromImage(in_image)));
    m_icon_conn_out = m_platform_style.TextColoredIcon(QIcon(QPixmap::fromImage(out_image)));
}

void PeerTableModel::updatePalette()
{
    m_icon_conn_in = m_platform_style.TextColoredIcon(m_icon_conn_in);
    m_icon_conn_out = m_platform_style.TextColoredIcon(m_icon_conn_out);
    if (m_peers_data.isEmpty()) return;
    Q_EMIT dataChanged(index(0, Direction), index(m_peers_data.size() - 1, Direction), {Qt::DecorationRole});
}

int PeerTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_peers_data.size();
}

int PeerTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_columns.size();
}

QModelIndex PeerTableModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || row >= rowCount(parent) || column < 0 || column >= columnCount(parent)) return {};
    return createIndex(row, column, const_cast<CNodeCombinedStats*>(&m_peers_data.at(row)));
}

Qt::ItemFlags PeerTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

QVariant PeerTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_columns.size()) return {};
    return m_columns.at(section);
}

QVariant PeerTableModel::data(const QModelIndex& index, int role) const
{
    // The record is found by row, not through the index's pointer: an index kept across a
    // refresh (a view's persistent selection) would otherwise point into the replaced list.
    if (!index.isValid() || index.model() != this || index.row() >= m_peers_data.size()) return {};
    const CNodeCombinedStats& record = m_peers_data.at(index.row());
    const CNodeStats& stats = record.m_node_stats;
    const int column = index.column();

    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case Id:
            return QVariant::fromValue<qint64>(stats.m_node_id);
        case Age:
            return GUIUtil::AgeText(stats.m_connected.count());
        case Address:
            return QString::fromStdString(stats.m_addr_name);
        case Type:
            return GUIUtil::ConnectionTypeToQString(stats.m_conn_type, /*prepend_direction=*/false);
        case Ping:
            return GUIUtil::PingTimeText(stats.m_min_ping_time.count());
        case Sent:
            return GUIUtil::ByteSizeText(stats.m_bytes_sent);
        case Received:
            return GUIUtil::ByteSizeText(stats.m_bytes_recv);
        case UserAgent:
            return QString::fromStdString(stats.m_user_agent);
        default:
            return {};
        }
    case Qt::DecorationRole:
        if (column == Direction) return stats.m_inbound ? m_icon_conn_in : m_icon_conn_out;
        return {};
    case Qt::TextAlignmentRole:
        if (column == Type) return QVariant(Qt::AlignCenter);
        if (column == Address || column == UserAgent) return {};
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    case StatsRole:
        return QVariant::fromValue(const_cast<CNodeCombinedStats*>(&record));
    default:
        return {};
    }
}

void PeerTableModel::refresh()
{
    interfaces::Node::PeerStats stats;
    m_node.getPeerStats(stats);

    QList<CNodeCombinedStats> new_rows;
    new_rows.reserve(static_cast<int>(stats.size()));
    for (auto& [node_stats, state_available, state_stats] : stats) {
        new_rows.append(CNodeCombinedStats{std::move(node_stats), std::move(state_stats), state_available});
    }

    // Peers that stay keep their order, so one walk finds the vanished ones.
    for (int i = 0; i < m_peers_data.size();) {
        if (i < new_rows.size() && m_peers_data.at(i).m_node_stats.m_node_id == new_rows.at(i).m_node_stats.m_node_id) {
            ++i;
            continue;
        }
        beginRemoveRows(QModelIndex(), i, i);
        m_peers_data.removeAt(i);
        endRemoveRows();
    }

    if (m_peers_data.size() < new_rows.size()) {
        beginInsertRows(QModelIndex(), m_peers_data.size(), new_rows.size() - 1);
        m_peers_data.swap(new_rows);
        endInsertRows();
    } else {
        m_peers_data.swap(new_rows);
    }

    if (!m_peers_data.isEmpty()) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

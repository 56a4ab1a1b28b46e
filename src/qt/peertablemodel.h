#ifndef HALMIRET_QT_PEERTABLEMODEL_H
#define HALMIRET_QT_PEERTABLEMODEL_H

// The table behind the node window's peer list: one row per connected peer, in the order the
// node reports them, nine columns. While the node window is on screen it starts the refresh
// timer, and every 250 ms the rows are fetched anew; peers that stay keep their rows, vanished
// ones are removed one row at a time, new ones are added at the end, and one dataChanged covers
// the whole table, so views keep their selection and scroll position.
//
// A row's full record is handed out under StatsRole as a CNodeCombinedStats pointer, valid
// until the next refresh. Everything runs on the interface thread; the node takes its own locks.
// A node without a connection manager gives an empty table.

#include <net.h>
#include <net_processing.h>

#include <QAbstractTableModel>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QStringList>

class PlatformStyle;
class QTimer;
namespace interfaces {
class Node;
}

/** One peer's row. */
struct CNodeCombinedStats {
    CNodeStats m_node_stats;
    CNodeStateStats m_state_stats;
    bool m_state_stats_available{false}; //!< false when the node did not supply them
};
Q_DECLARE_METATYPE(CNodeCombinedStats*)

class PeerTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column {
        Id = 0,
        Age,
        Direction,
        Address,
        Type,
        Ping,
        Sent,
        Received,
        UserAgent,
    };

    enum {
        StatsRole = Qt::UserRole, //!< a QVariant holding the row's CNodeCombinedStats*
    };

    /** Draws the direction icons and fetches the peers once; the refresh timer starts stopped. */
    PeerTableModel(interfaces::Node& node, const PlatformStyle& platform_style, QObject* parent = nullptr);

    void startRefreshTimer();
    void stopRefreshTimer();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    /**
     * The font the direction labels are drawn with on `in_arrow` and `out_arrow` (32 x 32
     * alpha images): the largest pixel size from 31 down at which "IN" (drawn at the bottom
     * left) and "OUT" (moved to the right edge) fit 32 pixels across and add no alpha above
     * 255 to any pixel of their arrows; pixel size 1 when none fits.
     */
    static QFont FitDirectionLabelFont(const QImage& in_arrow, const QImage& out_arrow, const QString& in_label,
                                       const QString& out_label);

public Q_SLOTS:
    void refresh();
    /** Recolours the direction icons to the palette's text colour. */
    void updatePalette();

private:
    void drawDirectionIcons();

    interfaces::Node& m_node;
    const PlatformStyle& m_platform_style;
    QList<CNodeCombinedStats> m_peers_data;
    QIcon m_icon_conn_in;
    QIcon m_icon_conn_out;
    QStringList m_columns;
    QTimer* m_timer;
};

#endif

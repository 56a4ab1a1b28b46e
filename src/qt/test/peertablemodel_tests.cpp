// The peer table: the refresh diff (rows that stay keep their place, vanished rows go one at a
// time, new ones come at the end), the cells, roles and bounds, the sort keys of every column
// through the proxy, the direction icons and their label fitting, and the refresh timer.

#include <qt/guiutil_format.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <qt/platformstyle.h>
#include <qt/test/guitests.h>
#include <qt/test/scriptednode.h>
#include <qt/test/timefactor.h>

#include <netbase.h>
#include <util/time.h>

#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

CNodeStats Peer(NodeId id)
{
    CNodeStats stats;
    stats.m_node_id = id;
    stats.m_addr_name = "10.0.0." + std::to_string(id) + ":8333";
    stats.m_network = NET_IPV4;
    stats.m_conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
    return stats;
}

// Replaces the whole scripted list; an existing model sees it only at its next refresh. The true
// marks the peer's state statistics as available.
void SetPeers(ScriptedNode& node, const std::vector<CNodeStats>& peers)
{
    node.peers.clear();
    for (const CNodeStats& stats : peers) node.peers.emplace_back(stats, true, CNodeStateStats{});
}

// Reads the ids in row order through the public model interface, as a view would, so it serves the
// table and the sort proxy alike.
std::vector<NodeId> Ids(const QAbstractItemModel& model)
{
    std::vector<NodeId> ids;
    for (int row = 0; row < model.rowCount(); ++row) {
        ids.push_back(model.data(model.index(row, PeerTableModel::Id), Qt::DisplayRole).value<qint64>());
    }
    return ids;
}

} // namespace

// Each test makes its own node and model; only the style is shared. Making a model already loads
// the peers, so the node has to be filled first if the test wants rows from the start.
class PeerTableModelTests : public QObject
{
    Q_OBJECT

    std::unique_ptr<PlatformStyle> m_style{PlatformStyle::forPlatform("other")};

private Q_SLOTS:
    void refreshKeepsRowsAndSignalsOnlyTheChanges()
    {
        ScriptedNode node;
        SetPeers(node, {Peer(5), Peer(7), Peer(9)});
        PeerTableModel model{node, *m_style};
        QCOMPARE(Ids(model), (std::vector<NodeId>{5, 7, 9}));

        // The spies are attached after the model is made, so its first load is not counted.
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        SetPeers(node, {Peer(5), Peer(9), Peer(12)});
        model.refresh();
        QCOMPARE(Ids(model), (std::vector<NodeId>{5, 9, 12}));
        QCOMPARE(removed.count(), 1);
        // Arguments 1 and 2 of the signal are the first and last row: id 7 stood alone in row 1.
        QCOMPARE(removed.at(0).at(1).toInt(), 1);
        QCOMPARE(removed.at(0).at(2).toInt(), 1);
        QCOMPARE(inserted.count(), 1);
        // Row 2 is counted after id 7 has gone: 5 and 9 fill rows 0 and 1, and 12 goes behind
        // them.
        QCOMPARE(inserted.at(0).at(1).toInt(), 2);
        QCOMPARE(inserted.at(0).at(2).toInt(), 2);
        QCOMPARE(changed.count(), 1);
        // One signal spans the whole table, from the first cell to the last column of the new row,
        // instead of one signal per peer.
        QCOMPARE(changed.at(0).at(0).toModelIndex(), model.index(0, 0));
        QCOMPARE(changed.at(0).at(1).toModelIndex(), model.index(2, 8));
        // A reset would make attached views drop their selection and current row, so the diff must
        // do without one.
        QCOMPARE(reset.count(), 0);

        // Several vanish at once, each its own removal; a vanished last row too.
        removed.clear();
        inserted.clear();
        // Ids 5 and 12 lie on either side of the surviving 9, so their rows could not go in one
        // contiguous range.
        SetPeers(node, {Peer(9)});
        model.refresh();
        QCOMPARE(Ids(model), std::vector<NodeId>{9});
        QCOMPARE(removed.count(), 2);
        QCOMPARE(inserted.count(), 0);

        // A node without a connection manager empties the table.
        node.has_connman = false;
        model.refresh();
        QCOMPARE(model.rowCount(), 0);
        // The spy was not cleared since the previous step: two removals from there plus the one of
        // id 9.
        QCOMPARE(removed.count(), 3);
    }

    void cellsRolesAndBounds()
    {
        ScriptedNode node;
        CNodeStats outbound = Peer(3);
        outbound.m_user_agent = "/agent:1.0/";
        outbound.m_min_ping_time = 1500us;
        outbound.m_bytes_sent = 2000;
        outbound.m_bytes_recv = 3'000'000;
        // Age is measured against the current time, so the start has to be relative to now; 120
        // seconds ago reads as "2 m" below.
        outbound.m_connected = std::chrono::duration_cast<std::chrono::seconds>(NodeClock::now().time_since_epoch()) - 120s;
        CNodeStats inbound = Peer(4);
        inbound.m_inbound = true;
        inbound.m_conn_type = ConnectionType::INBOUND;
        // The largest value stands for a ping not measured yet and must appear as "N/A", not as a
        // huge number.
        inbound.m_min_ping_time = std::chrono::microseconds{std::numeric_limits<int64_t>::max()};
        SetPeers(node, {outbound, inbound});
        // Overwrites the entry SetPeers made, this time with its state statistics unavailable. It
        // must come before the model is made, which reads the list at once.
        node.peers.at(1) = {inbound, false, CNodeStateStats{}};
        PeerTableModel model{node, *m_style};

        QCOMPARE(model.columnCount(), 9);
        const QStringList headers{"id", "Age", "", "Address", "Type", "Ping", "Sent", "Recv'd", "User Agent"};
        for (int column = 0; column < 9; ++column) {
            QCOMPARE(model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(), headers.at(column));
        }
        // Column 9 is the first one past the end; vertical headers and other roles give nothing
        // either.
        QVERIFY(!model.headerData(9, Qt::Horizontal, Qt::DisplayRole).isValid());
        QVERIFY(!model.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
        QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());

        auto cell = [&](int row, int column, int role = Qt::DisplayRole) { return model.data(model.index(row, column), role); };
        // The id travels as a number rather than as text; Ids() reads it back as the same type.
        QCOMPARE(cell(0, PeerTableModel::Id).userType(), qMetaTypeId<qint64>());
        QCOMPARE(cell(0, PeerTableModel::Id).value<qint64>(), qint64{3});
        QCOMPARE(cell(0, PeerTableModel::Age).toString(), QStringLiteral("2 m"));
        QVERIFY(!cell(0, PeerTableModel::Direction).isValid());
        QCOMPARE(cell(0, PeerTableModel::Address).toString(), QStringLiteral("10.0.0.3:8333"));
        QCOMPARE(cell(0, PeerTableModel::Type).toString(), GUIUtil::ConnectionTypeToQString(ConnectionType::OUTBOUND_FULL_RELAY, false));
        // Guards the comparison above, which would also pass if both sides were empty.
        QVERIFY(!cell(0, PeerTableModel::Type).toString().isEmpty());
        // 1500 microseconds are cut down to whole milliseconds, not rounded up to 2.
        QCOMPARE(cell(0, PeerTableModel::Ping).toString(), QStringLiteral("1 ms"));
        QCOMPARE(cell(0, PeerTableModel::Sent).toString(), GUIUtil::ByteSizeText(2000));
        QCOMPARE(cell(0, PeerTableModel::Received).toString(), GUIUtil::ByteSizeText(3'000'000));
        QCOMPARE(cell(0, PeerTableModel::UserAgent).toString(), QStringLiteral("/agent:1.0/"));
        QCOMPARE(cell(1, PeerTableModel::Type).toString(), QString());
        QCOMPARE(cell(1, PeerTableModel::Ping).toString(), QStringLiteral("N/A"));

        // Direction icons: inbound and outbound differ; only column 2 has one.
        const QIcon in_icon = cell(1, PeerTableModel::Direction, Qt::DecorationRole).value<QIcon>();
        const QIcon out_icon = cell(0, PeerTableModel::Direction, Qt::DecorationRole).value<QIcon>();
        QVERIFY(!in_icon.isNull() && !out_icon.isNull());
        // QIcon has no equality operator, so the icons are compared by their rendered pixels.
        QVERIFY(in_icon.pixmap(32, 32).toImage() != out_icon.pixmap(32, 32).toImage());
        QVERIFY(!cell(0, PeerTableModel::Address, Qt::DecorationRole).isValid());

        const int right = Qt::AlignRight | Qt::AlignVCenter;
        // One entry per column; nullopt means the model offers no alignment and leaves it to the
        // view, as for the address and the user agent.
        const std::vector<std::optional<int>> alignments{right, right, right, std::nullopt, int{Qt::AlignCenter}, right, right, right, std::nullopt};
        for (int column = 0; column < 9; ++column) {
            const QVariant alignment = cell(0, column, Qt::TextAlignmentRole);
            QCOMPARE(alignment.isValid(), alignments[column].has_value());
            if (alignment.isValid()) QCOMPARE(alignment.toInt(), *alignments[column]);
        }

        // The role gives a pointer to the row's full record, whichever column is asked; here
        // column 0 of the inbound peer.
        const auto* record = cell(1, 0, PeerTableModel::StatsRole).value<CNodeCombinedStats*>();
        QVERIFY(record);
        QCOMPARE(record->m_node_stats.m_node_id, NodeId{4});
        QVERIFY(!record->m_state_stats_available);
        QCOMPARE(QMetaType::typeName(qMetaTypeId<CNodeCombinedStats*>()), "CNodeCombinedStats*");
        QVERIFY(!cell(0, 0, Qt::ToolTipRole).isValid());

        // With 2 rows and 9 columns, column 9 and row 2 are the first positions outside the table.
        QVERIFY(!model.index(0, 9).isValid());
        QVERIFY(!model.index(-1, 0).isValid());
        QVERIFY(!model.index(2, 0).isValid());
        QVERIFY(!model.data(QModelIndex(), Qt::DisplayRole).isValid());
        QCOMPARE(model.flags(model.index(0, 0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        QCOMPARE(model.flags(QModelIndex()), Qt::NoItemFlags);
        // The table is flat, so a valid parent index must report no children.
        QCOMPARE(model.rowCount(model.index(0, 0)), 0);

        // An index kept across a refresh that shrinks the table reads nothing.
        const QPersistentModelIndex kept = model.index(1, PeerTableModel::Address);
        // Unlike the persistent index, a plain one is not invalidated when its row is removed: it
        // still says row 1. The model therefore has to check the row against its current size
        // before reading.
        const QModelIndex plain = model.index(1, PeerTableModel::Address);
        SetPeers(node, {outbound});
        model.refresh();
        QVERIFY(!kept.isValid());
        QVERIFY(!model.data(plain, Qt::DisplayRole).isValid());

        // Recolouring touches column 2 only.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        model.updatePalette();
        QCOMPARE(changed.count(), 1);
        // One peer is left, so both corners of the changed range are the same cell.
        QCOMPARE(changed.at(0).at(0).toModelIndex(), model.index(0, 2));
        QCOMPARE(changed.at(0).at(1).toModelIndex(), model.index(0, 2));
        // Naming the decoration role alone tells views that the text and the sort keys did not
        // change.
        QCOMPARE(changed.at(0).at(2).value<QVector<int>>(), QVector<int>{Qt::DecorationRole});
    }

    void proxySortsEachColumnByItsKey()
    {
        ScriptedNode node;
        std::vector<CNodeStats> peers;
        // The source order is 30, 10, 20, so peers[0] is id 30, peers[1] is id 10 and peers[2] is
        // id 20 in the lines below.
        for (NodeId id : {30, 10, 20}) peers.push_back(Peer(id));
        // id 30: IPv6 with a text that sorts first; young; inbound; most bytes.
        peers[0].m_network = NET_IPV6;
        peers[0].m_addr_name = "[::1]:1";
        // These are points in time, not durations: 300 s is the latest connection and so the
        // youngest peer, 100 s the oldest.
        peers[0].m_connected = 300s;
        peers[0].m_inbound = true;
        peers[0].m_conn_type = ConnectionType::INBOUND;
        peers[0].m_min_ping_time = 50us;
        peers[0].m_bytes_sent = 300;
        peers[0].m_bytes_recv = 1;
        peers[0].m_user_agent = "/c/";
        peers[1].m_addr_name = "9.9.9.9:1";
        peers[1].m_connected = 100s;
        peers[1].m_conn_type = ConnectionType::MANUAL;
        // A negative ping must sort before 10 and 50; compared as unsigned it would come last.
        peers[1].m_min_ping_time = -1us;
        peers[1].m_bytes_sent = 100;
        peers[1].m_bytes_recv = 3;
        peers[1].m_user_agent = "/a/";
        peers[2].m_addr_name = "10.0.0.1:1";
        peers[2].m_connected = 200s;
        peers[2].m_conn_type = ConnectionType::BLOCK_RELAY_ONLY;
        peers[2].m_min_ping_time = 10us;
        peers[2].m_bytes_sent = 200;
        // Taken as a signed 64-bit number this would be -1 and would sort first.
        peers[2].m_bytes_recv = std::numeric_limits<uint64_t>::max();
        peers[2].m_user_agent = "/b/";
        SetPeers(node, peers);
        PeerTableModel model{node, *m_style};
        PeerTableSortProxy proxy;
        proxy.setSourceModel(&model);

        struct Case {
            PeerTableModel::Column column;
            std::vector<NodeId> ascending;
        };
        const std::vector<Case> cases{
            {PeerTableModel::Id, {10, 20, 30}},
            {PeerTableModel::Age, {30, 20, 10}},         // younger first
            {PeerTableModel::Direction, {30, 10, 20}},   // inbound first, the rest as they were
            {PeerTableModel::Address, {20, 10, 30}},     // IPv4 before IPv6, then by text
            {PeerTableModel::Type, {30, 10, 20}},        // inbound, manual, block-relay-only
            {PeerTableModel::Ping, {10, 20, 30}},
            {PeerTableModel::Sent, {10, 20, 30}},
            {PeerTableModel::Received, {30, 10, 20}},    // unsigned, the largest value last
            {PeerTableModel::UserAgent, {10, 20, 30}},
        };
        for (const Case& c : cases) {
            // Column -1 restores the source order. Without it, ties would keep the order of the
            // previous case: ids 10 and 20 are both outbound, and the direction case expects them
            // in source order.
            proxy.sort(-1);
            proxy.sort(c.column, Qt::AscendingOrder);
            // The message carries the column number, since the cases share this one line.
            QVERIFY2(Ids(proxy) == c.ascending, qPrintable(QString::number(c.column)));
        }
        proxy.sort(PeerTableModel::Id, Qt::DescendingOrder);
        QCOMPARE(Ids(proxy), (std::vector<NodeId>{30, 20, 10}));
    }

    void labelFontFitsBesideTheArrows()
    {
        QImage in_arrow(32, 32, QImage::Format_Alpha8);
        // The format stores alpha only: transparent is 0 and black is 255, so a pixel's value says
        // how much ink it holds.
        in_arrow.fill(Qt::transparent);
        QImage out_arrow{in_arrow};
        {
            // The inner scope ends the painter, and with it the painting, before the image is used
            // again.
            QPainter painter(&in_arrow);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::black);
            // A triangle with its tip at the left edge. It reaches down to row 20, which leaves
            // the rows beneath it free for the label.
            painter.drawPolygon(QPolygon({QPoint(0, 10), QPoint(31, 0), QPoint(31, 20)}));
        }
        {
            QPainter painter(&out_arrow);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::black);
            painter.drawPolygon(QPolygon({QPoint(31, 10), QPoint(0, 0), QPoint(0, 20)}));
        }
        const QFont fitted = PeerTableModel::FitDirectionLabelFont(in_arrow, out_arrow, "IN", "OUT");
        // Size 1 is also the answer when nothing fits, so a real fit has to be larger; it must
        // stay below the image's height of 32 too.
        QVERIFY(fitted.pixelSize() > 1 && fitted.pixelSize() < 32);
        QCOMPARE(fitted.weight(), 75);
        // At the fitted size the label leaves the arrow's pixels below full alpha.
        QImage label(32, 32, QImage::Format_Alpha8);
        label.fill(Qt::transparent);
        {
            QPainter painter(&label);
            painter.setFont(fitted);
            // The y of a text position is its baseline, so 32 stands the letters on the bottom
            // edge of the image.
            painter.drawText(QPoint(0, 32), "IN");
        }
        for (int y = 0; y < 32; ++y) {
            // Soft edges may overlap as long as both alphas add up to 255 at most: 100 + 155
            // passes, 255 + 1 does not.
            for (int x = 0; x < 32; ++x) QVERIFY(int{in_arrow.pixelColor(x, y).alpha()} + label.pixelColor(x, y).alpha() <= 255);
        }

        // Nothing fits on a fully inked arrow: the smallest size.
        QImage full(32, 32, QImage::Format_Alpha8);
        full.fill(Qt::black);
        // The full image takes each side once, because the size has to suit both labels and either
        // arrow alone can rule it out.
        QCOMPARE(PeerTableModel::FitDirectionLabelFont(full, out_arrow, "IN", "OUT").pixelSize(), 1);
        QCOMPARE(PeerTableModel::FitDirectionLabelFont(in_arrow, full, "IN", "OUT").pixelSize(), 1);
    }

    void refreshTimerRunsOnlyWhileStarted()
    {
        ScriptedNode node;
        PeerTableModel model{node, *m_style};
        // The one call is the load made by the constructor.
        QCOMPARE(node.peer_stats_calls, 1);
        // qWait keeps the event loop running, so a timer that was already active would get the
        // chance to fire.
        QTest::qWait(400);
        QCOMPARE(node.peer_stats_calls, 1);
        model.startRefreshTimer();
        // Three calls mean at least two ticks after the first load, so the timer repeats and is
        // not a single shot.
        QTRY_VERIFY_WITH_TIMEOUT(node.peer_stats_calls >= 3, Stretched(2000));
        model.stopRefreshTimer();
        // Read after the stop, because the number of ticks up to then depends on the machine's
        // speed; only later growth would be an error.
        const int calls = node.peer_stats_calls;
        QTest::qWait(400);
        QCOMPARE(node.peer_stats_calls, calls);
    }
};

// The class with Q_OBJECT is defined in a source file, so its generated .moc has to be included
// below for the tests to link.
GUI_TEST_CLASS(PeerTableModelTests)
#include "peertablemodel_tests.moc"

// Pictures of the node window to check by eye, asserting nothing: its tabs attached to an
// in-process regtest node (information with a few blocks, the console with a request, a reply
// and a red error, the traffic graph with samples), and the peers tab over a fake node with two
// peers, one selected, and a ban. Each window is shown, announced on standard output as
// "SHOT <name>" and kept up for a moment, so test/gui/shots.sh can capture the screen; with
// HALMIRET_SHOTS_DIR set, each is also grabbed into that folder. Not a CTest entry.

#include <qt/clientmodel.h>
#include <qt/peertablemodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/test/blockviewnode.h>
#include <qt/test/guitests.h>
#include <qt/test/shots.h>
#include <qt/test/windownode.h>
#include <qt/trafficgraphwidget.h>

#include "ui_debugwindow.h"

#include <kernel/chainparams_select.h>
#include <rpc/server.h>
#include <util/time.h>

#include <QDir>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QSettings>
#include <QTest>

#include <cmath>
#include <iostream>
#include <memory>

namespace {

void Type(RPCConsole& window, const QString& line)
{
    window.form()->lineEdit->setText(line);
    QTest::keyClick(window.form()->lineEdit, Qt::Key_Return);
    for (int i = 0; i < 100 && window.isExecuting(); ++i) QTest::qWait(20);
}

} // namespace

class NodeWindowShots : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void regtestNode()
    {
        ChooseChainParams(ChainType::REGTEST);
        std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform(QStringLiteral("other"))};
        BlockViewNode node;
        for (int i = 0; i < 5; ++i) node.Mine();
        RPCConsole window{node.Model()->node(), style.get(), nullptr};
        window.resize(900, 560);
        window.attachClientModel(node.Model(), node.Model()->numBlocks(), GetTimeSeconds(), 1.0);
        Q_EMIT node.Model()->mempoolSizeChanged(3, 350'250, 300'000'000);
        AnnounceShot(window, "nodewindow_information", 400);

        window.setTabFocus(RPCConsole::TabTypes::Console);
        SetRPCWarmupFinished();
        Type(window, "help-console");
        Type(window, "getblockcount");
        Type(window, "getblock(getblockhash(1))[height]");
        Type(window, "nosuchcommand 1 2");
        AnnounceShot(window, "nodewindow_console", 400);

        TrafficGraphWidget* graph = window.form()->trafficGraph;
        const int64_t now_ms = GetTimeSeconds() * 1000;
        for (int i = 0; i < TrafficGraphWidget::MAX_SAMPLES; ++i) {
            const float wave = 1.3f + std::sin(i * 0.04f);
            graph->addSample(now_ms - (TrafficGraphWidget::MAX_SAMPLES - i) * 2250, 1.6f * wave, 0.6f * wave + 0.05f);
        }
        window.setTabFocus(RPCConsole::TabTypes::Traffic);
        AnnounceShot(window, "nodewindow_traffic", 400);

        window.setTabFocus(RPCConsole::TabTypes::Peers);
        AnnounceShot(window, "nodewindow_peers_empty", 400);
        window.attachClientModel(nullptr);
    }

    void peersAndBans()
    {
        // The first window saved its split; this one shows the default split.
        QSettings().clear();
        ChooseChainParams(ChainType::REGTEST);
        std::unique_ptr<PlatformStyle> style{PlatformStyle::forPlatform(QStringLiteral("other"))};
        WindowNode node;
        const auto peer = [](NodeId id, const std::string& address, ConnectionType type) {
            CNodeStats stats;
            stats.m_node_id = id;
            stats.m_addr_name = address;
            stats.m_addr = CAddress{LookupNumericService(address, 25444), NODE_NONE};
            stats.m_network = NET_IPV4;
            stats.m_conn_type = type;
            stats.m_inbound = type == ConnectionType::INBOUND;
            stats.m_connected = std::chrono::seconds{GetTimeSeconds() - 4000};
            stats.m_version = 70016;
            stats.m_user_agent = "/Halmiret:1.0.0/";
            stats.m_bytes_sent = 1'234'567;
            stats.m_bytes_recv = 89'012'345;
            stats.m_last_ping_time = std::chrono::microseconds{41'000};
            stats.m_min_ping_time = std::chrono::microseconds{38'000};
            stats.m_transport_type = TransportProtocolType::V2;
            stats.m_session_id = "6c1e0a2b9f3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b";
            return stats;
        };
        CNodeStateStats state;
        state.m_starting_height = 1200;
        state.m_sync_height = 1205;
        state.m_common_height = 1205;
        state.m_relay_txs = true;
        state.m_addr_relay_enabled = true;
        state.their_services = ServiceFlags(NODE_NETWORK | NODE_WITNESS);
        node.peers = {{peer(3, "10.0.0.3", ConnectionType::OUTBOUND_FULL_RELAY), true, state},
                      {peer(9, "192.168.1.9", ConnectionType::INBOUND), true, state}};
        node.banSubnet(*LookupHostAddress("10.9.9.9", false), 86'400);
        ClientModel model{node, nullptr, style.get()};
        RPCConsole window{node, style.get(), nullptr};
        window.attachClientModel(&model);
        window.setTabFocus(RPCConsole::TabTypes::Peers);
        window.form()->peerWidget->selectionModel()->select(window.form()->peerWidget->model()->index(0, 0),
                                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // At the size the window opens at (its session id broken into lines), then wide.
        AnnounceShot(window, "nodewindow_peers_default_size", 400);
        window.resize(1100, 640);
        AnnounceShot(window, "nodewindow_peers", 400);
        window.attachClientModel(nullptr);
    }
};

GUI_SHOT_CLASS(NodeWindowShots)

#include "rpcconsole_shots_tests.moc"

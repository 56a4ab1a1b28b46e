#ifndef HALMIRET_QT_TEST_WINDOWNODE_H
#define HALMIRET_QT_TEST_WINDOWNODE_H

// A node for the node window's tests: a real ban manager (its list in a temporary folder) behind
// the real node interface, and everything else the window asks for as plain values the test
// sets: peers, connection counts, local addresses, the network switch and warnings. RPC calls are
// recorded; "echo" answers with its parameters, the others with null, except "waitfornewblock", which blocks until "stop" or
// startShutdown, as the node's own does.

#include <qt/test/forwardingnode.h>

#include <banman.h>
#include <node/context.h>

#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/** Holds the context so that it outlives the node interface over it. */
struct WindowNodeContext {
    QTemporaryDir m_dir;
    node::NodeContext m_context;
    WindowNodeContext()
    {
        m_context.banman = std::make_unique<BanMan>(fs::PathFromString(m_dir.path().toStdString()) / "banlist", nullptr,
                                                    /*default_ban_time=*/86'400);
    }
};

class WindowNode : private WindowNodeContext, public ForwardingNode
{
public:
    WindowNode() : ForwardingNode(m_context), m_main_thread{std::this_thread::get_id()} {}

    interfaces::Node::PeerStats peers;
    std::atomic<int> peer_stats_calls{0};
    std::vector<int64_t> disconnected_ids;
    std::vector<CNetAddr> disconnected_addresses;
    bool network_enabled{false};
    std::map<int, size_t> connections; // by direction flags
    std::map<CNetAddr, LocalAddressInfo> local_addresses;
    std::atomic<bool> waiting{false};
    std::atomic<bool> stop_on_main_thread{false};

    bool getPeerStats(interfaces::Node::PeerStats& stats) override
    {
        ++peer_stats_calls;
        stats = peers;
        return true;
    }
    bool disconnectPeerById(int64_t id) override
    {
        for (const auto& peer : peers) {
            if (std::get<0>(peer).m_node_id == id) {
                disconnected_ids.push_back(id);
                return true;
            }
        }
        return false;
    }
    bool disconnectPeerByAddress(const CNetAddr& address) override
    {
        disconnected_addresses.push_back(address);
        return true;
    }
    bool getNetworkEnabled() override { return network_enabled; }
    size_t getConnectionCount(int flags) override
    {
        const auto it = connections.find(flags);
        return it == connections.end() ? 0 : it->second;
    }
    std::map<CNetAddr, LocalAddressInfo> getLocalAddresses() override { return local_addresses; }
    std::vector<std::string> listRpcCommandNames() override { return {"stop", "getblockcount", "waitfornewblock", "help"}; }

    void startShutdown() override
    {
        {
            std::lock_guard lock{m_mutex};
            m_shutdown = true;
        }
        m_cv.notify_all();
    }

    UniValue runRpcCommand(const std::string& command, const UniValue& params, const std::string& uri) override
    {
        {
            std::lock_guard lock{m_mutex};
            m_calls.push_back(command + " " + params.Serialize() + " " + uri);
        }
        if (command == "stop") {
            stop_on_main_thread = std::this_thread::get_id() == m_main_thread;
            startShutdown();
            return UniValue{"Halmiret stopping"};
        }
        if (command == "waitfornewblock") {
            std::unique_lock lock{m_mutex};
            waiting = true;
            m_cv.wait(lock, [this] { return m_shutdown; });
            waiting = false;
            return UniValue{UniValue::VOBJ};
        }
        // Only "echo" answers with its parameters: other replies must not repeat a secret.
        return command == "echo" ? params : UniValue{};
    }

    std::vector<std::string> Calls()
    {
        std::lock_guard lock{m_mutex};
        return m_calls;
    }

private:
    const std::thread::id m_main_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_shutdown{false};
    std::vector<std::string> m_calls;
};

#endif

#ifndef HALMIRET_QT_TEST_SCRIPTEDNODE_H
#define HALMIRET_QT_TEST_SCRIPTEDNODE_H

// A node whose RPC commands answer from a script: each call is recorded as
// "method <compact JSON params> <uri>" together with the thread it ran on, and answered with the
// scripted value of its method, or thrown when the script says so. Unscripted methods echo their
// parameters. Peers and bans are plain lists the test sets. Everything else goes to a node
// interface over an empty context.

#include <qt/test/forwardingnode.h>

#include <node/context.h>
#include <util/threadnames.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

/** Holds the empty context so that it outlives the node interface over it. */
struct EmptyNodeContext {
    node::NodeContext m_empty_context;
};

class ScriptedNode : private EmptyNodeContext, public ForwardingNode
{
public:
    struct Answer {
        UniValue value;
        enum Kind { Return, ThrowValue, ThrowRuntime } kind{Return};
    };

    ScriptedNode() : ForwardingNode(m_empty_context) {}

    void Script(const std::string& method, UniValue value, Answer::Kind kind = Answer::Return)
    {
        std::lock_guard lock{m_mutex};
        m_answers[method] = Answer{std::move(value), kind};
    }

    std::vector<std::string> Calls()
    {
        std::lock_guard lock{m_mutex};
        return m_calls;
    }
    std::string LastThread()
    {
        std::lock_guard lock{m_mutex};
        return m_last_thread;
    }
    void ClearCalls()
    {
        std::lock_guard lock{m_mutex};
        m_calls.clear();
    }

    UniValue runRpcCommand(const std::string& command, const UniValue& params, const std::string& uri) override
    {
        Answer answer;
        {
            std::lock_guard lock{m_mutex};
            m_calls.push_back(command + " " + params.Serialize() + " " + uri);
            m_last_thread = util::ThreadGetInternalName();
            const auto it = m_answers.find(command);
            if (it == m_answers.end()) return params;
            answer = it->second;
        }
        if (answer.kind == Answer::ThrowValue) throw answer.value;
        if (answer.kind == Answer::ThrowRuntime) throw std::runtime_error(answer.value.GetValStr());
        return answer.value;
    }

    // Peers and bans, as the test sets them; `has_*` false models a node without the component.
    interfaces::Node::PeerStats peers;
    bool has_connman{true};
    std::map<CSubNet, CBanEntry> bans;
    bool has_banman{true};
    std::vector<CSubNet> unbanned;
    int peer_stats_calls{0};

    bool getPeerStats(interfaces::Node::PeerStats& stats) override
    {
        ++peer_stats_calls;
        if (!has_connman) return false;
        stats = peers;
        return true;
    }
    bool getBanList(std::map<CSubNet, CBanEntry>& banmap) override
    {
        if (!has_banman) return false;
        banmap = bans;
        return true;
    }
    bool unbanSubnet(const CSubNet& subnet) override
    {
        if (!has_banman) return false;
        unbanned.push_back(subnet);
        bans.erase(subnet);
        return true;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, Answer> m_answers;
    std::vector<std::string> m_calls;
    std::string m_last_thread;
};

#endif

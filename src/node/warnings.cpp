#include <node/warnings.h>

#include <node/ui_interface.h>

#include <utility>

namespace node {

bool Warnings::Add(WarningId id, bilingual_str message, bool replace)
{
    {
        LOCK(m_mutex);
        const auto [it, inserted] = m_warnings.try_emplace(id, message);
        if (!inserted) {
            if (!replace || it->second == message) return false;
            it->second = std::move(message);
        }
    }
    g_node_ui_signals.NotifyAlertChanged();
    return true;
}

bool Warnings::Remove(WarningId id)
{
    {
        LOCK(m_mutex);
        if (m_warnings.erase(id) == 0) return false;
    }
    g_node_ui_signals.NotifyAlertChanged();
    return true;
}

std::vector<bilingual_str> Warnings::Messages() const
{
    LOCK(m_mutex);
    std::vector<bilingual_str> messages;
    messages.reserve(m_warnings.size());
    for (const auto& [id, message] : m_warnings) messages.push_back(message);
    return messages;
}

} // namespace node

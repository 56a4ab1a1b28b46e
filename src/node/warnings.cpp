/*
 * Stores warning texts in a mutex-guarded map keyed by identity and signals the user interface
 * when an entry appears, changes or goes. UpdateStallWarning drives that store from the age of the
 * tip, while the block-text functions only build strings and leave storing them to their caller.
 * WarningsForRpc turns a snapshot of the store into JSON.
 */
#include <node/warnings.h>

#include <node/ui_interface.h>
#include <util/logging.h>
#include <util/tinyformat.h>

#include <utility>

namespace node {

bool Warnings::Add(WarningId id, bilingual_str message, bool replace)
{
    {
        LOCK(m_mutex);
        // The message is passed as an lvalue, so the map copies it and it stays intact for the
        // comparison and the move below.
        const auto [it, inserted] = m_warnings.try_emplace(id, message);
        if (!inserted) {
            // Storing an identical text counts as no change even with `replace`, so repeated calls
            // emit no signal.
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
        // Removing an absent warning returns before the signal, so callers may clear
        // unconditionally.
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

void UpdateStallWarning(Warnings& warnings, int64_t tip_age_seconds)
{
    if (tip_age_seconds <= TIP_STALL_SECONDS) {
        warnings.Remove(Warning::TIP_STALLED);
        return;
    }
    // Whole minutes keep the text stable between polls: ages 2161 to 2219 all read 36 minutes, and
    // 2220 gives 37, which replaces the entry and logs again.
    const std::string text = tinyformat::format("Halmiret node: tip has stood still for %d minutes", tip_age_seconds / 60);
    // Logged only when the text is new or changed, so a caller polling every second does not
    // repeat the same line.
    if (warnings.Add(Warning::TIP_STALLED, Untranslated(text), /*replace=*/true)) LogWarning("%s\n", text);
}

std::string MissingBlockWarning(const uint256& hash, int height, bool awaited, bool overdue, bool pruned)
{
    std::string text = tinyformat::format(
        "Block %s at height %d of the active chain has no readable data; waiting for a peer to send it again",
        hash.ToString(), height);
    if (awaited) text += "; a chain with more work waits for it";
    if (overdue) {
        text += pruned ? ". Restart with -reindex to rebuild without it"
                       : ". Restart with -reindex-chainstate to rebuild without it";
    }
    return text;
}

std::string AwaitedBlockWarning(const uint256& hash, int height)
{
    return tinyformat::format("Block %s at height %d, on a chain with more work than the active chain, has no "
                              "readable data; the chain waits below it for a peer to send it again",
                              hash.ToString(), height);
}

std::string MissingBlocksWarning(int first_height, int last_height, bool awaited, bool overdue, bool pruned)
{
    // Both ends count: heights 100 to 102 give 102 - 100 + 1 = 3 blocks. The range must be
    // consecutive, since the count comes from the heights alone.
    std::string text = tinyformat::format(
        "Blocks %d\u2013%d of the active chain (%d) have no readable data; waiting for peers to send them again",
        first_height, last_height, last_height - first_height + 1);
    if (awaited) text += "; a chain with more work waits for them";
    if (overdue) {
        text += pruned ? ". Restart with -reindex to rebuild without them"
                       : ". Restart with -reindex-chainstate to rebuild without them";
    }
    return text;
}

UniValue WarningsForRpc(const Warnings& warnings, bool use_deprecated)
{
    // Messages() returns copies, so the JSON is built without holding the lock.
    const std::vector<bilingual_str> messages = warnings.Messages();
    if (use_deprecated) {
        std::string joined;
        for (size_t i = 0; i < messages.size(); ++i) {
            // The separator goes before each text but the first, so no newline trails and an empty
            // set gives "".
            if (i > 0) joined += '\n';
            joined += messages[i].original;
        }
        return UniValue{std::move(joined)};
    }
    UniValue texts{UniValue::VARR};
    texts.Reserve(messages.size());
    for (const bilingual_str& message : messages) texts.Append(UniValue{message.original});
    return texts;
}

} // namespace node

/*
 * Builds replies from single lines: Add gathers them in m_reply and moves the finished reply to
 * m_done, where Take collects it.
 */
#include <torcontrol_reply.h>

#include <util/strencodings.h>

#include <cstdint>
#include <utility>

TorReplyReader::Status TorReplyReader::Add(std::string_view line)
{
    if (line.size() > MAX_TOR_LINE_LENGTH) return Status::LINE_TOO_LONG;
    m_reply_size += line.size();
    if (m_reply_size > MAX_TOR_REPLY_SIZE) return Status::REPLY_TOO_LONG;
    if (m_in_data) {
        if (line == ".") {
            m_in_data = false;
        } else {
            // A leading dot of a data line is doubled on the wire.
            m_reply.lines.back() += '\n';
            m_reply.lines.back() += line.starts_with("..") ? line.substr(1) : line;
        }
        // The closing "." also gives MORE, since the reply still needs its "NNN " line.
        return Status::MORE;
    }
    uint32_t code = 0;
    if (line.size() < 4 || !ParseDecimalUInt32(line.substr(0, 3), &code) || code < 100 || code > 999 ||
        (line[3] != ' ' && line[3] != '-' && line[3] != '+')) {
        return Status::MALFORMED;
    }
    // Each line overwrites the code, so the last one counts: "250-a" then "551 b" gives 551 with
    // lines "a" and "b".
    m_reply.code = static_cast<int>(code);
    m_reply.lines.emplace_back(line.substr(4));
    if (line[3] == '+') m_in_data = true;
    if (line[3] != ' ') return Status::MORE;
    // Empties m_reply for the next reply; an m_done not yet taken is overwritten.
    m_done = std::exchange(m_reply, {});
    m_reply_size = 0;
    return Status::REPLY;
}

TorControlReply TorReplyReader::Take() { return std::exchange(m_done, {}); }

void TorReplyReader::Reset()
{
    m_reply = {};
    m_done = {};
    m_reply_size = 0;
    m_in_data = false;
}

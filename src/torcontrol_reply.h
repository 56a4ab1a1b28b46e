#ifndef HALMIRET_TORCONTROL_REPLY_H
#define HALMIRET_TORCONTROL_REPLY_H

// The replies of a Tor control port, assembled line by line. A reply is any number of lines
// "NNN-text" (more follows) and "NNN+text" (a data block follows: lines up to one holding only
// ".", with a leading dot doubled), ended by a line "NNN text". Lines arrive without their CRLF.
//
// Limits, because the control port is outside our control: no line may exceed
// MAX_TOR_LINE_LENGTH bytes (complete or not: the connection checks an unfinished line against
// the same limit), and no reply may exceed MAX_TOR_REPLY_SIZE bytes in all. A reader that answers
// anything but MORE or REPLY is spent: the caller drops the connection and Resets it.
//
// Not thread-safe; one per connection.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/** The longest line taken from the control port, and the longest reply. */
inline constexpr size_t MAX_TOR_LINE_LENGTH{100000};
inline constexpr size_t MAX_TOR_REPLY_SIZE{1000000};

/** One reply: the status code and its lines without the code, a data block ("+" lines) joined
 *  to its line by newlines. */
struct TorControlReply {
    int code{0};
    std::vector<std::string> lines;
};

class TorReplyReader
{
public:
    enum class Status {
        MORE,           //!< the reply goes on
        REPLY,          //!< a reply is complete: Take() it
        MALFORMED,      //!< a line without a status code and separator
        LINE_TOO_LONG,  //!< a line over MAX_TOR_LINE_LENGTH
        REPLY_TOO_LONG, //!< the reply over MAX_TOR_REPLY_SIZE
    };

    /** Takes the next line (without CRLF). */
    Status Add(std::string_view line);
    /** The reply the last REPLY completed; the reader then starts on the next one. */
    TorControlReply Take();
    /** Forgets any partial reply, for a new connection. */
    void Reset();

private:
    TorControlReply m_reply;
    TorControlReply m_done;
    size_t m_reply_size{0};
    bool m_in_data{false};
};

#endif // HALMIRET_TORCONTROL_REPLY_H

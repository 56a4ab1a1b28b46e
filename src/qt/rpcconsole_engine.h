#ifndef HALMIRET_QT_RPCCONSOLE_ENGINE_H
#define HALMIRET_QT_RPCCONSOLE_ENGINE_H

// The node console's command-line reader. A line is either plain ("getblockhash 0") or
// parenthesised, where calls nest and results can be indexed
// ("getblock(getblockhash(0),1)[tx][0]"). RPCConsole::RPCParseCommandLine reads it byte by byte
// with a ten-state machine that never recurses, so any line, however long or deeply nested, is
// read in linear time. It either runs the calls it finds, innermost first, through the node's
// RPC dispatcher, or only parses; either way it can give back a copy of the line in which the
// arguments of every call named in HISTORY_FILTER are replaced by "(…)", for the history and
// the echo.
//
// The seam with the node window: this header declares the console class only as far as the
// engine needs it (the message kinds and the static reader). The window class that shows the
// console takes over this declaration, adding its widgets, slots and members (its
// `launchExecutor` calls LaunchRPCExecutor of qt/rpcexecutor.h); rpcconsole_engine.cpp defines
// the reader and needs nothing else of the class.
//
// Thread safety: the reader keeps no state between calls and only reads HISTORY_FILTER; it runs
// on the calling thread (the executor's for commands, the interface thread for filtering).

#include <QString>

#include <optional>
#include <stdexcept>
#include <string>

namespace interfaces {
class Node;
}

class RPCConsole
{
public:
    /** The kind of one console row, passed between the executor and the console as a plain int;
     *  the executor replies with Reply or Failure only. */
    enum class MessageKind : int {
        Request = 2,
        Reply = 3,
        Failure = 4,
    };

    /**
     * Reads `command` (UTF-8). With `execute`, runs each call on `node` (never null then), addressed
     * to the wallet named `wallet_name` when one is given ("/wallet/" plus its percent-encoded
     * UTF-8 name), and stores the outermost result's text in `result`; without it nothing runs and
     * `node` may be null. When `filtered` is not null and the line reads to its end, it receives the
     * line with each sensitive call's arguments replaced by "(…)".
     *
     * Returns true when the line ended between words, inside a word or after a call; false for an
     * unclosed quote or "[" or a backslash ending a double-quoted text (nothing is written to
     * `filtered` then). Throws std::runtime_error "Invalid Syntax" (misplaced comma or bracket, a
     * second outermost call, a call without a name) or "Invalid result query"; a failing argument
     * conversion throws ArgumentConversionError; a failing call throws the node's JSON error
     * object. After a throw `filtered` is untouched, and `result` may hold an earlier call's text.
     */
    static bool RPCParseCommandLine(interfaces::Node* node, std::string& result, const std::string& command,
                                    bool execute, std::string* filtered = nullptr,
                                    const std::optional<QString>& wallet_name = std::nullopt);

    /** The argument conversion's error, rethrown with the same message so that the executor can
     *  tell it apart from the parser's own errors (its message quotes the argument). */
    class ArgumentConversionError : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };
};

#endif

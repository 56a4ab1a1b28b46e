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
// The reader is declared by the node window's class (qt/rpcconsole.h), whose static member it
// is; rpcconsole_engine.cpp defines it and needs nothing else of the class.
//
// Thread safety: the reader keeps no state between calls and only reads HISTORY_FILTER; it runs
// on the calling thread (the executor's for commands, the interface thread for filtering).

#include <qt/rpcconsole.h> // IWYU pragma: export

#endif

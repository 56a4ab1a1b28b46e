#ifndef HALMIRET_INIT_SERVER_ARGS_H
#define HALMIRET_INIT_SERVER_ARGS_H

// The node's option table: every command-line and configuration-file option the node accepts,
// with its value hint, help text, flags and help category. Only registered names are accepted
// by the parser, so the table must be complete before anything is parsed. The help texts state
// their defaults, filled in while registering (some come from the chain parameters of all five
// networks, built for the purpose and released again).
//
// Not thread-safe as a whole: call once, on the start-up thread, before any parsing.

class ArgsManager;

/** Registers the whole node option table into `args`; -ipcbind only with `can_listen_ipc`. */
void AddServerArgs(ArgsManager& args, bool can_listen_ipc);

#endif

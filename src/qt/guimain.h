#ifndef HALMIRET_QT_GUIMAIN_H
#define HALMIRET_QT_GUIMAIN_H

// The start-up sequence of halmiret-qt. GuiMain runs the whole life of the process on the thread
// that called it, which becomes the interface thread: options, translations, the data-directory
// chooser, the configuration and network, the single-instance hand-off, the node interface, the
// settings model and the main window, the node's basic initialisation, the node's start on
// "qt-init" and the event loop. It returns the process's exit status.
//
// Exit statuses: 1 for a refused command line, a configuration that cannot be read or written,
// settings that cannot be loaded, a failed basic initialisation and an exception escaping the
// main phase; 0 for help and version, a cancelled chooser and a hand-off to a running instance;
// otherwise the node's own exit status.

#include <optional>
#include <string>

/** Checks the arguments after the program name: options may come first, then only payment URIs
 *  ("halmiret:" in any case). The refusal text for the first argument breaking the rule (the
 *  same text is logged and shown), or nothing when all are acceptable. */
std::optional<std::string> LooseArgumentRefusal(int argc, const char* const argv[]);

/** The executable's whole life; see the header comment. */
int GuiMain(int argc, char* argv[]);

#endif

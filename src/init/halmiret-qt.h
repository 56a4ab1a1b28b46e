#ifndef HALMIRET_INIT_HALMIRET_QT_H
#define HALMIRET_INIT_HALMIRET_QT_H

// The initialisation object of the graphical executable. It owns the node context (one per
// process) and makes the node, chain, mining and echo interfaces and the wallet loader over it. Made once by the
// executable's start-up, on its main thread; it outlives everything it made.

#include <interfaces/init.h>

#include <memory>

namespace interfaces {
/** A new VorlaneQtInit; the arguments are not used. */
std::unique_ptr<Init> MakeGuiInit(int argc, char* argv[]);
} // namespace interfaces

#endif

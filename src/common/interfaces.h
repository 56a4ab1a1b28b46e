#ifndef HALMIRET_COMMON_INTERFACES_H
#define HALMIRET_COMMON_INTERFACES_H

// Factories for the small handle and probe objects that the user interface, the wallets and the
// initialisation object give out. Each returns a uniquely owned object; destroying a handle undoes
// the registration it stands for. The handles take no lock of their own: a signal handle relies on
// the connection's own thread safety, and a cleanup runs on whichever thread disconnects or
// destroys its handle. None of them can fail.

#include <interfaces/echo.h>
#include <interfaces/handler.h>

#include <boost/signals2/connection.hpp>

#include <functional>
#include <memory>

namespace common {

/** A handle that runs `cleanup` exactly once, at its first disconnect() or at its destruction,
 *  whichever comes first. An empty function is allowed; the handle then does nothing. */
std::unique_ptr<interfaces::Handler> MakeCleanupFunctionHandler(std::function<void()> cleanup);

/** A handle owning `connection`: disconnect() and destruction both disconnect it. */
std::unique_ptr<interfaces::Handler> MakeSignalConnectionHandler(boost::signals2::connection connection);

/** An echo probe whose echo() returns its argument unchanged. */
std::unique_ptr<interfaces::Echo> MakeEchoInterface();

} // namespace common

#endif

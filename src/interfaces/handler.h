#ifndef HALMIRET_INTERFACES_HANDLER_H
#define HALMIRET_INTERFACES_HANDLER_H

// The handle of one callback registration (a user-interface signal, a wallet notification, an
// RPC command). Whoever registers gets a uniquely owned Handler; the registration lasts until
// disconnect() is called or the handle is destroyed, whichever comes first, so dropping the
// handle is always enough to stop the callbacks. A Handler is used by one owner at a time; a
// callback already running on another thread when disconnect() returns may still finish.

#include <functional>
#include <memory>

// Declared only: the connection header costs more parsing than the rest of this header's
// readers use; whoever makes a connection has included boost's signals already.
namespace boost::signals2 {
class connection;
} // namespace boost::signals2

namespace interfaces {

class Handler
{
public:
    virtual ~Handler() = default;

    /** Ends the registration now. Calling it again does nothing. */
    virtual void disconnect() = 0;
};

/** A handle owning `connection`: disconnect() and destruction disconnect it. */
std::unique_ptr<Handler> MakeSignalHandler(boost::signals2::connection connection);

/** A handle that runs `cleanup` exactly once: at the first disconnect() or at destruction. */
std::unique_ptr<Handler> MakeCleanupHandler(std::function<void()> cleanup);

} // namespace interfaces

#endif

#ifndef HALMIRET_INTERFACES_ECHO_H
#define HALMIRET_INTERFACES_ECHO_H

// The smallest interface the executable's initialisation object hands out: a probe that returns
// what it is given, so the path from a caller (the "echoipc" RPC command) to an implementation
// can be checked end to end without touching node state. The holder owns the object through a
// unique_ptr; implementations keep no state, so any thread may call echo(). It cannot fail.

#include <string>

namespace interfaces {

class Echo
{
public:
    virtual ~Echo() = default;

    /** Returns a copy of `message`, byte for byte. */
    virtual std::string echo(const std::string& message) = 0;
};

} // namespace interfaces

#endif

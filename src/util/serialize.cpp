/*
 * Raises serialization failures as exceptions; neither function returns.
 */
#include <util/serialize.h>

#include <ios>

void ThrowStreamFailure(const char* what)
{
    // The omitted second argument defaults to io_errc::stream.
    throw std::ios_base::failure(what);
}

void ThrowSizeOverflow()
{
    throw std::ios_base::failure("math exceeds bounds, block cannot be validated, it may be time to fork");
}

#ifndef HALMIRET_TEST_UTIL_SERVER_OPTIONS_H
#define HALMIRET_TEST_UTIL_SERVER_OPTIONS_H

// The node's own option table filled from a test's command line, for the tests of what start-up
// makes of its options. A command line the table refuses fails the test. Not thread-safe.

#include <common/args.h>

#include <string>
#include <vector>

namespace test {

struct ServerOptions {
    ArgsManager args;
    /** Every server option registered, then `argv` (the words after the program name) parsed.
     *  With `select_network` the network the options name (main by default) is made active, as
     *  start-up does before it reads any per-network setting. */
    explicit ServerOptions(const std::vector<std::string>& argv, bool select_network = true);
};

} // namespace test

#endif // HALMIRET_TEST_UTIL_SERVER_OPTIONS_H

/*
 * Registers the server options before parsing, so the test's words are checked against them, and
 * selects the network last, from the parsed result.
 */
#include <test/util/server_options.h>

#include <init/server_args.h>

#include <gtest/gtest.h>

namespace test {

ServerOptions::ServerOptions(const std::vector<std::string>& argv, bool select_network)
{
    AddServerArgs(args, /*can_listen_ipc=*/false);
    // Slot 0 stands for the program name, which parsing skips.
    std::vector<const char*> raw{"halmiret-qt"};
    for (const auto& a : argv) raw.push_back(a.c_str());
    std::string error;
    EXPECT_TRUE(args.ParseCommandLine(static_cast<int>(raw.size()), raw.data(), error)) << error;
    if (select_network) args.SetActiveNetwork(args.ActiveChainName());
}

} // namespace test

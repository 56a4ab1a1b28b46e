#ifndef HALMIRET_UTIL_RUN_COMMAND_H
#define HALMIRET_UTIL_RUN_COMMAND_H

// Runs an external program that answers in JSON (external signers). The program runs without a
// shell; its standard input, output and error are pipes that are serviced together, so a child
// that writes a lot, or writes while it still reads, never deadlocks against us. There is no
// time-out unless one is given: a signer may be waiting for a person to confirm on a device. Thread-safe (each call
// owns its child); SIGPIPE is blocked on the calling thread while it writes.

#include <json/univalue.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/** Output captured per stream before the call gives up on the child. */
constexpr size_t MAX_COMMAND_OUTPUT_BYTES{64 * 1024 * 1024};

/**
 * Runs `str_command` and parses the first line of its standard output as JSON.
 *
 * An empty command (nothing but blanks) gives JSON null and runs nothing. Otherwise the command
 * is split at spaces and tabs (no quoting; empty pieces are skipped), the program is looked up
 * in PATH when it has no '/', and `str_std_in` is written to its standard input, which is then
 * closed. Standard output and error are read to their end before the child is reaped.
 *
 * Throws std::runtime_error:
 *  - "execve failed: <reason>" when the program cannot be started;
 *  - "RunCommandParseJSON error: process(<cmd>) returned <status>: <first stderr line>\n" for a
 *    non-zero exit status (the signal number when a signal ended the child);
 *  - "Unable to parse JSON: <first stdout line>" when that line is not JSON;
 *  - "RunCommandParseJSON error: process(<cmd>) wrote more than 67108864 bytes to standard
 *    output" (or error); the child is then killed;
 *  - "RunCommandParseJSON error: could not write standard input of process(<cmd>): <reason>"
 *    when the child exits successfully without reading all of its input.
 * Failures of the system calls themselves throw std::system_error ("waitpid failed", ...).
 */
UniValue RunCommandParseJSON(const std::string& str_command, const std::string& str_std_in = "");

/** The same with the arguments given one by one (program first, looked up as above): an argument
 *  may hold blanks and is never split. Messages name the command as the arguments joined by
 *  blanks. */
UniValue RunCommandParseJSON(const std::vector<std::string>& args, const std::string& str_std_in = "");

/** The same with a time limit, for exchanges that a stuck program must not hold forever: a child
 *  that has not closed its output and exited `timeout` after it was started is killed, and the
 *  call throws "RunCommandParseJSON error: process(<cmd>) did not finish within <n> seconds". */
UniValue RunCommandParseJSON(const std::vector<std::string>& args, const std::string& str_std_in, std::chrono::milliseconds timeout);

/** A program's standard output read as RunCommandParseJSON reads it: its first line as JSON, else
 *  std::runtime_error "Unable to parse JSON: <first line>". */
UniValue ParseCommandOutputJSON(const std::string& out_text);

/** A command split as RunCommandParseJSON splits it: at spaces and tabs, empty pieces skipped. */
std::vector<std::string> SplitCommandLine(std::string_view command);

/** The same call under the name the wallet's signer code uses. */
inline UniValue RunExternalCommandJson(const std::string& str_command, const std::string& str_std_in = "")
{
    return RunCommandParseJSON(str_command, str_std_in);
}

#endif

#ifndef HALMIRET_COMMON_SYSTEM_H
#define HALMIRET_COMMON_SYSTEM_H

// Process-level services: the locale and file-creation mask set first thing at start-up, facts
// about the machine, and running a shell command with a safe way to quote what goes into it.
//
// SetupProcessEnvironment changes process-wide state and must run before any other thread
// starts. Everything else is thread-safe; runCommand blocks its caller until the command ends.
// Nothing here reports failure to its caller except where a result says so.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/** Falls back to LC_ALL=C.UTF-8 when the environment's locale cannot be built, then sets the
 *  file-creation mask to 077: files and directories the process creates are private to it. */
void SetupProcessEnvironment();

/** Always true: sockets need no set-up on this platform. */
[[nodiscard]] bool SetupSocketLibrary();

/** The number of hardware threads the calling thread may run on (its CPU affinity, which threads
 *  started later inherit), else the machine's; 0 when unknown. */
int HardwareThreadCount();

/** Physical memory in bytes (pages times page size), computed once; no value when unknown. */
std::optional<size_t> TotalPhysicalMemory();

/**
 * Runs `command` through /bin/sh -c and waits for it; an empty command does nothing. A non-zero
 * result is logged as a warning, never returned.
 *
 * The shell interprets the whole text. Every value substituted into a notify command (wallet
 * names, transaction and block hashes, alert texts: anything that may come from a peer, an RPC
 * caller or a file) must pass through QuoteForShell first, or it can run commands of its own.
 */
void runCommand(const std::string& command);

/** `text` as one shell word: in single quotes, each ' inside written as '"'"'. */
std::string QuoteForShell(std::string_view text);

#endif

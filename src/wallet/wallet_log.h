#ifndef HALMIRET_WALLET_WALLET_LOG_H
#define HALMIRET_WALLET_WALLET_LOG_H

// The wallet's log lines: "<display label> <message>", rate-limited like every unconditional
// line, each charged to the place in the code that writes it.

#include <util/logging.h>
#include <util/tinyformat.h>

#include <string>

namespace wallet {

/** A format string and the place it is written at. Converted implicitly from the literal at the
 *  call site, it takes that site's file, line and function, so that a line written through a
 *  helper counts against its own rate-limit budget rather than the helper's, which every wallet
 *  line would share: one chatty line would then silence all the others. */
struct LogFormatAt {
    const char* m_fmt;
    VLLog::SourceLocation m_source;

    LogFormatAt(const char* fmt,
                const VLLog::SourceLocation& source = {__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()})
        : m_fmt{fmt}, m_source{source}
    {}
};

/** One info line "<label> <message>"; formats carry their own newline. */
template <typename... Params>
void WalletLogLine(const std::string& label, const LogFormatAt& fmt, const Params&... params)
{
    LogPrintFormatted(fmt.m_source, VLLog::LogFlags::ALL, VLLog::Level::INFO, /*should_ratelimit=*/true, "%s %s", label,
                      tinyformat::format(fmt.m_fmt, params...));
}

} // namespace wallet

#endif

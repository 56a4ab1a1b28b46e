#ifndef HALMIRET_TEST_UTIL_LOG_CAPTURE_H
#define HALMIRET_TEST_UTIL_LOG_CAPTURE_H

// Points the process-wide logger at a file of its own while the object lives, optionally with
// one debug category switched on; the category's earlier state comes back afterwards. Not
// thread-safe; one per test. The first capture of a process also receives the lines the logger
// held back before logging started; those are not part of its text.

#include <test/util/tempdir.h>
#include <util/logging.h>

#include <optional>
#include <string>

namespace test {

class LogCapture
{
public:
    explicit LogCapture(std::optional<VLLog::LogFlags> debug_category = std::nullopt);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /** Everything logged since construction. */
    std::string Text() const;

private:
    TempDir m_dir;
    std::optional<VLLog::LogFlags> m_category;
    bool m_was_enabled{false};
    /** Bytes of the file written before construction returned (the logger's early buffer). */
    size_t m_skip{0};
};

} // namespace test

#endif

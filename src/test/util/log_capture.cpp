/*
 * Sends the process's log to a temporary file and reads back only what follows construction, by
 * keeping the file's size after start-up as an offset.
 */
#include <test/util/log_capture.h>

#include <stdexcept>

namespace test {

LogCapture::LogCapture(std::optional<VLLog::LogFlags> debug_category) : m_category{debug_category}
{
    VLLog::Logger& logger = LoggerInstance();
    logger.m_file_path = m_dir / "debug.log";
    logger.m_to_file = true;
    logger.m_reopen_file = true;
    if (!logger.StartLogging()) throw std::runtime_error("cannot log to " + fs::PathToString(logger.m_file_path));
    // If the lines held back earlier take 120 bytes, Text() starts at byte 120.
    m_skip = ReadTextFile(m_dir / "debug.log").size();
    if (m_category) {
        m_was_enabled = logger.CategoryEnabled(*m_category);
        logger.EnableCategory(*m_category);
    }
}

LogCapture::~LogCapture()
{
    VLLog::Logger& logger = LoggerInstance();
    // A category that was already on stays on.
    if (m_category && !m_was_enabled) logger.DisableCategory(*m_category);
    logger.m_to_file = false;
}

std::string LogCapture::Text() const { return ReadTextFile(m_dir / "debug.log").substr(m_skip); }

} // namespace test

#include <interfaces/handler.h>

#include <boost/signals2/connection.hpp>

#include <utility>

namespace interfaces {
namespace {

class SignalHandler final : public Handler
{
public:
    explicit SignalHandler(boost::signals2::connection connection) : m_connection{std::move(connection)} {}
    void disconnect() override { m_connection.disconnect(); }

private:
    // Scoped, so the destructor disconnects.
    boost::signals2::scoped_connection m_connection;
};

class CleanupHandler final : public Handler
{
public:
    explicit CleanupHandler(std::function<void()> cleanup) : m_cleanup{std::move(cleanup)} {}
    ~CleanupHandler() override { CleanupHandler::disconnect(); }
    CleanupHandler(const CleanupHandler&) = delete;
    CleanupHandler& operator=(const CleanupHandler&) = delete;

    void disconnect() override
    {
        // Moved out first so that a cleanup that ends up destroying this handle, or calling
        // disconnect again, cannot run twice.
        std::function<void()> cleanup{std::move(m_cleanup)};
        m_cleanup = nullptr;
        if (cleanup) cleanup();
    }

private:
    std::function<void()> m_cleanup;
};

} // namespace

std::unique_ptr<Handler> MakeSignalHandler(boost::signals2::connection connection)
{
    return std::make_unique<SignalHandler>(std::move(connection));
}

std::unique_ptr<Handler> MakeCleanupHandler(std::function<void()> cleanup)
{
    return std::make_unique<CleanupHandler>(std::move(cleanup));
}

} // namespace interfaces

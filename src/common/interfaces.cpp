#include <common/interfaces.h>

#include <string>
#include <utility>

namespace common {

// The handle implementations live with the Handler interface; these factories name them for the
// callers that reach them through this library, so there is one implementation of each handle.
std::unique_ptr<interfaces::Handler> MakeCleanupFunctionHandler(std::function<void()> cleanup)
{
    return interfaces::MakeCleanupHandler(std::move(cleanup));
}

std::unique_ptr<interfaces::Handler> MakeSignalConnectionHandler(boost::signals2::connection connection)
{
    return interfaces::MakeSignalHandler(std::move(connection));
}

class EchoImpl final : public interfaces::Echo
{
public:
    std::string echo(const std::string& message) override { return message; }
};

std::unique_ptr<interfaces::Echo> MakeEchoInterface()
{
    return std::make_unique<EchoImpl>();
}

} // namespace common

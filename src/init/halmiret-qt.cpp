#include <init/halmiret-qt.h>

#include <init/node_init_object.h>
#include <interfaces/node.h>

namespace init {
namespace {

class VorlaneQtInit : public NodeProcessInit
{
public:
    std::unique_ptr<interfaces::Node> makeNode() override { return interfaces::MakeNodeInterface(m_node); }
};

} // namespace
} // namespace init

namespace interfaces {
std::unique_ptr<Init> MakeGuiInit(int, char*[]) { return std::make_unique<init::VorlaneQtInit>(); }
} // namespace interfaces

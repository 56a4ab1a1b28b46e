#include <init/halmiret-qt.h>

#include <init/node_init_object.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <util/check.h>

namespace init {
namespace {

class VorlaneQtInit : public NodeProcessInit
{
public:
    std::unique_ptr<interfaces::Node> makeNode() override { return interfaces::MakeNodeInterface(m_node); }

    std::unique_ptr<interfaces::WalletLoader> makeWalletLoader(interfaces::Chain&) override
    {
        Assert(m_node.args);
        // This build has no wallet: the interface runs as with -disablewallet.
        return nullptr;
    }
};

} // namespace
} // namespace init

namespace interfaces {
std::unique_ptr<Init> MakeGuiInit(int, char*[]) { return std::make_unique<init::VorlaneQtInit>(); }
} // namespace interfaces

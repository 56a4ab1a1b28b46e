#include <test/util/index_node.h>

#include <consensus/validation.h>
#include <node/validation_signals.h>
#include <node/warnings.h>
#include <util/logging.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace test_chain {

IndexTestNode::IndexTestNode(const CChainParams& params, std::optional<fs::path> datadir)
    : m_datadir{datadir.value_or(m_dir.path())}, m_driver{params}
{
    fs::create_directories(m_datadir);
    m_args.AddArg("-datadir", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    m_args.ForceSetValue("-datadir", fs::PathToString(m_datadir));
    m_args.SetActiveNetwork("regtest");

    m_scheduler.m_service_thread = std::thread{[this] { m_scheduler.ServiceQueue(); }};
    m_node.args = &m_args;
    m_node.chainman.reset(&m_driver.Chainman()); // borrowed: released again below
    m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler));
    m_node.warnings = std::make_unique<node::Warnings>();
    m_node.shutdown_request = [this] {
        ++m_fatal_errors;
        return true;
    };
}

IndexTestNode::~IndexTestNode()
{
    m_node.validation_signals->SyncWithValidationInterfaceQueue();
    m_scheduler.Stop();
    m_node.validation_signals.reset();
    (void)m_node.chainman.release();
}

void IndexTestNode::Connect(const CBlock& block)
{
    LOCK(::cs_main);
    BlockValidationState state;
    ASSERT_TRUE(m_driver.Connect(block, state)) << state.ToString();
    m_node.validation_signals->BlockConnected(ChainstateRole::NORMAL, std::make_shared<const CBlock>(block), m_driver.Tip());
}

void IndexTestNode::ConnectAll(const std::vector<CBlock>& blocks, size_t from)
{
    for (size_t i = from; i < blocks.size(); ++i) Connect(blocks[i]);
}

void IndexTestNode::Disconnect()
{
    BlockValidationState state;
    ASSERT_TRUE(m_driver.Disconnect(state)) << state.ToString();
}

void IndexTestNode::Flush()
{
    const CBlockLocator locator = WITH_LOCK(::cs_main, return m_driver.State().m_chain.TipLocator());
    m_node.validation_signals->ChainStateFlushed(ChainstateRole::NORMAL, locator);
}

void IndexTestNode::SyncQueue()
{
    m_node.validation_signals->SyncWithValidationInterfaceQueue();
}

void WaitForSync(const BaseIndex& index)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (!index.BlockUntilSyncedToCurrentChain()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << index.GetName() << " never synced";
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
}

IndexLogCapture::IndexLogCapture()
{
    VLLog::Logger& logger = LoggerInstance();
    logger.m_file_path = m_dir / "debug.log";
    logger.m_to_file = true;
    logger.m_reopen_file = true;
    logger.StartLogging();
}

IndexLogCapture::~IndexLogCapture() { LoggerInstance().m_to_file = false; }

std::string IndexLogCapture::Text() const { return test::ReadTextFile(m_dir / "debug.log"); }

} // namespace test_chain

/*
 * Answers tip queries and builds block templates for a node context that is referenced, not owned.
 * Tip reads go to the active chain under cs_main, while waiting watches the last tip held by the
 * kernel notifications, under a mutex of their own; no method here takes cs_main while holding
 * that mutex. Building a block first makes sure a tip exists, then overlays the node's block
 * creation arguments on the caller's options and runs the assembler. Its result is handed out
 * behind a read-only wrapper.
 */
#include <interfaces/mining.h>

#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/sync.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace interfaces {
namespace {

//! Longest wait honoured: 100 years of 365.2425 days, so the deadline stays representable.
constexpr double MAX_TIP_WAIT_MS{3155695200000.0};

/** A template of the block assembler, shared with whatever else holds the assembler's result. */
class BlockTemplateImpl : public BlockTemplate
{
public:
    explicit BlockTemplateImpl(std::shared_ptr<const node::CBlockTemplate> block_template)
        : m_block_template{std::move(block_template)}
    {
    }

    // The references returned here and below point into the shared template, so they stay valid
    // only while this object or another owner keeps it alive.
    const CBlock& block() const override { return m_block_template->block; }
    const std::vector<unsigned char>& coinbaseCommitment() const override
    {
        return m_block_template->vchCoinbaseCommitment;
    }
    const std::vector<CAmount>& transactionFees() const override { return m_block_template->vTxFees; }
    const std::vector<double>& transactionPriorities() const override { return m_block_template->vTxPriorities; }
    const std::vector<int64_t>& transactionSigops() const override { return m_block_template->vTxSigOpsCost; }

private:
    const std::shared_ptr<const node::CBlockTemplate> m_block_template;
};

class MinerImpl : public Mining
{
public:
    explicit MinerImpl(node::NodeContext& node) : m_node{node} {}

    bool onTestChain() override { return chainman().GetParams().GetChainType() != ChainType::MAIN; }

    bool inInitialBlockDownload() override { return chainman().InInitialBlockDownload(); }

    std::optional<BlockRef> getTip() override
    {
        // Hash and height are copied under the lock, so the caller's result stays usable when the
        // chain moves on.
        LOCK(::cs_main);
        const CBlockIndex* tip = chainman().ActiveChain().Tip();
        if (!tip) return std::nullopt;
        return BlockRef{tip->GetBlockHash(), tip->nHeight};
    }

    // Waits twice: without a time limit until some tip is known, then until the tip differs from
    // current_tip or the deadline passes. A timeout also returns the tip, so the caller has to
    // compare hashes; nullopt means an interrupt or no active tip.
    std::optional<BlockRef> waitForTipChange(const uint256& current_tip, double timeout_ms) override
    {
        // Anything but a positive number (NaN included) is no wait at all.
        const double wait_ms = timeout_ms > 0 ? std::min(timeout_ms, MAX_TIP_WAIT_MS) : 0.0;
        // Taken before the first wait, which therefore uses up the timeout: with 1000 ms and a
        // first tip after 1500 ms, the second wait ends at once. In nanosecond ticks the capped
        // wait is about 3.16e18, below the signed 64-bit limit of about 9.22e18.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double, std::milli>{wait_ms});
        const util::SignalInterrupt& interrupt = chainman().m_interrupt;
        node::KernelNotifications& tips = notifications();
        {
            WAIT_LOCK(tips.m_tip_block_mutex, lock);
            tips.m_tip_block_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(tips.m_tip_block_mutex) {
                return tips.m_last_tip.has_value() || bool{interrupt};
            });
            if (interrupt) return std::nullopt;
            // The dereference in this condition relies on the first wait having ended with a tip
            // recorded.
            tips.m_tip_block_cv.wait_until(lock, deadline, [&]() EXCLUSIVE_LOCKS_REQUIRED(tips.m_tip_block_mutex) {
                return tips.m_last_tip->hash != current_tip || bool{interrupt};
            });
            if (interrupt) return std::nullopt;
        }
        // Only after the tip mutex is released: a new tip is reported with cs_main held.
        return getTip();
    }

    std::unique_ptr<BlockTemplate> createNewBlock(const node::BlockAssemblerOptions& options) override
    {
        if (!WaitForFirstTip()) return nullptr;
        // The settings are read into a copy, leaving the caller's options untouched.
        node::BlockAssemblerOptions with_settings{options};
        if (m_node.args) node::ReadBlockCreateOptions(*m_node.args, with_settings);
        return createNewBlockFromTemplate(with_settings);
    }

    std::unique_ptr<BlockTemplate> createNewBlockFromTemplate(const node::BlockAssemblerOptions& options) override
    {
        // A direct call neither waits for a tip nor reads the node's arguments; without a tip it
        // gives null.
        if (!getTip()) return nullptr;
        // The pool is null both when the options decline it and when the node has none.
        const CTxMemPool* pool = options.use_mempool ? m_node.mempool.get() : nullptr;
        return std::make_unique<BlockTemplateImpl>(
            node::BlockAssembler{chainman().ActiveChainstate(), pool, options, m_node}.CreateNewBlock());
    }

private:
    ChainstateManager& chainman() { return *CHECK_NONFATAL(m_node.chainman); }
    node::KernelNotifications& notifications() { return *CHECK_NONFATAL(m_node.notifications); }

    /** False when the node shut down before it had a tip. A node that has one never waits, so
     *  callers holding cs_main (which the first tip needs) are safe once start-up is done. */
    bool WaitForFirstTip()
    {
        if (getTip()) return true;
        const util::SignalInterrupt& interrupt = chainman().m_interrupt;
        node::KernelNotifications& tips = notifications();
        WAIT_LOCK(tips.m_tip_block_mutex, lock);
        tips.m_tip_block_cv.wait(lock, [&]() EXCLUSIVE_LOCKS_REQUIRED(tips.m_tip_block_mutex) {
            return tips.m_last_tip.has_value() || bool{interrupt};
        });
        // An interrupt outranks a tip that arrived at the same time.
        return !interrupt;
    }

    node::NodeContext& m_node;
};

} // namespace

std::unique_ptr<Mining> MakeMiningInterface(node::NodeContext& node)
{
    return std::make_unique<MinerImpl>(node);
}

} // namespace interfaces

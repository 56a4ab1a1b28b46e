#ifndef HALMIRET_TEST_UTIL_BLOCK_DOWNLOAD_H
#define HALMIRET_TEST_UTIL_BLOCK_DOWNLOAD_H

// What the tests of the peer manager's block half share: messages built and read, blocks placed
// and stored on a test node, peers made ready and their downloads read, and locks held on a
// thread of their own as a long connection holds them.

#include <block_write_queue.h>
#include <blockencodings.h>
#include <net_processing.h>
#include <net_processing_impl.h>

#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <netbase.h>
#include <node/context.h>
#include <node/validation_signals.h>
#include <rpc/blockchain_commands.h>
#include <test/util/chain_builder.h>
#include <test/util/child_log.h>
#include <test/util/net.h>
#include <test/util/node_fixture.h>
#include <test/util/regtest_child_test.h>
#include <test/util/rpc_call.h>
#include <test/util/wait.h>
#include <util/time.h>
#include <validation_mempool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <thread>

namespace test_blocks {

using namespace std::chrono_literals;
using test::Contains;
using test::Message;
using test::NodeFixture;
using test::Payload;
using test::PayloadsOf;
using test::VersionFields;
using test_chain::ChainBuilder;
using Checker = test::ChildChecks;

inline constexpr uint64_t FULL_SERVICES{NODE_NETWORK | NODE_WITNESS | NODE_BLAKE2B};
inline constexpr uint32_t WITNESS_BLOCK{INV_BLOCK | INV_WITNESS_FLAG};

inline PeerManagerImpl& Impl(NodeFixture& f) { return static_cast<PeerManagerImpl&>(f.Peerman()); }

inline std::vector<CInv> Invs(const std::vector<unsigned char>& payload)
{
    std::vector<CInv> invs;
    SpanReader{std::as_bytes(std::span{payload})} >> invs;
    return invs;
}

inline uint256 Hash(const CBlock& block) { return GetBlockIdentity(block); }

inline bool PlaceHeaders(NodeFixture& f, const std::vector<CBlock>& blocks)
{
    const std::vector<CBlockHeader> headers(blocks.begin(), blocks.end());
    BlockValidationState state;
    return f.Chainman().ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state);
}

/** Validates and connects `blocks` on the node; true when its tip is then the last one. */
inline bool Store(NodeFixture& f, const std::vector<CBlock>& blocks)
{
    for (const CBlock& block : blocks) {
        bool new_block{false};
        if (!f.Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                          /*min_pow_checked=*/true, &new_block)) {
            return false;
        }
    }
    LOCK(cs_main);
    return f.Chainman().ActiveChain().Tip()->GetBlockHash() == Hash(blocks.back());
}

inline const CBlockIndex* Entry(NodeFixture& f, const uint256& hash)
{
    LOCK(cs_main);
    return f.Chainman().m_blockman.LookupBlockIndex(hash);
}

/** Whether the node stores the block's data. The status is read under the main lock: blocks
 *  from peers connect on another thread, which sets the entry's other status bits meanwhile. */
inline bool Stored(NodeFixture& f, const uint256& hash)
{
    LOCK(cs_main);
    const CBlockIndex* entry = f.Chainman().m_blockman.LookupBlockIndex(hash);
    return entry && (entry->nStatus & BLOCK_HAVE_DATA);
}

/** Waits until the blocks `node` sent are written and through activation, as its next message
 *  other than a block would: a block is stored beside the message handler. */
inline void Settle(NodeFixture& f, const CNode* node) { Impl(f).WaitForReceivedBlocksForTest(node->GetId()); }

inline CNode* Ready(NodeFixture& f, ConnectionType type, const std::string& addr, uint64_t services = FULL_SERVICES)
{
    CNode* node = f.AddPeer(type, addr);
    f.Handshake(*node, VersionFields{.services = services});
    return node;
}

inline void Announce(NodeFixture& f, const CNode* node, const uint256& hash)
{
    LOCK(cs_main);
    Impl(f).UpdateBlockAvailability(node->GetId(), hash);
}

inline std::vector<int> InFlight(NodeFixture& f, const CNode* node)
{
    CNodeStateStats stats;
    f.Peerman().GetNodeStateStats(node->GetId(), stats);
    return stats.vHeightInFlight;
}

/** Forgets the peer's outstanding ping, so that long mock-time jumps do not time it out. */
inline void NoPing(NodeFixture& f, const CNode* node) { Impl(f).GetPeerRef(node->GetId())->m_ping_nonce_sent = 0; }

inline std::chrono::seconds After(const CBlock& block, int64_t seconds)
{
    return std::chrono::seconds{block.nTime + seconds};
}

/** Runs `hold` on a thread of its own and returns once it holds its locks: `hold` takes them and
 *  calls the wait it is handed, which returns at Release, at the end of the scope, or after
 *  `hold_for` when one is given. */
class LocksHeldOnThread
{
public:
    using Wait = std::function<void()>;
    LocksHeldOnThread(std::function<void(const Wait&)> hold, std::optional<std::chrono::milliseconds> hold_for)
        : m_thread{[this, hold = std::move(hold), hold_for] {
              hold([&] {
                  m_held.set_value();
                  auto release = m_release.get_future();
                  if (hold_for) {
                      release.wait_for(*hold_for);
                  } else {
                      release.wait();
                  }
              });
          }}
    {
        m_held.get_future().wait();
    }
    LocksHeldOnThread(const LocksHeldOnThread&) = delete;
    LocksHeldOnThread& operator=(const LocksHeldOnThread&) = delete;
    ~LocksHeldOnThread() { Release(); }
    void Release()
    {
        if (!m_thread.joinable()) return;
        m_release.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_held;
    std::promise<void> m_release;
    std::thread m_thread;
};

/** Holds a chain state's activation lock, as a long connection does: blocks from peers are stored
 *  meanwhile, not connected. */
struct ActivationHold : LocksHeldOnThread {
    explicit ActivationHold(Chainstate& chainstate, std::optional<std::chrono::milliseconds> hold_for = std::nullopt)
        : LocksHeldOnThread{[&chainstate](const Wait& wait) {
                                LOCK(chainstate.m_chainstate_mutex);
                                wait();
                            },
                            hold_for}
    {}
};

/** Holds cs_main and the pool's lock, as a connection does through a block's script checks. */
struct ConnectionLocksHold : LocksHeldOnThread {
    explicit ConnectionLocksHold(CTxMemPool& pool)
        : LocksHeldOnThread{[&pool](const Wait& wait) {
                                LOCK(cs_main);
                                LOCK(pool.cs);
                                wait();
                            },
                            std::nullopt}
    {}
};

class BlocksTest : public test::RegtestChildTest
{};

} // namespace test_blocks

#endif

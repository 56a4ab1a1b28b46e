/*
 * Puts blocks onto a chainstate one at a time for tests, and builds ready-made chains to feed it.
 * Three of the constructors delegate to the fourth, which sets up the manager, pool and chainstate
 * and then brings in the genesis block. Connect and Disconnect work on the same tip and share one
 * queue of disconnected transactions, while UtxoHash gives a value by which two resulting coin
 * sets can be compared.
 */
#include <test/util/chain_driver.h>

#include <kernel/coinstats.h>
#include <kernel/mempool_options.h>
#include <util/translation.h>

#include <gtest/gtest.h>

namespace test_chain {

ChainDriver::ChainDriver(const CChainParams& params, bool with_mempool)
    : ChainDriver{params, with_mempool ? std::optional<kernel::MemPoolOptions>{kernel::MemPoolOptions{}} : std::nullopt}
{
}

// The explicit std::optional selects the full constructor; a bare `pool_options` would match this
// overload again and delegate to itself.
ChainDriver::ChainDriver(const CChainParams& params, const kernel::MemPoolOptions& pool_options)
    : ChainDriver{params, std::optional<kernel::MemPoolOptions>{pool_options}}
{
}

ChainDriver::ChainDriver(const CChainParams& params, bool with_mempool, std::optional<arith_uint256> minimum_chain_work,
                         bool activate_genesis)
    : ChainDriver{params, with_mempool ? std::optional<kernel::MemPoolOptions>{kernel::MemPoolOptions{}} : std::nullopt,
                  minimum_chain_work, activate_genesis}
{
}

ChainDriver::ChainDriver(const CChainParams& params, const std::optional<kernel::MemPoolOptions>& pool_options,
                         std::optional<arith_uint256> minimum_chain_work, bool activate_genesis,
                         std::optional<int32_t> check_block_index)
    : m_chainman{params,
                 TestScriptCheckWorkers(),
                 /*assumed_valid_block=*/std::nullopt,
                 minimum_chain_work,
                 pool_options ? pool_options->signals : nullptr,
                 check_block_index}
{
    if (pool_options) {
        bilingual_str error;
        // The pool has to exist before InitializeChainstate below, which is handed its raw
        // pointer; without options that pointer stays null.
        m_mempool = std::make_unique<CTxMemPool>(*pool_options, error);
        EXPECT_TRUE(error.empty()) << error.original;
    }
    {
        LOCK(::cs_main);
        m_chainstate = &m_chainman->InitializeChainstate(m_mempool.get());
        m_chainstate->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        m_chainstate->InitCoinsCache(1 << 20);
    }
    if (activate_genesis) {
        EXPECT_TRUE(m_chainman->ProcessNewBlock(std::make_shared<const CBlock>(params.GenesisBlock()),
                                                /*force_processing=*/true, /*min_pow_checked=*/true, nullptr));
        EXPECT_NE(Tip(), nullptr);
        return;
    }
    BlockValidationState state;
    EXPECT_TRUE(Connect(params.GenesisBlock(), state)) << state.ToString();
}

ChainDriver::~ChainDriver() = default;

// On a false return the tip has not moved, but the header and the stored block remain in the
// index, so a second attempt skips the storing step.
bool ChainDriver::Connect(const CBlock& block, BlockValidationState& state)
{
    LOCK(::cs_main);
    node::BlockManager& blockman = m_chainman->m_blockman;
    CBlockIndex* entry = blockman.InsertHeader(block, m_chainman->m_best_header);
    if (!(entry->nStatus & BLOCK_HAVE_DATA)) {
        // The bookkeeping of a stored block as block acceptance does it, so that the block index
        // stays consistent for blocks and headers that arrive later through validation.
        const FlatFilePos pos = blockman.WriteBlock(block, entry->nHeight);
        m_chainman->ReceivedBlockTransactions(block, entry, pos);
    }
    {
        // Leaving the scope early throws away this view, so a block that fails in ConnectBlock
        // leaves no partial spends in the tip cache.
        CCoinsViewCache view{&m_chainstate->CoinsTip()};
        if (!m_chainstate->ConnectBlock(block, state, entry, view)) return false;
        if (!view.FlushToBase()) return false;
    }
    if (!m_chainstate->FlushStateToDisk(state, FlushStateMode::IF_NEEDED)) return false;
    m_disconnectpool.RemoveForBlock(block.vtx);
    m_chainstate->m_chain.SetTipIndex(entry);
    m_chainstate->UpdateWeightLimitHorizon();
    m_chainman->UpdateIBDStatus();
    m_chainstate->UpdateTip(entry);
    return true;
}

bool ChainDriver::Disconnect(BlockValidationState& state)
{
    LOCK(::cs_main);
    // Successive calls add to the same queue; connecting a block later takes that block's
    // transactions out again.
    return m_chainstate->DisconnectTip(state, &m_disconnectpool);
}

uint256 ChainDriver::UtxoHash()
{
    LOCK(::cs_main);
    BlockValidationState state;
    // The statistics read the database directly, so coins still sitting in the cache would be left
    // out of the hash without this flush.
    EXPECT_TRUE(m_chainstate->FlushStateToDisk(state, FlushStateMode::ALWAYS)) << state.ToString();
    const auto stats =
        kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &m_chainstate->CoinsDB(), Tip());
    EXPECT_TRUE(stats);
    return stats ? stats->hash_serialized : uint256{};
}

RecordedChain::RecordedChain(int height, int fork_height)
{
    while (chain.Tip()->nHeight < height) {
        // Tests the height of the block about to be made: with fork_height 5, a tip at 4 gives 4 +
        // 1 >= 5, so block 5 is the first to differ. The default of -1 never forks.
        const bool forked = fork_height >= 0 && chain.Tip()->nHeight + 1 >= fork_height;
        std::vector<CTransactionRef> txs;
        const std::vector<WalletCoin> coins = chain.Spendable();
        if (!coins.empty()) {
            const WalletCoin& coin = forked && coins.size() > 1 ? coins[1] : coins[0];
            txs.push_back(chain.Split(coin, forked ? 2 : 3, 5000));
        }
        // The differing time step sets the fork's blocks apart even when no coin is spendable and
        // `txs` is empty.
        const CBlock block = chain.MakeBlock(chain.Tip(), txs, {.time_step = forked ? 700u : 720u});
        chain.Add(block);
        blocks.push_back(block);
    }
}

} // namespace test_chain

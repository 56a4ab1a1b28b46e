#ifndef HALMIRET_TEST_UTIL_CHAIN_BUILDER_H
#define HALMIRET_TEST_UTIL_CHAIN_BUILDER_H

// A synthetic regtest chain for validation tests: real chain parameters, a real chain-state
// manager with its block manager in a temporary directory, blocks mined with real regtest proof
// of work, and transactions signed with real keys (ECDSA unified P2WPKH, ML-DSA-44/87 single key
// and a 2-of-3 ML-DSA-44 policy).
//
// The builder keeps a wallet of the outputs it can spend (its own coin view over an empty base,
// updated as blocks are added) and a deterministic random generator, so every run builds the
// same chain. Regtest weight periods are 160 blocks, so a full or empty period is cheap.
//
// Blocks are added to the block index as headers and marked valid up to scripts with their
// weight-limit state set, the way block connection leaves them; the builder itself does not
// validate: tests run the checks on what it builds. Single-threaded test code.

#include <coins/coins.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/util/tempdir.h>
#include <util/random.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace test_chain {

/** The key an output pays to. */
enum class KeyKind {
    ECDSA_P2WPKH,
    MLDSA44,
    MLDSA87,
    MLDSA44_POLICY,
};

/** An output the builder can spend. */
struct WalletCoin {
    COutPoint outpoint;
    CTxOut out;
    int height{0};
    bool coinbase{false};
    KeyKind kind{KeyKind::ECDSA_P2WPKH};
};

struct BlockOptions {
    //! Seconds after the parent's time (the parent's median time past is always exceeded).
    uint32_t time_step{720};
    //! Bytes appended to the coinbase script after the height push.
    std::vector<unsigned char> coinbase_extra{0x51};
    //! Added to the coinbase value (subsidy plus fees); negative pays less.
    CAmount coinbase_bonus{0};
    //! Who the coinbase pays.
    KeyKind coinbase_kind{KeyKind::ECDSA_P2WPKH};
    //! Proof-of-work kind of the header (0 blake2b, 1 sha256d, ...).
    uint8_t work_kind{0};
};

/** The script-check workers of the nodes on which validation tests connect blocks, where a test
 *  asks for no number of its own: HALMIRET_TEST_SCRIPT_WORKERS, 0 when unset or not a number.
 *  The suite runs the tests that connect blocks at 0, 3 and 15 (see src/test/CMakeLists.txt):
 *  the queue's hand-overs and the activation's waits for it are only reached with workers. */
int TestScriptCheckWorkers();

/** A chain-state manager for `params` with its block manager in a temporary directory and small
 *  caches; for tests that need one without a chain. `check_block_index` is the option of that
 *  name (the network's default when unset). */
class TestChainman
{
public:
    explicit TestChainman(const CChainParams& params, int script_check_workers = TestScriptCheckWorkers(),
                          std::optional<uint256> assumed_valid_block = std::nullopt,
                          std::optional<arith_uint256> minimum_chain_work = std::nullopt,
                          ValidationSignals* signals = nullptr,
                          std::optional<int32_t> check_block_index = std::nullopt);
    TestChainman(const TestChainman&) = delete;
    TestChainman& operator=(const TestChainman&) = delete;
    ~TestChainman();

    ChainstateManager& operator*() { return *m_chainman; }
    ChainstateManager* operator->() { return m_chainman.get(); }

private:
    test::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<ChainstateManager> m_chainman;
};

class ChainBuilder
{
public:
    explicit ChainBuilder(const CChainParams::RegTestOptions& regtest = {}, int script_check_workers = 0);
    ChainBuilder(const ChainBuilder&) = delete;
    ChainBuilder& operator=(const ChainBuilder&) = delete;
    ~ChainBuilder();

    const CChainParams& Params() const { return *m_params; }
    const Consensus::Params& Consensus() const { return m_params->GetConsensus(); }
    ChainstateManager& Chainman() { return *m_chainman; }
    node::BlockManager& Blockman() { return m_chainman->m_blockman; }
    CBlockIndex* Genesis() const { return m_genesis; }
    CBlockIndex* Tip() const { return m_tip; }
    /** The builder's coin view: every unspent output of the chain up to Tip(). */
    CCoinsViewCache& Coins() { return *m_coins; }
    FastRandomContext& Rng() { return m_rng; }

    /** The output script of wallet key `n` of `kind`. */
    CScript ScriptFor(KeyKind kind, unsigned char n = 1) const;

    /** A transaction spending `inputs` into `outputs`, every input signed for its key. */
    CTransactionRef Spend(const std::vector<WalletCoin>& inputs, const std::vector<CTxOut>& outputs,
                          uint32_t lock_time = 0, uint32_t sequence = 0xfffffffe, uint32_t version = 2) const;
    /** Spends `input` into `count` equal outputs to `kind`, keeping `fee`. */
    CTransactionRef Split(const WalletCoin& input, size_t count, CAmount fee, KeyKind kind = KeyKind::ECDSA_P2WPKH) const;

    /** A mined block after `prev` with its coinbase (height push, subsidy plus fees, witness
     *  commitment) and `txs`. Fees are computed from the builder's coin view. */
    CBlock MakeBlock(const CBlockIndex* prev, const std::vector<CTransactionRef>& txs, const BlockOptions& options = {});

    /** Mines the header until it passes the regtest proof of work (block ids change with it). */
    void Mine(CBlockHeader& header) const;
    /** Recomputes txcount and the merkle root, then mines again. */
    void Finish(CBlock& block) const;

    /** Enters a block after the tip into the block index as connected, updates the coins and
     *  the wallet, and makes it the tip. */
    CBlockIndex* Add(const CBlock& block);
    /** MakeBlock on the tip, then Add. */
    CBlockIndex* Extend(const std::vector<CTransactionRef>& txs = {}, const BlockOptions& options = {});
    /** `n` blocks of coinbases only. */
    void ExtendEmpty(int n);
    /** As ExtendEmpty with `options` for every block; the blocks, in order. */
    std::vector<CBlock> Grow(int n, const BlockOptions& options = {});

    /** Unspent wallet coins of `kind` that may be spent in the next block (mature coinbases). */
    std::vector<WalletCoin> Spendable(KeyKind kind = KeyKind::ECDSA_P2WPKH) const;
    /** The first spendable coin, removed from the wallet so no later call picks it again. */
    WalletCoin TakeCoin(KeyKind kind = KeyKind::ECDSA_P2WPKH);

private:
    std::unique_ptr<const CChainParams> m_params;
    TestChainman m_chainman;
    CCoinsView m_coins_base;
    std::unique_ptr<CCoinsViewCache> m_coins;
    mutable FastRandomContext m_rng{/*deterministic=*/true};
    CBlockIndex* m_genesis{nullptr};
    CBlockIndex* m_tip{nullptr};
    std::vector<WalletCoin> m_wallet;
};

} // namespace test_chain

#endif

/*
 * Exercises the mining RPC commands and the mining interface beneath them against an in-process
 * regtest node, comparing most answers as text: compact JSON for a result, code and message for an
 * error. A fixture node replays a chain of empty blocks built once per process, and a test then
 * mines on it, submits blocks, asks for templates or runs a long poll on a second thread. The
 * command table, mock clock, template cache, last-template statistics and running state of the RPC
 * server outlive a node, so tests that depend on them first mine a tip of their own, freeze the
 * clock or reset the values. Long-poll tests replace the node's mining interface with a wrapper
 * that shortens real waits and moves the mock clock instead.
 */
#include <rpc/mining.h>
#include <rpc/register.h>

#include <common/args.h>
#include <consensus/validation.h>
#include <consensus/work/work_kind.h>
#include <core_io.h>
#include <interfaces/mining.h>
#include <kernel/chain.h>
#include <kernel/chainparams.h>
#include <kernel/chainparams_select.h>
#include <kernel/mempool_options.h>
#include <kernel/pow.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/validation_signals.h>
#include <node/warnings.h>
#include <primitives/block.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/addresstype.h>
#include <script/key.h>
#include <script/pubkey.h>
#include <script/key_io.h>
#include <test/util/chain_builder.h>
#include <test/util/ecc.h>
#include <test/util/rpc_call.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/hex.h>
#include <util/signalinterrupt.h>
#include <util/streams.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <validation.h>
#include <validation_mempool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Counts the blocks above genesis. It has to be high enough that the coinbases at heights 1 to 8,
// which the tests spend, are mature, and it has to stay below regtest's 120-block interval,
// because the hash rate test expects a window of -1 to cover the whole chain.
constexpr int CHAIN_HEIGHT{110};
// The number 1 written as 64 hex digits, the full width FromHex needs before its result may be
// dereferenced. The tests use it as a parent hash that no block has and as a merkle root that does
// not match.
const uint256 ONE{*uint256::FromHex(std::string(63, '0') + "1")};

using test::Json;

/** The result as compact JSON, or "code message" of the JSON error. */
std::string Outcome(const std::function<UniValue()>& call)
{
    // Only a thrown UniValue, the form JSON-RPC errors take, is turned into text. Any other
    // exception leaves this function and fails the calling test.
    try {
        return call().Serialize();
    } catch (const UniValue& error) {
        // An error with code -8 and message "Invalid mode" becomes the text: -8 Invalid mode. A
        // string result keeps its JSON quotes, so a bare null means a JSON null, while a quoted
        // "duplicate" is a string the command returned.
        return std::to_string(error["code"].getInt<int>()) + " " + error["message"].AsString();
    }
}

/** Runs every queued notification at once, on the raising thread. */
class InlineRunner : public util::TaskRunnerInterface
{
public:
    // The callback finishes before insert returns, so whatever a block or pool change notifies has
    // happened by the time the raising call is back in the test. Nothing is ever stored, which is
    // why flush has no work and size reports 0.
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

/** A regtest chain of empty blocks, built once: its mature coinbases fund the pool. */
struct SharedChain {
    // Each block must be added before the next is made, since MakeBlock builds on the tip that Add
    // has just moved. The vector ends up in height order without genesis: blocks[0] is height 1
    // and blocks[109] is height 110, the order in which a node replays them.
    SharedChain()
    {
        for (int i = 0; i < CHAIN_HEIGHT; ++i) {
            blocks.push_back(chain.MakeBlock(chain.Tip(), {}));
            chain.Add(blocks.back());
        }
    }
    // Kept after the blocks are built because the tests also use it as a wallet: it lists the
    // spendable coins and signs the transactions that spend them.
    test_chain::ChainBuilder chain;
    std::vector<CBlock> blocks;
};

// The chain is built on the first call and the same object is returned from then on. Nodes made by
// different tests therefore share block hashes, which is why a test that looks at cached templates
// mines a block of its own first.
SharedChain& Shared()
{
    static SharedChain shared;
    return shared;
}

/** The mining commands, registered once: a table takes no commands while the RPC server runs,
 *  and the long-poll tests start it for the rest of the process. */
CRPCCommandTable& MiningTable()
{
    static CRPCCommandTable table = [] {
        CRPCCommandTable commands;
        RegisterMiningRpcCommands(commands);
        return commands;
    }();
    return table;
}

/** A node as start-up builds it, reduced to what the mining commands reach: arguments, the kernel
 *  notifications (which long polls wait on), a synchronous notification hub, a pool, a
 *  chain-state manager holding the shared chain (or, `empty`, not even the genesis block) and the
 *  mining interface, behind a command table of the mining commands. */
class MiningNode
{
public:
    // The order of construction matters, because later parts take pointers or references to
    // earlier ones: the hub goes to the pool and the chain-state manager, the pool to the chain
    // state, and the notifications to both option sets. The mining interface comes last and
    // receives the whole context. With `empty`, construction stops before genesis is processed,
    // leaving a node without a tip.
    explicit MiningNode(bool empty = false)
    {
        EnsureEccStarted();
        // The chain must be selected before Params() is read on the next line, because the
        // reference taken there is passed on to both the chain-state and the block manager
        // options.
        ChooseChainParams(ChainType::REGTEST);
        const CChainParams& params = Params();
        fs::create_directories(m_dir / "blocks");
        m_node.args = &m_args;
        m_node.shutdown_signal = &m_interrupt;
        m_node.warnings = std::make_unique<node::Warnings>();
        m_node.notifications = std::make_unique<node::KernelNotifications>(nullptr, m_node.exit_status, *m_node.warnings);
        m_node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<InlineRunner>());
        kernel::MemPoolOptions pool_options{};
        pool_options.signals = m_node.validation_signals.get();
        bilingual_str error;
        m_node.mempool = std::make_unique<CTxMemPool>(pool_options, error);
        ChainstateManager::Options chainman_options{
            .chainparams = params,
            .datadir = m_dir.path(),
            .notifications = *m_node.notifications,
            .signals = m_node.validation_signals.get(),
            .script_cache_bytes = 1 << 20,
            .sig_cache_bytes = 1 << 20,
        };
        node::BlockManager::Options blockman_options{
            .chainparams = params,
            .blocks_dir = m_dir / "blocks",
            .notifications = *m_node.notifications,
        };
        m_node.chainman = std::make_unique<ChainstateManager>(m_interrupt, std::move(chainman_options), std::move(blockman_options));
        {
            // The lock covers only the set-up of the chain state. Its scope ends before the blocks
            // are processed below, so that block processing does not start with cs_main already
            // held by this thread.
            LOCK(::cs_main);
            Chainstate& chainstate = m_node.chainman->InitializeChainstate(m_node.mempool.get());
            // The coins database lives in memory, so the temporary directory takes no coins data.
            // Both this cache and the coins cache below get 8 << 20 bytes, which is 8,388,608.
            chainstate.InitCoinsDB(8 << 20, /*in_memory=*/true, /*should_wipe=*/false);
            chainstate.InitCoinsCache(8 << 20);
        }
        m_node.mining = interfaces::MakeMiningInterface(m_node);
        if (!empty) {
            // Genesis has to go in first, since the first shared block builds on it. The height
            // check after the replay catches a block that was accepted without becoming part of
            // the active chain.
            EXPECT_TRUE(Process(params.GenesisBlock()));
            for (const CBlock& block : Shared().blocks) EXPECT_TRUE(Process(block));
            EXPECT_EQ(Height(), CHAIN_HEIGHT);
        }
        // Warm-up is a state of the process, not of the node. The first node ends it, and the
        // check keeps later nodes from ending it a second time.
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        // Set on the process-wide arguments rather than on this node's m_args. While it is on, the
        // RPC help machinery compares command results with their documented form, so a result that
        // departs from its help text fails the test. The destructor turns it off again.
        g_args.ForceSetValue("-rpcdoccheck", "1");
    }
    ~MiningNode()
    {
        g_args.ForceSetValue("-rpcdoccheck", "0");
        // Listeners are detached while the pool and the chain-state manager still exist, so no
        // notification raised during their destruction can reach an object that is already gone.
        m_node.validation_signals->UnregisterAll();
    }

    // Runs a command through the shared table, with this node as the request's context. `params`
    // is JSON text for the whole argument list, so string arguments need their own quotes. Errors
    // come out as exceptions, and Outcome below is the variant that turns them into text.
    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        JSONRPCRequest request;
        request.method = method;
        request.params = Json(params);
        request.context = &m_node;
        return MiningTable().execute(request);
    }
    std::string Outcome(const std::string& method, const std::string& params = "[]")
    {
        // The leading :: is needed: inside the class the name Outcome finds this member first,
        // which takes strings and cannot accept the lambda.
        return ::Outcome([&] { return Call(method, params); });
    }

    // The result says whether the block was accepted, not whether it became the tip. Forced
    // processing keeps a block that the node never asked for, and min_pow_checked tells validation
    // that the caller answers for the chain's minimum work.
    bool Process(const CBlock& block)
    {
        return Chainman().ProcessNewBlock(std::make_shared<const CBlock>(block), /*force_processing=*/true,
                                          /*min_pow_checked=*/true, /*new_block=*/nullptr);
    }
    ChainstateManager& Chainman() { return *m_node.chainman; }
    CTxMemPool& Pool() { return *m_node.mempool; }
    // Gives out the context for writing, so that a test can remove the mining interface or put a
    // wrapper in its place. Commands look it up through the same context and see the change at
    // once.
    node::NodeContext& Context() { return m_node; }
    interfaces::Mining& Miner() { return *m_node.mining; }
    /** As the node's shutdown does: raise the signal, then wake the tip waiters. */
    void Interrupt()
    {
        (void)m_interrupt();
        // The signal is already raised when this mutex is taken. A waiter that tests its condition
        // under the mutex then either sees the signal or is already asleep and receives the
        // notification, so the wake-up cannot fall between its test and its sleep.
        LOCK(m_node.notifications->m_tip_block_mutex);
        m_node.notifications->m_tip_block_cv.notify_all();
    }
    // Settings may be changed on a live node: templates requested after ForceSetValue follow the
    // new value, as the tests for -blockprioritysize and -printpriority show.
    ArgsManager& Args() { return m_args; }
    int Height()
    {
        LOCK(::cs_main);
        return Chainman().ActiveChain().Height();
    }
    // Takes cs_main itself, and one test calls it with the lock already held, so it relies on
    // cs_main being recursive. It gives null on an empty node. Callers keep the pointer after the
    // lock is gone, which works because block index entries live as long as the chain-state
    // manager.
    const CBlockIndex* Tip()
    {
        LOCK(::cs_main);
        return Chainman().ActiveChain().Tip();
    }
    // Gives null for an unknown hash. An entry shows only that the header is known: it is also
    // there for a block on a side branch and for a header submitted without its block.
    const CBlockIndex* Entry(const uint256& id)
    {
        LOCK(::cs_main);
        return Chainman().m_blockman.LookupBlockIndex(id);
    }

    /** Spends the mature coinbase of `height` into the pool, keeping `fee`. */
    CTransactionRef AddToPool(int height, CAmount fee = 100'000)
    {
        // A refusal is recorded as a test failure with its reason, but the transaction is still
        // returned and the test goes on. Each node has its own pool, so different tests may spend
        // the same height, whereas one test needs a fresh height for each unrelated transaction.
        const CTransactionRef tx = SpendCoinbase(height, fee);
        const MempoolAcceptResult result = Chainman().SubmitToMempool(tx, /*test_only=*/false);
        EXPECT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::ACCEPTED) << result.m_state.ToString();
        return tx;
    }
    // Needs no node, because the coin and its key come from the shared chain. The transaction is
    // signed but not submitted, which lets a test hand it to generateblock as raw hex. With the
    // default fee, the single output is worth the coinbase value minus 100,000.
    static CTransactionRef SpendCoinbase(int height, CAmount fee = 100'000)
    {
        test_chain::ChainBuilder& chain = Shared().chain;
        for (const test_chain::WalletCoin& coin : chain.Spendable()) {
            if (coin.coinbase && coin.height == height) {
                return chain.Spend({coin}, {CTxOut{coin.out.nValue - fee, chain.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH)}});
            }
        }
        ADD_FAILURE() << "no mature coinbase at height " << height;
        return nullptr;
    }

private:
    // Members are destroyed in reverse order, so the directory must stay first: the node with its
    // open block files goes before it. The arguments and the interrupt signal also have to precede
    // m_node, which holds pointers to both.
    test::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    ArgsManager m_args;
    node::NodeContext m_node;
};

/** A regtest address of a witness script hash, different for each `n`. */
/** A regtest key-hash address, different for each `n` (outputs may only pay key hashes). */
std::string Address(int n)
{
    uint160 hash;
    // For n = 1 the hash is the byte 0x11 repeated twenty times. The sum must fit in one byte, so
    // n may go up to 239 before addresses begin to repeat. The tests only compare the resulting
    // scripts and never spend from them.
    std::fill(hash.begin(), hash.end(), static_cast<unsigned char>(0x10 + n));
    return DestinationToAddress(WitnessV0KeyHash{hash});
}

/** An extended public key of a fixed seed. */
std::string Xpub()
{
    // Deriving the public key needs the elliptic-curve context, and this function may run before
    // any node has started it. The seed is constant, so repeated calls return the same text.
    EnsureEccStarted();
    CExtKey key;
    const std::vector<std::byte> seed(32, std::byte{7});
    key.SetMasterSeed(seed);
    return EncodeExtendedPubKey(key.ToExtPubKey());
}

// Adds quotes but escapes nothing, so it suits addresses, hex and plain names, not text that
// contains quotes or backslashes.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Writes the transactions with their witness data, so that a block read by DecodeBlock, changed in
// a test and written here again loses nothing. DecodeBlock is the inverse.
std::string BlockHex(const CBlock& block)
{
    DataStream stream;
    ParamsStream{stream, TX_WITH_WITNESS} << block;
    return HexStr(stream);
}

CBlock DecodeBlock(const std::string& hex)
{
    CBlock block;
    EXPECT_TRUE(DecodeHexBlock(block, hex));
    return block;
}

class MiningRpc : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite. Registering the commands here ensures that it
    // happens before a long-poll test starts the RPC server.
    static void SetUpTestSuite()
    {
        (void)Shared();
        (void)MiningTable();
    }
    // A mock time of 0 gives the real clock back. This runs even when an ASSERT has ended the test
    // early, so a frozen clock does not leak into the next test.
    void TearDown() override { SetMockTime(std::chrono::seconds{0}); }
};

// ---- Shared routines and the table -----------------------------------------------------------

TEST(MiningRpcRoutines, WorkKindNamesAreExact)
{
    // An expected value of -1 marks a name that must be refused. The rows show that matching
    // respects case, strips no spaces and accepts no shortened name such as "sha256". The numbers
    // 0 to 3 are the same ones the generation tests read back from block headers.
    const std::vector<std::pair<std::string, int>> cases{
        {"blake2b", 0}, {"sha256d", 1}, {"fp8gym", 2}, {"poseidon2", 3},
        {"", -1}, {"BLAKE2B", -1}, {" blake2b", -1}, {"blake2b ", -1}, {"sha256", -1},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        if (expected >= 0) {
            EXPECT_EQ(ParseWorkKindName(name), expected);
        } else {
            EXPECT_EQ(Outcome([&name = name] { return UniValue{ParseWorkKindName(name)}; }),
                      "-8 work_kind must be blake2b, sha256d, fp8gym, or poseidon2");
        }
    }
}

TEST(MiningRpcRoutines, DeploymentRuleNamesAndBip22Answers)
{
    EXPECT_EQ(DeploymentRuleName(Consensus::TESTDUMMY), "testdummy");
    EXPECT_EQ(DeploymentRuleName(Consensus::TAPROOT), "taproot");

    BlockValidationState valid;
    EXPECT_EQ(Outcome([&] { return BlockStateToBip22Result(valid); }), "null");
    BlockValidationState invalid;
    invalid.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    EXPECT_EQ(Outcome([&] { return BlockStateToBip22Result(invalid); }), R"("bad-txnmrklroot")");
    // An invalid state without a reject reason must still answer with a string, since null would
    // tell the caller that the block was accepted. It falls back to "rejected".
    BlockValidationState unnamed;
    unnamed.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "");
    EXPECT_EQ(Outcome([&] { return BlockStateToBip22Result(unnamed); }), R"("rejected")");
    // An error state means that the node itself failed, not that the block is bad. It is therefore
    // raised as error -25 and not returned as a reject reason the way the invalid states above
    // are.
    BlockValidationState error;
    error.Error("disk-full");
    EXPECT_EQ(Outcome([&] { return BlockStateToBip22Result(error); }), "-25 " + error.ToString());
}

TEST_F(MiningRpc, TableHidesGenerationAndMatchesTheClientConversions)
{
    // A table of its own rather than the shared one, so the test sees exactly what registration
    // adds. A table takes no commands once the RPC server runs, so this has to execute before the
    // long-poll tests, which come later in this suite.
    CRPCCommandTable table;
    RegisterMiningRpcCommands(table);
    const std::vector<std::string> names = table.listCommands();
    const std::set<std::string> expected{"getnetworkhashps", "getmininginfo", "prioritisetransaction",
                                         "getprioritisedtransactions", "getblocktemplate", "submitblock",
                                         "submitheader", "generatetoaddress", "generatetodescriptor",
                                         "generateblock", "generate"};
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);

    JSONRPCRequest help;
    help.method = "help";
    help.params = UniValue{UniValue::VARR};
    help.wallet_restriction = "";
    const std::string listing = table.HelpText("", help);
    EXPECT_NE(listing.find("getblocktemplate"), std::string::npos) << listing;
    // The space after the last name keeps the search for plain "generate" from matching the
    // beginning of the longer command names.
    for (const char* hidden : {"generatetoaddress", "generatetodescriptor", "generateblock", "generate "}) {
        EXPECT_EQ(listing.find(hidden), std::string::npos) << hidden;
    }
    // Hidden commands are left out of the listing but still explain themselves when asked for by
    // name. Here and elsewhere, rfind(text, 0) == 0 tests whether a string starts with that text.
    EXPECT_EQ(table.HelpText("generateblock", help).rfind("generateblock \"output\"", 0), 0u);

    // The command-line client decides from its own list which arguments to send as JSON and which
    // as plain strings. That list has to agree with the argument types the server declares for
    // these commands.
    EXPECT_EQ(test::ServerConversions(table), test::ClientConversions(expected));
}

// ---- Generation ------------------------------------------------------------------------------

TEST_F(MiningRpc, GenerateToAddressMinesEachWorkKind)
{
    MiningNode node;
    const std::vector<std::pair<std::string, uint8_t>> kinds{{"blake2b", 0}, {"sha256d", 1}, {"fp8gym", 2}, {"poseidon2", 3}};
    int height = CHAIN_HEIGHT;
    for (const auto& [name, id] : kinds) {
        SCOPED_TRACE(name);
        // Two blocks per kind on one chain, so the expected height goes 112, 114, 116, 118. The
        // third argument limits the number of tries, and has to be given here because the work
        // kind follows it.
        const UniValue hashes = node.Call("generatetoaddress", "[2, " + Quoted(Address(1)) + ", 1000000, " + Quoted(name) + "]");
        ASSERT_EQ(hashes.size(), 2u);
        height += 2;
        ASSERT_EQ(node.Height(), height);
        // The hashes come back in mining order, so the last of the two is the new tip.
        EXPECT_EQ(node.Tip()->GetBlockHash().GetHex(), hashes[1].AsString());
        for (const UniValue& hash : hashes.Values()) {
            const CBlockIndex* entry = node.Entry(*uint256::FromHex(hash.AsString()));
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(HeaderWorkKind(entry->GetBlockHeader(), node.Chainman().GetConsensus()), std::optional<uint8_t>{id});
        }
    }
    // The default kind is blake2b; descriptors always mine it.
    const UniValue by_default = node.Call("generatetoaddress", "[1, " + Quoted(Address(1)) + "]");
    // The raw script is 00, then 14 for a push of 20 bytes, then the 20 bytes themselves, which
    // makes a version 0 witness key hash output. The other raw() scripts in these tests have the
    // same form with another repeated byte, so that their blocks differ.
    const UniValue by_descriptor = node.Call("generatetodescriptor", R"j([1, "raw(00140101010101010101010101010101010101010101)"])j");
    for (const UniValue* hashes : {&by_default, &by_descriptor}) {
        ASSERT_EQ(hashes->size(), 1u);
        const CBlockIndex* entry = node.Entry(*uint256::FromHex((*hashes)[0].AsString()));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(HeaderWorkKind(entry->GetBlockHeader(), node.Chainman().GetConsensus()), std::optional<uint8_t>{0});
    }
}

TEST_F(MiningRpc, GenerationArgumentsAndBudgets)
{
    MiningNode node;
    const std::string address = Quoted(Address(2));
    // A zero or negative block count gives an empty list and no error. A budget of 0 does the
    // same, because the search ends before a nonce is tried, while a budget of -1 is already
    // refused when the number is read.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[0, " + address + "]", "[]"},
        {"[-3, " + address + "]", "[]"},
        {"[1, " + address + ", 1000000, \"Blake2b\"]", "-8 work_kind must be blake2b, sha256d, fp8gym, or poseidon2"},
        {"[1, \"notanaddress\"]", "-5 Error: Invalid address"},
        // A negative budget is refused, never widened into an all but endless search.
        {"[1, " + address + ", -1]", "-1 JSON integer out of range"},
        {"[1, " + address + ", 0]", "[]"},
    };
    for (const auto& [params, expected] : cases) {
        SCOPED_TRACE(params);
        EXPECT_EQ(node.Outcome("generatetoaddress", params), expected);
    }
    // Checked after the whole table, so it shows that none of the cases moved the chain, including
    // those that answered with an empty list.
    EXPECT_EQ(node.Height(), CHAIN_HEIGHT);

    const std::vector<std::pair<std::string, std::string>> descriptor_cases{
        {R"j([1, "raw(00140101010101010101010101010101010101010101)", -1])j", "-1 JSON integer out of range"},
        {R"j([0, "raw(00140101010101010101010101010101010101010101)"])j", "[]"},
        {"[1, \"wpkh(" + Xpub() + "/0/*)\"]",
         "-8 Ranged descriptor not accepted. Maybe pass through deriveaddresses first?"},
        {"[1, \"wpkh(" + Xpub() + "/<0;1>)\"]",
         "-8 Multipath descriptor not accepted"},
    };
    for (const auto& [params, expected] : descriptor_cases) {
        SCOPED_TRACE(params);
        EXPECT_EQ(node.Outcome("generatetodescriptor", params), expected);
    }
    // Only the code is compared, since the rest of the message comes from the descriptor parser
    // and depends on what it objected to.
    EXPECT_EQ(node.Outcome("generatetodescriptor", R"j([1, "nonsense("])j").rfind("-5 ", 0), 0u);
    EXPECT_EQ(node.Height(), CHAIN_HEIGHT);

    // The name is still registered so that callers get directions instead of a plain
    // unknown-method answer. It carries the method-not-found code -32601, followed by the
    // command's help text.
    const std::string withdrawn = node.Outcome("generate");
    EXPECT_EQ(withdrawn.rfind("-32601 generate\n", 0), 0u) << withdrawn;
    EXPECT_NE(withdrawn.find("has been replaced by the -generate cli option"), std::string::npos);
}

TEST_F(MiningRpc, GenerateBlockMinesTheListedTransactions)
{
    MiningNode node;
    // The two spends take different ways into the block: the first is in the pool and is named by
    // its txid, the second never enters the pool and is passed as raw hex. Both forms may be mixed
    // in one list.
    const CTransactionRef in_pool = node.AddToPool(1);
    const CTransactionRef raw = MiningNode::SpendCoinbase(2);
    const std::string output = Quoted(Address(3));

    // Not submitted: the chain stays, and the block is one submitblock accepts afterwards.
    const UniValue made = node.Call("generateblock", "[" + output + ", [" + Quoted(in_pool->GetHash().GetHex()) + ", " +
                                                         Quoted(EncodeHexTransaction(*raw)) + "], false]");
    EXPECT_EQ(node.Height(), CHAIN_HEIGHT);
    const CBlock block = DecodeBlock(made["hex"].AsString());
    EXPECT_EQ(made["hash"].AsString(), block.GetHash().GetHex());
    // The coinbase comes first, then the two transactions in the order given in the request.
    ASSERT_EQ(block.vtx.size(), 3u);
    EXPECT_EQ(block.vtx[1]->GetHash(), in_pool->GetHash());
    EXPECT_EQ(block.vtx[2]->GetHash(), raw->GetHash());
    EXPECT_EQ(block.vtx[0]->vout[0].scriptPubKey, ScriptForDestination(AddressToDestination(Address(3))));
    EXPECT_EQ(node.Outcome("submitblock", "[" + Quoted(made["hex"].AsString()) + "]"), "null");
    EXPECT_EQ(node.Tip()->GetBlockHash(), block.GetHash());

    // Submitted, with the coinbase alone.
    const UniValue alone = node.Call("generateblock", "[\"raw(00140101010101010101010101010101010101010101)\", []]");
    // The hex field is present only when the block was not submitted. FindValue gives a null value
    // for a missing key, so IsStr is false and nothing is thrown. The third argument was left out
    // here, which means submit.
    EXPECT_FALSE(alone.FindValue("hex").IsStr());
    EXPECT_EQ(node.Tip()->GetBlockHash().GetHex(), alone["hash"].AsString());
    EXPECT_EQ(WITH_LOCK(::cs_main, return node.Tip()->nTx), 1u);

    // A child before its parent, an unknown txid (never tried as raw), undecodable text.
    const CTransactionRef parent = MiningNode::SpendCoinbase(3);
    test_chain::ChainBuilder& chain = Shared().chain;
    // The parent is in no block, so its output is described by hand as a coin with height 0 that
    // is not a coinbase. The parent pays a key of the shared chain, which is why the same builder
    // can sign the child.
    const CTransactionRef child = chain.Spend({test_chain::WalletCoin{COutPoint{parent->GetHash(), 0}, parent->vout[0], 0, false}},
                                              {CTxOut{parent->vout[0].nValue - 100'000, parent->vout[0].scriptPubKey}});
    const std::string wrong_order = node.Outcome("generateblock", "[" + output + ", [" + Quoted(EncodeHexTransaction(*child)) +
                                                                      ", " + Quoted(EncodeHexTransaction(*parent)) + "]]");
    // The assembled block is tested before it is submitted, so a child listed before its parent
    // fails here with -25 and the tip stays where it was. Only the start of the message is fixed,
    // as the reason comes from validation.
    EXPECT_EQ(wrong_order.rfind("-25 TestBlockValidity failed: ", 0), 0u) << wrong_order;
    // Sixty-four hex digits are always read as a txid, so this text fails as missing from the
    // pool. The shorter "00ff" in the next request is tried as a raw transaction and fails to
    // decode.
    const std::string unknown(64, 'a');
    EXPECT_EQ(node.Outcome("generateblock", "[" + output + ", [" + Quoted(unknown) + "]]"),
              "-5 Transaction " + unknown + " not in mempool.");
    EXPECT_EQ(node.Outcome("generateblock", "[" + output + ", [\"00ff\"]]"),
              "-22 Transaction decode failed for 00ff. Make sure the tx has at least one input.");
    EXPECT_EQ(node.Outcome("generateblock", R"(["notanaddress", []])"), "-5 Error: Invalid address or descriptor");
    // In order, the child may spend its parent within the block.
    const UniValue both = node.Call("generateblock", "[" + output + ", [" + Quoted(EncodeHexTransaction(*parent)) + ", " +
                                                         Quoted(EncodeHexTransaction(*child)) + "]]");
    EXPECT_EQ(both["hash"].AsString(), node.Tip()->GetBlockHash().GetHex());
}

TEST_F(MiningRpc, DescriptorsChooseTheCoinbaseScript)
{
    MiningNode node;
    const std::string key{"03a34b99f22c790c4e36b2b3c2c35a36db06226e41c692fc82b8b56ac1c540c5bd"};
    // Returns the script of the first coinbase output for a given address or descriptor. The block
    // is not submitted, so repeated calls build on the same tip and differ only in their payout.
    const auto payout = [&](const std::string& output) {
        const UniValue made = node.Call("generateblock", "[" + Quoted(output) + ", [], false]");
        return DecodeBlock(made["hex"].AsString()).vtx[0]->vout[0].scriptPubKey;
    };
    const std::vector<unsigned char> key_bytes = ParseHex(key);
    const CScript key_hash = ScriptForDestination(WitnessV0KeyHash{CPubKey{key_bytes}});
    // Of the four scripts of combo(), the third: the witness key hash.
    EXPECT_EQ(payout("combo(" + key + ")"), key_hash);
    EXPECT_EQ(payout("wpkh(" + key + ")"), key_hash);
    // An address and its addr() descriptor pay the same script.
    EXPECT_EQ(payout(Address(4)), payout("addr(" + Address(4) + ")"));
    EXPECT_EQ(payout(Address(4)), ScriptForDestination(AddressToDestination(Address(4))));
}

TEST_F(MiningRpc, BlockThatValidationRefusesIsNeverReportedAsMined)
{
    MiningNode node;
    // Freezes the clock at a minute after the tip's time. Without this the two generateblock calls
    // could fall into different seconds, giving different block hashes, and the second would miss
    // the failure mark set below.
    SetMockTime(std::chrono::seconds{int64_t{node.Tip()->nTime} + 60});
    // The same request at the same second makes the same block; mark it failed in between, as
    // if a peer had delivered it with a fault first.
    const UniValue made = node.Call("generateblock", R"j(["raw(00140101010101010101010101010101010101010101)", [], false])j");
    const CBlock block = DecodeBlock(made["hex"].AsString());
    {
        LOCK(::cs_main);
        BlockValidationState state;
        CBlockIndex* entry{nullptr};
        // Accepting just the header creates the index entry without storing the block, which gives
        // the test something to mark as failed before the block itself arrives.
        ASSERT_TRUE(node.Chainman().AcceptBlockHeader(block, state, &entry, /*min_pow_checked=*/true));
        // The failure has to be recorded both in the entry's status and in the manager's set of
        // failed blocks, and under cs_main, so that the entry looks as it would after a real
        // rejection.
        entry->nStatus |= BLOCK_FAILED_VALID;
        node.Chainman().m_failed_block_set.insert(entry);
    }
    // The nonce search succeeds, but validation refuses the block. The command must answer with an
    // error, since returning the hash would report a block that is not in the chain.
    EXPECT_EQ(node.Outcome("generateblock", R"j(["raw(00140101010101010101010101010101010101010101)", []])j"), "-32603 ProcessNewBlock, block not accepted");
    EXPECT_EQ(node.Height(), CHAIN_HEIGHT);
}

// ---- Submission ------------------------------------------------------------------------------

TEST_F(MiningRpc, SubmitBlockAnswersInBip22Terms)
{
    MiningNode node;
    const CBlock block = DecodeBlock(node.Call("generateblock", R"j(["raw(00140101010101010101010101010101010101010101)", [], false])j")["hex"].AsString());
    const std::string hex = BlockHex(block);
    // The second argument is accepted and has no effect. A null answer means that the block was
    // taken, and sending the same block again gives "duplicate".
    EXPECT_EQ(node.Outcome("submitblock", "[" + Quoted(hex) + ", \"anything\"]"), "null");
    EXPECT_EQ(node.Outcome("submitblock", "[" + Quoted(hex) + "]"), R"("duplicate")");

    // The four inputs are empty text, characters that are not hex, an odd number of digits, and
    // the first 200 digits of a real block, which is 100 bytes and ends too early. The caller gets
    // the same answer for all of them.
    for (const std::string& bad : {std::string{}, std::string{"zz"}, std::string{"abc"}, hex.substr(0, 200)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(node.Outcome("submitblock", "[" + Quoted(bad) + "]"), "-22 Block decode failed");
    }

    // A header that misses its target is answered with the reject reason, not an error.
    CBlock unsolved = DecodeBlock(node.Call("generateblock", R"j(["raw(00140202020202020202020202020202020202020202)", [], false])j")["hex"].AsString());
    while (CheckProofOfWork(unsolved, node.Chainman().GetConsensus())) ++unsolved.nNonce;
    // The nonce was raised until the header missed its target. Regtest targets are easy to hit, so
    // a single change could still have given a solved block, and only the loop guarantees a
    // failing one.
    EXPECT_EQ(node.Outcome("submitblock", "[" + Quoted(BlockHex(unsolved)) + "]"), R"("high-hash")");

    // A valid block on a branch with less work is stored, with no verdict yet.
    const CBlockIndex* parent = node.Tip()->pprev;
    // The block is made for height 112, on top of the tip at 111, and is then turned into a rival
    // of that tip. Parent, height field and coinbase height all have to change to 111 together, or
    // the block would be refused instead of being kept on a side branch.
    CBlock side = DecodeBlock(node.Call("generateblock", R"j(["raw(00140303030303030303030303030303030303030303)", [], false])j")["hex"].AsString());
    side.hashPrevBlock = parent->GetBlockHash();
    side.height = parent->nHeight + 1;
    {
        CMutableTransaction coinbase{*side.vtx[0]};
        // The coinbase script states the block's height, which must match its new place in the
        // chain.
        coinbase.vin[0].scriptSig = CoinbaseHeightScript(parent->nHeight + 1) << OP_0;
        side.vtx[0] = MakeTransactionRef(std::move(coinbase));
    }
    // The commitments cover the coinbase, so they are recomputed after it changes, and the nonce
    // search comes last because the new commitments alter the header it works on. In any other
    // order the block would fail on a commitment or on its work.
    node::RefreshBlockCommitments(side, node.Chainman());
    while (!CheckProofOfWork(side, node.Chainman().GetConsensus())) ++side.nNonce;
    EXPECT_EQ(node.Outcome("submitblock", "[" + Quoted(BlockHex(side)) + "]"), R"("inconclusive")");
    // The answer alone would not show that the block was kept. Finding its entry in the index
    // does.
    EXPECT_NE(node.Entry(GetBlockIdentity(side)), nullptr);
}

TEST_F(MiningRpc, SubmitHeaderNeedsItsParent)
{
    MiningNode node;
    const CBlock block = DecodeBlock(node.Call("generateblock", R"j(["raw(00140101010101010101010101010101010101010101)", [], false])j")["hex"].AsString());
    const std::string header_hex = HexStr(SerializeHeaderV2(block));
    EXPECT_EQ(node.Outcome("submitheader", "[" + Quoted(header_hex) + "]"), "null");
    // The header alone creates an index entry. Sending it again below still gives null, unlike
    // submitblock, which answers "duplicate" for a block it already has.
    EXPECT_NE(node.Entry(GetBlockIdentity(block)), nullptr);
    EXPECT_EQ(node.Outcome("submitheader", "[" + Quoted(header_hex) + "]"), "null");

    CBlockHeader orphan = block;
    orphan.hashPrevBlock = ONE;
    // The parent is looked up before the header is judged, and the message names the missing hash
    // so that the caller knows which header to send first.
    EXPECT_EQ(node.Outcome("submitheader", "[" + Quoted(HexStr(SerializeHeaderV2(orphan))) + "]"),
              "-25 Must submit previous header (" + ONE.GetHex() + ") first");
    CBlockHeader unsolved = block;
    // Changing the merkle root gives the header a new identity, so the node cannot recognise it as
    // the one accepted above. The nonce is then raised until the work fails. Here "high-hash"
    // comes back as error -25, whereas submitblock returns it as a plain string.
    unsolved.hashMerkleRoot = ONE;
    while (CheckProofOfWork(unsolved, node.Chainman().GetConsensus())) ++unsolved.nNonce;
    EXPECT_EQ(node.Outcome("submitheader", "[" + Quoted(HexStr(SerializeHeaderV2(unsolved))) + "]"), "-25 high-hash");
    EXPECT_EQ(node.Outcome("submitheader", R"(["00"])"), "-22 Block header decode failed");
}

// ---- getblocktemplate ------------------------------------------------------------------------

const std::string RULES{R"("rules": ["segwit", "blake2b"])"};

TEST_F(MiningRpc, TemplateRequestsAreChecked)
{
    MiningNode node;
    // The rule sets are checked one after another: without segwit the request fails first, and
    // with segwit alone it then fails for lack of blake2b. The two large limits are one above the
    // highest accepted value, which the last check of this test uses.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({})", R"(-8 getblocktemplate must be called with the segwit rule set (call with {"rules": ["segwit"]}))"},
        {R"({"rules": ["segwit"]})", "-8 Support for 'blake2b' rule requires explicit client support"},
        {R"({"mode": 5})", "-8 Invalid mode"},
        {R"({"mode": "submit", )" + RULES + "}", "-8 Invalid mode"},
        // The options are read before the mode is judged.
        {R"({"mode": "submit", "work_kind": "scrypt"})", "-8 work_kind must be blake2b, sha256d, fp8gym, or poseidon2"},
        {R"({"work_kind": 1, )" + RULES + "}", "-3 JSON value of type number is not of expected type string"},
        {R"({"blockmaxweight": 87841638446236, )" + RULES + "}",
         "-8 Specified blockmaxweight (87841638446236) exceeds consensus maximum block weight"},
        {R"({"blockmaxsize": 87841638446236, )" + RULES + "}",
         "-8 Specified blockmaxsize (87841638446236) exceeds consensus maximum block size"},
        {R"({"blockmaxweight": -1, )" + RULES + "}", "-1 JSON integer out of range"},
        {R"({"longpollid": "abc", )" + RULES + "}", "-8 longpollid must be of length 64 (not 3, for 'abc')"},
    };
    for (const auto& [request, expected] : cases) {
        SCOPED_TRACE(request);
        EXPECT_EQ(node.Outcome("getblocktemplate", "[" + request + "]"), expected);
    }
    // Reserved amounts outside the assembler's bounds are the caller's mistake, not a bug.
    for (const char* reserve : {R"("blockreservedweight": 1999)", R"("blockreservedweight": 87841638446236)",
                                R"("blockreservedsigops": 87841638446236)"}) {
        SCOPED_TRACE(reserve);
        // Only the start of the message is compared. Code -8 matters here, because it blames the
        // caller's parameter, where an internal error would blame the node.
        EXPECT_EQ(node.Outcome("getblocktemplate", "[{" + std::string{reserve} + ", " + RULES + "}]").rfind("-8 Reserved amounts out of bounds", 0), 0u);
    }
    // This is one less than the refused 87841638446236 and must give a template. Together the two
    // requests fix the limit as inclusive.
    EXPECT_EQ(node.Outcome("getblocktemplate", "[{\"blockmaxweight\": 87841638446235, " + RULES + "}]").rfind("{", 0), 0u);
}

TEST_F(MiningRpc, TemplateCarriesRulesKindsAndTransactions)
{
    MiningNode node;
    // A tip of this test's own, so no template cached by another test applies.
    node.Call("generatetodescriptor", "[1, \"raw(0014" + std::string(40, '8') + ")\"]");
    // The parent spends a mature coinbase and the child spends the parent, both waiting in the
    // pool with a fee of 100,000 each. The template has to list them in that order and express the
    // dependency.
    const CTransactionRef parent = node.AddToPool(4);
    test_chain::ChainBuilder& chain = Shared().chain;
    const CTransactionRef child = chain.Spend({test_chain::WalletCoin{COutPoint{parent->GetHash(), 0}, parent->vout[0], 0, false}},
                                              {CTxOut{parent->vout[0].nValue - 100'000, parent->vout[0].scriptPubKey}});
    ASSERT_EQ(node.Chainman().SubmitToMempool(child, false).m_result_type, MempoolAcceptResult::ResultType::ACCEPTED);

    const UniValue tmpl = node.Call("getblocktemplate", "[{" + RULES + ", \"work_kind\": \"fp8gym\"}]");
    EXPECT_EQ(tmpl["capabilities"].Serialize(), R"(["proposal","work_kind"])");
    // A leading "!" marks a rule that a client must understand before it may use the template. The
    // names without it can be ignored by a client that does not know them.
    EXPECT_EQ(tmpl["rules"].Serialize(), R"(["csv","!segwit","!blake2b","!sha256d","!fp8gym","!poseidon2","reduced_data"])");
    EXPECT_EQ(tmpl["work_kind"].AsString(), "fp8gym");
    const uint64_t version = tmpl["version"].getInt<uint64_t>();
    // The version has its top bit set, so its value is at least 2,147,483,648 and would not fit a
    // signed 32-bit number. That is why it is read as a 64-bit integer and narrowed only for
    // decoding the work kind.
    EXPECT_GE(version, uint64_t{1} << 31);
    EXPECT_EQ(WorkKindFromVersion(static_cast<uint32_t>(version), 0), std::optional<uint8_t>{2});
    EXPECT_EQ(tmpl["previousblockhash"].AsString(), node.Tip()->GetBlockHash().GetHex());
    // The shared chain ends at 110, this test mined 111, and the template is for the block after
    // that, 112.
    EXPECT_EQ(tmpl["height"].getInt<int>(), CHAIN_HEIGHT + 2);
    // The id is the tip's 64 hex digits followed directly by the pool's change counter in decimal.
    // If the counter were 7, the id would be the hash with a 7 appended.
    EXPECT_EQ(tmpl["longpollid"].AsString(), node.Tip()->GetBlockHash().GetHex() + std::to_string(node.Pool().TransactionsUpdatedCount()));
    EXPECT_EQ(tmpl["noncerange"].AsString(), "00000000ffffffff");
    EXPECT_EQ(tmpl["sigoplimit"].getInt<uint64_t>() * 50, tmpl["weightlimit"].getInt<uint64_t>());
    EXPECT_TRUE(tmpl["default_witness_commitment"].IsStr());

    const UniValue& txs = tmpl["transactions"];
    ASSERT_EQ(txs.size(), 2u);
    EXPECT_EQ(txs[0]["txid"].AsString(), parent->GetHash().GetHex());
    EXPECT_EQ(txs[0]["depends"].Serialize(), "[]");
    EXPECT_EQ(txs[1]["txid"].AsString(), child->GetHash().GetHex());
    // Dependencies are counted from 1 within the listed transactions, and the coinbase is not
    // listed. So [1] points to txs[0], the parent.
    EXPECT_EQ(txs[1]["depends"].Serialize(), "[1]");
    EXPECT_EQ(txs[1]["fee"].getInt<int64_t>(), 100'000);
    EXPECT_EQ(txs[1]["weight"].getInt<int64_t>(), GetTransactionWeight(*child));
    EXPECT_FALSE(txs[1]["priority"].IsNum());
    // The coinbase may claim the subsidy for height 112 plus both fees: 100,000 + 100,000 =
    // 200,000.
    EXPECT_EQ(tmpl["coinbasevalue"].getInt<int64_t>(),
              BlockSubsidyAtHeight(CHAIN_HEIGHT + 2, node.Chainman().GetConsensus()) + 200'000);

    // Without the priority area, the fee rate decides: "minfeerate" counts zelts per virtual byte.
    node.Args().ForceSetValue("-blockprioritysize", "0");
    EXPECT_EQ(node.Call("getblocktemplate", "[{" + RULES + ", \"minfeerate\": 1}]")["transactions"].size(), 2u);
    // At 10,000 per virtual byte, a fee of 100,000 pays for 10 bytes, far less than a signed
    // transaction takes. Neither spend qualifies.
    EXPECT_EQ(node.Call("getblocktemplate", "[{" + RULES + ", \"minfeerate\": 10000}]")["transactions"].size(), 0u);

    // Coin-age priority is listed once the node prints it.
    node.Args().ForceSetValue("-printpriority", "1");
    // The requests before this one named a kind or a fee rate of their own and so left the cache
    // alone. This is the first plain request on this tip, which means that it builds a template
    // under the new setting.
    const UniValue with_priority = node.Call("getblocktemplate", "[{" + RULES + "}]");
    ASSERT_EQ(with_priority["transactions"].size(), 2u);
    EXPECT_TRUE(with_priority["transactions"][0]["priority"].IsNum());
}

TEST_F(MiningRpc, TemplateCacheServesOnlyTheNodesOwnSettings)
{
    MiningNode node;
    // A tip of this test's own, so no template cached by another test applies.
    node.Call("generatetodescriptor", R"j([1, "raw(00140404040404040404040404040404040404040404)"])j");
    // All times are offsets from the same tip. The template is built at +100. At +105 it is 5
    // seconds old and still served, and at +106 it is 6 seconds old and rebuilt. With the real
    // clock this boundary could not be hit reliably.
    SetMockTime(std::chrono::seconds{int64_t{node.Tip()->nTime} + 100});
    const std::string request = "[{" + RULES + "}]";
    const auto txids = [](const UniValue& tmpl) {
        std::vector<std::string> ids;
        for (const UniValue& tx : tmpl["transactions"].Values()) ids.push_back(tx["txid"].AsString());
        return ids;
    };

    // Builds the template with an empty pool and puts it into the cache, so that the transaction
    // added next is what tells a cached answer from a fresh one.
    EXPECT_TRUE(txids(node.Call("getblocktemplate", request)).empty());
    const CTransactionRef first = node.AddToPool(5);
    // Within 5 seconds of the build, a changed pool still gets the cached template ...
    SetMockTime(std::chrono::seconds{int64_t{node.Tip()->nTime} + 105});
    const UniValue cached = node.Call("getblocktemplate", request);
    EXPECT_TRUE(txids(cached).empty());
    // The cached template keeps the counter from when it was built, so its id differs from one
    // made of the current counter. A client that polls with it is told about the change it has not
    // seen.
    EXPECT_NE(cached["longpollid"].AsString(), node.Tip()->GetBlockHash().GetHex() + std::to_string(node.Pool().TransactionsUpdatedCount()));
    // ... while a request of its own settings or kind is built afresh and leaves the cache alone.
    EXPECT_EQ(txids(node.Call("getblocktemplate", "[{" + RULES + ", \"work_kind\": \"sha256d\"}]")),
              std::vector<std::string>{first->GetHash().GetHex()});
    EXPECT_EQ(txids(node.Call("getblocktemplate", "[{" + RULES + ", \"blockreservedweight\": 9000}]")),
              std::vector<std::string>{first->GetHash().GetHex()});
    EXPECT_TRUE(txids(node.Call("getblocktemplate", request)).empty());
    // Naming the node's own values is no custom request.
    EXPECT_TRUE(txids(node.Call("getblocktemplate", "[{" + RULES + ", \"blockmaxweight\": 2400000, \"work_kind\": \"blake2b\"}]")).empty());
    // After more than 5 seconds the template is rebuilt.
    SetMockTime(std::chrono::seconds{int64_t{node.Tip()->nTime} + 106});
    // Only the age of the template has changed since the last plain request, so the transaction
    // appears now because of the rebuild.
    EXPECT_EQ(txids(node.Call("getblocktemplate", request)), std::vector<std::string>{first->GetHash().GetHex()});

    // A template built without the validity test never enters the cache: on a new tip it is
    // answered once, and the next plain request builds (and sees the pool) again.
    node.Call("generatetodescriptor", R"j([1, "raw(00140505050505050505050505050505050505050505)"])j");
    // The pool is empty again, since the first transaction was mined into the new tip. The clock
    // stays at the same second through the next requests. Had this answer been cached, the plain
    // request below would return it and miss the transaction added in between.
    EXPECT_TRUE(txids(node.Call("getblocktemplate", "[{" + RULES + ", \"capabilities\": [\"skip_validity_test\"]}]")).empty());
    const CTransactionRef second = node.AddToPool(6);
    EXPECT_EQ(txids(node.Call("getblocktemplate", request)), std::vector<std::string>{second->GetHash().GetHex()});
}

TEST_F(MiningRpc, ProposalsAreJudgedWithoutProofOfWork)
{
    MiningNode node;
    CBlock block = DecodeBlock(node.Call("generateblock", R"j(["raw(00140606060606060606060606060606060606060606)", [], false])j")["hex"].AsString());
    // Wraps a block as a proposal. No rules are sent, so the calls also show that the rule check
    // applies to templates and not to proposals.
    const auto propose = [&](const CBlock& b) {
        return node.Outcome("getblocktemplate", R"([{"mode": "proposal", "data": ")" + BlockHex(b) + "\"}]");
    };
    CBlock unsolved = block;
    while (CheckProofOfWork(unsolved, node.Chainman().GetConsensus())) ++unsolved.nNonce;
    // The nonce was changed until the work failed, and the proposal is still judged valid. Near
    // the end of the test the same header is sent to submitheader, which refuses it with
    // "high-hash", so the allowance holds for proposals alone.
    EXPECT_EQ(propose(unsolved), "null");
    CBlock bad_root = block;
    bad_root.hashMerkleRoot = ONE;
    EXPECT_EQ(propose(bad_root), R"("bad-txnmrklroot")");
    CBlock elsewhere = block;
    elsewhere.hashPrevBlock = node.Tip()->pprev->GetBlockHash();
    // The block builds on the tip's parent, and a proposal is tested only against the current tip.
    // The answer is therefore inconclusive and gives no judgement on the block.
    EXPECT_EQ(propose(elsewhere), R"("inconclusive-not-best-prevblk")");

    ASSERT_EQ(node.Outcome("submitblock", "[" + Quoted(BlockHex(block)) + "]"), "null");
    EXPECT_EQ(propose(block), R"("duplicate")");
    EXPECT_EQ(node.Outcome("submitheader", "[" + Quoted(HexStr(SerializeHeaderV2(unsolved))) + "]"), "-25 high-hash");

    EXPECT_EQ(node.Outcome("getblocktemplate", R"([{"mode": "proposal"}])"), "-3 Missing data String key for proposal");
    EXPECT_EQ(node.Outcome("getblocktemplate", R"([{"mode": "proposal", "data": "00"}])"), "-22 Block decode failed");
}

TEST_F(MiningRpc, ExpiredSoftwareRefusesTemplatesButJudgesProposals)
{
    MiningNode node;
    const CBlock block = DecodeBlock(node.Call("generateblock", "[\"raw(0014" + std::string(40, '9') + ")\", [], false]")["hex"].AsString());
    // The expiry time is a global that every node in the process reads, so it is saved here and
    // put back at the end. The checks in between are EXPECT and not ASSERT, since a failing ASSERT
    // would return before it is restored.
    const int64_t saved = g_software_expiry;
    // One second before the tip's time, so the expiry already lies in the past of the chain. Both
    // the plain request and the one for another work kind must be refused, but a proposal is still
    // judged.
    g_software_expiry = int64_t{node.Tip()->nTime} - 1;
    EXPECT_EQ(node.Outcome("getblocktemplate", "[{" + RULES + "}]"), "-9 node software has expired");
    EXPECT_EQ(node.Outcome("getblocktemplate", "[{" + RULES + ", \"work_kind\": \"poseidon2\"}]"), "-9 node software has expired");
    EXPECT_EQ(node.Outcome("getblocktemplate", R"([{"mode": "proposal", "data": ")" + BlockHex(block) + "\"}]"), "null");
    g_software_expiry = saved;
}

// ---- Mining information ----------------------------------------------------------------------

TEST_F(MiningRpc, NetworkHashRateWindowsAndErrors)
{
    MiningNode node;
    // Every block of the shared chain carries its own time, so a window over it has a width.
    const CBlockIndex* tip = node.Tip();
    // With the tip at 110 this is block 100. The window of 10 blocks thus needs 11 timestamps,
    // from 100 to 110.
    const CBlockIndex* start = tip->GetAncestor(CHAIN_HEIGHT - 10);
    uint32_t min_time = tip->nTime, max_time = tip->nTime;
    // Takes the lowest and highest time in the window and not those of its two ends, because block
    // times need not rise with height. The loop includes the start block and stops at its parent.
    for (const CBlockIndex* b = tip; b != start->pprev; b = b->pprev) {
        min_time = std::min(min_time, b->nTime);
        max_time = std::max(max_time, b->nTime);
    }
    ASSERT_LT(min_time, max_time);
    // Work is cumulative, so the difference covers blocks 101 to 110 without the start block
    // itself. Dividing it by the time span gives hashes per second.
    const double expected = (tip->nChainWork - start->nChainWork).ToDouble() / double(max_time - min_time);
    EXPECT_DOUBLE_EQ(node.Call("getnetworkhashps", "[10]").AsDouble(), expected);
    // Naming the tip's height must give the same figure as leaving it out.
    EXPECT_DOUBLE_EQ(node.Call("getnetworkhashps", "[10, " + std::to_string(CHAIN_HEIGHT) + "]").AsDouble(), expected);
    // A window longer than the chain reaches back to the genesis block; -1 on regtest's
    // 120-block interval counts the blocks since its start, here the whole chain too.
    EXPECT_EQ(node.Outcome("getnetworkhashps", "[1000]"), node.Outcome("getnetworkhashps", "[-1]"));
    EXPECT_EQ(node.Outcome("getnetworkhashps", "[1000]"), node.Outcome("getnetworkhashps", "[" + std::to_string(CHAIN_HEIGHT) + "]"));

    // Height 0 is genesis, with no earlier block to measure from, so the rate is 0 and no error.
    // Block counts of 0 and -2 are refused, as only -1 has a special meaning, and 4294967296 is 2
    // to the power of 32, which does not fit the integer type.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"[120, 0]", "0"},
        {"[0]", "-8 Invalid nblocks. Must be a positive number or -1."},
        {"[-2]", "-8 Invalid nblocks. Must be a positive number or -1."},
        {"[1, " + std::to_string(CHAIN_HEIGHT + 1) + "]", "-8 Block does not exist at specified height"},
        {"[1, -2]", "-8 Block does not exist at specified height"},
        {"[1.5]", "-1 JSON integer out of range"},
        {"[4294967296]", "-1 JSON integer out of range"},
    };
    for (const auto& [params, outcome] : cases) EXPECT_EQ(node.Outcome("getnetworkhashps", params), outcome) << params;
}

TEST_F(MiningRpc, MiningInfoReportsTipNextBlockAndLastTemplate)
{
    MiningNode node;
    node.AddToPool(5);
    // The template statistics are process-wide: clear what earlier tests left.
    node::BlockAssembler::m_last_block_num_txs.reset();
    node::BlockAssembler::m_last_block_weight.reset();
    node::BlockAssembler::m_last_block_size.reset();

    // Joins the keys in the order they appear, so the comparisons below fix the order of the
    // fields as well as their presence. A space follows each key, including the last.
    auto keys = [](const UniValue& obj) {
        std::string out;
        for (const std::string& key : obj.Keys()) out += key + " ";
        return out;
    };
    const UniValue before = node.Call("getmininginfo");
    // With the statistics cleared, the three currentblock fields are left out completely and are
    // not reported as zero.
    EXPECT_EQ(keys(before), "blocks bits difficulty target networkhashps pooledtx chain next warnings ");
    EXPECT_EQ(keys(before["next"]), "height bits difficulty target ");
    const CBlockIndex* tip = node.Tip();
    EXPECT_EQ(before["blocks"].getInt<int>(), CHAIN_HEIGHT);
    EXPECT_EQ(before["bits"].AsString(), tinyformat::format("%08x", tip->nBits));
    EXPECT_EQ(before["target"].AsString().size(), 64u);
    EXPECT_EQ(before["pooledtx"].getInt<int>(), 1);
    EXPECT_EQ(before["chain"].AsString(), "regtest");
    EXPECT_EQ(before["warnings"].Serialize(), "[]");
    EXPECT_EQ(before["networkhashps"].Serialize(), node.Call("getnetworkhashps").Serialize());
    EXPECT_EQ(before["next"]["height"].getInt<int>(), CHAIN_HEIGHT + 1);
    EXPECT_EQ(before["next"]["bits"].AsString().size(), 8u);

    // A size is recorded only by a template built with a size limit; a later one without clears it.
    node.Call("getblocktemplate", "[{" + RULES + ", \"blockmaxsize\": 100000}]");
    const UniValue sized = node.Call("getmininginfo");
    EXPECT_EQ(keys(sized), "blocks currentblocksize currentblockweight currentblocktx bits difficulty target "
                           "networkhashps pooledtx chain next warnings ");
    // The pooled transaction is counted and the coinbase is not.
    EXPECT_EQ(sized["currentblocktx"].getInt<int>(), 1);
    EXPECT_GT(sized["currentblocksize"].getInt<int64_t>(), 0);
    EXPECT_GT(sized["currentblockweight"].getInt<int64_t>(), sized["currentblocksize"].getInt<int64_t>());
    node.Args().ForceSetValue("-blockprioritysize", "0");
    node.Call("getblocktemplate", "[{" + RULES + ", \"minfeerate\": 10000}]");
    const UniValue unsized = node.Call("getmininginfo");
    EXPECT_EQ(keys(unsized), "blocks currentblockweight currentblocktx bits difficulty target networkhashps "
                             "pooledtx chain next warnings ");
    // With the priority area off and a rate of 10,000, the pooled transaction stays out. The count
    // is reported as 0, which differs from the missing field before the first template.
    EXPECT_EQ(unsized["currentblocktx"].getInt<int>(), 0);

    // Without a pool the command fails, though most fields would not need it.
    node::NodeContext empty_node;
    // Calls the command directly with a context that holds no pool, since Call would pass the
    // fixture's node.
    EXPECT_EQ(::Outcome([&] {
                  JSONRPCRequest request;
                  request.method = "getmininginfo";
                  request.params = UniValue{UniValue::VARR};
                  request.context = &empty_node;
                  return getmininginfo().HandleRequest(request);
              }),
              "-33 Mempool disabled or instance not found");
}

// ---- Prioritisation --------------------------------------------------------------------------

TEST_F(MiningRpc, FeeDeltasMoveTransactionsInAndOutOfTemplates)
{
    MiningNode node;
    node.Args().ForceSetValue("-blockprioritysize", "0");
    const CTransactionRef tx = node.AddToPool(6);
    const std::string txid = Quoted(tx->GetHash().GetHex());
    // Counts the transactions of a template built with the given fee rate. Because the rate makes
    // each request a custom one, the shared template cache plays no part and each call sees the
    // pool as it is.
    auto template_txs = [&](int minfeerate) {
        return node.Call("getblocktemplate", "[{" + RULES + ", \"minfeerate\": " + std::to_string(minfeerate) + "}]")["transactions"].size();
    };
    ASSERT_EQ(template_txs(1), 1u);
    ASSERT_EQ(template_txs(10000), 0u);

    // A delta that takes the whole fee away keeps the transaction out even at the lowest rate.
    EXPECT_EQ(node.Outcome("prioritisetransaction", "[" + txid + ", 0, -100000]"), "true");
    EXPECT_EQ(template_txs(1), 0u);
    // Deltas add up: this brings the modified fee far above what the paid fee would reach.
    EXPECT_EQ(node.Outcome("prioritisetransaction", "[" + txid + ", null, 10100000]"), "true");
    EXPECT_EQ(template_txs(10000), 1u);
    const UniValue listed = node.Call("getprioritisedtransactions");
    EXPECT_EQ(listed[tx->GetHash().GetHex()].Serialize(),
              R"({"fee_delta":10000000,"in_mempool":true,"modified_fee":10100000,"priority_delta":0})");

    // Back to zero on both deltas: the record goes and the paid fee decides again.
    EXPECT_EQ(node.Outcome("prioritisetransaction", "[" + txid + ", 0, -10000000]"), "true");
    EXPECT_EQ(node.Outcome("getprioritisedtransactions"), "{}");
    EXPECT_EQ(template_txs(1), 1u);
    EXPECT_EQ(template_txs(10000), 0u);
}

TEST_F(MiningRpc, PrioritisationRecordsAndRefusals)
{
    MiningNode node;
    const std::string absent_hex = std::string(62, '0') + "ab";
    const std::string absent = Quoted(absent_hex);
    // A txid the pool does not hold is recorded for later; a priority delta alone makes a record.
    EXPECT_EQ(node.Outcome("prioritisetransaction", "[" + absent + ", 2.5]"), "true");
    // There is no modified_fee for a transaction outside the pool, as its paid fee is not known.
    // The priority delta of 2.5 alone keeps the record listed.
    EXPECT_EQ(node.Outcome("getprioritisedtransactions"),
              R"({")" + absent_hex + R"(":{"fee_delta":0,"in_mempool":false,"priority_delta":2.5}})");

    // Not finite, or a sum that would not be: refused and nothing changes. An infinity could
    // later meet its opposite and leave a NaN in the priority order.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"[" + absent + ", 1e400]", "-8 priority_delta must be a finite number"},
        {"[" + absent + ", -1e400]", "-8 priority_delta must be a finite number"},
        {"[" + absent + ", 0, 1.5]", "-1 JSON integer out of range"},
        {"[" + absent + ", 0, 1e3]", "-1 JSON integer out of range"},
        {"[" + absent + ", 0, 9223372036854775808]", "-1 JSON integer out of range"},
        {"[\"abc\"]", "-8 txid must be of length 64 (not 3, for 'abc')"},
        {"[\"" + std::string(64, 'g') + "\"]", "-8 txid must be hexadecimal string (not '" + std::string(64, 'g') + "')"},
    };
    for (const auto& [params, outcome] : refused) EXPECT_EQ(node.Outcome("prioritisetransaction", params), outcome) << params;
    // The same listing as before the table, so none of the refused requests left a record or
    // altered the existing one.
    EXPECT_EQ(node.Outcome("getprioritisedtransactions"),
              R"({")" + absent_hex + R"(":{"fee_delta":0,"in_mempool":false,"priority_delta":2.5}})");
    const std::string large = Quoted(std::string(62, '0') + "cd");
    EXPECT_EQ(node.Outcome("prioritisetransaction", "[" + large + ", 1.7e308]"), "true");
    // Each delta is finite by itself, but 1.7e308 + 1.7e308 is beyond the largest double, about
    // 1.8e308. The sum is checked before it is stored, so the first value stays and the request
    // below can cancel it to 0, which removes the record.
    EXPECT_EQ(node.Outcome("prioritisetransaction", "[" + large + ", 1.7e308]"), "-8 priority_delta must be a finite number");
    EXPECT_EQ(node.Outcome("prioritisetransaction", "[" + large + ", -1.7e308]"), "true");

    // Fee deltas saturate rather than wrap.
    EXPECT_EQ(node.Outcome("prioritisetransaction", "[" + absent + ", 0, 9223372036854775807]"), "true");
    EXPECT_EQ(node.Outcome("prioritisetransaction", "[" + absent + ", 0, 9223372036854775807]"), "true");
    // The second delta would overflow a signed 64-bit number. The sum stays at the maximum instead
    // of turning negative.
    EXPECT_EQ(node.Call("getprioritisedtransactions")[absent_hex]["fee_delta"].getInt<int64_t>(),
              std::numeric_limits<int64_t>::max());

    // The listing follows the stored bytes, byte 0 first: "ab" ends the hex text but is byte 0,
    // so it sorts after a txid whose byte 0 is 0x01 even though its hex text begins with "ff".
    const std::string other_hex = "ff" + std::string(60, '0') + "01";
    EXPECT_EQ(node.Outcome("prioritisetransaction", "[" + Quoted(other_hex) + ", 0, 7]"), "true");
    std::string order;
    const UniValue listed = node.Call("getprioritisedtransactions");
    for (const std::string& key : listed.Keys()) order += key.substr(0, 2);
    // Two records are left: the one whose text begins with "ff", with byte 0 equal to 0x01, and
    // then the one beginning with "00", with byte 0 equal to 0xab. The record for the large
    // priority delta is gone because its deltas returned to zero.
    EXPECT_EQ(order, "ff00");
}

TEST_F(MiningRpc, LongPollWakesOnANewBlock)
{
    MiningNode node;
    StartRPC();
    const UniValue first = node.Call("getblocktemplate", "[{" + RULES + "}]");
    const std::string longpollid = first["longpollid"].AsString();
    // The poll blocks its caller, so it runs on a second thread. The future is declared after the
    // node and is therefore destroyed first, and its destructor waits for the thread, so the node
    // cannot disappear underneath a running poll.
    auto waiting = std::async(std::launch::async, [&] {
        return node.Call("getblocktemplate", "[{" + RULES + ", \"longpollid\": " + Quoted(longpollid) + "}]");
    });
    // Still waiting after 200 ms shows that the poll did not answer with the template the client
    // already holds.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout);
    const UniValue mined = node.Call("generatetodescriptor", R"j([1, "raw(00140707070707070707070707070707070707070707)"])j");
    // The limit of 30 seconds is there to report a missed wake-up. A poll that is woken by the
    // block returns much sooner.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds{30}), std::future_status::ready);
    EXPECT_EQ(waiting.get()["previousblockhash"].AsString(), mined[0].AsString());
}

// ---- The mining interface --------------------------------------------------------------------

/** The node's mining interface with every tip wait cut to `slice` of real time. A wait that ends
 *  without a new tip moves the node clock on by the whole time asked for, as if it had passed, so
 *  a long poll runs through its minute-long slices at once. Records each wait asked for. */
class ShortWaits : public interfaces::Mining
{
public:
    // Takes ownership of the wrapped interface. The slice is stored as a double in milliseconds,
    // the same form in which waitForTipChange receives its timeout.
    ShortWaits(std::unique_ptr<interfaces::Mining> inner, std::chrono::milliseconds slice)
        : m_inner{std::move(inner)}, m_slice_ms{static_cast<double>(slice.count())}
    {
    }

    bool onTestChain() override { return m_inner->onTestChain(); }
    bool inInitialBlockDownload() override { return m_inner->inInitialBlockDownload(); }
    std::optional<interfaces::BlockRef> getTip() override { return m_inner->getTip(); }
    std::unique_ptr<interfaces::BlockTemplate> createNewBlock(const node::BlockAssemblerOptions& options) override
    {
        return m_inner->createNewBlock(options);
    }
    std::unique_ptr<interfaces::BlockTemplate> createNewBlockFromTemplate(const node::BlockAssemblerOptions& options) override
    {
        return m_inner->createNewBlockFromTemplate(options);
    }
    std::optional<interfaces::BlockRef> waitForTipChange(const uint256& current_tip, double timeout_ms) override
    {
        {
            // The lock is released before the real wait begins. Holding it longer would block
            // Waits, which the test thread calls while a poll is still asleep.
            std::lock_guard lock{m_mutex};
            m_waits.push_back(timeout_ms);
        }
        m_changed.notify_all();
        // A request for 60,000 ms with a slice of 100 ms waits 100 ms of real time. A new tip
        // still ends the wait early, and a timeout shorter than the slice is used as it is.
        const std::optional<interfaces::BlockRef> tip = m_inner->waitForTipChange(current_tip, std::min(timeout_ms, m_slice_ms));
        // The same tip as before means that the time ran out. The clock is left alone when a new
        // tip arrived, and also when the wait was interrupted and there is no tip to return.
        if (tip && tip->hash == current_tip) {
            // A wait of 60,000 ms moves the clock on by 60 seconds, and fractions of a second are
            // dropped. LongPollNode sets a mock time before any poll starts, so this advances a
            // frozen clock and does not freeze the real one.
            SetMockTime(std::chrono::seconds{GetTimeSeconds() + static_cast<int64_t>(timeout_ms / 1000)});
        }
        return tip;
    }

    /** The waits asked for so far, once there are at least `count` (or after 30 s). */
    std::vector<double> Waits(size_t count)
    {
        std::unique_lock lock{m_mutex};
        // Returns as soon as enough waits have been recorded, and a count of 0 returns
        // immediately. After a timeout the list may be shorter than asked for, so callers have to
        // check its size.
        m_changed.wait_for(lock, std::chrono::seconds{30}, [&] { return m_waits.size() >= count; });
        return m_waits;
    }

private:
    const std::unique_ptr<interfaces::Mining> m_inner;
    const double m_slice_ms;
    // Guards m_waits, which the polling thread appends to while the test thread reads it.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<double> m_waits;
};

TEST_F(MiningRpc, CommandsReachTheNodeThroughItsMiningInterface)
{
    MiningNode node;
    // Leaves the node complete except for its mining interface, so that each of the four commands
    // has to notice the gap and answer with an error before it touches the chain.
    node.Context().mining.reset();
    const std::string descriptor{R"j("raw(00140808080808080808080808080808080808080808)")j"};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"getblocktemplate", "[{" + RULES + "}]"},
        {"generatetoaddress", "[1, " + Quoted(Address(8)) + "]"},
        {"generatetodescriptor", "[1, " + descriptor + "]"},
        {"generateblock", "[" + descriptor + ", []]"},
    };
    for (const auto& [method, params] : cases) {
        EXPECT_EQ(node.Outcome(method, params), "-32603 Node miner not found") << method;
    }
    EXPECT_EQ(node.Height(), CHAIN_HEIGHT);
    // Submission goes to validation directly and needs no miner.
    EXPECT_EQ(node.Outcome("submitheader", R"(["00"])"), "-22 Block header decode failed");

    // Of a node with neither, getblocktemplate asks for the chain-state manager first, the
    // generation commands for the miner.
    node::NodeContext bare;
    // Call always passes the fixture's own node, so this variant exists to run a command with the
    // bare context.
    const auto outcome = [&](const std::string& method, const std::string& params) {
        return ::Outcome([&] {
            JSONRPCRequest request;
            request.method = method;
            request.params = Json(params);
            request.context = &bare;
            return MiningTable().execute(request);
        });
    };
    EXPECT_EQ(outcome("getblocktemplate", "[{" + RULES + "}]"), "-32603 Node chainman not found");
    EXPECT_EQ(outcome("generatetoaddress", "[1, " + Quoted(Address(8)) + "]"), "-32603 Node miner not found");
}

TEST_F(MiningRpc, MiningInterfaceTipAndWaits)
{
    MiningNode node;
    interfaces::Mining& miner = node.Miner();
    const std::optional<interfaces::BlockRef> tip = miner.getTip();
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->hash, node.Tip()->GetBlockHash());
    EXPECT_EQ(tip->height, CHAIN_HEIGHT);
    EXPECT_TRUE(miner.onTestChain());
    EXPECT_EQ(miner.inInitialBlockDownload(), node.Chainman().InInitialBlockDownload());

    // Waits that have nothing to wait for answer the current tip; a timeout that is no positive
    // number is no wait, not an endless one.
    const auto answer = [&](const uint256& from, double timeout_ms) {
        // Runs on a second thread so that a wait which does not end is reported after 30 seconds
        // together with its timeout value.
        auto wait = std::async(std::launch::async, [&] { return miner.waitForTipChange(from, timeout_ms); });
        EXPECT_EQ(wait.wait_for(std::chrono::seconds{30}), std::future_status::ready) << timeout_ms;
        const std::optional<interfaces::BlockRef> result = wait.get();
        // An interrupted wait has no tip and gives a zero hash here, which cannot equal the tip
        // the checks expect.
        return result ? result->hash : uint256{};
    };
    // Zero, negative, not-a-number and negative infinity return at once, and 1.0 runs out after a
    // millisecond. In all five cases the tip has not changed, so the answer is the tip that was
    // passed in.
    for (const double timeout_ms : {0.0, -5.0, std::nan(""), -std::numeric_limits<double>::infinity(), 1.0}) {
        EXPECT_EQ(answer(tip->hash, timeout_ms), tip->hash) << timeout_ms;
    }
    // The given hash is not the current tip, so there is already something to report and even an
    // infinite timeout returns immediately.
    EXPECT_EQ(answer(ONE, std::numeric_limits<double>::infinity()), tip->hash);

    // An endless wait (an infinite timeout is capped, not overflowed) ends with the next block.
    auto endless = std::async(std::launch::async, [&] {
        return miner.waitForTipChange(tip->hash, std::numeric_limits<double>::infinity());
    });
    EXPECT_EQ(endless.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout);
    const UniValue mined = node.Call("generatetodescriptor", R"j([1, "raw(00140909090909090909090909090909090909090909)"])j");
    ASSERT_EQ(endless.wait_for(std::chrono::seconds{30}), std::future_status::ready);
    const std::optional<interfaces::BlockRef> next = endless.get();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->hash.GetHex(), mined[0].AsString());
    EXPECT_EQ(next->height, CHAIN_HEIGHT + 1);

    // Shutdown ends a wait with no tip at all.
    auto interrupted = std::async(std::launch::async, [&] { return miner.waitForTipChange(next->hash); });
    EXPECT_EQ(interrupted.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout);
    // The signal must be raised and the waiters woken. The result is then empty, which is how a
    // caller tells shutdown from a timeout, since a timeout returns the current tip.
    node.Interrupt();
    ASSERT_EQ(interrupted.wait_for(std::chrono::seconds{30}), std::future_status::ready);
    EXPECT_FALSE(interrupted.get());
}

TEST_F(MiningRpc, MiningInterfaceTemplates)
{
    MiningNode node;
    interfaces::Mining& miner = node.Miner();
    const CTransactionRef tx = node.AddToPool(7);
    node.Args().ForceSetValue("-printpriority", "1");
    const node::BlockAssemblerOptions defaults;

    // createNewBlock lays the node's settings over the options; FromTemplate takes them as given.
    const std::unique_ptr<interfaces::BlockTemplate> with_settings = miner.createNewBlock(defaults);
    const std::unique_ptr<interfaces::BlockTemplate> as_given = miner.createNewBlockFromTemplate(defaults);
    ASSERT_TRUE(with_settings);
    ASSERT_TRUE(as_given);
    // One entry for the coinbase and one for the transaction. The options passed in were defaults,
    // so the priorities come from the -printpriority setting, which the second template ignores.
    EXPECT_EQ(with_settings->transactionPriorities().size(), 2u);
    EXPECT_TRUE(as_given->transactionPriorities().empty());

    for (const interfaces::BlockTemplate* tmpl : {with_settings.get(), as_given.get()}) {
        const CBlock& block = tmpl->block();
        EXPECT_EQ(block.hashPrevBlock, node.Tip()->GetBlockHash());
        ASSERT_EQ(block.vtx.size(), 2u);
        EXPECT_EQ(block.vtx[1]->GetHash(), tx->GetHash());
        // Entry 0 belongs to the coinbase and holds the negated total of the fees, and the
        // following entries hold the fee of each transaction.
        EXPECT_EQ(tmpl->transactionFees(), (std::vector<CAmount>{-100'000, 100'000}));
        EXPECT_EQ(tmpl->transactionSigops().size(), 2u);
        // The commitment handed out is the one in the coinbase.
        const std::vector<unsigned char>& commitment = tmpl->coinbaseCommitment();
        ASSERT_FALSE(commitment.empty());
        const std::vector<CTxOut>& outputs = block.vtx[0]->vout;
        // Searches the outputs by content, so the check does not depend on the position of the
        // commitment in the coinbase.
        EXPECT_TRUE(std::any_of(outputs.begin(), outputs.end(), [&](const CTxOut& out) {
            return std::vector<unsigned char>(out.scriptPubKey.begin(), out.scriptPubKey.end()) == commitment;
        }));
    }

    node::BlockAssemblerOptions without_pool;
    without_pool.use_mempool = false;
    // Without the pool the block holds just its coinbase, although a transaction is waiting there.
    EXPECT_EQ(miner.createNewBlockFromTemplate(without_pool)->block().vtx.size(), 1u);
}

TEST_F(MiningRpc, MiningInterfaceWaitsForTheFirstTip)
{
    {
        MiningNode node{/*empty=*/true};
        interfaces::Mining& miner = node.Miner();
        EXPECT_FALSE(miner.getTip());
        // Building from given options does not wait for a tip and answers null. createNewBlock,
        // tested below, waits instead.
        EXPECT_EQ(miner.createNewBlockFromTemplate({}), nullptr);
        const std::string gbt = node.Outcome("getblocktemplate", "[{" + RULES + "}]");
        // An empty node makes getblocktemplate fail an internal check, reported with code -1 and
        // the text of the failed condition. The search for that text avoids depending on the rest
        // of the message.
        EXPECT_EQ(gbt.rfind("-1 ", 0), 0u) << gbt;
        EXPECT_NE(gbt.find("miner.getTip()"), std::string::npos) << gbt;

        auto waiting = std::async(std::launch::async, [&] { return miner.createNewBlock({}); });
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout);
        // Processing genesis gives the node its first tip, which releases the waiting thread. The
        // template it returns then builds on genesis.
        ASSERT_TRUE(node.Process(Params().GenesisBlock()));
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds{30}), std::future_status::ready);
        const std::unique_ptr<interfaces::BlockTemplate> tmpl = waiting.get();
        ASSERT_TRUE(tmpl);
        EXPECT_EQ(tmpl->block().hashPrevBlock, Params().GenesisBlock().GetHash());
    }
    {
        // A new node is needed because the first one now has a tip and createNewBlock would not
        // wait there.
        MiningNode node{/*empty=*/true};
        auto waiting = std::async(std::launch::async, [&] { return node.Miner().createNewBlock({}); });
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds{200}), std::future_status::timeout);
        node.Interrupt();
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds{30}), std::future_status::ready);
        // Interrupting the wait gives a null template, so callers have to check the pointer before
        // using it.
        EXPECT_EQ(waiting.get(), nullptr);
    }
}

// ---- Long polls ------------------------------------------------------------------------------

/** A node whose tip waits last 100 ms of real time, on a tip of its own (the template cache is
 *  process-wide and would otherwise see another test's template on the same shared chain). */
class LongPollNode
{
public:
    // `payout` is 40 hex digits for a 20-byte key hash. Different digits give a different block,
    // hence a tip that no cached template belongs to.
    explicit LongPollNode(const std::string& payout)
    {
        auto waits = std::make_unique<ShortWaits>(interfaces::MakeMiningInterface(m_node.Context()),
                                                  std::chrono::milliseconds{100});
        // A plain pointer to the wrapper, which the node context owns from the next line on. It
        // stays valid as long as the context's mining interface is not replaced.
        m_waits = waits.get();
        m_node.Context().mining = std::move(waits);
        // The clock has to be frozen before the first poll, because the wrapper moves it forward
        // from its current value.
        SetMockTime(std::chrono::seconds{int64_t{m_node.Tip()->nTime} + 100});
        m_node.Call("generatetodescriptor", "[1, \"raw(0014" + payout + ")\"]");
        StartRPC();
    }

    /** Starts a long poll with `longpollid`. */
    std::future<UniValue> Poll(const std::string& longpollid)
    {
        // The id is copied into the lambda because the thread outlives this call. `longpollid` is
        // JSON text, so a string id arrives with its quotes and a numeric id without them. This
        // object must outlive the returned future.
        return std::async(std::launch::async, [this, longpollid] {
            return m_node.Call("getblocktemplate", "[{" + RULES + ", \"longpollid\": " + longpollid + "}]");
        });
    }

    MiningNode m_node;
    ShortWaits* m_waits{nullptr};
};

std::vector<std::string> Txids(const UniValue& tmpl)
{
    std::vector<std::string> ids;
    for (const UniValue& tx : tmpl["transactions"].Values()) ids.push_back(tx["txid"].AsString());
    return ids;
}

TEST_F(MiningRpc, LongPollAnswersAPoolChangeAtTheEndOfASlice)
{
    // The pool changes while the poll waits, or had already changed since the template the
    // client holds; either way the poll answers at the end of its first minute.
    for (const bool during : {true, false}) {
        SCOPED_TRACE(during ? "during the poll" : "before the poll");
        // Each pass gets its own payout and so its own tip. With a shared tip, the second pass
        // could receive the template cached by the first.
        LongPollNode poll{std::string(40, during ? 'a' : 'b')};
        MiningNode& node = poll.m_node;
        const UniValue held = node.Call("getblocktemplate", "[{" + RULES + "}]");
        ASSERT_TRUE(Txids(held).empty());
        CTransactionRef tx;
        if (!during) tx = node.AddToPool(8);
        std::future<UniValue> waiting = poll.Poll(Quoted(held["longpollid"].AsString()));
        if (during) {
            // Waits until the poll has recorded its first wait. Adding the transaction earlier
            // could let the pool change before the poll starts, which is the other case of this
            // loop.
            ASSERT_FALSE(poll.m_waits->Waits(1).empty());
            tx = node.AddToPool(8);
        }
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds{30}), std::future_status::ready);
        const UniValue answer = waiting.get();
        // The minute has passed on the node clock, so the cached template is rebuilt with the pool.
        EXPECT_EQ(Txids(answer), std::vector<std::string>{tx->GetHash().GetHex()});
        // The tip is unchanged, so it was the pool and not a block that ended the poll.
        EXPECT_EQ(answer["previousblockhash"].AsString(), held["previousblockhash"].AsString());
        EXPECT_EQ(answer["longpollid"].AsString(),
                  held["previousblockhash"].AsString() + std::to_string(node.Pool().TransactionsUpdatedCount()));
        const std::vector<double> waits = poll.m_waits->Waits(1);
        ASSERT_FALSE(waits.empty());
        // The first wait is a full minute and any later one lasts ten seconds. Later waits are
        // allowed because the transaction may arrive only after the first 100 ms of real time have
        // run out.
        EXPECT_EQ(waits[0], 60'000.0);
        for (size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], 10'000.0) << i;
    }
}

TEST_F(MiningRpc, LongPollWithNothingChangingWaitsUntilABlock)
{
    LongPollNode poll{std::string(40, 'c')};
    MiningNode& node = poll.m_node;
    const UniValue held = node.Call("getblocktemplate", "[{" + RULES + "}]");
    // A numeric id waits on the current tip and the cached template's counter, as the string
    // id of that template does.
    for (const std::string& longpollid : {Quoted(held["longpollid"].AsString()), std::string{"1"}}) {
        SCOPED_TRACE(longpollid);
        // Waits accumulate over both passes, so the second pass has to count from the number
        // already recorded.
        const size_t before = poll.m_waits->Waits(0).size();
        std::future<UniValue> waiting = poll.Poll(longpollid);
        // A minute, then slices of ten seconds, with the pool and the tip as they were.
        const std::vector<double> waits = poll.m_waits->Waits(before + 3);
        ASSERT_GE(waits.size(), before + 3);
        EXPECT_EQ(waits[before], 60'000.0);
        EXPECT_EQ(waits[before + 1], 10'000.0);
        EXPECT_EQ(waits[before + 2], 10'000.0);
        // A timeout of zero just asks whether the poll has answered. After three slices without a
        // change it must still be waiting.
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds{0}), std::future_status::timeout);

        const UniValue mined = node.Call("generatetodescriptor", "[1, \"raw(0014" + std::string(40, 'd') + ")\"]");
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds{30}), std::future_status::ready);
        EXPECT_EQ(waiting.get()["previousblockhash"].AsString(), mined[0].AsString());
        // The next round waits on the new tip.
        const UniValue fresh = node.Call("getblocktemplate", "[{" + RULES + "}]");
        // The request also fills the cache for the new tip. The second pass polls with the number
        // 1, which stands for the current tip and the counter of the cached template, so a fresh
        // template has to be there before that poll begins.
        ASSERT_EQ(fresh["previousblockhash"].AsString(), mined[0].AsString());
    }
}

} // namespace

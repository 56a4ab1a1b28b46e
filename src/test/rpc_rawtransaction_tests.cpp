// The raw-transaction commands called through a command table with a node context: a regtest
// chain stored and connected with undo data, a pool with one transaction, and outputs locked by
// ML-DSA-87 keys and a 2-of-3 ML-DSA-87 policy whose keys the tests hold.

#include <common/args.h>
#include <consensus/weight_limit.h>
#include <core_io.h>
#include <http/httpserver.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <kernel/chain.h>
#include <kernel/merkleblock.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/undo.h>
#include <psbt.h>
#include <rpc/client.h>
#include <rpc/mldsa_merge.h>
#include <rpc/rawtransaction.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/key_io.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <test/util/chain_builder.h>
#include <test/util/chain_driver.h>
#include <test/util/data_file.h>
#include <test/util/http_client.h>
#include <test/util/rpc_call.h>
#include <test/util/script_spend.h>
#include <test/util/stored_block.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/hex.h>
#include <util/streams.h>
#include <util/strencodings.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <set>
#include <tuple>
#include <string>
#include <vector>

namespace {

using script_test::Bytes;
using script_test::MlDsaKey;
using script_test::TestMlDsaKey;
using test_chain::ChainBuilder;
using test_chain::ChainDriver;
using test_chain::KeyKind;
using test_chain::WalletCoin;

constexpr int32_t UNIFIED_ALL = SIGHASH_UNIFIED | SIGHASH_ALL;
constexpr CAmount FEE{100'000};

/** A hash value whose bytes are all `b`. */
template <typename Blob>
Blob Filled(unsigned char b)
{
    Blob blob;
    std::fill(blob.begin(), blob.end(), b);
    return blob;
}

using test::Json;

/** The three policy keys in the order of their key hashes, which is the policy's slot order. */
std::vector<const MlDsaKey*> PolicyKeys()
{
    std::vector<const MlDsaKey*> keys{&TestMlDsaKey(2, 31), &TestMlDsaKey(2, 32), &TestMlDsaKey(2, 33)};
    std::sort(keys.begin(), keys.end(), [](const MlDsaKey* a, const MlDsaKey* b) { return a->key_hash < b->key_hash; });
    return keys;
}

CScript PolicyScript()
{
    std::vector<uint256> hashes;
    for (const MlDsaKey* key : PolicyKeys()) hashes.push_back(key->key_hash);
    return *MlDsaPolicyScript(2, hashes.data(), hashes.size(), 1, 2);
}

uint256 UnifiedHash(const CMutableTransaction& tx, unsigned int input, const std::vector<CTxOut>& spent)
{
    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::vector<CTxOut>(spent), /*force=*/true);
    uint256 hash;
    EXPECT_TRUE(SignatureHashUnified(hash, CScript(), tx, input, UNIFIED_ALL, SigVersion::WITNESS_V0, txdata, nullptr,
                                     MissingDataBehavior::FAIL));
    return hash;
}

Bytes SlotItem(const MlDsaKey& key, const uint256& msg)
{
    Bytes sig;
    EXPECT_TRUE(key.kind->Sign(key.secret, msg, sig));
    Bytes item = key.pubkey;
    item.insert(item.end(), sig.begin(), sig.end());
    return item;
}

/** Whether input `i` of `tx` spends `spent[i]` under the consensus script rules. */
bool Spends(const CMutableTransaction& tx, unsigned int i, const std::vector<CTxOut>& spent)
{
    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::vector<CTxOut>(spent), /*force=*/true);
    const MutableTransactionSignatureChecker checker(&tx, i, spent[i].nValue, txdata, MissingDataBehavior::FAIL);
    return VerifyScript(tx.vin[i].scriptSig, spent[i].scriptPubKey, &tx.vin[i].scriptWitness, STANDARD_SCRIPT_VERIFY_FLAGS,
                        checker);
}

/** An ML-DSA-87 key descriptor with its secp256k1 private key, from which the seed is derived. */
std::string MlDsaKeyDescriptor() { return "mldsa87(" + EncodeSecret(script_test::TestKey(4)) + ")"; }

/** A 2-of-3 ML-DSA-87 policy over keys 5, 6 and 7. Its ML-DSA keys come from the private keys,
 *  so it expands only with all three. */
std::string MlDsaPolicyDescriptor()
{
    std::string text = "mldsapolicy87(2";
    for (unsigned char n : {5, 6, 7}) text += "," + EncodeSecret(script_test::TestKey(n));
    return text + ")";
}

CScript DescriptorScript(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    const auto descs = ParseDescriptors(text, keys, error);
    if (descs.size() != 1) throw std::runtime_error("descriptor: " + error);
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!descs[0]->Expand(0, keys, scripts, out) || scripts.size() != 1) throw std::runtime_error("expand: " + text);
    return scripts[0];
}

/** The chain, the pool and the command table, built once for the whole suite. */
struct Node {
    ChainBuilder chain;
    ChainDriver driver{chain.Params(), /*with_mempool=*/true};
    node::NodeContext context;
    CRPCCommandTable table;

    //! Confirmed in the tip block: pays the policy, a single ML-DSA-87 key and a P2WPKH output.
    CTransactionRef funding;
    WalletCoin funding_coin;
    CBlockIndex* funding_block{nullptr};
    CTransactionRef pool_tx;
    //! Confirmed below the funding block: a coinbase and three transactions.
    CBlock proof_block;
    int proof_height{0};

    void Connect(const CBlock& block)
    {
        chain.Add(block);
        BlockValidationState state;
        if (!driver.Connect(block, state)) throw std::runtime_error("connect: " + state.ToString());
    }

    Node()
    {
        // Five coinbases mature: three for the proof block, the funding and the pool transaction.
        for (int i = 0; i < 105; ++i) Connect(chain.MakeBlock(chain.Tip(), {}));
        std::vector<CTransactionRef> proof_txs;
        for (int i = 0; i < 3; ++i) proof_txs.push_back(chain.Split(chain.TakeCoin(), 1, FEE));
        proof_block = chain.MakeBlock(chain.Tip(), proof_txs);
        Connect(proof_block);
        proof_height = driver.Tip()->nHeight;
        const WalletCoin coin = funding_coin = chain.TakeCoin();
        const CAmount each = (coin.out.nValue - FEE) / 5;
        funding = chain.Spend({coin}, {CTxOut{each, PolicyScript()}, CTxOut{each, MlDsaKeyScript(TestMlDsaKey(2, 41).key_hash, 1, 2)},
                                       CTxOut{each, chain.ScriptFor(KeyKind::ECDSA_P2WPKH)},
                                       CTxOut{each, DescriptorScript(MlDsaKeyDescriptor())},
                                       CTxOut{each, DescriptorScript(MlDsaPolicyDescriptor())}});
        Connect(chain.MakeBlock(chain.Tip(), {funding}));
        funding_block = driver.Tip();

        const WalletCoin pool_coin = chain.TakeCoin();
        pool_tx = chain.Spend({pool_coin}, {CTxOut{pool_coin.out.nValue - FEE, chain.ScriptFor(KeyKind::ECDSA_P2WPKH)}});
        {
            CTxMemPool& pool = *driver.Mempool();
            LOCK2(cs_main, pool.cs);
            auto changes = CTxMemPool::StagedChanges::Create(pool);
            changes->StageNewEntry(pool_tx, FEE, /*time=*/1, /*entry_height=*/driver.Tip()->nHeight + 1, pool.GetSequence(), {}, true, 0, 0, LockPoints{});
            changes->Commit();
        }

        RegisterRawTransactionRpcCommands(table);
        RegisterTxoutProofRpcCommands(table);
        // The context borrows the driver's components; ~Node hands them back before either dies.
        // Last, so that nothing can throw once the context holds them: a constructor that throws
        // runs no ~Node, and both owners would free them.
        context.chainman.reset(&driver.Chainman());
        context.mempool.reset(driver.Mempool());
    }
    ~Node()
    {
        (void)context.chainman.release();
        (void)context.mempool.release();
    }

    UniValue Call(const std::string& method, const UniValue& params)
    {
        return table.execute(test::Request(method, params, &context));
    }
    UniValue Call(const std::string& method, const std::string& params) { return Call(method, Json(params)); }

    /** The result as compact JSON, or "code message" of the thrown JSON error. */
    std::string Outcome(const std::string& method, const std::string& params)
    {
        try {
            return Call(method, params).Serialize();
        } catch (const UniValue& error) {
            return test::ErrorOutcome(error);
        }
    }
};

class RawTransactionRpc : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        s_node = new Node();
    }
    static void TearDownTestSuite()
    {
        delete s_node;
        s_node = nullptr;
    }
    static Node* s_node;
    Node& N() { return *s_node; }
};
Node* RawTransactionRpc::s_node{nullptr};

std::string Quoted(const uint256& hash) { return "\"" + hash.GetHex() + "\""; }

TEST_F(RawTransactionRpc, GetRawTransactionRefusals)
{
    const std::string genesis_coinbase = Quoted(N().chain.Params().GenesisBlock().hashMerkleRoot);
    const std::string pool_tx = Quoted(N().pool_tx->GetHash().ToUint256());
    const std::string funding_block = Quoted(N().funding_block->GetBlockHash());
    const std::string unknown = Quoted(Filled<uint256>(7));
    const struct {
        std::string params;
        std::string outcome;
    } cases[] = {
        // The genesis test comes before every other argument is read.
        {"[" + genesis_coinbase + ", \"x\", " + unknown + "]",
         "-5 The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved"},
        {"[\"abcd\"]", "-8 parameter 1 must be of length 64 (not 4, for 'abcd')"},
        {"[" + pool_tx + ", \"x\"]", "-3 JSON value of type string is not of expected type number"},
        {"[" + pool_tx + ", 0, " + unknown + "]", "-5 Block hash not found"},
        {"[" + unknown + "]",
         "-5 No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries. Use "
         "gettransaction for wallet transactions."},
        // A given block is searched alone: the pool is not consulted.
        {"[" + pool_tx + ", 1, " + funding_block + "]",
         "-5 No such transaction found in the provided block. Use gettransaction for wallet transactions."},
    };
    for (const auto& c : cases) EXPECT_EQ(N().Outcome("getrawtransaction", c.params), c.outcome) << c.params;
}

TEST_F(RawTransactionRpc, GetRawTransactionFromPool)
{
    const CTransactionRef& tx = N().pool_tx;
    const std::string txid = Quoted(tx->GetHash().ToUint256());
    // A negative verbosity and false both give the hex form.
    for (const std::string verbosity : {"", ", 0", ", false", ", -1"}) {
        EXPECT_EQ(N().Call("getrawtransaction", "[" + txid + verbosity + "]").AsString(), EncodeHexTransaction(*tx));
    }
    for (const std::string verbosity : {"true", "1", "2", "7"}) {
        const UniValue result = N().Call("getrawtransaction", "[" + txid + ", " + verbosity + "]");
        EXPECT_EQ(result["txid"].AsString(), tx->GetHash().ToUint256().GetHex());
        EXPECT_EQ(result["hex"].AsString(), EncodeHexTransaction(*tx));
        for (const char* absent : {"blockhash", "confirmations", "time", "blocktime", "fee", "in_active_chain"}) {
            EXPECT_TRUE(result[absent].IsNull()) << absent << " at verbosity " << verbosity;
        }
        EXPECT_TRUE(result["vin"][0]["prevout"].IsNull());
    }
}

TEST_F(RawTransactionRpc, GetRawTransactionFromBlock)
{
    const CTransactionRef& tx = N().funding;
    const std::string args = Quoted(tx->GetHash().ToUint256()) + ", 2, " + Quoted(N().funding_block->GetBlockHash());
    const UniValue result = N().Call("getrawtransaction", "[" + args + "]");

    const std::vector<std::string> keys{"in_active_chain", "txid", "hash", "version", "size", "vsize", "weight", "locktime",
                                        "vin", "vout", "fee", "hex", "blockhash", "confirmations", "time", "blocktime"};
    EXPECT_EQ(result.Keys(), keys);
    EXPECT_TRUE(result["in_active_chain"].IsTrue());
    EXPECT_EQ(result["confirmations"].getInt<int>(), 1);
    EXPECT_EQ(result["blocktime"].getInt<int64_t>(), int64_t{N().funding_block->nTime});
    CAmount paid{0};
    for (const CTxOut& out : tx->vout) paid += out.nValue;
    EXPECT_EQ(result["fee"].GetValStr(), AmountToUniValue(N().funding_coin.out.nValue - paid).GetValStr());
    const UniValue& prevout = result["vin"][0]["prevout"];
    EXPECT_TRUE(prevout["generated"].IsTrue());
    EXPECT_EQ(prevout["height"].getInt<int>(), N().funding_coin.height);
    EXPECT_EQ(prevout["value"].GetValStr(), AmountToUniValue(N().funding_coin.out.nValue).GetValStr());
    EXPECT_EQ(prevout["scriptPubKey"]["hex"].AsString(), HexStr(N().chain.ScriptFor(KeyKind::ECDSA_P2WPKH)));

    // The coinbase spends nothing recorded in undo data: neither fee nor prevout.
    CBlock block;
    ASSERT_TRUE(N().driver.Chainman().m_blockman.ReadBlock(block, *N().funding_block));
    const UniValue coinbase = N().Call(
        "getrawtransaction", "[" + Quoted(block.vtx[0]->GetHash().ToUint256()) + ", 2, " + Quoted(N().funding_block->GetBlockHash()) + "]");
    EXPECT_TRUE(coinbase["fee"].IsNull());
    EXPECT_TRUE(coinbase["vin"][0]["prevout"].IsNull());
    EXPECT_EQ(coinbase["confirmations"].getInt<int>(), 1);
}

// Undo data with fewer records than the block has spending transactions is corruption: the
// reply is the corruption error, never a read past the records.
TEST_F(RawTransactionRpc, GetRawTransactionShortUndoData)
{
    CBlockIndex& entry = *N().funding_block;
    node::BlockManager& blockman = N().driver.Chainman().m_blockman;
    const unsigned int undo_pos = WITH_LOCK(::cs_main, return entry.nUndoPos);
    {
        LOCK(cs_main);
        entry.nStatus &= ~BLOCK_HAVE_UNDO;
        BlockValidationState state;
        ASSERT_TRUE(blockman.WriteBlockUndo(CBlockUndo{}, state, entry)) << state.ToString();
    }
    const std::string args = Quoted(N().funding->GetHash().ToUint256()) + ", 2, " + Quoted(entry.GetBlockHash());
    EXPECT_EQ(N().Outcome("getrawtransaction", "[" + args + "]"),
              "-32603 Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.");
    // Verbosity 1 needs no undo data.
    EXPECT_TRUE(N().Call("getrawtransaction", "[" + Quoted(N().funding->GetHash().ToUint256()) + ", 1, " + Quoted(entry.GetBlockHash()) + "]")
                    .IsObject());
    LOCK(cs_main);
    entry.nUndoPos = undo_pos;
}

TEST_F(RawTransactionRpc, CreateThenDecode)
{
    const std::string txid = N().funding->GetHash().ToUint256().GetHex();
    const std::string address = DestinationToAddress(WitnessV0KeyHash{Filled<uint160>(3)});
    const std::string inputs = "[{\"txid\":\"" + txid + "\",\"vout\":2}]";
    // The object form and the array form of the same outputs give the same transaction.
    const std::string as_object = "{\"data\":\"00010203\",\"" + address + "\":\"0.5\"}";
    const std::string as_array = "[{\"data\":\"00010203\"},{\"" + address + "\":0.5}]";
    const std::string hex = N().Call("createrawtransaction", "[" + inputs + ", " + as_object + ", 7]").AsString();
    EXPECT_EQ(N().Call("createrawtransaction", "[" + inputs + ", " + as_array + ", 7]").AsString(), hex);

    const UniValue decoded = N().Call("decoderawtransaction", "[\"" + hex + "\"]");
    EXPECT_EQ(decoded["version"].getInt<int>(), 2);
    EXPECT_EQ(decoded["locktime"].getInt<int>(), 7);
    EXPECT_EQ(decoded["vin"][0]["txid"].AsString(), txid);
    EXPECT_EQ(decoded["vin"][0]["vout"].getInt<int>(), 2);
    EXPECT_EQ(decoded["vin"][0]["sequence"].getInt<int64_t>(), 0xfffffffd);
    EXPECT_EQ(decoded["vout"][0]["scriptPubKey"]["hex"].AsString(), "6a0400010203");
    EXPECT_EQ(decoded["vout"][0]["value"].GetValStr(), "0.00000000");
    EXPECT_EQ(decoded["vout"][1]["scriptPubKey"]["address"].AsString(), address);
    EXPECT_EQ(decoded["vout"][1]["value"].GetValStr(), "0.50000000");
    for (const char* absent : {"hex", "fee", "blockhash", "confirmations"}) EXPECT_TRUE(decoded[absent].IsNull()) << absent;

    const struct {
        std::string method;
        std::string params;
        std::string outcome;
    } refusals[] = {
        {"decoderawtransaction", "[\"\"]", "-22 TX decode failed"},
        {"decoderawtransaction", "[\"abc\"]", "-22 TX decode failed"},
        {"decoderawtransaction", "[\"" + hex + "00\"]", "-22 TX decode failed"},
        {"createrawtransaction", "[" + inputs + ", [{\"" + address + "\":1},{\"" + address + "\":2}]]",
         "-8 Invalid parameter, duplicated address: " + address},
        {"createrawtransaction", "[[{\"txid\":\"" + txid + "\",\"vout\":0,\"sequence\":4294967295}], {}, 0, true]",
         "-8 Invalid parameter combination: Sequence number(s) contradict replaceable option"},
        {"createrawtransaction", "[[], {}, 4294967296]", "-8 Invalid parameter, locktime out of range"},
        {"createrawtransaction", "[[], null]", "-8 Invalid parameter, output argument must be non-null"},
    };
    for (const auto& c : refusals) EXPECT_EQ(N().Outcome(c.method, c.params), c.outcome) << c.params;
}

// --- ML-DSA witness merging -------------------------------------------------------------------

/** A transaction spending the funding's policy (input 0) and single-key output (input 1), with
 *  the unsigned witness stacks left to the tests. */
struct Spending {
    CMutableTransaction tx;
    std::vector<CTxOut> spent;
    uint256 msg0;
    uint256 msg1;

    explicit Spending(const CTransaction& funding)
    {
        tx.vin.emplace_back(COutPoint{funding.GetHash(), 0});
        tx.vin.emplace_back(COutPoint{funding.GetHash(), 1});
        tx.vout.emplace_back(funding.vout[0].nValue + funding.vout[1].nValue - FEE, funding.vout[2].scriptPubKey);
        spent = {funding.vout[0], funding.vout[1]};
        msg0 = UnifiedHash(tx, 0, spent);
        msg1 = UnifiedHash(tx, 1, spent);
    }

    /** A copy whose policy slots `signers` are signed (by the policy keys in slot order, or by
     *  `foreign` at that slot) and whose single-key input carries `single`. */
    CMutableTransaction Copy(const std::vector<size_t>& signers, const MlDsaKey* foreign = nullptr,
                             const MlDsaWitnessStack& single = {}) const
    {
        CMutableTransaction copy = tx;
        const auto keys = PolicyKeys();
        copy.vin[0].scriptWitness.stack.assign(3, Bytes{});
        for (size_t slot : signers) copy.vin[0].scriptWitness.stack[slot] = SlotItem(foreign ? *foreign : *keys[slot], msg0);
        copy.vin[1].scriptWitness.stack = single;
        return copy;
    }
};

std::string HexArray(const std::vector<CMutableTransaction>& copies)
{
    std::string out = "[[";
    for (size_t i = 0; i < copies.size(); ++i) out += (i ? ",\"" : "\"") + EncodeHexTransaction(CTransaction(copies[i])) + "\"";
    return out + "]]";
}

CMutableTransaction Decode(const UniValue& hex)
{
    CMutableTransaction tx;
    EXPECT_TRUE(DecodeHexTransaction(tx, hex.AsString(), false, true));
    return tx;
}

MlDsaWitnessStack SingleWitness(const MlDsaKey& key, const uint256& msg)
{
    Bytes sig;
    EXPECT_TRUE(key.kind->Sign(key.secret, msg, sig));
    return {key.pubkey, sig};
}

// Three copies of a 2-of-3 ML-DSA-87 policy spend, each signed by a different key, combine into
// a transaction whose inputs both spend: the third signature is not taken, because the policy
// needs exactly two. The single-key input takes the first copy whose witness verifies.
TEST_F(RawTransactionRpc, CombineMlDsaCopiesIntoSpend)
{
    const Spending spending(*N().funding);
    const MlDsaKey& single = TestMlDsaKey(2, 41);
    const MlDsaWitnessStack forged{single.pubkey, Bytes(4627, 0x55)};
    const std::vector<CMutableTransaction> copies{spending.Copy({0}, nullptr, forged), spending.Copy({1}),
                                                  spending.Copy({2}, nullptr, SingleWitness(single, spending.msg1))};
    const CMutableTransaction combined = Decode(N().Call("combinerawtransaction", HexArray(copies)));

    ASSERT_EQ(combined.vin.size(), 2U);
    const auto& slots = combined.vin[0].scriptWitness.stack;
    ASSERT_EQ(slots.size(), 3U);
    EXPECT_EQ(slots[0], copies[0].vin[0].scriptWitness.stack[0]);
    EXPECT_EQ(slots[1], copies[1].vin[0].scriptWitness.stack[1]);
    EXPECT_TRUE(slots[2].empty());
    EXPECT_EQ(combined.vin[1].scriptWitness.stack, copies[2].vin[1].scriptWitness.stack);
    EXPECT_TRUE(Spends(combined, 0, spending.spent));
    EXPECT_TRUE(Spends(combined, 1, spending.spent));

    // One copy holding one signature is still partial, and is returned as such.
    const CMutableTransaction partial = Decode(N().Call("combinerawtransaction", HexArray({spending.Copy({2})})));
    EXPECT_EQ(partial.vin[0].scriptWitness.stack, spending.Copy({2}).vin[0].scriptWitness.stack);
    EXPECT_FALSE(Spends(partial, 0, spending.spent));
}

TEST_F(RawTransactionRpc, CombineRefusals)
{
    const Spending spending(*N().funding);
    // A signature that verifies, by a key the policy does not name at that slot.
    const MlDsaKey& outsider = TestMlDsaKey(2, 50);
    CMutableTransaction bad_sig = spending.Copy({1});
    bad_sig.vin[0].scriptWitness.stack[1].back() ^= 1;
    CMutableTransaction short_stack = spending.Copy({1});
    short_stack.vin[0].scriptWitness.stack.pop_back();
    CMutableTransaction unknown_input = spending.Copy({0});
    unknown_input.vin.insert(unknown_input.vin.begin(), CTxIn{COutPoint{Txid::FromUint256(Filled<uint256>(9)), 0}});

    const std::string failed = "-25 Unable to combine Dilithium slot witnesses";
    const struct {
        std::string name;
        std::string params;
        std::string outcome;
    } cases[] = {
        {"foreign key", HexArray({spending.Copy({0}), spending.Copy({1}, &outsider)}), failed},
        {"foreign key alone", HexArray({spending.Copy({2}, &outsider)}), failed},
        {"bad signature", HexArray({spending.Copy({0}), bad_sig}), failed},
        {"fewer slots than keys", HexArray({spending.Copy({0}), short_stack}), failed},
        {"unsigned copy", HexArray({spending.Copy({0}), spending.tx}), failed},
        {"unknown input", HexArray({unknown_input}), "-25 Input not found or already spent"},
        {"no copies", "[[]]", "-22 Missing transactions"},
        {"second copy undecodable", "[[\"" + EncodeHexTransaction(CTransaction(spending.tx)) + "\", \"00\"]]",
         "-22 TX decode failed for tx 1. Make sure the tx has at least one input."},
    };
    for (const auto& c : cases) EXPECT_EQ(N().Outcome("combinerawtransaction", c.params), c.outcome) << c.name;
}

// The merge itself, below the command: stacks against the policy they claim to spend.
TEST(MlDsaPolicyMerge, ChecksStacksAgainstThePolicy)
{
    const auto keys = PolicyKeys();
    const auto policy = MatchMlDsaPolicyScript(PolicyScript());
    ASSERT_TRUE(policy);
    const uint256 msg = Filled<uint256>(0x42);
    auto stack = [&](const std::vector<size_t>& signers) {
        MlDsaWitnessStack s(3);
        for (size_t slot : signers) s[slot] = SlotItem(*keys[slot], msg);
        return s;
    };
    const MlDsaWitnessStack empty(3);
    EXPECT_EQ(MergeMlDsaPolicyWitnesses(*policy, {empty, empty}, msg), empty);
    // Positions fill from later copies; a position signed twice keeps the first copy's item.
    EXPECT_EQ(MergeMlDsaPolicyWitnesses(*policy, {stack({0}), stack({2})}, msg), stack({0, 2}));
    EXPECT_EQ(MergeMlDsaPolicyWitnesses(*policy, {stack({1}), stack({1, 2})}, msg), stack({1, 2}));
    // No more than k signatures, in copy order.
    EXPECT_EQ(MergeMlDsaPolicyWitnesses(*policy, {stack({2}), stack({0, 1})}, msg), stack({0, 2}));

    const std::vector<uint8_t> short_msg(31, 0x42);
    MlDsaWitnessStack swapped = stack({0});
    std::swap(swapped[0], swapped[1]);
    const struct {
        const char* name;
        std::vector<MlDsaWitnessStack> stacks;
    } refusals[] = {
        {"no stacks", {}},
        {"two items for three keys", {MlDsaWitnessStack(2)}},
        {"a key at another key's slot", {swapped}},
        {"an ML-DSA-44 sized item", {MlDsaWitnessStack{Bytes(3732, 1), {}, {}}}},
    };
    for (const auto& c : refusals) EXPECT_FALSE(MergeMlDsaPolicyWitnesses(*policy, c.stacks, msg)) << c.name;
    EXPECT_FALSE(MergeMlDsaPolicyWitnesses(*policy, {stack({0})}, short_msg));
}

// --- decodepsbt -------------------------------------------------------------------------------

/** The fee a PSBT shows: every input's spent output known and in range, else nothing. */
std::optional<CAmount> ExpectedFee(const PartiallySignedTransaction& psbt)
{
    CAmount in{0};
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        CTxOut utxo;
        if (!psbt.InputUtxo(utxo, static_cast<int>(i))) return std::nullopt;
        in += utxo.nValue;
    }
    CAmount out{0};
    for (const CTxOut& txout : psbt.tx->vout) out += txout.nValue;
    return in - out;
}

TEST_F(RawTransactionRpc, DecodePsbtPublicVectors)
{
    const UniValue vectors = ReadTestDataJson("psbt/bip174_371.json");
    size_t with_fee{0};
    for (const char* bip : {"bip174", "bip371"}) {
        for (const UniValue& vector : vectors[bip]["valid"].Values()) {
            const std::string& base64 = vector["base64"].AsString();
            SCOPED_TRACE(vector["description"].AsString());
            PartiallySignedTransaction psbt;
            std::string error;
            ASSERT_TRUE(DecodeBase64Psbt(psbt, base64, error)) << error;
            const UniValue decoded = N().Call("decodepsbt", "[\"" + base64 + "\"]");
            const std::vector<std::string> head{"tx", "global_xpubs", "psbt_version", "proprietary", "unknown", "inputs", "outputs"};
            EXPECT_TRUE(std::equal(head.begin(), head.end(), decoded.Keys().begin()));
            EXPECT_EQ(decoded["tx"]["txid"].AsString(), CTransaction(*psbt.tx).GetHash().ToUint256().GetHex());
            EXPECT_EQ(decoded["inputs"].size(), psbt.inputs.size());
            EXPECT_EQ(decoded["outputs"].size(), psbt.outputs.size());
            const std::optional<CAmount> fee = ExpectedFee(psbt);
            if (fee) {
                ++with_fee;
                EXPECT_EQ(decoded["fee"].GetValStr(), AmountToUniValue(*fee).GetValStr());
            } else {
                EXPECT_TRUE(decoded["fee"].IsNull());
            }
        }
    }
    EXPECT_GT(with_fee, 2U);
}

// Fields whose text forms are easy to get subtly wrong: key-path text with "h", fingerprints in
// stored order, x-only keys and leaf hashes unreversed, and sighash names with the unified flag.
TEST_F(RawTransactionRpc, DecodePsbtFieldTexts)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Filled<uint256>(1)), 0});
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Filled<uint256>(2)), 1});
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(Filled<uint256>(3)), 2});
    mtx.vout.emplace_back(5000, CScript() << OP_TRUE);
    PartiallySignedTransaction psbt(mtx);
    psbt.inputs[0].witness_utxo = CTxOut{4000, CScript() << OP_TRUE};
    psbt.inputs[0].sighash = 0x21;
    KeyOriginInfo origin;
    for (unsigned char i = 0; i < 4; ++i) origin.fingerprint[i] = static_cast<unsigned char>(0xd9 + i);
    origin.path = {0x8000002c, 0x80000000, 5};
    const CPubKey pubkey = script_test::TestKey(1).GetPubKey();
    psbt.inputs[0].bip32_derivs.emplace(pubkey, origin);
    Bytes leaf(32);
    for (unsigned char i = 0; i < 32; ++i) leaf[i] = static_cast<unsigned char>(i + 1);
    const XOnlyPubKey xonly{pubkey};
    psbt.inputs[1].taproot_bip32_derivs.emplace(xonly, std::make_pair(std::set<uint256>{uint256(leaf)}, KeyOriginInfo{}));
    psbt.inputs[1].sighash = 0x101;
    // A finalized input keeps nothing but its final scripts.
    psbt.inputs[2].final_scriptwitness.stack = {{}, {0xab}};
    psbt.inputs[2].witness_utxo = CTxOut{0, CScript() << OP_TRUE};

    const UniValue decoded = N().Call("decodepsbt", "[\"" + EncodeBase64Psbt(psbt) + "\"]");
    const UniValue& in0 = decoded["inputs"][0];
    EXPECT_EQ(in0["sighash"].AsString(), "ALL|UNIFIED");
    EXPECT_EQ(in0["bip32_derivs"][0]["master_fingerprint"].AsString(), "d9dadbdc");
    EXPECT_EQ(in0["bip32_derivs"][0]["path"].AsString(), "m/44h/0h/5");
    EXPECT_EQ(in0["bip32_derivs"][0]["pubkey"].AsString(), HexStr(pubkey));
    const UniValue& in1 = decoded["inputs"][1];
    EXPECT_EQ(in1["sighash"].AsString(), "ALL");
    EXPECT_EQ(in1["taproot_bip32_derivs"][0]["pubkey"].AsString(), HexStr(xonly));
    EXPECT_EQ(in1["taproot_bip32_derivs"][0]["path"].AsString(), "m");
    EXPECT_EQ(in1["taproot_bip32_derivs"][0]["leaf_hashes"][0].AsString(), HexStr(leaf));
    EXPECT_EQ(decoded["inputs"][2].Serialize(), R"({"witness_utxo":{"amount":0.00000000,"scriptPubKey":{"asm":"1","desc":"raw(51)#8lvh9jxk","hex":"51","type":"nonstandard"}},"final_scriptwitness":["","ab"]})");
    // The second input's spent output is unknown: no fee.
    EXPECT_TRUE(decoded["fee"].IsNull());
    EXPECT_EQ(decoded["outputs"][0].Serialize(), "{}");
    EXPECT_EQ(decoded["global_xpubs"].Serialize() + decoded["proprietary"].Serialize() + decoded["unknown"].Serialize(), "[][]{}");

    // Outputs worth more than the known inputs give a negative fee.
    psbt.inputs[1].witness_utxo = CTxOut{0, CScript() << OP_TRUE};
    EXPECT_EQ(N().Call("decodepsbt", "[\"" + EncodeBase64Psbt(psbt) + "\"]")["fee"].GetValStr(), "-0.00001000");
    // A spent amount beyond the money range makes the fee unknown.
    psbt.inputs[1].witness_utxo.nValue = MAX_MONEY + 1;
    EXPECT_TRUE(N().Call("decodepsbt", "[\"" + EncodeBase64Psbt(psbt) + "\"]")["fee"].IsNull());
}

TEST_F(RawTransactionRpc, DecodePsbtRefusals)
{
    CMutableTransaction mtx;
    const std::string base64 = EncodeBase64Psbt(PartiallySignedTransaction(mtx));
    const struct {
        std::string text;
        std::string outcome;
    } cases[] = {
        {"", "-22 TX decode failed DataStream::read(): end of data: iostream error"},
        {base64 + "\n", "-22 TX decode failed invalid base64"},
        {"cHNidP8=", "-22 TX decode failed Separator is missing at the end of the global map: iostream error"},
        // The unsigned transaction claims 4 GiB that the text does not hold.
        {"cHNidP8BAP7/////AAAAAAAAAAAAAA==", "-22 TX decode failed ReadCompactSize(): size too large: iostream error"},
    };
    for (const auto& c : cases) EXPECT_EQ(N().Outcome("decodepsbt", "[" + UniValue(c.text).Serialize() + "]"), c.outcome) << c.text;
}

// --- Transaction inclusion proofs ------------------------------------------------------------

std::string IdsArray(const std::vector<CTransactionRef>& txs)
{
    std::string out = "[";
    for (size_t i = 0; i < txs.size(); ++i) out += (i ? "," : "") + Quoted(txs[i]->GetHash().ToUint256());
    return out + "]";
}

TEST_F(RawTransactionRpc, TxoutProofRoundTrips)
{
    const CBlock& block = N().proof_block;
    const std::string block_hash = Quoted(GetBlockIdentity(block));
    const std::string ids = IdsArray({block.vtx[3], block.vtx[1]});

    // Found through the coin set, or in the given block: the same proof, and it proves the ids in
    // block order.
    const UniValue proof = N().Call("gettxoutproof", "[" + ids + "]");
    EXPECT_EQ(N().Call("gettxoutproof", "[" + ids + ", " + block_hash + "]").AsString(), proof.AsString());
    const std::string expected = "[\"" + block.vtx[1]->GetHash().ToUint256().GetHex() + "\",\"" +
                                 block.vtx[3]->GetHash().ToUint256().GetHex() + "\"]";
    EXPECT_EQ(N().Call("verifytxoutproof", "[\"" + proof.AsString() + "\"]").Serialize(), expected);

    const UniValue witness = N().Call("gettxoutproof", "[" + ids + ", " + block_hash + ", {\"prove_witness\": true}]");
    EXPECT_EQ(witness["proven"]["blockheight"].getInt<int>(), N().proof_height);
    const UniValue verified = N().Call("verifytxoutproof", "[\"" + witness["proof"].AsString() + "\", {\"verify_witness\": true}]");
    EXPECT_EQ(verified["blockheight"].getInt<int>(), N().proof_height);
    EXPECT_EQ(verified["confirmations"].getInt<int>(), 2);
    EXPECT_EQ(verified["blockhash"].AsString(), GetBlockIdentity(block).GetHex());
    const std::string proven_txs = "[{\"wtxid\":\"" + block.vtx[1]->GetWitnessId().ToUint256().GetHex() + "\",\"blockindex\":1}," +
                                   "{\"wtxid\":\"" + block.vtx[3]->GetWitnessId().ToUint256().GetHex() + "\",\"blockindex\":3}]";
    EXPECT_EQ(verified["tx"].Serialize(), proven_txs);

    // The coinbase's witness leaf is zero: its proof reports the coinbase's id instead.
    const UniValue coinbase = N().Call("gettxoutproof", "[" + IdsArray({block.vtx[0]}) + ", " + block_hash + ", {\"prove_witness\": true}]");
    const UniValue coinbase_verified = N().Call("verifytxoutproof", "[\"" + coinbase["proof"].AsString() + "\", {\"verify_witness\": true}]");
    EXPECT_EQ(coinbase_verified["tx"].Serialize(),
              "[{\"wtxid\":\"" + block.vtx[0]->GetHash().ToUint256().GetHex() + "\",\"blockindex\":0}]");
}

// A witness tree over fewer leaves than the block has transactions can present an inner node of
// the real tree as a leaf: the root, and so the commitment, still match. Such a proof proves
// nothing.
// A stored block whose transactions no longer match its header (one bit of its last byte changed
// on disk) answers as getblock does, the damage named, for each command that shows its contents;
// its data stays, for the user to see the damage again.
TEST_F(RawTransactionRpc, ADamagedStoredBlockAnswersItsDamage)
{
    const CBlock& block = N().proof_block;
    node::BlockManager& blockman = N().driver.Chainman().m_blockman;
    CBlockIndex& entry = *WITH_LOCK(::cs_main, return blockman.LookupBlockIndex(GetBlockIdentity(block)));
    test::FlipStoredBlockBit(blockman, entry, block);
    const std::string block_hash = Quoted(GetBlockIdentity(block));
    const std::string damage =
        "-20 Block " + GetBlockIdentity(block).GetHex() + " stored on disk is damaged: bad-txnmrklroot";
    for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
             {"getrawtransaction", "[" + Quoted(block.vtx[1]->GetHash().ToUint256()) + ", 0, " + block_hash + "]"},
             {"gettxoutproof", "[" + IdsArray({block.vtx[1]}) + ", " + block_hash + "]"},
         }) {
        EXPECT_EQ(N().Outcome(method, params).rfind(damage, 0), 0u) << method << ": " << N().Outcome(method, params);
    }
    {
        LOCK(cs_main);
        EXPECT_TRUE(entry.nStatus & BLOCK_HAVE_DATA);
        EXPECT_FALSE(blockman.m_dropped_data.contains(&entry));
    }
    // The suite's later cases read the block again.
    test::FlipStoredBlockBit(blockman, entry, block);
}

TEST_F(RawTransactionRpc, ForgedWitnessProofIsRefused)
{
    const CBlock& block = N().proof_block;
    ASSERT_EQ(block.vtx.size(), 4U);
    const UniValue witness = N().Call("gettxoutproof", "[" + IdsArray({block.vtx[3]}) + ", " +
                                                           Quoted(GetBlockIdentity(block)) + ", {\"prove_witness\": true}]");
    const std::vector<unsigned char> bytes = *TryParseHex<unsigned char>(witness["proof"].AsString());
    CMerkleBlock proof;
    SpanReader reader{bytes};
    proof.UnserializeWithWitness(reader);

    std::vector<uint256> leaves{uint256{}};
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetWitnessId().ToUint256());
    // The two inner nodes of the four-leaf tree, the second posing as the wtxid of transaction 1.
    const std::vector<uint256> inner{CPartialMerkleTree::CalcHash(1, 0, leaves), CPartialMerkleTree::CalcHash(1, 1, leaves)};
    proof.m_witness_txn = CPartialMerkleTree(inner, {false, true});
    DataStream forged;
    proof.SerializeWithWitness(forged);

    const UniValue verified = N().Call("verifytxoutproof", "[\"" + HexStr(forged) + "\", {\"verify_witness\": true}]");
    EXPECT_EQ(verified.Serialize(), "{}");
    // The genuine proof still verifies.
    EXPECT_EQ(N().Call("verifytxoutproof", "[\"" + witness["proof"].AsString() + "\", {\"verify_witness\": true}]")["tx"].size(), 1U);
}

TEST_F(RawTransactionRpc, TxoutProofRefusals)
{
    const CBlock& block = N().proof_block;
    const std::string block_hash = Quoted(GetBlockIdentity(block));
    const std::string tx1 = Quoted(block.vtx[1]->GetHash().ToUint256());
    const std::string spent_coinbase = Quoted(N().funding_coin.outpoint.hash.ToUint256());
    const struct {
        std::string method;
        std::string params;
        std::string outcome;
    } cases[] = {
        {"gettxoutproof", "[[]]", "-8 Parameter 'txids' cannot be empty"},
        {"gettxoutproof", "[[" + tx1 + "," + tx1 + "]]", "-8 Invalid parameter, duplicated txid: " + block.vtx[1]->GetHash().ToUint256().GetHex()},
        {"gettxoutproof", "[[" + tx1 + "], " + Quoted(Filled<uint256>(5)) + "]", "-5 Block not found"},
        // Its only output was spent, and there is no transaction index.
        {"gettxoutproof", "[[" + spent_coinbase + "]]", "-5 Transaction not yet in block"},
        {"gettxoutproof", "[[" + tx1 + "], " + Quoted(N().funding_block->GetBlockHash()) + "]",
         "-5 Not all transactions found in specified or retrieved block"},
        {"verifytxoutproof", "[\"\"]", "-8 proof must be hexadecimal string (not '')"},
        {"verifytxoutproof", "[\"00\"]", "-1 DataStream::read(): end of data: iostream error"},
    };
    for (const auto& c : cases) EXPECT_EQ(N().Outcome(c.method, c.params), c.outcome) << c.params;
}

// With a transaction index, a confirmed transaction is found without a block hash, and the reply
// for one not found tells a lagging index from a complete one.
TEST_F(RawTransactionRpc, LookupsThroughTheTransactionIndex)
{
    // The index resolves its directory through the node's options even when kept in memory.
    test::TempDir dir;
    ArgsManager args;
    args.AddArg("-datadir", "", ArgsManager::ANY_VALUE, OptionsCategory::OPTIONS);
    args.ForceSetValue("-datadir", fs::PathToString(dir.path()));
    args.SetActiveNetwork("regtest");
    struct IndexGuard {
        node::NodeContext& context;
        ~IndexGuard()
        {
            if (g_txindex) {
                g_txindex->Interrupt();
                g_txindex->Stop();
                g_txindex.reset();
            }
            context.args = nullptr;
        }
    } guard{N().context};
    N().context.args = &args;
    g_txindex = std::make_unique<TxIndex>(interfaces::MakeChainInterface(N().context), /*n_cache_size=*/1 << 20,
                                          /*f_memory=*/true);
    ASSERT_TRUE(g_txindex->Init());

    const std::string spent_coinbase = Quoted(N().funding_coin.outpoint.hash.ToUint256());
    const std::string unknown = Quoted(Filled<uint256>(7));
    const std::string hint = ". Use gettransaction for wallet transactions.";
    EXPECT_EQ(N().Outcome("getrawtransaction", "[" + spent_coinbase + "]"),
              "-5 No such mempool transaction. Blockchain transactions are still in the process of being indexed" + hint);

    ASSERT_TRUE(g_txindex->StartBackgroundSync());
    for (int i = 0; i < 3000 && !g_txindex->GetSummary().synced; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{10});
    ASSERT_TRUE(g_txindex->GetSummary().synced);

    const UniValue found = N().Call("getrawtransaction", "[" + spent_coinbase + ", 1]");
    EXPECT_EQ(found["txid"].AsString(), N().funding_coin.outpoint.hash.ToUint256().GetHex());
    const std::string found_block = "\"" + found["blockhash"].AsString() + "\"";
    EXPECT_EQ(N().Call("getrawtransaction", "[" + spent_coinbase + ", 0, " + found_block + "]").AsString(),
              found["hex"].AsString());
    // The pool is still asked first.
    EXPECT_EQ(N().Call("getrawtransaction", "[" + Quoted(N().pool_tx->GetHash().ToUint256()) + "]").AsString(),
              EncodeHexTransaction(*N().pool_tx));
    EXPECT_EQ(N().Outcome("getrawtransaction", "[" + unknown + "]"), "-5 No such mempool or blockchain transaction" + hint);
    // The index places the funding elsewhere: that is no answer for the block given.
    EXPECT_EQ(N().Outcome("getrawtransaction", "[" + Quoted(N().funding->GetHash().ToUint256()) + ", 0, " +
                                                   Quoted(GetBlockIdentity(N().proof_block)) + "]"),
              "-5 No such transaction found in the provided block" + hint);

    // Its outputs are all spent, so only the index finds the block for a proof.
    const UniValue proof = N().Call("gettxoutproof", "[[" + spent_coinbase + "]]");
    EXPECT_EQ(N().Call("verifytxoutproof", "[\"" + proof.AsString() + "\"]").Serialize(),
              "[\"" + N().funding_coin.outpoint.hash.ToUint256().GetHex() + "\"]");
    EXPECT_EQ(N().Outcome("gettxoutproof", "[[" + unknown + "]]"), "-5 Transaction not yet in block");
}

// --- Signing with keys, decoding scripts -----------------------------------------------------

/** A transaction spending the funding's outputs `vouts` into one P2WPKH output, unsigned. */
CMutableTransaction SpendFunding(const CTransaction& funding, const std::vector<uint32_t>& vouts, CAmount fee = FEE)
{
    CMutableTransaction tx;
    CAmount in{0};
    for (uint32_t vout : vouts) {
        tx.vin.emplace_back(COutPoint{funding.GetHash(), vout});
        in += funding.vout[vout].nValue;
    }
    tx.vout.emplace_back(in - fee, funding.vout[2].scriptPubKey);
    return tx;
}

std::string Str(const std::string& text) { return UniValue(text).Serialize(); }

TEST_F(RawTransactionRpc, SignRawTransactionWithKey)
{
    const CTransaction& funding = *N().funding;
    const std::string wif = EncodeSecret(script_test::TestKey(1));
    const std::string hex = EncodeHexTransaction(CTransaction(SpendFunding(funding, {2, 1})));

    // The key-hash input is signed; the ML-DSA input cannot be signed with a curve key.
    const UniValue result = N().Call("signrawtransactionwithkey", "[" + Str(hex) + ", [" + Str(wif) + "]]");
    EXPECT_FALSE(result["complete"].AsBool());
    ASSERT_EQ(result["errors"].size(), 1U);
    EXPECT_EQ(result["errors"][0]["vout"].getInt<int>(), 1);
    const CMutableTransaction signed_tx = Decode(result["hex"]);
    EXPECT_TRUE(Spends(signed_tx, 0, {funding.vout[2], funding.vout[1]}));

    // Signing a complete transaction again changes nothing.
    const std::string single = EncodeHexTransaction(CTransaction(SpendFunding(funding, {2})));
    const UniValue first = N().Call("signrawtransactionwithkey", "[" + Str(single) + ", [" + Str(wif) + "], null, \"ALL|UNIFIED\"]");
    EXPECT_TRUE(first["complete"].AsBool());
    EXPECT_EQ(first["fee"].GetValStr(), "0.00100000");
    const UniValue again = N().Call("signrawtransactionwithkey", "[" + Str(first["hex"].AsString()) + ", []]");
    EXPECT_TRUE(again["complete"].AsBool());
    EXPECT_EQ(again["hex"].AsString(), first["hex"].AsString());

    const std::string bad_key = wif.substr(0, wif.size() - 1) + (wif.back() == 'x' ? "y" : "x");
    const struct {
        std::string params;
        std::string outcome;
    } cases[] = {
        // The refusal never repeats the key text.
        {"[" + Str(single) + ", [" + Str(bad_key) + "]]", "-5 Invalid private key"},
        {"[" + Str(single) + ", [], null, \"ALL|FOO\"]", "-8 'ALL|FOO' is not a valid sighash parameter."},
        {"[\"00\", []]", "-22 TX decode failed. Make sure the tx has at least one input."},
    };
    for (const auto& c : cases) EXPECT_EQ(N().Outcome("signrawtransactionwithkey", c.params), c.outcome) << c.params;
    // An input whose coin is known nowhere is an error of that input, not of the call; without
    // every spent output the unified hash of the other input cannot be made either.
    CMutableTransaction unknown = SpendFunding(funding, {2});
    unknown.vin.emplace_back(COutPoint{Txid::FromUint256(Filled<uint256>(8)), 0});
    const UniValue partial = N().Call("signrawtransactionwithkey", "[" + Str(EncodeHexTransaction(CTransaction(unknown))) + ", [" + Str(wif) + "]]");
    ASSERT_EQ(partial["errors"].size(), 2U);
    EXPECT_EQ(partial["errors"][1]["error"].AsString(), "Input not found or already spent");
    EXPECT_FALSE(partial["complete"].AsBool());
    EXPECT_TRUE(partial["fee"].IsNull());
}

TEST_F(RawTransactionRpc, DecodeScriptWrapping)
{
    const std::string mldsa = HexStr(MlDsaKeyScript(TestMlDsaKey(2, 41).key_hash, 1, 2));
    const std::string policy = HexStr(PolicyScript());
    const std::string p2wpkh = HexStr(N().chain.ScriptFor(KeyKind::ECDSA_P2WPKH));
    const CPubKey compressed = script_test::TestKey(2).GetPubKey();
    const std::string p2pk = HexStr(CScript() << std::vector<unsigned char>(compressed.begin(), compressed.end()) << OP_CHECKSIG);
    const struct {
        std::string hex;
        std::string type;
        bool address;
        bool p2sh;
        bool segwit;
    } cases[] = {
        {"", "nonstandard", false, true, true},
        {mldsa, "checkmodernsig", true, false, false},
        {policy, "checkmodernpolicy", true, false, false},
        {"6a0401020304", "nulldata", false, false, false},
        {p2wpkh, "witness_v0_keyhash", true, true, false},
        {p2pk, "pubkey", false, true, true},
        // An opcode of the OP_SUCCESS range in an otherwise plain script.
        {"51bb", "nonstandard", false, false, false},
    };
    for (const auto& c : cases) {
        const UniValue r = N().Call("decodescript", "[" + Str(c.hex) + "]");
        EXPECT_EQ(r["type"].AsString(), c.type) << c.hex;
        EXPECT_EQ(!r["address"].IsNull(), c.address) << c.hex;
        EXPECT_EQ(!r["p2sh"].IsNull(), c.p2sh) << c.hex;
        EXPECT_EQ(!r["segwit"].IsNull(), c.segwit) << c.hex;
    }
    // A public key wraps as the key hash of that key.
    const UniValue wrapped = N().Call("decodescript", "[" + Str(p2pk) + "]");
    EXPECT_EQ(wrapped["segwit"]["hex"].AsString(), HexStr(ScriptForDestination(WitnessV0KeyHash(compressed))));
    EXPECT_EQ(N().Outcome("decodescript", "[\"abc\"]"), "-8 argument must be hexadecimal string (not 'abc')");
}

// --- PSBT workflow ----------------------------------------------------------------------------

TEST_F(RawTransactionRpc, PsbtWorkflowSignsAndFinalizes)
{
    const CTransaction& funding = *N().funding;
    const std::string wif = EncodeSecret(script_test::TestKey(1));
    const std::string inputs = "[{\"txid\":\"" + funding.GetHash().ToUint256().GetHex() + "\",\"vout\":2}]";
    const std::string outputs = "[{\"" + DestinationToAddress(WitnessV0KeyHash(Filled<uint160>(4))) + "\":\"" +
                                AmountToUniValue(funding.vout[2].nValue - FEE).GetValStr() + "\"}]";

    const std::string created = N().Call("createpsbt", "[" + inputs + ", " + outputs + "]").AsString();
    const std::string raw = N().Call("createrawtransaction", "[" + inputs + ", " + outputs + "]").AsString();
    EXPECT_EQ(N().Call("converttopsbt", "[" + Str(raw) + "]").AsString(), created);
    EXPECT_EQ(N().Call("analyzepsbt", "[" + Str(created) + "]")["next"].AsString(), "updater");

    // The coin is found in the coin set: a key-hash output becomes the witness UTXO.
    const std::string updated = N().Call("utxoupdatepsbt", "[" + Str(created) + "]").AsString();
    const UniValue decoded = N().Call("decodepsbt", "[" + Str(updated) + "]");
    EXPECT_EQ(decoded["inputs"][0]["witness_utxo"]["scriptPubKey"]["hex"].AsString(), HexStr(funding.vout[2].scriptPubKey));
    EXPECT_EQ(decoded["fee"].GetValStr(), "0.00100000");
    // A descriptor with its private key still makes the updater add no signature.
    const std::string annotated =
        N().Call("utxoupdatepsbt", "[" + Str(updated) + ", [" + Str("wpkh(" + wif + ")") + "]]").AsString();
    EXPECT_TRUE(N().Call("decodepsbt", "[" + Str(annotated) + "]")["inputs"][0]["final_scriptwitness"].IsNull());
    const UniValue analysed = N().Call("analyzepsbt", "[" + Str(annotated) + "]");
    EXPECT_TRUE(analysed["inputs"][0]["has_utxo"].IsTrue());
    EXPECT_EQ(analysed["fee"].GetValStr(), "0.00100000");

    const UniValue processed = N().Call("descriptorprocesspsbt", "[" + Str(updated) + ", [" + Str("wpkh(" + wif + ")") + "]]");
    ASSERT_TRUE(processed["complete"].AsBool());
    const CMutableTransaction spend = Decode(processed["hex"]);
    EXPECT_TRUE(Spends(spend, 0, {funding.vout[2]}));
    EXPECT_EQ(N().Call("analyzepsbt", "[" + Str(processed["psbt"].AsString()) + "]")["next"].AsString(), "extractor");

    const UniValue finalized = N().Call("finalizepsbt", "[" + Str(processed["psbt"].AsString()) + "]");
    EXPECT_TRUE(finalized["complete"].AsBool());
    EXPECT_EQ(finalized["hex"].AsString(), processed["hex"].AsString());
    EXPECT_TRUE(N().Call("finalizepsbt", "[" + Str(processed["psbt"].AsString()) + ", false]")["hex"].IsNull());

    // Combining the signed copy with the unsigned one keeps the signature.
    const std::string combined = N().Call("combinepsbt", "[[" + Str(updated) + ", " + Str(processed["psbt"].AsString()) + "]]").AsString();
    EXPECT_TRUE(N().Call("finalizepsbt", "[" + Str(combined) + "]")["complete"].AsBool());

    // Not finalized: signed, but not complete and not extracted.
    const UniValue unfinished = N().Call("descriptorprocesspsbt", "[" + Str(updated) + ", [" + Str("wpkh(" + wif + ")") + "], {\"finalize\": false}]");
    EXPECT_FALSE(unfinished["complete"].AsBool());
    EXPECT_TRUE(unfinished["hex"].IsNull());
}

TEST_F(RawTransactionRpc, PsbtRefusals)
{
    const CTransaction& funding = *N().funding;
    const std::string txid = funding.GetHash().ToUint256().GetHex();
    const std::string a = N().Call("createpsbt", "[[{\"txid\":\"" + txid + "\",\"vout\":0}], []]").AsString();
    const std::string b = N().Call("createpsbt", "[[{\"txid\":\"" + txid + "\",\"vout\":1}], [], 7]").AsString();
    CMutableTransaction signed_tx = SpendFunding(funding, {2});
    signed_tx.vin[0].scriptWitness.stack = {{1}};
    const std::string signed_hex = EncodeHexTransaction(CTransaction(signed_tx));
    const std::string prev = EncodeHexTransaction(funding);
    const struct {
        std::string method;
        std::string params;
        std::string outcome;
    } cases[] = {
        {"combinepsbt", "[[]]", "-8 Parameter 'txs' cannot be empty"},
        {"combinepsbt", "[[" + Str(a) + ", " + Str(b) + "]]", "-8 PSBTs not compatible (different transactions)"},
        {"combinepsbt", "[[" + Str(a) + ", \"x\"]]", "-22 TX decode failed invalid base64"},
        {"joinpsbts", "[[" + Str(a) + "]]", "-8 At least two PSBTs are required to join PSBTs."},
        {"joinpsbts", "[[" + Str(a) + ", " + Str(a) + "]]", "-8 Input " + txid + ":0 exists in multiple PSBTs"},
        {"converttopsbt", "[" + Str(signed_hex) + "]", "-22 Inputs must not have scriptSigs and scriptWitnesses"},
        {"converttopsbt", "[" + Str(signed_hex) + ", false, false]", "-22 TX decode failed"},
        {"utxoupdatepsbt", "[" + Str(a) + ", [], [" + Str(prev) + ", " + Str(prev) + "]]", "-22 Duplicate txids in prev_txs " + txid},
        {"utxoupdatepsbt", "[" + Str(a) + ", [], [\"00\"]]", "-22 TX decode failed: 00 Make sure the prev tx has at least one input."},
        {"descriptorprocesspsbt", "[" + Str(a) + ", [], {\"sighashtype\": \"DEFAULT|UNIFIED\"}]",
         "-8 'DEFAULT|UNIFIED' is not a valid sighash parameter."},
        {"descriptorprocesspsbt", "[" + Str(a) + ", [], {\"sighash\": \"ALL\"}]", "-3 Unexpected key sighash"},
    };
    for (const auto& c : cases) EXPECT_EQ(N().Outcome(c.method, c.params), c.outcome) << c.method << " " << c.params;

    // An options object and the positional flags together: the command answers with its help.
    EXPECT_EQ(N().Outcome("descriptorprocesspsbt", "[" + Str(a) + ", [], {}, true]").substr(0, 24), "-1 descriptorprocesspsbt");
    // With permitsigdata the signatures go and the PSBT is the unsigned one.
    EXPECT_EQ(N().Call("converttopsbt", "[" + Str(signed_hex) + ", true]").AsString(),
              EncodeBase64Psbt(PartiallySignedTransaction(SpendFunding(funding, {2}))));

    // Joining: every input and output, version and lock time as the rules pick them.
    PartiallySignedTransaction joined;
    std::string error;
    ASSERT_TRUE(DecodeBase64Psbt(joined, N().Call("joinpsbts", "[[" + Str(a) + ", " + Str(b) + "]]").AsString(), error)) << error;
    EXPECT_EQ(joined.tx->vin.size(), 2U);
    EXPECT_EQ(joined.tx->nLockTime, 0U);
    EXPECT_EQ(joined.tx->version, 2U);

    // A PSBT that spends a data-carrier output is not valid.
    CMutableTransaction spends_data;
    spends_data.vin.emplace_back(COutPoint{Txid::FromUint256(Filled<uint256>(6)), 0});
    spends_data.vout.emplace_back(1, CScript() << OP_TRUE);
    PartiallySignedTransaction psbt(spends_data);
    psbt.inputs[0].witness_utxo = CTxOut{10, CScript() << OP_RETURN};
    EXPECT_EQ(N().Call("analyzepsbt", "[" + Str(EncodeBase64Psbt(psbt)) + "]").Serialize(),
              R"({"next":"creator","error":"PSBT is not valid. Input 0 spends unspendable output"})");

    // An ML-DSA input whose spent output is known lacks nothing but its signature.
    CMutableTransaction spends_mldsa;
    spends_mldsa.vin.emplace_back(COutPoint{Txid::FromUint256(Filled<uint256>(7)), 0});
    spends_mldsa.vout.emplace_back(1, CScript() << OP_TRUE);
    PartiallySignedTransaction mldsa_psbt(spends_mldsa);
    mldsa_psbt.inputs[0].witness_utxo = CTxOut{10, MlDsaKeyScript(Filled<uint256>(8), 1, 1)};
    const UniValue mldsa_analysed = N().Call("analyzepsbt", "[" + Str(EncodeBase64Psbt(mldsa_psbt)) + "]");
    EXPECT_EQ(mldsa_analysed["next"].AsString(), "signer");
    EXPECT_EQ(mldsa_analysed["inputs"][0]["next"].AsString(), "signer");
    EXPECT_TRUE(mldsa_analysed["inputs"][0]["has_utxo"].AsBool());
    EXPECT_EQ(mldsa_analysed["fee"].GetValStr(), "0.00000009");
}

// A PSBT that no request could carry back to the server is refused, naming the limit, by the
// command that would hand it out; one that fits is returned, and the request that sends it back
// to walletprocesspsbt passes the server's body limit. Each part fits on its own.
TEST_F(RawTransactionRpc, APsbtOverTheRequestLimitIsNotHandedOut)
{
    const std::optional<int64_t> limit = CurrentMaxRequestBodySize();
    ASSERT_TRUE(limit);
    const size_t largest = static_cast<size_t>(*limit - REQUEST_ENVELOPE_ALLOWANCE);
    const auto over = [&](size_t size) {
        return "PSBT of " + std::to_string(size) + " bytes in base64 exceeds the server's request body limit of " +
               std::to_string(*limit) + " bytes";
    };
    EXPECT_EQ(PsbtOverRequestLimit(largest), std::nullopt);
    EXPECT_EQ(PsbtOverRequestLimit(largest + 1), std::optional<std::string>{over(largest + 1)});
    EXPECT_EQ(PsbtOverRequestLimit(static_cast<size_t>(*limit)), std::optional<std::string>{over(*limit)});

    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(Filled<uint256>(9)), 0});
    tx.vout.emplace_back(1, CScript() << OP_TRUE);
    // A PSBT with one unknown entry of `filler` bytes, in base64.
    const auto padded = [&](unsigned char key, size_t filler) {
        PartiallySignedTransaction psbt{tx};
        psbt.unknown[{0xf0, key}] = std::vector<unsigned char>(filler, key);
        return EncodeBase64Psbt(psbt);
    };
    // Base64 takes 4 bytes for 3: two parts of 45% of the limit in raw bytes join to 120% of it.
    const size_t part_bytes = static_cast<size_t>(*limit) * 45 / 100;
    const std::string a = padded(1, part_bytes);
    const std::string b = padded(2, part_bytes);
    ASSERT_LE(a.size(), largest);
    const std::string outcome = N().Outcome("combinepsbt", "[[" + Str(a) + ", " + Str(b) + "]]");
    EXPECT_EQ(outcome.substr(0, 11), "-1 PSBT of ") << outcome.substr(0, 200);
    EXPECT_NE(outcome.find("request body limit of " + std::to_string(*limit) + " bytes"), std::string::npos)
        << outcome.substr(0, 200);
    EXPECT_EQ(N().Call("combinepsbt", "[[" + Str(a) + ", " + Str(a) + "]]").AsString(), a);

    // At the boundary: the largest PSBT is handed out, the next larger one (3 more raw bytes, 4
    // more in base64) is not.
    ASSERT_EQ(largest % 4, 0U);
    const size_t raw_at_boundary = largest / 4 * 3;
    const size_t raw_a = a.size() / 4 * 3 - static_cast<size_t>(std::count(a.end() - 2, a.end(), '='));
    const size_t filler = part_bytes + raw_at_boundary - raw_a;
    const std::string fits = padded(1, filler);
    const std::string too_big = padded(1, filler + 3);
    ASSERT_EQ(fits.size(), largest);
    ASSERT_EQ(too_big.size(), largest + 4);
    EXPECT_TRUE(N().Call("combinepsbt", "[[" + Str(fits) + ", " + Str(fits) + "]]").AsString() == fits);
    // Compared in part, so that a PSBT handed out is not printed whole.
    EXPECT_EQ(N().Outcome("combinepsbt", "[[" + Str(too_big) + ", " + Str(too_big) + "]]").substr(0, 200),
              "-1 " + over(largest + 4));

    // The request that sends the largest one back, with every argument, is read by the server.
    test::TestHttpServer server{{}};
    ASSERT_TRUE(server.ok());
    RegisterHTTPHandler("/", true, [](HTTPRequest* req, const std::string&) {
        req->WriteReply(200, std::to_string(req->ReadBody().size()));
        return true;
    });
    const std::string request = R"({"jsonrpc": "2.0", "id": 1, "method": "walletprocesspsbt", "params": [)" +
                                Str(fits) + R"(, true, "ALL|ANYONECANPAY", true, true]})";
    const test::HttpReply reply{test::RoundTrip(server.port(), test::BuildRequest("POST", "/", request))};
    UnregisterHTTPHandler("/", true);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, std::to_string(request.size()));
}

// --- The command tables -----------------------------------------------------------------------

// Both tables register their commands in their fixed order, every description renders its help,
// and the console's conversion table lists exactly the arguments that are not strings.
TEST_F(RawTransactionRpc, TablesAndConversionRows)
{
    CRPCCommandTable table;
    RegisterRawTransactionRpcCommands(table);
    RegisterTxoutProofRpcCommands(table);
    const std::vector<std::string> order{"getrawtransaction", "createrawtransaction", "decoderawtransaction", "decodescript",
                                         "combinerawtransaction", "signrawtransactionwithkey", "decodepsbt", "combinepsbt",
                                         "finalizepsbt", "createpsbt", "converttopsbt", "utxoupdatepsbt",
                                         "descriptorprocesspsbt", "joinpsbts", "analyzepsbt", "gettxoutproof", "verifytxoutproof"};
    std::vector<std::string> listed = table.listCommands();
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = order;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    JSONRPCRequest help;
    help.method = "help";
    help.params = UniValue(UniValue::VARR);
    for (const std::string& method : order) {
        const std::string text = table.HelpText(method, help);
        EXPECT_EQ(text.substr(0, method.size()), method) << text;
    }

    using Row = std::tuple<std::string, int, std::string>;
    std::multiset<Row> server;
    const UniValue rows = table.ListArgTables(help);
    for (const UniValue& row : rows.Values()) {
        if (!row[3].AsBool()) server.emplace(row[0].AsString(), row[1].getInt<int>(), row[2].AsString());
    }
    const std::set<std::string> ours(order.begin(), order.end());
    std::multiset<Row> client;
    for (const RpcConvertRow& row : g_rpc_convert_rows) {
        if (ours.contains(std::string{row.m_method})) client.emplace(std::string{row.m_method}, row.m_position, std::string{row.m_name});
    }
    EXPECT_EQ(server, client);
}

// Keys derived from the descriptors sign ML-DSA inputs, a single key and a 2-of-3 policy, into
// a transaction that spends both.
TEST_F(RawTransactionRpc, DescriptorProcessPsbtSignsMlDsaInputs)
{
    const CTransaction& funding = *N().funding;
    const std::string txid = funding.GetHash().ToUint256().GetHex();
    const std::string created =
        N().Call("createpsbt", "[[{\"txid\":\"" + txid + "\",\"vout\":3},{\"txid\":\"" + txid + "\",\"vout\":4}], [{\"" +
                                   DestinationToAddress(WitnessV0KeyHash(Filled<uint160>(4))) + "\":\"" +
                                   AmountToUniValue(2 * funding.vout[3].nValue - FEE).GetValStr() + "\"}]]")
            .AsString();
    const std::vector<CTxOut> spent{funding.vout[3], funding.vout[4]};

    // Without the policy's descriptor: the single-key input is signed, the policy input is not.
    const UniValue one = N().Call("descriptorprocesspsbt", "[" + Str(created) + ", [" + Str(MlDsaKeyDescriptor()) + "]]");
    EXPECT_FALSE(one["complete"].AsBool());
    const UniValue one_decoded = N().Call("decodepsbt", "[" + Str(one["psbt"].AsString()) + "]");
    EXPECT_EQ(one_decoded["inputs"][0]["final_scriptwitness"].size(), 2U);
    EXPECT_TRUE(one_decoded["inputs"][1]["final_scriptwitness"].IsNull());

    const UniValue two = N().Call("descriptorprocesspsbt", "[" + Str(created) + ", [" + Str(MlDsaKeyDescriptor()) + ", " +
                                                               Str(MlDsaPolicyDescriptor()) + "]]");
    ASSERT_TRUE(two["complete"].AsBool());
    const CMutableTransaction spend = Decode(two["hex"]);
    EXPECT_TRUE(Spends(spend, 0, spent));
    EXPECT_TRUE(Spends(spend, 1, spent));
    EXPECT_EQ(spend.vin[1].scriptWitness.stack.size(), 3U);
}

} // namespace

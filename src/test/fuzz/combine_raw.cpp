// Fuzz target combine_raw: the combinerawtransaction command as a client calls it, over a node
// with a chain and a pool: the hex decoding of every copy, the lookup of the spent coins in the
// chain state and the pool, the precomputed data, and each input's path (the ML-DSA policy and
// single-key merges, or the signature data of other scripts). The merge itself is mldsa_merge's.
//
// The node holds, confirmed, a funding transaction paying a 2-of-3 ML-DSA-44 policy, an ML-DSA-44
// key and a P2WPKH output, and in its pool a transaction paying a P2WPKH output. A template spends
// all four (and its outputs are fixed), and the policy keys' and the single key's signatures over
// its signature hashes are made once, so that copies of the template carry witnesses that verify.
//
// Input: a count byte, then per copy a kind byte:
//   0  raw bytes of the input as hex;   1  text of the input (not necessarily hex);
//   2  a JSON number instead of a string;
//   else the template edited: which inputs it keeps and in what order (an unknown outpoint, an
//   output index past the funding's, a spent coin among the choices), its sequence numbers, per
//   input a witness of real items, empty slots, damaged items or input bytes, and optionally its
//   hex cut short or one digit changed.
// The command answers a hex transaction that decodes and differs from the first copy only in its
// signatures, or refuses with a JSON error object of the kinds bad input earns; any other outcome
// is a finding.
#include <test/fuzz/fuzz.h>

#include <core_io.h>
#include <json/univalue.h>
#include <node/context.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <script/modernsig.h>
#include <script/sighash.h>
#include <test/util/chain_builder.h>
#include <test/util/chain_driver.h>
#include <test/util/rpc_call.h>
#include <test/util/script_spend.h>
#include <txmempool.h>
#include <util/hex.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using script_test::Bytes;
using script_test::MlDsaKey;
using test_chain::ChainBuilder;
using test_chain::ChainDriver;
using test_chain::KeyKind;
using test_chain::WalletCoin;

constexpr CAmount FEE{100'000};
constexpr int32_t UNIFIED_ALL = SIGHASH_UNIFIED | SIGHASH_ALL;
constexpr int MLDSA44{1};

/** The node, the outputs it holds, the template and its real witness items. */
struct Node {
    ChainBuilder chain;
    ChainDriver driver{chain.Params(), /*with_mempool=*/true};
    node::NodeContext context;
    CRPCCommandTable table;

    //! Policy keys in slot order, then the single key.
    std::vector<const MlDsaKey*> policy_keys;
    const MlDsaKey* single_key{nullptr};
    //! What the template's inputs may spend: the policy output, the single-key output, the P2WPKH
    //! output, the pool transaction's output, then outpoints that name no coin: an unknown
    //! transaction, an index past the funding's outputs, and a coin the funding spent.
    std::vector<COutPoint> outpoints;
    CMutableTransaction tmpl;
    //! The policy slots' items (public key and signature) and the single key's stack, over the
    //! template as it stands.
    std::vector<Bytes> policy_items;
    std::vector<Bytes> single_stack;

    void Connect(const CBlock& block)
    {
        chain.Add(block);
        BlockValidationState state;
        Check(driver.Connect(block, state));
    }

    Node()
    {
        for (int i = 0; i < 103; ++i) Connect(chain.MakeBlock(chain.Tip(), {}));
        for (unsigned char n : {1, 2, 3}) policy_keys.push_back(&script_test::TestMlDsaKey(MLDSA44, n));
        std::sort(policy_keys.begin(), policy_keys.end(),
                  [](const MlDsaKey* a, const MlDsaKey* b) { return a->key_hash < b->key_hash; });
        single_key = &script_test::TestMlDsaKey(MLDSA44, 4);
        std::vector<uint256> hashes;
        for (const MlDsaKey* key : policy_keys) hashes.push_back(key->key_hash);
        const CScript policy = *MlDsaPolicyScript(2, hashes.data(), hashes.size(), 1, MLDSA44);

        const WalletCoin coin = chain.TakeCoin();
        const CAmount each = (coin.out.nValue - FEE) / 3;
        const CTransactionRef funding =
            chain.Spend({coin}, {CTxOut{each, policy}, CTxOut{each, MlDsaKeyScript(single_key->key_hash, 1, MLDSA44)},
                                 CTxOut{each, chain.ScriptFor(KeyKind::ECDSA_P2WPKH)}});
        Connect(chain.MakeBlock(chain.Tip(), {funding}));

        const WalletCoin pool_coin = chain.TakeCoin();
        const CTransactionRef pool_tx =
            chain.Spend({pool_coin}, {CTxOut{pool_coin.out.nValue - FEE, chain.ScriptFor(KeyKind::ECDSA_P2WPKH)}});
        {
            CTxMemPool& pool = *driver.Mempool();
            LOCK2(cs_main, pool.cs);
            auto changes = CTxMemPool::StagedChanges::Create(pool);
            changes->StageNewEntry(pool_tx, FEE, /*time=*/1, /*entry_height=*/driver.Tip()->nHeight + 1,
                                   pool.GetSequence(), {}, true, 0, 0, LockPoints{});
            changes->Commit();
        }

        const Txid funding_id = funding->GetHash();
        outpoints = {COutPoint{funding_id, 0},
                     COutPoint{funding_id, 1},
                     COutPoint{funding_id, 2},
                     COutPoint{pool_tx->GetHash(), 0},
                     COutPoint{Txid::FromUint256(*uint256::FromHex(std::string(63, '0') + "1")), 0},
                     COutPoint{funding_id, 3},
                     coin.outpoint};

        for (size_t i = 0; i < 4; ++i) tmpl.vin.emplace_back(outpoints[i]);
        tmpl.vout.emplace_back(3 * each - FEE, chain.ScriptFor(KeyKind::ECDSA_P2WPKH));
        std::vector<CTxOut> spent{funding->vout[0], funding->vout[1], funding->vout[2], pool_tx->vout[0]};
        PrecomputedTransactionData txdata;
        txdata.Init(tmpl, std::move(spent), /*force=*/true);
        const auto sign = [&](const MlDsaKey& key, unsigned int input) {
            uint256 sighash;
            Check(SignatureHashUnified(sighash, CScript(), tmpl, input, UNIFIED_ALL, SigVersion::WITNESS_V0, txdata,
                                       nullptr, MissingDataBehavior::FAIL));
            Bytes sig;
            Check(key.kind->Sign(key.secret, sighash, sig));
            return sig;
        };
        for (const MlDsaKey* key : policy_keys) {
            Bytes item = key->pubkey;
            const Bytes sig = sign(*key, 0);
            item.insert(item.end(), sig.begin(), sig.end());
            policy_items.push_back(std::move(item));
        }
        single_stack = {single_key->pubkey, sign(*single_key, 1)};

        // The context borrows the driver's components; ~Node hands them back before either dies.
        context.chainman.reset(&driver.Chainman());
        context.mempool.reset(driver.Mempool());
        RegisterRawTransactionRpcCommands(table);
    }
    ~Node()
    {
        (void)context.chainman.release();
        (void)context.mempool.release();
    }
};

Node& TheNode()
{
    static const std::unique_ptr<Node> node = [] {
        FuzzInitRegtest();
        if (GetRPCWarmupState(nullptr)) SetRPCWarmupFinished();
        return std::make_unique<Node>();
    }();
    return *node;
}

void Init() { (void)TheNode(); }

/** An item of a witness: real (`real`, may be empty), damaged, cut, empty or input bytes. */
Bytes Item(FuzzInput& in, const Bytes& real)
{
    const uint8_t choice = in.Byte();
    switch (choice % 5) {
    case 0: return real;
    case 1: return {};
    case 2: {
        Bytes item = real;
        if (!item.empty()) item[in.U16() % item.size()] ^= static_cast<uint8_t>(1 + in.Byte() % 255);
        return item;
    }
    case 3: {
        Bytes item = real;
        item.resize(item.empty() ? 0 : in.U16() % item.size());
        return item;
    }
    default: return in.Chunk();
    }
}

/** The witness of a template input that spends outpoint `which` (see Node::outpoints). */
std::vector<Bytes> Witness(FuzzInput& in, const Node& node, size_t which)
{
    std::vector<Bytes> stack;
    if (which == 0) {
        // A policy spend is one slot per key; the input may give more or fewer.
        stack.resize(in.Byte() % 5);
        for (size_t i = 0; i < stack.size(); ++i) {
            stack[i] = Item(in, i < node.policy_items.size() ? node.policy_items[i] : Bytes{});
        }
    } else if (which == 1) {
        stack.resize(in.Byte() % 4);
        for (size_t i = 0; i < stack.size(); ++i) {
            stack[i] = Item(in, i < node.single_stack.size() ? node.single_stack[i] : Bytes{});
        }
    } else {
        stack.resize(in.Byte() % 3);
        for (Bytes& item : stack) item = in.Chunk();
    }
    return stack;
}

std::string EditedTemplate(FuzzInput& in, const Node& node)
{
    CMutableTransaction tx = node.tmpl;
    const uint8_t shape = in.Byte();
    if (shape & 1) {
        // Inputs of the input's choosing; otherwise the template's four in order.
        tx.vin.clear();
        for (int n = 1 + in.Byte() % 6; n > 0; --n)
            tx.vin.emplace_back(node.outpoints[in.Byte() % node.outpoints.size()]);
    }
    if (shape & 2) tx.vin[in.Byte() % tx.vin.size()].nSequence = in.U32();
    if (shape & 4) tx.vout[0].nValue += in.Byte();
    for (CTxIn& txin : tx.vin) {
        const auto it = std::find(node.outpoints.begin(), node.outpoints.end(), txin.prevout);
        txin.scriptWitness.stack = Witness(in, node, static_cast<size_t>(it - node.outpoints.begin()));
    }
    if (shape & 8) tx.vin[0].scriptSig = CScript() << in.Chunk();
    std::string hex = EncodeHexTransaction(CTransaction(tx));
    if (shape & 16) hex.resize(in.U16() % (hex.size() + 1));
    if (shape & 32 && !hex.empty()) hex[in.U16() % hex.size()] = static_cast<char>(in.Byte());
    return hex;
}

} // namespace

FUZZ_TARGET_INIT(combine_raw, Init)
{
    Node& node = TheNode();
    FuzzInput in{buffer};
    UniValue copies{UniValue::VARR};
    for (int n = in.Byte() % 5; n > 0; --n) {
        const uint8_t kind = in.Byte();
        switch (kind % 4) {
        case 0: copies.Append(HexStr(in.Chunk())); break;
        case 1: copies.Append(in.Line()); break;
        case 2: copies.Append(UniValue(static_cast<int64_t>(kind))); break;
        default: copies.Append(EditedTemplate(in, node)); break;
        }
    }
    UniValue params{UniValue::VARR};
    params.Append(std::move(copies));
    try {
        const UniValue result = node.table.execute(test::Request("combinerawtransaction", params, &node.context));
        CMutableTransaction merged, first;
        Check(result.IsStr() && DecodeHexTransaction(merged, result.GetValStr(), /*allow_legacy=*/false,
                                                     /*allow_extended=*/true));
        // Only signatures merge: what they sign is the first copy's.
        Check(DecodeHexTransaction(first, params[0][0].GetValStr(), /*allow_legacy=*/false, /*allow_extended=*/true));
        Check(merged.version == first.version && merged.nLockTime == first.nLockTime && merged.vout == first.vout &&
              merged.vin.size() == first.vin.size());
        for (size_t i = 0; i < merged.vin.size(); ++i) {
            Check(merged.vin[i].prevout == first.vin[i].prevout && merged.vin[i].nSequence == first.vin[i].nSequence);
        }
    } catch (const UniValue& error) {
        // A type error (-3), a parameter (-8), a decode (-22) or a verify (-25) error; an internal
        // exception would come out as a miscellaneous error (-1).
        Check(error.IsObject() && error["message"].IsStr());
        const int code = error["code"].getInt<int>();
        Check(code == RPC_TYPE_ERROR || code == RPC_INVALID_PARAMETER || code == RPC_DESERIALIZATION_ERROR ||
              code == RPC_VERIFY_ERROR);
    }
}

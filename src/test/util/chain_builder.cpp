// Compiled to nothing when the build is narrowed below the validation library (HALMIRET_ONLY).
#ifdef HALMIRET_HAVE_VALIDATION_LIBRARY

#include <test/util/chain_builder.h>

#include <consensus/merkle.h>
#include <consensus/work/work_kind.h>
#include <kernel/pow.h>
#include <kernel/tx_verify.h>
#include <script/modernsig.h>
#include <script/sighash.h>
#include <test/util/ecc.h>
#include <test/util/script_spend.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace test_chain {
namespace {

using script_test::Bytes;
using script_test::MlDsaKey;
using script_test::TestKey;
using script_test::TestMlDsaKey;

constexpr int32_t UNIFIED_ALL = SIGHASH_UNIFIED | SIGHASH_ALL;

/** The policy's three signers, in the order the script lists their key hashes. */
std::vector<const MlDsaKey*> PolicySigners(unsigned char n)
{
    // Policy n uses test keys n + 10 to n + 12, so n = 1 takes 11, 12 and 13 and shares two of
    // them with n = 2. Sorting by hash fixes the order that both ScriptFor and Spend depend on:
    // witness slot k belongs to listed hash k.
    std::vector<const MlDsaKey*> keys{&TestMlDsaKey(1, n + 10), &TestMlDsaKey(1, n + 11), &TestMlDsaKey(1, n + 12)};
    std::sort(keys.begin(), keys.end(), [](const MlDsaKey* a, const MlDsaKey* b) { return a->key_hash < b->key_hash; });
    return keys;
}

Bytes MlDsaSign(const MlDsaKey& key, const uint256& msg)
{
    Bytes sig;
    if (!key.kind->Sign(key.secret, msg, sig)) throw std::runtime_error("ML-DSA sign");
    return sig;
}

} // namespace

int TestScriptCheckWorkers()
{
    // Read once, at the first call, so later changes to the environment have no effect. A negative
    // number counts as 0.
    static const int workers = [] {
        const char* value = std::getenv("HALMIRET_TEST_SCRIPT_WORKERS");
        return value ? std::max(0, std::atoi(value)) : 0;
    }();
    return workers;
}

TestChainman::TestChainman(const CChainParams& params, int script_check_workers,
                           std::optional<uint256> assumed_valid_block, std::optional<arith_uint256> minimum_chain_work,
                           ValidationSignals* signals, std::optional<int32_t> check_block_index)
{
    EnsureEccStarted();
    fs::create_directories(m_dir / "blocks");
    ChainstateManager::Options options{
        .chainparams = params,
        .datadir = m_dir.path(),
        .check_block_index = check_block_index,
        .minimum_chain_work = minimum_chain_work,
        .assumed_valid_block = assumed_valid_block,
        .notifications = m_notifications,
        .script_check_workers = script_check_workers,
        .script_cache_bytes = 1 << 20,
        .sig_cache_bytes = 1 << 20,
    };
    options.signals = signals;
    node::BlockManager::Options blockman_options{
        .chainparams = params,
        .blocks_dir = m_dir / "blocks",
        .notifications = m_notifications,
    };
    // Members are destroyed in reverse order of declaration, so the manager goes before the
    // notifications, the interrupt and the directory it was set up with.
    m_chainman = std::make_unique<ChainstateManager>(m_interrupt, std::move(options), std::move(blockman_options));
}

TestChainman::~TestChainman() = default;

// m_params must stay declared before m_chainman, which is constructed from it. The genesis block
// is entered by hand with the same index fields that Add sets, its weight state starting from no
// parent. Its outputs go into neither the coin view nor the wallet, so the first coins to spend
// come from block 1.
ChainBuilder::ChainBuilder(const CChainParams::RegTestOptions& regtest, int script_check_workers)
    : m_params{MakeRegTestParams(regtest)}, m_chainman{*m_params, script_check_workers}
{
    m_coins = std::make_unique<CCoinsViewCache>(&m_coins_base);

    CBlockIndex* best = nullptr;
    const CBlock& genesis = m_params->GenesisBlock();
    m_genesis = m_chainman->m_blockman.InsertHeader(genesis, best);
    m_genesis->nTx = static_cast<uint32_t>(genesis.vtx.size());
    m_genesis->m_chain_tx_count = m_genesis->nTx;
    m_genesis->nStatus |= BLOCK_HAVE_DATA;
    m_genesis->RaiseValidity(BLOCK_VALID_SCRIPTS);
    const FlexWeightState flex =
        FlexWeightStep(static_cast<const CBlockIndex*>(nullptr), 0, GetBlockWeight(genesis), Consensus().nHalvingInterval);
    m_genesis->m_weight_limit = flex.weight_limit;
    m_genesis->m_full_blocks = flex.full_blocks;
    m_genesis->m_empty_blocks = flex.empty_blocks;
    m_tip = m_genesis;
    m_coins->SetBestBlockHash(m_genesis->GetBlockHash());
}

ChainBuilder::~ChainBuilder() = default;

CScript ChainBuilder::ScriptFor(KeyKind kind, unsigned char n) const
{
    switch (kind) {
    case KeyKind::ECDSA_P2WPKH: {
        const CKeyID id = TestKey(n).GetPubKey().GetID();
        return CScript() << OP_0 << std::span<const unsigned char>{id.begin(), 20};
    }
    case KeyKind::MLDSA44: return MlDsaKeyScript(TestMlDsaKey(1, n).key_hash, 1, 1);
    case KeyKind::MLDSA87: return MlDsaKeyScript(TestMlDsaKey(2, n).key_hash, 1, 2);
    case KeyKind::MLDSA44_POLICY: {
        std::vector<uint256> hashes;
        for (const MlDsaKey* key : PolicySigners(n)) hashes.push_back(key->key_hash);
        return *MlDsaPolicyScript(2, hashes.data(), hashes.size(), 1, 1);
    }
    }
    throw std::logic_error("unknown key kind");
}

// Inputs and outputs are complete before the first signature, because the hash is taken over the
// assembled transaction. Signing uses key number 1 of each kind, so every coin must pay
// ScriptFor(kind, 1); those are also the only scripts Add collects into the wallet.
CTransactionRef ChainBuilder::Spend(const std::vector<WalletCoin>& inputs, const std::vector<CTxOut>& outputs,
                                    uint32_t lock_time, uint32_t sequence, uint32_t version) const
{
    CMutableTransaction mtx;
    mtx.version = version;
    mtx.nLockTime = lock_time;
    std::vector<CTxOut> spent;
    for (const WalletCoin& coin : inputs) {
        CTxIn in;
        in.prevout = coin.outpoint;
        in.nSequence = sequence;
        mtx.vin.push_back(in);
        spent.push_back(coin.out);
    }
    mtx.vout = outputs;
    PrecomputedTransactionData txdata;
    // The inputs have no witness yet, so force is needed to have the hash data computed anyway.
    // The spent outputs must be in input order.
    txdata.Init(mtx, std::vector<CTxOut>(spent), /*force=*/true);
    for (size_t i = 0; i < inputs.size(); ++i) {
        uint256 msg;
        if (!SignatureHashUnified(msg, CScript(), mtx, static_cast<unsigned int>(i), UNIFIED_ALL,
                                  SigVersion::WITNESS_V0, txdata, nullptr, MissingDataBehavior::FAIL)) {
            throw std::runtime_error("unified hash");
        }
        std::vector<Bytes>& stack = mtx.vin[i].scriptWitness.stack;
        switch (inputs[i].kind) {
        case KeyKind::ECDSA_P2WPKH: {
            const CKey key = TestKey(1);
            Bytes sig;
            if (!key.Sign(msg, sig)) throw std::runtime_error("ECDSA sign");
            // The byte must name the same hash type that went into msg above.
            sig.push_back(static_cast<unsigned char>(UNIFIED_ALL));
            const CPubKey pub = key.GetPubKey();
            stack = {sig, Bytes(pub.begin(), pub.end())};
            break;
        }
        case KeyKind::MLDSA44:
        case KeyKind::MLDSA87: {
            const MlDsaKey& key = TestMlDsaKey(inputs[i].kind == KeyKind::MLDSA44 ? 1 : 2, 1);
            // Public key first, then the bare signature without a hash-type byte; the ECDSA case
            // has the opposite order and appends that byte.
            stack = {key.pubkey, MlDsaSign(key, msg)};
            break;
        }
        case KeyKind::MLDSA44_POLICY: {
            // Two of the three sign; the middle slot stays absent.
            const std::vector<const MlDsaKey*> keys = PolicySigners(1);
            stack.assign(3, Bytes{});
            for (size_t k : {size_t{0}, size_t{2}}) {
                // A used slot is a single stack element, the public key directly followed by its
                // signature, while slot 1 remains an empty element.
                stack[k] = keys[k]->pubkey;
                const Bytes sig = MlDsaSign(*keys[k], msg);
                stack[k].insert(stack[k].end(), sig.begin(), sig.end());
            }
            break;
        }
        }
    }
    return MakeTransactionRef(std::move(mtx));
}

CTransactionRef ChainBuilder::Split(const WalletCoin& input, size_t count, CAmount fee, KeyKind kind) const
{
    // Integer division drops the remainder, which goes to the fee: a value of 1000 with fee 100 in
    // 7 parts gives 128 each, 896 in all, so the real fee is 104. count must not be 0.
    const CAmount each = (input.out.nValue - fee) / static_cast<CAmount>(count);
    std::vector<CTxOut> outputs(count, CTxOut{each, ScriptFor(kind)});
    return Spend({input}, outputs);
}

void ChainBuilder::Mine(CBlockHeader& header) const
{
    while (!CheckProofOfWork(header, Consensus())) ++header.nNonce;
}

// The merkle root is part of the mined header, so it must be set before the nonce search. The
// witness commitment is not rebuilt here; MakeBlock adds it before calling this.
void ChainBuilder::Finish(CBlock& block) const
{
    block.txcount = static_cast<uint32_t>(block.vtx.size());
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    // These flags remember earlier check results; clearing them lets a changed block be checked
    // afresh.
    block.m_merkle_valid = block.m_witness_commitment_valid = block.m_context_free_valid = false;
    block.nNonce = 0;
    Mine(block);
}

// Changes neither the tip, the coins nor the wallet, so several competing blocks can be made on
// one parent. Fees come from the coins at Tip(), so with another prev an input missing there
// contributes nothing.
CBlock ChainBuilder::MakeBlock(const CBlockIndex* prev, const std::vector<CTransactionRef>& txs,
                               const BlockOptions& options)
{
    CBlock block;
    block.nVersion = 0x20000000;
    SetWorkKind(block, options.work_kind);
    block.hashPrevBlock = prev->GetBlockHash();
    block.height = prev->nHeight + 1;
    // nTimeMax is the highest time on the chain up to prev, so a parent whose own time is lower
    // than an ancestor's does not pull the new block back.
    block.nTime = std::max<uint32_t>(prev->nTime, prev->nTimeMax) + options.time_step;
    block.nBits = NextBitsForHeader(prev, block, Consensus());

    // Fees, with outputs created inside the block spendable by later transactions of it.
    CCoinsViewCache view{m_coins.get()};
    CAmount fees = 0;
    for (const CTransactionRef& tx : txs) {
        CAmount in = 0;
        for (const CTxIn& txin : tx->vin) {
            Coin coin;
            // Spending from the temporary view counts an output once even if two transactions in
            // the block spend it; an unknown output counts 0.
            if (view.SpendOutput(txin.prevout, &coin)) in += coin.out.nValue;
        }
        // Tests build blocks with broken transactions too; their outputs may be out of range.
        CAmount out = 0;
        try {
            out = tx->GetValueOut();
        } catch (const std::runtime_error&) {
            out = in;
        }
        // A transaction paying out more than it takes in adds 0 and does not eat into the others'
        // fees: 50 in and 49 out, then 10 in and 12 out, give 1.
        if (in > out) fees += in - out;
        AddTransactionOutputsToCache(view, *tx, block.height);
    }

    CMutableTransaction coinbase;
    coinbase.version = 2;
    CTxIn cbin;
    cbin.scriptSig = CoinbaseHeightScript(block.height);
    cbin.scriptSig.insert(cbin.scriptSig.end(), options.coinbase_extra.begin(), options.coinbase_extra.end());
    coinbase.vin.push_back(cbin);
    coinbase.vout.emplace_back(BlockSubsidyAtHeight(block.height, Consensus()) + fees + options.coinbase_bonus,
                               ScriptFor(options.coinbase_kind));
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
    // Needs the full transaction list and changes the coinbase, so it must run after the inserts
    // and before Finish computes the merkle root.
    m_chainman->BuildCoinbaseWitnessCommitment(block, prev);
    Finish(block);
    return block;
}

CBlockIndex* ChainBuilder::Add(const CBlock& block)
{
    if (block.hashPrevBlock != m_tip->GetBlockHash()) throw std::logic_error("Add: not on the tip");
    LOCK(::cs_main);
    CBlockIndex* best = m_chainman->m_blockman.LookupBlockIndex(m_tip->GetBlockHash());
    CBlockIndex* entry = m_chainman->m_blockman.InsertHeader(block, best);
    entry->nTx = static_cast<uint32_t>(block.vtx.size());
    entry->m_chain_tx_count = m_tip->m_chain_tx_count + entry->nTx;
    entry->nStatus |= BLOCK_HAVE_DATA;
    entry->RaiseValidity(BLOCK_VALID_SCRIPTS);
    // The state is stepped from the values stored on the old tip, so m_tip must not move before
    // this; the next Add continues from what is stored here.
    const FlexWeightState flex =
        FlexWeightStep(static_cast<const CBlockIndex*>(m_tip), entry->nHeight, GetBlockWeight(block), Consensus().nHalvingInterval);
    entry->m_weight_limit = flex.weight_limit;
    entry->m_full_blocks = flex.full_blocks;
    entry->m_empty_blocks = flex.empty_blocks;

    // The order must match KeyKind, because the index of the matching script is cast to the kind
    // below.
    const CScript scripts[] = {ScriptFor(KeyKind::ECDSA_P2WPKH), ScriptFor(KeyKind::MLDSA44), ScriptFor(KeyKind::MLDSA87),
                               ScriptFor(KeyKind::MLDSA44_POLICY)};
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            for (const CTxIn& in : tx->vin) {
                m_coins->SpendOutput(in.prevout);
                std::erase_if(m_wallet, [&](const WalletCoin& c) { return c.outpoint == in.prevout; });
            }
        }
        // Done transaction by transaction, so a later one in the same block can spend these
        // outputs, which also takes them out of the wallet again.
        AddTransactionOutputsToCache(*m_coins, *tx, entry->nHeight);
        for (uint32_t o = 0; o < tx->vout.size(); ++o) {
            for (size_t k = 0; k < std::size(scripts); ++k) {
                if (tx->vout[o].scriptPubKey == scripts[k]) {
                    m_wallet.push_back({COutPoint{tx->GetHash(), o}, tx->vout[o], entry->nHeight, tx->IsCoinBase(),
                                        static_cast<KeyKind>(k)});
                }
            }
        }
    }
    m_coins->SetBestBlockHash(entry->GetBlockHash());
    m_tip = entry;
    return entry;
}

CBlockIndex* ChainBuilder::Extend(const std::vector<CTransactionRef>& txs, const BlockOptions& options)
{
    return Add(MakeBlock(m_tip, txs, options));
}

void ChainBuilder::ExtendEmpty(int n)
{
    for (int i = 0; i < n; ++i) Extend();
}

std::vector<CBlock> ChainBuilder::Grow(int n, const BlockOptions& options)
{
    std::vector<CBlock> blocks;
    for (int i = 0; i < n; ++i) {
        // MakeBlock needs the tip and coins that the previous Add left behind, so the blocks
        // cannot all be made first and added afterwards.
        blocks.push_back(MakeBlock(m_tip, {}, options));
        Add(blocks.back());
    }
    return blocks;
}

std::vector<WalletCoin> ChainBuilder::Spendable(KeyKind kind) const
{
    std::vector<WalletCoin> result;
    const int next = m_tip->nHeight + 1;
    for (const WalletCoin& coin : m_wallet) {
        if (coin.kind != kind) continue;
        // Counted from the next block's height: with a maturity of 100, a coinbase from height 1
        // is offered once the tip reaches 100, for block 101.
        if (coin.coinbase && next - coin.height < COINBASE_MATURITY) continue;
        result.push_back(coin);
    }
    return result;
}

// Removes the coin from the wallet only; the coin view keeps it, so a block can still spend it. It
// is not put back if its transaction is never mined. Coins are tried in the order they were added,
// oldest first.
WalletCoin ChainBuilder::TakeCoin(KeyKind kind)
{
    for (auto it = m_wallet.begin(); it != m_wallet.end(); ++it) {
        if (it->kind != kind) continue;
        if (it->coinbase && m_tip->nHeight + 1 - it->height < COINBASE_MATURITY) continue;
        WalletCoin coin = *it;
        m_wallet.erase(it);
        return coin;
    }
    throw std::runtime_error("TakeCoin: no spendable coin");
}

} // namespace test_chain

#endif

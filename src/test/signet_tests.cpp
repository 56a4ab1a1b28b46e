/*
 * Builds small blocks whose coinbase carries a witness commitment with signet data pushed after
 * it, and checks how a solution is extracted, verified and excluded from the signed hash. The
 * helpers nest: Solution wraps its bytes with Header, CommitmentWith appends such pushes to the
 * commitment output, and MakeBlock puts the outputs into a coinbase. The tests then compare
 * BuildSignetTransactions, which reports whether the block data parses, with
 * CheckSignetBlockSolution, which also runs the challenge script.
 */
#include <kernel/signet.h>

#include <consensus/merkle.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Header(Bytes tail = {})
{
    Bytes b;
    b.reserve(SIGNET_HEADER.size() + tail.size());
    for (unsigned char c : SIGNET_HEADER) b.push_back(c);
    for (unsigned char c : tail) b.push_back(c);
    return b;
}

// The commitment push is the 4 magic bytes plus 32 copies of `hash_fill`, 36 bytes in all.
// Changing the fill alters the coinbase without touching the signet pushes behind it.
CScript CommitmentWith(std::vector<Bytes> pushes, unsigned char hash_fill = 0x55)
{
    Bytes c{0xaa, 0x21, 0xa9, 0xed};
    c.resize(36, hash_fill);
    CScript s;
    s << OP_RETURN << c;
    for (const auto& p : pushes) s << p;
    return s;
}

/** A solution whose scriptSig pushes `value`, with an empty witness stack. */
Bytes Solution(Bytes value)
{
    CScript sig;
    sig << value;
    DataStream s;
    // For the value 0x07 the stream is 02 01 07 00: script length 2, the one-byte push, then a
    // witness item count of zero.
    s << sig << std::vector<Bytes>{};
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return Header(Bytes(p, p + s.size()));
}

// The given outputs follow a plain OP_TRUE output in their own order, which the case about the
// last commitment relies on. The header's merkle root is left unset.
CBlock MakeBlock(std::vector<CScript> coinbase_outputs)
{
    CBlock b;
    b.nVersion = 0x20000000;
    b.nTime = 1'700'000'000;
    CMutableTransaction cb;
    cb.vin.emplace_back(COutPoint{});
    cb.vin[0].scriptSig = CScript{} << OP_TRUE << OP_TRUE;
    cb.vout.emplace_back(50, CScript{} << OP_TRUE);
    for (auto& s : coinbase_outputs) cb.vout.emplace_back(0, s);
    b.vtx.push_back(MakeTransactionRef(std::move(cb)));
    CMutableTransaction other;
    // Index 3 keeps this outpoint from being null despite the zero hash, so the transaction is not
    // a second coinbase.
    other.vin.emplace_back(Txid::FromUint256(uint256{}), 3);
    other.vout.emplace_back(1, CScript{} << OP_TRUE);
    b.vtx.push_back(MakeTransactionRef(std::move(other)));
    return b;
}

Consensus::Params Signet(Bytes challenge)
{
    Consensus::Params p;
    p.fSignetBlocks = true;
    p.signet_challenge = std::move(challenge);
    return p;
}

// Challenge: the scriptSig must push exactly 0x07.
const Bytes PUSH7_CHALLENGE{0x01, 0x07, 0x87};

} // namespace

TEST(Signet, OpTrueBlockEndToEnd)
{
    const CBlock block = MakeBlock({CommitmentWith({})});
    EXPECT_TRUE(CheckSignetBlockSolution(block, Signet({0x51})));
    auto txs = BuildSignetTransactions(block, CScript{} << OP_TRUE);
    ASSERT_TRUE(txs);
    EXPECT_TRUE(txs->to_sign.vin[0].scriptSig.empty());
    EXPECT_TRUE(txs->to_sign.vin[0].scriptWitness.IsNull());
    EXPECT_EQ(txs->to_sign.vin[0].prevout, (COutPoint{txs->to_spend.GetHash(), 0}));
    // OP_0, a 72-byte push of the block data.
    const CScript& sig = txs->to_spend.vin[0].scriptSig;
    // 74 bytes are OP_0, the length byte 0x48 (72) and the data: version 4, previous hash 32,
    // merkle root 32, time 4.
    ASSERT_EQ(sig.size(), 74u);
    EXPECT_EQ(sig[0], 0x00);
    EXPECT_EQ(sig[1], 0x48);
    EXPECT_EQ(txs->to_spend.version, 0u);
    EXPECT_EQ(txs->to_sign.vout[0].scriptPubKey, CScript{} << OP_RETURN);
}

TEST(Signet, SolutionParseTable)
{
    struct Case {
        const char* name;
        std::vector<CScript> outputs;
        // Parsing alone: a block without a solution still builds, with an empty scriptSig and
        // witness, while a malformed solution does not.
        bool builds;
        bool valid; // under the push-7 challenge
    };
    const std::vector<Case> cases{
        {"no commitment", {CScript{} << OP_TRUE}, false, false},
        {"header only is no solution", {CommitmentWith({Header()})}, true, false},
        {"header + 1 byte", {CommitmentWith({Header({0x00})})}, false, false},
        {"smallest solution", {CommitmentWith({Header({0x00, 0x00})})}, true, false},
        {"trailing byte", {CommitmentWith({Header({0x00, 0x00, 0x00})})}, false, false},
        {"right solution", {CommitmentWith({Solution({0x07})})}, true, true},
        {"wrong solution", {CommitmentWith({Solution({0x08})})}, true, false},
        {"only the first signet push counts", {CommitmentWith({Solution({0x07}), Solution({0x08})})}, true, true},
        {"last commitment used", {CommitmentWith({Solution({0x08})}), CommitmentWith({Solution({0x07})})}, true, true},
        {"short commitment ignored", {CommitmentWith({Solution({0x07})}), CScript{} << OP_RETURN}, true, true},
    };
    for (const auto& c : cases) {
        const CBlock block = MakeBlock(c.outputs);
        EXPECT_EQ(BuildSignetTransactions(block, CScript(PUSH7_CHALLENGE.begin(), PUSH7_CHALLENGE.end())).has_value(),
                  c.builds)
            << c.name;
        EXPECT_EQ(CheckSignetBlockSolution(block, Signet(PUSH7_CHALLENGE)), c.valid) << c.name;
    }
}

TEST(Signet, RootCoversBlockButNotSolution)
{
    const CScript challenge(PUSH7_CHALLENGE.begin(), PUSH7_CHALLENGE.end());
    auto to_spend_id = [&](const CBlock& b) { return BuildSignetTransactions(b, challenge)->to_spend.GetHash(); };
    const CBlock base = MakeBlock({CommitmentWith({Solution({0x07})})});
    const CBlock other_solution = MakeBlock({CommitmentWith({Solution({0x08})})});
    // Same header fields and same solution as `base`, so a different id can only come from the
    // transactions.
    const CBlock other_hash = MakeBlock({CommitmentWith({Solution({0x07})}, 0x56)});
    EXPECT_EQ(to_spend_id(base), to_spend_id(other_solution));
    EXPECT_NE(to_spend_id(base), to_spend_id(other_hash));
    CBlock later = base;
    later.nTime += 1;
    EXPECT_NE(to_spend_id(base), to_spend_id(later));
}

TEST(Signet, GenesisNeedsNoSolution)
{
    const CBlock block = MakeBlock({CScript{} << OP_TRUE});
    Consensus::Params p = Signet(PUSH7_CHALLENGE);
    EXPECT_FALSE(CheckSignetBlockSolution(block, p));
    // Only the configured genesis hash changes here, so the exemption must come from the hash
    // match and not from the block's content.
    p.hashGenesisBlock = block.GetHash();
    EXPECT_TRUE(CheckSignetBlockSolution(block, p));
    // A block without transactions has no coinbase to search, so nothing is built.
    EXPECT_FALSE(BuildSignetTransactions(CBlock{}, CScript{} << OP_TRUE));
}

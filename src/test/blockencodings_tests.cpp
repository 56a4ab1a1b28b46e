// Compact blocks: the short-id keys over the header's wire bytes, the three payloads with their
// differential indexes, and rebuilding a block from the pool, the extra transactions and the
// transactions sent later.

#include <blockencodings.h>

#include <consensus/merkle.h>
#include <consensus/weight_limit.h>
#include <crypto/siphash.h>
#include <kernel/mempool_entry.h>
#include <test/util/pool_fixture.h>
#include <util/strencodings.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <optional>
#include <string>

namespace {

// A version-2 header with the time-offset flag set and its 80-byte classic cut, with the short
// id of WTXID under the keys of each and NONCE, computed independently (Python's hashlib and a
// plain SipHash-2-4).
const std::string V2_HEADER_HEX{
    "000100a001080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3da05121f2c394653606d7a8794a1aebbc8d5e2effc"
    "091623303d4a5764717e8b987bf15365ffff7f20efbeadde0b000000160000006465666768696a6b6c6d6e6f7071727358020000030000000"
    "403c8c9cacbcccdcecfd0d1d2d3d4d5d6d792100000000306090c0f1215181b1e2124272a2d303336393c3f4245484b4e5154575a5d"};
const std::string V1_HEADER_HEX{
    "0000002001080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3da05121f2c394653606d7a8794a1aebbc8d5e2effc"
    "091623303d4a5764717e8b987bf15365ffff7f20efbeadde"};
constexpr uint64_t NONCE{0x0123456789abcdef};

// Under the version-2 header and NONCE these two values give transactions (CollisionTx) whose
// short ids agree in all 48 bits: found by a birthday search over 40 million of them.
constexpr uint32_t COLLIDING_TAGS[2]{19680221, 30381183};
constexpr uint64_t COLLIDING_SHORT_ID{0xd98c47292734};

CBlockHeader HeaderFromHex(const std::string& hex)
{
    const std::vector<unsigned char> bytes = ParseHex(hex);
    CBlockHeader header;
    SpanReader{std::as_bytes(std::span{bytes})} >> header;
    return header;
}

uint256 WtxidPattern()
{
    uint256 value;
    for (unsigned i = 0; i < 32; ++i) value.begin()[i] = static_cast<unsigned char>(i * 29 + 3);
    return value;
}

/** A spend of output 0 of the coin whose id is `tag` (4 bytes, little-endian) then 28 bytes 0x11. */
CTransactionRef CollisionTx(uint32_t tag)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    uint256 prev;
    std::fill(prev.begin(), prev.end(), 0x11);
    for (int i = 0; i < 4; ++i) prev.begin()[i] = static_cast<unsigned char>(tag >> (8 * i));
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0}, CScript{}, 0xffffffff);
    mtx.vout.emplace_back(1000, CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

CTransactionRef Coinbase(uint32_t tag)
{
    CMutableTransaction mtx;
    const std::vector<unsigned char> tag_bytes{static_cast<unsigned char>(tag), static_cast<unsigned char>(tag >> 8)};
    mtx.vin.emplace_back(COutPoint{}, CScript{} << tag_bytes, 0xffffffff);
    mtx.vout.emplace_back(50'000, CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

/** A spend of output `n` of a made-up coin, optionally with a witness. */
CTransactionRef Spend(uint32_t n, bool witness = false)
{
    CMutableTransaction mtx;
    uint256 prev;
    prev.begin()[0] = 0x42;
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), n}, CScript{}, 0xfffffffd);
    if (witness) mtx.vin[0].scriptWitness.stack.push_back({0x01, 0x02});
    mtx.vout.emplace_back(1000 + n, CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(mtx));
}

/** A block of a coinbase and `spends` spends whose header matches its transactions. */
CBlock MakeBlock(uint32_t spends, bool witness = false)
{
    CBlock block;
    block.nVersion = 0x20000000;
    block.nBits = 0x207fffff;
    block.nTime = 1'700'000'000;
    block.vtx.push_back(Coinbase(spends));
    for (uint32_t i = 0; i < spends; ++i) block.vtx.push_back(Spend(i, witness));
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    return block;
}

template <typename T>
std::vector<unsigned char> EncodedBytes(const T& obj)
{
    std::vector<unsigned char> out;
    VectorWriter{out, 0} << obj;
    return out;
}

template <typename T>
T Read(const std::vector<unsigned char>& bytes)
{
    T obj;
    SpanReader{std::as_bytes(std::span{bytes})} >> obj;
    return obj;
}

/** The stream failure text of reading `bytes` as T, or nothing when it reads. */
template <typename T>
std::optional<std::string> ReadFailure(const std::vector<unsigned char>& bytes)
{
    try {
        Read<T>(bytes);
    } catch (const std::ios_base::failure& e) {
        return std::string{e.what()};
    }
    return std::nullopt;
}

bool Contains(const std::optional<std::string>& text, const std::string& part)
{
    return text && text->find(part) != std::string::npos;
}

std::vector<unsigned char> CompactSizeBytes(uint64_t n)
{
    std::vector<unsigned char> out;
    VectorWriter w{out, 0};
    WriteCompactSize(w, n);
    return out;
}

/** A compact block of `block` whose short ids may be replaced afterwards. */
CBlockHeaderAndShortTxIDs Compact(const CBlock& block, uint64_t nonce = NONCE) { return {block, nonce}; }

TEST(BlockEncodingsTest, ShortIdKeysComeFromTheHeaderWireBytesAndTheNonce)
{
    for (const auto& [hex, expected] : {std::pair{V2_HEADER_HEX, uint64_t{0x8fa0282b24f0}},
                                        std::pair{V1_HEADER_HEX, uint64_t{0x521cb195cc47}}}) {
        CBlockHeaderAndShortTxIDs cmpct;
        cmpct.m_header = HeaderFromHex(hex);
        cmpct.m_nonce = NONCE;
        cmpct.ComputeShortIdKeys();
        EXPECT_EQ(cmpct.ShortIdOf(WtxidPattern()), expected) << hex.size() / 2 << "-byte header";

        // Reading a compact block derives the same keys, and its first bytes are the header as is.
        const std::vector<unsigned char> bytes = EncodedBytes(cmpct);
        EXPECT_EQ(HexStr(std::span{bytes}.first(hex.size() / 2)), hex);
        EXPECT_EQ(Read<CBlockHeaderAndShortTxIDs>(bytes).ShortIdOf(WtxidPattern()), expected);
    }

    // The collision pair below agrees in the 48 bits only: the full SipHash values differ, so a
    // table keyed by anything but the cut value would miss it.
    CBlockHeaderAndShortTxIDs cmpct;
    cmpct.m_header = HeaderFromHex(V2_HEADER_HEX);
    cmpct.m_nonce = NONCE;
    cmpct.ComputeShortIdKeys();
    const uint256 a = CollisionTx(COLLIDING_TAGS[0])->GetWitnessId().ToUint256();
    const uint256 b = CollisionTx(COLLIDING_TAGS[1])->GetWitnessId().ToUint256();
    EXPECT_EQ(cmpct.ShortIdOf(a), COLLIDING_SHORT_ID);
    EXPECT_EQ(cmpct.ShortIdOf(b), COLLIDING_SHORT_ID);
    EXPECT_NE(a, b);
}

TEST(BlockEncodingsTest, CompactBlockWireForm)
{
    const CBlock block = MakeBlock(3, /*witness=*/true);
    const CBlockHeaderAndShortTxIDs cmpct = Compact(block);
    ASSERT_EQ(cmpct.m_short_ids.size(), 3u);
    ASSERT_EQ(cmpct.m_prefilled.size(), 1u);
    EXPECT_EQ(cmpct.TotalTxCount(), 4u);

    // header | nonce | 3 | 3 x 6 bytes | 1 | index 0 | coinbase
    const std::vector<unsigned char> bytes = EncodedBytes(cmpct);
    std::vector<unsigned char> expected = EncodedBytes(block.GetBlockHeader());
    const std::vector<unsigned char> nonce = EncodedBytes(NONCE);
    expected.insert(expected.end(), nonce.begin(), nonce.end());
    expected.push_back(3);
    for (const uint64_t id : cmpct.m_short_ids) {
        EXPECT_LT(id, uint64_t{1} << 48);
        for (int i = 0; i < 6; ++i) expected.push_back(static_cast<unsigned char>(id >> (8 * i)));
    }
    expected.push_back(1);
    expected.push_back(0);
    std::vector<unsigned char> coinbase;
    VectorWriter w{coinbase, 0};
    ParamsStream ps{w, TX_WITH_WITNESS};
    ps << block.vtx[0];
    expected.insert(expected.end(), coinbase.begin(), coinbase.end());
    EXPECT_EQ(HexStr(bytes), HexStr(expected));

    const auto back = Read<CBlockHeaderAndShortTxIDs>(bytes);
    EXPECT_EQ(back.m_short_ids, cmpct.m_short_ids);
    EXPECT_EQ(back.m_prefilled[0].m_tx->GetWitnessId(), block.vtx[0]->GetWitnessId());
    EXPECT_EQ(back.ShortIdOf(block.vtx[2]->GetWitnessId().ToUint256()), cmpct.m_short_ids[1]);

    // Positions are 32-bit: a prefilled index of 70,000 reads, where BIP 152 stops at 16 bits.
    CBlockHeaderAndShortTxIDs wide = cmpct;
    wide.m_prefilled[0].m_index = 70'000;
    EXPECT_EQ(Read<CBlockHeaderAndShortTxIDs>(EncodedBytes(wide)).m_prefilled[0].m_index, 70'000u);

    CBlockHeaderAndShortTxIDs too_wide = cmpct;
    too_wide.m_short_ids[0] = uint64_t{1} << 48;
    try {
        EncodedBytes(too_wide);
        ADD_FAILURE() << "a 49-bit short id was written";
    } catch (const std::ios_base::failure& e) {
        EXPECT_NE(std::string{e.what()}.find("CustomUintFormatter value out of range"), std::string::npos) << e.what();
    }

    // A claimed count beyond the data fails at the end of the data, not at an allocation.
    std::vector<unsigned char> truncated = EncodedBytes(block.GetBlockHeader());
    truncated.insert(truncated.end(), nonce.begin(), nonce.end());
    const std::vector<unsigned char> huge = CompactSizeBytes(MAX_SIZE);
    truncated.insert(truncated.end(), huge.begin(), huge.end());
    truncated.insert(truncated.end(), 60, 0xab);
    EXPECT_TRUE(Contains(ReadFailure<CBlockHeaderAndShortTxIDs>(truncated), "end of data"));
}

TEST(BlockEncodingsTest, DifferentialIndexesOfGetBlockTxn)
{
    BlockTxnRequest req;
    req.m_block_hash = WtxidPattern();
    req.m_indexes = {2, 7};
    std::vector<unsigned char> bytes = EncodedBytes(req);
    EXPECT_EQ(HexStr(std::span{bytes}.subspan(32)), "020204");

    req.m_indexes = {5, 5};
    EXPECT_THROW(EncodedBytes(req), std::ios_base::failure);

    const auto payload = [](const std::vector<uint64_t>& values) {
        std::vector<unsigned char> out(32, 0x01);
        const std::vector<unsigned char> count = CompactSizeBytes(values.size());
        out.insert(out.end(), count.begin(), count.end());
        for (const uint64_t v : values) {
            const std::vector<unsigned char> b = CompactSizeBytes(v);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    };
    EXPECT_EQ(Read<BlockTxnRequest>(payload({0, 0, 0})).m_indexes, (std::vector<uint32_t>{0, 1, 2}));

    // Each value at most MAX_SIZE - 1 steps by MAX_SIZE: 128 of them end exactly at 2^32 - 1,
    // one more passes it.
    const std::vector<uint64_t> steps(128, MAX_SIZE - 1);
    EXPECT_EQ(Read<BlockTxnRequest>(payload(steps)).m_indexes.back(), 0xFFFFFFFFu);
    std::vector<uint64_t> past = steps;
    past.push_back(0);
    EXPECT_TRUE(Contains(ReadFailure<BlockTxnRequest>(payload(past)), "differential value overflow"));
    EXPECT_TRUE(Contains(ReadFailure<BlockTxnRequest>(payload({MAX_SIZE + 1})), "size too large"));
    bytes = payload({0, 1});
    bytes.pop_back();
    EXPECT_TRUE(Contains(ReadFailure<BlockTxnRequest>(bytes), "end of data"));
}

TEST(BlockEncodingsTest, BlockTransactionsCarryWitnesses)
{
    BlockTxnRequest req;
    req.m_block_hash = WtxidPattern();
    req.m_indexes = {1, 3};
    BlockTransactions txs{req};
    ASSERT_EQ(txs.m_txs.size(), 2u);
    txs.m_txs = {Spend(1, true), Spend(3)};
    const auto back = Read<BlockTransactions>(EncodedBytes(txs));
    EXPECT_EQ(back.m_block_hash, req.m_block_hash);
    ASSERT_EQ(back.m_txs.size(), 2u);
    EXPECT_EQ(back.m_txs[0]->GetWitnessId(), txs.m_txs[0]->GetWitnessId());
    EXPECT_TRUE(back.m_txs[0]->HasWitnessData());
    EXPECT_EQ(back.m_txs[1]->GetHash(), txs.m_txs[1]->GetHash());
}

class ReconstructionTest : public PoolFixture
{
protected:
    void AddToPool(const CTransactionRef& tx) { Add(tx, /*fee=*/1000); }

    /** A block of the version-2 header above (keys fixed, header not matching the transactions)
     *  with a coinbase and `txs`. */
    static CBlock FixedHeaderBlock(const std::vector<CTransactionRef>& txs)
    {
        CBlock block{HeaderFromHex(V2_HEADER_HEX)};
        block.vtx.push_back(Coinbase(1));
        block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
        return block;
    }
};

TEST_F(ReconstructionTest, RefusesEmptyOversizedAndRepeatedCompactBlocks)
{
    const CBlock block = MakeBlock(2);
    const uint64_t max_txs = BlockWeightLimits{CurrentBlockWeightLimit()}.max_compact_block_transactions;
    struct Case {
        std::string name;
        std::function<void(CBlockHeaderAndShortTxIDs&)> change;
        ReadStatus status;
    };
    const Case cases[]{
        {"unchanged", [](auto&) {}, READ_OK},
        {"null header", [](auto& c) { c.m_header.nBits = 0; }, READ_INVALID},
        {"no transactions", [](auto& c) { c.m_short_ids.clear(), c.m_prefilled.clear(); }, READ_INVALID},
        {"at the count bound", [&](auto& c) { c.m_short_ids.resize(max_txs - 1); }, READ_FAILED},
        {"past the count bound", [&](auto& c) { c.m_short_ids.resize(max_txs); }, READ_INVALID},
        {"null prefilled", [](auto& c) { c.m_prefilled[0].m_tx = MakeTransactionRef(CMutableTransaction{}); },
         READ_INVALID},
        {"prefilled past the ids", [](auto& c) { c.m_prefilled[0].m_index = 3; }, READ_INVALID},
        {"prefilled at the last slot", [](auto& c) { c.m_prefilled[0].m_index = 2; }, READ_OK},
        {"running position past 32 bits",
         [](auto& c) { c.m_prefilled.push_back({0xFFFFFFFF, c.m_prefilled[0].m_tx}); }, READ_INVALID},
        {"equal short ids", [](auto& c) { c.m_short_ids[1] = c.m_short_ids[0]; }, READ_FAILED},
    };
    for (const Case& c : cases) {
        CBlockHeaderAndShortTxIDs cmpct = Compact(block);
        c.change(cmpct);
        PartiallyDownloadedBlock partial{m_pool.get()};
        EXPECT_EQ(partial.InitData(cmpct, {}), c.status) << c.name;
    }

    PartiallyDownloadedBlock partial{m_pool.get()};
    ASSERT_EQ(partial.InitData(Compact(block), {}), READ_OK);
    EXPECT_EQ(partial.InitData(Compact(block), {}), READ_INVALID) << "a second InitData";
}

TEST_F(ReconstructionTest, PrefilledPositionsAreDifferentialAndThirtyTwoBit)
{
    const CBlock block = MakeBlock(4);
    CBlockHeaderAndShortTxIDs cmpct = Compact(block);
    // Prefill transactions 0, 1 and 2 (values 0, 0, 0); ids remain for 3 and 4.
    cmpct.m_prefilled = {{0, block.vtx[0]}, {0, block.vtx[1]}, {0, block.vtx[2]}};
    cmpct.m_short_ids = {cmpct.ShortIdOf(block.vtx[3]->GetWitnessId().ToUint256()),
                         cmpct.ShortIdOf(block.vtx[4]->GetWitnessId().ToUint256())};
    PartiallyDownloadedBlock partial{m_pool.get()};
    ASSERT_EQ(partial.InitData(cmpct, {}), READ_OK);
    EXPECT_EQ(partial.PrefilledCount(), 3u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(partial.IsTxAvailable(i), i < 3) << i;
    CBlock rebuilt;
    EXPECT_EQ(partial.FillBlock(rebuilt, {block.vtx[3], block.vtx[4]}, false), READ_OK);
    EXPECT_EQ(rebuilt.GetHash(), block.GetHash());
    EXPECT_EQ(ComputeBlockMerkleRoot(rebuilt), block.hashMerkleRoot);

    // A prefilled transaction beyond position 65,535 where the weight limit allows that many.
    const size_t ids = 66'000;
    ASSERT_GT(BlockWeightLimits{CurrentBlockWeightLimit()}.max_compact_block_transactions, ids + 1);
    CBlockHeaderAndShortTxIDs wide = Compact(block);
    wide.m_short_ids.resize(ids);
    for (size_t i = 0; i < ids; ++i) wide.m_short_ids[i] = i;
    wide.m_prefilled.push_back({static_cast<uint32_t>(ids - 1), block.vtx[1]});
    PartiallyDownloadedBlock wide_partial{m_pool.get()};
    ASSERT_EQ(wide_partial.InitData(wide, {}), READ_OK);
    EXPECT_TRUE(wide_partial.IsTxAvailable(ids));
    EXPECT_FALSE(wide_partial.IsTxAvailable(ids - 1));
}

TEST_F(ReconstructionTest, OverfullBucketGivesUp)
{
    // Bucket count is the smallest prime at least the id count: 13 for 12 and for 13 ids. Ids
    // 5 + 13k share one bucket; twelve fit, the thirteenth overflows it.
    const CBlock block = MakeBlock(1);
    for (const size_t n : {size_t{12}, size_t{13}}) {
        CBlockHeaderAndShortTxIDs cmpct = Compact(block);
        cmpct.m_short_ids.clear();
        for (size_t k = 0; k < n; ++k) cmpct.m_short_ids.push_back(5 + 13 * k);
        PartiallyDownloadedBlock partial{m_pool.get()};
        EXPECT_EQ(partial.InitData(cmpct, {}), n == 12 ? READ_OK : READ_FAILED) << n;
    }
}

TEST_F(ReconstructionTest, MatchesFromThePoolAndTheExtraTransactions)
{
    const CBlock block = MakeBlock(6);
    for (size_t i : {1, 2, 4, 6}) AddToPool(block.vtx[i]);
    // One from the extra list only, one from both (counted once), empty slots skipped.
    const std::vector<CTransactionRef> extra{nullptr, block.vtx[5], block.vtx[4], nullptr};

    PartiallyDownloadedBlock partial{m_pool.get()};
    ASSERT_EQ(partial.InitData(Compact(block), extra), READ_OK);
    EXPECT_EQ(partial.MempoolCount(), 5u);
    EXPECT_EQ(partial.ExtraCount(), 1u);
    for (size_t i = 0; i < block.vtx.size(); ++i) EXPECT_EQ(partial.IsTxAvailable(i), i != 3) << i;

    // Exactly the missing one completes it.
    CBlock rebuilt;
    ASSERT_EQ(partial.FillBlock(rebuilt, {block.vtx[3]}, /*segwit_active=*/false), READ_OK);
    ASSERT_EQ(rebuilt.vtx.size(), block.vtx.size());
    for (size_t i = 0; i < block.vtx.size(); ++i) EXPECT_EQ(rebuilt.vtx[i]->GetWitnessId(), block.vtx[i]->GetWitnessId());
    EXPECT_TRUE(IsNullHeader(partial.m_header));
    EXPECT_EQ(partial.FillBlock(rebuilt, {block.vtx[3]}, false), READ_INVALID) << "a second FillBlock";
}

TEST_F(ReconstructionTest, CollidingCandidatesLeaveTheirSlotToBeRequested)
{
    const CTransactionRef x1 = CollisionTx(COLLIDING_TAGS[0]);
    const CTransactionRef x2 = CollisionTx(COLLIDING_TAGS[1]);
    const CTransactionRef y = Spend(9);
    // Never in the pool, so that matching cannot stop before it has seen every candidate.
    const CTransactionRef z = Spend(10);

    // Two transactions of the block with one short id: the sender's ids are equal.
    {
        const CBlockHeaderAndShortTxIDs cmpct = Compact(FixedHeaderBlock({x1, x2}));
        ASSERT_EQ(cmpct.m_short_ids[0], cmpct.m_short_ids[1]);
        PartiallyDownloadedBlock partial{m_pool.get()};
        EXPECT_EQ(partial.InitData(cmpct, {}), READ_FAILED);
    }

    const CBlockHeaderAndShortTxIDs cmpct = Compact(FixedHeaderBlock({x1, y, z}));
    // Both in the pool: neither is taken, nor anything from the extra list later.
    AddToPool(x1);
    AddToPool(x2);
    AddToPool(y);
    {
        PartiallyDownloadedBlock partial{m_pool.get()};
        ASSERT_EQ(partial.InitData(cmpct, {x1}), READ_OK);
        EXPECT_FALSE(partial.IsTxAvailable(1));
        EXPECT_TRUE(partial.IsTxAvailable(2));
        EXPECT_EQ(partial.MempoolCount(), 1u);
        EXPECT_EQ(partial.ExtraCount(), 0u);
    }
    // The block's one in the pool, the other among the extra transactions: the pool's is
    // dropped again, and the extra count never goes below zero.
    {
        LOCK(m_pool->cs);
        m_pool->removeRecursive(*x2, MemPoolRemovalReason::REPLACED);
    }
    {
        PartiallyDownloadedBlock partial{m_pool.get()};
        ASSERT_EQ(partial.InitData(cmpct, {x2}), READ_OK);
        EXPECT_FALSE(partial.IsTxAvailable(1));
        EXPECT_EQ(partial.MempoolCount(), 1u);
        EXPECT_EQ(partial.ExtraCount(), 0u);
    }
}

TEST_F(ReconstructionTest, FillBlockCountsAndChecksTheResult)
{
    const CBlock block = MakeBlock(3);
    const auto init = [&](PartiallyDownloadedBlock& partial) {
        ASSERT_EQ(partial.InitData(Compact(block), {}), READ_OK);
    };
    const std::vector<CTransactionRef> missing{block.vtx[1], block.vtx[2], block.vtx[3]};
    CBlock rebuilt;

    // One too few keeps the state whole: the right list then succeeds.
    PartiallyDownloadedBlock partial{m_pool.get()};
    init(partial);
    EXPECT_EQ(partial.FillBlock(rebuilt, {block.vtx[1], block.vtx[2]}, false), READ_INVALID);
    EXPECT_FALSE(IsNullHeader(partial.m_header));
    EXPECT_EQ(partial.FillBlock(rebuilt, missing, false), READ_OK);
    EXPECT_EQ(rebuilt.GetHash(), block.GetHash());

    // One too many consumes it.
    PartiallyDownloadedBlock extra{m_pool.get()};
    init(extra);
    std::vector<CTransactionRef> too_many = missing;
    too_many.push_back(block.vtx[1]);
    EXPECT_EQ(extra.FillBlock(rebuilt, too_many, false), READ_INVALID);
    EXPECT_TRUE(IsNullHeader(extra.m_header));
    EXPECT_EQ(extra.FillBlock(rebuilt, missing, false), READ_INVALID);

    // Transactions that do not give the merkle root: what a collision that slipped through does.
    PartiallyDownloadedBlock wrong{m_pool.get()};
    init(wrong);
    EXPECT_EQ(wrong.FillBlock(rebuilt, {block.vtx[1], Spend(7), block.vtx[3]}, false), READ_FAILED);

    // Witness data without a commitment in the coinbase is a mutation too.
    const CBlock witness_block = MakeBlock(2, /*witness=*/true);
    PartiallyDownloadedBlock w{m_pool.get()};
    ASSERT_EQ(w.InitData(Compact(witness_block), {}), READ_OK);
    EXPECT_EQ(w.FillBlock(rebuilt, {witness_block.vtx[1], witness_block.vtx[2]}, /*segwit_active=*/true), READ_FAILED);

    PartiallyDownloadedBlock never{m_pool.get()};
    EXPECT_EQ(never.FillBlock(rebuilt, {}, false), READ_INVALID);
    EXPECT_FALSE(never.IsTxAvailable(0));
}

} // namespace

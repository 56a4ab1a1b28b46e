// Fuzz targets for the byte forms of consensus objects as peers send them, read directly.
//   block_header        classic and 166-byte headers: what reads writes back the same bytes, and
//                       the proof-of-work check of every kind
//   tx_block            transactions and blocks, with the checks a block passes on its own
//   locator             getheaders/getblocks locators with their stop hash, each read against a
//                       block index (a chain, an active chain short of its tip, a side branch)
//                       for the fork point a peer's request starts from
//   compact_block       cmpctblock into a partially downloaded block, then blocktxn to fill it;
//                       getblocktxn requests
//   bloom_filter        filterload filters within limits, matched against transactions
//   headers_presync     header pre-synchronisation from genesis over the input's headers
#include <test/fuzz/fuzz.h>

#include <blockencodings.h>
#include <common/bloom.h>
#include <consensus/validation.h>
#include <headerssync.h>
#include <kernel/chain.h>
#include <kernel/chainparams_select.h>
#include <kernel/pow.h>
#include <kernel/tx_check.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <test/util/chain_builder.h>
#include <util/arith_uint256.h>
#include <util/streams.h>
#include <validation.h>

#include <algorithm>
#include <ios>
#include <vector>

namespace {
/** Reads one `T` from the front of `bytes`; false when they do not hold one. */
template <typename T>
bool Read(std::span<const uint8_t> bytes, T& out, size_t* used = nullptr)
{
    try {
        SpanReader reader{std::as_bytes(bytes)};
        reader >> out;
        if (used) *used = bytes.size() - reader.size();
        return true;
    } catch (const std::ios_base::failure&) {
        return false;
    }
}

template <typename T>
bool ReadWithWitness(std::span<const uint8_t> bytes, T& out)
{
    try {
        SpanReader reader{std::as_bytes(bytes)};
        ParamsStream ps{reader, TX_WITH_WITNESS};
        ps >> out;
        return true;
    } catch (const std::ios_base::failure&) {
        return false;
    }
}
} // namespace

FUZZ_TARGET_INIT(block_header, FuzzInitRegtest)
{
    CBlockHeader header;
    size_t used{0};
    if (!Read(buffer, header, &used)) return;
    Check(used == BLOCK_HEADER_CLASSIC_SERIALIZED_SIZE || used == BLOCK_HEADER_V2_SERIALIZED_SIZE);
    DataStream written;
    written << header;
    Check(written.size() == used && std::equal(buffer.begin(), buffer.begin() + used,
                                               reinterpret_cast<const uint8_t*>(written.data())));
    (void)header.GetHash();
    (void)GetBlockIdentity(header);
    (void)CheckProofOfWork(header, Params().GetConsensus());
    (void)GetHeaderWork(header, Params().GetConsensus());
}

FUZZ_TARGET_INIT(tx_block, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    const std::vector<uint8_t> bytes = in.Rest();
    if (mode & 1) {
        CBlock block;
        if (!ReadWithWitness(bytes, block)) return;
        BlockValidationState state;
        (void)CheckBlock(block, state, Params().GetConsensus(), /*check_pow=*/mode & 2);
        return;
    }
    CMutableTransaction mtx;
    if (!ReadWithWitness(bytes, mtx)) return;
    const CTransaction tx{mtx};
    (void)tx.GetHash();
    (void)tx.GetWitnessId();
    TxValidationState state;
    (void)CheckTxStructure(tx, state);
    (void)CheckTxOutputScripts(tx, state);
}

namespace {
/** What locators are read against: 24 blocks on genesis, an active chain of the first 18 (the
 *  blocks past it are on its own branch, ahead of it) and a side branch of 4 off height 10. */
struct LocatorIndex {
    test_chain::ChainBuilder builder;
    std::vector<const CBlockIndex*> blocks; // the 25 of the chain, then the side branch
    CChain active;

    LocatorIndex()
    {
        builder.ExtendEmpty(24);
        for (int height = 0; height <= 24; ++height) blocks.push_back(builder.Tip()->GetAncestor(height));
        LOCK(::cs_main);
        const CBlockIndex* prev = builder.Tip()->GetAncestor(10);
        CBlockIndex* best = nullptr;
        for (int i = 0; i < 4; ++i) {
            prev = builder.Blockman().InsertHeader(builder.MakeBlock(prev, {}, {.time_step = 7}), best);
            blocks.push_back(prev);
        }
        active.SetTipIndex(const_cast<CBlockIndex*>(builder.Tip()->GetAncestor(18)));
    }
};

LocatorIndex& Index()
{
    static LocatorIndex index;
    return index;
}

void InitLocator()
{
    FuzzInitRegtest();
    (void)Index();
}
} // namespace

FUZZ_TARGET_INIT(locator, InitLocator)
{
    CBlockLocator locator;
    uint256 stop;
    try {
        SpanReader reader{std::as_bytes(buffer)};
        reader >> locator >> stop;
    } catch (const std::ios_base::failure&) {
        return;
    }
    // The index's hashes cannot be guessed: an entry that is zero but for its first byte stands
    // for the index's block of that number.
    LocatorIndex& index = Index();
    LOCK(::cs_main);
    for (uint256& hash : locator.vHave) {
        if (std::all_of(hash.begin() + 1, hash.end(), [](uint8_t b) { return b == 0; })) {
            hash = index.blocks[hash.data()[0] % index.blocks.size()]->GetBlockHash();
        }
    }
    const CBlockIndex* fork = FindForkInLocator(index.active, index.builder.Blockman(), locator);
    // The fork is always on the active chain: where a request's answer starts.
    Check(fork != nullptr && index.active.Contains(fork));
    (void)index.builder.Blockman().LookupBlockIndex(stop);
}

FUZZ_TARGET_INIT(compact_block, FuzzInitRegtest)
{
    FuzzInput in{buffer};
    const uint8_t mode = in.Byte();
    if (mode & 1) {
        BlockTxnRequest request;
        (void)Read(in.Rest(), request);
        return;
    }
    CBlockHeaderAndShortTxIDs compact;
    if (!Read(in.Chunk(), compact)) return;
    PartiallyDownloadedBlock partial{nullptr};
    if (partial.InitData(compact, {}) != READ_OK) return;
    BlockTransactions missing;
    if (!Read(in.Rest(), missing)) return;
    CBlock block;
    if (partial.FillBlock(block, missing.m_txs, /*segwit_active=*/mode & 2) == READ_OK) {
        BlockValidationState state;
        (void)CheckBlock(block, state, Params().GetConsensus(), /*check_pow=*/false);
    }
}

FUZZ_TARGET(bloom_filter)
{
    FuzzInput in{buffer};
    CBloomFilter filter;
    if (!Read(in.Chunk(), filter) || !filter.IsWithinSizeLimits()) return;
    // A peer adds one item a message, so items are bounded as messages are: the seed of a
    // filter too large lets inputs grow to 36 KB, thousands of items of up to fifty hashes each,
    // which ran at 86 inputs a second.
    for (int items = 0; !in.Empty() && items < 64; ++items) {
        const std::vector<uint8_t> item = in.Chunk();
        CMutableTransaction mtx;
        if (ReadWithWitness(item, mtx)) {
            (void)filter.MatchAndUpdate(CTransaction{mtx});
        } else {
            filter.insert(item);
            Check(filter.contains(item));
        }
    }
}

FUZZ_TARGET_INIT(headers_presync, FuzzInitRegtest)
{
    static const uint256 genesis_hash{Params().GenesisBlock().GetHash()};
    static CBlockIndex genesis{Params().GenesisBlock()};
    genesis.phashBlock = &genesis_hash;
    FuzzInput in{buffer};
    const arith_uint256 minimum_work = arith_uint256{in.U32()} << (in.Byte() % 200);
    HeadersSyncState sync{0, Params().GetConsensus(), &genesis, minimum_work};
    while (!in.Empty() && sync.GetPhase() != HeadersSyncState::Phase::FINAL) {
        std::vector<CBlockHeader> headers;
        const bool full = in.Byte() & 1;
        (void)Read(in.Chunk(), headers);
        const auto result = sync.ProcessNextHeaders(headers, full);
        if (!result.success) break;
        if (result.request_more) Check(!sync.NextRequestLocator().vHave.empty());
    }
}

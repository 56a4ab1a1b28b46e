/*
 * Exercises header and block validation rule by rule, often at the last accepted and the first
 * refused value, and pins the result code and reject reason a refusal leaves in its state. Header
 * tests take a valid successor from NextHeader, bend one field and pass it to the context-free
 * check, the volatile contextual check or, through Contextual, the complete one under cs_main.
 * Block tests let ChainBuilder make a valid block and alter a copy of it. They then either call
 * Finish so that the header fits the new contents, turn the proof-of-work check off, or call a
 * single check directly, so that the rule under test is the one that answers.
 */
#include <validation.h>

#include <consensus/merkle.h>
#include <consensus/work/work_kind.h>
#include <kernel/chainparams.h>
#include <kernel/pow.h>
#include <kernel/tx_verify.h>
#include <test/util/blockindex.h>
#include <test/util/chain_builder.h>
#include <util/serialize.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <string>

using test_chain::BlockOptions;
using test_chain::ChainBuilder;
using test_chain::TestChainman;

namespace {

// The outcome of one check, copied out of its BlockValidationState so that a lambda can return it
// after its local state is gone. `ok` holds the check's return value, which is separate from what
// the state recorded.
struct Verdict {
    bool ok;
    BlockValidationResult result;
    std::string reason;
    std::string debug;
};

/** A copy without the marks of checks that already passed on the original. */
CBlock Copy(const CBlock& block)
{
    CBlock copy = block;
    // The marks travel with a plain copy. Left set, they would vouch for contents that a test is
    // about to change, and a check that relies on them could pass the altered block.
    copy.m_context_free_valid = copy.m_witness_commitment_valid = copy.m_merkle_valid = false;
    return copy;
}

Verdict Judge(const BlockValidationState& state, bool ok)
{
    return {ok, state.GetResult(), state.GetRejectReason(), state.GetDebugMessage()};
}

/** An outpoint no coin view has; the checks here never look coins up. */
Txid UnknownTxid()
{
    const std::vector<unsigned char> bytes(32, 0x11);
    return Txid::FromUint256(uint256{bytes});
}

// Runs `call_`, which refers to the macro's own fresh state as `state_`, and expects a refusal.
#define EXPECT_REFUSED(call_, result_, reason_)                                 \
    do {                                                                        \
        BlockValidationState state_;                                            \
        const bool ok_ = (call_);                                               \
        EXPECT_FALSE(ok_);                                                      \
        EXPECT_EQ(state_.GetResult(), BlockValidationResult::result_) << #call_; \
        EXPECT_EQ(state_.GetRejectReason(), reason_) << #call_;                 \
    } while (0)

/** A header after `prev` the contextual checks accept, unmined. */
CBlockHeader NextHeader(const ChainBuilder& chain, const CBlockIndex* prev, uint32_t time_step = 720)
{
    CBlockHeader header;
    header.nVersion = 0x20000000;
    // The work kind, parent and time go in before the bits, because NextBitsForHeader is handed
    // the header itself. A caller that changes the time or version later derives the bits again,
    // or the header may be refused for its bits rather than for the field under test.
    SetWorkKind(header, 0);
    header.hashPrevBlock = prev->GetBlockHash();
    header.height = prev->nHeight + 1;
    header.nTime = prev->nTime + time_step;
    header.nBits = NextBitsForHeader(prev, header, chain.Consensus());
    return header;
}

// Takes cs_main for the length of the check. Proof of work is no part of this check, which is why
// the headers from NextHeader can go in without being mined.
bool Contextual(ChainBuilder& chain, const CBlockHeader& header, BlockValidationState& state, const CBlockIndex* prev)
{
    LOCK(::cs_main);
    return ContextualCheckBlockHeader(header, state, chain.Blockman(), chain.Chainman(), prev);
}

// Covers the rules that need no parent. The header is mined once so that it passes complete; the
// variants below are not mined again.
TEST(HeaderChecksTest, ContextFreeRules)
{
    ChainBuilder chain;
    CBlockHeader header = NextHeader(chain, chain.Genesis());
    chain.Mine(header);
    const Consensus::Params& params = chain.Consensus();
    BlockValidationState ok;
    EXPECT_TRUE(CheckBlockHeader(header, ok, params));

    // The low six bits of the flags are free, so 0 and 63 (0x3f) mark the ends of the accepted
    // range. Proof of work is switched off because the changed header was never mined.
    for (const uint8_t flags : {uint8_t{0}, uint8_t{63}}) {
        CBlockHeader h = header;
        h.header_flags = flags;
        BlockValidationState state;
        EXPECT_TRUE(CheckBlockHeader(h, state, params, /*check_pow=*/false)) << int{flags};
    }
    // 64 (0x40) and 128 (0x80) set one of the two top bits each, which shows that either bit alone
    // is enough for a refusal.
    for (const uint8_t flags : {uint8_t{64}, uint8_t{128}}) {
        CBlockHeader h = header;
        h.header_flags = flags;
        EXPECT_REFUSED(CheckBlockHeader(h, state_, params, false), BLOCK_INVALID_HEADER, "bad-flags-highbits");
    }

    // A classic header is refused before anything else, by both checks, with different texts.
    CBlockHeader legacy = header;
    // The flags value 200 is 128 + 64 + 8, so this header breaks the high-bits rule too. Getting
    // the version reason instead proves that the version is looked at first.
    legacy.header_v2 = false;
    legacy.header_flags = 200;
    BlockValidationState a, b;
    EXPECT_FALSE(CheckBlockHeader(legacy, a, params));
    EXPECT_FALSE(ContextualCheckBlockHeaderVolatile(legacy, b, chain.Chainman(), chain.Genesis()));
    EXPECT_EQ(a.GetRejectReason(), "bad-version-blake2b");
    EXPECT_EQ(b.GetRejectReason(), "bad-version-blake2b");
    EXPECT_EQ(a.GetResult(), BlockValidationResult::BLOCK_INVALID_HEADER);
    EXPECT_EQ(b.GetResult(), BlockValidationResult::BLOCK_INVALID_HEADER);
    EXPECT_EQ(a.GetDebugMessage(), "Blocks require header v2 / Blake2b PoW");
    EXPECT_EQ(b.GetDebugMessage(), "New blocks require header v2 / Blake2b PoW");

    // A header that claims a far harder target than its hash meets.
    CBlockHeader hard = header;
    // In the compact encoding this is 0xffff shifted left by 24 bytes, a target below 2^208, so a
    // hash would need at least 48 leading zero bits. The proof-of-work check stays on here, as it
    // is the rule under test.
    hard.nBits = 0x1b00ffff;
    EXPECT_REFUSED(CheckBlockHeader(hard, state_, params), BLOCK_INVALID_HEADER, "high-hash");
}

// Checks both ends of the allowed time range, and the extra lower bound at the start of a retarget
// period, which this test enables through enforceBip94.
TEST(HeaderChecksTest, TimeRules)
{
    CChainParams::RegTestOptions options;
    options.enforceBip94 = true;
    ChainBuilder chain{options};
    // With the tip at height 119 the next block has height 120. The assertion below confirms that
    // this opens a retarget period; if the interval changed, the timewarp cases would otherwise
    // test an ordinary block without notice.
    chain.ExtendEmpty(119);
    const CBlockIndex* prev = chain.Tip();
    ASSERT_EQ((prev->nHeight + 1) % chain.Consensus().RetargetInterval(), 0);

    // Judges a header on top of `p` with the given time. The bits are derived again after the time
    // is set, so that a refusal speaks about the time and not about stale bits.
    auto at = [&](const CBlockIndex* p, int64_t time) {
        CBlockHeader h = NextHeader(chain, p);
        h.nTime = static_cast<uint32_t>(time);
        h.nBits = NextBitsForHeader(p, h, chain.Consensus());
        BlockValidationState state;
        const bool ok = Contextual(chain, h, state, p);
        return Judge(state, ok);
    };

    // The first block of a retarget period may be at most 600 s before its parent.
    EXPECT_TRUE(at(prev, int64_t{prev->nTime} - 600).ok);
    // One second past the bound accepted above. The time that is 600 s early passes, so it also
    // lies after the median time past; that leaves the timewarp rule as the one that separates the
    // two cases.
    Verdict warp = at(prev, int64_t{prev->nTime} - 601);
    EXPECT_EQ(warp.reason, "time-timewarp-attack");
    EXPECT_EQ(warp.result, BlockValidationResult::BLOCK_INVALID_HEADER);
    // Elsewhere only the median time past bounds it.
    const CBlockIndex* inner = prev->pprev;
    // The bound is strict: a time equal to the median is refused and one second more is accepted.
    // Building on `inner` gives height 119, which is not the start of a period.
    const int64_t mtp = MedianTimePastOf(*inner);
    EXPECT_TRUE(at(inner, mtp + 1).ok);
    EXPECT_EQ(at(inner, mtp).reason, "time-too-old");

    // The future limit against the node's clock.
    SetMockTimeSeconds(int64_t{prev->nTime} + 100'000);
    EXPECT_TRUE(at(inner, int64_t{prev->nTime} + 100'000 + 7200).ok);
    Verdict future = at(inner, int64_t{prev->nTime} + 100'000 + 7201);
    EXPECT_EQ(future.reason, "time-too-new");
    EXPECT_EQ(future.result, BlockValidationResult::BLOCK_TIME_FUTURE);
    // The mock clock is not tied to this test's objects, so it is reset here to keep the pinned
    // time from reaching tests that run later.
    SetMockTimeSeconds(0);
}

TEST(HeaderChecksTest, BitsVersionAndHeight)
{
    ChainBuilder chain;
    chain.ExtendEmpty(3);
    const CBlockIndex* prev = chain.Tip();

    CBlockHeader bits = NextHeader(chain, prev);
    // Flips the lowest bit, which gives a target that differs by the smallest step. The bits have
    // to equal the computed value exactly; being close, or harder, is not enough.
    bits.nBits ^= 1;
    EXPECT_REFUSED(Contextual(chain, bits, state_, prev), BLOCK_INVALID_HEADER, "bad-diffbits");

    // Versions below 4 once the buried deployments are in force (regtest: height 1).
    CBlockHeader old = NextHeader(chain, prev);
    old.nVersion = 3;
    old.nBits = NextBitsForHeader(prev, old, chain.Consensus());
    BlockValidationState state;
    EXPECT_FALSE(Contextual(chain, old, state, prev));
    EXPECT_EQ(state.GetRejectReason(), "bad-version(0x00000003)");
    EXPECT_EQ(state.GetDebugMessage(), "rejected nVersion=0x00000003 block");

    // A wrong height field: a plain consensus failure where the identity covers it, a mutated
    // copy where it does not (the sha256d identity is the classic 80 bytes).
    for (const auto& [kind, result] : {std::pair{uint8_t{0}, BlockValidationResult::BLOCK_CONSENSUS},
                                       std::pair{uint8_t{1}, BlockValidationResult::BLOCK_MUTATED}}) {
        CBlockHeader h = NextHeader(chain, prev);
        SetWorkKind(h, kind);
        // The parent is at height 3, so NextHeader wrote 4 and the header now claims 5. The reason
        // is the same for both kinds and only the result code differs, because a mutated copy must
        // not condemn the block whose identity it shares.
        h.height += 1;
        BlockValidationState s;
        EXPECT_FALSE(ContextualCheckBlockHeaderVolatile(h, s, chain.Chainman(), prev));
        EXPECT_EQ(s.GetRejectReason(), "bad-header-height");
        EXPECT_EQ(s.GetResult(), result) << int{kind};
    }
    // Without a parent the height must be 0.
    CBlockHeader genesis_like = NextHeader(chain, prev);
    // The header still names a parent in hashPrevBlock. The check goes by the index pointer it is
    // given, and with a null pointer the expected height is 0.
    genesis_like.height = 0;
    BlockValidationState g;
    EXPECT_TRUE(ContextualCheckBlockHeaderVolatile(genesis_like, g, chain.Chainman(), nullptr));
}

TEST(HeaderChecksTest, AlteredCopyOfASha256dBlockIsAMutation)
{
    ChainBuilder chain;
    chain.Extend();
    const CBlock real = chain.MakeBlock(chain.Tip(), {}, {.work_kind = 1});
    BlockValidationState ok;
    // The genuine block goes through the complete check first, so that the refusals below can be
    // put down to the single altered field.
    ASSERT_TRUE(CheckBlock(real, ok, chain.Consensus())) << ok.ToString();

    // The sha256d identity covers the classic 80 bytes only: these copies keep the real block's
    // identity, so refusing them must not read as a verdict on it.
    CBlock height = Copy(real);
    height.height += 1;
    CBlock count = Copy(real);
    count.txcount += 1;
    // The premise of the test: if the identities differed, the copies would simply be other blocks
    // and a mutation result would be the wrong expectation.
    ASSERT_EQ(GetBlockIdentity(height), GetBlockIdentity(real));
    ASSERT_EQ(GetBlockIdentity(count), GetBlockIdentity(real));

    BlockValidationState h, c;
    EXPECT_FALSE(ContextualCheckBlockHeaderVolatile(height, h, chain.Chainman(), chain.Tip()));
    EXPECT_EQ(h.GetResult(), BlockValidationResult::BLOCK_MUTATED);
    // The count now says one more than the number of transactions the block carries. No
    // proof-of-work switch is needed, since the copy keeps the real block's identity and with it
    // the work done on that.
    EXPECT_FALSE(CheckBlock(count, c, chain.Consensus()));
    EXPECT_EQ(c.GetResult(), BlockValidationResult::BLOCK_MUTATED);
    EXPECT_EQ(c.GetRejectReason(), "bad-txnlist-size");

    BlockValidationState after;
    // The real block must still pass after its copies were refused. One state can serve both calls
    // because neither is expected to record a failure.
    EXPECT_TRUE(ContextualCheckBlockHeaderVolatile(real, after, chain.Chainman(), chain.Tip()));
    EXPECT_TRUE(WITH_LOCK(::cs_main, return ContextualCheckBlock(real, after, chain.Chainman(), chain.Tip())))
        << after.ToString();
}

// Runs on the main network parameters with a header at height 1, directly after genesis.
TEST(HeaderChecksTest, ReservedBitsBeforeUnlockHeight)
{
    const auto main = MakeMainParams();
    TestChainman chainman{*main};
    test_blockindex::TestBlockIndex index{main->GetConsensus()};
    CBlockIndex* genesis = index.InsertHeader(main->GenesisBlock());
    CBlockHeader header = index.NextHeader(genesis, genesis->nTime + 720, 0);
    // Bit 10 (0x400) counts as reserved at this height, while bits 0 and 1, set together as 0x3
    // further down, are free to use. Both versions carry the 0x20000000 pattern, so the low bits
    // are what decides.
    header.nVersion = 0x20000000 | 0x400;
    BlockValidationState state;
    EXPECT_FALSE(ContextualCheckBlockHeaderVolatile(header, state, *chainman, genesis));
    EXPECT_EQ(state.GetRejectReason(), "bad-version-reserved");
    header.nVersion = 0x20000000 | 0x3;
    BlockValidationState clear;
    EXPECT_TRUE(ContextualCheckBlockHeaderVolatile(header, clear, *chainman, genesis));
}

TEST(HeaderChecksTest, MandatorySignallingBeforeMaxActivationHeight)
{
    CChainParams::RegTestOptions options;
    CChainParams::VbOverride dummy;
    // A start time of 0 and no timeout keep the clock out of the matter: the deployment can start
    // at once and cannot expire before the window that precedes max_activation_height.
    dummy.nStartTime = 0;
    dummy.nTimeout = Consensus::VersionBitsDeployment::NO_TIMEOUT;
    dummy.max_activation_height = 480;
    options.vbParameters[Consensus::TESTDUMMY] = dummy;
    ChainBuilder chain{options};
    // Blocks that never signal keep the deployment started.
    chain.ExtendEmpty(239);

    // Checks a header after `prev` that differs from a normal one in its version alone. The
    // volatile check is called directly, so the bits are not what is judged here.
    auto check = [&](const CBlockIndex* prev, int32_t version) {
        CBlockHeader h = NextHeader(chain, prev);
        h.nVersion = version;
        BlockValidationState state;
        const bool ok = ContextualCheckBlockHeaderVolatile(h, state, chain.Chainman(), prev);
        return Judge(state, ok);
    };
    const CBlockIndex* tip = chain.Tip();
    // Height 239 is before the window [480 - 240, 480 - 120).
    EXPECT_TRUE(check(tip->pprev, 0x20000000).ok);
    // The tip is at height 239, so this header is at 240, the first height of the window. The call
    // above built on the tip's parent and was judged at 239, where the same version still passes.
    const Verdict missing = check(tip, 0x20000000);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.reason, "bad-version-testdummy");
    EXPECT_EQ(missing.debug, "Block must signal for testdummy approaching max_activation_height=480");
    // Bit 28 on top of the pattern gives 0x30000000, whose top three bits are still 001. In the
    // next case 0x70000000 has 011 there, so its bit 28 does not count as a signal.
    EXPECT_TRUE(check(tip, 0x20000000 | (1 << 28)).ok);
    // The bit alone is not enough: the top bits must carry the version-bits pattern.
    EXPECT_FALSE(check(tip, 0x60000000 | (1 << 28)).ok);
}

// --- Block checks ------------------------------------------------------------------------------

bool Check(const CBlock& block, BlockValidationState& state, const ChainBuilder& chain, bool pow = true)
{
    // The last argument stays true, so the merkle commitment is checked in each call. Tests that
    // alter a block without calling Finish pass `pow` as false, as the work no longer needs to
    // match.
    return CheckBlock(block, state, chain.Consensus(), pow, true);
}

TEST(BlockChecksTest, CoinbaseScriptLengths)
{
    ChainBuilder chain;
    // At height 1 the height push is one byte (OP_1).
    for (const auto& [extra, ok] : {std::pair{0, false}, std::pair{1, true}, std::pair{47, true}, std::pair{48, false}}) {
        BlockOptions options;
        options.coinbase_extra.assign(extra, 0x01);
        const CBlock block = chain.MakeBlock(chain.Tip(), {}, options);
        BlockValidationState state;
        EXPECT_EQ(Check(block, state, chain), ok) << extra + 1;
        if (!ok) {
            EXPECT_EQ(state.GetRejectReason(), "bad-cb-length");
            EXPECT_EQ(state.GetDebugMessage(), "coinbase scriptsig too long");
        }
    }
}

TEST(BlockChecksTest, MerkleCommitmentIsAMutation)
{
    ChainBuilder chain;
    // Coinbase outputs must mature for 100 blocks before they can be spent, so a chain of 101 is
    // needed to have coins ready for the next block.
    chain.ExtendEmpty(101);
    const CTransactionRef spend = chain.Split(chain.TakeCoin(), 2, 1000);
    const CBlock good = chain.MakeBlock(chain.Tip(), {spend});

    // A copy whose txcount was changed in transit: a mutation checked before the merkle root,
    // and the genuine block is still fine afterwards.
    CBlock copy = Copy(good);
    copy.txcount = 3;
    EXPECT_REFUSED(Check(copy, state_, chain, false), BLOCK_MUTATED, "bad-txnlist-size");
    // A refused check must not leave the mark behind, or a later check could take the commitment
    // as proven.
    EXPECT_FALSE(copy.m_merkle_valid);
    EXPECT_TRUE(IsBlockMutated(copy, true));
    BlockValidationState fine;
    EXPECT_TRUE(Check(good, fine, chain));
    EXPECT_FALSE(IsBlockMutated(good, true));

    CBlock swapped = Copy(good);
    // Reorders the transactions and leaves the header alone. The count still fits, so the check
    // gets as far as the root, which depends on the order.
    std::swap(swapped.vtx[0], swapped.vtx[1]);
    EXPECT_REFUSED(Check(swapped, state_, chain, false), BLOCK_MUTATED, "bad-txnmrklroot");

    // Repeating the last of an odd number of transactions keeps the root but is a mutation.
    const CTransactionRef other = chain.Split(chain.TakeCoin(), 2, 1000);
    const CBlock three = chain.MakeBlock(chain.Tip(), {spend, other});
    CBlock dup = Copy(three);
    // The merkle tree fills an odd level by repeating its last entry, so the lists A, B, C and A,
    // B, C, C have the same root. The count is raised to 4 as well; otherwise the size rule would
    // answer before the duplicate is noticed.
    dup.vtx.push_back(dup.vtx.back());
    dup.txcount = 4;
    ASSERT_EQ(ComputeBlockMerkleRoot(dup), three.hashMerkleRoot);
    EXPECT_REFUSED(Check(dup, state_, chain, false), BLOCK_MUTATED, "bad-txns-duplicate");

    // A classic header commits to no count.
    CBlock classic = Copy(good);
    // The count still matches the two transactions, so it is the header version alone that leads
    // to the refusal.
    classic.header_v2 = false;
    BlockValidationState s;
    EXPECT_FALSE(CheckMerkleCommitment(classic, s));
    EXPECT_EQ(s.GetRejectReason(), "bad-txnlist-size");
}

TEST(BlockChecksTest, CoinbasePlacement)
{
    ChainBuilder chain;
    chain.ExtendEmpty(101);
    const CTransactionRef spend = chain.Split(chain.TakeCoin(), 2, 1000);
    CBlock block = chain.MakeBlock(chain.Tip(), {spend});

    CBlock none = Copy(block);
    none.vtx.clear();
    // Finish brings the header in line with the changed transactions. Without it the checks would
    // stop at the merkle commitment and report a mutation, never reaching the rule on the block's
    // contents.
    chain.Finish(none);
    EXPECT_REFUSED(Check(none, state_, chain), BLOCK_CONSENSUS, "bad-blk-length");

    CBlock missing = Copy(block);
    std::swap(missing.vtx[0], missing.vtx[1]);
    chain.Finish(missing);
    EXPECT_REFUSED(Check(missing, state_, chain), BLOCK_CONSENSUS, "bad-cb-missing");

    CBlock two = Copy(block);
    CMutableTransaction second{*block.vtx[0]};
    // The extra opcode makes the second coinbase differ from the first. Two equal transactions
    // side by side would be reported as a duplicate, a mutation, before the coinbase count is
    // looked at.
    second.vin[0].scriptSig << OP_2;
    two.vtx[1] = MakeTransactionRef(std::move(second));
    chain.Finish(two);
    EXPECT_REFUSED(Check(two, state_, chain), BLOCK_CONSENSUS, "bad-cb-multiple");
}

/** A block whose one extra transaction has `sigops` OP_CHECKSIG in its input script. */
CBlock SigOpBlock(ChainBuilder& chain, size_t sigops)
{
    CMutableTransaction tx;
    CTxIn in;
    in.prevout = COutPoint{UnknownTxid(), 0};
    // Legacy counting reads the script without running it, so each OP_CHECKSIG byte is one
    // operation even though the coin being spent is unknown. The P2WPKH output below adds none,
    // which keeps the total at exactly `sigops`.
    in.scriptSig.insert(in.scriptSig.end(), sigops, OP_CHECKSIG);
    tx.vin.push_back(in);
    tx.vout.emplace_back(1000, chain.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH));
    return chain.MakeBlock(chain.Tip(), {MakeTransactionRef(std::move(tx))});
}

TEST(BlockChecksTest, SigOpBound)
{
    ChainBuilder chain;
    // 2,400,000 / 50 = 48,000 cost units = 12,000 legacy signature operations.
    BlockValidationState at, over;
    EXPECT_TRUE(Check(SigOpBlock(chain, 12'000), at, chain)) << at.ToString();
    // One more operation costs 4 more units, 48,004 against the limit of 48,000.
    EXPECT_FALSE(Check(SigOpBlock(chain, 12'001), over, chain));
    EXPECT_EQ(over.GetRejectReason(), "bad-blk-sigops");
    // The same bound in the contextual check, which also has the parent's limit.
    BlockValidationState ctx;
    EXPECT_FALSE(WITH_LOCK(::cs_main,
                           return ContextualCheckBlock(SigOpBlock(chain, 12'001), ctx, chain.Chainman(), chain.Tip())));
    EXPECT_EQ(ctx.GetRejectReason(), "bad-blk-sigops");
}

TEST(BlockChecksTest, TransactionFailuresNameTheTransaction)
{
    ChainBuilder chain;
    CMutableTransaction tx;
    CTxIn in;
    in.prevout = COutPoint{UnknownTxid(), 0};
    tx.vin.push_back(in);
    // The negative amount is the only fault. MakeBlock includes the transaction before the header
    // is completed, so the header commits to it and the result is a consensus failure, not a
    // mutation.
    tx.vout.emplace_back(-5, chain.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH));
    const CTransactionRef bad = MakeTransactionRef(std::move(tx));
    const CBlock block = chain.MakeBlock(chain.Tip(), {bad});
    BlockValidationState state;
    EXPECT_FALSE(Check(block, state, chain));
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS);
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-vout-negative");
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the message begins with this text. What follows the prefix is left open.
    EXPECT_EQ(state.GetDebugMessage().rfind("Transaction check failed (tx hash " + bad->GetHash().ToString() + ") ", 0),
              0u);
}

/** A block after the tip padded with witness bytes to exactly `weight`. */
CBlock BlockOfWeight(ChainBuilder& chain, const CBlockIndex* prev, uint64_t weight)
{
    CMutableTransaction tx;
    CTxIn in;
    in.prevout = COutPoint{UnknownTxid(), 0};
    in.scriptWitness.stack.assign(1, std::vector<unsigned char>(100'000, 0x42));
    tx.vin.push_back(in);
    tx.vout.emplace_back(1000, chain.ScriptFor(test_chain::KeyKind::ECDSA_P2WPKH));
    // Measures a first block, then grows the witness item by what is missing: if that block weighs
    // 100,900 and 150,000 is wanted, the item becomes 149,100 bytes. `weight` must not be below
    // the first weight, as the unsigned difference would wrap around. The transaction is passed as
    // a copy here because it is used again.
    const uint64_t first = GetBlockWeight(chain.MakeBlock(prev, {MakeTransactionRef(tx)}));
    // Witness bytes weigh one unit each; the length prefix stays 5 bytes in this range.
    tx.vin[0].scriptWitness.stack[0].resize(100'000 + (weight - first));
    CBlock block = chain.MakeBlock(prev, {MakeTransactionRef(std::move(tx))});
    EXPECT_EQ(GetBlockWeight(block), weight);
    return block;
}

TEST(BlockChecksTest, FlexibleWeightLimitBoundary)
{
    ChainBuilder chain;
    chain.Extend();
    const uint64_t limit = FLEX_WEIGHT_START;
    BlockValidationState at;
    const CBlock exact = BlockOfWeight(chain, chain.Tip(), limit);
    EXPECT_TRUE(Check(exact, at, chain));
    EXPECT_TRUE(WITH_LOCK(::cs_main, return ContextualCheckBlock(exact, at, chain.Chainman(), chain.Tip())))
        << at.ToString();

    // One unit over the limit, the smallest excess. The parent is the connected tip, so its limit
    // is known and the contextual check can refuse the block.
    const CBlock heavy = BlockOfWeight(chain, chain.Tip(), limit + 1);
    BlockValidationState over;
    EXPECT_FALSE(WITH_LOCK(::cs_main, return ContextualCheckBlock(heavy, over, chain.Chainman(), chain.Tip())));
    EXPECT_EQ(over.GetRejectReason(), "bad-blk-weight");
    EXPECT_EQ(over.GetDebugMessage(), "ContextualCheckBlock : flex weight limit failed");

    // A parent that is stored but not connected has no limit yet: connection enforces it.
    CBlockIndex* best = nullptr;
    const CBlock parent = chain.MakeBlock(chain.Tip(), {}, {.time_step = 5});
    // InsertHeader creates the index entry without connecting the block. The assertion after it
    // makes sure the entry has not reached BLOCK_VALID_SCRIPTS, because the deferral below depends
    // on that.
    CBlockIndex* stored = WITH_LOCK(::cs_main, return chain.Blockman().InsertHeader(parent, best));
    ASSERT_FALSE(WITH_LOCK(::cs_main, return stored->IsValid(BLOCK_VALID_SCRIPTS)));
    // The same excess of one unit that was refused on the connected tip passes here, so the
    // parent's status is what makes the difference.
    const CBlock child = BlockOfWeight(chain, stored, limit + 1);
    BlockValidationState deferred;
    EXPECT_TRUE(WITH_LOCK(::cs_main, return ContextualCheckBlock(child, deferred, chain.Chainman(), stored)))
        << deferred.ToString();
}

TEST(BlockChecksTest, WitnessCommitment)
{
    ChainBuilder chain;
    chain.ExtendEmpty(101);
    const CTransactionRef spend = chain.Split(chain.TakeCoin(), 2, 1000);
    const CBlock good = chain.MakeBlock(chain.Tip(), {spend});
    ASSERT_TRUE(GetWitnessCommitmentIndex(good));
    BlockValidationState ok;
    EXPECT_TRUE(CheckWitnessMalleation(good, true, ok));

    // A reserved value of 32 bytes with one non-zero byte is a nonce fault, not a mismatch.
    CBlock nonce = Copy(good);
    // The edited coinbase has a new txid, yet the header is not redone: CheckWitnessMalleation is
    // called directly and looks at the witness commitment, not at the merkle root.
    CMutableTransaction cb{*nonce.vtx[0]};
    cb.vin[0].scriptWitness.stack[0][31] = 1;
    nonce.vtx[0] = MakeTransactionRef(std::move(cb));
    EXPECT_REFUSED(CheckWitnessMalleation(nonce, true, state_), BLOCK_MUTATED, "bad-witness-nonce-size");

    // With two commitment-shaped outputs only the last counts.
    CBlock twice = Copy(good);
    CMutableTransaction cb2{*twice.vtx[0]};
    CScript fake = cb2.vout.back().scriptPubKey;
    // The commitment script has 6 leading bytes (OP_RETURN, the push length and a 4-byte tag) and
    // then the 32-byte hash. Byte 10 lies in the hash, so the output keeps its shape and commits
    // to a wrong value.
    fake[10] ^= 0xff;
    cb2.vout.push_back(CTxOut{0, fake});
    twice.vtx[0] = MakeTransactionRef(std::move(cb2));
    EXPECT_REFUSED(CheckWitnessMalleation(twice, true, state_), BLOCK_MUTATED, "bad-witness-merkle-match");
    CBlock reordered = Copy(good);
    CMutableTransaction cb3{*reordered.vtx[0]};
    // Same two outputs in the other order: the false one goes in before the genuine one, which
    // stays last and is the one that counts.
    cb3.vout.insert(cb3.vout.end() - 1, CTxOut{0, fake});
    reordered.vtx[0] = MakeTransactionRef(std::move(cb3));
    BlockValidationState last;
    EXPECT_TRUE(CheckWitnessMalleation(reordered, true, last)) << last.ToString();

    // Without a commitment: witness data is unexpected; none at all passes.
    CBlock bare = Copy(good);
    CMutableTransaction cb4{*bare.vtx[0]};
    // Relies on the commitment being the coinbase's last output. The witness data stays in the
    // block, now with nothing that commits to it.
    cb4.vout.pop_back();
    bare.vtx[0] = MakeTransactionRef(std::move(cb4));
    EXPECT_REFUSED(CheckWitnessMalleation(bare, true, state_), BLOCK_MUTATED, "unexpected-witness");
    CBlock plain = chain.MakeBlock(chain.Tip(), {});
    CMutableTransaction cb5{*plain.vtx[0]};
    cb5.vout.pop_back();
    // The coinbase's own reserved value is witness data too. Without this line even a block with
    // no other transactions would be refused as having an unexpected witness.
    cb5.vin[0].scriptWitness.stack.clear();
    plain.vtx[0] = MakeTransactionRef(std::move(cb5));
    BlockValidationState none;
    EXPECT_TRUE(CheckWitnessMalleation(plain, true, none));

    // Building on a block that already has a commitment adds nothing.
    CBlock again = Copy(good);
    // The empty return value says that no commitment was made, and the unchanged number of outputs
    // confirms that the coinbase was left alone.
    EXPECT_TRUE(chain.Chainman().BuildCoinbaseWitnessCommitment(again, chain.Tip()).empty());
    EXPECT_EQ(again.vtx[0]->vout.size(), good.vtx[0]->vout.size());
}

TEST(BlockChecksTest, ContextualCoinbaseHeightAndFinality)
{
    ChainBuilder chain;
    chain.ExtendEmpty(20);
    BlockOptions options;
    CBlock block = chain.MakeBlock(chain.Tip(), {}, options);
    BlockValidationState ok;
    EXPECT_TRUE(WITH_LOCK(::cs_main, return ContextualCheckBlock(block, ok, chain.Chainman(), chain.Tip())))
        << ok.ToString();

    CBlock wrong = Copy(block);
    CMutableTransaction cb{*wrong.vtx[0]};
    // The tip is at height 20, so the block belongs at 21 while its script claims 22. The header
    // needs no repair, as the contextual check does not compare the merkle root.
    cb.vin[0].scriptSig = CoinbaseHeightScript(chain.Tip()->nHeight + 2) << OP_1;
    wrong.vtx[0] = MakeTransactionRef(std::move(cb));
    EXPECT_REFUSED(WITH_LOCK(::cs_main, return ContextualCheckBlock(wrong, state_, chain.Chainman(), chain.Tip())),
                   BLOCK_CONSENSUS, "bad-cb-height");

    CBlock locked = Copy(block);
    CMutableTransaction cb2{*locked.vtx[0]};
    // A lock time of 25 read as a height is not reached at height 21. The sequence has to change
    // as well: if all inputs carry the final value 0xffffffff, the lock time is ignored. The
    // coinbase falls under this rule like other transactions.
    cb2.nLockTime = static_cast<uint32_t>(chain.Tip()->nHeight + 5);
    cb2.vin[0].nSequence = 0;
    locked.vtx[0] = MakeTransactionRef(std::move(cb2));
    EXPECT_REFUSED(WITH_LOCK(::cs_main, return ContextualCheckBlock(locked, state_, chain.Chainman(), chain.Tip())),
                   BLOCK_CONSENSUS, "bad-txns-nonfinal");
}

TEST(BlockChecksTest, MutationWithoutCoinbase)
{
    // Without a coinbase only a 64-byte transaction (one that could pose as a merkle node) counts.
    CMutableTransaction tx;
    tx.vin.emplace_back();
    tx.vin[0].prevout = COutPoint{UnknownTxid(), 0};
    tx.vout.emplace_back(1, CScript() << OP_1);
    CBlock block;
    block.header_v2 = true;
    block.vtx.push_back(MakeTransactionRef(tx));
    block.txcount = 1;
    // With the count and the root both correct, the size of the transaction is all that is left to
    // make the block count as mutated.
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    const size_t size = CheckedSerializeSize(*block.vtx[0], TX_NO_WITNESS);
    ASSERT_LT(size, 64u);
    EXPECT_FALSE(IsBlockMutated(block, true));
    // Serialized without witness the transaction takes 61 bytes, so 3 opcodes are added to reach
    // 64, the length of two joined 32-byte hashes as found in an inner merkle node. The script
    // stays short enough for its length prefix to remain one byte.
    tx.vout[0].scriptPubKey.insert(tx.vout[0].scriptPubKey.end(), 64 - size, OP_1);
    block.vtx[0] = MakeTransactionRef(tx);
    block.hashMerkleRoot = ComputeBlockMerkleRoot(block);
    // The same block object was already judged once, so a mark left by that pass is removed before
    // the new contents are checked.
    block.m_merkle_valid = false;
    ASSERT_EQ(CheckedSerializeSize(*block.vtx[0], TX_NO_WITNESS), 64u);
    EXPECT_TRUE(IsBlockMutated(block, true));
}

} // namespace

/*
 * Exercises the transaction checks that depend on context: lock times, relative locks, input
 * values, coinbase maturity and signature operation counts. TestView stands in for the coin
 * database and Chain for the block index, so each test sets up exactly the heights, times and
 * coins it needs. The lock tests compare computed limits with blocks on either side of the
 * boundary. The input tests mutate a valid two-input fixture and check the code, the result, the
 * message and whether the fee was written.
 */
#include <kernel/tx_verify.h>

#include <kernel/chain.h>
#include <script/modernsig.h>
#include <script/sigchecker.h>

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <vector>

namespace {

// The minimal view the input checks read: whether every input has an unspent coin, and the coin.
struct TestCoin {
    CTxOut out;
    uint32_t nHeight{0};
    bool coinbase{false};
    bool IsCoinBase() const { return coinbase; }
    // A default CTxOut is null, so a coin that was never filled in counts as spent.
    bool IsSpent() const { return out.IsNull(); }
};

class TestView
{
    std::map<COutPoint, TestCoin> m_coins;
    // Returned for unknown outpoints. It is a member because CoinAt returns a reference, which
    // must not point to a temporary.
    TestCoin m_empty;

public:
    // Replaces any coin already at this outpoint; the input cases rely on that to change a coin's
    // value.
    void Add(const COutPoint& op, TestCoin c) { m_coins[op] = std::move(c); }
    const TestCoin& CoinAt(const COutPoint& op) const
    {
        auto it = m_coins.find(op);
        return it == m_coins.end() ? m_empty : it->second;
    }
    bool HasAllInputs(const CTransaction& tx) const
    {
        // A coinbase spends no coins, so the view reports nothing missing. The refusal expected
        // for the "coinbase given" case therefore cannot come from this answer.
        if (tx.IsCoinBase()) return true;
        for (const CTxIn& in : tx.vin) {
            if (CoinAt(in.prevout).IsSpent()) return false;
        }
        return true;
    }
};

// A straight chain with times start + 600 * height.
class Chain
{
    // Blocks point to their parents by raw address. Holding them through unique_ptr keeps those
    // addresses fixed while the vector grows, and the chain must outlive any block reference taken
    // from it.
    std::vector<std::unique_ptr<CBlockIndex>> m_blocks;

public:
    explicit Chain(int length, uint32_t start = 1'600'000'000)
    {
        for (int h = 0; h < length; ++h) {
            auto b = std::make_unique<CBlockIndex>();
            b->nHeight = h;
            // Times rise strictly with height, so the median of a window is the time of its middle
            // block.
            b->nTime = start + 600 * h;
            b->pprev = h ? m_blocks.back().get() : nullptr;
            b->LinkSkipAncestor();
            m_blocks.push_back(std::move(b));
        }
    }
    // A height outside the chain throws instead of reading past the end.
    const CBlockIndex& At(int h) const { return *m_blocks.at(h); }
};

Txid TxidN(unsigned char n)
{
    uint256 h;
    h.data()[0] = n;
    return Txid::FromUint256(h);
}

// A version 0 program with a 20-byte push, a form that passes the output script rules when a test
// turns them on.
CScript V0KeyHash()
{
    std::vector<unsigned char> v(22, 0x22);
    v[0] = 0x00;
    v[1] = 0x14;
    return CScript(v.begin(), v.end());
}

// Makes one input per sequence number, each with its own txid. The heights given to the lock
// functions must have one entry per input, in the same order.
CMutableTransaction WithSequences(std::vector<uint32_t> seqs, uint32_t version = 2)
{
    CMutableTransaction m;
    m.version = version;
    for (size_t i = 0; i < seqs.size(); ++i) m.vin.emplace_back(TxidN(static_cast<unsigned char>(i + 1)), 0, CScript{}, seqs[i]);
    m.vout.emplace_back(1, V0KeyHash());
    return m;
}

} // namespace

// Lock times below 500'000'000 are compared with the height and others with the time. The
// comparison is strict: a lock of 100 is final at height 101 but not at 100, unless every input
// has the final sequence.
TEST(TxVerify, IsTxFinalBoundaries)
{
    struct Case {
        uint32_t lock_time;
        int32_t height;
        int64_t time;
        uint32_t sequence;
        bool final;
    };
    const std::vector<Case> cases{
        {0, 0, 0, 0, true},
        {100, 101, 0, 0, true},
        {100, 100, 0, 0, false},
        {100, 100, 0, CTxIn::SEQUENCE_FINAL, true},
        {499'999'999, 500'000'000, 0, 0, true},           // a height
        {499'999'999, 499'999'999, 2'000'000'000, 0, false},
        {500'000'000, 0x7fffffff, 500'000'000, 0, false},   // a time: height ignored
        {500'000'000, 0, 500'000'001, 0, true},
        {0xffffffff, 0, std::numeric_limits<int64_t>::max(), 0, true},
    };
    for (const auto& c : cases) {
        // The second input is always final, so the outcome hangs on the first. With sequence 0
        // there, the case at height 100 stays non-final, which shows that one final input is not
        // enough.
        CMutableTransaction m = WithSequences({c.sequence, CTxIn::SEQUENCE_FINAL});
        m.nLockTime = c.lock_time;
        EXPECT_EQ(IsTxFinal(CTransaction{m}, c.height, c.time), c.final) << c.lock_time << " " << c.height;
    }
}

TEST(TxVerify, SequenceLocksBip68)
{
    const Chain chain(220);
    const CBlockIndex& tip = chain.At(200);

    // Version 1 and a cleared flag apply nothing and leave the heights alone.
    for (auto [version, flags] : {std::pair<uint32_t, int>{1, 1}, {2, 0}}) {
        std::vector<int32_t> heights{5};
        // The pair holds the last height and the last time at which the transaction is still
        // locked, so -1 means no constraint.
        EXPECT_EQ(CalculateSequenceLocks(CTransaction{WithSequences({10}, version)}, flags, heights, tip),
                  SequenceLockPair(-1, -1));
        EXPECT_EQ(heights[0], 5);
    }
    // Version 0x80000000 is "at least 2" as an unsigned number.
    {
        std::vector<int32_t> heights{100};
        // Coin height 100 plus lock 10, minus 1, is 109. Read as a signed number this version
        // would be negative and the lock would be skipped.
        EXPECT_EQ(CalculateSequenceLocks(CTransaction{WithSequences({10}, 0x80000000)}, 1, heights, tip).first, 109);
    }
    // Disable bit: previous height 0, no constraint.
    {
        std::vector<int32_t> heights{150, 100};
        // The heights vector is both input and output: the entry of a disabled input is
        // overwritten for the caller.
        auto locks = CalculateSequenceLocks(
            CTransaction{WithSequences({SEQUENCE_LOCKTIME_DISABLE_FLAG | 50, 0})}, 1, heights, tip);
        EXPECT_EQ(heights[0], 0);
        EXPECT_EQ(locks, SequenceLockPair(99, -1)); // height lock 0 on coin 100: h - 1
    }
    // Height lock 10 on a coin at 100: first satisfied by the block at 110.
    {
        std::vector<int32_t> heights{100};
        CTransaction tx{WithSequences({10})};
        // The computed limit is 109 and must be below the block's height, so block 109 fails and
        // block 110 passes.
        EXPECT_FALSE(TxSequenceLocksSatisfied(tx, 1, heights, chain.At(109)));
        EXPECT_TRUE(TxSequenceLocksSatisfied(tx, 1, heights, chain.At(110)));
    }
    // Time lock 1: the median time past of the block before the coin's, + 511.
    {
        std::vector<int32_t> heights{100};
        auto locks = CalculateSequenceLocks(CTransaction{WithSequences({SEQUENCE_LOCKTIME_TYPE_FLAG | 1})}, 1,
                                            heights, tip);
        EXPECT_EQ(locks.first, -1);
        // Time locks count in units of 512 seconds, and one second is taken off because the limit
        // is the last locked time: 512 - 1 = 511.
        EXPECT_EQ(locks.second, MedianTimePastOf(chain.At(99)) + 511);
        std::vector<int32_t> zero{0};
        locks = CalculateSequenceLocks(CTransaction{WithSequences({SEQUENCE_LOCKTIME_TYPE_FLAG | 1})}, 1, zero, tip);
        // A coin at height 0 has no earlier block, so the first block's own time is used.
        EXPECT_EQ(locks.second, int64_t{chain.At(0).nTime} + 511);
    }
    // Heights near the 32-bit limit (a sentinel for in-pool coins) clamp instead of overflowing.
    {
        // Adding 0xffff - 1 to this height would not fit in 32 bits.
        std::vector<int32_t> heights{std::numeric_limits<int32_t>::max()};
        auto locks = CalculateSequenceLocks(CTransaction{WithSequences({0xffff})}, 1, heights, tip);
        EXPECT_EQ(locks.first, std::numeric_limits<int32_t>::max());
        EXPECT_FALSE(EvaluateSequenceLocks(tip, locks));
        heights = {std::numeric_limits<int32_t>::max()};
        locks = CalculateSequenceLocks(CTransaction{WithSequences({SEQUENCE_LOCKTIME_TYPE_FLAG | 1})}, 1, heights, tip);
        // No block exists at such a height to take a median time from, so the time limit becomes
        // the largest value and the lock cannot be met.
        EXPECT_EQ(locks.second, std::numeric_limits<int64_t>::max());
        EXPECT_FALSE(EvaluateSequenceLocks(tip, locks));
    }
}

TEST(TxVerify, EvaluateSequenceLocksIsStrict)
{
    const Chain chain(30);
    const CBlockIndex& block = chain.At(20);
    // The block at height 20 is judged by the median time of its parent, not by its own time.
    const int64_t mtp = MedianTimePastOf(chain.At(19));
    EXPECT_EQ(mtp, int64_t{chain.At(14).nTime}); // 11 blocks 9..19, middle is 14
    // Both limits lie just below the block's values, the closest that still pass. Raising either
    // by one, as the next two lines do, makes the lock fail.
    EXPECT_TRUE(EvaluateSequenceLocks(block, {19, mtp - 1}));
    EXPECT_FALSE(EvaluateSequenceLocks(block, {20, -1}));
    EXPECT_FALSE(EvaluateSequenceLocks(block, {-1, mtp}));
    EXPECT_TRUE(EvaluateSequenceLocks(block, {-1, -1}));
    // Short chains take the median of what exists.
    EXPECT_EQ(MedianTimePastOf(chain.At(1)), int64_t{chain.At(1).nTime});
}

namespace {

// A valid starting point: two coins of 500 against an output of 900 leave a fee of 100. The second
// coin is a coinbase from height 100, so with a maturity of 100 blocks it can first be spent at
// height 200.
struct InputsFixture {
    TestView view;
    CMutableTransaction tx;
    InputsFixture()
    {
        tx.vin.emplace_back(TxidN(1), 0);
        tx.vin.emplace_back(TxidN(2), 1);
        tx.vout.emplace_back(900, V0KeyHash());
        view.Add(tx.vin[0].prevout, {CTxOut{500, V0KeyHash()}, 10, false});
        view.Add(tx.vin[1].prevout, {CTxOut{500, V0KeyHash()}, 100, true});
    }
    // Builds the transaction anew on each call, so changes made to tx or view beforehand take
    // effect. The fee goes through the caller's variable, which lets a test see whether it was
    // written.
    std::pair<bool, TxValidationState> Check(int32_t height, CheckTxInputsRules rules, CAmount& fee) const
    {
        TxValidationState state;
        bool ok = Consensus::CheckTxInputs(CTransaction{tx}, state, view, height, fee, rules);
        return {ok, state};
    }
};

} // namespace

TEST(TxVerify, CheckTxInputsRejectCodes)
{
    struct Case {
        const char* name;
        std::function<void(InputsFixture&)> mutate;
        int32_t height;
        const char* code;
        TxValidationResult result;
        const char* debug;
    };
    // Height 199 gives the coinbase coin a depth of 199 - 100 = 99, one short. In the "below out"
    // case the inputs total 1000 and the output is 1001, which the message prints in whole coins
    // of 100,000,000 units, as 0.00001 and 0.00001001.
    const std::vector<Case> cases{
        {"valid", [](auto&) {}, 200, "", TxValidationResult::TX_UNSET, ""},
        {"missing",
         [](auto& f) { f.tx.vin.emplace_back(TxidN(3), 0); },
         200, "bad-txns-inputs-missingorspent", TxValidationResult::TX_INPUTS_MISSING,
         "CheckTxInputs: inputs missing/spent"},
        {"coinbase given",
         [](auto& f) {
             // Must be cut to one input, since a transaction with two is not a coinbase even if
             // one prevout is null.
             f.tx.vin.resize(1);
             f.tx.vin[0].prevout.SetNull();
         },
         200, "bad-txns-inputs-missingorspent", TxValidationResult::TX_INPUTS_MISSING,
         "CheckTxInputs: inputs missing/spent"},
        {"maturity 99", [](auto&) {}, 199, "bad-txns-premature-spend-of-coinbase", TxValidationResult::TX_PREMATURE_SPEND,
         "tried to spend coinbase at depth 99"},
        {"input value out of range",
         [](auto& f) { f.view.Add(f.tx.vin[0].prevout, {CTxOut{MAX_MONEY + 1, V0KeyHash()}, 10, false}); },
         200, "bad-txns-inputvalues-outofrange", TxValidationResult::TX_CONSENSUS, ""},
        {"input sum out of range",
         [](auto& f) {
             // This coin is in range by itself; adding the other coin's 500 takes the sum over
             // MAX_MONEY.
             f.view.Add(f.tx.vin[0].prevout, {CTxOut{MAX_MONEY, V0KeyHash()}, 10, false});
         },
         200, "bad-txns-inputvalues-outofrange", TxValidationResult::TX_CONSENSUS, ""},
        {"below out", [](auto& f) { f.tx.vout[0].nValue = 1001; }, 200, "bad-txns-in-belowout",
         TxValidationResult::TX_CONSENSUS, "value in (0.00001) < value out (0.00001001)"},
        {"bad output script with rules",
         [](auto& f) { f.tx.vout[0].scriptPubKey = CScript{} << OP_TRUE; }, 200, "bad-txns-vout-script",
         TxValidationResult::TX_CONSENSUS, ""},
    };
    for (const auto& c : cases) {
        InputsFixture f;
        c.mutate(f);
        // A value no successful check would produce, so it reveals any write to the fee on a
        // failing path.
        CAmount fee = -7;
        auto [ok, state] = f.Check(c.height, CheckTxInputsRules::OutputScripts, fee);
        EXPECT_EQ(state.GetRejectReason(), c.code) << c.name;
        EXPECT_EQ(ok, *c.code == '\0') << c.name;
        if (!ok) {
            EXPECT_EQ(state.GetResult(), c.result) << c.name;
            EXPECT_EQ(state.GetDebugMessage(), c.debug) << c.name;
            EXPECT_EQ(fee, -7) << "fee written on failure: " << c.name;
        } else {
            EXPECT_EQ(fee, 100);
        }
    }
}

TEST(TxVerify, CheckTxInputsFeeAndRules)
{
    InputsFixture f;
    // Outputs equal to inputs are allowed and give a fee of exactly zero.
    f.tx.vout[0].nValue = 1000;
    CAmount fee = -1;
    EXPECT_TRUE(f.Check(200, CheckTxInputsRules::None, fee).first); // maturity 100 passes
    EXPECT_EQ(fee, 0);

    // A non-standard output passes without the output rules and fails with them.
    f.tx.vout[0].scriptPubKey = CScript{} << OP_HASH160;
    EXPECT_TRUE(f.Check(200, CheckTxInputsRules::None, fee).first);
    auto [ok, state] = f.Check(200, CheckTxInputsRules::OutputScripts, fee);
    EXPECT_FALSE(ok);
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-vout-script");
}

TEST(TxVerify, SigOpCounts)
{
    TestView view;
    CMutableTransaction m;
    // Legacy counting covers input and output scripts alike: two here plus one in the output make
    // 3, and the cost scales each by 4 to reach 12.
    m.vin.emplace_back(TxidN(1), 0, CScript{} << OP_CHECKSIG << OP_CHECKSIG);
    m.vout.emplace_back(1, CScript{} << OP_CHECKSIG);
    view.Add(m.vin[0].prevout, {CTxOut{10, V0KeyHash()}, 1, false});
    const CTransaction tx{m};
    EXPECT_EQ(CountLegacySigOps(tx), 3u);
    EXPECT_EQ(GetP2SHSigOpCount(tx, view), 0u);
    EXPECT_EQ(GetTransactionSigOpCost(tx, view, SCRIPT_VERIFY_P2SH), 12);

    // A pay-to-script-hash coin counts the redeem script's sigops exactly, scaled, under the flag.
    const CScript redeem = CScript{} << OP_CHECKSIG << OP_CHECKSIG;
    // The 20 bytes in the middle are filler, not the hash of the redeem script. The count still
    // comes out as 2, so counting does not verify the hash.
    std::vector<unsigned char> p2sh(23, 0x12);
    p2sh[0] = OP_HASH160;
    p2sh[1] = 0x14;
    p2sh[22] = OP_EQUAL;
    CMutableTransaction ps;
    // The redeem script goes in as one data push. Legacy counting does not look inside pushes, so
    // the cost is 0 without the flag and 2 * 4 = 8 with it.
    ps.vin.emplace_back(TxidN(2), 0, CScript{} << std::vector<unsigned char>(redeem.begin(), redeem.end()));
    ps.vout.emplace_back(1, V0KeyHash());
    view.Add(ps.vin[0].prevout, {CTxOut{10, CScript(p2sh.begin(), p2sh.end())}, 1, false});
    EXPECT_EQ(GetP2SHSigOpCount(CTransaction{ps}, view), 2u);
    EXPECT_EQ(GetTransactionSigOpCost(CTransaction{ps}, view, SCRIPT_VERIFY_P2SH), 8);
    EXPECT_EQ(GetTransactionSigOpCost(CTransaction{ps}, view, 0), 0);

    // As a coinbase only the legacy operations count, which leaves the cost at 12. Its null
    // prevout has no coin in the view, and the script hash count is still 0.
    CMutableTransaction cb = m;
    cb.vin[0].prevout.SetNull();
    EXPECT_EQ(GetTransactionSigOpCost(CTransaction{cb}, view, SCRIPT_VERIFY_P2SH), 12);
    EXPECT_EQ(GetP2SHSigOpCount(CTransaction{cb}, view), 0u);
}

/*
 * Exercises the transaction checks that need no coins or chain, comparing the reject code of each
 * with the expected one. Small helpers assemble scripts byte by byte and wrap them in an ordinary
 * spend or a coinbase. Most tests then run a table of cases through RejectCode, where an empty
 * string stands for acceptance. The same script is often tried in both kinds of transaction,
 * because some rules treat a coinbase differently.
 */
#include <kernel/tx_check.h>

#include <consensus/amount.h>
#include <consensus/params.h>
#include <script/modernsig.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// Takes the bytes as they are. Streaming a vector into a script would add a push opcode in front
// instead.
CScript ScriptBytes(std::vector<unsigned char> v) { return CScript(v.begin(), v.end()); }

// The total is the final length, not the amount of padding: {0x00, 0x14} with 22 gives two leading
// bytes and 20 of fill. A head longer than the total would be cut short.
CScript Filled(std::vector<unsigned char> head, size_t total, unsigned char fill = 0x11)
{
    head.resize(total, fill);
    return ScriptBytes(head);
}

CScript V0KeyHash() { return Filled({0x00, 0x14}, 22); }
// Without extra this is 38 bytes: the return opcode, a push length of 0x24 (36), four header bytes
// and 32 of filler. Extra data is added as a push with its own length byte, so Commitment(1) has
// 40 bytes.
CScript Commitment(size_t extra = 0)
{
    CScript s = Filled({0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed}, 38);
    if (extra) s << std::vector<unsigned char>(extra, 0x01);
    return s;
}

// Only the first byte is set, so different values of n give different hashes.
uint256 HashN(unsigned char n)
{
    uint256 h;
    h.data()[0] = n;
    return h;
}

// The keys are numbered from 1, which keeps them distinct and non-zero. If the builder declines,
// the result is an empty script, so callers should check the size before relying on the layout.
CScript Policy(size_t n)
{
    std::vector<uint256> hashes;
    for (size_t i = 0; i < n; ++i) hashes.push_back(HashN(static_cast<unsigned char>(i + 1)));
    auto s = MlDsaPolicyScript(1, hashes.data(), n, 1, 1);
    return s ? *s : CScript{};
}

Txid TxidN(unsigned char n)
{
    uint256 h = HashN(n);
    return Txid::FromUint256(h);
}

// The single input has a non-null prevout, which keeps this from counting as a coinbase.
CMutableTransaction Spend(std::vector<CScript> outs)
{
    CMutableTransaction m;
    m.vin.emplace_back(COutPoint{TxidN(1), 0});
    for (auto& s : outs) m.vout.emplace_back(1000, s);
    return m;
}

// A single input with a null prevout is what makes a coinbase. The default script length of 4 lies
// inside the accepted range of 2 to 48, so only cases that set the length can fail on it.
CMutableTransaction Coinbase(std::vector<CScript> outs, size_t script_sig_size = 4)
{
    CMutableTransaction m = Spend(std::move(outs));
    m.vin[0].prevout.SetNull();
    m.vin[0].scriptSig = Filled({}, script_sig_size, 0x01);
    return m;
}

// Besides returning the code, this holds every refusal to the same contract: the return value
// agrees with the state, the result is a consensus failure and the debug message is empty. Each
// call starts from a fresh state.
template <typename Check>
std::string RejectCode(const CMutableTransaction& m, Check check)
{
    TxValidationState state;
    const bool ok = check(CTransaction{m}, state);
    EXPECT_EQ(ok, state.IsValid());
    if (ok) return "";
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
    EXPECT_TRUE(state.GetDebugMessage().empty());
    return state.GetRejectReason();
}

} // namespace

TEST(TxCheck, StructureRejectCodesInCheckOrder)
{
    struct Case {
        const char* name;
        std::function<void(CMutableTransaction&)> mutate;
        const char* code;
    };
    const COutPoint dup{TxidN(7), 3};
    // Some entries carry two faults to fix the order of the checks. "No inputs" also clears the
    // outputs, yet the input code must win. A null prevout needs the index 0xffffffff as well as a
    // zero hash, which is why a zero hash with index 0 is accepted.
    const std::vector<Case> cases{
        {"valid", [](auto&) {}, ""},
        {"no inputs", [](auto& m) { m.vin.clear(); m.vout.clear(); }, "bad-txns-vin-empty"},
        {"no outputs", [](auto& m) { m.vout.clear(); }, "bad-txns-vout-empty"},
        {"negative", [](auto& m) { m.vout[0].nValue = -1; }, "bad-txns-vout-negative"},
        {"too large", [](auto& m) { m.vout[0].nValue = MAX_MONEY + 1; }, "bad-txns-vout-toolarge"},
        {"max money", [](auto& m) { m.vout[0].nValue = MAX_MONEY; }, ""},
        {"total too large",
         [](auto& m) {
             // Each output is within range by itself; only the sum, MAX_MONEY + 1, is too large.
             m.vout[0].nValue = MAX_MONEY;
             m.vout.emplace_back(1, V0KeyHash());
         },
         "bad-txns-txouttotal-toolarge"},
        {"duplicate inputs", [&](auto& m) { m.vin = {CTxIn{dup}, CTxIn{dup}}; }, "bad-txns-inputs-duplicate"},
        {"negative before duplicate",
         [&](auto& m) {
             m.vin = {CTxIn{dup}, CTxIn{dup}};
             m.vout[0].nValue = -5;
         },
         "bad-txns-vout-negative"},
        {"null prevout among two", [](auto& m) { m.vin.emplace_back(COutPoint{}); }, "bad-txns-prevout-null"},
        {"zero hash index 0 is not a coinbase", [](auto& m) { m.vin[0].prevout = COutPoint{Txid{}, 0}; }, ""},
        {"coinbase 1", [](auto& m) { m = Coinbase({V0KeyHash()}, 1); }, "bad-cb-length"},
        {"coinbase 2", [](auto& m) { m = Coinbase({V0KeyHash()}, 2); }, ""},
        {"coinbase 48", [](auto& m) { m = Coinbase({V0KeyHash()}, 48); }, ""},
        {"coinbase 49", [](auto& m) { m = Coinbase({V0KeyHash()}, 49); }, "bad-cb-length"},
    };
    for (const auto& c : cases) {
        // Every case gets its own valid base, so one mutation cannot leak into the next.
        CMutableTransaction m = Spend({V0KeyHash()});
        c.mutate(m);
        EXPECT_EQ(RejectCode(m, CheckTxStructure), c.code) << c.name;
    }
}

TEST(TxCheck, OutputScriptClassification)
{
    const CScript single = MlDsaKeyScript(HashN(9), 1, 1);
    ASSERT_EQ(single.size(), 36u);
    const CScript twelve = Policy(12);
    // Must stop the test on failure: the 13-key script below is cut out of this one at fixed
    // offsets, which would run past the end of an empty script.
    ASSERT_EQ(twelve.size(), 401u);
    struct Case {
        const char* name;
        CScript script;
        bool in_spend;
        bool in_coinbase;
    };
    // The two columns differ only for the 38-byte commitment, which is accepted in a coinbase and
    // nowhere else.
    const std::vector<Case> cases{
        {"v0 key hash", V0KeyHash(), true, true},
        {"v0 script hash", Filled({0x00, 0x20}, 34), false, false},
        {"v1 program", Filled({0x51, 0x20}, 34), false, false},
        {"v16 program", Filled({0x60, 0x02}, 4), false, false},
        {"empty", CScript{}, false, false},
        {"p2sh", Filled({0xa9, 0x14}, 23, 0x87), false, false},
        {"key hash", ScriptBytes({0x76, 0xa9, 0x14, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x88, 0xac}),
         false, false},
        {"mldsa single key", single, true, true},
        {"mldsa ml-dsa-87", MlDsaKeyScript(HashN(9), 1, 2), true, true},
        {"mldsa unknown kind", MlDsaKeyScript(HashN(9), 1, 3), false, false},
        {"mldsa 12-key policy (401 bytes)", twelve, true, true},
        {"commitment 38", Commitment(), false, true},
        {"commitment + push (>38)", Commitment(1), false, false},
        {"bare op_return", ScriptBytes({0x6a}), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RejectCode(Spend({c.script}), CheckTxOutputScripts), c.in_spend ? "" : "bad-txns-vout-script") << c.name;
        EXPECT_EQ(RejectCode(Coinbase({c.script}), CheckTxOutputScripts), c.in_coinbase ? "" : "bad-txns-vout-script")
            << c.name;
    }
    // A 13-key policy (434 bytes) is over the size bound and is not a recognised form either.
    std::vector<unsigned char> thirteen(twelve.begin(), twelve.begin() + 1 + 12 * 33);
    thirteen.push_back(0x20);
    thirteen.insert(thirteen.end(), 32, 0xff);
    thirteen.push_back(0x5d); // OP_13
    thirteen.insert(thirteen.end(), twelve.end() - 3, twelve.end());
    EXPECT_EQ(RejectCode(Spend({ScriptBytes(thirteen)}), CheckTxOutputScripts), "bad-txns-vout-script");
    // A later bad output is found after good ones.
    EXPECT_EQ(RejectCode(Spend({V0KeyHash(), single, CScript{}}), CheckTxOutputScripts), "bad-txns-vout-script");
}

// Spends and coinbases go through two different functions here. An empty script passes both,
// though the output script check refuses it, so neither check can replace the other.
TEST(TxCheck, DataCarrierRules)
{
    struct Case {
        const char* name;
        CScript script;
        bool spend_ok;
        bool coinbase_ok;
    };
    const std::vector<Case> cases{
        {"empty", CScript{}, true, true},
        {"key hash", V0KeyHash(), true, true},
        {"op_return", ScriptBytes({0x6a, 0x01, 0x00}), false, false},
        {"commitment 38", Commitment(), false, true},
        {"commitment 39+", Commitment(1), false, false},
        {"commitment header, 37 bytes", Filled({0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed}, 37), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RejectCode(Spend({c.script}), CheckNoDataCarrierOutputs), c.spend_ok ? "" : "bad-txns-datacarrier") << c.name;
        EXPECT_EQ(RejectCode(Coinbase({c.script}), CheckCoinbaseDataCarrierOutputs), c.coinbase_ok ? "" : "bad-txns-datacarrier")
            << c.name;
    }
}

TEST(TxCheck, TaprootOutputsFollowDeployment)
{
    Consensus::Params params;
    // Captures params by reference, so the later change of start time reaches the same lambda.
    auto check = [&](const CTransaction& tx, TxValidationState& s) { return CheckNoTaprootOutputs(tx, params, s); };
    params.vVersionBitsDeployments[Consensus::TAPROOT].nStartTime = Consensus::VersionBitsDeployment::NEVER_ACTIVE_START;
    EXPECT_EQ(RejectCode(Spend({Filled({0x51, 0x20}, 34)}), check), "bad-txns-vout-taproot-disabled");
    // The rule covers later witness versions too, here version 16 with a two-byte program. Version
    // 0 passes, and so does a lone 0x51, which has no program after it.
    EXPECT_EQ(RejectCode(Spend({Filled({0x60, 0x02}, 4)}), check), "bad-txns-vout-taproot-disabled");
    EXPECT_EQ(RejectCode(Spend({V0KeyHash(), Filled({0x00, 0x20}, 34)}), check), "");
    EXPECT_EQ(RejectCode(Spend({ScriptBytes({0x51})}), check), "");
    params.vVersionBitsDeployments[Consensus::TAPROOT].nStartTime = Consensus::VersionBitsDeployment::ALWAYS_ACTIVE_START;
    EXPECT_EQ(RejectCode(Spend({Filled({0x51, 0x20}, 34)}), check), "");
}

TEST(TxCheck, Predicates)
{
    EXPECT_TRUE(IsWitnessCommitmentScript(Commitment()));
    EXPECT_FALSE(IsWitnessCommitmentScript(Commitment(1)));
    EXPECT_TRUE(IsNullWitnessReservedValue(std::vector<unsigned char>(32, 0)));
    std::vector<unsigned char> one(32, 0);
    // Sets the last byte, so a comparison that stopped early would be caught.
    one[31] = 1;
    EXPECT_FALSE(IsNullWitnessReservedValue(one));
    EXPECT_FALSE(IsNullWitnessReservedValue(std::vector<unsigned char>(31, 0)));
    EXPECT_FALSE(IsNullWitnessReservedValue(std::vector<unsigned char>(33, 0)));
}

// A refusal must not turn an earlier internal error into a plain invalid result. RejectCode cannot
// show this because it always begins with a clean state.
TEST(TxCheck, InternalErrorStateKeepsItsMode)
{
    TxValidationState state;
    state.Error("disk");
    CMutableTransaction m = Spend({V0KeyHash()});
    m.vout.clear();
    EXPECT_FALSE(CheckTxStructure(CTransaction{m}, state));
    EXPECT_TRUE(state.IsError());
}

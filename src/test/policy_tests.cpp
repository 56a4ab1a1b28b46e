/*
 * Checks the relay policy functions by small changes to a transaction that is standard as it
 * stands, mostly in tables that name the expected reject reason. The helpers at the top build
 * scripts of exact sizes; RunStandardCases applies each change to a fresh transaction and fresh
 * options, while the input tests put the spent coins into a CoinsFixture whose view the function
 * under test then reads. Many cases come in pairs on both sides of a limit, and a set of waived
 * reasons shows which rule would fire next. The later tests cover dust, virtual size, witness and
 * data-carrier accounting, and coin-age priority by worked numbers. Script size limits are
 * process-wide settings, so tests change them through SettingGuard.
 */
#include <coins/coins.h>
#include <consensus/consensus.h>
#include <crypto/sha256.h>
#include <kernel/mempool_options.h>
#include <policy/coin_age_priority.h>
#include <policy/policy.h>
#include <policy/settings.h>
#include <script/modernsig.h>
#include <util/check.h>
#include <util/hex.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ios>
#include <limits>
#include <string>
#include <vector>

namespace {
using Bytes = std::vector<unsigned char>;

// Different values of b give different hashes, and the fixed last byte keeps the hash from being
// all zero even for b = 0.
uint256 PolicyHash(unsigned char b)
{
    uint256 h;
    h.data()[0] = b;
    h.data()[31] = 0x11;
    return h;
}

// Takes the bytes as they are, so it can also build scripts that operator<< would not produce,
// such as a push whose length does not match what follows.
CScript Raw(const std::string& hex)
{
    const Bytes bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

// For sizes up to 75 the push has a one-byte length, so the script is size + 2 bytes long: a
// 20-byte program gives 22.
CScript Program(opcodetype version, size_t size, unsigned char fill = 0x01)
{
    CScript script;
    script << version << Bytes(size, fill);
    return script;
}

CScript P2WPKH() { return Program(OP_0, 20); }
CScript Anchor() { return Raw("51024e73"); }
CScript P2PKH() { return Raw("76a914" + std::string(40, 'a') + "88ac"); }

/** A data-carrier script of exactly `size` bytes (2 to 77). */
CScript NullData(size_t size, unsigned char fill = 0x42)
{
    // OP_RETURN and the push length take one byte each, so size 10 carries 8 bytes of data. Above
    // 75 data bytes the push would need a longer prefix and the script would miss the requested
    // size.
    CScript script;
    script << OP_RETURN << Bytes(size - 2, fill);
    return script;
}

/** A push-only script of exactly `size` bytes (259 to 65,538): one PUSHDATA2. */
CScript PushOnly(size_t size)
{
    // The prefix is the opcode and a two-byte length, hence size - 3: PushOnly(1650) pushes 1,647
    // bytes. PushOnly(524) pushes 521, one more than the 520 bytes a stack element may have, and
    // the tests below use it as a signature script that fails when run.
    CScript script;
    script << Bytes(size - 3, 0x42);
    return script;
}

/** Sets a process-wide setting for one test and puts it back. */
class SettingGuard
{
public:
    // The old value is read in the initializer list, before the body overwrites it. The guard
    // keeps a reference, so the setting must outlive it.
    SettingGuard(std::atomic<uint32_t>& setting, uint32_t value) : m_setting{setting}, m_saved{setting.load()}
    {
        m_setting = value;
    }
    // Runs on every way out of the scope, including the early return of a failed ASSERT, so later
    // tests do not inherit the changed value.
    ~SettingGuard() { m_setting = m_saved; }
    // A copy would put the value back a second time, possibly after someone else had changed it.
    SettingGuard(const SettingGuard&) = delete;
    SettingGuard& operator=(const SettingGuard&) = delete;

private:
    std::atomic<uint32_t>& m_setting;
    uint32_t m_saved;
};

/** Version 2, one input with an empty signature script, one regular 1000-zelt output. */
CMutableTransaction BaseTx()
{
    // Passes the default policy unchanged, so a reject reason in a table comes from that case's
    // own change. The output value 1000 lies well above the key-hash dust threshold of 25.
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(COutPoint(Txid::FromUint256(PolicyHash(1)), 0));
    mtx.vout.emplace_back(1000, P2WPKH());
    return mtx;
}

using Setup = std::function<void(CMutableTransaction&, kernel::MemPoolOptions&)>;

struct StandardCase {
    const char* name;
    Setup setup;
    std::string reason; // empty: standard
    // Reasons the caller is ready to overlook. A waived rule does not end the check: the rules
    // after it still run and may reject.
    ignore_rejects_type waived{};
};

// Each case starts from its own transaction and options, so order does not matter and an option
// set in one case cannot leak into the next.
void RunStandardCases(const std::vector<StandardCase>& cases)
{
    for (const StandardCase& c : cases) {
        CMutableTransaction mtx = BaseTx();
        kernel::MemPoolOptions opts;
        c.setup(mtx, opts);
        // A marker value: on success it must still be there, which shows that the reason is
        // written for rejections only.
        std::string reason = "untouched";
        const bool standard = IsStandardTransaction(CTransaction(mtx), opts, DEFAULT_BLOCK_MAX_WEIGHT, reason, c.waived);
        if (c.reason.empty()) {
            EXPECT_TRUE(standard) << c.name << ": " << reason;
            EXPECT_EQ(reason, "untouched") << c.name;
        } else {
            EXPECT_FALSE(standard) << c.name;
            EXPECT_EQ(reason, c.reason) << c.name;
        }
    }
}

void NoChange(CMutableTransaction&, kernel::MemPoolOptions&) {}

// Versions 1 to 3 pass, with 0 and 4 just outside. Signature scripts may have 1,650 bytes. Where a
// case breaks two rules, the waiver of the first shows the order: version before lock time, and
// script size before the push-only test.
TEST(PolicyStandard, TransactionLevelRules)
{
    RunStandardCases({
        {"baseline", NoChange, ""},
        {"version 0", [](auto& tx, auto&) { tx.version = 0; }, "version"},
        {"version 1", [](auto& tx, auto&) { tx.version = 1; }, ""},
        {"version 3", [](auto& tx, auto&) { tx.version = 3; }, ""},
        {"version 4", [](auto& tx, auto&) { tx.version = 4; }, "version"},
        {"version waived, next rule fires",
         [](auto& tx, auto&) {
             tx.version = 4;
             tx.nLockTime = 21;
         },
         "parasite-cat21",
         {"version"}},
        {"lock time 21", [](auto& tx, auto&) { tx.nLockTime = 21; }, "parasite-cat21"},
        {"lock time 20", [](auto& tx, auto&) { tx.nLockTime = 20; }, ""},
        {"lock time 22", [](auto& tx, auto&) { tx.nLockTime = 22; }, ""},
        {"lock time 21, parasites allowed",
         [](auto& tx, auto& opts) {
             tx.nLockTime = 21;
             opts.reject_parasites = false;
         },
         ""},
        {"scriptsig 1650 bytes", [](auto& tx, auto&) { tx.vin[0].scriptSig = PushOnly(1650); }, ""},
        {"scriptsig 1651 bytes", [](auto& tx, auto&) { tx.vin[0].scriptSig = PushOnly(1651); }, "scriptsig-size"},
        {"scriptsig not push-only", [](auto& tx, auto&) { tx.vin[0].scriptSig = Raw("0176ac"); }, "scriptsig-not-pushonly"},
        {"scriptsig size waived, push-only still checked",
         [](auto& tx, auto&) {
             tx.vin[0].scriptSig = PushOnly(1651);
             // The extra opcode makes the script 1,652 bytes long and no longer push-only, so it
             // breaks both rules and the second shows once the first is waived.
             tx.vin[0].scriptSig << OP_DUP;
         },
         "scriptsig-not-pushonly",
         {"scriptsig-size"}},
        {"scriptsig not push-only, waived", [](auto& tx, auto&) { tx.vin[0].scriptSig = Raw("76"); }, "",
         {"scriptsig-not-pushonly"}},
        {"later input fails",
         [](auto& tx, auto&) {
             // The first input stays valid, so the rejection proves that the check goes on past
             // it.
             tx.vin.emplace_back(COutPoint(Txid::FromUint256(PolicyHash(2)), 0));
             tx.vin[1].scriptSig = Raw("76");
         },
         "scriptsig-not-pushonly"},
    });
}

TEST(PolicyStandard, ScriptSizeSettingCapsOutputsButNotSignatureScripts)
{
    // With the setting at 2000 a signature script is still refused at 1,651 bytes, while an output
    // is measured against 2000. With the setting at 300 below, both stop at 300. So signature
    // scripts are held to the smaller of 1,650 and the setting.
    const SettingGuard guard(g_max_script_size, 2000);
    RunStandardCases({
        {"scriptsig 1651 bytes", [](auto& tx, auto&) { tx.vin[0].scriptSig = PushOnly(1651); }, "scriptsig-size"},
        // 1,651 bytes pass the size rule; no standard kind is that long, so the kind rule fires.
        {"output 1651 bytes", [](auto& tx, auto&) { tx.vout[0].scriptPubKey = PushOnly(1651); }, "scriptpubkey"},
        {"output 2001 bytes", [](auto& tx, auto&) { tx.vout[0].scriptPubKey = PushOnly(2001); }, "scriptpubkey-size"},
    });
    // The first guard is still alive, so this one saves 2000. They are destroyed in reverse order:
    // this one puts back 2000, then the other the value from before the test.
    const SettingGuard small(g_max_script_size, 300);
    RunStandardCases({
        {"scriptsig 300 bytes", [](auto& tx, auto&) { tx.vin[0].scriptSig = PushOnly(300); }, ""},
        {"scriptsig 301 bytes", [](auto& tx, auto&) { tx.vin[0].scriptSig = PushOnly(301); }, "scriptsig-size"},
        {"output 301 bytes", [](auto& tx, auto&) { tx.vout[0].scriptPubKey = PushOnly(301); }, "scriptpubkey-size"},
        {"output size waived", [](auto& tx, auto&) { tx.vout[0].scriptPubKey = PushOnly(301); }, "scriptpubkey",
         {"scriptpubkey-size"}},
    });
}

TEST(PolicyStandard, WeightLimitFollowsTheCap)
{
    const CTransaction tx(BaseTx());
    const uint64_t weight = static_cast<uint64_t>(GetTransactionWeight(tx));
    // Both ways of computing the weight have to agree, as the limits below are built on this one
    // number.
    ASSERT_EQ(static_cast<uint64_t>(CheckedTransactionWeight(tx)), weight);
    const kernel::MemPoolOptions opts;
    std::string reason;
    // The limit is the block cap less the reserved weight. Adding the reserve to the transaction's
    // own weight makes the limit exactly that weight, which still passes; one unit less does not.
    EXPECT_TRUE(IsStandardTransaction(tx, opts, weight + DEFAULT_BLOCK_RESERVED_WEIGHT, reason, {}));
    EXPECT_FALSE(IsStandardTransaction(tx, opts, weight + DEFAULT_BLOCK_RESERVED_WEIGHT - 1, reason, {}));
    EXPECT_EQ(reason, "tx-size");
    EXPECT_TRUE(IsStandardTransaction(tx, opts, weight + DEFAULT_BLOCK_RESERVED_WEIGHT - 1, reason, {"tx-size"}));

    // 2,400,000 - 8,000 = 2,392,000, so the reserve is 8,000. A cap of 8,001 leaves a limit of 1,
    // and a cap of 8,000, which would leave nothing, counts as a failed check and not as a limit
    // of zero.
    EXPECT_EQ(StandardTxWeightLimit(2400000), 2392000u);
    EXPECT_EQ(StandardTxWeightLimit(8001), 1u);
    AssertionsThrowForTesting throws;
    EXPECT_THROW(StandardTxWeightLimit(8000), NonFatalCheckError);
}

TEST(PolicyStandard, OutputKinds)
{
    const uint256 hashes[12] = {PolicyHash(1), PolicyHash(2), PolicyHash(3), PolicyHash(4), PolicyHash(5), PolicyHash(6), PolicyHash(7), PolicyHash(8), PolicyHash(9), PolicyHash(10), PolicyHash(11), PolicyHash(12)};
    struct Case {
        const char* name;
        CScript script;
        TxoutType type;
        bool standard;
    };
    // The type is expected even where the script is refused, since callers get the kind in both
    // cases. The data limit counts the whole script: 38 bytes are OP_RETURN, a length byte and 36
    // bytes of data.
    const Case cases[] = {
        {"key hash", P2WPKH(), TxoutType::WITNESS_V0_KEYHASH, true},
        {"script hash", Program(OP_0, 32), TxoutType::WITNESS_V0_SCRIPTHASH, true},
        {"anchor", Anchor(), TxoutType::ANCHOR, true},
        {"unknown witness", Program(OP_2, 32), TxoutType::WITNESS_UNKNOWN, true},
        {"ML-DSA key", MlDsaKeyScript(PolicyHash(1), 1, 1), TxoutType::CHECKMODERNSIG, true},
        {"ML-DSA policy", *MlDsaPolicyScript(2, hashes, 12, 1, 2), TxoutType::CHECKMODERNPOLICY, true},
        {"taproot", Program(OP_1, 32), TxoutType::WITNESS_V1_TAPROOT, false},
        {"pubkey hash", P2PKH(), TxoutType::PUBKEYHASH, false},
        {"p2sh", Raw("a914" + std::string(40, 'b') + "87"), TxoutType::SCRIPTHASH, false},
        {"nonstandard", Raw("76"), TxoutType::NONSTANDARD, false},
        {"data 38 bytes", NullData(38), TxoutType::NULL_DATA, true},
        {"data 39 bytes", NullData(39), TxoutType::NULL_DATA, false},
    };
    for (const Case& c : cases) {
        // Starts from a value that just one case expects, so in the others a type that was not
        // written would be noticed.
        TxoutType type = TxoutType::NONSTANDARD;
        EXPECT_EQ(IsStandardOutputScript(c.script, MAX_OP_RETURN_RELAY, type), c.standard) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
    TxoutType type;
    // Without a limit data carriers are off altogether, yet the script is still recognised as one.
    // With a limit of 3 a 3-byte script passes and a 4-byte one does not.
    EXPECT_FALSE(IsStandardOutputScript(NullData(3), std::nullopt, type));
    EXPECT_EQ(type, TxoutType::NULL_DATA);
    EXPECT_TRUE(IsStandardOutputScript(NullData(3), 3u, type));
    EXPECT_FALSE(IsStandardOutputScript(NullData(4), 3u, type));
}

TEST(PolicyStandard, OutputRules)
{
    // Replaces the regular output, whereas add_output below keeps it. The difference decides the
    // bare-anchor cases, which turn on whether a regular output is present. The returned function
    // captures by value because it runs after this call has ended.
    const auto set_output = [](CScript script, CAmount value) {
        return [script, value](CMutableTransaction& tx, kernel::MemPoolOptions&) {
            tx.vout[0] = CTxOut(value, script);
        };
    };
    const auto add_output = [](CScript script, CAmount value) {
        return [script, value](CMutableTransaction& tx, kernel::MemPoolOptions&) {
            tx.vout.emplace_back(value, script);
        };
    };
    RunStandardCases({
        {"pubkey hash output", set_output(P2PKH(), 1000), "scriptpubkey"},
        {"pubkey hash waived", set_output(P2PKH(), 1000), "", {"scriptpubkey"}},
        {"unknown witness accepted", set_output(Program(OP_2, 32), 1000), ""},
        {"unknown witness refused",
         [](auto& tx, auto& opts) {
             tx.vout[0].scriptPubKey = Program(OP_2, 32);
             opts.accept_unknown_witness = false;
         },
         "scriptpubkey-unknown-witnessversion"},
        {"anchor refused",
         [](auto& tx, auto& opts) {
             // The regular output stays, so the refusal comes from the option on anchors and not
             // from the bare-anchor rule.
             tx.vout.emplace_back(0, Anchor());
             opts.permit_ephemeral_anchor = false;
         },
         "anchor"},
        // Dust at the default rate: a key-hash output's threshold is 25.
        {"key hash at threshold", set_output(P2WPKH(), 25), ""},
        {"key hash below threshold", set_output(P2WPKH(), 24), "dust-nonanchor"},
        {"dust sends permitted, value still checked",
         [](auto& tx, auto& opts) {
             // 24 is one below the threshold. Permitting ephemeral sends lifts the rule that dust
             // must be an anchor, but its value must still be zero unless ephemeral dust is
             // permitted as well, as two cases further down show.
             tx.vout.emplace_back(24, P2WPKH());
             opts.permit_ephemeral_send = true;
         },
         "dust-nonzero"},
        {"zero-value dust send permitted",
         [](auto& tx, auto& opts) {
             tx.vout.emplace_back(0, P2WPKH());
             opts.permit_ephemeral_send = true;
         },
         ""},
        {"non-zero dust permitted",
         [](auto& tx, auto& opts) {
             tx.vout.emplace_back(24, P2WPKH());
             opts.permit_ephemeral_send = true;
             opts.permit_ephemeral_dust = true;
         },
         ""},
        {"non-zero anchor dust", add_output(Anchor(), 1), "dust-nonzero"},
        {"one zero anchor beside a regular output", add_output(Anchor(), 0), ""},
        {"only a zero anchor", set_output(Anchor(), 0), ""},
        {"only a zero anchor, bare anchors refused",
         [](auto& tx, auto& opts) {
             tx.vout[0] = CTxOut(0, Anchor());
             opts.permit_bare_anchor = false;
         },
         "bare-anchor"},
        {"no outputs at all, bare anchors refused",
         [](auto& tx, auto& opts) {
             // With no outputs there is no regular one either, so the transaction is treated like
             // one with a lone anchor.
             tx.vout.clear();
             opts.permit_bare_anchor = false;
         },
         "bare-anchor"},
        {"two zero anchors",
         [](auto& tx, auto&) {
             // Each zero anchor is fine alone; it is the second dust output that trips the rule.
             tx.vout.emplace_back(0, Anchor());
             tx.vout.emplace_back(0, Anchor());
         },
         "dust"},
        {"two zero anchors, dust waived",
         [](auto& tx, auto&) {
             tx.vout.emplace_back(0, Anchor());
             tx.vout.emplace_back(0, Anchor());
         },
         "",
         {"dust"}},
        {"two dust outputs, dust waived, each still meets its own rule",
         [](auto& tx, auto&) {
             // Waiving the count of dust outputs leaves the rule for the single output in force,
             // and the second anchor breaks it with its value of 1.
             tx.vout.emplace_back(0, Anchor());
             tx.vout.emplace_back(1, Anchor());
         },
         "dust-nonzero",
         {"dust"}},
        {"the last failing output reports",
         [](auto& tx, auto&) {
             // Output 0 breaks the kind rule and output 1 the dust rule. Both outputs are examined
             // and the later reason replaces the earlier one, so dust is reported here; the next
             // case waives the dust reasons and the kind of output 0 comes to light.
             tx.vout[0].scriptPubKey = P2PKH();
             tx.vout.emplace_back(24, P2WPKH());
         },
         "dust-nonanchor"},
        {"first failing output reports once the last is waived",
         [](auto& tx, auto&) {
             tx.vout[0].scriptPubKey = P2PKH();
             tx.vout.emplace_back(24, P2WPKH());
         },
         "scriptpubkey",
         {"dust-nonanchor", "dust-nonzero"}},
    });
}

TEST(PolicyStandard, DataCarrierOutputs)
{
    // With `regular` false the ordinary output is dropped, leaving nothing but data. The data
    // outputs have value 0 and do not run into the dust rule, because the threshold of a data
    // carrier is 0.
    const auto data_outputs = [](int count, bool regular) {
        return [count, regular](CMutableTransaction& tx, kernel::MemPoolOptions&) {
            if (!regular) tx.vout.clear();
            for (int i = 0; i < count; ++i) tx.vout.emplace_back(0, NullData(10));
        };
    };
    RunStandardCases({
        {"one data output", data_outputs(1, true), ""},
        {"data 39 bytes", [](auto& tx, auto&) { tx.vout.emplace_back(0, NullData(39)); }, "scriptpubkey"},
        {"data carriers off",
         [](auto& tx, auto& opts) {
             // As small as 3 bytes, so that the missing limit and not the size is what refuses it.
             tx.vout.emplace_back(0, NullData(3));
             opts.max_datacarrier_bytes.reset();
         },
         "scriptpubkey"},
        {"two data outputs", data_outputs(2, true), "multi-op-return"},
        {"two data outputs waived", data_outputs(2, true), "", {"multi-op-return"}},
        {"only data", data_outputs(1, false), "bare-datacarrier"},
        {"two data outputs waived, no regular output", data_outputs(2, false), "bare-datacarrier",
         {"multi-op-return"}},
        {"only data, bare data permitted",
         [](auto& tx, auto& opts) {
             // The same shape as the case before, a data output alone, now allowed by the option.
             tx.vout[0] = CTxOut(0, NullData(10));
             opts.permit_bare_datacarrier = true;
         },
         ""},
    });
}

TEST(PolicyStandard, TokenProtocols)
{
    // RC4 keystream of the key 01 02 ... 20 starts ea a6 bd 25 88 0b f9 3d; the key is the first
    // input's spent txid in the byte order of its hex text.
    const Txid keyed = *Txid::FromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    // One push of eight bytes, as many as the keystream quoted above. The second script adds a
    // ninth byte, so a match has to accept the marker at the start of a longer push.
    const CScript counterparty = Raw("6a08a9e8e977d859ad64");
    const CScript counterparty_longer = Raw("6a09a9e8e977d859ad6400");
    // A stamp needing (L + 1) / 32 + 1 programs: L = 30 needs one, L = 64 needs three.
    const auto stamp = [](unsigned char length, bool upper) {
        // The length goes into byte 1 and the six marker letters into bytes 2 to 7; the rest stays
        // zero. In integer division, L = 30 gives 31 / 32 + 1 = 1 program and L = 64 gives 65 / 32
        // + 1 = 3.
        Bytes program(32, 0x00);
        program[1] = length;
        // Both spellings occur in the cases below, so the match must not depend on letter case.
        const char* marker = upper ? "STAMP:" : "stamp:";
        for (int i = 0; i < 6; ++i) program[2 + i] = static_cast<unsigned char>(marker[i]);
        CScript script;
        script << OP_0 << program;
        return script;
    };

    RunStandardCases({
        {"runes", [](auto& tx, auto&) { tx.vout.emplace_back(0, Raw("6a5d0102")); }, "tokens-runes"},
        {"runes allowed",
         [](auto& tx, auto& opts) {
             tx.vout.emplace_back(0, Raw("6a5d0102"));
             opts.reject_tokens = false;
         },
         ""},
        {"two-byte 6a5d is no runes script", [](auto& tx, auto&) { tx.vout.emplace_back(0, Raw("6a5d")); }, ""},
        {"counterparty",
         [&](auto& tx, auto&) {
             // Sets the spent txid, which is the key. Under the txid of BaseTx the same output
             // bytes mean nothing, as a later case shows.
             tx.vin[0].prevout = COutPoint(keyed, 3);
             tx.vout.emplace_back(0, counterparty);
         },
         "tokens-counterparty"},
        {"counterparty marker in a longer push",
         [&](auto& tx, auto&) {
             tx.vin[0].prevout = COutPoint(keyed, 3);
             tx.vout.emplace_back(0, counterparty_longer);
         },
         "tokens-counterparty"},
        {"counterparty bytes under another key", [&](auto& tx, auto&) { tx.vout.emplace_back(0, counterparty); }, ""},
        {"counterparty allowed",
         [&](auto& tx, auto& opts) {
             tx.vin[0].prevout = COutPoint(keyed, 3);
             tx.vout.emplace_back(0, counterparty);
             opts.reject_tokens = false;
         },
         ""},
        {"stamp in one program", [&](auto& tx, auto&) { tx.vout.emplace_back(1000, stamp(30, true)); }, "tokens-olga"},
        {"stamp needing three programs, two left",
         [&](auto& tx, auto&) {
             // The stamp counts as the first of its three programs. With one more after it there
             // are two, too few for its stated length, so it is not taken for a stamp; the next
             // case adds the third.
             tx.vout.emplace_back(1000, stamp(64, false));
             tx.vout.emplace_back(1000, Program(OP_0, 32));
         },
         ""},
        {"stamp needing three programs, three left",
         [&](auto& tx, auto&) {
             tx.vout.emplace_back(1000, stamp(64, false));
             tx.vout.emplace_back(1000, Program(OP_0, 32));
             tx.vout.emplace_back(1000, Program(OP_0, 32));
         },
         "tokens-olga"},
        {"dust stamp still tested",
         [&](auto& tx, auto& opts) {
             // A value of 0 makes this output dust. Permitting ephemeral sends gets it past the
             // dust rules, and the token test still has to run on it.
             tx.vout.emplace_back(0, stamp(30, false));
             opts.permit_ephemeral_send = true;
         },
         "tokens-olga"},
        {"stamp allowed",
         [&](auto& tx, auto& opts) {
             tx.vout.emplace_back(1000, stamp(30, false));
             opts.reject_tokens = false;
         },
         ""},
    });
}

TEST(PolicyDust, ThresholdsAtTheDefaultRate)
{
    // The figures follow from 250 zelts per 1,000 bytes, rounded up: 98 bytes give 24.5, so 25,
    // and 228 give exactly 57.
    const CFeeRate rate(DUST_RELAY_TX_FEE);
    const uint256 hashes[12] = {PolicyHash(1), PolicyHash(2), PolicyHash(3), PolicyHash(4), PolicyHash(5), PolicyHash(6), PolicyHash(7), PolicyHash(8), PolicyHash(9), PolicyHash(10), PolicyHash(11), PolicyHash(12)};
    struct Case {
        const char* name;
        CScript script;
        CAmount threshold;
    };
    // The sizes in the names are the serialized output plus the input that would spend it, 67
    // bytes for a witness program and 148 otherwise. A key hash is 8 (value) + 1 (length) + 22 +
    // 67 = 98; an empty script is 8 + 1 + 148 = 157. 00021234 is a witness program and gives 80,
    // but 00031234 has a wrong push length and gets the larger figure, 161. Scripts that can never
    // be spent, by OP_RETURN or by exceeding 10,000 bytes, have threshold 0.
    const Case cases[] = {
        {"key hash (98 bytes)", P2WPKH(), 25},
        {"ML-DSA key (193 bytes)", MlDsaKeyScript(PolicyHash(1), 1, 1), 49},
        {"ML-DSA policy of 2 (228 bytes)", *MlDsaPolicyScript(1, hashes, 2, 1, 1), 57},
        {"ML-DSA policy of 12 (560 bytes)", *MlDsaPolicyScript(1, hashes, 12, 1, 1), 140},
        {"empty script (157 bytes)", CScript(), 40},
        {"data carrier", NullData(10), 0},
        {"a lone OP_RETURN", Raw("6a"), 0},
        {"4-byte witness program (80 bytes)", Raw("00021234"), 20},
        {"push length not matching (161 bytes)", Raw("00031234"), 41},
        {"10,000-byte script (10,159 bytes)", PushOnly(10000), 2540},
        {"10,001-byte script", PushOnly(10001), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DustThreshold(CTxOut(0, c.script), rate), c.threshold) << c.name;
        // An output is dust when its value is below the threshold, so the threshold itself passes.
        // With a threshold of 0 not even a zero value is dust.
        if (c.threshold > 0) {
            EXPECT_TRUE(IsDustOutput(CTxOut(c.threshold - 1, c.script), rate)) << c.name;
            EXPECT_FALSE(IsDustOutput(CTxOut(c.threshold, c.script), rate)) << c.name;
        } else {
            EXPECT_FALSE(IsDustOutput(CTxOut(0, c.script), rate)) << c.name;
        }
    }
    // Confirms the 560 bytes in the table: 8 + 3 (length prefix of a script over 252 bytes) + 401
    // + 148.
    EXPECT_EQ(MlDsaPolicyScript(1, hashes, 12, 1, 1)->size(), 401u);
    EXPECT_EQ(DustThreshold(CTxOut(0, P2WPKH()), CFeeRate(0)), 0);
    // 98 bytes at 1 per 1,000 is a fraction of a unit and rounds up to 1; a rate of 0 switches
    // dust off.
    EXPECT_EQ(DustThreshold(CTxOut(0, P2WPKH()), CFeeRate(1)), 1);

    CMutableTransaction mtx = BaseTx();
    // One below the threshold, exactly at it, a data carrier, and a zero anchor. An anchor is a
    // 4-byte witness program with threshold 20, so it counts as dust and indexes 0 and 3 are
    // returned.
    mtx.vout = {CTxOut(24, P2WPKH()), CTxOut(25, P2WPKH()), CTxOut(0, NullData(5)), CTxOut(0, Anchor())};
    EXPECT_EQ(DustOutputIndices(CTransaction(mtx), rate), (std::vector<uint32_t>{0, 3}));
}

TEST(PolicySize, VirtualSizeFromWeight)
{
    // The greatest weight, where adding 3 to round up no longer fits a signed 64-bit value.
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t weight;
        int64_t sigop_cost;
        uint32_t bytes_per_sigop;
        int64_t vsize;
    };
    // The size is the larger of weight and sigop_cost × bytes_per_sigop, divided by 4 and rounded
    // up. For {400, 30, 20} the sigops give 600, so 150; at weight 601 the weight wins and gives
    // 151. In the last case 2^64 − 4 plus the rounding 3 is 2^64 − 1, which just fits in 64 bits.
    const Case cases[] = {
        {0, 0, 20, 0},
        {1, 0, 20, 1},
        {400, 0, 20, 100},
        {401, 0, 20, 101},
        {400, 30, 20, 150},
        {600, 30, 20, 150},
        {601, 30, 20, 151},
        {400, 20, 20, 100},
        {400, 1000, 0, 100},
        {MAX, 0, 20, MAX / 4 + 1},
        // The largest sigop size allowed: 2^64 − 4.
        {0, (int64_t{1} << 62) - 1, 4, static_cast<int64_t>((std::numeric_limits<uint64_t>::max() - 3 + 3) / 4)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VirtualSizeFromWeight(c.weight, c.sigop_cost, c.bytes_per_sigop), c.vsize)
            << c.weight << " " << c.sigop_cost << " " << c.bytes_per_sigop;
    }
    struct Bad {
        int64_t weight;
        int64_t sigop_cost;
        uint32_t bytes_per_sigop;
    };
    // Negative input is refused. The first two large products fit in 64 bits by themselves, but
    // not with the 3 added for rounding, so a test of the product alone would let them through.
    const Bad bad[] = {
        {-1, 0, 20},
        {0, -1, 20},
        {0, static_cast<int64_t>(std::numeric_limits<uint64_t>::max() / 3), 3}, // 2^64 − 1
        {0, MAX, 2},                                                           // 2^64 − 2
        {0, MAX, std::numeric_limits<uint32_t>::max()},                        // beyond 64 bits
    };
    for (const Bad& b : bad) {
        // Caught by hand because the message text is checked as well as the exception type.
        try {
            VirtualSizeFromWeight(b.weight, b.sigop_cost, b.bytes_per_sigop);
            ADD_FAILURE() << "no failure for " << b.weight << " " << b.sigop_cost << " " << b.bytes_per_sigop;
        } catch (const std::ios_base::failure& e) {
            EXPECT_NE(std::string(e.what()).find("math exceeds bounds, block cannot be validated, it may be time to fork"),
                      std::string::npos);
        }
    }
}

TEST(PolicySize, TransactionAndInputVirtualSizes)
{
    CMutableTransaction mtx = BaseTx();
    // One push of nine bytes, so the signature script is 10 bytes long, the figure used in the sum
    // below.
    mtx.vin[0].scriptSig = Raw("09" + std::string(18, '5'));
    mtx.vin[0].scriptWitness.stack = {Bytes(3, 1), Bytes(3, 2)};
    const CTransaction tx(mtx);
    const int64_t weight = GetTransactionWeight(tx);
    EXPECT_EQ(GetTransactionVirtualSize(tx, 0, 20), (weight + 3) / 4);
    // 100 sigops × 20 = 2,000 weight units, more than this small transaction weighs, and 2,000 / 4
    // = 500.
    EXPECT_EQ(GetTransactionVirtualSize(tx, 100, 20), 500);

    // 4 × (36 + 1 + 10 + 4) + (1 + 1 + 3 + 1 + 3) = 213 weight units.
    EXPECT_EQ(GetInputVirtualSize(tx.vin[0], 0, 20), 54);
    // 11 × 20 = 220 exceeds the 213 units of the input, so the sigops decide: 220 / 4 = 55.
    EXPECT_EQ(GetInputVirtualSize(tx.vin[0], 11, 20), 55);
    // An empty witness still serializes its item count.
    EXPECT_EQ(GetInputVirtualSize(CTxIn(), 0, 20), 42);
}

/** A coins view holding chosen spent outputs; each input of `Spend` spends one of them. */
class CoinsFixture
{
public:
    // The cache keeps a pointer to m_base, which is therefore declared first: it is built before
    // the cache and destroyed after it.
    CoinsFixture() : m_cache(&m_base) {}

    /** Adds a coin paying `script` and returns an input spending it. */
    CTxIn Spend(const CScript& script, CScript script_sig = {}, std::vector<Bytes> witness = {}, CAmount value = 10000,
                int height = 100)
    {
        // The counter goes up before use and starts at 1 in each fixture, so the coins get
        // different outpoints as long as one fixture holds no more than 255. Tests that need a
        // missing coin use high numbers such as 200 and 250, which must stay out of reach of the
        // counter.
        const COutPoint outpoint(Txid::FromUint256(PolicyHash(static_cast<unsigned char>(++m_next))), 0);
        m_cache.AddCoin(outpoint, Coin(CTxOut(value, script), height, false), false);
        CTxIn txin(outpoint, std::move(script_sig));
        txin.scriptWitness.stack = std::move(witness);
        return txin;
    }

    // A reference into the fixture: it sees coins added later and must not outlive the fixture.
    const CCoinsViewCache& View() const { return m_cache; }

private:
    CCoinsView m_base;
    CCoinsViewCache m_cache;
    int m_next{0};
};

// Commits to the redeem script by its hash. The result is 23 bytes whatever the size of the redeem
// script, so limits on the spent script do not catch an oversized redeem script.
CScript P2SH(const CScript& redeem)
{
    const CScriptID id(redeem);
    CScript script;
    script << OP_HASH160 << Bytes(id.begin(), id.end()) << OP_EQUAL;
    return script;
}

// The signature script that goes with P2SH above: a single push of the redeem script, so running
// it leaves that script on top of the stack.
CScript PushScript(const CScript& redeem)
{
    CScript script;
    script << Bytes(redeem.begin(), redeem.end());
    return script;
}

// The script is `count` bytes long as each opcode is one byte, and with OP_CHECKSIG it holds the
// same number of signature operations.
CScript Repeat(opcodetype opcode, size_t count)
{
    CScript script;
    for (size_t i = 0; i < count; ++i) script << opcode;
    return script;
}

struct InputCase {
    const char* name;
    // Called with the fixture of the running case, because the coins must be added to the very
    // view that is then checked.
    std::function<std::vector<CTxIn>(CoinsFixture&)> inputs;
    std::string reason; // empty: standard
    // Where a case waives its own expected reason and still expects the rejection, that failure
    // cannot be waived: the later steps would have no redeem script or program to look at.
    ignore_rejects_type waived{};
};

// Keeps the version and the output of BaseTx and replaces just the inputs.
CTransaction TxWithInputs(std::vector<CTxIn> inputs)
{
    CMutableTransaction mtx = BaseTx();
    mtx.vin = std::move(inputs);
    return CTransaction(mtx);
}

TEST(PolicyInputs, CheckInputsStandard)
{
    // The caller's prefix is put in front of each reason, so the names in a waived set have to
    // carry it as well.
    const std::string P = "bad-txns-input-";
    const CScript redeem15 = Repeat(OP_CHECKSIG, 15);
    const CScript redeem16 = Repeat(OP_CHECKSIG, 16);
    const std::vector<InputCase> cases = {
        {"key hash", [](CoinsFixture& f) { return std::vector{f.Spend(P2WPKH())}; }, ""},
        {"ML-DSA", [](CoinsFixture& f) { return std::vector{f.Spend(MlDsaKeyScript(PolicyHash(3), 1, 2))}; }, ""},
        // Bare CHECKSIG scripts are nonstandard: a total within the limit reaches the kind rule.
        {"2500 sigops in total",
         [](CoinsFixture& f) {
             // 1250 + 1250 = 2500, the limit itself. The check then moves on to the kind of the
             // spent scripts, which are bare and unknown, and that later reason shows the total
             // was accepted.
             return std::vector{f.Spend(Repeat(OP_CHECKSIG, 1250)), f.Spend(Repeat(OP_CHECKSIG, 1250))};
         },
         P + "script-unknown"},
        {"2501 sigops in total",
         [](CoinsFixture& f) {
             return std::vector{f.Spend(Repeat(OP_CHECKSIG, 1250)), f.Spend(Repeat(OP_CHECKSIG, 1251))};
         },
         P + "sigops-toomany-overall"},
        {"signature-script sigops count too",
         [](CoinsFixture& f) {
             // 1250 in the spent script and 1251 in the signature script add up to 2501 for a
             // single input.
             return std::vector{f.Spend(Repeat(OP_CHECKSIG, 1250), Repeat(OP_CHECKSIG, 1251))};
         },
         P + "sigops-toomany-overall"},
        {"2501 sigops waived, later rules run",
         [](CoinsFixture& f) {
             return std::vector{f.Spend(Repeat(OP_CHECKSIG, 1250)), f.Spend(Repeat(OP_CHECKSIG, 1251))};
         },
         P + "script-unknown",
         {P + "sigops-toomany-overall"}},
        {"spent script 1650 bytes", [](CoinsFixture& f) { return std::vector{f.Spend(Repeat(OP_NOP, 1650))}; },
         P + "script-unknown"},
        {"spent script 1651 bytes", [](CoinsFixture& f) { return std::vector{f.Spend(Repeat(OP_NOP, 1651))}; },
         P + "script-size"},
        {"spent script size waived", [](CoinsFixture& f) { return std::vector{f.Spend(Repeat(OP_NOP, 1651))}; },
         P + "script-unknown",
         {P + "script-size"}},
        {"unknown kind waived", [](CoinsFixture& f) { return std::vector{f.Spend(Raw("76"))}; }, "",
         {P + "script-unknown"}},
        {"unknown witness version", [](CoinsFixture& f) { return std::vector{f.Spend(Program(OP_2, 32))}; },
         P + "witness-unknown"},
        {"missing coin reads as an empty script",
         [](CoinsFixture&) { return std::vector{CTxIn(COutPoint(Txid::FromUint256(PolicyHash(200)), 0))}; },
         P + "script-unknown"},
        {"p2sh with 15 sigops", [&](CoinsFixture& f) { return std::vector{f.Spend(P2SH(redeem15), PushScript(redeem15))}; },
         ""},
        {"p2sh with 16 sigops", [&](CoinsFixture& f) { return std::vector{f.Spend(P2SH(redeem16), PushScript(redeem16))}; },
         P + "scriptcheck-sigops"},
        {"p2sh sigops waived",
         [&](CoinsFixture& f) { return std::vector{f.Spend(P2SH(redeem16), PushScript(redeem16))}; },
         "",
         {P + "scriptcheck-sigops"}},
        {"p2sh with a non-push signature script is skipped",
         [&](CoinsFixture& f) {
             CScript script_sig = PushScript(redeem16);
             // The redeem script has 16 sigops and would be refused if it were examined, but the
             // trailing opcode makes the signature script more than pushes, and the sigop rule is
             // then not applied.
             script_sig << OP_NOP;
             return std::vector{f.Spend(P2SH(redeem16), script_sig)};
         },
         ""},
        {"p2sh whose signature script fails",
         [&](CoinsFixture& f) { return std::vector{f.Spend(P2SH(redeem15), PushOnly(524))}; },
         P + "scriptsig-failure",
         {P + "scriptsig-failure"}},
        {"p2sh with an empty signature script", [&](CoinsFixture& f) { return std::vector{f.Spend(P2SH(redeem15))}; },
         P + "scriptcheck-missing",
         {P + "scriptcheck-missing"}},
    };
    for (const InputCase& c : cases) {
        // A new fixture for each case, so the coins and numbers of one case do not reach the next.
        CoinsFixture fixture;
        const CTransaction tx = TxWithInputs(c.inputs(fixture));
        const kernel::MemPoolOptions opts;
        std::string reason = "untouched";
        const bool standard = CheckInputsStandard(tx, fixture.View(), opts, P, reason, c.waived);
        if (c.reason.empty()) {
            EXPECT_TRUE(standard) << c.name << ": " << reason;
        } else {
            EXPECT_FALSE(standard) << c.name;
            EXPECT_EQ(reason, c.reason) << c.name;
        }
    }
}

TEST(PolicyInputs, RedeemScriptSizeAndLegacySigopLimitFollowTheirSettings)
{
    const SettingGuard guard(g_max_script_size, 100);
    CoinsFixture fixture;
    // One byte over the setting of 100. The spent P2SH script is 23 bytes and passes the same
    // limit, so the reason names the redeem script.
    const CScript redeem = Repeat(OP_NOP, 101);
    const CTransaction tx = TxWithInputs({fixture.Spend(P2SH(redeem), PushScript(redeem))});
    kernel::MemPoolOptions opts;
    std::string reason;
    EXPECT_FALSE(CheckInputsStandard(tx, fixture.View(), opts, "", reason, {}));
    EXPECT_EQ(reason, "scriptcheck-size");

    // The three opcodes sit in the signature script and a key-hash output adds none, so the total
    // is 3: accepted at a limit of 3, refused at 2.
    const CTransaction sigops = TxWithInputs({fixture.Spend(P2WPKH(), Repeat(OP_CHECKSIG, 3))});
    opts.max_tx_legacy_sigops = 3;
    EXPECT_TRUE(CheckInputsStandard(sigops, fixture.View(), opts, "", reason, {}));
    opts.max_tx_legacy_sigops = 2;
    EXPECT_FALSE(CheckInputsStandard(sigops, fixture.View(), opts, "", reason, {}));
    EXPECT_EQ(reason, "sigops-toomany-overall");
}

TEST(PolicyInputs, CoinbaseAndEmptyInputsAreStandard)
{
    CoinsFixture fixture;
    CMutableTransaction coinbase = BaseTx();
    // A null outpoint on the sole input makes this a coinbase. The signature script that is not
    // push-only and the 32-byte witness are there to show that the input rules are skipped for it.
    coinbase.vin[0] = CTxIn(COutPoint());
    coinbase.vin[0].scriptSig = Raw("76");
    coinbase.vin[0].scriptWitness.stack = {Bytes(32, 0)};
    CMutableTransaction empty = BaseTx();
    empty.vin.clear();
    const kernel::MemPoolOptions opts;
    for (const CMutableTransaction& mtx : {coinbase, empty}) {
        const CTransaction tx(mtx);
        std::string reason;
        EXPECT_TRUE(CheckInputsStandard(tx, fixture.View(), opts, "", reason, {}));
        EXPECT_TRUE(CheckWitnessStandard(tx, fixture.View(), "", reason, {}));
        EXPECT_FALSE(SpendsWitnessData(tx, fixture.View()));
    }
}

/** A DER signature (r = 1, s as given) followed by a hash type, the unified one by default. */
Bytes UnifiedSig(const std::string& s_hex, unsigned char hash_type = 0x21)
{
    const Bytes s = ParseHex(s_hex);
    // The length byte covers both integers: 3 bytes for r, 2 for the tag and length of s, and s
    // itself. With s = 01 that is 6, and the whole item with its hash type has 9 bytes.
    Bytes sig{0x30, static_cast<unsigned char>(5 + s.size()), 0x02, 0x01, 0x01, 0x02, static_cast<unsigned char>(s.size())};
    for (unsigned char b : s) sig.push_back(b); // insert() trips a false -Warray-bounds in GCC 12
    sig.push_back(hash_type);
    return sig;
}

TEST(PolicyInputs, CheckWitnessStandard)
{
    const std::string P = "bad-witness-";
    const Bytes low_s = UnifiedSig("01");
    // 32 bytes whose leading 7f keeps the number positive without a padding byte, and still above
    // half the order of the curve, so it counts as high S.
    const Bytes high_s = UnifiedSig("7f" + std::string(62, 'f'));
    const Bytes key(33, 0x02);
    // 1 (count) + 3 (length) + 1,647 bytes = 1,651 serialized bytes.
    const std::vector<Bytes> big_witness{Bytes(1647, 0x42)};
    // 1 + 3 + 1,646 = 1,650 serialized bytes, the largest witness that passes.
    const std::vector<Bytes> max_witness{Bytes(1646, 0x42)};
    const std::vector<InputCase> cases = {
        {"empty witness never examined", [](CoinsFixture& f) { return std::vector{f.Spend(Raw("76"))}; }, ""},
        {"unified key hash, low S", [&](CoinsFixture& f) { return std::vector{f.Spend(P2WPKH(), {}, {low_s, key})}; }, ""},
        {"unified key hash, high S", [&](CoinsFixture& f) { return std::vector{f.Spend(P2WPKH(), {}, {high_s, key})}; },
         P + "low_s"},
        {"high S waived", [&](CoinsFixture& f) { return std::vector{f.Spend(P2WPKH(), {}, {high_s, key})}; }, "",
         {P + "low_s"}},
        {"ordinary key-hash witness, high S: only the size limit",
         [&](CoinsFixture& f) {
             // The same high S with hash type 0x01 instead of 0x21: the signature is not of the
             // unified kind, so the low-S rule does not apply to it.
             return std::vector{f.Spend(P2WPKH(), {}, {UnifiedSig("7f" + std::string(62, 'f'), 0x01), key})};
         },
         ""},
        {"key hash, witness 1650 bytes", [&](CoinsFixture& f) { return std::vector{f.Spend(P2WPKH(), {}, max_witness)}; },
         ""},
        {"key hash, witness 1651 bytes", [&](CoinsFixture& f) { return std::vector{f.Spend(P2WPKH(), {}, big_witness)}; },
         P + "witness-size"},
        {"ML-DSA-44 spend, witness 1651 bytes",
         [&](CoinsFixture& f) { return std::vector{f.Spend(MlDsaKeyScript(PolicyHash(1), 1, 1), {}, big_witness)}; }, ""},
        {"ML-DSA-87 policy spend, witness 1651 bytes",
         [&](CoinsFixture& f) {
             const uint256 hashes[] = {PolicyHash(1), PolicyHash(2)};
             return std::vector{f.Spend(*MlDsaPolicyScript(1, hashes, 2, 1, 2), {}, big_witness)};
         },
         ""},
        {"modern script of an unknown kind is not a witness program",
         [&](CoinsFixture& f) { return std::vector{f.Spend(MlDsaKeyScript(PolicyHash(1), 1, 3), {}, big_witness)}; },
         P + "nonwitness-input"},
        {"taproot", [](CoinsFixture& f) { return std::vector{f.Spend(Program(OP_1, 32), {}, {Bytes(64, 1)})}; },
         P + "taproot"},
        {"taproot waived", [](CoinsFixture& f) { return std::vector{f.Spend(Program(OP_1, 32), {}, {Bytes(64, 1)})}; }, "",
         {P + "taproot"}},
        {"taproot program inside p2sh is held to the size limit",
         [&](CoinsFixture& f) {
             // Spent directly, such a program is refused as taproot. Wrapped in P2SH it is not,
             // and the ordinary size limit catches the 1,651 bytes.
             const CScript inner = Program(OP_1, 32);
             return std::vector{f.Spend(P2SH(inner), PushScript(inner), big_witness)};
         },
         P + "witness-size"},
        {"anchor with a witness", [](CoinsFixture& f) { return std::vector{f.Spend(Anchor(), {}, {Bytes(1, 1)})}; },
         P + "anchor-not-empty"},
        {"anchor waived", [](CoinsFixture& f) { return std::vector{f.Spend(Anchor(), {}, {Bytes(1, 1)})}; }, "",
         {P + "anchor-not-empty"}},
        {"unknown version, witness 1651 bytes",
         [&](CoinsFixture& f) { return std::vector{f.Spend(Program(OP_2, 32), {}, big_witness)}; }, P + "witness-size"},
        {"version 0, 32 bytes", [](CoinsFixture& f) { return std::vector{f.Spend(Program(OP_0, 32), {}, {Bytes(1, 1)})}; },
         P + "nonstandard"},
        {"non-witness spend with a witness",
         [](CoinsFixture& f) { return std::vector{f.Spend(P2PKH(), {}, {Bytes(1, 1)})}; },
         P + "nonwitness-input",
         {P + "nonwitness-input"}},
        {"p2sh with an empty signature script",
         [](CoinsFixture& f) { return std::vector{f.Spend(P2SH(P2WPKH()), {}, {Bytes(1, 1)})}; },
         P + "scriptcheck-missing",
         {P + "scriptcheck-missing"}},
        {"p2sh whose signature script fails",
         [](CoinsFixture& f) { return std::vector{f.Spend(P2SH(P2WPKH()), PushOnly(524), {Bytes(1, 1)})}; },
         P + "scriptsig-failure",
         {P + "scriptsig-failure"}},
        {"p2sh-wrapped key hash, high S",
         [&](CoinsFixture& f) { return std::vector{f.Spend(P2SH(P2WPKH()), PushScript(P2WPKH()), {high_s, key})}; },
         P + "low_s"},
    };
    for (const InputCase& c : cases) {
        CoinsFixture fixture;
        const CTransaction tx = TxWithInputs(c.inputs(fixture));
        std::string reason = "untouched";
        const bool standard = CheckWitnessStandard(tx, fixture.View(), P, reason, c.waived);
        if (c.reason.empty()) {
            EXPECT_TRUE(standard) << c.name << ": " << reason;
        } else {
            EXPECT_FALSE(standard) << c.name;
            EXPECT_EQ(reason, c.reason) << c.name;
        }
    }
}

TEST(PolicyInputs, SpendsWitnessData)
{
    struct Case {
        const char* name;
        std::function<CTxIn(CoinsFixture&)> input;
        bool spends;
    };
    // An anchor has the form of a witness program but does not count, while ML-DSA scripts do. A
    // P2SH spend is judged by the redeem script in the signature script, so with an empty one the
    // answer is false.
    const Case cases[] = {
        {"key hash", [](CoinsFixture& f) { return f.Spend(P2WPKH()); }, true},
        {"script hash", [](CoinsFixture& f) { return f.Spend(Program(OP_0, 32)); }, true},
        {"unknown version", [](CoinsFixture& f) { return f.Spend(Program(OP_5, 20)); }, true},
        {"anchor", [](CoinsFixture& f) { return f.Spend(Anchor()); }, false},
        {"ML-DSA key", [](CoinsFixture& f) { return f.Spend(MlDsaKeyScript(PolicyHash(1), 1, 1)); }, true},
        {"pubkey hash", [](CoinsFixture& f) { return f.Spend(P2PKH()); }, false},
        {"p2sh-wrapped key hash", [](CoinsFixture& f) { return f.Spend(P2SH(P2WPKH()), PushScript(P2WPKH())); }, true},
        {"p2sh-wrapped bare script", [](CoinsFixture& f) { return f.Spend(P2SH(Raw("51")), PushScript(Raw("51"))); }, false},
        {"p2sh with an empty signature script", [](CoinsFixture& f) { return f.Spend(P2SH(P2WPKH())); }, false},
    };
    for (const Case& c : cases) {
        CoinsFixture fixture;
        // A first input without witness data: the answer must come from looking beyond it, and one
        // such input among several is enough.
        const CTxIn plain = fixture.Spend(P2PKH());
        EXPECT_EQ(SpendsWitnessData(TxWithInputs({plain, c.input(fixture)}), fixture.View()), c.spends) << c.name;
    }
}

TEST(PolicyInputs, WitnessSpendKinds)
{
    const Bytes unified_sig = UnifiedSig("01");
    const CScriptWitness unified{{unified_sig, Bytes(33, 2)}};
    // The items have the same sizes as in `unified`, 9 and 33 bytes, so the content of the first
    // one has to make the difference.
    const CScriptWitness other{{Bytes(9, 1), Bytes(33, 2)}};
    const uint256 hashes[] = {PolicyHash(1), PolicyHash(2), PolicyHash(3)};
    // The numbers are the kinds: 0 for a key-hash spend with a unified signature, 1 and 2 for the
    // two ML-DSA variants, 3 for taproot. Anything else has no kind. With the last argument true
    // taproot loses its kind, while the key-hash and ML-DSA spends keep theirs.
    EXPECT_EQ(ClassifyWitnessSpend(P2WPKH(), unified, false), 0);
    EXPECT_EQ(ClassifyWitnessSpend(P2WPKH(), unified, true), 0);
    EXPECT_EQ(ClassifyWitnessSpend(P2WPKH(), other, false), std::nullopt);
    EXPECT_EQ(ClassifyWitnessSpend(MlDsaKeyScript(PolicyHash(1), 1, 1), other, false), 1);
    EXPECT_EQ(ClassifyWitnessSpend(*MlDsaPolicyScript(2, hashes, 3, 1, 1), other, true), 1);
    EXPECT_EQ(ClassifyWitnessSpend(MlDsaKeyScript(PolicyHash(1), 1, 2), other, false), 2);
    EXPECT_EQ(ClassifyWitnessSpend(MlDsaKeyScript(PolicyHash(1), 2, 1), other, false), std::nullopt);
    EXPECT_EQ(ClassifyWitnessSpend(Program(OP_1, 32), other, false), 3);
    EXPECT_EQ(ClassifyWitnessSpend(Program(OP_1, 32), other, true), std::nullopt);
    EXPECT_EQ(ClassifyWitnessSpend(Program(OP_0, 32), other, false), std::nullopt);
}

TEST(PolicyInputs, EmbeddedDataCountsAndExtraWeight)
{
    // An envelope that never executes: OP_0 OP_IF <10 bytes> OP_ENDIF.
    const CScript envelope = Raw("0063" "0a" + std::string(20, '7') + "68");
    const auto envelope_counts = envelope.DataCarrierBytes(0);
    // If the envelope counted for nothing, the sums below would hold without proving that it was
    // found.
    ASSERT_GT(envelope_counts.second, 0u);
    // A witness token envelope: item 3 pushes "op", item 4 is a 65-byte control block; its data is
    // items 0 and 3.
    const std::vector<Bytes> token_witness{Bytes(10, 1), Bytes(1, 2), Bytes(1, 3), ParseHex("026f70"), Bytes(65, 4)};
    const CScript data_output = NullData(12);

    CoinsFixture fixture;
    CMutableTransaction mtx = BaseTx();
    // Input 0 carries the envelope in its signature script and input 1 the token data in its
    // witness, so a single transaction exercises both paths together with the data output.
    mtx.vin = {fixture.Spend(Raw("51"), envelope), fixture.Spend(Program(OP_1, 32), {}, token_witness)};
    mtx.vout.emplace_back(0, data_output);
    const CTransaction tx(mtx);

    // Signature-script data of a bare spend is non-witness data; taproot spends carry theirs in
    // the witness; the data output is a standard carrier.
    EXPECT_EQ(SelectInputDataScript(tx.vin[0], Raw("51")).weight, 4u);
    EXPECT_EQ(SelectInputDataScript(tx.vin[1], Program(OP_1, 32)).weight, 0u);
    EXPECT_TRUE(SelectInputDataScript(tx.vin[1], Program(OP_1, 32)).script.empty());
    const auto counts = CountDataCarrierBytes(tx, fixture.View());
    // The first count is the 12-byte data output. The second is the envelope plus 13 bytes of
    // token data: 10 from item 0 and 3 from item 3.
    EXPECT_EQ(counts.first, 12u);
    EXPECT_EQ(counts.second, envelope_counts.second + 13);

    struct Case {
        uint32_t weight_per_byte;
        int64_t extra;
    };
    const uint64_t envelope_bytes = envelope_counts.first + envelope_counts.second;
    // Envelope and data output already weigh 4 units per byte, so they add only what exceeds 4;
    // the 13 witness bytes add the full weight from 2 upwards. At 5 that is 13 × 5 plus one unit
    // for each other byte. At 4 the witness part alone remains, at 1 nothing does, and the largest
    // setting is capped at the 32-bit signed maximum.
    const Case cases[] = {
        {0, 0},
        {1, 0},
        {2, 13 * 2},
        {4, 13 * 4},
        {5, static_cast<int64_t>(13 * 5 + envelope_bytes * 1 + 12 * 1)},
        {8, static_cast<int64_t>(13 * 8 + envelope_bytes * 4 + 12 * 4)},
        {std::numeric_limits<uint32_t>::max(), std::numeric_limits<int32_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WeightedSpentScriptCount(tx, fixture.View(), c.weight_per_byte), c.extra) << c.weight_per_byte;
    }
}

TEST(PolicyInputs, P2shDataScriptIsTheRedeemScript)
{
    const CScript envelope = Raw("0063" "0a" + std::string(20, '7') + "68");
    CTxIn txin;
    txin.scriptSig = PushScript(envelope);
    // The data is looked for in the redeem script pushed by the signature script, not in the P2SH
    // script, which holds just a hash.
    const InputDataScript data = SelectInputDataScript(txin, P2SH(envelope));
    EXPECT_EQ(data.script, envelope);
    EXPECT_EQ(data.weight, 4u);
    // A redeem script that is a witness program carries its data in the witness.
    txin.scriptSig = PushScript(P2WPKH());
    EXPECT_TRUE(SelectInputDataScript(txin, P2SH(P2WPKH())).script.empty());
    // With nothing pushed there is no redeem script to examine, so the weight is 0.
    txin.scriptSig = CScript();
    EXPECT_EQ(SelectInputDataScript(txin, P2SH(envelope)).weight, 0u);
}

TEST(PolicyPriority, ModifiedSize)
{
    struct Case {
        std::vector<size_t> scriptsig_sizes;
        uint32_t size;
        uint32_t modified;
    };
    // Each input takes off 41 bytes plus its signature script, counted up to 110, as long as more
    // than that is left. 200 - (41 + 107) = 52, and a 200-byte script gives 200 - 151 = 49. Three
    // empty inputs turn 100 into 59 and then 18, where the third takes nothing. At 41 nothing
    // comes off, since the rest must stay above zero; at 42 one byte remains.
    const Case cases[] = {
        {{107}, 200, 52},
        {{200}, 200, 49},
        {{0, 0, 0}, 100, 18},
        {{}, 100, 100},
        {{0}, 41, 41},
        {{0}, 42, 1},
    };
    for (const Case& c : cases) {
        CMutableTransaction mtx = BaseTx();
        mtx.vin.clear();
        for (size_t size : c.scriptsig_sizes) {
            // The outpoint is the same for each input, which does no harm because the calculation
            // goes by script sizes alone.
            mtx.vin.emplace_back(COutPoint(Txid::FromUint256(PolicyHash(1)), 0), Repeat(OP_1, size));
        }
        EXPECT_EQ(CalculateModifiedSize(CTransaction(mtx), c.size), c.modified) << c.size;
    }
    AssertionsThrowForTesting throws;
    // A transaction size of 0 is a failed check and not a modified size of 0.
    EXPECT_THROW(CalculateModifiedSize(CTransaction(BaseTx()), 0), NonFatalCheckError);
}

TEST(PolicyPriority, CoinAgeFromTheCoinsView)
{
    CoinsFixture fixture;
    CMutableTransaction mtx = BaseTx();
    // Coins made at heights 90, 100 and 101, and an input whose coin the view does not have; that
    // one adds neither age nor value.
    mtx.vin = {fixture.Spend(P2WPKH(), {}, {}, 5000, 90), fixture.Spend(P2WPKH(), {}, {}, 3000, 100),
               fixture.Spend(P2WPKH(), {}, {}, 7000, 101), CTxIn(COutPoint(Txid::FromUint256(PolicyHash(250)), 0))};
    const CTransaction tx(mtx);

    // At the tip (100) the coin made in it has age 0; the coin above the height does not count.
    const CoinAgeCache at_tip = GetTransactionPriority(tx, fixture.View(), 100);
    // 5000 × (100 - 90) + 3000 × 0. The second coin has no age yet, but its value is already part
    // of the 8000 below.
    EXPECT_DOUBLE_EQ(at_tip.coin_age, 5000.0 * 10);
    EXPECT_EQ(at_tip.in_chain_value, 8000);
    const CoinAgeCache next = GetTransactionPriority(tx, fixture.View(), 101);
    // One block later the third coin, made at 101, is included with age 0, which raises the value
    // to 5000 + 3000 + 7000 = 15,000 and leaves the age unchanged.
    EXPECT_DOUBLE_EQ(next.coin_age, 5000.0 * 11 + 3000.0 * 1 + 0);
    EXPECT_EQ(next.in_chain_value, 15000);

    CMutableTransaction coinbase = BaseTx();
    // A coinbase spends no coins, so both figures stay zero at whatever height.
    coinbase.vin[0] = CTxIn(COutPoint());
    const CoinAgeCache none = GetTransactionPriority(CTransaction(coinbase), fixture.View(), 1000);
    EXPECT_EQ(none.coin_age, 0);
    EXPECT_EQ(none.in_chain_value, 0);
}

TEST(PolicyPriority, PriorityArithmetic)
{
    // Coin age divided by size: 1,000,000 / 250 = 4000. A size of 0 gives 0 instead of a division
    // by zero, and CoinAgeFromPriority turns the calculation round.
    EXPECT_DOUBLE_EQ(PriorityFromInputValue(250, 1e6), 4000);
    EXPECT_EQ(PriorityFromInputValue(0, 1e6), 0);
    EXPECT_DOUBLE_EQ(CoinAgeFromPriority(250, 4000), 1e6);

    // Cached 1000 at height 10, 500 zelts in chain over 100 bytes: 5 per block.
    EXPECT_DOUBLE_EQ(PriorityAtHeight(1000, 10, 500, 100, 10), 1000);
    // Two blocks on, 1000 + 2 × 500 / 100 = 1010. A height below the cached one takes away in the
    // same way, as after blocks are disconnected.
    EXPECT_DOUBLE_EQ(PriorityAtHeight(1000, 10, 500, 100, 12), 1010);
    EXPECT_DOUBLE_EQ(PriorityAtHeight(1000, 10, 500, 100, 9), 995);
    // Going back 1,010 blocks would give 1000 - 5050 = -4050, so PriorityAtHeight stops at 0.
    // AdvancePriority below returns the negative number as it is, so its callers must be ready for
    // one.
    EXPECT_DOUBLE_EQ(PriorityAtHeight(1000, 10, 500, 100, -1000), 0);
    EXPECT_DOUBLE_EQ(AdvancePriority(1000, 10, 500, 100, -1000), 1000 - 1010 * 5);
}
} // namespace

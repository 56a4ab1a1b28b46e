// gmock first: util/check.h defines an Assert macro that gmock's internals would pick up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <consensus/consensus.h>
#include <crypto/hash.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <util/amount.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/tinyformat.h>

#include <cstdint>
#include <cstdio>
#include <ios>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using ::testing::HasSubstr;

namespace {

std::vector<unsigned char> HexBytes(std::string_view hex) { return ParseHex(hex); }

// Takes the mutable and the immutable transaction type alike, so a test can compare their
// encodings. The params travel with the ParamsStream wrapper while the bytes collect in ds; they
// are copied out because ds ends with the call.
template <typename Tx>
std::vector<unsigned char> Encode(const Tx& tx, const TransactionSerParams& params)
{
    DataStream ds;
    ParamsStream ps{ds, params};
    ps << tx;
    return {UCharCast(ds.data()), UCharCast(ds.data()) + ds.size()};
}

CMutableTransaction Decode(std::span<const unsigned char> bytes, const TransactionSerParams& params)
{
    SpanReader reader{bytes};
    CMutableTransaction tx;
    UnserializeTransaction(tx, reader, params);
    EXPECT_TRUE(reader.empty()) << "bytes left over";
    return tx;
}

// The failure text of reading `bytes`, or "" when reading succeeds.
std::string ReadFailure(std::span<const unsigned char> bytes, const TransactionSerParams& params)
{
    SpanReader reader{bytes};
    CMutableTransaction tx;
    try {
        UnserializeTransaction(tx, reader, params);
    } catch (const std::ios_base::failure& e) {
        // The text of an ios_base::failure can carry the error code's own wording besides the
        // reader's message, so callers look for a substring. Exceptions of other types are not
        // caught here and fail the calling test.
        EXPECT_EQ(e.code(), std::io_errc::stream);
        return e.what();
    }
    return "";
}

bool SameFields(const CMutableTransaction& a, const CMutableTransaction& b)
{
    return a.version == b.version && a.nLockTime == b.nLockTime && a.vin == b.vin && a.vout == b.vout;
}

// The genesis coinbase: a well-known legacy transaction with a published txid.
CMutableTransaction GenesisCoinbase()
{
    CMutableTransaction tx;
    tx.version = 1;
    CScript script_sig;
    script_sig << OP_0 << OP_0;
    tx.vin.emplace_back(COutPoint(), script_sig);
    CScript spk;
    spk << std::vector<unsigned char>(33, 0) << OP_CHECKSIG;
    tx.vout.emplace_back(50 * COIN, spk);
    return tx;
}

// Two inputs (the second with a two-item witness) and two outputs.
CMutableTransaction WitnessTx()
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.nLockTime = 0x11223344;
    tx.vin.emplace_back(Txid::FromUint256(uint256::FromHex(std::string(63, '0') + "1").value()), 7);
    tx.vin.emplace_back(Txid::FromUint256(uint256::FromHex(std::string(63, '0') + "2").value()), 0, CScript(), 0xfffffffd);
    // The first input keeps an empty stack and the second gets an empty last item, so the encoding
    // has to write a zero count for one and a zero length for the other. One non-empty stack is
    // enough to select the witness form for the whole transaction.
    tx.vin[1].scriptWitness.stack = {{0xaa, 0xbb}, {}};
    tx.vout.emplace_back(1000, CScript() << OP_0 << std::vector<unsigned char>(20, 0x55));
    tx.vout.emplace_back(0, CScript() << OP_RETURN);
    return tx;
}

std::vector<unsigned char> Concat(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs in a death-test child: caps the address space a little above its current size, reads, and
// exits 0 on the stream failure, 1 when an allocation hit the cap.
[[noreturn]] void ReadUnderAddressSpaceLimit(const std::vector<unsigned char>& bytes)
{
    // The first number in statm is the program's total size in pages. It stays 0 when the file
    // cannot be opened or parsed, which leads to exit code 3 below.
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    // 64 << 20 adds 64 MiB to the present size: room for bounded reservations, but far too little
    // for 2^25 inputs.
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
    const rlimit rl{limit, limit};
    // An unprivileged process cannot raise a lowered hard limit again, hence the need for a child
    // process. _exit skips exit handlers and static destructors, which would otherwise run under
    // the cap. Code 3 means that no cap was set, and code 2 at the end that the read unexpectedly
    // succeeded.
    if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    try {
        CMutableTransaction m;
        SpanReader r{bytes};
        UnserializeTransaction(m, r, TX_WITH_WITNESS);
    } catch (const std::ios_base::failure&) {
        _exit(0);
    } catch (const std::bad_alloc&) {
        _exit(1);
    }
    _exit(2);
}

} // namespace

TEST(TransactionTest, GenesisCoinbaseBytesAndIdentifiers)
{
    const CMutableTransaction mtx = GenesisCoinbase();
    // In order: version, input count, null outpoint (32 zero bytes and index ffffffff), script
    // length 2 with two zero bytes, sequence, output count, amount, output script, lock time. 50
    // coins are 5,000,000,000 units, 0x12a05f200, written low byte first as 00f2052a01000000. The
    // output script has 0x23 = 35 bytes: the push byte 0x21, 33 bytes of data and ac. The total is
    // 97 bytes.
    const std::vector<unsigned char> expected = Concat({
        HexBytes("01000000"), HexBytes("01"), std::vector<unsigned char>(32, 0), HexBytes("ffffffff"), HexBytes("020000"),
        HexBytes("ffffffff"), HexBytes("01"), HexBytes("00f2052a01000000"), HexBytes("2321"), std::vector<unsigned char>(33, 0),
        HexBytes("ac"), HexBytes("00000000"),
    });
    EXPECT_EQ(Encode(mtx, TX_NO_WITNESS), expected);
    // Without a witness the marker and flag are left out, so both params give the same bytes. For
    // the same reason the two identifiers below are equal and the weight is four times the size:
    // 97 * 4 = 388.
    EXPECT_EQ(Encode(mtx, TX_WITH_WITNESS), expected);

    const CTransaction tx(mtx);
    EXPECT_EQ(tx.GetHash().GetHex(), "9d18c1a3a61fe29a7fbf2d26d77f9c625e2a1c5dc8786dcb41612fb48cf6c504");
    EXPECT_EQ(tx.GetWitnessId().ToUint256(), tx.GetHash().ToUint256());
    EXPECT_EQ(mtx.GetHash(), tx.GetHash());
    EXPECT_FALSE(tx.HasWitnessData());
    EXPECT_TRUE(tx.IsCoinBase());
    EXPECT_EQ(CheckedSerializeSize(tx), expected.size());
    EXPECT_EQ(GetTransactionWeight(tx), int64_t(expected.size()) * WITNESS_SCALE_FACTOR);
}

TEST(TransactionTest, DefaultMutableTransaction)
{
    const CMutableTransaction mtx;
    EXPECT_EQ(mtx.version, 2u);
    EXPECT_EQ(mtx.nLockTime, 0u);
    EXPECT_TRUE(mtx.vin.empty());
    EXPECT_TRUE(mtx.vout.empty());
    EXPECT_EQ(mtx.GetHash(), CTransaction(mtx).GetHash());
    EXPECT_FALSE(CTransaction(mtx).IsCoinBase());
}

TEST(TransactionTest, WitnessFormLayoutAndIdentifiers)
{
    const CMutableTransaction mtx = WitnessTx();
    const std::vector<unsigned char> legacy = Encode(mtx, TX_NO_WITNESS);
    // The legacy form has 133 bytes: 4 version, 1 + 2 * 41 inputs, 1 + 31 + 10 outputs, 4 lock
    // time. The witness form adds marker and flag (2), one empty stack (1) and the second stack
    // (5), which gives 141.
    const std::vector<unsigned char> full = Encode(mtx, TX_WITH_WITNESS);

    // version, marker 00, flag 01, then the legacy body, the witness stacks, the lock time.
    ASSERT_EQ(full.size(), legacy.size() + 2 + 1 + (1 + 3 + 1));
    EXPECT_EQ(std::vector<unsigned char>(full.begin(), full.begin() + 6), HexBytes("020000000001"));
    EXPECT_TRUE(std::equal(legacy.begin() + 4, legacy.end() - 4, full.begin() + 6));
    // Six bytes before the lock time: 00 is the first input's empty stack; then come 02 items, one
    // of length 02 (aa bb) and one of length 00.
    EXPECT_EQ(std::vector<unsigned char>(full.end() - 4 - 6, full.end() - 4), HexBytes("00" "0202aabb00"));
    EXPECT_EQ(std::vector<unsigned char>(full.end() - 4, full.end()), HexBytes("44332211"));

    const CTransaction tx(mtx);
    EXPECT_TRUE(tx.HasWitnessData());
    EXPECT_EQ(tx.GetHash().ToUint256(), Hash(legacy));
    EXPECT_EQ(tx.GetWitnessId().ToUint256(), Hash(full));
    EXPECT_NE(tx.GetHash().ToUint256(), tx.GetWitnessId().ToUint256());
    EXPECT_EQ(mtx.GetHash(), tx.GetHash());
    EXPECT_EQ(CheckedSerializeSize(tx), full.size());
    // Bytes outside the witness count four times and witness bytes once, which equals three legacy
    // sizes plus one full size: 3 * 133 + 141 = 540.
    EXPECT_EQ(GetTransactionWeight(tx), int64_t(3 * legacy.size() + full.size()));

    EXPECT_TRUE(SameFields(Decode(full, TX_WITH_WITNESS), mtx));
    CMutableTransaction stripped = mtx;
    for (CTxIn& in : stripped.vin) in.scriptWitness.SetNull();
    // Legacy bytes are readable with witnesses allowed because the byte after the version is the
    // input count 2; only a 0 there is taken as the marker. The result has no witness, so it is
    // compared with the stripped copy.
    EXPECT_TRUE(SameFields(Decode(legacy, TX_WITH_WITNESS), stripped));
    EXPECT_TRUE(SameFields(Decode(legacy, TX_NO_WITNESS), stripped));
    // A stream that does not allow witnesses writes the legacy form even for a witness transaction.
    EXPECT_EQ(Encode(tx, TX_NO_WITNESS), legacy);
}

TEST(TransactionTest, AllEmptyWitnessStacksUseLegacyForm)
{
    CMutableTransaction mtx = WitnessTx();
    // With all stacks empty the writer must leave out marker and flag: the reader rejects a
    // witness form that holds only empty stacks as superfluous, so such bytes could not be read
    // back.
    for (CTxIn& in : mtx.vin) in.scriptWitness.SetNull();
    const CTransaction tx(mtx);
    EXPECT_FALSE(tx.HasWitnessData());
    EXPECT_EQ(Encode(tx, TX_WITH_WITNESS), Encode(tx, TX_NO_WITNESS));
    EXPECT_EQ(tx.GetWitnessId().ToUint256(), tx.GetHash().ToUint256());
}

TEST(TransactionTest, CopyAndMoveConstruction)
{
    CMutableTransaction mtx = WitnessTx();
    const CTransaction copied(mtx);
    EXPECT_EQ(mtx.vin.size(), 2u); // a copy leaves the source alone
    const CTransaction again(copied);
    EXPECT_EQ(again.GetHash(), copied.GetHash());
    EXPECT_EQ(again.GetWitnessId(), copied.GetWitnessId());
    EXPECT_EQ(again.HasWitnessData(), copied.HasWitnessData());

    const CTransaction moved(std::move(mtx));
    EXPECT_TRUE(mtx.vin.empty()); // the vectors were taken over
    EXPECT_TRUE(mtx.vout.empty());
    EXPECT_EQ(moved.GetWitnessId(), copied.GetWitnessId());
    EXPECT_TRUE(SameFields(CMutableTransaction(moved), WitnessTx()));
}

// Readings of hand-made byte strings: what each form and flag byte does.
TEST(TransactionTest, ReadingRules)
{
    // Integers are little-endian: e8 03 is 0x03e8 = 1000, and 78 56 34 12 is 0x12345678. An input
    // is 32 hash bytes, a 4-byte index, the script length and a 4-byte sequence; an output is an
    // 8-byte amount, then length 01 and script 51.
    const std::string version = "02000000";
    const std::string input = std::string(64, '1') + "05000000" + "00" + "ffffffff"; // empty scriptSig
    const std::string output = "e803000000000000" + std::string("0151");              // 1000, OP_1
    const std::string locktime = "78563412";
    struct Case {
        std::string hex;
        TransactionSerParams params;
        std::string error; // "" for success
    };
    // Of the size cases near the end, fd0100 spells 1 in three bytes although one would do, and
    // fe01000002 is 0x02000001, one above the largest accepted size 0x02000000. The last case puts
    // that number in a script length, so the limit is checked there as well as for the input
    // count.
    const Case cases[] = {
        // marker and flag 0: no inputs, no outputs, then the lock time.
        {version + "00" + "00" + locktime, TX_WITH_WITNESS, ""},
        {version + "00" + "01" + "01" + input + "01" + output + "00" + locktime, TX_WITH_WITNESS,
         "Superfluous witness record"},
        // bit 0 is tested (and cleared) first, so 0x03 with empty stacks gives the same text.
        {version + "00" + "03" + "01" + input + "01" + output + "00" + locktime, TX_WITH_WITNESS,
         "Superfluous witness record"},
        {version + "00" + "03" + "01" + input + "01" + output + "0101aa" + locktime, TX_WITH_WITNESS,
         "Unknown transaction optional data"},
        // 0x02: no witness is read, so the failure comes before the stacks would start.
        {version + "00" + "02" + "01" + input + "01" + output, TX_WITH_WITNESS, "Unknown transaction optional data"},
        // without witness, an input count of 0 is just an empty input vector.
        {version + "00" + "01" + output + locktime, TX_NO_WITNESS, ""},
        {version + "01" + input + "01" + output + locktime, TX_NO_WITNESS, ""},
        {version + "01" + input + "01" + output, TX_NO_WITNESS, "end of data"},
        {version + "fd0100", TX_NO_WITNESS, "non-canonical ReadCompactSize()"},
        {version + "fe01000002", TX_NO_WITNESS, "ReadCompactSize(): size too large"},
        {version + "01" + std::string(64, '1') + "05000000" + "fe01000002", TX_NO_WITNESS,
         "ReadCompactSize(): size too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::string failure = ReadFailure(HexBytes(c.hex), c.params);
        // An empty expected text is a substring of any message, so success needs the exact
        // comparison.
        if (c.error.empty()) {
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_THAT(failure, HasSubstr(c.error));
        }
    }

    const CMutableTransaction empty = Decode(HexBytes(version + "00" + "00" + locktime), TX_WITH_WITNESS);
    EXPECT_TRUE(empty.vin.empty());
    EXPECT_TRUE(empty.vout.empty());
    EXPECT_EQ(empty.nLockTime, 0x12345678u);
}

TEST(TransactionTest, NoInputLegacyFormIsMisreadWithWitnessAllowed)
{
    CMutableTransaction mtx;
    mtx.vout.emplace_back(5, CScript() << OP_TRUE);
    const std::vector<unsigned char> legacy = Encode(mtx, TX_NO_WITNESS);
    EXPECT_TRUE(SameFields(Decode(legacy, TX_NO_WITNESS), mtx));

    // The output count (1) is taken for the witness flag: the reader goes wrong, one way or another.
    SpanReader reader{legacy};
    CMutableTransaction misread;
    bool threw = false;
    try {
        // Traced through: after the version, 00 is the marker and the output count 01 the flag;
        // the amount's low byte 05 becomes an input count, and the 13 remaining bytes end inside
        // the first outpoint.
        UnserializeTransaction(misread, reader, TX_WITH_WITNESS);
    } catch (const std::ios_base::failure&) {
        threw = true;
    }
    EXPECT_TRUE(threw || !SameFields(misread, mtx));
}

TEST(TransactionTest, EveryTruncationFailsWithEndOfData)
{
    const CTransaction tx(WitnessTx());
    for (const TransactionSerParams& params : {TX_WITH_WITNESS, TX_NO_WITNESS}) {
        const std::vector<unsigned char> bytes = Encode(tx, params);
        // Covers each proper prefix, the empty one included: 141 in the witness form and 133 in
        // the legacy form. The full length is left out because it reads successfully.
        for (size_t len = 0; len < bytes.size(); ++len) {
            SCOPED_TRACE(len);
            EXPECT_THAT(ReadFailure(std::span{bytes}.first(len), params), HasSubstr("SpanReader::read(): end of data"));
        }
        // DataStream has its own end check and message, so the cut by one byte is repeated through
        // it with the >> operator.
        DataStream ds{std::span{bytes}.first(bytes.size() - 1)};
        ParamsStream ps{ds, params};
        CMutableTransaction m;
        try {
            ps >> m;
            ADD_FAILURE() << "a short stream was read";
        } catch (const std::ios_base::failure& e) {
            EXPECT_THAT(e.what(), HasSubstr("DataStream::read(): end of data"));
        }
    }
}

// 9 bytes that claim 2^25 inputs: the reader must give up after one bounded reservation.
TEST(TransactionTest, HugeInputCountAllocatesInBoundedSteps)
{
    // fe00000002 is 0x02000000 = 33,554,432, exactly the largest size that passes the limit, so
    // the claim gets past the size check and only the missing bytes can stop the read.
    const std::vector<unsigned char> bytes = HexBytes("02000000" "fe00000002");
    ASSERT_EQ(bytes.size(), 9u);
    CMutableTransaction mtx;
    SpanReader reader{bytes};
    EXPECT_THROW(UnserializeTransaction(mtx, reader, TX_WITH_WITNESS), std::ios_base::failure);
    // mtx lives outside the failed read, so the capacity it reached can still be inspected. The
    // extra sizeof(CTxIn) leaves room for rounding a batch up to whole elements.
    EXPECT_LE(mtx.vin.capacity() * sizeof(CTxIn), MAX_VECTOR_ALLOCATE + sizeof(CTxIn));

    // The same read under a small address-space limit: any allocation of the claimed size (2^25
    // inputs, gigabytes) would fail there with bad_alloc instead of the stream failure. Address
    // sanitizer builds reserve terabytes of shadow memory up front and cannot run under such a cap.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address-space cap not usable under AddressSanitizer";
#endif
    EXPECT_EXIT(ReadUnderAddressSpaceLimit(bytes), ::testing::ExitedWithCode(0), "");
}

TEST(TransactionTest, GetValueOutRange)
{
    struct Case {
        std::vector<CAmount> values;
        std::optional<CAmount> sum; // no value: throws
    };
    // Both the single amounts and the running sum must lie in 0..MAX_MONEY. {5, -1, 5} adds up to
    // 9 and still throws, so a check of the final sum would not do. MAX_MONEY / 2 + 1 with
    // MAX_MONEY / 2 is one unit too many. With two maximal 64-bit values a range check has to come
    // before the addition, which would overflow a signed type.
    const Case cases[] = {
        {{}, 0},
        {{0}, 0},
        {{MAX_MONEY}, MAX_MONEY},
        {{MAX_MONEY / 2, MAX_MONEY / 2}, MAX_MONEY},
        {{MAX_MONEY / 2 + 1, MAX_MONEY / 2}, std::nullopt},
        {{MAX_MONEY, 1}, std::nullopt},
        {{-1}, std::nullopt},
        {{5, -1, 5}, std::nullopt},
        {{MAX_MONEY + 1}, std::nullopt},
        {{std::numeric_limits<CAmount>::max(), std::numeric_limits<CAmount>::max()}, std::nullopt},
    };
    for (const Case& c : cases) {
        CMutableTransaction mtx;
        for (CAmount v : c.values) mtx.vout.emplace_back(v, CScript());
        const CTransaction tx(mtx);
        if (c.sum) {
            EXPECT_EQ(tx.GetValueOut(), *c.sum);
        } else {
            try {
                tx.GetValueOut();
                ADD_FAILURE() << "no throw for " << c.values.size() << " outputs";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "GetValueOut: value out of range");
            }
        }
    }
}

TEST(TransactionTest, OutPointNullAndOrder)
{
    const Txid zero;
    const Txid one = Txid::FromUint256(uint256::FromHex(std::string(63, '0') + "1").value());
    // Null takes both parts, a zero hash and index 0xffffffff; the two cases with only one of them
    // are not null.
    EXPECT_TRUE(COutPoint().IsNull());
    EXPECT_TRUE(COutPoint(zero, 0xffffffff).IsNull());
    EXPECT_FALSE(COutPoint(zero, 0).IsNull());
    EXPECT_FALSE(COutPoint(one, 0xffffffff).IsNull());

    // The hash compares as bytes from byte 0 (the last two hex digits of the text), then the index.
    const Txid high_first_byte = Txid::FromUint256(uint256::FromHex("00" + std::string(60, '0') + "02").value());
    // The text shows the bytes in reverse, so this hash starts with byte 01 and ends with ff,
    // while the other starts with 02 and ends with 00. It therefore sorts first, although its text
    // is the larger number and its index 9 is greater than 0.
    const Txid high_last_byte = Txid::FromUint256(uint256::FromHex("ff" + std::string(60, '0') + "01").value());
    EXPECT_LT(COutPoint(high_last_byte, 9), COutPoint(high_first_byte, 0));
    EXPECT_LT(COutPoint(one, 1), COutPoint(one, 2));
    EXPECT_LT(COutPoint(one, 2), COutPoint(one, 0xffffffff));
    EXPECT_EQ(COutPoint(one, 2), COutPoint(one, 2));
}

TEST(TransactionTest, TextForms)
{
    const Txid id = Txid::FromUint256(uint256::FromHex("abcdef0123" + std::string(54, '9')).value());
    EXPECT_EQ(COutPoint(id, 7).ToString(), "COutPoint(abcdef0123, 7)");

    CScript long_script;
    // The script is the push length 14 (hex for 20) and 20 bytes ee, 42 hex digits in text. The
    // coinbase input shows them whole, the other input's script stops after 24 digits (14 and 22
    // times e), and the output script after 30 (14 and 28 times e).
    long_script << std::vector<unsigned char>(20, 0xee);
    EXPECT_EQ(CTxIn(COutPoint(), long_script).ToString(),
              "CTxIn(COutPoint(0000000000, 4294967295), coinbase 14" + std::string(40, 'e') + ")");
    EXPECT_EQ(CTxIn(COutPoint(id, 1), long_script).ToString(),
              "CTxIn(COutPoint(abcdef0123, 1), scriptSig=14" + std::string(22, 'e') + ")");
    EXPECT_EQ(CTxIn(COutPoint(id, 1), CScript(), 0xfffffffe).ToString(),
              "CTxIn(COutPoint(abcdef0123, 1), scriptSig=, nSequence=4294967294)");

    EXPECT_EQ(CTxOut(123456789, long_script).ToString(),
              "CTxOut(nValue=1.23456789, scriptPubKey=14" + std::string(28, 'e') + ")");
    EXPECT_EQ(CTxOut(50 * COIN, CScript() << OP_TRUE).ToString(), "CTxOut(nValue=50.00000000, scriptPubKey=51)");

    CScriptWitness witness;
    EXPECT_EQ(witness.ToString(), "CScriptWitness()");
    witness.stack = {{0x01, 0x02}, {}, {0xff}};
    EXPECT_EQ(witness.ToString(), "CScriptWitness(0102, , ff)");

    const CTransaction tx(WitnessTx());
    // The hash text is taken from the transaction itself, so what is pinned is the layout: inputs,
    // then a witness line for each input, even an empty one, then outputs. 287454020 is
    // 0x11223344, and the empty second item leaves a comma with nothing after it.
    const std::string expected =
        "CTransaction(hash=" + tx.GetHash().GetHex().substr(0, 10) + ", ver=2, vin.size=2, vout.size=2, nLockTime=287454020)\n"
        "    CTxIn(COutPoint(0000000000, 7), scriptSig=)\n"
        "    CTxIn(COutPoint(0000000000, 0), scriptSig=, nSequence=4294967293)\n"
        "    CScriptWitness()\n"
        "    CScriptWitness(aabb, )\n"
        "    CTxOut(nValue=0.00001000, scriptPubKey=0014" + std::string(26, '5') + ")\n"
        "    CTxOut(nValue=0.00000000, scriptPubKey=6a)\n";
    EXPECT_EQ(tx.ToString(), expected);
}

TEST(TransactionTest, SharedTransactionsReadThroughParamsStream)
{
    // The witness transaction comes first: if its reading stopped too early or too late, the
    // second would start at the wrong byte.
    const std::vector<CTransactionRef> txs{MakeTransactionRef(WitnessTx()), MakeTransactionRef(GenesisCoinbase())};
    DataStream ds;
    {
        ParamsStream ps{ds, TX_WITH_WITNESS};
        ps << txs;
    }
    std::vector<CTransactionRef> back;
    ParamsStream ps{ds, TX_WITH_WITNESS};
    ps >> back;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0]->GetWitnessId(), txs[0]->GetWitnessId());
    EXPECT_EQ(back[1]->GetHash(), txs[1]->GetHash());
    EXPECT_TRUE(ds.empty());
}

namespace {

CMutableTransaction RandomTx(std::mt19937_64& rng)
{
    auto below = [&](uint64_t n) { return rng() % n; };
    auto bytes = [&](size_t n) {
        std::vector<unsigned char> v(n);
        for (auto& b : v) b = static_cast<unsigned char>(rng());
        return v;
    };
    CMutableTransaction tx;
    tx.version = static_cast<uint32_t>(rng());
    tx.nLockTime = static_cast<uint32_t>(rng());
    // About a quarter of the transactions get no inputs, the case that is ambiguous in the witness
    // form; the others get one to four.
    const size_t ins = below(4) == 0 ? 0 : 1 + below(4);
    for (size_t i = 0; i < ins; ++i) {
        CTxIn in;
        in.prevout = COutPoint(Txid::FromUint256(uint256(bytes(32))), static_cast<uint32_t>(rng()));
        // 300 is above 252, the largest length that fits in one byte, so about a third of the
        // scripts use the three-byte length fd2c01.
        const std::vector<unsigned char> sig = bytes(below(3) == 0 ? 300 : below(40));
        in.scriptSig = CScript(sig.begin(), sig.end());
        in.nSequence = static_cast<uint32_t>(rng());
        if (below(2)) {
            const size_t items = below(4);
            for (size_t k = 0; k < items; ++k) in.scriptWitness.stack.push_back(bytes(below(70)));
        }
        tx.vin.push_back(std::move(in));
    }
    const size_t outs = below(4);
    for (size_t i = 0; i < outs; ++i) {
        const std::vector<unsigned char> spk = bytes(below(50));
        // Amounts span the whole 64-bit range, negative ones included: writing and reading carry
        // them unchanged, and the money range matters only to GetValueOut.
        tx.vout.emplace_back(static_cast<CAmount>(rng()), CScript(spk.begin(), spk.end()));
    }
    return tx;
}

} // namespace

TEST(TransactionTest, RandomRoundTrips)
{
    // The fixed seed repeats the same sequence in each run, so the iteration number in a failure
    // message is enough to find the transaction again.
    std::mt19937_64 rng(7);
    for (int iter = 0; iter < 2000; ++iter) {
        const CMutableTransaction mtx = RandomTx(rng);
        const CTransaction tx(mtx);
        const std::vector<unsigned char> full = Encode(tx, TX_WITH_WITNESS);
        // A transaction without inputs cannot be told from a witness marker; it round-trips only
        // in the legacy form (or when it also has no outputs).
        if (!mtx.vin.empty()) {
            const CMutableTransaction back = Decode(full, TX_WITH_WITNESS);
            ASSERT_TRUE(SameFields(back, mtx)) << iter;
            // The witness id hashes the witness stacks too, so this checks them whatever the field
            // comparison covers.
            ASSERT_EQ(CTransaction(back).GetWitnessId(), tx.GetWitnessId());
        }
        CMutableTransaction stripped = mtx;
        for (CTxIn& in : stripped.vin) in.scriptWitness.SetNull();
        ASSERT_TRUE(SameFields(Decode(Encode(tx, TX_NO_WITNESS), TX_NO_WITNESS), stripped)) << iter;
        ASSERT_EQ(CheckedSerializeSize(tx), full.size());
        ASSERT_EQ(mtx.GetHash(), tx.GetHash());
    }
}

// Random and corrupted bytes: the reader either reads or throws a stream failure, nothing else.
TEST(TransactionTest, ArbitraryBytesNeverCrashTheReader)
{
    std::mt19937_64 rng(11);
    size_t failures = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        std::vector<unsigned char> bytes;
        // Even rounds use 0 to 199 bytes of noise. Odd rounds start from a valid encoding, so that
        // damage can also be met deep inside the reader.
        if (iter % 2 == 0) {
            bytes.resize(rng() % 200);
            for (auto& b : bytes) b = static_cast<unsigned char>(rng());
        } else {
            bytes = Encode(CTransaction(RandomTx(rng)), TX_WITH_WITNESS);
            const size_t flips = 1 + rng() % 4;
            for (size_t k = 0; k < flips && !bytes.empty(); ++k) bytes[rng() % bytes.size()] ^= 1 << (rng() % 8);
            if (rng() % 3 == 0) bytes.resize(rng() % (bytes.size() + 1));
        }
        for (const TransactionSerParams& params : {TX_WITH_WITNESS, TX_NO_WITNESS}) {
            SpanReader reader{bytes};
            CMutableTransaction tx;
            try {
                // Leftover bytes are allowed here. What was read is then made into a CTransaction
                // and hashed, so odd but readable content passes through that step as well. Only
                // the stream failure is caught: bad_alloc or another type would escape and fail
                // the test.
                UnserializeTransaction(tx, reader, params);
                (void)CTransaction(std::move(tx)).GetWitnessId();
            } catch (const std::ios_base::failure&) {
                ++failures;
            }
        }
    }
    EXPECT_GT(failures, 0u);
}

namespace {
/** A reader that hands its bytes out only by copying them, as a file does. */
struct CopyingReader {
    // A view of bytes owned elsewhere: the DataStream it is made from has to outlive it and stay
    // unchanged. No member function gives access to the memory, so a deserializer gets its bytes
    // through read.
    SpanReader bytes;
    void read(std::span<std::byte> dst) { bytes.read(dst); }
    void ignore(size_t n) { bytes.ignore(n); }
    bool empty() const { return bytes.empty(); }
    size_t size() const { return bytes.size(); }
};
} // namespace

// Made together, transactions get the identifiers each gets alone: pairs of witness transactions
// of equal and of very different lengths, an odd one out, legacy ones in between, and lengths at
// and around the 64-byte blocks the pairs share. So do they read as a block, from a stream that
// holds the block's bytes in memory (whose spans are hashed) and from one that does not.
TEST(TransactionTest, TransactionsMadeTogetherKeepTheirIdentifiers)
{
    SHA256AutoDetect();
    std::mt19937_64 rng(20261228);
    const auto witness_tx = [&](std::size_t witness_bytes) {
        CMutableTransaction tx = WitnessTx();
        // A random lock time keeps transactions of the same length apart, so identifiers swapped
        // between two neighbours would be noticed.
        tx.nLockTime = static_cast<uint32_t>(rng());
        std::vector<unsigned char> item(witness_bytes);
        for (auto& c : item) c = static_cast<unsigned char>(rng());
        tx.vin[1].scriptWitness.stack = {item, {0x01}};
        return tx;
    };
    const auto legacy_tx = [&] {
        CMutableTransaction tx = GenesisCoinbase();
        tx.nLockTime = static_cast<uint32_t>(rng());
        return tx;
    };
    // The empty batch must give an empty result, and the single one has no partner. Item lengths
    // also change the length prefix: one byte up to 252, three for 7219 and 10000, five for
    // 144000.
    const std::vector<std::vector<CMutableTransaction>> batches = {
        {},
        {witness_tx(100)},
        {legacy_tx(), legacy_tx()},
        {witness_tx(7219), witness_tx(7219)},
        {witness_tx(10000), witness_tx(2), legacy_tx(), witness_tx(64)},
        {legacy_tx(), witness_tx(63), witness_tx(64), witness_tx(65), witness_tx(127), witness_tx(128), witness_tx(129),
         legacy_tx(), witness_tx(144000)},
    };
    const auto read_as_block = [](const std::vector<CMutableTransaction>& batch, bool in_memory) {
        CBlock block;
        for (const CMutableTransaction& tx : batch) block.vtx.push_back(MakeTransactionRef(tx));
        DataStream bytes;
        ParamsStream{bytes, TX_WITH_WITNESS} << block;
        CBlock read;
        if (in_memory) {
            ParamsStream{bytes, TX_WITH_WITNESS} >> read;
            EXPECT_TRUE(bytes.empty());
        } else {
            // This reader has its own position, so bytes keeps its content and cannot tell whether
            // all was consumed; that check is made only in the branch above.
            CopyingReader reader{SpanReader{bytes}};
            ParamsStream{reader, TX_WITH_WITNESS} >> read;
        }
        return read.vtx;
    };
    for (const std::vector<CMutableTransaction>& batch : batches) {
        // MakeTransactionRefs is given its argument by move, while batch is still needed as the
        // reference for all three ways.
        std::vector<CMutableTransaction> copy = batch;
        const std::pair<const char*, std::vector<CTransactionRef>> ways[] = {
            {"made together", MakeTransactionRefs(std::move(copy))},
            {"read from memory", read_as_block(batch, true)},
            {"read by copying", read_as_block(batch, false)},
        };
        for (const auto& way_made : ways) {
            const char* way = way_made.first;
            const std::vector<CTransactionRef>& made = way_made.second;
            ASSERT_EQ(made.size(), batch.size()) << way;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const CTransaction alone{batch[i]};
                // A lambda, since gtest evaluates the streamed message only when an expectation
                // fails; the text is not formatted for passing checks.
                const auto where = [&] {
                    return tinyformat::format("%s, batch of %u, transaction %u", way, batch.size(), i);
                };
                EXPECT_EQ(made[i]->GetHash(), alone.GetHash()) << where();
                EXPECT_EQ(made[i]->GetWitnessId(), alone.GetWitnessId()) << where();
                EXPECT_EQ(made[i]->HasWitnessData(), alone.HasWitnessData()) << where();
                // Compares the contents too, so that right identifiers beside wrong fields would
                // not pass.
                EXPECT_TRUE(SameFields(CMutableTransaction{*made[i]}, batch[i])) << where();
            }
        }
    }
}

/*
 * Checks how DecodeTransactionBytes turns bytes into a transaction when the legacy reading, the
 * witness reading, both or neither may be tried. Sample transactions are written through a
 * ParamsStream, decoded with the two flags (legacy first, witness second), and compared by
 * identifier or field. The tests also pin what a failure leaves in the output and how
 * HasPlausibleScripts judges scripts.
 */
#include <primitives/transaction_decode.h>

#include <util/hex.h>
#include <util/serialize.h>
#include <util/streams.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Serialize(const CMutableTransaction& tx, const TransactionSerParams& params)
{
    DataStream s;
    ParamsStream ps{s, params};
    ps << tx;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return Bytes(p, p + s.size());
}

CMutableTransaction Sample(bool witness)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(Txid::FromUint256(uint256(Bytes(32, 1))), 3, CScript() << OP_1, 7);
    if (witness) tx.vin[0].scriptWitness.stack = {Bytes(5, 2)};
    tx.vout.emplace_back(1234, CScript() << OP_2);
    tx.nLockTime = 99;
    return tx;
}

TEST(DecodeTransactionBytes, BothForms)
{
    const CMutableTransaction wtx = Sample(true);
    const Bytes wbytes = Serialize(wtx, TX_WITH_WITNESS);
    const Bytes lbytes = Serialize(Sample(false), TX_NO_WITNESS);

    CMutableTransaction out;
    ASSERT_TRUE(DecodeTransactionBytes(out, wbytes, true, true));
    EXPECT_EQ(CTransaction(out).GetWitnessId(), CTransaction(wtx).GetWitnessId());
    EXPECT_FALSE(DecodeTransactionBytes(out, wbytes, true, false)) << "witness form needs the witness attempt";
    ASSERT_TRUE(DecodeTransactionBytes(out, lbytes, true, false));
    EXPECT_TRUE(out.vin[0].scriptWitness.IsNull());
    // The witness attempt also reads legacy bytes, since the input count after the version is 1
    // and not the 0 that marks the witness form.
    ASSERT_TRUE(DecodeTransactionBytes(out, lbytes, false, true));
    EXPECT_FALSE(DecodeTransactionBytes(out, lbytes, false, false));
}

TEST(DecodeTransactionBytes, FailureLeavesOutputUntouched)
{
    Bytes bytes = Serialize(Sample(true), TX_WITH_WITNESS);
    CMutableTransaction out = Sample(false);
    // The sample carries lock time 99, so 4242 reveals a stray write: with one byte appended, a
    // whole transaction can be read before the excess is noticed.
    out.nLockTime = 4242;
    for (const Bytes& bad : {Bytes{}, Bytes(bytes.begin(), bytes.end() - 1),
                             [&] { Bytes b = bytes; b.push_back(0); return b; }(), Bytes(3, 0xff)}) {
        EXPECT_FALSE(DecodeTransactionBytes(out, bad, true, true));
        EXPECT_EQ(out.nLockTime, 4242u);
    }
}

TEST(DecodeTransactionBytes, PrefersPlausibleScripts)
{
    // A transaction with no inputs reads differently in the two forms; a legacy transaction whose
    // output script is not plausible is still returned when nothing better decodes.
    CMutableTransaction tx;
    tx.vout.emplace_back(1, CScript() << OP_1);
    const Bytes legacy = Serialize(tx, TX_NO_WITNESS);
    CMutableTransaction out;
    // Read as witness form, the bytes 00 01 after the version are marker and flag, the amount's
    // first byte claims one input, and the 13 bytes left cannot hold its 36-byte outpoint. The
    // legacy reading remains.
    ASSERT_TRUE(DecodeTransactionBytes(out, legacy, true, true));
    EXPECT_EQ(out.vout.size(), 1u);
    EXPECT_TRUE(HasPlausibleScripts(out));

    CMutableTransaction implausible = Sample(false);
    implausible.vout[0].scriptPubKey = CScript() << static_cast<opcodetype>(0xbd);
    EXPECT_FALSE(HasPlausibleScripts(implausible));
    ASSERT_TRUE(DecodeTransactionBytes(out, Serialize(implausible, TX_NO_WITNESS), true, true));
    EXPECT_EQ(out.vout[0].scriptPubKey, implausible.vout[0].scriptPubKey);

    // Input scripts of a coinbase are not examined.
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back();
    coinbase.vin[0].scriptSig = CScript() << static_cast<opcodetype>(0xff);
    coinbase.vout.emplace_back(1, CScript() << OP_1);
    EXPECT_TRUE(HasPlausibleScripts(coinbase));
    // A zero hash with index 0 is not a null outpoint, so this is no longer a coinbase and its
    // 0xff script is examined.
    coinbase.vin[0].prevout.n = 0;
    EXPECT_FALSE(HasPlausibleScripts(coinbase));
}

} // namespace

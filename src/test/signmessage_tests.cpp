// Message signing: the legacy magic hash and compact signatures with their header ranges, the
// BIP 322 hashes and virtual transactions (published txids), the parse rules of both proof forms,
// and proofs run through the interpreter: unified-hash P2WPKH and ML-DSA proofs verify, the
// published BIP 143 (hash type 0x01) proofs are invalid, the published taproot proof verifies.

#include <common/signmessage.h>
#include <crypto/hash.h>
#include <primitives/transaction.h>
#include <script/address_params.h>
#include <script/key_io.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <script/outputtype.h>
#include <script/sigchecker.h>
#include <script/sighash.h>
#include <util/hex.h>
#include <util/serialize.h>
#include <util/streams.h>
#include <util/strencodings.h>

#include <test/util/data_file.h>
#include <test/util/ecc.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using R = MessageVerificationResult;

// Fixture of every test here. Elliptic-curve support is started once, before the first test of the
// suite, because the tests and the helpers below create keys and sign with them.
class SignMessageTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EnsureEccStarted(); }
};

CTxDestination DestOf(const std::string& script_hex)
{
    // The test vectors give an output script, while the signing and verifying calls take a
    // destination, so the script is decoded into one first.
    const Bytes b = ParseHex(script_hex);
    CTxDestination d;
    ExtractDestination(CScript(b.begin(), b.end()), d);
    return d;
}

// Serializes a witness stack into the simple proof form: the number of elements, then each element
// after its own length. A stack with the single one-byte element 01 becomes the bytes 01 01 01.
Bytes SerializeStack(const std::vector<Bytes>& stack)
{
    DataStream s;
    s << stack;
    return Bytes(UCharCast(s.data()), UCharCast(s.data()) + s.size());
}

Bytes SerializeTx(const CMutableTransaction& tx)
{
    DataStream s;
    // The witness has to be written too: the signature and public key of a full-form proof sit
    // only there, and a serialization without it would drop them.
    ParamsStream ps{s, TX_WITH_WITNESS};
    ps << tx;
    return Bytes(UCharCast(s.data()), UCharCast(s.data()) + s.size());
}

/** The unified hash (0x21) that input 0 of to_sign must sign. */
uint256 UnifiedSighash(const CTransaction& to_spend, const CTransaction& to_sign)
{
    PrecomputedTransactionData txdata;
    txdata.Init(to_sign, std::vector<CTxOut>{to_spend.vout[0]}, true);
    GenericTransactionSignatureChecker<CTransaction> checker(&to_sign, 0, to_spend.vout[0].nValue, txdata,
                                                             MissingDataBehavior::FAIL);
    uint256 h;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // work only in void functions. A failure marks the test as failed and the helper still
    // returns.
    EXPECT_TRUE(checker.GetUnifiedSighash(h));
    return h;
}

/** A simple-form P2WPKH proof signed under the unified hash. */
Bytes P2wpkhProof(const CKey& key, const std::string& message)
{
    const CTxDestination dest = WitnessV0KeyHash(key.GetPubKey());
    R r = R::INVALID;
    // Both transactions derive from the destination and the message, so a signature over to_sign
    // is bound to both. This is why the same proof fails for another message.
    const auto txs = MakeBIP322Transactions(dest, message, r);
    EXPECT_TRUE(txs);
    Bytes sig;
    EXPECT_TRUE(key.Sign(UnifiedSighash(txs->first, txs->second), sig));
    // Sign yields the bare signature. The hash type byte goes behind it and must name the hash
    // that was signed, here 0x21. The stack then holds the signature first and the public key
    // second, the order P2WPKH expects.
    sig.push_back(0x21);
    const CPubKey pub = key.GetPubKey();
    return SerializeStack({sig, Bytes(pub.begin(), pub.end())});
}

TEST_F(SignMessageTest, MessageHashes)
{
    HashWriter legacy_empty;
    // The expected hash is fed by hand: 0x18 is the length of the magic text (24), then comes the
    // text itself, then 0x00 as the length of the empty message.
    const Bytes prefix = {0x18};
    legacy_empty.write(std::as_bytes(std::span{prefix}));
    legacy_empty.write(std::as_bytes(std::span{MESSAGE_MAGIC.data(), MESSAGE_MAGIC.size()}));
    const Bytes zero = {0x00};
    legacy_empty.write(std::as_bytes(std::span{zero}));
    EXPECT_EQ(MessageHash("", MessageSignatureFormat::LEGACY), legacy_empty.GetHash());
    EXPECT_EQ(MESSAGE_MAGIC.size(), 24u);
    const UniValue v = ReadTestDataJson("bip322/basic-test-vectors.json");
    for (const auto& c : v["tx_hashes"].Values()) {
        const std::string msg = c["message"].AsString();
        EXPECT_EQ(MessageHash(msg, MessageSignatureFormat::SIMPLE).GetHex().size(), 64u);
        // HexStr prints the bytes in memory order, which is how the vectors write message hashes.
        // GetHex prints them reversed, the usual display order of transaction ids, and is used for
        // the two ids below.
        EXPECT_EQ(HexStr(MessageHash(msg, MessageSignatureFormat::SIMPLE)), c["message_hash"].AsString());
        EXPECT_EQ(MessageHash(msg, MessageSignatureFormat::FULL), MessageHash(msg, MessageSignatureFormat::SIMPLE));
        R r = R::INVALID;
        const auto txs = MakeBIP322Transactions(DestOf(c["script_pubkey_hex"].AsString()), msg, r);
        ASSERT_TRUE(txs);
        EXPECT_EQ(txs->first.GetHash().ToUint256().GetHex(), c["to_spend_tx_hash"].AsString());
        EXPECT_EQ(txs->second.GetHash().ToUint256().GetHex(), c["to_sign_tx_hash"].AsString());
    }
    EXPECT_EQ(SigningResultString(SigningResult::KEY_NOT_AVAILABLE), "Private key not available");
}

TEST_F(SignMessageTest, LegacyRoundTripsAndHeaders)
{
    CKey key;
    // A compressed key gives a header byte of 31 to 34, depending on the recovery id. The deltas
    // used below count from that range.
    key.GenerateRandom(true);
    const CPubKey pub = key.GetPubKey();
    std::string sig;
    ASSERT_TRUE(SignMessageCompact(key, "hello", sig));
    const std::string pkh = DestinationToAddress(PKHash(pub));
    const std::string wpkh = DestinationToAddress(WitnessV0KeyHash(pub));
    const std::string sh = DestinationToAddress(GetDestinationForKey(pub, OutputType::P2SH_SEGWIT));
    EXPECT_EQ(VerifyMessage(pkh, sig, "hello"), R::VERIFIED);
    EXPECT_EQ(VerifyMessage(wpkh, sig, "hello"), R::VERIFIED) << "the address kind selects the type";
    EXPECT_EQ(VerifyMessage(pkh, sig, "other"), R::NOT_SIGNED);
    // Captures sig by reference and shifts the header of whatever it holds at the time of the
    // call, so these calls must come before sig is overwritten by the uncompressed key's
    // signature.
    auto with_header = [&](int delta) {
        Bytes raw = *Base64Decode(sig);
        raw[0] = static_cast<unsigned char>(raw[0] + delta);
        return Base64Encode(raw);
    };
    // Adding 8 moves 31..34 to 39..42, the range for P2WPKH. It verifies for that address kind
    // and, on the next line, is refused for P2PKH although the key is the same.
    EXPECT_EQ(VerifyMessage(wpkh, with_header(8), "hello"), R::VERIFIED);
    EXPECT_EQ(VerifyMessage(pkh, with_header(8), "hello"), R::NOT_SIGNED);
    // Adding 4 gives 35..38, the range for P2WPKH nested in P2SH.
    EXPECT_EQ(VerifyMessage(sh, with_header(4), "hello"), R::VERIFIED);
    // Adding 20 gives 51..54, beyond the last defined header of 42, so the signature counts as
    // malformed rather than as signed by someone else.
    EXPECT_EQ(VerifyMessage(pkh, with_header(20), "hello"), R::MALFORMED_SIGNATURE);
    // The signature text is judged before the address: with an empty or undecodable text the bad
    // address goes unreported, and INVALID_ADDRESS appears only once the signature is well formed.
    EXPECT_EQ(VerifyMessage("not an address", "", "hello"), R::MALFORMED_SIGNATURE);
    EXPECT_EQ(VerifyMessage("not an address", "!!!!", "hello"), R::MALFORMED_SIGNATURE);
    EXPECT_EQ(VerifyMessage("not an address", sig, "hello"), R::INVALID_ADDRESS);
    CKey unc;
    // An uncompressed key has a header of 27 to 30, and its address hashes the 65-byte key.
    // Verification has to rebuild the key in that same form, or the hash would not match.
    unc.GenerateRandom(false);
    ASSERT_TRUE(SignMessageCompact(unc, "x", sig));
    EXPECT_EQ(VerifyMessage(DestinationToAddress(PKHash(unc.GetPubKey())), sig, "x"), R::VERIFIED);
}

TEST_F(SignMessageTest, Bip322SimpleProofs)
{
    CKey key;
    key.GenerateRandom(true);
    const CTxDestination dest = WitnessV0KeyHash(key.GetPubKey());
    const Bytes proof = P2wpkhProof(key, "message");
    // The last argument is the answer for bytes that parse as neither proof form. Passing
    // ADDRESS_NOT_KEY lets the checks tell "not a proof" from INVALID, a proof that was read and
    // failed.
    EXPECT_EQ(VerifyMessageBIP322(dest, proof, "message", R::ADDRESS_NOT_KEY), R::VERIFIED);
    EXPECT_EQ(VerifyMessageBIP322(dest, proof, "other", R::ADDRESS_NOT_KEY), R::INVALID);
    EXPECT_EQ(VerifyMessage(DestinationToAddress(dest), Base64Encode(proof), "message"), R::VERIFIED);
    Bytes trailing = proof;
    trailing.push_back(0);
    EXPECT_EQ(VerifyMessageBIP322(dest, trailing, "message", R::ADDRESS_NOT_KEY), R::INVALID);
    // Ten bytes hold the element count, the length of the signature and its first eight bytes, so
    // the stack ends inside its first element and cannot be parsed. Surplus bytes after a complete
    // stack, as above, give INVALID instead.
    const Bytes truncated(proof.begin(), proof.begin() + 10);
    EXPECT_EQ(VerifyMessageBIP322(dest, truncated, "message", R::ADDRESS_NOT_KEY), R::ADDRESS_NOT_KEY);
    // Any witness spends a future witness version today; the upgradability rules refuse it.
    const CTxDestination v2 = WitnessUnknown(2u, Bytes(32, 7));
    EXPECT_EQ(VerifyMessageBIP322(v2, SerializeStack({Bytes{1}}), "message", R::ADDRESS_NOT_KEY), R::INCONCLUSIVE);
    // Destinations without a script form no proof at all.
    EXPECT_EQ(VerifyMessageBIP322(CNoDestination(), proof, "message", R::ADDRESS_NOT_KEY), R::ADDRESS_NOT_KEY);
}

TEST_F(SignMessageTest, PublishedProofs)
{
    const UniValue v = ReadTestDataJson("bip322/basic-test-vectors.json");
    int checked = 0;
    for (const auto& c : v["simple"].Values()) {
        const CTxDestination dest = DestOf(c["script_pubkey_hex"].AsString());
        for (const auto& s : c["bip322_signatures"].Values()) {
            std::string text = s.AsString();
            // The optional three-letter prefix names the proof form and is not part of the encoded
            // data. Its letters are valid base64 characters, so left in place they would shift the
            // decoded bytes. rfind with position 0 matches at the start only.
            if (text.rfind("smp", 0) == 0 || text.rfind("ful", 0) == 0) text = text.substr(3);
            const auto bytes = Base64Decode(text);
            ASSERT_TRUE(bytes);
            const R r = VerifyMessageBIP322(dest, *bytes, c["message"].AsString(), R::ADDRESS_NOT_KEY);
            if (c["type"].AsString() == "p2tr") {
                EXPECT_EQ(r, R::VERIFIED);
            } else {
                // Signed with hash type 0x01: ECDSA here verifies only under the unified hash.
                EXPECT_EQ(r, R::INVALID) << c["type"].AsString();
            }
            ++checked;
        }
    }
    // Guards against a data file that yields few or no proofs, with which the loops would pass
    // without checking anything. More vectors may be added freely.
    EXPECT_GE(checked, 6);
}

TEST_F(SignMessageTest, Bip322FullForm)
{
    CKey key;
    key.GenerateRandom(true);
    const CTxDestination dest = WitnessV0KeyHash(key.GetPubKey());
    R r = R::INVALID;
    const auto txs = MakeBIP322Transactions(dest, "m", r);
    ASSERT_TRUE(txs);
    auto signed_full = [&](uint32_t version) {
        CMutableTransaction tx(txs->second);
        // The version is set before the hash is taken, so each variant carries a signature made
        // for its own version. Versions 0 and 2 verify, while 1 is answered as INCONCLUSIVE.
        tx.version = version;
        const CTransaction unsigned_tx(tx);
        Bytes sig;
        EXPECT_TRUE(key.Sign(UnifiedSighash(txs->first, unsigned_tx), sig));
        sig.push_back(0x21);
        const CPubKey pub = key.GetPubKey();
        tx.vin[0].scriptWitness.stack = {sig, Bytes(pub.begin(), pub.end())};
        return tx;
    };
    EXPECT_EQ(VerifyMessageBIP322(dest, SerializeTx(signed_full(0)), "m", R::ADDRESS_NOT_KEY), R::VERIFIED);
    EXPECT_EQ(VerifyMessageBIP322(dest, SerializeTx(signed_full(2)), "m", R::ADDRESS_NOT_KEY), R::VERIFIED);
    EXPECT_EQ(VerifyMessageBIP322(dest, SerializeTx(signed_full(1)), "m", R::ADDRESS_NOT_KEY), R::INCONCLUSIVE);
    CMutableTransaction two = signed_full(0);
    // The copied input spends the same output twice, yet the answer is MULTIPLE_INPUTS and not
    // INVALID: the number of inputs is judged first.
    two.vin.push_back(two.vin[0]);
    EXPECT_EQ(VerifyMessageBIP322(dest, SerializeTx(two), "m", R::ADDRESS_NOT_KEY), R::MULTIPLE_INPUTS);
    CMutableTransaction data_out = signed_full(0);
    // Appends a push of two bytes (02 01 02) to the output script, so the output is no longer the
    // one formed for this proof.
    data_out.vout[0].scriptPubKey << std::span<const unsigned char>{Bytes{1, 2}};
    EXPECT_EQ(VerifyMessageBIP322(dest, SerializeTx(data_out), "m", R::ADDRESS_NOT_KEY), R::INVALID);
    CMutableTransaction wrong_prevout = signed_full(0);
    // to_spend is spent at output 0. Index 1 makes the input refer to something other than the
    // message's transaction.
    wrong_prevout.vin[0].prevout.n = 1;
    EXPECT_EQ(VerifyMessageBIP322(dest, SerializeTx(wrong_prevout), "m", R::ADDRESS_NOT_KEY), R::INVALID);
}

TEST_F(SignMessageTest, MlDsaProofsVerify)
{
    for (const int kind : {1, 2}) {
        const ModernSigKind* k = GetModernSigKind(1, kind);
        ASSERT_NE(k, nullptr);
        // A fixed seed, 32 bytes each equal to the kind, gives the same key on every run and a
        // different seed for each kind.
        const Bytes seed(32, static_cast<unsigned char>(kind));
        Bytes pub;
        MlDsaSecretKeyBytes secret;
        ASSERT_TRUE(k->KeyGenFromSeed(seed, pub, secret));
        uint256 key_hash;
        ASSERT_TRUE(k->KeyHash(pub, key_hash));
        // The script commits to the key's hash and its kind, and the destination must exist before
        // the transactions, which are built from it.
        const CTxDestination dest = ModernSigDestination(MlDsaKeyScript(key_hash, 1, kind));
        R r = R::INVALID;
        const auto txs = MakeBIP322Transactions(dest, "pq", r);
        ASSERT_TRUE(txs);
        const uint256 h = UnifiedSighash(txs->first, txs->second);
        Bytes sig;
        ASSERT_TRUE(k->Sign(secret, std::span{h.begin(), 32}, sig));
        // The public key comes first here and the signature second, the reverse of the P2WPKH
        // stack, and no hash type byte is appended to the signature.
        const Bytes proof = SerializeStack({pub, sig});
        EXPECT_EQ(VerifyMessageBIP322(dest, proof, "pq", R::ADDRESS_NOT_KEY), R::VERIFIED) << "kind " << kind;
        EXPECT_EQ(VerifyMessageBIP322(dest, proof, "other", R::ADDRESS_NOT_KEY), R::INVALID);
        EXPECT_EQ(VerifyMessage(DestinationToAddress(dest), Base64Encode(proof), "pq"), R::VERIFIED);
        // A text that is no proof of either form keeps the caller's answer.
        EXPECT_EQ(VerifyMessage(DestinationToAddress(dest), Base64Encode(Bytes{0xfd}), "pq"), R::ADDRESS_NOT_KEY);
    }
}

} // namespace

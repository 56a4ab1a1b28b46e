// Partially signed transactions: the public BIP 174/371 vectors, one fixture per reader message,
// the writer's order, decoding entry points, merge semantics, signing flows for P2WPKH and
// ML-DSA inputs judged by the real interpreter, and a mutation run that must never crash.
#include <psbt.h>

#include <crypto/sha256.h>
#include <script/addresstype.h>
#include <script/interpreter.h>
#include <script/mldsa_spend.h>
#include <script/modernsig.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <test/util/counting_allocator.h>
#include <test/util/data_file.h>
#include <test/util/ecc.h>
#include <test/util/script_spend.h>
#include <util/hex.h>
#include <util/random.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The standard library appends this to the text of a std::ios_base::failure. Errors thrown while
// reading the bytes end with it; those found outside the reader, such as "invalid base64" or
// "extra data after PSBT", come without it. The wording belongs to the library in use, so it is
// kept in one place.
const std::string STREAM_WORDING = ": iostream error";

// The tests compare PSBTs through their written bytes. This also covers unknown entries, but it
// cannot tell apart two objects that differ just in something the writer omits.
std::string Hex(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    s << psbt;
    return HexStr(std::span<const std::byte>{s.data(), s.size()});
}

/** The error of decoding `hex`, or "" on success. */
std::string DecodeError(const std::string& hex, PartiallySignedTransaction* out = nullptr)
{
    // Decoding goes into a fresh object, so nothing from an earlier call can mix in. The result is
    // copied to out on success and out is left alone on failure, so a caller that reuses one
    // variable must check for "" first.
    PartiallySignedTransaction psbt;
    std::string error;
    const Bytes bytes = ParseHex(hex);
    const bool ok = DecodeRawPsbt(psbt, std::as_bytes(std::span{bytes}), error);
    if (ok && out) *out = psbt;
    return ok ? "" : error;
}

uint256 Hash(unsigned char n) { return uint256(Bytes(32, n)); }

// Input i spends output i of the same made-up txid, and output i pays 1000 + i. Equal counts
// therefore give the identical transaction, which the merge test relies on; UnsignedTx(2, 1) is a
// different one.
CMutableTransaction UnsignedTx(size_t inputs, size_t outputs)
{
    CMutableTransaction tx;
    for (size_t i = 0; i < inputs; ++i) tx.vin.emplace_back(COutPoint{Txid::FromUint256(Hash(1)), static_cast<uint32_t>(i)});
    for (size_t i = 0; i < outputs; ++i) tx.vout.emplace_back(1000 + i, CScript() << OP_TRUE);
    return tx;
}

/** The hex of a map entry: compact-size key length, key, compact-size value length, value. */
std::string Entry(const std::string& key_hex, const std::string& value_hex)
{
    // Two hex digits make one byte, hence the division. Entry("03", "01000000") becomes 01 03 04
    // 01000000, and an empty value becomes the single length byte 00.
    const auto len = [](const std::string& h) {
        DataStream s;
        WriteCompactSize(s, h.size() / 2);
        return HexStr(std::span<const std::byte>{s.data(), s.size()});
    };
    return len(key_hex) + key_hex + len(value_hex) + value_hex;
}

// Key 00 of the global map holds the unsigned transaction. It is written in the format without
// witness, where an input count of zero cannot be taken for the witness marker; UnsignedTx(0, 0)
// depends on that.
std::string TxEntry(const CMutableTransaction& tx)
{
    DataStream s;
    ParamsStream ps{s, TX_NO_WITNESS};
    ps << tx;
    return Entry("00", HexStr(std::span<const std::byte>{s.data(), s.size()}));
}

// The ASCII letters "psbt" followed by the byte ff, as BIP 174 sets it.
const std::string MAGIC = "70736274ff";
// The compressed generator point of secp256k1. It has to be a real curve point, because the reader
// refuses others with "Invalid pubkey" before it reaches the check a fixture is aimed at.
const std::string PUBKEY = "02" + std::string("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");

// Every invalid public vector fails with this system's own message; every valid one reads back
// to the same object (decode(encode(x)) == x, since the writer sorts entries).
TEST(PsbtVectors, Bip174And371)
{
    const UniValue vectors = ReadTestDataJson("psbt/bip174_371.json");
    // The texts are matched to the invalid vectors by position, so this list must follow the order
    // of the data file. The same holds for the BIP 371 list below.
    const std::vector<std::string> expected_174{
        "Invalid PSBT magic bytes",
        "Outputs provided does not match the number of outputs in transaction.",
        "Unsigned tx does not have empty scriptSigs and scriptWitnesses.",
        "No unsigned transaction was provided",
        "Duplicate Key, input non-witness utxo already provided",
        "Global unsigned tx key is more than one byte type",
        "Witness utxo key is more than one byte type",
        "Size of key was not the expected size for the type partial signature pubkey",
        "Input redeemScript key is more than one byte type",
        "Input witnessScript key is more than one byte type",
        "Size of key was not the expected size for the type BIP32 keypath",
        "Non-witness utxo key is more than one byte type",
        "Final scriptSig key is more than one byte type",
        "Final scriptWitness key is more than one byte type",
        "Size of key was not the expected size for the type BIP32 keypath",
        "Sighash type key is more than one byte type",
        "Output redeemScript key is more than one byte type",
        "Output witnessScript key is more than one byte type",
        "Size of value was not the stated size", // a witness-form unsigned transaction
        "Size of value was not the stated size",
    };
    const std::vector<std::string> expected_371{
        "Size of value was not the stated size",
        "Input Taproot key path signature is shorter than 64 bytes",
        "Input Taproot key path signature is longer than 65 bytes",
        "Input Taproot BIP32 keypath key is not at 33 bytes",
        "Size of value was not the stated size",
        "Output Taproot BIP32 keypath key is not at 33 bytes",
        "Input Taproot script signature key is not 65 bytes",
        "Input Taproot script path signature is longer than 65 bytes",
        "Input Taproot script path signature is shorter than 64 bytes",
        "Input Taproot leaf script key's control block size is not valid",
        "Input Taproot leaf script key's control block size is not valid",
    };
    const std::pair<const char*, const std::vector<std::string>*> sets[] = {{"bip174", &expected_174}, {"bip371", &expected_371}};
    for (const auto& [bip, expected] : sets) {
        const auto& invalid = vectors[bip]["invalid"].Values();
        // Must stop the test on a mismatch, since the loop indexes the expected texts by the
        // position of the vector.
        ASSERT_EQ(invalid.size(), expected->size()) << bip;
        for (size_t i = 0; i < invalid.size(); ++i) {
            EXPECT_EQ(DecodeError(invalid[i]["hex"].AsString()), (*expected)[i] + STREAM_WORDING) << invalid[i]["reason"].AsString();
        }
        // Vectors a signer must refuse are still well formed, so reading has to accept them. A set
        // that lacks one of the two groups is skipped.
        for (const char* kind : {"valid", "signer_must_refuse"}) {
            if (!vectors[bip][kind].IsArray()) continue;
            for (const UniValue& v : vectors[bip][kind].Values()) {
                PartiallySignedTransaction first;
                ASSERT_EQ(DecodeError(v["hex"].AsString(), &first), "");
                PartiallySignedTransaction second;
                ASSERT_EQ(DecodeError(Hex(first), &second), "");
                // Compares the written forms of both objects, not the vector's own hex: the writer
                // sorts entries and may leave some out, so the first writing can differ from the
                // input while the second must not.
                EXPECT_EQ(Hex(first), Hex(second));
                // Base64 and hex carry the same bytes.
                PartiallySignedTransaction from_text;
                std::string error;
                ASSERT_TRUE(DecodeBase64Psbt(from_text, v["base64"].AsString(), error)) << error;
                EXPECT_EQ(Hex(from_text), Hex(first));
            }
        }
    }
}

TEST(PsbtReader, MessageFixtures)
{
    const std::string tx1 = TxEntry(UnsignedTx(1, 1));
    const std::string tx2 = TxEntry(UnsignedTx(2, 0));
    const std::string tx0 = TxEntry(UnsignedTx(0, 0));
    // Type byte 01, then the 78 bytes of a serialised extended key: version 4, depth 1, parent
    // fingerprint 4, child number 4, chain code 32, public key 33.
    const std::string xpub_key = "01" + std::string("0488b21e") + "00" + "00000000" + "00000000" + std::string(64, '1') + PUBKEY;
    // The same key under other version bytes. The raw map keys differ, yet the fixture expects a
    // duplicate, so the reader must compare the decoded key and not the bytes.
    const std::string other_version = "01" + std::string("043587cf") + "00" + "00000000" + "00000000" + std::string(64, '1') + PUBKEY;
    // The reader stops at the first problem, so everything in front of the intended one must be
    // valid. In MAGIC + tx2 + "00" + "00" the first 00 ends the global map and the second is the
    // empty map of input 0; the bytes end where input 1 should begin. Cases without a final "00"
    // test a missing separator. In a tree value, 01 c0 01 51 is depth, leaf version, script length
    // and script; a lone leaf at depth 1 has no sibling and is malformed.
    const struct {
        std::string hex;
        std::string message;
    } cases[] = {
        {"", "DataStream::read(): end of data"},
        {"70736274fe", "Invalid PSBT magic bytes"},
        {MAGIC + "00", "No unsigned transaction was provided"},
        {MAGIC, "Separator is missing at the end of the global map"},
        {MAGIC + tx1 + tx1 + "00", "Duplicate Key, unsigned tx already provided"},
        {MAGIC + tx2 + "00" + "00", "Inputs provided does not match the number of inputs in transaction."},
        {MAGIC + tx1 + "00" + "00", "Outputs provided does not match the number of outputs in transaction."},
        {MAGIC + tx1 + "00" + Entry("09", "01"), "Separator is missing at the end of an input map"},
        {MAGIC + tx1 + "00" + "00" + Entry("03", "01"), "Separator is missing at the end of an output map"},
        {MAGIC + Entry("fb", "00000000") + Entry("fb", "00000000") + "00", "Duplicate Key, version already provided"},
        {MAGIC + Entry("fb", "01000000") + "00", "Unsupported version number"},
        // Version 2 (BIP 370) keeps its transaction in global fields; it is refused at the version.
        {MAGIC + Entry("02", "02000000") + Entry("04", "01") + Entry("05", "01") + Entry("fb", "02000000") + "00",
         "Unsupported version number"},
        {MAGIC + Entry("fb00", "00000000") + "00", "Global version key is more than one byte type"},
        {MAGIC + Entry(xpub_key, "1122334455") + "00", "Invalid length for HD key path"},
        {MAGIC + Entry("0100", "11223344") + "00", "Size of key was not the expected size for the type global xpub"},
        {MAGIC + Entry(xpub_key, "11223344") + Entry(other_version, "11223344") + "00", "Duplicate key, global xpub already provided"},
        {MAGIC + Entry("01" + std::string("0488b21e") + "00" + "00000000" + "00000000" + std::string(64, '1') + "02" + std::string(64, '0'), "11223344") + "00",
         "Invalid pubkey"},
        {MAGIC + Entry("fc", "00") + "00", "SpanReader::read(): end of data"},
        {MAGIC + Entry("fc016100", "00") + Entry("fc016100", "01") + "00", "Duplicate Key, proprietary key already found"},
        {MAGIC + Entry("0a", "00") + Entry("0a", "01") + "00", "Duplicate Key, key for unknown value already provided"},
        {MAGIC + Entry("fdfc00", "00") + "00", "non-canonical ReadCompactSize()"},
        {MAGIC + Entry("fe01000002", "00") + "00", "ReadCompactSize(): size too large"},
        {MAGIC + tx1 + "00" + Entry("03", "0500000000") + "00" + "00", "Size of value was not the stated size"},
        {MAGIC + tx1 + "00" + Entry("03", "01000000") + Entry("03", "01000000") + "00" + "00", "Duplicate Key, input sighash type already provided"},
        {MAGIC + tx1 + "00" + Entry("02" + PUBKEY, "30") + Entry("02" + PUBKEY, "31") + "00" + "00",
         "Duplicate Key, input partial signature for pubkey already provided"},
        {MAGIC + tx1 + "00" + Entry("0202" + std::string(64, '0'), "30") + "00" + "00", "Invalid pubkey"},
        {MAGIC + tx1 + "00" + Entry("06" + PUBKEY, "11223344") + Entry("06" + PUBKEY, "11223344") + "00" + "00",
         "Duplicate Key, pubkey derivation path already provided"},
        {MAGIC + tx1 + "00" + Entry("06" + PUBKEY, "112233") + "00" + "00", "Invalid length for HD key path"},
        {MAGIC + tx1 + "00" + Entry("0b" + std::string(62, '0'), "00") + "00" + "00", "Size of key was not the expected size for the type sha256 preimage"},
        {MAGIC + tx1 + "00" + Entry("0a" + std::string(40, '0'), "00") + Entry("0a" + std::string(40, '0'), "01") + "00" + "00",
         "Duplicate Key, input ripemd160 preimage already provided"},
        {MAGIC + tx1 + "00" + Entry("15" + std::string(66, '0'), "") + "00" + "00", "Input Taproot leaf script must be at least 1 byte"},
        {MAGIC + tx1 + "00" + Entry("15" + std::string(64, '0'), "c0") + "00" + "00", "Taproot leaf script key is not at least 34 bytes"},
        {MAGIC + tx1 + "00" + Entry("16" + std::string(64, '1'), "00") + "00" + "00", "Invalid length for HD key path"},
        {MAGIC + tx1 + "00" + Entry("16" + std::string(64, '1'), "02" + std::string(64, '2')) + "00" + "00",
         "Input Taproot BIP32 keypath has an invalid length"},
        {MAGIC + tx1 + "00" + "00" + Entry("06", ""), "Output Taproot tree must not be empty"},
        {MAGIC + tx1 + "00" + "00" + Entry("06", "0800" "0151") + "00", "Output Taproot tree has as leaf greater than Taproot maximum depth"},
        {MAGIC + tx1 + "00" + "00" + Entry("06", "0001" "0151") + "00", "Output Taproot tree has a leaf with an invalid leaf version"},
        {MAGIC + tx1 + "00" + "00" + Entry("06", "01c0" "0151") + "00", "Output Taproot tree is malformed"},
        {MAGIC + tx1 + "00" + "00" + Entry("06", "00c0" "0251") + "00", "SpanReader::read(): end of data"},
        {MAGIC + tx1 + "00" + "00" + Entry("06", "00c00151") + Entry("06", "00c00151") + "00", "Duplicate Key, output Taproot tree already provided"},
        {MAGIC + tx1 + "00" + "00" + Entry("0600", "00c00151") + "00", "Output Taproot tree key is more than one byte type"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeError(c.hex), c.message + STREAM_WORDING) << c.hex;
    }
    CMutableTransaction signed_tx = UnsignedTx(1, 1);
    signed_tx.vin[0].scriptSig = CScript() << OP_1;
    EXPECT_EQ(DecodeError(MAGIC + TxEntry(signed_tx) + "00" + "00" + "00"),
              "Unsigned tx does not have empty scriptSigs and scriptWitnesses." + STREAM_WORDING);

    // A non-witness UTXO must be the transaction the input spends, and have the output.
    CMutableTransaction prev = UnsignedTx(1, 1);
    // It has no outputs, so the PSBTs below need no output map: one separator ends the global map
    // and one ends the map of input 0.
    CMutableTransaction spending;
    spending.vin.emplace_back(COutPoint{prev.GetHash(), 0});
    // Entry type 00 inside an input map is the previous transaction. The same number in the global
    // map is the unsigned one, so the place of the entry decides its meaning.
    const auto nwu = [](const CMutableTransaction& tx) {
        DataStream s;
        ParamsStream ps{s, TX_WITH_WITNESS};
        ps << tx;
        return Entry("00", HexStr(std::span<const std::byte>{s.data(), s.size()}));
    };
    EXPECT_EQ(DecodeError(MAGIC + TxEntry(spending) + "00" + nwu(prev) + "00"), "");
    // prev has one output, so index 1 is just past the end. The txid still matches, which leaves
    // the index as the sole problem.
    spending.vin[0].prevout.n = 1;
    EXPECT_EQ(DecodeError(MAGIC + TxEntry(spending) + "00" + nwu(prev) + "00"),
              "Input specifies output index that does not exist" + STREAM_WORDING);
    // Index 0 exists again, so now the txid alone is wrong.
    spending.vin[0].prevout = COutPoint{Txid::FromUint256(Hash(9)), 0};
    EXPECT_EQ(DecodeError(MAGIC + TxEntry(spending) + "00" + nwu(prev) + "00"),
              "Non-witness UTXO does not match outpoint hash" + STREAM_WORDING);
}

TEST(PsbtReader, AcceptedShapes)
{
    const std::string tx1 = TxEntry(UnsignedTx(1, 1));
    PartiallySignedTransaction psbt;
    // Nothing but the unsigned transaction.
    const std::string minimal = MAGIC + tx1 + "00" + "00" + "00";
    ASSERT_EQ(DecodeError(minimal, &psbt), "");
    EXPECT_EQ(Hex(psbt), minimal);
    // No inputs and no outputs: no maps at all.
    ASSERT_EQ(DecodeError(MAGIC + TxEntry(UnsignedTx(0, 0)) + "00", &psbt), "");
    EXPECT_TRUE(psbt.inputs.empty());
    // Version 0 is accepted and not written back; unknown types survive byte for byte.
    ASSERT_EQ(DecodeError(MAGIC + tx1 + Entry("fb", "00000000") + "00" + Entry("09", "aa") + "00" + Entry("03", "bb") + "00", &psbt), "");
    EXPECT_EQ(psbt.GetVersionNumber(), 0u);
    // The version entry is gone from the output while the unknown input and output entries stay. A
    // PSBT with an explicit version 0 is therefore not reproduced byte for byte.
    EXPECT_EQ(Hex(psbt), MAGIC + tx1 + "00" + Entry("09", "aa") + "00" + Entry("03", "bb") + "00");
    // Trees: one leaf at depth 0, two at depth 1.
    EXPECT_EQ(DecodeError(MAGIC + tx1 + "00" + "00" + Entry("06", "00c00151") + "00"), "");
    // Two leaves at depth 1 fill the tree, where a single one is refused as malformed.
    ASSERT_EQ(DecodeError(MAGIC + tx1 + "00" + "00" + Entry("06", "01c00151" "01c00152") + "00", &psbt), "");
    EXPECT_EQ(psbt.outputs[0].taproot_tree.size(), 2u);
    // A leaf value of one byte: an empty script with that leaf version.
    ASSERT_EQ(DecodeError(MAGIC + tx1 + "00" + Entry("15c0" + std::string(64, '1'), "c2") + "00" + "00", &psbt), "");
    ASSERT_EQ(psbt.inputs[0].taproot_scripts.size(), 1u);
    // The last byte of the value is the leaf version and what precedes it is the script, which is
    // empty here. The version comes from the value, c2, and not from the c0 that starts the
    // control block in the key.
    EXPECT_TRUE(psbt.inputs[0].taproot_scripts.begin()->first.first.empty());
    EXPECT_EQ(psbt.inputs[0].taproot_scripts.begin()->first.second, 0xc2);

    // Entries come back sorted, and partial signatures next to a final scriptSig are dropped.
    const std::string unsorted = MAGIC + tx1 + "00" + Entry("0a" + std::string(40, '2'), "02") + Entry("0a" + std::string(40, '1'), "01") +
                                 Entry("02" + PUBKEY, "3001") + Entry("07", "0151") + "00" + "00";
    ASSERT_EQ(DecodeError(unsorted, &psbt), "");
    // The final scriptSig entry is all that remains of this input: the two preimages are left out
    // along with the partial signature.
    EXPECT_EQ(Hex(psbt), MAGIC + tx1 + "00" + Entry("07", "0151") + "00" + "00");
}

TEST(PsbtReader, ClaimedLengthCostsOnlyWhatIsPresent)
{
    // A value claiming 2^25 bytes with a few bytes behind it.
    const std::string hex = MAGIC + "01" + "00" + "fe00000002" + std::string(200, 'a');
    const Bytes bytes = ParseHex(hex);
    PartiallySignedTransaction psbt;
    std::string error;
    int64_t peak;
    {
        // Counting starts after the input bytes exist, so the peak belongs to the decoder. It has
        // to be read before the block ends and the counter is destroyed.
        test::CountAllocations count;
        EXPECT_FALSE(DecodeRawPsbt(psbt, std::as_bytes(std::span{bytes}), error));
        peak = count.Peak();
    }
    EXPECT_EQ(error, "DataStream::read(): end of data" + STREAM_WORDING);
    // The limit is far below the claimed 33,554,432 bytes. It holds as long as the reader grows
    // its buffer in bounded steps while data arrives, and fails if it reserves the claimed length
    // up front.
    EXPECT_LE(peak, 5'000'000 + 100'000);
}

TEST(PsbtDecode, EntryPoints)
{
    const std::string minimal = MAGIC + TxEntry(UnsignedTx(1, 1)) + "00" + "00" + "00";
    EXPECT_EQ(DecodeError(minimal), "");
    // The PSBT itself is complete here. The surplus byte is noticed after reading, so the message
    // lacks the stream suffix.
    EXPECT_EQ(DecodeError(minimal + "00"), "extra data after PSBT");

    PartiallySignedTransaction psbt;
    std::string error;
    // These have 3, 9 and 9 characters, so none consists of whole groups of four. They are refused
    // as text, before any byte reaches the PSBT reader.
    for (const std::string bad : {"abc", "cHNidP8=*", "cHNidP8A="}) {
        EXPECT_FALSE(DecodeBase64Psbt(psbt, bad, error));
        EXPECT_EQ(error, "invalid base64") << bad;
    }
    EXPECT_FALSE(DecodeBase64Psbt(psbt, "", error));
    EXPECT_EQ(error, "DataStream::read(): end of data" + STREAM_WORDING);
    // Correct base64 around wrong bytes: the error now comes from the PSBT reader.
    EXPECT_FALSE(DecodeBase64Psbt(psbt, Base64Encode(ParseHex("70736274fe00")), error));
    EXPECT_TRUE(error.starts_with("Invalid PSBT magic bytes"));

    PartiallySignedTransaction original{UnsignedTx(1, 1)};
    // An entry of an unknown type gives the input map some content, so the round trip covers more
    // than separators.
    original.inputs[0].unknown[{0x09}] = {0x01};
    PartiallySignedTransaction decoded;
    ASSERT_TRUE(DecodeBase64Psbt(decoded, EncodeBase64Psbt(original), error));
    EXPECT_EQ(Hex(decoded), Hex(original));
}

// Sets the first fingerprint byte alone. Origins serve as map keys, so equal arguments must give
// equal objects and different ones separate entries.
KeyOriginInfo Origin(unsigned char fingerprint, std::vector<uint32_t> path = {})
{
    KeyOriginInfo origin;
    origin.fingerprint[0] = fingerprint;
    origin.path = std::move(path);
    return origin;
}

// Both the key and the chain code depend on n, so extended keys with different n are distinct and
// a set keeps them side by side.
CExtPubKey ExtKey(unsigned char n)
{
    CExtPubKey xpub;
    xpub.pubkey = script_test::TestKey(n).GetPubKey();
    xpub.chaincode = Hash(n);
    return xpub;
}

TEST(PsbtMerge, ReceiverWinsExceptExtendedKeys)
{
    EnsureEccStarted();
    const CPubKey key1 = script_test::TestKey(1).GetPubKey();
    const CPubKey key2 = script_test::TestKey(2).GetPubKey();

    // Both sides hold the same unsigned transaction; merging is refused otherwise.
    PartiallySignedTransaction a{UnsignedTx(1, 1)};
    PartiallySignedTransaction b{UnsignedTx(1, 1)};
    a.inputs[0].partial_signatures[key1.GetID()] = {key1, {0xa1}};
    b.inputs[0].partial_signatures[key1.GetID()] = {key1, {0xb1}};
    b.inputs[0].partial_signatures[key2.GetID()] = {key2, {0xb2}};
    a.inputs[0].sighash = 0x21;
    b.inputs[0].sighash = 0x01;
    b.inputs[0].witness_script = CScript() << OP_2;
    b.inputs[0].witness_utxo = CTxOut{5, CScript() << OP_3};
    const Bytes leaf{0x51};
    // Same leaf, different control blocks. Both would fit into the set, so a size of 1 after the
    // merge shows that the receiver's whole entry is kept.
    a.inputs[0].taproot_scripts[{leaf, 0xc0}] = {Bytes(33, 1)};
    b.inputs[0].taproot_scripts[{leaf, 0xc0}] = {Bytes(33, 2)};
    a.outputs[0].redeem_script = CScript() << OP_4;
    b.outputs[0].redeem_script = CScript() << OP_5;
    b.outputs[0].taproot_tree = {{0, 0xc0, leaf}};
    // The same origin with different keys on each side. Extended keys are the exception to the
    // rule that the receiver wins: both end up under Origin(1).
    a.global_xpubs[Origin(1)] = {ExtKey(1)};
    b.global_xpubs[Origin(1)] = {ExtKey(2)};
    b.global_xpubs[Origin(2, {7})] = {ExtKey(3)};
    a.unknown[{0x0a}] = {0x01};
    b.unknown[{0x0a}] = {0x02};
    b.unknown[{0x0b}] = {0x03};
    b.psbt_version = 0;

    // Merges into a copy, since a is needed unchanged for the reverse merge and for combining.
    PartiallySignedTransaction merged = a;
    ASSERT_TRUE(merged.Merge(b));
    const PSBTInput& in = merged.inputs[0];
    EXPECT_EQ(in.partial_signatures.at(key1.GetID()).second, Bytes{0xa1});
    EXPECT_EQ(in.partial_signatures.at(key2.GetID()).second, Bytes{0xb2});
    EXPECT_EQ(in.sighash, 0x21);
    EXPECT_EQ(in.witness_script, b.inputs[0].witness_script);
    EXPECT_EQ(in.witness_utxo, b.inputs[0].witness_utxo);
    EXPECT_EQ(in.taproot_scripts.at({leaf, 0xc0}).size(), 1u); // control-block sets are not united
    EXPECT_EQ(merged.outputs[0].redeem_script, a.outputs[0].redeem_script);
    EXPECT_EQ(merged.outputs[0].taproot_tree, b.outputs[0].taproot_tree);
    EXPECT_EQ(merged.global_xpubs.at(Origin(1)).size(), 2u); // united
    EXPECT_EQ(merged.global_xpubs.count(Origin(2, {7})), 1u);
    EXPECT_EQ(merged.unknown.at({0x0a}), Bytes{0x01});
    EXPECT_EQ(merged.unknown.at({0x0b}), Bytes{0x03});
    // Version 0 was set in b alone, and unlike other fields missing in the receiver it is not
    // taken over.
    EXPECT_FALSE(merged.psbt_version);

    // The other direction keeps the other receiver's values.
    PartiallySignedTransaction reverse = b;
    ASSERT_TRUE(reverse.Merge(a));
    EXPECT_EQ(reverse.inputs[0].partial_signatures.at(key1.GetID()).second, Bytes{0xb1});
    EXPECT_EQ(reverse.inputs[0].sighash, 0x01);

    // Another transaction: refused, nothing changed.
    PartiallySignedTransaction other{UnsignedTx(2, 1)};
    // Makes a partial merge visible: if anything were copied before the transactions are compared,
    // this entry would appear in the written form.
    other.unknown[{0x0c}] = {0x04};
    const std::string before = Hex(merged);
    EXPECT_FALSE(merged.Merge(other));
    EXPECT_EQ(Hex(merged), before);

    // Combining.
    PartiallySignedTransaction combined;
    ASSERT_TRUE(CombinePsbts(combined, {a}));
    EXPECT_EQ(Hex(combined), Hex(a));
    ASSERT_TRUE(CombinePsbts(combined, {a, a}));
    EXPECT_EQ(Hex(combined), Hex(a));
    EXPECT_FALSE(CombinePsbts(combined, {a, b, other}));
    // The failed call above had already stored a merged with b when it met the foreign
    // transaction. After a false result the output holds the combination so far, so callers must
    // not use it as a complete one.
    EXPECT_EQ(Hex(combined), Hex(merged));
}

TEST(PsbtModel, AppendAndQueries)
{
    PartiallySignedTransaction psbt{UnsignedTx(1, 0)};
    EXPECT_FALSE(psbt.IsNull());
    EXPECT_TRUE(PartiallySignedTransaction{}.IsNull());
    PSBTInput extra;
    // Fills fields with anything non-empty, so it can be seen whether AppendInput cleared them.
    // The empty key id and signature are not valid data.
    extra.partial_signatures[CKeyID{}] = {};
    extra.final_scriptSig = CScript() << OP_1;
    extra.redeem_script = CScript() << OP_2;
    // The transaction already spends this outpoint. A refused append leaves the caller's object
    // alone, as the next check shows.
    EXPECT_FALSE(psbt.AppendInput(psbt.tx->vin[0], extra));
    EXPECT_FALSE(extra.partial_signatures.empty());
    CTxIn new_in{COutPoint{Txid::FromUint256(Hash(2)), 0}};
    // A successful append clears the partial signatures and final scriptSig in the object passed
    // in, because signatures made for another set of inputs no longer apply. Scripts such as
    // redeem_script are kept.
    EXPECT_TRUE(psbt.AppendInput(new_in, extra));
    EXPECT_TRUE(extra.partial_signatures.empty());
    EXPECT_TRUE(extra.final_scriptSig.empty());
    EXPECT_EQ(psbt.inputs.size(), 2u);
    EXPECT_EQ(psbt.inputs[1].redeem_script, CScript() << OP_2);
    EXPECT_TRUE(psbt.AppendOutput(CTxOut{1, CScript()}, PSBTOutput{}));
    EXPECT_EQ(psbt.outputs.size(), 1u);

    EXPECT_EQ(CountUnsignedPsbtInputs(psbt), 2u);
    // One empty stack item. An input counts as signed as soon as its final witness is present,
    // whatever it contains, so the count drops from 2 to 1.
    psbt.inputs[0].final_scriptwitness.stack = {{}};
    EXPECT_EQ(CountUnsignedPsbtInputs(psbt), 1u);

    // InputUtxo: a mismatching non-witness UTXO gives false even with a witness UTXO.
    CTxOut out;
    psbt.inputs[0].witness_utxo = CTxOut{7, CScript()};
    EXPECT_TRUE(psbt.InputUtxo(out, 0));
    EXPECT_EQ(out.nValue, 7);
    // The hash of this transaction is not the txid that input 0 names. The witness UTXO that just
    // gave the value 7 must not be used as a fallback.
    psbt.inputs[0].non_witness_utxo = MakeTransactionRef(UnsignedTx(0, 1));
    EXPECT_FALSE(psbt.InputUtxo(out, 0));

    for (const auto& [role, name] : std::vector<std::pair<PSBTRole, std::string>>{
             {PSBTRole::CREATOR, "creator"}, {PSBTRole::UPDATER, "updater"}, {PSBTRole::SIGNER, "signer"},
             {PSBTRole::FINALIZER, "finalizer"}, {PSBTRole::EXTRACTOR, "extractor"}}) {
        EXPECT_EQ(PSBTRoleName(role), name);
    }
}

TEST(PsbtModel, RemoveUnneededNonWitnessUtxos)
{
    const CScript v1 = CScript() << OP_1 << Bytes(32, 3);
    const CScript v0 = CScript() << OP_0 << Bytes(20, 3);
    // Input 0 is a version 1 spend throughout; the argument sets input 1. This shows whether one
    // input decides about the previous transactions of both.
    const auto make = [&](const CScript& second) {
        PartiallySignedTransaction psbt{UnsignedTx(2, 1)};
        for (auto& in : psbt.inputs) in.non_witness_utxo = MakeTransactionRef(UnsignedTx(0, 1));
        psbt.inputs[0].witness_utxo = CTxOut{1, v1};
        psbt.inputs[1].witness_utxo = CTxOut{1, second};
        return psbt;
    };
    PartiallySignedTransaction all_v1 = make(v1);
    // 0x81 is ALL with ANYONECANPAY. With that flag the previous transactions stay, even though
    // both inputs are version 1.
    RemoveUnneededNonWitnessUtxos(all_v1, 0x81);
    EXPECT_TRUE(all_v1.inputs[0].non_witness_utxo);
    // Version 1 signatures commit to the spent amounts, so a signer does not need the previous
    // transactions to check them.
    RemoveUnneededNonWitnessUtxos(all_v1, 1);
    EXPECT_FALSE(all_v1.inputs[0].non_witness_utxo);
    EXPECT_FALSE(all_v1.inputs[1].non_witness_utxo);
    for (const CScript& keep : {v0, CScript() << OP_TRUE}) {
        PartiallySignedTransaction mixed = make(keep);
        RemoveUnneededNonWitnessUtxos(mixed, 1);
        // All or nothing: input 0 would qualify by itself, but keeps its previous transaction
        // because input 1 is not version 1.
        EXPECT_TRUE(mixed.inputs[0].non_witness_utxo);
        EXPECT_TRUE(mixed.inputs[1].non_witness_utxo);
    }
}

// ---- signing flows

struct ModernKey {
    uint256 hash;
    MlDsaSeedBytes seed;
};

// The seed starts with b0 + kind and then n, so kind 1 with n = 3 has the seed b1 03 00 and so on.
// Different kinds or n cannot share a seed. The seed is returned instead of the secret key,
// because that is what the signing provider stores.
ModernKey MakeModernKey(int kind, unsigned char n)
{
    ModernKey key;
    key.seed.assign(32, 0);
    key.seed[0] = 0xb0 + kind;
    key.seed[1] = n;
    Bytes pubkey;
    MlDsaSecretKeyBytes secret;
    const ModernSigKind* kind_object = GetModernSigKind(1, kind);
    EXPECT_TRUE(kind_object->KeyGenFromSeed(key.seed, pubkey, secret));
    EXPECT_TRUE(kind_object->KeyHash(pubkey, key.hash));
    return key;
}

// What one signing test carries from step to step. A maker fills provider and spent_script, Create
// then builds psbt from the script and amount, and Verifies reads the same two again. Changing the
// script or amount after Create would make a good signature fail.
struct Flow {
    FlatSigningProvider provider;
    CScript spent_script;
    CAmount amount{80'000};
    PartiallySignedTransaction psbt;
};

Flow P2wpkhFlow()
{
    EnsureEccStarted();
    Flow f;
    const CKey key = script_test::TestKey(5);
    const CPubKey pubkey = key.GetPubKey();
    f.provider.key_by_id[pubkey.GetID()] = key;
    f.provider.pubkey_by_id[pubkey.GetID()] = pubkey;
    f.spent_script = CScript() << OP_0 << std::span<const unsigned char>{pubkey.GetID().begin(), 20};
    return f;
}

/** A key-hash output without witness: the other hash types are signed there. */
Flow P2pkhFlow()
{
    // Reuses the key of the P2WPKH flow and replaces the script. The provider holds a single key,
    // so begin() is that key.
    Flow f = P2wpkhFlow();
    const CPubKey pubkey = f.provider.pubkey_by_id.begin()->second;
    f.spent_script = CScript() << OP_DUP << OP_HASH160 << std::span<const unsigned char>{pubkey.GetID().begin(), 20}
                               << OP_EQUALVERIFY << OP_CHECKSIG;
    return f;
}

Flow MlDsaFlow()
{
    Flow f;
    // The hash is computed from the generated public key and used three times: for the key entry,
    // for the seed and in the script. They must agree for the signer to find its seed.
    const ModernKey key = MakeModernKey(1, 3);
    f.provider.mldsa_key_entries[key.hash] = ModernKeyEntry{1, CKeyID()};
    f.provider.mldsa_seeds[key.hash] = key.seed;
    f.spent_script = MlDsaKeyScript(key.hash, 1, 1);
    return f;
}

/** Creator and updater: one input spending `f.spent_script`, known through its previous tx. */
void Create(Flow& f)
{
    CMutableTransaction prev;
    // The previous transaction needs an input because it is carried through bytes. In the extended
    // transaction format an input count of zero is the witness marker, so without this line it
    // would be misread.
    prev.vin.emplace_back(COutPoint{Txid::FromUint256(Hash(4)), 0});
    prev.vout.emplace_back(f.amount, f.spent_script);
    CMutableTransaction tx;
    // The hash may be taken only once prev is complete, or the input would name a different
    // transaction and its previous output would not be found.
    tx.vin.emplace_back(COutPoint{prev.GetHash(), 0});
    tx.vout.emplace_back(f.amount - 1000, CScript() << OP_TRUE);
    f.psbt = PartiallySignedTransaction{tx};
    f.psbt.inputs[0].non_witness_utxo = MakeTransactionRef(prev);
}

// Checks the extracted transaction with the script interpreter, so the PSBT code is not judged by
// its own answers. It handles a single input: the list given to Init must have one spent output
// per input.
bool Verifies(const CMutableTransaction& tx, const Flow& f)
{
    PrecomputedTransactionData txdata;
    txdata.Init(tx, {CTxOut{f.amount, f.spent_script}}, true);
    // FAIL turns missing precomputed data into a failed signature check.
    const MutableTransactionSignatureChecker checker(&tx, 0, f.amount, txdata, MissingDataBehavior::FAIL);
    return VerifyScript(tx.vin[0].scriptSig, f.spent_script, &tx.vin[0].scriptWitness, SIGNING_VERIFY_FLAGS, checker);
}

TEST(PsbtSign, FlowsToAVerifiedTransaction)
{
    const struct {
        const char* name;
        Flow (*make)();
        int sighash;
        // The hash type the input must hold after signing; -1 skips the check. Signing adds the
        // bit 0x20: 0x83 is recorded as 0xa3 and 2 as 0x22. DEFAULT, 0, is treated like ALL and
        // recorded as 0x21.
        int recorded;
    } cases[] = {
        {"p2wpkh ALL", P2wpkhFlow, 1, 0x21},
        {"p2wpkh DEFAULT", P2wpkhFlow, 0, 0x21},
        {"p2pkh SINGLE|ANYONECANPAY", P2pkhFlow, 0x83, 0xa3},
        {"p2pkh NONE", P2pkhFlow, 2, 0x22},
        {"mldsa44", MlDsaFlow, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flow f = c.make();
        Create(f);
        // Through the byte form between every role.
        const auto carry = [](PartiallySignedTransaction& p) {
            PartiallySignedTransaction copy;
            std::string error;
            ASSERT_TRUE(DecodeBase64Psbt(copy, EncodeBase64Psbt(p), error)) << error;
            p = copy;
        };
        carry(f.psbt);
        CMutableTransaction extracted;
        // Nothing is signed yet, so extraction has to fail.
        EXPECT_FALSE(FinalizeAndExtractPSBT(f.psbt, extracted));

        // Stays valid to the end of the case, although the PSBT is replaced by a decoded copy
        // further down: signing changes neither the unsigned transaction nor the spent output.
        const PrecomputedTransactionData txdata = PrecomputePsbtData(f.psbt);
        EXPECT_TRUE(SignPsbtInput(f.provider, f.psbt, 0, &txdata, c.sighash));
        // Refers into f.psbt and must not be used after the second carry, which assigns a new
        // object there.
        const PSBTInput& in = f.psbt.inputs[0];
        EXPECT_TRUE(PSBTInputIsSigned(in));
        EXPECT_TRUE(in.partial_signatures.empty());
        // A witness input carries its spent output; a legacy one keeps only the whole transaction.
        const bool witness = !in.final_scriptwitness.IsNull();
        EXPECT_EQ(witness, in.final_scriptSig.empty());
        EXPECT_EQ(in.witness_utxo.IsNull(), !witness);
        if (witness) {
            EXPECT_EQ(in.witness_utxo, (CTxOut{f.amount, f.spent_script}));
        }
        if (c.recorded >= 0) {
            ASSERT_TRUE(in.sighash);
            EXPECT_EQ(*in.sighash, c.recorded);
        }
        carry(f.psbt);
        EXPECT_TRUE(PSBTInputSignedAndVerified(f.psbt, 0, &txdata));
        ASSERT_TRUE(FinalizeAndExtractPSBT(f.psbt, extracted));
        // Signing may add scriptSigs and witnesses and nothing else. With both removed, the
        // extracted transaction must hash to the unsigned one again.
        CMutableTransaction stripped = extracted;
        for (CTxIn& txin : stripped.vin) {
            txin.scriptSig.clear();
            txin.scriptWitness.SetNull();
        }
        EXPECT_EQ(stripped.GetHash(), f.psbt.tx->GetHash());
        EXPECT_TRUE(Verifies(extracted, f));
        // A signed and verified input is left alone, and what is missing is not reported.
        SignatureData missing;
        // A marker entry put in beforehand: if the call cleared or extended the list, its size
        // would no longer be 1. The empty provider shows that no key is needed for a finished
        // input.
        missing.missing_sigs.push_back(CKeyID{});
        EXPECT_TRUE(SignPsbtInput(EMPTY_SIGNING_PROVIDER, f.psbt, 0, &txdata, 1, &missing));
        EXPECT_EQ(missing.missing_sigs.size(), 1u);
    }
}

TEST(PsbtSign, WithoutFinalisingSignaturesStayPartial)
{
    Flow f = P2wpkhFlow();
    Create(f);
    const PrecomputedTransactionData txdata = PrecomputePsbtData(f.psbt);
    // The result is true because the signature completes the input, although nothing final is
    // written. Callers that need a final input have to ask PSBTInputIsSigned.
    EXPECT_TRUE(SignPsbtInput(f.provider, f.psbt, 0, &txdata, 1, nullptr, /*finalize=*/false));
    EXPECT_EQ(f.psbt.inputs[0].partial_signatures.size(), 1u);
    EXPECT_TRUE(f.psbt.inputs[0].final_scriptwitness.IsNull());
    EXPECT_FALSE(PSBTInputIsSigned(f.psbt.inputs[0]));
    EXPECT_EQ(f.psbt.inputs[0].sighash, 0x21);
    // The finalizer needs no key: the partial signature suffices.
    CMutableTransaction extracted;
    ASSERT_TRUE(FinalizeAndExtractPSBT(f.psbt, extracted));
    EXPECT_TRUE(Verifies(extracted, f));
}

// Version-0 script-hash outputs cannot be spent on this network: a one-key witness script gets
// its signature as a partial signature, and the input never completes or finalises.
TEST(PsbtSign, OneKeyWitnessScriptsStayPartial)
{
    Flow base = P2wpkhFlow();
    const CPubKey pubkey = base.provider.pubkey_by_id.begin()->second;
    const struct {
        const char* name;
        CScript witness_script;
    } cases[] = {
        {"pk", CScript() << Bytes(pubkey.begin(), pubkey.end()) << OP_CHECKSIG},
        {"multi 1-of-1", CScript() << OP_1 << Bytes(pubkey.begin(), pubkey.end()) << OP_1 << OP_CHECKMULTISIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case, so the provider knows just the script of that case. The script is
        // stored under its CScriptID, by which it is looked up.
        Flow f = base;
        f.provider.script_by_id[CScriptID(c.witness_script)] = c.witness_script;
        f.spent_script = ScriptForDestination(WitnessV0ScriptHash(c.witness_script));
        Create(f);
        const PrecomputedTransactionData txdata = PrecomputePsbtData(f.psbt);
        // False means the input is not complete; it does not mean that nothing changed. The
        // signature and the witness script are stored all the same.
        EXPECT_FALSE(SignPsbtInput(f.provider, f.psbt, 0, &txdata, 1));
        const PSBTInput& in = f.psbt.inputs[0];
        EXPECT_EQ(in.partial_signatures.size(), 1u);
        EXPECT_TRUE(in.partial_signatures.contains(pubkey.GetID()));
        EXPECT_EQ(in.witness_script, c.witness_script);
        EXPECT_TRUE(in.final_scriptwitness.IsNull());
        EXPECT_FALSE(PSBTInputIsSigned(in));
        // Signing again adds nothing and still does not complete.
        EXPECT_FALSE(SignPsbtInput(f.provider, f.psbt, 0, &txdata, 1));
        EXPECT_EQ(f.psbt.inputs[0].partial_signatures.size(), 1u);
        CMutableTransaction extracted;
        // Finalising cannot turn the stored signature into a final witness here, so no transaction
        // comes out.
        EXPECT_FALSE(FinalizeAndExtractPSBT(f.psbt, extracted));
    }
}

TEST(PsbtSign, RefusalsAndPlaceholders)
{
    // Only a witness UTXO, but the spent script is not a witness spend: nothing changes.
    EnsureEccStarted();
    const CKey key = script_test::TestKey(6);
    FlatSigningProvider provider;
    provider.key_by_id[key.GetPubKey().GetID()] = key;
    provider.pubkey_by_id[key.GetPubKey().GetID()] = key.GetPubKey();
    PartiallySignedTransaction psbt{UnsignedTx(1, 1)};
    const CPubKey pub = key.GetPubKey();
    // A legacy signature does not cover the spent amount, so a witness UTXO gives a signer of a
    // P2PKH input nothing it could rely on. The whole previous transaction would be required, and
    // the key in the provider does not help.
    psbt.inputs[0].witness_utxo = CTxOut{1000, CScript() << OP_DUP << OP_HASH160 << std::span<const unsigned char>{pub.GetID().begin(), 20} << OP_EQUALVERIFY << OP_CHECKSIG};
    const std::string before = Hex(psbt);
    const PrecomputedTransactionData txdata = PrecomputePsbtData(psbt);
    EXPECT_FALSE(SignPsbtInput(provider, psbt, 0, &txdata, 1));
    EXPECT_EQ(Hex(psbt), before);
    // The PSBT has one input, so index 1 is just past the end and must raise an exception instead
    // of returning false.
    EXPECT_THROW(SignPsbtInput(provider, psbt, 1, &txdata, 1), std::out_of_range);

    // No previous output at all.
    PartiallySignedTransaction bare{UnsignedTx(1, 1)};
    EXPECT_FALSE(SignPsbtInput(provider, bare, 0, nullptr, 1));

    // Placeholders (no precomputed data) never record a hash type; ML-DSA gets none.
    Flow w = P2wpkhFlow();
    Create(w);
    // Without precomputed data the signer fills in placeholder signatures, and the call still
    // reports success. The PSBT analysis uses such placeholders to estimate sizes.
    EXPECT_TRUE(SignPsbtInput(w.provider, w.psbt, 0, nullptr, 1));
    EXPECT_FALSE(w.psbt.inputs[0].sighash);
    Flow m = MlDsaFlow();
    Create(m);
    EXPECT_FALSE(SignPsbtInput(m.provider, m.psbt, 0, nullptr, 1));
}

TEST(PsbtSign, FinalizeVisitsEveryInput)
{
    Flow f = P2wpkhFlow();
    CMutableTransaction prev;
    prev.vin.emplace_back(COutPoint{Txid::FromUint256(Hash(4)), 0});
    // Three outputs with the same script and key, so the inputs differ in their outpoint and in
    // whether they get signed.
    for (int i = 0; i < 3; ++i) prev.vout.emplace_back(f.amount, f.spent_script);
    CMutableTransaction tx;
    for (uint32_t i = 0; i < 3; ++i) tx.vin.emplace_back(COutPoint{prev.GetHash(), i});
    tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    f.psbt = PartiallySignedTransaction{tx};
    for (auto& in : f.psbt.inputs) in.witness_utxo = CTxOut{f.amount, f.spent_script};
    const PrecomputedTransactionData txdata = PrecomputePsbtData(f.psbt);
    // Leaves out the middle input, so there is a signed one on each side of the gap. The
    // signatures stay partial and finalising is left to the call below.
    for (int i : {0, 2}) ASSERT_TRUE(SignPsbtInput(f.provider, f.psbt, i, &txdata, 1, nullptr, false));

    CMutableTransaction extracted;
    EXPECT_FALSE(FinalizeAndExtractPSBT(f.psbt, extracted));
    // The transaction is handed out only when all inputs are final; after a failure the caller's
    // object is still empty.
    EXPECT_TRUE(extracted.vin.empty());
    EXPECT_TRUE(PSBTInputIsSigned(f.psbt.inputs[0]));
    EXPECT_FALSE(PSBTInputIsSigned(f.psbt.inputs[1]));
    // Input 2 became final although input 1 before it failed. A loop that stopped at the first
    // failure would leave it partial.
    EXPECT_TRUE(PSBTInputIsSigned(f.psbt.inputs[2]));
}

TEST(PsbtSign, UpdateOutputLearnsScriptsWithoutPrivateKeys)
{
    EnsureEccStarted();
    const CPubKey pubkey = script_test::TestKey(7).GetPubKey();
    const CScript witness_script = CScript() << std::span<const unsigned char>{pubkey.begin(), pubkey.size()} << OP_CHECKSIG;
    // Gets scripts, public keys and origins but no private key. Updating an output must work from
    // that alone.
    FlatSigningProvider provider;
    provider.script_by_id[CScriptID{witness_script}] = witness_script;
    provider.pubkey_by_id[pubkey.GetID()] = pubkey;
    provider.origin_by_id[pubkey.GetID()] = {pubkey, Origin(0xaa, {1, 2})};

    CMutableTransaction tx = UnsignedTx(1, 0);
    uint256 program;
    SHA256Hasher().Write(witness_script.data(), witness_script.size()).Finalize(program.begin());
    // The output shows just the SHA256 of the script. The provider has to supply the script, and
    // the script in turn names the key whose origin is looked up.
    tx.vout.emplace_back(1000, CScript() << OP_0 << std::span<const unsigned char>{program.begin(), 32});
    PartiallySignedTransaction psbt{tx};
    UpdatePSBTOutput(provider, psbt, 0);
    EXPECT_EQ(psbt.outputs[0].witness_script, witness_script);
    ASSERT_EQ(psbt.outputs[0].bip32_derivs.count(pubkey), 1u);
    EXPECT_EQ(psbt.outputs[0].bip32_derivs.at(pubkey), Origin(0xaa, {1, 2}));
    EXPECT_THROW(UpdatePSBTOutput(provider, psbt, 1), std::out_of_range);
}

// Decoding mutated PSBTs never crashes; whatever decodes is stable under encode → decode and can
// be finalised and signed with the empty provider.
TEST(PsbtFuzz, MutatedInputsStayStable)
{
    const UniValue vectors = ReadTestDataJson("psbt/bip174_371.json");
    std::vector<Bytes> seeds;
    for (const char* bip : {"bip174", "bip371"}) {
        for (const UniValue& v : vectors[bip]["valid"].Values()) seeds.push_back(ParseHex(v["hex"].AsString()));
    }
    FastRandomContext rng{/*deterministic=*/true};
    int decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes = seeds[rng.randrange(seeds.size())];
        // Gives 1 to 4 edits, so each round tries at least one change.
        const int edits = 1 + rng.randrange(4);
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const size_t pos = rng.randrange(bytes.size());
            switch (rng.randrange(3)) {
            case 0: bytes[pos] = static_cast<unsigned char>(rng.randbits(8)); break;
            case 1: bytes.erase(bytes.begin() + pos); break;
            default: bytes.insert(bytes.begin() + pos, static_cast<unsigned char>(rng.randbits(8)));
            }
        }
        PartiallySignedTransaction psbt;
        std::string error;
        if (!DecodeRawPsbt(psbt, std::as_bytes(std::span{bytes}), error)) continue;
        ++decoded;
        PartiallySignedTransaction again;
        // What the writer produces must be readable again, even if the mutated bytes were odd but
        // acceptable. The second writing then has to equal the first.
        ASSERT_TRUE(DecodeRawPsbt(again, ParseHex<std::byte>(Hex(psbt)), error)) << error;
        ASSERT_EQ(Hex(again), Hex(psbt));
        const PrecomputedTransactionData txdata = PrecomputePsbtData(again);
        // The result is ignored on purpose: without keys most inputs cannot be completed. The step
        // checks that odd scripts and fields do not bring the signer down.
        for (size_t i = 0; i < again.inputs.size(); ++i) SignPsbtInput(EMPTY_SIGNING_PROVIDER, again, i, &txdata, 1);
        FinalizePsbt(again);
    }
    // Without a minimum, a reader that refused everything would pass this test.
    EXPECT_GT(decoded, 100);
}

} // namespace

// Key and address text: WIF and extended-key known answers with this network's version bytes,
// refusal of foreign versions, round trips of every destination kind on all five networks, the
// cross-network matrix with its exact messages, every decoder message, and the ML-DSA script
// address by length (including the long-address diagnostics).

#include <script/address_params.h>
#include <script/key_io.h>
#include <script/modernsig.h>
#include <util/base58.h>
#include <util/bech32.h>
#include <util/hex.h>

#include <test/util/data_file.h>
#include <test/util/ecc.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Scoped switch of the globally selected network. Key and address functions that take no
// parameters, such as EncodeSecret and DestinationToAddress, follow this selection, so a test
// holds a guard around them. The destructor also runs when a failed ASSERT leaves the test early,
// which keeps one test's network from leaking into the next. Nested guards unwind in reverse
// order.
class ParamsGuard
{
public:
    // The member initialiser runs before the constructor body, so m_saved takes the old selection
    // before SelectAddressParams replaces it.
    explicit ParamsGuard(const AddressParams& p) : m_saved(SelectedAddressParams()) { SelectAddressParams(p); }
    ~ParamsGuard() { SelectAddressParams(m_saved); }

private:
    // Held by value, so the old selection stays intact while another one is in force.
    AddressParams m_saved;
};

// A hash with the same byte in all 32 places. It reads the same in either byte order, and
// different arguments give different hashes.
uint256 H(unsigned char c)
{
    uint256 h;
    std::fill(h.begin(), h.end(), c);
    return h;
}

const ChainType ALL_CHAINS[] = {ChainType::MAIN, ChainType::TESTNET, ChainType::TESTNET4, ChainType::SIGNET, ChainType::REGTEST};

// SetUpTestSuite runs once before the first test of the suite, so every test can create keys
// without starting the curve code itself.
class KeyIoTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { EnsureEccStarted(); }
};

// Expected texts computed with an independent base58check (Python) over the payloads.
TEST_F(KeyIoTest, SecretKeyText)
{
    const Bytes secret = ParseHex("0c286a0e33cc963f0f756b34407511ffb0218e930fb39d63403e69533909a611");
    const ParamsGuard main(AddressParams::ForChain(ChainType::MAIN));
    CKey key;
    // The second argument is the compression flag. Uncompressed, the payload is 1 version byte
    // plus 32 secret bytes, which gives 51 characters with the checksum. The compressed form of
    // the same secret below carries one more marker byte and takes 52.
    key.SetSecret(secret, false);
    EXPECT_EQ(EncodeSecret(key), "6VeCVddXJv0314g00uR0AsFh0Kv4DmoFv9JSd4qmA52pPdDh1dL");
    // The line starts with content of its own, so the final comparison shows that AppendSecret
    // adds to the string and never replaces it.
    SecureString line{"a "};
    AppendSecret(key, line);
    key.SetSecret(secret, true);
    EXPECT_EQ(EncodeSecret(key), "RGA6nUA2dGTRjI3UdmzI3QwOtBtDExwty8H7EyjXYGMTmyUg2axa");
    line.append(" ");
    AppendSecret(key, line);
    EXPECT_EQ(std::string_view{line}, "a 6VeCVddXJv0314g00uR0AsFh0Kv4DmoFv9JSd4qmA52pPdDh1dL "
                                      "RGA6nUA2dGTRjI3UdmzI3QwOtBtDExwty8H7EyjXYGMTmyUg2axa")
        << "appended after what the line holds";
    // Random keys complete the fixed text above: whatever EncodeSecret writes under the main
    // selection, DecodeSecret must read back as an equal key in both compression forms.
    for (const bool compressed : {false, true}) {
        CKey k;
        k.GenerateRandom(compressed);
        const CKey back = DecodeSecret(EncodeSecret(k));
        ASSERT_TRUE(back.IsValid());
        EXPECT_EQ(back, k);
    }
    EXPECT_FALSE(DecodeSecret("RGF1nRS0cSJViD1RihdO6WvEuTnPKgkjz6K0QjnQDKPMnka725Fm").IsValid()) << "33rd byte 02";
    EXPECT_FALSE(DecodeSecret("RG2VzP9SpKADkuTykPvDDJVjcQuvsqLFgOTTrWcSRVoiLLsvBmlV").IsValid()) << "zero secret";
    EXPECT_FALSE(DecodeSecret("ZzfOJ0MTXDtnTqxePJu96wB8Q7zcpQmtP9TiHKJ6ROdCJFDRBdcL").IsValid()) << "test-network prefix";
    {
        // An inner guard over the outer main one. The same text that main refused is accepted
        // here, so the refusal came from its prefix and not from a damaged checksum. Main is
        // selected again when the block closes.
        const ParamsGuard test(AddressParams::ForChain(ChainType::TESTNET));
        EXPECT_TRUE(DecodeSecret("ZzfOJ0MTXDtnTqxePJu96wB8Q7zcpQmtP9TiHKJ6ROdCJFDRBdcL").IsValid());
    }
    EXPECT_FALSE(DecodeSecret("").IsValid());
}

TEST_F(KeyIoTest, ExtendedKeyText)
{
    // BIP 32 vector 1, m/0H, with this network's versions.
    const struct {
        ChainType chain;
        const char* prv;
        const char* pub;
    } cases[] = {
        {ChainType::MAIN, "xqir6DnGBsomGeH8oETcnFgGfAzNNVcPNWrv6hrwwubHszBLHeQ1r8xC4z1AzDcEWpwMyixnjgQQwzptfn8zpeJdPc7VWbMpxbqSdJDZZQaPSvV",
         "xqiMjntbidcRpD79iobV2un4uXjCyaxTcEVxrk79urMDQjZYBMLqH8oAoQexbtwxRJM3GWMchsdS3C2NcpRA7d6dZsPFEU4ixEktcKC7AksfzQx"},
        {ChainType::TESTNET, "trBb8pkwuAXEjfCfcfuhvZSswScFQsYpj5i6bT8Edmg8GZCaMVY3H9WWf4A3HeCDeWcfW51883zkHqrDzxX46FdafoV7cn9uNFtCsJwDPXtbvDw",
         "trB6nPsHRvKuHE2gYF3aBDYgBoM61xttxoM9MVNSbiS3oJanFCUri9MVPUopuKXwYz2LnrPx6FDmP33hwzoDPERar4ksLeroMtoerKukzwNiRWV"},
    };
    const UniValue v = ReadTestDataJson("bip32/vectors.json");
    // Index 0 is the first vector and index 1 its second step, the first hardened child of the
    // master. Both networks are checked against this one step.
    const UniValue& step = v["valid"][0]["chains"][1];
    for (const auto& c : cases) {
        const ParamsGuard guard(AddressParams::ForChain(c.chain));
        const CExtKey k = DecodeExtendedKey(c.prv);
        ASSERT_TRUE(k.key.IsValid());
        // 74 bytes: depth 1, parent fingerprint 4, child number 4, chain code 32, key 33. The
        // version is not part of it.
        unsigned char code[74];
        k.Encode(code);
        // Since the payload has no version, the same hex is expected for both networks although
        // their texts differ.
        EXPECT_EQ(HexStr(code), step["ext_prv_payload_hex"].AsString());
        EXPECT_EQ(EncodeExtendedKey(k), c.prv);
        const CExtPubKey pk = DecodeExtendedPubKey(c.pub);
        ASSERT_TRUE(pk.pubkey.IsValid());
        EXPECT_EQ(EncodeExtendedPubKey(pk), c.pub);
        // Ties the two texts together: the public one must be what the private one derives, not
        // merely a valid key.
        EXPECT_EQ(pk, k.ToExtPubKey());
        // Swapped kinds and the other network's versions are refused.
        EXPECT_FALSE(DecodeExtendedKey(c.pub).key.IsValid());
        // The public decoder does not derive a public key from private text; it returns an invalid
        // key, just as the private decoder does for public text.
        EXPECT_FALSE(DecodeExtendedPubKey(c.prv).pubkey.IsValid());
    }
    // The guards of the loop are gone by now, so main has to be selected again for the remaining
    // refusals.
    const ParamsGuard main(AddressParams::ForChain(ChainType::MAIN));
    EXPECT_FALSE(DecodeExtendedKey(cases[1].prv).key.IsValid());
    // The standard "xprv" version of the same payload.
    EXPECT_FALSE(DecodeExtendedKey("xprv9uHRZZhk6KAJC1avXpDAp4MDc3sQKNxDiPvvkX8Br5ngLNv1TxvUxt4cV1rGL5hj6KCesnDYUhd7oWgT11eZG7XnxHrnYeSvkzY7d2bhkJ7").key.IsValid());
    // Depth 0 with a parent fingerprint.
    CExtKey master;
    // The explicit length 16 keeps the literal's terminating zero out of the seed.
    master.SetMasterSeed(std::as_bytes(std::span{"0123456789abcdef", 16}));
    // A master key has depth 0 and no parent, so its fingerprint must be zero. Encoding does not
    // object to the contradiction; the refusal has to come from decoding.
    master.vchFingerprint[0] = 1;
    EXPECT_FALSE(DecodeExtendedKey(EncodeExtendedKey(master)).key.IsValid());
}

// One or more samples of each destination kind that has an address.
// EveryKindRoundTripsOnEveryNetwork sorts them by their variant index, so a change in the order of
// the CTxDestination alternatives would also have to be made there.
std::vector<CTxDestination> SampleDestinations()
{
    // The hashes are passed as a pointer with a separate count, so the array must hold at least
    // that many entries: three here, twelve for the vector below.
    const uint256 hashes[] = {H(1), H(2), H(3)};
    std::vector<uint256> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back(H(static_cast<unsigned char>(i)));
    // The unknown-witness samples sit at both ends of what is allowed: version 2 with a 2-byte
    // program and version 16 with a 40-byte one. The policy scripts are dereferenced without a
    // check, so their arguments must be ones that MlDsaPolicyScript accepts.
    return {
        PKHash(uint160(Bytes(20, 0x11))),
        ScriptHash(uint160(Bytes(20, 0x22))),
        WitnessV0KeyHash(uint160(Bytes(20, 0x33))),
        WitnessV0ScriptHash(H(0x44)),
        WitnessV1Taproot(XOnlyPubKey(H(0x55))),
        PayToAnchor(),
        WitnessUnknown(2u, Bytes(2, 0x66)),
        WitnessUnknown(16u, Bytes(40, 0x77)),
        ModernSigDestination(MlDsaKeyScript(H(9), 1, 1)),
        ModernSigDestination(MlDsaKeyScript(H(9), 1, 2)),
        ModernSigDestination(*MlDsaPolicyScript(2, hashes, 3, 1, 2)),
        ModernSigDestination(*MlDsaPolicyScript(12, twelve.data(), 12, 1, 1)),
    };
}

TEST_F(KeyIoTest, EveryKindRoundTripsOnEveryNetwork)
{
    for (const ChainType chain : ALL_CHAINS) {
        // A private copy, so the taproot flag can be changed without touching the chain's own
        // parameters.
        AddressParams p = AddressParams::ForChain(chain);
        for (const bool taproot : {false, true}) {
            p.taproot_can_activate = taproot;
            // Built after the flag is set. DestinationToAddress and IsValidAddressString use the
            // selected parameters while AddressToDestination receives p, so both must describe the
            // same network and the same taproot state.
            const ParamsGuard guard(p);
            for (const auto& dest : SampleDestinations()) {
                const std::string addr = DestinationToAddress(dest);
                // Encoding does not depend on the taproot flag: even where reading version 1 and
                // later is refused, the address text is still produced.
                ASSERT_FALSE(addr.empty()) << dest.index();
                std::string error;
                const CTxDestination back = AddressToDestination(addr, p, error);
                // Indexes 6 to 8 are the destinations with witness version 1 or later, which the
                // flag governs. The ML-DSA script destinations come after them and must read back
                // in both states.
                const bool v1plus = dest.index() >= 6 && dest.index() <= 8;
                if (v1plus && !taproot) {
                    EXPECT_EQ(error, "Bech32m / Taproot addresses are not valid on this chain.");
                    EXPECT_FALSE(IsValidAddressString(addr));
                } else {
                    EXPECT_EQ(error, "");
                    EXPECT_EQ(back, dest) << addr;
                    EXPECT_TRUE(IsValidAddressString(addr)) << addr;
                    // Upper case reads the same (bech32 only; base58 is case-sensitive).
                    if (dest.index() >= 4) {
                        // Bech32 allows all lower or all upper case but no mixture, so the whole
                        // text is converted, prefix included.
                        std::string upper = addr;
                        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                        EXPECT_EQ(AddressToDestination(upper, p, error), dest);
                    }
                }
            }
        }
    }
    // Destinations without an address give empty text and not an error: no destination, a bare
    // public key, and witness programs outside 2 to 40 bytes, tried here with 1 and 41.
    EXPECT_EQ(DestinationToAddress(CNoDestination()), "");
    EXPECT_EQ(DestinationToAddress(PubKeyDestination(CPubKey())), "");
    EXPECT_EQ(DestinationToAddress(WitnessUnknown(1u, Bytes(1, 1))), "");
    EXPECT_EQ(DestinationToAddress(WitnessUnknown(2u, Bytes(41, 1))), "");
}

TEST_F(KeyIoTest, CrossNetworkMatrix)
{
    const CTxDestination wpkh = WitnessV0KeyHash(uint160(Bytes(20, 0x33)));
    const CTxDestination pkh = PKHash(uint160(Bytes(20, 0x11)));
    // The texts are made under each network's guard and kept. The checks below then pass the
    // reading network explicitly and do not depend on the current selection.
    std::map<ChainType, std::string> seg, legacy;
    for (const ChainType c : {ChainType::MAIN, ChainType::TESTNET, ChainType::REGTEST}) {
        const ParamsGuard guard(AddressParams::ForChain(c));
        seg[c] = DestinationToAddress(wpkh);
        legacy[c] = DestinationToAddress(pkh);
    }
    // The compared length covers the prefix and the separator "1", so a longer prefix that merely
    // starts the same would not match.
    EXPECT_EQ(seg[ChainType::MAIN].substr(0, 5), "ghlm1");
    EXPECT_EQ(seg[ChainType::TESTNET].substr(0, 6), "tghlm1");
    EXPECT_EQ(seg[ChainType::REGTEST].substr(0, 7), "ghlmrt1");
    const AddressParams main = AddressParams::ForChain(ChainType::MAIN);
    const AddressParams test = AddressParams::ForChain(ChainType::TESTNET);
    const AddressParams reg = AddressParams::ForChain(ChainType::REGTEST);
    std::string error;
    // A test address on main is read as base58 ("0"-free texts decode as base58 without a
    // valid checksum).
    AddressToDestination(seg[ChainType::TESTNET], main, error);
    // Base58 has no "0", "O", "I" or "l". The text starts with "tghlm1", so the search already
    // stops at the "l" at index 3, whatever the data part holds, and the first message is the
    // expected one.
    const bool has_non_base58 = seg[ChainType::TESTNET].find_first_of("0OIl") != std::string::npos;
    EXPECT_EQ(error, has_non_base58 ? "Invalid or unsupported Segwit (Bech32) or Base58 encoding."
                                    : "Invalid checksum or length of Base58 address (P2PKH or P2SH)");
    // The main part is a prefix of the regtest part.
    AddressToDestination(seg[ChainType::REGTEST], main, error);
    // "ghlmrt1..." starts with "ghlm", so the main network takes it for Bech32 and can name both
    // prefixes in its message.
    EXPECT_EQ(error, "Invalid or unsupported prefix for Segwit (Bech32) address (expected ghlm, got ghlmrt).");
    // The reverse is not symmetrical: "ghlm1..." does not start with "ghlmrt", so regtest tries it
    // as base58, where the "l" is refused.
    AddressToDestination(seg[ChainType::MAIN], reg, error);
    EXPECT_EQ(error, "Invalid or unsupported Segwit (Bech32) or Base58 encoding.");
    AddressToDestination(seg[ChainType::MAIN], test, error);
    EXPECT_NE(error, "");
    // Legacy prefixes differ between main and the test networks.
    AddressToDestination(legacy[ChainType::TESTNET], main, error);
    EXPECT_EQ(error, "Invalid or unsupported Base58-encoded address.");
    // Testnet and regtest share their base58 version bytes, so a legacy address of one is read on
    // the other as the same destination.
    EXPECT_EQ(AddressToDestination(legacy[ChainType::TESTNET], reg, error), pkh);
    // The variable still held the message of the failed read before, so this also shows that a
    // successful read clears it.
    EXPECT_EQ(error, "");
}

TEST_F(KeyIoTest, DecoderMessages)
{
    const AddressParams p = AddressParams::ForChain(ChainType::MAIN);
    // Closes any list of 5-bit values with a correct checksum, so a refusal comes from the content
    // and not from a typo.
    auto b32 = [&](bech32::Encoding e, std::vector<uint8_t> values) { return bech32::EncodeWithChecksum(e, "ghlm", values); };
    // Builds the data part of a witness address: the version as one 5-bit value, then n bytes
    // regrouped behind it. 20 bytes are 160 bits, exactly 32 groups; 21 bytes are 168 bits, 34
    // groups with 2 padding bits.
    auto prog = [](int version, size_t n) {
        std::vector<uint8_t> v = {static_cast<uint8_t>(version)};
        // From 8 to 5 bits with padding cannot fail.
        (void)RegroupBits(8, 5, true, Bytes(n, 0xab), v);
        return v;
    };
    using E = bech32::Encoding;
    std::vector<uint8_t> bad_padding = prog(0, 20);
    // One group too many: 33 groups carry 165 bits, which leaves 5 bits after the 20 bytes. Valid
    // padding is shorter than 5 bits and all zero, and this is neither.
    bad_padding.push_back(1);
    // Where a text breaks several rules, its message shows which check speaks first. The base58
    // rows at the end vary one thing each: a payload is 1 version byte plus 20 hash bytes, so 21
    // bytes fit while 22 and 20 do not. Byte 36 is known to main, as its complaint is about
    // length; 37 is not. The two texts starting with "1Bv" differ only in the last character,
    // which decides between a checksum error and a foreign version.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {b32(E::BECH32, {}), "Empty Bech32 data section"},
        {b32(E::BECH32, prog(0, 1)), "Invalid Bech32 v0 address program size (1 byte), per BIP141"},
        {b32(E::BECH32, prog(0, 21)), "Invalid Bech32 v0 address program size (21 bytes), per BIP141"},
        {b32(E::BECH32M, prog(0, 20)), "Version 0 witness address must use Bech32 checksum"},
        {b32(E::BECH32, prog(1, 32)), "Version 1+ witness address must use Bech32m checksum"},
        {b32(E::BECH32M, prog(1, 32)), "Bech32m / Taproot addresses are not valid on this chain."},
        {b32(E::BECH32M, prog(2, 1)), "Bech32m / Taproot addresses are not valid on this chain."},
        {b32(E::BECH32, bad_padding), "Invalid padding in Bech32 data section"},
        {"ghlmqqqqqq", "Missing separator"},
        {"ghlm1" + std::string(696, 'q'), "Bech32 string too long"},
        {"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN3", "Invalid checksum or length of Base58 address (P2PKH or P2SH)"},
        {"1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2", "Invalid or unsupported Base58-encoded address."},
        {"0000", "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
        {"", "Invalid checksum or length of Base58 address (P2PKH or P2SH)"},
        {EncodeBase58WithChecksum(Bytes(22, 36)), "Invalid checksum or length of Base58 address (P2PKH or P2SH)"},
        {EncodeBase58WithChecksum(Bytes(20, 36)), "Invalid length for Base58 address (P2PKH or P2SH)"},
        {EncodeBase58WithChecksum(Bytes(21, 37)), "Invalid or unsupported Base58-encoded address."},
    };
    for (const auto& c : cases) {
        // A leftover text shows that each failure replaces the message and does not keep or extend
        // it.
        std::string error = "stale";
        const CTxDestination d = AddressToDestination(c.text, p, error);
        EXPECT_EQ(error, c.message) << c.text;
        // Index 0 is CNoDestination, which a failed read returns.
        EXPECT_EQ(d.index(), 0u);
    }
    // With taproot possible, the unknown-witness rules speak.
    AddressParams reg = AddressParams::ForChain(ChainType::REGTEST);
    // With the flag off, each version 1 or later address ends in the general refusal seen in the
    // table, so the size and version rules can only be reached with it on.
    reg.taproot_can_activate = true;
    auto rb = [&](std::vector<uint8_t> v) { return bech32::EncodeWithChecksum(E::BECH32M, "ghlmrt", v); };
    std::string error;
    AddressToDestination(rb(prog(2, 1)), reg, error);
    EXPECT_EQ(error, "Invalid Bech32 address program size (1 byte)");
    AddressToDestination(rb(prog(2, 41)), reg, error);
    EXPECT_EQ(error, "Invalid Bech32 address program size (41 bytes)");
    // Version 17 fits in a 5-bit value, so it can be encoded, but witness versions end at 16. The
    // 32-byte program is a valid size, which leaves the version as the only fault.
    AddressToDestination(rb(prog(17, 32)), reg, error);
    EXPECT_EQ(error, "Invalid Bech32 address witness version");
}

TEST_F(KeyIoTest, PublishedWitnessPrograms)
{
    AddressParams p = AddressParams::ForChain(ChainType::TESTNET);
    p.taproot_can_activate = true;
    // The vectors are used as 5-bit data and not as finished addresses, because their published
    // prefixes belong to other networks. Each one gets this network's prefix and a new checksum of
    // the named kind.
    const UniValue v = ReadTestDataJson("bip173_350/vectors.json")["segwit_program"];
    for (const auto& c : v["valid"].Values()) {
        std::vector<uint8_t> data;
        for (const auto& x : c["data_5bit"].Values()) data.push_back(x.getInt<uint8_t>());
        const auto enc = c["checksum_encoding"].AsString() == "bech32" ? bech32::Encoding::BECH32 : bech32::Encoding::BECH32M;
        std::string error;
        const CTxDestination d = AddressToDestination(bech32::EncodeWithChecksum(enc, "tghlm", data), p, error);
        EXPECT_EQ(error, "");
        // Comparing scripts and not destinations covers version 0, taproot and unknown versions
        // with one expected value.
        EXPECT_EQ(HexStr(ScriptForDestination(d)), c["script_pubkey_hex"].AsString());
    }
    for (const auto& c : v["invalid"].Values()) {
        std::vector<uint8_t> data;
        for (const auto& x : c["data_5bit"].Values()) data.push_back(x.getInt<uint8_t>());
        const auto enc = c["checksum_encoding"].AsString() == "bech32" ? bech32::Encoding::BECH32 : bech32::Encoding::BECH32M;
        std::string error;
        const CTxDestination d = AddressToDestination(bech32::EncodeWithChecksum(enc, "tghlm", data), p, error);
        // Both must hold for a refusal: no destination and a message. The exact wording is left to
        // DecoderMessages.
        EXPECT_EQ(d.index(), 0u) << c["reason"].AsString();
        EXPECT_NE(error, "") << c["reason"].AsString();
    }
}

TEST_F(KeyIoTest, ModernAddressLengthsAndForms)
{
    std::vector<uint256> hashes;
    for (int i = 1; i <= 12; ++i) hashes.push_back(H(static_cast<unsigned char>(i)));
    // The scripts are named variables because the table below keeps references to them.
    const CScript single = MlDsaKeyScript(H(9), 1, 2);
    const CScript p1 = *MlDsaPolicyScript(1, hashes.data(), 1, 1, 1);
    const CScript p2 = *MlDsaPolicyScript(1, hashes.data(), 2, 1, 1);
    const CScript p12 = *MlDsaPolicyScript(12, hashes.data(), 12, 1, 2);
    // Length is prefix, separator, script bits divided by 5 and rounded up, and 6 checksum
    // characters. The twelve-key script has 401 bytes, 3208 bits, so 642 groups, and on main 4 + 1
    // + 642 + 6 = 653. Regtest's prefix is 2 longer. Each further key adds 33 bytes: 38 for one
    // key, 71 for two.
    const struct {
        ChainType chain;
        const CScript& script;
        size_t length;
    } cases[] = {
        {ChainType::MAIN, single, 69}, {ChainType::REGTEST, single, 71}, {ChainType::MAIN, p1, 72},
        {ChainType::MAIN, p2, 125},    {ChainType::MAIN, p12, 653},      {ChainType::REGTEST, p12, 655},
    };
    for (const auto& c : cases) {
        const ParamsGuard guard(AddressParams::ForChain(c.chain));
        const std::string addr = DestinationToAddress(ModernSigDestination(c.script));
        EXPECT_EQ(addr.size(), c.length);
        EXPECT_EQ(AddressToDestination(addr), CTxDestination(ModernSigDestination(c.script)));
    }
    const AddressParams main = AddressParams::ForChain(ChainType::MAIN);
    const ParamsGuard guard(main);
    // The same data part closed with the bech32m constant still reads as the script.
    std::vector<uint8_t> data;
    // The whole script is regrouped with no witness version in front, unlike the data that prog
    // builds in DecoderMessages.
    EXPECT_TRUE(RegroupBits(8, 5, true, std::span<const unsigned char>{p12.data(), p12.size()}, data));
    const std::string m = bech32::EncodeWithChecksum(bech32::Encoding::BECH32M, "ghlm", data);
    std::string error;
    EXPECT_EQ(AddressToDestination(m, main, error), CTxDestination(ModernSigDestination(p12)));
    // A typo in a long address: no misleading "too long" and no positions.
    std::string typo = DestinationToAddress(ModernSigDestination(p12));
    // The swap always changes the character and stays inside the Bech32 alphabet, so only the
    // checksum can fail.
    typo[100] = typo[100] == 'q' ? 'p' : 'q';
    // Filled beforehand, so an empty list afterwards proves that the call cleared it.
    std::vector<int> positions{1, 2};
    AddressToDestination(typo, main, error, &positions);
    EXPECT_EQ(error, "Invalid checksum");
    EXPECT_TRUE(positions.empty());
    // A single-key address (under 90 characters) gets located errors.
    std::string short_typo = DestinationToAddress(ModernSigDestination(single));
    short_typo[20] = short_typo[20] == 'q' ? 'p' : 'q';
    AddressToDestination(short_typo, main, error, &positions);
    EXPECT_EQ(error, "Invalid Bech32 checksum");
    // Exactly the changed index is reported, counted from the start of the text with the prefix
    // included.
    EXPECT_EQ(positions, std::vector<int>{20});
    // A 402-byte script has no address, and its text is not read as a script.
    CScript big = p12;
    // One byte more than the 401 of the twelve-key script, the longest one used here.
    big.push_back(0x00);
    EXPECT_EQ(DestinationToAddress(ModernSigDestination(big)), "");
    // RegroupBits appends to its output. Without the clear, the text would hold the groups of p12
    // followed by those of the longer script.
    data.clear();
    EXPECT_TRUE(RegroupBits(8, 5, true, std::span<const unsigned char>{big.data(), big.size()}, data));
    AddressToDestination(bech32::EncodeWithChecksum(bech32::Encoding::BECH32, "ghlm", data), main, error);
    EXPECT_NE(error, "");
    // A script that is not a known modern kind has no address.
    EXPECT_EQ(DestinationToAddress(ModernSigDestination(MlDsaKeyScript(H(9), 1, 3))), "");
}

TEST_F(KeyIoTest, ArbitraryTextNeverCrashes)
{
    // User text of any bytes and length gets one message and no destination (or a valid one).
    const AddressParams p = AddressParams::ForChain(ChainType::MAIN);
    // A fixed non-zero start makes each run test the same texts. Zero would not work, since this
    // shift-and-xor generator would then return zero forever.
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    // Mostly Bech32 characters with a few capitals, so many texts get past the first character
    // checks and some fail on mixed case.
    const std::string alphabet = "ghlm1qpzry9x8gf2tvdw0s3jn54khce6mua7lGHLMQP";
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 0 to 799, which goes beyond the longest address of 655 characters.
        const size_t len = next() % 800;
        std::string text = (i % 3 == 0) ? "ghlm1" : "";
        for (size_t j = 0; j < len; ++j) {
            // Odd rounds use raw bytes, including zero and values above 127; even rounds use the
            // alphabet. With the prefix on every third round, i = 0 gives prefix plus alphabet and
            // i = 3 gives prefix plus raw bytes.
            text += (i % 2) ? static_cast<char>(next()) : alphabet[next() % alphabet.size()];
        }
        std::string error;
        std::vector<int> positions;
        const CTxDestination d = AddressToDestination(text, p, error, &positions);
        if (d.index() == 0) {
            EXPECT_FALSE(error.empty()) << i;
        }
        // A caller may use the positions to mark characters, so each one must be a valid index
        // into the text, whether the read succeeded or not.
        for (const int pos : positions) {
            EXPECT_GE(pos, 0);
            EXPECT_LT(static_cast<size_t>(pos), text.size());
        }
        // The results are ignored: these three calls only have to return for any input. They run
        // under whatever network is selected, as no guard is held.
        DecodeSecret(text);
        DecodeExtendedKey(text);
        DecodeExtendedPubKey(text);
    }
}

} // namespace

/*
 * Checks the script error texts, the bit values of the verification flags, and the encoding rules
 * for signatures and public keys. Signature cases start from a real signature built by
 * ValidSigElement, which is then altered and judged by both the returned boolean and the reported
 * error. The flag bits decide which rules run, so some cases pass the same bytes under two flag
 * sets. CheckSigEncoding leaves the error alone on success, so its starting value matters.
 */
#include <script/script_error.h>
#include <script/sigencoding.h>
#include <script/verify_flags.h>

#include <test/util/secp256k1_signer.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Builds a signature as it appears in a script: a DER body followed by one hash type byte. Key and
// message are fixed and the type is appended after signing, so any type can be paired with the
// body.
Bytes ValidSigElement(unsigned char hash_type, bool high_s = false)
{
    unsigned char hash[32] = {1, 2, 3};
    Bytes der = test_signer::SignDer(test_signer::SecretKey(3), hash);
    if (high_s) der = test_signer::HighSTwin(der);
    der.push_back(hash_type);
    return der;
}

TEST(ScriptErrorText, FixedTextsAndNumbering)
{
    EXPECT_EQ(ScriptErrorText(SCRIPT_ERR_OK), "No error");
    EXPECT_EQ(ScriptErrorText(SCRIPT_ERR_UNKNOWN_ERROR), "unknown error");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(55)), "unknown error");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(23)), "Signature opts in to the hardfork, which is not active here");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(45)), "Taproot is not enabled; witness v1 spends are invalid");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(54)), "Signature is found in scriptCode");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(24)), "Non-canonical DER signature");
    EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(46)), "Invalid Schnorr signature size");
    // The array order must follow the enum: entry i is matched against error value 10 + i, so
    // OP_VERIFY is 10 and OP_NUMEQUALVERIFY is 14.
    const char* verify_ops[] = {"OP_VERIFY", "OP_EQUALVERIFY", "OP_CHECKMULTISIGVERIFY", "OP_CHECKSIGVERIFY",
                                "OP_NUMEQUALVERIFY"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ScriptErrorText(static_cast<ScriptError_t>(10 + i)),
                  std::string("Script failed an ") + verify_ops[i] + " operation");
    }
    // Every defined value has a text of its own.
    for (int i = 2; i < SCRIPT_ERR_ERROR_COUNT; ++i) {
        EXPECT_NE(ScriptErrorText(static_cast<ScriptError_t>(i)), "unknown error") << i;
    }
}

TEST(VerifyFlags, BitPositions)
{
    EXPECT_EQ(SCRIPT_VERIFY_P2SH, 0x1u);
    EXPECT_EQ(SCRIPT_VERIFY_WITNESS, 0x800u);
    EXPECT_EQ(SCRIPT_VERIFY_TAPROOT, 0x20000u);
    EXPECT_EQ(SCRIPT_VERIFY_REDUCED_LIMITS, 0x200000u);
    EXPECT_EQ(SCRIPT_VERIFY_UNIFIED_SIGHASH, 0x400000u);
    EXPECT_EQ(SighashRulesForFlags(SCRIPT_VERIFY_UNIFIED_SIGHASH), SighashRules::UNIFIED_ON);
    EXPECT_EQ(SighashRulesForFlags(SCRIPT_VERIFY_ALL_KNOWN & ~SCRIPT_VERIFY_UNIFIED_SIGHASH), SighashRules::UNIFIED_OFF);
    const ScriptExecutionData fresh;
    EXPECT_FALSE(fresh.m_annex_init || fresh.m_tapleaf_hash_init || fresh.m_codeseparator_pos_init ||
                 fresh.m_validation_weight_left_init || fresh.m_output_hash.has_value());
}

TEST(SigEncoding, HashTypeTable)
{
    const uint32_t strict = SCRIPT_VERIFY_STRICTENC;
    const uint32_t unified = SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_UNIFIED_SIGHASH;
    // 0x20 is the unified bit and 0x80 the anyone-can-pay bit. With the unified flag off, 0x21
    // less 0x20 is the valid type 1, so the not-active error is expected. 0x24 leaves 4, which is
    // undefined under either flag set and gets the plain hash type error.
    struct Case {
        unsigned char hash_type;
        uint32_t flags;
        ScriptError expected;
    } cases[] = {
        {0x01, strict, SCRIPT_ERR_OK},
        {0x81, strict, SCRIPT_ERR_OK},
        {0x81, unified, SCRIPT_ERR_OK},
        {0x21, strict, SCRIPT_ERR_SIG_UNIFIED_NOT_ACTIVE},
        {0xa3, strict, SCRIPT_ERR_SIG_UNIFIED_NOT_ACTIVE},
        {0x21, unified, SCRIPT_ERR_OK},
        {0xa3, unified, SCRIPT_ERR_OK},
        {0x24, strict, SCRIPT_ERR_SIG_HASHTYPE},
        {0x24, unified, SCRIPT_ERR_SIG_HASHTYPE},
        {0x20, strict, SCRIPT_ERR_SIG_HASHTYPE},
        {0x20, unified, SCRIPT_ERR_SIG_HASHTYPE},
        {0x00, unified, SCRIPT_ERR_SIG_HASHTYPE},
        {0x41, unified, SCRIPT_ERR_SIG_HASHTYPE},
        // Without STRICTENC the hash type is not looked at.
        {0x24, SCRIPT_VERIFY_DERSIG, SCRIPT_ERR_OK},
    };
    for (const auto& c : cases) {
        // Must start as OK, because a passing call does not write it and the table expects OK
        // there.
        ScriptError err = SCRIPT_ERR_OK;
        const bool ok = CheckSigEncoding(ValidSigElement(c.hash_type), c.flags, &err);
        EXPECT_EQ(ok, c.expected == SCRIPT_ERR_OK) << std::hex << int(c.hash_type);
        EXPECT_EQ(err, c.expected) << std::hex << int(c.hash_type);
    }
}

TEST(SigEncoding, DerAndLowS)
{
    Bytes too_long = ValidSigElement(0x01);
    // Pads to one byte over the 73 that a strict DER signature with its hash type can take. The
    // element starts at 73 bytes or fewer, so the unsigned subtraction cannot wrap.
    too_long.insert(too_long.begin() + 2, 74 - too_long.size(), 0x00);
    ASSERT_EQ(too_long.size(), 74u);
    ScriptError err = SCRIPT_ERR_OK;
    EXPECT_FALSE(CheckSigEncoding(too_long, SCRIPT_VERIFY_DERSIG, &err));
    EXPECT_EQ(err, SCRIPT_ERR_SIG_DER);
    err = SCRIPT_ERR_UNKNOWN_ERROR;
    // Neither of these flags asks for an encoding check, so even the malformed element passes.
    EXPECT_TRUE(CheckSigEncoding(too_long, SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_UNIFIED_SIGHASH, &err));
    EXPECT_EQ(err, SCRIPT_ERR_UNKNOWN_ERROR) << "success leaves the error untouched";

    const Bytes high = ValidSigElement(0x01, true);
    EXPECT_TRUE(CheckSigEncoding(high, SCRIPT_VERIFY_DERSIG, &err));
    EXPECT_FALSE(CheckSigEncoding(high, SCRIPT_VERIFY_LOW_S, &err));
    EXPECT_EQ(err, SCRIPT_ERR_SIG_HIGH_S);

    // An empty signature passes under no flags and under all known ones, and the error pointer may
    // be null.
    for (uint32_t flags : {0u, SCRIPT_VERIFY_ALL_KNOWN}) EXPECT_TRUE(CheckSigEncoding(Bytes{}, flags, nullptr));
}

TEST(SigEncoding, StrictDerRules)
{
    const Bytes good = ValidSigElement(0x01);
    ASSERT_TRUE(IsStrictDerSignature(good));
    // The bytes are 0x30, total length, 0x02, R length, R, 0x02, S length, S, hash type. R starts
    // at 4, the S tag is at 4 + rlen and S starts at 6 + rlen; with rlen 32 these last two are 36
    // and 38.
    const size_t rlen = good[3];
    struct Mutation {
        const char* name;
        size_t pos;
        unsigned char value;
    } mutations[] = {
        {"sequence tag", 0, 0x31},
        {"sequence length", 1, static_cast<unsigned char>(good[1] + 1)},
        {"R tag", 2, 0x03},
        {"negative R", 4, 0x80},
        {"S tag", 4 + rlen, 0x03},
        {"negative S", 6 + rlen, 0x80},
    };
    for (const auto& m : mutations) {
        Bytes bad = good;
        bad[m.pos] = m.value;
        EXPECT_FALSE(IsStrictDerSignature(bad)) << m.name;
    }
    // A needless leading zero in R.
    Bytes padded = good;
    // Both lengths grow with the inserted byte, so they still agree and the padding itself is what
    // must be refused.
    padded.insert(padded.begin() + 4, 0x00);
    padded[3]++;
    padded[1]++;
    EXPECT_FALSE(IsStrictDerSignature(padded));
    EXPECT_FALSE(IsStrictDerSignature(Bytes(8, 0x30)));
}

TEST(SigEncoding, PubKeyTypes)
{
    Bytes compressed(33, 0x01);
    compressed[0] = 0x02;
    Bytes uncompressed(65, 0x01);
    uncompressed[0] = 0x04;
    Bytes hybrid = uncompressed;
    hybrid[0] = 0x06;
    ScriptError err = SCRIPT_ERR_OK;
    EXPECT_FALSE(CheckPubKeyEncoding(hybrid, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, &err));
    EXPECT_EQ(err, SCRIPT_ERR_PUBKEYTYPE);
    EXPECT_TRUE(CheckPubKeyEncoding(hybrid, SCRIPT_VERIFY_DERSIG, SigVersion::BASE, &err));
    EXPECT_TRUE(CheckPubKeyEncoding(uncompressed, SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE,
                                    SigVersion::BASE, &err));
    // The witness public key flag takes effect for WITNESS_V0; under BASE the same uncompressed
    // key passed just above.
    EXPECT_FALSE(CheckPubKeyEncoding(uncompressed, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::WITNESS_V0, &err));
    EXPECT_EQ(err, SCRIPT_ERR_WITNESS_PUBKEYTYPE);
    EXPECT_TRUE(CheckPubKeyEncoding(compressed, SCRIPT_VERIFY_ALL_KNOWN, SigVersion::WITNESS_V0, &err));
    EXPECT_FALSE(CheckPubKeyEncoding(Bytes{}, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, nullptr));
}

} // namespace

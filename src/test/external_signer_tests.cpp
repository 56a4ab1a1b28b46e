// The external signer protocol against a fixture program that records its arguments and standard
// input and answers with canned JSON.
#include <external_signer.h>

#include <psbt.h>
#include <script/descriptor_checksum.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/script_spend.h>
#include <test/util/source_paths.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A PSBT key that carries opaque data. The tests put a marker under it to see whether the signer's
// answer replaced the caller's PSBT.
const std::vector<unsigned char> UNKNOWN_KEY{0x09};

const std::string SCRIPT = std::string{HALMIRET_TEST_DATA_DIR} + "/external_signer/signer.sh";

// Tests and the signer program talk through files in m_dir. A test writes "reply", and optionally
// "stderr" and "status", before a call; the program leaves "argv" and "stdin" behind. The files
// stay between calls within a test, so one that must not affect the next call has to be removed or
// overwritten.
class SignerFixture : public ::testing::Test
{
protected:
    test::TempDir m_dir;

    /** The -signer command: the fixture program and its directory, split at the blank. */
    std::string Command() const { return "/bin/sh " + SCRIPT + " " + m_dir.path().string(); }

    // Replaces the whole file. Binary mode keeps line ends as given.
    void Write(const std::string& name, const std::string& content) const
    {
        std::ofstream file{(m_dir / name).string(), std::ios::binary};
        file << content;
    }
    // A missing file reads as an empty string, which SignTransaction uses to show that the program
    // did not run.
    std::string Read(const std::string& name) const
    {
        std::ifstream file{(m_dir / name).string(), std::ios::binary};
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // The file has one argument per line, so an argument containing blanks still counts as one
    // entry.
    std::vector<std::string> Argv() const
    {
        std::vector<std::string> lines;
        std::stringstream text{Read("argv")};
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    // The fingerprint matches SamplePsbt(1), so this signer is accepted for that PSBT and refused
    // for SamplePsbt(2).
    ExternalSigner Signer() const { return ExternalSigner{Command(), "main", "00000001", "device"}; }
};

// Builds the same PSBT for the same arguments. The fingerprint goes into the last of four bytes,
// so 1 reads as 00000001. Another lock_time gives a different transaction, which the signer must
// not be able to swap in.
PartiallySignedTransaction SamplePsbt(unsigned char fingerprint, uint32_t lock_time = 0)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256(std::vector<unsigned char>(32, 5))), 0});
    tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    tx.nLockTime = lock_time;
    PartiallySignedTransaction psbt{tx};
    KeyOriginInfo origin;
    origin.fingerprint[3] = fingerprint;
    origin.path = {1, 2};
    // The prefix 02 gives this the form of a compressed key. It serves only as the map key that
    // carries the origin.
    CPubKey pubkey{std::vector<unsigned char>(33, 2)};
    psbt.inputs[0].bip32_derivs[pubkey] = origin;
    return psbt;
}

// Each case gives the program's reply, the signers expected in the list and the expected error. An
// empty error means the call succeeds; otherwise "%s" stands for the command. A model that is
// missing or not a string gives an empty name, and fingerprints keep their letter case, so
// 0a1b2c3d and 0A1B2C3D count as two signers.
TEST_F(SignerFixture, Enumerate)
{
    const struct {
        std::string reply;
        std::vector<std::pair<std::string, std::string>> signers; // fingerprint, name
        std::string error;
    } cases[] = {
        {"[]", {}, ""},
        {R"([{"fingerprint":"0a1b2c3d","model":"trezor"},{"fingerprint":"0A1B2C3D","model":""},{"fingerprint":"00000002","model":5}])",
         {{"0a1b2c3d", "trezor"}, {"0A1B2C3D", ""}, {"00000002", ""}}, ""},
        // A repeated fingerprint ends the list; the broken entry after it is never looked at.
        {R"([{"fingerprint":"00000001"},{"fingerprint":"00000001"},{"error":"boom"}])", {{"00000001", ""}}, ""},
        {R"({"fingerprint":"00000001"})", {}, "'%s' received invalid response, expected array of signers"},
        {R"([{"fingerprint":"00000001"},{"error":"device locked"}])", {{"00000001", ""}}, "'%s' error: device locked"},
        {R"([{"error":3}])", {}, "'%s' error"},
        {R"([{"model":"x"}])", {}, "'%s' received invalid response, missing signer fingerprint"},
        {R"([{"fingerprint":null}])", {}, "'%s' received invalid response, missing signer fingerprint"},
        {R"([7])", {}, "'%s' received invalid response, missing signer fingerprint"},
        {R"([{"fingerprint":"0000001"}])", {}, "'%s' received invalid fingerprint: must be exactly 8 hex characters"},
        {R"([{"fingerprint":"000000001"}])", {}, "'%s' received invalid fingerprint: must be exactly 8 hex characters"},
        {R"([{"fingerprint":"0000000g"}])", {}, "'%s' received invalid fingerprint: must be exactly 8 hex characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Write("reply", c.reply + "\n");
        std::vector<ExternalSigner> signers;
        if (c.error.empty()) {
            EXPECT_TRUE(ExternalSigner::Enumerate(Command(), signers, "test"));
        } else {
            try {
                ExternalSigner::Enumerate(Command(), signers, "test");
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                std::string expected = c.error;
                expected.replace(expected.find("%s"), 2, Command());
                EXPECT_EQ(e.what(), expected);
            }
        }
        // Signers read before a broken entry stay in the list: the "device locked" case throws,
        // yet 00000001 is there. The sizes must match before the loop indexes both lists.
        ASSERT_EQ(signers.size(), c.signers.size());
        for (size_t i = 0; i < signers.size(); ++i) {
            EXPECT_EQ(signers[i].m_fingerprint, c.signers[i].first);
            EXPECT_EQ(signers[i].m_name, c.signers[i].second);
            EXPECT_EQ(signers[i].m_chain, "test");
            EXPECT_EQ(signers[i].m_command, Command());
        }
        // Enumeration passes neither a fingerprint nor a chain, even though the chain is stored in
        // each signer.
        EXPECT_EQ(Argv(), std::vector<std::string>{"enumerate"});
    }
    // A fingerprint that is not a string is a JSON type error.
    Write("reply", R"([{"fingerprint":12345678}])");
    std::vector<ExternalSigner> signers;
    EXPECT_THROW(ExternalSigner::Enumerate(Command(), signers, "main"), std::runtime_error);
}

TEST_F(SignerFixture, DisplayAddressAndDescriptors)
{
    EnsureEccStarted();
    const ExternalSigner signer = Signer();
    EXPECT_EQ(signer.ChainArgument(), " --chain main");
    Write("reply", R"({"address":"ghlm1xyz"})");
    // The descriptor is one argument, whatever it holds.
    const std::string descriptor = "wpkh([00000001/84h/0h/0h]xpub with blanks/0/0)#abcdefgh";
    EXPECT_EQ(signer.DisplayAddress(descriptor)["address"].AsString(), "ghlm1xyz");
    // The blanks in the descriptor would split it into several entries here if it reached the
    // shell unquoted.
    EXPECT_EQ(Argv(), (std::vector<std::string>{"--fingerprint", "00000001", "--chain", "main", "displayaddress", "--desc", descriptor}));

    Write("reply", R"({"receive":[],"internal":[]})");
    EXPECT_TRUE(signer.GetDescriptors(0)["receive"].IsArray());
    EXPECT_EQ(Argv(), (std::vector<std::string>{"--fingerprint", "00000001", "--chain", "main", "getdescriptors", "--account", "0"}));
    // The account number is passed on as given, even when negative.
    signer.GetDescriptors(-3);
    EXPECT_EQ(Argv().back(), "-3");

    // Descriptors need their checksum and must not carry private keys.
    const std::string pk = "pk(0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)";
    // This descriptor has no "#" and checksum at its end, so it is refused.
    Write("reply", R"({"receive":[")" + pk + R"("],"internal":[]})");
    EXPECT_THROW(signer.GetDescriptors(0), std::runtime_error);
    Write("reply", R"({"receive":["raw(deadbeef)#89f8spxm"],"internal":[]})");
    EXPECT_NO_THROW(signer.GetDescriptors(0));
    Write("reply", R"({"receive":[5],"internal":[]})");
    EXPECT_THROW(signer.GetDescriptors(0), std::runtime_error);
    // The checksum is added so that the private key is the only reason left to refuse. The
    // descriptor sits in "internal", while the cases above use "receive", so both lists are
    // covered.
    const std::string with_secret = AppendDescriptorChecksum("pk(" + EncodeSecret(script_test::TestKey(1)) + ")");
    Write("reply", R"({"receive":[],"internal":[")" + with_secret + R"("]})");
    try {
        signer.GetDescriptors(0);
        ADD_FAILURE() << "accepted a private key";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Signer returned a descriptor with private keys");
    }
}

// Covers a signed answer, replies that must be refused, and a PSBT that does not belong to this
// signer. A refusal returns false with a message and leaves the caller's PSBT as it was.
TEST_F(SignerFixture, SignTransaction)
{
    const ExternalSigner signer = Signer();
    PartiallySignedTransaction psbt = SamplePsbt(1);
    std::string error;

    // Encoded before the call, because a successful SignTransaction overwrites psbt with the
    // answer.
    const std::string sent = EncodeBase64Psbt(psbt);
    PartiallySignedTransaction answer = psbt;
    answer.inputs[0].unknown[UNKNOWN_KEY] = {0x42};
    Write("reply", R"({"psbt":")" + EncodeBase64Psbt(answer) + R"("})");
    ASSERT_TRUE(signer.SignTransaction(psbt, error)) << error;
    EXPECT_EQ(psbt.inputs[0].unknown.at(UNKNOWN_KEY), std::vector<unsigned char>{0x42});
    // The PSBT travels on standard input, so the argument list holds just the options.
    EXPECT_EQ(Argv(), (std::vector<std::string>{"--stdin", "--fingerprint", "00000001", "--chain", "main"}));
    EXPECT_EQ(Read("stdin"), "signtx " + sent);

    const struct {
        std::string reply;
        std::string error;
    } refusals[] = {
        {R"({"error":"user refused"})", "user refused"},
        {R"({"psbt":5})", "Unexpected result from signer"},
        {R"([1])", "Unexpected result from signer"},
        {R"({"psbt":"cHNidP8A"})", "TX decode failed No unsigned transaction was provided: iostream error"},
        {R"({"psbt":"***"})", "TX decode failed invalid base64"},
        {R"({"psbt":")" + EncodeBase64Psbt(SamplePsbt(1, 99)) + R"("})", "Signer returned a PSBT for a different transaction"},
    };
    for (const auto& r : refusals) {
        // A new PSBT for each reply, compared in encoded form afterwards, so that even a partial
        // change would show.
        PartiallySignedTransaction mine = SamplePsbt(1);
        const std::string before = EncodeBase64Psbt(mine);
        Write("reply", r.reply);
        EXPECT_FALSE(signer.SignTransaction(mine, error)) << r.reply;
        EXPECT_EQ(error, r.error);
        EXPECT_EQ(EncodeBase64Psbt(mine), before);
    }
    // A numeric "error" is no error when a PSBT comes with it.
    Write("reply", R"({"error":1,"psbt":")" + EncodeBase64Psbt(SamplePsbt(1)) + R"("})");
    // The answer is accepted because it holds the same unsigned transaction; the marker that psbt
    // gained earlier makes no difference.
    EXPECT_TRUE(signer.SignTransaction(psbt, error));

    // No input names the signer: refused before any program runs.
    std::remove((m_dir / "argv").string().c_str());
    // Its only key origin has fingerprint 00000002.
    PartiallySignedTransaction foreign = SamplePsbt(2);
    EXPECT_FALSE(signer.SignTransaction(foreign, error));
    EXPECT_EQ(error, "Signer fingerprint 00000001 does not match any of the inputs:\n" + EncodeBase64Psbt(foreign));
    EXPECT_TRUE(Read("argv").empty());
}

// Sends large output on both streams at once. A pipe holds a limited amount, so a caller that read
// one stream to its end before the other could leave the program blocked on the full one, and both
// would wait forever.
TEST_F(SignerFixture, LargeAnswersAndFailures)
{
    const ExternalSigner signer = Signer();
    PartiallySignedTransaction psbt = SamplePsbt(1);
    PartiallySignedTransaction big = psbt;
    big.inputs[0].unknown[UNKNOWN_KEY] = std::vector<unsigned char>(1'600'000, 0x33); // about 2 MB of base64
    Write("reply", R"({"psbt":")" + EncodeBase64Psbt(big) + "\"}\n");
    Write("stderr", std::string(1'000'000, 'e') + "\n");
    std::string error;
    // Text on standard error alone is not a failure: no "status" has been written yet, and the
    // call succeeds.
    ASSERT_TRUE(signer.SignTransaction(psbt, error)) << error;
    EXPECT_EQ(psbt.inputs[0].unknown.at(UNKNOWN_KEY).size(), 1'600'000u);

    // Removed so that the next call fails because of its reply alone.
    std::remove((m_dir / "stderr").string().c_str());
    Write("reply", "this is not json\n");
    EXPECT_THROW(signer.GetDescriptors(0), std::runtime_error);
    Write("reply", "{}\n");
    Write("stderr", "device unplugged\n");
    // The reply is valid JSON this time, so the exit status must be what causes the error.
    Write("status", "3");
    try {
        signer.DisplayAddress("raw(00)");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // Only part of the message is compared: it must contain the exit status and the text from
        // standard error, without the final line break being tested.
        EXPECT_NE(std::string{e.what()}.find("returned 3: device unplugged"), std::string::npos) << e.what();
    }
}

} // namespace

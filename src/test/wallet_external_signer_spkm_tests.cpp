// The external-signer key manager against a stand-in signer program that answers each command
// with a canned reply and records every run: finding the one device, setting up descriptors,
// showing addresses, and sending PSBTs to the device.

#include <wallet/external_signer_scriptpubkeyman.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_storage.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/hex.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using common::PSBTError;
using test::FakeStorage;
using test::FaultyDatabase;
using test::ThrownBy;
using wallet::ExternalSignerScriptPubKeyMan;
using wallet::WalletBatch;

// Compared whole, both with the warning handed to the caller and with the log, so a change of
// wording in the key manager has to be made here too.
const std::string REPLAY_WARNING = "External signer cannot produce an opt-in signature. Signing under the legacy "
                                   "rules, so this transaction carries no replay protection.";

// Answers each command from the file of that name in its directory and appends its arguments
// to "ran".
const char* const SIGNER_SCRIPT = R"(#!/bin/sh
dir=$1
shift
printf '%s\n' "$*" >> "$dir/ran"
cmd=none
for arg in "$@"; do
    case "$arg" in
        --stdin) cat > "$dir/stdin"; cmd=$(cut -d' ' -f1 "$dir/stdin") ;;
        enumerate|displayaddress|signtx|getdescriptors) cmd=$arg ;;
    esac
done
cat "$dir/$cmd"
)";

// One fixed master key plays the device: its fingerprint is what the signer program reports, and
// its public descriptors are what the key manager is set up with. A test steers the device by
// rewriting the reply file of a command, and counts its runs through "ran".
class WalletExternalSignerSpkm : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        std::string error;
        m_db = test::NewFaultyDatabase(m_dir / "w", error);
        ASSERT_TRUE(m_db) << error;
        m_storage = std::make_unique<FakeStorage>(*m_db);
        m_storage->flags |= wallet::WALLET_FLAG_EXTERNAL_SIGNER | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;
        // The first byte is 3 and the rest are zero. A fixed seed gives the same keys, addresses
        // and fingerprint on every run.
        const std::byte seed[16]{std::byte{3}};
        m_master.SetMasterSeed(seed);
        // A BIP32 fingerprint is the first four bytes of the hash of the public key, here written
        // as eight hex digits.
        m_fingerprint = HexStr(std::span{m_master.key.GetPubKey().GetID().begin(), 4});

        std::filesystem::create_directories((m_dir / "signer").string());
        Write("signer.sh", SIGNER_SCRIPT);
        UseStandIn();
        OneDevice();
    }
    // The arguments are global to the process, so a command left set would reach the tests that
    // run afterwards.
    void TearDown() override { g_args.ForceSetValue("-signer", ""); }

    void UseStandIn() const
    {
        // The shell gets the script and then the directory of replies. The script shifts that
        // directory away, so what it records in "ran" is just the arguments the wallet added.
        g_args.ForceSetValue("-signer", "/bin/sh " + (m_dir / "signer" / "signer.sh").string() + " " +
                                            (m_dir / "signer").string());
    }

    // Replaces the whole file, so a test can change a reply between two commands. The name must be
    // the command's own, such as "signtx": the script prints the file of that name, also when the
    // command came through standard input.
    void Write(const std::string& name, const std::string& content) const
    {
        std::ofstream file{(m_dir / "signer" / name).string(), std::ios::binary};
        file << content;
    }
    // How many times the signer program ran.
    size_t Runs() const
    {
        // Before the first run the file does not exist; the stream then yields no line and the
        // count is 0.
        std::ifstream file{(m_dir / "signer" / "ran").string()};
        size_t lines = 0;
        for (std::string line; std::getline(file, line);) ++lines;
        return lines;
    }
    void OneDevice() const { Write("enumerate", R"([{"fingerprint":")" + m_fingerprint + R"(","model":"dev"}])"); }

    // The device's public descriptor of its first receive chain, with its origin.
    std::unique_ptr<Descriptor> DeviceDescriptor(const std::string& purpose = "84h") const
    {
        // The purpose chooses the script type: "84h" gives wpkh, and anything else gives pkh. With
        // "44h" the key path and the script form both differ, so the two descriptors share no
        // script.
        const std::string wrapper = purpose == "84h" ? "wpkh" : "pkh";
        FlatSigningProvider keys;
        std::string error;
        auto priv = ParseDescriptors(wrapper + "(" + EncodeExtendedKey(m_master) + "/" + purpose + "/1h/0h/0/*)", keys, error);
        EXPECT_EQ(priv.size(), 1u) << error;
        std::string text;
        EXPECT_TRUE(priv[0]->ToNormalizedString(keys, text));
        FlatSigningProvider none;
        // Parsed again from the public text with an empty provider, so that no private key can
        // reach the manager along with the descriptor.
        auto pub = ParseDescriptors(text, none, error);
        EXPECT_EQ(pub.size(), 1u) << text << ": " << error;
        return std::move(pub[0]);
    }

    std::unique_ptr<ExternalSignerScriptPubKeyMan> SetupManager()
    {
        // The pool of 5 keys limits the indexes that `ScriptAt` can expand to 0 through 4, and is
        // the 5 that the script counts below expect.
        auto spkm = std::make_unique<ExternalSignerScriptPubKeyMan>(*m_storage, 5);
        WalletBatch batch(*m_db);
        EXPECT_TRUE(spkm->SetupDescriptor(batch, DeviceDescriptor()));
        return spkm;
    }

    // Reads the script from the manager's cache, without deriving from keys, so the index must lie
    // within the pool that was already topped up. Both wpkh and pkh expand to a single script per
    // index, hence element 0.
    CScript ScriptAt(const ExternalSignerScriptPubKeyMan& spkm, int i) const
    {
        LOCK(spkm.m_lock);
        const wallet::WalletDescriptor wd = spkm.CopyWalletDescriptor();
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_TRUE(wd.descriptor->ExpandFromCache(i, wd.cache, scripts, out));
        return scripts.at(0);
    }

    // A PSBT spending one of the manager's outputs, filled (scripts and key paths) without signing.
    PartiallySignedTransaction FilledPsbt(const ExternalSignerScriptPubKeyMan& spkm)
    {
        CMutableTransaction tx;
        // The spent output is made up. Its amount and script come from `witness_utxo` below, so no
        // previous transaction is needed.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256(std::vector<unsigned char>(32, 5))), 0});
        tx.vout.emplace_back(9'000, ScriptAt(spkm, 1));
        PartiallySignedTransaction psbt{tx};
        // The 10,000 coming in and the 9,000 going out leave a fee of 1,000. Input and output pay
        // indexes 0 and 1 of the same manager, so both sides get key paths.
        psbt.inputs[0].witness_utxo = CTxOut{10'000, ScriptAt(spkm, 0)};
        int n_signed{-1};
        EXPECT_EQ(spkm.FillPSBT(psbt, PrecomputePsbtData(psbt), SIGHASH_ALL, false, true, &n_signed, false, nullptr),
                  std::nullopt);
        // With signing off, the count covers the inputs the manager recognises as its own, though
        // no signature was made. The tests that use the device see the count left untouched
        // instead.
        EXPECT_EQ(n_signed, 1);
        return psbt;
    }

    // Declared in order of dependence: the storage refers to the database, whose file lies in the
    // directory. Destruction runs the other way round.
    test::TempDir m_dir;
    std::unique_ptr<FaultyDatabase> m_db;
    std::unique_ptr<FakeStorage> m_storage;
    CExtKey m_master;
    std::string m_fingerprint;
};

TEST_F(WalletExternalSignerSpkm, FindsExactlyOneDevice)
{
    const std::string one = R"({"fingerprint":"00000001","model":"a"})";
    const std::string two = R"({"fingerprint":"00000002","model":"b"})";
    // The texts are the same in both forms of the lookup: one returns them in a result, the other
    // throws them.
    const struct {
        bool without_signer;
        std::string enumerate;
        std::string error;
    } cases[] = {
        {true, "", "restart halmiretd with -signer=<cmd>"},
        {false, "[]", "No external signers found"},
        {false, "[" + one + "]", ""},
        {false, "[" + one + "," + two + "]", "More than one external signer found. Please connect only one at a time."},
    };
    for (const auto& c : cases) {
        if (c.without_signer) g_args.ForceSetValue("-signer", "");
        // Without a signer command this file is not read, since no program runs.
        Write("enumerate", c.enumerate);
        const auto signer = ExternalSignerScriptPubKeyMan::GetExternalSigner();
        if (c.error.empty()) {
            ASSERT_TRUE(signer) << util::ErrorString(signer).original;
            EXPECT_EQ(signer->m_fingerprint, "00000001");
            EXPECT_EQ(signer->m_name, "a");
            EXPECT_EQ(ExternalSignerScriptPubKeyMan::GetExternalSignerOrThrow().m_fingerprint, "00000001");
        } else {
            ASSERT_FALSE(signer);
            EXPECT_EQ(util::ErrorString(signer).original, c.error);
            EXPECT_EQ(util::ErrorString(signer).translated, c.error);
            EXPECT_EQ(ThrownBy([] { ExternalSignerScriptPubKeyMan::GetExternalSignerOrThrow(); }), c.error);
        }
        // A case may have cleared the command, and the next one needs it back.
        UseStandIn();
    }
}

TEST_F(WalletExternalSignerSpkm, SetupDescriptorStoresReplacesAndClearsBlank)
{
    auto spkm = SetupManager();
    EXPECT_FALSE(m_storage->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));
    const size_t first_writes = m_db->log.CountRecordWrites("walletdescriptor");
    EXPECT_GE(first_writes, 1u);
    EXPECT_EQ(spkm->ScriptPubKeySet().size(), 5u);
    EXPECT_FALSE(spkm->HasPrivateKeys());
    // Kept from the first descriptor, because the manager cannot give it any more once the second
    // one is in place.
    const CScript first = ScriptAt(*spkm, 0);

    // A second descriptor replaces the first: written, and the old scripts are no longer ours.
    WalletBatch batch(*m_db);
    // Same manager and same storage, with a descriptor of another purpose: the pool is rebuilt to
    // 5 scripts instead of growing to 10.
    ASSERT_TRUE(spkm->SetupDescriptor(batch, DeviceDescriptor("44h")));
    EXPECT_GT(m_db->log.CountRecordWrites("walletdescriptor"), first_writes);
    EXPECT_EQ(spkm->IsMine(first), wallet::ISMINE_NO);
    EXPECT_EQ(spkm->SolvingProvider(first), nullptr);
    EXPECT_EQ(spkm->IsMine(ScriptAt(*spkm, 0)), wallet::ISMINE_SPENDABLE);
    EXPECT_EQ(spkm->ScriptPubKeySet().size(), 5u);

    // Writes of this record type fail from here on, so this part comes last.
    m_db->fail_type = "walletdescriptor";
    auto failing = std::make_unique<ExternalSignerScriptPubKeyMan>(*m_storage, 5);
    // The failed write surfaces as an exception, not as a false return. The batch lives inside the
    // lambda and is closed as the exception leaves it.
    EXPECT_EQ(ThrownBy([&] {
                  WalletBatch b(*m_db);
                  failing->SetupDescriptor(b, DeviceDescriptor());
              }),
              "SetupDescriptor: writing descriptor failed");
}

TEST_F(WalletExternalSignerSpkm, DisplayAddressChecksTheEcho)
{
    auto spkm = SetupManager();
    CTxDestination dest;
    ASSERT_TRUE(ExtractDestination(ScriptAt(*spkm, 2), dest));
    const std::string address = DestinationToAddress(dest);
    std::string upper = address;
    // Bech32 also allows an address to be written all in capitals, so this names the same
    // destination. It is still refused: the echo must match the requested text character for
    // character.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const ExternalSigner signer = ExternalSignerScriptPubKeyMan::GetExternalSignerOrThrow();

    // An error given as a string wins even beside the right address, while an error of another
    // type, such as 5, is ignored. An address that is missing or not a string, and a reply that is
    // not an object, all count as no echo.
    const struct {
        std::string reply;
        std::string error;
    } cases[] = {
        {R"({"address":")" + address + R"("})", ""},
        {R"({"address":")" + upper + R"("})", "Signer echoed unexpected address " + upper},
        {R"({"error":"user refused","address":")" + address + R"("})", "Signer returned error: user refused"},
        {R"({"error":5,"address":")" + address + R"("})", ""},
        {R"({"address":7})", "Signer did not echo address"},
        {R"({})", "Signer did not echo address"},
        {R"([])", "Signer did not echo address"},
    };
    for (const auto& c : cases) {
        Write("displayaddress", c.reply);
        const util::Result<void> result = spkm->DisplayAddress(dest, signer);
        EXPECT_EQ(result ? "" : util::ErrorString(result).original, c.error) << c.reply;
    }

    // An address the manager cannot solve never reaches the device.
    const size_t runs = Runs();
    // The hash of the master key itself: a valid address of the device's own key tree, but not one
    // that the descriptor derives.
    const util::Result<void> unknown = spkm->DisplayAddress(PKHash{m_master.key.GetPubKey()}, signer);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(util::ErrorString(unknown).original, "Unable to display address: no solving data for this address");
    // Compared with the count taken just before, because the lookup and the replies above have
    // already run the program.
    EXPECT_EQ(Runs(), runs);
}

TEST_F(WalletExternalSignerSpkm, FillPsbtWithoutSigningOrWithNothingToSignNeverRunsTheDevice)
{
    auto spkm = SetupManager();
    // Starts before the PSBT is filled, so the check at the end covers both the call without
    // signing and the one with nothing to sign.
    test::LogCapture log;
    PartiallySignedTransaction psbt = FilledPsbt(*spkm);
    EXPECT_EQ(psbt.inputs[0].bip32_derivs.size(), 1u);
    EXPECT_EQ(psbt.outputs[0].bip32_derivs.size(), 1u);

    // A witness that is not empty marks the input as finished; its content does not matter here.
    // The next call asks for signing and finds no input left to sign.
    psbt.inputs[0].final_scriptwitness.stack = {{1}};
    std::vector<bilingual_str> warnings;
    int n_signed{-1};
    EXPECT_EQ(spkm->FillPSBT(psbt, PrecomputePsbtData(psbt), SIGHASH_ALL, true, true, &n_signed, true, &warnings),
              std::nullopt);
    // Zero runs means that not even the search for a device took place.
    EXPECT_EQ(Runs(), 0u);
    EXPECT_TRUE(warnings.empty());
    // Still the starting value: the count is not written on this path.
    EXPECT_EQ(n_signed, -1);
    EXPECT_EQ(log.Text().find(REPLAY_WARNING), std::string::npos);
}

TEST_F(WalletExternalSignerSpkm, FillPsbtSendsToTheDevice)
{
    auto spkm = SetupManager();
    const PartiallySignedTransaction unsigned_psbt = FilledPsbt(*spkm);
    PartiallySignedTransaction device_psbt = unsigned_psbt;
    // The bytes are no real signature. It is enough that the witness is not empty, since that is
    // how the test tells the device's PSBT from the one that was sent.
    device_psbt.inputs[0].final_scriptwitness.stack = {{0x30, 0x01}, {0x02}};
    const std::string signed_reply = R"({"psbt":")" + EncodeBase64Psbt(device_psbt) + R"("})";
    const std::string two = R"([{"fingerprint":"00000001","model":"a"},{"fingerprint":"00000002","model":"b"}])";

    const struct {
        std::string name;
        std::string enumerate; // empty: one device
        std::string signtx;
        // Empty means success; otherwise the error the caller must get.
        std::optional<PSBTError> result;
        std::string logged;
        bool changed;
    } cases[] = {
        {"signed", "", signed_reply, std::nullopt, "", true},
        {"two devices", two, signed_reply, PSBTError::SIGNER_NOT_FOUND,
         "More than one external signer found. Please connect only one at a time.", false},
        {"no device", "[]", signed_reply, PSBTError::SIGNER_NOT_FOUND, "No external signers found", false},
        {"refused", "", R"({"error":"denied on device"})", PSBTError::SIGNER_FAILED, "Failed to sign: denied on device",
         false},
    };
    for (const auto& c : cases) {
        if (c.enumerate.empty()) {
            OneDevice();
        } else {
            Write("enumerate", c.enumerate);
        }
        Write("signtx", c.signtx);
        // A new capture for each case, so that the warning is counted once per call and not across
        // cases.
        test::LogCapture log;
        PartiallySignedTransaction psbt = unsigned_psbt;
        std::vector<bilingual_str> warnings;
        int n_signed{-1};
        EXPECT_EQ(spkm->FillPSBT(psbt, PrecomputePsbtData(psbt), SIGHASH_ALL, true, true, &n_signed, false, &warnings),
                  c.result)
            << c.name;
        // The warning is expected in the failing cases too, even when no device is found: it
        // belongs to the request to sign, not to its success.
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_EQ(warnings[0].original, REPLAY_WARNING);
        const std::string text = log.Text();
        const size_t at = text.find(REPLAY_WARNING);
        EXPECT_NE(at, std::string::npos) << c.name;
        // Searching on from just past the first match shows that the text was logged exactly once.
        EXPECT_EQ(text.find(REPLAY_WARNING, at + 1), std::string::npos) << c.name;
        if (!c.logged.empty()) {
            EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << ": " << text;
        }
        // After a failure the caller's PSBT must still be unsigned; only the accepted reply
        // replaces it.
        EXPECT_EQ(PSBTInputIsSigned(psbt.inputs[0]), c.changed) << c.name;
        EXPECT_EQ(n_signed, -1) << c.name;
    }
}

} // namespace

// The wallet's key managers and change: the six default managers of a new wallet and their
// records in one transaction, activation and deactivation per side, set-up refusals, the
// external signer's descriptors, the legacy manager, lookups by script, the choice of change
// type and the reservation of change addresses.

#include <wallet/wallet.h>

#include <json/univalue.h>
#include <kernel/chainparams_select.h>
#include <script/key.h>
#include <script/key_io.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using wallet::CWallet;

/** The 32 bytes 0x01..0x20 as a seed, so key material is the same in every run. */
CExtKey FixedMasterKey()
{
    std::vector<std::byte> seed;
    for (int i = 1; i <= 32; ++i) seed.push_back(std::byte(i));
    CExtKey key;
    key.SetMasterSeed(seed);
    return key;
}

// The default-constructed id is all zero and only its first byte is set, so the result is a fixed
// id that does not come from a descriptor. The tests use it where the registry must meet an id it
// has not registered.
uint256 OtherId()
{
    uint256 id;
    *id.begin() = 7;
    return id;
}

/** Whether the database holds the active-manager record of (type, side). */
bool HasActiveRecord(CWallet& w, OutputType type, bool internal)
{
    // The raw key is built here by hand: a length-prefixed record name, then the output type as a
    // single byte. It has to match the wallet's own record layout, otherwise the checks that
    // expect no record would pass for the wrong reason.
    wallet::WalletBatch batch{w.GetDatabase()};
    DataStream key;
    key << std::string{internal ? "activeinternalspk" : "activeexternalspk"} << static_cast<uint8_t>(type);
    return batch.GetDatabaseBatch().HasKey(std::move(key));
}

// Gives each test a fresh directory, started elliptic curve code and the regtest chain. Wallets
// are locals of the test bodies, so they are destroyed before the directory member they have their
// files in.
class WalletKeyManagers : public ::testing::Test
{
protected:
    // Runs before each test body. Both steps must come before any key is derived or any extended
    // key is encoded, because encoding depends on the chosen chain's prefixes.
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
    }

    // Builds a descriptor wallet unless other flags are passed. A test that wants to read the
    // write log or inject failures passes db and gets the wallet's database through it; the
    // pointer is not owning, so it is used only while the wallet lives.
    std::unique_ptr<CWallet> Wallet(uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS, test::FaultyDatabase** db = nullptr)
    {
        // The counter gives the files the names k0, k1 and so on, so a test that builds one wallet
        // per case never reopens the file of an earlier case.
        auto w = test::MakeTestWallet(m_dir / ("k" + std::to_string(m_files++)), nullptr, "k", db);
        w->InitWalletFlags(flags);
        w->m_keypool_size = 2; // ML-DSA key generation is slow; two ahead is enough here
        return w;
    }

    test::TempDir m_dir;
    int m_files{0};
};

TEST_F(WalletKeyManagers, NewWalletGetsSixActiveManagersInOneTransaction)
{
    test::FaultyDatabase* db{nullptr};
    const auto w = Wallet(wallet::WALLET_FLAG_DESCRIPTORS, &db);
    LOCK(w->m_wallet_mutex);
    w->SetupDescriptorScriptPubKeyMans();

    // Six is three output types times two sides. Both counts are checked because a manager can be
    // registered without being active.
    EXPECT_EQ(w->m_spk_managers.size(), 6u);
    EXPECT_EQ(w->ActiveKeyManagers().size(), 6u);
    // The active records were written in the default order, receiving first.
    std::vector<std::string> active;
    // The type is the last byte of the key, so key.back() turns into its numeric code, giving
    // entries such as "r4" for receiving and "c4" for change.
    for (const std::string& key : db->log.written_keys) {
        // A substring search is used because the serialised key starts with the length byte of the
        // name, not with the name itself.
        if (key.find("activeexternalspk") != std::string::npos) active.push_back("r" + std::to_string(int(key.back())));
        if (key.find("activeinternalspk") != std::string::npos) active.push_back("c" + std::to_string(int(key.back())));
    }
    // The digits are the stored type codes: the same three types for receiving and then for
    // change. A new set-up order or a renumbered enum makes this comparison fail.
    EXPECT_EQ(active, (std::vector<std::string>{"r4", "r5", "r2", "c4", "c5", "c2"}));
    for (const bool internal : {false, true}) {
        for (const OutputType type : {OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32}) {
            wallet::ScriptPubKeyMan* spkm = w->ActiveKeyManager(type, internal);
            ASSERT_NE(spkm, nullptr);
            EXPECT_TRUE(HasActiveRecord(*w, type, internal));
            EXPECT_EQ(w->IsInternalScriptPubKeyMan(spkm), internal);
            EXPECT_TRUE(w->IsActiveKeyManager(*spkm));
        }
    }
    // BECH32M is not among the default types, so asking for its manager gives a null pointer, not
    // an exception.
    EXPECT_FALSE(w->ActiveKeyManager(OutputType::BECH32M, false));
    // The registry lowered the birth time to the managers' creation time.
    EXPECT_LT(w->m_birth_time.load(), std::numeric_limits<int64_t>::max());

    // The ML-DSA-87 descriptors on a test network: origin 87h/1h/0h, then the side's branch, over
    // this network's extended public key.
    const auto text_of = [&](bool internal) {
        // The test body already holds this mutex, so taking it again here relies on the mutex
        // being recursive. The lambda takes it because the static lock analysis treats a lambda as
        // a function of its own.
        auto* spkm = dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(
            WITH_LOCK(w->m_wallet_mutex, return w->ActiveKeyManager(OutputType::MLDSA87, internal)));
        std::string text;
        // If the cast fails the text stays empty, and the prefix check in the loop reports it
        // instead of a null pointer being followed.
        if (!spkm) return text;
        LOCK(spkm->m_lock);
        EXPECT_TRUE(spkm->DescriptorText(text, /*priv=*/false));
        return text;
    };
    for (const bool internal : {false, true}) {
        const std::string text = text_of(internal);
        const std::string branch = internal ? "/1/*)" : "/0/*)";
        EXPECT_TRUE(text.starts_with("mldsa87([")) << text;
        const size_t origin = text.find("/87h/1h/0h]");
        const size_t tail = text.find(branch);
        // These two must stop the test: with npos the arithmetic for the substring below would
        // wrap around.
        ASSERT_NE(origin, std::string::npos) << text;
        ASSERT_NE(tail, std::string::npos) << text;
        // The searched text "/87h/1h/0h]" has 11 characters, so the extended key starts at origin
        // + 11. With "mldsa87([" (9 characters) and an 8-digit fingerprint, origin is 17 and the
        // key runs from position 28 up to the branch.
        const std::string xpub = text.substr(origin + 11, tail - origin - 11);
        // Decoding gives an invalid key when the text is not an extended public key with this
        // chain's prefix, so this checks the network as well as the cut.
        EXPECT_TRUE(DecodeExtendedPubKey(xpub).pubkey.IsValid()) << xpub;
    }
    auto* receive = dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(w->ActiveKeyManager(OutputType::MLDSA87, false));
    ASSERT_NE(receive, nullptr);

    // Every derived script is in the cache and leads back to its manager and descriptor.
    const CScript script = *receive->ScriptPubKeySet().begin();
    // The lookup goes script to manager, then script to descriptor, then descriptor back to
    // manager, and all three must agree. The size is asserted first because front() needs an
    // element.
    EXPECT_EQ(w->KeyManagersForScript(script), (std::set<wallet::ScriptPubKeyMan*>{receive}));
    ASSERT_EQ(w->DescriptorsForScript(script).size(), 1u);
    EXPECT_EQ(w->FindDescriptorKeyManager(w->DescriptorsForScript(script).front()), receive);
    EXPECT_TRUE(w->KeyManagersForScript(CScript{} << OP_TRUE).empty());
}

TEST_F(WalletKeyManagers, AFailingCommitLeavesNoRecords)
{
    test::FaultyDatabase* db{nullptr};
    const auto w = Wallet(wallet::WALLET_FLAG_DESCRIPTORS, &db);
    // Switched on only after the wallet exists, so the failure hits the commit of the set-up and
    // not the creation of the wallet.
    db->log.fail_commit = true;
    LOCK(w->m_wallet_mutex);
    EXPECT_EQ(test::ThrownBy([&] { w->SetupDescriptorScriptPubKeyMans(); }),
              "Error: cannot process db transaction for descriptors setup");
    db->log.fail_commit = false;
    // The check reads the database and not the wallet's maps: the writes made before the failed
    // commit must not have become visible there.
    for (const bool internal : {false, true}) {
        for (const OutputType type : {OutputType::MLDSA87, OutputType::MLDSA44, OutputType::BECH32}) {
            EXPECT_FALSE(HasActiveRecord(*w, type, internal));
        }
    }
}

TEST_F(WalletKeyManagers, SetupRefusesALockedWalletAndRegistersNothing)
{
    const auto w = Wallet();
    LOCK(w->m_wallet_mutex);
    // A wallet that has a master key entry but has not been unlocked counts as locked. The entry's
    // contents do not matter, as nothing here tries to unlock with it.
    w->LoadMasterKey(1, wallet::CMasterKey{});
    wallet::WalletBatch batch{w->GetDatabase()};
    EXPECT_EQ(test::ThrownBy([&] {
                  // Clang's thread safety analysis does not carry the caller's lock into a lambda,
                  // so the lambda asserts it again before calling a method that requires it.
                  AssertLockHeld(w->m_wallet_mutex);
                  w->SetupDescriptorScriptPubKeyMan(batch, FixedMasterKey(), OutputType::BECH32, false);
              }),
              "SetupDescriptorScriptPubKeyMan: Wallet is locked, cannot setup new descriptors");
    // The refusal must come before registration: neither the owning map nor the receiving table
    // may have gained an entry.
    EXPECT_TRUE(w->m_spk_managers.empty());
    EXPECT_TRUE(w->m_external_spk_managers.empty());
}

TEST_F(WalletKeyManagers, ActivationMovesAManagerBetweenSidesOfOneTypeOnly)
{
    test::FaultyDatabase* db{nullptr};
    const auto w = Wallet(wallet::WALLET_FLAG_DESCRIPTORS, &db);
    LOCK(w->m_wallet_mutex);
    wallet::WalletBatch batch{w->GetDatabase()};
    auto& spkm = w->SetupDescriptorScriptPubKeyMan(batch, FixedMasterKey(), OutputType::BECH32, /*internal=*/false);
    const uint256 id = spkm.GetDescriptorId();
    // Connected after the set-up, so the count starts from zero with the manager already in place.
    // It counts each activation and deactivation call below that gets as far as signalling.
    int signals{0};
    w->NotifyCanGetAddressesChanged.connect([&] { ++signals; });

    // Change of another type leaves the receiving entry alone.
    w->LoadActiveScriptPubKeyMan(id, OutputType::MLDSA44, /*internal=*/true);
    EXPECT_EQ(w->ActiveKeyManager(OutputType::BECH32, false), &spkm);
    // Change of the same type takes it off the receiving side.
    w->ActivateKeyManager(id, OutputType::BECH32, /*internal=*/true);
    EXPECT_EQ(w->ActiveKeyManager(OutputType::BECH32, true), &spkm);
    EXPECT_EQ(w->ActiveKeyManager(OutputType::BECH32, false), nullptr);
    // One signal from the ML-DSA-44 load and one from the BECH32 activation.
    EXPECT_EQ(signals, 2);

    // An unknown id throws after its log line.
    EXPECT_THROW(w->LoadActiveScriptPubKeyMan(OtherId(), OutputType::BECH32, false), std::out_of_range);

    // Deactivating with another id changes nothing but still signals; the right id removes the
    // entry and its record, and the manager stays registered.
    w->DeactivateScriptPubKeyMan(OtherId(), OutputType::BECH32, true);
    EXPECT_EQ(w->ActiveKeyManager(OutputType::BECH32, true), &spkm);
    EXPECT_EQ(signals, 3);
    w->DeactivateScriptPubKeyMan(id, OutputType::BECH32, true);
    EXPECT_EQ(w->ActiveKeyManager(OutputType::BECH32, true), nullptr);
    EXPECT_FALSE(HasActiveRecord(*w, OutputType::BECH32, true));
    // Deactivation only edits the active table. The manager is still owned by the wallet, so its
    // addresses stay known and it can be activated again by id.
    EXPECT_EQ(w->KeyManagerById(id), &spkm);
    // Still active for ML-DSA-44 change, but not the change manager of its own type.
    EXPECT_EQ(w->IsInternalScriptPubKeyMan(&spkm), false);
    // Two from before, one for each deactivation. The call that threw for the unknown id added
    // none.
    EXPECT_EQ(signals, 4);

    // A failing record write changes nothing in memory.
    db->fail_type = "activeexternalspk";
    // The failing record type is the one for receiving, so the activation must be with internal =
    // false to reach it.
    EXPECT_EQ(test::ThrownBy([&] {
                  AssertLockHeld(w->m_wallet_mutex);
                  w->ActivateKeyManager(id, OutputType::BECH32, false);
              }),
              "AddActiveScriptPubKeyManWithDb: writing active ScriptPubKeyMan id failed");
    // This holds because the record is written before the table is changed. In the other order,
    // the running wallet would have an active manager that is gone after a restart.
    EXPECT_EQ(w->ActiveKeyManager(OutputType::BECH32, false), nullptr);
    // The counter is declared after the wallet and so is destroyed before it. Without this, a
    // signal sent while the wallet is torn down would write to a dead variable.
    w->NotifyCanGetAddressesChanged.disconnect_all_slots();
}

TEST_F(WalletKeyManagers, ManagerSignalsReachTheWalletOnlyWhileItsSignalsLive)
{
    const auto w = Wallet();
    LOCK(w->m_wallet_mutex);
    wallet::WalletBatch batch{w->GetDatabase()};
    auto& spkm = w->SetupDescriptorScriptPubKeyMan(batch, FixedMasterKey(), OutputType::BECH32, false);
    int forwarded{0};
    w->NotifyCanGetAddressesChanged.connect([&] { ++forwarded; });
    // Links the managers already registered to the wallet, so it has to follow the set-up for this
    // manager to be covered.
    w->ConnectKeyManagerSignals();
    spkm.NotifyCanGetAddressesChanged();
    // Exactly one: if the manager were connected twice, a single signal would be forwarded twice.
    EXPECT_EQ(forwarded, 1);
    spkm.NotifyKeyBirthTimeChanged(&spkm, 12345);
    EXPECT_EQ(w->m_birth_time.load(), 12345);
    w->NotifyCanGetAddressesChanged.disconnect_all_slots();
}

TEST_F(WalletKeyManagers, ExternalSignerDescriptorsAreCheckedBeforeAnythingIsCommitted)
{
    // A signer wallet is a descriptor wallet without private keys; the keys stay with the signer
    // and only public descriptors are imported.
    const uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_EXTERNAL_SIGNER |
                           wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    const std::string xpub = EncodeExtendedPubKey(FixedMasterKey().ToExtPubKey());
    const auto answer = [&](const std::string& json) {
        UniValue value;
        EXPECT_TRUE(value.Parse(json)) << json;
        return value;
    };
    struct Case {
        std::string json;
        std::string error;
    };
    // In order: an answer that is not an object, one without "receive", one where "receive" is a
    // string instead of an array, and a well-formed answer holding a descriptor that does not
    // parse.
    const std::vector<Case> cases{
        {"[]", "SetupDescriptorScriptPubKeyMans: Unexpected result"},
        {R"j({"internal": []})j", "SetupDescriptorScriptPubKeyMans: Unexpected result"},
        {R"j({"receive": "wpkh()", "internal": []})j", "SetupDescriptorScriptPubKeyMans: Unexpected result"},
        {R"j({"receive": ["nonsense("], "internal": []})j", "SetupDescriptorScriptPubKeyMans: Invalid descriptor \"nonsense(\""},
    };
    for (const Case& c : cases) {
        // A new wallet for each case, so what one refused answer leaves behind cannot influence
        // the next.
        const auto w = Wallet(flags);
        LOCK(w->m_wallet_mutex);
        wallet::WalletBatch batch{w->GetDatabase()};
        const std::string thrown = test::ThrownBy([&] {
            AssertLockHeld(w->m_wallet_mutex);
            w->SetupSignerDescriptorScriptPubKeyMans(batch, answer(c.json));
        });
        // Only the start is compared, which leaves room for the parser's own reason after the
        // descriptor text.
        EXPECT_TRUE(thrown.starts_with(c.error)) << c.json << ": " << thrown;
        EXPECT_FALSE(HasActiveRecord(*w, OutputType::BECH32, false)) << c.json;
    }

    // A good answer: single-type descriptors become active signer managers; a multi-type one is
    // skipped.
    const auto w = Wallet(flags);
    LOCK(w->m_wallet_mutex);
    wallet::WalletBatch batch{w->GetDatabase()};
    const std::string json = "{\"receive\": [\"wpkh(" + xpub + "/0/*)\", \"combo(" + xpub + "/2/*)\"], " +
                             "\"internal\": [\"wpkh(" + xpub + "/1/*)\"]}";
    w->SetupSignerDescriptorScriptPubKeyMans(batch, answer(json));
    // Two wpkh descriptors make two managers. The combo descriptor expands to several script
    // types, so there is no single type under which it could be active.
    EXPECT_EQ(w->m_spk_managers.size(), 2u);
    ASSERT_NE(w->ActiveKeyManager(OutputType::BECH32, false), nullptr);
    // The cast checks the concrete class: an ordinary descriptor manager here would have no way to
    // hand signing to the device.
    EXPECT_NE(dynamic_cast<wallet::ExternalSignerScriptPubKeyMan*>(w->ActiveKeyManager(OutputType::BECH32, true)), nullptr);
    EXPECT_TRUE(HasActiveRecord(*w, OutputType::BECH32, true));
    // Signatures are made outside the wallet, so it cannot count on repeating a signature until it
    // comes out short.
    EXPECT_FALSE(w->CanGrindSignatures());
}

// A signer that names one descriptor twice (for receiving and change, or twice in a list) gets
// one manager for it, active where it was named last: a second manager of the same id would
// replace the first while the active table still pointed at it.
TEST_F(WalletKeyManagers, ExternalSignerDescriptorNamedTwiceHasOneLiveManager)
{
    const uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_EXTERNAL_SIGNER |
                           wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    const std::string xpub = EncodeExtendedPubKey(FixedMasterKey().ToExtPubKey());
    // The quotes are part of the strings, so they can be pasted straight into the JSON arrays
    // below.
    const std::string a = "\"wpkh(" + xpub + "/0/*)\"";
    const std::string b = "\"wpkh(" + xpub + "/1/*)\"";
    struct Case {
        std::string json;
        bool receive_active;
        bool change_active;
    };
    // First row: a goes active for receiving, then naming it for change moves it over, which
    // leaves receiving empty. Second row: the repeat changes nothing. Third row: b replaces a for
    // receiving, and a then becomes change without disturbing b, so both sides are filled.
    const std::vector<Case> cases{
        {"{\"receive\": [" + a + "], \"internal\": [" + a + "]}", false, true},
        {"{\"receive\": [" + a + ", " + a + "], \"internal\": []}", true, false},
        {"{\"receive\": [" + a + ", " + b + "], \"internal\": [" + a + "]}", true, true},
    };
    for (const Case& c : cases) {
        const auto w = Wallet(flags);
        LOCK(w->m_wallet_mutex);
        wallet::WalletBatch batch{w->GetDatabase()};
        UniValue answer;
        ASSERT_TRUE(answer.Parse(c.json)) << c.json;
        w->SetupSignerDescriptorScriptPubKeyMans(batch, answer);
        const std::set<wallet::ScriptPubKeyMan*> all = w->AllKeyManagers();
        // Only pointer values are compared, so an entry left over from a replaced manager is found
        // without being dereferenced.
        for (wallet::ScriptPubKeyMan* active : w->ActiveKeyManagers()) {
            EXPECT_TRUE(all.contains(active)) << c.json << ": an active manager that is not the wallet's";
        }
        // The managers a script is looked up by are the wallet's too.
        for (wallet::ScriptPubKeyMan* spkm : all) {
            // The script cache keeps its own pointers to managers, separate from the active table,
            // so it has to be checked on its own.
            for (const CScript& script : spkm->ScriptPubKeySet()) {
                for (wallet::ScriptPubKeyMan* found : w->KeyManagersForScript(script)) {
                    EXPECT_TRUE(all.contains(found)) << c.json << ": a script's manager that is not the wallet's";
                }
            }
        }
        EXPECT_EQ(w->ActiveKeyManager(OutputType::BECH32, false) != nullptr, c.receive_active) << c.json;
        EXPECT_EQ(w->ActiveKeyManager(OutputType::BECH32, true) != nullptr, c.change_active) << c.json;
    }
}

/** A legacy file opened read-only. */
class ReadOnlyFormatDatabase : public test::FaultyDatabase
{
public:
    using FaultyDatabase::FaultyDatabase;
    // Only the reported format name differs; the data underneath is still SQLite. The wallet goes
    // by this name when it decides which legacy manager to make.
    std::string Format() override { return "bdb_ro"; }
};

TEST_F(WalletKeyManagers, LegacyWalletsGetOneManagerForTheLegacyTypes)
{
    // The field full tells whether LegacyKeyManager() is expected to find a manager. A read-only
    // file gets just the data manager, so there the lookup gives null.
    struct Case {
        bool read_only;
        bool full;
    };
    for (const Case& c : std::vector<Case>{{false, true}, {true, false}}) {
        std::unique_ptr<CWallet> w;
        if (c.read_only) {
            wallet::DatabaseOptions options;
            options.must_create = true;
            wallet::DatabaseStatus status;
            bilingual_str error;
            auto sqlite = wallet::CreateSQLiteDatabase(m_dir / "ro", options, status, error);
            // Built by hand because the helper used in the other branch makes its own database and
            // could not be given the subclass with the changed format name.
            w = std::make_unique<CWallet>(nullptr, "ro", std::make_unique<ReadOnlyFormatDatabase>(std::move(sqlite)));
        } else {
            // InitWalletFlags is not called, so the descriptor flag stays unset and the wallet
            // takes the legacy path.
            w = test::MakeTestWallet(m_dir / "legacy", nullptr, "legacy");
        }
        LOCK(w->m_wallet_mutex);
        wallet::LegacyDataSPKM* data = w->EnsureLegacyDataKeyManager();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(w->LegacyKeyManager() != nullptr, c.full);
        // One manager fills six places in the active tables: three types on two sides.
        EXPECT_EQ(w->m_spk_managers.size(), 1u);
        for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
            EXPECT_EQ(w->ActiveKeyManager(type, false), data);
            EXPECT_EQ(w->ActiveKeyManager(type, true), data);
        }
        // The same manager stands on both sides, so there is no yes or no to give, and the answer
        // is an empty optional instead of false.
        EXPECT_EQ(w->IsInternalScriptPubKeyMan(data), std::nullopt);
        // A second set-up adds nothing.
        w->SetupLegacyKeyManager();
        EXPECT_EQ(w->m_spk_managers.size(), 1u);
    }
}

/** A stand-in manager: active wherever the test puts it, and never asked for keys. */
class StubManager : public wallet::ScriptPubKeyMan
{
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
    bool IsActiveScript(const CScript&) const override { return false; }
};

TEST_F(WalletKeyManagers, ChangeTypeChoice)
{
    const auto w = Wallet();
    // The wallet's change table will hold raw pointers to this object, which is destroyed before
    // the wallet.
    StubManager stub{*w};
    // Only the kind of each destination matters for the choice; the hashes and keys inside play no
    // part.
    const CTxDestination wpkh = WitnessV0KeyHash{uint160{}};
    const CTxDestination tr = WitnessV1Taproot{XOnlyPubKey{}};
    const CTxDestination sh = ScriptHash{uint160{}};
    const CTxDestination pkh = PKHash{uint160{}};
    // The ML-DSA recipient is expressed as a witness program of version 3 with 32 bytes, since it
    // has no destination type of its own here.
    const CTxDestination mldsa = WitnessUnknown{3, std::vector<unsigned char>(32, 1)};
    // The internal list says which types have a change manager in that row, and want is the type
    // that must come out.
    struct Case {
        const char* name;
        std::optional<OutputType> explicit_type;
        OutputType default_type;
        std::vector<OutputType> internal;
        std::vector<CTxDestination> recipients;
        OutputType want;
    };
    using OT = OutputType;
    // In the "first default type in order" row the default BECH32M has no manager, so the default
    // order is tried: MLDSA87 is missing, MLDSA44 is present and wins over BECH32. In the last row
    // nothing is available, yet a type still comes back; the missing manager only shows when an
    // address is requested.
    const std::vector<Case> cases{
        {"explicit wins", OT::LEGACY, OT::MLDSA87, {OT::MLDSA87}, {wpkh}, OT::LEGACY},
        {"ML-DSA default ignores a bech32 recipient", {}, OT::MLDSA87, {OT::MLDSA87, OT::BECH32}, {wpkh}, OT::MLDSA87},
        {"bech32 default follows it", {}, OT::BECH32, {OT::MLDSA87, OT::BECH32}, {wpkh}, OT::BECH32},
        {"taproot only with a bech32m default", {}, OT::MLDSA87, {OT::MLDSA87, OT::BECH32M}, {tr}, OT::MLDSA87},
        {"taproot with a bech32m default", {}, OT::BECH32M, {OT::MLDSA87, OT::BECH32M}, {tr}, OT::BECH32M},
        {"legacy default without its manager goes on", {}, OT::LEGACY, {OT::MLDSA44}, {}, OT::MLDSA44},
        {"legacy default with its manager", {}, OT::LEGACY, {OT::LEGACY, OT::MLDSA87}, {}, OT::LEGACY},
        {"script hash recipient", {}, OT::MLDSA87, {OT::MLDSA87, OT::P2SH_SEGWIT}, {sh}, OT::P2SH_SEGWIT},
        {"key hash recipient", {}, OT::MLDSA87, {OT::MLDSA87, OT::LEGACY}, {pkh}, OT::LEGACY},
        {"ML-DSA recipient notes nothing", {}, OT::BECH32, {OT::BECH32, OT::MLDSA87}, {mldsa}, OT::BECH32},
        {"only mldsa44 change", {}, OT::MLDSA87, {OT::MLDSA44, OT::BECH32}, {}, OT::MLDSA44},
        {"first default type in order", {}, OT::BECH32M, {OT::BECH32, OT::MLDSA44}, {}, OT::MLDSA44},
        {"no manager at all", {}, OT::MLDSA87, {}, {wpkh}, OT::MLDSA87},
    };
    LOCK(w->m_wallet_mutex);
    for (const Case& c : cases) {
        // Emptied for each row, otherwise managers from earlier rows would remain and change the
        // result.
        w->m_internal_spk_managers.clear();
        // The choice depends on whether an entry exists for a type, so one stub can stand in for
        // all of them.
        for (const OutputType type : c.internal) w->m_internal_spk_managers[type] = &stub;
        w->m_default_address_type = c.default_type;
        std::vector<wallet::CRecipient> recipients;
        for (const CTxDestination& dest : c.recipients) recipients.push_back({dest, 1000, false});
        EXPECT_EQ(w->ChooseChangeType(c.explicit_type, recipients), c.want) << c.name;
    }
    // Drops the pointers to the stub before it goes out of scope, so the wallet's destruction
    // cannot meet a dangling entry.
    w->m_internal_spk_managers.clear();
}

TEST_F(WalletKeyManagers, ReservedChangeDestinations)
{
    const auto w = Wallet();
    LOCK(w->m_wallet_mutex);
    wallet::WalletBatch batch{w->GetDatabase()};
    auto& spkm = w->SetupDescriptorScriptPubKeyMan(batch, FixedMasterKey(), OutputType::BECH32, /*internal=*/true);

    // Destroyed without Keep: the key goes back and is handed out again.
    CTxDestination first;
    {
        // The inner scope matters: leaving it runs the destructor, which returns a reservation
        // that was not kept.
        wallet::ReservedDestination reserved{w.get(), OutputType::BECH32};
        const auto dest = reserved.Reserve(true);
        ASSERT_TRUE(dest);
        first = *dest;
        const auto again = reserved.Reserve(true);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, first); // held: the same one without asking again
    }
    {
        wallet::ReservedDestination reserved{w.get(), OutputType::BECH32};
        // Getting the first address again shows that the earlier reservation really was returned.
        EXPECT_EQ(*reserved.Reserve(true), first);
        ASSERT_TRUE(reserved.Keep());
        // An index of -1 means nothing is held, so the destructor has nothing to return and the
        // kept address stays used.
        EXPECT_EQ(reserved.m_index, -1);
    }
    // Kept: the next one differs.
    const auto next = w->NewChangeDestination(OutputType::BECH32);
    ASSERT_TRUE(next);
    EXPECT_NE(*next, first);
    EXPECT_EQ(OutputTypeOfDestination(*next), OutputType::BECH32);
    // NewChangeDestination keeps what it hands out, so two calls in a row never give the same
    // address.
    EXPECT_NE(*w->NewChangeDestination(OutputType::BECH32), *next);

    struct Case {
        OutputType type;
        std::string error;
    };
    // Two different refusals: BECH32M is rejected as a type on this chain, while MLDSA87 is a
    // valid type for which this wallet has no change manager, as only BECH32 was set up.
    for (const Case& c : std::vector<Case>{{OutputType::BECH32M, "Address type is not valid on this chain."},
                                           {OutputType::MLDSA87, "Error: No mldsa87 addresses available."}}) {
        EXPECT_EQ(test::ErrorOf(w->NewChangeDestination(c.type)), c.error);
    }
    // A destination of another type is refused, and an error passes unchanged.
    EXPECT_EQ(test::ErrorOf(wallet::MatchRequestedType(*next, OutputType::MLDSA44)),
              "Error: Generated address is not the requested type.");
    // The incoming error must survive as it is; replacing it with the type mismatch message would
    // hide the real cause.
    EXPECT_EQ(test::ErrorOf(wallet::MatchRequestedType(util::Error{bilingual_str{"x", "x"}}, OutputType::BECH32)), "x");
    (void)spkm;
}

} // namespace

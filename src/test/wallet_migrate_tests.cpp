// The migration data of legacy key stores built with the legacy writers: loose keys, active and
// retired HD chains with and without split chains, watched and solvable scripts, and the stores
// and databases for which no data may come out (locked, an unreadable key, a failed write or
// commit), which must fail with a message rather than crash or commit anything.
//
// Then whole migrations of legacy files written byte by byte as btree files: what each kind of
// legacy wallet becomes, the refusals before anything changes, and a failure at each later stage,
// after which the legacy file, the wallet directory and the start-up setting must be as before.

#include <wallet/wallet.h>

#include <common/args.h>
#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <script/solver.h>
#include <test/util/btree_writer.h>
#include <test/util/child_log.h>
#include <test/util/ecc.h>
#include <test/util/log_capture.h>
#include <test/util/small_filesystem.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_load_records.h>
#include <test/util/wallet_migration.h>
#include <util/chaintype.h>
#include <util/hex.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/load.h>
#include <wallet/migrate.h>
#include <wallet/migrate_mark.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/wallet_registry.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

using wallet::CWallet;
using wallet::LegacyScriptPubKeyMan;
using wallet::MigrationData;

// The two rows that expect this text are a locked store and a stored key that will not decrypt. It
// is compared with starts_with, so a reason added behind it by the wallet does not fail the test.
const std::string UNABLE =
    "Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the wallet's passphrase if it "
    "is encrypted.";
// Stops right before the file name, because the path lies in a temporary directory that differs
// from run to run. Only the prefix can be compared.
const std::string UNWRITTEN = "Error: Unable to write the database file ";

// The secret is 0x22, thirty zero bytes and then n, so it is never zero and lies well below the
// curve order, which makes it a valid key for any n. Different values of n give different keys,
// and the same n gives the same key in every run. With compressed = false the secret is the same,
// but the public key serialises to 65 bytes instead of 33, so its key id differs too.
CKey KeyOf(unsigned char n, bool compressed = true)
{
    std::vector<unsigned char> secret(32, 0);
    secret[0] = 0x22;
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, compressed);
    return key;
}

std::string Hex(const CPubKey& pubkey) { return HexStr(std::span<const unsigned char>{pubkey.data(), pubkey.size()}); }

// Returns the public form of each manager's descriptor with the checksum cut off: "pk(02ab)#xyz"
// becomes "pk(02ab)", so expected texts can be built by hand. A text without '#' is kept whole,
// since find then gives npos. The order is that of descriptor_managers; a caller that does not
// want to depend on it sorts or counts.
std::vector<std::string> ManagerTexts(const MigrationData& data)
{
    std::vector<std::string> texts;
    for (const auto& spkm : data.descriptor_managers) {
        LOCK(spkm->m_lock);
        std::string text;
        EXPECT_TRUE(spkm->DescriptorText(text, /*priv=*/false));
        texts.push_back(text.substr(0, text.find('#')));
    }
    return texts;
}

// Exercises only the step that computes and stores the new managers, not the conversion of files.
// A test calls Legacy() to get an empty legacy wallet, fills it, notes ScriptPubKeySet(), calls
// Migrate() and compares. Legacy() replaces m_wallet, so a manager reference from an earlier call
// is dead after the next one; the table tests therefore take a new reference in each round.
class WalletMigrate : public ::testing::Test
{
protected:
    // The elliptic curve code must be started before a public key is derived, and the chain
    // parameters must be chosen before an extended key is encoded, because they decide its prefix.
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
    }

    /** A legacy wallet with its writable manager; `version` decides whether chains split. */
    LegacyScriptPubKeyMan& Legacy(uint64_t flags = 0, int version = wallet::FEATURE_CURRENT)
    {
        // The counter gives each wallet of a test its own path, so a table row never opens the
        // database of the row before. The wallet's name is "m" every time, which is why logged
        // lines are looked for with "[m] " in front.
        m_wallet = test::MakeTestWallet(m_dir / ("m" + std::to_string(m_files++)), nullptr, "m", &m_db);
        m_wallet->InitWalletFlags(flags);
        LOCK(m_wallet->m_wallet_mutex);
        // Set directly, before any key is generated: key generation asks the wallet for its
        // features, so a version below FEATURE_HD_SPLIT yields one chain where a current one
        // yields separate receiving and change chains.
        m_wallet->m_wallet_version = version;
        // A pool of two keeps key generation short while still deriving more than one index on a
        // chain.
        m_wallet->m_keypool_size = 2;
        return *m_wallet->EnsureLegacyKeyManager();
    }

    /** The manager's key generation set up as the wallet does it: under the wallet's lock, which
     *  comes before the manager's (the manager asks the wallet for its features). */
    bool SetupKeys(LegacyScriptPubKeyMan& legacy, bool force = false)
    {
        LOCK(m_wallet->m_wallet_mutex);
        return legacy.SetupKeyGeneration(force);
    }

    // Runs the migration step under the wallet's lock. An empty result means failure, with the
    // reason in `error`. It can be called again on the same wallet, which the locked case uses to
    // show that a failed attempt leaves the wallet usable.
    std::optional<MigrationData> Migrate(bilingual_str& error)
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->GetDescriptorsForLegacy(error);
    }

    /** Every script the legacy wallet owned is spendable by one of the new managers. */
    void ExpectAllCovered(const wallet::ScriptSet& legacy_scripts, const MigrationData& data)
    {
        // The set has to be taken before migrating, so that coverage is judged by what the legacy
        // manager owned. Only ISMINE_SPENDABLE counts: a manager that merely watches the script
        // does not cover it. A script nobody covers is printed in hex.
        for (const CScript& script : legacy_scripts) {
            const bool covered = std::any_of(data.descriptor_managers.begin(), data.descriptor_managers.end(),
                                             [&](const auto& spkm) { return spkm->IsMine(script) == wallet::ISMINE_SPENDABLE; });
            EXPECT_TRUE(covered) << HexStr(std::span<const unsigned char>{script.data(), script.size()});
        }
    }

    /** Records of `type` in the database. */
    size_t Records(const std::string& type)
    {
        wallet::WalletBatch batch{m_wallet->GetDatabase()};
        auto cursor = batch.GetDatabaseBatch().GetNewCursor();
        // A record's key starts with its type, serialised as a length byte and the characters. The
        // length is part of the prefix, so types that begin alike are not mixed up:
        // "walletdescriptor" is looked for behind the byte 16, "walletdescriptorkey" behind 19 and
        // "walletdescriptorckey" behind 20. Counting the first does not count the others.
        const std::string prefix = std::string(1, char(type.size())) + type;
        size_t n = 0;
        while (cursor) {
            DataStream key, value;
            if (cursor->Next(key, value) != wallet::DatabaseCursor::Status::MORE) break;
            n += std::string(reinterpret_cast<const char*>(key.data()), key.size()).starts_with(prefix);
        }
        return n;
    }

    // Declared before the wallet and so destroyed after it: the wallet lets go of its database
    // files before their directory is removed.
    test::TempDir m_dir;
    int m_files{0};
    // Not owned here. Each Legacy() call points it at the new wallet's database, so failures have
    // to be set up after that call, not before.
    test::FaultyDatabase* m_db{nullptr};
    std::unique_ptr<CWallet> m_wallet;
};

// Key generation is never set up, so there is no seed and no HD chain. The master key in the
// result must then be invalid, and each imported key must get one combo() manager of its own.
TEST_F(WalletMigrate, WithoutSeedOnlyLooseKeys)
{
    LegacyScriptPubKeyMan& legacy = Legacy();
    const CKey compressed = KeyOf(1), uncompressed = KeyOf(2, false);
    ASSERT_TRUE(m_wallet->ImportPrivKeyList({{compressed.GetPubKey().GetID(), compressed},
                                             {uncompressed.GetPubKey().GetID(), uncompressed}},
                                            1234));
    const wallet::ScriptSet before = legacy.ScriptPubKeySet();

    bilingual_str error;
    const std::optional<MigrationData> data = Migrate(error);
    ASSERT_TRUE(data.has_value()) << error.original;
    EXPECT_FALSE(data->hd_master_key.key.IsValid());
    EXPECT_TRUE(data->watchonly_descriptors.empty());
    EXPECT_TRUE(data->solvable_descriptors.empty());

    // Metadata without a stored origin: the origin is the key id's first four bytes.
    std::vector<std::string> expected;
    for (const CKey& key : {compressed, uncompressed}) {
        const CKeyID id = key.GetPubKey().GetID();
        // A loose key has no derivation path, so the origin is just the eight hex digits of the
        // fingerprint, as in "combo([fingerprint]pubkey)". The uncompressed key appears with its
        // full 130 hex digits, because its scripts hash that form of the key.
        expected.push_back("combo([" + HexStr(std::span<const unsigned char>{id.begin(), 4}) + "]" + Hex(key.GetPubKey()) + ")");
    }
    std::vector<std::string> texts = ManagerTexts(*data);
    // The order of the managers is no part of what is tested, so both lists are sorted before they
    // are compared.
    std::sort(texts.begin(), texts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
    for (const auto& spkm : data->descriptor_managers) {
        LOCK(spkm->m_lock);
        // This is the timestamp given to the import. Carrying it over matters, because a
        // descriptor's creation time bounds how far back a rescan has to look.
        EXPECT_EQ(spkm->CopyWalletDescriptor().creation_time, 1234);
        EXPECT_TRUE(spkm->HasPrivateKeys());
    }
    ExpectAllCovered(before, *data);
    // The new managers' keys were committed.
    EXPECT_EQ(Records("walletdescriptorkey"), 2u);
}

// Each round has an active and a retired chain set, made by two calls of SetupKeys. The test tells
// their managers apart by text: the active ones carry the extended public key of the returned
// master key, the retired ones another.
TEST_F(WalletMigrate, EveryChainGetsItsOwnManagers)
{
    const struct {
        std::string name;
        int version;
        // Managers for the active and the retired seed together. With split chains each seed has a
        // receiving and a change chain, 2 x 2 = 4; before them it has one chain, 2 x 1 = 2. The
        // two seed keys come on top, so 6 and 4 managers are expected in all.
        size_t chain_managers;
    } cases[] = {
        {"split chains", wallet::FEATURE_CURRENT, 4},
        {"before split chains", wallet::FEATURE_HD_CHAIN, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyScriptPubKeyMan& legacy = Legacy(0, c.version);
        ASSERT_TRUE(SetupKeys(legacy));
        const uint160 retired = legacy.ActiveHDChain().seed_id;
        // A new seed retires the first chain; its keys stay in the store.
        ASSERT_TRUE(SetupKeys(legacy, /*force=*/true));
        ASSERT_EQ(legacy.InactiveHDChains().size(), 1u);
        const wallet::ScriptSet before = legacy.ScriptPubKeySet();

        bilingual_str error;
        const std::optional<MigrationData> data = Migrate(error);
        ASSERT_TRUE(data.has_value()) << error.original;
        ASSERT_TRUE(data->hd_master_key.key.IsValid());
        // Descriptors of the active seed begin with this key. It is the only thing that tells them
        // from those of the retired seed, whose paths are the same.
        const std::string active_xpub = EncodeExtendedPubKey(data->hd_master_key.ToExtPubKey());

        // The two seed keys are loose keys; the chains' derived keys are not.
        const std::vector<std::string> texts = ManagerTexts(*data);
        ASSERT_EQ(texts.size(), 2 + c.chain_managers);
        size_t loose = 0, active = 0, inactive = 0;
        for (const std::string& text : texts) {
            if (text.find("/0h/") == std::string::npos) {
                ++loose;
            } else if (text.starts_with("combo(" + active_xpub + "/0h/")) {
                ++active;
            } else {
                ++inactive;
            }
        }
        EXPECT_EQ(loose, 2u);
        EXPECT_EQ(active, c.chain_managers / 2);
        EXPECT_EQ(inactive, c.chain_managers / 2);
        // The receiving chain, 0h/0h, exists in either version. The change chain, 0h/1h, may
        // appear only where chains are split; in the older version change addresses come from the
        // receiving chain, and a second manager would stand for keys that were never derived.
        EXPECT_NE(std::count(texts.begin(), texts.end(), "combo(" + active_xpub + "/0h/0h/*h)"), 0);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "combo(" + active_xpub + "/0h/1h/*h)"),
                  c.version >= wallet::FEATURE_HD_SPLIT ? 1 : 0);
        // The receiving range reaches the chain's counter.
        // Read before any new manager's lock is taken: the legacy manager's lock comes first.
        const auto external_counter = static_cast<int32_t>(legacy.ActiveHDChain().nExternalChainCounter);
        for (const auto& spkm : data->descriptor_managers) {
            LOCK(spkm->m_lock);
            const auto wd = spkm->CopyWalletDescriptor();
            std::string text;
            ASSERT_TRUE(spkm->DescriptorText(text, false));
            // This text comes straight from DescriptorText and still has its checksum, so it is
            // matched by its beginning, unlike the texts from ManagerTexts.
            if (text.starts_with("combo(" + active_xpub + "/0h/0h/*h)")) {
                // The counter is the next index to derive and the range's end is exclusive, so
                // ending the range there takes in what was derived so far: with a counter of 2,
                // the indexes 0 and 1. A shorter range would lose addresses already handed out.
                EXPECT_EQ(wd.range_end, external_counter);
            }
        }
        EXPECT_FALSE(retired.IsNull());
        ExpectAllCovered(before, *data);
    }
}

// The same watched script must end in different places. A wallet with private keys may not hold it
// beside its own, so it is listed for a companion; a wallet without private keys has nothing but
// such scripts and keeps it as one of its own managers.
TEST_F(WalletMigrate, WatchedAndSolvableScripts)
{
    const CPubKey foreign = KeyOf(9).GetPubKey();
    // A bare public key script, which is described by pk() rather than by an address form such as
    // pkh().
    const CScript watched = RawPubKeyScript(foreign);
    const struct {
        std::string name;
        uint64_t flags;
    } cases[] = {
        {"wallet with private keys", 0},
        {"wallet without private keys", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyScriptPubKeyMan& legacy = Legacy(c.flags);
        // The odd time 777 can be recognised later, either as the second half of a watch-only
        // entry or as the creation time of the manager.
        ASSERT_TRUE(legacy.AddWatchOnlyScript(watched, 777));
        CScript redeem;
        if (c.flags == 0) {
            // One of our keys in a 1-of-2 with a foreign key: solvable, but never owned.
            const CKey ours = KeyOf(3);
            ASSERT_TRUE(m_wallet->ImportPrivKeyList({{ours.GetPubKey().GetID(), ours}}, 5));
            redeem = MultisigScript(1, {ours.GetPubKey(), foreign}, /*sorted=*/false);
            ASSERT_TRUE(legacy.AddCScript(redeem));
        }

        bilingual_str error;
        const std::optional<MigrationData> data = Migrate(error);
        ASSERT_TRUE(data.has_value()) << error.original;
        const std::string pk = "pk(" + Hex(foreign) + ")";
        const std::vector<std::string> texts = ManagerTexts(*data);
        if (c.flags == 0) {
            ASSERT_EQ(data->watchonly_descriptors.size(), 1u);
            // Entries in this list are matched by their beginning because they may carry a
            // checksum, while the texts from ManagerTexts have theirs removed and can be compared
            // whole.
            EXPECT_TRUE(data->watchonly_descriptors[0].first.starts_with(pk)) << data->watchonly_descriptors[0].first;
            EXPECT_EQ(data->watchonly_descriptors[0].second, 777);
            // The script must move, not be copied: a manager for it in the main wallet would mix
            // watched coins with spendable ones.
            EXPECT_EQ(std::count(texts.begin(), texts.end(), pk), 0);
            // The list is searched rather than compared as a whole, because only the sh() form of
            // the multisig script is required here.
            const bool solvable_p2sh = std::any_of(
                data->solvable_descriptors.begin(), data->solvable_descriptors.end(),
                [](const auto& entry) { return entry.first.starts_with("sh(multi(1,"); });
            EXPECT_TRUE(solvable_p2sh);
        } else {
            // Without private keys the watched script becomes a key-less manager.
            EXPECT_TRUE(data->watchonly_descriptors.empty());
            // Comparing the whole list also shows that no further manager was made for this script
            // or for keys the wallet does not have.
            ASSERT_EQ(texts, std::vector<std::string>{pk});
            LOCK(data->descriptor_managers[0]->m_lock);
            EXPECT_FALSE(data->descriptor_managers[0]->HasPrivateKeys());
            EXPECT_EQ(data->descriptor_managers[0]->CopyWalletDescriptor().creation_time, 777);
        }
    }
}

// Each row breaks the migration at a different point: no key to decrypt with, a secret that does
// not decrypt, a refused write and a refused commit. The checks after it are the same for all: no
// data, the right message, no descriptor records and an empty script cache.
TEST_F(WalletMigrate, FailuresGiveNoDataAndCommitNothing)
{
    // Used both to encrypt the stored secrets and, put straight into the wallet, to unlock it.
    // This way no passphrase has to be stretched into a key, and the test decides by one
    // assignment whether the wallet is locked.
    const CKeyingMaterial master(32, 0x5a);
    // The initialisation vector is derived from the public key, so a secret encrypted here can be
    // decrypted only together with the same public key.
    const auto encrypted = [&](const CKey& key) {
        std::vector<unsigned char> out;
        const CKeyingMaterial plain{key.begin(), key.end()};
        EXPECT_TRUE(wallet::EncryptWalletSecret(master, plain, wallet::WalletKeyIvSource(key.GetPubKey()), out));
        return out;
    };
    const struct {
        std::string name;
        bool encrypted;
        bool unlocked;
        bool bad_ckey;
        std::string fail_type;
        bool fail_commit;
        std::string logged;
        // What the error starts with: a write that failed is named as one, never as a passphrase.
        std::string error;
    } cases[] = {
        {"locked", true, false, false, "", false, "", UNABLE},
        {"undecryptable ckey", true, true, true, "", false, "Internal bug detected: ", UNABLE},
        {"descriptor key write fails", false, false, false, "walletdescriptorkey", false,
         "Error generating descriptors for migration, cannot write descriptor data", UNWRITTEN},
        {"commit fails", false, false, false, "", true,
         "Error generating descriptors for migration, cannot commit db transaction", UNWRITTEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyScriptPubKeyMan& legacy = Legacy();
        if (c.encrypted) {
            LOCK(m_wallet->m_wallet_mutex);
            // An empty master key record is enough to make the wallet count as encrypted. Its
            // contents are never used, because the test sets the key material itself instead of
            // unlocking with a passphrase.
            m_wallet->LoadMasterKey(1, wallet::CMasterKey{});
            for (unsigned char n : {4, 5}) {
                const CKey key = KeyOf(n);
                // In the bad row key 4 is good and key 5 is not. The 48 bytes have the length a
                // real encrypted secret has, 32 bytes plus one 16-byte block of padding, so the
                // length does not give them away and the failure comes from decrypting.
                const std::vector<unsigned char> secret =
                    c.bad_ckey && n == 5 ? std::vector<unsigned char>(48, 0x01) : encrypted(key);
                ASSERT_TRUE(legacy.LoadCryptedKey(key.GetPubKey(), secret, true));
            }
            // The locked row skips this and leaves the key material empty.
            if (c.unlocked) m_wallet->m_master_key_material = master;
        } else {
            const CKey key = KeyOf(6);
            ASSERT_TRUE(m_wallet->ImportPrivKeyList({{key.GetPubKey().GetID(), key}}, 1));
        }
        // The failures are switched on only now, after the legacy keys are stored. Set any earlier
        // they would hit the import above instead of the migration.
        m_db->fail_type = c.fail_type;
        m_db->log.fail_commit = c.fail_commit;

        test::LogCapture log;
        bilingual_str error;
        EXPECT_FALSE(Migrate(error).has_value());
        EXPECT_TRUE(error.original.starts_with(c.error)) << error.original;
        if (!c.logged.empty()) {
            EXPECT_NE(log.Text().find("[m] " + c.logged), std::string::npos) << log.Text();
        }
        // Switched off again before the database is read, so the counts below show what the failed
        // run left behind.
        m_db->fail_type.clear();
        m_db->log.fail_commit = false;
        // Neither type may remain. The key write that fails belongs to a transaction, so a
        // descriptor record written earlier in it has to vanish as well, or the wallet would later
        // load a descriptor without its key.
        EXPECT_EQ(Records("walletdescriptorkey"), 0u);
        EXPECT_EQ(Records("walletdescriptor"), 0u);
        // The managers that were given up are no longer in the wallet's script cache.
        {
            LOCK(m_wallet->m_wallet_mutex);
            EXPECT_TRUE(m_wallet->m_script_spk_cache.empty());
        }
        // Only the "locked" row gets here. Its two keys must give two managers, and their records
        // must be of the encrypted type although the wallet is unlocked at that moment.
        if (c.encrypted && !c.unlocked) {
            // Once unlocked, the same wallet migrates, its keys encrypted in the new managers.
            m_wallet->m_master_key_material = master;
            const std::optional<MigrationData> data = Migrate(error);
            ASSERT_TRUE(data.has_value());
            EXPECT_EQ(data->descriptor_managers.size(), 2u);
            EXPECT_TRUE(data->descriptor_managers[0]->HasEncryptedKeys());
            EXPECT_EQ(Records("walletdescriptorckey"), 2u);
        }
    }
}

// Whole migrations.

using wallet::MigrationResult;
using RecordPairs = std::vector<std::pair<std::string, std::string>>;

// The same whole text is expected for a wallet that has just been migrated, for a loaded
// descriptor wallet and for one that is not loaded.
const std::string ALREADY_DESCRIPTOR = "Error: This wallet is already a descriptor wallet";
// A missing and a wrong passphrase share this text; a passphrase with a zero byte in it gets a
// longer one.
const std::string WRONG_PASSPHRASE =
    "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect.";

using test::FileBytes;
using test::Names;
using test::Paying;
using test::Tree;
using WalletMigration = test::WalletMigrationFixture;

// One wallet holds all three kinds of scripts at once: its own, a watched one and a multisig it
// can solve but does not own. The test then follows each script, label and transaction to the main
// wallet, the watch-only companion or the solvables companion.
TEST_F(WalletMigration, HDWalletWithLabelsWatchedAddressAndTransactions)
{
    const CKey foreign = KeyOf(40);
    const CScript watched = ScriptForDestination(PKHash{foreign.GetPubKey()});
    const CScript stranger = ScriptForDestination(PKHash{KeyOf(41).GetPubKey()});
    // Filled in by the lambda below through references, since the addresses exist only once the
    // legacy wallet has made its keys. The lambda has run by the time WriteLegacyWallet returns.
    // An ASSERT that fails inside it leaves just the lambda, not the test.
    CScript mine;
    CKeyID master_id;
    CTxDestination alice;
    CTransactionRef to_me, to_watched, to_both;
    const fs::path file = WriteLegacyWallet("hd", [&](CWallet& w, LegacyScriptPubKeyMan& legacy) {
        ASSERT_TRUE(legacy.SetupKeyGeneration());
        CKey seed;
        ASSERT_TRUE(legacy.GetKey(CKeyID{legacy.ActiveHDChain().seed_id}, seed));
        CExtKey master;
        // Repeats the step from seed key to BIP32 master key, so the fingerprint expected in the
        // new descriptors is worked out independently of the migration. It is the first four bytes
        // of this key's id.
        master.SetMasterSeed(std::as_bytes(std::span{seed.begin(), seed.size()}));
        master_id = master.key.GetPubKey().GetID();
        auto dest = w.NewReceiveDestination(OutputType::BECH32, "alice");
        ASSERT_TRUE(dest) << util::ErrorString(dest).original;
        alice = *dest;
        mine = ScriptForDestination(alice);
        ASSERT_TRUE(WITH_LOCK(w.m_wallet_mutex,
                              return w.ImportScriptPubKeyList("watched", {watched}, /*have_solving_data=*/false,
                                                              /*apply_label=*/true, 100)));
        // Solvable with one of our keys, but never watched.
        CPubKey ours;
        // The address is of type BECH32, so the variant holds a WitnessV0KeyHash; for another
        // address type std::get would throw.
        ASSERT_TRUE(legacy.GetPubKey(KeyIdOfWitnessKeyHash(std::get<WitnessV0KeyHash>(alice)), ours));
        ASSERT_TRUE(legacy.AddCScript(MultisigScript(1, {ours, foreign.GetPubKey()}, /*sorted=*/false)));
        CTxDestination stranger_dest;
        ASSERT_TRUE(ExtractDestination(stranger, stranger_dest));
        // An entry for somebody else's address, which no wallet here owns. It tests the rule for
        // entries that cannot be assigned to one side.
        ASSERT_TRUE(w.SetAddressBookEntry(stranger_dest, "shop", wallet::AddressPurpose::SEND));
        to_me = Paying({mine}, 2, 70'000);
        to_watched = Paying({watched}, 3, 20'000);
        // Pays 5,000 to each side in one transaction. Both wallets need it to know their own
        // output, so it has to be copied, while the two transactions above belong to one side
        // each.
        to_both = Paying({mine, watched}, 4, 5'000);
        StoreTx(w, to_me, 0);
        StoreTx(w, to_watched, 1);
        StoreTx(w, to_both, 2);
    }, wallet::WALLET_FLAG_KEY_ORIGIN_METADATA | wallet::WALLET_FLAG_AVOID_REUSE);

    const util::Result<MigrationResult> res = Migrate("hd");
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    EXPECT_EQ(res->wallet_name, "hd");
    ASSERT_TRUE(res->wallet);
    ASSERT_TRUE(res->watchonly_wallet);
    EXPECT_EQ(res->watchonly_wallet->m_name, "hd_watchonly");
    ASSERT_TRUE(res->solvables_wallet);
    EXPECT_EQ(res->solvables_wallet->m_name, "hd_solvables");
    const CWallet& main = *res->wallet;
    const CWallet& wo = *res->watchonly_wallet;
    EXPECT_TRUE(main.IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS));
    for (const CWallet* companion : std::vector<const CWallet*>{&wo, res->solvables_wallet.get()}) {
        EXPECT_TRUE(companion->IsWalletFlagSet(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS));
        EXPECT_TRUE(companion->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET));
        // Inherited from the legacy wallet.
        EXPECT_TRUE(companion->IsWalletFlagSet(wallet::WALLET_FLAG_KEY_ORIGIN_METADATA));
        EXPECT_TRUE(companion->IsWalletFlagSet(wallet::WALLET_FLAG_AVOID_REUSE));
    }
    // The main wallet and its two companions; the legacy wallet object may not remain in the list
    // beside them.
    EXPECT_EQ(wallet::ListLoadedWallets(m_context).size(), 3u);

    // The backup sits beside the converted database and is the legacy file byte for byte.
    EXPECT_EQ(res->backup_path.parent_path(), m_wallets / "hd");
    EXPECT_TRUE(fs::PathToString(res->backup_path.filename()).starts_with("hd_"));
    EXPECT_TRUE(wallet::IsBDBFile(res->backup_path));
    // This is the path the legacy file was written to: the conversion replaces the file in place,
    // so the wallet is still found under its name, while the backup keeps the old format.
    EXPECT_TRUE(wallet::IsSQLiteFile(file));

    {
        LOCK(main.m_wallet_mutex);
        // Six default descriptors, all from the legacy wallet's own master key.
        const std::string fingerprint = HexStr(std::span<const unsigned char>{master_id.begin(), 4});
        const std::set<wallet::ScriptPubKeyMan*> active = main.ActiveKeyManagers();
        EXPECT_EQ(active.size(), 6u);
        for (wallet::ScriptPubKeyMan* spkm : active) {
            auto* desc = dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(spkm);
            ASSERT_NE(desc, nullptr);
            LOCK(desc->m_lock);
            std::string text;
            ASSERT_TRUE(desc->DescriptorText(text, /*priv=*/false));
            EXPECT_NE(text.find("[" + fingerprint + "/"), std::string::npos) << text;
        }
        EXPECT_EQ(main.IsMineScript(mine), wallet::ISMINE_SPENDABLE);
        // A script that both wallets owned would have its coins counted twice by anyone who adds
        // up the balances.
        EXPECT_EQ(main.IsMineScript(watched), wallet::ISMINE_NO);
        // Its own transactions stay; the watched-only one moved.
        EXPECT_TRUE(main.FindWalletTx(to_me->GetHash()));
        EXPECT_TRUE(main.FindWalletTx(to_both->GetHash()));
        EXPECT_FALSE(main.FindWalletTx(to_watched->GetHash()));
        const wallet::AddressBookEntry* alice_entry = main.LookupAddressBookEntry(alice);
        ASSERT_NE(alice_entry, nullptr);
        EXPECT_EQ(alice_entry->GetLabel(), "alice");
    }
    {
        LOCK(wo.m_wallet_mutex);
        // Only whether the script is owned is asked here, not as which kind, since this wallet has
        // no private keys to spend with.
        EXPECT_NE(wo.IsMineScript(watched), wallet::ISMINE_NO);
        EXPECT_FALSE(wo.FindWalletTx(to_me->GetHash()));
        EXPECT_TRUE(wo.FindWalletTx(to_watched->GetHash()));
        EXPECT_TRUE(wo.FindWalletTx(to_both->GetHash()));
        CTxDestination watched_dest, stranger_dest;
        ASSERT_TRUE(ExtractDestination(watched, watched_dest));
        ASSERT_TRUE(ExtractDestination(stranger, stranger_dest));
        const wallet::AddressBookEntry* watched_entry = wo.LookupAddressBookEntry(watched_dest);
        ASSERT_NE(watched_entry, nullptr);
        EXPECT_EQ(watched_entry->GetLabel(), "watched");
        // A send entry is copied and stays.
        ASSERT_NE(wo.LookupAddressBookEntry(stranger_dest), nullptr);
        LOCK(main.m_wallet_mutex);
        EXPECT_NE(main.LookupAddressBookEntry(stranger_dest), nullptr);
        EXPECT_EQ(main.LookupAddressBookEntry(watched_dest), nullptr);
    }

    // The amounts each side owns add up to what the legacy wallet had.
    CAmount spendable = 0, watch_only = 0;
    for (const CTransactionRef& tx : {to_me, to_watched, to_both}) {
        for (const CTxOut& out : tx->vout) {
            // One wallet lock at a time: two wallets have no order between their locks.
            if (WITH_LOCK(main.m_wallet_mutex, return main.IsMineOutput(out)) == wallet::ISMINE_SPENDABLE) {
                spendable += out.nValue;
            }
            if (WITH_LOCK(wo.m_wallet_mutex, return wo.IsMineOutput(out)) != wallet::ISMINE_NO) watch_only += out.nValue;
        }
    }
    EXPECT_EQ(spendable, 75'000);
    EXPECT_EQ(watch_only, 25'000);

    // The companions load at start-up, and the migrated wallet with them.
    EXPECT_EQ(Names(m_chain.stored["wallet"]), (std::vector<std::string>{"hd_watchonly", "hd_solvables", "hd"}));

    // Migrated once, it refuses a second time, staying loaded.
    const util::Result<MigrationResult> again = Migrate("hd");
    ASSERT_FALSE(again);
    EXPECT_EQ(util::ErrorString(again).original, ALREADY_DESCRIPTOR);
    EXPECT_TRUE(wallet::FindLoadedWallet(m_context, "hd"));
}

// None of these needs a companion, and each keeps its name. They differ in how many active
// managers they end with.
TEST_F(WalletMigration, KindsOfLegacyWallets)
{
    const CScript watched = ScriptForDestination(PKHash{KeyOf(50).GetPubKey()});
    // A wallet with a loose key can hold private keys but has no seed, so it is given a new one
    // and the six default descriptors. The blank wallet and the one without private keys must get
    // none: the first is meant to stay empty, the second cannot hold the keys. The third keeps its
    // watched script itself, because the flag already makes it a watch-only wallet.
    const struct {
        std::string name;
        uint64_t flags;
        Fill fill;
        size_t active_managers;
        bool main_keeps_name; // false: the watch-only companion takes the main slot
    } cases[] = {
        {"loose", 0,
         [](CWallet& w, LegacyScriptPubKeyMan&) {
             const CKey key = KeyOf(51);
             ASSERT_TRUE(w.ImportPrivKeyList({{key.GetPubKey().GetID(), key}}, 10));
         },
         6, true},
        {"blank", wallet::WALLET_FLAG_BLANK_WALLET, nullptr, 0, true},
        {"watchonly", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS,
         [&](CWallet& w, LegacyScriptPubKeyMan&) {
             ASSERT_TRUE(
                 WITH_LOCK(w.m_wallet_mutex, return w.ImportScriptPubKeyList("seen", {watched}, false, true, 100)));
             StoreTx(w, Paying({watched}, 9), 0);
         },
         0, true},
    };
    // Each row's name doubles as the wallet's name. The wallets stay loaded from row to row, which
    // works because the names differ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteLegacyWallet(c.name, c.fill, c.flags);
        const util::Result<MigrationResult> res = Migrate(c.name);
        ASSERT_TRUE(res) << util::ErrorString(res).original;
        ASSERT_TRUE(res->wallet);
        EXPECT_EQ(res->wallet_name, c.name);
        EXPECT_FALSE(res->watchonly_wallet);
        EXPECT_FALSE(res->solvables_wallet);
        LOCK(res->wallet->m_wallet_mutex);
        EXPECT_TRUE(res->wallet->IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS));
        EXPECT_EQ(res->wallet->ActiveKeyManagers().size(), c.active_managers);
    }
}

TEST_F(WalletMigration, WatchOnlyWalletWithTransactionsBecomesItsCompanion)
{
    // Nothing but a watched address: nothing is left of the wallet's own, so its files go, its
    // start-up entry with them, and the companion takes the main slot. The transaction also pays
    // a stranger, whose paid-to entry is rebuilt at every load and holds nothing to migrate.
    const CScript watched = ScriptForDestination(PKHash{KeyOf(60).GetPubKey()});
    const CScript stranger = ScriptForDestination(PKHash{KeyOf(61).GetPubKey()});
    const CTransactionRef tx = Paying({watched, stranger}, 6);
    // The legacy name is in the start-up list beforehand. Otherwise the check for the list below
    // could not tell an entry that was replaced from one that was never there.
    m_chain.stored["wallet"] = common::SettingsValue{common::SettingsValue::VARR};
    m_chain.stored["wallet"].Append(common::SettingsValue{"only"});
    const fs::path file = WriteLegacyWallet("only", [&](CWallet& w, LegacyScriptPubKeyMan&) {
        ASSERT_TRUE(WITH_LOCK(w.m_wallet_mutex, return w.ImportScriptPubKeyList("seen", {watched}, false, true, 100)));
        StoreTx(w, tx, 0);
    });
    const util::Result<MigrationResult> res = Migrate("only");
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    ASSERT_TRUE(res->wallet);
    // The companion is returned in `wallet`, with its own name, and `watchonly_wallet` is empty. A
    // caller must therefore use the returned name rather than the one it asked for.
    EXPECT_EQ(res->wallet_name, "only_watchonly");
    EXPECT_EQ(res->wallet->m_name, "only_watchonly");
    EXPECT_FALSE(res->watchonly_wallet);
    EXPECT_FALSE(fs::exists(file));
    // The folder itself stays, because the backup lies in it. With the converted file gone it is
    // what is left of the legacy wallet under the old name.
    EXPECT_EQ(Backups(m_wallets / "only").size(), 1u);
    EXPECT_EQ(Names(m_chain.stored["wallet"]), std::vector<std::string>{"only_watchonly"});
    EXPECT_FALSE(wallet::FindLoadedWallet(m_context, "only"));
    LOCK(res->wallet->m_wallet_mutex);
    EXPECT_TRUE(res->wallet->FindWalletTx(tx->GetHash()));
}

// The refusals come first and share one file: since each must leave it unchanged, the successful
// migration at the end runs on the very same bytes.
TEST_F(WalletMigration, EncryptedWalletPassphrases)
{
    const SecureString passphrase{"correct horse"};
    const fs::path file = WriteLegacyWallet("enc", [&](CWallet& w, LegacyScriptPubKeyMan& legacy) {
        ASSERT_TRUE(legacy.SetupKeyGeneration());
        const CKey key = KeyOf(70);
        ASSERT_TRUE(w.ImportPrivKeyList({{key.GetPubKey().GetID(), key}}, 10));
        ASSERT_TRUE(w.EncryptWallet(passphrase));
    });
    // Both snapshots are taken after the wallet is written and before the first attempt, and every
    // refusal is compared with them.
    const std::vector<unsigned char> original = FileBytes(file);
    const std::set<std::string> tree = Tree(m_wallets);

    // The last passphrase needs its explicit length: 13 characters, a zero byte and an 'x' make
    // 15. Built from the literal alone, the string would end at the zero byte and be the correct
    // passphrase.
    const struct {
        std::string name;
        std::string passphrase;
        std::string error;
    } refusals[] = {
        {"missing", "", WRONG_PASSPHRASE},
        {"wrong", "wrong horse", WRONG_PASSPHRASE},
        {"with a zero byte", std::string{"correct horse\0x", 15},
         "Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a null "
         "character (ie - a zero byte). If this passphrase was set with a version of this software prior to 25.0, "
         "please try again with only the characters up to — but not including — the first null character."},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        const util::Result<MigrationResult> res = Migrate("enc", r.passphrase);
        ASSERT_FALSE(res);
        EXPECT_EQ(util::ErrorString(res).original, r.error);
        EXPECT_EQ(FileBytes(file), original);
        // A refused attempt may already have made its backup. It is removed so that the comparison
        // shows whether anything else changed, and so that the next row starts from the same
        // directory.
        for (const fs::path& backup : Backups(file.parent_path())) fs::remove(backup);
        EXPECT_EQ(Tree(m_wallets), tree);
    }

    const util::Result<MigrationResult> res = Migrate("enc", "correct horse");
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    CWallet& main = *res->wallet;
    // The passphrase was given for the migration only; the wallet that comes out of it is locked
    // like any encrypted wallet that was just loaded.
    EXPECT_TRUE(main.IsWalletLocked());
    {
        LOCK(main.m_wallet_mutex);
        EXPECT_TRUE(main.HasEncryptedKeys());
        for (wallet::ScriptPubKeyMan* spkm : main.AllKeyManagers()) {
            auto* desc = dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(spkm);
            ASSERT_NE(desc, nullptr);
            // Every key, migrated or new, is stored under the master key only.
            if (desc->HasPrivateKeys()) {
                EXPECT_TRUE(desc->HasEncryptedKeys());
            }
        }
    }
    // The database is asked as well as the managers: a private key written in the clear would
    // still be in the file even if the loaded managers held it encrypted.
    EXPECT_TRUE(test::RecordsOf(main.GetDatabase(), "walletdescriptorkey").empty());
    EXPECT_FALSE(test::RecordsOf(main.GetDatabase(), "walletdescriptorckey").empty());
    EXPECT_FALSE(test::RecordsOf(main.GetDatabase(), "mkey").empty());
    EXPECT_TRUE(main.UnlockWithPassphrase(passphrase));
}

// An unnamed wallet has no name to build others from, so "default_wallet" stands in for the
// companion and for the backup. Its file lies directly in the wallet directory, and so does the
// backup.
TEST_F(WalletMigration, UnnamedWalletAndNames)
{
    const CScript watched = ScriptForDestination(PKHash{KeyOf(80).GetPubKey()});
    WriteLegacyWallet("", [&](CWallet& w, LegacyScriptPubKeyMan& legacy) {
        ASSERT_TRUE(legacy.SetupKeyGeneration());
        ASSERT_TRUE(WITH_LOCK(w.m_wallet_mutex, return w.ImportScriptPubKeyList("seen", {watched}, false, true, 100)));
    });
    // Taken before the migration in whole seconds, the same unit as in the backup's name, so
    // together with the time afterwards it bounds the stamp on both sides, ends included.
    const int64_t before = GetTimeSeconds();
    const util::Result<MigrationResult> res = Migrate("");
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    EXPECT_EQ(res->wallet_name, "");
    ASSERT_TRUE(res->watchonly_wallet);
    EXPECT_EQ(res->watchonly_wallet->m_name, "default_wallet_watchonly");
    EXPECT_EQ(res->backup_path.parent_path(), m_wallets);
    const std::string backup = fs::PathToString(res->backup_path.filename());
    ASSERT_TRUE(backup.starts_with("default_wallet_")) << backup;
    // The name is "default_wallet_", 15 characters, then the seconds, then ".legacy.bak", 11
    // characters. Cutting 15 off the front and 11 off the back leaves the number.
    const int64_t stamp = std::stoll(backup.substr(15, backup.size() - 15 - 11));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, GetTimeSeconds());

    // The prefix is the last component of the path once it is normalised: a trailing slash or a
    // "." does not matter, and neither does a path outside the wallet directory. Without this,
    // such a name would put separators into the backup's file name.
    EXPECT_EQ(wallet::BackupPrefix(m_wallets, "sub/name/"), "name");
    EXPECT_EQ(wallet::BackupPrefix(m_wallets, "sub/./name"), "name");
    EXPECT_EQ(wallet::BackupPrefix(m_wallets, fs::PathToString(m_dir / "elsewhere" / "abs")), "abs");
    EXPECT_EQ(wallet::BackupPrefix(m_wallets, ""), "default_wallet");
}

// Here the legacy wallet is a plain file named "bare" and not a folder with a wallet.dat in it.
// The same path has to turn from a file into a directory.
TEST_F(WalletMigration, BareLegacyFileBecomesADirectoryWithItsBackup)
{
    const fs::path file = WriteLegacyWallet("bare", [](CWallet&, LegacyScriptPubKeyMan& legacy) {
        ASSERT_TRUE(legacy.SetupKeyGeneration());
    }, 0, /*bare=*/true);
    // Has to be read now: after the migration `file` is a directory, and only the backup still has
    // these bytes.
    const std::vector<unsigned char> original = FileBytes(file);
    const util::Result<MigrationResult> res = Migrate("bare");
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    EXPECT_TRUE(fs::is_directory(m_wallets / "bare"));
    EXPECT_EQ(res->backup_path.parent_path(), m_wallets / "bare");
    EXPECT_EQ(FileBytes(res->backup_path), original);
    // A backup first made beside the bare file must have been moved into the new folder, with none
    // left in the wallet directory.
    EXPECT_TRUE(Backups(m_wallets).empty());
}

// Three kinds of refusal: a wallet that already has descriptors, a name with no wallet behind it
// and a legacy file that cannot be read. The directory listing is compared after each attempt on a
// wallet that is not loaded.
TEST_F(WalletMigration, RefusalsBeforeAnythingChanges)
{
    // A descriptor wallet, loaded or not, and names that are no wallet.
    {
        wallet::DatabaseOptions options;
        options.must_create = true;
        options.create_flags = wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET;
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        ASSERT_TRUE(wallet::CreateWallet(m_context, "desc", std::nullopt, options, status, error, warnings)) << error.original;
    }
    const util::Result<MigrationResult> loaded = Migrate("desc");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(util::ErrorString(loaded).original, ALREADY_DESCRIPTOR);
    EXPECT_TRUE(wallet::FindLoadedWallet(m_context, "desc"));
    {
        std::shared_ptr<CWallet> w = wallet::FindLoadedWallet(m_context, "desc");
        ASSERT_TRUE(wallet::RemoveWallet(m_context, w, std::nullopt));
        // Taking the wallet off the list does not close it while somebody still holds a pointer.
        // This gives up the pointer and waits until the wallet is gone, so that the attempts below
        // find its database closed.
        wallet::WaitForWalletRelease(std::move(w));
    }
    // Taken only after the wallet is closed, so that files which exist just while a database is
    // open do not show up as a difference.
    const std::set<std::string> tree = Tree(m_wallets);
    const struct {
        std::string name;
        std::string error;
    } cases[] = {
        {"desc", ALREADY_DESCRIPTOR},
        {"absent", "Error: Wallet does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const util::Result<MigrationResult> res = Migrate(c.name);
        ASSERT_FALSE(res);
        EXPECT_EQ(util::ErrorString(res).original, c.error);
        EXPECT_EQ(Tree(m_wallets), tree);
    }

    // A malformed legacy file is refused by the reader, with nothing written.
    fs::create_directories(m_wallets / "broken");
    std::vector<unsigned char> bytes = test::BtreeWriter::Build({{"a", "b"}});
    // The file starts as a well-formed btree file; with 100 bytes cut off the end its last page is
    // no longer complete.
    bytes.resize(bytes.size() - 100);
    test::WriteBytesFile(m_wallets / "broken" / "wallet.dat", bytes);
    const std::set<std::string> with_broken = Tree(m_wallets);
    const util::Result<MigrationResult> broken = Migrate("broken");
    ASSERT_FALSE(broken);
    // Either the check of the file or the load after it may notice the damage. Both come before
    // anything is written, so both answers are accepted.
    EXPECT_TRUE(util::ErrorString(broken).original.starts_with("Wallet file verification failed. ") ||
                util::ErrorString(broken).original.starts_with("Wallet loading failed. "))
        << util::ErrorString(broken).original;
    EXPECT_EQ(Tree(m_wallets), with_broken);
}

// Each row puts one obstacle in the way so that the migration gets a little further than in the
// row before, then expects the same outcome: the row's error, the old bytes and the old directory.
// After that the obstacle is removed and the same file must migrate.
TEST_F(WalletMigration, FailureAtEachStageRollsBack)
{
    const CScript watched = ScriptForDestination(PKHash{KeyOf(90).GetPubKey()});
    const CScript nobody = ScriptForDestination(PKHash{KeyOf(91).GetPubKey()});
    const struct {
        std::string name;
        bool unidentified_tx;                          // a transaction no migrated wallet owns
        std::function<void(const std::string&)> inject; // run before migrating
        std::string error_start;
    } cases[] = {
        {"conversion", false,
         [&](const std::string& name) {
             // A directory now sits where the new database would be written. The file in it keeps
             // it from being removed as an empty directory, and it must still be there after the
             // rollback, since the migration did not make it.
             fs::create_directories(m_wallets / name / ".migrating.sqlite");
             test::WriteTextFile(m_wallets / name / ".migrating.sqlite" / "keep", "x");
         },
         "Error: Unable to create the new SQLite database"},
        {"companion over an existing directory", false,
         [&](const std::string& name) {
             // The companion's name is already taken by a folder with something in it. The
             // rollback may remove only a companion folder that the migration itself created, so
             // this one has to survive.
             fs::create_directories(m_wallets / (name + "_watchonly"));
             test::WriteTextFile(m_wallets / (name + "_watchonly") / "keep", "x");
         },
         "Wallet file creation failed: "},
        {"applying the migration data", true, nullptr, "Error: Transaction "},
        {"reloading the main wallet", false,
         [&](const std::string& name) {
             // Pretends that another load of this name is under way. The migration gets as far as
             // loading the finished wallet and is refused there, after its files are in place.
             LOCK(wallet::g_loading_mutex);
             wallet::g_loading_names.insert(name);
         },
         "Wallet already loading."},
        {"reloading the watch-only wallet", false,
         [&](const std::string& name) {
             // The same for the companion's name, so the main wallet is loaded already and has to
             // be unloaded again by the rollback.
             LOCK(wallet::g_loading_mutex);
             wallet::g_loading_names.insert(name + "_watchonly");
         },
         "Wallet already loading."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a name of its own, f0, f1 and so on, so what one row leaves in the
        // directory cannot affect the next.
        const std::string name = "f" + std::to_string(n++);
        const fs::path file = WriteLegacyWallet(name, [&](CWallet& w, LegacyScriptPubKeyMan& legacy) {
            ASSERT_TRUE(legacy.SetupKeyGeneration());
            ASSERT_TRUE(
                WITH_LOCK(w.m_wallet_mutex, return w.ImportScriptPubKeyList("seen", {watched}, false, true, 100)));
            StoreTx(w, Paying({watched}, 10), 0);
            // This script belongs to nobody. Neither the main wallet nor a companion can take the
            // transaction, and the migration must stop rather than drop it.
            if (c.unidentified_tx) StoreTx(w, Paying({nobody}, 11), 1);
        });
        // The obstacle is placed before the snapshot is taken, so it counts as part of the state
        // that the rollback has to leave alone.
        if (c.inject) c.inject(name);
        const std::vector<unsigned char> original = FileBytes(file);
        const std::set<std::string> tree = Tree(m_wallets);

        test::LogCapture log;
        const util::Result<MigrationResult> res = Migrate(name);
        ASSERT_FALSE(res);
        const std::string error = util::ErrorString(res).original;
        EXPECT_TRUE(error.starts_with(c.error_start)) << error;
        // This text would mean that the rollback itself failed. The files could happen to look
        // right all the same, so the message is checked separately.
        EXPECT_EQ(error.find("Unable to restore"), std::string::npos) << error;
        {
            LOCK(wallet::g_loading_mutex);
            // Frees the names that some rows marked as loading; otherwise the retry below would be
            // refused for the same reason.
            wallet::g_loading_names.clear();
        }
        ExpectRolledBack(name, file, original, tree);

        // The restored file migrates once the obstacle is gone.
        fs::remove_all(m_wallets / name / ".migrating.sqlite");
        fs::remove_all(m_wallets / (name + "_watchonly"));
        // In this row the obstacle is the transaction inside the legacy file itself, so a retry
        // would fail just as before.
        if (c.unidentified_tx) continue;
        for (const fs::path& backup : Backups(file.parent_path())) fs::remove(backup);
        {
            const util::Result<MigrationResult> retry = Migrate(name);
            ASSERT_TRUE(retry) << util::ErrorString(retry).original;
        }
        // The retry has loaded wallets and entered them into the start-up list. Both are cleared
        // so that the next row's rollback is compared with a clean start.
        wallet::UnloadWallets(m_context);
        m_chain.stored.erase("wallet");
    }
}

TEST_F(WalletMigration, KilledAfterEachStepLeavesTheLegacyOrTheWholeMigratedWallet)
{
    // A child migrates and is killed after step k, for every k; the next open of the name finds
    // either the legacy file as it was (which then migrates) or the whole migrated wallet with
    // its companion entered into the start-up setting, and nothing else the migration made.
    const CScript watched = ScriptForDestination(PKHash{KeyOf(95).GetPubKey()});
    // Folder and bare file are both tried, because a bare file has to be turned into a folder on
    // the way, which gives other states to be killed in.
    for (const bool bare : {false, true}) {
        int finished_at = 0;
        // k counts up until a child gets through without being killed, which happens when k is
        // larger than the number of steps. The bound of 30 only keeps the loop from running on if
        // that never happens.
        for (int k = 1; k < 30 && !finished_at; ++k) {
            const std::string name = (bare ? "bare" : "dir") + std::to_string(k);
            SCOPED_TRACE(name);
            const fs::path file = WriteLegacyWallet(
                name,
                [&](CWallet& w, LegacyScriptPubKeyMan& legacy) {
                    ASSERT_TRUE(legacy.SetupKeyGeneration());
                    ASSERT_TRUE(WITH_LOCK(w.m_wallet_mutex,
                                          return w.ImportScriptPubKeyList("seen", {watched}, false, true, 100)));
                    StoreTx(w, Paying({watched}, 12), 0);
                },
                0, bare);
            const std::vector<unsigned char> original = FileBytes(file);
            const std::set<std::string> tree = Tree(m_wallets);

            // The child is a process of its own, so the hook, its loaded wallets and its start-up
            // setting are gone with it. What the parent finds afterwards is only what reached the
            // disk, just as after a real crash.
            const test::ChildEnd end = test::RunForStatus(m_dir.path(), [&] {
                int done = 0;
                wallet::SetMigrationStepHookForTesting([&](const char*) {
                    // SIGKILL cannot be caught: no destructor and no rollback runs in the child,
                    // so the clean-up is left entirely to the next open.
                    if (++done == k) std::raise(SIGKILL);
                });
                return static_cast<bool>(Migrate(name));
            });
            if (!end.KilledBy(SIGKILL)) {
                // A child that was not killed must have ended by itself with a successful
                // migration. A crash or a failed migration would otherwise be taken for the end of
                // the steps.
                EXPECT_TRUE(end.Exited(0)) << end.log;
                finished_at = k;
            }

            test::LogCapture log;
            // Looked up before the recovery, which removes the mark. It tells later whether the
            // recovery had anything to finish.
            const bool recorded = fs::exists(wallet::MigrationPathsOf(m_wallets / name, bare).mark);
            EXPECT_TRUE(wallet::RecoverCutMigration(m_context, name));
            const fs::path dir = m_wallets / name;
            // The format decides which outcome to expect. For a bare wallet that was rolled back,
            // the path is a file again, nothing lies below it, and the answer is false as it
            // should be.
            const bool migrated = wallet::IsSQLiteFile(dir / "wallet.dat");
            std::set<std::string> left = Tree(m_wallets);
            // Backups are left out of the comparison: one may remain after a rollback, and its
            // name has the time in it.
            std::erase_if(left, [](const std::string& path) { return path.ends_with(".legacy.bak"); });
            if (migrated) {
                EXPECT_TRUE(wallet::IsSQLiteFile(m_wallets / (name + "_watchonly") / "wallet.dat"));
                // Without a mark the migration had ended on its own and the recovery has nothing
                // to do. The start-up entry was then made in the child's memory, which the parent
                // cannot see, so it is not asked for.
                if (recorded) {
                    // The child's start-up setting went with it; the recovery enters the companion.
                    const std::vector<std::string> names = Names(m_chain.stored["wallet"]);
                    EXPECT_NE(std::find(names.begin(), names.end(), name + "_watchonly"), names.end());
                }
                for (const std::string& path : left) {
                    // Working files of the migration have names that begin with a dot. The two
                    // checks look for such a name inside a folder and at the top of the wallet
                    // directory.
                    EXPECT_EQ(path.find("/."), std::string::npos) << path;
                    EXPECT_FALSE(path.starts_with(".")) << path;
                }
            } else {
                EXPECT_EQ(FileBytes(file), original);
                std::set<std::string> before = tree;
                std::erase_if(before, [](const std::string& path) { return path.ends_with(".legacy.bak"); });
                EXPECT_EQ(left, before);
                // Killed after the backup only, there was nothing to undo yet.
                if (k > 1) {
                    EXPECT_NE(log.Text().find("a migration cut short was undone"), std::string::npos) << log.Text();
                }
                const util::Result<MigrationResult> retry = Migrate(name);
                ASSERT_TRUE(retry) << util::ErrorString(retry).original;
                EXPECT_TRUE(retry->wallet->IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS));
                ASSERT_TRUE(retry->watchonly_wallet);
            }
            // Every round begins with no wallet loaded and no start-up list, so the entry looked
            // for above can only come from that round's recovery.
            wallet::UnloadWallets(m_context);
            m_chain.stored.erase("wallet");
        }
        // Guards the loop itself. If the hook were called only a few times, or the migration never
        // came to its end so that finished_at stayed 0, the rounds above would have tested little
        // and still passed.
        EXPECT_GT(finished_at, 5) << "a migration has more steps than that";
    }
    wallet::SetMigrationStepHookForTesting({});
}

/** A migration killed once its watch-only companion is made, then the companion's name opened
 *  before the legacy name. The companion's load settles the migration first (the unnamed
 *  wallet's companion included, "default_wallet_watchonly"); a companion loaded all the same is
 *  never removed from under itself: every open of the legacy name refuses, changing nothing,
 *  until it is unloaded. One name never leads to two wallets. */
TEST_F(WalletMigration, ACutMigrationsCompanionIsNeverLoadedBeforeItIsSettled)
{
    const CScript watched = ScriptForDestination(PKHash{KeyOf(96).GetPubKey()});
    // Leaves behind the state all parts of this test start from: the migration's record, the
    // companion's folder and the legacy wallet's file, with no process working on them. Returns
    // the path of the legacy file, so its bytes can be compared after the undoing.
    const auto cut = [&](const std::string& name) {
        const fs::path file = WriteLegacyWallet(name, [&](CWallet& w, LegacyScriptPubKeyMan& legacy) {
            ASSERT_TRUE(legacy.SetupKeyGeneration());
            ASSERT_TRUE(
                WITH_LOCK(w.m_wallet_mutex, return w.ImportScriptPubKeyList("seen", {watched}, false, true, 100)));
            StoreTx(w, Paying({watched}, 12), 0);
        });
        const test::ChildEnd end = test::RunForStatus(m_dir.path(), [&] {
            wallet::SetMigrationStepHookForTesting([](const char* step) {
                if (std::string_view{step} == "watch-only companion made") std::raise(SIGKILL);
            });
            return static_cast<bool>(Migrate(name));
        });
        // Also proves that the step was reached. If no step had this name, the child would finish
        // the migration and end normally, and the rest would test something else.
        EXPECT_TRUE(end.KilledBy(SIGKILL)) << end.log;
        return file;
    };
    // Opens an existing wallet by the name exactly as it is given, with no start-up change, and
    // hands back the status and message. A null pointer is a failed load, which most callers here
    // expect.
    const auto load = [&](const std::string& name, wallet::DatabaseStatus& status, std::string& error) {
        wallet::DatabaseOptions options;
        options.must_exist = true;
        bilingual_str text;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> w =
            wallet::LoadWalletByName(m_context, name, std::nullopt, options, status, text, warnings);
        error = text.original;
        return w;
    };
    // Names in the order of the context's list, which lets one comparison check which wallets are
    // loaded and that there are no others.
    const auto loaded_names = [&] {
        std::vector<std::string> names;
        for (const auto& w : wallet::ListLoadedWallets(m_context)) names.push_back(w->m_name);
        return names;
    };

    // The unnamed wallet is the harder case: its companion is "default_wallet_watchonly", from
    // which the legacy name "" cannot be had by cutting off the ending.
    for (const std::string name : {"g", ""}) {
        SCOPED_TRACE("the companion loaded first: " + name);
        const std::string companion = wallet::MigrationPrefix(name) + "_watchonly";
        const fs::path file = cut(name);
        const std::vector<unsigned char> original = FileBytes(file);
        // Makes sure there is a companion to open. Without it the load below would fail with
        // NOT_FOUND for the ordinary reason.
        ASSERT_TRUE(fs::exists(m_wallets / companion / "wallet.dat"));
        wallet::DatabaseStatus status{};
        std::string error;
        EXPECT_FALSE(load(companion, status, error));
        EXPECT_EQ(status, wallet::DatabaseStatus::NOT_FOUND);
        EXPECT_EQ(error, "The migration of wallet '" + name + "' was cut short and was undone; '" + companion +
                             "' was part of it and is gone: migrate '" + name + "' again.");
        EXPECT_FALSE(fs::exists(m_wallets / companion));
        EXPECT_EQ(FileBytes(file), original);
        {
            const util::Result<MigrationResult> migrated = Migrate(name);
            ASSERT_TRUE(migrated) << util::ErrorString(migrated).original;
            ASSERT_TRUE(migrated->watchonly_wallet);
            EXPECT_EQ(loaded_names(), (std::vector<std::string>{name, companion}));
        }
        wallet::UnloadWallets(m_context);
        m_chain.stored.erase("wallet");
    }

    // Every spelling of the companion's folder settles the migration before it is opened.
    const std::function<std::string(const std::string&)> spellings[] = {
        [](const std::string& companion) { return companion + "/"; },
        [](const std::string& companion) { return "./" + companion; },
        [](const std::string& companion) { return companion + "/."; },
        [&](const std::string& companion) {
            // The link has a name that does not resemble the companion's. It can be recognised
            // only by following it to the folder, not by comparing text.
            fs::create_directory_symlink(m_wallets / companion, m_wallets / ("link_" + companion));
            return "link_" + companion;
        },
        [&](const std::string& companion) { return fs::PathToString(m_wallets / companion); },
    };
    int row = 0;
    for (const auto& spelling : spellings) {
        const std::string name = "sp" + std::to_string(row++);
        const std::string companion = name + "_watchonly";
        const fs::path file = cut(name);
        const std::vector<unsigned char> original = FileBytes(file);
        // Called after cut(), so the link made by one of the rows leads to a folder that is there.
        const std::string spelt = spelling(companion);
        SCOPED_TRACE("the companion loaded first as " + spelt);
        wallet::DatabaseStatus status{};
        std::string error;
        EXPECT_FALSE(load(spelt, status, error));
        EXPECT_EQ(status, wallet::DatabaseStatus::NOT_FOUND);
        // The companion is quoted as the caller spelt it, for example 'sp0_watchonly/', but the
        // legacy wallet by its plain name, as that is the name to migrate again.
        EXPECT_EQ(error, "The migration of wallet '" + name + "' was cut short and was undone; '" + spelt +
                             "' was part of it and is gone: migrate '" + name + "' again.");
        EXPECT_FALSE(fs::exists(m_wallets / companion));
        EXPECT_EQ(FileBytes(file), original);
        EXPECT_TRUE(wallet::ListLoadedWallets(m_context).empty());
    }

    SCOPED_TRACE("the companion loaded while the record names it");
    const fs::path file = cut("h");
    const std::vector<unsigned char> original = FileBytes(file);
    const wallet::MigrationPaths paths = wallet::MigrationPathsOfName("h");
    // As a load that did not look for the record left it.
    fs::rename(paths.mark, m_dir.path() / "mark");
    wallet::DatabaseStatus status{};
    std::string error;
    std::shared_ptr<CWallet> companion = load("h_watchonly", status, error);
    ASSERT_TRUE(companion) << error;
    // With the record back, the companion is loaded while the record still lists it as part of an
    // unfinished migration. Undoing that now would delete the files of an open wallet.
    fs::rename(m_dir.path() / "mark", paths.mark);
    const std::string refusal =
        "The migration of wallet 'h' was cut short and cannot be undone while its companion 'h_watchonly' is loaded: "
        "unload it, then load or migrate 'h' again.";
    const std::vector<fs::path> backups = Backups(file.parent_path());
    ASSERT_EQ(backups.size(), 1u);
    // Taken with the companion already open. The same listing after all four attempts shows that
    // none of them undid even a part.
    const std::set<std::string> tree = Tree(m_wallets);
    // Load, migrate and restore are the three ways to open the legacy name, and each has to give
    // the same refusal. If one of them did not look for the record, it would go on beside the
    // loaded companion.
    EXPECT_FALSE(load("h", status, error));
    EXPECT_EQ(status, wallet::DatabaseStatus::LOAD_FAILED);
    EXPECT_EQ(error, refusal);
    const util::Result<MigrationResult> refused = Migrate("h");
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ErrorString(refused).original, refusal);
    {
        bilingual_str text;
        std::vector<bilingual_str> warnings;
        EXPECT_FALSE(wallet::RestoreWallet(m_context, backups[0], "h", std::nullopt, status, text, warnings,
                                           /*load_after_restore=*/true));
        EXPECT_EQ(text.original, refusal);
    }
    // Asking for the companion again gets the ordinary answer for a loaded wallet. The refusal is
    // for the legacy name only.
    EXPECT_EQ(load("h_watchonly", status, error), nullptr);
    EXPECT_EQ(status, wallet::DatabaseStatus::ALREADY_LOADED);
    EXPECT_EQ(error, "Wallet \"h_watchonly\" is already loaded.");
    EXPECT_EQ(Tree(m_wallets), tree) << "nothing of the migration was undone";
    EXPECT_EQ(loaded_names(), (std::vector<std::string>{"h_watchonly"}));

    // Unloaded, the companion goes with the undone migration, which then runs again.
    ASSERT_TRUE(wallet::RemoveWallet(m_context, companion, std::nullopt));
    // The folder may be deleted only when the companion is really closed, so the test waits for
    // its last user before it opens the legacy name.
    wallet::WaitForWalletRelease(std::move(companion));
    // The load itself still gives no wallet, but it settles the migration first: the companion's
    // folder is gone and the legacy file is unchanged, ready to be migrated.
    EXPECT_FALSE(load("h", status, error));
    EXPECT_FALSE(fs::exists(m_wallets / "h_watchonly"));
    EXPECT_EQ(FileBytes(file), original);
    {
        const util::Result<MigrationResult> migrated = Migrate("h");
        ASSERT_TRUE(migrated) << util::ErrorString(migrated).original;
        EXPECT_EQ(loaded_names(), (std::vector<std::string>{"h", "h_watchonly"}));
    }
    wallet::SetMigrationStepHookForTesting({});
}

TEST_F(WalletMigration, ABackupNameTakenThisSecondGivesTheNextFreeName)
{
    // What a retry within the second meets: backups (or any files) under this second's names,
    // here for this second and the next few so that the run is sure to meet them.
    const fs::path file = WriteLegacyWallet("clash", [](CWallet&, LegacyScriptPubKeyMan& legacy) {
        ASSERT_TRUE(legacy.SetupKeyGeneration());
    });
    const int64_t now = GetTimeSeconds();
    // Takes the plain name for five seconds, from now to now + 4. The two files after the loop
    // also take the "_1" name for the first two of them.
    for (int64_t t = now; t < now + 5; ++t) {
        test::WriteTextFile(m_wallets / "clash" / tinyformat::format("clash_%d.legacy.bak", t), "older backup");
    }
    test::WriteTextFile(m_wallets / "clash" / tinyformat::format("clash_%d_1.legacy.bak", now), "older backup");
    test::WriteTextFile(m_wallets / "clash" / tinyformat::format("clash_%d_1.legacy.bak", now + 1), "older backup");
    const std::vector<unsigned char> original = FileBytes(file);

    const util::Result<MigrationResult> res = Migrate("clash");
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    const std::string taken = fs::PathToString(res->backup_path.filename());
    // A migration in the second now or now + 1 finds both the plain name and "_1" taken and must
    // use "_2". One that starts a little later finds only the plain name taken and uses "_1".
    EXPECT_TRUE(taken == tinyformat::format("clash_%d_2.legacy.bak", now) ||
                taken == tinyformat::format("clash_%d_2.legacy.bak", now + 1) ||
                taken.ends_with("_1.legacy.bak"))
        << taken;
    // Shows that the new backup was really written under the free name, and is not one of the
    // older files reported as if it were the backup.
    EXPECT_EQ(FileBytes(res->backup_path), original) << "the backup is the wallet as it was";
    for (int64_t t = now; t < now + 5; ++t) {
        const fs::path backup = m_wallets / "clash" / tinyformat::format("clash_%d.legacy.bak", t);
        EXPECT_EQ(test::ReadTextFile(backup), "older backup");
    }
    EXPECT_EQ(test::ReadTextFile(m_wallets / "clash" / tinyformat::format("clash_%d_1.legacy.bak", now)), "older backup");
}

// A backup that runs out of room is removed: an empty or partial copy left in its place would
// later pass for the backup, and a copy of it "migrate" as an empty descriptor wallet.
TEST_F(WalletMigration, ABackupThatRunsOutOfRoomLeavesNothing)
{
    const fs::path file = WriteLegacyWallet(
        "full", [](CWallet&, LegacyScriptPubKeyMan& legacy) { ASSERT_TRUE(legacy.SetupKeyGeneration()); });
    const std::vector<unsigned char> original = FileBytes(file);
    // The wallet's folder becomes a file system that holds the wallet and then fills.
    const fs::path aside = m_dir / "aside.dat";
    // Moved out first, because mounting over the folder hides whatever is in it.
    fs::rename(file, aside);
    // The room is the wallet's size in KiB plus 64. For a wallet of 40,960 bytes that is 40 + 64 =
    // 104: enough for the wallet itself, and what remains is used up by Fill().
    test::SmallFileSystem tiny{file.parent_path(), original.size() / 1024 + 64};
    if (!tiny.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
    // The wallet goes back in before the filler does; the other way round there would be no room
    // for it.
    fs::copy_file(aside, file);
    tiny.Fill();

    const util::Result<MigrationResult> res = Migrate("full");
    ASSERT_FALSE(res);
    // The reason follows: the copy it could not make, and the system's words for why.
    const std::string refused = util::ErrorString(res).original;
    EXPECT_TRUE(refused.starts_with("Error: Unable to make a backup of your wallet: ")) << refused;
    // The message has to name the file that could not be written. Its time stamp is not known
    // here, so the path is matched up to "full_".
    EXPECT_NE(refused.find(fs::PathToString(file.parent_path()) + "/full_"), std::string::npos) << refused;
    EXPECT_NE(refused.find(": No space left on device"), std::string::npos) << refused;
    // The complete list of the folder: the filler and the wallet. A backup that was begun and not
    // removed would show up as a third entry.
    EXPECT_EQ(tiny.Entries(), (std::vector<std::string>{"filler", "wallet.dat"}));
    EXPECT_EQ(FileBytes(file), original);
}

TEST_F(WalletMigration, FileThatAsksForARewriteStillMigrates)
{
    // Encrypted keys last written by client 40000 make loading ask for a rewrite, which a
    // read-only file cannot have; its old key-pool records do not matter to a migration.
    const SecureString passphrase{"pass"};
    // The last argument changes the records before they are written as a btree file. A wallet of
    // today would not write such an old version itself.
    WriteLegacyWallet(
        "old",
        [&](CWallet& w, LegacyScriptPubKeyMan& legacy) {
            ASSERT_TRUE(legacy.SetupKeyGeneration());
            ASSERT_TRUE(w.EncryptWallet(passphrase));
        },
        0, false, [](RecordPairs& records) {
            const std::string version_key = test::Record(wallet::DBKeys::VERSION).str();
            // The existing version record is removed before the new one is added, so that there is
            // one record under this key and not two.
            std::erase_if(records, [&](const auto& r) { return r.first == version_key; });
            records.emplace_back(version_key, test::Record(int32_t{40000}).str());
        });
    const util::Result<MigrationResult> res = Migrate("old", "pass");
    ASSERT_TRUE(res) << util::ErrorString(res).original;
    EXPECT_TRUE(res->wallet->IsWalletFlagSet(wallet::WALLET_FLAG_DESCRIPTORS));
    EXPECT_TRUE(res->wallet->UnlockWithPassphrase(passphrase));
}

TEST_F(WalletMigration, LoadedLegacyWalletComesBackAfterAnEarlyFailure)
{
    // A legacy wallet stored in SQLite loads, but only a legacy btree file can be migrated.
    WriteLegacySQLite(m_wallets / "sqlite_legacy", "sqlite_legacy", [](CWallet&, LegacyScriptPubKeyMan& legacy) {
        ASSERT_TRUE(legacy.SetupKeyGeneration());
    });
    wallet::DatabaseOptions options;
    options.must_exist = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    // The wallet has to be loaded beforehand, because what is tested is that the migration, which
    // takes it over, gives it back.
    ASSERT_TRUE(wallet::LoadWalletByName(m_context, "sqlite_legacy", std::nullopt, options, status, error, warnings))
        << error.original;
    const std::set<std::string> tree = Tree(m_wallets);

    const util::Result<MigrationResult> res = Migrate("sqlite_legacy");
    ASSERT_FALSE(res);
    EXPECT_TRUE(util::ErrorString(res).original.starts_with("Wallet file verification failed. "))
        << util::ErrorString(res).original;
    // Looked up again by name instead of keeping the first pointer: the wallet was unloaded for
    // the attempt, and a pointer held here would keep the old object alive.
    const std::shared_ptr<CWallet> reloaded = wallet::FindLoadedWallet(m_context, "sqlite_legacy");
    ASSERT_TRUE(reloaded);
    EXPECT_TRUE(reloaded->IsLegacyWallet());
    EXPECT_EQ(Tree(m_wallets), tree);
}

// A migration whose load fails rolls back; where the disk keeps the migrated file (turned
// read-only, say), the answer is a failure naming both files and what the next open does, no
// start-up entry is made, and the next open, the disk mended, finishes the rollback.
TEST_F(WalletMigration, AMigrationWhoseLoadFailsRollsBackOrLeavesItsRollbackToTheNextOpen)
{
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "a disk that keeps the migrated file" : "a disk that lets it go");
        const std::string name = read_only ? "kept" : "back";
        const fs::path file = WriteLegacyWallet(
            name, [](CWallet&, LegacyScriptPubKeyMan& legacy) { ASSERT_TRUE(legacy.SetupKeyGeneration()); });
        const std::vector<unsigned char> original = FileBytes(file);
        // Marks the name as being loaded or frees it again. The lock is held only for the change,
        // so both hooks can call this in the middle of a migration.
        const auto loading = [&](bool on) {
            LOCK(wallet::g_loading_mutex);
            if (on) {
                wallet::g_loading_names.insert(name);
            } else {
                wallet::g_loading_names.erase(name);
            }
        };
        // The load after the migration fails (the name is taken by a load in progress); the
        // roll-back that follows finds the name free again.
        wallet::SetMigrationStepHookForTesting([&](const char* step) {
            // From this step on a load of the name is refused. The migrated file is in place by
            // then, so the rollback has something to replace.
            if (std::string{step} == "migrated wallet in place") loading(true);
        });
        wallet::SetCleanUpRemovalHookForTesting([&](const fs::path& path) {
            // The first removal shows that the rollback has begun, so the name is freed here. In
            // the read-only case only the wallet file itself refuses to go, while the other
            // removals work.
            loading(false);
            return read_only && path == file ? std::make_error_code(std::errc::read_only_file_system)
                                             : std::error_code{};
        });
        const util::Result<MigrationResult> res = wallet::MigrateWalletByName(name, SecureString{}, m_context);
        // The hooks are global and hold references to variables of this round. They are taken out
        // before the first ASSERT, which could leave the function with the hooks still set.
        wallet::SetMigrationStepHookForTesting(nullptr);
        wallet::SetCleanUpRemovalHookForTesting(nullptr);
        loading(false);
        ASSERT_FALSE(res);
        const std::string text = util::ErrorString(res).original;
        const std::string not_undone =
            "The migration of wallet '" + name + "' could not be undone: Wallet already loading.";
        ASSERT_EQ(Backups(m_wallets / name).size(), 1u);
        if (read_only) {
            const fs::path backup = Backups(m_wallets / name)[0];
            EXPECT_TRUE(text.starts_with(not_undone)) << text;
            // The system's own text for the error is asked for here rather than written out, since
            // it differs between platforms.
            EXPECT_NE(text.find("\nUnable to replace " + fs::PathToString(file) + ": " +
                                std::make_error_code(std::errc::read_only_file_system).message()),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("\nThe legacy wallet is in the backup file " + fs::PathToString(backup) +
                                ", the migrated one in " + fs::PathToString(file) + ". The next open of '" + name +
                                "' (its load or migration) finishes the rollback if the record"),
                      std::string::npos)
                << text;
            EXPECT_TRUE(wallet::IsSQLiteFile(file)) << "the migrated wallet stays until the rollback can go on";
            EXPECT_TRUE(Names(m_chain.stored["wallet"]).empty()) << "no start-up entry for a wallet not placed";

            // The disk mended: the next open finishes the rollback the record holds.
            wallet::DatabaseStatus status;
            bilingual_str error;
            // The hooks are gone, so the file can be replaced now. The rollback goes on from the
            // record on disk, without knowing anything of the failed call above.
            ASSERT_TRUE(wallet::SettleCutMigrations(m_context, name, status, error)) << error.original;
            EXPECT_EQ(FileBytes(file), original) << "the legacy wallet is back";
            EXPECT_FALSE(fs::exists(wallet::MigrationPathsOfName(name).mark));
            EXPECT_TRUE(Names(m_chain.stored["wallet"]).empty());
        } else {
            EXPECT_TRUE(text.starts_with("Wallet already loading.")) << text;
            // In the round where the disk lets go, the message holds only the failed load. A
            // remark about removal would suggest that files were left behind.
            EXPECT_EQ(text.find("Unable to remove"), std::string::npos) << text;
            EXPECT_EQ(FileBytes(file), original) << "the legacy wallet is back";
        }
    }
}

TEST_F(WalletMigration, FailedRestoreNamesTheBackup)
{
    // A wallet that was loaded is restored and loaded again; when that load fails too, the
    // backup is the only copy left, and the error must say where it is.
    const fs::path file = WriteLegacyWallet("lost", [](CWallet&, LegacyScriptPubKeyMan& legacy) {
        ASSERT_TRUE(legacy.SetupKeyGeneration());
    });
    const std::vector<unsigned char> original = FileBytes(file);
    // The wallet is created under a context of its own, so m_context does not list it. The wallets
    // found in m_context at the end can then only come from the migration.
    wallet::WalletContext private_context;
    private_context.args = &g_args;
    wallet::DatabaseOptions options;
    options.must_exist = true;
    // Asks for the reader of legacy btree files, which reads them without changing them.
    options.required_format = wallet::DatabaseFormat::BDB_RO;
    wallet::DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    auto db = wallet::OpenNamedWalletDatabase("lost", options, status, error);
    ASSERT_TRUE(db) << error.original;
    std::shared_ptr<CWallet> w = CWallet::Create(private_context, "lost", std::move(db), 0, error, warnings);
    ASSERT_TRUE(w) << error.original;
    {
        LOCK(wallet::g_loading_mutex);
        // Stays set through the whole call, so the load of the migrated wallet fails and then the
        // load of the restored one as well.
        wallet::g_loading_names.insert("lost");
    }

    test::LogCapture log;
    // The caller's pointer is moved in, so the migration can close the wallet. With was_loaded
    // set, a failure makes it load the legacy wallet again, which is the second failure this test
    // needs.
    const util::Result<MigrationResult> res =
        wallet::MigrateLegacyToDescriptor(std::move(w), SecureString{}, m_context, /*was_loaded=*/true);
    ASSERT_FALSE(res);
    const std::string text = util::ErrorString(res).original;
    const std::vector<fs::path> backups = Backups(m_wallets / "lost");
    ASSERT_EQ(backups.size(), 1u);
    // The first failure comes first in the text and the failed restore follows on its own line, so
    // the cause is not hidden by what it led to.
    EXPECT_TRUE(text.starts_with("Wallet already loading.")) << text;
    EXPECT_NE(text.find("\nUnable to restore backup of wallet."), std::string::npos) << text;
    EXPECT_NE(text.find(fs::PathToString(backups[0])), std::string::npos) << text;
    // The path is logged too, so that it can still be found when the message itself is lost.
    EXPECT_NE(log.Text().find(fs::PathToString(backups[0])), std::string::npos);
    EXPECT_EQ(FileBytes(backups[0]), original);
    EXPECT_TRUE(wallet::ListLoadedWallets(m_context).empty());
}

} // namespace

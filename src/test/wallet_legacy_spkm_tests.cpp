// The legacy key managers over a real SQLite wallet file: ownership by script kind and nesting,
// hostile records (mixed key kinds, duplicate pool indexes, broken key paths and pool entries),
// the master-key check, the key pool's sets and indexes, HD derivation and upgrades, and the
// storage and import of keys and scripts.

#include <wallet/scriptpubkeyman_legacy.h>

#include <common/signmessage.h>
#include <kernel/chainparams_select.h>
#include <script/key_io.h>
#include <script/solver.h>
#include <test/util/ecc.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_storage.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::ErrorOf;
using test::FakeStorage;
using test::FaultyDatabase;
using test::ThrownBy;
using wallet::CKeyPool;
using wallet::CHDChain;
using wallet::CKeyMetadata;
using wallet::LegacyDataSPKM;
using wallet::LegacyScriptPubKeyMan;
using wallet::ScriptContext;
using wallet::ScriptOwnership;
using wallet::WalletBatch;

// The hardened bit of a BIP32 child number. H + 4 is the step written 4' in a path text, so {H, H
// + 1, H + 4} and "m/0'/1'/4'" name the same key.
constexpr uint32_t H = 0x80000000;
const std::string LEGACY_ONLY =
    "Error: Legacy wallets only support the \"legacy\", \"p2sh-segwit\", and \"bech32\" address types";
// Compared as a whole string, so a change to the wording of the message breaks the check that uses
// it.
const std::string RAN_OUT = "Error: Keypool ran out, please call keypoolrefill first";


// The secret is 0x11, thirty zero bytes, then n, so it is a valid secp256k1 scalar for any n, and
// the same n gives the same key in each test. Keys that must differ need different n. The
// compressed flag changes the public key bytes and with them the key ID: KeyOf(3) and KeyOf(3,
// false) share a secret but not an ID.
CKey KeyOf(unsigned char n, bool compressed = true)
{
    std::vector<unsigned char> secret(32, 0);
    secret[31] = n;
    secret[0] = 0x11;
    CKey key;
    key.SetSecret(secret, compressed);
    return key;
}

// OP_NOP is a one-byte opcode, so n is also the size of the script in bytes. That lets a test land
// exactly on a size limit or one byte over it.
CScript Nops(size_t n)
{
    CScript s;
    for (size_t i = 0; i < n; ++i) s << OP_NOP;
    return s;
}

// These four helpers build output scripts and can be nested: P2SH(P2WPKH(k)) is the script-hash
// form of a witness key. P2PKH and P2WPKH carry the same key hash. The script forms keep only a
// hash, so a store must be given the inner script before it can look inside.
CScript P2PKH(const CPubKey& k) { return ScriptForDestination(PKHash{k.GetID()}); }
CScript P2WPKH(const CPubKey& k) { return ScriptForDestination(WitnessV0KeyHash{k.GetID()}); }
CScript P2SH(const CScript& s) { return ScriptForDestination(ScriptHash{s}); }
CScript P2WSH(const CScript& s) { return ScriptForDestination(WitnessV0ScriptHash{s}); }

// Each test gets its own directory, wallet file and storage stub. The managers are built inside
// the test bodies, so they are destroyed before the storage and the database they refer to.
class WalletLegacySpkm : public ::testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body, so tests may use m_db and m_storage
    // without a check. The database has to exist before the storage, which is built over it.
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        std::string error;
        m_db = test::NewFaultyDatabase(m_dir / "w", error);
        ASSERT_TRUE(m_db) << error;
        m_storage = std::make_unique<FakeStorage>(*m_db);
        // The defaults describe an unencrypted wallet of the newest version with private keys
        // allowed. A test that needs another state changes these fields before it builds or calls
        // its manager, since managers of one test share this one storage.
        m_storage->flags = 0;
        m_storage->version = wallet::FEATURE_CURRENT;
        m_storage->master_key.assign(32, 0x5a);
    }

    // Builds a manager without a seed, with nothing loaded and an empty pool. Several may exist in
    // one test: they share the file and the storage flags, but a new one does not see the records
    // an earlier one wrote, and it numbers its pool from 1 again.
    std::unique_ptr<LegacyScriptPubKeyMan> Manager(int64_t target = 1)
    {
        return std::make_unique<LegacyScriptPubKeyMan>(*m_storage, target);
    }
    std::unique_ptr<LegacyScriptPubKeyMan> HDManager(int64_t target = 1)
    {
        auto spkm = Manager(target);
        // Makes a seed and fills the pool at once. With split chains and a target of 2 the
        // external side gets indexes 1 and 2 and the internal side 3 and 4; before split chains
        // there is only 1 and 2. EXPECT is used because ASSERT cannot stand in a function that
        // returns a value.
        EXPECT_TRUE(spkm->SetupKeyGeneration());
        return spkm;
    }

    // Writes a "pool" record and loads it, as the record reader would.
    void LoadPool(LegacyDataSPKM& spkm, int64_t index, const CPubKey& key, bool internal = false, bool pre_split = false)
    {
        // File and memory receive the same entry here. Tests that need the two to disagree call
        // LoadKeypoolEntry themselves and write another record, or none. The time follows from the
        // index, so index 4 gets 1004 and index 9 gets 1009.
        CKeyPool entry{key, internal};
        entry.m_pre_split = pre_split;
        // Any time will do; the highest index must not overflow it.
        entry.nTime = 1000 + index % 1000;
        WalletBatch batch(*m_db);
        ASSERT_TRUE(batch.StorePoolEntry(index, entry));
        spkm.LoadKeypoolEntry(index, entry);
    }

    // The IV comes from the key's own public key, so a ciphertext belongs to one key. Loading
    // Encrypted(x) under the public key of y therefore makes a damaged record, which the
    // master-key tests use.
    std::vector<unsigned char> Encrypted(const CKey& key)
    {
        std::vector<unsigned char> out;
        const CKeyingMaterial plain{key.begin(), key.end()};
        EXPECT_TRUE(wallet::EncryptWalletSecret(m_storage->master_key, plain, wallet::WalletKeyIvSource(key.GetPubKey()), out));
        return out;
    }

    // Asks the file through a batch of its own, not the manager's sets, so it shows whether an
    // index was really erased or kept on disk.
    bool HasPoolRecord(int64_t index)
    {
        WalletBatch batch(*m_db);
        CKeyPool entry;
        return batch.FetchPoolEntry(index, entry);
    }

    // The derived secret of m/0'/<change>'/<n>' below a seed key.
    static CKey Child(const CKey& seed, uint32_t change, uint32_t n)
    {
        // Works out the expected key with plain BIP32 steps, apart from the manager's own
        // derivation, so the two can be compared. The seed key's 32 raw bytes serve as the BIP32
        // seed. Child(seed, 1, 0) is m/0'/1'/0', the first internal key, and Child(seed, 0, 5) is
        // the sixth external one.
        CExtKey master, a, c, child;
        master.SetMasterSeed(std::span<const std::byte>{seed.data(), seed.size()});
        // Each step needs the parent made by the one before it; && keeps that order and stops at
        // the first step that fails.
        EXPECT_TRUE(master.DeriveChild(a, H) && a.DeriveChild(c, H + change) && c.DeriveChild(child, H + n));
        return child.key;
    }

    // Members are destroyed in reverse order: the storage goes before the database it refers to,
    // and the database before the directory that holds its file. Keep this order of declaration.
    test::TempDir m_dir;
    std::unique_ptr<FaultyDatabase> m_db;
    std::unique_ptr<FakeStorage> m_storage;
};

// Ownership by kind and nesting, over a store filled by the loaders.
TEST_F(WalletLegacySpkm, ClassifiesScriptsByKindAndNesting)
{
    LegacyDataSPKM store{*m_storage};
    const CKey k1 = KeyOf(1), k2 = KeyOf(2), ku = KeyOf(3, false), k_other = KeyOf(4);
    // The store holds p1, p2 and the uncompressed pu. k_other is left out on purpose, to stand for
    // a stranger's key.
    for (const CKey& k : {k1, k2, ku}) ASSERT_TRUE(store.LoadKey(k, k.GetPubKey()));
    const CPubKey p1 = k1.GetPubKey(), p2 = k2.GetPubKey(), pu = ku.GetPubKey();

    // Three multisig scripts over the same two held keys, told apart by what the store was given:
    // multi is not loaded at all, multi_watched is watched, and the 2-of-2 behind multi_p2sh is
    // loaded as a redeem script. Holding the keys alone must not make a bare multisig ours.
    const CScript multi = MultisigScript(1, {p1, p2}, false);
    const CScript multi_watched = MultisigScript(2, {p2, p1}, false);
    const CScript multi_p2sh = P2SH(MultisigScript(2, {p1, p2}, false));
    ASSERT_TRUE(store.LoadCScript(MultisigScript(2, {p1, p2}, false)));
    ASSERT_TRUE(store.LoadWatchOnlyScript(multi_watched));

    // p2 is held just as p1 is, but only the P2WPKH script of p1 is loaded. The two P2WPKH cases
    // below therefore differ in nothing but the learnt script, and give NOT_MINE and SPENDABLE.
    const CScript wpkh_unlearnt = P2WPKH(p2);
    ASSERT_TRUE(store.LoadCScript(P2WPKH(p1)));
    // An uncompressed key inside witness, learnt and watched: still never spendable.
    ASSERT_TRUE(store.LoadCScript(P2WPKH(pu)));
    // Without the ban on uncompressed keys in witness scripts the watch would make this
    // WATCH_ONLY, so the INVALID expected below shows that the ban wins over a watch.
    ASSERT_TRUE(store.LoadWatchOnlyScript(P2WPKH(pu)));
    const CScript wsh_multi_u = MultisigScript(1, {p1, pu}, false);
    // Both the inner multisig and the P2WSH around it are loaded, so the classification can follow
    // the hash down to the keys and meet pu there. p1 is compressed: one uncompressed key is
    // enough to spoil the script.
    ASSERT_TRUE(store.LoadCScript(wsh_multi_u));
    ASSERT_TRUE(store.LoadCScript(P2WSH(wsh_multi_u)));
    ASSERT_TRUE(store.LoadWatchOnlyScript(P2WSH(wsh_multi_u)));
    // A P2SH whose redeem script is itself a P2SH, watched.
    const CScript inner_p2sh = P2SH(P2PKH(p1));
    // The inner P2SH is known as a redeem script, so the outer hash can be followed and leads to a
    // second P2SH, a nesting that can never be spent.
    ASSERT_TRUE(store.LoadCScript(inner_p2sh));
    ASSERT_TRUE(store.LoadWatchOnlyScript(P2SH(inner_p2sh)));
    // ML-DSA single-key scripts: the store has no ML-DSA keys.
    const CScript mldsa_watched = CScript() << std::vector<unsigned char>(32, 0xab) << OP_1 << OP_2 << OP_CHECKMODERNSIG;
    // Same form as the watched script but with other bytes in place of the key, so the watch on
    // the first one cannot match it.
    const CScript mldsa_plain = CScript() << std::vector<unsigned char>(32, 0xcd) << OP_1 << OP_2 << OP_CHECKMODERNSIG;
    ASSERT_TRUE(store.LoadWatchOnlyScript(mldsa_watched));

    // ownership is the raw verdict and mine is what callers of IsMine see. INVALID and NOT_MINE
    // both become ISMINE_NO, so the first column is needed to tell a script that is refused from
    // one that is unknown.
    struct Case {
        const char* name;
        CScript script;
        ScriptOwnership ownership;
        wallet::isminetype mine;
    };
    const std::vector<Case> cases{
        {"bare multisig, all keys held", multi, ScriptOwnership::NOT_MINE, wallet::ISMINE_NO},
        {"multisig as P2SH", multi_p2sh, ScriptOwnership::SPENDABLE, wallet::ISMINE_SPENDABLE},
        {"bare multisig watched", multi_watched, ScriptOwnership::WATCH_ONLY, wallet::ISMINE_WATCH_ONLY},
        {"P2PK held", RawPubKeyScript(p1), ScriptOwnership::SPENDABLE, wallet::ISMINE_SPENDABLE},
        {"P2PKH held", P2PKH(p2), ScriptOwnership::SPENDABLE, wallet::ISMINE_SPENDABLE},
        {"P2PKH unknown", P2PKH(k_other.GetPubKey()), ScriptOwnership::NOT_MINE, wallet::ISMINE_NO},
        {"P2WPKH with learnt script", P2WPKH(p1), ScriptOwnership::SPENDABLE, wallet::ISMINE_SPENDABLE},
        {"P2WPKH without learnt script", wpkh_unlearnt, ScriptOwnership::NOT_MINE, wallet::ISMINE_NO},
        {"P2SH-P2WPKH with learnt script", P2SH(P2WPKH(p1)), ScriptOwnership::SPENDABLE, wallet::ISMINE_SPENDABLE},
        {"P2WPKH of uncompressed key, watched", P2WPKH(pu), ScriptOwnership::INVALID, wallet::ISMINE_NO},
        {"P2WSH multisig with uncompressed key, watched", P2WSH(wsh_multi_u), ScriptOwnership::INVALID,
         wallet::ISMINE_NO},
        {"watched P2SH of a P2SH", P2SH(inner_p2sh), ScriptOwnership::INVALID, wallet::ISMINE_NO},
        {"ML-DSA watched", mldsa_watched, ScriptOwnership::WATCH_ONLY, wallet::ISMINE_WATCH_ONLY},
        {"ML-DSA not watched", mldsa_plain, ScriptOwnership::NOT_MINE, wallet::ISMINE_NO},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wallet::ClassifyScript(store, c.script, ScriptContext::TOP_LEVEL, true), c.ownership) << c.name;
        EXPECT_EQ(store.IsMine(c.script), c.mine) << c.name;
    }

    // The scripts that are watched and yet not ours, which are the INVALID ones in the table. The
    // watched multisig and the watched ML-DSA script do classify as WATCH_ONLY, so they must stay
    // out.
    const wallet::ScriptSet unowned = store.UnownedWatchScripts();
    EXPECT_TRUE(unowned.contains(P2SH(inner_p2sh)));
    EXPECT_TRUE(unowned.contains(P2WPKH(pu)));
    EXPECT_FALSE(unowned.contains(multi_watched));
    EXPECT_FALSE(unowned.contains(mldsa_watched));

    const wallet::ScriptSet owned = store.ScriptPubKeySet();
    EXPECT_TRUE(owned.contains(multi_p2sh));
    EXPECT_TRUE(owned.contains(P2PKH(p1)));
    EXPECT_FALSE(owned.contains(multi));
    EXPECT_FALSE(owned.contains(P2SH(inner_p2sh)));
    // Ties the two views together: whatever the set lists, IsMine must accept. An entry such as
    // the bare multisig would break this even though its keys are held.
    for (const CScript& s : owned) EXPECT_NE(store.IsMine(s), wallet::ISMINE_NO);

    // Solving data: a known redeem script is enough, its keys need not be held.
    LegacyDataSPKM bare{*m_storage};
    // The store named bare has no keys at all. It knows the 1-of-1 script, which holds the public
    // key in clear, and that is enough to describe how to spend its P2SH.
    const CScript foreign = MultisigScript(1, {k_other.GetPubKey()}, false);
    ASSERT_TRUE(bare.LoadCScript(foreign));
    SignatureData sigdata;
    EXPECT_TRUE(bare.CanProvideSolvingData(P2SH(foreign), sigdata));
    SignatureData none;
    // A P2PKH carries a key hash and this store knows no key for it, so nothing can be said. A
    // fresh SignatureData is used so that nothing gathered by the call above can help.
    EXPECT_FALSE(bare.CanProvideSolvingData(P2PKH(k_other.GetPubKey()), none));

    // Sixty-two zeros and "01" make the 64 hex digits of a 32-byte id. It does not depend on the
    // contents: the filled store and the nearly empty one give the same value.
    EXPECT_EQ(store.GetDescriptorId().GetHex(), std::string(62, '0') + "01");
    EXPECT_EQ(store.GetDescriptorId(), bare.GetDescriptorId());
}

// Hostile records: each is refused or skipped, never an abort.
TEST_F(WalletLegacySpkm, HostileRecordsAreRefusedOrSkipped)
{
    const CKey plain = KeyOf(5), crypted = KeyOf(6);
    {
        // Plain keys first, then an encrypted one.
        LegacyDataSPKM store{*m_storage};
        ASSERT_TRUE(store.LoadKey(plain, plain.GetPubKey()));
        // A store is either plain or encrypted, set by the first key that goes in. The encrypted
        // key is refused and leaves nothing behind, and a master-key check on a store of plain
        // keys fails even with the right master key.
        EXPECT_FALSE(store.LoadCryptedKey(crypted.GetPubKey(), Encrypted(crypted), true));
        EXPECT_TRUE(store.CryptedKeys().empty());
        EXPECT_FALSE(store.CheckDecryptionKey(m_storage->master_key));
    }
    {
        // Encrypted first, then a plain one.
        LegacyDataSPKM store{*m_storage};
        ASSERT_TRUE(store.LoadCryptedKey(crypted.GetPubKey(), Encrypted(crypted), true));
        EXPECT_FALSE(store.LoadKey(plain, plain.GetPubKey()));
        // Refusing the plain key did no harm: the encrypted one loaded before it still decrypts.
        EXPECT_TRUE(store.CheckDecryptionKey(m_storage->master_key));
    }
    {
        // Redeem scripts at and over the limit.
        test::LogCapture log;
        LegacyDataSPKM store{*m_storage};
        const CScript at_limit = Nops(520);
        const CScript over = Nops(521);
        EXPECT_TRUE(store.LoadCScript(at_limit));
        // The loader returns true for the script of 521 bytes but does not keep it. An oversized
        // script costs a warning and is skipped, so one such record does not stop the wallet from
        // loading.
        EXPECT_TRUE(store.LoadCScript(over));
        EXPECT_TRUE(store.HaveCScript(CScriptID{at_limit}));
        EXPECT_FALSE(store.HaveCScript(CScriptID{over}));
        const std::string warning = "[default wallet] LoadCScript: Warning: This wallet contains a redeemScript of size 521 "
                                    "which exceeds maximum size 520 thus can never be redeemed. Do not use address " +
                                    DestinationToAddress(ScriptHash{over}) + ".";
        EXPECT_NE(log.Text().find(warning), std::string::npos) << log.Text();
    }
    {
        // A chain without a seed is not a retired chain.
        LegacyDataSPKM store{*m_storage};
        store.AddInactiveHDChain(CHDChain{});
        EXPECT_TRUE(store.InactiveHDChains().empty());
    }
    {
        // Two pool entries of one key: both indexes stay, the key maps to the last one loaded.
        LegacyDataSPKM store{*m_storage};
        // Index 4 goes to the external set and 9 to the internal one, both with the same key. The
        // key can map to one index only, and the later load wins.
        LoadPool(store, 4, plain.GetPubKey());
        LoadPool(store, 9, plain.GetPubKey(), true);
        EXPECT_EQ(store.ExternalPool(), std::set<int64_t>{4});
        EXPECT_EQ(store.InternalPool(), std::set<int64_t>{9});
        EXPECT_EQ(store.PoolIndexOfKey(plain.GetPubKey().GetID()), 9);
        EXPECT_EQ(store.MaxKeypoolIndex(), 9);
        // The creation time comes from the first entry, 1000 + 4. The second entry, with 1009,
        // finds metadata already there and does not replace it.
        EXPECT_EQ(store.KeyMetadataMap().at(plain.GetPubKey().GetID()).nCreateTime, 1004);
    }
}

// One index loaded for two different keys: the second key's use finds its index in no set.
TEST_F(WalletLegacySpkm, DuplicatePoolIndexGivesAnError)
{
    // At this version a manager without a seed can still fill its pool with random keys. On a
    // wallet of the newest version the same manager could not make any.
    m_storage->version = wallet::FEATURE_COMPRESSED_KEYS;
    auto spkm = Manager();
    const CKey a = KeyOf(7), b = KeyOf(8);
    for (const CKey& k : {a, b}) ASSERT_TRUE(spkm->LoadKey(k, k.GetPubKey()));
    LoadPool(*spkm, 1, a.GetPubKey());
    // Changes memory only: keys a and b now both map to index 1, the set holds 1 once, and the
    // record on file still names a.
    spkm->LoadKeypoolEntry(1, CKeyPool{b.GetPubKey(), false});
    // Using b removes index 1 and reports the three address types of that one entry. The record
    // read back names a, so b's own mapping to index 1 survives, and the second call follows it to
    // an index that is in no set any more.
    EXPECT_EQ(spkm->MarkUnusedAddresses(P2PKH(b.GetPubKey())).size(), 3U);
    EXPECT_EQ(ThrownBy([&] { spkm->MarkUnusedAddresses(P2PKH(b.GetPubKey())); }),
              "MarkReserveKeysAsUsed: keypool index not in any set");
}

// Pool records that disagree with what was loaded: errors naming the operation, never an abort.
TEST_F(WalletLegacySpkm, InconsistentPoolRecordsGiveErrors)
{
    m_storage->version = wallet::FEATURE_COMPRESSED_KEYS;
    const CKey a = KeyOf(110), stranger = KeyOf(111);
    {
        // One index loaded into two sets is reserved from the first, then found reserved.
        auto spkm = Manager();
        ASSERT_TRUE(spkm->AddKeyPubKey(a, a.GetPubKey()));
        // The first load marks index 1 as pre-split and the second as external, which puts it in
        // two sets. The pre-split set is served first, so one reservation takes 1 from there and
        // the next meets the same 1 among the external entries.
        LoadPool(*spkm, 1, a.GetPubKey(), false, true);
        spkm->LoadKeypoolEntry(1, CKeyPool{a.GetPubKey(), false});
        int64_t index;
        CKeyPool entry;
        ASSERT_TRUE(spkm->ReserveKeyFromKeyPool(index, entry, false));
        EXPECT_EQ(ThrownBy([&] { (void)spkm->ReserveKeyFromKeyPool(index, entry, false); }),
                  "ReserveKeyFromKeyPool: keypool index already reserved");
    }
    {
        // The oldest record of a set carries no valid key.
        auto spkm = Manager();
        // A default CPubKey is not valid. The entry still joins its set and becomes the oldest one
        // there, so asking for the oldest time has to read it and fail.
        LoadPool(*spkm, 2, CPubKey{});
        EXPECT_EQ(ThrownBy([&] { spkm->OldestKeypoolTime(); }), "GetOldestKeyTimeInPool: oldest keypool entry invalid");
    }
    {
        // The record names a key the store does not know; learning its witness script cannot work.
        const bool saved = g_wallet_implicit_segwit;
        // The flag is a global shared with the other tests. With it on, marking a key as used also
        // learns its witness script, the step that must fail here.
        g_wallet_implicit_segwit = true;
        auto spkm = Manager();
        ASSERT_TRUE(spkm->LoadKey(a, a.GetPubKey()));
        // Memory says that index 3 belongs to a, while the record written next names the stranger.
        // Marking a as used reads the record and then works with a key the store does not hold.
        spkm->LoadKeypoolEntry(3, CKeyPool{a.GetPubKey(), false});
        {
            WalletBatch batch(*m_db);
            ASSERT_TRUE(batch.StorePoolEntry(3, CKeyPool{stranger.GetPubKey(), false}));
        }
        // The error text is caught first and compared later, so the global flag is put back before
        // the check.
        const std::string error = ThrownBy([&] { spkm->MarkUnusedAddresses(P2PKH(a.GetPubKey())); });
        g_wallet_implicit_segwit = saved;
        EXPECT_EQ(error, "LearnRelatedScripts: no solvable descriptor for the witness script");
    }
    {
        // The highest possible index loaded: no index is left for a new entry.
        auto spkm = Manager();
        ASSERT_TRUE(spkm->AddKeyPubKey(stranger, stranger.GetPubKey()));
        // Loaded as internal, so the external side stays empty and a top-up has to add a key. The
        // new index would be the highest one plus one, which does not fit in int64_t, and the
        // answer is an error, not a wrapped index.
        LoadPool(*spkm, std::numeric_limits<int64_t>::max(), stranger.GetPubKey(), true);
        EXPECT_EQ(ThrownBy([&] { (void)spkm->TopUpKeypool(); }), "AddKeypoolPubkeyWithDB: keypool index exhausted");
    }
    {
        // Empty sets: the pool's age is now.
        SetMockTimeSeconds(1'700'000'000);
        auto spkm = Manager();
        // The manager was just built and has loaded no entries, so the result is the mocked clock.
        EXPECT_EQ(spkm->OldestKeypoolTime(), 1'700'000'000);
        SetMockTimeSeconds(0);
    }
}

// Entries that a file can make unusable fail the reservation with the operation's text.
TEST_F(WalletLegacySpkm, BadPoolEntriesFailTheReservation)
{
    const CKey unknown = KeyOf(10);
    // The loaded entry is the same in each round: the held key, internal. The fields set how the
    // record on file departs from it: missing, naming a key that is not held, or claiming the
    // external side.
    struct Case {
        const char* name;
        bool write_record;
        bool key_held;
        bool internal_record;
        std::string error;
    };
    // The case without a record has to come first. Each round's manager numbers its pool from 1
    // again, so the later rounds write their records at the same index into the shared file.
    const std::vector<Case> cases{
        {"no record", false, true, true, "ReserveKeyFromKeyPool: read failed"},
        {"key not held", true, false, true, "ReserveKeyFromKeyPool: unknown key in key pool"},
        {"external record in the internal set", true, true, false,
         "ReserveKeyFromKeyPool: keypool entry misclassified"},
    };
    unsigned char n = 11;
    for (const Case& c : cases) {
        auto spkm = HDManager();
        const CKey held = KeyOf(n++);
        ASSERT_TRUE(spkm->AddKeyPubKey(held, held.GetPubKey()));
        const CPubKey record_key = c.key_held ? held.GetPubKey() : unknown.GetPubKey();
        // With a target of 1 the pool holds external 1 and internal 2, so index is 102 and the
        // hostile entry sits at 102 - 90 = 12. It lies above the generated entries, so they are
        // served before it.
        const int64_t index = spkm->MaxKeypoolIndex() + 100;
        // The set comes from the loaded flags; the record may say otherwise.
        spkm->LoadKeypoolEntry(index - 90, CKeyPool{held.GetPubKey(), true});
        if (c.write_record) {
            WalletBatch batch(*m_db);
            ASSERT_TRUE(batch.StorePoolEntry(index - 90, CKeyPool{record_key, c.internal_record}));
        }
        // Empty the internal set up to the hostile entry.
        int64_t got;
        CKeyPool entry;
        while (*spkm->InternalPool().begin() != index - 90) ASSERT_TRUE(spkm->ReserveKeyFromKeyPool(got, entry, true));
        // By now the hostile entry is the lowest internal index, so this request has to pick it.
        EXPECT_EQ(ThrownBy([&] { (void)spkm->ReserveKeyFromKeyPool(got, entry, true); }), c.error) << c.name;
        // After the failure the index is in neither the set nor the reservations. If it stayed in
        // the set, each later request for an internal key would meet the same bad entry first.
        EXPECT_FALSE(spkm->InternalPool().contains(index - 90)) << c.name;
        EXPECT_FALSE(spkm->ReservedIndexes().contains(index - 90)) << c.name;
    }
}

// Key paths of used keys from a retired chain: the change flag is the second step, the index the
// third; other lengths and unparsable texts are logged and skipped.
TEST_F(WalletLegacySpkm, InactiveChainKeyPaths)
{
    auto spkm = HDManager();
    const CKeyID old_seed{spkm->ActiveHDChain().seed_id};
    // A second seed retires the first chain. Its id was read before this call, because
    // ActiveHDChain now describes the new one.
    spkm->ActivateHDSeed(spkm->GenerateNewSeed());
    ASSERT_EQ(spkm->InactiveHDChains().size(), 1U);
    const CHDChain before = spkm->InactiveHDChains()[0];

    // origin is used when has_origin is set; otherwise keypath is parsed as text. The log text
    // shows which of the two was taken and how many steps it had.
    struct Case {
        const char* name;
        bool has_origin;
        std::vector<uint32_t> origin;
        std::string keypath;
        std::string log;
    };
    const std::vector<Case> cases{
        {"two steps", true, {H, H + 1}, "", "invalid path size: 2, has_key_origin: 1"},
        {"four steps", false, {}, "m/0'/0'/1'/2'", "invalid path size: 4, has_key_origin: 0"},
        {"unparsable", false, {}, "m/0'/x", "invalid hdKeypath: m/0'/x"},
    };
    unsigned char n = 20;
    for (const Case& c : cases) {
        test::LogCapture log;
        const CKey key = KeyOf(n++);
        ASSERT_TRUE(spkm->AddKeyPubKey(key, key.GetPubKey()));
        CKeyMetadata meta{1};
        // Naming the retired seed is what sends a used key to the inactive chain. The key itself
        // is not derived from that seed; the metadata alone decides.
        meta.hd_seed_id = old_seed;
        meta.has_key_origin = c.has_origin;
        meta.key_origin.path = c.origin;
        meta.hdKeypath = c.keypath;
        spkm->LoadKeyMetadataEntry(key.GetPubKey().GetID(), meta);
        // The key is in no pool entry, so no address is reported as used. Broken metadata is
        // logged and must not throw, since marking happens for scripts that come from outside.
        EXPECT_TRUE(spkm->MarkUnusedAddresses(P2PKH(key.GetPubKey())).empty()) << c.name;
        EXPECT_NE(log.Text().find("MarkUnusedAddresses: Adding inactive seed keys failed, " + c.log), std::string::npos)
            << c.name << log.Text();
        EXPECT_EQ(spkm->InactiveHDChains()[0], before) << c.name;
    }

    // m/0'/1'/4': internal index 4, so the retired chain is kept derived to 5 + the target.
    test::LogCapture log;
    const CKey key = KeyOf(n);
    ASSERT_TRUE(spkm->AddKeyPubKey(key, key.GetPubKey()));
    CKeyMetadata meta{1};
    meta.hd_seed_id = old_seed;
    meta.has_key_origin = true;
    // The second step, 1', selects the internal side and the third, 4', the index. The next
    // internal index becomes 5 and, with a target of 1, the chain is derived until its counter is
    // 5 + 1 = 6.
    meta.key_origin.path = {H, H + 1, H + 4};
    spkm->LoadKeyMetadataEntry(key.GetPubKey().GetID(), meta);
    spkm->MarkUnusedAddresses(P2PKH(key.GetPubKey()));
    const CHDChain after = spkm->InactiveHDChains()[0];
    EXPECT_EQ(after.m_next_internal_index, 5);
    EXPECT_EQ(after.m_next_external_index, 0);
    // Filling the pool of one had already derived internal key 0, so the counter goes from 1 to 6
    // and five keys are added, 1 to 5. The external counter does not move.
    EXPECT_EQ(after.nInternalChainCounter, 6U);
    EXPECT_EQ(after.nExternalChainCounter, before.nExternalChainCounter);
    EXPECT_NE(log.Text().find("inactive seed with id " + HexStr(old_seed) + " added 0 external keys, 5 internal keys"),
              std::string::npos)
        << log.Text();

    // A key claiming a position far beyond anything the chain derived (a damaged file) is not
    // derived up to: the wallet holds nowhere near that many keys.
    test::LogCapture far_log;
    const CKey far = KeyOf(n + 1);
    ASSERT_TRUE(spkm->AddKeyPubKey(far, far.GetPubKey()));
    // H + 0x7ffffffe still fits in 32 bits, so the path is well formed and the third step reads as
    // index 2147483646. Only its distance from what the chain has derived gives it away. The seed
    // id and the origin flag are kept from the metadata above.
    meta.key_origin.path = {H, H, H + 0x7ffffffe};
    spkm->LoadKeyMetadataEntry(far.GetPubKey().GetID(), meta);
    spkm->MarkUnusedAddresses(P2PKH(far.GetPubKey()));
    // Comparing the whole chain shows that neither the counters nor the next indexes moved before
    // the path was refused.
    EXPECT_EQ(spkm->InactiveHDChains()[0], after);
    EXPECT_NE(far_log.Text().find("AddInactiveSeedKeys: key index 2147483646 of inactive seed " + HexStr(old_seed)),
              std::string::npos)
        << far_log.Text();
    EXPECT_NE(far_log.Text().find("MarkUnusedAddresses: Adding inactive seed keys failed"), std::string::npos);
}

// Follows the master-key check through its states. While one record is unchecked, each key is
// tried and the records are rewritten; after that the first key is enough. No key decrypting gives
// false, some but not all gives an exception, and an empty store accepts any master key.
TEST_F(WalletLegacySpkm, CheckDecryptionKeyRewritesUncheckedRecordsOnce)
{
    std::vector<CKey> keys{KeyOf(30), KeyOf(31), KeyOf(32)};
    // The check goes through the encrypted keys in the order of their IDs, and the order of the
    // KeyOf numbers says nothing about that. Sorting makes keys[0] the one tried first and keys[2]
    // the last.
    std::sort(keys.begin(), keys.end(), [](const CKey& a, const CKey& b) { return a.GetPubKey().GetID() < b.GetPubKey().GetID(); });
    m_storage->has_master_keys = true;
    {
        LegacyDataSPKM store{*m_storage};
        // The last argument says whether the record was already checked. One record loaded with
        // false leaves the whole store unchecked, even though the next one is loaded with true.
        ASSERT_TRUE(store.LoadCryptedKey(keys[0].GetPubKey(), Encrypted(keys[0]), false));
        ASSERT_TRUE(store.LoadCryptedKey(keys[1].GetPubKey(), Encrypted(keys[1]), true));
        EXPECT_FALSE(store.DecryptionChecked());
        // A wrong master key changes nothing.
        EXPECT_FALSE(store.CheckDecryptionKey(CKeyingMaterial(32, 0x01)));
        // The wrong key has the right length, so it is refused for its contents, and no record may
        // be rewritten on its word.
        EXPECT_EQ(m_db->log.CountRecordWrites("ckey"), 0U);
        EXPECT_TRUE(store.CheckDecryptionKey(m_storage->master_key));
        // Both records are written again, not just the one that was loaded as unchecked.
        EXPECT_EQ(m_db->log.CountRecordWrites("ckey"), 2U);
        EXPECT_TRUE(store.DecryptionChecked());
        // The rewritten records were committed.
        for (const CKey& key : {keys[0], keys[1]}) {
            WalletBatch batch(*m_db);
            DataStream record;
            record << std::string{"ckey"} << Using<wallet::PubKeyFormatter>(key.GetPubKey());
            EXPECT_TRUE(batch.GetDatabaseBatch().HasKey(std::move(record)));
        }
        // Checked: only the first key is tried, so a damaged later key goes unnoticed.
        ASSERT_TRUE(store.LoadCryptedKey(keys[2].GetPubKey(), Encrypted(keys[0]), true));
        EXPECT_TRUE(store.CheckDecryptionKey(m_storage->master_key));
        EXPECT_EQ(m_db->log.CountRecordWrites("ckey"), 2U);
        CKey back;
        EXPECT_TRUE(store.GetKey(keys[1].GetPubKey().GetID(), back));
        EXPECT_EQ(back, keys[1]);
    }
    {
        LegacyDataSPKM store{*m_storage};
        ASSERT_TRUE(store.LoadCryptedKey(keys[0].GetPubKey(), Encrypted(keys[0]), false));
        // The first key decrypts and this one does not, because its ciphertext belongs to keys[2].
        // A wrong master key would fail on both and return false; a mixed result points to damage,
        // so it throws.
        ASSERT_TRUE(store.LoadCryptedKey(keys[1].GetPubKey(), Encrypted(keys[2]), true));
        EXPECT_EQ(ThrownBy([&] { (void)store.CheckDecryptionKey(m_storage->master_key); }),
                  "Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    {
        LegacyDataSPKM empty{*m_storage};
        EXPECT_TRUE(empty.CheckDecryptionKey(CKeyingMaterial(32, 0x01)));
    }
}

TEST_F(WalletLegacySpkm, KeyOriginsAndRecordErasure)
{
    LegacyDataSPKM store{*m_storage};
    const CKey with = KeyOf(40), without = KeyOf(41);
    CKeyMetadata meta{5};
    meta.has_key_origin = true;
    meta.key_origin.path = {H, 7};
    meta.key_origin.fingerprint[0] = 0xaa;
    store.LoadKeyMetadataEntry(with.GetPubKey().GetID(), meta);
    store.LoadKeyMetadataEntry(without.GetPubKey().GetID(), CKeyMetadata{5});

    KeyOriginInfo info;
    ASSERT_TRUE(store.GetKeyOrigin(with.GetPubKey().GetID(), info));
    EXPECT_EQ(info.path, meta.key_origin.path);
    EXPECT_EQ(info.fingerprint[0], 0xaa);
    // The path is filled in beforehand to show what a key without an origin gives back: the
    // fingerprint is set to the first four bytes of the key's own ID, and the path stays as the
    // caller left it. Callers should pass an empty KeyOriginInfo.
    KeyOriginInfo kept;
    kept.path = {1, 2};
    ASSERT_TRUE(store.GetKeyOrigin(without.GetPubKey().GetID(), kept));
    EXPECT_TRUE(std::equal(kept.fingerprint, kept.fingerprint + 4, without.GetPubKey().GetID().begin()));
    EXPECT_EQ(kept.path, (std::vector<uint32_t>{1, 2}));
    EXPECT_FALSE(store.GetKeyOrigin(KeyOf(42).GetPubKey().GetID(), info));

    // Every legacy record type goes; other records stay.
    auto spkm = HDManager();
    // A watched script and a redeem script are added so that the file holds more record types than
    // the seed and the pool bring.
    ASSERT_TRUE(spkm->AddWatchOnlyScript(P2PKH(KeyOf(43).GetPubKey()), 10));
    ASSERT_TRUE(spkm->AddCScript(P2WPKH(KeyOf(44).GetPubKey())));
    {
        WalletBatch batch(*m_db);
        ASSERT_TRUE(batch.StoreOrderPosNext(3));
        // The records are deleted inside a transaction that the caller opens and commits, so the
        // removal takes effect as one step with whatever else the batch does.
        ASSERT_TRUE(batch.TxnBeginRaw());
        EXPECT_TRUE(spkm->DeleteRecordsInBatch(batch));
        ASSERT_TRUE(batch.TxnCommitRaw());
    }
    WalletBatch reader(*m_db);
    auto cursor = reader.GetDatabaseBatch().GetNewCursor();
    std::set<std::string> types;
    DataStream key, value;
    while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
        std::string type;
        // A record key starts with its type as a string and only that is read. The rest stays in
        // the stream, so both streams are cleared before the next record.
        key >> type;
        types.insert(type);
        key.clear();
        value.clear();
    }
    for (const std::string& t : wallet::LEGACY_RECORD_TYPES) EXPECT_FALSE(types.contains(t)) << t;
    EXPECT_TRUE(types.contains("orderposnext"));
}

TEST_F(WalletLegacySpkm, AddressTypesAndDestinations)
{
    LegacyDataSPKM store{*m_storage};
    // The data-only class loads and classifies but does not hand out addresses.
    EXPECT_EQ(ErrorOf(store.GetNewDestination(OutputType::LEGACY)), "Not supported");

    auto spkm = Manager();
    // The address type is checked first. The pool is empty here too, yet the message is about the
    // type and not about the pool having run out.
    EXPECT_EQ(ErrorOf(spkm->GetNewDestination(OutputType::MLDSA87)), LEGACY_ONLY);
    int64_t index;
    CKeyPool entry;
    EXPECT_EQ(ErrorOf(spkm->GetReservedDestination(OutputType::BECH32M, false, index, entry)), LEGACY_ONLY);
    // Not HD on an HD-capable wallet: no key can be made.
    EXPECT_EQ(ErrorOf(spkm->GetNewDestination(OutputType::LEGACY)), RAN_OUT);
    EXPECT_EQ(spkm->KeypoolSize(), 0U);

    // An HD wallet with an empty pool tops up and gives the oldest external key's witness address.
    auto hd = Manager(3);
    // ActivateHDSeed sets the chain but does not fill the pool, unlike SetupKeyGeneration. The
    // first request then makes external 1, 2, 3 and internal 4, 5, 6 and hands out index 1, which
    // leaves the sets checked below.
    hd->ActivateHDSeed(hd->GenerateNewSeed());
    EXPECT_EQ(hd->KeypoolSize(), 0U);
    const auto dest = hd->GetNewDestination(OutputType::BECH32);
    ASSERT_TRUE(dest) << ErrorOf(dest);
    const CKeyID first = KeyIdForDestination(*hd, *dest);
    EXPECT_EQ(hd->PoolIndexOfKey(first), std::nullopt);
    EXPECT_EQ(hd->KeyMetadataMap().at(first).hdKeypath, "m/0'/0'/0'");
    EXPECT_EQ(hd->ExternalPool(), (std::set<int64_t>{2, 3}));
    EXPECT_EQ(hd->InternalPool(), (std::set<int64_t>{4, 5, 6}));
    // Handing out the witness address also stores its script. Without that the P2WPKH would not
    // count as ours, although the key is held.
    EXPECT_TRUE(hd->HaveCScript(CScriptID{ScriptForDestination(*dest)}));
    EXPECT_EQ(hd->IsMine(ScriptForDestination(*dest)), wallet::ISMINE_SPENDABLE);
    EXPECT_FALSE(HasPoolRecord(1));
    EXPECT_TRUE(hd->IsActiveScript(ScriptForDestination(*dest)));
}

TEST_F(WalletLegacySpkm, PoolIndexesAreNeverReused)
{
    auto spkm = HDManager(2);
    EXPECT_EQ(spkm->ExternalPool(), (std::set<int64_t>{1, 2}));
    EXPECT_EQ(spkm->InternalPool(), (std::set<int64_t>{3, 4}));
    int64_t reserved;
    CKeyPool entry;
    ASSERT_TRUE(spkm->GetReservedDestination(OutputType::LEGACY, true, reserved, entry));
    EXPECT_EQ(reserved, 3);
    EXPECT_TRUE(entry.fInternal);
    ASSERT_TRUE(spkm->GetNewDestination(OutputType::LEGACY));
    ASSERT_TRUE(spkm->TopUpKeypool());
    // Two entries have left the pool, internal 3 by reservation and external 1 by use. Refilling
    // to two on each side adds 5 and 6 and does not go back to 1 or 3.
    EXPECT_EQ(spkm->MaxKeypoolIndex(), 6);

    // Rewriting erases the pool and refills it from fresh indexes; the reservation stays.
    ASSERT_TRUE(spkm->NewKeyPool());
    EXPECT_EQ(spkm->ExternalPool(), (std::set<int64_t>{7, 8}));
    EXPECT_EQ(spkm->InternalPool(), (std::set<int64_t>{9, 10}));
    for (int64_t i : {2, 4, 5, 6}) EXPECT_FALSE(HasPoolRecord(i)) << i;
    EXPECT_EQ(spkm->ReservedIndexes(), std::set<int64_t>{3});
    EXPECT_TRUE(HasPoolRecord(3));
    spkm->ReturnReservedDestination(3, true, CNoDestination{});
    // The returned entry rejoins the internal side even though that side is already full, so it
    // holds three entries. Nothing is dropped to get back to the target.
    EXPECT_EQ(spkm->InternalPool(), (std::set<int64_t>{3, 9, 10}));
    // entry still holds the public key from the reservation, which is how the test can tell that
    // the key maps to its index again.
    EXPECT_EQ(spkm->PoolIndexOfKey(entry.vchPubKey.GetID()), 3);

    // Keeping an index that was never reserved throws and keeps its record.
    EXPECT_TRUE(HasPoolRecord(7));
    // Index 7 is in the external set but was not reserved, and only a reservation can be kept or
    // returned. The record must survive the refusal, or a mistaken call would cost an unused key.
    EXPECT_THROW((void)spkm->KeepDestination(7, OutputType::LEGACY, /*in_use=*/false), std::out_of_range);
    EXPECT_TRUE(HasPoolRecord(7));
    EXPECT_THROW(spkm->ReturnReservedDestination(7, false, CNoDestination{}), std::out_of_range);

    // A pool without private keys reports it ran out instead of keeping an index it never had.
    m_storage->version = wallet::FEATURE_COMPRESSED_KEYS;
    m_storage->flags = wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    auto watch = Manager();
    EXPECT_FALSE(watch->GetKeyFromPool(OutputType::LEGACY));
}

// A sweep keeps its reserved destination with no lock held, once its transaction is out, while
// other callers reserve and return indexes under the wallet's lock: the reservations are shared.
TEST_F(WalletLegacySpkm, KeepingRacesOtherReservations)
{
    auto spkm = HDManager(4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{2};
    constexpr int ROUNDS = 400;
    // Written by the keeper thread alone and read here after join(), so kept and keeper_error need
    // no lock of their own.
    std::set<int64_t> kept;
    std::string keeper_error;
    std::thread keeper{[&] {
        // An exception that leaves a thread function ends the process, so it is turned into text
        // and checked after the join.
        try {
            for (int i = 0; i < ROUNDS && std::chrono::steady_clock::now() < deadline; ++i) {
                int64_t index;
                CKeyPool entry;
                // The keeper draws on the external side and the loop below on the internal one.
                // They do not compete for an index, only for the shared record of what is
                // reserved.
                if (!spkm->GetReservedDestination(OutputType::BECH32, /*internal=*/false, index, entry)) {
                    keeper_error = "no external destination";
                    return;
                }
                if (!spkm->KeepDestination(index, OutputType::BECH32, /*in_use=*/true)) {
                    keeper_error = "the destination was not kept";
                    return;
                }
                kept.insert(index);
            }
        } catch (const std::exception& e) {
            keeper_error = e.what();
        }
    }};
    std::set<int64_t> returned;
    for (int i = 0; i < ROUNDS && std::chrono::steady_clock::now() < deadline; ++i) {
        int64_t index;
        CKeyPool entry;
        ASSERT_TRUE(spkm->GetReservedDestination(OutputType::LEGACY, /*internal=*/true, index, entry));
        // Each round puts its index back, so the internal side must end with each of these entries
        // in the pool, while each index the keeper took must be gone from the set and from the
        // file.
        spkm->ReturnReservedDestination(index, /*internal=*/true, CNoDestination{});
        returned.insert(index);
    }
    keeper.join();
    EXPECT_EQ(keeper_error, "");
    // Guards against an empty pass: if the deadline ran out before the keeper finished one round,
    // the checks over kept would prove nothing.
    EXPECT_FALSE(kept.empty());
    EXPECT_TRUE(spkm->ReservedIndexes().empty());
    const std::set<int64_t> external = spkm->ExternalPool();
    const std::set<int64_t> internal = spkm->InternalPool();
    for (const int64_t index : kept) {
        EXPECT_FALSE(HasPoolRecord(index)) << index;
        EXPECT_FALSE(external.contains(index)) << index;
    }
    for (const int64_t index : returned) EXPECT_TRUE(internal.contains(index)) << index;
}

TEST_F(WalletLegacySpkm, PreSplitEntriesAreServedFirst)
{
    m_storage->version = wallet::FEATURE_COMPRESSED_KEYS;
    auto spkm = Manager();
    std::map<int64_t, CKey> keys;
    for (int64_t i : {3, 4, 7}) {
        keys[i] = KeyOf(50 + i);
        ASSERT_TRUE(spkm->AddKeyPubKey(keys[i], keys[i].GetPubKey()));
        // Entries 3 and 4 are loaded as pre-split and 7 as an ordinary external one.
        LoadPool(*spkm, i, keys[i].GetPubKey(), false, i != 7);
    }
    test::LogCapture log;
    int64_t index;
    CKeyPool entry;
    ASSERT_TRUE(spkm->GetReservedDestination(OutputType::LEGACY, true, index, entry));
    EXPECT_EQ(index, 3);
    // The reservation asked for the internal side and the return says external, yet index 3 goes
    // back to the pre-split set it came from. Entries from before the split serve both sides.
    spkm->ReturnReservedDestination(3, false, CNoDestination{});
    EXPECT_EQ(spkm->PreSplitPool(), (std::set<int64_t>{3, 4}));
    std::vector<int64_t> order;
    for (int i = 0; i < 3; ++i) {
        // The rounds ask for external, internal and external. The first two are answered from the
        // pre-split set with 3 and 4; once that is empty, the third gets 7 from the external set.
        ASSERT_TRUE(spkm->GetReservedDestination(OutputType::P2SH_SEGWIT, i == 1, index, entry));
        order.push_back(index);
    }
    EXPECT_EQ(order, (std::vector<int64_t>{3, 4, 7}));
    EXPECT_NE(log.Text().find("[default wallet] keypool reserve 3"), std::string::npos);
    EXPECT_NE(log.Text().find("[default wallet] keypool return 3"), std::string::npos);
}

TEST_F(WalletLegacySpkm, MarkingAUsedKeyRemovesOlderEntries)
{
    m_storage->version = wallet::FEATURE_COMPRESSED_KEYS;
    auto spkm = Manager();
    std::map<int64_t, CKey> keys;
    for (int64_t i : {3, 4, 5, 6}) {
        keys[i] = KeyOf(60 + i);
        ASSERT_TRUE(spkm->AddKeyPubKey(keys[i], keys[i].GetPubKey()));
        LoadPool(*spkm, i, keys[i].GetPubKey());
    }
    test::LogCapture log;
    const auto affected = spkm->MarkUnusedAddresses(P2PKH(keys[5].GetPubKey()));
    // Key 5 was seen in use, so 3 and 4, which are older, count as used too. Three entries, each
    // reported under three address types, make nine. Entry 6 is newer and stays.
    ASSERT_EQ(affected.size(), 9U);
    std::vector<CTxDestination> dests;
    for (const auto& a : affected) {
        EXPECT_EQ(a.internal, false);
        dests.push_back(a.dest);
    }
    for (int64_t i : {3, 4, 5}) {
        for (OutputType t : wallet::LEGACY_ADDRESS_TYPES) EXPECT_NE(std::find(dests.begin(), dests.end(), GetDestinationForKey(keys[i].GetPubKey(), t)), dests.end());
        EXPECT_NE(log.Text().find(tinyformat::format("keypool index %d removed", i)), std::string::npos) << i;
        EXPECT_FALSE(HasPoolRecord(i));
        EXPECT_EQ(spkm->PoolIndexOfKey(keys[i].GetPubKey().GetID()), std::nullopt);
    }
    EXPECT_EQ(log.Text().find("keypool index 6 removed"), std::string::npos);
    EXPECT_NE(log.Text().find("MarkUnusedAddresses: Detected a used keypool key, mark all keypool keys up to this key as used"),
              std::string::npos);
    // One entry left is exactly the target of 1, so no new key is added.
    EXPECT_EQ(spkm->ExternalPool(), std::set<int64_t>{6});
}

TEST_F(WalletLegacySpkm, TopUpTargetsAndFailures)
{
    // Size 0 with a target of 0 still keeps one key on each side.
    auto spkm = Manager(0);
    spkm->ActivateHDSeed(spkm->GenerateNewSeed());
    ASSERT_TRUE(spkm->TopUpKeypool(0));
    EXPECT_EQ(spkm->ExternalPool().size(), 1U);
    EXPECT_EQ(spkm->InternalPool().size(), 1U);

    // Without split chains only external keys are made.
    m_storage->version = wallet::FEATURE_COMPRESSED_KEYS;
    // No seed is set, so the keys are random. Three external keys and no internal ones are made,
    // and the last raise of the wallet's version is the one for compressed keys.
    auto random = Manager(0);
    ASSERT_TRUE(random->TopUpKeypool(3));
    EXPECT_EQ(random->ExternalPool().size(), 3U);
    EXPECT_TRUE(random->InternalPool().empty());
    EXPECT_EQ(m_storage->raised_versions.back(), wallet::FEATURE_COMPRESSED_KEYS);

    // Locked: nothing is made, nothing is written.
    m_storage->has_master_keys = true;
    m_storage->locked = true;
    // Counted before the locked manager is built, so a write by either its constructor or the
    // refused top-up would show.
    const size_t writes = m_db->log.written_keys.size();
    auto locked = Manager(5);
    EXPECT_FALSE(locked->TopUpKeypool());
    EXPECT_EQ(m_db->log.written_keys.size(), writes);
    m_storage->has_master_keys = false;
    m_storage->locked = false;

    // A commit that fails is an error naming the wallet.
    m_db->log.fail_commit = true;
    // The pool has three keys, so a size of 5 gives the top-up two new ones to write and a commit
    // that can fail. Without missing keys the failure might not be reached.
    EXPECT_EQ(ThrownBy([&] { (void)random->TopUpKeypool(5); }),
              "Error during keypool top up. Cannot commit changes for wallet [default wallet]");
    m_db->log.fail_commit = false;
}

TEST_F(WalletLegacySpkm, TopUpStoresEachKeysOwnPrivateForm)
{
    const CKey seed_key = KeyOf(72);
    // The first case derives compressed keys from a seed for both sides. The second makes random
    // uncompressed keys for the external side only, so both encodings of a private key get stored
    // and read back.
    const struct {
        int version;
        bool hd;
        bool compressed;
    } cases[] = {
        {wallet::FEATURE_CURRENT, true, true},
        {wallet::FEATURE_BASELINE, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        m_storage->version = c.version;
        auto spkm = Manager(0);
        // Uses a known seed key, so that Child can work out the same keys again below.
        if (c.hd) spkm->ActivateHDSeed(spkm->DeriveNewSeed(seed_key));
        ASSERT_TRUE(spkm->TopUpKeypool(3));
        std::set<int64_t> indexes = spkm->ExternalPool();
        const std::set<int64_t> internal = spkm->InternalPool();
        indexes.insert(internal.begin(), internal.end());
        // Three on each side with split chains, otherwise three external ones. The second manager
        // starts again at index 1 and writes over the first one's pool records 1 to 3; only its
        // own indexes are read.
        ASSERT_EQ(indexes.size(), c.hd ? 6U : 3U);
        for (const int64_t index : indexes) {
            WalletBatch batch(*m_db);
            CKeyPool entry;
            ASSERT_TRUE(batch.FetchPoolEntry(index, entry));
            const CPubKey& pubkey = entry.vchPubKey;
            EXPECT_EQ(pubkey.IsCompressed(), c.compressed);
            DataStream key;
            // Builds the record key by hand: the type string, a compact size, then the public key
            // bytes. pubkey.size() differs between the two cases, so the length cannot be fixed.
            key << std::string{"key"};
            WriteCompactSize(key, pubkey.size());
            key.write(std::as_bytes(std::span{pubkey.begin(), pubkey.size()}));
            DataStream value;
            ASSERT_TRUE(batch.GetDatabaseBatch().ReadKey(std::move(key), value)) << "index " << index;
            CPrivKey der;
            value >> der;
            // The stored form must load back against the key's public key, byte for byte.
            CKey loaded;
            ASSERT_TRUE(loaded.LoadPrivKey(der, pubkey)) << "index " << index;
            // Encoding the loaded key again must give the stored bytes. The stored form contains
            // the public key, so one saved in the wrong encoding would differ here.
            EXPECT_EQ(der, loaded.GetPrivKey()) << "index " << index;
            if (c.hd) {
                const CKeyMetadata meta = spkm->KeyMetadataMap().at(pubkey.GetID());
                // Taking H away turns a hardened step back into its number: {H, H + 1, H + 2}
                // gives change 1 and index 2, the arguments Child expects.
                const uint32_t change = meta.key_origin.path[1] - H;
                EXPECT_EQ(loaded, Child(seed_key, change, meta.key_origin.path[2] - H)) << meta.hdKeypath;
            }
        }
    }
}

TEST_F(WalletLegacySpkm, HDDerivationPathsAndFingerprint)
{
    auto spkm = Manager(0);
    const CKey seed_key = KeyOf(70);
    // DeriveNewSeed stores the seed key and marks it with the path "s", but the chain does not use
    // it until ActivateHDSeed is called.
    const CPubKey seed = spkm->DeriveNewSeed(seed_key);
    EXPECT_EQ(spkm->KeyMetadataMap().at(seed.GetID()).hdKeypath, "s");
    spkm->ActivateHDSeed(seed);
    EXPECT_EQ(spkm->ActiveHDChain().nVersion, CHDChain::VERSION_HD_CHAIN_SPLIT);

    CExtKey master;
    master.SetMasterSeed(std::span<const std::byte>{seed_key.data(), seed_key.size()});
    // The BIP32 master key is computed from the seed key and is a different key. Origins carry the
    // first four bytes of the master key's ID; the checks below also make sure that it is not the
    // ID of the seed key.
    const CKeyID master_id = master.key.GetPubKey().GetID();

    WalletBatch batch(*m_db);
    // A copy of the active chain. GenerateNewKey advances the counter in the chain it is given,
    // which is why the counters are checked on this copy, and it is called with the store's lock
    // held.
    CHDChain chain = spkm->ActiveHDChain();
    const CPubKey ext0 = WITH_LOCK(spkm->StoreLock(), return spkm->GenerateNewKey(batch, chain, false));
    const CPubKey int0 = WITH_LOCK(spkm->StoreLock(), return spkm->GenerateNewKey(batch, chain, true));
    EXPECT_EQ(ext0, Child(seed_key, 0, 0).GetPubKey());
    EXPECT_EQ(int0, Child(seed_key, 1, 0).GetPubKey());
    EXPECT_EQ(chain.nExternalChainCounter, 1U);
    EXPECT_EQ(chain.nInternalChainCounter, 1U);
    const CKeyMetadata meta = spkm->KeyMetadataMap().at(ext0.GetID());
    EXPECT_EQ(meta.hdKeypath, "m/0'/0'/0'");
    EXPECT_EQ(meta.key_origin.path, (std::vector<uint32_t>{H, H, H}));
    EXPECT_EQ(meta.hd_seed_id, seed.GetID());
    EXPECT_TRUE(meta.has_key_origin);
    EXPECT_TRUE(std::equal(meta.key_origin.fingerprint, meta.key_origin.fingerprint + 4, master_id.begin()));
    EXPECT_FALSE(std::equal(meta.key_origin.fingerprint, meta.key_origin.fingerprint + 4, seed.GetID().begin()));
    EXPECT_EQ(spkm->KeyMetadataMap().at(int0.GetID()).hdKeypath, "m/0'/1'/0'");

    // A key already held is skipped and its number consumed.
    const CKey held = Child(seed_key, 0, 5);
    ASSERT_TRUE(spkm->AddKeyPubKey(held, held.GetPubKey()));
    // Sets the counter back onto the held key. Number 5 is skipped because its key is already
    // there, 6 is returned, and the counter ends at 7. Without the skip the same key would be
    // given out twice.
    chain.nExternalChainCounter = 5;
    const CPubKey next = WITH_LOCK(spkm->StoreLock(), return spkm->GenerateNewKey(batch, chain, false));
    EXPECT_EQ(next, Child(seed_key, 0, 6).GetPubKey());
    EXPECT_EQ(chain.nExternalChainCounter, 7U);
    const CKeyMetadata six = spkm->KeyMetadataMap().at(next.GetID());
    EXPECT_EQ(six.hdKeypath, "m/0'/0'/6'");
    EXPECT_EQ(six.key_origin.path, (std::vector<uint32_t>{H, H, H + 6}));

    // A new seed retires the chain.
    spkm->ActivateHDSeed(spkm->GenerateNewSeed());
    ASSERT_EQ(spkm->InactiveHDChains().size(), 1U);
    EXPECT_EQ(spkm->InactiveHDChains()[0].seed_id, seed.GetID());

    // Before split chains, a chain has version 1 and internal requests give external keys.
    m_storage->version = wallet::FEATURE_HD_CHAIN;
    auto unsplit = Manager(0);
    const CKey other_seed = KeyOf(71);
    unsplit->ActivateHDSeed(unsplit->DeriveNewSeed(other_seed));
    EXPECT_EQ(unsplit->ActiveHDChain().nVersion, CHDChain::VERSION_HD_BASE);
    CHDChain c = unsplit->ActiveHDChain();
    // Asks for an internal key and gets m/0'/0'/0', because an unsplit chain has a single branch
    // for both uses.
    EXPECT_EQ(WITH_LOCK(unsplit->StoreLock(), return unsplit->GenerateNewKey(batch, c, true)),
              Child(other_seed, 0, 0).GetPubKey());
}

TEST_F(WalletLegacySpkm, UpgradeToHDAndSplitChains)
{
    m_storage->version = wallet::FEATURE_COMPRESSED_KEYS;
    auto spkm = Manager(2);
    ASSERT_TRUE(spkm->TopUpKeypool());
    ASSERT_EQ(spkm->ExternalPool(), (std::set<int64_t>{1, 2}));
    EXPECT_FALSE(spkm->UsesHDDerivation());
    // The first top-up has already raised a version. Clearing the list makes front() the first
    // raise done by the upgrade itself.
    m_storage->raised_versions.clear();

    test::LogCapture log;
    bilingual_str error;
    ASSERT_TRUE(spkm->Upgrade(wallet::FEATURE_COMPRESSED_KEYS, wallet::FEATURE_CURRENT, error));
    EXPECT_NE(log.Text().find("Upgrading wallet to HD"), std::string::npos);
    EXPECT_NE(log.Text().find("Upgrading wallet to use HD chain split"), std::string::npos);
    EXPECT_EQ(m_storage->raised_versions.front(), wallet::FEATURE_HD_CHAIN);
    EXPECT_TRUE(std::find(m_storage->raised_versions.begin(), m_storage->raised_versions.end(), 169900) !=
                m_storage->raised_versions.end());
    EXPECT_TRUE(spkm->UsesHDDerivation());
    EXPECT_EQ(spkm->ActiveHDChain().nVersion, CHDChain::VERSION_HD_CHAIN_SPLIT);
    EXPECT_TRUE(spkm->PreSplitPool().empty());
    // The random keys 1 and 2 do not come from the new seed, so the upgrade replaces them with
    // fresh derived ones and does not keep them as pre-split. Their indexes are not used again.
    EXPECT_EQ(spkm->ExternalPool(), (std::set<int64_t>{3, 4}));
    EXPECT_EQ(spkm->InternalPool(), (std::set<int64_t>{5, 6}));
    EXPECT_TRUE(error.empty());

    // Without private keys nothing changes.
    m_storage->flags = wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    auto watch = Manager();
    const size_t writes = m_db->log.written_keys.size();
    // Returns true although it does nothing: a wallet without private keys has no chain to
    // upgrade, and that is not an error.
    EXPECT_TRUE(watch->Upgrade(wallet::FEATURE_COMPRESSED_KEYS, wallet::FEATURE_CURRENT, error));
    EXPECT_EQ(m_db->log.written_keys.size(), writes);
    EXPECT_FALSE(watch->UsesHDDerivation());
}

TEST_F(WalletLegacySpkm, SplitUpgradeMovesExternalEntriesToPreSplit)
{
    m_storage->version = wallet::FEATURE_HD_CHAIN;
    auto spkm = HDManager(2);
    ASSERT_EQ(spkm->ExternalPool(), (std::set<int64_t>{1, 2}));
    ASSERT_TRUE(spkm->InternalPool().empty());
    bilingual_str error;
    ASSERT_TRUE(spkm->Upgrade(wallet::FEATURE_HD_CHAIN, wallet::FEATURE_CURRENT, error));
    // This wallet had a seed before the upgrade, so its keys 1 and 2 stay usable and only change
    // sets. No new keys are made, which leaves the external side empty.
    EXPECT_EQ(spkm->PreSplitPool(), (std::set<int64_t>{1, 2}));
    EXPECT_TRUE(spkm->ExternalPool().empty());
    WalletBatch batch(*m_db);
    CKeyPool entry;
    ASSERT_TRUE(batch.FetchPoolEntry(1, entry));
    // The flag is written to the file as well. If it were only in memory, the next load would sort
    // these entries as external.
    EXPECT_TRUE(entry.m_pre_split);
}

TEST_F(WalletLegacySpkm, UpgradeKeyMetadataFillsOriginsItCanKnow)
{
    auto spkm = Manager(0);
    const CKey seed_key = KeyOf(80);
    // The seed key is stored but not activated. Holding the key is enough to work out an origin
    // for the metadata that names it.
    const CPubKey seed = spkm->DeriveNewSeed(seed_key);
    CExtKey master;
    master.SetMasterSeed(std::span<const std::byte>{seed_key.data(), seed_key.size()});

    const CKey known = KeyOf(81), orphan = KeyOf(82), bad = KeyOf(83);
    for (const CKey& k : {known, orphan, bad}) ASSERT_TRUE(spkm->AddKeyPubKey(k, k.GetPubKey()));
    CKeyMetadata old{7};
    // Metadata that has a path text and a seed id but no origin. The key is not really the one at
    // m/0'/0'/3': the upgrade works from the text and the seed and does not derive the key to
    // compare.
    old.nVersion = CKeyMetadata::VERSION_WITH_HDDATA;
    old.hdKeypath = "m/0'/0'/3'";
    old.hd_seed_id = seed.GetID();
    spkm->LoadKeyMetadataEntry(known.GetPubKey().GetID(), old);
    CKeyMetadata lost = old;
    lost.hd_seed_id = KeyOf(84).GetPubKey().GetID();
    spkm->LoadKeyMetadataEntry(orphan.GetPubKey().GetID(), lost);

    spkm->UpgradeKeyMetadata();
    const auto metas = spkm->KeyMetadataMap();
    const CKeyMetadata& done = metas.at(known.GetPubKey().GetID());
    EXPECT_TRUE(done.has_key_origin);
    EXPECT_EQ(done.nVersion, CKeyMetadata::VERSION_WITH_KEY_ORIGIN);
    EXPECT_EQ(done.key_origin.path, (std::vector<uint32_t>{H, H, H + 3}));
    EXPECT_TRUE(std::equal(done.key_origin.fingerprint, done.key_origin.fingerprint + 4,
                           master.key.GetPubKey().GetID().begin()));
    // The seed of this one is not held: no origin can be known for it.
    EXPECT_FALSE(metas.at(orphan.GetPubKey().GetID()).has_key_origin);
    // The seed's own path is "s", which is no derivation path, so it gets no origin either.
    EXPECT_FALSE(metas.at(seed.GetID()).has_key_origin);

    CKeyMetadata broken = old;
    broken.hdKeypath = "m/0'/zz";
    spkm->LoadKeyMetadataEntry(bad.GetPubKey().GetID(), broken);
    // A path that cannot be parsed stops the upgrade with an exception. Marking a used key, by
    // contrast, logs the same problem and goes on.
    EXPECT_EQ(ThrownBy([&] { spkm->UpgradeKeyMetadata(); }), "Invalid stored hdKeypath");

    // Done once the wallet carries the flag.
    m_storage->flags = wallet::WALLET_FLAG_KEY_ORIGIN_METADATA;
    // The broken metadata is still loaded, so the absence of an exception shows that the flag ends
    // the call before any entry is looked at.
    EXPECT_NO_THROW(spkm->UpgradeKeyMetadata());
}

TEST_F(WalletLegacySpkm, ImportsSkipWhatIsHeld)
{
    auto spkm = Manager();
    const CKey a = KeyOf(90), b = KeyOf(91);
    ASSERT_TRUE(spkm->AddKeyPubKey(a, a.GetPubKey()));
    {
        test::LogCapture log;
        // Only b is new. The call succeeds all the same, and a keeps its creation time of 0 and
        // does not take the 5000 of the import.
        ASSERT_TRUE(spkm->ImportPrivKeys({{a.GetPubKey().GetID(), a}, {b.GetPubKey().GetID(), b}}, 5000));
        EXPECT_NE(log.Text().find("Already have key with pubkey " + HexStr(a.GetPubKey()) + ", skipping"),
                  std::string::npos);
        EXPECT_EQ(HexStr(a.GetPubKey()).size(), 66U);
        EXPECT_EQ(spkm->KeyMetadataMap().at(b.GetPubKey().GetID()).nCreateTime, 5000);
        EXPECT_EQ(spkm->KeyMetadataMap().at(a.GetPubKey().GetID()).nCreateTime, 0);
        EXPECT_TRUE(spkm->HaveKey(b.GetPubKey().GetID()));
    }

    // Adding the key of a watched P2PKH drops the watch and its records.
    const CKey w = KeyOf(92);
    bool watch_state = false;
    spkm->NotifyWatchonlyChanged.connect([&](bool have) { watch_state = have; });
    ASSERT_TRUE(spkm->AddWatchOnlyScript(P2PKH(w.GetPubKey()), 4000));
    EXPECT_TRUE(watch_state);
    EXPECT_EQ(spkm->IsMine(P2PKH(w.GetPubKey())), wallet::ISMINE_WATCH_ONLY);
    // With the private key held the watch has no more use. It was the only one, so the store
    // reports that it has none left, the listener is told false, and the script becomes spendable.
    ASSERT_TRUE(spkm->AddKeyPubKey(w, w.GetPubKey()));
    EXPECT_FALSE(spkm->IsWatchOnlyScript(P2PKH(w.GetPubKey())));
    EXPECT_FALSE(spkm->HasWatchOnlyScripts());
    EXPECT_FALSE(watch_state);
    EXPECT_EQ(spkm->IsMine(P2PKH(w.GetPubKey())), wallet::ISMINE_SPENDABLE);
    {
        DataStream key;
        // Builds the record key from its type and the script, to check that the watch is gone from
        // the file too. Otherwise it would come back on the next load.
        key << std::make_pair(wallet::DBKeys::WATCHS, P2PKH(w.GetPubKey()));
        EXPECT_FALSE(WalletBatch(*m_db).GetDatabaseBatch().HasKey(std::move(key)));
    }

    // Public keys: watched P2PK scripts, pool entries with their side; known keys and keys
    // missing from the map are skipped.
    const CKey p = KeyOf(93), q = KeyOf(94);
    {
        test::LogCapture log;
        // Three keys, three outcomes: a is held already and is skipped with a log line, p is
        // watched and joins the internal side because its flag is true, and q has no public key in
        // the map and is passed over without failing the import.
        ASSERT_TRUE(spkm->ImportPubKeyList({{a.GetPubKey().GetID(), false}, {p.GetPubKey().GetID(), true},
                                            {q.GetPubKey().GetID(), false}},
                                           {{a.GetPubKey().GetID(), a.GetPubKey()}, {p.GetPubKey().GetID(), p.GetPubKey()}},
                                           {}, true, 3000));
        EXPECT_NE(log.Text().find("Already have pubkey " + HexStr(a.GetPubKey()) + ", skipping"), std::string::npos);
    }
    EXPECT_TRUE(spkm->IsWatchOnlyScript(RawPubKeyScript(p.GetPubKey())));
    const auto p_index = spkm->PoolIndexOfKey(p.GetPubKey().GetID());
    ASSERT_TRUE(p_index);
    EXPECT_TRUE(spkm->InternalPool().contains(*p_index));
    EXPECT_FALSE(spkm->IsWatchOnlyScript(RawPubKeyScript(q.GetPubKey())));
    CPubKey watched;
    // Watching the P2PK script makes the public key known to the store. HaveKey stays false, as it
    // is about private keys.
    EXPECT_TRUE(spkm->GetPubKey(p.GetPubKey().GetID(), watched));
    EXPECT_FALSE(spkm->HaveKey(p.GetPubKey().GetID()));

    // Scripts: a known one is skipped; timestamp 0 sets no creation time.
    const CScript redeem = MultisigScript(1, {a.GetPubKey()}, false);
    const int64_t first_time = spkm->FirstKeyTime();
    ASSERT_TRUE(spkm->ImportScriptList({redeem}, 0));
    // A timestamp of 0 means no time is noted. If it were passed on as a time, the first key time
    // would drop to 1.
    EXPECT_EQ(spkm->FirstKeyTime(), first_time);
    {
        test::LogCapture log;
        ASSERT_TRUE(spkm->ImportScriptList({redeem}, 100));
        EXPECT_NE(log.Text().find("Already have script " + HexStr(redeem) + ", skipping"), std::string::npos);
    }
    // The 1-of-1 redeem script names a, whose private key is held, so knowing the script is all
    // that was missing.
    EXPECT_EQ(spkm->IsMine(P2SH(redeem)), wallet::ISMINE_SPENDABLE);

    // Output scripts with solving data: only those not already owned are watched.
    const CScript foreign = P2PKH(KeyOf(95).GetPubKey());
    // The P2SH is spendable already and gets no watch, while the foreign P2PKH gets one. Its
    // metadata is then found through the key hash, even though the key itself is unknown.
    ASSERT_TRUE(spkm->ImportScriptPubKeyList({P2SH(redeem), foreign}, true, 200));
    EXPECT_FALSE(spkm->IsWatchOnlyScript(P2SH(redeem)));
    EXPECT_TRUE(spkm->IsWatchOnlyScript(foreign));
    const auto meta = spkm->KeyMetadata(PKHash{KeyOf(95).GetPubKey().GetID()});
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->nCreateTime, 200);
    EXPECT_EQ(spkm->KeyMetadata(PKHash{KeyOf(96).GetPubKey().GetID()}), nullptr);
}

TEST_F(WalletLegacySpkm, FirstKeyTimeOnlyMovesDown)
{
    auto spkm = Manager();
    int notes = 0;
    int64_t announced = 0;
    spkm->NotifyKeyBirthTimeChanged.connect([&](const wallet::ScriptPubKeyMan*, int64_t t) {
        ++notes;
        announced = t;
    });
    // The maximum stands for no time noted yet, so the first real time is lower and is taken.
    EXPECT_EQ(spkm->FirstKeyTime(), std::numeric_limits<int64_t>::max());
    struct Step {
        int64_t time;
        int64_t expected;
    };
    // 500 is taken, 900 is later and ignored, 300 moves the time down, 0 is raised to 1, and 400
    // cannot move it up again.
    for (const Step& s : std::vector<Step>{{500, 500}, {900, 500}, {300, 300}, {0, 1}, {400, 1}}) {
        spkm->NoteKeyCreationTime(s.time);
        EXPECT_EQ(spkm->FirstKeyTime(), s.expected) << s.time;
        EXPECT_EQ(announced, s.expected) << s.time;
    }
    // Listeners are told on each call, including the two that left the time as it was, and they
    // get the resulting time and not the one passed in.
    EXPECT_EQ(notes, 5);

    auto loaded = Manager();
    loaded->LoadKeyMetadataEntry(KeyOf(97).GetPubKey().GetID(), CKeyMetadata{700});
    loaded->LoadScriptMetadataEntry(CScriptID{CScript() << OP_1}, CKeyMetadata{650});
    // Times from key and script metadata both count, and the lower of 700 and 650 wins.
    EXPECT_EQ(loaded->FirstKeyTime(), 650);
}

TEST_F(WalletLegacySpkm, EncryptedKeyStorage)
{
    auto spkm = Manager();
    const CKey a = KeyOf(100), b = KeyOf(101);
    ASSERT_TRUE(spkm->AddKeyPubKey(a, a.GetPubKey()));
    ASSERT_TRUE(spkm->AddKeyPubKey(b, b.GetPubKey()));
    ASSERT_EQ(m_db->log.CountRecordWrites("key"), 2U);
    {
        WalletBatch batch(*m_db);
        // The keys are encrypted while the storage still says that there are no master keys; the
        // flag is set only afterwards. From then on the store works with encrypted keys alone.
        ASSERT_TRUE(spkm->EncryptKeys(m_storage->master_key, &batch));
    }
    m_storage->has_master_keys = true;
    EXPECT_EQ(spkm->CryptedKeys().size(), 2U);
    EXPECT_TRUE(spkm->HasEncryptedKeys());
    EXPECT_EQ(spkm->ListKeyIds(), (std::set<CKeyID>{a.GetPubKey().GetID(), b.GetPubKey().GetID()}));
    EXPECT_TRUE(spkm->CheckDecryptionKey(m_storage->master_key));
    CKey back;
    ASSERT_TRUE(spkm->GetKey(a.GetPubKey().GetID(), back));
    EXPECT_EQ(back, a);
    // Already encrypted: refused.
    {
        WalletBatch batch(*m_db);
        // The keys are no longer plain, so there is nothing to encrypt. The refusal keeps
        // ciphertext from being encrypted a second time.
        EXPECT_FALSE(spkm->EncryptKeys(m_storage->master_key, &batch));
    }

    // Unlocked: a new key goes in as "ckey" only; locked: refused.
    const size_t plain_writes = m_db->log.CountRecordWrites("key");
    const CKey c = KeyOf(102);
    ASSERT_TRUE(spkm->AddKeyPubKey(c, c.GetPubKey()));
    EXPECT_EQ(m_db->log.CountRecordWrites("key"), plain_writes);
    // Two from EncryptKeys and one for c. The count of "key" records stays as it was, so the new
    // secret did not reach the file in plain form.
    EXPECT_EQ(m_db->log.CountRecordWrites("ckey"), 3U);
    m_storage->locked = true;
    // A new key has to be encrypted before it is stored, and a locked wallet has no master key to
    // do that with.
    EXPECT_FALSE(spkm->AddKeyPubKey(KeyOf(103), KeyOf(103).GetPubKey()));
    EXPECT_FALSE(spkm->GetKey(a.GetPubKey().GetID(), back));
    // Locking hides the secrets but not the list of keys, so ownership can still be answered.
    EXPECT_TRUE(spkm->HaveKey(a.GetPubKey().GetID()));

    auto empty = Manager();
    WalletBatch batch(*m_db);
    // With no keys there is nothing to fail, so the call succeeds even though the storage is
    // locked.
    EXPECT_TRUE(empty->EncryptKeys(m_storage->master_key, &batch));
}

// The legacy manager signs through its own store: the solving provider shows public data only,
// inputs of its key are signed and messages verify, and a stranger's input is left alone.
TEST_F(WalletLegacySpkm, SignsWithItsOwnKeysOnly)
{
    auto spkm = Manager();
    const CKey key = KeyOf(120), stranger = KeyOf(121);
    const CPubKey pubkey = key.GetPubKey();
    ASSERT_TRUE(spkm->AddKeyPubKey(key, pubkey));
    const CScript mine = ScriptForDestination(WitnessV0KeyHash{pubkey});
    const CScript theirs = ScriptForDestination(WitnessV0KeyHash{stranger.GetPubKey()});

    const auto provider = spkm->SolvingProvider(mine);
    ASSERT_TRUE(provider);
    CKey out;
    CPubKey found;
    // The provider knows the key but does not give out the secret. Signing has to go through the
    // manager's own calls, as below.
    EXPECT_FALSE(provider->GetKey(pubkey.GetID(), out));
    EXPECT_TRUE(provider->GetPubKey(pubkey.GetID(), found));
    EXPECT_EQ(found, pubkey);

    // The two rounds spend a coin of the same value and differ only in whose script it pays to.
    for (const auto& [script, signs] : std::vector<std::pair<CScript, bool>>{{mine, true}, {theirs, false}}) {
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256(std::vector<unsigned char>(32, 5))), 0});
        tx.vout.emplace_back(9'000, mine);
        // The spent coin is looked up by the input's outpoint. Its amount matters as well as its
        // script, because a version 0 witness signature commits to it.
        const std::map<COutPoint, Coin> coins{{tx.vin[0].prevout, Coin{CTxOut{10'000, script}, 1, false}}};
        std::map<int, bilingual_str> errors;
        EXPECT_EQ(spkm->SignInputs(tx, coins, SIGHASH_ALL, errors), signs);
        // When the result is false the input must be left as it was, with no partial witness.
        EXPECT_EQ(tx.vin[0].scriptWitness.IsNull(), !signs);
    }

    std::string signature;
    ASSERT_EQ(spkm->SignMessageText(MessageSignatureFormat::LEGACY, "m", PKHash{pubkey}, signature), SigningResult::OK);
    // Checks the signature against the address alone, as someone without the wallet would.
    EXPECT_EQ(VerifyMessage(DestinationToAddress(PKHash{pubkey}), signature, "m"), MessageVerificationResult::VERIFIED);
    EXPECT_EQ(spkm->SignMessageText(MessageSignatureFormat::LEGACY, "m", PKHash{stranger.GetPubKey()}, signature),
              SigningResult::KEY_NOT_AVAILABLE);
}

} // namespace

// The byte layout of every wallet record type: one golden table written through the record
// writer (or, for types this program never writes, in their layout) and read back, then the
// variable parts of the layouts: key metadata versions, key-pool entries, wallet transactions.

#include <wallet/transaction.h>
#include <wallet/walletdb.h>
#include <wallet/walletdb_records.h>
#include <wallet/walletutil.h>

#include <crypto/hash.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/key.h>
#include <script/key_io.h>
#include <script/signingprovider.h>
#include <test/util/ecc.h>
#include <test/util/wallet_records.h>
#include <util/hex.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace test::hexb;
using wallet::CKeyMetadata;
using wallet::CKeyPool;
using wallet::CWalletTx;
using wallet::WalletBatch;
namespace DBKeys = wallet::DBKeys;

// Every byte is the same, so the value reads alike in storage order and in reversed display order.
// Rows built from it pin the position and width of a hash but not its byte order.
uint256 Filled(uint8_t b)
{
    uint256 h;
    std::fill(h.begin(), h.end(), b);
    return h;
}
// Digits come out in storage order, first byte first, which is what a record holds. The usual
// printed form of a hash is reversed and would not match the stored bytes.
std::string H(const uint256& h) { return HexStr(std::span<const uint8_t>{h.begin(), 32}); }
std::string H(std::span<const unsigned char> b) { return HexStr(b); }

// The secret is the 32-byte big-endian number b, so KeyOf(1) is the scalar one and the derived
// keys are the same in each run. Zero is no valid secp256k1 secret, so b must be at least 1. The
// compressed flag decides whether the public key takes 33 or 65 bytes.
CKey KeyOf(uint8_t b, bool compressed = true)
{
    std::vector<unsigned char> secret(32, 0);
    secret[31] = b;
    CKey key;
    key.SetSecret(secret, compressed);
    return key;
}

// A public key is stored behind its length: 33 bytes follow "21" for a compressed key, 65 bytes
// follow "41" for an uncompressed one. The length comes from the key itself, so both forms go
// through here.
std::string PubHex(const CPubKey& pub) { return Vec(H(std::span{pub.begin(), pub.size()})); }

// One input and one output, with a witness on the input. The witness makes the serialization with
// witness data differ from the one without, so a record that dropped it would no longer match
// TxHex.
CMutableTransaction SmallTx()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back();
    mtx.vin[0].prevout = COutPoint(Txid::FromUint256(Filled(0xaa)), 1);
    mtx.vin[0].scriptWitness.stack = {{0x01, 0x02}};
    mtx.vout.emplace_back(1000, CScript() << OP_TRUE);
    return mtx;
}

// The transaction goes out with its witness, as in a "tx" record. Comparing ids would not notice a
// lost witness, since a txid does not cover it. The length of this string also tells the callers
// where the wallet's own fields begin.
std::string TxHex(const CTransaction& tx)
{
    DataStream s;
    ParamsStream ps{s, TX_WITH_WITNESS};
    ps << tx;
    return HexStr(std::span<const std::byte>{s.data(), s.size()});
}

// Adds elliptic curve start-up to the database fixture, since the test body derives public keys
// and parses a descriptor. The base SetUp must still be called, as overriding it would otherwise
// skip it.
class WalletRecords : public test::WalletDbFixture
{
protected:
    void SetUp() override
    {
        test::WalletDbFixture::SetUp();
        EnsureEccStarted();
    }
};

TEST(WalletRecordTypes, TypeStringsLegacySetAndFlagNames)
{
    // A new record type changes this count and also needs a row in the golden table below, which
    // compares the types it covers with this same set.
    EXPECT_EQ(DBKeys::ALL_TYPES.size(), 32u);
    const std::set<std::string> legacy{"ckey", "cscript", "defaultkey", "hdchain", "keymeta",
                                       "key",  "wkey",    "pool",       "watchmeta", "watchs"};
    EXPECT_EQ(DBKeys::LEGACY_TYPES, legacy);
    for (const auto& t : legacy) EXPECT_TRUE(DBKeys::ALL_TYPES.contains(t)) << t;
    const std::map<std::string, uint64_t> flags{{"avoid_reuse", 0x1},
                                                {"blank", 0x200000000},
                                                {"descriptor_wallet", 0x400000000},
                                                {"disable_private_keys", 0x100000000},
                                                {"external_signer", 0x800000000},
                                                {"key_origin_metadata", 0x2},
                                                {"last_hardened_xpub_cached", 0x4}};
    // Equal sizes, together with each expected name being found, make the two maps equal; an extra
    // flag fails here. A missing name makes at() throw.
    ASSERT_EQ(wallet::WALLET_FLAG_MAP.size(), flags.size());
    for (const auto& [name, bit] : flags) EXPECT_EQ(wallet::WALLET_FLAG_MAP.at(name), bit) << name;
    // This is the union of the seven bits above: 0x1, 0x2 and 0x4 give 7 in the low half, and the
    // four bits from 0x100000000 to 0x800000000 give F in the ninth digit.
    EXPECT_EQ(wallet::KNOWN_WALLET_FLAGS, 0xF00000007u);
}

// Works in three passes: write each row, compare each stored value with its expected hex, then
// decode a selection into objects. The expected hex is mostly put together by hand from the
// layout, so a change made to the writer and the reader alike still fails here.
TEST_F(WalletRecords, GoldenBytesOfEveryRecordType)
{
    // The third key is uncompressed so that the "key" row covers the long public key and the
    // longer private key encoding, while the first two cover the compressed form.
    const CKey key1 = KeyOf(1), key2 = KeyOf(2), key3 = KeyOf(3, /*compressed=*/false);
    const CPubKey pub1 = key1.GetPubKey(), pub2 = key2.GetPubKey(), pub3 = key3.GetPubKey();
    const CPrivKey priv1 = key1.GetPrivKey(), priv3 = key3.GetPrivKey();
    const std::string priv1_hex = H(std::span{priv1.data(), priv1.size()});
    const std::string priv3_hex = H(std::span{priv3.data(), priv3.size()});
    // Double SHA-256 over the public key and then the private key, with no length prefix on
    // either. It follows the private key in the "key" and "walletdescriptorkey" values. Swapping
    // the two writes would change the hash.
    const auto checksum = [](const CPubKey& pub, const CPrivKey& priv) {
        uint256 out;
        CHash256().Write(std::span{pub.begin(), pub.size()}).Write(std::span{priv.data(), priv.size()}).Finalize(out);
        return H(out);
    };
    // The writers take the encrypted secret as opaque bytes, so a plain fill is enough. The "ckey"
    // value appends a hash of these bytes, whereas "walletdescriptorckey" holds them alone.
    const std::vector<unsigned char> secret(48, 0x5c);
    const std::string secret_hex = Rep(0x5c, 48);
    // An arbitrary id for the rows that merely refer to a descriptor. It is not the id of wdesc
    // below, whose own record is keyed by wdesc.id.
    const uint256 desc_id = Filled(0xd1);
    const uint256 txid = Filled(0x7e);
    const CTxDestination dest = PKHash(pub1);
    const std::string address = DestinationToAddress(dest);
    const CScript script = CScript() << OP_TRUE << OP_DROP;
    // Length 2, then 0x51 for OP_TRUE and 0x75 for OP_DROP. The same hex serves as a value in
    // "cscript" and as part of the key in "watchmeta" and "watchs".
    const std::string script_hex = "025175";

    // The constructor gets only the creation time; the expected hex below therefore also pins 12
    // as the version given to new metadata.
    CKeyMetadata meta12(1700000000);
    meta12.hdKeypath = "m/0'/1";
    meta12.hd_seed_id = uint160{std::vector<unsigned char>(20, 0x33)};
    // Only the first of the four fingerprint bytes is set, so the expected "fa000000" shows that
    // they are written in array order and not as a little-endian number.
    meta12.key_origin.fingerprint[0] = 0xfa;
    meta12.key_origin.path = {0x80000000, 1};
    meta12.has_key_origin = true;
    // The path goes in twice, as text and as numbers. The numeric form is a count of 2 and two
    // little-endian words: 0x80000000 becomes 00000080 and 1 becomes 01000000. The closing "01" is
    // has_key_origin.
    const std::string meta12_hex = LE<int32_t>(12) + LE<int64_t>(1700000000) + Str("m/0'/1") + Rep(0x33, 20) +
                                   "fa000000" + "02" + LE<uint32_t>(0x80000000) + LE<uint32_t>(1) + "01";
    CKeyMetadata meta1(5);
    // At version 1 the record ends after the version and the time, 4 + 8 = 12 bytes. The same
    // object is used for "key" and "watchmeta", so both paths write the short form.
    meta1.nVersion = 1;

    // Only the two byte strings are set. The method 0, the 25000 iterations and the empty last
    // field in the "mkey" row are the defaults of a new object, so changing a default breaks that
    // row.
    wallet::CMasterKey mk;
    mk.vchEncryptedKey.assign(48, 0xe0);
    mk.vchSalt.assign(8, 0x5a);

    // Stored order differs from what one might expect: the seed id stands between the external and
    // the internal counter. The leading 2 in the "hdchain" row is the default version.
    wallet::CHDChain chain;
    chain.nExternalChainCounter = 7;
    chain.seed_id = uint160{std::vector<unsigned char>(20, 0x44)};
    chain.nInternalChainCounter = 3;

    // The writer puts 259900 in front of the entry, then the time and the key. The two closing
    // bytes are the internal flag, 01 here, and the pre-split flag, 00.
    CKeyPool pool(pub2, /*internal=*/true);
    pool.nTime = 1600000000;

    // The encoding has 1 + 4 + 4 + 32 + 33 = 74 bytes: depth, fingerprint, child number, chain
    // code and public key. The child number is big-endian, so 0x80000001 appears as "80000001",
    // unlike the little-endian integers around it.
    CExtPubKey xpub;
    xpub.nDepth = 3;
    xpub.vchFingerprint[0] = 0x12;
    xpub.nChild = 0x80000001;
    xpub.chaincode = Filled(0xcc);
    xpub.pubkey = pub1;
    const std::string xpub_hex =
        Vec("03" + std::string{"12000000"} + "80000001" + Rep(0xcc, 32) + H(std::span{pub1.begin(), 33}));

    FlatSigningProvider keys;
    std::string error;
    // The result is checked before parsed[0] is used, because a descriptor that fails to parse
    // gives an empty list and leaves its reason in error.
    auto parsed = ParseDescriptors("pkh(" + HexStr(std::span{pub1.begin(), 33}) + ")", keys, error);
    ASSERT_FALSE(parsed.empty()) << error;
    // Mind the two orders: the constructor takes start, end, next, but the record holds next,
    // start, end after the creation time. The distinct values 0, 10 and 4 make any swap visible.
    const wallet::WalletDescriptor wdesc(std::move(parsed[0]), 1650000000, /*start=*/0, /*end=*/10, /*next=*/4);

    const CMutableTransaction mtx = SmallTx();
    // The state carries block hash, height 100 and index 2. Hash and index are stored, the height
    // is not, as the read-back at the end shows.
    CWalletTx wtx(MakeTransactionRef(mtx), wallet::TxStateConfirmed{Filled(0xb0), 100, 2});
    wtx.mapValue["comment"] = "hi";
    wtx.nTimeReceived = 1234;
    wtx.fFromMe = true;
    // After the transaction come the block hash, an empty list, the index and another empty list.
    // The map has two entries although only "comment" was set, because the writer adds
    // "fromaccount" with an empty value; entries go out in key order. Then follow the empty order
    // form, the two time fields, fFromMe as "01" and a last zero byte.
    const std::string wtx_hex = TxHex(*wtx.tx) + Rep(0xb0, 32) + "00" + LE<int32_t>(2) + "00" + "02" +
                                Str("comment") + Str("hi") + Str("fromaccount") + Str("") + "00" +
                                LE<uint32_t>(0) + LE<uint32_t>(1234) + "01" + "00";

    // Key and value are hex of the complete database key and value. A type used by several rows
    // gets a suffix after a space, such as "keymeta v1", which is cut off before the type is
    // looked up.
    struct Row {
        std::string type;
        std::function<bool(WalletBatch&)> write; // null: written raw in its layout
        std::string key;
        std::string value;
    };
    // Some writers store two records, and the second has a row of its own with a null writer. Such
    // a row must follow the one that writes it: the loop puts a raw value only where the key is
    // still absent. The "flags" key is spelled out byte by byte, 05 and then the five letters,
    // which also checks the Str helper. A bare "31" is the character 1 with no length, unlike
    // Str("1"), which is "0131". The cache number 12 * 3 + 2 is 38.
    const std::vector<Row> rows{
        {"acentry", nullptr, Str("acentry") + Str("") + LE<uint64_t>(0), "00"},
        {"activeexternalspk", [&](WalletBatch& b) { return b.StoreActiveKeyManager(4, desc_id, false); },
         Str("activeexternalspk") + "04", H(desc_id)},
        {"activeinternalspk", [&](WalletBatch& b) { return b.StoreActiveKeyManager(5, desc_id, true); },
         Str("activeinternalspk") + "05", H(desc_id)},
        {"bestblock", [&](WalletBatch& b) { return b.StoreBestBlock(CBlockLocator{{Filled(1), Filled(2)}}); },
         Str("bestblock"), "8011010000"},
        {"bestblock_nomerkle", nullptr /* written by the row above */, Str("bestblock_nomerkle"),
         "80110100" + std::string{"02"} + Rep(1, 32) + Rep(2, 32)},
        {"ckey", [&](WalletBatch& b) { return b.StoreEncryptedKey(pub2, secret, meta12); }, Str("ckey") + PubHex(pub2),
         Vec(secret_hex) + H(Hash(secret))},
        {"cscript", [&](WalletBatch& b) { return b.StoreScript(uint160{std::vector<unsigned char>(20, 0x99)}, script); },
         Str("cscript") + Rep(0x99, 20), script_hex},
        {"defaultkey", nullptr, Str("defaultkey"), PubHex(pub1)},
        {"destdata", [&](WalletBatch& b) { return b.StoreReceiveRequest(dest, "7", "req"); },
         Str("destdata") + Str(address) + Str("rr7"), Str("req")},
        {"destdata used", [&](WalletBatch& b) { return b.StoreAddressUsed(dest, true); },
         Str("destdata") + Str(address) + Str("used"), Str("1")},
        {"flags", [&](WalletBatch& b) { return b.StoreWalletFlags(0x400000001); }, "05666c616773",
         LE<uint64_t>(0x400000001)},
        {"hdchain", [&](WalletBatch& b) { return b.StoreHDChain(chain); }, Str("hdchain"),
         LE<int32_t>(2) + LE<uint32_t>(7) + Rep(0x44, 20) + LE<uint32_t>(3)},
        {"keymeta", nullptr /* written with "ckey" */, Str("keymeta") + PubHex(pub2), meta12_hex},
        {"key", [&](WalletBatch& b) { return b.StoreKey(pub3, priv3, meta1); }, Str("key") + PubHex(pub3),
         Compact(priv3.size()) + priv3_hex + checksum(pub3, priv3)},
        {"keymeta v1", nullptr /* written with "key" */, Str("keymeta") + PubHex(pub3),
         LE<int32_t>(1) + LE<int64_t>(5)},
        {"lockedutxo", [&](WalletBatch& b) { return b.StoreLockedOutput(COutPoint(Txid::FromUint256(txid), 3)); },
         Str("lockedutxo") + H(txid) + LE<uint32_t>(3), "31"},
        {"mkey", [&](WalletBatch& b) { return b.StoreMasterKey(7, mk); }, Str("mkey") + LE<uint32_t>(7),
         Vec(Rep(0xe0, 48)) + Vec(Rep(0x5a, 8)) + LE<uint32_t>(0) + LE<uint32_t>(25000) + "00"},
        {"minversion", [&](WalletBatch& b) { return b.StoreMinVersion(169900); }, Str("minversion"),
         LE<int32_t>(169900)},
        {"name", [&](WalletBatch& b) { return b.StoreLabel(address, "savings"); }, Str("name") + Str(address),
         Str("savings")},
        {"wkey", nullptr, Str("wkey") + PubHex(pub1), "00"},
        {"orderposnext", [&](WalletBatch& b) { return b.StoreOrderPosNext(42); }, Str("orderposnext"),
         LE<int64_t>(42)},
        {"pool", [&](WalletBatch& b) { return b.StorePoolEntry(5, pool); }, Str("pool") + LE<int64_t>(5),
         LE<int32_t>(259900) + LE<int64_t>(1600000000) + PubHex(pub2) + "01" + "00"},
        {"purpose", [&](WalletBatch& b) { return b.StorePurpose(address, "receive"); }, Str("purpose") + Str(address),
         Str("receive")},
        {"settings", nullptr, Str("settings"), "00"},
        {"tx", [&](WalletBatch& b) { return b.StoreTx(wtx); }, Str("tx") + H(wtx.GetHash().ToUint256()), wtx_hex},
        {"version", nullptr, Str("version"), LE<int32_t>(290601)},
        {"walletdescriptor", [&](WalletBatch& b) { return b.StoreDescriptor(wdesc.id, wdesc); },
         Str("walletdescriptor") + H(wdesc.id),
         Str(wdesc.descriptor->ToString()) + LE<int64_t>(1650000000) + LE<int32_t>(4) + LE<int32_t>(0) +
             LE<int32_t>(10)},
        {"walletdescriptorcache parent", [&](WalletBatch& b) { return b.StoreDescriptorParentCache(xpub, desc_id, 1); },
         Str("walletdescriptorcache") + H(desc_id) + LE<uint32_t>(1), xpub_hex},
        {"walletdescriptorcache derived",
         [&](WalletBatch& b) { return b.StoreDescriptorDerivedCache(xpub, desc_id, 1, 9); },
         Str("walletdescriptorcache") + H(desc_id) + LE<uint32_t>(1) + LE<uint32_t>(9), xpub_hex},
        {"walletdescriptorlhcache",
         [&](WalletBatch& b) { return b.StoreDescriptorLastHardenedCache(xpub, desc_id, 0); },
         Str("walletdescriptorlhcache") + H(desc_id) + LE<uint32_t>(0), xpub_hex},
        {"walletdescriptormldsacache",
         [&](WalletBatch& b) { return b.StoreDescriptorMLDSACache(desc_id, 12 * 3 + 2, Filled(0x4d), 2); },
         Str("walletdescriptormldsacache") + H(desc_id) + LE<uint32_t>(38), Vec(Rep(0x4d, 32) + "02")},
        {"walletdescriptorckey",
         [&](WalletBatch& b) { return b.StoreEncryptedDescriptorKey(desc_id, pub2, secret); },
         Str("walletdescriptorckey") + H(desc_id) + PubHex(pub2), Vec(secret_hex)},
        {"walletdescriptorkey", [&](WalletBatch& b) { return b.StoreDescriptorKey(desc_id, pub1, priv1); },
         Str("walletdescriptorkey") + H(desc_id) + PubHex(pub1),
         Compact(priv1.size()) + priv1_hex + checksum(pub1, priv1)},
        {"watchmeta", [&](WalletBatch& b) { return b.StoreWatchOnly(script, meta1); },
         Str("watchmeta") + script_hex, LE<int32_t>(1) + LE<int64_t>(5)},
        {"watchs", nullptr /* written with "watchmeta" */, Str("watchs") + script_hex, "31"},
    };

    std::set<std::string> covered;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        // Without a space find() gives npos, and substr then returns the whole name. "destdata
        // used" becomes "destdata".
        const std::string type = row.type.substr(0, row.type.find(' '));
        ASSERT_TRUE(DBKeys::ALL_TYPES.contains(type));
        // The key opens with the stored type string.
        ASSERT_EQ(row.key.substr(0, Str(type).size()), Str(type));
        covered.insert(type);
        // Three cases: a row with a writer goes through the record layer, a null row whose key
        // already exists keeps what an earlier writer stored, and any other null row is put into
        // the database as raw bytes.
        if (row.write) {
            WalletBatch batch(*m_db);
            ASSERT_TRUE(row.write(batch));
        } else if (!ValueHex(row.key)) {
            ASSERT_TRUE(PutHex(row.key, row.value));
        }
    }
    // Each row's type was already required to be known, so what this adds is the other direction:
    // a known type without a row fails.
    EXPECT_EQ(covered, DBKeys::ALL_TYPES);
    // Comparing starts only after the last write, so a writer that damages the record of another
    // row is caught too. The "<absent>" text can equal no hex string, so a missing record fails
    // with a readable message.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(ValueHex(row.key).value_or("<absent>"), row.value);
    }
    // The two cache key lengths tell the forms apart.
    EXPECT_EQ(ParseHex(Str("walletdescriptorcache") + H(desc_id) + LE<uint32_t>(1)).size(), 58u);

    // Read back through the record layer.
    WalletBatch batch(*m_db);
    CBlockLocator locator;
    ASSERT_TRUE(batch.FetchBestBlock(locator)); // "bestblock" is empty, so "bestblock_nomerkle" answers
    EXPECT_EQ(locator.vHave, (std::vector<uint256>{Filled(1), Filled(2)}));
    CKeyPool pool_back;
    ASSERT_TRUE(batch.FetchPoolEntry(5, pool_back));
    EXPECT_EQ(pool_back.vchPubKey, pub2);
    EXPECT_TRUE(pool_back.fInternal);
    // The stored flag byte is 00 here. Entries that lack the byte altogether are covered by the
    // pool entry test below.
    EXPECT_FALSE(pool_back.m_pre_split);
    EXPECT_EQ(pool_back.nTime, 1600000000);
    EXPECT_TRUE(batch.HasMasterKeyRecord());

    // Decodes the value stored under a key that must exist, and returns true only when the object
    // used up every byte. A reader that stops too early fails even if the fields it did read are
    // right.
    const auto read_as = [&](const std::string& key_hex, auto& obj) {
        const auto v = ParseHex(*ValueHex(key_hex));
        DataStream s{std::span<const uint8_t>{v}};
        s >> obj;
        return s.empty();
    };
    CKeyMetadata meta_back;
    ASSERT_TRUE(read_as(Str("keymeta") + PubHex(pub2), meta_back));
    EXPECT_EQ(meta_back, meta12);
    wallet::CMasterKey mk_back;
    ASSERT_TRUE(read_as(Str("mkey") + LE<uint32_t>(7), mk_back));
    EXPECT_EQ(mk_back.vchEncryptedKey, mk.vchEncryptedKey);
    EXPECT_EQ(mk_back.nDeriveIterations, 25000u);
    wallet::CHDChain chain_back;
    ASSERT_TRUE(read_as(Str("hdchain"), chain_back));
    EXPECT_EQ(chain_back, chain);
    wallet::WalletDescriptor wdesc_back;
    ASSERT_TRUE(read_as(Str("walletdescriptor") + H(wdesc.id), wdesc_back));
    // The record value holds no id, and wdesc_back starts out empty, so an equal id means that it
    // was worked out again from the descriptor read.
    EXPECT_EQ(wdesc_back.id, wdesc.id);
    EXPECT_EQ(wdesc_back.range_end, 10);
    EXPECT_EQ(wdesc_back.next_index, 4);
    CPubKey default_key;
    {
        const auto v = ParseHex(*ValueHex(Str("defaultkey")));
        DataStream s{std::span<const uint8_t>{v}};
        // The key is read through the formatter that wallet records use for public keys, whose
        // handling of bad lengths is tested further down.
        s >> Using<wallet::PubKeyFormatter>(default_key);
        EXPECT_EQ(default_key, pub1);
    }
    // An empty shell for the reader to fill. It has no transaction until then, so GetHash may be
    // called only after the read.
    CWalletTx wtx_back(nullptr, wallet::TxStateInactive{});
    ASSERT_TRUE(read_as(Str("tx") + H(wtx.GetHash().ToUint256()), wtx_back));
    EXPECT_EQ(wtx_back.GetHash(), wtx.GetHash());
    EXPECT_EQ(wtx_back.mapValue, wtx.mapValue);
    const auto* confirmed = std::get_if<wallet::TxStateConfirmed>(&wtx_back.m_state);
    // get_if gives null when the variant holds another state, so this has to stop the test before
    // the fields are reached.
    ASSERT_NE(confirmed, nullptr);
    EXPECT_EQ(confirmed->confirmed_block_hash, Filled(0xb0));
    EXPECT_EQ(confirmed->index_in_block, 2);
    // Written with height 100, read back as -1: the height is not part of the record, and code
    // that loads a wallet must find it from the block hash.
    EXPECT_EQ(confirmed->confirmed_block_height, -1);
}

TEST(WalletRecordLayouts, KeyMetadataByVersion)
{
    struct Case {
        int32_t version;
        std::string tail; // after version and creation time
    };
    // Fingerprint, a count of one path element, the element in little-endian order, and the
    // has_key_origin byte. This part appears at version 12 only.
    const std::string origin = "fa000000" + std::string{"01"} + LE<uint32_t>(0x80000000) + "01";
    // Each version decides how much follows the time: nothing at 1, a single byte at 5, key path
    // and seed id at 10 and 11, and the key origin as well at 12.
    const std::vector<Case> cases{
        {1, ""},
        {5, "00"},
        {10, Str("m/1") + Rep(0x33, 20)},
        {11, Str("m/1") + Rep(0x33, 20)},
        {12, Str("m/1") + Rep(0x33, 20) + origin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // All fields are filled whatever the version, so anything missing from the output was left
        // out because of the version and not because it was empty.
        CKeyMetadata meta(77);
        meta.nVersion = c.version;
        meta.hdKeypath = "m/1";
        meta.hd_seed_id = uint160{std::vector<unsigned char>(20, 0x33)};
        meta.key_origin.fingerprint[0] = 0xfa;
        meta.key_origin.path = {0x80000000};
        meta.has_key_origin = true;
        DataStream s;
        s << meta;
        const std::string want = LE<int32_t>(c.version) + LE<int64_t>(77) + c.tail;
        EXPECT_EQ(HexStr(std::span<const std::byte>{s.data(), s.size()}), want);
    }
    // The one byte of versions 2 to 9 is carried through unchanged.
    const auto bytes = ParseHex(LE<int32_t>(5) + LE<int64_t>(1) + "a7");
    DataStream in{std::span<const uint8_t>{bytes}};
    CKeyMetadata meta;
    in >> meta;
    DataStream out;
    out << meta;
    EXPECT_EQ(HexStr(std::span<const std::byte>{out.data(), out.size()}), HexStr(bytes));
}

TEST(WalletRecordLayouts, PoolEntryFlagsAreOptionalAndPubKeyLengthsChecked)
{
    // This test has no fixture to start the curve code, and KeyOf(9).GetPubKey() needs it.
    EnsureEccStarted();
    const CPubKey pub = KeyOf(9).GetPubKey();
    struct Case {
        std::string tail;
        bool internal, pre_split;
    };
    // An entry may end after the key or after the first flag, and a flag that is not there reads
    // as false. The middle case, "01", shows that the internal flag is taken although the second
    // one is absent.
    for (const Case& c : {Case{"", false, false}, Case{"01", true, false}, Case{"0101", true, true}}) {
        SCOPED_TRACE(c.tail);
        const auto bytes = ParseHex(LE<int32_t>(1) + LE<int64_t>(3) + PubHex(pub) + c.tail);
        DataStream s{std::span<const uint8_t>{bytes}};
        CKeyPool entry;
        s >> entry;
        EXPECT_EQ(entry.vchPubKey, pub);
        EXPECT_EQ(entry.fInternal, c.internal);
        EXPECT_EQ(entry.m_pre_split, c.pre_split);
    }
    // A public key whose length disagrees with its first byte reads as invalid; one longer than
    // 65 bytes is skipped whole, so what follows is still read correctly.
    for (const std::string& key_hex : {Vec("02" + Rep(1, 31)), Vec("04" + Rep(1, 32)), Vec(Rep(2, 70))}) {
        // The three keys are 32 bytes starting with 02, which calls for 33; 33 bytes starting with
        // 04, which calls for 65; and 70 bytes, longer than any key.
        SCOPED_TRACE(key_hex);
        // The extra byte 2a marks where the next field would start. It arrives intact only if the
        // reader consumed exactly the announced length, even for a key it rejects.
        const auto bytes = ParseHex(key_hex + "2a");
        DataStream s{std::span<const uint8_t>{bytes}};
        CPubKey key;
        uint8_t after;
        s >> Using<wallet::PubKeyFormatter>(key) >> after;
        EXPECT_FALSE(key.IsValid());
        EXPECT_EQ(after, 0x2a);
    }
}

TEST(WalletRecordLayouts, WalletTxStatePairsAndReservedValues)
{
    // The first stored byte is the lowest, so this is the number one. Paired with index -1 it
    // marks an abandoned transaction.
    uint256 one;
    *one.begin() = 1;
    const uint256 block = Filled(0xb1);
    struct Case {
        uint256 hash;
        int32_t index;
        size_t kind; // index into the state variant
    };
    // The hash alone does not decide the state. A zero hash means inactive only with index 0, the
    // hash one means abandoned only with -1, and a block hash is confirmed at 0 but conflicted at
    // -1. No pair here leads to variant index 1; an in-mempool transaction comes back as inactive,
    // as the last test shows.
    const std::vector<Case> cases{
        {uint256{}, 0, 3}, // inactive
        {uint256{}, 5, 4}, // unrecognized, kept
        {one, -1, 3},      // abandoned
        {one, 0, 4},
        {block, 0, 0},  // confirmed
        {block, -1, 2}, // conflicted
        {block, -2, 4}, // unrecognized
    };
    const CMutableTransaction mtx = SmallTx();
    for (const Case& c : cases) {
        SCOPED_TRACE(H(c.hash) + "/" + std::to_string(c.index));
        // The map holds three entries in an order that is not sorted, which the reader accepts.
        // The order position is text with blanks around it, " 42 ", and must still be read as 42.
        const std::string rest = "00" + LE<int32_t>(c.index) + "00" + "03" + Str("user") + Str("kept") +
                                 Str("spent") + Str("1") + Str("n") + Str(" 42 ") + "00" + LE<uint32_t>(0) +
                                 LE<uint32_t>(9) + "00" + "00";
        const std::string stored = TxHex(CTransaction(mtx)) + H(c.hash) + rest;
        const auto bytes = ParseHex(stored);
        DataStream s{std::span<const uint8_t>{bytes}};
        CWalletTx wtx(nullptr, wallet::TxStateInactive{});
        s >> wtx;
        ASSERT_TRUE(s.empty());
        EXPECT_EQ(wtx.m_state.index(), c.kind);
        // Plain and abandoned transactions share one variant alternative and differ only in this
        // flag.
        if (c.kind == 3) {
            EXPECT_EQ(std::get<wallet::TxStateInactive>(wtx.m_state).abandoned, c.hash == one);
        }
        EXPECT_EQ(wtx.mapValue, (wallet::mapValue_t{{"user", "kept"}})); // "spent" and "n" taken out
        EXPECT_EQ(wtx.nOrderPos, 42);

        // Written back, the pair is the one read (unrecognized pairs included).
        DataStream out;
        out << wtx;
        const std::string written = HexStr(std::span<const std::byte>{out.data(), out.size()});
        const std::string tx_hex = TxHex(CTransaction(mtx));
        // Cuts out the 64 digits of the hash, 2 of the empty list and 8 of the index. What follows
        // is not compared, because the map is written anew: "spent" is dropped and the position
        // loses its blanks.
        EXPECT_EQ(written.substr(tx_hex.size(), 64 + 2 + 8), H(c.hash) + "00" + LE<int32_t>(c.index));
    }
}

TEST(WalletRecordLayouts, WalletTxRoundTripKeepsUserValuesAndDropsSpent)
{
    CWalletTx wtx(MakeTransactionRef(SmallTx()), wallet::TxStateInactive{.abandoned = true});
    // Here "spent" is set by hand to show that the reader removes it, while "replaced_by_txid"
    // comes back like an ordinary entry.
    wtx.mapValue = {{"comment", "a"}, {"to", "b"}, {"replaced_by_txid", "c"}, {"spent", "1"}};
    wtx.vOrderForm = {{"Message", "m"}};
    wtx.nOrderPos = 7;
    wtx.nTimeSmart = 4000000000u; // beyond int32: written with %u
    wtx.nTimeReceived = 11;
    wtx.fTimeReceivedIsTxTime = 1;
    DataStream s;
    s << wtx;
    const std::string stored = HexStr(std::span<const std::byte>{s.data(), s.size()});
    // Smart time and order position have no fields of their own in the record: they travel as
    // decimal text in the map. A signed conversion would turn 4000000000 into a negative number.
    EXPECT_NE(stored.find(Str("timesmart") + Str("4000000000")), std::string::npos);
    EXPECT_NE(stored.find(Str("n") + Str("7")), std::string::npos);

    CWalletTx back(nullptr, wallet::TxStateInactive{});
    s >> back;
    wallet::mapValue_t want = wtx.mapValue;
    want.erase("spent");
    // This also shows that the reader takes out the entries the writer added, such as "n",
    // "timesmart" and "fromaccount"; otherwise they would appear among the user's values.
    EXPECT_EQ(back.mapValue, want);
    EXPECT_EQ(back.vOrderForm, wtx.vOrderForm);
    EXPECT_EQ(back.nOrderPos, 7);
    EXPECT_EQ(back.nTimeSmart, 4000000000u);
    EXPECT_EQ(back.nTimeReceived, 11u);
    EXPECT_EQ(back.fTimeReceivedIsTxTime, 1u);
    EXPECT_TRUE(std::get<wallet::TxStateInactive>(back.m_state).abandoned);

    // Without an order position or smart time, "fromaccount" is the only reserved value written;
    // read back the order position is -1.
    CWalletTx plain(MakeTransactionRef(SmallTx()), wallet::TxStateInMempool{});
    DataStream p;
    p << plain;
    const std::string plain_hex = HexStr(std::span<const std::byte>{p.data(), p.size()});
    const std::string tx_hex = TxHex(*plain.tx);
    // An in-mempool transaction is stored with a zero hash and index 0, the same pair as an
    // inactive one, so the record cannot tell the two apart.
    EXPECT_EQ(plain_hex.substr(tx_hex.size()), Rep(0, 32) + "00" + LE<int32_t>(0) + "00" + "01" +
                                                    Str("fromaccount") + Str("") + "00" + LE<uint32_t>(0) +
                                                    LE<uint32_t>(0) + "00" + "00");
    CWalletTx plain_back(nullptr, wallet::TxStateInactive{});
    p >> plain_back;
    EXPECT_EQ(plain_back.nOrderPos, -1);
    EXPECT_TRUE(plain_back.mapValue.empty());
    EXPECT_EQ(plain_back.m_state.index(), 3u); // in-mempool comes back as inactive
}

} // namespace

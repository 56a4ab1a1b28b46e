/*
 * Tests the signature cache from the bottom up: first the bare hash set, then the salted
 * fingerprints stored in it, then the transaction checker that looks a fingerprint up before it
 * verifies. The fixture signs one transaction, and its helpers run a check against a given cache
 * and compute the matching fingerprint, so a test can compare the verdict with what the cache
 * holds afterwards. The recurring rule is that a storing check leaves an entry only on success,
 * while a non-storing check that hits an entry releases it. A fingerprint means something only to
 * the cache that computed it, because of the salt.
 */
#include <script/sigcache.h>

#include <crypto/sha256.h>
#include <test/util/secp256k1_signer.h>
#include <util/hashset_cache.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Hashes the four bytes of i, lowest first, so the same i gives the same entry and different ones
// are spread evenly. Entry(258) hashes the bytes 2, 1, 0, 0.
uint256 Entry(uint32_t i)
{
    uint256 out;
    unsigned char in[4] = {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8),
                           static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 24)};
    SHA256Hasher().Write(in, 4).Finalize(out.data());
    return out;
}

TEST(HashSetCache, SizesAndRecency)
{
    HashSetCache<uint256> cache;
    // Requests of 0 and 1 are raised to two slots. The last setup call counts for the rest of the
    // test: it leaves a table of 1000 entries.
    EXPECT_EQ(cache.SetupBytes(0), 2u);
    EXPECT_EQ(cache.SetupBytes(1), 2u);
    EXPECT_EQ(cache.SetupBytes(1000), 1000u);
    EXPECT_FALSE(cache.Contains(uint256(), false)) << "a fresh table holds nothing, not even zero";

    // Fill to four times the capacity: the most recent entries are (mostly) still there, the
    // oldest are gone.
    const uint32_t n = 1000;
    for (uint32_t i = 0; i < 4 * n; ++i) cache.Insert(Entry(i));
    uint32_t recent = 0, oldest = 0;
    // Looks up entries 3500 to 3999 as the recent half-capacity and 0 to 499 as the oldest.
    // Passing false keeps the lookups from marking anything erasable.
    for (uint32_t i = 3 * n + n / 2; i < 4 * n; ++i) recent += cache.Contains(Entry(i), false);
    for (uint32_t i = 0; i < n / 2; ++i) oldest += cache.Contains(Entry(i), false);
    // With 500 entries in each group, more than 450 recent ones must remain and fewer than 50 old
    // ones. The margins are needed because eviction follows hash positions and not exact age.
    EXPECT_GT(recent, n / 2 * 9 / 10);
    EXPECT_LT(oldest, n / 2 / 10);

    // Erasing marks the slot reusable: the entry is no longer found.
    const uint256 e = Entry(4 * n - 1);
    ASSERT_TRUE(cache.Contains(e, true));
    EXPECT_FALSE(cache.Contains(e, false));
    // Inserting an erased entry again must bring it back to life, not leave it marked as reusable.
    cache.Insert(e);
    EXPECT_TRUE(cache.Contains(e, false));
}

TEST(SignatureCache, Sizing)
{
    // An entry takes 32 bytes: 33554432 / 32 = 1048576, and 100 / 32 rounds down to 3. A budget of
    // zero still gives the minimum of two.
    EXPECT_EQ(SignatureCache(0).Capacity(), 2u);
    EXPECT_EQ(SignatureCache(33554432).Capacity(), 1048576u);
    EXPECT_EQ(SignatureCache(100).Capacity(), 3u);
}

TEST(SignatureCache, Fingerprints)
{
    const auto sk = test_signer::SecretKey(40);
    const CPubKey pub(test_signer::PubKey(sk));
    // The x-only key is the compressed key without its leading parity byte.
    const XOnlyPubKey xonly(std::span<const unsigned char>{pub.begin() + 1, 32});
    // Arbitrary bytes are enough here, since computing an entry only hashes its inputs and
    // verifies nothing.
    const uint256 hash(Bytes(32, 3));
    const Bytes sig(64, 9);

    SignatureCache a(1 << 16), b(1 << 16);
    uint256 ea1, ea2, eb, es;
    a.ComputeEntryECDSA(ea1, hash, sig, pub);
    a.ComputeEntryECDSA(ea2, hash, sig, pub);
    b.ComputeEntryECDSA(eb, hash, sig, pub);
    a.ComputeEntrySchnorr(es, hash, sig, xonly);
    EXPECT_EQ(ea1, ea2);
    EXPECT_NE(ea1, eb) << "each cache has its own salt";
    EXPECT_NE(ea1, es) << "ECDSA and Schnorr entries never collide";

    // Every input byte matters.
    uint256 other;
    a.ComputeEntryECDSA(other, uint256(Bytes(32, 4)), sig, pub);
    EXPECT_NE(other, ea1);
    // The same byte value with one byte less shows that the signature's length alone changes the
    // entry.
    a.ComputeEntryECDSA(other, hash, Bytes(63, 9), pub);
    EXPECT_NE(other, ea1);

    EXPECT_FALSE(a.Get(ea1, false));
    a.Set(ea1);
    EXPECT_TRUE(a.Get(ea1, false));
    EXPECT_FALSE(b.Get(ea1, false));
    EXPECT_TRUE(a.Get(ea1, true));
    EXPECT_FALSE(a.Get(ea1, false)) << "a hit with erase releases the entry";
}

// Holds one transaction with a single input that spends a pay-to-pubkey output, plus a valid
// signature for it.
class CachingCheckerTest : public ::testing::Test
{
protected:
    const std::array<unsigned char, 32> sk = test_signer::SecretKey(41);
    // Derived from sk, so it must stay declared after it: members are initialised in declaration
    // order.
    const Bytes pub = test_signer::PubKey(sk);
    CMutableTransaction mtx;
    std::vector<CTxOut> spent;
    std::unique_ptr<CTransaction> tx;
    PrecomputedTransactionData txdata;
    Bytes good_sig;
    uint256 sighash;

    void SetUp() override
    {
        mtx.vin.emplace_back();
        mtx.vout.emplace_back(10, CScript() << OP_1);
        spent.emplace_back(20, CScript() << pub << OP_CHECKSIG);
        tx = std::make_unique<CTransaction>(mtx);
        // A copy of spent is handed over because Check still reads the amount from spent[0].
        txdata.Init(*tx, std::vector<CTxOut>(spent), true);
        ASSERT_TRUE(SignatureHashUnified(sighash, CScript(), *tx, 0, 0x21, SigVersion::BASE, txdata, nullptr,
                                         MissingDataBehavior::FAIL));
        good_sig = test_signer::SignDer(sk, sighash.data());
        // The hash type travels as the last byte of the element. It must equal the 0x21 that was
        // hashed above, or the signature would be checked against another hash.
        good_sig.push_back(0x21);
    }

    // Builds a new checker for each call, so anything remembered between two calls can only be in
    // the cache.
    bool Check(SignatureCache& cache, bool store, const Bytes& sig)
    {
        CachingTransactionSignatureChecker checker(tx.get(), 0, spent[0].nValue, store, cache, txdata);
        return checker.CheckECDSASignature(sig, pub, CScript(), SigVersion::BASE, SighashRules::UNIFIED_ON);
    }

    // Rebuilds the fingerprint that the checker uses, which covers the signature without its hash
    // type byte. sig must not be empty, or the size minus one would wrap around.
    uint256 EntryOf(SignatureCache& cache, const Bytes& sig)
    {
        uint256 e;
        cache.ComputeEntryECDSA(e, sighash, std::span{sig.data(), sig.size() - 1}, CPubKey(pub));
        return e;
    }
};

TEST_F(CachingCheckerTest, OnlySuccessIsRemembered)
{
    SignatureCache cache(1 << 16);
    Bytes bad = good_sig;
    // Byte 10 lies inside the R value, so the DER framing and the hash type stay intact and only
    // the signature check itself fails.
    bad[10] ^= 1;
    EXPECT_FALSE(Check(cache, true, bad));
    EXPECT_FALSE(Check(cache, true, bad));
    EXPECT_FALSE(cache.Get(EntryOf(cache, bad), false));

    EXPECT_TRUE(Check(cache, true, good_sig));
    EXPECT_TRUE(cache.Get(EntryOf(cache, good_sig), false));
}

TEST_F(CachingCheckerTest, StoreFalseUsesAndReleases)
{
    SignatureCache cache(1 << 16);
    // Can be computed before any check, as it depends on the cache's salt and not on its contents.
    const uint256 entry = EntryOf(cache, good_sig);
    // Miss without store: verified, not inserted.
    EXPECT_TRUE(Check(cache, false, good_sig));
    EXPECT_FALSE(cache.Get(entry, false));
    // Stored, then a non-storing check uses the entry once and releases it.
    EXPECT_TRUE(Check(cache, true, good_sig));
    EXPECT_TRUE(cache.Get(entry, false));
    EXPECT_TRUE(Check(cache, false, good_sig));
    EXPECT_FALSE(cache.Get(entry, false));
    // And it still verifies afterwards, the slow way.
    EXPECT_TRUE(Check(cache, false, good_sig));
}

TEST_F(CachingCheckerTest, CachedEntryAnswersWithoutVerifying)
{
    // A fingerprint planted for a signature that does not verify is trusted: the cache really is
    // consulted before the library (and so must only ever hold verified signatures).
    SignatureCache cache(1 << 16);
    Bytes bad = good_sig;
    bad[10] ^= 1;
    cache.Set(EntryOf(cache, bad));
    EXPECT_TRUE(Check(cache, true, bad));
}

TEST_F(CachingCheckerTest, ConcurrentReaders)
{
    // 1048576 bytes give 32768 slots for about a thousand stored entries, so eviction should not
    // disturb the expected answers.
    SignatureCache cache(1 << 20);
    std::vector<uint256> entries;
    for (uint32_t i = 0; i < 2000; ++i) entries.push_back(Entry(i));
    // Only even indices are stored, so the readers can tell a false miss from a false hit.
    for (size_t i = 0; i < entries.size(); i += 2) cache.Set(entries[i]);

    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and must outlive the joins.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < entries.size(); ++i) {
                    if (cache.Get(entries[i], false) != (i % 2 == 0)) wrong++;
                }
                // One thread keeps verifying through a checker that stores, taking the lock
                // exclusively in between.
                if (t == 0 && !Check(cache, true, good_sig)) wrong++;
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CachingCheckerTest, UnifiedP2WPKHRoadIsCached)
{
    // Block connection re-checks every P2WPKH input that mempool acceptance already verified: the
    // unified key-hash road must reach the cache like the ECDSA opcodes do.
    CMutableTransaction m;
    m.vin.emplace_back();
    m.vout.emplace_back(10, CScript() << OP_1);
    const CPubKey key(pub);
    const CScript spk = CScript() << OP_0 << std::span<const unsigned char>{key.GetID().data(), 20};
    const CTransaction t(m);
    PrecomputedTransactionData d;
    d.Init(t, {CTxOut(30, spk)}, true);
    uint256 h;
    ASSERT_TRUE(SignatureHashUnified(h, CScript(), t, 0, 0x21, SigVersion::WITNESS_V0, d, nullptr,
                                     MissingDataBehavior::FAIL));
    Bytes sig = test_signer::SignDer(sk, h.data());
    // Kept without the hash type byte, because the cache entry is computed over the bare DER
    // signature.
    const Bytes der = sig;
    sig.push_back(0x21);
    const std::vector<Bytes> witness{sig, pub};
    // Skips the version opcode and the push length, leaving the 20-byte key hash.
    const Bytes program(spk.begin() + 2, spk.end());

    SignatureCache cache(1 << 16);
    uint256 entry;
    cache.ComputeEntryECDSA(entry, h, der, key);
    CachingTransactionSignatureChecker storing(&t, 0, 30, true, cache, d);
    EXPECT_TRUE(storing.CheckUnifiedWitnessKeySpend(program, witness));
    EXPECT_TRUE(cache.Get(entry, false));
    CachingTransactionSignatureChecker connecting(&t, 0, 30, false, cache, d);
    EXPECT_TRUE(connecting.CheckUnifiedWitnessKeySpend(program, witness));
    EXPECT_FALSE(cache.Get(entry, false)) << "used once and released";
    // The result is the same as the uncached free function's.
    EXPECT_TRUE(VerifyUnifiedWitnessKeySpend(spk, witness, t, 0, d));
    Bytes bad = sig;
    bad[8] ^= 1;
    EXPECT_FALSE(storing.CheckUnifiedWitnessKeySpend(program, {bad, pub}));
    EXPECT_FALSE(VerifyUnifiedWitnessKeySpend(spk, {bad, pub}, t, 0, d));
}

} // namespace

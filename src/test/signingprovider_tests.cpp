// Signing providers and the taproot tree builder: lookups and merges of the flat provider (the
// receiver wins, ML-DSA lists concatenate), the hiding and multi views, the fillable store's
// script limit and implicit segwit scripts, key ids of destinations; tree shapes, control blocks,
// spend data merges and the rebuild of a tree from spend data, with the BIP 341 wallet vectors.

#include <script/signingprovider.h>
#include <script/taproot_builder.h>

#include <script/addresstype.h>
#include <util/hex.h>
#include <util/lockedpool.h>

#include <test/util/data_file.h>
#include <test/util/ecc.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

using Bytes = std::vector<unsigned char>;

// The secret is the 32-byte big-endian number `n`, so different arguments give different keys. `n`
// must not be 0, which is no valid secp256k1 secret. The `true` selects the compressed public key
// form.
CKey KeyOf(unsigned char n)
{
    unsigned char secret[32] = {};
    secret[31] = n;
    CKey key;
    key.SetSecret(secret, true);
    return key;
}

// Repeats one byte 32 times to get a recognizable map key; it is not the hash of any real key or
// script.
uint256 ProviderHash(unsigned char c)
{
    uint256 h;
    std::fill(h.begin(), h.end(), c);
    return h;
}

XOnlyPubKey XOnly(const std::string& hex) { return XOnlyPubKey(ParseHex(hex)); }

class SigningProviderTest : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite, because the tests derive public keys and
    // tweak them.
    static void SetUpTestSuite() { EnsureEccStarted(); }
};

TEST_F(SigningProviderTest, EmptyProviderKnowsNothing)
{
    CScript script;
    CPubKey pub;
    CKey key;
    KeyOriginInfo info;
    TaprootSpendData spend;
    TaprootBuilder builder;
    // 9 is a marker: the last check of this test reads it back to show that a failed lookup leaves
    // the output argument alone.
    unsigned char kind = 9;
    CKeyID id;
    MlDsaExtraData extra;
    MlDsaSeedBytes seed;
    const SigningProvider& p = EMPTY_SIGNING_PROVIDER;
    EXPECT_FALSE(p.GetCScript(CScriptID(), script));
    EXPECT_FALSE(p.HaveCScript(CScriptID()));
    EXPECT_FALSE(p.GetPubKey(CKeyID(), pub));
    EXPECT_FALSE(p.GetKey(CKeyID(), key));
    EXPECT_FALSE(p.HaveKey(CKeyID()));
    EXPECT_FALSE(p.GetKeyOrigin(CKeyID(), info));
    EXPECT_FALSE(p.GetTaprootSpendData(XOnlyPubKey(), spend));
    EXPECT_FALSE(p.GetTaprootBuilder(XOnlyPubKey(), builder));
    EXPECT_FALSE(p.GetModernKeyEntry(uint256(), kind, id));
    EXPECT_FALSE(p.GetModernExtraData(extra));
    EXPECT_FALSE(p.GetModernSeed(uint256(), seed));
    EXPECT_EQ(kind, 9);
}

// Each container gets one clash and the maps also get a new entry, so the test separates three
// outcomes: refused, added and concatenated.
TEST_F(SigningProviderTest, FlatMergeKeepsTheReceiversEntries)
{
    const CKey k1 = KeyOf(1), k2 = KeyOf(2);
    const CKeyID id = k1.GetPubKey().GetID();
    FlatSigningProvider a, b;
    a.key_by_id[id] = k1;
    b.key_by_id[id] = k2; // same id, other key: must not replace ours
    b.key_by_id[k2.GetPubKey().GetID()] = k2;
    a.mldsa_unbound_keys.push_back({2, id});
    b.mldsa_unbound_keys.push_back({2, id});
    b.mldsa_unbound_keys.push_back({1, id});
    a.mldsa_key_entries[ProviderHash(1)] = {1, id};
    b.mldsa_key_entries[ProviderHash(1)] = {2, id};
    b.mldsa_key_entries[ProviderHash(2)] = {2, id};
    b.mldsa_seeds[ProviderHash(2)] = MlDsaSeedBytes(32, 7);
    // Both sides are set, so the receiver's value must survive whole: {1}, neither {2, 2} nor a
    // joined {1, 2, 2}.
    a.mldsa_extra_data = {1};
    b.mldsa_extra_data = {2, 2};

    // The argument is not emptied wholesale: entries are moved one by one, which is why `b` can
    // still be inspected below for what was refused.
    a.MergeFrom(std::move(b));
    EXPECT_EQ(a.key_by_id.at(id), k1);
    EXPECT_EQ(a.key_by_id.size(), 2u);
    ASSERT_EQ(b.key_by_id.size(), 1u); // the refused entry stays with the argument
    EXPECT_EQ(b.key_by_id.at(id), k2);
    EXPECT_EQ(a.mldsa_unbound_keys.size(), 3u); // duplicates kept
    EXPECT_EQ(a.mldsa_key_entries.at(ProviderHash(1)).kind, 1);
    EXPECT_EQ(a.mldsa_key_entries.size(), 2u);
    EXPECT_EQ(a.mldsa_seeds.size(), 1u);
    EXPECT_EQ(a.mldsa_extra_data, MlDsaExtraData{1});

    MlDsaExtraData extra{9};
    FlatSigningProvider empty;
    EXPECT_FALSE(empty.GetModernExtraData(extra));
    EXPECT_EQ(extra, MlDsaExtraData{9});
    // A receiver without extra data takes the argument's, the counterpart of the clash above. The
    // key entry for hash 2 has now passed through two merges.
    FlatSigningProvider takes;
    takes.MergeFrom(std::move(a));
    EXPECT_TRUE(takes.GetModernExtraData(extra));
    EXPECT_EQ(extra, MlDsaExtraData{1});
    unsigned char kind;
    CKeyID got;
    EXPECT_TRUE(takes.GetModernKeyEntry(ProviderHash(2), kind, got));
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(got, id);
}

TEST_F(SigningProviderTest, TheDerivationSecretAndItsCopiesLiveInLockedMemory)
{
    // Taken before any buffer exists, so the difference below belongs to this test's own
    // allocations.
    const uint64_t before = LockedPoolManager::Instance().GetStats().used;
    {
        FlatSigningProvider provider;
        provider.mldsa_extra_data.assign(64, 0x5a);
        MlDsaExtraData copy;
        ASSERT_TRUE(provider.GetModernExtraData(copy));
        // Two live buffers of 64 bytes must raise usage by at least 128. The check is a lower
        // bound because the pool may round sizes up. If the copy lived on the ordinary heap, the
        // rise would fall short.
        EXPECT_GE(LockedPoolManager::Instance().GetStats().used, before + 2 * 64);
    }
    // Leaving the scope destroys the provider and the copy, and both must hand their memory back
    // to the pool.
    EXPECT_EQ(LockedPoolManager::Instance().GetStats().used, before);
}

TEST_F(SigningProviderTest, HidingAndMultiViews)
{
    const CKey k1 = KeyOf(1);
    const CKeyID id = k1.GetPubKey().GetID();
    const CScript script = CScript() << OP_TRUE;
    auto flat = std::make_unique<FlatSigningProvider>();
    flat->key_by_id[id] = k1;
    flat->pubkey_by_id[id] = k1.GetPubKey();
    flat->origin_by_id[id] = {k1.GetPubKey(), KeyOriginInfo{}};
    flat->script_by_id[CScriptID(script)] = script;
    flat->mldsa_key_entries[ProviderHash(1)] = {2, id};
    flat->mldsa_seeds[ProviderHash(1)] = MlDsaSeedBytes(32, 1);
    flat->mldsa_extra_data = {5};

    // The flags are secrets first, origins second. Hiding secrets blocks the private key, the seed
    // and the extra data, while key entries, public keys, scripts and origins still pass. The view
    // is given a raw pointer, so `flat` has to stay alive while it is used.
    const HidingSigningProvider hide_secrets(flat.get(), true, false);
    CKey key;
    MlDsaSeedBytes seed;
    MlDsaExtraData extra;
    KeyOriginInfo info;
    CPubKey pub;
    CScript got;
    unsigned char kind;
    CKeyID entry_id;
    EXPECT_FALSE(hide_secrets.GetKey(id, key));
    EXPECT_FALSE(hide_secrets.GetModernSeed(ProviderHash(1), seed));
    EXPECT_FALSE(hide_secrets.GetModernExtraData(extra));
    EXPECT_TRUE(hide_secrets.GetModernKeyEntry(ProviderHash(1), kind, entry_id));
    EXPECT_TRUE(hide_secrets.GetPubKey(id, pub));
    EXPECT_TRUE(hide_secrets.GetCScript(CScriptID(script), got));
    EXPECT_TRUE(hide_secrets.GetKeyOrigin(id, info));
    const HidingSigningProvider hide_origins(flat.get(), false, true);
    EXPECT_FALSE(hide_origins.GetKeyOrigin(id, info));
    EXPECT_TRUE(hide_origins.GetKey(id, key));
    EXPECT_TRUE(hide_origins.GetModernSeed(ProviderHash(1), seed));
    // The view answers GetKey for this id but does not forward HaveKey, so false here does not
    // mean that the key is missing.
    EXPECT_FALSE(hide_origins.HaveKey(id)); // the base answer

    // The first member that knows answers.
    auto second = std::make_unique<FlatSigningProvider>();
    const CScript other = CScript() << OP_FALSE;
    second->script_by_id[CScriptID(script)] = other; // same id, other content: never seen
    second->pubkey_by_id[KeyOf(2).GetPubKey().GetID()] = KeyOf(2).GetPubKey();
    MultiSigningProvider multi;
    // Ownership of the flat provider goes to `multi`, and the order of the appends is the order of
    // the lookups.
    multi.AppendProvider(std::move(flat));
    // A null provider is dropped, not stored: three appends leave a size of 2.
    multi.AppendProvider(nullptr);
    multi.AppendProvider(std::move(second));
    EXPECT_EQ(multi.size(), 2u);
    EXPECT_TRUE(multi.GetCScript(CScriptID(script), got));
    EXPECT_EQ(got, script);
    // The first member lacks this key, so the search must go on to the second one; key 3 is in
    // neither.
    EXPECT_TRUE(multi.GetPubKey(KeyOf(2).GetPubKey().GetID(), pub));
    EXPECT_FALSE(multi.GetPubKey(KeyOf(3).GetPubKey().GetID(), pub));
    // As with the hiding view, the Have query keeps the base answer even though GetCScript finds
    // the same id.
    EXPECT_FALSE(multi.HaveCScript(CScriptID(script)));
}

TEST_F(SigningProviderTest, FillableStore)
{
    FillableSigningProvider store;
    // A 520-byte script and a 521-byte one: a push with a 3-byte length prefix.
    const CScript max_script = CScript() << std::vector<unsigned char>(517, 0x51);
    const CScript too_long = CScript() << std::vector<unsigned char>(518, 0x51);
    ASSERT_EQ(max_script.size(), 520u);
    ASSERT_EQ(too_long.size(), 521u);
    EXPECT_TRUE(store.AddCScript(max_script));
    // A refused script is not stored either, as the listing and the lookup after it confirm.
    EXPECT_FALSE(store.AddCScript(too_long));
    EXPECT_EQ(store.ListScriptIds(), std::set<CScriptID>{CScriptID(max_script)});
    EXPECT_FALSE(store.HaveCScript(CScriptID(too_long)));

    const CKey compressed = KeyOf(1);
    CKey uncompressed;
    // Same secret, other serialization of the public key, hence another key id. The store can hold
    // both forms side by side.
    uncompressed.SetSecret(std::vector<unsigned char>(compressed.begin(), compressed.end()), false);
    const CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash(compressed.GetPubKey().GetID()));
    const CScript p2wpkh_u = ScriptForDestination(WitnessV0KeyHash(uncompressed.GetPubKey().GetID()));
    EXPECT_TRUE(store.AddSecretKey(compressed));
    // With the setting off, adding a key brings no witness script with it. This assumes that the
    // global starts out false.
    EXPECT_FALSE(store.HaveCScript(CScriptID(p2wpkh)));
    // The setting is a process-wide global, so it is saved and put back for other tests. Only
    // EXPECT checks stand in between: a failing ASSERT would return early and leave it switched
    // on.
    const bool saved = g_wallet_implicit_segwit;
    g_wallet_implicit_segwit = true;
    // Adding a known key again succeeds, and this time it also registers the P2WPKH script, since
    // the setting is read at each call.
    EXPECT_TRUE(store.AddSecretKey(compressed));
    EXPECT_TRUE(store.AddSecretKey(uncompressed));
    g_wallet_implicit_segwit = saved;
    EXPECT_TRUE(store.HaveCScript(CScriptID(p2wpkh)));
    // Witness v0 key hashes are meant for compressed keys, so the uncompressed key is accepted
    // without an implied script.
    EXPECT_FALSE(store.HaveCScript(CScriptID(p2wpkh_u)));
    CPubKey pub;
    EXPECT_TRUE(store.GetPubKey(compressed.GetPubKey().GetID(), pub));
    EXPECT_EQ(pub, compressed.GetPubKey());
    // The compressed key was added twice but is listed once, next to the uncompressed one.
    EXPECT_EQ(store.ListKeyIds().size(), 2u);
}

TEST_F(SigningProviderTest, KeyIdForDestination)
{
    const CKey key = KeyOf(3);
    const CPubKey pub = key.GetPubKey();
    const CKeyID id = pub.GetID();
    FlatSigningProvider provider;
    const CScript p2wpkh = ScriptForDestination(WitnessV0KeyHash(id));
    const CScript other = CScript() << OP_TRUE;
    provider.script_by_id[CScriptID(p2wpkh)] = p2wpkh;
    provider.script_by_id[CScriptID(other)] = other;
    provider.pubkey_by_id[id] = pub;

    EXPECT_EQ(KeyIdForDestination(provider, PKHash(id)), id);
    EXPECT_EQ(KeyIdForDestination(provider, WitnessV0KeyHash(id)), id);
    // The script hash says nothing about a key by itself. The provider must supply the script
    // behind it, and that P2WPKH script contains the id.
    EXPECT_EQ(KeyIdForDestination(provider, ScriptHash(p2wpkh)), id);
    // The script is known but pays to no single key; the null id is the answer for "no key".
    EXPECT_EQ(KeyIdForDestination(provider, ScriptHash(other)), CKeyID());
    EXPECT_EQ(KeyIdForDestination(provider, ModernSigDestination(other)), CKeyID());

    // A key-only taproot output whose internal key the provider knows; not with a script tree.
    const XOnlyPubKey internal(pub);
    TaprootBuilder key_only;
    // Finalizing without leaves gives an output that can be spent by key only. OutputKey is read
    // after this step, because the tweak is computed from the internal key given here.
    key_only.Finalize(internal);
    provider.taproot_builders.insert_or_assign(key_only.OutputKey(), key_only);
    EXPECT_EQ(KeyIdForDestination(provider, WitnessV1Taproot(key_only.OutputKey())), id);
    TaprootBuilder with_tree;
    // One leaf at depth 0 is a whole tree. The internal key is the same as before, so the refusal
    // below is due to the script path alone.
    with_tree.Add(0, Bytes{0x51}, TAPROOT_LEAF_TAPSCRIPT).Finalize(internal);
    provider.taproot_builders.insert_or_assign(with_tree.OutputKey(), with_tree);
    EXPECT_EQ(KeyIdForDestination(provider, WitnessV1Taproot(with_tree.OutputKey())), CKeyID());
}

TEST_F(SigningProviderTest, AddMasterKey)
{
    CExtKey ext;
    // A depth of 3 would suggest a derivation path, yet the origin recorded below has none: the
    // given key itself counts as the root.
    ext.nDepth = 3;
    ext.vchFingerprint[0] = 0xaa;
    ext.vchFingerprint[3] = 0xbb;
    ext.key = KeyOf(5);
    FlatSigningProvider provider;
    provider.AddMasterKey(ext);
    const CKeyID id = ext.key.GetPubKey().GetID();
    KeyOriginInfo info;
    ASSERT_TRUE(provider.GetKeyOrigin(id, info));
    // The fingerprint is the one stored in the extended key, not one computed from its public key.
    EXPECT_EQ(info.fingerprint[0], 0xaa);
    EXPECT_EQ(info.fingerprint[3], 0xbb);
    EXPECT_TRUE(info.path.empty());
    EXPECT_TRUE(provider.HaveKey(id));
}

// ---------------------------------------------------------------------------------------------
// Taproot builder

TEST_F(SigningProviderTest, TreeShapes)
{
    // Leaves are added in depth-first order, and each gets its own one-byte script (0x51, 0x52 and
    // so on), so no two leaves of these small trees are equal.
    const auto build = [](const std::vector<int>& depths) {
        TaprootBuilder b;
        for (size_t i = 0; i < depths.size(); ++i) b.Add(depths[i], Bytes{static_cast<unsigned char>(0x51 + i)}, TAPROOT_LEAF_TAPSCRIPT);
        return b;
    };
    struct Row {
        std::vector<int> depths;
        // `valid` means that no leaf contradicted the shape so far, `complete` that nothing waits
        // for a sibling, and `valid_depths` is the static check on the whole list, which asks for
        // both and has a lower depth limit.
        bool valid, complete, valid_depths;
    };
    // Trace of {1, 2, 2}: the first leaf waits at depth 1, the next two join into a branch at
    // depth 1, and that branch joins the waiting leaf to form the root. In {2, 1} the depth 2 leaf
    // still lacks its sibling when a shallower leaf arrives, which no depth-first walk can
    // produce. {0, 0} would need two roots.
    const std::vector<Row> rows{
        {{}, true, true, true},
        {{0}, true, true, true},
        {{1, 1}, true, true, true},
        {{1, 2, 2}, true, true, true},
        {{2, 2, 1}, true, true, true},
        {{1}, true, false, false},
        {{0, 0}, false, false, false},
        {{2, 1}, false, false, false},
        {{2, 1, 1}, false, false, false}, // once inconsistent, later leaves are ignored
        {{8, 8, 7, 6, 5, 4, 3, 2, 1}, true, true, false}, // the builder goes to 128, descriptors to 7
    };
    for (const auto& row : rows) {
        const TaprootBuilder b = build(row.depths);
        EXPECT_EQ(b.IsValid(), row.valid) << ::testing::PrintToString(row.depths);
        EXPECT_EQ(b.IsComplete(), row.complete) << ::testing::PrintToString(row.depths);
        EXPECT_EQ(TaprootBuilder::ValidDepths(row.depths), row.valid_depths) << ::testing::PrintToString(row.depths);
    }
    EXPECT_FALSE(TaprootBuilder::ValidDepths({-1}));
    // Becomes 1, 2, 3, 4, 5, 6, 7, 7: one leaf on each level and a pair at the bottom, a complete
    // tree at the deepest level ValidDepths accepts.
    std::vector<int> deep(8);
    for (int i = 0; i < 7; ++i) deep[i] = i + 1;
    deep[7] = 7;
    EXPECT_TRUE(TaprootBuilder::ValidDepths(deep));
    // Only validity is asked for: the pair joins into a branch at depth 127 that still waits for a
    // sibling, so this tree is not complete.
    EXPECT_TRUE(build({128, 128}).IsValid());
}

TEST_F(SigningProviderTest, SubtreeKnownByItsHash)
{
    // A branch given by its hash gives the tree, and so the output key, of the same branch given
    // by its leaf; it tracks no leaf, and it takes a place in the tree's shape like one.
    const Bytes shown{0x51}, hidden{0x52};
    const XOnlyPubKey internal = XOnly("d6889cb081036e0faefa3a35157ad71086b123b2b144b649798b494c300a961d");
    TaprootBuilder by_leaf, by_hash;
    by_leaf.Add(1, shown, TAPROOT_LEAF_TAPSCRIPT).Add(1, hidden, TAPROOT_LEAF_TAPSCRIPT);
    by_hash.Add(1, shown, TAPROOT_LEAF_TAPSCRIPT)
        .AddSubtreeHash(1, TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, CScript(hidden.begin(), hidden.end())));
    // An ASSERT, since finalizing below needs a finished tree.
    ASSERT_TRUE(by_hash.IsComplete());
    by_leaf.Finalize(internal);
    by_hash.Finalize(internal);
    EXPECT_EQ(by_hash.OutputKey(), by_leaf.OutputKey());
    EXPECT_EQ(by_hash.GetSpendData().merkle_root, by_leaf.GetSpendData().merkle_root);
    // The hidden leaf has no control block here because its script was never given; only its hash
    // is known.
    EXPECT_EQ(by_hash.GetSpendData().leaf_control_blocks.size(), 1u);
    EXPECT_EQ(by_leaf.GetSpendData().leaf_control_blocks.size(), 2u);

    TaprootBuilder lone;
    // One subtree at depth 1 waits for its sibling just as a single leaf would.
    EXPECT_FALSE(lone.AddSubtreeHash(1, ProviderHash(1)).IsComplete());
    TaprootBuilder clash;
    // Depth 0 is the root, so a second subtree there has no place.
    EXPECT_FALSE(clash.AddSubtreeHash(0, ProviderHash(1)).AddSubtreeHash(0, ProviderHash(1)).IsValid());
}

TEST_F(SigningProviderTest, ControlBlocksAndTuples)
{
    const XOnlyPubKey internal(KeyOf(7).GetPubKey());
    const Bytes a{0x51}, b{0x52}, c{0x53};
    TaprootBuilder builder;
    builder.Add(1, a, TAPROOT_LEAF_TAPSCRIPT).Add(1, b, TAPROOT_LEAF_TAPSCRIPT).Finalize(internal);
    const auto tuples = builder.GetTreeTuples();
    ASSERT_EQ(tuples.size(), 2u);
    EXPECT_EQ(std::get<2>(tuples[0]), b); // later leaves come first
    EXPECT_EQ(std::get<2>(tuples[1]), a);
    // In these tuples the depth is first and the script third. RebuildTaprootTree, used further
    // down, returns the script second, so the two results can't be unpacked alike.
    EXPECT_EQ(std::get<0>(tuples[0]), 1);
    const TaprootSpendData spend = builder.GetSpendData();
    const uint256 ha = TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, CScript(a.begin(), a.end()));
    const uint256 hb = TapLeafHash(TAPROOT_LEAF_TAPSCRIPT, CScript(b.begin(), b.end()));
    // BIP 341 sorts the two child hashes before hashing, so the branch does not depend on which
    // leaf was added first.
    EXPECT_EQ(spend.merkle_root, TapBranchHash(ha, hb));
    const auto& blocks_a = spend.leaf_control_blocks.at({a, TAPROOT_LEAF_TAPSCRIPT});
    ASSERT_EQ(blocks_a.size(), 1u);
    const Bytes& ca = *blocks_a.begin();
    // 65 bytes are 1 for leaf version and parity, 32 for the internal key and 32 for a single path
    // hash, as the leaf sits at depth 1.
    ASSERT_EQ(ca.size(), 65u);
    // The lowest bit holds the parity of the output key, so it is masked off before the leaf
    // version is compared.
    EXPECT_EQ(ca[0] & TAPROOT_LEAF_MASK, TAPROOT_LEAF_TAPSCRIPT);
    EXPECT_EQ(Bytes(ca.begin() + 1, ca.begin() + 33), Bytes(internal.begin(), internal.end()));
    // The path of leaf `a` is the hash of its sibling `b`, never its own hash.
    EXPECT_EQ(Bytes(ca.begin() + 33, ca.end()), Bytes(hb.begin(), hb.end()));

    // An untracked leaf counts in the root but not in the spend data or the tuples.
    TaprootBuilder partial;
    partial.Add(1, a, TAPROOT_LEAF_TAPSCRIPT).Add(1, b, TAPROOT_LEAF_TAPSCRIPT, /*track=*/false).Finalize(internal);
    EXPECT_EQ(partial.GetSpendData().merkle_root, spend.merkle_root);
    EXPECT_EQ(partial.GetSpendData().leaf_control_blocks.size(), 1u);
    EXPECT_EQ(partial.GetTreeTuples().size(), 1u);
    EXPECT_EQ(partial.OutputKey(), builder.OutputKey());

    // No leaves: the key tweaked without a root.
    TaprootBuilder empty;
    empty.Finalize(internal);
    EXPECT_TRUE(empty.GetSpendData().merkle_root.IsNull());
    EXPECT_TRUE(empty.GetSpendData().leaf_control_blocks.empty());
    EXPECT_EQ(empty.OutputKey(), internal.CreateTapTweak(nullptr)->first);

    // Merging: a zero key is filled, a set one is kept; control blocks unite.
    TaprootSpendData merged;
    merged.Merge(spend);
    EXPECT_EQ(merged.internal_key, internal);
    TaprootSpendData other;
    other.internal_key = XOnlyPubKey(KeyOf(8).GetPubKey());
    // 33 bytes is the shortest form of a control block, with no path hashes. Its content is
    // filler, since the merge is only checked for the number of leaves.
    other.leaf_control_blocks[{c, TAPROOT_LEAF_TAPSCRIPT}].insert(Bytes(33, 0xc0));
    merged.Merge(other);
    EXPECT_EQ(merged.internal_key, internal);
    // Leaves `a` and `b` from the first merge plus `c` from the second.
    EXPECT_EQ(merged.leaf_control_blocks.size(), 3u);
}

/** Leaves of a BIP 341 script tree (a leaf object or a two-element list) in depth-first order. */
void Flatten(const UniValue& node, int depth, std::vector<std::tuple<int, Bytes, int>>& out)
{
    // A list is a branch: it adds no leaf of its own, but puts its children one level deeper.
    if (node.IsArray()) {
        for (const UniValue& child : node.Values()) Flatten(child, depth + 1, out);
        return;
    }
    out.emplace_back(depth, ParseHex(node["script"].AsString()), node["leafVersion"].getInt<int>());
}

TEST_F(SigningProviderTest, Bip341WalletVectors)
{
    const UniValue data = ReadTestDataJson("descriptor/bip341_wallet.json");
    int trees = 0;
    for (const UniValue& row : data["script_pubkey"].Values()) {
        const XOnlyPubKey internal = XOnly(row["given"]["internalPubkey"].AsString());
        std::vector<std::tuple<int, Bytes, int>> leaves;
        const UniValue& tree = row["given"]["scriptTree"];
        // A null tree leaves `leaves` empty, and the builder then counts as complete and yields a
        // key-only output.
        if (!tree.IsNull()) {
            if (tree.IsArray()) {
                // A list with one element is just a wrapped leaf and belongs at depth 0. Placed at
                // depth 1 it would wait for a sibling that never comes, and the completeness check
                // below would fail.
                for (const UniValue& child : tree.Values()) Flatten(child, tree.size() == 1 ? 0 : 1, leaves);
            } else {
                Flatten(tree, 0, leaves);
            }
        }
        TaprootBuilder builder;
        for (const auto& [depth, script, version] : leaves) builder.Add(depth, script, version);
        ASSERT_TRUE(builder.IsComplete());
        builder.Finalize(internal);
        const std::string expected_spk = row["expected"]["script_pubkey"].AsString();
        // The first 4 hex digits are the two script bytes 51 20, OP_1 and a 32-byte push; what
        // remains is the output key.
        EXPECT_EQ(HexStr(std::span<const unsigned char>{builder.OutputKey().begin(), 32}), expected_spk.substr(4));
        const TaprootSpendData spend = builder.GetSpendData();
        std::set<Bytes> blocks;
        // Control blocks of all leaves go into one set, so the comparison depends neither on leaf
        // order nor on which leaf a block belongs to.
        for (const auto& [leaf, set] : spend.leaf_control_blocks) blocks.insert(set.begin(), set.end());
        std::set<Bytes> expected_blocks;
        const UniValue& cbs = row["expected"]["scriptPathControlBlocks"];
        if (!cbs.IsNull()) {
            for (const UniValue& cb : cbs.Values()) expected_blocks.insert(ParseHex(cb.AsString()));
        }
        EXPECT_EQ(blocks, expected_blocks);
        // The tree comes back from its spend data.
        const auto rebuilt = RebuildTaprootTree(spend, builder.OutputKey());
        ASSERT_TRUE(rebuilt.has_value());
        TaprootBuilder again;
        for (const auto& [depth, script, version] : *rebuilt) again.Add(depth, script, version);
        ASSERT_TRUE(again.IsComplete());
        again.Finalize(internal);
        // Leaves may come back in another order than they were added, so the test compares the
        // resulting output key instead of the leaf lists.
        EXPECT_EQ(again.OutputKey(), builder.OutputKey());
        ++trees;
    }
    // Guards against passing without testing: if the file held no rows, the loop would not run and
    // no check in it could fail.
    EXPECT_EQ(trees, 7);
}

TEST_F(SigningProviderTest, RebuildTaprootTreeRefusals)
{
    const XOnlyPubKey internal(KeyOf(9).GetPubKey());
    // Depth 8 leaves: their control blocks carry 8 path hashes and are skipped, so the tree
    // reads out as incomplete.
    TaprootBuilder deep;
    // Adds leaves at depths 8, 8, 7, 6, 5, 4, 3, 2, 1. The extra leaf at depth 8 gives the deepest
    // one its sibling; without it the tree would never close.
    for (int d = 8; d >= 1; --d) {
        deep.Add(d, Bytes{static_cast<unsigned char>(0x50 + d)}, TAPROOT_LEAF_TAPSCRIPT);
        if (d == 8) deep.Add(8, Bytes{0x60}, TAPROOT_LEAF_TAPSCRIPT);
    }
    ASSERT_TRUE(deep.IsComplete());
    deep.Finalize(internal);
    EXPECT_FALSE(RebuildTaprootTree(deep.GetSpendData(), deep.OutputKey()).has_value());
    // A wrong output key.
    TaprootBuilder two;
    two.Add(1, Bytes{0x51}, TAPROOT_LEAF_TAPSCRIPT).Add(1, Bytes{0x52}, TAPROOT_LEAF_TAPSCRIPT).Finalize(internal);
    // The internal key stands in for the output key. It lacks the tweak, so it does not match the
    // spend data and the rebuild is refused.
    EXPECT_FALSE(RebuildTaprootTree(two.GetSpendData(), internal).has_value());
    // No tree: no leaves.
    TaprootBuilder none;
    none.Finalize(internal);
    const auto empty = RebuildTaprootTree(none.GetSpendData(), none.OutputKey());
    // An empty list is a successful answer and differs from the missing value returned on refusal,
    // so both levels are checked.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // Two identical subtrees: the leaves of that subtree come back twice.
    TaprootBuilder twins;
    // Equal leaves have equal hashes and equal control blocks, so the spend data keeps one entry
    // for both. The rebuild must still put that leaf on both sides of the root.
    twins.Add(1, Bytes{0x51}, TAPROOT_LEAF_TAPSCRIPT).Add(1, Bytes{0x51}, TAPROOT_LEAF_TAPSCRIPT).Finalize(internal);
    const auto twin_leaves = RebuildTaprootTree(twins.GetSpendData(), twins.OutputKey());
    ASSERT_TRUE(twin_leaves.has_value());
    EXPECT_EQ(twin_leaves->size(), 2u);
}

} // namespace

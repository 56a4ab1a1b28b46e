// The wallet's spendable coins: which transactions and outputs the listing skips (maturity,
// depth, the memory pool, safety and replacements, amounts, locks, spends, ownership, reuse,
// witness-only), the output type each coin is filed under, its price and bump fee, early stops,
// watch-only coins, pre-selected inputs and the walk from change back to its payment.

#include <wallet/spend.h>

#include <kernel/chainparams_select.h>
#include <script/modernsig.h>
#include <script/solver.h>
#include <test/util/ecc.h>
#include <test/util/tempdir.h>
#include <test/util/wallet_chain.h>
#include <test/util/wallet_spend.h>
#include <util/chaintype.h>
#include <wallet/coincontrol.h>
#include <wallet/scriptpubkeyman_legacy.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using wallet::AvailableCoins;
using wallet::CCoinControl;
using wallet::CoinListingFilter;
using wallet::COutput;

// Height of the last block the test wallets are told about. Confirmed() counts depths back from
// it, so both must use the same number.
constexpr int TIP{200};

// Only the first byte varies, so different `n` give different hashes. The fixed second byte keeps
// the value from being null even for 0. The tests use these as block hashes, as ids of
// transactions nobody holds and as a key hash.
uint256 Hash(uint8_t n)
{
    uint256 h;
    *h.begin() = n;
    *(h.begin() + 1) = 0xc0;
    return h;
}

// A block counts as its own first confirmation, hence the + 1: depth 1 is height 200, depth 6 is
// height 195 and depth 50 is height 151.
wallet::TxState Confirmed(int depth) { return wallet::TxStateConfirmed{Hash(1), TIP - depth + 1, 0}; }

// Tests build a transaction with Tx(), store it under a readable name with Put(), run the listing
// and compare the names that come back. Names tie the steps together: Op() turns one into an
// outpoint to spend, lock or price, while Names() and Find() turn listed coins back into names.
class WalletSpendCoins : public ::testing::Test
{
protected:
    // The elliptic curve code and the chain parameters come first, because the keys and
    // descriptors made further down rely on them.
    void SetUp() override
    {
        EnsureEccStarted();
        ChooseChainParams(ChainType::REGTEST);
        w = test::MakeTestWallet(m_dir / "w", &chain, "w");
        w->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        LOCK(w->m_wallet_mutex);
        // Depths are measured against this height, so without it the heights made by Confirmed()
        // would have nothing to be counted from.
        w->SetLastBlockProcessedInMem(TIP, Hash(TIP));
        const std::string x = test::FixedXprv(21);
        // All six managers share one master key but use separate branches, /0 to /5, so no two own
        // the same key. This one gets eight scripts because FillWallet() uses its indexes 0 to 7;
        // the others need only their first.
        bech32 = &test::AddDescriptorManager(*w, "wpkh(" + x + "/0/*)", 8);
        mldsa87 = &test::AddDescriptorManager(*w, "mldsa87(" + x + "/1/*)", 2);
        mldsa44 = &test::AddDescriptorManager(*w, "mldsa(" + x + "/2/*)", 2);
        legacy = &test::AddDescriptorManager(*w, "pkh(" + x + "/3/*)", 2);
        wrapped = &test::AddDescriptorManager(*w, "sh(wpkh(" + x + "/4/*))", 2);
        script_hash = &test::AddDescriptorManager(*w, "wsh(multi(1," + x + "/5/*))", 2);
    }

    /** A transaction from outside (its input spends nothing of ours) with `outputs`. */
    CTransactionRef Tx(const std::vector<CTxOut>& outputs, std::optional<COutPoint> spends = std::nullopt)
    {
        CMutableTransaction mtx;
        // The argument of value_or is evaluated even when `spends` is given, so the counter moves
        // on twice in each call: the first call uses Hash(1) and lock time 2, the second Hash(3)
        // and lock time 4.
        mtx.vin.emplace_back(spends.value_or(COutPoint{Txid::FromUint256(Hash(static_cast<uint8_t>(++m_n))), 0}));
        mtx.vout = outputs;
        // A fresh lock time gives each transaction its own id, even when two have the same outputs
        // and spend the same outpoint.
        mtx.nLockTime = ++m_n;
        return MakeTransactionRef(std::move(mtx));
    }

    /** Stores `tx` with `state` and names its outputs `name`, `name`.1, ... */
    wallet::CWalletTx& Put(const std::string& name, const CTransactionRef& tx, const wallet::TxState& state)
    {
        // The entry is returned by reference, so a caller can still change its state or its
        // mapValue after storing it.
        wallet::CWalletTx& wtx = test::PutWalletTx(*w, tx, state, 1000 + m_n);
        // Outputs that are not ours get a name as well, such as "six.1", so a test can spend them
        // and a listing that wrongly returned one would show it by name.
        for (uint32_t i = 0; i < tx->vout.size(); ++i) {
            m_names[COutPoint{tx->GetHash(), i}] = i == 0 ? name : name + "." + std::to_string(i);
        }
        // The fake chain's pool is filled to match the wallet's state. This happens only here:
        // changing m_state later leaves the pool as it was.
        if (std::holds_alternative<wallet::TxStateInMempool>(state)) chain.mempool.insert(tx->GetHash());
        return wtx;
    }

    // Searches by value, since the map is keyed by outpoint. An unknown name throws, so a misspelt
    // one, or a parent not stored yet, fails the test instead of giving an empty outpoint. Names
    // have to be unique within a test.
    COutPoint Op(const std::string& name) const
    {
        for (const auto& [op, n] : m_names) {
            if (n == name) return op;
        }
        throw std::runtime_error("no coin " + name);
    }

    // A coin that did not go through Put() has no name, and at() throws for it rather than leaving
    // it out.
    std::set<std::string> Names(const AvailableCoins& coins) const
    {
        std::set<std::string> names;
        for (const COutput& coin : coins.All()) names.insert(m_names.at(coin.outpoint));
        return names;
    }

    // Returns a copy, or nothing when the coin was not listed. Most callers dereference the result
    // at once, so they ask only for coins the listing must hold.
    std::optional<COutput> Find(const AvailableCoins& coins, const std::string& name) const
    {
        for (const COutput& coin : coins.All()) {
            if (m_names.at(coin.outpoint) == name) return coin;
        }
        return std::nullopt;
    }

    /** The wallet of the listing edge cases: every kind of coin the listing must tell apart. */
    void FillWallet()
    {
        const CScript other = CScript() << OP_TRUE;
        // The second output belongs to nobody here, which checks that ownership is decided for
        // each output and not for the whole transaction.
        Put("six", Tx({CTxOut{60'000'000, test::ScriptAt(*bech32, 0)}, CTxOut{5000, other}}), Confirmed(6));
        Put("one", Tx({CTxOut{50'000'000, test::ScriptAt(*bech32, 1)}}), Confirmed(1));
        // Ten confirmations put these five coins outside the depth limits of 5 and 6 in the filter
        // cases, while "six" lies exactly on the upper bound of 6.
        Put("mldsa87", Tx({CTxOut{30'000, test::ScriptAt(*mldsa87, 0)}}), Confirmed(10));
        Put("mldsa44", Tx({CTxOut{30'001, test::ScriptAt(*mldsa44, 0)}}), Confirmed(10));
        Put("pkh", Tx({CTxOut{30'002, test::ScriptAt(*legacy, 0)}}), Confirmed(10));
        Put("sh", Tx({CTxOut{30'003, test::ScriptAt(*wrapped, 0)}}), Confirmed(10));
        Put("wsh", Tx({CTxOut{30'004, test::ScriptAt(*script_hash, 0)}}), Confirmed(10));
        // Left out by the filter's default minimum amount; it appears only when a test lowers that
        // minimum to 0.
        Put("zero", Tx({CTxOut{0, test::ScriptAt(*bech32, 2)}}), Confirmed(3));
        // Three unconfirmed states paying the same script, so only the state can tell them apart.
        // The pool coin comes back when unsafe coins are asked for; the other two stay out in
        // every case.
        Put("foreign_pool", Tx({CTxOut{40'000, test::ScriptAt(*bech32, 3)}}), wallet::TxStateInMempool{});
        Put("outside_pool", Tx({CTxOut{40'001, test::ScriptAt(*bech32, 3)}}), wallet::TxStateInactive{});
        Put("conflicted", Tx({CTxOut{40'002, test::ScriptAt(*bech32, 3)}}), wallet::TxStateBlockConflicted{Hash(2), TIP - 1});
        // Our own unconfirmed change, spending a confirmed coin of ours: trusted.
        Put("spent_parent", Tx({CTxOut{45'000, test::ScriptAt(*bech32, 4)}}), Confirmed(2));
        // The parent must be stored first, because Op() looks it up by name. This spend also takes
        // "spent_parent" out of the listing.
        Put("change", Tx({CTxOut{44'000, test::ScriptAt(*bech32, 5)}}, Op("spent_parent")), wallet::TxStateInMempool{});
        // Our own unconfirmed replacement: never safe.
        Put("repl_parent", Tx({CTxOut{46'000, test::ScriptAt(*bech32, 6)}}), Confirmed(2));
        // Built like "change" above, spending a confirmed coin of ours, so the replacement mark
        // set on the entry is what makes it unsafe.
        Put("replacement", Tx({CTxOut{45'500, test::ScriptAt(*bech32, 7)}}, Op("repl_parent")), wallet::TxStateInMempool{})
            .mapValue["replaces_txid"] = Hash(99).GetHex();
        // A confirmed transaction once marked as replaced keeps its safety.
        Put("replaced_confirmed", Tx({CTxOut{47'000, test::ScriptAt(*bech32, 3)}}), Confirmed(4))
            .mapValue["replaced_by_txid"] = Hash(98).GetHex();
        // Depth, amount and owner would all let this coin through, so the lock taken at the end is
        // the only reason it is missing.
        Put("locked", Tx({CTxOut{48'000, test::ScriptAt(*bech32, 3)}}), Confirmed(4));
        // A single input with a null outpoint is what makes this a coinbase. Its 50 confirmations
        // are short of the 100 that a coinbase needs before it can be spent.
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint{});
        coinbase.vin[0].scriptSig = CScript() << OP_1 << OP_2;
        coinbase.vout.emplace_back(49'000, test::ScriptAt(*bech32, 3));
        Put("coinbase", MakeTransactionRef(std::move(coinbase)), Confirmed(50));
        LOCK(w->m_wallet_mutex);
        // Without a batch the lock is held in memory only, which cannot fail.
        (void)w->LockOutput(Op("locked"));
    }

    // Members are destroyed in reverse order, so the wallet goes before the chain it points to and
    // before the directory that holds its files.
    test::TempDir m_dir;
    test::FakeChain chain;
    std::unique_ptr<wallet::CWallet> w;
    // Borrowed pointers, set in SetUp() from the managers added to the wallet; the fixture does
    // not free them.
    wallet::DescriptorScriptPubKeyMan *bech32, *mldsa87, *mldsa44, *legacy, *wrapped, *script_hash;
    std::map<COutPoint, std::string> m_names;
    // Shared by the made-up outpoints, the lock times and the value given to PutWalletTx, so all
    // of them change from one transaction to the next.
    int m_n{0};
};

TEST_F(WalletSpendCoins, DefaultListingKeepsOnlySafeUnspentOwnedCoinsUnderTheirTypes)
{
    FillWallet();
    LOCK(w->m_wallet_mutex);
    const AvailableCoins coins = wallet::ListAvailableCoins(*w);
    // Missing are "six.1" (not ours), "zero", the pool, inactive and conflicted coins, both spent
    // parents, the unsafe replacement, the locked coin and the immature coinbase.
    EXPECT_EQ(Names(coins), (std::set<std::string>{"six", "one", "mldsa87", "mldsa44", "pkh", "sh", "wsh", "change",
                                                   "replaced_confirmed"}));

    const std::map<OutputType, std::set<std::string>> by_type{
        {OutputType::LEGACY, {"pkh"}},
        {OutputType::P2SH_SEGWIT, {"sh"}},
        {OutputType::BECH32, {"six", "one", "change", "replaced_confirmed"}},
        {OutputType::MLDSA87, {"mldsa87"}},
        {OutputType::MLDSA44, {"mldsa44"}},
        {OutputType::UNKNOWN, {"wsh"}},
    };
    // Equal sizes, together with the lookup of each listed type below, mean that the listing has
    // exactly these types and no empty extra one.
    ASSERT_EQ(coins.m_coins.size(), by_type.size());
    for (const auto& [type, list] : coins.m_coins) {
        std::set<std::string> names;
        for (const COutput& coin : list) names.insert(m_names.at(coin.outpoint));
        EXPECT_EQ(names, by_type.at(type)) << FormatOutputType(type);
    }

    const COutput change = *Find(coins, "change");
    EXPECT_EQ(change.depth, 0);
    EXPECT_TRUE(change.safe);
    // It spends "spent_parent", which is ours. "six" spends a made-up outpoint, so it does not
    // count as sent by us.
    EXPECT_TRUE(change.from_me);
    EXPECT_FALSE(Find(coins, "six")->from_me);
    EXPECT_EQ(Find(coins, "six")->depth, 6);
    CAmount total = 0;
    for (const COutput& coin : coins.All()) total += coin.txout.nValue;
    // For this wallet the sum is 110,241,010: the 0.6 and 0.5 coins, 150,010 in the five coins of
    // other types, 44,000 of change and 47,000 for "replaced_confirmed".
    EXPECT_EQ(coins.m_total_amount, total);
    // Without a fee rate no coin has a fee or an effective value.
    EXPECT_FALSE(change.fee.has_value());
    EXPECT_EQ(coins.m_total_effective_amount, CAmount{0});
}

TEST_F(WalletSpendCoins, FiltersAndCoinControlWidenOrNarrowTheListing)
{
    FillWallet();
    const std::set<std::string> base{"six", "one", "mldsa87", "mldsa44", "pkh", "sh", "wsh", "change", "replaced_confirmed"};
    // Expected sets are written as differences from the default listing, so each case shows just
    // what its setting lets in or keeps out.
    const auto with = [&](std::set<std::string> add, std::set<std::string> drop) {
        std::set<std::string> out = base;
        out.insert(add.begin(), add.end());
        for (const auto& d : drop) out.erase(d);
        return out;
    };
    // The bounds are picked to hit coins exactly: 44,000 is the value of "change" and 50,000,000
    // that of "one", so an exclusive comparison would lose one of them. The depth window of 1 to 6
    // does the same with "one" and "six".
    const struct {
        std::string name;
        std::function<void(CCoinControl&, CoinListingFilter&)> set;
        std::set<std::string> expected;
    } cases[] = {
        {"unsafe coins included", [](CCoinControl& cc, CoinListingFilter&) { cc.m_include_unsafe = true; },
         with({"foreign_pool", "replacement"}, {})},
        {"confirmed only", [](CCoinControl& cc, CoinListingFilter&) { cc.m_min_conf = 1; }, with({}, {"change"})},
        {"at most five confirmations", [](CCoinControl& cc, CoinListingFilter&) { cc.m_max_conf = 5; },
         with({}, {"six", "mldsa87", "mldsa44", "pkh", "sh", "wsh"})},
        {"depth window one to six, bounds included", [](CCoinControl& cc, CoinListingFilter&) { cc.m_min_conf = 1; cc.m_max_conf = 6; },
         {"six", "one", "replaced_confirmed"}},
        {"locked coins kept", [](CCoinControl&, CoinListingFilter& f) { f.skip_locked = false; }, with({"locked"}, {})},
        {"immature coinbase kept", [](CCoinControl&, CoinListingFilter& f) { f.include_immature_coinbase = true; },
         with({"coinbase"}, {})},
        {"zero values kept", [](CCoinControl&, CoinListingFilter& f) { f.min_amount = 0; }, with({"zero"}, {})},
        {"amount bounds are inclusive", [](CCoinControl&, CoinListingFilter& f) { f.min_amount = 44'000; f.max_amount = 50'000'000; },
         {"one", "change", "replaced_confirmed"}},
        {"pre-selected coins are left to their own resolution",
         [this](CCoinControl& cc, CoinListingFilter&) { cc.SelectInput(Op("six")); }, with({}, {"six"})},
        {"witness coins only", [](CCoinControl& cc, CoinListingFilter&) { cc.m_segwit_inputs_only = true; },
         with({}, {"pkh"})},
    };
    LOCK(w->m_wallet_mutex);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each case, so that no setting carries over into the next one.
        CCoinControl cc;
        CoinListingFilter filter;
        c.set(cc, filter);
        const AvailableCoins coins = wallet::ListAvailableCoins(*w, &cc, std::nullopt, filter);
        EXPECT_EQ(Names(coins), c.expected);
    }

    // Unsafe coins come with their safety marked.
    CCoinControl unsafe;
    // Asking for unsafe coins only admits them to the listing. Their `safe` flag stays false, so
    // the caller can still tell them from the rest.
    unsafe.m_include_unsafe = true;
    const AvailableCoins coins = wallet::ListAvailableCoins(*w, &unsafe);
    EXPECT_FALSE(Find(coins, "replacement")->safe);
    EXPECT_FALSE(Find(coins, "foreign_pool")->safe);
    EXPECT_TRUE(Find(coins, "replaced_confirmed")->safe);
}

TEST_F(WalletSpendCoins, CoinsArePricedWithTheirSignedSizeAndBumpFee)
{
    FillWallet();
    // Bump fees are looked up by outpoint, so this has to be set before the listing runs.
    chain.bump_fees[Op("change")] = 700;
    // Two units per virtual byte. "six" costs 2 * 68 = 136; "change" costs 136 + 700 = 836, which
    // leaves 43,164 of its 44,000.
    const CFeeRate rate{2000};
    LOCK(w->m_wallet_mutex);
    const AvailableCoins coins = wallet::ListAvailableCoins(*w, nullptr, rate);
    const struct {
        std::string name;
        // Weight divided by four and rounded up: 271 / 4 = 67.75 gives 68, and 589 / 4 = 147.25
        // gives 148.
        int input_bytes;
        CAmount bump;
    } cases[] = {
        {"six", 68, 0},      // 271 weight units
        {"mldsa87", 1848, 0}, // 7390
        {"mldsa44", 976, 0},  // 3903
        {"pkh", 148, 0},      // 588 + 1 for its empty witness
        {"sh", 91, 0},        // 363
        {"change", 68, 700},
    };
    CAmount effective_total = 0;
    // Sums all listed coins, including those with no row in the table, because the total below
    // covers the whole listing.
    for (const COutput& coin : coins.All()) effective_total += coin.GetEffectiveValue();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const COutput coin = *Find(coins, c.name);
        EXPECT_EQ(coin.input_bytes, c.input_bytes);
        EXPECT_TRUE(coin.solvable);
        EXPECT_TRUE(coin.spendable);
        EXPECT_EQ(coin.ancestor_bump_fees, c.bump);
        EXPECT_EQ(coin.GetFee(), rate.FeeForSize(c.input_bytes) + c.bump);
        EXPECT_EQ(coin.GetEffectiveValue(), coin.txout.nValue - coin.GetFee());
    }
    EXPECT_EQ(coins.m_total_effective_amount, effective_total);

    // A wallet that cannot grind signatures prices its key-hash coins with the largest ones.
    w->m_wallet_flags |= wallet::WALLET_FLAG_EXTERNAL_SIGNER;
    // One more signature byte weighs 1 unit in the witness but 4 in the input script. So "six"
    // goes from 271 to 272, still 68 bytes, while "pkh" goes from 589 to 593 and rounds up to 149.
    EXPECT_EQ(Find(wallet::ListAvailableCoins(*w, nullptr, rate), "six")->input_bytes, 68); // 272 still rounds to 68
    EXPECT_EQ(Find(wallet::ListAvailableCoins(*w, nullptr, rate), "pkh")->input_bytes, 149);
}

TEST_F(WalletSpendCoins, ListingStopsEarlyAtTheSumOrCountWithoutBumpFees)
{
    FillWallet();
    // Both coins get a bump fee so that the zeros expected after an early stop cannot come from
    // there being nothing to charge.
    chain.bump_fees[Op("six")] = 1000;
    chain.bump_fees[Op("one")] = 1000;
    CoinListingFilter filter;
    filter.min_amount = 50'000'000; // leaves the 0.6 and 0.5 coins
    // Neither coin reaches this sum alone, so both are taken in whichever order they come:
    // 60,000,000 + 50,000,000 passes 100,000,000.
    filter.min_sum_amount = 100'000'000;
    LOCK(w->m_wallet_mutex);
    AvailableCoins coins = wallet::ListAvailableCoins(*w, nullptr, CFeeRate{1000}, filter);
    EXPECT_EQ(coins.Size(), 2u);
    EXPECT_EQ(coins.m_total_amount, 110'000'000);
    for (const COutput& coin : coins.All()) EXPECT_EQ(coin.ancestor_bump_fees, 0);

    // Without a stop the same coins carry their bump fees.
    filter.min_sum_amount = MAX_MONEY;
    // No wallet can reach MAX_MONEY here, so the listing runs to its end and the bump fees are
    // filled in.
    coins = wallet::ListAvailableCoins(*w, nullptr, CFeeRate{1000}, filter);
    ASSERT_EQ(coins.Size(), 2u);
    for (const COutput& coin : coins.All()) EXPECT_EQ(coin.ancestor_bump_fees, 1000);

    CoinListingFilter one;
    one.max_count = 1;
    // Only the number is checked, since which coin comes first is not part of the rule.
    EXPECT_EQ(wallet::ListAvailableCoins(*w, nullptr, std::nullopt, one).Size(), 1u);
}

TEST_F(WalletSpendCoins, DirtyCoinsNeedAnExplicitChoiceUnderAvoidReuse)
{
    FillWallet();
    LOCK(w->m_wallet_mutex);
    CTxDestination used;
    // Index 0 is paid by "six" alone, so marking this address affects no other coin.
    ASSERT_TRUE(ExtractDestination(test::ScriptAt(*bech32, 0), used));
    wallet::WalletBatch batch{w->GetDatabase()};
    ASSERT_TRUE(w->SetUsedMark(batch, used, true));

    // Without the wallet flag the mark changes nothing.
    EXPECT_TRUE(Names(wallet::ListAvailableCoins(*w)).contains("six"));

    w->m_wallet_flags |= wallet::WALLET_FLAG_AVOID_REUSE;
    // With the flag set, passing no coin control avoids reused addresses just as an explicit
    // m_avoid_reuse = true does. Only an explicit false brings the coin back.
    EXPECT_FALSE(Names(wallet::ListAvailableCoins(*w)).contains("six"));
    CCoinControl avoid;
    avoid.m_avoid_reuse = true;
    EXPECT_FALSE(Names(wallet::ListAvailableCoins(*w, &avoid)).contains("six"));
    CCoinControl allow;
    allow.m_avoid_reuse = false;
    EXPECT_TRUE(Names(wallet::ListAvailableCoins(*w, &allow)).contains("six"));
}

TEST_F(WalletSpendCoins, SpentCoinsAreLeftOutUntilTheSpenderIsAbandoned)
{
    Put("coin", Tx({CTxOut{70'000, test::ScriptAt(*bech32, 0)}}), Confirmed(3));
    // The spender pays a script that is not ours, so while it holds "coin" the wallet has nothing
    // at all to list.
    wallet::CWalletTx& spender = Put("spender", Tx({CTxOut{1000, CScript() << OP_TRUE}}, Op("coin")), wallet::TxStateInMempool{});
    LOCK(w->m_wallet_mutex);
    EXPECT_TRUE(Names(wallet::ListAvailableCoins(*w)).empty());
    // The fake chain's pool still contains the spender. It is the wallet's own abandoned state
    // that frees the coin.
    spender.m_state = wallet::TxStateInactive{/*abandoned=*/true};
    EXPECT_EQ(Names(wallet::ListAvailableCoins(*w)), std::set<std::string>{"coin"});
}

TEST_F(WalletSpendCoins, WatchOnlyCoinsAreSpendableOnlyWhenTheCallerIncludesThem)
{
    // A second wallet, since the fixture's own uses descriptors. It is declared before its lock,
    // so the lock is released before the wallet is destroyed.
    auto lw = test::MakeTestWallet(m_dir / "legacy", &chain, "legacy");
    LOCK(lw->m_wallet_mutex);
    // SetUp() did this only for the fixture's wallet; this one needs its own tip for depths to be
    // counted.
    lw->SetLastBlockProcessedInMem(TIP, Hash(TIP));
    lw->SetupLegacyKeyManager();
    wallet::LegacyScriptPubKeyMan* spkm = lw->LegacyKeyManager();
    ASSERT_NE(spkm, nullptr);
    const CScript watched = RawPubKeyScript(test::FixedExtKey(30).key.GetPubKey());
    ASSERT_TRUE(spkm->LoadWatchOnlyScript(watched));
    ASSERT_EQ(lw->IsMineScript(watched), wallet::ISMINE_WATCH_ONLY);
    // Stored without Put(), so the coin has no name and the checks below go by count and position.
    test::PutWalletTx(*lw, Tx({CTxOut{80'000, watched}}), Confirmed(2));

    EXPECT_EQ(wallet::ListAvailableCoins(*lw).Size(), 0u);
    CoinListingFilter everything;
    everything.only_spendable = false;
    AvailableCoins coins = wallet::ListAvailableCoins(*lw, nullptr, std::nullopt, everything);
    ASSERT_EQ(coins.Size(), 1u);
    EXPECT_FALSE(coins.All()[0].spendable);
    // Solvable although it cannot be signed for: the watched script itself contains the public
    // key, and that is enough to know the shape and size of an input.
    EXPECT_TRUE(coins.All()[0].solvable);
    EXPECT_EQ(wallet::ListAvailableCoinsForListing(*lw, nullptr, {}).Size(), 1u);

    CCoinControl watching;
    watching.m_include_watching = true;
    coins = wallet::ListAvailableCoins(*lw, &watching);
    ASSERT_EQ(coins.Size(), 1u);
    // Including watch-only coins changes the flag on the coin itself, not just whether it is
    // listed; above, the same coin came back with `spendable` false.
    EXPECT_TRUE(coins.All()[0].spendable);
    EXPECT_EQ(coins.m_coins.begin()->first, OutputType::UNKNOWN); // a bare key is no address type
}

class WalletSpendPreselected : public WalletSpendCoins
{
protected:
    // At 1000 per 1000 bytes the fee equals the size in bytes, which keeps the expected numbers
    // easy to read.
    wallet::CoinSelectionSettings Settings(bool subtract_fee = false)
    {
        wallet::CoinSelectionSettings settings{m_rng};
        settings.m_effective_feerate = CFeeRate{1000};
        settings.m_subtract_fee_outputs = subtract_fee;
        return settings;
    }
    FastRandomContext m_rng{/*deterministic=*/true};
};

TEST_F(WalletSpendPreselected, BadOutpointsGetTheirMessages)
{
    Put("two", Tx({CTxOut{10'000, test::ScriptAt(*bech32, 0)}, CTxOut{20'000, test::ScriptAt(*bech32, 1)}}), Confirmed(3));
    // The wallet holds this transaction, but it has only outputs 0 and 1.
    const COutPoint beyond{Op("two").hash, 5};
    const COutPoint unknown{Txid::FromUint256(Hash(77)), 0};
    const struct {
        std::string name;
        COutPoint outpoint;
        std::optional<CTxOut> external;
        std::string message;
    } cases[] = {
        {"index beyond the outputs", beyond, std::nullopt, "Invalid pre-selected input "},
        // A caller's output does not make a missing index of a wallet transaction readable.
        {"index beyond the outputs with an output given", beyond, CTxOut{1, CScript() << OP_TRUE}, "Invalid pre-selected input "},
        {"neither held nor given", unknown, std::nullopt, "Not found pre-selected input "},
        {"given but not solvable", unknown, CTxOut{5000, CScript() << OP_TRUE}, "Not solvable pre-selected input "},
    };
    LOCK(w->m_wallet_mutex);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CCoinControl cc;
        // A good input is selected along with each bad one, so the message has to name the
        // outpoint that failed and not simply the first one selected.
        cc.SelectInput(Op("two"));
        wallet::PreselectedInput& input = cc.SelectInput(c.outpoint);
        if (c.external) input.SetTxOut(*c.external);
        const auto result = wallet::ResolvePreselectedInputs(*w, cc, Settings());
        ASSERT_FALSE(result);
        EXPECT_EQ(util::ErrorString(result).original, c.message + c.outpoint.ToString());
    }
}

TEST_F(WalletSpendPreselected, InputsAreSizedFromWeightsWalletOrCallersDataAndPriced)
{
    Put("own", Tx({CTxOut{10'000, test::ScriptAt(*bech32, 0)}}), Confirmed(3));
    const COutPoint weighed{Txid::FromUint256(Hash(70)), 0}, mldsa{Txid::FromUint256(Hash(71)), 1};
    CCoinControl cc;
    cc.SelectInput(Op("own"));
    cc.SelectInput(weighed).SetTxOut(CTxOut{20'000, CScript() << OP_TRUE});
    // The output given for this input is the kind that the test above sees refused as not
    // solvable. The explicit weight lets it through, as no size has to be worked out from the
    // script.
    cc.SetInputWeight(weighed, 400);
    cc.SelectInput(mldsa).SetTxOut(CTxOut{30'000, MlDsaKeyScript(Hash(72), 1, 2)});
    chain.bump_fees[mldsa] = 250;

    LOCK(w->m_wallet_mutex);
    for (const bool subtract : {false, true}) {
        SCOPED_TRACE(subtract);
        // With fees charged to the inputs the total is 9,932 + 19,900 + 27,902 = 57,734. With fees
        // subtracted from the outputs the full values count, which makes 60,000.
        const auto result = wallet::ResolvePreselectedInputs(*w, cc, Settings(subtract));
        ASSERT_TRUE(result);
        std::map<COutPoint, std::shared_ptr<COutput>> by_outpoint;
        for (const auto& coin : result->m_coins) by_outpoint[coin->outpoint] = coin;
        ASSERT_EQ(by_outpoint.size(), 3u);
        EXPECT_EQ(by_outpoint.at(Op("own"))->input_bytes, 68);
        EXPECT_EQ(by_outpoint.at(weighed)->input_bytes, 100); // the caller's 400 weight units
        EXPECT_EQ(by_outpoint.at(mldsa)->input_bytes, 1848);
        EXPECT_EQ(by_outpoint.at(mldsa)->GetFee(), 1848 + 250);
        CAmount total = 0;
        for (const auto& [op, coin] : by_outpoint) {
            // "own" has three confirmations in the wallet but still reports depth 0: pre-selected
            // inputs carry the same depth and origin whether the wallet holds them or not.
            EXPECT_EQ(coin->depth, 0);
            EXPECT_TRUE(coin->spendable && coin->solvable && coin->safe);
            EXPECT_FALSE(coin->from_me);
            total += subtract ? coin->txout.nValue : coin->GetEffectiveValue();
        }
        EXPECT_EQ(result->m_total_amount, total);
    }
}

TEST_F(WalletSpendCoins, ChangeIsFollowedBackToThePaymentItCameFrom)
{
    LOCK(w->m_wallet_mutex);
    CTxDestination receive;
    ASSERT_TRUE(ExtractDestination(test::ScriptAt(*bech32, 0), receive));
    // The address book entry is what separates a payment from change here: index 0 has one, while
    // indexes 1 to 3 are ours without an entry.
    ASSERT_TRUE(w->SetAddressBookEntry(receive, "payments", wallet::AddressPurpose::RECEIVE));

    Put("payment", Tx({CTxOut{90'000, test::ScriptAt(*bech32, 0)}}), Confirmed(5));
    // The second output is not ours. It is there so that "orphan_change" can spend it and have a
    // parent at which the walk must stop.
    Put("change1", Tx({CTxOut{80'000, test::ScriptAt(*bech32, 1)}, CTxOut{9000, CScript() << OP_TRUE}}, Op("payment")),
        Confirmed(4));
    Put("change2", Tx({CTxOut{70'000, test::ScriptAt(*bech32, 2)}}, Op("change1")), Confirmed(3));
    // Change whose parent output is not ours stays where it is.
    Put("orphan_change", Tx({CTxOut{60'000, test::ScriptAt(*bech32, 3)}}, Op("change1.1")), Confirmed(3));

    const auto& payment_out = w->FindWalletTx(Op("payment").hash)->tx->vout[0];
    // Addresses are compared, not values, so the result has to be the very output stored in the
    // wallet and not an equal copy. "change2" gets there in two steps, through "change1".
    EXPECT_EQ(&wallet::FindNonChangeParentOutput(*w, Op("payment")), &payment_out);
    EXPECT_EQ(&wallet::FindNonChangeParentOutput(*w, Op("change2")), &payment_out);
    EXPECT_EQ(&wallet::FindNonChangeParentOutput(*w, Op("orphan_change")),
              &w->FindWalletTx(Op("orphan_change").hash)->tx->vout[0]);
}

TEST(WalletAvailableCoins, TotalsFollowAddEraseAndClear)
{
    AvailableCoins coins;
    // Each coin has an input size of 100 bytes, so at a rate of 1000 it costs 100: 10,000 is worth
    // 9,900 and 20,000 is worth 19,900.
    const auto coin = [](uint8_t n, CAmount value, std::optional<CFeeRate> rate) {
        return COutput{COutPoint{Txid::FromUint256(Hash(n)), 0}, CTxOut{value, CScript() << OP_TRUE}, 1, 100, true, true,
                       true, 0, false, rate};
    };
    coins.Add(OutputType::BECH32, coin(1, 10'000, CFeeRate{1000}));
    coins.Add(OutputType::LEGACY, coin(2, 20'000, CFeeRate{1000}));
    // Without a fee rate the coin has no effective value, so it adds 30,000 to the plain total and
    // nothing to the effective one.
    coins.Add(OutputType::BECH32, coin(3, 30'000, std::nullopt));
    EXPECT_EQ(coins.Size(), 3u);
    EXPECT_EQ(coins.m_total_amount, 60'000);
    EXPECT_EQ(coins.m_total_effective_amount, CAmount{9'900 + 19'900});
    const auto all = coins.All();
    ASSERT_EQ(all.size(), 3u);
    // Types in ascending order (legacy before bech32), each list in the order of adding.
    EXPECT_EQ(all[0].txout.nValue, 20'000);
    EXPECT_EQ(all[1].txout.nValue, 10'000);
    EXPECT_EQ(all[2].txout.nValue, 30'000);
    // The two outpoints are filed under different types, so erasing has to look through every
    // list. The plain total loses 50,000 and the effective one only 19,900, as coin 3 never added
    // to it.
    coins.Erase({COutPoint{Txid::FromUint256(Hash(2)), 0}, COutPoint{Txid::FromUint256(Hash(3)), 0}});
    EXPECT_EQ(coins.Size(), 1u);
    EXPECT_EQ(coins.m_total_amount, 10'000);
    EXPECT_EQ(coins.m_total_effective_amount, CAmount{9'900});
    coins.Clear();
    EXPECT_EQ(coins.Size(), 0u);
    // Clear() empties the lists but leaves the total standing, so an object filled again
    // afterwards goes on counting from the old sum.
    EXPECT_EQ(coins.m_total_amount, 10'000);
}

} // namespace
